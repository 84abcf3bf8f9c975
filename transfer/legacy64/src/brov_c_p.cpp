/*
 * Runs a transfer dispatcher: a private object that lives in its own thread and owns a thread pool
 * running one intake loop, four queue loops (download, list-dir, upload, mkdir) and one progress
 * loop. Host calls hand over task batches or dispatch tasks into per-queue waiting lists. Each
 * queue loop waits for a free running place under its limit, takes the first task that is due and
 * whose server may start, and starts a request for it in the pool. A task without a user path is
 * parked in the queue's unready map, keyed by session Id, until ActivateUnreadyTasks supplies one.
 * Requests report back through queued signals to slots in the dispatcher's thread, the only place
 * they are deleted; failures pass through FailedTry, which uses outage tracking and per-task try
 * records to requeue, pause, retry or fail. Queue state is guarded per queue by separate waiting,
 * running and unready mutexes, and shared maps have their own mutexes.
 */
#include "brov_c_p.h"
#include "log_mask_qt.h"

#include "brov_aspera_job_pool.h"
#include "brov_c.h"
#include "brov_c_asperarequest.h"
#include "brov_c_connectorpool.h"
#include "brov_log.h"
#include "brov_request.h"
#include "brov_request_base.h"

#include <brov_base.h>
#include <brov_tries_text.h>
#include <brov_protocol.h>

#include <QDir>
#include <QFileInfo>
#include <QThread>

#include <udt/udt.h>

#include <cstring>

namespace {
// The pool runs the six loops (intake, four queues, progress) and every running request alike, so
// this cap bounds loops and transfers together.
constexpr int kMaxPoolThreads = 200;
// ProgressLoop sleeps this long between passes, in 100 ms steps, so it notices shutdown within
// about 100 ms.
constexpr int kMonitorPassMs = 1000;
// As the 32-bit build (brov_failure.h): the wait for a held file, and how
// often a task goes back for a stale connection.
using BrovFailure::kHeldPauseMs;
using BrovFailure::kHeldWaitMs;
using BrovFailure::kStaleReturns;
// Atomic so the test hook may change them from any thread while FailedTry reads them in the
// dispatcher's thread.
std::atomic<int> s_heldWaitMs{kHeldWaitMs};
std::atomic<int> s_heldPauseMs{kHeldPauseMs};
// How often a queue loop looks again while only paused tasks wait.
constexpr int kDueCheckMs = 100;
// The unit of an outage's waits between starts (5 s, as the 32-bit build's
// pass): 5, 10, 20, 40 s, then every minute.
constexpr int kOutagePassMs = 5000;
} // namespace

// Zero or a negative value restores the default. For example, (0, 50) keeps the default wait and
// makes the pause 50 ms.
void BrovClientPrivate::SetHeldWaitForTest(int waitMs, int pauseMs)
{
    s_heldWaitMs = waitMs > 0 ? waitMs : kHeldWaitMs;
    s_heldPauseMs = pauseMs > 0 ? pauseMs : kHeldPauseMs;
}

// The order matters. The object moves to m_thread before its queued self-connections exist, so its
// slots run there. Each queue gets its type, name and limit before its loop starts reading them.
// m_running is set before the loops start, otherwise each loop would leave at its first check.
BrovClientPrivate::BrovClientPrivate()
    : QObject(nullptr)
    , m_outages(kOutagePassMs)
{
    m_pool.setMaxThreadCount(kMaxPoolThreads);
    m_listedPlaces.reset(new BROV::ListedPlaces);
    moveToThread(&m_thread);
    m_thread.start();

    // Queued connections to itself: a Cancel or Pause called in the host's thread runs its slot in
    // m_thread, where requests are deleted, so a request found there stays valid while it is used.
    connect(this, &BrovClientPrivate::SigCancelBegin, this, &BrovClientPrivate::SlotCancelBegin, Qt::QueuedConnection);
    connect(this, &BrovClientPrivate::SigCancelAllBegin, this, &BrovClientPrivate::SlotCancelAllBegin,
        Qt::QueuedConnection);
    connect(this, &BrovClientPrivate::SigPauseBegin, this, &BrovClientPrivate::SlotPauseBegin, Qt::QueuedConnection);
    connect(
        this, &BrovClientPrivate::SigPauseAllBegin, this, &BrovClientPrivate::SlotPauseAllBegin, Qt::QueuedConnection);

    // Index order must match QueueOf: 0 download, 1 list-dir, 2 upload, 3 mkdir. Each folder queue
    // gets twice its file queue's limit, the same ratio SetMaxConcurrence keeps.
    const BROVCMDTYPE types[4] = {CT_DOWNLOAD, CT_LISTDIR, CT_UPLOAD, CT_MKDIR};
    const char* names[4] = {"downloadqueue", "downloadlistdir", "uploadqueue", "uploadmkdir"};
    const int limits[4] = {1, 2, 1, 2};
    for (int i = 0; i < 4; ++i) {
        m_queues[i].type = types[i];
        m_queues[i].name = names[i];
        m_queues[i].limit = limits[i];
    }
    m_running = true;

    // Both pools exist before any queue loop can hand them to a request.
    m_connectorPool = new BrovConnectorPool;
    m_jobPool = new BrovAsperaJobPool;

    // Each loop holds one pool thread until m_running turns false.
    m_pool.start([this] { IntakeLoop(); });
    for (Queue& queue : m_queues) {
        Queue* q = &queue;
        m_pool.start([this, q] { QueueLoop(q); });
    }
    m_pool.start([this] { ProgressLoop(); });
}

// m_running is cleared first, then every condition is woken under its own mutex; each loop checks
// m_running again after waking and leaves.
BrovClientPrivate::~BrovClientPrivate()
{
    m_running = false;
    {
        // Waking under the mutex means a loop between its check and its wait cannot miss the wake.
        QMutexLocker lock(&m_intakeMutex);
        m_intakeWork.wakeAll();
    }
    for (Queue& queue : m_queues) {
        {
            QMutexLocker lock(&queue.waitingMutex);
            queue.work.wakeAll();
        }
        QMutexLocker lock(&queue.runningMutex);
        queue.slot.wakeAll();
        // A running transfer would hold the pool for as long as it lasts.
        for (BrovRequestBase* request : queue.running)
            request->pause(request->GetTransTask().nId);
    }
    // Loops and requests: only our own pool, never the global one.
    m_pool.waitForDone();
    // Once the thread has quit, queued SigQuit calls can no longer reach SlotQuit, so the requests
    // still listed are freed below.
    m_thread.quit();
    m_thread.wait();
    // SigQuit of the last requests may not have been delivered.
    for (Queue& queue : m_queues) {
        qDeleteAll(queue.running);
        queue.running.clear();
    }
    delete m_connectorPool;
    delete m_jobPool;
}

