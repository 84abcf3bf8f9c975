// brov_legacy64_bench: the 64-bit build's BrovClient moving one large file up
// to and down from brov_server on loopback, beside plain UDT sendfile/recvfile
// in the same run (the run itself: ../brov_bench_kit).
//
//   brov_legacy64_bench [size in MiB, default 1024] [--mss N] [--rounds N]

#include "brov_c.h"
#include "peer_process.h"

#include <QString>

int BenchProgressStatus(const BrovProgress& progress)
{
    return progress.status;
}
qint64 BenchProgressDone(const BrovProgress& progress)
{
    return progress.done;
}
QString BenchFailure(const BrovTransTask& task)
{
    return task.strFileName;
}

#include "brov_bench_kit.h"

namespace {

const char kUsage[] = "usage: brov_legacy64_bench [SIZE_MIB] [--mss N] [--rounds N]\n"
                      "The 64-bit earlier build's BrovClient moving one file up to and down from\n"
                      "brov_server on loopback, beside plain UDT sendfile/recvfile.\n"
                      "  SIZE_MIB     the file's size (default 1024)\n"
                      "  --mss N      UDT packet size (default 1500)\n"
                      "  --rounds N   rounds (default 3)\n"
                      "  -h, --help   show this text and do nothing\n";

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchkit::Setup setup;
    if (const int code = benchkit::ReadSetup("brov_legacy64_bench", kUsage, setup); code >= 0)
        return code;
    QTemporaryDir dir;
    PeerProcess server;
    if (!benchkit::Prepare(QStringLiteral(BROV_SERVER_PROGRAM), dir, server, setup))
        return 1;

    BrovTransTask upTask;
    upTask.eType = CT_UPLOAD;
    upTask.strFileName = QStringLiteral("bench.bin");
    upTask.strSourcePath = setup.folder;
    upTask.strTargetPath = QStringLiteral("/bench");
    upTask.config.Id = QStringLiteral("bench");
    upTask.config.UserPath = QStringLiteral("/user");
    upTask.config.appKey = QStringLiteral("render");
    upTask.config.brovConfig.host = QStringLiteral("127.0.0.1");
    upTask.config.brovConfig.port = setup.port;
    upTask.config.brovConfig.mss = setup.mss;
    upTask.config.bReplace = true; // every round moves every byte

    int status = 0;
    {
        BrovClient client(true, QString()); // UDT is started by the client for the whole run
        status = benchkit::RunRounds(setup, client, upTask);
    }
    server.terminate();
    server.waitForFinished(10000);
    return status;
}
