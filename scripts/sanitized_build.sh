# Sourced by asan.sh and tsan.sh: configures a build with sanitizer flags
# and builds every test a ctest -R pattern selects (each test is a target of
# its own name; the programs a test runs are its dependencies).
#
#   sanitized_build NAME BUILD_DIR COMPILE_FLAGS LINK_FLAGS PATTERN JOBS
#
# The pattern "." builds the whole tree.
sanitized_build() {
  local name="$1" build="$2" flags="$3" link="$4" pattern="$5" jobs="$6"
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQOR_TEST_TIMEOUT_SCALE=4 \
    -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_C_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="$link" \
    -DCMAKE_SHARED_LINKER_FLAGS="$link" \
    -DCMAKE_MODULE_LINKER_FLAGS="$link" >/dev/null
  local selected
  mapfile -t selected < <(cd "$build" && ctest -N -R "$pattern" | awk '/^ *Test +#[0-9]+:/ {print $3}')
  if [ ${#selected[@]} -eq 0 ]; then
    echo "$name: no test matches $pattern" >&2
    exit 2
  fi
  if [ "$pattern" = . ]; then
    cmake --build "$build" -j"$jobs"
  else
    cmake --build "$build" -j"$jobs" --target "${selected[@]}"
  fi
}
