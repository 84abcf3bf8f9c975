// brov_host against brov_server on loopback: its summary and failure lines,
// the raw lines of --verbose, files the server held already, and what a
// person sees on a terminal; against FTP servers on port 21 of a loopback
// address, the reason of a session that cannot log in; against a port that
// nothing listens on, a job that ends when its tasks' tries are used up;
// against a server that admits one connection, a whole folder job; against
// the FASP stand-in, the rate of a file that moves faster than the
// session's own figure goes.
#include "virtual_terminal.h"

#include <brov_test_support.h>
#include <ftppeers.h>
#include <limits>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <functional>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <utime.h>

namespace {

constexpr uid_t kNobody = 65534;

const QString kSummary = QStringLiteral("^done: %1, [0-9.]+ [kMG]?B in [0-9.]+ s, [0-9.]+ [kMG]?B/s, %2$");

// The tests' build of brov_host (brov_host_fast) makes its scheduling passes
// every 200 ms instead of every 5 s: a job waits for a pass to take its tasks
// in and for another to start each session, which made up most of each run.
QStringList HostArguments(quint16 port, const QStringList& more)
{
    return QStringList{"--pass-ms", "200", "--server", QStringLiteral("127.0.0.1:%1").arg(port), "--remote", "/jobs",
               "--retries", "0", "--timeout", "90"}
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
    void remotePathsAsScriptsWriteThem_data();
    void remotePathsAsScriptsWriteThem();
    void folderUploadToTheRoot_data();
    void folderUploadToTheRoot();
    void namesNotSentAreToldByIntakeAsByTheRun_data();
    void namesNotSentAreToldByIntakeAsByTheRun();
    void jobOutput();
    void secondPassSaysSkippedAndChangesAreSent();
    void terminalShowsProgressInPlace();
    void leftOutEntriesFailTheJob_data();
    void leftOutEntriesFailTheJob();
    void sessionFailureIsToldAtOnce_data();
    void sessionFailureIsToldAtOnce();
    void deadServerEndsTheJob_data();
    void deadServerEndsTheJob();
    void oneConnectionServerServesAFolderJob_data();
    void oneConnectionServerServesAFolderJob();
    void faspRateFollowsTheBytes();
    void logFilesTakeNoLinkNorFifo_data();
    void logFilesTakeNoLinkNorFifo();
    void namesWithSecretsStayOutOfLogs_data();
    void namesWithSecretsStayOutOfLogs();
    void shippedHostTakesNoPassOption();
    void pauseTakesAFileStillMoving();
    void pauseThatNeverCameIsSaid();

private:
    // Runs brov_host until it ends, two minutes at most: its standard output,
    // and its exit code (-1: it did not end in time). unprivileged: as the
    // user nobody (through setpriv when run as root), in a working folder of
    // its own; otherwise in folder (default: the test's folder).
    QString runHost(const QStringList& arguments, int& exitCode,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(), bool unprivileged = false,
        const QString& folder = QString());
    // Runs brov_host on a pseudo-terminal of that size; everything it wrote
    // there, and its exit code (-1: it did not end in time).
    QByteArray runOnTerminal(const QStringList& arguments, int columns, int rows, int& exitCode,
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment());
    QString program() const { return QCoreApplication::applicationDirPath() + QStringLiteral("/brov_host_fast"); }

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

QString TstBrovHost::runHost(const QStringList& arguments, int& exitCode, const QProcessEnvironment& environment,
    bool unprivileged, const QString& folder)
{
    QProcess host;
    host.setWorkingDirectory(folder.isEmpty() ? m_dir.path() : folder);
    host.setProcessEnvironment(environment);
    if (!unprivileged) {
        host.start(program(), HostArguments(m_server.port(), arguments));
    } else {
        // Its log files go where that user may write them.
        const QString work = m_dir.filePath(QStringLiteral("nobody"));
        QDir().mkpath(work);
        if (::geteuid() == 0 && ::chown(QFile::encodeName(work).constData(), kNobody, kNobody) != 0)
            return QString();
        host.setWorkingDirectory(work);
        if (::geteuid() == 0)
            host.start(QStringLiteral("setpriv"),
                QStringList{QStringLiteral("--reuid=%1").arg(kNobody), QStringLiteral("--regid=%1").arg(kNobody),
                    QStringLiteral("--clear-groups"), program()}
                    + HostArguments(m_server.port(), arguments));
        else
            host.start(program(), HostArguments(m_server.port(), arguments));
    }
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
    // Folders are made over UDT on the transfer server, whatever the files'
    // method: the summary says where, not as the FASP (or FTP) server's.
    QTest::newRow("aspera: where the folders were made")
        << "upload" << QStringList{"--method", "aspera"} << 0
        << QStringList{kSummary.arg("2 files, 1 folder made on brov://127\\.0\\.0\\.1:[0-9]+")
                           .arg("0 skipped, 0 cancelled, 0 failed")}
        << raw;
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

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString faspStorage = folder + QStringLiteral("-fasp");
    QVERIFY(QDir().mkpath(faspStorage));
    environment.insert(QStringLiteral("QOR_FASP_REMOTE_ROOT"), faspStorage);

    int code = -2;
    const QStringList paths = command == QLatin1String("upload") ? QStringList{folder} : QStringList{"missing.bin"};
    const QString out = runHost(options + QStringList{"--local", folder, command} + paths, code, environment);
    QCOMPARE(code, exitCode);
    for (const QString& pattern : lines) {
        const QRegularExpression line(pattern, QRegularExpression::MultilineOption);
        QVERIFY2(line.match(out).hasMatch(), qPrintable(pattern + QStringLiteral("\n") + out));
    }
    for (const QString& text : absent)
        QVERIFY2(!out.contains(text), qPrintable(text + QStringLiteral("\n") + out));
}

void TstBrovHost::namesNotSentAreToldByIntakeAsByTheRun_data()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("udt") << "brov";
    QTest::newRow("aspera") << "aspera";
}

// A project unpacked from an archive made elsewhere holds a folder named
// "..\\..\\..\\x" (which a server reads as /jobs/x, another job's folder)
// and a file named "tex\\wood.png": each fails naming it, the intake shows
// the lines the upload ends with, and another job's file stays as it was.
void TstBrovHost::namesNotSentAreToldByIntakeAsByTheRun()
{
    QFETCH(QString, method);
    const QString folder = m_dir.filePath(QStringLiteral("archive-") + method);
    QVERIFY(BrovTest::writeFile(folder + QStringLiteral("/..\\..\\..\\x/f.txt"), "climbed"));
    QVERIFY(BrovTest::writeFile(folder + QStringLiteral("/tex\\wood.png"), "texture"));
    QVERIFY(BrovTest::writeFile(folder + QStringLiteral("/keep.txt"), "keep"));
    const QString faspStorage = folder + QStringLiteral("-fasp");
    QVERIFY(QDir().mkpath(faspStorage));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QOR_FASP_REMOTE_ROOT"), faspStorage);
    const QString remote = QStringLiteral("/jobs/") + method + QStringLiteral("/a/b");
    const QStringList victims{m_mount + QStringLiteral("/render/jobs/") + method + QStringLiteral("/x/f.txt"),
        faspStorage + QStringLiteral("/jobs/") + method + QStringLiteral("/x/f.txt")};
    for (const QString& victim : victims)
        QVERIFY(BrovTest::writeFile(victim, "another job's"));
    const QStringList expected{
        QStringLiteral("failed: %1/..\\..\\..\\x: ..\\..\\..\\x is not sent: its name holds a backslash, which "
                       "reads as a folder separator")
            .arg(folder),
        QStringLiteral("failed: %1/tex\\wood.png: tex\\wood.png is not sent: its name holds a backslash, which "
                       "reads as a folder separator")
            .arg(folder)};
    const auto failedLines = [](const QString& out) {
        QStringList lines;
        for (const QString& line : out.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("failed: ")))
                lines << line;
        }
        lines.sort();
        return lines;
    };

    int code = -2;
    const QString intake = runHost({"--method", method, "intake", folder, remote}, code, environment);
    QCOMPARE(code, 1);
    QCOMPARE(failedLines(intake), expected);
    const QString run = runHost({"--method", method, "--remote", remote, "upload", folder}, code, environment);
    QCOMPARE(code, 1);
    QCOMPARE(failedLines(run), expected);
    QVERIFY2(QRegularExpression(kSummary.arg("1 file, 1 folder( made on \\S+)?").arg("0 skipped, 0 cancelled, 2 failed"),
                 QRegularExpression::MultilineOption)
                 .match(run)
                 .hasMatch(),
        qPrintable(run));
    for (const QString& victim : victims) {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("another job's"));
    }
}

