// Reading the agents' own session stores: shared by every adapter.
//
// The stores lie under the user's home and belong to the agents; they are
// only ever read. Every function here is safe on hostile input: ids from
// outside are checked before they become part of a path, paths resolved to
// real paths before they are trusted.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/json_lines.hpp"
#include "murvel/core/value.hpp"

namespace murvel::agents {

namespace stdfs = std::filesystem;

// a + b, clamped to the 64-bit range instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// True when `id` is, as a whole, a session id: the 8-4-4-4-12 hexadecimal
// UUID form, either letter case. Only such ids ever become part of a path.
bool is_session_uuid(std::string_view id);

// Reads a file line by line without loading it whole. Lines end at "\n",
// "\r" or "\r\n" (not included); the bytes are handed over as they are. The
// callback returns false to stop early. Throws std::system_error when the file
// cannot be opened or read.
void for_each_line(const stdfs::path& path, const std::function<bool(std::string_view)>& on_line);

// `s` without surrounding whitespace as text is stripped (ASCII blanks and
// the separators \x1c-\x1f, and Unicode spaces at an edge). Usually a view of
// `s`; when a non-ASCII edge needs decoding the result lives in `storage`.
std::string_view strip_view(std::string_view s, std::string& storage);

// One JSON value from text, cut down to `keep` (see json::Fields; by default
// whole); nothing when it is not JSON. Bytes that are not UTF-8 are replaced
// by U+FFFD first, as a lenient text decoder would.
std::optional<Value> parse_json_lossy(std::string_view text, const json::Fields& keep = {});

// Reads JSON-lines records keeping only `fields`: the parts of a record
// outside them are checked but never built, so a long text nobody looks at
// costs one scan of its bytes. Every record comes out as the core reader
// would give it whole, cut down to `fields` (json_lines::project). The one
// reader of the agents' JSON-lines stores.
class JsonLineReader {
 public:
  explicit JsonLineReader(json_lines::Fields fields) : fields_(std::move(fields)) {}
  // The record, or nothing when the line is not JSON.
  std::optional<Value> parse(std::string_view line) const;
  // The whole record read first and cut down after: the reference `parse`
  // must agree with.
  std::optional<Value> parse_exact(std::string_view line) const;

 private:
  json_lines::Fields fields_;
};

// The operating system's canonical path with links resolved in the existing
// part and the rest kept lexically normalised; no trailing separator. Throws
// std::filesystem::filesystem_error.
std::string real_path(const stdfs::path& path);

// `child` lies strictly below `parent` (both real paths).
bool is_below(std::string_view child, std::string_view parent);

// True when the real path of `path` is the user's real home directory or lies
// below it; false on any error. Guards every outside path an adapter opens.
bool is_under_home(const stdfs::path& path);

// The entries of a folder in listing order, or nothing on any error.
std::optional<std::vector<stdfs::directory_entry>> list_dir(const stdfs::path& dir);

}  // namespace murvel::agents
