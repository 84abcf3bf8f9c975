// brov_client_bench: BrovClient moving one large file up to and down from
// brov_server on loopback, beside plain UDT sendfile/recvfile in the same run
// (the run itself: ../brov_bench_kit).
//
//   brov_client_bench [size in MiB, default 1024] [--mss N] [--rounds N]
//
// Only the public API, with the shipped 5 s scheduling pass and 2 s progress
// tick: the steady figure starts at the first progress report, so the tick's
// coarseness does not bias it.

#include "brov_bench_kit_32.h"
#include "peer_process.h"

namespace {

const char kUsage[] = "usage: brov_client_bench [SIZE_MIB] [--mss N] [--rounds N]\n"
                      "BrovClient moving one file up to and down from brov_server on loopback,\n"
                      "beside plain UDT sendfile/recvfile.\n"
                      "  SIZE_MIB     the file's size (default 1024)\n"
                      "  --mss N      UDT packet size (default 1500)\n"
                      "  --rounds N   rounds (default 3)\n"
                      "  -h, --help   show this text and do nothing\n";

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchkit::Setup setup;
    if (const int code = benchkit::ReadSetup("brov_client_bench", kUsage, setup); code >= 0)
        return code;
    QTemporaryDir dir;
    PeerProcess server;
    if (!benchkit::Prepare(QCoreApplication::applicationDirPath() + QStringLiteral("/brov_server"), dir, server, setup))
        return 1;

    BrovTransTask upTask;
    upTask.eType = CT_UPLOAD;
    upTask.strFileName = QStringLiteral("bench.bin");
    upTask.strSourcePath = setup.folder;
    upTask.strTargetPath = QStringLiteral("/bench");
    upTask.stConfig.strId = QStringLiteral("bench");
    upTask.stConfig.strUserPath = QStringLiteral("/user");
    upTask.stConfig.strAppKey = QStringLiteral("render");
    upTask.stConfig.stBrovConfig.strHost = QStringLiteral("127.0.0.1");
    upTask.stConfig.stBrovConfig.strPort = setup.port;
    upTask.stConfig.stBrovConfig.nMss = setup.mss;
    upTask.stConfig.bReplace = true; // every round moves every byte

    int status = 0;
    {
        BrovClient client; // UDT is started by the client for the whole run
        status = benchkit::RunRounds(setup, client, upTask);
    }
    server.terminate();
    server.waitForFinished(10000);
    return status;
}
