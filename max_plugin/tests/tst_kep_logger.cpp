// Log files (folder, line format, rotation, threads) and the string loaders
// used from two threads.

#include "plugin.h"
#include "plugin_logger.h"

#include "minwin.h"
#include "minwin_host.h"

#include <QtTest>

#include <atomic>
#include <thread>

namespace {

// A log line: four-digit year, month, day, time with milliseconds, the level in brackets, then the
// message; capture 1 is the level and capture 2 the message.
const QRegularExpression kLine("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d:\\d{3} \\[(INFO|WARN|ERROR)\\] (.*)$");

// Splits on line feeds and drops the empty piece after a final one, so a file of n terminated
// lines gives n entries; a missing file gives an empty list.
QStringList readLines(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList lines = QString::fromUtf8(f.readAll()).split('\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

// A null WCHAR pointer becomes an empty QString, so a missing string compares equal to "".
QString qs(const WCHAR *s)
{
    return s ? QString::fromUtf16(s) : QString();
}

} // namespace

class TestKepLogger : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void folderAndFormat();
    void rotationOfDataLog();
    void rotationShiftsNumberedFiles();
    void twoThreadsOneLogger();
    void twoLoggersOneFile();
    void stringsPerThread();

private:
    void setLowerVersion(const QByteArray &version);
    // The folder these tests expect: "log" followed by the lowerversion value from qor_plugin.ini,
    // under "KEP Rendering" of the common application data folder.
    QString logFolder() const { return m_dir.path() + "/KEP Rendering/log1.3.7"; }

    QTemporaryDir m_dir;
};

void TestKepLogger::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // The script folder must exist before setLowerVersion writes qor_plugin.ini into it.
    QVERIFY(QDir(m_dir.path()).mkpath("KEP Rendering/script"));
    minwin::SetSpecialFolder(CSIDL_COMMON_APPDATA, m_dir.path().toStdString());
    setLowerVersion("1.3.7");
}

void TestKepLogger::setLowerVersion(const QByteArray &version)
{
    QFile f(m_dir.path() + "/KEP Rendering/script/qor_plugin.ini");
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // Rewrites the whole file with only a [general] section; an empty version gives
    // "lowerversion=" with no value.
    f.write("[general]\r\nlowerversion=" + version + "\r\n");
}

void TestKepLogger::folderAndFormat()
{
    {
        // The numbers as the tests below use them: the first is the rotation size in MiB (5
        // rotates at 5120 KiB), the second the count of files including the current one, the third
        // the stamp form (0 for the long date, 1 for the eight-digit one).
        PluginLogger ui("qor_ui", 5, 2, 0);
        // BaseName joins folder and name with a backslash; the test reads the same file through
        // forward slashes.
        QCOMPARE(QString::fromStdString(ui.BaseName()), logFolder() + "\\qor_ui");
        ui.Write("Set scene name successfully.", "INFO");
        PluginLogger compact("compact", 5, 2, 1);
        compact.Write("short stamp", "WARN");
    }
    const QStringList lines = readLines(logFolder() + "/qor_ui.log");
    // Only the INFO line is in qor_ui.log; the WARN went to compact.log with the short stamp.
    QCOMPARE(lines.size(), 1);
    const auto m = kLine.match(lines[0]);
    QVERIFY2(m.hasMatch(), qPrintable(lines[0]));
    QCOMPARE(m.captured(2), QString("Set scene name successfully."));
    const QStringList compactLines = readLines(logFolder() + "/compact.log");
    QCOMPARE(compactLines.size(), 1);
    QVERIFY2(QRegularExpression("^\\d{8} \\d\\d:\\d\\d:\\d\\d:\\d{3} \\[WARN\\] short stamp$").match(compactLines[0]).hasMatch(),
             qPrintable(compactLines[0]));

    // No "lowerversion": the folder is "log"; a logger without a name writes nothing.
    setLowerVersion("");
    {
        PluginLogger plain("qor_ui", 5, 2, 0);
        plain.Write("x", "INFO");
        PluginLogger unnamed;
        QCOMPARE(unnamed.Write("lost", "INFO"), 0);
        // Naming the logger afterwards makes the next write go through, to late.log under the
        // plain "log" folder.
        unnamed.SetName("late");
        unnamed.SetSizeLimit(1);
        unnamed.SetFileCount(2);
        QVERIFY(unnamed.Write("kept", "INFO") >= 0);
    }
    // The versioned folder is restored for the tests that follow.
    setLowerVersion("1.3.7");
    QCOMPARE(readLines(m_dir.path() + "/KEP Rendering/log/qor_ui.log").size(), 1);
    QCOMPARE(readLines(m_dir.path() + "/KEP Rendering/log/late.log").size(), 1);
}

