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

#include <algorithm>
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
    // The job zeroes the counters as it begins the order.
    const int at = FlightIndexLocked(m_current);
    m_progress.nId = m_current;
    m_progress.eType = at >= 0 ? m_flight.at(at).task.eType : m_eType;
    m_progress.dRate = 0.0;
    m_progress.nOffset = 0;
    m_progress.nTotal = 0;
    m_progress.nStatus = 0;
    m_progress.strError.clear();
}

int BrovFtpRequest::FlightIndexLocked(qint64 id) const
{
    for (int i = 0; i < m_flight.size(); ++i) {
        if (m_flight.at(i).task.nId == id)
            return i;
    }
    return -1;
}

int BrovFtpRequest::OnWireLocked() const
{
    return int(std::count_if(m_flight.cbegin(), m_flight.cend(), [](const Flight& f) { return !f.offWire; }));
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
    if (m_flight.isEmpty())
        return false;
    // The task the counters count, else the oldest in flight.
    const int at = FlightIndexLocked(m_current);
    out = m_flight.at(at >= 0 ? at : 0).task;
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
    connect(m_job.get(), &FtpJob::SigOrderBegun, this, &BrovFtpRequest::OnOrderBegun);
    connect(m_job.get(), &FtpJob::SigWantNext, this, &BrovFtpRequest::OnWantNext);
    connect(m_job.get(), &FtpJob::SigOrderOffWire, this, &BrovFtpRequest::OnOrderOffWire);
    m_job->SetProgress(&m_counters.rate, &m_counters.done, &m_counters.total, &m_counters.status);
    if (m_client)
        m_client->SessionHeartbeat(m_config.strId);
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
    if (!m_bIsRunning)
        return Occupied;
    int inFlight = 0;
    int onWire = 0;
    {
        QMutexLocker lock(&m_mutex);
        inFlight = m_flight.size();
        onWire = OnWireLocked();
    }
    // Once it failed a task or asked to be removed, the session takes no
    // task: its removal may come while the task runs, and nobody would hear
    // of it. The tasks in flight end first.
    if (m_bEnding || m_bSwitchProtocol || m_bCancelThread || m_givenBack
        || (m_status & (SS_PAUSE | SS_CANCEL | SS_FAILED_CODE))) {
        if (inFlight == 0)
            EndSession();
        return Occupied;
    }
    // Proven alive before a task is handed to it: a server that closed the
    // idle connection (its idle time-out) has logged the job out, and the
    // session ends without a task, which costs none a try.
    if (!m_job || !m_job->isValid()) {
        if (inFlight > 0)
            return Occupied; // the job reports them first
        RLOG(Debug, QStringLiteral("the FTP connection is gone; the session ends. sessionId:%1").arg(m_sessionId));
        EndSession();
        return Occupied;
    }
    // One order on the connection, and one more behind it once the job asked.
    if (onWire >= 2 || inFlight >= kMaxInFlight || (onWire == 1 && !m_wantNext))
        return Occupied;

    BrovTransTask task;
    // Only tasks for the server and user this session is logged in to.
    if (m_client && m_client->GetTask(m_eType, task, m_method, &m_config, m_sessionId)) {
        FtpTransInfo order;
        {
            QMutexLocker lock(&m_mutex);
            Flight flight;
            flight.task = task;
            flight.task.nStartCount = 1;
            flight.satIdle = inFlight == 0 && m_alive.elapsed() >= BrovFailure::kIdleMs;
            const bool download = m_eType == CT_DOWNLOAD;
            order.cmdType = download ? CT_DOWNLOAD : CT_UPLOAD;
            order.localDir = download ? task.strTargetPath : task.strSourcePath;
            order.remoteDir = download ? task.strSourcePath : task.strTargetPath;
            order.fileName = task.strFileName;
            if (download)
                BROV::BrovBase::splitRemoteName(order.remoteDir, order.fileName);
            order.verify = VerifyText(task.stConfig.nVerify);
            const bool startOver = TakeStartOver(flight.task.nStatus);
            order.replace = task.stConfig.bReplace || startOver;
            order.order = task.nId;
            m_flight.append(flight);
            if (inFlight == 0) {
                // Shown until the job begins it.
                m_current = task.nId;
                ResetProgressLocked();
            }
        }
        if (onWire == 1)
            m_wantNext = false;
        m_nTickCount = 0;
        m_status = SS_BEGUN;
        m_job->LaunchTransfer(order);
        PublishReport();
        RLOG(Debug,
            QStringLiteral("start %1 m_status:%2 fileName:%3 sessionId:%4 in flight:%5")
                .arg(m_eType == CT_DOWNLOAD ? QStringLiteral("download") : QStringLiteral("upload"))
                .arg(uint(m_status))
                .arg(task.strFileName, m_sessionId)
                .arg(inFlight + 1));
        return Taken;
    }
    return NoTask;
}

