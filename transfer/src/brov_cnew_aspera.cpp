/*
 * Runs a session's file transfers through one persistent job of the FASP manager kit: the job is
 * launched once, then each task taken from the dispatcher is added to it as a source path, and its
 * result comes back through the callback object's signals. startPersistentTransfer builds the
 * locations and parameters and calls Launch; OnSessionRendy starts the tick, and each tick
 * publishes the report and calls Feed, which takes a task only while none is in flight. File
 * events end a task; session events, the ready deadline and stops end the session through
 * EndSession, after which its job's events are ignored.
 */
#include "brov_cnew_aspera.h"
#include "brov_remote_path.h"
#include "brov_finished_note.h"
#include "log_mask_qt.h"

#include "brov_c_p.h"
#include "brov_log.h"
#include "brov_progress_watch.h"
#include "brov_session_state.h"

#include <brov_asp_ins.h>
#include <brov_base.h>
#include <fasp_manager.h>

#include <QDeadlineTimer>
#include <QDebug>
#include <QFileInfo>
#include <QTimer>

using namespace Aspera::FaspManager;

#define LOG_DEBUG(text) BROV_LOG(Debug, "brov_cnew_aspera", text)
#define LOG_WARN(text) BROV_LOG(Warn, "brov_cnew_aspera", text)

namespace {

// Default tick period; with 18000 idle ticks it gives the 30-minute idle bound.
constexpr int kFeedIntervalMs = 100;
// Read when the tick timer starts, so a change applies only to sessions whose job becomes ready
// afterwards.
std::atomic<int> s_feedIntervalMs{kFeedIntervalMs};
// Counted only on ticks where Feed found no task; every take resets the count, so it bounds idle
// time, not the session's length.
int s_idleTicksLimit = 18000; // 30 minutes of 100 ms ticks
constexpr int kCloseWaitMs = 10000; // closeJob's wait for the session to go down
// Bound on the wait from LaunchJob to the kit's ready signal; OnReadyDeadline fails the start when
// it passes (120000 ms is two minutes).
int s_readyTimeoutMs = 120000;

// Converts text for the kit's std::string API with QString::toStdString, which encodes UTF-8.
std::string Kit(const QString& text)
{
    return text.toStdString();
}

// Cancel and stop go only to a job in one of these two states; stopPersistTransfer and closeJob
// leave a job in any other state alone.
bool Stoppable(job_state_e state)
{
    return state == JOB_STARTING || state == JOB_TRANSFERRING;
}

} // namespace

// Rate in units of 1024*1024 bits per second with millisecond stamps: it starts from the
// whole-file average since SetFileStart and, when earlier samples exist, is replaced by the rate
// over the last 20 s of samples; this sample is stored afterwards for the next call.
double AsperaRateWindow::Compute(quint64 stamp, quint64 windowBytes, quint64 doneBytes)
{
    double rate = 0.0;
    quint64 d = stamp - m_fileStart;
    if (d != 0)
        rate = double(doneBytes) * 8.0 * 1000.0 / double(d) / 1024.0 / 1024.0;
    if (!m_stamps.isEmpty() && !m_bytes.isEmpty()) {
        quint64 t0 = m_stamps.first();
        quint64 b0 = m_bytes.first();
        d = stamp - t0;
        // Drops samples more than 20000 ms older than this one; if all are dropped, the loop
        // breaks with t0 and b0 of the last one dropped, so the rate spans back to that sample.
        while (d > 20000) {
            m_stamps.removeFirst();
            m_bytes.removeFirst();
            if (m_stamps.isEmpty() || m_bytes.isEmpty())
                break;
            t0 = m_stamps.first();
            b0 = m_bytes.first();
            d = stamp - t0;
        }
        // A stamp equal to the oldest kept one leaves the file average; e.g. oldest (1000 ms, 0
        // bytes) and now (2000 ms, 524288) give 524288*8*1000/1000/1048576 = 4.0.
        if (d != 0)
            rate = double(windowBytes - b0) * 8.0 * 1000.0 / double(d) / 1024.0 / 1024.0;
    }
    m_stamps.append(stamp);
    m_bytes.append(windowBytes);
    // Clamped to 0..100 whatever the span gave.
    return qBound(0.0, rate, 100.0);
}

void qor_asperaNew::SetReadyTimeoutForTest(int ms)
{
    s_readyTimeoutMs = ms;
}

void qor_asperaNew::SetIdleTicksForTest(int ticks)
{
    s_idleTicksLimit = ticks;
}

void qor_asperaNew::SetFeedIntervalForTest(int ms)
{
    // A zero or negative value restores the 100 ms default.
    s_feedIntervalMs = ms > 0 ? ms : kFeedIntervalMs;
}

// The account is copied once here; Feed asks only for tasks of this account and FailStart reports
// it, even after ApplyBrovParams replaces m_config.
qor_asperaNew::qor_asperaNew(
    QString sessionId, int eType, BrovTransConfig config, BrovClientPrivate* dispatcher, QObject* parent)
    : QObject(parent)
    , m_sessionId(sessionId)
    , m_jobAccount(config.stAsperaSettings)
    , m_eType(eType)
    , m_config(config)
    , m_dispatcher(dispatcher)
{ }

