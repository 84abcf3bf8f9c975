#pragma once

// The client benchmarks' common run: one large file moved up to and down
// from brov_server on loopback through BrovClient, beside plain UDT
// sendfile/recvfile in the same run.
//
// Header-only on purpose: each build of brov_c (32-bit, 64-bit earlier) has
// its own record layout, so each benchmark compiles this against its own
// headers. Before including it a benchmark declares
//   int BenchProgressStatus(const BrovProgress&);
//   qint64 BenchProgressDone(const BrovProgress&);
//   QString BenchFailure(const BrovTransTask&);
//
// Each round moves the file once with plain UDT, once up and once down with
// BrovClient; medians over the rounds are printed, since single UDT runs on
// loopback swing widely. Dirty pages are flushed before each step, so that no
// step pays for the writing of the one before. Two figures per direction:
//   steady     the bytes moved after the first progress report, over the time
//              from that report to SigFinish (the data path: UDT, the handler,
//              the receiver's write and final sync);
//   end to end the whole file over the time from the hand-over to SigFinish
//              (adds the task's way through the client, connect and handshake).

#include "command_line.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QVector>

#include <udt/udt.h>

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

namespace benchkit {

constexpr double kMiB = 1024.0 * 1024.0;

inline bool MakeFile(const QString& path, qint64 size)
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
    return file.flush();
}

// Plain UDT: one sendfile into one recvfile over loopback; MiB/s from the
// first byte sent to the last byte written.
inline double PlainUdt(const QString& source, const QString& target, qint64 size, int mss)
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
    ::sync();
    timer.start();
    UDT::sendfile(client, in, offset, size);
    receiver.join();
    const double seconds = timer.nsecsElapsed() / 1e9;
    UDT::close(client);
    UDT::close(listener);
    return size / kMiB / seconds;
}

struct ClientRun
{
    double steady = 0;    // MiB/s after the first progress report
    double endToEnd = 0;  // MiB/s from the hand-over
    double startup = 0;   // s from the hand-over to the first progress report
    bool ok = false;
};

