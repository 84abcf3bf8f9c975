#pragma once

// BrovClientPrivate: the dispatcher behind BrovClient.
//
// Lives in a thread of its own (m_thread), created and started by the
// constructor; every slot runs there. The two timers that drive it are made
// after the move, in the constructing thread, so their ticks arrive queued
// and only while that thread runs an event loop:
//
//   the host hands a batch over (AppendInitTasks)
//              -> EmitInitTasks at the timers' thread's next turn (queued
//                 there, then here): one build per batch
//   every 5 s  CheckSession: EmitInitTasks (oldest intake batch left)
//                            -> CheckQueues: CheckQueue(uploads, downloads,
//                               mkdirs, listdirs)
//                               -> at most one new session per queue
//   a session that failed a task for good, or gave way, is removed;
//   the host queues new tasks; a session comes up (SessionUp); a task
//   finishes while tasks of another kind wait in its direction
//   (CheckOtherKindsAfter)
//              -> CheckQueues at once (queued): the tasks behind it do not
//                 wait a pass each. A failed start or a spent try waits for
//                 the next pass, so a server that is down is tried once a
//                 pass.
//   every 2 s  ProgressMonitorProcessor: progress, rates, stall watch
//
// Sessions live in threads of their own. The dispatcher reaches a session
// only through queued invocations on that session object (the Post...Locked
// helpers);
// it never calls into a session and never waits on one while holding a lock.
// Sessions reach the dispatcher through queued signals, plus two calls that
// touch only the dispatcher's locked records and never a session: GetTask
// (the next task; a session pulls it on its own tick) and
// PublishSessionReport (what the progress monitor reads).
//
// Session slots: one rule for every method (UDT, FTP, FASP), BrovSlots
// below. A slot is per direction: uploads and folder creations share the
// upload direction, downloads and listings the download direction. A
// session holds a slot of its direction from its start until it is removed,
// whatever its method, server, account or command type; a queue starts a
// session while its direction holds fewer sessions than the queue's limit.
//
//   the first waiting task T of a queue (per method), at each pass
//     an idle or starting session of T's queue, method and server
//                                      -> it takes T (nothing starts)
//     a UDT or FTP session of T's server is starting
//                                      -> T waits (one start per server)
//     fewer sessions in the direction than the queue's limit
//                                      -> a session starts for T
//     an idle session of the direction (up, no task, none waiting that
//     it serves)                       -> it gives way at once: it takes no
//                                         task from then on and ends; T's
//                                         session starts once it is removed
//     otherwise                        -> T waits for a slot
//
//   a session's start fails (connect, log-in, handshake, a "busy" refusal)
//     another session of its server (any type, any account) is up
//                                      -> no task loses a try: the server is
//                                         there and may admit no more
//                                         connections; an idle one of those
//                                         gives way, and the next pass starts
//                                         again
//     none is                          -> the server's outage (below): every
//                                         task waiting in the queue for that
//                                         server loses its one try of the
//                                         outage (behind the tasks of other
//                                         servers); one with none left fails
//                                         with the reason
//
// A session in its start holds its slot until the start ends (bounded by
// the connect, handshake and log-in limits): it is the try of the task that
// was first, and a server that fails it sends its tasks behind the others.
// A start that fails for good (a refused log-in, no handler; brov_failure.h)
// fails those tasks at once, unless another session of its server is up.
//
// A failed try: its session names the failure's class (brov_failure.h)
// beside its text, and FailedTry reads only the class:
//
//   Final         -> SigFailure at once (no retry, whatever tries are left)
//   Transient     -> SlotRetrans: a try spent, queued behind the others
//   StaleSession  -> back to the front of its queue, no try spent (twice
//                    at most; then as Transient); every idle session of
//                    its server is dropped at once (DropIdleSessionsOf):
//                    the task gets a new connection, not the next dead one
//   Held          -> back to the queue, no try spent, not taken again for
//                    a pause; from its first such try for about two
//                    minutes, then as Transient
//   Unreachable   -> the server's outage (brov_outage.h): its idle
//                    sessions are dropped; a try spent the first time in
//                    the outage (SlotRetrans), else back to the queue
// The stall watch's stop (no progress for 180 s) is a Transient failure.
//
// An outage, one event for every method (m_outages): a start that fails
// (not for good) with no other session of its server up tells the server
// away once (SigServerAway), costs each task waiting for it its one try of
// the outage, and holds its tasks back from the passes (CheckQueue) until
// the next start is due (the outage's stated times, brov_outage.h); the
// dispatcher checks its queues at that time, not at the next pass. The
// first session of the server that comes up ends it (SigServerBack).
//
// Lock order: m_initMutex before any queue lock; m_retireMutex before the
// queue locks; a queue's _runningMutex, then m_sessionMutex, then
// m_reportMutex. The waiting and unready locks are otherwise taken alone
// but for m_triesMutex, which is taken last (inside a waiting lock); so is
// m_refusedMutex and m_outages' own lock; nothing is taken while
// m_reportMutex, m_triesMutex or m_outages' lock is held, and m_retireMutex
// never while another lock is.

