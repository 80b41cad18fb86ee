// The change-ledger reader: every view of a ledger (records, milestones, the
// one-pass digest, the chain check, the derived process section) over bytes a
// damaged or hostile ledger file can hold.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "murvel/core/fs.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_read.hpp"
#include "murvel/services/ledger_seal.hpp"

namespace {

const std::filesystem::path& repo() {
  static const std::filesystem::path root = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "murvel-ledger-fuzz-XXXXXX").string();
    if (!::mkdtemp(dir.data())) std::abort();
    return std::filesystem::path(dir);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::filesystem::path ledger = murvel::paths::ledger_jsonl(repo(), "fuzz");
  murvel::fs::write_atomic(ledger, std::string(reinterpret_cast<const char*>(data), size));
  murvel::List records = murvel::ledger::read(repo(), "fuzz");
  murvel::List milestones = murvel::ledger::read_milestones(repo(), "fuzz");
  murvel::ledger::LedgerDigest digest = murvel::ledger::digest(repo(), "fuzz");
  // The one-pass views agree with the whole read.
  if (digest.records != static_cast<std::int64_t>(records.size())) std::abort();
  if (milestones.size() != digest.milestones.size()) std::abort();
  try {
    (void)murvel::ledger::verify_chain(records);
    (void)murvel::ledger::derive_process_section(records, "fuzz");
  } catch (const std::exception&) {
    // Errors the contracts name reach the caller.
  }
  return 0;
}
