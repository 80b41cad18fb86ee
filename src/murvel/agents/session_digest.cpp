/*
 * Condenses an agent session into a two-level count of tool calls and a short list of activity
 * sentences. classify_tool sorts each call with a vocabulary and feeds TraceAgg, whose finalize()
 * gives the trace rows; derive_activity_steps reads such rows together with written files, shell
 * commands and a milestone summary. The same vocabulary has to serve both stages, and the row
 * names "Agent" and "murvel" are a contract between them. Odd text is tolerated throughout, while
 * records of the wrong shape raise cli::DamagedData. SessionDigest carries the results and turns
 * them into a dictionary.
 */
#include "murvel/agents/session_digest.hpp"

#include <algorithm>
#include <map>
#include <stdexcept>
#include <system_error>

#include "murvel/agents/base.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"

namespace murvel::session_digest {

using namespace std::string_view_literals;

namespace {

// Transcripts may hold text that is not valid UTF-8 (lone surrogates from JSON
// escapes); the pattern engine and the text helpers get a repaired copy.
class Utf8View {
 public:
  // Not copyable because view_ may point into this object's own repaired_; a copied view would
  // still point into the source object.
  Utf8View(const Utf8View&) = delete;
  Utf8View& operator=(const Utf8View&) = delete;
  // Valid text is borrowed, not copied, so the caller's string must outlive this object. Only
  // invalid text pays for a repaired copy.
  explicit Utf8View(std::string_view s) {
    if (text::valid_utf8(s)) {
      view_ = s;
    } else {
      repaired_ = text::decode_lossy(s);
      view_ = repaired_;
    }
  }
  std::string_view get() const { return view_; }

