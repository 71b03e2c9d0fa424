#!/usr/bin/env bash
# Checks that the code follows .clang-format (its include order too), that
# every folder includes only from the folders below it, that no result code
# is written as a number outside its table, and that it passes .clang-tidy.
#   scripts/check-style.sh                  all of it
#   scripts/check-style.sh --fast           format, dependencies and result
#                                           codes: seconds, no build needed
#   scripts/check-style.sh --tidy [FILE...] clang-tidy only, over the named
#                                           files (those of them that it checks)
#                                           or, without names, over all of them
# clang-tidy reads the release build's compile database, and configures that
# build when it has none. UPDATE_JOBS caps its parallel runs (default: every
# core).
set -euo pipefail
cd "$(dirname "$0")/.."

# The product folders: their sources pass clang-tidy (tests follow the format
# only). .clang-tidy's HeaderFilterRegex names the same folders.
product_folders=(cli ctl report upgrade gate parts env image common platform sim tools)

check_format() {
  local sources
  mapfile -t sources < <(git ls-files '*.cpp' '*.h')
  clang-format --dry-run --Werror "${sources[@]}"
  echo "clang-format: ${#sources[@]} files clean"
}

# Dependencies point down only. The product code of each folder (not its
# tests: *_test.cpp, and test headers such as *_test.h or *_test_board.h)
# may include from its own folder and from the folders listed here. From the
# top: cli and ctl, then upgrade and gate, parts, env and image, report (the
# upgrade log, result messages, journal and progress file), the platform
# seam; common's plain helpers use nothing.
declare -A allowed=(
  [cli]="upgrade gate parts env image report common platform"
  [ctl]="upgrade gate parts env image report common platform"
  [upgrade]="parts image report common platform"
  [gate]="parts env image report common platform"
  [parts]="env report common platform"
  [env]="common platform"
  [image]="common platform"
  [report]="common platform"
  [common]=""
  [platform]=""
  [sim]="common platform"
  [tools]="image common platform"
)
# Single files that may include from one more folder: the program's
# composition root (its choice of platform, which may open a simulated board,
# and the one main of update and upctl), and the environment store's test
# program, which opens a simulated board.
declare -A allowed_in_file=(
  [cli/select_platform.cpp]="sim"
  [cli/main.cpp]="ctl"
  [env/env_tool_main.cpp]="sim"
)

