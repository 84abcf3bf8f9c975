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
//            success -> SigNewFinished(ok)     -> idle, next tick
//            failure -> SigNewFinished(failed) -> SigCreateFailed
//          18000 idle ticks, method switched, thread stopped, or a pause or
//          cancel that arrived while idle -> SigCreateFailed (every tick)
//
// OnPause, OnCancel, OnCancelThread, ApplyBrovParams(task, config, n) and the
// progress accessors are called directly from the dispatcher's thread; they
// take this session's mutex (always after the dispatcher's own locks).
// Closing the socket from there is what makes a blocked transfer return.

#include "brov_types.h"

#include <QMap>
#include <QMutex>
#include <QObject>

class QLibrary;
class QTimer;
class BrovClientPrivate;
struct BrovConnector;
namespace BROV { class BrovBase; }
namespace BROV_CCC { class BrovCcc; }

QString GetOperator(BROVCMDTYPE eType);
QString GetVerifyMode(int nVerify);

class BrovRequest : public QObject {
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
    struct HandlerLoader {
        QLibrary* library = nullptr;
        BROV::BrovBase* (*create)() = nullptr;
        void (*destroy)(BROV::BrovBase*) = nullptr;
    };

    BROV::BrovBase* LoadHandler();
    void UnloadHandler();
    bool CreateSocket();
    int ConnectServer(const BrovTransConfig& config);
    void ReleaseSocket();
    bool CheckSocketState();
    bool SendTaskBegin();
    bool RecvTaskBeginAck();
    bool ProcessTask();
    void ApplyRates(const BrovTransConfig& config);
    void StopTransfer(int bit, bool fromCaller);
    void CloseSocketLocked();
    void ForgetControllerLocked();

    HandlerLoader m_loader;
    int m_status = 0;
    bool m_ccAvailable = false;
    BROV_CCC::BrovCcc* m_cc = nullptr;
    BrovConnector* m_connector = nullptr;
    BROV::BrovBase* m_handler = nullptr;
    QMutex m_mutex;
    TransferMethod m_method = TM_BROV;
    const BROVCMDTYPE m_eType;
    bool m_bIsRunning = false;
    QTimer* m_timer = nullptr;
    BrovClientPrivate* const m_dispatcher;
    BrovTransTask m_currentTask;
    bool m_taskInProgress = false;
    bool m_firstTry = true;     // the current task was never taken before
    const QString m_sessionId;
    BrovProgress m_progress;
    BrovTransConfig m_config;
    const QString m_mac;
    int m_serverSocket = 0;
    bool m_methodSwitched = false;
    bool m_threadStopped = false;
    int m_idleTicks = 0;
};
