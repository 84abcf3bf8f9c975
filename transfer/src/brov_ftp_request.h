#pragma once

// BrovFtpRequest: one FTP session of the dispatcher, serving one command type
// (download or upload) over one FtpJob.
//
// Made in the dispatcher's thread, then moved into a thread of its own; the
// dispatcher reaches it only through calls it posts to this object (start,
// pause, cancel, cancel-thread, parameters), which run in the session's
// thread. The session publishes its task and progress to the dispatcher on
// every tick and at each change of its task.
//
//   startFtpReqTransfer(id)
//     -> applyJob: new FtpJob (own thread), log in, WaitLoginResult (blocks
//        this thread, bounded by the job)
//          not logged in -> SigNewFinished without a task (id -1), with
//          the job's reason; SigCreateFailed (the dispatcher deletes us)
//     -> SigCreateDone; TakeTask at once, then on every 100 ms tick
//        (CheckTransFinished, which also publishes and counts idle ticks)
//          the job still logged in? no -> SigCreateFailed (no task taken:
//          a server that closed the idle connection costs no try)
//          GetTask -> busy: order to the job (LaunchTransfer)
//          job's SigFileComplete -> OnFileComplete -> SigNewFinished (a
//          failure with its class, brov_failure.h: one in the order's first
//          exchange after the session sat idle is StaleSession) -> idle
//            -> TakeTask at once (queued): the next file does not wait
//               for the tick
//          after a failure, pause, cancel, stop, method switch, or 18000 idle
//          ticks: SigCreateFailed at every tick until removed, and no task
//
// Pause, cancel and stop close the job with an abort; the job then reports
// the running order as failed, which ends the task (retry flag false for a
// pause or cancel, true for a stop; a stop gives the try back, but for the
// stall watch's).

#include "brov_failure.h"
#include "brov_session_state.h"
#include "brov_types.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>

#include <atomic>
#include <memory>

class BrovClientPrivate;
class FtpJob;
class QTimer;

// Hands a job back: FtpJob::Release ends the job's thread and deletes it.
struct FtpJobRelease
{
    void operator()(FtpJob* job) const;
};

class BrovFtpRequest : public QObject
{
    Q_OBJECT
public:
    BrovFtpRequest(
        QString sessionId, BROVCMDTYPE eType, BrovTransConfig config, BrovClientPrivate* dispatcher, QString mac);
    ~BrovFtpRequest() override;

    BROVCMDTYPE CommandType() const { return m_eType; }
    // What the session publishes to the dispatcher (PublishReport).
    bool GetCurrentTask(BrovTransTask& out);
    BrovProgress GetProgress();

    // "false" for 0 and anything out of range, "fileattr" for 1 to 3.
    static QString VerifyText(int nVerify);

    // Test-only override of the 18000 idle ticks after which a session ends
    // (0: the shipped count).
    static void SetIdleTicksForTest(int ticks);
    // Test-only override of the 100 ms tick of sessions started afterwards
    // (0: the shipped tick).
    static void SetTickForTest(int ms);

signals:
    void SigCreateFailed(QString sessionId);
    void SigCreateDone(QString sessionId);
    // failure: the BrovFailureClass of a failed task.
    void SigNewFinished(
        BrovTransTask task, bool bSuccess, BrovProgress progress, BROVCMDTYPE eType, QString reason, int failure);

public slots:
    void startFtpReqTransfer(QString sessionId);
    void CheckTransFinished();
    void OnFileComplete(QString fileName, bool ok);
    void OnPause(BrovTransTask task);
    void OnCancel(BrovTransTask task);
    void OnCancelThread(QString sessionId);
    // The stall watch's stop: the task's try is spent, and it fails naming
    // the stall.
    void OnStalled(QString sessionId);
    void ApplyBrovParams(BrovTransTask task, BrovTransConfig config, uint nCount);

private:
    enum Take { Taken, NoTask, Occupied };
    // Takes the next waiting task when the session is free for one;
    // NoTask when none waits (an idle tick).
    Take TakeTask();
    // The session became free: takes a task without waiting for the tick.
    void TakeTaskNow();

    // The counters the job writes from its own thread.
    struct Counters
    {
        std::atomic<double> rate{0.0};
        std::atomic<qint64> done{0};
        std::atomic<qint64> total{0};
        std::atomic<int> status{0};
    };

    bool applyJob();
    // The log-in failed: a result without a task, carrying the reason.
    void ReportLoginFailure(const QString& reason, BrovFailureClass failure);
    // Stops the session (OnCancelThread, OnStalled).
    void StopSession(bool giveTryBack);
    void Pause();
    void Cancel();
    // Marks the current task with `bit` and aborts the job's order, unless
    // the task already carries one of `refusedBy`.
    void StopTask(int bit, int refusedBy, const QString& refusal, const QString& done);
    bool ReleaseJob();
    // Asks the dispatcher to remove the session (SigCreateFailed); from then
    // on it takes no task.
    void EndSession();
    void ResetProgressLocked();
    // Tells the dispatcher the session's task and progress; no lock held.
    void PublishReport();
    BrovProgress ProgressLocked(int statusCode);
    int StatusCode() const;

    std::unique_ptr<FtpJob, FtpJobRelease> m_job;
    std::atomic<int> m_status{0}; // BrovSessionState bits; written in this thread, read by the monitor
    QMutex m_mutex; // m_task, m_bBusy, m_progress
    const QString m_sessionId;
    const BROVCMDTYPE m_eType;
    BrovTransConfig m_config;
    BrovClientPrivate* const m_client;
    const QString m_mac;
    bool m_bIsRunning = false;
    std::unique_ptr<QTimer> m_timer; // the 100 ms tick
    BrovProgress m_progress; // id and command type of the task
    Counters m_counters;
    bool m_bBusy = false;
    const TransferMethod m_method = TM_FTP;
    BrovTransTask m_task;
    bool m_bSwitchProtocol = false;
    bool m_bCancelThread = false;
    bool m_bEnding = false; // SigCreateFailed sent
    bool m_stalled = false; // the stall watch stopped the task in flight
    QElapsedTimer m_alive; // since the connection last proved alive (log-in, a task's end)
    bool m_satIdle = false; // the task in flight is the first after the connection sat idle
    qint32 m_nTickCount = 0;
};
