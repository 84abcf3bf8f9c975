/*
 * Relays TCP or UDP traffic between a client and a server on its own thread so that a test can
 * break the link on cue. start binds the listening socket and a wake pipe, then launches run,
 * which keeps every connection in local lists and serves them in one poll loop. Bytes, client
 * command lines and server reply lines are counted. arm sets a threshold on one count; when it is
 * reached, check cuts all connections with resets and/or stalls forwarding for a hold time.
 * Passive-mode replies on control connections are rewritten so that FTP data connections also pass
 * through the relay. stop sets m_quit, wakes poll through the pipe and joins the thread.
 */
#include "cut_relay.h"

#include <QByteArray>
#include <QHostAddress>
#include <QRegularExpression>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

qint64 NowMs()
{
    // A steady clock keeps stall deadlines unaffected by changes to the wall clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void SetNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Closed with a reset, not an orderly end: the peer sees a broken
// connection, as after a cut cable and a router's reset.
void Reset(int fd)
{
    if (fd < 0)
        return;
    // Lingering on with a zero timeout makes close send a reset and drop unsent data instead of
    // ending the stream in order.
    const struct linger hard{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(fd);
}

sockaddr_in Address(quint32 ip, quint16 port)
{
    // ip must already be in network byte order; only the port is converted here.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ip;
    address.sin_port = htons(port);
    return address;
}

quint16 BoundPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    // Reports the port actually bound when 0 was asked for; gives 0 if the query fails.
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 ? ntohs(address.sin_port) : 0;
}

// A TCP socket listening on ip:port (0: a free one); -1 on failure.
int Listen(quint32 ip, quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // SO_REUSEADDR lets a test rebind a port that a closed connection still holds in TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    const sockaddr_in address = Address(ip, port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    SetNonBlocking(fd);
    return fd;
}

// A TCP connection's two sides and what waits to be written to each.
struct Pipe
{
    int client = -1;
    int server = -1;
    // Every connection accepted on the main listener is marked as control; data-port connections
    // are not.
    bool control = false; // FTP's control connection: its replies are read line by line
    QByteArray toServer;
    QByteArray toClient;
    QByteArray replyPart; // the server's reply bytes short of a whole line
    // The Ended flags mean the peer on that side has sent its end of stream; the Shut flags mean
    // that end has been passed on to the other side.
    bool clientEnded = false;
    bool serverEnded = false;
    bool serverShut = false;
    bool clientShut = false;
};

// A passive data port of the FTP server, offered on the relay's address.
struct DataListener
{
    int fd = -1;
    quint16 serverPort = 0;
};

// One client's UDP flow: its address and the socket that speaks for it to
// the server.
struct Flow
{
    sockaddr_in client{};
    int upstream = -1;
};

} // namespace

CutRelay::~CutRelay()
{
    stop();
}

