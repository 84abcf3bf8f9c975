// Downloads one large file from a local sendfile peer through HttpGet (the
// engine of the launcher's package, qor_update's installer and the second
// line's downloads) and through the curl program, in the same run, round
// after round, and prints each one's throughput (median and range), its
// ratio to curl, the CPU time it took and its peak resident memory.
//
//   httpget_bench [--size-mib N] [--rounds R] [--dir PATH] [--only NAME,...]
//
// Contenders, each at its defaults and in a process of its own:
//   curl          curl -s -S -f -o TARGET URL
//   httpget       as the second line's client downloads (no md5 asked, 30 s
//                 without a byte ends it)
//   httpget-md5   as the launcher and qor_update download (the offered md5
//                 checked before the file is put in place)
// A line before the table gives the md5 speed of this machine alone: a
// download that checks its md5 cannot go faster.
//
// The peer is sendfile_peer.py beside this program (the kernel sends the
// body), started for the run and ended with it, also when the benchmark is
// killed. The files live in a temporary folder below --dir (default:
// TMPDIR); each download is removed, and the disk synced, before the next
// one starts.

#include <command_line.h>
#include "download_bench_kit.h"
#include "httpget.h"
#include "peer_process.h"
#include "update_rules.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <QUrl>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

using namespace download_bench;

// The second line's client gives up after this long without a byte.
constexpr int kNbsTimeoutMs = 30000;
// qor_update's.
constexpr int kUpdateTimeoutMs = 60000;

// MD5 of 256 MiB held in memory, in MiB/s.
double md5Speed()
{
    const QByteArray block(256 * 1024 * 1024, 'x');
    const auto start = std::chrono::steady_clock::now();
    QCryptographicHash::hash(block, QCryptographicHash::Md5);
    return 256 / secondsSince(start);
}

