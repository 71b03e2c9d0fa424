#!/usr/bin/env bash
# Counts the guest instructions an armhf program executes on the Cortex-A7
# model: builds the qemu plugin of bench/qemu/ with the host's compiler into
# the build tree, runs the program under qemu-arm with it and prints the
# plugin's line:
#   insn-count: pid=PID total=N vcpu0=N [vcpu1=N ...] [marks=M,M,...]
# (one line per guest process: a forked child prints its own). The
# program's own output and exit status pass through; the status is the
# program's.
#
# Usage: scripts/insn-count.sh [--mark NUM] [--inline] [--out FILE] [--] PROGRAM [ARG...]
#   --mark NUM  record the running total at each call of the syscall NUM
#   --inline    one shared counter in generated code (faster; exact for a
#               single-threaded program only)
#   --out FILE  append the line(s) to FILE as well
# Environment: UPDATE_INSN_BUILD, the plugin's folder (default
# build/qemu-plugin); UPDATE_QEMU_PLUGIN_API, the plugin API version to
# declare (default that of qemu 7.2, the emulator Debian 12 ships);
# UPDATE_QEMU_CPU (default cortex-a7). The emulator is Debian's dynamically
# linked qemu-arm (package qemu-user): the static one loads no plugins.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
mark=
inline=
out=
while (($#)); do
  case $1 in
    --mark) mark=${2:?--mark needs a number}; shift 2 ;;
    --inline) inline=1; shift ;;
    --out) out=${2:?--out needs a file}; shift 2 ;;
    --) shift; break ;;
    -*) echo "insn-count: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if (($# == 0)); then
  echo "usage: scripts/insn-count.sh [--mark NUM] [--inline] [--out FILE] [--] PROGRAM [ARG...]" >&2
  exit 2
fi
if ! command -v qemu-arm >/dev/null; then
  echo "insn-count: qemu-arm is missing (Debian's qemu-user)" >&2
  exit 1
fi

build=${UPDATE_INSN_BUILD:-$root/build/qemu-plugin}
plugin=$build/libinsn_count.so
source=$root/bench/qemu/insn_count.c
api=${UPDATE_QEMU_PLUGIN_API:-1}
stamp=$build/api-version
if [[ ! -f $plugin || $source -nt $plugin || $(cat "$stamp" 2>/dev/null) != "$api" ]]; then
  mkdir -p "$build"
  ${CC:-cc} -O2 -Wall -Wextra -Werror -shared -fPIC -DINSN_PLUGIN_API_VERSION="$api" \
    -o "$plugin.tmp" "$source" -lpthread
  mv "$plugin.tmp" "$plugin"
  echo "$api" >"$stamp"
fi

lines=$(mktemp)
trap 'rm -f "$lines"' EXIT
args="$plugin,outfile=$lines"
[[ -n $mark ]] && args+=",mark=$mark"
[[ -n $inline ]] && args+=",inline=on"
status=0
qemu-arm -L /usr/arm-linux-gnueabihf -cpu "${UPDATE_QEMU_CPU:-cortex-a7}" -plugin "$args" "$@" ||
  status=$?
if [[ ! -s $lines ]]; then
  echo "insn-count: the plugin wrote no count (did qemu-arm load it?)" >&2
  exit 1
fi
cat "$lines"
[[ -n $out ]] && cat "$lines" >>"$out"
exit "$status"