void TstBrovHost::remotePathsAsScriptsWriteThem_data()
{
    QTest::addColumn<QString>("method");
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("remote");
    QTest::addColumn<int>("exitCode");
    for (const QString method : {"udt", "aspera"}) {
        for (const QString command : {"upload", "download"}) {
            const QString row = method + QLatin1Char(' ') + command;
            // What "$ROOT/$DIR" gives with ROOT=/.
            QTest::newRow(qPrintable(row + ": //jobs")) << method << command << "//jobs" << 0;
            QTest::newRow(qPrintable(row + ": /./jobs/")) << method << command << "/./jobs/" << 0;
            QTest::newRow(qPrintable(row + ": /../jobs")) << method << command << "/../jobs" << 1;
        }
    }
}

// A remote folder as a script writes it names the folder it means; one that
// climbs above the user's root fails saying so, by every method.
void TstBrovHost::remotePathsAsScriptsWriteThem()
{
    QFETCH(QString, method);
    QFETCH(QString, command);
    QFETCH(QString, remote);
    QFETCH(int, exitCode);

    const QString folder = m_dir.filePath(QStringLiteral("scripts-") + method + QLatin1Char('-') + command
        + QString::number(qHash(QString::fromLatin1(QTest::currentDataTag()))));
    QVERIFY(QDir().mkpath(folder));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString faspStorage = folder + QStringLiteral("-fasp");
    QVERIFY(QDir().mkpath(faspStorage + QStringLiteral("/jobs")));
    environment.insert(QStringLiteral("QOR_FASP_REMOTE_ROOT"), faspStorage);
    const QString server = method == QLatin1String("aspera") ? faspStorage : m_mount + QStringLiteral("/render");
    QVERIFY(QDir().mkpath(server + QStringLiteral("/jobs")));
    const QString name = QStringLiteral("f%1.bin").arg(qHash(QString::fromLatin1(QTest::currentDataTag())));
    const bool upload = command == QLatin1String("upload");
    QVERIFY(BrovTest::writeRandomFile((upload ? folder : server + QStringLiteral("/jobs")) + QLatin1Char('/') + name,
        5000, 7));

    QStringList options{"--remote", remote, "--local", folder};
    if (method == QLatin1String("aspera"))
        options << "--method" << "aspera";
    int code = -2;
    const QString out = runHost(options + QStringList{command, upload ? folder + QLatin1Char('/') + name : name},
        code, environment);
    QVERIFY2(code == exitCode, qPrintable(out));
    if (exitCode == 0) {
        QVERIFY2(BrovTest::sameContent(folder + QLatin1Char('/') + name, server + QStringLiteral("/jobs/") + name),
            qPrintable(out));
        QVERIFY2(!out.contains(QStringLiteral("//")), qPrintable(out));
    } else {
        QVERIFY2(QRegularExpression(QStringLiteral("^failed: .*the remote path leaves the user's root: /\\.\\./jobs"),
                     QRegularExpression::MultilineOption)
                     .match(out)
                     .hasMatch(),
            qPrintable(out));
    }
}

