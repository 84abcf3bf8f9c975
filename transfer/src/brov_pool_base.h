#pragma once

// BrovPoolBase: the QObject base of the library's pools: a running flag, the
// idle-check timer (15 s, started by the derived pool) and the pool's lock.

#include "brov_c_global.h"

#include <QMutex>
#include <QObject>
#include <QTimer>

#include <atomic>

class BROV_C_EXPORT BrovPoolBase : public QObject {
    Q_OBJECT
public:
    BrovPoolBase() : QObject(nullptr) { m_timer.setInterval(15000); }
    ~BrovPoolBase() override = default;

signals:
    void BrovConnectionChanged(QString id);

protected:
    std::atomic<bool> m_bRunning{true};
    QTimer m_timer;
    QMutex m_mutex;
};
