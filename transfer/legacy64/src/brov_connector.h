#pragma once

#include "brov_types.h"

#include <QDateTime>

// One UDT connection to a transfer server.
struct BrovConnector
{
    int socket = -1; // UDT::INVALID_SOCK when it holds no connection
    BrovTransConfig config; // host and port of its BrovConfig name the server
    QDateTime lastUsed;
    bool reused = false; // handed out again by a pool: it sat idle there
};
