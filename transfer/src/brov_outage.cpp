#include "brov_outage.h"

#include <QtGlobal>

#include <atomic>

namespace {

std::atomic<int> s_tryPeriodMs{BrovOutages::kTryPeriodMs};

} // namespace

BrovOutages::BrovOutages(int passMs, Clock clock)
    : m_passMs(qMax(1, passMs))
    , m_clock(std::move(clock))
{
    m_epoch.start();
}

qint64 BrovOutages::Now() const
{
    return m_clock ? m_clock() : m_epoch.elapsed();
}

void BrovOutages::SetTryPeriodForTest(int ms)
{
    s_tryPeriodMs = ms > 0 ? ms : kTryPeriodMs;
}

qint64 BrovOutages::WaitAfterMs(qint64 lasted, int passMs)
{
    // As long again as the outage had lasted, so the starts double; one
    // that would come later than the longest wait from now waits that
    // long: a start at 40 s is followed by one at 100 s, not at 80 s.
    const qint64 longest = qint64(kMaxWaitPasses) * qMax(1, passMs);
    return lasted > longest / 2 ? longest : qMax(qint64(qMax(1, passMs)), lasted);
}

qint64 BrovOutages::NextStartAfter(qint64 ageMs, int passMs)
{
    // The doubling ends within a few steps; after it every step is the
    // longest wait.
    const qint64 pass = qMax(1, passMs);
    const qint64 longest = qint64(kMaxWaitPasses) * pass;
    qint64 stated = pass;
    while (stated <= ageMs && stated <= longest / 2)
        stated += WaitAfterMs(stated, passMs);
    if (stated <= ageMs)
        stated += ((ageMs - stated) / longest + 1) * longest;
    return stated;
}

QString BrovOutages::Name(const char* scheme, const QString& host, const QString& port)
{
    return QStringLiteral("%1://%2:%3").arg(QLatin1String(scheme), host, port);
}

BrovOutages::Outage& BrovOutages::Begin(const QString& server)
{
    auto it = m_outages.find(server);
    // A lost try whose server took the next session is no outage (Up); one
    // that was left without a start (nothing waited for the server) is
    // over once a try period has passed.
    const qint64 now = Now();
    if (it != m_outages.end() && !it->away && now - it->since >= s_tryPeriodMs.load())
        it = m_outages.erase(it);
    if (it == m_outages.end()) {
        it = m_outages.insert(server, Outage());
        it->since = now;
    }
    return *it;
}

bool BrovOutages::Charge(const QString& server, qint64 taskId)
{
    QMutexLocker lock(&m_mutex);
    Outage& outage = Begin(server);
    if (!m_reached.contains(server))
        return true;
    const qint64 now = Now();
    const auto it = outage.charged.find(taskId);
    if (it != outage.charged.end() && now - *it < s_tryPeriodMs.load())
        return false;
    outage.charged[taskId] = now;
    return true;
}

bool BrovOutages::StartFailed(const QString& server)
{
    QMutexLocker lock(&m_mutex);
    Outage& outage = Begin(server);
    Defer(outage);
    const bool told = !outage.away;
    outage.away = true;
    return told;
}

void BrovOutages::Refused(const QString& server)
{
    QMutexLocker lock(&m_mutex);
    Defer(Begin(server));
}

void BrovOutages::Defer(Outage& outage)
{
    // Counted from the outage's start, not from this start's end: however
    // long the start took, the next keeps its stated time.
    outage.startMade = -1;
    outage.nextStart = NextStartAfter(Now() - outage.since, m_passMs);
}

bool BrovOutages::StartUnderWay(const Outage& outage) const
{
    return outage.startMade >= 0 && Now() - outage.startMade < qint64(kMaxWaitPasses) * m_passMs;
}

bool BrovOutages::MayStart(const QString& server) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_outages.constFind(server);
    return it == m_outages.cend()
        || (!StartUnderWay(*it) && (it->nextStart < 0 || Now() - it->since >= it->nextStart));
}

void BrovOutages::Starting(const QString& server)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_outages.find(server);
    if (it != m_outages.end())
        it->startMade = Now();
}

void BrovOutages::StartEnded(const QString& server)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_outages.find(server);
    if (it != m_outages.end())
        it->startMade = -1;
}

qint64 BrovOutages::NextStartInMs() const
{
    QMutexLocker lock(&m_mutex);
    const qint64 now = Now();
    qint64 soonest = -1;
    for (const Outage& outage : m_outages) {
        if (outage.nextStart < 0 || StartUnderWay(outage))
            continue;
        const qint64 in = outage.since + outage.nextStart - now;
        if (in > 0)
            soonest = soonest < 0 ? in : qMin(soonest, in);
    }
    return soonest;
}

bool BrovOutages::Away(const QString& server) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_outages.constFind(server);
    return it != m_outages.cend() && it->away;
}

void BrovOutages::Answered(const QString& server)
{
    QMutexLocker lock(&m_mutex);
    m_reached.insert(server);
}

bool BrovOutages::Reached(const QString& server) const
{
    QMutexLocker lock(&m_mutex);
    return m_reached.contains(server);
}

bool BrovOutages::MayGiveUp(const QString& server) const
{
    QMutexLocker lock(&m_mutex);
    if (m_reached.contains(server))
        return true;
    const auto it = m_outages.constFind(server);
    return it == m_outages.cend() || Now() - it->since >= qint64(kMaxWaitPasses) * m_passMs;
}

qint64 BrovOutages::Up(const QString& server, qint64 sessionAgeMs)
{
    QMutexLocker lock(&m_mutex);
    m_reached.insert(server);
    const auto it = m_outages.find(server);
    const qint64 lasted = it == m_outages.end() ? 0 : Now() - it->since;
    if (it == m_outages.end() || lasted < sessionAgeMs)
        return -1;
    const bool told = it->away;
    m_outages.erase(it);
    return told ? lasted : -1;
}
