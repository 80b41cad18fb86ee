#include "murvel/services/cloud_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <system_error>

#include "murvel/agents/registry.hpp"
#include "murvel/commands/_groundwork.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/paths.hpp"
#include "murvel/services/chain_journal.hpp"
#include "murvel/services/cycle_engine.hpp"
#include "murvel/utils/soft_fail.hpp"
#include "murvel/utils/turnstile.hpp"

namespace murvel::cloud_sync {

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

// A debug record "<message>" followed by the error, like a logged traceback.
void debug_with_error(std::string_view message, const std::exception& error) {
  if (!logger().enabled(log::Level::Debug)) return;
  std::string record(message);
  record += "\n";
  record += _short_exc(error);
  record += ": ";
  record += error.what();
  logger().debug(record);
}

// A value that is set: present and not none, false, zero or empty.
bool present(const Dict& d, std::string_view key) {
  const Value* v = d.get(key);
  return v && v->truthy();
}

bool is_blank_bytes(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') return false;
  return true;
}

// The value with every date, datetime and bytes value turned into its text
// form, so that it has a JSON form.
Value jsonable(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Date:
    case Value::Kind::DateTime:
    case Value::Kind::Bytes:
      return Value(v.to_text());
    case Value::Kind::List: {
      List out;
      out.reserve(v.as_list().size());
      for (const Value& item : v.as_list()) out.push_back(jsonable(item));
      return Value(std::move(out));
    }
    case Value::Kind::Dict: {
      Dict out;
      out.reserve(v.as_dict().size());
      for (const auto& [key, item] : v.as_dict()) out.emplace_new(key, jsonable(item));
      return Value(std::move(out));
    }
    default:
      return v;
  }
}

// Trimmed standard output of a git command that exited 0, else none (also
// when git cannot be started).
std::optional<std::string> git_output(const std::vector<std::string>& args, const std::optional<stdfs::path>& cwd) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Options options;
  if (cwd) options.cwd = cwd->string();
  options.stderr_mode = process::Stderr::Discard;
  try {
    process::Result result = process::run(argv, options);
    if (!result.ok()) return std::nullopt;
    return text::strip(text::decode_lossy(result.out));
  } catch (const process::StartError&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The lines of a text split at LF only: a JSON line never holds a raw LF, but
// it may hold other characters that some splitters treat as line breaks.
std::vector<std::string> split_lf(std::string_view s) { return text::split(s, "\n"); }

// True when the file exists, is not empty and its last byte is not LF.
bool lacks_final_newline(const stdfs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool lacks = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, st.st_size - 1) == 1) lacks = last != '\n';
  }
  ::close(fd);
  return lacks;
}

// A commit name that can be used as an archive file name.
void require_archive_name(std::string_view commit) {
  bool bad = commit.empty() || commit == "." || commit == "..";
  for (char c : commit)
    if (c == '/' || c == '\\' || c == '\0' || c == '\n' || c == '\r') bad = true;
  if (bad) throw paths::UnsafeSlugError("Invalid commit name for the attestation archive");
}

UploadTransport& transport_override() {
  static UploadTransport transport;
  return transport;
}

}  // namespace

// ---------------------------------------------------------------------------
// Pending attestation processing

