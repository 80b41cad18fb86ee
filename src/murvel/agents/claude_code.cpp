/*
 * Finds the Claude Code transcript that belongs to a repository, reads it once line by line, and
 * shapes the gathered counts into uploaded telemetry or local session facts. Both results take the
 * same path: resolve_session_file picks the file, walk_session fills a walk record, and a builder
 * projects that record; telemetry also merges the sub-agent transcripts. Folder names only narrow
 * the search, because the naming loses information, so without a given id the working directory
 * recorded in the transcript decides. The public entry points for both results log an exception
 * and answer none. The remaining code declares hook rows, classifies notifications and hands skill
 * files to the writer.
 */
#include "murvel/agents/claude_code.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

#include "murvel/agents/context_makeup.hpp"
#include "murvel/agents/hook_stages.hpp"
#include "murvel/agents/store_io.hpp"
#include "murvel/agents/table.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::claude_code {

using namespace std::string_view_literals;
using agents::is_below;
using agents::JsonLineReader;
using agents::list_dir;
using agents::real_path;
using agents::safe_int;
using agents::saturating_add;
using agents::strip_view;

namespace {

const agents::DebugLog& debug_log() {
  static const agents::DebugLog instance(LOGGER_NAME);
  return instance;
}

Value hook_row(std::string_view event, std::optional<std::string_view> matcher,
               std::optional<std::string_view> condition, std::string_view command, std::string_view phase) {
  return hook_stages::make_row("claude-code-hook", event, matcher, condition, command, phase);
}

// Has static lifetime because tool_use binds a reference to it when a block carries no input
// mapping; none_value serves the same purpose for absent arguments.
const Dict& empty_dict() {
  static const Dict empty;
  return empty;
}

const Value& none_value() {
  static const Value none;
  return none;
}

bool is_written_tool(std::string_view name) { return name == "Edit" || name == "Write" || name == "NotebookEdit"; }

// The fields of a transcript record the walk reads.
const json_lines::Fields& walk_fields() {
  // An empty list after a key leaves its value whole: usage_block and tool_use look up keys inside
  // `usage` and `input` that are not named here. A lookup added to the walk needs its key in this
  // table as well.
  static const json_lines::Fields fields{
      {"type", {}},
      {"message",
       {{"model", {}},
        {"usage", {}},
        {"content", {{"type", {}}, {"tool_use_id", {}}, {"is_error", {}}, {"name", {}}, {"id", {}}, {"input", {}}}}}}};
  return fields;
}

// State of one walk that is not part of its result.
struct WalkState {
  // Borrowed from walk_session, which owns the record and keeps it alive for as long as this
  // state.
  ClaudeSessionWalk& walk;
  JsonLineReader reader{walk_fields()};
  bool seen_first_assistant_usage = false;

  // Tool results arrive in user records, after the assistant record that issued the call. This
  // pairs them by id with a command stored by tool_use; results of other tools find no stored id
  // and change nothing.
  void user_line(const Dict& entry) {
    const Value* message = entry.get("message"sv);
    if (!message || !message->is_dict()) return;
    const Value* content = message->as_dict().get("content"sv);
    if (!content || !content->is_list()) return;
    for (const Value& block : content->as_list()) {
      if (!block.is_dict()) continue;
      const Dict& b = block.as_dict();
      const Value* type = b.get("type"sv);
      if (!type || !type->is_str() || type->as_str() != "tool_result") continue;
      const Value* id = b.get("tool_use_id"sv);
      if (!id || !id->is_str()) continue;
      const Value* is_error = b.get("is_error"sv);
      // A missing or non-boolean flag leaves the outcome unset, so command_entries reports none
      // for it instead of claiming success.
      if (is_error && is_error->is_bool()) walk.set_command_failed(id->as_str(), is_error->as_bool());
    }
  }

  void usage_block(const Value& usage_value) {
    const Dict& usage = usage_value.as_dict();
    Totals& t = walk.totals;
    // Paired by position with USAGE_TOKEN_KEYS, so both orders must agree, and a key added there
    // needs a pointer added here because the loop runs over the key count.
    std::int64_t* sums[] = {&t.input_uncached, &t.cache_creation, &t.cache_read, &t.output};
    bool any_tokens = false;
    for (std::size_t i = 0; i < USAGE_TOKEN_KEYS.size(); ++i) {
      std::int64_t n = safe_int(usage.get(USAGE_TOKEN_KEYS[i]));
      *sums[i] = saturating_add(*sums[i], n);
      if (n != 0) any_tokens = true;
    }
    // Counts usage mappings, including one whose token numbers are all zero. Telemetry later
    // treats a count of zero as a session with nothing to report.
    t.api_calls = saturating_add(t.api_calls, 1);
    walk.latest_usage = usage_value;

    // The cache write of the first turn that carried tokens anchors the
    // static prompt prefix; the decision is taken once per walk.
    if (!seen_first_assistant_usage && any_tokens) {
      // Set before the cache field is examined, so an unsuitable first value is not replaced by a
      // later turn's. If the first turn has 1200 input tokens and no cache field, and the second
      // writes 5000 to the cache, first_stable_tokens stays untouched.
      seen_first_assistant_usage = true;
      const Value* cc = usage.get("cache_creation_input_tokens"sv);
      // safe_int would not do here: it turns a missing or oversized number into 0, which could not
      // be told from a real cache write of 0.
      if (cc && cc->is_int() && !cc->as_int().is_big()) {
        walk.first_stable_tokens = cc->as_int().small;
      } else if (cc && cc->is_float() && std::isfinite(cc->as_float()) && std::fabs(cc->as_float()) < 9.2e18) {
        walk.first_stable_tokens = static_cast<std::int64_t>(cc->as_float());
      }
    }
  }

