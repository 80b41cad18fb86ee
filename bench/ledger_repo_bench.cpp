// Fills a repository with live ledgers for bench/check_ledgers.sh (see
// ledger_gen.hpp): `ledgers` unsealed changes of `records` records each.
//
// Usage: ledger_repo_bench <repo root> [ledgers] [records] [mixed]   (default 200 x 1000)
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ledger_gen.hpp"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ledger_repo_bench <repo root> [ledgers] [records] [mixed]\n");
    return 2;
  }
  const int ledgers = argc > 2 ? std::atoi(argv[2]) : 200;
  const int records = argc > 3 ? std::atoi(argv[3]) : 1000;
  const bool mixed = argc > 4 && std::strcmp(argv[4], "mixed") == 0;
  std::size_t bytes = murvel::bench::write_ledgers(argv[1], ledgers, records, mixed);
  std::printf("%d ledgers x %d records, %.1f MB\n", ledgers, records, bytes / 1e6);
  return 0;
}
