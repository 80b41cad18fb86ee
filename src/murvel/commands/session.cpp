/*
 * Implements the `session` command group, which reports on agent sessions and in-flight changes
 * and records how a turn ended. The `context` and `ids` paths turn failures into a well-formed
 * JSON line, because another program parses their stdout. `show` detects the agent, resolves a
 * session and then gathers digest facts, the process summary, shipped commits and staged impact
 * into one record, while a failed side lookup only leaves its own field empty. `list` reads the
 * ledger chains, and `status` appends to a per-session file whose name is built from sanitised
 * environment values. The group builder at the end ties each command to its handler.
 */
#include "murvel/commands/session.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <future>
#include <system_error>

#include "murvel/agents/base.hpp"
#include "murvel/agents/registry.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/display/output.hpp"
#include "murvel/display/session_panel.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/impact_index.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/loop.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::session {

using agents::AgentAdapter;

namespace {

// The instance is a function-local static, so it is built on first use and not during static
// initialisation of the program.
const murvel::log::Logger& logger() {
  static const murvel::log::Logger instance(LOGGER_NAME);
  return instance;
}

// One line on stdout in a single write.
void write_line(const std::string& line) {
  // The length is passed explicitly, so a NUL byte inside the line would not cut it short. The
  // flush hands the line to a reader on a pipe at once, where stdout is normally block-buffered.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Carries the same five keys in the same order as the dict from context_result, so a reader can
// parse the fallback like any other answer. `facts` stays null, and the caller chooses which
// capabilities to report.
Dict failed_context(Dict capabilities) {
  Dict result;
  result.emplace_new("version", Value(2));
  result.emplace_new("status", Value("failed"));
  result.emplace_new("capabilities", Value(std::move(capabilities)));
  result.emplace_new("facts", Value());
  result.emplace_new("reason", Value("parse-error"));
  return result;
}

// An empty dict also counts as all true, so an adapter that lists no capabilities would be
// reported as "ready" and not "partial".
bool all_true(const Dict& caps) {
  for (const auto& [key, value] : caps)
    if (!value.truthy()) return false;
  return true;
}

}  // namespace

// ---- session context ------------------------------------------------------------

Dict context_result(std::string_view agent_name, const std::optional<std::string>& session_id,
                    const std::optional<std::string>& cwd) {
  // These three start as the failure answer and are replaced once something better is known. They
  // sit outside the try block together with the adapter, so the code after it can still build a
  // full result when a call throws halfway.
  std::string status = "failed";
  Value reason("parse-error");
  Value facts;
  std::shared_ptr<const AgentAdapter> adapter;
  try {
    // An empty cwd is treated like a missing one. current_path() can throw, for instance when the
    // directory has been removed, so it is called inside the try block.
    stdfs::path workspace = (cwd && !cwd->empty()) ? stdfs::path(*cwd) : stdfs::current_path();
    adapter = agents::registry::get_adapter_by_name(agents::registry::normalize_agent_name(agent_name));
    if (!adapter) {
      status = "unavailable";
      reason = Value("unsupported");
    } else {
      // Without facts, only the reason "parse-error" gives "failed"; another reason, or none at
      // all, gives "unavailable", with a null reason in the last case. With facts the reason is
      // null, and the status is "ready" if the adapter's capabilities are all truthy, else
      // "partial".
      agents::SessionDigestResult result = adapter->get_session_digest_result(workspace, session_id);
      if (!result.facts) {
        reason = result.reason ? Value(*result.reason) : Value();
        status = (result.reason && *result.reason == "parse-error") ? "failed" : "unavailable";
      } else {
        status = all_true(adapter->session_context_capabilities()) ? "ready" : "partial";
        reason = Value();
        facts = Value(result.facts->to_dict());
      }
    }
  } catch (...) {
    // All three are reset because the throw may come after some were already assigned: if
    // to_dict() throws, status already reads "ready" or "partial" and reason is null.
    status = "failed";
    reason = Value("parse-error");
    facts = Value();
  }
  // Capabilities are asked for again in a try block of their own, so a failed digest still reports
  // what the adapter can do. The base set stands in when there is no adapter or when this call
  // throws too.
  Dict caps;
  try {
    caps = adapter ? adapter->session_context_capabilities() : AgentAdapter::base_session_context_capabilities();
  } catch (...) {
    caps = AgentAdapter::base_session_context_capabilities();
  }
  Dict result;
  result.emplace_new("version", Value(2));
  result.emplace_new("status", Value(status));
  result.emplace_new("capabilities", Value(std::move(caps)));
  result.emplace_new("facts", std::move(facts));
  result.emplace_new("reason", std::move(reason));
  return result;
}

// Has two levels of fallback. If the finished result cannot be serialised, the answer becomes a
// failed one that keeps the capabilities already found. If building the result or that first
// fallback throws, the answer uses the base capabilities, which need no adapter.
std::string context_line(std::string_view agent_name, const std::optional<std::string>& session_id,
                         const std::optional<std::string>& cwd) {
  try {
    Dict result = context_result(agent_name, session_id, cwd);
    try {
      return wire_schema::json_answer(Value(result)) + "\n";
    } catch (...) {
      // Facts that JSON cannot carry: the contract still gets its line.
      return json::compact(Value(failed_context(result.get("capabilities")->as_dict()))) + "\n";
    }
  } catch (...) {
    return json::compact(Value(failed_context(AgentAdapter::base_session_context_capabilities()))) + "\n";
  }
}

// ---- session ids ----------------------------------------------------------------

namespace {

Dict ids_dict(List ids, List rows) {
  Dict result;
  result.emplace_new("version", Value(1));
  result.emplace_new("session_ids", Value(std::move(ids)));
  result.emplace_new("sessions", Value(std::move(rows)));
  return result;
}

}  // namespace

// An unknown agent, a thrown error and a malformed row all give the same empty answer, so the
// caller cannot tell them apart from a workspace without sessions.
Dict ids_result(std::string_view agent_name, std::string_view cwd) {
  try {
    auto adapter = agents::registry::get_adapter_by_name(agents::registry::normalize_agent_name(agent_name));
    if (!adapter) return ids_dict({}, {});
    List rows = adapter->list_sessions(stdfs::path(std::string(cwd)));
    List ids;
    for (const Value& row : rows) {
      const Value* id = row.is_dict() ? row.get("id") : nullptr;
      // One row without an id empties the whole answer. Skipping just that row would break the
      // pairing in which session_ids[i] is the id of sessions[i].
      if (!id) return ids_dict({}, {});
      ids.push_back(*id);
    }
    // The ids were copied out of the rows in the loop above, so both lists can be moved here.
    return ids_dict(std::move(ids), std::move(rows));
  } catch (...) {
    return ids_dict({}, {});
  }
}

std::string ids_line(std::string_view agent_name, std::string_view cwd) {
  try {
    return json::compact(Value(ids_result(agent_name, cwd))) + "\n";
  } catch (...) {
    return json::compact(Value(ids_dict({}, {}))) + "\n";
  }
}

// ---- session list ---------------------------------------------------------------

wire_schema::Record session_list(const stdfs::path& repo_root) {
  // Builds one entry per in-flight slug, in the order the ledger service returns them. A chain
  // that fails verification is still listed, with chain_verified false, so a damaged ledger stays
  // visible.
  List sessions;
  for (const std::string& slug : murvel::ledger::in_flight_slugs(repo_root)) {
    murvel::ledger::ChainReport chain = murvel::ledger::verify_ledger_chain(repo_root, slug);
    bool intact = chain.check.ok;
    // This pointer refers into `chain`, which lives for one turn of the loop, so it must not be
    // kept beyond it. It is null when the chain has no last record in dict form.
    const Dict* last = chain.last.is_dict() ? &chain.last.as_dict() : nullptr;
    // Gives null when there is no last record, the key is absent or its value is not a string, so
    // a malformed record cannot put another type into the wire entry.
    auto field = [&](const char* key) -> Value {
      const Value* v = last ? last->get(key) : nullptr;
      return v && v->is_str() ? *v : Value();
    };
    sessions.push_back(wire_schema::Session(Dict{{"slug", Value(slug)},
                                                 {"agent", field("agent")},
                                                 {"session_id", field("session_id")},
                                                 {"head", field("hash")},
                                                 {"chain_verified", Value(intact)},
                                                 {"updated_at", field("ts")}})
                           .to_value());
  }
  return wire_schema::SessionListData(Dict{{"sessions", Value(std::move(sessions))}});
}

int list_(bool as_json) {
  stdfs::path root = repository::get_repo_root();
  wire_schema::Record data = session_list(root);
  if (as_json) {
    wire_schema::emit(data);
    return 0;
  }
  const List& sessions = data.get("sessions").as_list();
  output::Console& out = output::console();
  output::PrintOptions plain;
  // Slugs and agent names are data, so markup is switched off and brackets in them are printed as
  // they are.
  plain.markup = false;
  if (sessions.empty()) {
    out.print("No in-flight sessions.", plain);
    return 0;
  }
  for (const Value& s : sessions) {
    // Null, non-string and empty values all fall back, so a session whose last record names no
    // agent prints "?" in that column. Both branches return a std::string copy, so nothing points
    // back into the record.
    auto text_of = [&](const char* key, const char* fallback) {
      const Value* v = s.get(key);
      return v && v->is_str() && !v->as_str().empty() ? v->as_str() : std::string(fallback);
    };
    // The pointer is used without a check, which relies on session_list setting this key for each
    // entry it builds.
    bool ok = s.get("chain_verified")->truthy();
    out.print("  " + std::string(ok ? "\u2713" : "\u2717") + " " + text_of("slug", "") + "  " + text_of("agent", "?") +
                  "  " + text_of("updated_at", ""),
              plain);
  }
  return 0;
}

// ---- session show ---------------------------------------------------------------

namespace {

// A copy of `summary` with every set-like value (a list of the members of a
// set) as a sorted list; other values unchanged.
Dict json_safe(const Dict& summary) {
  // Sets arrive from the ledger service already as sorted lists; the one
  // set-valued key is sorted again here so the wire form never depends on it.
  Dict out;
  // Only a `milestone_kinds` list made up of strings is sorted, so ["ship", "plan"] becomes
  // ["plan", "ship"]. If one member is not a string, the list falls through to the plain copy
  // below and keeps its order.
  for (const auto& [key, value] : summary) {
    if (key.is_str() && key.as_str() == "milestone_kinds" && value.is_list()) {
      std::vector<std::string> members;
      bool all_text = true;
      for (const Value& m : value.as_list()) {
        if (!m.is_str()) all_text = false;
        else members.push_back(m.as_str());
      }
      if (all_text) {
        std::sort(members.begin(), members.end());
        out.emplace_new(key, Value(List(members.begin(), members.end())));
        continue;
      }
    }
    out.emplace_new(key, value);
  }
  return out;
}

// The status summary of the change bound to exactly this agent session, or
// none (also when anything fails; logged at DEBUG).
Value process_summary(const stdfs::path& workspace, std::string_view agent, const std::string& session_id) {
  try {
    // The lookup is given both the session id and the agent. If no slug is bound to them the
    // result is null, and the caller shows the panel without a process part.
    murvel::loop::SessionResolveOptions options;
    options.session_id = session_id;
    options.agent = std::string(agent);
    auto slug = murvel::loop::resolve_session_slug(workspace, options);
    if (!slug) return Value();
    return Value(json_safe(murvel::loop::status_summary(workspace, *slug).to_dict()));
  } catch (const std::exception& e) {
    logger().debug(std::string("Loop/ledger summary unavailable for the session view: ") + e.what());
    return Value();
  }
}

// True when one line of the file, stripped, equals `needle`. Lines end at
// "\n", "\r" or "\r\n"; bytes that are not UTF-8 read as U+FFFD. Stops at the
// first match. Throws std::system_error when the file cannot be read.
bool file_has_line(const stdfs::path& path, const std::string& needle) {
  const std::string all = fs::read(path, fs::CONFIG_MAX);
  // Replacement can only create U+FFFD, so a line without the needle's bytes
  // cannot match unless the needle itself holds U+FFFD.
  const bool needle_has_replacement = needle.find("\xEF\xBF\xBD") != std::string::npos;
  // The outer loop cuts at "\n" and the inner one cuts each piece again at "\r". For "a\r\nb" the
  // outer piece "a\r" yields "a" and an empty part, and the next piece yields "b". The empty part
  // is harmless as long as the needle is not empty.
  for (std::size_t pos = 0; pos < all.size();) {
    std::size_t nl = all.find('\n', pos);
    if (nl == std::string::npos) nl = all.size();
    std::string_view raw(all.data() + pos, nl - pos);
    pos = nl + 1;
    std::size_t start = 0;
    while (start <= raw.size()) {
      std::size_t end = raw.find('\r', start);
      std::string_view part(raw.data() + start, (end == std::string::npos ? raw.size() : end) - start);
      // A cheap byte search runs first, so UTF-8 checking, decoding and stripping are spent only
      // on parts that could match. A part that merely contains the needle is still rejected by the
      // full comparison below.
      if (needle_has_replacement || part.find(needle) != std::string_view::npos) {
        std::string line = text::valid_utf8(part) ? std::string(part) : text::decode_lossy(part);
        if (text::strip(line) == needle) return true;
      }
      if (end == std::string::npos) break;
      start = end + 1;
    }
  }
  return false;
}

// The result is always a string: null, empty and other falsy values become "", and a truthy value
// of another type is converted to text. The sort in shipped_commits depends on this, since it
// calls as_str() on each timestamp.
Value text_or_empty(const Value* v) {
  return v && v->truthy() ? Value(v->is_str() ? v->as_str() : v->to_text()) : Value("");
}

}  // namespace

namespace detail {

// Works in two passes: a line scan picks the files that name this session, and only those are
// parsed as YAML, which saves parsing the whole archive. A missing session id or a missing folder
// gives an empty list, and so does an error that escapes the per-file handlers.
List shipped_commits(const stdfs::path& workspace, const std::optional<std::string>& session_id) {
  if (!session_id || session_id->empty()) return {};
  try {
    stdfs::path archive = paths::attestations_dir(repository::records_root(workspace));
    std::error_code ec;
    if (!stdfs::is_directory(archive, ec)) return {};
    const std::string needle = std::string(attestation_fields::AGENT_SESSION_ID) + ": " + *session_id;

    std::vector<stdfs::path> matched;
    for (stdfs::directory_iterator it(archive), end; it != end; ++it) {
      const stdfs::path& p = it->path();
      std::string name = p.filename().string();
      // The length test comes first because size() - 5 would wrap around for a name shorter than
      // the suffix.
      if (name.size() < 5 || name.compare(name.size() - 5, 5, ".yaml") != 0) continue;
      if (name.find(".loop.") != std::string::npos) continue;
      try {
        if (file_has_line(p, needle)) matched.push_back(p);
      } catch (const std::system_error&) {
        // unreadable: not this session's as far as we can tell
      }
    }

    List entries;
    for (const stdfs::path& p : matched) {
      Value doc;
      try {
        doc = yaml::load(fs::read(p));
      } catch (const std::exception&) {
        continue;  // vanished, not UTF-8 or not YAML
      }
      if (doc.is_none()) doc = Value(Dict{});
      // One odd file (a list, a bare value) must not hide the others.
      if (!doc.is_dict()) continue;
      const Dict& data = doc.as_dict();
      const Value* slug = data.get(attestation_fields::SLUG);
      Dict entry;
      // The file name without its extension is taken as the commit id, so "abc123.yaml" gives
      // "abc123". Nothing inside the file is compared with it.
      entry.emplace_new("sha", Value(p.stem().string()));
      entry.emplace_new("slug", slug ? *slug : Value());
      entry.emplace_new("summary", text_or_empty(data.get(attestation_fields::SUMMARY)));
      entry.emplace_new("timestamp", text_or_empty(data.get(attestation_fields::TIMESTAMP)));
      entries.push_back(Value(std::move(entry)));
    }
    // Newest first, by comparing the timestamps as text, which matches time order only while they
    // share one format. Entries without a timestamp hold "" and go last. Equal timestamps keep the
    // directory's order, which the filesystem does not specify.
    std::stable_sort(entries.begin(), entries.end(), [](const Value& a, const Value& b) {
      return a.get("timestamp")->as_str() > b.get("timestamp")->as_str();
    });
    return entries;
  } catch (const std::exception& e) {
    logger().debug(std::string("Shipped-commit lookup failed for the session view: ") + e.what());
    return {};
  }
}

}  // namespace detail

namespace {

// The staged impact when something is staged, else none (also on failure).
Value staged_impact(const stdfs::path& workspace) {
  try {
    std::optional<impact_index::StagedImpact> impact = impact_index::derive_staged_impact_if_any(workspace);
    if (!impact) return Value();
    return Value(impact->to_dict());
  } catch (const std::exception& e) {
    logger().debug(std::string("Staged impact unavailable for the session view: ") + e.what());
    return Value();
  }
}

}  // namespace

namespace detail {

// Passes an empty future, so the staged impact is computed in turn on the calling thread.
wire_schema::Record gather_session_panel(const AgentAdapter* adapter, const stdfs::path& workspace,
                                         const session_finder::ResolvedSession& resolved) {
  return gather_session_panel(adapter, workspace, resolved, std::future<Value>());
}

// Returns one of three shapes: no adapter gives reason "no-agent", missing facts give the digest's
// reason or "session-missing", and otherwise the full panel is built. If an early return leaves a
// running std::async future unread, destroying that future waits for its task to finish.
wire_schema::Record gather_session_panel(const AgentAdapter* adapter, const stdfs::path& workspace,
                                         const session_finder::ResolvedSession& resolved,
                                         std::future<Value> impact_ahead) {
  auto opt_text = [](const std::optional<std::string>& s) { return s ? Value(*s) : Value(); };
  if (!adapter) {
    return wire_schema::SessionShowData(
        Dict{{"available", Value(false)}, {"session_source", Value(resolved.source)}, {"reason", Value("no-agent")}});
  }
  agents::SessionDigestResult result = adapter->get_session_digest_result(workspace, resolved.session_id);
  if (!result.facts) {
    std::string reason = result.reason && !result.reason->empty() ? *result.reason : "session-missing";
    return wire_schema::SessionShowData(Dict{{"available", Value(false)},
                                             {"agent", Value(adapter->name())},
                                             {"session_id", opt_text(resolved.session_id)},
                                             {"session_source", Value(resolved.source)},
                                             {"reason", Value(reason)}});
  }
  // The id found in the digest wins over the resolved one, because it names the session the facts
  // came from. An empty digest id counts as missing. The process summary and the shipped commits
  // are both looked up under the id chosen here.
  std::optional<std::string> sid =
      result.facts->session_id && !result.facts->session_id->empty() ? result.facts->session_id : resolved.session_id;
  std::string name = adapter->name();
  Dict facts = result.facts->to_dict();
  Value process = sid ? process_summary(workspace, name, *sid) : Value();
  List shipped = shipped_commits(workspace, sid);
  // get() may be called only once and only on a valid future. The future is invalid when no task
  // was started, and then the impact is computed here.
  Value impact = impact_ahead.valid() ? impact_ahead.get() : staged_impact(workspace);
  return wire_schema::SessionShowData(Dict{{"available", Value(true)},
                                           {"agent", Value(name)},
                                           {"session_id", opt_text(sid)},
                                           {"session_source", Value(resolved.source)},
                                           {"facts", Value(std::move(facts))},
                                           {"process", std::move(process)},
                                           {"shipped", Value(std::move(shipped))},
                                           {"impact", std::move(impact)}});
}

}  // namespace detail

// Exits 0 also when no agent or session is found, since the record then says why through
// `available` and `reason`. Outside a repository the current directory serves as the workspace.
int show(bool as_json) {
  auto adapter = agents::registry::detect_active_agent();
  std::error_code ec;
  stdfs::path workspace;
  if (auto root = repository::find_repo_root()) workspace = *root;
  else workspace = stdfs::current_path();
  // With an agent the panel shows the staged impact: its git runs go on
  // beside the search of the agent's session store, which is most of the
  // wait.
  std::future<Value> impact;
  if (adapter) {
    try {
      // The launch policy forces a real thread; the default policy could defer the work until
      // get() and lose the overlap. The workspace is captured by value, so the task holds no
      // reference to this function's locals.
      impact = std::async(std::launch::async, [workspace] { return staged_impact(workspace); });
    } catch (const std::system_error&) {
      // no thread to spare: computed in turn below
    }
  }
  session_finder::ResolvedSession resolved = session_finder::resolve_session(adapter.get(), workspace);
  // The future can only be moved, not copied, so `impact` is empty after this call.
  wire_schema::Record data = detail::gather_session_panel(adapter.get(), workspace, resolved, std::move(impact));
  if (as_json) wire_schema::emit(data);
  else session_panel::render_session_panel(data.dump());
  return 0;
}

// ---- session status -------------------------------------------------------------

namespace detail {

// Keeps at most NOTE_MAX_LEN code points, not bytes, so a multi-byte character is never cut in
// half. No note stays none, while a note made only of control characters comes back as an empty
// string.
std::optional<std::string> sanitize_note(const std::optional<std::string>& note) {
  if (!note) return std::nullopt;
  std::string kept;
  std::string text = text::valid_utf8(*note) ? *note : text::decode_lossy(*note);
  std::size_t count = 0;
  for (char32_t cp : text::code_points(text)) {
    // Drops the control ranges 0x00 to 0x1f and 0x7f to 0x9f, which include tab and newline, so
    // "a\tb" becomes "ab". Dropped characters do not count towards the limit.
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) continue;
    if (count == NOTE_MAX_LEN) break;
    text::append_utf8(kept, cp);
    ++count;
  }
  return kept;
}

// Each code point outside ASCII letters, digits, ".", "_" and "-" becomes one "-", so "a/b c"
// gives "a-b-c" and no path separator survives. Dots are kept, so ".." passes through unchanged
// and the caller has to join it with other text, as status_file_path does.
std::optional<std::string> sanitize_filename_part(const std::optional<std::string>& raw) {
  if (!raw) return std::nullopt;
  std::string text = text::valid_utf8(*raw) ? *raw : text::decode_lossy(*raw);
  std::string out;
  for (char32_t cp : text::code_points(text::strip(text))) {
    bool safe = (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z') || (cp >= '0' && cp <= '9') || cp == '.' ||
                cp == '_' || cp == '-';
    out.push_back(safe ? static_cast<char>(cp) : '-');
  }
  out = text::strip_chars(out, "-");
  // Input such as "//" turns into "--" and is stripped to nothing. It then counts as missing, so
  // callers use their fallback and not an empty name part.
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace detail

namespace {

// First 12 hex characters of the SHA-256 of the real working directory.
std::string cwd_hash() {
  stdfs::path cwd = stdfs::current_path();
  std::error_code ec;
  // Resolving symlinks gives one directory the same hash whichever link it was entered through. If
  // that fails, the unresolved path is hashed, so a name can still be formed.
  stdfs::path real = stdfs::canonical(cwd, ec);
  return sha256::hex((ec ? cwd : real).string()).substr(0, CWD_HASH_LEN);
}

// A variable that is set but empty comes back as an empty string and not as none;
// sanitize_filename_part later maps it to none.
std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The agent part of a file name. A name that comes back from normalising or
// detection is sanitised again, so no agent value can move the file out of
// the status folder; "unknown" when nothing usable remains.
std::string agent_file_part(const std::string& name) {
  return detail::sanitize_filename_part(name).value_or("unknown");
}

// ~/.murvel/user/session-status/<agent>-<session>.jsonl when the desktop app
// bound this process, else <agent>-unbound-<cwd-hash>.jsonl.
stdfs::path status_file_path() {
  stdfs::path dir = paths::session_status_dir();
  auto session = detail::sanitize_filename_part(env_value("MURVEL_SESSION_ID"));
  auto agent = detail::sanitize_filename_part(env_value("MURVEL_AGENT"));
  // Both values must be usable for the bound name. A session id without an agent is ignored, and
  // the file falls back to the unbound form below.
  if (session && agent)
    return dir / (agent_file_part(agents::registry::normalize_agent_name(*agent)) + "-" + *session + ".jsonl");
  std::string agent_part = "unknown";
  if (agent) {
    agent_part = agent_file_part(agents::registry::normalize_agent_name(*agent));
  } else {
    // Detection runs only when the environment names no usable agent. If it throws or finds
    // nothing, the part stays "unknown", so the status can still be recorded.
    try {
      if (auto adapter = agents::registry::detect_active_agent()) agent_part = agent_file_part(adapter->name());
    } catch (const std::exception&) {
      // no detection
    }
  }
  return dir / (agent_part + "-unbound-" + cwd_hash() + ".jsonl");
}

}  // namespace

// The status is checked before anything is written, so an invalid value returns 1 and leaves no
// folder or file behind.
int status_cmd(const std::string& status_value, const std::optional<std::string>& note) {
  bool valid = std::any_of(std::begin(VALID_STATUSES), std::end(VALID_STATUSES),
                           [&](const char* s) { return status_value == s; });
  if (!valid) {
    std::string allowed;
    // The comma goes in front of each name except the first, when `allowed` is still empty, so the
    // list has no trailing separator.
    for (const char* s : VALID_STATUSES) allowed += (allowed.empty() ? "" : ", ") + std::string(s);
    output::error("invalid status " + output::escape(text::quoted(status_value)) +
                  " \u2014 must be one of: " + allowed);
    return 1;
  }
  Dict record;
  record.emplace_new("ts", Value(clock::utc_iso_now()));
  record.emplace_new("status", Value(status_value));
  // The key is left out when no note was given or when cleaning left nothing, so a reader must
  // treat `note` as optional.
  if (auto clean = detail::sanitize_note(note); clean && !clean->empty()) record.emplace_new("note", Value(*clean));
  stdfs::path path = status_file_path();
  // The folder has to exist before the append below, since the first status on a machine may find
  // none.
  fs::create_directories(path.parent_path());
  // One write of one whole line (O_APPEND): lines from agents finishing at the
  // same moment never interleave.
  fs::append(path, json::compact(Value(std::move(record))) + "\n");
  output::success("status recorded: " + status_value);
  return 0;
}

// ---- the group ------------------------------------------------------------------

namespace {

constexpr const char* kGroupHelp =
    "Inspect the session you are in, and other in-flight ones.\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    murvel session                  # same as `session show`\n"
    "    murvel session show             # this session: context, tools, files, commits, process\n"
    "    murvel session show --json      # {\"v\": 1, \"data\": {...}}\n"
    "    murvel session status done      # record how this turn ended\n"
    "    murvel session list             # every in-flight change in this repo";

constexpr const char* kContextHelp =
    "Emit one session's typed, local-only context result as JSON.\n"
    "\n"
    "Fail-safe contract: this command is polled by the desktop app and must NEVER raise or exit non-zero "
    "without valid JSON on stdout. Any failure (unknown agent, missing/unparseable session, adapter "
    "exception) prints a well-formed v2 result envelope and exits 0.";

constexpr const char* kShowHelp =
    "Show this session: context, tools, files written, commits, impact, process.\n"
    "\n"
    "Takes zero arguments: the agent is detected, and the session resolves from the spawning harness's id, "
    "else the agent's own, else this workspace's transcripts. Unlike `session context` (the never-failing "
    "JSON contract the desktop polls), this is the human and agent read of the same facts.";

constexpr const char* kStatusHelp =
    "Record this turn's task status: done, needs-human, or needs-another-agent.\n"
    "\n"
    "Appends one JSON line to the session-scoped local status file under ~/.murvel/user/session-status/. "
    "Local-only: no network. Exits zero for every case except an invalid status value.";

}  // namespace

cli::Command build_session_group() {
  cli::Command g = cli::group("session", kGroupHelp);
  // Runs for the bare group as well as before a subcommand, hence the test: only when no
  // subcommand was named does it hand over to `show` and return that command's exit code.
  g.without_command().run([](cli::Context& ctx) {
    if (!ctx.invoked_subcommand) return ctx.invoke("show");
    return 0;
  });
  g.add(cli::command("list", "List in-flight (non-sealed) sessions.")
            .option(cli::flag("--json", "Emit the versioned session-list contract.").param("as_json"))
            .run([](cli::Context& ctx) { return list_(ctx.args.flag("as_json")); }));
  // The handler returns 0 whatever the answer's status is, so a caller has to read `status` in the
  // JSON line. The --json flag is on by default and the handler does not look at it; the output is
  // JSON either way.
  g.add(cli::command("context", kContextHelp)
            .option(cli::Option({"--agent", "agent_name"})
                        .help("Coding agent name (claude-code, codex-cli, ...).")
                        .required())
            .option(cli::Option({"--session", "session_id"}).help("Native session id.").required())
            .option(cli::Option({"--cwd", "cwd"}).help("Workspace directory (default: current dir)."))
            .option(cli::flag("--json", "Emit JSON (default; this command is JSON-only).").param("as_json").flag(true))
            .run([](cli::Context& ctx) {
              write_line(context_line(ctx.args.str("agent_name"), ctx.args.value("session_id"), ctx.args.value("cwd")));
              return 0;
            }));
  g.add(cli::command("show", kShowHelp)
            .option(cli::flag("--json", "Machine-readable JSON for the desktop app / piping.").param("as_json"))
            .run([](cli::Context& ctx) { return show(ctx.args.flag("as_json")); }));
  // Like `context`, it prints one JSON line and returns 0, with empty lists standing for failure.
  g.add(cli::command("ids", "Emit native session ids scoped to one workspace for spawn capture.")
            .option(cli::Option({"--agent", "agent_name"}).required())
            .option(cli::Option({"--cwd", "cwd"}).required())
            .run([](cli::Context& ctx) {
              write_line(ids_line(ctx.args.str("agent_name"), ctx.args.str("cwd")));
              return 0;
            }));
  // The handler passes on status_cmd's return value, so an invalid status reaches the shell as
  // exit code 1.
  g.add(cli::command("status", kStatusHelp)
            .argument(cli::Argument("status_value").metavar("STATUS"))
            .option(cli::Option({"--note", "note"}).help("Short note (capped at 500 chars, control chars stripped)."))
            .run([](cli::Context& ctx) { return status_cmd(ctx.args.str("status_value"), ctx.args.value("note")); }));
  return g;
}

}  // namespace murvel::commands::session
