// Dispatcher: the session slot rule and the scheduling pass that applies it
// (see the drawing in brov_c_p.h).

#include "brov_c_p.h"

#include "brov_log.h"
#include "log_mask_qt.h"
#include "brov_session_state.h"

#include <QDebug>
#include <QTimer>

#include <algorithm>
#include <limits>

#define LOG_DEBUG(text) BROV_LOG(Debug, "brov_c_p", text)
#define LOG_WARN(text) BROV_LOG(Warn, "brov_c_p", text)

namespace {

std::atomic<int> s_sessionStartDelayForTestMs{0};

bool KnownMethod(int method)
{
    return method == TM_BROV || method == TM_ASPERA || method == TM_FTP;
}

// The method of a session of `eType` started with `config`.
TransferMethod SessionMethod(BROVCMDTYPE eType, const BrovTransConfig& config)
{
    if (eType == CT_UPLOAD)
        return config.eUploadMethod;
    if (eType == CT_DOWNLOAD)
        return config.eDownloadMethod;
    return TM_BROV;
}

} // namespace

void BrovClientPrivate::SetSessionStartDelayForTest(int ms)
{
    s_sessionStartDelayForTestMs = ms;
}

// ---------------------------------------------------------------------------
// The rule
// ---------------------------------------------------------------------------

namespace BrovSlots {

bool UploadDirection(BROVCMDTYPE eType)
{
    return eType == CT_UPLOAD || eType == CT_MKDIR;
}

int MethodFor(BROVCMDTYPE eType, const BrovTransTask& task)
{
    if (eType == CT_LISTDIR || eType == CT_MKDIR)
        return TM_BROV;
    if (eType == CT_UPLOAD)
        return task.stConfig.eUploadMethod;
    if (eType == CT_DOWNLOAD)
        return task.stConfig.eDownloadMethod;
    return -1;
}

bool SameServer(TransferMethod method, const BrovTransConfig& a, const BrovTransConfig& b)
{
    switch (method) {
    case TM_BROV:
        return a.stBrovConfig.strHost == b.stBrovConfig.strHost && a.stBrovConfig.strPort == b.stBrovConfig.strPort;
    case TM_ASPERA: {
        const BrovAsperaSettings& x = a.stAsperaSettings;
        const BrovAsperaSettings& y = b.stAsperaSettings;
        return x.strHost == y.strHost && x.strPort == y.strPort && x.strUser == y.strUser
            && x.strPassword == y.strPassword;
    }
    case TM_FTP: {
        const BrovFtpSettings& x = a.stFtpSettings;
        const BrovFtpSettings& y = b.stFtpSettings;
        return x.strHost == y.strHost && x.strPort == y.strPort && x.strUser == y.strUser;
    }
    }
    return false;
}

bool SameHost(TransferMethod method, const BrovTransConfig& a, const BrovTransConfig& b)
{
    switch (method) {
    case TM_BROV: return SameServer(method, a, b);
    case TM_ASPERA:
        return a.stAsperaSettings.strHost == b.stAsperaSettings.strHost
            && a.stAsperaSettings.strPort == b.stAsperaSettings.strPort;
    case TM_FTP:
        return a.stFtpSettings.strHost == b.stFtpSettings.strHost && a.stFtpSettings.strPort == b.stFtpSettings.strPort;
    }
    return false;
}

QString ServerName(TransferMethod method, const BrovTransConfig& config)
{
    switch (method) {
    case TM_BROV: return BrovOutages::Name("brov", config.stBrovConfig.strHost, config.stBrovConfig.strPort);
    case TM_ASPERA:
        return BrovOutages::Name("fasp", config.stAsperaSettings.strHost, config.stAsperaSettings.strPort);
    case TM_FTP: return BrovOutages::Name("ftp", config.stFtpSettings.strHost, config.stFtpSettings.strPort);
    }
    return QString();
}

QString ServerOf(BROVCMDTYPE eType, const BrovTransTask& task)
{
    const int method = MethodFor(eType, task);
    return KnownMethod(method) ? ServerName(TransferMethod(method), task.stConfig) : QString();
}

bool CanTake(const BrovSlotSession& session, BROVCMDTYPE eType, const BrovTransTask& task)
{
    return session.eType == eType && MethodFor(eType, task) == session.method
        && SameServer(session.method, session.config, task.stConfig);
}

bool WillTake(const BrovSlotSession& session, BROVCMDTYPE eType, const BrovTransTask& task)
{
    return !session.holdsTask && !session.givingWay && CanTake(session, eType, task);
}

Verdict ForTask(const QList<BrovSlotSession>& sessions, BROVCMDTYPE eType, int limit, const BrovTransTask& task)
{
    const int m = MethodFor(eType, task);
    if (!KnownMethod(m))
        return {};
    const auto method = TransferMethod(m);
    const bool upload = UploadDirection(eType);
    int held = 0;
    for (const BrovSlotSession& s : sessions) {
        // One UDT or FTP start per server at a time, whatever its direction.
        if (method != TM_ASPERA && !s.up && s.method == method && SameServer(method, s.config, task.stConfig))
            return {};
        if (UploadDirection(s.eType) == upload)
            ++held;
    }
    if (held < limit)
        return {Action::Start, QString()};
    // Only a session with nothing to do: one that a waiting task is for
    // keeps its slot until that task is done, so sessions of two servers
    // never take turns ending each other.
    for (const BrovSlotSession& s : sessions) {
        if (UploadDirection(s.eType) == upload && s.up && !s.holdsTask && !s.wanted && !s.givingWay)
            return {Action::GiveWay, s.id};
    }
    return {};
}

StartFailure ForFailedStart(const QList<BrovSlotSession>& sessions, const BrovSlotSession& failed)
{
    StartFailure verdict;
    verdict.charge = true;
    for (const BrovSlotSession& s : sessions) {
        // The server may admit no more connections, whoever holds them.
        if (s.id == failed.id || !s.up || s.method != failed.method
            || !SameHost(failed.method, s.config, failed.config))
            continue;
        verdict.charge = false;
        if (verdict.giveWay.isEmpty() && !s.holdsTask && !s.wanted && !s.givingWay)
            verdict.giveWay = s.id;
    }
    return verdict;
}

} // namespace BrovSlots

