#include "brov_server.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QMutexLocker>
#include <QThread>

#include <log_mask_qt.h>
#include <safe_file.h>
#include <udt/udt.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdio>
#include <vector>

using BROV::BrovBase;

namespace {

constexpr int kAcceptPollMs = 20;
constexpr int kCloseLingerSeconds = 5;
// Refused sockets waiting for their refusal to be acknowledged; beyond this
// the oldest is closed at once (a flood of connections cannot grow the list).
constexpr std::size_t kMaxRefusedLingering = 64;

void setBlocking(UDTSOCKET socket)
{
    const bool yes = true;
    UDT::setsockopt(socket, 0, UDT_RCVSYN, &yes, sizeof yes);
    UDT::setsockopt(socket, 0, UDT_SNDSYN, &yes, sizeof yes);
    // A refusal sent just before close still reaches the client, yet a dead
    // client cannot hold a closing thread for long.
    linger lingerOption{1, kCloseLingerSeconds};
    UDT::setsockopt(socket, 0, UDT_LINGER, &lingerOption, sizeof lingerOption);
}

bool isConnected(UDTSOCKET socket)
{
    return UDT::getsockstate(socket) == CONNECTED;
}

} // namespace

BrovServer::BrovServer(BrovServerOptions options)
    : m_options(std::move(options))
{ }

BrovServer::~BrovServer()
{
    reap(true);
    if (m_listener != -1)
        UDT::close(m_listener);
}

bool BrovServer::start(QString& error)
{
    if (!m_library.load(m_options.pluginPath)) {
        error = m_library.errorString();
        return false;
    }

    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_options.port);
    if (inet_pton(AF_INET, m_options.address.toLatin1().constData(), &address.sin_addr) != 1) {
        error = QStringLiteral("not an IPv4 address: %1").arg(m_options.address);
        return false;
    }
    m_listener = UDT::socket(AF_INET, SOCK_STREAM, 0);
    const bool no = false;
    UDT::setsockopt(m_listener, 0, UDT_REUSEADDR, &no, sizeof no); // a taken port is an error
    UDT::setsockopt(m_listener, 0, UDT_RCVSYN, &no, sizeof no); // accept polls, so a stop is seen
    if (m_options.maxBandwidth > 0) {
        // Set before the connections exist: accepted sockets take it over.
        const int64_t limit = m_options.maxBandwidth;
        UDT::setsockopt(m_listener, 0, UDT_MAXBW, &limit, sizeof limit);
    }
    if (UDT::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == UDT::ERROR
        || UDT::listen(m_listener, 64) == UDT::ERROR) {
        error = QStringLiteral("cannot listen on %1:%2: %3")
                    .arg(m_options.address)
                    .arg(m_options.port)
                    .arg(QString::fromLocal8Bit(UDT::getlasterror().getErrorMessage()));
        return false;
    }
    sockaddr_in bound{};
    int length = sizeof bound;
    UDT::getsockname(m_listener, reinterpret_cast<sockaddr*>(&bound), &length);
    m_port = ntohs(bound.sin_port);
    return true;
}

bool BrovServer::run(const std::function<bool()>& stopAsked)
{
    while (!stopAsked()) {
        sockaddr_in peer{};
        int length = sizeof peer;
        const UDTSOCKET socket = UDT::accept(m_listener, reinterpret_cast<sockaddr*>(&peer), &length);
        if (socket == UDT::INVALID_SOCK) {
            QThread::msleep(kAcceptPollMs);
            reap(false);
            closeRefused(false);
            continue;
        }
        setBlocking(socket);
        reap(false);
        closeRefused(false);
        if (activeConnections() >= m_options.maxConnections) {
            say(QStringLiteral("connection refused: %1 connections served already").arg(activeConnections()));
            refuseBusy(socket);
            continue;
        }
        auto connection = std::make_unique<Connection>();
        connection->number = m_nextNumber++;
        connection->socket = socket;
        char host[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &peer.sin_addr, host, sizeof host);
        say(QStringLiteral("connection %1 from %2:%3 socket %4")
                .arg(connection->number)
                .arg(QString::fromLatin1(host))
                .arg(ntohs(peer.sin_port))
                .arg(socket));
        Connection* raw = connection.get();
        m_connections.push_back(std::move(connection));
        raw->thread = std::thread([this, raw] { serve(raw); });
    }
    say(QStringLiteral("stopping: new connections are answered busy"));
    refuseArrivals();
    // Each close may linger for unsent data (a client that stopped reading
    // a download): the connections are closed side by side, not one after
    // another.
    closeRefused(true);
    std::vector<std::thread> stoppers;
    for (auto& connection : m_connections) {
        ++m_stopping;
        Connection* raw = connection.get();
        stoppers.emplace_back([this, raw] {
            stopConnection(raw);
            --m_stopping;
        });
    }
    const QDeadlineTimer grace(kStopGraceMs);
    while ((m_stopping > 0 || activeConnections() > 0) && !grace.hasExpired()) {
        QThread::msleep(kAcceptPollMs);
        refuseArrivals();
        closeRefused(false);
    }
    const int left = activeConnections();
    if (m_stopping > 0 || left > 0) {
        say(QStringLiteral("%1 connections did not end within %2 ms of the stop").arg(left).arg(kStopGraceMs));
        // The process ends without them (see run's caller).
        for (std::thread& stopper : stoppers)
            stopper.detach();
        return false;
    }
    for (std::thread& stopper : stoppers)
        stopper.join();
    reap(true);
    // A client whose connection the stop broke comes straight back: it is
    // answered too, until the process is about to end.
    const QDeadlineTimer tail(kStopTailMs);
    while (!tail.hasExpired()) {
        refuseArrivals();
        closeRefused(false);
        QThread::msleep(kAcceptPollMs);
    }
    closeRefused(true);
    return true;
}

