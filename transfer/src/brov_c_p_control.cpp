// Dispatcher: pause, cancel, priority and transfer parameters.

#include "brov_c_p.h"

#include "brov_c_request.h"
#include "brov_log.h"
#include "brov_session_state.h"

#define LOG_DEBUG(text) BROV_LOG(Debug, "brov_c_p", text)

namespace {

// Uploads use eUploadMethod; every other type, including listing and mkdir, uses eDownloadMethod.
TransferMethod MethodForDirection(const BrovTransTask& task)
{
    return task.eType == CT_UPLOAD ? task.stConfig.eUploadMethod : task.stConfig.eDownloadMethod;
}

} // namespace

// --- host's thread ---------------------------------------------------------

void BrovClientPrivate::Cancel(qint64 nId, BROVCMDTYPE eType)
{
    // While the dispatcher is inactive, the request is dropped and no End signal is ever sent.
    if (m_bActive)
        emit SigCancelBegin(nId, eType);
}

void BrovClientPrivate::CancelList(QList<qint64> ids, BROVCMDTYPE eType)
{
    if (m_bActive)
        emit SigCancelListBegin(ids, eType);
}

void BrovClientPrivate::CancelAll(BROVCMDTYPE eType)
{
    // The init batches are marked before the activity check, so they are flagged even when no
    // signal goes out.
    MarkInitBatches(eType, SS_CANCEL);
    if (m_bActive)
        emit SigCancelAllBegin(eType);
}

void BrovClientPrivate::Pause(qint64 nId, BROVCMDTYPE eType)
{
    if (m_bActive)
        emit SigPauseBegin(nId, eType);
}

void BrovClientPrivate::PauseList(QList<qint64> ids, BROVCMDTYPE eType)
{
    if (m_bActive)
        emit SigPauseListBegin(ids, eType);
}

void BrovClientPrivate::PauseAll(BROVCMDTYPE eType)
{
    MarkInitBatches(eType, SS_PAUSE_ALL);
    if (m_bActive)
        emit SigPauseAllBegin(eType);
}

// Reorders the queues directly on the host's thread under their mutexes; only download and upload
// queues are touched. Unready lists are searched first, and a task found there is not looked for
// again in the waiting list. For example, waiting [A,B,C,D] with tasks [C,A] becomes [A,B,C,D] and
// then [C,A,B,D]. SigPriorityFinish is emitted in every case.
void BrovClientPrivate::PriorityTransfer(QList<BrovTransTask> tasks, BROVCMDTYPE eType)
{
    BrovTaskQueue* queue = (eType == CT_DOWNLOAD || eType == CT_UPLOAD) ? Queue(eType) : nullptr;
    if (queue) {
        // Walking from the last to the first and moving each hit to the front
        // leaves the hits at the head in the host's order.
        QVector<bool> found(tasks.size(), false);
        {
            QMutexLocker lock(&queue->_unreadyMutex);
            for (int i = tasks.size() - 1; i >= 0; --i) {
                // A task is moved to the front of every unready list it appears in. Matching uses
                // BrovTransTask's operator==.
                for (QList<BrovTransTask>& list : queue->_unreadyTask) {
                    const int at = list.indexOf(tasks.at(i));
                    if (at >= 0) {
                        list.move(at, 0);
                        found[i] = true;
                    }
                }
            }
        }
        {
            QMutexLocker lock(&queue->_waitingMutex);
            for (int i = tasks.size() - 1; i >= 0; --i) {
                if (found[i])
                    continue;
                const int at = queue->_waitingTask.indexOf(tasks.at(i));
                if (at >= 0) {
                    queue->_waitingTask.move(at, 0);
                    found[i] = true;
                }
            }
        }
        // Tasks that were not found are only logged; the finish signal still carries the whole
        // list.
        if (found.contains(false))
            LOG_DEBUG(QStringLiteral("Some tasks not found!"));
    }
    emit SigPriorityFinish(tasks, eType);
}

void BrovClientPrivate::SetBrovParams(BrovTransConfig config)
{
    // Only one trailing separator is removed: "C:/data/" becomes "C:/data", and "a//" becomes
    // "a/".
    if (config.strUserPath.endsWith(QLatin1Char('/')) || config.strUserPath.endsWith(QLatin1Char('\\')))
        config.strUserPath.chop(1);
    emit SigBrovConfig(config);
}

// --- dispatcher's thread ---------------------------------------------------

