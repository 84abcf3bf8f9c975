#!/usr/bin/env bash
# ThreadSanitizer run of the transfer road's tests (brov_base, the handler,
# brov_server, brov_c): builds them with -fsanitize=thread in build-tsan/,
# builds the QMutex annotation shim (testing/tsan), and runs them under it.
#
#   bash scripts/tsan.sh [ctest -R pattern]     (default: tst_brov_)
#
# A report makes the test fail (TSAN_OPTIONS halt_on_error). UDT, glib and
# Qt are not instrumented: races inside them are not seen, and orderings made
# by QThread::wait or by Qt's posted-event queue (queued connections) are
# invisible, so a slot object made in one thread and run in another after a
# queued delivery is reported; testing/tsan/suppressions.txt holds the rest.
set -euo pipefail
cd "$(dirname "$0")/.."
pattern="${1:-tst_brov_}"
build="${TSAN_BUILD_DIR:-build-tsan}"

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS="-fsanitize=thread -g -O1" \
  -DCMAKE_C_FLAGS="-fsanitize=thread -g -O1" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=thread" \
  -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=thread" >/dev/null
targets=(tst_brov_base tst_brov_ccc tst_brov_handler tst_brov_server tst_brov_records tst_brov_intake tst_brov_queues
         tst_brov_results tst_brov_transfer tst_brov_control tst_brov_folders tst_brov_host)
cmake --build "$build" -j"${JOBS:-4}" --target "${targets[@]}"

shim="$build/lib/libqmutex_tsan.so"
g++ -std=c++17 -shared -fPIC -O1 -g $(pkg-config --cflags Qt5Core) \
  testing/tsan/qmutex_annotations.cpp -o "$shim" $(pkg-config --libs Qt5Core) -ldl

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$(pwd)/testing/tsan/suppressions.txt ${TSAN_OPTIONS:-}"
export LD_PRELOAD="$(pwd)/$shim"
export QTEST_FUNCTION_TIMEOUT=900000
cd "$build"
xvfb-run -a ctest -R "$pattern" --output-on-failure --timeout 1800
