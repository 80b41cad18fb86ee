#include "murvel/services/ungated_commit.hpp"

#include <unistd.h>

#include <array>
#include <exception>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/process_facts.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_log.hpp"

namespace murvel::ungated_commit {

namespace stdfs = std::filesystem;

bool detail::made_by_git_command(std::string_view message) {
  const std::size_t colon = message.find(": ");
  if (colon == std::string_view::npos) return false;
  const std::string_view action = message.substr(0, colon);
  if (action == "revert" || action == "cherry-pick") return true;
  // `git commit` names itself, whatever it was asked ("commit (amend)",
  // "commit (cherry-pick)" after a conflict): its pre-commit hook ran.
  if (text::starts_with(action, "commit")) return false;
  const std::size_t open = action.rfind(" (");
  if (open == std::string_view::npos || open == 0 || action.back() != ')') return false;
  const std::string_view step = action.substr(open + 2, action.size() - open - 3);
  static constexpr std::array<std::string_view, 7> kSteps = {"pick",  "reword", "edit",    "squash",
                                                             "fixup", "merge",  "continue"};
  for (std::string_view known : kSteps)
    if (step == known) return true;
  return false;
}

std::string detail::git_subcommand(const std::vector<std::string>& argv) {
  // git's own options that take the next word as their value.
  static constexpr std::array<std::string_view, 7> kWithValue = {
      "-c", "-C", "--git-dir", "--work-tree", "--namespace", "--config-env", "--super-prefix"};
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (word.empty() || word.front() != '-') return word;
    for (std::string_view option : kWithValue)
      if (word == option) {
        ++i;
        break;
      }
  }
  return "";
}

namespace {

// The words of a process's command line, as /proc gives them.
std::optional<std::vector<std::string>> command_line(long pid) {
  std::optional<std::string> raw;
  try {
    raw = fs::read_prefix(stdfs::path("/proc") / std::to_string(pid) / "cmdline", 1 << 16);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!raw || raw->empty()) return std::nullopt;
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < raw->size()) {
    std::size_t end = raw->find('\0', at);
    if (end == std::string::npos) end = raw->size();
    words.push_back(raw->substr(at, end - at));
    at = end + 1;
  }
  return words;
}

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
      std::optional<std::vector<std::string>> argv = command_line(pid);
      if (!argv) return std::nullopt;
      OwnGit own{detail::git_subcommand(*argv), std::nullopt};
      std::optional<process_facts::ProcStat> parent = process_facts::proc_stat(std::to_string(stat->parent));
      if (parent && parent->comm == "git") {
        std::optional<std::vector<std::string>> parent_argv = command_line(stat->parent);
        own.started_by = parent_argv ? detail::git_subcommand(*parent_argv) : "";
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
bool runs_under_own_git_commit() {
  std::optional<OwnGit> own = own_git();
  return own && own->command == "commit" && !own->started_by;
}

// Whether the git process this step runs under is one of git's commands
// that commit without the pre-commit hook, or a `git commit` one of them
// started: where HEAD's reflog does not name the move, this tells it.
bool runs_under_committing_command() {
  std::optional<OwnGit> own = own_git();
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

}  // namespace

std::optional<std::string> made_by_git(const CommitFacts& facts) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir) return std::nullopt;
    std::optional<git_files::HeadMove> move = git_files::last_head_move_in(*git_dir);
    if (!move) {
      // No reflog that names the move: the git command the step runs under
      // names it.
      if (!git_files::head_moves_untold(*git_dir) || !runs_under_committing_command()) return std::nullopt;
      return head_of(facts);
    }
    if (!detail::made_by_git_command(move->message)) return std::nullopt;
    std::optional<std::string> head = head_of(facts);
    if (!head || *head != move->to) return std::nullopt;
    if (runs_under_own_git_commit()) return std::nullopt;
    return head;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<NotGated> not_gated(const CommitFacts& facts) {
  if (std::optional<std::string> made = made_by_git(facts)) return NotGated{*made, true};
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir || !process_facts::committing_git() || !runs_under_own_git_commit()) return std::nullopt;
    std::optional<git_files::HeadMove> move = git_files::last_head_move_in(*git_dir);
    // Without a reflog that names the move, the commit of the `git commit`
    // the step runs under is HEAD.
    if (move ? !text::starts_with(move->message, "commit") : !git_files::head_moves_untold(*git_dir))
      return std::nullopt;
    // From the files, else from git: a linked worktree's HEAD names a ref
    // of the main folder.
    std::optional<std::string> head = head_of(facts);
    if (!head || (move && *head != move->to)) return std::nullopt;
    // A checkout murvel does not gate is not said to be ungated.
    std::optional<stdfs::path> main = repository::main_checkout_of(facts.root);
    if (!repository::local_config_exists(facts.root) && !(main && fs::present(paths::config_yaml(*main))))
      return std::nullopt;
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

}  // namespace murvel::ungated_commit
