#include "brov_request_base.h"

#include "brov_c_p.h"

BrovRequestBase::BrovRequestBase(BrovTransTask task, BrovPoolBase*, BrovClientPrivate* dispatcher)
    : QObject(nullptr)
    , m_type(task.eType)
    , m_task(task)
    , m_dispatcher(dispatcher)
{
    BrovRequestBase::ResetProgress();
    setAutoDelete(false);
}

BrovRequestBase::~BrovRequestBase() = default;

void BrovRequestBase::run()
{
    m_bStarted = true;
    if (m_dispatcher)
        m_dispatcher->RemoveFromTimeoutCheck(this);
}

void BrovRequestBase::Stop()
{
    m_bRunning = false;
    QMutexLocker lock(&m_taskMutex);
    m_task = BrovTransTask();
}

BROVCMDTYPE BrovRequestBase::GetType()
{
    return BROVCMDTYPE(m_type);
}

BrovTransTask BrovRequestBase::GetTransTask()
{
    QMutexLocker lock(&m_taskMutex);
    return m_task;
}

int BrovRequestBase::GetSocket()
{
    return -1;
}

BrovProgress BrovRequestBase::GetProgress()
{
    BrovProgress progress;
    {
        QMutexLocker lock(&m_taskMutex);
        progress = m_progress;
    }
    progress.dRate = m_rate;
    progress.nOffset = m_done;
    progress.nTotal = m_total;
    progress.nStatus = m_progressStatus;
    return progress;
}

void BrovRequestBase::ResetProgress()
{
    {
        QMutexLocker lock(&m_taskMutex);
        m_progress.nId = m_task.nId;
        m_progress.eType = m_task.eType;
    }
    m_done = 0;
    m_total = 0;
    m_progressStatus = 0;
}

void BrovRequestBase::ApplyBrovParams(BrovTransConfig& config, uint nCount)
{
    if (nCount == 0)
        return;
    if (m_type == CT_UPLOAD) {
        config.stAsperaSettings.nTargetRate = qint64(quint64(config.stAsperaSettings.nTargetRate) / nCount);
        config.stBrovConfig.dModeArg1 *= double(nCount);
        config.stBrovConfig.dMaxSendRate /= double(nCount);
    } else if (m_type == CT_DOWNLOAD) {
        config.stAsperaSettings.nRemoteTargetRate = qint64(quint64(config.stAsperaSettings.nRemoteTargetRate) / nCount);
        config.stBrovConfig.dRemoteModeArg1 *= double(nCount);
        config.stBrovConfig.dRemoteMaxSendRate /= double(nCount);
    }
}

TransferMethod BrovRequestBase::MethodFor(const BrovTransConfig& config, int type)
{
    return type == CT_UPLOAD ? config.eUploadMethod : config.eDownloadMethod;
}

void BrovRequestBase::OnBrovConnectionChanged(QString id)
{
    if (m_type != CT_DOWNLOAD && m_type != CT_UPLOAD)
        return;
    BrovTransConfig config;
    {
        QMutexLocker lock(&m_taskMutex);
        if (id != m_task.stConfig.strId)
            return;
        config = m_task.stConfig;
    }
    const int n = m_dispatcher ? m_dispatcher->CountSessionTasks(id, BROVCMDTYPE(m_type)) : 0;
    ApplyBrovParams(config, uint(qMax(0, n)));
}
