#pragma once

// The UDT library's life in this process: started for its first user,
// cleaned up after its last. Sockets are opened through Socket() so that
// the cleanup can wait for UDT to free them first.

#include <udt/udt.h>

namespace BrovUdtLife {

// UDT::startup for one more user.
void Acquire();

// UDT::socket, noted for the last Release().
UDTSOCKET Socket(int family, int type, int protocol);

// One user fewer. The last one cleans UDT up once UDT has freed every
// socket opened through Socket(). UDT frees a closed socket a second or
// two after its close; a cleanup before that frees it at once, while UDT's
// send thread may still hold it (a socket closed during a send from
// another thread is queued again for sending), and that thread then
// crashes. A socket not freed within the wait (one still open: a request
// that did not end) keeps UDT up for the rest of the process instead.
void Release();

// How long Release() waits for UDT to free the sockets (tests).
constexpr int kRetireWaitMs = 10000;

} // namespace BrovUdtLife
