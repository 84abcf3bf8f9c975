// ftp_bench: QFtp uploading and downloading one large file to and from a
// vsftpd on loopback, beside curl doing the same in the same run.
//
//   ftp_bench [--size MiB] [--runs N] [--buffersize KiB] [--dir FOLDER] [--sink file|null]
//
// Needs root (vsftpd) and curl. Files live in FOLDER (default /dev/shm, so
// that the disk does not set the pace). Downloads go into files, which are
// checked ("--sink null" sends them to /dev/null: the clients alone). One
// untimed round comes first; then the clients take turns going first. Prints
// the throughput of each run and the ratios QFtp / curl of the best and of
// the median runs.

#include <command_line.h>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QLoggingCategory>
#include <QProcess>
#include <QRandomGenerator>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>

#include "ftppeers.h"
#include "peer_process.h"
#include "qftp.h"

namespace {

double mbPerSecond(qint64 bytes, qint64 ms)
{
    return ms > 0 ? bytes / 1e6 / (ms / 1000.0) : 0.0;
}

bool makeSource(const QString &path, qint64 size)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray block(1 << 20, Qt::Uninitialized);
    QRandomGenerator gen(20240601);
    gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
    for (qint64 left = size; left > 0; left -= block.size()) {
        // Vary each block a little so no two are equal.
        block[0] = char(left >> 20);
        if (f.write(block.constData(), qMin<qint64>(left, block.size())) < 0)
            return false;
    }
    return true;
}

bool sameFiles(const QString &a, const QString &b)
{
    return QProcess::execute(QStringLiteral("/usr/bin/cmp"), {QStringLiteral("-s"), a, b}) == 0;
}

// Runs one engine command list to its end; -1 on failure, else milliseconds
// from the connection to the end of the transfer.
qint64 runQFtp(const VsftpdPeer &peer, const std::function<int(QFtp &)> &transfer, QString *error)
{
    QFtp ftp;
    QEventLoop loop;
    int transferId = -1;
    bool failed = false;
    QObject::connect(&ftp, &QFtp::commandFinished, &loop, [&](int id, bool err) {
        if (err) {
            failed = true;
            *error = ftp.errorString();
        }
        if (id == transferId || err)
            loop.quit();
    });
    QElapsedTimer clock;
    clock.start();
    ftp.connectToHost(peer.address(), peer.port());
    ftp.login();
    ftp.cd(QStringLiteral("pub"));
    transferId = transfer(ftp);
    loop.exec();
    const qint64 ms = clock.elapsed();
    return failed ? -1 : ms;
}

qint64 runCurl(const QStringList &args, QString *error)
{
    QElapsedTimer clock;
    clock.start();
    PeerProcess curl;
    curl.start(QStringLiteral("/usr/bin/curl"), QStringList{QStringLiteral("-sS")} + args);
    if (!curl.waitForFinished(-1) || curl.exitCode() != 0) {
        *error = QString::fromLocal8Bit(curl.readAllStandardError()).trimmed();
        return -1;
    }
    return clock.elapsed();
}

// The runs of one transfer; failed runs count as missing.
struct Figures {
    QList<qint64> ms;
    void add(qint64 t) { if (t > 0) ms << t; }
    qint64 best() const { return ms.isEmpty() ? -1 : *std::min_element(ms.begin(), ms.end()); }
    qint64 median() const
    {
        if (ms.isEmpty())
            return -1;
        QList<qint64> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.at(sorted.size() / 2);
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The engine lists every transfer's command lines on Qt's debug output.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("QFtp beside curl against vsftpd on loopback"));
    parser.addHelpOption();
    parser.addOption({QStringLiteral("size"), QStringLiteral("File size in MiB (default 1024)."),
                      QStringLiteral("MiB"), QStringLiteral("1024")});
    parser.addOption({QStringLiteral("runs"), QStringLiteral("Runs of each transfer (default 3)."),
                      QStringLiteral("N"), QStringLiteral("3")});
    parser.addOption({QStringLiteral("buffersize"),
                      QStringLiteral("QFtp upload chunk in KiB, as data/com.qor.users.ini holds it "
                                     "(default: none, so the engine's own default)."),
                      QStringLiteral("KiB")});
    parser.addOption({QStringLiteral("dir"),
                      QStringLiteral("Folder for the files of both ends (default /dev/shm)."),
                      QStringLiteral("FOLDER"), QStringLiteral("/dev/shm")});
    parser.addOption({QStringLiteral("sink"),
                      QStringLiteral("Where downloads go: file (default) or null."),
                      QStringLiteral("file|null"), QStringLiteral("file")});
    CommandLine::process(parser, app.arguments());
    const bool sinkFile = parser.value(QStringLiteral("sink")) == QLatin1String("file");
    // Scratch folders and the server's root are made below it.
    if (QDir(parser.value(QStringLiteral("dir"))).exists())
        qputenv("TMPDIR", QFile::encodeName(parser.value(QStringLiteral("dir"))));

    if (::geteuid() != 0) {
        std::fprintf(stderr, "ftp_bench: vsftpd needs root\n");
        return 2;
    }
    const qint64 size = parser.value(QStringLiteral("size")).toLongLong() << 20;
    const int runs = qMax(1, parser.value(QStringLiteral("runs")).toInt());

