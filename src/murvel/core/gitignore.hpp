// Git-style ignore patterns judged on path text alone (no file system look-up,
// no nested ignore files): the last pattern that matches a path decides, a
// "!" pattern bringing the path back. A pattern without a slash matches at any
// depth; one with a slash in front or inside is anchored at the root; one with
// a trailing slash matches only the paths below such a directory, not the
// directory's own path; "**" spans directories. Blank lines and "#" comments
// are skipped, surrounding white space is dropped (a backslash keeps a
// trailing blank), and a backslash makes the next character literal. As git
// does, a line that cannot be a pattern ("!" alone, a trailing lone
// backslash) is skipped and the other lines keep their effect.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/cli_errors.hpp"

namespace murvel::gitignore {

// A line that cannot be a pattern ("!" alone, a trailing lone backslash);
// thrown by translate().
class PatternError : public cli::InvalidInput {
 public:
  using cli::InvalidInput::InvalidInput;
};

class Matcher {
 public:
  // Builds one matcher from all lines in order, skipping invalid ones.
  explicit Matcher(const std::vector<std::string>& lines);
  ~Matcher();
  Matcher(Matcher&&) noexcept;
  Matcher& operator=(Matcher&&) noexcept;

  // Whether the patterns exclude `path`, a forward-slash path relative to the
  // root (a leading "/" or "./" is dropped).
  bool ignored(std::string_view path) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The regular expression a single line stands for and whether it excludes
// (true) or re-includes (false); an empty expression for a line that is no
// pattern (blank, comment, "/"). Exposed for tests.
struct Translated {
  std::string regex;
  bool include = true;
};
Translated translate(std::string_view line);

}  // namespace murvel::gitignore
