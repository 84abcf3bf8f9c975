/*
 * Runs a WebSocket server for intranet clients in a thread of its own. Connections are accepted on
 * a plain QTcpServer and handed to a QWebSocketServer that never listens itself. Each upgraded
 * socket gets a QORIntranetClientHandler, which is tracked in m_handlers and, if it has a client
 * id, in m_clients. Client signals are re-emitted to the owner, and the owner's slots push encoded
 * messages back out through the handlers. The destructor runs the teardown in the server thread,
 * so it must be called from another thread.
 */
#include "QORIntranetServer.h"

#include "log_mask_qt.h"
#include "qor_httpurl.h"
#include "qor_intranetclienthandler.h"
#include "qor_intranetprotocol.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include "qor_types.h"
#include "safe_file.h"
#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTcpServer>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

using namespace qor_intranet;

namespace {
// Log levels passed with sigWriteLog.
const int kInfo = 600;
const int kError = 300;
// Keep-alive timings are read once for each new connection, so changing them affects only
// connections accepted later.
QAtomicInt g_pingMs{kPingIntervalMs};
QAtomicInt g_pongWaitMs{kPongWaitMs};

// Appends the record subfolder whether or not the cache path ends with a separator: "C:/cache/"
// and "C:/cache" both give the same folder.
QString recordFolder(const QString& cachePath)
{
    if (cachePath.endsWith(QLatin1Char('/')) || cachePath.endsWith(QLatin1Char('\\')))
        return cachePath + QStringLiteral("fernwick");
    return cachePath + QStringLiteral("/fernwick");
}
}  // namespace

// A value of zero or less restores its default. Handlers that already exist keep the values they
// were given.
void QORIntranetServer::SetKeepAliveForTest(int pingMs, int pongWaitMs)
{
    g_pingMs.storeRelease(pingMs > 0 ? pingMs : kPingIntervalMs);
    g_pongWaitMs.storeRelease(pongWaitMs > 0 ? pongWaitMs : kPongWaitMs);
}

// m_hostReceipts has no parent, so it stays in the constructing thread. m_ledger is a child and
// moves with this object to m_thread.
QORIntranetServer::QORIntranetServer(int port, int proxyPort,
                                     qor_general_types::AuthSet::LoginInfo loginInfo,
                                     const QMap<QString, qor_general_types::IntranetUserInfo>* users,
                                     qor_general_types::GeneralSet& generalSet, QObject*)
    : m_port(port),
      m_proxyPort(proxyPort),
      m_users(users),
      m_loginInfo(std::move(loginInfo)),
      m_generalSet(&generalSet),
      m_hostReceipts(new QObject),
      m_ledger(new QORIntranetWorkLedger(m_hostReceipts, this))
{
    // Registered so that the types can cross the queued connections between the server thread and
    // its owner.
    qor_types::registerMetaTypes();
    qRegisterMetaType<const wchar_t*>("const wchar_t*");
    m_thread.setObjectName(QStringLiteral("QORIntranetServer"));
    // From here on, queued calls and slots run in m_thread. Start() creates children of this
    // object, so it has to run there too.
    moveToThread(&m_thread);
    m_thread.start();
}

QORIntranetServer::~QORIntranetServer()
{
    // Everything of the server lives in its thread: end it there.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Runs in m_thread. The BlockingQueuedConnection waits for it, and it would deadlock
            // if the destructor were itself called in m_thread.
            Stop();
            // Every handler still here, those of connections that just ended
            // too (their deferred deletion would run in the main thread after
            // this one ended, and leave their sockets to a thread gone).
            for (QORIntranetClientHandler* h :
                 findChildren<QORIntranetClientHandler*>(QString(), Qt::FindDirectChildrenOnly))
                delete h;
            // The handlers were just deleted, so the pointers in both containers would dangle.
            m_handlers.clear();
            m_clients.clear();
            delete m_server;
            m_server = nullptr;
            delete m_tcpServer;
            m_tcpServer = nullptr;
            // Hands the object back to the main thread before m_thread ends, so that nothing of it
            // stays bound to a finished thread.
            moveToThread(QCoreApplication::instance() ? QCoreApplication::instance()->thread()
                                                      : nullptr);
        },
        Qt::BlockingQueuedConnection);
    m_thread.quit();
    m_thread.wait();
    // Receipts still queued to it go with it.
    if (m_hostReceipts->thread() == QThread::currentThread())
        delete m_hostReceipts;
    else
        m_hostReceipts->deleteLater();
}