 private:
  std::string repaired_;
  std::string_view view_;
};

// Each classifier pattern is compiled once, on first use, and shared after.
template <const std::string_view& Pattern, bool IgnoreCase>
const regex::Regex& pattern() {
  static const regex::Regex re(Pattern, regex::Flags{.ignore_case = IgnoreCase});
  return re;
}

// A pattern that hits the engine's limits on a pathological command counts as
// no match: the classifiers never fail.
bool searches(const regex::Regex& re, std::string_view subject) {
  try {
    return re.search(subject).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

bool matches_at_start(const regex::Regex& re, std::string_view subject) {
  try {
    return re.match(subject).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

Value count_value(std::int64_t n) { return Value(static_cast<long long>(n)); }

}  // namespace

// ---------------------------------------------------------------------------
// Shell-command and written-file classifiers

std::string strip_leading_cd(const Value& cmd) {
  // Anything but text gives an empty string. The text is trimmed before matching, so leading white
  // space cannot keep the prefix from being found at the start.
  if (!cmd.is_str()) return "";
  Utf8View view(cmd.as_str());
  std::string stripped = text::strip(view.get());
  try {
    // spans[0] is the whole match, so its end is where the rest of the command begins.
    if (auto m = pattern<CD_PREFIX_RE, false>().match(stripped)) return stripped.substr(m->spans[0].second);
  } catch (const std::exception&) {
  }
  // Reached when no prefix matched and also when the pattern engine gave up; either way the
  // trimmed command comes back whole.
  return stripped;
}

// Gives the program name, except that package scripts keep their script name: "npm run build
// --watch" becomes "npm run build", while "npm test" becomes "npm" and "yarn run" with nothing
// after it becomes "yarn". Blank input gives an empty string.
std::string bash_first_tokens(std::string_view cmd) {
  Utf8View view(cmd);
  std::vector<std::string> tokens = text::split_ws(view.get());
  if (tokens.empty()) return "";
  const std::string& first = tokens[0];
  if ((first == "npm" || first == "pnpm" || first == "yarn") && tokens.size() >= 3 && tokens[1] == "run")
    return first + " run " + tokens[2];
  return first;
}

// The first hit wins, so a command that fits both TEST_RE and LINT_RE is a "test". Test and lint
// may be found anywhere in the command; commit, push and install must match at its start. Only
// surrounding white space is removed here, not a leading cd.
std::optional<std::string> classify_milestone_command(std::string_view cmd) {
  Utf8View view(cmd);
  std::string c = text::strip(view.get());
  if (c.empty()) return std::nullopt;
  if (searches(pattern<TEST_RE, true>(), c)) return "test";
  if (matches_at_start(pattern<COMMIT_RE, true>(), c)) return "commit";
  if (matches_at_start(pattern<PUSH_RE, true>(), c)) return "push";
  if (matches_at_start(pattern<INSTALL_RE, true>(), c)) return "install";
  if (searches(pattern<LINT_RE, true>(), c)) return "lint";
  return std::nullopt;
}

// Test is asked before migration, so a path that fits both has one kind and derive_activity_steps
// counts it once.
std::optional<std::string> classify_written_file_kind(std::string_view path) {
  Utf8View view(path);
  if (searches(pattern<TEST_FILE_RE, false>(), view.get())) return "test";
  if (searches(pattern<MIGRATION_FILE_RE, false>(), view.get())) return "migration";
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// TraceAgg

void TraceAgg::add(std::string_view tool, std::string_view child_label, const std::optional<std::string>& full_path) {
  // tool_index_ maps a name to its position in tools_, which keeps the order of first appearance.
  // Once MAX_TRACE_ENTRIES tools are known, calls of new tools are dropped but known ones still
  // count.
  std::string tool_key(tool);
  auto it = tool_index_.find(tool_key);
  if (it == tool_index_.end()) {
    if (tools_.size() >= MAX_TRACE_ENTRIES) return;
    // The size is taken before push_back, so it is the position the new entry is about to get.
    // Swapping the two steps would index one place too far.
    it = tool_index_.emplace(tool_key, tools_.size()).first;
    tools_.push_back(Tool{tool_key, 0, {}, {}});
  }
  Tool& entry = tools_[it->second];
  // Counted before the child limit is looked at, so a tool's count can be larger than the sum of
  // its children.
  entry.count += 1;

  std::string label(child_label);
  auto child = entry.child_index.find(label);
  if (child != entry.child_index.end()) {
    // The path of the first call stays. If src/a/x.cpp and then src/b/x.cpp arrive under the label
    // x.cpp, the child has count 2 and the path src/a/x.cpp.
    entry.children[child->second].count += 1;
  } else if (entry.children.size() < MAX_CHILDREN_PER_TOOL) {
    entry.child_index.emplace(label, entry.children.size());
    entry.children.push_back(Child{label, 1, full_path});
  }
}

// Sorts pointers rather than the children themselves, so the aggregate is unchanged and can take
// more calls afterwards. Tools stay in order of first appearance; only children are ranked.
List TraceAgg::finalize() const {
  List rows;
  for (const Tool& tool : tools_) {
    std::vector<const Child*> children;
    for (const Child& c : tool.children) children.push_back(&c);
    // A stable sort keeps equal counts in order of first appearance: a 2, b 5, c 2 comes out as b,
    // a, c. A plain sort could swap a and c.
    std::stable_sort(children.begin(), children.end(),
                     [](const Child* a, const Child* b) { return a->count > b->count; });
    if (children.size() > MAX_CHILDREN_PER_TOOL) children.resize(MAX_CHILDREN_PER_TOOL);

    List child_rows;
    for (const Child* c : children) {
      Dict row;
      row.set("label"sv, Value(c->label));
      row.set("count"sv, count_value(c->count));
      // The key is left out, not set to an empty value, when no path is known.
      if (c->full_path && !c->full_path->empty()) row.set("fullPath"sv, Value(*c->full_path));
      child_rows.emplace_back(std::move(row));
    }
    Dict row;
    row.set("tool"sv, Value(tool.name));
    row.set("count"sv, count_value(tool.count));
    row.set("children"sv, Value(std::move(child_rows)));
    rows.emplace_back(std::move(row));
    if (rows.size() >= MAX_TRACE_ENTRIES) break;
  }
  return rows;
}

// ---------------------------------------------------------------------------
// Tool vocabulary and tool-call classifiers

const NameSet& FILE_READ_TOOLS() {
  static const NameSet set{"Read", "Grep", "Glob"};
  return set;
}

const NameSet& WEB_TOOLS() {
  static const NameSet set{"WebSearch", "WebFetch"};
  return set;
}

const NameSet& WRITE_TOOLS() {
  static const NameSet set{"Edit", "Write", "NotebookEdit"};
  return set;
}

const NameSet& AGENT_TOOLS() {
  static const NameSet set{"Task", "Agent"};
  return set;
}

const ToolVocabulary& CLAUDE_VOCAB() {
  // Only the name is given; the other fields take the defaults declared in ToolVocabulary.
  static const ToolVocabulary vocab{.name = "claude"};
  return vocab;
}

// The order of keys is their priority. Missing, empty and non-text values are passed over: with
// keys "file_path" and "path", an empty file_path and a path of "a.c" give "a.c".
std::optional<std::string> detail::first_str(const Dict& tool_input, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) {
    const Value* v = tool_input.get(std::string_view(key));
    if (v && v->is_str() && !v->as_str().empty()) return v->as_str();
  }
  return std::nullopt;
}

// "src/a.cpp" gives "a.cpp". A label that ends in a slash, such as "src/", has nothing after it
// and is returned whole, so a non-empty label never becomes empty.
std::string basename(std::string_view label) {
  std::size_t slash = label.rfind('/');
  std::string_view last = slash == std::string_view::npos ? label : label.substr(slash + 1);
  return std::string(last.empty() ? label : last);
}

// Makes exactly one add() per call. The tests run in a fixed order and the first that fits
// decides, so a name listed in several sets of the vocabulary counts under the earliest one.
void classify_tool(std::string_view name, const Dict& tool_input, TraceAgg& agg, const ToolVocabulary& vocab) {
  auto has = [&](const NameSet& set) { return set.find(name) != set.end(); };

  if (has(vocab.read_tools)) {
    if (auto p = detail::first_str(tool_input, vocab.read_path_keys)) {
      agg.add(name, basename(*p), *p);
    } else {
      auto label = detail::first_str(tool_input, vocab.read_label_keys);
      agg.add(name, label ? *label : std::string(name));
    }
    return;
  }
  if (has(vocab.write_tools) || has(vocab.delete_tools)) {
    auto fp = detail::first_str(tool_input, vocab.write_path_keys);
    agg.add(name, fp ? basename(*fp) : std::string(name), fp);
    return;
  }
  if (has(vocab.agent_tools)) {
    auto label = detail::first_str(tool_input, vocab.agent_label_keys);
    // The row is named "Agent" whatever the tool is called, because derive_activity_steps looks
    // for that literal name and not for the vocabulary's agent_tools.
    agg.add("Agent", label ? *label : std::string(name));
    return;
  }
  if (has(vocab.web_tools)) {
    auto label = detail::first_str(tool_input, vocab.web_label_keys);
    agg.add(name, label ? *label : std::string(name));
    return;
  }
  // Calls through MCP land in the same "murvel" row as murvel commands typed into a shell, so both
  // add to one count.
  if (auto part = tool_tally::murvel_mcp_tool(Value(name))) {
    agg.add("murvel", *part);
    return;
  }
  if (has(vocab.shell_tools)) {
    std::string cmd = detail::first_str(tool_input, vocab.command_keys).value_or("");
    // strip_leading_cd trims as well, so the prefix test below sees no leading white space from
    // the original command in either case.
    cmd = vocab.strip_cd ? strip_leading_cd(Value(cmd)) : text::strip(Utf8View(cmd).get());
    if (cmd.starts_with("murvel ")) {
      // 7 is the length of "murvel " with its space: "murvel rules context" is filed under
      // "rules".
      std::vector<std::string> words = text::split_ws(std::string_view(cmd).substr(7));
      agg.add("murvel", words.empty() ? std::string("murvel") : words[0]);
    } else {
      agg.add(name, cmd.empty() ? std::string(name) : bash_first_tokens(cmd));
    }
    return;
  }
  // Unknown tools share one row with their names as children, so together they use up a single
  // place of the trace limit.
  agg.add("Other", name);
}

// Works without a vocabulary: apart from murvel's own MCP tools, each name gets its own row and is
// also the only child label there.
void classify_generic_tool(std::string_view name, TraceAgg& agg) {
  if (auto part = tool_tally::murvel_mcp_tool(Value(name))) {
    agg.add("murvel", *part);
  } else {
    agg.add(name, name);
  }
}

// Only the tool named exactly "Write" is checked against the disk; other tools outside
// delete_tools give "modified". The check sees the disk at the time of this call, so a file
// written earlier and gone since counts as "deleted".
std::string classify_write(std::string_view name, std::string_view fp, const ToolVocabulary& vocab) {
  if (vocab.delete_tools.find(name) != vocab.delete_tools.end()) return "deleted";
  if (name != "Write") return "modified";
  // A path that cannot be examined (an unreadable directory on its way, or a
  // NUL byte, which the system would cut the path at) counts as missing.
  if (fp.empty() || fp.find('\0') != std::string_view::npos) return "deleted";
  std::error_code ec;
  bool exists = stdfs::exists(stdfs::path(std::string(fp)), ec) && !ec;
  return exists ? "added" : "deleted";
}

// ---------------------------------------------------------------------------
// Activity steps

namespace {

// The result refers into v, so v has to stay alive while it is used.
const Dict& require_object(const Value& v, const char* what) {
  if (!v.is_dict()) throw cli::DamagedData(std::string(what) + " is not an object");
  return v.as_dict();
}

std::string plural(std::int64_t n, std::string_view word) {
  std::string s = std::to_string(n) + " " + std::string(word);
  if (n != 1) s += "s";
  return s;
}

constexpr std::string_view kTimes = "\xC3\x97";  // U+00D7 MULTIPLICATION SIGN

}  // namespace

// Works in two stages: first it gathers counts and notes each category the first time it turns up,
// then it writes at most one step per category in that order. Trace rows come first, then
// commands, then the summary, then written files. None is accepted for commands and for the
// summary; other wrong types raise cli::DamagedData.
List derive_activity_steps(const List& trace, const List& written_files, const Value& commands,
                           const Value& milestone_summary, const ToolVocabulary& vocab) {
  // Written files.
  std::int64_t test_files = 0, migration_files = 0;
  for (const Value& record : written_files) {
    const Value* path = require_object(record, "written-file record").get("path"sv);
    if (!path) throw cli::DamagedData("written-file record has no path");
    if (!path->is_str()) throw cli::DamagedData("written-file path is not text");
    auto kind = classify_written_file_kind(path->as_str());
    if (kind == "test") ++test_files;
    else if (kind == "migration") ++migration_files;
  }
  // Each file has at most one kind, so this cannot go below zero: 5 files with 2 tests and 1
  // migration leave 2 plain edits.
  const std::int64_t plain_edits = static_cast<std::int64_t>(written_files.size()) - test_files - migration_files;

  std::vector<std::string> order;
  auto mark = [&](const std::string& category) {
    if (std::find(order.begin(), order.end(), category) == order.end()) order.push_back(category);
  };
  std::map<std::string, std::int64_t> trace_counter;
  std::map<std::string, std::int64_t> command_counter;
  std::map<std::string, Value> last_failed;  // missing or none: unknown

  // Trace rows, in row order.
  for (const Value& row : trace) {
    const Dict& r = require_object(row, "trace row");
    const Value* tool_v = r.get("tool"sv);
    std::string category;
    if (tool_v && tool_v->is_str()) {
      const std::string& tool = tool_v->as_str();
      if (vocab.read_tools.count(tool)) category = "explore";
      else if (vocab.write_tools.count(tool) || vocab.delete_tools.count(tool)) category = "edit";
      else if (tool == "Agent") category = "agent";
      else if (vocab.web_tools.count(tool)) category = "web";
      else if (tool == "murvel") category = "murvel";
    }
    // Rows without a category, such as "Other", give no step; shell work is told from the commands
    // below instead.
    if (category.empty()) continue;
    // Several tools can feed one category: two read tools with counts 3 and 2 make 5 reads.
    trace_counter[category] += agents::safe_int(r.get("count"sv));
    mark(category);
  }

  // Shell commands.
  if (commands.is_list()) {
    for (const Value& record : commands.as_list()) {
      const Dict& rec = require_object(record, "command record");
      const Value* cmd = rec.get("command"sv);
      std::string command_text = cmd && cmd->is_str() ? cmd->as_str() : std::string();
      auto kind = classify_milestone_command(command_text);
      if (!kind) continue;
      command_counter[*kind] += 1;
      const Value* failed = rec.get("failed"sv);
      // A record without a true or false value leaves the earlier result standing, so this holds
      // the last known outcome, not necessarily that of the last command.
      if (failed && failed->is_bool()) last_failed[*kind] = *failed;
      mark(*kind);
    }
  } else if (!commands.is_none()) {
    throw cli::DamagedData("commands is not a list");
  }

  // Milestone summary, by first sequence.
  if (milestone_summary.is_dict()) {
    struct Item {
      std::string kind;
      const Dict* entry;
      std::int64_t first_sequence;
    };
    std::vector<Item> items;
    for (const auto& [key, value] : milestone_summary.as_dict()) {
      const Dict& entry = require_object(value, "milestone summary entry");
      // The items keep pointers into milestone_summary, which outlives them, so no entry is
      // copied.
      items.push_back(
          {key.is_str() ? key.as_str() : key.to_text(), &entry, agents::safe_int(entry.get("first_sequence"sv))});
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& a, const Item& b) { return a.first_sequence < b.first_sequence; });
    for (const Item& item : items) {
      // Replaces the count taken from the commands instead of adding to it: 3 test commands and a
      // summary count of 5 give 5. The place in the order stays where the commands put it.
      command_counter[item.kind] = agents::safe_int(item.entry->get("count"sv));
      const Value* lf = item.entry->get("last_failed"sv);
      // A summary entry without last_failed resets the outcome to unknown, even if the commands
      // had given one.
      last_failed[item.kind] = lf ? *lf : Value();
      mark(item.kind);
    }
  } else if (!milestone_summary.is_none()) {
    throw cli::DamagedData("milestone summary is not an object");
  }

  // mark() ignores a category already noted, so these lines add a step at the end only when
  // nothing earlier claimed its place.
  if (plain_edits > 0) mark("edit");
  if (test_files > 0) mark("wrote-tests");
  if (migration_files > 0) mark("migrations");

  auto counter = [](const std::map<std::string, std::int64_t>& m, const std::string& k) -> std::int64_t {
    auto it = m.find(k);
    return it == m.end() ? 0 : it->second;
  };

  List steps;
  auto emit = [&](const std::string& kind, std::string text, const Value* failed = nullptr) {
    Dict step;
    step.set("kind"sv, Value(kind));
    step.set("text"sv, Value(std::move(text)));
    // The key is left out when no outcome is passed, so a reader can tell "unknown" from "passed".
    if (failed) step.set("failed"sv, *failed);
    steps.emplace_back(std::move(step));
  };

  // A kind that no branch below knows, such as an unfamiliar summary key, gives no step.
  for (const std::string& kind : order) {
    if (kind == "explore") {
      std::int64_t n = counter(trace_counter, kind);
      if (n > 0) emit(kind, "Explored the codebase (" + plural(n, "read") + ")");
    } else if (kind == "edit") {
      // The number comes from the written files, not from the trace, so edit calls in the trace
      // without a plain written file give no step.
      if (plain_edits > 0) emit(kind, "Edited " + plural(plain_edits, "file"));
    } else if (kind == "agent") {
      std::int64_t n = counter(trace_counter, kind);
      if (n > 0) emit(kind, "Delegated to " + plural(n, "subagent"));
    } else if (kind == "web") {
      std::int64_t n = counter(trace_counter, kind);
      if (n > 0) emit(kind, "Searched the web (" + std::to_string(n) + std::string(kTimes) + ")");
    } else if (kind == "murvel") {
      std::int64_t n = counter(trace_counter, kind);
      if (n > 0) emit(kind, "Checked murvel rules/context (" + std::to_string(n) + std::string(kTimes) + ")");
    } else if (kind == "test") {
      std::int64_t n = counter(command_counter, kind);
      if (n > 0) {
        auto it = last_failed.find(kind);
        // Missing and none both mean unknown and become a null pointer. With a count of 3 and a
        // last outcome of true the text reads "Ran tests/checks (3×, last failed)".
        const Value* state = it == last_failed.end() || it->second.is_none() ? nullptr : &it->second;
        bool failed_last = state && state->is_bool() && state->as_bool();
        emit(
            kind,
            "Ran tests/checks (" + std::to_string(n) + std::string(kTimes) + (failed_last ? ", last failed" : "") + ")",
            state);
      }
    } else if (kind == "commit") {
      std::int64_t n = counter(command_counter, kind);
      if (n > 0) emit(kind, "Committed (" + std::to_string(n) + std::string(kTimes) + ")");
    } else if (kind == "push") {
      if (counter(command_counter, kind) > 0) emit(kind, "Pushed");
    } else if (kind == "install") {
      if (counter(command_counter, kind) > 0) emit(kind, "Installed dependencies");
    } else if (kind == "lint") {
      if (counter(command_counter, kind) > 0) emit(kind, "Linted");
    } else if (kind == "wrote-tests") {
      emit(kind, "Wrote tests (" + plural(test_files, "file") + ")");
    } else if (kind == "migrations") {
      emit(kind, "Edited migrations");
    }
  }
  return steps;
}

// ---------------------------------------------------------------------------
// Session facts record

std::optional<std::int64_t> claude_window_for(const std::optional<std::string>& model) {
  // The first pattern that matches at the start of the name decides, so in CLAUDE_MODEL_WINDOWS a
  // narrow pattern must stand before a broader one. A missing, empty or unmatched model gives no
  // window.
  if (!model || model->empty()) return std::nullopt;
  // Compiled once, in table order; the loop below relies on patterns[i] belonging to
  // CLAUDE_MODEL_WINDOWS[i].
  static const std::vector<regex::Regex> patterns = [] {
    std::vector<regex::Regex> v;
    for (const ModelWindow& mw : CLAUDE_MODEL_WINDOWS) v.emplace_back(mw.pattern);
    return v;
  }();
  Utf8View view(*model);
  for (std::size_t i = 0; i < patterns.size(); ++i)
    if (matches_at_start(patterns[i], view.get())) return CLAUDE_MODEL_WINDOWS[i].window;
  return std::nullopt;
}

SessionDigest SessionDigest::empty(std::optional<std::string> session_id) {
  SessionDigest d;
  d.session_id = std::move(session_id);
  return d;
}

// Every key is set each time; an absent session id or token count is written as a none value, so
// readers need not test for missing keys.
Dict SessionDigest::to_dict() const {
  Dict d;
  d.set("version"sv, Value(static_cast<long long>(version)));
  d.set("session_id"sv, session_id ? Value(*session_id) : Value());
  d.set("context_window"sv, Value(context_window));
  d.set("trace"sv, Value(trace));
  d.set("trace_supported"sv, Value(trace_supported));
  d.set("written_files"sv, Value(written_files));
  d.set("writes_in_trace"sv, Value(writes_in_trace));
  d.set("first_stable_tokens"sv, first_stable_tokens ? Value(static_cast<long long>(*first_stable_tokens)) : Value());
  d.set("steps"sv, Value(steps));
  d.set("tokens"sv, tokens);
  d.set("murvel_usage"sv, murvel_usage);
  d.set("context_makeup"sv, context_makeup);
  d.set("context_sources"sv, context_sources);
  return d;
}

}  // namespace murvel::session_digest
