// Dispatcher: construction, queues, intake batches and the scheduling pass.

#include "brov_c_p.h"
#include "log_mask_qt.h"

#include "brov_c_request.h"
#include "brov_cnew_aspera.h"
#include "brov_ftp_request.h"
#include "brov_log.h"
#include "brov_machine.h"
#include "brov_request_base.h"
#include "brov_session_state.h"

#include <brov_asp_ins.h>
#include <brov_base.h>
#include <fasp_manager.h>

#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>

#include "brov_udt_life.h"

#include <udt/udt.h>

#define LOG_DEBUG(text) BROV_LOG(Debug, "brov_c_p", text)
#define LOG_WARN(text) BROV_LOG(Warn, "brov_c_p", text)

namespace {

// UDT is started with the first dispatcher of the process and cleaned up
// with the last.

int s_sessionIntervalMs = 5000;
int s_progressIntervalMs = 2000;

// The same file between the same places: a task bound for another server
// (one folder sent to two servers) is another task.
bool SameTaskForLookup(const BrovTransTask& a, const BrovTransTask& b)
{
    if (!(a.eType == b.eType && a.strFileName == b.strFileName && a.strSourcePath == b.strSourcePath
            && a.strTargetPath == b.strTargetPath && a.strKey == b.strKey && a.stConfig.strId == b.stConfig.strId))
        return false;
    const int method = BrovSlots::MethodFor(a.eType, a);
    return method == BrovSlots::MethodFor(b.eType, b)
        && (method < 0 || BrovSlots::SameServer(TransferMethod(method), a.stConfig, b.stConfig));
}

} // namespace

void BrovDeleteInItsThread::operator()(QObject* object) const
{
    if (object->thread() == QThread::currentThread())
        delete object;
    else
        object->deleteLater();
}

void BrovClientPrivate::SetTimerIntervalsForTest(int sessionMs, int progressMs)
{
    s_sessionIntervalMs = sessionMs;
    s_progressIntervalMs = progressMs;
}

BrovClientPrivate::BrovClientPrivate()
    : QObject(nullptr)
    , m_outages(s_sessionIntervalMs)
{
    // The host's global pool is the host's: pooled requests run on our own.
    m_requestPool.setMaxThreadCount(200);
    m_listedPlaces.reset(new BROV::ListedPlaces);

    qRegisterMetaType<BROVCMDTYPE>("BROVCMDTYPE");
    qRegisterMetaType<BrovTransTask>("BrovTransTask");
    qRegisterMetaType<TransferMethod>("TransferMethod");
    qRegisterMetaType<BrovProgress>("BrovProgress");
    qRegisterMetaType<BrovConfig>("BrovConfig");
    qRegisterMetaType<BrovTransConfig>("BrovTransConfig");
    qRegisterMetaType<BrovClientSysStatus>("BrovClientSysStatus");

    m_mac = BrovLocalMac();
    LOG_DEBUG(QStringLiteral("local mac address %1").arg(m_mac));

    BrovUdtLife::Acquire();

    moveToThread(&m_thread);
    m_thread.start();

    connect(this, &BrovClientPrivate::SigCancelBegin, this, &BrovClientPrivate::SlotCancelBegin, Qt::QueuedConnection);
    connect(this, &BrovClientPrivate::SigCancelListBegin, this, &BrovClientPrivate::SlotCancelListBegin,
        Qt::QueuedConnection);
    connect(this, &BrovClientPrivate::SigCancelAllBegin, this, &BrovClientPrivate::SlotCancelAllBegin,
        Qt::QueuedConnection);
    connect(this, &BrovClientPrivate::SigPauseBegin, this, &BrovClientPrivate::SlotPauseBegin, Qt::QueuedConnection);
    connect(this, &BrovClientPrivate::SigPauseListBegin, this, &BrovClientPrivate::SlotPauseListBegin,
        Qt::QueuedConnection);
    connect(
        this, &BrovClientPrivate::SigPauseAllBegin, this, &BrovClientPrivate::SlotPauseAllBegin, Qt::QueuedConnection);
    connect(this, &BrovClientPrivate::SigBrovConfig, this, &BrovClientPrivate::SlotBrovConfig, Qt::QueuedConnection);

    m_bActive = true;

    // The timers belong to the constructing thread; their ticks reach this
    // object queued, and only while that thread runs an event loop.
    m_progressTimer.reset(new QTimer());
    connect(m_progressTimer.get(), &QTimer::timeout, this, &BrovClientPrivate::ProgressMonitorProcessor);
    m_progressTimer->start(s_progressIntervalMs);
    m_sessionTimer.reset(new QTimer());
    connect(m_sessionTimer.get(), &QTimer::timeout, this, &BrovClientPrivate::CheckSession);
    m_sessionTimer->start(s_sessionIntervalMs);
}

