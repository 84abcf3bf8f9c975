// brov_host: a small console host for brov_c.
//
//   brov_host [options] upload <local file or folder>...
//   brov_host [options] download <remote file>...
//   brov_host [options] download-dir <remote folder>
//   brov_host intake <local folder> <remote parent>
//
// The remote names of both downloads are taken below --remote (one with a
// leading slash too). One command writes each place once: a later file or
// folder bound where an earlier one of it goes fails at once.
//
// --method aspera sends the file tasks through FASP sessions instead of UDT
// (folder listing and folder creation always use UDT).
// --and-server (or, with --method ftp, --and-ftp-host) adds a server to the
// job: each path goes to each server, and a download from several lands in
// a folder per server below --local. (A repeated option's last value counts,
// as for every option.)
// With --method ftp, files travel over FTP (--ftp-host, --ftp-user, the
// password in BROV_HOST_FTP_PASSWORD); folder listings stay on the transfer
// server.
//
// It sets the transfer configuration, builds the tasks, answers SigCreate by
// dispatching the announced tasks and shows the running files (in place on a
// terminal, every few seconds elsewhere); --verbose prints every signal as a
// raw line instead. The job ends with one summary line and a line per failed
// task; the exit code is 0 only when every task has finished.

#include <command_line.h>
#include "brov_host.h"

#ifdef BROV_HOST_FAST_FOR_TEST
#include <brov_c_p.h>
#endif

#include <brov_base.h>
#include <log_mask_qt.h>
#include <safe_file.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QPair>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <sys/ioctl.h>
#include <unistd.h>

namespace {

bool g_showDebug = false;
QMutex g_messageMutex;
// While the in-place view owns the terminal, warnings wait here for its next
// redraw (they may come from any thread); otherwise they go to stderr.
bool g_holdWarnings = false;
QStringList g_heldWarnings;

QStringList TakeHeldWarnings()
{
    QMutexLocker lock(&g_messageMutex);
    QStringList taken;
    taken.swap(g_heldWarnings);
    return taken;
}

// A terminal that understands cursor movement.
bool CapableTerminal(int fd)
{
    const char* term = std::getenv("TERM");
    return ::isatty(fd) == 1 && term && *term && std::strcmp(term, "dumb") != 0;
}

QPair<int, int> TerminalSize()
{
    struct winsize size = {};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0 && size.ws_row > 0)
        return {size.ws_col, size.ws_row};
    return {80, 24};
}

