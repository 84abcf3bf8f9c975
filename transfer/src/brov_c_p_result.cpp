// Dispatcher: task results, retries and folder listing pages.

#include "brov_c_p.h"
#include "brov_finished_note.h"
#include "log_mask_qt.h"

#include "brov_log.h"

#include <brov_base.h>
#include <brov_tries_text.h>
#include <brov_protocol.h>

#include <QDir>

#include <cstring>

#define LOG_DEBUG(text) BROV_LOG(Debug, "brov_c_p", text)
#define LOG_WARN(text) BROV_LOG(Warn, "brov_c_p", text)

namespace {

using BrovFailure::kHeldPauseMs;
using BrovFailure::kHeldWaitMs;
using BrovFailure::kStaleReturns;
std::atomic<int> s_heldWaitMs{kHeldWaitMs};
std::atomic<int> s_heldPauseMs{kHeldPauseMs};

} // namespace

void BrovClientPrivate::SetHeldWaitForTest(int waitMs, int pauseMs)
{
    s_heldWaitMs = waitMs > 0 ? waitMs : kHeldWaitMs;
    s_heldPauseMs = pauseMs > 0 ? pauseMs : kHeldPauseMs;
}

void BrovClientPrivate::RemoveRunningTask(BROVCMDTYPE eType, qint64 nId)
{
    if (eType != CT_UPLOAD && eType != CT_DOWNLOAD && eType != CT_LISTDIR && eType != CT_MKDIR)
        return;
    BrovTaskQueue& queue = *Queue(eType);
    QMutexLocker lock(&queue._runningMutex);
    // By id only: tasks that share a host key are different tasks here.
    for (int i = 0; i < queue._runningTask.size(); ++i) {
        if (queue._runningTask.at(i).nId == nId) {
            queue._runningTask.removeAt(i);
            queue._runningOwner.remove(nId);
            return;
        }
    }
}

void BrovClientPrivate::SlotNewFinished(
    BrovTransTask task, bool bSuccess, BrovProgress progress, BROVCMDTYPE eType, int failure)
{
    LOG_DEBUG(QStringLiteral("%1 to %2 %3")
                  .arg(bSuccess ? QStringLiteral("Success") : QStringLiteral("Failed"),
                      eType == CT_UPLOAD ? QStringLiteral("upload") : QStringLiteral("download"), task.strFileName));
    RemoveRunningTask(eType, task.nId);

    if (bSuccess) {
        Finished(task, progress, eType);
        return;
    }

    // A session that could not start (connect, log in, handshake) reports
    // the empty task, with its own configuration and why: it carries that
    // reason to the host under the key of the first task waiting in its
    // queue. No other task ever takes over another one's key.
    const bool emptyTask = task.nId == -1;
    const QString reason = task.strError.isEmpty() ? progress.strError : task.strError;
    // A failed start while the server has another session up costs no task
    // a try, and the host hears nothing of it: no task of its failed.
    if (!emptyTask) {
        FailedTry(task, progress, BrovFailureClass(failure));
        return;
    }
    const bool final = BrovFailureClass(failure) == BrovFailureClass::Final;
    // A start that tells nothing of an outage (another session of its
    // server is up, or it failed for good) lets the next come at its time.
    const bool charges = StartFailureCharges(eType, task.stConfig, reason);
    if (!charges || final)
        StartEndedWithoutNews(eType, task.stConfig);
    if (!charges)
        return;
    const QString why = reason.isEmpty() ? QStringLiteral("session failed") : reason;
    // Not for good: the server cannot be reached, an outage of it, which
    // the host hears of once (SigServerAway, then this report). A refusal
    // the table does not know came from a server that is up: no outage,
    // each such start costs the waiting tasks a try, and the same one a
    // third time is final.
    const bool refused = BrovFailureClass(failure) == BrovFailureClass::Unknown;
    if (refused)
        StartRefused(eType, task.stConfig, why);
    const QString outage = final || refused ? QString() : StartFailedInOutage(eType, task.stConfig, why);
    if (!final && !refused && outage.isEmpty())
        return;
    if (task.strTag.isEmpty() && !reason.isEmpty() && (eType == CT_UPLOAD || eType == CT_DOWNLOAD)) {
        BrovTaskQueue& queue = *Queue(eType);
        QMutexLocker lock(&queue._waitingMutex);
        if (!queue._waitingTask.isEmpty()) {
            task.strTag = queue._waitingTask.first().strTag;
            task.strKey = queue._waitingTask.first().strKey;
        }
    }
    emit SigTaskProgress(task, progress);
    // The failed session was a failed try of every task that waited for it
    // (in an outage, their one try of it; at later failed starts of the
    // same outage, ChargeWaitingTasks from StartFailedInOutage finds none).
    if (final || refused)
        ChargeWaitingTasks(eType, task.stConfig, why, BrovFailureClass(failure));
    else
        ChargeWaitingTasks(eType, task.stConfig, why, BrovFailureClass::Unreachable, outage);
}

