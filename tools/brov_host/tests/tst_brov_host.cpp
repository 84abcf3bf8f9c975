// brov_host against brov_server on loopback: its summary and failure lines,
// the raw lines of --verbose, files the server held already, and what a
// person sees on a terminal.
#include "virtual_terminal.h"

#include <brov_test_support.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utime.h>

namespace {

const QString kSummary = QStringLiteral("^done: %1, [0-9.]+ [kMG]?B in [0-9.]+ s, [0-9.]+ [kMG]?B/s, %2$");

QStringList HostArguments(quint16 port, const QStringList& more)
{
    return QStringList{"--server", QStringLiteral("127.0.0.1:%1").arg(port), "--remote", "/jobs", "--retries", "0",
               "--timeout", "90"}
    + more;
}

} // namespace

class TstBrovHost : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void jobOutput_data();
    void jobOutput();
    void secondPassSaysSkippedAndChangesAreSent();
    void terminalShowsProgressInPlace();

private:
    QString runHost(const QStringList& arguments, int& exitCode);
    QString program() const { return QCoreApplication::applicationDirPath() + QStringLiteral("/brov_host"); }

    QTemporaryDir m_dir;
    QString m_mount;
    BrovTest::ServerProcess m_server;
};

void TstBrovHost::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_mount = m_dir.filePath(QStringLiteral("mount"));
    QVERIFY(QDir().mkpath(m_mount));
    QVERIFY(m_server.start({"--mount", m_mount, "--app", "render:render"}));
}

void TstBrovHost::cleanupTestCase()
{
    QVERIFY(m_server.stop());
}

QString TstBrovHost::runHost(const QStringList& arguments, int& exitCode)
{
    QProcess host;
    host.setWorkingDirectory(m_dir.path());
    host.start(program(), HostArguments(m_server.port(), arguments));
    if (!host.waitForFinished(120000)) {
        host.kill();
        host.waitForFinished();
    }
    exitCode = host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
    return QString::fromUtf8(host.readAllStandardOutput());
}

void TstBrovHost::jobOutput_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines"); // patterns of whole lines that must be there
    QTest::addColumn<QStringList>("absent"); // texts that must not be

    const QStringList raw = {"SigCreate", "SigTaskProgress", "SigFinish", "SigExistTasks"};
    QTest::newRow("default: events and the summary")
        << "upload" << QStringList() << 0
        << QStringList{"^\\[ *[0-9.]+\\] queued: 2 files, 1 folder$",
               kSummary.arg("2 files, 1 folder").arg("0 skipped, 0 cancelled, 0 failed")}
        << raw;
    // A name with a place marker of QString::arg in it stays as it is.
    QTest::newRow("verbose: every signal as a raw line")
        << "upload" << QStringList{"--verbose"} << 0
        << QStringList{"^\\[ *[0-9.]+\\] SigCreate type=(2|34) ",
               "^\\[ *[0-9.]+\\] SigFinish id=[0-9]+ type=2 name=\"a%2b.max\" source=\"[^\"]+/verbose\" "
               "target=\"/jobs/verbose/?\" bytes=40000$",
               kSummary.arg("2 files, 1 folder").arg("0 skipped, 0 cancelled, 0 failed")}
        << QStringList{"queued:"};
    QTest::newRow("a failure with its reason")
        << "download" << QStringList() << 1
        << QStringList{kSummary.arg("0 files, 0 folders").arg("0 skipped, 0 cancelled, 1 failed"),
               "^failed: /jobs/missing\\.bin: \\S.*$"}
        << raw;
}

// Each row sends a folder of two files (one named "a%2b.max") to a folder of
// its own, or fetches a file the server does not have.
void TstBrovHost::jobOutput()
{
    QFETCH(QString, command);
    QFETCH(QStringList, options);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);
    QFETCH(QStringList, absent);

    const QString folder = m_dir.filePath(QString::fromLatin1(QTest::currentDataTag()).section(':', 0, 0));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(BrovTest::writeRandomFile(folder + QStringLiteral("/a%2b.max"), 40000, 1));
    QVERIFY(BrovTest::writeRandomFile(folder + QStringLiteral("/b.jpg"), 30000, 2));

    int code = -2;
    const QStringList paths = command == QLatin1String("upload") ? QStringList{folder} : QStringList{"missing.bin"};
    const QString out = runHost(options + QStringList{"--local", folder, command} + paths, code);
    QCOMPARE(code, exitCode);
    for (const QString& pattern : lines) {
        const QRegularExpression line(pattern, QRegularExpression::MultilineOption);
        QVERIFY2(line.match(out).hasMatch(), qPrintable(pattern + QStringLiteral("\n") + out));
    }
    for (const QString& text : absent)
        QVERIFY2(!out.contains(text), qPrintable(text + QStringLiteral("\n") + out));
}

