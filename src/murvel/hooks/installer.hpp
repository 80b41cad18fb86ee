// Git and agent hook installation.
//
// Git hooks: murvel owns one marked block in the pre-commit and the
// post-commit hook of the directory git runs hooks from (core.hooksPath as git
// resolves it, else the repository's hooks directory). A user's own hook stays
// and keeps running. murvel's check decides on the index the commit will
// hold, so it runs after the user's steps (a formatter that stages its fixes
// included): in a shell hook the pre-commit block goes at the end, and stops
// on the status the user's lines ended with; a hook that ends before its end
// would run (a top-level exit or exec, see early_end), a program in another
// language or a link is moved aside to "<hook>.murvel-user" and run from the
// block before the check. The post-commit block goes right after the "#!"
// line (a moved-aside post-commit hook is run at the block's end). Where git
// runs the hook itself, the block runs a moved-aside hook only while it is
// executable, as git would. Where husky's wrapper runs it through sh, the block
// runs it through sh too, and a link only while it leads to a file, as
// husky's runner would. A hook git does not run (not executable) stays
// switched off: it goes aside to "<hook>.murvel-off", which nothing runs, and
// murvel's block alone takes its place; made executable again, it is chained
// by the next install. Removing the block restores the user's hook as it
// was, with its mode.
//
// Agent hooks: the rows of each agent's adapter are merged into the agent's
// hook settings file (.claude/settings.json, .codex/hooks.json,
// .gemini/settings.json, .cursor/hooks.json) in the shape that agent reads.
// The merge keeps every user row and every key murvel does not own, replaces
// murvel's own rows in place, writes through a temporary file and a rename,
// and leaves a file that already holds the wanted rows byte for byte as it
// was. A settings file that is not a JSON object is never overwritten: it is
// reported (a WARNING log record) and the operation throws
// SettingsFileError once the other files are done.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::installer {

namespace stdfs = std::filesystem;

// First and last line of murvel's block in the pre-commit and post-commit hooks.
inline constexpr std::string_view MURVEL_MARKER = "# >>> murvel pre-commit >>>";
inline constexpr std::string_view MURVEL_END_MARKER = "# <<< murvel pre-commit <<<";
inline constexpr std::string_view MURVEL_POST_COMMIT_MARKER = "# >>> murvel post-commit >>>";
inline constexpr std::string_view MURVEL_POST_COMMIT_END_MARKER = "# <<< murvel post-commit <<<";
// The first command of a pre-commit hook that holds the user's lines before
// murvel's block (right after its "#!" line): it notes where git started the
// hook, the root of the worktree, so that the block goes back there whatever
// folder the user's lines left (`cd sub && npm run lint`). It belongs to the
// block: removing the block removes it.
// It also exports BLOCK_RUNS_VARIABLE.
inline constexpr std::string_view MURVEL_ROOT_LINE =
    "_murvel_root=\"$PWD\"; MURVEL_HOOK_BLOCK=\"pre-commit $$\"; export MURVEL_HOOK_BLOCK # murvel: where git "
    "started this hook, and that murvel's block below runs";
// The root line an older murvel wrote; replaced by MURVEL_ROOT_LINE.
inline constexpr std::string_view LEGACY_ROOT_LINE =
    "_murvel_root=\"$PWD\" # murvel: where git started this hook, for murvel's block below";
// Exported by murvel's lines in a hook before the user's lines run, as
// "<hook> <process id of the hook's shell>": murvel's block runs in this run
// of the hook. murvel's command in lefthook's configuration, which those
// lines may run, then leaves its step to the block: each commit runs murvel's
// gate and post-commit step once.
inline constexpr std::string_view BLOCK_RUNS_VARIABLE = "MURVEL_HOOK_BLOCK";
// Suffix of a user's hook that murvel moved aside to chain it.
inline constexpr std::string_view CHAINED_SUFFIX = ".murvel-user";
// Suffix of a user's hook that git did not run (not executable), which
// murvel moved aside so that its block alone runs in its place.
inline constexpr std::string_view SWITCHED_OFF_SUFFIX = ".murvel-off";
// Suffix under which lefthook, writing its hook, sets aside a hook of that
// name that is not its own (and never runs it again).
inline constexpr std::string_view SET_ASIDE_SUFFIX = ".old";

