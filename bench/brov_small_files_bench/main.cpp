// brov_small_files_bench: many small files up to and down from the farm
// through BrovClient, by each method (UDT to brov_server, FTP to vsftpd, the
// FASP kit stand-in), beside lftp mirroring the same folders to and from the
// same vsftpd in the same run (as root, for vsftpd: on port 21 of a free
// loopback address, since FTP sessions always connect to 21). Four cases,
// each with one session and with --sessions sessions per direction:
//   nested up/down  10 folders with a subfolder each, --nested files in all
//   flat up/down    --flat files in one folder
// Up is one folder upload, down one folder download, as a user gives them
// (folder listings and creations go to brov_server over UDT for every
// method, as they always do; brov_server serves vsftpd's and the FASP
// stand-in's folders for them).
//
//   brov_small_files_bench [--nested N] [--flat N] [--kib N] [--sessions N]
//                          [--methods udt,ftp,fasp]
//
// Prints one table. Per row:
//   end to end  from BuildTransferTask to the last task's end (the 5 s
//               scheduling passes, folder tasks and listings included);
//   file phase  from the first signal of any file task (progress, retry,
//               finish or failure; for a small file that is its finish, a few
//               milliseconds after its start, since progress comes every 2 s)
//               to the last file's SigFinish;
//   per file    file phase over the files, in ms;
//   mirror      lftp's whole run for the same folder (connect, listing,
//               transfer, quit);
//   ratio       file phase over mirror; the goal is 2 or less for every
//               method, both ways.
// Every copy is compared with its source before its figures count. The
// machine's load (its 1-minute average) is printed at the start and the end:
// the figures of a busy machine are rough.
#include "brov_c.h"
#include "command_line.h"
#include "peer_process.h"

#include <fasp_manager.h>
#include <ftppeers.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QHash>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTimer>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr double kGoal = 2.0;
constexpr double kFtpGoal = 2.0;
constexpr int kRunLimitMs = 600000;

// files spread over folders (relative to root) in turn, each of bytes.
bool MakeTree(const QString& root, const QStringList& folders, int files, int bytes)
{
    for (const QString& folder : folders) {
        if (!QDir().mkpath(root + QLatin1Char('/') + folder))
            return false;
    }
    QRandomGenerator generator(11);
    QByteArray block(bytes, Qt::Uninitialized);
    for (int i = 0; i < files; ++i) {
        generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        QFile file(
            QStringLiteral("%1/%2/f%3.bin").arg(root, folders.at(i % folders.size())).arg(i, 5, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly) || file.write(block) != block.size() || !file.flush())
            return false;
    }
    return true;
}

QStringList FilesBelow(const QString& root)
{
    QStringList names;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        names << QDir(root).relativeFilePath(it.next());
    names.sort();
    return names;
}

// The same files (names and bytes) below both folders, and nothing else.
bool SameTrees(const QString& a, const QString& b)
{
    const QStringList names = FilesBelow(a);
    if (names.isEmpty() || names != FilesBelow(b))
        return false;
    for (const QString& name : names) {
        QFile x(a + QLatin1Char('/') + name);
        QFile y(b + QLatin1Char('/') + name);
        if (!x.open(QIODevice::ReadOnly) || !y.open(QIODevice::ReadOnly) || x.readAll() != y.readAll())
            return false;
    }
    return true;
}

struct Run
{
    bool ok = false;
    double endToEnd = 0; // s from the hand-over to the last task's end
    double filePhase = 0; // s from the first file signal to the last file finish
};

