#include "murvel/services/ungated_commit.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <set>

#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/checkout_reflogs.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/foundations/gate_run_note.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/handled_record.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/process_facts.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/skip_marker.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_log.hpp"

namespace murvel::ungated_commit {

namespace stdfs = std::filesystem;

namespace {

// The git command this step runs under: the command of its nearest
// ancestor named "git", and that of the git process that started it, if
// one did (`git rebase --continue` starts `git commit -n`).
struct OwnGit {
  std::string command;
  std::optional<std::string> started_by;
};
std::optional<OwnGit> own_git() {
  long pid = static_cast<long>(::getppid());
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    std::optional<process_facts::ProcStat> stat = process_facts::proc_stat(std::to_string(pid));
    if (!stat) return std::nullopt;
    if (stat->comm == "git") {
      std::optional<std::vector<std::string>> argv = process_facts::command_line(pid);
      if (!argv) return std::nullopt;
      OwnGit own{process_facts::git_subcommand(*argv), std::nullopt};
      std::optional<process_facts::ProcStat> parent = process_facts::proc_stat(std::to_string(stat->parent));
      if (parent && parent->comm == "git") {
        std::optional<std::vector<std::string>> parent_argv = process_facts::command_line(stat->parent);
        own.started_by = parent_argv ? process_facts::git_subcommand(*parent_argv) : "";
      }
      return own;
    }
    pid = stat->parent;
  }
  return std::nullopt;
}

// Whether the git process this step runs under is a `git commit` that no
// other git process started: someone's own commit, whose pre-commit hook git
// ran (or was told not to). A `git commit -n` that `git rebase --continue`
// starts is the rebase's.
bool runs_under_own_git_commit(const std::optional<OwnGit>& own) {
  return own && own->command == "commit" && !own->started_by;
}

// Whether the git process this step runs under is one of git's commands
// that commit without the pre-commit hook, or a `git commit` one of them
// started: where HEAD's reflog does not name the move, this tells it.
bool runs_under_committing_command(const std::optional<OwnGit>& own) {
  if (!own) return false;
  auto committing = [](const std::string& command) {
    return command == "revert" || command == "cherry-pick" || command == "rebase";
  };
  return committing(own->command) || (own->command == "commit" && own->started_by && committing(*own->started_by));
}

// HEAD, from the files or from git.
std::optional<std::string> head_of(const CommitFacts& facts) {
  // (A linked worktree's HEAD names a ref of the main folder: git reads it.)
  std::optional<std::string> head = git_files::head_commit(facts.root);
  if (!head) {
    std::optional<git_files::HeadShape> shape = git_files::head_shape(facts.root);
    if (shape) head = shape->commit;
  }
  return head;
}

// How far a commit object's time (the file system's clock, which may lag a
// little) and a process's start (/proc's, to the clock tick) may disagree.
constexpr double kClockSlack = 0.05;
// How many of HEAD's latest moves a step looks through for its own commit.
constexpr std::size_t kMovesLooked = 64;

// What tells that a commit made on a HEAD is another git's that still runs:
// its gate ran on that HEAD, or its commit was attempted there with
// SKIP_ATTESTATION=1, and the commit holds the tree that gate or attempt saw.
// Read once, when first asked.
class OtherGits {
 public:
  explicit OtherGits(const CommitFacts& facts) : facts_(facts) {}
  bool made(const std::string& base, const std::string& commit) {
    if (!read_) read();
    // The commit of a git still in its hooks holds the tree its gate let
    // through or its skip was taken on; a commit of another tree made on
    // that HEAD came past that git.
    std::optional<std::optional<std::string>> tree;
    auto made_there = [&](const std::string& head, const std::string& expected) {
      if (head != base) return false;
      if (!tree)
        tree = git_run::output({"rev-parse", "--verify", "-q", commit + "^{tree}"}, facts_.root, git_run::TIME_LIMIT);
      return !*tree || **tree == expected;
    };
    for (const skip_marker::SkipAttempt& attempt : skipping_)
      if (attempt.tree == "unknown" ? attempt.head == base : made_there(attempt.head, attempt.tree)) return true;
    for (const gate_run_note::GateRun& run : gating_)
      if (made_there(run.head, run.tree)) return true;
    return false;
  }