// Returns null for any type other than the four, and callers that can receive other types check
// for it.
BrovClientPrivate::Queue* BrovClientPrivate::QueueOf(int type)
{
    switch (type) {
    case CT_DOWNLOAD: return &m_queues[0];
    case CT_LISTDIR: return &m_queues[1];
    case CT_UPLOAD: return &m_queues[2];
    case CT_MKDIR: return &m_queues[3];
    default: return nullptr;
    }
}

void BrovClientPrivate::SetRequestFactoryForTest(RequestFactory factory)
{
    QMutexLocker lock(&m_factoryMutex);
    m_factory = std::move(factory);
}

// File transfers log name, source and target; folder tasks log only the target, with session user
// path and Id in both.
QString BrovClientPrivate::Describe(const BrovTransTask& task)
{
    if (task.eType == CT_DOWNLOAD || task.eType == CT_UPLOAD)
        return QStringLiteral("Type=%1 Name=%2 SourcePath=%3 TargetPath=%4 UserPath=%5 Id=%6")
            .arg(task.eType)
            .arg(task.strFileName, task.strSourcePath, task.strTargetPath, task.config.UserPath, task.config.Id);
    return QStringLiteral("Type=%1 TargetPath=%2 UserPath=%3 Id=%4")
        .arg(task.eType)
        .arg(task.strTargetPath, task.config.UserPath, task.config.Id);
}

// ---------------------------------------------------------------------------
// Client operations
// ---------------------------------------------------------------------------

int BrovClientPrivate::AppendInitTasks(QList<BrovTransTask> tasks)
{
    // Returns how many batches are queued, this one included; for example, it returns 3 when two
    // earlier batches are still being built.
    auto batch = QSharedPointer<Batch>::create();
    batch->tasks = std::move(tasks);
    QMutexLocker lock(&m_intakeMutex);
    m_batches.append(batch);
    // Wakes IntakeLoop if it is waiting for a batch.
    m_intakeWork.wakeAll();
    return m_batches.size();
}

// The reason is kept by task id; when that id is dispatched, DispatchTransTask reports it as
// failed instead of queueing it. Refusing the same id again replaces the reason.
void BrovClientPrivate::RefuseTask(qint64 id, const QString& reason)
{
    QMutexLocker lock(&m_refusedMutex);
    m_refused.insert(id, reason);
}

// Returns 0 without queueing for a type QueueOf does not know; otherwise returns the queue's
// waiting count after the append.
int BrovClientPrivate::DispatchTransTask(QList<BrovTransTask> tasks, BROVCMDTYPE type)
{
    Queue* queue = QueueOf(type);
    if (!queue)
        return 0;
    {
        // A refused task fails in the dispatcher's thread, never in the
        // host's call that dispatched it. This build's records carry no
        // reason: the log line tells it.
        QMutexLocker lock(&m_refusedMutex);
        // The loop stops early once no refusals are recorded. i advances only when nothing was
        // taken, because takeAt shifts the remaining tasks left.
        for (int i = 0; i < tasks.size() && !m_refused.isEmpty();) {
            const auto it = m_refused.constFind(tasks.at(i).nId);
            if (it == m_refused.cend()) {
                ++i;
                continue;
            }
            const BrovTransTask task = tasks.takeAt(i);
            const QString reason = it.value();
            // Queued to this object, so the failure is logged and reported in the dispatcher's
            // thread, and only while the client is still running.
            QMetaObject::invokeMethod(
                this,
                [this, task, reason] {
                    L64_LOG(Warn, QStringLiteral("task failed: %1 by %2").arg(log_mask::errorText(reason), Describe(task)));
                    if (m_running)
                        emit SigFailure(task);
                },
                Qt::QueuedConnection);
        }
    }
    QMutexLocker lock(&queue->waitingMutex);
    // Copied one by one: the list may be shared with the host's copy
    // (SigCreate), which its own thread may still be copying.
    queue->_waitingTask.reserve(queue->_waitingTask.size() + tasks.size());
    for (const BrovTransTask& task : qAsConst(tasks))
        queue->_waitingTask.append(task);
    // waitingCount is kept equal to the list size under the same lock, so GetSysStatus reads a
    // count without walking the list.
    queue->waitingCount = queue->_waitingTask.size();
    // Wakes the queue loop whether it waits on an empty list or on a timed due check.
    queue->work.wakeAll();
    return queue->waitingCount;
}

int BrovClientPrivate::DispatchTransTask(const BrovTransTask& task)
{
    // The task's own type picks the queue.
    return DispatchTransTask(QList<BrovTransTask>{task}, task.eType);
}

// Searches unready, then waiting, then running, each under its own lock, and returns the first
// SameAs match or a default task. A task that moves between lists during the search can be missed.
BrovTransTask BrovClientPrivate::FindTask(const BrovTransTask& task)
{
    Queue* queue = QueueOf(task.eType);
    if (!queue)
        return BrovTransTask();
    {
        QMutexLocker lock(&queue->unreadyMutex);
        for (const QList<BrovTransTask>& list : queue->unready) {
            for (const BrovTransTask& held : list) {
                if (held.SameAs(task))
                    return held;
            }
        }
    }
    {
        QMutexLocker lock(&queue->waitingMutex);
        for (const BrovTransTask& held : queue->_waitingTask) {
            if (held.SameAs(task))
                return held;
        }
    }
    QMutexLocker lock(&queue->runningMutex);
    for (BrovRequestBase* request : queue->running) {
        // The copy is taken while runningMutex is held, and SlotQuit unlists a request under the
        // same mutex before deleting it.
        const BrovTransTask held = request->GetTransTask();
        if (held.SameAs(task))
            return held;
    }
    return BrovTransTask();
}

// Only signals: the work runs in SlotCancelBegin in the dispatcher's thread, and nothing is sent
// once shutdown has begun.
void BrovClientPrivate::Cancel(qint64 nId, BROVCMDTYPE eType)
{
    if (m_running)
        emit SigCancelBegin(nId, eType);
}