#include "brov_failure.h"
#include "brov_outage.h"
#include "brov_progress_watch.h"
#include "brov_types.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QThread>
#include <QThreadPool>

#include <atomic>
#include <functional>
#include <map>
#include <memory>

namespace BROV {
class ListedPlaces;
}

class QTimer;
class BrovRequest;
class BrovFtpRequest;
class BrovRequestBase;
class qor_asperaNew;
class AsperaCallbackClass;
namespace Aspera {
namespace FaspManager {
template <typename T>
class CallbackFunctor;
} // namespace FaspManager
} // namespace Aspera

// Deletes a QObject at once in its own thread, else through that thread's
// event loop.
struct BrovDeleteInItsThread
{
    void operator()(QObject* object) const;
};

struct BrovTaskQueue
{
    explicit BrovTaskQueue(BROVCMDTYPE type, int limit)
        : _maxConcurrence(limit)
        , _type(type)
    { }

    QMutex _waitingMutex;
    QList<BrovTransTask> _waitingTask; // sessions take from the front
    QMutex _unreadyMutex;
    QMap<QString, QList<BrovTransTask>> _unreadyTask; // by configuration strId
    QMutex _runningMutex;
    QList<BrovRequestBase*> _runningRequest; // pooled requests: none in this build
    std::atomic<int> _maxConcurrence;
    QList<BrovTransTask> _runningTask; // handed to sessions, not yet reported
    QHash<qint64, QString> _runningOwner; // task id -> the session that took it
    const BROVCMDTYPE _type;
};

// What a session last told the dispatcher about itself, for the progress
// monitor and the scheduling pass. Published from the session's own thread.
struct BrovSessionReport
{
    bool busy = false; // a task is in flight
    BrovTransTask task; // the task in flight
    BrovProgress progress; // its progress as the session last read it
    int socket = -1; // UDT sessions: the connection, for the rate query
};

// What the slot rule sees of one session.
struct BrovSlotSession
{
    QString id;
    BROVCMDTYPE eType = CT_NONE; // its command type
    TransferMethod method = TM_BROV;
    BrovTransConfig config; // the server and account it was started for
    bool up = false; // it connected (else still in its start)
    bool holdsTask = false; // a task it took is not reported back yet
    bool wanted = false; // a task waits in its queue that it serves
    bool givingWay = false; // told to give way: takes no task, ends
};

