#pragma once

// BrovRequestBase: the base of the pooled transfer requests. A request is a
// QObject and a QRunnable that one worker thread of a thread pool runs once:
//
//   run -> startup -> per task: _applyConnector (a pooled connection or job)
//                                -> transfer -> SigFinished
//                                -> GetTask for the next one, while m_bRunning
//       -> cleanup -> SigCancelEnd / SigPauseEnd when asked -> SigQuit(this)
//
// The pool never deletes a request: the receiver of SigQuit owns it from
// then on (the dispatcher's SlotQuit deletes it and retries its task when
// the task's bRetrans says so, as FailureClass says: brov_failure.h). pause, cancel, ApplyBrovParams and the
// getters are called from the dispatcher's thread.
//
// These sources are compiled into each build of the transfer library
// against that build's records ("brov_types.h", reached through
// "brov_pooled_fields.h") and dispatcher ("brov_c_p.h", which must offer
// GetTask, CountSessionTasks, SessionHeartbeat and RemoveFromTimeoutCheck).

#include "brov_failure.h"
#include "brov_pooled_fields.h"
#include "brov_types.h"

#include <QMap>
#include <QMutex>
#include <QObject>
#include <QRunnable>

#include <atomic>

class BrovClientPrivate;
class BrovPoolBase;

class BrovRequestBase : public QObject, public QRunnable
{
    Q_OBJECT
public:
    BrovRequestBase(BrovTransTask task, BrovPoolBase* pool, BrovClientPrivate* dispatcher);
    ~BrovRequestBase() override;

    void run() override;
    void Stop();
    bool IsStarted() const { return m_bStarted; }
    // Connected to its server (and, where it has one, past the handshake).
    bool IsUp() const { return m_bUp; }
    // Connecting to its server (and handshaking) now.
    bool IsStarting() const { return m_bStarting; }
    // The class of its task's last failure (Transient until one is known).
    BrovFailureClass FailureClass() const { return BrovFailureClass(m_failureClass.load()); }

    virtual void startup() = 0;
    virtual void cleanup() = 0;
    virtual void _connectPoolSignal() = 0;
    virtual BROVCMDTYPE GetType();
    virtual BrovTransTask GetTransTask();
    virtual int GetSocket();
    virtual BrovProgress GetProgress();
    virtual BrovConnectionInfo GetConnectionInfo() = 0;
    virtual void ResetProgress();
    // Shares the configured bandwidth of `config` among nCount requests.
    virtual void ApplyBrovParams(BrovTransConfig& config, uint nCount);
    virtual void pause(qint64 nId) = 0;
    virtual void cancel(qint64 nId) = 0;
    virtual bool _applyConnector() = 0;
    virtual bool _freeConnector() = 0;

    // The name of a command type in log lines and in the handler's
    // "operator": download, upload, list, createDir (others: empty).
    static QString OperatorName(int type);

signals:
    void SigQuit(BrovRequestBase* request);
    void SigFinished(BrovTransTask task, bool bSuccess);
    void SigFinished(BrovTransTask task, bool bSuccess, BrovProgress progress);
    void SigCancelEnd(QList<BrovTransTask> tasks, BROVCMDTYPE eType, bool bOk);
    void SigPauseEnd(QList<BrovTransTask> tasks, BROVCMDTYPE eType, bool bOk);
    void SigListDirEnd(QMap<QString, QString> page, BrovTransTask listTask);

public slots:
    void OnBrovConnectionChanged(QString id);

protected:
    void SetFailureClass(BrovFailureClass failure) { m_failureClass = int(failure); }

    std::atomic<bool> m_bRunning{true};
    TransferMethod m_method = TM_BROV;
    const int m_type;
    // m_task is guarded by m_taskMutex; the progress counters, which a
    // pooled job writes from its own thread, are atomics.
    QMutex m_taskMutex;
    BrovTransTask m_task;
    std::atomic<double> m_rate{0.0};
    std::atomic<qint64> m_done{0};
    std::atomic<qint64> m_total{0};
    std::atomic<int> m_progressStatus{0};
    BrovClientPrivate* const m_dispatcher;
    std::atomic<bool> m_bSwitchMethod{false};
    std::atomic<bool> m_bStarted{false};
    std::atomic<bool> m_bUp{false};
    std::atomic<bool> m_bStarting{false};
    std::atomic<int> m_failureClass{int(BrovFailureClass::Transient)};
};
