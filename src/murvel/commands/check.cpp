/*
 * Decides whether a commit may go ahead by comparing the staged changes' hash with the one in the
 * pending attestation. The check function takes one look at the index and passes it through the
 * run, while Attestation and StagedPaths load their data on first use and share it between the
 * steps. The hash is compared first, then the milestone gate runs, the process section and the
 * maker are added, and the fields are validated. Notes for the post-commit step are left only
 * after these have passed. Refusals are thrown, so a normal return lets the commit through; hidden
 * options run single steps for the hook scripts.
 */
#include "murvel/commands/check.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "murvel/commands/check_internal.hpp"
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
#include "murvel/foundations/git_run.hpp"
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
#include "murvel/services/ungated_commit.hpp"

namespace murvel::commands::check {

using namespace internal;

namespace {

constexpr const char* RULE_LINE = "  [red]┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄[/red]";

void print(std::string_view markup) { output::console().print(markup); }
void print_blank() { output::console().print(); }

std::string esc(std::string_view text) { return output::escape(text); }

// The whole file as UTF-8 text; throws when it cannot be read or decoded.
std::string read_utf8(const stdfs::path& path) {
  std::string data = fs::read(path, fs::CONFIG_MAX);
  if (!text::valid_utf8(data)) throw std::runtime_error(path.string() + " is not valid UTF-8");
  return data;
}

// A repository path as the user sees it from the root (".git/...").
std::string shown_path(const stdfs::path& root, const stdfs::path& path) {
  // The relative form is empty when no lexical path leads from the root, for instance with one
  // path absolute and the other not; the full path is shown then.
  stdfs::path rel = path.lexically_relative(root);
  return rel.empty() ? path.string() : rel.string();
}

void attestation_required(const std::string& diff_hash) {
  print_blank();
  print("  [red]" + std::string(output::SPARK) + "[/red] [bold]attestation required[/bold]");
  print(RULE_LINE);
  output::PrintOptions inline_markup;
  // With no line end after the label, the hash printed next lands on the same line.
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

void attestation_stale(const stdfs::path& root, const std::string& attested, const std::string& current) {
  print_blank();
  print("  [red]" + std::string(output::SPARK) +
        "[/red] [bold]attestation stale[/bold] [dim]— staged changes differ[/dim]");
  print(RULE_LINE);
  output::PrintOptions inline_markup;
  inline_markup.end = "";
  output::console().print("  [dim]expected[/dim]  ", inline_markup);
  // An attestation without a hash arrives here as an empty string, and the line then shows just
  // "...".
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

// Whether the pending attestation itself is staged (it would be committed).
bool attestation_staged(const stdfs::path& root) {
  try {
    // With --quiet, git diff exits with 1 when there are differences and 0 when there are none.
    // Other statuses mean that git failed; like a run without a result, they count as not staged,
    // which costs the warning but does not stop the gate.
    std::optional<process::Result> r =
        git_run::run({"diff", "--cached", "--quiet", "--", attestation_rel()}, root, std::chrono::seconds(30));
    return r && r->exit_code == 1;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// --- what the module's files share (check_internal.hpp) ---------------------------

namespace internal {

// Joining onto an empty root gives the path relative to the repository, the form that git
// arguments and messages need.
std::string attestation_rel() { return paths::commit_attestation(stdfs::path()).string(); }
// With --cached, git takes the file out of the index and leaves the one on disk, so following this
// advice does not lose the attestation.
std::string unstage_attestation() { return "git rm --cached " + attestation_rel(); }

// Only the exact text "1" switches the option on; "true", "yes" or an empty value leaves it off.
bool env_is_one(const char* name) {
  const char* v = std::getenv(name);
  return v && std::string_view(v) == "1";
}

void print_plain(std::string_view text, bool err) {
  output::PrintOptions options;
  options.markup = false;
  (err ? output::err_console() : output::console()).print(text, options);
}

// Git hands its hooks the index in use through GIT_INDEX_FILE. A commit that stages files itself,
// with -a or with paths, builds that index in a lock file, so .git/index.lock gives true and
// .git/index gives false. Outside a hook the variable is normally unset, which gives false.
bool commit_stages_own_files() {
  const char* index = std::getenv("GIT_INDEX_FILE");
  return index && text::ends_with(stdfs::path(index).filename().string(), ".lock");
}

// Explains a mismatch caused by a cut-off hash: 16 matching characters attested against a hash of
// 64 give "only the first 16 of the current hash's 64 characters". It explains the refusal and
// does not lift it.
std::optional<std::string> prefix_note(const std::string& attested, const std::string& current) {
  std::optional<std::size_t> given = repository::hash_prefix_length(attested, current);
  if (!given) return std::nullopt;
  return "the attested hash is only the first " + std::to_string(*given) + " of the current hash's " +
         std::to_string(current.size()) + " characters: attest the whole hash";
}

// The loop's range expression does the removal; the returned lines only tell what was removed, so
// the caller has to show them for the user to learn of it.
std::vector<std::string> removed_index_copies(const commit_facts::CommitFacts& facts) {
  std::vector<std::string> told;
  for (const stdfs::path& copy : index_snapshot::remove_abandoned_index_copies(facts))
    told.push_back("Removed " + shown_path(facts.root, copy) +
                   ": a copy of the index that an interrupted commit's gate left behind");
  return told;
}

// Called while a stale attestation is being refused. A failure here is logged and gives no note,
// so that it cannot take the place of the refusal's own message.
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

std::optional<std::string> foreign_change_notice(const stdfs::path& root, const Value& data) {
  try {
    // Without a session identity there is nothing to compare the bindings with, so a commit made
    // outside an agent session gets no notice.
    if (!data.is_dict() || !murvel::loop::session_identity()) return std::nullopt;
    std::optional<std::string> slug = murvel::loop::attestation_slug_and_provenance(data).first;
    if (!slug || !repository::is_change_spec_slug(*slug)) return std::nullopt;
    std::vector<std::string> bound = murvel::loop::sessions_bound_to(root, *slug);
    // Finding this session's own key among the bound ones settles the matter: no notice is given,
    // even when other sessions are bound to the same change.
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

// Returns none on success. On failure it returns a clause that completes the sentence
// "SKIP_ATTESTATION=1 needs the skip recorded, and ...", so its wording has to fit there.
std::optional<std::string> write_skip_marker(const stdfs::path& root) {
  const stdfs::path marker = paths::skip_marker(root);
  try {
    fs::create_directories(marker.parent_path());
    const std::string line = skip_marker::skip_attempt(root).line() + "\n";
    // Held over the look at the marker and the write that depends on it. Otherwise two commits
    // could both find no marker, and the second write would replace the first one's line.
    file_lock::Locked lock(paths::skip_marker_lock_target(root));
    // A marker that is absent, or is a link and not a regular file itself, gives no content here
    // and is written anew with this one line.
    std::optional<std::string> content =
        fs::is_regular_file_nofollow(marker) ? fs::read_prefix(marker, 1 << 20) : std::nullopt;
    if (!content) fs::write_atomic(marker, line);
    else  // its last line may lack its end (an older hook's marker)
      fs::append(marker, (!content->empty() && content->back() != '\n' ? "\n" : "") + line);
    return std::nullopt;
  } catch (const std::exception& e) {
    logger().debug(std::string("Skip marker not written: ") + e.what());
    // The error_code overloads are used because a throw from inside this handler would escape the
    // function and lose the explanation.
    std::error_code ec;
    const stdfs::path murvel_dir = marker.parent_path();
    // The parent folder is examined before the marker: while it is not a folder, nothing can be
    // learned about a file inside it.
    const auto dir_status = stdfs::symlink_status(murvel_dir, ec);
    if (stdfs::exists(dir_status) && !stdfs::is_directory(dir_status))
      return ".murvel is not a folder; remove or rename it (" + murvel_dir.filename().string() + ") and commit again";
    if (stdfs::is_directory(stdfs::symlink_status(marker, ec)))
      return ".murvel/.skip-marker is a folder; remove it (rm -r .murvel/.skip-marker) and commit again";
    // Neither known obstacle was found, so the exception's own text is the best explanation left.
    return std::string("it could not be written to .murvel/.skip-marker (") + e.what() +
           "); make that place writable and commit again";
  }
}

// The gate calls this after the SKIP_ATTESTATION branch has returned, so a marker that the current
// run has just written is not settled by that same run.
void drop_stale_skip_marker(const commit_facts::CommitFacts& facts) {
  if (!fs::present(paths::skip_marker(facts.root))) return;
  skip_records::settle_skip_marker(facts, /*post_commit=*/false);
}

IndexLook look_at_index(const commit_facts::CommitFacts& facts) {
  const stdfs::path& root = facts.root;
  // Preferred because the hash, the view and the staged state of the attestation come from a
  // single look at the index. The fallback below asks git twice and has no view, and without a
  // view keep_what_passed writes no gate-run note.
  if (std::optional<index_snapshot::GatedDiff> gated = index_snapshot::gated_diff(facts, attestation_rel()))
    return IndexLook{gated->view, gated->hash, gated->touched};
  return IndexLook{std::nullopt, repository::get_staged_diff_hash(root), attestation_staged(root)};
}

}  // namespace internal

// --- the staged paths of one run -----------------------------------------------------

const std::vector<std::string>& StagedPaths::get() {
  // The list is fetched on the first call and kept for the object's life, so later callers see the
  // same paths even if the index has changed since. A git failure throws and stores nothing, so
  // the next call tries again.
  if (paths_) return *paths_;
  process::Result result =
      git_run::run_or_throw({"diff", "--cached", "--name-only"}, repo_root_, std::chrono::seconds(10));
  std::vector<std::string> names;
  for (const std::string& line : text::splitlines(text::decode_lossy(result.out))) {
    std::string name = text::strip(line);
    // Blank lines are dropped, so an empty diff gives an empty list and not one empty name.
    if (!name.empty()) names.push_back(std::move(name));
  }
  paths_ = std::move(names);
  return *paths_;
}

// --- the attestation of one run -----------------------------------------------------

const std::string& Attestation::content() {
  // Read once and then kept until rewritten clears it. A failed read stores nothing here and
  // throws to the caller.
  if (!content_) content_ = repository::strip_yaml_delimiters(read_utf8(path_));
  return *content_;
}

const Value& Attestation::typed() {
  // A failure is remembered as well as a success: later callers get the same exception without
  // another read or parse, so the steps of one run agree on whether the attestation loads.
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

// Makes the given value the one that typed returns and forgets any earlier load error. The text is
// dropped, so the next content call reads the file again; the two can then differ, because the
// value may hold fields that the file lacks.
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
  // Fetched outside the try block, so a file that cannot be read is an error for the caller, while
  // text that is not valid YAML gives an empty result. The gate then finds no hash in it and
  // refuses it as stale.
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
    // Empty values are left out so that they look like absent keys: an empty staged_diff_hash lets
    // require_current_hash go on to the other hash field.
    bool empty = (value.is_str() && value.as_str().empty()) || (value.is_list() && value.as_list().empty()) ||
                 (value.is_dict() && value.as_dict().empty()) || value.is_none();
    if (empty) continue;
    // Spaces in a key become underscores, so "staged diff hash" is found as staged_diff_hash.
    // Values are stored as text whatever their YAML type, which the as_str calls in
    // require_current_hash depend on.
    fields.set(text::replace_all(key.to_text(), " ", "_"), Value(value.to_text()));
  }
  return fields;
}

}  // namespace detail

// --- the gate ---------------------------------------------------------------------

namespace {

// Whether the checkout at `root` is gated: by its own configuration (or the
// oldest layout's plain .murvel file), else, for a linked worktree with no
// configuration of its own, by its main checkout's, as the commit hook finds
// it.
bool gated(const stdfs::path& root) {
  std::error_code looping;  // a looping link there is no file, as a broken one is not
  if (repository::local_config_exists(root) || stdfs::is_regular_file(paths::legacy_dir(root), looping)) return true;
  // Reached when the checkout has no configuration of its own. With no main checkout found, the
  // answer is no and the commit is not gated.
  auto main = repository::main_checkout_of(root);
  std::error_code unread;
  return main && stdfs::is_regular_file(paths::config_yaml(*main), unread);
}

// A commit made with SKIP_ATTESTATION=1 passes once its skip is recorded.
void skip_with_record(const stdfs::path& root) {
  // The record comes before the permission: if the marker cannot be written the commit is refused,
  // so that no skip passes unrecorded.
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
  // A path that cannot be examined counts as missing, and the user is then shown the hash to
  // attest.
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
  // The second field is consulted only when the first is absent or empty. With neither present the
  // attested hash stays empty and fails the comparison below.
  if (const Value* v = fields.get(attestation_fields::STAGED_DIFF_HASH)) attested = v->as_str();
  else if (const Value* d = fields.get(attestation_fields::DIFF_HASH)) attested = d->as_str();
  // The whole hash has to match. A correct but shortened one is refused too, and attestation_stale
  // explains the case through prefix_note.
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
    // Uses the loaded value and not the file, so fields that with_maker added for the gate's copy
    // are validated too.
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
  // The errors are all shown before the refusal, so that the user can correct them in one go.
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
  // Read from disk at this point so that the bytes include what inject_process_section wrote. An
  // unreadable file gives none, and no copy is kept then.
  std::optional<std::string> bytes = fs::try_read(loaded.path(), fs::CONFIG_MAX);
  if (!bytes || look.attestation_staged) return bytes;
  std::optional<std::string> filled = murvel::attestation::with_maker_fields(*bytes, root);
  if (!filled) return bytes;
  // Keeps validation in step with the copy: from here on, typed returns the filled fields while
  // the pending file still lacks them.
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
  // A copy that cannot be kept is worth a warning but not a refusal, since the attestation has
  // already passed. The path then stays unset unless the call filled it, and it is handed to the
  // run note as it is.
  if (bytes)
    if (std::optional<std::string> problem =
            gate_copies::keep_attested_copy(facts, *bytes, look.hash, look.view, &kept))
      output::warning(esc(*problem));
  if (look.view) gate_run_note::note_gate_run(facts, *look.view, kept);
}

}  // namespace

void check(bool no_verify) {
  stdfs::path root = repository::get_repo_root();
  // A checkout without murvel's configuration passes silently, before any notice is printed or any
  // marker is touched.
  if (!gated(root)) return;
  if (std::optional<std::string> gone = installer::gone_blocks_line(root)) scripts::echo(*gone, true);
  const commit_facts::CommitFacts facts = commit_facts::CommitFacts::of(root);
  for (const std::string& line : ungated_commit::made_past_steps_lines(facts)) scripts::echo(line, true);
  // Returning here skips the hash comparison, the milestone gate and the field validation alike;
  // the recorded skip stands in for them.
  if (env_is_one("SKIP_ATTESTATION")) return skip_with_record(root);
  drop_stale_skip_marker(facts);
  for (const std::string& line : removed_index_copies(facts)) output::info(esc(line));
  // Taken once and used to the end, so the hash that is compared is also the one noted for the
  // post-commit step, even if the index changes meanwhile.
  const IndexLook look = gate_look(facts);
  if (look.attestation_staged)
    output::warning(attestation_rel() + " is staged and would be committed — unstage it: [bold]" +
                    unstage_attestation() + "[/bold]");

  const stdfs::path attestation = paths::commit_attestation(root);
  Attestation loaded(attestation);
  // Comes before anything is added to the attestation, so a missing or stale one is refused
  // untouched.
  require_current_hash(root, loaded, look.hash);
  try {
    if (std::optional<std::string> notice = foreign_change_notice(root, loaded.typed())) output::warning(esc(*notice));
  } catch (const std::exception&) {
    // an attestation that does not load names no change
  }

  // Shared by the milestone gate and the process section, so that both work from the same ledgers
  // and the same list of staged paths.
  murvel::ledger::LedgerSnapshot ledgers(root);
  StagedPaths staged(root);
  std::vector<std::string> overlap = milestone_gate(root, loaded, ledgers, staged);
  // Has to run before with_maker, which reads the file's bytes: in the other order the kept copy
  // would lack the process section.
  detail::inject_process_section(root, loaded, overlap, ledgers, staged);
  const std::optional<std::string> passed = with_maker(root, loaded, look);
  // The option and the variable each turn off field validation alone; the hash comparison and the
  // milestone gate have already run by now.
  if (!no_verify && !env_is_one("MURVEL_NO_VERIFY")) validate_fields(loaded);
  // Left until nothing can refuse the commit any more, so that a refused commit leaves no note or
  // copy of an attestation that passed.
  keep_what_passed(facts, passed, look);
  stale_notice(root);
}

namespace detail {

namespace {
Value config_document(const stdfs::path& config_path) {
  std::string content = read_utf8(config_path);
  // The file name decides the format: a name ending in .yaml is read as YAML and any other as
  // JSON.
  return text::ends_with(config_path.filename().string(), ".yaml") ? yaml::load(content) : json::parse(content);
}
}  // namespace

// None means either that the context is not stale or that the configuration could not be read; the
// hook script gets no output in both cases.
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
    // Whole days, rounded down but at least 1: 200000 s is 2.3 days and gives 2, while 50000 s is
    // 0.6 days and gives 1, so a stale context is not reported as 0 days old.
    return std::max(1LL, static_cast<long long>(std::floor(*f.age_seconds / 86400.0)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace detail

namespace {

// The hidden options the hook scripts pass: each runs one step of theirs.
void add_hook_options(cli::Command& command) {
  // The names are tied to run_check, which looks each one up with underscores for dashes:
  // --hook-pre-commit is read as hook_pre_commit.
  command.option(cli::flag("--hook-fields", "Validate the attestation's fields for the pre-commit script.").hidden())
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
                  .hidden());
}

// `murvel check`: the hook script's step its option names, else the gate.
int run_check(cli::Context& ctx) {
  // The first option found decides and the rest are ignored, so one call runs one step. The plain
  // gate is reached only when no hook option was given.
  if (const auto& script = ctx.args.value("git_hook")) return detail::git_hook_gate(*script);
  if (const auto& script = ctx.args.value("commit_msg_hook")) return detail::commit_msg_gate(*script);
  if (ctx.args.flag("hook_skip")) {
    scripts::adopt_hook_stderr();
    // Git starts a pre-commit hook at the top of the working tree, so the current directory serves
    // as the checkout's root.
    return hook_skip(stdfs::current_path());
  }
  if (const auto& version = ctx.args.value("hook_pre_commit"))
    return hook_pre_commit(*version, ctx.args.value("hook_config"));
  if (ctx.args.flag("hook_fields")) return hook_fields();
  if (const auto& config = ctx.args.value("hook_context_notice")) {
    // No output tells the script that there is nothing to report; the status is 0 either way.
    if (auto notice = detail::context_notice(*config)) print_plain(*notice);
    return 0;
  }
  if (const auto& config = ctx.args.value("hook_context_age")) {
    if (auto days = detail::context_age_days(*config)) print_plain(std::to_string(*days));
    return 0;
  }
  check(ctx.args.flag("no_verify"));
  return 0;
}

}  // namespace

cli::Command build_check_command() {
  cli::Command command = cli::command("check",
                                      "Validate commit attestation.\n"
                                      "\n"
                                      "Checks that .murvel/.commit-attestation.yaml exists and its staged_diff_hash\n"
                                      "matches the current staged changes. Used by the pre-commit hook,\n"
                                      "also usable standalone.\n"
                                      "\n"
                                      "\b\n"
                                      "Exit codes:\n"
                                      "0 - Attestation valid (or no .murvel config)\n"
                                      "1 - Attestation missing or stale");
  command.option(cli::flag("--no-verify", "Skip field validation (hash check still runs)."));
  add_hook_options(command);
  command.run(run_check);
  return command;
}

}  // namespace murvel::commands::check
