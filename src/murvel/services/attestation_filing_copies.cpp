// Filing the copies the pre-commit gate kept of the attestations it let
// through: whose copies they are, which of several for one commit is filed,
// and the copies of worktrees removed since.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/foundations/gate_run_note.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/process_facts.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_filing_internal.hpp"
#include "murvel/services/attestation_log.hpp"

namespace murvel::attestation_filing {

using namespace internal;
using attestation_log::DEFAULT_MAX_COMMITS;

namespace {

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
  gate_run_note::CopiesOwner owner;
  if (!removed) owner = gate_run_note::whose_copies(filing.facts, first.commit, first.gate_head, paths_of(claims));
  // Left, without a word, to the commit's own post-commit step, which
  // tells what it is: a running git's skip never speaks for it.
  if (owner.whose == gate_run_note::Whose::Running) return AttestationResult{};
  if (std::optional<std::string> closed = commit_closed(filing, first.commit, where)) return kept(*closed);
  const gate_copies::AttestedCopy* last = nullptr;
  if (owner.whose == gate_run_note::Whose::Own) last = &claims[owner.own];
  if (owner.whose == gate_run_note::Whose::OtherGits) return set_aside_others(filing, claims);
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

// Whether the copy was kept by the gate of a git process other than this
// one's that has ended.
bool kept_by_ended_git(const gate_copies::AttestedCopy& copy, const std::optional<std::string>& own_git) {
  return copy.git && copy.git != own_git &&
         process_facts::git_process_state(*copy.git) == process_facts::GitProcess::Ended;
}

// Removes the pending file while it holds what `copy` was kept of (the copy
// adds only who made the commit to those bytes).
void use_up_pending_of(const Filing& filing, const gate_copies::AttestedCopy& copy) {
  if (!fs::is_regular_file_nofollow(filing.pending)) return;
  std::optional<std::string> pending = fs::try_read(filing.pending, fs::CONFIG_MAX);
  if (!pending || !attestation::adds_only_maker_fields(copy.content, *pending)) return;
  std::error_code ec;
  fs::remove(filing.pending, ec);
  logger().debug("Pending attestation removed with the gate's copy " + shown(filing.repo_root, copy.path) +
                 ": commit " + copy.commit.substr(0, 12) + " keeps its own record");
}

// Removes a copy no commit takes any more, with its note and the note of
// the gate run that kept it (once that git has ended).
void drop_copy(const Filing& filing, const gate_copies::AttestedCopy& copy, const std::string& why) {
  gate_copies::remove_copy(filing.facts, copy.path);
  if (copy.git) gate_run_note::forget_ended_run(filing.facts, *copy.git);
  logger().debug("Gate's copy " + shown(filing.repo_root, copy.path) + " removed: " + why);
}

// The copies of a commit that has its record already (archive or skip
// line): none of them is ever filed, so they go, but for one another
// commit of the window also takes, or one a running git's gate kept (its
// own step decides). A copy a no-op `git commit --amend` kept for the very
// commit it made again takes the pending attestation it was kept of along:
// that attestation is the amend's, of a commit that keeps its own record.
void drop_copies_of_recorded(const Filing& filing, const std::vector<gate_copies::AttestedCopy>& claims,
                             const std::set<stdfs::path>& wanted, const std::optional<std::string>& own_git) {
  for (const gate_copies::AttestedCopy& copy : claims) {
    if (wanted.count(copy.path)) continue;
    if (copy.git && copy.git != own_git &&
        process_facts::git_process_state(*copy.git) != process_facts::GitProcess::Ended)
      continue;
    drop_copy(filing, copy, "commit " + copy.commit.substr(0, 12) + " has its record");
    if (copy.replaced == copy.commit) use_up_pending_of(filing, copy);
  }
}

// What HEAD's reflog tells of the commits made on `base`: whether it shows
// the step's own (`own`) made there, and the latest time `git commit` made
// another one there (seconds since the epoch; nothing when none was).
struct MadeOnBase {
  bool own = false;
  std::optional<std::int64_t> other;
};
MadeOnBase made_on_base(const Filing& filing, const std::string& base, const std::string& own) {
  MadeOnBase out;
  const std::optional<stdfs::path>& git_dir = filing.facts.gate_git_dir();
  if (!git_dir) return out;
  for (const git_files::TimedHeadMove& line : git_files::recent_head_moves_in(*git_dir)) {
    const bool root = line.move.from.find_first_not_of('0') == std::string::npos;
    if ((root ? "none" : line.move.from) != base) continue;
    if (line.move.to == own) out.own = true;
    else if (git_files::made_by_git_commit(line.move.message))
      out.other = std::max(out.other.value_or(line.time), line.time);
  }
  return out;
}

// In a post-commit step, the copies kept by the gates of other git
// processes that ran on the HEAD the step's own commit was made on and
// have ended without a commit of theirs there (HEAD's reflog shows this
// step's commit made on that HEAD, and no other `git commit` made there
// since those gates ran): their commits never came, so they go, whatever
// tree they hold. Where the reflog does not tell, they stay.
void drop_copies_never_made(const Filing& filing, const std::optional<std::string>& own_git) {
  if (!filing.facts.step_commit) return;
  const std::string& own = *filing.facts.step_commit;
  // The ended gits' copies first: where there is none (an ordinary commit
  // leaves its own gate's copy alone), git is not asked what the step's
  // commit was made on.
  std::vector<gate_copies::AttestedCopy> ended = gate_copies::copies_made_on(filing.facts, std::nullopt);
  std::erase_if(ended, [&](const gate_copies::AttestedCopy& copy) { return !kept_by_ended_git(copy, own_git); });
  if (ended.empty()) return;
  const std::optional<std::string> base = gate_run_note::made_on(filing.facts, own);
  if (!base) return;
  std::erase_if(ended, [&](const gate_copies::AttestedCopy& copy) { return copy.gate_head != *base; });
  if (ended.empty()) return;
  const MadeOnBase made = made_on_base(filing, *base, own);
  if (!made.own) return;
  for (const gate_copies::AttestedCopy& copy : ended) {
    // git dates its lines in whole seconds: one of the gate's own second
    // may be its commit's.
    if (made.other && copy.gated_at && *made.other >= *copy.gated_at / 1000000) continue;
    drop_copy(filing, copy, "its git process ended without its commit");
  }
}

// The copies an ended git's gate kept that no commit takes because the
// commit made on its HEAD holds another tree. One whose git ran no
// post-commit step (its gate's run note is still there) made no commit:
// git found nothing to commit, or another hand's commit took the change
// during its hooks; it goes. Outside a commit's own post-commit step, each
// other one is named (its commit's step said so, and where the copy
// stays): it is never filed under that commit, and it stays until deleted
// or a week old.
void name_other_tree(const Filing& filing, const std::vector<gate_copies::AttestedCopy>& copies,
                     const std::optional<std::string>& own_git) {
  for (const gate_copies::AttestedCopy& copy : copies) {
    if (!kept_by_ended_git(copy, own_git)) continue;
    if (gate_run_note::ended_run_kept(filing.facts, *copy.git, copy.path)) {
      drop_copy(filing, copy, "its git process ended with no commit made on its HEAD with its tree");
      continue;
    }
    if (filing.facts.step_commit) continue;
    logger().warning("The gate's copy " + shown(filing.repo_root, copy.path) + " is filed under no commit: commit " +
                     copy.commit.substr(0, 12) +
                     ", made on the HEAD its gate ran on, holds another tree than the one its gate let through; it "
                     "stays there (delete it, with its .note, when you like)");
  }
}

}  // namespace

namespace internal {

std::vector<std::vector<gate_copies::AttestedCopy>> copies_by_commit(const Filing& filing, bool& untold) {
  const std::optional<std::string> own_git = process_facts::committing_git();
  drop_copies_never_made(filing, own_git);
  std::vector<std::vector<gate_copies::AttestedCopy>> by_commit;
  // A sync also files a copy whose commit later commits buried: its step
  // never ran. A post-commit step looks at the recent commits alone.
  gate_copies::CopiesFound found =
      gate_copies::find_attested_copies(filing.facts, DEFAULT_MAX_COMMITS, !filing.facts.step_commit);
  untold = found.untold;
  if (untold) return by_commit;
  name_other_tree(filing, found.other_tree, own_git);
  for (gate_copies::AttestedCopy& copy : found.copies) {
    if (by_commit.empty() || by_commit.back().front().commit != copy.commit) by_commit.emplace_back();
    by_commit.back().push_back(std::move(copy));
  }
  auto recorded = [&](const std::string& commit) {
    return fs::present(paths::archived_attestation(filing.records, commit)) ||
           attestation_log::logged_as_skipped(filing.log_path, commit);
  };
  std::set<stdfs::path> wanted;  // the copies of commits still to be filed
  for (const std::vector<gate_copies::AttestedCopy>& claims : by_commit)
    if (!recorded(claims.front().commit))
      for (const gate_copies::AttestedCopy& copy : claims) wanted.insert(copy.path);
  std::erase_if(by_commit, [&](const std::vector<gate_copies::AttestedCopy>& claims) {
    if (!recorded(claims.front().commit)) return false;
    drop_copies_of_recorded(filing, claims, wanted, own_git);
    return true;
  });
  return by_commit;
}

bool file_gate_copies(const Filing& filing, const std::vector<std::vector<gate_copies::AttestedCopy>>& by_commit,
                      AttestationResult& result, std::map<std::string, AttestationResult>& claimed) {
  // One attestation, one commit: a copy that fits several commits (each
  // made on its HEAD with its tree) is filed under one, in a post-commit
  // step the step's own commit, else the first filed; the others go
  // without it.
  std::map<stdfs::path, std::string> taken;  // copy -> the commit it is filed under
  if (const std::optional<std::string>& own = filing.facts.step_commit)
    for (const std::vector<gate_copies::AttestedCopy>& claims : by_commit)
      if (claims.front().commit == *own)
        for (const gate_copies::AttestedCopy& copy : claims) taken.emplace(copy.path, *own);
  for (const std::vector<gate_copies::AttestedCopy>& all : by_commit) {
    const std::string& commit = all.front().commit;
    std::vector<gate_copies::AttestedCopy> claims;
    const std::pair<const stdfs::path, std::string>* elsewhere = nullptr;
    for (const gate_copies::AttestedCopy& copy : all) {
      auto went = taken.find(copy.path);
      if (went != taken.end() && went->second != commit) elsewhere = &*went;
      else claims.push_back(copy);
    }
    if (claims.empty()) {
      logger().warning("Commit " + commit.substr(0, 12) + " is left without a record: the gate's copy " +
                       shown(filing.repo_root, elsewhere->first) + " fits it and commit " +
                       elsewhere->second.substr(0, 12) + " alike, and is filed under " +
                       elsewhere->second.substr(0, 12) + " alone");
      continue;
    }
    // An older commit's reason is told here; the last one's by the caller.
    if (result.kept_pending) logger().warning("Attestation not archived: " + *result.kept_pending);
    AttestationResult step = file_copies_of(filing, claims);
    claimed.emplace(commit, step);
    if (step.matched_commit)
      for (const gate_copies::AttestedCopy& copy : claims) taken.emplace(copy.path, commit);
    if (!step.found) continue;  // left to another git's step, or to nobody
    fold(result, std::move(step));
    if (result.error) return false;
  }
  return true;
}

void file_removed_worktree_copies(const Filing& filing, AttestationResult& result) {
  std::vector<std::vector<gate_copies::AttestedCopy>> by_commit;
  for (gate_copies::RemovedWorktreeCopy& left : gate_copies::removed_worktree_copies(filing.facts)) {
    const std::string what = "The gate's copy " + shown(filing.repo_root, left.copy.path) + " kept by worktree '" +
                             left.worktree + "', removed since,";
    if (left.commits.size() != 1) {
      std::string why =
          "belongs to no commit of this repository (its commit was never made, or went with the "
          "worktree)";
      if (!left.lost_branch.empty())
        why = "belongs to no commit that can be told: branch '" + left.lost_branch +
              "', on which its gate ran, has no reflog left to show an amend of its commit (deleted or renamed "
              "since), and no other commit fits";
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

}  // namespace internal

}  // namespace murvel::attestation_filing
