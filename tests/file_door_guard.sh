#!/usr/bin/env bash
# The file door's guard (src/murvel/core/file_door_guard.hpp, force-included
# into every file of the layers) stops the build at a direct call past the
# door however it is spelled, lets the door and its named exceptions
# through, and leaves names that only look alike alone.
# Usage: tests/file_door_guard.sh <source dir> <c++ compiler>
# (exit 77 under clang, where the guard is empty: the object check in
# tests/core/file_door_test.cpp stands alone there)
set -euo pipefail

source_dir=$1 cxx=$2
guard="$source_dir/src/murvel/core/file_door_guard.hpp"
# The compiler's macros are read whole before they are looked at: a reader
# that stops at the first match (grep -q) can end the compiler by SIGPIPE
# mid-write, and the pipeline's failure would then decide instead.
macros=$("$cxx" -dM -E -x c++ /dev/null)
if grep -q '__clang__' <<<"$macros"; then exit 77; fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# compiles <name> <yes|no> <text the error must hold> <code> [<definition>]
compiles() {
  local name=$1 want=$2 text=$3 code=$4 define=${5:-}
  printf '%s\n' "#include <cstdio>" "#include <fcntl.h>" "#include <sys/stat.h>" "#include <unistd.h>" \
    "#include <filesystem>" "#include <string>" "#include <vector>" "#include <algorithm>" "$code" >"$work/$name.cpp"
  local rc=0
  "$cxx" -std=c++20 -O2 -Wall -Wextra ${define:+-D$define} -include "$guard" -c "$work/$name.cpp" -o "$work/$name.o" \
    >"$work/out" 2>&1 || rc=$?
  if [ "$want" = yes ] && [ $rc -ne 0 ]; then
    echo "FAIL $name: refused:"; cat "$work/out"; failures=$((failures + 1))
  elif [ "$want" = no ] && [ $rc -eq 0 ]; then
    echo "FAIL $name: compiled"; failures=$((failures + 1))
  elif [ -n "$text" ] && ! grep -qF -- "$text" "$work/out"; then
    echo "FAIL $name: the error does not say: $text"; cat "$work/out"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

door="outside the file door: go through murvel/core/fs"
compiles unlink no "direct unlink $door" 'int f(const char* p) { return ::unlink(p); }'
compiles chmod no "direct chmod $door" 'int f(const char* p) { return ::chmod(p, 0700); }'
compiles unqualified-open no "direct open $door" 'int f(const char* p) { return open(p, O_RDONLY); }'
compiles std-rename no "direct rename $door" 'int f(const char* a, const char* b) { return std::rename(a, b); }'
# rename and remove found through a std::filesystem::path argument.
compiles unqualified-rename no "direct std::filesystem::rename $door" \
  'void f(const std::filesystem::path& a) { rename(a, a); }'
compiles macro-alias no "direct std::filesystem::remove_all $door" \
  '#define SFS std::filesystem
void f(const std::filesystem::path& p) { SFS::remove_all(p); }'
compiles namespace-alias no "direct std::filesystem::create_directories $door" \
  'namespace sfs = std::filesystem;
void f(const sfs::path& p) { sfs::create_directories(p); }'
compiles after-a-url no "direct unlink $door" \
  'const char* url = "https://example.invalid/"; int f(const char* p) { return url[0] + unlink(p); }'
compiles inline-copy no "direct std::filesystem::copy $door" \
  'void f(const std::filesystem::path& p) { std::filesystem::copy(p, p); }'
# The named exceptions may open, and nothing else; the door may do all.
compiles exception-opens yes "" 'int f(const char* p) { return ::open(p, O_RDONLY) + ::openat(3, p, O_RDONLY); }' \
  MURVEL_FILE_DOOR_OPENS
compiles exception-unlinks no "direct unlink $door" 'int f(const char* p) { return ::unlink(p); }' \
  MURVEL_FILE_DOOR_OPENS
compiles door yes "" 'int f(const char* p) { return ::unlink(p) + ::chmod(p, 0) + ::open(p, 0); }' MURVEL_FILE_DOOR
# Names that only look alike: the door's own functions, members, the
# erase-remove algorithm, looking at a file, a call on a descriptor.
compiles look-alikes yes "" 'namespace fs { bool remove(const std::filesystem::path&) { return true; } }
struct Lock { void unlink() {} };
int f(std::vector<int>& v, const std::filesystem::path& p, int fd) {
  v.erase(std::remove(v.begin(), v.end(), 1), v.end());
  Lock().unlink();
  return fs::remove(p) + std::filesystem::exists(p) + ::fchmod(fd, 0600);
}'

[ $failures -eq 0 ]
