// Many processes appending to one change's ledger at once: every record must
// land, the chain must verify (one record per seq), and the time under the
// lock must not grow with the ledger.
//
// Usage: ledger_writers_bench [writers] [appends each]   (default 16 x 1000)
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_read.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

// Forks the writers against one shared slug in a temporary root named after the parent's pid,
// waits for them all, then reads the ledger back and checks it in the parent. Children report back
// only through their exit status and the records they leave on disk. The exit code is 0 only when
// the chain verifies, no writer failed and the record count equals writers times appends.
int main(int argc, char** argv) {
  const int writers = argc > 1 ? std::atoi(argv[1]) : 16;
  const int each = argc > 2 ? std::atoi(argv[2]) : 1000;
  stdfs::path root = stdfs::temp_directory_path() / ("murvel-writers-" + std::to_string(::getpid()));
  stdfs::create_directories(root);

  int failed = 0;
  double t = bench::seconds([&] {
    std::vector<pid_t> children;
    for (int w = 0; w < writers; ++w) {
      pid_t pid = ::fork();
      // The child must leave through _exit: falling out of this block would let it continue the
      // loop and fork writers of its own.
      if (pid == 0) {
        try {
          for (int n = 0; n < each; ++n)
            murvel::ledger::append(root, "shared", "tool_event", Value(Dict{{"writer", w}, {"n", n}}),
                                   {.agent = "writer-" + std::to_string(w)});
        } catch (const std::exception& e) {
          std::fprintf(stderr, "writer %d: %s\n", w, e.what());
          ::_exit(1);
        }
        ::_exit(0);
      }
      children.push_back(pid);
    }
    for (pid_t pid : children) {
      int status = 0;
      ::waitpid(pid, &status, 0);
      // A writer killed by a signal has no exit status, so it counts as failed too.
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
  });

  List records = murvel::ledger::read(root, "shared");
  murvel::ledger::ChainCheck check = murvel::ledger::verify_chain(records);
  // The set collapses duplicates, so fewer distinct values than records means two records share a
  // seq.
  std::set<std::int64_t> seqs;
  for (const Value& r : records) seqs.insert(r.get("seq")->as_i64());
  // The per-append figure is wall time over the appends of all writers together, not one call's
  // latency: 16 x 1000 in 8 s prints 0.50 ms.
  std::printf(
      "%d writers x %d appends: %.2f s (%.2f ms per append), %zu records, %zu distinct seq, "
      "chain %s%s, %d writers failed\n",
      writers, each, t, 1000.0 * t / (writers * each), records.size(), seqs.size(),
      check.ok ? "verifies" : "BROKEN at seq ", check.ok ? "" : check.first_bad_seq.to_text().c_str(), failed);
  stdfs::remove_all(root);
  return check.ok && failed == 0 && records.size() == static_cast<std::size_t>(writers * each) ? 0 : 1;
}
