#!/usr/bin/env bash
# Formats the project's C and C++ sources with clang-format 14 (Debian 12's,
# installed by scripts/install-deps.sh) and the committed .clang-format.
# Usage: scripts/format.sh [--check] [files...]
# The sources are every tracked C and C++ file of the repository, whatever its
# folder, by its ending (.c .cc .cpp .cxx .c++ .h .hh .hpp .hxx .h++ .inc .inl
# .ipp .tpp .tcc .ixx .cppm), or the files given. Every file is held to the
# root's .clang-format alone: a .clang-format further down would otherwise
# take its place for its folder (one saying `DisableFormat: true` turns the
# check off there). --check changes nothing: it names each file that is not
# formatted, with the lines that would change, and exits 1 if there is one.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
# One formatter version for everyone: another version formats differently.
FORMAT="${MURVEL_CLANG_FORMAT:-clang-format-14}"
STYLE="--style=file:$ROOT/.clang-format"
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
  mapfile -d '' -t files < <(git ls-files -z |
                             grep -zE '\.(c|cc|cpp|cxx|c\+\+|h|hh|hpp|hxx|h\+\+|inc|inl|ipp|tpp|tcc|ixx|cppm)$' || true)
fi
if [ "${#files[@]}" -eq 0 ]; then
  exit 0
fi

if [ "$check" -eq 0 ]; then
  "$FORMAT" -i "$STYLE" -- "${files[@]}"
  exit 0
fi
# One formatter process finds the files to fix; each is then shown as a diff.
# Any other failure of the formatter (a broken .clang-format, a file it cannot
# read) fails the check with the formatter's own message.
report="$(mktemp)"
trap 'rm -f "$report"' EXIT
status=0
"$FORMAT" --dry-run -Werror --ferror-limit=1 "$STYLE" -- "${files[@]}" >"$report" 2>&1 || status=$?
mapfile -t unformatted < <(sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: .*clang-format-violations.*$/\1/p' "$report" | sort -u)
if [ "$status" -ne 0 ] && [ "${#unformatted[@]}" -eq 0 ]; then
  head -n 20 "$report" >&2
  echo "$FORMAT failed (exit status $status)" >&2
  exit 1
fi
if [ "${#unformatted[@]}" -gt 0 ]; then
  for file in "${unformatted[@]}"; do
    formatted="$("$FORMAT" "$STYLE" -- "$file")" || { echo "$FORMAT failed on $file" >&2; exit 1; }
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
