// Filing the pending .murvel/.commit-attestation.yaml: reading it, finding
// the commit it was written for (or the one an amend replaced), filing it
// under that commit, and what a writer that replaces it files first.
#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/checkout_reflogs.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/foundations/gate_run_note.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/handled_record.hpp"
#include "murvel/foundations/process_facts.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_filing_internal.hpp"
#include "murvel/services/attestation_log.hpp"

namespace murvel::attestation_filing {

using namespace internal;
using attestation_log::DEFAULT_MAX_COMMITS;

namespace {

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

// The recent `git commit --amend` (made no earlier than `not_before`, and
// not `excluded`) whose change staged on the commit it replaced hashes to
// `diff_hash`, as a gate that ran for it would have hashed it: the amend,
// and the commit it replaced. Nothing when none does or git cannot tell.
struct StagedAmend {
  std::string amend;
  std::string replaced;
};
std::optional<StagedAmend> amend_of_staged_change(const Filing& filing, const std::string& diff_hash,
                                                  std::optional<std::int64_t> not_before,
                                                  const std::function<bool(const std::string&)>& excluded) {
  const std::optional<stdfs::path>& git_dir = filing.facts.gate_git_dir();
  if (!git_dir || diff_hash.empty()) return std::nullopt;
  const std::map<std::string, std::string> amends = git_files::recent_amends_in(*git_dir);
  std::vector<std::string> args{"--no-replace-objects", "log", "--no-walk", "--format=%H %ct"};
  for (const auto& [amend, replaced] : amends)
    if (!excluded(amend)) args.push_back(amend);
  if (args.size() == 4) return std::nullopt;
  try {
    // Newest first: `--no-walk` lists them by their time.
    std::optional<std::string> listing = git_run::output(args, filing.repo_root, git_run::TIME_LIMIT);
    for (const std::string& line : text::splitlines(listing.value_or(""))) {
      const std::size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      const std::string amend = line.substr(0, space);
      std::optional<std::int64_t> made = text::parse_int(std::string_view(line).substr(space + 1));
      auto replaced = amends.find(amend);
      if (!made || (not_before && *made < *not_before) || replaced == amends.end()) continue;
      process::Options options;
      options.cwd = filing.repo_root.string();
      options.stderr_mode = process::Stderr::Discard;
      options.timeout = git_run::TIME_LIMIT;
      repository::HashedDiff diff = repository::run_hashed_diff({replaced->second, amend}, std::move(options));
      if (diff.result.ok() && diff.hash == diff_hash) return StagedAmend{amend, replaced->second};
    }
  } catch (const std::exception&) {
    // git could not tell: no amend is named
  }
  return std::nullopt;
}

// Whether `commit`, made no earlier than `not_before`, holds the change
// `diff_hash` names, its diff taken as the staged diff was hashed.
bool commit_holds(const Filing& filing, const std::string& commit, const std::string& diff_hash,
                  std::optional<std::int64_t> not_before) {
  try {
    std::optional<std::string> made =
        git_run::output({"--no-replace-objects", "log", "--no-walk", "--format=%ct", commit, "--"}, filing.repo_root,
                        git_run::TIME_LIMIT);
    std::optional<std::int64_t> at = made ? text::parse_int(*made) : std::nullopt;
    if (!at || (not_before && *at < *not_before)) return false;
    process::Options options;
    options.cwd = filing.repo_root.string();
    options.stderr_mode = process::Stderr::Discard;
    options.timeout = git_run::TIME_LIMIT;
    repository::pin_diff_environment(options);
    std::optional<std::string> diff = commit_diff(commit, options);
    return diff && repository::staged_diff_digest(*diff) == diff_hash;
  } catch (const std::exception&) {
    return false;  // git could not tell
  }
}

// The commit the pending attestation (`diff_hash`, its bytes' `digest`)
// was written for: the commit the gate's note names while the files still
// show it just made, else a recent commit of that diff made after the file
// was written (in a post-commit step, its own commit too, however many
// commits landed on it), else a recent `git commit --amend` made after it
// whose change staged on the commit it replaced is that diff (`replaced`
// then names that commit). Only a commit made in this repository counts
// (checkout_reflogs::commits_made_here), never one that came in from
// another clone with the same change. A commit whose own post-commit step
// (or a sync) handled it while the pending file held other bytes, or none,
// never takes these: they were written after it, whatever the clock says.
// With `only`, that commit alone counts, and only by its diff.
std::optional<std::string> pending_commit(const Filing& filing, const std::string& diff_hash, const std::string& digest,
                                          const std::optional<std::string>& only = std::nullopt,
                                          std::optional<std::string>* replaced = nullptr) {
  const std::map<std::string, std::string> handled = handled_record::handled_commits(filing.facts);
  std::optional<std::set<std::string>> made_here;
  if (const std::optional<stdfs::path>& git_dir = filing.facts.gate_git_dir())
    made_here = checkout_reflogs::commits_made_here(checkout_reflogs::every_checkout(*git_dir));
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
  const std::function<bool(const std::string&)> excluded = [&](const std::string& c) {
    return (only && c != *only) || handled_before(c) || (made_here && !made_here->count(c));
  };
  commit = detail::find_commit_by_diff_hash(diff_hash, DEFAULT_MAX_COMMITS, filing.repo_root, written, excluded);
  if (commit) return commit;
  if (const std::optional<std::string>& own = filing.facts.step_commit)
    if (!excluded(*own) && commit_holds(filing, *own, diff_hash, written)) return own;
  std::optional<StagedAmend> amend = amend_of_staged_change(filing, diff_hash, written, excluded);
  if (!amend) return std::nullopt;
  if (replaced) *replaced = amend->replaced;
  return amend->amend;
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

// Whether `commit` is another git process's that is still in its hooks:
// that git's own post-commit step files it, with who made it, as its gate
// knew. A step's own commit is its own to file, but for an amend of a
// commit whose git is still in its hooks (made with --no-verify while that
// git's step runs): what the pending file holds is that commit's, and that
// git's step files it.
bool left_to_its_git(const Filing& filing, const std::string& commit) {
  if (filing.facts.step_commit == commit) {
    // HEAD's reflog is read for the amend only while another git is in its
    // hooks: an ordinary commit's step reads nothing more.
    const std::optional<stdfs::path>& git_dir = filing.facts.gate_git_dir();
    if (!git_dir || gate_run_note::other_live_gate_runs(filing.facts).empty()) return false;
    const std::map<std::string, std::string> amends = git_files::recent_amends_in(*git_dir);
    auto amend = amends.find(commit);
    if (amend == amends.end() || !gate_run_note::left_to_running_git(filing.facts, amend->second)) return false;
    logger().debug("Attestation not filed under commit " + commit.substr(0, 12) + ": it amends commit " +
                   amend->second.substr(0, 12) +
                   ", whose git process is still in its hooks, and its own step files it");
    return true;
  }
  if (!gate_run_note::left_to_running_git(filing.facts, commit)) return false;
  logger().debug("Attestation not filed under commit " + commit.substr(0, 12) +
                 ": the git process that made it is still in its hooks, and its own step files it");
  return true;
}

// The gate's copy kept of the pending attestation (`content`, attesting
// `diff_hash`): one its note vouches for, that adds only who made the
// commit to those bytes. Filing the pending attestation uses it up: one
// attestation is filed under one commit. Not a copy a running git's gate
// kept, whose own step decides. Nothing when there is none.
std::optional<stdfs::path> copy_kept_of(const Filing& filing, const std::string& content,
                                        const std::string& diff_hash) {
  const std::optional<std::string> own_git = process_facts::committing_git();
  for (const gate_copies::AttestedCopy& copy : gate_copies::copies_made_on(filing.facts, std::nullopt)) {
    if (!copy.vouched || copy.noted_hash != diff_hash || !attestation::adds_only_maker_fields(copy.content, content))
      continue;
    if (copy.git && copy.git != own_git &&
        process_facts::git_process_state(*copy.git) != process_facts::GitProcess::Ended)
      continue;
    return copy.path;
  }
  return std::nullopt;
}

// When the index changed for a commit that holds another tree than its
// gate let through. git commits the index as it stands when the pre-commit
// hook ends: where murvel's gate runs in that hook, a change came after the
// gate; where it runs in lefthook's commit-msg hook, before it.
std::string index_changed_when(const stdfs::path& repo_root) {
  if (installer::gate_hook_words(repo_root) == "the pre-commit hook") return "the index changed after the gate ran";
  return "the index changed after the pre-commit hook and before the gate ran";
}

}  // namespace

namespace internal {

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

