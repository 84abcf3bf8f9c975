#include "brov_outage.h"

#include <QtGlobal>

#include <atomic>

namespace {

std::atomic<int> s_tryPeriodMs{BrovOutages::kTryPeriodMs};

} // namespace

BrovOutages::BrovOutages(int passMs)
    : m_passMs(qMax(1, passMs))
{ }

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
    if (it != m_outages.end() && !it->away && it->since.hasExpired(s_tryPeriodMs.load()))
        it = m_outages.erase(it);
    if (it == m_outages.end()) {
        it = m_outages.insert(server, Outage());
        it->since.start();
    }
    return *it;
}

bool BrovOutages::Charge(const QString& server, qint64 taskId)
{
    QMutexLocker lock(&m_mutex);
    Outage& outage = Begin(server);
    if (!m_reached.contains(server))
        return true;
    const auto it = outage.charged.find(taskId);
    if (it != outage.charged.end() && !it->hasExpired(s_tryPeriodMs.load()))
        return false;
    outage.charged[taskId].start();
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
    const qint64 lasted = outage.startedAt >= 0 ? outage.startedAt : outage.since.elapsed();
    outage.startedAt = -1;
    outage.nextStart = QDeadlineTimer(WaitAfterMs(lasted, m_passMs));
}

bool BrovOutages::MayStart(const QString& server) const
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_outages.constFind(server);
    return it == m_outages.cend() || it->nextStart.hasExpired();
}

void BrovOutages::Starting(const QString& server)
{
    QMutexLocker lock(&m_mutex);
    const auto it = m_outages.find(server);
    if (it != m_outages.end())
        it->startedAt = it->since.elapsed();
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
    return it == m_outages.cend() || it->since.hasExpired(qint64(kMaxWaitPasses) * m_passMs);
}

qint64 BrovOutages::Up(const QString& server, qint64 sessionAgeMs)
{
    QMutexLocker lock(&m_mutex);
    m_reached.insert(server);
    const auto it = m_outages.find(server);
    if (it == m_outages.end() || it->since.elapsed() < sessionAgeMs)
        return -1;
    const qint64 lasted = it->away ? it->since.elapsed() : -1;
    m_outages.erase(it);
    return lasted;
}
