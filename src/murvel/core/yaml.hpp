// YAML on libyaml with our own YAML 1.1 resolver.
//
// load(): typed safe load of one document. Plain scalars resolve as YAML 1.1
// does: null (~, null, Null, NULL, empty), bool (yes/no/on/off/true/false/y/n
// in their three casings), int (decimal, 0x, 0b, legacy octal 017, "_"
// separators, sexagesimal 1:30), float (1.5, 1e5 only with a dot: "1e5" is
// text, .inf/.nan, sexagesimal), timestamps (date and datetime), and the tags
// !!str !!int !!float !!bool !!null !!binary !!timestamp !!map !!seq !!set
// !!omap. An empty document gives none. Alias expansion is bounded.
// load_text(): the same document with every scalar kept as text.
// dump(): block style, no document start marker, keys sorted or in insertion
// order, text that would read back as another type quoted, non-ASCII escaped
// unless allow_unicode, lines folded at `width`.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "murvel/core/value.hpp"

namespace murvel::yaml {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Value load(std::string_view text);
Value load_text(std::string_view text);

struct DumpOptions {
  bool sort_keys = true;
  bool allow_unicode = false;
  int width = 80;
  int indent = 2;
};

std::string dump(const Value& value, const DumpOptions& options = {});
inline std::string dump_ordered(const Value& v) {
  DumpOptions o;
  o.sort_keys = false;
  return dump(v, o);
}

}  // namespace murvel::yaml