void TestKepLogger::rotationOfDataLog()
{
    // About 6 MB in lines of 1000 bytes: one rotation at 5120 KiB.
    QFile::remove(logFolder() + "/qor_data.log");
    // Both files are removed for a known start; the qor_data1.log written next must be replaced by
    // the rotation, since no qor_data2.log may appear with a file count of 2.
    QFile::remove(logFolder() + "/qor_data1.log");
    {
        QFile old(logFolder() + "/qor_data1.log");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("older rotation\n");
    }
    PluginLogger log("qor_data", 5, 2, 0);
    // Each line is the counter, a blank and 970 x's, plus the stamp and level: about 1000 bytes,
    // so 6200 lines pass 5120 KiB once but not twice.
    const std::string text(970, 'x');
    int rotations = 0;
    int lastKb = -1;
    for (int i = 0; i < 6200; ++i) {
        // 0 after a rotation, and also while a fresh file is below 1 KiB.
        const int kb = log.Write(std::to_string(i) + " " + text, "INFO");
        // lastKb > 1 tells a rotation from the small sizes of a fresh file's first lines, which
        // also report 0.
        if (kb == 0 && lastKb > 1) {
            ++rotations;
            QVERIFY2(lastKb >= 5119, qPrintable(QString("line %1 after %2 KiB").arg(i).arg(lastKb)));
        }
        lastKb = kb;
    }
    QCOMPARE(rotations, 1);
    const QStringList rotated = readLines(logFolder() + "/qor_data1.log");
    const QStringList current = readLines(logFolder() + "/qor_data.log");
    QVERIFY(QFileInfo(logFolder() + "/qor_data1.log").size() >= 5120 * 1024);
    // No line is lost across the rotation: the two files together hold all 6200 lines.
    QCOMPARE(rotated.size() + current.size(), 6200);
    QVERIFY(!QFile::exists(logFolder() + "/qor_data2.log"));
    int expected = 0;
    for (const QString &line : rotated + current) {
        const auto m = kLine.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line.left(80)));
        // The counters run from 0 in order through the rotated file and then the current one, so
        // no line moved out of order.
        QCOMPARE(m.captured(2).section(' ', 0, 0).toInt(), expected++);
    }
}

void TestKepLogger::rotationShiftsNumberedFiles()
{
    const QString base = logFolder() + "/qor_http";
    // A current file just below 2 MiB and the numbered files 1 to 4.
    {
        QFile current(base + ".log");
        QVERIFY(current.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Ten bytes below 2 MiB, so the next line crosses the limit of a logger with size 2.
        current.write(QByteArray(2 * 1024 * 1024 - 10, 'c'));
        for (int i = 1; i <= 4; ++i) {
            QFile f(base + QString::number(i) + ".log");
            QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write("file " + QByteArray::number(i));
        }
    }
    // Size 2 and five files: the current file plus numbered files 1 to 4.
    PluginLogger http("qor_http", 2, 5, 0);
    // The line is written into the full current file before it rotates, so it ends file 1 and the
    // write reports 0 for the new empty file.
    QCOMPARE(http.Write("Send message to client.", "INFO"), 0);
    auto content = [&](int i) {
        QFile f(base + QString::number(i) + ".log");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
    };
    // Each numbered file moves up one place; the old file 4 is gone rather than becoming file 5.
    QCOMPARE(content(4), QByteArray("file 3"));
    QCOMPARE(content(3), QByteArray("file 2"));
    QCOMPARE(content(2), QByteArray("file 1"));
    QVERIFY(content(1).startsWith("cccc"));
    QVERIFY(content(1).endsWith("[INFO] Send message to client.\n"));
    QVERIFY(QFile::exists(base + ".log"));
    QCOMPARE(QFileInfo(base + ".log").size(), qint64(0));
    QVERIFY(!QFile::exists(base + "5.log"));
}

void TestKepLogger::twoThreadsOneLogger()
{
    QFile::remove(logFolder() + "/shared.log");
    PluginLogger log("shared", 5, 2, 0);
    // Two threads write 2000 tagged lines each through one logger; each line must come out whole
    // and every tag and counter exactly once.
    auto writer = [&log](char tag) {
        for (int i = 0; i < 2000; ++i)
            log.Write(std::string(1, tag) + std::to_string(i) + " " + std::string(200, tag), "INFO");
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    const QStringList lines = readLines(logFolder() + "/shared.log");
    QCOMPARE(lines.size(), 4000);
    QSet<QString> seen;
    for (const QString &line : lines) {
        const auto m = kLine.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line.left(80)));
        const QString body = m.captured(2);
        const QChar tag = body[0];
        // The 200 tag characters after the first blank must all match the tag, so no line was
        // mixed with the other thread's.
        QCOMPARE(body.section(' ', 1), QString(200, tag));
        seen.insert(body.section(' ', 0, 0));
    }
    QCOMPARE(seen.size(), 4000);
}