    // The engine's settings file goes to a scratch folder, never next to the program.
    QTemporaryDir scratch;
    QFtp::setAppFolderForTesting(scratch.path());
    if (parser.isSet(QStringLiteral("buffersize"))) {
        QDir().mkpath(scratch.path() + QStringLiteral("/data"));
        QSettings ini(scratch.path() + QStringLiteral("/data/com.qor.users.ini"), QSettings::IniFormat);
        ini.setValue(QStringLiteral("qor.ftp/buffersize"), parser.value(QStringLiteral("buffersize")).toInt());
    }

    VsftpdPeer peer;
    if (!peer.start()) {
        std::fprintf(stderr, "ftp_bench: %s\n", qPrintable(peer.errorString()));
        return 2;
    }
    const QString source = scratch.filePath(QStringLiteral("source.bin"));
    std::printf("ftp_bench: %lld MiB file, %d runs, vsftpd on %s:%u\n", size >> 20, runs,
                qPrintable(peer.address()), peer.port());
    if (!makeSource(source, size)) {
        std::fprintf(stderr, "ftp_bench: cannot write %s\n", qPrintable(source));
        return 2;
    }
    const QString url = QStringLiteral("ftp://%1:%2/pub/").arg(peer.address()).arg(peer.port());

    Figures qUp, cUp, qDown, cDown;
    QString error;
    auto report = [&](const char *what, const char *who, qint64 ms) {
        if (ms < 0) {
            std::printf("  %-8s %-5s failed: %s\n", what, who, qPrintable(error));
            return;
        }
        std::printf("  %-8s %-5s %8.1f MB/s  (%lld ms)\n", what, who, mbPerSecond(size, ms), ms);
        std::fflush(stdout);
    };

    auto qftpUpload = [&] {
        QFile up(source);
        qint64 ms = runQFtp(peer, [&](QFtp &ftp) { return ftp.put(&up, QStringLiteral("qftp.bin"), true); }, &error);
        up.close();
        if (ms > 0 && !sameFiles(source, peer.pubDir() + QStringLiteral("/qftp.bin"))) {
            error = QStringLiteral("uploaded file differs");
            ms = -1;
        }
        report("upload", "QFtp", ms);
        qUp.add(ms);
    };
    auto curlUpload = [&] {
        const qint64 ms = runCurl({QStringLiteral("-T"), source, url + QStringLiteral("curl.bin")}, &error);
        report("upload", "curl", ms);
        cUp.add(ms);
    };
    auto qftpDownload = [&] {
        const QString target = sinkFile ? scratch.filePath(QStringLiteral("qftp.down")) : QStringLiteral("/dev/null");
        QFile down(target);
        down.open(QIODevice::WriteOnly | QIODevice::Truncate);
        qint64 ms = runQFtp(peer, [&](QFtp &ftp) { return ftp.get(QStringLiteral("qftp.bin"), &down); }, &error);
        down.close();
        if (sinkFile && ms > 0 && !sameFiles(source, target)) {
            error = QStringLiteral("downloaded file differs");
            ms = -1;
        }
        report("download", "QFtp", ms);
        qDown.add(ms);
        if (sinkFile)
            QFile::remove(target);
    };
    auto curlDownload = [&] {
        const QString target = sinkFile ? scratch.filePath(QStringLiteral("curl.down")) : QStringLiteral("/dev/null");
        const qint64 ms = runCurl({QStringLiteral("-o"), target, url + QStringLiteral("curl.bin")}, &error);
        report("download", "curl", ms);
        cDown.add(ms);
        if (sinkFile)
            QFile::remove(target);
    };

    // The first transfers of a process run slower, whichever client makes
    // them (fresh memory pages, caches): one untimed round first, and then
    // QFtp and curl take turns going first.
    {
        QFile up(source);
        runQFtp(peer, [&](QFtp &ftp) { return ftp.put(&up, QStringLiteral("qftp.bin"), true); }, &error);
        const QString warm = scratch.filePath(QStringLiteral("warm-up.down"));
        runCurl({QStringLiteral("-o"), warm, url + QStringLiteral("qftp.bin")}, &error);
        QFile::remove(warm);
    }
    using Step = std::function<void()>;
    for (int run = 1; run <= runs; ++run) {
        std::printf("run %d\n", run);
        const QList<Step> steps = run % 2 == 1
            ? QList<Step>{qftpUpload, curlUpload, qftpDownload, curlDownload}
            : QList<Step>{curlUpload, qftpUpload, curlDownload, qftpDownload};
        for (const Step &step : steps)
            step();
    }

    QSettings ini(scratch.path() + QStringLiteral("/data/com.qor.users.ini"), QSettings::IniFormat);
    std::printf("%d runs, QFtp upload chunk %s KiB, downloads to %s; throughput in MB/s, ratio QFtp / curl:\n",
                runs, qPrintable(ini.value(QStringLiteral("qor.ftp/buffersize")).toString()),
                sinkFile ? "files" : "/dev/null");
    auto summary = [&](const char *what, const Figures &q, const Figures &c) {
        const double qb = mbPerSecond(size, q.best()), cb = mbPerSecond(size, c.best());
        const double qm = mbPerSecond(size, q.median()), cm = mbPerSecond(size, c.median());
        std::printf("  %-8s best:   QFtp %7.1f  curl %7.1f  ratio %.2f\n", what, qb, cb, cb > 0 ? qb / cb : 0.0);
        std::printf("  %-8s median: QFtp %7.1f  curl %7.1f  ratio %.2f\n", what, qm, cm, cm > 0 ? qm / cm : 0.0);
    };
    summary("upload", qUp, cUp);
    summary("download", qDown, cDown);
    peer.stop();
    return qUp.best() > 0 && qDown.best() > 0 ? 0 : 1;
}