// One folder task through the client; ends when every announced task has
// ended and the expected number of files has finished.
Run RunClient(BrovClient& client, const BrovTransTask& folderTask, int files)
{
    Run run;
    QElapsedTimer clock;
    double firstFile = -1;
    double lastFile = -1;
    int finishedFiles = 0;
    QSet<qint64> fileIds;
    QSet<qint64> pending;
    bool failed = false;
    QEventLoop loop;
    const auto maybeDone = [&] {
        if (failed || (finishedFiles >= files && pending.isEmpty()))
            loop.quit();
    };
    const auto fileSignal = [&](qint64 id) {
        if (firstFile < 0 && fileIds.contains(id))
            firstFile = clock.nsecsElapsed() / 1e9;
    };
    const auto a
        = QObject::connect(&client, &BrovClient::SigCreate, &loop, [&](QList<BrovTransTask> created, BROVCMDTYPE type) {
              for (const BrovTransTask& task : created) {
                  pending.insert(task.nId);
                  if (task.eType == CT_UPLOAD || task.eType == CT_DOWNLOAD)
                      fileIds.insert(task.nId);
              }
              client.DispatchTransTask(created, type);
          });
    const auto b = QObject::connect(
        &client, &BrovClient::SigTaskProgress, &loop, [&](BrovTransTask task, BrovProgress) { fileSignal(task.nId); });
    const auto c = QObject::connect(&client, &BrovClient::SigRetrans, &loop, [&](BrovTransTask task) {
        fileSignal(task.nId);
        std::fprintf(stderr, "retry: %s: %s\n", qPrintable(task.strFileName), qPrintable(task.strError));
    });
    const auto d = QObject::connect(&client, &BrovClient::SigFinish, &loop, [&](BrovTransTask task) {
        fileSignal(task.nId);
        if (!pending.remove(task.nId))
            return;
        if (fileIds.contains(task.nId)) {
            ++finishedFiles;
            lastFile = clock.nsecsElapsed() / 1e9;
        }
        maybeDone();
    });
    const auto e = QObject::connect(&client, &BrovClient::SigFailure, &loop, [&](BrovTransTask task) {
        fileSignal(task.nId);
        std::fprintf(stderr, "failed: %s: %s\n", qPrintable(task.strFileName), qPrintable(task.strError));
        failed = true;
        maybeDone();
    });
    QTimer limit;
    limit.setSingleShot(true);
    QObject::connect(&limit, &QTimer::timeout, &loop, [&] {
        std::fprintf(stderr, "no end after %d s: %d of %d files\n", kRunLimitMs / 1000, finishedFiles, files);
        failed = true;
        loop.quit();
    });
    ::sync();
    clock.start();
    limit.start(kRunLimitMs);
    client.BuildTransferTask(folderTask);
    loop.exec();
    for (const auto& connection : {a, b, c, d, e})
        QObject::disconnect(connection);
    run.ok = !failed && finishedFiles == files && firstFile >= 0;
    run.endToEnd = clock.nsecsElapsed() / 1e9;
    run.filePhase = lastFile - firstFile;
    return run;
}

// The FTP commands vsftpd has received so far, by its protocol log.
qint64 FtpCommands(const VsftpdPeer& vsftpd)
{
    QFile log(vsftpd.logFile());
    if (!log.open(QIODevice::ReadOnly))
        return -1;
    qint64 count = 0;
    while (!log.atEnd())
        count += log.readLine().contains("FTP command:") ? 1 : 0;
    return count;
}

// The 1-minute load average, as /proc/loadavg gives it.
QString LoadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readLine()).section(QLatin1Char(' '), 0, 0);
}

// lftp's whole run of one command; negative when it failed.
double Lftp(const QString& command, const QString& address, quint16 port)
{
    ::sync();
    QElapsedTimer clock;
    clock.start();
    PeerProcess lftp;
    lftp.start(QStringLiteral("lftp"),
        {QStringLiteral("-e"), command + QStringLiteral("; quit"),
            QStringLiteral("ftp://anonymous:x@%1:%2").arg(address).arg(port)});
    if (!lftp.waitForFinished(kRunLimitMs) || lftp.exitStatus() != QProcess::NormalExit || lftp.exitCode() != 0) {
        std::fprintf(stderr, "lftp failed: %s\n", lftp.readAllStandardError().constData());
        lftp.kill();
        lftp.waitForFinished();
        return -1;
    }
    return clock.nsecsElapsed() / 1e9;
}

const char kUsage[] = "usage: brov_small_files_bench [--nested N] [--flat N] [--kib N] [--sessions N]\n"
                      "                              [--methods udt,ftp,fasp]\n"
                      "Many small files up to and down from the farm through BrovClient by each\n"
                      "method, beside lftp mirroring the same folders to and from vsftpd (as root).\n"
                      "  --nested N     files in 20 nested folders (default 400)\n"
                      "  --flat N       files in one folder (default 2000)\n"
                      "  --kib N        size of each file in KiB (default 4)\n"
                      "  --sessions N   sessions per direction of the second run (default 4)\n"
                      "  --methods M    the methods to run, comma-separated (default udt,ftp,fasp)\n"
                      "  -h, --help     show this text and do nothing\n";