// One or more agent settings files could not be updated (not JSON, not an
// object); they were left untouched.
class SettingsFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class HookStatus { Installed, AddedToExisting, Updated, Skipped, Failed };
// "installed", "added_to_existing", "updated", "skipped", "failed".
std::string_view status_value(HookStatus status);

struct HookOutcome {
  HookStatus status = HookStatus::Skipped;
  std::string message;
  // The user's hook there, which git did not run, went aside as
  // "<hook>.murvel-off" in this run (the message says where).
  bool switched_off = false;
  // The user's hook murvel had set aside went to "<hook>.old", beside
  // lefthook's hook, in this run (the message says where).
  bool beside_lefthook = false;
  // Whether a hook of the user's moved in this run: every setup that moved
  // it says where, in the message's words.
  bool moved_users_hook() const { return switched_off || beside_lefthook; }
};

struct InstallResult {
  HookOutcome pre_commit;
  HookOutcome post_commit;
  // murvel's commands in lefthook's configuration (see lefthook_config.hpp):
  // none when the checkout has no configuration of lefthook's. Not being
  // able to add them leaves the blocks above as they are (Skipped, Failed).
  std::optional<HookOutcome> lefthook;
  // One line for each hook that lefthook will move aside as "<hook>.old"
  // (and then never run) when it next installs a hook that murvel just added
  // to its configuration: a hook of the user's in git's hooks folder (a file
  // git would run that is neither lefthook's nor murvel's block alone).
  std::vector<std::string> lefthook_moves;
  // Problems of the agents' hook rows (empty when all went in).
  std::vector<std::string> agent_problems;
  // Set when core.hooksPath comes from the user's or the system's git
  // configuration: says that the folder written serves every repository.
  std::string shared_note;
  // Set when the hooks folder lies outside the repository (core.hooksPath in
  // its own git configuration names a folder elsewhere): says where murvel's
  // blocks went.
  std::string outside_note;
};

// What git prints for `args` in the repository, trimmed (10-second limit), or
// nothing when git fails, cannot start, times out or prints nothing.
std::optional<std::string> git_text(const stdfs::path& repo_root, const std::vector<std::string>& args);

// Where a shell hook's text ends before a block at its end would run: a
// line at the top level (outside if, case, loops, braces and functions) that
// runs `exit` or `return` (other than with a literal non-zero status, which
// only ever refuses) or `exec`s a program, as "line N (`text`)". Nothing
// when every run that does not fail reaches the end.
std::optional<std::string> early_end(std::string_view hook_text);

// Where the lines of a shell hook before murvel's pre-commit block (`hook_text`
// ends where the block begins) may leave the folder git started the hook in:
// a `cd` or `pushd` outside a comment, as "line N (`text`)", while the hook
// does not note that folder for the block (an older murvel's hook). Nothing
// when the block runs where the hook started.
std::optional<std::string> folder_change_before_block(std::string_view hook_text);

// The directory git runs this repository's hooks from: core.hooksPath as git
// reads it (`git config --type=path`, so "~/" is expanded; a relative value is
// taken from the repository root), else the hooks directory of the
// repository's git directory (linked worktrees share the main one's), else
// <root>/.git/hooks.
stdfs::path git_hooks_dir(const stdfs::path& repo_root);

// Whether `dir` is husky's folder of generated wrappers (".husky/_"): each
// wrapper runs ".husky/<hook>" through sh, and `npm install` rewrites them.
bool is_husky_wrapper_dir(const stdfs::path& dir);

// What keeps husky's wrapper of `hook` in `git_dir` (".husky/_") from running
// ".husky/<hook>": the wrapper or husky's runner "h" missing, the wrapper not
// executable. Nothing when the wrapper will run it.
std::optional<std::string> husky_wrapper_problem(const stdfs::path& git_dir, std::string_view hook);

// Why murvel cannot put its block into `hook` of `hooks_dir`: a hook it would
// have to move aside while "<hook>.murvel-user" is still there. Nothing when
// the hook can take the block (or already holds it).
std::optional<std::string> chain_conflict(const stdfs::path& hooks_dir, std::string_view hook);

// The user's hooks that murvel set aside because git did not run them
// ("<hook>.murvel-off") and that are executable now, where murvel setup hooks
// runs them: git runs the hooks folder itself, no hook is chained there yet,
// and murvel's block stands alone at the hook's name (or nothing does; setup
// chains it), or, for the post-commit hook, lefthook's hook stands there
// for the key murvel's command added to lefthook's configuration, and
// nothing of the user's is set aside as "post-commit.old" (setup puts it
// there, where that command runs it). Nothing runs them until then. Never throws.
std::vector<stdfs::path> switched_on_hooks(const stdfs::path& repo_root);