// The child's side: one download, as its program makes it. Exit status 0
// once the file is in place.
int fetch(const QString &url, const QString &target, const QString &kind, const QByteArray &md5)
{
    HttpGet::Options options;
    if (kind == QLatin1String("httpget-md5")) {
        options.timeoutMs = kUpdateTimeoutMs;
        options.followRedirects = false;
        options.md5 = md5;
    } else {
        options.timeoutMs = kNbsTimeoutMs;
    }
    QString error;
    HttpGet *get = qor_loader::prepareDownload(url, target, options, nullptr, &error);
    if (!get) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QObject::connect(get, &HttpGet::finished, qApp, &QCoreApplication::quit);
    get->start();
    QCoreApplication::exec();
    const bool ok = get->ok();
    if (!ok)
        std::fprintf(stderr, "%s: %s\n", qPrintable(kind), qPrintable(get->failure()));
    delete get;
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription("HttpGet download throughput beside curl.");
    parser.addHelpOption();
    parser.addOptions({
        {"size-mib", "Size of the file in MiB (default 1024).", "n", "1024"},
        {"rounds", "Downloads per contender (default 5).", "n", "5"},
        {"dir", "Folder for the temporary files (default: TMPDIR).", "path"},
        {"only", "Run only these contenders (curl, httpget, httpget-md5; comma-separated).", "names"},
    });
    // The child's side, started by the benchmark itself.
    for (const auto &[name, value] : {std::pair{"fetch", "url"}, {"to", "path"}, {"as", "kind"}, {"md5", "hex"}}) {
        QCommandLineOption option(name, QString(), value);
        option.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(option);
    }
    CommandLine::process(parser, app.arguments());
    if (parser.isSet("fetch"))
        return fetch(parser.value("fetch"), parser.value("to"), parser.value("as"), parser.value("md5").toLatin1());

    const qint64 size = parser.value("size-mib").toLongLong() * 1024 * 1024;
    const int rounds = std::max(1, parser.value("rounds").toInt());
    QStringList names{"curl", "httpget", "httpget-md5"};
    if (parser.isSet("only")) {
        const QStringList only = parser.value("only").split(',');
        names.erase(std::remove_if(names.begin(), names.end(), [&](const QString &n) { return !only.contains(n); }),
                    names.end());
        if (names.isEmpty()) {
            std::fprintf(stderr, "unknown contender\n");
            return 2;
        }
    }

    QTemporaryDir dir(parser.isSet("dir") ? parser.value("dir") + "/httpget_bench-XXXXXX" : QString());
    const QString source = dir.filePath("source.bin");
    const QString target = dir.filePath("target.bin");
    std::printf("httpget_bench: %lld MiB, %d rounds, files in %s\n", size >> 20, rounds, qPrintable(dir.path()));
    QByteArray md5;
    if (!dir.isValid() || size <= 0 || !makeFile(source, size, &md5)) {
        std::fprintf(stderr, "cannot make the source file\n");
        return 1;
    }
    PeerProcess peer;
    unsigned port = 0;
    const PeerStart started = StartUntilReady(
        peer, "/usr/bin/python3", {QCoreApplication::applicationDirPath() + "/sendfile_peer.py", source},
        [&port](const QByteArray &line) {
            if (line.startsWith("port "))
                port = line.mid(5).toUInt();
        },
        10000, 10000);
    if (started != PeerStart::Ready || port == 0) {
        std::fprintf(stderr, "cannot start the peer\n");
        return 1;
    }
    for (const char *name : {"http_proxy", "https_proxy", "all_proxy", "ALL_PROXY", "HTTP_PROXY", "HTTPS_PROXY"})
        qunsetenv(name);
    const std::string url = QString("http://127.0.0.1:%1/source.bin").arg(port).toStdString();
    const std::string self = QCoreApplication::applicationFilePath().toStdString();

    std::printf("md5 alone: %.0f MiB/s (what a download that checks its md5 cannot pass)\n", md5Speed());
    std::map<QString, std::vector<double>> seconds, cpu;
    std::map<QString, double> peak;
    for (int round = 0; round < rounds; ++round) {
        for (const QString &name : names) {
            std::vector<std::string> args = name == "curl"
                ? std::vector<std::string>{"curl", "-s", "-S", "-f", "--noproxy", "*", "-o", target.toStdString(), url}
                : std::vector<std::string>{self, "--fetch", url, "--to", target.toStdString(), "--as",
                                           name.toStdString(), "--md5", md5.toStdString()};
            const ProgramRun r = runProgram(args);
            if (r.seconds < 0 || QFile(target).size() != size) {
                std::fprintf(stderr, "%s: download failed\n", qPrintable(name));
                return 1;
            }
            seconds[name].push_back(r.seconds);
            cpu[name].push_back(r.cpuSeconds);
            peak[name] = std::max(peak[name], r.peakMiB);
            // The next one starts on a quiet disk, not behind this one's
            // write-back.
            QFile::remove(target);
            ::sync();
        }
    }
    const double mib = double(size) / (1024 * 1024);
    const double curlMedian = seconds.count("curl") ? median(seconds["curl"]) : 0;
    std::printf("%-12s %12s %14s %14s %10s %13s\n", "", "median MiB/s", "range MiB/s", "ratio to curl",
                "CPU s", "peak RSS MiB");
    for (const QString &name : names) {
        const auto &times = seconds[name];
        const double med = median(times);
        const auto [fastest, slowest] = std::minmax_element(times.begin(), times.end());
        const QString range = QString("%1-%2").arg(mib / *slowest, 0, 'f', 0).arg(mib / *fastest, 0, 'f', 0);
        std::printf("%-12s %12.0f %14s %14.2f %10.2f %13.1f\n", qPrintable(name), mib / med, qPrintable(range),
                    curlMedian > 0 ? curlMedian / med : 0.0, median(cpu[name]), peak[name]);
    }
    StopPeer(peer, 5000);
    return 0;
}
