#include "murvel/foundations/git_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <system_error>
#include <utility>
#include <vector>

#include "murvel/core/deadline.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/git_run.hpp"

namespace murvel::git_files {

namespace {

// What is read of HEAD's reflog at first for its last line (two hashes, an
// identity, a date and the first line of a commit message): more is read,
// doubling, while the last line does not start within it, up to
// kReflogLineMax.
constexpr std::size_t kReflogTail = 8192;

// The longest last line of a reflog that is read whole (a commit's one-line
// subject may be as long as its author likes). A longer one is not read:
// the reflog is then taken to tell nothing (head_moves_untold).
constexpr std::size_t kReflogLineMax = std::size_t{1} << 20;

// How much of HEAD's reflog is read for the amends among its latest lines:
// a few hundred lines, far more than the moves that the commits of the
// window take (commits, checkouts, resets).
constexpr std::size_t kReflogAmendsTail = 65536;

}  // namespace

bool is_object_name(std::string_view s) {
  if (s.size() != 40 && s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

bool is_lower_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return !s.empty();
}

std::optional<std::string> read_tail(const stdfs::path& path, std::size_t limit, bool& whole) {
  int fd = fs::open_regular(path);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> out;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    auto size = static_cast<std::size_t>(st.st_size);
    std::size_t want = std::min(size, limit);
    whole = want == size;
    std::string buf(want, '\0');
    std::size_t got = 0;
    while (got < want) {
      ssize_t n = ::pread(fd, buf.data() + got, want - got, static_cast<off_t>(size - want + got));
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == want) out = std::move(buf);
  }
  ::close(fd);
  return out;
}

std::optional<stdfs::path> plain_git_dir(const stdfs::path& root) {
  for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE"})
    if (std::getenv(name)) return std::nullopt;
  stdfs::path git_dir = root / ".git";
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(git_dir, ec))) return std::nullopt;
  return git_dir;
}

std::optional<stdfs::path> gate_git_dir(const stdfs::path& root) {
  if (std::optional<stdfs::path> plain = plain_git_dir(root)) return plain;
  if (std::getenv("GIT_COMMON_DIR") || std::getenv("GIT_WORK_TREE")) return std::nullopt;
  try {
    const stdfs::path dot_git = root / ".git";
    if (!fs::is_regular_file_nofollow(dot_git)) return std::nullopt;
    std::optional<std::string> content = fs::read_prefix(dot_git, 4096);
    constexpr std::string_view prefix = "gitdir: ";
    if (!content || !text::starts_with(*content, prefix)) return std::nullopt;
    stdfs::path dir(text::strip(content->substr(prefix.size())));
    if (dir.empty()) return std::nullopt;
    if (dir.is_relative()) dir = root / dir;
    dir = dir.lexically_normal();
    if (!dir.has_filename()) dir = dir.parent_path();
    std::error_code ec;
    // A worktree's own folder, as `git worktree add` makes it: a real
    // folder under <common>/worktrees, naming its common folder.
    if (dir.parent_path().filename() != "worktrees" || !stdfs::is_directory(stdfs::symlink_status(dir, ec)) ||
        !fs::is_regular_file_nofollow(dir / "commondir"))
      return std::nullopt;
    // ... whose common folder it names holds it.
    std::optional<std::string> common_text = fs::read_prefix(dir / "commondir", 4096);
    if (!common_text) return std::nullopt;
    stdfs::path common(text::strip(*common_text));
    if (common.empty()) return std::nullopt;
    if (common.is_relative()) common = dir / common;
    if (!stdfs::equivalent(common / "worktrees" / dir.filename(), dir, ec) || ec) return std::nullopt;
    // git names that folder in GIT_DIR for the hooks it runs there.
    if (const char* named = std::getenv("GIT_DIR")) {
      stdfs::path env_dir(named);
      if (env_dir.is_relative()) env_dir = root / env_dir;
      if (!stdfs::equivalent(env_dir, dir, ec) || ec) return std::nullopt;
    }
    return dir;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<stdfs::path> shared_exclude_file(const stdfs::path& root) {
  if (std::optional<stdfs::path> plain = plain_git_dir(root)) return *plain / "info" / "exclude";
  // A worktree's folder is <common>/worktrees/<name>.
  if (std::optional<stdfs::path> own = gate_git_dir(root)) return own->parent_path().parent_path() / "info" / "exclude";
  try {
    std::optional<std::string> named =
        git_run::output({"rev-parse", "--git-path", "info/exclude"}, root, deadline::clamp(std::chrono::seconds(30)));
    if (!named || named->empty() || named->find('\n') != std::string::npos) return std::nullopt;
    const stdfs::path file(*named);
    return file.is_relative() ? root / file : file;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool is_plain_ref_name(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/' || name.back() == '.' || name.front() == '.' ||
      name.find("..") != std::string_view::npos || name.find("//") != std::string_view::npos ||
      name.find("/.") != std::string_view::npos || name.find("@{") != std::string_view::npos ||
      text::ends_with(name, ".lock"))
    return false;
  for (char c : name) {
    auto b = static_cast<unsigned char>(c);
    if (b <= ' ' || b == 0x7F || std::string_view("\\~^:?*[").find(c) != std::string_view::npos) return false;
  }
  return true;
}

namespace {

// Git follows at most this many symbolic refs in a row.
constexpr int kMaxSymrefDepth = 5;

// The object name `ref` (a full name, "refs/heads/main") has in
// packed-refs, read a block at a time: a repository with many refs never
// has the whole file in memory. A peeled line ("^<name>") belongs to the
// tag before it and is skipped.
std::optional<std::string> packed_ref(const stdfs::path& git_dir, std::string_view ref) {
  int fd = fs::open_regular(git_dir / "packed-refs");
  if (fd < 0) return std::nullopt;
  std::optional<std::string> found;
  std::string pending;
  char buf[65536];
  auto take = [&](std::string_view line) {
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(space + 1) != ref) return false;
    std::string_view name = line.substr(0, space);
    if (is_object_name(name)) found = std::string(name);
    return true;  // the first entry of the name decides, as in git
  };
  bool done = false;
  while (!done) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (take(std::string_view(pending).substr(start, nl - start))) {
        done = true;
        break;
      }
    }
    pending.erase(0, start);
    // A line longer than any ref line is not one; drop what was read of it.
    if (pending.size() > 8192) pending.clear();
  }
  if (!done && !pending.empty()) take(pending);
  ::close(fd);
  return found;
}

}  // namespace