// ---------------------------------------------------------------------------
// What the rule sees, and a session giving way
// ---------------------------------------------------------------------------

QList<BrovSlotSession> BrovClientPrivate::SlotSessions()
{
    QSet<QString> retiring;
    {
        QMutexLocker lock(&m_retireMutex);
        for (const QString& id : qAsConst(m_retiring)) // a copy, never a share
            retiring.insert(id);
    }
    QSet<QString> holding;
    for (BrovTaskQueue* queue : {&m_uploads, &m_downloads, &m_mkdirs, &m_listdirs}) {
        QMutexLocker lock(&queue->_runningMutex);
        for (const QString& owner : qAsConst(queue->_runningOwner))
            holding.insert(owner);
    }
    QList<BrovSlotSession> sessions;
    {
        QMutexLocker lock(&m_sessionMutex);
        for (auto it = m_sessionInfo.cbegin(); it != m_sessionInfo.cend(); ++it) {
            BrovSlotSession s;
            s.id = it.key();
            s.eType = it->eType;
            s.method = it->method;
            s.config = it->config;
            s.up = it->up;
            s.holdsTask = holding.contains(it.key());
            s.givingWay = retiring.contains(it.key());
            sessions << s;
        }
    }
    for (BrovTaskQueue* queue : {&m_uploads, &m_downloads, &m_mkdirs, &m_listdirs}) {
        QMutexLocker lock(&queue->_waitingMutex);
        for (BrovSlotSession& s : sessions) {
            for (int i = 0; !s.wanted && s.eType == queue->_type && i < queue->_waitingTask.size(); ++i)
                s.wanted = BrovSlots::CanTake(s, queue->_type, queue->_waitingTask.at(i));
        }
    }
    return sessions;
}