  void tool_use(const Dict& block) {
    const Value* name_value = block.get("name"sv);
    if (!name_value || !name_value->is_str()) return;
    const std::string& name = name_value->as_str();
    const Value* input_value = block.get("input"sv);
    const Dict& input = input_value && input_value->is_dict() ? input_value->as_dict() : empty_dict();

    // Each argument is handed on only for the tool it belongs to, so a `command` field in some
    // other tool's input is not tallied as a shell command.
    const Value& command = name == "Bash" ? input.get_or_none("command") : none_value();
    const Value& skill = name == "Skill" ? input.get_or_none("skill") : none_value();
    const Value& memory_key = tool_tally::is_murvel_memory_tool(*name_value) ? input.get_or_none("key") : none_value();
    walk.histogram.observe(*name_value, command, skill, memory_key);
    session_digest::classify_tool(name, input, walk.trace_agg);

    // The limit counts distinct paths, since add_written ignores repeats. Once it is reached,
    // further writes still enter the histogram and the trace, but not the file list.
    if (is_written_tool(name) && walk.written_count() < session_digest::MAX_WRITTEN_FILES) {
      const Value* path = input.get("file_path"sv);
      // The fallback applies when file_path is missing or not a string. An empty file_path does
      // not trigger it, and the write then goes unlisted.
      if (!path || !path->is_str()) path = input.get("notebook_path"sv);
      if (path && path->is_str() && !path->as_str().empty())
        walk.add_written(path->as_str(), session_digest::classify_write(name, path->as_str()));
    }

    if (name == "Bash") {
      const Value* id = block.get("id"sv);
      if (id && id->is_str()) {
        std::string cmd = command.is_str() ? text::strip(command.as_str()) : std::string();
        // Commands with the own prefix get no slot, so the result that arrives later for their id
        // is dropped by set_command_failed.
        if (!cmd.empty() && !text::starts_with(cmd, OWN_COMMAND_PREFIX)) walk.set_command(id->as_str(), std::move(cmd));
      }
    }
  }

  void assistant_line(const Dict& entry) {
    const Value* message = entry.get("message"sv);
    if (!message || !message->is_dict()) return;
    const Dict& msg = message->as_dict();
    const Value* model = msg.get("model"sv);
    if (model && model->is_str()) walk.latest_model = model->as_str();
    const Value* usage = msg.get("usage"sv);
    // Handled before the content check, so a turn whose content is missing or holds no tool calls
    // still adds its tokens and its API call.
    if (usage && usage->is_dict()) usage_block(*usage);
    const Value* content = msg.get("content"sv);
    if (!content || !content->is_list()) return;
    for (const Value& block : content->as_list()) {
      if (!block.is_dict()) continue;
      const Value* type = block.as_dict().get("type"sv);
      if (!type || !type->is_str() || type->as_str() != "tool_use") continue;
      tool_use(block.as_dict());
    }
  }

  void line(std::string_view raw) {
    std::string storage;
    // The returned view may point into `storage`, which therefore has to live as long as `s`.
    std::string_view s = strip_view(raw, storage);
    if (s.empty()) return;
    std::optional<Value> value = reader.parse(s);
    // Blank lines count as neither valid nor invalid, while a mapping of an unknown type counts as
    // valid. build_session_digest relies on this to tell an empty transcript from one in which
    // nothing could be parsed.
    if (!value || !value->is_dict()) {
      ++walk.invalid_entries;
      return;
    }
    ++walk.valid_entries;
    const Dict& entry = value->as_dict();
    const Value* type = entry.get("type"sv);
    if (!type || !type->is_str()) return;
    if (type->as_str() == "user") user_line(entry);
    else if (type->as_str() == "assistant") assistant_line(entry);
  }
};

}  // namespace

// ---------------------------------------------------------------------------
// Walk record

