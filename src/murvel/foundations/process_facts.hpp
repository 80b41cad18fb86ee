// What /proc tells of the processes the commit road meets: a process's name,
// state, parent and start time, this process's pid namespace and the boot
// time, and from them the git process a hook runs under and whether it still
// runs. A pid alone names a process only while it lives (another may get it
// later); with its start time it names one process for good, and it is
// compared only within one pid namespace. Every answer is best-effort:
// nothing when /proc cannot tell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::process_facts {

// 1 to 20 ASCII digits: a pid or a start time as /proc and murvel's own files
// write them.
bool all_digits(std::string_view s);

// What /proc tells of one process: its name, state, parent and start time
// (clock ticks after boot, which tells it from a later process given the
// same pid).
struct ProcStat {
  std::string comm;
  char state = '?';
  long parent = 0;
  std::string start;
};
// Nothing for a pid that is not all_digits, a process that is gone, or a
// line that does not read as /proc writes it.
std::optional<ProcStat> proc_stat(std::string_view pid);
// The process's start in clock ticks since boot.
std::optional<std::string> process_start(const std::string& pid);
// The number of this process's pid namespace ("pid:[4026531836]").
std::optional<std::string> pid_namespace();
// When the system last booted (btime of /proc/stat), in seconds.
std::optional<std::int64_t> boot_time();

// The git process this process runs under: its nearest ancestor named
// "git" (a hook's git runs the hook through a shell or two), as
// "<pid> <start>"; nothing when /proc cannot tell or there is none (a
// command run by hand).
std::optional<std::string> committing_git();
// When the git process this process runs under (committing_git) and the
// hook it runs began, in seconds since the epoch (to within a clock tick):
// the hook is that git's child among this process's ancestors, or this
// process itself. Nothing when /proc cannot tell or there is no such git.
struct HookTimes {
  double git_began = 0;
  double hook_began = 0;
};
std::optional<HookTimes> hook_times();
// The words of a process's command line, as /proc gives them; nothing when
// /proc cannot tell.
std::optional<std::vector<std::string>> command_line(long pid);
// The command of a git command line (its words, as /proc gives them): the
// first word after git's own options ("-c name=value", "-C dir" and the
// like); empty when there is none.
std::string git_subcommand(const std::vector<std::string>& argv);

// A git process that may still make a commit and run its post-commit hook
// for it: one whose command commits (commit, cherry-pick, revert, rebase,
// pull, merge, am), when it began (seconds since the epoch, to within a
// clock tick), and the folders that tell which repository it works in: the
// folder it runs in (after its -C options) and the GIT_DIR of its
// environment; each empty when /proc does not tell it.
struct LiveGit {
  double began = 0;
  std::filesystem::path folder;
  std::filesystem::path git_dir;
};
// Every such git process that runs now, in this pid namespace; nothing when
// /proc cannot tell.
std::optional<std::vector<LiveGit>> live_committing_gits();

// Whether the git process an attempt names still runs. `Unknown` when /proc
// cannot tell (or the owner text is not "<pid> <start>").
enum class GitProcess { Running, Ended, Unknown };
GitProcess git_process_state(std::string_view owner);

}  // namespace murvel::process_facts