void QORIntranetServer::log(int level, const QString& text)
{
    // Tags each message with this logger id and this file's name, so log output from here can be
    // told apart from the handlers' output.
    emit sigWriteLog(m_logger, level, text, L"QORIntranetServer", __LINE__);
}

// Forwards handler log lines under the server's logger id, keeping the handler's own file name and
// line number.
void QORIntranetServer::SlotWriteLog(int logLevel, QString text, const wchar_t* fileName, int lineNum)
{
    emit sigWriteLog(m_logger, logLevel, text, fileName, lineNum);
}

void QORIntranetServer::Start()
{
    // A second Start while running changes nothing. After a failed listen m_running stays false,
    // so Start can be called again and will reuse the servers already created.
    if (m_running) {
        qDebug() << "Failed to" << "it's already running...";
        return;
    }
    if (!m_server) {
        // NonSecureMode because TLS is not used: the plain TCP sockets are passed straight in.
        m_server = new QWebSocketServer(QStringLiteral("QOR Browser Server"),
                                        QWebSocketServer::NonSecureMode, this);
        connect(m_server, &QWebSocketServer::newConnection, this, &QORIntranetServer::onNewConnection);
        connect(m_server, &QWebSocketServer::closed, this, &QORIntranetServer::onServerClosed);
        // The TCP side is ours, so each connection is bounded from its
        // accept on, before the web socket server upgrades it.
        m_tcpServer = new QTcpServer(this);
        connect(m_tcpServer, &QTcpServer::newConnection, this, &QORIntranetServer::onTcpConnection);
    }
    // Only the TCP server listens. The web socket server gets its sockets through handleConnection
    // in onTcpConnection.
    if (m_tcpServer->listen(QHostAddress::Any, quint16(m_port))) {
        log(kInfo, QStringLiteral("QOR Intranet Server listening on port %1").arg(m_tcpServer->serverPort()));
        m_running = true;
    } else {
        log(kInfo, QStringLiteral("QOR Intranet Server Error to listen on port %1 %2")
                       .arg(m_port)
                       .arg(m_tcpServer->errorString()));
    }
}

void QORIntranetServer::Stop()
{
    // Guards against closing null servers when Start never succeeded.
    if (!m_running) {
        qDebug() << "QORIntranetServer::Stop: not running";
        return;
    }
    m_running = false;
    m_tcpServer->close();
    m_server->close();
    log(kInfo, QStringLiteral("QOR Intranet Server stopped"));
}

bool QORIntranetServer::IsRunning()
{
    return m_running;
}

void QORIntranetServer::setLogger(int id)
{
    m_logger = id;
}

int QORIntranetServer::getLoggerId()
{
    return m_logger;
}

int QORIntranetServer::curConnectionCount()
{
    // Counts only clients that sent a client id. Anonymous connections appear only in
    // handlerCountForTest().
    return m_clients.size();
}

int QORIntranetServer::listeningPort()
{
    // Returns 0 when not listening. serverPort() gives the actual port, which differs from m_port
    // when m_port is 0.
    return m_tcpServer && m_running ? m_tcpServer->serverPort() : 0;
}

int QORIntranetServer::handlerCountForTest()
{
    return m_handlers.size();
}

int QORIntranetServer::pendingWorkForTest()
{
    return m_ledger->pendingCount();
}

qint64 QORIntranetServer::pendingWorkBytesForTest()
{
    return m_ledger->pendingBytes();
}

QString QORIntranetServer::toIpv4Address(QString address)
{
    if (address.contains(QLatin1String("::ffff:")))
        return address.mid(7);
    return address;
}

void QORIntranetServer::onTcpConnection()
{
    // Drains every pending connection, because one newConnection signal can stand for several
    // sockets.
    while (QTcpSocket* tcp = m_tcpServer->nextPendingConnection()) {
        auto* limits = new QORIntranetConnectionLimits(tcp);
        // The overfull signal aborts the socket and logs how many bytes were still unsent when the
        // limit was hit.
        connect(limits, &QORIntranetConnectionLimits::overfull, this, [this, tcp](qint64 unsent) {
            log(kError, QORIntranetConnectionLimits::droppedLine(tcp->peerAddress().toString(), unsent));
            tcp->abort();
        });
        m_server->handleConnection(tcp);
    }
}

