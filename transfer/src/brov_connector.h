#pragma once

#include "brov_types.h"

#include <QDateTime>

// The record of one UDT connection to a transfer server.
struct BrovConnector
{
    int socket = -1; // UDT::INVALID_SOCK when it holds no connection
    BrovTransConfig config; // host, port and segment size come from its BrovConfig
    QDateTime lastUsed;
    bool reused = false; // handed out again by a pool: it sat idle there
};
