// Dispatcher: starting sessions and ending them.

#include "brov_c_p.h"

#include "brov_c_request.h"
#include "brov_cnew_aspera.h"
#include "brov_ftp_request.h"
#include "brov_log.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDebug>
#include <QUuid>

#include <utility>

#define LOG_DEBUG(text) BROV_LOG(Debug, "brov_c_p", text)
#define LOG_WARN(text) BROV_LOG(Warn, "brov_c_p", text)

namespace {

QString NewSessionId()
{
    return QString::fromLatin1(
        QCryptographicHash::hash(QUuid::createUuid().toByteArray(), QCryptographicHash::Md5).toHex());
}

QString DirectionName(BROVCMDTYPE eType)
{
    return eType == CT_UPLOAD ? QStringLiteral("Upload") : QStringLiteral("Download");
}

// How long shutdown waits for all session threads together once their
// transfers were stopped.
constexpr int kShutdownWaitMs = 10000;

std::atomic<int> s_sessionRemovalDelayForTestMs{0};

} // namespace

void BrovClientPrivate::SetSessionRemovalDelayForTest(int ms)
{
    s_sessionRemovalDelayForTestMs = ms;
}

// ---------------------------------------------------------------------------
// The session tables
// ---------------------------------------------------------------------------

void BrovClientPrivate::AddSessionLocked(const QString& id, std::unique_ptr<QThread> thread, const SessionInfo& info)
{
    m_SessionThreadH[id] = std::move(thread);
    m_sessionInfo[id] = info;
    m_sessionInfo[id].launched.start();
    QMutexLocker lock(&m_reportMutex);
    m_reports[id] = BrovSessionReport();
}

bool BrovClientPrivate::LaunchSession(
    const QString& id, QObject* session, const SessionInfo& info, const std::function<void()>& registerLocked)
{
    QMutexLocker lock(&m_sessionMutex);
    if (!m_bActive) {
        // Shutting down: a thread started now would outlive the library.
        LOG_DEBUG(QStringLiteral("session %1 not started: the library is shutting down").arg(id));
        delete session;
        return false;
    }
    auto thread = std::make_unique<QThread>();
    session->moveToThread(thread.get());
    thread->start();
    AddSessionLocked(id, std::move(thread), info);
    registerLocked();
    return true;
}

std::unique_ptr<QThread> BrovClientPrivate::TakeSessionLocked(const QString& id)
{
    auto drop = [&](auto& table, const char* name) {
        if (!table.contains(id))
            return false;
        if (QObject* s = table.take(id))
            s->deleteLater(); // runs in the session's thread, at the latest as it finishes
        LOG_DEBUG(QStringLiteral("deleted %1.count:%2").arg(QLatin1String(name)).arg(table.size()));
        return true;
    };
    drop(m_BrovUploadSessionH, "m_BrovUploadSessionH") || drop(m_BrovDownloadSessionH, "m_BrovDownloadSessionH")
        || drop(m_FtpUploadSessionH, "m_FtpUploadSessionH") || drop(m_FtpDownloadSessionH, "m_FtpDownloadSessionH")
        || drop(m_AsperaUploadSessionH, "m_AsperaUploadSessionH")
        || drop(m_AsperaDownloadSessionH, "m_AsperaDownloadSessionH");
    m_sessionInfo.remove(id);
    {
        QMutexLocker lock(&m_reportMutex);
        m_reports.remove(id);
    }
    const auto it = m_SessionThreadH.find(id);
    if (it == m_SessionThreadH.end())
        return nullptr;
    std::unique_ptr<QThread> thread = std::move(it->second);
    m_SessionThreadH.erase(it);
    LOG_DEBUG(QStringLiteral("deleted m_SessionThreadH.count:%1").arg(m_SessionThreadH.size()));
    return thread;
}

void BrovClientPrivate::JoinSessionThread(std::unique_ptr<QThread> thread)
{
    if (!thread)
        return;
    // The session's deferred deletion runs as its thread finishes.
    thread->quit();
    thread->wait();
}

void BrovClientPrivate::RemoveSession(const QString& id)
{
    std::unique_ptr<QThread> thread;
    {
        QMutexLocker lock(&m_sessionMutex);
        if (s_sessionRemovalDelayForTestMs > 0 && m_sessionInfo.contains(id)) {
            lock.unlock();
            QThread::msleep(s_sessionRemovalDelayForTestMs);
            lock.relock();
        }
        thread = TakeSessionLocked(id);
    }
    {
        QMutexLocker lock(&m_retireMutex);
        m_retiring.remove(id);
    }
    if (!thread)
        return;
    JoinSessionThread(std::move(thread));
    // Everything the session sent before its thread ended is queued here
    // already: a task it reported is out of the running list by the time
    // this runs, and what is left there it took and never reported.
    QMetaObject::invokeMethod(
        this, [this, id]() { GiveBackTasksOf(id); }, Qt::QueuedConnection);
    // Its slot is free now: the tasks behind a task that failed for good
    // need not wait for the next pass.
    if (std::exchange(m_checkOnSessionEnd, false))
        QueueCheckQueues();
}

