// brov_ftp_bench: the user's FTP road beside lftp and curl. One large file is
// uploaded and downloaded by brov_host (the program beside this one) with
// --method ftp and its defaults otherwise: the 5 s passes, the 2 s progress
// reports, the user's data/com.qor.users.ini beside it; lftp (`put`, `get`)
// and curl move the same file to and from the same vsftpd in the same run.
//
//   brov_ftp_bench [--size MiB] [--rounds N] [--dir FOLDER] [--address IP] [--load N]
//
// Needs root (vsftpd, on port 21 of a free loopback address, since brov_host
// always connects to 21), curl and lftp. Files live in FOLDER (default /dev/shm).
// --load N runs N busy loops while it measures (a busy machine).
//
// Figures per transfer, in seconds:
//   time    brov_host: its file phase, from the task's announcement
//           (SigCreate, at the first 5 s pass) to its finish: connection,
//           log-in, checks, the bytes, the final sync and the rename; lftp
//           and curl: their whole run (connection, log-in, the bytes);
//   +sync   lftp's and curl's download with its file synced after (brov_host
//           syncs before it renames), as `sync FILE` tells it;
// and in MB/s:
//   steady  brov_host: the bytes after its first progress report over the
//           time from that report to its finish (both as it prints them with
//           --verbose, the only option added); none when the file ended
//           before the first report, which comes within 2 s of the start
//           (take a larger --size). The report is stamped when brov_host
//           receives it, a little after the session measured it: for a file
//           that moves in a few seconds this figure runs high;
//   server  what vsftpd logs for the transfer's data connection, the same
//           yardstick for both;
//   curl    curl's own average.
// Every file that arrives is compared with the source. Each client uploads
// and then downloads its own copy, which is removed afterwards (at most three
// copies of the file exist at once); the rounds take turns at who goes
// first. Medians with their range and the ratios brov_host / lftp and
// brov_host / curl end the run. Keep --dir on a disk for the download's
// sync to count.

#include <command_line.h>
#include "ftppeers.h"
#include "peer_process.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QVector>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include <unistd.h>

namespace {

const QString kName = QStringLiteral("bench.bin");
const QString kCurlName = QStringLiteral("curl.bin");
const QString kLftpName = QStringLiteral("lftp.bin");
const QString kRemote = QStringLiteral("/pub/bench");

bool WriteSource(const QString& path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator(7).fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
    for (qint64 left = size; left > 0; left -= block.size()) {
        block[1] = char(left >> 20);
        if (f.write(block.constData(), qMin<qint64>(left, block.size())) < 0)
            return false;
    }
    return f.flush();
}

bool Same(const QString& a, const QString& b)
{
    return QProcess::execute(QStringLiteral("/usr/bin/cmp"), {QStringLiteral("-s"), a, b}) == 0;
}

QVector<double> Sorted(QVector<double> values)
{
    values.erase(std::remove_if(values.begin(), values.end(), [](double v) { return v <= 0; }), values.end());
    std::sort(values.begin(), values.end());
    return values;
}

double Median(const QVector<double>& values)
{
    const QVector<double> sorted = Sorted(values);
    return sorted.isEmpty() ? 0.0 : sorted.at(sorted.size() / 2);
}

// "median (lowest-highest)" of times in seconds.
QString Spread(const QVector<double>& values)
{
    const QVector<double> sorted = Sorted(values);
    if (sorted.isEmpty())
        return QStringLiteral("-");
    return QStringLiteral("%1 (%2-%3)")
        .arg(sorted.at(sorted.size() / 2), 0, 'f', 2)
        .arg(sorted.first(), 0, 'f', 2)
        .arg(sorted.last(), 0, 'f', 2);
}

// The time `sync FILE` takes: what is left to write of it.
double SyncTime(const QString& path)
{
    QElapsedTimer clock;
    clock.start();
    QProcess::execute(QStringLiteral("/bin/sync"), {path});
    return clock.nsecsElapsed() / 1e9;
}

// A figure, or "-" where there is none (a file that ended before brov_host's
// first report has no steady rate: take a larger --size).
QString Figure(double value, int decimals = 1)
{
    return value > 0 ? QString::number(value, 'f', decimals) : QStringLiteral("-");
}

// What vsftpd logged for the latest transfer of that kind ("UPLOAD" or
// "DOWNLOAD") since `from`, in MB/s; 0 when there is none.
double ServerRate(const QString& log, qint64& from, const char* kind)
{
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly) || !file.seek(from))
        return 0;
    const QRegularExpression line(QStringLiteral("OK %1: .*, ([0-9.]+)Kbyte/sec").arg(QLatin1String(kind)));
    double rate = 0;
    while (!file.atEnd()) {
        const QRegularExpressionMatch m = line.match(QString::fromUtf8(file.readLine()));
        if (m.hasMatch())
            rate = m.captured(1).toDouble() * 1024 / 1e6;
    }
    from = file.pos();
    return rate;
}