void BrovClientPrivate::SlotNewFinishedFtp(
    BrovTransTask task, bool bSuccess, BrovProgress progress, BROVCMDTYPE eType, QString reason, int failure)
{
    // A session that could not log in reports the empty task, as a UDT
    // session that could not connect does.
    if (task.nId == -1) {
        task.strError = reason;
        SlotNewFinished(task, bSuccess, progress, eType, failure);
        return;
    }
    LOG_DEBUG(QStringLiteral("%1 to %2 %3")
                  .arg(bSuccess ? QStringLiteral("Success") : QStringLiteral("Failed"),
                      eType == CT_UPLOAD ? QStringLiteral("upload") : QStringLiteral("download"), task.strFileName));
    RemoveRunningTask(eType, task.nId);
    task.strError = reason;
    if (bSuccess) {
        Finished(task, progress, eType);
        return;
    }
    FailedTry(task, progress, BrovFailureClass(failure));
}

void BrovClientPrivate::Finished(BrovTransTask task, BrovProgress progress, BROVCMDTYPE eType)
{
    ForgetTries(task.nId);
    progress.strNote = RunNote(task, progress.strNote);
    emit SigFinish(task);
    emit SigTaskProgress(task, progress);
    CheckOtherKindsAfter(eType);
}

void BrovClientPrivate::CheckOtherKindsAfter(BROVCMDTYPE eType)
{
    const bool upload = BrovSlots::UploadDirection(eType);
    for (BrovTaskQueue* queue : {&m_uploads, &m_downloads, &m_mkdirs, &m_listdirs}) {
        if (queue->_type == eType || BrovSlots::UploadDirection(queue->_type) != upload)
            continue;
        QMutexLocker lock(&queue->_waitingMutex);
        if (!queue->_waitingTask.isEmpty()) {
            lock.unlock();
            QueueCheckQueues();
            return;
        }
    }
}

