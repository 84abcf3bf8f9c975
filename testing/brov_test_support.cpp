/*
 * Implements the BROV test helpers over real UDT and child processes on 127.0.0.1. connectTo opens
 * a UDT stream to a port; connectAndHandshake builds on it with the begin message and its ack, and
 * UdtPair uses it against its own listener to get both ends of one connection. ServerProcess
 * starts the brov_server binary beside the test program, reads its first line to learn the port,
 * and appends stdout to m_output on every output() call. For that reason stop and kill call
 * output() once the process has ended, so its last lines are kept. The file helpers write seeded
 * pseudo-random data, compare files, set timestamps and build folder trees deeper than one path
 * can reach.
 */
#include "brov_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>

#include <udt/udt.h>

#include <arpa/inet.h>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Key = BROV::Key; // the protocol's parameter and message keys

namespace BrovTest {

namespace {

// sin_port and s_addr must be in network byte order, hence htons and htonl; port 0 lets bind pick
// a free port.
sockaddr_in loopback(quint16 port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

} // namespace

bool UdtPair::open(qint64 clientMaxBandwidth)
{
    listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    // Bound to port 0, the system picks the port, and getsockname below reads it back for the
    // client to connect to.
    sockaddr_in address = loopback(0);
    if (UDT::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == UDT::ERROR
        || UDT::listen(listener, 4) == UDT::ERROR)
        return false;
    int length = sizeof address;
    UDT::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    // The client connects before accept is called; the listen backlog of 4 holds the connection
    // until accept takes it, so both ends are made on one thread in this order.
    client = connectTo(ntohs(address.sin_port), clientMaxBandwidth);
    // The listener stays open on this failure; close() still releases it.
    if (client == -1)
        return false;
    sockaddr_in peer{};
    length = sizeof peer;
    server = UDT::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    return server != UDT::INVALID_SOCK;
}

void UdtPair::close()
{
    // Each socket is closed only when set and then reset to -1, so close() can run twice or after
    // a failed open.
    for (BROV::BrovSocket* socket : {&client, &server, &listener}) {
        if (*socket != -1)
            UDT::close(*socket);
        *socket = -1;
    }
}

BROV::BrovSocket connectTo(quint16 port, qint64 maxBandwidth)
{
    const UDTSOCKET socket = UDT::socket(AF_INET, SOCK_STREAM, 0);
    // Zero or a negative value leaves UDT's own bandwidth limit in place.
    if (maxBandwidth > 0) {
        const int64_t limit = maxBandwidth;
        UDT::setsockopt(socket, 0, UDT_MAXBW, &limit, sizeof limit);
    }
    sockaddr_in address = loopback(port);
    if (UDT::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == UDT::ERROR) {
        UDT::close(socket);
        return -1;
    }
    // As the transfer client does: a close does not wait for unsent data.
    linger off{0, 0};
    UDT::setsockopt(socket, 0, UDT_LINGER, &off, sizeof off);
    return socket;
}

BROV::BrovSocket connectAndHandshake(quint16 port, QString* serverSocket, qint64 maxBandwidth)
{
    const BROV::BrovSocket socket = connectTo(port, maxBandwidth);
    if (socket == -1)
        return -1;
    // The begin message carries this end's socket number and the protocol name and version. The
    // answer must be MT_TASK_BEGIN_ACK with ackRespond yes and a serverSocket, or the socket is
    // closed and -1 returned.
    const QMap<QString, QString> begin{{Key::clientSocket, QString::number(socket)},
        {Key::protocol, QString::fromLatin1(BROV::kProtocolName)},
        {Key::protocolVersion, QString::fromLatin1(BROV::kProtocolVersion)}};
    QString text;
    if (!BROV::BrovBase::send(socket, BROV::MT_TASK_BEGIN, BROV::BrovBase::serializeParam(begin))
        || !BROV::BrovBase::recv(socket, BROV::MT_TASK_BEGIN_ACK, text, 60000)) { // a server under a sanitizer on a busy machine
        UDT::close(socket);
        return -1;
    }
    const QMap<QString, QString> ack = BROV::BrovBase::unSerializeParam(text);
    if (ack.value(Key::ackRespond) != BROV::Value::yes || !ack.contains(Key::serverSocket)) {
        UDT::close(socket);
        return -1;
    }
    // serverSocket may be null when the caller has no use for the server's socket number.
    if (serverSocket)
        *serverSocket = ack.value(Key::serverSocket);
    return socket;
}

void closeSocket(BROV::BrovSocket socket)
{
    UDT::close(socket);
}

SilentUdpPort::SilentUdpPort(quint16 port)
{
    // SOCK_CLOEXEC keeps the descriptor out of child processes such as brov_server, which would
    // otherwise keep the port bound after this object ends.
    m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(port);
    socklen_t length = sizeof address;
    // On any failure m_port stays 0, which port() reports; an opened descriptor is still closed by
    // the destructor.
    if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return;
    m_port = ntohs(address.sin_port);
}

SilentUdpPort::~SilentUdpPort()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

ServerProcess::~ServerProcess()
{
    // The destructor kills a running server outright rather than signalling it, waiting at most 5
    // s.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
}

bool ServerProcess::start(const QStringList& arguments, quint16 port)
{
    m_process.setProgram(QCoreApplication::applicationDirPath() + QStringLiteral("/brov_server"));
    // "--port" always follows the caller's arguments; 0 asks the server for a free port.
    m_process.setArguments(arguments + QStringList{QStringLiteral("--port"), QString::number(port)});
    // The server's stderr goes straight to the test's stderr, while stdout stays readable here for
    // the listening line.
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    m_process.start();
    if (!m_process.waitForStarted(5000))
        return false;
    QElapsedTimer timer;
    timer.start();
    // Waits up to 10 s for a first whole line, polling in 100 ms steps and giving up at once if
    // the process exits.
    while (!m_process.canReadLine() && timer.elapsed() < 10000 && m_process.state() == QProcess::Running)
        m_process.waitForReadyRead(100);
    // The line must have exactly three words, the first "listening"; the third is the port, so a
    // third word "40123" gives m_port 40123. toUInt yields 0 for a non-number, which makes start
    // fail.
    const QList<QByteArray> words = m_process.readLine().trimmed().split(' ');
    if (words.size() != 3 || words.at(0) != "listening")
        return false;
    m_port = quint16(words.at(2).toUInt());
    return m_port != 0;
}

QString ServerProcess::output()
{
    // Only what arrived since the last call is read, so m_output grows over the whole run; the
    // line consumed by start is not in it.
    m_output += QString::fromUtf8(m_process.readAllStandardOutput());
    return m_output;
}

bool ServerProcess::waitForLine(const QString& text, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // The whole accumulated output is searched, so text printed before this call also counts.
    while (!output().contains(text)) {
        if (timer.elapsed() > timeoutMs || m_process.state() != QProcess::Running)
            return false;
        m_process.waitForReadyRead(50);
    }
    return true;
}

bool ServerProcess::stop(int timeoutMs, int signal)
{
    if (m_process.state() == QProcess::NotRunning)
        return false;
    ::kill(pid_t(m_process.processId()), signal);
    if (!m_process.waitForFinished(timeoutMs)) {
        qWarning("brov_server (port %u) still runs %d ms after signal %d", unsigned(m_port), timeoutMs, signal);
        // Where it stands, for the fault: every thread's stack.
        const QString gdb = QStandardPaths::findExecutable(QStringLiteral("gdb"));
        if (!gdb.isEmpty()) {
            QProcess stacks;
            stacks.setProcessChannelMode(QProcess::MergedChannels);
            // Attaches to the server in batch mode without init files and prints every thread's
            // backtrace; gdb itself is killed after 60 s.
            stacks.start(gdb, {"-batch", "-nx", "-p", QString::number(m_process.processId()), "-ex",
                                  "thread apply all bt"});
            if (stacks.waitForFinished(60000))
                qWarning("%s", stacks.readAll().constData());
            else
                stacks.kill();
        }
        // The still-running server is left to the destructor, which kills it.
        return false;
    }
    // Collects the final stdout before the exit is judged, so the warning below can quote it.
    output();
    if (m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0)
        return true;
    // Why, for the row that fails on it (its stderr is the test's).
    qWarning("brov_server (port %u) %s; its last output: %s", unsigned(m_port),
             m_process.exitStatus() == QProcess::NormalExit
                 ? qPrintable(QStringLiteral("stopped with exit code %1").arg(m_process.exitCode()))
                 : "crashed",
             qPrintable(m_output.right(2000)));
    return false;
}

void ServerProcess::kill()
{
    if (m_process.state() == QProcess::NotRunning)
        return;
    m_process.kill();
    // Until it has gone: its port is taken until then, and a killed
    // process under a sanitizer on a loaded machine takes seconds to end.
    if (!m_process.waitForFinished(60000))
        qWarning("brov_server (port %u) still runs 60 s after SIGKILL", unsigned(m_port));
    output();
}

bool writeRandomFile(const QString& path, qint64 size, quint64 seed)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // The multiply and +1 keep the state from being 0, which xorshift would never leave: seed 0
    // gives state 1. The same seed and size always give the same bytes.
    quint64 state = seed * 0x9E3779B97F4A7C15ULL + 1;
    QByteArray block(1 << 20, Qt::Uninitialized);
    for (qint64 left = size; left > 0;) {
        auto* words = reinterpret_cast<quint64*>(block.data());
        // Each 1 MiB block is refilled with new words, so blocks differ; the last is cut to what
        // remains, e.g. 2.5 MiB is written as 1, 1 and 0.5 MiB.
        for (int i = 0; i < block.size() / 8; ++i) {
            // xorshift64*
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            words[i] = state * 0x2545F4914F6CDD1DULL;
        }
        const qint64 n = qMin<qint64>(left, block.size());
        if (file.write(block.constData(), n) != n)
            return false;
        left -= n;
    }
    return true;
}

bool sameContent(const QString& a, const QString& b)
{
    QFile fa(a);
    QFile fb(b);
    // Sizes are compared first, so files of unequal length fail without being read.
    if (!fa.open(QIODevice::ReadOnly) || !fb.open(QIODevice::ReadOnly) || fa.size() != fb.size())
        return false;
    while (!fa.atEnd()) {
        // Both files are read 1 MiB at a time in step; being the same size, they reach their ends
        // together.
        if (fa.read(1 << 20) != fb.read(1 << 20))
            return false;
    }
    return true;
}

QString writeLogProperties(const QString& folder, const QString& logPath)
{
    const QString path = folder + QStringLiteral("/test.log4cpp.properties");
    const QByteArray text = "log4cpp.rootCategory=DEBUG, A\n"
                            "log4cpp.appender.A=org.apache.log4j.FileAppender\n"
                            "log4cpp.appender.A.fileName="
        + QFile::encodeName(logPath)
        + "\n"
          "log4cpp.appender.A.layout=org.apache.log4j.PatternLayout\n"
          "log4cpp.appender.A.layout.ConversionPattern=%p %m%n\n";
    return writeFile(path, text) ? path : QString();
}

bool setMtimeNs(const QString& path, qint64 ns)
{
    // Both times (exfat-fuse keeps nothing of a call that leaves one alone),
    // whole seconds rounded down before 1970 too.
    const qint64 seconds = BROV::FileTime::seconds(ns);
    // The nanosecond part stays within 0 to 999999999 when seconds round down: ns -1 gives seconds
    // -1 and 999999999 ns.
    const struct timespec time{time_t(seconds), long(ns - seconds * 1000000000)};
    const struct timespec times[2] = {time, time};
    return ::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0) == 0;
}

