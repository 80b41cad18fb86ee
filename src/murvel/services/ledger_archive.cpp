#include "murvel/services/ledger_archive.hpp"

#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <vector>

#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/loop.hpp"
#include "murvel/services/sync_diagnostics.hpp"

namespace murvel::ledger_archive {

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

// How long the post-commit step waits for a ledger's lock before it leaves
// the segment live for a later step (shortened by the run's time budget).
constexpr std::chrono::milliseconds SEGMENT_LOCK_WAIT{10000};

// Moves a change's file into the archive: a rename, or, where the archive
// lies on another file system (a worktree kept elsewhere than its main
// checkout), a copy made whole before the original goes.
void move_into_archive(const stdfs::path& from, const stdfs::path& to) {
  try {
    fs::rename(from, to);
    return;
  } catch (const std::system_error& error) {
    if (error.code() != std::errc::cross_device_link) throw;
  }
  fs::Fd source(fs::open_regular(from));
  struct stat st {};
  if (source.get() < 0 || ::fstat(source.get(), &st) != 0)
    throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + from.string());
  fs::WriteOptions options;
  options.make_parents = false;
  options.mode = st.st_mode & 07777;
  options.force_mode = true;
  options.copy_fd = source.get();
  options.copy_length = static_cast<std::int64_t>(st.st_size);
  fs::write_atomic(to, fs::Producer([](const std::function<void(std::string_view)>&) {}), options);
  fs::remove(from);
}

// The change an attestation completes: the slug of its `process` section,
// else its first change-spec slug; empty when it names none.
std::string attested_slug(const Dict& parsed) {
  std::string slug;
  if (const Value* process = parsed.get(attestation_fields::PROCESS); process && process->is_dict()) {
    if (const Value* named = process->get(attestation_fields::PROCESS_SLUG); named && named->truthy())
      slug = named->is_str() ? named->as_str() : named->to_text();
  }
  if (slug.empty()) {
    std::vector<std::string> slugs = repository::extract_change_spec_slugs(Value(parsed));
    if (!slugs.empty()) slug = slugs.front();
  }
  return slug;
}

// Whether the ledger at `ledger` holds the record whose hash is `head` (as
// its own hash).
bool ledger_holds(const stdfs::path& ledger, const std::string& head) {
  const std::string own = ledger::own_hash_text(head);
  bool found = false;
  try {
    attestation_log::for_each_log_line(ledger, [&](std::string_view line) {
      if (!found && line.find(own) != std::string_view::npos) found = true;
    });
  } catch (const std::exception&) {
    return false;
  }
  return found;
}

// A marker names the commits whose segments the live ledger still owes, one
// a line, oldest first; a few commits take a few hundred bytes.
constexpr std::size_t MARKER_MAX = 64 * 1024;

// The commits the marker of `slug` names (well-formed ones only, each once),
// oldest first.
std::vector<std::string> marker_commits(const stdfs::path& marker) {
  std::vector<std::string> out;
  std::optional<std::string> text = fs::read_prefix(marker, MARKER_MAX);
  if (!text) return out;
  for (const std::string& line : text::split(*text, "\n")) {
    std::string commit(text::strip(line));
    if (attestation_log::is_valid_commit_hash(commit) && std::find(out.begin(), out.end(), commit) == out.end())
      out.push_back(std::move(commit));
  }
  return out;
}

// Writes the marker of `slug` naming `commits`, or removes it when there are none.
void write_marker(const stdfs::path& repo_root, const std::string& slug, const std::vector<std::string>& commits) {
  const stdfs::path marker = paths::unmoved_ledger(repo_root, slug);
  if (commits.empty()) {
    std::error_code ec;
    fs::remove(marker, ec);
    return;
  }
  std::string text;
  for (const std::string& commit : commits) text += commit + "\n";
  fs::write_atomic(marker, text);
}

// A commit the live ledger owes its segment to, and the head record that
// commit's archived `process` section names (none when it names none).
struct Owed {
  std::string commit;
  std::optional<std::string> head;
};

