#!/usr/bin/env bash
# Formats the project's C and C++ sources with clang-format 14 (Debian 12's,
# installed by scripts/install-deps.sh) and the committed .clang-format.
# Usage: scripts/format.sh [--check] [files...]
# The sources are every tracked *.cpp, *.hpp, *.c and *.h under src/, tests/,
# fuzz/, bench/ and cmake/ (or the files given). --check changes nothing: it
# names each file that is not formatted, with the lines that would change, and
# exits 1 if there is one.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# One formatter version for everyone: another version formats differently.
FORMAT="${MURVEL_CLANG_FORMAT:-clang-format-14}"
if ! command -v "$FORMAT" >/dev/null; then
  echo "$FORMAT not found (Debian package clang-format-14: scripts/install-deps.sh)" >&2
  exit 1
fi

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files -- 'src/*' 'tests/*' 'fuzz/*' 'bench/*' 'cmake/*' |
                       grep -E '\.(cpp|hpp|c|h)$')
fi
if [ "${#files[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$check" -eq 0 ]; then
  "$FORMAT" -i --style=file -- "${files[@]}"
  exit 0
fi
# One formatter process finds the files to fix; each is then shown as a diff.
mapfile -t unformatted < <("$FORMAT" --dry-run -Werror --ferror-limit=1 --style=file -- "${files[@]}" 2>&1 |
                           sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*clang-format-violations.*$/\1/p' | sort -u)
if [ "${#unformatted[@]}" -gt 0 ]; then
  for file in "${unformatted[@]}"; do
    "$FORMAT" --style=file -- "$file" | diff -u --label "$file" --label "$file (formatted)" "$file" - >&2 || true
  done
  echo "${#unformatted[@]} file(s) not formatted: run scripts/format.sh" >&2
  exit 1
fi
