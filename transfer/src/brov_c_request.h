#pragma once

// BrovRequest: one session of the farm's own protocol over UDT: one
// connection to the transfer server, one handler from the brov_2_0_0 plug-in,
// one command type.
//
// Made in the dispatcher's thread, then moved into a thread of its own:
//
//   startBrovReqTransfer(id)
//     -> LoadHandler -> CreateSocket (connect, congestion control)
//     -> SendTaskBegin -> RecvTaskBeginAck (bounded wait)
//          any step fails -> SigNewFinished(the empty task, why) -> SigCreateFailed
//          stopped on the way (InterruptStart at shutdown) -> SigCreateFailed
//          (the dispatcher counts a try of every task waiting for this server,
//          and deletes us)
//     -> running: 100 ms tick CheckTransFinished (publishes the session's report)
//          idle: the connection still up? no -> SigCreateFailed (no task
//                taken: a server that closed or forgot it costs no try)
//                TakeTask (GetTask) -> RunTasks on the session's worker:
//            ProcessTask (handler process(), blocking) -> OnTaskProcessed
//              success -> SigNewFinished(ok)     -> TakeTask -> next task on
//                         the worker at once, or back to idle ticks
//              failure -> SigNewFinished(failed, its class) -> SigCreateFailed
//                 (a try that saw its source change marks the task: its
//                  next try is a replacing one, see brov_session_state.h;
//                  the class comes from the handler's failure code, and a
//                  task whose first exchange failed on a connection that
//                  sat idle is StaleSession: brov_failure.h)
//          18000 idle ticks, method switched, thread stopped, or a pause or
//          cancel that arrived between tasks -> SigCreateFailed (every tick)
//          once it failed or sent SigCreateFailed, it takes no task: its
//          removal may come at any moment
//
// The dispatcher posts OnPause, OnCancel, OnCancelThread, OnStalled and
// ApplyBrovParams(task, config, n) to this object; they run in the session's
// thread, which the worker leaves free while it transfers and takes tasks
// (a task per file, with no hop back to this thread between them). Closing
// the socket from there is what makes a blocked transfer return. The
// congestion controller's pause and cancel arrive directly from UDT's
// threads; the handler's listing pages, the results and the next tasks come
// from the worker. m_mutex guards the state they share.

#include "brov_failure.h"
#include "brov_session_state.h"
#include "brov_types.h"

#include <brov_base.h>

#include <QElapsedTimer>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QThreadPool>

#include <memory>

class QTimer;
class BrovClientPrivate;
struct BrovConnector;
namespace BROV_CCC {
class BrovCcc;
}

QString GetOperator(BROVCMDTYPE eType);
QString GetVerifyMode(int nVerify);

class BrovRequest : public QObject
{
    Q_OBJECT
public:
    BrovRequest(QString sessionId, BROVCMDTYPE eType, BrovTransConfig config, BrovClientPrivate* dispatcher,
        bool* created, QString mac);
    ~BrovRequest() override;

    BROVCMDTYPE CommandType() const { return m_eType; }

    // Posted by the dispatcher; this session's thread.
    void OnPause(BrovTransTask task);
    void OnCancel(BrovTransTask task);
    // Stops the session; a task in flight fails and has its try given back
    // (the stop is the dispatcher's, not the task's).
    void OnCancelThread(QString sessionId);
    // The stall watch's stop: as OnCancelThread, but the task's try is
    // spent and it fails naming the stall.
    void OnStalled(QString sessionId);
    // At shutdown: no call reaches the dispatcher after this returns, since a
    // transfer still on the worker may outlive it.
    void DetachFromDispatcher();
    // At shutdown, called from the shutting-down thread while the dispatcher
    // still holds this session (so it lives): a start under way gives up. Its
    // wait for the handshake answer returns at once (the socket is closed
    // here); a connect under way ends by UDT's own bound, and the start stops
    // after it. This session's thread is blocked there and would run a posted
    // stop only once the start is over.
    void InterruptStart();
    void ApplyBrovParams(BrovTransTask task, BrovTransConfig config, uint nCount);

    // What the session publishes to the dispatcher (PublishReport).
    BrovProgress GetProgress();
    bool GetCurrentTask(BrovTransTask& out);
    int GetSocket();

    // End-of-connection message; no session of this library sends it.
    bool NotifyServerFree();