void TstBrovHost::folderUploadToTheRoot_data()
{
    QTest::addColumn<QString>("method");
    QTest::newRow("udt") << "brov";
    QTest::newRow("aspera") << "aspera";
}

// The default remote folder is the user's root: a folder sent there is
// "/shot", not the "//shot" the server refuses.
void TstBrovHost::folderUploadToTheRoot()
{
    QFETCH(QString, method);
    const QString shot = QStringLiteral("rootshot-") + method;
    const QString local = m_dir.filePath(QStringLiteral("root-") + method);
    QVERIFY(QDir().mkpath(local + QLatin1Char('/') + shot + QStringLiteral("/sub")));
    QVERIFY(BrovTest::writeRandomFile(local + QLatin1Char('/') + shot + QStringLiteral("/sub/a.bin"), 3000, 5));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    const QString faspStorage = local + QStringLiteral("-fasp");
    QVERIFY(QDir().mkpath(faspStorage));
    environment.insert(QStringLiteral("QOR_FASP_REMOTE_ROOT"), faspStorage);
    const QString server = method == QLatin1String("aspera") ? faspStorage : m_mount + QStringLiteral("/render");
    QStringList options{"--remote", "/"};
    if (method == QLatin1String("aspera"))
        options << "--method" << "aspera";
    int code = -2;
    const QString out = runHost(options + QStringList{"upload", local + QLatin1Char('/') + shot}, code, environment);
    QVERIFY2(code == 0, qPrintable(out));
    QVERIFY2(!out.contains(QRegularExpression(QStringLiteral("[^:]//"))), qPrintable(out));   // brov:// aside
    QVERIFY2(BrovTest::sameContent(local + QLatin1Char('/') + shot + QStringLiteral("/sub/a.bin"),
                 server + QLatin1Char('/') + shot + QStringLiteral("/sub/a.bin")),
        qPrintable(out));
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

    const int columns = 100;
    const int rows = 30;
    int code = -2;
    const QByteArray bytes = runOnTerminal({"--max-rate", "8", "upload", scene}, columns, rows, code);
    QCOMPARE(code, 0);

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

QByteArray TstBrovHost::runOnTerminal(
    const QStringList& arguments, int columns, int rows, int& exitCode, QProcessEnvironment environment)
{
    exitCode = -1;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return QByteArray();
    struct winsize size = {};
    size.ws_col = columns;
    size.ws_row = rows;
    ::ioctl(master, TIOCSWINSZ, &size);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    QProcess host;
    host.setWorkingDirectory(m_dir.path());
    environment.insert(QStringLiteral("TERM"), QStringLiteral("xterm"));
    host.setProcessEnvironment(environment);
    host.setStandardOutputFile(QString::fromLocal8Bit(::ptsname(master)));
    host.start(program(), HostArguments(m_server.port(), arguments));
    QByteArray bytes;
    char buffer[4096];
    const QDeadlineTimer deadline(120000);
    bool finished = !host.waitForStarted();
    while (!finished && !deadline.hasExpired()) {
        finished = host.waitForFinished(100) || host.state() == QProcess::NotRunning;
        for (ssize_t n; (n = ::read(master, buffer, sizeof buffer)) > 0;)
            bytes.append(buffer, int(n));
    }
    ::close(master);
    if (!finished) {
        host.kill();
        host.waitForFinished();
    } else if (host.exitStatus() == QProcess::NormalExit) {
        exitCode = host.exitCode();
    }
    return bytes;
}

void TstBrovHost::leftOutEntriesFailTheJob_data()
{
    QTest::addColumn<QString>("setup"); // what is left out, and where
    QTest::addColumn<QString>("counts"); // of the summary
    QTest::addColumn<QStringList>("failed"); // patterns of the whole failed lines

    QTest::newRow("download-dir: names the client does not write")
        << "odd names"
        << "1 file, 1 folder"
        << QStringList{"^failed: /jobs/odd/back\\\\slash\\.txt: /back\\\\slash\\.txt is not fetched: its name holds a "
                       "backslash, which reads as a folder separator$",
               "^failed: /jobs/odd/line\\\\x0abreak\\.txt: /line\\\\x0abreak\\.txt is not fetched: its name holds a "
               "control character \\(a line break, a tab or the like\\), which is not written into a local file "
               "name$",
               "^failed: /jobs/odd/next\\\\x85line\\.txt: /next\\\\x85line\\.txt is not fetched: its name holds a "
               "control character \\(a line break, a tab or the like\\), which is not written into a local file "
               "name$",
               "^failed: /jobs/odd/csi\\\\x9b2J\\.txt: /csi\\\\x9b2J\\.txt is not fetched: its name holds a "
               "control character \\(a line break, a tab or the like\\), which is not written into a local file "
               "name$"};
    QTest::newRow("download: a name holding a C1 control")
        << QStringLiteral("single next\u0085line.txt") << "0 files, 0 folders"
        << QStringList{"^failed: /jobs/single/next\\\\x85line\\.txt: next\\\\x85line\\.txt is not fetched: its "
                       "name holds a control character \\(a line break, a tab or the like\\), which is not written "
                       "into a local file name$"};
    QTest::newRow("download: a name the client does not write")
        << "single tab\there.txt"
        << "0 files, 0 folders"
        << QStringList{"^failed: /jobs/single/tab\\\\x09here\\.txt: tab\\\\x09here\\.txt is not fetched: its name "
                       "holds a control character \\(a line break, a tab or the like\\), which is not written into a "
                       "local file name$"};
    // The deepest folder walked holds only the one too deep: made empty.
    QTest::newRow("upload: a folder too deep to open")
        << "deep"
        << "2 files, 2 folders"
        << QStringList{
               "^failed: [^:]*/deep/([a-z]{200}/)+[a-z]{200}: [a-z]{200} is not sent: its path is longer than the "
               "4095 bytes a local path may have$"};
    QTest::newRow("upload: a folder its user cannot read")
        << "locked"
        << "1 file, 1 folder"
        << QStringList{"^failed: [^:]*/locked/inside: inside is not sent: the folder cannot be read \\(Permission "
                       "denied\\)$"};
}

// Whatever the client leaves out is a failed file naming it, and the job
// does not end as a success.
void TstBrovHost::leftOutEntriesFailTheJob()
{
    QFETCH(QString, setup);
    QFETCH(QString, counts);
    QFETCH(QStringList, failed);

    QStringList arguments;
    bool unprivileged = false;
    BrovTest::RemoveTrees remove;
    std::function<void()> restore = [] {};
    const auto restoreAtEnd = qScopeGuard([&restore] { restore(); });
    if (setup == QLatin1String("odd names")) {
        // Planted in the server's storage.
        const QString stored = m_mount + QStringLiteral("/render/jobs/odd");
        for (const char* name :
            {"plain.txt", "back\\slash.txt", "line\nbreak.txt", "next\u0085line.txt", "csi\u009b2J.txt"})
            QVERIFY(BrovTest::writeFile(stored + '/' + QString::fromUtf8(name), "x"));
        const QString local = m_dir.filePath(QStringLiteral("odd-down"));
        QVERIFY(QDir().mkpath(local));
        arguments << "--local" << local << "download-dir"
                  << "odd"; // below --remote /jobs
    } else if (setup.startsWith(QLatin1String("single "))) {
        // One download of the name after "single ".
        const QString name = setup.mid(7);
        QVERIFY(BrovTest::writeFile(m_mount + QStringLiteral("/render/jobs/single/") + name, "x"));
        const QString local = m_dir.filePath(QStringLiteral("single-down"));
        QVERIFY(QDir().mkpath(local));
        arguments << "--local" << local << "--remote"
                  << "/jobs/single"
                  << "download" << name;
    } else if (setup == QLatin1String("deep")) {
        const QString folder = m_dir.filePath(QStringLiteral("deep"));
        remove.paths << folder << m_mount + QStringLiteral("/render/jobs/deep");
        QVERIFY(QDir().mkpath(folder));
        QVERIFY(!BrovTest::makeDeepFolders(folder, 4200).isEmpty());
        QVERIFY(BrovTest::writeFile(folder + QStringLiteral("/keep.txt"), "keep"));
        arguments << "upload" << folder;
    } else {
        // A folder its user cannot open: root opens any, so the upload runs
        // as nobody then.
        if (::geteuid() == 0 && QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
            QSKIP("setpriv is needed to run as another user");
        const QString folder = m_dir.filePath(QStringLiteral("locked"));
        QVERIFY(BrovTest::writeFile(folder + QStringLiteral("/keep.txt"), "keep"));
        QVERIFY(BrovTest::writeFile(folder + QStringLiteral("/inside/lost.txt"), "lost"));
        const QByteArray inside = QFile::encodeName(folder + QStringLiteral("/inside"));
        QCOMPARE(::chmod(inside.constData(), 0), 0);
        restore = [inside] { ::chmod(inside.constData(), 0755); };
        QCOMPARE(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
        remove.paths << folder;
        arguments << "upload" << folder;
        unprivileged = true;
    }

    int code = -2;
    const QString out = runHost(arguments, code, QProcessEnvironment::systemEnvironment(), unprivileged);
    QCOMPARE(code, 1);
    const QRegularExpression summary(
        kSummary.arg(counts, QStringLiteral("0 skipped, 0 cancelled, %1 failed").arg(failed.size())),
        QRegularExpression::MultilineOption);
    QVERIFY2(summary.match(out).hasMatch(), qPrintable(out));
    for (const QString& pattern : failed) {
        const QRegularExpression line(pattern, QRegularExpression::MultilineOption);
        QVERIFY2(line.match(out).hasMatch(), qPrintable(pattern + QStringLiteral("\n") + out));
    }
    QCOMPARE(
        out.count(QRegularExpression(QStringLiteral("^failed: "), QRegularExpression::MultilineOption)), failed.size());
}

void TstBrovHost::sessionFailureIsToldAtOnce_data()
{
    QTest::addColumn<QString>("server"); // none, pyftpdlib (user render, password pw), vsftpd (writable root)
    QTest::addColumn<QString>("user"); // empty: anonymous
    QTest::addColumn<QString>("reason"); // a pattern; ADDRESS stands for the server's address
    QTest::addColumn<QString>("told"); // the line's start: a refused log-in, or the server's outage

    QTest::newRow("wrong password") << "pyftpdlib"
                                    << "render"
                                    << "Login failed: Authentication failed\\." << "session failed: ftp://ADDRESS";
    QTest::newRow("refused connection") << "none"
                                        << "render"
                                        << "Connecting to host failed: Connection refused to host ADDRESS"
                                        << "server away: ftp://ADDRESS:21";
    QTest::newRow("server OOPS") << "vsftpd" << QString()
                                 << "Login failed: OOPS: vsftpd: refusing to run with writable root inside "
                                    "chroot\\(\\)"
                                 << "session failed: ftp://ADDRESS";
}

// The session's failure is told as soon as the library reports it, with the
// server and the reason on one line, once per session; the task, which has no
// retries left, then fails with the same reason instead of waiting for the
// time-out.
void TstBrovHost::sessionFailureIsToldAtOnce()
{
    QFETCH(QString, server);
    QFETCH(QString, user);
    QFETCH(QString, reason);
    QFETCH(QString, told);

    // brov_host always connects to port 21.
    const QString address = freeLoopbackAddress(21);
    if (address.isEmpty())
        QSKIP("no loopback address with port 21 free (binding it needs root)");
    PyFtpPeer pyftpdlib;
    VsftpdPeer vsftpd;
    if (server == QLatin1String("pyftpdlib")) {
        PyFtpPeer::Options options;
        options.address = address;
        options.port = 21;
        options.user = QStringLiteral("render");
        options.password = QStringLiteral("pw");
        QVERIFY2(pyftpdlib.start(options), qPrintable(pyftpdlib.errorString()));
    } else if (server == QLatin1String("vsftpd")) {
        QVERIFY2(vsftpd.start(address, 0, 21), qPrintable(vsftpd.errorString()));
        // vsftpd will not serve an anonymous root that its user may write.
        QVERIFY(QFile::setPermissions(vsftpd.root(),
            QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                | QFileDevice::WriteOther | QFileDevice::ExeOther));
    }

    const QString file = m_dir.filePath(QStringLiteral("session.txt"));
    QVERIFY(BrovTest::writeRandomFile(file, 1000, 6));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("BROV_HOST_FTP_PASSWORD"), QStringLiteral("wrong"));
    QStringList arguments{"--method", "ftp", "--ftp-host", address};
    if (!user.isEmpty())
        arguments << "--ftp-user" << user;
    int code = -2;
    const QString out = runHost(arguments + QStringList{"upload", file}, code, environment);
    QCOMPARE(code, 1); // failed, not timed out

    const QString escaped = QRegularExpression::escape(address);
    reason.replace(QLatin1String("ADDRESS"), escaped);
    told.replace(QLatin1String("ADDRESS"), escaped);
    const QRegularExpression toldLine(
        QStringLiteral("^\\[ *[0-9.]+\\] %1: %2$").arg(told, reason), QRegularExpression::MultilineOption);
    int lines = 0;
    for (auto it = toldLine.globalMatch(out); it.hasNext(); it.next())
        ++lines;
    // One line says it.
    QVERIFY2(out.count(QStringLiteral("session failed: ")) + out.count(QStringLiteral("server away: ")) == 1,
        qPrintable(out));
    QVERIFY2(lines == 1, qPrintable(out));
    const QRegularExpression failed(QStringLiteral("^failed: %1: %2$").arg(QRegularExpression::escape(file), reason),
        QRegularExpression::MultilineOption);
    QVERIFY2(failed.match(out).hasMatch(), qPrintable(out));
}

void TstBrovHost::deadServerEndsTheJob_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<int>("retries");
    QTest::newRow("folder download, no retries") << "download-dir" << 0;
    QTest::newRow("upload, two retries") << "upload" << 2;
    QTest::newRow("upload, unlimited retries") << "upload" << -1; // ends by --timeout
}

// Nothing listens on the server's port: an outage that does not end. It is
// told once; it costs the task one try at once and one more every try
// period (2 s here, ten minutes shipped), with no line per try, and the job
// ends with the task failed for that reason after its retries, not by the
// time-out.
void TstBrovHost::deadServerEndsTheJob()
{
    QFETCH(QString, command);
    QFETCH(int, retries);
    const BrovTest::SilentUdpPort silent; // held for the row: no other test's server takes it
    const quint16 port = silent.port();
    QVERIFY(port != 0);
    const QString file = m_dir.filePath(QStringLiteral("dead.txt"));
    QVERIFY(BrovTest::writeRandomFile(file, 100, 8));
    const QString path = command == QLatin1String("upload") ? file : QStringLiteral("dead"); // below --remote /jobs
    const QString named = command == QLatin1String("upload") ? file : QStringLiteral("/jobs/dead");
    int code = -2;
    // The last of a repeated option counts; unlimited is the largest count.
    QStringList arguments{"--outage-try-ms", "2000", "--server", QStringLiteral("127.0.0.1:%1").arg(port), command, path};
    if (retries >= 0)
        arguments = QStringList{"--retries", QString::number(retries)} + arguments;
    else
        // Time for at least two tries of UDT's 3 s connect.
        arguments = QStringList{"--retries", QString::number(std::numeric_limits<qint64>::max()), "--timeout", "8"}
            + arguments;
    const QString out = runHost(arguments, code);
    const QString reason = QStringLiteral("Connection setup failure: connection time out\\.");
    const QRegularExpression told(
        QStringLiteral("^\\[ *[0-9.]+\\] server away: brov://127\\.0\\.0\\.1:%1: %2$").arg(port).arg(reason),
        QRegularExpression::MultilineOption);
    int outages = 0;
    for (auto it = told.globalMatch(out); it.hasNext(); it.next())
        ++outages;
    QVERIFY2(outages == 1, qPrintable(out));
    QVERIFY2(!out.contains(QStringLiteral("retry: ")) && !out.contains(QStringLiteral("session failed")),
        qPrintable(out));
    if (retries < 0) {
        // Waited for until the time-out (8 s: before the third failed
        // start, which would end it).
        QVERIFY2(code == 3, qPrintable(out));
        return;
    }
    QVERIFY2(code == 1, qPrintable(out)); // failed, not timed out
    const QRegularExpression failed(QStringLiteral("^failed: %1: %2$").arg(QRegularExpression::escape(named), reason),
        QRegularExpression::MultilineOption);
    QVERIFY2(failed.match(out).hasMatch(), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral(", 1 failed\n")), qPrintable(out));
}

