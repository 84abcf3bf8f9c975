#include "qor_httpparam.h"

#include <QAtomicInteger>
#include <QDateTime>
#include <QRegularExpression>
#include <QSharedData>
#include <QUrl>
#include <QUuid>

class qor_httpparamData : public QSharedData {
public:
    HTTP_REQ req = API_NONE;
    REQ_TYPE type = REQ_TYPE_NORMAL;
    REQ_MODE mode = REQ_MODE_POST;
    QString uid;
    QList<QPair<QString, QString>> params;
    QVariant userData;
    QString sourceFile;
    QString destPath;
    QString clientId;
    QString password;
    QString server;
    QString intranetUser;
    QString cookie;
    int httpReply = 0;
};

namespace {

QString newUid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString boolText(bool value)
{
    return value ? QStringLiteral("1") : QStringLiteral("0");
}

}  // namespace

qor_httpparam::qor_httpparam() : d(new qor_httpparamData)
{
    d->uid = newUid();
}

qor_httpparam::qor_httpparam(HTTP_REQ req, REQ_MODE mode, REQ_TYPE type) : qor_httpparam()
{
    d->req = req;
    d->mode = mode;
    d->type = type;
}

qor_httpparam::qor_httpparam(const qor_httpparam&) = default;
qor_httpparam& qor_httpparam::operator=(const qor_httpparam&) = default;
qor_httpparam::~qor_httpparam() = default;

QList<int> qor_httpparam::catalogue()
{
    static const QList<int> ids = {
#define QOR_HTTP_REQ_ID(name, id) id,
        QOR_HTTP_REQ_LIST(QOR_HTTP_REQ_ID)
#undef QOR_HTTP_REQ_ID
    };
    return ids;
}

