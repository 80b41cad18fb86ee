// Regular expressions on PCRE2 (UTF + UCP). Never std::regex.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::regex {

class Error : public std::runtime_error {  // the pattern does not compile
 public:
  using std::runtime_error::runtime_error;
};

class LimitError : public std::runtime_error {  // a match or depth limit was hit
 public:
  using std::runtime_error::runtime_error;
};

// What a time limit counts: time on the clock, or the processor time the
// searching thread uses, which stays the same however long a busy machine
// keeps the thread waiting (the same search, the same answer).
enum class Time { Clock, Processor };

struct Flags {
  bool ignore_case = false;
  bool multiline = false;
  bool dotall = false;
  // Limits for patterns that come from outside (0 = library default).
  std::uint32_t match_limit = 0;
  std::uint32_t depth_limit = 0;
  // Total time one search may spend, in seconds (0 = unbounded). The match
  // limit counts work per start position only, so a pattern that is merely
  // slow at every position of a large subject would otherwise run on; with a
  // time limit the start positions are tried window by window and LimitError
  // is thrown once the time is spent. Anchored matches are not affected.
  double time_limit = 0;
  Time time_kind = Time::Clock;
  // Compile to machine code. Worth it for a pattern searched many times or
  // over large subjects; a pattern searched once in a short line (a hook
  // checking one command) is cheaper interpreted.
  bool jit = true;
};

struct Match {
  std::vector<std::optional<std::string>> groups;          // [0] is the whole match
  std::vector<std::pair<std::size_t, std::size_t>> spans;  // byte offsets, npos when unset
  std::vector<std::pair<std::string, int>> names;          // group name -> index
  std::optional<std::string> group(std::string_view name) const;
  const std::string& str() const { return *groups[0]; }
};

class Regex {
 public:
  explicit Regex(std::string_view pattern, Flags flags = {});
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // Anchored at `start` (like re.match).
  std::optional<Match> match(std::string_view subject, std::size_t start = 0) const;
  // Anywhere (like re.search).
  std::optional<Match> search(std::string_view subject, std::size_t start = 0) const;
  // Whether the pattern is found anywhere, without collecting the groups.
  bool found(std::string_view subject) const;
  // The whole subject (like re.fullmatch).
  std::optional<Match> fullmatch(std::string_view subject) const;
  // Every non-overlapping match, left to right (like re.finditer); an empty
  // match is not taken where the previous empty match was.
  std::vector<Match> find_all(std::string_view subject) const;
  // Replaces the first `count` matches (0 = all), like re.sub. The text form
  // inserts `replacement` literally (no group references); the function form
  // inserts what it returns for each match.
  std::string sub(std::string_view subject, std::string_view replacement, std::size_t count = 0) const;
  std::string sub(std::string_view subject, const std::function<std::string(const Match&)>& replacement,
                  std::size_t count = 0) const;
  const std::string& pattern() const { return pattern_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::string pattern_;
};

// The bounds a pattern that comes from outside (a rule, an agent's search)
// runs under; see Flags for what each one counts.
struct Limits {
  std::uint32_t match = 0;
  std::uint32_t depth = 0;
  double seconds = 0;
  Time time = Time::Clock;
};

// Compiles a pattern that comes from outside: `flags` with `limits` set, so a
// search that exceeds them throws LimitError. Throws Error when the pattern
// does not compile.
Regex bounded(std::string_view pattern, const Limits& limits, Flags flags = {});

// `text` with every character that has a meaning in a pattern escaped, so the
// pattern matches `text` literally (like re.escape).
std::string escape(std::string_view text);

}  // namespace murvel::regex
