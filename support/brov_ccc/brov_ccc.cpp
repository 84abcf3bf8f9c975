/*
 * Implements a UDT congestion controller that sets a per-packet sending period and a window, plus
 * a receive-side token bucket that delays the processing of arrivals to hold the peer to a cap.
 * The sending callbacks (init, onACK, onLoss, onTimeout) run an AIMD step and then end in
 * ApplyLimits, which lays the stop flag, fixed mode and local cap over whatever AIMD computed.
 * onPktReceived runs PaceArrival. The setters write atomics that the callbacks read from UDT's
 * threads, and the text settings sit under a mutex. Each controller is registered in the
 * process-wide BrovCCCCache for its lifetime, so a holder of a raw pointer can ask whether it is
 * still alive.
 */
#include "brov_ccc.h"

#include <QThread>

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace BROV_CCC {

namespace {

// EffectiveCap treats a rate at or above this value, and a rate of zero or below, as no cap.
constexpr double kNoCap = 2147483647.0;
constexpr int32_t kMaxSeqNo = 0x7FFFFFFF;
// This is half the 31-bit sequence space: SeqCmp reads a gap wider than this as a wrap-around.
constexpr int32_t kSeqThreshold = 0x3FFFFFFF;

uint64_t NowUs()
{
    // The steady clock never goes backwards, so the intervals taken from it cannot turn negative
    // when the wall clock is changed.
    return uint64_t(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

// Sequence numbers wrap at 2^31.
int SeqCmp(int32_t a, int32_t b)
{
    // For example, SeqCmp(5, 0x7FFFFFF0) gets a gap beyond the threshold and returns b - a, which
    // is positive, so 5 counts as later than the number it wrapped past.
    return std::abs(a - b) < kSeqThreshold ? a - b : b - a;
}

int SeqLen(int32_t first, int32_t last)
{
    // The count is inclusive. Wrapped example: first 0x7FFFFFFE and last 1 give 1 - 2147483646 +
    // 2147483647 + 2 = 4, which covers FE, FF, 0 and 1.
    return first <= last ? last - first + 1 : last - first + kMaxSeqNo + 2;
}

double EffectiveCap(double rate)
{
    // A user's 0 or negative value becomes -1, which every reader treats as no cap, so a cap of 0
    // never stalls sending.
    return (rate <= 0.0 || rate >= kNoCap) ? -1.0 : rate;
}

// The arrival queue: a quarter second at the cap, never under 256 KiB (the
// peer's bursts at the start then overflow it so often that a third of the
// packets are sent twice).
constexpr double kArrivalQueueSeconds = 0.25;
// Example: a 24 Mbit/s cap wants 24e6 / 8 × 0.25 = 750000 bytes. A 4 Mbit/s cap would want 125000
// bytes and is raised to this floor of 262144.
constexpr int kMinArrivalQueueBytes = 256 * 1024;

} // namespace

bool SizeArrivalQueue(UDTSOCKET socket, double remoteCapMbps)
{
    const double cap = EffectiveCap(remoteCapMbps);
    // Without a cap, UDT's own size is left alone and the call reports success.
    if (cap <= 0.0)
        return true;
    int current = 0;
    int length = sizeof current;
    // UDT's current size is read first so that the queue is only ever shrunk, never grown.
    if (UDT::getsockopt(socket, 0, UDP_RCVBUF, &current, &length) == UDT::ERROR)
        return false;
    const double wanted = cap * 1e6 / 8.0 * kArrivalQueueSeconds;
    const int bytes = wanted >= double(current) ? current : std::max(kMinArrivalQueueBytes, int(wanted));
    if (bytes >= current)
        return true; // a cap this high queues no longer than UDT's own size does
    return UDT::setsockopt(socket, 0, UDP_RCVBUF, &bytes, sizeof bytes) != UDT::ERROR;
}

BrovCcc::BrovCcc()
{
    // The controller is registered here and removed in the destructor, so the cache holds exactly
    // the live controllers.
    BROV_CCC_CACHE::BrovCCCCache::Instance()->Add(this);
}

BrovCcc::~BrovCcc()
{
    BROV_CCC_CACHE::BrovCCCCache::Instance()->Remove(this);
}

void BrovCcc::setPath(const QString& path)
{
    QMutexLocker lock(&m_textMutex);
    m_path = path;
}

QString BrovCcc::path() const
{
    QMutexLocker lock(&m_textMutex);
    return m_path;
}

void BrovCcc::SetEnableFixedMode(QString enable)
{
    // Only the exact text "yes" enables fixed mode; any other text, including "Yes", disables it.
    m_fixedEnabled = enable == QLatin1String("yes");
}

void BrovCcc::setMode(const QString& mode, double arg1, double arg2)
{
    {
        QMutexLocker lock(&m_textMutex);
        m_mode = mode;
    }
    m_fixedRate = arg1;
    m_fixedWindow = arg2;
    // Rate and window are stored whatever the mode. Fixed mode also needs a positive rate, and
    // ApplyLimits honours it only while m_fixedEnabled is set.
    m_fixed = mode == QLatin1String("fixed") && arg1 > 0.0;
}

void BrovCcc::setMaxSendRate(double rateMbps)
{
    // The new cap takes effect at the next callback's ApplyLimits.
    m_localCap = EffectiveCap(rateMbps);
}

void BrovCcc::setRemoteMode(const QString& mode, double arg1, double)
{
    {
        QMutexLocker lock(&m_textMutex);
        m_remoteMode = mode;
    }
    // The value is -1 unless the mode is fixed with a positive rate. PaceArrival uses it only
    // while fixed mode is enabled.
    m_remoteFixedRate = (mode == QLatin1String("fixed") && arg1 > 0.0) ? arg1 : -1.0;
}

void BrovCcc::setRemoteMaxSendRate(double rateMbps)
{
    m_remoteCap = EffectiveCap(rateMbps);
}

void BrovCcc::pause()
{
    m_stopped = true;
}

void BrovCcc::cancel()
{
    // Here cancel has the same effect as pause: ApplyLimits slows sending to one packet per second
    // with a window of 2.
    m_stopped = true;
}

// --- sending side: rate-based AIMD, then the mode and cap on top ----------

void BrovCcc::init()
{
    // Any ACK arriving within one SYN interval of this timestamp only reapplies the limits.
    m_lastRateControlUs = NowUs();
    m_slowStart = true;
    m_lossSinceIncrease = false;
    m_lastAck = m_iSndCurrSeqNo;
    // One below the current sequence number, so the first loss at or after it opens a new
    // congestion epoch.
    m_lastDecSeq = m_iSndCurrSeqNo - 1;
    m_lastDecPeriod = 1.0;
    m_avgNakNum = 0;
    m_nakCount = 0;
    m_decRandom = 1;
    // Slow start is driven by the window: the 1 µs period leaves the rate unpaced.
    m_dCWndSize = 16.0;
    m_dPktSndPeriod = 1.0;
    // The limits are applied at init so that a cap or fixed mode holds from the first packet.
    ApplyLimits();
}

void BrovCcc::onACK(int32_t ack)
{
    const double rcInterval = m_iSYNInterval;
    const uint64_t now = NowUs();
    // Rate control runs at most once per SYN interval, counted in microseconds.
    if (double(now - m_lastRateControlUs) < rcInterval) {
        ApplyLimits();
        return;
    }
    m_lastRateControlUs = now;

    if (m_slowStart) {
        // The window grows by the packets acknowledged since the last ACK. For example, m_lastAck
        // 100 and ack 110 give SeqLen 11.
        m_dCWndSize += SeqLen(m_lastAck, ack);
        m_lastAck = ack;
        if (m_dCWndSize > m_dMaxCWndSize) {
            m_slowStart = false;
            // m_iRcvRate is taken as packets per second, so 1000000 / rate is the period in
            // microseconds. Without it, the period comes from RTT plus the interval, spread over
            // the window.
            m_dPktSndPeriod = m_iRcvRate > 0 ? 1000000.0 / m_iRcvRate : (m_iRTT + rcInterval) / m_dCWndSize;
        }
    } else {
        // After slow start, the window follows the receive rate multiplied by (RTT + interval),
        // plus 16 packets.
        m_dCWndSize = m_iRcvRate / 1000000.0 * (m_iRTT + rcInterval) + 16;
    }

    if (!m_slowStart) {
        // A loss since the last increase costs exactly one skipped increase.
        if (m_lossSinceIncrease) {
            m_lossSinceIncrease = false;
        } else {
            // Grow by a step that depends on the spare capacity, more
            // carefully once the last decrease has been passed.
            double spare = m_iBandwidth - 1000000.0 / m_dPktSndPeriod;
            if (m_dPktSndPeriod > m_lastDecPeriod && m_iBandwidth / 9.0 < spare)
                spare = m_iBandwidth / 9.0;
            double inc = 0.01;
            if (spare > 0.0) {
                // Example: spare 1000 packets/s with an MSS of 1500 gives 12e6 bits/s. log10 of
                // that is about 7.08, whose ceiling is 8, and 1e8 × 0.0000015 / 1500 = 0.1 packets
                // per interval.
                inc = std::pow(10.0, std::ceil(std::log10(spare * m_iMSS * 8.0))) * 0.0000015 / m_iMSS;
                inc = std::max(inc, 0.01);
            }
            // This adds inc packets per interval to the rate. For example, P = 100, I = 10000 and
            // inc = 0.1 give 1e6 / 10010 ≈ 99.9 µs.
            m_dPktSndPeriod = (m_dPktSndPeriod * rcInterval) / (m_dPktSndPeriod * inc + rcInterval);
        }
    }
    ApplyLimits();
}

void BrovCcc::onLoss(const int32_t* losslist, int size)
{
    const double rcInterval = m_iSYNInterval;
    // The first loss during slow start only ends it, setting the period as on leaving slow start,
    // with no decrease.
    if (m_slowStart) {
        m_slowStart = false;
        m_dPktSndPeriod = m_iRcvRate > 0 ? 1000000.0 / m_iRcvRate : (m_iRTT + rcInterval) / m_dCWndSize;
        ApplyLimits();
        return;
    }
    m_lossSinceIncrease = true;
    // The top bit is masked off because UDT sets it on the first number of a loss range.
    if (size > 0 && SeqCmp(losslist[0] & 0x7FFFFFFF, m_lastDecSeq) > 0) {
        // A new congestion epoch: back off by 1/9 of the rate.
        m_lastDecPeriod = m_dPktSndPeriod;
        // Multiplying the period by 1.125 cuts the rate to 8/9 of its value, and ceil rounds up to
        // whole microseconds. For example, 10.2 becomes ceil(11.475) = 12.
        m_dPktSndPeriod = std::ceil(m_dPktSndPeriod * 1.125);
        // This is a moving average of NAKs per epoch, weighting the old average 7/8.
        m_avgNakNum = int(std::ceil(m_avgNakNum * 0.875 + m_nakCount * 0.125));
        m_nakCount = 1;
        m_decCount = 1;
        m_lastDecSeq = m_iSndCurrSeqNo;
        // Within the epoch, further decreases fall on every m_decRandom-th NAK, where m_decRandom
        // is drawn from 1 to the average.
        m_decRandom = m_avgNakNum > 0 ? std::rand() % m_avgNakNum + 1 : 1;
    } else if (m_decCount++ < 5 && (++m_nakCount % m_decRandom) == 0) {
        m_dPktSndPeriod = std::ceil(m_dPktSndPeriod * 1.125);
        m_lastDecSeq = m_iSndCurrSeqNo;
    }
    ApplyLimits();
}

void BrovCcc::onTimeout()
{
    // A timeout only ends slow start; it never backs off.
    if (m_slowStart) {
        m_slowStart = false;
        m_dPktSndPeriod = m_iRcvRate > 0 ? 1000000.0 / m_iRcvRate : (m_iRTT + double(m_iSYNInterval)) / m_dCWndSize;
    }
    ApplyLimits();
}

void BrovCcc::ApplyLimits()
{
    // The stop flag takes precedence over fixed mode and the cap.
    if (m_stopped) {
        m_dPktSndPeriod = 1000000.0;
        m_dCWndSize = 2.0;
        return;
    }
    // Bits divided by Mbit/s give microseconds. For example, MSS 1500 at 24 Mbit/s gives 12000 /
    // 24 = 500 µs per packet.
    const double bitsPerPacket = m_iMSS * 8.0;
    if (m_fixedEnabled && m_fixed) {
        m_dPktSndPeriod = bitsPerPacket / m_fixedRate;
        // A window of 0 or below means the largest window allowed.
        m_dCWndSize = m_fixedWindow > 0.0 ? std::min<double>(m_fixedWindow, m_dMaxCWndSize) : m_dMaxCWndSize;
    }
    const double cap = m_localCap;
    if (cap > 0.0)
        m_dPktSndPeriod = std::max(m_dPktSndPeriod, bitsPerPacket / cap);
}

// --- receiving side: pacing for the remote cap -----------------------------

void BrovCcc::onPktReceived(const CPacket*)
{
    // Sleeping in here delays UDT's receiving thread, which is what holds the peer back.
    PaceArrival();
}

// A token bucket at the remote cap: arrivals beyond it are held back, so the
// peer sees a link of that capacity and its own control settles on it.
void BrovCcc::PaceArrival()
{
    double cap = m_remoteCap;
    const double fixedRate = m_remoteFixedRate;
    if (m_fixedEnabled && fixedRate > 0.0)
        cap = cap > 0.0 ? std::min(cap, fixedRate) : fixedRate;
    if (cap <= 0.0)
        return;

    const double bitsPerPacket = m_iMSS * 8.0;
    // Mbit/s equals bits per µs, so cap × 20000 is the number of bits in 20 ms. For example, 24
    // Mbit/s gives a burst of 480000 bits.
    const double burst = std::max(cap * 20000.0, bitsPerPacket * 4); // 20 ms worth
    const auto now = std::chrono::steady_clock::now();
    // A default timestamp marks the first packet, which starts with a full bucket.
    if (m_paceStamp == std::chrono::steady_clock::time_point{}) {
        m_paceTokens = burst;
    } else {
        const double elapsedUs = std::chrono::duration<double, std::micro>(now - m_paceStamp).count();
        m_paceTokens = std::min(burst, m_paceTokens + elapsedUs * cap);
    }
    m_paceStamp = now;
    m_paceTokens -= bitsPerPacket;
    if (m_paceTokens < 0.0) {
        // The wait is the deficit divided by the cap, at most 50 ms per packet. For example, a
        // 12000-bit deficit at 24 Mbit/s waits 500 µs.
        const double waitUs = std::min(-m_paceTokens / cap, 50000.0);
        QThread::usleep(static_cast<unsigned long>(waitUs));
    }
}

} // namespace BROV_CCC

namespace BROV_CCC_CACHE {

BrovCCCCache* BrovCCCCache::Instance()
{
    // This function-local static is initialised once even under concurrent first calls, and it
    // lives until the process exits.
    static BrovCCCCache cache;
    return &cache;
}

bool BrovCCCCache::ContainCache(void* object)
{
    QMutexLocker lock(&m_mutex);
    // The pointer is only compared as an address and is never dereferenced.
    return m_objects.contains(object);
}

void BrovCCCCache::Add(void* object)
{
    QMutexLocker lock(&m_mutex);
    m_objects.insert(object);
}

void BrovCCCCache::Remove(void* object)
{
    QMutexLocker lock(&m_mutex);
    m_objects.remove(object);
}

} // namespace BROV_CCC_CACHE
