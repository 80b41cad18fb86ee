// Helpers shared by the translation units of agent_briefing (not part of its
// interface).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/value.hpp"

namespace murvel::agent_briefing::detail {

namespace stdfs = std::filesystem;

// Bytes that are not valid UTF-8 where text was expected.
class DecodeError : public cli::DamagedData {
 public:
  using cli::DamagedData::DamagedData;
};

// The module's logger.
const log::Logger& logger();

// A file as UTF-8 text with universal newlines. Throws std::system_error when
// it cannot be read (missing, no permission, a directory), DecodeError when
// its bytes are not UTF-8.
std::string read_text(const stdfs::path& path);

// Writes a file the product owns whole: a symbolic link at `path` is removed
// first and the file is opened without following links, so the write never
// lands outside the folder it belongs to.
void write_owned_file(const stdfs::path& path, std::string_view data);

// Logs `message` at WARNING, once per process: a refusal met again by a later
// writer of the same run (seeding writes the Cursor skills once per agent) is
// not repeated.
void warn_once(const std::string& message);

// A value as it stands inside one generated line (a front-matter key line, a
// Markdown list line): text as is, none as empty text, other values in their
// plain form. Line breaks become blanks, so that a name or description from
// the cloud or a skill's own metadata cannot start lines of its own and so add
// front-matter keys or headings.
std::string one_line(const Value& value);
// one_line of the first truthy candidate; `fallback` when there is none.
std::string first_one_line(std::initializer_list<const Value*> candidates, std::string_view fallback);

}  // namespace murvel::agent_briefing::detail