void BrovClientPrivate::Pause(qint64 nId, BROVCMDTYPE eType)
{
    if (m_running)
        emit SigPauseBegin(nId, eType);
}

// First marks batches still being built whose first task's type shares a bit with type, so their
// builder can see the flag through the status pointer. The queued signal then handles queued and
// running tasks.
void BrovClientPrivate::CancelAll(BROVCMDTYPE type)
{
    {
        QMutexLocker lock(&m_intakeMutex);
        for (const auto& batch : m_batches) {
            if (!batch->tasks.isEmpty() && (batch->tasks.first().eType & type))
                batch->status |= SS_CANCEL;
        }
    }
    if (m_running)
        emit SigCancelAllBegin(type);
}

// Same two steps as CancelAll, with the pause flag.
void BrovClientPrivate::PauseAll(BROVCMDTYPE type)
{
    {
        QMutexLocker lock(&m_intakeMutex);
        for (const auto& batch : m_batches) {
            if (!batch->tasks.isEmpty() && (batch->tasks.first().eType & type))
                batch->status |= SS_PAUSE_ALL;
        }
    }
    if (m_running)
        emit SigPauseAllBegin(type);
}

// n of zero or less is ignored, as is any type but upload or download. For example, n = 3 for
// uploads sets the upload limit to 3 and the mkdir limit to 6.
void BrovClientPrivate::SetMaxConcurrence(BROVCMDTYPE type, int n)
{
    if (n <= 0)
        return;
    Queue* single = nullptr;
    Queue* folders = nullptr;
    if (type == CT_UPLOAD) {
        single = QueueOf(CT_UPLOAD);
        folders = QueueOf(CT_MKDIR);
    } else if (type == CT_DOWNLOAD) {
        single = QueueOf(CT_DOWNLOAD);
        folders = QueueOf(CT_LISTDIR);
    } else {
        return;
    }
    single->limit = n;
    folders->limit = 2 * n;
    // Wakes the queue loops waiting for a place, so a raised limit takes effect at once.
    for (Queue* queue : {single, folders}) {
        QMutexLocker lock(&queue->runningMutex);
        queue->slot.wakeAll();
    }
}

// Every running file request receives the new config and the count of running tasks in that
// session. Then every queued or parked task of that session, in all four queues, takes the config
// before it starts.
void BrovClientPrivate::SetBrovParams(BrovTransConfig config)
{
    for (int type : {CT_DOWNLOAD, CT_UPLOAD}) {
        Queue* queue = QueueOf(type);
        // The count is taken before the running snapshot below, so it may be off by a request that
        // starts or quits in between.
        const int count = CountSessionTasks(config.Id, BROVCMDTYPE(type));
        QList<BrovRequestBase*> running;
        {
            QMutexLocker lock(&queue->runningMutex);
            running = queue->running;
        }
        // Requests are deleted only in this object's thread; the caller's
        // thread may race with SlotQuit, so only still-listed ones are told.
        for (BrovRequestBase* request : running) {
            QMutexLocker lock(&queue->runningMutex);
            if (!queue->running.contains(request))
                continue;
            // The call to the request runs without the queue's lock held.
            lock.unlock();
            // Each request is given its own copy of the config.
            BrovTransConfig copy = config;
            request->ApplyBrovParams(copy, uint(qMax(0, count)));
        }
    }
    for (Queue& queue : m_queues) {
        QMutexLocker unready(&queue.unreadyMutex);
        for (auto it = queue.unready.begin(); it != queue.unready.end(); ++it) {
            for (BrovTransTask& task : it.value()) {
                if (task.config.Id == config.Id)
                    task.config = config;
            }
        }
        QMutexLocker waiting(&queue.waitingMutex);
        for (BrovTransTask& task : queue._waitingTask) {
            if (task.config.Id == config.Id)
                task.config = config;
        }
    }
}

// An empty map does nothing. For each session with a non-empty user path, parked tasks are taken
// from each queue, given the path and dispatched again. Folder queues come before their file
// queues.
void BrovClientPrivate::ActivateUnreadyTasks(const QMap<QString, QString>& idToUserPath)
{
    if (idToUserPath.isEmpty())
        return;
    for (int type : {CT_LISTDIR, CT_DOWNLOAD, CT_MKDIR, CT_UPLOAD}) {
        Queue* queue = QueueOf(type);
        QList<BrovTransTask> collected;
        {
            QMutexLocker lock(&queue->unreadyMutex);
            for (auto it = idToUserPath.cbegin(); it != idToUserPath.cend(); ++it) {
                // A session still without a path stays parked; dispatching it would only park it
                // again.
                if (it.value().isEmpty())
                    continue;
                QList<BrovTransTask> parked = queue->unready.take(it.key());
                for (BrovTransTask& task : parked)
                    task.config.UserPath = it.value();
                collected += parked;
            }
        }
        if (!collected.isEmpty())
            DispatchTransTask(collected, BROVCMDTYPE(type));
    }
}

// Counts are read under each queue's waitingMutex, while runningCount is updated under
// runningMutex, so the figures are a close snapshot rather than an exact one.
BrovClientSysStatus BrovClientPrivate::GetSysStatus()
{
    BrovClientSysStatus status;
    status.connections = m_connectorPool->ConnectorCount();
    {
        Queue* queue = QueueOf(CT_DOWNLOAD);
        QMutexLocker lock(&queue->waitingMutex);
        status.downloadWaiting = queue->waitingCount;
        status.downloadRunning = queue->runningCount;
    }
    Queue* queue = QueueOf(CT_UPLOAD);
    QMutexLocker lock(&queue->waitingMutex);
    status.uploadWaiting = queue->waitingCount;
    status.uploadRunning = queue->runningCount;
    return status;
}

// ---------------------------------------------------------------------------
// Services for the requests
// ---------------------------------------------------------------------------

