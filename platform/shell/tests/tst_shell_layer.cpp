/*
 * Tests shell_layer::execute against real files. A shell script in a folder with a non-ASCII name
 * writes its working folder and arguments into a marker file, which proves that a program started
 * and got its parameters. The refusal rows check each error code with PATH emptied, so there is no
 * desktop opener; one row mounts a small noexec disk. cleanup turns recording off and removes the
 * marker after every test function, so no state passes from one to the next.
 */
#include "shell_layer.h"
#include "small_disk.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

using namespace shell_layer;

class TstShellLayer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString m_program; // a script in a folder with a non-ASCII name
    // The script writes marker.tmp and then moves it here, so the file appears whole; its absence
    // shows that nothing started.
    QString m_marker;

    // Wide text as execute takes it; the non-ASCII names must survive the round trip through
    // std::wstring.
    static std::wstring w(const QString &text) { return text.toStdWString(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Blanks and non-ASCII letters in both folder and file name check that the path passes
        // through wide text and the start unsplit and unchanged.
        const QString folder = m_dir.filePath(QStringLiteral("安装 Ünïcode"));
        QVERIFY(QDir().mkpath(folder));
        m_program = folder + QStringLiteral("/setup 程序");
        m_marker = m_dir.filePath("marker");
        QFile file(m_program);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The script sets its own PATH because the test empties PATH below; it writes pwd and then
        // one line per argument.
        file.write("#!/bin/sh\nPATH=/usr/bin:/bin\n{ pwd; for a in \"$@\"; do echo \"$a\"; done; } > \"" +
                   QFile::encodeName(m_marker) + ".tmp\" && mv \"" + QFile::encodeName(m_marker) +
                   ".tmp\" \"" + QFile::encodeName(m_marker) + "\"\n");
        file.close();
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // No desktop opener: documents have no association here.
        qputenv("PATH", QFile::encodeName(m_dir.filePath("empty-bin")));
    }

    // Runs after every test function, so a later check that nothing started cannot be fooled by an
    // old marker or by recording left on.
    void cleanup()
    {
        stopRecordingForTest();
        QFile::remove(m_marker);
    }

    void opensProgramWithParameters()
    {
        // As root runas takes the same route as open; otherwise runas would be refused, so open is
        // used.
        const std::wstring verb = geteuid() == 0 ? L"runas" : L"open";
        const intptr_t result = execute(verb.c_str(), w(m_program).c_str(), L"first \"second arg\"",
                                        w(m_dir.path()).c_str(), SW_SHOWNORMAL);
        QVERIFY2(succeeded(result), QByteArray::number(qlonglong(result)));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(m_marker), 10000);
        QFile marker(m_marker);
        QVERIFY(marker.open(QIODevice::ReadOnly));
        const QStringList lines = QString::fromLocal8Bit(marker.readAll()).split('\n', Qt::SkipEmptyParts);
        // The working folder compares canonically, and the quoted parameter arrives as one
        // argument with its blank kept.
        QCOMPARE(lines, QStringList({QDir(m_dir.path()).canonicalPath(), "first", "second arg"}));
    }

    void refusals_data()
    {
        QTest::addColumn<QString>("verb");
        QTest::addColumn<QString>("file");
        QTest::addColumn<int>("expected");
        QTest::newRow("missing file") << "open" << "missing" << int(ERROR_FILE_NOT_FOUND);
        QTest::newRow("missing folder") << "open" << "no/such/folder/x" << int(ERROR_PATH_NOT_FOUND);
        QTest::newRow("empty path") << "open" << "" << int(ERROR_FILE_NOT_FOUND);
        // document.txt is created by refusals itself; without xdg-open on PATH it has no
        // association.
        QTest::newRow("document, no opener") << "open" << "document.txt" << int(SE_ERR_NOASSOC);
        // An unknown verb gives SE_ERR_NOASSOC before the file is looked at.
        QTest::newRow("unknown verb") << "print" << "document.txt" << int(SE_ERR_NOASSOC);
        // This parses as an address, so it goes to the missing opener rather than to the file
        // checks.
        QTest::newRow("address, no opener") << "open" << "https://127.0.0.1/x" << int(SE_ERR_NOASSOC);
        // Left out as root, where runas would start the script.
        if (geteuid() != 0)
            QTest::newRow("runas without root") << "runas" << "program" << int(SE_ERR_ACCESSDENIED);
        // The desktop's opener would show it as a document.
        QTest::newRow("program on a noexec disk") << "open" << "noexec" << int(SE_ERR_ACCESSDENIED);
    }

    void refusals()
    {
        QFETCH(QString, verb);
        QFETCH(QString, file);
        QFETCH(int, expected);
        QFile document(m_dir.filePath("document.txt"));
        QVERIFY(document.open(QIODevice::WriteOnly));
        document.close();
        // Built for every row but mounted only for the noexec row; a nonempty answer from
        // mountWith becomes the reason to skip.
        SmallDisk disk;
        if (file == "noexec") {
            const QString mounted = disk.mountWith(m_dir.filePath("noexec"), "size=1m,noexec");
            if (!mounted.isEmpty())
                QSKIP(qPrintable(mounted));
            file = m_dir.filePath("noexec/setup");
            // The copied script gets its execute bit on the noexec mount, so it is marked as a
            // program yet cannot run there.
            QVERIFY(QFile::copy(m_program, file));
            QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
            QVERIFY(markedAsProgram(file));
            QVERIFY(!runsPrograms(file));
        } else if (file == "program")
            file = m_program;
        else if (!file.isEmpty() && !file.contains("://"))
            file = m_dir.filePath(file);
        // Relative names have been put in the temporary folder; the empty path and the address are
        // passed as they are.
        QCOMPARE(int(execute(w(verb).c_str(), w(file).c_str())), expected);
        QTest::qWait(200);
        // No refusal may have started the script.
        QVERIFY(!QFile::exists(m_marker));
    }

    void recordsAndAnswersFromScript()
    {
        // Answers 5 and then 0 for the first two calls, then 33, which succeeded() counts as
        // success because it is above 32.
        startRecordingForTest({SE_ERR_ACCESSDENIED, 0}, 33);
        QCOMPARE(execute(L"open", w(m_program).c_str()), intptr_t(SE_ERR_ACCESSDENIED));
        QCOMPARE(execute(L"runas", w(m_program).c_str(), nullptr, nullptr, SW_SHOW), intptr_t(0));
        // Null verb and file are recorded as empty strings and still answered, because recording
        // comes before any check.
        QCOMPARE(execute(nullptr, nullptr), intptr_t(33));
        const std::vector<RecordedCall> calls = recordedCallsForTest();
        QCOMPARE(int(calls.size()), 3);
        QVERIFY(calls[0].verb == L"open");
        QVERIFY(calls[0].file == w(m_program));
        QCOMPARE(QString::fromStdWString(calls[0].file), m_program); // non-ASCII text intact
        QVERIFY(calls[1].verb == L"runas");
        QCOMPARE(calls[1].showCommand, SW_SHOW);
        QVERIFY(calls[2].verb.empty() && calls[2].file.empty());
        QTest::qWait(200);
        // Recording started nothing, so there is no marker.
        QVERIFY(!QFile::exists(m_marker)); // nothing started

        stopRecordingForTest();
        // Stopping also forgets the calls; the next execute does real work and, with an empty
        // path, returns ERROR_FILE_NOT_FOUND without being recorded.
        QVERIFY(recordedCallsForTest().empty());
        QCOMPARE(execute(L"open", L""), intptr_t(ERROR_FILE_NOT_FOUND));
        QVERIFY(recordedCallsForTest().empty());
    }
};

QTEST_GUILESS_MAIN(TstShellLayer)
#include "tst_shell_layer.moc"
