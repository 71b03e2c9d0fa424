#!/usr/bin/env bash
# Checks that the code follows .clang-format and passes .clang-tidy.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run --Werror "${sources[@]}"
echo "clang-format: ${#sources[@]} files clean"

# clang-tidy over the product and tool sources (tests follow the format only).
mapfile -t tidy < <(git ls-files 'cli/*.cpp' 'image/*.cpp' 'env/*.cpp' 'parts/*.cpp' \
  'gate/*.cpp' 'upgrade/*.cpp' 'common/*.cpp' 'platform/*.cpp' 'sim/*.cpp' 'tools/*.cpp' |
  grep -v '_test\.cpp$')
[[ -f build/release/compile_commands.json ]] || scripts/build.sh release
printf '%s\n' "${tidy[@]}" | xargs -P "$(nproc)" -n 4 clang-tidy -p build/release --quiet --extra-arg=-Wno-unknown-warning-option --extra-arg=-Wno-ignored-optimization-argument \
  --warnings-as-errors='*' 2>/dev/null
echo "clang-tidy: ${#tidy[@]} files clean"