bool _is_valid_commit_hash(std::string_view value) {
  if (value.size() != 40 && value.size() != 64) return false;
  for (char c : value)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

Dict _parse_attestation_yaml(std::string_view content) {
  std::string body = groundwork::strip_yaml_delimiters(content);
  Value doc;
  try {
    doc = yaml::load(body);
  } catch (const yaml::Error&) {
    return Dict{};
  }
  if (!doc.is_dict()) return Dict{};
  return std::move(doc.as_dict());
}

std::optional<std::string> _find_commit_by_diff_hash(std::string_view diff_hash, int max_commits,
                                                     const std::optional<stdfs::path>& cwd) {
  if (diff_hash.empty()) return std::nullopt;
  process::Options options;
  if (cwd) options.cwd = cwd->string();
  options.stderr_mode = process::Stderr::Discard;

  std::string listing;
  try {
    process::Result log = process::run({"git", "log", "--format=%H", "-" + std::to_string(max_commits)}, options);
    if (!log.ok()) return std::nullopt;
    listing = text::decode_lossy(log.out);
  } catch (const process::StartError&) {
    return std::nullopt;
  }

  for (const std::string& commit : text::splitlines(text::strip(listing))) {
    std::string diff;
    try {
      process::Result tree = process::run({"git", "diff-tree", "-p", "-M", "--no-commit-id", commit}, options);
      if (!tree.ok()) continue;
      diff = std::move(tree.out);
      if (is_blank_bytes(diff)) {
        // A root commit: diff-tree prints nothing, so diff against the empty tree.
        process::Result root =
            process::run({"git", "diff", std::string(_GIT_EMPTY_TREE_SHA), commit}, options);
        if (!root.ok()) continue;
        diff = std::move(root.out);
      }
    } catch (const process::StartError&) {
      continue;
    }
    if (groundwork::staged_diff_digest(diff) == diff_hash) return commit;
  }
  return std::nullopt;
}

namespace {

// Re-derives the `process` section from the change's live ledger; any error
// leaves the section as it was.
void rederive_process_section(Dict& parsed, const stdfs::path& repo_root,
                              const std::optional<std::string>& matched_commit) {
  try {
    std::vector<std::string> slugs = groundwork::extract_change_spec_slugs(Value(parsed));
    std::string slug;
    if (!slugs.empty()) {
      slug = slugs.front();
    } else if (const Value* process = parsed.get("process"); process && process->is_dict()) {
      if (const Value* named = process->get("slug"); named && named->truthy()) {
        if (!named->is_str()) throw std::invalid_argument("process slug is not text");
        slug = named->as_str();
      }
    }
    if (slug.empty()) return;
    // A slug written into the attestation by hand never becomes a path
    // unless it is a change slug.
    paths::require_valid_slug(slug);
    Value section = chain_journal::derive_process_section(repo_root, slug);
    if (!section.is_none()) {
      parsed.set("process", std::move(section));
      return;
    }
    std::error_code ec;
    if (!stdfs::exists(paths::archived_ledger(repo_root, matched_commit.value_or("HEAD")), ec))
      parsed.erase("process");
  } catch (const std::exception& error) {
    debug_with_error("Process section derivation skipped (best-effort)", error);
  }
}

void require_utf8(std::string_view content, const stdfs::path& path) {
  if (!text::valid_utf8(content)) throw std::runtime_error("'" + path.string() + "' is not valid UTF-8 text");
}

std::string read_utf8(const stdfs::path& path) {
  std::string content = fs::read(path);
  require_utf8(content, path);
  return content;
}

}  // namespace

AttestationResult process_pending_attestation(const stdfs::path& repo_root) {
  AttestationResult result;
  const stdfs::path pending = paths::commit_attestation(repo_root);
  std::error_code ec;
  if (!stdfs::exists(pending, ec)) return result;

  const stdfs::path log_path = paths::log_jsonl(repo_root);
  const stdfs::path archive = paths::attestations_dir(repo_root);

  // A log kept by older versions at the repository root joins the log once.
  const stdfs::path legacy = repo_root / ".murvellog";
  if (stdfs::exists(legacy, ec)) {
    std::string old = read_utf8(legacy);
    if (!old.empty() && old.back() != '\n') old += '\n';
    _append_to_log(log_path, old);
    stdfs::remove(legacy);
  }

  std::string content;
  try {
    content = fs::read(pending);
  } catch (const std::system_error& error) {
    logger().warning(std::string("Could not read attestation file: ") + error.what());
    result.found = true;
    result.error = error.what();
    return result;
  }
  require_utf8(content, pending);

  Dict parsed = _parse_attestation_yaml(content);
  _enrich_attestation(parsed, repo_root);

  std::string diff_hash;
  if (present(parsed, "staged_diff_hash")) {
    diff_hash = parsed.get("staged_diff_hash")->to_text();
  } else if (present(parsed, "diff_hash")) {
    diff_hash = parsed.get("diff_hash")->to_text();
  }
  std::optional<std::string> commit = _find_commit_by_diff_hash(diff_hash, DEFAULT_MAX_COMMITS, repo_root);

  rederive_process_section(parsed, repo_root, commit);
  std::vector<std::string> slugs = groundwork::extract_change_spec_slugs(Value(parsed));

  try {
    _log_attestation(log_path, archive, parsed, commit, repo_root);
  } catch (const std::system_error& error) {
    logger().warning(std::string("Could not archive attestation: ") + error.what());
    result.found = true;
    result.error = error.what();
    result.change_spec_slugs = std::move(slugs);
    return result;
  }

  stdfs::remove(pending);  // an already missing file is fine
  result.found = true;
  result.matched_commit = std::move(commit);
  result.change_spec_slugs = std::move(slugs);
  return result;
}

// ---------------------------------------------------------------------------
// Enrichment

void _enrich_attestation(Dict& parsed, const stdfs::path& repo_root) {
  if (!present(parsed, "developer")) {
    try {
      if (std::optional<Dict> author = groundwork::detect_git_author(repo_root); author && !author->empty())
        parsed.set("developer", Value(std::move(*author)));
    } catch (const std::exception& error) {
      debug_with_error("Developer identity detection failed", error);
    }
  }

  std::shared_ptr<const agents::AgentAdapter> adapter;
  try {
    adapter = agents::registry::detect_active_agent();
  } catch (const std::exception& error) {
    debug_with_error("Agent detection failed", error);
    adapter = nullptr;
  }
  if (!adapter) return;

  if (present(parsed, "agent")) {
    try {
      const Value& raw = *parsed.get("agent");
      parsed.set("agent", Value(agents::registry::normalize_agent_name(raw.is_str() ? raw.as_str() : raw.to_text())));
    } catch (const std::exception& error) {
      debug_with_error("Agent name normalization failed", error);
    }
  } else {
    std::string name = adapter->name();
    if (!name.empty()) {
      parsed.set("agent", Value(name));
      std::string provider = adapter->provider();
      if (!provider.empty() && !present(parsed, "agent_provider")) parsed.set("agent_provider", Value(provider));
    }
  }

  if (present(parsed, "telemetry") && present(parsed, "agent_session_id")) return;

  if (!present(parsed, "agent_session_id")) {
    try {
      std::optional<std::string> session_id = adapter->get_session_id(repo_root);
      if (session_id && !session_id->empty()) parsed.set("agent_session_id", Value(*session_id));
    } catch (const std::exception& error) {
      debug_with_error("Per-adapter session id lookup failed", error);
    }
  }

  if (!present(parsed, "telemetry")) {
    try {
      std::optional<std::string> session_id;
      if (present(parsed, "agent_session_id")) session_id = parsed.get("agent_session_id")->to_text();
      if (std::optional<agents::AgentTelemetry> telemetry = adapter->get_telemetry_for_session(repo_root, session_id)) {
        Dict record = telemetry->to_dict();
        record.set("source", Value("adapter_direct"));
        record.set("agent_runtime", Value(adapter->name()));
        parsed.set("telemetry", Value(std::move(record)));
      }
    } catch (const std::exception& error) {
      debug_with_error("Adapter telemetry failed", error);
    }
  }

  if (!present(parsed, "telemetry")) logger().warning("No telemetry source for " + adapter->name());
}

// ---------------------------------------------------------------------------
// Archive and log

void _append_to_log(const stdfs::path& log_path, std::string_view text) {
  if (text.empty()) return;
  turnstile::Locked lock(log_path);
  std::string data;
  if (lacks_final_newline(log_path)) data += '\n';
  data += text;
  fs::append(log_path, data);
}

std::string _log_line(const Dict& parsed, std::string_view commit, std::string_view branch) {
  auto or_empty = [&](std::string_view key) {
    const Value* v = parsed.get(key);
    return v ? jsonable(*v) : Value("");
  };
  Dict line;
  line.set("commit", Value(commit));
  line.set("branch", Value(branch));
  line.set("timestamp", or_empty("timestamp"));
  line.set("agent", or_empty("agent"));
  line.set("summary", or_empty("summary"));
  line.set("synced", Value(false));
  for (std::string_view key : {"agent_id", "agent_session_id", "developer", "telemetry"})
    if (present(parsed, key)) line.set(key, jsonable(*parsed.get(key)));
  return json::spaced(Value(std::move(line)));
}

void _log_attestation(const stdfs::path& murvellog_path, const stdfs::path& attestations_dir, const Dict& parsed,
                      const std::optional<std::string>& commit_override, const std::optional<stdfs::path>& repo_root) {
  std::string commit;
  if (commit_override && !commit_override->empty()) {
    commit = *commit_override;
  } else {
    std::optional<std::string> head = git_output({"rev-parse", "HEAD"}, repo_root);
    commit = head && _is_valid_commit_hash(*head) ? *head : "unknown";
  }
  require_archive_name(commit);
  std::string branch = git_output({"rev-parse", "--abbrev-ref", "HEAD"}, repo_root).value_or("unknown");

  stdfs::create_directories(attestations_dir);
  // A commit's archived attestation is never overwritten: a second
  // attestation that lands on the same commit (typically HEAD, when its diff
  // matched no commit) stays pending and is reported instead.
  const stdfs::path archived = attestations_dir / (commit + ".yaml");
  if (_is_valid_commit_hash(commit) && stdfs::exists(stdfs::symlink_status(archived)))
    throw std::system_error(std::make_error_code(std::errc::file_exists),
                            "'" + archived.string() + "' is already archived");
  fs::write_atomic(archived, yaml::dump_ordered(Value(parsed)));

  if (repo_root) _archive_ledger_segment(*repo_root, attestations_dir, parsed, commit);

  _append_to_log(murvellog_path, _log_line(parsed, commit, branch) + "\n");
}

void _archive_ledger_segment(const stdfs::path& repo_root, const stdfs::path& attestations_dir, const Dict& parsed,
                             std::string_view commit) {
  try {
    std::string slug;
    if (const Value* process = parsed.get("process"); process && process->is_dict()) {
      if (const Value* named = process->get("slug"); named && named->truthy())
        slug = named->is_str() ? named->as_str() : named->to_text();
    }
    if (slug.empty()) {
      std::vector<std::string> slugs = groundwork::extract_change_spec_slugs(Value(parsed));
      if (!slugs.empty()) slug = slugs.front();
    }
    if (slug.empty()) return;
    // The slug comes from a file an agent wrote: only a change slug may name
    // the files to seal, move and delete.
    if (!paths::is_valid_slug(slug)) {
      logger().debug("Ledger segment archival skipped: not a change slug");
      return;
    }

    const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
    stdfs::create_directories(attestations_dir);

    std::error_code ec;
    if (stdfs::exists(stdfs::symlink_status(ledger, ec))) {
      try {
        if (!chain_journal::is_sealed(repo_root, slug)) {
          chain_journal::MarkOptions options;
          Dict evidence;
          evidence.set("commit", Value(commit));
          options.evidence = Value(std::move(evidence));
          chain_journal::mark_milestone(repo_root, slug, "sealed", options);
        }
      } catch (const std::exception&) {
        // Sealing is best-effort: the ledger moves unsealed.
      }
      stdfs::rename(ledger, paths::archived_ledger(repo_root, commit));
    }
    stdfs::remove(turnstile::lock_path(ledger));

    const stdfs::path loop = paths::loop_yaml(repo_root, slug);
    if (stdfs::exists(stdfs::symlink_status(loop, ec))) stdfs::rename(loop, paths::archived_loop_state(repo_root, commit));

    cycle_engine::clear_pointers_for_slug(repo_root, slug);
  } catch (const std::exception& error) {
    debug_with_error("Ledger segment archival skipped (best-effort)", error);
  }
}

// ---------------------------------------------------------------------------
// Upload

void set_upload_transport_for_testing(UploadTransport transport) { transport_override() = std::move(transport); }

namespace {

// The unsent entries of the log, in log order.
struct Collected {
  List entries;
  std::int64_t skipped_invalid = 0;
};

Collected collect_unsent(const std::string& log_text, const stdfs::path& attestations_dir) {
  Collected out;
  for (const std::string& line : split_lf(text::strip(log_text))) {
    Value parsed;
    try {
      parsed = json::parse(line);
    } catch (const std::exception&) {
      continue;
    }
    if (!parsed.is_dict()) continue;
    Dict& entry = parsed.as_dict();
    if (present(entry, "synced") || present(entry, "uploaded")) continue;

    const Value* commit_value = entry.get("commit");
    std::string commit = commit_value && commit_value->is_str() ? commit_value->as_str() : "";
    if (!_is_valid_commit_hash(commit)) {
      ++out.skipped_invalid;
      continue;
    }

    const stdfs::path copy = attestations_dir / (commit + ".yaml");
    std::error_code ec;
    if (!entry.contains("attestation") && !entry.contains("raw_attestation") && stdfs::exists(copy, ec)) {
      try {
        std::vector<Value> docs = yaml::load_all(read_utf8(copy));
        Value first = docs.empty() || docs.front().is_none() ? Value(Dict{}) : jsonable(docs.front());
        entry.set("attestation", std::move(first));
      } catch (const std::exception& error) {
        logger().warning("Corrupt attestation file " + copy.string() + ": " + error.what());
        ++out.skipped_invalid;
        continue;
      }
    }

    const stdfs::path segment = attestations_dir / (commit + ".ledger.jsonl");
    if (!entry.contains("ledger") && stdfs::exists(segment, ec)) {
      try {
        List records;
        for (const std::string& record : split_lf(read_utf8(segment))) {
          if (is_blank_bytes(record)) continue;
          records.push_back(json::parse(record));
        }
        entry.set("ledger", Value(std::move(records)));
      } catch (const std::exception&) {
        // An unreadable or corrupt segment only costs the entry its ledger.
      }
    }
    out.entries.push_back(std::move(parsed));
  }
  return out;
}

std::optional<std::string> session_id_for_header(const stdfs::path& repo_root) {
  std::optional<std::string> session_id;
  try {
    if (auto adapter = agents::registry::detect_active_agent()) session_id = adapter->get_session_id(repo_root);
  } catch (const std::exception& error) {
    debug_with_error("Agent detection for session header failed", error);
  }
  if (!session_id || session_id->empty()) {
    const char* env = std::getenv("AGENT_SESSION_ID");
    session_id = env ? std::optional<std::string>(env) : std::nullopt;
  }
  if (session_id && session_id->empty()) session_id.reset();
  return session_id;
}

// Marks every line of a sent commit as synced and rewrites the log
// atomically (owner-only), under the log's lock so that no concurrent append
// is lost between the read and the rename.
void mark_synced(const stdfs::path& log_path, const std::set<std::string>& sent) {
  turnstile::Locked lock(log_path);
  std::vector<std::string> lines = split_lf(text::strip(fs::read(log_path)));
  for (std::string& line : lines) {
    Value parsed;
    try {
      parsed = json::parse(line);
    } catch (const std::exception&) {
      continue;  // kept exactly as it was
    }
    if (!parsed.is_dict()) continue;
    Dict& entry = parsed.as_dict();
    const Value* commit = entry.get("commit");
    if (commit && commit->is_str() && sent.count(commit->as_str())) {
      entry.erase("uploaded");
      entry.set("synced", Value(true));
    }
    line = json::spaced(parsed);
  }
  fs::WriteOptions options;
  options.mode = 0600;
  options.force_mode = true;
  fs::write_atomic(log_path, text::join(lines, "\n") + "\n", options);
}

}  // namespace

UploadResult upload_attestations(std::string_view api_key, std::string_view api_url, const stdfs::path& repo_root,
                                 const stdfs::path& attestations_dir, const Value& project_id) {
  UploadResult result;
  std::error_code ec;
  if (!groundwork::local_config_exists(repo_root) && !stdfs::is_regular_file(paths::legacy_dir(repo_root), ec)) {
    result.already_synced = true;
    return result;
  }
  if (groundwork::load_local_config(repo_root).empty() || !project_id.truthy()) {
    result.already_synced = true;
    return result;
  }
  const stdfs::path log_path = paths::log_jsonl(repo_root);
  if (!stdfs::exists(log_path, ec)) {
    result.already_synced = true;
    return result;
  }
  if (api_key.empty()) {
    result.ok = false;
    result.error = "No API key configured";
    return result;
  }

  Collected collected = collect_unsent(fs::read(log_path), attestations_dir);
  result.skipped_invalid = collected.skipped_invalid;
  if (collected.entries.empty()) {
    result.already_synced = true;
    return result;
  }

  std::optional<http_client::Headers> headers;
  if (std::optional<std::string> session_id = session_id_for_header(repo_root))
    headers = http_client::Headers{{"X-Agent-Session-Id", *session_id}};

  Dict reply;
  try {
    const UploadTransport& transport = transport_override();
    reply = transport ? transport(api_key, api_url, project_id, collected.entries, headers)
                      : http_client::upload_attestations(api_key, api_url, project_id, collected.entries, headers);
  } catch (const std::system_error&) {
    throw;
  } catch (const std::runtime_error& error) {
    result.ok = false;
    result.error = _redact(error.what(), {std::string(api_key)});
    return result;
  }

  const Value* inserted = reply.get("inserted");
  result.uploaded = inserted && inserted->is_number() ? agents::safe_int(*inserted)
                                                      : static_cast<std::int64_t>(collected.entries.size());

  std::set<std::string> sent;
  for (const Value& entry : collected.entries)
    if (const Value* commit = entry.get("commit"); commit && commit->is_str() && !commit->as_str().empty())
      sent.insert(commit->as_str());
  mark_synced(log_path, sent);
  return result;
}

// ---------------------------------------------------------------------------
// Diagnostics

// The same reading as the one that sets the log level at start-up, so the
// two never disagree on a value.
bool murvel_debug_enabled() { return log::debug_enabled_from_env(); }

std::string _short_exc(const std::exception& exc) { return soft_fail::error_type_name(exc); }

std::string _redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    text = text::replace_all(text, secret, "[redacted]");
  }
  return text;
}

