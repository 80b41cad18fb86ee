#include "murvel/foundations/gate_copies.hpp"

#include <unistd.h>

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
#include "murvel/foundations/checkout_reflogs.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/process_facts.hpp"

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
// A branch's ref, as a note names the one its gate ran on.
constexpr std::string_view kBranchRefPrefix = "refs/heads/";
// The line of a copy's note naming the git process its gate ran under.
constexpr std::string_view kGitPrefix = "git ";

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

bool real_folder(const stdfs::path& dir) {
  std::error_code ec;
  return stdfs::is_directory(stdfs::symlink_status(dir, ec));
}

// The copies folder when it is a real folder; nothing when it is absent, a
// link or anything else.
std::optional<stdfs::path> copies_dir(const CommitFacts& facts) {
  const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
  if (!git_dir) return std::nullopt;
  stdfs::path dir = paths::attested_copies_dir(*git_dir);
  if (!real_folder(dir)) return std::nullopt;
  return dir;
}

// Where the copies of removed worktrees' gates are looked for: the folder of
// worktrees' copies in the git folder of `records`, when that is a plain one.
stdfs::path worktree_copies_root(const stdfs::path& records) {
  return paths::attested_copies_dir(records / ".git") / "worktrees";
}

// A worktree's id: 16 hex digits in its own git folder, written by its first
// gate that keeps a copy for the main checkout's records. A worktree added
// again under the same name has a new git folder, so a new id.
constexpr std::string_view kWorktreeIdFile = "murvel-worktree-id";
constexpr std::size_t kWorktreeIdLength = 16;
std::optional<std::string> worktree_id(const stdfs::path& git_dir) {
  const stdfs::path file = git_dir / std::string(kWorktreeIdFile);
  if (!fs::is_regular_file_nofollow(file)) return std::nullopt;
  std::optional<std::string> id = fs::read_prefix(file, 256);
  if (!id) return std::nullopt;
  std::string stripped = text::strip(*id);
  if (stripped.size() != kWorktreeIdLength || !git_files::is_lower_hex(stripped)) return std::nullopt;
  return stripped;
}

// For a linked worktree whose records are kept in its main checkout: the
// folder of its gate's copies in the main checkout's git folder, which
// removing the worktree does not delete,
// <main>/.git/murvel-attested.d/worktrees/<name>-<id>. With `make`, the id
// and the folder are made when missing; nothing when any part of the way is
// not a real folder, or the checkout keeps its records itself.
std::optional<stdfs::path> kept_worktree_dir(const CommitFacts& facts, bool make) {
  const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
  if (!git_dir || git_dir->parent_path().filename() != "worktrees") return std::nullopt;
  const stdfs::path& records = facts.records();
  std::error_code ec;
  const stdfs::path common = git_dir->parent_path().parent_path();
  if (stdfs::equivalent(records, facts.root, ec) || !real_folder(records / ".git") ||
      !stdfs::equivalent(common, records / ".git", ec) || ec)
    return std::nullopt;
  std::optional<std::string> id = worktree_id(*git_dir);
  if (!id && make) {
    const std::string fresh =
        sha256::hex(git_dir->string() + "\n" + std::to_string(clock::now()) + "\n" + std::to_string(::getpid()))
            .substr(0, kWorktreeIdLength);
    fs::WriteOptions options;
    options.make_parents = false;
    fs::write_atomic(*git_dir / std::string(kWorktreeIdFile), fresh + "\n", options);
    id = worktree_id(*git_dir);
  }
  if (!id) return std::nullopt;
  const stdfs::path root = worktree_copies_root(records);
  const stdfs::path dir = root / (git_dir->filename().string() + "-" + *id);
  for (const stdfs::path& step : {root.parent_path(), root, dir}) {
    if (make && !fs::present(step)) fs::create_directories(step, ec);
    if (!real_folder(step)) return std::nullopt;
  }
  return dir;
}

