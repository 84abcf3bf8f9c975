#pragma once
// Sanitized builds run several times slower: their tests' time limits are
// multiplied by QOR_TEST_TIMEOUT_SCALE (cmake/QorTesting.cmake), and so are
// the waits a test makes on its peers through scaledWaitMs. Shipped timers
// never are.
#ifndef QOR_TEST_TIMEOUT_SCALE
#define QOR_TEST_TIMEOUT_SCALE 1
#endif

constexpr int scaledWaitMs(int ms)
{
    return ms * QOR_TEST_TIMEOUT_SCALE;
}
