/*
 * Queues requests by kind and hands them to the engine on each dispatch tick, while a lock-guarded
 * registry maps live replies to their descriptions for the host thread. slotAdd sorts each request
 * into one of four queues, and the dispatch slots drain them, holding all but fixed ids until the
 * engine reports a log-in. Throttled requests are counted in m_inFlight from hand-over until
 * takeReply, wireDropped or answerAllPending counts them out.
 */
#include "qor_httpmanager.h"

#include "qor_httplog.h"
#include "qor_httpreqrep.h"

#include <QDebug>
#include <QJsonObject>
#include <QNetworkReply>

namespace {
const wchar_t kLogFile[] = L"qor_httpmanager";
// Ids that skip the type queues in slotAdd; isFixedId finds them by a linear scan.
const int kFixedIds[] = {4004, 4006, 3001, 4013, 4007, 3005, 6003, 7001, 7002, 7003};
}  // namespace

// Set by each constructor, so it names the most recently built manager.
qor_httpmanager* qor_httpmanager::instance = nullptr;

qor_httpmanager::qor_httpmanager() : m_engine(new qor_httpreqrep(this))
{
    instance = this;
}

// Cleared only while it still points here, so a newer manager's pointer survives; m_engine,
// declared last, is destroyed before the registry and its lock.
qor_httpmanager::~qor_httpmanager()
{
    if (instance == this)
        instance = nullptr;
}

bool qor_httpmanager::isFixedId(int id)
{
    for (int fixed : kFixedIds)
        if (fixed == id)
            return true;
    return false;
}

void qor_httpmanager::setUserLoginData(QString userName, QString password, QString token,
                                       QString clientId, QString server)
{
    m_engine->setUserLoginData(userName, password, token, clientId, server);
}

void qor_httpmanager::addReply(QNetworkReply* reply, const qor_httpparam& params)
{
    QWriteLocker lock(&m_repliesLock);
    m_replies.insert(reply, params);
}

void qor_httpmanager::releaseThrottled()
{
    // Never below 0: a reset may have counted a request out already.
    int current = m_inFlight.loadAcquire();
    // Compare-and-swap retry: with the count at 1 and two releases racing, one moves it to 0, the
    // other then reads 0 and stops.
    while (current > 0 && !m_inFlight.testAndSetOrdered(current, current - 1))
        current = m_inFlight.loadAcquire();
}

qor_httpparam qor_httpmanager::takeReply(QNetworkReply* reply)
{
    QWriteLocker lock(&m_repliesLock);
    auto it = m_replies.find(reply);
    // An absent reply yields a default description, which callers test with isValid.
    if (it == m_replies.end())
        return qor_httpparam();
    const qor_httpparam params = it.value();
    m_replies.erase(it);
    // Counted out only when an entry was really removed, so a reply already answered by a reset
    // never releases twice.
    if (params.getReqType() == REQ_TYPE_THROTTLED)
        releaseThrottled();
    return params;
}

bool qor_httpmanager::containsReply(QNetworkReply* reply)
{
    QReadLocker lock(&m_repliesLock);
    return m_replies.contains(reply);
}

QNetworkReply* qor_httpmanager::findReply(const QString& uid)
{
    QReadLocker lock(&m_repliesLock);
    // Linear scan; with duplicate uids the reply with the lowest pointer key wins.
    for (auto it = m_replies.cbegin(); it != m_replies.cend(); ++it)
        if (it.value().getParamUid() == uid)
            return it.key();
    return nullptr;
}

bool qor_httpmanager::quietForTest()
{
    {
        QReadLocker lock(&m_repliesLock);
        // The registry lock is released before the engine is asked.
        if (!m_replies.isEmpty())
            return false;
    }
    return m_engine->quietForTest();
}

void qor_httpmanager::wireDropped(const qor_httpparam& params)
{
    if (params.getReqType() == REQ_TYPE_THROTTLED)
        releaseThrottled();
}

