#include "murvel/core/fnmatch.hpp"

#include <string>

#include "murvel/core/text.hpp"

namespace murvel::fnmatch {

namespace {

using Token = Pattern::Token;

Token simple(Token::Kind kind) {
  Token t;
  t.kind = kind;
  return t;
}

Token literal(char32_t cp) {
  Token t;
  t.cp = cp;
  return t;
}

// Builds the members of a bracket expression `stuff` (between "[" and "]").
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
      chunks.emplace_back(p.begin() + static_cast<std::ptrdiff_t>(start), p.begin() + static_cast<std::ptrdiff_t>(found));
      start = found + 1;
      k = found + 3;
    }
    std::vector<char32_t> last(p.begin() + static_cast<std::ptrdiff_t>(start), p.begin() + static_cast<std::ptrdiff_t>(j));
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

std::vector<Token> compile(std::string_view pattern) {
  std::vector<char32_t> p = text::code_points(pattern);
  std::vector<Token> out;
  std::size_t i = 0, n = p.size();
  while (i < n) {
    char32_t c = p[i++];
    if (c == U'*') {
      if (out.empty() || out.back().kind != Token::Star) out.push_back(simple(Token::Star));
    } else if (c == U'?') {
      out.push_back(simple(Token::Any));
    } else if (c == U'[') {
      std::size_t j = i;
      if (j < n && p[j] == U'!') ++j;
      if (j < n && p[j] == U']') ++j;
      while (j < n && p[j] != U']') ++j;
      if (j >= n) {
        out.push_back(literal(U'['));
      } else {
        out.push_back(make_set(p, i, j));
        i = j + 1;
      }
    } else {
      out.push_back(literal(c));
    }
  }
  return out;
}

bool token_matches(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::Literal:
      return t.cp == c;
    case Token::Any:
      return true;
    case Token::Set: {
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
    case Token::Star:
      break;
  }
  return false;
}

bool match_tokens(const std::vector<Token>& tokens, const std::vector<char32_t>& name) {
  // Greedy matching with one backtrack point per star: linear per star.
  std::size_t t = 0, s = 0;
  std::size_t star_t = std::string::npos, star_s = 0;
  while (s < name.size()) {
    if (t < tokens.size() && tokens[t].kind == Token::Star) {
      star_t = t++;
      star_s = s;
    } else if (t < tokens.size() && token_matches(tokens[t], name[s])) {
      ++t;
      ++s;
    } else if (star_t != std::string::npos) {
      t = star_t + 1;
      s = ++star_s;
    } else {
      return false;
    }
  }
  while (t < tokens.size() && tokens[t].kind == Token::Star) ++t;
  return t == tokens.size();
}

}  // namespace

Pattern::Pattern(std::string_view pattern) : tokens_(compile(pattern)) {}

bool Pattern::match(const std::vector<char32_t>& name) const { return match_tokens(tokens_, name); }

bool Pattern::match(std::string_view name) const {
  // Plain ASCII names (the usual case) need no decoding step.
  bool ascii = true;
  for (unsigned char c : name) ascii &= c < 0x80;
  if (!ascii) return match_tokens(tokens_, text::code_points(name));
  std::vector<char32_t> cps(name.begin(), name.end());
  return match_tokens(tokens_, cps);
}

bool fnmatch(std::string_view name, std::string_view pattern) { return Pattern(pattern).match(name); }

}  // namespace murvel::fnmatch
