#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite in the normal build and
# in the AddressSanitizer/UndefinedBehaviorSanitizer build, then the platform and SDK suites in the
# ThreadSanitizer build. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

# run_suite DIR [CMAKE OPTIONS...]: configures, builds and tests one build folder. TARGETS, when
# set, limits the build to those targets and the run to the tests labelled with their names.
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
  if [ ${#labels[@]} -gt 0 ]; then
    local joined
    joined=$(IFS='|'; echo "${labels[*]}")
    ctest --test-dir "${dir}" --output-on-failure -j "${jobs}" -L "${joined}"
  else
    ctest --test-dir "${dir}" --output-on-failure -j "${jobs}"
  fi
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DGLOWMARK_SANITIZE=ON -DGLOWMARK_BUILD_BENCHMARKS=OFF
# The threaded code of the platform layer and the SDK under ThreadSanitizer (the application's
# suite is single-threaded and stays out, to keep the run short).
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$(pwd)/tests/tsan.supp" \
TARGETS="platform_tests beacon_tests analytics_tests" \
  run_suite build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGLOWMARK_TSAN=ON -DGLOWMARK_BUILD_BENCHMARKS=OFF