// Whether the live ledger of `slug` provably owes `commit` its segment: the
// commit's archived attestation completes this change, the commit has no
// segment yet (one is never replaced), and the live ledger still holds the
// head record that the archived `process` section names (when it names one).
std::optional<Owed> owed_to(const stdfs::path& repo_root, const stdfs::path& attestations_dir, const std::string& slug,
                            const std::string& commit) {
  if (fs::present(attestations_dir / paths::archived_ledger_name(commit))) return std::nullopt;
  std::optional<std::string> archived =
      fs::read_regular(attestations_dir / paths::archived_attestation_name(commit), fs::CONFIG_MAX);
  if (!archived) return std::nullopt;
  const Dict parsed = attestation::parse_attestation_yaml(*archived);
  if (attested_slug(parsed) != slug) return std::nullopt;
  const Value* process = parsed.get(attestation_fields::PROCESS);
  const Value* ledger = process && process->is_dict() ? process->get("ledger") : nullptr;
  const Value* head = ledger && ledger->is_dict() ? ledger->get("head") : nullptr;
  Owed owed{commit, std::nullopt};
  if (head && head->is_str()) {
    if (!ledger_holds(paths::ledger_jsonl(repo_root, slug), head->as_str())) return std::nullopt;
    owed.head = head->as_str();
  }
  return owed;
}

// The commits the marker of `slug` names that the live ledger provably owes
// their segments to, oldest first.
std::vector<Owed> owed_commits(const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                               const std::string& slug) {
  std::vector<Owed> out;
  for (const std::string& commit : marker_commits(paths::unmoved_ledger(repo_root, slug)))
    if (std::optional<Owed> owed = owed_to(repo_root, attestations_dir, slug, commit)) out.push_back(std::move(*owed));
  return out;
}

// The byte just past the line of the ledger open on `fd`, at `from` or
// later, whose record's own hash is `head`; none when no whole line holds
// such a record. Lines are split at LF, as the writers end them; a line too
// long to be a record is passed over without being held.
std::optional<std::int64_t> end_of_record(int fd, const stdfs::path& path, std::int64_t from, const std::string& head) {
  std::string chunk(64 * 1024, '\0'), line;
  bool too_long = false;
  std::int64_t at = from;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::system_error(errno, std::generic_category(), "cannot read " + path.string());
    if (n == 0) return std::nullopt;  // a last line without its break is still being written
    std::string_view got(chunk.data(), static_cast<std::size_t>(n));
    while (!got.empty()) {
      const std::size_t nl = got.find('\n');
      const std::string_view piece = got.substr(0, nl);
      if (!too_long && fs::record_line_too_long(line.size() + piece.size())) {
        too_long = true;
        line.clear();
      }
      if (!too_long) line.append(piece);
      if (nl == std::string_view::npos) {
        at += static_cast<std::int64_t>(got.size());
        break;
      }
      at += static_cast<std::int64_t>(nl + 1);
      got.remove_prefix(nl + 1);
      if (!too_long && line.find(head) != std::string::npos) {
        try {
          const Value record = json::parse(text::strip(line));
          const Value* hash = record.is_dict() ? record.get("hash") : nullptr;
          if (hash && hash->is_str() && hash->as_str() == head) return at;
        } catch (const std::exception&) {
          // not a record: looked past
        }
      }
      line.clear();
      too_long = false;
    }
  }
}