BrovClientPrivate::~BrovClientPrivate()
{
    m_bActive = false;

    m_progressTimer.reset();
    m_sessionTimer.reset();

    closeAsperaSession();

    QThread::msleep(100);
    m_requestPool.waitForDone(5000);
    ReleaseAspera();

    m_thread.quit();
    m_thread.wait();

    BrovUdtLife::Release();
}

BrovTaskQueue* BrovClientPrivate::Queue(BROVCMDTYPE eType)
{
    switch (eType) {
    case CT_DOWNLOAD: return &m_downloads;
    case CT_LISTDIR: return &m_listdirs;
    case CT_UPLOAD: return &m_uploads;
    case CT_MKDIR: return &m_mkdirs;
    default: return nullptr;
    }
}

// ---------------------------------------------------------------------------
// Intake batches
// ---------------------------------------------------------------------------

void BrovClientPrivate::AppendInitTasks(const QList<BrovTransTask>& tasks)
{
    int pending = 0;
    {
        QMutexLocker lock(&m_initMutex);
        m_initBatches.append(BrovInitBatch{tasks, 0});
        pending = m_initBatches.size();
    }
    LOG_DEBUG(QStringLiteral("AppendInitTasks size:%1 taskSize:%2").arg(pending).arg(tasks.size()));
    // Built at the next turn of the event loop the timers belong to, not at
    // the next pass: a host that hands requests over one by one would
    // otherwise see one built every pass. What the host calls in one go
    // (a CancelAll after the batch) still finds the batch pending. One build
    // per batch, oldest first; a pass that took it already leaves this one
    // nothing.
    QTimer* timer = m_sessionTimer.get();
    if (!timer)
        return;
    const QPointer<BrovClientPrivate> self(this);
    QMetaObject::invokeMethod(
        timer,
        [self]() {
            if (!self || !self->m_bActive)
                return;
            QMetaObject::invokeMethod(
                self.data(),
                [d = self.data()]() {
                    if (d->m_bActive)
                        d->EmitInitTasks();
                },
                Qt::QueuedConnection);
        },
        Qt::QueuedConnection);
}

int BrovClientPrivate::EmitInitTasks()
{
    QMutexLocker lock(&m_initMutex);
    if (m_initBatches.isEmpty())
        return 0;
    BrovInitBatch& batch = m_initBatches.first();
    LOG_DEBUG(QStringLiteral("emit SigInitTasks taskSize:%1 status:%2").arg(batch.tasks.size()).arg(batch.status));
    emit SigInitTasks(batch.tasks, batch.status);
    m_initBatches.removeFirst();
    return 0;
}

void BrovClientPrivate::MarkInitBatches(BROVCMDTYPE eType, int mark)
{
    QMutexLocker lock(&m_initMutex);
    for (BrovInitBatch& batch : m_initBatches) {
        if (!batch.tasks.isEmpty() && (batch.tasks.first().eType & eType))
            batch.status = mark;
    }
}

// ---------------------------------------------------------------------------
// Queues
// ---------------------------------------------------------------------------

void BrovClientPrivate::RefuseTask(qint64 id, const QString& reason)
{
    QMutexLocker lock(&m_refusedMutex);
    m_refused.insert(id, reason);
}

void BrovClientPrivate::DivertRefused(QList<BrovTransTask>& tasks)
{
    QList<BrovTransTask> refused;
    {
        QMutexLocker lock(&m_refusedMutex);
        if (m_refused.isEmpty())
            return;
        for (int i = 0; i < tasks.size();) {
            const auto it = m_refused.constFind(tasks.at(i).nId);
            if (it == m_refused.cend()) {
                ++i;
                continue;
            }
            refused.append(tasks.takeAt(i));
            refused.last().strError = it.value();
        }
    }
    // Failed in this thread, never in the host's call that dispatched it.
    for (const BrovTransTask& task : qAsConst(refused)) {
        QMetaObject::invokeMethod(
            this,
            [this, task] {
                LOG_WARN(QStringLiteral("task failed: %1").arg(log_mask::errorText(task.strError)));
                if (m_bActive)
                    emit SigFailure(task);
            },
            Qt::QueuedConnection);
    }
}

