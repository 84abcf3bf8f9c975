#pragma once

// BrovClientPrivate: the dispatcher of the 64-bit build. Four queues
// (downloads, listings, uploads, folder creations) each with a limit of
// running requests; six member loops (intake, four queue loops, progress
// monitor) and every request run on the dispatcher's own thread pool; its
// slots run in its own QThread.
//
//   BuildTransferTasks -> intake loop -> SigInitTasks (client builds the batch)
//   DispatchTransTask -> _waitingTask -> queue loop -> (UserPath empty: unready)
//                     -> request on the pool -> GetTask for more of its kind
//                     -> SigQuit -> SlotQuit: delete, FailedTry by the request's
//                        FailureClass (brov_failure.h): Final fails at once,
//                        StaleSession goes back to the front and Held waits
//                        (both without a try), Transient: SlotRetrans("quit"),
//                        Unreachable: the server's outage (below)
//
// An outage of a UDT server (brov_outage.h, as the 32-bit build keeps
// them): a request whose start failed while no other of that server was up,
// or whose connection broke mid-transfer. Every idle pooled connection of
// the server goes at once; its task spends one try in the outage (one more
// every 10 minutes), otherwise it goes back to its queue without one; a
// failed start holds the server's tasks back (5, 10, 20, 40 s, then every
// minute) and is logged once; the first request of it that comes up ends
// the outage (logged once).
//
// Locks per queue: waiting, unready, running; plus the intake lock, the
// refused lock and the tries lock. SetBrovParams nests unready, then
// waiting; the tries lock is taken last (inside a waiting lock) and holds
// no other.

#include "brov_failure.h"
#include "../../src/brov_outage.h"
#include "brov_session_state.h"
#include "brov_types.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QList>
#include <QMap>
#include <QMutex>
#include <QObject>
#include <QSet>
#include <QSharedPointer>
#include <QThread>
#include <QThreadPool>
#include <QWaitCondition>

#include <atomic>
#include <functional>

namespace BROV {
class ListedPlaces;
}

class BrovRequestBase;
class BrovConnectorPool;
class BrovAsperaJobPool;

class BrovClientPrivate : public QObject
{
    Q_OBJECT
public:
    BrovClientPrivate();
    ~BrovClientPrivate() override;

    struct Batch
    {
        QList<BrovTransTask> tasks;
        std::atomic<int> status{0};
    };

    struct Queue
    {
        BROVCMDTYPE type = CT_NONE;
        const char* name = "";
        QMutex waitingMutex;
        QList<BrovTransTask> _waitingTask;
        QMutex unreadyMutex;
        QMap<QString, QList<BrovTransTask>> unready;
        QMutex runningMutex;
        QList<BrovRequestBase*> running;
        std::atomic<int> limit{1};
        std::atomic<int> waitingCount{0};
        std::atomic<int> runningCount{0};
        QWaitCondition work; // with waitingMutex: a task to take
        QWaitCondition slot; // with runningMutex: a running place may be free
    };

    // Operations of the client (any thread).
    int AppendInitTasks(QList<BrovTransTask> tasks);
    int DispatchTransTask(QList<BrovTransTask> tasks, BROVCMDTYPE type);
    int DispatchTransTask(const BrovTransTask& task);
    BrovTransTask FindTask(const BrovTransTask& task);
    // Marks an announced task as one the client will not run (an entry of
    // a folder that it cannot reach or will not write), for `reason`:
    // dispatched, it never reaches a queue and fails at once in the
    // dispatcher's thread, without a retry.
    void RefuseTask(qint64 id, const QString& reason);
    void Cancel(qint64 nId, BROVCMDTYPE eType);
    void Pause(qint64 nId, BROVCMDTYPE eType);
    void CancelAll(BROVCMDTYPE type);
    void PauseAll(BROVCMDTYPE type);
    void SetMaxConcurrence(BROVCMDTYPE type, int n);
    void SetBrovParams(BrovTransConfig config);
    void ActivateUnreadyTasks(const QMap<QString, QString>& idToUserPath);
    BrovClientSysStatus GetSysStatus();

    // Services for the requests (their pool threads).
    bool GetTask(BROVCMDTYPE eType, BrovTransTask& task, TransferMethod method);
    int CountSessionTasks(QString id, BROVCMDTYPE type);
    void NotifyConnectionChanged(const QString& id);
    // The other requests on the UDT server of `task` (host and port),
    // whatever their queue: whether one is up, and whether one is in its
    // start. A start refused while another is up costs the task no try.
    // Any thread; takes the running locks.
    struct ServerPeers
    {
        bool up = false;
        bool starting = false;
    };
    ServerPeers OthersOnServer(const BrovRequestBase* self, const BrovTransTask& task);
    // A connection to the task's server was made, whatever its handshake
    // answered (any thread).
    void ServerAnswered(const BrovTransTask& task);
    // A request came up on the UDT server of `task`; UpsOnServer counts
    // these, so that a start refused while another came up and went again
    // is known as one refused for a busy server. Any thread.
    void NoteUp(const BrovTransTask& task, qint64 startAgeMs = 0);
    quint64 UpsOnServer(const BrovTransTask& task);
    void SessionHeartbeat(const QString&) { }
    void RemoveFromTimeoutCheck(BrovRequestBase*) { }

