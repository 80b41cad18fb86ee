# Fails the build when a file includes a header of a higher layer, or names a
# header of the tree other than as "murvel/<folder>/<file>".
# Usage: cmake -DSOURCE_DIR=<repo> -DSTAMP=<file> -P cmake/check_layers.cmake
#
# The layers, lowest first; a file may include headers of its own layer and of
# the layers below it, never above:
#   0 core         the runtime (values, JSON, YAML, text, processes, the file door)
#   1 foundations  paths, settings, the repository's shared ground
#   2 agents       agents, protocol
#   3 services     hooks, services, display
#   4 commands     commands, mcp_server, bootstrap
#   5 main         the entry point
# This check reads the text, so it names the line; cmake/check_layer_includes.sh
# checks what the compiler read once the layers are built.
# The policies of today: the globs below list a symbolic link rather than
# follow it, and a text is read whole, NUL bytes included.
# What it cannot see: a hand-written declaration of a higher layer's function
# (cmake/check_layer_symbols.sh reads the libraries for that); a header named
# in angle brackets by a path that does not start with murvel/ (an absolute
# path, /proc/self/cwd/src/murvel/...), which it takes for a system header;
# anything outside src/. HACKING.md lists every check's limits.
cmake_minimum_required(VERSION 3.25)
set(MURVEL_LAYER_core 0)
set(MURVEL_LAYER_foundations 1)
set(MURVEL_LAYER_agents 2)
set(MURVEL_LAYER_protocol 2)
set(MURVEL_LAYER_hooks 3)
set(MURVEL_LAYER_services 3)
set(MURVEL_LAYER_display 3)
set(MURVEL_LAYER_commands 4)
set(MURVEL_LAYER_mcp_server 4)
set(MURVEL_LAYER_bootstrap 4)
set(MURVEL_LAYER_main.cpp 5)
set(names core foundations agents services commands main)

set(root "${SOURCE_DIR}/src/murvel")
# Every file under src/, whatever its name: a header of any extension can be
# included, so each one is read (src/ is on the include path, so a file beside
# src/murvel would be reached too, and is in no layer).
file(GLOB_RECURSE files RELATIVE "${root}" "${SOURCE_DIR}/src/*")
list(SORT files)
set(errors "")
set(spliced "${STAMP}.spliced")
# A symbolic link under src/ would let a folder of one layer reach a header of
# another under its own name (src/murvel/services/loop.hpp naming
# commands/loop.hpp), unseen by the checks below: none is allowed.
file(GLOB_RECURSE entries LIST_DIRECTORIES true "${SOURCE_DIR}/src/*")
foreach(entry "${SOURCE_DIR}/src" "${root}" ${entries})
  if(IS_SYMLINK "${entry}")
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${entry}")
    string(APPEND errors "  ${shown}: a symbolic link; keep a real file or folder under src/ instead\n")
  endif()