// The user's hooks that murvel's blocks chain ("<hook>.murvel-user") and
// that are not executable, where git runs the hooks folder itself: the
// blocks skip them, as git skips such a hook. Never throws.
std::vector<stdfs::path> switched_off_chained_hooks(const stdfs::path& repo_root);

// The user's hooks that murvel's blocks chain ("<hook>.murvel-user") in
// husky's folder and that are links whose target is gone, which husky's
// runner skips: `skipped` when murvel's block skips it too (an older
// murvel's block runs it through sh, which fails). Never throws.
struct GoneLinkHook {
  stdfs::path path;
  bool skipped = false;
};
std::vector<GoneLinkHook> gone_link_chained_hooks(const stdfs::path& repo_root);

// The directory whose pre-commit and post-commit files hold murvel's blocks:
// git's hooks directory, except husky's wrappers, whose hooks live one level
// up (".husky/pre-commit"), where they last.
stdfs::path resolve_hooks_dir(const stdfs::path& repo_root);

// Where core.hooksPath is set ("global", "system", "local", "worktree"...),
// or nothing when it is not.
std::optional<std::string> hooks_path_scope(const stdfs::path& repo_root);
// True when core.hooksPath comes from the user's or the system's git
// configuration: the hooks folder is then shared by other repositories.
bool hooks_dir_is_shared(const stdfs::path& repo_root);

// Whether `dir` lies inside the repository of `repo_root`: under the
// checkout's top level or under its git folders (its own and, for a linked
// worktree, the main one whose hooks it shares) or, for a linked worktree,
// under its main checkout; links resolved.
bool hooks_dir_inside_repository(const stdfs::path& repo_root, const stdfs::path& dir);

// The hooks git runs for a governed checkout that no longer run murvel's
// block: the pre-commit or post-commit file (where resolve_hooks_dir finds
// it) missing, holding no block of murvel's (another tool wrote over it, or
// `git reset --hard` or a new clone brought back the committed file without
// it), a file git skips (not executable where git runs it itself), or one
// that husky's wrapper does not run. A checkout is governed when its
// configuration (or, for a linked worktree without one, its main
// checkout's) and murvel's gate script are there: setup put the blocks in.
// Reads git's settings (from git's files where it can, see
// repository::read_git_settings) and the two hook files (each within
// fs::CONFIG_MAX), nothing else, so the steps that run on every commit and
// session can afford it.
// In a checkout whose hooks lefthook wrote again, murvel's commands in
// lefthook's configuration count in the blocks' stead (see lefthook_step)
// only while lefthook's hooks find lefthook: when they do not, the hook
// named is lefthook's, and the flag of its step is set.
struct GoneBlocks {
  std::optional<stdfs::path> pre_commit;   // the hook file whose block is gone
  std::optional<stdfs::path> post_commit;  // likewise
  bool pre_commit_lefthook = false;        // lefthook's hook cannot find lefthook
  bool post_commit_lefthook = false;       // likewise
  // lefthook's configuration skips murvel's command on this branch: what
  // says so and the fix (LefthookStep's `problem` and `fix`).
  std::optional<std::pair<std::string, std::string>> pre_commit_skipped;
  std::optional<std::pair<std::string, std::string>> post_commit_skipped;
  // Another hook replaced lefthook's commit-msg hook: what brings the gate
  // back (LefthookStep's `fix`).
  std::optional<std::string> pre_commit_replaced;
  bool any() const { return pre_commit || post_commit; }
};
GoneBlocks gone_blocks(const stdfs::path& repo_root);

// The one line ("[murvel] Commits not gated: ...", to be printed as it
// stands) that says which of murvel's blocks are gone (see gone_blocks) and
// what that does to commits, naming the fix (`murvel setup hooks`),
// followed by silenced_hooks_line when there is one; nothing when all is in
// place or the checkout is not governed. Never throws.
std::optional<std::string> gone_blocks_line(const stdfs::path& repo_root);

// The post-commit step's line for a commit that went in while murvel's
// pre-commit block was gone (see gone_blocks): "[murvel] Commit not gated:
// ..." naming the hook and the fix; nothing when the block is in place (a
// `git commit --no-verify` skipped it and is no news). Never throws.
std::optional<std::string> ungated_commit_line(const stdfs::path& repo_root);

