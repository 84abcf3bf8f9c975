#pragma once

// qor_httpmanager: the request queues and their dispatch. Lives in the
// manager thread; qor_http reaches its slots through queued signals.
//
//   slotAdd -> fixed-id map (ids below, newest wins)
//           -> per-id map (REQ_TYPE_UNIQUE, newest wins)
//           -> normal list / throttled list
//   slotDispatchRepeatedReqs (500 ms): normal list (logged in), throttled
//     list (logged in, at most 5 on the wire), then slotDispatchNoRepeatReqs:
//     fixed ids (no log-in needed), per-id map (logged in)
//
// The reply registry (reply -> description) is shared with the host thread,
// where replies are registered and taken when they finish; the registry lock
// guards it. The in-flight count holds throttled requests handed to the wire
// and not yet finished.

#include "qor_httpparam.h"

#include <QAtomicInt>
#include <QList>
#include <QMap>
#include <QObject>
#include <QReadWriteLock>

#include <memory>

class QNetworkReply;
class qor_httpreqrep;

class qor_httpmanager : public QObject {
    Q_OBJECT
public:
    qor_httpmanager();   // makes the engine in the calling (host) thread
    ~qor_httpmanager() override;

    static qor_httpmanager* instance;
    static bool isFixedId(int id);

    qor_httpreqrep* engine() { return m_engine.get(); }
    void setExpirationSeconds(int seconds) { m_expirySeconds = seconds; }
    void setUserLoginData(QString userName, QString password, QString token, QString clientId,
                          QString server);

    // Registry (any thread).
    void addReply(QNetworkReply* reply, const qor_httpparam& params);
    qor_httpparam takeReply(QNetworkReply* reply);
    bool containsReply(QNetworkReply* reply);
    QNetworkReply* findReply(const QString& uid);
    // A throttled request handed to the wire that never got there.
    void wireDropped(const qor_httpparam& params);
    // The shared network access manager went away: every registered request
    // gets the reset answer. Runs in the thread that destroyed the manager.
    void answerAllPending();
    int inFlightForTest() const { return m_inFlight.loadAcquire(); }
    // No registered reply and the engine runs no retry (host thread).
    bool quietForTest();

signals:
    // An abort by unique id, for the downloads (queued to their thread).
    void sigAbortDownload(QString uid);

public slots:
    void slotAdd(qor_httpparam params, int nPos);
    void slotAdd(qor_httpparam params);
    void slotAbortReq(QString strReqUid);
    void slotCheckExpiredRequest();
    void slotDispatchRepeatedReqs();
    void slotDispatchNoRepeatReqs();

private:
    static constexpr int kMaxThrottled = 5;
    void releaseThrottled();

    QList<qor_httpparam> m_throttled;
    QList<qor_httpparam> m_normal;
    QMap<int, qor_httpparam> m_fixed;
    QMap<int, qor_httpparam> m_unique;
    int m_expirySeconds = 0;
    QMap<QNetworkReply*, qor_httpparam> m_replies;
    QReadWriteLock m_repliesLock;
    QAtomicInt m_inFlight{0};
    std::unique_ptr<qor_httpreqrep> m_engine;
};