void Totals::add(const Totals& o) {
  input_uncached = saturating_add(input_uncached, o.input_uncached);
  cache_creation = saturating_add(cache_creation, o.cache_creation);
  cache_read = saturating_add(cache_read, o.cache_read);
  output = saturating_add(output, o.output);
  api_calls = saturating_add(api_calls, o.api_calls);
}

Dict Totals::to_dict() const {
  Dict d;
  d.set("input_uncached", Value(static_cast<long long>(input_uncached)));
  d.set("cache_creation", Value(static_cast<long long>(cache_creation)));
  d.set("cache_read", Value(static_cast<long long>(cache_read)));
  d.set("output", Value(static_cast<long long>(output)));
  d.set("api_calls", Value(static_cast<long long>(api_calls)));
  return d;
}

// `input` is the sum of the three input kinds, which are also listed on their own: 10 uncached,
// 200 written and 3000 read give 3210. Adding the cache fields to `input` again would count them
// twice.
Dict token_mapping(const Totals& t) {
  Dict d;
  std::int64_t input = saturating_add(saturating_add(t.input_uncached, t.cache_creation), t.cache_read);
  d.set("input", Value(static_cast<long long>(input)));
  d.set("output", Value(static_cast<long long>(t.output)));
  d.set("cache_read", Value(static_cast<long long>(t.cache_read)));
  d.set("cache_creation", Value(static_cast<long long>(t.cache_creation)));
  d.set("input_uncached", Value(static_cast<long long>(t.input_uncached)));
  return d;
}

List ClaudeSessionWalk::written_files() const {
  List out;
  out.reserve(written_.size());
  for (const Dict& entry : written_) out.push_back(Value(entry));
  return out;
}

List ClaudeSessionWalk::command_entries() const {
  List out;
  for (const Command& c : commands_) {
    // Slots without text belong to commands that are no milestones. They stay in commands_ because
    // command_index_ stores positions in it, and are left out only here.
    if (c.milestone_text.empty()) continue;
    Dict entry;
    entry.set("command", Value(c.milestone_text));
    entry.set("failed", c.failed ? Value(*c.failed) : Value());
    out.push_back(Value(std::move(entry)));
  }
  return out;
}

// The first change recorded for a path wins, and the list keeps the order of first writes. Paths
// are compared as text, so "a.txt" and "./a.txt" make two entries.
bool ClaudeSessionWalk::add_written(const std::string& path, std::string change) {
  if (!written_paths_.insert(path).second) return false;
  Dict entry;
  entry.set("path", Value(path));
  entry.set("change", Value(std::move(change)));
  written_.push_back(std::move(entry));
  return true;
}

void ClaudeSessionWalk::set_command(const std::string& id, std::string command) {
  Command entry;
  if (session_digest::classify_milestone_command(command)) entry.milestone_text = std::move(command);
  // The size before the insertion is the new entry's position: with two commands stored, a new id
  // maps to 2 and push_back fills slot 2. A repeated id keeps its position, but its slot is
  // replaced whole, which also clears an outcome recorded earlier.
  auto [it, inserted] = command_index_.emplace(id, commands_.size());
  if (inserted) commands_.push_back(std::move(entry));
  else commands_[it->second] = std::move(entry);
}

void ClaudeSessionWalk::set_command_failed(const std::string& id, bool failed) {
  auto it = command_index_.find(id);
  if (it != command_index_.end()) commands_[it->second].failed = failed;
}

std::optional<ClaudeSessionWalk> detail::walk_session(const stdfs::path& path,
                                                      const std::optional<tool_tally::NameSet>& memory_keys,
                                                      std::uintmax_t max_bytes) {
  std::error_code ec;
  std::uintmax_t size = stdfs::file_size(path, ec);
  if (ec) return std::nullopt;
  // Checked before the file is opened, so an oversized transcript costs no reading. A file of
  // exactly max_bytes is still walked.
  if (size > max_bytes) {
    debug_log().debug("Session JSONL exceeds 50 MB cap: " + path.filename().string());
    return std::nullopt;
  }
  ClaudeSessionWalk walk;
  walk.histogram = tool_tally::ToolTally(memory_keys);
  WalkState state{walk};
  try {
    // Returning true asks for the next line; session_cwd returns false to stop early. The walk
    // itself has no early end, as totals and the latest usage depend on the last lines.
    for_each_line(path, [&state](std::string_view line) {
      state.line(line);
      return true;
    });
  } catch (const std::system_error&) {
    // Opening, reading, or a classifier's look at the disk failed: nothing of
    // the part already read is returned.
    return std::nullopt;
  }
  return walk;
}

// ---------------------------------------------------------------------------
// Transcript location

