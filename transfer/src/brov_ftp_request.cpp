#include "brov_ftp_request.h"
#include "brov_finished_note.h"

#include "brov_c_p.h"
#include "brov_ftp_job.h"
#include "brov_log.h"
#include "brov_progress_watch.h"
#include "log_mask_qt.h"
#include "qftplog.h"

#include <brov_base.h>

#include <QDebug>
#include <QThread>
#include <QTimer>

#define RLOG(level, text)                                                                                              \
    BROV_LOG(level, "brov_c_ftprequest", QStringLiteral(" ftp request:%1 %2").arg(quintptr(this)).arg(text))

namespace {

constexpr int kTickMs = 100;
constexpr int kIdleTicks = 18000; // 30 minutes of 100 ms ticks
std::atomic<int> s_idleTicks{kIdleTicks};
std::atomic<int> s_tickMs{kTickMs};

} // namespace

void BrovFtpRequest::SetIdleTicksForTest(int ticks)
{
    s_idleTicks = ticks > 0 ? ticks : kIdleTicks;
}

void BrovFtpRequest::SetTickForTest(int ms)
{
    s_tickMs = ms > 0 ? ms : kTickMs;
}

void FtpJobRelease::operator()(FtpJob* job) const
{
    job->Release();
}

BrovFtpRequest::BrovFtpRequest(
    QString sessionId, BROVCMDTYPE eType, BrovTransConfig config, BrovClientPrivate* dispatcher, QString mac)
    : QObject(nullptr)
    , m_sessionId(std::move(sessionId))
    , m_eType(eType)
    , m_config(std::move(config))
    , m_client(dispatcher)
    , m_mac(std::move(mac))
{ }

// Runs in the session's thread (deleteLater, or as that thread finishes).
BrovFtpRequest::~BrovFtpRequest()
{
    disconnect(this, nullptr, this, nullptr);
    if (m_timer) {
        disconnect(m_timer.get(), &QTimer::timeout, this, &BrovFtpRequest::CheckTransFinished);
        m_timer->stop();
        m_timer.reset();
    }
    ReleaseJob();
}

QString BrovFtpRequest::VerifyText(int nVerify)
{
    return nVerify >= 1 && nVerify <= 3 ? QStringLiteral("fileattr") : QStringLiteral("false");
}

bool BrovFtpRequest::ReleaseJob()
{
    m_job.reset();
    return true;
}

void BrovFtpRequest::ResetProgressLocked()
{
    m_progress.nId = m_task.nId;
    m_progress.eType = m_task.eType;
    m_progress.dRate = 0.0;
    m_progress.nOffset = 0;
    m_progress.nTotal = 0;
    m_progress.nStatus = 0;
    m_progress.strError.clear();
    m_counters.rate = 0.0;
    m_counters.done = 0;
    m_counters.total = 0;
    m_counters.status = 0;
}

int BrovFtpRequest::StatusCode() const
{
    return BrovStatusCode(m_status);
}

BrovProgress BrovFtpRequest::ProgressLocked(int statusCode)
{
    m_progress.nStatus = statusCode;
    BrovProgress copy = m_progress;
    copy.dRate = m_counters.rate;
    copy.nOffset = m_counters.done;
    copy.nTotal = m_counters.total;
    return copy;
}

bool BrovFtpRequest::GetCurrentTask(BrovTransTask& out)
{
    QMutexLocker lock(&m_mutex);
    if (!m_bBusy)
        return false;
    out = m_task;
    return true;
}

BrovProgress BrovFtpRequest::GetProgress()
{
    QMutexLocker lock(&m_mutex);
    return ProgressLocked(StatusCode());
}

// ---------------------------------------------------------------------------
// Start

