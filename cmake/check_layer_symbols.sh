#!/bin/sh
# Fails the build when a layer's library needs a murvel function or object
# that only a higher layer defines: a hand-written declaration climbs as
# surely as an include does, and every program links the whole stack, so the
# link alone never tells.
# Usage: sh cmake/check_layer_symbols.sh <nm> <stamp> <layer>=<archive>...
#        (the layers lowest first)
#
# Every symbol counts, not only those in namespace murvel: an extern "C"
# function or one declared outside the namespace climbs as surely (functions,
# objects, and their vtables, type information, guards and thunks). A symbol
# that no library defines (the C and C++ runtimes, the libraries linked in) is
# left to the linker. A weak reference (`w`, `v`: a declaration marked
# __attribute__((weak))) is needed as surely as a plain one (`U`): the whole
# stack is linked, so it binds to the higher layer's definition. So does a
# weak definition (`W`, `V`, `u`) that a higher layer defines again strongly: the
# link takes the higher one, and the lower layer's calls land in it.
#
# A name defined in two layers is one definition too many, whatever its kind:
# the program is linked from the highest layer down, so the higher layer's
# definition is the one kept and the lower layer's callers land in it.
# - Defined strongly in both (the linker keeps the first it meets, silently
#   when the lower layer's object is not otherwise needed): always refused.
# - Defined weakly in both (an inline function, a template, a vtable): one
#   inline function compiled in two layers from a shared header is the normal
#   case, and its copies differ in their bytes as the optimiser saw each file,
#   so the symbols cannot tell it from two functions of one name. The name's
#   namespace decides: each murvel namespace belongs to the lowest layer that
#   defines something of it strongly, and a lower layer defining a name of a
#   higher layer's namespace is refused; a name outside every namespace (or
#   extern "C") has no shared header to come from and is refused too. Names
#   of the standard library, the compiler and other libraries (std::,
#   __gnu_cxx::, a leading underscore) are theirs to keep.
#
# What it cannot see: two different inline functions (or templates) of one
# name in a namespace both layers share pass, by the rule above: the symbols
# cannot tell them from one function compiled twice. A call through a
# pointer or callback handed down leaves no reference (that is how a lower
# layer reaches up on purpose), and a function inlined entirely leaves no
# symbol (the include checks see its header). HACKING.md lists every check's
# limits.
set -eu

nm_tool=$1
stamp=$2
shift 2

rm -f "$stamp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One nm per library, side by side; each listing starts with its layer.
rank=0
pids=""
for entry in "$@"; do
  { echo "@layer $rank ${entry%%=*}" && "$nm_tool" -P -p "${entry#*=}"; } >"$work/$rank" &
  pids="$pids $!"
  rank=$((rank + 1))
done
for pid in $pids; do
  wait "$pid" || { echo "nm failed on a layer's library" >&2; exit 1; }
done

rank=0
listings=""
for entry in "$@"; do
  listings="$listings $work/$rank"
  rank=$((rank + 1))
