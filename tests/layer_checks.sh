#!/usr/bin/env bash
# The three layer checks of the build refuse a climb and pass the same code
# laid out the right way: cmake/check_layers.cmake on a small source tree,
# cmake/check_layer_includes.sh on objects ninja built from one, and
# cmake/check_layer_symbols.sh on two libraries built from a small fixture.
# Usage: tests/layer_checks.sh <source dir> <cmake> <c++ compiler> <ar> <nm> <ninja>
set -euo pipefail

source_dir=$1 cmake=$2 cxx=$3 ar=$4 nm=$5 ninja=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# expect <name> <pass|fail> <text the error must hold, or ""> <command...>
expect() {
  local name=$1 want=$2 text=$3
  shift 3
  local rc=0
  "$@" >"$work/out" 2>&1 || rc=$?
  if [ "$want" = pass ] && [ $rc -ne 0 ]; then
    echo "FAIL $name: refused a sound layout:"; cat "$work/out"; failures=$((failures + 1))
  elif [ "$want" = fail ] && [ $rc -eq 0 ]; then
    echo "FAIL $name: passed a climb"; failures=$((failures + 1))
  elif [ -n "$text" ] && ! grep -qF -- "$text" "$work/out"; then
    echo "FAIL $name: the error does not say: $text"; cat "$work/out"; failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

# --- Includes ---------------------------------------------------------------
# A small tree per case: services/ and commands/ (with loop.hpp) under
# $work/tree-<name>; check_tree runs the include check on it.
new_tree() {
  mkdir -p "$work/tree-$1/src/murvel/services" "$work/tree-$1/src/murvel/commands"
  : >"$work/tree-$1/src/murvel/commands/loop.hpp"
}
# check_tree <label> <pass|fail> <text> <name>
check_tree() {
  local tree="$work/tree-$4"
  expect "$1" "$2" "$3" "$cmake" -DSOURCE_DIR="$tree" -DSTAMP="$tree/stamp" -P "$source_dir/cmake/check_layers.cmake"
}
include_case() {
  local name=$1 want=$2 text=$3 line=$4
  new_tree "$name"
  printf '#include <vector>\n#include "murvel/core/value.hpp"\n%s\n' "$line" \
    >"$work/tree-$name/src/murvel/services/ledger.cpp"
  check_tree "include: $name" "$want" "$text" "$name"
}
include_case same-layer pass "" '#include "murvel/services/cycle.hpp"'
include_case climb fail "layer services may not include layer commands" '#include "murvel/commands/loop.hpp"'
include_case relative fail 'includes "../commands/loop.hpp"' '#include "../commands/loop.hpp"'
include_case beside fail 'includes "loop.hpp"' '  #  include "loop.hpp"  // beside'
include_case dot-dot fail 'includes <murvel/core/../commands/loop.hpp>' '#include <murvel/core/../commands/loop.hpp>'
# Spellings that would hide the header's name from the check are refused.
include_case comment-inside fail 'write an include plainly' '#include /* x */ "murvel/commands/loop.hpp"'
include_case comment-before fail 'write an include plainly' '/* x */ #include "murvel/commands/loop.hpp"'
include_case macro fail 'write an include plainly' '#define HIGHER "murvel/commands/loop.hpp"
#include HIGHER'
include_case continued fail 'layer services may not include layer commands' '#include \
  "murvel/commands/loop.hpp"'
include_case continued-word fail 'layer services may not include layer commands' '#inc\
lude "murvel/commands/loop.hpp"'
include_case next fail 'write an include plainly' '#include_next <murvel/commands/loop.hpp>'
include_case digraph fail 'write an include plainly' '%:include "murvel/commands/loop.hpp"'
include_case trailing-comment pass "" '#include "murvel/services/cycle.hpp"  // the cycle'
# The compiler reads a form feed or vertical tab as a space, and a carriage
# return alone as a line's end.
include_case form-feed fail 'layer services may not include layer commands' $'#\finclude "murvel/commands/loop.hpp"'
include_case vertical-tab fail 'layer services may not include layer commands' \
  $'#include\v"murvel/commands/loop.hpp"'
include_case carriage-return fail 'layer services may not include layer commands' \
  $'#include "murvel/services/cycle.hpp"\r#include "murvel/commands/loop.hpp"'

# An unclosed "[" in a comment on an include line, and a NUL byte in a
# comment, once hid the next include: the first is read through, the second
# (which CMake cannot read past) refused.
include_case bracket fail 'layer services may not include layer commands' '#include "murvel/services/cycle.hpp" // see [1
#include "murvel/commands/loop.hpp"'
new_tree nul
printf '// a \0 b\n#include "murvel/commands/loop.hpp"\n' >"$work/tree-nul/src/murvel/services/ledger.cpp"
check_tree "include: nul byte" fail 'src/murvel/services/ledger.cpp: holds a NUL byte' nul

# A symbolic link under src/ would reach a header of a higher layer under a
# folder of a lower one: a link to a file and a link to a folder.
link_case() {
  local name=$1 link=$2 target=$3 included=$4
  new_tree "$name"
  printf '#include "%s"\n' "$included" >"$work/tree-$name/src/murvel/services/ledger.cpp"
  ln -s "$target" "$work/tree-$name/$link"
  check_tree "link: $name" fail "$link: a symbolic link" "$name"
}
link_case file src/murvel/services/loop.hpp ../commands/loop.hpp murvel/services/loop.hpp
link_case folder src/murvel/services/up ../commands murvel/services/up/loop.hpp

# Every file of the tree is read, whatever its extension: a climb through a
# ".h" header used inline only, and a header beside src/murvel.
other_file_case() {
  local name=$1 file=$2
  local tree="$work/tree-$name"
  new_tree "$name"
  mkdir -p "$(dirname "$tree/$file")"
  printf '#include "murvel/services/inline.h"\n' >"$tree/src/murvel/services/ledger.cpp"
  printf '#pragma once\n#include "murvel/commands/loop.hpp"\n' >"$tree/$file"
  check_tree "file: $name" fail "${3}" "$name"
}
other_file_case dot-h src/murvel/services/inline.h "layer services may not include layer commands"
other_file_case beside-tree src/inline.h "src/inline.h: outside src/murvel, in no layer"

# --- What the compiler read -------------------------------------------------
# A tree with core/ and commands/ built by ninja as CMake builds it (paths
# relative to the build folder, dependency records kept by ninja), then
# checked from those records.
# compiled_case <name> <pass|fail> <text> <core/low.cpp> [<file>=<text>...]
compiled_case() {
  local name=$1 want=$2 text=$3 low=$4
  shift 4
  local tree="$work/built-$name"
  mkdir -p "$tree/src/murvel/core" "$tree/src/murvel/commands" "$tree/build"
  printf '#pragma once\ninline int high() { return 2; }\n' >"$tree/src/murvel/commands/high.hpp"
  printf '#pragma once\ninline int low() { return 1; }\n' >"$tree/src/murvel/core/low.hpp"
  printf '#include "murvel/core/low.hpp"\n#include "murvel/commands/high.hpp"\nint both() { return low() + high(); }\n' \
    >"$tree/src/murvel/commands/high.cpp"
  printf '%s\n' "$low" >"$tree/src/murvel/core/low.cpp"
  local extra
  for extra in "$@"; do
    mkdir -p "$(dirname "$tree/${extra%%=*}")"
    printf '%s\n' "${extra#*=}" >"$tree/${extra%%=*}"
  done
  {
    echo 'rule cxx'
    echo "  command = $cxx -std=c++20 -I../src -MD -MT \$out -MF \$out.d -c \$in -o \$out"
    echo '  depfile = $out.d'
    echo '  deps = gcc'
    echo 'build CMakeFiles/core.dir/src/murvel/core/low.cpp.o: cxx ../src/murvel/core/low.cpp'
    echo 'build CMakeFiles/commands.dir/src/murvel/commands/high.cpp.o: cxx ../src/murvel/commands/high.cpp'
  } >"$tree/build/build.ninja"
  (cd "$tree/build" && "$ninja" >/dev/null)
  expect "compiled: $name" "$want" "$text" sh "$source_dir/cmake/check_layer_includes.sh" "$ninja" "$tree/build" \
    "$tree" "$tree/build/stamp" @core "$tree/build/CMakeFiles/core.dir/src/murvel/core/low.cpp.o" \
    @commands "$tree/build/CMakeFiles/commands.dir/src/murvel/commands/high.cpp.o"
}
compiled_case downward pass "" '#include "murvel/core/low.hpp"
int one() { return low(); }'
compiled_case climb fail \
  "src/murvel/core/low.cpp: reads src/murvel/commands/high.hpp (layer core may not include layer commands)" \
  '#include "murvel/commands/high.hpp"
int one() { return high(); }'
# Spellings only the compiler sees through: a macro for the name, a comment
# inside the directive, a header of the layer that climbs in turn.
compiled_case macro fail "reads src/murvel/commands/high.hpp (layer core may not include layer commands)" \
  '#define HIGHER "murvel/commands/high.hpp"
#include HIGHER'
compiled_case comment-inside fail "reads src/murvel/commands/high.hpp (layer core" \
  '#include /* [ */ "murvel/commands/high.hpp"'
compiled_case through-a-header fail "src/murvel/core/low.cpp: reads src/murvel/commands/high.hpp" \
  '#include "murvel/core/relay.hpp"' 'src/murvel/core/relay.hpp=#include "murvel/commands/high.hpp"'
compiled_case outside fail "src/murvel/core/low.cpp: reads src/shared.hpp, outside src/murvel, in no layer" \
  '#include "shared.hpp"' 'src/shared.hpp=inline int shared() { return 3; }'
compiled_case no-layer fail "reads src/murvel/extra/x.hpp, in no layer (no library builds extra/)" \
  '#include "murvel/extra/x.hpp"' 'src/murvel/extra/x.hpp=inline int x() { return 4; }'

# With a precompiled header (the clang tree) a record lists the header's
# files before the source, and CMake lists the .pch among the objects: the
# source is known by the object's name, and the .pch is no object.
pch="$work/pch"
mkdir -p "$pch/src/murvel/core" "$pch/src/murvel/services" "$pch/src/murvel/commands" "$pch/build"
: >"$pch/src/murvel/core/value.hpp"
: >"$pch/src/murvel/commands/loop.hpp"
cat >"$pch/ninja" <<EOF
#!/bin/sh
cat <<'LISTING'
CMakeFiles/murvel_core.dir/./src/murvel/core/value.cpp.o: #deps 2, deps mtime 1 (VALID)
    CMakeFiles/murvel_core.dir/cmake_pch.hxx
    ../src/murvel/core/value.cpp

CMakeFiles/murvel_services.dir/./src/murvel/services/ledger.cpp.o: #deps 4, deps mtime 1 (VALID)
    CMakeFiles/murvel_services.dir/cmake_pch.hxx
    ../src/murvel/core/value.hpp
    ../src/murvel/services/ledger.cpp
    ../src/murvel/commands/loop.hpp

CMakeFiles/murvel_commands.dir/./src/murvel/commands/loop.cpp.o: #deps 2, deps mtime 1 (VALID)
    CMakeFiles/murvel_commands.dir/cmake_pch.hxx
    ../src/murvel/commands/loop.cpp

LISTING
EOF
chmod +x "$pch/ninja"
expect "compiled: precompiled header first" fail \
  "src/murvel/services/ledger.cpp: reads src/murvel/commands/loop.hpp (layer services may not include layer commands)" \
  sh "$source_dir/cmake/check_layer_includes.sh" "$pch/ninja" "$pch/build" "$pch" "$pch/build/stamp" \
  @core "$pch/build/CMakeFiles/murvel_core.dir/./src/murvel/core/value.cpp.o" \
  "$pch/build/CMakeFiles/murvel_core.dir/./cmake_pch.hxx.pch" \
  @services "$pch/build/CMakeFiles/murvel_services.dir/./src/murvel/services/ledger.cpp.o" \
  @commands "$pch/build/CMakeFiles/murvel_commands.dir/./src/murvel/commands/loop.cpp.o"
if grep -q 'in no layer\|no dependency record' "$work/out"; then
  echo "FAIL compiled: precompiled header first: more than the climb:"; cat "$work/out"; failures=$((failures + 1))
fi

# --- Symbols ----------------------------------------------------------------
# archive <name>...: lib<name>.a from $work/<name>.cpp.
archive() {
  local part
  for part in "$@"; do
    "$cxx" -std=c++20 -c "$work/$part.cpp" -o "$work/$part.o"
    "$ar" qc "$work/lib$part.a" "$work/$part.o"
  done
}
# layers <lower> <higher>: the symbol check on two archives, the layers named
# "low" and "high".
layers() { sh "$source_dir/cmake/check_layer_symbols.sh" "$nm" "$work/stamp" low="$work/lib$1.a" high="$work/lib$2.a"; }
# `low` calls what `high` defines, through a declaration written by hand: a
# free function, a const member function and a class's vtable.
cat >"$work/low.cpp" <<'EOF'
namespace murvel::high {
int answer();
struct Gate { int open() const; };
struct Base { virtual ~Base(); virtual int f() const; };
}
namespace murvel::low {
int ask() { return murvel::high::answer() + murvel::high::Gate{}.open(); }
int make() { murvel::high::Base b; return b.f(); }
}
EOF
cat >"$work/high.cpp" <<'EOF'
namespace murvel::high {
int answer() { return 42; }
struct Gate { int open() const; };
int Gate::open() const { return 1; }
struct Base { virtual ~Base(); virtual int f() const; };
Base::~Base() = default;
int Base::f() const { return 0; }
}
EOF
archive low high
expect "symbols: climb" fail "layer low needs murvel::high::answer(), defined only in layer high" \
  layers low high
expect "symbols: const member" fail "layer low needs murvel::high::Gate::open() const, defined only in layer high" \
  layers low high
expect "symbols: vtable" fail "layer low needs vtable for murvel::high::Base, defined only in layer high" \
  layers low high
expect "symbols: downward" pass "" layers high low

# The same through C linkage and through a function outside namespace murvel.
cat >"$work/clow.cpp" <<'EOF'
extern "C" int murvel_high_answer();
int high_outside();
namespace murvel::low {
int ask() { return murvel_high_answer() + high_outside(); }
}
EOF
cat >"$work/chigh.cpp" <<'EOF'
extern "C" int murvel_high_answer() { return 42; }
int high_outside() { return 1; }
EOF
archive clow chigh
expect "symbols: extern C" fail "layer low needs murvel_high_answer, defined only in layer high" \
  layers clow chigh
expect "symbols: outside the namespace" fail "layer low needs high_outside(), defined only in layer high" \
  layers clow chigh
expect "symbols: extern C downward" pass "" layers chigh clow

# A weak declaration (nm prints `w` or `v`, not `U`) binds to the higher
# layer's definition all the same: a function and an object.
cat >"$work/wlow.cpp" <<'EOF'
extern "C" __attribute__((weak)) int murvel_high_weak();
extern "C" __attribute__((weak)) int murvel_high_level;
namespace murvel::low {
int ask() { return murvel_high_weak ? murvel_high_weak() + murvel_high_level : 0; }
}
EOF
cat >"$work/whigh.cpp" <<'EOF'
extern "C" {
int murvel_high_weak() { return 42; }
int murvel_high_level = 1;
}
EOF
archive wlow whigh
expect "symbols: weak function" fail "layer low needs murvel_high_weak, defined only in layer high" \
  layers wlow whigh
expect "symbols: weak object" fail "layer low needs murvel_high_level, defined only in layer high" \
  layers wlow whigh
expect "symbols: weak downward" pass "" layers whigh wlow

# A weak definition that a higher layer defines again: the link takes the
# higher one. The same inline function of a shared namespace in both (one
# header's, compiled twice) is no climb.
cat >"$work/dlow.cpp" <<'EOF'
__attribute__((weak)) int murvel_fallback() { return 0; }
namespace murvel::shared {
int home_low() { return 0; }
inline int twice() { return 1; }
}
int murvel_low_ask() { return murvel_fallback() + murvel::shared::twice(); }
EOF
cat >"$work/dhigh.cpp" <<'EOF'
int murvel_fallback() { return 42; }
namespace murvel::shared {
int home_high() { return 0; }
inline int twice() { return 1; }
}
int murvel_high_ask() { return murvel::shared::twice(); }
EOF
archive dlow dhigh
expect "symbols: weak definition replaced" fail \
  "layer low defines murvel_fallback() weakly, and layer high's definition replaces it" \
  layers dlow dhigh
expect "symbols: weak definition below a strong one" pass "" layers dhigh dlow

# One name defined in two layers: the link keeps the higher layer's, and the
# lower layer's callers land in it. Strongly in both; two inline functions of
# one name outside every namespace; a lower layer's inline function in a
# namespace of the higher one.
cat >"$work/tlow.cpp" <<'EOF'
int murvel_answer() { return 1; }
inline int murvel_inline_answer() { return 1; }
namespace murvel::high {
inline int helper() { return 1; }
}
int murvel_low_use() { return murvel_inline_answer() + murvel::high::helper(); }
EOF
cat >"$work/thigh.cpp" <<'EOF'
int murvel_answer() { return 2; }
inline int murvel_inline_answer() { return 2; }
namespace murvel::high {
int own() { return 0; }
inline int helper() { return 2; }
int use() { return helper(); }
}
int murvel_high_use() { return murvel_inline_answer(); }
EOF
archive tlow thigh
expect "symbols: strong twice" fail \
  "murvel_answer() is defined in layer low and again in layer high (the link keeps layer high's)" layers tlow thigh
expect "symbols: inline twice" fail \
  "murvel_inline_answer() is defined in layer low and again in layer high (the link keeps layer high's)" \
  layers tlow thigh
expect "symbols: inline in a higher namespace" fail \
  "layer low defines murvel::high::helper(), a name of murvel::high, which belongs to layer high" layers tlow thigh

[ $failures -eq 0 ]