check_dependencies() {
  local dependency_errors=0 checked=0 folder file product permitted line text included
  for folder in "${!allowed[@]}"; do
    mapfile -t product < <(git ls-files "$folder/*.cpp" "$folder/*.h" |
      grep -Ev '_test\.cpp$|_test[^/]*\.h$' || true)
    for file in "${product[@]}"; do
      checked=$((checked + 1))
      permitted=" $folder ${allowed[$folder]} ${allowed_in_file[$file]:-} "
      while IFS=: read -r line text; do
        included=${text#*\"}
        included=${included%%\"*}
        if [[ $permitted != *" ${included%%/*} "* ]]; then
          echo "check-style: $file:$line: includes \"$included\"; $folder/ may include only" \
            "from:$(printf ' %s/' $permitted)" >&2
          dependency_errors=$((dependency_errors + 1))
        fi
      done < <(grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[^"/]+/' "$file" || true)
    done
  done
  if ((dependency_errors > 0)); then
    echo "check-style: $dependency_errors include(s) against the dependency order" >&2
    return 1
  fi
  echo "dependencies: $checked product files include only from the folders below them"
}

# The result codes are named once, in common/result_codes.h: a return, a
# comparison or an assignment of a result in the product code of the folders
# that produce and judge them does not write one of the table's values as a
# number (0 and -1, every operation's success and failure, excepted).
check_result_codes() {
  python3 - <<'PY'
import re, subprocess, sys
header = open('common/result_codes.h', encoding='utf-8').read()
values = {}
for m in re.finditer(r'constexpr (?:int|uint32_t) (k\w+) = (-?(?:0x[0-9A-Fa-f]+|\d+));', header):
    values[int(m.group(2), 0)] = m.group(1)
# 0 and -1 are every operation's success and failure, not the table's own.
generic = {0, -1}
codes = {v: n for v, n in values.items() if v not in generic}
bits = {int(m.group(2), 0) for m in re.finditer(r'constexpr uint32_t (k\w+) = (0x[0-9A-Fa-f]+);', header)}
lit = r'(-?\s*(?:0x[0-9A-Fa-f]+|\d+))\b'
result = r'(?:\b(?:r|rc|ret|result|code|status|\w+_code|\w+_result)|->code|\.code)'
patterns = [
    ('return', re.compile(r'\breturn\s+(?:[\w>.-]+\s*=\s*)?' + lit + r'\s*;')),
    ('comparison', re.compile(result + r'\s*[!=]=\s*' + lit)),
    ('comparison', re.compile(lit + r'\s*[!=]=\s*' + result)),
    ('assignment', re.compile(result + r'\s*=\s*' + lit + r'\s*;')),
]
folders = ['cli', 'ctl', 'upgrade', 'gate', 'parts', 'image']
files = subprocess.run(['git', 'ls-files'] + [f'{d}/*.cpp' for d in folders] + [f'{d}/*.h' for d in folders],
                       capture_output=True, text=True, check=True).stdout.split()
files = [f for f in files if not re.search(r'_test\.cpp$|_test[^/]*\.h$', f)]
errors = 0
for path in files:
    for number, line in enumerate(open(path, encoding='utf-8'), 1):
        code = line.split('//', 1)[0]
        code = re.sub(r'"(?:\\.|[^"\\])*"', '""', code)
        code = re.sub(r"'(?:\\.|[^'\\])*'", "''", code)
        for kind, pattern in patterns:
            for m in pattern.finditer(code):
                value = int(m.group(1).replace(' ', ''), 0)
                if value not in codes:
                    continue
                # The step codes, 18 and 255 are plain small numbers (a bank,
                # an exit status) elsewhere: only the engine's results are
                # those codes.
                if 0 < value and value not in bits and not path.startswith('upgrade/'):
                    continue
                print(f'check-style: {path}:{number}: the result code {m.group(1).strip()} written as a number '
                      f'in a {kind}; use {codes[value]} (common/result_codes.h)', file=sys.stderr)
                errors += 1
if errors:
    print(f'check-style: {errors} result code(s) written as numbers', file=sys.stderr)
    sys.exit(1)
print(f'result codes: {len(files)} product files name them (common/result_codes.h)')
PY
}

# The sources clang-tidy checks: every product .cpp but the tests.
tidy_sources() {
  local patterns=() folder
  for folder in "${product_folders[@]}"; do
    patterns+=("$folder/*.cpp")
  done
  git ls-files "${patterns[@]}" | grep -v '_test\.cpp$' || true
}

# Each group of files is checked by one clang-tidy whose whole output is
# printed at once when it fails, so that parallel runs do not mix their
# diagnostics and every failure shows them.
tidy_files() {
  local out
  if ! out=$(clang-tidy -p build/release --quiet --extra-arg=-Wno-unknown-warning-option \
    --extra-arg=-Wno-ignored-optimization-argument --warnings-as-errors='*' "$@" 2>&1); then
    printf 'clang-tidy: failed on %s\n%s\n' "$*" "$out" >&2
    return 1
  fi
}
export -f tidy_files

# Whether clang-tidy checks a source: a product folder's .cpp, not a test.
tidy_checks() {
  local folder
  [[ $1 == *.cpp && $1 != *_test.cpp && -f $1 ]] || return 1
  for folder in "${product_folders[@]}"; do
    [[ $1 != "$folder"/* ]] || return 0
  done
  return 1
}

# clang-tidy over the named files that it checks (a header stands for the
# source of the same name beside it), or over all of them.
check_tidy() {
  local selected=() file source
  if (($# == 0)); then
    mapfile -t selected < <(tidy_sources)
  else
    declare -A seen=()
    for file in "$@"; do
      source=${file#./}
      [[ $source != *.h ]] || source=${source%.h}.cpp
      if [[ -z ${seen[$source]:-} ]] && tidy_checks "$source"; then
        seen[$source]=1
        selected+=("$source")
      fi
    done
  fi
  if ((${#selected[@]} == 0)); then
    echo "clang-tidy: no file to check"
    return 0
  fi
  [[ -f build/release/compile_commands.json ]] ||
    cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release >/dev/null
  if ! printf '%s\n' "${selected[@]}" |
    xargs -P "${UPDATE_JOBS:-$(nproc)}" -n 4 bash -c 'tidy_files "$@"' _; then
    echo "clang-tidy: the diagnostics above fail the check" >&2
    return 1
  fi
  echo "clang-tidy: ${#selected[@]} files clean"
}

case "${1:-}" in
  --fast)
    (($# == 1)) || { echo "usage: scripts/check-style.sh --fast" >&2; exit 2; }
    check_format
    check_dependencies
    check_result_codes
    ;;
  --tidy)
    shift
    check_tidy "$@"
    ;;
  "")
    check_format
    check_dependencies
    check_result_codes
    check_tidy
    ;;
  *)
    echo "usage: scripts/check-style.sh [--fast | --tidy [FILE...]]" >&2
    exit 2
    ;;
esac