void QORIntranetServer::onNewConnection()
{
    while (QWebSocket* socket = m_server->nextPendingConnection()) {
        QString clientId;
        QString userName;
        // Either output may stay empty if the handshake header lacks it.
        parseHandshakeHeader(socket->request().rawHeader(kHandshakeHeader), &clientId, &userName);
        // Only one live connection is allowed per client id, and the first one wins. Connections
        // with no id are never checked as duplicates.
        if (!clientId.isEmpty() && m_clients.contains(clientId)) {
            log(kInfo, QStringLiteral("Client %1 already connected, closing the new connection from %2")
                           .arg(log_mask::peerWords(clientId), socket->peerAddress().toString()));
            socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("duplicate client id"));
            // The rejected socket is deleted once its close completes. Parenting it to the server
            // makes sure it is also deleted with the server if that never happens.
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            socket->setParent(this);
            continue;
        }
        // The origin is the peer's words.
        log(kInfo, QStringLiteral("Client connected %1 %2")
                       .arg(socket->peerAddress().toString(), log_mask::peerWords(socket->origin())));
        // ++m_connectionNumber gives each handler its own running number, and the keep-alive
        // values are read at this moment.
        auto* handler = new QORIntranetClientHandler(
            userName, m_proxyPort, m_loginInfo, m_users, socket, clientId, m_generalSet,
            ++m_connectionNumber, g_pingMs.loadAcquire(), g_pongWaitMs.loadAcquire(), m_ledger, this);
        connect(handler, &QORIntranetClientHandler::SigDisconnected, this,
                &QORIntranetServer::onSocketDisconnected);
        connect(handler, &QORIntranetClientHandler::sigWriteLog, this, &QORIntranetServer::SlotWriteLog);
        connect(handler, &QORIntranetClientHandler::sigApplyData, this, &QORIntranetServer::sigApplyData);
        connect(handler, &QORIntranetClientHandler::sigDuplicateData, this,
                &QORIntranetServer::sigDuplicateData);
        connect(handler, &QORIntranetClientHandler::sigGetIntranetJobsStatus, this,
                &QORIntranetServer::sigGetIntranetJobsStatus);
        connect(handler, &QORIntranetClientHandler::sigGetIntranetJobDestDir, this,
                &QORIntranetServer::sigGetIntranetJobDestDir);
        // Every handler is kept in m_handlers, but only those with an id go into m_clients, which
        // targeted pushes and broadcasts use.
        m_handlers.insert(handler);
        if (!clientId.isEmpty())
            m_clients.insert(clientId, handler);
        if (!userName.isEmpty())
            emit sigNewConnection(toIpv4Address(socket->peerAddress().toString()), userName);
    }
}

void QORIntranetServer::onSocketDisconnected()
{
    auto* handler = qobject_cast<QORIntranetClientHandler*>(sender());
    // Ignores signals from handlers that are already removed or unknown, so a second disconnect
    // signal is harmless.
    if (!handler || !m_handlers.contains(handler))
        return;
    const QString address = handler->peerAddress();
    const QString userName = handler->userName();
    log(kInfo, QStringLiteral("Client [%1] disconnected").arg(address));
    // The m_clients entry is erased only while it still points to this handler, so an entry owned
    // by another handler with the same id is left alone.
    auto it = m_clients.find(handler->clientId());
    if (it != m_clients.end() && it.value() == handler)
        m_clients.erase(it);
    m_handlers.remove(handler);
    // Deleted once this signal has returned into the handler.
    handler->deleteLater();
    if (!userName.isEmpty())
        emit sigConnectionClosed(toIpv4Address(address), userName);
}

void QORIntranetServer::onServerClosed()
{
    // Takes a copy first, because the queued disconnect handling removes handlers from m_handlers
    // later on.
    const QList<QORIntranetClientHandler*> handlers = m_handlers.values();
    for (QORIntranetClientHandler* h : handlers)
        QMetaObject::invokeMethod(h, "socketDisconnected", Qt::QueuedConnection);
}

void QORIntranetServer::onSslErrors(QList<QSslError>)
{
    qDebug() << "Ssl errors occurred";
}

