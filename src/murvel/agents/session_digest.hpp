// Local session facts: what one agent session did, reduced to a bounded tool
// trace, the files it wrote, English activity steps, token totals and the
// context-window use. Everything here stays on the developer's machine: the
// trace and the written files carry full paths and the steps come from raw
// shell commands, so nothing of it may be copied into uploaded telemetry
// (that goes through tool_tally).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "murvel/agents/tool_tally.hpp"
#include "murvel/core/value.hpp"

namespace murvel::session_digest {

namespace stdfs = std::filesystem;
using tool_tally::NameSet;

// ---------------------------------------------------------------------------
// Shell-command and written-file classifiers (pure text functions).

inline constexpr std::string_view CD_PREFIX_RE = R"re(^cd\s+(?:'[^']*'|"[^"]*"|\S+)\s*&&\s*)re";
inline constexpr std::string_view TEST_RE =
    R"re(\b(vitest|jest|pytest)\b|\bnpm\s+(run\s+)?test\b|\btsc\b[^|;&]*--noemit\b)re";
inline constexpr std::string_view COMMIT_RE = R"re(^git\s+commit\b)re";
inline constexpr std::string_view PUSH_RE = R"re(^git\s+push\b)re";
inline constexpr std::string_view INSTALL_RE =
    R"re(^(npm|pnpm|yarn)\s+install\b|^pip\s+install\b|^uv\s+(pip\s+install|add)\b)re";
inline constexpr std::string_view LINT_RE = R"re(\b(eslint|ruff|prettier)\b)re";
inline constexpr std::string_view TEST_FILE_RE = R"re((\.test\.[jt]sx?$|\.spec\.[jt]sx?$|(^|/)__tests__/))re";
inline constexpr std::string_view MIGRATION_FILE_RE = R"re((^|/)migrations/)re";

// The command without its outer whitespace and without one leading
// "cd <path> &&" prefix; "" for a value that is not text.
std::string strip_leading_cd(const Value& cmd);
// The program a command runs (its first word), or for a script run through
// npm, pnpm or yarn "<runner> run <script>"; "" for a blank command.
std::string bash_first_tokens(std::string_view cmd);
// "test", "commit", "push", "install", "lint", or nothing.
std::optional<std::string> classify_milestone_command(std::string_view cmd);
// "test", "migration", or nothing.
std::optional<std::string> classify_written_file_kind(std::string_view path);

// ---------------------------------------------------------------------------
// Trace aggregation.

inline constexpr std::size_t MAX_TRACE_ENTRIES = 50;
inline constexpr std::size_t MAX_CHILDREN_PER_TOOL = 15;

// Collapses a session's tool calls into one row per tool (in the order the
// tools were first used) and, under each, the distinct things it was used on.
// Bounded: at most MAX_TRACE_ENTRIES tools of MAX_CHILDREN_PER_TOOL children.
class TraceAgg {
 public:
  // Counts one call. A new tool beyond the cap is dropped whole; a new child
  // beyond the cap is dropped while the tool's count still rises. A child's
  // full path is the one given when the child was first recorded.
  void add(std::string_view tool, std::string_view child_label,
           const std::optional<std::string>& full_path = std::nullopt);
  // The rows {"tool", "count", "children": [{"label", "count", "fullPath"?}]},
  // children by descending count (ties in first-recorded order). Built fresh on
  // every call; the aggregator stays usable.
  List finalize() const;

 private:
  struct Child {
    std::string label;
    std::int64_t count = 0;
    std::optional<std::string> full_path;
  };
  struct Tool {
    std::string name;
    std::int64_t count = 0;
    std::vector<Child> children;
    std::unordered_map<std::string, std::size_t> child_index;
  };
  std::vector<Tool> tools_;
  std::unordered_map<std::string, std::size_t> tool_index_;
};

// ---------------------------------------------------------------------------
// Tool vocabulary and tool-call classifiers.

// Tool names of the canonical roles, built on first use.
const NameSet& FILE_READ_TOOLS();  // Read, Grep, Glob
const NameSet& WEB_TOOLS();        // WebSearch, WebFetch
const NameSet& WRITE_TOOLS();      // Edit, Write, NotebookEdit
const NameSet& AGENT_TOOLS();      // Task, Agent

// Which tool names of one agent fill each role, and under which argument keys
// each role finds its values (the first key holding non-empty text wins).
struct ToolVocabulary {
  std::string name;
  NameSet read_tools = FILE_READ_TOOLS();
  NameSet write_tools = WRITE_TOOLS();
  NameSet delete_tools = {};
  NameSet agent_tools = AGENT_TOOLS();
  NameSet web_tools = WEB_TOOLS();
  NameSet shell_tools = {"Bash"};
  std::vector<std::string> read_path_keys = {"file_path", "path"};
  std::vector<std::string> read_label_keys = {"pattern"};
  std::vector<std::string> write_path_keys = {"file_path", "notebook_path"};
  std::vector<std::string> agent_label_keys = {"description"};
  std::vector<std::string> web_label_keys = {"query", "url"};
  std::vector<std::string> command_keys = {"command"};
  // Shell commands lose one leading "cd <path> &&" before they are read.
  bool strip_cd = false;