void TstBrovHost::oneConnectionServerServesAFolderJob_data()
{
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("counts"); // of the summary
    QTest::newRow("download-dir") << "download-dir"
                                  << "3 files, 1 folder";
    QTest::newRow("folder upload") << "upload"
                                   << "5 files, 1 folder";
}

// A server that admits one connection: the session that holds it (the
// listing, the folder creation or the uploads) gives way once idle, the
// other kind's refused start costs nothing, and the job ends done with no
// retries at all.
void TstBrovHost::oneConnectionServerServesAFolderJob()
{
    QFETCH(QString, command);
    QFETCH(QString, counts);
    const QString mount = m_dir.filePath(QStringLiteral("one-mount"));
    BrovTest::ServerProcess server;
    QVERIFY(QDir().mkpath(mount));
    QVERIFY(server.start({"--mount", mount, "--app", "render:render", "--max-connections", "1"}));
    const QString local = m_dir.filePath(QStringLiteral("one-") + command);
    QStringList names{"a.bin", "b.bin", "c.bin"};
    QString path;
    if (command == QLatin1String("upload")) {
        names << "sub/d.bin"
              << "sub/e.bin";
        for (const QString& name : names)
            QVERIFY(BrovTest::writeFile(local + QStringLiteral("/folder/") + name, name.toUtf8()));
        path = local + QStringLiteral("/folder");
    } else {
        for (const QString& name : names)
            QVERIFY(BrovTest::writeFile(mount + QStringLiteral("/render/jobs/d/") + name, name.toUtf8()));
        QVERIFY(QDir().mkpath(local));
        path = QStringLiteral("d"); // below --remote /jobs
    }

    int code = -2;
    const QString out = runHost(
        {"--server", QStringLiteral("127.0.0.1:%1").arg(server.port()), "--local", local, command, path}, code);
    QVERIFY2(code == 0, qPrintable(out));
    QVERIFY2(QRegularExpression(
                 kSummary.arg(counts, "0 skipped, 0 cancelled, 0 failed"), QRegularExpression::MultilineOption)
                 .match(out)
                 .hasMatch(),
        qPrintable(out));
    QVERIFY2(
        !out.contains(QStringLiteral("session failed")) && !out.contains(QStringLiteral("retry:")), qPrintable(out));
    for (const QString& name : names) {
        const QString arrived = command == QLatin1String("upload")
            ? mount + QStringLiteral("/render/jobs/folder/") + name
            : local + QStringLiteral("/d/") + name;
        QVERIFY2(BrovTest::sameContent(arrived,
                     command == QLatin1String("upload") ? path + QLatin1Char('/') + name
                                                        : mount + QStringLiteral("/render/jobs/d/") + name),
            qPrintable(arrived));
    }
}

