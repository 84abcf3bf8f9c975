/*
 * Keeps a pool of FASP manager jobs that the transfer code borrows by account and type, each with
 * a callback object that turns the kit's events into two wait events (ready, file done), an error
 * text, and progress figures written through atomic pointers. ApplyJob takes an idle job of the
 * same account, keeps it only if it is still transferring, and otherwise launches up to
 * kLaunchAttempts new ones. FreeJob detaches the outputs, marks the job ready and returns it to
 * the idle list with the time it was freed; a queued timer check destroys jobs idle longer than
 * IdleIntervalMs. Destroy stops the job, frees its order, and moves the callback to a retired list
 * that is deleted only after Manager::Destroy.
 */
#include "brov_aspera_job_pool.h"

#include "brov_log.h"
#include "brov_session_state.h"

#include <QDebug>
#include <QFileInfo>

using namespace Aspera::FaspManager;

// Logs "<what> jobId=<id> <text>" under the brov_c_asperajobpool category.
#define JOB_LOG(level, what, jobId, text)                                                                              \
    BROV_LOG(level, "brov_c_asperajobpool", QStringLiteral("%1 jobId=%2 %3").arg(what, jobId, text))

namespace {

// Atomics, because SetWaitTimeoutsForTest writes them without a lock while waits read them.
std::atomic<int> s_readyTimeoutMs{60000};
std::atomic<int> s_doneIdleTimeoutMs{120000};
// Waits wake at least once a second to recompute their deadline, which matters when the deadline
// moves with activity.
constexpr int kWaitSliceMs = 1000;

qint64 NowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

QString Text(const std::string& s)
{
    return QString::fromStdString(s);
}

// A copy that shares no buffer with `text`. The error text goes between the
// kit's thread, the waiting request and a pause or cancel from the
// dispatcher: a shared buffer is freed by whichever thread drops it last,
// outside the lock (and the count of sharers changes inside QtCore, out of
// ThreadSanitizer's sight). With a buffer of its own, every use of m_error is
// under m_errorMutex.
QString Unshared(const QString& text)
{
    return QString(text.constData(), text.size());
}

// Waits for the event until it is signalled (true), fails (false) or the
// deadline that `deadlineMs` gives passes (false); wake-ups without either
// are waited through.
template <typename Deadline>
bool WaitFor(WaitEvent& event, Deadline deadlineMs)
{
    QMutexLocker lock(&event.mutex);
    for (;;) {
        // Success is consumed here, so a later wait needs a new Signal.
        if (event.signalled) {
            event.signalled = false;
            return true;
        }
        if (event.failed) {
            event.failed = false;
            return false;
        }
        // The deadline is re-read on every pass; for WaitDone each progress event moves it
        // forward, so a long transfer with steady progress never reaches the idle limit.
        const qint64 left = deadlineMs() - NowMs();
        if (left <= 0)
            return false;
        // Sleeps at most one slice, e.g. 2500 ms left gives waits of 1000, 1000 and 500 ms.
        event.condition.wait(&event.mutex, ulong(qMin<qint64>(left, kWaitSliceMs)));
    }
}

} // namespace

void AsperaJobCallBack::SetWaitTimeoutsForTest(int readyMs, int doneIdleMs)
{
    s_readyTimeoutMs = readyMs;
    s_doneIdleTimeoutMs = doneIdleMs;
}

void AsperaJobCallBack::SetError(const QString& text)
{
    QMutexLocker lock(&m_errorMutex);
    m_error = Unshared(text);
}

// Clears a pending success so a waiter sees the failure, and wakes all waiters after the lock is
// released.
void AsperaJobCallBack::Fail(WaitEvent& event)
{
    {
        QMutexLocker lock(&event.mutex);
        event.signalled = false;
        event.failed = true;
    }
    event.condition.wakeAll();
}

// Signal(false) only clears success; an earlier failure stays set for the next waiter.
void AsperaJobCallBack::Signal(WaitEvent& event, bool value)
{
    {
        QMutexLocker lock(&event.mutex);
        event.signalled = value;
        if (value)
            event.failed = false;
    }
    event.condition.wakeAll();
}

