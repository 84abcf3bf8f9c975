#pragma once

// BrovPoolBase: what every pool of long-lived transfer resources shares: a
// lock for its idle list, a repeating timer that drives the derived
// pool's idle check (in the thread the pool belongs to, which must run an
// event loop), a running flag, and BrovConnectionChanged, through which the
// owner of the pools tells the pooled requests that the connections of one
// configuration changed.

#include <QMutex>
#include <QObject>
#include <QTimer>

#include <atomic>

class BrovPoolBase : public QObject
{
    Q_OBJECT
public:
    BrovPoolBase();
    ~BrovPoolBase() override;

    void NotifyConnectionChanged(QString id);

    // Idle time after which a handed-back resource goes, and the check's
    // period (both 15000 ms, 60000 ms in the 64-bit build); test-only
    // override for pools made afterwards.
    static void SetIdleIntervalForTest(int ms);
    static int IdleIntervalMs();

signals:
    void BrovConnectionChanged(QString id);

protected:
    std::atomic<bool> m_running{true};
    QTimer m_timer;
    QMutex m_mutex;
};