// Host, port, user and password must all match; any difference is another account.
bool qor_asperaNew::SameAccount(const BrovAsperaSettings& other) const
{
    return m_jobAccount.strHost == other.strHost && m_jobAccount.strPort == other.strPort
        && m_jobAccount.strUser == other.strUser && m_jobAccount.strPassword == other.strPassword;
}

qor_asperaNew::~qor_asperaNew()
{
    // Only the tick stops here; the job is stopped by closeJob or the stop paths.
    if (m_timer)
        m_timer->stop();
}

void qor_asperaNew::startPersistentTransfer(QString sessionId)
{
    // A start meant for another session is ignored.
    if (sessionId != m_sessionId)
        return;
    LOG_DEBUG(QStringLiteral("startPersistentTransfer start! sessionId:%1").arg(m_sessionId));

    m_outerParams = false;
    const BrovAsperaSettings& settings = m_config.stAsperaSettings;
    m_localLocation.reset(new LocalLocation());
    m_remoteLocation.reset(new RemoteLocation(Kit(settings.strHost), Kit(settings.strUser), Kit(settings.strPassword)));
    // Upload sends local to remote; any other type receives remote to local.
    Location* source = m_eType == CT_UPLOAD ? m_localLocation.get() : m_remoteLocation.get();
    Location* destination = m_eType == CT_UPLOAD ? m_remoteLocation.get() : m_localLocation.get();

    // Outer: manager and callback come from the settings, with a copy of their parameters or
    // defaults, and no callback function is passed to LaunchJob.
    if (settings.pManager && settings.pCallback) {
        m_manager = settings.pManager;
        m_callback = settings.pCallback;
        m_xferParams = std::make_unique<XferParams>(settings.pXferParams ? *settings.pXferParams : XferParams());
        m_outerParams = true;
    } else {
        // Inner: needs the ascp program on disk and the kit's shared instance, from which this
        // session gets its own copy of the parameters.
        const QString ascp = fasp_standin::AscpProgramPath();
        if (!QFileInfo(ascp).isFile()) {
            // Without the program no job can run: tell the dispatcher, which
            // removes this session, instead of holding its slot for ever. No
            // retry brings it, and no outage of the server is it.
            LOG_DEBUG(QStringLiteral("ascp program missing at %1, aspera session %2 ends").arg(ascp, m_sessionId));
            FailStart(QStringLiteral("ascp.exe missing."), int(BrovFailureClass::Final));
            return;
        }
        SetAscpPath(ascp.toUtf8().constData());
        brov_asp_ins* ins = brov_asp_ins::Instance();
        m_xferParams = std::make_unique<XferParams>(*ins->GetAspXferParamsInstance(m_sessionId));
        m_callback = ins->GetCallBackInstance();
        m_functor = ins->GetAscpCallBackFunction(m_callback);
        m_manager = ins->GetManagerInstance();
        m_manager->SetDebugLevel(2);
    }
    m_jobOrder = std::make_unique<JobOrder>(source, destination, m_xferParams.get());

    // Connected before Launch, so no signal of the new job arrives before its handlers are in
    // place.
    connect(m_callback, &AsperaCallbackClass::SigSessionRendy, this, &qor_asperaNew::OnSessionRendy);
    connect(m_callback, &AsperaCallbackClass::SigSessionComplete, this, &qor_asperaNew::OnSessionComplete);
    connect(m_callback, &AsperaCallbackClass::SigSessionError, this, &qor_asperaNew::OnSessionError);
    connect(m_callback, &AsperaCallbackClass::SigFileStarted, this, &qor_asperaNew::OnFileStarted);
    connect(m_callback, &AsperaCallbackClass::SigProgress, this, &qor_asperaNew::OnProgress);
    connect(m_callback, &AsperaCallbackClass::SigFileSkipped, this, &qor_asperaNew::OnFileSkipped);
    connect(m_callback, &AsperaCallbackClass::SigFileResumed, this, &qor_asperaNew::OnFileResumed);
    connect(m_callback, &AsperaCallbackClass::SigFileComplete, this, &qor_asperaNew::OnFileComplete);
    connect(m_callback, &AsperaCallbackClass::SigFileError, this, &qor_asperaNew::OnFileError);

    Launch();
}