namespace {

// Log templates for the single, list and all forms. The first argument is an id or a count; the
// second is the type as an int.
struct ControlForm
{
    const char* single;
    const char* list;
    const char* all;
};

const ControlForm kCancelForm{"SlotCancelBegin waiting task nId:%1 eType:%2",
    "SlotCancelListBegin waiting task.size:%1 eType:%2", "SlotCancelAllBegin waiting task.size:%1 eType:%2"};
const ControlForm kPauseForm{"SlotPauseBegin waiting task nId:%1 eType:%2",
    "SlotPauseListBegin waiting task.size:%1 eType:%2", "SlotPauseAllBegin waiting task.size:%1 eType:%2"};

const ControlForm& FormOf(bool bCancel)
{
    return bCancel ? kCancelForm : kPauseForm;
}

} // namespace

void BrovClientPrivate::EmitControlEnd(bool bCancel, const QList<BrovTransTask>& tasks, BROVCMDTYPE eType, bool bOk)
{
    if (bCancel)
        emit SigCancelEnd(tasks, eType, bOk);
    else
        emit SigPauseEnd(tasks, eType, bOk);
}

// A hit among waiting tasks (nId -1 means no hit) is answered as a success at once. Otherwise the
// running task is asked to stop. If no answer came from that, a failure is emitted for a task
// built from just nId and eType.
void BrovClientPrivate::ControlOne(qint64 nId, BROVCMDTYPE eType, bool bCancel)
{
    const BrovTransTask waiting = FindWaitingTask(nId, eType);
    if (waiting.nId != -1) {
        EmitControlEnd(bCancel, {waiting}, eType, true);
        LOG_DEBUG(QString::fromLatin1(FormOf(bCancel).single).arg(nId).arg(int(eType)));
        return;
    }
    if (!StopRunningTask(nId, eType, bCancel))
        EmitControlEnd(bCancel, {BrovTransTask(nId, eType)}, eType, false);
}

// For example, ids [1,2,3] with task 2 waiting gives one End([task 2]), then stop requests for 1
// and 3. The End is sent even when nothing was waiting, with an empty list. Unlike ControlOne,
// running ids that get no answer produce no failure signal.
void BrovClientPrivate::ControlList(QList<qint64> ids, BROVCMDTYPE eType, bool bCancel)
{
    QList<BrovTransTask> taken;
    // Iterates over a copy because removeOne changes ids during the loop.
    for (const qint64 id : QList<qint64>(ids)) {
        const BrovTransTask waiting = FindWaitingTask(id, eType);
        if (waiting.nId != -1) {
            taken.append(waiting);
            ids.removeOne(id);
        }
    }
    EmitControlEnd(bCancel, taken, eType, true);
    LOG_DEBUG(QString::fromLatin1(FormOf(bCancel).list).arg(taken.size()).arg(int(eType)));
    for (const qint64 id : qAsConst(ids))
        StopRunningTask(id, eType, bCancel);
}

void BrovClientPrivate::SlotCancelBegin(qlonglong nId, BROVCMDTYPE eType)
{
    ControlOne(nId, eType, true);
}

void BrovClientPrivate::SlotPauseBegin(qlonglong nId, BROVCMDTYPE eType)
{
    ControlOne(nId, eType, false);
}

void BrovClientPrivate::SlotCancelListBegin(QList<qint64> ids, BROVCMDTYPE eType)
{
    ControlList(ids, eType, true);
}

void BrovClientPrivate::SlotPauseListBegin(QList<qint64> ids, BROVCMDTYPE eType)
{
    ControlList(ids, eType, false);
}

// Empties both containers. Unready lists are flattened in order, then waiting tasks are appended.
// The two mutexes are held one at a time, never together.
QList<BrovTransTask> BrovClientPrivate::TakeAllWaiting(BrovTaskQueue& queue)
{
    QList<BrovTransTask> result;
    {
        QMutexLocker lock(&queue._unreadyMutex);
        for (const QList<BrovTransTask>& list : qAsConst(queue._unreadyTask))
            result.append(list);
        queue._unreadyTask.clear();
    }
    QMutexLocker lock(&queue._waitingMutex);
    result.append(queue._waitingTask);
    queue._waitingTask.clear();
    return result;
}

