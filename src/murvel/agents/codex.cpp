/*
 * Finds the Codex CLI rollout (a JSON-lines session file) for a session id or a repository, walks
 * it once, and turns what the walk gathered into telemetry or local session facts, next to
 * detection, hook rows and skill writing. Rollouts are located by name through open folders;
 * walk_session() then sends each line past LineGlance, which drops those without effect, to the
 * JSON reader and on to Walker, which fills a CodexSessionWalk. Order in the file matters: calls
 * wait in pending tables under their call id until a later output settles them. Walker, LineGlance
 * and walk_fields() have to agree on which records and members count.
 */
#include "murvel/agents/codex.hpp"

#include <cstdlib>
#include <cstring>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <utility>

#include "murvel/agents/context_makeup.hpp"
#include "murvel/agents/hook_stages.hpp"
#include "murvel/agents/store_io.hpp"
#include "murvel/agents/table.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::codex {

using namespace std::string_view_literals;

namespace {

// Built on first use and shared by the whole file afterwards.
const agents::DebugLog& debug_log() {
  static const agents::DebugLog instance(LOGGER_NAME);
  return instance;
}

bool is_rollout_name(std::string_view name) {
  return text::starts_with(name, "rollout-") && text::ends_with(name, ".jsonl");
}

// "rollout-*<tail>", the tail being "-<id>.jsonl"
bool is_rollout_with_tail(std::string_view name, std::string_view tail) {
  // The length check keeps prefix and tail from sharing the hyphen. With a 36-character id the
  // tail has 43 characters, so a name needs at least 51; "rollout-<id>.jsonl" has 50 and is
  // refused although it passes both text tests.
  return name.size() >= 8 + tail.size() && text::starts_with(name, "rollout-") && text::ends_with(name, tail);
}

// Accepts null and non-mappings and answers null for them, so lookups can be chained through
// nested objects without a check at each level.
const Value* member(const Value* object, std::string_view key) {
  return object && object->is_dict() ? object->as_dict().get(key) : nullptr;
}

bool is_text(const Value* v) { return v && v->is_str(); }
bool is_nonempty_text(const Value* v) { return is_text(v) && !v->as_str().empty(); }
// Strict on purpose of use: a number 1 or the text "true" does not count, just the JSON boolean.
bool is_true(const Value* v) { return v && v->is_bool() && v->as_bool(); }
bool is_mapping(const Value* v) { return v && v->is_dict(); }

// What the session_meta readers look at: the long texts a session_meta
// record carries (the base instructions) are not built.
const json_lines::Fields& meta_fields() {
  static const json_lines::Fields fields{{"type", {}}, {"payload", {{"id", {}}, {"cwd", {}}}}};
  return fields;
}

// Calls `on_object` with every line of a rollout that holds a JSON object,
// until it returns false. Throws std::system_error when the file cannot be
// opened or read.
void for_each_record(const stdfs::path& path, const std::function<bool(const Dict&)>& on_object,
                     const json_lines::Fields& fields = {}) {
  // Blank lines, lines that do not decode and lines holding something other than an object are
  // passed over by returning true; the callback's own result decides whether reading goes on.
  std::string storage;
  agents::JsonLineReader reader{fields};
  agents::for_each_line(path, [&](std::string_view raw) {
    std::string_view line = agents::strip_view(raw, storage);
    if (line.empty()) return true;
    auto value = reader.parse(line);
    if (!value || !value->is_dict()) return true;
    return on_object(value->as_dict());
  });
}

// One entry a rollout walk found: its name, the folder it is in (as a path
// and as an open descriptor, for calls relative to it), and its full path,
// built only when asked for.
struct RolloutEntry {
  // An entry is valid just during the callback it is passed to: `dir` refers to a string of the
  // walk's stack, and `name` points into the buffer that the next readdir on that folder may
  // overwrite. Keep path(), not the entry.
  int dir_fd;
  const std::string& dir;
  std::string_view name;
  stdfs::path path() const {
    std::string full;
    full.reserve(dir.size() + 1 + name.size());
    full.append(dir).push_back('/');
    full.append(name);
    return stdfs::path(std::move(full));
  }
};

// An open folder of a rollout walk; closed when it goes out of scope.
struct OpenFolder {
  DIR* dir = nullptr;
  std::string path;
  OpenFolder(DIR* d, std::string p) : dir(d), path(std::move(p)) {}
  // The moved-from folder is left with a null handle, so its destructor closes nothing and the
  // stream is closed once, even when the walk's vector moves its elements while growing.
  OpenFolder(OpenFolder&& other) noexcept : dir(std::exchange(other.dir, nullptr)), path(std::move(other.path)) {}
  OpenFolder& operator=(OpenFolder&&) = delete;
  ~OpenFolder() {
    if (dir) ::closedir(dir);
  }
};

// Opens the folder `name` below `parent_fd` (or `path` itself when
// `parent_fd` is AT_FDCWD) without following a link. Empty when access is
// denied (the folder is skipped, as a denied folder is by the standard
// recursive listing); throws std::filesystem::filesystem_error on any other
// failure.
std::optional<OpenFolder> open_folder(int parent_fd, const char* name, std::string path) {
  // O_NOFOLLOW also covers a folder that is replaced by a link between being listed and being
  // opened: the call then fails and the walk throws instead of leaving the tree.
  int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // errno is copied first, because building the path or the error text may change it.
    int err = errno;
    if (err == EACCES) return std::nullopt;
    throw stdfs::filesystem_error("cannot open folder", stdfs::path(path),
                                  std::error_code(err, std::generic_category()));
  }
  DIR* dir = ::fdopendir(fd);
  if (!dir) {
    // After a failed fdopendir the descriptor still belongs to this function and has to be closed
    // here; errno is saved before, since close may overwrite it. On success the DIR owns the
    // descriptor, and closedir releases both.
    int err = errno;
    ::close(fd);
    throw stdfs::filesystem_error("cannot open folder", stdfs::path(path),
                                  std::error_code(err, std::generic_category()));
  }
  return OpenFolder(dir, std::move(path));
}

