/*
 * Drives FASP uploads or downloads one file per task through a job borrowed from
 * BrovAsperaJobPool, moving on to the dispatcher's next task of the same type and method until
 * none is left. run keeps the current job only while the next task's host, port, user and password
 * match it; otherwise _applyConnector hands the old job back and asks the pool for a new one,
 * whose callback writes progress into this request's counters. Every failure, pause or cancel
 * leaves the loop by an exception, so a stopped job is destroyed rather than pooled, and cleanup
 * then sends the end signals. pause, cancel and ApplyBrovParams run on other threads and share
 * m_status, m_job and m_task; where this file holds both locks, m_jobMutex is taken before
 * m_taskMutex.
 */
#include "brov_c_asperarequest.h"
#include "../src/brov_remote_path.h"

#include "brov_aspera_job_pool.h"
#include "brov_c_p.h"
#include "brov_log.h"
#include "brov_session_state.h"

#include <brov_base.h>

#include <QDebug>
#include <QFileInfo>

namespace {

// Thrown only to leave run's loop; the catch takes every exception alike, so any exit through it
// destroys the job.
struct Stopped
{ };

} // namespace

// Passes the call site's source line into Log.
#define RLOG(level, text) Log(int(brovlog::Level::level), __LINE__, text)

BrovAsperaRequest::BrovAsperaRequest(BrovTransTask task, BrovAsperaJobPool* pool, BrovClientPrivate* dispatcher)
    : BrovRequestBase(task, pool, dispatcher)
    , m_pool(pool)
{
    m_method = TM_ASPERA;
    // The loop in run starts only while this is true; _freeConnector clears it and _applyConnector
    // sets it again.
    m_bRunning = true;
}

BrovAsperaRequest::~BrovAsperaRequest()
{
    // The listener goes first so the pool stops reaching this request before its job is deleted;
    // after cleanup m_job is already null.
    if (m_pool)
        m_pool->RemoveListener(this);
    delete m_job;
}

void BrovAsperaRequest::Log(int level, int line, const QString& text)
{
    // The request's address tags each line, so the logs of requests running side by side can be
    // told apart.
    brovlog::write(brovlog::Level(level), "brov_c_asperarequest", line,
        QStringLiteral(" aspera request:%1 %2").arg(quintptr(this)).arg(text));
}

QString BrovAsperaRequest::JobIdForTest()
{
    QMutexLocker lock(&m_jobMutex);
    return m_job ? m_job->jobId : QString();
}

void BrovAsperaRequest::startup()
{
    RLOG(Info, QStringLiteral("Type=%1 startup...").arg(OperatorName(m_type)));
}

void BrovAsperaRequest::CheckStop()
{
    // Pause and cancel bits come from Control on another thread; run calls this between its
    // blocking steps, so a stop takes effect at the next step.
    if (m_status & (SS_PAUSE | SS_CANCEL))
        throw Stopped();
}

void BrovAsperaRequest::startPersistentTransfer()
{
    run();
}