// Download and upload answer all waiting tasks in one End, then stop each running task. Listing
// and mkdir answer only their waiting tasks. Any other type gets no answer at all.
void BrovClientPrivate::ControlAll(BROVCMDTYPE eType, bool bCancel)
{
    if (eType == CT_DOWNLOAD || eType == CT_UPLOAD) {
        BrovTaskQueue& queue = *Queue(eType);
        const QList<BrovTransTask> waiting = TakeAllWaiting(queue);
        LOG_DEBUG(QString::fromLatin1(FormOf(bCancel).all).arg(waiting.size()).arg(int(eType)));
        EmitControlEnd(bCancel, waiting, eType, true);
        {
            // _runningMutex stays held while StopRunningTaskLocked takes m_sessionMutex.
            // SlotBrovConfig uses the same order, running before session, which keeps the two from
            // deadlocking.
            QMutexLocker lock(&queue._runningMutex);
            for (const BrovTransTask& task : qAsConst(queue._runningTask))
                StopRunningTaskLocked(queue, task, eType, bCancel);
        }
        if (bCancel && eType == CT_UPLOAD)
            emit SigRefreshAllMemory(CT_UPLOAD);
    } else if (eType == CT_LISTDIR || eType == CT_MKDIR) {
        EmitControlEnd(bCancel, TakeAllWaiting(*Queue(eType)), eType, true);
    }
}

void BrovClientPrivate::SlotCancelAllBegin(BROVCMDTYPE eType)
{
    ControlAll(eType, true);
}

void BrovClientPrivate::SlotPauseAllBegin(BROVCMDTYPE eType)
{
    ControlAll(eType, false);
}

// Tells the session that took the task to stop it and answers once; the
// caller holds the queue's _runningMutex. Returns whether it answered.
bool BrovClientPrivate::StopRunningTaskLocked(
    const BrovTaskQueue& queue, const BrovTransTask& task, BROVCMDTYPE eType, bool bCancel)
{
    // An empty owner means no session has taken the task, so nothing is posted.
    const QString owner = OwnerLocked(queue, task.nId);
    bool told = false;
    {
        QMutexLocker lock(&m_sessionMutex);
        told = !owner.isEmpty() && PostPauseLocked(owner, task, bCancel);
    }
    // Aspera and FTP tasks are answered whether or not a session took them.
    if (MethodForDirection(task) == TM_BROV && !told)
        return false;
    EmitControlEnd(bCancel, {task}, eType, true);
    return true;
}

// Only download and upload have running tasks. The first running task with nId is the one stopped;
// if none is found, the result is false.
bool BrovClientPrivate::StopRunningTask(qint64 nId, BROVCMDTYPE eType, bool bCancel)
{
    if (eType != CT_DOWNLOAD && eType != CT_UPLOAD)
        return false;
    BrovTaskQueue& queue = *Queue(eType);
    QMutexLocker lock(&queue._runningMutex);
    for (const BrovTransTask& task : qAsConst(queue._runningTask)) {
        if (task.nId == nId)
            return StopRunningTaskLocked(queue, task, eType, bCancel);
    }
    return false;
}

void BrovClientPrivate::SlotBrovConfig(BrovTransConfig config)
{
    // These rates are read by later startPersistentAsperaTransfer calls; sessions already running
    // get the new values only through the posting below.
    m_targetRate = config.stAsperaSettings.nTargetRate;
    m_remoteTargetRate = config.stAsperaSettings.nRemoteTargetRate;
    LOG_DEBUG(QStringLiteral("Set target rate %1 Remote target rate %2")
                  .arg(quint64(m_targetRate))
                  .arg(quint64(m_remoteTargetRate)));

    for (BrovTaskQueue* queue : {&m_downloads, &m_uploads}) {
        const uint nCount = 0; // pooled requests with this strId: none in this build
        {
            QMutexLocker lock(&queue->_runningMutex);
            // Every running task that has an owner gets the new config, whatever its strId. Queued
            // tasks below are replaced only when strId matches.
            for (const BrovTransTask& task : qAsConst(queue->_runningTask)) {
                const QString owner = OwnerLocked(*queue, task.nId);
                // m_sessionMutex is taken per task inside _runningMutex, in the same order as
                // StopRunningTaskLocked.
                QMutexLocker sessions(&m_sessionMutex);
                if (!owner.isEmpty())
                    PostParamsLocked(owner, task, config, nCount);
            }
        }
        {
            QMutexLocker lock(&queue->_unreadyMutex);
            for (QList<BrovTransTask>& list : queue->_unreadyTask) {
                for (BrovTransTask& task : list) {
                    // The whole config is replaced, not just the rates.
                    if (task.stConfig.strId == config.strId)
                        task.stConfig = config;
                }
            }
        }
        QMutexLocker lock(&queue->_waitingMutex);
        for (BrovTransTask& task : queue->_waitingTask) {
            if (task.stConfig.strId == config.strId)
                task.stConfig = config;
        }
    }
}
