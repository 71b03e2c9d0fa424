#!/usr/bin/env bash
# Rewrites the figures of doc/benchmarks.md, between its markers, from the
# output the benchmarks left in a folder (one NAME.txt for each benchmark, in
# the order given), with the machine they were measured on:
#   scripts/bench-page.sh OUTPUT_DIR NAME...
# scripts/bench.sh calls it after its run.
set -euo pipefail
cd "$(dirname "$0")/.."
out=$1
shift
page=doc/benchmarks.md
begin='<!-- benchmarks:begin -->'
end='<!-- benchmarks:end -->'
if ! grep -qxF "$begin" "$page" || ! grep -qxF "$end" "$page"; then
  echo "bench-page: $page lacks the lines $begin and $end" >&2
  exit 1
fi
cpu=$(sed -n 's/^model name[[:space:]]*:[[:space:]]*//p' /proc/cpuinfo | head -1)
[[ -n $cpu ]] || cpu=$(uname -m)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
if [[ -n $(git status --porcelain --untracked-files=no 2>/dev/null) ]]; then
  commit="$commit with changes in the work tree"
fi
figures=$(mktemp)
trap 'rm -f "$figures"' EXIT
{
  echo
  echo "Measured by \`scripts/bench.sh\` on $(date -u '+%Y-%m-%d %H:%M UTC'), commit $commit."
  echo "Machine: $cpu, $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)" \
    "at the start, Linux $(uname -r)."
  for name in "$@"; do
    echo
    echo "### \`$name\`"
    echo
    echo '```text'
    # Terminal colours and trailing blanks do not belong in the page.
    sed -e 's/\x1b\[[0-9;]*m//g' -e 's/[[:space:]]*$//' "$out/$name.txt"
    echo '```'
  done
  echo
} >"$figures"
tmp=$(mktemp "$page.XXXXXX")
awk -v begin="$begin" -v end="$end" -v figures="$figures" '
  $0 == begin { print; while ((getline line < figures) > 0) print line; skipping = 1; next }
  $0 == end { skipping = 0 }
  !skipping { print }
' "$page" >"$tmp"
chmod 0644 "$tmp"
mv "$tmp" "$page"
echo "bench-page: $page rewritten"
