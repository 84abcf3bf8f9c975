/*
 * Provides WinSock-named calls over POSIX sockets and resolver functions. An atomic count of
 * WSAStartup calls not yet undone by WSACleanup is checked only by gethostbyname and socket.
 * Failures store a WinSock-style code in a per-thread value: failWith sets it and returns
 * SOCKET_ERROR, and WSAGetLastError reads it. errno values are turned into WinSock numbers by
 * fromErrno.
 */
#include "winsock_layer.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

namespace winsock {

namespace {

// Shared by all threads; raised by WSAStartup, lowered by WSACleanup and never below zero.
std::atomic<int> g_startups{0};
// One per thread, like errno; success never resets it, so it means something only after a failure.
thread_local int t_lastError = 0;

int failWith(int error)
{
    t_lastError = error;
    return SOCKET_ERROR;
}

// WinSock numbers are the POSIX ones plus 10000 for the socket errors.
int fromErrno(int error)
{
    // EAGAIN is what a send or receive past an SO_RCVTIMEO/SO_SNDTIMEO limit gives. The two
    // refused and timed-out cases need their own mapping because Linux numbers differ, e.g.
    // ECONNREFUSED is 111, and 10111 is not 10061; EINVAL (22) gives 10022.
    switch (error) {
    case EAGAIN:
        return WSAETIMEDOUT;
    case ECONNREFUSED:
        return WSAECONNREFUSED;
    default:
        return 10000 + error;
    }
}

// Sets WSANOTINITIALISED when no startup is outstanding.
bool started()
{
    if (g_startups.load() > 0)
        return true;
    t_lastError = WSANOTINITIALISED;
    return false;
}

} // namespace

// Always succeeds and echoes the requested version unchecked; wHighVersion is makeWord(2, 2). The
// memset before strncpy with size - 1 keeps both strings zero-terminated.
int WSAStartup(WORD versionRequested, WSADATA *data)
{
    if (data) {
        std::memset(data, 0, sizeof *data);
        data->wVersion = versionRequested;
        data->wHighVersion = makeWord(2, 2);
        std::strncpy(data->szDescription, "POSIX sockets", sizeof data->szDescription - 1);
        std::strncpy(data->szSystemStatus, "Running", sizeof data->szSystemStatus - 1);
    }
    ++g_startups;
    return 0;
}

int WSACleanup()
{
    int count = g_startups.load();
    // compare_exchange_weak reloads count when another thread got in first. The loop lowers the
    // count only while it is above zero, e.g. two startups and three cleanups give 2 to 1, 1 to 0,
    // and then an error.
    while (count > 0 && !g_startups.compare_exchange_weak(count, count - 1)) {
    }
    return count > 0 ? 0 : failWith(WSANOTINITIALISED);
}

int WSAGetLastError()
{
    return t_lastError;
}

// The result lives in thread_local storage: it stays valid until the same thread calls again and
// is never shared between threads. An empty name sets WSAHOST_NOT_FOUND.
hostent *gethostbyname(const char *name)
{
    thread_local hostent entry;
    thread_local std::vector<in_addr> addresses;
    thread_local std::vector<char *> list;
    if (!started() || !name || !*name) {
        if (name && !*name)
            t_lastError = WSAHOST_NOT_FOUND;
        return nullptr;
    }
    addrinfo hints{};
    // AF_INET keeps the list to IPv4, matching the sockaddr_in cast below; SOCK_STREAM avoids one
    // entry per socket type for the same address.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) {
        t_lastError = WSAHOST_NOT_FOUND;
        return nullptr;
    }
    // Addresses are copied out before freeaddrinfo, since ai_addr points into the freed list.
    addresses.clear();
    for (addrinfo *a = found; a; a = a->ai_next)
        addresses.push_back(reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr);
    ::freeaddrinfo(found);
    // The pointer list is built only after addresses is complete: a push_back into addresses could
    // move its elements and leave earlier pointers dangling.
    list.clear();
    for (auto &address : addresses)
        list.push_back(reinterpret_cast<char *>(&address));
    // The null entry ends h_addr_list.
    list.push_back(nullptr);
    // Reset so h_name and h_aliases are null and nothing from the previous call remains.
    entry = hostent{};
    entry.h_addrtype = AF_INET;
    entry.h_length = sizeof(in_addr);
    entry.h_addr_list = list.data();
    return &entry;
}

SOCKET socket(int family, int type, int protocol)
{
    if (!started())
        return INVALID_SOCKET;
    // SOCK_CLOEXEC keeps the descriptor out of programs started with exec.
    const int s = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (s < 0)
        return failWith(fromErrno(errno));
    return s;
}

int setsockopt(SOCKET s, int level, int name, const char *value, int length)
{
    // Milliseconds become a timeval, e.g. 2500 gives 2 s and 500000 µs.
    if (level == SOL_SOCKET && (name == SO_RCVTIMEO || name == SO_SNDTIMEO)) {
        if (!value || length < int(sizeof(DWORD)))
            return failWith(10000 + EINVAL);
        DWORD ms;
        std::memcpy(&ms, value, sizeof ms);
        timeval limit{};
        limit.tv_sec = ms / 1000;
        limit.tv_usec = (ms % 1000) * 1000;
        return ::setsockopt(s, level, name, &limit, sizeof limit) == 0 ? 0 : failWith(fromErrno(errno));
    }
    // Every other option goes through unchanged.
    return ::setsockopt(s, level, name, value, socklen_t(length)) == 0 ? 0 : failWith(fromErrno(errno));
}

int connect(SOCKET s, const sockaddr *address, int length)
{
    // Not resumed after a signal: the connection would go on in the background.
    return ::connect(s, address, socklen_t(length)) == 0 ? 0 : failWith(fromErrno(errno));
}

int send(SOCKET s, const char *data, int length, int flags)
{
    int sent = 0;
    // Loops over partial sends until every byte is out. MSG_NOSIGNAL turns a closed peer into an
    // EPIPE error instead of SIGPIPE, and an EINTR retries the rest.
    while (sent < length) {
        const ssize_t n = ::send(s, data + sent, size_t(length - sent), flags | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return failWith(fromErrno(errno));
        }
        sent += int(n);
    }
    return sent;
}

// One receive only: fewer bytes than length can come back, and 0 means the peer closed.
int recv(SOCKET s, char *data, int length, int flags)
{
    ssize_t n;
    do {
        n = ::recv(s, data, size_t(length), flags);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? failWith(fromErrno(errno)) : int(n);
}

// The descriptor is closed with close, as SOCKET is a plain descriptor.
int closesocket(SOCKET s)
{
    return ::close(s) == 0 ? 0 : failWith(fromErrno(errno));
}

} // namespace winsock