void qor_asperaNew::Launch()
{
    const QString mode = m_outerParams ? QStringLiteral("outer") : QStringLiteral("inner");
    try {
        // m_rate holds the configured rate as UpdateJobRate stored it; times 8 gives Kbps, e.g.
        // 1250 gives 10000. Zero leaves the parameters' own rate.
        if (m_rate != 0)
            m_xferParams->targetRateKbps = m_rate * 8;
        // A null id means the kit made no job; that and any exception below free the resources and
        // go to FailStart, whose class is read from the text.
        const char* id = brov_asp_ins::Instance()->LaunchJob(m_jobOrder.get(), m_outerParams ? nullptr : m_functor);
        LOG_DEBUG(
            QStringLiteral("create aspera session %1 rate %2").arg(m_sessionId).arg(m_xferParams->targetRateKbps));
        if (id) {
            {
                // closeJob reads the id under the same mutex.
                QMutexLocker lock(&m_mutex);
                m_jobId = QString::fromLocal8Bit(id);
            }
            LOG_DEBUG(QStringLiteral("Create an aspera job(%1) with session id %3 using %2 parameters")
                          .arg(m_jobId, mode, m_sessionId));
            // The kit reports the session up or failed; a job that does
            // neither must not hold the session's slot for ever.
            m_readyTimer = std::make_unique<QTimer>();
            // Fires once; OnSessionRendy stops it, and OnReadyDeadline ignores a firing after the
            // job is ready or the session ended.
            m_readyTimer->setSingleShot(true);
            connect(m_readyTimer.get(), &QTimer::timeout, this, &qor_asperaNew::OnReadyDeadline);
            m_readyTimer->start(s_readyTimeoutMs);
            return;
        }
        LOG_DEBUG(QStringLiteral("Failed to create an aspera job with session id %2 using %1 parameters")
                      .arg(mode, m_sessionId));
        // Disconnecting before the report keeps any later signal of this job from reaching the
        // session.
        deleteResource();
        FailStart(QStringLiteral("create job error!"));
    } catch (const Exception& e) {
        deleteResource();
        FailStart(QString::fromStdString(e.getMessage()));
    } catch (...) {
        deleteResource();
        FailStart(
            QStringLiteral("Exception thrown! - We should never see this, the exception must be thrown incorrectly"));
    }
}

void qor_asperaNew::OnReadyDeadline()
{
    if (m_ready || m_ended)
        return;
    LOG_DEBUG(QStringLiteral("Aspera job %1 of session %2 not ready after %3 ms")
                  .arg(m_jobId, m_sessionId)
                  .arg(s_readyTimeoutMs));
    StopJobQuietly();
    deleteResource();
    // A time-out, not a refusal: the server's outage.
    FailStart(QStringLiteral("aspera job not ready in time"), int(BrovFailureClass::Unreachable));
}

void qor_asperaNew::OnSessionRendy(QString jobId)
{
    // Signals of other jobs on a shared callback are told apart by the job id.
    if (jobId != m_jobId || m_ended)
        return;
    m_ready = true;
    if (m_readyTimer)
        m_readyTimer->stop();
    {
        QMutexLocker lock(&m_mutex);
        // Clears the busy flag so the first Feed can take a task.
        m_busy = false;
    }
    // The tick is created once per object; a second ready signal leaves it running.
    if (!m_timer) {
        m_timer = std::make_unique<QTimer>();
        connect(m_timer.get(), &QTimer::timeout, this, &qor_asperaNew::CheckTransFinished);
        m_timer->start(s_feedIntervalMs);
    }
    m_currentFile.clear();
    m_window.SetFileStart(0);
    // The order is no longer needed once the job runs; later files reach it through AddSourcePath.
    m_jobOrder.reset();
    // Pushes the configured rate and policy to the running job at once.
    UpdateJobRate(m_jobId, m_config);
    LOG_DEBUG(QStringLiteral("OnSessionRendy Aspera Session:%1 jod_id:%2 is ready and starting task monitor timer")
                  .arg(m_sessionId, jobId));
    emit SigAspSessionReady(m_sessionId);
    // The first task goes to the job now, not on the first tick.
    QMetaObject::invokeMethod(this, &qor_asperaNew::FeedNow, Qt::QueuedConnection);
}

void qor_asperaNew::UpdateJobRate(const QString& jobId, const BrovTransConfig& config)
{
    quint64 product = 0;
    int policy = 0;
    // Download uses the remote side's rate and policy, upload the local ones; any other type
    // changes nothing, m_rate included.
    if (m_eType == CT_DOWNLOAD) {
        product = quint64(config.stAsperaSettings.nRemoteTargetRate) * 8;
        policy = config.stAsperaSettings.nRemotePolicy;
    } else if (m_eType == CT_UPLOAD) {
        product = quint64(config.stAsperaSettings.nTargetRate) * 8;
        policy = config.stAsperaSettings.nPolicy;
    } else {
        return;
    }
    // m_rate keeps the configured value so Launch's times 8 gives the same Kbps: a rate of 500
    // gives product 4000 Kbps and m_rate 500.
    m_rate = qint64(product / 8);
    // A ControlJob exception is swallowed: the job keeps its old rate and the log line is skipped.
    try {
        RateUpdate update;
        update.targetRateKbps = int64_t(product);
        update.minRateKbps = 1;
        update.policy = policy;
        if (m_manager)
            m_manager->ControlJob(CONTROL_RATE_AND_POLICY, update, Kit(jobId));
        LOG_DEBUG(QStringLiteral("Aspera Update Rate %1 policy %2 session %3").arg(product).arg(policy).arg(jobId));
    } catch (...) { }
}

void qor_asperaNew::PublishReport()
{
    BrovSessionReport report;
    // busy is true only while a file is in flight, and then report.task holds a copy of its task.
    report.busy = GetCurrentTask(report.task);
    report.progress = GetProgress();
    if (m_dispatcher)
        m_dispatcher->PublishSessionReport(m_sessionId, report);
}