// The session slot rule (see the drawing above), for every method.
namespace BrovSlots {

enum class Action {
    Wait, // nothing to do this pass
    Start, // start a session for the task
    GiveWay, // `session` gives way; the task's session starts later
};

struct Verdict
{
    Action action = Action::Wait;
    QString session; // GiveWay: the session
};

struct StartFailure
{
    bool charge = false; // the waiting tasks of that server lose a try
    QString giveWay; // an idle session of the server that gives way
};

// Upload and folder creation: the upload direction; the rest download.
bool UploadDirection(BROVCMDTYPE eType);
// The method that runs `task` in the queue of `eType`: listings and folder
// creations always go over UDT; -1 for a task of an unknown method.
int MethodFor(BROVCMDTYPE eType, const BrovTransTask& task);
// Whether two configurations name the same server and account for a
// session of `method`: UDT by host and port, FASP by host, port, user and
// password, FTP by host, port and user.
bool SameServer(TransferMethod method, const BrovTransConfig& a, const BrovTransConfig& b);
// Whether two configurations name the same server for `method`, whatever
// the account: host and port.
bool SameHost(TransferMethod method, const BrovTransConfig& a, const BrovTransConfig& b);
// The server a session of `method` with `config` reaches, by host and port,
// as an outage names it ("brov://HOST:PORT", "ftp://...", "fasp://...").
QString ServerName(TransferMethod method, const BrovTransConfig& config);
// The server that runs `task` in the queue of `eType` (empty: an unknown
// method).
QString ServerOf(BROVCMDTYPE eType, const BrovTransTask& task);
// Whether `session` serves tasks like `task` of the queue of `eType`: its
// command type, method, server and account.
bool CanTake(const BrovSlotSession& session, BROVCMDTYPE eType, const BrovTransTask& task);
// Whether `session` will take such a task: it serves it, holds none, and
// does not give way.
bool WillTake(const BrovSlotSession& session, BROVCMDTYPE eType, const BrovTransTask& task);
// What a pass does for `task`, the first waiting task of its method in the
// queue of `eType` (limit `limit`) that no session will take.
Verdict ForTask(const QList<BrovSlotSession>& sessions, BROVCMDTYPE eType, int limit, const BrovTransTask& task);
// What a failed start of `failed` means for the tasks waiting for its server.
StartFailure ForFailedStart(const QList<BrovSlotSession>& sessions, const BrovSlotSession& failed);

} // namespace BrovSlots

struct BrovInitBatch
{
    QList<BrovTransTask> tasks;
    int status = 0; // SS_PAUSE_ALL or SS_CANCEL mark (brov_session_state.h)
};

class BrovClientPrivate : public QObject
{
    Q_OBJECT
public:
    BrovClientPrivate();
    ~BrovClientPrivate() override;

    // Intake (host's thread). The batch is built at the next turn of the
    // timers' event loop, in the dispatcher's thread.
    void AppendInitTasks(const QList<BrovTransTask>& tasks);
    int EmitInitTasks();