void BrovClientPrivate::GiveBackTasksOf(const QString& sessionId)
{
    for (BrovTaskQueue* queue : {&m_uploads, &m_downloads, &m_mkdirs, &m_listdirs}) {
        QList<BrovTransTask> held;
        {
            QMutexLocker lock(&queue->_runningMutex);
            for (int i = queue->_runningTask.size() - 1; i >= 0; --i) {
                const qint64 taskId = queue->_runningTask.at(i).nId;
                const auto owner = queue->_runningOwner.constFind(taskId);
                if (owner == queue->_runningOwner.cend() || *owner != sessionId)
                    continue;
                queue->_runningOwner.erase(owner);
                held.prepend(queue->_runningTask.takeAt(i));
            }
        }
        if (held.isEmpty() || !m_bActive)
            continue;
        for (const BrovTransTask& task : qAsConst(held))
            LOG_WARN(QStringLiteral("task %1 given back: session %2 ended without reporting it")
                         .arg(task.strFileName, sessionId));
        // As if never taken: it keeps its place and its tries.
        QMutexLocker lock(&queue->_waitingMutex);
        queue->_waitingTask = held + queue->_waitingTask;
    }
}

void BrovClientPrivate::PublishSessionReport(const QString& sessionId, const BrovSessionReport& report)
{
    QMutexLocker lock(&m_reportMutex);
    const auto it = m_reports.find(sessionId);
    if (it != m_reports.end())
        *it = report;
}

// ---------------------------------------------------------------------------
// Telling one session (queued: each call runs in the session's own thread;
// a call to a session deleted meanwhile is dropped with it)
// ---------------------------------------------------------------------------

namespace {

template <typename Session, typename Call>
void Post(Session* session, Call call)
{
    QMetaObject::invokeMethod(
        session, [session, call]() { call(session); }, Qt::QueuedConnection);
}

// What each kind of session does when the library shuts down.
void StopForShutdown(BrovRequest* s, const QString& id)
{
    s->DetachFromDispatcher();
    s->OnCancelThread(id);
}
void StopForShutdown(BrovFtpRequest* s, const QString& id)
{
    s->OnCancelThread(id);
}
void StopForShutdown(qor_asperaNew* s, const QString&)
{
    s->closeJob(true);
}

} // namespace

template <typename Call>
bool BrovClientPrivate::WithSessionLocked(const QString& id, Call call) const
{
    if (BrovRequest* s = m_BrovUploadSessionH.value(id, m_BrovDownloadSessionH.value(id))) {
        call(s);
        return true;
    }
    if (BrovFtpRequest* s = m_FtpUploadSessionH.value(id, m_FtpDownloadSessionH.value(id))) {
        call(s);
        return true;
    }
    if (qor_asperaNew* s = m_AsperaUploadSessionH.value(id, m_AsperaDownloadSessionH.value(id))) {
        call(s);
        return true;
    }
    return false;
}

bool BrovClientPrivate::PostPauseLocked(const QString& id, const BrovTransTask& task, bool bCancel)
{
    return WithSessionLocked(id, [&](auto* session) {
        Post(session, [task, bCancel](auto* s) {
            if (bCancel)
                s->OnCancel(task);
            else
                s->OnPause(task);
        });
    });
}

void BrovClientPrivate::PostCancelThreadLocked(const QString& id)
{
    WithSessionLocked(id, [&](auto* session) { Post(session, [id](auto* s) { s->OnCancelThread(id); }); });
}

void BrovClientPrivate::PostStalledLocked(const QString& id)
{
    WithSessionLocked(id, [&](auto* session) { Post(session, [id](auto* s) { s->OnStalled(id); }); });
}

void BrovClientPrivate::PostParamsLocked(
    const QString& id, const BrovTransTask& task, const BrovTransConfig& config, uint nCount)
{
    WithSessionLocked(id, [&](auto* session) {
        Post(session, [task, config, nCount](auto* s) { s->ApplyBrovParams(task, config, nCount); });
    });
}

bool BrovClientPrivate::PostShutdownLocked(const QString& id)
{
    return WithSessionLocked(id, [&](auto* session) {
        Post(session, [id](auto* s) {
            StopForShutdown(s, id);
            s->deleteLater();
            // Ends the session's event loop after this call; the deletion
            // runs as the thread finishes.
            s->thread()->quit();
        });
    });
}

// ---------------------------------------------------------------------------
// Starting sessions
// ---------------------------------------------------------------------------

