// What the files of commands/check share and nothing else reaches: the
// helpers the gate (check.cpp), the pre-commit script's gate
// (check_script_gate.cpp) and the milestone gate (check_milestone_gate.cpp)
// all use, the logger that the commit-msg gate (check_commit_msg.cpp) and
// the process section (check_process_section.cpp) write to as well, and the
// steps each of the gates' files runs for check.cpp. The definitions are in
// check.cpp unless said.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/commands/check.hpp"
#include "murvel/core/log.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/index_snapshot.hpp"

namespace murvel::commands::check::internal {

// The logger every file of the check command writes to.
inline const murvel::log::Logger& logger() {
  static const murvel::log::Logger instance(LOGGER_NAME);
  return instance;
}

// The attestation's path as the messages name it (and as the pre-commit
// script, run from the root, opens it).
std::string attestation_rel();
std::string unstage_attestation();

// Whether the environment variable `name` is set to "1".
bool env_is_one(const char* name);

// Text printed as it is (no markup), on stdout or, with `err`, on stderr.
void print_plain(std::string_view text, bool err = false);

// Whether git runs the gate on a temporary index: a commit that stages its
// own files (git commit -a, --include, --only or with paths) writes them to
// index.lock or next-index-<pid>.lock and points GIT_INDEX_FILE there, while
// a plain commit names the index itself. `murvel attest` hashes what the
// index holds, which is not what such a commit holds.
bool commit_stages_own_files();

// The line that tells a hash given in part as such; nothing for any other.
std::optional<std::string> prefix_note(const std::string& attested, const std::string& current);

// The copies of the index that interrupted gates left, removed; what to tell.
std::vector<std::string> removed_index_copies(const commit_facts::CommitFacts& facts);

// When the waiting attestation is HEAD's (it attests HEAD's own change and
// HEAD has no record: HEAD was made past the post-commit step, git's hooks
// off), what the stale refusal adds: replacing it would take HEAD's record.
std::optional<std::string> heads_attestation_note(const stdfs::path& root);

// When the attestation names a change that another live session is bound to,
// not the committing agent's own: the text saying so. Nothing outside an
// agent session, or when the bindings cannot be read.
std::optional<std::string> foreign_change_notice(const stdfs::path& root, const Value& data);

// Records a skip for the commit about to be made: one attempt line added to
// the skip marker (the HEAD it is made on, the tree it commits and the git
// process making it), beside those of other commits whose post-commit steps
// have not run yet, so that each of them logs its own commit. Whatever stands
// at the marker's place that is not a regular file (a link leading anywhere,
// a broken or looping one, a FIFO) is replaced by a real file, never written
// through. What stands in the way when the skip cannot be recorded (a skip
// without its record would be a bypass without evidence).
std::optional<std::string> write_skip_marker(const stdfs::path& root);

// A gate run for a new commit settles the skip marker: an attempt whose
// skipped commit was made (its post-commit step has not run yet: another
// session's commit came first) is logged, so that no skip goes unrecorded;
// one that provably never became a commit is dropped; one still under way
// (another session skipping at this moment) is left to its own steps.
void drop_stale_skip_marker(const commit_facts::CommitFacts& facts);

// What the gate gates: the hash of the diff of HEAD against the tree git
// writes of the index, and whether that diff holds the attestation itself.
// Without a tree git can write (an index with conflicts), the staged diff as
// it stands, with no view: nothing is noted or kept for it.
struct IndexLook {
  std::optional<index_snapshot::GateView> view;
  std::string hash;
  bool attestation_staged = false;
};
IndexLook look_at_index(const commit_facts::CommitFacts& facts);

// --- the pre-commit script's gate (check_script_gate.cpp) ---------------------

// --hook-fields: the field validation of pre-commit scripts written before
// --hook-pre-commit existed (and of the script's shell steps).
int hook_fields();

// --hook-skip (and the hook's own call): a commit made with
// SKIP_ATTESTATION=1, with the script's message.
int hook_skip(const stdfs::path& root);

// --hook-pre-commit: everything the pre-commit script does once it knows the
// repository is configured and the commit is not skipped, with its messages
// and exit codes. Paths are relative to the working directory, as in the
// script (git runs it from the repository root). The attestation is read once
// and the staged changes hashed once; everything that can fail is done
// before the first message, so a hand-back never repeats a line.
int hook_pre_commit(const std::string& script_version, const std::optional<std::string>& config_path);

// --- the milestone gate (check_milestone_gate.cpp) ---------------------------

// The commit gate's verdict for an agent's commit, told. Returns the overlap
// list ("{path} (also in {slug})"); refuses by printing its messages and
// throwing cli::Exit{1}; a gate that could not decide lets the commit through
// with one warning.
std::vector<std::string> milestone_gate(const stdfs::path& repo_root, Attestation& attestation,
                                        murvel::ledger::LedgerSnapshot& ledgers, StagedPaths& staged_paths);

}  // namespace murvel::commands::check::internal
