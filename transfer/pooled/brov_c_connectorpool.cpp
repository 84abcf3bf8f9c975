/*
 * Keeps idle UDT connections keyed by type, host, port, user and app key so a later request with
 * the same key reuses an open one instead of connecting again. ApplyConnector takes a
 * still-connected idle socket with the key or connects a new one; FreeConnector puts a socket back
 * with a fresh timestamp. A timer drops sockets idle past the interval and DropIdle drops those of
 * one server. m_connectors and m_keys, both keyed by socket, change together under m_mutex, and
 * sockets are closed only after it is released.
 */
#include "brov_c_connectorpool.h"

#include "brov_log.h"

#include <brov_ccc.h>

#include <QDebug>

#include "brov_udt_life.h"

#include <udt/udt.h>

#include <netdb.h>
#include <sys/socket.h>

#define POOL_LOG(level, what, socket, text)                                                                            \
    BROV_LOG(level, "brov_c_connectorpool", QStringLiteral("%1 socket=%2 %3").arg(what).arg(socket).arg(text))

BrovConnectorPool::BrovConnectorPool()
{
    // The UDT library is held for the pool's lifetime and released in the destructor after its
    // sockets are closed.
    BrovUdtLife::Acquire();
    connect(&m_timer, &QTimer::timeout, this, &BrovConnectorPool::_checkConnectorBroken, Qt::QueuedConnection);
    m_timer.start();
}

BrovConnectorPool::~BrovConnectorPool()
{
    // From here FreeConnector refuses sockets, so none is added after the maps are emptied.
    m_running = false;
    m_timer.stop();
    // The idle sockets are ours: close them rather than leave them open.
    QMap<int, BrovConnector> idle;
    {
        QMutexLocker lock(&m_mutex);
        idle.swap(m_connectors);
        m_keys.clear();
    }
    for (auto it = idle.cbegin(); it != idle.cend(); ++it)
        CloseConnector(it.key());
    BrovUdtLife::Release();
}

QString BrovConnectorPool::Key(const BrovTransConfig& config, int type)
{
    // The NUL separator keeps fields from running together: host "ab" with port "1" and host "a"
    // with port "b1" give different keys.
    return QStringList{QString::number(type), pooled::LinkHost(config), pooled::LinkPort(config),
        pooled::LinkUser(config), pooled::AppKey(config)}
        .join(QChar(0));
}

bool BrovConnectorPool::ApplyConnector(BrovConnector& connector, const BrovTransConfig& config, int type)
{
    // A connector that already holds a socket is left as it is.
    if (connector.socket != UDT::INVALID_SOCK)
        return true;
    const QString key = Key(config, type);
    QList<int> gone;
    bool found = false;
    {
        QMutexLocker lock(&m_mutex);
        // Stops at the first match still connected; dead matches met on the way leave both maps
        // and are closed after the lock.
        for (auto it = m_keys.begin(); it != m_keys.end() && !found;) {
            if (it.value() != key) {
                ++it;
                continue;
            }
            const int socket = it.key();
            it = m_keys.erase(it);
            BrovConnector idle = m_connectors.take(socket);
            // Only a connection still up: one its server closed meanwhile
            // (it ends a connection after its client's last task, or went
            // away) would fail its next task for no fault of the task.
            if (UDT::getsockstate(socket) != CONNECTED) {
                gone << socket;
                continue;
            }
            connector = idle;
            // A reused socket takes the new request's config, which FreeConnector later files it
            // under.
            connector.config = config;
            connector.reused = true;
            found = true;
        }
    }
    for (const int socket : qAsConst(gone)) {
        POOL_LOG(Debug, "ApplyConnector", socket, "closed by its server; dropped.");
        CloseConnector(socket);
    }
    if (found)
        return true;
    // No idle socket fits: a new connection, or false when it could not be made.
    connector.config = config;
    connector.reused = false;
    connector.socket = CreateConnector(config);
    qDebug() << "\ncreate a brov socket: " << connector.socket;
    return connector.socket != UDT::INVALID_SOCK;
}

