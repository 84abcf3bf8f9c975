#!/usr/bin/env bash
# AddressSanitizer and UndefinedBehaviorSanitizer run of the tests: builds
# them with -fsanitize=address,undefined in build-asan/ and runs them there.
#
#   bash scripts/asan.sh [ctest -R pattern]
#
# Without a pattern, every test. Any report fails the test: undefined
# behaviour stops the program (-fno-sanitize-recover), a memory error stops
# it, and a leak makes it exit with 1 (a test's own programs too, so a test
# that checks their exit code fails). testing/asan/lsan-suppressions.txt hides
# only leaks inside Debian's libraries; see testing/asan/README.md.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern="${1:-.}"
build="${ASAN_BUILD_DIR:-build-asan}"
jobs="${JOBS:-$(nproc)}"
flags="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g -O1"

source scripts/sanitized_build.sh
sanitized_build asan "$build" "$flags" "-fsanitize=address,undefined" "$pattern" "$jobs"

here="$(pwd)"
# A smaller quarantine than the default 256 MB: tests bound the memory of
# the servers they run, and freed blocks held for use-after-free checks count.
export ASAN_OPTIONS="detect_leaks=1 quarantine_size_mb=64 ${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$here/testing/asan/lsan-suppressions.txt print_suppressions=0 ${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
export QTEST_FUNCTION_TIMEOUT=900000
cd "$build"
# -noreset: by default the X server resets when its last client leaves and
# drops every connection still in its handshake, so a test starting just
# then fails with "could not connect to display".
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest -R "$pattern" --output-on-failure --timeout 1800 -j"${TEST_JOBS:-$jobs}" </dev/null