// Maps each kit event to the pool's state. File errors fail the file wait; session errors and
// stops fail both waits; a session start signals ready; a file stop copies the final byte counts
// and signals done; progress updates the outputs and returns before the log line.
void AsperaJobCallBack::ReceiveCallback(callback_event_e event, const JobStats* jobStats, const FileStats* fileStats)
{
    const QString jobId = jobStats ? Text(jobStats->jobId) : QString();
    const QString fileName = fileStats ? Text(fileStats->name) : QString();
    QString text;
    switch (event) {
    case MEASURING_BANDWIDTH_EVENT: text = QStringLiteral("Measuring initial bandwidth...\n"); break;
    case CONNECTING_EVENT: text = QStringLiteral("Connecting...\n"); break;
    case FILE_ERROR_EVENT:
        text = QStringLiteral("Error on file : %1  Reason: %2\n")
                   .arg(fileName, fileStats ? Text(fileStats->errorText) : QString());
        SetError(fileStats ? Text(fileStats->errorText) : QStringLiteral("file error"));
        Fail(m_fileDone);
        break;
    case FILE_START_EVENT:
        text = QStringLiteral("File: %1 started.\n").arg(fileName);
        // Moves the idle deadline that WaitDone measures from.
        m_lastActivityMs = NowMs();
        break;
    case FILE_STOP_EVENT:
        text = QStringLiteral("File: %1 completed.\n").arg(fileName);
        if (fileStats) {
            QMutexLocker lock(&m_outputMutex);
            // The pointers are null once FreeJob or Destroy has detached them, so late events of a
            // freed job write nothing.
            if (m_done && m_total) {
                *m_done = qint64(fileStats->bytesWritten);
                *m_total = qint64(fileStats->size);
            }
        }
        Signal(m_fileDone, true);
        break;
    case PROGRESS_EVENT: {
        m_lastActivityMs = NowMs();
        QMutexLocker lock(&m_outputMutex);
        if (m_rate && m_done && m_total && m_status && jobStats && fileStats) {
            *m_rate = double(jobStats->rateKbps) / 1024.0;
            *m_done = qint64(fileStats->bytesWritten);
            *m_total = qint64(fileStats->size);
            *m_status = SS_HANDED_OVER;
        }
        qDebug().noquote() << QStringLiteral("Id: %1 Progress: %2/%3 bytes\n.")
                                  .arg(jobId)
                                  .arg(fileStats ? fileStats->bytesWritten : 0)
                                  .arg(fileStats ? fileStats->size : 0);
        // Progress goes only to qDebug; returning here skips the JOB_LOG line.
        return;
    }
    case RATE_MODIFICATION_EVENT:
        text = QStringLiteral("Target transfer rate modified to: %1 KBps\n").arg(jobStats ? jobStats->rateKbps : 0);
        break;
    case SESSION_ERROR_EVENT:
        text = QStringLiteral("Error in session Reason: %2\n").arg(jobStats ? Text(jobStats->errorText) : QString());
        SetError(jobStats ? Text(jobStats->errorText) : QStringLiteral("session error"));
        Fail(m_ready);
        Fail(m_fileDone);
        break;
    case SESSION_START_EVENT:
        text = QStringLiteral("Session started.");
        m_lastActivityMs = NowMs();
        Signal(m_ready, true);
        break;
    case SESSION_STOP_EVENT:
        text = QStringLiteral("Session stopped. ID: %1\n").arg(jobId);
        {
            QMutexLocker lock(&m_errorMutex);
            // A stop keeps any earlier, more specific error and fills in its own text only when
            // there is none.
            if (m_error.isEmpty())
                m_error = QStringLiteral("Session stopped.");
        }
        Fail(m_ready);
        Fail(m_fileDone);
        break;
    default: text = QStringLiteral("Unknown event received: %1\n").arg(int(event)); break;
    }
    JOB_LOG(Debug, QStringLiteral("AsperaJobCallBack"), jobId, text);
}

bool AsperaJobCallBack::WaitReady()
{
    // The deadline is fixed at the time of the call; on timeout the message is set only if no
    // error is already recorded.
    const qint64 deadline = NowMs() + s_readyTimeoutMs;
    if (WaitFor(m_ready, [deadline] { return deadline; }))
        return true;
    QMutexLocker lock(&m_errorMutex);
    if (m_error.isEmpty())
        m_error = QStringLiteral("job not ready within %1 ms").arg(s_readyTimeoutMs);
    return false;
}