std::string detail::project_key(std::string_view text_in) {
  // Each code point that is no ASCII letter or digit becomes one dash, however many bytes it
  // takes: "/srv/my_app" gives "-srv-my-app". The mapping cannot be reversed, since "/srv/my-app"
  // and "/srv/my/app" give the same key, so a matching key alone does not prove that a folder
  // belongs to the repository.
  std::string key;
  key.reserve(text_in.size());
  for (char32_t cp : text::code_points(text_in)) {
    bool keep = (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
    key.push_back(keep ? static_cast<char>(cp) : '-');
  }
  return key;
}

// Returns the transcript folders whose names could stand for the repository or a directory below
// it. An empty result covers a missing store, a failed lookup and a store without a matching
// folder alike; session_digest_failure_reason reports all of these as "store-missing".
std::vector<stdfs::path> detail::candidate_project_dirs(const stdfs::path& repo_root) {
#ifdef _WIN32
  // Drive-letter paths hold ":", which folder names cannot: the naming does
  // not carry over, and guessing could attribute another project's session.
  return {};
#else
  stdfs::path projects = paths::home_dir() / ".claude" / "projects";
  std::error_code ec;
  if (!stdfs::is_directory(projects, ec)) return {};
  std::string real_repo, real_projects;
  try {
    real_repo = real_path(repo_root);
    real_projects = real_path(projects);
  } catch (const std::system_error&) {
    return {};
  }
  const std::string root_key = detail::project_key(real_repo);
  auto entries = list_dir(projects);
  if (!entries) return {};
  std::vector<stdfs::path> kept;
  for (const auto& entry : *entries) {
    // Links followed; a dangling or looping link is simply no folder, any
    // other error ends the search.
    stdfs::file_status status = stdfs::status(entry.path(), ec);
    if (ec && status.type() != stdfs::file_type::not_found && ec != std::errc::too_many_symbolic_link_levels) return {};
    if (!stdfs::is_directory(status)) continue;
    std::string key = detail::project_key(entry.path().filename().string());
    // Longer names are accepted only where a dash follows the repository's key, so sessions
    // started in a subdirectory are found. For "-srv-app", the folder "-srv-app-web" stays and
    // "-srv-apple" goes. The kept one may still stand for the sibling /srv/app-web, which
    // session_belongs sorts out.
    if (key != root_key &&
        !(key.size() > root_key.size() && text::starts_with(key, root_key) && key[root_key.size()] == '-'))
      continue;
    std::string real;
    try {
      real = real_path(entry.path());
    } catch (const std::system_error&) {
      return {};
    }
    // The status check followed links, so a folder with a matching name may really lie elsewhere.
    // Resolved paths are compared here, while the path as listed is what gets returned.
    if (!is_below(real, real_projects)) continue;
    kept.push_back(entry.path());
  }
  return kept;
#endif
}

std::optional<std::string> detail::session_cwd(const stdfs::path& path) {
  std::optional<std::string> found;
  std::size_t index = 0;
  const JsonLineReader reader{json_lines::Fields{{"cwd", {}}}};
  try {
    for_each_line(path, [&](std::string_view raw) {
      // Blank and unparsable lines count toward the limit too, which bounds the work for a
      // transcript that never names a directory. Within the limit, the first non-empty `cwd` wins.
      if (index++ >= CWD_SCAN_LINES) return false;
      std::string storage;
      std::string_view s = strip_view(raw, storage);
      if (s.empty()) return true;
      std::optional<Value> value = reader.parse(s);
      if (!value || !value->is_dict()) return true;
      const Value* cwd = value->as_dict().get("cwd"sv);
      if (cwd && cwd->is_str() && !cwd->as_str().empty()) {
        found = cwd->as_str();
        return false;
      }
      return true;
    });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return found;
}

namespace {

// True when a `.git` entry lies between `real_cwd` (included) and `real_repo`
// (excluded).
bool crosses_nested_checkout(const std::string& real_cwd, const std::string& real_repo) {
  stdfs::path current = real_cwd;
  // Expects resolved paths with real_cwd at or below real_repo; otherwise the climb goes on to the
  // filesystem root. From /r/sub/lib with repository /r it tests lib and sub and stops before /r,
  // whose own `.git` must not count.
  while (current.string() != real_repo && current != current.root_path() && !current.empty()) {
    std::error_code ec;
    bool exists = stdfs::exists(current / ".git", ec);
    // An entry that cannot be checked counts as a nested checkout, so in doubt the session is not
    // attributed to the outer repository.
    if (ec || exists) return true;
    current = current.parent_path();
  }
  return false;
}

}  // namespace

bool ClaudeCodeAdapter::session_belongs(const stdfs::path& jsonl, const std::string& real_repo, bool exact_dir) const {
  std::optional<std::string> cwd = detail::session_cwd(jsonl);
  // Without a recorded directory only the folder name is left as evidence. It suffices when it
  // equals the repository's key, but not when it merely extends it, as that may be a sibling
  // project.
  if (!cwd) return exact_dir;
  std::string real_cwd;
  try {
    real_cwd = real_path(*cwd);
  } catch (const std::system_error&) {
    return false;
  }
  if (real_cwd == real_repo) return true;
  if (!is_below(real_cwd, real_repo)) return false;
  std::error_code ec;
  // A subdirectory that no longer exists cannot be searched for a nested `.git`, so its session is
  // refused. The repository root itself was already accepted above, without this test.
  if (!stdfs::is_directory(real_cwd, ec)) return false;
  return !crosses_nested_checkout(real_cwd, real_repo);
}

// Works in two modes. A given id is looked up by file name in the candidate folders and its
// recorded directory is not consulted; without an id, the newest transcript that passes
// session_belongs is chosen.
std::optional<stdfs::path> ClaudeCodeAdapter::resolve_session_file(const stdfs::path& repo_root,
                                                                   const std::optional<std::string>& session_id) const {
  std::vector<stdfs::path> candidates = detail::candidate_project_dirs(repo_root);
  if (candidates.empty()) return std::nullopt;
  std::string real_repo;
  try {
    real_repo = real_path(repo_root);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  const std::string root_key = detail::project_key(real_repo);

  if (session_id) {
    // An id from outside (environment, attestation) becomes part of a path
    // only in the plain UUID form.
    if (!is_session_uuid(*session_id)) {
      if (debug_log().enabled())
        debug_log().debug("Rejecting non-UUID session_id: " +
                          text::quoted(text::slice(text::decode_lossy(*session_id), 0, 50)));
      return std::nullopt;
    }
    for (const stdfs::path& dir : candidates) {
      stdfs::path file = dir / (*session_id + ".jsonl");
      // This overload throws when the file's status cannot be determined. The telemetry and digest
      // entry points turn that into none, while session_digest_failure_reason lets it reach its
      // caller.
      if (stdfs::is_regular_file(file)) return file;
    }
    return std::nullopt;
  }

  struct Candidate {
    double mtime;
    stdfs::path path;
  };
  std::vector<Candidate> found;
  for (const stdfs::path& dir : candidates) {
    auto entries = list_dir(dir);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      std::string name = entry.path().filename().string();
      if (!text::ends_with(name, ".jsonl")) continue;
      // The 6 is the length of ".jsonl", which the test above has confirmed, so the subtraction
      // cannot underflow. Only names in UUID form go on, which keeps other logs in the folder out
      // of the ranking.
      if (!is_session_uuid(std::string_view(name).substr(0, name.size() - 6))) continue;
      struct stat st {};
      if (::stat(entry.path().c_str(), &st) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
      found.push_back({mtime, entry.path()});
    }
  }
  // Newest first. A double holding present-day epoch seconds resolves about 0.24 microseconds, so
  // files written closer together than that can compare equal; the stable sort then keeps them in
  // listing order.
  std::stable_sort(found.begin(), found.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  // session_belongs opens and parses the start of a transcript, so only the newest few are tried.
  // If none of them fits, the answer is none even though older candidates remain.
  std::size_t limit = std::min(found.size(), MAX_SESSIONS_VERIFIED);
  for (std::size_t i = 0; i < limit; ++i) {
    const stdfs::path& path = found[i].path;
    bool exact_dir = detail::project_key(path.parent_path().filename().string()) == root_key;
    if (session_belongs(path, real_repo, exact_dir)) return path;
  }
  if (found.size() > MAX_SESSIONS_VERIFIED)
    debug_log().debug("No session verified in the " + std::to_string(MAX_SESSIONS_VERIFIED) + " newest of " +
                      std::to_string(found.size()) + " candidates for " + repo_root.string());
  return std::nullopt;
}

std::optional<std::string> ClaudeCodeAdapter::get_session_id(const stdfs::path& repo_root) const {
  try {
    std::optional<stdfs::path> file = resolve_session_file(repo_root, std::nullopt);
    if (!file) return std::nullopt;
    // The file name without its extension is the session id, because the resolver accepts only
    // names in UUID form.
    return file->stem().string();
  } catch (const std::exception& error) {
    debug_log().error("Failed to resolve Claude Code session ID", error);
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Identity, detection, hook rows

Dict ClaudeCodeAdapter::session_context_capabilities() const {
  Dict caps;
  for (const char* key : {"tokens", "trace", "writes", "steps", "makeup"}) caps.set(key, Value(true));
  return caps;
}

std::vector<std::string> ClaudeCodeAdapter::session_id_env_vars() const {
  // Relies on the agent table holding a row for name(), as detect does.
  return {std::string(agents::table::find(name())->session_id_env)};
}

bool ClaudeCodeAdapter::detect() const {
  try {
    return agents::table::any_env_matches(agents::table::find(name())->detect_env);
  } catch (...) {
    return false;
  }
}

Value ClaudeCodeAdapter::get_session_start_config() const {
  return hook_row("SessionStart", std::nullopt, std::nullopt, "murvel sync --session-start", "session_sync");
}

// The pre_commit and pre_push rows share event, matcher and condition and differ only in command
// and phase, so a row cannot be identified by its event and matcher alone. SessionStart likewise
// has two rows with different phases.
Value ClaudeCodeAdapter::get_hook_configs() const {
  List rows;
  rows.push_back(hook_row("SessionStart", ""sv, std::nullopt,
                          "murvel rules context --phase session_start --event SessionStart", "session_start"));
  rows.push_back(hook_row("PreToolUse", "Bash"sv, "Bash(git *)"sv,
                          "murvel rules context --phase pre_commit --event PreToolUse", "pre_commit"));
  rows.push_back(hook_row("PreToolUse", "Bash"sv, "Bash(git *)"sv,
                          "murvel rules context --phase pre_push --event PreToolUse", "pre_push"));
  rows.push_back(hook_row("PreToolUse", "Bash"sv, std::nullopt,
                          "murvel rules context --event PreToolUse --agent claude-code", "enforcement"));
  rows.push_back(hook_row("SessionStart", ""sv, std::nullopt,
                          "murvel loop status --brief --from-hook --agent claude-code", "loop_status"));
  rows.push_back(hook_row("Stop", ""sv, std::nullopt, "murvel loop gate --agent claude-code", "stop_gate"));
  rows.push_back(hook_row("PostToolUse", "ExitPlanMode"sv, std::nullopt,
                          "murvel ledger mark spec-approved --from-hook --agent claude-code",
                          "auto_mark_spec_approved"));
  rows.push_back(hook_row("Notification", ""sv, std::nullopt, "murvel attention record --from-hook --agent claude-code",
                          "attention"));
  return Value(std::move(rows));
}

Value ClaudeCodeAdapter::map_attention_event(const Value& payload) const {
  if (!payload.is_dict()) return Value();
  const Dict& p = payload.as_dict();
  const Value* event = p.get("hook_event_name"sv);
  // An absent or falsy hook_event_name falls back to `event`. A truthy value of the wrong type
  // does not, and the payload is then rejected below.
  if (!event || !event->truthy()) event = p.get("event"sv);
  if (!event || !event->is_str() || event->as_str() != "Notification") return Value();
  const Value* message = p.get("message"sv);
  if (!message || !message->is_str() || text::strip(message->as_str()).empty()) return Value();
  std::string lowered = text::lower(message->as_str());
  // A plain substring test on a lowered copy: "Approve this plan?" becomes a permission item, and
  // "allowed" matches as well. A message with none of the three words is a question. The item
  // carries the message in its original case and spacing.
  bool permission = lowered.find("permission") != std::string::npos || lowered.find("approve") != std::string::npos ||
                    lowered.find("allow") != std::string::npos;
  Dict item;
  item.set("kind", Value(permission ? "permission" : "question"));
  item.set("text", *message);
  return Value(std::move(item));
}

bool ClaudeCodeAdapter::npx_covers_skills(const stdfs::path& repo_root, const agents::SkillWriter&) const {
  // npx places its skills into .claude/skills as links into .agents/skills;
  // only a live such link counts.
  const std::string target = real_path(repo_root / ".agents" / "skills");
  auto entries = list_dir(repo_root / ".claude" / "skills");
  if (!entries) return false;
  for (const auto& entry : *entries) {
    if (!text::starts_with(entry.path().filename().string(), "murvel-")) continue;
    std::error_code ec;
    bool link = stdfs::is_symlink(entry.symlink_status(ec));
    if (ec) return false;
    // A plain murvel-* folder proves nothing about npx, because the skill writer creates folders
    // with that prefix itself.
    if (!link) continue;
    // Follows the link, so one whose target is gone yields false without an error and is passed
    // over.
    bool live = stdfs::exists(entry.path(), ec);
    if (ec == std::errc::too_many_symbolic_link_levels) continue;  // leads nowhere, like a dangling one
    if (ec) return false;
    if (!live) continue;
    std::string resolved;
    try {
      resolved = real_path(entry.path());
    } catch (const std::system_error&) {
      continue;
    }
    // One live link into the shared folder is enough to report coverage; the remaining entries are
    // not examined.
    if (resolved == target || is_below(resolved, target)) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Session telemetry

std::optional<agents::AgentTelemetry> ClaudeCodeAdapter::get_telemetry_for_session(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  try {
    return extract_session_telemetry(repo_root, session_id);
  } catch (const std::exception& error) {
    debug_log().error("Claude Code session telemetry extraction failed", error);
    return std::nullopt;
  }
}

namespace {

// Folds a sub-agent's tally into the session's, past the limits `observe`
// keeps; the output operations bound what leaves the merged tally.
void merge_tally(tool_tally::ToolTally& merged, const tool_tally::ToolTally& sub) {
  // Tool counts come from the finished result, while skill and memory counts come from the raw
  // counters. Everything is added to `merged`, and `sub` stays as it was.
  auto [breakdown, usage] = sub.result();
  if (breakdown.is_dict())
    for (const auto& [key, count] : breakdown.as_dict())
      if (key.is_str()) merged.breakdown.add(key.as_str(), safe_int(count));
  for (const auto& [skill, count] : sub.skill_call_counts.entries()) merged.skill_call_counts.add(skill, count);
  for (const auto& [key, count] : sub.memory_read_counts.entries()) merged.memory_read_counts.add(key, count);
  if (usage.is_dict()) {
    // Names are joined without repeats in order of first appearance: a, b merged with b, c gives
    // a, b, c.
    const Value* skills = usage.as_dict().get("skills"sv);
    if (skills && skills->is_list())
      for (const Value& skill : skills->as_list())
        if (skill.is_str() && std::find(merged.murvel_skills.begin(), merged.murvel_skills.end(), skill.as_str()) ==
                                  merged.murvel_skills.end())
          merged.murvel_skills.push_back(skill.as_str());
  }
}

// 12 is the combined length of "agent-" and ".jsonl", so "agent-.jsonl" with nothing in between
// still passes.
bool is_subagent_transcript_name(std::string_view name) {
  return name.size() >= 12 && text::starts_with(name, "agent-") && text::ends_with(name, ".jsonl");
}

}  // namespace

std::optional<agents::AgentTelemetry> ClaudeCodeAdapter::extract_session_telemetry(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  std::optional<stdfs::path> path = resolve_session_file(repo_root, session_id);
  if (!path) return std::nullopt;
  // Taken from the file, not from the argument, which is none when the newest session was chosen.
  // It also names the folder that holds the sub-agent transcripts.
  const std::string resolved_id = path->stem().string();
  const stdfs::path project_dir = path->parent_path();

  std::optional<tool_tally::NameSet> memory_keys = tool_tally::governed_memory_keys(repo_root);
  std::optional<ClaudeSessionWalk> walk = detail::walk_session(*path, memory_keys);
  // A main transcript without a usage record ends the extraction here, before sub-agent
  // transcripts are looked at.
  if (!walk || walk->totals.api_calls == 0) return std::nullopt;

  agents::AgentTelemetry telemetry;
  telemetry.tokens = Value(token_mapping(walk->totals));
  telemetry.api_call_count = walk->totals.api_calls;
  telemetry.completeness = "complete";

  // Refers to the walk's own histogram, so after the scan it covers the session and its sub-agents
  // together. Token totals are kept apart: sub_totals feeds only subagent_tokens and is not added
  // to `tokens`.
  tool_tally::ToolTally& merged = walk->histogram;
  Totals sub_totals;
  const stdfs::path sub_dir = project_dir / resolved_id / "subagents";
  std::error_code ec;
  // symlink_status does not follow links, so a linked `subagents` folder is skipped just like a
  // missing one. The transcripts inside are tested the same way.
  if (stdfs::is_directory(stdfs::symlink_status(sub_dir, ec)) && !ec) {
    // An operating-system error ends the scan; what was merged stays.
    try {
      for (stdfs::directory_iterator it(sub_dir), end; it != end; ++it) {
        if (!is_subagent_transcript_name(it->path().filename().string())) continue;
        if (!stdfs::is_regular_file(it->symlink_status())) continue;
        std::optional<ClaudeSessionWalk> sub = detail::walk_session(it->path(), memory_keys);
        // A transcript that is too large or unreadable is left out, and the scan goes on with the
        // next one.
        if (!sub) continue;
        sub_totals.add(sub->totals);
        merge_tally(merged, sub->histogram);
      }
    } catch (const std::system_error& error) {
      debug_log().error("Sub-agent transcript scan stopped", error);
    }
  }
  if (sub_totals.api_calls > 0) telemetry.subagent_tokens = Value(token_mapping(sub_totals));

  auto [breakdown, usage] = merged.result();
  telemetry.tool_breakdown = std::move(breakdown);
  telemetry.murvel_tool_usage = std::move(usage);
  telemetry.skill_calls = merged.skill_calls();
  telemetry.memory_reads = merged.memory_reads();
  // Uses the main session's prefix size, not a sub-agent's. An exception here reaches
  // get_telemetry_for_session and costs the whole record, whereas build_session_digest catches it
  // and loses only the makeup.
  telemetry.context_makeup = context_makeup::context_makeup(repo_root, walk->first_stable_tokens, name());
  // skills_used holds the keys of skill_calls in their order, and stays none when no skill was
  // called.
  if (telemetry.skill_calls.is_dict() && !telemetry.skill_calls.as_dict().empty()) {
    List names;
    for (const auto& [key, count] : telemetry.skill_calls.as_dict()) names.push_back(key);
    telemetry.skills_used = Value(std::move(names));
  }
  return telemetry;
}

// ---------------------------------------------------------------------------
// Session facts

std::optional<session_digest::SessionDigest> ClaudeCodeAdapter::get_session_digest(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  return agents::digest_or_none(debug_log(), "Claude Code",
                                [&] { return build_session_digest(repo_root, session_id); });
}

std::optional<std::string> ClaudeCodeAdapter::session_digest_failure_reason(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  // Repeats the lookup one stage at a time and names the first that fails. Once a file is found,
  // what remains is reported as "parse-error", which includes a transcript over the size limit or
  // one that could not be read.
  if (detail::candidate_project_dirs(repo_root).empty()) return std::string("store-missing");
  if (!resolve_session_file(repo_root, session_id)) return std::string("session-missing");
  return std::string("parse-error");
}

std::optional<session_digest::SessionDigest> ClaudeCodeAdapter::build_session_digest(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  std::optional<stdfs::path> path = resolve_session_file(repo_root, session_id);
  if (!path) return std::nullopt;
  std::optional<ClaudeSessionWalk> walk = detail::walk_session(*path);
  if (!walk) return std::nullopt;
  // Refuses a transcript in which no line parsed. An empty file has both counters at 0 and still
  // yields facts, as does one with a single valid line among broken ones.
  if (walk->valid_entries == 0 && walk->invalid_entries > 0) return std::nullopt;

  session_digest::SessionDigest facts;
  facts.session_id = path->stem().string();

  Value used, segments;
  // Uses the latest turn, not the totals, because each turn sends the cached context again and a
  // sum would count it repeatedly. With 200 fresh, 50000 read and 1500 written tokens, `used` is
  // 51700 and three segments follow. Without a usage record both stay none.
  if (walk->latest_usage && walk->latest_usage->is_dict()) {
    const Dict& usage = walk->latest_usage->as_dict();
    std::int64_t fresh = safe_int(usage.get("input_tokens"sv));
    std::int64_t cache_read = safe_int(usage.get("cache_read_input_tokens"sv));
    std::int64_t cache_write = safe_int(usage.get("cache_creation_input_tokens"sv));
    used = Value(static_cast<long long>(saturating_add(saturating_add(fresh, cache_read), cache_write)));
    List parts;
    auto segment = [&parts](std::string_view kind, std::string_view label, std::int64_t tokens) {
      // Segments of zero tokens are dropped, so the list may be shorter than three or empty while
      // `used` is still set.
      if (tokens <= 0) return;
      Dict s;
      s.set("kind", Value(kind));
      s.set("label", Value(label));
      s.set("tokens", Value(static_cast<long long>(tokens)));
      parts.push_back(Value(std::move(s)));
    };
    segment("stable", "Cached context (system, tools, conversation)", cache_read);
    segment("cache-write", "Newly cached this turn", cache_write);
    segment("conversation", "New input this turn", fresh);
    segments = Value(std::move(parts));
  }
  Dict window;
  window.set("used", used);
  std::optional<std::int64_t> size = session_digest::claude_window_for(walk->latest_model);
  // When no window size is found for the latest model, the field is none, not a guessed size.
  window.set("window", size ? Value(static_cast<long long>(*size)) : Value());
  window.set("segments", segments);
  facts.context_window = std::move(window);

  facts.trace = walk->trace_agg.finalize();
  facts.trace_supported = true;
  facts.written_files = walk->written_files();
  facts.writes_in_trace = true;
  facts.first_stable_tokens = walk->first_stable_tokens;
  List commands = walk->command_entries();
  if (walk->totals.api_calls > 0) facts.tokens = Value(token_mapping(walk->totals));
  facts.murvel_usage = walk->histogram.result().second;
  try {
    facts.context_makeup = context_makeup::context_makeup(repo_root, walk->first_stable_tokens, name());
  } catch (const std::exception& error) {
    debug_log().error("context_makeup computation failed", error);
    facts.context_makeup = Value();
  }
  // Has to come after trace and written_files are filled, since the steps are derived from both
  // together with the milestone commands.
  facts.steps = session_digest::derive_activity_steps(facts.trace, facts.written_files, Value(std::move(commands)));
  return facts;
}

// ---------------------------------------------------------------------------
// Skills

std::vector<stdfs::path> ClaudeCodeAdapter::write_skills(const stdfs::path& repo_root, const List& skills,
                                                         const agents::SkillWriter& writer) const {
  try {
    // A failure is logged and goes no further, so one agent's skill folder cannot stop the
    // caller's remaining work.
    writer.write_skill_folder(repo_root, ".claude", skills, /*prune=*/true);
  } catch (const std::exception& error) {
    debug_log().error("Skill distribution to Claude Code failed (best-effort)", error);
  }
  // Empty after success as well as after failure, because the writer reports no paths; a caller
  // cannot read the outcome from it.
  return {};
}

}  // namespace murvel::claude_code
