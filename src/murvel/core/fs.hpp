// File helpers: whole-file reads, atomic replacement, modes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace murvel::fs {

namespace stdfs = std::filesystem;

// Whole file as bytes; throws std::system_error when it cannot be read.
std::string read(const stdfs::path& path);
// Nothing when the file is missing or unreadable.
std::optional<std::string> try_read(const stdfs::path& path);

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
// Appends in one write (O_APPEND). A symbolic link at `path` is refused
// (LinkRefusedError), never appended through: every file murvel appends to is
// its own, and a link there (a cloned repository can carry one) would
// otherwise make it write to whatever file the link names.
void append(const stdfs::path& path, std::string_view data, unsigned mode = 0644);

// A write refused because it would go through a symbolic link. what() is the
// whole message, meant for the user.
class LinkRefusedError : public std::system_error {
 public:
  explicit LinkRefusedError(std::string message)
      : std::system_error(std::make_error_code(std::errc::too_many_symbolic_link_levels)),
        message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Checks, without following links, the way from `root` down to `path` (which
// must lie below `root`): every existing component that is a symbolic link
// must lead to an existing place inside `root` (a link leading outside, a
// broken link or a loop is refused), and with `refuse_final_link` the last
// component must not be a link at all. The walk ends at the first component
// that does not exist. Throws LinkRefusedError naming `path` relative to
// `root` and the offending component.
void require_inside(const stdfs::path& root, const stdfs::path& path, bool refuse_final_link);

bool is_regular_file_nofollow(const stdfs::path& path);
bool is_symlink(const stdfs::path& path);

}  // namespace murvel::fs
