// A user's ordinary mishaps, one table: brov_host driven as a user drives it
// (its exit status, its summary line, what lands on disk, how long it takes)
// against real peers: brov_server over UDT, vsftpd on port 21 of a loopback
// address (and, for a full disk, each FTP server the tests know), and the
// FASP stand-in. Every method, both directions, at the
// program's defaults and, for uploads, at the background upload program's
// settings (three sessions a direction, one retry). A new method or mishap
// is a row.
//
// Each row gets its own folders and its own peers, so that a row leaves
// nothing for the next. The time bound of a row is generous: it catches a
// job that waits for its time-out, not a slow machine.
//
// The 64-bit earlier build has rows of its own, driven through
// legacy64_probe (its signals as JSON lines) against the same brov_server.
//
// BROV_HOST_MISHAPS_METHODS (udt, ftp, aspera, or one direction of one as
// udt-upload, ftp-servers for the FTP rows of the servers but vsftpd, udt64
// for the 64-bit build; comma-separated) keeps the rows of those methods
// only, and BROV_HOST_MISHAPS_SET (short, outage, shipped, shipped-long, shipped-start)
// those of one set, so that CTest runs them side by side: the outages are
// long rows, and the shipped ones run brov_host itself, at its 5 s passes.
#include "cut_relay.h"

#include <brov_test_support.h>
#include <ftppeers.h>
#include <project_tree.h>
#include <small_disk.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <functional>
#include <memory>
#include <random>

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 kKiB = 1024;
constexpr qint64 kMiB = 1024 * 1024;
// A file that takes a few seconds at the capped rate: a pause, a Ctrl-C or
// a restart lands in its middle.
constexpr qint64 kBigSize = 12 * kMiB;
constexpr qint64 kSmallSize = 256 * kKiB;
// What a capped transfer moves a second (brov_host takes UDT's cap in Mbit/s
// and FASP's in KB/s; vsftpd its own in bytes).
constexpr int kCapBytesPerSecond = 4000000;
// The tmpfs of a full disk, and the file that does not fit.
constexpr qint64 kDiskSize = 3 * kMiB;
constexpr qint64 kTooBig = 6 * kMiB;
// The files of the folder rows, in three sub-folders.
constexpr int kFolderFiles = 30;
// The folder whose upload a restart of vsftpd meets.
constexpr int kRestartFolderFiles = 210;

// brov_host whose scheduling passes come every 200 ms instead of 5 s: a job
// waits for a pass to take its tasks in and for another to start each
// session. The one place that says how; the program to run. The rows of the
// shipped sets run brov_host itself.
QString WithFastPasses(QProcessEnvironment& environment, QStringList& arguments, bool shipped)
{
    Q_UNUSED(environment)
    if (shipped)
        return QCoreApplication::applicationDirPath() + QStringLiteral("/brov_host");
    arguments = QStringList{QStringLiteral("--pass-ms"), QStringLiteral("200")} + arguments;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/brov_host_fast");
}

// The rows of the second block (a network cut, a frozen server, two hosts,
// a disk freed, a cancel typed again, capped downloads): a set of their own.
bool SecondBlock(const QString& mishap)
{
    for (const char* start : {"network cut", "server SIGSTOPped", "two brov_host", "full disk freed", "cancel, then",
             "--max-rate"}) {
        if (mishap.startsWith(QLatin1String(start)))
            return true;
    }
    return false;
}

// The sets of rows (BROV_HOST_MISHAPS_SET): the outages' rows are long.
QString SetOf(const QString& mishap, bool shippedPasses)
{
    if (SecondBlock(mishap))
        return QStringLiteral("more");
    const bool away = mishap.startsWith(QLatin1String("server away"));
    if (shippedPasses) {
        // A server not there as the run begins, waited for a minute.
        if (mishap.startsWith(QLatin1String("server down at the start of a job, back"))
            || mishap.endsWith(QLatin1String("never reached")))
            return QStringLiteral("shipped-start");
        return mishap == QLatin1String("server away 60 s") || mishap.startsWith(QLatin1String("server killed"))
            ? QStringLiteral("shipped-long")
            : QStringLiteral("shipped");
    }
    return away || mishap.startsWith(QLatin1String("server killed mid-transfer")) ? QStringLiteral("outage")
                                                                                    : QStringLiteral("short");
}

// How long a row's server stays away ("server away 20 s", "server killed
// mid-transfer, back 20 s later"), in ms; 0 for another row.
int AwayMs(const QString& mishap)
{
    static const QRegularExpression away(QStringLiteral("^server (?:away|killed mid-transfer, back) ([0-9]+) s"));
    const QRegularExpressionMatch match = away.match(mishap);
    return match.hasMatch() ? match.captured(1).toInt() * 1000 : 0;
}

// The summary line's numbers.
struct Summary
{
    bool found = false;
    bool timedOut = false;
    int files = -1;
    int folders = -1;
    int skipped = -1;
    int failed = -1;
    int unfinished = -1;
};

Summary ReadSummary(const QString& out)
{
    static const QRegularExpression line(
        QStringLiteral("^(done|timeout): ([0-9]+) files?, ([0-9]+) folders?(?: (?:made|listed) on [^,]+)?, .* ([0-9]+) "
                       "skipped, [0-9]+ cancelled, "
                       "([0-9]+) failed(, ([0-9]+) unfinished)?$"),
        QRegularExpression::MultilineOption);
    Summary summary;
    for (auto it = line.globalMatch(out); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        summary.found = true;
        summary.timedOut = match.captured(1) == QLatin1String("timeout");
        summary.files = match.captured(2).toInt();
        summary.folders = match.captured(3).toInt();
        summary.skipped = match.captured(4).toInt();
        summary.failed = match.captured(5).toInt();
        summary.unfinished = match.captured(7).isEmpty() ? 0 : match.captured(7).toInt();
    }
    return summary;
}

// A shown size ("12.3", "MB": 12300000).
double ShownBytes(const QString& number, const QString& unit)
{
    const double scale = unit == QLatin1String("B") ? 1
        : unit == QLatin1String("kB")              ? 1e3
        : unit == QLatin1String("MB")              ? 1e6
        : unit == QLatin1String("GB")              ? 1e9
                                                   : 1e12;
    return number.toDouble() * scale;
}

// The summary line's byte figure ("12.3 MB": 12300000), or -1.
double SummaryBytes(const QString& out)
{
    static const QRegularExpression line(
        QStringLiteral("^(?:done|timeout): [^\\n]*?, ([0-9.]+) (B|kB|MB|GB|TB) in "), QRegularExpression::MultilineOption);
    double bytes = -1;
    for (auto it = line.globalMatch(out); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        bytes = ShownBytes(match.captured(1), match.captured(2));
    }
    return bytes;
}

// The first progress footer ("total: 1 of 4 files, 12.3 MB, ...") that
// shows fewer bytes than the one before it, with that one; empty when none.
QString TotalThatFell(const QString& out)
{
    static const QRegularExpression line(
        QStringLiteral("^\\[ *[0-9.]+\\] total: [0-9]+ of [0-9]+ files, ([0-9.]+) (B|kB|MB|GB|TB),.*$"),
        QRegularExpression::MultilineOption);
    double before = -1;
    QString beforeLine;
    for (auto it = line.globalMatch(out); it.hasNext();) {
        const QRegularExpressionMatch match = it.next();
        const double bytes = ShownBytes(match.captured(1), match.captured(2));
        if (bytes < before)
            return beforeLine + QLatin1Char('\n') + match.captured(0);
        before = bytes;
        beforeLine = match.captured(0);
    }
    return QString();
}

// The unit a summary shows bytes in (powers of 1000).
double UnitOf(qint64 bytes)
{
    double unit = 1;
    while (double(bytes) >= unit * 1000 && unit < 1e12)
        unit *= 1000;
    return unit;
}

// A text file's whole text (empty when it cannot be read).
QString ReadText(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// What the project folder's row sends and fails.
const int kProjectSent = int(std::count_if(projecttree::entries().cbegin(), projecttree::entries().cend(),
    [](const projecttree::Entry& entry) { return !entry.failed; }));
const int kProjectFailed = projecttree::entries().size() - kProjectSent;

// Every regular file below folder, hidden ones included, by its path
// relative to it.
QStringList FilesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(folder).relativeFilePath(it.next());
    files.sort();
    return files;
}

// Rewrites path in place with other bytes of the same size and puts its
// times back to the nanosecond, as `cp -p` over it does: only its change
// time tells.
bool ReplaceKeepingTime(const QString& path, quint64 seed)
{
    struct stat before
    { };
    const QByteArray name = QFile::encodeName(path);
    if (::stat(name.constData(), &before) != 0)
        return false;
    if (!BrovTest::writeRandomFile(path, qint64(before.st_size), seed))
        return false;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    return ::utimensat(AT_FDCWD, name.constData(), times, 0) == 0;
}

// What fills a disk before the run, and how: written until no byte more
// fits (a failed write of the last chunk is the sign).
const QString kFill = QStringLiteral("fill.bin");
bool FillDisk(const QString& path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const QByteArray chunk(64 * int(kKiB), '\0');
    bool full = false;
    for (int i = 0; i < 1024 && !full; ++i) {
        for (qint64 done = 0; done < chunk.size();) {
            const ssize_t wrote = ::write(fd, chunk.constData() + done, size_t(chunk.size() - done));
            if (wrote <= 0) {
                full = wrote < 0 && errno == ENOSPC;
                break;
            }
            done += wrote;
        }
    }
    ::close(fd);
    return full;
}

} // namespace

class TstBrovHostMishaps : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void cleanupTestCase();
    void mishaps_data();
    void mishaps();
    void mishaps64_data();
    void mishaps64();
    void resumedSummary_data();
    void resumedSummary();
    void connectionCuts();

private:
    // One run of brov_host in folder: its output, exit code (-1: killed or
    // not ended in time) and time. onLine sees each line as it comes, tick
    // is called every 50 ms: they may act on the world meanwhile.
    struct Run
    {
        int exitCode = -2;
        QString end; // how the host ended, for the failure's text
        QString out;
        qint64 ms = 0;
    };
    Run runHost(const QString& folder, QStringList arguments, QProcessEnvironment environment, int limitMs,
        bool shipped, const std::function<void(const QString&)>& onLine = {},
        const std::function<void(QProcess&)>& tick = {});

    // A run's folder below the test's, with its "local" folder, and the
    // environment that keeps the run's records in it; empty on failure.
    QString runFolder(const QString& name, QProcessEnvironment& environment);

    QTemporaryDir m_dir;
    bool m_failed = false; // a row failed: its folder (logs, files) is kept
    bool m_root = false;
    uid_t m_ftpUid = 0;
    gid_t m_ftpGid = 0;
};

void TstBrovHostMishaps::initTestCase()
{
    QVERIFY(m_dir.isValid());
    // Other processes' folders must be able to reach the rows' folders
    // (vsftpd serves below them as its own user).
    QCOMPARE(::chmod(QFile::encodeName(m_dir.path()).constData(), 0755), 0);
    m_root = ::geteuid() == 0;
    if (const struct passwd* ftp = ::getpwnam("ftp")) {
        m_ftpUid = ftp->pw_uid;
        m_ftpGid = ftp->pw_gid;
    }
}

void TstBrovHostMishaps::cleanup()
{
    m_failed = m_failed || QTest::currentTestFailed();
}

void TstBrovHostMishaps::cleanupTestCase()
{
    if (!m_failed)
        return;
    m_dir.setAutoRemove(false);
    qWarning("the rows' folders are kept for a look at the failed ones: %s", qPrintable(m_dir.path()));
}

QString TstBrovHostMishaps::runFolder(const QString& name, QProcessEnvironment& environment)
{
    const QString work = m_dir.filePath(name);
    // vsftpd serves below it as its own user.
    if (!QDir().mkpath(work + QStringLiteral("/local")) || ::chmod(QFile::encodeName(work).constData(), 0755) != 0)
        return QString();
    environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), work + QStringLiteral("/data"));
    environment.insert(QStringLiteral("BROV_HOST_FTP_PASSWORD"), QString());
    return work;
}

