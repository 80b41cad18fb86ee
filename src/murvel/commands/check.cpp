#include "murvel/commands/check.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/foundations/gate_run_note.hpp"
#include "murvel/foundations/index_snapshot.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/skip_marker.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/loop.hpp"
#include "murvel/services/skip_records.hpp"

namespace murvel::commands::check {

namespace {

const murvel::log::Logger& logger() {
  static const murvel::log::Logger instance(LOGGER_NAME);
  return instance;
}

constexpr const char* RULE_LINE = "  [red]┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄[/red]";

// The attestation's path as the messages name it (and as the pre-commit
// script, run from the root, opens it).
std::string attestation_rel() { return paths::commit_attestation(stdfs::path()).string(); }
std::string unstage_attestation() { return "git rm --cached " + attestation_rel(); }

bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

void print(std::string_view markup) { output::console().print(markup); }
void print_blank() { output::console().print(); }
void print_plain(std::string_view text, bool err = false) {
  output::PrintOptions options;
  options.markup = false;
  (err ? output::err_console() : output::console()).print(text, options);
}

std::string esc(std::string_view text) { return output::escape(text); }

// Lines as the pre-commit script prints them: through the console (plain) or
// as the script's echo.
void print_plain_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) print_plain(line);
}
void echo_lines(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) scripts::echo(line);
}

// A message for the terminal: control characters (a line break in a parser
// message included) shown as blanks.
std::string shown_text(std::string_view message) {
  std::string out;
  for (char c : message) {
    auto b = static_cast<unsigned char>(c);
    out += (b < 0x20 || b == 0x7F) ? ' ' : c;
  }
  return out;
}

// The whole file as UTF-8 text; throws when it cannot be read or decoded.
std::string read_utf8(const stdfs::path& path) {
  std::string data = fs::read(path, fs::CONFIG_MAX);
  if (!text::valid_utf8(data)) throw std::runtime_error(path.string() + " is not valid UTF-8");
  return data;
}

// The attestation as ordinary typed YAML.
Value load_attestation(const stdfs::path& path) { return Attestation(path).typed(); }

// Whether git runs the gate on a temporary index: a commit that stages its
// own files (git commit -a, --include, --only or with paths) writes them to
// index.lock or next-index-<pid>.lock and points GIT_INDEX_FILE there, while
// a plain commit names the index itself. `murvel attest` hashes what the
// index holds, which is not what such a commit holds.
bool commit_stages_own_files() {
  const char* index = std::getenv("GIT_INDEX_FILE");
  return index && text::ends_with(stdfs::path(index).filename().string(), ".lock");
}

// The line that tells a hash given in part as such; nothing for any other.
std::optional<std::string> prefix_note(const std::string& attested, const std::string& current) {
  std::optional<std::size_t> given = repository::hash_prefix_length(attested, current);
  if (!given) return std::nullopt;
  return "the attested hash is only the first " + std::to_string(*given) + " of the current hash's " +
         std::to_string(current.size()) + " characters: attest the whole hash";
}

// A repository path as the user sees it from the root (".git/...").
std::string shown_path(const stdfs::path& root, const stdfs::path& path) {
  stdfs::path rel = path.lexically_relative(root);
  return rel.empty() ? path.string() : rel.string();
}

// The copies of the index that interrupted gates left, removed; what to tell.
std::vector<std::string> removed_index_copies(const commit_facts::CommitFacts& facts) {
  std::vector<std::string> told;
  for (const stdfs::path& copy : index_snapshot::remove_abandoned_index_copies(facts))
    told.push_back("Removed " + shown_path(facts.root, copy) +
                   ": a copy of the index that an interrupted commit's gate left behind");
  return told;
}

void attestation_required(const std::string& diff_hash) {
  print_blank();
  print("  [red]" + std::string(output::SPARK) + "[/red] [bold]attestation required[/bold]");
  print(RULE_LINE);
  output::PrintOptions inline_markup;
  inline_markup.end = "";
  output::console().print("  [dim]hash[/dim]  ", inline_markup);
  print_plain(diff_hash);
  print_blank();
  print("  [purple]human[/purple]  murvel attest");
  print("  [blue]agent[/blue]  write " + attestation_rel() + " [dim](murvel attest --example)[/dim]");
  print("  [dim]skip   SKIP_ATTESTATION=1 git commit ...[/dim]");
  if (commit_stages_own_files()) print("  [yellow]note[/yellow]   " + std::string(scripts::OWN_FILES_NOTE));
  print_blank();
}

// When the waiting attestation is HEAD's (it attests HEAD's own change and
// HEAD has no record: HEAD was made past the post-commit step, git's hooks
// off), what the stale refusal adds: replacing it would take HEAD's record.
std::optional<std::string> heads_attestation_note(const stdfs::path& root) {
  try {
    std::optional<std::string> head = attestation_filing::unrecorded_commit_of_pending(root, /*head_only=*/true);
    if (!head) return std::nullopt;
    return "the waiting attestation is HEAD's (commit " + head->substr(0, 12) +
           "), which has no record yet: murvel sync files it; then attest the staged changes";
  } catch (const std::exception& e) {
    logger().debug(std::string("Waiting attestation not matched to HEAD: ") + e.what());
    return std::nullopt;
  }
}

