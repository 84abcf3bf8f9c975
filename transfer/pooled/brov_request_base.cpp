/*
 * Holds the task and progress that the dispatcher's thread reads, and shares rates among requests
 * of one configuration when a connection change is announced.
 */
#include "brov_request_base.h"

#include "brov_c_p.h"

#include <brov_protocol.h>

BrovRequestBase::BrovRequestBase(BrovTransTask task, BrovPoolBase*, BrovClientPrivate* dispatcher)
    : QObject(nullptr)
    , m_type(task.eType)
    , m_task(task)
    , m_dispatcher(dispatcher)
{
    // setAutoDelete(false): otherwise the thread pool would delete the request when run returns,
    // before its SigQuit receiver has read it.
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
    qint64 id = -1;
    int type = CT_NONE;
    {
        QMutexLocker lock(&m_taskMutex);
        id = m_task.nId;
        type = m_task.eType;
    }
    return pooled::MakeProgress(id, type, m_rate, m_done, m_total, m_progressStatus);
}

void BrovRequestBase::ResetProgress()
{
    m_done = 0;
    m_total = 0;
    m_progressStatus = 0;
}

void BrovRequestBase::ApplyBrovParams(BrovTransConfig& config, uint nCount)
{
    // Zero requests would mean dividing by zero, so the rates stay as they are.
    if (nCount == 0)
        return;
    if (m_type != CT_UPLOAD && m_type != CT_DOWNLOAD)
        return;
    const bool remote = m_type == CT_DOWNLOAD;
    // Uploads change the local fields, downloads the remote ones. Among 3: rate 45000 becomes
    // 15000, mode arg 100 becomes 300, max send 9000 becomes 3000; among 7 the rate is 6428 by
    // integer division.
    qint64& rate = remote ? pooled::Aspera(config).nRemoteTargetRate : pooled::Aspera(config).nTargetRate;
    rate = qint64(quint64(rate) / nCount);
    pooled::ModeArg1(config, remote) *= double(nCount);
    pooled::MaxSendRate(config, remote) /= double(nCount);
}

void BrovRequestBase::OnBrovConnectionChanged(QString id)
{
    if (m_type != CT_DOWNLOAD && m_type != CT_UPLOAD)
        return;
    BrovTransConfig config;
    {
        QMutexLocker lock(&m_taskMutex);
        if (id != pooled::Id(pooled::Config(m_task)))
            return;
        config = pooled::Config(m_task);
    }
    // Asked after m_taskMutex is released: the dispatcher's count calls GetTransTask on each
    // running request, this one included, and that mutex is not recursive.
    const int n = m_dispatcher ? m_dispatcher->CountSessionTasks(id, BROVCMDTYPE(m_type)) : 0;
    ApplyBrovParams(config, uint(qMax(0, n)));
}

QString BrovRequestBase::OperatorName(int type)
{
    switch (type) {
    case CT_DOWNLOAD: return BROV::Value::download;
    case CT_UPLOAD: return BROV::Value::upload;
    case CT_LIST:
    case CT_LISTDIR: return BROV::Value::list;
    case CT_MKDIR: return BROV::Value::createDir;
    default: return QString();
    }
}