void BrovClientPrivate::startBrovTransfer(BROVCMDTYPE eType, const BrovTransConfig& config, BrovClientPrivate* owner)
{
    const QString id = NewSessionId();
    bool created = false;
    // Deletes itself in its own thread (TakeSessionLocked, PostShutdownLocked).
    auto* session = new BrovRequest(id, eType, config, owner, &created, m_mac);

    connect(session, &BrovRequest::SigNewFinished, this, &BrovClientPrivate::SlotNewFinished);
    connect(session, &BrovRequest::SigCreateDone, this, &BrovClientPrivate::OnCreateDone);
    connect(session, &BrovRequest::SigCreateFailed, this, &BrovClientPrivate::OnCreateFailed);
    connect(session, &BrovRequest::SigListPage, this, &BrovClientPrivate::SlotListDirEnd);

    const bool launched = LaunchSession(id, session, SessionInfo{eType, TM_BROV, config}, [&] {
        (eType == CT_UPLOAD ? m_BrovUploadSessionH : m_BrovDownloadSessionH)[id] = session;
        Post(session, [id](BrovRequest* s) { s->startBrovReqTransfer(id); });
    });
    if (!launched)
        return;
    LOG_DEBUG(QStringLiteral("Starting to create brov session(%2): %1").arg(DirectionName(eType), id));
}

void BrovClientPrivate::startFtpTransfer(BROVCMDTYPE eType, const BrovTransConfig& config, BrovClientPrivate* owner)
{
    const QString id = NewSessionId();
    // Deletes itself in its own thread (TakeSessionLocked, PostShutdownLocked).
    auto* session = new BrovFtpRequest(id, eType, config, owner, m_mac);

    connect(session, &BrovFtpRequest::SigNewFinished, this, &BrovClientPrivate::SlotNewFinishedFtp);
    connect(session, &BrovFtpRequest::SigCreateDone, this, &BrovClientPrivate::OnCreateDone);
    connect(session, &BrovFtpRequest::SigCreateFailed, this, &BrovClientPrivate::OnCreateFailed);

    const bool launched = LaunchSession(id, session, SessionInfo{eType, TM_FTP, config}, [&] {
        (eType == CT_UPLOAD ? m_FtpUploadSessionH : m_FtpDownloadSessionH)[id] = session;
        Post(session, [id](BrovFtpRequest* s) { s->startFtpReqTransfer(id); });
    });
    if (!launched)
        return;
    LOG_DEBUG(QStringLiteral("Starting to create FTP session(%2): %1").arg(DirectionName(eType), id));
}

void BrovClientPrivate::OnCreateDone(QString sessionId)
{
    SessionUp(sessionId);
}

void BrovClientPrivate::OnCreateFailed(QString sessionId)
{
    LOG_DEBUG(QStringLiteral("Starting to delete session:%1").arg(sessionId));
    {
        QMutexLocker lock(&m_sessionMutex);
        if (m_BrovUploadSessionH.contains(sessionId))
            qDebug() << "create failed: " << sessionId;
    }
    RemoveSession(sessionId);
}

// Shutdown of every session. Each session is told, in its own thread, to
// stop its transfer (UDT sockets close, so blocked transfers return), to
// delete itself and to end its thread. A UDT session still in its start is
// blocked in its thread: it is interrupted from here first. The threads are
// waited for with one overall bound and no lock held: a thread that does not
// end is logged and left running rather than blocking the host forever.
void BrovClientPrivate::closeAsperaSession()
{
    std::map<QString, std::unique_ptr<QThread>> threads;
    {
        QMutexLocker lock(&m_sessionMutex);
        for (const auto& entry : m_SessionThreadH) {
            // Alive: its deletion is posted only below.
            if (BrovRequest* s = m_BrovUploadSessionH.value(entry.first, m_BrovDownloadSessionH.value(entry.first)))
                s->InterruptStart();
            if (!PostShutdownLocked(entry.first) && entry.second)
                entry.second->quit();
        }
        m_BrovUploadSessionH.clear();
        m_BrovDownloadSessionH.clear();
        m_FtpUploadSessionH.clear();
        m_FtpDownloadSessionH.clear();
        m_AsperaUploadSessionH.clear();
        m_AsperaDownloadSessionH.clear();
        m_sessionInfo.clear();
        threads.swap(m_SessionThreadH);
    }
    {
        QMutexLocker lock(&m_reportMutex);
        m_reports.clear();
    }
    for (const auto& entry : threads) {
        // An FTP session blocked in its log-in wait gives up on this.
        if (entry.second)
            entry.second->requestInterruption();
    }
    QDeadlineTimer deadline(kShutdownWaitMs);
    for (auto& entry : threads) {
        if (entry.second && !entry.second->wait(deadline)) {
            LOG_WARN(QStringLiteral("session thread %1 did not end within %2 ms; left running")
                         .arg(entry.first)
                         .arg(kShutdownWaitMs));
            // Destroying a running QThread ends the process: it is left be.
            entry.second.release();
        }
    }
}