  std::optional<std::string> replaced;
  std::optional<std::string> commit = pending_commit(filing, diff_hash, digest, std::nullopt, &replaced);
  std::optional<gate_copies::TreeMismatch> mismatch = gate_copies::attested_tree_mismatch(filing.facts);
  if (mismatch && (!commit || *commit == mismatch->commit))
    return kept("commit " + mismatch->commit.substr(0, 12) + " holds tree " + mismatch->commit_tree.substr(0, 12) +
                ", not the tree " + mismatch->attested_tree.substr(0, 12) + " the gate let through (" +
                index_changed_when(filing.repo_root) +
                ", or the commit went past it); the attestation is not filed under it and stays in " + where);
  if (!commit) {
    if (std::optional<Amended> amended = amended_commit_of(filing, diff_hash, pending_written(filing)))
      return kept(amended_reason(*amended, where));
    return kept("no recent commit made after " + where +
                " was written holds the staged changes it attests; it stays there for its commit");
  }
  if (std::optional<std::string> closed = commit_closed(filing, *commit, where)) return kept(*closed);
  if (auto claim = claimed.find(*commit); claim != claimed.end()) return claim->second;
  if (left_to_its_git(filing, *commit)) return AttestationResult{};
  return file_under(filing, content, std::move(parsed), *commit, copy_kept_of(filing, content, diff_hash), replaced);
}

std::optional<AttestationResult> file_pending_of_head(const Filing& filing, const std::optional<std::string>& head,
                                                      const std::map<std::string, AttestationResult>& claimed,
                                                      std::optional<std::string>& seen_digest) {
  if (!head || claimed.count(*head)) return std::nullopt;
  std::optional<PendingText> pending = pending_text(filing);
  std::optional<std::string> replaced;
  if (!pending || pending_commit(filing, pending->hash, pending->digest, head, &replaced) != head) return std::nullopt;
  if (commit_closed(filing, *head, shown(filing.repo_root, filing.pending))) return std::nullopt;
  if (left_to_its_git(filing, *head)) return std::nullopt;
  seen_digest = pending->digest;
  const std::optional<stdfs::path> copy = copy_kept_of(filing, pending->content, pending->hash);
  return file_under(filing, pending->content, std::move(pending->parsed), *head, copy, replaced);
}

}  // namespace internal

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
  // Not the step's own amend's when the commit it amends is another git's
  // still in its hooks (left_to_its_git).
  return pending && pending_commit(filing, pending->hash, pending->digest, commit) == commit &&
         !(facts.step_commit == commit && left_to_its_git(filing, commit));
}

bool pending_left_to_amended_git(const CommitFacts& facts, const std::string& commit) {
  if (facts.step_commit != commit) return false;
  const Filing filing = filing_of(facts);
  std::optional<PendingText> pending = pending_text(filing);
  return pending && pending_commit(filing, pending->hash, pending->digest, commit) == commit &&
         left_to_its_git(filing, commit);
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

}  // namespace murvel::attestation_filing