bool CutRelay::start(Kind kind, const QString& address, quint16 port, const QString& serverAddress, quint16 serverPort)
{
    m_kind = kind;
    m_address = address;
    // QHostAddress gives host byte order; the value is stored in network order for sockaddr_in.
    m_serverIp = htonl(QHostAddress(serverAddress).toIPv4Address());
    m_serverPort = serverPort;
    const quint32 ip = htonl(QHostAddress(address).toIPv4Address());
    if (kind == Udp) {
        m_listen = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in local = Address(ip, port);
        if (m_listen >= 0 && ::bind(m_listen, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
            ::close(m_listen);
            m_listen = -1;
        }
        if (m_listen >= 0)
            SetNonBlocking(m_listen);
    } else {
        m_listen = Listen(ip, port);
    }
    // The pipe is nonblocking so that stop's write and run's draining never block.
    if (m_listen < 0 || ::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        m_error = QStringLiteral("cannot listen on %1:%2: %3").arg(address).arg(port).arg(QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    // Records the real port, which a test needs when it asked for port 0.
    m_port = BoundPort(m_listen);
    m_quit = false;
    m_thread = std::thread([this] { run(); });
    return true;
}

void CutRelay::stop()
{
    if (m_thread.joinable()) {
        // The byte makes poll return at once instead of waiting out its 50 ms timeout.
        m_quit = true;
        const char byte = 0;
        (void)!::write(m_wake[1], &byte, 1);
        m_thread.join();
    }
    // Closing happens only after the join, so the thread never polls a closed descriptor. It also
    // closes a listener left open when start failed at pipe2.
    for (int* fd : {&m_listen, &m_wake[0], &m_wake[1]}) {
        if (*fd >= 0)
            ::close(*fd);
        *fd = -1;
    }
}

void CutRelay::stallFor(int ms)
{
    // run compares this deadline with the clock on every pass, so a stall starts within one poll
    // timeout.
    m_stallUntilMs = NowMs() + ms;
}

void CutRelay::arm(Counted counted, qint64 count, Action action, int holdMs)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The counts are not reset here, so count is compared with running totals kept since the relay
    // started.
    m_armed = true;
    m_fired = false;
    m_counted = counted;
    m_count = count;
    m_action = action;
    m_holdMs = holdMs;
}

// The relay's thread: everything below lives here.
void CutRelay::run()
{
    std::list<Pipe> pipes;
    std::list<DataListener> dataListeners;
    std::list<Flow> flows;
    const quint32 ownIp = htonl(QHostAddress(m_address).toIPv4Address());

    // Fires at most once per arm and disarms itself. Example: arm(Bytes, 1000, Cut, 2000): once
    // 1000 bytes have passed, the next pass resets every connection and forwards nothing for 2 s.
    // m_cutNow is acted on at the top of the loop, not inside check.
    const auto check = [this] {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_armed)
            return;
        const qint64 seen = m_counted == Bytes ? m_bytes.load() : m_counted == Commands ? m_commands.load() : m_replies.load();
        if (seen < m_count)
            return;
        m_armed = false;
        if (m_action == Cut)
            m_cutNow = true;
        m_stallUntilMs = NowMs() + m_holdMs;
        m_fired = true;
    };
    const auto connectServer = [this](quint16 port) {
        // The connect blocks the relay thread until the server answers; only afterwards is the
        // socket made nonblocking.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const sockaddr_in address = Address(m_serverIp, port);
        if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        if (fd >= 0)
            SetNonBlocking(fd);
        return fd;
    };
    // A passive reply names a data port of the relay's that leads to the
    // server's.
    static const QRegularExpression pasv(QStringLiteral("^227 .*?(\\d+),(\\d+),(\\d+),(\\d+),(\\d+),(\\d+)"));
    static const QRegularExpression epsv(QStringLiteral("^229 .*\\(\\|\\|\\|(\\d+)\\|\\)"));
    const auto rewrite = [&](const QByteArray& line) -> QByteArray {
        const QString text = QString::fromLatin1(line);
        quint16 serverPort = 0;
        bool extended = false;
        QRegularExpressionMatch match = pasv.match(text);
        if (match.hasMatch()) {
            // A 227 reply's last two numbers are the port's high and low byte, so 195,80 means 195
            // * 256 + 80 = 50000.
            serverPort = quint16((match.captured(5).toUInt() << 8) + match.captured(6).toUInt());
        } else if ((match = epsv.match(text)).hasMatch()) {
            serverPort = quint16(match.captured(1).toUInt());
            extended = true;
        } else {
            return line;
        }
        // A free port on the relay's own address is paired with the server's data port. If it
        // cannot be opened, the reply passes unchanged.
        const int fd = Listen(ownIp, 0);
        if (fd < 0)
            return line;
        dataListeners.push_back(DataListener{fd, serverPort});
        const quint16 port = BoundPort(fd);
        if (extended)
            return QStringLiteral("229 Entering Extended Passive Mode (|||%1|)\r\n").arg(port).toLatin1();
        // The 227 form needs the relay's address as comma-separated octets. Example: port 50000 is
        // written as 195,80.
        const QStringList octets = m_address.split(QLatin1Char('.'));
        return QStringLiteral("227 Entering Passive Mode (%1,%2,%3).\r\n")
            .arg(octets.join(QLatin1Char(',')))
            .arg(port >> 8)
            .arg(port & 0xff)
            .toLatin1();
    };
    const auto closePipe = [](Pipe& pipe, bool hard) {
        if (hard) {
            Reset(pipe.client);
            Reset(pipe.server);
        } else {
            ::close(pipe.client);
            ::close(pipe.server);
        }
        // Descriptors set to -1 mark the pipe for removal by remove_if at the end of the pass, so
        // list entries are never erased while roles still points at them.
        pipe.client = pipe.server = -1;
    };

    std::vector<char> buffer(64 * 1024);
    while (!m_quit) {
        if (m_cutNow.exchange(false)) {
            // Only the main listener survives a cut, so clients can connect again once a stall
            // ends.
            for (Pipe& pipe : pipes)
                closePipe(pipe, true);
            pipes.clear();
            for (DataListener& listener : dataListeners)
                ::close(listener.fd);
            dataListeners.clear();
            for (Flow& flow : flows)
                ::close(flow.upstream);
            flows.clear();
        }
        // While stalled, no TCP descriptor is polled, so data waits in the kernel buffers.
        const bool stalled = NowMs() < m_stallUntilMs;

        // What to wait for; what each entry stands for.
        std::vector<pollfd> polled{{m_wake[0], POLLIN, 0}};
        enum Role { Wake, Listener, Data, ClientSide, ServerSide, Upstream };
        // roles matches polled index by index. The pointers stay valid during the pass because
        // std::list never moves its elements when more are added.
        std::vector<std::pair<Role, void*>> roles{{Wake, nullptr}};
        const auto add = [&](int fd, short events, Role role, void* what) {
            polled.push_back(pollfd{fd, events, 0});
            roles.emplace_back(role, what);
        };
        if (m_kind == Udp) {
            // Read while stalled too: what comes then is dropped.
            add(m_listen, POLLIN, Listener, nullptr);
            for (Flow& flow : flows)
                add(flow.upstream, POLLIN, Upstream, &flow);
        } else if (!stalled) {
            add(m_listen, POLLIN, Listener, nullptr);
            for (DataListener& listener : dataListeners)
                add(listener.fd, POLLIN, Data, &listener);
            for (Pipe& pipe : pipes) {
                // The client is read only when nothing waits to go to the server, and likewise the
                // other way, so at most one buffer per direction holds unsent data.
                const short toClient = short((pipe.toServer.isEmpty() && !pipe.clientEnded ? POLLIN : 0)
                    | (pipe.toClient.isEmpty() ? 0 : POLLOUT));
                const short toServer = short((pipe.toClient.isEmpty() && !pipe.serverEnded ? POLLIN : 0)
                    | (pipe.toServer.isEmpty() ? 0 : POLLOUT));
                add(pipe.client, toClient, ClientSide, &pipe);
                add(pipe.server, toServer, ServerSide, &pipe);
            }
        }
        // The 50 ms timeout lets the end of a stall and m_quit be noticed without a wake byte.
        if (::poll(polled.data(), polled.size(), 50) <= 0)
            continue;
        if (polled[0].revents) {
            char drained[16];
            // The wake pipe is drained so that it does not wake every later poll.
            while (::read(m_wake[0], drained, sizeof drained) > 0) { }
        }
        for (size_t i = 1; i < polled.size(); ++i) {
            const short revents = polled[i].revents;
            if (!revents)
                continue;
            const Role role = roles[i].first;
            if (role == Listener && m_kind == Udp) {
                sockaddr_in from{};
                socklen_t length = sizeof from;
                const ssize_t got = ::recvfrom(m_listen, buffer.data(), buffer.size(), 0,
                    reinterpret_cast<sockaddr*>(&from), &length);
                if (got < 0 || stalled)
                    continue;
                // Each client address gets its own connected upstream socket, so a server reply
                // arriving there maps back to that client.
                Flow* flow = nullptr;
                for (Flow& known : flows) {
                    if (known.client.sin_port == from.sin_port && known.client.sin_addr.s_addr == from.sin_addr.s_addr)
                        flow = &known;
                }
                if (!flow) {
                    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    const sockaddr_in server = Address(m_serverIp, m_serverPort);
                    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&server), sizeof server) != 0) {
                        if (fd >= 0)
                            ::close(fd);
                        continue;
                    }
                    SetNonBlocking(fd);
                    flows.push_back(Flow{from, fd});
                    flow = &flows.back();
                }
                ::send(flow->upstream, buffer.data(), size_t(got), 0);
                m_bytes += got;
                check();
            } else if (role == Upstream) {
                Flow* flow = static_cast<Flow*>(roles[i].second);
                const ssize_t got = ::recv(flow->upstream, buffer.data(), buffer.size(), 0);
                // A datagram read during a stall is dropped.
                if (got < 0 || stalled)
                    continue;
                ::sendto(m_listen, buffer.data(), size_t(got), 0, reinterpret_cast<const sockaddr*>(&flow->client),
                    sizeof flow->client);
                m_bytes += got;
                check();
            } else if (role == Listener || role == Data) {
                const int listenFd = role == Listener ? m_listen : static_cast<DataListener*>(roles[i].second)->fd;
                // A descriptor with nothing to accept gives a negative result and is skipped.
                const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (client < 0)
                    continue;
                const quint16 serverPort
                    = role == Listener ? m_serverPort : static_cast<DataListener*>(roles[i].second)->serverPort;
                const int server = connectServer(serverPort);
                if (server < 0) {
                    // The client gets a reset when the server cannot be reached, just as after a
                    // cut.
                    Reset(client);
                    continue;
                }
                Pipe pipe;
                pipe.client = client;
                pipe.server = server;
                pipe.control = role == Listener;
                pipes.push_back(pipe);
                // A passive port serves one connection.
                if (role == Data) {
                    // The listener is closed and marked -1, and it is removed at the end of the
                    // pass.
                    DataListener* listener = static_cast<DataListener*>(roles[i].second);
                    ::close(listener->fd);
                    listener->fd = -1;
                }
            } else {
                Pipe& pipe = *static_cast<Pipe*>(roles[i].second);
                // The pipe may already have been closed earlier in this pass through its other
                // side's entry.
                if (pipe.client < 0)
                    continue;
                const bool clientSide = role == ClientSide;
                const int fd = clientSide ? pipe.client : pipe.server;
                QByteArray& outgoing = clientSide ? pipe.toClient : pipe.toServer;
                bool broken = false;
                if ((revents & POLLOUT) && !outgoing.isEmpty()) {
                    // Pending data is sent before anything new is read. MSG_NOSIGNAL turns a write
                    // to a dead peer into an error instead of a SIGPIPE signal.
                    const ssize_t sent = ::send(fd, outgoing.constData(), size_t(outgoing.size()), MSG_NOSIGNAL);
                    if (sent > 0)
                        outgoing.remove(0, int(sent));
                    else if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                        broken = true;
                }
                // POLLHUP and POLLERR also lead to a read, so recv reports the end of stream or
                // the error.
                if (!broken && (revents & (POLLIN | POLLHUP | POLLERR))
                    && (clientSide ? !pipe.clientEnded : !pipe.serverEnded)) {
                    const ssize_t got = ::recv(fd, buffer.data(), buffer.size(), 0);
                    if (got > 0) {
                        const QByteArray bytes(buffer.data(), int(got));
                        m_bytes += got;
                        if (clientSide) {
                            pipe.toServer += bytes;
                            if (pipe.control)
                                m_commands += bytes.count('\n');
                        } else if (pipe.control) {
                            pipe.replyPart += bytes;
                            // Only whole lines are rewritten and counted, so a multi-line reply
                            // adds one for each of its lines. check runs after the whole read.
                            for (int end; (end = pipe.replyPart.indexOf('\n')) >= 0;) {
                                pipe.toClient += rewrite(pipe.replyPart.left(end + 1));
                                pipe.replyPart.remove(0, end + 1);
                                ++m_replies;
                            }
                        } else {
                            pipe.toClient += bytes;
                        }
                        check();
                    } else if (got == 0) {
                        (clientSide ? pipe.clientEnded : pipe.serverEnded) = true;
                        if (!clientSide)
                            pipe.toClient += pipe.replyPart;
                        pipe.replyPart.clear();
                    } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
                        broken = true;
                    }
                }
                if (broken) {
                    closePipe(pipe, true);
                    continue;
                }
                // An end passes on once what came before it has.
                if (pipe.clientEnded && pipe.toServer.isEmpty() && !pipe.serverShut) {
                    ::shutdown(pipe.server, SHUT_WR);
                    pipe.serverShut = true;
                }
                if (pipe.serverEnded && pipe.toClient.isEmpty() && !pipe.clientShut) {
                    ::shutdown(pipe.client, SHUT_WR);
                    pipe.clientShut = true;
                }
                // Once both directions are shut, the pipe closes without a reset.
                if (pipe.serverShut && pipe.clientShut)
                    closePipe(pipe, false);
            }
        }
        pipes.remove_if([](const Pipe& pipe) { return pipe.client < 0; });
        dataListeners.remove_if([](const DataListener& listener) { return listener.fd < 0; });
    }
    // On quit, the remaining connections are reset rather than ended in order.
    for (Pipe& pipe : pipes)
        closePipe(pipe, true);
    for (DataListener& listener : dataListeners)
        ::close(listener.fd);
    for (Flow& flow : flows)
        ::close(flow.upstream);
}
