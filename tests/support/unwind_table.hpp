// Reads an executable's unwind information (.eh_frame and its search table
// .eh_frame_hdr) and finds the frame entries an unwinder cannot reach.
//
// The unwinder finds a code address's frame description through the sorted
// table in .eh_frame_hdr: the last row whose start is not above the address,
// then that row's entry must cover the address. A description the table does
// not lead to (two entries start at one address and the table keeps the other)
// is never found, and an exception thrown through its code ends in
// std::terminate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace murvel::testing {

struct FrameEntry {
  uint64_t offset = 0;  // of the entry within .eh_frame
  uint64_t begin = 0;   // first code address it describes
  uint64_t length = 0;  // bytes of code it describes
};

struct HiddenFrameEntry {
  FrameEntry entry;
  uint64_t address = 0;  // a code address of the entry the table does not lead to it from
  // The entry the table leads to from that address (none when the address
  // lies before the first row), and the function symbols at the entry's start.
  std::optional<FrameEntry> found;
  std::vector<std::string> functions;
};

struct UnwindTableReport {
  std::vector<FrameEntry> entries;  // every frame description entry, in .eh_frame order
  uint64_t table_rows = 0;          // rows of the .eh_frame_hdr search table
  uint64_t table_file_offset = 0;   // where its first row lies in the file
  uint64_t row_size = 0;            // bytes of one row
  std::vector<HiddenFrameEntry> hidden;
  size_t empty_entries = 0;  // entries that describe no code (never needed)
};

// Throws std::runtime_error when the file is no 64-bit little-endian ELF
// executable with both sections, or when they are malformed.
UnwindTableReport check_unwind_table(const std::string& elf_path);
UnwindTableReport check_unwind_table_image(const std::string& image);

// One line per hidden entry: its code range, the function names and what the
// table gives instead.
std::string describe(const HiddenFrameEntry& hidden);

}  // namespace murvel::testing