// Calls `on_found` with every rollout below the sessions folder whose name
// passes `wanted`, as found (depth first, in listing order, each folder's
// entries before the next sibling's, links to folders not followed), until
// it returns false, with the real-path guard applied: only regular files
// whose real path lies inside the real sessions folder count. A file that is
// no link was reached through real folders below the sessions folder, so its
// real path lies inside it: only a link is resolved. Entries are looked at
// relative to their open folder and a full path is built only for what the
// caller asks for, so the walk costs about what listing the names does.
void for_each_rollout(const stdfs::path& sessions, const std::function<bool(std::string_view)>& wanted,
                      const std::function<bool(const RolloutEntry&)>& on_found) {
  // Resolved once before the walk, as the fixed base that the targets of links are compared with.
  const std::string real_sessions = agents::real_path(sessions);
  // Each open folder keeps its own place in its listing, so the stack replaces recursion and the
  // number of open descriptors follows the depth of the tree, not its size.
  std::vector<OpenFolder> stack;
  if (auto root = open_folder(AT_FDCWD, sessions.c_str(), sessions.native())) stack.push_back(std::move(*root));
  while (!stack.empty()) {
    // A reference into the vector. The push at the end of the loop body may move the elements, so
    // it has to stay the last step that touches `top` or anything referring to it.
    OpenFolder& top = stack.back();
    // readdir returns null both at the end of a folder and on an error; errno tells them apart
    // only if it was cleared just before the call.
    errno = 0;
    const dirent* entry = ::readdir(top.dir);
    if (!entry) {
      if (errno != 0)
        throw stdfs::filesystem_error("cannot list folder", stdfs::path(top.path),
                                      std::error_code(errno, std::generic_category()));
      // Popping closes the folder, and the next round continues the parent's listing right after
      // the entry that led here.
      stack.pop_back();
      continue;
    }
    const std::string_view name(entry->d_name);
    // Following these two would walk the same folder again or climb out of it.
    if (name == "." || name == "..") continue;
    const int fd = ::dirfd(top.dir);
    unsigned char type = entry->d_type;
    // Some file systems do not report a type while listing. The lookup must not follow links, so
    // that a link to a folder stays a link and is not entered; if it fails, the type stays unknown
    // and the entry is neither reported nor entered.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        else if (S_ISREG(st.st_mode)) type = DT_REG;
        else if (S_ISLNK(st.st_mode)) type = DT_LNK;
      }
    }
    bool keep_going = true;
    // The name test comes first, so other files cost no link resolution. A folder with a wanted
    // name is not reported, since it is no regular file, but it is still entered below.
    if (wanted(name)) {
      const RolloutEntry found{fd, top.path, name};
      bool counts = type == DT_REG;
      if (type == DT_LNK) {
        const stdfs::path path = found.path();
        std::error_code ec;
        // The error-code form makes a dangling link count as no file rather than end the walk with
        // an exception.
        counts = stdfs::is_regular_file(path, ec);  // follows the link to a file
        if (counts) {
          try {
            // A link to a rollout elsewhere under the sessions folder counts; one whose target
            // lies outside it does not. A target that cannot be resolved is treated like one
            // outside.
            counts = agents::is_below(agents::real_path(path), real_sessions);
          } catch (const std::exception&) {
            counts = false;
          }
        }
      }
      if (counts) keep_going = on_found(found);
    }
    // Leaving the loop here is enough to clean up: the stack's destructor closes the folders still
    // open.
    if (!keep_going) break;
    // Links to folders have type DT_LNK and so do not get here, which also rules out endless loops
    // through links. A folder that may not be opened gives no value and is left out.
    if (type == DT_DIR) {
      std::string child = top.path;
      child.push_back('/');
      child.append(name);
      if (auto sub = open_folder(fd, entry->d_name, std::move(child))) stack.push_back(std::move(*sub));
    }
  }
}

// The command text of a call: a string as is, a list joined with spaces.
std::string command_text(const Value* command) {
  // Missing commands and other kinds of value give an empty text, which the caller takes as "no
  // command". The list ["git", "push"] becomes "git push"; no quotes are added around items that
  // contain spaces.
  if (!command) return {};
  if (command->is_str()) return command->as_str();
  if (command->is_list()) {
    std::string joined;
    bool first = true;
    for (const Value& item : command->as_list()) {
      if (!first) joined += ' ';
      joined += item.to_text();
      first = false;
    }
    return joined;
  }
  return {};
}

Dict change_record(const Change& c) {
  Dict d;
  d.set("path", Value(c.path));
  d.set("change", Value(c.change));
  return d;
}

// Codex's input count includes the cached part, so the uncached part is the difference: input 1000
// with 800 cached gives 200. A cached count above the input gives 0 rather than a negative number.
// Cache writes are not read from the usage record and are reported as 0.
Dict token_totals(const Dict& usage) {
  std::int64_t input = agents::safe_int(usage.get("input_tokens"sv));
  std::int64_t cached = agents::safe_int(usage.get("cached_input_tokens"sv));
  std::int64_t output = agents::safe_int(usage.get("output_tokens"sv));
  std::int64_t uncached = input > cached ? input - cached : 0;
  Dict tokens;
  tokens.set("input", Value(static_cast<long long>(input)));
  tokens.set("output", Value(static_cast<long long>(output)));
  tokens.set("cache_read", Value(static_cast<long long>(cached)));
  tokens.set("cache_creation", Value(0));
  tokens.set("input_uncached", Value(static_cast<long long>(uncached)));
  return tokens;
}

Dict segment(const char* kind, const char* label, std::int64_t tokens) {
  Dict d;
  d.set("kind", Value(kind));
  d.set("label", Value(label));
  d.set("tokens", Value(static_cast<long long>(tokens)));
  return d;
}

// Marked approximate because the counts passed in are estimated from text lengths, not taken from
// a usage record.
Dict context_row(const char* kind, const char* label, std::int64_t tokens) {
  Dict d = segment(kind, label, tokens);
  d.set("confidence", Value("approx"));
  return d;
}

}  // namespace

// ---------------------------------------------------------------------------
// Identity, skills, detection, hook rows

Dict CodexAdapter::session_context_capabilities() const {
  Dict caps;
  caps.set("tokens", Value(true));
  caps.set("trace", Value(true));
  caps.set("writes", Value(true));
  caps.set("steps", Value(true));
  caps.set("makeup", Value(false));
  return caps;
}

bool CodexAdapter::npx_covers_skills(const stdfs::path& repo_root, const agents::SkillWriter& writer) const {
  return writer.has_platform_skills(repo_root);
}

std::vector<stdfs::path> CodexAdapter::write_skills(const stdfs::path& repo_root, const List& skills,
                                                    const agents::SkillWriter& writer) const {
  // Both success and failure return an empty list, so a caller cannot tell them apart by the
  // result; a failure shows up in the debug log.
  try {
    writer.write_skill_folder(repo_root, ".agents", skills, /*prune=*/false);
  } catch (const std::exception& error) {
    debug_log().error("Skill distribution to Codex CLI failed (best-effort)", error);
  }
  return {};
}

std::vector<std::string> CodexAdapter::session_id_env_vars() const {
  // The lookup result is dereferenced directly, so the agents table must hold a row for name().
  return {std::string(agents::table::find(name())->session_id_env)};
}

