#!/usr/bin/env bash
# Builds the release and runs the benchmarks briefly.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh release
bin=build/release/bin
# CRC-32: every path this CPU runs, zlib and isa-l, taking turns round by
# round, then each as a multiple of zlib's and of isa-l's speed.
"$bin/crc32_bench"
# The update engine: memory, processes, CPU time against its floor, and the
# estimated flash-device time of whole upgrades on a simulated board, update -u
# beside upctl install - from a pipe.
"$bin/upgrade_bench"
# The verification step of update -u for the 64 MiB image with and without
# a signature, side by side.
"$bin/signature_bench" 5
# The environment store: one env_set on a simulated board (CPU time, flash
# operations, processes started).
"$bin/env_set_bench" --benchmark_min_time=0.1 --benchmark_color=false