QString qor_httpparam::apiName(int req)
{
    switch (req) {
#define QOR_HTTP_REQ_NAME(name, id) \
    case id: return QStringLiteral(#name);
        QOR_HTTP_REQ_LIST(QOR_HTTP_REQ_NAME)
#undef QOR_HTTP_REQ_NAME
    default: return QString();
    }
}

bool qor_httpparam::isValid() const { return d->req != API_NONE; }
HTTP_REQ qor_httpparam::getReq() const { return d->req; }
REQ_TYPE qor_httpparam::getReqType() const { return d->type; }
REQ_MODE qor_httpparam::getReqMode() const { return d->mode; }

QString qor_httpparam::getReqString() const
{
    const QString name = apiName(d->req);
    return name.isEmpty() ? QString::number(int(d->req)) : name;
}

QString qor_httpparam::getParamUid() const { return d->uid; }
QVariant qor_httpparam::getUserData() const { return d->userData; }
QString qor_httpparam::getSourceFile() const { return d->sourceFile; }
QString qor_httpparam::getDestPath() const { return d->destPath; }
QString qor_httpparam::getClientId() const { return d->clientId; }
QString qor_httpparam::getIntranetUser() const { return d->intranetUser; }

QString qor_httpparam::getParam(const QString& name) const
{
    for (const auto& p : d->params)
        if (p.first == name)
            return p.second;
    return QString();
}

QList<QPair<QString, QString>> qor_httpparam::getParams() const { return d->params; }

void qor_httpparam::setReq(HTTP_REQ req) { d->req = req; }
void qor_httpparam::setReqType(REQ_TYPE type) { d->type = type; }
void qor_httpparam::setReqMode(REQ_MODE mode) { d->mode = mode; }

void qor_httpparam::setParam(const QString& name, const QString& value)
{
    for (auto& p : d->params) {
        if (p.first == name) {
            p.second = value;
            return;
        }
    }
    d->params.append(qMakePair(name, value));
}

void qor_httpparam::setUserData(const QVariant& userData) { d->userData = userData; }
void qor_httpparam::setSourceFile(const QString& url) { d->sourceFile = url; }
void qor_httpparam::setDestPath(const QString& folder) { d->destPath = folder; }

void qor_httpparam::SetCookieData(const QString& cookie)
{
    // Qt joins several Set-Cookie headers by line feeds; a Cookie header
    // sent with one would lose every cookie after the first.
    QStringList parts = cookie.split(QRegularExpression(QStringLiteral("[\\r\\n]+")), Qt::SkipEmptyParts);
    for (QString& part : parts)
        part = part.trimmed();
    parts.removeAll(QString());
    d->cookie = parts.join(QStringLiteral("; "));
}
QString qor_httpparam::getCookieData() const { return d->cookie; }
void qor_httpparam::SetHttpReply(const int& networkError) { d->httpReply = networkError; }
int qor_httpparam::getHttpReply() const { return d->httpReply; }

void qor_httpparam::login(const QString& userName, const QString& password,
                          const QString& clientId, const QString& server)
{
    d->req = API_USER_LOGIN;
    d->mode = REQ_MODE_POST;
    d->clientId = clientId;
    d->password = password;
    d->server = server;
    setParam(QStringLiteral("username"), userName);
    setParam(QStringLiteral("password"), password);
    setParam(QStringLiteral("client_id"), clientId);
}

void qor_httpparam::setStatusIds(HTTP_REQ req, const QStringList& ids, const QVariant& userData)
{
    d->req = req;
    d->mode = REQ_MODE_POST;
    d->type = REQ_TYPE_NORMAL;
    d->userData = userData;
    setParam(QStringLiteral("ids"), ids.join(QLatin1Char(',')));
}

void qor_httpparam::asyncExtractStatus(const QStringList& ids, const QVariant& userData)
{
    setStatusIds(API_FILE_ASYNC_EXTRACT_LIST, ids, userData);
}

void qor_httpparam::asyncArchiveStatus(const QStringList& ids, const QVariant& userData)
{
    setStatusIds(API_FILE_ASYNC_ARCHIVE_LIST, ids, userData);
}

void qor_httpparam::asyncCheckFilesStatus(const QStringList& ids, const QVariant& userData)
{
    setStatusIds(API_FILE_ASYNC_CHECK_LIST, ids, userData);
}

void qor_httpparam::repairJob(const QString& jobId, const QString& jobName,
                              const QString& frameList, const QString& jobType,
                              const QString& splitRender, const QString& splitBlock,
                              const QVariant& userData)
{
    d->req = API_JOB_REPAIR;
    d->mode = REQ_MODE_POST;
    d->userData = userData;
    setParam(QStringLiteral("job_id"), jobId);
    setParam(QStringLiteral("job_name"), jobName);
    setParam(QStringLiteral("frame_list"), frameList);
    setParam(QStringLiteral("job_type"), jobType);
    setParam(QStringLiteral("split_render"), splitRender);
    setParam(QStringLiteral("split_block"), splitBlock);
}

void qor_httpparam::setAutoDownload(const QString& jobId, bool enable, bool allFrames,
                                    const QVariant& userData)
{
    d->req = API_JOB_UPDATE_AUTO_DOWNLOAD;
    d->mode = REQ_MODE_POST;
    d->userData = userData;
    setParam(QStringLiteral("job_id"), jobId);
    setParam(QStringLiteral("auto_download"), boolText(enable));
    setParam(QStringLiteral("all_frames"), boolText(allFrames));
}

void qor_httpparam::setIntranetUser(QString user)
{
    d->intranetUser = user;
    setParam(QStringLiteral("intranet_user"), user);
}

void qor_httpparam::downloadFile(const QString& url, const QString& destDir,
                                 const QVariant& userData)
{
    d->req = API_DOWNLOAD_FILE;
    d->mode = REQ_MODE_GET;
    d->sourceFile = url;
    d->destPath = destDir;
    d->userData = userData;
}

QString qor_httpparam::getPassword() const { return d->password; }
QString qor_httpparam::getServer() const { return d->server; }

QByteArray qor_httpparam::formatParams() const
{
    QByteArray out;
    for (const auto& p : d->params) {
        if (!out.isEmpty())
            out += '&';
        // toPercentEncoding writes upper-case hex digits.
        out += QUrl::toPercentEncoding(p.first) + '=' + QUrl::toPercentEncoding(p.second);
    }
    return out;
}

void qor_httpparam::setUserUniqueData(const QMap<QString, QVariant>& data)
{
    for (auto it = data.cbegin(); it != data.cend(); ++it) {
        const QVariant& v = it.value();
        setParam(it.key(), v.type() == QVariant::Bool ? (v.toBool() ? QStringLiteral("true")
                                                                     : QStringLiteral("false"))
                                                      : v.toString());
    }
}
