#!/bin/sh
# Fails the build when an object of a layer was compiled from a header of a
# higher layer, or from a file under src/ that is in no layer. It reads what
# the compiler itself reported reading (the dependency records ninja keeps
# for every object), so no spelling of an include, a comment, a macro or a
# byte the text check stumbles on hides a header from it.
# Usage: sh cmake/check_layer_includes.sh <ninja> <build dir> <source dir> <stamp>
#           @<layer> <object>... @<layer> <object>...   (the layers lowest first)
#
# A folder's layer is the layer whose library builds its sources
# (src/murvel/hooks/x.cpp in the services library puts hooks/ there); a file
# directly in src/murvel is in the layer that builds it. A header in a folder
# no library builds from, or under src/ but outside src/murvel, is in no layer.
# The records are read with `ninja -n`, which leaves ninja's logs as they are,
# so the check can run as a step of the build that wrote them.
#
# What it cannot see: a path is placed by its text, links unresolved, so a
# header reached through a symbolic link outside src/ (an include folder that
# leads into src/murvel) or through a /proc path (/proc/self/cwd/src/...)
# is taken for a system header and passes; a hand-written declaration reads
# no header at all (check_layer_symbols.sh). HACKING.md lists every check's
# limits.
set -eu

ninja_tool=$1
build_dir=$2
source_dir=$3
stamp=$4
shift 4

rm -f "$stamp"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The objects, one to a line: "<rank> <layer> <object>".
rank=-1
name=""
for arg in "$@"; do
  case $arg in
    @*)
      rank=$((rank + 1))
      name=${arg#@}
      ;;
    # A precompiled header (the clang tree) is listed among a target's objects.
    *.o) echo "$rank $name $arg" ;;
  esac
done >"$work/objects"

if ! (cd "$build_dir" && "$ninja_tool" -n -t deps) >"$work/deps" 2>"$work/error"; then
  echo "cannot read ninja's dependency records in $build_dir:" >&2
  cat "$work/error" >&2
  exit 1
fi

problems=$(awk -v build="$build_dir" -v source="$source_dir" '
  # A path as the compiler wrote it, made absolute from the build folder and
  # with its "." and ".." steps taken.
  function normal(path,    n, i, part, out, depth, k) {
    if (path !~ /^\//) path = build "/" path
    n = split(path, part, "/")
    depth = 0
    for (i = 1; i <= n; i++) {
      if (part[i] == "" || part[i] == ".") continue
      if (part[i] == "..") { if (depth > 0) depth--; continue }
      out[++depth] = part[i]
    }
    path = ""
    for (k = 1; k <= depth; k++) path = path "/" out[k]
    return path
  }
  # The file below src/murvel ("services/x.hpp"), "" outside src/murvel, or
  # "-" outside src/.
  function below_tree(path) {
    if (index(path, tree "/") == 1) return substr(path, length(tree) + 2)
    if (index(path, src "/") == 1) return ""
    return "-"
  }
  function folder_of(rel) { return rel ~ /\// ? substr(rel, 1, index(rel, "/") - 1) : rel }
  BEGIN { build = normal(build); src = normal(source) "/src"; tree = src "/murvel" }
  # Objects are known by their absolute, normal path (CMake names them with
  # "/./" steps, ninja relative to the build folder).
  # An object is named after its source: CMakeFiles/<target>.dir/ and the
  # source path below the source folder, with ".o" added (a record lists the
  # source after the files of a precompiled header, so it cannot tell).
  FILENAME ~ /objects$/ {
    object = $0
    sub(/^[^ ]* [^ ]* /, "", object)
    object = normal(object)
    layer_of_object[object] = $1
    layer_name[$1] = $2
    rel = object
    sub(/^.*\/CMakeFiles\/[^\/]*\.dir\//, "", rel)
    sub(/\.o$/, "", rel)
    source_of[object] = index(rel, "src/murvel/") == 1 ? substr(rel, 12) : ""
    if (source_of[object] != "") {
      folder = folder_of(source_of[object])
      if (!(folder in folder_layer) || $1 < folder_layer[folder]) folder_layer[folder] = $1
    }
    next
  }
  # The records: "<object>: #deps N, deps mtime T (VALID)", then the files it
  # read, indented, then an empty line.
  /^[^ \t].*: #deps / {
    object = $0
    sub(/: #deps .*$/, "", object)
    object = normal(object)
    current = (object in layer_of_object) ? object : ""
    if (current != "") seen[current] = 1
    next
  }
  current != "" && /^[ \t]+[^ \t]/ {
    path = $0
    sub(/^[ \t]+/, "", path)
    rel = below_tree(normal(path))
    if (rel == "-") next
    reads[++count] = current SUBSEP rel SUBSEP path
    next
  }
  END {
    for (object in layer_of_object)
      if (!(object in seen))
        print "  " (index(object, build "/") == 1 ? substr(object, length(build) + 2) : object) \
              ": no dependency record (build it again with ninja)"
    for (i = 1; i <= count; i++) {
      split(reads[i], part, SUBSEP)
      object = part[1]
      rel = part[2]
      from = layer_of_object[object]
      if (source_of[object] != "") shown = "src/murvel/" source_of[object]
      else shown = index(object, build "/") == 1 ? substr(object, length(build) + 2) : object
      if (rel == "") {
        path = normal(part[3])
        print "  " shown ": reads src/" substr(path, length(src) + 2) ", outside src/murvel, in no layer"
        continue
      }
      folder = folder_of(rel)
      if (!(folder in folder_layer)) {
        key = shown SUBSEP rel
        if (!(key in told)) print "  " shown ": reads src/murvel/" rel ", in no layer (no library builds " folder "/)"
        told[key] = 1
      } else if (folder_layer[folder] > from) {
        key = shown SUBSEP rel
        if (!(key in told))
          print "  " shown ": reads src/murvel/" rel " (layer " layer_name[from] " may not include layer " \
                layer_name[folder_layer[folder]] ")"
        told[key] = 1
      }
    }
  }' "$work/objects" "$work/deps" | sort -u)

if [ -n "$problems" ]; then
  echo "An object was compiled from a header above its layer (what the compiler read):" >&2
  printf '%s\n' "$problems" >&2
  echo "Move the shared code down to the lowest layer that uses it, or pass a callback down." >&2
  exit 1
fi
echo "layer includes checked" >"$stamp"
