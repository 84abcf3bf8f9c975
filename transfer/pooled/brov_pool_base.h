#pragma once

// BrovPoolBase: what every pool of long-lived transfer resources shares: a
// lock for its idle list, a repeating timer that drives the derived
// pool's idle check (in the thread the pool belongs to, which must run an
// event loop), a running flag, and the requests it tells (through
// NotifyConnectionChanged) that the connections of one configuration
// changed.

#include <QMutex>
#include <QObject>
#include <QRecursiveMutex>
#include <QSet>
#include <QTimer>

#include <atomic>

class BrovRequestBase;

class BrovPoolBase : public QObject
{
    Q_OBJECT
public:
    BrovPoolBase();
    ~BrovPoolBase() override;

    // Tells every listening request, each under the listeners' lock: the
    // teller's thread is another than the one that deletes a request, so
    // a request stops listening before it goes (RemoveListener returns once
    // no call into it is under way).
    void NotifyConnectionChanged(QString id);
    void AddListener(BrovRequestBase* request);
    void RemoveListener(BrovRequestBase* request);

    // Idle time after which a handed-back resource goes, and the check's
    // period (both 15000 ms, 60000 ms in the 64-bit build); test-only
    // override for pools made afterwards.
    static void SetIdleIntervalForTest(int ms);
    static int IdleIntervalMs();

protected:
    std::atomic<bool> m_running{true};
    QTimer m_timer;
    QMutex m_mutex;

private:
    QRecursiveMutex m_listenersMutex;
    QSet<BrovRequestBase*> m_listeners;
};