void QORIntranetServer::broadcast(const QString& message)
{
    // Reaches only handlers that have a client id. Connections without one get no broadcasts.
    for (QORIntranetClientHandler* h : qAsConst(m_clients))
        emit h->sigSendMessage(message);
}

void QORIntranetServer::slotSendSceneStatus(qor_scene_types::IntranetScene scene)
{
    // Each scene field is mapped to its wire key, for example progress is sent under "process".
    const QJsonObject data{{"sceneid", scene.sceneId},       {"scenename", scene.sceneName},
                           {"projectname", scene.projectName}, {"projectid", scene.projectId},
                           {"jobid", scene.jobId},           {"jobnumber", scene.jobNumber},
                           {"process", scene.progress},      {"starttime", scene.startTime},
                           {"endtime", scene.endTime},       {"status", scene.status},
                           {"intranetsceneid", scene.intranetSceneId}, {"speed", scene.speed},
                           {"outputdir", scene.outputDir}};
    const QString key = scene.clientId;
    QORIntranetClientHandler* handler = m_clients.value(key);
    // A scene for a client that is not connected is dropped without being logged.
    if (!handler)
        return;
    const QTime now = QTime::currentTime();
    auto it = m_throttle.find(key);
    if (it != m_throttle.end()) {
        // Repeats of the same status without a job id are dropped if they come within 1000 ms of
        // the last one sent. A negative difference, as when QTime wraps at midnight, does not drop
        // them.
        if (it->status == scene.status && scene.jobId.isEmpty() && it->time.isValid()
            && it->time.msecsTo(now) >= 0 && it->time.msecsTo(now) < 1000)
            return;
    } else {
        // On the first status for a client the entry starts with an invalid time, so the status is
        // always sent.
        it = m_throttle.insert(key, Throttle{scene.status, QTime()});
    }
    it->time = now;
    it->status = scene.status;
    emit handler->sigSendMessage(encode(PUSH_SCENE_STATUS, data));
}

void QORIntranetServer::slotDeleteIntranetScene(QString clientId, QString sceneId)
{
    if (QORIntranetClientHandler* h = m_clients.value(clientId))
        emit h->sigSendMessage(encode(PUSH_DELETE_SCENE, QJsonObject{{"sceneid", sceneId}}));
}

// Moves the update record ini, and the two packages it names, from the old folder to the new one.
// It then points both copies of the record at the new folder. It stops and returns false at the
// first failure, leaving whatever copies were already made.
bool QORIntranetServer::moveUpdateRecord(const QString& oldFolder, const QString& newFolder)
{
    const QString recordName = QStringLiteral("qor_update.ini");
    const QString large = QStringLiteral("qor.update.large/packagename");
    const QString small = QStringLiteral("qor.update.small/packagename");
    QVariantMap names;
    QString why;
    const int oldDir = SafeFile::openFolder(oldFolder, &why);
    // Reads only the two package-name keys. The folder descriptor is closed whether or not the
    // read succeeded.
    const bool read = oldDir >= 0 && SafeFile::readSettingsAt(oldDir, recordName, {large, small}, names, &why);
    if (oldDir >= 0)
        ::close(oldDir);
    if (!read) {
        log(kError, QStringLiteral("Cannot read %1: %2").arg(oldFolder + QLatin1Char('/') + recordName, why));
        return false;
    }
    if (!QDir().mkpath(newFolder)) {
        log(kError, QStringLiteral("Cannot create %1").arg(newFolder));
        return false;
    }
    // Everything is copied before any path is written: a failed move leaves
    // the old record as it was.
    for (const QString& name : {recordName, names.value(large).toString(), names.value(small).toString()}) {
        // A package name missing from the record is skipped rather than treated as an error.
        if (name.isEmpty())
            continue;
        const QString from = oldFolder + QLatin1Char('/') + name;
        const QString to = newFolder + QLatin1Char('/') + name;
        // Copied by an earlier move: a regular file of its own, never a link.
        const QFileInfo target(to);
        if (!target.isSymLink() && target.isFile())
            continue;
        // A name that SafeFile::isPlainName rejects fails the whole move before any file is
        // opened.
        if (!SafeFile::isPlainName(name) || !copyNew(from, to, &why)) {
            log(kError, QStringLiteral("Cannot copy %1 to %2: %3").arg(from, to, why));
            return false;
        }
    }
    const QVariantMap paths{{QStringLiteral("qor.update.large/path"), newFolder},
                            {QStringLiteral("qor.update.small/path"), newFolder}};
    // The old record is written first, and then the new one. If writing the new record fails, the
    // old one already names the new folder.
    for (const QString& path : {oldFolder + QLatin1Char('/') + recordName, newFolder + QLatin1Char('/') + recordName}) {
        if (!SafeFile::writeSettings(path, paths, {}, &why)) {
            log(kError, QStringLiteral("Cannot write %1: %2").arg(path, why));
            return false;
        }
    }
    return true;
}

