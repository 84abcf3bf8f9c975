// brov_aspera_bench: BrovClient moving one large file up and down over its
// Aspera sessions with the FASP kit stand-in, beside `cp` of the same file
// in the same run.
//
//   brov_aspera_bench [size in MiB, default 1024] [--rounds N]
//
// No rate cap. Each round copies the file with cp before the upload and
// again before the download (dirty pages are flushed before each step, so
// each step starts alike); medians and the time ratios (client over cp) are
// printed. The client's throughput runs from its first progress
// event (the bytes already moved then are counted out) to its finish; the
// scheduling pass before it is start-up latency and printed apart.

#include "brov_c.h"

#include <fasp_manager.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QVector>

#include <algorithm>
#include <unistd.h>
#include <cstdio>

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

// cp of the file; MiB/s, 0 on failure.
double Copy(const QString& source, const QString& target, qint64 size)
{
    ::sync();
    QElapsedTimer clock;
    clock.start();
    const int code = QProcess::execute(QStringLiteral("cp"), {source, target});
    const double seconds = clock.nsecsElapsed() / 1e9;
    QFile::remove(target);
    return code == 0 ? size / kMiB / qMax(seconds, 1e-3) : 0.0;
}

struct ClientRun {
    double throughput = 0;
    double startup = 0;
    bool ok = false;
};

ClientRun RunClient(BrovClient& client, const BrovTransTask& task, qint64 size)
{
    ClientRun run;
    QElapsedTimer clock;
    double startAt = -1;
    qint64 doneAtStart = 0;
    qint64 id = -1;
    QEventLoop loop;
    auto a = QObject::connect(&client, &BrovClient::SigCreate, &loop, [&](QList<BrovTransTask> tasks, BROVCMDTYPE type) {
        id = tasks.first().nId;
        client.DispatchTransTask(tasks, type);
    });
    auto b = QObject::connect(&client, &BrovClient::SigTaskProgress, &loop, [&](BrovTransTask t, BrovProgress p) {
        if (startAt < 0 && t.nId == id) {
            startAt = clock.nsecsElapsed() / 1e9;
            doneAtStart = p.nOffset;
        }
    });
    auto c = QObject::connect(&client, &BrovClient::SigFinish, &loop, [&](BrovTransTask) {
        const double end = clock.nsecsElapsed() / 1e9;
        if (startAt < 0)
            startAt = end;
        run.startup = startAt;
        run.throughput = (size - doneAtStart) / kMiB / qMax(end - startAt, 1e-3);
        run.ok = true;
        loop.quit();
    });
    auto d = QObject::connect(&client, &BrovClient::SigFailure, &loop, [&](BrovTransTask t) {
        std::fprintf(stderr, "transfer failed: %s\n", qPrintable(t.strError));
        loop.quit();
    });
    ::sync();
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
    int rounds = 3;
    const int roundsAt = args.indexOf(QStringLiteral("--rounds"));
    if (roundsAt >= 0 && roundsAt + 1 < args.size()) {
        rounds = qMax(1, args.at(roundsAt + 1).toInt());
        args.erase(args.begin() + roundsAt, args.begin() + roundsAt + 2);
    }
    const qint64 size = qint64(args.isEmpty() ? 1024 : args.first().toInt()) * 1024 * 1024;

    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("bench.bin"));
    const QString remoteRoot = dir.filePath(QStringLiteral("remote"));
    QDir().mkpath(remoteRoot);
    QDir().mkpath(dir.filePath(QStringLiteral("down")));
    fasp_standin::SetRemoteRoot(remoteRoot);
    std::printf("preparing a %.0f MiB file ...\n", size / kMiB);
    if (!MakeFile(source, size))
        return 1;

    BrovTransConfig config;
    config.strId = QStringLiteral("bench");
    config.strUserPath = QStringLiteral("/user");
    config.eUploadMethod = TM_ASPERA;
    config.eDownloadMethod = TM_ASPERA;
    config.stAsperaSettings.strHost = QStringLiteral("127.0.0.1");
    config.stAsperaSettings.strUser = QStringLiteral("bench");
    config.stAsperaSettings.nTargetRate = 0;          // no cap
    config.stAsperaSettings.nRemoteTargetRate = 0;

    int status = 0;
    QVector<double> copies, copiesUp, copiesDown, up, down, upStart, downStart;
    {
        BrovClient client;
        client.SetBrovParams(config);
        for (int round = 1; round <= rounds; ++round) {
            copies << Copy(source, dir.filePath(QStringLiteral("copy.bin")), size);
            copiesUp << copies.last();

            BrovTransTask upTask;
            upTask.eType = CT_UPLOAD;
            upTask.strFileName = QStringLiteral("bench.bin");
            upTask.strSourcePath = dir.path();
            upTask.strTargetPath = QStringLiteral("bench");
            upTask.stConfig = config;
            const ClientRun upload = RunClient(client, upTask, size);
            copies << Copy(source, dir.filePath(QStringLiteral("copy.bin")), size);
            copiesDown << copies.last();

            BrovTransTask downTask = upTask;
            downTask.eType = CT_DOWNLOAD;
            downTask.strSourcePath = QStringLiteral("bench");
            downTask.strTargetPath = dir.filePath(QStringLiteral("down"));
            const ClientRun download = RunClient(client, downTask, size);
            QFile::remove(downTask.strTargetPath + QStringLiteral("/bench.bin"));
            QFile::remove(remoteRoot + QStringLiteral("/user/bench/bench.bin"));
            if (!upload.ok || !download.ok || copies.last() <= 0) {
                status = 1;
                break;
            }
            up << upload.throughput;
            down << download.throughput;
            upStart << upload.startup;
            downStart << download.startup;
            std::printf("round %d: cp %.1f and %.1f, aspera upload %.1f, aspera download %.1f MiB/s\n", round,
                        copies.at(copies.size() - 2), copies.last(), up.last(), down.last());
            std::fflush(stdout);
        }
    }
    if (status != 0 || up.isEmpty())
        return 1;
    // Each client step is set against the cp run just before it: the disk's
    // speed swings between steps on a shared machine.
    std::printf("size %.0f MiB, %d rounds (medians)\n", size / kMiB, up.size());
    std::printf("cp               %8.1f MiB/s\n", Median(copies));
    std::printf("aspera upload    %8.1f MiB/s  time over cp before it %.2f  (start-up %.2f s)\n", Median(up),
                Median(copiesUp) / Median(up), Median(upStart));
    std::printf("aspera download  %8.1f MiB/s  time over cp before it %.2f  (start-up %.2f s)\n", Median(down),
                Median(copiesDown) / Median(down), Median(downStart));
    std::printf("goal: time over cp at most 1.10\n");
    return 0;
}
