// File helpers: whole-file reads, atomic replacement, modes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace murvel::fs {

namespace stdfs = std::filesystem;

// Whole file as bytes; throws std::system_error when it cannot be read.
std::string read(const stdfs::path& path);
// Nothing when the file is missing or unreadable.
std::optional<std::string> try_read(const stdfs::path& path);
// Whole file as bytes when `path` is a regular file (a symbolic link to one
// is followed); nothing when it is missing or is a FIFO, socket, device or
// directory. The open never blocks, so a FIFO put in a store's place cannot
// hang the reader. Other errors throw std::system_error.
std::optional<std::string> read_regular(const stdfs::path& path);
// The same on an open descriptor that read_regular's open gave: -1 when the
// file is missing or not regular (for readers that want only part of a file).
int open_regular(const stdfs::path& path);

struct WriteOptions {
  // Mode of a newly created file; an existing file keeps its mode unless
  // `force_mode` is set.
  unsigned mode = 0644;
  bool force_mode = false;
  bool make_parents = true;
  bool fsync = false;
};

// Writes a temporary file in the same directory and renames it over `path`,
// so readers see the old or the new content, never a mix. Symbolic links at
// `path` are replaced by a regular file, never written through.
void write_atomic(const stdfs::path& path, std::string_view data, const WriteOptions& options = {});
// Truncates and rewrites the file in place (no temporary file), creating it
// with mode 0666 less the umask. With `follow_links` false a symbolic link at
// `path` makes the open fail (ELOOP) instead of being written through.
void write_in_place(const stdfs::path& path, std::string_view data, bool follow_links = true);
// Appends in one write (O_APPEND).
void append(const stdfs::path& path, std::string_view data, unsigned mode = 0644);

bool is_regular_file_nofollow(const stdfs::path& path);
bool is_symlink(const stdfs::path& path);

}  // namespace murvel::fs