// The folders the gate of this checkout keeps its copies in, each a real
// folder: its own git folder's, where every copy went before, then the one
// kept for its records (kept_worktree_dir).
std::vector<stdfs::path> copies_dirs(const CommitFacts& facts) {
  std::vector<stdfs::path> dirs;
  if (std::optional<stdfs::path> own = copies_dir(facts)) dirs.push_back(*own);
  try {
    if (std::optional<stdfs::path> kept = kept_worktree_dir(facts, false)) dirs.push_back(*kept);
  } catch (const std::exception&) {
    // no such folder
  }
  return dirs;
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
                                              const std::optional<index_snapshot::GateView>& view,
                                              std::optional<stdfs::path>* kept_copy) {
  try {
    const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
    if (!git_dir || !view || diff_hash.empty() || diff_hash.find('\n') != std::string_view::npos) return std::nullopt;
    // A linked worktree keeps its copies where its records go, so that
    // removing it does not take them along; else in its own git folder.
    std::optional<stdfs::path> kept;
    try {
      kept = kept_worktree_dir(facts, true);
    } catch (const std::exception&) {
      kept.reset();
    }
    const stdfs::path dir = kept.value_or(paths::attested_copies_dir(*git_dir));
    if (!kept) {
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
    // again), the last one's copy is the commit's. Then the git process the
    // gate ran under, when it ran under one: the copy is that git's commit's
    // and no other's.
    const auto micros = static_cast<std::int64_t>(clock::now() * 1e6);
    std::string note = std::string(diff_hash) + "\n" + digest + "\n" + std::to_string(micros) + "\n";
    if (std::optional<std::string> git = process_facts::committing_git()) note += std::string(kGitPrefix) + *git + "\n";
    // A worktree's copy outlives the worktree, whose HEAD reflog goes with
    // it: the branch its gate ran on is where an amend of the commit shows.
    if (kept)
      if (std::optional<std::string> ref = git_files::head_ref_in(*git_dir)) note += *ref + "\n";
    fs::write_atomic(dir / (name + std::string(kNoteExtension)), note, options);
    if (kept_copy) *kept_copy = dir / (name + std::string(kCopyExtension));
  } catch (const std::exception&) {
    // best-effort: without a copy the pending file is filed by its diff
  }
  return std::nullopt;
}

namespace {

// Whether the folder `dir` holds a copy: a note alone, a copy set aside or a
// file of another name is nothing to file.
bool holds_copy(const stdfs::path& dir) {
  std::error_code ec;
  for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::optional<CopyName> name = parse_copy_name(it->path().filename().string());
    if (name && !name->note) return true;
  }
  return false;
}

}  // namespace

bool attested_copies_waiting(const CommitFacts& facts) {
  for (const stdfs::path& dir : copies_dirs(facts))
    if (holds_copy(dir)) return true;
  return false;
}

