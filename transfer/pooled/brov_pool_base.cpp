#include "brov_pool_base.h"

namespace {
std::atomic<int> s_idleIntervalMs{15000};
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
