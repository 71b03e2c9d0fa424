#!/usr/bin/env bash
# The Debian package of the host tools: CPack makes it from the build in
# BUILD_DIR (as scripts/package.sh does), dpkg-deb unpacks it into a scratch
# folder, and its programs run from there: a board made, a release packed
# from real payloads, the package's upctl checking it on that board, and the
# conventions (version, usage error) of each program.
#   tests/package_test.sh BUILD_DIR VERSION
set -euo pipefail
build=${1:?build directory}
version=${2:?project version}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() {
  echo "package test: $*" >&2
  exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$scratch/cpack" >"$scratch/cpack.log" 2>&1 ||
  { cat "$scratch/cpack.log" >&2; fail "cpack failed"; }
debs=("$scratch"/cpack/*.deb)
[[ ${#debs[@]} == 1 && -f ${debs[0]} ]] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
[[ $(basename "$deb") == update-host-tools_${version}_*.deb ]] || fail "unexpected name $deb"

# The control fields: name, version, and the libraries found by dpkg-shlibdeps.
info=$(dpkg-deb -f "$deb" Package Version Depends)
grep -qx "Package: update-host-tools" <<<"$info" || fail "package name: $info"
grep -qx "Version: $version" <<<"$info" || fail "package version: $info"
grep -q "^Depends: .*libc6" <<<"$info" || fail "no dependency on the C library: $info"
grep -q "libstdc++6" <<<"$info" || fail "no dependency on the C++ library: $info"

# Exactly the host tools and their manual pages, nothing else (no update).
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $NF); print $NF }' | sort)
expected=$(printf '%s\n' usr/bin/boardsim usr/bin/mkupfw usr/bin/upctl \
  usr/share/man/man1/boardsim.1 usr/share/man/man1/mkupfw.1 usr/share/man/man1/upctl.1)
[[ $files == "$expected" ]] || fail "the package holds:"$'\n'"$files"

root=$scratch/root
dpkg-deb -x "$deb" "$root"
bin=$root/usr/bin
for program in mkupfw boardsim upctl; do
  [[ -x $bin/$program ]] || fail "$program is not executable"
  out=$("$bin/$program" --version) || fail "$program --version failed"
  [[ $out == "$program $version" ]] || fail "$program --version said: $out"
  status=0
  "$bin/$program" --no-such-option >/dev/null 2>"$scratch/err" || status=$?
  [[ $status == 2 ]] || fail "$program with a wrong option: status $status"
  grep -qx "$program: .* (see '$program --help')" "$scratch/err" ||
    fail "$program usage error: $(cat "$scratch/err")"
  page=$root/usr/share/man/man1/$program.1
  head -1 "$page" | grep -q "^\.TH ${program^^} 1 " || fail "$page has no title line"
  grep -q "^$program \\\\- " "$page" || fail "$page has no NAME line"
done

# A rehearsal with nothing but the package's programs.
board=$scratch/board
"$bin/boardsim" create "$board" >/dev/null || fail "boardsim create failed"
family=$(sed -n 's/^fs1=.*ver:0x\([0-9a-f]\{2\}\).*/\1/p' <<<"$("$bin/boardsim" env "$board")")
release=$((16#$family)).9.1.3
"$bin/boardsim" payload -o "$scratch/kernel.img" --name "kernel $release" --size 300K
"$bin/boardsim" payload -o "$scratch/rootfs.img" --name "rootfs $release" --size 1M
mkdir -p "$board/root/dev/shm"
"$bin/mkupfw" -o "$board/root/dev/shm/upfw.bin" --ai-mask 0x1 \
  "ker:$release:$scratch/kernel.img" "fs:$release:$scratch/rootfs.img" || fail "mkupfw failed"
status=0
UPDATE_BOARD=$board "$bin/upctl" check --json /dev/shm/upfw.bin >"$scratch/check.json" \
  2>"$scratch/check.err" || status=$?
[[ $status == 0 ]] || fail "upctl check: status $status: $(cat "$scratch/check.json" "$scratch/check.err")"
grep -q '"ok": *true' "$scratch/check.json" || fail "upctl check: $(cat "$scratch/check.json")"
# The package's upctl under another name is the update tool, and a host
# build acts only on simulated boards: without UPDATE_BOARD every command
# is refused in one line before it looks at anything (only commands that
# would merely read are tried here, and in the scratch folder).
refusal="UPDATE_BOARD is not set: this build acts only on simulated boards (UPDATE_BOARD=DIR)"
cp "$bin/upctl" "$scratch/update"
for command in "update -l $board/root/dev/shm/upfw.bin" "update --help" "upctl status" \
  "upctl check $board/root/dev/shm/upfw.bin"; do
  read -r name args <<<"$command"
  [[ $name == update ]] && program=$scratch/update || program=$bin/upctl
  status=0
  # shellcheck disable=SC2086 # the arguments are words
  (cd "$scratch" && env -u UPDATE_BOARD "$program" $args) >"$scratch/out" 2>"$scratch/err" ||
    status=$?
  [[ $status != 0 ]] || fail "$command without UPDATE_BOARD succeeded"
  [[ ! -s $scratch/out ]] || fail "$command without UPDATE_BOARD printed: $(cat "$scratch/out")"
  [[ $(cat "$scratch/err") == "$refusal" ]] ||
    fail "$command without UPDATE_BOARD said: $(cat "$scratch/err")"
done
echo "package test: $(basename "$deb") unpacked and run"
