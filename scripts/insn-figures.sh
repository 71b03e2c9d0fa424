#!/usr/bin/env bash
# Guest instruction counts on the Cortex-A7 model (scripts/insn-count.sh),
# for the armhf build in BUILD (default build/target, made by
# scripts/target.sh):
#   - update -u's verification step for the 64 MiB benchmark image, without
#     a key (the CRC pass) and with one (the signature's pass and the CRC
#     verification after it), each per payload byte, with and without the
#     pieces' tags, and the checks of every piece the writer makes before
#     using it: signature_bench runs each stretch once between two marks;
#   - the floor of the signed pass: libcrypto's SHA-256 of the same bytes
#     and the portable CRC-32 of every payload, alone (digest_floor);
#   - a whole update -u of the same payloads on a fresh simulated board,
#     without a key and with one (the counts include the simulated board's
#     own work: its flash and files are code in the same process).
# First the counter counts a program whose counts are known
# (bench/qemu/insn_count_check.c), built with the cross compiler, and the
# script fails if it counts wrong. Counts are deterministic: one run each. Boards, payloads and images are
# made by the armhf boardsim and mkupfw under qemu-arm-static, in a
# temporary folder.
# Usage: scripts/insn-figures.sh [--upgrades-only] [BUILD]
#   --upgrades-only  only the whole update -u runs (for a build without the
#                    benchmarks' marks, such as an older commit's)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
upgrades_only=
if [[ ${1:-} == --upgrades-only ]]; then
  upgrades_only=1
  shift
fi
build=$(cd "${1:-$root/build/target}" && pwd)
bin=$build/bin
count=$root/scripts/insn-count.sh
# The counter plugin is built into the same build tree.
export UPDATE_INSN_BUILD=${UPDATE_INSN_BUILD:-$build/qemu-plugin}
qemu=(qemu-arm-static -L /usr/arm-linux-gnueabihf)
# A syscall number no kernel has (ARM's and x86-64's stay below 1000): each
# call fails with ENOSYS and the counter records its running total.
mark=32749

programs=(update boardsim mkupfw)
[[ -z $upgrades_only ]] && programs+=(signature_bench digest_floor)
for program in "${programs[@]}"; do
  if [[ ! -x $bin/$program ]]; then
    echo "insn-figures: $bin/$program is missing" >&2
    exit 1
  fi
done
work=$(mktemp -d /tmp/insn-figures-XXXXXX)
trap 'rm -rf "$work"' EXIT

field() { # field NAME LINE: the value of NAME=VALUE in LINE
  local value
  value=$(grep -o " $1=[^ ]*" <<<"$2") || {
    echo "insn-figures: no $1 in: $2" >&2
    return 1
  }
  echo "${value#* "$1"=}"
}
per_byte() { awk -v n="$1" -v b="$2" 'BEGIN { printf "%.2f", n / b }'; }

# within LOW HIGH VALUE WHAT: fails unless LOW <= VALUE <= HIGH.
within() {
  if (($3 < $1 || $3 > $2)); then
    echo "insn-figures: the counter is wrong: $4 is $3, not within $1..$2" >&2
    exit 1
  fi
}

# The counter on known work.
${CROSS_CC:-arm-linux-gnueabihf-gcc} -O2 -Wall -Wextra -Werror -o "$work/insn_count_check" \
  "$root/bench/qemu/insn_count_check.c" -lpthread
"$count" --mark "$mark" --out "$work/check.count" "$work/insn_count_check" "$mark" >/dev/null
# Two lines: the child's, then the parent's (which waits for the child).
within 2 2 "$(grep -c '^insn-count:' "$work/check.count")" "the number of lines"
child=$(head -1 "$work/check.count")
parent=$(tail -1 "$work/check.count")
IFS=, read -ra marks <<<"$(field marks "$parent")"
within 4 4 "${#marks[@]}" "the number of marks"
# (The two stretches differ by the loops' lengths and the loading of their
# constants.)
within 400000 400008 $(((marks[3] - marks[2]) - (marks[1] - marks[0]))) \
  "the second marked stretch less the first"
within 800000 802000 "$(field vcpu1 "$parent")" "the second thread's count"
within 200000 205000 "$(field total "$child")" "the forked child's count"

echo "insn-figures: the counter counted a known program right"
echo "insn-figures: guest instructions on the ${UPDATE_QEMU_CPU:-cortex-a7} model (qemu-arm and" \
  "bench/qemu's counter)"