void BrovAsperaRequest::run()
{
    BrovRequestBase::run();
    startup();
    try {
        if (!m_pool) {
            RLOG(Debug, QStringLiteral("job pool exception..."));
            throw Stopped();
        }
        while (m_bRunning) {
            // A local copy; m_task is read and written elsewhere only under m_taskMutex.
            BrovTransTask task = GetTransTask();
            bool keep = false;
            {
                QMutexLocker lock(&m_jobMutex);
                // The same server and the same account: one account's files
                // never travel in another account's job.
                const BrovAsperaSettings& wanted = pooled::Aspera(pooled::Config(task));
                // Type is not compared here; the same host and port with another password, for
                // example, takes a new job.
                keep = m_job && m_job->IsValid() && pooled::Aspera(m_job->config).strHost == wanted.strHost
                    && pooled::Aspera(m_job->config).strPort == wanted.strPort
                    && pooled::Aspera(m_job->config).strUser == wanted.strUser
                    && pooled::Aspera(m_job->config).strPassword == wanted.strPassword;
            }
            if (!keep) {
                // This hands any old job back to the pool first and fails at once when a pause or
                // cancel is already set.
                if (!_applyConnector()) {
                    RLOG(Debug, QStringLiteral("applyJob failed..."));
                    throw Stopped();
                }
                RLOG(Debug, QStringLiteral("_applyConnector success!"));
                _connectPoolSignal();
                CheckStop();
                // The counters are attached before waiting, so the job's first progress already
                // reaches this request.
                m_job->callback->SetOutputs(&m_rate, &m_done, &m_total, &m_progressStatus);
                // False on a timeout, a kit error or an Interrupt from Control; the kit's last
                // error becomes the task's error and its failure class.
                if (!m_job->callback->WaitReady()) {
                    QMutexLocker lock(&m_taskMutex);
                    pooled::SetError(m_task, m_job->callback->GetError());
                    SetFailureClass(BrovFailure::ClassOf(BrovFailure::FaspKit(m_job->callback->GetError())));
                    RLOG(Debug, QStringLiteral("job ready exception..."));
                    throw Stopped();
                }
                CheckStop();
            }
            RLOG(Debug, QStringLiteral("running by Type=%1 JobId=%2").arg(OperatorName(m_type), m_job->jobId));
            if (m_dispatcher)
                m_dispatcher->SessionHeartbeat(pooled::Id(pooled::Config(task)));
            CheckStop();
            // From here GetConnectionInfo reports the request as started.
            m_status |= SS_BEGUN;

            QString source;
            QString destination;
            const QString userPath = pooled::UserPath(pooled::Config(task));
            // The remote side by the one rule of every method and build.
            const bool upload = m_type == CT_UPLOAD;
            RemotePath remote;
            QString refusal
                = RemoteTaskPath(upload, upload ? task.strTargetPath : task.strSourcePath, task.strFileName, remote);
            // A download reads the user path followed by the remote path and writes under the
            // remote name in the local target folder; an upload goes the other way. For any other
            // type the source stays empty and no file is added below.
            if (m_type == CT_DOWNLOAD) {
                source = userPath + remote.path();
                destination = task.strTargetPath + '/' + remote.name;
            } else if (upload) {
                source = task.strSourcePath + '/' + task.strFileName;
                destination = userPath + remote.path();
            }
            // A name no local file is given, here or in a folder on either
            // side, is refused as by every method.
            if (refusal.isEmpty())
                refusal = BROV::BrovBase::transferRefusal(
                    upload, task.strFileName, {QFileInfo(source).path(), QFileInfo(destination).path()});
            if (!refusal.isEmpty()) {
                RLOG(Debug, BROV::BrovBase::printable(refusal));
                QMutexLocker lock(&m_taskMutex);
                pooled::SetError(m_task, refusal);
                SetFailureClass(BrovFailure::ClassOf(QLatin1String(BROV::Failure::name)));
                // A refusal sets the task's Retrans flag, as each failure below does; the catch
                // clears it again on a pause or cancel.
                pooled::Retrans(pooled::Config(m_task)) = true;
                throw Stopped();
            }
            // One writer per final local name, whatever the method: held
            // until this task is over.
            BROV::NameHold hold;
            QString held;
            int cause = 0;
            // Only a download claims its destination; an upload counts as claimed. The hold lives
            // in this loop pass, so it is released when the file is done or the pass throws.
            const BROV::PartialFile::Claim claim
                = m_type == CT_DOWNLOAD ? hold.claim(destination, &held, &cause) : BROV::PartialFile::Claimed;
            if (claim != BROV::PartialFile::Claimed) {
                RLOG(Debug, BROV::BrovBase::printable(held));
                QMutexLocker lock(&m_taskMutex);
                pooled::SetError(m_task, held);
                // A local folder that cannot be made (a file in its place)
                // is the local failure it is.
                if (claim == BROV::PartialFile::Failed && cause != 0)
                    SetFailureClass(BrovFailure::ClassOf(BROV::Failure::local(cause)));
                pooled::Retrans(pooled::Config(m_task)) = true;
                throw Stopped();
            }
            // An upload's source as the job is given it: one written while
            // the job reads it fails the task, which a try sends again. The
            // kit drops the partial file of a source it saw change, so a
            // marked task has nothing of its changed try to resume here.
            const BROV::SourceStamp sourceStamp
                = m_type == CT_UPLOAD ? BROV::SourceStamp::of(source) : BROV::SourceStamp();
            const auto sourceChange = [&] {
                return m_type == CT_UPLOAD ? sourceStamp.changeTo(BROV::SourceStamp::of(source), source) : QString();
            };
            {
                QMutexLocker lock(&m_taskMutex);
                TakeStartOver(pooled::Status(m_task));
            }
            // A file the kit will not take is counted as a transient failure.
            if (!source.isEmpty() && !m_pool->AddTransfer(m_job->jobId, source, destination)) {
                QMutexLocker lock(&m_taskMutex);
                pooled::SetError(m_task, QStringLiteral("the job refused %1").arg(source));
                SetFailureClass(BrovFailureClass::Transient);
                pooled::Retrans(pooled::Config(m_task)) = true;
                throw Stopped();
            }
            CheckStop();
            // Blocks until the file is done, the kit fails, Control interrupts, or the progress
            // deadline passes.
            const bool done = m_job->callback->WaitDone();
            // A source cut short or written meanwhile is the reason, whether
            // or not the job got to its end.
            const QString changed = sourceChange();
            // A changed source wins over the kit's error: it is reported instead, classed
            // transient, and is the only case where EndTry gets true.
            if (!done || !changed.isEmpty()) {
                QMutexLocker lock(&m_taskMutex);
                pooled::SetError(m_task, changed.isEmpty() ? m_job->callback->GetError() : changed);
                SetFailureClass(changed.isEmpty()
                        ? BrovFailure::ClassOf(BrovFailure::FaspKit(m_job->callback->GetError()))
                        : BrovFailureClass::Transient);
                EndTry(pooled::Status(m_task), !changed.isEmpty());
                pooled::Retrans(pooled::Config(m_task)) = true;
                RLOG(Debug, changed.isEmpty() ? QStringLiteral("job continue exception...") : changed);
                throw Stopped();
            }
            BrovTransTask finished;
            {
                QMutexLocker lock(&m_taskMutex);
                // m_total was written by the job's callback; clearing Retrans marks the task as
                // done.
                pooled::SetTotalSize(m_task, m_total);
                pooled::Retrans(pooled::Config(m_task)) = false;
                // The task is copied under the lock so the signal is sent without holding it.
                finished = m_task;
            }
            m_status |= SS_FINISHED;
            emit SigFinished(finished, true);

            // Set by ApplyBrovParams; the method changes only after the current file has finished.
            if (m_bSwitchMethod) {
                RLOG(Debug, QStringLiteral("switch transfer method to BROV."));
                break;
            }
            CheckStop();
            BrovTransTask next;
            // The next task must have this request's type and method; none ends the loop normally.
            if (!m_dispatcher || !m_dispatcher->GetTask(BROVCMDTYPE(m_type), next, m_method)) {
                RLOG(Debug, QStringLiteral("no more task Type=%1.").arg(m_type));
                break;
            }
            {
                QMutexLocker lock(&m_taskMutex);
                m_task = next;
                // A fresh start count; _applyConnector adds one more if the next task needs a new
                // job.
                pooled::StartCount(m_task) = 1;
            }
            // Assigned, not or-ed: SS_FINISHED of the previous file is cleared so pause and cancel
            // are accepted again.
            m_status = SS_BEGUN;
            ResetProgress();
        }
    } catch (...) {
        RLOG(Error, QStringLiteral("Error in BrovAsperaRequest::run!"));
        // Stop listening before the job is torn down.
        if (m_pool)
            m_pool->RemoveListener(this);
        {
            QMutexLocker lock(&m_jobMutex);
            if (m_pool && m_job) {
                // Destroy, not FreeJob: a job that failed or was stopped never returns to the
                // pool. m_job is deleted separately, so cleanup's _freeConnector finds nothing
                // left to free.
                AsperaJob copy = *m_job;
                m_pool->Destroy(copy);
            }
        }
        {
            QMutexLocker lock(&m_jobMutex);
            delete m_job;
            m_job = nullptr;
        }
        // A pause or cancel clears Retrans even after a failure set it, for example when Interrupt
        // ended WaitDone.
        if (m_status & (SS_PAUSE | SS_CANCEL)) {
            QMutexLocker lock(&m_taskMutex);
            pooled::Retrans(pooled::Config(m_task)) = false;
        }
    }
    // Runs after a normal end and after the catch alike.
    cleanup();
}