// Marks the job ready without waiting for a session start, so the next user's WaitReady returns at
// once.
void AsperaJobCallBack::SetReady()
{
    {
        QMutexLocker lock(&m_ready.mutex);
        m_ready.signalled = true;
        m_ready.failed = false;
    }
    // A new user starts clean: nothing of the last file is left to consume.
    QMutexLocker lock(&m_fileDone.mutex);
    m_fileDone.signalled = false;
    m_fileDone.failed = false;
}

bool AsperaJobCallBack::WaitDone()
{
    // The idle clock starts at the call, so time spent before the wait is not counted.
    m_lastActivityMs = NowMs();
    if (WaitFor(m_fileDone, [this] { return m_lastActivityMs + s_doneIdleTimeoutMs; }))
        return true;
    QMutexLocker lock(&m_errorMutex);
    if (m_error.isEmpty())
        m_error = QStringLiteral("no progress of the job for %1 ms").arg(s_doneIdleTimeoutMs);
    return false;
}

// Taken under m_outputMutex, the same lock ReceiveCallback holds while writing through these
// pointers.
void AsperaJobCallBack::SetOutputs(
    std::atomic<double>* rate, std::atomic<qint64>* done, std::atomic<qint64>* total, std::atomic<int>* status)
{
    QMutexLocker lock(&m_outputMutex);
    m_rate = rate;
    m_done = done;
    m_total = total;
    m_status = status;
}

QString AsperaJobCallBack::GetError()
{
    QMutexLocker lock(&m_errorMutex);
    return Unshared(m_error);
}

// Records the reason and fails both waits, so a thread blocked in WaitReady or WaitDone returns
// false.
void AsperaJobCallBack::Interrupt(const QString& reason)
{
    SetError(reason);
    Fail(m_ready);
    Fail(m_fileDone);
}

// ---------------------------------------------------------------------------

BrovAsperaJobPool::BrovAsperaJobPool()
{
    const QString ascp = fasp_standin::AscpProgramPath();
    // Without the program the pool stays inert: every method checks m_ascpFound and returns false
    // or does nothing.
    if (!QFileInfo(ascp).isFile()) {
        BROV_LOG(Error, "brov_c_asperajobpool", QStringLiteral("ascp.exe missing."));
        return;
    }
    m_ascpFound = true;
    SetAscpPath(ascp.toUtf8().constData());
    m_manager = Manager::GetInstance(true);
    m_manager->SetDebugLevel(0);
    // The idle check runs from the event loop as a queued call.
    connect(&m_timer, &QTimer::timeout, this, &BrovAsperaJobPool::_checkJobNolongerNeed, Qt::QueuedConnection);
    m_timer.start();
}

BrovAsperaJobPool::~BrovAsperaJobPool()
{
    m_running = false;
    // The timer stops before the jobs go, so the idle check cannot run during teardown.
    m_timer.stop();
    if (!m_ascpFound)
        return;
    try {
        QMutexLocker lock(&m_mutex);
        for (AsperaJob& job : m_jobs)
            Destroy(job);
        m_jobs.clear();
    } catch (...) { }
    // The retired callbacks are deleted only after the manager itself is destroyed.
    Manager::Destroy();
    QMutexLocker lock(&m_retiredMutex);
    qDeleteAll(m_retired);
    m_retired.clear();
}

bool BrovAsperaJobPool::SameAccount(const AsperaJob& job, const AsperaJob& wanted)
{
    // A job is reused only when type, host, port, user and password all match.
    const BrovAsperaSettings& a = pooled::Aspera(job.config);
    const BrovAsperaSettings& b = pooled::Aspera(wanted.config);
    return job.type == wanted.type && a.strHost == b.strHost && a.strPort == b.strPort && a.strUser == b.strUser
        && a.strPassword == b.strPassword;
}

