#include "qor_logger.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

class TestQorLogger : public QObject {
    Q_OBJECT

    static QStringList linesOf(const QString& path)
    {
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return {};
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
        QCOMPARE(logger.RegisterLogger(QStringLiteral("retUpload")), a);
        QVERIFY(a != b);

        logger.SlotWriteLog(a, 600, QStringLiteral("[Start]"), QOR_LOG_FILE_W, 42);
        logger.SlotWriteLog(a, 300, QStringLiteral("failed: /src/\u6587.txt\nforged line"), nullptr, 0);
        logger.SlotWriteLog(b, 700, QStringLiteral("x"), L"dir/f.cpp", 7);
        logger.SlotWriteLog(99, 600, QStringLiteral("dropped"), nullptr, 0);

        // Written at once: readable before the logger goes away.
        const QStringList up = linesOf(dir.filePath(QStringLiteral("log/retUpload.log")));
        QCOMPARE(up.size(), 2);
        QVERIFY(QRegularExpression(QStringLiteral(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} INFO  \[Start\] \(tst_qor_logger\.cpp:42\)$)"))
            .match(up.at(0)).hasMatch());
        QVERIFY(up.at(1).contains(QStringLiteral("ERROR failed: /src/\u6587.txt\\nforged line")));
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
        QFile blocker(dir.filePath(QStringLiteral("file")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        logger.setFolder(dir.filePath(QStringLiteral("file/log")));
        const int id = logger.RegisterLogger(QStringLiteral("x"));
        logger.SlotWriteLog(id, 600, QStringLiteral("lost"), nullptr, 0);
        QVERIFY(!QFile::exists(dir.filePath(QStringLiteral("file/log/x.log"))));
    }
};

QTEST_GUILESS_MAIN(TestQorLogger)
#include "tst_qor_logger.moc"