void BrovClientPrivate::FailedTry(BrovTransTask task, const BrovProgress& progress, BrovFailureClass failure)
{
    const QString name = BrovFailure::Name(failure);
    const int method = BrovSlots::MethodFor(task.eType, task);
    // Whatever comes next, the bytes this try moved stay the run's.
    FoldFailedTry(task, progress.strNote);
    // Its session was dead, or its server went away: so are the idle ones.
    if ((failure == BrovFailureClass::StaleSession || failure == BrovFailureClass::Unreachable) && method >= 0)
        DropIdleSessionsOf(TransferMethod(method), task.stConfig,
            QStringLiteral("another session of its server was found %1")
                .arg(failure == BrovFailureClass::StaleSession ? QStringLiteral("stale") : QStringLiteral("cut")));
    if (task.stConfig.bRetrans && m_bActive && failure == BrovFailureClass::Unreachable
        && !m_outages.Charge(BrovSlots::ServerOf(task.eType, task), task.nId)) {
        // Its try in this outage is spent already.
        LOG_WARN(QStringLiteral("task %1 goes back without a try: its server is away: %2")
                     .arg(task.strFileName, log_mask::errorText(task.strError)));
        emit SigTaskProgress(task, progress);
        Requeue(task, false);
        return;
    }
    if (task.stConfig.bRetrans && m_bActive && failure == BrovFailureClass::StaleSession) {
        QMutexLocker lock(&m_triesMutex);
        TryRecord& record = m_tries[task.nId];
        if (record.staleReturns < kStaleReturns) {
            ++record.staleReturns;
            lock.unlock();
            // Its session's connection was gone before the task got on it:
            // as if never taken.
            LOG_WARN(QStringLiteral("task %1 goes back without a try: its session had gone stale: %2")
                         .arg(task.strFileName, log_mask::errorText(task.strError)));
            Requeue(task, true);
            return;
        }
    }
    if (task.stConfig.bRetrans && m_bActive && failure == BrovFailureClass::Held) {
        QMutexLocker lock(&m_triesMutex);
        TryRecord& record = m_tries[task.nId];
        const bool first = !record.holding;
        if (first) {
            record.holding = true;
            record.heldUntil = QDeadlineTimer(s_heldWaitMs.load());
        }
        if (!record.heldUntil.hasExpired()) {
            lock.unlock();
            LOG_WARN(QStringLiteral("task %1 waits without a try: %2")
                         .arg(task.strFileName, log_mask::errorText(task.strError)));
            // The host hears why the task waits once, as a retry that
            // costs it nothing.
            if (first)
                emit SigRetrans(task);
            Requeue(task, false, s_heldPauseMs);
            return;
        }
    }
    // An unknown failure is retried, but not for ever: the same one again
    // with no byte moved ends the task.
    if (task.stConfig.bRetrans && m_bActive && failure == BrovFailureClass::Unknown) {
        QMutexLocker lock(&m_triesMutex);
        if (m_tries[task.nId].unknown.GiveUp(task.strError, progress.nOffset)) {
            task.strError = BrovFailure::UnknownRepeats::GaveUp(task.strError);
            failure = BrovFailureClass::Final;
        }
    }
    // A held file waited for in vain stays a failed try, and an unknown
    // failure stays counted; anything else ends what was kept.
    if (failure != BrovFailureClass::Held && failure != BrovFailureClass::Unknown)
        ForgetTries(task.nId);
    emit SigTaskProgress(task, progress);
    if (failure != BrovFailureClass::Final) {
        SlotRetrans(task, QStringLiteral("failure (%1)").arg(name));
        return;
    }
    if (!task.stConfig.bRetrans || !m_bActive)
        return;
    ForgetTries(task.nId);
    LOG_WARN(QStringLiteral("task failed for good: %1: %2").arg(task.strFileName, log_mask::errorText(task.strError)));
    // Its session ends after a failed task (BrovRequest, BrovFtpRequest).
    m_checkOnSessionEnd = true;
    emit SigFailure(task);
}

void BrovClientPrivate::Requeue(const BrovTransTask& task, bool front, int pauseMs)
{
    BrovTaskQueue* queue = Queue(task.eType);
    if (!queue || !m_bActive)
        return;
    if (pauseMs > 0) {
        QMutexLocker lock(&m_triesMutex);
        m_tries[task.nId].notBefore = QDeadlineTimer(pauseMs);
    }
    QMutexLocker lock(&queue->_waitingMutex);
    if (front)
        queue->_waitingTask.prepend(task);
    else
        queue->_waitingTask.append(task);
}

bool BrovClientPrivate::DueLocked(qint64 id) const
{
    const auto it = m_tries.constFind(id);
    return it == m_tries.cend() || it->notBefore.hasExpired();
}

bool BrovClientPrivate::Due(qint64 id)
{
    QMutexLocker lock(&m_triesMutex);
    return DueLocked(id);
}

void BrovClientPrivate::ForgetTries(qint64 id)
{
    {
        QMutexLocker lock(&m_triesMutex);
        m_tries.remove(id);
    }
    m_listedPlaces->forget(id);
}

void BrovClientPrivate::OnAspProgress(BrovTransTask task, BrovProgress progress)
{
    emit SigTaskProgress(task, progress);
}

