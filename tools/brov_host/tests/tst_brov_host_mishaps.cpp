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
// BROV_HOST_MISHAPS_METHODS (udt, ftp, aspera, or one direction of one as
// udt-upload, or ftp-servers for the FTP rows of the servers but vsftpd;
// comma-separated) keeps the rows of those methods only, so that CTest runs
// the methods side by side.
#include <brov_test_support.h>
#include <ftppeers.h>
#include <small_disk.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <functional>
#include <memory>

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

// brov_host whose scheduling passes come every 200 ms instead of 5 s: a job
// waits for a pass to take its tasks in and for another to start each
// session. The one place that says how; the program to run.
QString WithFastPasses(QProcessEnvironment& environment, QStringList& arguments)
{
    Q_UNUSED(environment)
    arguments = QStringList{QStringLiteral("--pass-ms"), QStringLiteral("200")} + arguments;
    return QCoreApplication::applicationDirPath() + QStringLiteral("/brov_host_fast");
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
        QStringLiteral("^(done|timeout): ([0-9]+) files?, ([0-9]+) folders?, .* ([0-9]+) skipped, [0-9]+ cancelled, "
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
    void mishaps_data();
    void mishaps();

private:
    // One run of brov_host in folder: its output, exit code (-1: killed or
    // not ended in time) and time. onLine sees each line as it comes, tick
    // is called every 50 ms: they may act on the world meanwhile.
    struct Run
    {
        int exitCode = -2;
        QString out;
        qint64 ms = 0;
    };
    Run runHost(const QString& folder, QStringList arguments, QProcessEnvironment environment, int limitMs,
        const std::function<void(const QString&)>& onLine = {},
        const std::function<void(QProcess&)>& tick = {});

    QTemporaryDir m_dir;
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

TstBrovHostMishaps::Run TstBrovHostMishaps::runHost(const QString& folder, QStringList arguments,
    QProcessEnvironment environment, int limitMs, const std::function<void(const QString&)>& onLine,
    const std::function<void(QProcess&)>& tick)
{
    const QString program = WithFastPasses(environment, arguments);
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
    } else {
        run.exitCode = host.exitStatus() == QProcess::NormalExit ? host.exitCode() : -1;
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
    QTest::addColumn<QString>("ftpServer"); // the FTP peer: vsftpd, proftpd, pure-ftpd, pyftpdlib

    const QStringList chosen = qEnvironmentVariable("BROV_HOST_MISHAPS_METHODS", QStringLiteral("udt,ftp,aspera"))
                                   .split(QLatin1Char(','), Qt::SkipEmptyParts);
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
                                     const char* ftpServer = "vsftpd") {
                    const QString server = QString::fromLatin1(ftpServer);
                    if (!(server == QLatin1String("vsftpd") ? plain : otherServers))
                        return;
                    QTest::newRow(qPrintable(prefix + QLatin1String(mishap)
                        + (server == QLatin1String("vsftpd") ? QString() : QStringLiteral(", ") + server)))
                        << method << upload << program << QString::fromLatin1(mishap) << exitCode << files << skipped
                        << failed << unfinished << QString::fromLatin1(disk) << QString::fromUtf8(reason) << bound
                        << server;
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
                row("unchanged re-run", 0, 0, 3, 0, 0, "sources", "", 60);
                row("re-run after Ctrl-C", 0, 1, 0, 0, 0, "sources", "", 150);
                if (server) {
                    row("server restarted while sessions idle", 0, 3, 0, 0, 0, "sources", "", 90);
                    row("server closes idle sessions", 0, 3, 0, 0, 0, "sources", "", 90);
                }
                // The reason is the receiving end's: vsftpd says only that it
                // could not write. At the defaults a file that fits follows
                // the one that does not, which must leave it the room.
                const char* noSpace = ftp && upload ? "Failure writing to local file" : "No space left on device";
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
                            row("full disk", 1, 0, 0, 1, 0, "nothing", server[1], 60, server[0]);
                        else
                            row("full disk", 1, 1, 0, 1, 0, "fits", server[1], 60, server[0]);
                        row("disk full before the start", 1, 0, 0, 1, 0, "nothing", server[1], 60, server[0]);
                    }
                }
                row("source replaced between tries", 0, 1, 0, 0, 0, "sources", "", 90);
                if (server)
                    row("source replaced while the server restarted", 0, 1, 0, 0, 0, "sources", "", 90);
                if (server)
                    row("two servers", 0, 4, 0, 0, 0, "sources", "", 60);
                // Ended by the user's time-out before the first pass took
                // the job in: every file is unfinished.
                if (!program)
                    row("time-out before the first pass", 3, 0, 0, 0, 3, "", "", 30);
                if (upload)
                    row("upload of the folder it runs in", 0, 3, 0, 0, 0, "sources", "", 60);
            }
        }
    }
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
    QFETCH(QString, ftpServer);

    const bool udt = method == QLatin1String("udt");
    const bool ftp = method == QLatin1String("ftp");
    const bool aspera = method == QLatin1String("aspera");
    const bool fullBefore = mishap == QLatin1String("disk full before the start");
    const bool fullDisk = mishap == QLatin1String("full disk") || fullBefore;
    const bool twoServers = mishap == QLatin1String("two servers");
    const bool ctrlC = mishap == QLatin1String("re-run after Ctrl-C");
    const bool restart = mishap.contains(QLatin1String("server restarted"));
    const bool idleClose = mishap == QLatin1String("server closes idle sessions");
    const bool replaced = mishap.startsWith(QLatin1String("source replaced"));
    const bool ownFolder = mishap == QLatin1String("upload of the folder it runs in");
    // Slow enough for something to happen in the middle of it.
    const bool capped = ctrlC || restart || idleClose || replaced;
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
        QStringList arguments{"--mount", mount, "--app", "render:render"};
        if (udt && capped)
            arguments << "--max-bandwidth" << QString::number(kCapBytesPerSecond);
        // A stale claim of a client that died ends within seconds.
        if (udt && ctrlC)
            arguments << "--reply-timeout-ms" << "10000";
        if (udt && idleClose)
            arguments << "--idle-timeout-ms" << "1500";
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
        environment.insert(QStringLiteral("QOR_FASP_REMOTE_ROOT"), faspRoot);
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
    if (idleClose)
        names << QStringLiteral("a.max") << QStringLiteral("b.max");
    const bool fits = disk == QLatin1String("fits"); // a.max does not fit, b.max does
    if (names.isEmpty()) {
        names << QStringLiteral("a.max");
        if (!fullDisk && !twoServers)
            names << QStringLiteral("b.max") << QStringLiteral("c.max");
        else if (twoServers || fits)
            names << QStringLiteral("b.max");
    }
    const QStringList senders = upload ? QStringList{local} : storages;
    quint64 seed = 1;
    for (const QString& folder : senders) {
        for (const QString& name : qAsConst(names)) {
            const qint64 size = name == QLatin1String("big.max") ? kBigSize
                : fullDisk && !fullBefore && name == QLatin1String("a.max") ? kTooBig
                : capped                                         ? 1000
                                                                 : kSmallSize;
            QVERIFY(BrovTest::writeRandomFile(folder + QLatin1Char('/') + name, size, seed++));
            QVERIFY(handOver(folder + QLatin1Char('/') + name));
        }
    }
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

    // The command, as a user types it.
    QStringList arguments{"--server", QStringLiteral("127.0.0.1:%1").arg(brov.front()->port())};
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
    const QString remote = ftp && !otherFtp ? QStringLiteral("/pub/jobs") : QStringLiteral("/jobs");
    arguments << "--remote" << remote << "--local" << local;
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
        arguments << "download-dir" << QStringLiteral("/jobs/a.max");
    } else if (ownFolder) {
        folder = local;
        arguments << "upload" << ".";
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
    bool acted = false;
    const auto onLine = [&](const QString& line) {
        if (acted || !line.contains(QLatin1String("] paused: ")))
            return;
        acted = true;
        if (restart)
            restartServers();
        if (replaced)
            QVERIFY(ReplaceKeepingTime(senders.first() + QStringLiteral("/big.max"), 99));
    };
    const auto drainServers = [&](QProcess&) {
        for (auto& server : brov)
            server->output();
    };

    Run run;
    if (mishap == QLatin1String("unchanged re-run")) {
        const Run first = runHost(folder, arguments, environment, limitMs, {}, drainServers);
        QVERIFY2(first.exitCode == 0, qPrintable(first.out));
        run = runHost(folder, arguments, environment, limitMs, {}, drainServers);
    } else if (ctrlC) {
        // Interrupted once bytes arrive, then typed again at once.
        const Run first = runHost(folder, arguments, environment, limitMs, {}, [&](QProcess& host) {
            drainServers(host);
            if (!acted && BrovTest::bytesArrived(receivers.first(), QStringLiteral("big.max")) > kMiB) {
                acted = true;
                ::kill(pid_t(host.processId()), SIGINT);
            }
        });
        QVERIFY2(acted, qPrintable(first.out));
        QVERIFY2(!QFileInfo::exists(receivers.first() + QStringLiteral("/big.max")), qPrintable(first.out));
        run = runHost(folder, arguments, environment, limitMs, {}, drainServers);
    } else {
        run = runHost(folder, arguments, environment, limitMs, onLine, drainServers);
        if (replaced || restart || idleClose)
            QVERIFY2(acted || idleClose, qPrintable(run.out));
    }
    if (idleClose)
        QVERIFY2(run.out.contains(QLatin1String("] paused: ")), qPrintable(run.out));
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
    const QString shown = QStringLiteral("%1\n(%2 ms)").arg(run.out).arg(run.ms);
    QVERIFY2(run.exitCode == exitCode, qPrintable(shown));
    const Summary summary = ReadSummary(run.out);
    QVERIFY2(summary.found, qPrintable(shown));
    QVERIFY2(summary.timedOut == (exitCode == 3), qPrintable(shown));
    QVERIFY2(summary.files == files, qPrintable(shown));
    QVERIFY2(summary.skipped == skipped, qPrintable(shown));
    QVERIFY2(summary.failed == failed, qPrintable(shown));
    QVERIFY2(summary.unfinished == unfinished, qPrintable(shown));
    const QRegularExpression failedLine(QStringLiteral("^failed: .*$"), QRegularExpression::MultilineOption);
    int failedLines = 0;
    for (auto it = failedLine.globalMatch(run.out); it.hasNext(); ++failedLines) {
        const QString line = it.next().captured(0);
        QVERIFY2(QRegularExpression(reason).match(line).hasMatch(), qPrintable(line + QLatin1Char('\n') + shown));
    }
    QCOMPARE(failedLines, failed);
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