// The bytes [from, to) of the file open on `fd`, a piece at a time.
fs::Producer byte_range(int fd, const stdfs::path& path, std::int64_t from, std::int64_t to) {
  return [fd, path, from, to](const std::function<void(std::string_view)>& put) {
    std::string chunk(std::size_t{1} << 20, '\0');
    for (std::int64_t at = from; at < to;) {
      const ssize_t n =
          ::pread(fd, chunk.data(), static_cast<std::size_t>(std::min<std::int64_t>(chunk.size(), to - at)), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw std::system_error(n < 0 ? errno : EIO, std::generic_category(), "cannot read " + path.string());
      put(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
      at += n;
    }
  };
}

// Seals the live ledger of `slug` and moves it beside the archive of
// `commit`, under its lock (`span`, held; none when an append holds it and
// goes on writing under it): no record lands between a writer's read of the
// tail and the move (it would start a new ledger mid-chain), nor between the
// seal and the move. The lock file goes only while it is held: spans queued
// on it then start over on a fresh one, and an append after the move starts
// a new ledger of its own. A segment that commit has already stays as it is,
// and so does the live ledger.
void move_segment(const stdfs::path& repo_root, const stdfs::path& attestations_dir, const std::string& slug,
                  const std::string& commit, file_lock::Locked* span) {
  const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
  const stdfs::path segment = attestations_dir / paths::archived_ledger_name(commit);
  std::error_code ec;
  if (fs::present(segment)) {
    logger().debug("The ledger of '" + slug + "' stays live: commit " + commit.substr(0, 12) +
                   " has its segment already, which is never replaced");
    return;
  }
  std::string unsealed;  // why the segment moves without its sealed record
  bool sealed = false;
  try {
    sealed = ledger::is_sealed(repo_root, slug);
  } catch (const std::exception& error) {
    unsealed = error.what();
  }
  if (!sealed && unsealed.empty()) {
    try {
      ledger::MarkOptions options;
      Dict evidence;
      evidence.set("commit", Value(commit));
      options.evidence = Value(std::move(evidence));
      options.lock_held = true;
      ledger::mark_milestone(repo_root, slug, "sealed", options);
    } catch (const std::exception& error) {
      unsealed = error.what();
    }
  }
  move_into_archive(ledger, segment);
  if (span) span->remove_held();
  // What spoke for the live ledger goes with it.
  fs::remove(paths::unmoved_ledger(repo_root, slug), ec);
  fs::remove(paths::ledger_summary(repo_root, slug), ec);
  if (!sealed && !unsealed.empty())
    logger().warning("The ledger of '" + slug + "' was archived unsealed, without its `sealed` record: " + unsealed);
}

// Files the live ledger of `slug` under the commits it owes segments to
// (`owed`, oldest first; never empty), under its lock (`span`, held). Each
// commit's segment holds the records up to the head its archived `process`
// section names: the records before the first such head go beside the first
// commit, those after it up to the next head beside the next, and the last
// commit takes the rest, sealed, as a ledger moved whole. The earlier
// segments are cut from the ledger as it stands, unchanged and without a
// `sealed` record (the change went on), so that each later one continues
// their chain. A commit whose head is the ledger's last record takes the
// rest (the later ones made no record); one whose head cannot be found as a
// whole line gets none. Should a step fail, the marker names the commits
// still owed, for the next sync. `span` as for move_segment.
void file_segments(const stdfs::path& repo_root, const stdfs::path& attestations_dir, const std::string& slug,
                   std::vector<Owed> owed, file_lock::Locked* span) {
  const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
  std::size_t done = 0;  // commits before this one have their segment
  try {
    if (owed.size() > 1) {
      fs::Fd fd(fs::open_regular(ledger));
      struct stat st {};
      if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0)
        throw std::system_error(std::make_error_code(std::errc::io_error), "cannot read " + ledger.string());
      const std::int64_t size = st.st_size;
      std::int64_t from = 0;
      while (done + 1 < owed.size()) {
        const Owed& earlier = owed[done];
        if (!earlier.head) break;  // nothing to cut at: it takes the rest
        std::optional<std::int64_t> end = end_of_record(fd.get(), ledger, from, *earlier.head);
        if (!end) {
          logger().debug("Commit " + earlier.commit.substr(0, 12) + " gets no segment of '" + slug +
                         "': the head its archive names is not a whole record of the live ledger");
          owed.erase(owed.begin() + static_cast<std::ptrdiff_t>(done));
          continue;
        }
        if (*end >= size) break;  // no record after its head: it takes the rest
        fs::WriteOptions options;
        options.make_parents = false;
        options.mode = st.st_mode & 07777;
        options.force_mode = true;
        fs::write_atomic(attestations_dir / paths::archived_ledger_name(earlier.commit),
                         byte_range(fd.get(), ledger, from, *end), options);
        from = *end;
        ++done;
      }
      // The commits after the one that takes the rest made no record.
      owed.resize(done + 1);
      if (from > 0) fs::write_atomic(ledger, byte_range(fd.get(), ledger, from, size));
    }
    move_segment(repo_root, attestations_dir, slug, owed.back().commit, span);
  } catch (const std::exception&) {
    // Sealed, perhaps, but not moved: a later sync finishes the move.
    std::vector<std::string> waiting;
    for (std::size_t i = done; i < owed.size(); ++i) waiting.push_back(owed[i].commit);
    if (marker_commits(paths::unmoved_ledger(repo_root, slug)) != waiting) write_marker(repo_root, slug, waiting);
    throw;
  }
}

// Why a span did not get its lock, in a few words.
std::string busy_reason(const file_lock::Locked& span) {
  return span.problem().empty() ? std::string("its lock stayed busy") : span.problem();
}

// The live ledger of `slug`, moved beside the archive of `commit` (or of the
// commit an earlier sync left it live for) under its lock; a linked ledger
// stays where it is, and a lock file left without a ledger goes. True when
// the ledger stays live for now, its lock busy: the marker then names the
// commit it waits for.
bool leave_or_move_ledger(const stdfs::path& repo_root, const stdfs::path& attestations_dir, const std::string& slug,
                          std::string_view commit) {
  const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
  // A linked ledger would be sealed (appended to) and later uploaded
  // through its link; it stays where it is.
  if (fs::is_symlink(ledger)) {
    logger().warning("Refusing to seal and archive " + ledger.lexically_relative(repo_root).string() +
                     ": it is a symbolic link");
  } else if (fs::present(ledger)) {
    // A segment moves only under its lock: one moved while a writer holds
    // it (stalled, or stopped) would have that writer's record start a new
    // live ledger mid-chain. Without the lock in time the ledger stays
    // live, and a later sync seals it and moves it beside this commit.
    file_lock::Locked span(ledger, std::chrono::duration<double>(deadline::clamp(SEGMENT_LOCK_WAIT)).count());
    if (span.acquired()) {
      // Commits an earlier sync left the ledger live for take the records
      // up to their own heads; this one takes the rest.
      std::vector<Owed> owed;
      for (Owed& earlier : owed_commits(repo_root, attestations_dir, slug))
        if (earlier.commit != commit) owed.push_back(std::move(earlier));
      owed.push_back(Owed{std::string(commit), std::nullopt});
      file_segments(repo_root, attestations_dir, slug, std::move(owed), &span);
    } else {
      std::vector<std::string> waiting = marker_commits(paths::unmoved_ledger(repo_root, slug));
      if (std::find(waiting.begin(), waiting.end(), commit) == waiting.end()) {
        waiting.emplace_back(commit);
        write_marker(repo_root, slug, waiting);
      }
      logger().warning("The ledger of '" + slug + "' stays live for now: " + busy_reason(span) +
                       "; the next murvel sync seals it and moves it beside the attestation of commit " +
                       std::string(commit.substr(0, 12)));
      return true;
    }
  } else if (fs::present(file_lock::lock_path(ledger))) {
    file_lock::Locked span(ledger, 0);
    span.remove_held();
  }
  return false;
}

// The loop state of `slug`, moved beside the archive of `commit` under its
// lock: a stop gate saving its counter must not bring the state of an
// archived change back.
void move_loop_state(const stdfs::path& repo_root, const stdfs::path& attestations_dir, const std::string& slug,
                     std::string_view commit) {
  const stdfs::path loop = paths::loop_yaml(repo_root, slug);
  if (fs::present(loop)) {
    file_lock::Locked span(loop);
    if (fs::present(loop)) move_into_archive(loop, attestations_dir / paths::archived_loop_state_name(commit));
    span.remove_held();
  }
}

}  // namespace