// The FASP session caps its own rate at 100 Mbit/s (12.5 MB/s); a file that
// moves faster is shown at the pace of its bytes.
void TstBrovHost::faspRateFollowsTheBytes()
{
    const QString storage = m_dir.filePath(QStringLiteral("fasp-storage"));
    QVERIFY(QDir().mkpath(storage));
    const QString scene = m_dir.filePath(QStringLiteral("fasp"));
    QVERIFY(QDir().mkpath(scene));
    const QString file = scene + QStringLiteral("/fast.max");
    QVERIFY(BrovTest::writeRandomFile(file, 160000000, 7));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QOR_FASP_REMOTE_ROOT"), storage);

    int code = -2;
    const QByteArray bytes
        = runOnTerminal({"--method", "aspera", "--aspera-rate", "60000", "upload", file}, 100, 30, code, environment);
    QCOMPARE(code, 0);
    const QString stream = QString::fromUtf8(bytes);
    const QRegularExpression line(QStringLiteral("/fast\\.max +[0-9]+% +([0-9.]+) MB/s"));
    double fastest = 0;
    for (auto it = line.globalMatch(stream); it.hasNext();)
        fastest = qMax(fastest, it.next().captured(1).toDouble());
    // 60 MB/s asked for: well above the cap, even on a busy machine.
    QVERIFY2(fastest > 20, qPrintable(stream));
    QVERIFY(BrovTest::sameContent(file, storage + QStringLiteral("/jobs/fast.max")));
}

