#include "murvel/foundations/gate_copies.hpp"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/paths.hpp"

namespace murvel::gate_copies {

void note_attested(const CommitFacts& facts, std::string_view diff_hash) {
  std::optional<std::string> head = git_files::head_commit(facts.root);
  std::optional<std::string> tree = head ? git_files::index_tree(facts.root) : std::nullopt;
  note_attested(
      facts, diff_hash,
      head && tree ? std::optional<index_snapshot::GateView>(index_snapshot::GateView{*head, *tree}) : std::nullopt);
}

void note_attested(const CommitFacts& facts, std::string_view diff_hash,
                   const std::optional<index_snapshot::GateView>& view) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir || diff_hash.empty() || diff_hash.find('\n') != std::string_view::npos) return;
    const stdfs::path note = paths::attested_note(*git_dir);
    std::optional<std::string> head =
        view && view->head != "none" ? std::optional<std::string>(view->head) : std::nullopt;
    std::optional<std::string> tree = view ? std::optional<std::string>(view->tree) : std::nullopt;
    if (!head || !tree) {
      std::error_code ec;
      fs::remove(note, ec);  // an older note must not speak for this commit
      return;
    }
    fs::WriteOptions options;
    options.make_parents = false;
    fs::write_atomic(note, std::string(diff_hash) + "\n" + *head + "\n" + *tree + "\n", options);
  } catch (const std::exception&) {
    // best-effort: without a note the commit is found by its diff
  }
}

std::optional<std::string> attested_commit(const CommitFacts& facts, std::string_view diff_hash) {
  try {
    const stdfs::path& root = facts.root;
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir || diff_hash.empty()) return std::nullopt;
    std::optional<std::string> note = fs::read_prefix(paths::attested_note(*git_dir), 4096);
    if (!note) return std::nullopt;
    std::vector<std::string> lines = text::split(*note, "\n");
    if (lines.size() != 4 || !lines[3].empty() || lines[0] != diff_hash || !git_files::is_object_name(lines[1]) ||
        !git_files::is_object_name(lines[2]))
      return std::nullopt;
    std::optional<git_files::HeadMove> move = git_files::last_head_move_in(*git_dir);
    if (!move || move->from != lines[1] || !text::starts_with(move->message, "commit: ")) return std::nullopt;
    // (A linked worktree's HEAD names a ref of the main folder: git reads it.)
    std::optional<std::string> head = git_files::head_commit(root);
    if (head && *head != move->to) return std::nullopt;
    // The files say a commit was made on the gate's HEAD; only the commit
    // itself can say it holds the tree the gate saw (a commit made with
    // --no-verify after an aborted one would otherwise pass for it).
    std::optional<git_files::HeadShape> shape = git_files::head_shape(root);
    if (!shape || shape->commit != move->to || shape->tree != lines[2] || shape->parents.size() != 1 ||
        shape->parents[0] != lines[1])
      return std::nullopt;
    return shape->commit;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// Copies of gates whose commit never came (an aborted commit) go after a week.
constexpr double kCopyMaxAgeSeconds = 7 * 24 * 3600.0;
// Hex digits of the copy's digest in its name.
constexpr std::size_t kCopyDigestLength = 16;
constexpr std::string_view kCopyExtension = ".yaml";
constexpr std::string_view kNoteExtension = ".yaml.note";

// A name of the copies folder's own: `<head>-<tree>-<digest>.yaml`, its
// `.yaml.note`, or an older version's `<head>-<tree>.yaml`.
struct CopyName {
  std::string key;  // "<head>-<tree>"
  std::string head;
  std::string tree;
  bool note = false;
};
std::optional<CopyName> parse_copy_name(std::string_view name) {
  CopyName out;
  if (text::ends_with(name, kNoteExtension)) {
    out.note = true;
    name.remove_suffix(kNoteExtension.size());
  } else if (text::ends_with(name, kCopyExtension)) {
    name.remove_suffix(kCopyExtension.size());
  } else {
    return std::nullopt;
  }
  std::vector<std::string> parts = text::split(std::string(name), "-");
  if (parts.size() == 3) {
    if (parts[2].size() != kCopyDigestLength || !git_files::is_lower_hex(parts[2])) return std::nullopt;
  } else if (parts.size() != 2 || out.note) {
    return std::nullopt;
  }
  if ((parts[0] != "none" && !git_files::is_object_name(parts[0])) || !git_files::is_object_name(parts[1]))
    return std::nullopt;
  out.head = parts[0];
  out.tree = parts[1];
  out.key = parts[0] + "-" + parts[1];
  return out;
}

// The copies folder when it is a real folder; nothing when it is absent, a
// link or anything else.
std::optional<stdfs::path> copies_dir(const CommitFacts& facts) {
  const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
  if (!git_dir) return std::nullopt;
  stdfs::path dir = paths::attested_copies_dir(*git_dir);
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::symlink_status(dir, ec))) return std::nullopt;
  return dir;
}