void BrovFtpRequest::startFtpReqTransfer(QString sessionId)
{
    if (sessionId == m_sessionId)
        RLOG(Debug,
            QStringLiteral("startFtpReqTransfer start! m_bIsRunning:%1 sessionId:%2")
                .arg(int(m_bIsRunning))
                .arg(sessionId));
    if (m_bIsRunning || sessionId != m_sessionId)
        return;

    if (!applyJob()) {
        RLOG(Debug, QStringLiteral("startFtpReqTransfer FTP applyJob failed... sessionId:%1").arg(m_sessionId));
        const QString reason = m_job ? m_job->ErrorText() : QString();
        const QString failure = m_job ? m_job->FailureCode() : QString();
        ReleaseJob();
        // A server that replied (a 421 greeting, say) is there: its failed
        // starts are its outage, not a wrong address.
        const bool answered = failure.startsWith(QLatin1String("ftp:"));
        if (m_client && answered)
            m_client->ServerAnswered(TM_FTP, m_config);
        // A reply the table does not know is the server's refusal; any
        // other unknown end of the log-in (a connection the engine lost)
        // is its outage.
        BrovFailureClass failureClass = BrovFailure::ClassOf(failure);
        if (failureClass == BrovFailureClass::Unknown && !answered)
            failureClass = BrovFailureClass::Unreachable;
        // Shutdown does not wait for a log-in: nothing to tell then.
        if (!QThread::currentThread()->isInterruptionRequested())
            ReportLoginFailure(reason, failureClass);
        EndSession();
        return;
    }
    RLOG(Debug, QStringLiteral("startFtpReqTransfer FTP applyJob success. sessionId:%1").arg(m_sessionId));

    connect(m_job.get(), &FtpJob::SigFileComplete, this, &BrovFtpRequest::OnFileComplete);
    m_job->SetProgress(&m_counters.rate, &m_counters.done, &m_counters.total, &m_counters.status);
    if (m_client)
        m_client->SessionHeartbeat(m_config.strId);
    {
        QMutexLocker lock(&m_mutex); // the dispatcher reads it (GetCurrentTask)
        m_bBusy = false;
    }
    m_bIsRunning = true;
    m_alive.start();

    m_timer = std::make_unique<QTimer>();
    connect(m_timer.get(), &QTimer::timeout, this, &BrovFtpRequest::CheckTransFinished);
    m_timer->start(s_tickMs);
    emit SigCreateDone(m_sessionId);
    // The first task is taken now, not on the first tick.
    QMetaObject::invokeMethod(this, &BrovFtpRequest::TakeTaskNow, Qt::QueuedConnection);
}

void BrovFtpRequest::ReportLoginFailure(const QString& reason, BrovFailureClass failure)
{
    // As a UDT session that cannot connect: a result without a task (id -1)
    // that carries why, so that the host learns it at once, and the
    // session's configuration, so that every task waiting for this server
    // and user loses a try.
    const QString text = reason.isEmpty() ? QStringLiteral("FTP log-in failed.") : reason;
    BrovTransTask none;
    none.stConfig = m_config;
    none.strError = text;
    BrovProgress progress;
    progress.eType = m_eType;
    progress.nStatus = SS_FAILED_CODE;
    progress.strError = text;
    emit SigNewFinished(none, false, progress, m_eType, text, int(failure));
}

bool BrovFtpRequest::applyJob()
{
    ReleaseJob();
    m_job.reset(new FtpJob());
    m_job->LaunchClose(false);
    m_job->SetBrovConfig(m_config);
    m_job->LaunchLogin();
    m_job->WaitLoginResult();
    RLOG(Debug, QStringLiteral("end WaitLoginResult()"));
    // Shutdown does not wait for a log-in to end.
    if (!m_job || !m_job->isValid() || QThread::currentThread()->isInterruptionRequested())
        return false;
    m_job->SetMacAddress(m_mac);
    return true;
}

// ---------------------------------------------------------------------------
// Polling and results

void BrovFtpRequest::PublishReport()
{
    BrovSessionReport report;
    report.busy = GetCurrentTask(report.task);
    report.progress = GetProgress();
    if (m_client)
        m_client->PublishSessionReport(m_sessionId, report);
}

void BrovFtpRequest::CheckTransFinished()
{
    PublishReport();
    if (TakeTask() != NoTask)
        return;
    if (m_nTickCount == 0)
        RLOG(Debug, QStringLiteral("start tickcount sessionId:%1").arg(m_sessionId));
    ++m_nTickCount;
    if (m_nTickCount >= s_idleTicks) {
        RLOG(Debug, QStringLiteral("start tickcount reach 18000 close sessionId:%1").arg(m_sessionId));
        EndSession();
    }
}

void BrovFtpRequest::TakeTaskNow()
{
    TakeTask();
}

