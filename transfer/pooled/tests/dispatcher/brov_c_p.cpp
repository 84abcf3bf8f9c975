/*
 * Test dispatcher: Append queues tasks that requests pull with GetTask, Start runs a request on
 * its own thread pool, and each signal is recorded in a list under mutex.
 */
#include "brov_c_p.h"

#include "brov_request_base.h"

BrovClientPrivate::BrovClientPrivate()
{
    qRegisterMetaType<BrovTransTask>("BrovTransTask");
    qRegisterMetaType<BROVCMDTYPE>("BROVCMDTYPE");
    qRegisterMetaType<QList<BrovTransTask>>("QList<BrovTransTask>");
    qRegisterMetaType<BrovRequestBase*>("BrovRequestBase*");
    pool.setMaxThreadCount(8);
}

BrovClientPrivate::~BrovClientPrivate()
{
    pool.waitForDone(60000);
}

void BrovClientPrivate::Append(const BrovTransTask& task)
{
    QMutexLocker lock(&mutex);
    waiting.append(task);
}

bool BrovClientPrivate::GetTask(BROVCMDTYPE eType, BrovTransTask& task, TransferMethod method)
{
    QMutexLocker lock(&mutex);
    for (int i = 0; i < waiting.size(); ++i) {
        const BrovTransTask& t = waiting.at(i);
        // First waiting task of that type whose method for that direction equals the request's; a
        // miss clears task so no earlier one is kept.
        if (t.eType == eType && pooled::MethodFor(t.stConfig, eType) == method) {
            task = waiting.takeAt(i);
            return true;
        }
    }
    task = BrovTransTask();
    return false;
}

int BrovClientPrivate::CountSessionTasks(QString id, BROVCMDTYPE eType)
{
    QMutexLocker lock(&mutex);
    int count = 0;
    for (BrovRequestBase* request : qAsConst(running))
        count += request->GetType() == eType && request->GetTransTask().stConfig.strId == id;
    return count;
}

void BrovClientPrivate::SessionHeartbeat(const QString&)
{ }

void BrovClientPrivate::RemoveFromTimeoutCheck(BrovRequestBase*)
{
    ++timeoutRemovals;
}

void BrovClientPrivate::Start(BrovRequestBase* request)
{
    // Everything is connected and the request listed in running before pool.start, so no signal is
    // missed; the queued SigQuit runs SlotQuit in this object's thread.
    connect(request, &BrovRequestBase::SigQuit, this, &BrovClientPrivate::SlotQuit, Qt::QueuedConnection);
    connect(request, qOverload<BrovTransTask, bool>(&BrovRequestBase::SigFinished), this,
        [this](BrovTransTask task, bool ok) {
            QMutexLocker lock(&mutex);
            if (ok)
                finished << task;
        });
    connect(request, &BrovRequestBase::SigPauseEnd, this, [this](QList<BrovTransTask> tasks, BROVCMDTYPE, bool) {
        QMutexLocker lock(&mutex);
        pauseEnds << tasks;
    });
    connect(request, &BrovRequestBase::SigCancelEnd, this, [this](QList<BrovTransTask> tasks, BROVCMDTYPE, bool) {
        QMutexLocker lock(&mutex);
        cancelEnds << tasks;
    });
    {
        QMutexLocker lock(&mutex);
        running << request;
    }
    pool.start(request);
}

int BrovClientPrivate::Running()
{
    QMutexLocker lock(&mutex);
    return running.size();
}

void BrovClientPrivate::SlotQuit(BrovRequestBase* request)
{
    if (!request)
        return;
    BrovTransTask task = request->GetTransTask();
    {
        QMutexLocker lock(&mutex);
        // Out of running before the delete, so CountSessionTasks never reaches a freed request.
        running.removeAll(request);
    }
    delete request;
    QMutexLocker lock(&mutex);
    quits << task;
    // Without bRetrans the quit is only recorded; with retryNum 1 the task goes to retried with 0
    // left, and a task quitting with 0 left lands in failed.
    if (!task.stConfig.bRetrans)
        return;
    if (task.stConfig.retryNum <= 0) {
        failed << task;
        return;
    }
    --task.stConfig.retryNum;
    retried << task;
}
