#pragma once

// This build's requests and intake marks use the 32-bit build's status
// vocabulary: the same bits, the same names.

#include "../../src/brov_session_state.h"
