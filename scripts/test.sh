#!/usr/bin/env bash
# Builds and tests.
#   scripts/test.sh            everything: the format and dependency checks,
#                              the release and the sanitizer builds, clang-tidy,
#                              the fuzz targets' short runs, the benchmarks'
#                              quick run, the real-kernel tier (x86-64, then the
#                              camera's 32-bit ARM) and the target build under
#                              emulation
#   scripts/test.sh quick [N]  a developer's loop of a few minutes: the format
#                              and dependency checks, the release build,
#                              clang-tidy on the C++ files changed in the work
#                              tree and in the last N commits (default 1), and
#                              the release build's tests without the long
#                              sweeps (label sweep)
# UPDATE_JOBS caps the parallel jobs (default: every core).
set -euo pipefail
cd "$(dirname "$0")/.."
export UPDATE_JOBS=${UPDATE_JOBS:-$(nproc)}
jobs=$UPDATE_JOBS
export CTEST_OUTPUT_ON_FAILURE=1

usage() {
  echo "usage: scripts/test.sh [quick [N]]" >&2
  exit 2
}

# The C++ files changed in the work tree (untracked ones too) and in the last
# `commits` commits, deleted ones left out.
changed_sources() {
  local commits=$1 base
  if base=$(git rev-parse -q --verify "HEAD~$commits^{commit}"); then
    :
  else
    # Fewer commits than asked: all of them, against the empty tree.
    base=$(git hash-object -t tree /dev/null)
  fi
  { git diff --name-only --diff-filter=d "$base" -- '*.cpp' '*.h'
    git ls-files --others --exclude-standard -- '*.cpp' '*.h'; } | sort -u
}

quick() {
  local commits=${1:-1} changed
  [[ $commits =~ ^[0-9]+$ ]] || usage
  scripts/setup.sh
  echo "== style: format and dependencies"
  scripts/check-style.sh --fast
  echo "== release build"
  scripts/build.sh release
  mapfile -t changed < <(changed_sources "$commits")
  echo "== clang-tidy on the files changed in the work tree and in the last $commits commit(s)"
  if ((${#changed[@]})); then
    scripts/check-style.sh --tidy "${changed[@]}"
  else
    echo "clang-tidy: no file changed"
  fi
  echo "== release tests (without the sweeps)"
  ctest --test-dir build/release -j"$jobs" --timeout 900 -LE '^sweep$'
  echo "== quick tests passed"
}

case "${1:-}" in
  quick)
    (($# <= 2)) || usage
    shift
    quick "$@"
    exit 0
    ;;
  "") ;;
  *) usage ;;
esac

# The tiers after the builds, each a script and its arguments. Every one of
# them runs: a missing or non-executable script fails the run here, before
# the builds, instead of leaving its tier out.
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

# The checks that take seconds and need no build come first.
echo "== style: format and dependencies"
scripts/check-style.sh --fast

echo "== release build"
scripts/build.sh release
# clang-tidy reads the release build's compile database.
echo "== clang-tidy"
scripts/check-style.sh --tidy
ctest --test-dir build/release -j"$jobs" --timeout 900

echo "== sanitizer build (ASan + UBSan)"
scripts/build.sh asan
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan -j"$jobs" --timeout 900 -LE sweep

echo "== fuzz targets, a short run each"
FUZZ_SECONDS=60 scripts/fuzz.sh --short

for entry in "${tiers[@]}"; do
  echo "== $entry"
  read -ra command <<<"$entry"
  "${command[@]}"
done
echo "== all tests passed"
