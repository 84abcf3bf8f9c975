// brov_small_files_bench: a folder of many small files up to and down from
// brov_server through BrovClient, beside the same folder mirrored to and from
// vsftpd by lftp in the same run (as root, for vsftpd).
//
//   brov_small_files_bench [--files N] [--kib N] [--sessions N]
//
// Times are from the moment the client takes its first task (the 5 s
// scheduling pass and the handshake are start-up, printed apart) to the last
// finish; the FTP figure is lftp's whole run. Prints the ratio of the two.
#include "brov_c.h"

#include <ftppeers.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>

#include <cstdio>

namespace {

bool MakeFolder(const QString& folder, int files, int bytes)
{
    if (!QDir().mkpath(folder))
        return false;
    QRandomGenerator generator(11);
    QByteArray block(bytes, Qt::Uninitialized);
    for (int i = 0; i < files; ++i) {
        generator.fillRange(reinterpret_cast<quint32*>(block.data()), block.size() / 4);
        QFile file(QStringLiteral("%1/f%2.bin").arg(folder).arg(i, 5, 10, QLatin1Char('0')));
        if (!file.open(QIODevice::WriteOnly) || file.write(block) != block.size())
            return false;
    }
    return true;
}

bool SameFolders(const QString& a, const QString& b)
{
    const QStringList names = QDir(a).entryList(QDir::Files, QDir::Name);
    if (names != QDir(b).entryList(QDir::Files, QDir::Name))
        return false;
    for (const QString& name : names) {
        QFile x(a + QLatin1Char('/') + name);
        QFile y(b + QLatin1Char('/') + name);
        if (!x.open(QIODevice::ReadOnly) || !y.open(QIODevice::ReadOnly) || x.readAll() != y.readAll())
            return false;
    }
    return true;
}

struct Run {
    bool ok = false;
    double startup = 0;   // s until the first task was taken
    double seconds = 0;   // s from then to the last finish
};

Run RunClient(BrovClient& client, const QList<BrovTransTask>& tasks)
{
    Run run;
    QElapsedTimer clock;
    double firstAt = -1;
    int left = tasks.size();
    QEventLoop loop;
    QSet<qint64> ours;
    auto mark = [&](const BrovTransTask& task) {
        if (firstAt < 0 && ours.contains(task.nId))
            firstAt = clock.nsecsElapsed() / 1e9;
    };
    auto a = QObject::connect(&client, &BrovClient::SigCreate, &loop, [&](QList<BrovTransTask> created, BROVCMDTYPE type) {
        for (const BrovTransTask& task : created)
            ours.insert(task.nId);
        client.DispatchTransTask(created, type);
    });
    auto b = QObject::connect(&client, &BrovClient::SigTaskProgress, &loop,
                              [&](BrovTransTask task, BrovProgress) { mark(task); });
    auto c = QObject::connect(&client, &BrovClient::SigFinish, &loop, [&](BrovTransTask task) {
        mark(task);
        if (--left == 0) {
            run.ok = true;
            loop.quit();
        }
    });
    auto d = QObject::connect(&client, &BrovClient::SigFailure, &loop, [&](BrovTransTask t) {
        std::fprintf(stderr, "failed: %s: %s\n", qPrintable(t.strFileName), qPrintable(t.strError));
        loop.quit();
    });
    clock.start();
    client.BuildTransferTasks(tasks);
    loop.exec();
    const double end = clock.nsecsElapsed() / 1e9;
    run.startup = firstAt;
    run.seconds = end - firstAt;
    for (const auto& connection : {a, b, c, d})
        QObject::disconnect(connection);
    return run;
}

double Lftp(const QString& command, quint16 port)
{
    QElapsedTimer clock;
    clock.start();
    QProcess lftp;
    lftp.start(QStringLiteral("lftp"), {QStringLiteral("-e"), command + QStringLiteral("; quit"),
                                        QStringLiteral("ftp://anonymous:x@127.0.0.1:%1").arg(port)});
    if (!lftp.waitForFinished(600000) || lftp.exitCode() != 0) {
        std::fprintf(stderr, "lftp failed: %s\n", lftp.readAllStandardError().constData());
        return -1;
    }
    return clock.nsecsElapsed() / 1e9;
}

int Option(QStringList& args, const QString& name, int fallback)
{
    const int at = args.indexOf(name);
    if (at < 0 || at + 1 >= args.size())
        return fallback;
    const int value = args.at(at + 1).toInt();
    args.erase(args.begin() + at, args.begin() + at + 2);
    return value > 0 ? value : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // The figures only: the library's own messages stay out of the way.
    qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&, const QString& text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            std::fprintf(stderr, "%s\n", qPrintable(text));
    });
    QStringList args = app.arguments().mid(1);
    const int files = Option(args, QStringLiteral("--files"), 2000);
    const int kib = Option(args, QStringLiteral("--kib"), 4);
    const int sessions = Option(args, QStringLiteral("--sessions"), 4);

    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("scene"));
    std::printf("preparing %d files of %d KiB ...\n", files, kib);
    if (!MakeFolder(source, files, kib * 1024))
        return 1;

    // FTP reference: lftp mirrors the folder to vsftpd and back.
    VsftpdPeer vsftpd;
    if (!vsftpd.start()) {
        std::fprintf(stderr, "vsftpd: %s\n", qPrintable(vsftpd.errorString()));
        return 1;
    }
    const double ftpUp = Lftp(QStringLiteral("mirror -R %1 /pub/scene").arg(source), vsftpd.port());
    const QString ftpDown = dir.filePath(QStringLiteral("ftp-down"));
    const double ftpDownTime = Lftp(QStringLiteral("mirror /pub/scene %1").arg(ftpDown), vsftpd.port());
    vsftpd.stop();
    if (ftpUp < 0 || ftpDownTime < 0 || !SameFolders(source, ftpDown))
        return 1;

    QProcess server;
    const QString mount = dir.filePath(QStringLiteral("mount"));
    QDir().mkpath(mount);
    server.start(QCoreApplication::applicationDirPath() + QStringLiteral("/brov_server"),
                 {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--mount"), mount, QStringLiteral("--app"),
                  QStringLiteral("render:farm")});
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

    const QStringList names = QDir(source).entryList(QDir::Files, QDir::Name);
    int status = 0;
    {
        BrovClient client;
        for (const int n : {1, sessions}) {
            client.SetMaxConcurrence(CT_UPLOAD, n);
            client.SetMaxConcurrence(CT_DOWNLOAD, n);
            const QString remote = QStringLiteral("/scene%1").arg(n);
            const QString down = dir.filePath(QStringLiteral("brov-down%1").arg(n));
            QDir().mkpath(down);
            QList<BrovTransTask> ups;
            QList<BrovTransTask> downs;
            for (const QString& name : names) {
                BrovTransTask task;
                task.eType = CT_UPLOAD;
                task.strFileName = name;
                task.strSourcePath = source;
                task.strTargetPath = remote;
                task.stConfig = config;
                ups << task;
                task.eType = CT_DOWNLOAD;
                task.strSourcePath = remote;
                task.strTargetPath = down;
                downs << task;
            }
            const Run up = RunClient(client, ups);
            const Run downRun = up.ok ? RunClient(client, downs) : Run();
            if (!up.ok || !downRun.ok || !SameFolders(source, down)) {
                std::fprintf(stderr, "BrovClient round with %d session(s) failed\n", n);
                status = 1;
                break;
            }
            std::printf("BrovClient, %d session(s): upload %6.2f s (start-up %.1f s, ratio to lftp %.2f), "
                        "download %6.2f s (start-up %.1f s, ratio %.2f)\n",
                        n, up.seconds, up.startup, up.seconds / ftpUp, downRun.seconds, downRun.startup,
                        downRun.seconds / ftpDownTime);
            std::fflush(stdout);
        }
    }
    std::printf("lftp mirror to vsftpd:       upload %6.2f s, download %6.2f s\n", ftpUp, ftpDownTime);
    server.terminate();
    server.waitForFinished(10000);
    return status;
}