void BrovFtpRequest::EndSession()
{
    m_bEnding = true;
    emit SigCreateFailed(m_sessionId);
}

void BrovFtpRequest::OnOrderBegun(qint64 order)
{
    m_wantNext = false;
    {
        QMutexLocker lock(&m_mutex);
        if (FlightIndexLocked(order) < 0)
            return;
        m_current = order;
        ResetProgressLocked();
    }
    PublishReport();
}

void BrovFtpRequest::OnWantNext()
{
    m_wantNext = true;
    TakeTask();
}

void BrovFtpRequest::OnOrderOffWire(qint64 order)
{
    {
        QMutexLocker lock(&m_mutex);
        const int at = FlightIndexLocked(order);
        if (at < 0)
            return;
        m_flight[at].offWire = true;
    }
    TakeTask();
}

void BrovFtpRequest::OnFileComplete(FtpOrderResult result)
{
    QMutexLocker lock(&m_mutex);
    // Only a task in flight has a result to report.
    const int at = FlightIndexLocked(result.order);
    if (at < 0)
        return;
    const Flight flight = m_flight.takeAt(at);
    const bool ok = result.ok;
    const bool stopped = flight.marks & (SS_PAUSE | SS_CANCEL);
    if (!ok && !result.begun && !stopped) {
        // Nothing of it was asked of the server: as if never taken. The
        // session ends, and the dispatcher gives it back with its tries.
        m_givenBack = true;
        lock.unlock();
        RLOG(Debug,
            QStringLiteral("%1 given back unbegun: %2 sessionId:%3")
                .arg(flight.task.strFileName, log_mask::errorText(result.error), m_sessionId));
        PublishReport();
        QMetaObject::invokeMethod(this, &BrovFtpRequest::TakeTaskNow, Qt::QueuedConnection);
        return;
    }

    BrovTransTask task = flight.task;
    task.nTotalSize = result.total;
    task.stConfig.bRetrans = false;
    int code = 0;
    if (ok) {
        m_status |= SS_FINISHED;
        code = SS_FINISHED;
        RLOG(Debug,
            QStringLiteral("OnFileComplete success m_status:%1 fileName:%2 sessionId:%3")
                .arg(uint(m_status))
                .arg(task.strFileName, m_sessionId));
    } else {
        task.stConfig.bRetrans = !stopped;
        EndTry(task.nStatus, result.sourceChanged);
        m_status |= SS_FAILED_CODE;
        code = SS_FAILED_CODE;
        RLOG(Debug,
            QStringLiteral("OnFileComplete failed m_status:%1 bRetrans:%2 retryNum:%3 fileName:%4 sessionId:%5")
                .arg(uint(m_status))
                .arg(int(task.stConfig.bRetrans))
                .arg(task.stConfig.retryNum)
                .arg(task.strFileName, m_sessionId));
    }
    qCDebug(lcQorFtp) << "finished transfer in ftp: " << task.strFileName;
    QString reason = result.error;
    QString failure = result.failure;
    if (!ok && flight.stalled) {
        reason = BrovStallWatch::StallReason();
        failure = QLatin1String(BROV::Failure::stalled);
    }
    const BrovFailureClass failureClass = BrovFailure::ClassOf(failure, flight.satIdle);
    if (ok)
        m_alive.restart();
    BrovProgress progress;
    progress.nId = task.nId;
    progress.eType = task.eType;
    progress.nStatus = code;
    progress.nOffset = result.done;
    progress.nTotal = result.total;
    progress.dRate = result.order == m_current ? double(m_counters.rate) : 0.0;
    progress.strNote
        = ok ? FinishedNote(result.skipped, result.resumedAt) : FailedTryNote(result.resumedAt, progress.nOffset);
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
    StopTask(task.nId, SS_PAUSE, SS_PAUSE | SS_CANCEL, QStringLiteral("begin pause end because:pausing..."),
        QStringLiteral("begin pause end... sessionId:%1"));
}

