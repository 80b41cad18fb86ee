// Agents' JSON settings files, edited in place of the user: read, changed by a
// caller's function, and written back only when the text murvel would write
// differs from what the file holds, through a temporary file and a rename (a
// link is written through to its target). A file that is not a JSON object is
// never overwritten.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "murvel/core/value.hpp"

namespace murvel::settings_file {

namespace stdfs = std::filesystem;

enum class Outcome { Unchanged, Written, Removed, Invalid };

struct EditResult {
  Outcome outcome = Outcome::Unchanged;
  std::string problem;  // set for Invalid: what is wrong with the file
};

// The function gets the document (an empty object for a missing file) and
// answers whether the file should exist afterwards; answering false deletes
// an existing file. A missing file that the function leaves empty is not
// created. Written files are indented by two blanks, keep non-ASCII text as
// it is and end with a newline. File-system errors propagate.
EditResult edit_json_object(const stdfs::path& path, const std::function<bool(Dict&)>& edit);

// The indented text murvel writes for a document.
std::string render(const Dict& document);

}  // namespace murvel::settings_file