bool BrovClientPrivate::GetTask(BROVCMDTYPE eType, BrovTransTask& task, TransferMethod method)
{
    // A running request calls this to take another task of its kind. Only the head of the waiting
    // list is considered, and only if its method matches and it is due. Otherwise the head is left
    // for QueueLoop to start with a request of the right kind.
    task = BrovTransTask();
    if (eType != CT_UPLOAD && eType != CT_DOWNLOAD)
        return false;
    Queue* queue = QueueOf(eType);
    BrovTransTask taken;
    {
        QMutexLocker lock(&queue->waitingMutex);
        if (queue->_waitingTask.isEmpty())
            return false;
        const BrovTransTask& first = queue->_waitingTask.first();
        const int wanted = eType == CT_UPLOAD ? first.config.uploadMethod : first.config.downloadMethod;
        if (wanted != method || !Due(first.nId))
            return false;
        taken = queue->_waitingTask.takeFirst();
        queue->waitingCount = queue->_waitingTask.size();
    }
    // A task without a user path is parked, not handed over, and the caller is told that nothing
    // was found.
    if (taken.config.UserPath.isEmpty()) {
        QMutexLocker lock(&queue->unreadyMutex);
        queue->unready[taken.config.Id].append(taken);
        return false;
    }
    task = taken;
    return true;
}

// Counts running requests of that type whose session Id matches; any type but upload or download
// gives 0.
int BrovClientPrivate::CountSessionTasks(QString id, BROVCMDTYPE type)
{
    if (type != CT_UPLOAD && type != CT_DOWNLOAD)
        return 0;
    Queue* queue = QueueOf(type);
    QMutexLocker lock(&queue->runningMutex);
    int count = 0;
    for (BrovRequestBase* request : queue->running) {
        if (request->GetTransTask().config.Id == id)
            ++count;
    }
    return count;
}

// Only servers that outage tracking knows (BROV connections) are reported as having answered.
void BrovClientPrivate::ServerAnswered(const BrovTransTask& task)
{
    const QString server = OutageServer(task);
    if (!server.isEmpty())
        m_outages.Answered(server);
}

// Across all four queues, considers running requests other than self that reach the same host and
// port over BROV: folder tasks always, file tasks when their method is TM_BROV. Reports whether
// any of them is up or starting.
BrovClientPrivate::ServerPeers BrovClientPrivate::OthersOnServer(const BrovRequestBase* self, const BrovTransTask& task)
{
    const BrovConfig& server = task.config.brovConfig;
    ServerPeers peers;
    for (Queue& queue : m_queues) {
        QMutexLocker lock(&queue.runningMutex);
        for (BrovRequestBase* request : qAsConst(queue.running)) {
            if (request == self)
                continue;
            const BrovTransTask other = request->GetTransTask();
            const bool udt = (other.eType != CT_UPLOAD && other.eType != CT_DOWNLOAD)
                || (other.eType == CT_UPLOAD ? other.config.uploadMethod : other.config.downloadMethod) == TM_BROV;
            if (!udt || other.config.brovConfig.host != server.host || other.config.brovConfig.port != server.port)
                continue;
            peers.up = peers.up || request->IsUp();
            peers.starting = peers.starting || request->IsStarting();
        }
    }
    return peers;
}

namespace {
// The "host:port" key of m_ups, also built for tasks that are not tracked for outages.
QString ServerKey(const BrovTransTask& task)
{
    return task.config.brovConfig.host + QLatin1Char(':') + task.config.brovConfig.port;
}
} // namespace

// Counts sessions that came up per host and port, then asks outage tracking whether this start
// ends an outage. A result of -1 means it does not.
void BrovClientPrivate::NoteUp(const BrovTransTask& task, qint64 startAgeMs)
{
    {
        QMutexLocker lock(&m_upsMutex);
        ++m_ups[ServerKey(task)];
    }
    const QString server = OutageServer(task);
    // A start begun before the trouble (its handshake taken just before the
    // server went) ends no outage.
    const qint64 awayMs = server.isEmpty() ? -1 : m_outages.Up(server, startAgeMs);
    // Prints milliseconds as seconds with one decimal; for example, 12345 ms gives "12.3 s".
    if (awayMs >= 0)
        L64_LOG(Warn, QStringLiteral("server %1 is back after %2 s").arg(server).arg(awayMs / 1000.0, 0, 'f', 1));
}

// Returns empty for a file task whose method is not TM_BROV, so only BROV connections take part in
// outage tracking. Folder tasks always count as BROV.
QString BrovClientPrivate::OutageServer(const BrovTransTask& task)
{
    const int method = task.eType == CT_UPLOAD ? task.config.uploadMethod
        : task.eType == CT_DOWNLOAD            ? task.config.downloadMethod
                                               : int(TM_BROV);
    if (method != TM_BROV)
        return QString();
    return BrovOutages::Name("brov", task.config.brovConfig.host, task.config.brovConfig.port);
}

// Counts NoteUp calls for the task's host and port over this object's life; a server never up
// gives 0.
quint64 BrovClientPrivate::UpsOnServer(const BrovTransTask& task)
{
    QMutexLocker lock(&m_upsMutex);
    return m_ups.value(ServerKey(task));
}

// Tells both connection pools that a session's connections changed.
void BrovClientPrivate::NotifyConnectionChanged(const QString& id)
{
    m_connectorPool->NotifyConnectionChanged(id);
    m_jobPool->NotifyConnectionChanged(id);
}

// ---------------------------------------------------------------------------
// Loops
// ---------------------------------------------------------------------------

void BrovClientPrivate::IntakeLoop()
{
    // Takes one batch at a time, oldest first. The inner wait rechecks both conditions after every
    // wake, and a wake at shutdown returns without building.
    while (m_running) {
        QSharedPointer<Batch> batch;
        {
            QMutexLocker lock(&m_intakeMutex);
            while (m_batches.isEmpty() && m_running)
                m_intakeWork.wait(&m_intakeMutex);
            if (!m_running)
                return;
            batch = m_batches.first();
        }
        // The batch stays listed while it is built, so that CancelAll and
        // PauseAll can still mark it; the shared pointer keeps it alive.
        emit SigInitTasks(batch->tasks, &batch->status);
        QMutexLocker lock(&m_intakeMutex);
        // The batch is unlisted only after the emit returns, so a later CancelAll or PauseAll no
        // longer marks it.
        m_batches.removeOne(batch);
    }
}

// A test factory, when set, builds every request. Otherwise a file task using TM_ASPERA gets an
// Aspera request on the job pool, and every other task, folder tasks included, gets a BROV request
// on the connector pool.
BrovRequestBase* BrovClientPrivate::CreateRequest(const BrovTransTask& task)
{
    {
        QMutexLocker lock(&m_factoryMutex);
        if (m_factory)
            return m_factory(task, this);
    }
    const bool aspera = (task.eType == CT_UPLOAD && task.config.uploadMethod == TM_ASPERA)
        || (task.eType == CT_DOWNLOAD && task.config.downloadMethod == TM_ASPERA);
    if (aspera)
        return new BrovAsperaRequest(task, m_jobPool, this);
    return new BrovRequest(task, m_connectorPool, this);
}

