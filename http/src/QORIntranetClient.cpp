/*
 * The client side of the office messaging protocol: a QWebSocket in its own thread connects to the
 * intranet server, keeps the link alive with pings, reconnects after errors and turns the server's
 * pushes into signals for the host. The constructor builds the timers and moves the object into
 * m_thread; onInit then creates the socket there through the queued sigInit, and the destructor
 * tears it down through the blocking sigClose. Incoming frames are queued by onReceived and handed
 * one per queue tick to OnProcessMessage, which dispatches on the push action. The host's slots
 * encode peer actions and send them, and test hooks guarded by g_hookLock replace the timing and
 * the client id.
 */
#include "QORIntranetClient.h"

#include "log_mask_qt.h"
#include "qor_http.h"
#include "qor_intranetprompt.h"
#include "qor_intranetprotocol.h"
#include "qor_loadername.h"
#include "qor_types.h"
#include "safe_file.h"
#include "shell_layer.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonDocument>
#include <QMutexLocker>
#include <QNetworkInterface>
#include <QNetworkProxy>
#include <QNetworkRequest>
#include <QUrl>
#include <QWebSocket>

#include <unistd.h>

using namespace qor_intranet;

namespace {
// Log levels, the same values qor_http uses for information and error lines.
const int kInfo = 600;
const int kError = 300;
// What the receive queue holds at most, in characters of text (64 MiB); a
// push beyond it is dropped.
const qint64 kMaxQueuedChars = 32 * 1024 * 1024;

// Guards the two test hooks below, which tests set from their own thread while the constructor and
// connectHost read them.
QMutex g_hookLock;
std::function<QString()> g_clientIdProvider;
QORIntranetClient::Timing g_timing;
}  // namespace

// The provider is asked on every connectHost, so setting it changes the id of an existing client
// at its next connection attempt.
void QORIntranetClient::SetClientIdProviderForTest(std::function<QString()> provider)
{
    QMutexLocker lock(&g_hookLock);
    g_clientIdProvider = std::move(provider);
}

// Only clients constructed afterwards see the new timing, because the constructor copies it once.
void QORIntranetClient::SetTimingForTest(const Timing& timing)
{
    QMutexLocker lock(&g_hookLock);
    g_timing = timing;
}

// The first interface, in the order allInterfaces lists them, that is up, not loopback and not
// named with "VMware" gives the id, its hardware address in upper case; with none the id is empty,
// which the handshake sends as "".
QString QORIntranetClient::machineClientId()
{
    for (const QNetworkInterface& i : QNetworkInterface::allInterfaces()) {
        const auto flags = i.flags();
        if ((flags & QNetworkInterface::IsUp) && !(flags & QNetworkInterface::IsLoopBack)
            && !i.humanReadableName().contains(QLatin1String("VMware")))
            return i.hardwareAddress().toUpper();
    }
    return QString();
}