bool BrovClientPrivate::GiveWay(const QString& sessionId, const QString& why)
{
    {
        // GetTask hands nothing to a session in m_retiring and holds this
        // lock while it hands a task: the stop below cannot meet one.
        QMutexLocker retire(&m_retireMutex);
        for (BrovTaskQueue* queue : {&m_uploads, &m_downloads, &m_mkdirs, &m_listdirs}) {
            QMutexLocker lock(&queue->_runningMutex);
            for (const QString& owner : qAsConst(queue->_runningOwner)) {
                if (owner == sessionId)
                    return false;
            }
        }
        m_retiring.insert(sessionId);
    }
    QMutexLocker lock(&m_sessionMutex);
    if (!m_sessionInfo.contains(sessionId))
        return false;
    LOG_DEBUG(QStringLiteral("session %1 gives way: %2").arg(sessionId, why));
    PostCancelThreadLocked(sessionId);
    return true;
}

// ---------------------------------------------------------------------------
// The scheduling pass
// ---------------------------------------------------------------------------

void BrovClientPrivate::CheckQueue(BrovTaskQueue& queue)
{
    if (!m_bActive)
        return;
    QList<BrovTransTask> waiting;
    QList<BrovTransTask> unknown;
    {
        QMutexLocker lock(&queue._waitingMutex);
        // No session would ever take a task of an unknown method.
        for (int i = queue._waitingTask.size() - 1; i >= 0; --i) {
            if (!KnownMethod(BrovSlots::MethodFor(queue._type, queue._waitingTask.at(i))))
                unknown.prepend(queue._waitingTask.takeAt(i));
        }
        // Copies of its own, not a share of the queue's list: that changes
        // in the sessions' threads while this pass reads. A task in a held
        // file's pause starts no session, nor one whose server is away
        // until its next start is due.
        waiting.reserve(queue._waitingTask.size());
        for (const BrovTransTask& task : qAsConst(queue._waitingTask)) {
            if (Due(task.nId) && m_outages.MayStart(BrovSlots::ServerOf(queue._type, task)))
                waiting.append(task);
        }
    }
    for (BrovTransTask& task : unknown) {
        task.strError = QStringLiteral("Unknown transfer method %1.").arg(BrovSlots::MethodFor(queue._type, task));
        LOG_WARN(QStringLiteral("task failed: %1 %2").arg(task.strFileName, task.strError));
        if (m_bActive)
            emit SigFailure(task);
    }
    if (waiting.isEmpty())
        return;

    // For each method, the first waiting task in queue order that no session
    // will take goes to the slot rule. So tasks of one method never wait
    // behind tasks of another whose session cannot start, nor tasks of one
    // server behind a session of another.
    QList<BrovSlotSession> sessions = SlotSessions();
    QList<BrovSlotSession> takers = sessions;
    QSet<int> decided;
    for (const BrovTransTask& task : qAsConst(waiting)) {
        const int method = BrovSlots::MethodFor(queue._type, task);
        if (decided.contains(method))
            continue;
        const auto taker = std::find_if(takers.begin(), takers.end(),
            [&](const BrovSlotSession& s) { return BrovSlots::WillTake(s, queue._type, task); });
        if (taker != takers.end()) {
            takers.erase(taker);
            continue;
        }
        decided.insert(method);
        const BrovSlots::Verdict verdict = BrovSlots::ForTask(sessions, queue._type, queue._maxConcurrence, task);
        if (verdict.action == BrovSlots::Action::Start) {
            StartSessionFor(queue, task);
            sessions = SlotSessions();
        } else if (verdict.action == BrovSlots::Action::GiveWay) {
            // The slot is free once it is removed: the task need not wait
            // for the next pass.
            if (GiveWay(verdict.session,
                    QStringLiteral("a task of type %1 for another server or account waits for its slot")
                        .arg(int(queue._type))))
                m_checkOnSessionEnd = true;
            for (BrovSlotSession& s : sessions) {
                if (s.id == verdict.session)
                    s.givingWay = true;
            }
        }
    }
}