    // Test-only override of the 30 s bound on the handshake answer; takes
    // effect for handshakes started afterwards.
    static void SetHandshakeTimeoutForTest(int ms);
    // Test-only override of the 18000 idle ticks after which a session ends
    // (0: the shipped count).
    static void SetIdleTicksForTest(int ticks);
    // Test-only pause at the start of every try, on the worker, with the
    // task already taken.
    static void SetTryStartDelayForTest(int ms);

signals:
    void SigCreateDone(QString sessionId);
    void SigCreateFailed(QString sessionId);
    // failure: the BrovFailureClass of a failed task.
    void SigNewFinished(BrovTransTask task, bool ok, BrovProgress progress, BROVCMDTYPE type, int failure);
    // One page of a folder listing, with the listing task it belongs to.
    void SigListPage(QMap<QString, QString> page, BrovTransTask listTask);

public slots:
    void CheckTransFinished();
    void startBrovReqTransfer(QString sessionId);
    void Pause(qlonglong nId);
    void Cancel(qlonglong nId);
    void SlotProcessPause();
    void SlotProcessCancel();
    void SlotListDir(QMap<QString, QString> page);
    void ApplyBrovParams(BrovTransConfig config, uint nCount);

private:
    // Each step of the start gives why it failed in `error`.
    BROV::BrovBase* LoadHandler(QString& error);
    void UnloadHandler();
    bool CreateSocket(QString& error);
    int ConnectServer(const BrovTransConfig& config, QString& error);
    void ReleaseSocket();
    bool CheckSocketStateLocked();
    bool SendTaskBegin(QString& error);
    // failure: the class of a refusal the server answered.
    bool RecvTaskBeginAck(QString& error, BrovFailureClass& failure);
    // A start that failed: the result without a task (the session's
    // configuration and `reason`), then the end of the session.
    void FailStart(const QString& reason, BrovFailureClass failure = BrovFailureClass::Transient);
    // Whether the dispatcher stopped this session (SF_THREAD_STOPPED).
    bool IsStopped();
    // Mutex held: no failure, end, stop, method switch, pause or cancel
    // holds the session.
    bool MayTakeTaskLocked() const;
    // Asks the dispatcher to remove the session (SigCreateFailed); from then
    // on it takes no task.
    void EndSession();
    // Takes the next waiting task from the dispatcher and makes it current;
    // false when there is none or the session may not. The tick's thread,
    // or the worker between tasks.
    bool TakeTask();
    // The worker: the current task, then each next one while there is one.
    void RunTasks();
    // error: a failure of the session itself, before the handler ran.
    // Runs on the worker.
    // failure: its failure code (BROV::Failure).
    bool ProcessTask(QString& error, QString& failure);
    // The task's result, told from the worker; sourceChanged: the try saw
    // its source change (the task's next try starts over); beganAt: the
    // byte the try's bytes began at (0: from the start; -1: it never got
    // that far).
    void OnTaskProcessed(bool ok, bool skipped, qint64 beganAt, bool sourceChanged, const QString& error,
        BrovFailureClass failure);
    // Stops the session (OnCancelThread, OnStalled). Mutex held.
    void StopSessionLocked(bool giveTryBack);
    // Tells the dispatcher the session's task and progress; no lock held.
    void PublishReport();
    void PauseLocked(qlonglong nId);
    void CancelLocked(qlonglong nId);
    void ApplyRatesLocked(const BrovTransConfig& config);
    void StopTransferLocked(int bit, bool fromCaller);
    void CloseSocketLocked();
    void ForgetControllerLocked();
    // The one place where the status word and the flags change; each change
    // is logged old -> new at debug level. Mutex held.
    void SetStatusLocked(int word);
    void AddStatusLocked(int bits) { SetStatusLocked(m_status | bits); }
    void SetFlagLocked(BrovSessionState flag, bool on);
    bool HasFlagLocked(BrovSessionState flag) const { return (m_flags & flag) != 0; }

    std::unique_ptr<BROV::HandlerLibrary> m_library;
    int m_status = 0; // BrovSessionState status bits
    int m_flags = SF_FIRST_TRY; // BrovSessionState flags
    bool m_ccAvailable = false;
    BROV_CCC::BrovCcc* m_cc = nullptr;
    std::unique_ptr<BrovConnector> m_connector;
    BROV::BrovBase* m_handler = nullptr;
    QMutex m_mutex;
    TransferMethod m_method = TM_BROV;
    const BROVCMDTYPE m_eType;
    std::unique_ptr<QTimer> m_timer; // the 100 ms tick, in the session's thread
    QMutex m_dispatcherLock; // held across every call into the dispatcher
    BrovClientPrivate* m_dispatcher;
    BrovTransTask m_currentTask;
    bool m_startOver = false; // the current try sends from zero (its task was marked)
    bool m_stalled = false; // the stall watch stopped the current try
    QElapsedTimer m_alive; // since the connection last proved alive (handshake, a task's end)
    bool m_satIdle = false; // the current task is the first after the connection sat idle
    const QString m_sessionId;
    BrovProgress m_progress; // nOffset and nTotal: copies of m_counters
    BROV::ProgressCounters m_counters; // written by the handler and UDT
    BrovTransConfig m_config;
    const QString m_mac;
    int m_serverSocket = 0;
    int m_idleTicks = 0; // the tick's thread only
    QThreadPool m_worker; // one thread: the handler's blocking transfer
};