void TstBrovHost::secondPassSaysSkippedAndChangesAreSent()
{
    const QString scene = m_dir.filePath(QStringLiteral("scene"));
    QVERIFY(QDir().mkpath(scene));
    QVERIFY(BrovTest::writeRandomFile(scene + QStringLiteral("/a.max"), 40000, 1));
    QVERIFY(BrovTest::writeRandomFile(scene + QStringLiteral("/b.jpg"), 30000, 2));
    const auto summary = [](const QString& counts, const QString& rest) {
        return QRegularExpression(kSummary.arg(counts, rest), QRegularExpression::MultilineOption);
    };

    int code = -2;
    QString out = runHost({"upload", scene}, code);
    QCOMPARE(code, 0);
    // Two files and the folder they go to.
    QVERIFY2(summary("2 files, 1 folder", "0 skipped, 0 cancelled, 0 failed").match(out).hasMatch(), qPrintable(out));

    out = runHost({"--verbose", "upload", scene}, code);
    QCOMPARE(code, 0);
    QCOMPARE(out.count(QStringLiteral("(skipped, exists)")), 2);
    QVERIFY(out.contains(QStringLiteral("bytes=0 (skipped, exists)")));
    QVERIFY2(summary("0 files, 1 folder", "2 skipped, 0 cancelled, 0 failed").match(out).hasMatch(), qPrintable(out));

    // A changed file of the same name and size is not silently kept: the
    // default verification compares sizes and times.
    QVERIFY(BrovTest::writeRandomFile(scene + QStringLiteral("/a.max"), 40000, 3));
    struct utimbuf times
    {
        1600000000, 1600000000
    };
    QCOMPARE(::utime(QFile::encodeName(scene + QStringLiteral("/a.max")).constData(), &times), 0);
    out = runHost({"upload", scene}, code);
    QCOMPARE(code, 0);
    QVERIFY2(summary("1 file, 1 folder", "1 skipped, 0 cancelled, 0 failed").match(out).hasMatch(), qPrintable(out));
    QVERIFY(
        BrovTest::sameContent(scene + QStringLiteral("/a.max"), m_mount + QStringLiteral("/render/jobs/scene/a.max")));
}

// brov_host on a pseudo-terminal: the running file is shown in place while it
// moves (its rate capped, so that it moves through several progress reports
// however fast the machine is), and when the job is over the screen holds
// the event lines and the summary only.
void TstBrovHost::terminalShowsProgressInPlace()
{
    const QString scene = m_dir.filePath(QStringLiteral("tty"));
    QVERIFY(QDir().mkpath(scene));
    QVERIFY(BrovTest::writeRandomFile(scene + QStringLiteral("/big.max"), 6000000, 4));
    QVERIFY(BrovTest::writeRandomFile(scene + QStringLiteral("/small.txt"), 1000, 5));

    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    QVERIFY(master >= 0);
    QVERIFY(::grantpt(master) == 0 && ::unlockpt(master) == 0);
    const int columns = 100;
    const int rows = 30;
    struct winsize size = {};
    size.ws_col = columns;
    size.ws_row = rows;
    QCOMPARE(::ioctl(master, TIOCSWINSZ, &size), 0);
    QCOMPARE(::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK), 0);

    QProcess host;
    host.setWorkingDirectory(m_dir.path());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    host.setProcessEnvironment(environment);
    host.setStandardOutputFile(QString::fromLocal8Bit(::ptsname(master)));
    host.start(program(), HostArguments(m_server.port(), {"--max-rate", "8", "upload", scene}));
    QVERIFY(host.waitForStarted());
    QByteArray bytes;
    char buffer[4096];
    const QDeadlineTimer deadline(120000);
    bool finished = false;
    while (!deadline.hasExpired()) {
        finished = host.waitForFinished(100) || host.state() == QProcess::NotRunning;
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, int(n));
        if (finished)
            break;
    }
    ::close(master);
    if (!finished) {
        host.kill();
        host.waitForFinished();
    }
    QVERIFY(finished);
    QCOMPARE(host.exitCode(), 0);

    const QString stream = QString::fromUtf8(bytes);
    // Redrawn in place: cursor-up, and a line of the moving file.
    QVERIFY2(stream.contains(QStringLiteral("\x1b[")), qPrintable(stream));
    QVERIFY2(
        QRegularExpression(QStringLiteral("/big\\.max +[0-9]+% +[0-9.]+ MB/s +[0-9:-]+ left")).match(stream).hasMatch(),
        qPrintable(stream));
    VirtualTerminal terminal(columns, rows);
    terminal.Play(bytes);
    QCOMPARE(terminal.Unknown(), 0);
    const QStringList screen = terminal.Screen();
    QVERIFY2(screen.size() >= 2, qPrintable(screen.join('\n')));
    QVERIFY2(screen.first().contains(QStringLiteral("queued: 2 files, 1 folder")), qPrintable(screen.join('\n')));
    QVERIFY2(QRegularExpression(kSummary.arg("2 files, 1 folder", "0 skipped, 0 cancelled, 0 failed"))
                 .match(screen.last())
                 .hasMatch(),
        qPrintable(screen.join('\n')));
    for (const QString& line : screen.mid(0, screen.size() - 1))
        QVERIFY2(QRegularExpression(QStringLiteral("^\\[ *[0-9.]+\\] ")).match(line).hasMatch(), qPrintable(line));
}

QTEST_GUILESS_MAIN(TstBrovHost)
#include "tst_brov_host.moc"