// Builds a new job from the current task's config and asks the pool for it. m_job keeps the
// undivided config while the pool gets a copy whose rates are divided by the count of the
// session's tasks, a negative count taken as zero. Each job taken adds one to the task's start
// count. On a false result from ApplyJob m_job stays set, so run's catch destroys it.
bool BrovAsperaRequest::_applyConnector()
{
    RLOG(Debug, QStringLiteral("_applyConnector"));
    _freeConnector();
    m_bRunning = true;
    RLOG(Debug, QStringLiteral("_applyConnector will be locked"));
    QMutexLocker lock(&m_jobMutex);
    RLOG(Debug, QStringLiteral("_applyConnector locked"));
    if (m_status & (SS_PAUSE | SS_CANCEL))
        return false;
    RLOG(Debug, QStringLiteral("_applyConnector create aspera job!"));
    BrovTransConfig shared;
    {
        QMutexLocker taskLock(&m_taskMutex);
        m_job = new AsperaJob();
        m_job->type = m_type;
        m_job->config = pooled::Config(m_task);
        shared = pooled::Config(m_task);
        pooled::StartCount(m_task) += 1;
    }
    const int n = m_dispatcher ? m_dispatcher->CountSessionTasks(pooled::Id(shared), BROVCMDTYPE(m_type)) : 0;
    BrovRequestBase::ApplyBrovParams(shared, uint(qMax(0, n)));
    return m_pool->ApplyJob(*m_job, shared);
}

