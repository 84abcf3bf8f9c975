// brov_handler_bench: moves one file (1 GiB by default) between two processes
// on 127.0.0.1, once through the handler plug-in against brov_server and once
// with plain UDT sendfile/recvfile against a copy of this program, and prints
// both throughputs and their ratio for the upload and the download.
//
//   brov_handler_bench [--size-mib N] [--rounds N] [--verify false|fileattr|true|md5] [--dir DIR]
//
// UDT on loopback varies a lot from run to run (lost packets, other load), so
// each figure is the median of several rounds, the two paths taking turns.
#include <command_line.h>
#include <brov_base.h>
#include <brov_test_support.h>
#include <peer_process.h>

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QVector>
#include <QProcess>
#include <QTemporaryDir>

#include <udt/udt.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace Key = BROV::Key; // the protocol's parameter and message keys
namespace Value = BROV::Value;

namespace {

// Converts --size-mib to bytes; the default 1024 gives 1,073,741,824 bytes.
constexpr qint64 kMiB = 1024 * 1024;

// Plain peer (child process): listens on a free port, prints it, then either
// receives size bytes into path and answers one byte, or sends path.
int runPlainPeer(const QString& mode, const QString& path, qint64 size)
{
    // The child runs its own UDT startup and cleanup pair, separate from the parent's.
    UDT::startup();
    const UDTSOCKET listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    // The address is zeroed, so sin_port is 0 and bind picks a free port, which getsockname then
    // reads back into address; any failure returns 1 before the port line is printed, so the
    // parent finds no port.
    if (UDT::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == UDT::ERROR
        || UDT::listen(listener, 1) == UDT::ERROR
        || UDT::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == UDT::ERROR)
        return 1;
    // Peer::start parses this "listening PORT" line, and the flush makes it visible to the
    // parent's waitForReadyRead before accept blocks.
    std::printf("listening %u\n", unsigned(ntohs(address.sin_port)));
    std::fflush(stdout);
    sockaddr_in peer{};
    length = sizeof peer;
    // Only one connection is accepted, matching the backlog of 1.
    const UDTSOCKET socket = UDT::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    int64_t offset = 0;
    int status = 0;
    if (mode == QLatin1String("recv")) {
        // trunc drops anything left at the path, so a shorter file is never followed by an old
        // tail.
        std::fstream file(QFile::encodeName(path).constData(), std::ios::out | std::ios::binary | std::ios::trunc);
        status = UDT::recvfile(socket, file, offset, size) == UDT::ERROR ? 1 : 0;
        file.close();
        // The byte is sent after close has flushed the file, so the uploader's clock covers
        // writing to disk; it goes out whether or not recvfile succeeded.
        UDT::send(socket, "k", 1, 0);
    } else {
        std::fstream file(QFile::encodeName(path).constData(), std::ios::in | std::ios::binary);
        // Wait for the receiver's word first, as a server waits for TaskParam:
        // UDT on loopback crawls when the accepting end sends before it has
        // heard anything from the connecting end.
        char go = 0;
        UDT::recv(socket, &go, 1, 0);
        // offset starts at 0 and size comes from --bytes, so the whole file is sent in one call.
        status = UDT::sendfile(socket, file, offset, size) == UDT::ERROR ? 1 : 0;
        char ack = 0;
        UDT::recv(socket, &ack, 1, 0);  // returns when the receiver is done or gone
    }
    UDT::close(socket);
    UDT::close(listener);
    UDT::cleanup();
    // The status becomes the child's exit code; the parent only waits for the child to finish and
    // does not read it.
    return status;
}

// A child copy of this program run with --plain-peer; port is 0 until start has read a valid port
// line.
struct Peer
{
    PeerProcess process;
    quint16 port = 0;
    bool start(const QString& mode, const QString& path, qint64 size)
    {
        // The child's stderr goes straight to this process's stderr, so stdout carries only the
        // port line.
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(QCoreApplication::applicationFilePath(),
                      {"--plain-peer", mode, "--file", path, "--bytes", QString::number(size)});
        // Waits up to 5 s for the start and 10 s for the first output, which should be the port
        // line.
        if (!process.waitForStarted(5000) || !process.waitForReadyRead(10000))
            return false;
        const QList<QByteArray> words = process.readLine().trimmed().split(' ');
        // A line that is not exactly two words, or a second word that is not a number, leaves port
        // 0 and makes start return false.
        port = words.size() == 2 ? quint16(words.at(1).toUInt()) : 0;
        return port != 0;
    }
};

// Seconds for a plain upload: sendfile, then the receiver's one-byte answer.
double plainUpload(const QString& source, const QString& target, qint64 size)
{
    Peer peer;
    if (!peer.start(QStringLiteral("recv"), target, size))
        return -1;
    // The timer starts after the connect, so child startup and connection setup are not timed.
    const BROV::BrovSocket socket = BrovTest::connectTo(peer.port);
    QElapsedTimer timer;
    timer.start();
    std::fstream file(QFile::encodeName(source).constData(), std::ios::in | std::ios::binary);
    int64_t offset = 0;
    const bool sent = UDT::sendfile(socket, file, offset, size) != UDT::ERROR;
    char ack = 0;
    // The answer arrives only after the child has closed its file, so the time includes the
    // receiver's flush.
    const bool answered = UDT::recv(socket, &ack, 1, 0) == 1;
    const double seconds = timer.nsecsElapsed() / 1e9;
    BrovTest::closeSocket(socket);
    // Waits up to 30 s so this peer has exited before the next one starts; the exit status is
    // ignored.
    peer.process.waitForFinished(30000);
    // -1 marks a failed transfer; main stops after any round whose figure is not positive.
    return sent && answered ? seconds : -1;
}

// Seconds for a plain download: recvfile of the whole file.
double plainDownload(const QString& source, const QString& target, qint64 size)
{
    Peer peer;
    if (!peer.start(QStringLiteral("send"), source, size))
        return -1;
    const BROV::BrovSocket socket = BrovTest::connectTo(peer.port);
    QElapsedTimer timer;
    timer.start();
    // "g" releases the child, which waits for this byte before sendfile; the byte is inside the
    // timed span.
    UDT::send(socket, "g", 1, 0);
    std::fstream file(QFile::encodeName(target).constData(), std::ios::out | std::ios::binary | std::ios::trunc);
    int64_t offset = 0;
    const bool received = UDT::recvfile(socket, file, offset, size) != UDT::ERROR;
    // The file is closed before the clock stops, so writing to disk is counted.
    file.close();
    const double seconds = timer.nsecsElapsed() / 1e9;
    // Sent after the clock stops; it lets the child's last recv return so the child can exit.
    UDT::send(socket, "k", 1, 0);
    BrovTest::closeSocket(socket);
    peer.process.waitForFinished(30000);
    return received ? seconds : -1;
}

// Seconds for one task through the handler on a fresh connection.
double handlerTask(BrovTest::HandlerLibrary& library, quint16 port, const QMap<QString, QString>& task)
{
    QString serverSocket;
    // Also fills serverSocket, which the handler receives as a parameter next to the client
    // socket's number.
    const BROV::BrovSocket socket = BrovTest::connectAndHandshake(port, &serverSocket);
    BROV::BrovBase* handler = library.create();
    // Returns before any parameters are set if either the connection or the handler could not be
    // made.
    if (socket == -1 || !handler)
        return -1;
    qint64 offset = 0;
    qint64 total = 0;
    // offset and total are passed as their addresses written as integers, so the handler can
    // update these locals; they stay alive until process returns.
    QMap<QString, QString> params{{Key::endPoint, Value::client}, {Key::clientSocket, QString::number(socket)},
        {Key::serverSocket, serverSocket}, {Key::rootPath, "/bench"}, {Key::appKey, "bench"},
        {Key::bReplace, Value::yes}, {Key::offset, QString::number(quintptr(&offset))},
        {Key::total, QString::number(quintptr(&total))}};
    // Task entries are inserted after the defaults, so a key present in both takes the task's
    // value.
    for (auto it = task.cbegin(); it != task.cend(); ++it)
        params.insert(it.key(), it.value());
    handler->setParams(params);
    QElapsedTimer timer;
    timer.start();
    // Only process is timed; the handshake and parameter setup are outside the clock.
    const bool ok = handler->process();
    const double seconds = timer.nsecsElapsed() / 1e9;
    if (!ok)
        std::fprintf(stderr, "handler task failed: %s\n", handler->getLastError().toLocal8Bit().constData());
    library.destroy(handler);
    BrovTest::closeSocket(socket);
    return ok ? seconds : -1;
}

// Takes a copy, so the caller's per-round order is kept. Example: {3,1,2} gives 2 and {4,1,3,2}
// gives (2+3)/2 = 2.5.
double median(QVector<double> values)
{
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

void report(const char* what, qint64 size, double handlerSeconds, double plainSeconds)
{
    // Decimal megabytes: 1 GiB in 2 s gives 1073741824/2/1e6 ≈ 536.9 MB/s. A ratio above 1 means
    // the handler was faster.
    const double handlerRate = size / handlerSeconds / 1e6;
    const double plainRate = size / plainSeconds / 1e6;
    std::printf("%-8s handler %8.1f MB/s (%6.2f s)   plain UDT %8.1f MB/s (%6.2f s)   ratio %.3f\n", what,
                handlerRate, handlerSeconds, plainRate, plainSeconds, handlerRate / plainRate);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addHelpOption();
    parser.addOptions({
        {"size-mib", "File size in MiB (default 1024).", "n", "1024"},
        {"rounds", "Rounds of the four transfers (default 3).", "n", "3"},
        {"verify", "Handler verification method (default false).", "method", "false"},
        {"dir", "Working folder (default: a new temporary folder).", "dir"},
        {"plain-peer", "Internal: run as the plain UDT peer (recv or send).", "mode"},
        {"file", "Internal: the plain peer's file.", "path"},
        {"bytes", "Internal: the plain peer's byte count.", "n"},
    });
    CommandLine::process(parser, app.arguments());
    // The child mode returns here, before any folder, random file or server is set up.
    if (parser.isSet("plain-peer"))
        return runPlainPeer(parser.value("plain-peer"), parser.value("file"), parser.value("bytes").toLongLong());

    // A non-numeric --size-mib reads as 0 and is caught by the check below.
    const qint64 size = parser.value("size-mib").toLongLong() * kMiB;
    const QString verify = parser.value("verify");
    // With --dir, a new brov_bench-XXXXXX folder is made inside that folder; it is removed with
    // its contents when scratch leaves scope at the end of main.
    QTemporaryDir scratch(parser.isSet("dir") ? parser.value("dir") + "/brov_bench-XXXXXX" : QString());
    if (size <= 0 || !scratch.isValid()) {
        std::fprintf(stderr, "brov_handler_bench: bad size or working folder\n");
        return 2;
    }
    const QString work = scratch.path();
    const QString source = work + "/source.bin";
    const QString mount = work + "/mount";
    // The handler upload is checked at this path and the handler download is seeded here, so it
    // has to match where brov_server places a file sent with destPath "/in".
    const QString stored = mount + "/apps/bench/bench/in/source.bin";
    const QString local = work + "/local";
    QDir().mkpath(local);
    std::printf("writing %lld MiB of random data...\n", size / kMiB);
    std::fflush(stdout);
    // The fixed seed 42 writes the same bytes on every run.
    if (!BrovTest::writeRandomFile(source, size, 42))
        return 1;

    // Starts UDT for this process's own sockets, since each child runs its own startup.
    UDT::startup();
    BrovTest::HandlerLibrary library;
    BrovTest::ServerProcess server;
    if (!library.load() || !server.start({"--mount", mount, "--app", "bench:/apps/bench"})) {
        std::fprintf(stderr, "brov_handler_bench: cannot load the handler or start brov_server\n");
        return 1;
    }
    std::printf("file %lld MiB, verification \"%s\", loopback, UDT defaults on both paths\n", size / kMiB,
                qPrintable(verify));

    // A rounds value of 0 or a non-numeric one still runs one round.
    const int rounds = qMax(1, parser.value("rounds").toInt());
    QVector<double> plainUp, handlerUp, plainDown, handlerDown;
    bool ok = true;
    for (int round = 0; round < rounds && ok; ++round) {
        const bool plainFirst = round % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
            // When plainFirst, turn 0 runs the plain path; otherwise turn 0 runs the handler.
            // Round index 1 therefore runs the handler first.
            if ((turn == 0) == plainFirst) {
                plainUp.append(plainUpload(source, work + "/plain-up.bin", size));
                // Each copy is removed right away, so the scratch folder never holds more than the
                // source and one copy.
                QFile::remove(work + "/plain-up.bin");
            } else {
                handlerUp.append(handlerTask(library, server.port(),
                    {{Key::operator_, Value::upload}, {Key::srcPath, work}, {Key::destPath, "/in"},
                        {Key::fileName, "source.bin"}, {Key::bVerify, verify}}));
                // Uploads are checked by size only; once ok is false it stays false, and the loop
                // ends after this round.
                ok = ok && QFileInfo(stored).size() == size;
                QFile::remove(stored);
            }
        }
        for (int turn = 0; turn < 2; ++turn) {
            if ((turn == 0) == plainFirst) {
                plainDown.append(plainDownload(source, work + "/plain-down.bin", size));
                QFile::remove(work + "/plain-down.bin");
            } else {
                // The server side needs the file before a download; it is copied in outside the
                // timed span.
                QFile::copy(source, stored);
                handlerDown.append(handlerTask(library, server.port(),
                    {{Key::operator_, Value::download}, {Key::srcPath, "/in"}, {Key::destPath, local},
                        {Key::fileName, "source.bin"}, {Key::bVerify, verify}}));
                // Content is compared only in the first round, which keeps the full read of two
                // large files out of later rounds.
                ok = ok && (round > 0 || BrovTest::sameContent(source, local + "/source.bin"));
                QFile::remove(local + "/source.bin");
                QFile::remove(stored);
            }
        }
        // Each vector gained one figure this round, so last() is this round's value; a -1 from any
        // transfer ends the loop and skips the report.
        for (const QVector<double>* figures : {&plainUp, &handlerUp, &plainDown, &handlerDown})
            ok = ok && figures->last() > 0;
        if (ok) {
            std::printf("round %d: ", round + 1);
            report("upload", size, handlerUp.last(), plainUp.last());
            std::printf("round %d: ", round + 1);
            report("download", size, handlerDown.last(), plainDown.last());
        }
    }
    server.stop();
    UDT::cleanup();

    // One failed round exits with 1 and no medians, even after earlier rounds were printed.
    if (!ok) {
        std::fprintf(stderr, "brov_handler_bench: a transfer failed\n");
        return 1;
    }
    std::printf("median of %d rounds:\n", rounds);
    report("upload", size, median(handlerUp), median(plainUp));
    report("download", size, median(handlerDown), median(plainDown));
    return 0;
}