TstBrovHostMishaps::Run TstBrovHostMishaps::runHost(const QString& folder, QStringList arguments,
    QProcessEnvironment environment, int limitMs, bool shipped, const std::function<void(const QString&)>& onLine,
    const std::function<void(QProcess&)>& tick)
{
    const QString program = WithFastPasses(environment, arguments, shipped);
    QProcess host;
    host.setWorkingDirectory(folder);
    host.setProcessEnvironment(environment);
    host.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    Run run;
    QElapsedTimer clock;
    clock.start();
    host.start(program, arguments);
    if (!host.waitForStarted(10000))
        return run;
    QByteArray pending;
    while (host.state() != QProcess::NotRunning && clock.elapsed() < limitMs) {
        host.waitForReadyRead(50);
        pending += host.readAllStandardOutput();
        for (int end; (end = pending.indexOf('\n')) >= 0;) {
            const QString line = QString::fromUtf8(pending.left(end));
            pending.remove(0, end + 1);
            run.out += line + QLatin1Char('\n');
            if (onLine)
                onLine(line);
        }
        if (tick)
            tick(host);
    }
    if (host.state() != QProcess::NotRunning) {
        host.kill();
        host.waitForFinished(10000);
        run.exitCode = -1;
        run.end = QStringLiteral("killed at the limit");
    } else if (host.exitStatus() == QProcess::NormalExit) {
        run.exitCode = host.exitCode();
        run.end = QStringLiteral("exit %1").arg(run.exitCode);
    } else {
        run.exitCode = -1;
        run.end = QStringLiteral("crashed, signal %1").arg(host.exitCode());
    }
    run.ms = clock.elapsed();
    run.out += QString::fromUtf8(pending + host.readAllStandardOutput());
    return run;
}

void TstBrovHostMishaps::mishaps_data()
{
    QTest::addColumn<QString>("method"); // udt, ftp, aspera
    QTest::addColumn<bool>("upload");
    QTest::addColumn<bool>("program"); // the upload program's settings, else the defaults
    QTest::addColumn<QString>("mishap");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("files"); // the summary: moved
    QTest::addColumn<int>("skipped");
    QTest::addColumn<int>("failed");
    QTest::addColumn<int>("unfinished");
    // "sources": every target holds its source; "nothing": no file arrived;
    // "fits": only the file that fits arrived
    QTest::addColumn<QString>("disk");
    QTest::addColumn<QString>("reason"); // a pattern every failed line matches
    QTest::addColumn<int>("boundSeconds");
    QTest::addColumn<bool>("shipped"); // brov_host at its 5 s passes, else brov_host_fast
    QTest::addColumn<QString>("ftpServer"); // the FTP peer: vsftpd, proftpd, pure-ftpd, pyftpdlib

    const QStringList chosen = qEnvironmentVariable("BROV_HOST_MISHAPS_METHODS", QStringLiteral("udt,ftp,aspera"))
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts);
    const QString chosenSet = qEnvironmentVariable("BROV_HOST_MISHAPS_SET");
    // The random cuts are a test of their own.
    if (chosenSet == QLatin1String("cuts"))
        QSKIP("no rows of the chosen set");
    const QStringList methods{"udt", "ftp", "aspera"};
    for (const QString& method : methods) {
        const bool server = method != QLatin1String("aspera"); // one that runs apart and can restart
        const bool ftp = method == QLatin1String("ftp");
        for (const bool upload : {true, false}) {
            const QString direction = upload ? QStringLiteral("upload") : QStringLiteral("download");
            // The FTP upload rows of the other servers are an entry of their
            // own ("ftp-servers").
            const bool plain = chosen.contains(method) || chosen.contains(method + QLatin1Char('-') + direction);
            const bool otherServers = ftp && upload
                && (chosen.contains(method) || chosen.contains(QStringLiteral("ftp-servers")));
            if (!plain && !otherServers)
                continue;
            for (const bool program : {false, true}) {
                // The upload program only uploads.
                if (program && !upload)
                    continue;
                const QString prefix = QStringLiteral("%1 %2, %3: ")
                                           .arg(method, upload ? QStringLiteral("upload") : QStringLiteral("download"),
                                               program ? QStringLiteral("upload program") : QStringLiteral("defaults"));
                const auto row = [&](const char* mishap, int exitCode, int files, int skipped, int failed,
                                     int unfinished, const char* disk, const char* reason, int bound,
                                     bool shipped = false, const char* ftpServer = "vsftpd") {
                    if (!chosenSet.isEmpty() && SetOf(QLatin1String(mishap), shipped) != chosenSet)
                        return;
                    const QString server = QString::fromLatin1(ftpServer);
                    if (!(server == QLatin1String("vsftpd") ? plain : otherServers))
                        return;
                    QTest::newRow(qPrintable(prefix + QLatin1String(mishap)
                        + (server == QLatin1String("vsftpd") ? QString() : QStringLiteral(", ") + server)
                        + (shipped ? ", 5 s passes" : "")))
                        << method << upload << program << QString::fromLatin1(mishap) << exitCode << files << skipped
                        << failed << unfinished << QString::fromLatin1(disk) << QString::fromUtf8(reason) << bound
                        << shipped << server;
                };
                if (upload)
                    row("mistyped local name", 1, 0, 0, 1, 0, "nothing", "^failed: .*/scene\\.mx: ", 60);
                else
                    row("mistyped remote name", 1, 0, 0, 1, 0, "nothing", "^failed: (/pub)?/jobs/nothere\\.max: ", 60);
                // A folder download of what is a file: the listing goes over
                // UDT whatever the files' method.
                if (!upload && method == QLatin1String("udt"))
                    row("folder download of a file", 1, 0, 0, 1, 0, "nothing",
                        "^failed: /jobs/a\\.max: .*is a file, not a folder", 60);
                // An empty file among them: skipped as every other.
                row("unchanged re-run", 0, 0, 4, 0, 0, "sources", "", 60);
                row("re-run after Ctrl-C", 0, 1, 0, 0, 0, "sources", "", 150);
                if (server) {
                    row("server restarted while sessions idle", 0, 3, 0, 0, 0, "sources", "", 90);
                    row("server closes idle sessions", 0, 3, 0, 0, 0, "sources", "", 90);
                    // The server vanishes without a word: the first idle
                    // session found dead takes the others with it.
                    row("server killed while sessions idle", 0, 3, 0, 0, 0, "sources", "", 90);
                    row("server down at the start of a job", 0, 3, 0, 0, 0, "sources", "", 60);
                    // Busy (another client holds its one connection): it
                    // answers, so it is waited for as an outage, however
                    // many starts it refuses, not given up as a wrong address.
                    if (upload && !program && method == QLatin1String("udt"))
                        row("server busy at the start of a job", 0, 3, 0, 0, 0, "sources", "", 60);
                    // A wrong address: never reached in the run, whatever
                    // tries the defaults give, each file ends after a few
                    // alike failed starts, saying so.
                    if (!program)
                        row("server never reached", 1, 0, 0, 3, 0, "nothing",
                            "^failed: .*: given up after 3 tries that failed alike without moving a byte: \\S", 60);
                    // Its folder creations wait for the same server as the
                    // files: each failed start counts for them too, and they
                    // end with the files, not minutes after them (at the
                    // shipped passes, where the files' starts come first):
                    // once the server was tried for a minute, some 100 s in.
                    if (upload && !program && method == QLatin1String("udt"))
                        row("folder to a server never reached", 1, 0, 0, 4, 0, "nothing",
                            "^failed: /jobs/shot(/empty)?: given up after 3 tries that failed alike without moving "
                            "a byte: \\S|.*/shot/(sub/b|a)\\.max: given up after 3 tries",
                            150, true);
                    // An outage at the upload program's two tries (and
                    // downloads with two): one event, every file exact. A
                    // killed server's silence breaks the transfer within
                    // seconds; a stopped server closes its connections.
                    if (program || !upload) {
                        row("server killed mid-transfer", 0, 4, 0, 0, 0, "sources", "", 180);
                        // Every try starts over: the broken one's bytes
                        // moved all the same, and the summary counts them.
                        if (program)
                            row("server killed mid-transfer, every try from the start", 0, 4, 0, 0, 0, "sources", "",
                                180);
                        const bool shipped = method == QLatin1String("udt") && upload;
                        row("server away 2 s", 0, 4, 0, 0, 0, "sources", "", 90, shipped);
                        row("server away 20 s", 0, 4, 0, 0, 0, "sources", "", 150, shipped);
                        // One line away and one back for a folder, not a
                        // retry for each of its files.
                        if (program && method == QLatin1String("udt"))
                            row("server away 12 s, a folder of 100 files", 0, 100, 0, 0, 0, "sources", "", 150);
                        // Killed, not stopped: the transfer's silence is
                        // a broken connection within seconds, not when UDT
                        // gives the server up, and the job ends soon
                        // after the server is back.
                        if (method == QLatin1String("udt"))
                            row("server killed mid-transfer, back 20 s later", 0, 4, 0, 0, 0, "sources", "", 80, true);
                        // Still restarting as the program starts: never
                        // reached yet, but not given up for a wrong address
                        // within a minute.
                        if (program)
                            row("server down at the start of a job, back 20 s later", 0, 3, 0, 0, 0, "sources", "",
                                120, true);
                        if (shipped) {
                            row("server killed while sessions idle", 0, 3, 0, 0, 0, "sources", "", 120, true);
                            row("server down at the start of a job", 0, 3, 0, 0, 0, "sources", "", 90, true);
                            row("server away 60 s", 0, 4, 0, 0, 0, "sources", "", 210, true);
                        }
                    }
                }
                // The reason is the receiving end's: vsftpd says only that it
                // could not write ("local" is its own disk), which is told as
                // the server's; a full local disk names the file. At the
                // defaults a file that fits follows the one that does not,
                // which must leave it the room.
                const char* noSpace = !upload ? "/local/\\S*a\\.max.*No space left on device"
                    : ftp && upload ? "the FTP server could not write the file: Failure writing to local file"
                                    : "No space left on device";
                if (program)
                    row("full disk", 1, 0, 0, 1, 0, "nothing", noSpace, 60);
                else
                    row("full disk", 1, 1, 0, 1, 0, "fits", noSpace, 60);
                // Full already: the partial or its resume record is the
                // first write that fails.
                row("disk full before the start", 1, 0, 0, 1, 0, "nothing", noSpace, 60);
                // Every FTP server the tests know says it in its own words,
                // or not at all (then what it kept tells).
                if (ftp && upload) {
                    const char* const servers[][2] = {{"proftpd", "No space left on"},
                        {"pure-ftpd", "Disk full|No space left on the server"},
                        {"pyftpdlib", "No space left on the server"}};
                    for (const auto& server : servers) {
                        if (program)
                            row("full disk", 1, 0, 0, 1, 0, "nothing", server[1], 60, false, server[0]);
                        else
                            row("full disk", 1, 1, 0, 1, 0, "fits", server[1], 60, false, server[0]);
                        row("disk full before the start", 1, 0, 0, 1, 0, "nothing", server[1], 60, false, server[0]);
                    }
                }
                row("source replaced between tries", 0, 1, 0, 0, 0, "sources", "", 90);
                if (server)
                    row("source replaced while the server restarted", 0, 1, 0, 0, 0, "sources", "", 90);
                if (server)
                    row("two servers", 0, 4, 0, 0, 0, "sources", "", 60);
                // vsftpd stopped as a service manager stops it (TERM to
                // every process) and started again while a folder goes up:
                // a session that dies at any step of a file is an outage,
                // whatever it said last.
                if (ftp && upload && !program)
                    row("a vsftpd restart (SIGTERM to every vsftpd process) in the middle of a folder upload", 0,
                        kRestartFolderFiles, 0, 0, 0, "sources", "", 150);
                // Every file of the folder reaches each server (or comes
                // from each), the summary counting what the disk holds. A
                // folder download lists over UDT, whatever the files' method.
                if (server && !program && (upload || method == QLatin1String("udt")))
                    row("folder and two servers", 0, 2 * kFolderFiles, 0, 0, 0, "sources", "", 90);
                // Ended by the user's time-out before the first pass took
                // the job in: every file is unfinished.
                if (!program)
                    row("time-out before the first pass", 3, 0, 0, 0, 3, "", "", 30);
                if (upload)
                    row("upload of the folder it runs in", 0, 3, 0, 0, 0, "sources", "", 60);
                // Links followed as `cp -rL` does; a link to nothing, a
                // loop, a FIFO, a socket and a name with a backslash each a
                // failed line naming it.
                if (upload && !program)
                    row("project folder with links", 1, kProjectSent, 0, kProjectFailed, 0, "project",
                        "^failed: .*/proj/(maps/stone\\.png|maps/ring[12]|shots/shotA/up|cache/pipe|cache/sock|"
                        "renders/v2/frame\\\\2\\.exr|maps/\\.\\.\\\\\\.\\.\\\\shots\\\\x): "
                        "[^:]+ is not sent: (it (is a link|links back|is a FIFO|is a socket)|its name holds a backslash)",
                        60);
                if (!upload) {
                    // Named as the change it is (no broken transfer, no
                    // partial kept), then fetched whole as it is now.
                    if (!program)
                        row("remote file cut short during the download", 0, 1, 0, 0, 0, "sources", "", 90);
                    row("remote file named by a path with folders", 0, 1, 0, 0, 0, "own name", "", 60);
                }
                // A user's slips that no retry mends: each ends at once,
                // saying why (of the user's names, not of a cache file).
                if (!upload)
                    row("--local naming a file", 1, 0, 0, 1, 0, "nothing", "/localfile: Not a directory", 60);
                // The FASP server's storage root is missing: no wait brings
                // it. A folder's creations go over UDT, here to an address
                // where nothing answers.
                if (method == QLatin1String("aspera") && !program) {
                    if (upload)
                        row("storage root missing, folders to a server never reached", 1, 0, 0, 4, 0, "nothing",
                            "^failed: (/jobs/shot(/empty)?: given up after 3 tries that failed alike without moving "
                            "a byte: \\S|.*\\.max: remote storage root is not available$)",
                            60);
                    else
                        row("storage root missing", 1, 0, 0, 3, 0, "nothing",
                            "^failed: .*: remote storage root is not available$", 60);
                }
                // A network cut with both ends up (a relay that forwards
                // nothing for a while), a server frozen by SIGSTOP, two
                // programs on one folder, a full disk freed and the same
                // command again, a cancel and the same command again, and
                // downloads at a small cap: each ends with every file exact.
                if (!program) {
                    // Longer than the transfer's silence bound (UDT's 10 s,
                    // FTP's 30 s command bound): the try breaks, and the
                    // summary counts what it moved.
                    if (server && ftp) {
                        row("network cut for 35 s, both ends up", 0, 2, 0, 0, 0, "sources", "", 150);
                        row("server SIGSTOPped mid-transfer for 35 s", 0, 2, 0, 0, 0, "sources", "", 150);
                    } else if (server) {
                        row("network cut for 20 s, both ends up", 0, 2, 0, 0, 0, "sources", "", 120);
                        row("server SIGSTOPped mid-transfer for 20 s", 0, 2, 0, 0, 0, "sources", "", 120);
                    }
                    row("two brov_host at once on one folder", 0, 3, 0, 0, 0, "sources", "", 90);
                    row("full disk freed, the same command again", 0, 1, 0, 0, 0, "sources", noSpace, 60);
                    row("cancel, then the same command again", 0, 1, 2, 0, 0, "sources", "", 60);
                    if (!upload && method == QLatin1String("udt")) {
                        row("--max-rate 8 download", 0, 2, 0, 0, 0, "sources", "", 90);
                        row("--max-rate 16 download", 0, 2, 0, 0, 0, "sources", "", 90);
                    }
                }
                if (upload && !program && method == QLatin1String("udt")) {
                    row("remote name is a folder", 1, 0, 0, 1, 0, "nothing", "Is a directory", 60);
                    row("remote folder's name is a file", 1, 0, 0, 1, 0, "", "Not a directory", 60);
                }
            }
        }
    }
    // The 64-bit build's rows alone.
    if (!chosen.contains(QStringLiteral("udt")) && !chosen.contains(QStringLiteral("ftp"))
        && !chosen.contains(QStringLiteral("aspera")) && chosen.filter(QStringLiteral("-")).isEmpty())
        QSKIP("no rows of the chosen methods");
}

