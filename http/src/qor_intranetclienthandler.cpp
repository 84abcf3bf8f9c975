/*
 * Serves one intranet peer's web socket connection and keeps peers from piling up work.
 * QORIntranetConnectionLimits checks the raw TCP socket's unsent bytes on each read.
 * QORIntranetWorkLedger counts, per peer address and in total, the messages whose work still waits
 * on the web API or the host's thread. QORIntranetClientHandler decodes each text message,
 * authenticates the peer, asks the ledger before any action that leaves work behind, and turns
 * actions into signals or qor_http requests. A ping with no pong in time, a socket close, or a
 * queued drop all end the connection through endConnection, which emits SigDisconnected only once.
 */
#include "qor_intranetclienthandler.h"

#include "qor_http.h"
#include "qor_httplog.h"
#include "qor_httpurl.h"
#include "qor_intranetprotocol.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QSettings>
#include <QTcpSocket>
#include <QWebSocket>

using namespace qor_intranet;

namespace {
// Levels sent with each line through sigWriteLog.
const int kInfo = 600;
const int kDebug = 700;
const int kError = 300;

// The per-message lines (level 700) are written only when the logging rules
// enable "qor.intranet.debug": a peer's flood must not become a flood of
// log lines.
Q_LOGGING_CATEGORY(lcIntranet, "qor.intranet", QtInfoMsg)

QString compact(const QJsonObject& o)
{
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A peer's message as it goes into a log line.
QString logged(const QString& text)
{
    return log_mask::peerText(text);
}
}  // namespace

QORIntranetConnectionLimits::QORIntranetConnectionLimits(QTcpSocket* socket)
    : QObject(socket), m_socket(socket)
{
    socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveSliceBytes);
    // Queued, as the web socket's reader is: pongs Qt writes for one slice
    // are seen at the latest with the next.
    connect(socket, &QIODevice::readyRead, this, &QORIntranetConnectionLimits::check,
            Qt::QueuedConnection);
}

QString QORIntranetConnectionLimits::droppedLine(const QString& address, qint64 unsent)
{
    return QStringLiteral("Client [%1] dropped: %2 bytes wait to be sent, more than %3")
        .arg(address, QString::number(unsent), QString::number(kMaxUnsentBytes));
}

void QORIntranetConnectionLimits::check()
{
    const qint64 unsent = m_socket->bytesToWrite();
    // m_fired limits the signal to one emission per connection, even while the backlog stays over
    // the limit on later reads.
    if (m_fired || unsent <= kMaxUnsentBytes)
        return;
    m_fired = true;
    // Emitting from a queued call lets receivers run after this readyRead handling has returned.
    QMetaObject::invokeMethod(this, [this, unsent] { emit overfull(unsent); }, Qt::QueuedConnection);
}

QORIntranetWorkLedger::QORIntranetWorkLedger(QObject* receipts, QObject* parent)
    : QObject(parent), m_receipts(receipts)
{
}

bool QORIntranetWorkLedger::admits(const QString& peer, qint64 bytes)
{
    // A single message of any size is taken when nothing else waits.
    auto within = [bytes](const Load& load, int count, qint64 total) {
        // An empty load admits a message of any size. Otherwise the count must stay under its cap
        // and the bytes must fit: if the byte cap were 1000, a peer holding 900 bytes would be
        // refused a 200-byte message.
        return load.count == 0 || (load.count < count && load.bytes + bytes <= total);
    };
    // Both the peer's own load and the process-wide total must admit the message; m_loads.value
    // gives an empty Load for a peer it does not know.
    auto fits = [this, &peer, within] {
        return within(m_loads.value(peer), kMaxPendingWork, kMaxPendingWorkBytes)
            && within(m_total, kMaxPendingWorkTotal, kMaxPendingWorkBytesTotal);
    };
    if (fits())
        return true;
    // Stale requests are swept only after a refusal, and the test is then repeated, so expired
    // entries cost nothing while the ledger still has room.
    forgetOldRequests();
    return fits();
}

void QORIntranetWorkLedger::add(const QString& peer, qint64 bytes)
{
    // operator[] creates the peer's entry on first use; release erases it when its count reaches
    // zero.
    Load& load = m_loads[peer];
    ++load.count;
    load.bytes += bytes;
    ++m_total.count;
    m_total.bytes += bytes;
}

