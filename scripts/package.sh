#!/usr/bin/env bash
# Builds the host tools (mkupfw, boardsim, upctl) without the tests in
# build/package and makes their Debian package with CPack:
#   scripts/package.sh          # prints the path of the .deb
# UPDATE_JOBS sets the number of parallel build jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${UPDATE_JOBS:-$(nproc)}
build=build/package
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$build" -j"$jobs"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/*.deb)
[[ -f ${debs[0]} ]] || { echo "package: cpack made no .deb" >&2; exit 1; }
dpkg-deb -I "${debs[0]}" | sed -n 's/^ \(Package\|Version\|Depends\): /  \1: /p'
echo "${debs[0]}"