// The parent argument is unused: an object with a parent cannot be moved to another thread, and
// this one moves into m_thread.
QORIntranetClient::QORIntranetClient(const QString& userName, const QString& serverUrl,
                                     const QString& subCenter, QObject*)
    : m_userName(userName), m_serverUrl(serverUrl), m_subCenter(subCenter)
{
    // Signals cross threads queued, so their argument types, including the wchar_t pointer of
    // sigWriteLog, must be registered.
    qor_types::registerMetaTypes();
    qRegisterMetaType<const wchar_t*>("const wchar_t*");
    {
        QMutexLocker lock(&g_hookLock);
        m_timing = g_timing;
    }
    // The timers are children of this object, so moveToThread below takes them into m_thread too;
    // they are started only from slots that run there.
    auto timer = [this](int interval, bool singleShot) {
        auto* t = new QTimer(this);
        t->setInterval(interval);
        t->setSingleShot(singleShot);
        return t;
    };
    m_pingTimer = timer(m_timing.ping, false);
    // Single-shot: started at a ping, stopped by any pong; if it runs out the socket closes and
    // onClosed decides whether to reconnect.
    m_pongTimer = timer(m_timing.pongWait, true);
    m_reconnectTimer = timer(m_timing.reconnect, true);
    m_connectTimer = timer(m_timing.connectTimeout, true);
    m_updateTimer = timer(m_timing.updateCheck, false);
    m_queueTimer = timer(m_timing.queue, false);
    m_subCenterTimer = timer(m_timing.subCenter, false);
    connect(m_pingTimer, &QTimer::timeout, this, &QORIntranetClient::slotOnPing);
    connect(m_pongTimer, &QTimer::timeout, this, [this] {
        if (m_socket)
            m_socket->close();
    });
    // sigConnect reaches connectHost only once slotInit has connected them, so before that the
    // timer does nothing.
    connect(m_reconnectTimer, &QTimer::timeout, this, &QORIntranetClient::sigConnect);
    // Started by connectHost; when no connected signal arrives in time the attempt is closed and a
    // new one starts at once.
    connect(m_connectTimer, &QTimer::timeout, this, [this] {
        log(kError, QStringLiteral("Websocket connect timeout"));
        if (m_socket)
            m_socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        emit sigConnect();
    });
    connect(m_updateTimer, &QTimer::timeout, this, &QORIntranetClient::slotOnCheckUpdate);
    connect(m_queueTimer, &QTimer::timeout, this, &QORIntranetClient::onQueueMessage);
    connect(m_subCenterTimer, &QTimer::timeout, this, &QORIntranetClient::onGetExtraClientSubCenter);

    m_thread.setObjectName(QStringLiteral("QORIntranetClient"));
    moveToThread(&m_thread);
    // sigClose is blocking, so the destructor waits until slotClose has finished in m_thread; the
    // destructor must therefore run outside m_thread.
    connect(this, &QORIntranetClient::sigInit, this, &QORIntranetClient::slotInit, Qt::QueuedConnection);
    connect(this, &QORIntranetClient::sigClose, this, &QORIntranetClient::slotClose,
            Qt::BlockingQueuedConnection);
    m_thread.start();
}

QORIntranetClient::~QORIntranetClient()
{
    // Cleared first so that nothing that runs during the shutdown schedules another connection.
    m_reconnect = false;
    // An open question closes unanswered; its answer would find no one.
    if (m_prompt)
        QMetaObject::invokeMethod(m_prompt, "dismiss", Qt::AutoConnection);
    // Only a running thread can serve the blocking sigClose.
    if (m_thread.isRunning()) {
        emit sigClose();
        m_thread.quit();
        m_thread.wait();
    }
}

void QORIntranetClient::log(int level, const QString& text)
{
    emit sigWriteLog(m_logger, level, text, L"QORIntranetClient", __LINE__);
}

void QORIntranetClient::setLogger(int id)
{
    m_logger = id;
    log(kInfo, QStringLiteral("Websocket log start: id-%1; url-%2;").arg(m_userName, log_mask::ownText(m_serverUrl)));
}

bool QORIntranetClient::isConnected()
{
    return m_socket && m_socket->state() == QAbstractSocket::ConnectedState;
}

// Callable from any thread; slotInit checks for the socket again, so repeated calls create one
// socket.
void QORIntranetClient::onInit()
{
    if (!m_socket)
        emit sigInit();
}

void QORIntranetClient::slotInit()
{
    if (m_socket)
        return;
    // Created in m_thread without a parent; slotClose deletes it.
    m_socket = new QWebSocket(QString(), QWebSocketProtocol::Version13, nullptr);
    // The server's pushes have the ceiling of a served peer's messages.
    m_socket->setMaxAllowedIncomingFrameSize(quint64(kServedMessageBytes));
    m_socket->setMaxAllowedIncomingMessageSize(quint64(kServedMessageBytes));
    connect(m_socket, &QWebSocket::connected, this, &QORIntranetClient::onConnected);
    connect(m_socket, &QWebSocket::disconnected, this, &QORIntranetClient::onClosed);
    connect(m_socket, &QWebSocket::pong, this, &QORIntranetClient::slotOnPong, Qt::UniqueConnection);
    connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &QORIntranetClient::onError);
    // The ping, update-check and queue timers run from here on, whether or not a connection is up.
    m_pingTimer->start();
    m_updateTimer->start();
    m_queueTimer->start();
    // Allows onClosed and onError to schedule reconnects.
    m_reconnect = true;
    connect(this, &QORIntranetClient::sigConnect, this, &QORIntranetClient::connectHost,
            Qt::UniqueConnection);
    emit sigConnect();
}

