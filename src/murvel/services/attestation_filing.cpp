#include "murvel/services/attestation_filing.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <system_error>
#include <variant>

#include "murvel/agents/registry.hpp"
#include "murvel/agents/session_finder.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/foundations/gate_run_note.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/handled_record.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/attestation_journal.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_archive.hpp"
#include "murvel/services/skip_records.hpp"
#include "murvel/services/sync_diagnostics.hpp"

namespace murvel::attestation_filing {

using attestation_journal::Journal;
using attestation_journal::LogLineNotWritten;
using attestation_log::DEFAULT_MAX_COMMITS;

using attestation_log::is_blank_bytes;
using attestation_log::present;

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

}  // namespace

namespace {

// "<commit> <commit time>": the commit's name when it counts, else none.
using CommitCounts = std::function<std::optional<std::string>(std::string_view line)>;

// What asking about HEAD alone told: the commit, when its diff hashes to the
// hash; the commit tried, when it counts but its diff is another; `no_git`
// when git could not be started.
struct HeadTried {
  std::optional<std::string> match;
  std::optional<std::string> tried;
  bool no_git = false;
};

// Nearly always the commit is HEAD. With a format, `git diff-tree` prints
// the commit's name and time on a line of its own before the very diff
// that the listing below would compute for it, so one git run answers; a
// commit whose diff is empty (a root commit, a merge) prints nothing more
// and takes the long way.
HeadTried try_head(std::string_view diff_hash, const process::Options& options, const CommitCounts& counts) {
  HeadTried out;
  try {
    process::Result head = process::run(
        repository::plain_git_diff_command("diff-tree", {"-p", "--pretty=format:%H %ct", "HEAD"}), options);
    std::string_view text(head.out);
    std::size_t nl = text.find('\n');
    if (head.ok() && nl != std::string_view::npos && !is_blank_bytes(text.substr(nl + 1))) {
      if (std::optional<std::string> commit = counts(text.substr(0, nl))) {
        if (repository::staged_diff_digest(text.substr(nl + 1)) == diff_hash) out.match = std::move(commit);
        else out.tried = std::move(commit);
      }
    }
  } catch (const process::StartError&) {
    out.no_git = true;
  }
  return out;
}

// The diff of `commit` as the staged diff was hashed; none when git fails.
std::optional<std::string> commit_diff(const std::string& commit, const process::Options& options) {
  process::Result tree =
      process::run(repository::plain_git_diff_command("diff-tree", {"-p", "--no-commit-id", commit}), options);
  if (!tree.ok()) return std::nullopt;
  if (!is_blank_bytes(tree.out)) return std::move(tree.out);
  // A root commit: diff-tree prints nothing, so diff against the empty tree.
  process::Result root = process::run(repository::plain_git_diff({GIT_EMPTY_TREE_SHA, commit}), options);
  if (!root.ok()) return std::nullopt;
  return std::move(root.out);
}

}  // namespace

std::optional<std::string> detail::find_commit_by_diff_hash(std::string_view diff_hash, int max_commits,
                                                            const std::optional<stdfs::path>& cwd,
                                                            std::optional<std::int64_t> not_before,
                                                            const std::function<bool(const std::string&)>& excluded) {
  if (diff_hash.empty()) return std::nullopt;
  process::Options options;
  if (cwd) options.cwd = cwd->string();
  options.stderr_mode = process::Stderr::Discard;
  // The commit's diff as the staged diff was hashed: the same pinned options.
  repository::pin_diff_environment(options);

  const CommitCounts made_in_time = [&](std::string_view line) -> std::optional<std::string> {
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || !attestation_log::is_valid_commit_hash(line.substr(0, space)))
      return std::nullopt;
    if (not_before) {
      std::optional<std::int64_t> at = text::parse_int(line.substr(space + 1));
      if (!at || *at < *not_before) return std::nullopt;
    }
    std::string commit(line.substr(0, space));
    if (excluded && excluded(commit)) return std::nullopt;
    return commit;
  };

  std::optional<std::string> tried;
  if (max_commits > 0) {
    HeadTried head = try_head(diff_hash, options, made_in_time);
    if (head.no_git) return std::nullopt;
    if (head.match) return head.match;
    tried = std::move(head.tried);
  }

  std::string listing;
  try {
    process::Result log = process::run(
        {"git", "--no-replace-objects", "log", "--format=%H %ct", "-" + std::to_string(max_commits)}, options);
    if (!log.ok()) return std::nullopt;
    listing = text::decode_lossy(log.out);
  } catch (const process::StartError&) {
    return std::nullopt;
  }

  for (const std::string& line : text::splitlines(text::strip(listing))) {
    std::optional<std::string> named = made_in_time(line);
    if (!named || named == tried) continue;
    std::optional<std::string> diff;
    try {
      diff = commit_diff(*named, options);
    } catch (const process::StartError&) {
      continue;
    }
    if (diff && repository::staged_diff_digest(*diff) == diff_hash) return named;
  }
  return std::nullopt;
}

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