void QORIntranetWorkLedger::release(const QString& peer, qint64 bytes)
{
    auto it = m_loads.find(peer);
    // A peer with no entry is ignored, so the total is only lowered for loads that were added.
    if (it == m_loads.end())
        return;
    --m_total.count;
    m_total.bytes -= bytes;
    it->bytes -= bytes;
    if (--it->count <= 0)
        m_loads.erase(it);
}

void QORIntranetWorkLedger::addRequest(const QString& peer, qint64 bytes, const QString& uid)
{
    qor_http* http = qor_http::getInstance();
    // An empty uid means no request was queued, so nothing is counted for the message.
    if (!http || uid.isEmpty())
        return;
    // The answer signals are connected once for each qor_http instance seen; the destroyed hook
    // forgets an instance that goes away, so a later one gets its own connections.
    if (m_http != http) {
        // Answers are emitted in the host's thread and reach us queued.
        m_http = http;
        // Each answer carries the request's params; its uid finds the entry, and answered ignores
        // uids that are not in m_requests.
        auto onAnswer = [this](qor_httpparam params, QJsonDocument) { answered(params.getParamUid()); };
        connect(http, &qor_http::sigRepairJobRep, this, onAnswer);
        connect(http, &qor_http::sigAutoDownloadRep, this, onAnswer);
        connect(http, &QObject::destroyed, this, [this, http] {
            if (m_http == http)
                m_http = nullptr;
        });
    }
    Request& request = m_requests[uid];
    request.peer = peer;
    request.bytes = bytes;
    // since starts the age that forgetOldRequests compares with kForgetPendingRequestMs.
    request.since.start();
    add(peer, bytes);
}

void QORIntranetWorkLedger::addSignal(const QString& peer, qint64 bytes)
{
    add(peer, bytes);
    // Posted after the signal's own events to the host's thread, so it runs
    // once they have been handled; it comes back to this thread queued.
    QMetaObject::invokeMethod(m_receipts, [this, peer, bytes] {
        // The release is posted back so that m_loads is only touched in this object's thread.
        QMetaObject::invokeMethod(this, [this, peer, bytes] { release(peer, bytes); }, Qt::QueuedConnection);
    }, Qt::QueuedConnection);
}

void QORIntranetWorkLedger::answered(const QString& uid)
{
    auto it = m_requests.find(uid);
    if (it == m_requests.end())
        return;
    release(it->peer, it->bytes);
    m_requests.erase(it);
}

void QORIntranetWorkLedger::forgetOldRequests()
{
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        // A request whose answer never arrives is released after kForgetPendingRequestMs, but only
        // when admits runs this sweep.
        if (it->since.hasExpired(kForgetPendingRequestMs)) {
            release(it->peer, it->bytes);
            it = m_requests.erase(it);
        } else {
            ++it;
        }
    }
}

QORIntranetClientHandler::QORIntranetClientHandler(
    QString userName, int proxyPort, qor_general_types::AuthSet::LoginInfo loginInfo,
    const QMap<QString, qor_general_types::IntranetUserInfo>* users, QWebSocket* socket,
    QString clientId, qor_general_types::GeneralSet* generalSet, int connectionNumber, int pingMs,
    int pongWaitMs, QORIntranetWorkLedger* ledger, QObject* parent)
    : QObject(parent),
      m_socket(socket),
      m_connectionNumber(connectionNumber),
      m_proxyPort(proxyPort),
      m_users(users),
      m_loginInfo(std::move(loginInfo)),
      m_userName(std::move(userName)),
      m_clientId(std::move(clientId)),
      m_peerAddress(socket->peerAddress().toString()),
      m_generalSet(generalSet),
      m_ledger(ledger)
{
    connect(m_socket, &QWebSocket::textMessageReceived, this,
            &QORIntranetClientHandler::receivedTextMessage);
    connect(m_socket, &QWebSocket::binaryMessageReceived, this,
            &QORIntranetClientHandler::receivedBinaryMessage);
    connect(m_socket, &QWebSocket::disconnected, this, &QORIntranetClientHandler::socketDisconnected);
    // qOverload selects the error-signal overload that takes a SocketError.
    connect(m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this,
            &QORIntranetClientHandler::SlotSocketError);
    connect(this, &QORIntranetClientHandler::sigSendMessage, this,
            &QORIntranetClientHandler::slotSendMessage);
    connect(m_socket, &QWebSocket::pong, this, &QORIntranetClientHandler::slotOnPong,
            Qt::UniqueConnection);
    // Before a log-in the socket takes only the smaller unserved size, unless the user named at
    // connection is already active.
    applyMessageLimits();
    m_pingTimer.setInterval(pingMs);
    m_pongTimer.setInterval(pongWaitMs);
    // Single-shot, so one ping left without a pong for pongWaitMs ends the connection through
    // socketDisconnectedByTimeout.
    m_pongTimer.setSingleShot(true);
    connect(&m_pingTimer, &QTimer::timeout, this, &QORIntranetClientHandler::slotOnPing);
    connect(&m_pongTimer, &QTimer::timeout, this,
            &QORIntranetClientHandler::socketDisconnectedByTimeout);
    m_pingTimer.start();
}