void attestation_stale(const stdfs::path& root, const std::string& attested, const std::string& current) {
  print_blank();
  print("  [red]" + std::string(output::SPARK) +
        "[/red] [bold]attestation stale[/bold] [dim]— staged changes differ[/dim]");
  print(RULE_LINE);
  output::PrintOptions inline_markup;
  inline_markup.end = "";
  output::console().print("  [dim]expected[/dim]  ", inline_markup);
  print_plain(text::slice(attested, 0, 16) + "...");
  output::console().print("  [dim]current [/dim]  ", inline_markup);
  print_plain(text::slice(current, 0, 16) + "...");
  // The hash to attest, whole: the lines above show only its start.
  output::console().print("  [dim]hash    [/dim]  ", inline_markup);
  print_plain(current);
  if (std::optional<std::string> note = prefix_note(attested, current)) print("  [dim]" + esc(*note) + "[/dim]");
  print_blank();
  print("  [dim]Re-stage and update your attestation.[/dim]");
  if (std::optional<std::string> heads = heads_attestation_note(root))
    print("  [yellow]note[/yellow]   " + esc(*heads));
  if (commit_stages_own_files()) print("  [yellow]note[/yellow]   " + std::string(scripts::OWN_FILES_NOTE));
  print_blank();
}

// The stale-context notice of step 10; any failure leaves it out.
void stale_notice(const stdfs::path& repo_root) {
  try {
    Value config = repository::load_local_config(repo_root);
    if (auto notice = context_cache::stale_context_notice(config))
      output::warning(*notice + " [dim]" + std::string(output::GLINT) + " murvel sync[/dim]");
  } catch (const std::exception& e) {
    logger().debug(std::string("Stale-context notice skipped: ") + e.what());
  }
}

// The pre-commit script's field validation of a loaded attestation: the
// warnings on stderr, the errors in the script's block on stdout; 1 when
// there are errors.
int script_field_check(const Value& data) {
  repository::FieldReport report = repository::validate_attestation_fields(data);
  for (const auto& w : report.warnings) print_plain("[murvel] Warning: " + w, true);
  if (report.errors.empty()) return 0;
  print_plain_lines(scripts::refusal_lines(scripts::attestation_fields_invalid(report.errors)));
  return 1;
}

// --hook-fields: the field validation of pre-commit scripts written before
// --hook-pre-commit existed (and of the script's shell steps).
int hook_fields() {
  Value data;
  stdfs::path path;
  try {
    path = paths::commit_attestation(repository::get_repo_root());
  } catch (const std::exception&) {
    return 0;  // best-effort: no repository, nothing judged here
  }
  try {
    data = load_attestation(path);
  } catch (const std::exception& e) {
    print_plain_lines(scripts::refusal_lines(scripts::attestation_not_yaml(shown_text(e.what()))));
    return 1;
  }
  return script_field_check(data);
}

// --- the pre-commit script's gate in one process -----------------------------

using scripts::echo;

// The attested hash as the script's shell steps read it, byte by byte: the
// first line naming "diff_hash:" that is not a comment (its first character
// other than a blank is "#"), what follows its last "diff_hash:" and the
// spaces after it, without quotes or CR (and without NUL, which the shell
// cannot hold).
std::string script_attested_hash(std::string_view content) {
  const std::string hash_key = std::string(attestation_fields::DIFF_HASH) + ":";
  for (std::size_t pos = 0; pos < content.size();) {
    std::size_t end = content.find('\n', pos);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(pos, end - pos);
    std::size_t first = line.find_first_not_of(" \t\r\v\f");
    if (first != std::string_view::npos && line[first] == '#') {
      pos = end + 1;
      continue;
    }
    if (std::size_t at = line.rfind(hash_key); at != std::string_view::npos) {
      std::string_view rest = line.substr(at + hash_key.size());
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      std::string out;
      for (char c : rest)
        if (c != '"' && c != '\'' && c != '\r' && c != '\0') out += c;
      return out;
    }
    pos = end + 1;
  }
  return "";
}

// The first 16 characters of a hash for the stale message, without control
// characters (the value comes from a file an agent wrote and goes to a
// terminal); the script's shell steps show the same.
std::string shown_prefix(const std::string& hash) {
  std::string prefix = text::valid_utf8(hash) ? text::slice(hash, 0, 16) : hash.substr(0, 16);
  std::string out;
  for (char c : prefix) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) continue;
    out += c;
  }
  return out;
}

// When the attestation names a change that another live session is bound to,
// not the committing agent's own: the text saying so. Nothing outside an
// agent session, or when the bindings cannot be read.
std::optional<std::string> foreign_change_notice(const stdfs::path& root, const Value& data) {
  try {
    if (!data.is_dict() || !murvel::loop::session_identity()) return std::nullopt;
    std::optional<std::string> slug = murvel::loop::attestation_slug_and_provenance(data).first;
    if (!slug || !repository::is_change_spec_slug(*slug)) return std::nullopt;
    std::vector<std::string> bound = murvel::loop::sessions_bound_to(root, *slug);
    if (bound.empty() || std::find(bound.begin(), bound.end(), murvel::loop::resolve_pointer_key()) != bound.end())
      return std::nullopt;
    return "the attestation names change [" + *slug + "], which another live session (" + text::join(bound, ", ") +
           ") is bound to: this commit is credited to that change, and the sessions share one index, so that "
           "session's staged files are in this commit too";
  } catch (const std::exception& e) {
    logger().debug(std::string("Session binding not checked: ") + e.what());
    return std::nullopt;
  }
}

// stat() succeeds: the shell's `[ -e ]` (and `[ -f ]` with `regular`).
bool shell_exists(const stdfs::path& path, bool regular = false) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !regular || S_ISREG(st.st_mode);
}