 private:
  void read() {
    read_ = true;
    gating_ = gate_run_note::other_live_gate_runs(facts_);
    const stdfs::path marker = paths::skip_marker(facts_.root);
    if (!fs::present(marker) || !fs::is_regular_file_nofollow(marker)) return;
    std::optional<std::string> content = fs::read_prefix(marker, skip_marker::MARKER_MAX);
    const std::optional<std::string> own = process_facts::committing_git();
    for (const skip_marker::SkipAttempt& attempt : skip_marker::skip_attempts(content.value_or("")))
      if (!attempt.owner.empty() && attempt.owner != own &&
          process_facts::git_process_state(attempt.owner) == process_facts::GitProcess::Running)
        skipping_.push_back(attempt);
  }

  const CommitFacts& facts_;
  bool read_ = false;
  std::vector<gate_run_note::GateRun> gating_;
  std::vector<skip_marker::SkipAttempt> skipping_;
};

// HEAD's latest moves in `git_dir`, oldest first, the last one looked at
// however long its line (a long subject).
std::vector<git_files::TimedHeadMove> head_moves(const stdfs::path& git_dir) {
  std::vector<git_files::TimedHeadMove> moves = git_files::recent_head_moves_in(git_dir);
  if (std::optional<git_files::HeadMove> last = git_files::last_head_move_in(git_dir))
    if (moves.empty() || moves.back().move.to != last->to || moves.back().move.from != last->from)
      moves.push_back({std::move(*last), 0});
  return moves;
}

// Which commits of HEAD's reflog a step takes for its own: those a `git
// commit` made ("commit", "commit (amend)", ...), or those one of git's own
// commands made without the pre-commit hook (git_files::made_by_git_command).
enum class Maker { GitCommit, GitCommand };

// The commits a step no gate ran for takes (see not_gated): its own first,
// then every other commit of its window, made the way its own was, that it
// cannot tell from its own; none when other steps took them all.
std::vector<std::string> take_own_commits(const CommitFacts& facts, const stdfs::path& git_dir, Maker maker) {
  const std::vector<git_files::TimedHeadMove> moves = head_moves(git_dir);
  const std::optional<process_facts::HookTimes> times = process_facts::hook_times();
  const std::set<std::string> taken = handled_record::taken_commits(facts);
  OtherGits others(facts);
  std::set<std::string> seen;
  std::vector<std::string> took;
  std::size_t looked = 0;
  for (auto line = moves.rbegin(); line != moves.rend() && looked < kMovesLooked; ++line, ++looked) {
    // Without the times, a commit git made is looked for at the last move
    // alone: an older one may be from before murvel took commits.
    if (!times && maker == Maker::GitCommand && looked > 0) break;
    const git_files::HeadMove& move = line->move;
    const bool made_so = maker == Maker::GitCommit ? text::starts_with(move.message, "commit")
                                                   : git_files::made_by_git_command(move.message);
    if (!made_so || !seen.insert(move.to).second || taken.count(move.to)) continue;
    bool in_window = false;
    if (times) {
      const std::optional<double> written = git_files::loose_object_written(git_dir, move.to);
      // Made after this step's hook began: another git's, landed since.
      if (written && *written > times->hook_began + kClockSlack) continue;
      // Made before this step's git began: so is every older one.
      if (written && *written < times->git_began - kClockSlack) break;
      in_window = written.has_value();
    }
    // Past its own, only a commit whose object's time puts it in the window.
    if (!took.empty() && !in_window) continue;
    const bool root_commit = move.from.find_first_not_of('0') == std::string::npos;
    if (maker == Maker::GitCommit && others.made(root_commit ? "none" : move.from, move.to)) continue;
    if (handled_record::take_commit(facts, move.to, /*owes_line=*/true) != handled_record::Taken::Anothers)
      took.push_back(move.to);
    // Without the times the newest is taken alone.
    if (!times && !took.empty()) break;
  }
  return took;
}

// What a step takes, as not_gated gives it: its own commit, and the others
// of its window; an empty commit when other steps took them all.
NotGated taken_as(std::vector<std::string> took, bool git_made) {
  if (took.empty()) return NotGated{"", git_made, {}};
  NotGated made{took.front(), git_made, {}};
  made.others.assign(took.begin() + 1, took.end());
  return made;
}

// The commits of a step that runs for a commit git made itself (see
// not_gated), `own` the git command it runs under.
std::optional<NotGated> made_by_git(const CommitFacts& facts, const std::optional<OwnGit>& own) {
  const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
  if (!git_dir) return std::nullopt;
  std::optional<git_files::HeadMove> move = git_files::last_head_move_in(*git_dir);
  if (!move) {
    // No reflog that names the move: the git command the step runs under
    // names it.
    if (!git_files::head_moves_untold(*git_dir) || !runs_under_committing_command(own)) return std::nullopt;
    std::optional<std::string> head = head_of(facts);
    if (!head) return std::nullopt;
    return NotGated{*head, true, {}};
  }
  if (runs_under_own_git_commit(own)) return std::nullopt;
  // HEAD's last move is git's own commit, or the step runs under the git
  // command that made one: another hand's commit may have landed on it since.
  bool made_last = false;
  if (git_files::made_by_git_command(move->message)) {
    std::optional<std::string> head = head_of(facts);
    made_last = head && *head == move->to;
  }
  if (!made_last && !runs_under_committing_command(own)) return std::nullopt;
  return taken_as(take_own_commits(facts, *git_dir, Maker::GitCommand), true);
}

}  // namespace