void qor_asperaNew::CheckTransFinished()
{
    // Published on every tick, busy or idle.
    PublishReport();
    // Occupied and Taken both skip the idle count; only NoTask counts it.
    if (Feed() != NoTask)
        return;
    if (m_idleTicks == 0)
        LOG_DEBUG(QStringLiteral("start tickcount sessionId:%1").arg(m_sessionId));
    if (++m_idleTicks >= s_idleTicksLimit) {
        // stopPersistTransfer stops the job; the session ends on the kit's complete or error
        // event, and each later tick calls it again until then.
        LOG_DEBUG(QStringLiteral("start tickcount reach 18000 close sessionId:%1").arg(m_sessionId));
        stopPersistTransfer(m_sessionId);
    }
}

void qor_asperaNew::FeedNow()
{
    // Queued from OnSessionRendy and OnFileComplete; ignored before the job is ready.
    if (m_ready)
        Feed();
}

qor_asperaNew::FeedResult qor_asperaNew::Feed()
{
    // One file in flight at a time: m_busy stays set until that file's result.
    if (m_ended || m_busy)
        return Occupied;
    // Pause, cancel, a failed task, a method switch or a thread stop each stop the job here on the
    // next tick; SS_FAILED_CODE stays in m_status until a task is taken, so one failed task ends
    // the session.
    if (m_switchProtocol || m_cancelThread || (m_status & (SS_FAILED_CODE | SS_CANCEL | SS_PAUSE))) {
        stopPersistTransfer(m_sessionId);
        return Occupied;
    }

    BrovTransTask task;
    // Only tasks for the server and account this job was launched for.
    BrovTransConfig endpoint;
    // Only the account is set: the other fields of endpoint keep their defaults.
    endpoint.stAsperaSettings = m_jobAccount;
    if (!m_dispatcher || !m_dispatcher->GetTask(BROVCMDTYPE(m_eType), task, TM_ASPERA, &endpoint, m_sessionId))
        return NoTask;

    {
        QMutexLocker lock(&m_mutex);
        m_task = task;
        m_task.nStartCount = 1;
        // Nothing of a changed try is resumed here: the kit drops the
        // partial file of a source it saw change, and a file the session
        // found changed was complete.
        TakeStartOver(m_task.nStatus);
        m_progress.nId = m_task.nId;
        m_progress.eType = m_task.eType;
        // Progress starts from zero for each task; nothing of the previous file carries over.
        m_progress.nOffset = 0;
        m_progress.nTotal = 0;
        m_progress.nStatus = 0;
        m_progress.strNote.clear();
        m_busy = true;
        m_stalled = false;
        m_skipped = false;
        m_resumedAt = 0;
    }
    // Replaces every status bit, SS_FINISHED of the last file included, so StopControl accepts a
    // pause or cancel of this task.
    m_status = SS_BEGUN;
    m_idleTicks = 0;
    // The dispatcher sees the task in flight before any kit call.
    PublishReport();

    const BrovTransConfig& config = m_task.stConfig;
    // The remote side by the one rule of every method.
    const bool upload = m_eType == CT_UPLOAD;
    RemotePath remote;
    QString refusal
        = RemoteTaskPath(upload, upload ? m_task.strTargetPath : m_task.strSourcePath, m_task.strFileName, remote);
    QString source;
    QString destination;
    // Download: the source is the remote file under the task's root path or else the user path;
    // the destination is the local target folder plus the remote name.
    if (!upload) {
        const QString base = m_task.strRootPath.isEmpty() ? config.strUserPath : m_task.strRootPath;
        source = base + remote.path();
        destination = m_task.strTargetPath + '/' + remote.name;
    } else {
        const QString base = m_task.strRootPath.isEmpty() ? m_task.strSourcePath : m_task.strRootPath;
        source = base + '/' + m_task.strFileName;
        destination = config.strUserPath + remote.path();
    }
    // Kept for the source-change check and the error signals; cleared when the task ends.
    m_currentFile = source;
    // A name no local file is given, here or in a folder on either side, is
    // refused as by every method.
    if (refusal.isEmpty())
        refusal = BROV::BrovBase::transferRefusal(
            upload, m_task.strFileName, {QFileInfo(source).path(), QFileInfo(destination).path()});
    // A refused name fails the task with the name code and still returns Taken; the failed status
    // then stops the job on the next tick.
    if (!refusal.isEmpty()) {
        LOG_DEBUG(QStringLiteral("Aspera session %1: %2").arg(m_sessionId, BROV::BrovBase::printable(refusal)));
        FailCurrentTask(refusal, false, QLatin1String(BROV::Failure::name));
        return Taken;
    }
    // The upload source's stamp as it was when the try began; FailIfSourceChanged compares against
    // it.
    if (m_eType == CT_UPLOAD)
        m_sourceStamp = BROV::SourceStamp::of(source);
    // One writer per final local name, whatever the method: held until the
    // job is done with the file.
    QString held;
    int cause = 0;
    // Only downloads claim the local name; uploads count as claimed. FailCurrentTask,
    // OnFileComplete and EndSession release the claim.
    const BROV::PartialFile::Claim claim
        = m_eType == CT_DOWNLOAD ? m_nameHold.claim(destination, &held, &cause) : BROV::PartialFile::Claimed;
    if (claim != BROV::PartialFile::Claimed) {
        LOG_DEBUG(QStringLiteral("Aspera session %1: %2").arg(m_sessionId, BROV::BrovBase::printable(held)));
        // A local folder that cannot be made (a file in its place) is the
        // local failure it is; a name another transfer writes is held (the
        // words are ours, not the kit's, and its rows do not read them).
        FailCurrentTask(held, false,
            claim == BROV::PartialFile::Busy ? QLatin1String(BROV::Failure::held)
                : claim == BROV::PartialFile::Failed && cause != 0 ? BROV::Failure::local(cause)
                                                                   : QString());
        return Taken;
    }
    LOG_DEBUG(QStringLiteral("Transfer %1 to %2 in Aspera session %3").arg(source, destination, m_sessionId));

    QString error;
    try {
        // Adds the file to the running job; its result comes through the kit's file events, so the
        // task stays in flight.
        m_manager->AddSourcePath(Kit(m_jobId), Kit(source), Kit(destination), 0, 0);
        return Taken;
    } catch (const Exception& e) {
        error = QStringLiteral("Error occurs before sending!%1,%2,%3")
                    .arg(QString::fromStdString(e.getMessage()))
                    .arg(__LINE__)
                    .arg("qor_asperaNew::CheckTransFinished");
    } catch (...) {
        error = QStringLiteral("Error occurs before sending!%1,%2")
                    .arg(__LINE__)
                    .arg("qor_asperaNew::CheckTransFinished");
    }
    // The job no longer takes files: the task fails (and may be retried by
    // another session), and this session ends rather than waiting for ever.
    emit SigAspFileError(m_sessionId, m_currentFile, error);
    LOG_DEBUG(QStringLiteral("Aspera session %1 could not add %2: %3").arg(m_sessionId, m_currentFile, log_mask::errorText(error)));
    // The task's result goes out first, then the job is stopped and freed, then EndSession stops
    // the tick so nothing feeds again.
    FailCurrentTask(error);
    StopJobQuietly();
    deleteResource();
    EndSession();
    emit SigAspSessionError(m_sessionId, error);
    return Taken;
}

