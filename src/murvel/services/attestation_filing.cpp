#include "murvel/services/attestation_filing.hpp"

#include <ctime>
#include <map>
#include <system_error>

#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/handled_record.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/attestation_filing_internal.hpp"
#include "murvel/services/attestation_journal.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_archive.hpp"
#include "murvel/services/sync_diagnostics.hpp"

namespace murvel::attestation_filing {

using namespace internal;
using attestation_journal::Journal;
using attestation_journal::LogLineNotWritten;

using attestation_log::present;

namespace {

// Re-derives the `process` section from the change's live ledger; any error
// leaves the section as it was.
void rederive_process_section(Dict& parsed, const stdfs::path& repo_root, const stdfs::path& records,
                              const std::optional<std::string>& matched_commit) {
  try {
    attestation::ProcessSection derived = attestation::filing_process_section(Value(parsed), repo_root);
    if (!derived.slug) return;
    Value section = std::move(derived.section);
    // Records still waiting to move beside an earlier commit are that
    // commit's: a commit that made none since names none of them.
    if (ledger_archive::head_owed_to_another_commit(repo_root, paths::attestations_dir(records), *derived.slug,
                                                    matched_commit.value_or(""), section))
      section = Value();
    if (!section.is_none()) {
      std::optional<Value> had;
      if (const Value* old = parsed.get(attestation_fields::PROCESS)) had = *old;
      parsed.set(attestation_fields::PROCESS, std::move(section));
      // Every attestation murvel writes is one it can read back, commit and
      // send: a section that would make it too large is not taken.
      if (yaml::dump_ordered(Value(parsed)).size() > ledger::ATTESTATION_WRITE_MAX) {
        if (had) parsed.set(attestation_fields::PROCESS, std::move(*had));
        else parsed.erase(attestation_fields::PROCESS);
        logger().warning("Process section not derived again: with it the attestation would be larger than " +
                         std::to_string(ledger::ATTESTATION_WRITE_MAX >> 20) +
                         " MB; the attestation keeps the section it had");
      }
      return;
    }
    std::error_code ec;
    if (!stdfs::exists(paths::archived_ledger(records, matched_commit.value_or("HEAD")), ec))
      parsed.erase(attestation_fields::PROCESS);
  } catch (const ledger::OutOfTime& error) {
    // A ledger too large to read within the hook's budget: as with any
    // failed derivation, the attestation keeps the section it had; the
    // ledger itself is archived and uploaded whole.
    logger().warning(std::string("Process section not derived again: ") + error.what() +
                     "; the attestation keeps the section it had");
  } catch (const ledger::SectionTooLarge& error) {
    // The same for a section that would not fit in an attestation.
    logger().warning(std::string("Process section not derived again: ") + error.what() +
                     "; the attestation keeps the section it had");
  } catch (const std::exception& error) {
    sync_diagnostics::debug_with_error(logger(), "Process section derivation skipped (best-effort)", error);
  }
}

}  // namespace

namespace internal {

stdfs::path set_aside(const stdfs::path& pending, std::string_view stem, std::string_view ext) {
  const std::string stamp = clock::utc_format(static_cast<std::time_t>(clock::now()), "%Y%m%dT%H%M%SZ");
  stdfs::path target;
  for (int n = 0;; ++n) {
    std::string name =
        std::string(stem) + ".unreadable-" + stamp + (n ? "-" + std::to_string(n) : "") + std::string(ext);
    target = pending.parent_path() / name;
    if (!fs::present(target)) break;
  }
  fs::rename(pending, target);
  return target;
}

}  // namespace internal

namespace {

// The result says why; its caller tells the user (once).
AttestationResult archive_failed(AttestationResult result, const std::exception& error) {
  result.found = true;
  if (const auto* unlogged = dynamic_cast<const LogLineNotWritten*>(&error)) {
    // The archive copy is there: only its log line is missing.
    result.error = "archived as " + unlogged->archive() + ", but its line in the attestation log could not be " +
                   "written (" + error.what() + "); the next murvel sync writes it";
    logger().debug("Attestation " + *result.error);
    result.matched_commit.reset();
    return result;
  }
  logger().debug(std::string("Could not archive attestation: ") + error.what());
  result.error = error.what();
  result.matched_commit.reset();
  return result;
}

}  // namespace

namespace internal {

std::string shown(const stdfs::path& repo_root, const stdfs::path& path) {
  const stdfs::path rel = path.lexically_relative(repo_root);
  // A record kept in the main checkout is named in full.
  if (rel.empty() || *rel.begin() == "..") return path.string();
  return rel.string();
}

}  // namespace internal

bool attestation_waiting(const CommitFacts& facts) {
  return fs::present(paths::commit_attestation(facts.root)) || gate_copies::attested_copies_waiting(facts);
}

namespace {

bool same_place(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  return a == b || stdfs::equivalent(a, b, ec);
}

// Whether `commit` names an existing commit, as git reads it.
bool commit_exists(const stdfs::path& repo_root, const std::string& commit) {
  if (!attestation_log::is_valid_commit_hash(commit)) return false;
  std::optional<std::string> type =
      git_run::output({"--no-replace-objects", "cat-file", "-t", commit}, repo_root, git_run::TIME_LIMIT);
  return type && *type == "commit";
}

// Whether an interrupted journal may be followed: it names an existing
// commit by its full id, and no archive of that commit holds other text. When
// not, `why` says why.
bool followable(const Filing& filing, const std::optional<Journal>& journal, std::string& why) {
  if (!journal) return false;
  if (!commit_exists(filing.repo_root, journal->commit) ||
      (journal->matched_commit && *journal->matched_commit != journal->commit)) {
    why = "naming no commit of this repository by its full id";
    return false;
  }
  // An archive is never replaced; one holding this very text is the
  // journal's own, written before the interruption.
  const stdfs::path archived = paths::archived_attestation(filing.records, journal->commit);
  if (fs::present(archived) &&
      fs::read_regular(archived, fs::CONFIG_MAX) != std::optional<std::string>(journal->archive_text)) {
    why = "for commit " + journal->commit.substr(0, 12) + ", whose archived attestation is never replaced,";
    return false;
  }
  return true;
}

// A journal that is not followed is set aside, beside any set aside before,
// never over it.
void set_journal_aside(const Filing& filing, const std::string& why) {
  std::error_code ec;
  stdfs::path aside = filing.journal_path;
  aside += ".unreadable";
  for (int n = 1; fs::present(aside); ++n) {
    aside = filing.journal_path;
    aside += ".unreadable-" + std::to_string(n);
  }
  fs::rename(filing.journal_path, aside, ec);
  logger().warning("Attestation journal " + why + "; set aside as " + shown(filing.repo_root, aside));
}

// Finishes a journal that may be followed.
AttestationResult complete_interrupted(const Filing& filing, const Journal& journal) {
  AttestationResult result;
  Value archived;
  try {
    archived = yaml::load(journal.archive_text);
  } catch (const std::exception&) {
    archived = Dict{};
  }
  const Dict parsed = archived.is_dict() ? archived.as_dict() : Dict{};
  // Whose pending file, gate's copy and change the journal took in hand: the
  // records' own checkout's, else the linked worktree it names while that is
  // still one of this repository's. One removed since took them along; its
  // archive copy and log line are finished all the same.
  std::optional<stdfs::path> owner = filing.records;
  if (journal.checkout) {
    owner.reset();
    const stdfs::path named(*journal.checkout);
    std::optional<stdfs::path> main = named.is_absolute() ? repository::main_checkout_of(named) : std::nullopt;
    if (main && same_place(*main, filing.records)) owner = named;
  }
  try {
    // The owner's own git folder: the run's when it is this checkout.
    std::optional<CommitFacts> owner_facts;
    if (owner && *owner != filing.repo_root) owner_facts = CommitFacts::of(*owner);
    const CommitFacts* checkout = !owner ? nullptr : owner_facts ? &*owner_facts : &filing.facts;
    attestation_journal::complete_journal(checkout, filing.records, journal, parsed);
  } catch (const std::system_error& error) {
    return archive_failed(result, error);
  }
  result.found = true;
  result.matched_commit = journal.matched_commit;
  if (journal.matched_commit) result.filed.push_back({*journal.matched_commit, std::nullopt});
  result.change_spec_slugs = repository::extract_change_spec_slugs(Value(parsed));
  return result;
}

// Step 1: a journal a sync left halfway is finished first, when it names an
// existing commit by its full id; any other is set aside, never followed.
std::optional<AttestationResult> finish_interrupted_journal(const Filing& filing) {
  if (!fs::present(filing.journal_path)) return std::nullopt;
  std::optional<Journal> journal;
  try {
    journal = attestation_journal::journal_from(json::parse(fs::read(filing.journal_path, fs::CONFIG_MAX)));
  } catch (const std::system_error& error) {
    return archive_failed(AttestationResult{}, error);
  } catch (const std::exception&) {
    journal.reset();
  }
  std::string why = "unreadable";
  if (!followable(filing, journal, why)) {
    set_journal_aside(filing, why);
    return std::nullopt;
  }
  return complete_interrupted(filing, *journal);
}

}  // namespace

namespace internal {

std::optional<std::string> commit_closed(const Filing& filing, const std::string& commit, const std::string& where) {
  const stdfs::path archived = paths::archived_attestation(filing.records, commit);
  if (fs::present(archived))
    return "commit " + commit.substr(0, 12) + " already has an archived attestation (" +
           shown(filing.repo_root, archived) + "), which is never replaced; the attestation stays in " + where;
  // The marker first: a skip leaves it only once its line is in the log.
  if (skip_marker_names(filing.facts, commit) || attestation_log::logged_as_skipped(filing.log_path, commit))
    return "commit " + commit.substr(0, 12) +
           " was made with SKIP_ATTESTATION=1 and takes no attestation; the attestation stays in " + where;
  return std::nullopt;
}

std::optional<std::string> attested_hash(const Dict& parsed) {
  if (parsed.empty()) return std::nullopt;
  for (std::string_view key : {attestation_fields::STAGED_DIFF_HASH, attestation_fields::DIFF_HASH})
    if (present(parsed, key)) return parsed.get(key)->to_text();
  return std::string();
}

}  // namespace internal

namespace {

// The branch a commit of a removed worktree lies on, for its log line.
std::string branch_holding(const stdfs::path& repo_root, const std::string& commit) {
  std::optional<std::string> refs =
      git_run::output({"for-each-ref", "--contains", commit, "--format=%(refname:short)", "refs/heads/"}, repo_root,
                      git_run::TIME_LIMIT);
  std::vector<std::string> names = text::splitlines(refs.value_or(""));
  return names.empty() || names.front().empty() ? "unknown" : names.front();
}

// The digest of the bytes whose filing removes the pending file: `content`,
// or for a gate's copy of this checkout, the pending file it was kept of
// when that is still there (the copy adds who made the commit to it).
std::string source_digest(const Filing& filing, const std::string& content, bool gate_copy) {
  if (gate_copy && fs::is_regular_file_nofollow(filing.pending))
    if (std::optional<std::string> pending = fs::try_read(filing.pending, fs::CONFIG_MAX))
      if (attestation::adds_only_maker_fields(content, *pending)) return sha256::hex(*pending);
  return sha256::hex(content);
}

}  // namespace

namespace internal {

AttestationResult file_under(const Filing& filing, const std::string& content, Dict parsed, const std::string& commit,
                             const std::optional<stdfs::path>& copy, const std::optional<std::string>& replaced,
                             bool removed) {
  AttestationResult result;
  result.found = true;
  detail::enrich_attestation(parsed, filing.repo_root);
  if (!removed) rederive_process_section(parsed, filing.repo_root, filing.records, commit);
  result.change_spec_slugs = repository::extract_change_spec_slugs(Value(parsed));
  try {
    Journal journal = attestation_journal::prepare_journal(filing.log_path, parsed, commit, filing.repo_root);
    journal.source_digest = source_digest(filing, content, copy && !removed);
    if (copy) journal.gate_copy = copy->string();
    if (!same_place(filing.repo_root, filing.records)) journal.checkout = filing.repo_root.string();
    if (removed && copy) {
      // Named as the checkout: no checkout of the repository, so a later
      // run finishes the journal with the records alone.
      journal.checkout = copy->parent_path().string();
      journal.line = attestation_log::log_line(parsed, commit, branch_holding(filing.repo_root, commit));
    }
    fs::WriteOptions options;
    options.mode = 0600;
    fs::write_atomic(filing.journal_path, json::spaced(attestation_journal::journal_value(journal)) + "\n", options);
    sync_diagnostics::crash_point("journal");
    attestation_journal::complete_journal(removed ? nullptr : &filing.facts, filing.records, journal, parsed);
    if (removed && copy) gate_copies::remove_copy(filing.facts, *copy);
  } catch (const std::system_error& error) {
    return archive_failed(result, error);
  }
  result.matched_commit = commit;
  result.filed.push_back({commit, replaced});
  return result;
}

AttestationResult kept(std::string reason) {
  AttestationResult result;
  result.found = true;
  logger().debug("Attestation not archived: " + reason);
  result.kept_pending = std::move(reason);
  return result;
}

}  // namespace internal

namespace {

// A log kept by older versions at the repository root joins the log once.
void merge_legacy_log(const Filing& filing) {
  const stdfs::path legacy = paths::legacy_log(filing.repo_root);
  std::error_code ec;
  // A link is never followed (a cloned repository could point it at any file
  // of the user's, which would then be uploaded) and text that is not UTF-8
  // would corrupt the log: both are left out of the log with a warning, the
  // bytes kept aside, and the sync goes on.
  if (fs::is_symlink(legacy)) {
    logger().warning("Not merging " + shown(filing.repo_root, legacy) +
                     " into the attestation log: it is a symbolic link.");
  } else if (stdfs::exists(legacy, ec)) {
    std::string old = fs::read(legacy, fs::CONFIG_MAX);
    if (text::valid_utf8(old)) {
      if (!old.empty() && old.back() != '\n') old += '\n';
      attestation_log::append_to_log(filing.log_path, old);
      fs::remove(legacy);
    } else {
      stdfs::path aside = set_aside(legacy, legacy.filename().string(), "");
      logger().warning("The legacy log " + shown(filing.repo_root, legacy) + " is not valid UTF-8 text; set aside as " +
                       shown(filing.repo_root, aside));
    }
  }
}

}  // namespace

namespace internal {

std::optional<std::string> head_now(const stdfs::path& repo_root) {
  if (std::optional<std::string> head = git_files::head_commit(repo_root)) return head;
  std::optional<git_files::HeadShape> shape = git_files::head_shape(repo_root);
  return shape ? std::optional<std::string>(shape->commit) : std::nullopt;
}

void fold(AttestationResult& run, AttestationResult step) {
  std::vector<AttestationResult::Filed> filed = std::move(run.filed);
  filed.insert(filed.end(), step.filed.begin(), step.filed.end());
  std::vector<std::string> notices = std::move(run.notices);
  notices.insert(notices.end(), step.notices.begin(), step.notices.end());
  run = std::move(step);
  run.filed = std::move(filed);
  run.notices = std::move(notices);
}

Filing filing_of(const CommitFacts& facts) {
  const stdfs::path& repo_root = facts.root;
  const stdfs::path& records = facts.records();
  return Filing{facts,
                repo_root,
                paths::commit_attestation(repo_root),
                paths::attestation_journal(records),
                paths::log_jsonl(records),
                paths::attestations_dir(records),
                records};
}

}  // namespace internal

namespace {

// The filing decision under the sync lock, in the steps above and those of
// attestation_filing_copies.cpp (the gate's copies) and
// attestation_filing_pending.cpp (the pending file).
AttestationResult file_waiting(const Filing& filing) {
  AttestationResult result;
  const stdfs::path& repo_root = filing.repo_root;
  // The HEAD this decision is taken for: every commit of its window existed
  // before the pending file is read below. Read here, under the sync lock,
  // never taken from the run's start: another commit may have landed while
  // the run waited for the lock.
  const std::optional<std::string> head = head_now(repo_root);
  auto handled = [&](const std::string& pending_digest) {
    if (head) handled_record::note_handled(filing.facts, *head, pending_digest);
  };

  if (std::optional<AttestationResult> finished = finish_interrupted_journal(filing)) {
    if (finished->error) return *finished;
    result = std::move(*finished);
  }

  bool untold = false;
  std::vector<std::vector<gate_copies::AttestedCopy>> by_commit = copies_by_commit(filing, untold);
  if (untold) {
    // Filing the pending file now could file a commit without who made it,
    // which its gate's copy holds: both stay.
    fold(result, kept("git could not list the recent commits, so which commit each of the gate's copies in "
                      ".git/murvel-attested.d is for cannot be told; neither they nor the pending attestation are "
                      "filed, and they stay for the next murvel sync"));
    return result;
  }
  if (by_commit.empty() && !fs::present(filing.pending)) {
    handled("");
    return result;
  }
  merge_legacy_log(filing);

  // When a copy was filed, the pending file held the copy's very bytes (and
  // went with it), or it is the next commit's, if anyone's, or HEAD's own
  // (file_pending_of_head). When no copy was filed, it may still be the
  // attestation of a commit the gate kept no copy of.
  std::map<std::string, AttestationResult> claimed;
  if (!file_gate_copies(filing, by_commit, result, claimed)) return result;
  const bool filed = !result.filed.empty();
  if (!fs::present(filing.pending)) {
    handled("");
    return result;
  }
  std::optional<std::string> seen_digest;
  if (filed) {
    std::optional<AttestationResult> own = file_pending_of_head(filing, head, claimed, seen_digest);
    if (!own) return result;
    fold(result, std::move(*own));
    if (!result.error) handled(*seen_digest);
    return result;
  }
  AttestationResult pending = file_pending(filing, claimed, seen_digest);
  if (result.kept_pending && pending.kept_pending != result.kept_pending)
    logger().warning("Attestation not archived: " + *result.kept_pending);
  fold(result, std::move(pending));
  if (!result.error && seen_digest) handled(*seen_digest);
  return result;
}

}  // namespace

void note_head_handled(const CommitFacts& facts) {
  if (fs::present(paths::commit_attestation(facts.root))) return;
  if (std::optional<std::string> head = head_now(facts.root)) handled_record::note_handled(facts, *head, "");
}

// The filing decision, in the steps above: an interrupted journal is
// finished; then the gate's copies of recent commits are filed, each under
// the commit it names; then, when no copy was filed, the pending file. A
// decision taken to its end notes HEAD as handled, with the pending file it
// saw (see handled_record::note_handled).
AttestationResult process_pending_attestation(const stdfs::path& repo_root) {
  return process_pending_attestation(CommitFacts::of(repo_root));
}

AttestationResult process_pending_attestation(const CommitFacts& facts) {
  AttestationResult result;
  const Filing filing = filing_of(facts);
  const stdfs::path& records = filing.records;
  if (!fs::present(filing.pending) && !fs::present(filing.journal_path) &&
      !gate_copies::attested_copies_waiting(facts) && !gate_copies::removed_worktree_copies_waiting(facts)) {
    note_head_handled(facts);
    return result;
  }
  try {
    fs::require_inside(records, filing.log_path, true);
    fs::require_inside(records, filing.journal_path, true);
    ledger_archive::require_folder_inside(records, filing.archive);
  } catch (const fs::LinkRefusedError& error) {
    return archive_failed(result, error);
  }

  // The records' own lock: syncs of every checkout that files there take turns.
  file_lock::Locked lock(paths::sync_lock_target(records),
                         std::chrono::duration<double>(file_lock::wait_limit(SYNC_LOCK_TIMEOUT)).count());
  if (!lock.acquired()) {
    result.found = true;
    result.error = std::string(SYNC_LOCK_BUSY) + "; the attestation is left for the next sync";
    logger().debug(*result.error);
    return result;
  }
  result = file_waiting(filing);
  if (!result.error) file_removed_worktree_copies(filing, result);
  return result;
}

}  // namespace murvel::attestation_filing
