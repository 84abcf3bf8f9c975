/*
 * Counts UDT users; sockets opened through Socket are remembered so that the last Release can poll
 * every 50 ms, up to kRetireWaitMs, until UDT reports each one gone.
 */
#include "brov_udt_life.h"

#include "brov_log.h"

#include <QElapsedTimer>
#include <QMutex>
#include <QSet>
#include <QThread>

namespace BrovUdtLife {
namespace {

QMutex s_mutex;
int s_users = 0;
// Kept apart from s_users: after a Release that gave up, UDT stays started with no users, and the
// next Acquire must not start it twice.
bool s_started = false;
QSet<UDTSOCKET> s_sockets; // opened here, perhaps not yet freed by UDT

// Mutex held.
void ForgetFreed()
{
    for (auto it = s_sockets.begin(); it != s_sockets.end();) {
        if (UDT::getsockstate(*it) == NONEXIST)
            it = s_sockets.erase(it);
        else
            ++it;
    }
}

} // namespace

void Acquire()
{
    QMutexLocker lock(&s_mutex);
    if (s_users++ == 0 && !s_started) {
        UDT::startup();
        s_started = true;
    }
}

UDTSOCKET Socket(int family, int type, int protocol)
{
    const UDTSOCKET socket = UDT::socket(family, type, protocol);
    if (socket == UDT::INVALID_SOCK)
        return socket;
    QMutexLocker lock(&s_mutex);
    ForgetFreed();
    s_sockets.insert(socket);
    return socket;
}

void Release()
{
    QMutexLocker lock(&s_mutex);
    // A Release without users is ignored. The mutex stays held through the wait, so Acquire and
    // Socket block until it ends.
    if (s_users == 0 || --s_users > 0 || !s_started)
        return;
    QElapsedTimer waited;
    waited.start();
    for (ForgetFreed(); !s_sockets.isEmpty() && !waited.hasExpired(kRetireWaitMs); ForgetFreed())
        QThread::msleep(50);
    if (!s_sockets.isEmpty()) {
        BROV_LOG(Warn, "brov_udt_life",
            QStringLiteral("%1 UDT sockets not freed after %2 ms: UDT stays started")
                .arg(s_sockets.size())
                .arg(kRetireWaitMs));
        return;
    }
    UDT::cleanup();
    s_started = false;
}

} // namespace BrovUdtLife
