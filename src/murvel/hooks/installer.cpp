#include "murvel/hooks/installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <system_error>

#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/hooks/installer_internal.hpp"
#include "murvel/hooks/scripts.hpp"

namespace murvel::installer {

using detail::BlockSpan;
using detail::find_block;
using detail::find_root_line;
using detail::HookKind;
using detail::install_lefthook_commands;
using detail::kPostCommit;
using detail::kPreCommit;
using detail::logger;
using detail::only_shebang_left;
using detail::run_lines;
using detail::shown_path;
using detail::without_block;

// --- git hook blocks ---------------------------------------------------------

namespace {

// "bash scripts/x.sh" -> "scripts/x.sh": the block skips a script that is not
// there, so a hooks directory shared by several repositories does not break
// commits in those that murvel does not govern.
std::optional<std::string> script_of(std::string_view command) {
  std::vector<std::string> words;
  for (const auto& w : text::split_ws(command)) words.push_back(w);
  if (words.size() != 2 || words[0] != "bash") return std::nullopt;
  const std::string& path = words[1];
  for (char c : path)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '.' || c == '_' || c == '-'))
      return std::nullopt;
  return path;
}

// Written into a block that murvel put at the top of a hook without a "#!"
// line together with one: removing the block removes that line too.
constexpr std::string_view ADDED_SHEBANG_NOTE = "# murvel added the \"#!\" line above; it goes with this block.";
// Written into a block that murvel put after a hook whose last line had no
// line end: removing the block takes that line end away again.
constexpr std::string_view ADDED_LINE_END_NOTE = "# murvel ended the line above; the line end goes with this block.";

// The line that tells the hook's own lines that murvel's block runs in this
// run of the hook (BLOCK_RUNS_VARIABLE).
std::string block_runs_line(const HookKind& kind) {
  const std::string var(BLOCK_RUNS_VARIABLE);
  return var + "=\"" + std::string(kind.name) + " $$\"; export " + var;
}

}  // namespace

std::string detail::run_lines(const HookKind& kind, std::string_view command, bool commit_msg) {
  std::string run = std::string(command) + (kind.propagate_failure ? " || exit $?" : " || true");
  std::string out;
  std::optional<std::string> script = script_of(command);
  if (script &&
      *script == (kind.propagate_failure ? scripts::PRE_COMMIT_SCRIPT_PATH : scripts::POST_COMMIT_SCRIPT_PATH)) {
    // murvel on the PATH does the script's work in one process when the
    // script is its own; anything else (no murvel, an older one, another
    // script) runs the script. A linked worktree where the script is not
    // checked out runs its main checkout's.
    const std::string own_run =
        "bash \"$_murvel_script\"" + std::string(kind.propagate_failure ? " || exit $?" : " || true");
    out += "_murvel_script=" + *script + "\n";
    out += "if [ ! -e \"$_murvel_script\" ] && [ ! -L \"$_murvel_script\" ]; then\n";
    out += "  _murvel_main=\"$(git rev-parse --path-format=absolute --git-common-dir 2>/dev/null || true)\"\n";
    out += "  if [ \"${_murvel_main##*/}\" = \".git\" ] && [ -f \"${_murvel_main%/*}/$_murvel_script\" ]; then\n";
    out += "    _murvel_script=\"${_murvel_main%/*}/$_murvel_script\"\n";
    out += "  fi\n";
    out += "fi\n";
    out += "if [ -f \"$_murvel_script\" ]; then\n";
    if (kind.propagate_failure) {
      out += "  _murvel_rc=0\n";
      out += std::string("  murvel check ") + (commit_msg ? "--commit-msg-hook" : "--git-hook") +
             " \"$_murvel_script\" 3>&2 2>/dev/null || _murvel_rc=$?\n";
      out += "  case $_murvel_rc in\n";
      out += "    0) ;;\n";
      out += "    1) exit 1 ;;\n";
      out += "    *) " + own_run + " ;;\n";
      out += "  esac\n";
      // A governed checkout whose gate script is gone or unusable is told,
      // not silently let through.
      out += "elif [ -e \"$_murvel_script\" ]; then\n";
      out += "  echo \"[murvel] Commit not gated: " + *script +
             " is not a regular file — remove it, then run murvel setup hooks\" >&2\n";
      out += "elif [ -e " + paths::config_yaml({}).string() + " ]; then\n";
      out += "  echo \"[murvel] Commit not gated: " + *script + " is missing — run murvel setup hooks\" >&2\n";
      // These hooks are this repository's own (every worktree of it runs
      // them, a bare repository's second worktree included): a checkout
      // without the script is told. A folder shared through the user's or
      // the system's git configuration also serves repositories murvel does
      // not govern, which stay quiet.
      out += "else\n";
      out += "  case \"$(git config --show-scope --get core.hooksPath 2>/dev/null || true)\" in\n";
      out += "    global*|system*) ;;\n";
      out += "    *) echo \"[murvel] Commit not gated: this checkout has no " + *script +
             " — run murvel setup hooks here\" >&2 ;;\n";
      out += "  esac\n";
    } else {
      out += "  murvel sync --git-hook \"$_murvel_script\" 3>&2 2>/dev/null || " + own_run + "\n";
    }
    out += "fi\n";
  } else if (script) {
    out += "if [ -f " + *script + " ]; then\n  " + run + "\nfi\n";
  } else {
    out += run + "\n";
  }
  return out;
}