void BrovClientPrivate::SlotRetrans(BrovTransTask task, QString reason)
{
    if (!task.stConfig.bRetrans || !m_bActive)
        return;
    const BrovTransConfig& config = task.stConfig;
    const QString description = (task.eType == CT_DOWNLOAD || task.eType == CT_UPLOAD)
        ? QStringLiteral("Type=%1 Name=%2 SourcePath=%3 TargetPath=%4 UserPath=%5 Id=%6")
              .arg(int(task.eType))
              .arg(task.strFileName, task.strSourcePath, task.strTargetPath, config.strUserPath, config.strId)
        : QStringLiteral("Type=%1 TargetPath=%2 UserPath=%3 Id=%4")
              .arg(int(task.eType))
              .arg(task.strTargetPath, config.strUserPath, config.strId);
    LOG_WARN(
        QStringLiteral("task retrans from %1 retryNum:%2 by %3").arg(log_mask::errorText(reason), BrovTriesText(config.retryNum), description));

    if (task.stConfig.retryNum <= 0) {
        ForgetTries(task.nId);
        emit SigFailure(task);
        return;
    }
    --task.stConfig.retryNum;
    DispatchTransTask(task);
    emit SigRetrans(task);
}

namespace {

bool StaysBelow(const QString& root, const QString& path)
{
    const QString base = QDir::cleanPath(root);
    const QString clean = QDir::cleanPath(path);
    return clean.startsWith(base == QLatin1String("/") ? base : base + QLatin1Char('/'));
}

} // namespace

// Every entry ends as a task or a local folder: an entry the client does not
// fetch (a name it will not write, a path that leaves the folder, a folder
// it cannot make) is announced as a download that fails at once naming it.
void BrovClientPrivate::SlotListDirEnd(QMap<QString, QString> page, BrovTransTask listTask)
{
    QList<BrovTransTask> created;
    QList<BrovTransTask> known;
    for (auto it = page.cbegin(); it != page.cend(); ++it) {
        const QString& key = it.key();
        const bool isFile = it.value() == BROV::Value::file;
        // A listing key comes from the server: it must name a path strictly
        // below the listed folder, by names the client writes.
        QString refusal = BROV::BrovBase::listingKeyRefusal(key);
        if (refusal.isEmpty() && !StaysBelow(listTask.strTargetPath, listTask.strTargetPath + key))
            refusal
                = QStringLiteral("%1 is not fetched: it leaves the listed folder").arg(BROV::BrovBase::printable(key));
        if (refusal.isEmpty() && !isFile) {
            int error = 0;
            if (!BROV::FolderFd::openPath(listTask.strTargetPath + key, true, &error).isOpen())
                refusal = QStringLiteral("%1 is not fetched: the folder cannot be made (%2)")
                              .arg(BROV::BrovBase::printable(key), QString::fromLocal8Bit(std::strerror(error)));
        }
        // One local file for two listed names where the disk folds case.
        if (refusal.isEmpty() && isFile)
            refusal = m_listedPlaces->take(listTask.nId, listTask.strTargetPath, listTask.strTargetPath + key);
        if (isFile || !refusal.isEmpty()) {
            const int slash = key.lastIndexOf(QLatin1Char('/'));
            const QString fileName = key.mid(slash + 1);

            BrovTransTask task = listTask;
            task.nId = NewTaskId();
            task.eType = CT_DOWNLOAD;
            task.strFileName = fileName;
            // Plain paths: what the user reads and what every method sends.
            if (slash > 0) {
                task.strSourcePath = BROV::BrovBase::pathJoin(listTask.strSourcePath, key.left(slash));
                task.strTargetPath = BROV::BrovBase::pathJoin(listTask.strTargetPath, key.left(slash));
            }
            if (!refusal.isEmpty()) {
                LOG_WARN(QStringLiteral("listing entry refused: %1").arg(refusal));
                task.strError = refusal;
                RefuseTask(task.nId, refusal);
                created.append(task);
            } else if (FindTask(task).nId != -1) {
                known.append(task);
            } else {
                created.append(task);
            }
        }
        if (!m_bActive)
            return;
    }
    if (!known.isEmpty() && m_bActive)
        emit SigExistTasks(known);
    if (!created.isEmpty() && m_bActive)
        emit SigCreate(created, CT_DOWNLOAD);
}
