/*
 * Turns the FASP kit's job events into Qt signals and keeps process-wide kit objects behind one
 * wrapper. AsperaCallbackClass tracks which job ids are between session start and stop or error,
 * under its own mutex. brov_asp_ins is a lazily made singleton that hands out one transfer
 * template per session id, one callback object and one functor per callback. All of these are kept
 * in hashes that nothing here empties. LaunchJob returns the kit's job id as text owned by the
 * calling thread.
 */
#include "brov_asp_ins.h"

#include <QThread>

using namespace Aspera::FaspManager;

AsperaCallbackClass::AsperaCallbackClass() = default;
AsperaCallbackClass::~AsperaCallbackClass() = default;

void AsperaCallbackClass::ReceiveCallback(callback_event_e event, const JobStats* job, const FileStats* file)
{
    // Without job stats there is no job id to carry, so the event is dropped.
    if (!job)
        return;
    const QString jobId = QString::fromStdString(job->jobId);
    const QString fileName = file ? QString::fromStdString(file->name) : QString();
    switch (event) {
    case SESSION_START_EVENT:
        {
            // The set changes before the signal is emitted, so a receiver that calls
            // isSessionReady on the signal already sees the new state.
            QMutexLocker lock(&m_mutex);
            m_readyJobs.insert(jobId);
        }
        emit SigSessionRendy(jobId);
        break;
    case SESSION_STOP_EVENT:
        {
            QMutexLocker lock(&m_mutex);
            m_readyJobs.remove(jobId);
        }
        emit SigSessionComplete(jobId);
        break;
    case SESSION_ERROR_EVENT:
        {
            QMutexLocker lock(&m_mutex);
            m_readyJobs.remove(jobId);
        }
        emit SigSessionError(jobId, QString::fromStdString(job->errorText));
        break;
    case FILE_START_EVENT:
        if (file)
            emit SigFileStarted(jobId, fileName, file->startTimeMs);
        break;
    case PROGRESS_EVENT:
        if (file)
            emit SigProgress(jobId, job->timestampMs, job->bytesTransferred, file->bytesWritten, file->size,
                             QString::number(job->rateKbps));
        break;
    case FILE_STOP_EVENT:
        // An empty file sent moves no byte either: only the kit's word
        // tells it from one the target held.
        if (file && file->skipped)
            emit SigFileSkipped(jobId, fileName);
        else if (file && file->startByte > 0)
            emit SigFileResumed(jobId, fileName, file->startByte);
        // Skipped or resumed is emitted before the completion, so receivers know the file's kind
        // when it completes.
        if (file)
            emit SigFileComplete(jobId, fileName, file->bytesWritten, job->timestampMs);
        break;
    case FILE_ERROR_EVENT:
        // Where a failed file's bytes began: what it moved is its run's.
        if (file && file->startByte > 0)
            emit SigFileResumed(jobId, fileName, file->startByte);
        // Emitted even without file stats: the file name is then empty and the text is the job's
        // error.
        emit SigFileError(jobId, fileName, file ? QString::fromStdString(file->errorText)
                                                : QString::fromStdString(job->errorText));
        break;
    default:
        break;
    }
}

bool AsperaCallbackClass::isSessionReady(QString jobId)
{
    QMutexLocker lock(&m_mutex);
    return m_readyJobs.contains(jobId);
}

void AsperaCallbackClass::sleep(long micros)
{
    // A negative wait is taken as zero.
    QThread::usleep(quint64(qMax(0L, micros)));
}

brov_asp_ins* brov_asp_ins::Instance()
{
    // Made on the first call; the language runs this initialisation once, even when several
    // threads call at the same time.
    static brov_asp_ins instance;
    return &instance;
}

void brov_asp_ins::FillTemplate(XferParams& params, const QString& sessionId)
{
    // Reset first so nothing of an earlier value survives. The cookie is "cookie " plus the
    // session id, so session "a" gives "cookie a".
    params = XferParams();
    params.tcpPort = 33001;
    params.targetRateKbps = 35840;
    params.minRateKbps = 1;
    params.encryption = 1;
    params.policy = 3;
    params.createDir = true;
    params.resumeCheck = 2;
    params.cookie = ("cookie " + sessionId).toStdString();
    params.precalculateJobSize = true;
    params.preserveTimes = true;
    params.keepAlive = true;
    params.overwrite = 3;
    params.retryTimeout = 60;
    params.manifestSuffix = true;
}

XferParams* brov_asp_ins::GetAspXferParamsInstance(QString sessionId)
{
    QMutexLocker lock(&m_mutex);
    // operator[] inserts an empty pointer for a new id, which is filled below. Nothing here
    // removes entries, so the returned pointer stays valid.
    std::shared_ptr<XferParams>& params = m_templates[sessionId];
    if (!params) {
        params = std::make_shared<XferParams>();
        FillTemplate(*params, sessionId);
    }
    return params.get();
}

AsperaCallbackClass* brov_asp_ins::GetCallBackInstance()
{
    QMutexLocker lock(&m_mutex);
    // Made once under the lock and never deleted here.
    if (!m_callback)
        m_callback = new AsperaCallbackClass();
    return m_callback;
}

CallbackFunctor<AsperaCallbackClass>* brov_asp_ins::GetAscpCallBackFunction(AsperaCallbackClass* callback)
{
    QMutexLocker lock(&m_mutex);
    // One functor per callback object, made on the first request and kept in the hash.
    auto& functor = m_functors[callback];
    if (!functor)
        functor = std::make_shared<CallbackFunctor<AsperaCallbackClass>>(callback, &AsperaCallbackClass::ReceiveCallback);
    return functor.get();
}

Manager* brov_asp_ins::GetManagerInstance()
{
    return Manager::GetInstance(true);
}

const char* brov_asp_ins::LaunchJob(JobOrder* order, Functor* functor)
{
    // thread_local keeps the returned text alive after return; the next launch on the same thread
    // overwrites it.
    thread_local std::string id;
    id = GetManagerInstance()->LaunchJob(order, functor);
    return id.empty() ? nullptr : id.c_str();
}