namespace {

// The line that names the user's hook of `kind` that murvel's block runs.
std::string chained_path_line(const HookKind& kind) {
  return "_murvel_user=\"$(dirname \"$0\")/" + std::string(kind.name) + std::string(CHAINED_SUFFIX) + "\"\n";
}

// How the user's hook that murvel's block runs went aside as
// "<hook>.murvel-user": not at all, as a file, or as a link (whose target
// may be gone: husky's runner skips a hook that is no file).
enum class Chained { No, File, Link };

Chained chained_at(const stdfs::path& chained) {
  if (fs::is_symlink(chained)) return Chained::Link;
  return fs::present(chained) ? Chained::File : Chained::No;
}

// The lines by which a block that a wrapper runs through sh (husky's) runs
// the user's hook set aside as a link: only while it leads to a file, as
// husky's runner runs a hook.
std::string linked_sh_lines(const HookKind& kind) {
  return chained_path_line(kind) + "if [ -f \"$_murvel_user\" ]; then " +
         (kind.propagate_failure ? "sh -e \"$_murvel_user\" \"$@\" || exit $?"
                                 : "exec sh -e \"$_murvel_user\" \"$@\"") +
         "; fi\n";
}

// `chained`: the user's hook was moved aside to "<hook>.murvel-user". The
// pre-commit block runs it first and stops on its failure, so murvel's check
// sees the index the user's steps leave; the post-commit block hands over to
// it at its end. Where a wrapper runs hooks through sh whatever their mode,
// as husky's does, both run it through sh too (a link only while it leads to
// a file, as husky's runner would). Where git runs the hook itself, the
// block keeps git's rule: the user's hook runs only while it is executable.
std::string block_text(const HookKind& kind, std::string_view command, Chained chained, bool added_shebang = false,
                       bool git_runs_it = true, bool added_line_end = false) {
  std::string out = std::string(kind.begin) + "\n";
  out += "# Added by murvel; `murvel setup remove` takes it out again.\n";
  if (added_shebang) out += std::string(ADDED_SHEBANG_NOTE) + "\n";
  if (added_line_end) out += std::string(ADDED_LINE_END_NOTE) + "\n";
  // The post-commit block runs before the user's lines: a command of
  // murvel's that they run (lefthook's) leaves the step to it.
  if (!kind.propagate_failure) out += block_runs_line(kind) + "\n";
  const bool runs_chained = chained != Chained::No;
  if (kind.propagate_failure) {
    // The block comes after the user's own lines: their failure (the status
    // the hook would have ended with) still refuses the commit, and murvel's
    // check runs from the root the hook started in (MURVEL_ROOT_LINE), whatever
    // folder they left: a nested checkout there has a .git of its own.
    out += "_murvel_user_rc=$?\n";
    out += "[ \"$_murvel_user_rc\" -eq 0 ] || exit \"$_murvel_user_rc\"\n";
    out += "cd \"${_murvel_root:-.}\" || exit 1\n";
    out += "[ -e .git ] || cd \"$(git rev-parse --show-toplevel 2>/dev/null || echo .)\" || exit 1\n";
    if (runs_chained) out += block_runs_line(kind) + "\n";
    if (runs_chained && git_runs_it)
      out += chained_path_line(kind) + "if [ -x \"$_murvel_user\" ]; then \"$_murvel_user\" \"$@\" || exit $?; fi\n";
    else if (chained == Chained::Link) out += linked_sh_lines(kind);
    else if (runs_chained)
      out += "sh -e \"$(dirname \"$0\")/" + std::string(kind.name) + std::string(CHAINED_SUFFIX) +
             "\" \"$@\" || exit $?\n";
  }
  out += run_lines(kind, command);
  if (runs_chained && !kind.propagate_failure && git_runs_it)
    out += chained_path_line(kind) + "if [ -x \"$_murvel_user\" ]; then exec \"$_murvel_user\" \"$@\"; fi\n";
  else if (chained == Chained::Link && !kind.propagate_failure) out += linked_sh_lines(kind);
  else if (runs_chained && !kind.propagate_failure)
    out += "exec sh -e \"$(dirname \"$0\")/" + std::string(kind.name) + std::string(CHAINED_SUFFIX) + "\" \"$@\"\n";
  out += std::string(kind.end) + "\n";
  return out;
}

std::size_t line_end(const std::string& s, std::size_t pos) {
  std::size_t nl = s.find('\n', pos);
  return nl == std::string::npos ? s.size() : nl + 1;
}

// The marker lines must stand on lines of their own.
std::optional<std::size_t> find_line(const std::string& s, std::string_view line, std::size_t from = 0) {
  for (std::size_t pos = from; pos < s.size();) {
    std::size_t end = line_end(s, pos);
    std::string_view current(s.data() + pos, end - pos);
    if (text::strip(current) == line) return pos;
    pos = end;
  }
  return std::nullopt;
}

}  // namespace

std::optional<BlockSpan> detail::find_block(const std::string& s, const HookKind& kind, bool& damaged) {
  damaged = false;
  auto begin = find_line(s, kind.begin);
  if (!begin) return std::nullopt;
  auto end = find_line(s, kind.end, *begin);
  if (!end) {
    damaged = true;
    return std::nullopt;
  }
  return BlockSpan{*begin, line_end(s, *end)};
}