// Repeats the same steps: wait for a running place, pick the first due task, park it if it has no
// path, create and connect its request, list it as running, then start it in the pool.
void BrovClientPrivate::QueueLoop(Queue* queue)
{
    L64_LOG(Debug, QStringLiteral("start %1 thread!").arg(QLatin1String(queue->name)));
    while (m_running) {
        {
            QMutexLocker lock(&queue->runningMutex);
            // The limit may change at any time through SetMaxConcurrence, which wakes this wait.
            while (m_running && queue->running.size() >= queue->limit)
                queue->slot.wait(&queue->runningMutex);
        }
        if (!m_running)
            break;
        BrovTransTask task;
        {
            // The first task that may run now: one waiting for a file
            // another transfer holds sits out its pause.
            QMutexLocker lock(&queue->waitingMutex);
            // The scan starts at the front and the first eligible task wins, so tasks otherwise
            // run in the order they were queued.
            int due = -1;
            while (m_running) {
                // Nor one whose server is away until its next start is due.
                for (int i = 0; i < queue->_waitingTask.size() && due < 0; ++i) {
                    const BrovTransTask& waiting = queue->_waitingTask.at(i);
                    const QString server = OutageServer(waiting);
                    if (Due(waiting.nId) && (server.isEmpty() || m_outages.MayStart(server)))
                        due = i;
                }
                if (due >= 0)
                    break;
                // An empty list waits for a dispatch to wake it. Otherwise the wait is timed,
                // because neither a pause ending nor an outage's next start sends a wake.
                if (queue->_waitingTask.isEmpty())
                    queue->work.wait(&queue->waitingMutex);
                else
                    queue->work.wait(&queue->waitingMutex, kDueCheckMs);
            }
            if (!m_running)
                break;
            // due stays valid: the same lock has been held since the scan.
            task = queue->_waitingTask.takeAt(due);
            queue->waitingCount = queue->_waitingTask.size();
        }
        // Parked until ActivateUnreadyTasks gives its session a user path.
        if (task.config.UserPath.isEmpty()) {
            QMutexLocker lock(&queue->unreadyMutex);
            queue->unready[task.config.Id].append(task);
            continue;
        }
        const QString server = OutageServer(task);
        // Outage tracking records the start before the request exists.
        if (!server.isEmpty())
            m_outages.Starting(server);
        BrovRequestBase* request = CreateRequest(task);
        request->_connectPoolSignal();
        // Queued connections bring the request's reports into the dispatcher's thread, the only
        // place SlotQuit deletes requests.
        connect(request, &BrovRequestBase::SigQuit, this, &BrovClientPrivate::SlotQuit, Qt::QueuedConnection);
        connect(request, QOverload<BrovTransTask, bool>::of(&BrovRequestBase::SigFinished), this,
            &BrovClientPrivate::SlotFinished, Qt::QueuedConnection);
        connect(request, &BrovRequestBase::SigCancelEnd, this, &BrovClientPrivate::SigCancelEnd, Qt::QueuedConnection);
        connect(request, &BrovRequestBase::SigPauseEnd, this, &BrovClientPrivate::SigPauseEnd, Qt::QueuedConnection);
        connect(
            request, &BrovRequestBase::SigListDirEnd, this, &BrovClientPrivate::SlotListDirEnd, Qt::QueuedConnection);
        {
            QMutexLocker lock(&queue->runningMutex);
            // The request is listed before it starts, so SlotQuit finds it however quickly it
            // quits.
            queue->running.append(request);
            queue->runningCount = queue->running.size();
        }
        if (m_running) {
            m_pool.start(request, 0);
        } else {
            // Never started: quits at once so that SlotQuit (or the destructor) frees it.
            QMutexLocker lock(&queue->runningMutex);
            queue->running.removeOne(request);
            queue->runningCount = queue->running.size();
            delete request;
        }
    }
    L64_LOG(Debug, QStringLiteral("%1 thread quit!").arg(QLatin1String(queue->name)));
}

// Each pass copies the socket, task, progress and connection info of every running file request
// under the lock. Outside the lock it reads UDT statistics for each, adjusts them, and emits
// per-task progress, per-type total rates, system status and the connection list.
void BrovClientPrivate::ProgressLoop()
{
    L64_LOG(Debug, QStringLiteral("start progressmonitor thread!"));
    while (m_running) {
        for (int slept = 0; slept < kMonitorPassMs && m_running; slept += 100)
            QThread::msleep(100);
        if (!m_running)
            break;
        struct Entry
        {
            int socket;
            BrovTransTask task;
            BrovProgress progress;
            BrovConnectionInfo info;
        };
        QList<Entry> entries;
        for (int type : {CT_DOWNLOAD, CT_UPLOAD}) {
            Queue* queue = QueueOf(type);
            QMutexLocker lock(&queue->runningMutex);
            for (BrovRequestBase* request : queue->running) {
                Entry entry{request->GetSocket(), request->GetTransTask(), request->GetProgress(),
                    request->GetConnectionInfo()};
                // A request whose progress still names another task id is left out of this pass.
                if (entry.progress.nId == entry.task.nId)
                    entries << entry;
            }
        }
        double totals[3] = {0, 0, 0};
        bool seen[3] = {false, false, false};
        QList<BrovConnectionInfo> infos;
        for (Entry& entry : entries) {
            const bool upload = entry.task.eType == CT_UPLOAD;
            if (entry.socket != -1) {
                UDT::TRACEINFO perf;
                // With clear set to true, perfmon resets the socket's counters, so each pass's
                // figures cover only the time since the previous pass.
                if (UDT::perfmon(entry.socket, &perf, true) != UDT::ERROR) {
                    QThread::msleep(100);
                    if (upload) {
                        int buffer = 0;
                        int length = sizeof buffer;
                        if (UDT::getsockopt(entry.socket, 0, UDT_SNDBUF, &buffer, &length) != UDT::ERROR) {
                            // For uploads, the send buffer size less the space still available
                            // gives the bytes queued but not yet sent, and those are taken off
                            // done. For example, a buffer of 1,000,000 with 400,000 available
                            // gives 600,000 pending, so 5,000,000 done becomes 4,400,000. Both
                            // values are clamped at zero.
                            const qint64 pending = qMax<qint64>(0, qint64(buffer) - perf.byteAvailSndBuf);
                            entry.progress.done = qMax<qint64>(0, entry.progress.done - pending);
                        }
                        // Resends into a silent peer's silence move nothing.
                        entry.progress.rate = perf.pktRecvACK > 0 ? perf.mbpsSendRate : 0.0;
                        entry.info.lost = perf.pktSndLoss;
                        entry.info.packets = perf.pktSent;
                        entry.info.acks = perf.pktRecvACK;
                    } else {
                        entry.progress.rate = perf.mbpsRecvRate;
                        entry.info.lost = perf.pktRcvLoss;
                        entry.info.packets = perf.pktRecv;
                        entry.info.acks = perf.pktSentACK;
                    }
                }
            }
            // seen ensures a type with no running transfer this pass emits no total rate.
            totals[entry.task.eType] += entry.progress.rate;
            seen[entry.task.eType] = true;
            infos << entry.info;
            emit SigTaskProgress(entry.task, entry.progress);
        }
        if (seen[CT_DOWNLOAD])
            emit SigTotalRate(totals[CT_DOWNLOAD], CT_DOWNLOAD);
        if (seen[CT_UPLOAD])
            emit SigTotalRate(totals[CT_UPLOAD], CT_UPLOAD);
        emit SigSysStatus(GetSysStatus());
        emit SigConnectionInfo(infos);
    }
    L64_LOG(Debug, QStringLiteral("progressmonitor thread quit!"));
}

