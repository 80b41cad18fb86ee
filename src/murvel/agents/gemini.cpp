/*
 * Connects Gemini CLI to the rest of the program: detection, skill folders, hook rows and two
 * separate sources of session facts. The telemetry outfile, a run of JSON values with no enclosing
 * array, is scanned for a session id. Chat files under the home's .gemini/tmp are searched by a
 * given id, after the project folder's marker has shown that it covers the repository. The scanner
 * measures each value before the decoder builds it, so damaged text is skipped at bounded cost.
 * The public session methods check size and location before reading.
 */
#include "murvel/agents/gemini.hpp"

#include <cstdlib>
#include <system_error>

#include "murvel/agents/hook_stages.hpp"
#include "murvel/agents/store_io.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::gemini {

using namespace std::string_view_literals;

namespace {

const agents::DebugLog& debug_log() {
  static const agents::DebugLog instance(LOGGER_NAME);
  return instance;
}

bool env_set(const char* name) {
  const char* value = std::getenv(name);
  return value && *value;
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity, skills, detection, hook rows

std::vector<stdfs::path> GeminiAdapter::write_skills(const stdfs::path& repo_root, const List& skills,
                                                     const agents::SkillWriter& writer) const {
  try {
    // Pruning is on, so the writer is asked to clear out as well as write. A failure is only
    // logged, and the caller gets an empty list in either case.
    writer.write_skill_folder(repo_root, ".gemini", skills, /*prune=*/true);
  } catch (const std::exception& error) {
    debug_log().error("Skill distribution to Gemini CLI failed (best-effort)", error);
  }
  return {};
}

bool GeminiAdapter::validate_outfile_path(const stdfs::path& path) { return agents::is_under_home(path); }

bool GeminiAdapter::detect() const {
  try {
    // The cheap environment checks come first; the file system is searched only when both
    // variables are unset or empty.
    if (env_set("GEMINI_API_KEY") || env_set("GEMINI_TELEMETRY_OUTFILE")) return true;
    return find_settings().has_value();
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<stdfs::path> GeminiAdapter::find_settings() {
  // The path is made canonical so that parent_path climbs real directories. The calls here take no
  // error code and may throw, which detect turns into false.
  const stdfs::path current = stdfs::canonical(stdfs::current_path());
  for (stdfs::path dir = current;; dir = dir.parent_path()) {
    stdfs::path candidate = dir / ".gemini" / "settings.json";
    if (stdfs::is_regular_file(candidate)) return candidate;
    // The file system root is its own parent, which ends the climb after the root itself has been
    // tried.
    if (dir == dir.parent_path()) break;
  }
  return std::nullopt;
}

Value GeminiAdapter::get_hook_configs() const {
  List rows;
  // Both rows answer the same event with an empty, not absent, matcher; the last argument tells
  // them apart.
  rows.push_back(hook_stages::make_row(
      "gemini-hook", "SessionStart", ""sv, std::nullopt,
      "murvel rules context --phase session_start --event SessionStart --agent gemini-cli", "session_start"));
  rows.push_back(hook_stages::make_row("gemini-hook", "SessionStart", ""sv, std::nullopt,
                                       "murvel loop status --brief --from-hook --agent gemini-cli", "loop_status"));
  return Value(std::move(rows));
}

// ---------------------------------------------------------------------------
// Concatenated JSON values

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Where one JSON value starting at `pos` ends, checked without building it
// and without recursion: the grammar of the strict decoder (NaN, Infinity and
// -Infinity included, control characters in strings refused). On failure
// `*failed_at` is where the value went wrong.
std::optional<std::size_t> json_value_end(std::string_view s, std::size_t pos, std::size_t* failed_at) {
  // Open containers are held in a vector, not on the call stack, so deep input cannot exhaust it.
  // The 1001st nested container is refused.
  constexpr std::size_t kMaxDepth = 1000;
  std::vector<char> stack;  // '{' or '['
  std::size_t i = pos;
  auto fail = [&]() -> std::optional<std::size_t> {
    *failed_at = i;
    return std::nullopt;
  };
  auto skip_ws = [&] {
    while (i < s.size() && is_json_space(s[i])) ++i;
  };
  // Moves i only on a full match, so that the alternatives can be tried one after another from the
  // same place.
  auto literal = [&](std::string_view word) {
    if (s.substr(i, word.size()) != word) return false;
    i += word.size();
    return true;
  };
  // On success i is just past the closing quote. On failure it stays at the offending byte, or at
  // the end of the text for an unfinished string, and that position is what fail reports.
  auto string = [&]() -> bool {  // at '"'
    for (++i; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        ++i;
        return true;
      }
      // Compared as unsigned, so that bytes of multi-byte characters, from 0x80 up, are not taken
      // for control characters.
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i >= s.size()) return false;
      char e = s[i];
      if (e == 'u') {
        for (int k = 0; k < 4; ++k)
          if (++i >= s.size() || !is_hex_digit(s[i])) return false;
      } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
        return false;
      }
    }
    return false;
  };
  // Takes the longest valid number and leaves the rest: "01" ends after the 0, "1.x" after the 1
  // and "2e+" after the 2. At top level the remainder is then scanned as new text; inside a
  // container it fails the check for a comma or closing bracket.
  auto number = [&]() -> bool {
    std::size_t start = i;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !is_digit(s[i])) {
      i = start;
      return false;
    }
    if (s[i] == '0') {
      ++i;
    } else {
      while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1])) {
      i += 2;
      while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      // The exponent is tried with a second index, and i moves only once a digit has been seen, so
      // an incomplete exponent is not consumed.
      std::size_t j = i + 1;
      if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
      if (j < s.size() && is_digit(s[j])) {
        while (j < s.size() && is_digit(s[j])) ++j;
        i = j;
      }
    }
    return true;
  };

  // Each round reads the start of one value; the inner loop then closes whatever that value
  // completes. For {"a":[1,2]} the brace and key are consumed, the bracket is pushed, 1 and 2 are
  // read, then ] and } pop the stack empty and 11 is returned.
  for (;;) {
    // A value is expected at i.
    if (i >= s.size()) return fail();
    char c = s[i];
    bool scalar_done = false;
    if (c == '{' || c == '[') {
      if (stack.size() >= kMaxDepth) return fail();
      stack.push_back(c);
      ++i;
      skip_ws();
      // An empty container is complete at once and must be popped here, since the next round would
      // demand a value.
      if (i < s.size() && s[i] == (c == '{' ? '}' : ']')) {
        ++i;
        stack.pop_back();
        scalar_done = true;
      } else if (c == '{') {
        if (i >= s.size() || s[i] != '"' || !string()) return fail();
        skip_ws();
        if (i >= s.size() || s[i] != ':') return fail();
        ++i;
        skip_ws();
        continue;
      } else {
        continue;
      }
    } else if (c == '"') {
      if (!string()) return fail();
      scalar_done = true;
    } else if (literal("null") || literal("true") || literal("false") || literal("NaN") || literal("Infinity") ||
               literal("-Infinity") || number()) {
      scalar_done = true;
    } else {
      return fail();
    }
    (void)scalar_done;
    // After a complete value: close containers or move to the next member.
    for (;;) {
      // Tested before whitespace is skipped, so the end lies directly behind the value and a
      // top-level scalar returns without looking further.
      if (stack.empty()) return i;
      skip_ws();
      if (i >= s.size()) return fail();
      char top = stack.back();
      if (s[i] == (top == '{' ? '}' : ']')) {
        ++i;
        stack.pop_back();
        // A closed container is itself a finished value of the one around it, so the same checks
        // run again one level up.
        continue;
      }
      if (s[i] != ',') return fail();
      ++i;
      skip_ws();
      // After a comma an object needs another key, so {"a":1,} fails here. In an array the next
      // round expects a value, so [1,] fails there.
      if (top == '{') {
        if (i >= s.size() || s[i] != '"' || !string()) return fail();
        skip_ws();
        if (i >= s.size() || s[i] != ':') return fail();
        ++i;
        skip_ws();
      }
      break;
    }
  }
}