bool BrovAsperaRequest::_freeConnector()
{
    // Cleared even when there is no job, so cleanup always ends the loop; _applyConnector sets it
    // back.
    m_bRunning = false;
    QString jobId;
    {
        QMutexLocker lock(&m_jobMutex);
        if (!m_job)
            return true;
        jobId = m_job->jobId;
    }
    RLOG(Debug, QStringLiteral("_freeConnector %1").arg(jobId));
    {
        QMutexLocker lock(&m_jobMutex);
        // FreeJob takes a copy; the request's own AsperaJob is deleted right after.
        m_pool->FreeJob(*m_job);
    }
    QMutexLocker lock(&m_jobMutex);
    delete m_job;
    m_job = nullptr;
    return true;
}

void BrovAsperaRequest::cleanup()
{
    RLOG(Info, QStringLiteral("cleanup..."));
    _freeConnector();
    const BrovTransTask task = GetTransTask();
    // Cancel is checked first, so a request paused and then cancelled reports only the cancel;
    // SigQuit is sent in every case.
    if (m_status & SS_CANCEL) {
        emit SigCancelEnd({task}, BROVCMDTYPE(m_type), true);
        RLOG(Debug, QStringLiteral("cancel end signal has sent..."));
    } else if (m_status & SS_PAUSE) {
        emit SigPauseEnd({task}, BROVCMDTYPE(m_type), true);
        RLOG(Debug, QStringLiteral("pause end signal has sent..."));
    }
    emit SigQuit(this);
}