// Removes the week-old files of the folder's own names, only regular files
// (a link is never followed nor removed, nor is anything murvel did not
// write).
void prune_old_copies(const stdfs::path& dir) {
  std::error_code ec;
  const auto now = stdfs::file_time_type::clock::now();
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!parse_copy_name(it->path().filename().string())) continue;
    std::error_code stat_ec;
    if (!stdfs::is_regular_file(stdfs::symlink_status(it->path(), stat_ec))) continue;
    auto written = stdfs::last_write_time(it->path(), stat_ec);
    if (stat_ec) continue;
    if (std::chrono::duration<double>(now - written).count() > kCopyMaxAgeSeconds) {
      std::error_code rm_ec;
      fs::remove(it->path(), rm_ec);
    }
  }
}

// HEAD's parent as the key of the copies made for it: "none" for a root commit.
std::optional<std::string> parent_key(const git_files::HeadShape& shape) {
  if (shape.parents.size() > 1) return std::nullopt;  // a merge is never a gated diff
  return shape.parents.empty() ? std::string("none") : shape.parents.front();
}

// A regular file's bytes, never through a link.
std::optional<std::string> read_own(const stdfs::path& path) {
  if (!fs::is_regular_file_nofollow(path)) return std::nullopt;
  return fs::try_read(path, fs::CONFIG_MAX);
}

}  // namespace

std::optional<std::string> keep_attested_copy(const CommitFacts& facts, std::string_view content,
                                              std::string_view diff_hash,
                                              const std::optional<index_snapshot::GateView>& view) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir || !view || diff_hash.empty() || diff_hash.find('\n') != std::string_view::npos) return std::nullopt;
    const stdfs::path dir = paths::attested_copies_dir(*git_dir);
    const std::string shown = ".git/" + dir.filename().string();
    std::error_code ec;
    stdfs::file_status status = stdfs::symlink_status(dir, ec);
    if (stdfs::is_symlink(status))
      return shown + " is a symbolic link: no copy of the attestation is kept through it. Remove the link";
    if (stdfs::exists(status) && !stdfs::is_directory(status))
      return shown + " is not a folder: no copy of the attestation is kept. Remove it";
    if (!stdfs::exists(status)) {
      fs::create_directories(dir, ec);
      if (ec || !stdfs::is_directory(stdfs::symlink_status(dir, ec))) return std::nullopt;
    }
    prune_old_copies(dir);
    const std::string digest = sha256::hex(content);
    const std::string name = view->head + "-" + view->tree + "-" + digest.substr(0, kCopyDigestLength);
    fs::WriteOptions options;
    options.make_parents = false;
    options.mode = 0600;
    fs::write_atomic(dir / (name + std::string(kCopyExtension)), content, options);
    // When the gate ran: of several gates on one HEAD and tree (a commit
    // refused after the gate by the user's own commit-msg step, then tried
    // again), the last one's copy is the commit's.
    const auto micros = static_cast<std::int64_t>(clock::now() * 1e6);
    fs::write_atomic(dir / (name + std::string(kNoteExtension)),
                     std::string(diff_hash) + "\n" + digest + "\n" + std::to_string(micros) + "\n", options);
  } catch (const std::exception&) {
    // best-effort: without a copy the pending file is filed by its diff
  }
  return std::nullopt;
}

