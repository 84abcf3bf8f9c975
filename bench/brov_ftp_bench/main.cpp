// brov_ftp_bench: one large file uploaded and downloaded through BrovClient
// with the FTP method, beside curl moving the same file to and from the same
// vsftpd in the same run.
//
//   brov_ftp_bench [--size MiB] [--runs N] [--dir FOLDER]
//
// Needs root (vsftpd) and curl. Files live in FOLDER (default /dev/shm). A
// client's time runs from the dispatch of the task to SigFinish (the
// scheduling pass is shortened to 20 ms, so it is mostly the transfer; the
// session logs in once and stays); curl's from its start to its end. Every
// file that arrives is compared. Prints each run and the ratios of the best
// and the median runs (client / curl).

#include "brov_c.h"
#include "brov_c_p.h"
#include "brov_ftp_job.h"
#include "ftppeers.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <unistd.h>

namespace {

double MBps(qint64 bytes, qint64 ms)
{
    return ms > 0 ? bytes / 1e6 / (ms / 1000.0) : 0.0;
}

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

struct Runs {
    QList<qint64> ms;
    void Add(qint64 t)
    {
        if (t > 0)
            ms << t;
    }
    qint64 Best() const { return ms.isEmpty() ? -1 : *std::min_element(ms.begin(), ms.end()); }
    qint64 Median() const
    {
        QList<qint64> s = ms;
        std::sort(s.begin(), s.end());
        return s.isEmpty() ? -1 : s.at(s.size() / 2);
    }
};

// The host side: one client for every run, tasks dispatched as announced.
class Bench : public QObject {
public:
    explicit Bench(const QString& logConfig)
        : client(logConfig)
    {
        connect(&client, &BrovClient::SigCreate, this, [this](QList<BrovTransTask> tasks, BROVCMDTYPE type) {
            clock.start();
            client.DispatchTransTask(tasks, type);
        });
        connect(&client, &BrovClient::SigFinish, this, [this](BrovTransTask) { End(true); });
        connect(&client, &BrovClient::SigFailure, this, [this](BrovTransTask t) {
            error = t.strError;
            End(false);
        });
        connect(&client, &BrovClient::SigRetrans, this, [this](BrovTransTask t) {
            error = t.strError;
            End(false);
        });
    }

    // Milliseconds from dispatch to the end, -1 on failure.
    qint64 Run(const BrovTransTask& task)
    {
        ok = false;
        client.BuildTransferTask(task);
        QTimer::singleShot(600000, &loop, &QEventLoop::quit);
        loop.exec();
        return ok ? elapsed : -1;
    }

