#include "murvel/hooks/settings_file.hpp"

#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"

namespace murvel::settings_file {

std::string render(const Dict& document) {
  json::WriteOptions options;
  options.style = json::Style::Indented;
  options.indent = 2;
  options.ensure_ascii = false;
  return json::dump(Value(document), options) + "\n";
}

EditResult edit_json_object(const stdfs::path& path, const std::function<bool(Dict&)>& edit) {
  std::error_code ec;
  const bool exists = stdfs::exists(path, ec);
  if (!exists && fs::is_symlink(path)) return {Outcome::Invalid, path.string() + " is a dangling link"};
  Dict document;
  std::string before;
  if (exists) {
    before = fs::read(path);
    if (!text::strip(before).empty()) {
      if (!text::valid_utf8(before)) return {Outcome::Invalid, path.string() + " is not valid UTF-8"};
      Value parsed;
      try {
        parsed = json::parse(before);
      } catch (const json::ParseError& e) {
        return {Outcome::Invalid, path.string() + " is not valid JSON (" + e.what() + ")"};
      }
      if (!parsed.is_dict()) return {Outcome::Invalid, path.string() + " does not hold a JSON object"};
      document = parsed.as_dict();
    }
  }

  // Compared as murvel would write it, so a file formatted by hand that
  // already holds everything is not reformatted.
  const std::string unchanged = exists ? render(document) : std::string();
  const bool keep = edit(document);
  // A link is written through to its target while it stays inside the
  // repository: the user chose where the file lives.
  const stdfs::path target = exists && fs::is_symlink(path) ? fs::resolve_inside(path) : path;
  if (!keep) {
    if (!exists) return {};
    fs::remove(target);
    return {Outcome::Removed, {}};
  }
  if (!exists && document.empty()) return {};
  const std::string after = render(document);
  if (exists && (after == unchanged || after == before)) return {};
  fs::write_atomic(target, after);
  return {Outcome::Written, {}};
}

}  // namespace murvel::settings_file