// Ends the in-flight task as failed and sends its result; the session itself stops only on the
// next Feed, which sees SS_FAILED_CODE.
void qor_asperaNew::FailCurrentTask(const QString& error, bool sourceChanged, const QString& failure)
{
    m_nameHold.release();
    BrovTransTask copy;
    BrovProgress progress;
    // The kit names its failures by text; the stall watch's stop is named
    // as such, whatever the stopped job said.
    QString reason = error;
    // Code precedence: an explicit code, then a changed source, else the kit's text mapped by
    // BrovFailure::FaspKit.
    QString code = !failure.isEmpty() ? failure
        : sourceChanged               ? QString::fromLatin1(BROV::Failure::changed)
                                      : BrovFailure::FaspKit(error);
    if (m_stalled) {
        reason = BrovStallWatch::StallReason();
        code = QLatin1String(BROV::Failure::stalled);
    }
    const BrovFailureClass failureClass = BrovFailure::ClassOf(code);
    {
        QMutexLocker lock(&m_mutex);
        // A paused or cancelled task is not marked for retransfer; any other failure is.
        m_task.stConfig.bRetrans = !(m_status & (SS_PAUSE | SS_CANCEL));
        EndTry(m_task.nStatus, sourceChanged);
        // An empty reason, as OnSessionComplete passes, keeps the error the task already had.
        if (!reason.isEmpty())
            m_task.strError = reason;
        copy = m_task;
        m_busy = false;
        m_status |= SS_FAILED_CODE;
        // The note is built from the resume byte and the offset reached, before the offset is
        // zeroed below.
        m_progress.strNote = FailedTryNote(m_resumedAt, m_progress.nOffset);
        m_progress.dRate = 0.0;
        m_progress.nOffset = 0;
        m_progress.nTotal = 0;
        m_progress.nStatus = SS_FAILED_CODE;
        progress = m_progress;
    }
    // Report first, then the result, both outside the lock.
    PublishReport();
    LOG_DEBUG(QStringLiteral("Aspera session %1: task failed (%2): %3")
                  .arg(m_sessionId, BrovFailure::Name(failureClass), log_mask::errorText(copy.strError)));
    emit SigNewFinished(copy, false, progress, BROVCMDTYPE(m_eType), int(failureClass));
    m_currentFile.clear();
}

void qor_asperaNew::FailStart(const QString& reason, int failure)
{
    // Ended first, so the tick and ready timer stop before the dispatcher reacts to the signals.
    EndSession();
    // The result without a task, with the account and why: the dispatcher
    // counts it as a failed try of every task waiting for this account.
    BrovTransTask none;
    none.stConfig = m_config;
    none.stConfig.stAsperaSettings = m_jobAccount;
    none.strError = reason;
    BrovProgress progress;
    progress.eType = BROVCMDTYPE(m_eType);
    progress.nStatus = SS_FAILED_CODE;
    progress.strError = reason;
    // A negative failure means the class is read from the reason text.
    emit SigNewFinished(none, false, progress, BROVCMDTYPE(m_eType),
        failure >= 0 ? failure : int(BrovFailure::ClassOf(BrovFailure::FaspKit(reason))));
    emit SigAspSessionError(m_sessionId, reason);
}

