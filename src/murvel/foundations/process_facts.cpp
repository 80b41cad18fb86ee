#include "murvel/foundations/process_facts.hpp"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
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