void TstBrovHost::logFilesTakeNoLinkNorFifo_data()
{
    QTest::addColumn<QString>("log"); // in the folder brov_host runs in
    QTest::addColumn<QString>("planted"); // "symlink" (to a file elsewhere) or "fifo"
    QTest::addColumn<QString>("line"); // what the log then holds
    for (const char* planted : {"symlink", "fifo"}) {
        QTest::newRow(qPrintable(QStringLiteral("brov_c.log: %1").arg(QLatin1String(planted))))
            << "brov_c.log" << planted << "BrovClient startup";
        QTest::newRow(qPrintable(QStringLiteral("brov_host.log: %1").arg(QLatin1String(planted))))
            << "brov_host.log" << planted << "create a new brov";
    }
}

// The library's log (log4cpp's file, named by the property file beside the
// program) and the host's own debug log are written in the folder brov_host
// runs in. What someone planted there under their names must neither stop
// the job nor take its lines elsewhere: each log is a file of its own.
void TstBrovHost::logFilesTakeNoLinkNorFifo()
{
    QFETCH(QString, log);
    QFETCH(QString, planted);
    QFETCH(QString, line);
    const QString folder = m_dir.filePath(QStringLiteral("logs-%1-%2").arg(log, planted));
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QLatin1Char('/') + log;
    const QString outside = folder + QStringLiteral("/outside.txt");
    QVERIFY(BrovTest::writeFile(outside, "outside\n"));
    if (planted == QLatin1String("symlink"))
        QCOMPARE(::symlink("outside.txt", QFile::encodeName(path).constData()), 0);
    else
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    const QString scene = QStringLiteral("scene-%1-%2.max").arg(log, planted);
    const QString file = folder + QLatin1Char('/') + scene;
    QVERIFY(BrovTest::writeRandomFile(file, 10000, 8));

    int code = -2;
    const QString out = runHost({"upload", file}, code, QProcessEnvironment::systemEnvironment(), false, folder);
    QVERIFY2(code == 0, qPrintable(out));
    QVERIFY(BrovTest::sameContent(file, m_mount + QStringLiteral("/render/jobs/") + scene));
    struct stat st
    { };
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(int(st.st_nlink), 1);
    QFile written(path);
    QVERIFY(written.open(QIODevice::ReadOnly));
    const QByteArray logged = written.readAll();
    QVERIFY2(logged.contains(line.toUtf8()), logged.constData());
    QFile kept(outside);
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray("outside\n"));
}

