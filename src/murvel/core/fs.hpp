// The one door to files: whole-file reads with a size bound, streaming opens,
// atomic replacement, appends, lock files, folders, removal and renaming.
//
// Confinement. A path that lies under a confinement root (the repository
// root, ~/.murvel; see add_root) or inside a `.murvel` folder (the root is then
// the folder that holds it) is resolved beneath that root without ever
// leaving it: on Linux with openat2(RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS)
// where the kernel has it, otherwise (and to name the culprit) by a walk that
// looks at each component without following it. A symbolic link on the way is
// followed only while it leads to an existing place inside the root; one that
// leads outside, is broken or loops is refused. Other paths are opened as
// given.
//
// Every open is non-blocking and checked with fstat before anything is read:
// a FIFO, socket or device (a link to /dev/zero, say) is refused, so no read
// hangs or grows without end, and whole-file reads stop at a size bound.
//
// Refusals. Each one is printed once per run as a warning naming the file and
// the link (warn_once), then either thrown as RefusedError (read, write_atomic,
// append, open_lock, ...) or, for the try_/open_regular forms, reported as
// "nothing there" so the run goes on.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace murvel::fs {

namespace stdfs = std::filesystem;

// Size bounds for whole-file reads, by kind of file.
inline constexpr std::size_t CONFIG_MAX = std::size_t{4} << 20;     // configuration, rules, attestation, state
inline constexpr std::size_t DOCUMENT_MAX = std::size_t{64} << 20;  // anything else read whole
inline constexpr std::size_t LOG_MAX = std::size_t{1} << 30;        // the attestation log when rewritten whole
// A line of a JSON-lines file (a ledger, the attestation log) longer than
// this is longer than any record murvel writes: it is damaged, and readers
// skip it in constant memory instead of holding it whole.
inline constexpr std::size_t RECORD_LINE_MAX = std::size_t{16} << 20;
// The one rule for a line too long, applied by every reader and writer of a
// ledger alike: its bytes before the line break number RECORD_LINE_MAX or more.
inline constexpr bool record_line_too_long(std::size_t length) { return length >= RECORD_LINE_MAX; }

// A file murvel refuses to touch: a link leading outside its root, broken or
// looping; something that is not a regular file where a file belongs; a file
// beyond its size bound. what() is the whole message, meant for the user.
class RefusedError : public std::system_error {
 public:
  RefusedError(std::string message, std::errc code = std::errc::too_many_symbolic_link_levels)
      : std::system_error(std::make_error_code(code)), message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};
// The older name, kept for the writers that catch link refusals.
using LinkRefusedError = RefusedError;

// Registers `root` (made absolute) as a confinement root for the rest of the
// run. The root itself may be a link; everything below it stays below it.
void add_root(const stdfs::path& root);
// The confinement root of `path`, if it has one.
std::optional<stdfs::path> root_of(const stdfs::path& path);

// Prints `message` as a warning unless it was printed already in this run.
void warn_once(const std::string& message);

