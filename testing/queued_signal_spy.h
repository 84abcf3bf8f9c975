#pragma once

// A QSignalSpy for signals emitted in another thread. QSignalSpy appends in
// the emitting thread without a lock, so a test that polls it (QTRY_*,
// wait()) reads the list while it grows. This spy records each emission
// through a queued connection in the thread that made it: the records only
// change while that thread runs its event loop (QTRY_*, wait(), qWait()).
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QTest>
#include <QVariant>

#include <type_traits>

class QueuedSignalSpy : public QList<QList<QVariant>>
{
public:
    template <typename Sender, typename Class, typename... Args>
    QueuedSignalSpy(const Sender* sender, void (Class::*signal)(Args...))
    {
        QObject::connect(
            sender, signal, &m_context,
            [this](Args... args) { append(QList<QVariant>{record(std::decay_t<Args>(args))...}); },
            Qt::QueuedConnection);
    }

    QueuedSignalSpy(const QueuedSignalSpy&) = delete;
    QueuedSignalSpy& operator=(const QueuedSignalSpy&) = delete;

    // True once a new emission was recorded within timeoutMs.
    bool wait(int timeoutMs = 5000)
    {
        const int before = size();
        QElapsedTimer clock;
        clock.start();
        while (size() == before && clock.elapsed() < timeoutMs)
            QTest::qWait(10);
        return size() > before;
    }

private:
    template <typename T>
    static QVariant record(const T& value)
    {
        return QVariant::fromValue(value);
    }
    // A file name passed as a C string is kept as its text.
    static QVariant record(const wchar_t* text) { return QString::fromWCharArray(text); }

    // A class of its own: its virtual table is built here, so that the
    // ThreadSanitizer run (testing/tsan) sees its events delivered.
    struct Context : QObject {
    };
    Context m_context;
};