std::optional<std::string> head_commit(const stdfs::path& root) try {
  std::optional<stdfs::path> git_dir = plain_git_dir(root);
  if (!git_dir) return std::nullopt;
  // As git resolves HEAD: a file holding an object name (detached), or
  // "ref: <name>", followed through symbolic refs; each ref a loose file
  // under the git folder or, when there is none, an entry of packed-refs.
  std::string ref = "HEAD";
  for (int depth = 0; depth <= kMaxSymrefDepth; ++depth) {
    std::error_code ec;
    const stdfs::path loose = *git_dir / ref;
    const stdfs::file_status status = stdfs::symlink_status(loose, ec);
    if (stdfs::exists(status)) {
      // A loose ref git would not read as one (a folder, a link): ask git.
      if (!stdfs::is_regular_file(status)) return std::nullopt;
      std::optional<std::string> content = fs::read_prefix(loose, 1024);
      if (!content || content->empty() || content->back() != '\n') return std::nullopt;
      content->pop_back();
      if (is_object_name(*content)) return content;
      constexpr std::string_view prefix = "ref: ";
      if (!text::starts_with(*content, prefix)) return std::nullopt;
      ref = content->substr(prefix.size());
      if (!text::starts_with(ref, "refs/") || !is_plain_ref_name(ref)) return std::nullopt;
      continue;
    }
    if (ref == "HEAD") return std::nullopt;
    // An unborn branch is in neither place: nothing.
    return packed_ref(*git_dir, ref);
  }
  return std::nullopt;
} catch (const std::exception&) {
  return std::nullopt;  // unreadable: the caller asks git
}

std::optional<std::string> head_ref_in(const stdfs::path& git_dir) try {
  std::optional<std::string> content = fs::read_prefix(git_dir / "HEAD", 1024);
  if (!content || content->empty() || content->back() != '\n') return std::nullopt;
  content->pop_back();
  if (is_object_name(*content)) return std::string("HEAD");
  constexpr std::string_view prefix = "ref: refs/heads/";
  if (!text::starts_with(*content, prefix) || !is_plain_ref_name(std::string_view(*content).substr(prefix.size())))
    return std::nullopt;
  return content->substr(std::string_view("ref: ").size());
} catch (const std::exception&) {
  return std::nullopt;
}