# The verification step, stretch by stretch.
if [[ -z $upgrades_only ]]; then
  "$count" --mark "$mark" --out "$work/bench.count" "$bin/signature_bench" --mark "$mark" \
    >"$work/bench.out"
  line=$(grep '^insn-count:' "$work/bench.count")
  IFS=, read -ra marks <<<"$(field marks "$line")"
  names=$(sed -n 's/^signature_bench: marked stretches: \([^;]*\);.*/\1/p' "$work/bench.out")
  read -ra stretches <<<"$names"
  if ((${#stretches[@]} == 0 || ${#marks[@]} != 2 * ${#stretches[@]})); then
    echo "insn-figures: signature_bench gave ${#marks[@]} marks for ${#stretches[@]} stretches: $line" >&2
    exit 1
  fi
  declare -A count_of
  for i in "${!stretches[@]}"; do
    count_of[${stretches[i]}]=$((marks[2 * i + 1] - marks[2 * i]))
  done
  payload=$(field payload "$(grep '^signature_bench: marked' "$work/bench.out")")
  row() { # row LABEL COUNT
    printf '    %-58s %12d  %6s per payload byte\n' "$1" "$2" "$(per_byte "$2" "$payload")"
  }
  unsigned=${count_of[unsigned-crc]}
  unsigned_bare=${count_of[unsigned-crc-untagged]}
  signed=$((count_of[signature-pass] + count_of[crc-after]))
  signed_bare=$((count_of[signature-pass-untagged] + count_of[crc-after-untagged]))
  keyed_checks=${count_of[piece-checks-keyed]}
  crc_checks=${count_of[piece-checks-crc]}
  printf '  verification step, 64 MiB image (%d payload bytes):\n' "$payload"
  row "unsigned (no key): CRC-32 of every payload, with tags" "$unsigned"
  row "                   the same without the tags" "$unsigned_bare"
  row "signed (a key): signature pass + CRC verification, with tags" "$signed"
  row "                the same without the tags" "$signed_bare"
  printf '      of the signed step with tags: the one pass %d, the CRC verification after it %d\n' \
    "${count_of[signature-pass]}" "${count_of[crc-after]}"
  row "the writer's checks of every piece, with a key (Poly1305)" "$keyed_checks"
  row "the writer's checks of every piece, without a key (CRC-32)" "$crc_checks"
  row "the proof with a key: tags in the pass + the checks" \
    $((signed - signed_bare + keyed_checks))
  row "the proof without a key: tags in the pass + the checks" \
    $((unsigned - unsigned_bare + crc_checks))

  # The floor of the signed pass: SHA-256 and the portable CRC-32 alone.
  "$count" --mark "$mark" --out "$work/floor.count" "$bin/digest_floor" --mark "$mark" \
    >"$work/floor.out"
  line=$(grep '^insn-count:' "$work/floor.count")
  IFS=, read -ra marks <<<"$(field marks "$line")"
  if ((${#marks[@]} != 4)); then
    echo "insn-figures: digest_floor gave ${#marks[@]} marks, not 4: $line" >&2
    exit 1
  fi
  sha=$((marks[1] - marks[0]))
  crc=$((marks[3] - marks[2]))
  floor=$((sha + crc))
  printf '  the signed pass against its floor (the same bytes, in memory):\n'
  row "SHA-256 (libcrypto) of the signed bytes" "$sha"
  row "portable CRC-32 of every payload" "$crc"
  printf '    signed step without the tags / floor: %s; with the tags: %s\n' \
    "$(awk -v a="$signed_bare" -v b="$floor" 'BEGIN { printf "%.3fx", a / b }')" \
    "$(awk -v a="$signed" -v b="$floor" 'BEGIN { printf "%.3fx", a / b }')"
fi

# Whole upgrades: the payloads of upgrade_bench's 64 MiB image.
(
  cd "$work"
  "${qemu[@]}" "$bin/boardsim" payload -o ker.bin --name "kernel bench" --size 3584K
  "${qemu[@]}" "$bin/boardsim" payload -o fs.bin --name "rootfs bench" --size 38M
  "${qemu[@]}" "$bin/boardsim" payload -o ai.bin --name "ai bench" --size 23040K
  "${qemu[@]}" "$bin/mkupfw" --keygen bench >/dev/null
)
payload=$(($(stat -c %s "$work/ker.bin") + $(stat -c %s "$work/fs.bin") + $(stat -c %s "$work/ai.bin")))
printf '  whole update -u on a simulated board, 64 MiB image (%d payload bytes):\n' "$payload"
for keyed in no yes; do
  board=$work/board-$keyed
  create=()
  sign=()
  if [[ $keyed == yes ]]; then
    create=(--key "$work/bench.pub")
    sign=(--sign "$work/bench.key")
  fi
  "${qemu[@]}" "$bin/boardsim" create "$board" "${create[@]}" >/dev/null
  mkdir -p "$board/root/dev/shm"
  "${qemu[@]}" "$bin/mkupfw" -o "$board/root/dev/shm/upfw.bin" "${sign[@]}" --ai-mask 1 \
    "ker:45.9.1.3:$work/ker.bin" "fs:45.9.1.3:$work/fs.bin" "ai:45.9.1.3:$work/ai.bin" >/dev/null
  if ! UPDATE_BOARD=$board "$count" --out "$work/update-$keyed.count" "$bin/update" \
    -u /dev/shm/upfw.bin >"$work/update-$keyed.out" 2>&1; then
    echo "insn-figures: update -u failed on $board:" >&2
    tail -5 "$work/update-$keyed.out" >&2
    exit 1
  fi
  total=$(field total "$(grep '^insn-count:' "$work/update-$keyed.count")")
  label="without a key"
  [[ $keyed == yes ]] && label="with a key (signed image)"
  printf '    %-26s %12d  %6s per payload byte\n' "$label" "$total" "$(per_byte "$total" "$payload")"
done