// The socket is disconnected from this object before the abort, so the abort's signals cannot
// reach onClosed or onError and start a reconnect.
void QORIntranetClient::slotClose()
{
    for (QTimer* t : {m_pingTimer, m_pongTimer, m_reconnectTimer, m_connectTimer, m_updateTimer,
                      m_queueTimer, m_subCenterTimer})
        t->stop();
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        delete m_socket;
        m_socket = nullptr;
    }
}

void QORIntranetClient::connectHost()
{
    const QUrl url(m_serverUrl, QUrl::TolerantMode);
    // Nothing happens without a valid URL, a user name or a socket, or while already connected.
    if (!url.isValid() || m_userName.isEmpty() || !m_socket || isConnected())
        return;
    // Clears a half-open earlier attempt before the new one.
    m_socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
    {
        QMutexLocker lock(&g_hookLock);
        // The id is read on each attempt, so pings and the handshake always use the current one.
        m_clientId = g_clientIdProvider ? g_clientIdProvider() : machineClientId();
    }
    QNetworkRequest request(url);
    request.setRawHeader(kHandshakeHeader, handshakeHeader(m_clientId, m_userName));
    m_socket->setProxy(QNetworkProxy::NoProxy);
    m_socket->open(request);
    m_connectTimer->start();
}

// Messages are taken only once connected; UniqueConnection keeps one connection across reconnects
// of the same socket.
void QORIntranetClient::onConnected()
{
    m_connectTimer->stop();
    connect(m_socket, &QWebSocket::textMessageReceived, this, &QORIntranetClient::onReceived,
            Qt::UniqueConnection);
    emit sigConnected();
    log(kInfo, QStringLiteral("Websocket %1 connected").arg(m_userName));
    m_reconnectTimer->stop();
    emit sigIntranetClientCheckIntranetJobStatus();
    // The sub-centre is asked for once, m_timing.subCenter ms after each connection.
    m_subCenterTimer->start();
    emit sigExtraClientLogin();
}

void QORIntranetClient::onClosed()
{
    // The reason is the server's words.
    log(kInfo, QStringLiteral("Websocket closed: reason-%1")
                   .arg(m_socket ? log_mask::peerWords(m_socket->closeReason()) : QString()));
    // Stopped so that a wait from the old connection cannot close the next one.
    m_pongTimer->stop();
    if (m_reconnect)
        m_reconnectTimer->start();
    else
        emit sigDisConnected();
    emit sigExtraClientExit();
}

void QORIntranetClient::onError(QAbstractSocket::SocketError error)
{
    log(kInfo, QStringLiteral("Websocket connect retry: errorcode %1, errorstr %2")
                   .arg(int(error))
                   .arg(m_socket ? log_mask::errorText(m_socket->errorString()) : QString()));
    if (m_reconnect)
        m_reconnectTimer->start();
}

// The pong wait starts only when none is running, so a missing answer is measured from the
// earliest unanswered ping: with pings every 20 s and a 60 s wait, pings at 0, 20 and 40 s left
// unanswered close the socket at 60 s.
void QORIntranetClient::slotOnPing()
{
    const QString payload = clientPingPayload(m_clientId, m_serverUrl);
    log(kInfo, QStringLiteral("Ping msg: %1").arg(clientPingLogged(m_clientId, m_serverUrl)));
    if (!m_socket)
        return;
    m_socket->ping(payload.toUtf8());
    if (!m_pongTimer->isActive() && isConnected())
        m_pongTimer->start();
}

// Any pong ends the wait, whatever its payload.
void QORIntranetClient::slotOnPong(qulonglong elapsedTime, QByteArray payload)
{
    // The server may send any pong: only our own ping's payload is shown.
    const QString sent = clientPingPayload(m_clientId, m_serverUrl);
    log(kInfo, QStringLiteral("Pong msg: %1, ttl: %2")
                   .arg(payload == sent.toUtf8() ? clientPingLogged(m_clientId, m_serverUrl)
                                                 : log_mask::peerWords(payload),
                        QString::number(elapsedTime)));
    m_pongTimer->stop();
}