// The upload chunk of the user's settings beside brov_host; the engine writes
// 100 when there is none.
QString UserChunk()
{
    const QSettings ini(
        QCoreApplication::applicationDirPath() + QStringLiteral("/data/com.qor.users.ini"), QSettings::IniFormat);
    return ini.value(QStringLiteral("qor.ftp/buffersize"), QStringLiteral("100 (default)")).toString();
}

struct HostRun
{
    bool ok = false;
    double steady = 0; // 0: no report before the end
    double phase = 0; // s from SigCreate to SigFinish
    QString error;
};

// One brov_host job; its --verbose lines carry each report's offset and the
// finish, stamped with the job's time.
HostRun RunHost(const QString& program, const QString& folder, const QStringList& arguments, qint64 size)
{
    HostRun run;
    PeerProcess host;
    host.setWorkingDirectory(folder);
    host.setProcessChannelMode(QProcess::MergedChannels);
    host.start(program, arguments);
    if (!host.waitForFinished(30 * 60 * 1000) || host.exitStatus() != QProcess::NormalExit) {
        host.kill();
        host.waitForFinished();
        run.error = QStringLiteral("brov_host did not end");
        return run;
    }
    const QString out = QString::fromUtf8(host.readAll());
    if (host.exitCode() != 0) {
        run.error = QStringLiteral("brov_host exit code %1: %2").arg(host.exitCode()).arg(out.right(400).trimmed());
        return run;
    }
    const QRegularExpression report(QStringLiteral("^\\[ *([0-9.]+)\\] SigTaskProgress id=\\S+ name=\".*\" "
                                                   "offset=([0-9]+) total=[0-9]+ .* status=0x([0-9a-f]+)"),
        QRegularExpression::MultilineOption);
    const QRegularExpression finish(
        QStringLiteral("^\\[ *([0-9.]+)\\] SigFinish "), QRegularExpression::MultilineOption);
    const QRegularExpression create(
        QStringLiteral("^\\[ *([0-9.]+)\\] SigCreate "), QRegularExpression::MultilineOption);
    double firstAt = -1;
    qint64 firstDone = 0;
    for (auto it = report.globalMatch(out); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        if (m.captured(2).toLongLong() > 0 && m.captured(3) != QLatin1String("1000")) {
            firstAt = m.captured(1).toDouble();
            firstDone = m.captured(2).toLongLong();
            break;
        }
    }
    const QRegularExpressionMatch end = finish.match(out);
    if (!end.hasMatch()) {
        run.error = QStringLiteral("no finish in brov_host's output");
        return run;
    }
    const double endAt = end.captured(1).toDouble();
    const QRegularExpressionMatch created = create.match(out);
    if (created.hasMatch())
        run.phase = endAt - created.captured(1).toDouble();
    if (firstAt >= 0 && endAt > firstAt)
        run.steady = (size - firstDone) / 1e6 / (endAt - firstAt);
    run.ok = true;
    return run;
}

// curl's own average in MB/s and its whole time in s; 0 on failure.
double RunCurl(const QStringList& arguments, const char* speed, double* seconds, QString* error)
{
    PeerProcess curl;
    curl.start(QStringLiteral("/usr/bin/curl"),
        QStringList{QStringLiteral("-sS"), QStringLiteral("-w"),
            QStringLiteral("%{%1} %{time_total}").arg(QLatin1String(speed))}
            + arguments);
    *seconds = 0;
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0) {
        *error = QString::fromLocal8Bit(curl.readAllStandardError()).trimmed();
        return 0;
    }
    const QStringList figures = QString::fromLatin1(curl.readAllStandardOutput()).trimmed().split(QLatin1Char(' '));
    *seconds = figures.value(1).toDouble();
    return figures.value(0).toDouble() / 1e6;
}

