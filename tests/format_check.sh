#!/usr/bin/env bash
# scripts/format.sh --check names every tracked source it would change, a file
# whose name git quotes (café.cpp) included, a C or C++ file of any ending in
# any folder, and one below a .clang-format of its own (the root's style
# holds everywhere), and passes a formatted tree.
# Usage: tests/format_check.sh <source dir>   (exit 77: no clang-format 14)
set -euo pipefail

source_dir=$1
command -v "${MURVEL_CLANG_FORMAT:-clang-format-14}" >/dev/null || exit 77
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/scripts" "$work/src"
cp "$source_dir/scripts/format.sh" "$work/scripts/"
cp "$source_dir/.clang-format" "$work/"
printf 'int f() { return 1; }\n' >"$work/src/plain.cpp"
cd "$work"
git init -q . && git add -A

bash scripts/format.sh --check >out 2>&1 || { echo "FAIL a formatted tree:"; cat out; exit 1; }
printf 'int  g( ){return 2;}\n' >"$work/src/café.cpp"
git add -A
rc=0
bash scripts/format.sh --check >out 2>&1 || rc=$?
if [ $rc -ne 1 ] || ! grep -qF 'src/café.cpp (formatted)' out; then
  echo "FAIL an unformatted café.cpp (exit $rc):"; cat out; exit 1
fi
git rm -q --cached "src/café.cpp" && rm "src/café.cpp"

# expect_unformatted <label> <file>: the check fails and names the file.
expect_unformatted() {
  local rc=0
  git add -A
  bash scripts/format.sh --check >out 2>&1 || rc=$?
  if [ $rc -ne 1 ] || ! grep -qF "$2 (formatted)" out; then
    echo "FAIL $1 (exit $rc):"; cat out; exit 1
  fi
  git rm -q -r --cached "$(dirname "$2")" && rm -rf "$(dirname "$2")"
}
mkdir -p "$work/parts" && printf 'int  h( ){return 3;}\n' >"$work/parts/table.inc"
expect_unformatted "a tracked .inc" parts/table.inc
mkdir -p "$work/vendor" && printf 'DisableFormat: true\n' >"$work/vendor/.clang-format"
printf 'int  k( ){return 4;}\n' >"$work/vendor/k.cpp"
expect_unformatted "a file below a .clang-format that turns formatting off" vendor/k.cpp
bash scripts/format.sh --check >out 2>&1 || { echo "FAIL the formatted tree again:"; cat out; exit 1; }
echo "ok   format check"
