/*
 * Turns each signal into one JSON line at the end of the repository's log and parses such lines
 * back; the two functions share only the file, whose path both take from paths::attention_jsonl.
 */
#include "murvel/services/attention_service.hpp"

#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::attention_service {

namespace {

// An absent text becomes a default Value, so its key is still set and the record keeps all five
// keys.
Value optional_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }

}  // namespace

Dict append(const std::filesystem::path& repo_root, const std::string& kind, const std::string& text,
            const std::optional<std::string>& agent, const std::optional<std::string>& session_id) {
  Dict record;
  record.set("created_at", clock::utc_iso_now());
  record.set("kind", kind);
  record.set("text", text);
  record.set("agent", optional_text(agent));
  record.set("session_id", optional_text(session_id));
  const std::filesystem::path log = paths::attention_jsonl(repo_root);
  fs::create_directories(log.parent_path());
  // The newline ends the record for read, which splits on it; without it the next record would
  // join this line.
  fs::append(log, json::spaced(Value(record)) + "\n");
  return record;
}

List read(const std::filesystem::path& repo_root) {
  List out;
  std::optional<std::string> data = fs::try_read(paths::attention_jsonl(repo_root));
  if (!data) return out;
  for (const std::string& line : text::split(*data, "\n")) {
    if (text::strip(line).empty()) continue;
    // Caught per line, so a half-written line costs only itself.
    try {
      Value v = json::parse(line);
      if (v.is_dict()) out.push_back(std::move(v));
    } catch (const std::exception&) {
    }
  }
  return out;
}

}  // namespace murvel::attention_service
