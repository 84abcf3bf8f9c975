/*
 * Turns TERM, HUP and INT into a call of onQuit from context's event loop. The handler writes the
 * signal's number as one byte to a non-blocking pipe in g_pipe. A QSocketNotifier on the pipe's
 * read end drains it and passes on the first byte.
 */
#include "quit_signals.h"

#include <QDebug>
#include <QObject>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace quit_signals {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGHUP, SIGINT};
int g_pipe[2] = {-1, -1};

void onSignal(int signal)
{
    // The handler's write may change errno under the code it interrupted.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a quit.
    (void)!::write(g_pipe[1], &byte, 1);
    errno = saved;
}

}  // namespace

void install(QObject* context, std::function<void(int signal)> onQuit)
{
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qDebug() << "no pipe for signals:" << errno;
        return;
    }
    auto* notifier = new QSocketNotifier(g_pipe[0], QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [onQuit] {
        unsigned char bytes[64];
        // Up to 64 queued signals drain in one wakeup, and onQuit runs once for them.
        const ssize_t got = ::read(g_pipe[0], bytes, sizeof bytes);
        if (got > 0)
            onQuit(bytes[0]);
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Slow calls the signal interrupts resume instead of failing with EINTR.
    action.sa_flags = SA_RESTART;
    for (const int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
}

}  // namespace quit_signals
