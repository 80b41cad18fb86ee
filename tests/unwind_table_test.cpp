// Every frame description of the programs the suite runs is reachable through
// the unwinder's search table, so no exception thrown through their code ends
// in std::terminate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/unwind_table.hpp"

namespace murvel::testing {
namespace {

std::string read_binary(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// MURVEL_UNWIND_CHECK_BINARY names another program to check instead of the
// shipped one (an older build, another link).
TEST(UnwindTable, EveryFrameEntryIsReachable) {
  std::vector<std::string> binaries = {MURVEL_BINARY, MURVEL_CRASH_TEST_BINARY};
  if (const char* other = std::getenv("MURVEL_UNWIND_CHECK_BINARY")) binaries = {other};
  for (const auto& binary : binaries) {
    SCOPED_TRACE(binary);
    UnwindTableReport report = check_unwind_table(binary);
    EXPECT_GT(report.entries.size(), 1000u);
    EXPECT_GT(report.table_rows, 1000u);
    std::string hidden;
    for (const auto& h : report.hidden) hidden += describe(h) + "\n";
    EXPECT_EQ(report.hidden.size(), 0u) << report.entries.size() << " FDEs (" << report.empty_entries
                                        << " of no length), " << report.table_rows
                                        << " search table rows; FDEs the table does not reach:\n"
                                        << hidden;
  }
}

// The check sees what the unwinder sees: a search table whose row for one
// function leads to the FDE of the function before it (as when two FDEs start
// at one address and the linker keeps the wrong one) hides that function.
TEST(UnwindTable, ReportsAnEntryTheTableDoesNotLeadTo) {
  std::string image = read_binary(MURVEL_BINARY);
  UnwindTableReport clean = check_unwind_table_image(image);
  ASSERT_EQ(clean.hidden.size(), 0u);
  ASSERT_GT(clean.table_rows, 100u);
  // Row 50 becomes a copy of row 49: still sorted, but the FDE of row 50 is
  // no longer found from its own code.
  uint64_t row = 50;
  uint64_t at = clean.table_file_offset + row * clean.row_size;
  image.replace(at, clean.row_size, image, at - clean.row_size, clean.row_size);
  UnwindTableReport broken = check_unwind_table_image(image);
  ASSERT_EQ(broken.hidden.size(), 1u);
  const HiddenFrameEntry& h = broken.hidden[0];
  ASSERT_TRUE(h.found.has_value());
  EXPECT_LT(h.found->begin, h.entry.begin);
  EXPECT_EQ(h.address, h.entry.begin);
  EXPECT_NE(describe(h).find("the search table leads to the FDE at"), std::string::npos) << describe(h);

  // A row that leads into the middle of an FDE, or no ELF file at all, is
  // an error rather than a clean report.
  std::string shifted = read_binary(MURVEL_BINARY);
  uint32_t entry;
  std::memcpy(&entry, shifted.data() + at + clean.row_size / 2, sizeof entry);
  entry += 4;
  std::memcpy(shifted.data() + at + clean.row_size / 2, &entry, sizeof entry);
  EXPECT_THROW(check_unwind_table_image(shifted), std::runtime_error);
  EXPECT_THROW(check_unwind_table_image("#!/bin/sh\n"), std::runtime_error);
}

}  // namespace
}  // namespace murvel::testing
