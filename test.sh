#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite twice: in the normal
# build and in the AddressSanitizer/UndefinedBehaviorSanitizer build. Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {
  local dir=$1
  shift
  echo "== configuring and building ${dir}"
  cmake -S . -B "${dir}" -G Ninja "$@" >/dev/null
  cmake --build "${dir}" -j "${jobs}"
  echo "== testing ${dir}"
  ctest --test-dir "${dir}" --output-on-failure -j "${jobs}"
}

run_suite build -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DGLOWMARK_SANITIZE=ON -DGLOWMARK_BUILD_BENCHMARKS=OFF
