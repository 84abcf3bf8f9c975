#include "qor_httpreqrep.h"

#include "IWebClient.h"
#include "qor_http.h"
#include "qor_httpanswer.h"
#include "qor_httpexactids.h"
#include "qor_httplog.h"
#include "qor_httpmanager.h"
#include "qor_httptls.h"
#include "strict_json.h"
#include "qor_types.h"
#include "proxy_env_qt.h"

#include <QAtomicInt>
#include <QDebug>
#include <QIODevice>
#include <QJsonArray>
#include <QMutexLocker>
#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QTimer>

#include <cstring>
#include <exception>
#include <string>

#include <json/json.h>

namespace {

const wchar_t kLogFile[] = L"qor_httpreqrep";
const int kLoadingIds[] = {1001, 1006, 1008, 2001};
const int kNoLogIds[] = {5009, 7001, 7002, 7003};
// Codes of the retry that the fallback reports itself.
const int kFallbackUnavailable = 11;
const int kFallbackException = 16;

QMutex g_clockLock;
std::function<QDateTime()> g_clock;

// The whole time of a retry over the second stack (connect, head, body).
const int kFallbackLimitMs = 60000;
QAtomicInt g_fallbackLimitMs{kFallbackLimitMs};
// Retries that may run at once; more wait for a free thread.
const int kFallbackThreads = 4;

// The largest answer read, unless qor.web/max-answer-bytes sets another;
// a larger one fails its request (tooLargeText).
const qint64 kDefaultAnswerCap = 16 * 1024 * 1024;
// The code of every answer the client refuses: too large, in a coding not
// asked for, or with an HTTP status outside 2xx.
const QNetworkReply::NetworkError kRefusedCode = QNetworkReply::UnknownContentError;
// What Qt holds of an answer before it is read out (and no more is read).
const qint64 kWireBufferBytes = 1024 * 1024;

QString tooLargeText(qint64 cap)
{
    return QStringLiteral("Answer larger than %1 bytes").arg(cap);
}

// What an answer's body is: an answer (one strict JSON object, its job ids
// read exactly), or the reason it is none. One reading for every request,
// on both stacks.
enum class Body { Answer, NotJson, RepeatedName, NumberOutOfRange, NotObject, InexactIds };

QString bodyText(Body body)
{
    switch (body) {
    case Body::Answer: break;
    case Body::NotJson: return QStringLiteral("Answer is not a JSON object");
    case Body::RepeatedName: return strict_json::repeatedNameText();
    case Body::NumberOutOfRange: return strict_json::numberOutOfRangeText();
    case Body::NotObject: return QStringLiteral("Answer is not a JSON object");
    case Body::InexactIds: return QStringLiteral("Answer's job ids cannot be read exactly");
    }
    return QString();
}

Body readBody(int id, const QByteArray& bytes, QJsonObject* answer)
{
    *answer = QJsonObject();
    QJsonDocument doc;
    Json::Value tree;
    const strict_json::Reading reading = strict_json::read(bytes, &doc, &tree);
    if (reading == strict_json::Reading::RepeatedName)
        return Body::RepeatedName;
    if (reading == strict_json::Reading::NumberOutOfRange)
        return Body::NumberOutOfRange;
    if (reading != strict_json::Reading::Json)
        return Body::NotJson;
    if (!doc.isObject())
        return Body::NotObject;
    QJsonObject object = doc.object();
    if ((id == API_FILE_ASYNC_EXTRACT || id == API_FILE_ASYNC_ARCHIVE || id == API_FILE_ASYNC_CHECK
         || id == API_FILE_ASYNC_CHECK_LIST)
        && !qor_httpexactids::keepExactJobIds(bytes, tree, &object))
        return Body::InexactIds;
    *answer = object;
    return Body::Answer;
}

qint64 configuredAnswerCap()
{
    const qint64 cap = qor_httpurl::iniValue(QStringLiteral("qor.web/max-answer-bytes")).toLongLong();
    return cap > 0 ? cap : kDefaultAnswerCap;
}

template <size_t N>
bool contains(const int (&ids)[N], int id)
{
    for (int i : ids)
        if (i == id)
            return true;
    return false;
}

// The body of a POST, readable once. Qt sends a request again on a new
// connection when the server closed the old one before answering; for a
// job submission that is a second job. A body that cannot be rewound stops
// that resend: the reply then fails with ContentReSendError, which stands
// for the close (see rewound()).
class OnceBody : public QIODevice {
public:
    explicit OnceBody(QByteArray body) : m_body(std::move(body)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    bool reset() override
    {
        m_rewound = true;
        return false;
    }
    qint64 bytesAvailable() const override
    {
        return m_body.size() - m_pos + QIODevice::bytesAvailable();
    }
    bool rewound() const { return m_rewound; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        const qint64 n = qMin(maxSize, qint64(m_body.size()) - m_pos);
        memcpy(data, m_body.constData() + m_pos, size_t(n));
        m_pos += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    const QByteArray m_body;
    qint64 m_pos = 0;
    bool m_rewound = false;
};

// An answer as it arrives, read out of the reply at each readyRead so that
// Qt's buffer stays small; a child of the reply.
class AnswerBuffer : public QObject {
public:
    using QObject::QObject;
    QByteArray bytes;
    QString refused;   // why the answer is not read (too large, coded)
    QString breached;   // why it was given up at a bound (watchProgress)
};

// Takes what arrived out of the reply; aborts it when its answer is
// announced or read past the cap, or comes in a coding not asked for.
void readAnswer(QNetworkReply* reply, AnswerBuffer* answer, qint64 cap)
{
    if (!answer->refused.isEmpty() || !reply->isOpen())
        return;   // an aborted reply has nothing more
    answer->refused = qor_httpanswer::refusedEncoding(reply);
    if (answer->refused.isEmpty()) {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (!length.isValid() || length.toLongLong() <= cap) {
            answer->bytes += reply->read(cap + 1 - answer->bytes.size());
            if (answer->bytes.size() <= cap)
                return;
        }
        answer->refused = tooLargeText(cap);
    }
    answer->bytes.clear();
    reply->abort();
}

template <typename T>
T* childOf(const QObject* parent)
{
    for (QObject* child : parent->children())
        if (auto* typed = dynamic_cast<T*>(child))
            return typed;
    return nullptr;
}

}  // namespace

qor_httpreqrep::qor_httpreqrep(qor_httpmanager* manager)
    : m_manager(manager), m_answerCap(configuredAnswerCap())
{
    m_fallbackPool.setMaxThreadCount(kFallbackThreads);
}

qor_httpreqrep::~qor_httpreqrep()
{
    // Retries still waiting for a thread are dropped; a running one ends
    // within the second stack's own limits. No answer finds its request now.
    for (const Retry& retry : qAsConst(m_retries))
        retry.ended->store(true);
    m_fallbackPool.clear();
    m_fallbackPool.waitForDone();
}

void qor_httpreqrep::setClockForTest(std::function<QDateTime()> clock)
{
    QMutexLocker lock(&g_clockLock);
    g_clock = std::move(clock);
}

QDateTime qor_httpreqrep::now()
{
    QMutexLocker lock(&g_clockLock);
    return g_clock ? g_clock() : QDateTime::currentDateTime();
}

int qor_httpreqrep::pendingCount() const
{
    QMutexLocker lock(&m_lock);
    return m_pending.size();
}

bool qor_httpreqrep::isLoggedIn() const
{
    QMutexLocker lock(&m_lock);
    return m_loggedIn;
}

QString qor_httpreqrep::userName() const
{
    QMutexLocker lock(&m_lock);
    return m_userName;
}

QString qor_httpreqrep::password() const
{
    QMutexLocker lock(&m_lock);
    return m_password;
}

void qor_httpreqrep::setUserLoginData(QString userName, QString password, QString token,
                                      QString clientId, QString server)
{
    QMutexLocker lock(&m_lock);
    m_userName = userName;
    m_password = password;
    m_token = token;
    m_clientId = clientId;
    m_loggedIn = true;
    m_url.setServer(server);
}

void qor_httpreqrep::storeLoginAnswer(const QJsonObject& answer)
{
    if (answer.value(QStringLiteral("ret")).toInt(-1) != 0)
        return;
    const QJsonObject data = answer.value(QStringLiteral("data")).toObject();
    QMutexLocker lock(&m_lock);
    m_token = data.value(QStringLiteral("token")).toString();
    m_userName = data.value(QStringLiteral("username")).toString();
    m_isSubaccount = data.value(QStringLiteral("is_subaccount")).toBool(false);
    if (!m_userName.isEmpty() && !data.value(QStringLiteral("path")).toString().isEmpty())
        m_loggedIn = true;
}

bool qor_httpreqrep::sendRequest(const qor_httpparam& params)
{
    const int id = params.getReq();
    const QString uid = params.getParamUid();
    // Requests that are never sent leave no trace in the pending table.
    if (id == API_DOWNLOAD_FILE || id == API_NONE)
        return false;

    bool guardTripped = false;
    {
        QMutexLocker lock(&m_lock);
        if (id == API_USER_LOGOUT && !m_loggedIn)
            return false;
        const QDateTime t = now();
        if (!m_pending.contains(uid)) {
            PendingRecord record;
            record.url = m_url.url(id);
            record.method = params.getReqMode() != REQ_MODE_GET ? QStringLiteral("POST")
                                                                : QStringLiteral("GET");
            record.body = QString::fromUtf8(params.formatParams());
            record.params = params;
            record.req = id;
            m_pending.insert(uid, record);
            m_sendTimes.insert(uid, t);
        }
        int unanswered = 0;
        for (const QDateTime& sent : qAsConst(m_sendTimes)) {
            if (sent.secsTo(t) > 10 && ++unanswered >= 6)
                break;
        }
        if (unanswered >= 6) {
            // Six stale entries: the table starts again. The request that
            // found them is sent all the same (a host waits for its answer),
            // and its own entry stays for its retry.
            const PendingRecord record = m_pending.value(uid);
            m_pending.clear();
            m_sendTimes.clear();
            m_pending.insert(uid, record);
            m_sendTimes.insert(uid, t);
            guardTripped = true;
        }
        if (id == API_USER_LOGIN) {
            m_clientId = params.getClientId();
            m_password = params.getPassword();
            m_url.setServer(params.getServer());
        } else if (id == API_USER_LOGOUT) {
            m_loggedIn = false;
        }
    }
    if (guardTripped)
        QOR_HTTP_LOG(qor_httplog::Info, QStringLiteral("deceted count above 5"), kLogFile);

    if (contains(kLoadingIds, id)) {
        if (qor_http* http = qor_http::getInstance())
            emit http->sigShowLoading(false);
    }

    qor_httpparam withLogin = params;
    QString url;
    {
        QMutexLocker lock(&m_lock);
        url = m_url.url(id);
        // The log-in data go to the host they were given for, never to a
        // message or verification service on another one.
        if (m_loggedIn && m_url.isLoginOrigin(url)) {
            QMap<QString, QVariant> fields{{QStringLiteral("token"), m_token},
                                           {QStringLiteral("username"), m_userName},
                                           {QStringLiteral("client_id"), m_clientId}};
            if (m_isSubaccount)
                fields.insert(QStringLiteral("child"), true);
            withLogin.setUserUniqueData(fields);
        }
    }
    QByteArray body = withLogin.formatParams();
    const QString bodyText = QString::fromUtf8(body);
    {
        QMutexLocker lock(&m_lock);
        auto it = m_pending.find(uid);
        if (it != m_pending.end()) {
            it->body = bodyText;
            it->req = id;
        }
    }

    WireRequest wire;
    wire.params = params;
    wire.post = params.getReqMode() != REQ_MODE_GET;
    // The line shows the request as one URL, masked as every URL in a log is:
    // its query's values only under harmless names.
    const bool bare = !wire.post && url.contains(QLatin1String("payment_channel"));
    QOR_HTTP_LOG(qor_httplog::Info,
                 QStringLiteral("%0_%1 -->%2 : %3\n")
                     .arg(uid, params.getReqString(), wire.post ? QStringLiteral("post") : QStringLiteral("get"),
                          log_mask::ownText(bare ? url : url + QLatin1Char('?') + bodyText)),
                 kLogFile);
    if (!wire.post) {
        wire.url = bare ? url : url + QLatin1Char('?') + bodyText;
    } else {
        if (id == API_SMS_SEND) {
            body = buildJsonBody(withLogin.getParams());
            QMutexLocker lock(&m_lock);
            auto it = m_pending.find(uid);
            if (it != m_pending.end())
                it->body = QString::fromUtf8(body);
        }
        wire.url = url;
        wire.body = body;
    }
    {
        QMutexLocker lock(&m_lock);
        auto it = m_pending.find(uid);
        if (it != m_pending.end())
            it->url = wire.url;
    }

    // Network calls belong to the thread of the shared manager.
    QMetaObject::invokeMethod(this, [this, wire] { putOnWire(wire); }, Qt::QueuedConnection);
    return true;
}

QSslConfiguration qor_httpreqrep::tlsConfiguration()
{
    if (!m_tlsReady) {
        m_tls = qorTlsConfiguration();
        m_tlsReady = true;
    }
    return m_tls;
}

void qor_httpreqrep::initNetworkManager()
{
    if (m_nam)
        return;
    QOR_HTTP_LOG(qor_httplog::Info, QStringLiteral("reset QNetworkAccessManager\n"), kLogFile);
    m_nam = NetworkAccManangerSingleC::getInstance()->getNetworkAccessManager();
    connect(m_nam, &QObject::destroyed, this, [this] { onManagerDestroyed(); },
            Qt::DirectConnection);
}

void qor_httpreqrep::onManagerDestroyed()
{
    m_nam.clear();
    m_manager->answerAllPending();
}

QString qor_httpreqrep::hostKey(const QString& url)
{
    const QUrl u(url);
    const QString scheme = u.scheme().toLower();
    const int port = u.port(scheme == QLatin1String("https") ? 443 : 80);
    return QStringLiteral("%1://%2:%3").arg(scheme, u.host().toLower(), QString::number(port));
}

void qor_httpreqrep::putOnWire(const WireRequest& wire)
{
    // Qt sends at most kConnectionsPerHost requests to a host at once and
    // holds the others unsent, while their answer bounds already run: a
    // slow server's answers would time out requests that were never sent.
    // The engine holds them instead, and hands one over as a slot frees.
    const QString key = hostKey(wire.url);
    if (m_onWire.value(key) >= kConnectionsPerHost) {
        m_waiting[key].append(wire);
        return;
    }
    handOver(key, wire);
}

void qor_httpreqrep::wireFreed(const QString& key)
{
    auto count = m_onWire.find(key);
    if (count != m_onWire.end() && --count.value() <= 0)
        m_onWire.erase(count);
    auto waiting = m_waiting.find(key);
    while (waiting != m_waiting.end() && m_onWire.value(key) < kConnectionsPerHost) {
        const WireRequest next = waiting->takeFirst();
        if (waiting->isEmpty())
            m_waiting.erase(waiting);
        handOver(key, next);
        waiting = m_waiting.find(key);
    }
}

bool qor_httpreqrep::takeWaiting(const QString& uid, WireRequest* wire)
{
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it) {
        for (int i = 0; i < it->size(); ++i) {
            if (it->at(i).params.getParamUid() != uid)
                continue;
            *wire = it->takeAt(i);
            if (it->isEmpty())
                m_waiting.erase(it);
            return true;
        }
    }
    return false;
}

void qor_httpreqrep::handOver(const QString& key, const WireRequest& wire)
{
    initNetworkManager();
    if (!m_nam) {
        m_manager->wireDropped(wire.params);
        return;
    }
    // A proxy value that cannot be read, or one Qt cannot speak, fails the
    // request with why: it never goes around the proxy, and the second
    // stack (on libcurl) would refuse the same value.
    const QString proxyRefused = proxy_env::refusalFor(QUrl(wire.url));
    if (!proxyRefused.isEmpty()) {
        m_manager->wireDropped(wire.params);
        finishAnswer(wire.params,
                     buildErrorAnswer(wire.params, int(QNetworkReply::ProxyNotFoundError), proxyRefused), false);
        return;
    }
    QNetworkRequest request = qor_httpanswer::makeRequest(QUrl(wire.url), tlsConfiguration());
    request.setHeader(QNetworkRequest::ContentTypeHeader,
                      QStringLiteral("application/x-www-form-urlencoded"));
    QNetworkReply* reply = nullptr;
    if (wire.post) {
        request.setHeader(QNetworkRequest::ContentLengthHeader, wire.body.size());
        request.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
        auto* body = new OnceBody(wire.body);
        reply = m_nam->post(request, body);
        body->setParent(reply);
    } else {
        reply = m_nam->get(request);
    }
    m_manager->addReply(reply, wire.params);
    // The slot frees once the reply has ended or is gone, whichever comes
    // first (answered, aborted, or with the manager that held it); queued,
    // so that a request is never handed to a manager being destroyed.
    ++m_onWire[key];
    auto freed = std::make_shared<bool>(false);
    const auto free = [this, key, freed] {
        if (!*freed) {
            *freed = true;
            wireFreed(key);
        }
    };
    connect(reply, &QNetworkReply::finished, this, free, Qt::QueuedConnection);
    connect(reply, &QObject::destroyed, this, free, Qt::QueuedConnection);
    reply->setProperty("reqTime", QDateTime::currentSecsSinceEpoch());
    // Qt reads no further than its buffer holds; the answer is taken out of
    // it as it comes, and one past the cap ends the request there.
    auto* answer = new AnswerBuffer(reply);
    reply->setReadBufferSize(kWireBufferBytes);
    const qint64 cap = m_answerCap;
    connect(reply, &QNetworkReply::metaDataChanged, this, [reply, answer, cap] { readAnswer(reply, answer, cap); });
    connect(reply, &QNetworkReply::readyRead, this, [reply, answer, cap] { readAnswer(reply, answer, cap); });
    qor_httpanswer::watchProgress(reply, [reply, answer](const QString& reason) {
        answer->breached = reason;
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, &qor_httpreqrep::slotReplyReqFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &qor_httpreqrep::slotError);
}

void qor_httpreqrep::abortLater(const QString& uid)
{
    QMetaObject::invokeMethod(
        this,
        [this, uid] {
            if (QNetworkReply* reply = m_manager->findReply(uid)) {
                reply->abort();
                return;
            }
            // Not sent yet: taken out and answered as an aborted reply is.
            WireRequest wire;
            if (!takeWaiting(uid, &wire))
                return;
            m_manager->wireDropped(wire.params);
            const QString canceled = QStringLiteral("Operation canceled");
            QOR_HTTP_LOG(qor_httplog::Info, QStringLiteral("Start Try other post way,errorcode %1").arg(canceled),
                         kLogFile);
            startFallback(wire.params, int(QNetworkReply::OperationCanceledError), canceled, {}, 0);
        },
        Qt::QueuedConnection);
}

void qor_httpreqrep::slotReplyReqFinished()
{
    slotReqFinished(qobject_cast<QNetworkReply*>(sender()));
}

void qor_httpreqrep::slotError(QNetworkReply::NetworkError)
{
    slotReqFinished(qobject_cast<QNetworkReply*>(sender()));
}

void qor_httpreqrep::removeAnswered(const QString& uid)
{
    QMutexLocker lock(&m_lock);
    auto sent = m_sendTimes.constFind(uid);
    if (sent == m_sendTimes.cend())
        return;
    const QDateTime limit = sent.value();
    for (auto it = m_sendTimes.begin(); it != m_sendTimes.end();) {
        if (it.value() <= limit) {
            m_pending.remove(it.key());
            it = m_sendTimes.erase(it);
        } else {
            ++it;
        }
    }
}

void qor_httpreqrep::slotReqFinished(QNetworkReply* reply)
{
    qDebug() << "qor_httpreqrep::slotReqFinished";
    if (!reply || !m_manager->containsReply(reply)) {
        qDebug() << " reply has destoryed!";
        return;
    }
    QOR_HTTP_LOG(qor_httplog::Info,
                 QStringLiteral("HTTPREP--Finished, Reply[%1]\n").arg(quintptr(reply)), kLogFile);
    QNetworkReply::NetworkError code = reply->error();
    QString errorText = reply->errorString();
    // What of the error text is the server's: the reason phrase Qt puts in
    // it, a coding it names.
    QStringList peerWords{reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()};
    // Qt follows no redirect of a request: its answer is not the one asked
    // for. (Qt rewinds a POST's body at a 307 or 308 all the same.)
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool redirect = status >= 300 && status <= 399;
    // Qt wanted to send the POST again: the connection closed unanswered.
    const OnceBody* onceBody = childOf<OnceBody>(reply);
    if (code == QNetworkReply::ContentReSendError && onceBody && onceBody->rewound() && !redirect) {
        code = QNetworkReply::RemoteHostClosedError;
        errorText = QStringLiteral("Connection closed");
    }
    AnswerBuffer* answerBuffer = childOf<AnswerBuffer>(reply);
    if (answerBuffer)
        readAnswer(reply, answerBuffer, m_answerCap);   // what came with the end
    if (answerBuffer && !answerBuffer->breached.isEmpty()) {
        code = QNetworkReply::TimeoutError;
        errorText = answerBuffer->breached;
    }
    // Refused by the client itself: the same answer would come again.
    bool refused = answerBuffer && !answerBuffer->refused.isEmpty();
    if (refused) {
        code = kRefusedCode;
        errorText = answerBuffer->refused;
        peerWords << qor_httpanswer::namedCoding(reply);
    }
    // Answers of 400 and above are Qt's errors already.
    if (redirect || (code == QNetworkReply::NoError && status != 0 && (status < 200 || status > 299))) {
        refused = true;
        code = kRefusedCode;
        errorText = QStringLiteral("Answer with HTTP status %1").arg(status);
    }
    qor_httpparam params = m_manager->takeReply(reply);
    if (!params.isValid())
        return;   // answered by a reset in the meantime
    const QByteArray body = answerBuffer && !refused ? std::move(answerBuffer->bytes) : QByteArray();
    QJsonObject answer;
    if (code == QNetworkReply::NoError) {
        const Body read = readBody(params.getReq(), body, &answer);
        if (read == Body::NotJson && qor_httpanswer::isChunked(reply)) {
            // A chunked answer that Qt calls whole may have lost its end
            // (see isChunked); an answer is a JSON object, and a cut one
            // does not parse.
            code = QNetworkReply::RemoteHostClosedError;
            errorText = QStringLiteral("Connection closed before the answer was whole");
        } else if (read != Body::Answer) {
            // No answer (a portal's page, a list, a name given twice): the
            // same would come again.
            refused = true;
            code = kRefusedCode;
            errorText = bodyText(read);
        }
    }
    const QString cookies = qor_httpanswer::keepCookies(
        reply, m_nam, QStringLiteral("%0_%1").arg(params.getParamUid(), params.getReqString()));
    if (!cookies.isEmpty())
        params.SetCookieData(cookies);
    params.SetHttpReply(int(code));
    reply->deleteLater();

    const int id = params.getReq();
    bool answered = false;
    if (code == QNetworkReply::NoError) {
        logAnswer(params, body, answer);
        answered = true;
    } else if (refused || id == API_CAPTCHA_TRY || id == API_MOBILE_EXISTS) {
        // Never retried: the same answer again, or no retry by design.
        answer = buildErrorAnswer(params, int(code), errorText, peerWords, status);
    } else {
        QOR_HTTP_LOG(qor_httplog::Info,
                     QStringLiteral("Start Try other post way,errorcode %1").arg(log_mask::errorText(errorText, peerWords)),
                     kLogFile);
        startFallback(params, int(code), errorText, peerWords, status);
        return;
    }
    finishAnswer(params, answer, answered);
}

void qor_httpreqrep::finishAnswer(const qor_httpparam& params, const QJsonObject& answer,
                                  bool answered)
{
    const int id = params.getReq();
    if (answered) {
        if (id == API_USER_LOGIN)
            storeLoginAnswer(answer);
        if (qor_http* http = qor_http::getInstance())
            http->incSuccessTimes();
    }
    removeAnswered(params.getParamUid());
    routeAnswer(id, params, QJsonDocument(answer));
}

void qor_httpreqrep::setFallbackLimitForTest(int ms)
{
    g_fallbackLimitMs.storeRelease(ms > 0 ? ms : kFallbackLimitMs);
}

void qor_httpreqrep::startFallback(const qor_httpparam& params, int code, const QString& errorText,
                                   const QStringList& peerWords, int status)
{
    PendingRecord record;
    bool found = false;
    {
        QMutexLocker lock(&m_lock);
        auto it = m_pending.constFind(params.getParamUid());
        if ((found = it != m_pending.cend()))
            record = it.value();
    }
    if (!found) {
        // Cleared by the guard or a later answer: nothing to resend from.
        finishAnswer(params, buildErrorAnswer(params, code, errorText, peerWords, status), false);
        return;
    }
    const quint64 ticket = ++m_nextTicket;
    auto ended = std::make_shared<std::atomic<bool>>(false);
    m_retries.insert(ticket, Retry{params, code, errorText, peerWords, status, ended});
    const int limit = g_fallbackLimitMs.loadAcquire();
    QTimer::singleShot(limit, this, [this, ticket, limit] { fallbackTimedOut(ticket, limit); });
    m_fallbackPool.start([this, ticket, record, ended] {
        if (ended->load())
            return;   // answered while it waited for a thread
        int httpCode = 200;
        int errorCode = 0;
        const QByteArray body = tryFallbackRequest(record, httpCode, errorCode);
        QMetaObject::invokeMethod(
            this, [this, ticket, body, httpCode, errorCode] { fallbackDone(ticket, body, httpCode, errorCode); },
            Qt::QueuedConnection);
    });
}

void qor_httpreqrep::fallbackTimedOut(quint64 ticket, int limitMs)
{
    auto it = m_retries.find(ticket);
    if (it == m_retries.end())
        return;
    const Retry retry = it.value();
    m_retries.erase(it);
    retry.ended->store(true);
    QOR_HTTP_LOG(qor_httplog::Error,
                 QStringLiteral("%0_%1 -->fallback gave no answer within %2 ms\n")
                     .arg(retry.params.getParamUid(), retry.params.getReqString(), QString::number(limitMs)),
                 kLogFile);
    finishAnswer(retry.params, buildErrorAnswer(retry.params, retry.code, retry.errorText, retry.peerWords, retry.status), false);
}

void qor_httpreqrep::fallbackDone(quint64 ticket, const QByteArray& retryBody, int httpCode,
                                  int errorCode)
{
    auto it = m_retries.find(ticket);
    if (it == m_retries.end()) {
        QOR_HTTP_LOG(qor_httplog::Info,
                     QStringLiteral("fallback answer after its time limit dropped\n"), kLogFile);
        return;
    }
    const Retry retry = it.value();
    m_retries.erase(it);
    if (retryBody.size() > m_answerCap) {
        finishAnswer(retry.params, buildErrorAnswer(retry.params, kRefusedCode, tooLargeText(m_answerCap)),
                     false);
        return;
    }
    QJsonObject answer;
    const Body read = readBody(retry.params.getReq(), retryBody, &answer);
    if (read == Body::RepeatedName || read == Body::NumberOutOfRange) {
        finishAnswer(retry.params, buildErrorAnswer(retry.params, kRefusedCode, bodyText(read)), false);
        return;
    }
    const bool gotResponse = errorCode == 0 || (errorCode == HIE_NOT_FOUND && httpCode > 0);
    // A redirect is no answer, whatever its body, as on the first try.
    const bool redirect = httpCode >= 300 && httpCode <= 399;
    if (gotResponse && !redirect && read == Body::Answer) {
        logAnswer(retry.params, retryBody, answer);
        finishAnswer(retry.params, answer, true);
    } else if (gotResponse && !redirect && errorCode == 0 && httpCode < 400) {
        // An answer that is none (a portal's page) is the error answer, as on
        // the first try.
        finishAnswer(retry.params, buildErrorAnswer(retry.params, kRefusedCode, bodyText(read)), false);
    } else {
        finishAnswer(retry.params, buildErrorAnswer(retry.params, retry.code, retry.errorText, retry.peerWords, retry.status), false);
    }
}

QByteArray qor_httpreqrep::tryFallbackRequest(const PendingRecord& record, int& httpCode, int& errorCode)
{
    IWebClientBase* base = nullptr;
    try {
        if (!CreateInstance(&base, TRANSPORT_WININET) || !base) {
            errorCode = kFallbackUnavailable;
            return QByteArray();
        }
        auto* client = static_cast<IWininetHttp*>(base);
        // The retry goes where the first try went and nowhere else: a
        // redirect is its answer (see fallbackDone), its log-in data never
        // travel to the host a redirect names.
        SetAutoRedirect(base, false);
        // Same URL, method and body as the first attempt, over TLS when it
        // was; only the web API's extra port is dropped.
        QString url = record.url;
        if (record.req == API_SMS_SEND) {
            client->AddHeader("Content-Type", "application/json; charset=utf-8");
        } else {
            const QString domain = qor_httpurl::apiDomain();
            url.replace(domain + QStringLiteral(":10443"), domain);
            client->AddHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
        }
        const bool post = record.method == QLatin1String("POST");
        const QByteArray body = record.body.toUtf8();
        const std::wstring wideUrl = url.toStdWString();
        const std::string out =
            client->Request(wideUrl.c_str(), post ? 1 : 0, post ? body.constData() : nullptr,
                            static_cast<const wchar_t*>(nullptr));
        httpCode = client->GetHttpCode();
        errorCode = client->GetErrorCode();
        base->Release();
        return QByteArray(out.data(), int(out.size()));   // as it came: read as the first try's body is
    } catch (const std::exception& e) {
        if (base)
            base->Release();
        errorCode = kFallbackException;
        return QByteArray(e.what());
    }
}

void qor_httpreqrep::logAnswer(const qor_httpparam& params, const QByteArray& body, const QJsonObject& answer)
{
    const int id = params.getReq();
    QString logText;
    if (id == API_JOB_OUTPUT && !answer.isEmpty()) {
        QJsonObject summary = answer;
        const QJsonArray entries = answer.value(QStringLiteral("data")).toArray();
        int frames = 0;
        int files = 0;
        for (const QJsonValue& e : entries) {
            const QJsonArray list = e.toObject().value(QStringLiteral("files")).toArray();
            frames += list.size();
            if (!list.isEmpty())
                files += list.size()
                    * list.at(0).toObject().value(QStringLiteral("files")).toArray().size();
        }
        summary.insert(QStringLiteral("jobCount"), entries.size());
        summary.insert(QStringLiteral("frameCount"), frames);
        summary.insert(QStringLiteral("fileCount"), files);
        logText = log_mask::peerText(QJsonDocument(summary).toJson(QJsonDocument::Compact));
    } else if (id == API_JOB_LIST && !answer.isEmpty()) {
        QJsonObject summary = answer;
        QJsonObject data = answer.value(QStringLiteral("data")).toObject();
        if (data.contains(QStringLiteral("jobs")))
            data.insert(QStringLiteral("jobs"), data.value(QStringLiteral("jobs")).toArray().size());
        summary.insert(QStringLiteral("data"), data);
        logText = log_mask::peerText(QJsonDocument(summary).toJson(QJsonDocument::Compact));
    } else if (id == API_ORDER_CREATE && !answer.isEmpty()) {
        QJsonObject summary = answer;
        QJsonObject data = answer.value(QStringLiteral("data")).toObject();
        const int size = data.value(QStringLiteral("qr_code")).toString().size();
        data.remove(QStringLiteral("qr_code"));
        data.insert(QStringLiteral("qr_code_size"), size);
        summary.insert(QStringLiteral("data"), data);
        logText = log_mask::peerText(QJsonDocument(summary).toJson(QJsonDocument::Compact));
    } else {
        logText = log_mask::peerText(body);
    }
    if (!contains(kNoLogIds, id))
        QOR_HTTP_LOG(qor_httplog::Info,
                     QStringLiteral("%0_%1 -->response: %2\n")
                         .arg(params.getParamUid(), params.getReqString(), logText),
                     kLogFile);
}

QJsonObject qor_httpreqrep::buildErrorAnswer(const qor_httpparam& params, int code,
                                             const QString& text, const QStringList& peerWords,
                                             int httpStatus)
{
    // Qt's code folds several statuses into one (502 and 504 both 499):
    // the line names the status itself, which is no secret.
    const QString named = QStringLiteral("HTTP status %1").arg(httpStatus);
    const QString status = httpStatus > 0 && !text.contains(named) ? QStringLiteral(" (%1)").arg(named) : QString();
    qor_httplog::write(qor_httplog::Error,
                       QStringLiteral("%0_%1 -->response: %2,%3%4\n")
                           .arg(params.getParamUid(), params.getReqString(), log_mask::errorText(text, peerWords),
                                QString::number(code), status),
                       L"", __LINE__);
    if (text.contains(QLatin1String("closed"), Qt::CaseInsensitive)) {
        if (qor_http* http = qor_http::getInstance())
            http->doWithErrorHttpRsp();
    }
    // Qt's text carries the URL, query and all, and the peer's reason
    // phrase: no secret goes to the host.
    return QJsonObject{{QStringLiteral("ret"), code},
                       {QStringLiteral("errMsg"), qor_httpanswer::shownError(text, peerWords, httpStatus)}};
}

QByteArray qor_httpreqrep::buildJsonBody(const QList<QPair<QString, QString>>& params)
{
    QJsonObject object;
    for (const auto& p : params) {
        if (p.second == QLatin1String("true") || p.second == QLatin1String("false"))
            object.insert(p.first, p.second == QLatin1String("true"));
        else
            object.insert(p.first, p.second);
    }
    return QJsonDocument(object).toJson(QJsonDocument::Indented);
}

void qor_httpreqrep::routeAnswer(int id, const qor_httpparam& params, const QJsonDocument& doc)
{
    qor_http* h = qor_http::getInstance();
    if (!h)
        return;
    const QJsonObject object = doc.object();
    if (object.contains(QStringLiteral("ret")) && id != API_USER_LOGIN) {
        switch (object.value(QStringLiteral("ret")).toInt()) {
        case 10100:
        case 10101: emit h->sigAccountNotActLogOut(0); return;
        case 10009: emit h->sigAccountNotActLogOut(1); return;
        case 10011: emit h->sigAccountNotActLogOut(2); return;
        case 10012: emit h->sigAccountDisableSubmit(); return;
        default: break;
        }
    }
    const qor_httpparam p = params;
#define QOR_ROUTE(ID, SIGNAL) \
    case ID: emit h->SIGNAL(p, doc); return;
#define QOR_ROUTE_DOC(ID, SIGNAL) \
    case ID: emit h->SIGNAL(doc); return;
    switch (id) {
        QOR_ROUTE(1001, sigJobsRep)
        QOR_ROUTE(1002, sigJobOperationsRep)
        QOR_ROUTE(1003, sigJobOperationsRep)
        QOR_ROUTE(1004, sigJobOperationsRep)
        QOR_ROUTE(1006, sigJobOperationsRep)
        QOR_ROUTE(1007, sigJobOperationsRep)
        QOR_ROUTE(1018, sigJobOperationsRep)
        QOR_ROUTE(1005, sigJobOutputRep)
        QOR_ROUTE(1023, sigJobOutputRep)
        QOR_ROUTE(1008, sigJobInfoRep)
        QOR_ROUTE(1009, sigTagsRep)
        QOR_ROUTE(1010, sigCreateTagRep)
        QOR_ROUTE(1011, sigDeleteTagRep)
        QOR_ROUTE(1012, sigUpdateTagRep)
        QOR_ROUTE(1013, sigJobSubmitRep)
        QOR_ROUTE(1014, sigAutoDownloadRep)
        QOR_ROUTE(1015, sigRepairJobRep)
        QOR_ROUTE(1016, sigJobPriorityRep)
        QOR_ROUTE(1017, sigSplitRenderPreviewRep)
        QOR_ROUTE(1020, sigDuplicateJobRep)
        QOR_ROUTE(1022, sigJobRemarkRep)
        QOR_ROUTE(2001, sigFramesRep)
        QOR_ROUTE(2002, sigFrameOperationsRep)
        QOR_ROUTE(2003, sigFrameOperationsRep)
        QOR_ROUTE(2004, sigFrameOperationsRep)
        QOR_ROUTE(2005, sigFrameOutputRep)
        QOR_ROUTE(2008, sigFrameOutputRep)
        QOR_ROUTE(2006, sigTaskLogRep)
        QOR_ROUTE(2007, sigTaskScreenRep)
        QOR_ROUTE(2011, sigFrameInfoRep)
        QOR_ROUTE(3001, sigLoginRep)
        QOR_ROUTE(3006, sigLoginRep)
        QOR_ROUTE(3002, sigUserInfoRep)
        QOR_ROUTE(3007, sigUserInfoRep)
        QOR_ROUTE(3003, sigLogoutRep)
        QOR_ROUTE(3004, sigAuthUrlRep)
        QOR_ROUTE_DOC(3005, sigSendReq)
        QOR_ROUTE(4001, sigPoolListRep)
        QOR_ROUTE(4002, sigProjectListRep)
        QOR_ROUTE(4003, sigFtpLoginRep)
        QOR_ROUTE(4004, sigSubcenterRep)
        QOR_ROUTE(4005, sigTransferParamRep)
        QOR_ROUTE_DOC(4006, sigCheckUpdateRep)
        QOR_ROUTE(4007, sigAdInfoRep)
        QOR_ROUTE(4009, sigTransSecretRep)
        QOR_ROUTE_DOC(4012, sigGetUpdateSubfilesRep)
        QOR_ROUTE(4013, sigAnnounceRep)
        QOR_ROUTE(4014, sigGetErrorCode)
        QOR_ROUTE_DOC(4015, sigGetUpdateInfo)
        QOR_ROUTE_DOC(4016, sigGetDrawingStatus)
        QOR_ROUTE_DOC(4017, sigCheckUpdateRep_Intrenet)
        QOR_ROUTE_DOC(4018, sigCheckUpdateTimerReq)
        QOR_ROUTE(4019, sigCheckUpdateConfigSetting)
        QOR_ROUTE(5001, sigFileExtractRep)
        QOR_ROUTE(5002, sigFileAsyncExtractRep)
        QOR_ROUTE(5003, sigFileAsyncRextractStatusRep)
        QOR_ROUTE(5004, sigFileAsyncArchiveRep)
        QOR_ROUTE(5005, sigFileAsyncArchiveStatusRep)
        QOR_ROUTE(5006, sigCheckFilesRep)
        QOR_ROUTE(5007, sigAsyFilesCheckRep)
        QOR_ROUTE(5008, sigAsyFilesCheckStatusRep)
        QOR_ROUTE(5009, sigGetServerSoftwaresOptionsRep)
        QOR_ROUTE(5010, sigCheckFilesPreSubmitRep)
        QOR_ROUTE(6002, sigGetHistoryStatistics)
        QOR_ROUTE_DOC(6003, sigGetGlobalAd)
        QOR_ROUTE(6004, sigGetAvailableActive)
        QOR_ROUTE(6005, sigCreateChargeOrder)
        QOR_ROUTE_DOC(6006, sigGetSubAccounts)
        QOR_ROUTE(6007, sigGetChargeMode)
        QOR_ROUTE(7001, sigStartToVerifyImages)
        QOR_ROUTE(7002, sigCheckVerifyImage)
        QOR_ROUTE(7003, sigCheckPhoneExist)
    default: return;   // 2009, 2010, 3008, 4008, 8001 and unknown ids
    }
#undef QOR_ROUTE
#undef QOR_ROUTE_DOC
}