QORIntranetClientHandler::~QORIntranetClientHandler()
{
    // The signals are cut first so that abort's disconnected emission cannot reach this handler
    // while it is being destroyed; deleteLater lets the socket finish any emission it is inside.
    m_socket->disconnect(this);
    m_socket->abort();
    m_socket->deleteLater();
}

void QORIntranetClientHandler::log(int level, const QString& text)
{
    emit sigWriteLog(level, text, L"QORIntranetClientHandler", __LINE__);
}

bool QORIntranetClientHandler::debugEnabled()
{
    // Reads the category's current rules, so a change to the rules takes effect on the next
    // message.
    return lcIntranet().isDebugEnabled();
}

void QORIntranetClientHandler::applyMessageLimits()
{
    const qint64 limit = isServed() ? kServedMessageBytes : kUnservedMessageBytes;
    m_socket->setMaxAllowedIncomingFrameSize(quint64(limit));
    m_socket->setMaxAllowedIncomingMessageSize(quint64(limit));
}

bool QORIntranetClientHandler::isServed() const
{
    // A peer is served once it has authenticated here, or when the user name given at connection
    // is in the user map with status "1".
    if (m_authenticated)
        return true;
    if (m_userName.isEmpty() || !m_users)
        return false;
    auto it = m_users->constFind(m_userName);
    return it != m_users->cend() && it->status == QLatin1String("1");
}

void QORIntranetClientHandler::receivedTextMessage(QString text)
{
    // Once dropLater has run, nothing more from this peer is decoded or logged.
    if (m_dropping)
        return;
    if (debugEnabled())
        log(kDebug, QStringLiteral("Message from [%1] is received : %2").arg(peerAddress(), logged(text)));
    QJsonObject message;
    QString why;
    if (!decode(text, &message, &why)) {
        // Once per connection, by length and kind: a peer may send any number.
        if (!m_refusedLogged)
            log(kInfo, QStringLiteral("Refused a message from [%1] (%2 characters): %3")
                           .arg(peerAddress())
                           .arg(text.size())
                           .arg(why));
        m_refusedLogged = true;
        return;
    }
    // A message without an action is ignored silently.
    if (!message.contains(QStringLiteral("action")))
        return;
    const int action = actionOf(message);
    // Authentication is handled before the served check, because it is how a peer becomes served.
    if (action == ACT_AUTH) {
        authRequestReply(compact(message.value(QStringLiteral("data")).toObject()));
        return;
    }
    // Only action numbers from ACT_SUBMIT_JOB to ACT_OPEN_FOLDER are handled; any other number is
    // dropped without a log line.
    if (action < ACT_SUBMIT_JOB || action > ACT_OPEN_FOLDER)
        return;
    if (!isServed()) {
        // Once per connection: a peer may send any number of them.
        if (!m_ignoredLogged)
            log(kInfo, QStringLiteral("Action %1 from [%2] ignored: not logged in").arg(action).arg(peerAddress()));
        m_ignoredLogged = true;
        return;
    }
    // Actions 4 and 6 are answered at once; the others leave work behind.
    const bool leavesWork = action != ACT_CHECK_UPDATE && action != ACT_GET_SUBCENTER;
    // The ledger counts the text's UTF-16 characters as its bytes.
    const qint64 bytes = text.size();
    // A peer over its share is dropped rather than sent a refusal.
    if (leavesWork && !m_ledger->admits(m_peerAddress, bytes)) {
        dropLater(QStringLiteral("Client [%1] dropped: more than %2 of its requests, or %3 bytes, wait for "
                                 "the web API and the host")
                      .arg(peerAddress(), QString::number(kMaxPendingWork),
                           QString::number(kMaxPendingWorkBytes)));
        return;
    }
    switch (action) {
    case ACT_SUBMIT_JOB: onSubmitJob(message); break;
    case ACT_DUPLICATE_JOB: onDuplicateJob(message); break;
    // The frame repair is counted under its qor_http uid until its answer signal arrives; an empty
    // uid adds nothing.
    case ACT_FILL_FRAME: m_ledger->addRequest(m_peerAddress, bytes, onFillFrame(message)); break;
    case ACT_CHECK_UPDATE: onCheckUpdate(message); return;
    case ACT_JOBS_STATUS: onJobsStatus(message); break;
    case ACT_GET_SUBCENTER: onGetSubCenter(message); return;
    case ACT_AUTO_DOWNLOAD: m_ledger->addRequest(m_peerAddress, bytes, onAutoDownload(message)); break;
    case ACT_OPEN_FOLDER: onOpenJobFolder(message); break;
    default: return;
    }
    // Every other admitted action that reaches this point emitted a host signal, and it stays
    // counted until the host's thread catches up.
    if (action != ACT_FILL_FRAME && action != ACT_AUTO_DOWNLOAD)
        m_ledger->addSignal(m_peerAddress, bytes);
}