// Records a skip for the commit about to be made: one attempt line added to
// the skip marker (the HEAD it is made on, the tree it commits and the git
// process making it), beside those of other commits whose post-commit steps
// have not run yet, so that each of them logs its own commit. Whatever stands
// at the marker's place that is not a regular file (a link leading anywhere,
// a broken or looping one, a FIFO) is replaced by a real file, never written
// through. What stands in the way when the skip cannot be recorded (a skip
// without its record would be a bypass without evidence).
std::optional<std::string> write_skip_marker(const stdfs::path& root) {
  const stdfs::path marker = paths::skip_marker(root);
  try {
    fs::create_directories(marker.parent_path());
    const std::string line = skip_marker::skip_attempt(root).line() + "\n";
    file_lock::Locked lock(paths::skip_marker_lock_target(root));
    std::optional<std::string> content =
        fs::is_regular_file_nofollow(marker) ? fs::read_prefix(marker, 1 << 20) : std::nullopt;
    if (!content) fs::write_atomic(marker, line);
    else  // its last line may lack its end (an older hook's marker)
      fs::append(marker, (!content->empty() && content->back() != '\n' ? "\n" : "") + line);
    return std::nullopt;
  } catch (const std::exception& e) {
    logger().debug(std::string("Skip marker not written: ") + e.what());
    std::error_code ec;
    const stdfs::path murvel_dir = marker.parent_path();
    const auto dir_status = stdfs::symlink_status(murvel_dir, ec);
    if (stdfs::exists(dir_status) && !stdfs::is_directory(dir_status))
      return ".murvel is not a folder; remove or rename it (" + murvel_dir.filename().string() + ") and commit again";
    if (stdfs::is_directory(stdfs::symlink_status(marker, ec)))
      return ".murvel/.skip-marker is a folder; remove it (rm -r .murvel/.skip-marker) and commit again";
    return std::string("it could not be written to .murvel/.skip-marker (") + e.what() +
           "); make that place writable and commit again";
  }
}

// A gate run for a new commit settles the skip marker: an attempt whose
// skipped commit was made (its post-commit step has not run yet: another
// session's commit came first) is logged, so that no skip goes unrecorded;
// one that provably never became a commit is dropped; one still under way
// (another session skipping at this moment) is left to its own steps.
void drop_stale_skip_marker(const commit_facts::CommitFacts& facts) {
  if (!fs::present(paths::skip_marker(facts.root))) return;
  skip_records::settle_skip_marker(facts, /*post_commit=*/false);
}

// Whether the pending attestation itself is staged (it would be committed).
bool attestation_staged(const stdfs::path& root) {
  try {
    process::Options options;
    options.cwd = root.string();
    options.stderr_mode = process::Stderr::Discard;
    options.timeout = std::chrono::seconds(30);
    process::Result r = process::run({"git", "diff", "--cached", "--quiet", "--", attestation_rel()}, options);
    return r.exit_code == 1;
  } catch (const std::exception&) {
    return false;
  }
}

// What the gate gates: the hash of the diff of HEAD against the tree git
// writes of the index, and whether that diff holds the attestation itself.
// Without a tree git can write (an index with conflicts), the staged diff as
// it stands, with no view: nothing is noted or kept for it.
struct IndexLook {
  std::optional<index_snapshot::GateView> view;
  std::string hash;
  bool attestation_staged = false;
};
IndexLook look_at_index(const commit_facts::CommitFacts& facts) {
  const stdfs::path& root = facts.root;
  if (std::optional<index_snapshot::GatedDiff> gated = index_snapshot::gated_diff(facts, attestation_rel()))
    return IndexLook{gated->view, gated->hash, gated->touched};
  return IndexLook{std::nullopt, repository::get_staged_diff_hash(root), attestation_staged(root)};
}

// --hook-skip (and the hook's own call): a commit made with
// SKIP_ATTESTATION=1, with the script's message.
int hook_skip(const stdfs::path& root) {
  if (std::optional<std::string> problem = write_skip_marker(root)) {
    echo("[murvel] Commit refused: SKIP_ATTESTATION=1 needs the skip recorded, and " + shown_text(*problem) + ".",
         true);
    return 1;
  }
  echo("[murvel] Attestation skipped (SKIP_ATTESTATION=1)", true);
  return 0;
}

// What the script's gate reads before its first message: the attestation
// (whether it is there, its bytes and the hash its line names) and the
// staged changes.
struct ScriptGateLook {
  bool present = false;
  std::string content, attested;
  IndexLook index;
};

// Reads the attestation and hashes the staged changes into `look`; the exit
// status when that fails: a refusal, or the gate handed back to the script.
std::optional<int> read_for_script_gate(const commit_facts::CommitFacts& facts, ScriptGateLook& look) {
  const stdfs::path attestation = attestation_rel();
  try {
    look.present = shell_exists(attestation);
    if (look.present) {
      look.content = fs::read(attestation, fs::CONFIG_MAX);
      look.attested = script_attested_hash(look.content);
    }
    look.index = look_at_index(facts);
  } catch (const fs::RefusedError& e) {
    // A link leading out, a FIFO or a device where the attestation belongs:
    // the commit is blocked here, the shell steps would hang on it.
    echo_lines(scripts::refusal_lines(scripts::attestation_not_a_file(e.what())));
    return 1;
  } catch (const std::exception& e) {
    logger().debug(std::string("Pre-commit gate handed back to the script: ") + e.what());
    return scripts::HOOK_HAND_BACK;
  }
  return std::nullopt;
}