// Whole file as bytes; throws std::system_error when it cannot be read and
// RefusedError when the door refuses it (see above).
std::string read(const stdfs::path& path, std::size_t limit = DOCUMENT_MAX);
// Nothing when the file is missing, unreadable or refused.
std::optional<std::string> try_read(const stdfs::path& path, std::size_t limit = DOCUMENT_MAX);
// Whole file as bytes when `path` is a regular file; nothing when it is
// missing, refused, or a FIFO, socket, device or directory. Other errors
// throw std::system_error.
std::optional<std::string> read_regular(const stdfs::path& path, std::size_t limit = DOCUMENT_MAX);
// A read-only descriptor on the regular file at `path` for streaming readers
// (ledgers, logs, transcripts): -1 when it is missing, refused or not a
// regular file. Other errors throw std::system_error. The caller closes it.
int open_regular(const stdfs::path& path);
// At most the first `limit` bytes of the regular file at `path`; nothing when
// it is missing, refused or not a regular file.
std::optional<std::string> read_prefix(const stdfs::path& path, std::size_t limit);
// Where the file open on `fd` stands, as one text: device, inode, size,
// change time (which every write moves and no user can set back) and a hash
// of its last 512 bytes. Two equal marks mean the file was not written in
// between. `path` only names the file in errors; throws std::system_error.
std::string file_mark(int fd, const stdfs::path& path);
// The mark of the regular file at `path`; nothing when open_regular gives none.
std::optional<std::string> file_mark(const stdfs::path& path);
// What says a whole file's bytes are the ones seen before: what stat says of
// it (device, inode, size, modification and change times, in nanoseconds) and
// the SHA-256 of all its bytes, empty when they cannot be read (nothing may be
// taken as unchanged then). Where file_mark hashes a tail so that a growing
// log stays cheap to mark, this hashes every byte: for a small file whose
// derived form must never outlive a same-size rewrite. The stat fields are
// those of the file whose bytes were hashed. None when `path` does not exist;
// throws std::system_error when it cannot be examined.
struct FileStamp {
  unsigned long long dev = 0, ino = 0, size = 0;
  long long mtime_ns = 0, ctime_ns = 0;
  std::string digest;
  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> file_stamp(const stdfs::path& path);

// Owns a file descriptor: closes it (when there is one) when it goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now so that a failing close (deferred write errors) is reported.
  int close();

 private:
  int fd_;
};

struct WriteOptions {
  // Mode of a newly created file; an existing file keeps its mode unless
  // `force_mode` is set.
  unsigned mode = 0644;
  bool force_mode = false;
  bool make_parents = true;
  bool fsync = false;
  // The first `copy_length` bytes of the file open on `copy_fd` go ahead of
  // what the producer writes, copied by the kernel (shared blocks where the
  // file system can).
  int copy_fd = -1;
  std::int64_t copy_length = 0;
};

// Removes the temporary files write_atomic left in `dir` for any file when
// its writer was killed between naming the file and renaming it over its
// target, by the rule it applies to its own target's (the writer's process
// gone, or the older naming untouched for a while; never one younger than a
// minute). For a folder whose files are each written once, where no later
// write of the same file would remove them, and for a caller that tells what
// a later write would remove without a word. With `names`, only the
// temporaries of the files whose names it accepts are looked at. Returns how
// many were removed; best effort.
std::size_t remove_stale_temporaries_in(const stdfs::path& dir,
                                        const std::function<bool(std::string_view)>& names = {});

// Writes a temporary file in the same directory and renames it over `path`,
// so readers see the old or the new content, never a mix. Symbolic links at
// `path` are replaced by a regular file, never written through.
void write_atomic(const stdfs::path& path, std::string_view data, const WriteOptions& options = {});
// The same for content handed over a piece at a time: `produce` calls `put`
// for each piece, so the content is never held whole. An error of `produce`
// leaves the old file in place and reaches the caller.
using Producer = std::function<void(const std::function<void(std::string_view)>& put)>;
void write_atomic(const stdfs::path& path, const Producer& produce, const WriteOptions& options = {});
// Truncates and rewrites the file in place (no temporary file), creating it
// with mode 0666 less the umask. With `follow_links` false a symbolic link at
// `path` makes the open fail (ELOOP) instead of being written through; with
// it true a link is followed only while it stays inside the root. A file with
// several hard links is written through all of them: this is for a file the
// user owns whose links are meant to stay shared (an instruction file).
void write_in_place(const stdfs::path& path, std::string_view data, bool follow_links = true);
// What append does with a file that has more than one name (hard links): an
// append through one name writes to every other, one outside the repository
// included, so it is never made.
enum class HardLinks {
  // murvel's own files (its log, a ledger, the attention list, markers):
  // their content is first copied into a new file of murvel's own at `path`
  // (atomically, keeping the mode), which takes the append; the other names
  // keep what they held. Said once per run, naming the file.
  copy,
  // A file murvel only adds a line to (git's info/exclude): refused
  // (RefusedError, told once per run naming the file), the file untouched.
  refuse,
};
// Appends in one write (O_APPEND). A symbolic link at `path` is refused
// (RefusedError), never appended through: every file murvel appends to is
// its own, and a link there (a cloned repository can carry one) would
// otherwise make it write to whatever file the link names. A file with
// several hard links is never appended through either (see HardLinks).
// With `force_mode` an existing file is narrowed to `mode` before the write.
void append(const stdfs::path& path, std::string_view data, unsigned mode = 0644, bool force_mode = false,
            HardLinks hard_links = HardLinks::copy);
