/*
 * Builds the update-check requests, sends them and turns every outcome into one JSON object for
 * parseCheckUpdateReply. Settings come from data/qor_default.ini and API paths from
 * data/qor_loader.json below the application folder, or a folder a test sets. qor_http queues each
 * valid request in qor_httpmanager, keyed by request id, and a 500 ms timer sends the queue
 * through qor_httpReq. That sends each one through the environment's proxy and hands a refusal, a
 * network error or the parsed answer to parseCheckUpdateReply.
 */
#include "loader_http.h"
#include "log_mask_qt.h"
#include "proxy_env_qt.h"
#include "strict_json.h"
#include "updateinfo.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QNetworkAccessManager>

#include "reply_bounds.h"
#include "answer_bounds.h"
#include <QNetworkRequest>
#include <QSettings>
#include <QTimerEvent>
#include <QUrl>

namespace qor_loader {

namespace {
// Empty unless a test sets it; then it replaces the executable's folder for both paths below.
QString g_appDirForTest;

QString appDir()
{
    return g_appDirForTest.isEmpty() ? QCoreApplication::applicationDirPath() : g_appDirForTest;
}
} // namespace

void setAppDirForTest(const QString &dir)
{
    g_appDirForTest = dir;
}

QString defaultIniPath()
{
    return appDir() + QStringLiteral("/data/qor_default.ini");
}

QString urlMapPath()
{
    return appDir() + QStringLiteral("/data/qor_loader.json");
}

QString qor_types::getValue(const QString &key, const QString &iniPath)
{
    // The file is opened anew on each call; a missing file or key gives an empty string.
    QSettings settings(iniPath, QSettings::IniFormat);
    settings.setIniCodec("UTF-8");
    const QVariant value = settings.value(key);
    // The INI reader splits a value at commas.
    if (value.type() == QVariant::StringList)
        return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

// --- qor_paramcore ----------------------------------------------------------

void qor_paramcore::setListParam(const QString &name, const QStringList &values)
{
    // Each value becomes its own parameter: sid with (a, b) gives sid[0]=a and sid[1]=b.
    for (int i = 0; i < values.size(); ++i)
        m_params.insert(QStringLiteral("%1[%2]").arg(name).arg(i), values.at(i));
}

QByteArray qor_paramcore::formatParams() const
{
    return format(false);
}

QByteArray qor_paramcore::formatParamsForLog() const
{
    return format(true);
}

// Joins every parameter as key=value separated by &; values are UTF-8 and percent-encoded, keys
// are not. The trailing & is chopped, and with no parameters the body is empty.
QByteArray qor_paramcore::format(bool hideSecrets) const
{
    QByteArray body;
    for (auto it = m_params.constBegin(); it != m_params.constEnd(); ++it) {
        body += it.key().toUtf8();
        body += '=';
        // Only the apptoken value is hidden for the log; its key stays.
        if (hideSecrets && it.key() == QLatin1String("apptoken"))
            body += "***";
        else
            body += it.value().toString().toUtf8().toPercentEncoding();
        body += '&';
    }
    body.chop(1);
    return body;
}

// --- qor_httpparam ----------------------------------------------------------

qor_httpparam::qor_httpparam()
    : m_core(new qor_paramcore)
{
    // Every request starts with the app's identity from the settings; an absent key gives an empty
    // value.
    const QString ini = defaultIniPath();
    m_core->setParam(QStringLiteral("appid"), qor_types::getValue(QStringLiteral("qor.general/appid"), ini));
    m_core->setParam(QStringLiteral("apptoken"), qor_types::getValue(QStringLiteral("qor.general/apptoken"), ini));
    m_core->setParam(QStringLiteral("appversion"),
                     qor_types::getValue(QStringLiteral("qor.appversion/appversion"), ini));
    m_core->setParam(QStringLiteral("appguid"), qor_types::getValue(QStringLiteral("qor.appversion/guid1"), ini));
}

void qor_httpparam::setCheckUpdate(const QStringList &sid, const QString &sys, const QString &ver,
                                   const QVariant &userData)
{
    // Mode 1 makes sendRequest POST the body; any other mode puts it in the query of a GET.
    m_core->setReqMode(1);
    m_core->setReq(kApiCheckUpdate);
    m_core->setListParam(QStringLiteral("sid"), sid);
    m_core->setParam(QStringLiteral("sys"), sys);
    m_core->setParam(QStringLiteral("ver"), ver);
    m_core->setUserData(userData);
}

// --- qor_httpurl ------------------------------------------------------------

qor_httpurl::qor_httpurl(QObject *parent)
    : QObject(parent)
{
    init();
}

void qor_httpurl::init()
{
    QFile file(urlMapPath());
    if (file.open(QIODevice::ReadOnly)) {
        // Only the first 1 MiB of the map is read; a missing file or one that is no JSON object
        // leaves m_apiMap empty.
        const QJsonDocument doc = QJsonDocument::fromJson(file.read(1024 * 1024));
        if (doc.isObject())
            m_apiMap = doc.object().value(QStringLiteral("api")).toObject();
    }
    const QString ini = defaultIniPath();
    m_serverUrl = qor_types::getValue(QStringLiteral("qor.web/server"), ini);
    m_updateUrl = qor_types::getValue(QStringLiteral("qor.web/update"), ini);
}

QString qor_httpurl::url(const QString &apiId) const
{
    // The update check has its own URL; other ids give server/path, so server S and path P give
    // S/P, and an id not in the map gives S/.
    if (apiId == QString::number(kApiCheckUpdate))
        return m_updateUrl;
    return QStringLiteral("%1/%2").arg(m_serverUrl, m_apiMap.value(apiId).toString());
}

// --- qor_httpReq ------------------------------------------------------------

qor_httpReq::qor_httpReq(QObject *parent)
    : QObject(parent)
    , m_url(new qor_httpurl(this))
{
}

void qor_httpReq::sendRequest(const qor_httpparam &param)
{
    // One manager per request; it goes with its reply.
    auto *manager = new QNetworkAccessManager(this);
    // Where the package download goes, through the same proxy.
    manager->setProxyFactory(new proxy_env::EnvironmentProxyFactory);
    const QString url = m_url->url(QString::number(param.getReq()));
    // A proxy value that cannot be read fails the check with why, as it
    // fails the package download: never around the proxy.
    const QString refused = proxy_env::refusalFor(QUrl(url));
    if (!refused.isEmpty()) {
        manager->deleteLater();
        qDebug().noquote() << "connect to web error" << refused;
        // Queued so the refusal reaches parseCheckUpdateReply after sendRequest returns, as a
        // network answer would, with ProxyNotFoundError as its ret.
        QMetaObject::invokeMethod(this, [this, refused] {
            parseCheckUpdateReply({{QStringLiteral("ret"), int(QNetworkReply::ProxyNotFoundError)},
                                   {QStringLiteral("errMsg"), refused}},
                                  refused);
        }, Qt::QueuedConnection);
        return;
    }
    const QByteArray body = param.formatParams();
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    // The timeout counts time without any data moving, not the whole exchange.
    request.setTransferTimeout(kRequestTimeoutMs);
    QNetworkReply *reply;
    if (param.getReqMode() == 1) {
        reply = manager->post(request, body);
    } else {
        // The body is already percent-encoded, so it goes into the query as it is.
        request.setUrl(QUrl(url + QLatin1Char('?') + QString::fromUtf8(body)));
        reply = manager->get(request);
    }
    // The answer is kept whole in memory: the bounds of every answer, and a
    // cap on its size.
    answer_bounds::boundReply(reply, [reply](const QString &reason) {
        qDebug().noquote() << "answer given up:" << reason;
        reply->abort();
    }, answer_bounds::limits().answerBytes);
    qDebug().noquote() << QStringLiteral("%1 : %2?%3\n")
                              .arg(param.getReqMode() == 1 ? QStringLiteral("post") : QStringLiteral("get"),
                                   log_mask::ownText(url),
                                   log_mask::ownText(QString::fromUtf8(param.formatParamsForLog())));
    // Both signals lead to slotReqFinished, which handles each reply once whichever arrives first.
    connect(reply, &QNetworkReply::finished, this, &qor_httpReq::slotReplyReqFinished);
    connect(reply, &QNetworkReply::errorOccurred, this, &qor_httpReq::slotError);
}

void qor_httpReq::slotReplyReqFinished()
{
    if (auto *reply = qobject_cast<QNetworkReply *>(sender()))
        slotReqFinished(reply);
}

void qor_httpReq::slotError(QNetworkReply::NetworkError)
{
    if (auto *reply = qobject_cast<QNetworkReply *>(sender()))
        slotReqFinished(reply);
}

void qor_httpReq::slotReqFinished(QNetworkReply *reply)
{
    // A reply already handled is ignored; its entry goes when it is destroyed, so a later reply at
    // the same address is not mistaken for it.
    if (!reply || m_stored.contains(reply))
        return;
    m_stored.insert(reply);
    connect(reply, &QObject::destroyed, this, [this, reply] { m_stored.remove(reply); });
    if (reply->isFinished()) {
        reply->manager()->deleteLater(); // takes the reply with it
    } else {
        // Reached from errorOccurred before the reply finished: the manager, and the reply with
        // it, go only once it has finished.
        connect(reply, &QNetworkReply::finished, reply->manager(), &QObject::deleteLater);
    }

    // An aborted reply is closed: nothing to read.
    const QByteArray body = reply->isOpen() ? reply->readAll() : QByteArray();
    QJsonObject answer;
    QString failure;
    // A network error builds the answer here: ret is the Qt error code and errMsg its text, while
    // failure is the masked text plus the HTTP status when one came, e.g. "... (HTTP status 404)".
    if (reply->error() != QNetworkReply::NoError) {
        answer.insert(QStringLiteral("ret"), int(reply->error()));
        answer.insert(QStringLiteral("errMsg"), reply->errorString());
        failure = log_mask::errorText(reply->errorString(), {reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()});
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (status > 0)
            failure += QStringLiteral(" (HTTP status %1)").arg(status);
        qDebug().noquote() << "connect to web error" << failure;
    } else {
        qDebug().noquote() << log_mask::peerText(QString::fromUtf8(body));
        // Read as every answer is: anything but one strict JSON object (a
        // portal's page, a member named twice, comments) is an answer
        // without keys, and nothing is installed.
        QJsonDocument doc;
        const strict_json::Reading reading = strict_json::read(body, &doc);
        if (reading == strict_json::Reading::Json && doc.isObject())
            answer = doc.object();
        else if (reading == strict_json::Reading::RepeatedName)
            failure = strict_json::repeatedNameText();
        else if (reading == strict_json::Reading::NumberOutOfRange)
            failure = strict_json::numberOutOfRangeText();
        else
            failure = QStringLiteral("Answer is not a JSON object");
        if (!failure.isEmpty())
            qDebug().noquote() << failure;
    }
    // Either the error answer, the parsed object or an empty object; failure holds the text when
    // something went wrong.
    parseCheckUpdateReply(answer, failure);
}

// --- qor_httpmanager --------------------------------------------------------

qor_httpmanager::qor_httpmanager()
    : m_req(new qor_httpReq(this))
{
}

void qor_httpmanager::slotAdd(const qor_httpparam &param, int index)
{
    // Only -1, as httpRequest passes, is accepted, and only the two known request kinds are
    // queued.
    if (index != -1) {
        qDebug() << "invalid params";
        return;
    }
    if (param.getReq() != kApiUpdateList && param.getReq() != kApiCheckUpdate) {
        qDebug() << "unknow cmd type";
        return;
    }
    // Keyed by request id: a second request of one kind before the next tick replaces the first.
    m_queued.insert(param.getReq(), param);
}

void qor_httpmanager::slotDispatchRepeatedReqs()
{
    slotDispatchNoRepeatReqs();
}

void qor_httpmanager::slotDispatchNoRepeatReqs()
{
    // Copied and cleared first, so each queued request is sent once and the next tick starts from
    // an empty queue.
    const QMap<int, qor_httpparam> queued = m_queued;
    m_queued.clear();
    for (const qor_httpparam &param : queued)
        m_req->sendRequest(param);
}

// --- qor_http ---------------------------------------------------------------

qor_http::qor_http()
    : m_manager(new qor_httpmanager)
{
    // Parented so it, and its requester, go with this object.
    m_manager->setParent(this);
    // Queued requests are sent on each tick, so one waits at most about 500 ms.
    m_timerId = startTimer(500);
    connect(this, &qor_http::sigDispatchReqs, m_manager, &qor_httpmanager::slotDispatchRepeatedReqs);
    // Direct, so the request is queued on the caller's thread before httpRequest returns.
    connect(this, &qor_http::sigAddRequest, m_manager, &qor_httpmanager::slotAdd, Qt::DirectConnection);
}

qor_http::~qor_http()
{
    if (m_timerId)
        killTimer(m_timerId);
}

void qor_http::httpRequest(const qor_httpparam &param, bool &ok)
{
    // An invalid request is only reported through ok; a valid one is queued, not yet sent.
    ok = param.isValid();
    if (ok)
        emit sigAddRequest(param, -1);
}

void qor_http::timerEvent(QTimerEvent *event)
{
    if (event->timerId() == m_timerId)
        emit sigDispatchReqs();
}

} // namespace qor_loader