bool attested_copies_waiting(const CommitFacts& facts) {
  std::optional<stdfs::path> dir = copies_dir(facts);
  if (!dir) return false;
  // Only a copy waits: a note alone, a copy set aside or a file of another
  // name is nothing to file.
  std::error_code ec;
  for (stdfs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::optional<CopyName> name = parse_copy_name(it->path().filename().string());
    if (name && !name->note) return true;
  }
  return false;
}

namespace {

// What a copy's note says: the diff hash, the digest of the copy's bytes and
// (since notes carry it) when the gate ran.
struct CopyNote {
  std::string hash;
  std::string digest;
  std::optional<std::int64_t> gated_at;
};
std::optional<CopyNote> parse_copy_note(std::string_view note) {
  std::vector<std::string> lines = text::split(std::string(note), "\n");
  if ((lines.size() != 3 && lines.size() != 4) || !lines.back().empty() || lines[0].empty() || lines[1].empty())
    return std::nullopt;
  CopyNote out{lines[0], lines[1], std::nullopt};
  if (lines.size() == 4) {
    std::optional<std::int64_t> at = text::parse_int(lines[2]);
    if (!at || *at <= 0 || lines[2].find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    out.gated_at = at;
  }
  return out;
}

// The copies in the folder `dir`, by the HEAD and tree they were kept for
// ("<head>-<tree>" -> the copies' names).
std::map<std::string, std::vector<std::string>> copies_by_key(const stdfs::path& dir) {
  std::map<std::string, std::vector<std::string>> by_key;
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::optional<CopyName> parsed = parse_copy_name(name);
    if (parsed && !parsed->note) by_key[parsed->key].push_back(name);
  }
  return by_key;
}

// The copy `name` of the folder `dir`, made by a gate on `head` for `commit`,
// with what its note says of it; nothing when it cannot be read.
std::optional<AttestedCopy> read_copy(const stdfs::path& dir, const std::string& name, const std::string& commit,
                                      const std::string& head, const std::optional<std::string>& replaced) {
  std::optional<std::string> content = read_own(dir / name);
  if (!content) return std::nullopt;
  AttestedCopy copy;
  copy.path = dir / name;
  copy.content = std::move(*content);
  copy.commit = commit;
  copy.gate_head = head;
  copy.replaced = replaced;
  std::optional<std::string> note = read_own(dir / (name + ".note"));
  std::optional<CopyNote> noted = note ? parse_copy_note(*note) : std::nullopt;
  if (noted) copy.gated_at = noted->gated_at;
  if (!note) {
    copy.problem = "the gate's note of it is missing";
  } else if (!noted || noted->digest != sha256::hex(copy.content)) {
    copy.problem = "it is not what the gate's note says the gate kept";
  } else {
    copy.vouched = true;
    copy.noted_hash = noted->hash;
  }
  return copy;
}

// How git is run for the commits' lines below.
process::Options log_options(const stdfs::path& root) {
  process::Options options;
  options.cwd = root.string();
  options.stderr_mode = process::Stderr::Discard;
  options.timeout = std::chrono::seconds(30);
  return options;
}

// The first word of a commit's line: the commit.
std::string line_commit(const std::string& line) { return line.substr(0, line.find(' ')); }

// The last `max_commits` commits of HEAD, newest first, each as
// "<commit> <tree> <parents>"; nothing when git cannot tell.
std::optional<std::string> recent_commit_lines(const stdfs::path& root, int max_commits) {
  process::Result result =
      process::run({"git", "log", "-" + std::to_string(max_commits), "--format=%H %T %P", "HEAD"}, log_options(root));
  if (!result.ok()) return std::nullopt;
  return text::strip(result.out);
}

// The commits the amends among `lines` replaced (and those earlier amends of
// them replaced), each with its line as above: a commit an amend replaced is
// gone from the branch, but its own gate let it through, and when the amend
// came before its post-commit step ran, its copy still waits for it. Empty
// when there is none or git cannot tell.
std::map<std::string, std::string> replaced_commit_lines(const stdfs::path& root, const std::vector<std::string>& lines,
                                                         const std::map<std::string, std::string>& amends) {
  std::set<std::string> listed;
  for (const std::string& line : lines) listed.insert(line_commit(line));
  std::vector<std::string> replaced_commits;
  for (const std::string& line : lines)
    for (auto amend = amends.find(line_commit(line)); amend != amends.end() && listed.insert(amend->second).second;
         amend = amends.find(amend->second))
      replaced_commits.push_back(amend->second);
  std::map<std::string, std::string> replaced_lines;
  if (replaced_commits.empty()) return replaced_lines;
  std::vector<std::string> args{"git", "log", "--no-walk=unsorted", "--format=%H %T %P"};
  args.insert(args.end(), replaced_commits.begin(), replaced_commits.end());
  process::Result shown = process::run(args, log_options(root));
  if (shown.ok())
    for (const std::string& line : text::split(text::strip(shown.out), "\n")) replaced_lines[line_commit(line)] = line;
  return replaced_lines;
}

// `lines` with each replaced commit's line right after the amend that
// replaced it, its elder.
std::vector<std::string> with_replaced(const std::vector<std::string>& lines,
                                       const std::map<std::string, std::string>& amends,
                                       std::map<std::string, std::string>& replaced_lines) {
  std::vector<std::string> examined;
  for (const std::string& line : lines) {
    examined.push_back(line);
    for (auto amend = amends.find(line_commit(line)); amend != amends.end() && replaced_lines.count(amend->second);
         amend = amends.find(amend->second)) {
      if (std::find(examined.begin(), examined.end(), replaced_lines[amend->second]) != examined.end()) break;
      examined.push_back(replaced_lines[amend->second]);
    }
  }
  return examined;
}

// The HEADs a gate may have run on for the commit of one such line, each with
// the commit an amend replaced: its first parent ("none" for a root commit),
// and for an amend the commit it replaced. Nothing for a line that names no
// commit.
struct GateHead {
  std::string head;
  std::optional<std::string> replaced;
};
std::optional<std::vector<GateHead>> gate_heads(const std::vector<std::string>& words,
                                                const std::map<std::string, std::string>& amends) {
  if (words.size() < 2 || !git_files::is_object_name(words[0]) || !git_files::is_object_name(words[1]))
    return std::nullopt;
  // A merge's diff against its first parent is the staged diff its gate saw.
  const std::string parent = words.size() >= 3 ? words[2] : "none";
  if (parent != "none" && !git_files::is_object_name(parent)) return std::nullopt;
  std::vector<GateHead> heads{{parent, std::nullopt}};
  if (auto amend = amends.find(words[0]); amend != amends.end() && amend->second != parent)
    heads.push_back({amend->second, amend->second});
  return heads;
}

// A copy made on a replaced commit's parent for its tree is that commit's,
// not a message-only amend's made on top of it (whose gate ran on the
// replaced commit): a replaced commit's copies go to it alone, the eldest one
// where several fit. Copy name -> the replaced commit it goes to.
std::map<std::string, std::string> replaced_owners(const std::vector<std::string>& examined,
                                                   const std::map<std::string, std::string>& replaced_lines,
                                                   const std::map<std::string, std::vector<std::string>>& by_key,
                                                   const std::map<std::string, std::string>& amends) {
  std::map<std::string, std::string> owner;
  for (const std::string& line : examined) {
    std::vector<std::string> words = text::split(text::strip(line), " ");
    if (!replaced_lines.count(words[0])) continue;
    std::optional<std::vector<GateHead>> heads = gate_heads(words, amends);
    if (!heads) continue;
    for (const GateHead& gate : *heads)
      if (auto names = by_key.find(gate.head + "-" + words[1]); names != by_key.end())
        for (const std::string& name : names->second) owner[name] = words[0];
  }
  return owner;
}

// `found`, newest commit first, turned to oldest commit first; the copies of
// one commit stay in name order.
std::vector<AttestedCopy> oldest_commit_first(std::vector<AttestedCopy> found) {
  std::vector<AttestedCopy> ordered;
  for (auto end = found.end(); end != found.begin();) {
    auto start = end - 1;
    while (start != found.begin() && (start - 1)->commit == start->commit) --start;
    std::move(start, end, std::back_inserter(ordered));
    end = start;
  }
  return ordered;
}

}  // namespace