inline ClientRun RunClient(BrovClient& client, const BrovTransTask& task, qint64 size)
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
        if (startAt < 0 && t.nId == id && BenchProgressStatus(p) != 0x1000) {
            startAt = clock.nsecsElapsed() / 1e9;
            doneAtStart = BenchProgressDone(p);
        }
    });
    auto c = QObject::connect(&client, &BrovClient::SigFinish, &loop, [&](BrovTransTask) {
        const double end = clock.nsecsElapsed() / 1e9;
        if (startAt < 0) {
            startAt = 0;
            doneAtStart = 0;
        }
        run.startup = startAt;
        run.steady = (size - doneAtStart) / kMiB / qMax(end - startAt, 1e-3);
        run.endToEnd = size / kMiB / qMax(end, 1e-3);
        run.ok = true;
        loop.quit();
    });
    auto d = QObject::connect(&client, &BrovClient::SigFailure, &loop, [&](BrovTransTask t) {
        std::fprintf(stderr, "transfer failed: %s\n", qPrintable(BenchFailure(t)));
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

inline double Median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0.0 : values.at(values.size() / 2);
}

// The benchmarks' command line: "[SIZE_MIB]" (default 1024) and the options
// `valued`, each with a whole number. -1 when the run goes on; else the exit
// code, the usage printed (0 for -h or --help, 2 for a refused run).
inline int ReadCommandLine(
    const char* program, const char* usage, const QStringList& valued, CommandLine::Options& given, qint64& sizeBytes)
{
    given = CommandLine::parse(QCoreApplication::arguments().mid(1), {}, valued);
    if (given.operands.size() > 1)
        given.refuse(QStringLiteral("unexpected %1").arg(given.operands.at(1)));
    const qint64 mib = given.operands.isEmpty() ? 1024 : given.operands.first().toLongLong();
    if (mib <= 0)
        given.refuse(QStringLiteral("the size is a number of MiB above 0"));
    sizeBytes = mib * 1024 * 1024;
    return CommandLine::usageExit(given, program, usage);
}

struct Setup
{
    qint64 size = 0;
    int mss = 1500;
    int rounds = 3;
    QString folder;  // scratch folder; the source file is folder/bench.bin
    QString port;    // brov_server's UDT port
};

// "[SIZE_MIB] [--mss N] [--rounds N]" into setup; as ReadCommandLine.
inline int ReadSetup(const char* program, const char* usage, Setup& setup)
{
    CommandLine::Options given;
    const int code
        = ReadCommandLine(program, usage, {QStringLiteral("--mss"), QStringLiteral("--rounds")}, given, setup.size);
    setup.mss = given.value(QStringLiteral("--mss"), QStringLiteral("1500")).toInt();
    setup.rounds = qMax(1, given.value(QStringLiteral("--rounds"), QStringLiteral("3")).toInt());
    return code;
}

// Makes the file of ReadSetup's size and starts brov_server; false (with a
// line on stderr) when any of that fails.
inline bool Prepare(const QString& serverProgram, const QTemporaryDir& dir, QProcess& server, Setup& setup)
{
    setup.folder = dir.path();
    std::printf("preparing a %.0f MiB file ...\n", setup.size / kMiB);
    std::fflush(stdout);
    if (!dir.isValid() || !MakeFile(dir.filePath(QStringLiteral("bench.bin")), setup.size)) {
        std::fprintf(stderr, "cannot write the source file\n");
        return false;
    }
    QDir().mkpath(dir.filePath(QStringLiteral("mount")));
    server.start(serverProgram,
        {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--mount"), dir.filePath(QStringLiteral("mount")),
            QStringLiteral("--app"), QStringLiteral("render:farm")});
    const QStringList listening = server.waitForReadyRead(10000)
        ? QString::fromUtf8(server.readLine()).trimmed().split(QLatin1Char(' '))
        : QStringList();
    if (listening.size() != 3) {
        std::fprintf(stderr, "brov_server did not start\n");
        return false;
    }
    setup.port = listening.at(2);
    return true;
}

// The rounds; upTask uploads folder/bench.bin to /bench with replacing on.
inline int RunRounds(const Setup& setup, BrovClient& client, const BrovTransTask& upTask)
{
    const QString plainTarget = setup.folder + QStringLiteral("/plain.bin");
    const QString downFolder = setup.folder + QStringLiteral("/down");
    QDir().mkpath(downFolder);
    QVector<double> plain, up, down, upWhole, downWhole, upStart, downStart;
    for (int round = 1; round <= setup.rounds; ++round) {
        plain << PlainUdt(setup.folder + QStringLiteral("/bench.bin"), plainTarget, setup.size, setup.mss);
        QFile::remove(plainTarget);

        const ClientRun upload = RunClient(client, upTask, setup.size);
        BrovTransTask downTask = upTask;
        downTask.eType = CT_DOWNLOAD;
        downTask.strSourcePath = QStringLiteral("/bench");
        downTask.strTargetPath = downFolder;
        const ClientRun download = RunClient(client, downTask, setup.size);
        QFile::remove(downFolder + QStringLiteral("/bench.bin"));
        if (!upload.ok || !download.ok)
            return 1;
        up << upload.steady;
        down << download.steady;
        upWhole << upload.endToEnd;
        downWhole << download.endToEnd;
        upStart << upload.startup;
        downStart << download.startup;
        std::printf("round %d: plain %.1f, upload %.1f (end to end %.1f), download %.1f (end to end %.1f) MiB/s\n",
            round, plain.last(), up.last(), upWhole.last(), down.last(), downWhole.last());
        std::fflush(stdout);
    }
    const double p = Median(plain);
    std::printf("plain UDT sendfile/recvfile  %8.1f MiB/s (median of %d, %.0f MiB)\n", p, setup.rounds,
        setup.size / kMiB);
    std::printf("BrovClient upload   steady   %8.1f MiB/s  ratio %.2f;  end to end %8.1f MiB/s  ratio %.2f  "
                "(first report after %.1f s)\n",
        Median(up), Median(up) / p, Median(upWhole), Median(upWhole) / p, Median(upStart));
    std::printf("BrovClient download steady   %8.1f MiB/s  ratio %.2f;  end to end %8.1f MiB/s  ratio %.2f  "
                "(first report after %.1f s)\n",
        Median(down), Median(down) / p, Median(downWhole), Median(downWhole) / p, Median(downStart));
    return 0;
}

} // namespace benchkit
