// Fixtures for the commit road tests: a configured repository with the hook
// scripts installed, a PATH with or without murvel, and attestation helpers.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/scripts.hpp"
#include "support/testing.hpp"

namespace murvel::testing {

namespace gate_stdfs = std::filesystem;

// The UTC time `hours` hours ago as "%Y-%m-%dT%H:%M:%SZ".
inline std::string iso_hours_ago(int hours) {
  std::time_t t = std::time(nullptr) - static_cast<std::time_t>(hours) * 3600;
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return buf;
}

// A directory of links to the tools the hook scripts may use; murvel is on it
// only when asked for, so "not installed" does not depend on the machine.
class ToolPath {
 public:
  explicit ToolPath(bool with_murvel) {
    for (const char* tool : {"bash", "sh", "git", "grep", "sed", "tr", "cut", "shasum", "sha256sum", "date", "cp", "rm",
                             "mkdir", "touch", "tail", "cat", "env", "flock"}) {
      if (auto found = process::which(tool)) gate_stdfs::create_symlink(*found, dir_.path() / tool);
    }
    if (with_murvel) gate_stdfs::create_symlink(MURVEL_BINARY, dir_.path() / "murvel");
  }
  std::string str() const { return dir_.path().string(); }
  void remove(const std::string& tool) const { gate_stdfs::remove(dir_.path() / tool); }
  // Puts an executable shell script named `tool` on the PATH.
  void add_script(const std::string& tool, const std::string& body) const {
    gate_stdfs::remove(dir_.path() / tool);
    write_file(dir_.path() / tool, "#!/bin/sh\n" + body);
    gate_stdfs::permissions(dir_.path() / tool, gate_stdfs::perms::owner_all);
  }
  // murvel that notes each start's arguments, a line each, in `log`.
  void add_recording_murvel(const gate_stdfs::path& log) const {
    add_script("murvel", "echo \"$*\" >> \"" + log.string() + "\"\nexec " + MURVEL_BINARY + " \"$@\"\n");
  }
  // murvel as a version before the hook modes: each of `options` is a usage
  // error.
  void add_murvel_without(const std::vector<std::string>& options) const {
    std::string body = "for a in \"$@\"; do\n  case \"$a\" in\n";
    for (const std::string& option : options)
      body += "    " + option + ") echo \"Error: No such option '" + option + "'.\" >&2; exit 2 ;;\n";
    body += "  esac\ndone\nexec " + std::string(MURVEL_BINARY) + " \"$@\"\n";
    add_script("murvel", body);
  }

 private:
  TempDir dir_;
};

// A git repository that uses murvel: a configuration file and, on request,
// the pre-commit and post-commit scripts wired as git hooks.
class GateRepo {
 public:
  explicit GateRepo(bool configured = true) {
    if (configured) repo.write(".murvel/.platform/config.yaml", "project_name: demo\n");
    repo.write("README.md", "seed\n");
    repo.commit_all("seed");
    // The seed is history made long before the test's commits, as a
    // checkout's is: no post-commit step takes it for a commit of its own
    // git's moment, however soon after it the test commits.
    for (const auto& entry : gate_stdfs::recursive_directory_iterator(repo.root() / ".git/objects"))
      if (entry.is_regular_file())
        gate_stdfs::last_write_time(entry.path(), entry.last_write_time() - std::chrono::hours(1));
  }

  // The scripts and murvel's blocks in the git hooks, as setup writes them.
  void install_hooks() const {
    repo.write("scripts/murvel-attestation-check.sh", scripts::attestation_pre_commit_script());
    repo.write("scripts/murvel-post-commit-upload.sh", scripts::post_commit_upload_script());
    installer::InstallResult result = installer::install_hooks(repo.root(), "bash scripts/murvel-attestation-check.sh",
                                                               "bash scripts/murvel-post-commit-upload.sh", {});
    if (result.pre_commit.status != installer::HookStatus::Installed ||
        result.post_commit.status != installer::HookStatus::Installed)
      throw std::runtime_error("git hooks not installed: " + result.pre_commit.message + "; " +
                               result.post_commit.message);
  }