std::vector<AttestedCopy> attested_copies(const CommitFacts& facts, int max_commits) {
  std::vector<AttestedCopy> found;  // newest commit first
  try {
    const stdfs::path& root = facts.root;
    std::optional<stdfs::path> dir = copies_dir(facts);
    if (!dir) return found;
    std::map<std::string, std::vector<std::string>> by_key = copies_by_key(*dir);
    if (by_key.empty()) return found;
    std::optional<std::string> commits = recent_commit_lines(root, max_commits);
    if (!commits) return found;
    // An amend is made on the commit it replaces: its gate saw that HEAD.
    // The reflog says which commits were made so, wherever they now sit
    // (another session's commit may have landed on top since).
    const std::map<std::string, std::string> amends = git_files::recent_amends_in(*facts.gate_git_dir());
    const std::vector<std::string> lines = text::split(*commits, "\n");
    std::map<std::string, std::string> replaced_lines = replaced_commit_lines(root, lines, amends);
    const std::vector<std::string> examined = with_replaced(lines, amends, replaced_lines);
    const std::map<std::string, std::string> owner = replaced_owners(examined, replaced_lines, by_key, amends);
    for (const std::string& line : examined) {
      std::vector<std::string> words = text::split(text::strip(line), " ");
      std::optional<std::vector<GateHead>> heads = gate_heads(words, amends);
      if (!heads) continue;
      for (const GateHead& gate : *heads) {
        auto names = by_key.find(gate.head + "-" + words[1]);
        if (names == by_key.end()) continue;
        std::sort(names->second.begin(), names->second.end());
        for (const std::string& name : names->second) {
          if (auto taken = owner.find(name); taken != owner.end() && taken->second != words[0]) continue;
          if (std::optional<AttestedCopy> copy = read_copy(*dir, name, words[0], gate.head, gate.replaced))
            found.push_back(std::move(*copy));
        }
      }
    }
  } catch (const std::exception&) {
    // best-effort: what was found so far
  }
  return oldest_commit_first(std::move(found));
}

