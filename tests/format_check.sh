#!/usr/bin/env bash
# scripts/format.sh --check names every tracked source it would change, a file
# whose name git quotes (café.cpp) included, and passes a formatted tree.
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
echo "ok   format check"
