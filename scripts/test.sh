#!/usr/bin/env bash
# Builds everything and runs every test: the release and the sanitizer
# builds, the style checks, the benchmarks' quick run, the real-kernel tier
# (x86-64, then the camera's 32-bit ARM) and the target build under
# emulation.
set -euo pipefail
cd "$(dirname "$0")/.."
# The tiers after the style checks, each a script and its arguments. Every
# one of them runs: a missing or non-executable script fails the run here,
# before the builds, instead of leaving its tier out.
tiers=("scripts/bench.sh --no-page" tests/kernel/run.sh "tests/kernel/run.sh --arch armhf" scripts/target.sh)
for entry in "${tiers[@]}"; do
  tier=${entry%% *}
  if [[ ! -f $tier ]]; then
    echo "test: the tier script $tier is missing" >&2
    exit 1
  fi
  if [[ ! -x $tier ]]; then
    echo "test: the tier script $tier is not executable" >&2
    exit 1
  fi
done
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

echo "== fuzz targets, a short run each"
FUZZ_SECONDS=60 scripts/fuzz.sh --short

echo "== style"
scripts/check-style.sh

for entry in "${tiers[@]}"; do
  echo "== $entry"
  read -ra command <<<"$entry"
  "${command[@]}"
done
echo "== all tests passed"
