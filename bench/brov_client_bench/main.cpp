// brov_client_bench: BrovClient moving one large file up to and down from
// brov_server on loopback, beside plain UDT sendfile/recvfile in the same run.
//
//   brov_client_bench [size in MiB, default 1024] [--mss N] [--rounds N]
//
// Each round moves the file once with plain UDT, once up and once down with
// BrovClient; the medians over the rounds and their ratios are printed, since
// single UDT runs on loopback swing widely. The client's time to its first
// byte (the 5 s scheduling pass, connection and handshake) is start-up
// latency and is reported apart from the throughput. Only the public API is
// used, with the shipped 2 s progress tick: the throughput counts the bytes
// after the first progress report over the time after it, so the tick's
// coarseness does not bias it; the start-up time is estimated back from that
// report at the same rate.

#include "brov_c.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTimer>
#include <QVector>

#include <udt/udt.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

bool MakeFile(const QString& path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    QByteArray block(4 * 1024 * 1024, Qt::Uninitialized);
    QRandomGenerator generator(7);
    for (qint64 done = 0; done < size; done += block.size()) {
        generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        const qint64 n = qMin<qint64>(block.size(), size - done);
        if (file.write(block.constData(), n) != n)
            return false;
    }
    return true;
}

// Plain UDT: one sendfile into one recvfile over loopback; MB/s.
double PlainUdt(const QString& source, const QString& target, qint64 size, int mss)
{
    UDTSOCKET listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    UDT::setsockopt(listener, 0, UDT_MSS, &mss, sizeof mss);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    UDT::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    int len = sizeof addr;
    UDT::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    UDT::listen(listener, 1);

    QElapsedTimer timer;
    std::thread receiver([&] {
        sockaddr_in peer{};
        int peerLen = sizeof peer;
        UDTSOCKET s = UDT::accept(listener, reinterpret_cast<sockaddr*>(&peer), &peerLen);
        std::fstream out(target.toStdString(), std::ios::out | std::ios::binary | std::ios::trunc);
        int64_t offset = 0;
        UDT::recvfile(s, out, offset, size);
        UDT::close(s);
    });
    UDTSOCKET client = UDT::socket(AF_INET, SOCK_STREAM, 0);
    UDT::setsockopt(client, 0, UDT_MSS, &mss, sizeof mss);
    UDT::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    std::fstream in(source.toStdString(), std::ios::in | std::ios::binary);
    int64_t offset = 0;
    timer.start();
    UDT::sendfile(client, in, offset, size);
    receiver.join();
    const double seconds = timer.nsecsElapsed() / 1e9;
    UDT::close(client);
    UDT::close(listener);
    return size / kMiB / seconds;
}

struct ClientRun {
    double throughput = 0;   // MiB/s from the session taking the task to the end
    double startup = 0;      // s from the hand-over to the session taking the task
    bool ok = false;
};

// The progress monitor reports a task every 2 s once a session has taken it.
// The first report (bytes done, time) anchors the measurement: the rest of
// the file over the rest of the time is the throughput, and the time to the
// first byte is that report's time less its bytes at that rate. A transfer
// over before its first report is timed from the hand-over, start-up included.
ClientRun RunClient(BrovClient& client, const BrovTransTask& task, qint64 size)
{
    ClientRun run;
    QElapsedTimer clock;
    double firstAt = -1;
    qint64 firstBytes = 0;
    qint64 id = -1;
    QEventLoop loop;
    auto a = QObject::connect(&client, &BrovClient::SigCreate, &loop, [&](QList<BrovTransTask> tasks, BROVCMDTYPE type) {
        id = tasks.first().nId;
        client.DispatchTransTask(tasks, type);
    });
    auto b = QObject::connect(&client, &BrovClient::SigTaskProgress, &loop, [&](BrovTransTask t, BrovProgress p) {
        if (firstAt < 0 && t.nId == id && p.nStatus != 0x1000 && p.nOffset < size) {
            firstAt = clock.nsecsElapsed() / 1e9;
            firstBytes = p.nOffset;
        }
    });
    auto c = QObject::connect(&client, &BrovClient::SigFinish, &loop, [&](BrovTransTask) {
        const double end = clock.nsecsElapsed() / 1e9;
        if (firstAt < 0) {
            firstAt = 0;
            firstBytes = 0;
        }
        run.throughput = (size - firstBytes) / kMiB / qMax(end - firstAt, 1e-3);
        run.startup = qMax(0.0, firstAt - firstBytes / kMiB / qMax(run.throughput, 1e-3));
        run.ok = true;
        loop.quit();
    });
    auto d = QObject::connect(&client, &BrovClient::SigFailure, &loop, [&](BrovTransTask t) {
        std::fprintf(stderr, "transfer failed: %s\n", qPrintable(t.strError));
        loop.quit();
    });
    clock.start();
    client.BuildTransferTask(task);
    loop.exec();
    for (const auto& connection : {a, b, c, d})
        QObject::disconnect(connection);
    return run;
}

