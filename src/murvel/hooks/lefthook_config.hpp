// murvel's commands in lefthook's configuration.
//
// lefthook writes its own hooks into git's hooks folder again whenever it
// installs (`lefthook install`, the npm package's postinstall, and a
// `lefthook run` that finds its configuration changed), which takes murvel's
// blocks out of them. The configuration file itself is committed, so murvel
// keeps a command of its own in each of the two hooks there: every clone and
// worktree, and every hook lefthook writes, runs it.
//
// The file is edited as text, never parsed and dumped: murvel's command is
// put at the end of the hook's "commands" mapping (the hook, or its
// "commands" key, added at the end when missing, each then noted so that
// removal takes it out again), in the file's own indentation and line ends,
// and everything else stays byte for byte. The result is read back with the
// YAML reader and must be the document it was plus murvel's command, else
// nothing is written (EditError says why).
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/value.hpp"

namespace murvel::lefthook_config {

namespace stdfs = std::filesystem;

// The files lefthook reads its configuration from, in the order it looks
// for them; the first one present is the one it reads.
inline constexpr std::array<std::string_view, 15> CONFIG_NAMES = {
    "lefthook.yml",          ".lefthook.yml",         ".config/lefthook.yml", "lefthook.yaml",
    ".lefthook.yaml",        ".config/lefthook.yaml", "lefthook.json",        ".lefthook.json",
    ".config/lefthook.json", "lefthook.jsonc",        ".lefthook.jsonc",      ".config/lefthook.jsonc",
    "lefthook.toml",         ".lefthook.toml",        ".config/lefthook.toml"};

// The files of a checkout's own settings that lefthook reads over its
// configuration (each key there replaces the configuration's), in the order
// it looks for them.
inline constexpr std::array<std::string_view, 15> LOCAL_CONFIG_NAMES = {
    "lefthook-local.yml",   ".lefthook-local.yml",   ".config/lefthook-local.yml",
    "lefthook-local.yaml",  ".lefthook-local.yaml",  ".config/lefthook-local.yaml",
    "lefthook-local.json",  ".lefthook-local.json",  ".config/lefthook-local.json",
    "lefthook-local.jsonc", ".lefthook-local.jsonc", ".config/lefthook-local.jsonc",
    "lefthook-local.toml",  ".lefthook-local.toml",  ".config/lefthook-local.toml"};

// The name of murvel's command in each hook. lefthook runs a hook's
// commands in name order (those with a `priority` first): this name sorts
// after every name made of letters and digits, so that murvel's check sees
// what the user's steps staged.
inline constexpr std::string_view COMMAND_NAME = "~murvel";

// Whether `run`, the run text of a command in lefthook's configuration, is
// one murvel wrote: it sets the script of murvel's gate or post-commit step
// as murvel's lines do ("_murvel_script=scripts/murvel-..."). murvel's
// command is known by what it runs, whatever its key: one renamed by hand
// is still murvel's.
bool is_murvels_run(std::string_view run);

// The keys of murvel's commands in the hook `hook` of the document `doc`:
// COMMAND_NAME, and any other key whose run text is murvel's
// (is_murvels_run), in the file's order.
std::vector<std::string> command_keys(const Value& doc, std::string_view hook);

// The hook whose command of murvel's in lefthook's configuration is murvel's
// commit gate. lefthook stages what its `stage_fixed` commands changed only
// once all of the pre-commit hook's commands have run, so a gate among them
// would judge a tree other than the one committed; git runs commit-msg on the
// index it commits (and for an empty commit too, where lefthook runs no
// pre-commit command at all).
inline constexpr std::string_view GATE_HOOK = "commit-msg";

// Noted on a key murvel added to hold its command.
inline constexpr std::string_view ADDED_NOTE = "# added by murvel for its command below";

// The configuration lefthook reads in the checkout `root` (the first of
// CONFIG_NAMES there, a link included), or nothing.
std::optional<stdfs::path> find(const stdfs::path& root);

// Whether `path` is a configuration murvel edits (YAML).
bool is_yaml(const stdfs::path& path);

class EditError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// `text` with murvel's command, running the shell lines `run` (no empty
// line, ending with a line end), in the hook `hook`: returned as it is when
// one command of murvel's (command_keys, under whatever key) is there with
// that text already; an older text of murvel's, or a second command of
// murvel's, is replaced by one under COMMAND_NAME. Throws EditError when the command cannot be added safely (not
// UTF-8, not a YAML mapping, the hook or its commands in flow style, a
// result that would read back as another document).
std::string with_command(std::string_view text, std::string_view hook, std::string_view run);

// `text` without murvel's commands (command_keys, in every hook) and the
// keys murvel added for them; returned as it is when it holds none. Throws
// EditError like with_command.
std::string without_commands(std::string_view text);
// `text` without murvel's command at `hook` alone, its other commands kept
// as they are; returned as it is when `hook` holds none.
std::string without_command(std::string_view text, std::string_view hook);

// `text` without the notes (ADDED_NOTE) on the keys murvel added that are
// left: what murvel's commands are taken out of for good (murvel setup
// remove), where the team's own commands went under such a key since.
// Every other byte stays. Throws EditError when `text` cannot be read as
// lines of YAML keys.
std::string without_added_notes(std::string_view text);

// Whether the top-level key `hook` in `text` is one murvel added for its
// command (noted ADDED_NOTE); false when `text` has no such key or cannot be
// read as lines of YAML keys.
bool added_by_murvel(std::string_view text, std::string_view hook);

// Whether the document `doc` holds a command of murvel's at `hook`
// (command_keys) with its run text holding `needle` (whether lefthook skips
// it: skip_of).
bool runs_command(const Value& doc, std::string_view hook, std::string_view needle);

// The local settings file lefthook reads in the checkout `root` over its
// configuration (the first of LOCAL_CONFIG_NAMES there), or nothing.
std::optional<stdfs::path> find_local(const stdfs::path& root);

// The document `text` holds as lefthook reads it: its YAML knows true and
// false (in their three casings) as booleans and nothing else, so that
// "yes", "no", "on" and "off" are text to it. Throws like yaml::load.
Value load(std::string_view text);

// The files the `extends` list of `doc` names, in its order: each as
// lefthook finds it, relative to the checkout `root` unless absolute. An
// entry that is a glob pattern, or no text, is left out, as is an `extends`
// that is no list (lefthook reads neither).
std::vector<stdfs::path> extends_of(const Value& doc, const stdfs::path& root);

// One file lefthook reads, as the user knows it ("lefthook-local.yml"),
// with what it holds (see load).
struct ReadConfig {
  std::string name;
  Value doc;
};

// How often lefthook skips murvel's command at a hook for commits on the
// current branch.
enum class Skips { Never, Sometimes, Always };

struct SkipFinding {
  Skips skips = Skips::Never;
  // The file whose key it is ("lefthook-local.yml").
  std::string file;
  // What says so: "lefthook-local.yml sets skip: true on commit-msg".
  std::string said;
  // When, for Sometimes ("during a merge or a rebase", "on other branches
  // than main", "when its `run` command says so"); for Always, empty, or
  // "on this branch (main)" when the branch decides.
  std::string when;
  // Set when a `run` command decides, which murvel does not run: lefthook
  // may skip it.
  bool may = false;
  // What ends it: "take that key out of lefthook-local.yml (or set it false)".
  std::string fix;
};

// Whether lefthook skips murvel's command at `hook` in `files` (the
// configuration first, then each file whose keys lefthook lays over it:
// the files it extends, the local settings and the files those extend; the
// last file that sets a key decides), for a commit on `branch` (none: not
// known), by
// - the `skip` and `only` keys lefthook documents (on the hook and on the
//   command: true or false, or a list of "merge", "merge-commit", "rebase",
//   "ref: <branch glob>" and "run: <command>" entries; an `only` entry of
//   another form never matches),
// - the hook's `exclude_tags` naming the command or one of its `tags`,
// - a later file replacing the `run` text of murvel's command that the
//   configuration holds: lefthook then runs that text in murvel's stead.
// A `run` command is never run: it may skip. The first finding of the worst
// kind counts.
SkipFinding skip_of(const std::vector<ReadConfig>& files, std::string_view hook,
                    const std::optional<std::string>& branch);

// Whether `hook_text` is a hook lefthook wrote for `hook`: it hands the hook
// to lefthook's runner (`lefthook run "<hook>"`).
bool is_lefthook_hook(std::string_view hook_text, std::string_view hook);

// Whether the hook lefthook wrote (`hook_text`), run in the checkout `root`,
// finds lefthook's program. lefthook's hook looks for it in a row of places
// (LEFTHOOK_BIN, the PATH, the path it was installed from, node_modules of
// the checkout, package managers' runners) and, when none has it, prints
// "Can't find lefthook in PATH" and lets the commit through without running
// anything (`node_modules` removed, before `npm ci`). Each place the hook
// names is looked at as it would look (files and the PATH; nothing is run):
// a package manager's runner on the PATH counts, except that yarn's and
// pnpm's need lefthook installed in the checkout. A hook without that
// fallback fails the commit itself when lefthook is missing, and counts.
bool finds_lefthook(std::string_view hook_text, const stdfs::path& root);

}  // namespace murvel::lefthook_config