void require_archive_name(std::string_view commit) {
  bool bad = commit.empty() || commit == "." || commit == "..";
  for (char c : commit)
    if (c == '/' || c == '\\' || c == '\0' || c == '\n' || c == '\r') bad = true;
  if (bad) throw paths::UnsafeSlugError("Invalid commit name for the attestation archive");
}

// The placeholder name below the folder is never opened.
void require_folder_inside(const stdfs::path& root, const stdfs::path& folder) {
  fs::require_inside(root, folder / "_", false);
}

void archive_ledger_segment(const stdfs::path& repo_root, const stdfs::path& attestations_dir, const Dict& parsed,
                            std::string_view commit) {
  try {
    const std::string slug = attested_slug(parsed);
    if (slug.empty()) return;
    require_archive_name(std::string(commit));
    // The slug comes from a file an agent wrote: only a change slug may name
    // the files to seal, move and delete.
    if (!paths::is_valid_slug(slug)) {
      logger().debug("Ledger segment archival skipped: not a change slug");
      return;
    }
    fs::create_directories(attestations_dir);
    std::error_code ec;
    const bool left_live = leave_or_move_ledger(repo_root, attestations_dir, slug, commit);
    if (!left_live) fs::remove(paths::ledger_summary(repo_root, slug), ec);
    move_loop_state(repo_root, attestations_dir, slug, commit);
    loop::clear_pointers_for_slug(repo_root, slug);
  } catch (const std::exception& error) {
    sync_diagnostics::debug_with_error(logger(), "Ledger segment archival skipped (best-effort)", error);
  }
}