namespace {

// Moves an unusable pending attestation out of the way under a name that says
// so; returns the new path.
// Renames an unusable file beside itself as `<stem>.unreadable-<time><ext>`,
// so nothing is lost and the next run does not trip over it again.
stdfs::path set_aside(const stdfs::path& pending, std::string_view stem = ".commit-attestation",
                      std::string_view ext = ".yaml") {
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

std::string shown(const stdfs::path& repo_root, const stdfs::path& path) {
  const stdfs::path rel = path.lexically_relative(repo_root);
  // A record kept in the main checkout is named in full.
  if (rel.empty() || *rel.begin() == "..") return path.string();
  return rel.string();
}

}  // namespace

bool attestation_waiting(const CommitFacts& facts) {
  return fs::present(paths::commit_attestation(facts.root)) || gate_copies::attested_copies_waiting(facts);
}

namespace {

// The places one filing run works with: the pending file in the checkout,
// the journal, the log and the archive where its records are kept
// (repository::records_root).
struct Filing {
  const CommitFacts& facts;
  stdfs::path repo_root;
  stdfs::path pending;
  stdfs::path journal_path;
  stdfs::path log_path;
  stdfs::path archive;
  stdfs::path records;
};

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

// Why `commit` takes no attestation now, if it takes none: it has its
// archive already, or it was made with SKIP_ATTESTATION=1 (logged, or its
// marker still waiting for its post-commit step).
std::optional<std::string> commit_closed(const Filing& filing, const std::string& commit, const std::string& where) {
  const stdfs::path archived = paths::archived_attestation(filing.records, commit);
  if (fs::present(archived))
    return "commit " + commit.substr(0, 12) + " already has an archived attestation (" +
           shown(filing.repo_root, archived) + "), which is never replaced; the attestation stays in " + where;
  // The marker first: a skip leaves it only once its line is in the log.
  if (skip_records::skip_marker_names(filing.facts, commit) ||
      attestation_log::logged_as_skipped(filing.log_path, commit))
    return "commit " + commit.substr(0, 12) +
           " was made with SKIP_ATTESTATION=1 and takes no attestation; the attestation stays in " + where;
  return std::nullopt;
}

// The hash line of an attestation's YAML, or nothing when the text is no
// mapping of fields.
std::optional<std::string> attested_hash(const Dict& parsed) {
  if (parsed.empty()) return std::nullopt;
  for (std::string_view key : {attestation_fields::STAGED_DIFF_HASH, attestation_fields::DIFF_HASH})
    if (present(parsed, key)) return parsed.get(key)->to_text();
  return std::string();
}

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

// Step 4: files `content` under `commit`: enriched, its process section
// derived again, through a journal that a later run finishes if this one
// stops halfway. A copy kept for a worktree removed since (`removed`) keeps
// the process section its gate let through (the change's ledger went with
// the worktree) and touches no checkout's files but its own.
AttestationResult file_under(const Filing& filing, const std::string& content, Dict parsed, const std::string& commit,
                             const std::optional<stdfs::path>& copy,
                             const std::optional<std::string>& replaced = std::nullopt, bool removed = false) {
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

// One copy, filed under its commit when its note vouches for its bytes and
// the hash the gate computed is the copy's own; otherwise nothing is filed,
// and the result says why.
AttestationResult file_copy(const Filing& filing, const gate_copies::AttestedCopy& copy, bool removed = false) {
  const std::string where = "the gate's copy " + shown(filing.repo_root, copy.path);
  Dict parsed = text::valid_utf8(copy.content) ? attestation::parse_attestation_yaml(copy.content) : Dict{};
  std::optional<std::string> hash = attested_hash(parsed);
  std::string problem = copy.problem;
  if (problem.empty() && !hash) problem = "it is not a YAML mapping of fields";
  if (problem.empty() && *hash != copy.noted_hash) problem = "its hash is not the one the gate computed";
  if (!problem.empty())
    return kept(where + " is not filed under commit " + copy.commit.substr(0, 12) + ": " + problem +
                "; it stays where it is");
  return file_under(filing, copy.content, std::move(parsed), copy.commit, copy.path, copy.replaced, removed);
}

// The copy of the last gate that passed among several of one commit: all
// kept on the one HEAD the commit was made on, each note saying when its
// gate ran, one of them last. Every copy made on one HEAD for one tree
// attests the same diff (the diff is a function of the two), so taking the
// last never files a record under a wrong diff; it is the one whose commit
// git went on to make (an earlier gate's commit was refused after it, by the
// user's own commit-msg step for one). None when that cannot be told.
const gate_copies::AttestedCopy* last_gate_copy(const std::vector<gate_copies::AttestedCopy>& claims) {
  const gate_copies::AttestedCopy* last = nullptr;
  bool tied = false;
  for (const gate_copies::AttestedCopy& claim : claims) {
    if (claim.gate_head != claims.front().gate_head || !claim.gated_at) return nullptr;
    if (!last || *claim.gated_at > *last->gated_at) {
      last = &claim;
      tied = false;
    } else if (*claim.gated_at == *last->gated_at) {
      tied = true;
    }
  }
  return tied ? nullptr : last;
}

// The paths of `claims`.
std::vector<stdfs::path> paths_of(const std::vector<gate_copies::AttestedCopy>& claims) {
  std::vector<stdfs::path> paths;
  for (const gate_copies::AttestedCopy& claim : claims) paths.push_back(claim.path);
  return paths;
}

// The copies other gits' gates kept for the commit this process's own git
// made, with a tree it holds: set aside, never filed (their commits never
// came); nothing is filed for the commit.
AttestationResult set_aside_others(const Filing& filing, const std::vector<gate_copies::AttestedCopy>& claims) {
  for (const gate_copies::AttestedCopy& claim : claims) {
    try {
      logger().debug("Copy of another git's gate set aside: " +
                     shown(filing.repo_root, gate_copies::set_aside_copy(filing.facts, claim)));
    } catch (const std::exception& error) {
      logger().debug(std::string("Copy of another git's gate not set aside: ") + error.what());
    }
  }
  return AttestationResult{};
}

// Step 2: the gate's copies of one commit. In the commit's own post-commit
// step, the one its own git's gate kept (copies other gits' gates kept for
// it are set aside); elsewhere, nothing while a git that ran a gate on its
// HEAD still runs (that git's step decides), else one copy on its own terms
// and of several the last gate's. The others are set aside (never filed
// after that) with one line saying so. When that cannot be told, none is
// filed, and the result says why.
AttestationResult file_copies_of(const Filing& filing, const std::vector<gate_copies::AttestedCopy>& claims,
                                 bool removed = false) {
  const gate_copies::AttestedCopy& first = claims.front();
  const std::string where = "the gate's copy " + shown(filing.repo_root, first.path);
  if (std::optional<std::string> closed = commit_closed(filing, first.commit, where)) return kept(*closed);
  const gate_copies::AttestedCopy* last = nullptr;
  if (!removed) {
    const gate_run_note::CopiesOwner owner =
        gate_run_note::whose_copies(filing.facts, first.commit, first.gate_head, paths_of(claims));
    if (owner.whose == gate_run_note::Whose::Own) last = &claims[owner.own];
    if (owner.whose == gate_run_note::Whose::OtherGits) return set_aside_others(filing, claims);
    // Left, without a word, to the commit's own post-commit step.
    if (owner.whose == gate_run_note::Whose::Running) return AttestationResult{};
  }
  if (!last && claims.size() == 1) return file_copy(filing, first, removed);
  if (!last) last = last_gate_copy(claims);
  if (!last) {
    std::string names;
    for (const gate_copies::AttestedCopy& claim : claims)
      names += (names.empty() ? "" : ", ") + shown(filing.repo_root, claim.path);
    return kept("two gates let different attestations through for commit " + first.commit.substr(0, 12) + " (" + names +
                ") and which one its gate passed cannot be told; neither is filed. Remove each copy that is "
                "not this commit's (with its .note beside it), then run murvel sync");
  }
  AttestationResult result = file_copy(filing, *last, removed);
  if (!result.matched_commit) return result;
  std::string aside;
  for (const gate_copies::AttestedCopy& claim : claims) {
    if (&claim == last) continue;
    try {
      aside += (aside.empty() ? "" : ", ") + shown(filing.repo_root, gate_copies::set_aside_copy(filing.facts, claim));
    } catch (const std::exception& error) {
      // Left where it is, it is never filed either (its commit has its
      // archive now), but it is said.
      aside += (aside.empty() ? "" : ", ") + shown(filing.repo_root, claim.path) +
               " (could not be moved: " + error.what() + ")";
    }
  }
  if (!aside.empty())
    result.notices.push_back("Copies kept by earlier gates for commit " + first.commit.substr(0, 12) +
                             " set aside, never to be filed (its gate's copy was): " + aside);
  return result;
}

// The pending file's bytes, or why it cannot be used (then set aside).
std::variant<std::string, AttestationResult> read_pending(const Filing& filing) {
  AttestationResult result;
  result.found = true;
  // Read without following a link: a link here (a cloned repository can carry
  // one) would archive and upload whatever file it names.
  std::optional<std::string> unusable;
  std::string content;
  if (fs::is_symlink(filing.pending)) {
    unusable = "is a symbolic link";
  } else {
    try {
      content = fs::read(filing.pending, fs::CONFIG_MAX);
    } catch (const std::system_error& error) {
      logger().warning(std::string("Could not read attestation file: ") + error.what());
      result.error = error.what();
      return result;
    }
    if (!text::valid_utf8(content)) unusable = "is not valid UTF-8 text";
  }
  if (!unusable) return content;
  const std::string named = "The pending attestation " + shown(filing.repo_root, filing.pending) + " " + *unusable;
  try {
    stdfs::path aside = set_aside(filing.pending);
    result.set_aside = aside;
    result.error = named + "; set aside as " + shown(filing.repo_root, aside);
  } catch (const std::system_error& error) {
    result.error = named + " and could not be set aside: " + error.what();
  }
  // A file set aside is told once, by the sync that reads the result (see
  // run_sync).
  if (result.set_aside) logger().debug(*result.error);
  else logger().warning(*result.error);
  return result;
}

// The commit the pending attestation (`diff_hash`, its bytes' `digest`)
// was written for: the commit the gate's note names while the files still
// show it just made, else a recent commit of that diff made after the file
// was written. A commit whose own post-commit step (or a sync) handled it
// while the pending file held other bytes, or none, never takes these: they
// were written after it, whatever the clock says. With `only`, that commit
// alone counts, and only by its diff.
std::optional<std::string> pending_commit(const Filing& filing, const std::string& diff_hash, const std::string& digest,
                                          const std::optional<std::string>& only = std::nullopt) {
  const std::map<std::string, std::string> handled = handled_record::handled_commits(filing.facts);
  auto handled_before = [&](const std::string& commit) {
    auto seen = handled.find(commit);
    return seen != handled.end() && seen->second != digest;
  };
  std::optional<std::string> commit;
  if (!only) commit = gate_copies::attested_commit(filing.facts, diff_hash);
  if (commit && handled_before(*commit)) commit.reset();
  if (commit) return commit;
  // A commit no step has handled yet is told by its time: made no earlier
  // than the file was written, within the grace a session start allows
  // (git takes the commit's time before the pre-commit hooks run, and the
  // gate may write the file again after that).
  std::optional<std::int64_t> written;
  struct stat st {};
  if (::lstat(filing.pending.c_str(), &st) == 0)
    written = static_cast<std::int64_t>(st.st_mtime) - static_cast<std::int64_t>(SESSION_START_GRACE_SECONDS);
  return detail::find_commit_by_diff_hash(
      diff_hash, DEFAULT_MAX_COMMITS, filing.repo_root, written,
      [&](const std::string& c) { return (only && c != *only) || handled_before(c); });
}

// The pending file as text with its hash line, read without following a
// link; nothing when it is missing, not a regular file, not UTF-8 text or
// names no hash.
struct PendingText {
  std::string content;
  Dict parsed;
  std::string hash;
  std::string digest;
};
std::optional<PendingText> pending_text(const Filing& filing) {
  if (fs::is_symlink(filing.pending)) return std::nullopt;
  std::optional<std::string> content;
  try {
    content = fs::read_regular(filing.pending, fs::CONFIG_MAX);
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (!content || !text::valid_utf8(*content)) return std::nullopt;
  PendingText out;
  out.parsed = attestation::parse_attestation_yaml(*content);
  std::optional<std::string> hash = attested_hash(out.parsed);
  if (!hash || hash->empty()) return std::nullopt;
  out.hash = std::move(*hash);
  out.digest = sha256::hex(*content);
  out.content = std::move(*content);
  return out;
}

// When `git commit --amend` replaced the commit an attestation (`diff_hash`,
// written at `written`) was made for: that commit, and the one that
// replaced it. The replaced commit is on no branch any more, and no commit
// that is holds the staged changes it attests: no commit can take it.
struct Amended {
  std::string replaced;
  std::string by;
};
std::optional<Amended> amended_commit_of(const Filing& filing, const std::string& diff_hash,
                                         std::optional<std::int64_t> written) {
  const std::optional<stdfs::path>& git_dir = filing.facts.gate_git_dir();
  if (!git_dir || diff_hash.empty() || !written) return std::nullopt;
  const std::map<std::string, std::string> amends = git_files::recent_amends_in(*git_dir);
  if (amends.empty()) return std::nullopt;
  std::map<std::string, std::string> by_replaced;
  std::vector<std::string> args{"--no-replace-objects", "log", "--no-walk=unsorted", "--format=%H %ct"};
  for (const auto& [by, replaced] : amends) {
    by_replaced[replaced] = by;
    args.push_back(replaced);
  }
  process::Options options;
  options.cwd = filing.repo_root.string();
  options.stderr_mode = process::Stderr::Discard;
  options.timeout = git_run::TIME_LIMIT;
  repository::pin_diff_environment(options);
  try {
    std::optional<std::string> listing = git_run::output(args, filing.repo_root, git_run::TIME_LIMIT);
    if (!listing) return std::nullopt;
    for (const std::string& line : text::splitlines(*listing)) {
      // Made no earlier than the attestation was written, as a commit it
      // attests must be.
      const std::size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string replaced = line.substr(0, space);
      std::optional<std::int64_t> made = text::parse_int(std::string_view(line).substr(space + 1));
      if (!made || *made < *written || !by_replaced.count(replaced)) continue;
      std::optional<std::string> diff = commit_diff(replaced, options);
      if (diff && repository::staged_diff_digest(*diff) == diff_hash) return Amended{replaced, by_replaced[replaced]};
    }
  } catch (const std::exception&) {
    // git could not tell: nothing is said of an amend
  }
  return std::nullopt;
}

// When the pending file was written (less the grace a commit's clock
// allows), as pending_commit counts it.
std::optional<std::int64_t> pending_written(const Filing& filing) {
  struct stat st {};
  if (::lstat(filing.pending.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::int64_t>(st.st_mtime) - static_cast<std::int64_t>(SESSION_START_GRACE_SECONDS);
}

// What is said of a pending file (`where`) whose commit an amend replaced.
std::string amended_reason(const Amended& amended, const std::string& where) {
  return "commit " + amended.replaced.substr(0, 12) + ", which " + where + " attests, was replaced by git commit " +
         "--amend (now " + amended.by.substr(0, 12) +
         "): no commit holds the staged changes it attests, so it will not be filed; it stays there until the "
         "next murvel attest replaces it";
}

// Step 3: the pending file, filed under the commit whose diff it attests
// (pending_commit). Never HEAD for want of one, never a commit whose tree
// differs from every tree a gate let through on its parent, never a commit
// a gate's copy claims (`claimed`: what became of those copies): an
// attestation no commit holds waits for its commit, untouched.
AttestationResult file_pending(const Filing& filing, const std::map<std::string, AttestationResult>& claimed,
                               std::optional<std::string>& seen_digest) {
  std::variant<std::string, AttestationResult> read = read_pending(filing);
  if (auto* failed = std::get_if<AttestationResult>(&read)) return *failed;
  const std::string& content = std::get<std::string>(read);
  const std::string where = shown(filing.repo_root, filing.pending);
  Dict parsed = attestation::parse_attestation_yaml(content);
  const std::string diff_hash = attested_hash(parsed).value_or("");
  const std::string digest = sha256::hex(content);
  seen_digest = digest;

  std::optional<std::string> commit = pending_commit(filing, diff_hash, digest);
  std::optional<gate_copies::TreeMismatch> mismatch = gate_copies::attested_tree_mismatch(filing.facts);
  if (mismatch && (!commit || *commit == mismatch->commit))
    return kept("commit " + mismatch->commit.substr(0, 12) + " holds tree " + mismatch->commit_tree.substr(0, 12) +
                ", not the tree " + mismatch->attested_tree.substr(0, 12) +
                " the gate let through (the index changed after the gate ran, or the commit went past it); the "
                "attestation is not filed under it and stays in " +
                where);
  if (!commit) {
    if (std::optional<Amended> amended = amended_commit_of(filing, diff_hash, pending_written(filing)))
      return kept(amended_reason(*amended, where));
    return kept("no recent commit made after " + where +
                " was written holds the staged changes it attests; it stays there for its commit");
  }
  if (std::optional<std::string> closed = commit_closed(filing, *commit, where)) return kept(*closed);
  if (auto claim = claimed.find(*commit); claim != claimed.end()) return claim->second;
  return file_under(filing, content, std::move(parsed), *commit, std::nullopt);
}

// After a gate's copy was filed, the pending file is the next commit's, but
// for one case: it attests HEAD's own change and HEAD has no record. Then
// HEAD was made without the gate (git's hooks off) after the copy's commit,
// on an attestation written for it and never gated, and it is HEAD's.
// Nothing when the pending file is not HEAD's.
std::optional<AttestationResult> file_pending_of_head(const Filing& filing, const std::optional<std::string>& head,
                                                      const std::map<std::string, AttestationResult>& claimed,
                                                      std::optional<std::string>& seen_digest) {
  if (!head || claimed.count(*head)) return std::nullopt;
  std::optional<PendingText> pending = pending_text(filing);
  if (!pending || pending_commit(filing, pending->hash, pending->digest, head) != head) return std::nullopt;
  if (commit_closed(filing, *head, shown(filing.repo_root, filing.pending))) return std::nullopt;
  seen_digest = pending->digest;
  return file_under(filing, pending->content, std::move(pending->parsed), *head, std::nullopt);
}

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

// The commit HEAD names now: from the repository's files, else from git.
std::optional<std::string> head_now(const stdfs::path& repo_root) {
  if (std::optional<std::string> head = git_files::head_commit(repo_root)) return head;
  std::optional<git_files::HeadShape> shape = git_files::head_shape(repo_root);
  return shape ? std::optional<std::string>(shape->commit) : std::nullopt;
}

// Folds one step's result into the run's: what was filed and what is to be
// said add up; the step's outcome stands.
void fold(AttestationResult& run, AttestationResult step) {
  std::vector<AttestationResult::Filed> filed = std::move(run.filed);
  filed.insert(filed.end(), step.filed.begin(), step.filed.end());
  std::vector<std::string> notices = std::move(run.notices);
  notices.insert(notices.end(), step.notices.begin(), step.notices.end());
  run = std::move(step);
  run.filed = std::move(filed);
  run.notices = std::move(notices);
}

// The gate's copies, by commit, oldest first; a commit filed or skipped
// already is left alone without a word.
std::vector<std::vector<gate_copies::AttestedCopy>> copies_by_commit(const Filing& filing) {
  std::vector<std::vector<gate_copies::AttestedCopy>> by_commit;
  for (gate_copies::AttestedCopy& copy : gate_copies::attested_copies(filing.facts, DEFAULT_MAX_COMMITS)) {
    if (by_commit.empty() || by_commit.back().front().commit != copy.commit) by_commit.emplace_back();
    by_commit.back().push_back(std::move(copy));
  }
  std::erase_if(by_commit, [&](const std::vector<gate_copies::AttestedCopy>& claims) {
    return fs::present(paths::archived_attestation(filing.records, claims.front().commit)) ||
           attestation_log::logged_as_skipped(filing.log_path, claims.front().commit);
  });
  return by_commit;
}

// Step 2 for each commit with copies, folded into `result`; `claimed` keeps
// what became of each commit's. False when a step failed (its error in
// `result`).
bool file_gate_copies(const Filing& filing, const std::vector<std::vector<gate_copies::AttestedCopy>>& by_commit,
                      AttestationResult& result, std::map<std::string, AttestationResult>& claimed) {
  for (const std::vector<gate_copies::AttestedCopy>& claims : by_commit) {
    // An older commit's reason is told here; the last one's by the caller.
    if (result.kept_pending) logger().warning("Attestation not archived: " + *result.kept_pending);
    AttestationResult step = file_copies_of(filing, claims);
    claimed.emplace(claims.front().commit, step);
    if (!step.found) continue;  // left to another git's step, or to nobody
    fold(result, std::move(step));
    if (result.error) return false;
  }
  return true;
}

// The filing decision under the sync lock, in the steps above.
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

  std::vector<std::vector<gate_copies::AttestedCopy>> by_commit = copies_by_commit(filing);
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

// The copies the gates of worktrees removed since kept for these records:
// each filed under its commit, found by the HEAD and tree its gate saw; one
// whose commit has its record already goes; one that fits no commit, or
// several, is set aside with a warning saying so. What was filed adds to
// `result`; a failure to archive is its error when it has none.
void file_removed_worktree_copies(const Filing& filing, AttestationResult& result) {
  std::vector<std::vector<gate_copies::AttestedCopy>> by_commit;
  for (gate_copies::RemovedWorktreeCopy& left : gate_copies::removed_worktree_copies(filing.facts)) {
    const std::string what = "The gate's copy " + shown(filing.repo_root, left.copy.path) + " kept by worktree '" +
                             left.worktree + "', removed since,";
    if (left.commits.size() != 1) {
      std::string why =
          "belongs to no commit of this repository (its commit was never made, or went with the "
          "worktree)";
      if (left.commits.size() > 1) {
        std::string named;
        for (const std::string& commit : left.commits) named += (named.empty() ? "" : ", ") + commit.substr(0, 12);
        why = "fits commits " + named + ", and which one its gate let through cannot be told";
      }
      // Told once: set aside, it is never looked at again.
      try {
        logger().warning(what + " " + why + ": set aside as " +
                         shown(filing.repo_root, gate_copies::set_aside_copy(filing.facts, left.copy)) +
                         ", never to be filed");
      } catch (const std::exception& error) {
        logger().warning(what + " " + why + "; it could not be set aside (" + error.what() + ")");
      }
      continue;
    }
    if (fs::present(paths::archived_attestation(filing.records, left.copy.commit)) ||
        attestation_log::logged_as_skipped(filing.log_path, left.copy.commit)) {
      gate_copies::remove_copy(filing.facts, left.copy.path);  // its commit has its record
      continue;
    }
    auto same = std::find_if(by_commit.begin(), by_commit.end(),
                             [&](const auto& claims) { return claims.front().commit == left.copy.commit; });
    if (same != by_commit.end()) same->push_back(std::move(left.copy));
    else by_commit.push_back({std::move(left.copy)});
  }
  for (const std::vector<gate_copies::AttestedCopy>& claims : by_commit) {
    AttestationResult step = file_copies_of(filing, claims, /*removed=*/true);
    // A copy kept where it is is told here: the run's own outcome stands.
    if (!step.filed.empty() || step.error) result.found = true;
    result.filed.insert(result.filed.end(), step.filed.begin(), step.filed.end());
    result.notices.insert(result.notices.end(), step.notices.begin(), step.notices.end());
    if (step.kept_pending) logger().warning("Attestation not archived: " + *step.kept_pending);
    if (step.error) {
      if (!result.error) result.error = step.error;
      return;
    }
  }
}

// The places of the run's checkout, as process_pending_attestation works with them.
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

std::optional<std::string> unrecorded_commit_of_pending(const stdfs::path& repo_root, bool head_only) {
  const CommitFacts facts = CommitFacts::of(repo_root);
  const Filing filing = filing_of(facts);
  std::optional<PendingText> pending = pending_text(filing);
  if (!pending) return std::nullopt;
  std::optional<std::string> only;
  if (head_only) {
    only = head_now(repo_root);
    if (!only) return std::nullopt;
  }
  std::optional<std::string> commit = pending_commit(filing, pending->hash, pending->digest, only);
  if (!commit || commit_closed(filing, *commit, "")) return std::nullopt;
  return commit;
}

bool pending_attests(const CommitFacts& facts, const std::string& commit) {
  const Filing filing = filing_of(facts);
  std::optional<PendingText> pending = pending_text(filing);
  return pending && pending_commit(filing, pending->hash, pending->digest, commit) == commit;
}

WaitingFiled file_waiting_before_replace(const stdfs::path& repo_root) {
  WaitingFiled out;
  std::optional<std::string> owner;
  try {
    owner = unrecorded_commit_of_pending(repo_root);
    if (!owner) {
      // No commit takes it: when an amend replaced the one it attests, that
      // is what replacing it takes.
      const CommitFacts facts = CommitFacts::of(repo_root);
      const Filing filing = filing_of(facts);
      std::optional<PendingText> pending = pending_text(filing);
      if (!pending) return out;
      if (std::optional<Amended> amended = amended_commit_of(filing, pending->hash, pending_written(filing)))
        if (!commit_closed(filing, amended->replaced, "")) {
          out.amended = amended->replaced;
          out.amended_by = amended->by;
        }
      return out;
    }
  } catch (const std::exception&) {
    return out;  // no commit it can be told to belong to
  }
  out.why = "it was not filed";
  try {
    AttestationResult result = process_pending_attestation(repo_root);
    for (const AttestationResult::Filed& filed : result.filed)
      if (filed.commit == *owner) {
        out.filed = owner;
        return out;
      }
    if (result.error && text::starts_with(*result.error, SYNC_LOCK_BUSY))
      out.why = "another murvel sync held the sync lock";
    else if (result.error) out.why = *result.error;
    else if (result.kept_pending) out.why = *result.kept_pending;
  } catch (const std::exception& e) {
    out.why = e.what();
  }
  out.unfiled = owner;
  // The copy the gate kept of what it let through for that commit files it
  // still, at the next sync, whatever becomes of the pending file.
  try {
    for (const gate_copies::AttestedCopy& copy : gate_copies::attested_copies(CommitFacts::of(repo_root)))
      if (copy.commit == *owner && copy.vouched) out.gate_copy_kept = true;
  } catch (const std::exception&) {
    // unknown: said as left without a record
  }
  return out;
}

std::string replaced_unfiled_line(const WaitingFiled& waiting) {
  if (waiting.amended)
    return "It replaced the waiting attestation of commit " + waiting.amended->substr(0, 12) +
           ", which git commit --amend replaced (now " + waiting.amended_by.value_or("").substr(0, 12) +
           "): no commit held the staged changes it attested, and it was never filed";
  const std::string commit = waiting.unfiled.value_or("").substr(0, 12);
  if (waiting.gate_copy_kept)
    return "It replaced the waiting attestation of commit " + commit + ", which could not be filed first (" +
           waiting.why + "); the gate's own copy of it is kept, and the next murvel sync files it under commit " +
           commit;
  return "It replaced the attestation of commit " + commit + ", which could not be filed first (" + waiting.why +
         "): commit " + commit + " is left without a record";
}

// ---------------------------------------------------------------------------
// Enrichment

namespace {

// The agent's name as the registry spells it, when one is present. An
// absent one stays absent: the session filing it may be another than the
// one that made the commit (the gate and the writers name the maker).
void canonical_agent(Dict& parsed) {
  if (!present(parsed, attestation_fields::AGENT)) return;
  try {
    const Value& raw = *parsed.get(attestation_fields::AGENT);
    parsed.set(attestation_fields::AGENT,
               Value(agents::registry::normalize_agent_name(raw.is_str() ? raw.as_str() : raw.to_text())));
  } catch (const std::exception& error) {
    sync_diagnostics::debug_with_error(logger(), "Agent name normalization failed", error);
  }
}

// Whether this filing runs in the very session that made the commit: the
// attestation names the active adapter's agent and the session id this
// process's environment names (not the agent's busiest session, which may
// be another one).
bool in_makers_session(const Dict& parsed, const agents::AgentAdapter& adapter) {
  if (!present(parsed, attestation_fields::AGENT) || !present(parsed, attestation_fields::AGENT_SESSION_ID))
    return false;
  if (parsed.get(attestation_fields::AGENT)->to_text() != adapter.name()) return false;
  std::optional<std::string> session_id = session_finder::told_session_id(&adapter);
  return session_id && *session_id == parsed.get(attestation_fields::AGENT_SESSION_ID)->to_text();
}

// The maker's session telemetry.
void add_telemetry(Dict& parsed, const agents::AgentAdapter& adapter, const stdfs::path& repo_root) {
  try {
    const std::optional<std::string> session_id = parsed.get(attestation_fields::AGENT_SESSION_ID)->to_text();
    if (std::optional<agents::AgentTelemetry> telemetry = adapter.get_telemetry_for_session(repo_root, session_id)) {
      Dict record = telemetry->to_dict();
      record.set("source", Value("adapter_direct"));
      record.set("agent_runtime", Value(adapter.name()));
      parsed.set(attestation_fields::TELEMETRY, Value(std::move(record)));
    }
  } catch (const std::exception& error) {
    sync_diagnostics::debug_with_error(logger(), "Adapter telemetry failed", error);
  }
  if (!present(parsed, attestation_fields::TELEMETRY)) logger().warning("No telemetry source for " + adapter.name());
}

}  // namespace

void detail::enrich_attestation(Dict& parsed, const stdfs::path& repo_root) {
  if (!present(parsed, attestation_fields::DEVELOPER)) {
    try {
      if (std::optional<Dict> author = repository::detect_git_author(repo_root); author && !author->empty())
        parsed.set(attestation_fields::DEVELOPER, Value(std::move(*author)));
    } catch (const std::exception& error) {
      sync_diagnostics::debug_with_error(logger(), "Developer identity detection failed", error);
    }
  }

  std::shared_ptr<const agents::AgentAdapter> adapter;
  try {
    adapter = agents::registry::detect_active_agent();
  } catch (const std::exception& error) {
    sync_diagnostics::debug_with_error(logger(), "Agent detection failed", error);
    adapter = nullptr;
  }
  if (!adapter) return;
  canonical_agent(parsed);
  // The agent, its provider and its session id are the maker's, written
  // with the attestation or by its gate; only in the maker's own session
  // does this session's telemetry belong to the commit.
  if (!present(parsed, attestation_fields::TELEMETRY) && in_makers_session(parsed, *adapter))
    add_telemetry(parsed, *adapter, repo_root);
}

}  // namespace murvel::attestation_filing
