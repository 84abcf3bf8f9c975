#pragma once

// qor_httpreqrep: the request engine. Lives in the host thread (the thread
// that owns the shared QNetworkAccessManager).
//
//   sendRequest (manager thread): drop 4008/0 and a log-out while logged
//     out -> pending table + guard -> log-in data -> URL, method, body,
//     request line in the log -> hand over (queued) to putOnWire
//   putOnWire (host thread): get/post (a POST's body is readable once, so
//     Qt never sends it a second time), register with the manager, connect
//   slotReqFinished (host thread): take from the registry -> [network
//     error: tryFallbackRequest over IWebClient (blocks this thread)] ->
//     parse or error answer -> clean the pending table -> routeAnswer
//
// m_lock guards the pending table and the log-in data; it is never held
// while a request is on its way or a signal is emitted.

#include "qor_httpparam.h"
#include "qor_httpurl.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>

#include <functional>

class QNetworkAccessManager;
class qor_httpmanager;

class qor_httpreqrep : public QObject {
    Q_OBJECT
public:
    struct PendingRecord {
        QString url;
        QString method;
        QString body;
        qor_httpparam params;
        int req = 0;
    };

    explicit qor_httpreqrep(qor_httpmanager* manager);
    ~qor_httpreqrep() override;

    // Manager thread. True when the request was handed to the wire.
    bool sendRequest(const qor_httpparam& params);
    bool isLoggedIn() const;

    void setUserLoginData(QString userName, QString password, QString token, QString clientId,
                          QString server);
    void storeLoginAnswer(const QJsonObject& answer);
    QString userName() const;
    QString password() const;

    // Queues an abort of the registered request with that unique id into
    // the host thread.
    void abortLater(const QString& uid);

    QJsonObject parseAnswer(const qor_httpparam& params, const QByteArray& body);
    QJsonObject buildErrorAnswer(const qor_httpparam& params, int code, const QString& text);
    void routeAnswer(int id, const qor_httpparam& params, const QJsonDocument& doc);
    // The retry over the second HTTP stack; httpCode and errorCode as the
    // transport reports them (errorCode 0: the body is an answer).
    QString tryFallbackRequest(const QString& uid, int& httpCode, int& errorCode);

    static QByteArray buildJsonBody(const QByteArray& form);
    static void setClockForTest(std::function<QDateTime()> clock);
    int pendingCount() const;

public slots:
    void slotReplyReqFinished();
    void slotError(QNetworkReply::NetworkError error);
    void slotReqFinished(QNetworkReply* reply);

private:
    struct WireRequest {
        qor_httpparam params;   // as queued, without the log-in fields
        QString url;
        bool post = false;
        QByteArray body;
    };
    static QDateTime now();
    void putOnWire(const WireRequest& request);
    void initNetworkManager();
    void onManagerDestroyed();
    void removeAnswered(const QString& uid);
    QSslConfiguration tlsConfiguration();

    qor_httpmanager* m_manager;
    QPointer<QNetworkAccessManager> m_nam;
    QString m_token;
    QString m_userName;
    QString m_clientId;
    QString m_password;
    bool m_isSubaccount = false;
    bool m_loggedIn = false;
    qor_httpurl m_url;
    QMap<QString, QDateTime> m_sendTimes;
    QMap<QString, PendingRecord> m_pending;
    mutable QMutex m_lock;
    bool m_tlsReady = false;
    QSslConfiguration m_tls;
};
