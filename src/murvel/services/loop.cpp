#include "murvel/services/loop.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <tuple>

#include "murvel/agents/registry.hpp"
#include "murvel/agents/session_finder.hpp"
#include "murvel/agents/table.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/agent_detection.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/hook_rules.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/ledger_summary.hpp"

namespace murvel::loop {

using namespace std::string_view_literals;

namespace {

// "Set": present and non-empty (blanks count as set).
std::optional<std::string> env_set(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

void require_slug(std::string_view slug) {
  if (!ledger::is_slug(slug)) throw LoopError("invalid slug: " + text::quoted(slug));
}

// UTF-8 text of a file; a file that is not UTF-8 is an error like an unreadable
// one, and so is a FIFO, socket or device in the file's place (opened without
// blocking: a hook reading it must never hang).
std::string read_utf8(const stdfs::path& path) {
  std::optional<std::string> read = fs::read_regular(path, fs::CONFIG_MAX);
  if (!read) throw cli::DamagedData("not a readable regular file: " + path.string());
  std::string raw = std::move(*read);
  if (!text::valid_utf8(raw)) throw cli::DamagedData("not valid UTF-8: " + path.string());
  return raw;
}

// Python-like ordering of two values for max(): numbers with numbers, text
// with text; anything else cannot be ordered.
bool less_than(const Value& a, const Value& b) {
  if (std::optional<bool> less = ledger::round_less(a, b)) return *less;
  throw std::runtime_error(std::string("'<' not supported between instances of '") + a.type_name() + "' and '" +
                           b.type_name() + "'");
}

// int() of a stored counter value.
std::int64_t to_int(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Bool:
      return v.as_bool() ? 1 : 0;
    case Value::Kind::Int:
      return v.as_i64();
    case Value::Kind::Float: {
      double d = v.as_float();
      if (!std::isfinite(d) || std::fabs(d) > 9.2e18) throw cli::DamagedData("cannot convert float to integer");
      return static_cast<std::int64_t>(std::trunc(d));
    }
    case Value::Kind::Str: {
      auto parsed = text::parse_int(v.as_str());
      if (!parsed) throw cli::DamagedData("invalid literal for int() with base 10: " + text::quoted(v.as_str()));
      return *parsed;
    }
    default:
      throw std::runtime_error(std::string("int() argument must be a string or a number, not '") + v.type_name() + "'");
  }
}

// A loop state whose waves have a shape no writer gives them (a hand edit);
// told with the state file's path by with_state_file().
class WaveShapeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

const List& waves_of(const Value& waves) {
  if (!waves.is_list()) throw WaveShapeError(std::string("'waves' is not a list (") + waves.type_name() + ")");
  return waves.as_list();
}

const Dict& wave_of(const Value& wave) {
  if (!wave.is_dict())
    throw WaveShapeError(std::string("an entry of 'waves' is not a mapping (") + wave.type_name() + ")");
  return wave.as_dict();
}

const Value& wave_id(const Dict& wave) {
  const Value* id = wave.get("id"sv);
  if (!id) throw WaveShapeError("an entry of 'waves' has no 'id'");
  return *id;
}

// Runs `read`, naming the loop state file of `slug` when its waves turn out
// to have a shape no writer gives them.
template <class Read>
auto with_state_file(const stdfs::path& repo_root, std::string_view slug, Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const WaveShapeError& e) {
    throw cli::DamagedData("The loop state " + paths::loop_yaml(repo_root, slug).string() + " is damaged: " + e.what() +
                           "; repair or remove the file");
  }
}

bool verified(const Dict& wave) { return wave.get_or_none("status"sv) == Value("verified"); }

// Device, inode, size, modification and change times of the file at `path`
// (not following a link), or empty when there is none or it is not a regular
// file. Every write of a loop state replaces its file (a new inode and a new
// change time), so an equal identity means that nothing saved it in between.
std::string file_identity(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + ":" + std::to_string(st.st_size) + ":" +
         std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
         std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
}

double file_mtime(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

// ---- session identity, pointers and change resolution ----------------------------

std::optional<SessionIdentity> session_identity(const IdentityArgs& args) {
  std::optional<std::string> raw_agent = is_set(args.agent) ? args.agent : env_set("MURVEL_AGENT");
  std::optional<std::string> raw_sid = env_set("MURVEL_LOOP_SESSION_ID");
  if (!raw_sid) raw_sid = is_set(args.session_id) ? args.session_id : env_set("MURVEL_SESSION_ID");
  if (raw_agent && !raw_sid)
    raw_sid = session_finder::native_session_id(agents::registry::normalize_agent_name(*raw_agent));
  if (!is_set(raw_agent) || !is_set(raw_sid)) return std::nullopt;
  return SessionIdentity{agents::registry::normalize_agent_name(*raw_agent), *raw_sid};
}

std::optional<std::string> unbound_session_warning() {
  if (session_identity()) return std::nullopt;
  const std::optional<std::string> named = env_set("MURVEL_AGENT");
  std::optional<std::string> agent = named ? std::optional<std::string>(agents::registry::normalize_agent_name(*named))
                                           : agent_detection::agent_from_environment();
  if (!is_set(agent)) return std::nullopt;
  // Claude Code and Codex export their own session id to shell commands, so
  // the agent's name is all they lack; the others need a session id as well.
  const agents::table::Agent* row = agents::table::find(*agent);
  const bool own_session_id =
      session_finder::native_session_id(*agent).has_value() || (row && !row->session_id_env.empty());
  std::string text = "this shell runs inside an agent (" + *agent +
                     ") that names no session, so the change is bound to the default key, which the agent's hooks "
                     "never read (no stop gate, no session brief, no plan mark). ";
  if (named) text += "Export MURVEL_LOOP_SESSION_ID=<any id> in the shell you start the agent from";
  else if (own_session_id)
    text += "Export MURVEL_AGENT=" + *agent + " in the shell you start the agent from (`murvel setup ensure --agent " +
            *agent + "` puts it into the agent's project settings)";
  else
    // Both go to the agent's process alone: exported, the name would stay for
    // the user's own later commands, and their commits would be the agent's.
    text += "Start the agent with MURVEL_AGENT=" + *agent +
            " MURVEL_LOOP_SESSION_ID=<any id> in front of the command that starts it, not exported (an exported "
            "MURVEL_AGENT names the commits you make yourself in that shell the agent's)";
  return text + "; see \"Agents started from a terminal\" in murvel's README.";
}

std::string resolve_pointer_key(const std::optional<std::string>& session_id, const std::optional<std::string>& agent) {
  auto identity = session_identity(IdentityArgs{agent, session_id});
  if (!identity) return "default";
  std::string raw = identity->agent + "-" + identity->session_id;
  if (!text::valid_utf8(raw)) raw = text::decode_lossy(raw);
  std::string key;
  std::size_t count = 0;
  for (char32_t cp : text::code_points(raw)) {
    if (count++ == 128) break;
    if (cp == U'-' || cp == U'_' || text::isalnum_cp(cp)) text::append_utf8(key, cp);
    else key += '-';
  }
  return key;
}

namespace detail {

std::optional<Dict> read_pointer(const stdfs::path& repo_root, std::string_view key) {
  stdfs::path path = paths::loop_pointer(repo_root, key);
  if (!stdfs::exists(path)) return std::nullopt;
  try {
    if (clock::now() - file_mtime(path) > static_cast<double>(POINTER_TTL_SECONDS)) {
      std::error_code ec;
      fs::remove(path, ec);
      return std::nullopt;
    }
    Value data = yaml::load(read_utf8(path));
    if (!data.is_dict()) return std::nullopt;
    const Value* slug = data.as_dict().get("slug"sv);
    // Only a change slug may come out of a pointer: the file is outside input.
    if (!slug || !slug->is_str() || !ledger::is_slug(slug->as_str())) return std::nullopt;
    return data.as_dict();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void write_pointer(const stdfs::path& repo_root, std::string_view key, std::string_view slug,
                   const std::optional<std::string>& session_id) {
  stdfs::path path = paths::loop_pointer(repo_root, key);
  Dict pointer;
  pointer.set("slug"sv, Value(std::string(slug)));
  pointer.set("session_id"sv, session_id ? Value(*session_id) : Value());
  pointer.set("created_at"sv, Value(clock::utc_iso_now()));
  // Replaced atomically so a hook reading it at the same moment never sees
  // an empty file; the rename also restarts the pointer's lifetime.
  fs::write_atomic(path, yaml::dump(Value(std::move(pointer))));
}

}  // namespace detail

void clear_pointers_for_slug(const stdfs::path& repo_root, std::string_view slug) {
  stdfs::path root = paths::loop_dir(repo_root);
  if (!stdfs::is_directory(root)) return;
  for (const auto& entry : stdfs::directory_iterator(root)) {
    if (!text::starts_with(entry.path().filename().string(), ".active-")) continue;
    try {
      Value data = yaml::load(read_utf8(entry.path()));
      const Value* bound = data.get("slug");
      if (bound && bound->is_str() && bound->as_str() == slug) {
        std::error_code ec;
        fs::remove(entry.path(), ec);
      }
    } catch (const std::exception&) {
      // One unreadable pointer does not stop the scan.
    }
  }
}

std::string mint_adhoc_slug(const stdfs::path& repo_root) {
  std::string stamp = clock::utc_format(static_cast<std::time_t>(std::floor(clock::now())), "%Y%m%d");
  std::vector<std::string> in_flight = ledger::in_flight_slugs(repo_root);
  std::set<std::string> existing(in_flight.begin(), in_flight.end());
  for (std::int64_t n = 1;; ++n) {
    std::string candidate = "adhoc-" + stamp + "-" + std::to_string(n);
    if (existing.count(candidate)) continue;
    if (stdfs::exists(paths::ledger_jsonl(repo_root, candidate))) continue;
    return candidate;
  }
}

std::optional<std::string> resolve_slug(const stdfs::path& repo_root, const ResolveOptions& options) {
  if (is_set(options.explicit_slug)) return options.explicit_slug;
  std::string key = resolve_pointer_key(options.session_id, options.agent);
  if (auto pointer = detail::read_pointer(repo_root, key)) return pointer->get("slug"sv)->as_str();
  if (key != "default")
    if (auto pointer = detail::read_pointer(repo_root, "default")) return pointer->get("slug"sv)->as_str();
  std::vector<std::string> in_flight = ledger::in_flight_slugs(repo_root);
  // The only change in flight may be bound to an agent session: another
  // session never takes it for its own, while a caller without a session of
  // its own (a human at a terminal, the desktop app) still gets it.
  if (in_flight.size() == 1 && (key == "default" || sessions_bound_to(repo_root, in_flight.front()).empty()))
    return in_flight.front();
  if (!options.allow_mint) return std::nullopt;
  std::string slug = mint_adhoc_slug(repo_root);
  detail::write_pointer(repo_root, key, slug, options.session_id);
  return slug;
}

std::vector<std::string> sessions_bound_to(const stdfs::path& repo_root, std::string_view slug) {
  std::vector<std::string> keys;
  const stdfs::path dir = paths::loop_dir(repo_root);
  std::error_code ec;
  if (!stdfs::is_directory(dir, ec)) return keys;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!text::starts_with(name, ".active-")) continue;
    const std::string key = name.substr(8);
    if (key.empty() || key == "default") continue;
    try {
      std::optional<Dict> pointer = detail::read_pointer(repo_root, key);
      if (pointer && pointer->get("slug"sv)->as_str() == slug) keys.push_back(key);
    } catch (const std::exception&) {
      // A name that is no pointer key is no session.
    }
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::optional<std::string> resolve_session_slug(const stdfs::path& repo_root, const SessionResolveOptions& options) {
  if (is_set(options.explicit_slug)) return options.explicit_slug;
  auto identity = session_identity(IdentityArgs{options.agent, options.session_id});
  if (!identity) return std::nullopt;
  std::string key = resolve_pointer_key(identity->session_id, identity->agent);
  if (auto pointer = detail::read_pointer(repo_root, key)) return pointer->get("slug"sv)->as_str();
  return std::nullopt;
}

// ---- loop state -------------------------------------------------------------------

std::optional<Dict> load(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  stdfs::path path = paths::loop_yaml(repo_root, slug);
  try {
    if (!stdfs::exists(path)) return std::nullopt;
    Value state = yaml::load(read_utf8(path));
    if (!state.is_dict()) return std::nullopt;
    return std::move(state.as_dict());
  } catch (const std::exception&) {
    return std::nullopt;  // a corrupt state reads like a missing one
  }
}

LoadedState load_with_identity(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  LoadedState out;
  out.identity = file_identity(paths::loop_yaml(repo_root, slug));
  out.state = load(repo_root, slug);
  return out;
}

void save(const stdfs::path& repo_root, std::string_view slug, Dict& state) {
  require_slug(slug);
  state.set("updated_at"sv, Value(clock::utc_iso_now()));
  stdfs::path path = paths::loop_yaml(repo_root, slug);
  fs::write_atomic(path, yaml::dump_ordered(Value(state)));
}

namespace {

// Every read-change-write of a loop state runs under the state's own lock,
// so that a stop gate's counter and an advance never undo one another.
// A command that changes the stage refuses when the lock cannot be had; the
// gate's counter is then left as it is (the block itself still stands).
std::unique_ptr<file_lock::Locked> lock_state(const stdfs::path& repo_root, std::string_view slug) {
  return std::make_unique<file_lock::Locked>(paths::loop_yaml(repo_root, slug));
}

void require_held(const file_lock::Locked& span, std::string_view slug) {
  if (span.acquired()) return;
  std::string why = span.problem().empty()
                        ? "its lock (" + span.path().string() + ") was not free within " +
                              std::to_string(static_cast<int>(file_lock::DEFAULT_TIMEOUT)) + " seconds"
                        : span.problem();
  throw LoopError("the loop state of " + text::quoted(slug) + " is busy: " + why + "; nothing changed, try again");
}

}  // namespace

Dict start(const stdfs::path& repo_root, std::string_view slug, const StartOptions& options) {
  require_slug(slug);
  auto span = lock_state(repo_root, slug);
  require_held(*span, slug);
  std::optional<Dict> loaded = load(repo_root, slug);
  Dict state;
  if (loaded && !loaded->empty()) {
    state = std::move(*loaded);
  } else {
    Dict review;
    review.set("round"sv, Value(0));
    review.set("clean"sv, Value(false));
    state.set("slug"sv, Value(std::string(slug)));
    state.set("loop"sv, Value(std::string(LOOPS[0])));
    state.set("waves"sv, Value(List{}));
    state.set("review"sv, Value(std::move(review)));
  }
  save(repo_root, slug, state);
  span.reset();
  auto identity = session_identity(IdentityArgs{options.agent, options.session_id});
  detail::write_pointer(repo_root, resolve_pointer_key(options.session_id, options.agent), slug,
                        identity ? std::optional<std::string>(identity->session_id) : std::nullopt);
  return state;
}

List parse_waves_from_tasks(const stdfs::path& tasks_md) {
  if (!stdfs::exists(tasks_md)) return {};
  static const regex::Regex wave_line(
      "^\\s*-\\s*(?:\\[(?P<box>[ xX])\\]\\s*)?(?:\u2705\\s*|\u274C\\s*|\u2B1C\\s*)?"
      "\\*\\*(?P<id>W\\d+-T\\d+)(?:\\s*\\([^)]*\\))?\\*\\*\\s*(?P<desc>.*)");
  static const std::string check_mark = "\u2705";
  List waves;
  for (const std::string& line : text::splitlines(read_utf8(tasks_md))) {
    auto m = wave_line.match(line);
    if (!m) continue;
    std::optional<std::string> box = m->group("box");
    bool done = (box && (*box == "x" || *box == "X")) || line.find(check_mark) != std::string::npos;
    Dict wave;
    wave.set("id"sv, Value(m->group("id").value_or("")));
    wave.set("status"sv, Value(done ? "verified" : "pending"));
    wave.set("acceptance"sv, Value(text::strip(text::slice(m->group("desc").value_or(""), 0, 120))));
    waves.push_back(Value(std::move(wave)));
  }
  return waves;
}

Dict advance(const stdfs::path& repo_root, std::string_view slug, const AdvanceOptions& options) {
  require_slug(slug);
  auto span = lock_state(repo_root, slug);
  require_held(*span, slug);
  std::optional<Dict> loaded = load(repo_root, slug);
  if (!loaded)
    throw LoopError("no loop state for " + text::quoted(slug) + " \u2014 run `murvel loop start " + std::string(slug) +
                    "` first");
  Dict state = std::move(*loaded);
  if (options.to) {
    if (std::find(LOOPS.begin(), LOOPS.end(), *options.to) == LOOPS.end())
      throw LoopError("unknown loop " + text::quoted(*options.to) +
                      " (valid: " + text::join(std::vector<std::string>(LOOPS.begin(), LOOPS.end()), ", ") + ")");
    state.set("loop"sv, Value(*options.to));
  }
  if (options.waves_from) {
    List waves = parse_waves_from_tasks(*options.waves_from);
    if (waves.empty()) throw LoopError("no wave tasks found in " + options.waves_from->string());
    state.set("waves"sv, Value(std::move(waves)));
  }
  state.erase("gate"sv);
  save(repo_root, slug, state);
  return state;
}

// ---- status summary -----------------------------------------------------------------

Dict StatusSummary::to_dict() const {
  List kinds;
  for (const std::string& k : milestone_kinds) kinds.push_back(Value(k));
  Dict review;
  review.set("round"sv, review_round);
  review.set("clean"sv, Value(review_clean));
  Dict d;
  d.set("slug"sv, Value(slug));
  d.set("loop"sv, loop);
  d.set("milestone_kinds"sv, Value(std::move(kinds)));
  d.set("milestones"sv, Value(milestones));
  d.set("records"sv, Value(records));
  d.set("head"sv, head);
  d.set("last_record_ts"sv, last_record_ts);
  d.set("last_session_id"sv, last_session_id);
  d.set("waves_total"sv, Value(waves_total));
  d.set("waves_verified"sv, Value(waves_verified));
  d.set("next_wave"sv, next_wave);
  d.set("review"sv, Value(std::move(review)));
  d.set("last_test"sv, last_test);
  d.set("test_runs"sv, Value(test_runs));
  return d;
}

namespace {

// The summary of a state and the milestone rows of its ledger; the record
// count and the newest record's fields are the caller's to fill in.
StatusSummary summarise(std::string_view slug, const Dict& state, List rows) {
  StatusSummary s;
  s.slug = std::string(slug);
  s.loop = state.get_or_none("loop"sv);
  s.milestones = std::move(rows);
  s.milestone_kinds = ledger::credited_kinds(s.milestones);

  const Value& waves = state.get_or_none("waves"sv);
  if (waves.truthy()) {
    bool pending_seen = false;
    for (const Value& w : waves_of(waves)) {
      const Dict& wave = wave_of(w);
      ++s.waves_total;
      if (verified(wave)) {
        ++s.waves_verified;
      } else if (!pending_seen) {
        s.next_wave = wave_id(wave);
        pending_seen = true;
      }
    }
  }

  bool any_round = false;
  for (const Value& row : s.milestones) {
    const Value& kind = row.as_dict().get_or_none("kind"sv);
    if (kind == Value("tests-run") && ledger::is_credited(row)) {
      s.last_test = row;
      ++s.test_runs;
    } else if (kind == Value("review-round")) {
      const Value& round = row.as_dict().get_or_none("round"sv);
      Value r = round.is_none() ? Value(0) : round;
      if (!any_round || less_than(s.review_round, r)) s.review_round = r;
      any_round = true;
    }
  }
  s.review_clean = s.milestone_kinds.count("review-clean") > 0;
  return s;
}

}  // namespace

StatusSummary status_summary(const stdfs::path& repo_root, std::string_view slug) {
  Dict state = load(repo_root, slug).value_or(Dict{});
  // Every milestone row is listed: the whole ledger, one record at a time.
  ledger::LedgerDigest ledger = ledger::digest(repo_root, slug);
  StatusSummary s =
      with_state_file(repo_root, slug, [&] { return summarise(slug, state, std::move(ledger.milestones)); });
  s.records = ledger.records;
  if (ledger.records > 0) {
    const Value& last = ledger.last;
    s.head = last.get("hash") ? *last.get("hash") : Value();
    s.last_record_ts = last.get("ts") ? *last.get("ts") : Value();
    s.last_session_id = last.get("session_id") ? *last.get("session_id") : Value();
  }
  return s;
}

GateSummary gate_summary(const stdfs::path& repo_root, std::string_view slug, const Dict& state) {
  ledger::CreditView view = ledger::credit_view(repo_root, slug);
  GateSummary g;
  static_cast<StatusSummary&>(g) =
      with_state_file(repo_root, slug, [&] { return summarise(slug, state, std::move(view.rows)); });
  g.records = view.records;
  auto tests = view.credited.find("tests-run");
  g.test_runs = tests == view.credited.end() ? 0 : tests->second;
  g.uncredited = std::move(view.uncredited);
  return g;
}

// ---- stop-gate criteria -----------------------------------------------------------------

std::vector<std::string> required_milestones(const stdfs::path& repo_root,
                                             const std::optional<std::string>& provenance_type) {
  return required_milestones(repo_root, repository::load_local_config(repo_root), provenance_type);
}

std::vector<std::string> required_milestones(const stdfs::path& repo_root, const Dict& config,
                                             const std::optional<std::string>& provenance_type) {
  std::set<std::string> kinds;
  try {
    // The process rules through the rules cache's prepared form while it is
    // current (the stop gate asks on every turn), only the entries that name
    // milestones built. A missing or unusable cache, or one that holds another
    // project's rules, leaves the defaults.
    std::optional<Dict> cache =
        hook_rules::load_cache(cache_view::Door(repo_root, config), "process",
                               [](const hook_rules::Entry& entry) { return entry.holds("required_milestones"); });
    const Value* process = cache ? cache->get("process") : nullptr;
    if (process && process->is_dict()) {
      for (const auto& [name, rule] : process->as_dict()) {
        if (!rule.is_dict()) continue;
        const Value* status = rule.get("status");
        std::string st = text::lower(status ? status->to_text() : std::string("active"));
        if (st == "deprecated" || st == "superseded" || st == "rejected") continue;
        const Value* req = rule.get("required_milestones");
        if (!req || !req->is_list()) continue;
        for (const Value& m : req->as_list()) {
          std::string k = m.to_text();
          if (ledger::is_milestone_kind(k)) kinds.insert(k);
        }
      }
    }
  } catch (const std::exception&) {
    // A broken rules cache leaves the defaults (or what was read).
  }
  if (!kinds.empty()) return {kinds.begin(), kinds.end()};
  if (provenance_type && *provenance_type == "ad-hoc")
    return {DEFAULT_REQUIRED_MILESTONES.begin(), DEFAULT_REQUIRED_MILESTONES.end()};
  return {DEFAULT_REQUIRED_MILESTONES_REVIEWED.begin(), DEFAULT_REQUIRED_MILESTONES_REVIEWED.end()};
}

std::vector<MissingMilestone> missing_milestones(
    const stdfs::path& repo_root, const Dict& config, const std::optional<std::string>& provenance_type,
    const std::set<std::string>& credited, const List& rows,
    const std::map<std::string, std::int64_t, std::less<>>* uncredited_counts) {
  std::vector<MissingMilestone> missing;
  for (const std::string& kind : required_milestones(repo_root, config, provenance_type)) {
    if (credited.count(kind)) continue;
    MissingMilestone m{kind, 0, {}};
    List recorded = ledger::uncredited(rows, kind);
    if (!recorded.empty()) {
      if (!uncredited_counts) {
        m.recorded = static_cast<std::int64_t>(recorded.size());
      } else if (auto count = uncredited_counts->find(kind); count != uncredited_counts->end()) {
        m.recorded = count->second;
      }
      if (m.recorded > 0) m.why = ledger::why_uncredited(recorded.back());
    }
    missing.push_back(std::move(m));
  }
  return missing;
}

std::pair<std::optional<std::string>, std::optional<std::string>> attestation_slug_and_provenance(const Value& data) {
  std::optional<std::string> slug = attestation::change_slug(data), provenance_type;
  if (const Value* prov = data.get(attestation_fields::PROVENANCE); prov && prov->is_dict()) {
    if (const Value* type = prov->get(attestation_fields::PROVENANCE_TYPE); type && type->is_str())
      provenance_type = type->as_str();
  }
  return {slug, provenance_type};
}

CommitGateDecision commit_gate_decision(const stdfs::path& repo_root, const std::function<const Value&()>& typed,
                                        ledger::LedgerSnapshot& ledgers) {
  CommitGateDecision decision;
  const Dict config = repository::load_local_config(repo_root);
  if (loops_disabled(config)) return decision;
  decision.in_flight = ledgers.in_flight_slugs();

  // The gate is armed while any change's ledger is open.
  bool armed = false;
  stdfs::path ledger_dir = paths::ledger_dir(repo_root);
  if (stdfs::is_directory(ledger_dir)) {
    for (const auto& entry : stdfs::directory_iterator(ledger_dir)) {
      std::string name = entry.path().filename().string();
      if (!text::ends_with(name, ".jsonl")) continue;
      std::string stem = name.substr(0, name.size() - 6);
      // A file whose name is no change slug is no change's ledger.
      if (!repository::is_change_spec_slug(stem)) continue;
      if (!ledgers.is_sealed(stem)) {
        armed = true;
        break;
      }
    }
  }
  if (!armed) return decision;
  const Value& data = typed();
  if (!data.is_dict()) return decision;
  decision.applies = true;

  std::optional<std::string> provenance_type;
  std::tie(decision.slug, provenance_type) = attestation_slug_and_provenance(data);
  if (!decision.slug) return decision;
  // A slug that is not a change slug names no ledger: it has no records, so
  // every required milestone is missing (and no path is built from it).
  List entries;
  const std::string& slug = *decision.slug;
  if (!slug.empty() && repository::is_change_spec_slug(slug)) entries = ledgers.milestone_rows(slug);
  std::set<std::string> credited = ledger::credited_kinds(entries);
  decision.released = credited.count("released") > 0;
  decision.missing = missing_milestones(repo_root, config, provenance_type, credited, entries);
  return decision;
}

CommitGateVerdict commit_gate(const stdfs::path& repo_root, const std::function<const Value&()>& typed,
                              ledger::LedgerSnapshot& ledgers) {
  CommitGateVerdict verdict;
  // A human committing is never held here.
  if (!agent_detection::is_agent_environment()) return verdict;
  // An agent's attestation must load: otherwise every check that reads it
  // typed (milestones, fields) would be skipped.
  try {
    (void)typed();
  } catch (const std::exception& e) {
    verdict.outcome = CommitGateOutcome::unloadable;
    verdict.error = e.what();
    return verdict;
  }
  try {
    verdict.decision = commit_gate_decision(repo_root, typed, ledgers);
  } catch (const std::exception& e) {
    verdict.outcome = CommitGateOutcome::failed_open;
    verdict.error = e.what();
    return verdict;
  }
  const CommitGateDecision& d = verdict.decision;
  // No change named is refused, a released one too: the gate never guesses
  // between the changes in flight.
  if (!d.applies) verdict.outcome = CommitGateOutcome::not_applied;
  else if (!d.slug) verdict.outcome = CommitGateOutcome::no_slug;
  else if (d.released) verdict.outcome = CommitGateOutcome::released;
  else if (!d.missing.empty()) verdict.outcome = CommitGateOutcome::missing;
  else verdict.outcome = CommitGateOutcome::passed;
  return verdict;
}

Dict GateResult::to_dict() const {
  List texts;
  for (const std::string& t : unmet) texts.push_back(Value(t));
  Dict d;
  d.set("loop"sv, loop);
  d.set("unmet"sv, Value(std::move(texts)));
  d.set("capped"sv, Value(capped));
  return d;
}

GateResult evaluate_gate(const stdfs::path& repo_root, std::string_view slug,
                         const std::optional<std::string>& provenance_type) {
  return evaluate_gate(repo_root, slug, provenance_type, load(repo_root, slug).value_or(Dict{}),
                       repository::load_local_config(repo_root));
}

namespace {

// The ids of the waves in `state` not verified yet, in their order.
std::vector<std::string> unverified_waves(const stdfs::path& repo_root, std::string_view slug, const Dict& state) {
  std::vector<std::string> pending;
  const Value* waves = state.get("waves"sv);
  if (!waves) return pending;
  with_state_file(repo_root, slug, [&] {
    for (const Value& w : waves_of(*waves)) {
      const Dict& wave = wave_of(w);
      if (verified(wave)) continue;
      const Value& id = wave_id(wave);
      if (!id.is_str()) throw WaveShapeError(std::string("a wave's 'id' is not text (") + id.type_name() + ")");
      pending.push_back(id.as_str());
    }
  });
  return pending;
}

// The commit loop's unmet criterion: the `missing` milestones, each recorded
// one with why it is not credited.
std::string commit_loop_unmet(const std::vector<MissingMilestone>& missing) {
  std::vector<std::string> details;
  for (const MissingMilestone& m : missing) {
    if (m.recorded == 0) {
      details.push_back(m.kind);
    } else {
      details.push_back(m.kind + " (recorded " + std::to_string(m.recorded) + "x but not credited: " + m.why + ")");
    }
  }
  return "commit loop incomplete \u2014 missing milestones: " + text::join(details, ", ") +
         " (record each via `murvel ledger mark <kind>` once genuinely done)";
}

}  // namespace

GateResult evaluate_gate(const stdfs::path& repo_root, std::string_view slug,
                         const std::optional<std::string>& provenance_type, const Dict& state, const Dict& config) {
  // The stop gate asks at every turn end: the answers a long ledger gives
  // without reading it whole (see ledger::credit_view).
  const GateSummary summary = gate_summary(repo_root, slug, state);
  GateResult result;
  result.loop = summary.loop;
  const std::set<std::string>& kinds = summary.milestone_kinds;
  if (kinds.count("released")) return result;
  if (!summary.loop.is_str()) return result;
  const std::string& stage = summary.loop.as_str();

  if (stage == "spec") {
    if (!kinds.count("spec-approved"))
      result.unmet.push_back(
          "spec not approved \u2014 present the spec to the human; on approval it is recorded (`murvel ledger mark "
          "spec-approved --ref <spec>` if not auto-marked)");
  } else if (stage == "implement") {
    const std::vector<std::string> pending = unverified_waves(repo_root, slug, state);
    if (!pending.empty())
      result.unmet.push_back("waves not verified: " + text::join(pending, ", ") +
                             " \u2014 finish each and record `murvel ledger mark wave-verified --evidence wave=<id>`");
  } else if (stage == "review") {
    if (!kinds.count("review-clean")) {
      const Value& round = summary.review_round;
      if (!less_than(round, Value(REVIEW_ROUND_CAP))) {
        result.capped = true;
      } else {
        result.unmet.push_back(
            "review not clean (round " + round.to_text() +
            ") \u2014 run another fresh-eyes round, then `murvel ledger mark review-round --round <N> --evidence "
            "result=<clean|not-clean>` and `murvel ledger mark review-clean` when clean");
      }
    }
  } else if (stage == "commit") {
    std::vector<MissingMilestone> missing =
        missing_milestones(repo_root, config, provenance_type, kinds, summary.milestones, &summary.uncredited);
    if (!missing.empty()) result.unmet.push_back(commit_loop_unmet(missing));
  }
  return result;
}

Dict gate_counter(const stdfs::path& repo_root, std::string_view slug) {
  return gate_counter(load(repo_root, slug).value_or(Dict{}));
}

Dict gate_counter(const Dict& state) {
  const Value* gate = state.get("gate"sv);
  if (gate && gate->is_dict()) return gate->as_dict();
  Dict fresh;
  fresh.set("loop"sv, Value());
  fresh.set("fired"sv, Value(0));
  return fresh;
}

namespace {

// The one writer of the gate counter: the counter of the stage `loop_name`
// in `state` (another stage's counter, or none, starts over at fired 0),
// changed by `change`, and the state saved with it.
template <class Change>
void write_gate_counter(const stdfs::path& repo_root, std::string_view slug, Dict& state, const Value& loop_name,
                        Change change) {
  const Value* stored = state.get("gate"sv);
  Dict counter;
  if (stored && stored->is_dict() && stored->as_dict().get_or_none("loop"sv) == loop_name) {
    counter = stored->as_dict();
  } else {
    counter.set("loop"sv, loop_name);
    counter.set("fired"sv, Value(0));
  }
  change(counter);
  state.set("gate"sv, Value(std::move(counter)));
  save(repo_root, slug, state);
}

}  // namespace

std::int64_t record_gate_block(const stdfs::path& repo_root, std::string_view slug,
                               const std::optional<std::string>& loop_name) {
  return record_gate_block(repo_root, slug, loop_name, LoadedState{});
}

std::int64_t record_gate_block(const stdfs::path& repo_root, std::string_view slug,
                               const std::optional<std::string>& loop_name, LoadedState loaded_state) {
  require_slug(slug);
  auto span = lock_state(repo_root, slug);
  // The caller's copy stands only while the file is the one it was read
  // from; a state saved since then (or none read) is read afresh, so that no
  // other writer's change is undone.
  std::optional<Dict> loaded;
  if (!loaded_state.identity.empty() && file_identity(paths::loop_yaml(repo_root, slug)) == loaded_state.identity) {
    loaded = std::move(loaded_state.state);
  } else {
    loaded = load(repo_root, slug);
  }
  if (!loaded) return 0;
  std::int64_t count = 0;
  if (!span->acquired()) {
    // Not written unlocked: the count is what the state says plus this block.
    Dict counter = gate_counter(*loaded);
    const Value* stored = loaded->get("gate"sv);
    const bool same =
        stored && stored->is_dict() && counter.get_or_none("loop"sv) == (loop_name ? Value(*loop_name) : Value());
    const Value* fired = counter.get("fired"sv);
    return (same && fired ? to_int(*fired) : 0) + 1;
  }
  write_gate_counter(repo_root, slug, *loaded, loop_name ? Value(*loop_name) : Value(), [&](Dict& counter) {
    const Value* fired = counter.get("fired"sv);
    count = (fired ? to_int(*fired) : 0) + 1;
    counter.set("fired"sv, Value(count));
  });
  return count;
}

void record_gate_yield(const stdfs::path& repo_root, const std::string& slug, const Value& loop_name,
                       const std::optional<std::string>& session_id, const std::optional<std::string>& agent,
                       const std::vector<std::string>& unmet, const std::string& reason) {
  Dict data{{"kind", Value("gate-yield")}, {"loop", loop_name}};
  if (!unmet.empty()) {
    List items;
    for (const auto& u : unmet) items.push_back(Value(u));
    data.set("unmet", Value(std::move(items)));
  }
  if (!reason.empty()) data.set("reason", Value(reason));
  auto record = [&] {
    try {
      ledger::append(repo_root, slug, "tool_event", Value(data), {.agent = agent, .session_id = session_id});
      return true;
    } catch (const ledger::LedgerBusy&) {
      return false;  // the hook still answers; the yield is recorded at a later turn end
    }
  };
  auto yielded = [&](const Dict& state) {
    const Value* gate = state.get("gate"sv);
    return gate && gate->is_dict() && gate->as_dict().get_or_none("loop"sv) == loop_name &&
           gate->as_dict().get_or_none("yielded"sv).is_bool() && gate->as_dict().get_or_none("yielded"sv).as_bool();
  };
  std::optional<Dict> state = load(repo_root, slug);
  // A change without loop state keeps no flag to record the yield once by.
  if (!state) {
    record();
    return;
  }
  // Once the stage has yielded, every later turn end stops here, without
  // taking the lock.
  if (yielded(*state)) return;
  // The flag is read again, the event appended and the flag written under
  // one hold of the state's lock: gates ending turns at once would otherwise
  // all find no flag and each record the yield. A busy lock records nothing
  // now; a later turn end will.
  auto span = lock_state(repo_root, slug);
  if (!span->acquired()) return;
  state = load(repo_root, slug);
  if (state && yielded(*state)) return;
  if (!record() || !state) return;
  write_gate_counter(repo_root, slug, *state, loop_name, [](Dict& counter) { counter.set("yielded"sv, Value(true)); });
}

void clear_gate_counter(const stdfs::path& repo_root, std::string_view slug) {
  require_slug(slug);
  auto span = lock_state(repo_root, slug);
  if (!span->acquired()) return;
  std::optional<Dict> state = load(repo_root, slug);
  if (!state || state->empty()) return;
  const Value* gate = state->get("gate"sv);
  if (!gate || !gate->truthy()) return;
  state->erase("gate"sv);
  save(repo_root, slug, *state);
}

}  // namespace murvel::loop