void BrovServer::serve(Connection* connection)
{
    if (handshake(connection)) {
        BROV::BrovBase* handler = m_library.create();
        if (handler) {
            handler->setParams({
                {BROV::Key::endPoint, BROV::Value::server},
                {BROV::Key::serverSocket, QString::number(connection->socket)},
                {BROV::Key::mountPath, m_options.mountPath},
                {BROV::Key::appPath, m_options.apps.join(QLatin1Char('%'))},
                {BROV::Key::fileMod, m_options.fileMode},
                {BROV::Key::dirMod, m_options.dirMode},
                {BROV::Key::logFile, m_options.logFile},
                {BROV::Key::replyTimeout,
                    m_options.replyTimeoutMs > 0 ? QString::number(m_options.replyTimeoutMs) : QString()},
                {BROV::Key::idleTimeout,
                    m_options.idleTimeoutMs > 0 ? QString::number(m_options.idleTimeoutMs) : QString()},
            });
            bool stopping = false;
            {
                QMutexLocker lock(&connection->mutex);
                stopping = connection->stopping;
                if (!stopping)
                    connection->handler = handler;
            }
            if (!stopping)
                runTasks(connection, handler);
            {
                QMutexLocker lock(&connection->mutex);
                connection->handler = nullptr;
            }
            m_library.destroy(handler);
        }
    }
    UDT::close(connection->socket);
    say(QStringLiteral("connection %1 closed").arg(connection->number));
    connection->finished = true;
}

bool BrovServer::handshake(Connection* connection)
{
    QString text;
    if (!BrovBase::recv(connection->socket, BROV::MT_TASK_BEGIN, text, m_options.handshakeTimeoutMs)) {
        say(QStringLiteral("connection %1 handshake failed: %2")
                .arg(connection->number)
                .arg(BrovBase::lastTransportError()));
        return false;
    }
    const QMap<QString, QString> begin = BrovBase::unSerializeParam(text);
    const bool accepted = begin.value(BROV::Key::protocol) == QLatin1String(BROV::kProtocolName)
        && begin.value(BROV::Key::protocolVersion) == m_options.protocolVersion && m_options.refusal.isEmpty();
    if (m_options.noAck) {
        // Stand-in for a server that never answers: hold the connection
        // until the client gives up or the server stops.
        while (waitUnlessStopping(connection, 100) && isConnected(connection->socket)) { }
        return false;
    }
    if (m_options.ackDelayMs > 0 && !waitUnlessStopping(connection, m_options.ackDelayMs))
        return false;
    QMap<QString, QString> ack{
        {BROV::Key::ackRespond, accepted ? QString(BROV::Value::yes) : QString(BROV::Value::no)},
        {BROV::Key::serverSocket, QString::number(connection->socket)}};
    if (!m_options.refusal.isEmpty())
        ack.insert(BROV::Key::errorType, m_options.refusal);
    if (!BrovBase::send(connection->socket, BROV::MT_TASK_BEGIN_ACK, BrovBase::serializeParam(ack)))
        return false;
    if (!m_options.refusal.isEmpty())
        say(QStringLiteral("connection %1 refused: %2").arg(connection->number).arg(m_options.refusal));
    else if (!accepted)
        say(QStringLiteral("connection %1 refused: protocol [%2] version [%3]")
                .arg(connection->number)
                .arg(begin.value(BROV::Key::protocol), begin.value(BROV::Key::protocolVersion)));
    return accepted;
}

// Sleeps up to ms; false when the connection is being stopped.
bool BrovServer::waitUnlessStopping(Connection* connection, int ms)
{
    for (int waited = 0; waited < ms; waited += 20) {
        {
            QMutexLocker lock(&connection->mutex);
            if (connection->stopping)
                return false;
        }
        QThread::msleep(quint32(qMin(20, ms - waited)));
    }
    QMutexLocker lock(&connection->mutex);
    return !connection->stopping;
}