namespace {

// The last `want` bytes or more of the reflog at `log`: read further back,
// doubling, until the last line starts within them (a line end precedes it,
// or they are the whole file), but no further than kReflogLineMax. A tail
// that still starts inside its last line holds no whole line.
std::optional<std::string> reflog_tail(const stdfs::path& log, std::size_t want, bool& whole) {
  const std::size_t cap = std::max(want, kReflogLineMax);
  for (std::size_t limit = want;; limit = std::min(limit * 2, cap)) {
    std::optional<std::string> tail = read_tail(log, limit, whole);
    if (!tail || whole) return tail;
    std::string_view body = *tail;
    if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    if (body.find('\n') != std::string_view::npos || limit >= cap) return tail;
  }
}

// What the last line of HEAD's reflog in `git_dir` holds: the line, or why
// there is none.
enum class LastLine { Read, Absent, TooLong, Unreadable };
LastLine last_reflog_line(const stdfs::path& git_dir, std::string& line) {
  const stdfs::path log = git_dir / "logs" / "HEAD";
  std::error_code ec;
  if (!stdfs::exists(stdfs::symlink_status(log, ec))) return LastLine::Absent;
  bool whole = false;
  std::optional<std::string> tail = reflog_tail(log, kReflogTail, whole);
  if (!tail) return LastLine::Unreadable;
  if (tail->empty()) return LastLine::Absent;  // no move written yet
  if (tail->back() != '\n') return LastLine::Unreadable;
  tail->pop_back();
  const std::size_t start = tail->rfind('\n');
  if (start == std::string::npos && !whole) return LastLine::TooLong;
  line = tail->substr(start == std::string::npos ? 0 : start + 1);
  return LastLine::Read;
}

}  // namespace

std::optional<HeadMove> last_head_move_in(const stdfs::path& git_dir) {
  std::string text;
  if (last_reflog_line(git_dir, text) != LastLine::Read) return std::nullopt;
  std::string_view line = text;
  std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return std::nullopt;
  std::size_t second = line.find(' ', first + 1);
  std::size_t tab = line.find('\t');
  if (second == std::string_view::npos || tab == std::string_view::npos || tab < second) return std::nullopt;
  HeadMove move{std::string(line.substr(0, first)), std::string(line.substr(first + 1, second - first - 1)),
                std::string(line.substr(tab + 1))};
  if (!is_object_name(move.from) || !is_object_name(move.to)) return std::nullopt;
  return move;
}

bool head_moves_untold(const stdfs::path& git_dir) {
  std::string line;
  const LastLine last = last_reflog_line(git_dir, line);
  return last == LastLine::Absent || last == LastLine::TooLong;
}

bool made_by_git_commit(std::string_view message) {
  if (text::starts_with(message, "commit")) return true;
  const std::size_t colon = message.find(": ");
  return colon != std::string_view::npos && text::ends_with(message.substr(0, colon), " (reword)");
}

bool made_by_git_command(std::string_view message) {
  const std::size_t colon = message.find(": ");
  if (colon == std::string_view::npos) return false;
  const std::string_view action = message.substr(0, colon);
  if (action == "revert" || action == "cherry-pick") return true;
  // `git commit` names itself, whatever it was asked ("commit (amend)",
  // "commit (cherry-pick)" after a conflict): its pre-commit hook ran.
  if (text::starts_with(action, "commit")) return false;
  const std::size_t open = action.rfind(" (");
  if (open == std::string_view::npos || open == 0 || action.back() != ')') return false;
  const std::string_view step = action.substr(open + 2, action.size() - open - 3);
  static constexpr std::array<std::string_view, 7> kSteps = {"pick",  "reword", "edit",    "squash",
                                                             "fixup", "merge",  "continue"};
  for (std::string_view known : kSteps)
    if (step == known) return true;
  return false;
}

