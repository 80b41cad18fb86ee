// The places one run of a commit's steps works in, worked out once: the gate
// (`murvel check` and the pre-commit hook), the post-commit step and a sync.
// The run makes one record at its start (CommitFacts::of) and hands it down
// to every step that needs the checkout's root, its git folder or where its
// records go, instead of each step working them out again from the root.
//
// Fields:
// - `root`: the checkout's root, as the run found it; set when the record is
//   made (CommitFacts::of), which reads nothing.
// - `gate_git_dir()`: git_files::gate_git_dir(root), the checkout's own git
//   folder (the gate's note and copies, the index copies, the handled
//   record, HEAD's reflog); nothing when the layout is not one murvel reads
//   from the files, and then every step that needs it does without, as it
//   would have. Worked out on first use (a worktree's costs file reads),
//   then kept.
// - `records()`: repository::records_root(root), the checkout that keeps
//   this one's log, archive, journal and sync lock; worked out on first use
//   (it reads the configuration, which the gate never needs), then kept.
// - `step_commit`: in a post-commit step, the commit it runs for, once the
//   step has found it; nothing otherwise.
//
// What it is not: a cache of anything that can change while the run goes on.
// HEAD, its parent and tree, the index and the pending attestation are read
// by each step when it needs them (another commit may land between the gate
// and the post-commit step, or while a step waits for a lock); the places
// held here are fixed for a checkout. A record is made by one run and
// used by that run alone, on one thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace murvel::commit_facts {

namespace stdfs = std::filesystem;

struct CommitFacts {
  stdfs::path root;
  // In a commit's post-commit step, the commit the step runs for (the one
  // its own git process made), set by the step once it knows it; nothing
  // in any other run. A copy another git's gate kept never goes to it.
  std::optional<std::string> step_commit;

  // The facts of the checkout at `root`; each is worked out on first call.
  static CommitFacts of(const stdfs::path& root);

  // The checkout's own git folder (see above).
  const std::optional<stdfs::path>& gate_git_dir() const;
  // Where this checkout's records go (see above).
  const stdfs::path& records() const;

 private:
  mutable std::optional<std::optional<stdfs::path>> gate_git_dir_;
  mutable std::optional<stdfs::path> records_;
};

}  // namespace murvel::commit_facts