// The script's warnings ahead of its verdict: a staged attestation, and a
// script of another version than this murvel.
void script_gate_warnings(const IndexLook& index, const std::string& script_version) {
  if (index.attestation_staged)
    echo("[murvel] Warning: " + attestation_rel() +
             " is staged and would be committed with this commit. Unstage it: " + unstage_attestation(),
         true);
  if (script_version != MURVEL_VERSION)
    echo(std::string("[murvel] Hook script is v") + script_version + " but murvel v" + MURVEL_VERSION +
             " is installed. Run 'murvel setup' to update hooks.",
         true);
}

// The refusals of the hash line the script's shell steps read: no
// attestation, no hash line, a hash that is not the current one. Nothing when
// the line holds the current hash.
std::optional<int> refuse_by_hash_line(const ScriptGateLook& look) {
  const std::string& current = look.index.hash;
  if (!look.present) {
    echo_lines(scripts::refusal_lines(scripts::attestation_required(current, commit_stages_own_files())));
    return 1;
  }
  if (look.attested.empty()) {
    echo_lines(scripts::refusal_lines(scripts::attestation_invalid()));
    return 1;
  }
  if (current == look.attested) return std::nullopt;
  echo("[murvel] Attestation stale — staged changes differ from attested hash");
  echo("  Expected: " + shown_prefix(look.attested) + "...");
  echo("  Current:  " + shown_prefix(current) + "...");
  // The hash to attest, whole: the lines above show only its start.
  echo("  Hash:     " + current);
  if (std::optional<std::string> note = prefix_note(look.attested, current)) {
    note->front() = 'T';  // a sentence of its own here
    echo("  " + *note + ".");
  }
  if (std::optional<std::string> heads = heads_attestation_note(stdfs::current_path())) echo("  Note: " + *heads);
  if (commit_stages_own_files()) echo("  Note: " + std::string(scripts::OWN_FILES_NOTE));
  return 1;
}

// The attestation as YAML: the typed mapping and the hash its YAML holds
// (empty when none), or why it is no mapping of fields.
struct YamlReading {
  Value data;
  std::string hash;
  std::string unreadable;
};
YamlReading read_as_yaml(const std::string& content) {
  YamlReading reading;
  try {
    if (!text::valid_utf8(content)) throw std::runtime_error("it is not valid UTF-8 text");
    const std::string body = repository::strip_yaml_delimiters(content);
    reading.data = yaml::load(body);
    if (!reading.data.is_dict()) throw std::runtime_error("it is not a mapping of fields");
    Value literal = yaml::load_text(body);
    for (std::string_view key : {attestation_fields::STAGED_DIFF_HASH, attestation_fields::DIFF_HASH}) {
      const Value* v = literal.is_dict() ? literal.get(key) : nullptr;
      if (v && v->truthy() && !v->is_list() && !v->is_dict()) {
        reading.hash = v->to_text();
        break;
      }
    }
  } catch (const std::exception& e) {
    reading.unreadable = e.what();
  }
  return reading;
}

// The line rule above is what the shell steps read; the YAML is what the
// sync files. An attestation that is no YAML mapping, or whose hash line is
// not its YAML hash, is refused before anything is claimed of it. Its typed
// mapping goes to `data`.
std::optional<int> refuse_by_yaml(const ScriptGateLook& look, Value& data) {
  YamlReading reading = read_as_yaml(look.content);
  if (!reading.unreadable.empty()) {
    echo_lines(scripts::refusal_lines(scripts::attestation_not_yaml(shown_text(reading.unreadable))));
    return 1;
  }
  if (reading.hash != look.attested) {
    std::optional<std::string> yaml_start;
    if (!reading.hash.empty()) yaml_start = shown_prefix(reading.hash);
    echo_lines(scripts::refusal_lines(scripts::attestation_hash_unclear(shown_prefix(look.attested), yaml_start)));
    return 1;
  }
  data = std::move(reading.data);
  return std::nullopt;
}

// --hook-pre-commit: everything the pre-commit script does once it knows the
// repository is configured and the commit is not skipped, with its messages
// and exit codes. Paths are relative to the working directory, as in the
// script (git runs it from the repository root). The attestation is read once
// and the staged changes hashed once; everything that can fail is done
// before the first message, so a hand-back never repeats a line.
int hook_pre_commit(const std::string& script_version, const std::optional<std::string>& config_path) {
  scripts::adopt_hook_stderr();
  drop_stale_skip_marker(commit_facts::CommitFacts::of(stdfs::current_path()));
  // The script runs at the repository root: its places are relative to it.
  const commit_facts::CommitFacts facts = commit_facts::CommitFacts::of(".");
  for (const std::string& line : removed_index_copies(facts)) echo("[murvel] " + line, true);
  ScriptGateLook look;
  if (std::optional<int> status = read_for_script_gate(facts, look)) return *status;
  script_gate_warnings(look.index, script_version);
  if (std::optional<int> status = refuse_by_hash_line(look)) return *status;
  Value data;
  if (std::optional<int> status = refuse_by_yaml(look, data)) return *status;
  // Who makes the commit, as this gate's session knows it, goes into the
  // gate's own copy of what it lets through (the filing may run in another
  // session), never into the pending file another session's commit may take.
  if (!look.index.attestation_staged)
    if (std::optional<std::string> filled =
            murvel::attestation::with_maker_fields(look.content, stdfs::current_path())) {
      look.content = std::move(*filled);
      data = read_as_yaml(look.content).data;
    }

  echo("[murvel] Attestation verified");
  if (std::optional<std::string> notice = foreign_change_notice(".", data))
    echo("[murvel] Warning: " + shown_text(*notice), true);

  if (!env_is_one("MURVEL_NO_VERIFY") && script_field_check(data) == 1) return 1;
  // Noted and kept for the HEAD and tree whose diff was hashed.
  const std::string& current = look.index.hash;
  gate_copies::note_attested(facts, current, look.index.view);
  std::optional<stdfs::path> kept;
  if (std::optional<std::string> problem =
          gate_copies::keep_attested_copy(facts, look.content, current, look.index.view, &kept))
    echo("[murvel] Warning: " + shown_text(*problem), true);
  if (look.index.view) gate_run_note::note_gate_run(facts, *look.index.view, kept);

  if (config_path && shell_exists(*config_path, /*regular=*/true)) {
    if (auto notice = detail::context_notice(*config_path))
      echo("[murvel] Warning: " + *notice + ". Run 'murvel sync' to refresh.", true);
  }
  return 0;
}

