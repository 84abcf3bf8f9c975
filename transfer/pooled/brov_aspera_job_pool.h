#pragma once

// BrovAsperaJobPool: FASP jobs kept alive between pooled requests, so that
// consecutive transfers to one server reuse one running session. A job is
// launched once and fed one file at a time (AddTransfer); a request hands it
// back when it ends (FreeJob) and the next request with the same type, host,
// port, user and password takes it again; a job nobody takes within the idle
// interval is stopped.
//
// Each job carries an AsperaJobCallBack: the kit calls it on the kit's thread;
// it turns the events into two waitable events (session ready, file done),
// keeps the last error and writes the job's progress into the request's
// counters. The request blocks in WaitReady and WaitDone in its own thread;
// both waits have deadlines (the done deadline runs from the last progress),
// and a wake-up without an event is waited through.
//
//   request: ApplyJob -> SetOutputs -> WaitReady -> per file: AddTransfer
//            -> WaitDone -> ... -> FreeJob (or Destroy after a failure)

#include "brov_pool_base.h"

#include "brov_pooled_fields.h"
#include "brov_types.h"

#include <fasp_manager.h>

#include <QDateTime>
#include <QList>
#include <QMutex>
#include <QVector>
#include <QWaitCondition>

#include <atomic>

// A one-shot event: signalled by its event, failed by an error or a stop.
struct WaitEvent
{
    bool signalled = false;
    bool failed = false;
    QMutex mutex;
    QWaitCondition condition;
};

class AsperaCallBack
{
public:
    virtual ~AsperaCallBack() = default;
    virtual void ReceiveCallback(Aspera::FaspManager::callback_event_e event,
        const Aspera::FaspManager::JobStats* jobStats, const Aspera::FaspManager::FileStats* fileStats)
        = 0;
    virtual bool WaitReady() = 0;
    virtual void SetReady() = 0;
    virtual bool WaitDone() = 0;
    virtual void SetOutputs(
        std::atomic<double>* rate, std::atomic<qint64>* done, std::atomic<qint64>* total, std::atomic<int>* status)
        = 0;
    virtual QString GetError() = 0;
};

class AsperaJobCallBack : public AsperaCallBack
{
public:
    void ReceiveCallback(Aspera::FaspManager::callback_event_e event, const Aspera::FaspManager::JobStats* jobStats,
        const Aspera::FaspManager::FileStats* fileStats) override;
    bool WaitReady() override;
    void SetReady() override;
    bool WaitDone() override;
    void SetOutputs(std::atomic<double>* rate, std::atomic<qint64>* done, std::atomic<qint64>* total,
        std::atomic<int>* status) override;
    QString GetError() override;
    // Ends both waits with false (a pause or cancel of the waiting request).
    void Interrupt(const QString& reason);

    // Bounds of the waits: ready 60 s; done 120 s without progress.
    static void SetWaitTimeoutsForTest(int readyMs, int doneIdleMs);

private:
    void Fail(WaitEvent& event);
    void Signal(WaitEvent& event, bool value);
    void SetError(const QString& text);

    QMutex m_outputMutex; // the kit's writes against SetOutputs
    std::atomic<double>* m_rate = nullptr;
    std::atomic<qint64>* m_done = nullptr;
    std::atomic<qint64>* m_total = nullptr;
    std::atomic<int>* m_status = nullptr;
    WaitEvent m_ready;
    WaitEvent m_fileDone;
    QMutex m_errorMutex;
    QString m_error;
    std::atomic<qint64> m_lastActivityMs{0};
};

struct AsperaJob
{
    QString jobId;
    int type = CT_NONE;
    BrovTransConfig config;
    QDateTime lastUsed;
    AsperaJobCallBack* callback = nullptr;
    Aspera::FaspManager::CallbackFunctor<AsperaJobCallBack>* functor = nullptr;
    Aspera::FaspManager::JobOrder* order = nullptr;

    bool IsValid() const { return callback && functor && order && !jobId.isEmpty(); }
};

class BrovAsperaJobPool : public BrovPoolBase
{
    Q_OBJECT
public:
    BrovAsperaJobPool();
    ~BrovAsperaJobPool() override;

    bool ApplyJob(AsperaJob& job, const BrovTransConfig& config);
    bool FreeJob(AsperaJob job);
    bool Destroy(AsperaJob& job);
    // False when the kit refused the file.
    bool AddTransfer(const QString& jobId, const QString& source, const QString& destination);
    void PauseTransfer(const QString& jobId);
    void CancelTransfer(const QString& jobId);
    void ApplyJobParams(AsperaJob& job, const BrovAsperaSettings& settings);

    int IdleJobCount();
    bool AscpFound() const { return m_ascpFound; }
    static constexpr int kLaunchAttempts = 3;

protected slots:
    void _checkJobNolongerNeed();

private:
    void _launchJob(AsperaJob& job, const BrovTransConfig& config);
    static bool SameAccount(const AsperaJob& job, const AsperaJob& wanted);

    Aspera::FaspManager::Manager* m_manager = nullptr;
    bool m_ascpFound = false;
    QVector<AsperaJob> m_jobs;
    // Callbacks of destroyed jobs: the kit may call them until its job
    // thread has ended, so they go with the manager.
    QMutex m_retiredMutex;
    QList<AsperaJobCallBack*> m_retired;
};
