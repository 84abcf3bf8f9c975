#pragma once

// Test helper: acts on a modal dialog while its exec() runs in the test's
// GUI thread. Header-only, so a test can use it and still link nothing but
// the library under test.

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QTimer>
#include <QWindow>

#include <functional>

// Calls action(dialog) once the application's modal dialog is shown and
// exposed. When none shows up within timeoutMs, rejects whatever modal dialog
// there is so that exec() returns and the test fails instead of hanging. The
// bound is generous: on a loaded machine a first window can take seconds to
// be exposed by the X server.
inline void whenModalShown(std::function<void(QDialog*)> action, int timeoutMs = 60000)
{
    auto* poll = new QTimer();
    QElapsedTimer clock;
    clock.start();
    QObject::connect(poll, &QTimer::timeout, [poll, clock, action, timeoutMs] {
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        const bool shown = dialog && dialog->windowHandle() && dialog->windowHandle()->isExposed();
        if (!shown && clock.elapsed() < timeoutMs)
            return;
        poll->stop();
        poll->deleteLater();
        if (shown)
            action(dialog);
        else if (dialog)
            dialog->reject();
    });
    poll->start(10);
}

// Calls sample() every 20 ms until stop() is called or the object dies.
class Sampler : public QObject
{
public:
    explicit Sampler(std::function<void()> sample)
        : m_sample(std::move(sample))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] { m_sample(); });
        m_timer.start(20);
    }
    void stop() { m_timer.stop(); }

private:
    std::function<void()> m_sample;
    QTimer m_timer;
};
