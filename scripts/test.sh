#!/usr/bin/env bash
# Set-up, build, and every test through CTest. Widget tests get a real X server
# (Xvfb); every peer a test needs is started and stopped by the test itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
# Three tests per core: most of a test's time is spent waiting for its peers
# (servers, programs, timers). Measured on a busy 8-core machine: 6 min at
# -j16, 5 at -j24, no faster at -j32; 7 at -j24 while other builds kept the
# load at 30 to 60. The long tests run as several
# entries, the dearest first (cmake/QorTesting.cmake).
(
  cd "$BUILD_DIR"
  # -noreset: by default the X server resets when its last client leaves and
  # drops every connection still in its handshake, so a test starting just
  # then fails with "could not connect to display".
  xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
    ctest --output-on-failure --timeout 900 -j"${TEST_JOBS:-$((3 * $(nproc)))}" "$@" </dev/null
)
# The 64-bit earlier build's tests once more under ThreadSanitizer (the whole
# transfer road's run, scripts/tsan.sh without a pattern, takes too long here).
# Only for the full run: extra ctest arguments select tests of build/ alone.
if [ $# -eq 0 ]; then
  bash scripts/tsan.sh '^tst_legacy64_'
fi
