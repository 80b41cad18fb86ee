// YAML on libyaml with our own YAML 1.1 resolver.
//
// load(): typed safe load of one document. Plain scalars resolve as YAML 1.1
// does: null (~, null, Null, NULL, empty), bool (yes/no/on/off/true/false in
// their three casings; a lone y or n stays text), int (decimal, 0x, 0b,
// legacy octal 017, "_" separators, sexagesimal 1:30, any size), float (1.5,
// 1.0e+5 only with a dot: "1e5" is text, .inf/.nan, sexagesimal), timestamps
// (date; datetime, zone-aware when an offset or Z is given), merge keys
// ("<<"), and the tags !!str !!int !!float !!bool !!null !!binary !!timestamp
// !!map !!seq !!set (a mapping to none) !!omap/!!pairs (a list of one-key
// mappings); other tags are refused. Quoted scalars are always text. An empty
// document gives none; a second document is an error. Alias expansion is
// bounded (100000 nodes beyond the document's own). Errors name the line and
// column.
// load_text(): the same document with every scalar kept as text.
// dump(): block style, no document start marker, keys sorted (when mutually
// comparable) or in insertion order, empty containers as {} and [], text that
// would read back as another type quoted, non-ASCII escaped unless
// allow_unicode, lines folded at `width`, bytes as !!binary. The layout is the
// common reference one byte for byte (tests/data/yaml holds the vectors).
// Text that is not valid UTF-8 throws Error.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::yaml {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

Value load(std::string_view text);
// Typed load of every document of the stream, in order (an empty document
// gives none; an empty stream gives no document). An error in any document
// throws.
std::vector<Value> load_all(std::string_view text);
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