// The hook that runs murvel's gate for `git commit` in `repo_root`, as the
// user knows it: "lefthook's commit-msg hook" where lefthook's hooks run
// murvel's command in the blocks' stead (see lefthook_step), else "the
// pre-commit hook" (plain hooks and husky's). Never throws.
std::string gate_hook_words(const stdfs::path& repo_root);

// Writes murvel's blocks into the pre-commit and post-commit hooks (running
// the two commands) and merges the hook rows of `agents` (agent keys or
// adapter names; agents without an adapter have none) into their settings
// files. File-system errors of the git hooks become a Failed outcome; the
// agents' problems are collected in the result, never thrown.
InstallResult install_hooks(const stdfs::path& repo_root, std::string_view pre_commit_command,
                            std::string_view post_commit_command, const std::vector<std::string>& agents);

// A hook of the user's that murvel had set aside (`was`, its name there:
// "<hook>.murvel-user" or "<hook>.murvel-off") and that removal moved to
// `old` ("<hook>.old"), beside lefthook's hook.
struct BesideLefthook {
  stdfs::path old;
  std::string was;
  // For a link whose target is gone, which `lefthook uninstall` takes for no
  // hook and leaves where it is: the `mv -i` that puts it back.
  std::optional<std::string> mv;
};

// Takes murvel's blocks out of the pre-commit and post-commit hooks, restoring
// a chained user hook, and out of the copies of them lefthook moved aside
// ("<hook>.old"); a hook left with nothing but its "#!" line is deleted.
// Besides the folder git runs hooks from, git's own hooks folder of a main
// checkout is cleared the same way: where core.hooksPath was set after setup
// (husky's, a ".githooks"), murvel's blocks and the user's hooks they ran are
// still there. (A linked worktree's is its main checkout's, left alone.)
// So is a folder of the checkout whose pre-commit or post-commit file git
// tracks and that holds murvel's block: a hooks folder committed with the
// blocks, which core.hooksPath may name no more here but still names in
// other clones.
// A hook of the user's murvel set aside, chained ("<hook>.murvel-user") or
// switched off ("<hook>.murvel-off"), goes back to its name, or, where
// lefthook's hook now stands there, to "<hook>.old", where lefthook keeps
// the hooks it set aside (and whence remove_lefthook_commands or `lefthook
// uninstall` gives it back); with `left`, one that cannot go back (another
// file at its name) is named there.
// A hooks folder shared through the global git configuration is left alone:
// other repositories' gates run from it. Returns the hook files changed.
// With `left`, a copy lefthook moved aside that cannot be read (too large,
// refused) is left as it is and named there with the reason, instead of
// stopping the rest. With `beside_lefthook`, each hook of the user's that
// went to "<hook>.old" is noted there.
std::vector<stdfs::path> remove_hooks(const stdfs::path& repo_root, std::vector<std::string>* left = nullptr,
                                      std::vector<BesideLefthook>* beside_lefthook = nullptr);

// A hook of the user's that lefthook had set aside (`old`, "<hook>.old")
// for a hook murvel's command added to its configuration, as removal left
// it: back at `hook`, or, with `left`, still set aside, why, and the command
// that puts it back.
struct SetAsideHook {
  stdfs::path old;
  stdfs::path hook;
  std::optional<std::string> left;
};

// Takes murvel's commands out of lefthook's configuration in `repo_root`
// (and the keys murvel added for them), leaving the rest byte for byte.
// Returns the file changed; nothing when it held none (or is not YAML, a
// link, or no regular file). Throws when they cannot be taken out safely,
// naming the file. With `left`, a file left unread (a link, a folder or
// FIFO, one beyond murvel's bound) is named there with the reason.
// Where a key murvel added goes, a hook of the user's that lefthook set
// aside for it in git's hooks folder (see silenced_hooks, or one git would
// not run: not executable, which stays so) is renamed back to
// its name, where git runs it again and lefthook, whose configuration no
// longer lists it, leaves it: over lefthook's own hook only, which then runs
// nothing. It stays where it is while lefthook's configuration or local
// settings still name the hook, in a hooks folder other repositories share,
// while a file of the user's or a link sits at the name, or when it is a
// link or a file murvel does not read. Each such hook is noted in
// `set_aside`. `added_keys` is set when a key murvel added went: other
// clones may have a hook of their own set aside for it.
std::optional<stdfs::path> remove_lefthook_commands(const stdfs::path& repo_root, std::string* left = nullptr,
                                                    std::vector<SetAsideHook>* set_aside = nullptr,
                                                    bool* added_keys = nullptr);