  const gate_stdfs::path& root() const { return repo.root(); }

  // Runs a program in the repository root with PATH set to `path` and the
  // extra variables given.
  process::Result run(const std::vector<std::string>& argv, const ToolPath& path,
                      const std::map<std::string, std::string>& env = {}) const {
    process::Options options;
    options.pass_murvel_env = true;  // the test environment reaches murvel as a user's would
    options.cwd = repo.root().string();
    options.timeout = testing::PROGRAM_BOUND;
    options.env_set.emplace_back("PATH", path.str());
    for (const auto& [k, v] : env) options.env_set.emplace_back(k, v);
    std::vector<std::string> args = argv;
    if (args[0] == "git") args[0] = *process::which("git");
    return process::run(args, options);
  }

  process::Result commit(const ToolPath& path, const std::map<std::string, std::string>& env = {},
                         const std::string& message = "change") const {
    return run({"git", "commit", "-q", "-m", message}, path, env);
  }

  process::Result murvel(const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env = {}) const {
    RunOptions options;
    options.cwd = repo.root();
    options.env = env;
    return run_murvel(args, options);
  }

  void stage(const std::string& rel, const std::string& content) const {
    repo.write(rel, content);
    repo.git({"add", rel});
  }

  std::string staged_diff() const { return repo.git({"diff", "--staged"}); }
  // The hash the gates expect: CR LF turned into LF, a lone CR kept.
  std::string staged_hash() const { return repository::staged_diff_digest(staged_diff()); }
  std::string head() const { return repo.git({"rev-parse", "HEAD"}); }

  // A complete attestation for the given hash (no warnings beyond none).
  void write_attestation(const std::string& hash, const std::string& provenance_extra = "",
                         const std::string& extra = "", const std::string& provenance_type = "ad-hoc") const {
    repo.write(".murvel/.commit-attestation.yaml",
               "---\n"
               "staged_diff_hash: " +
                   hash +
                   "\n"
                   "timestamp: \"2026-02-11T12:00:00Z\"\n"
                   "agent_model: test-model\n"
                   "agent: claude-code\n"
                   "agent_provider: anthropic\n"
                   "agent_id: agent-1\n"
                   "agent_session_id: session-1\n"
                   "provenance:\n"
                   "  type: " +
                   provenance_type + "\n" + provenance_extra +
                   "task_type: feature\n"
                   "rules:\n"
                   "  checked: true\n"
                   "changes:\n"
                   "  architecture: {changed: false}\n"
                   "  data_model: {changed: false}\n"
                   "  data_flows: {changed: false}\n"
                   "  rules: {changed: false}\n"
                   "  capabilities: {changed: false}\n"
                   "  surface_area: {changed: false}\n"
                   "  external_services: {changed: false}\n"
                   "  tech_stack: {changed: false}\n" +
                   extra + "summary: A test change.\n---\n");
  }