namespace {

// The error and the errors nested in it, causes first, one "Type: message"
// line each.
void describe_chain(const std::exception& error, std::string& out) {
  try {
    std::rethrow_if_nested(error);
  } catch (const std::exception& cause) {
    describe_chain(cause, out);
    out += "\nThe above error caused the following error:\n\n";
  } catch (...) {
    out += "(an error that is not a standard exception)\n";
    out += "\nThe above error caused the following error:\n\n";
  }
  out += _short_exc(error);
  out += ": ";
  out += error.what();
  out += "\n";
}

}  // namespace

std::optional<stdfs::path> _write_sync_debug_log(const stdfs::path& repo_root, std::string_view stage,
                                                 const std::exception& exc, const std::vector<std::string>& secrets) {
  try {
    const stdfs::path path = paths::sync_debug_log(repo_root);
    stdfs::create_directories(path.parent_path());

    std::error_code ec;
    if (fs::is_regular_file_nofollow(path) && stdfs::file_size(path, ec) > SYNC_LOG_MAX_BYTES && !ec) {
      std::string content = fs::read(path);
      fs::WriteOptions options;
      options.mode = 0600;
      options.force_mode = true;
      fs::write_atomic(path, std::string_view(content).substr(content.size() - SYNC_LOG_TAIL_BYTES), options);
    }

    std::string record = "\n--- " + clock::utc_iso_now() + " stage=" + std::string(stage) + " ---\n";
    std::string report;
    describe_chain(exc, report);
    // The key in the environment is masked even when the caller did not
    // name it.
    std::vector<std::string> masked = secrets;
    if (const char* env_key = std::getenv("MURVEL_API_KEY"); env_key && *env_key) masked.emplace_back(env_key);
    record += _redact(report, masked);

    // Created owner-only, and narrowed before the first byte is written when
    // it already existed with a wider mode.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::nullopt;
    (void)::fchmod(fd, 0600);
    std::size_t done = 0;
    while (done < record.size()) {
      ssize_t n = ::write(fd, record.data() + done, record.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        ::close(fd);
        return std::nullopt;
      }
      done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) return std::nullopt;
    return path;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------------------
// Platform skills

bool install_platform_skills(const stdfs::path& repo_root, std::chrono::milliseconds timeout) {
  if (!process::which("npx")) {
    logger().debug("npx not found — skipping platform-skill install");
    return false;
  }
  process::Result result;
  try {
    process::Options options;
    options.cwd = repo_root.string();
    options.timeout = timeout;
    options.stderr_mode = process::Stderr::Capture;
    result = process::run(std::vector<std::string>(_SKILLS_INSTALL_CMD.begin(), _SKILLS_INSTALL_CMD.end()), options);
  } catch (const std::exception& error) {
    debug_with_error("Platform-skill install failed", error);
    return false;
  }
  if (!result.ok()) {
    int status = result.exit_code >= 0 ? result.exit_code : -result.signal;
    logger().debug("Platform-skill install exited " + std::to_string(status));
    return false;
  }
  std::error_code ec;
  if (stdfs::is_directory(repo_root / "agent" / "skills", ec))
    logger().debug("npx skills wrote a stray `agent/` dir (upstream issue); gitignored, not removed");
  return true;
}

void ensure_platform_skills(const stdfs::path& repo_root, std::chrono::milliseconds timeout) {
  if (!agent_briefing::installed_platform_slugs(repo_root).empty()) return;
  (void)install_platform_skills(repo_root, timeout);
}

namespace {

// The record's slug, or none when it is unsafe.
std::optional<std::string> safe_slug(const Value& record) {
  try {
    return agent_briefing::_extract_slug(record);
  } catch (const agent_briefing::UnsafeSlugError&) {
    return std::nullopt;
  }
}

}  // namespace

void _distribute_skills(const stdfs::path& repo_root, const List& skills_list,
                        const std::vector<std::shared_ptr<const agents::AgentAdapter>>& adapters) {
  const List npx_platform_skills = agent_briefing::read_platform_skills_from_npx(repo_root);
  const bool npx_present = !npx_platform_skills.empty();

  List platform_skills, custom_skills;
  for (const Value& record : skills_list) {
    const Value* source = record.get("source");
    if (source && source->is_str() && source->as_str() == "platform") {
      platform_skills.push_back(record);
    } else {
      custom_skills.push_back(record);
    }
  }

  std::set<std::string> custom_slugs;
  for (const Value& record : custom_skills)
    if (std::optional<std::string> slug = safe_slug(record)) custom_slugs.insert(*slug);

  List bridged_platform;
  for (const Value& record : npx_present ? npx_platform_skills : platform_skills) {
    std::optional<std::string> slug = safe_slug(record);
    if (!slug || !custom_slugs.count(*slug)) bridged_platform.push_back(record);
  }

  List custom_and_bridged = custom_skills;
  custom_and_bridged.insert(custom_and_bridged.end(), bridged_platform.begin(), bridged_platform.end());

  for (const auto& adapter : adapters) {
    const bool covered = adapter->npx_covers_skills(repo_root);
    try {
      adapter->write_skills(repo_root, covered ? custom_skills : custom_and_bridged);
    } catch (const std::exception& error) {
      debug_with_error("Skill distribution skipped for " + adapter->name(), error);
    }
  }

  try {
    agent_briefing::write_cursor_skills(repo_root, custom_and_bridged);
    agent_briefing::write_windsurf_skills(repo_root, custom_and_bridged);
  } catch (const std::exception& error) {
    debug_with_error("Cursor/Windsurf skill distribution skipped (best-effort)", error);
  }
}

}  // namespace murvel::cloud_sync
