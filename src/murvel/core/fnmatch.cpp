#include "murvel/core/fnmatch.hpp"

#include <cstring>

#include "murvel/core/text.hpp"

namespace murvel::fnmatch {

struct Pattern::Token {
  enum Kind { Literal, Any, Star, Set } kind = Literal;
  std::string literal;  // UTF-8 bytes of a run of literal characters
  // Sets: members as inclusive ranges; `negate` inverts; `never` matches
  // nothing (an empty set); `anything` matches every character.
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool negate = false, never = false, anything = false;
};

namespace {

using Token = Pattern::Token;

// Builds the members of a bracket expression p[i, j) (between "[" and "]").
// A hyphen makes a range only where it joins two chunks the way the usual
// wildcard translation splits them; ranges running backwards are dropped.
Token make_set(const std::vector<char32_t>& p, std::size_t i, std::size_t j) {
  Token t;
  t.kind = Token::Set;
  constexpr char32_t RANGE = 0xFFFFFFFF;
  std::vector<char32_t> stuff;
  bool has_hyphen = false;
  for (std::size_t k = i; k < j; ++k) has_hyphen |= p[k] == U'-';
  if (!has_hyphen) {
    stuff.assign(p.begin() + static_cast<std::ptrdiff_t>(i), p.begin() + static_cast<std::ptrdiff_t>(j));
  } else {
    std::vector<std::vector<char32_t>> chunks;
    std::size_t start = i;
    std::size_t k = p[i] == U'!' ? i + 2 : i + 1;
    while (true) {
      std::size_t found = std::string::npos;
      for (std::size_t m = k; m < j; ++m) {
        if (p[m] == U'-') {
          found = m;
          break;
        }
      }
      if (found == std::string::npos) break;
      chunks.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(start),
                          p.begin() + static_cast<std::ptrdiff_t>(found));
      start = found + 1;
      k = found + 3;
    }
    std::vector<char32_t> last(p.begin() + static_cast<std::ptrdiff_t>(start),
                               p.begin() + static_cast<std::ptrdiff_t>(j));
    if (!last.empty()) chunks.push_back(std::move(last));
    else chunks.back().push_back(U'-');
    for (std::size_t m = chunks.size() - 1; m > 0; --m) {
      if (!chunks[m - 1].empty() && !chunks[m].empty() && chunks[m - 1].back() > chunks[m].front()) {
        chunks[m - 1].pop_back();
        chunks[m - 1].insert(chunks[m - 1].end(), chunks[m].begin() + 1, chunks[m].end());
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(m));
      }
    }
    for (std::size_t m = 0; m < chunks.size(); ++m) {
      if (m) stuff.push_back(RANGE);
      stuff.insert(stuff.end(), chunks[m].begin(), chunks[m].end());
    }
  }
  if (stuff.empty()) {
    t.never = true;
    return t;
  }
  if (stuff.size() == 1 && stuff[0] == U'!') {
    t.anything = true;
    return t;
  }
  std::size_t k = 0;
  if (stuff[0] == U'!') {
    t.negate = true;
    k = 1;
  }
  for (; k < stuff.size(); ++k) {
    if (stuff[k] == RANGE) continue;
    if (k + 2 < stuff.size() && stuff[k + 1] == RANGE) {
      t.ranges.emplace_back(stuff[k], stuff[k + 2]);
      k += 2;
    } else {
      t.ranges.emplace_back(stuff[k], stuff[k]);
    }
  }
  return t;
}

bool set_contains(const Token& t, char32_t c) {
  if (t.never) return false;
  if (t.anything) return true;
  bool in = false;
  for (const auto& [lo, hi] : t.ranges) {
    if (lo <= c && c <= hi) {
      in = true;
      break;
    }
  }
  return in != t.negate;
}

// Length in bytes of the character at name[s] (an invalid byte counts alone).
std::size_t char_len(std::string_view name, std::size_t s, char32_t& cp) {
  int n = text::decode_at(name, s, cp);
  return static_cast<std::size_t>(n < 0 ? -n : n);
}