// The lock is needed because queuedForTest reads the queue from another thread.
void QORIntranetClient::onReceived(QString text)
{
    QMutexLocker lock(&m_queueLock);
    // The refusals are plain text, not JSON, so they are checked before decoding; they end
    // reconnecting for good.
    if (text == QLatin1String(kRefusedWrong) || text == QLatin1String(kRefusedEmpty)) {
        m_reconnect = false;
        if (m_socket)
            m_socket->close(QWebSocketProtocol::CloseCodeNormal, QString());
        return;
    }
    QJsonObject message;
    // Frames that are not JSON objects are dropped.
    if (!decode(text, &message))
        return;
    Queued queued{text, actionOf(message) == PUSH_SCENE_STATUS, QString()};
    // m_queuedStates maps a scene id to its entry in the queue; with states A1, B1, A2 arriving,
    // the queue ends as B1, A2.
    if (queued.sceneState) {
        // A later state of a queued scene takes its place at the end.
        queued.sceneId = message.value(QStringLiteral("data")).toObject().value(QStringLiteral("sceneid")).toString();
        const auto earlier = m_queuedStates.constFind(queued.sceneId);
        if (earlier != m_queuedStates.cend()) {
            m_queuedChars -= earlier.value()->text.size();
            m_queue.erase(earlier.value());
        }
    }
    // Sizes are counted in characters of text; when the new push does not fit, the earlier state
    // already taken out stays out and the scene's map entry is removed.
    if (m_queuedChars + text.size() > kMaxQueuedChars) {
        if (queued.sceneState)
            m_queuedStates.remove(queued.sceneId);
        log(kError, QStringLiteral("Receive queue full (%1 characters): a push of action %2 dropped")
                        .arg(m_queuedChars)
                        .arg(actionOf(message)));
        return;
    }
    m_queuedChars += text.size();
    m_queue.push_back(std::move(queued));
    if (m_queue.back().sceneState)
        m_queuedStates.insert(m_queue.back().sceneId, std::prev(m_queue.end()));
}

// Runs at each tick of m_timing.queue and handles the oldest message, one per tick, with the lock
// held.
void QORIntranetClient::onQueueMessage()
{
    QMutexLocker lock(&m_queueLock);
    if (m_queue.empty())
        return;
    const Queued first = m_queue.front();
    m_queue.pop_front();
    m_queuedChars -= first.text.size();
    if (first.sceneState)
        m_queuedStates.remove(first.sceneId);
    OnProcessMessage(first.text);
}

QStringList QORIntranetClient::queuedForTest()
{
    QMutexLocker lock(&m_queueLock);
    QStringList texts;
    for (const Queued& q : m_queue)
        texts << q.text;
    return texts;
}

// Unknown actions are ignored, and a missing "data" reads as an empty object.
void QORIntranetClient::OnProcessMessage(const QString& text)
{
    QJsonObject message;
    if (!decode(text, &message))
        return;
    const QJsonObject data = message.value(QStringLiteral("data")).toObject();
    switch (actionOf(message)) {
    case PUSH_SCENE_STATUS: onProcessStatus(data); break;
    case PUSH_DELETE_SCENE: onDeleteScene(data); break;
    case PUSH_CACHE_PATH: onCachePathChange(data); break;
    case PUSH_CHECK_VERSION: onCheckVersion(data); break;
    // The sub-centre push gets the whole message, because its "subcenter" is a top-level member.
    case PUSH_SUBCENTER: onCheckExtraClientSubCenter(message); break;
    case PUSH_JOB_DIR: onIntranetOpenDir(data); break;
    case PUSH_COMPRESS_PATH: onChangeCompressPath(data); break;
    case PUSH_CENTER_STATUS: onSubcenterStatusChange(data); break;
    case PUSH_PLUGINS_SETTINGS: onChangePluginsData(data); break;
    default: break;
    }
}

// Every status goes to the job widget first; the values are read through toVariant so numbers
// arrive as text.
void QORIntranetClient::onProcessStatus(const QJsonObject& data)
{
    emit sigSendJobStatusToIntranetJobWidget(data.toVariantMap());
    auto s = [&data](const char* key) { return data.value(QLatin1String(key)).toVariant().toString(); };
    // Scene info is saved only when the push names an output folder.
    if (!s("outputdir").isEmpty()) {
        qor_scene_types::IntranetScene scene;
        scene.sceneId = s("intranetsceneid");
        scene.projectId = s("projectid");
        scene.jobId = s("jobid");
        scene.jobNumber = s("jobnumber");
        scene.outputDir = s("outputdir");
        emit sigSaveSceneInfo(scene);
    }
    // Status 16 also removes the scene's analysis data.
    if (data.value(QStringLiteral("status")).toInt() == 16) {
        qor_scene_types::Scene scene;
        scene.projectId = s("projectid");
        scene.sceneId = s("intranetsceneid");
        emit sigDelAnalysisSceneData({scene});
    }
}