namespace {

// What a copy's note says: the diff hash, the digest of the copy's bytes,
// (since notes carry it) when the gate ran, then (since notes carry them)
// the git process it ran under and, in a worktree's copies kept for its
// main checkout, the ref HEAD named then (see keep_attested_copy), each on a
// line of its own after the time.
struct CopyNote {
  std::string hash;
  std::string digest;
  std::optional<std::int64_t> gated_at;
  std::optional<std::string> gate_ref;
  std::optional<std::string> git;
};

// A note's line after the time: "git <pid> <start>" or the ref, into `out`;
// false for anything else, or a second line of one kind.
bool parse_note_extra(const std::string& line, CopyNote& out) {
  if (text::starts_with(line, kGitPrefix)) {
    const std::vector<std::string> words = text::split(line, " ");
    if (out.git || words.size() != 3 || !process_facts::all_digits(words[1]) || !process_facts::all_digits(words[2]))
      return false;
    out.git = words[1] + " " + words[2];
    return true;
  }
  if (out.gate_ref || (line != "HEAD" && (!text::starts_with(line, kBranchRefPrefix) ||
                                          !git_files::is_plain_ref_name(line.substr(kBranchRefPrefix.size())))))
    return false;
  out.gate_ref = line;
  return true;
}

std::optional<CopyNote> parse_copy_note(std::string_view note) {
  std::vector<std::string> lines = text::split(std::string(note), "\n");
  if (lines.size() < 3 || lines.size() > 6 || !lines.back().empty() || lines[0].empty() || lines[1].empty())
    return std::nullopt;
  CopyNote out{lines[0], lines[1], std::nullopt, std::nullopt, std::nullopt};
  if (lines.size() >= 4) {
    std::optional<std::int64_t> at = text::parse_int(lines[2]);
    if (!at || *at <= 0 || lines[2].find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    out.gated_at = at;
  }
  for (std::size_t i = 3; i + 1 < lines.size(); ++i)
    if (!parse_note_extra(lines[i], out)) return std::nullopt;
  return out;
}

// The copies in the folders `dirs`, by the HEAD and tree they were kept for
// ("<head>-<tree>" -> the copies' paths).
std::map<std::string, std::vector<std::string>> copies_by_key(const std::vector<stdfs::path>& dirs) {
  std::map<std::string, std::vector<std::string>> by_key;
  for (const stdfs::path& dir : dirs) {
    std::error_code ec;
    for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      std::optional<CopyName> parsed = parse_copy_name(it->path().filename().string());
      if (parsed && !parsed->note) by_key[parsed->key].push_back(it->path().string());
    }
  }
  return by_key;
}

// The copy at `path`, made by a gate on `head` for `commit`, with what its
// note says of it; nothing when it cannot be read.
std::optional<AttestedCopy> read_copy(const stdfs::path& path, const std::string& commit, const std::string& head,
                                      const std::optional<std::string>& replaced) {
  std::optional<std::string> content = read_own(path);
  if (!content) return std::nullopt;
  AttestedCopy copy;
  copy.path = path;
  copy.content = std::move(*content);
  copy.commit = commit;
  copy.gate_head = head;
  copy.replaced = replaced;
  std::optional<std::string> note = read_own(path.string() + ".note");
  std::optional<CopyNote> noted = note ? parse_copy_note(*note) : std::nullopt;
  if (noted) {
    copy.gated_at = noted->gated_at;
    copy.git = noted->git;
  }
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

// How long git may take for the commits' lines below.
constexpr std::chrono::seconds kLogLimit{30};

// The first word of a commit's line: the commit.
std::string line_commit(const std::string& line) { return line.substr(0, line.find(' ')); }

// The last `max_commits` commits of HEAD, newest first, each as
// "<commit> <tree> <parents>"; nothing when git cannot tell.
std::optional<std::string> recent_commit_lines(const stdfs::path& root, int max_commits) {
  return git_run::output({"log", "-" + std::to_string(max_commits), "--format=%H %T %P", "HEAD"}, root, kLogLimit);
}

// The line of `commit` as recent_commit_lines writes it; nothing when git
// cannot tell.
std::optional<std::string> own_commit_line(const stdfs::path& root, const std::string& commit) {
  if (!git_files::is_object_name(commit)) return std::nullopt;
  std::optional<std::string> line =
      git_run::output({"log", "--no-walk", "--format=%H %T %P", commit, "--"}, root, kLogLimit);
  if (!line || line_commit(*line) != commit) return std::nullopt;
  return line;
}

// The commits the checkouts' HEAD reflogs show made in this repository;
// nothing when none of them tells.
std::optional<std::set<std::string>> made_here(const CommitFacts& facts) {
  const std::optional<stdfs::path>& git_dir = facts.gate_git_dir();
  if (!git_dir) return std::nullopt;
  return checkout_reflogs::commits_made_here(checkout_reflogs::every_checkout(*git_dir));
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
  std::vector<std::string> args{"log", "--no-walk=unsorted", "--format=%H %T %P"};
  args.insert(args.end(), replaced_commits.begin(), replaced_commits.end());
  process::Result shown = git_run::run_or_throw(args, root, kLogLimit);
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

// The amends HEAD's reflog shows (amend -> the commit it replaced); where
// it tells nothing (git keeps none), those a copy's HEAD and tree show: a
// commit of `lines` that replaced the copy's HEAD with the copy's tree.
std::map<std::string, std::string> amends_of(const CommitFacts& facts, const std::vector<std::string>& lines,
                                             const std::map<std::string, std::vector<std::string>>& by_key) {
  const stdfs::path& git_dir = *facts.gate_git_dir();
  std::map<std::string, std::string> amends = git_files::recent_amends_in(git_dir);
  if (!git_files::head_moves_untold(git_dir)) return amends;
  for (const auto& entry : by_key) {
    const std::string& key = entry.first;
    const std::size_t dash = key.find('-');
    const std::string head = key.substr(0, dash), tree = key.substr(dash + 1);
    if (std::optional<std::string> amend = git_files::replacement_of(facts.root, lines, head, tree))
      amends.emplace(*amend, head);
  }
  return amends;
}

// The commits on the way from `head` to HEAD made on `head` with the tree
// `tree`, newest first; nothing when git cannot tell.
std::optional<std::vector<std::string>> made_on_since(const stdfs::path& root, const std::string& head,
                                                      const std::string& tree) {
  std::vector<std::string> args{"--no-replace-objects", "log", "--format=%H %T %P", "HEAD"};
  if (head == "none") args.push_back("--max-parents=0");
  else args.insert(args.end(), {"--ancestry-path", "^" + head});
  std::optional<std::string> listed = git_run::output(args, root, kLogLimit);
  if (!listed) return std::nullopt;
  std::vector<std::string> made;
  for (const std::string& line : text::split(text::strip(*listed), "\n")) {
    const std::vector<std::string> words = text::split(line, " ");
    if (words.size() < 2 || !git_files::is_object_name(words[0]) || words[1] != tree) continue;
    if ((words.size() >= 3 ? words[2] : "none") == head) made.push_back(words[0]);
  }
  return made;
}

// Whether `commit` came from elsewhere (fetch, pull, a merge of another
// clone's commits): the checkouts' HEAD reflogs (`here`) do not show it
// made in this repository. Where no reflog tells, every commit counts.
using MadeHere = std::optional<std::set<std::string>>;
bool made_elsewhere(const MadeHere& here, const std::string& commit) { return here && !here->count(commit); }

// The copies of `keys` (no commit of the recent ones names their HEAD),
// each under the one commit made here on its HEAD with its tree on the way
// from there to HEAD, however far back: added to `found` (newest first)
// after the recent ones. A key two such commits fit is left alone.
void found_further_back(const stdfs::path& root, const std::vector<std::string>& keys, const MadeHere& here,
                        std::map<std::string, std::vector<std::string>>& by_key, std::vector<AttestedCopy>& found) {
  std::vector<std::pair<std::string, std::string>> made;  // commit, key
  for (const std::string& key : keys) {
    const std::size_t dash = key.find('-');
    const std::string head = key.substr(0, dash);
    if (head != "none" && !git_files::is_object_name(head)) continue;
    std::optional<std::vector<std::string>> commits = made_on_since(root, head, key.substr(dash + 1));
    if (commits) std::erase_if(*commits, [&](const std::string& commit) { return made_elsewhere(here, commit); });
    if (commits && commits->size() == 1) made.emplace_back(commits->front(), key);
  }
  if (made.empty()) return;
  // Newest first, as git lists them: by the order of HEAD's history.
  if (made.size() > 1) {
    std::vector<std::string> args{"--no-replace-objects", "log", "--no-walk=sorted", "--format=%H"};
    for (const auto& entry : made) args.push_back(entry.first);
    if (std::optional<std::string> order = git_run::output(args, root, kLogLimit)) {
      const std::vector<std::string> sorted = text::split(text::strip(*order), "\n");
      auto rank = [&](const std::string& commit) { return std::find(sorted.begin(), sorted.end(), commit); };
      std::stable_sort(made.begin(), made.end(),
                       [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
    }
  }
  for (const auto& [commit, key] : made) {
    std::vector<std::string>& names = by_key[key];
    std::sort(names.begin(), names.end());
    const std::string head = key.substr(0, key.find('-'));
    for (const std::string& name : names)
      if (std::optional<AttestedCopy> copy = read_copy(name, commit, head, std::nullopt))
        found.push_back(std::move(*copy));
  }
}

}  // namespace

CopiesFound find_attested_copies(const CommitFacts& facts, int max_commits, bool further_back) {
  CopiesFound out;
  std::vector<AttestedCopy>& found = out.copies;  // newest commit first
  try {
    const stdfs::path& root = facts.root;
    const std::vector<stdfs::path> dirs = copies_dirs(facts);
    if (dirs.empty()) return out;
    std::map<std::string, std::vector<std::string>> by_key = copies_by_key(dirs);
    if (by_key.empty()) return out;
    std::optional<std::string> commits = recent_commit_lines(root, max_commits);
    if (!commits) {
      // HEAD names a commit (in a linked worktree git says so), yet git did
      // not list it: git could not tell.
      out.untold = git_files::head_commit(root) || git_files::head_shape(root);
      return out;
    }
    // An amend is made on the commit it replaces: its gate saw that HEAD.
    // The reflog says which commits were made so, wherever they now sit
    // (another session's commit may have landed on top since).
    const std::vector<std::string> lines = text::split(*commits, "\n");
    const std::map<std::string, std::string> amends = amends_of(facts, lines, by_key);
    std::map<std::string, std::string> replaced_lines = replaced_commit_lines(root, lines, amends);
    std::vector<std::string> examined = with_replaced(lines, amends, replaced_lines);
    // A post-commit step's own commit counts wherever it sits, as the
    // oldest: more commits than the recent ones may have landed on it
    // before the step ran.
    if (const std::optional<std::string>& own = facts.step_commit)
      if (std::none_of(examined.begin(), examined.end(),
                       [&](const std::string& line) { return line_commit(line) == *own; }))
        if (std::optional<std::string> line = own_commit_line(root, *own)) examined.push_back(*line);
    // Only a commit made here takes a copy: one that came in from another
    // clone with the same change on the same HEAD is that clone's.
    const MadeHere here = made_here(facts);
    const std::map<std::string, std::string> owner = replaced_owners(examined, replaced_lines, by_key, amends);
    std::set<std::string> matched;  // the keys some commit's HEAD and tree name
    for (const std::string& line : examined) {
      std::vector<std::string> words = text::split(text::strip(line), " ");
      std::optional<std::vector<GateHead>> heads = gate_heads(words, amends);
      if (!heads || made_elsewhere(here, words[0])) continue;
      for (const GateHead& gate : *heads) {
        auto names = by_key.find(gate.head + "-" + words[1]);
        if (names == by_key.end()) continue;
        matched.insert(names->first);
        std::sort(names->second.begin(), names->second.end());
        for (const std::string& name : names->second) {
          if (auto taken = owner.find(name); taken != owner.end() && taken->second != words[0]) continue;
          if (std::optional<AttestedCopy> copy = read_copy(name, words[0], gate.head, gate.replaced))
            found.push_back(std::move(*copy));
        }
      }
    }
    // The copies no commit takes, on a HEAD the newest commit made there
    // holds another tree than theirs.
    std::vector<std::string> beyond;  // the keys no commit of the window names
    for (auto& [key, names] : by_key) {
      if (matched.count(key)) continue;
      const std::string head = key.substr(0, key.find('-'));
      bool named = false;
      for (const std::string& line : examined) {
        const std::vector<std::string> words = text::split(text::strip(line), " ");
        std::optional<std::vector<GateHead>> heads = gate_heads(words, amends);
        if (!heads || made_elsewhere(here, words[0]) ||
            std::none_of(heads->begin(), heads->end(), [&](const GateHead& g) { return g.head == head; }))
          continue;
        std::sort(names.begin(), names.end());
        for (const std::string& name : names)
          if (std::optional<AttestedCopy> copy = read_copy(name, words[0], head, std::nullopt))
            out.other_tree.push_back(std::move(*copy));
        named = true;
        break;
      }
      if (!named) beyond.push_back(key);
    }
    if (further_back) found_further_back(root, beyond, here, by_key, found);
  } catch (const std::exception&) {
    // best-effort: what was found so far, but which commit each copy is for
    // was not told
    out.untold = true;
  }
  found = oldest_commit_first(std::move(found));
  return out;
}

std::vector<AttestedCopy> attested_copies(const CommitFacts& facts, int max_commits) {
  return find_attested_copies(facts, max_commits).copies;
}

std::vector<AttestedCopy> copies_made_on(const CommitFacts& facts, const std::optional<std::string>& head) {
  std::vector<AttestedCopy> found;
  try {
    for (auto& [key, names] : copies_by_key(copies_dirs(facts))) {
      const std::string made_on = key.substr(0, key.find('-'));
      if (head && made_on != *head) continue;
      std::sort(names.begin(), names.end());
      for (const std::string& name : names)
        if (std::optional<AttestedCopy> copy = read_copy(name, "", made_on, std::nullopt))
          found.push_back(std::move(*copy));
    }
  } catch (const std::exception&) {
    // best-effort: what was found so far
  }
  return found;
}

namespace {

// The name of the removed worktree whose copies the folder `dir` (a real
// folder of worktree_copies_root(records)) holds: one whose worktree git no
// longer has (its git folder is gone, or holds another id: a worktree added
// again under that name). Nothing for a worktree still there or a folder of
// another name.
std::optional<std::string> removed_worktree_of(const stdfs::path& records, const stdfs::path& dir) {
  const std::string folder = dir.filename().string();
  const std::size_t dash = folder.rfind('-');
  if (dash == std::string::npos || dash == 0 || !real_folder(dir)) return std::nullopt;
  std::string name = folder.substr(0, dash);
  const std::string id = folder.substr(dash + 1);
  if (id.size() != kWorktreeIdLength || !git_files::is_lower_hex(id)) return std::nullopt;
  const stdfs::path git_dir = records / ".git" / "worktrees" / name;
  if (real_folder(git_dir) && worktree_id(git_dir) == id) return std::nullopt;  // still there
  return name;
}

// Removes a removed worktree's folder of copies once nothing is left in it
// (a folder is removed only when empty: a copy set aside keeps it). No gate writes there again; a worktree still there
// keeps its folder for its next gate.
void remove_if_emptied(const stdfs::path& records, const stdfs::path& dir) {
  try {
    if (dir.parent_path() != worktree_copies_root(records) || !removed_worktree_of(records, dir)) return;
    std::error_code ec;
    fs::remove(dir, ec);  // a folder goes only when empty
  } catch (const std::exception&) {
    // best-effort: an empty folder is harmless
  }
}

// Whether `copy` is a regular file of a copies folder: this checkout's
// (copies_dirs) or a removed worktree's kept for this checkout's records.
bool copy_of_ours(const CommitFacts& facts, const stdfs::path& copy) {
  std::optional<CopyName> name = parse_copy_name(copy.filename().string());
  if (!name || name->note || !fs::is_regular_file_nofollow(copy)) return false;
  const stdfs::path dir = copy.parent_path();
  for (const stdfs::path& own : copies_dirs(facts)) {
    std::error_code ec;
    if (dir == own || stdfs::equivalent(dir, own, ec)) return true;
  }
  return dir.parent_path() == worktree_copies_root(facts.records()) && real_folder(dir) &&
         real_folder(dir.parent_path());
}

}  // namespace

void remove_copy(const CommitFacts& facts, const stdfs::path& copy) {
  if (!copy_of_ours(facts, copy)) return;
  std::error_code ec;
  fs::remove(copy.string() + ".note", ec);
  fs::remove(copy, ec);
  remove_if_emptied(facts.records(), copy.parent_path());
}

stdfs::path set_aside_copy(const CommitFacts& facts, const AttestedCopy& copy) {
  if (!copy_of_ours(facts, copy.path))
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
    const std::vector<stdfs::path> dirs = copies_dirs(facts);
    if (std::none_of(dirs.begin(), dirs.end(), holds_copy)) return std::nullopt;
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
    for (const stdfs::path& dir : dirs) {
      std::error_code ec;
      for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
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
    }
    return found;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

// The commits of the repository made on `head` ("none": a root commit) with
// the tree `tree`: those on the way from it to any ref or any worktree's
// HEAD. `listed` keeps git's answer for each HEAD asked about.
std::vector<std::string> commits_made_on(const stdfs::path& root, const std::string& head, const std::string& tree,
                                         std::map<std::string, std::optional<std::string>>& listed) {
  auto known = listed.find(head);
  if (known == listed.end()) {
    std::vector<std::string> args{"--no-replace-objects", "log", "--all", "--format=%H %T %P"};
    if (head == "none") args.push_back("--max-parents=0");
    else args.insert(args.end(), {"--ancestry-path", "^" + head});
    std::optional<std::string> out;
    try {
      process::Result result = git_run::run_or_throw(args, root, kLogLimit);
      if (result.ok()) out = text::strip(result.out);
    } catch (const process::StartError&) {
      out.reset();
    }
    known = listed.emplace(head, std::move(out)).first;
  }
  std::vector<std::string> commits;
  if (!known->second) return commits;
  for (const std::string& line : text::split(*known->second, "\n")) {
    std::vector<std::string> words = text::split(line, " ");
    if (words.size() < 2 || !git_files::is_object_name(words[0]) || words[1] != tree) continue;
    const std::string parent = words.size() >= 3 ? words[2] : "none";
    if (parent == head && std::find(commits.begin(), commits.end(), words[0]) == commits.end())
      commits.push_back(words[0]);
  }
  return commits;
}

// The folders of copies kept for removed worktrees, with each worktree's
// name. A folder left empty (its last copy filed while the worktree was
// still there) goes on the way.
std::vector<std::pair<stdfs::path, std::string>> removed_worktree_dirs(const CommitFacts& facts) {
  std::vector<std::pair<stdfs::path, std::string>> dirs;
  const stdfs::path& records = facts.records();
  const stdfs::path root = worktree_copies_root(records);
  if (!real_folder(records / ".git") || !real_folder(root.parent_path()) || !real_folder(root)) return dirs;
  std::error_code ec;
  for (stdfs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    std::optional<std::string> name = removed_worktree_of(records, it->path());
    if (!name) continue;
    std::error_code empty_ec;
    if (stdfs::is_empty(it->path(), empty_ec) && !empty_ec) {
      fs::remove(it->path(), empty_ec);  // a folder goes only when empty
      continue;
    }
    dirs.emplace_back(it->path(), std::move(*name));
  }
  std::sort(dirs.begin(), dirs.end());
  return dirs;
}

// The commits that `git commit --amend` made of `head` with the tree
// `tree`, as the branches' reflogs in the common git folder tell (`amends`:
// amend -> the commit it replaced), each still on the way to a ref or a
// worktree's HEAD (commits_made_on of its own parent). `shown` keeps git's
// line for each amend asked about.
std::vector<std::string> amends_made_of(const stdfs::path& root, const std::string& head, const std::string& tree,
                                        const std::map<std::string, std::string>& amends,
                                        std::map<std::string, std::optional<std::string>>& shown,
                                        std::map<std::string, std::optional<std::string>>& listed) {
  std::vector<std::string> made;
  for (const auto& [amend, replaced] : amends) {
    if (replaced != head) continue;
    auto known = shown.find(amend);
    if (known == shown.end()) {
      std::optional<std::string> line;
      try {
        process::Result result = git_run::run_or_throw(
            {"--no-replace-objects", "log", "--no-walk", "--format=%T %P", amend, "--"}, root, kLogLimit);
        if (result.ok()) line = text::strip(result.out);
      } catch (const process::StartError&) {
        line.reset();
      }
      known = shown.emplace(amend, std::move(line)).first;
    }
    if (!known->second) continue;
    const std::vector<std::string> words = text::split(*known->second, " ");
    if (words.empty() || words[0] != tree || words.size() > 2) continue;  // another tree, or a merge
    const std::string parent = words.size() == 2 ? words[1] : "none";
    if (parent != "none" && !git_files::is_object_name(parent)) continue;
    const std::vector<std::string> reachable = commits_made_on(root, parent, tree, listed);
    if (std::find(reachable.begin(), reachable.end(), amend) != reachable.end()) made.push_back(amend);
  }
  return made;
}

}  // namespace

bool removed_worktree_copies_waiting(const CommitFacts& facts) {
  try {
    for (const auto& [dir, name] : removed_worktree_dirs(facts))
      if (holds_copy(dir)) return true;
  } catch (const std::exception&) {
    // none that can be read
  }
  return false;
}

namespace {

// The amends that may have replaced the commit a removed worktree's gate kept
// a copy on, read from the one reflog its note names: the branch's its gate
// ran on. None for a detached HEAD (its reflog went with the worktree); every
// branch's, as before, for a note that names no branch (an older version's,
// or one that cannot be read). Each reflog is read once for all the copies.
class AmendReflogs {
 public:
  explicit AmendReflogs(stdfs::path common) : common_(std::move(common)) {}

  // For the copy at `copy`; `lost` is set to its branch when that has no
  // reflog left (deleted or renamed since).
  const std::map<std::string, std::string>& of(const stdfs::path& copy, std::string& lost) {
    std::optional<std::string> note = read_own(copy.string() + ".note");
    std::optional<CopyNote> noted = note ? parse_copy_note(*note) : std::nullopt;
    if (noted && noted->gate_ref == "HEAD") return none_;
    if (!noted || !noted->gate_ref) {
      if (!every_) every_ = git_files::every_branch_amends_in(common_);
      return *every_;
    }
    const std::string branch = noted->gate_ref->substr(kBranchRefPrefix.size());
    auto known = by_branch_.find(branch);
    if (known == by_branch_.end())
      known = by_branch_.emplace(branch, git_files::branch_amends_in(common_, branch)).first;
    if (!known->second) {
      lost = branch;
      return none_;
    }
    return *known->second;
  }

 private:
  stdfs::path common_;
  std::map<std::string, std::optional<std::map<std::string, std::string>>> by_branch_;
  std::optional<std::map<std::string, std::string>> every_;
  const std::map<std::string, std::string> none_;
};

// The copy at `path` of the removed worktree `name`, with the commits it may
// belong to (see removed_worktree_copies); nothing when it cannot be read.
std::optional<RemovedWorktreeCopy> removed_copy(const CommitFacts& facts, const stdfs::path& path,
                                                const std::string& name, AmendReflogs& reflogs,
                                                std::map<std::string, std::optional<std::string>>& shown,
                                                std::map<std::string, std::optional<std::string>>& listed) {
  std::optional<CopyName> parsed = parse_copy_name(path.filename().string());
  std::optional<AttestedCopy> copy = parsed ? read_copy(path, "", parsed->head, std::nullopt) : std::nullopt;
  if (!copy) return std::nullopt;
  RemovedWorktreeCopy left{std::move(*copy), commits_made_on(facts.root, parsed->head, parsed->tree, listed), name, ""};
  // An amend made in the worktree replaced the commit its gate ran on: the
  // branch's reflog, which stays, says so.
  std::vector<std::string> amended;
  if (parsed->head != "none")
    amended = amends_made_of(facts.root, parsed->head, parsed->tree, reflogs.of(path, left.lost_branch), shown, listed);
  for (const std::string& commit : amended)
    if (std::find(left.commits.begin(), left.commits.end(), commit) == left.commits.end())
      left.commits.push_back(commit);
  if (left.commits.size() == 1) {
    left.copy.commit = left.commits.front();
    if (std::find(amended.begin(), amended.end(), left.copy.commit) != amended.end()) left.copy.replaced = parsed->head;
  }
  return left;
}

}  // namespace

std::vector<RemovedWorktreeCopy> removed_worktree_copies(const CommitFacts& facts) {
  std::vector<RemovedWorktreeCopy> found;
  try {
    std::map<std::string, std::optional<std::string>> listed, shown;
    AmendReflogs reflogs(facts.records() / ".git");
    for (const auto& [dir, name] : removed_worktree_dirs(facts)) {
      std::vector<stdfs::path> copies;
      std::error_code ec;
      for (stdfs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::optional<CopyName> parsed = parse_copy_name(it->path().filename().string());
        if (parsed && !parsed->note) copies.push_back(it->path());
      }
      std::sort(copies.begin(), copies.end());
      for (const stdfs::path& path : copies)
        if (std::optional<RemovedWorktreeCopy> left = removed_copy(facts, path, name, reflogs, shown, listed))
          found.push_back(std::move(*left));
    }
  } catch (const std::exception&) {
    // best-effort: what was found so far
  }
  return found;
}

}  // namespace murvel::gate_copies