void qor_httpmanager::answerAllPending()
{
    QList<qor_httpparam> pending;
    {
        QWriteLocker lock(&m_repliesLock);
        // Emptied under the lock, so a reply finishing later finds no entry in takeReply and is
        // ignored.
        pending = m_replies.values();
        for (const qor_httpparam& p : pending)
            if (p.getReqType() == REQ_TYPE_THROTTLED)
                releaseThrottled();
        m_replies.clear();
    }
    // Routed after the lock is released: the host's handlers may send again.
    const QJsonObject answer{{QStringLiteral("msg"), QStringLiteral("reset QNetworkAccessManager")},
                             {QStringLiteral("ret"), 1}};
    for (const qor_httpparam& p : pending)
        m_engine->routeAnswer(p.getReq(), p, QJsonDocument(answer));
}

void qor_httpmanager::slotAdd(qor_httpparam params, int nPos)
{
    // nPos is checked against the normal list for every type: with that list empty, only -1
    // passes.
    if (nPos < -1 || nPos > m_normal.size() - 1) {
        qDebug() << "invalid params";
        return;
    }
    const int id = params.getReq();
    // Fixed ids go to their map whatever their type.
    if (isFixedId(id)) {
        m_fixed.insert(id, params);
        return;
    }
    switch (params.getReqType()) {
    // Keyed by request id: a second request with the same id replaces the first.
    case REQ_TYPE_UNIQUE: m_unique.insert(id, params); break;
    case REQ_TYPE_NORMAL:
        if (nPos == -1)
            m_normal.append(params);
        else
            m_normal.insert(nPos, params);
        break;
    case REQ_TYPE_THROTTLED:
        if (nPos == -1 || nPos >= m_throttled.size())
            m_throttled.append(params);
        else
            m_throttled.insert(nPos, params);
        break;
    // Unknown types are dropped without the log-in note.
    default: qDebug() << "unknow cmd type"; return;
    }
    // Held until a log-in sets the logged-in state, however long that takes.
    if (!m_engine->isLoggedIn())
        QOR_HTTP_LOG(qor_httplog::Info,
                     QStringLiteral("%0_%1 -->waits for log-in\n").arg(params.getParamUid(), params.getReqString()),
                     kLogFile);
}

void qor_httpmanager::slotAdd(qor_httpparam params)
{
    slotAdd(params, -1);
}

void qor_httpmanager::slotAbortReq(QString strReqUid)
{
    qDebug() << "qor_httpmanager::slotAbortReq" << strReqUid;
    QOR_HTTP_LOG(qor_httplog::Info, QStringLiteral("abort req: %1\n").arg(strReqUid), kLogFile);
    m_engine->abortLater(strReqUid);
    emit sigAbortDownload(strReqUid);
}

void qor_httpmanager::slotCheckExpiredRequest() {}

void qor_httpmanager::slotDispatchRepeatedReqs()
{
    if (!m_normal.isEmpty() && m_engine->isLoggedIn()) {
        // Copied and cleared before sending, so each queued request goes out once.
        const QList<qor_httpparam> batch = m_normal;
        m_normal.clear();
        for (const qor_httpparam& p : batch)
            m_engine->sendRequest(p);
    }
    if (!m_throttled.isEmpty() && m_engine->isLoggedIn()) {
        // Example: 3 in flight and 4 queued sends 2; the other 2 wait for a later tick.
        while (!m_throttled.isEmpty() && m_inFlight.loadAcquire() < kMaxThrottled) {
            const qor_httpparam p = m_throttled.takeFirst();
            // Counted before the hand-over, so that the host thread's release
            // can never run ahead of it; requests the engine drops are not.
            m_inFlight.fetchAndAddOrdered(1);
            if (!m_engine->sendRequest(p))
                releaseThrottled();
        }
    }
    slotDispatchNoRepeatReqs();
}

void qor_httpmanager::slotDispatchNoRepeatReqs()
{
    if (!m_fixed.isEmpty()) {
        const QMap<int, qor_httpparam> batch = m_fixed;
        m_fixed.clear();
        for (const qor_httpparam& p : batch)
            m_engine->sendRequest(p);
    }
    if (!m_unique.isEmpty() && m_engine->isLoggedIn()) {
        // Sent in ascending id order, as QMap iterates.
        const QMap<int, qor_httpparam> batch = m_unique;
        m_unique.clear();
        for (const qor_httpparam& p : batch)
            m_engine->sendRequest(p);
    }
}