void qor_asperaNew::EndSession()
{
    // Every job event handler and stopPersistTransfer check this flag; the job itself is stopped
    // by the callers, not here.
    m_ended = true;
    m_nameHold.release();
    if (m_timer)
        m_timer->stop();
    if (m_readyTimer)
        m_readyTimer->stop();
}

void qor_asperaNew::StopJobQuietly()
{
    if (!m_manager || m_jobId.isEmpty())
        return;
    try {
        // Cancel, then stop; kit exceptions are dropped since the session is ending anyway.
        m_manager->CancelJob(Kit(m_jobId));
        m_manager->StopJob(Kit(m_jobId));
    } catch (...) { }
}

void qor_asperaNew::stopPersistTransfer(QString sessionId)
{
    if (sessionId != m_sessionId || m_ended)
        return;
    try {
        // Without a manager the throw takes the catch path, so the session ends and reports the
        // error.
        if (!m_manager)
            throw JobNotFoundException("no job");
        const job_state_e state = m_manager->GetJobStats(Kit(m_jobId)).state;
        qDebug() << "aspera session" << m_sessionId << "job state" << JobStateName(state);
        // A job in any other state is left alone; m_ended stays false until the kit's complete or
        // error event, so later ticks call again.
        if (Stoppable(state)) {
            m_manager->CancelJob(Kit(m_jobId));
            m_manager->StopJob(Kit(m_jobId));
        }
    } catch (...) {
        deleteResource();
        EndSession();
        emit SigAspSessionError(m_sessionId, QStringLiteral("Error occurs before stopping session!"));
    }
}

// Cancels the job only: it neither stops the job nor ends the session, and only the kit's
// Exception is caught.
void qor_asperaNew::stopTransfer(QString sessionId)
{
    if (sessionId != m_sessionId || !m_manager)
        return;
    try {
        m_manager->CancelJob(Kit(m_jobId));
    } catch (const Exception& e) {
        LOG_DEBUG(QStringLiteral("stopTransfer %1: %2").arg(m_sessionId, log_mask::errorText(QString::fromStdString(e.getMessage()))));
    }
}

void qor_asperaNew::deleteResource()
{
    // Only the inner callback is disconnected here; closeJob disconnects either kind.
    if (!m_outerParams && m_callback)
        disconnect(m_callback, nullptr, this, nullptr);
    m_jobOrder.reset();
}

void qor_asperaNew::closeJob(bool)
{
    // The session is deleted after this call while the kit's threads may go
    // on emitting for other sessions: nothing more may be queued for it.
    if (m_callback)
        disconnect(m_callback, nullptr, this, nullptr);
    QString jobId;
    {
        // Copied under the mutex so the kit is called without holding it.
        QMutexLocker lock(&m_mutex);
        jobId = m_jobId;
    }
    if (jobId.isEmpty() || !m_manager)
        return;
    try {
        const job_state_e state = m_manager->GetJobStats(Kit(jobId)).state;
        qDebug() << "aspera session" << m_sessionId << "job state" << JobStateName(state);
        // For a stoppable job, cancel and stop it, then wait while the callback reports its
        // session ready, at most kCloseWaitMs.
        if (!Stoppable(state))
            return;
        m_manager->CancelJob(Kit(jobId));
        m_manager->StopJob(Kit(jobId));
        QDeadlineTimer deadline(kCloseWaitMs);
        while (m_callback && m_callback->isSessionReady(jobId) && !deadline.hasExpired()) {
            m_callback->sleep(10000);
            qDebug("Waiting for transfer session finished!");
        }
    } catch (const Exception& e) {
        LOG_WARN(QStringLiteral("Cached %1 %2 %3")
                     .arg(__LINE__)
                     .arg("qor_asperaNew::closeJob")
                     .arg(QString::fromStdString(e.getMessage())));
    } catch (...) {
        LOG_WARN(QStringLiteral("Cached %1 %2 ,Not found cached error").arg(__LINE__).arg("qor_asperaNew::closeJob"));
    }
}

bool qor_asperaNew::GetCurrentTask(BrovTransTask& task)
{
    QMutexLocker lock(&m_mutex);
    // False while no file is in flight; the copy is taken under the mutex.
    if (!m_busy)
        return false;
    task = m_task;
    return true;
}

BrovProgress qor_asperaNew::GetProgress()
{
    // m_status is read before the lock; BrovStatusCode turns its bits into the published status.
    const int status = m_status;
    QMutexLocker lock(&m_mutex);
    m_progress.nStatus = BrovStatusCode(status);
    return m_progress;
}

// ---------------------------------------------------------------------------
// The job's events
// ---------------------------------------------------------------------------

void qor_asperaNew::OnFileStarted(QString jobId, QString, qulonglong stampMs)
{
    if (jobId != m_jobId || m_ended)
        return;
    // Start of the whole-file average used by the window and by OnFileComplete's rate.
    m_window.SetFileStart(stampMs);
}