bool CodexAdapter::detect() const {
  try {
    const stdfs::path codex = paths::home_dir() / ".codex";
    // The configuration file is required but not sufficient: one sign of use must come with it,
    // namely the session variable, a .codex folder in the current directory, or a rollout. They
    // are tried from cheapest to dearest, and the walk over the sessions tree comes last.
    if (!stdfs::is_regular_file(codex / "config.toml")) return false;
    if (const char* session = std::getenv("CODEX_CLI_SESSION"); session && *session) return true;
    if (stdfs::is_directory(stdfs::current_path() / ".codex")) return true;
    const stdfs::path sessions = codex / "sessions";
    if (!stdfs::is_directory(sessions)) return false;
    // Lazy: stops at the first matching name, never lists the whole tree.
    for (stdfs::recursive_directory_iterator it(sessions), end; it != end; ++it)
      if (is_rollout_name(it->path().filename().string())) return true;
    return false;
  } catch (const std::exception&) {
    // A failure while looking, such as a folder that cannot be read, counts as not detected.
    return false;
  }
}

Value CodexAdapter::get_hook_configs() const {
  // Fills in what the rows have in common, so each one below states its event, matcher, command
  // and phase.
  auto row = [](std::string_view event, std::string_view matcher, std::string_view command, std::string_view phase) {
    return hook_stages::make_row("codex-hook", event, matcher, std::nullopt, command, phase);
  };
  List rows;
  rows.push_back(row("SessionStart", "",
                     "murvel rules context --phase session_start --event SessionStart --agent codex-cli",
                     "session_start"));
  // The three PreToolUse rows share event and matcher and differ in command and phase. The
  // enforcement row's command carries no --phase option, so its phase is named by the row alone.
  rows.push_back(row("PreToolUse", "^Bash$",
                     "murvel rules context --phase pre_commit --event PreToolUse --agent codex-cli", "pre_commit"));
  rows.push_back(row("PreToolUse", "^Bash$",
                     "murvel rules context --phase pre_push --event PreToolUse --agent codex-cli", "pre_push"));
  rows.push_back(
      row("PreToolUse", "^Bash$", "murvel rules context --event PreToolUse --agent codex-cli", "enforcement"));
  rows.push_back(row("SessionStart", "", "murvel loop status --brief --from-hook --agent codex-cli", "loop_status"));
  rows.push_back(row("Stop", "", "murvel loop gate --agent codex-cli", "stop_gate"));
  return Value(std::move(rows));
}

// ---------------------------------------------------------------------------
// Rollout location

stdfs::path sessions_dir() {
  // Read from the environment at each call, so a changed CODEX_HOME takes effect at once; when it
  // is set, ~/.codex is not consulted for sessions.
  const char* codex_home = std::getenv("CODEX_HOME");
  stdfs::path root = codex_home ? stdfs::path(codex_home) : paths::home_dir() / ".codex";
  return root / "sessions";
}

std::optional<stdfs::path> CodexAdapter::find_session_file_by_id(const std::string& session_id) const {
  // Checked before the disk is touched, since the id becomes part of the file name searched for.
  // The log shows at most the first 50 characters of a refused id.
  if (!agents::is_session_uuid(session_id)) {
    debug_log().debug("Rejecting non-UUID codex session_id: " + Value(text::slice(session_id, 0, 50)).repr());
    return std::nullopt;
  }
  const stdfs::path sessions = sessions_dir();
  std::error_code ec;
  // A missing sessions folder is an ordinary case and gives no file; the walk itself would throw
  // on it.
  if (!stdfs::is_directory(sessions, ec)) return std::nullopt;
  std::optional<stdfs::path> found;
  for_each_rollout(
      sessions,
      [&, tail = "-" + session_id + ".jsonl"](std::string_view name) { return is_rollout_with_tail(name, tail); },
      [&](const RolloutEntry& entry) {
        // Returning false ends the walk at the first match in listing order; modification times
        // are not compared. The path is built here because the entry does not outlive the
        // callback.
        found = entry.path();
        return false;
      });
  return found;
}

std::optional<stdfs::path> CodexAdapter::find_most_recent_session_file(const std::string& cwd) const {
  const stdfs::path sessions = sessions_dir();
  std::error_code ec;
  if (!stdfs::is_directory(sessions, ec)) return std::nullopt;
  // The MAX_SCAN_FILES newest, newest first, equal times in listing order:
  // kept in a heap of that size whose top is the oldest kept, so the memory
  // held does not grow with the number of rollouts.
  struct Candidate {
    double mtime;
    std::uint64_t order;
    stdfs::path path;
  };
  // The standard heap functions keep at the front the element that orders last. With "newer" as
  // the ordering that is the oldest kept: for times 30, 10 and 20 the front is 10, and in a full
  // heap a rollout of time 25 replaces it and leaves 20 in front.
  auto newer = [](const Candidate& a, const Candidate& b) {
    return a.mtime != b.mtime ? a.mtime > b.mtime : a.order < b.order;
  };
  std::vector<Candidate> heap;
  std::uint64_t order = 0;
  for_each_rollout(sessions, is_rollout_name, [&](const RolloutEntry& entry) {
    // Flag 0 follows links, so a linked rollout is ranked by the time of the file it points to.
    struct stat st {};
    // The name is a view of the listing entry's own NUL-terminated name.
    if (::fstatat(entry.dir_fd, entry.name.data(), &st, 0) != 0) return true;  // removed since it was listed
    // A double holding present-day epoch seconds resolves roughly a quarter of a microsecond.
    // Files closer together than that can compare equal, and their listing order then decides.
    const double mtime = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
    // Only a rollout that is kept gets its full path built.
    if (heap.size() >= MAX_SCAN_FILES && !newer(Candidate{mtime, order, {}}, heap.front())) {
      // Rejected rollouts use up a number too, so `order` keeps reflecting the listing position
      // when times are equal.
      ++order;
      return true;
    }
    Candidate c{mtime, order++, entry.path()};
    if (heap.size() < MAX_SCAN_FILES) {
      heap.push_back(std::move(c));
      std::push_heap(heap.begin(), heap.end(), newer);
    } else if (!heap.empty() && newer(c, heap.front())) {
      // pop_heap moves the oldest candidate to the back, where it is overwritten; push_heap then
      // restores the heap. Assigning to the front directly would break the heap order.
      std::pop_heap(heap.begin(), heap.end(), newer);
      heap.back() = std::move(c);
      std::push_heap(heap.begin(), heap.end(), newer);
    }
    return true;
  });
  // Sorted newest first, so the first match below is the newest one, and older files are not
  // opened once it is found. The directory has to equal `cwd` character for character, so another
  // spelling of the same folder does not match; a rollout without a recorded directory matches
  // nothing.
  std::sort(heap.begin(), heap.end(), newer);
  for (const Candidate& c : heap)
    if (rollout_cwd(c.path) == cwd) return c.path;
  return std::nullopt;
}