// lftp's whole run of one command in s; 0 on failure.
double RunLftp(const QString& command, const QString& address, QString* error)
{
    QElapsedTimer clock;
    clock.start();
    PeerProcess lftp;
    lftp.start(QStringLiteral("/usr/bin/lftp"),
        {QStringLiteral("-e"), command + QStringLiteral("; quit"), QStringLiteral("ftp://anonymous:x@%1").arg(address)});
    if (!lftp.waitForFinished(-1) || lftp.exitStatus() != QProcess::NormalExit || lftp.exitCode() != 0) {
        *error = QString::fromLocal8Bit(lftp.readAllStandardError()).trimmed();
        return 0;
    }
    return clock.nsecsElapsed() / 1e9;
}

// N busy loops, ended with the bench.
class Load
{
public:
    explicit Load(int loops)
    {
        for (int i = 0; i < loops; ++i) {
            auto p = std::make_unique<PeerProcess>();
            p->start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("while :; do :; done")});
            if (p->waitForStarted())
                m_loops.push_back(std::move(p));
        }
    }
    ~Load()
    {
        for (auto& p : m_loops) {
            p->kill();
            p->waitForFinished();
        }
    }

private:
    std::vector<std::unique_ptr<PeerProcess>> m_loops;
};

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("brov_host over FTP beside curl against vsftpd"));
    parser.addHelpOption();
    parser.addOptions({
        {QStringLiteral("size"), QStringLiteral("File size in MiB (default 2048)."), QStringLiteral("MiB"),
            QStringLiteral("2048")},
        {QStringLiteral("rounds"), QStringLiteral("Rounds of each transfer (default 3)."), QStringLiteral("N"),
            QStringLiteral("3")},
        {QStringLiteral("dir"), QStringLiteral("Folder for the files of both ends (default /dev/shm)."),
            QStringLiteral("FOLDER"), QStringLiteral("/dev/shm")},
        {QStringLiteral("address"), QStringLiteral("Loopback address for vsftpd on port 21 (default: a free one)."),
            QStringLiteral("IP")},
        {QStringLiteral("load"), QStringLiteral("Busy loops running while it measures (default 0)."),
            QStringLiteral("N"), QStringLiteral("0")},
    });
    CommandLine::process(parser, app.arguments());
    if (::geteuid() != 0) {
        std::fprintf(stderr, "brov_ftp_bench: vsftpd needs root\n");
        return 2;
    }
    const QString program = QCoreApplication::applicationDirPath() + QStringLiteral("/brov_host");
    if (!QFileInfo(program).isExecutable()) {
        std::fprintf(stderr, "brov_ftp_bench: no %s\n", qPrintable(program));
        return 2;
    }
    if (QDir(parser.value(QStringLiteral("dir"))).exists())
        qputenv("TMPDIR", QFile::encodeName(parser.value(QStringLiteral("dir"))));
    const qint64 size = parser.value(QStringLiteral("size")).toLongLong() << 20;
    const int rounds = qMax(1, parser.value(QStringLiteral("rounds")).toInt());
    const QString address
        = parser.isSet(QStringLiteral("address")) ? parser.value(QStringLiteral("address")) : freeLoopbackAddress(21);
    if (address.isEmpty()) {
        std::fprintf(stderr, "brov_ftp_bench: no loopback address with port 21 free\n");
        return 2;
    }

    QTemporaryDir scratch;
    const QString source = scratch.filePath(kName);
    const QString down = scratch.filePath(QStringLiteral("down"));
    const QString curlDown = scratch.filePath(QStringLiteral("curl.down"));
    const QString lftpDown = scratch.filePath(QStringLiteral("lftp.down"));
    QDir().mkpath(down);
    VsftpdPeer peer;
    if (!peer.start(address, 0, 21)) {
        std::fprintf(stderr, "brov_ftp_bench: %s\n", qPrintable(peer.errorString()));
        return 2;
    }
    if (!WriteSource(source, size)) {
        std::fprintf(stderr, "brov_ftp_bench: cannot write %s\n", qPrintable(source));
        return 2;
    }
    const QString remoteDir = peer.pubDir() + QStringLiteral("/bench");
    const QString url = QStringLiteral("ftp://%1/pub/bench/").arg(address);
    const QString chunk = UserChunk();
    std::printf("brov_ftp_bench: %lld MiB file, %d rounds, vsftpd on %s:21, upload chunk %s KiB, %s busy loops\n",
        size >> 20, rounds, qPrintable(address), qPrintable(chunk), qPrintable(parser.value(QStringLiteral("load"))));
    std::fflush(stdout);

    const QStringList common = {QStringLiteral("--method"), QStringLiteral("ftp"), QStringLiteral("--ftp-host"),
        address, QStringLiteral("--remote"), kRemote, QStringLiteral("--verbose")};
    qint64 logPos = 0;
    QVector<double> upSteady, upServer, upCurl, upCurlServer, downSteady, downServer, downCurl, downCurlServer;
    // Times in s by direction: brov_host's file phase, lftp's and curl's runs,
    // and the downloads of lftp and curl with their sync.
    QVector<double> upHostTime, upLftpTime, upCurlTime, downHostTime, downLftpTime, downLftpSynced, downCurlTime,
        downCurlSynced;
    bool allOk = true;
    auto line = [&](const char* what, const char* who, double seconds, double synced, double rate, double server,
                    const QString& note) {
        std::printf("  %-8s %-9s %6s s  +sync %6s s  %8s MB/s  (server %7.1f)%s\n", what, who,
            qPrintable(Figure(seconds, 2)), qPrintable(Figure(synced, 2)), qPrintable(Figure(rate)), server,
            qPrintable(note));
        std::fflush(stdout);
    };
    auto hostUp = [&] {
        // A fresh upload each time: the default verification would skip it.
        QDir(remoteDir).removeRecursively();
        const HostRun run
            = RunHost(program, scratch.path(), common + QStringList{QStringLiteral("upload"), source}, size);
        const double server = ServerRate(peer.logFile(), logPos, "UPLOAD");
        QString note = run.ok ? QString() : QStringLiteral("  failed: ") + run.error;
        if (run.ok && !Same(source, remoteDir + QLatin1Char('/') + kName))
            note = QStringLiteral("  failed: the uploaded file differs"), allOk = false;
        else if (run.ok && run.steady == 0)
            note = QStringLiteral("  (ended before the first report)");
        allOk = allOk && run.ok;
        line("upload", "brov_host", run.phase, 0, run.steady, server, note);
        upSteady << run.steady;
        upServer << server;
        upHostTime << (run.ok ? run.phase : 0);
    };
    auto curlUp = [&] {
        QString error;
        double seconds = 0;
        const double rate
            = RunCurl({QStringLiteral("--ftp-create-dirs"), QStringLiteral("-T"), source, url + kCurlName},
                "speed_upload", &seconds, &error);
        const double server = ServerRate(peer.logFile(), logPos, "UPLOAD");
        line("upload", "curl", seconds, 0, rate, server, rate > 0 ? QString() : QStringLiteral("  failed: ") + error);
        upCurl << rate;
        upCurlServer << server;
        upCurlTime << seconds;
    };
    auto lftpUp = [&] {
        QString error;
        const double seconds = RunLftp(
            QStringLiteral("mkdir -p -f %1; put %2 -o %1/%3").arg(kRemote, source, kLftpName), address, &error);
        const double server = ServerRate(peer.logFile(), logPos, "UPLOAD");
        line("upload", "lftp", seconds, 0, seconds > 0 ? size / 1e6 / seconds : 0, server,
            seconds > 0 ? QString() : QStringLiteral("  failed: ") + error);
        upLftpTime << seconds;
    };
    auto hostDown = [&] {
        QFile::remove(down + QLatin1Char('/') + kName);
        const HostRun run = RunHost(program, scratch.path(),
            common + QStringList{QStringLiteral("--local"), down, QStringLiteral("download"), kName}, size);
        const double server = ServerRate(peer.logFile(), logPos, "DOWNLOAD");
        QString note = run.ok ? QString() : QStringLiteral("  failed: ") + run.error;
        if (run.ok && !Same(source, down + QLatin1Char('/') + kName))
            note = QStringLiteral("  failed: the downloaded file differs"), allOk = false;
        else if (run.ok && run.steady == 0)
            note = QStringLiteral("  (ended before the first report)");
        allOk = allOk && run.ok;
        line("download", "brov_host", run.phase, run.phase, run.steady, server, note);
        downSteady << run.steady;
        downServer << server;
        downHostTime << (run.ok ? run.phase : 0);
        QFile::remove(down + QLatin1Char('/') + kName);
        QDir(remoteDir).removeRecursively();
    };
    auto curlDownload = [&] {
        QString error;
        double seconds = 0;
        double rate
            = RunCurl({QStringLiteral("-o"), curlDown, url + kCurlName}, "speed_download", &seconds, &error);
        const double synced = rate > 0 ? seconds + SyncTime(curlDown) : 0;
        const double server = ServerRate(peer.logFile(), logPos, "DOWNLOAD");
        if (rate > 0 && !Same(source, curlDown))
            rate = 0, seconds = 0, error = QStringLiteral("the downloaded file differs");
        line("download", "curl", seconds, synced, rate, server,
            rate > 0 ? QString() : QStringLiteral("  failed: ") + error);
        downCurl << rate;
        downCurlServer << server;
        downCurlTime << seconds;
        downCurlSynced << synced;
        QFile::remove(curlDown);
        QFile::remove(remoteDir + QLatin1Char('/') + kCurlName);
    };
    auto lftpDownload = [&] {
        QString error;
        double seconds = RunLftp(QStringLiteral("get %1/%2 -o %3").arg(kRemote, kLftpName, lftpDown), address, &error);
        const double synced = seconds > 0 ? seconds + SyncTime(lftpDown) : 0;
        const double server = ServerRate(peer.logFile(), logPos, "DOWNLOAD");
        if (seconds > 0 && !Same(source, lftpDown))
            seconds = 0, error = QStringLiteral("the downloaded file differs");
        line("download", "lftp", seconds, synced, seconds > 0 ? size / 1e6 / seconds : 0, server,
            seconds > 0 ? QString() : QStringLiteral("  failed: ") + error);
        downLftpTime << seconds;
        downLftpSynced << synced;
        QFile::remove(lftpDown);
        QFile::remove(remoteDir + QLatin1Char('/') + kLftpName);
    };

    {
        Load load(parser.value(QStringLiteral("load")).toInt());
        using Step = std::function<void()>;
        for (int round = 1; round <= rounds; ++round) {
            std::printf("round %d\n", round);
            const QList<Step> steps = round % 2 == 1
                ? QList<Step>{hostUp, hostDown, curlUp, curlDownload, lftpUp, lftpDownload}
                : QList<Step>{lftpUp, lftpDownload, curlUp, curlDownload, hostUp, hostDown};
            for (const Step& step : steps)
                step();
        }
    }
    peer.stop();

    std::printf("medians of %d rounds (steady: of the rounds that have one), MB/s; ratio brov_host / curl:\n",
        rounds);
    auto summary = [](const char* what, const QVector<double>& steady, const QVector<double>& server,
                       const QVector<double>& curl, const QVector<double>& curlServer) {
        const double s = Median(steady), sv = Median(server), c = Median(curl), cs = Median(curlServer);
        std::printf("  %-8s steady %7s  curl %7.1f  ratio %4s;  server log: %7.1f  curl %7.1f  ratio %.2f\n", what,
            qPrintable(Figure(s)), c, qPrintable(Figure(c > 0 ? s / c : 0.0, 2)), sv, cs, cs > 0 ? sv / cs : 0.0);
    };
    summary("upload", upSteady, upServer, upCurl, upCurlServer);
    summary("download", downSteady, downServer, downCurl, downCurlServer);
    std::printf("times in s, median (lowest-highest); brov_host: its file phase, the others: their whole run:\n");
    auto times = [](const char* what, const QVector<double>& host, const QVector<double>& lftp,
                     const QVector<double>& curl) {
        const double h = Median(host), l = Median(lftp), c = Median(curl);
        std::printf("  %-15s brov_host %-17s  lftp %-17s  curl %-17s  ratio to lftp %4s, to curl %4s\n", what,
            qPrintable(Spread(host)), qPrintable(Spread(lftp)), qPrintable(Spread(curl)),
            qPrintable(Figure(l > 0 ? h / l : 0.0, 2)), qPrintable(Figure(c > 0 ? h / c : 0.0, 2)));
    };
    times("upload", upHostTime, upLftpTime, upCurlTime);
    times("download", downHostTime, downLftpTime, downCurlTime);
    times("download +sync", downHostTime, downLftpSynced, downCurlSynced);
    return allOk ? 0 : 1;
}