void QORIntranetClientHandler::receivedBinaryMessage(QByteArray) {}

void QORIntranetClientHandler::authRequestReply(const QString& data)
{
    // Invalid JSON gives an empty object, so the user name and password are empty and the lookup
    // searches for an empty name.
    const QJsonObject request = QJsonDocument::fromJson(data.toUtf8()).object();
    const QString userName = request.value(QStringLiteral("username")).toString();
    const QString password = request.value(QStringLiteral("password")).toString();
    QJsonValue answer;
    int result = 0;
    static const QMap<QString, qor_general_types::IntranetUserInfo> kNoUsers;
    // A null user map acts as an empty one, so every log-in is answered with kUnknownUser.
    const auto& users = m_users ? *m_users : kNoUsers;
    auto it = users.constFind(userName);
    // The checks run in order: unknown user, no password in this host's log-in info, matching
    // password with active status, disabled user, and otherwise a wrong password.
    if (it == users.cend()) {
        answer = QString::fromLatin1(kUnknownUser);
    } else if (m_loginInfo.password.isEmpty()) {
        answer = QString::fromLatin1(kNoPasswordAccount);
    } else if (it->userName == userName && it->password == password && it->status == QLatin1String("1")) {
        result = 1;
        m_authenticated = true;
        // Raises the socket's frame and message limits now that the peer is served.
        applyMessageLimits();
        // The reply gives the peer this host's own log-in name, password and settings, not the
        // intranet user's.
        const QString name = m_loginInfo.useAlternativeName ? m_loginInfo.alternativeName
                                                            : m_loginInfo.loginName;
        answer = QJsonObject{
            {"username", name},
            {"password", m_loginInfo.password},
            {"serverData", compact(subCenterObject(m_loginInfo.subCenter))},
            {"cachePath", m_loginInfo.cachePath},
            {"proxyPort", m_proxyPort},
            {"comppath", m_generalSet ? m_generalSet->compressPath : QString()},
            {"pluginSettings", m_generalSet ? m_generalSet->pluginSettings : QString()}};
    } else if (it->status != QLatin1String("1")) {
        answer = QString::fromLatin1(kUserDisabled);
    } else {
        answer = QString::fromLatin1(kWrongPassword);
    }
    // result is 1 only on success; every refusal carries its reason string as the answer.
    const QString text = encode(ACT_AUTH, answer, QJsonObject{{"result", result}});
    if (debugEnabled())
        log(kDebug, QStringLiteral("Auth reqeust from [%1]  is processed : %2").arg(peerAddress(), logged(text)));
    emit sigSendMessage(text);
}