// murvel's step `hook` ("pre-commit": the gate; "post-commit") as lefthook's
// hooks run it in the checkout `repo_root` from murvel's command in
// lefthook's configuration, where git runs hooks from the repository's own
// hooks folder: the gate from lefthook's commit-msg hook
// (lefthook_config::GATE_HOOK), the post-commit step from its post-commit
// hook. Nothing when lefthook's hook there is not one lefthook wrote for it
// (but for the gate's, below), or lefthook's configuration holds no such
// command of murvel's. `problem` says what keeps git from running it (the
// hook not executable, unable to find lefthook: `no_lefthook`, lefthook's
// configuration skipping the command on this branch: `skipped`, with `fix`,
// or another hook written over lefthook's commit-msg hook while lefthook's
// pre-commit or post-commit hook is there: `replaced`, with `fix`); none
// when it runs.
// `warning` says when lefthook's configuration skips it on some commits
// only (a merge, other branches, a `run` command murvel does not run).
struct LefthookStep {
  stdfs::path hook;
  std::optional<std::string> problem;
  bool no_lefthook = false;
  bool skipped = false;
  bool replaced = false;
  std::optional<std::string> warning;
  std::string fix;  // for `skipped` and `warning`: the key to take out; for `replaced`, what to run
};
std::optional<LefthookStep> lefthook_step(const stdfs::path& repo_root, std::string_view hook);

// The user's own hooks that lefthook set aside ("<hook>.old": a file git
// would run that is neither lefthook's hook nor murvel's block alone) when
// it wrote its hook of a name that murvel's command added to lefthook's
// configuration (lefthook_config::added_by_murvel), and that nothing runs
// any more: murvel's command there does not run them (an older murvel's
// text, or one taken out by hand), or the configuration no longer lists
// that hook at all while lefthook's hook stands at its name (murvel's key
// taken out by hand, or by another clone's `murvel setup remove`:
// `key_gone`), so lefthook runs nothing there, or lefthook's skip keys keep
// it from running murvel's post-commit command, which runs the hook
// (`skipped`: what says so, "lefthook-local.yml sets skip: true on
// post-commit's ~murvel command"; `fix`: the key to take out). Only git's
// own hooks folder, where lefthook writes its hooks, is looked at. Never
// throws.
struct SilencedHook {
  stdfs::path path;  // "<hook>.old"
  std::string hook;  // "post-commit"
  bool key_gone = false;
  std::optional<std::string> skipped;
  std::string fix;
};
std::vector<SilencedHook> silenced_hooks(const stdfs::path& repo_root);
// The line that names them ("[murvel] Your own hook ... no longer runs: ...",
// to be printed as it stands) and the fix; nothing when there is none, or
// when the line that says murvel's commands left lefthook's configuration
// (see ungated_commit_line) names them already.
std::optional<std::string> silenced_hooks_line(const stdfs::path& repo_root);

// Removes what the Entire agent tool left in the git hooks: lines that run
// the `entire` command (a hook left with nothing else is deleted). Only a
// hooks folder inside the repository is touched (hooks_dir_inside_repository):
// one elsewhere holds hooks that are not the repository's to change. Returns
// the hook files changed.
std::vector<stdfs::path> cleanup_entire(const stdfs::path& repo_root);

// Writes `text` to `path` (replacing a file; a temporary file and a rename).
void write_shell_script(const stdfs::path& path, std::string_view text);
// Adds execute permission wherever the file has read permission.
void make_executable(const stdfs::path& path);

// --- agent hook rows --------------------------------------------------------

// Merges every hook row of each agent (its session-start row and its hook
// rows) into the agent's settings file and removes murvel's rows of stages
// the agent no longer installs. `agents` none: the agents configured for the
// repository. Throws SettingsFileError after the other files are done.
void install_agent_hooks(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents);

// Merges only the rows at each agent's session-start event.
void install_session_start_hooks(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents);
// The sync engine's self-heal: the same.
void install_session_start_hook(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents);

// Removes murvel's rows from the agents' settings files (none: every agent
// murvel knows). A file left without anything is deleted.
void remove_session_start_hooks(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents);

}  // namespace murvel::installer