// A whole number above 0, else the fallback.
int Option(const CommandLine::Options& given, const QString& name, int fallback)
{
    const int value = given.value(name).toInt();
    return value > 0 ? value : fallback;
}

struct Case
{
    QString name; // also the folder's name
    int files = 0;
    double mirrorUp = -1;
    double mirrorDown = -1;
    qint64 mirrorUpCommands = -1; // FTP commands of lftp's run
    qint64 mirrorDownCommands = -1;
};

struct Row
{
    QString method;
    QString label;
    int files = 0;
    int sessions = 0;
    Run run;
    double mirror = 0;
    qint64 commands = -1; // FTP commands of the run (FTP only)
    qint64 mirrorCommands = -1;
};

// One method's road: its configuration, where its remote folders are named
// and where the farm keeps them on this machine.
struct Road
{
    QString method;
    BrovTransConfig config;
    QString remoteBase; // "/run1" for a run of one session becomes remoteBase + "1"
    QString onDisk; // the remote path's folder on this machine, less the path
    double goal = 0; // ratio to the mirror; 0: none
};

} // namespace

int main(int argc, char** argv)
{
    // The FTP upload records go to a data folder of the run's own.
    QTemporaryDir dir;
    qputenv("XDG_DATA_HOME", QFile::encodeName(dir.filePath(QStringLiteral("data"))));
    QCoreApplication app(argc, argv);
    // The figures only: the library's own messages stay out of the way.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    CommandLine::Options given = CommandLine::parse(app.arguments().mid(1), {},
        {QStringLiteral("--nested"), QStringLiteral("--flat"), QStringLiteral("--kib"), QStringLiteral("--sessions"),
            QStringLiteral("--methods")});
    if (!given.operands.isEmpty())
        given.refuse(QStringLiteral("unexpected %1").arg(given.operands.first()));
    const QStringList methods = given.value(QStringLiteral("--methods"), QStringLiteral("udt,ftp,fasp"))
                                    .split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& method : methods) {
        if (method != QLatin1String("udt") && method != QLatin1String("ftp") && method != QLatin1String("fasp"))
            given.refuse(QStringLiteral("unknown method %1").arg(method));
    }
    if (const int code = CommandLine::usageExit(given, "brov_small_files_bench", kUsage); code >= 0)
        return code;
    const int nested = Option(given, QStringLiteral("--nested"), 400);
    const int flat = Option(given, QStringLiteral("--flat"), 2000);
    const int kib = Option(given, QStringLiteral("--kib"), 4);
    const int sessions = Option(given, QStringLiteral("--sessions"), 4);
    const QString loadAtStart = LoadAverage();

    const QString source = dir.filePath(QStringLiteral("source"));
    QStringList nestedFolders;
    for (int i = 0; i < 10; ++i)
        nestedFolders << QStringLiteral("nested/d%1").arg(i) << QStringLiteral("nested/d%1/sub").arg(i);
    std::fprintf(stderr, "preparing %d nested and %d flat files of %d KiB ...\n", nested, flat, kib);
    if (!dir.isValid() || !MakeTree(source, nestedFolders, nested, kib * 1024)
        || !MakeTree(source, {QStringLiteral("flat")}, flat, kib * 1024)) {
        std::fprintf(stderr, "cannot write the source files\n");
        return 1;
    }
    QList<Case> cases = {{QStringLiteral("nested"), nested}, {QStringLiteral("flat"), flat}};

    // One vsftpd for lftp and the FTP sessions, on port 21 (the sessions'
    // port) of a free loopback address.
    const QString ftpAddress = freeLoopbackAddress(21);
    VsftpdPeer vsftpd;
    // Every command in its log: the commands a file, beside lftp's.
    vsftpd.setExtraConfig(QStringLiteral("log_ftp_protocol=YES"));
    if (ftpAddress.isEmpty() || !vsftpd.start(ftpAddress, 0, 21)) {
        std::fprintf(stderr, "vsftpd on port 21: %s\n",
            ftpAddress.isEmpty() ? "no free loopback address" : qPrintable(vsftpd.errorString()));
        return 1;
    }

    // FTP reference: lftp mirrors each folder to vsftpd and back.
    const QString ftpDown = dir.filePath(QStringLiteral("ftp-down"));
    for (Case& c : cases) {
        std::fprintf(stderr, "lftp mirror: %s ...\n", qPrintable(c.name));
        const QString local = source + QLatin1Char('/') + c.name;
        const qint64 before = FtpCommands(vsftpd);
        c.mirrorUp = Lftp(QStringLiteral("mirror -R %1 /pub/%2").arg(local, c.name), ftpAddress, 21);
        const qint64 between = FtpCommands(vsftpd);
        c.mirrorDown = Lftp(QStringLiteral("mirror /pub/%1 %2/%1").arg(c.name, ftpDown), ftpAddress, 21);
        c.mirrorUpCommands = between - before;
        c.mirrorDownCommands = FtpCommands(vsftpd) - between;
        if (c.mirrorUp < 0 || c.mirrorDown < 0 || !SameTrees(local, ftpDown + QLatin1Char('/') + c.name)) {
            std::fprintf(stderr, "lftp mirror of %s failed or copied other bytes\n", qPrintable(c.name));
            return 1;
        }
    }

    // brov_server: the farm's own folder, and vsftpd's, whose folders it
    // lists and makes for the FTP road (writable by vsftpd's user).
    PeerProcess server;
    const QString mount = dir.filePath(QStringLiteral("mount"));
    QDir().mkpath(mount + QStringLiteral("/farm"));
    QFile::link(vsftpd.root(), mount + QStringLiteral("/ftp"));
    server.start(QCoreApplication::applicationDirPath() + QStringLiteral("/brov_server"),
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--mount"), mount, QStringLiteral("--app"),
            QStringLiteral("render:farm"), QStringLiteral("--app"), QStringLiteral("ftp:ftp"),
            QStringLiteral("--dir-mode"), QStringLiteral("777")});
    const QStringList listening = server.waitForReadyRead(10000)
        ? QString::fromUtf8(server.readLine()).trimmed().split(QLatin1Char(' '))
        : QStringList();
    if (listening.size() != 3) {
        std::fprintf(stderr, "brov_server did not start\n");
        return 1;
    }
    // The FASP stand-in's remote end is the farm's folder.
    fasp_standin::SetRemoteRoot(mount + QStringLiteral("/farm"));

    BrovTransConfig udt;
    udt.strId = QStringLiteral("bench");
    udt.strUserPath = QStringLiteral("/user");
    udt.strAppKey = QStringLiteral("render");
    udt.stBrovConfig.strHost = QStringLiteral("127.0.0.1");
    udt.stBrovConfig.strPort = listening.at(2);
    QList<Road> roads;
    if (methods.contains(QLatin1String("udt")))
        roads << Road{QStringLiteral("udt"), udt, QStringLiteral("/run"), mount + QStringLiteral("/farm/user"), kGoal};
    if (methods.contains(QLatin1String("ftp"))) {
        BrovTransConfig ftp = udt;
        ftp.strId = QStringLiteral("bench-ftp");
        ftp.strUserPath = QStringLiteral("/");
        ftp.strAppKey = QStringLiteral("ftp");
        ftp.eUploadMethod = TM_FTP;
        ftp.eDownloadMethod = TM_FTP;
        ftp.stFtpSettings.strHost = ftpAddress;
        ftp.stFtpSettings.nTransferMode = 1;
        roads << Road{QStringLiteral("ftp"), ftp, QStringLiteral("/pub/ftp"), vsftpd.root(), kFtpGoal};
    }
    if (methods.contains(QLatin1String("fasp"))) {
        BrovTransConfig fasp = udt;
        fasp.strId = QStringLiteral("bench-fasp");
        fasp.eUploadMethod = TM_ASPERA;
        fasp.eDownloadMethod = TM_ASPERA;
        fasp.stAsperaSettings.strHost = QStringLiteral("127.0.0.1");
        fasp.stAsperaSettings.strUser = QStringLiteral("bench");
        fasp.stAsperaSettings.nTargetRate = 0; // no cap
        fasp.stAsperaSettings.nRemoteTargetRate = 0;
        roads << Road{QStringLiteral("fasp"), fasp, QStringLiteral("/fasp"), mount + QStringLiteral("/farm/user"), kGoal};
    }

    QList<Row> rows;
    int status = 0;
    {
        BrovClient client;
        QList<int> counts = {1};
        if (sessions > 1)
            counts << sessions;
        for (const Road& road : qAsConst(roads)) {
            for (const int n : counts) {
                client.SetMaxConcurrence(CT_UPLOAD, n);
                client.SetMaxConcurrence(CT_DOWNLOAD, n);
                const QString remote = road.remoteBase + QString::number(n);
                const QString down = dir.filePath(QStringLiteral("%1-down%2").arg(road.method).arg(n));
                QDir().mkpath(down);
                for (const Case& c : qAsConst(cases)) {
                    std::fprintf(stderr, "BrovClient, %s, %d session(s): %s ...\n", qPrintable(road.method), n,
                        qPrintable(c.name));
                    BrovTransTask task;
                    task.stConfig = road.config;
                    task.eType = CT_UPLOADDIR;
                    task.strSourcePath = source + QLatin1Char('/') + c.name;
                    task.strTargetPath = remote;
                    const qint64 before = FtpCommands(vsftpd);
                    const Run up = RunClient(client, task, c.files);
                    const qint64 between = FtpCommands(vsftpd);
                    task.eType = CT_LIST;
                    task.strSourcePath = remote + QLatin1Char('/') + c.name;
                    task.strTargetPath = down;
                    const Run downRun = up.ok ? RunClient(client, task, c.files) : Run();
                    const bool ftp = road.method == QLatin1String("ftp");
                    if (!up.ok || !downRun.ok
                        || !SameTrees(source + QLatin1Char('/') + c.name, down + QLatin1Char('/') + c.name)
                        || !SameTrees(
                            source + QLatin1Char('/') + c.name, road.onDisk + remote + QLatin1Char('/') + c.name)) {
                        std::fprintf(stderr,
                            "BrovClient round of %s by %s with %d session(s) failed or copied "
                            "other bytes\n",
                            qPrintable(c.name), qPrintable(road.method), n);
                        status = 1;
                        continue;
                    }
                    rows << Row{road.method, c.name + QStringLiteral(" up"), c.files, n, up, c.mirrorUp,
                        ftp ? between - before : -1, c.mirrorUpCommands};
                    rows << Row{road.method, c.name + QStringLiteral(" down"), c.files, n, downRun, c.mirrorDown,
                        ftp ? FtpCommands(vsftpd) - between : -1, c.mirrorDownCommands};
                }
            }
        }
    }
    server.terminate();
    server.waitForFinished(10000);

    // Case by case, the methods and session counts together.
    std::stable_sort(rows.begin(), rows.end(), [&](const Row& x, const Row& y) {
        const auto rank = [](const Row& r) { return r.label.startsWith(QLatin1String("nested")) ? 0 : 1; };
        if (rank(x) != rank(y))
            return rank(x) < rank(y);
        if (x.label.endsWith(QLatin1String(" up")) != y.label.endsWith(QLatin1String(" up")))
            return x.label.endsWith(QLatin1String(" up"));
        return x.sessions < y.sessions;
    });
    std::printf("%-12s %-6s %6s %9s %12s %12s %10s %9s %7s  %s\n", "case", "method", "files", "sessions", "end to end",
        "file phase", "per file", "mirror", "ratio", "goal");
    for (const Row& row : qAsConst(rows)) {
        const double ratio = row.run.filePhase / row.mirror;
        double goal = 0;
        for (const Road& road : qAsConst(roads))
            goal = road.method == row.method ? road.goal : goal;
        const QString verdict = goal > 0
            ? QStringLiteral("%1 (%2x)").arg(ratio <= goal ? QStringLiteral("met") : QStringLiteral("missed")).arg(goal)
            : QStringLiteral("-");
        std::printf("%-12s %-6s %6d %9d %10.2f s %10.2f s %7.2f ms %7.2f s %7.2f  %s\n", qPrintable(row.label),
            qPrintable(row.method), row.files, row.sessions, row.run.endToEnd, row.run.filePhase,
            row.run.filePhase * 1000.0 / row.files, row.mirror, ratio, qPrintable(verdict));
    }
    for (const Row& row : qAsConst(rows)) {
        if (row.commands >= 0)
            std::printf("%-12s ftp, %d session(s): %.1f FTP commands a file, lftp mirror %.1f (vsftpd's log)\n",
                qPrintable(row.label), row.sessions, double(row.commands) / row.files,
                double(row.mirrorCommands) / row.files);
    }
    std::printf("file phase: first signal of a file task to the last file's finish; mirror: lftp's whole run "
                "against the same vsftpd; %d KiB files; load %s at the start, %s at the end\n",
        kib, qPrintable(loadAtStart), qPrintable(LoadAverage()));
    return status;
}
