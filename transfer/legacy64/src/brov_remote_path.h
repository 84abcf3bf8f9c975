#pragma once

// This build's tasks take their remote paths by the 32-bit build's rule: one
// function for every method and build.

#include "../../src/brov_remote_path.h"
