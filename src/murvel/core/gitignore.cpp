#include "murvel/core/gitignore.hpp"

#include <optional>

#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"

namespace murvel::gitignore {

namespace {

// One path segment's glob as a regular expression ("*" and "?" stay within
// the segment).
std::string segment_regex(std::string_view seg, std::string_view line) {
  std::vector<char32_t> p = text::code_points(seg);
  std::string out;
  bool escape = false;
  std::size_t i = 0, end = p.size();
  auto literal = [&](char32_t c) { out += regex::escape(text::encode(c)); };
  while (i < end) {
    char32_t c = p[i++];
    if (escape) {
      escape = false;
      literal(c);
    } else if (c == U'\\') {
      escape = true;
    } else if (c == U'*') {
      out += "[^/]*";
    } else if (c == U'?') {
      out += "[^/]";
    } else if (c == U'[') {
      std::size_t j = i;
      if (j < end && (p[j] == U'!' || p[j] == U'^')) ++j;
      if (j < end && p[j] == U']') ++j;
      while (j < end && p[j] != U']') ++j;
      if (j < end) {
        ++j;
        std::string expr = "[";
        if (p[i] == U'!' || p[i] == U'^') {
          expr += '^';
          ++i;
        }
        for (std::size_t k = i; k < j; ++k) {
          if (p[k] == U'\\') expr += "\\\\";
          else if (p[k] == U'[') expr += "\\[";  // no POSIX classes inside a set
          else expr += text::encode(p[k]);
        }
        out += expr;
        i = j;
      } else {
        out += "\\[";
      }
    } else {
      literal(c);
    }
  }
  if (escape) throw PatternError("Invalid ignore pattern: " + std::string(line));
  return out;
}

}  // namespace

Translated translate(std::string_view raw) {
  std::string pattern = text::ends_with(raw, "\\ ") ? text::lstrip(raw) : text::strip(raw);
  Translated t;
  if (pattern.empty() || pattern[0] == '#' || pattern == "/") return t;
  if (pattern[0] == '!') {
    t.include = false;
    pattern.erase(0, 1);
  }
  std::vector<std::string> segs = text::split(pattern, "/");
  // Runs of "**" count as one.
  for (std::size_t i = segs.size() - 1; i > 0; --i)
    if (segs[i - 1] == "**" && segs[i] == "**") segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(i));
  std::optional<std::string> whole;
  if (segs.size() == 2 && segs[0] == "**" && segs[1].empty()) whole = "^.+/.*$";  // "**/": below the root only
  if (segs[0].empty()) {
    segs.erase(segs.begin());  // "/x": anchored at the root
  } else if (segs.size() == 1 || (segs.size() == 2 && segs[1].empty())) {
    if (segs[0] != "**") segs.insert(segs.begin(), "**");  // "x" and "x/": at any depth
  }
  if (segs.empty()) throw PatternError("Invalid ignore pattern: " + std::string(raw));
  if (segs.size() > 1 && segs.back().empty()) segs.back() = "**";  // "x/": everything below x
  if (whole) {
    t.regex = *whole;
    return t;
  }
  std::string out = "^";
  bool need_slash = false;
  const std::size_t end = segs.size() - 1;
  for (std::size_t i = 0; i < segs.size(); ++i) {
    const std::string& seg = segs[i];
    if (seg == "**") {
      if (i == 0 && i == end) {
        out += "[^/]+(?:/.*)?";
      } else if (i == 0) {
        out += "(?:.+/)?";
        need_slash = false;
      } else if (i == end) {
        out += "/.*";
      } else {
        out += "(?:/.+)?";
        need_slash = true;
      }
    } else {
      if (need_slash) out += '/';
      out += seg == "*" ? std::string("[^/]+") : segment_regex(seg, raw);
      if (i == end) out += "(?:/.*)?";  // a file, or a directory with what lies below
      need_slash = true;
    }
  }
  out += '$';
  t.regex = std::move(out);
  return t;
}

struct Matcher::Impl {
  struct Rule {
    regex::Regex re;
    bool include;
  };
  std::vector<Rule> rules;
};

Matcher::Matcher(const std::vector<std::string>& lines) : impl_(std::make_unique<Impl>()) {
  for (const auto& line : lines) {
    // Like git, a line that is no pattern is skipped; the others still hold.
    try {
      Translated t = translate(line);
      if (t.regex.empty()) continue;
      impl_->rules.push_back({regex::Regex(t.regex), t.include});
    } catch (const PatternError&) {
    } catch (const regex::Error&) {
    }
  }
}

Matcher::~Matcher() = default;
Matcher::Matcher(Matcher&&) noexcept = default;
Matcher& Matcher::operator=(Matcher&&) noexcept = default;

bool Matcher::ignored(std::string_view path) const {
  if (text::starts_with(path, "/")) path.remove_prefix(1);
  else if (text::starts_with(path, "./")) path.remove_prefix(2);
  // The last matching rule decides, so look from the end.
  for (auto it = impl_->rules.rbegin(); it != impl_->rules.rend(); ++it)
    if (it->re.match(path)) return it->include;  // anchored at both ends by the expression
  return false;
}

}  // namespace murvel::gitignore