endforeach()
string(ASCII 11 vertical_tab)
string(ASCII 12 form_feed)
foreach(file ${files})
  if(IS_SYMLINK "${root}/${file}")
    continue()
  endif()
  if(file MATCHES "^\\.\\./")
    string(REGEX REPLACE "^\\.\\./" "src/" outside "${file}")
    string(APPEND errors "  ${outside}: outside src/murvel, in no layer\n")
    continue()
  endif()
  string(REGEX REPLACE "/.*" "" top "${file}")
  if(NOT DEFINED MURVEL_LAYER_${top})
    string(APPEND errors "  src/murvel/${file}: ${top}/ is in no layer (add it to cmake/check_layers.cmake)\n")
    continue()
  endif()
  set(rank ${MURVEL_LAYER_${top}})
  # The lines as the compiler sees them: a carriage return alone ends a line
  # too, a backslash at a line's end joins the next line to it, and a form
  # feed or vertical tab is a space (the checks below would read neither).
  file(READ "${root}/${file}" text)
  # CMake's string operations end a text at a NUL byte, so the lines after
  # one would go unread: such a file cannot be checked here and is refused
  # (the compiler ignores the byte). The probe is cut exactly when a
  # replacement would be.
  string(LENGTH "${text}" length)
  string(REPLACE "@" "@" probe "@${text}")
  string(LENGTH "${probe}" probe_length)
  math(EXPR length "${length} + 1")
  if(NOT probe_length EQUAL length)
    string(APPEND errors "  src/murvel/${file}: holds a NUL byte, which hides the lines after it from this check; "
                         "remove it\n")
    continue()
  endif()
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\r" "\n" text "${text}")
  string(REPLACE "\\\n" "" text "${text}")
  string(REPLACE "${form_feed}" " " text "${text}")
  string(REPLACE "${vertical_tab}" " " text "${text}")
  # Each line becomes an element of a CMake list, where an unclosed "[" would
  # join the lines after it into one element and a ";" would split a line in
  # two; neither character matters to an include, so both are blanked.
  string(REPLACE "[" " " text "${text}")
  string(REPLACE "]" " " text "${text}")
  string(REPLACE ";" " " text "${text}")
  file(WRITE "${spliced}" "${text}")
  # An include is written plainly, one to a line: `#include "murvel/..."` or
  # `#include <...>`, perhaps with a // comment after it. Any other spelling
  # (a comment inside or before the directive, a macro for the name,
  # #include_next, #import, the %: digraph) would slip past the checks below,
  # so it is refused outright.
  file(STRINGS "${spliced}" directives
       REGEX "(#|%:)[ \t]*(/\\*([^*]|\\*+[^*/])*\\*+/[ \t]*)*(include[_a-z]*|import)([^A-Za-z0-9_]|$)")
  foreach(line ${directives})
    if(NOT line MATCHES "^[ \t]*#[ \t]*include[ \t]*(\"[^\"]*\"|<[^>]*>)[ \t]*(//.*)?$")
      string(STRIP "${line}" shown)
      string(APPEND errors "  src/murvel/${file}: \"${shown}\"; write an include plainly, one to a line: "
                           "#include \"murvel/<folder>/<file>\" or #include <header>\n")
    endif()
  endforeach()
  # A header of the tree is named from src/ ("murvel/<folder>/..."), never
  # relative to the including file nor through "..": either would hide its
  # layer from the check below.
  file(STRINGS "${spliced}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  foreach(line ${includes})
    string(REGEX REPLACE "^[^\"<]*([\"<][^\">]*[\">]).*$" "\\1" named "${line}")
    if(named MATCHES "^\"" AND NOT named MATCHES "^\"murvel/")
      string(APPEND errors "  src/murvel/${file}: includes ${named}; name a header of the tree as \"murvel/<folder>/<file>\"\n")
    elseif(named MATCHES "(^[\"<]|/)\\.\\.?(/|[\">]$)")
      string(APPEND errors "  src/murvel/${file}: includes ${named}; a path through \".\" or \"..\" is refused\n")
    endif()
  endforeach()
  file(STRINGS "${spliced}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]murvel/")
  foreach(line ${lines})
    string(REGEX REPLACE "^[^\"<]*[\"<]murvel/([^\">]*)[\">].*$" "\\1" header "${line}")
    string(REGEX REPLACE "/.*" "" header_top "${header}")
    if(NOT DEFINED MURVEL_LAYER_${header_top})
      string(APPEND errors "  src/murvel/${file}: includes murvel/${header}, which is in no layer\n")
    elseif(MURVEL_LAYER_${header_top} GREATER rank)
      list(GET names ${rank} from)
      list(GET names ${MURVEL_LAYER_${header_top}} to)
      string(APPEND errors
             "  src/murvel/${file}: includes murvel/${header} (layer ${from} may not include layer ${to})\n")
    endif()
  endforeach()
endforeach()
file(REMOVE "${spliced}")
if(errors)
  message(FATAL_ERROR "An include climbs a layer:\n${errors}"
                      "Move the shared code down to the lowest layer that uses it, or pass a callback down.")
endif()
file(WRITE "${STAMP}" "layers checked\n")
