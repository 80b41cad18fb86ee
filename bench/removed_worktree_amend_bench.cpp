// The search for the copies a removed linked worktree's gate kept, as a
// sync in the main checkout makes it, against the number of branches of the
// repository: the worktree's gate kept a copy on its commit, a hooks-off
// `git commit --amend` replaced that commit, then the worktree was removed.
// Every other branch has a reflog of `lines` lines (400 by default, about
// 64 kB) and its ref packed, as `git gc` leaves them (with --loose, a file
// each, which the `git log --all` of the search then reads). For each count the
// table gives the median time of the search and the bytes and read calls of
// one search (/proc/self/io: murvel's own, and those of the git processes it
// starts and waits for). The search must find the amend at every count.
//
// Usage: removed_worktree_amend_bench [--lines N] [--loose] [branches...]   (default 2 50 500 5000)
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/foundations/paths.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

namespace {

// `git <args>` in `cwd`; its output, trimmed. Throws when git fails.
std::string git(const stdfs::path& cwd, std::vector<std::string> args) {
  args.insert(args.begin(),
              {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.com", "-c", "core.hooksPath=/dev/null"});
  process::Options options;
  options.cwd = cwd.string();
  process::Result result = process::run(args, options);
  if (!result.ok()) throw std::runtime_error("git " + args[7] + " failed: " + result.err);
  return text::strip(result.out);
}

// Bytes and read calls of this process so far.
struct Io {
  long long bytes = 0;
  long long calls = 0;
};
Io io_now() {
  std::ifstream in("/proc/self/io");
  Io io;
  std::string key;
  long long value = 0;
  while (in >> key >> value) {
    if (key == "rchar:") io.bytes = value;
    if (key == "syscr:") io.calls = value;
  }
  return io;
}

// `lines` reflog lines of commits made on `commit`, each about 160 bytes.
std::string filler_reflog(const std::string& commit, int lines) {
  std::ostringstream out;
  for (int i = 0; i < lines; ++i)
    out << commit << ' ' << commit << " Bench Author <bench@example.com> " << 1700000000 + i
        << " +0000\tcommit: work item " << i << " of the branch, a message of ordinary length\n";
  return out.str();
}

struct Fixture {
  stdfs::path base;
  stdfs::path main;
  std::string amend;
};

// The main checkout with murvel's configuration, the removed worktree's copy
// and its amend on branch `feature`, and `branches` branches in all.
Fixture make_fixture(int branches, int lines, bool loose) {
  std::string tmpl = (stdfs::temp_directory_path() / "murvel-amend-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  Fixture f{tmpl, stdfs::path(tmpl) / "main", ""};
  stdfs::create_directories(f.main);
  git(f.main, {"init", "-q", "-b", "main"});
  fs::write_atomic(paths::config_yaml(f.main), "project_id: null\n");  // not committed
  fs::write_atomic(f.main / "README", "bench\n");
  git(f.main, {"add", "README"});
  git(f.main, {"commit", "-q", "-m", "start"});
  const std::string base_commit = git(f.main, {"rev-parse", "HEAD"});

  const stdfs::path wt = f.base / "feature";
  git(f.main, {"worktree", "add", "-q", wt.string(), "-b", "feature"});
  fs::write_atomic(wt / "feature.txt", "feature\n");
  git(wt, {"add", "feature.txt"});
  git(wt, {"commit", "-q", "-m", "feature"});
  fs::write_atomic(wt / "more.txt", "more\n");
  git(wt, {"add", "more.txt"});
  const index_snapshot::GateView view{git(wt, {"rev-parse", "HEAD"}), git(wt, {"write-tree"})};
  gate_copies::keep_attested_copy(commit_facts::CommitFacts::of(wt), "summary: more\n", "bench-hash", view);
  git(wt, {"commit", "-q", "--amend", "-m", "feature, more"});
  f.amend = git(wt, {"rev-parse", "HEAD"});
  git(f.main, {"worktree", "remove", wt.string()});

  const stdfs::path git_dir = f.main / ".git";
  for (int b = 2; b < branches; ++b) {
    const std::string name = "topic-" + std::to_string(b);
    fs::write_atomic(git_dir / "refs/heads" / name, base_commit + "\n");
    fs::write_atomic(git_dir / "logs/refs/heads" / name, filler_reflog(base_commit, lines));
  }
  if (!loose) git(f.main, {"pack-refs", "--all"});
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  int lines = 400;
  bool loose = false;
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--lines" && i + 1 < argc) lines = std::atoi(argv[++i]);
    else if (std::string(argv[i]) == "--loose") loose = true;
    else counts.push_back(std::atoi(argv[i]));
  }
  if (counts.empty()) counts = {2, 50, 500, 5000};
  std::printf("removed worktree's copy, amend search: %d reflog lines a branch, refs %s\n", lines,
              loose ? "loose" : "packed");
  std::printf("%9s %12s %12s %10s\n", "branches", "median ms", "MB read", "reads");
  int failures = 0;
  for (int branches : counts) {
    Fixture f = make_fixture(branches, lines, loose);
    const commit_facts::CommitFacts facts = commit_facts::CommitFacts::of(f.main);
    std::vector<gate_copies::RemovedWorktreeCopy> found;
    const Io before = io_now();
    found = gate_copies::removed_worktree_copies(facts);
    const Io after = io_now();
    const double ms = bench::median_of(5, [&] { found = gate_copies::removed_worktree_copies(facts); }) * 1e3;
    const bool ok = found.size() == 1 && found[0].copy.commit == f.amend;
    failures += ok ? 0 : 1;
    std::printf("%9d %12.1f %12.2f %10lld%s\n", branches, ms, (after.bytes - before.bytes) / 1e6,
                after.calls - before.calls, ok ? "" : "   (the amend was not found)");
    stdfs::remove_all(f.base);
  }
  return failures == 0 ? 0 : 1;
}
