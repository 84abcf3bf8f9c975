#pragma once

// The launcher's own small web request layer: one request (the update check,
// API 4006) described by qor_httpparam, queued by qor_httpmanager behind the
// qor_http front and sent by qor_httpReq. Its class names are those of the
// desktop client's web library; the namespace keeps them apart, and the
// launcher never links that library. Everything runs in the user-interface
// thread.

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QNetworkReply>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QStringList>
#include <QVariant>

class QNetworkAccessManager;

namespace qor_loader {

constexpr int kApiUpdateList = 4004;
constexpr int kApiCheckUpdate = 4006;

// Settings file of the installation and the launcher's URL map.
QString defaultIniPath();   // <appdir>/data/qor_default.ini
QString urlMapPath();       // <appdir>/data/qor_loader.json
// Tests only: <appdir> is dir from now on (empty: the program's folder).
// Set in the user-interface thread before any request.
void setAppDirForTest(const QString &dir);

class qor_types {
public:
    // The key's value from the INI file as text; empty when missing.
    static QString getValue(const QString &key, const QString &iniPath);
};

class qor_paramcore : public QObject {
    Q_OBJECT
public:
    qor_paramcore() = default;
    void setReq(int apiId) { m_apiId = apiId; }
    void setReqMode(int mode) { m_mode = mode; }
    void setUserData(const QVariant &data) { m_userData = data; }
    void setParam(const QString &name, const QVariant &value) { m_params.insert(name, value); }
    // One parameter per value, keyed "name[index]".
    void setListParam(const QString &name, const QStringList &values);
    int req() const { return m_apiId; }
    int reqMode() const { return m_mode; }
    QVariant userData() const { return m_userData; }
    // key=value&... in key order; values percent-encoded as UTF-8.
    QByteArray formatParams() const;
    // The same with the "apptoken" value hidden, for log lines.
    QByteArray formatParamsForLog() const;

private:
    QByteArray format(bool hideSecrets) const;
    int m_mode = 0;
    int m_apiId = 0;
    QMap<QString, QVariant> m_params;
    QVariant m_userData;
};

// Value class; copies share one core.
class qor_httpparam {
public:
    qor_httpparam(); // puts appid, apptoken, appversion and appguid in
    int getReq() const { return m_core->req(); }
    int getReqMode() const { return m_core->reqMode(); }
    QByteArray formatParams() const { return m_core->formatParams(); }
    QByteArray formatParamsForLog() const { return m_core->formatParamsForLog(); }
    bool isValid() const { return m_core->req() != 0; }
    void setCheckUpdate(const QStringList &sid, const QString &sys, const QString &ver, const QVariant &userData);

private:
    QSharedPointer<qor_paramcore> m_core;
};

class qor_httpurl : public QObject {
    Q_OBJECT
public:
    explicit qor_httpurl(QObject *parent = nullptr);
    void init();
    QString url(const QString &apiId) const;

private:
    QString m_updateUrl;
    QString m_serverUrl;
    QJsonObject m_apiMap;
};

// Time limit of one request, so that a silent server cannot hold the
// launcher forever.
constexpr int kRequestTimeoutMs = 30000;

class qor_httpReq : public QObject {
    Q_OBJECT
public:
    explicit qor_httpReq(QObject *parent = nullptr);
    void sendRequest(const qor_httpparam &param);

public slots:
    void slotReplyReqFinished();
    void slotReqFinished(QNetworkReply *reply);
    void slotError(QNetworkReply::NetworkError code);

private:
    qor_httpurl *m_url;
    QSet<QNetworkReply *> m_stored; // replies whose answer is stored
};

class qor_httpmanager : public QObject {
    Q_OBJECT
public:
    qor_httpmanager();

public slots:
    void slotAdd(const qor_loader::qor_httpparam &param, int index);
    void slotDispatchRepeatedReqs();
    void slotDispatchNoRepeatReqs();

private:
    QMap<int, qor_httpparam> m_queued;
    qor_httpReq *m_req;
};

class qor_http : public QObject {
    Q_OBJECT
public:
    qor_http();
    ~qor_http() override;
    void httpRequest(const qor_httpparam &param, bool &ok);

signals:
    void sigDispatchReqs();
    void sigAddRequest(const qor_loader::qor_httpparam &param, int index);

protected:
    void timerEvent(QTimerEvent *event) override;

private:
    qor_httpmanager *m_manager;
    int m_timerId = 0;
};

} // namespace qor_loader

Q_DECLARE_METATYPE(qor_loader::qor_httpparam)