std::optional<std::string> index_tree(const stdfs::path& root) {
  try {
    std::optional<std::string> tree = git_run::output({"write-tree"}, root, std::chrono::seconds(30));
    if (!tree || !is_object_name(*tree)) return std::nullopt;
    return tree;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<HeadShape> head_shape(const stdfs::path& root) {
  try {
    std::optional<std::string> out =
        git_run::output({"rev-parse", "HEAD", "HEAD^{tree}", "HEAD^@"}, root, std::chrono::seconds(30));
    if (!out) return std::nullopt;
    std::vector<std::string> lines = text::split(*out, "\n");
    if (lines.size() < 2) return std::nullopt;
    for (const std::string& line : lines)
      if (!is_object_name(line)) return std::nullopt;
    HeadShape shape{lines[0], lines[1], std::vector<std::string>(lines.begin() + 2, lines.end())};
    return shape;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> replacement_of(const stdfs::path& root, const std::vector<std::string>& recent,
                                          const std::string& replaced, const std::string& tree) {
  if (!is_object_name(replaced)) return std::nullopt;
  std::vector<std::vector<std::string>> holding;  // the commits holding `tree`, newest first
  for (const std::string& line : recent) {
    std::vector<std::string> words = text::split_ws(line);
    if (words.size() < 2 || !is_object_name(words[0])) continue;
    if (words[0] == replaced) return std::nullopt;  // still on the branch: not replaced
    if (tree.empty() || words[1] == tree) holding.push_back(std::move(words));
  }
  if (holding.empty()) return std::nullopt;
  const std::optional<std::string> listed = git_run::output(
      {"--no-replace-objects", "log", "--no-walk", "--format=%P", replaced, "--"}, root, std::chrono::seconds(30));
  if (!listed) return std::nullopt;  // git could not tell
  const std::vector<std::string> parents = text::split_ws(*listed);
  for (const std::vector<std::string>& words : holding)
    if (std::vector<std::string>(words.begin() + 2, words.end()) == parents) return words[0];
  return std::nullopt;
}

namespace {

// The amends among the latest lines of the reflog at `log`, added to `amends`
// (a later line for the same commit wins). False when there is no such
// regular file to read.
bool amends_in_reflog(const stdfs::path& log, std::map<std::string, std::string>& amends) {
  bool whole = false;
  std::optional<std::string> tail = reflog_tail(log, kReflogAmendsTail, whole);
  if (!tail) return false;
  std::vector<std::string> lines = text::split(*tail, "\n");
  // A tail that starts mid-line: its first piece is no whole line; the last
  // piece is whatever follows the last line end.
  if (!lines.empty()) lines.pop_back();
  for (std::size_t i = whole ? 0 : 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    const std::size_t first = line.find(' ');
    const std::size_t tab = line.find('\t');
    if (first == std::string_view::npos || tab == std::string_view::npos || tab < first) continue;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || second > tab) continue;
    const std::string from(line.substr(0, first)), to(line.substr(first + 1, second - first - 1));
    if (!is_object_name(from) || !is_object_name(to) || !text::starts_with(line.substr(tab + 1), "commit (amend): "))
      continue;
    amends[to] = from;  // a later line for the same commit wins
  }
  return true;
}

}  // namespace

std::map<std::string, std::string> recent_amends_in(const stdfs::path& git_dir) {
  std::map<std::string, std::string> amends;
  amends_in_reflog(git_dir / "logs" / "HEAD", amends);
  return amends;
}

std::optional<std::map<std::string, std::string>> branch_amends_in(const stdfs::path& common_dir,
                                                                   std::string_view branch) {
  if (!is_plain_ref_name(branch)) return std::nullopt;
  std::map<std::string, std::string> amends;
  if (!amends_in_reflog(common_dir / "logs" / "refs" / "heads" / std::string(branch), amends)) return std::nullopt;
  return amends;
}

std::map<std::string, std::string> every_branch_amends_in(const stdfs::path& common_dir) {
  std::map<std::string, std::string> amends;
  const stdfs::path logs = common_dir / "logs" / "refs" / "heads";
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(logs, ec))) return amends;
  // Links are neither followed into nor read (read_tail opens regular files only).
  for (stdfs::recursive_directory_iterator it(logs, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) amends_in_reflog(it->path(), amends);
  return amends;
}

std::optional<double> loose_object_written(const stdfs::path& git_dir, std::string_view name) {
  if (!is_object_name(name) || std::getenv("GIT_OBJECT_DIRECTORY")) return std::nullopt;
  // A linked worktree's folder is <common>/worktrees/<name> (gate_git_dir).
  std::error_code ec;
  const stdfs::path common = stdfs::exists(git_dir / "commondir", ec) ? git_dir.parent_path().parent_path() : git_dir;
  const stdfs::path object = common / "objects" / std::string(name.substr(0, 2)) / std::string(name.substr(2));
  struct stat st {};
  if (::lstat(object.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::vector<TimedHeadMove> recent_head_moves_in(const stdfs::path& git_dir) {
  std::vector<TimedHeadMove> moves;
  bool whole = false;
  std::optional<std::string> tail = reflog_tail(git_dir / "logs" / "HEAD", kReflogAmendsTail, whole);
  if (!tail) return moves;
  std::vector<std::string> lines = text::split(*tail, "\n");
  if (!lines.empty()) lines.pop_back();  // what follows the last line end
  for (std::size_t i = whole ? 0 : 1; i < lines.size(); ++i) {
    // "<from> <to> <name> <<email>> <time> <zone>\t<message>"
    std::string_view line = lines[i];
    const std::size_t tab = line.find('\t');
    if (tab == std::string_view::npos) continue;
    const std::vector<std::string> words = text::split(std::string(line.substr(0, tab)), " ");
    if (words.size() < 4 || !is_object_name(words[0]) || !is_object_name(words[1])) continue;
    std::optional<std::int64_t> time = text::parse_int(words[words.size() - 2]);
    if (!time) continue;
    moves.push_back({HeadMove{words[0], words[1], std::string(line.substr(tab + 1))}, *time});
  }
  return moves;
}

}  // namespace murvel::git_files