int BrovClientPrivate::AppendTransTask(QList<BrovTransTask> tasks, BROVCMDTYPE eType)
{
    BrovTaskQueue* queue = Queue(eType);
    if (!queue)
        return 0;
    DivertRefused(tasks);
    int size = 0;
    {
        QMutexLocker lock(&queue->_waitingMutex);
        // Copied one by one: the list itself is shared with the host's copy
        // (SigCreate), and a list shared across threads is taken apart here
        // while the host's thread may still be copying it.
        queue->_waitingTask.reserve(queue->_waitingTask.size() + tasks.size());
        for (const BrovTransTask& task : qAsConst(tasks))
            queue->_waitingTask.append(task);
        size = queue->_waitingTask.size();
    }
    if (eType == CT_UPLOAD)
        LOG_DEBUG(QStringLiteral("AppendTransTask CT_UPLOAD m_uploads._waitingTask.size():%1").arg(size));
    else
        LOG_DEBUG(QStringLiteral("AppendTransTask CT_DOWNLOAD rd._waitingTask.size():%1").arg(size));
    return size;
}

int BrovClientPrivate::DispatchTransTask(const BrovTransTask& task)
{
    return AppendTransTask(QList<BrovTransTask>{task}, task.eType);
}

void BrovClientPrivate::AppendNewTasks(QList<BrovTransTask> tasks, BROVCMDTYPE eType)
{
    AppendTransTask(std::move(tasks), eType);
    QueueCheckQueues();
}

void BrovClientPrivate::CheckQueuesSoon()
{
    QMetaObject::invokeMethod(
        this, [this]() { QueueCheckQueues(); }, Qt::QueuedConnection);
}

bool BrovClientPrivate::GetTask(BROVCMDTYPE eType, BrovTransTask& task, TransferMethod method,
    const BrovTransConfig* endpoint, const QString& sessionId)
{
    BrovTaskQueue* queue = Queue(eType);
    if (!queue)
        return false;
    // Held while the task is handed over: a session told to give way gets
    // none, and one that holds a task is never told to (GiveWay).
    QMutexLocker retire(&m_retireMutex);
    if (!sessionId.isEmpty() && m_retiring.contains(sessionId)) {
        task = BrovTransTask();
        return false;
    }
    {
        QMutexLocker lock(&queue->_waitingMutex);
        // The first waiting task this session can run: tasks bound for
        // another server (their own session takes them) and tasks of another
        // method (one whose session cannot start, say) are passed over and
        // do not hold it back. Folder listing and folder creation always run
        // over UDT sessions of their own command type.
        // A task waiting for a file another transfer holds is not taken
        // during its pause.
        int index = -1;
        QMutexLocker tries(&m_triesMutex);
        for (int i = 0; i < queue->_waitingTask.size() && index < 0; ++i) {
            const BrovTransTask& t = queue->_waitingTask.at(i);
            if (endpoint && !BrovSlots::SameServer(method, t.stConfig, *endpoint))
                continue;
            if (BrovSlots::MethodFor(eType, t) == method && DueLocked(t.nId))
                index = i;
        }
        tries.unlock();
        if (index < 0) {
            task = BrovTransTask();
            return false;
        }
        task = queue->_waitingTask.takeAt(index);
        // A new attempt: the last one's reason went out with its SigRetrans.
        task.strError.clear();
        LOG_DEBUG(QStringLiteral("GetTask eType:%1 method:%2 _waitingTask.size:%3")
                      .arg(int(eType))
                      .arg(int(method))
                      .arg(queue->_waitingTask.size()));
    }

    if (task.stConfig.strUserPath.isEmpty()) {
        {
            QMutexLocker lock(&queue->_unreadyMutex);
            queue->_unreadyTask[task.stConfig.strId].append(task);
        }
        task = BrovTransTask();
        return false;
    }

    QMutexLocker lock(&queue->_runningMutex);
    queue->_runningTask.append(task);
    if (!sessionId.isEmpty())
        queue->_runningOwner.insert(task.nId, sessionId);
    return true;
}

QString BrovClientPrivate::OwnerLocked(const BrovTaskQueue& queue, qint64 taskId) const
{
    return queue._runningOwner.value(taskId);
}

