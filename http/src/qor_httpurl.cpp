/*
 * Turns each web API id into a full URL. The constructor calls init, which reads the id-to-path
 * catalogue from the ":/qor_conf" resource and the base URLs from the ini file in the application
 * folder. url returns a whole configured URL for the update, SMS and global-ad ids, and for every
 * other id joins a base chosen by id with the catalogue path. setServer can later replace the
 * log-in base, which both url and isLoginOrigin read.
 */
#include "qor_httpurl.h"

#include "qor_http.h"
#include "qor_types.h"

#include <QDebug>
#include <QFile>
#include <QJsonDocument>
#include <QUrl>

namespace {
// Defaults of the two addresses the library carries itself.
const char kDefaultAccountSite[] = "https://account.qorender.com";
const char kDefaultApiDomain[] = "api.qorender.com";
}  // namespace

qor_httpurl::qor_httpurl()
{
    init();
}

QString qor_httpurl::iniPath()
{
    return qor_http::appDir() + QStringLiteral("/data/qor_default.ini");
}

QString qor_httpurl::iniValue(const QString& key)
{
    return qor_types::getValue(key, iniPath());
}

QString qor_httpurl::apiDomain()
{
    const QString domain = iniValue(QStringLiteral("qor.web/api-domain"));
    // When the ini entry is empty or missing, the built-in domain is used.
    return domain.isEmpty() ? QString::fromLatin1(kDefaultApiDomain) : domain;
}

void qor_httpurl::init()
{
    qDebug() << "qor_httpurl::init";
    QFile conf(QStringLiteral(":/qor_conf"));
    if (conf.open(QIODevice::ReadOnly)) {
        QJsonParseError err{};
        const QJsonDocument doc = QJsonDocument::fromJson(conf.readAll(), &err);
        // A missing resource, a parse error or a document that is not an object leaves m_api
        // empty, so every id that goes through the catalogue then resolves to an empty URL.
        if (err.error == QJsonParseError::NoError && doc.isObject())
            m_api = doc.object().value(QStringLiteral("api")).toObject();
    }
    m_loginBase = iniValue(QStringLiteral("qor.web/server"));
    m_webBase = iniValue(QStringLiteral("qor.web/server"));
    m_update = iniValue(QStringLiteral("qor.web/update"));
    m_updateInfo = iniValue(QStringLiteral("qor.web/update-info"));
    m_updateSubfiles = iniValue(QStringLiteral("qor.web/update-subfiles"));
    m_sms = iniValue(QStringLiteral("qor.web/sms"));
    m_verify = iniValue(QStringLiteral("qor.web/verifyimg"));
    m_account = iniValue(QStringLiteral("qor.web/account"));
    // Only the account site has a built-in fallback; the other bases stay empty when the ini lacks
    // them.
    if (m_account.isEmpty())
        m_account = QString::fromLatin1(kDefaultAccountSite);
}

QString qor_httpurl::url(const QString& id) const
{
    // The number picks the case, but the catalogue below is still searched by the id string as
    // given.
    const int n = id.toInt();
    switch (n) {
    case API_CHECK_UPDATE:
    case API_CHECK_UPDATE_INTRANET:
    case API_CHECK_UPDATE_TIMER:
    case API_CHECK_UPDATE_CONFIG:
        return m_update;
    case API_UPDATE_INFO: return m_updateInfo;
    case API_UPDATE_SUBFILES: return m_updateSubfiles;
    case API_SMS_SEND: return m_sms;
    case API_GLOBAL_AD: return m_webBase + QStringLiteral("/api.php");
    default: break;
    }
    // Without a log-in base no catalogue URL is built, even for ids whose base is the verify, web
    // or account URL.
    if (!m_api.contains(id) || m_loginBase.isEmpty())
        return QString();
    const QString path = m_api.value(id).toString();
    QString base;
    switch (n) {
    case API_CAPTCHA_START:
    case API_CAPTCHA_TRY:
    case API_MOBILE_EXISTS: base = m_verify; break;
    case API_DOMAIN:
    case API_AD_INFO:
    case API_ANNOUNCE: base = m_webBase; break;
    case API_PAYMENT_CHANNEL: base = m_account; break;
    default: base = m_loginBase; break;
    }
    return QStringLiteral("%1/%2").arg(base, path);
}

bool qor_httpurl::isLoginOrigin(const QString& url) const
{
    const QUrl login(m_loginBase);
    const QUrl target(url);
    // A log-in base without a host matches nothing, and that includes an empty base.
    if (!login.isValid() || !target.isValid() || login.host().isEmpty())
        return false;
    // Fills in the scheme's default port, so an explicit :443 on an https URL equals an omitted
    // one; for other schemes a missing port is -1 on both sides.
    const auto port = [](const QUrl& u) {
        const QString scheme = u.scheme().toLower();
        return u.port(scheme == QLatin1String("https") ? 443 : scheme == QLatin1String("http") ? 80 : -1);
    };
    return login.scheme().compare(target.scheme(), Qt::CaseInsensitive) == 0
        && login.host().compare(target.host(), Qt::CaseInsensitive) == 0 && port(login) == port(target);
}

void qor_httpurl::setServer(const QString& server)
{
    if (!server.isEmpty())
        m_loginBase = server;
}
