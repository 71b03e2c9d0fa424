#!/usr/bin/env bash
# Builds everything and runs every test: the release and the sanitizer
# builds, the style checks, the benchmarks' quick run, the real-kernel tier
# and the target build under emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs=$(nproc)
export CTEST_OUTPUT_ON_FAILURE=1

echo "== release build"
scripts/build.sh release
ctest --test-dir build/release -j"$jobs" --timeout 900

echo "== sanitizer build (ASan + UBSan)"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j"$jobs" --timeout 900 -LE sweep

echo "== style"
scripts/check-style.sh

for extra in scripts/bench.sh tests/kernel/run.sh scripts/target.sh; do
  if [[ -x $extra ]]; then
    echo "== $extra"
    "$extra"
  fi
done
echo "== all tests passed"