void TstBrovHostMishaps::mishaps()
{
    QFETCH(QString, method);
    QFETCH(bool, upload);
    QFETCH(bool, program);
    QFETCH(QString, mishap);
    QFETCH(int, exitCode);
    QFETCH(int, files);
    QFETCH(int, skipped);
    QFETCH(int, failed);
    QFETCH(int, unfinished);
    QFETCH(QString, disk);
    QFETCH(QString, reason);
    QFETCH(int, boundSeconds);
    QFETCH(bool, shipped);
    QFETCH(QString, ftpServer);

    const bool udt = method == QLatin1String("udt");
    const bool ftp = method == QLatin1String("ftp");
    const bool aspera = method == QLatin1String("aspera");
    // Full before the first run; freed before the second.
    const bool freed = mishap == QLatin1String("full disk freed, the same command again");
    const bool fullBefore = mishap == QLatin1String("disk full before the start") || freed;
    const bool fullDisk = mishap == QLatin1String("full disk") || fullBefore;
    // A folder of sub-folders sent to, or fetched from, two servers.
    const bool folderJob = mishap == QLatin1String("folder and two servers");
    const bool twoServers = mishap == QLatin1String("two servers") || folderJob;
    const bool ctrlC = mishap == QLatin1String("re-run after Ctrl-C");
    const bool killedIdle = mishap == QLatin1String("server killed while sessions idle");
    const bool restart = mishap.contains(QLatin1String("server restarted")) || killedIdle;
    const bool idleClose = mishap == QLatin1String("server closes idle sessions");
    const bool killedMoving = mishap.startsWith(QLatin1String("server killed mid-transfer"));
    const bool fromTheStart = mishap.endsWith(QLatin1String("every try from the start"));
    const int awayMs = AwayMs(mishap);
    const bool downAtStart = mishap.startsWith(QLatin1String("server down at the start of a job"));
    // Back that long after the first start found it away; 0: within that
    // start's wait.
    const int downMs = mishap.endsWith(QLatin1String(", back 20 s later")) ? 20000 : 0;
    const bool busyAtStart = mishap == QLatin1String("server busy at the start of a job");
    const bool rootMissing = mishap.startsWith(QLatin1String("storage root missing"));
    const bool neverReached = mishap.endsWith(QLatin1String("never reached"));
    // The server goes away while files move and come back: an outage.
    const bool outage = killedMoving || awayMs > 0;
    const bool awayFolder = outage && mishap.endsWith(QLatin1String("a folder of 100 files"));
    const bool replaced = mishap.startsWith(QLatin1String("source replaced"));
    const bool ownFolder = mishap == QLatin1String("upload of the folder it runs in");
    const bool project = mishap == QLatin1String("project folder with links");
    const bool unchanged = mishap == QLatin1String("unchanged re-run");
    const bool folderPath = mishap == QLatin1String("remote file named by a path with folders");
    const bool cutShort = mishap == QLatin1String("remote file cut short during the download");
    const bool localFile = mishap == QLatin1String("--local naming a file");
    const bool remoteIsFolder = mishap == QLatin1String("remote name is a folder");
    const bool remoteFolderIsFile = mishap == QLatin1String("remote folder's name is a file");
    const bool termFolder = mishap.startsWith(QLatin1String("a vsftpd restart (SIGTERM"));
    // The relay between brov_host and the files' server forwards nothing
    // for a while; or the server is frozen (SIGSTOP) as long.
    const bool netCut = mishap.startsWith(QLatin1String("network cut"));
    const bool frozen = mishap.startsWith(QLatin1String("server SIGSTOPped"));
    static const QRegularExpression holdRow(QStringLiteral(" for ([0-9]+) s"));
    const int holdMs = netCut || frozen ? holdRow.match(mishap).captured(1).toInt() * 1000 : 0;
    const bool twoHosts = mishap == QLatin1String("two brov_host at once on one folder");
    const bool cancelAgain = mishap == QLatin1String("cancel, then the same command again");
    static const QRegularExpression rateRow(QStringLiteral("^--max-rate ([0-9]+) "));
    const int maxRate = rateRow.match(mishap).captured(1).toInt();
    // Slow enough for something to happen in the middle of it.
    const bool capped = ctrlC || restart || idleClose || replaced || cutShort || outage || netCut || frozen || twoHosts;
    if ((ftp || fullDisk) && !m_root)
        QSKIP("vsftpd on port 21 and a tmpfs need root");

    // The row's world.
    const QString work = m_dir.filePath(QString::number(qHash(QString::fromLatin1(QTest::currentDataTag()))));
    QVERIFY(QDir().mkpath(work));
    QCOMPARE(::chmod(QFile::encodeName(work).constData(), 0755), 0);
    const QString local = work + QStringLiteral("/local");
    QVERIFY(QDir().mkpath(local));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The FTP upload records of this run's user stay in the row.
    environment.insert(QStringLiteral("XDG_DATA_HOME"), work + QStringLiteral("/data"));
    environment.insert(QStringLiteral("BROV_HOST_FTP_PASSWORD"), QString());
    const int servers = twoServers ? 2 : 1;

    // The transfer server serves UDT files, and every method's folder
    // listings and creations.
    QStringList serverArguments;
    std::vector<std::unique_ptr<BrovTest::ServerProcess>> brov;
    std::vector<std::unique_ptr<VsftpdPeer>> vsftpd;
    // Another FTP server than vsftpd, for a row of its own.
    UnpackedFtpdPeer unpacked(ftpServer == QLatin1String("pure-ftpd") ? UnpackedFtpdPeer::PureFtpd
                                                                      : UnpackedFtpdPeer::Proftpd);
    PyFtpPeer py;
    const bool otherFtp = ftp && ftpServer != QLatin1String("vsftpd");
    QStringList storages; // where the remote folder /jobs is kept, per server
    for (int i = 0; i < servers; ++i) {
        const QString mount = work + QStringLiteral("/mount%1").arg(i);
        QVERIFY(QDir().mkpath(mount + QStringLiteral("/render")));
        QStringList arguments{
            "--mount", mount, "--app", "render:render", "--log", work + QStringLiteral("/server.log")};
        // The client's cap alone holds a download back where the cut lands.
        if (udt && capped && !cutShort)
            arguments << "--max-bandwidth" << QString::number(kCapBytesPerSecond);
        if (udt && idleClose)
            arguments << "--idle-timeout-ms" << "1500";
        if (busyAtStart)
            arguments << "--max-connections" << "1";
        serverArguments = arguments;
        brov.push_back(std::make_unique<BrovTest::ServerProcess>());
        QVERIFY(brov.back()->start(arguments));
        if (udt)
            storages << mount + QStringLiteral("/render/jobs");
    }
    QString ftpAddress;
    if (otherFtp) {
        ftpAddress = freeLoopbackAddress(21);
        if (ftpAddress.isEmpty())
            QSKIP("no loopback address with port 21 free");
        if (ftpServer == QLatin1String("pyftpdlib")) {
            PyFtpPeer::Options options;
            options.address = ftpAddress;
            options.port = 21;
            // Its own words (stock pyftpdlib may also say nothing and spin).
            options.spaceReply = QStringLiteral("426 None; transfer aborted.");
            QVERIFY2(py.start(options), qPrintable(py.errorString()));
            storages << py.root() + QStringLiteral("/jobs");
        } else {
            if (UnpackedFtpdPeer::program(unpacked.kind()).isEmpty())
                QSKIP(qPrintable(ftpServer + QStringLiteral(" is not unpacked below .cache/ftp-peers")));
            QVERIFY2(unpacked.start(0, ftpAddress, 21), qPrintable(unpacked.errorString()));
            storages << unpacked.root() + QStringLiteral("/jobs");
            if (!unpacked.password().isEmpty())
                environment.insert(QStringLiteral("BROV_HOST_FTP_PASSWORD"), unpacked.password());
        }
    } else if (ftp) {
        for (int i = 0; i < servers; ++i) {
            const QString address = freeLoopbackAddress(21);
            if (address.isEmpty())
                QSKIP("no loopback address with port 21 free");
            vsftpd.push_back(std::make_unique<VsftpdPeer>());
            if (idleClose)
                vsftpd.back()->setExtraConfig(QStringLiteral("idle_session_timeout=2"));
            // A session of one process, which a stop merely pauses. The
            // privilege-separated session's parent answers its child's stop
            // (SIGCHLD) with a blocking wait(): the child then waits on it
            // for good, before the upload's file is closed, and its lock
            // holds every later APPE of that file.
            if (frozen)
                vsftpd.back()->setExtraConfig(QStringLiteral("one_process_model=YES"));
            QVERIFY2(vsftpd.back()->start(address, capped ? kCapBytesPerSecond : 0, 21),
                qPrintable(vsftpd.back()->errorString()));
            storages << vsftpd.back()->pubDir() + QStringLiteral("/jobs");
        }
        ftpAddress = vsftpd.front()->address();
    }
    const QString ftpUser = otherFtp ? unpacked.user() : QString();
    const QString faspRoot = work + QStringLiteral("/fasp");
    if (aspera) {
        QVERIFY(QDir().mkpath(faspRoot));
        environment.insert(
            QStringLiteral("QOR_FASP_REMOTE_ROOT"), rootMissing ? work + QStringLiteral("/no-fasp-root") : faspRoot);
        storages << faspRoot + QStringLiteral("/jobs");
    }
    const auto handOver = [&](const QString& path) {
        return !ftp || ::chown(QFile::encodeName(path).constData(), m_ftpUid, m_ftpGid) == 0;
    };
    for (const QString& storage : qAsConst(storages)) {
        QVERIFY(QDir().mkpath(storage));
        QVERIFY(handOver(storage));
    }

    // The files: the sending side's, by name.
    QStringList names;
    if (capped || ctrlC)
        names << QStringLiteral("big.max");
    if (restart && !replaced) // companions that end first, leaving their sessions idle
        names << QStringLiteral("a.max") << QStringLiteral("b.max");
    if (outage) // more than the sessions: one waits as the server goes
        names << QStringLiteral("big2.max") << QStringLiteral("big3.max") << QStringLiteral("big4.max");
    if (netCut || frozen) // one waits as the link or the server stops
        names << QStringLiteral("big2.max");
    if (twoHosts)
        names << QStringLiteral("a.max") << QStringLiteral("b.max");
    if (maxRate > 0)
        names << QStringLiteral("big.max") << QStringLiteral("a.max");
    if (idleClose)
        names << QStringLiteral("a.max") << QStringLiteral("b.max");
    if (folderPath)
        names << QStringLiteral("shot/maps/tex 01.png");
    // A folder upload with an empty folder.
    const bool emptyFolder = (rootMissing || mishap == QLatin1String("folder to a server never reached")) && upload;
    if (emptyFolder)
        names << QStringLiteral("shot/a.max") << QStringLiteral("shot/sub/b.max");
    if (awayFolder) {
        for (QString& name : names)
            name.prepend(QLatin1String("shot/"));
        for (int i = names.size(); i < 100; ++i)
            names << QStringLiteral("shot/f%1.max").arg(i, 3, 10, QLatin1Char('0'));
    }
    for (int i = 0; folderJob && i < kFolderFiles; ++i)
        names << QStringLiteral("shot/%1/f%2.max").arg(QLatin1Char('a' + i % 3)).arg(i);
    for (int i = 0; termFolder && i < kRestartFolderFiles; ++i)
        names << QStringLiteral("shot/f%1.max").arg(i, 3, 10, QLatin1Char('0'));
    const bool fits = disk == QLatin1String("fits"); // a.max does not fit, b.max does
    if (names.isEmpty() && !project) {
        names << QStringLiteral("a.max");
        if (!fullDisk && !twoServers && !remoteIsFolder && !remoteFolderIsFile && !localFile)
            names << QStringLiteral("b.max") << QStringLiteral("c.max");
        else if (twoServers || fits)
            names << QStringLiteral("b.max");
    }
    if (unchanged)
        names << QStringLiteral("empty.max");
    const QStringList senders = upload ? QStringList{local} : storages;
    quint64 seed = 1;
    for (const QString& folder : senders) {
        for (const QString& name : qAsConst(names)) {
            if (name.contains(QLatin1Char('/'))) {
                QVERIFY(QDir(folder).mkpath(QFileInfo(name).path()));
                for (QString part = QFileInfo(name).path(); part != QLatin1String(".");
                     part = QFileInfo(part).path())
                    QVERIFY(handOver(folder + QLatin1Char('/') + part));
            }
            const qint64 size = QFileInfo(name).fileName().startsWith(QLatin1String("big")) ? kBigSize
                : name == QLatin1String("empty.max")             ? 0
                : fullDisk && !fullBefore && name == QLatin1String("a.max") ? kTooBig
                : capped                                         ? 1000
                                                                 : kSmallSize;
            QVERIFY(BrovTest::writeRandomFile(folder + QLatin1Char('/') + name, size, seed++));
            QVERIFY(handOver(folder + QLatin1Char('/') + name));
        }
    }
    if (emptyFolder)
        QVERIFY(QDir(local).mkpath(QStringLiteral("shot/empty")));
    if (project)
        QVERIFY(projecttree::make(local + QStringLiteral("/proj")));
    // What stands in the way.
    if (remoteIsFolder)
        QVERIFY(QDir(storages.first()).mkpath(QStringLiteral("a.max")));
    if (remoteFolderIsFile)
        QVERIFY(BrovTest::writeFile(storages.first() + QStringLiteral("/sub"), "x"));
    if (localFile)
        QVERIFY(BrovTest::writeFile(work + QStringLiteral("/localfile"), "x"));
    // Where the files land, per server.
    QStringList receivers;
    for (int i = 0; i < storages.size(); ++i) {
        if (upload)
            receivers << storages.at(i);
        else if (servers == 1)
            receivers << local;
        else
            receivers << local + QLatin1Char('/')
                    + (ftp ? vsftpd.at(size_t(i))->address()
                           : QStringLiteral("127.0.0.1_%1").arg(brov.at(size_t(i))->port()));
    }
    SmallDisk small;
    if (fullDisk) {
        const QString at = upload ? storages.first() : local;
        // Owned by vsftpd's user where vsftpd writes into it.
        const QString why = small.mountWith(at, QStringLiteral("size=%1,mode=0755,uid=%2,gid=%3")
                                                    .arg(kDiskSize)
                                                    .arg(ftp && upload ? m_ftpUid : 0)
                                                    .arg(ftp && upload ? m_ftpGid : 0));
        QVERIFY2(why.isEmpty(), qPrintable(why));
        if (fullBefore)
            QVERIFY(FillDisk(at + QLatin1Char('/') + kFill));
    }

    // The relay of a network cut stands between brov_host and the files'
    // server (for FTP, vsftpd; brov_server's listings stay direct).
    CutRelay relay;
    if (netCut && udt)
        QVERIFY2(relay.start(CutRelay::Udp, QStringLiteral("127.0.0.1"), 0, QStringLiteral("127.0.0.1"),
                     brov.front()->port()),
            qPrintable(relay.errorString()));
    if (netCut && ftp) {
        const QString address = freeLoopbackAddress(21);
        if (address.isEmpty())
            QSKIP("no loopback address with port 21 free");
        QVERIFY2(relay.start(CutRelay::Ftp, address, 21, ftpAddress, 21), qPrintable(relay.errorString()));
        ftpAddress = address;
    }

    // The command, as a user types it.
    QStringList arguments{
        "--server", QStringLiteral("127.0.0.1:%1").arg(netCut && udt ? relay.port() : brov.front()->port())};
    if (udt && twoServers)
        arguments << "--and-server" << QStringLiteral("127.0.0.1:%1").arg(brov.back()->port());
    if (ftp) {
        arguments << "--method" << "ftp" << "--ftp-host" << ftpAddress;
        if (!ftpUser.isEmpty())
            arguments << "--ftp-user" << ftpUser;
        if (twoServers)
            arguments << "--and-ftp-host" << vsftpd.back()->address();
    } else if (aspera) {
        arguments << "--method" << "aspera";
    }
    if (capped && udt)
        arguments << "--max-rate" << QString::number(kCapBytesPerSecond * 8 / 1000000);
    if (capped && aspera)
        arguments << "--aspera-rate" << QString::number(kCapBytesPerSecond / 1000);
    if (program)
        arguments << "--concurrency" << "3" << "--retries" << "1";
    else if (outage || netCut || frozen)
        arguments << "--retries" << "1"; // the upload program's two tries
    if (maxRate > 0)
        arguments << "--max-rate" << QString::number(maxRate);
    if (fromTheStart)
        arguments << "--replace";
    const QString remote = (ftp && !otherFtp ? QStringLiteral("/pub/jobs") : QStringLiteral("/jobs"))
        + (remoteFolderIsFile ? QStringLiteral("/sub") : QString());
    arguments << "--remote" << remote << "--local" << (localFile ? work + QStringLiteral("/localfile") : local);
    const bool timeoutRow = mishap == QLatin1String("time-out before the first pass");
    arguments << "--timeout" << (timeoutRow ? QStringLiteral("0") : QString::number(boundSeconds + 30));
    if (replaced || restart || idleClose)
        arguments << "--pause-after-ms" << "1000" << "--resume-after-ms" << "5000";
    QStringList paths;
    QString folder = work; // where brov_host runs (and writes its logs)
    if (mishap == QLatin1String("mistyped local name")) {
        arguments << "upload" << local + QStringLiteral("/scene.mx");
    } else if (mishap == QLatin1String("mistyped remote name")) {
        arguments << "download" << "nothere.max";
    } else if (mishap == QLatin1String("folder download of a file")) {
        arguments << "download-dir" << QStringLiteral("a.max"); // below --remote
    } else if (ownFolder) {
        folder = local;
        arguments << "upload" << ".";
    } else if (project) {
        arguments << "upload" << local + QStringLiteral("/proj");
    } else if (folderJob || awayFolder || emptyFolder || termFolder) {
        arguments << (upload ? "upload" : "download-dir")
                  << (upload ? local + QStringLiteral("/shot") : QStringLiteral("shot")); // below --remote
    } else if (upload) {
        arguments << "upload";
        for (const QString& name : qAsConst(names))
            arguments << local + QLatin1Char('/') + name;
    } else {
        arguments << "download" << names;
    }
    const int limitMs = (boundSeconds + 60) * 1000;

    // What happens meanwhile.
    const auto restartServers = [&] {
        for (auto& server : brov) {
            const quint16 port = server->port();
            QVERIFY(server->stop());
            QVERIFY(server->start(serverArguments, port));
        }
        for (auto& peer : vsftpd)
            QVERIFY2(peer->restart(), qPrintable(peer->errorString()));
    };
    // The servers of the files (for FTP vsftpd; brov_server keeps serving
    // the listings and folders): gone without a word (killed) or stopped,
    // then started again where they were. vsftpd's sessions outlive a
    // stopped listener: it is killed either way.
    // While a server is down its port is held (silent, as a dead host is):
    // another test's socket would take it and the restart would fail.
    std::vector<std::unique_ptr<BrovTest::SilentUdpPort>> held;
    const auto takeServersDown = [&](bool killed) {
        for (auto& peer : vsftpd)
            peer->kill();
        for (auto& server : brov) {
            if (ftp)
                continue;
            if (killed)
                server->kill();
            else // a handler still busy may keep brov_server from ending cleanly
                server->stop();
            held.push_back(std::make_unique<BrovTest::SilentUdpPort>(server->port()));
        }
    };
    const auto startServers = [&] {
        held.clear();
        for (auto& server : brov) {
            if (server->process().state() == QProcess::NotRunning)
                QVERIFY(server->start(serverArguments, server->port()));
        }
        for (auto& peer : vsftpd)
            QVERIFY2(peer->restart(), qPrintable(peer->errorString()));
    };
    // The files' server frozen and thawed: brov_server, or vsftpd with each
    // of its sessions.
    bool isFrozen = false;
    const auto freeze = [&](int signal) {
        isFrozen = signal == SIGSTOP;
        if (udt)
            ::kill(pid_t(brov.front()->process().processId()), signal);
        for (auto& peer : vsftpd) {
            const QMap<qint64, QString> own = ProcessesBelow(QFileInfo(peer->root()).path());
            for (auto it = own.cbegin(); it != own.cend(); ++it)
                ::kill(pid_t(it.key()), signal);
        }
    };
    const auto thaw = qScopeGuard([&] {
        if (isFrozen)
            freeze(SIGCONT);
    });
    bool acted = false;
    QProcess* hostProcess = nullptr; // the host of the run under way (set by its first tick)
    // Another client's connection, the one a busy server admits.
    BROV::BrovSocket other = -1;
    const auto closeOther = qScopeGuard([&other] {
        if (other != -1)
            BrovTest::closeSocket(other);
    });
    QElapsedTimer busySince;
    QElapsedTimer downSince;
    const auto onLine = [&](const QString& line) {
        if ((downAtStart || busyAtStart) && !acted && line.contains(QLatin1String("] server away: "))) {
            acted = true;
            if (busyAtStart) {
                busySince.start();
                return;
            }
            if (downMs > 0) {
                downSince.start();
                return;
            }
            // The server comes up within the host's first wait: the host
            // is held meanwhile, as a start on a loaded machine can take
            // longer than the fast rows' first wait (a pass).
            const pid_t pid = hostProcess ? pid_t(hostProcess->processId()) : 0;
            if (pid > 0)
                ::kill(pid, SIGSTOP);
            startServers();
            if (pid > 0)
                ::kill(pid, SIGCONT);
            return;
        }
        if (acted || !line.contains(QLatin1String("] paused: ")))
            return;
        acted = true;
        if (killedIdle) {
            takeServersDown(true);
            startServers();
        } else if (restart) {
            restartServers();
        }
        if (replaced)
            QVERIFY(ReplaceKeepingTime(senders.first() + QStringLiteral("/big.max"), 99));
    };
    // An outage begins once the first big file's bytes arrive.
    QElapsedTimer away;
    bool back = false;
    const auto drainServers = [&](QProcess&) {
        for (auto& server : brov)
            server->output();
        // A quarter of the folder up: every vsftpd process is stopped, then
        // vsftpd starts again.
        if (termFolder && !acted && FilesBelow(receivers.first()).size() >= kRestartFolderFiles / 4) {
            acted = true;
            for (auto& peer : vsftpd) {
                peer->kill(SIGTERM);
                QVERIFY2(peer->restart(), qPrintable(peer->errorString()));
            }
        }
        // 8 s of refused starts (more than a wrong address is given), then
        // it admits as many as come, started again where it was. Stopped,
        // not killed: a start whose handshake a kill cuts waits out its
        // answer (30 s), which is another mishap than a busy server.
        if (busyAtStart && busySince.isValid() && busySince.hasExpired(8000) && other != -1) {
            BrovTest::closeSocket(other);
            other = -1;
            const quint16 port = brov.front()->port();
            QVERIFY(brov.front()->stop());
            QVERIFY(brov.front()->start(serverArguments, port));
        }
        if (downSince.isValid() && downSince.hasExpired(downMs)) {
            downSince.invalidate();
            startServers();
        }
        if (netCut || frozen) {
            if (!acted && BrovTest::bytesArrived(receivers.first(), QStringLiteral("big.max")) > kMiB) {
                acted = true;
                away.start();
                if (netCut)
                    relay.stallFor(holdMs);
                else
                    freeze(SIGSTOP);
            }
            if (frozen && acted && !back && away.hasExpired(holdMs)) {
                back = true;
                freeze(SIGCONT);
            }
            return;
        }
        if (!outage || back)
            return;
        const QString arriving = receivers.first() + (awayFolder ? QStringLiteral("/shot") : QString());
        if (!acted && BrovTest::bytesArrived(arriving, QStringLiteral("big.max")) > kMiB) {
            acted = true;
            away.start();
            if (killedMoving)
                takeServersDown(true);
            else
                takeServersDown(false);
        }
        if (acted && away.hasExpired(awayMs)) {
            back = true;
            startServers();
        }
    };
    if (downAtStart || neverReached)
        takeServersDown(false);
    if (busyAtStart) {
        QString serverSocket;
        other = BrovTest::connectAndHandshake(brov.front()->port(), &serverSocket);
        QVERIFY(other != -1);
    }

    Run run;
    // The second run of a row that types its command again.
    Summary again;
    if (twoHosts) {
        // The same command in another terminal at the same moment.
        QStringList secondArguments = arguments;
        QProcessEnvironment secondEnvironment = environment;
        QProcess second;
        second.setWorkingDirectory(folder);
        second.setProcessEnvironment(secondEnvironment);
        second.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        second.start(WithFastPasses(secondEnvironment, secondArguments, shipped), secondArguments);
        QVERIFY(second.waitForStarted(10000));
        QByteArray secondOut;
        run = runHost(folder, arguments, environment, limitMs, shipped, {}, [&](QProcess& host) {
            drainServers(host);
            secondOut += second.readAllStandardOutput();
        });
        QElapsedTimer waited;
        waited.start();
        while (second.state() != QProcess::NotRunning && waited.elapsed() < limitMs) {
            second.waitForReadyRead(50);
            secondOut += second.readAllStandardOutput();
        }
        const bool ended = second.state() == QProcess::NotRunning;
        if (!ended) {
            second.kill();
            second.waitForFinished(10000);
        }
        secondOut += second.readAllStandardOutput();
        // Each ends well, each file moved by one of them or found there.
        again = ReadSummary(QString::fromUtf8(secondOut));
        QVERIFY2(ended && second.exitStatus() == QProcess::NormalExit && second.exitCode() == 0 && again.found
                && again.failed == 0 && again.unfinished == 0 && again.files + again.skipped == files,
            secondOut.constData());
    } else if (freed) {
        const Run first = runHost(folder, arguments, environment, limitMs, shipped, {}, drainServers);
        QVERIFY2(first.exitCode == 1 && ReadSummary(first.out).failed == 1
                && QRegularExpression(reason, QRegularExpression::MultilineOption).match(first.out).hasMatch(),
            qPrintable(first.out));
        QVERIFY(QFile::remove((upload ? storages.first() : local) + QLatin1Char('/') + kFill));
        run = runHost(folder, arguments, environment, limitMs, shipped, {}, drainServers);
    } else if (cancelAgain) {
        const Run first = runHost(
            folder, QStringList{"--cancel", "b.max"} + arguments, environment, limitMs, shipped, {}, drainServers);
        const Summary cancelled = ReadSummary(first.out);
        QVERIFY2(first.exitCode == 0 && cancelled.files == 2 && cancelled.failed == 0
                && first.out.contains(QLatin1String(" 1 cancelled, "))
                && !QFileInfo::exists(receivers.first() + QStringLiteral("/b.max")),
            qPrintable(first.out));
        run = runHost(folder, arguments, environment, limitMs, shipped, {}, drainServers);
    } else if (unchanged) {
        const Run first = runHost(folder, arguments, environment, limitMs, shipped, {}, drainServers);
        QVERIFY2(first.exitCode == 0, qPrintable(first.out));
        run = runHost(folder, arguments, environment, limitMs, shipped, {}, drainServers);
    } else if (cutShort) {
        run = runHost(folder, arguments, environment, limitMs, shipped, {}, [&](QProcess& host) {
            drainServers(host);
            // Well before the new end: the server has read ahead of what arrived.
            if (!acted && BrovTest::bytesArrived(local, QStringLiteral("big.max")) > 4 * kMiB) {
                acted = true;
                QVERIFY(::truncate(QFile::encodeName(storages.first() + QStringLiteral("/big.max")).constData(),
                            kBigSize / 2)
                    == 0);
            }
        });
        QVERIFY2(acted, qPrintable(run.out));
        QVERIFY2(run.out.contains(QLatin1String("changed during")), qPrintable(run.out));
    } else if (ctrlC) {
        // Interrupted once bytes arrive, then typed again at once.
        const Run first = runHost(folder, arguments, environment, limitMs, shipped, {}, [&](QProcess& host) {
            drainServers(host);
            if (!acted && BrovTest::bytesArrived(receivers.first(), QStringLiteral("big.max")) > kMiB) {
                acted = true;
                ::kill(pid_t(host.processId()), SIGINT);
            }
        });
        QVERIFY2(acted, qPrintable(first.out));
        QVERIFY2(!QFileInfo::exists(receivers.first() + QStringLiteral("/big.max")), qPrintable(first.out));
        run = runHost(folder, arguments, environment, limitMs, shipped, {}, drainServers);
    } else {
        run = runHost(folder, arguments, environment, limitMs, shipped, onLine, [&](QProcess& host) {
            hostProcess = &host;
            drainServers(host);
        });
        if (replaced || restart || idleClose || termFolder)
            QVERIFY2(acted || idleClose, qPrintable(run.out));
    }
    if (idleClose)
        QVERIFY2(run.out.contains(QLatin1String("] paused: ")), qPrintable(run.out));
    // The time first: a long output is cut where it is shown.
    // Without the progress lines: a failure's message is cut at about a
    // thousand characters, and the events and the summary are what tell.
    QStringList events;
    for (const QString& line : run.out.split(QLatin1Char('\n'))) {
        if (!line.contains(QLatin1String("] total: ")) && !line.endsWith(QLatin1String(" left")))
            events << line;
    }
    const QString shown = QStringLiteral("(%1 ms, %2)\n%3").arg(run.ms).arg(run.end, events.join(QLatin1Char('\n')));
    // An outage is one event: a line when the server goes away, one when it
    // is back, and a retry only of a file that was moving as it went.
    if (outage || downAtStart || busyAtStart || netCut || frozen) {
        QVERIFY2(acted, qPrintable(shown));
        const auto lines = [&](const char* event) {
            return run.out.count(QRegularExpression(
                QStringLiteral("^\\[ *[0-9.]+\\] %1").arg(QLatin1String(event)), QRegularExpression::MultilineOption));
        };
        // The job's total holds what the broken tries moved: their tasks
        // go on from it.
        const QString fell = TotalThatFell(run.out);
        QVERIFY2(fell.isEmpty(), qPrintable(fell + QStringLiteral("\n\n") + shown));
        const int awayLines = lines("server away: ");
        QVERIFY2(awayLines <= 1 && lines("server back: ") == awayLines, qPrintable(shown));
        // A server away this long misses at least one start.
        if (downAtStart || busyAtStart || awayMs >= 12000)
            QVERIFY2(awayLines == 1, qPrintable(shown));
        QVERIFY2(lines("retry: ") <= (downAtStart || busyAtStart ? 0 : program ? 3 : 1), qPrintable(shown));
        QVERIFY2(lines("session failed: ") == 0, qPrintable(shown));
        // The library's log likewise.
        const QString log = ReadText(folder + QStringLiteral("/brov_c.log"));
        QVERIFY2(log.count(QStringLiteral(" cannot be reached: ")) == awayLines
                && log.count(QStringLiteral(" is back after ")) == awayLines,
            qPrintable(log));
        // A cut or a freeze past the transfer's silence bound broke the
        // moving file's try: its retry is the path the row is about.
        if (netCut || frozen)
            QVERIFY2(log.contains(QLatin1String("task retrans from ")), qPrintable(shown));
    }
    // The first idle session found dead takes the others with it: one goes
    // stale, not one after the other.
    if (killedIdle) {
        const QString log = ReadText(folder + QStringLiteral("/brov_c.log"));
        QVERIFY2(log.count(QStringLiteral("its session had gone stale")) <= 1, qPrintable(log));
        // ... and costs no try.
        QVERIFY2(!run.out.contains(QLatin1String("] retry: ")), qPrintable(run.out));
    }
    // Each log the run left in the folder it uploaded is named as left out,
    // whether or not it was there before the run.
    if (ownFolder) {
        for (const char* log : {"brov_host.log", "brov_c.log", "brov_client.log"}) {
            const QString path = local + QLatin1Char('/') + QLatin1String(log);
            if (QFileInfo::exists(path))
                QVERIFY2(run.out.contains(QStringLiteral("left out: %1:").arg(path)), qPrintable(path + '\n' + run.out));
        }
    }

    // The exit status and the summary agree with what happened...
    QVERIFY2(run.exitCode == exitCode, qPrintable(shown));
    const Summary summary = ReadSummary(run.out);
    QVERIFY2(summary.found, qPrintable(shown));
    QVERIFY2(summary.timedOut == (exitCode == 3), qPrintable(shown));
    // Two programs at once share the files between them.
    if (twoHosts) {
        QVERIFY2(summary.files + summary.skipped == files && summary.skipped + again.skipped <= files, qPrintable(shown));
    } else {
        QVERIFY2(summary.files == files, qPrintable(shown));
        QVERIFY2(summary.skipped == skipped, qPrintable(shown));
    }
    QVERIFY2(summary.failed == failed, qPrintable(shown));
    QVERIFY2(summary.unfinished == unfinished, qPrintable(shown));
    // A job that began with nothing at its targets moved every byte, over
    // all its tries: an outage's broken transfers count what they moved.
    if ((outage || netCut || frozen) && disk == QLatin1String("sources")) {
        qint64 payload = 0;
        for (const QString& name : qAsConst(names))
            payload += QFileInfo((upload ? local : storages.first()) + QLatin1Char('/') + name).size();
        const double shownBytes = SummaryBytes(run.out);
        // Shown to a tenth of its unit: never less than the files (a resume
        // counts what the broken try left at the target, the rest after
        // it), more when a try started over (a killed server may keep no
        // partial to resume from; --replace always starts over), and a
        // broken try sends at most its file. When every try starts over, a
        // broken one moved more than a MiB before the server went.
        const double slack = 0.05 * UnitOf(payload);
        const double least = double(fromTheStart ? payload + kMiB : payload) - slack;
        QVERIFY2(shownBytes >= least && shownBytes <= 2.0 * double(payload) + slack,
            qPrintable(QStringLiteral("%1 bytes sent\n%2").arg(payload).arg(shown)));
    }
    // Each server's copy is a task of its own: nothing was given twice. Its
    // folder counts once per server it was made or listed on (FTP servers
    // share the one transfer server's), whatever the timing.
    if (folderJob) {
        QVERIFY2(!run.out.contains(QLatin1String("already queued")), qPrintable(shown));
        QVERIFY2(summary.folders == (udt ? 2 : 1), qPrintable(shown));
    }
    // Folders are made on the transfer server whatever the files' method:
    // the summary says so where the files went elsewhere.
    if (folderJob && upload && !udt)
        QVERIFY2(QRegularExpression(QStringLiteral("^done: [0-9]+ files, [1-9][0-9]* folders? made on brov://127\\.0\\.0\\.1:%1, ")
                                        .arg(brov.front()->port()),
                     QRegularExpression::MultilineOption)
                     .match(run.out)
                     .hasMatch(),
            qPrintable(shown));
    const QRegularExpression failedLine(QStringLiteral("^failed: .*$"), QRegularExpression::MultilineOption);
    int failedLines = 0;
    for (auto it = failedLine.globalMatch(run.out); it.hasNext(); ++failedLines) {
        const QString line = it.next().captured(0);
        QVERIFY2(QRegularExpression(reason).match(line).hasMatch(), qPrintable(line + QLatin1Char('\n') + shown));
    }
    QCOMPARE(failedLines, failed);
    // ...and a time-out names each task it left.
    QVERIFY2(run.out.count(QRegularExpression(QStringLiteral("^unfinished: \\S.*: \\S"), QRegularExpression::MultilineOption))
            == unfinished,
        qPrintable(shown));
    // A slip no retry mends fails at once, without a try spent on it.
    if (mishap.startsWith(QLatin1String("mistyped")) || localFile || remoteIsFolder || remoteFolderIsFile)
        QVERIFY2(!run.out.contains(QLatin1String("] retry: ")), qPrintable(shown));
    // ... within a time a user accepts.
    QVERIFY2(run.ms < boundSeconds * 1000, qPrintable(shown));

    // ... and with what is on disk: each target holds its source, nothing
    // but the targets is left (no partial, cache or record of a transfer),
    // or nothing arrived at all.
    const auto receiverOf = [&](int i) {
        return ownFolder ? receivers.at(i) + QLatin1Char('/') + QFileInfo(local).fileName() : receivers.at(i);
    };
    for (int i = 0; i < receivers.size(); ++i) {
        const QString receiver = receiverOf(i);
        const QString sender = upload ? local : storages.at(i);
        QStringList found = FilesBelow(receiver);
        found.removeAll(kFill);
        if (fits) {
            QCOMPARE(found, QStringList{QStringLiteral("b.max")});
            QVERIFY2(BrovTest::sameContent(sender + QStringLiteral("/b.max"), receiver + QStringLiteral("/b.max")),
                qPrintable(shown));
        } else if (disk == QLatin1String("nothing")) {
            QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char(' ')) + QLatin1Char('\n') + shown));
            if (mishap == QLatin1String("folder download of a file"))
                QVERIFY2(!QFileInfo::exists(receiver + QStringLiteral("/a.max")), qPrintable(shown));
        } else if (disk == QLatin1String("own name")) {
            // Below the local folder under its own name.
            const QString name = QFileInfo(names.first()).fileName();
            QCOMPARE(found, QStringList{name});
            QVERIFY2(BrovTest::sameContent(sender + QLatin1Char('/') + names.first(), receiver + QLatin1Char('/') + name),
                qPrintable(shown));
        } else if (disk == QLatin1String("project")) {
            // Every path as `cp -rL` gives it, with the content its link
            // leads to.
            const QString wrong = projecttree::arrivedAsSent(receiver, found);
            QVERIFY2(wrong.isEmpty(), qPrintable(wrong + QLatin1Char('\n') + shown));
        } else if (disk == QLatin1String("sources")) {
            QStringList sorted = names;
            sorted.sort();
            QCOMPARE(found, sorted);
            for (const QString& name : qAsConst(names)) {
                QVERIFY2(BrovTest::sameContent(sender + QLatin1Char('/') + name, receiver + QLatin1Char('/') + name),
                    qPrintable(name + QLatin1Char('\n') + shown));
            }
        }
    }
}