    // Queues.
    int DispatchTransTask(const BrovTransTask& task);
    // Asks for a check of the queues at once, in the dispatcher's thread.
    // Any thread.
    void CheckQueuesSoon();
    // Takes the first waiting task the session can run. With `endpoint` (the
    // configuration the session connected with), only a task bound for the
    // same server and account of `method` is taken (see SameEndpoint): a
    // session never carries a task to another server than the one it names.
    // Any thread; takes the queue's locks only. `sessionId` names the session
    // that takes the task: pause, cancel and new parameters for that task go
    // to that session alone.
    bool GetTask(BROVCMDTYPE eType, BrovTransTask& task, TransferMethod method,
        const BrovTransConfig* endpoint = nullptr, const QString& sessionId = QString());
    // A session of `eType` started with `session` could not start (connect,
    // log in, handshake, a "busy" refusal): whether that costs the tasks
    // waiting for its server a try, by the slot rule (BrovSlots::
    // ForFailedStart). When it does not, an idle session of that server may
    // be told to give way. The dispatcher's thread.
    bool StartFailureCharges(BROVCMDTYPE eType, const BrovTransConfig& session, const QString& reason);
    // Every task of that queue that waits for the same server and account
    // loses one try, as if its own try had failed; one with none left fails
    // with `reason`, and every one at once when the start failed for good
    // (failure Final). The dispatcher's thread.
    // With `outage` (the server's name), the tasks of every queue that wait
    // for that server by the same method, and a task loses a try only the
    // first time in that outage (BrovOutages::Charge); a server never
    // reached in the run ends a task whose start failed so kUnknownTries
    // times alike ("given up after ...").
    void ChargeWaitingTasks(BROVCMDTYPE eType, const BrovTransConfig& session, const QString& reason,
        BrovFailureClass failure = BrovFailureClass::Transient, const QString& outage = QString());
    // Any thread (a session's, on its tick and at each change of its task);
    // takes m_reportMutex only. Reports of sessions already removed are dropped.
    void PublishSessionReport(const QString& sessionId, const BrovSessionReport& report);
    BrovTransTask FindTask(const BrovTransTask& task);
    BrovTransTask FindWaitingTask(qint64 id, BROVCMDTYPE eType);
    // Marks an announced task as one the client will not run (an entry of
    // a folder that it cannot reach or will not write): dispatched, it
    // never reaches a queue and fails at once in this thread with `reason`,
    // without a retry, since nothing would change at one. Any thread.
    void RefuseTask(qint64 id, const QString& reason);
    void SetMaxConcurrence(BROVCMDTYPE eType, int n);
    int MaxConcurrence(BROVCMDTYPE eType);
    void ActivateUnreadyTasks(const QMap<QString, QString>& paths);
    void SessionHeartbeat(const QString& id);
    // A session's server answered its start, even to refuse it (a busy
    // transfer server, an FTP server's 4xx greeting): the server is up in
    // this run, its failed starts are its outage. Any thread.
    void ServerAnswered(TransferMethod method, const BrovTransConfig& config);

    // Pooled requests (none is created by this build's scheduling).
    void RemoveRequest(BrovRequestBase* request);
    void RemoveFromTimeoutCheck(BrovRequestBase* request);
    int CountSessionTasks(QString id, BROVCMDTYPE eType);
    // The library's own pool for pooled requests (at most 200 threads).
    QThreadPool* RequestPool() { return &m_requestPool; }

    // Task control (host's thread).
    void Cancel(qint64 nId, BROVCMDTYPE eType);
    void CancelList(QList<qint64> ids, BROVCMDTYPE eType);
    void CancelAll(BROVCMDTYPE eType);
    void Pause(qint64 nId, BROVCMDTYPE eType);
    void PauseList(QList<qint64> ids, BROVCMDTYPE eType);
    void PauseAll(BROVCMDTYPE eType);
    void PriorityTransfer(QList<BrovTransTask> tasks, BROVCMDTYPE eType);
    void SetBrovParams(BrovTransConfig config);

    QString LocalMac() const { return m_mac; }
    // Copy of a queue's running list, for diagnostics and tests.
    QList<BrovTransTask> RunningTasksForTest(BROVCMDTYPE eType);

