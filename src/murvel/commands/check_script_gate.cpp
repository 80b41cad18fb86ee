// The pre-commit script's side of `murvel check`: the hidden options the
// script and the git hook call (--hook-pre-commit, --git-hook, --hook-skip,
// --hook-fields), which run the script's gate in one process with the
// script's own messages, streams and exit codes. Part of commands/check
// (what it shares with check.cpp is declared in check_internal.hpp).
#include <stdexcept>

#include <sys/stat.h>

#include "murvel/commands/check.hpp"
#include "murvel/commands/check_internal.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/foundations/gate_run_note.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/services/attestation.hpp"

namespace murvel::commands::check {

using namespace internal;

namespace {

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

// The attestation as ordinary typed YAML.
Value load_attestation(const stdfs::path& path) { return Attestation(path).typed(); }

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

// stat() succeeds: the shell's `[ -e ]` (and `[ -f ]` with `regular`).
bool shell_exists(const stdfs::path& path, bool regular = false) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !regular || S_ISREG(st.st_mode);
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

}  // namespace

namespace internal {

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

int hook_skip(const stdfs::path& root) {
  if (std::optional<std::string> problem = write_skip_marker(root)) {
    echo("[murvel] Commit refused: SKIP_ATTESTATION=1 needs the skip recorded, and " + shown_text(*problem) + ".",
         true);
    return 1;
  }
  echo("[murvel] Attestation skipped (SKIP_ATTESTATION=1)", true);
  return 0;
}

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

}  // namespace internal

namespace {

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
    // A script with murvel's header and this build's version that is not
    // this build's text: an earlier build's, which runs murvel's gate its own
    // way, or one edited by hand; either way its lines decide.
    if (content && scripts::is_generated_gate_script(*content) && !scripts::is_murvel_gate_script(*content) &&
        !scripts::is_other_versions_gate_script(*content))
      echo("[murvel] " + script +
               " is not this murvel's gate script (an earlier build's, or edited by hand), so its own lines decide "
               "this commit — murvel setup hooks writes this build's",
           true);
    else if (!content ||
             !(scripts::is_murvel_gate_script(*content) || scripts::is_other_versions_gate_script(*content)))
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

}  // namespace murvel::commands::check