// ---------------------------------------------------------------------------
// Slots (the dispatcher's thread)
// ---------------------------------------------------------------------------

void BrovClientPrivate::SlotQuit(BrovRequestBase* request)
{
    // Runs in the dispatcher's thread. Everything needed later is read before the request is
    // deleted. A request whose type has no queue is still deleted.
    Queue* queue = QueueOf(request->GetType());
    if (queue) {
        QMutexLocker lock(&queue->runningMutex);
        if (!queue->running.removeOne(request))
            return; // already freed by the destructor
        queue->runningCount = queue->running.size();
    }
    const BrovTransTask task = request->GetTransTask();
    const BrovFailureClass failure = request->FailureClass();
    const qint64 offset = request->GetProgress().done;
    const auto* udt = qobject_cast<BrovRequest*>(request);
    const bool startFailed = udt && udt->StartFailed();
    // Holds the ids this request already reported finished; taking them also removes the entry for
    // the deleted request.
    const QSet<qint64> finished = m_finished.take(request);
    delete request;
    // The session's connection count changed when the request went away, so both pools are told.
    NotifyConnectionChanged(task.config.Id);
    if (finished.contains(task.nId)) {
        // Already reported finished: only its running place is given back.
        if (queue) {
            QMutexLocker lock(&queue->runningMutex);
            queue->slot.wakeAll();
        }
        return;
    }
    FailedTry(task, failure, offset, startFailed);
}

// Chooses among several outcomes: requeue without spending a try (server away and already charged,
// stale connection, held file), keep the last try while a never-reached server may still be
// starting, fail for good (Final, or unknown failures repeating), or let SlotRetrans spend a try.
// A task without an id, without retransfer, or failing at shutdown falls through to SlotRetrans,
// which drops it.
void BrovClientPrivate::FailedTry(BrovTransTask task, BrovFailureClass failure, qint64 offset, bool startFailed)
{
    const QString server = OutageServer(task);
    // A start that failed on a server never reached in this run (a wrong
    // address): counted as an unknown failure is, final after a few alike.
    bool unreached = false;
    if (task.nId != -1 && m_running && failure == BrovFailureClass::Unreachable && !server.isEmpty()) {
        // Its server went away: so did every idle connection to it.
        m_connectorPool->DropIdle(task.config.brovConfig.host, task.config.brovConfig.port);
        if (startFailed && m_outages.StartFailed(server))
            L64_LOG(Warn, QStringLiteral("server %1 cannot be reached; its tasks wait for it, each spending one try")
                              .arg(server));
        // True only when this very start failed and the server has never been reached in this run.
        unreached = startFailed && !m_outages.Reached(server);
        if (task.config.bRetrans && !m_outages.Charge(server, task.nId)) {
            // Its try in this outage is spent already.
            L64_LOG(Warn, QStringLiteral("task goes back without a try: its server is away by %1").arg(Describe(task)));
            // Requeued at the back with retryNum unchanged; the wake frees its running place for
            // the next task.
            DispatchTransTask(task);
            WakeSlot(task.eType);
            return;
        }
    }
    // A start its server refused in a way the table does not know: the
    // server is up, no outage, but the next start waits as after one.
    if (task.nId != -1 && m_running && failure == BrovFailureClass::Unknown && startFailed && !server.isEmpty()) {
        m_outages.Refused(server);
        L64_LOG(Warn, QStringLiteral("server %1 refused a session; its tasks spend a try at each such start").arg(server));
    } else if (startFailed && !server.isEmpty() && failure != BrovFailureClass::Unreachable) {
        // It told nothing of an outage: the next start comes at its time.
        m_outages.StartEnded(server);
    }
    // An unknown failure is retried, but not for ever: the same one again
    // with no byte moved ends the task. This build's task carries no text.
    bool gaveUp = false;
    // Unreached failures are counted with their server name and the bytes done so far, so that
    // GiveUp can judge repeats.
    if (task.nId != -1 && task.config.bRetrans && m_running && (failure == BrovFailureClass::Unknown || unreached)) {
        QMutexLocker lock(&m_triesMutex);
        gaveUp = m_tries[task.nId].unknown.GiveUp(unreached ? server : QString(), offset);
    }
    // Yet none ends before its server has been tried for a while: it may
    // be restarting as the run begins.
    if (unreached && task.config.bRetrans && m_running && (gaveUp || task.config.retryNum < 1)
        && !m_outages.MayGiveUp(server)) {
        L64_LOG(Warn, QStringLiteral("task waits, its last try kept: its server, never reached, may be starting, by %1")
                          .arg(Describe(task)));
        DispatchTransTask(task);
        WakeSlot(task.eType);
        return;
    }
    if (gaveUp) {
        L64_LOG(Warn, BrovFailure::UnknownRepeats::GaveUp(Describe(task)));
        failure = BrovFailureClass::Final;
    }
    if (task.nId != -1 && task.config.bRetrans && m_running && failure != BrovFailureClass::Transient) {
        Queue* queue = QueueOf(task.eType);
        QMutexLocker lock(&m_triesMutex);
        TryRecord& record = m_tries[task.nId];
        // Up to kStaleReturns times, the task goes to the front of its queue, so it runs next
        // without spending a try. After that it falls through like any other failure.
        if (failure == BrovFailureClass::StaleSession && record.staleReturns < kStaleReturns) {
            ++record.staleReturns;
            lock.unlock();
            L64_LOG(Warn, QStringLiteral("task goes back without a try: its connection had gone stale by %1")
                              .arg(Describe(task)));
            if (queue) {
                QMutexLocker waiting(&queue->waitingMutex);
                queue->_waitingTask.prepend(task);
                queue->waitingCount = queue->_waitingTask.size();
                queue->work.wakeAll();
            }
            WakeSlot(task.eType);
            return;
        }
        // The first held failure starts the overall wait. Each return within it sets a pause that
        // Due checks before the task may run again, and SigRetrans goes out only the first time.
        // Once the wait has run out, the failure falls through and spends a try through
        // SlotRetrans.
        if (failure == BrovFailureClass::Held) {
            const bool first = !record.holding;
            if (first) {
                record.holding = true;
                record.heldUntil = QDeadlineTimer(s_heldWaitMs.load());
            }
            if (!record.heldUntil.hasExpired()) {
                record.notBefore = QDeadlineTimer(s_heldPauseMs.load());
                lock.unlock();
                L64_LOG(Warn, QStringLiteral("task waits without a try for a file another transfer holds by %1")
                                  .arg(Describe(task)));
                if (first)
                    emit SigRetrans(task);
                DispatchTransTask(task);
                WakeSlot(task.eType);
                return;
            }
        }
        // The try record is dropped and the task fails at once, whatever retries remain.
        if (failure == BrovFailureClass::Final) {
            m_tries.remove(task.nId);
            lock.unlock();
            L64_LOG(Warn, QStringLiteral("task failed for good by %1").arg(Describe(task)));
            WakeSlot(task.eType);
            emit SigFailure(task);
            return;
        }
    }
    // Held, Unknown and unreached failures keep their try records, so their deadlines and repeat
    // counts carry into the next try; any other failure starts afresh.
    if (failure != BrovFailureClass::Held && failure != BrovFailureClass::Unknown && !unreached)
        ForgetTries(task.nId);
    SlotRetrans(task, QStringLiteral("quit (%1)").arg(BrovFailure::Name(failure)));
}

