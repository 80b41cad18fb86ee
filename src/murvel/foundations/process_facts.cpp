#include "murvel/foundations/process_facts.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"

namespace murvel::process_facts {

namespace stdfs = std::filesystem;

bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 20 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<ProcStat> proc_stat(std::string_view pid) {
  if (!all_digits(pid)) return std::nullopt;
  std::optional<std::string> stat;
  try {
    stat = fs::read_prefix(stdfs::path("/proc") / std::string(pid) / "stat", 4096);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!stat) return std::nullopt;
  // The name stands in parentheses and may hold anything, parentheses too.
  const std::size_t open = stat->find('('), close = stat->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  std::vector<std::string> fields = text::split_ws(std::string_view(*stat).substr(close + 1));
  // The state, the parent, ... the start time (the 22nd field of the line).
  if (fields.size() < 20 || fields[0].size() != 1 || !all_digits(fields[1]) || !all_digits(fields[19]))
    return std::nullopt;
  ProcStat out;
  out.comm = stat->substr(open + 1, close - open - 1);
  out.state = fields[0][0];
  out.parent = std::strtol(fields[1].c_str(), nullptr, 10);
  out.start = fields[19];
  return out;
}

std::optional<std::string> process_start(const std::string& pid) {
  std::optional<ProcStat> stat = proc_stat(pid);
  return stat ? std::optional<std::string>(stat->start) : std::nullopt;
}

std::optional<std::string> pid_namespace() {
  std::error_code ec;
  const std::string link = stdfs::read_symlink("/proc/self/ns/pid", ec).string();
  const std::size_t open = link.find('['), close = link.rfind(']');
  if (ec || open == std::string::npos || close == std::string::npos || close <= open + 1) return std::nullopt;
  std::string number = link.substr(open + 1, close - open - 1);
  return all_digits(number) ? std::optional<std::string>(number) : std::nullopt;
}

std::optional<std::int64_t> boot_time() {
  std::optional<std::string> stat = fs::read_prefix("/proc/stat", 1 << 16);
  if (!stat) return std::nullopt;
  for (const std::string& line : text::split(*stat, "\n"))
    if (text::starts_with(line, "btime ")) return text::parse_int(text::strip(line.substr(6)));
  return std::nullopt;
}

std::optional<std::string> committing_git() {
  long pid = static_cast<long>(::getppid());
  for (int depth = 0; depth < 16 && pid > 1; ++depth) {
    std::optional<ProcStat> stat = proc_stat(std::to_string(pid));
    if (!stat) return std::nullopt;
    if (stat->comm == "git") return std::to_string(pid) + " " + stat->start;
    pid = stat->parent;
  }
  return std::nullopt;
}

namespace {

// When a process whose start /proc gives as `ticks` (clock ticks after boot)
// began, in seconds since the epoch: the boot clock, which /proc counts in,
// set against the wall clock now.
std::optional<double> began_at(const std::string& ticks) {
  const long per_second = ::sysconf(_SC_CLK_TCK);
  std::optional<std::int64_t> count = text::parse_int(ticks);
  timespec wall{}, boot{};
  if (per_second <= 0 || !count || ::clock_gettime(CLOCK_REALTIME, &wall) != 0 ||
      ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0)
    return std::nullopt;
  const auto seconds = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  return seconds(wall) - (seconds(boot) - static_cast<double>(*count) / static_cast<double>(per_second));
}

}  // namespace

std::optional<HookTimes> hook_times() {
  std::optional<ProcStat> child_stat = proc_stat(std::to_string(static_cast<long>(::getpid())));
  long pid = static_cast<long>(::getppid());
  for (int depth = 0; depth < 16 && pid > 1 && child_stat; ++depth) {
    std::optional<ProcStat> stat = proc_stat(std::to_string(pid));
    if (!stat) return std::nullopt;
    if (stat->comm == "git") {
      std::optional<double> git = began_at(stat->start), hook = began_at(child_stat->start);
      if (!git || !hook) return std::nullopt;
      return HookTimes{*git, *hook};
    }
    child_stat = std::move(stat);
    pid = child_stat->parent;
  }
  return std::nullopt;
}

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

namespace {

// git's own options that take the next word as their value.
constexpr std::array<std::string_view, 7> kWithValue = {"-c",          "-C",           "--git-dir",     "--work-tree",
                                                        "--namespace", "--config-env", "--super-prefix"};

// The value of the variable `name` in the environment of the process `pid`;
// nothing when it is not set or cannot be read.
std::optional<std::string> environment_value(long pid, std::string_view name) {
  std::optional<std::string> raw;
  try {
    raw = fs::read_prefix(stdfs::path("/proc") / std::to_string(pid) / "environ", 1 << 20);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!raw) return std::nullopt;
  const std::string wanted = std::string(name) + "=";
  for (const std::string& entry : text::split(*raw, std::string(1, '\0')))
    if (text::starts_with(entry, wanted)) return entry.substr(wanted.size());
  return std::nullopt;
}

}  // namespace

std::string git_subcommand(const std::vector<std::string>& argv) {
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

std::optional<std::vector<LiveGit>> live_committing_gits() {
  static constexpr std::array<std::string_view, 7> kCommitting = {"commit", "cherry-pick", "revert", "rebase",
                                                                  "pull",   "merge",       "am"};
  // Without /proc nothing can be told of any process.
  if (!proc_stat(std::to_string(static_cast<long>(::getpid())))) return std::nullopt;
  std::vector<LiveGit> out;
  struct Untold {
    std::string pid, start;
    LiveGit git;
  };
  std::vector<Untold> untold;
  std::error_code ec;
  for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string pid = it->path().filename().string();
    if (!all_digits(pid)) continue;
    std::optional<ProcStat> stat = proc_stat(pid);
    if (!stat || stat->comm != "git" || stat->state == 'Z' || stat->state == 'X') continue;
    const long number = std::strtol(pid.c_str(), nullptr, 10);
    std::error_code link_ec;
    stdfs::path folder = stdfs::read_symlink(stdfs::path("/proc") / pid / "cwd", link_ec);
    std::optional<std::vector<std::string>> argv = command_line(number);
    std::optional<double> began = began_at(stat->start);
    if (!argv || !began) {
      // A process that ends gives up its command line, then its folder,
      // some time before it is a zombie: looked at again below.
      untold.push_back({pid, stat->start, {began.value_or(0), link_ec ? stdfs::path() : folder, {}}});
      continue;
    }
    const std::string command = git_subcommand(*argv);
    if (std::find(kCommitting.begin(), kCommitting.end(), command) == kCommitting.end()) continue;
    LiveGit git{*began, {}, {}};
    if (!link_ec) {
      std::optional<std::string> named = environment_value(number, "GIT_DIR");
      // git's own options before its command: each -C is taken from the
      // folder the ones before it named; --git-dir outweighs GIT_DIR.
      for (std::size_t i = 1; i < argv->size(); ++i) {
        const std::string& word = (*argv)[i];
        if (word.empty() || word.front() != '-') break;
        if (text::starts_with(word, "--git-dir=")) named = word.substr(10);
        if (std::find(kWithValue.begin(), kWithValue.end(), word) == kWithValue.end() || i + 1 >= argv->size())
          continue;
        if (word == "-C") folder = (folder / (*argv)[i + 1]).lexically_normal();
        if (word == "--git-dir") named = (*argv)[i + 1];
        ++i;
      }
      git.folder = folder;
      if (named && !named->empty())
        git.git_dir = stdfs::path(*named).is_relative() ? (folder / *named).lexically_normal() : stdfs::path(*named);
    }
    out.push_back(std::move(git));
  }
  if (ec) return std::nullopt;
  // One that has not ended a little later, still not telling its command,
  // is taken as one that may commit, in the folder it runs in when that is
  // told.
  for (int wait = 0; wait < 10 && !untold.empty(); ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::erase_if(untold, [](const Untold& process) {
      std::optional<ProcStat> now = proc_stat(process.pid);
      return !now || now->start != process.start || now->state == 'Z' || now->state == 'X';
    });
  }
  for (Untold& process : untold) out.push_back(std::move(process.git));
  return out;
}

GitProcess git_process_state(std::string_view owner) {
  const std::vector<std::string> words = text::split_ws(owner);
  if (words.size() != 2 || !all_digits(words[0]) || !all_digits(words[1])) return GitProcess::Unknown;
  // Without /proc nothing can be told of any process.
  if (!proc_stat(std::to_string(static_cast<long>(::getpid())))) return GitProcess::Unknown;
  std::optional<ProcStat> stat = proc_stat(words[0]);
  // A process that ended but was not waited for yet is done all the same.
  if (!stat || stat->comm != "git" || stat->start != words[1] || stat->state == 'Z' || stat->state == 'X')
    return GitProcess::Ended;
  return GitProcess::Running;
}

}  // namespace murvel::process_facts
