// The pre-commit gate's one look at the commit about to be made: a private
// copy of the index, read by one diff and one `git write-tree`, so that what
// the gate hashed and what it notes are one tree whatever the index holds a
// moment later. The copy lies in the gate's git folder and is named after the
// process that made it, "murvel-gate-index-<pid>-<start>-<pid namespace>"
// (see process_facts): a copy a killed gate left behind is removed by a later
// gate once its process is provably gone.
//
// Both functions take the gate's CommitFacts (its git folder worked out once).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/foundations/commit_facts.hpp"

namespace murvel::index_snapshot {

namespace stdfs = std::filesystem;
using commit_facts::CommitFacts;

// The HEAD a commit is made on ("none" on an unborn branch) and the tree it
// is made of.
struct GateView {
  std::string head;
  std::string tree;
  bool operator==(const GateView&) const = default;
};

// The gate's one look at the commit about to be made: the commit HEAD
// names, the hash of the staged diff against it, with the pins of the staged
// diff (the hash `murvel attest` gives for the same index), and the tree git
// writes of the same index (`git write-tree`). Both read one private copy of
// the index (GIT_INDEX_FILE honoured), so what was hashed and what the note
// and the copy name is that one tree, whatever the index holds a moment
// later; where no copy can be made, the diff is of HEAD against the tree
// written first. `touched` tells whether the diff changes the path `watched`
// (relative to the repository root).
// Nothing when git cannot write a tree (an index with conflicts); throws
// repository::StagedDiffError when the diff fails and process::StartError
// when git cannot be started.
struct GatedDiff {
  GateView view;
  std::string hash;
  bool touched = false;
};
std::optional<GatedDiff> gated_diff(const CommitFacts& facts, std::string_view watched);

// The tree git writes of the index about to be committed (GIT_INDEX_FILE
// honoured), read as gated_diff reads it: from a private copy, so that the
// index's lock another git holds (a `git commit` given paths holds it for its
// whole run; a git that died may leave it behind) does not keep git from
// writing it. Where no copy can be made, the tree git writes of the index
// itself. Nothing when git cannot write one (an index with conflicts).
// Best-effort: never throws.
std::optional<std::string> index_tree(const CommitFacts& facts);

// The copies of the index (made by gated_diff in the gate's git folder) that
// gates killed before they removed them (Ctrl-C, SIGTERM, SIGKILL, a power
// cut) left behind, removed with git's lock beside each: only once a copy is
// provably abandoned, its process gone (the pid free, or held by a process
// that started at another time) or the copy changed before the last boot or
// over a day ago. A live gate's copy is never removed. The temporary a copy
// is written to before its rename (a whole copy too, left by a gate stopped
// in between) goes by the same rule. Returns the copies and temporaries
// removed, for the gate to tell; best-effort.
std::vector<stdfs::path> remove_abandoned_index_copies(const CommitFacts& facts);

}  // namespace murvel::index_snapshot
