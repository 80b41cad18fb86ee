// Whether git still runs murvel's blocks in a governed checkout, and the
// lines that say so when it does not. Part of hooks/installer (declared in
// installer.hpp).
#include <unistd.h>

#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/installer_internal.hpp"
#include "murvel/hooks/scripts.hpp"

namespace murvel::installer {

using detail::block_in;
using detail::blocks_dir_of;
using detail::HookKind;
using detail::kPostCommit;
using detail::kPreCommit;
using detail::logger;
using detail::shown_path;

namespace {

bool is_file(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

// Whether murvel set up the gate here: a configuration the gate reads (as
// the gate script looks for it) and the gate script, the checkout's own or,
// for a linked worktree, its main checkout's.
bool governed(const stdfs::path& repo_root) {
  const std::string gate(scripts::PRE_COMMIT_SCRIPT_PATH);
  auto configured = [](const stdfs::path& root) {
    return is_file(paths::config_yaml(root)) || is_file(paths::undotted_config_yaml(root)) ||
           is_file(paths::legacy_config_yaml(root));
  };
  const bool own_config = configured(repo_root), own_gate = is_file(repo_root / gate);
  if (own_config && own_gate) return true;
  std::optional<stdfs::path> main = repository::main_checkout_of(repo_root);
  if (!main) return false;
  return (own_config || is_file(paths::config_yaml(*main))) && (own_gate || is_file(*main / gate));
}

// Whether git reaches murvel's block of `kind` through `hooks_dir`/<hook>:
// the file holds it (block_in), and git runs it.
bool block_runs(const stdfs::path& repo_root, const stdfs::path& hooks_dir, const stdfs::path& git_dir,
                const HookKind& kind) {
  const stdfs::path path = hooks_dir / std::string(kind.name);
  // lefthook's own hooks, written again without the block, run murvel's
  // command from lefthook's configuration.
  if (!block_in(path, kind)) {
    if (hooks_dir != git_dir) return false;
    std::optional<LefthookStep> step = lefthook_step(repo_root, kind.name);
    return step && !step->problem;
  }
  if (hooks_dir != git_dir) return !husky_wrapper_problem(git_dir, kind.name);
  return ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool detail::block_in(const stdfs::path& path, const HookKind& kind) {
  std::optional<std::string> content;
  try {
    content = fs::read_regular(path, fs::CONFIG_MAX);
  } catch (const std::exception&) {
    content.reset();
  }
  return content && (content->find(kind.begin) != std::string::npos ||
                     (kind.propagate_failure && content->find("murvel-precommit") != std::string::npos));
}

std::string detail::shown_path(const stdfs::path& repo_root, const stdfs::path& path) {
  const stdfs::path rel = path.lexically_relative(repo_root);
  if (rel.empty() || *rel.begin() == "..") return path.string();
  return rel.string();
}

GoneBlocks gone_blocks(const stdfs::path& repo_root) {
  GoneBlocks gone;
  if (!governed(repo_root)) return gone;
  const stdfs::path git_dir = git_hooks_dir(repo_root);
  const stdfs::path hooks_dir = blocks_dir_of(git_dir);
  for (const HookKind* kind : {&kPreCommit, &kPostCommit}) {
    if (block_runs(repo_root, hooks_dir, git_dir, *kind)) continue;
    std::optional<stdfs::path>& path = kind->propagate_failure ? gone.pre_commit : gone.post_commit;
    path = hooks_dir / std::string(kind->name);
    if (std::optional<LefthookStep> step = lefthook_step(repo_root, kind->name); step && step->no_lefthook) {
      path = step->hook;
      (kind->propagate_failure ? gone.pre_commit_lefthook : gone.post_commit_lefthook) = true;
    } else if (step && step->skipped) {
      path = step->hook;
      (kind->propagate_failure ? gone.pre_commit_skipped : gone.post_commit_skipped) =
          std::pair{*step->problem, step->fix};
    } else if (step) {
      // lefthook's hook that carries murvel's step (the gate: commit-msg),
      // which git does not run, or another hook in its place.
      path = step->hook;
      if (step->replaced) gone.pre_commit_replaced = step->fix;
    }
  }
  return gone;
}

namespace {

// What commits miss without `pre` (murvel's gate) and `post` (its
// post-commit step).
std::string missed(bool pre, bool post) { return pre && post ? "gated or recorded" : pre ? "gated" : "recorded"; }

// Whether the hook `hook` (of `kind`) in git's hooks folder `git_dir` holds
// murvel's block, which git skips: the file is not executable.
bool skipped_with_block(const stdfs::path& hook, const stdfs::path& git_dir, const HookKind& kind = kPreCommit) {
  return hook.parent_path() == git_dir && ::access(hook.c_str(), X_OK) != 0 && block_in(hook, kind);
}

// What keeps git from running murvel's block of `kind` in its hook `hook`:
// the hook holds it but is not executable (`off`), is missing, or no longer
// holds it.
std::string hook_gone_words(const stdfs::path& repo_root, const stdfs::path& hook, const HookKind& kind, bool off) {
  if (off)
    return "the " + std::string(kind.name) + " hook that holds murvel's block (" + shown_path(repo_root, hook) +
           ") is not executable, so git skips it";
  return "the " + std::string(kind.name) + " hook git runs (" + shown_path(repo_root, hook) + ") " +
         (fs::present(hook) ? "no longer holds murvel's block" : "is missing");
}

// Where lefthook's hooks run murvel's gate, the line's words, with the fix,
// for lefthook's hook `hook` that git does not run: another hook replaced
// it (`replaced`, what brings it back), or it is not executable (the one
// problem left of a step found that leaves no flag); else for the
// pre-commit hook `hook`, without murvel's block or (`skipped`) holding it
// where git skips it.
std::string gate_gone_words(const stdfs::path& repo_root, const stdfs::path& hook,
                            const std::optional<std::string>& replaced, bool skipped = false) {
  if (hook.filename().string() == kPreCommit.name)
    return hook_gone_words(repo_root, hook, kPreCommit, skipped) + " — run murvel setup hooks";
  const std::string named = "lefthook's " + hook.filename().string() + " hook (" + shown_path(repo_root, hook) +
                            "), which runs murvel's gate";
  if (replaced) return named + ", was replaced by another hook — " + *replaced;
  return named + ", is not executable — run murvel setup hooks";
}

}  // namespace

std::optional<std::string> gone_blocks_line(const stdfs::path& repo_root) {
  try {
    const GoneBlocks gone = gone_blocks(repo_root);
    std::optional<std::string> silenced;
    if (governed(repo_root)) silenced = silenced_hooks_line(repo_root);
    if (!gone.any()) return silenced;
    std::vector<std::string> lines;
    // lefthook's hooks that cannot find lefthook run none of its commands.
    const bool pre_lefthook = gone.pre_commit && gone.pre_commit_lefthook;
    const bool post_lefthook = gone.post_commit && gone.post_commit_lefthook;
    if (pre_lefthook || post_lefthook) {
      std::string hooks = pre_lefthook ? shown_path(repo_root, *gone.pre_commit) : "";
      if (post_lefthook) hooks += (hooks.empty() ? "" : ", ") + shown_path(repo_root, *gone.post_commit);
      lines.push_back("[murvel] Commits not " + missed(pre_lefthook, post_lefthook) + ": lefthook's " +
                      (pre_lefthook && post_lefthook ? "hooks (" : "hook (") + hooks +
                      ") cannot find lefthook, so they let commits through without running murvel's commands "
                      "— install lefthook where they look for it (npm ci, for an npm project)");
    }
    // lefthook's configuration skips murvel's command: the key says it.
    for (const auto* skipped : {&gone.pre_commit_skipped, &gone.post_commit_skipped})
      if (*skipped)
        lines.push_back("[murvel] Commits not " +
                        missed(skipped == &gone.pre_commit_skipped, skipped == &gone.post_commit_skipped) + ": " +
                        (*skipped)->first + " — " + (*skipped)->second);
    const bool pre = gone.pre_commit && !pre_lefthook && !gone.pre_commit_skipped,
               post = gone.post_commit && !post_lefthook && !gone.post_commit_skipped;
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    const bool pre_off = pre && skipped_with_block(*gone.pre_commit, git_dir),
               post_off = post && skipped_with_block(*gone.post_commit, git_dir, kPostCommit);
    const std::optional<std::string> commands_gone = pre ? detail::lefthook_commands_gone(repo_root) : std::nullopt;
    if (commands_gone) {
      lines.push_back("[murvel] Commits not " + missed(true, post) + ": " + *commands_gone);
    } else if (pre && post && (pre_off == post_off || gone.pre_commit->filename() == kPreCommit.name)) {
      const std::string both =
          shown_path(repo_root, *gone.pre_commit) + ", " + shown_path(repo_root, *gone.post_commit);
      std::string why;
      if (pre_off && post_off)
        why = "the hooks that hold murvel's blocks (" + both + ") are not executable, so git skips them";
      else if (!pre_off && !post_off && !fs::present(*gone.pre_commit) && !fs::present(*gone.post_commit))
        why = "the hooks git runs (" + both + ") are missing";
      else if (!pre_off && !post_off && fs::present(*gone.pre_commit) && fs::present(*gone.post_commit))
        why = "the hooks git runs (" + both + ") no longer hold murvel's blocks";
      else
        why = hook_gone_words(repo_root, *gone.pre_commit, kPreCommit, pre_off) + ", and " +
              hook_gone_words(repo_root, *gone.post_commit, kPostCommit, post_off);
      lines.push_back("[murvel] Commits not gated or recorded: " + why + " — run murvel setup hooks");
    } else {
      // lefthook's hook that runs the gate goes on a line of its own.
      if (pre)
        lines.push_back("[murvel] Commits not gated: " +
                        gate_gone_words(repo_root, *gone.pre_commit, gone.pre_commit_replaced, pre_off));
      if (post)
        lines.push_back(
            "[murvel] Commits not recorded: " + hook_gone_words(repo_root, *gone.post_commit, kPostCommit, post_off) +
            " — run murvel setup hooks");
    }
    if (silenced) lines.push_back(*silenced);
    return text::join(lines, "\n");
  } catch (const std::exception& e) {
    logger().debug(std::string("Hook blocks not looked at: ") + e.what());
    return std::nullopt;
  }
}

std::optional<std::string> ungated_commit_line(const stdfs::path& repo_root) {
  try {
    if (!governed(repo_root)) return std::nullopt;
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    const stdfs::path hooks_dir = blocks_dir_of(git_dir);
    if (block_runs(repo_root, hooks_dir, git_dir, kPreCommit)) return std::nullopt;
    const std::optional<LefthookStep> step = lefthook_step(repo_root, kPreCommit.name);
    if (step && step->no_lefthook)
      return "[murvel] Commit not gated: lefthook's hook (" + shown_path(repo_root, step->hook) +
             ") cannot find lefthook, so murvel's gate did not run — install lefthook where it looks for it (npm "
             "ci, for an npm project)";
    if (step && step->skipped) return "[murvel] Commit not gated: " + *step->problem + " — " + step->fix;
    if (!step)
      if (std::optional<std::string> words = detail::lefthook_commands_gone(repo_root))
        return "[murvel] Commit not gated: " + *words;
    const stdfs::path hook = step ? step->hook : hooks_dir / std::string(kPreCommit.name);
    return "[murvel] Commit not gated: " +
           gate_gone_words(repo_root, hook,
                           step && step->replaced ? std::optional<std::string>(step->fix) : std::nullopt,
                           skipped_with_block(hook, git_dir));
  } catch (const std::exception& e) {
    logger().debug(std::string("Pre-commit hook not looked at: ") + e.what());
    return std::nullopt;
  }
}

bool detail::commands_gone_said(const stdfs::path& repo_root) {
  try {
    if (!governed(repo_root)) return false;
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    // As ungated_commit_line and gone_blocks_line find it: the gate gone,
    // and no command of murvel's left in lefthook's configuration.
    if (block_runs(repo_root, blocks_dir_of(git_dir), git_dir, kPreCommit) || lefthook_step(repo_root, kPreCommit.name))
      return false;
    return detail::lefthook_commands_gone(repo_root).has_value();
  } catch (const std::exception& e) {
    logger().debug(std::string("Hooks not looked at: ") + e.what());
    return false;
  }
}

std::string gate_hook_words(const stdfs::path& repo_root) {
  try {
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    if (blocks_dir_of(git_dir) == git_dir && !block_in(git_dir / std::string(kPreCommit.name), kPreCommit))
      if (const std::optional<LefthookStep> step = lefthook_step(repo_root, kPreCommit.name); step && !step->replaced)
        return "lefthook's " + step->hook.filename().string() + " hook";
  } catch (const std::exception& e) {
    logger().debug(std::string("Hooks not looked at: ") + e.what());
  }
  return "the pre-commit hook";
}

}  // namespace murvel::installer