void TstBrovHostMishaps::mishaps64_data()
{
    QTest::addColumn<QString>("mishap");
    QTest::addColumn<bool>("finishes");
    QTest::addColumn<QString>("file"); // where it lands, below the local folder
    QTest::addColumn<int>("boundSeconds");
    const QStringList chosen = qEnvironmentVariable("BROV_HOST_MISHAPS_METHODS", QStringLiteral("udt,ftp,aspera,udt64"))
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts);
#ifndef LEGACY64_PROBE
    QSKIP("no 64-bit build here");
#endif
    if (!chosen.contains(QLatin1String("udt64")))
        QSKIP("no 64-bit rows chosen");
    // The long row is an entry of its own (BROV_HOST_MISHAPS_SET outage).
    const QString set = qEnvironmentVariable("BROV_HOST_MISHAPS_SET");
    if (set == QLatin1String("outage")) {
        QTest::newRow("server never reached, unlimited tries") << "server never reached" << false << "" << 200;
        return;
    }
    // The server's hold of the killed run's partial file is taken over, as
    // by the 32-bit build, not waited out (some 45 s).
    QTest::newRow("upload re-run after kill -9") << "re-run after kill -9" << true << "" << 30;
    QTest::newRow("download of a remote file named by a path with folders")
        << "path with folders" << true << "tex 01.png" << 30;
    QTest::newRow("download with --local naming a file") << "local is a file" << false << "" << 30;
    // Links followed as `cp -rL` does; a link to nothing, a loop, a FIFO and
    // a socket each fail naming it, as the 32-bit rows.
    QTest::newRow("upload of a project folder with links") << "project folder with links" << true << "" << 60;
    // An outage costs the task one try of its two at most, and the upload
    // arrives once the server is back.
    QTest::newRow("server killed mid-upload, back 20 s later") << "server killed mid-upload" << true << "" << 120;
    // The transfer's silence is a broken connection within seconds, not
    // when UDT gives the server up: the job ends soon after it is back.
    QTest::newRow("server killed mid-upload, back 20 s later, ends soon")
        << "server killed mid-upload" << true << "" << 50;
    QTest::newRow("server killed mid-download, back 20 s later, ends soon")
        << "server killed mid-download" << true << "" << 50;
    // A server that refuses every start (busy: its one connection is
    // another client's) is an outage too: the waits between starts outlast
    // it, not the task's tries.
    QTest::newRow("server busy, admits again 8 s later") << "server busy" << true << "" << 40;
    // A wrong address, at tries without end: never reached in the run, the
    // task ends after a few alike failed starts (each its five connects).
    if (set.isEmpty())
        QTest::newRow("server never reached, unlimited tries") << "server never reached" << false << "" << 200;
}