// The configuration that puts this checkout under the gate, as the script
// finds it: its own (first of the three places), else a linked worktree's
// main checkout's. Nothing, after saying so on one line, when there is none.
std::optional<std::string> gate_config() {
  const stdfs::path here;  // the script's places, relative to the root it runs in
  for (const stdfs::path& place :
       {paths::config_yaml(here), paths::undotted_config_yaml(here), paths::legacy_config_yaml(here)}) {
    const std::string candidate = place.string();
    if (shell_exists(candidate, /*regular=*/true)) return candidate;
    if (shell_exists(candidate)) {
      echo(
          "[murvel] Commit not gated: " + candidate + " is not a regular file — remove it, then run murvel setup hooks",
          true);
      return std::nullopt;
    }
  }
  if (auto main = repository::main_checkout_of(stdfs::current_path())) {
    const stdfs::path shared = paths::config_yaml(*main);
    if (shell_exists(shared, /*regular=*/true)) return shared.string();
  }
  echo("[murvel] Commit not gated: this checkout has no " + paths::config_yaml({}).string() +
           " — run murvel setup to gate commits here",
       true);
  return std::nullopt;
}

// --git-hook: the git hook's own call, with no bash in between. When the
// script at `script` is this build's own text, this process does all the
// script would do: a repository without configuration is not gated, a commit
// skipped with SKIP_ATTESTATION=1 is recorded here, and the rest is the
// --hook-pre-commit gate. Another script (an older one, one edited by hand)
// and one that cannot be read go back to the script.
int git_hook_pre_commit(const std::string& script) {
  scripts::adopt_hook_stderr();
  if (!scripts::is_own_script(script, scripts::attestation_pre_commit_script())) {
    // A script of the user's own decides the commit, not murvel: the commit
    // says so. An older murvel's script names its version mismatch itself.
    // One that cannot be read (a link out of the repository) is not
    // murvel's either.
    std::optional<std::string> content;
    try {
      content = fs::read_regular(script, fs::CONFIG_MAX);
    } catch (const std::exception&) {
    }
    if (!content || !(scripts::is_murvel_gate_script(*content) || scripts::is_other_versions_gate_script(*content)))
      echo("[murvel] Commit not gated by murvel: " + script +
               " is not murvel's gate script, so its own checks decide this commit — murvel setup hooks "
               "puts murvel's back",
           true);
    return scripts::HOOK_HAND_BACK;
  }
  std::optional<std::string> config = gate_config();
  if (!config) return 0;
  // murvel records the skip itself: the script's shell steps are only for a
  // checkout without murvel.
  if (env_is_one("SKIP_ATTESTATION")) return hook_skip(stdfs::current_path());
  return hook_pre_commit(MURVEL_VERSION, config);
}

}  // namespace

int detail::git_hook_gate(const std::string& script) { return git_hook_pre_commit(script); }

// --- the staged paths of one run -----------------------------------------------------

const std::vector<std::string>& StagedPaths::get() {
  if (paths_) return *paths_;
  process::Options options;
  options.cwd = repo_root_.string();
  options.timeout = std::chrono::seconds(10);
  options.stderr_mode = process::Stderr::Discard;
  process::Result result = process::run({"git", "diff", "--cached", "--name-only"}, options);
  std::vector<std::string> names;
  for (const std::string& line : text::splitlines(text::decode_lossy(result.out))) {
    std::string name = text::strip(line);
    if (!name.empty()) names.push_back(std::move(name));
  }
  paths_ = std::move(names);
  return *paths_;
}

// --- the attestation of one run -----------------------------------------------------

const std::string& Attestation::content() {
  if (!content_) content_ = repository::strip_yaml_delimiters(read_utf8(path_));
  return *content_;
}

const Value& Attestation::typed() {
  if (typed_error_) std::rethrow_exception(typed_error_);
  if (!typed_) {
    try {
      typed_ = yaml::load(content());
    } catch (...) {
      typed_error_ = std::current_exception();
      throw;
    }
  }
  return *typed_;
}

void Attestation::rewritten(Value value) {
  typed_ = std::move(value);
  typed_error_ = nullptr;
  content_.reset();
}

// --- the hash reader ---------------------------------------------------------------