BrovFtpRequest::Take BrovFtpRequest::TakeTask()
{
    if (!m_bIsRunning || m_bBusy)
        return Occupied;
    // Once it failed a task or asked to be removed, the session takes no
    // task: its removal may come while the task runs, and nobody would hear
    // of it.
    if (m_bEnding || m_bSwitchProtocol || m_bCancelThread || (m_status & (SS_PAUSE | SS_CANCEL | SS_FAILED_CODE))) {
        EndSession();
        return Occupied;
    }
    // Proven alive before a task is handed to it: a server that closed the
    // idle connection (its idle time-out) has logged the job out, and the
    // session ends without a task, which costs none a try.
    if (!m_job || !m_job->isValid()) {
        RLOG(Debug, QStringLiteral("the FTP connection is gone; the session ends. sessionId:%1").arg(m_sessionId));
        EndSession();
        return Occupied;
    }

    BrovTransTask task;
    // Only tasks for the server and user this session is logged in to.
    if (m_client && m_client->GetTask(m_eType, task, m_method, &m_config, m_sessionId)) {
        FtpTransInfo order;
        {
            QMutexLocker lock(&m_mutex);
            m_bBusy = true;
            m_task = task;
            m_task.nStartCount = 1;
            ResetProgressLocked();
            const bool download = m_eType == CT_DOWNLOAD;
            order.cmdType = download ? CT_DOWNLOAD : CT_UPLOAD;
            order.localDir = download ? m_task.strTargetPath : m_task.strSourcePath;
            order.remoteDir = download ? m_task.strSourcePath : m_task.strTargetPath;
            order.fileName = m_task.strFileName;
            if (download)
                BROV::BrovBase::splitRemoteName(order.remoteDir, order.fileName);
            order.verify = VerifyText(m_task.stConfig.nVerify);
            const bool startOver = TakeStartOver(m_task.nStatus);
            order.replace = m_task.stConfig.bReplace || startOver;
        }
        m_stalled = false;
        m_satIdle = m_alive.elapsed() >= BrovFailure::kIdleMs;
        m_nTickCount = 0;
        m_status = SS_BEGUN;
        m_job->LaunchTransfer(order);
        PublishReport();
        RLOG(Debug,
            QStringLiteral("start %1 m_status:%2 fileName:%3 sessionId:%4")
                .arg(m_eType == CT_DOWNLOAD ? QStringLiteral("download") : QStringLiteral("upload"))
                .arg(uint(m_status))
                .arg(task.strFileName, m_sessionId));
        return Taken;
    }
    return NoTask;
}

void BrovFtpRequest::EndSession()
{
    m_bEnding = true;
    emit SigCreateFailed(m_sessionId);
}

void BrovFtpRequest::OnFileComplete(QString fileName, bool ok)
{
    QMutexLocker lock(&m_mutex);
    // Only the task in flight has a result to report.
    // The order named a remote path with folders by its file's own name.
    QString folder;
    QString ordered = m_task.strFileName;
    if (m_eType == CT_DOWNLOAD)
        BROV::BrovBase::splitRemoteName(folder, ordered);
    if (!m_bBusy || fileName != ordered)
        return;

    m_task.nTotalSize = m_counters.total;
    m_task.stConfig.bRetrans = false;
    int code = 0;
    if (ok) {
        m_status |= SS_FINISHED;
        code = SS_FINISHED;
        RLOG(Debug,
            QStringLiteral("OnFileComplete success m_status:%1 fileName:%2 sessionId:%3")
                .arg(uint(m_status))
                .arg(fileName, m_sessionId));
    } else {
        m_task.stConfig.bRetrans = !(m_status & (SS_PAUSE | SS_CANCEL));
        EndTry(m_task.nStatus, m_job && m_job->SourceChanged());
        m_status |= SS_FAILED_CODE;
        code = SS_FAILED_CODE;
        RLOG(Debug,
            QStringLiteral("OnFileComplete failed m_status:%1 bRetrans:%2 retryNum:%3 fileName:%4 sessionId:%5")
                .arg(uint(m_status))
                .arg(int(m_task.stConfig.bRetrans))
                .arg(m_task.stConfig.retryNum)
                .arg(fileName, m_sessionId));
    }
    m_bBusy = false;
    qCDebug(lcQorFtp) << "finished transfer in ftp: " << m_task.strFileName;
    // A success carries no reason: the job's text is that of an earlier failure.
    QString reason = ok || !m_job ? QString() : m_job->ErrorText();
    QString failure = ok || !m_job ? QString() : m_job->FailureCode();
    if (!ok && m_stalled) {
        reason = BrovStallWatch::StallReason();
        failure = QLatin1String(BROV::Failure::stalled);
    }
    const BrovFailureClass failureClass = BrovFailure::ClassOf(failure, m_satIdle);
    if (ok)
        m_alive.restart();
    BrovTransTask task = m_task;
    BrovProgress progress = ProgressLocked(code);
    if (m_job) {
        // A put that went on within the order after a refusal moved bytes
        // of its own first: they are the run's as a broken try's are.
        const QList<QPair<qint64, qint64>> spans = m_job->MovedSpans();
        for (int i = 0; i + 1 < spans.size(); ++i)
            BROV::NoteBrokenTry(task, spans.at(i).first, spans.at(i).second);
        const QPair<qint64, qint64> last = spans.isEmpty() ? qMakePair(qint64(-1), qint64(-1)) : spans.last();
        progress.strNote = ok ? FinishedNote(m_job->Skipped(), last.first) : FailedTryNote(last.first, last.second);
    }
    lock.unlock();
    PublishReport();
    if (!ok)
        RLOG(Debug,
            QStringLiteral("task failed (%1): %2 sessionId:%3")
                .arg(BrovFailure::Name(failureClass), log_mask::errorText(reason), m_sessionId));
    emit SigNewFinished(task, ok, progress, m_eType, reason, int(failureClass));
    // The next file is taken the moment this one ended, not on the tick.
    QMetaObject::invokeMethod(this, &BrovFtpRequest::TakeTaskNow, Qt::QueuedConnection);
}