// The library's Qt debug messages go to brov_host.log in the current folder
// (or to stderr with --show-debug); warnings and worse to stderr. Standard
// output carries the host's own lines only. The log is opened for each line
// as the library's files are: never through a link, never waiting on a fifo
// (this runs under g_messageMutex, which every thread's messages take).
void HostMessages(QtMsgType type, const QMessageLogContext&, const QString& text)
{
    QMutexLocker lock(&g_messageMutex);
    if ((type == QtWarningMsg || type == QtCriticalMsg) && g_holdWarnings) {
        g_heldWarnings << text;
        return;
    }
    if (type == QtDebugMsg || type == QtInfoMsg) {
        // The library's notes name files: masked and escaped as its log
        // lines are.
        const QString line = log_mask::nameLines(text);
        if (g_showDebug) {
            std::fprintf(stderr, "%s\n", qPrintable(line));
            return;
        }
        SafeFile::appendPath(QStringLiteral("brov_host.log"),
            (QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz ")) + line).toUtf8() + '\n');
        return;
    }
    std::fprintf(stderr, "%s\n", qPrintable(text));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qInstallMessageHandler(HostMessages);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Console host of the transfer client library."));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("server"), QStringLiteral("Transfer server as host:port (default 127.0.0.1:9000)."),
            QStringLiteral("host:port"), QStringLiteral("127.0.0.1:9000")},
        {QStringLiteral("and-server"),
            QStringLiteral("Another transfer server of the job, as host:port; repeatable: every path goes to (or "
                           "comes from) each server."),
            QStringLiteral("host:port")},
        {QStringLiteral("user-path"), QStringLiteral("The user's remote root (default /)."), QStringLiteral("path"),
            QStringLiteral("/")},
        {QStringLiteral("user"), QStringLiteral("User name sent to the server."), QStringLiteral("name"),
            QStringLiteral("brov_host")},
        {QStringLiteral("app-key"), QStringLiteral("Application key sent to the server (default render)."),
            QStringLiteral("key"), QStringLiteral("render")},
        {QStringLiteral("remote"),
            QStringLiteral("Remote folder: upload target; the names of download and download-dir are "
                           "taken below it (default /)."),
            QStringLiteral("path"), QStringLiteral("/")},
        {QStringLiteral("local"), QStringLiteral("Local folder that downloads go to (default .)."),
            QStringLiteral("dir"), QStringLiteral(".")},
        {QStringLiteral("retries"), QStringLiteral("Retries per task (default: unlimited)."), QStringLiteral("n")},
        {QStringLiteral("verify"),
            QStringLiteral("Verification: 0 none, 1 fileattr (default: a changed file of the same name is sent again), "
                           "2 quick, 3 md5."),
            QStringLiteral("n"), QStringLiteral("1")},
        {QStringLiteral("replace"), QStringLiteral("Start each file over instead of resuming its partial; with --verify 0, uploads "
                                        "also send files the target holds already (verified, an unchanged file is skipped "
                                        "all the same).")},
        {QStringLiteral("max-rate"),
            QStringLiteral("Send-rate cap in Mbit/s for UDT uploads and downloads (FTP has none; "
                           "the FASP stand-in takes --aspera-rate)."),
            QStringLiteral("mbps")},
        {QStringLiteral("mss"), QStringLiteral("UDT segment size (default 1024)."), QStringLiteral("bytes")},
        {QStringLiteral("concurrency"), QStringLiteral("Sessions per direction (default 1)."), QStringLiteral("n")},
        {QStringLiteral("timeout"), QStringLiteral("Give up after this many seconds (default 600)."),
            QStringLiteral("s"), QStringLiteral("600")},
        {QStringLiteral("quiet-progress"), QStringLiteral("Do not show progress lines.")},
        {QStringLiteral("verbose"),
            QStringLiteral("Print every signal of the library as a raw line (id, offset, status bits) instead of "
                           "the progress lines.")},
        {QStringLiteral("show-debug"),
            QStringLiteral("Show the library's debug messages on stderr (default: in brov_host.log).")},
        {QStringLiteral("pause-after-ms"),
            QStringLiteral("Pause the first task this long after its bytes start to move (another one still to end if it has ended), then resume it; says so when the job ends first."),
            QStringLiteral("ms")},
        {QStringLiteral("resume-after-ms"),
            QStringLiteral("Wait this long after a pause before resuming (default 2000)."), QStringLiteral("ms"),
            QStringLiteral("2000")},
        {QStringLiteral("cancel"),
            QStringLiteral("Cancel the task of this file name once it is announced; repeatable."),
            QStringLiteral("name")},
        {QStringLiteral("priority"), QStringLiteral("Move the task of this file name to the front; repeatable."),
            QStringLiteral("name")},
        {QStringLiteral("method"),
            QStringLiteral("Transfer method of file tasks: brov (UDT, default), ftp (--ftp-host and the "
                           "--ftp options) or aspera (FASP: files go by FASP to --server's host, --user its user; "
                           "folders are made and listed by the transfer server at --server, as for ftp, so "
                           "--server names the transfer server; the stand-in kit stores below "
                           "$QOR_FASP_REMOTE_ROOT)."),
            QStringLiteral("name"), QStringLiteral("brov")},
        {QStringLiteral("aspera-rate"), QStringLiteral("FASP target rate in KB/s for both directions (default 45000)."),
            QStringLiteral("kBps")},
        {QStringLiteral("ftp-host"), QStringLiteral("FTP server (control port 21; default 127.0.0.1)."),
            QStringLiteral("host"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("and-ftp-host"), QStringLiteral("Another FTP server of the job; repeatable, as --and-server."),
            QStringLiteral("host")},
        {QStringLiteral("ftp-user"),
            QStringLiteral("FTP user (default: anonymous); the password comes from BROV_HOST_FTP_PASSWORD."),
            QStringLiteral("name")},
        {QStringLiteral("ftp-mode"), QStringLiteral("FTP transfer mode: passive (default) or active."),
            QStringLiteral("mode"), QStringLiteral("passive")},
    });
#ifdef BROV_HOST_FAST_FOR_TEST
    // brov_host_fast, the tests' build: a scheduling pass every N ms.
    parser.addOption({QStringLiteral("pass-ms"),
        QStringLiteral("Test build only: the scheduling pass every N ms instead of every 5 s."), QStringLiteral("ms")});
    parser.addOption({QStringLiteral("outage-try-ms"),
        QStringLiteral("Test build only: an outage costs a try every N ms instead of every 10 minutes."),
        QStringLiteral("ms")});
#endif
    parser.addPositionalArgument(QStringLiteral("command"), QStringLiteral("upload, download, download-dir or intake"));
    parser.addPositionalArgument(
        QStringLiteral("paths"), QStringLiteral("files or folders"), QStringLiteral("paths..."));
    CommandLine::process(parser, app.arguments());
    g_showDebug = parser.isSet(QStringLiteral("show-debug"));

    const QStringList args = parser.positionalArguments();
    if (args.size() < 2) {
        std::fprintf(stderr, "%s", qPrintable(parser.helpText()));
        return 2;
    }

#ifdef BROV_HOST_FAST_FOR_TEST
    // The test build's timers: each option a positive number of milliseconds.
    const std::pair<const char*, void (*)(int)> timers[] = {
        {"pass-ms", [](int ms) { BrovClientPrivate::SetTimerIntervalsForTest(ms, 2000); }},
        {"outage-try-ms", [](int ms) { BrovOutages::SetTryPeriodForTest(ms); }},
    };
    for (const auto& timer : timers) {
        const QString name = QLatin1String(timer.first);
        if (!parser.isSet(name))
            continue;
        bool ok = false;
        const int ms = parser.value(name).toInt(&ok);
        if (!ok || ms <= 0) {
            std::fprintf(stderr, "brov_host: --%s wants a number of milliseconds\n", timer.first);
            return 2;
        }
        timer.second(ms);
    }
#endif

    HostOptions options;
    const QStringList servers
        = QStringList{parser.value(QStringLiteral("server"))} + parser.values(QStringLiteral("and-server"));
    for (const QString& server : servers) {
        if (server.lastIndexOf(QLatin1Char(':')) <= 0) {
            std::fprintf(stderr, "brov_host: --server wants host:port\n");
            return 2;
        }
    }
    const QString server = servers.first();
    const int colon = server.lastIndexOf(QLatin1Char(':'));
    options.config.stBrovConfig.strHost = server.left(colon);
    options.config.stBrovConfig.strPort = server.mid(colon + 1);
    options.config.stBrovConfig.strUserName = parser.value(QStringLiteral("user"));
    options.config.strId = QStringLiteral("brov_host");
    options.config.strUserPath = parser.value(QStringLiteral("user-path"));
    options.config.strAppKey = parser.value(QStringLiteral("app-key"));
    options.config.nVerify = parser.value(QStringLiteral("verify")).toInt();
    options.config.bReplace = parser.isSet(QStringLiteral("replace"));
    if (parser.isSet(QStringLiteral("retries")))
        options.config.retryNum = parser.value(QStringLiteral("retries")).toLongLong();
    if (parser.isSet(QStringLiteral("max-rate"))) {
        options.config.stBrovConfig.dMaxSendRate = parser.value(QStringLiteral("max-rate")).toDouble();
        options.config.stBrovConfig.dRemoteMaxSendRate = options.config.stBrovConfig.dMaxSendRate;
    }
    const QString method = parser.value(QStringLiteral("method"));
    if (method == QLatin1String("aspera")) {
        options.config.eUploadMethod = TM_ASPERA;
        options.config.eDownloadMethod = TM_ASPERA;
    } else if (method == QLatin1String("ftp")) {
        options.config.eUploadMethod = TM_FTP;
        options.config.eDownloadMethod = TM_FTP;
        BrovFtpSettings& ftp = options.config.stFtpSettings;
        ftp.strHost = parser.value(QStringLiteral("ftp-host"));
        ftp.strPort = QStringLiteral("21");
        ftp.strUser = parser.value(QStringLiteral("ftp-user"));
        // Not on the command line, where every user of the machine sees it.
        ftp.strPassword = qEnvironmentVariable("BROV_HOST_FTP_PASSWORD");
        ftp.nTransferMode = parser.value(QStringLiteral("ftp-mode")) == QLatin1String("active") ? 0 : 1;
    } else if (method != QLatin1String("brov")) {
        std::fprintf(stderr, "brov_host: --method wants brov, ftp or aspera\n");
        return 2;
    }
    BrovAsperaSettings& aspera = options.config.stAsperaSettings;
    aspera.strHost = options.config.stBrovConfig.strHost;
    aspera.strPort = options.config.stBrovConfig.strPort;
    aspera.strUser = options.config.stBrovConfig.strUserName;
    if (parser.isSet(QStringLiteral("aspera-rate"))) {
        aspera.nTargetRate = parser.value(QStringLiteral("aspera-rate")).toLongLong();
        aspera.nRemoteTargetRate = aspera.nTargetRate;
    }
    if (parser.isSet(QStringLiteral("mss")))
        options.config.stBrovConfig.nMss = parser.value(QStringLiteral("mss")).toInt();
    options.concurrency
        = parser.isSet(QStringLiteral("concurrency")) ? parser.value(QStringLiteral("concurrency")).toInt() : 1;
    options.timeoutSeconds = parser.value(QStringLiteral("timeout")).toInt();
    options.printProgress = !parser.isSet(QStringLiteral("quiet-progress"));
    options.verbose = parser.isSet(QStringLiteral("verbose"));
    options.remote = parser.value(QStringLiteral("remote"));
    options.pauseAfterMs
        = parser.isSet(QStringLiteral("pause-after-ms")) ? parser.value(QStringLiteral("pause-after-ms")).toInt() : -1;
    options.resumeAfterMs = parser.value(QStringLiteral("resume-after-ms")).toInt();
    options.cancelNames = parser.values(QStringLiteral("cancel"));
    options.priorityNames = parser.values(QStringLiteral("priority"));
    options.local = parser.value(QStringLiteral("local"));

    // Every server of the job: the file tasks' own (the FTP hosts with
    // --method ftp, whose listings stay with the first --server), each with
    // the folder a download from it lands in.
    QList<QPair<BrovTransConfig, QString>> endpoints;
    const QString local = QFileInfo(options.local).absoluteFilePath();
    if (method == QLatin1String("ftp")) {
        const QStringList hosts
            = QStringList{parser.value(QStringLiteral("ftp-host"))} + parser.values(QStringLiteral("and-ftp-host"));
        for (const QString& host : hosts) {
            BrovTransConfig config = options.config;
            config.stFtpSettings.strHost = host;
            endpoints.append({config, hosts.size() > 1 ? QDir(local).filePath(host) : local});
        }
    } else {
        for (const QString& each : servers) {
            BrovTransConfig config = options.config;
            const int at = each.lastIndexOf(QLatin1Char(':'));
            config.stBrovConfig.strHost = each.left(at);
            config.stBrovConfig.strPort = each.mid(at + 1);
            config.stAsperaSettings.strHost = config.stBrovConfig.strHost;
            config.stAsperaSettings.strPort = config.stBrovConfig.strPort;
            const QString label = QStringLiteral("%1_%2").arg(config.stBrovConfig.strHost, config.stBrovConfig.strPort);
            endpoints.append({config, servers.size() > 1 ? QDir(local).filePath(label) : local});
        }
    }

    const QString command = args[0];
    QList<BrovTransTask> tasks;
    if (command == QLatin1String("intake")) {
        if (args.size() != 3) {
            std::fprintf(stderr, "brov_host: intake wants a local folder and a remote folder\n");
            return 2;
        }
        options.intakeOnly = true;
        tasks << MakeHostTask(options, CT_UPLOADDIR, QString(), args[1], args[2]);
    } else if (command == QLatin1String("upload") || command == QLatin1String("download")
        || command == QLatin1String("download-dir")) {
        for (const auto& endpoint : qAsConst(endpoints)) {
            HostOptions each = options;
            each.config = endpoint.first;
            for (const QString& path : args.mid(1)) {
                const QFileInfo info(path);
                if (command == QLatin1String("download"))
                    tasks << MakeHostTask(each, CT_DOWNLOAD, path, options.remote, endpoint.second);
                else if (command == QLatin1String("download-dir"))
                    tasks << MakeHostTask(
                        each, CT_LIST, QString(), BROV::BrovBase::pathJoin(options.remote, path), endpoint.second);
                else if (info.isDir())
                    tasks << MakeHostTask(each, CT_UPLOADDIR, QString(), info.absoluteFilePath(), options.remote);
                else
                    tasks << MakeHostTask(each, CT_UPLOAD, info.fileName(), info.absolutePath(), options.remote);
            }
        }
    } else {
        std::fprintf(stderr, "brov_host: unknown command %s\n", qPrintable(command));
        return 2;
    }
    RefuseSamePlace(tasks);

    // Redrawn in place only on a terminal that nothing else writes to
    // unasked: debug messages on the same terminal would break the block, and
    // warnings for it are held until the next redraw.
    const bool stderrIsTerminal = ::isatty(STDERR_FILENO) == 1;
    if (options.verbose || options.intakeOnly || !options.printProgress) {
        options.viewMode = ProgressView::Mode::EventsOnly;
    } else if (CapableTerminal(STDOUT_FILENO) && !(g_showDebug && stderrIsTerminal)) {
        options.viewMode = ProgressView::Mode::InPlace;
        options.terminalSize = TerminalSize;
        if (stderrIsTerminal)
            options.takeWarnings = TakeHeldWarnings;
    }
    {
        QMutexLocker lock(&g_messageMutex);
        g_holdWarnings = bool(options.takeWarnings);
    }
    Host host(options);
    const int code = host.Run(tasks);
    {
        QMutexLocker lock(&g_messageMutex);
        g_holdWarnings = false;
    }
    for (const QString& warning : TakeHeldWarnings())
        std::fprintf(stderr, "%s\n", qPrintable(warning));
    return code;
}