void TstBrovHostMishaps::mishaps64()
{
#ifdef LEGACY64_PROBE
    QFETCH(QString, mishap);
    QFETCH(bool, finishes);
    QFETCH(QString, file);
    QFETCH(int, boundSeconds);
    // A folder of the row's own (two rows may share a mishap).
    const QString work
        = m_dir.filePath(QStringLiteral("64-") + QString::number(qHash(QString::fromLatin1(QTest::currentDataTag()))));
    const QString storage = work + QStringLiteral("/mount/render/user/jobs");
    const QString local = work + QStringLiteral("/local");
    QVERIFY(QDir().mkpath(storage));
    QVERIFY(QDir().mkpath(local));
    BrovTest::ServerProcess server;
    const QStringList plainArguments{"--mount", work + QStringLiteral("/mount"), "--app", "render:render", "--log",
        work + QStringLiteral("/server.log")};
    const bool busy = mishap == QLatin1String("server busy");
    const bool killedDownload = mishap == QLatin1String("server killed mid-download");
    const bool project = mishap == QLatin1String("project folder with links");
    // The server's cap holds a download back where the kill lands.
    const QStringList serverArguments = killedDownload
        ? plainArguments + QStringList{"--max-bandwidth", QString::number(kCapBytesPerSecond)}
        : plainArguments;
    QVERIFY(server.start(busy ? serverArguments + QStringList{"--max-connections", "1"} : serverArguments));
    const QStringList common{"--port", QString::number(server.port()), "--timeout", "120"};
    // What happens while the probe runs (polled).
    std::function<void()> meanwhile;
    BROV::BrovSocket other = -1;
    const auto closeOther = qScopeGuard([&other] {
        if (other != -1)
            BrovTest::closeSocket(other);
    });

    QStringList arguments;
    QString sender;
    QString receiver;
    if (mishap == QLatin1String("re-run after kill -9")) {
        sender = local + QStringLiteral("/big.max");
        receiver = storage + QStringLiteral("/big.max");
        QVERIFY(BrovTest::writeRandomFile(sender, 4 * kBigSize, 7));
        arguments = QStringList{"upload"} + common + QStringList{sender, "/jobs"};
        // Killed once bytes arrive.
        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(QStringLiteral(LEGACY64_PROBE), arguments + QStringList{"--max-rate", "32"});
        QVERIFY(first.waitForStarted(10000));
        QElapsedTimer waited;
        waited.start();
        while (BrovTest::bytesArrived(storage, QStringLiteral("big.max")) < kMiB && waited.elapsed() < 60000
            && first.state() == QProcess::Running)
            first.waitForFinished(50);
        QVERIFY2(first.state() == QProcess::Running, first.readAllStandardOutput().constData());
        first.kill();
        QVERIFY(first.waitForFinished(10000));
    } else if (mishap == QLatin1String("server killed mid-upload") || killedDownload) {
        sender = (killedDownload ? storage : local) + QStringLiteral("/big.max");
        receiver = (killedDownload ? local : storage) + QStringLiteral("/big.max");
        QVERIFY(BrovTest::writeRandomFile(sender, 2 * kBigSize, 10));
        arguments = killedDownload
            ? QStringList{"download"} + common + QStringList{"/jobs", "big.max", local}
            : QStringList{"upload"} + common + QStringList{sender, "/jobs", "--max-rate", "32"};
        // Killed once bytes arrive, started again where it was 20 s later.
        auto away = std::make_shared<QElapsedTimer>();
        const QString arriving = QFileInfo(receiver).path();
        meanwhile = [&server, arriving, &serverArguments, away] {
            if (!away->isValid() && BrovTest::bytesArrived(arriving, QStringLiteral("big.max")) > kMiB) {
                away->start();
                server.kill();
            } else if (away->isValid() && away->hasExpired(20000) && server.process().state() == QProcess::NotRunning) {
                QVERIFY(server.start(serverArguments, server.port()));
            }
        };
    } else if (busy) {
        sender = local + QStringLiteral("/a.max");
        receiver = storage + QStringLiteral("/a.max");
        QVERIFY(BrovTest::writeRandomFile(sender, kSmallSize, 11));
        arguments = QStringList{"upload"} + common + QStringList{sender, "/jobs"};
        QString serverSocket;
        other = BrovTest::connectAndHandshake(server.port(), &serverSocket);
        QVERIFY(other != -1);
        // 8 s after the first refusal it is started again where it was,
        // admitting as many as come (stopped, not killed: see the 32-bit
        // rows).
        auto refused = std::make_shared<QElapsedTimer>();
        meanwhile = [&server, &other, &serverArguments, refused] {
            if (!refused->isValid() && server.output().contains(QLatin1String("connection refused")))
                refused->start();
            if (refused->isValid() && refused->hasExpired(8000) && other != -1) {
                BrovTest::closeSocket(other);
                other = -1;
                QVERIFY(server.stop());
                QVERIFY(server.start(serverArguments, server.port()));
            }
        };
    } else if (mishap == QLatin1String("server never reached")) {
        // Where the server was: nothing answers there now.
        QVERIFY(server.stop());
        sender = local + QStringLiteral("/a.max");
        QVERIFY(BrovTest::writeRandomFile(sender, kSmallSize, 12));
        const QString script = work + QStringLiteral("/script");
        QVERIFY(BrovTest::writeFile(script,
            QStringLiteral("task 1 a.max retry=1000000 source=%1 target=/jobs\nsubmit\nwait SigFailure 1 %2\nend\n")
                .arg(local)
                .arg(boundSeconds)
                .toUtf8()));
        arguments = QStringList{"script", "--requests", "real", "--host", "127.0.0.1", "--port",
            QString::number(server.port()), "--timeout", QString::number(boundSeconds + 30), script};
    } else if (project) {
        QVERIFY(projecttree::make(local + QStringLiteral("/proj")));
        receiver = storage;
        // Each file and the two folder creations (the top, and cache/ that
        // holds only entries that fail) finish, each entry left out fails.
        const QString script = work + QStringLiteral("/script");
        QVERIFY(BrovTest::writeFile(script,
            QStringLiteral("task 18 proj source=%1/proj target=/jobs\nsubmit\nwait SigFailure %2 %4\n"
                           "wait SigFinish %3 %4\nend\n")
                .arg(local)
                .arg(kProjectFailed)
                .arg(kProjectSent + 2)
                .arg(boundSeconds)
                .toUtf8()));
        arguments = QStringList{"script", "--requests", "real", "--host", "127.0.0.1", "--port",
            QString::number(server.port()), "--timeout", QString::number(boundSeconds + 30), script};
    } else if (mishap == QLatin1String("path with folders")) {
        sender = storage + QStringLiteral("/shot/maps/tex 01.png");
        receiver = local + QLatin1Char('/') + file;
        QVERIFY(QDir().mkpath(QFileInfo(sender).path()));
        QVERIFY(BrovTest::writeRandomFile(sender, kSmallSize, 8));
        arguments = QStringList{"download"} + common + QStringList{"/jobs", "shot/maps/tex 01.png", local};
    } else {
        QVERIFY(BrovTest::writeRandomFile(storage + QStringLiteral("/a.max"), kSmallSize, 9));
        QVERIFY(BrovTest::writeFile(work + QStringLiteral("/localfile"), "x"));
        arguments = QStringList{"download"} + common + QStringList{"/jobs", "a.max", work + QStringLiteral("/localfile")};
    }

    QProcess probe;
    probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QElapsedTimer clock;
    clock.start();
    probe.start(QStringLiteral(LEGACY64_PROBE), arguments);
    QVERIFY(probe.waitForStarted(10000));
    while (meanwhile && probe.state() == QProcess::Running && !clock.hasExpired((boundSeconds + 60) * 1000)) {
        QTest::qWait(50); // the server's output comes in too
        meanwhile();
    }
    if (!probe.waitForFinished((boundSeconds + 60) * 1000)) {
        probe.kill();
        probe.waitForFinished(10000);
    }
    const qint64 ms = clock.elapsed();
    const QByteArray out = probe.readAllStandardOutput();
    // The time first, and no progress lines: a failure's message is cut at
    // about a thousand characters.
    QStringList events;
    for (const QByteArray& line : out.split('\n')) {
        if (!line.contains("\"SigTaskProgress\""))
            events << QString::fromUtf8(line);
    }
    const QString shown = QStringLiteral("(%1 ms)\n%2").arg(ms).arg(events.join(QLatin1Char('\n')));
    // A failed task fails the run, as brov_host's does; a script's status
    // is its waits'.
    const bool scripted = arguments.first() == QLatin1String("script");
    QVERIFY2(probe.exitCode() == (finishes || scripted ? 0 : 1), qPrintable(shown));
    int finished = 0;
    int failed = 0;
    int retried = 0;
    qint64 finishedBytes = -1;
    for (const QByteArray& line : out.split('\n')) {
        const QJsonObject object = QJsonDocument::fromJson(line).object();
        const QString signal = object.value(QStringLiteral("signal")).toString();
        if (signal == QLatin1String("SigFinish"))
            finishedBytes = object.value(QStringLiteral("bytes")).toString().toLongLong();
        finished += signal == QLatin1String("SigFinish");
        failed += signal == QLatin1String("SigFailure");
        retried += signal == QLatin1String("SigRetrans");
    }
    if (project) {
        QVERIFY2(finished == kProjectSent + 2 && failed == kProjectFailed && retried == 0, qPrintable(shown));
        QVERIFY2(ms < boundSeconds * 1000, qPrintable(shown));
        // Each failure's reason is the log's: this build's records carry none.
        const QString wrong = projecttree::arrivedAsSent(receiver, FilesBelow(receiver));
        QVERIFY2(wrong.isEmpty(), qPrintable(wrong + QLatin1Char('\n') + shown));
        return;
    }
    QVERIFY2(finished == (finishes ? 1 : 0) && failed == (finishes ? 0 : 1), qPrintable(shown));
    // A slip no retry mends fails at once; the same failed start of a task
    // ends it at the third.
    if (!finishes)
        QVERIFY2(retried == (mishap == QLatin1String("server never reached") ? 2 : 0), qPrintable(shown));
    if (mishap.startsWith(QLatin1String("server killed mid-")) || busy)
        QVERIFY2(retried <= 1, qPrintable(shown));
    // The file started from nothing: its bytes over both tries, not the
    // last try's rest.
    if (mishap.startsWith(QLatin1String("server killed mid-")))
        QVERIFY2(finishedBytes == QFileInfo(sender).size(), qPrintable(shown));
    QVERIFY2(ms < boundSeconds * 1000, qPrintable(shown));
    if (finishes) {
        QVERIFY2(BrovTest::sameContent(sender, receiver), qPrintable(shown));
        QCOMPARE(FilesBelow(QFileInfo(receiver).path()), QStringList{QFileInfo(receiver).fileName()});
    }
#endif
}