void BrovAsperaRequest::Control(int bit, qint64 nId, const char* name)
{
    const QString verb = QString::fromLatin1(name);
    RLOG(Debug, QStringLiteral("begin %1 ...").arg(verb));
    // A command for a task other than the current one is ignored.
    if (nId != GetTransTask().nId) {
        RLOG(Warn, QStringLiteral("begin %1 end because:task unexpected...").arg(verb));
        return;
    }
    // Pause is refused once paused, cancelled or finished; cancel only once cancelled or finished,
    // so a paused request can still be cancelled. A command arriving after a file finished and
    // before the next task is taken is refused.
    const int refused = bit == SS_PAUSE ? (SS_PAUSE | SS_CANCEL | SS_FINISHED) : (SS_CANCEL | SS_FINISHED);
    if (m_status & refused) {
        RLOG(Warn,
            QStringLiteral("begin %1 end because:%2...")
                .arg(verb, bit == SS_PAUSE ? QStringLiteral("pausing") : QStringLiteral("canceling")));
        return;
    }
    QString jobId;
    AsperaJobCallBack* callback = nullptr;
    {
        QMutexLocker lock(&m_jobMutex);
        // The bit and the cleared Retrans are set under m_jobMutex, which _applyConnector also
        // holds while it checks for a stop, so a new job is never applied after a stop was
        // recorded.
        m_status |= bit;
        {
            QMutexLocker taskLock(&m_taskMutex);
            pooled::Retrans(pooled::Config(m_task)) = false;
        }
        if (m_job) {
            jobId = m_job->jobId;
            callback = m_job->callback;
        }
    }
    // The kit and the callback are reached after the lock is released, using the id and pointer
    // read under it.
    if (!jobId.isEmpty()) {
        if (bit == SS_PAUSE)
            m_pool->PauseTransfer(jobId);
        else
            m_pool->CancelTransfer(jobId);
    }
    // A request waiting for its job stops waiting now.
    if (callback)
        callback->Interrupt(verb);
    RLOG(Debug,
        QStringLiteral("begin %1 end%2").arg(verb, bit == SS_PAUSE ? QStringLiteral("...") : QStringLiteral(" ...")));
}

void BrovAsperaRequest::pause(qint64 nId)
{
    Control(SS_PAUSE, nId, "pause");
}

void BrovAsperaRequest::cancel(qint64 nId)
{
    Control(SS_CANCEL, nId, "cancel");
}

void BrovAsperaRequest::ApplyBrovParams(BrovTransTask task, BrovTransConfig config, uint nCount)
{
    {
        QMutexLocker lock(&m_jobMutex);
        QMutexLocker taskLock(&m_taskMutex);
        // Only changes for the running task, the same configuration and a valid job are applied.
        if (task.nId != m_task.nId || pooled::Id(config) != pooled::Id(pooled::Config(m_task)) || !m_job
            || !m_job->IsValid())
            return;
        const int wanted = pooled::MethodFor(config, m_type);
        // A different method is not applied here: the flag lets the current file finish and then
        // ends the loop.
        if (wanted != m_method) {
            m_bSwitchMethod = true;
            qDebug() << "Current protocol" << int(m_method) << "switch to" << wanted;
            taskLock.unlock();
            RLOG(Debug,
                QStringLiteral("After task %1, protocol %2 switch to %3")
                    .arg(task.strFileName)
                    .arg(int(m_method))
                    .arg(wanted));
            return;
        }
        m_job->config = config;
        // The task takes the new config but keeps its own retry count.
        const qint64 retryNum = pooled::RetryNum(pooled::Config(m_task));
        pooled::Config(m_task) = config;
        pooled::RetryNum(pooled::Config(m_task)) = retryNum;
    }
    BrovTransConfig divided = config;
    // The rates are divided by nCount before they reach the running job.
    BrovRequestBase::ApplyBrovParams(divided, nCount);
    qDebug() << "BrovAsperaRequest::ApplyBrovParams nCount:" << nCount;
    QMutexLocker lock(&m_jobMutex);
    // Rechecked under the lock, since the job may have been freed or destroyed while the lock was
    // released.
    if (m_job && m_job->IsValid() && m_bRunning)
        m_pool->ApplyJobParams(*m_job, pooled::Aspera(divided));
}

void BrovAsperaRequest::_connectPoolSignal()
{
    // Only uploads and downloads with a pool are registered as listeners.
    if ((m_type != CT_DOWNLOAD && m_type != CT_UPLOAD) || !m_pool)
        return;
    m_pool->AddListener(this);
}

BrovConnectionInfo BrovAsperaRequest::GetConnectionInfo()
{
    BrovTransTask task = GetTransTask();
    const BrovAsperaSettings& aspera = pooled::Aspera(pooled::Config(task));
    return pooled::MakeConnectionInfo(TM_ASPERA, m_type, (m_status & SS_BEGUN) ? 1 : 0, aspera.strHost, aspera.strPort,
        pooled::Id(pooled::Config(task)), task.strFileName, pooled::StartCount(task));
}
