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

#include "brov_bench_kit_32.h"

#include <fasp_manager.h>

#include <unistd.h>

using benchkit::kMiB;
using benchkit::Median;

namespace {

const char kUsage[] = "usage: brov_aspera_bench [SIZE_MIB] [--rounds N]\n"
                      "BrovClient moving one file up and down over its Aspera sessions (the FASP kit\n"
                      "stand-in), beside cp of the same file.\n"
                      "  SIZE_MIB     the file's size (default 1024)\n"
                      "  --rounds N   rounds (default 3)\n"
                      "  -h, --help   show this text and do nothing\n";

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

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    CommandLine::Options given;
    qint64 size = 0;
    if (const int code
        = benchkit::ReadCommandLine("brov_aspera_bench", kUsage, {QStringLiteral("--rounds")}, given, size);
        code >= 0)
        return code;
    const int rounds = qMax(1, given.value(QStringLiteral("--rounds"), QStringLiteral("3")).toInt());

    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("bench.bin"));
    const QString remoteRoot = dir.filePath(QStringLiteral("remote"));
    QDir().mkpath(remoteRoot);
    QDir().mkpath(dir.filePath(QStringLiteral("down")));
    fasp_standin::SetRemoteRoot(remoteRoot);
    std::printf("preparing a %.0f MiB file ...\n", size / kMiB);
    if (!benchkit::MakeFile(source, size))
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
            const benchkit::ClientRun upload = benchkit::RunClient(client, upTask, size);
            copies << Copy(source, dir.filePath(QStringLiteral("copy.bin")), size);
            copiesDown << copies.last();

            BrovTransTask downTask = upTask;
            downTask.eType = CT_DOWNLOAD;
            downTask.strSourcePath = QStringLiteral("bench");
            downTask.strTargetPath = dir.filePath(QStringLiteral("down"));
            const benchkit::ClientRun download = benchkit::RunClient(client, downTask, size);
            QFile::remove(downTask.strTargetPath + QStringLiteral("/bench.bin"));
            QFile::remove(remoteRoot + QStringLiteral("/user/bench/bench.bin"));
            if (!upload.ok || !download.ok || copies.last() <= 0) {
                status = 1;
                break;
            }
            up << upload.steady;
            down << download.steady;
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
