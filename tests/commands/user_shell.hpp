// A user's shell for the commit road scenarios: a PATH on which `murvel` is
// the shipped binary, ahead of the system's tools, and real git run as a
// user runs it (never from a terminal, so murvel stays promptless).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "murvel/core/process.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/testing.hpp"

namespace murvel::testing {

// The first commit of a scenario's repository: a README.md.
inline void seed_commit(const GitRepo& repo) {
  repo.write("README.md", "seed\n");
  repo.commit_all("seed");
}

class UserShell {
 public:
  // `fixed_env`: variables every program run here gets, before the ones a
  // call adds.
  explicit UserShell(std::map<std::string, std::string> fixed_env = {}) : fixed_env_(std::move(fixed_env)) {
    std::filesystem::create_symlink(MURVEL_BINARY, bin_.path() / "murvel");
  }
  // Puts an executable shell script named `tool` on the PATH.
  void add_tool(const std::string& tool, const std::string& body) const {
    write_file(bin_.path() / tool, "#!/bin/sh\n" + body);
    std::filesystem::permissions(bin_.path() / tool, std::filesystem::perms::owner_all);
  }
  process::Result run(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                      const std::map<std::string, std::string>& env = {}, const std::string& input = "") const {
    process::Options options;
    options.pass_murvel_env = true;
    options.cwd = cwd.string();
    options.timeout = testing::PROGRAM_BOUND;
    options.input = input;  // never a terminal: murvel runs promptless
    options.env_set.emplace_back("PATH", bin_.path().string() + ":/usr/bin:/bin");
    for (const auto& [k, v] : fixed_env_) options.env_set.emplace_back(k, v);
    for (const char* who : {"GIT_AUTHOR_NAME", "GIT_COMMITTER_NAME"}) options.env_set.emplace_back(who, "Tess");
    for (const char* who : {"GIT_AUTHOR_EMAIL", "GIT_COMMITTER_EMAIL"})
      options.env_set.emplace_back(who, "tess@example.com");
    for (const auto& [k, v] : env) options.env_set.emplace_back(k, v);
    return process::run(argv, options);
  }
  process::Result murvel(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                         const std::map<std::string, std::string>& env = {}) const {
    std::vector<std::string> argv{"murvel"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd, env);
  }
  process::Result git(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                      const std::map<std::string, std::string>& env = {}) const {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv, cwd, env);
  }
  // `repo` seeded, then `murvel setup hooks` run in it.
  process::Result seed_with_hooks(const GitRepo& repo) const {
    seed_commit(repo);
    return murvel({"setup", "hooks"}, repo.root());
  }
  std::string head(const std::filesystem::path& cwd) const { return git({"rev-parse", "HEAD"}, cwd).out; }
  // Stages one new file and commits it; the result and whether HEAD moved.
  struct Commit {
    process::Result result;
    bool recorded = false;
    std::string all() const { return result.out + result.err; }
    // An unattested commit that murvel's gate stopped.
    bool gated() const {
      return !recorded && result.exit_code == 1 && all().find("attestation required") != std::string::npos;
    }
  };
  Commit commit(const std::filesystem::path& cwd, const std::string& file,
                const std::map<std::string, std::string>& env = {}) const {
    write_file(cwd / file, file + "\n");
    git({"add", file}, cwd);
    const std::string before = head(cwd);
    Commit c;
    c.result = git({"commit", "-q", "-m", "add " + file}, cwd, env);
    c.recorded = head(cwd) != before;
    return c;
  }
  // The doctor's row for `label`, as printed (one line of the table).
  std::string doctor_row(const std::filesystem::path& cwd, const std::string& label) const {
    process::Result r = murvel({"setup", "doctor"}, cwd);
    EXPECT_EQ(r.exit_code, 0);
    for (const auto& line : text_lines(r.out))
      if (line.find(label) != std::string::npos && line.find(label) < 8) return line;
    return "(no row " + label + ")\n" + r.out;
  }
  std::string doctor(const std::filesystem::path& cwd) const { return murvel({"setup", "doctor"}, cwd).out; }
  // An attestation of what is staged in `root` now, waiting for its commit.
  void attest_staged(const std::filesystem::path& root) const {
    const std::string hash = repository::staged_diff_digest(git({"diff", "--staged"}, root).out);
    write_file(root / ".murvel/.commit-attestation.yaml",
               "staged_diff_hash: " + hash +
                   "\ntimestamp: \"2026-02-11T12:00:00Z\"\nagent_model: m\nprovenance:\n  type: ad-hoc\n"
                   "task_type: feature\nrules:\n  checked: true\nchanges:\n"
                   "  architecture: {changed: false}\n  data_model: {changed: false}\n"
                   "  data_flows: {changed: false}\n  rules: {changed: false}\n"
                   "  capabilities: {changed: false}\n  surface_area: {changed: false}\n"
                   "  external_services: {changed: false}\n  tech_stack: {changed: false}\nsummary: s\n");
  }

 private:
  static std::vector<std::string> text_lines(const std::string& s) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < s.size()) {
      std::size_t nl = s.find('\n', at);
      if (nl == std::string::npos) nl = s.size();
      out.push_back(s.substr(at, nl - at));
      at = nl + 1;
    }
    return out;
  }
  TempDir bin_;
  std::map<std::string, std::string> fixed_env_;
};

}  // namespace murvel::testing
