#!/usr/bin/env bash
# Fuzzing with libFuzzer (a clang build with the sanitizers in build/fuzz).
#   scripts/fuzz.sh [MINUTES]   every target for MINUTES (default 10) in fork
#                               mode, its findings in build/fuzz/findings, its
#                               corpus merged back into a minimised one in
#                               build/fuzz/corpus, and a coverage line each.
#   FUZZ_SECONDS=N scripts/fuzz.sh --short   every target for N seconds (60),
#                               in parallel: the quick run of scripts/test.sh.
# FUZZ_JOBS=N keeps to at most N processes at once, for the build and for
# fuzzing: at most N targets run at a time, and a campaign's fork mode gives
# each of them N / (targets running) jobs. Without it every target runs at
# once, a campaign's each with as many jobs as the machine has processors.
# FUZZ_TARGETS="NAME ..." runs only those targets.
# The targets that keep a board for the whole process write its files into
# a temporary directory on the tmpfs /dev/shm (FUZZ_TMPDIR to choose another
# place); the boards made for one input keep theirs in memory.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(proc_mtd board_conf image journal mounts env records update_run chip_image boot_switch cli gate ubi signature)
if [[ -n ${FUZZ_TARGETS:-} ]]; then read -ra targets <<<"$FUZZ_TARGETS"; fi
short=0
if [[ ${1:-} == --short ]]; then
  short=1
  seconds=${FUZZ_SECONDS:-60}
else
  seconds=$((${1:-10} * 60))
fi
if [[ -n ${FUZZ_JOBS:-} ]]; then
  parallel=$((FUZZ_JOBS < ${#targets[@]} ? FUZZ_JOBS : ${#targets[@]}))
  fork=$((FUZZ_JOBS / parallel))
  build_jobs=$FUZZ_JOBS
else
  parallel=${#targets[@]}
  fork=$(nproc)
  build_jobs=$(nproc)
fi
# Line tables are all a finding's report needs.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DUPDATE_SANITIZE=ON -DUPDATE_BUILD_BENCH=OFF -DUPDATE_FUZZ=ON >/dev/null
cmake --build build/fuzz -j"$build_jobs" --target "${targets[@]/#/fuzz_}"
out=build/fuzz/runs
mkdir -p "$out" build/fuzz/findings
tmp_base=${FUZZ_TMPDIR:-/dev/shm}
[[ -d $tmp_base && -w $tmp_base ]] || tmp_base=${TMPDIR:-/tmp}
TMPDIR=$(mktemp -d "$tmp_base/update-fuzz-XXXXXX")
export TMPDIR
trap 'rm -rf "$TMPDIR"' EXIT

declare -A target_of=()
status=0
# Waits for one target's run to end and notes a finding.
reap() {
  local pid
  if ! wait -n -p pid; then
    echo "fuzz: ${target_of[$pid]} found a fault (see $out/${target_of[$pid]}.log)" >&2
    status=1
  fi
  unset "target_of[$pid]"
}
for t in "${targets[@]}"; do
  while ((${#target_of[@]} >= parallel)); do reap; done
  work="$out/$t"
  rm -rf "$work"
  mkdir -p "$work"
  cp fuzz/corpus/"$t"/* "$work"/
  options=(-max_total_time="$seconds" -dict=fuzz/"$t".dict
    -artifact_prefix=build/fuzz/findings/"$t"- -print_final_stats=1)
  if [[ $short == 0 ]]; then options+=(-fork="$fork" -ignore_crashes=0); fi
  build/fuzz/bin/fuzz_"$t" "${options[@]}" "$work" >"$out/$t.log" 2>&1 &
  target_of[$!]=$t
done
while ((${#target_of[@]} > 0)); do reap; done
for t in "${targets[@]}"; do
  # The target's own messages may share a line with libFuzzer's figures.
  line=$(grep -aoE '#[0-9]+[[:space:]:].*cov: .*' "$out/$t.log" | tail -1 || true)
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
