// Shell-style wildcard matching of whole names: "*" any run of characters
// (slashes included), "?" one character, "[abc]" / "[a-z]" one character of
// the set, "[!abc]" one outside it; everything else stands for itself and a
// leading dot is not special. Case-sensitive, by code point.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

namespace murvel::fnmatch {

class Pattern {
 public:
  explicit Pattern(std::string_view pattern);
  bool match(std::string_view name) const;
  bool match(const std::vector<char32_t>& name) const;

  struct Token {
    enum Kind { Literal, Any, Star, Set } kind = Literal;
    char32_t cp = 0;
    // Sets: members as inclusive ranges; `negate` inverts; `never` matches
    // nothing (an empty set); `anything` matches every character.
    std::vector<std::pair<char32_t, char32_t>> ranges;
    bool negate = false, never = false, anything = false;
  };

 private:
  std::vector<Token> tokens_;
};

// Pattern(pattern).match(name).
bool fnmatch(std::string_view name, std::string_view pattern);

}  // namespace murvel::fnmatch
