#pragma once

// This build's log writer is the 32-bit build's, compiled with BROV_LOG_PLAIN:
// lines go to log4cpp's root category as plain UTF-8 text, without the
// source prefix.

#include "../../src/brov_log.h"

#define L64_LOG(level, text) BROV_LOG(level, nullptr, text)
