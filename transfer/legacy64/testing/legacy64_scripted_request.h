#pragma once

// ScriptedRequest: a request of the 64-bit build that moves no data. It runs
// its tasks by their file names, so that a script of tasks drives the
// dispatcher's queues, limits, retries, pauses and cancels:
//
//   "ok..."   finishes (SigFinished(task, true)) and takes the next task
//   "fail..." fails: quits holding the task with bRetrans set, a failure
//             the table does not know when the name holds "unknown", else
//             a transient one
//   "hold..." waits until Release(), a pause or a cancel (at most 30 s),
//             then finishes like "ok"
//   anything else finishes like "ok"
//
// Installed through BrovClientPrivate::SetRequestFactoryForTest (Install).
// The counters are per command type and shared by every scripted request of
// the process; Reset() clears them.

#include "brov_c_p.h"
#include "brov_request_base.h"

#include <QString>
#include <QThread>

#include <atomic>
#include <functional>

namespace l64test {

class ScriptedRequest : public BrovRequestBase
{
public:
    // Called from the request's pool thread when it starts ("run") and when
    // it quits ("quit"), with the number of scripted requests of its type
    // running afterwards.
    using Observer = std::function<void(const char* event, int type, const BrovTransTask& task, int running)>;

    static inline std::atomic<int> s_running[256];
    static inline std::atomic<int> s_peak[256];
    static inline std::atomic<bool> s_release{false};

    static void Reset()
    {
        for (auto& n : s_running)
            n = 0;
        for (auto& n : s_peak)
            n = 0;
        s_release = false;
    }
    static void Release() { s_release = true; }
    static void SetObserver(Observer observer) { ObserverRef() = std::move(observer); }

    static void Install(BrovClientPrivate* d)
    {
        Reset();
        d->SetRequestFactoryForTest(
            [](const BrovTransTask& task, BrovClientPrivate* dispatcher) { return new ScriptedRequest(task, dispatcher); });
    }

    ScriptedRequest(const BrovTransTask& task, BrovClientPrivate* d)
        : BrovRequestBase(task, nullptr, d)
    { }

    void run() override
    {
        BrovRequestBase::run();
        const int now = ++s_running[m_type];
        int peak = s_peak[m_type];
        while (now > peak && !s_peak[m_type].compare_exchange_weak(peak, now)) { }
        Notify("run", now);
        for (;;) {
            BrovTransTask task = GetTransTask();
            if (task.strFileName.startsWith(QLatin1String("hold"))) {
                for (int i = 0; i < 3000 && !s_release && !m_stop; ++i)
                    QThread::msleep(10);
            }
            if (m_stop)
                break;
            if (task.strFileName.startsWith(QLatin1String("fail"))) {
                QMutexLocker lock(&m_taskMutex);
                m_task.config.bRetrans = true;
                SetFailureClass(task.strFileName.contains(QLatin1String("unknown")) ? BrovFailureClass::Unknown
                                                                                     : BrovFailureClass::Transient);
                break;
            }
            emit SigFinished(task, true);
            BrovTransTask next;
            if (!m_dispatcher->GetTask(BROVCMDTYPE(m_type), next, TM_BROV))
                break;
            QMutexLocker lock(&m_taskMutex);
            m_task = next;
        }
        Notify("quit", --s_running[m_type]);
        cleanup();
    }
    void startup() override { }
    void cleanup() override
    {
        const BrovTransTask task = GetTransTask();
        if (m_stop == SS_CANCEL)
            emit SigCancelEnd({task}, BROVCMDTYPE(m_type), true);
        else if (m_stop == SS_PAUSE)
            emit SigPauseEnd({task}, BROVCMDTYPE(m_type), true);
        emit SigQuit(this);
    }
    void _connectPoolSignal() override { }
    BrovConnectionInfo GetConnectionInfo() override { return BrovConnectionInfo(); }
    // As a real request: an interrupted task is not retried.
    void pause(qint64) override { Interrupt(SS_PAUSE); }
    void cancel(qint64) override { Interrupt(SS_CANCEL); }
    bool _applyConnector() override { return true; }
    bool _freeConnector() override { return true; }

private:
    static Observer& ObserverRef()
    {
        static Observer observer;
        return observer;
    }
    void Notify(const char* event, int running)
    {
        if (ObserverRef())
            ObserverRef()(event, m_type, GetTransTask(), running);
    }
    void Interrupt(int bit)
    {
        QMutexLocker lock(&m_taskMutex);
        m_task.config.bRetrans = false;
        m_stop = bit;
    }

    std::atomic<int> m_stop{0};
};

} // namespace l64test