bool can_start_value(char c) {
  return c == '{' || c == '[' || c == '"' || c == '-' || is_digit(c) || c == 'n' || c == 't' || c == 'f' || c == 'N' ||
         c == 'I';
}

}  // namespace

// Collects every object by never asking the scan to stop; the results keep text order.
List parse_concatenated_objects(std::string_view text) {
  List results;
  for_each_concatenated_object(text, [&](Value&& object) {
    results.push_back(std::move(object));
    return true;
  });
  return results;
}

void for_each_concatenated_object(std::string_view text, const std::function<bool(Value&&)>& on_object) {
  // Bounds the work spent on failed starts, which could otherwise rescan the same tail again and
  // again. For 10000 opening brackets the budget is 44096; each start fails at the depth limit and
  // costs 1001, so the 45th failure, at 45045, ends the scan. Objects already handed over stay
  // delivered.
  const std::size_t budget = 4 * text.size() + 4096;
  std::size_t spent = 0;
  std::size_t idx = 0;
  while (idx < text.size()) {
    while (idx < text.size() && is_json_space(text[idx])) ++idx;
    if (idx >= text.size()) break;
    // Stray text costs one step per character and is not charged to the budget, because no value
    // scan was started.
    if (!can_start_value(text[idx])) {
      ++idx;
      continue;
    }
    std::size_t failed_at = idx;
    auto end = json_value_end(text, idx, &failed_at);
    std::optional<Value> value;
    if (end) {
      try {
        value = json::parse(text.substr(idx, *end - idx));
      } catch (const json::ParseError&) {
        // The decoder can still refuse what the scan accepted; the attempt is then charged for the
        // whole piece.
        failed_at = *end;
      }
    }
    if (!value) {
      spent += failed_at - idx + 1;
      if (spent > budget) break;
      ++idx;  // resynchronise one character at a time
      continue;
    }
    // Jumps over the whole value whatever its type, so objects nested in a top-level array are not
    // delivered: [{"a":1}] {"b":2} hands over only the second object.
    idx = *end;
    if (value->is_dict() && !on_object(std::move(*value))) return;
  }
}

