#include "murvel/services/attestation_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string_view>
#include <vector>

#include "murvel/agents/base.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/gate_copies.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/ledger_archive.hpp"
#include "murvel/services/sync_diagnostics.hpp"

namespace murvel::attestation_journal {

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

// A log line as a mapping without its sent flags, for comparing lines.
std::optional<Value> line_identity(std::string_view line) {
  std::optional<Value> v = attestation_log::log_entry(line);
  if (!v) return std::nullopt;
  v->as_dict().erase("synced");
  v->as_dict().erase("uploaded");
  return v;
}

// Lines of the log equal to `line`, whatever their sent flags (an upload's
// rewrite may have marked it meanwhile). Only lines naming the commit are
// parsed.
std::int64_t count_equal_lines(const stdfs::path& log_path, const std::string& line, const std::string& commit) {
  std::optional<Value> wanted = line_identity(line);
  if (!wanted) return 0;
  std::int64_t n = 0;
  try {
    // Streamed: the commit road never holds the log in memory.
    attestation_log::for_each_log_line(log_path, [&](std::string_view candidate) {
      if (candidate.find(commit) == std::string_view::npos) return;
      std::optional<Value> got = line_identity(std::string(candidate));
      if (got && *got == *wanted) ++n;
    });
  } catch (const std::exception&) {
    // An unreadable log holds no equal line.
  }
  return n;
}

// Where the log ends now (see Journal::log_at); none when the log cannot be
// read as a regular file.
std::optional<std::string> log_end(const stdfs::path& log_path) {
  struct stat st {};
  if (::lstat(log_path.c_str(), &st) != 0 && errno == ENOENT) return "none";
  try {
    return fs::file_mark(log_path);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Where the journal's line would start in the log, when the log is still the
// file whose end the journal recorded: same device and inode, no shorter, and
// the same last bytes before that point. None otherwise.
std::optional<std::int64_t> log_point(const std::string& log_at, int fd, const stdfs::path& log_path) {
  if (log_at == "none") return 0;  // every line of the log came after
  const std::vector<std::string> at = text::split(log_at, ":");
  if (at.size() != 5) return std::nullopt;
  std::optional<std::int64_t> size = text::parse_int(at[2]);
  struct stat st {};
  if (!size || *size < 0 || ::fstat(fd, &st) != 0 || std::to_string(st.st_dev) != at[0] ||
      std::to_string(st.st_ino) != at[1] || st.st_size < *size)
    return std::nullopt;
  std::string tail(static_cast<std::size_t>(std::min<std::int64_t>(*size, 512)), '\0');
  std::size_t got = 0;
  while (got < tail.size()) {
    ssize_t n =
        ::pread(fd, tail.data() + got, tail.size() - got,
                static_cast<off_t>(*size - static_cast<std::int64_t>(tail.size()) + static_cast<std::int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  if (sha256::hex(tail) != at[4]) return std::nullopt;
  return *size;
}

// Whether the log holds `line` (flags aside): past the point the journal
// recorded while the log is still that file; else (the log was replaced
// since, as an upload's rewrite does, or the journal predates the point) the
// whole log, against the count of equal lines the journal knew.
bool line_logged(const Journal& j, const stdfs::path& log_path) {
  std::int64_t from = -1;
  int fd = fs::open_regular(log_path);
  fs::Fd closer(fd);
  if (fd >= 0 && j.log_at) from = log_point(*j.log_at, fd, log_path).value_or(-1);
  if (fd < 0 && j.log_at) return false;  // no log: the line is not there
  if (from < 0) return count_equal_lines(log_path, j.line, j.commit) > j.prior_lines;
  std::optional<Value> wanted = line_identity(j.line);
  if (!wanted) return false;
  bool found = false;
  try {
    attestation_log::for_each_log_line(fd, log_path, from, [&](std::string_view candidate) {
      if (found || candidate.find(j.commit) == std::string_view::npos) return;
      std::optional<Value> got = line_identity(std::string(candidate));
      found = got && *got == *wanted;
    });
  } catch (const std::exception&) {
    // An unreadable log holds no equal line.
  }
  return found;
}

// Removes the temporaries that writers killed mid-write left in `dir` for the
// files `names` accepts (fs::remove_stale_temporaries_in: the writer gone,
// never one younger than a minute), and says so in one line: a later write
// of the same file would remove them without a word.
void remove_unfinished_in(const stdfs::path& dir, const stdfs::path& shown,
                          const std::function<bool(std::string_view)>& names) {
  if (std::size_t swept = fs::remove_stale_temporaries_in(dir, names))
    logger().warning("Removed " + std::to_string(swept) + " unfinished file" + (swept == 1 ? "" : "s") + " in " +
                     shown.string() + " that an interrupted murvel run left behind");
}

// The temporaries of the journal and of the log's tally beside the log at
// `murvellog_path`, and of the ledger summaries of `checkout`, that killed
// writers left: removed before the journal is written, and told.
void remove_unfinished_files(const stdfs::path& murvellog_path, const std::optional<stdfs::path>& checkout) {
  const stdfs::path platform = murvellog_path.parent_path();
  const stdfs::path records = platform.parent_path().parent_path();
  const std::string journal = paths::attestation_journal(records).filename().string();
  const std::string tally = paths::log_tally(murvellog_path).filename().string();
  remove_unfinished_in(platform, records.empty() ? platform : platform.lexically_relative(records),
                       [&](std::string_view name) { return name == journal || name == tally; });
  if (checkout) {
    const stdfs::path ledgers = paths::ledger_dir(*checkout);
    remove_unfinished_in(ledgers, ledgers.lexically_relative(*checkout),
                         [](std::string_view name) { return text::ends_with(name, ".summary"); });
  }
}

// Writes the archive copy, archives the change's ledger segment (that of
// `checkout`, when given) and appends the log line unless it is already
// there. Every step may run again after an interruption. `records`: the
// checkout the archive must stay inside.
void finish_journal(const Journal& j, const Dict& parsed, const stdfs::path& murvellog_path,
                    const stdfs::path& attestations_dir, const std::optional<stdfs::path>& checkout,
                    const std::optional<stdfs::path>& records) {
  ledger_archive::require_archive_name(j.commit);
  const stdfs::path archived = attestations_dir / paths::archived_attestation_name(j.commit);
  if (records) fs::require_inside(*records, archived, /*refuse_final_link=*/true);
  fs::create_directories(attestations_dir);
  // An archive is never replaced: one that holds this very text is this
  // journal's own, written before an interruption.
  if (fs::present(archived)) {
    std::optional<std::string> held = fs::read_regular(archived, fs::CONFIG_MAX);
    if (!held || *held != j.archive_text)
      throw fs::RefusedError("commit " + j.commit.substr(0, 12) + " already has an archived attestation (" +
                                 archived.filename().string() + "), which is never replaced",
                             std::errc::file_exists);
  } else {
    // Each archive file is written once, so a temporary a killed sync left
    // for another commit's is never met by a later write of its own file.
    if (std::size_t swept = fs::remove_stale_temporaries_in(attestations_dir))
      logger().warning("Removed " + std::to_string(swept) + " unfinished file" + (swept == 1 ? "" : "s") + " in " +
                       (records ? attestations_dir.lexically_relative(*records) : attestations_dir).string() +
                       " that an interrupted sync left behind");
    fs::write_atomic(archived, j.archive_text);
  }
  sync_diagnostics::crash_point("archive-copy");

  if (checkout) ledger_archive::archive_ledger_segment(*checkout, attestations_dir, parsed, j.commit);
  sync_diagnostics::crash_point("ledger-segment");

  try {
    // Within what is left of the step's time: a step with a budget (a
    // session start's) never waits past it for a log someone else holds.
    file_lock::Locked lock(murvellog_path, file_lock::wait_limit_seconds(file_lock::DEFAULT_TIMEOUT));
    // An append while an upload rewrites the log would be lost with the old
    // file: without the lock the journal stays, for the next pass to finish.
    if (!lock.acquired())
      throw std::system_error(EBUSY, std::generic_category(),
                              "the attestation log is busy (" + murvellog_path.string() + ")");
    if (!line_logged(j, murvellog_path)) attestation_log::append_to_log_locked(murvellog_path, j.line + "\n");
  } catch (const std::system_error& error) {
    throw LogLineNotWritten(error, (records ? archived.lexically_relative(*records) : archived).string());
  }
  sync_diagnostics::crash_point("log-line");
}

// True when the file at `path` holds exactly the bytes of `digest`.
bool has_digest(const stdfs::path& path, const std::string& digest) {
  std::optional<std::string> bytes = fs::try_read(path, fs::CONFIG_MAX);
  return bytes && sha256::hex(*bytes) == digest;
}

}  // namespace

Value journal_value(const Journal& j) {
  Dict d;
  d.set("source_digest", Value(j.source_digest));
  d.set("commit", Value(j.commit));
  d.set("matched_commit", j.matched_commit ? Value(*j.matched_commit) : Value());
  d.set("archive", Value(j.archive_text));
  d.set("line", Value(j.line));
  d.set("prior_lines", Value(static_cast<long long>(j.prior_lines)));
  if (j.log_at) d.set("log_at", Value(*j.log_at));
  if (j.gate_copy) d.set("gate_copy", Value(*j.gate_copy));
  if (j.checkout) d.set("checkout", Value(*j.checkout));
  return Value(std::move(d));
}

std::optional<Journal> journal_from(const Value& v) {
  if (!v.is_dict()) return std::nullopt;
  auto text = [&](const char* key) -> const std::string* {
    const Value* x = v.get(key);
    return x && x->is_str() ? &x->as_str() : nullptr;
  };
  const Value* prior = v.get("prior_lines");
  if (!text("source_digest") || !text("commit") || !text("archive") || !text("line") || !prior || !prior->is_int())
    return std::nullopt;
  Journal j;
  j.source_digest = *text("source_digest");
  j.commit = *text("commit");
  if (const std::string* matched = text("matched_commit")) j.matched_commit = *matched;
  j.archive_text = *text("archive");
  j.line = *text("line");
  j.prior_lines = agents::safe_int(*prior);
  if (const std::string* at = text("log_at")) j.log_at = *at;
  if (const std::string* copy = text("gate_copy")) j.gate_copy = *copy;
  if (const std::string* checkout = text("checkout")) j.checkout = *checkout;
  return j;
}

Journal prepare_journal(const stdfs::path& murvellog_path, const Dict& parsed,
                        const std::optional<std::string>& commit_override,
                        const std::optional<stdfs::path>& repo_root) {
  remove_unfinished_files(murvellog_path, repo_root);
  Journal j;
  std::string branch = "unknown";
  if (commit_override && !commit_override->empty()) {
    j.commit = *commit_override;
    j.matched_commit = *commit_override;
    std::optional<std::string> named = repo_root ? attestation_log::branch_from_files(*repo_root) : std::nullopt;
    branch = named ? *named
                   : git_run::output({"rev-parse", "--abbrev-ref", "HEAD"}, repo_root, git_run::TIME_LIMIT)
                         .value_or("unknown");
  } else {
    // HEAD and the branch from one git run (it fails for both or neither).
    std::optional<std::string> both =
        git_run::output({"rev-parse", "HEAD", "--abbrev-ref", "HEAD"}, repo_root, git_run::TIME_LIMIT);
    // Split at LF only, as git writes them.
    std::vector<std::string> lines = text::split(both.value_or(""), "\n");
    j.commit = lines.size() == 2 && attestation_log::is_valid_commit_hash(lines[0]) ? lines[0] : "unknown";
    if (lines.size() == 2) branch = lines[1];
  }
  ledger_archive::require_archive_name(j.commit);
  j.archive_text = yaml::dump_ordered(Value(parsed));
  j.line = attestation_log::log_line(parsed, j.commit, branch);
  j.log_at = log_end(murvellog_path);
  return j;
}

void complete_journal(const commit_facts::CommitFacts* checkout, const stdfs::path& records, const Journal& j,
                      const Dict& parsed) {
  finish_journal(j, parsed, paths::log_jsonl(records), paths::attestations_dir(records),
                 checkout ? std::optional<stdfs::path>(checkout->root) : std::nullopt, records);
  if (!checkout) {
    fs::remove(paths::attestation_journal(records));
    return;
  }
  const stdfs::path& repo_root = checkout->root;
  const stdfs::path pending = paths::commit_attestation(repo_root);
  if (!j.source_digest.empty() && has_digest(pending, j.source_digest)) {
    std::error_code ec;
    fs::remove(pending, ec);
  }
  sync_diagnostics::crash_point("pending-removed");
  // Only a file of the gate's copies folders, whatever the journal says, and
  // its note.
  if (j.gate_copy) gate_copies::remove_copy(*checkout, stdfs::path(*j.gate_copy));
  fs::remove(paths::attestation_journal(records));
}

void detail::log_attestation(const stdfs::path& murvellog_path, const stdfs::path& attestations_dir, const Dict& parsed,
                             const std::optional<std::string>& commit_override,
                             const std::optional<stdfs::path>& repo_root) {
  Journal journal = prepare_journal(murvellog_path, parsed, commit_override, repo_root);
  finish_journal(journal, parsed, murvellog_path, attestations_dir, repo_root, repo_root);
}

}  // namespace murvel::attestation_journal
