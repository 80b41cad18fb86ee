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
  # NUL-separated: git quotes a name with unusual bytes (café.cpp) in its
  # line-by-line listing, and the quoted name would match no pattern here.
  mapfile -d '' -t files < <(git ls-files -z -- 'src/*' 'tests/*' 'fuzz/*' 'bench/*' 'cmake/*' |
                             grep -zE '\.(cpp|hpp|c|h)$')
fi
if [ "${#files[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$check" -eq 0 ]; then
  "$FORMAT" -i --style=file -- "${files[@]}"
  exit 0
fi
# One formatter process finds the files to fix; each is then shown as a diff.
# Any other failure of the formatter (a broken .clang-format, a file it cannot
# read) fails the check with the formatter's own message.
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
status=0
"$FORMAT" --dry-run -Werror --ferror-limit=1 --style=file -- "${files[@]}" >"$report" 2>&1 || status=$?
mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*clang-format-violations.*$/\1/p' "$report" | sort -u)
if [ "$status" -ne 0 ] && [ "${#unformatted[@]}" -eq 0 ]; then
  head -n 20 "$report" >&2
  echo "$FORMAT failed (exit status $status)" >&2
  exit 1
fi
if [ "${#unformatted[@]}" -gt 0 ]; then
  for file in "${unformatted[@]}"; do
    formatted="$("$FORMAT" --style=file -- "$file")" || { echo "$FORMAT failed on $file" >&2; exit 1; }
    printf '%s\n' "$formatted" | diff -u --label "$file" --label "$file (formatted)" "$file" - >&2 || true
  done
  grep ': error: ' "$report" | grep -v 'clang-format-violations' | head -n 20 >&2 || true
  echo "${#unformatted[@]} file(s) not formatted: run scripts/format.sh" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  head -n 20 "$report" >&2
  echo "$FORMAT failed (exit status $status)" >&2
  exit 1
fi
