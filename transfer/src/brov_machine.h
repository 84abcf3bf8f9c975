#pragma once

// The identity of this machine that a transfer server knows its client by
// (with its user and key): the hardware address of its first interface that
// is up, is no loopback and no VMware adapter, without colons. A server
// lets the same client's new connection take over a partial file that its
// cut-off connection still holds. Empty on a machine with loopback only.

#include <QString>

QString BrovLocalMac();