// Wakes the queue loop waiting for a running place of that type.
void BrovClientPrivate::WakeSlot(BROVCMDTYPE type)
{
    if (Queue* queue = QueueOf(type)) {
        QMutexLocker lock(&queue->runningMutex);
        queue->slot.wakeAll();
    }
}

// A task with no try record is always due; otherwise it is due once its pause has expired.
bool BrovClientPrivate::Due(qint64 id)
{
    QMutexLocker lock(&m_triesMutex);
    const auto it = m_tries.constFind(id);
    return it == m_tries.cend() || it->notBefore.hasExpired();
}

// Drops the try record, and also the listed-place record that SlotListDirEnd keeps for that id.
void BrovClientPrivate::ForgetTries(qint64 id)
{
    {
        QMutexLocker lock(&m_triesMutex);
        m_tries.remove(id);
    }
    m_listedPlaces->forget(id);
}

// A failed finish spends a try through SlotRetrans. A success is noted against the sending
// request, so its later SlotQuit does not treat the quit as a failure.
void BrovClientPrivate::SlotFinished(BrovTransTask task, bool success)
{
    if (!success) {
        SlotRetrans(task, QStringLiteral("failure"));
        return;
    }
    if (auto* request = qobject_cast<BrovRequestBase*>(sender()))
        m_finished[request].insert(task.nId);
    ForgetTries(task.nId);
    emit SigFinish(task);
    L64_LOG(Debug, QStringLiteral("task success by %1").arg(Describe(task)));
    if (Queue* queue = QueueOf(task.eType)) {
        QMutexLocker lock(&queue->runningMutex);
        queue->slot.wakeAll();
    }
}

// Always frees a running place first. Tasks without an id, without retransfer, or ending at
// shutdown are dropped silently. For example, retryNum 2 requeues with 1, the next failure
// requeues with 0, and the one after that emits SigFailure.
void BrovClientPrivate::SlotRetrans(BrovTransTask task, QString reason)
{
    Queue* queue = QueueOf(task.eType);
    if (!queue)
        return;
    {
        QMutexLocker lock(&queue->runningMutex);
        queue->slot.wakeAll();
    }
    if (task.nId == -1 || !task.config.bRetrans || !m_running)
        return;
    L64_LOG(Warn,
        QStringLiteral("task retrans from %1 retryNum:%2 by %3")
            .arg(log_mask::errorText(reason), BrovTriesText(task.config.retryNum), Describe(task)));
    if (task.config.retryNum < 1) {
        ForgetTries(task.nId);
        emit SigFailure(task);
        return;
    }
    task.config.retryNum -= 1;
    DispatchTransTask(task);
    emit SigRetrans(task);
}

// A task found among unready or waiting tasks is removed and reported ended at once with true. A
// running request is told to end and reports for itself through the forwarded SigCancelEnd or
// SigPauseEnd. Otherwise a task built from the id and type is reported with false.
void BrovClientPrivate::EndBegin(qint64 nId, BROVCMDTYPE eType, bool cancel)
{
    Queue* queue = QueueOf(eType);
    if (queue) {
        BrovTransTask found;
        bool have = false;
        {
            QMutexLocker lock(&queue->unreadyMutex);
            // The outer loop checks have, since the inner break leaves only the inner loop.
            for (auto it = queue->unready.begin(); it != queue->unready.end() && !have; ++it) {
                for (int i = 0; i < it.value().size(); ++i) {
                    if (it.value()[i].nId == nId) {
                        found = it.value().takeAt(i);
                        have = true;
                        break;
                    }
                }
            }
        }
        if (!have) {
            QMutexLocker lock(&queue->waitingMutex);
            for (int i = 0; i < queue->_waitingTask.size(); ++i) {
                if (queue->_waitingTask[i].nId == nId) {
                    found = queue->_waitingTask.takeAt(i);
                    queue->waitingCount = queue->_waitingTask.size();
                    have = true;
                    break;
                }
            }
        }
        if (have) {
            if (cancel)
                emit SigCancelEnd({found}, eType, true);
            else
                emit SigPauseEnd({found}, eType, true);
            return;
        }
        BrovRequestBase* target = nullptr;
        {
            QMutexLocker lock(&queue->runningMutex);
            for (BrovRequestBase* request : queue->running) {
                if (request->GetTransTask().nId == nId) {
                    target = request;
                    break;
                }
            }
        }
        // Requests are deleted only in this thread: target stays valid.
        if (target) {
            if (cancel)
                target->cancel(nId);
            else
                target->pause(nId);
            return;
        }
    }
    const BrovTransTask none(nId, eType);
    if (cancel)
        emit SigCancelEnd({none}, eType, false);
    else
        emit SigPauseEnd({none}, eType, false);
}

