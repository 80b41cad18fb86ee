// Shell-style wildcard matching of a whole name, case-sensitive, as the rule
// caches and constraint configurations write their file patterns:
//   *        any run of characters, the empty run and "/" included
//   ?        exactly one character (a code point, not a byte)
//   [set]    one character of the set; "a-c" is a range; "[!set]" negates;
//            "]" right after "[" or "[!" is a member; "[^x]" is a set holding
//            "^" and "x"; a range running backwards is empty
//   [        without a closing "]" stands for itself
// Every other character, the backslash included, stands for itself.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::fnmatch {

// A compiled pattern; compile once, match many names.
class Pattern {
 public:
  explicit Pattern(std::string_view pattern);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  // Whether the whole of `name` (UTF-8, or code points) matches.
  bool match(std::string_view name) const;
  bool match(const std::vector<char32_t>& name) const;

  // Literal text every matching name starts with, and ends with (empty when
  // the pattern starts, or ends, with a wildcard). Callers may use them to
  // narrow candidates before calling match().
  const std::string& literal_prefix() const { return prefix_; }
  const std::string& literal_suffix() const { return suffix_; }
  // True when the pattern has no wildcard at all (match() is then equality).
  bool is_literal() const;

  struct Token;  // one compiled piece of the pattern (defined in the source)

 private:
  std::vector<Token> tokens_;
  std::string prefix_, suffix_;
};

// One-off match: Pattern(pattern).match(name).
bool fnmatch(std::string_view name, std::string_view pattern);

}  // namespace murvel::fnmatch
