#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite in the normal build and
# in the AddressSanitizer/UndefinedBehaviorSanitizer build, then the platform, SDK, move and desktop
# suites in the ThreadSanitizer build. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

# run_suite DIR [CMAKE OPTIONS...]: configures, builds and tests one build folder. TARGETS, when
# set, limits the build to those targets and the run to the tests labelled with their names;
# EXCLUDE_LABEL, when set, leaves out the tests with that label.
run_suite() {
  local dir=$1
  shift
  echo "== configuring and building ${dir}"
  cmake -S . -B "${dir}" -G Ninja "$@" >/dev/null
  local targets=() labels=()
  for t in ${TARGETS:-}; do
    targets+=(--target "${t}")
    labels+=("^${t}\$")
  done
  cmake --build "${dir}" -j "${jobs}" "${targets[@]}"
  echo "== testing ${dir}"
  local selection=()
  if [ ${#labels[@]} -gt 0 ]; then
    selection+=(-L "$(IFS='|'; echo "${labels[*]}")")
  fi
  if [ -n "${EXCLUDE_LABEL:-}" ]; then
    selection+=(-LE "${EXCLUDE_LABEL}")
  fi
  ctest --test-dir "${dir}" --output-on-failure -j "${jobs}" "${selection[@]}"
}

# Line tables only (-g1): failures still point at file and line, and the builds are quicker.
run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG"
# The whole-process tests (the sample program against the collector) run in the normal build;
# the sanitizer build compiles them but leaves their minutes out.
# GTK and fontconfig keep a few allocations of their own to the end; tests/lsan.supp names them.
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
LSAN_OPTIONS="suppressions=$(pwd)/tests/lsan.supp" \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
EXCLUDE_LABEL="^e2e_tests\$" \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-g1" -DGLOWMARK_SANITIZE=ON \
  -DGLOWMARK_BUILD_BENCHMARKS=OFF
# The threaded code of the platform layer, the SDK, the move (its background programs) and the
# desktop front end (GLib's threads, the program itself) under ThreadSanitizer (the application's
# suite is single-threaded and stays out, to keep the run short).
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/tests/tsan.supp" \
TARGETS="platform_tests beacon_tests analytics_tests move_tests desktop_tests" \
  run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG" \
  -DGLOWMARK_TSAN=ON -DGLOWMARK_BUILD_BENCHMARKS=OFF
