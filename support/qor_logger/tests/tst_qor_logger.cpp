/*
 * Qt Test cases for qor_logger, each writing into a QTemporaryDir. They cover the line format and
 * one file per name, refused names, and a folder that cannot be made. They also cover a name
 * already taken by a symbolic link, a hard link or a fifo. linesOf splits a whole file on line
 * breaks and drops empty pieces, so its count equals the SlotWriteLog calls that reached the file.
 */
#include "qor_logger.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

class TestQorLogger : public QObject {
    Q_OBJECT

    static QStringList linesOf(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        // SkipEmptyParts drops the empty piece after the final line break; a missing file gives an
        // empty list.
        return QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

private slots:
    void linesPerLogger()
    {
        QTemporaryDir dir;
        qor_logger logger;
        logger.setFolder(dir.filePath(QStringLiteral("log")));
        const int a = logger.RegisterLogger(QStringLiteral("retUpload"));
        const int b = logger.RegisterLogger(QStringLiteral("other"));
        // Registering a name again returns its first id and adds no entry.
        QCOMPARE(logger.RegisterLogger(QStringLiteral("retUpload")), a);
        QVERIFY(a != b);

        logger.SlotWriteLog(a, 600, QStringLiteral("[Start]"), QOR_LOG_FILE_W, 42);
        // The text holds a line feed, U+0085 and U+2028, and each must come out escaped so the
        // entry stays one line. The non-ASCII letter is kept as is.
        logger.SlotWriteLog(a, 300, QStringLiteral("failed: /src/\u6587.txt\nforged line\u0085nel\u2028ls"), nullptr, 0);
        logger.SlotWriteLog(b, 700, QStringLiteral("x"), L"dir/f.cpp", 7);
        // Id 99 was never registered, so the line is dropped and no file is made.
        logger.SlotWriteLog(99, 600, QStringLiteral("dropped"), nullptr, 0);

        // Written at once: readable before the logger goes away.
        const QStringList up = linesOf(dir.filePath(QStringLiteral("log/retUpload.log")));
        QCOMPARE(up.size(), 2);
        // "INFO" is padded to six characters, and the source is cut to its file name with the line
        // number.
        QVERIFY(QRegularExpression(QStringLiteral(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO  \[Start\] \(tst_qor_logger\.cpp:42\)$)"))
            .match(up.at(0)).hasMatch());
        QVERIFY(up.at(1).contains(QStringLiteral("ERROR failed: /src/\u6587.txt\\x0aforged line\\x85nel\\u2028ls")));
        // Only the file name of "dir/f.cpp" is kept, hence the last eleven characters.
        QCOMPARE(linesOf(dir.filePath(QStringLiteral("log/other.log"))).value(0).right(11),
                 QStringLiteral("x (f.cpp:7)"));
    }

    void badNamesAndUnwritableFolder()
    {
        qor_logger logger;
        QCOMPARE(logger.RegisterLogger(QStringLiteral("../x")), -1);
        QCOMPARE(logger.RegisterLogger(QString()), -1);

        // A folder that cannot be made: the line is lost, nothing crashes.
        QTemporaryDir dir;
        // A plain file named "file" makes it impossible to create "file/log" under it.
        QFile blocker(dir.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        logger.setFolder(dir.filePath(QStringLiteral("file/log")));
        const int id = logger.RegisterLogger(QStringLiteral("x"));
        logger.SlotWriteLog(id, 600, QStringLiteral("lost"), nullptr, 0);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("file/log/x.log"))));
    }

    void plantedNamesAreNeverWrittenThrough_data()
    {
        QTest::addColumn<QString>("planted");
        QTest::newRow("symbolic link") << "symlink";
        QTest::newRow("hard link") << "hardlink";
        QTest::newRow("fifo") << "fifo";
    }

    // Whatever stands under the log's name, the line goes into a plain file
    // of the log folder: never into the file a link names, never waiting on a
    // fifo nobody reads.
    void plantedNamesAreNeverWrittenThrough()
    {
        QFETCH(QString, planted);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("log"));
        QVERIFY(QDir().mkpath(folder));
        const QString outside = dir.filePath(QStringLiteral("outside.txt"));
        QFile file(outside);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("precious\n") == 9);
        file.close();
        const QByteArray name = QFile::encodeName(folder + QStringLiteral("/retUpload.log"));
        if (planted == QLatin1String("symlink"))
            QCOMPARE(::symlink(QFile::encodeName(outside).constData(), name.constData()), 0);
        else if (planted == QLatin1String("hardlink"))
            QCOMPARE(::link(QFile::encodeName(outside).constData(), name.constData()), 0);
        else
            QCOMPARE(::mkfifo(name.constData(), 0600), 0);

        qor_logger logger;
        logger.setFolder(folder);
        const int id = logger.RegisterLogger(QStringLiteral("retUpload"));
        // The write runs on its own thread, so a writer blocked on a fifo cannot hang the test
        // thread. The atomic flag reports when it returns.
        std::atomic<bool> written{false};
        std::thread writer([&] {
            logger.SlotWriteLog(id, 600, QStringLiteral("[Start]"), nullptr, 0);
            written = true;
        });
        // A writer stuck on the fifo is let go by a reader, so the test ends.
        QElapsedTimer waited;
        waited.start();
        // This waits up to 20 seconds, checking every 10 ms.
        while (!written && waited.elapsed() < 20000)
            QThread::msleep(10);
        if (!written) {
            // Opening the fifo for reading releases a writer blocked in its open for writing, so
            // join can return before the test fails.
            const int reader = ::open(name.constData(), O_RDONLY | O_NONBLOCK);
            writer.join();
            if (reader >= 0)
                ::close(reader);
            QFAIL("the line waited on a fifo");
        }
        writer.join();

        struct stat st {};
        // lstat does not follow a link, so a regular file with one link shows the planted name was
        // replaced.
        QCOMPARE(::lstat(name.constData(), &st), 0);
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(int(st.st_nlink), 1);
        QCOMPARE(linesOf(folder + QStringLiteral("/retUpload.log")).size(), 1);
        QVERIFY(file.open(QIODevice::ReadOnly));
        // The file the links pointed to must still hold only its own line.
        QCOMPARE(file.readAll(), QByteArray("precious\n"));
    }
};

QTEST_GUILESS_MAIN(TestQorLogger)
#include "tst_qor_logger.moc"
