#pragma once

// Congestion control for UDT sockets of the farm's transfer protocol.
//
// Set on a socket before it connects (or on a listening socket, whose
// accepted sockets inherit it):
//
//     BROV_CCC::BrovCccFactory factory;
//     UDT::setsockopt(sock, 0, UDT_CC, &factory, sizeof factory);
//
// UDT clones the factory and makes one BrovCcc per socket; after connecting,
// UDT::getsockopt(sock, 0, UDT_CC, &cc, &len) gives it. It belongs to the
// socket and dies with it; BrovCCCCache tells whether it is still alive.
//
// Modes and rates (all rates in Mbit/s, 1 Mbit = 10^6 bits):
//   "fair"   rate-based AIMD, the usual UDT behaviour: grows towards the
//            estimated link capacity, backs off by 1/9 on loss.
//   "fixed"  a constant sending rate of the mode's first number, with a
//            window of the second number in packets; honoured only after
//            SetEnableFixedMode("yes"), otherwise treated as "fair".
//   max send rate: a hard cap on top of either mode; 2147483647.0 (or any
//            value at or above it, or negative) means no cap.
// The local mode and cap govern what this socket sends (uploads). The remote
// mode and cap govern what the peer sends to this socket (downloads): the
// controller paces the arrivals it processes, so the peer's own controller
// sees a link of that rate and settles on it.
//
// The remote cap holds arrivals back in the kernel's queue of the socket:
// SizeArrivalQueue keeps that queue near a quarter second at the cap (see
// there), called on a socket before it connects.
//
// pause() and cancel() stop the controlled sending (the session closes the
// socket right after). The proxy carries sigPause()/sigCancel() for a
// controller that wants a transfer stopped; this one never asks by itself,
// and in no case emits from inside pause() or cancel(), where the caller
// holds its own lock.
//
// Threads: the callbacks run in UDT's threads; the setters may be called
// from any thread.

#include <udt/ccc.h>
#include <udt/udt.h>

#include <QMutex>
#include <QObject>
#include <QSet>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstdint>

namespace BROV_CCC {

class BrovCccProxy : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
signals:
    void sigPause();
    void sigCancel();
};

class BrovCcc : public CCC
{
public:
    BrovCcc();
    ~BrovCcc() override;

    void setPath(const QString& path);
    void SetEnableFixedMode(QString enable);
    void setMode(const QString& mode, double arg1, double arg2);
    void setMaxSendRate(double rateMbps);
    void setRemoteMode(const QString& mode, double arg1, double arg2);
    void setRemoteMaxSendRate(double rateMbps);
    void pause();
    void cancel();
    BrovCccProxy* proxy() { return &m_proxy; }

    // Inspection, for the session's logs and for tests.
    QString path() const;
    double maxSendRate() const { return m_localCap.load(); }
    double remoteMaxSendRate() const { return m_remoteCap.load(); }
    bool isStopped() const { return m_stopped.load(); }

    // UDT callbacks.
    void init() override;
    void onACK(int32_t ack) override;
    void onLoss(const int32_t* losslist, int size) override;
    void onTimeout() override;
    void onPktReceived(const CPacket* packet) override;

private:
    void ApplyLimits();
    void PaceArrival();

    BrovCccProxy m_proxy;

    mutable QMutex m_textMutex; // guards the texts below
    QString m_path;
    QString m_mode = QStringLiteral("fair");
    QString m_remoteMode;

    std::atomic<bool> m_fixedEnabled{false};
    std::atomic<bool> m_fixed{false};
    std::atomic<double> m_fixedRate{0.0};
    std::atomic<double> m_fixedWindow{0.0};
    std::atomic<double> m_localCap{-1.0}; // <= 0: none
    std::atomic<double> m_remoteCap{-1.0}; // <= 0: none
    std::atomic<double> m_remoteFixedRate{-1.0};
    std::atomic<bool> m_stopped{false};

    // Rate control state; touched only from UDT's sending-side callbacks.
    bool m_slowStart = true;
    bool m_lossSinceIncrease = false;
    int32_t m_lastAck = 0;
    int32_t m_lastDecSeq = 0;
    double m_lastDecPeriod = 1.0;
    int m_nakCount = 0;
    int m_decCount = 0;
    int m_decRandom = 1;
    int m_avgNakNum = 0;
    uint64_t m_lastRateControlUs = 0;

    // Receive pacing; touched only from UDT's receiving thread.
    double m_paceTokens = 0.0;
    std::chrono::steady_clock::time_point m_paceStamp{};
};

// Before socket connects: its kernel receive buffer for a peer capped at
// remoteCapMbps (none: UDT's own size). The pacing holds arrivals there; a
// queue of seconds (the system allows megabytes) makes UDT measure a round
// trip of seconds, and a last packet lost in it then waits that long for its
// resend while the client hears nothing. A small queue makes the peer see
// the loss and settle on the cap instead. False when UDT refused the size.
bool SizeArrivalQueue(UDTSOCKET socket, double remoteCapMbps);

class BrovCccFactory : public CCCVirtualFactory
{
public:
    CCC* create() override { return new BrovCcc; }
    CCCVirtualFactory* clone() override { return new BrovCccFactory; }
};

} // namespace BROV_CCC

namespace BROV_CCC_CACHE {

// Process-wide register of live controllers.
class BrovCCCCache
{
public:
    static BrovCCCCache* Instance();
    bool ContainCache(void* object);
    void Add(void* object);
    void Remove(void* object);

private:
    QMutex m_mutex;
    QSet<void*> m_objects;
};

} // namespace BROV_CCC_CACHE
