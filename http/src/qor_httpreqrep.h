#pragma once

// qor_httpreqrep: the request engine. Lives in the host thread (the thread
// that owns the shared QNetworkAccessManager).
//
//   sendRequest (manager thread): drop 4008/0 and a log-out while logged
//     out -> pending table + guard (six entries unanswered for 10 s: the
//     table starts again; the request goes on) -> log-in data (only to
//     the log-in base URL's scheme, host and port) -> URL, method, body,
//     request line in the log -> hand over (queued) to putOnWire
//   putOnWire (host thread): waits while six requests to its host are on
//     the wire (Qt would hold it unsent, its answer bounds running) ->
//     handOver: get/post (a POST's body is readable once, so
//     Qt never sends it a second time), register with the manager, connect
//   slotReqFinished (host thread): take from the registry -> [network
//     error: startFallback -> tryFallbackRequest over IWebClient on a
//     thread of the fallback pool -> fallbackDone, or fallbackTimedOut
//     when the whole retry takes longer than its limit] -> parse or error
//     answer -> finishAnswer: clean the pending table -> routeAnswer
//
// m_lock guards the pending table and the log-in data; it is never held
// while a request is on its way or a signal is emitted.

#include "qor_httpparam.h"
#include "qor_httpurl.h"

#include <QDateTime>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QMutex>
#include <QNetworkReply>
#include <QObject>
#include <QPointer>
#include <QSslConfiguration>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <memory>

class QNetworkAccessManager;
namespace Json {
class Value;
}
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

    // Logs an answer (its summary for the large ones) as log_mask allows.
    void logAnswer(const qor_httpparam& params, const QByteArray& body, const QJsonObject& answer);
    // The error answer {"ret": code, "errMsg": text}; `peerWords` are the
    // peer's words in the text (a reason phrase), which its log line leaves
    // out; `httpStatus` the answer's HTTP status (0: none came).
    QJsonObject buildErrorAnswer(const qor_httpparam& params, int code, const QString& text,
                                 const QStringList& peerWords = {}, int httpStatus = 0);
    void routeAnswer(int id, const qor_httpparam& params, const QJsonDocument& doc);
    // The retry of a pending record over the second HTTP stack, in any
    // thread; httpCode and errorCode as the transport reports them
    // (errorCode 0: the body is an answer).
    static QByteArray tryFallbackRequest(const PendingRecord& record, int& httpCode, int& errorCode);
    // The whole time a retry may take (ms; 0 restores the 60 s).
    static void setFallbackLimitForTest(int ms);

    // The JSON body of a posted 3005: each parameter a string member holding
    // its value as typed (UTF-8, never percent-encoded), "true" and "false"
    // as booleans; indented, members sorted by name.
    static QByteArray buildJsonBody(const QList<QPair<QString, QString>>& params);
    static void setClockForTest(std::function<QDateTime()> clock);
    int pendingCount() const;
    // No retry runs, or waits for its time limit (host thread).
    bool quietForTest() const
    {
        return m_retries.isEmpty() && m_waiting.isEmpty() && m_fallbackPool.activeThreadCount() == 0;
    }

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
    // A failed request's retry: the first failure gives the error answer
    // when the retry fails or runs out of time.
    struct Retry {
        qor_httpparam params;
        int code = 0;
        QString errorText;
        QStringList peerWords;   // in errorText
        int status = 0;   // HTTP status of the first try's answer (0: none)
        std::shared_ptr<std::atomic<bool>> ended;   // answered: the retry may stop
    };
    static QDateTime now();
    void startFallback(const qor_httpparam& params, int code, const QString& errorText,
                       const QStringList& peerWords, int status);
    void fallbackDone(quint64 ticket, const QByteArray& body, int httpCode, int errorCode);
    void fallbackTimedOut(quint64 ticket, int limitMs);
    void finishAnswer(const qor_httpparam& params, const QJsonObject& answer, bool answered);
    // Qt's connections to one host (QHttpNetworkConnection's channels).
    static constexpr int kConnectionsPerHost = 6;
    static QString hostKey(const QString& url);   // scheme://host:port
    void putOnWire(const WireRequest& request);
    void handOver(const QString& key, const WireRequest& request);
    void wireFreed(const QString& key);
    bool takeWaiting(const QString& uid, WireRequest* request);
    void initNetworkManager();
    void onManagerDestroyed();
    void removeAnswered(const QString& uid);
    QSslConfiguration tlsConfiguration();

    qor_httpmanager* m_manager;
    const qint64 m_answerCap;   // bytes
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
    QHash<quint64, Retry> m_retries;   // host thread only
    // Host thread only: replies handed to Qt per host, and the requests
    // that wait for one of them to end.
    QHash<QString, int> m_onWire;
    QHash<QString, QList<WireRequest>> m_waiting;
    quint64 m_nextTicket = 0;
    // Last member: its retries have ended before the others go.
    QThreadPool m_fallbackPool;
};
