#pragma once

// A minimal dispatcher for the pooled request tests: the operations the
// pooled design calls (GetTask, CountSessionTasks, SessionHeartbeat,
// RemoveFromTimeoutCheck), one waiting list, its own thread pool, and a
// SlotQuit that deletes the request and makes the retry decision the real
// dispatcher makes (requeue while bRetrans and retries remain, else fail).

#include "brov_types.h"

#include <QList>
#include <QMutex>
#include <QObject>
#include <QThreadPool>

#include <atomic>

class BrovRequestBase;

class BrovClientPrivate : public QObject
{
    Q_OBJECT
public:
    BrovClientPrivate();
    ~BrovClientPrivate() override;

    void Append(const BrovTransTask& task);
    bool GetTask(BROVCMDTYPE eType, BrovTransTask& task, TransferMethod method);
    int CountSessionTasks(QString id, BROVCMDTYPE eType);
    void SessionHeartbeat(const QString& id);
    void RemoveFromTimeoutCheck(BrovRequestBase* request);

    // Connects the request's signals here and runs it on the pool.
    void Start(BrovRequestBase* request);
    int Running();

public slots:
    void SlotQuit(BrovRequestBase* request);

public:
    QMutex mutex; // guards everything below
    QList<BrovTransTask> waiting;
    QList<BrovRequestBase*> running;
    QList<BrovTransTask> finished;
    QList<BrovTransTask> quits;
    QList<BrovTransTask> retried;
    QList<BrovTransTask> failed;
    QList<BrovTransTask> pauseEnds;
    QList<BrovTransTask> cancelEnds;
    std::atomic<int> timeoutRemovals{0};
    QThreadPool pool;
};