void QORIntranetClient::onDeleteScene(const QJsonObject& data)
{
    emit sigSendDeleteJobToIntranetJobWidget(data.value(QStringLiteral("sceneid")).toString());
}

// The folder goes to two settings files under two keys; a failed write is logged and does not stop
// the other write or the signal.
void QORIntranetClient::onCachePathChange(const QJsonObject& data)
{
    const QString path = data.value(QStringLiteral("cachePath")).toString();
    const QString files[] = {qor_http::appDir() + QStringLiteral("/data/qor_default.ini"),
                             qor_types::AppLocalRootPath() + QStringLiteral("/conf/qor_intranet_setting.ini")};
    const QString keys[] = {QStringLiteral("qor.general/IntranetAnalysisCachePath"),
                            QStringLiteral("qor.intranet/cachepath")};
    for (int i = 0; i < 2; ++i) {
        QString why;
        if (!SafeFile::writeSettings(files[i], {{keys[i], path}}, {}, &why))
            // The folder is the server's word.
            log(kError, QStringLiteral("Cannot store the cache folder %1: %2")
                            .arg(log_mask::peerWords(path), log_mask::errorText(why, {path})));
    }
    emit sigCachePathChange(path);
}

// Only status 1 is an offer; at most one question is open at a time, held in m_prompt.
void QORIntranetClient::onCheckVersion(const QJsonObject& data)
{
    if (data.value(QStringLiteral("status")).toInt() != 1)
        return;
    const QString offered = data.value(QStringLiteral("version")).toString();
    // Read afresh: the launcher may have stored a new version meanwhile.
    const QString key = QStringLiteral("qor.appversion/appversion");
    QVariantMap values;
    // When the folder or the file cannot be read, the local version is empty and any offer with a
    // part above 0 counts as newer, for example "2.1" against "".
    const int folder = SafeFile::openFolder(qor_http::appDir() + QStringLiteral("/data"));
    if (folder >= 0) {
        QString why;
        if (!SafeFile::readSettingsAt(folder, QStringLiteral("qor_default.ini"), {key}, values, &why))
            log(kError, QStringLiteral("Cannot read the installed version: %1").arg(log_mask::ownText(why)));
        ::close(folder);
    }
    const QString local = values.value(key).toString();
    if (!isNewerVersion(offered, local) || m_prompt)
        return;
    // Asked in the GUI thread; the answer comes back queued.
    auto* prompt = new qor_intranetprompt;
    // The prompt lives in the application's thread and is connected to sigAskUpdate just for this
    // one question.
    if (QCoreApplication::instance())
        prompt->moveToThread(QCoreApplication::instance()->thread());
    m_prompt = prompt;
    connect(this, &QORIntranetClient::sigAskUpdate, prompt, &qor_intranetprompt::ask,
            Qt::QueuedConnection);
    connect(prompt, &qor_intranetprompt::answered, this, &QORIntranetClient::onUpdateAnswer,
            Qt::QueuedConnection);
    emit sigAskUpdate(QObject::tr("Update remind"), QObject::tr("need update"));
    disconnect(this, &QORIntranetClient::sigAskUpdate, prompt, &qor_intranetprompt::ask);
}

// Starts the launcher from the application folder with that folder as its working directory; a
// failure is logged with the shell's result.
bool QORIntranetClient::startLauncher()
{
    const QString dir = qor_http::appDir();
    const QString program = QDir(dir).filePath(QStringLiteral(QOR_LOADER_PROGRAM));
    const intptr_t result
        = shell_layer::startProgram(QDir::toNativeSeparators(program).toStdWString(), dir.toStdWString());
    if (shell_layer::succeeded(result))
        return true;
    log(kError, QStringLiteral("Cannot start %1: shell result %2").arg(program, QString::number(qint64(result))));
    return false;
}