void qor_asperaNew::OnProgress(
    QString jobId, qulonglong stampMs, qulonglong windowBytes, qulonglong done, qulonglong total, QString)
{
    if (jobId != m_jobId || m_ended)
        return;
    // done and total become the published offset and size; rate comes from the sample window,
    // 0..100.
    const double rate = m_window.Compute(stampMs, windowBytes, done);
    BrovTransTask task;
    BrovProgress progress;
    {
        QMutexLocker lock(&m_mutex);
        m_progress.dRate = rate;
        m_progress.nOffset = qint64(done);
        m_progress.nTotal = qint64(total);
        m_progress.nStatus = SS_FINISHED;
        task = m_task;
        progress = m_progress;
    }
    qDebug() << "aspera progress" << log_mask::nameText(task.strFileName) << rate;
    emit SigAspProgress(task, progress);
}

void qor_asperaNew::OnFileComplete(QString jobId, QString, qulonglong bytes, qulonglong stampMs)
{
    if (jobId != m_jobId || m_ended)
        return;
    // A file event with no task in flight has no result to carry.
    if (!m_busy) {
        LOG_DEBUG(QStringLiteral("OnFileComplete Aspera Session %1 job_id:%2 without a task in flight, ignored")
                      .arg(m_sessionId, jobId));
        return;
    }
    // Written while the job read it: what arrived may be of two versions,
    // so the task fails and a try sends it again (the target's time, the
    // old source's, no longer matches).
    m_nameHold.release();
    if (FailIfSourceChanged())
        return;
    double rate = 0.0;
    // Average over the whole file: e.g. 10485760 bytes in 5000 ms give
    // 10485760*8*1000/5000/1048576 = 16.
    const quint64 d = stampMs - m_window.FileStart();
    if (d != 0)
        rate = double(bytes) * 8.0 * 1000.0 / double(d) / 1024.0 / 1024.0;
    BrovTransTask copy;
    BrovProgress progress;
    {
        QMutexLocker lock(&m_mutex);
        // A completed file is not retransferred.
        m_task.stConfig.bRetrans = false;
        m_task.nTotalSize = qint64(bytes);
        copy = m_task;
        m_busy = false;
        m_status |= SS_FINISHED;
        m_progress.dRate = rate;
        m_progress.nOffset = qint64(bytes);
        m_progress.nTotal = qint64(bytes);
        m_progress.nStatus = SS_FINISHED;
        // The note tells whether the kit skipped the file and where it resumed.
        m_progress.strNote = FinishedNote(m_skipped, m_resumedAt);
        progress = m_progress;
    }
    qDebug() << "aspera file done" << log_mask::nameText(copy.strFileName) << rate;
    PublishReport();
    emit SigNewFinished(copy, true, progress, BROVCMDTYPE(m_eType), int(BrovFailureClass::Transient));
    m_currentFile.clear();
    // The next file goes to the job the moment this one ended.
    QMetaObject::invokeMethod(this, &qor_asperaNew::FeedNow, Qt::QueuedConnection);
}

void qor_asperaNew::OnFileSkipped(QString jobId, QString)
{
    // Skip and resume marks are kept only for the in-flight task's note; Feed clears them on each
    // take.
    if (jobId != m_jobId || m_ended)
        return;
    QMutexLocker lock(&m_mutex);
    if (m_busy)
        m_skipped = true;
}

void qor_asperaNew::OnFileResumed(QString jobId, QString, qulonglong startByte)
{
    if (jobId != m_jobId || m_ended)
        return;
    QMutexLocker lock(&m_mutex);
    if (m_busy)
        m_resumedAt = qint64(startByte);
}

void qor_asperaNew::OnFileError(QString jobId, QString file, QString error)
{
    if (jobId != m_jobId || m_ended)
        return;
    if (!m_busy) {
        // The last task has had its result already; a second one would be
        // taken for another failure of it.
        LOG_DEBUG(QStringLiteral("OnFileError Aspera Session %1 job_id:%2 filename:%3 error:%4 without a task in "
                                 "flight, ignored")
                      .arg(m_sessionId, jobId, file, log_mask::errorText(error)));
        return;
    }
    LOG_DEBUG(QStringLiteral("OnFileError Aspera Session %1 job_id:%2 filename:%3 error:%4")
                  .arg(m_sessionId, jobId, file, log_mask::errorText(error)));
    // An upload's source cut short or written meanwhile: that is the reason.
    if (FailIfSourceChanged())
        return;
    FailCurrentTask(error);
}

bool qor_asperaNew::FailIfSourceChanged()
{
    // Upload only: compares the source's stamp now with the one taken in Feed; a non-empty text
    // describes the change and fails the task with sourceChanged set.
    if (m_eType != CT_UPLOAD)
        return false;
    const QString changed = m_sourceStamp.changeTo(BROV::SourceStamp::of(m_currentFile), m_currentFile);
    if (changed.isEmpty())
        return false;
    LOG_DEBUG(QStringLiteral("Aspera session %1: %2").arg(m_sessionId, changed));
    FailCurrentTask(changed, true);
    return true;
}

void qor_asperaNew::OnSessionComplete(QString jobId)
{
    if (jobId != m_jobId || m_ended)
        return;
    // The job is over: a task still in flight fails keeping its previous error text, then the
    // session ends.
    deleteResource();
    if (m_busy) {
        LOG_DEBUG(QStringLiteral("OnSessionComplete Aspera Session %1 job_id:%2 filename:%3")
                      .arg(m_sessionId, jobId, m_task.strFileName));
        FailCurrentTask(QString());
    }
    LOG_DEBUG(QStringLiteral("OnSessionComplete Aspera Session %1 finished!").arg(m_sessionId));
    EndSession();
    emit SigAspSessionComplete(m_sessionId);
}

