// File helpers shared by the translation units of agent_briefing (not part of
// its interface).
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "murvel/core/log.hpp"

namespace murvel::agent_briefing::detail {

namespace stdfs = std::filesystem;

// Bytes that are not valid UTF-8 where text was expected.
class DecodeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The module's logger.
const log::Logger& logger();

// CR LF and lone CR become LF.
std::string universal_newlines(std::string_view text);

// A file as UTF-8 text with universal newlines. Throws std::system_error when
// it cannot be read (missing, no permission, a directory), DecodeError when
// its bytes are not UTF-8.
std::string read_text(const stdfs::path& path);

// Replaces the file's content in place, following a symbolic link (used for
// instruction files, which users commonly link to each other).
void write_in_place(const stdfs::path& path, std::string_view data);

// Writes a file the product owns whole: a symbolic link at `path` is removed
// first and the file is opened without following links, so the write never
// lands outside the folder it belongs to.
void write_owned_file(const stdfs::path& path, std::string_view data);

}  // namespace murvel::agent_briefing::detail
