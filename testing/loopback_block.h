#pragma once

// Loopback addresses of this test process's own, for peers that must share
// a port: FTP's control port is always 21, and a test of two servers puts
// them on one port at two addresses. A port picked on 127.0.0.1 and then
// bound on 127.0.0.2 (or a fixed address and port) collides with whatever
// another test process running at the same time holds there.
//
// The block is 127.B.C.1 to 127.B.C.254 (B 64 to 79), claimed by a lock on
// a file in /tmp/qor-loopback-blocks that the kernel releases when the
// process ends, so no other process of the tests names these addresses
// while this one lives. Only a bind to every address (0.0.0.0) could still
// take a port on them, and the kernel refuses that while one of ours holds
// the port: a second server bound to the port of a first one that is up
// always gets it.

#include <QString>

namespace LoopbackBlock {

// The n-th address of the block (n from 1 to 254), such as
// "127.64.17.1"; empty when no block could be claimed.
QString address(int n);

// The first address of the block on which `port` is free for TCP now (for a
// peer the process starts next: FTP servers on 21); empty when there is
// none or the port cannot be taken (below 1024 without root).
QString addressWithFreePort(quint16 port);

} // namespace LoopbackBlock
