// What murvel reads of a repository's git state straight from its files, so
// that a hook does not start git for an answer already on disk. Every reader
// answers nothing when the layout is anything but the plain one (a `.git`
// folder at the root, no GIT_DIR or similar in the environment, loose refs):
// the caller then asks git.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "murvel/core/fs.hpp"

namespace murvel::git_files {

namespace stdfs = std::filesystem;

// <root>/.git when it is a folder and nothing in the environment points git
// elsewhere.
std::optional<stdfs::path> plain_git_dir(const stdfs::path& root);

// A branch name git would take as it stands (no "..", no control
// characters, nothing its ref rules might refuse).
bool is_plain_ref_name(std::string_view name);

// The commit HEAD names: a detached HEAD, or a branch whose ref is a loose
// file. Nothing for an unborn branch, a packed ref or another ref storage.
std::optional<std::string> head_commit(const stdfs::path& root);

// The last line of HEAD's reflog: the commit HEAD moved from, the one it
// moved to, and the message after the tab (e.g. "commit: Fix the parser").
struct HeadMove {
  std::string from;
  std::string to;
  std::string message;
};
std::optional<HeadMove> last_head_move(const stdfs::path& root);

// The pre-commit gate's note of the attestation it let through: its hash and
// the commit HEAD named then. After the commit, `attested_commit` gives the
// commit that note belongs to when the reflog shows that very commit made on
// top of that HEAD (a plain commit, not an amend or a merge) and HEAD is
// still there; nothing otherwise, and the caller finds the commit by its
// diff. Both are best-effort: a note that cannot be written is no note.
void note_attested(const stdfs::path& root, std::string_view diff_hash);
std::optional<std::string> attested_commit(const stdfs::path& root, std::string_view diff_hash);

}  // namespace murvel::git_files
