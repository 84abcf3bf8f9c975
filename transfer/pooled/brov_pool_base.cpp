#include "brov_pool_base.h"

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
    m_timer.setInterval(IdleIntervalMs());
}

BrovPoolBase::~BrovPoolBase() = default;

void BrovPoolBase::NotifyConnectionChanged(QString id)
{
    emit BrovConnectionChanged(id);
}