// Decides on the first JSON object in the file: each branch of the callback returns false, so a
// rollout that does not open with session_meta has no directory. That keeps the cost per candidate
// small when many rollouts are checked.
std::optional<std::string> CodexAdapter::rollout_cwd(const stdfs::path& path) {
  std::optional<std::string> cwd;
  try {
    for_each_record(
        path,
        [&](const Dict& record) {
          const Value* type = record.get("type"sv);
          if (!type || !type->is_str() || type->as_str() != "session_meta") return false;
          const Value* payload = record.get("payload"sv);
          if (!payload) return false;
          const Value* value = member(payload, "cwd");
          if (is_text(value)) cwd = value->as_str();
          return false;
        },
        meta_fields());
  } catch (const std::system_error& error) {
    debug_log().error("Codex session JSONL read failed", error);
    // An unreadable rollout is treated as one without a directory, which lets the search go on to
    // the next candidate.
    return std::nullopt;
  }
  return cwd;
}

// Unlike rollout_cwd(), this reads on past other records, and past a session_meta without a usable
// id, until an id turns up or the file ends. An id that is not text is converted to text.
std::optional<std::string> CodexAdapter::extract_session_id_from_file(const stdfs::path& path) {
  std::optional<std::string> id;
  try {
    for_each_record(
        path,
        [&](const Dict& record) {
          const Value* type = record.get("type"sv);
          if (!type || !type->is_str() || type->as_str() != "session_meta") return true;
          const Value* payload = record.get("payload"sv);
          if (!payload) return true;  // an empty payload carries no id
          const Value* value = member(payload, "id");
          if (!value || !value->truthy()) return true;
          id = value->to_text();
          return false;
        },
        meta_fields());
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  return id;
}

std::optional<stdfs::path> CodexAdapter::resolve_session_file(const stdfs::path& repo_root,
                                                              const std::optional<std::string>& session_id) const {
  // An empty id is treated like none. With an id the repository plays no part: the rollout is
  // taken whatever directory it recorded.
  if (session_id && !session_id->empty()) return find_session_file_by_id(*session_id);
  return find_most_recent_session_file(repo_root.string());
}

// The search may throw on file system errors, and those end here as "no id" with a log entry. The
// id comes from inside the rollout, not from its file name.
std::optional<std::string> CodexAdapter::get_session_id(const stdfs::path& repo_root) const {
  try {
    auto path = find_most_recent_session_file(repo_root.string());
    if (!path) return std::nullopt;
    return extract_session_id_from_file(*path);
  } catch (const std::exception& error) {
    debug_log().error("Failed to resolve Codex CLI session ID", error);
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Walk

List CodexSessionWalk::written_files() const {
  List files;
  for (const Change& c : written) files.push_back(Value(change_record(c)));
  return files;
}

// The returned reference may point at `last_command_facts`, which the next command that is not
// memoised overwrites, so finish with it before calling again.
const CodexSessionWalk::CommandFacts& CodexSessionWalk::command_facts(const std::string& command) {
  if (auto it = command_memo.find(command); it != command_memo.end()) return it->second;
  CommandFacts facts{session_digest::bash_first_tokens(command), session_digest::classify_milestone_command(command)};
  // Nothing is evicted: once the memo is full, new commands are worked out each time, while those
  // already held stay quick. Long command texts are kept out to bound the memory the keys take.
  if (command_memo.size() < COMMAND_MEMO_SIZE && command.size() <= COMMAND_MEMO_TEXT)
    return command_memo.emplace(command, std::move(facts)).first->second;
  last_command_facts = std::move(facts);
  return last_command_facts;
}

// Categories keep the order in which they first appeared. `last_failed` is a none value as long as
// no outcome is known, which differs from false, a run that succeeded.
Dict CodexSessionWalk::milestone_summary_dict() const {
  Dict summary;
  for (const auto& [category, entry] : milestone_summary) {
    Dict d;
    d.set("count", Value(static_cast<long long>(entry.count)));
    d.set("last_failed", entry.last_failed ? Value(*entry.last_failed) : Value());
    d.set("first_sequence", Value(static_cast<long long>(entry.first_sequence)));
    d.set("last_sequence", Value(static_cast<long long>(entry.last_sequence)));
    summary.set(category, Value(std::move(d)));
  }
  return summary;
}

// One entry per path: a later change replaces the earlier one but keeps its place, so a file added
// and then deleted is listed once, as deleted. The limit stops new paths only; paths already
// listed are still updated when the list is full.
void CodexAdapter::record_written_changes(CodexSessionWalk& state, const std::vector<Change>& changes) {
  for (const Change& c : changes) {
    if (auto it = state.written_index.find(c.path); it != state.written_index.end()) {
      state.written[it->second] = c;
    } else if (state.written.size() < session_digest::MAX_WRITTEN_FILES) {
      state.written_index.emplace(c.path, state.written.size());
      state.written.push_back(c);
    }
  }
}

// Reads the header lines of a patch text, which states what a call intends to change. The caller
// holds the result back until the call is known to have succeeded.
std::vector<Change> CodexAdapter::raw_patch_changes(const Value& patch_input) {
  std::vector<Change> changes;
  if (!patch_input.is_str()) return changes;
  static constexpr std::pair<std::string_view, std::string_view> kHeaders[] = {
      {"*** Add File: ", "added"}, {"*** Update File: ", "modified"}, {"*** Delete File: ", "deleted"}};
  std::string_view patch = patch_input.as_str();
  std::size_t pos = 0;
  // A patch ending in a newline leaves `pos` equal to the size; substr accepts that and gives an
  // empty last line, after which the loop ends because no further newline is found.
  while (pos <= patch.size() && changes.size() < session_digest::MAX_WRITTEN_FILES) {
    std::size_t nl = patch.find('\n', pos);
    std::string_view line = patch.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    for (const auto& [prefix, change] : kHeaders) {
      // A header without a path is ignored. The prefix has to begin the line, so an added line
      // whose text looks like a header does not match, as it starts with "+".
      if (line.size() <= prefix.size() || !text::starts_with(line, prefix)) continue;
      std::string path = text::strip(line.substr(prefix.size()));
      if (!path.empty()) changes.push_back({std::move(path), std::string(change)});
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return changes;
}

// Reads the structured result of an applied patch, where the key of each entry is a path. Nothing
// is returned unless `success` is the boolean true; entries of an unexpected shape are left out
// one by one without dropping the others.
std::vector<Change> CodexAdapter::structured_patch_changes(const Dict& payload) {
  std::vector<Change> changes;
  const Value* success = payload.get("success"sv);
  const Value* entries = payload.get("changes"sv);
  if (!is_true(success) || !is_mapping(entries)) return changes;
  for (const auto& [key, value] : entries->as_dict()) {
    if (changes.size() >= session_digest::MAX_WRITTEN_FILES) break;
    if (!key.is_str() || !value.is_dict()) continue;
    std::string path = text::strip(key.as_str());
    if (path.empty()) continue;
    const Value* type = value.as_dict().get("type"sv);
    if (!is_text(type)) continue;
    const std::string& action = type->as_str();
    const char* change = action == "add"      ? "added"
                         : action == "update" ? "modified"
                         : action == "delete" ? "deleted"
                                              : nullptr;
    if (!change) continue;
    const Value* move = value.as_dict().get("move_path"sv);
    std::string moved = is_text(move) ? text::strip(move->as_str()) : std::string();
    // A move is told as two changes: an update of "a.txt" with move_path "b.txt" gives "a.txt"
    // deleted and "b.txt" added. The limit is checked again before the second, as one entry can
    // yield two.
    if (action == "update" && !moved.empty()) {
      changes.push_back({std::move(path), "deleted"});
      if (changes.size() < session_digest::MAX_WRITTEN_FILES) changes.push_back({std::move(moved), "added"});
    } else {
      changes.push_back({std::move(path), change});
    }
  }
  return changes;
}

namespace {

// What a call's arguments are read for: its command.
const json_lines::Fields& argument_fields() {
  static const json_lines::Fields fields{{"cmd", {}}, {"command", {}}};
  return fields;
}

// The arguments of a call as an object cut down to argument_fields(), or
// none when they are no text holding a JSON object.
std::optional<Value> call_arguments(const Value& raw_arguments) {
  // Arguments arrive as JSON encoded inside a text value, so they need a second decoding. Other
  // kinds of value give none, and the caller then looks for the command elsewhere.
  if (!raw_arguments.is_str()) return std::nullopt;
  std::optional<Value> args = agents::parse_json_lossy(raw_arguments.as_str(), argument_fields());
  if (!args || !args->is_dict()) return std::nullopt;
  return args;
}

// Both shell tools are tallied under the one name "Bash" together with their command. "command" is
// preferred, and "cmd" is used when that is missing, null or empty; without a text command the
// call is still counted, with a none value in its place.
void observe_call(tool_tally::ToolTally& histogram, const std::string& tool_name, const std::optional<Value>& args) {
  if (tool_name != "shell_command" && tool_name != "exec_command") {
    histogram.observe(Value(tool_name));
    return;
  }
  Value command;
  if (args) {
    const Value* c = args->as_dict().get("command"sv);
    if (!c || !c->truthy()) c = args->as_dict().get("cmd"sv);
    if (is_text(c)) command = *c;
  }
  histogram.observe(Value("Bash"), command);
}

}  // namespace

void CodexAdapter::observe_codex_tool_call(tool_tally::ToolTally& histogram, const std::string& tool_name,
                                           const Value& raw_arguments) {
  // Tested before the arguments are decoded, so calls of other tools do not pay for parsing that
  // would not be used.
  if (tool_name != "shell_command" && tool_name != "exec_command") {
    histogram.observe(Value(tool_name));
    return;
  }
  observe_call(histogram, tool_name, call_arguments(raw_arguments));
}

namespace {

// Turns decoded records into entries of the walk and keeps no state of its own. Records must
// arrive in file order, because an output is matched with a call seen earlier.
struct Walker {
  CodexSessionWalk& w;

  void world_state(const Value* payload) {
    // A partial state is ignored, as it may lack sections that are still in force.
    if (!is_true(member(payload, "full"))) return;
    const Value* state = member(payload, "state");
    // Both estimates start empty and both are stored at the end, so a full state that lacks a
    // section clears the figure an earlier one left.
    std::optional<std::int64_t> instructions, skills;
    const Value* agents_md = member(state, "agents_md");
    if (const Value* t = member(agents_md, "text"); is_nonempty_text(t))
      instructions = context_makeup::estimate_tokens_from_chars(static_cast<std::int64_t>(text::length(t->as_str())));
    const Value* host_skills = member(state, "host_skills");
    // The body of the host skills counts toward the context only if the record says that its
    // instructions are included.
    if (const Value* b = member(host_skills, "body");
        is_true(member(host_skills, "includeInstructions")) && is_nonempty_text(b))
      skills = context_makeup::estimate_tokens_from_chars(static_cast<std::int64_t>(text::length(b->as_str())));
    w.context_instruction_tokens = instructions;
    w.context_skill_tokens = skills;
  }

  void event(const Dict& payload) {
    const Value* type = payload.get("type"sv);
    if (!is_text(type)) return;
    if (type->as_str() == "patch_apply_end") {
      const Value* call_id = payload.get("call_id"sv);
      if (!is_nonempty_text(call_id)) return;
      w.saw_tool_event = true;
      // The structured result is preferred over the changes read from the patch text.
      if (is_true(payload.get("success"sv)))
        CodexAdapter::record_written_changes(w, CodexAdapter::structured_patch_changes(payload));
      // Taken after a failed patch as well, so that a later output with the same call id finds
      // nothing pending and cannot record the changes read from the patch text.
      w.pending_patch_changes.take(call_id->as_str());
    } else if (type->as_str() == "token_count") {
      const Value* info = payload.get("info"sv);
      if (!is_mapping(info)) return;
      // The total is cumulative, so the last one replaces those before it and nothing is summed.
      // The counter tells how many such records were seen and later serves as the API call count.
      if (const Value* total = member(info, "total_token_usage"); is_mapping(total)) {
        w.last_total_token_usage = total->as_dict();
        ++w.token_count_entries;
      }
      const Value* last = member(info, "last_token_usage");
      const Value* input = member(last, "input_tokens");
      // The last turn's usage and the window size are replaced together, so both come from the
      // same record. A record without a numeric input count leaves the previous pair alone, and a
      // window that is not a number is stored as none.
      if (is_mapping(last) && input && input->is_number()) {
        w.last_turn_usage = last->as_dict();
        const Value* window = member(info, "model_context_window");
        w.last_context_window = window && window->is_number() ? *window : Value();
      }
    }
  }

  void custom_tool_call(const Dict& payload) {
    w.saw_tool_event = true;
    const Value* name_value = payload.get("name"sv);
    const std::string name = is_text(name_value) ? name_value->as_str() : "custom_tool";
    w.histogram.observe(Value(name));
    // A code-mode cell gets a fixed label, since no command is read from it.
    if (name == "exec") {
      w.trace_agg.add("Exec", "code-mode cell");
      return;
    }
    if (name != "apply_patch") {
      w.trace_agg.add("Other", name);
      return;
    }
    // A patch is parked here, not recorded: its files count as written once an output or a
    // patch_apply_end event reports success. Without a call id no outcome could be matched to it,
    // so the patch is dropped.
    const Value* call_id = payload.get("call_id"sv);
    if (is_nonempty_text(call_id))
      w.pending_patch_changes.remember(call_id->as_str(),
                                       CodexAdapter::raw_patch_changes(payload.get_or_none("input")));
  }

  void custom_tool_call_output(const Dict& payload) {
    // The text must open with exit code 0 followed by a line end or the end of the text: "Exit
    // code: 0" passes, "Exit code: 01" and "Exit code: 1" do not.
    static const regex::Regex success(R"(^Exit code:\s*0(?:\r?\n|$))");
    const Value* call_id = payload.get("call_id"sv);
    if (!is_text(call_id) || !w.pending_patch_changes.contains(call_id->as_str())) return;
    // Removed before the outcome is looked at, so a failed patch is dropped for good and a
    // repeated output cannot record it twice.
    auto changes = w.pending_patch_changes.take(call_id->as_str());
    const Value* output = payload.get("output"sv);
    if (is_text(output) && success.match(output->as_str())) CodexAdapter::record_written_changes(w, *changes);
  }

  void call_output(const Dict& payload) {
    static const regex::Regex exit_code(R"(Process exited with code (\d+))");
    const Value* call_id = payload.get("call_id"sv);
    if (!is_text(call_id)) return;
    // Taken before the output is checked: a milestone gets one output to settle it, and if that
    // shows no exit code its outcome stays unsettled.
    auto pending = w.pending_milestones.take(call_id->as_str());
    const Value* output = payload.get("output"sv);
    if (!pending || !is_text(output)) return;
    auto match = exit_code.search(output->as_str());
    if (!match) return;
    for (auto& [category, entry] : w.milestone_summary) {
      if (category != pending->category) continue;
      // Only the latest call of a category may set its outcome. If test runs 3 and 5 overlap and
      // the output of run 3 comes after run 5 has started, last_sequence is 5 and the older result
      // is ignored.
      if (pending->sequence == entry.last_sequence) {
        auto code = text::parse_int_text(*match->groups[1]);
        entry.last_failed = code && *code != "0";
      }
      break;
    }
  }

  void call(const Dict& payload, bool local_shell) {
    w.saw_tool_event = true;
    const Value* call_id_value = payload.get("call_id"sv);
    const std::string call_id = is_text(call_id_value) ? call_id_value->as_str() : "";
    const Value* name_value = payload.get("name"sv);
    // A call without a name gets a stand-by name according to its kind, so that it can still
    // appear in the trace.
    const std::string name = is_text(name_value) ? name_value->as_str() : local_shell ? "shell" : "tool";
    const Value& arguments = payload.get_or_none("arguments");
    // The arguments are read once, for the tally and for the command.
    const std::optional<Value> args = call_arguments(arguments);
    // A local shell call is not put into the tally here; it goes on to the trace and the
    // milestones like the others.
    if (!local_shell && !name.empty()) observe_call(w.histogram, name, args);

    std::string command;
    // With text arguments the command is looked for inside them alone; the payload's own "command"
    // is read when the arguments are absent or not text. Text that is no JSON object leaves the
    // command empty, and the call ends up under "Other".
    if (arguments.is_str()) {
      if (args) {
        const Value* cmd = args->as_dict().get("cmd"sv);
        const Value* cmd2 = args->as_dict().get("command"sv);
        command = is_text(cmd) ? cmd->as_str() : command_text(cmd2);
      }
    } else {
      command = command_text(payload.get("command"sv));
    }
    command = text::strip(command);

    // Runs of murvel itself are grouped by subcommand: "murvel rules context --phase x" is traced
    // as "rules". They return before the milestone step, so they do not count as one. The command
    // was stripped before, so a word is bound to follow the prefix.
    if (text::starts_with(command, "murvel ")) {
      std::string rest = text::strip(std::string_view(command).substr(7));
      // When the rest is a single word, find_first_of gives the largest size value and the minimum
      // picks the whole text.
      std::string word = rest.substr(0, std::min(rest.size(), rest.find_first_of(" \t\n\r\f\v")));
      w.trace_agg.add("murvel", word);
      return;
    }
    // Has to come before the test for an empty command, because a tool call of this kind need not
    // carry one and would otherwise be traced as "Other".
    if (auto bare = tool_tally::murvel_mcp_tool(Value(name))) {
      w.trace_agg.add("murvel", *bare);
      return;
    }
    if (command.empty()) {
      w.trace_agg.add("Other", name);
      return;
    }
    const CodexSessionWalk::CommandFacts& facts = w.command_facts(command);
    w.trace_agg.add("Bash", facts.first_tokens);
    const std::optional<std::string>& category = facts.category;
    if (!category) return;
    // One counter serves the milestones of all categories, so sequence numbers can be compared
    // between categories as well as within one.
    std::int64_t sequence = ++w.milestone_sequence;
    // A vector searched in line keeps the categories in order of first appearance.
    auto it = std::find_if(w.milestone_summary.begin(), w.milestone_summary.end(),
                           [&](const auto& entry) { return entry.first == *category; });
    if (it == w.milestone_summary.end()) {
      // The count starts at 0 because the increment below applies to new and existing categories
      // alike.
      w.milestone_summary.emplace_back(*category, MilestoneSummary{0, std::nullopt, sequence, sequence});
      it = std::prev(w.milestone_summary.end());
    }
    ++it->second.count;
    it->second.last_sequence = sequence;
    // The sequence number is stored with the pending call, so that call_output() can tell whether
    // a newer call of the category has started since. Without a call id the run is counted but its
    // outcome stays open.
    if (!call_id.empty()) w.pending_milestones.remember(call_id, PendingMilestone{*category, sequence});
  }

  // Sends a record to its handler by type. A record or payload type added here must also be let
  // through by LineGlance::may_matter(), and the members it reads must be listed in walk_fields(),
  // or the handler will not see them.
  bool record(const Dict& record) {
    const Value* type = record.get("type"sv);
    const Value* payload = record.get("payload"sv);
    if (!is_text(type)) return true;
    const std::string& t = type->as_str();
    // Handled before the payload check because its lookups accept a missing or odd payload
    // themselves.
    if (t == "world_state") {
      world_state(payload);
      return true;
    }
    if (!is_mapping(payload)) return true;
    const Dict& p = payload->as_dict();
    if (t == "event_msg") {
      event(p);
      return true;
    }
    if (t != "response_item") return true;
    const Value* ptype = p.get("type"sv);
    if (!is_text(ptype)) return true;
    const std::string& kind = ptype->as_str();
    if (kind == "custom_tool_call") custom_tool_call(p);
    else if (kind == "custom_tool_call_output") custom_tool_call_output(p);
    else if (kind == "function_call_output" || kind == "local_shell_call_output") call_output(p);
    else if (kind == "function_call" || kind == "local_shell_call") call(p, kind == "local_shell_call");
    return true;
  }
};

}  // namespace

// A quick look at one line that tells, without decoding it, whether the
// record can matter to the walk. It reads the top-level "type", the payload's
// "type" and "call_id" as they are written (the last of duplicate keys
// wins), skipping every other value by its brackets and quotes. It assumes
// the line is valid JSON: an invalid line has no effect on the walk either,
// so skipping it is as good as decoding it. Whatever it is not sure of
// (escapes in a key or in these values, an unexpected shape) counts as
// "may matter", and the line is decoded.
class LineGlance {
 public:
  // The whole scan runs here, once. The results are views into the line, so the text must outlive
  // the object.
  explicit LineGlance(std::string_view s) : s_(s) { sure_ = top(); }

  // False only when the record certainly has no effect on the walk.
  bool may_matter(const CodexSessionWalk& w) const {
    if (!sure_) return true;
    if (!type_) return false;  // no text type: skipped by the walk
    if (*type_ == "world_state") return true;
    if (*type_ != "event_msg" && *type_ != "response_item") return false;
    if (!payload_object_ || !payload_type_) return false;
    const std::string_view pt = *payload_type_;
    if (*type_ == "event_msg") return pt == "patch_apply_end" || pt == "token_count";
    if (pt == "custom_tool_call" || pt == "function_call" || pt == "local_shell_call") return true;
    // An output matters only while its call is waiting, so the answer depends on the walk so far
    // and has to be asked when the line's turn comes. This spares decoding the often long outputs
    // of calls nobody waits for.
    if (pt == "custom_tool_call_output") return pending(w.pending_patch_changes);
    if (pt == "function_call_output" || pt == "local_shell_call_output") return pending(w.pending_milestones);
    return false;
  }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
  bool sure_ = false;
  std::optional<std::string_view> type_, payload_type_, call_id_;
  bool payload_object_ = false;
  // Set when the call id holds an escape. The raw text may then differ from the decoded id, so it
  // must not be used to rule a line out.
  bool call_id_unsure_ = false;

  // With nothing waiting the line is dropped without a look at the id. A missing or escaped id
  // answers true, which costs one decoding but loses nothing.
  template <class Table>
  bool pending(const Table& table) const {
    if (table.size() == 0) return false;
    if (call_id_unsure_ || !call_id_) return true;
    return table.contains(std::string(*call_id_));
  }

  void ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }
  // At '"': moves past the closing quote; the raw contents, or none when they
  // hold an escape or the string does not end.
  bool string(std::string_view& raw, bool& escaped) {
    const std::size_t start = ++i_;
    escaped = false;
    for (;;) {
      const void* hit = std::memchr(s_.data() + i_, '"', s_.size() - i_);
      if (!hit) return false;
      std::size_t q = static_cast<const char*>(hit) - s_.data();
      // A quote closes the string when an even number of backslashes precedes it. In `a\"b"` the
      // first quote has one before it and belongs to the text; in `a\\"` there are two, an escaped
      // backslash, and the string ends.
      std::size_t backslashes = 0;
      while (q - backslashes > start && s_[q - backslashes - 1] == '\\') ++backslashes;
      // Looks at the stretch since the last quote; earlier stretches were covered by earlier
      // rounds, so the text is searched once.
      if (!escaped && std::memchr(s_.data() + i_, '\\', q - i_)) escaped = true;
      i_ = q + 1;
      if (backslashes % 2 == 0) {
        raw = s_.substr(start, q - start);
        return true;
      }
    }
  }
  bool skip_value() {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    std::string_view raw;
    bool escaped;
    if (c == '"') return string(raw, escaped);
    // Numbers, booleans and null run up to the next separator, bracket or blank; their spelling is
    // not checked.
    if (c != '{' && c != '[') {
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']' && s_[i_] != ' ' && s_[i_] != '\t' &&
             s_[i_] != '\n' && s_[i_] != '\r')
        ++i_;
      return true;
    }
    // Both kinds of bracket share one depth count, which is enough for valid JSON. Strings are
    // jumped over whole, so brackets inside them do not count: in {"a":[1,"}"]} the depth goes 1,
    // 2, 1, 0.
    std::size_t depth = 0;
    while (i_ < s_.size()) {
      c = s_[i_];
      if (c == '"') {
        if (!string(raw, escaped)) return false;
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) {
        ++i_;
        return true;
      }
      ++i_;
    }
    return false;
  }
  // The members of the object at i_; `on_member` reads or skips each value.
  template <class F>
  bool members(F&& on_member) {
    if (i_ >= s_.size() || s_[i_] != '{') return false;
    ++i_;
    ws();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return true;
    }
    for (;;) {
      ws();
      if (i_ >= s_.size() || s_[i_] != '"') return false;
      std::string_view key;
      bool escaped;
      // An escaped key could spell "type" in another way, so the scan gives up and the line gets
      // decoded.
      if (!string(key, escaped) || escaped) return false;
      ws();
      if (i_ >= s_.size() || s_[i_] != ':') return false;
      ++i_;
      ws();
      // The callback must leave the position just behind the value it was handed; the comma or
      // closing brace is expected there.
      if (!on_member(key)) return false;
      ws();
      if (i_ >= s_.size()) return false;
      if (s_[i_] == '}') {
        ++i_;
        return true;
      }
      if (s_[i_] != ',') return false;
      ++i_;
    }
  }
  // A text value that must be read exactly; false when it is escaped.
  bool text_value(std::optional<std::string_view>& out, bool* unsure = nullptr) {
    if (i_ < s_.size() && s_[i_] == '"') {
      std::string_view raw;
      bool escaped;
      if (!string(raw, escaped)) return false;
      // An escaped type makes the scan give up, since the decision rests on its exact text. For
      // the call id the caller passes a flag instead, and the scan can go on because the id
      // matters for outputs alone.
      if (escaped) {
        if (!unsure) return false;
        *unsure = true;
      }
      out = raw;
      return true;
    }
    // A value that is no text clears what an earlier duplicate of the key had set, as the last one
    // counts.
    out.reset();
    return skip_value();
  }
  bool top() {
    ws();
    return members([&](std::string_view key) {
      if (key == "type") return text_value(type_);
      if (key != "payload") return skip_value();
      // A second "payload" replaces the first entirely, so nothing read from the earlier one may
      // remain.
      payload_type_.reset();
      call_id_.reset();
      call_id_unsure_ = false;
      payload_object_ = i_ < s_.size() && s_[i_] == '{';
      if (!payload_object_) return skip_value();
      return members([&](std::string_view inner) {
        if (inner == "type") return text_value(payload_type_);
        if (inner == "call_id") return text_value(call_id_, &call_id_unsure_);
        return skip_value();
      });
    });
  }
};

namespace {

// The members of a rollout record the walk reads (see Walker); the rest of a
// record (its timestamp, a world state's other parts) is never built.
const json_lines::Fields& walk_fields() {
  // Walker sees nothing beyond this list: a member it starts to read has to be added here, or it
  // will look absent. "changes" and "info" are named without inner members although the walk reads
  // below them.
  static const json_lines::Fields fields{
      {"type", {}},
      {"payload",
       {{"type", {}},
        {"call_id", {}},
        {"name", {}},
        {"arguments", {}},
        {"command", {}},
        {"input", {}},
        {"output", {}},
        {"success", {}},
        {"changes", {}},
        {"info", {}},
        {"full", {}},
        {"state", {{"agents_md", {{"text", {}}}}, {"host_skills", {{"body", {}}, {"includeInstructions", {}}}}}}}}};
  return fields;
}

}  // namespace

std::optional<CodexSessionWalk> CodexAdapter::walk_session(const stdfs::path& path) {
  CodexSessionWalk walk;
  Walker walker{walk};
  std::string storage;
  agents::JsonLineReader reader{walk_fields()};
  try {
    agents::for_each_line(path, [&](std::string_view raw) {
      std::string_view line = agents::strip_view(raw, storage);
      // The glance is given the walk as it stands before this line, so pending calls reflect all
      // earlier lines.
      if (line.empty() || !LineGlance(line).may_matter(walk)) return true;
      auto value = reader.parse(line);
      if (value && value->is_dict()) walker.record(value->as_dict());
      return true;
    });
  } catch (const std::system_error& error) {
    debug_log().error("Codex session JSONL read failed", error);
    // What was gathered before a read error is thrown away, so callers do not take part of a
    // session for the whole. Exceptions of other kinds pass through to them.
    return std::nullopt;
  }
  return walk;
}

// ---------------------------------------------------------------------------
// Telemetry and session facts

std::optional<agents::AgentTelemetry> CodexAdapter::extract_codex_telemetry(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  auto path = resolve_session_file(repo_root, session_id);
  if (!path) return std::nullopt;
  auto walk = walk_session(*path);
  if (!walk) return std::nullopt;
  auto [breakdown, usage] = walk->histogram.result();
  agents::AgentTelemetry telemetry;
  telemetry.tool_breakdown = std::move(breakdown);
  telemetry.murvel_tool_usage = std::move(usage);
  // Without a token total the tool tally can still be reported, marked partial; with neither there
  // is nothing to report.
  if (!walk->last_total_token_usage) {
    if (telemetry.tool_breakdown.is_none()) return std::nullopt;
    telemetry.completeness = "partial";
    return telemetry;
  }
  telemetry.tokens = Value(token_totals(*walk->last_total_token_usage));
  // Counts the token records that carried a total, as the rollout walk keeps no separate count of
  // API calls.
  telemetry.api_call_count = walk->token_count_entries;
  telemetry.completeness = "complete";
  return telemetry;
}

std::optional<agents::AgentTelemetry> CodexAdapter::get_telemetry_for_session(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  // File system errors from locating the rollout and failures during the walk both end here, so a
  // caller sees missing telemetry rather than an exception.
  try {
    return extract_codex_telemetry(repo_root, session_id);
  } catch (const std::exception& error) {
    debug_log().error("Codex CLI telemetry extraction failed", error);
    return std::nullopt;
  }
}

std::optional<session_digest::SessionDigest> CodexAdapter::build_session_digest(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  auto path = resolve_session_file(repo_root, session_id);
  if (!path) return std::nullopt;
  std::optional<std::string> sid = session_id ? session_id : extract_session_id_from_file(*path);
  auto walk = walk_session(*path);
  if (!walk) return std::nullopt;

  session_digest::SessionDigest facts;
  facts.session_id = sid;
  // These stay none when no turn reported its usage; the three keys are set below in either case,
  // so a reader finds the same shape each time.
  Value used, window, segments;
  if (walk->last_turn_usage) {
    const Dict& turn = *walk->last_turn_usage;
    std::int64_t used_tokens = agents::safe_int(turn.get("input_tokens"sv));
    used = Value(static_cast<long long>(used_tokens));
    window = walk->last_context_window;
    const Value* cached = turn.get("cached_input_tokens"sv);
    List parts;
    // The split is made only if the cached count is a plain integer between 0 and the used tokens,
    // so the parts add up: 12000 used with 9000 cached gives 9000 read from the cache and 3000
    // new. Otherwise one segment carries the whole amount.
    if (cached && cached->is_int() && !cached->as_int().is_big() && cached->as_int().small >= 0 &&
        cached->as_int().small <= used_tokens) {
      std::int64_t c = cached->as_int().small;
      parts.push_back(Value(segment("cache-read", "Cache read", c)));
      parts.push_back(Value(segment("uncached", "New input", used_tokens - c)));
    } else {
      parts.push_back(Value(segment("total", "Current window usage", used_tokens)));
    }
    segments = Value(std::move(parts));
  }
  facts.context_window = Dict{};
  facts.context_window.set("used", used);
  facts.context_window.set("window", window);
  facts.context_window.set("segments", segments);

  List rows;
  // An estimate of zero is left out like a missing one, and without rows the context sources are
  // not set at all.
  if (walk->context_instruction_tokens && *walk->context_instruction_tokens != 0)
    rows.push_back(Value(context_row("instructions", "Instructions", *walk->context_instruction_tokens)));
  if (walk->context_skill_tokens && *walk->context_skill_tokens != 0)
    rows.push_back(Value(context_row("skills", "Skills instructions & menu", *walk->context_skill_tokens)));
  if (!rows.empty()) facts.context_sources = Value(Dict{{Value("rows"), Value(std::move(rows))}});

  facts.trace = walk->trace_agg.finalize();
  // Tells a session that made no tool calls from one whose trace is merely short: the flag is set
  // by tool records, not by what the trace contains.
  facts.trace_supported = walk->saw_tool_event;
  facts.written_files = walk->written_files();
  // Patches are not added to the trace by the walk; written files are reported through their own
  // list.
  facts.writes_in_trace = false;
  facts.first_stable_tokens = std::nullopt;
  // Needs the finished trace and the file list, so it comes after both. Milestones are passed as
  // their summary, with counts, outcomes and sequence numbers.
  facts.steps = session_digest::derive_activity_steps(facts.trace, facts.written_files, Value(),
                                                      Value(walk->milestone_summary_dict()));
  if (walk->last_total_token_usage) facts.tokens = Value(token_totals(*walk->last_total_token_usage));
  facts.murvel_usage = walk->histogram.result().second;
  return facts;
}

std::optional<session_digest::SessionDigest> CodexAdapter::get_session_digest(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  return agents::digest_or_none(debug_log(), "Codex CLI", [&] { return build_session_digest(repo_root, session_id); });
}

std::optional<std::string> CodexAdapter::session_digest_failure_reason(
    const stdfs::path& repo_root, const std::optional<std::string>& session_id) const {
  // Works out a reason by elimination: the folder and the rollout are looked for again, and if
  // both exist the failure is put down to parsing. The rollout is not walked again, so the answer
  // makes sense only after a digest has failed.
  std::error_code ec;
  if (!stdfs::is_directory(sessions_dir(), ec)) return "store-missing";
  if (!resolve_session_file(repo_root, session_id)) return "session-missing";
  return "parse-error";
}

}  // namespace murvel::codex