// The scheduling pass of the tests' build is no option of the shipped program.
void TstBrovHost::shippedHostTakesNoPassOption()
{
    QProcess host;
    host.setWorkingDirectory(m_dir.path());
    host.start(QCoreApplication::applicationDirPath() + QStringLiteral("/brov_host"),
        {"--pass-ms", "200", "--server", QStringLiteral("127.0.0.1:%1").arg(m_server.port()), "download", "x.bin"});
    QVERIFY(host.waitForFinished(60000));
    QVERIFY(host.exitCode() != 0);
    QVERIFY2(host.readAllStandardError().contains("pass-ms"), "the unknown option is named");
}


void TstBrovHost::namesWithSecretsStayOutOfLogs_data()
{
    QTest::addColumn<QString>("command");
    QTest::newRow("download") << "download";
    QTest::newRow("download-dir") << "download-dir";
    QTest::newRow("upload") << "upload";
}

// Names a user or a peer gave, with URL user information and secret pairs
// in them: neither the client's logs nor the server's hold the secrets.
void TstBrovHost::namesWithSecretsStayOutOfLogs()
{
    QFETCH(QString, command);
    const QString work = m_dir.filePath(QStringLiteral("secret-names-") + command);
    const QString mount = work + QStringLiteral("/mount");
    QVERIFY(QDir().mkpath(mount + QStringLiteral("/render/jobs/d")));
    BrovTest::ServerProcess server;
    QVERIFY(server.start({"--mount", mount, "--app", "render:render", "--log", work + QStringLiteral("/server.log")}));
    QStringList arguments{"--server", QStringLiteral("127.0.0.1:%1").arg(server.port()), "--local", work + "/local",
        "--retries", "0"};
    QVERIFY(QDir().mkpath(work + QStringLiteral("/local")));
    if (command == QLatin1String("download")) {
        arguments << "--remote" << "/jobs" << command << "ftp://u:PW4417@h/password:XYZ793";
    } else if (command == QLatin1String("download-dir")) {
        for (const QString& name : {QStringLiteral("token=XYZ793.bin"), QStringLiteral("x\u0085password:XYZ793"),
                 QStringLiteral("back\\slash password:XYZ793")})
            QVERIFY(BrovTest::writeFile(mount + QStringLiteral("/render/jobs/d/") + name, "x"));
        arguments << command << "d"; // below --remote /jobs
    } else {
        const QString folder = work + QStringLiteral("/password:XYZ793 ftp:");
        QVERIFY(BrovTest::writeFile(folder + QStringLiteral("/u:PW4417@h/token=XYZ793.txt"), "hi"));
        arguments << "--remote" << "/jobs" << command << folder;
    }
    int code = -2;
    const QString out = runHost(arguments, code, QProcessEnvironment::systemEnvironment(), false, work);
    QVERIFY2(code == 0 || code == 1, qPrintable(out));
    QVERIFY(server.stop());
    QDirIterator logs(work, {QStringLiteral("*.log")}, QDir::Files, QDirIterator::Subdirectories);
    int read = 0;
    while (logs.hasNext()) {
        const QString path = logs.next();
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray text = file.readAll();
        ++read;
        QVERIFY2(!text.contains("XYZ793") && !text.contains("PW4417"), qPrintable(path + QStringLiteral("\n") + text));
    }
    QVERIFY(read >= 2);
}