void BrovServer::runTasks(Connection* connection, BROV::BrovBase* handler)
{
    // A client that connects and sends no task holds a thread and its
    // buffers: the first task must come soon, later ones within the idle limit.
    handler->setParam(BROV::Key::idleTimeout, QString::number(m_options.firstTaskTimeoutMs));
    for (bool first = true;; first = false) {
        if (!first)
            handler->setParam(BROV::Key::idleTimeout,
                m_options.idleTimeoutMs > 0 ? QString::number(m_options.idleTimeoutMs) : QString());
        const bool ok = handler->process();
        const QString op = handler->getParam(BROV::Key::operator_);
        const QString error = handler->getLastError();
        if (op.isEmpty())
            return; // no task arrived: the connection broke, timed out or was stopped
        if (op == BROV::Value::return_) {
            say(QStringLiteral("connection %1 ended by the client").arg(connection->number));
            return;
        }
        bool numberOk = false;
        const qint64 begin = handler->getParam(BROV::Key::transferBeginSize).toLongLong(&numberOk);
        const qint64 end = handler->getParam(BROV::Key::transferEndSize).toLongLong();
        const qint64 bytes = numberOk && end > begin ? end - begin : 0;
        say(QStringLiteral("task connection=%1 operator=%2 status=%3 error=%4 offset=%5 bytes=%6 path=%7")
                .arg(connection->number)
                .arg(op, ok ? QStringLiteral("success") : QStringLiteral("failed"), error)
                .arg(numberOk ? begin : 0)
                .arg(bytes)
                .arg(handler->getParam(BROV::Key::path)));
        // After a failure the two ends may disagree on the next message.
        if (!ok)
            return;
    }
}

int BrovServer::activeConnections() const
{
    int active = 0;
    for (const auto& connection : m_connections)
        active += connection->finished ? 0 : 1;
    return active;
}

// The refusal goes out before TaskBegin is read: the client reads it as the
// answer to its TaskBegin.
// The socket is closed once the client has acknowledged the refusal (a close
// at once could drop it on a busy machine), or after the linger time, by the
// accepting loop and without holding it up.
void BrovServer::refuseArrivals()
{
    // UDT takes a client's connection for the listener (for seconds after
    // it is closed, too): while the server stops, each is answered busy at
    // once, where it would otherwise wait for an answer that never comes.
    for (;;) {
        sockaddr_in peer{};
        int length = sizeof peer;
        const UDTSOCKET socket = UDT::accept(m_listener, reinterpret_cast<sockaddr*>(&peer), &length);
        if (socket == UDT::INVALID_SOCK)
            return;
        setBlocking(socket);
        refuseBusy(socket);
    }
}

void BrovServer::refuseBusy(BROV::BrovSocket socket)
{
    const QMap<QString, QString> ack{{BROV::Key::ackRespond, BROV::Value::no},
        {BROV::Key::errorType, QString::fromLatin1(BROV::ErrorType::ServerBusy)}};
    BrovBase::send(socket, BROV::MT_TASK_BEGIN_ACK, BrovBase::serializeParam(ack));
    if (m_refused.size() >= kMaxRefusedLingering) {
        closeNow(m_refused.front().socket);
        m_refused.pop_front();
    }
    m_refused.push_back({socket, QDeadlineTimer(kCloseLingerSeconds * 1000)});
}

void BrovServer::closeRefused(bool all)
{
    for (auto it = m_refused.begin(); it != m_refused.end();) {
        int unacknowledged = 0;
        int length = sizeof unacknowledged;
        const bool delivered = UDT::getsockopt(it->socket, 0, UDT_SNDDATA, &unacknowledged, &length) == UDT::ERROR
            || unacknowledged == 0;
        if (all || delivered || it->deadline.hasExpired()) {
            closeNow(it->socket);
            it = m_refused.erase(it);
        } else {
            ++it;
        }
    }
}

void BrovServer::closeNow(BROV::BrovSocket socket)
{
    const linger none{0, 0};
    UDT::setsockopt(socket, 0, UDT_LINGER, &none, sizeof none);
    UDT::close(socket);
}

void BrovServer::stopConnection(Connection* connection)
{
    QMutexLocker lock(&connection->mutex);
    connection->stopping = true;
    // pause closes the socket and keeps a partial upload for a later resume.
    if (connection->handler)
        connection->handler->pause();
    else
        UDT::close(connection->socket);
}

void BrovServer::reap(bool all)
{
    for (auto it = m_connections.begin(); it != m_connections.end();) {
        Connection* connection = it->get();
        if (all || connection->finished) {
            if (connection->thread.joinable())
                connection->thread.join();
            it = m_connections.erase(it);
        } else {
            ++it;
        }
    }
}

void BrovServer::say(const QString& line)
{
    QMutexLocker lock(&m_sayMutex);
    // Names from clients are in the line: no control character gets through,
    // and no secret a name holds.
    const QByteArray bytes = BrovBase::printable(log_mask::nameText(line)).toUtf8();
    std::fprintf(stdout, "%s\n", bytes.constData());
    std::fflush(stdout);
    if (m_options.logFile.isEmpty())
        return;
    // As the handlers write it: never through a link or into a fifo.
    m_log.append(m_options.logFile,
        QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz")).toUtf8() + " [server] " + bytes
            + '\n');
}
