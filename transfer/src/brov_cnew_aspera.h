#pragma once

// qor_asperaNew: the persistent Aspera session. One FASP job per session,
// fed the waiting tasks of one command type one at a time.
//
// Made in the dispatcher's thread, then moved into a thread of its own:
//
//   startPersistentTransfer(id)
//     ascp missing / launch fails -> SigNewFinished(the empty task, why)
//       -> SigAspSessionError (the dispatcher counts a try of every task
//       waiting for this account, and removes us)
//     -> job launched, waiting for its session (bounded: not ready in time,
//        or a session error first -> as a failed launch)
//   OnSessionRendy -> Feed at once, then on every 100 ms feeding tick
//   (CheckTransFinished, which also publishes and counts idle ticks)
//     idle: GetTask -> AddSourcePath -> busy
//              adding fails -> task failed (retry allowed) -> stop job -> SigAspSessionError
//     busy: OnFileComplete -> SigNewFinished(ok)     -> idle, Feed at once
//             (queued: the next file does not wait for the tick)
//             (an upload whose source changed since it was handed over:
//              SigNewFinished(failed), naming the change -> stopping)
//           OnFileError    -> SigNewFinished(failed) -> stopping
//             (the kit names a source changed while it read it, and drops
//              its partial file; an upload's own change is named as above)
//     pause, cancel, cancel-thread, stall, method switch, 30 min idle -> stopping
//   a failed task carries its class (brov_failure.h: the kit's error text
//   read through the failure table)
//   stopping: CancelJob + StopJob
//   OnSessionComplete / OnSessionError -> a task in flight fails
//     -> SigAspSessionComplete / SigAspSessionError -> ended: no more feeding
//
// Every slot runs in the session's thread; the kit's events come queued from
// the kit's thread through the shared AsperaCallbackClass and are picked by
// job id. The dispatcher posts start, pause, cancel, cancel-thread,
// parameters and closeJob (at shutdown) to this object. The session
// publishes its task and progress to the dispatcher on every feeding tick
// and at each change of its task; m_mutex guards the task, the busy flag,
// the progress record and the job id.

#include "brov_failure.h"
#include "brov_types.h"

#include <brov_base.h>

#include <QList>
#include <QMutex>
#include <QObject>

#include <atomic>
#include <memory>

class QTimer;
class BrovClientPrivate;
class AsperaCallbackClass;
namespace Aspera {
namespace FaspManager {
class JobOrder;
class Location;
class Manager;
template <typename T>
class CallbackFunctor;
} // namespace FaspManager
} // namespace Aspera

// The rate of a job's progress events: the average since the file started,
// replaced by the rate over the last 20 s of events once there are any.
// Megabits per second (1024 x 1024 bits), bounded to 0 .. 100.
class AsperaRateWindow
{
public:
    void SetFileStart(quint64 stampMs) { m_fileStart = stampMs; }
    quint64 FileStart() const { return m_fileStart; }
    double Compute(quint64 stampMs, quint64 windowBytes, quint64 doneBytes);
    int Size() const { return m_stamps.size(); }

private:
    quint64 m_fileStart = 0;
    QList<quint64> m_stamps;
    QList<quint64> m_bytes;
};

class qor_asperaNew : public QObject
{
    Q_OBJECT
public:
    qor_asperaNew(
        QString sessionId, int eType, BrovTransConfig config, BrovClientPrivate* dispatcher, QObject* parent = nullptr);
    ~qor_asperaNew() override;

    // Set by the dispatcher before the start signal.
    void SetRate(qint64 rate) { m_rate = rate; }
    qint64 Rate() const { return m_rate; }
    BROVCMDTYPE CommandType() const { return BROVCMDTYPE(m_eType); }
    // Whether tasks of these settings may travel in this session's job
    // (same host, port, user and password); any thread.
    bool SameAccount(const BrovAsperaSettings& other) const;

    // Posted by the dispatcher at shutdown; this session's thread.
    void closeJob(bool);
    // What the session publishes to the dispatcher (PublishReport).
    bool GetCurrentTask(BrovTransTask& task);
    BrovProgress GetProgress();