bool BrovAsperaJobPool::ApplyJob(AsperaJob& job, const BrovTransConfig& config)
{
    if (!m_ascpFound)
        return false;
    {
        QMutexLocker lock(&m_mutex);
        for (int i = 0; i < m_jobs.size(); ++i) {
            if (SameAccount(m_jobs.at(i), job)) {
                // takeAt removes the job from the idle list, so no other caller can get the same
                // job.
                job = m_jobs.takeAt(i);
                break;
            }
        }
    }
    // An idle job whose session went down meanwhile is not handed out.
    if (job.IsValid()) {
        bool alive = false;
        try {
            // A failed stats query counts as a dead session.
            alive = m_manager->GetJobStats(job.jobId.toStdString()).state == JOB_TRANSFERRING;
        } catch (...) { }
        if (!alive)
            Destroy(job);
    }
    // Each attempt first destroys whatever the last failed launch left (callback, functor, order),
    // then launches again while the job is still not valid.
    for (int attempt = 0; !job.IsValid() && attempt < kLaunchAttempts; ++attempt) {
        try {
            Destroy(job);
            _launchJob(job, config);
        } catch (...) { }
    }
    return job.IsValid();
}

bool BrovAsperaJobPool::FreeJob(AsperaJob job)
{
    if (!m_ascpFound)
        return false;
    QMutexLocker lock(&m_mutex);
    // An invalid job is refused and never enters the idle list.
    if (!job.IsValid())
        return false;
    // The idle check measures from this time.
    job.lastUsed = QDateTime::currentDateTime();
    job.callback->SetOutputs(nullptr, nullptr, nullptr, nullptr);
    job.callback->SetReady();
    m_jobs.append(job);
    return true;
}

bool BrovAsperaJobPool::Destroy(AsperaJob& job)
{
    if (!m_ascpFound)
        return false;
    try {
        if (!job.jobId.isEmpty()) {
            JOB_LOG(Debug, QStringLiteral("Destroy"), job.jobId, QString());
            const QString id = job.jobId;
            // The id is cleared before StopJob, so a throw still leaves the job without it.
            job.jobId.clear();
            m_manager->StopJob(id.toStdString());
        }
    } catch (...) { }
    if (job.order) {
        // The order's parameters, source and destination are freed one by one before the order
        // itself.
        delete job.order->Params();
        delete job.order->Source();
        delete job.order->Destination();
        delete job.order;
        job.order = nullptr;
    }
    delete job.functor; // the kit keeps its own copy
    job.functor = nullptr;
    if (job.callback) {
        job.callback->SetOutputs(nullptr, nullptr, nullptr, nullptr);
        QMutexLocker lock(&m_retiredMutex);
        // The callback moves to the retired list instead of being deleted; the destructor frees
        // it.
        m_retired.append(job.callback);
        job.callback = nullptr;
    }
    return true;
}

void BrovAsperaJobPool::_launchJob(AsperaJob& job, const BrovTransConfig& config)
{
    if (!m_ascpFound)
        return;
    try {
        job.callback = new AsperaJobCallBack();
        job.functor = new CallbackFunctor<AsperaJobCallBack>(job.callback, &AsperaJobCallBack::ReceiveCallback);
        const BrovAsperaSettings& settings = pooled::Aspera(config);
        auto* local = new LocalLocation();
        auto* remote = new RemoteLocation(
            settings.strHost.toStdString(), settings.strUser.toStdString(), settings.strPassword.toStdString());
        auto* params = new XferParams();
        const int verify = pooled::Verify(config);
        // verify values 1 to 3 turn encryption on; resumeCheck is 1 for 1 or 2, 3 for 3, and 0
        // otherwise, so verify 2 gives encryption 1 and resumeCheck 1.
        params->encryption = (verify >= 1 && verify <= 3) ? 1 : 0;
        params->optionW = settings.bOptionW;
        params->createDir = true;
        params->cookie = "BrovAsperaJobPool Cookie";
        params->resumeCheck = (verify == 1 || verify == 2) ? 1 : (verify == 3 ? 3 : 0);
        params->keepAlive = settings.bKeepAlive;
        bool portOk = false;
        // A port string that is not a 16-bit number gives 0.
        const uint port = settings.strPort.toUShort(&portOk);
        params->tcpPort = portOk ? int(port) : 0;
        params->preserveTimes = true;
        int overwrite = 0;
        if (job.type == CT_DOWNLOAD) {
            // The configured rate times 8, e.g. 1000 becomes 8000.
            params->targetRateKbps = settings.nRemoteTargetRate * 8;
            params->policy = settings.nRemotePolicy;
            overwrite = params->overwrite
                = pooled::Replace(config) ? settings.nDownloadReplaceOverwrite : settings.nDownloadOverwrite;
            // A download goes from remote to local; an upload goes the other way.
            job.order = new JobOrder(remote, local, params);
        } else if (job.type == CT_UPLOAD) {
            params->targetRateKbps = settings.nTargetRate * 8;
            params->policy = settings.nPolicy;
            overwrite = params->overwrite
                = pooled::Replace(config) ? settings.nUploadReplaceOverwrite : settings.nUploadOverwrite;
            job.order = new JobOrder(local, remote, params);
        } else {
            // Other types get an order without locations, so the two locations made above are
            // freed here.
            job.order = new JobOrder(nullptr, nullptr, params);
            delete local;
            delete remote;
        }
        JOB_LOG(Debug, QStringLiteral("_launchJob"), job.jobId,
            QStringLiteral("lauch job type=%1 ow=%2 verymethod=%3 bcover=%4")
                .arg(job.type)
                .arg(overwrite)
                .arg(verify)
                .arg(pooled::Replace(config) ? 1 : 0));
        // An empty id leaves jobId unset, so ApplyJob tries another launch.
        const std::string id = m_manager->LaunchJob(job.order, job.functor);
        if (!id.empty())
            job.jobId = QString::fromStdString(id);
    } catch (...) { }
}