// Whether token t matches at name[s]; sets `len` to the bytes it consumes.
bool token_at(const Token& t, std::string_view name, std::size_t s, std::size_t& len) {
  switch (t.kind) {
    case Token::Literal:
      len = t.literal.size();
      return name.size() - s >= len && std::memcmp(name.data() + s, t.literal.data(), len) == 0;
    case Token::Any: {
      char32_t cp;
      len = char_len(name, s, cp);
      return true;
    }
    case Token::Set: {
      char32_t cp;
      len = char_len(name, s, cp);
      return set_contains(t, cp);
    }
    case Token::Star:
      break;
  }
  return false;
}

}  // namespace

Pattern::Pattern(std::string_view pattern) {
  std::vector<char32_t> p = text::code_points(pattern);
  auto add_literal = [&](char32_t c) {
    if (tokens_.empty() || tokens_.back().kind != Token::Literal) tokens_.emplace_back();
    text::append_utf8(tokens_.back().literal, c);
  };
  std::size_t i = 0, n = p.size();
  while (i < n) {
    char32_t c = p[i++];
    if (c == U'*') {
      if (tokens_.empty() || tokens_.back().kind != Token::Star) {
        tokens_.emplace_back();
        tokens_.back().kind = Token::Star;
      }
    } else if (c == U'?') {
      tokens_.emplace_back();
      tokens_.back().kind = Token::Any;
    } else if (c == U'[') {
      std::size_t j = i;
      if (j < n && p[j] == U'!') ++j;
      if (j < n && p[j] == U']') ++j;
      while (j < n && p[j] != U']') ++j;
      if (j >= n) {
        add_literal(U'[');
      } else {
        tokens_.push_back(make_set(p, i, j));
        i = j + 1;
      }
    } else {
      add_literal(c);
    }
  }
  if (!tokens_.empty() && tokens_.front().kind == Token::Literal) prefix_ = tokens_.front().literal;
  if (!tokens_.empty() && tokens_.back().kind == Token::Literal) suffix_ = tokens_.back().literal;
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

bool Pattern::is_literal() const {
  return tokens_.empty() || (tokens_.size() == 1 && tokens_[0].kind == Token::Literal);
}

bool Pattern::match(std::string_view name) const {
  if (name.size() < prefix_.size() + (tokens_.size() > 1 ? suffix_.size() : 0)) return false;
  if (name.compare(0, prefix_.size(), prefix_) != 0) return false;
  if (!suffix_.empty() && name.compare(name.size() - suffix_.size(), suffix_.size(), suffix_) != 0) return false;
  // Greedy matching with one backtrack point: the latest star. Literal runs
  // are compared whole, which is the same as comparing them one character at
  // a time. Positions stay on character boundaries.
  std::size_t t = 0, s = 0;
  std::size_t star_t = std::string::npos, star_s = 0;
  while (s < name.size()) {
    std::size_t len = 0;
    if (t < tokens_.size() && tokens_[t].kind == Token::Star) {
      star_t = t++;
      star_s = s;
    } else if (t < tokens_.size() && token_at(tokens_[t], name, s, len)) {
      ++t;
      s += len;
    } else if (star_t != std::string::npos) {
      char32_t cp;
      star_s += char_len(name, star_s, cp);
      t = star_t + 1;
      s = star_s;
    } else {
      return false;
    }
  }
  while (t < tokens_.size() && tokens_[t].kind == Token::Star) ++t;
  return t == tokens_.size();
}

bool Pattern::match(const std::vector<char32_t>& name) const {
  std::string utf8;
  for (char32_t cp : name) text::append_utf8(utf8, cp);
  return match(utf8);
}

bool fnmatch(std::string_view name, std::string_view pattern) { return Pattern(pattern).match(name); }

}  // namespace murvel::fnmatch