stdfs::path set_aside_copy(const CommitFacts& facts, const AttestedCopy& copy) {
  std::optional<stdfs::path> dir = copies_dir(facts);
  std::optional<CopyName> name = parse_copy_name(copy.path.filename().string());
  if (!dir || copy.path.parent_path() != *dir || !name || name->note || !fs::is_regular_file_nofollow(copy.path))
    throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                            "not a copy of the gate's: " + copy.path.string());
  stdfs::path aside = copy.path;
  aside += ".set-aside";
  // The note first: a copy whose note is gone is never filed.
  const stdfs::path note = copy.path.string() + ".note";
  if (fs::is_regular_file_nofollow(note)) fs::rename(note, note.string() + ".set-aside");
  fs::rename(copy.path, aside);
  return aside;
}

std::optional<TreeMismatch> attested_tree_mismatch(const CommitFacts& facts) {
  try {
    const stdfs::path& root = facts.root;
    std::optional<stdfs::path> dir = copies_dir(facts);
    std::error_code empty_ec;
    if (!dir || stdfs::is_empty(*dir, empty_ec)) return std::nullopt;
    std::optional<git_files::HeadShape> shape = git_files::head_shape(root);
    if (!shape) return std::nullopt;
    std::optional<std::string> parent = parent_key(*shape);
    if (!parent) return std::nullopt;
    // Only a commit the reflog shows made on the gate's HEAD: a copy left by
    // an aborted commit says nothing of a commit made elsewhere.
    std::optional<git_files::HeadMove> move = git_files::last_head_move_in(*facts.gate_git_dir());
    if (!move) return std::nullopt;
    const std::string from = move->from.find_first_not_of('0') == std::string::npos ? "none" : move->from;
    if (move->to != shape->commit || from != *parent || !text::starts_with(move->message, "commit"))
      return std::nullopt;
    std::optional<TreeMismatch> found;
    stdfs::file_time_type newest{};
    std::error_code ec;
    for (stdfs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::optional<CopyName> name = parse_copy_name(it->path().filename().string());
      if (!name || name->note || name->head != *parent) continue;
      if (name->tree == shape->tree) return std::nullopt;  // a gate saw this very tree
      std::error_code stat_ec;
      auto written = stdfs::last_write_time(it->path(), stat_ec);
      if (stat_ec) continue;
      if (!found || written > newest) {
        newest = written;
        found = TreeMismatch{shape->commit, shape->tree, name->tree};
      }
    }
    return found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace murvel::gate_copies