namespace detail {

Dict parse_attestation(const stdfs::path& attestation_path) {
  Attestation attestation(attestation_path);
  return parse_attestation(attestation);
}

Dict parse_attestation(Attestation& attestation) {
  const std::string& content = attestation.content();
  Value doc;
  try {
    doc = yaml::load_text(content);
  } catch (const yaml::Error&) {
    return {};
  }
  Dict fields;
  if (!doc.is_dict()) return fields;
  for (const auto& [key, value] : doc.as_dict()) {
    bool empty = (value.is_str() && value.as_str().empty()) || (value.is_list() && value.as_list().empty()) ||
                 (value.is_dict() && value.as_dict().empty()) || value.is_none();
    if (empty) continue;
    fields.set(text::replace_all(key.to_text(), " ", "_"), Value(value.to_text()));
  }
  return fields;
}

}  // namespace detail

// --- the milestone gate -------------------------------------------------------------

namespace {

// The refusal of an agent's attestation that names no change: the gate never
// guesses between the changes in flight.
[[noreturn]] void refuse_no_slug(const std::vector<std::string>& in_flight) {
  output::error("attestation names no change slug — the process gate can't resolve a ledger");
  std::vector<std::string> shown;
  for (const auto& s : in_flight) shown.push_back(esc(s));
  namespace key = attestation_fields;
  print("  [dim]add `" + std::string(key::PROVENANCE) + "." + std::string(key::CHANGE_SPECS) + ": [<slug>]` (or `" +
        std::string(key::SLUG) +
        ": <slug>`) — in flight: " + (shown.empty() ? std::string("none") : text::join(shown, ", ")) + "[/dim]");
  print("  [dim]Skip: SKIP_ATTESTATION=1 git commit ...[/dim]");
  throw cli::Exit{1};
}

// The refusal of a change whose required milestones are not all credited.
[[noreturn]] void refuse_missing(const std::string& slug, const std::vector<murvel::loop::MissingMilestone>& missing) {
  std::vector<std::string> kinds, marks;
  for (const auto& m : missing) kinds.push_back(m.kind);
  output::error("process milestones missing for " + esc("[" + slug + "]") + ": " + esc(text::join(kinds, ", ")));
  for (const auto& m : missing) {
    if (m.recorded == 0) continue;
    print("  [dim]" + esc(m.kind) + " was recorded " + std::to_string(m.recorded) +
          "x but is not credited: " + esc(m.why) + "[/dim]");
  }
  for (const auto& kind : kinds) marks.push_back("`murvel ledger mark " + esc(kind) + "`");
  print("  [dim]record each once genuinely done: " + text::join(marks, " · ") + "[/dim]");
  print("  [dim]Human release: murvel loop release --by <who> · Skip: SKIP_ATTESTATION=1[/dim]");
  throw cli::Exit{1};
}

// Disclosure only: the staged files that the ledgers of other changes in
// flight also name, "{path} (also in {slug})", with a warning for the first
// five. A scan that fails keeps what it found so far, unsaid.
std::vector<std::string> overlap_scan(const std::string& slug, const std::vector<std::string>& in_flight,
                                      murvel::ledger::LedgerSnapshot& ledgers, StagedPaths& staged_paths) {
  std::vector<std::string> overlap;
  try {
    const std::vector<std::string>& names = staged_paths.get();
    std::set<std::string> staged(names.begin(), names.end());
    for (const auto& other : in_flight) {
      if (other == slug) continue;
      std::set<std::string> refs;
      for (const Value& ref : ledgers.milestone_refs(other)) {
        if (!ref.truthy()) continue;
        if (ref.is_str() && !text::starts_with(ref.as_str(), ".murvel/")) refs.insert(ref.as_str());
      }
      for (const auto& path : staged) {  // std::set iterates in sorted order
        if (refs.count(path)) overlap.push_back(path + " (also in " + other + ")");
      }
    }
  } catch (const std::exception& e) {
    logger().debug(std::string("Cross-slug overlap scan failed (best-effort): ") + e.what());
    return overlap;
  }
  if (!overlap.empty()) {
    std::vector<std::string> shown;
    for (std::size_t i = 0; i < overlap.size() && i < 5; ++i) shown.push_back(overlap[i]);
    output::warning("staged files overlap other in-flight changes: " + esc(text::join(shown, "; ")));
  }
  return overlap;
}

// The commit gate's verdict for an agent's commit, told. Returns the overlap
// list ("{path} (also in {slug})"); refuses by printing its messages and
// throwing cli::Exit{1}; a gate that could not decide lets the commit through
// with one warning.
std::vector<std::string> milestone_gate(const stdfs::path& repo_root, Attestation& attestation,
                                        murvel::ledger::LedgerSnapshot& ledgers, StagedPaths& staged_paths) {
  using murvel::loop::CommitGateOutcome;
  const murvel::loop::CommitGateVerdict verdict = murvel::loop::commit_gate(
      repo_root, [&]() -> const Value& { return attestation.typed(); }, ledgers);
  const murvel::loop::CommitGateDecision& decision = verdict.decision;
  switch (verdict.outcome) {
    case CommitGateOutcome::not_applied:
      return {};
    case CommitGateOutcome::unloadable:
      output::error("attestation is not valid YAML: " + esc(verdict.error));
      print("  [dim]rewrite " + attestation_rel() + ", or write it with `murvel attest`[/dim]");
      print("  [dim]Skip: SKIP_ATTESTATION=1 git commit ...[/dim]");
      throw cli::Exit{1};
    case CommitGateOutcome::failed_open:
      logger().debug("Process milestone gate errored (failing open): " + verdict.error);
      output::warning("process gate could not run — commit allowed, evidence unchecked");
      return {};
    case CommitGateOutcome::no_slug:
      refuse_no_slug(decision.in_flight);
    case CommitGateOutcome::missing:
      refuse_missing(*decision.slug, decision.missing);
    case CommitGateOutcome::released:
      output::warning("process gate released for " + esc("[" + *decision.slug + "]") + " — recorded in the ledger");
      break;
    default:
      break;
  }
  return overlap_scan(*decision.slug, decision.in_flight, ledgers, staged_paths);
}

}  // namespace

