#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from what clang-format makes of it,
# and names the files. Run `clang-format -i FILE` to mend one.
set -euo pipefail
cd "$1"
if ! command -v clang-format >/dev/null 2>&1; then
  echo "format: clang-format is not installed (scripts/deps installs it)"
  exit 1
fi
mapfile -t files < <(git ls-files -co --exclude-standard '*.cpp' '*.h' '*.c' | grep -v '^build/')
# One clang-format run over all files; its warnings name the files that differ.
mapfile -t bad < <(clang-format --dry-run -Werror "${files[@]}" 2>&1 | sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: .*clang-format-violations.*/\1/p' | sort -u)
if [ ${#bad[@]} -gt 0 ]; then
  printf 'format: not formatted: %s\n' "${bad[@]}"
  exit 1
fi
echo "format: ${#files[@]} files formatted"