namespace {

bool same_place(const stdfs::path& a, const stdfs::path& b) {
  std::error_code ec;
  return a == b || stdfs::equivalent(a, b, ec);
}

// The markers' commits of one checkout's ledgers folder.
void add_unmoved_commits(const stdfs::path& checkout, std::set<std::string>& out) {
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(paths::ledger_dir(checkout), ec)) {
    const std::string name = entry.path().filename().string();
    if (!text::ends_with(name, ".unmoved")) continue;
    for (std::string& commit : marker_commits(entry.path())) out.insert(std::move(commit));
  }
}

// The linked worktrees of the repository whose main checkout is `main`, as
// git lists them (<main>/.git/worktrees/<name>/gitdir names "<worktree>/.git"),
// each only while its own .git names `main` back.
std::vector<stdfs::path> linked_worktrees(const stdfs::path& main) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  const stdfs::path listed = main / ".git" / "worktrees";
  if (!stdfs::is_directory(stdfs::symlink_status(listed, ec))) return out;
  for (const auto& entry : stdfs::directory_iterator(listed, ec)) {
    try {
      std::optional<std::string> text = fs::read_prefix(entry.path() / "gitdir", 4096);
      if (!text) continue;
      stdfs::path dot_git(text::strip(*text));
      if (dot_git.empty()) continue;
      if (dot_git.is_relative()) dot_git = entry.path() / dot_git;
      const stdfs::path worktree = dot_git.lexically_normal().parent_path();
      std::optional<stdfs::path> named = repository::main_checkout_of(worktree);
      if (named && same_place(*named, main)) out.push_back(worktree);
    } catch (const std::exception&) {
      // a worktree git no longer has, or one that cannot be read: nothing of it waits here
    }
  }
  return out;
}

}  // namespace

std::set<std::string> unmoved_segment_commits(const stdfs::path& repo_root) {
  std::set<std::string> out;
  add_unmoved_commits(repo_root, out);
  // A linked worktree files its records here, while its change's ledger
  // stays in the worktree until it is moved.
  for (const stdfs::path& worktree : linked_worktrees(repo_root)) add_unmoved_commits(worktree, out);
  return out;
}

