#!/usr/bin/env bash
# ThreadSanitizer run of the transfer road's tests: brov_base, brov_ccc, the
# handler, brov_server, brov_c (UDT, Aspera, FTP, pooled requests), the
# 64-bit earlier build, brov_host and the upload program. Builds them with
# -fsanitize=thread in build-tsan/, builds the Qt annotation shim
# (testing/tsan) and runs them under it.
#
#   bash scripts/tsan.sh [ctest -R pattern]
#
# With a pattern, only the matching test programs are built and run (the
# test command runs '^tst_legacy64_' this way); without one, the transfer
# road's tests.
# Any report fails the run (TSAN_OPTIONS halt_on_error, exit code 66).
# Qt, UDT, glib and log4cpp are not instrumented: testing/tsan/README.md
# says what the shim tells TSan about Qt and what the suppressions hide.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern="${1:-^(tst_brov_|tst_legacy64_|tst_singletransfer(\.|$))}"
build="${TSAN_BUILD_DIR:-build-tsan}"
jobs="${JOBS:-$(nproc)}"

source scripts/sanitized_build.sh
sanitized_build tsan "$build" "-fsanitize=thread -g -O1" "-fsanitize=thread" "$pattern" "$jobs"

# The shim reads Qt's private headers (qtbase5-private-dev).
mkdir -p "$build/lib"
shim="$(cd "$build/lib" && pwd)/libqt_tsan.so"
qtver="$(pkg-config --modversion Qt5Core)"
qtinc="$(pkg-config --variable=includedir Qt5Core)"
g++ -std=c++17 -shared -fPIC -O2 -g $(pkg-config --cflags Qt5Core) \
  -I"$qtinc/QtCore/$qtver" -I"$qtinc/QtCore/$qtver/QtCore" -I"$(pkg-config --variable=host_bins Qt5Core)/../mkspecs/linux-g++" \
  testing/tsan/qt_annotations.cpp -o "$shim" $(pkg-config --libs Qt5Core) -ldl

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/testing/tsan/suppressions.txt ${TSAN_OPTIONS:-}"
export LD_PRELOAD="$shim"
export QTEST_FUNCTION_TIMEOUT=900000
cd "$build"
# -noreset: by default the X server resets when its last client leaves and
# drops every connection still in its handshake, so a test starting just
# then fails with "could not connect to display".
xvfb-run -a -s "-screen 0 1280x1024x24 -noreset" \
  ctest -R "$pattern" --output-on-failure --timeout 1800 -j"${TEST_JOBS:-$jobs}" </dev/null