namespace {

// A hook that sh can run with murvel's lines inside it.
bool is_shell_hook(const std::string& content) {
  if (content.rfind("#!", 0) != 0)
    return !content.empty() && text::valid_utf8(content) && content.find('\0') == std::string::npos;
  std::string first = content.substr(0, line_end(content, 0));
  for (std::string_view shell : {"/sh", "/bash", "/dash", "/zsh", "/ksh", " sh", " bash", " dash", " zsh", " ksh"}) {
    std::string stripped = text::strip(first);
    if (stripped.size() >= shell.size() && stripped.compare(stripped.size() - shell.size(), shell.size(), shell) == 0)
      return true;
    if (stripped.find(std::string(shell) + " ") != std::string::npos) return true;
  }
  return false;
}

bool ends_early(const std::string& content) { return early_end(content).has_value(); }

// Whether git runs the hook file at `path` itself: it may be executed (a
// link's target too).
bool git_runs(const stdfs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

// Whether the user's hook set aside at `off` (see SWITCHED_OFF_SUFFIX) is
// executable now, while nothing is chained at `chained`.
bool switched_on_aside(const stdfs::path& off, const stdfs::path& chained) {
  return detail::git_would_run(off) && !fs::present(chained);
}

// A hook git can run keeps its mode (removal gives the user's file back as
// it was); one it cannot run gets execute permission.
void make_runnable(const stdfs::path& path) {
  if (!git_runs(path)) make_executable(path);
}

// `executable`: git runs the file itself (a hook that a wrapper runs through
// sh, such as husky's, keeps the mode the user gave it).
void write_hook(const stdfs::path& path, const std::string& content, bool executable = true) {
  fs::WriteOptions options;
  options.mode = 0755;
  options.make_parents = false;
  fs::write_atomic(path, content, options);
  if (executable) make_runnable(path);
}

// The block notes a "#!/bin/sh" first line that murvel added with it (the
// block follows it, or ends the hook).
bool has_added_shebang(const std::string& content, const BlockSpan& span) {
  return span.begin > 0 && content.rfind("#!/bin/sh\n", 0) == 0 &&
         content.substr(span.begin, span.end - span.begin).find(ADDED_SHEBANG_NOTE) != std::string::npos;
}

// Another tool wrote its own hook over murvel's while the hook murvel had
// set aside is still there: neither can be dropped on a guess. `verb`: what
// murvel would do with the hook at `path`.
std::string chain_conflict_text(const stdfs::path& path, const stdfs::path& chained, std::string_view verb = "chain") {
  return "cannot " + std::string(verb) + " " + path.string() + ": " + chained.filename().string() +
         " (a hook murvel set aside earlier) already exists — delete whichever of " + path.string() + " and " +
         chained.string() + " you no longer need (or rename " + chained.filename().string() +
         "), then run murvel setup hooks";
}

}  // namespace

bool detail::only_shebang_left(const std::string& content) {
  for (const auto& line : text::splitlines(content)) {
    std::string s = text::strip(line);
    if (!s.empty() && s.rfind("#!", 0) != 0) return false;
  }
  return true;
}

std::optional<std::size_t> detail::find_root_line(const std::string& content) {
  if (auto at = find_line(content, MURVEL_ROOT_LINE)) return at;
  return find_line(content, LEGACY_ROOT_LINE);
}

namespace {

// `content` without murvel's root line (MURVEL_ROOT_LINE).
std::string without_root_line(const std::string& content) {
  std::optional<std::size_t> at = find_root_line(content);
  if (!at) return content;
  return content.substr(0, *at) + content.substr(line_end(content, *at));
}

// `content` with murvel's root line as its first command: right after the
// "#!" line, or first when there is none. A content holding it already is
// returned as it is.
std::string with_root_line(const std::string& content) {
  if (find_line(content, MURVEL_ROOT_LINE)) return content;
  if (auto legacy = find_line(content, LEGACY_ROOT_LINE))
    return content.substr(0, *legacy) + std::string(MURVEL_ROOT_LINE) + "\n" +
           content.substr(line_end(content, *legacy));
  std::size_t at = content.rfind("#!", 0) == 0 ? line_end(content, 0) : 0;
  std::string head = content.substr(0, at);
  if (!head.empty() && head.back() != '\n') head += '\n';
  return head + std::string(MURVEL_ROOT_LINE) + "\n" + content.substr(at);
}

}  // namespace

std::string detail::without_block(const std::string& content, const BlockSpan& span) {
  const bool added = has_added_shebang(content, span);
  std::string before = content.substr(0, span.begin);
  if (span.begin > 0 && span.end == content.size() && before.back() == '\n' &&
      content.substr(span.begin, span.end - span.begin).find(ADDED_LINE_END_NOTE) != std::string::npos)
    before.pop_back();
  std::string rest = without_root_line(before) + content.substr(span.end);
  if (added && rest.rfind("#!/bin/sh\n", 0) == 0) rest.erase(0, std::string_view("#!/bin/sh\n").size());
  return rest;
}

namespace {

// Whether only blank and comment lines follow `from`.
bool nothing_runs_after(const std::string& content, std::size_t from) {
  for (std::size_t pos = from; pos < content.size();) {
    std::size_t end = line_end(content, pos);
    std::string line = text::strip(std::string_view(content.data() + pos, end - pos));
    if (!line.empty() && line[0] != '#') return false;
    pos = end;
  }
  return true;
}

// The user's shell hook with murvel's pre-commit block last, so that the
// check sees what the user's steps left staged. A hook without "#!" that git
// runs itself gets one, noted in the block so that removal gives the file
// back as it was; one that a wrapper runs through sh needs none.
std::string with_block_last(const std::string& user, const HookKind& kind, std::string_view command, bool git_runs_it) {
  std::string body = user;
  const bool add_line_end = !body.empty() && body.back() != '\n';
  if (add_line_end) body += '\n';
  const bool add_shebang = user.rfind("#!", 0) != 0 && git_runs_it;
  return with_root_line((add_shebang ? "#!/bin/sh\n" : "") + body) +
         block_text(kind, command, Chained::No, add_shebang, git_runs_it, add_line_end);
}

// The user's shell hook with murvel's block right after its "#!" line (a
// hook git runs itself gets one, noted in the block).
std::string with_block_first(const std::string& user, const HookKind& kind, std::string_view command, Chained chained,
                             bool git_runs_it) {
  std::size_t at = user.rfind("#!", 0) == 0 ? line_end(user, 0) : 0;
  std::string head = user.substr(0, at);
  if (!head.empty() && head.back() != '\n') head += '\n';
  const bool add_shebang = at == 0 && git_runs_it;
  if (add_shebang) head = "#!/bin/sh\n";
  return head + block_text(kind, command, chained, add_shebang, git_runs_it) + user.substr(at);
}

// The hook file that murvel's block of `kind` goes into, the file its
// user's hook goes aside to when the block chains it (`git_runs_it`: see
// write_hook), and the one it goes aside to when git did not run it.
struct HookTarget {
  const HookKind& kind;
  std::string_view command;
  bool git_runs_it;
  stdfs::path path;
  stdfs::path chained;
  stdfs::path off;
};

// Moves the hook at `path` to `aside`; `user_text`, when given, goes there
// in place of the file itself, with the file's mode (`fallback` when it has
// none to tell).
void move_aside(const stdfs::path& path, const stdfs::path& aside, const std::optional<std::string>& user_text,
                mode_t fallback) {
  if (!user_text) {
    fs::rename(path, aside);
    return;
  }
  struct stat st {};
  fs::WriteOptions options;
  options.mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : fallback;
  options.make_parents = false;
  fs::write_atomic(aside, *user_text, options);
}

// Puts aside the user's hook that git did not run (not executable), byte for
// byte with its mode, where nothing runs it; murvel's block alone takes its
// place. `user_text`, when given, goes aside in place of the file itself
// (the user's lines of a file that held murvel's block as well). `done`
// starts the outcome's message.
HookOutcome set_aside_switched_off(const HookTarget& hook, const std::optional<std::string>& user_text,
                                   HookStatus status, const std::string& done) {
  for (const stdfs::path& aside : {hook.chained, hook.off})
    if (fs::present(aside)) return {HookStatus::Skipped, chain_conflict_text(hook.path, aside, "set aside")};
  move_aside(hook.path, hook.off, user_text, 0644);
  write_hook(hook.path, "#!/bin/sh\n" + block_text(hook.kind, hook.command, Chained::No));
  return {status,
          done + hook.path.string() +
              " (your hook there was not executable, so git did not run it: set aside, still switched off, as " +
              hook.off.string() + "; murvel setup remove puts it back)",
          true};
}

// A hook of the user's that murvel set aside because git did not run it,
// made executable since: git would run it now, so it is chained like any
// executable hook of theirs, where no hook is chained yet. Its words for the
// outcome's message; nothing when it stays where it is.
std::optional<std::string> chain_switched_on(const HookTarget& hook) {
  if (!hook.git_runs_it || !switched_on_aside(hook.off, hook.chained)) return std::nullopt;
  fs::rename(hook.off, hook.chained);
  return "your hook " + hook.off.filename().string() + " is executable now: kept as " +
         hook.chained.filename().string() + ", which murvel's block runs";
}

// `message` with `notes` after it, in brackets.
std::string with_notes(std::string message, const std::vector<std::string>& notes) {
  if (!notes.empty()) message += " (" + text::join(notes, "; ") + ")";
  return message;
}

// Puts the user's hook aside and calls it from murvel's block; `user_text`,
// when given, goes aside in place of the file itself.
HookOutcome chain_user_hook(const HookTarget& hook, const std::optional<std::string>& user_text) {
  if (fs::present(hook.chained)) return {HookStatus::Skipped, chain_conflict_text(hook.path, hook.chained)};
  move_aside(hook.path, hook.chained, user_text, 0755);
  write_hook(hook.path,
             "#!/bin/sh\n" + block_text(hook.kind, hook.command, chained_at(hook.chained), false, hook.git_runs_it),
             hook.git_runs_it);
  return {HookStatus::AddedToExisting,
          "added to existing " + hook.path.string() + " (kept as " + hook.chained.filename().string() + ")"};
}

// The hook's text `content` with murvel's block at `span` brought up to date
// (`user`: the text without it); nothing when the user's hook has to go
// aside instead.
std::optional<std::string> with_block_updated(const HookTarget& hook, const std::string& content, const BlockSpan& span,
                                              const std::string& user) {
  const HookKind& kind = hook.kind;
  // The block runs the hook set aside beside it only where it stands alone:
  // the post-commit block hands over at its end, and lines of a hook that
  // holds more would then never run.
  const Chained chained = only_shebang_left(user) ? chained_at(hook.chained) : Chained::No;
  if (!kind.propagate_failure && ends_early(content.substr(0, span.begin))) {
    // The post-commit block goes first, before a line that ends the hook.
    return with_block_first(user, kind, hook.command, chained, hook.git_runs_it);
  }
  if (!kind.propagate_failure || only_shebang_left(user)) {
    return content.substr(0, span.begin) +
           block_text(kind, hook.command, chained, has_added_shebang(content, span), hook.git_runs_it) +
           content.substr(span.end);
  }
  if (nothing_runs_after(content, span.end) && !ends_early(content.substr(0, span.begin))) {
    return with_root_line(content.substr(0, span.begin)) +
           block_text(
               kind, hook.command, Chained::No, has_added_shebang(content, span), hook.git_runs_it,
               content.substr(span.begin, span.end - span.begin).find(ADDED_LINE_END_NOTE) != std::string::npos) +
           content.substr(span.end);
  }
  // A block an older murvel put first, in a hook that ends before a block at
  // its end would run.
  if (ends_early(user)) return std::nullopt;
  // The check moves after the user's steps.
  return with_block_last(user, kind, hook.command, hook.git_runs_it);
}

// Brings murvel's block at `span` of the hook's text `content` up to date.
HookOutcome update_block(const HookTarget& hook, const std::string& content, const BlockSpan& span) {
  const std::string user = without_block(content, span);
  // Switched off with lines of the user's in it: those stay off.
  if (hook.git_runs_it && !git_runs(hook.path) && !only_shebang_left(user))
    return set_aside_switched_off(hook, user, HookStatus::Updated, "updated in ");
  std::vector<std::string> notes;
  if (only_shebang_left(user))
    if (std::optional<std::string> chained = chain_switched_on(hook)) notes.push_back(*chained);
  // git skips a hook that is not executable: the block is only in place
  // once git runs it, and with it the user's hook it chains.
  if (hook.git_runs_it && !git_runs(hook.path))
    notes.push_back("it was not executable, so git skipped it: made executable again" +
                    (notes.empty() && detail::git_would_run(hook.chained)
                         ? ", and with it your hook " + hook.chained.filename().string() + " runs again"
                         : std::string()));
  const std::optional<std::string> updated = with_block_updated(hook, content, span, user);
  if (!updated) return chain_user_hook(hook, user);
  const std::string shown = hook.path.string();
  if (*updated == content && notes.empty()) return {HookStatus::Updated, "up to date in " + shown};
  if (*updated == content) make_runnable(hook.path);
  else write_hook(hook.path, *updated, hook.git_runs_it);
  return {HookStatus::Updated, with_notes("updated in " + shown, notes)};
}

// Adds murvel's block to the user's shell hook `content`, which has none.
HookOutcome add_to_shell_hook(const HookTarget& hook, const std::string& content) {
  if (hook.kind.propagate_failure) {
    // The user's lines first, then murvel's check.
    write_hook(hook.path, with_block_last(content, hook.kind, hook.command, hook.git_runs_it), hook.git_runs_it);
  } else {
    // The post-commit block first, then the user's lines.
    write_hook(hook.path, with_block_first(content, hook.kind, hook.command, Chained::No, hook.git_runs_it),
               hook.git_runs_it);
  }
  return {HookStatus::AddedToExisting, "added to existing " + hook.path.string()};
}

HookOutcome install_one(const stdfs::path& hooks_dir, const HookKind& kind, std::string_view command,
                        bool git_runs_it = true) {
  const HookTarget hook{kind,
                        command,
                        git_runs_it,
                        hooks_dir / std::string(kind.name),
                        hooks_dir / (std::string(kind.name) + std::string(CHAINED_SUFFIX)),
                        hooks_dir / (std::string(kind.name) + std::string(SWITCHED_OFF_SUFFIX))};
  const std::string shown = hook.path.string();
  try {
    fs::create_directories(hooks_dir);
    if (!fs::present(hook.path)) {
      std::vector<std::string> notes;
      if (std::optional<std::string> chained = chain_switched_on(hook)) notes.push_back(*chained);
      write_hook(hook.path, "#!/bin/sh\n" + block_text(kind, command, chained_at(hook.chained), false, git_runs_it));
      return {HookStatus::Installed, with_notes("installed " + shown, notes)};
    }
    const bool link = fs::is_symlink(hook.path);
    std::string content = link ? std::string() : fs::read(hook.path);
    bool damaged = false;
    if (!link) {
      if (auto span = find_block(content, kind, damaged)) return update_block(hook, content, *span);
      if (damaged)
        return {HookStatus::Skipped, shown + " has murvel's start marker without its end marker; fix it by hand"};
    }
    // A hook git did not run is not made to run.
    if (git_runs_it && !git_runs(hook.path))
      return set_aside_switched_off(hook, std::nullopt, HookStatus::Installed, "installed ");
    if (!link && is_shell_hook(content) && !(kind.propagate_failure && ends_early(content)))
      return add_to_shell_hook(hook, content);
    // A program, a link, or a shell hook that ends (exit, exec) before a
    // block at its end would run: move it aside and call it from the block.
    return chain_user_hook(hook, std::nullopt);
  } catch (const std::exception& e) {
    return {HookStatus::Failed, std::string("could not write ") + shown + ": " + e.what()};
  }
}

// Whether the hook file at `path` (no link) holds murvel's block of `kind`
// and nothing of the user's beside it.
bool holds_block_alone(const stdfs::path& path, const HookKind& kind) {
  if (fs::is_symlink(path)) return false;
  const std::optional<std::string> content = fs::read_regular(path, fs::CONFIG_MAX);
  bool damaged = false;
  const std::optional<BlockSpan> span = content ? find_block(*content, kind, damaged) : std::nullopt;
  return span && only_shebang_left(without_block(*content, *span));
}

// Takes murvel's block of `kind` out of the hook file `path` that nothing
// chains to; a file left with nothing but its "#!" line is deleted.
bool remove_block_from(const stdfs::path& path, const HookKind& kind) {
  if (!fs::is_regular_file_nofollow(path)) return false;
  std::string content = fs::read(path);
  bool damaged = false;
  auto span = find_block(content, kind, damaged);
  if (!span) return false;
  std::string rest = without_block(content, *span);
  if (only_shebang_left(rest)) fs::remove(path);
  else fs::write_atomic(path, rest);  // the file keeps its mode
  return true;
}

// Takes murvel's block of `kind` out of its hook; a hook murvel moved aside
// to chain it goes back in its place once the file it was chained from is gone.
bool remove_one(const stdfs::path& hooks_dir, const HookKind& kind) {
  const stdfs::path path = hooks_dir / std::string(kind.name);
  const stdfs::path chained = hooks_dir / (std::string(kind.name) + std::string(CHAINED_SUFFIX));
  if (!remove_block_from(path, kind)) return false;
  if (!fs::present(path) && fs::present(chained)) fs::rename(chained, path);
  return true;
}

// husky regenerates its wrappers: a block an older murvel put in git's own
// hooks folder `git_dir` moves to the hook they run.
void remove_blocks_from_wrappers(const stdfs::path& git_dir) {
  for (const HookKind* kind : {&kPreCommit, &kPostCommit}) {
    try {
      remove_one(git_dir, *kind);
    } catch (const std::exception&) {
    }
  }
}

// The block only counts once husky's wrapper in `git_dir` runs the file it is
// in: each block put in place says which runs it, or that nothing does.
void note_husky_wrappers(InstallResult& result, const stdfs::path& git_dir, const stdfs::path& hooks_dir) {
  const std::pair<HookOutcome*, const HookKind*> hooks[] = {{&result.pre_commit, &kPreCommit},
                                                            {&result.post_commit, &kPostCommit}};
  for (auto [outcome, kind] : hooks) {
    if (outcome->status == HookStatus::Failed || outcome->status == HookStatus::Skipped) continue;
    if (auto problem = husky_wrapper_problem(git_dir, kind->name)) {
      *outcome = {HookStatus::Skipped, "murvel's block is in " + (hooks_dir / std::string(kind->name)).string() +
                                           ", but nothing runs it: " + *problem +
                                           " — run npx husky (it regenerates husky's wrappers)"};
    } else {
      outcome->message += " (husky's " + git_dir.string() + " runs it)";
    }
  }
}

// Tells of a hooks folder that all the user's repositories share, or that
// lies outside this one, in the result and in both blocks' lines.
void note_hooks_dir(InstallResult& result, const stdfs::path& repo_root, const stdfs::path& hooks_dir) {
  if (hooks_dir_is_shared(repo_root)) {
    result.shared_note = "the folder " + hooks_dir.string() +
                         " is shared by all your repositories: core.hooksPath in your global git configuration "
                         "makes each of them run it; murvel's block acts only where "
                         "scripts/murvel-attestation-check.sh exists";
    result.pre_commit.message += " — " + result.shared_note;
    result.post_commit.message += " — " + result.shared_note;
  } else if (!hooks_dir_inside_repository(repo_root, hooks_dir)) {
    // Written where git runs the hooks, as asked; the user is told, since
    // nothing else of murvel's lives outside the repository.
    result.outside_note = "the folder " + hooks_dir.string() +
                          " is outside this repository: core.hooksPath in its git configuration has git run its "
                          "hooks from there, so murvel's blocks are there";
    result.pre_commit.message += " — " + result.outside_note;
    result.post_commit.message += " — " + result.outside_note;
  }
}

// murvel's command in lefthook's post-commit runs the hook lefthook set
// aside there; murvel's own block in it (murvel's hook from before lefthook
// wrote its own) would take the commit's step a second time, after the block
// in lefthook's hook: it goes, and a file left with nothing else goes too.
// That block was what ran the user's hook murvel had set aside beside it
// (chained, or switched off and executable since): with lefthook's hook at
// the name, for a key murvel's command added, the user's hook takes the
// place lefthook keeps for the hook it set aside, where that command runs
// it and `lefthook uninstall` gives it back. Its words for the post-commit line; nothing when none moved.
std::optional<std::string> settle_set_aside_post_commit(const stdfs::path& repo_root, const stdfs::path& git_dir) {
  const std::string name(kPostCommit.name);
  const stdfs::path old = git_dir / (name + std::string(SET_ASIDE_SUFFIX));
  try {
    remove_block_from(old, kPostCommit);
    if (fs::present(old) || !detail::command_runs_set_aside(repo_root, name)) return std::nullopt;
    const stdfs::path chained = git_dir / (name + std::string(CHAINED_SUFFIX));
    const stdfs::path off = git_dir / (name + std::string(SWITCHED_OFF_SUFFIX));
    std::optional<stdfs::path> from;
    if (fs::present(chained)) from = chained;
    else if (switched_on_aside(off, chained)) from = off;
    if (!from) return std::nullopt;
    fs::rename(*from, old);
    return "your hook " + from->filename().string() + ": kept as " + old.filename().string() +
           " beside lefthook's hook, where murvel's command in lefthook's configuration runs it";
  } catch (const std::exception& e) {
    logger().debug(std::string("murvel's block left in ") + old.string() + ": " + e.what());
  }
  return std::nullopt;
}

// Puts murvel's blocks in the git hooks of `repo_root` and its commands in
// lefthook's configuration there.
void install_git_hooks(InstallResult& result, const stdfs::path& repo_root, std::string_view pre_commit_command,
                       std::string_view post_commit_command) {
  const stdfs::path git_dir = git_hooks_dir(repo_root);
  const stdfs::path hooks_dir = resolve_hooks_dir(repo_root);
  const bool wrapped = hooks_dir != git_dir;
  if (wrapped) remove_blocks_from_wrappers(git_dir);
  result.pre_commit = install_one(hooks_dir, kPreCommit, pre_commit_command, !wrapped);
  result.post_commit = install_one(hooks_dir, kPostCommit, post_commit_command, !wrapped);
  result.lefthook =
      install_lefthook_commands(repo_root, pre_commit_command, post_commit_command, result.lefthook_moves);
  if (result.lefthook &&
      (result.lefthook->status == HookStatus::AddedToExisting || result.lefthook->status == HookStatus::Updated))
    if (std::optional<std::string> moved = settle_set_aside_post_commit(repo_root, git_dir)) {
      result.post_commit.message = with_notes(result.post_commit.message, {*moved});
      result.post_commit.beside_lefthook = true;
    }
  if (wrapped) note_husky_wrappers(result, git_dir, hooks_dir);
  note_hooks_dir(result, repo_root, hooks_dir);
}

}  // namespace

std::string_view status_value(HookStatus status) {
  switch (status) {
    case HookStatus::Installed:
      return "installed";
    case HookStatus::AddedToExisting:
      return "added_to_existing";
    case HookStatus::Updated:
      return "updated";
    case HookStatus::Skipped:
      return "skipped";
    case HookStatus::Failed:
      return "failed";
  }
  return "failed";
}

std::optional<std::string> chain_conflict(const stdfs::path& hooks_dir, std::string_view hook) {
  const stdfs::path path = hooks_dir / std::string(hook);
  const stdfs::path chained = hooks_dir / (std::string(hook) + std::string(CHAINED_SUFFIX));
  if (!fs::present(path) || !fs::present(chained)) return std::nullopt;
  if (!fs::is_symlink(path)) {
    try {
      std::optional<std::string> content = fs::read_regular(path, fs::CONFIG_MAX);
      if (!content) return std::nullopt;
      for (const HookKind* kind : {&kPreCommit, &kPostCommit}) {
        bool damaged = false;
        if (kind->name == hook && find_block(*content, *kind, damaged)) return std::nullopt;
      }
      if (is_shell_hook(*content)) return std::nullopt;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return chain_conflict_text(path, chained);
}

std::vector<stdfs::path> switched_on_hooks(const stdfs::path& repo_root) {
  std::vector<stdfs::path> out;
  try {
    const stdfs::path hooks_dir = git_hooks_dir(repo_root);
    if (detail::blocks_dir_of(hooks_dir) != hooks_dir) return out;
    for (const HookKind* kind : {&kPreCommit, &kPostCommit}) {
      const std::string name(kind->name);
      const stdfs::path off = hooks_dir / (name + std::string(SWITCHED_OFF_SUFFIX));
      if (!switched_on_aside(off, hooks_dir / (name + std::string(CHAINED_SUFFIX)))) continue;
      const stdfs::path path = hooks_dir / name;
      const stdfs::path old = hooks_dir / (name + std::string(SET_ASIDE_SUFFIX));
      if (!fs::present(path) || holds_block_alone(path, *kind)) {
        out.push_back(off);
      } else if (kind == &kPostCommit && detail::command_runs_set_aside(repo_root, name) &&
                 (!fs::present(old) || holds_block_alone(old, *kind))) {
        // Beside lefthook's hook, setup puts it where murvel's command runs it.
        out.push_back(off);
      }
    }
  } catch (const std::exception& e) {
    logger().debug(std::string("Hooks set aside as switched off not looked at: ") + e.what());
  }
  return out;
}

std::vector<stdfs::path> switched_off_chained_hooks(const stdfs::path& repo_root) {
  std::vector<stdfs::path> out;
  try {
    const stdfs::path hooks_dir = git_hooks_dir(repo_root);
    if (detail::blocks_dir_of(hooks_dir) != hooks_dir) return out;
    for (const HookKind* kind : {&kPreCommit, &kPostCommit}) {
      const stdfs::path chained = hooks_dir / (std::string(kind->name) + std::string(CHAINED_SUFFIX));
      if (fs::present(chained) && !detail::git_would_run(chained)) out.push_back(chained);
    }
  } catch (const std::exception& e) {
    logger().debug(std::string("Chained hooks not looked at: ") + e.what());
  }
  return out;
}

std::vector<GoneLinkHook> gone_link_chained_hooks(const stdfs::path& repo_root) {
  std::vector<GoneLinkHook> out;
  try {
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    const stdfs::path hooks_dir = detail::blocks_dir_of(git_dir);
    if (hooks_dir == git_dir) return out;  // git runs the hooks: the block runs only an executable one
    for (const HookKind* kind : {&kPreCommit, &kPostCommit}) {
      const stdfs::path chained = hooks_dir / (std::string(kind->name) + std::string(CHAINED_SUFFIX));
      std::error_code ec;
      if (!fs::is_symlink(chained) || stdfs::exists(chained, ec)) continue;
      const std::optional<std::string> content = fs::read_regular(hooks_dir / std::string(kind->name), fs::CONFIG_MAX);
      bool damaged = false;
      const std::optional<BlockSpan> span = content ? find_block(*content, *kind, damaged) : std::nullopt;
      if (!span) continue;
      const std::string block = content->substr(span->begin, span->end - span->begin);
      out.push_back({chained, block.find(linked_sh_lines(*kind)) != std::string::npos});
    }
  } catch (const std::exception& e) {
    logger().debug(std::string("Chained links not looked at: ") + e.what());
  }
  return out;
}

InstallResult install_hooks(const stdfs::path& repo_root, std::string_view pre_commit_command,
                            std::string_view post_commit_command, const std::vector<std::string>& agents) {
  InstallResult result;
  if (!fs::present(repo_root / ".git")) {
    result.pre_commit = {HookStatus::Skipped, "not a git repository: " + repo_root.string()};
    result.post_commit = result.pre_commit;
  } else {
    install_git_hooks(result, repo_root, pre_commit_command, post_commit_command);
  }
  try {
    install_agent_hooks(repo_root, agents);
  } catch (const std::exception& e) {
    result.agent_problems.push_back(e.what());
  }
  return result;
}

namespace {

// Why murvel leaves the hook `path` unread: larger than any hook it reads.
std::optional<std::string> oversized(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) <= fs::DOCUMENT_MAX) return std::nullopt;
  return "it is larger than " + std::to_string(fs::DOCUMENT_MAX >> 20) + " MB, more than a hook murvel reads";
}

// Gives back the user's hook of `kind` that murvel set aside in `hooks_dir`
// under `suffix` (CHAINED_SUFFIX, or SWITCHED_OFF_SUFFIX: git did not run
// it), as it was: to its name when nothing is there now; where lefthook
// wrote its hook over murvel's (and set murvel's aside, gone with murvel's
// block), to "<hook>.old", where lefthook keeps the hooks it set aside and
// whence they come back. Returns where it went; nothing when there was
// none, or when it stays (named in `left`).
std::optional<stdfs::path> give_back_aside(const stdfs::path& repo_root, const stdfs::path& hooks_dir,
                                           const HookKind& kind, std::string_view suffix,
                                           std::vector<std::string>* left) {
  const std::string name(kind.name);
  const stdfs::path aside = hooks_dir / (name + std::string(suffix));
  if (!fs::present(aside)) return std::nullopt;
  const stdfs::path path = hooks_dir / name;
  const stdfs::path old = hooks_dir / (name + std::string(SET_ASIDE_SUFFIX));
  std::optional<stdfs::path> to;
  if (!fs::present(path)) {
    to = path;
  } else if (hooks_dir == git_hooks_dir(repo_root) && !fs::present(old) && fs::is_regular_file_nofollow(path) &&
             detail::lefthook_wrote(hooks_dir, name)) {
    to = old;
  }
  if (to) {
    fs::rename(aside, *to);
    return to;
  }
  if (left)
    left->push_back(shown_path(repo_root, aside) + " left as it is: " + shown_path(repo_root, path) +
                    " is there — mv -i " + detail::shell_word(shown_path(repo_root, aside)) + " " +
                    detail::shell_word(shown_path(repo_root, path)) + " puts it back");
  return std::nullopt;
}

// The folders of the checkout whose pre-commit or post-commit file, which
// git tracks, holds murvel's block: a hooks folder committed with murvel's
// blocks (a ".githooks", husky's ".husky"), which teammates whose
// core.hooksPath still names it run, whatever this checkout's names now.
std::vector<stdfs::path> tracked_block_dirs(const stdfs::path& repo_root) {
  std::vector<stdfs::path> out;
  const std::optional<process::Result> listed =
      git_run::run({"ls-files", "-z", "--", ":(glob)**/pre-commit", ":(glob)**/post-commit"}, repo_root,
                   std::chrono::milliseconds(10000));
  if (!listed || !listed->ok()) return out;
  for (const std::string& rel : text::split(listed->out, std::string_view("\0", 1))) {
    if (rel.empty()) continue;
    const stdfs::path path = (repo_root / rel).lexically_normal();
    const HookKind& kind = path.filename() == kPreCommit.name ? kPreCommit : kPostCommit;
    std::optional<std::string> content;
    try {
      if (fs::is_regular_file_nofollow(path)) content = fs::read_regular(path, fs::CONFIG_MAX);
    } catch (const std::exception& e) {
      logger().debug("Tracked hook " + path.string() + " not looked at: " + e.what());
    }
    bool damaged = false;
    if (!content || !find_block(*content, kind, damaged)) continue;
    if (std::find(out.begin(), out.end(), path.parent_path()) == out.end()) out.push_back(path.parent_path());
  }
  return out;
}

}  // namespace

std::vector<stdfs::path> remove_hooks(const stdfs::path& repo_root, std::vector<std::string>* left,
                                      std::vector<BesideLefthook>* beside_lefthook) {
  std::vector<stdfs::path> changed;
  if (!fs::present(repo_root / ".git")) return changed;
  // Other repositories' gates live in a shared folder too.
  if (hooks_dir_is_shared(repo_root)) return changed;
  // The folder git runs now, and git's own folder, where murvel's blocks
  // and the hooks they ran stay when core.hooksPath was set after setup.
  // A linked worktree's own folder is its main checkout's, which serves
  // the other worktrees too: it is left to a removal there.
  const stdfs::path git_dir = git_hooks_dir(repo_root);
  std::vector<stdfs::path> git_dirs{git_dir};
  std::error_code ec;
  if (const stdfs::path own = detail::default_hooks_dir(repo_root);
      stdfs::is_directory(stdfs::symlink_status(repo_root / ".git", ec)) &&
      own.lexically_normal() != git_dir.lexically_normal())
    git_dirs.push_back(own);
  std::vector<stdfs::path> dirs{resolve_hooks_dir(repo_root)};
  for (const stdfs::path& dir : git_dirs)
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  // A hooks folder committed with murvel's blocks that core.hooksPath named
  // when setup ran: clones whose setting still names it run them.
  for (const stdfs::path& dir : tracked_block_dirs(repo_root))
    if (std::none_of(dirs.begin(), dirs.end(),
                     [&dir](const stdfs::path& d) { return d.lexically_normal() == dir.lexically_normal(); }))
      dirs.push_back(dir);
  for (const stdfs::path& hooks_dir : dirs)
    for (const HookKind* kind : {&kPreCommit, &kPostCommit})
      if (remove_one(hooks_dir, *kind)) changed.push_back(hooks_dir / std::string(kind->name));
  // lefthook moves a hook that is not its own aside as "<hook>.old" when it
  // writes its hooks, and `lefthook uninstall` puts it back: murvel's block
  // goes from there too (a file left with nothing else goes).
  for (const stdfs::path& dir : git_dirs)
    for (const HookKind* kind : {&kPreCommit, &kPostCommit}) {
      const stdfs::path old = dir / (std::string(kind->name) + ".old");
      std::optional<std::string> why = left ? oversized(old) : std::nullopt;
      try {
        if (!why && remove_block_from(old, *kind)) changed.push_back(old);
      } catch (const std::exception& e) {
        if (!left) throw;
        why = e.what();
      }
      if (why)
        left->push_back(shown_path(repo_root, old) + " left as it is (murvel's block may still be in it): " + *why);
    }
  // A hook murvel's block ran, or kept switched off, goes back too; beside
  // lefthook's hook it goes where lefthook keeps the hooks it set aside.
  for (const stdfs::path& hooks_dir : dirs)
    for (const HookKind* kind : {&kPreCommit, &kPostCommit})
      for (std::string_view suffix : {CHAINED_SUFFIX, SWITCHED_OFF_SUFFIX})
        if (std::optional<stdfs::path> back = give_back_aside(repo_root, hooks_dir, *kind, suffix, left)) {
          changed.push_back(*back);
          if (beside_lefthook && back->filename() != kind->name) {
            BesideLefthook beside{*back, std::string(kind->name) + std::string(suffix), std::nullopt};
            std::error_code ec;
            if (fs::is_symlink(*back) && !stdfs::exists(*back, ec))
              beside.mv = "mv -i " + detail::shell_word(shown_path(repo_root, *back)) + " " +
                          detail::shell_word(shown_path(repo_root, hooks_dir / std::string(kind->name)));
            beside_lefthook->push_back(std::move(beside));
          }
        }
  return changed;
}

std::vector<stdfs::path> cleanup_entire(const stdfs::path& repo_root) {
  std::vector<stdfs::path> changed;
  if (!fs::present(repo_root / ".git")) return changed;
  const stdfs::path hooks_dir = resolve_hooks_dir(repo_root);
  // A folder outside the repository (a team's shared hooks, a path anyone
  // who can write .git/config may set) holds other tools' hooks that are
  // not this repository's to change.
  if (!hooks_dir_inside_repository(repo_root, hooks_dir)) {
    logger().debug("Entire hook clean-up skipped: " + hooks_dir.string() + " is outside the repository");
    return changed;
  }
  for (const char* name : {"pre-commit", "post-commit", "commit-msg", "prepare-commit-msg", "pre-push", "post-checkout",
                           "post-merge", "post-rewrite"}) {
    const stdfs::path path = hooks_dir / name;
    if (!fs::is_regular_file_nofollow(path)) continue;
    std::string content = fs::read(path);
    if (!text::valid_utf8(content)) continue;
    std::vector<std::string> kept;
    bool removed = false;
    for (const auto& line : text::splitlines(content)) {
      std::vector<std::string> words = text::split_ws(line);
      std::size_t first = !words.empty() && words[0] == "exec" ? 1 : 0;
      if (words.size() > first && words[first] == "entire") {
        removed = true;
        continue;
      }
      kept.push_back(line);
    }
    if (!removed) continue;
    std::string rest = text::join(kept, "\n") + "\n";
    if (only_shebang_left(rest)) {
      fs::remove(path);
    } else {
      fs::write_atomic(path, rest);
    }
    logger().debug("Removed the Entire tool's lines from " + path.string());
    changed.push_back(path);
  }
  return changed;
}

void write_shell_script(const stdfs::path& path, std::string_view text) {
  fs::WriteOptions options;
  options.mode = 0755;
  options.make_parents = false;
  fs::write_atomic(path, text, options);
}

void make_executable(const stdfs::path& path) {
  // Through the door: a link leading out of the repository is refused, not
  // followed to whatever file it names.
  const int fd = fs::open_regular(path);
  if (fd < 0)
    throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory),
                            "cannot read the mode of " + path.string());
  fs::Fd guard(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot read the mode of " + path.string());
  mode_t mode = st.st_mode & 07777;
  if (mode & S_IRUSR) mode |= S_IXUSR;
  if (mode & S_IRGRP) mode |= S_IXGRP;
  if (mode & S_IROTH) mode |= S_IXOTH;
  if (::fchmod(fd, mode) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot make executable " + path.string());
}

}  // namespace murvel::installer