namespace {

// Whether the marker of `slug` names a commit its live ledger provably owes
// a segment to; a marker that does not (no live ledger, a linked one, or
// none that is provably the named commit's) is removed.
bool marker_names_owed(const stdfs::path& repo_root, const stdfs::path& attestations_dir, const std::string& slug) {
  const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
  if (!fs::is_symlink(ledger) && fs::present(ledger) && !owed_commits(repo_root, attestations_dir, slug).empty())
    return true;
  const stdfs::path marker = paths::unmoved_ledger(repo_root, slug);
  logger().debug("Ledger marker " + marker.filename().string() + " names nothing to archive; removed");
  std::error_code ec;
  fs::remove(marker, ec);
  return false;
}

}  // namespace

void archive_unmoved_segments(const commit_facts::CommitFacts& facts) {
  const stdfs::path& repo_root = facts.root;
  const stdfs::path attestations_dir = paths::attestations_dir(facts.records());
  std::vector<std::string> slugs;
  std::error_code ec;
  for (const auto& entry : stdfs::directory_iterator(paths::ledger_dir(repo_root), ec)) {
    const std::string name = entry.path().filename().string();
    if (!text::ends_with(name, ".unmoved")) continue;
    const std::string slug = name.substr(0, name.size() - std::string_view(".unmoved").size());
    if (paths::is_valid_slug(slug)) slugs.push_back(slug);
  }
  for (const std::string& slug : slugs) {
    try {
      if (!marker_names_owed(repo_root, attestations_dir, slug)) continue;
      const stdfs::path ledger = paths::ledger_jsonl(repo_root, slug);
      file_lock::Locked span(ledger, std::chrono::duration<double>(deadline::clamp(SEGMENT_LOCK_WAIT / 2)).count());
      if (!span.acquired()) {
        logger().warning("The ledger of '" + slug + "' still waits to be archived: " + busy_reason(span));
        continue;
      }
      // Looked at again under the lock: another sync may have moved it.
      if (!fs::present(ledger)) continue;
      std::vector<Owed> owed = owed_commits(repo_root, attestations_dir, slug);
      if (!owed.empty()) file_segments(repo_root, attestations_dir, slug, std::move(owed), &span);
    } catch (const std::exception& error) {
      sync_diagnostics::debug_with_error(logger(), "Ledger segment archival skipped (best-effort)", error);
    }
  }
}

void archive_owed_segments(const stdfs::path& repo_root, std::string_view slug_text) {
  try {
    const std::string slug(slug_text);
    if (!paths::is_valid_slug(slug) || !fs::present(paths::unmoved_ledger(repo_root, slug))) return;
    const stdfs::path attestations_dir = paths::attestations_dir(repository::records_root(repo_root));
    if (!marker_names_owed(repo_root, attestations_dir, slug)) return;
    std::vector<Owed> owed = owed_commits(repo_root, attestations_dir, slug);
    // The caller holds the lock and goes on writing under it: its lock file stays.
    if (!owed.empty()) file_segments(repo_root, attestations_dir, slug, std::move(owed), nullptr);
  } catch (const std::exception& error) {
    sync_diagnostics::debug_with_error(logger(), "Ledger segment archival skipped (best-effort)", error);
  }
}

bool head_owed_to_another_commit(const stdfs::path& repo_root, const stdfs::path& attestations_dir,
                                 std::string_view slug_text, std::string_view commit, const Value& section) {
  try {
    const std::string slug(slug_text);
    const Value* ledger = section.is_dict() ? section.get("ledger") : nullptr;
    const Value* head = ledger && ledger->is_dict() ? ledger->get("head") : nullptr;
    if (!head || !head->is_str() || !paths::is_valid_slug(slug) || !fs::present(paths::unmoved_ledger(repo_root, slug)))
      return false;
    for (const Owed& owed : owed_commits(repo_root, attestations_dir, slug))
      if (owed.commit != commit && owed.head == head->as_str()) return true;
  } catch (const std::exception& error) {
    sync_diagnostics::debug_with_error(logger(), "Could not tell whether an earlier commit owns the ledger", error);
  }
  return false;
}

}  // namespace murvel::ledger_archive