done
# shellcheck disable=SC2086
climbs=$(cat $listings | awk '
  # The namespace a mangled name lives in, as murvel code is named: "murvel"
  # or "murvel::<module>" (a lowercase component followed by another), "global"
  # for a name outside every namespace (extern "C" included), "other" for the
  # standard library, the compiler and other libraries.
  function space_of(name,    s, n, first) {
    if (name !~ /^_Z/) return (name ~ /^_/ || name !~ /^[A-Za-z_][A-Za-z0-9_]*$/) ? "other" : "global"
    s = substr(name, 3)
    sub(/^(TV|TI|TS|TT|GV|GR)/, "", s)
    sub(/^Th(n)?[0-9]+_/, "", s)
    sub(/^Tv(n)?[0-9]+_(n)?[0-9]+_/, "", s)
    sub(/^Z/, "", s)
    if (s ~ /^[0-9]/) return "global"
    if (s !~ /^N[rVK]*[RO]?6murvel/) return "other"
    sub(/^N[rVK]*[RO]?6murvel/, "", s)
    if (!match(s, /^[0-9]+/)) return "murvel"
    n = substr(s, 1, RLENGTH) + 0
    first = substr(s, RLENGTH + 1, n)
    s = substr(s, RLENGTH + 1 + n)
    if (first ~ /^[a-z]/ && s ~ /^[0-9]/) return "murvel::" first
    return "murvel"
  }
  $1 == "@layer" { rank = $2; layer[rank] = $3; next }
  /\]:$/ || NF < 2 { next }
  {
    symbol = $1
    type = $2
    if (type == "U" || type == "w" || type == "v") {
      if (!((rank, symbol) in needed)) {
        needed[rank, symbol] = 1
        order[++count] = rank SUBSEP symbol
      }
    } else if (type ~ /^[A-TV-Z]$/ || type == "u" || type == "i") {
      if (!(symbol in lowest)) lowest[symbol] = rank
      if (!((rank, symbol) in defined)) {
        defined[rank, symbol] = 1
        layers_of[symbol] = layers_of[symbol] " " rank
      }
      # `u` is a unique object of g++ (an inline variable, a static in an inline
      # function): one copy is kept, as for a weak definition.
      if (type == "W" || type == "V" || type == "u") {
        if (!(symbol in weakest)) weakest[symbol] = rank
      } else {
        if ((symbol in strongest) && strongest[symbol] != rank && !(symbol in twice))
          twice[symbol] = strongest[symbol] " " rank
        strongest[symbol] = rank
        space = space_of(symbol)
        if (space ~ /^murvel/ && (!(space in home) || rank < home[space])) home[space] = rank
      }
    }
  }
  END {
    for (i = 1; i <= count; i++) {
      split(order[i], part, SUBSEP)
      if ((part[2] in lowest) && lowest[part[2]] > part[1])
        print part[2] " " layer[part[1]] " " layer[lowest[part[2]]] " needs"
    }
    for (symbol in weakest)
      if ((symbol in strongest) && strongest[symbol] > weakest[symbol])
        print symbol " " layer[weakest[symbol]] " " layer[strongest[symbol]] " yields"
    for (symbol in twice) {
      split(twice[symbol], pair, " ")
      print symbol " " layer[pair[1]] " " layer[pair[2]] " twice"
    }
    for (symbol in layers_of) {
      if (symbol in twice || ((symbol in strongest) && (symbol in weakest))) continue
      n = split(substr(layers_of[symbol], 2), ranks, " ")
      if (n < 2) continue
      low = ranks[1]
      high = ranks[1]
      for (k = 2; k <= n; k++) {
        if (ranks[k] < low) low = ranks[k]
        if (ranks[k] > high) high = ranks[k]
      }
      space = space_of(symbol)
      if (space == "global")
        print symbol " " layer[low] " " layer[high] " twice"
      else if (space ~ /^murvel/ && (space in home) && home[space] > low)
        print symbol " " layer[low] " " layer[home[space]] " foreign " space
    }
  }')

if [ -n "$climbs" ]; then
  echo "A layer's library needs or defines a symbol of a higher layer:" >&2
  printf '%s\n' "$climbs" | while read -r symbol from to kind space; do
    name=$(printf '%s\n' "$symbol" | c++filt)
    case $kind in
      needs) echo "  layer $from needs $name, defined only in layer $to" >&2 ;;
      yields) echo "  layer $from defines $name weakly, and layer $to's definition replaces it" >&2 ;;
      twice) echo "  $name is defined in layer $from and again in layer $to (the link keeps layer $to's)" >&2 ;;
      foreign) echo "  layer $from defines $name, a name of $space, which belongs to layer $to" >&2 ;;
    esac
  done
  echo "Move the shared code down to the lowest layer that uses it, or pass a callback down." >&2
  exit 1
fi
echo "layer symbols checked" >"$stamp"
