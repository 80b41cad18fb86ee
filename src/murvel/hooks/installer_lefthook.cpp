// murvel's commands in lefthook's configuration: putting them in, taking
// them out, and the step lefthook's hooks run from them. Part of
// hooks/installer (declared in installer.hpp).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/installer_internal.hpp"
#include "murvel/hooks/lefthook_config.hpp"

namespace murvel::installer {

using detail::blocks_dir_of;
using detail::BlockSpan;
using detail::find_block;
using detail::HookKind;
using detail::kPostCommit;
using detail::kPreCommit;
using detail::logger;
using detail::only_shebang_left;
using detail::run_lines;
using detail::shown_path;
using detail::without_block;

bool detail::git_would_run(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

namespace {

// Whether the file at `path` is larger than any hook text murvel reads: it is
// then left unread, and murvel's door says nothing of it.
bool beyond_hook_bound(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::uintmax_t>(st.st_size) > fs::CONFIG_MAX;
}

// Whether the hook file `path` (one git would run, or one it would not) is
// the user's by what it holds: see runs_users_hook.
bool users_hook_text(const stdfs::path& path, std::string_view hook) {
  if (fs::is_symlink(path) || beyond_hook_bound(path)) return true;
  const std::optional<std::string> text = fs::try_read(path, fs::CONFIG_MAX);
  if (!text) return true;
  if (lefthook_config::is_lefthook_hook(*text, hook)) return false;
  for (const HookKind* kind : {&kPreCommit, &kPostCommit}) {
    if (kind->name != hook) continue;
    bool damaged = false;
    const std::optional<BlockSpan> span = find_block(*text, *kind, damaged);
    if (span && only_shebang_left(without_block(*text, *span)) &&
        !fs::present(path.parent_path() / (std::string(hook) + std::string(CHAINED_SUFFIX))))
      return false;
  }
  return true;
}

}  // namespace

bool detail::runs_users_hook(const stdfs::path& path, std::string_view hook) {
  return detail::git_would_run(path) && users_hook_text(path, hook);
}

bool detail::dangling_link(const stdfs::path& path) {
  std::error_code ec;
  return fs::is_symlink(path) && !stdfs::exists(path, ec) && !ec;
}

bool detail::switched_off_users_hook(const stdfs::path& path, std::string_view hook) {
  return fs::is_regular_file_nofollow(path) && ::access(path.c_str(), X_OK) != 0 && users_hook_text(path, hook);
}

namespace {

// The hook lefthook's configuration runs murvel's step of `kind` at.
std::string_view lefthook_hook_of(const HookKind& kind) {
  return kind.propagate_failure ? lefthook_config::GATE_HOOK : kind.name;
}

// The commit-msg hook's one argument, the message file git hands it, is
// read from lefthook's own command line ("... run commit-msg <file>", the
// parent of the shell lefthook runs a command in), exactly as git gave it:
// lefthook would put it into the command's text as it stands, unquoted,
// where a quote or a `$(...)` in the path would be run. `test` is sh text run
// with $1 "run", $2 the hook and $3 the file, and `zero` as its $0; it runs
// only when lefthook's command line ends that way.
std::string with_message_file(std::string_view test, std::string_view zero, bool quiet) {
  return "xargs -0 sh -c 'while [ $# -gt 3 ]; do shift; done; [ \"$1\" = run ] && [ \"$2\" = " +
         std::string(lefthook_config::GATE_HOOK) + " ] && " + std::string(test) + "' " + std::string(zero) +
         (quiet ? " 2>/dev/null" : "") + " <\"/proc/$PPID/cmdline\"";
}

// The lines that run the user's own hook lefthook set aside as
// "<hook>.old" when it wrote its hook of that name, which git ran before
// (a file git would run: regular, through a link too, and executable): once,
// with git's arguments, before murvel's step. A failing commit-msg hook
// refuses the commit; without its arguments it cannot run, and the commit is
// refused saying so. A post-commit hook that holds murvel's own block (murvel's
// hook from before lefthook) took this commit's step with it.
std::string set_aside_lines(const HookKind& kind, std::string_view shown_config) {
  const std::string hook(lefthook_hook_of(kind));
  std::string out = "_murvel_set_aside=\"$(git rev-parse --git-path hooks 2>/dev/null || true)\"\n";
  out +=
      "_murvel_set_aside=\"${_murvel_set_aside:+$_murvel_set_aside/" + hook + std::string(SET_ASIDE_SUFFIX) + "}\"\n";
  out += "if [ -n \"$_murvel_set_aside\" ] && [ -f \"$_murvel_set_aside\" ] && [ -x \"$_murvel_set_aside\" ]; then\n";
  if (kind.propagate_failure) {
    out += "  if ! " + with_message_file("[ -n \"$3\" ]", "sh", true) + "; then\n";
    out +=
        "    echo \"[murvel] Commit refused: $_murvel_set_aside, your own hook that lefthook set aside, must run "
        "for it, and the message file git gave lefthook cannot be read here — move its step into " +
        std::string(shown_config) + "'s " + hook + " commands, then delete it\" >&2\n";
    out += "    exit 1\n";
    out += "  fi\n";
    out += "  " + with_message_file("exec \"$0\" \"$3\"", "\"$_murvel_set_aside\"", false) + " || exit 1\n";
  } else {
    out += "  \"$_murvel_set_aside\" || true\n";
    out += "  if grep -qF -- '" + std::string(kind.begin) + "' \"$_murvel_set_aside\" 2>/dev/null; then exit 0; fi\n";
  }
  out += "fi\n";
  return out;
}

// A merge commit that `git merge` (or `git pull`) makes by itself: git hands
// the commit-msg hook its MERGE_MSG in the git folder, where a `git commit`
// (concluding a conflicted merge too) hands COMMIT_EDITMSG. git runs no
// pre-commit or post-commit hook for it, and it passes as it passes plain
// hooks: nothing is gated, skipped or recorded for it.
std::string merge_pass_lines() {
  return "if " +
         with_message_file("[ \"${3##*/}\" = MERGE_MSG ] && [ \"${3%/*}\" -ef \"$0\" ]",
                           "\"$(git rev-parse --git-dir 2>/dev/null)\"", true) +
         "; then\n  exit 0\nfi\n";
}

// The shell lines of murvel's command at `kind` in lefthook's
// configuration, run from the root of the worktree, where lefthook starts
// its commands: the user's hook lefthook set aside when `set_aside` (the
// configuration's hook is one murvel added), then the block's lines, left to
// the block when it runs in this run of the hook (BLOCK_RUNS_VARIABLE names a
// hook's shell still running). The gate's command runs at commit-msg
// (lefthook_config::GATE_HOOK), where no block of murvel's runs: the gate
// itself lets through silently what a gate of the same commit let through.
std::string lefthook_run_text(const HookKind& kind, std::string_view command, bool set_aside,
                              std::string_view shown_config) {
  const std::string var(BLOCK_RUNS_VARIABLE), name(kind.name);
  std::string out = "[ -e .git ] || cd \"$(git rev-parse --show-toplevel 2>/dev/null || echo .)\" || exit 1\n";
  if (set_aside) out += set_aside_lines(kind, shown_config);
  if (kind.propagate_failure) out += merge_pass_lines();
  if (!kind.propagate_failure) {
    out += "case \"${" + var + ":-}\" in\n";
    out += "  \"" + name + " \"*) if kill -0 \"${" + var + "#" + name + " }\" 2>/dev/null; then exit 0; fi ;;\n";
    out += "esac\n";
  }
  out += run_lines(kind, command, kind.propagate_failure);
  return out;
}

// What murvel's command at `kind` in lefthook's configuration holds, by
// which the hook checks find it.
std::string_view lefthook_needle(const HookKind& kind) {
  return kind.propagate_failure ? "murvel check --commit-msg-hook" : "murvel sync --git-hook";
}

// The configuration's path as the user knows it.
std::string shown_config(const stdfs::path& repo_root, const stdfs::path& config) {
  return config.lexically_relative(repo_root).string();
}

// Whether lefthook, installing its `hook` into `hooks_dir`, moves a hook
// there aside that is the user's (see runs_users_hook).
bool lefthook_moves_aside(const stdfs::path& hooks_dir, std::string_view hook) {
  return detail::runs_users_hook(hooks_dir / std::string(hook), hook);
}

// Why murvel leaves lefthook's configuration file `path` unread, or nothing
// when it is a regular file within murvel's bound for a configuration (a
// missing one included: its read says so). Looked at before the file is
// opened, so that the door's own refusal is never printed in its stead.
std::optional<std::string> not_read_because(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (std::optional<std::string> why = repository::unusable_config_reason(path)) return why;
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (static_cast<std::uintmax_t>(st.st_size) > fs::CONFIG_MAX)
    return "it is larger than " + std::to_string(fs::CONFIG_MAX >> 20) + " MB, more than a configuration murvel reads";
  return std::nullopt;
}

// Adds to `files` the file `path` lefthook reads (named `name`), where murvel
// can read it (YAML or JSON, within its bound for a configuration), then the
// files it extends, each followed by those it extends in turn: lefthook lays
// each over the ones before. A file already read, or beyond `budget` files,
// is not read again.
void add_config(std::vector<lefthook_config::ReadConfig>& files, const stdfs::path& repo_root, const stdfs::path& path,
                std::string name, std::vector<stdfs::path>& seen, std::size_t& budget) {
  if (budget == 0 || std::find(seen.begin(), seen.end(), path) != seen.end()) return;
  --budget;
  seen.push_back(path);
  if (not_read_because(path) || (!lefthook_config::is_yaml(path) && path.extension() != ".json")) return;
  Value doc;
  try {
    const std::optional<std::string> text = fs::read_regular(path, fs::CONFIG_MAX);
    if (!text) return;
    doc = lefthook_config::load(*text);
  } catch (const std::exception& e) {
    logger().debug(std::string("lefthook's ") + name + " not read: " + e.what());
    return;
  }
  const std::vector<stdfs::path> extended = lefthook_config::extends_of(doc, repo_root);
  files.push_back({std::move(name), std::move(doc)});
  for (const stdfs::path& next : extended)
    add_config(files, repo_root, next, shown_path(repo_root, next), seen, budget);
}

// The files lefthook reads in `repo_root`, as it lays them over each other:
// its configuration `config` (holding `doc`) and the files it extends, then
// the local settings and the files they extend, where murvel can read them.
// Read only where the configuration holds murvel's command.
std::vector<lefthook_config::ReadConfig> read_configs(const stdfs::path& repo_root, const stdfs::path& config,
                                                      const Value& doc) {
  std::vector<lefthook_config::ReadConfig> files{{shown_config(repo_root, config), doc}};
  // Enough for any layout by hand; a loop of files extending each other ends.
  std::size_t budget = 32;
  std::vector<stdfs::path> seen{config.lexically_normal()};
  for (const stdfs::path& next : lefthook_config::extends_of(doc, repo_root))
    add_config(files, repo_root, next, shown_path(repo_root, next), seen, budget);
  if (const std::optional<stdfs::path> local = lefthook_config::find_local(repo_root))
    add_config(files, repo_root, local->lexically_normal(), shown_config(repo_root, *local), seen, budget);
  return files;
}

// The branch HEAD is on, or nothing (a detached HEAD): from git's HEAD file
// where the layout is plain, else asked of git.
std::optional<std::string> current_branch(const stdfs::path& repo_root) {
  try {
    if (const std::optional<stdfs::path> git_dir = git_files::gate_git_dir(repo_root))
      if (const std::optional<std::string> head = fs::read_regular(*git_dir / "HEAD", 4096)) {
        constexpr std::string_view prefix = "ref: refs/heads/";
        const std::string line = text::strip(*head);
        if (!text::starts_with(line, prefix)) return std::nullopt;
        return line.substr(prefix.size());
      }
  } catch (const std::exception& e) {
    logger().debug(std::string("HEAD not read: ") + e.what());
  }
  return git_text(repo_root, {"symbolic-ref", "--short", "-q", "HEAD"});
}

// What lefthook's skip or only key (`found`) does to murvel's step of
// `kind`; nothing when lefthook runs it on every commit.
std::optional<std::string> skip_words(const lefthook_config::SkipFinding& found, const HookKind& kind) {
  using lefthook_config::Skips;
  if (found.skips == Skips::Never) return std::nullopt;
  const std::string what = kind.propagate_failure ? "murvel's gate" : "murvel's post-commit step";
  const std::string when = found.when.empty() ? "" : " " + found.when;
  if (found.skips == Skips::Always) return found.said + ", so lefthook never runs " + what + when;
  if (found.may)
    return found.said + ", so lefthook may skip " + what + when + " (murvel does not run that command to find out)";
  return found.said + ", so lefthook skips " + what + when;
}

// How lefthook's configuration in `repo_root` (`config`, holding `doc`)
// skips murvel's step of `kind`, on the branch HEAD is on.
lefthook_config::SkipFinding skip_finding(const stdfs::path& repo_root, const stdfs::path& config, const Value& doc,
                                          std::string_view at) {
  return lefthook_config::skip_of(read_configs(repo_root, config, doc), at, current_branch(repo_root));
}

// `step` with what lefthook's skip and only keys at its hook `at` do to
// murvel's step.
void note_skips(LefthookStep& step, const stdfs::path& repo_root, const stdfs::path& config, const Value& doc,
                const HookKind& kind, std::string_view at) {
  const lefthook_config::SkipFinding found = skip_finding(repo_root, config, doc, at);
  const std::optional<std::string> words = skip_words(found, kind);
  if (!words) return;
  step.fix = found.fix;
  if (found.skips == lefthook_config::Skips::Always) {
    step.problem = *words;
    step.skipped = true;
  } else {
    step.warning = *words;
  }
}

// The hook git runs at post-commit in `repo_root` where it holds murvel's
// block, which git runs: lefthook's own hook (setup puts the block back in
// it) or murvel's; nothing otherwise.
std::optional<stdfs::path> post_commit_block(const stdfs::path& repo_root) {
  try {
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    if (blocks_dir_of(git_dir) != git_dir) return std::nullopt;
    const stdfs::path hook = git_dir / std::string(kPostCommit.name);
    if (!detail::git_would_run(hook) || !detail::block_in(hook, kPostCommit)) return std::nullopt;
    return hook;
  } catch (const std::exception& e) {
    logger().debug(std::string("Post-commit hook not read: ") + e.what());
    return std::nullopt;
  }
}

// skip_words for setup. lefthook never running murvel's post-commit command
// leaves the step to murvel's block in the post-commit hook, where setup put
// it and lefthook drops it when it writes its hooks again: what the skip
// silences now is the user's hook lefthook set aside, which that command
// runs (silenced_hooks), if any.
std::optional<std::string> setup_skip_words(const stdfs::path& repo_root, const lefthook_config::SkipFinding& found,
                                            const HookKind& kind) {
  if (kind.propagate_failure || found.skips != lefthook_config::Skips::Always) return skip_words(found, kind);
  const std::optional<stdfs::path> block = post_commit_block(repo_root);
  if (!block) return skip_words(found, kind);
  std::string out = found.said + ", so lefthook never runs murvel's post-commit command" +
                    (found.when.empty() ? "" : " " + found.when);
  for (const SilencedHook& s : silenced_hooks(repo_root))
    if (s.hook == kind.name && s.skipped)
      out += ", nor your own hook " + shown_path(repo_root, s.path) + ", which that command runs";
  return out + ": murvel's block in " + shown_path(repo_root, *block) +
         " takes the post-commit step until lefthook writes its hooks again";
}

// What lefthook's skip and only keys in `repo_root` do to murvel's two
// steps, with `doc` in the configuration `config` (written to it already:
// the user's hooks a skip silences are looked for as the files stand), and
// how to mend it; nothing when lefthook runs both on every commit.
std::optional<std::string> skips_said(const stdfs::path& repo_root, const stdfs::path& config, const Value& doc) {
  std::vector<std::string> said;
  for (const HookKind* kind : {&kPreCommit, &kPostCommit}) {
    const lefthook_config::SkipFinding found = skip_finding(repo_root, config, doc, lefthook_hook_of(*kind));
    if (std::optional<std::string> words = setup_skip_words(repo_root, found, *kind))
      said.push_back(*words + " — " + found.fix);
  }
  if (said.empty()) return std::nullopt;
  return text::join(said, "; ");
}

// What brings murvel's gate back where another hook replaced lefthook's
// hook `at` in `git_dir`: `lefthook install` writes lefthook's hook again
// and sets the other one aside as "<at>.old", which murvel's command (`doc`
// in `config`) may run from there. lefthook will not set it aside over an
// "<at>.old" that is there already, and a command that does not run it
// leaves its step undone: then its step goes into the configuration first.
std::string replaced_fix(const stdfs::path& repo_root, const stdfs::path& git_dir, const stdfs::path& config,
                         const Value& doc, std::string_view at) {
  const std::string old = std::string(at) + std::string(SET_ASIDE_SUFFIX);
  if (!fs::present(git_dir / old) && lefthook_config::runs_command(doc, at, old))
    return "run lefthook install (it sets that hook aside as " + old + ", where murvel's command runs it)";
  return "move that hook's step into " + shown_config(repo_root, config) + "'s " + std::string(at) +
         " commands and delete it, then run lefthook install";
}

// Whether `text` holds a command of murvel's at either of its hooks.
bool holds_commands(const std::string& text) {
  try {
    const Value doc = yaml::load(text);
    return lefthook_config::runs_command(doc, lefthook_config::GATE_HOOK, "") ||
           lefthook_config::runs_command(doc, kPostCommit.name, "");
  } catch (const std::exception&) {
    return false;
  }
}

// murvel's step of `kind` as lefthook's hook `at` in `git_dir` runs it from
// murvel's command there holding `needle`; nothing when that hook is not
// lefthook's (but for another hook over lefthook's gate hook: `replaced`)
// or lefthook's configuration holds no such command.
std::optional<LefthookStep> step_at(const stdfs::path& repo_root, const stdfs::path& git_dir, const HookKind& kind,
                                    std::string_view at, std::string_view needle) {
  const stdfs::path path = git_dir / std::string(at);
  std::optional<std::string> text = fs::read_regular(path, fs::CONFIG_MAX);
  if (!text) return std::nullopt;
  // Another tool's hook written over lefthook's gate hook (a review
  // system's commit-msg hook, say), while lefthook's other hooks are there.
  const bool replaced = !lefthook_config::is_lefthook_hook(*text, at);
  if (replaced && (!kind.propagate_failure || !(detail::lefthook_wrote(git_dir, kPreCommit.name) ||
                                                detail::lefthook_wrote(git_dir, kPostCommit.name))))
    return std::nullopt;
  std::optional<stdfs::path> config = lefthook_config::find(repo_root);
  if (!config || !lefthook_config::is_yaml(*config) || not_read_because(*config)) return std::nullopt;
  std::optional<std::string> content = fs::read_regular(*config, fs::CONFIG_MAX);
  if (!content) return std::nullopt;
  const Value doc = lefthook_config::load(*content);
  if (!lefthook_config::runs_command(doc, at, needle)) return std::nullopt;
  LefthookStep step;
  step.hook = path;
  if (replaced) {
    step.problem = "lefthook's " + std::string(at) + " hook, which runs murvel's gate, was replaced by another hook";
    step.replaced = true;
    step.fix = replaced_fix(repo_root, git_dir, *config, doc, at);
  } else if (::access(path.c_str(), X_OK) != 0) {
    step.problem = "lefthook's " + std::string(at) + " hook is not executable — git skips it";
  } else if (!lefthook_config::finds_lefthook(*text, repo_root)) {
    step.problem = "lefthook's " + std::string(at) +
                   " hook cannot find lefthook, so it lets commits through running nothing (\"Can't find "
                   "lefthook in PATH\")";
    step.no_lefthook = true;
  } else {
    note_skips(step, repo_root, *config, doc, kind, at);
  }
  return step;
}

// The main checkout's lefthook configuration where `repo_root` is a linked
// worktree and that file holds murvel's commands; nothing otherwise.
std::optional<stdfs::path> main_config_with_commands(const stdfs::path& repo_root) {
  try {
    const std::optional<stdfs::path> main = repository::main_checkout_of(repo_root);
    if (!main) return std::nullopt;
    const std::optional<stdfs::path> config = lefthook_config::find(*main);
    if (!config || !lefthook_config::is_yaml(*config) || not_read_because(*config)) return std::nullopt;
    const std::optional<std::string> text = fs::read_regular(*config, fs::CONFIG_MAX);
    if (!text || !holds_commands(*text)) return std::nullopt;
    return config;
  } catch (const std::exception& e) {
    logger().debug(std::string("The main checkout's lefthook configuration not read: ") + e.what());
    return std::nullopt;
  }
}

// "your own hook .git/hooks/post-commit.old" (or hooks, joined).
std::string own_hooks_named(const stdfs::path& repo_root, const std::vector<SilencedHook>& silenced) {
  std::vector<std::string> shown;
  for (const SilencedHook& s : silenced) shown.push_back(shown_path(repo_root, s.path));
  return std::string(silenced.size() == 1 ? "your own hook " : "your own hooks ") + text::join(shown, ", ");
}

}  // namespace

std::optional<LefthookStep> lefthook_step(const stdfs::path& repo_root, std::string_view hook) {
  const HookKind* kind = hook == kPreCommit.name ? &kPreCommit : hook == kPostCommit.name ? &kPostCommit : nullptr;
  if (!kind) return std::nullopt;
  try {
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    if (blocks_dir_of(git_dir) != git_dir) return std::nullopt;
    return step_at(repo_root, git_dir, *kind, lefthook_hook_of(*kind), lefthook_needle(*kind));
  } catch (const std::exception& e) {
    logger().debug(std::string("lefthook's hooks not read: ") + e.what());
    return std::nullopt;
  }
}

bool detail::command_runs_set_aside(const stdfs::path& repo_root, std::string_view hook) {
  try {
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    if (blocks_dir_of(git_dir) != git_dir || !detail::lefthook_wrote(git_dir, hook)) return false;
    const std::optional<stdfs::path> config = lefthook_config::find(repo_root);
    if (!config || !lefthook_config::is_yaml(*config) || not_read_because(*config)) return false;
    const std::optional<std::string> text = fs::read_regular(*config, fs::CONFIG_MAX);
    return text && lefthook_config::added_by_murvel(*text, hook) &&
           lefthook_config::runs_command(yaml::load(*text), hook, std::string(hook) + std::string(SET_ASIDE_SUFFIX));
  } catch (const std::exception& e) {
    logger().debug(std::string("lefthook's configuration not read: ") + e.what());
    return false;
  }
}

std::optional<std::string> detail::lefthook_commands_gone(const stdfs::path& repo_root) {
  try {
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    if (blocks_dir_of(git_dir) != git_dir || !detail::lefthook_wrote(git_dir, kPreCommit.name)) return std::nullopt;
    const std::optional<stdfs::path> config = lefthook_config::find(repo_root);
    if (!config || !lefthook_config::is_yaml(*config) || not_read_because(*config)) return std::nullopt;
    const std::optional<std::string> text = fs::read_regular(*config, fs::CONFIG_MAX);
    if (!text || holds_commands(*text)) return std::nullopt;
    // lefthook's hook of a name its configuration no longer lists: one it
    // wrote for murvel's command there.
    const Value doc = yaml::load(*text);
    bool left_over = false;
    for (std::string_view hook : {lefthook_config::GATE_HOOK, kPostCommit.name})
      left_over = left_over || (detail::lefthook_wrote(git_dir, hook) && !(doc.is_dict() && doc.as_dict().get(hook)));
    if (!left_over) return std::nullopt;
    const std::string shown = shown_config(repo_root, *config);
    // The user's hooks lefthook set aside for murvel's keys, which those
    // commands ran: both ways on run them again.
    const std::vector<SilencedHook> silenced = silenced_hooks(repo_root);
    const std::string stopped = silenced.empty() ? ""
                                                 : ", and " + own_hooks_named(repo_root, silenced) +
                                                       " (set aside by lefthook) no longer " +
                                                       (silenced.size() == 1 ? "runs" : "run");
    const std::string pre_commit = shown_path(repo_root, git_dir / std::string(kPreCommit.name));
    // A linked worktree shares the main checkout's hooks folder, which
    // lefthook writes from whichever checkout's configuration it runs in.
    // Where the main one's holds murvel's commands (setup added them there,
    // and this worktree's revision of the file is another), nothing took
    // them out: this checkout never had them.
    if (const std::optional<stdfs::path> main = main_config_with_commands(repo_root)) {
      const std::string there = shown_path(repo_root, *main);
      return "murvel's commands are in the main checkout's " + there + ", but not in this worktree's " + shown +
             ", another revision of it, and lefthook, whose hooks the checkouts share, wrote its pre-commit hook (" +
             pre_commit + ") again without murvel's block" + stopped +
             " — to keep murvel here, run murvel setup hooks here and commit " + shown + ", or commit " + there +
             " in the main checkout and merge that commit here";
    }
    return "murvel's commands are no longer in " + shown +
           " (another clone's murvel setup remove takes them out), and lefthook wrote its pre-commit hook (" +
           pre_commit + ") again without murvel's block" + stopped +
           " — to keep murvel here, run murvel setup hooks and commit " + shown +
           "; to leave it here too, run murvel setup remove, then lefthook uninstall && lefthook install";
  } catch (const std::exception& e) {
    logger().debug(std::string("lefthook's configuration not read: ") + e.what());
    return std::nullopt;
  }
}

bool detail::lefthook_wrote(const stdfs::path& hooks_dir, std::string_view hook) {
  if (beyond_hook_bound(hooks_dir / std::string(hook))) return false;
  const std::optional<std::string> text = fs::read_regular(hooks_dir / std::string(hook), fs::CONFIG_MAX);
  return text && lefthook_config::is_lefthook_hook(*text, hook);
}

std::vector<SilencedHook> silenced_hooks(const stdfs::path& repo_root) {
  std::vector<SilencedHook> out;
  try {
    // Without lefthook's configuration nothing is set aside for murvel's
    // commands: no git run for the hooks folder.
    const std::optional<stdfs::path> config = lefthook_config::find(repo_root);
    if (!config || !lefthook_config::is_yaml(*config)) return out;
    const std::optional<std::string> text = fs::read_regular(*config, fs::CONFIG_MAX);
    if (!text) return out;
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    if (blocks_dir_of(git_dir) != git_dir) return out;
    const Value doc = yaml::load(*text);
    for (const HookKind* kind : {&kPreCommit, &kPostCommit}) {
      const std::string hook(lefthook_hook_of(*kind));
      const stdfs::path old = git_dir / (hook + std::string(SET_ASIDE_SUFFIX));
      if (!detail::runs_users_hook(old, hook) || !detail::lefthook_wrote(git_dir, hook)) continue;
      // lefthook's hook of a name its configuration no longer lists runs
      // nothing. A key the user's configuration had is theirs: lefthook
      // runs their commands there in the set-aside hook's stead.
      if (!(doc.is_dict() && doc.as_dict().get(hook))) {
        out.push_back({old, hook, true});
      } else if (lefthook_config::added_by_murvel(*text, hook)) {
        if (!lefthook_config::runs_command(doc, hook, hook + std::string(SET_ASIDE_SUFFIX))) {
          out.push_back({old, hook, false});
        } else if (!kind->propagate_failure) {
          // lefthook skips murvel's post-commit command, which runs it (the
          // step itself may still run from murvel's block in lefthook's hook).
          const lefthook_config::SkipFinding found =
              skip_finding(repo_root, *config, lefthook_config::load(*text), hook);
          if (found.skips == lefthook_config::Skips::Always) out.push_back({old, hook, false, found.said, found.fix});
        }
      }
    }
  } catch (const std::exception& e) {
    logger().debug(std::string("Hooks lefthook set aside not looked at: ") + e.what());
  }
  return out;
}

std::optional<std::string> silenced_hooks_line(const stdfs::path& repo_root) {
  std::vector<SilencedHook> silenced = silenced_hooks(repo_root);
  if (silenced.empty() || detail::commands_gone_said(repo_root)) return std::nullopt;
  const std::optional<stdfs::path> config = lefthook_config::find(repo_root);
  const std::string config_shown = config ? shown_config(repo_root, *config) : "lefthook's configuration";
  // A hook that lefthook's skip keys silence has a line of its own: the key
  // is what mends it.
  std::vector<std::string> skipped;
  for (const SilencedHook& s : silenced)
    if (s.skipped)
      skipped.push_back("[murvel] Your own hook " + shown_path(repo_root, s.path) +
                        " no longer runs: lefthook set it aside for the hook murvel's command added to " +
                        config_shown + ", and " + *s.skipped + ", which runs it — " + s.fix);
  silenced.erase(std::remove_if(silenced.begin(), silenced.end(), [](const SilencedHook& s) { return s.skipped; }),
                 silenced.end());
  if (silenced.empty()) return text::join(skipped, "\n");
  const bool one = silenced.size() == 1;
  const auto gone = static_cast<std::size_t>(
      std::count_if(silenced.begin(), silenced.end(), [](const SilencedHook& s) { return s.key_gone; }));
  // Why nothing runs them: murvel's command there does not, or the key is
  // gone (two hooks at most, so a mix is one of each).
  std::string why;
  if (gone == 0) {
    why = one ? ", and that command does not run it" : ", and those commands do not run them";
  } else if (gone == silenced.size()) {
    why = ", and " + config_shown + (one ? " no longer lists that hook" : " no longer lists those hooks");
  } else {
    const SilencedHook& unlisted = silenced[0].key_gone ? silenced[0] : silenced[1];
    const SilencedHook& listed = silenced[0].key_gone ? silenced[1] : silenced[0];
    why = ", and " + config_shown + " no longer lists " + unlisted.hook + ", while murvel's command at " + listed.hook +
          " does not run " + listed.path.filename().string();
  }
  std::string named = own_hooks_named(repo_root, silenced);
  named[0] = 'Y';
  skipped.insert(skipped.begin(), "[murvel] " + named + " no longer " +
                                      (one ? "runs: lefthook set it aside for the hook murvel's command added to "
                                           : "run: lefthook set them aside for the hooks murvel's commands added to ") +
                                      config_shown + why + " — run murvel setup hooks, then commit " + config_shown);
  return text::join(skipped, "\n");
}

namespace {

// `text` with murvel's two commands as this murvel writes them. A hook
// murvel adds to the configuration (or added before) makes lefthook set
// aside the user's own hook of that name: murvel's command there runs it. One
// the user's configuration had is theirs already.
std::string with_murvels_commands(const std::string& text, std::string_view pre_commit_command,
                                  std::string_view post_commit_command, const std::string& shown) {
  Value doc;
  try {
    doc = yaml::load(text);
  } catch (const std::exception&) {
    // with_command says what it cannot read.
  }
  auto murvel_adds = [&](std::string_view hook) {
    return !(doc.is_dict() && doc.as_dict().get(hook)) || lefthook_config::added_by_murvel(text, hook);
  };
  std::string out = lefthook_config::with_command(
      text, lefthook_config::GATE_HOOK,
      lefthook_run_text(kPreCommit, pre_commit_command, murvel_adds(lefthook_config::GATE_HOOK), shown));
  return lefthook_config::with_command(
      out, kPostCommit.name, lefthook_run_text(kPostCommit, post_commit_command, murvel_adds(kPostCommit.name), shown));
}

// Adds to `moves` a line for each hook of the user's that lefthook will set
// aside once it installs a hook the configuration `before` did not list
// (when murvel's commands were just `written` into it), and for a link whose
// target is gone at the name of such a hook or of one murvel added before,
// which lefthook cannot set aside: its install fails while the link is there.
void note_moves(const stdfs::path& repo_root, const std::string& before_text, const std::string& shown,
                std::vector<std::string>& moves, bool written = true) {
  try {
    const Value before = yaml::load(before_text);
    const stdfs::path hooks_dir = git_hooks_dir(repo_root);
    for (std::string_view hook : {lefthook_config::GATE_HOOK, kPostCommit.name}) {
      const bool listed = before.is_dict() && before.as_dict().get(hook);
      if (listed && !lefthook_config::added_by_murvel(before_text, hook)) continue;
      const std::string name(hook);
      if (detail::dangling_link(hooks_dir / name)) {
        const std::string at = shown_path(repo_root, hooks_dir / name);
        moves.push_back(at +
                        " is a link whose target is gone, which lefthook cannot set aside: lefthook install "
                        "fails (\"could not add the hook\") while it is there — mv -i " +
                        detail::shell_word(at) + " " + detail::shell_word(at + std::string(SET_ASIDE_SUFFIX)) +
                        " sets it aside as lefthook would (git skips it either way), then run lefthook install");
        continue;
      }
      if (!written || listed || !lefthook_moves_aside(hooks_dir, hook)) continue;
      moves.push_back(shown_path(repo_root, hooks_dir / name) +
                      " is not lefthook's, so lefthook will move it aside as " + name + std::string(SET_ASIDE_SUFFIX) +
                      " when it next installs its hooks; murvel's command in " + shown + "'s " + name +
                      " runs it from there");
    }
  } catch (const std::exception& e) {
    logger().debug(std::string("Hooks lefthook moves aside not looked at: ") + e.what());
  }
}

// What murvel's commands, just written, run again of the hooks `silenced`
// before (": they run your own hook ... again"); nothing when none.
std::string run_again(const stdfs::path& repo_root, const std::vector<SilencedHook>& silenced) {
  const std::vector<SilencedHook> still = silenced_hooks(repo_root);
  std::vector<std::string> again;
  for (const SilencedHook& s : silenced)
    if (std::none_of(still.begin(), still.end(), [&](const SilencedHook& t) { return t.path == s.path; }))
      again.push_back(shown_path(repo_root, s.path));
  if (again.empty()) return "";
  return std::string(": they run your own ") + (again.size() == 1 ? "hook " : "hooks ") + text::join(again, ", ") +
         " again";
}

}  // namespace

std::optional<HookOutcome> detail::install_lefthook_commands(const stdfs::path& repo_root,
                                                             std::string_view pre_commit_command,
                                                             std::string_view post_commit_command,
                                                             std::vector<std::string>& moves) {
  const std::optional<stdfs::path> config = lefthook_config::find(repo_root);
  if (!config) return std::nullopt;
  const std::string shown = shown_config(repo_root, *config);
  const std::string kept =
      "; murvel's blocks in the hooks stay, and lefthook drops them whenever it writes its "
      "hooks again (run murvel setup hooks then)";
  if (!lefthook_config::is_yaml(*config))
    return HookOutcome{HookStatus::Skipped, "murvel's commands not added to " + shown +
                                                ": murvel edits only a YAML configuration of lefthook's" + kept};
  try {
    // A link is the user's to keep: it is neither replaced nor written through.
    if (std::optional<std::string> why = not_read_because(*config))
      return HookOutcome{HookStatus::Skipped, "murvel's commands not added to " + shown + ": " + *why + kept};
    fs::add_root(repo_root);
    const std::string text = fs::read(*config, fs::CONFIG_MAX);
    // The gate goes to commit-msg (see lefthook_config::GATE_HOOK); an older
    // murvel's pre-commit command moves there.
    std::string updated = lefthook_config::without_command(text, kPreCommit.name);
    const bool moved = updated != text;
    updated = with_murvels_commands(updated, pre_commit_command, post_commit_command, shown);
    const Value updated_doc = lefthook_config::load(updated);
    if (updated == text) {
      note_moves(repo_root, text, shown, moves, false);
      const std::optional<std::string> skipped = skips_said(repo_root, *config, updated_doc);
      if (skipped) return HookOutcome{HookStatus::Skipped, "murvel's commands are in " + shown + ", but " + *skipped};
      return HookOutcome{HookStatus::Updated, "up to date in " + shown};
    }
    const bool replaced = !moved && holds_commands(text);
    const std::vector<SilencedHook> silenced = replaced ? silenced_hooks(repo_root) : std::vector<SilencedHook>{};
    fs::WriteOptions options;
    options.make_parents = false;
    fs::write_atomic(*config, updated, options);
    note_moves(repo_root, text, shown, moves);
    // Read once the file is written: the user's hooks its skips silence.
    const std::optional<std::string> skipped = skips_said(repo_root, *config, updated_doc);
    const std::string commit_it =
        " — commit it: every clone and worktree then runs them, also after lefthook writes its hooks again";
    const std::string done =
        moved ? "murvel's gate moved from pre-commit to commit-msg in " + shown +
                    ", where it sees what lefthook's commands staged"
        : replaced ? "murvel's commit-msg and post-commit commands updated in " + shown + run_again(repo_root, silenced)
                   : "murvel's commit-msg and post-commit commands added to " + shown;
    if (skipped) return HookOutcome{HookStatus::Skipped, done + commit_it + "; but " + *skipped};
    return HookOutcome{moved || replaced ? HookStatus::Updated : HookStatus::AddedToExisting, done + commit_it};
  } catch (const lefthook_config::EditError& e) {
    return HookOutcome{HookStatus::Skipped, "murvel's commands not added to " + shown + ": " + e.what() + kept};
  } catch (const fs::RefusedError& e) {
    // The door's own words name the file ("Refusing to read <file>: why").
    std::string why = e.what();
    if (const std::size_t colon = why.find(": "); text::starts_with(why, "Refusing to") && colon != std::string::npos)
      why.erase(0, colon + 2);
    return HookOutcome{HookStatus::Skipped, "murvel's commands not added to " + shown + ": " + why + kept};
  } catch (const std::exception& e) {
    return HookOutcome{HookStatus::Failed, "murvel's commands not added to " + shown + ": " + e.what() + kept};
  }
}

std::string detail::shell_word(const std::string& path) {
  if (!path.empty() &&
      path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_./-+@:,=") ==
          std::string::npos)
    return path;
  return "'" + text::replace_all(path, "'", "'\\''") + "'";
}

namespace {

// Why the user's hook lefthook set aside at `old` does not go back to
// `path`, whose name lefthook's configuration `files` (as removal left
// them) no longer list unless they say so; nothing when it may. In a hooks
// folder that other repositories share, lefthook's hook there may still be
// theirs.
std::optional<std::string> kept_aside_because(const std::vector<lefthook_config::ReadConfig>& files,
                                              const stdfs::path& repo_root, std::string_view hook,
                                              const stdfs::path& old, const stdfs::path& path) {
  for (const lefthook_config::ReadConfig& file : files)
    if (file.doc.is_dict() && file.doc.as_dict().get(hook))
      return file.name + " still lists " + std::string(hook) + ", so lefthook would set it aside again";
  if (hooks_dir_is_shared(repo_root))
    return "the folder is shared by your repositories (core.hooksPath in your global git configuration)";
  if (fs::is_symlink(old)) return "it is a link";
  if (beyond_hook_bound(old) || !fs::try_read(old, fs::CONFIG_MAX)) return "it is not a file murvel reads";
  if (fs::present(path) && !(fs::is_regular_file_nofollow(path) && detail::lefthook_wrote(path.parent_path(), hook)))
    return shown_path(repo_root, path) + " is there, and it is not lefthook's hook";
  return std::nullopt;
}

// Gives back the user's hooks lefthook set aside for the hooks murvel's
// commands added to lefthook's configuration (`before`, the configuration
// `config` before removal; `after`, what it holds now); see
// remove_lefthook_commands.
void give_back_set_aside(const stdfs::path& repo_root, const stdfs::path& config, const std::string& before,
                         const std::string& after, std::vector<SetAsideHook>* noted) {
  try {
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    if (blocks_dir_of(git_dir) != git_dir) return;
    const std::vector<lefthook_config::ReadConfig> files = read_configs(repo_root, config, yaml::load(after));
    for (std::string_view hook : {lefthook_config::GATE_HOOK, kPostCommit.name}) {
      const stdfs::path old = git_dir / (std::string(hook) + std::string(SET_ASIDE_SUFFIX));
      // A hook git would not run goes back as it is, and stays switched off;
      // a link whose target is gone (set aside by hand, as setup named) is
      // left with the way back named.
      if (!lefthook_config::added_by_murvel(before, hook) ||
          !(detail::runs_users_hook(old, hook) || detail::switched_off_users_hook(old, hook) ||
            detail::dangling_link(old)))
        continue;
      const stdfs::path path = git_dir / std::string(hook);
      SetAsideHook found{old, path, kept_aside_because(files, repo_root, hook, old, path)};
      if (!found.left) {
        std::error_code ec;
        fs::rename(old, path, ec);
        if (ec) found.left = ec.message();
      }
      if (found.left)
        *found.left = "left where lefthook set it aside: " + *found.left + " — mv -i " +
                      detail::shell_word(shown_path(repo_root, old)) + " " +
                      detail::shell_word(shown_path(repo_root, path)) + " puts it back";
      if (noted) noted->push_back(std::move(found));
    }
  } catch (const std::exception& e) {
    logger().debug(std::string("Hooks lefthook set aside not given back: ") + e.what());
  }
}

}  // namespace

std::optional<stdfs::path> remove_lefthook_commands(const stdfs::path& repo_root, std::string* left,
                                                    std::vector<SetAsideHook>* set_aside, bool* added_keys) {
  const std::optional<stdfs::path> config = lefthook_config::find(repo_root);
  if (!config || !lefthook_config::is_yaml(*config)) return std::nullopt;
  // murvel never edits through a link, nor reads what is no configuration.
  if (std::optional<std::string> why = not_read_because(*config)) {
    if (left) *left = shown_config(repo_root, *config) + " left as it is: " + *why;
    return std::nullopt;
  }
  fs::add_root(repo_root);
  // A file murvel never wrote its command into (one it refused to edit,
  // something other than a file) is none of its business.
  const std::optional<std::string> read = fs::read_regular(*config, fs::CONFIG_MAX);
  if (!read || (read->find(lefthook_config::COMMAND_NAME) == std::string::npos && !holds_commands(*read)))
    return std::nullopt;
  const std::string& text = *read;
  std::string updated;
  try {
    updated = lefthook_config::without_added_notes(lefthook_config::without_commands(text));
  } catch (const lefthook_config::EditError& e) {
    throw lefthook_config::EditError(shown_config(repo_root, *config) + ": " + e.what() + "; take murvel's commands (" +
                                     std::string(lefthook_config::COMMAND_NAME) + ") out by hand");
  }
  if (updated == text) return std::nullopt;
  fs::WriteOptions options;
  options.make_parents = false;
  fs::write_atomic(*config, updated, options);
  give_back_set_aside(repo_root, *config, text, updated, set_aside);
  if (added_keys)
    *added_keys = lefthook_config::added_by_murvel(text, lefthook_config::GATE_HOOK) ||
                  lefthook_config::added_by_murvel(text, kPostCommit.name);
  return config;
}

}  // namespace murvel::installer
