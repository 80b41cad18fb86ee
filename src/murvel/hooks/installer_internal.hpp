// What the installer's own files share (installer.cpp and the header-less
// installer_*.cpp files of this folder), reached by nothing else: the two
// hooks murvel puts a block in, how a block is found in a hook's text and
// taken out of it, the lines that run murvel's step, and the few helpers of
// the hooks folder and of lefthook's configuration that more than one of
// those files needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/log.hpp"
#include "murvel/hooks/installer.hpp"

namespace murvel::installer::detail {

inline const log::Logger& logger() {
  static const log::Logger instance("murvel.hooks.installer");
  return instance;
}

// --- git hook blocks (installer.cpp) -----------------------------------------

struct HookKind {
  std::string_view name;
  std::string_view begin;
  std::string_view end;
  bool propagate_failure;  // a failing pre-commit check stops the commit
};

inline constexpr HookKind kPreCommit{"pre-commit", MURVEL_MARKER, MURVEL_END_MARKER, true};
inline constexpr HookKind kPostCommit{"post-commit", MURVEL_POST_COMMIT_MARKER, MURVEL_POST_COMMIT_END_MARKER, false};

struct BlockSpan {
  std::size_t begin;  // offset of the first marker line
  std::size_t end;    // offset just past the end marker line
};

// The lines that run `command` (the block's, and those of murvel's command
// in lefthook's configuration).
// `commit_msg`: the gate's lines for the commit-msg hook (murvel's command
// in lefthook's configuration) call `murvel check --commit-msg-hook`, which
// leaves the commit to a gate of the same `git commit` that already let this
// very index through.
std::string run_lines(const HookKind& kind, std::string_view command, bool commit_msg = false);

// Where murvel's block of `kind` stands in `s`; nothing when it is not
// there, and then `damaged` says whether its first line is there without its
// last.
std::optional<BlockSpan> find_block(const std::string& s, const HookKind& kind, bool& damaged);

// Where murvel's root line (MURVEL_ROOT_LINE, or an older murvel's) is.
std::optional<std::size_t> find_root_line(const std::string& content);

// The user's hook with murvel's block (with its root line, and a "#!" line
// murvel added with it) taken out: the file as it was before murvel's block
// went in.
std::string without_block(const std::string& content, const BlockSpan& span);

// Whether every line of `content` is blank or a "#!" line.
bool only_shebang_left(const std::string& content);

// --- the hooks folder (installer_hooks_dir.cpp) -------------------------------

// The folder whose hooks hold murvel's blocks, for git's hooks folder `git_dir`.
stdfs::path blocks_dir_of(const stdfs::path& git_dir);

// The hooks folder git runs when core.hooksPath is not set: the hooks folder
// of the repository's git folder (a linked worktree's is the main one's).
// murvel's blocks may still be there from before core.hooksPath was set.
stdfs::path default_hooks_dir(const stdfs::path& repo_root);

// --- murvel's blocks that no longer run (installer_gone_blocks.cpp) -----------

// `path` as the user knows it: from the repository's root when it lies
// there, else whole.
std::string shown_path(const stdfs::path& repo_root, const stdfs::path& path);

// Whether the hook `path` holds murvel's block of `kind`: its first line
// (or, for the pre-commit hook, an older murvel's call). Never throws.
bool block_in(const stdfs::path& path, const HookKind& kind);

// --- lefthook's configuration (installer_lefthook.cpp) ------------------------

// A file git runs as a hook: a regular file (a link leading to one too) that
// may be executed.
bool git_would_run(const stdfs::path& path);

// Whether the hook file `path`, which git runs as `hook` (or lefthook set
// aside from there as "<hook>.old"), is the user's: a file git would run
// (regular, through a link too, and executable) that is neither lefthook's
// own hook nor murvel's block alone (one that chains no hook murvel moved
// aside). A link, or a file murvel cannot read, counts as the user's.
bool runs_users_hook(const stdfs::path& path, std::string_view hook);
// Whether `path` is a hook of the user's that git would not run: a regular
// file (not a link) that may not be executed and is neither lefthook's own
// hook nor murvel's block alone.
bool switched_off_users_hook(const stdfs::path& path, std::string_view hook);
// Whether `path` is a link whose target is gone: git skips it, and lefthook
// cannot set it aside.
bool dangling_link(const stdfs::path& path);

// `path` as a word of a shell command line (quoted when it needs it).
std::string shell_word(const std::string& path);

// Whether the hook `hook` in `hooks_dir` is one lefthook wrote.
bool lefthook_wrote(const stdfs::path& hooks_dir, std::string_view hook);

// Whether lefthook wrote its hook `hook` in git's hooks folder of
// `repo_root` for a key murvel's command added to lefthook's configuration,
// whose command there runs the hook lefthook set aside ("<hook>.old").
// Never throws.
bool command_runs_set_aside(const stdfs::path& repo_root, std::string_view hook);

// Where lefthook wrote the pre-commit hook of `repo_root` and its
// configuration holds none of murvel's commands (taken out by another
// clone's `murvel setup remove`, say, or, in a linked worktree, not in its
// revision of the file while the main checkout's holds them): the words that
// say so, naming the user's hooks set aside that no longer run
// (silenced_hooks) and the ways on; nothing otherwise. Never throws.
std::optional<std::string> lefthook_commands_gone(const stdfs::path& repo_root);

// Whether a commit's line in `repo_root` says lefthook_commands_gone's
// words for murvel's gate, which is gone. Never throws.
bool commands_gone_said(const stdfs::path& repo_root);

// Puts murvel's two commands into lefthook's configuration in `repo_root`;
// nothing when the checkout has none. `moves` gets a line for each hook of
// the user's that lefthook will move aside once it installs a hook that the
// configuration did not list before.
std::optional<HookOutcome> install_lefthook_commands(const stdfs::path& repo_root, std::string_view pre_commit_command,
                                                     std::string_view post_commit_command,
                                                     std::vector<std::string>& moves);

}  // namespace murvel::installer::detail