    // Test-only override of the 5 s scheduling and 2 s progress periods;
    // takes effect for dispatchers constructed afterwards. A program that a
    // test runs gets it from a test-only build of that program (brov_host_fast).
    static void SetTimerIntervalsForTest(int sessionMs, int progressMs);
    // Test-only override of how long a file held by another transfer is
    // waited for (about two minutes from the first refusal) and of the
    // pause before each of its tries (0: the shipped values).
    static void SetHeldWaitForTest(int waitMs, int pauseMs);
    // Test-only pause of the scheduling pass just before it starts a
    // session, to hold it there while the test shuts the library down.
    static void SetSessionStartDelayForTest(int ms);
    // Test-only pause before a session that asked to end is removed, to let
    // the test act while the session is still in the tables.
    static void SetSessionRemovalDelayForTest(int ms);

signals:
    // No signal here reaches a session: each session is told through a
    // call posted to it alone (PostPauseLocked, PostCancelThreadLocked,
    // PostParamsLocked, PostShutdownLocked, and its start).
    void SigCreate(QList<BrovTransTask> tasks, BROVCMDTYPE eType);
    void SigFinish(BrovTransTask task);
    void SigFailure(BrovTransTask task);
    void SigRetrans(BrovTransTask task);
    void SigCancelBegin(qlonglong nId, BROVCMDTYPE eType);
    void SigCancelListBegin(QList<qint64> ids, BROVCMDTYPE eType);
    void SigCancelAllBegin(BROVCMDTYPE eType);
    void SigPauseBegin(qlonglong nId, BROVCMDTYPE eType);
    void SigPauseListBegin(QList<qint64> ids, BROVCMDTYPE eType);
    void SigPauseAllBegin(BROVCMDTYPE eType);
    void SigCancelEnd(QList<BrovTransTask> tasks, BROVCMDTYPE eType, bool bOk);
    void SigPauseEnd(QList<BrovTransTask> tasks, BROVCMDTYPE eType, bool bOk);
    void SigTotalRate(double rate, BROVCMDTYPE eType);
    void SigTaskProgress(BrovTransTask task, BrovProgress progress);
    void SigSysStatus(BrovClientSysStatus status);
    void SigConnectionInfo(QList<BrovConnectionInfo> infos);
    void SigInitTasks(QList<BrovTransTask> tasks, int& status);
    void SigExistTasks(QList<BrovTransTask> tasks);
    void SigPriorityFinish(QList<BrovTransTask> tasks, BROVCMDTYPE eType);
    void SigBrovConfig(BrovTransConfig config);
    void SigRefreshAllMemory(BROVCMDTYPE eType);
    // A server cannot be reached (an outage begins: told once), and is back.
    void SigServerAway(QString server, QString reason);
    void SigServerBack(QString server, qint64 awayMs);

public slots:
    void SlotQuit(BrovRequestBase* request);
    // A session's result; failure: the failure's BrovFailureClass.
    void SlotNewFinished(BrovTransTask task, bool bSuccess, BrovProgress progress, BROVCMDTYPE eType, int failure = 0);
    void SlotNewFinishedFtp(
        BrovTransTask task, bool bSuccess, BrovProgress progress, BROVCMDTYPE eType, QString reason, int failure = 0);
    void OnAspProgress(BrovTransTask task, BrovProgress progress);
    void SlotRetrans(BrovTransTask task, QString reason);
    void SlotCancelBegin(qlonglong nId, BROVCMDTYPE eType);
    void SlotCancelListBegin(QList<qint64> ids, BROVCMDTYPE eType);
    void SlotCancelAllBegin(BROVCMDTYPE eType);
    void SlotPauseBegin(qlonglong nId, BROVCMDTYPE eType);
    void SlotPauseListBegin(QList<qint64> ids, BROVCMDTYPE eType);
    void SlotPauseAllBegin(BROVCMDTYPE eType);
    void SlotListDirEnd(QMap<QString, QString> page, BrovTransTask listTask);
    void SlotBrovConfig(BrovTransConfig config);
    int ProgressMonitorProcessor();
    void CheckSession();
    void OnAspSessionReady(QString sessionId);
    void OnAspSessionError(QString sessionId, QString desc);
    void OnAspSessionComplete(QString sessionId);
    void closeAsperaSession();
    int AppendTransTask(QList<BrovTransTask> tasks, BROVCMDTYPE eType);
    // The host's new tasks: appended, and the queues checked at once rather
    // than at the next pass (a retry is appended alone and waits for it).
    void AppendNewTasks(QList<BrovTransTask> tasks, BROVCMDTYPE eType);
    void OnCreateDone(QString sessionId);
    void OnCreateFailed(QString sessionId);

private:
    // What the dispatcher itself knows of a session it started.
    struct SessionInfo
    {
        BROVCMDTYPE eType = CT_NONE; // the session's command type
        TransferMethod method = TM_BROV;
        BrovTransConfig config; // the configuration it was started with
        bool up = false; // it connected (SigCreateDone, SigAspSessionReady)
        QElapsedTimer launched = QElapsedTimer(); // since its start began
    };

