#include "answer_bounds.h"

#include <mutex>

namespace answer_bounds {

namespace {
std::mutex g_lock;
Limits g_limits;
}  // namespace

Limits limits()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_limits;
}

void setLimitsForTest(const Limits& l)
{
    std::lock_guard<std::mutex> lock(g_lock);
    g_limits = l;
}

void resetLimitsForTest()
{
    setLimitsForTest(Limits());
}

void setTimesForTest(long long headMs, long long windowMs)
{
    Limits l;
    if (headMs > 0)
        l.headMs = headMs;
    if (windowMs > 0)
        l.windowMs = windowMs;
    setLimitsForTest(l);
}

std::string tooManyInterim(const Limits& l)
{
    return "more than " + std::to_string(l.maxInterim) + " interim answers";
}

std::string headTooLate(const Limits& l)
{
    return "no whole answer head within " + std::to_string(l.headMs) + " ms";
}

std::string headTooLarge(const Limits& l)
{
    return "answer head above " + std::to_string(l.headBytes) + " bytes";
}

std::string sizeLineTooLong(const Limits& l)
{
    return "chunk size line above " + std::to_string(l.sizeLineBytes) + " bytes";
}

std::string trailerTooLarge(const Limits& l)
{
    return "chunk trailer above " + std::to_string(l.headBytes) + " bytes";
}

std::string answerTooLarge(long long cap)
{
    return "Answer larger than " + std::to_string(cap) + " bytes";
}

Pace::Pace(const Limits& l, Clock::time_point now) : m_limits(l), m_windowStart(now) {}

std::string Pace::check(Clock::time_point now)
{
    const auto window = std::chrono::milliseconds(m_limits.windowMs);
    if (now - m_windowStart < window)
        return std::string();
    if (m_bytes == 0)
        return "no progress of the answer for " + std::to_string(m_limits.windowMs) + " ms";
    if (m_bytes < static_cast<unsigned long long>(m_limits.windowBytes))
        return "answer slower than " + std::to_string(m_limits.windowBytes) + " bytes in "
            + std::to_string(m_limits.windowMs) + " ms";
    m_windowStart = now;
    m_bytes = 0;
    return std::string();
}

long long Pace::msLeft(Clock::time_point now) const
{
    const auto passed = std::chrono::duration_cast<std::chrono::milliseconds>(now - m_windowStart).count();
    return passed >= m_limits.windowMs ? 0 : m_limits.windowMs - passed;
}

}  // namespace answer_bounds
