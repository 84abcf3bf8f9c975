// Dispatcher: the other end of the pooled requests' contract.

#include "brov_c_p.h"

#include "brov_log.h"
#include "brov_request_base.h"

#define LOG_DEBUG(text) BROV_LOG(Debug, "brov_c_p", text)

// A null request is ignored. The request is dropped from the running list and the timeout set
// before it is deleted, so neither holds a dangling pointer. Its task is copied out first because
// the heartbeat and the retransmit both use it after deletion.
void BrovClientPrivate::SlotQuit(BrovRequestBase* request)
{
    if (!request)
        return;
    RemoveRequest(request);
    const BrovTransTask task = request->GetTransTask();
    delete request;
    SessionHeartbeat(task.stConfig.strId);
    SlotRetrans(task, QStringLiteral("quit"));
}

// If the type has no queue, the timeout set is left untouched as well.
void BrovClientPrivate::RemoveRequest(BrovRequestBase* request)
{
    BrovTaskQueue* queue = Queue(request->GetType());
    if (!queue)
        return;
    {
        QMutexLocker lock(&queue->_runningMutex);
        queue->_runningRequest.removeAll(request);
    }
    QMutexLocker lock(&m_timeoutMutex);
    m_timeoutRequests.remove(request);
}

// Removes the request from the timeout set only; it stays in the running list. The request is
// logged by its address as an integer.
void BrovClientPrivate::RemoveFromTimeoutCheck(BrovRequestBase* request)
{
    {
        QMutexLocker lock(&m_timeoutMutex);
        m_timeoutRequests.remove(request);
    }
    LOG_DEBUG(QStringLiteral("req remove from timeout check %1").arg(quintptr(request)));
}

int BrovClientPrivate::CountSessionTasks(QString id, BROVCMDTYPE eType)
{
    if (eType != CT_DOWNLOAD && eType != CT_UPLOAD)
        return 0;
    BrovTaskQueue& queue = *Queue(eType);
    QMutexLocker lock(&queue._runningMutex);
    int count = 0;
    for (BrovRequestBase* request : qAsConst(queue._runningRequest))
        count += request->GetTransTask().stConfig.strId == id;
    return count;
}
