#pragma once

// qor_httpurl: the URL of each web API id, from the catalogue compiled in as
// ":/qor_conf" and the base URLs of data/qor_default.ini (group qor.web).
// A plain value; the engine's copy is guarded by the engine's lock.

#include <QJsonObject>
#include <QString>

class qor_httpurl {
public:
    qor_httpurl();
    void init();
    QString url(const QString& id) const;
    QString url(int id) const { return url(QString::number(id)); }
    // Replaces the log-in base URL unless server is empty.
    void setServer(const QString& server);
    // Whether url goes to the log-in base URL's scheme, host and port: the
    // only place the log-in data may travel to.
    bool isLoginOrigin(const QString& url) const;

    static QString iniPath();   // <application folder>/data/qor_default.ini
    static QString iniValue(const QString& key);
    // The web API's domain that the fallback's rewrite looks for.
    static QString apiDomain();

private:
    QJsonObject m_api;
    QString m_loginBase;
    QString m_webBase;
    QString m_update;
    QString m_updateInfo;
    QString m_updateSubfiles;
    QString m_sms;
    QString m_verify;
    QString m_account;
};