void TestKepLogger::twoLoggersOneFile()
{
    // Two "qor_http" objects, as two link operations hold them, rotating at 1 MiB.
    const QString base = logFolder() + "/qor_http_pair";
    // Old files of earlier runs are removed so the counts below see only this run.
    for (const char *suffix : {".log", "1.log", "2.log"})
        QFile::remove(base + suffix);
    auto writer = [](char tag) {
        // Each thread has its own logger object on the same file name, so writing and rotation at
        // 1 MiB must stay correct across objects, not only within one.
        PluginLogger http("qor_http_pair", 1, 3, 0);
        for (int i = 0; i < 1500; ++i)
            http.Write(std::string(1, tag) + std::to_string(i) + " " + std::string(500, tag), "INFO");
    };
    std::thread a(writer, 'a');
    std::thread b(writer, 'b');
    a.join();
    b.join();
    QStringList lines;
    // Read oldest first, from file 2 down to the current file.
    for (const char *suffix : {"2.log", "1.log", ".log"})
        lines += readLines(base + suffix);
    // About 1.6 MB of lines in all rotate at most twice, so with three files every line is still
    // kept and found once.
    QCOMPARE(lines.size(), 3000);
    QSet<QString> seen;
    for (const QString &line : lines) {
        const auto m = kLine.match(line);
        QVERIFY2(m.hasMatch(), qPrintable(line.left(80)));
        QCOMPARE(m.captured(2).section(' ', 1).size(), 500);
        seen.insert(m.captured(2).section(' ', 0, 0));
    }
    QCOMPARE(seen.size(), 3000);
    // At least one rotation filled file 1 to the 1 MiB limit.
    QVERIFY(QFileInfo(base + "1.log").size() >= 1024 * 1024);
}

void TestKepLogger::stringsPerThread()
{
    QVERIFY(LoadResString(1) == nullptr); // module not yet kept
    // Attaching the language file as g_hInstance lets the loaders find their strings; string 1 is
    // the plug-in's description.
    g_hInstance = minwin::CreateResourceModule(QOR_BINARY_DIR "/bin/KEP_Rendering_2026.zh-CN.lang");
    QCOMPARE(qs(LoadResString(1)), QString("qor rendering"));
    QCOMPARE(qs(LoadResString2(6)), QString::fromUtf8("立即渲染"));
    QVERIFY(LoadResString(999) == nullptr); // an id the table lacks
    // ResText gives an empty string for an id the table lacks, where LoadResString gives null.
    QCOMPARE(QString::fromStdU16String(ResText(999)), QString());

    std::atomic<int> wrong{0};
    // Each thread loads its own id 3000 times and yields between loading and reading the text, so
    // a buffer shared between threads would show the other thread's string; the test expects no
    // mismatch.
    auto reader = [&wrong](int id, const QString &expected) {
        for (int i = 0; i < 3000; ++i) {
            const WCHAR *text = LoadResString(id);
            std::this_thread::yield();
            if (qs(text) != expected)
                ++wrong;
        }
    };
    std::thread ui(reader, 49, QString::fromUtf8("失败"));
    // The trailing blanks belong to string 52 as the table holds it.
    std::thread worker(reader, 52, QString::fromUtf8("发生未知的错误，请重启客户端并重新提交        "));
    ui.join();
    worker.join();
    QCOMPARE(wrong.load(), 0);
}

QTEST_GUILESS_MAIN(TestKepLogger)
#include "tst_kep_logger.moc"