    // Test-only override of the bound on waiting for the job's session.
    static void SetReadyTimeoutForTest(int ms);
    // Test-only override of the 18000 idle feeding ticks (30 minutes).
    static void SetIdleTicksForTest(int ticks);
    // Test-only override of the 100 ms feeding tick of sessions that come
    // up afterwards (0: the shipped tick).
    static void SetFeedIntervalForTest(int ms);

signals:
    void SigAspSessionReady(QString sessionId);
    void SigAspFileStarted(QString sessionId, QString file);
    void SigAspProgress(BrovTransTask task, BrovProgress progress);
    void SigAspFileComplete(QString sessionId, QString file);
    void SigAspSessionComplete(QString sessionId);
    void SigAspFileError(QString sessionId, QString file, QString error);
    void SigAspSessionError(QString sessionId, QString error);
    // failure: the BrovFailureClass of a failed task.
    void SigNewFinished(BrovTransTask task, bool bSuccess, BrovProgress progress, BROVCMDTYPE eType, int failure);
    void SigWriteLog(int logLevel, QString log, const wchar_t* fileName, int lineNum);

public slots:
    void startPersistentTransfer(QString sessionId);
    void OnSessionRendy(QString jobId);
    void OnFileStarted(QString jobId, QString file, qulonglong stampMs);
    void OnProgress(
        QString jobId, qulonglong stampMs, qulonglong windowBytes, qulonglong done, qulonglong total, QString text);
    void OnFileComplete(QString jobId, QString file, qulonglong bytes, qulonglong stampMs);
    // Right before OnFileComplete of a file the target held already.
    void OnFileSkipped(QString jobId, QString file);
    // Right before OnFileComplete of a file resumed at byte startByte.
    void OnFileResumed(QString jobId, QString file, qulonglong startByte);
    void OnSessionComplete(QString jobId);
    void OnFileError(QString jobId, QString file, QString error);
    void OnSessionError(QString jobId, QString error);
    void stopTransfer(QString sessionId);
    void stopPersistTransfer(QString sessionId);
    void CheckTransFinished();
    void deleteResource();
    void OnPause(BrovTransTask task);
    void OnCancel(BrovTransTask task);
    void OnCancelThread(QString sessionId);
    // The stall watch's stop: the task's try is spent.
    void OnStalled(QString sessionId);
    void ApplyBrovParams(BrovTransTask _task, BrovTransConfig config, uint nCount);

private:
    enum FeedResult { Taken, NoTask, Occupied };
    // Hands the next waiting task to the job when the session is free for
    // one; NoTask when none waits (an idle tick).
    FeedResult Feed();
    // The session became free: feeds without waiting for the tick.
    void FeedNow();
    void UpdateJobRate(const QString& jobId, const BrovTransConfig& config);
    void Launch();
    void OnReadyDeadline();
    // Reports the task in flight as failed (retry unless paused or
    // cancelled); sourceChanged: its next try starts over. failure: its
    // code (BROV::Failure); by default that of the kit's error text.
    void FailCurrentTask(const QString& error, bool sourceChanged = false, const QString& failure = QString());
    // Stops the session (OnCancelThread, OnStalled).
    void StopSession(bool giveTryBack);
    // An upload whose source changed since it was handed to the job fails
    // naming the change; false when it did not change.
    bool FailIfSourceChanged();
    // The session is over: no more feeding, no more events.
    void EndSession();
    // The job never came up: the result without a task (the session's
    // account and `reason`), then SigAspSessionError.
    // failure: the start's class; by default the kit's text's.
    void FailStart(const QString& reason, int failure = -1);
    void StopJobQuietly();
    void StopControl(int bit, const BrovTransTask& task);
    // Tells the dispatcher the session's task and progress; no lock held.
    void PublishReport();

    qint64 m_rate = -1;
    std::unique_ptr<Aspera::FaspManager::JobOrder> m_jobOrder;
    QString m_jobId;
    Aspera::FaspManager::Manager* m_manager = nullptr;
    const QString m_sessionId;
    const BrovAsperaSettings m_jobAccount; // the server and account of the job
    std::unique_ptr<Aspera::FaspManager::XferParams> m_xferParams;
    AsperaCallbackClass* m_callback = nullptr;
    Aspera::FaspManager::CallbackFunctor<AsperaCallbackClass>* m_functor = nullptr;
    std::unique_ptr<QTimer> m_timer; // the feeding tick
    QString m_currentFile;
    BROV::SourceStamp m_sourceStamp; // an upload's source when it was handed to the job
    BROV::NameHold m_nameHold; // a download's final local name while the job writes it
    const int m_eType;
    QMutex m_mutex;
    BrovTransConfig m_config;
    BrovClientPrivate* const m_dispatcher;
    BrovTransTask m_task;
    BrovProgress m_progress;
    std::atomic<int> m_status{0};
    bool m_busy = false;
    bool m_skipped = false; // the task in flight moved nothing: its target held it
    qint64 m_resumedAt = 0; // the byte the task in flight's run began at
    bool m_outerParams = false;
    AsperaRateWindow m_window;
    bool m_switchProtocol = false;
    bool m_cancelThread = false;
    bool m_stalled = false; // the stall watch stopped the task in flight
    int m_idleTicks = 0;

    bool m_ready = false;
    bool m_ended = false;
    std::unique_ptr<QTimer> m_readyTimer;
    std::unique_ptr<Aspera::FaspManager::Location> m_localLocation;
    std::unique_ptr<Aspera::FaspManager::Location> m_remoteLocation;
};