BrovTransTask BrovClientPrivate::FindTask(const BrovTransTask& task)
{
    BrovTaskQueue* queue = Queue(task.eType);
    if (!queue)
        return BrovTransTask();
    {
        QMutexLocker lock(&queue->_unreadyMutex);
        for (const QList<BrovTransTask>& list : qAsConst(queue->_unreadyTask)) {
            for (const BrovTransTask& t : list) {
                if (SameTaskForLookup(t, task))
                    return t;
            }
        }
    }
    {
        QMutexLocker lock(&queue->_waitingMutex);
        for (const BrovTransTask& t : qAsConst(queue->_waitingTask)) {
            if (SameTaskForLookup(t, task))
                return t;
        }
    }
    QMutexLocker lock(&queue->_runningMutex);
    for (BrovRequestBase* request : qAsConst(queue->_runningRequest)) {
        const BrovTransTask current = request->GetTransTask();
        if (SameTaskForLookup(current, task))
            return current;
    }
    return BrovTransTask();
}

BrovTransTask BrovClientPrivate::FindWaitingTask(qint64 id, BROVCMDTYPE eType)
{
    BrovTaskQueue* queue = Queue(eType);
    if (!queue)
        return BrovTransTask();
    {
        QMutexLocker lock(&queue->_unreadyMutex);
        for (auto it = queue->_unreadyTask.begin(); it != queue->_unreadyTask.end(); ++it) {
            QList<BrovTransTask>& list = it.value();
            for (int i = 0; i < list.size(); ++i) {
                if (list.at(i).eType == eType && list.at(i).nId == id)
                    return list.takeAt(i);
            }
        }
    }
    QMutexLocker lock(&queue->_waitingMutex);
    for (int i = 0; i < queue->_waitingTask.size(); ++i) {
        const BrovTransTask& t = queue->_waitingTask.at(i);
        if (t.eType == eType && t.nId == id) {
            // Taken out by the host (a pause, a cancel): what its failed
            // tries left goes with it.
            ForgetTries(id);
            return queue->_waitingTask.takeAt(i);
        }
    }
    return BrovTransTask();
}

QList<BrovTransTask> BrovClientPrivate::RunningTasksForTest(BROVCMDTYPE eType)
{
    BrovTaskQueue* queue = Queue(eType);
    if (!queue)
        return {};
    QMutexLocker lock(&queue->_runningMutex);
    return queue->_runningTask;
}

int BrovClientPrivate::MaxConcurrence(BROVCMDTYPE eType)
{
    BrovTaskQueue* queue = Queue(eType);
    return queue ? queue->_maxConcurrence.load() : 0;
}

void BrovClientPrivate::SetMaxConcurrence(BROVCMDTYPE eType, int n)
{
    if (n < 1 || (eType != CT_UPLOAD && eType != CT_DOWNLOAD))
        return;
    BrovTaskQueue& files = eType == CT_UPLOAD ? m_uploads : m_downloads;
    BrovTaskQueue& folders = eType == CT_UPLOAD ? m_mkdirs : m_listdirs;
    if (files._maxConcurrence == n)
        return;
    files._maxConcurrence = n;
    folders._maxConcurrence = 2 * n;
    StopSessionsOverLimit(eType, n);
}

void BrovClientPrivate::ActivateUnreadyTasks(const QMap<QString, QString>& paths)
{
    if (paths.isEmpty())
        return;
    for (BrovTaskQueue* queue : {&m_listdirs, &m_downloads, &m_mkdirs, &m_uploads}) {
        QList<BrovTransTask> ready;
        for (auto it = paths.cbegin(); it != paths.cend(); ++it) {
            if (it.value().isEmpty())
                continue;
            QMutexLocker lock(&queue->_unreadyMutex);
            if (!queue->_unreadyTask.contains(it.key()))
                continue;
            QList<BrovTransTask> list = queue->_unreadyTask.take(it.key());
            for (BrovTransTask& task : list)
                task.stConfig.strUserPath = it.value();
            ready.append(list);
        }
        if (!ready.isEmpty())
            AppendTransTask(ready, queue->_type);
    }
}

void BrovClientPrivate::SessionHeartbeat(const QString&)
{ }

// ---------------------------------------------------------------------------
// Scheduling
// ---------------------------------------------------------------------------

void BrovClientPrivate::CheckSession()
{
    if (!m_bActive)
        return;
    EmitInitTasks();
    CheckQueues();
}

void BrovClientPrivate::CheckQueues()
{
    if (!m_bActive)
        return;
    CheckQueue(m_uploads);
    CheckQueue(m_downloads);
    CheckQueue(m_mkdirs);
    CheckQueue(m_listdirs);
}

void BrovClientPrivate::QueueCheckQueues()
{
    if (m_checkQueued)
        return;
    m_checkQueued = true;
    QMetaObject::invokeMethod(
        this,
        [this]() {
            m_checkQueued = false;
            CheckQueues();
        },
        Qt::QueuedConnection);
}