  bool operator==(const ToolVocabulary&) const = default;
};

// Claude Code's vocabulary ("claude", every field at its default); the default
// wherever a vocabulary is taken. Built on first use.
const ToolVocabulary& CLAUDE_VOCAB();

// The part after the last "/", or the label itself when that part is empty.
std::string basename(std::string_view label);

// Files one tool call into `agg`: exactly one `add`, under the tool's own row,
// "Agent" (delegation), "murvel" (murvel's MCP tools and command line) or
// "Other" (tools that fill no role).
void classify_tool(std::string_view name, const Dict& tool_input, TraceAgg& agg,
                   const ToolVocabulary& vocab = CLAUDE_VOCAB());
// The name-only variant for stores that keep no tool arguments.
void classify_generic_tool(std::string_view name, TraceAgg& agg);
// "added", "modified" or "deleted" for a file written by tool `name`; only a
// "Write" whose path exists now (relative to the working directory) is "added".
std::string classify_write(std::string_view name, std::string_view fp, const ToolVocabulary& vocab = CLAUDE_VOCAB());

// ---------------------------------------------------------------------------
// Activity steps.

// English activity steps {"kind", "text", "failed"?} from the finished trace,
// the written files ({"path", "change"}), and either the shell commands run
// ({"command", "failed"}) or a per-kind milestone summary ({"count",
// "last_failed", "first_sequence"}); none for `commands` or
// `milestone_summary` counts as empty. Throws cli::DamagedData when a
// record is not an object or a written file has no text "path".
List derive_activity_steps(const List& trace, const List& written_files, const Value& commands = Value(),
                           const Value& milestone_summary = Value(), const ToolVocabulary& vocab = CLAUDE_VOCAB());

// ---------------------------------------------------------------------------
// Session facts record.

inline constexpr std::int64_t SESSION_DIGEST_VERSION = 1;
// Most distinct written files an adapter records for one session.
inline constexpr std::size_t MAX_WRITTEN_FILES = 200;

// Model-id patterns (case-sensitive, at the start of the id) and their
// context-window sizes; the first match wins.
struct ModelWindow {
  std::string_view pattern;
  std::int64_t window;
};
inline constexpr ModelWindow CLAUDE_MODEL_WINDOWS[] = {
    {"^claude-(?:fable|mythos|opus|sonnet)-5(?:-|$)", 1000000},
    {"^claude-sonnet-4-6(-|$)", 1000000},
    {"^claude-opus-4-[6-9](-|$)", 1000000},
    {"^claude-haiku-4-5(-|$)", 200000},
};

// The context-window size of a Claude model id, or nothing.
std::optional<std::int64_t> claude_window_for(const std::optional<std::string>& model);

inline Dict default_context_window() { return Dict{{Value("used"), Value()}, {Value("window"), Value()}}; }

// The local-only record of one agent session. Set the fields an adapter knows;
// the others keep their defaults (fresh, unshared values).
struct SessionDigest {
  std::optional<std::string> session_id;
  std::int64_t version = SESSION_DIGEST_VERSION;
  // {"used": int|none, "window": int|none} and, from adapters that can split
  // "used", "segments".
  Dict context_window = default_context_window();
  List trace;  // TraceAgg::finalize rows
  bool trace_supported = false;
  List written_files;  // {"path", "change"}, at most MAX_WRITTEN_FILES
  bool writes_in_trace = false;
  std::optional<std::int64_t> first_stable_tokens;
  List steps;             // derive_activity_steps
  Value tokens;           // none or {"input", "output", "cache_read", "cache_creation", "input_uncached"}
  Value murvel_usage;     // none or {"skills": [...]}
  Value context_makeup;   // none or a mapping
  Value context_sources;  // none or {"rows": [...]}

  // A valid record with every field at its default: the fail-safe value.
  static SessionDigest empty(std::optional<std::string> session_id = std::nullopt);
  // The 13 keys in the order version, session_id, context_window, trace,
  // trace_supported, written_files, writes_in_trace, first_stable_tokens,
  // steps, tokens, murvel_usage, context_makeup, context_sources; none is
  // written as null. Changing the result never changes the record.
  Dict to_dict() const;
};

namespace detail {
// Reached only by the tests; not part of the module's surface.
// The first value under `keys` that is non-empty text.
std::optional<std::string> first_str(const Dict& tool_input, const std::vector<std::string>& keys);
}  // namespace detail

}  // namespace murvel::session_digest
