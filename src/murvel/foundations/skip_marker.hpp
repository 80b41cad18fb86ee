// The skip marker (.murvel/.skip-marker) holds one line for each commit
// attempt made with SKIP_ATTESTATION=1 whose skip is not logged yet:
//   head <HEAD> tree <tree>[ git <pid> <start>[ commit <commit>]]
// the HEAD the commit is made on ("none" on an unborn branch), the tree the
// index holds ("unknown" when git cannot write one) and, when /proc tells,
// the git process that makes the commit (its pid and start time): an attempt
// whose git still runs may still become a commit, and its post-commit step
// logs it; one whose git has ended never will. A post-commit step that could
// not log its commit names it at the end of its line, for a later step to
// log. A line "done <attempt line>" settles that attempt (the hook scripts
// append it, as they cannot replace the file in one step). An older murvel's
// two lines "head <HEAD>" and "tree <tree>" name no git process and no
// commit, and mark no skip: they are passed over like any other line of
// another shape. Lines are added
// and settled under the lock paths::skip_marker_lock_target names, by murvel and by
// the scripts alike.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::skip_marker {

namespace stdfs = std::filesystem;

// The marker is read whole up to this bound; it holds one short line per
// attempt still under way.
inline constexpr std::size_t MARKER_MAX = 1 << 20;

struct SkipAttempt {
  std::string head;
  std::string tree;
  std::string owner;   // "<pid> <start>" of its git process; empty when unknown
  std::string commit;  // the commit its git made, when its step could not log it
  // The attempt's line in the marker, without its line end.
  std::string line() const;
  bool operator==(const SkipAttempt&) const = default;
};
// The attempt of the commit about to be made here: HEAD, the index's tree
// (index_snapshot::index_tree, read from a copy of the index, so that another
// git's lock on it leaves "unknown" only where git cannot write a tree) and
// process_facts::committing_git().
SkipAttempt skip_attempt(const stdfs::path& root);
// The attempts a marker's `content` holds that no "done" line settles, in
// their order, each once. Lines of any other shape (names that are not
// object names, a pid that is no number) are passed over. An empty marker
// (written by the oldest hook scripts) holds none: its callers read it as
// naming HEAD.
std::vector<SkipAttempt> skip_attempts(std::string_view content);
// The marker's text for `attempts`, one line each.
std::string skip_marker_text(const std::vector<SkipAttempt>& attempts);

// The commit made for `attempt`, among HEAD's last `max_commits` moves and
// the branch's last `max_commits` commits: one HEAD moved to from the
// attempt's HEAD by a commit (an amend of it too, but never that HEAD
// itself made again) with the attempt's tree,
// else a commit of the branch made on the attempt's HEAD with that tree, or,
// where HEAD's reflog tells nothing, one that replaced the attempt's HEAD as
// an amend does (git_files::replacement_of) (a tree git could not name
// matches any; with `any_tree`, so does every tree).
// Nothing when none is (the attempt is under way, or was aborted) or git
// cannot tell.
std::optional<std::string> skip_attempt_commit(const stdfs::path& root, const SkipAttempt& attempt,
                                               int max_commits = 20, bool any_tree = false);

}  // namespace murvel::skip_marker