    BrovTaskQueue* Queue(BROVCMDTYPE eType);
    // Starts the thread of a new session and records both, unless the
    // library is shutting down (the session is then deleted; false). All
    // under m_sessionMutex, so a shutdown either finds the session or keeps
    // it from starting; `registerLocked` puts it in its table and queues its
    // first call ahead of any shutdown call.
    bool LaunchSession(
        const QString& id, QObject* session, const SessionInfo& info, const std::function<void()>& registerLocked);
    // Records a started session and its thread. m_sessionMutex held.
    void AddSessionLocked(const QString& id, std::unique_ptr<QThread> thread, const SessionInfo& info);
    // Takes a session out of every table and returns its thread (nullptr if
    // unknown); the session object is scheduled for deletion in its thread.
    // m_sessionMutex held.
    std::unique_ptr<QThread> TakeSessionLocked(const QString& id);
    // Ends a session thread taken out of the tables. No lock held: the
    // session may want one on its way out.
    void JoinSessionThread(std::unique_ptr<QThread> thread);
    // Takes a session out of the tables, ends its thread and gives back the
    // tasks it still holds (GiveBackTasksOf, queued behind what it sent).
    void RemoveSession(const QString& id);
    // Puts the running tasks that `sessionId` took and never reported back
    // at the front of their waiting lists. The session is gone.
    void GiveBackTasksOf(const QString& sessionId);
    // Calls `call` with the session of `id` as its own type; false if there
    // is no such session. m_sessionMutex held.
    template <typename Call>
    bool WithSessionLocked(const QString& id, Call call) const;
    // The session that took the running task `taskId` of `queue`.
    // The queue's _runningMutex held.
    QString OwnerLocked(const BrovTaskQueue& queue, qint64 taskId) const;
    // What the slot rule sees of every session. No lock held.
    QList<BrovSlotSession> SlotSessions();
    // Tells an idle session to give way: from now on it takes no task (so
    // the stop cannot meet one) and it ends. False when it holds a task or
    // is gone. No lock held.
    bool GiveWay(const QString& sessionId, const QString& why);
    // Posts OnPause, OnCancel, OnCancelThread, OnStalled or ApplyBrovParams
    // to one session; they run in the session's thread. m_sessionMutex held.
    // PostPauseLocked: false if there is no such session.
    bool PostPauseLocked(const QString& id, const BrovTransTask& task, bool bCancel);
    void PostCancelThreadLocked(const QString& id);
    void PostStalledLocked(const QString& id);
    void PostParamsLocked(const QString& id, const BrovTransTask& task, const BrovTransConfig& config, uint nCount);
    // Tells the session to stop and delete itself and to end its thread, all
    // in its own thread; false if there is no such session. m_sessionMutex held.
    bool PostShutdownLocked(const QString& id);
    void CheckQueue(BrovTaskQueue& queue);
    // The queue part of the scheduling pass (no intake).
    void CheckQueues();
    // Posts one CheckQueues behind what the dispatcher has queued; one that
    // is posted already serves.
    void QueueCheckQueues();
    // Starts a session of `queue` for `first` (the slot rule has said so).
    void StartSessionFor(BrovTaskQueue& queue, const BrovTransTask& first);
    void startBrovTransfer(BROVCMDTYPE eType, const BrovTransConfig& config, BrovClientPrivate* owner);
    void startFtpTransfer(BROVCMDTYPE eType, const BrovTransConfig& config, BrovClientPrivate* owner);
    void startPersistentAsperaTransfer(BROVCMDTYPE eType, BrovTransConfig& config, BrovClientPrivate* owner);
    void PrepareAspera(BrovTransConfig& config, const QString& sessionId);
    void ReleaseAspera();
    void MarkInitBatches(BROVCMDTYPE eType, int mark);
    QList<BrovTransTask> TakeAllWaiting(BrovTaskQueue& queue);
    void EmitControlEnd(bool bCancel, const QList<BrovTransTask>& tasks, BROVCMDTYPE eType, bool bOk);
    void ControlOne(qint64 nId, BROVCMDTYPE eType, bool bCancel);
    void ControlList(QList<qint64> ids, BROVCMDTYPE eType, bool bCancel);
    void ControlAll(BROVCMDTYPE eType, bool bCancel);
    bool StopRunningTask(qint64 nId, BROVCMDTYPE eType, bool bCancel);
    bool StopRunningTaskLocked(const BrovTaskQueue& queue, const BrovTransTask& task, BROVCMDTYPE eType, bool bCancel);
    void StopSessionsOverLimit(BROVCMDTYPE eType, int n);
    void RemoveRunningTask(BROVCMDTYPE eType, qint64 nId);
    // Takes the refused tasks out of `tasks` and fails each (queued to this
    // thread). Any thread; takes m_refusedMutex only.
    void DivertRefused(QList<BrovTransTask>& tasks);
    void CancelStalledSession(const QString& id, TransferMethod method, BROVCMDTYPE eType);
    // A task of `eType` finished: when tasks of another kind wait in its
    // direction (files behind their folder's creation or listing, a folder
    // behind the files), its session's slot may be theirs now, so the
    // queues are checked at once, not at the next pass. The dispatcher's
    // thread.
    void CheckOtherKindsAfter(BROVCMDTYPE eType);
    // A task finished: the host hears of it, its note of the whole run.
    // The dispatcher's thread.
    void Finished(BrovTransTask task, BrovProgress progress, BROVCMDTYPE eType);
    // A failed try of `task`, by its class (see the drawing above). The
    // dispatcher's thread.
    void FailedTry(BrovTransTask task, const BrovProgress& progress, BrovFailureClass failure);
    // Puts a task back into its queue without spending a try: at the front,
    // or at the end and not to be taken for pauseMs.
    void Requeue(const BrovTransTask& task, bool front, int pauseMs = 0);
    // Whether a task may be taken now (not in a held task's pause).
    // m_triesMutex held.
    bool DueLocked(qint64 id) const;
    bool Due(qint64 id);
    // Forgets what FailedTry kept of a task.
    void ForgetTries(qint64 id);
    // One session of a server was found dead: every idle session of that
    // server (the same method, host and port) gives way at once, and the
    // tasks get a new connection as soon as they are gone. No lock held.
    void DropIdleSessionsOf(TransferMethod method, const BrovTransConfig& config, const QString& why);
    // A start of a session of `eType` with `config` failed, not for good,
    // while no other session of its server was up: the server's outage.
    // The server's name when this tells it away (the caller then reports
    // the failed start and charges the waiting tasks); empty when it was
    // told before (the tasks that came since are charged here). The
    // dispatcher's thread.
    QString StartFailedInOutage(BROVCMDTYPE eType, const BrovTransConfig& config, const QString& reason);
    // A start the server refused in a way the table does not know (class
    // Unknown): its server is up, so no outage, but the next start waits
    // as after a failed one. The dispatcher's thread.
    void StartRefused(BROVCMDTYPE eType, const BrovTransConfig& config, const QString& reason);
    // A start of a session of `eType` with `config` ended telling nothing
    // of its server's outage (failed for good, or while another session of
    // the server is up): the next start may come at its stated time.
    void StartEndedWithoutNews(BROVCMDTYPE eType, const BrovTransConfig& config);
    // A start held by an outage comes at its stated time: the queues are
    // checked then (one wake pending, the soonest). The dispatcher's thread.
    void WakeForNextStart();
    // A session connected (SigCreateDone, SigAspSessionReady): its server's
    // outage ends.
    void SessionUp(const QString& sessionId);
    // Counts a failed start of a server never reached, or one it refused
    // in an unknown way, against task id's run of alike failures: true
    // when it is to fail for good.
    bool GaveUpAlike(qint64 id, const QString& reason);

