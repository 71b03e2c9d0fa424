#!/usr/bin/env bash
# Checks that the code follows .clang-format (its include order too), that
# every folder includes only from the folders below it, and that it passes
# .clang-tidy.
#   scripts/check-style.sh                  all of it
#   scripts/check-style.sh --fast           format and dependencies: seconds,
#                                           no build needed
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
# may include from its own folder and from the folders listed here.
declare -A allowed=(
  [cli]="upgrade gate parts env image common platform"
  [ctl]="upgrade gate parts env image common platform"
  [upgrade]="parts image common platform"
  [gate]="parts env image common platform"
  [parts]="env common platform"
  [env]="common platform"
  [image]="common platform"
  [common]="platform"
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
    ;;
  --tidy)
    shift
    check_tidy "$@"
    ;;
  "")
    check_format
    check_dependencies
    check_tidy
    ;;
  *)
    echo "usage: scripts/check-style.sh [--fast | --tidy [FILE...]]" >&2
    exit 2
    ;;
esac
