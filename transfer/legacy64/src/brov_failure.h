#pragma once

// This build's requests read the 32-bit build's failure table: one model of
// what a failed try means, for every method and build.

#include "../../src/brov_failure.h"