// --- the gate ---------------------------------------------------------------------

namespace {

// Whether the checkout at `root` is gated: by its own configuration (or the
// oldest layout's plain .murvel file), else, for a linked worktree with no
// configuration of its own, by its main checkout's, as the commit hook finds
// it.
bool gated(const stdfs::path& root) {
  std::error_code looping;  // a looping link there is no file, as a broken one is not
  if (repository::local_config_exists(root) || stdfs::is_regular_file(paths::legacy_dir(root), looping)) return true;
  auto main = repository::main_checkout_of(root);
  std::error_code unread;
  return main && stdfs::is_regular_file(paths::config_yaml(*main), unread);
}

// A commit made with SKIP_ATTESTATION=1 passes once its skip is recorded.
void skip_with_record(const stdfs::path& root) {
  if (std::optional<std::string> problem = write_skip_marker(root)) {
    output::error("SKIP_ATTESTATION=1 needs the skip recorded, and " + esc(*problem));
    throw cli::Exit{1};
  }
  logger().warning("Attestation governance bypassed via SKIP_ATTESTATION=1");
  output::success("Attestation skipped [dim](SKIP_ATTESTATION=1)[/dim]");
}

// The staged changes as the gate sees them (see look_at_index); a git that
// cannot start is the user's error.
IndexLook gate_look(const commit_facts::CommitFacts& facts) {
  try {
    return look_at_index(facts);
  } catch (const process::StartError& e) {
    throw cli::UserError(std::string("Could not read the staged changes: ") + e.what());
  }
}

// The hash comparison: a missing attestation and one whose hash is not the
// staged changes' `current` hash are refused.
void require_current_hash(const stdfs::path& root, Attestation& loaded, const std::string& current) {
  std::error_code ec;
  if (!stdfs::exists(loaded.path(), ec)) {
    attestation_required(current);
    throw cli::Exit{1};
  }
  Dict fields;
  try {
    fields = detail::parse_attestation(loaded);
  } catch (const std::exception& e) {
    throw cli::UserError("Could not read " + attestation_rel() + ": " + e.what());
  }
  std::string attested;
  if (const Value* v = fields.get(attestation_fields::STAGED_DIFF_HASH)) attested = v->as_str();
  else if (const Value* d = fields.get(attestation_fields::DIFF_HASH)) attested = d->as_str();
  if (attested != current) {
    attestation_stale(root, attested, current);
    throw cli::Exit{1};
  }
  output::success("Attestation verified [dim]" + std::string(output::GLINT) + " " + current.substr(0, 8) + "[/dim]");
}

// Field validation: warnings are shown, errors refuse the commit. An
// attestation that does not load is not validated, with a warning; one that
// is no mapping, silently.
void validate_fields(Attestation& loaded) {
  Value data;
  try {
    data = loaded.typed();
  } catch (const std::exception& e) {
    logger().debug(std::string("Attestation unreadable; field validation skipped: ") + e.what());
    output::warning("attestation could not be parsed — field validation skipped");
    return;
  }
  if (!data.is_dict()) return;
  repository::FieldReport report = repository::validate_attestation_fields(data);
  for (const auto& w : report.warnings) output::warning(esc(w));
  if (report.errors.empty()) return;
  for (const auto& e : report.errors) output::error(esc(e));
  print("  [dim]Skip validation: MURVEL_NO_VERIFY=1 git commit ...[/dim]");
  throw cli::Exit{1};
}

// The bytes the gate lets through: the attestation as it stands, with who
// makes the commit, as this gate's session knows it, added for the gate's
// own copy (the filing may run in another session); the pending file, which
// another session's commit may take, is left as it is. Not while the
// attestation is staged. What the copy holds is what the fields are checked
// on.
std::optional<std::string> with_maker(const stdfs::path& root, Attestation& loaded, const IndexLook& look) {
  std::optional<std::string> bytes = fs::try_read(loaded.path(), fs::CONFIG_MAX);
  if (!bytes || look.attestation_staged) return bytes;
  std::optional<std::string> filled = murvel::attestation::with_maker_fields(*bytes, root);
  if (!filled) return bytes;
  loaded.rewritten(Value(murvel::attestation::parse_attestation_yaml(*filled)));
  return filled;
}

// What a passing gate leaves for the post-commit step: its note, a copy of
// the bytes it let through (the process section written by the gate and the
// maker included), and its git process's note naming that copy.
void keep_what_passed(const commit_facts::CommitFacts& facts, const std::optional<std::string>& bytes,
                      const IndexLook& look) {
  gate_copies::note_attested(facts, look.hash, look.view);
  std::optional<stdfs::path> kept;
  if (bytes)
    if (std::optional<std::string> problem =
            gate_copies::keep_attested_copy(facts, *bytes, look.hash, look.view, &kept))
      output::warning(esc(*problem));
  if (look.view) gate_run_note::note_gate_run(facts, *look.view, kept);
}

}  // namespace