// ---------------------------------------------------------------------------
// Control

void BrovFtpRequest::OnPause(BrovTransTask task)
{
    bool mine = false;
    {
        QMutexLocker lock(&m_mutex);
        mine = m_bIsRunning && task.nId == m_task.nId;
    }
    if (mine)
        Pause();
}

void BrovFtpRequest::OnCancel(BrovTransTask task)
{
    bool mine = false;
    {
        QMutexLocker lock(&m_mutex);
        mine = m_bBusy && task.nId == m_task.nId;
    }
    if (mine)
        Cancel();
}

void BrovFtpRequest::Pause()
{
    StopTask(SS_PAUSE, SS_PAUSE | SS_CANCEL | SS_FINISHED, QStringLiteral("begin pause end because:pausing..."),
        QStringLiteral("begin pause end... sessionId:%1"));
}

// A task being paused can still be cancelled.
void BrovFtpRequest::Cancel()
{
    StopTask(SS_CANCEL, SS_CANCEL | SS_FINISHED, QStringLiteral("begin cancel end because:canceling..."),
        QStringLiteral("begin cancel end ... sessionId:%1"));
}

void BrovFtpRequest::StopTask(int bit, int refusedBy, const QString& refusal, const QString& done)
{
    if (m_status & refusedBy) {
        RLOG(Warn, refusal);
        return;
    }
    m_status |= bit;
    {
        QMutexLocker lock(&m_mutex);
        m_task.stConfig.bRetrans = false;
    }
    if (m_job)
        m_job->LaunchClose(true);
    RLOG(Debug, done.arg(m_sessionId));
}

void BrovFtpRequest::OnCancelThread(QString sessionId)
{
    if (sessionId == m_sessionId)
        StopSession(true);
}

void BrovFtpRequest::OnStalled(QString sessionId)
{
    if (sessionId == m_sessionId)
        StopSession(false);
}

void BrovFtpRequest::StopSession(bool giveTryBack)
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_bBusy && giveTryBack)
            GiveTryBack(m_task.stConfig.retryNum);
        m_stalled = m_bBusy && !giveTryBack;
    }
    m_bCancelThread = true;
    if (m_job)
        m_job->LaunchClose(true);
    RLOG(Debug, QStringLiteral("Cancel thread and stop ftp session %1").arg(m_sessionId));
}

void BrovFtpRequest::ApplyBrovParams(BrovTransTask task, BrovTransConfig config, uint nCount)
{
    QMutexLocker lock(&m_mutex);
    if (task.nId != m_task.nId || config.strId != m_task.stConfig.strId || !m_job || !m_job->isValid())
        return;
    const TransferMethod method = m_eType == CT_UPLOAD ? config.eUploadMethod : config.eDownloadMethod;
    if (method != m_method) {
        m_bSwitchProtocol = true;
        qCDebug(lcQorFtp) << "Current protocol" << int(m_method) << "switch to" << int(method);
        RLOG(Debug,
            QStringLiteral("FTP ApplyBrovParams After task %1, protocol %2 switch to %3 sessionId:%4")
                .arg(m_task.strFileName)
                .arg(int(m_method))
                .arg(int(method))
                .arg(m_sessionId));
        return;
    }
    m_job->SetBrovConfig(config);
    const qint64 retries = m_task.stConfig.retryNum;
    m_task.stConfig = config;
    m_task.stConfig.retryNum = retries;
    qCDebug(lcQorFtp) << "BrovFtpRequest::ApplyBrovParams nCount:" << nCount;
    RLOG(Debug, QStringLiteral("FTP ApplyBrovParams nCount:%1 sessionId:%2").arg(nCount).arg(m_sessionId));
}