// A task being paused can still be cancelled.
void BrovFtpRequest::OnCancel(BrovTransTask task)
{
    StopTask(task.nId, SS_CANCEL, SS_CANCEL, QStringLiteral("begin cancel end because:canceling..."),
        QStringLiteral("begin cancel end ... sessionId:%1"));
}

void BrovFtpRequest::StopTask(qint64 id, int bit, int refusedBy, const QString& refusal, const QString& done)
{
    {
        QMutexLocker lock(&m_mutex);
        const int at = m_bIsRunning ? FlightIndexLocked(id) : -1;
        if (at < 0)
            return;
        Flight& flight = m_flight[at];
        if (flight.marks & refusedBy) {
            lock.unlock();
            RLOG(Warn, refusal);
            return;
        }
        flight.marks |= bit;
        flight.task.stConfig.bRetrans = false;
    }
    // The session ends once its flight is over.
    m_status |= bit;
    if (m_job)
        m_job->WithdrawOrder(id);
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
        // The task on the connection is the one stopped; one waiting behind
        // it comes back unbegun, a landing one lands.
        QMutexLocker lock(&m_mutex);
        const int at = FlightIndexLocked(m_current);
        if (at >= 0 && !m_flight.at(at).offWire) {
            Flight& flight = m_flight[at];
            if (giveTryBack)
                GiveTryBack(flight.task.stConfig.retryNum);
            flight.stalled = !giveTryBack;
        }
    }
    m_bCancelThread = true;
    if (m_job)
        m_job->LaunchClose(true);
    RLOG(Debug, QStringLiteral("Cancel thread and stop ftp session %1").arg(m_sessionId));
}

void BrovFtpRequest::ApplyBrovParams(BrovTransTask task, BrovTransConfig config, uint nCount)
{
    QMutexLocker lock(&m_mutex);
    const int at = FlightIndexLocked(task.nId);
    if (at < 0 || config.strId != m_flight.at(at).task.stConfig.strId || !m_job || !m_job->isValid())
        return;
    BrovTransTask& held = m_flight[at].task;
    const TransferMethod method = m_eType == CT_UPLOAD ? config.eUploadMethod : config.eDownloadMethod;
    if (method != m_method) {
        m_bSwitchProtocol = true;
        qCDebug(lcQorFtp) << "Current protocol" << int(m_method) << "switch to" << int(method);
        RLOG(Debug,
            QStringLiteral("FTP ApplyBrovParams After task %1, protocol %2 switch to %3 sessionId:%4")
                .arg(held.strFileName)
                .arg(int(m_method))
                .arg(int(method))
                .arg(m_sessionId));
        return;
    }
    m_job->SetBrovConfig(config);
    const qint64 retries = held.stConfig.retryNum;
    held.stConfig = config;
    held.stConfig.retryNum = retries;
    qCDebug(lcQorFtp) << "BrovFtpRequest::ApplyBrovParams nCount:" << nCount;
    RLOG(Debug, QStringLiteral("FTP ApplyBrovParams nCount:%1 sessionId:%2").arg(nCount).arg(m_sessionId));
}