// Copies from into a newly created to, syncing it before close. On any failure the partial target
// is removed and why holds the first error.
bool QORIntranetServer::copyNew(const QString& from, const QString& to, QString* why)
{
    const int in = SafeFile::openPath(from, O_RDONLY, why);
    if (in < 0)
        return false;
    const int out = SafeFile::createNewPath(to, O_WRONLY, 0666, why);
    if (out < 0) {
        ::close(in);
        return false;
    }
    bool ok = true;
    char buffer[1 << 16];
    for (;;) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        // A read interrupted by a signal is retried and does not count as a failure.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            *why = SafeFile::errorText(errno);
        // A read result of 0 means end of file and a successful copy. A negative result is a
        // failure whose text was set just above.
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        if (!SafeFile::writeAll(out, buffer, n, why)) {
            ok = false;
            break;
        }
    }
    ::close(in);
    // fsync runs before close, so a success means the data was flushed, not just buffered.
    if (ok && ::fsync(out) != 0) {
        *why = SafeFile::errorText(errno);
        ok = false;
    }
    // A close error is recorded only if nothing failed before it, so why keeps the first error.
    if (::close(out) != 0 && ok) {
        *why = SafeFile::errorText(errno);
        ok = false;
    }
    // A part of a copy would pass for a whole one at the next move.
    if (!ok)
        ::unlink(QFile::encodeName(to).constData());
    return ok;
}

void QORIntranetServer::slotAnalysisCachePathChange(QString path)
{
    // Both folders are derived in the same way, so a cache path with or without a trailing
    // separator maps to the same folder.
    const QString oldFolder = recordFolder(m_loginInfo.cachePath);
    const QString newFolder = recordFolder(path);
    // Moves only when an old cache path was set, its record exists and the folders differ. The
    // move result is not checked: the new path is taken and broadcast either way.
    if (!m_loginInfo.cachePath.isEmpty() && QFileInfo(oldFolder + "/qor_update.ini").isFile()
        && QDir(oldFolder) != QDir(newFolder))
        moveUpdateRecord(oldFolder, newFolder);
    m_loginInfo.cachePath = path;
    broadcast(encode(PUSH_CACHE_PATH, QJsonObject{{"cachePath", path}}));
}

void QORIntranetServer::slotReplyIntranetJobDir(QString jobId, QString destDir, QString clientId)
{
    // An unknown client id is logged, with the job id, client id and directory masked, and nothing
    // is sent.
    QORIntranetClientHandler* h = m_clients.value(clientId);
    if (!h) {
        log(kInfo, QStringLiteral("Can't find jobId:%1 mac:%2 dir:%3")
                       .arg(log_mask::peerValue(QStringLiteral("jobid"), jobId), log_mask::peerWords(clientId),
                            log_mask::ownText(destDir)));
        return;
    }
    emit h->sigSendMessage(encode(PUSH_JOB_DIR, QJsonObject{{"destDir", destDir}}));
    log(kInfo, QStringLiteral("Job dir of %1 to %2: %3")
                   .arg(log_mask::peerValue(QStringLiteral("jobid"), jobId), log_mask::peerWords(clientId),
                            log_mask::ownText(destDir)));
}

void QORIntranetServer::slotSendCompressPathDecodeInfo(QString path)
{
    broadcast(encode(PUSH_COMPRESS_PATH, QJsonObject{{"comppath", path}}));
}

void QORIntranetServer::slotSendPluginsSettings(QString settings)
{
    broadcast(encode(PUSH_PLUGINS_SETTINGS, QJsonObject{{"pluginSettings", settings}}));
}

void QORIntranetServer::slotonCenterUpdateEvent(int status, double time)
{
    broadcast(encode(PUSH_CENTER_STATUS, QJsonObject{{"status", status}, {"time", time}}));
}
