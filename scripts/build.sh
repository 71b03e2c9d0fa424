#!/usr/bin/env bash
# Configures and builds one host build: scripts/build.sh [release|asan]
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-release}
# UPDATE_JOBS caps the parallel jobs (default: every core).
jobs=${UPDATE_JOBS:-$(nproc)}
case "$kind" in
  release) cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null ;;
  # -O1 with line tables only: what the sanitizers' reports need (file and
  # line of every frame), built in half the time of -O2 with full debug
  # information, while the tests run about as fast.
  asan) cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATE_SANITIZE=ON \
          -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
          -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DUPDATE_BUILD_BENCH=OFF \
          -DUPDATE_BUILD_SWEEPS=OFF >/dev/null ;;
  *) echo "usage: scripts/build.sh [release|asan]" >&2; exit 2 ;;
esac
cmake --build "build/$kind" -j"$jobs"
