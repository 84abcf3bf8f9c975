/*
 * Shared part of every resource pool: the idle interval and the listeners told of connection
 * changes.
 */
#include "brov_pool_base.h"
#include "brov_request_base.h"

// Each build of the library sets its own idle time (see brov_pooled.cmake).
#ifndef BROV_POOL_IDLE_MS
#define BROV_POOL_IDLE_MS 15000
#endif

namespace {
std::atomic<int> s_idleIntervalMs{BROV_POOL_IDLE_MS};
}

void BrovPoolBase::SetIdleIntervalForTest(int ms)
{
    s_idleIntervalMs = ms;
}

int BrovPoolBase::IdleIntervalMs()
{
    return s_idleIntervalMs;
}

BrovPoolBase::BrovPoolBase()
    : QObject(nullptr)
{
    // Nothing here starts the timer; the period is fixed at construction.
    m_timer.setInterval(IdleIntervalMs());
}

BrovPoolBase::~BrovPoolBase() = default;

void BrovPoolBase::NotifyConnectionChanged(QString id)
{
    QMutexLocker lock(&m_listenersMutex);
    const QSet<BrovRequestBase*> listeners = m_listeners;
    // A copy is walked so that a listener calling RemoveListener from its own callback, which the
    // recursive lock allows, cannot break the loop; contains skips one removed meanwhile.
    for (BrovRequestBase* request : listeners) {
        if (m_listeners.contains(request))
            request->OnBrovConnectionChanged(id);
    }
}

void BrovPoolBase::AddListener(BrovRequestBase* request)
{
    QMutexLocker lock(&m_listenersMutex);
    m_listeners.insert(request);
}

void BrovPoolBase::RemoveListener(BrovRequestBase* request)
{
    QMutexLocker lock(&m_listenersMutex);
    m_listeners.remove(request);
}