// The first file to move ends before its pause is due: the pause takes a
// file that still moves, and the job ends whole.
void TstBrovHost::pauseTakesAFileStillMoving()
{
    const QString scene = m_dir.filePath(QStringLiteral("pausing"));
    QVERIFY(QDir().mkpath(scene));
    // Through at least one progress report (a tick of 2 s) before it ends.
    QVERIFY(BrovTest::writeRandomFile(scene + QStringLiteral("/a.max"), 12000000, 11));
    QVERIFY(BrovTest::writeRandomFile(scene + QStringLiteral("/big.max"), 32000000, 12));
    int code = -2;
    const QString out = runHost({"--concurrency", "1", "--max-rate", "32", "--pause-after-ms", "4000",
                                    "--resume-after-ms", "500", "upload", scene + QStringLiteral("/a.max"),
                                    scene + QStringLiteral("/big.max")},
        code);
    QCOMPARE(code, 0);
    // big.max, or a.max where a loaded machine held it back that long.
    QVERIFY2(out.contains(QStringLiteral("] paused: ")), qPrintable(out));
    QVERIFY2(out.contains(QStringLiteral("resumed: ")), qPrintable(out));
    for (const char* name : {"a.max", "big.max"})
        QVERIFY(BrovTest::sameContent(scene + QLatin1Char('/') + QLatin1String(name),
            m_mount + QStringLiteral("/render/jobs/") + QLatin1String(name)));
}

// A job that ends before its pause is due (a small file, a fast link) says
// so: the option did nothing, and the reader is told.
void TstBrovHost::pauseThatNeverCameIsSaid()
{
    const QString scene = m_dir.filePath(QStringLiteral("unpaused"));
    QVERIFY(QDir().mkpath(scene));
    QVERIFY(BrovTest::writeRandomFile(scene + QStringLiteral("/a.max"), 40000, 13));
    int code = -2;
    const QString out
        = runHost({"--pause-after-ms", "60000", "upload", scene + QStringLiteral("/a.max")},
            code);
    QCOMPARE(code, 0);
    QVERIFY2(out.contains(QStringLiteral("] pause: the job ended before a file could be paused")), qPrintable(out));
    QVERIFY2(!out.contains(QStringLiteral("] paused: ")), qPrintable(out));
}

QTEST_GUILESS_MAIN(TstBrovHost)
#include "tst_brov_host.moc"