// A read-write descriptor on the lock file at `path`, created (mode 0666 less
// the umask) when missing, with its folders. Anything else standing there (a
// link, a FIFO, an empty folder) is replaced by a lock file under a lock on
// the folder, which is waited for until `deadline` at most; when it stays
// locked that long (any process may hold it), RefusedError names what stands
// there. A folder with something in it is refused. A lock file with several
// hard links is used as it stands: nothing is ever written into a lock file,
// only locked. The caller closes it.
int open_lock(const stdfs::path& path, std::chrono::steady_clock::time_point deadline);
// A read-write descriptor on a new owner-only file in the folder `dir` (made
// when missing) that has no name: it is gone when the descriptor closes, a
// crash included. Scratch space for what should not be held in memory. The
// caller closes it.
int open_scratch(const stdfs::path& dir);
// Writes all of `data` to the file open on `fd`; `path` names it in errors.
// Throws std::system_error.
void write_fd(int fd, std::string_view data, const stdfs::path& path);
// The folder and its missing parents, created beneath the root.
void create_directories(const stdfs::path& path);
// The one folder `path` (its parent must exist), made with `mode` less the
// umask: true when made, false when a folder is there already (an existing
// folder keeps its mode).
bool create_directory(const stdfs::path& path, unsigned mode);
// A new folder of its own (0700) in `base`, named `prefix` and six random
// characters, for scratch work that must not happen in a repository. Throws
// std::system_error.
stdfs::path make_private_dir(const stdfs::path& base, std::string_view prefix);
// Removes the file, empty folder or link at `path` (a link itself, never what
// it names); false when nothing was there. Folders on the way are checked.
bool remove(const stdfs::path& path);
// Removes `path` and, for a real folder, everything in it (links inside are
// removed, never followed).
void remove_all(const stdfs::path& path);
// Renames within one root; the folders on both ways are checked (the folder
// of `to` is made when missing).
void rename(const stdfs::path& from, const stdfs::path& to);

// Sets the mode of the file or folder at `path` (a link there is refused,
// never followed; folders on the way are checked); false when nothing is
// there.
bool set_mode(const stdfs::path& path, unsigned mode);

// The same, with failures (refusals included) in `ec` instead of thrown.
void create_directories(const stdfs::path& path, std::error_code& ec) noexcept;
bool remove(const stdfs::path& path, std::error_code& ec) noexcept;
void remove_all(const stdfs::path& path, std::error_code& ec) noexcept;
void rename(const stdfs::path& from, const stdfs::path& to, std::error_code& ec) noexcept;
bool set_mode(const stdfs::path& path, unsigned mode, std::error_code& ec) noexcept;

// The place `path` names once the links on it that stay beneath its root are
// followed (`path` itself when it has no root, or when something on the way is
// missing). A link leading outside, broken or looping is refused
// (RefusedError, told once): for writers that keep a user's link in place and
// write the file it names.
stdfs::path resolve_inside(const stdfs::path& path);

// Checks, without following links, the way from `root` down to `path` (which
// must lie below `root`): every existing component that is a symbolic link
// must lead to an existing place inside `root` (a link leading outside, a
// broken link or a loop is refused), and with `refuse_final_link` the last
// component must not be a link at all. The walk ends at the first component
// that does not exist. Throws RefusedError naming `path` relative to `root`
// and the offending component.
void require_inside(const stdfs::path& root, const stdfs::path& path, bool refuse_final_link);

bool is_regular_file_nofollow(const stdfs::path& path);
bool is_symlink(const stdfs::path& path);
// An entry of any kind (a file, a folder, a link, dangling or not, a FIFO...)
// is at `path`, links not followed; false when nothing is there or when it
// cannot be told (a folder on the way unreadable, say). Never throws.
bool present(const stdfs::path& path) noexcept;

}  // namespace murvel::fs
