#pragma once

// BrovAsperaRequest: FASP uploads or downloads, one file per task, through a
// job of the Aspera job pool, on one worker thread of a thread pool:
//
//   run -> startup -> loop while running:
//     job missing or for another host/port -> _applyConnector (ApplyJob with
//       the rates shared among the configuration's requests) -> SetOutputs
//       -> WaitReady (bounded)
//     -> AddTransfer -> WaitDone (bounded by progress) -> SigFinished(task, true)
//     -> GetTask for the next task of this type and method, else leave
//   any failure, pause or cancel -> the job is destroyed, not handed back
//   -> cleanup: FreeJob, SigCancelEnd / SigPauseEnd, SigQuit(this)
//
// pause, cancel and ApplyBrovParams come from the dispatcher's thread; they
// change m_status and read m_job under m_jobMutex and reach the kit outside
// the lock, and they end a wait of the request at once.

#include "brov_request_base.h"

class BrovAsperaJobPool;
struct AsperaJob;

class BrovAsperaRequest : public BrovRequestBase
{
    Q_OBJECT
public:
    BrovAsperaRequest(BrovTransTask task, BrovAsperaJobPool* pool, BrovClientPrivate* dispatcher);
    ~BrovAsperaRequest() override;

    void run() override;
    void startup() override;
    void cleanup() override;
    void _connectPoolSignal() override;
    BrovConnectionInfo GetConnectionInfo() override;
    void pause(qint64 nId) override;
    void cancel(qint64 nId) override;
    bool _applyConnector() override;
    bool _freeConnector() override;
    using BrovRequestBase::ApplyBrovParams;

    // The job in use, for tests: its id, empty when none.
    QString JobIdForTest();

protected slots:
    void startPersistentTransfer();
    void ApplyBrovParams(BrovTransTask task, BrovTransConfig config, uint nCount);

private:
    void Control(int bit, qint64 nId, const char* name);
    void CheckStop();
    void Log(int level, int line, const QString& text);

    BrovAsperaJobPool* m_pool;
    AsperaJob* m_job = nullptr;
    std::atomic<int> m_status{0};
    QMutex m_jobMutex;
};