// A file broken off by Ctrl-C and typed again goes on from its partial: the
// summary counts (and its rate reads) only the bytes this run moved, by
// every method and direction; the 64-bit build's finish does the same.
void TstBrovHostMishaps::resumedSummary_data()
{
    QTest::addColumn<QString>("method"); // udt, ftp, aspera, udt64
    QTest::addColumn<bool>("upload");
    const QStringList chosen = qEnvironmentVariable("BROV_HOST_MISHAPS_METHODS", QStringLiteral("udt,ftp,aspera,udt64"))
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts);
    // Rows of the short set: the entries of the other sets leave them out.
    const QString chosenSet = qEnvironmentVariable("BROV_HOST_MISHAPS_SET");
    if (!chosenSet.isEmpty() && chosenSet != QLatin1String("short"))
        QSKIP("no rows of the chosen set");
    bool any = false;
    for (const char* method : {"udt", "ftp", "aspera"}) {
        for (const bool upload : {true, false}) {
            const QString name = QLatin1String(method);
            const QString direction = upload ? QStringLiteral("upload") : QStringLiteral("download");
            if (chosen.contains(name) || chosen.contains(name + QLatin1Char('-') + direction)) {
                QTest::newRow(qPrintable(name + QLatin1Char(' ') + direction)) << name << upload;
                any = true;
            }
        }
    }