bool BrovConnectorPool::FreeConnector(BrovConnector connector, int type)
{
    if (!m_running)
        return false;
    QMutexLocker lock(&m_mutex);
    if (connector.socket == UDT::INVALID_SOCK)
        return false;
    // A socket already idle only has its timestamp refreshed and gives false; only a socket new to
    // the pool is inserted and gives true.
    if (m_connectors.contains(connector.socket)) {
        m_connectors[connector.socket].lastUsed = QDateTime::currentDateTime();
        return false;
    }
    connector.lastUsed = QDateTime::currentDateTime();
    m_keys.insert(connector.socket, Key(connector.config, type));
    m_connectors.insert(connector.socket, connector);
    return true;
}

int BrovConnectorPool::ConnectorCount()
{
    QMutexLocker lock(&m_mutex);
    return m_connectors.size();
}

int BrovConnectorPool::CreateConnector(const BrovTransConfig& config)
{
    const QString hostText = pooled::LinkHost(config);
    const QString portText = pooled::LinkPort(config);
    const QByteArray host = hostText.toLocal8Bit();
    const QByteArray port = portText.toLocal8Bit();
    // IPv4 only, and only the first address found is tried; AI_PASSIVE has no effect when a host
    // is given.
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.constData(), port.constData(), &hints, &found) != 0 || !found)
        return UDT::INVALID_SOCK;
    const UDTSOCKET socket = BrovUdtLife::Socket(found->ai_family, found->ai_socktype, found->ai_protocol);
    if (socket == UDT::INVALID_SOCK) {
        freeaddrinfo(found);
        return UDT::INVALID_SOCK;
    }
    // The send buffer keeps UDT's own size: with a buffer of about 1 MB UDT
    // idles between acknowledgements and uploads run at a sixth of the rate.
    const int mss = pooled::LinkMss(config);
    BROV_CCC::BrovCccFactory factory;
    // The MSS, congestion control and arrival queue are all set before connect; the queue is sized
    // from the remote side's maximum rate.
    UDT::setsockopt(socket, 0, UDT_MSS, &mss, sizeof mss);
    UDT::setsockopt(socket, 0, UDT_CC, &factory, sizeof factory);
    BROV_CCC::SizeArrivalQueue(socket, pooled::LinkRemoteMaxRate(config));
    const bool connected = UDT::connect(socket, found->ai_addr, int(found->ai_addrlen)) != UDT::ERROR;
    freeaddrinfo(found);
    if (!connected) {
        UDT::ERRORINFO& error = UDT::getlasterror();
        BROV_LOG(Error, "brov_c_connectorpool",
            QStringLiteral("UDT::connect failed ip:%1 port:%2 errCode:%3 errInfo:%4")
                .arg(hostText, portText)
                .arg(error.getErrorCode())
                .arg(QString::fromLocal8Bit(error.getErrorMessage())));
        UDT::close(socket);
        return UDT::INVALID_SOCK;
    }
    // Linger off: a close does not wait for unsent data.
    linger off{0, 0};
    UDT::setsockopt(socket, 0, UDT_LINGER, &off, sizeof off);
    return socket;
}

void BrovConnectorPool::CloseConnector(int socket)
{
    UDT::close(socket);
}

// Only idle sockets are in the maps, so connections in use are untouched; the count dropped is
// returned.
int BrovConnectorPool::DropIdle(const QString& host, const QString& port)
{
    QList<int> dropped;
    {
        QMutexLocker lock(&m_mutex);
        for (auto it = m_connectors.begin(); it != m_connectors.end();) {
            if (pooled::LinkHost(it->config) == host && pooled::LinkPort(it->config) == port) {
                dropped << it.key();
                m_keys.remove(it.key());
                it = m_connectors.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const int socket : qAsConst(dropped)) {
        POOL_LOG(Debug, "DropIdle", socket, "its server went away; dropped.");
        CloseConnector(socket);
    }
    return dropped.size();
}

void BrovConnectorPool::_checkConnectorBroken()
{
    QList<int> expired;
    {
        QMutexLocker lock(&m_mutex);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        for (auto it = m_connectors.begin(); it != m_connectors.end();) {
            // Strictly greater: with a 60000 ms interval, a socket last used 61000 ms ago is
            // closed and one used exactly 60000 ms ago stays.
            if (now - it->lastUsed.toMSecsSinceEpoch() > IdleIntervalMs()) {
                expired << it.key();
                m_keys.remove(it.key());
                it = m_connectors.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (int socket : expired) {
        POOL_LOG(Debug, "_checkConnectorTimeout", socket, "timeout.");
        CloseConnector(socket);
    }
}
