// The gate in the commit-msg hook. lefthook stages what its `stage_fixed`
// commands changed only after all of the pre-commit hook's commands have
// run, so murvel's command in lefthook's configuration gates at commit-msg
// (lefthook_config::GATE_HOOK): git re-reads the index after the pre-commit
// hook and commits exactly that, and the commit-msg hook sees it (through
// GIT_INDEX_FILE for `git commit -a` or with paths). Part of commands/check
// (declared in check.hpp).
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "murvel/commands/check.hpp"
#include "murvel/commands/check_internal.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/gate_run_note.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/skip_marker.hpp"

namespace murvel::commands::check {

using namespace internal;

namespace {

// Whether a gate of this same `git commit` (murvel's pre-commit block, which
// runs last in the pre-commit hook, after lefthook's run and its staging)
// already decided on the commit about to be made: it let this very HEAD and
// index tree through (its note for the git process), or recorded the skip of
// this attempt. A git process /proc cannot name, or an index git cannot
// write a tree of, is never taken as decided.
bool decided_by_this_commits_gate(const stdfs::path& root) {
  const skip_marker::SkipAttempt now = skip_marker::skip_attempt(root);
  if (now.owner.empty() || now.tree == "unknown") return false;
  const char* skip = std::getenv("SKIP_ATTESTATION");
  if (skip && std::string_view(skip) == "1") {
    const stdfs::path marker = paths::skip_marker(root);
    if (!fs::is_regular_file_nofollow(marker)) return false;
    std::optional<std::string> content = fs::try_read(marker, 1 << 20);
    if (!content) return false;
    for (const skip_marker::SkipAttempt& attempt : skip_marker::skip_attempts(*content))
      if (attempt == now) return true;
    return false;
  }
  const std::optional<gate_run_note::GateRun> seen = gate_run_note::own_gate_run(commit_facts::CommitFacts::of(root));
  return seen && seen->head == now.head && seen->tree == now.tree;
}

}  // namespace

int detail::commit_msg_gate(const std::string& script) {
  try {
    if (decided_by_this_commits_gate(stdfs::current_path())) return 0;
  } catch (const std::exception& e) {
    logger().debug(std::string("Earlier gate of this commit not looked for: ") + e.what());
  }
  return git_hook_gate(script);
}

}  // namespace murvel::commands::check