    BrovClient client;
    QString error;

private:
    void End(bool success)
    {
        elapsed = clock.elapsed();
        ok = success;
        loop.quit();
    }
    QEventLoop loop;
    QElapsedTimer clock;
    qint64 elapsed = -1;
    bool ok = false;
};

qint64 Curl(const QStringList& args, QString* error)
{
    QElapsedTimer clock;
    clock.start();
    QProcess curl;
    curl.start(QStringLiteral("/usr/bin/curl"), QStringList{QStringLiteral("-sS")} + args);
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0) {
        *error = QString::fromLocal8Bit(curl.readAllStandardError()).trimmed();
        return -1;
    }
    return clock.elapsed();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("BrovClient over FTP beside curl against vsftpd"));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("size"), QStringLiteral("File size in MiB (default 1024)."),
                      QStringLiteral("MiB"), QStringLiteral("1024")});
    parser.addOption({QStringLiteral("runs"), QStringLiteral("Runs of each transfer (default 3)."),
                      QStringLiteral("N"), QStringLiteral("3")});
    parser.addOption({QStringLiteral("dir"), QStringLiteral("Folder for the files of both ends (default /dev/shm)."),
                      QStringLiteral("FOLDER"), QStringLiteral("/dev/shm")});
    parser.process(app);
    if (::geteuid() != 0) {
        std::fprintf(stderr, "brov_ftp_bench: vsftpd needs root\n");
        return 2;
    }
    if (QDir(parser.value(QStringLiteral("dir"))).exists())
        qputenv("TMPDIR", QFile::encodeName(parser.value(QStringLiteral("dir"))));
    const qint64 size = parser.value(QStringLiteral("size")).toLongLong() << 20;
    const int runs = qMax(1, parser.value(QStringLiteral("runs")).toInt());

    QTemporaryDir scratch;
    const QString source = scratch.filePath(QStringLiteral("up/scene.bin"));
    QDir().mkpath(scratch.filePath(QStringLiteral("up")));
    QDir().mkpath(scratch.filePath(QStringLiteral("down")));
    // Quiet: errors only, to a file in the scratch folder.
    const QString logConfig = scratch.filePath(QStringLiteral("bench.log4cpp.properties"));
    {
        QFile f(logConfig);
        if (!f.open(QIODevice::WriteOnly))
            return 2;
        f.write("log4cpp.rootCategory=ERROR, A\nlog4cpp.appender.A=org.apache.log4j.FileAppender\n"
                "log4cpp.appender.A.fileName=" + QFile::encodeName(scratch.filePath("bench.log")) + "\n"
                "log4cpp.appender.A.layout=org.apache.log4j.PatternLayout\n"
                "log4cpp.appender.A.layout.ConversionPattern=%p %m%n\n");
    }

    VsftpdPeer peer;
    if (!peer.start()) {
        std::fprintf(stderr, "brov_ftp_bench: %s\n", qPrintable(peer.errorString()));
        return 2;
    }
    FtpJob::SetControlPortForTest(peer.port());
    BrovClientPrivate::SetTimerIntervalsForTest(20, 2000);
    if (!WriteSource(source, size)) {
        std::fprintf(stderr, "brov_ftp_bench: cannot write %s\n", qPrintable(source));
        return 2;
    }
    std::printf("brov_ftp_bench: %lld MiB file, %d runs, vsftpd on %s:%u\n", size >> 20, runs,
                qPrintable(peer.address()), peer.port());
    const QString url = QStringLiteral("ftp://%1:%2/pub/").arg(peer.address()).arg(peer.port());

    BrovTransConfig config;
    config.strId = QStringLiteral("bench");
    config.strUserPath = QStringLiteral("/");
    config.eUploadMethod = TM_FTP;
    config.eDownloadMethod = TM_FTP;
    config.bReplace = true;
    config.retryNum = 0;
    config.stFtpSettings.strHost = peer.address();
    config.stFtpSettings.nTransferMode = 1;
    BrovTransTask up;
    up.eType = CT_UPLOAD;
    up.strFileName = QStringLiteral("scene.bin");
    up.strSourcePath = scratch.filePath(QStringLiteral("up"));
    up.strTargetPath = QStringLiteral("/pub/client");
    up.stConfig = config;
    BrovTransTask down = up;
    down.eType = CT_DOWNLOAD;
    down.strSourcePath = up.strTargetPath;
    down.strTargetPath = scratch.filePath(QStringLiteral("down"));
    const QString downloaded = down.strTargetPath + QStringLiteral("/scene.bin");

    Bench bench(logConfig);
    QString error;
    Runs cUp, rUp, cDown, rDown;
    auto report = [&](const char* what, const char* who, qint64 ms, const QString& why) {
        if (ms < 0)
            std::printf("  %-8s %-6s failed: %s\n", what, who, qPrintable(why));
        else
            std::printf("  %-8s %-6s %8.1f MB/s  (%lld ms)\n", what, who, MBps(size, ms), ms);
        std::fflush(stdout);
    };
    auto clientUp = [&] {
        qint64 ms = bench.Run(up);
        if (ms > 0 && !Same(source, peer.pubDir() + QStringLiteral("/client/scene.bin")))
            ms = -1, bench.error = QStringLiteral("uploaded file differs");
        report("upload", "client", ms, bench.error);
        rUp.Add(ms);
    };
    auto clientDown = [&] {
        qint64 ms = bench.Run(down);
        if (ms > 0 && !Same(source, downloaded))
            ms = -1, bench.error = QStringLiteral("downloaded file differs");
        report("download", "client", ms, bench.error);
        rDown.Add(ms);
        QFile::remove(downloaded);
    };
    auto curlUp = [&] {
        const qint64 ms = Curl({QStringLiteral("-T"), source, url + QStringLiteral("curl.bin")}, &error);
        report("upload", "curl", ms, error);
        cUp.Add(ms);
    };
    auto curlDown = [&] {
        const QString target = scratch.filePath(QStringLiteral("curl.down"));
        qint64 ms = Curl({QStringLiteral("-o"), target, url + QStringLiteral("curl.bin")}, &error);
        if (ms > 0 && !Same(source, target))
            ms = -1, error = QStringLiteral("downloaded file differs");
        report("download", "curl", ms, error);
        cDown.Add(ms);
        QFile::remove(target);
    };

    // One untimed round first (the session logs in; caches warm up), then
    // the two take turns going first.
    bench.Run(up);
    Curl({QStringLiteral("-T"), source, url + QStringLiteral("curl.bin")}, &error);
    bench.Run(down);
    QFile::remove(downloaded);
    for (int run = 1; run <= runs; ++run) {
        std::printf("run %d\n", run);
        if (run % 2) {
            clientUp(), curlUp(), clientDown(), curlDown();
        } else {
            curlUp(), clientUp(), curlDown(), clientDown();
        }
    }
    std::printf("%d runs; throughput in MB/s, ratio client / curl:\n", runs);
    auto summary = [&](const char* what, const Runs& r, const Runs& c) {
        const double rb = MBps(size, r.Best()), cb = MBps(size, c.Best());
        const double rm = MBps(size, r.Median()), cm = MBps(size, c.Median());
        std::printf("  %-8s best:   client %7.1f  curl %7.1f  ratio %.2f\n", what, rb, cb, cb > 0 ? rb / cb : 0.0);
        std::printf("  %-8s median: client %7.1f  curl %7.1f  ratio %.2f\n", what, rm, cm, cm > 0 ? rm / cm : 0.0);
    };
    summary("upload", rUp, cUp);
    summary("download", rDown, cDown);
    FtpJob::SetControlPortForTest(0);
    peer.stop();
    return rUp.Best() > 0 && rDown.Best() > 0 ? 0 : 1;
}