  GitRepo repo;
};

inline std::string head_of(const GateRepo& g) { return text::strip(g.head()); }

// An attestation of what is staged now, with `note` to tell it apart.
inline void attest(const GateRepo& g, const std::string& note) {
  g.write_attestation(g.staged_hash(), "", "note: " + note + "\n");
}

// All a command said, on either stream.
inline std::string said_by(const process::Result& r) { return r.out + r.err; }

// How often `needle` stands in `haystack`.
inline int times_in(const std::string& haystack, const std::string& needle) {
  int n = 0;
  for (std::size_t at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) ++n;
  return n;
}

inline std::string archive_of(const std::string& commit) {
  return ".murvel/.platform/attestations/" + commit + ".yaml";
}

// The gate's copies still waiting in the checkout's git folder.
inline int copies_left(const GateRepo& g) {
  int n = 0;
  std::error_code ec;
  for (gate_stdfs::directory_iterator it(g.root() / ".git/murvel-attested.d", ec), end; !ec && it != end;
       it.increment(ec))
    if (it->path().extension() == ".yaml") ++n;
  return n;
}

// Log lines naming `commit`: all of them, and the skip lines among them.
inline std::pair<int, int> lines_for(const GateRepo& g, const std::string& commit) {
  int lines = 0, skips = 0;
  if (!g.repo.exists(".murvel/.platform/log.jsonl")) return {0, 0};
  for (const std::string& line : text::splitlines(g.repo.read(".murvel/.platform/log.jsonl"))) {
    if (line.empty()) continue;
    Value v = json::parse(line);
    const Value* c = v.get("commit");
    if (!c || c->to_text() != commit) continue;
    ++lines;
    if (const Value* e = v.get("event"); e && e->to_text() == "attestation_skipped") ++skips;
  }
  return {lines, skips};
}

// Adds `line` to murvel's hook `name`: right after its first line (before
// murvel's block), or at its end (after it).
inline void add_to_hook(const GateRepo& g, const std::string& name, const std::string& line, bool at_end) {
  const gate_stdfs::path hook = g.root() / ".git/hooks" / name;
  std::string body = read_file(hook);
  if (at_end) body += line + "\n";
  else body.insert(body.find('\n') + 1, line + "\n");
  write_file(hook, body);
}

// A hook line that waits while the file $<variable> is there, after leaving
// $<variable>.held.
inline std::string hold_line(const std::string& variable = "HOLD") {
  const std::string named = "\"$" + variable + "\"";
  return "if [ -n " + named + " ]; then : > \"$" + variable + ".held\"; while [ -e " + named + " ]; do " +
         process::which("sleep").value_or("sleep") + " 0.05; done; fi";
}

// Whether a hook holding hold_line() for `hold` reached it.
inline bool hold_reached(const gate_stdfs::path& hold) {
  const auto until = std::chrono::steady_clock::now() + PROGRAM_BOUND;
  while (!gate_stdfs::exists(hold.string() + ".held")) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits until the file system's clock, which dates git's objects, stands
// `gap` past the time `mark` was written: whatever is made after this is
// plainly later than all that came before the mark (a hook's start, a
// commit), on an idle machine as on a busy one.
inline void wait_clock_past(const gate_stdfs::path& mark,
                            std::chrono::milliseconds gap = std::chrono::milliseconds(250)) {
  auto written = [](const gate_stdfs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + file.string());
    return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  };
  const auto until = written(mark) + gap;
  const gate_stdfs::path probe = mark.string() + ".clock";
  for (;;) {
    write_file(probe, "");
    if (written(probe) >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  gate_stdfs::remove(probe);
}

// A program (a `git commit`) run in the background whose hook waits at
// hold_line(variable) while its hold file is there, until release().
class HeldCommit {
 public:
  HeldCommit(const GateRepo& g, const ToolPath& path, std::vector<std::string> args, const std::string& variable,
             std::map<std::string, std::string> env = {})
      : hold_(holds_.path() / variable) {
    write_file(hold_, "");
    env[variable] = hold_.string();
    thread_ = std::thread([this, &g, &path, args, env] { result_ = g.run(args, path, env); });
    reached_ = hold_reached(hold_);
  }
  HeldCommit(const HeldCommit&) = delete;
  HeldCommit& operator=(const HeldCommit&) = delete;
  ~HeldCommit() { release(); }
  // Whether the program reached its hold.
  bool reached() const { return reached_; }
  // The file its hook leaves on reaching the hold.
  gate_stdfs::path held() const { return hold_.string() + ".held"; }
  // Lets the hook go on, without waiting for the program (release() does).
  void let_go() const {
    std::error_code ec;
    gate_stdfs::remove(hold_, ec);
  }
  // Lets the hook go on and waits for the program: its output.
  const process::Result& release() {
    if (thread_.joinable()) {
      std::error_code ec;
      gate_stdfs::remove(hold_, ec);
      thread_.join();
    }
    return result_;
  }

 private:
  TempDir holds_;
  gate_stdfs::path hold_;
  std::thread thread_;
  process::Result result_;
  bool reached_ = false;
};

}  // namespace murvel::testing
