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
//          GetTask -> in flight: order to the job (LaunchTransfer)
//          job's SigFileComplete -> OnFileComplete -> SigNewFinished (a
//          failure with its class, brov_failure.h: one in the order's first
//          exchange after the session sat idle is StaleSession)
//            -> TakeTask at once (queued): the next file does not wait
//               for the tick
//          after a failure, pause, cancel, stop, method switch, or 18000 idle
//          ticks: no task taken; once none is in flight, SigCreateFailed at
//          every tick until removed
//
// Tasks in flight (m_flight, in the order taken), one job connection:
//
//   none on the connection           -> takes a task
//   one on it, whose job said its bytes are nearly all asked for
//   (SigWantNext)                    -> takes one more: it waits in the job
//                                       and its check rides on the first's
//                                       recheck
//   a download off the connection (SigOrderOffWire: its sync and rename
//   left)                            -> counts no more; at most
//                                       kMaxInFlight in flight all told
//
// Each is reported once, when the job reports it (a download after its
// rename). One the job ended unbegun (its connection gone or aborted before
// its turn) is not reported: the session ends, and the dispatcher gives it
// back to its queue with its tries, as a task never taken.
//
// Pause and cancel end their own task: one waiting in the job is withdrawn
// unbegun, the one on the connection is aborted with it, a landing one
// lands; it is reported with the retry flag false. A stop closes the job
// with an abort; the task on the connection then fails (retry flag true; a
// stop gives the try back, but for the stall watch's).

#include "brov_failure.h"
#include "brov_ftp_job.h"
#include "brov_session_state.h"
#include "brov_types.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QObject>

#include <atomic>
#include <memory>

class BrovClientPrivate;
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
    void OnFileComplete(FtpOrderResult result);
    void OnOrderBegun(qint64 order);
    void OnWantNext();
    void OnOrderOffWire(qint64 order);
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
    // A task handed to the job and not reported yet.
    struct Flight
    {
        BrovTransTask task;
        bool satIdle = false; // the first after the connection sat idle
        bool stalled = false; // the stall watch stopped it
        int marks = 0; // SS_PAUSE, SS_CANCEL: stopped by the host
        bool offWire = false; // its exchange with the server is over
    };
    static constexpr int kMaxInFlight = 6;
    // m_mutex held: the index of task id in m_flight, or -1.
    int FlightIndexLocked(qint64 id) const;
    // m_mutex held: the flights still on the job's connection (running or
    // waiting there).
    int OnWireLocked() const;
    // Marks the task in flight with `bit` and withdraws its order, unless the
    // task already carries one of `refusedBy`.
    void StopTask(qint64 id, int bit, int refusedBy, const QString& refusal, const QString& done);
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
    QMutex m_mutex; // m_flight, m_current, m_progress
    const QString m_sessionId;
    const BROVCMDTYPE m_eType;
    BrovTransConfig m_config;
    BrovClientPrivate* const m_client;
    const QString m_mac;
    bool m_bIsRunning = false;
    std::unique_ptr<QTimer> m_timer; // the 100 ms tick
    BrovProgress m_progress; // id and command type of the task the counters count
    Counters m_counters; // the order the job runs or ran last (SigOrderBegun)
    const TransferMethod m_method = TM_FTP;
    QList<Flight> m_flight; // under m_mutex: handed to the job, not reported yet, in turn
    qint64 m_current = -1; // the task the counters count
    bool m_wantNext = false; // the job asked for one more order behind the running one
    bool m_givenBack = false; // a task came back unbegun: the session ends, the dispatcher gives it back
    bool m_bSwitchProtocol = false;
    bool m_bCancelThread = false;
    bool m_bEnding = false; // SigCreateFailed sent
    QElapsedTimer m_alive; // since the connection last proved alive (log-in, a task's end)
    qint32 m_nTickCount = 0;
};
