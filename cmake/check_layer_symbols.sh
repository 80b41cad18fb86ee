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
# weak definition (`W`, `V`) that a higher layer defines again strongly: the
# link takes the higher one, and the lower layer's calls land in it.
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
      if (type == "W" || type == "V") {
        if (!(symbol in weakest)) weakest[symbol] = rank
      } else {
        strongest[symbol] = rank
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
  }')

if [ -n "$climbs" ]; then
  echo "A layer's library needs a symbol that only a higher layer defines:" >&2
  printf '%s\n' "$climbs" | while read -r symbol from to kind; do
    name=$(printf '%s\n' "$symbol" | c++filt)
    if [ "$kind" = needs ]; then
      echo "  layer $from needs $name, defined only in layer $to" >&2
    else
      echo "  layer $from defines $name weakly, and layer $to's definition replaces it" >&2
    fi
  done
  echo "Move the shared code down to the lowest layer that uses it, or pass a callback down." >&2
  exit 1
fi
echo "layer symbols checked" >"$stamp"
