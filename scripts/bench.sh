#!/usr/bin/env bash
# Builds the release, runs the benchmarks briefly and writes what they print
# into doc/benchmarks.md (scripts/bench-page.sh), with the machine they ran on:
#   scripts/bench.sh             # runs them and rewrites the page
#   scripts/bench.sh --no-page   # runs them only (the test run's quick run)
set -euo pipefail
cd "$(dirname "$0")/.."
page=1
case ${1:-} in
  "") ;;
  --no-page) page=0 ;;
  *) echo "usage: scripts/bench.sh [--no-page]" >&2; exit 2 ;;
esac
scripts/build.sh release
bin=build/release/bin
out=build/bench
mkdir -p "$out"
# Each benchmark's output goes to the terminal and to OUT/NAME.txt.
run() {
  local name=$1
  shift
  "$bin/$name" "$@" 2>&1 | tee "$out/$name.txt"
}
# CRC-32: every path this CPU runs, zlib and isa-l, taking turns round by
# round, then each as a multiple of zlib's and of isa-l's speed.
run crc32_bench
# The update engine: memory, processes, CPU time against its floor, and the
# estimated flash-device time of whole upgrades on a simulated board, update -u
# beside upctl install - from a pipe.
run upgrade_bench
# The verification step of update -u for the 64 MiB image with and without
# a signature, side by side.
run signature_bench 5
# The environment store: one env_set on a simulated board (CPU time, flash
# operations, processes started).
run env_set_bench --benchmark_min_time=0.1 --benchmark_color=false
((page)) || exit 0
scripts/bench-page.sh "$out" crc32_bench upgrade_bench signature_bench env_set_bench
