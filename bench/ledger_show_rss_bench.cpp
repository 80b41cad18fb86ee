// Peak memory and time of `murvel ledger show --verify --limit 1` on a large
// change ledger: the view reads the ledger a record at a time, so its memory
// stays the same whatever the ledger's size. Each row writes a fresh
// repository with one change whose ledger holds that many chained records
// (about 450 bytes each), runs the built binary in it and reads its max RSS
// from wait4 (through this program run again with --measure, so that the
// generator's memory is not counted in the child's figure).
//
// Usage: ledger_show_rss_bench [records ...]   (default 100000 750000)
//        ledger_show_rss_bench --keep N        writes one repository of N
//        records, prints its path and keeps it (for /usr/bin/time -v).
// MURVEL_BINARY names another murvel binary to measure.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_chain.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

extern char** environ;

namespace {

constexpr const char* kSlug = "big-change";

// A repository holding one change ledger of `records` chained records,
// written a line at a time.
stdfs::path write_repository(long records) {
  std::string tmpl = (stdfs::temp_directory_path() / "ledger-show-rss-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) std::exit(2);
  const stdfs::path root = tmpl;
  if (std::system(("git init -q '" + root.string() + "'").c_str()) != 0) std::exit(2);
  const stdfs::path ledger = paths::ledger_jsonl(root, kSlug);
  stdfs::create_directories(ledger.parent_path());
  FILE* f = std::fopen(ledger.c_str(), "w");
  if (!f) std::exit(2);
  std::string prev = "genesis";
  for (long n = 1; n <= records; ++n) {
    Dict data;
    const bool milestone = n % 100 == 0;
    if (milestone) {
      data.set("kind", "tests-run");
      data.set("evidence", Dict{{"cmd", "make test"}, {"exit", 0}});
    } else {
      data.set("tool", "Edit");
      data.set("file_path", "src/module_" + std::to_string(n % 37) + "/file_" + std::to_string(n) + ".ts");
      data.set("summary", "replaced the body of a function with a shorter one");
    }
    Dict rec;
    rec.set("seq", static_cast<std::int64_t>(n));
    rec.set("ts", "2026-03-01T09:15:42Z");
    rec.set("session_id", "0b7f4c1e-2d3a-4b5c-8d9e-0f1a2b3c4d5e");
    rec.set("agent", "claude-code");
    rec.set("event", milestone ? "milestone" : "tool_event");
    rec.set("data", Value(std::move(data)));
    rec.set("provenance", "self");
    rec.set("prev_hash", prev);
    prev = ledger::detail::record_hash(rec);
    rec.set("hash", prev);
    const std::string line = json::compact(Value(std::move(rec))) + "\n";
    std::fwrite(line.data(), 1, line.size(), f);
  }
  std::fclose(f);
  return root;
}

struct Row {
  int exit_code = -1;
  double max_rss_mb = 0;
  double seconds = 0;
};

Row run_show(const stdfs::path& repo) {
  const std::string self = stdfs::read_symlink("/proc/self/exe").string();
  const std::string figures = (repo / ".git" / "figures").string();
  std::vector<std::string> args = {self,       "--measure", figures,  bench::murvel_binary().string(),
                                   "ledger",   "show",      "--slug", kSlug,
                                   "--verify", "--limit",   "1"};
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, repo.c_str());
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  Row row;
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  if (posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ) != 0) return row;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return row;
  row.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long kb = 0;
  FILE* f = std::fopen(figures.c_str(), "r");
  if (!f || std::fscanf(f, "%d %ld", &row.exit_code, &kb) != 2) row.exit_code = -1;
  if (f) std::fclose(f);
  row.max_rss_mb = static_cast<double>(kb) / 1024.0;
  return row;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 3 && std::string(argv[1]) == "--measure") return bench::measure(argv[2], argv + 3);
  if (argc == 3 && std::string(argv[1]) == "--keep") {
    std::printf("%s\n", write_repository(std::atol(argv[2])).c_str());
    return 0;
  }
  std::vector<long> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
  if (sizes.empty()) sizes = {100000, 750000};
  std::printf("%-10s %10s %10s %10s\n", "records", "ledger MB", "max RSS MB", "seconds");
  for (long records : sizes) {
    const stdfs::path repo = write_repository(records);
    const double mb = static_cast<double>(stdfs::file_size(paths::ledger_jsonl(repo, kSlug))) / (1024.0 * 1024.0);
    const Row row = run_show(repo);
    if (row.exit_code != 0) std::printf("%-10ld exit %d\n", records, row.exit_code);
    else std::printf("%-10ld %10.1f %10.1f %10.2f\n", records, mb, row.max_rss_mb, row.seconds);
    std::error_code ec;
    stdfs::remove_all(repo, ec);
  }
  return 0;
}