void check(bool no_verify) {
  stdfs::path root = repository::get_repo_root();
  if (!gated(root)) return;
  if (std::optional<std::string> gone = installer::gone_blocks_line(root)) scripts::echo(*gone, true);
  if (env_is_one("SKIP_ATTESTATION")) return skip_with_record(root);
  const commit_facts::CommitFacts facts = commit_facts::CommitFacts::of(root);
  drop_stale_skip_marker(facts);
  for (const std::string& line : removed_index_copies(facts)) output::info(esc(line));
  const IndexLook look = gate_look(facts);
  if (look.attestation_staged)
    output::warning(attestation_rel() + " is staged and would be committed — unstage it: [bold]" +
                    unstage_attestation() + "[/bold]");

  const stdfs::path attestation = paths::commit_attestation(root);
  Attestation loaded(attestation);
  require_current_hash(root, loaded, look.hash);
  try {
    if (std::optional<std::string> notice = foreign_change_notice(root, loaded.typed())) output::warning(esc(*notice));
  } catch (const std::exception&) {
    // an attestation that does not load names no change
  }

  murvel::ledger::LedgerSnapshot ledgers(root);
  StagedPaths staged(root);
  std::vector<std::string> overlap = milestone_gate(root, loaded, ledgers, staged);
  detail::inject_process_section(root, loaded, overlap, ledgers, staged);
  const std::optional<std::string> passed = with_maker(root, loaded, look);
  if (!no_verify && !env_is_one("MURVEL_NO_VERIFY")) validate_fields(loaded);
  keep_what_passed(facts, passed, look);
  stale_notice(root);
}

namespace detail {

namespace {
Value config_document(const stdfs::path& config_path) {
  std::string content = read_utf8(config_path);
  return text::ends_with(config_path.filename().string(), ".yaml") ? yaml::load(content) : json::parse(content);
}
}  // namespace

std::optional<std::string> context_notice(const stdfs::path& config_path) {
  try {
    return context_cache::stale_context_notice(config_document(config_path));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<long long> context_age_days(const stdfs::path& config_path) {
  try {
    context_cache::ContextFreshness f = context_cache::context_freshness(config_document(config_path));
    if (!f.past_limit || !f.age_seconds) return std::nullopt;  // stale for another reason: no age to tell
    return std::max(1LL, static_cast<long long>(std::floor(*f.age_seconds / 86400.0)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace detail

cli::Command build_check_command() {
  return cli::command("check",
                      "Validate commit attestation.\n"
                      "\n"
                      "Checks that .murvel/.commit-attestation.yaml exists and its staged_diff_hash\n"
                      "matches the current staged changes. Used by the pre-commit hook,\n"
                      "also usable standalone.\n"
                      "\n"
                      "\b\n"
                      "Exit codes:\n"
                      "0 - Attestation valid (or no .murvel config)\n"
                      "1 - Attestation missing or stale")
      .option(cli::flag("--no-verify", "Skip field validation (hash check still runs)."))
      .option(cli::flag("--hook-fields", "Validate the attestation's fields for the pre-commit script.").hidden())
      .option(cli::Option({"--hook-context-age"})
                  .metavar("PATH")
                  .help("Print the synced context's age in days when stale (pre-commit script).")
                  .hidden())
      .option(cli::Option({"--hook-context-notice"})
                  .metavar("PATH")
                  .help("Print the stale-context notice when the synced context is stale (pre-commit script).")
                  .hidden())
      .option(cli::Option({"--hook-pre-commit"})
                  .metavar("VERSION")
                  .help("Run the pre-commit script's gate; VERSION is the script's own.")
                  .hidden())
      .option(cli::Option({"--git-hook"})
                  .metavar("SCRIPT")
                  .help("Run the pre-commit script SCRIPT's gate when it is this build's own.")
                  .hidden())
      .option(cli::Option({"--commit-msg-hook"})
                  .metavar("SCRIPT")
                  .help("Run the gate of --git-hook from the commit-msg hook.")
                  .hidden())
      .option(cli::flag("--hook-skip", "Record a commit made with SKIP_ATTESTATION=1 (pre-commit script).").hidden())
      .option(cli::Option({"--hook-config"})
                  .metavar("PATH")
                  .help("The configuration file the pre-commit script found.")
                  .hidden())
      .run([](cli::Context& ctx) {
        if (const auto& script = ctx.args.value("git_hook")) return git_hook_pre_commit(*script);
        if (const auto& script = ctx.args.value("commit_msg_hook")) return detail::commit_msg_gate(*script);
        if (ctx.args.flag("hook_skip")) {
          scripts::adopt_hook_stderr();
          return hook_skip(stdfs::current_path());
        }
        if (const auto& version = ctx.args.value("hook_pre_commit"))
          return hook_pre_commit(*version, ctx.args.value("hook_config"));
        if (ctx.args.flag("hook_fields")) return hook_fields();
        if (const auto& config = ctx.args.value("hook_context_notice")) {
          if (auto notice = detail::context_notice(*config)) print_plain(*notice);
          return 0;
        }
        if (const auto& config = ctx.args.value("hook_context_age")) {
          if (auto days = detail::context_age_days(*config)) print_plain(std::to_string(*days));
          return 0;
        }
        check(ctx.args.flag("no_verify"));
        return 0;
      });
}

}  // namespace murvel::commands::check
