// The ledger reads of the commit gate's milestone check in an agent
// environment, with many live ledgers (default 200 x 1000 records): the
// changes in flight (every ledger scanned for a seal), the armed test, the
// attested change's records and credited kinds, the refs of every other
// change in flight (the overlap scan), and the process section (chain
// verification) of the attested change, in that order and through the same
// calls as the gate. Each run happens in a fresh child process, so the cost
// of memory a run touches for the first time is counted as in a real commit.
//
// Usage: ledger_gate_bench [ledgers] [records] [mixed] [runs]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "bench_util.hpp"
#include "ledger_gen.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_seal.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

namespace {

struct Timings {
  double total, in_flight, attested, refs, section;
  std::size_t checksum;
};

// `streamed`: the attested change through the snapshot's milestone_rows and
// process_section instead of its whole records.
Timings gate_reads(const stdfs::path& root, bool streamed) {
  Timings t{};
  auto t0 = std::chrono::steady_clock::now();
  auto lap = [&t0] {
    auto now = std::chrono::steady_clock::now();
    double s = std::chrono::duration<double>(now - t0).count();
    t0 = now;
    return s;
  };
  murvel::ledger::LedgerSnapshot ledgers(root);
  std::vector<std::string> in_flight = ledgers.in_flight_slugs();
  bool armed = false;
  for (const auto& entry : stdfs::directory_iterator(paths::ledger_dir(root))) {
    std::string name = entry.path().filename().string();
    if (name.size() <= 6 || name.substr(name.size() - 6) != ".jsonl") continue;
    if (!ledgers.is_sealed(name.substr(0, name.size() - 6))) {
      armed = true;
      break;
    }
  }
  t.in_flight = lap();
  List records, rows;
  if (streamed) {
    rows = ledgers.milestone_rows("attested");
  } else {
    records = ledgers.read("attested");  // the gate keeps a copy
    rows = murvel::ledger::milestones(records);
  }
  std::set<std::string> credited = murvel::ledger::credited_kinds(rows);
  t.attested = lap();
  std::size_t refs = 0;
  for (const std::string& other : in_flight)
    if (other != "attested") refs += ledgers.milestone_refs(other).size();
  t.refs = lap();
  Value section = streamed ? ledgers.process_section("attested")
                           : murvel::ledger::derive_process_section(ledgers.read("attested"), "attested");
  t.section = lap();
  t.checksum = in_flight.size() * 1000000 + refs * 10 + credited.size() + armed +
               (section.get("ledger")->get("chain_verified")->truthy() ? 7 : 0);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int ledgers = argc > 1 ? std::atoi(argv[1]) : 200;
  const int records = argc > 2 ? std::atoi(argv[2]) : 1000;
  const bool mixed = argc > 3 && std::strcmp(argv[3], "mixed") == 0;
  const int runs = argc > 4 ? std::atoi(argv[4]) : 15;
  std::string tmpl = (stdfs::temp_directory_path() / "ledger-gate-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const stdfs::path root = tmpl;
  std::size_t bytes = bench::write_ledgers(root, ledgers, records, mixed);

  std::printf("%d ledgers x %d records%s, %.1f MB\n", ledgers, records, mixed ? " (mixed)" : "", bytes / 1e6);
  for (bool streamed : {false, true}) {
    std::vector<double> total, in_flight, attested, refs, section;
    std::size_t checksum = 0;
    for (int r = 0; r < runs; ++r) {
      int fds[2];
      if (::pipe(fds) != 0) return 1;
      pid_t pid = ::fork();
      if (pid == 0) {
        ::close(fds[0]);
        auto start = std::chrono::steady_clock::now();
        Timings t = gate_reads(root, streamed);
        t.total = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        ssize_t w = ::write(fds[1], &t, sizeof t);
        ::_exit(w == sizeof t ? 0 : 1);
      }
      ::close(fds[1]);
      Timings t{};
      ssize_t got = ::read(fds[0], &t, sizeof t);
      ::close(fds[0]);
      int status = 0;
      ::waitpid(pid, &status, 0);
      if (got != sizeof t || status != 0) return 1;
      total.push_back(t.total);
      in_flight.push_back(t.in_flight);
      attested.push_back(t.attested);
      refs.push_back(t.refs);
      section.push_back(t.section);
      checksum = t.checksum;
    }
    std::printf("%s (checksum %zu)\n", streamed ? "attested change streamed" : "as the gate reads today", checksum);
    std::printf("  gate ledger reads median %7.1f ms\n", bench::median(total) * 1e3);
    std::printf("    in flight/armed median %7.1f ms\n", bench::median(in_flight) * 1e3);
    std::printf("    attested change median %7.1f ms\n", bench::median(attested) * 1e3);
    std::printf("    overlap refs    median %7.1f ms\n", bench::median(refs) * 1e3);
    std::printf("    process section median %7.1f ms\n", bench::median(section) * 1e3);
  }
  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
