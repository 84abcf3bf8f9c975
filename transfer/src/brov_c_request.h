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
//          any step fails -> SigCreateFailed (the dispatcher deletes us)
//     -> running: 100 ms tick CheckTransFinished
//          GetTask -> ProcessTask (handler process(), blocking)
//            success -> SigNewFinished(ok)     -> next task at once, or idle ticks
//            failure -> SigNewFinished(failed) -> SigCreateFailed
//          18000 idle ticks, method switched, thread stopped, or a pause or
//          cancel that arrived while idle -> SigCreateFailed (every tick)
//
// OnPause, OnCancel, OnCancelThread, ApplyBrovParams(task, config, n) and the
// progress accessors are called directly from the dispatcher's thread; they
// take this session's mutex (always after the dispatcher's own locks).
// Closing the socket from there is what makes a blocked transfer return.

#include "brov_types.h"

#include <brov_base.h>

#include <QMap>
#include <QMutex>
#include <QObject>

#include <memory>

class QTimer;
class BrovClientPrivate;
struct BrovConnector;
namespace BROV_CCC {
class BrovCcc;
}

// The session's status word and its flags, in one set of names. The status
// bits reach callers through BrovProgress::nStatus and the task's nStatus,
// so they keep their numbers; the flags (high bits, a word of their own)
// stay inside the session.
enum BrovSessionState : int {
    SS_BEGUN = 0x1, // handshake begun; a task taken (then the whole word)
    SS_AWAITING_ACK = 0x2, // handshake answer awaited
    SS_HANDED_OVER = 0x4, // the task's parameters went to the handler
    SS_PAUSE = 0x10, // pause asked for
    SS_PAUSE_ALL = 0x20, // pause-all mark (never set by this session)
    SS_CANCEL = 0x40, // cancel asked for
    SS_FINISHED = 0x1000, // the task finished
    SS_FAILED_CODE = 0x2000, // progress code of a failed task
    SS_FAILED = 0x2100, // the task failed (0x2000 with 0x100)

    SF_RUNNING = 0x10000, // handshake done; the tick takes tasks
    SF_TASK_IN_PROGRESS = 0x20000, // a task is with the handler
    SF_METHOD_SWITCHED = 0x40000, // the task's method changed: end after it
    SF_THREAD_STOPPED = 0x80000, // the dispatcher stopped this session
    SF_FIRST_TRY = 0x100000, // the current task was never taken before
};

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

    // Dispatcher's thread.
    void OnPause(BrovTransTask task);
    void OnCancel(BrovTransTask task);
    void OnCancelThread(QString sessionId);
    void ApplyBrovParams(BrovTransTask task, BrovTransConfig config, uint nCount);

    // Progress monitor (dispatcher's thread).
    BrovProgress GetProgress();
    bool GetCurrentTask(BrovTransTask& out);
    int GetSocket();

    // End-of-connection message; no session of this library sends it.
    bool NotifyServerFree();

    // Test-only override of the 30 s bound on the handshake answer; takes
    // effect for handshakes started afterwards.
    static void SetHandshakeTimeoutForTest(int ms);

signals:
    void SigCreateDone(QString sessionId);
    void SigCreateFailed(QString sessionId);
    void SigNewFinished(BrovTransTask task, bool ok, BrovProgress progress, BROVCMDTYPE type);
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
    BROV::BrovBase* LoadHandler();
    void UnloadHandler();
    bool CreateSocket();
    int ConnectServer(const BrovTransConfig& config);
    void ReleaseSocket();
    bool CheckSocketState();
    bool SendTaskBegin();
    bool RecvTaskBeginAck();
    // error: a failure of the session itself, before the handler ran.
    bool ProcessTask(QString& error);
    void ApplyRates(const BrovTransConfig& config);
    void StopTransfer(int bit, bool fromCaller);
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
    BrovConnector* m_connector = nullptr;
    BROV::BrovBase* m_handler = nullptr;
    QMutex m_mutex;
    TransferMethod m_method = TM_BROV;
    const BROVCMDTYPE m_eType;
    QTimer* m_timer = nullptr;
    BrovClientPrivate* const m_dispatcher;
    BrovTransTask m_currentTask;
    const QString m_sessionId;
    BrovProgress m_progress; // nOffset and nTotal: copies of m_counters
    BROV::ProgressCounters m_counters; // written by the handler and UDT
    BrovTransConfig m_config;
    const QString m_mac;
    int m_serverSocket = 0;
    int m_idleTicks = 0;
};