void QORIntranetClientHandler::onSubmitJob(const QJsonObject& message)
{
    // Only the data object is forwarded, serialized again in compact form; the rest of the message
    // is left behind.
    const QString text = compact(message.value(QStringLiteral("data")).toObject());
    if (debugEnabled())
        log(kDebug, QStringLiteral("Submit job reqeust from [%1]  is processed : %2").arg(peerAddress(), logged(text)));
    emit sigApplyData(m_connectionNumber, text, 2);
}

void QORIntranetClientHandler::onDuplicateJob(const QJsonObject& message)
{
    const QString text = compact(message.value(QStringLiteral("data")).toObject());
    if (debugEnabled())
        log(kDebug, QStringLiteral("Duplicate job reqeust from [%1]  is processed : %2").arg(peerAddress(), logged(text)));
    emit sigDuplicateData(m_connectionNumber, text, m_clientId);
}

QString QORIntranetClientHandler::onFillFrame(const QJsonObject& message)
{
    const QJsonObject d = message.value(QStringLiteral("data")).toObject();
    // A missing key or a value that is not a string gives an empty string.
    auto s = [&d](const char* key) { return d.value(QLatin1String(key)).toString(); };
    qor_httpparam params;
    params.setIntranetUser(s("intranetuser"));
    // projectid and projectname travel as tagid and tagname in the request's user data.
    const QVariantMap userData{{"isintranet", QStringLiteral("1")}, {"intranetuser", s("intranetuser")},
                               {"clientid", m_clientId},             {"jobname", s("jobname")},
                               {"jobid", s("jobid")},                {"tagid", s("projectid")},
                               {"tagname", s("projectname")}};
    params.repairJob(s("jobid"), s("jobname"), s("framelist"), s("jobtype"), s("splitrender"),
                     s("splitblock"), userData);
    qor_http* http = qor_http::getInstance();
    if (!http) {
        log(kError, QStringLiteral("No web API client for the frame repair of job %1")
                        .arg(log_mask::peerValue(QStringLiteral("jobid"), s("jobid"))));
        return QString();
    }
    bool added = false;
    // added tells whether qor_http queued the request; only then is its uid returned for the
    // ledger.
    http->httpRequest(params, added);
    return added ? params.getParamUid() : QString();
}

void QORIntranetClientHandler::onCheckUpdate(const QJsonObject&)
{
    const QString ini = qor_httpurl::iniPath();
    const QString appVersion = qor_httpurl::iniValue(QStringLiteral("qor.appversion/appversion"));
    QString cache = qor_httpurl::iniValue(QStringLiteral("qor.general/IntranetAnalysisCachePath"));
    // One trailing separator is removed so the record path gets a single slash: "D:/cache/"
    // becomes "D:/cache".
    if (cache.endsWith(QLatin1Char('\\')) || cache.endsWith(QLatin1Char('/')))
        cache.chop(1);
    const QString record = cache + QStringLiteral("/fernwick/qor_update.ini");
    QJsonObject data;
    // The empty test comes first, so an unset cache path never reads a record.
    if (!cache.isEmpty() && QFileInfo(record).isFile()) {
        QSettings update(record, QSettings::IniFormat);
        // status is 1 when either the large or the small update recorded there has this
        // application's version.
        const bool carries = update.value(QStringLiteral("qor.update.large/version")).toString() == appVersion
            || update.value(QStringLiteral("qor.update.small/version")).toString() == appVersion;
        data.insert(QStringLiteral("status"), carries ? 1 : 0);
        // The version the server can hand out: its own.
        if (carries)
            data.insert(QStringLiteral("version"), appVersion);
    } else {
        data.insert(QStringLiteral("status"), QStringLiteral("0"));
    }
    Q_UNUSED(ini);
    emit sigSendMessage(encode(PUSH_CHECK_VERSION, data));
}

void QORIntranetClientHandler::onJobsStatus(const QJsonObject& message)
{
    emit sigGetIntranetJobsStatus(message);
}

void QORIntranetClientHandler::onGetSubCenter(const QJsonObject&)
{
    // Answered at once from the log-in info, so it never enters the ledger.
    emit sigSendMessage(encode(PUSH_SUBCENTER, QJsonValue(),
                               QJsonObject{{"subcenter", m_loginInfo.subCenter.servername}}));
}