    BrovConnectorPool* ConnectorPool() const { return m_connectorPool; }
    BrovAsperaJobPool* JobPool() const { return m_jobPool; }
    bool IsRunning() const { return m_running; }

    // Test-only override of how long a file held by another transfer is
    // waited for (two minutes from the first refusal) and of the pause
    // before each of its tries (0: the shipped values).
    static void SetHeldWaitForTest(int waitMs, int pauseMs);

    // Test-only: makes the requests the queue loops start.
    using RequestFactory = std::function<BrovRequestBase*(const BrovTransTask&, BrovClientPrivate*)>;
    void SetRequestFactoryForTest(RequestFactory factory);

signals:
    void SigCreate(QList<BrovTransTask> tasks, BROVCMDTYPE type);
    void SigFinish(BrovTransTask task);
    void SigFailure(BrovTransTask task);
    void SigRetrans(BrovTransTask task);
    void SigCancelBegin(qint64 nId, BROVCMDTYPE eType);
    void SigCancelAllBegin(BROVCMDTYPE eType);
    void SigPauseBegin(qint64 nId, BROVCMDTYPE eType);
    void SigPauseAllBegin(BROVCMDTYPE eType);
    void SigCancelEnd(QList<BrovTransTask> tasks, BROVCMDTYPE type, bool ok);
    void SigPauseEnd(QList<BrovTransTask> tasks, BROVCMDTYPE type, bool ok);
    void SigTotalRate(double rate, BROVCMDTYPE type);
    void SigTaskProgress(BrovTransTask task, BrovProgress progress);
    void SigSysStatus(BrovClientSysStatus status);
    void SigConnectionInfo(QList<BrovConnectionInfo> infos);
    void SigInitTasks(QList<BrovTransTask> tasks, std::atomic<int>* status);
    void SigExistTasks(QList<BrovTransTask> tasks);

public slots:
    void SlotQuit(BrovRequestBase* request);
    void SlotFinished(BrovTransTask task, bool success);
    void SlotRetrans(BrovTransTask task, QString reason);
    void SlotCancelBegin(qint64 nId, BROVCMDTYPE eType);
    void SlotCancelAllBegin(BROVCMDTYPE eType);
    void SlotPauseBegin(qint64 nId, BROVCMDTYPE eType);
    void SlotPauseAllBegin(BROVCMDTYPE eType);
    void SlotListDirEnd(QMap<QString, QString> entries, BrovTransTask listTask);

private:
    Queue* QueueOf(int type);
    void IntakeLoop();
    void QueueLoop(Queue* queue);
    void ProgressLoop();
    BrovRequestBase* CreateRequest(const BrovTransTask& task);
    void EndBegin(qint64 nId, BROVCMDTYPE eType, bool cancel);
    void EndAllBegin(BROVCMDTYPE eType, bool cancel);
    static QString Describe(const BrovTransTask& task);
    // A failed try of a request's task, by its class (see the drawing).
    // offset: where the failed try's bytes had got to.
    // startFailed: the request never came up on the task's server.
    void FailedTry(BrovTransTask task, BrovFailureClass failure, qint64 offset, bool startFailed = false);
    // The UDT server of a task as its outage is named; empty for FASP.
    static QString OutageServer(const BrovTransTask& task);
    void WakeSlot(BROVCMDTYPE type);
    // Whether a task may be taken now (not in a held file's pause). Takes
    // the tries lock.
    bool Due(qint64 id);
    void ForgetTries(qint64 id);

    std::atomic<bool> m_running{false};
    QThread m_thread;
    BrovConnectorPool* m_connectorPool = nullptr;
    BrovAsperaJobPool* m_jobPool = nullptr;

    QMutex m_intakeMutex;
    QWaitCondition m_intakeWork;
    QList<QSharedPointer<Batch>> m_batches;

    Queue m_queues[4]; // downloads, listings, uploads, folder creations

    // Loops and requests run here; never the global pool.
    QThreadPool m_pool;
    // Tasks each request reported finished (the dispatcher's thread only):
    // a request that quits holding one of them does not have it retried.
    QHash<BrovRequestBase*, QSet<qint64>> m_finished;
    QMutex m_factoryMutex;
    RequestFactory m_factory;
    QMutex m_upsMutex; // taken alone
    QHash<QString, quint64> m_ups; // UDT server (host, port) -> requests that came up there
    QMutex m_refusedMutex; // taken alone
    QHash<qint64, QString> m_refused; // task id -> why the client does not run it
    // What FailedTry keeps of a task between its tries (the dispatcher's
    // thread writes, the queue loops read).
    struct TryRecord
    {
        int staleReturns = 0;
        bool holding = false;
        QDeadlineTimer heldUntil;
        QDeadlineTimer notBefore;
        BrovFailure::UnknownRepeats unknown;
    };
    // The local places each running folder download's files take, until
    // its listing ends (ForgetTries); its own lock, taken alone.
    QSharedPointer<BROV::ListedPlaces> m_listedPlaces; // made by the constructor
    BrovOutages m_outages; // its own lock, taken last
    QMutex m_triesMutex; // taken last
    QHash<qint64, TryRecord> m_tries;
};