double Median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0.0 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    int mss = 1500;
    const int mssAt = args.indexOf(QStringLiteral("--mss"));
    if (mssAt >= 0 && mssAt + 1 < args.size()) {
        mss = args.at(mssAt + 1).toInt();
        args.erase(args.begin() + mssAt, args.begin() + mssAt + 2);
    }
    int rounds = 3;
    const int roundsAt = args.indexOf(QStringLiteral("--rounds"));
    if (roundsAt >= 0 && roundsAt + 1 < args.size()) {
        rounds = qMax(1, args.at(roundsAt + 1).toInt());
        args.erase(args.begin() + roundsAt, args.begin() + roundsAt + 2);
    }
    const qint64 size = qint64(args.isEmpty() ? 1024 : args.first().toInt()) * 1024 * 1024;

    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("bench.bin"));
    std::printf("preparing a %.0f MiB file ...\n", size / kMiB);
    if (!MakeFile(source, size))
        return 1;

    QProcess server;
    server.start(QCoreApplication::applicationDirPath() + QStringLiteral("/brov_server"),
                 {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--mount"), dir.filePath(QStringLiteral("mount")),
                  QStringLiteral("--app"), QStringLiteral("render:farm")});
    QDir().mkpath(dir.filePath(QStringLiteral("mount")));
    if (!server.waitForReadyRead(10000))
        return 1;
    const QStringList listening = QString::fromUtf8(server.readLine()).trimmed().split(QLatin1Char(' '));
    if (listening.size() != 3)
        return 1;

    BrovTransConfig config;
    config.strId = QStringLiteral("bench");
    config.strUserPath = QStringLiteral("/user");
    config.strAppKey = QStringLiteral("render");
    config.stBrovConfig.strHost = QStringLiteral("127.0.0.1");
    config.stBrovConfig.strPort = listening.at(2);
    config.stBrovConfig.nMss = mss;

    int status = 0;
    QVector<double> plain, up, down, upStart, downStart;
    {
        BrovClient client;   // UDT is started by the client for the whole run
        for (int round = 1; round <= rounds; ++round) {
            plain << PlainUdt(source, dir.filePath(QStringLiteral("plain.bin")), size, mss);
            QFile::remove(dir.filePath(QStringLiteral("plain.bin")));

            BrovTransTask upTask;
            upTask.eType = CT_UPLOAD;
            upTask.strFileName = QStringLiteral("bench.bin");
            upTask.strSourcePath = dir.path();
            upTask.strTargetPath = QStringLiteral("/bench");
            upTask.stConfig = config;
            upTask.stConfig.bReplace = true;   // every round moves every byte
            const ClientRun upload = RunClient(client, upTask, size);

            BrovTransTask downTask = upTask;
            downTask.eType = CT_DOWNLOAD;
            downTask.strSourcePath = QStringLiteral("/bench");
            downTask.strTargetPath = dir.filePath(QStringLiteral("down"));
            QDir().mkpath(downTask.strTargetPath);
            const ClientRun download = RunClient(client, downTask, size);
            QFile::remove(downTask.strTargetPath + QStringLiteral("/bench.bin"));
            if (!upload.ok || !download.ok) {
                status = 1;
                break;
            }
            up << upload.throughput;
            down << download.throughput;
            upStart << upload.startup;
            downStart << download.startup;
            std::printf("round %d: plain %.1f, upload %.1f, download %.1f MiB/s\n", round, plain.last(),
                        up.last(), down.last());
            std::fflush(stdout);
        }
    }
    if (status == 0) {
        const double p = Median(plain);
        std::printf("plain UDT sendfile/recvfile  %8.1f MiB/s (median of %d)\n", p, rounds);
        std::printf("BrovClient upload            %8.1f MiB/s  ratio %.2f  (start-up %.1f s)\n", Median(up),
                    Median(up) / p, Median(upStart));
        std::printf("BrovClient download          %8.1f MiB/s  ratio %.2f  (start-up %.1f s)\n", Median(down),
                    Median(down) / p, Median(downStart));
    }
    server.terminate();
    server.waitForFinished(10000);
    return status;
}