void BrovClientPrivate::StartSessionFor(BrovTaskQueue& queue, const BrovTransTask& first)
{
    if (!m_bActive)
        return;
    if (s_sessionStartDelayForTestMs > 0)
        QThread::msleep(s_sessionStartDelayForTestMs);
    m_outages.Starting(BrovSlots::ServerOf(queue._type, first));
    BrovTransConfig config = first.stConfig;
    switch (BrovSlots::MethodFor(queue._type, first)) {
    case TM_ASPERA: startPersistentAsperaTransfer(queue._type, config, this); break;
    case TM_BROV:
        if (queue._type == CT_UPLOAD)
            qDebug("create a new brov 1");
        startBrovTransfer(queue._type, config, this);
        break;
    case TM_FTP: startFtpTransfer(queue._type, config, this); break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// A failed start
// ---------------------------------------------------------------------------

void BrovClientPrivate::DropIdleSessionsOf(TransferMethod method, const BrovTransConfig& config, const QString& why)
{
    bool dropped = false;
    for (const BrovSlotSession& s : SlotSessions()) {
        if (s.method == method && s.up && !s.holdsTask && !s.givingWay && BrovSlots::SameHost(method, s.config, config))
            dropped = GiveWay(s.id, why) || dropped;
    }
    // Their slots are free once they are removed: the task behind them
    // need not wait for the next pass.
    if (dropped)
        m_checkOnSessionEnd = true;
}

QString BrovClientPrivate::StartFailedInOutage(
    BROVCMDTYPE eType, const BrovTransConfig& config, const QString& reason)
{
    const QString server = BrovSlots::ServerName(SessionMethod(eType, config), config);
    const bool told = m_outages.StartFailed(server);
    WakeForNextStart();
    if (!told) {
        // Told already; a task that came meanwhile spends its try of it.
        ChargeWaitingTasks(eType, config, reason, BrovFailureClass::Unreachable, server);
        return QString();
    }
    LOG_WARN(QStringLiteral("server %1 cannot be reached: %2; its tasks wait for it, each spending one try")
                 .arg(server, log_mask::errorText(reason)));
    if (m_bActive)
        emit SigServerAway(server, reason);
    return server;
}

void BrovClientPrivate::StartRefused(BROVCMDTYPE eType, const BrovTransConfig& config, const QString& reason)
{
    const QString server = BrovSlots::ServerName(SessionMethod(eType, config), config);
    m_outages.Refused(server);
    WakeForNextStart();
    LOG_WARN(QStringLiteral("server %1 refused a session: %2; its tasks spend a try at each such start")
                 .arg(server, log_mask::errorText(reason)));
}

void BrovClientPrivate::StartEndedWithoutNews(BROVCMDTYPE eType, const BrovTransConfig& config)
{
    m_outages.StartEnded(BrovSlots::ServerName(SessionMethod(eType, config), config));
}

void BrovClientPrivate::WakeForNextStart()
{
    const qint64 in = m_outages.NextStartInMs();
    if (in < 0 || !m_bActive)
        return;
    if (!m_wakeClock.isValid())
        m_wakeClock.start();
    const qint64 at = m_wakeClock.elapsed() + in;
    if (m_wakeAt >= 0 && m_wakeAt <= at)
        return;
    m_wakeAt = at;
    QTimer::singleShot(int(qMin<qint64>(in, std::numeric_limits<int>::max())), this, [this, at] {
        if (m_wakeAt == at)
            m_wakeAt = -1;
        if (!m_bActive)
            return;
        CheckQueues();
        // Another server's start may be held still.
        WakeForNextStart();
    });
}

void BrovClientPrivate::SessionUp(const QString& sessionId)
{
    QString server;
    qint64 age = 0;
    {
        QMutexLocker lock(&m_sessionMutex);
        const auto info = m_sessionInfo.find(sessionId);
        if (info == m_sessionInfo.end())
            return;
        info->up = true;
        server = BrovSlots::ServerName(info->method, info->config);
        age = info->launched.isValid() ? info->launched.elapsed() : 0;
    }
    // Its start no longer holds the server's one start: a task that waits
    // with no session to take it starts its own now, up to the limit, not
    // at the next pass.
    if (m_bActive)
        QueueCheckQueues();
    // Its "up" may come after a trouble its start began before (a log-in
    // the server took just before it went): that ends no outage.
    const qint64 awayMs = m_outages.Up(server, age);
    if (awayMs < 0)
        return;
    LOG_WARN(QStringLiteral("server %1 is back after %2 s").arg(server).arg(awayMs / 1000.0, 0, 'f', 1));
    if (m_bActive)
        emit SigServerBack(server, awayMs);
}

bool BrovClientPrivate::StartFailureCharges(BROVCMDTYPE eType, const BrovTransConfig& session, const QString& reason)
{
    BrovSlotSession failed;
    failed.eType = eType;
    failed.method = SessionMethod(eType, session);
    failed.config = session;
    const BrovSlots::StartFailure verdict = BrovSlots::ForFailedStart(SlotSessions(), failed);
    if (verdict.charge)
        return true;
    LOG_DEBUG(QStringLiteral("a session of type %1 failed while another of its server is up; no task loses a try: %2")
                  .arg(int(eType))
                  .arg(log_mask::errorText(reason)));
    if (!verdict.giveWay.isEmpty())
        GiveWay(verdict.giveWay, QStringLiteral("its server refused a session of type %1").arg(int(eType)));
    return false;
}

void BrovClientPrivate::ChargeWaitingTasks(BROVCMDTYPE eType, const BrovTransConfig& session, const QString& reason,
    BrovFailureClass failure, const QString& outage)
{
    if (!m_bActive)
        return;
    const TransferMethod method = SessionMethod(eType, session);
    const bool final = failure == BrovFailureClass::Final;
    // A server never reached in this run (a wrong address): the same failed
    // start of a task again and again is final after a few, whatever tries
    // it has, as an unknown failure is.
    const bool unreached = !outage.isEmpty() && !m_outages.Reached(outage);
    // So is a refusal the table does not know, a server's that is up.
    const bool alike = unreached || failure == BrovFailureClass::Unknown;
    // Yet none ends before the server has been tried for a while: it may
    // be restarting as the run begins.
    const bool holdEnds = unreached && !final && !m_outages.MayGiveUp(outage);
    // Each as if its own try had failed: a retry goes behind the tasks of
    // other servers, so a server that stays away holds none of them back.
    // Decided and queued again in one hold of the queue's lock: a charged
    // task is never missing from the queue meanwhile (FindTask looks there).
    struct Charged
    {
        BrovTransTask task;
        bool retried = false;
    };
    QList<Charged> charged;
    // An outage is the server's: the tasks of every queue that wait for it
    // (a folder's creations beside its files) meet it, not only the failed
    // session's own. A start that failed for good is its queue's.
    QList<BROVCMDTYPE> types{eType};
    if (!outage.isEmpty()) {
        for (const BROVCMDTYPE other : {CT_UPLOAD, CT_DOWNLOAD, CT_MKDIR, CT_LISTDIR}) {
            if (other != eType)
                types.append(other);
        }
    }
    for (const BROVCMDTYPE type : qAsConst(types)) {
        BrovTaskQueue* queue = Queue(type);
        if (!queue)
            continue;
        QMutexLocker lock(&queue->_waitingMutex);
        QList<BrovTransTask> retried;
        for (int i = 0; i < queue->_waitingTask.size();) {
            const BrovTransTask& t = queue->_waitingTask.at(i);
            if (BrovSlots::MethodFor(type, t) != method || !BrovSlots::SameServer(method, t.stConfig, session)
                || (!outage.isEmpty() && !m_outages.Charge(outage, t.nId))) {
                ++i;
                continue;
            }
            const bool tryLeft = !final && t.stConfig.bRetrans && t.stConfig.retryNum > 0;
            const bool gaveUp = alike && t.stConfig.bRetrans && GaveUpAlike(t.nId, reason) && tryLeft;
            if (holdEnds && t.stConfig.bRetrans && (gaveUp || !tryLeft)) {
                ++i; // waits, its last try kept
                continue;
            }
            Charged c{queue->_waitingTask.takeAt(i)};
            c.task.strError = reason;
            c.retried = tryLeft;
            // Told so only where a try was left: a task whose tries end here
            // fails for the reason itself.
            if (gaveUp) {
                c.task.strError = BrovFailure::UnknownRepeats::GaveUp(reason);
                c.retried = false;
            }
            if (c.retried) {
                --c.task.stConfig.retryNum;
                retried.append(c.task);
            }
            charged.append(c);
        }
        queue->_waitingTask.append(retried);
    }
    if (charged.isEmpty())
        return;
    LOG_WARN(QStringLiteral("session of type %1 failed (%2), %3 waiting tasks %4: %5")
                 .arg(int(eType))
                 .arg(BrovFailure::Name(failure))
                 .arg(charged.size())
                 .arg(final ? QStringLiteral("fail") : QStringLiteral("lose a try"))
                 .arg(log_mask::errorText(reason)));
    for (const Charged& c : qAsConst(charged)) {
        BrovProgress progress;
        progress.nId = c.task.nId;
        progress.eType = c.task.eType;
        progress.nStatus = SS_FAILED_CODE;
        progress.strError = reason;
        emit SigTaskProgress(c.task, progress);
        if (c.retried) {
            emit SigRetrans(c.task);
        } else if (c.task.stConfig.bRetrans) {
            // A folder's creation has no file name: its target names it.
            if (c.task.strError != reason)
                LOG_WARN(QStringLiteral("task failed for good: %1: %2")
                             .arg(c.task.strFileName.isEmpty() ? c.task.strTargetPath : c.task.strFileName,
                                 log_mask::errorText(c.task.strError)));
            ForgetTries(c.task.nId);
            emit SigFailure(c.task);
        }
    }
}

bool BrovClientPrivate::GaveUpAlike(qint64 id, const QString& reason)
{
    QMutexLocker lock(&m_triesMutex);
    return m_tries[id].unknown.GiveUp(reason, 0);
}

void BrovClientPrivate::ServerAnswered(TransferMethod method, const BrovTransConfig& config)
{
    m_outages.Answered(BrovSlots::ServerName(method, config));
}

// ---------------------------------------------------------------------------
// A lower limit
// ---------------------------------------------------------------------------

void BrovClientPrivate::StopSessionsOverLimit(BROVCMDTYPE eType, int n)
{
    // The sessions of the direction over the new limit end: idle ones
    // first (they give way), then as many running ones as are left over.
    QList<BrovSlotSession> direction;
    for (const BrovSlotSession& s : SlotSessions()) {
        if (BrovSlots::UploadDirection(s.eType) == BrovSlots::UploadDirection(eType) && !s.givingWay)
            direction << s;
    }
    std::stable_sort(direction.begin(), direction.end(),
        [](const BrovSlotSession& a, const BrovSlotSession& b) { return !a.holdsTask && b.holdsTask; });
    int surplus = direction.size() - n;
    for (const BrovSlotSession& s : qAsConst(direction)) {
        if (surplus <= 0)
            break;
        if (!s.holdsTask && GiveWay(s.id, QStringLiteral("the limit is now %1").arg(n))) {
            --surplus;
            continue;
        }
        QMutexLocker lock(&m_sessionMutex);
        if (m_sessionInfo.contains(s.id)) {
            PostCancelThreadLocked(s.id);
            --surplus;
        }
    }
}