    BrovTaskQueue m_downloads{CT_DOWNLOAD, 1};
    BrovTaskQueue m_listdirs{CT_LISTDIR, 2};
    BrovTaskQueue m_uploads{CT_UPLOAD, 1};
    BrovTaskQueue m_mkdirs{CT_MKDIR, 2};
    std::atomic<bool> m_bActive{false};
    // Dispatcher thread only: a task failed for good, and its session's end
    // (RemoveSession) asks for CheckQueues at once; one is posted.
    bool m_checkOnSessionEnd = false;
    bool m_checkQueued = false;
    // Dispatcher thread only: when the pending wake of WakeForNextStart
    // comes (invalid: none pending).
    QElapsedTimer m_wakeClock;
    qint64 m_wakeAt = -1;
    QThread m_thread;
    QString m_mac;
    QMutex m_initMutex;
    QList<BrovInitBatch> m_initBatches;
    QMutex m_timeoutMutex;
    QMap<BrovRequestBase*, qint64> m_timeoutRequests; // pooled requests: none in this build
    // Made in the constructing thread (see the class comment).
    std::unique_ptr<QTimer, BrovDeleteInItsThread> m_progressTimer;
    std::unique_ptr<QTimer, BrovDeleteInItsThread> m_sessionTimer;
    std::map<QString, std::unique_ptr<QThread>> m_SessionThreadH;
    QHash<QString, qor_asperaNew*> m_AsperaUploadSessionH;
    QHash<QString, qor_asperaNew*> m_AsperaDownloadSessionH;
    QHash<QString, BrovRequest*> m_BrovUploadSessionH;
    QHash<QString, BrovRequest*> m_BrovDownloadSessionH; // also listing and folder-creation sessions
    QMutex m_sessionMutex;
    QHash<QString, BrovFtpRequest*> m_FtpUploadSessionH;
    QHash<QString, BrovFtpRequest*> m_FtpDownloadSessionH;
    QHash<QString, SessionInfo> m_sessionInfo; // every session in the tables above
    QMutex m_retireMutex; // taken first (see the lock order)
    QSet<QString> m_retiring; // sessions told to give way: GetTask hands them nothing
    QMutex m_reportMutex;
    QHash<QString, BrovSessionReport> m_reports; // by session id, for sessions in the tables
    BrovStallWatch m_stallWatch; // the stall records, by session id
    // In use: the host's (m_bAspShared) or the owned ones below.
    Aspera::FaspManager::XferParams* m_aspXferParams = nullptr;
    AsperaCallbackClass* m_aspCallback = nullptr;
    std::unique_ptr<Aspera::FaspManager::XferParams> m_ownXferParams;
    std::unique_ptr<AsperaCallbackClass> m_ownCallback;
    std::unique_ptr<Aspera::FaspManager::CallbackFunctor<AsperaCallbackClass>> m_aspFunctor;
    bool m_bAspShared = false;
    QThreadPool m_requestPool;
    qint64 m_targetRate = 0;
    qint64 m_remoteTargetRate = 0;
    QMutex m_refusedMutex; // taken alone
    QHash<qint64, QString> m_refused; // task id -> why the client does not run it
    // What FailedTry keeps of a task between its tries.
    struct TryRecord
    {
        int staleReturns = 0; // sent back for a stale session
        bool holding = false; // waiting for a file held by another transfer
        QDeadlineTimer heldUntil; // ... until then
        QDeadlineTimer notBefore; // not taken again before
        BrovFailure::UnknownRepeats unknown; // the same unknown failure, again and again
    };
    // The local places each running folder download's files take, until
    // its listing ends (ForgetTries); its own lock, taken alone.
    QSharedPointer<BROV::ListedPlaces> m_listedPlaces; // made by the constructor
    mutable QMutex m_triesMutex; // taken last (see the lock order)
    QHash<qint64, TryRecord> m_tries; // by task id
    BrovOutages m_outages; // by server; its own lock, taken last
};