void qor_asperaNew::OnSessionError(QString jobId, QString error)
{
    if (jobId != m_jobId || m_ended)
        return;
    deleteResource();
    if (m_busy) {
        LOG_DEBUG(QStringLiteral("OnSessionError Aspera Session %1 job_id:%2 filename:%3")
                      .arg(m_sessionId, jobId, m_task.strFileName));
        FailCurrentTask(error);
    }
    LOG_DEBUG(QStringLiteral("OnSessionError Aspera Session %1 error: %2").arg(m_sessionId, log_mask::errorText(error)));
    // A job never ready took no task, so FailStart counts the failure against every task waiting
    // for this account.
    if (!m_ready) {
        // Never up (a refused log-in, say): no task of this account got on.
        FailStart(error);
        return;
    }
    EndSession();
    emit SigAspSessionError(m_sessionId, error);
}

// ---------------------------------------------------------------------------
// Task control
// ---------------------------------------------------------------------------

void qor_asperaNew::StopControl(int bit, const BrovTransTask& task)
{
    // Ignored for another task, and while a pause, cancel or finished file is recorded; Feed's
    // reset to SS_BEGUN clears these bits.
    if (task.nId != m_task.nId || (m_status & (SS_PAUSE | SS_CANCEL | SS_FINISHED)))
        return;
    // The bit makes each later Feed stop the job and take no task.
    m_status |= bit;
    QString name;
    {
        QMutexLocker lock(&m_mutex);
        // A paused or cancelled task is not retransferred.
        m_task.stConfig.bRetrans = false;
        name = m_task.strFileName;
    }
    LOG_DEBUG(QStringLiteral("Pause %1 and stop aspera session %2").arg(name, m_sessionId));
    // Stopping the job ends the in-flight file; its error or the session's end then fails the
    // task.
    stopPersistTransfer(m_sessionId);
}

void qor_asperaNew::OnPause(BrovTransTask task)
{
    // Before a job exists a pause is only recorded, and Feed stops the job once it is ready; a
    // cancel in that state is dropped.
    if (m_jobId.isEmpty()) {
        m_status |= SS_PAUSE;
        return;
    }
    StopControl(SS_PAUSE, task);
}

void qor_asperaNew::OnCancel(BrovTransTask task)
{
    if (m_jobId.isEmpty())
        return;
    StopControl(SS_CANCEL, task);
}

void qor_asperaNew::OnCancelThread(QString sessionId)
{
    if (sessionId == m_sessionId)
        StopSession(true);
}

void qor_asperaNew::OnStalled(QString sessionId)
{
    if (sessionId == m_sessionId)
        StopSession(false);
}

void qor_asperaNew::StopSession(bool giveTryBack)
{
    {
        QMutexLocker lock(&m_mutex);
        // A dispatcher stop gives the in-flight task's try back; a stall keeps the try spent and
        // sets m_stalled, so FailCurrentTask names the stall.
        if (m_busy && giveTryBack)
            GiveTryBack(m_task.stConfig.retryNum);
        m_stalled = m_busy && !giveTryBack;
    }
    // Makes every later Feed stop the job.
    m_cancelThread = true;
    if (!m_ready && !m_ended && !m_jobId.isEmpty()) {
        // Not ready yet: there is no session to wait for.
        StopJobQuietly();
        deleteResource();
        EndSession();
        emit SigAspSessionError(m_sessionId, QStringLiteral("aspera session cancelled before it was ready"));
    } else {
        // A ready job is stopped here, and the kit's complete or error event then ends the
        // session.
        stopPersistTransfer(m_sessionId);
    }
    LOG_DEBUG(QStringLiteral("Cancel thread and stop aspera session %1").arg(m_sessionId));
}

void qor_asperaNew::ApplyBrovParams(BrovTransTask _task, BrovTransConfig config, uint nCount)
{
    // Only for the current task with the same configuration id; others are ignored.
    if (_task.nId != m_task.nId || config.strId != m_task.stConfig.strId)
        return;
    const bool upload = m_eType == CT_UPLOAD;
    const TransferMethod oldMethod = upload ? m_config.eUploadMethod : m_config.eDownloadMethod;
    const TransferMethod newMethod = upload ? config.eUploadMethod : config.eDownloadMethod;
    // A method change is not applied: the flag makes the next Feed stop the job, and m_config
    // keeps the old values.
    if (oldMethod != newMethod) {
        m_switchProtocol = true;
        LOG_DEBUG(QStringLiteral("Aspera ApplyBrovParams After task %1, protocol %2 switch to %3 sessionId:%4")
                      .arg(m_task.strFileName)
                      .arg(int(oldMethod))
                      .arg(int(newMethod))
                      .arg(m_sessionId));
        return;
    }
    // Same method: the new config replaces the old and its rate and policy go to the running job;
    // the job's account stays m_jobAccount.
    m_config = config;
    UpdateJobRate(m_jobId, m_config);
    LOG_DEBUG(QStringLiteral("Aspera ApplyBrovParams nCount:%1 sessionId:%2").arg(nCount).arg(m_sessionId));
}