QString QORIntranetClientHandler::onAutoDownload(const QJsonObject& message)
{
    const QJsonObject d = message.value(QStringLiteral("data")).toObject();
    qor_httpparam params;
    // The whole data object goes with the request as its map, and its id becomes the download id.
    params.setAutoDownload(d.value(QStringLiteral("id")).toString(), true, false, d.toVariantMap());
    qor_http* http = qor_http::getInstance();
    if (!http) {
        log(kError, QStringLiteral("No web API client for the auto download"));
        return QString();
    }
    bool added = false;
    http->httpRequest(params, added);
    log(kInfo, QStringLiteral("Auto download intranet job finish"));
    return added ? params.getParamUid() : QString();
}

void QORIntranetClientHandler::onOpenJobFolder(const QJsonObject& message)
{
    // A missing id is sent on as an empty string.
    emit sigGetIntranetJobDestDir(
        message.value(QStringLiteral("data")).toObject().value(QStringLiteral("id")).toString(),
        m_clientId);
}

void QORIntranetClientHandler::slotSendMessage(QString text)
{
    // Nothing is written once the connection has ended or a drop is scheduled.
    if (m_ended || m_dropping)
        return;
    m_socket->sendTextMessage(text);
    // bytesToWrite already includes this message, so one large answer on its own can pass
    // kMaxUnsentBytes and drop the peer.
    const qint64 unsent = m_socket->bytesToWrite();
    if (unsent > kMaxUnsentBytes)
        dropLater(QORIntranetConnectionLimits::droppedLine(peerAddress(), unsent));
}

void QORIntranetClientHandler::dropLater(const QString& line)
{
    if (m_dropping)
        return;
    // Set at once so that later messages and sends are ignored before the queued drop runs.
    m_dropping = true;
    QMetaObject::invokeMethod(this, [this, line] {
        // A connection that a timeout or close ended in the meantime is not ended twice.
        if (m_ended)
            return;
        log(kError, line);
        // Ends here, not through the socket's signals; abort frees what waits.
        m_socket->disconnect(this);
        m_socket->abort();
        endConnection();
    }, Qt::QueuedConnection);
}

void QORIntranetClientHandler::slotOnPing()
{
    const QString payload = serverPingPayload(m_clientId);
    log(kInfo, QStringLiteral("Ping msg: %1").arg(serverPingLogged(m_clientId)));
    m_socket->ping(payload.toUtf8());
    // A running deadline is not restarted, so further pings without a pong do not push it back.
    if (!m_pongTimer.isActive() && m_alive)
        m_pongTimer.start();
}

void QORIntranetClientHandler::slotOnPong(qulonglong elapsedTime, QByteArray payload)
{
    // Only the pong of a ping of ours is logged: a peer may send pongs unasked.
    if (m_pongTimer.isActive()) {
        const QString sent = serverPingPayload(m_clientId);
        log(kInfo, QStringLiteral("Pong msg: %1, ttl: %2")
                       .arg(payload == sent.toUtf8() ? serverPingLogged(m_clientId) : log_mask::peerWords(payload),
                            QString::number(elapsedTime)));
    }
    // Any pong, asked for or not, clears the deadline.
    m_alive = true;
    m_pongTimer.stop();
}

void QORIntranetClientHandler::socketDisconnectedByTimeout()
{
    m_alive = false;
    log(kInfo, QStringLiteral("Disonnect reason: timeout."));
    endConnection();
}

void QORIntranetClientHandler::socketDisconnected()
{
    m_alive = false;
    // Only abnormal close codes are logged, with their reason masked as peer words.
    if (m_socket->closeCode() != QWebSocketProtocol::CloseCodeNormal)
        log(kInfo, QStringLiteral("Closed with code %1: %2")
                       .arg(int(m_socket->closeCode()))
                       .arg(log_mask::peerWords(m_socket->closeReason())));
    log(kInfo, QStringLiteral("Disconnect normally."));
    endConnection();
}

void QORIntranetClientHandler::endConnection()
{
    // The timeout, the socket's close and a queued drop may each reach here; only the first ends
    // the connection.
    if (m_ended)
        return;
    m_ended = true;
    // The timers stop so that no ping or timeout fires after SigDisconnected.
    m_pingTimer.stop();
    m_pongTimer.stop();
    emit SigDisconnected();
}

void QORIntranetClientHandler::SlotSocketError(QAbstractSocket::SocketError) {}