bool is_chat_session_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    char c = id[i];
    bool alnum = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Punctuation is refused in first place and slashes everywhere, so "a-1" passes while "..",
    // "-x" and "a/b" do not.
    if (!(alnum || (i > 0 && (c == '.' || c == '_' || c == '-')))) return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Session id, chat file, session facts

namespace {

// The outfile as text, bytes that are not UTF-8 replaced. Throws when it
// cannot be read.
std::string read_outfile(const stdfs::path& path) {
  std::string content = fs::read(path);
  if (!text::valid_utf8(content)) content = text::decode_lossy(content);
  return content;
}

stdfs::path gemini_tmp() { return paths::home_dir() / ".gemini" / "tmp"; }

// Reads a file of at most MAX_FILE_BYTES whose real path lies under the
// home; none when it is larger, elsewhere or unreadable.
std::optional<std::string> read_bounded(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::is_regular_file(path, ec)) return std::nullopt;
  auto size = stdfs::file_size(path, ec);
  // Size and location are checked before the read, so an oversized file is never loaded into
  // memory.
  if (ec || size > MAX_FILE_BYTES || !agents::is_under_home(path)) return std::nullopt;
  return fs::try_read(path);
}

// The text of a session.id attribute of a mapping, when truthy.
std::optional<std::string> session_attribute(const Value& attrs) {
  if (!attrs.is_dict()) return std::nullopt;
  const Value* sid = attrs.as_dict().get("session.id"sv);
  if (!sid || !sid->truthy()) return std::nullopt;
  return sid->to_text();
}

// Whether the project folder's .project_root names the repository or one of
// its ancestors; false on any error.
bool covers(const stdfs::path& project, const stdfs::path& requested_root) {
  try {
    auto marker = fs::try_read(project / ".project_root");
    if (!marker || !text::valid_utf8(*marker)) return false;
    std::string recorded = text::strip(*marker);
    if (recorded.empty()) return false;
    stdfs::path project_root = stdfs::weakly_canonical(stdfs::absolute(recorded));
    // The relative path shows containment: for a project at /w/app, /w/app/lib gives "lib" and
    // /w/app itself gives ".", which both count, while /w/other gives "../other" and does not. An
    // empty result means that no relative path exists.
    auto rel = requested_root.lexically_relative(project_root);
    return !rel.empty() && *rel.begin() != "..";
  } catch (const std::exception&) {
    return false;
  }
}

// The "session-*.json" files of a project's chats folder, in listing order.
std::vector<stdfs::path> chat_files(const stdfs::path& project) {
  std::vector<stdfs::path> files;
  auto entries = agents::list_dir(project / "chats");
  if (!entries) return files;
  for (const auto& entry : *entries) {
    std::string name = entry.path().filename().string();
    // The prefix has 8 characters and the suffix 5, so 13 is the shortest possible name,
    // "session-.json".
    if (text::starts_with(name, "session-") && text::ends_with(name, ".json") && name.size() >= 13)
      files.push_back(entry.path());
  }
  return files;
}

}  // namespace

