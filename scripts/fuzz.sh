#!/usr/bin/env bash
# Fuzzing with libFuzzer (a clang build with the sanitizers in build/fuzz).
#   scripts/fuzz.sh [MINUTES]   every target for MINUTES (default 10) in fork
#                               mode, its findings in build/fuzz/findings, its
#                               corpus merged back into a minimised one in
#                               build/fuzz/corpus, and a coverage line each.
#   FUZZ_SECONDS=N scripts/fuzz.sh --short   every target for N seconds (60),
#                               in parallel: the quick run of scripts/test.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(proc_mtd board_conf image journal mounts env records update_run chip_image boot_switch)
short=0
if [[ ${1:-} == --short ]]; then
  short=1
  seconds=${FUZZ_SECONDS:-60}
else
  seconds=$((${1:-10} * 60))
fi
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DUPDATE_SANITIZE=ON -DUPDATE_BUILD_BENCH=OFF -DUPDATE_FUZZ=ON >/dev/null
cmake --build build/fuzz -j"$(nproc)" --target "${targets[@]/#/fuzz_}"
out=build/fuzz/runs
mkdir -p "$out" build/fuzz/findings
pids=()
for t in "${targets[@]}"; do
  work="$out/$t"
  rm -rf "$work"
  mkdir -p "$work"
  cp fuzz/corpus/"$t"/* "$work"/
  options=(-max_total_time="$seconds" -dict=fuzz/"$t".dict
    -artifact_prefix=build/fuzz/findings/"$t"- -print_final_stats=1)
  if [[ $short == 0 ]]; then options+=(-fork="$(nproc)" -ignore_crashes=0); fi
  build/fuzz/bin/fuzz_"$t" "${options[@]}" "$work" >"$out/$t.log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!targets[@]}"; do
  if ! wait "${pids[$i]}"; then
    echo "fuzz: ${targets[$i]} found a fault (see $out/${targets[$i]}.log)" >&2
    status=1
  fi
done
for t in "${targets[@]}"; do
  line=$(grep -E '^#[0-9]+.*(DONE|cov:)' "$out/$t.log" | tail -1 || true)
  echo "fuzz: $t: ${line:-no figures}"
  if [[ $short == 0 ]]; then
    merged=build/fuzz/corpus/$t
    rm -rf "$merged"
    mkdir -p "$merged"
    build/fuzz/bin/fuzz_"$t" -merge=1 "$merged" fuzz/corpus/"$t" "$out/$t" >/dev/null 2>&1
    echo "fuzz: $t: merged corpus of $(find "$merged" -type f | wc -l) inputs in $merged"
  fi
done
exit $status