void BrovClientPrivate::SlotCancelBegin(qint64 nId, BROVCMDTYPE eType)
{
    EndBegin(nId, eType, true);
}

void BrovClientPrivate::SlotPauseBegin(qint64 nId, BROVCMDTYPE eType)
{
    EndBegin(nId, eType, false);
}

// Parked tasks are reported in both cases but cleared only on cancel, so a pause leaves them
// parked. Waiting tasks are cleared both ways. Then every running request is told to end under the
// running lock.
void BrovClientPrivate::EndAllBegin(BROVCMDTYPE eType, bool cancel)
{
    Queue* queue = QueueOf(eType);
    if (!queue)
        return;
    QList<BrovTransTask> tasks;
    {
        QMutexLocker lock(&queue->unreadyMutex);
        for (const QList<BrovTransTask>& list : queue->unready)
            tasks += list;
        if (cancel)
            queue->unready.clear();
    }
    {
        QMutexLocker lock(&queue->waitingMutex);
        tasks += queue->_waitingTask;
        queue->_waitingTask.clear();
        queue->waitingCount = 0;
    }
    if (cancel)
        emit SigCancelEnd(tasks, eType, true);
    else
        emit SigPauseEnd(tasks, eType, true);
    QMutexLocker lock(&queue->runningMutex);
    for (BrovRequestBase* request : queue->running) {
        const qint64 id = request->GetTransTask().nId;
        if (cancel)
            request->cancel(id);
        else
            request->pause(id);
    }
}

void BrovClientPrivate::SlotCancelAllBegin(BROVCMDTYPE eType)
{
    EndAllBegin(eType, true);
}

void BrovClientPrivate::SlotPauseAllBegin(BROVCMDTYPE eType)
{
    EndAllBegin(eType, false);
}

// Turns a folder listing into downloads. Listed folders are made locally and produce no task
// unless refused; each file becomes a task. Refused entries become tasks that fail on dispatch
// through RefuseTask. Tasks already known are reported apart, and the loop stops at shutdown.
void BrovClientPrivate::SlotListDirEnd(QMap<QString, QString> entries, BrovTransTask listTask)
{
    QList<BrovTransTask> existing;
    QList<BrovTransTask> created;
    const QString targetRoot = QDir::cleanPath(listTask.strTargetPath);
    for (auto it = entries.cbegin(); it != entries.cend() && m_running; ++it) {
        // Keys come from the server: taken relatively, by names the client
        // writes, never allowed to climb out of the listing's target. An
        // entry not fetched is announced as a download that fails at once
        // naming it.
        QString refusal = BROV::BrovBase::listingKeyRefusal(it.key());
        QString key = it.key();
        // Leading slashes are stripped so the key is relative to targetRoot; it is cleaned only
        // when the key was not refused.
        while (key.startsWith(QLatin1Char('/')))
            key.remove(0, 1);
        if (refusal.isEmpty())
            key = QDir::cleanPath(key);
        const bool isFile = it.value() == BROV::Value::file;
        if (refusal.isEmpty() && !isFile) {
            int error = 0;
            // A folder that cannot be opened or made turns into a refusal naming the error.
            if (!BROV::FolderFd::openPath(targetRoot + QLatin1Char('/') + key, true, &error).isOpen())
                refusal = QStringLiteral("%1 is not fetched: the folder cannot be made (%2)")
                              .arg(BROV::BrovBase::printable(it.key()), QString::fromLocal8Bit(std::strerror(error)));
        }
        // One local file for two listed names where the disk folds case.
        if (isFile && refusal.isEmpty())
            refusal = m_listedPlaces->take(listTask.nId, targetRoot, targetRoot + QLatin1Char('/') + key);
        // A folder made without trouble produces no task.
        if (!isFile && refusal.isEmpty())
            continue;
        // For example, key "a/b/c.txt" gives file name "c.txt" and folder "a/b", so both paths get
        // "/a/b" appended; key "c.txt" leaves the folder empty.
        const QString fileName = key.section(QLatin1Char('/'), -1);
        const QString folder = key.contains(QLatin1Char('/')) ? key.section(QLatin1Char('/'), 0, -2) : QString();
        // When the client is not authenticated, files with a listed video suffix are skipped, with
        // only a debug line and no task.
        if (refusal.isEmpty() && !BrovClient::authentication
            && BrovClient::videoSuffix.contains(QFileInfo(fileName).suffix().toLower())) {
            L64_LOG(Debug,
                QStringLiteral("User do not have real name authentication, download file %1 in "
                               "folder is fobidden.")
                    .arg(fileName));
            continue;
        }
        BrovTransTask task = listTask;
        // Every entry gets a fresh id, refused ones too, so the host learns of them through their
        // failure.
        task.nId = NewTaskId();
        task.eType = CT_DOWNLOAD;
        task.strFileName = fileName;
        task.strSourcePath
            = folder.isEmpty() ? listTask.strSourcePath : listTask.strSourcePath + QLatin1Char('/') + folder;
        task.strTargetPath
            = folder.isEmpty() ? listTask.strTargetPath : listTask.strTargetPath + QLatin1Char('/') + folder;
        if (!refusal.isEmpty()) {
            L64_LOG(Warn, QStringLiteral("listing entry refused: %1").arg(refusal));
            RefuseTask(task.nId, refusal);
            created << task;
        } else if (FindTask(task).nId != -1) {
            existing << task;
        } else {
            created << task;
        }
    }
    if (!m_running)
        return;
    if (!existing.isEmpty())
        emit SigExistTasks(existing);
    if (!created.isEmpty())
        emit SigCreate(created, CT_DOWNLOAD);
}