qint64 bytesArrived(const QString& folder, const QString& name)
{
    qint64 most = 0;
    // Hidden is included so that dot-named partial files count too; with no other files the result
    // is 0.
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::Hidden);
    for (const QFileInfo& entry : entries) {
        if (entry.fileName() != name && !entry.fileName().endsWith(QLatin1String(".origin")))
            most = qMax(most, entry.size());
    }
    return most;
}

bool writeFile(const QString& path, const QByteArray& data)
{
    // A failed mkpath shows up as open failing below.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size() && file.flush();
}

QStringList makeDeepFolders(const QString& root, int length)
{
    QStringList names;
    // Every call works relative to an open folder descriptor with one 200-byte name, so no call
    // ever passes the whole path.
    int fd = ::open(QFile::encodeName(root).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // size tracks the byte length of the innermost path.
    int size = QFile::encodeName(root).size();
    auto put = [](int folder, const char* name) {
        const int file = ::openat(folder, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const ssize_t length = ssize_t(std::strlen(name));
        const bool written = file >= 0 && ::write(file, name, size_t(length)) == length;
        return file >= 0 && ::close(file) == 0 && written;
    };
    while (fd >= 0 && size <= length) {
        // Names cycle through the letters by depth; the 27th folder is named with 'a' again.
        const QByteArray name(200, char('a' + names.size() % 26));
        const int inner = ::mkdirat(fd, name.constData(), 0755) == 0
            ? ::openat(fd, name.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)
            : -1;
        ::close(fd);
        fd = inner;
        if (fd < 0 || (names.isEmpty() && !put(fd, "f.txt")))
            break;
        names << QString::fromLatin1(name);
        // One byte for the slash: with a 10-byte root and length 4096, 20 folders give 4030, which
        // is not past 4096, so a 21st is made, giving 4231, and the loop ends.
        size += 1 + name.size();
    }
    // True only when the loop ended because the path grew long enough, not because a step failed.
    const bool done = fd >= 0 && size > length && put(fd, "deep.txt");
    if (fd >= 0)
        ::close(fd);
    return done ? names : QStringList();
}

RemoveTrees::~RemoveTrees()
{
    // All the paths are removed in one rm call; with none, rm receives only its option.
    QProcess::execute(QStringLiteral("rm"), QStringList{QStringLiteral("-rf")} + paths);
}

} // namespace BrovTest