#ifdef LEGACY64_PROBE
    if (chosen.contains(QLatin1String("udt64"))) {
        QTest::newRow("udt64 upload") << QStringLiteral("udt64") << true;
        any = true;
    }
#endif
    if (!any)
        QSKIP("no rows of the chosen methods");
}

void TstBrovHostMishaps::resumedSummary()
{
    QFETCH(QString, method);
    QFETCH(bool, upload);
    const bool udt = method == QLatin1String("udt");
    const bool ftp = method == QLatin1String("ftp");
    const bool aspera = method == QLatin1String("aspera");
    const bool udt64 = method == QLatin1String("udt64");
    if (ftp && !m_root)
        QSKIP("vsftpd on port 21 needs root");
#ifdef LEGACY64_PROBE
    const QString program = QStringLiteral(LEGACY64_PROBE);
#else
    const QString program;
#endif
    QProcessEnvironment environment;
    const QString work = runFolder(
        QStringLiteral("resumed-") + QString::number(qHash(QString::fromLatin1(QTest::currentDataTag()))), environment);
    QVERIFY(!work.isEmpty());
    const QString local = work + QStringLiteral("/local");

    BrovTest::ServerProcess server;
    const QString mount = work + QStringLiteral("/mount");
    QVERIFY(QDir().mkpath(mount + QStringLiteral("/render")));
    QStringList serverArguments{"--mount", mount, "--app", "render:render"};
    if (udt)
        serverArguments << "--max-bandwidth" << QString::number(kCapBytesPerSecond);
    QVERIFY(server.start(serverArguments));
    QString storage = mount + QStringLiteral("/render/") + (udt64 ? QStringLiteral("user/jobs") : QStringLiteral("jobs"));
    VsftpdPeer vsftpd;
    if (ftp) {
        const QString address = freeLoopbackAddress(21);
        if (address.isEmpty())
            QSKIP("no loopback address with port 21 free");
        QVERIFY2(vsftpd.start(address, kCapBytesPerSecond, 21), qPrintable(vsftpd.errorString()));
        storage = vsftpd.pubDir() + QStringLiteral("/jobs");
    } else if (aspera) {
        environment.insert(QStringLiteral("QOR_FASP_REMOTE_ROOT"), work + QStringLiteral("/fasp"));
        storage = work + QStringLiteral("/fasp/jobs");
    }
    QVERIFY(QDir().mkpath(storage));
    if (ftp)
        QCOMPARE(::chown(QFile::encodeName(storage).constData(), m_ftpUid, m_ftpGid), 0);
    const QString sender = upload ? local : storage;
    const QString receiver = upload ? storage : local;
    const QString name = QStringLiteral("big.max");
    QVERIFY(BrovTest::writeRandomFile(sender + QLatin1Char('/') + name, kBigSize, 21));
    if (ftp)
        QCOMPARE(::chown(QFile::encodeName(sender + QLatin1Char('/') + name).constData(), m_ftpUid, m_ftpGid), 0);

    QStringList arguments;
    if (udt64) {
        arguments = QStringList{"upload", "--port", QString::number(server.port()), "--timeout", "120",
            local + QLatin1Char('/') + name, "/jobs"};
    } else {
        arguments = QStringList{"--server", QStringLiteral("127.0.0.1:%1").arg(server.port())};
        if (ftp)
            arguments << "--method" << "ftp" << "--ftp-host" << vsftpd.address();
        if (aspera) // FASP resumes only when it checks the partial
            arguments << "--method" << "aspera" << "--verify" << "1";
        arguments << "--remote" << (ftp ? QStringLiteral("/pub/jobs") : QStringLiteral("/jobs")) << "--local" << local
                  << "--timeout" << "150";
        if (upload)
            arguments << "upload" << local + QLatin1Char('/') + name;
        else
            arguments << "download" << name;
    }
    QStringList capped = arguments;
    if (udt64)
        capped << "--max-rate" << QString::number(kCapBytesPerSecond * 8 / 1000000);
    else if (udt)
        capped = QStringList{"--max-rate", QString::number(kCapBytesPerSecond * 8 / 1000000)} + capped;
    else if (aspera)
        capped = QStringList{"--aspera-rate", QString::number(kCapBytesPerSecond / 1000)} + capped;

    // Broken off once bytes arrive (the 64-bit probe has no Ctrl-C of its
    // own: it is killed, and the re-run takes its partial over).
    bool acted = false;
    const auto breakOff = [&](QProcess& host) {
        server.output();
        if (!acted && BrovTest::bytesArrived(receiver, name) > 2 * kMiB) {
            acted = true;
            ::kill(pid_t(host.processId()), udt64 ? SIGKILL : SIGINT);
        }
    };
    if (udt64) {
        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        first.start(program, capped);
        QVERIFY(first.waitForStarted(10000));
        QElapsedTimer waited;
        waited.start();
        while (!acted && waited.elapsed() < 60000 && first.state() == QProcess::Running) {
            first.waitForFinished(50);
            breakOff(first);
        }
        QVERIFY(first.waitForFinished(10000));
    } else {
        const Run first = runHost(work, capped, environment, 120000, false, {}, breakOff);
        Q_UNUSED(first)
    }
    QVERIFY(acted);
    QVERIFY(!QFileInfo::exists(receiver + QLatin1Char('/') + name));
    // The receiving end may still write what it held when the sender went.
    qint64 partial = -1;
    QElapsedTimer settling;
    settling.start();
    for (qint64 seen = BrovTest::bytesArrived(receiver, name); seen != partial && settling.elapsed() < 20000;) {
        partial = seen;
        QTest::qWait(500);
        seen = BrovTest::bytesArrived(receiver, name);
    }
    QVERIFY(partial > 0 && partial < kBigSize);
    // A download over FTP fetches the end of its cache file again to compare.
    // The receiving end of a connection that went may write the last bytes
    // it held only when the re-run takes its partial over: the run resumes
    // at most a little later than measured here.
    const qint64 least = ftp && !upload ? partial - std::min<qint64>(partial, 256 * kKiB) : partial;
    const qint64 most = least + kMiB;
    const auto within = [&](qint64 moved) { return moved >= kBigSize - most && moved <= kBigSize - least; };

    // Again, at full speed.
    QString out;
    if (udt64) {
        QProcess probe;
        probe.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        probe.start(program, arguments);
        QVERIFY(probe.waitForStarted(10000));
        QVERIFY(probe.waitForFinished(150000));
        out = QString::fromUtf8(probe.readAllStandardOutput());
        QCOMPARE(probe.exitCode(), 0);
        qint64 bytes = -1;
        for (const QString& line : out.split(QLatin1Char('\n'))) {
            const QJsonObject object = QJsonDocument::fromJson(line.toUtf8()).object();
            if (object.value(QStringLiteral("signal")).toString() == QLatin1String("SigFinish"))
                bytes = object.value(QStringLiteral("bytes")).toString().toLongLong();
        }
        QVERIFY2(within(bytes), qPrintable(QStringLiteral("partial %1\n%2").arg(partial).arg(out)));
    } else {
        const Run run = runHost(work, QStringList{"--verbose"} + arguments, environment, 150000, false, {}, [&](QProcess&) {
            server.output();
        });
        out = run.out;
        QVERIFY2(run.exitCode == 0, qPrintable(out));
        const QString shown = QStringLiteral("partial %1\n%2").arg(partial).arg(out);
        // What moved is the rest after the point the run says it resumed at.
        const QRegularExpression finish(QStringLiteral("SigFinish .* bytes=([0-9]+) \\(resumed at ([0-9]+)\\)"));
        const QRegularExpressionMatch moved = finish.match(out);
        QVERIFY2(moved.hasMatch(), qPrintable(shown));
        const qint64 expected = moved.captured(1).toLongLong();
        QVERIFY2(expected == kBigSize - moved.captured(2).toLongLong() && within(expected), qPrintable(shown));
        // The summary says the same, and its rate is of those bytes.
        const QRegularExpression summary(QStringLiteral("^done: 1 file, 0 folders, ([0-9.]+) MB in ([0-9.]+) s, ([0-9.]+) (k?B|MB)/s"),
            QRegularExpression::MultilineOption);
        const QRegularExpressionMatch line = summary.match(out);
        QVERIFY2(line.hasMatch(), qPrintable(shown));
        QCOMPARE(line.captured(1), QString::number(double(expected) / 1e6, 'f', 1));
    }
    QVERIFY(BrovTest::sameContent(sender + QLatin1Char('/') + name, receiver + QLatin1Char('/') + name));
}