// The repository argument is ignored: the outfile named by the environment decides. Each check
// that fails before the read gives no id, and an exception is logged and gives none too.
std::optional<std::string> GeminiAdapter::get_session_id(const stdfs::path&) const {
  try {
    const char* outfile = std::getenv("GEMINI_TELEMETRY_OUTFILE");
    if (!outfile || !*outfile) return std::nullopt;
    const stdfs::path path(outfile);
    std::error_code ec;
    if (!stdfs::is_regular_file(path, ec)) return std::nullopt;
    if (!validate_outfile_path(path)) {
      debug_log().debug("Gemini telemetry outfile outside home directory: " + path.string());
      return std::nullopt;
    }
    auto size = stdfs::file_size(path, ec);
    if (ec) return std::nullopt;
    if (size > MAX_FILE_BYTES) {
      debug_log().debug("Gemini telemetry outfile exceeds 50 MB ceiling");
      return std::nullopt;
    }
    // Records are taken in file order; the scan stops at the first id.
    std::optional<std::string> found;
    for_each_concatenated_object(read_outfile(path), [&](Value&& entry) {
      // The scan hands over mappings only, so as_dict needs no check here.
      const Dict& record = entry.as_dict();
      const Value* resource = record.get("resource"sv);
      // Thrown through the scan to the handler below, so one malformed resource ends the search
      // without an id, even if later records hold one.
      if (resource && !resource->is_dict()) throw std::runtime_error("resource is not a mapping");
      if (resource)
        if (const Value* attrs = resource->as_dict().get("attributes"sv)) found = session_attribute(*attrs);
      // The record's own attributes are a fallback, used only when its resource gave no id.
      if (!found)
        if (const Value* attrs = record.get("attributes"sv)) found = session_attribute(*attrs);
      // False stops the scan, so the rest of a large outfile is not parsed once an id is known.
      return !found;
    });
    return found;
  } catch (const std::exception& error) {
    debug_log().error("Failed to extract Gemini CLI session ID", error);
    return std::nullopt;
  }
}

List GeminiAdapter::parse_otel_outfile(const stdfs::path& path) {
  return parse_concatenated_objects(read_outfile(path));
}

// The sessionId inside the file decides, not the file name. Both paths are made canonical before
// they are compared, so links and relative parts do not hide a match. Files that are too large,
// unreadable or not a mapping are passed over, and the first match in listing order is returned.
std::optional<stdfs::path> GeminiAdapter::chat_path(const stdfs::path& repo_root, const std::string& session_id) const {
  const stdfs::path root = gemini_tmp();
  std::error_code ec;
  if (!stdfs::is_directory(root, ec) || !is_chat_session_id(session_id)) return std::nullopt;
  const stdfs::path requested_root = stdfs::weakly_canonical(stdfs::absolute(repo_root), ec);
  if (ec) return std::nullopt;
  auto projects = agents::list_dir(root);
  if (!projects) return std::nullopt;
  for (const auto& project : *projects) {
    if (!project.is_directory(ec) || !covers(project.path(), requested_root)) continue;
    for (const stdfs::path& path : chat_files(project.path())) {
      auto raw = read_bounded(path);
      if (!raw) continue;
      auto data = agents::parse_json_lossy(*raw);
      if (!data || !data->is_dict()) continue;
      const Value* sid = data->as_dict().get("sessionId"sv);
      if (sid && sid->is_str() && sid->as_str() == session_id) return path;
    }
  }
  return std::nullopt;
}

std::optional<session_digest::SessionDigest> GeminiAdapter::get_session_digest(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  try {
    // There is no fallback to get_session_id: without an explicit id there is no digest.
    if (!session_id || session_id->empty()) return std::nullopt;
    auto path = chat_path(repo_root, *session_id);
    if (!path) return std::nullopt;
    // chat_path returns only the path, so the file is read again under the same limits, and its
    // content is checked afresh in case it changed in between.
    auto raw = read_bounded(*path);
    if (!raw) return std::nullopt;
    auto data = agents::parse_json_lossy(*raw);
    if (!data || !data->is_dict()) return std::nullopt;
    const Value* messages = data->as_dict().get("messages"sv);
    // The message list only has to exist; its entries are not read, and the digest carries nothing
    // but the id.
    if (!messages || !messages->is_list()) return std::nullopt;
    session_digest::SessionDigest facts;
    facts.session_id = *session_id;
    return facts;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> GeminiAdapter::session_digest_failure_reason(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  const stdfs::path root = gemini_tmp();
  std::error_code ec;
  if (!stdfs::is_directory(root, ec)) return "store-missing";
  const std::string id = session_id.value_or("");
  // An empty id fails the shape check inside chat_path, so it falls through to "session-missing".
  if (chat_path(repo_root, id)) return "parse-error";
  if (!id.empty()) {
    const stdfs::path requested_root = stdfs::weakly_canonical(stdfs::absolute(repo_root), ec);
    if (auto projects = agents::list_dir(root); projects && !ec) {
      for (const auto& project : *projects) {
        if (!covers(project.path(), requested_root)) continue;
        // Looks for the id in the file names, since a damaged file cannot confirm it by content.
        // With id "ab12", a broken session-ab12.json gives "parse-error" instead of
        // "session-missing".
        for (const stdfs::path& path : chat_files(project.path()))
          if (path.filename().string().find(id) != std::string::npos) return "parse-error";
      }
    }
  }
  return "session-missing";
}

}  // namespace murvel::gemini
