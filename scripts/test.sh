#!/usr/bin/env bash
# Set-up, build, and every test through CTest. Widget tests get a real X server
# (Xvfb); every peer a test needs is started and stopped by the test itself.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
cd "$BUILD_DIR"
exec xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --output-on-failure --timeout 900 -j"${TEST_JOBS:-4}" "$@" </dev/null