// Connection cuts where no row names them: a relay between brov_host and
// the files' server (brov_server over UDT, vsftpd over FTP) cuts or stalls
// the connection at a random byte, command or reply, either way. Each run
// ends with its files exact, or failed with a reason and the exit status
// saying so; the same command again, nothing cut, brings every file: a cut
// never fails a file for good. The seed is in every failure's text
// (BROV_HOST_CUTS_SEED runs it again).
void TstBrovHostMishaps::connectionCuts()
{
    const QString set = qEnvironmentVariable("BROV_HOST_MISHAPS_SET");
    if (!set.isEmpty() && set != QLatin1String("cuts"))
        QSKIP("no rows of the chosen set");
    if (!m_root)
        QSKIP("vsftpd on port 21 needs root");
    const quint64 seed = qEnvironmentVariableIsSet("BROV_HOST_CUTS_SEED")
        ? qEnvironmentVariable("BROV_HOST_CUTS_SEED").toULongLong()
        : std::random_device()();
    std::mt19937_64 random(seed);
    const auto below = [&random](qint64 n) { return qint64(random() % quint64(n)); };
    constexpr int kRuns = 6;
    constexpr qint64 kFileSize = 4 * kMiB;
    for (int i = 0; i < kRuns; ++i) {
        const bool ftp = i % 2 == 1;
        const bool upload = below(2) == 0;
        // Within what every run passes through the relay, so that the cut
        // lands in the run: the files' bytes, and fewer commands and
        // replies than a run without a cut has (15 and 18 down, 20 and 23
        // up, two files).
        const auto counted = ftp ? CutRelay::Counted(below(3)) : CutRelay::Bytes;
        const qint64 count = counted == CutRelay::Bytes ? below(kFileSize + kSmallSize) + 1
            : counted == CutRelay::Commands                ? below(12) + 1
                                                           : below(14) + 1;
        const auto action = below(2) == 0 ? CutRelay::Stall : CutRelay::Cut;
        const int holdMs = action == CutRelay::Stall ? int(below(7000)) + 1000 : int(below(3000));
        const QString what = QStringLiteral("seed %1, run %2: %3 %4, %5 at %6 %7, then nothing for %8 ms")
                                 .arg(seed)
                                 .arg(i)
                                 .arg(ftp ? QStringLiteral("ftp") : QStringLiteral("udt"),
                                     upload ? QStringLiteral("upload") : QStringLiteral("download"),
                                     action == CutRelay::Stall ? QStringLiteral("a stall") : QStringLiteral("a cut"))
                                 .arg(count)
                                 .arg(counted == CutRelay::Bytes ? QStringLiteral("bytes")
                                         : counted == CutRelay::Commands ? QStringLiteral("commands")
                                                                         : QStringLiteral("replies"))
                                 .arg(holdMs);

        QProcessEnvironment environment;
        const QString work = runFolder(QStringLiteral("cuts-%1").arg(i), environment);
        QVERIFY(!work.isEmpty());
        const QString local = work + QStringLiteral("/local");
        BrovTest::ServerProcess server;
        const QString mount = work + QStringLiteral("/mount");
        QVERIFY(QDir().mkpath(mount + QStringLiteral("/render")));
        QVERIFY(server.start({"--mount", mount, "--app", "render:render", "--log", work + QStringLiteral("/server.log"),
            "--max-bandwidth", QString::number(kCapBytesPerSecond)}));
        QString storage = mount + QStringLiteral("/render/jobs");
        VsftpdPeer vsftpd;
        CutRelay relay;
        QStringList arguments;
        if (ftp) {
            // vsftpd's address, then the relay's beside it.
            const QString address = freeLoopbackAddress(21);
            const bool started = !address.isEmpty() && vsftpd.start(address, kCapBytesPerSecond, 21);
            const QString relayAddress = started ? freeLoopbackAddress(21) : QString();
            if (address.isEmpty() || (started && relayAddress.isEmpty()))
                QSKIP("no loopback address with port 21 free");
            QVERIFY2(started, qPrintable(vsftpd.errorString()));
            storage = vsftpd.pubDir() + QStringLiteral("/jobs");
            QVERIFY2(relay.start(CutRelay::Ftp, relayAddress, 21, address, 21), qPrintable(relay.errorString()));
            arguments << "--server" << QStringLiteral("127.0.0.1:%1").arg(server.port()) << "--method" << "ftp"
                      << "--ftp-host" << relayAddress << "--remote" << "/pub/jobs";
        } else {
            QVERIFY2(relay.start(CutRelay::Udp, QStringLiteral("127.0.0.1"), 0, QStringLiteral("127.0.0.1"), server.port()),
                qPrintable(relay.errorString()));
            arguments << "--server" << QStringLiteral("127.0.0.1:%1").arg(relay.port()) << "--max-rate"
                      << QString::number(kCapBytesPerSecond * 8 / 1000000) << "--remote" << "/jobs";
        }
        QVERIFY(QDir().mkpath(storage));
        if (ftp)
            QCOMPARE(::chown(QFile::encodeName(storage).constData(), m_ftpUid, m_ftpGid), 0);
        const QString sender = upload ? local : storage;
        const QString receiver = upload ? storage : local;
        const QStringList names{QStringLiteral("big.max"), QStringLiteral("a.max")};
        for (const QString& name : names) {
            const QString path = sender + QLatin1Char('/') + name;
            QVERIFY(BrovTest::writeRandomFile(path, name == names.first() ? kFileSize : kSmallSize, quint64(i * 10 + 1)));
            if (ftp)
                QCOMPARE(::chown(QFile::encodeName(path).constData(), m_ftpUid, m_ftpGid), 0);
        }
        // The upload program's two tries: a cut may cost one.
        arguments << "--retries" << "1" << "--local" << local << "--timeout" << "120";
        if (upload) {
            arguments << "upload";
            for (const QString& name : names)
                arguments << sender + QLatin1Char('/') + name;
        } else {
            arguments << "download" << names;
        }

        relay.arm(counted, count, action, holdMs);
        const auto drain = [&](QProcess&) { server.output(); };
        const Run cut = runHost(work, arguments, environment, 180000, false, {}, drain);
        const QString shown = what + QStringLiteral("\n(%1 ms, %2)\n%3").arg(cut.ms).arg(cut.end, cut.out);
        // The run met its cut: one armed past its end would test nothing
        // (and would land in the run below).
        QVERIFY2(relay.fired(),
            qPrintable(QStringLiteral("never cut: %1 bytes, %2 commands, %3 replies passed\n")
                           .arg(relay.bytes())
                           .arg(relay.commands())
                           .arg(relay.replies())
                + shown));
        const Summary summary = ReadSummary(cut.out);
        QVERIFY2(summary.found && !summary.timedOut, qPrintable(shown));
        QVERIFY2(cut.exitCode == (summary.failed == 0 ? 0 : 1), qPrintable(shown));
        QVERIFY2(summary.files + summary.failed == names.size() && summary.skipped == 0, qPrintable(shown));
        // Each file arrived whole, or failed saying why and is not there.
        int exact = 0;
        for (const QString& name : names) {
            const QString target = receiver + QLatin1Char('/') + name;
            const QRegularExpression failed(
                QStringLiteral("^failed: \\S*%1: \\S").arg(QRegularExpression::escape(name)), QRegularExpression::MultilineOption);
            if (failed.match(cut.out).hasMatch()) {
                QVERIFY2(!QFileInfo::exists(target), qPrintable(name + QLatin1Char('\n') + shown));
            } else {
                QVERIFY2(BrovTest::sameContent(sender + QLatin1Char('/') + name, target),
                    qPrintable(name + QLatin1Char('\n') + shown));
                ++exact;
            }
        }
        QVERIFY2(exact == summary.files, qPrintable(shown));

        // The same command again, nothing cut: every file, the ones there
        // skipped.
        const Run again = runHost(work, arguments, environment, 180000, false, {}, drain);
        const QString shownAgain = shown + QStringLiteral("\n\nagain (%1 ms, %2)\n%3").arg(again.ms).arg(again.end, again.out);
        const Summary after = ReadSummary(again.out);
        QVERIFY2(again.exitCode == 0 && after.found && after.failed == 0 && after.skipped == exact
                && after.files == names.size() - exact,
            qPrintable(shownAgain));
        for (const QString& name : names) {
            QVERIFY2(BrovTest::sameContent(sender + QLatin1Char('/') + name, receiver + QLatin1Char('/') + name),
                qPrintable(name + QLatin1Char('\n') + shownAgain));
        }
        QCOMPARE(FilesBelow(receiver), QStringList({QStringLiteral("a.max"), QStringLiteral("big.max")}));
    }
}

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Qt Test's watchdog bounds a whole data-driven function, rows and all;
    // each row here has its own bound.
    if (!qEnvironmentVariableIsSet("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", "7200000");
    TstBrovHostMishaps test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_brov_host_mishaps.moc"