bool BrovAsperaJobPool::AddTransfer(const QString& jobId, const QString& source, const QString& destination)
{
    if (!m_ascpFound)
        return false;
    try {
        // As the request gives them: its remote side is already as every
        // method sends it, and a backslash of its local side is a character
        // of a local name, not a separator.
        m_manager->AddSourcePath(jobId.toStdString(), source.toStdString(), destination.toStdString(), 0, 0);
        return true;
    } catch (...) {
        return false;
    }
}

void BrovAsperaJobPool::PauseTransfer(const QString& jobId)
{
    if (!m_ascpFound)
        return;
    try {
        // Cancel, then stop; CancelTransfer does the same thing.
        m_manager->CancelJob(jobId.toStdString());
        m_manager->StopJob(jobId.toStdString());
    } catch (...) { }
}

void BrovAsperaJobPool::CancelTransfer(const QString& jobId)
{
    PauseTransfer(jobId);
}

// Updates the stored parameters and sends the new rate and policy, with a minimum rate of 1, to
// the running job.
void BrovAsperaJobPool::ApplyJobParams(AsperaJob& job, const BrovAsperaSettings& settings)
{
    if (!m_ascpFound || !job.order || !job.order->Params())
        return;
    qint64 rate = 0;
    int policy = 0;
    if (job.type == CT_DOWNLOAD) {
        rate = settings.nRemoteTargetRate;
        policy = settings.nRemotePolicy;
    } else if (job.type == CT_UPLOAD) {
        rate = settings.nTargetRate;
        policy = settings.nPolicy;
    } else {
        return;
    }
    job.order->Params()->targetRateKbps = rate * 8;
    job.order->Params()->policy = policy;
    try {
        RateUpdate update;
        update.targetRateKbps = rate * 8;
        update.minRateKbps = 1;
        update.policy = policy;
        m_manager->ControlJob(CONTROL_RATE_AND_POLICY, update, job.jobId.toStdString());
    } catch (...) { }
}

int BrovAsperaJobPool::IdleJobCount()
{
    QMutexLocker lock(&m_mutex);
    return m_jobs.size();
}

void BrovAsperaJobPool::_checkJobNolongerNeed()
{
    if (!m_ascpFound)
        return;
    // Expired jobs are collected under the lock and destroyed after it is released, so StopJob
    // never runs while m_mutex is held.
    QVector<AsperaJob> expired;
    {
        QMutexLocker lock(&m_mutex);
        const qint64 now = NowMs();
        for (int i = 0; i < m_jobs.size();) {
            // With IdleIntervalMs at 60000, a job freed 61 s ago is taken out and destroyed.
            if (now - m_jobs.at(i).lastUsed.toMSecsSinceEpoch() > IdleIntervalMs())
                expired.append(m_jobs.takeAt(i));
            else
                ++i;
        }
    }
    for (AsperaJob& job : expired) {
        JOB_LOG(Debug, QStringLiteral("_checkJobNolongerNeed"), job.jobId, QStringLiteral("timeout."));
        Destroy(job);
    }
}