// Answer 1 quits only once the launcher has started; any other answer stops the periodic update
// check until slotInit starts it again.
void QORIntranetClient::onUpdateAnswer(int answer)
{
    if (answer == 1) {
        if (startLauncher())
            emit sigQuit();
        return;
    }
    m_updateTimer->stop();
}

// Always compared with the sub-centre given at construction, which is never replaced here.
void QORIntranetClient::onCheckExtraClientSubCenter(const QJsonObject& message)
{
    const QString received = message.value(QStringLiteral("subcenter")).toString();
    if (received != m_subCenter) {
        log(kInfo, QStringLiteral("The platform [%1] of intranet is different from that [%2] of extranet.")
                       .arg(m_subCenter, log_mask::peerWords(received)));
        emit sigIntranetClientChangeSubcenter(received);
    } else {
        log(kInfo, QStringLiteral("The platform [%1] of intranet and extranet are the same.").arg(log_mask::peerWords(received)));
    }
}

void QORIntranetClient::onIntranetOpenDir(const QJsonObject& data)
{
    emit sigIntranetOpenDir(data.value(QStringLiteral("destDir")).toString());
}

void QORIntranetClient::onChangeCompressPath(const QJsonObject& data)
{
    if (data.contains(QStringLiteral("comppath")))
        emit sigChangeCompressPath(data.value(QStringLiteral("comppath")).toString());
}

void QORIntranetClient::onSubcenterStatusChange(const QJsonObject& data)
{
    emit sigSubcenterStatusChange(data.value(QStringLiteral("status")).toInt(0),
                                  data.value(QStringLiteral("time")).toDouble(0));
}

void QORIntranetClient::onChangePluginsData(const QJsonObject& data)
{
    if (data.contains(QStringLiteral("pluginSettings")))
        emit sigChangePluginsSetting(data.value(QStringLiteral("pluginSettings")).toString());
}

// The repeating timer is stopped at its first tick, so each connection asks once.
void QORIntranetClient::onGetExtraClientSubCenter()
{
    m_subCenterTimer->stop();
    send(encode(ACT_GET_SUBCENTER, QJsonValue()));
}

// Without a socket the message is dropped.
void QORIntranetClient::send(const QString& text)
{
    if (m_socket)
        m_socket->sendTextMessage(text);
}

// The eight items are taken in this fixed order; any beyond eight are ignored.
void QORIntranetClient::slotIntranetFillFrame(QStringList list)
{
    if (list.size() < 8) {
        log(kError, QStringLiteral("Frame repair needs 8 items, got %1").arg(list.size()));
        return;
    }
    send(encode(ACT_FILL_FRAME,
                QJsonObject{{"jobid", list.at(0)}, {"jobname", list.at(1)}, {"framelist", list.at(2)},
                            {"jobtype", list.at(3)}, {"splitrender", list.at(4)}, {"splitblock", list.at(5)},
                            {"projectid", list.at(6)}, {"projectname", list.at(7)},
                            {"intranetuser", m_userName}}));
}

void QORIntranetClient::slotOnCheckUpdate()
{
    send(encode(ACT_CHECK_UPDATE, QJsonObject{{"intranetuser", m_userName}}));
}

void QORIntranetClient::slotGetJobStatusFormExtranet(QJsonArray tasksArray)
{
    // The tasks array is the data and the client id a top-level member.
    send(encode(ACT_JOBS_STATUS, tasksArray, QJsonObject{{"clientid", m_clientId}}));
}

void QORIntranetClient::slotSetIntranetAutodownload(QString id, QVariantList list)
{
    send(encode(ACT_AUTO_DOWNLOAD, QJsonObject{{"id", id}, {"list", QJsonArray::fromVariantList(list)}}));
}

void QORIntranetClient::slotSetIntranetOpenFolder(QString id)
{
    send(encode(ACT_OPEN_FOLDER, QJsonObject{{"id", id}}));
}

// The text goes out as given, without encoding.
void QORIntranetClient::slotSubmittedJobs(QString text)
{
    send(text);
}

void QORIntranetClient::slotUpdateSubmittedJobs(QList<qor_general_types::WebInfo>) {}
void QORIntranetClient::slotLoadWebDataEnd(QList<qor_general_types::WebInfo>) {}
void QORIntranetClient::slotJobStatus(QString) {}