std::optional<NotGated> not_gated(const CommitFacts& facts) {
  try {
    // Read once: /proc is walked for it.
    const std::optional<OwnGit> own = own_git();
    if (std::optional<NotGated> made = made_by_git(facts, own)) return made;
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir || !process_facts::committing_git() || !runs_under_own_git_commit(own)) return std::nullopt;
    // A checkout murvel does not gate is not said to be ungated.
    std::optional<stdfs::path> main = repository::main_checkout_of(facts.root);
    if (!repository::local_config_exists(facts.root) && !(main && fs::present(paths::config_yaml(*main))))
      return std::nullopt;
    if (!git_files::head_moves_untold(*git_dir)) {
      return taken_as(take_own_commits(facts, *git_dir, Maker::GitCommit), false);
    }
    // Without a reflog that names the move, the commit of the `git commit`
    // the step runs under is HEAD (from the files, else from git: a linked
    // worktree's HEAD names a ref of the main folder).
    std::optional<std::string> head = head_of(facts);
    if (!head) return std::nullopt;
    if (handled_record::take_commit(facts, *head, /*owes_line=*/true) == handled_record::Taken::Anothers)
      return NotGated{"", false};
    return NotGated{*head, false};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool gate_copy_waits(const CommitFacts& facts, const std::string& commit) {
  try {
    for (const gate_copies::AttestedCopy& copy : gate_copies::attested_copies(facts))
      if (copy.commit == commit) return true;
  } catch (const std::exception&) {
  }
  return false;
}

std::optional<std::string> unrecorded_line(const CommitFacts& facts, const NotGated& made, std::string_view gate_hook) {
  const std::string& commit = made.commit;
  bool left_to_amended = false;
  try {
    const stdfs::path& records = facts.records();
    if (fs::present(paths::archived_attestation(records, commit))) return std::nullopt;
    if (attestation_log::logged_as_skipped(paths::log_jsonl(records), commit)) return std::nullopt;
    // Kept for a later sync (the sync lock was busy): that sync files it.
    if (attestation_filing::pending_attests(facts, commit)) return std::nullopt;
    left_to_amended = !made.git_made && attestation_filing::pending_left_to_amended_git(facts, commit);
  } catch (const std::exception&) {
    return std::nullopt;  // what cannot be read is no reason to claim anything
  }
  if (!made.git_made)
    return "[murvel] Commit not gated: no gate of murvel's ran for " + commit.substr(0, 12) +
           " (git commit --no-verify, or " +
           (gate_hook == "the pre-commit hook" ? std::string("a pre-commit hook that skipped murvel's block")
                                               : std::string(gate_hook) + " skipping murvel's command") +
           (left_to_amended ? "), and the attestation of its change that waited is left to the post-commit step of "
                              "the commit it amends, which still runs: it has no record"
                            : "), and no attestation of its change waited: it has no record");
  return "[murvel] Commit not gated: git made " + commit.substr(0, 12) +
         " without the pre-commit hook (a revert, cherry-pick or rebase), and no attestation of its change waited: "
         "it has no record";
}

namespace {

// How much earlier than a commit's object a git process may have begun and
// still be the one that made it: the file system's clock may lag /proc's a
// little, and murvel's reading of both is taken to within a clock tick.
constexpr double kMakerSlack = 1.0;

// Whether `path` is `folder` or lies under it (compared lexically).
bool within(const stdfs::path& path, const stdfs::path& folder) {
  if (path.empty() || folder.empty()) return false;
  const stdfs::path rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

// The git processes still running that may be this repository's (one whose
// folders /proc does not tell may be anyone's); nothing when /proc cannot
// tell.
std::optional<std::vector<process_facts::LiveGit>> live_gits_here(
    const std::vector<checkout_reflogs::Checkout>& checkouts) {
  std::optional<std::vector<process_facts::LiveGit>> live = process_facts::live_committing_gits();
  if (!live) return live;
  std::vector<process_facts::LiveGit> here;
  const stdfs::path common = checkouts.front().git_dir;
  for (process_facts::LiveGit& git : *live) {
    bool ours = git.folder.empty() || within(git.folder, common) || within(git.git_dir, common);
    for (const checkout_reflogs::Checkout& checkout : checkouts)
      ours = ours || within(git.folder, checkout.root) || within(git.git_dir, checkout.git_dir);
    if (ours) here.push_back(std::move(git));
  }
  return here;
}

// A commit no post-commit step took, and the checkout whose HEAD's reflog
// shows it made.
struct Untaken {
  std::string commit;
  std::size_t checkout = 0;
};

// The commits the checkouts' reflogs show made since murvel's first step
// that no post-commit step took and no run told: made after the oldest
// commit a step took in any checkout (by the reflog's time; in that
// checkout, by its place), and, in a checkout whose record may have lost
// entries (handled_record::Claims::whole), after the oldest commit it still
// names, so that a commit taken long ago never looks untaken.
std::vector<Untaken> untaken_commits(const std::vector<checkout_reflogs::Checkout>& checkouts,
                                     const std::vector<handled_record::Claims>& claims) {
  std::set<std::string> taken;
  for (const handled_record::Claims& record : claims) taken.insert(record.taken.begin(), record.taken.end());
  // The oldest commit a step took: when, and where in which reflog.
  std::optional<std::int64_t> first;
  std::optional<std::pair<std::size_t, std::size_t>> first_at;
  for (std::size_t c = 0; c < checkouts.size(); ++c)
    for (std::size_t i = 0; i < checkouts[c].moves.size(); ++i) {
      const git_files::TimedHeadMove& line = checkouts[c].moves[i];
      if (!checkout_reflogs::made_here(line.move.message) || !taken.count(line.move.to)) continue;
      if (!first || line.time < *first) {
        first = line.time;
        first_at = {c, i};
      }
    }
  std::vector<Untaken> out;
  if (!first) return out;  // no step took any commit the reflogs keep: none is named
  std::set<std::string> seen;
  for (std::size_t c = 0; c < checkouts.size(); ++c) {
    const std::vector<git_files::TimedHeadMove>& moves = checkouts[c].moves;
    std::size_t from = 0;
    if (first_at->first == c) from = first_at->second + 1;
    if (!claims[c].whole) {
      // Only what the record still remembers, from the oldest commit it names.
      std::size_t oldest = 0;
      while (oldest < moves.size() &&
             !(checkout_reflogs::made_here(moves[oldest].move.message) && claims[c].taken.count(moves[oldest].move.to)))
        ++oldest;
      if (oldest == moves.size()) continue;
      from = std::max(from, oldest + 1);
    }
    for (std::size_t i = from; i < moves.size(); ++i) {
      const git_files::TimedHeadMove& line = moves[i];
      if (!checkout_reflogs::made_here(line.move.message) || taken.count(line.move.to)) continue;
      // Another checkout's commit of murvel's first step's second may be
      // older: it is left alone.
      if (first_at->first != c && line.time <= *first) continue;
      if (seen.insert(line.move.to).second) out.push_back({line.move.to, c});
    }
  }
  return out;
}

const log::Logger& logger() {
  static const log::Logger instance("murvel.services.ungated_commit");
  return instance;
}

}  // namespace

std::vector<std::string> made_past_steps_lines(const CommitFacts& facts) {
  std::vector<std::string> lines;
  try {
    const std::optional<stdfs::path>& own = facts.gate_git_dir();
    if (!own) return lines;
    const std::vector<checkout_reflogs::Checkout> checkouts = checkout_reflogs::every_checkout(*own);
    if (checkouts.empty()) return lines;
    std::vector<handled_record::Claims> claims;
    for (const checkout_reflogs::Checkout& checkout : checkouts)
      claims.push_back(handled_record::claims_in(checkout.git_dir));
    const std::vector<Untaken> untaken = untaken_commits(checkouts, claims);
    if (untaken.empty()) return lines;
    // A commit whose git may still run may yet have its step: left to a
    // later run, as is every one when /proc cannot tell.
    const std::optional<std::vector<process_facts::LiveGit>> live = live_gits_here(checkouts);
    if (!live) return lines;
    std::error_code ec;
    for (const Untaken& made : untaken) {
      const checkout_reflogs::Checkout& checkout = checkouts[made.checkout];
      const bool own_checkout = stdfs::equivalent(checkout.git_dir, *own, ec);
      if (!own_checkout && checkout.root.empty()) continue;  // its pending file and copies cannot be found
      const CommitFacts other = own_checkout ? CommitFacts{} : CommitFacts::of(checkout.root);
      const CommitFacts& its = own_checkout ? facts : other;
      const stdfs::path& records = its.records();
      if (fs::present(paths::archived_attestation(records, made.commit)) ||
          attestation_log::logged_as_skipped(paths::log_jsonl(records), made.commit))
        continue;
      // A gate ran for it: the filing says what became of its attestation.
      if (gate_copy_waits(its, made.commit)) continue;
      const std::optional<double> written = git_files::loose_object_written(checkout.git_dir, made.commit);
      const auto maker = std::find_if(live->begin(), live->end(), [&](const process_facts::LiveGit& git) {
        return !written || git.began <= *written + kMakerSlack;
      });
      if (maker != live->end()) {
        logger().debug("Commit " + made.commit.substr(0, 12) + " left to a later run: a git process begun at " +
                       std::to_string(maker->began) + " in " + maker->folder.string() + " still runs");
        continue;
      }
      if (handled_record::take_telling_in(checkout.git_dir, made.commit) != handled_record::Taken::Mine) {
        logger().debug("Commit " + made.commit.substr(0, 12) + " told by another run");
        continue;
      }
      const std::string named =
          made.commit.substr(0, 12) +
          " was made while git ran none of murvel's blocks (the hooks it runs held none of them, or were switched "
          "off), or its post-commit step ended before it took it";
      if (attestation_filing::pending_attests(its, made.commit))
        lines.push_back("[murvel] Commit not gated: " + named +
                        ": no gate of murvel's checked the attestation of its change");
      else lines.push_back("[murvel] Commit not gated or recorded: " + named + ": it has no record");
    }
  } catch (const std::exception&) {
    // best-effort: what is not told now is told by a later run
  }
  return lines;
}

std::vector<NotGated> left_untold(const CommitFacts& facts) {
  std::vector<NotGated> left;
  try {
    std::optional<std::set<std::string>> git_made;  // the commits HEAD's reflog shows git made itself
    for (const std::string& commit : handled_record::untold_commits(facts)) {
      if (handled_record::take_telling(facts, commit) != handled_record::Taken::Mine) continue;
      // The filing says what became of the attestation a gate let through.
      if (gate_copy_waits(facts, commit)) continue;
      if (!git_made) {
        git_made.emplace();
        if (const std::optional<stdfs::path>& git_dir = facts.gate_git_dir())
          for (const git_files::TimedHeadMove& line : git_files::recent_head_moves_in(*git_dir))
            if (git_files::made_by_git_command(line.move.message)) git_made->insert(line.move.to);
      }
      left.push_back(NotGated{commit, git_made->count(commit) > 0, {}});
    }
  } catch (const std::exception&) {
    // best-effort: what is not told now stays for no one
  }
  return left;
}

}  // namespace murvel::ungated_commit
