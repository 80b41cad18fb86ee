#include "murvel/hooks/installer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <system_error>

#include "murvel/agents/hook_stages.hpp"
#include "murvel/agents/registry.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/hooks/agent_env.hpp"
#include "murvel/hooks/lefthook_config.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/hooks/settings_file.hpp"

namespace murvel::installer {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("murvel.hooks.installer");
  return instance;
}

// --- git hook blocks ---------------------------------------------------------

struct HookKind {
  std::string_view name;
  std::string_view begin;
  std::string_view end;
  bool propagate_failure;  // a failing pre-commit check stops the commit
};

constexpr HookKind kPreCommit{"pre-commit", MURVEL_MARKER, MURVEL_END_MARKER, true};
constexpr HookKind kPostCommit{"post-commit", MURVEL_POST_COMMIT_MARKER, MURVEL_POST_COMMIT_END_MARKER, false};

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

// The lines that run `command` (the block's, and those of murvel's command
// in lefthook's configuration).
// `commit_msg`: the gate's lines for the commit-msg hook (murvel's command
// in lefthook's configuration) call `murvel check --commit-msg-hook`, which
// leaves the commit to a gate of the same `git commit` that already let this
// very index through.
std::string run_lines(const HookKind& kind, std::string_view command, bool commit_msg = false) {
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

// `chained`: the user's hook was moved aside to "<hook>.murvel-user". The
// pre-commit block runs it first (through sh when a wrapper runs hooks
// through sh, as husky's does) and stops on its failure, so murvel's check
// sees the index the user's steps leave; the post-commit block hands over to
// it at its end.
std::string block_text(const HookKind& kind, std::string_view command, bool chained, bool added_shebang = false,
                       bool git_runs_it = true, bool added_line_end = false) {
  std::string out = std::string(kind.begin) + "\n";
  out += "# Added by murvel; `murvel setup remove` takes it out again.\n";
  if (added_shebang) out += std::string(ADDED_SHEBANG_NOTE) + "\n";
  if (added_line_end) out += std::string(ADDED_LINE_END_NOTE) + "\n";
  // The post-commit block runs before the user's lines: a command of
  // murvel's that they run (lefthook's) leaves the step to it.
  if (!kind.propagate_failure) out += block_runs_line(kind) + "\n";
  if (kind.propagate_failure) {
    // The block comes after the user's own lines: their failure (the status
    // the hook would have ended with) still refuses the commit, and murvel's
    // check runs from the root the hook started in (MURVEL_ROOT_LINE), whatever
    // folder they left: a nested checkout there has a .git of its own.
    out += "_murvel_user_rc=$?\n";
    out += "[ \"$_murvel_user_rc\" -eq 0 ] || exit \"$_murvel_user_rc\"\n";
    out += "cd \"${_murvel_root:-.}\" || exit 1\n";
    out += "[ -e .git ] || cd \"$(git rev-parse --show-toplevel 2>/dev/null || echo .)\" || exit 1\n";
    if (chained) out += block_runs_line(kind) + "\n";
    if (chained)
      out += std::string(git_runs_it ? "" : "sh -e ") + "\"$(dirname \"$0\")/" + std::string(kind.name) +
             std::string(CHAINED_SUFFIX) + "\" \"$@\" || exit $?\n";
  }
  out += run_lines(kind, command);
  if (chained && !kind.propagate_failure)
    out += "exec \"$(dirname \"$0\")/" + std::string(kind.name) + std::string(CHAINED_SUFFIX) + "\" \"$@\"\n";
  out += std::string(kind.end) + "\n";
  return out;
}

// The shell lines of murvel's command at `kind` in lefthook's
// configuration: the block's, left to the block when it runs in this run of
// the hook (BLOCK_RUNS_VARIABLE names a hook's shell still running), run
// from the root of the worktree, where lefthook starts its commands. The
// gate's command runs at commit-msg (lefthook_config::GATE_HOOK), where no
// block of murvel's runs: the gate itself lets through silently what a gate
// of the same commit let through.
std::string lefthook_run_text(const HookKind& kind, std::string_view command) {
  const std::string var(BLOCK_RUNS_VARIABLE), name(kind.name);
  std::string out;
  if (!kind.propagate_failure) {
    out += "case \"${" + var + ":-}\" in\n";
    out += "  \"" + name + " \"*) if kill -0 \"${" + var + "#" + name + " }\" 2>/dev/null; then exit 0; fi ;;\n";
    out += "esac\n";
  }
  out += "[ -e .git ] || cd \"$(git rev-parse --show-toplevel 2>/dev/null || echo .)\" || exit 1\n";
  out += run_lines(kind, command, kind.propagate_failure);
  return out;
}

// The hook lefthook's configuration runs murvel's step of `kind` at.
std::string_view lefthook_hook_of(const HookKind& kind) {
  return kind.propagate_failure ? lefthook_config::GATE_HOOK : kind.name;
}

// What murvel's command at `kind` in lefthook's configuration holds, by
// which the hook checks find it.
std::string_view lefthook_needle(const HookKind& kind) {
  return kind.propagate_failure ? "murvel check --commit-msg-hook" : "murvel sync --git-hook";
}

struct BlockSpan {
  std::size_t begin;  // offset of the first marker line
  std::size_t end;    // offset just past the end marker line
};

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

std::optional<BlockSpan> find_block(const std::string& s, const HookKind& kind, bool& damaged) {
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

// A hook git can run keeps its mode (removal gives the user's file back as
// it was); one it cannot run gets execute permission.
void make_runnable(const stdfs::path& path) {
  if (::access(path.c_str(), X_OK) != 0) make_executable(path);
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
// set aside is still there: neither can be dropped on a guess.
std::string chain_conflict_text(const stdfs::path& path, const stdfs::path& chained) {
  return "cannot chain " + path.string() + ": " + chained.filename().string() +
         " (a hook murvel set aside earlier) already exists — delete whichever of " + path.string() + " and " +
         chained.string() + " you no longer need (or rename " + chained.filename().string() +
         "), then run murvel setup hooks";
}

bool only_shebang_left(const std::string& content);

// Where murvel's root line (MURVEL_ROOT_LINE, or an older murvel's) is.
std::optional<std::size_t> find_root_line(const std::string& content) {
  if (auto at = find_line(content, MURVEL_ROOT_LINE)) return at;
  return find_line(content, LEGACY_ROOT_LINE);
}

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

// The user's hook with murvel's block (with its root line, and a "#!" line
// murvel added with it) taken out: the file as it was before murvel's block
// went in.
std::string without_block(const std::string& content, const BlockSpan& span) {
  const bool added = has_added_shebang(content, span);
  std::string before = content.substr(0, span.begin);
  if (span.begin > 0 && span.end == content.size() && before.back() == '\n' &&
      content.substr(span.begin, span.end - span.begin).find(ADDED_LINE_END_NOTE) != std::string::npos)
    before.pop_back();
  std::string rest = without_root_line(before) + content.substr(span.end);
  if (added && rest.rfind("#!/bin/sh\n", 0) == 0) rest.erase(0, std::string_view("#!/bin/sh\n").size());
  return rest;
}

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
         block_text(kind, command, false, add_shebang, git_runs_it, add_line_end);
}

// The user's shell hook with murvel's block right after its "#!" line (a
// hook git runs itself gets one, noted in the block).
std::string with_block_first(const std::string& user, const HookKind& kind, std::string_view command, bool chained,
                             bool git_runs_it) {
  std::size_t at = user.rfind("#!", 0) == 0 ? line_end(user, 0) : 0;
  std::string head = user.substr(0, at);
  if (!head.empty() && head.back() != '\n') head += '\n';
  const bool add_shebang = at == 0 && git_runs_it;
  if (add_shebang) head = "#!/bin/sh\n";
  return head + block_text(kind, command, chained, add_shebang, git_runs_it) + user.substr(at);
}

HookOutcome install_one(const stdfs::path& hooks_dir, const HookKind& kind, std::string_view command,
                        bool git_runs_it = true) {
  const stdfs::path path = hooks_dir / std::string(kind.name);
  const stdfs::path chained = hooks_dir / (std::string(kind.name) + std::string(CHAINED_SUFFIX));
  const std::string shown = path.string();
  // Puts the user's hook aside and calls it from murvel's block.
  auto chain = [&](const std::optional<std::string>& user_text) -> HookOutcome {
    if (fs::present(chained)) return {HookStatus::Skipped, chain_conflict_text(path, chained)};
    if (user_text) {
      struct stat st {};
      fs::WriteOptions options;
      options.mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0755;
      options.make_parents = false;
      fs::write_atomic(chained, *user_text, options);
    } else {
      fs::rename(path, chained);
    }
    write_hook(path, "#!/bin/sh\n" + block_text(kind, command, true, false, git_runs_it), git_runs_it);
    return {HookStatus::AddedToExisting,
            "added to existing " + shown + " (kept as " + chained.filename().string() + ")"};
  };
  try {
    fs::create_directories(hooks_dir);
    if (!fs::present(path)) {
      write_hook(path, "#!/bin/sh\n" + block_text(kind, command, fs::present(chained), false, git_runs_it));
      return {HookStatus::Installed, "installed " + shown};
    }
    const bool link = fs::is_symlink(path);
    std::string content = link ? std::string() : fs::read(path);
    bool damaged = false;
    if (!link) {
      if (auto span = find_block(content, kind, damaged)) {
        const std::string user = without_block(content, *span);
        std::string updated;
        if (!kind.propagate_failure && ends_early(content.substr(0, span->begin))) {
          // The post-commit block goes first, before a line that ends the hook.
          updated = with_block_first(user, kind, command, fs::present(chained), git_runs_it);
        } else if (!kind.propagate_failure || only_shebang_left(user)) {
          updated = content.substr(0, span->begin) +
                    block_text(kind, command, fs::present(chained), has_added_shebang(content, *span), git_runs_it) +
                    content.substr(span->end);
        } else if (nothing_runs_after(content, span->end) && !ends_early(content.substr(0, span->begin))) {
          updated = with_root_line(content.substr(0, span->begin)) +
                    block_text(kind, command, false, has_added_shebang(content, *span), git_runs_it,
                               content.substr(span->begin, span->end - span->begin).find(ADDED_LINE_END_NOTE) !=
                                   std::string::npos) +
                    content.substr(span->end);
        } else if (ends_early(user)) {
          // A block an older murvel put first, in a hook that ends before
          // a block at its end would run.
          return chain(user);
        } else {
          // The check moves after the user's steps.
          updated = with_block_last(user, kind, command, git_runs_it);
        }
        if (updated == content) {
          // git skips a hook that is not executable: the block is only in
          // place once git runs it.
          if (git_runs_it) make_runnable(path);
          return {HookStatus::Updated, "up to date in " + shown};
        }
        write_hook(path, updated, git_runs_it);
        return {HookStatus::Updated, "updated in " + shown};
      }
      if (damaged)
        return {HookStatus::Skipped, shown + " has murvel's start marker without its end marker; fix it by hand"};
    }
    if (!link && is_shell_hook(content) && !(kind.propagate_failure && ends_early(content))) {
      if (kind.propagate_failure) {
        // The user's lines first, then murvel's check.
        write_hook(path, with_block_last(content, kind, command, git_runs_it), git_runs_it);
        return {HookStatus::AddedToExisting, "added to existing " + shown};
      }
      // The post-commit block first, then the user's lines.
      write_hook(path, with_block_first(content, kind, command, false, git_runs_it), git_runs_it);
      return {HookStatus::AddedToExisting, "added to existing " + shown};
    }
    // A program, a link, or a shell hook that ends (exit, exec) before a
    // block at its end would run: move it aside and call it from the block.
    return chain(std::nullopt);
  } catch (const std::exception& e) {
    return {HookStatus::Failed, std::string("could not write ") + shown + ": " + e.what()};
  }
}

bool only_shebang_left(const std::string& content) {
  for (const auto& line : text::splitlines(content)) {
    std::string s = text::strip(line);
    if (!s.empty() && s.rfind("#!", 0) != 0) return false;
  }
  return true;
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

bool remove_one(const stdfs::path& hooks_dir, const HookKind& kind) {
  const stdfs::path path = hooks_dir / std::string(kind.name);
  const stdfs::path chained = hooks_dir / (std::string(kind.name) + std::string(CHAINED_SUFFIX));
  if (!fs::is_regular_file_nofollow(path)) return false;
  std::string content = fs::read(path);
  bool damaged = false;
  auto span = find_block(content, kind, damaged);
  if (!span) return false;
  std::string rest = without_block(content, *span);
  if (only_shebang_left(rest)) {
    fs::remove(path);
    if (fs::present(chained)) fs::rename(chained, path);
  } else {
    fs::write_atomic(path, rest);  // the file keeps its mode
  }
  return true;
}

}  // namespace

std::optional<std::string> git_text(const stdfs::path& repo_root, const std::vector<std::string>& args) {
  std::optional<std::string> out = git_run::output(args, repo_root, std::chrono::milliseconds(10000));
  if (out && out->empty()) return std::nullopt;
  return out;
}

std::optional<std::string> early_end(std::string_view hook_text) {
  int depth = 0;
  std::string heredoc;  // the word that ends the here-document being skipped
  bool heredoc_tabs = false;
  std::size_t number = 0;
  char quote = 0;  // the quote a string spanning lines is open with
  for (const std::string& raw : text::splitlines(hook_text)) {
    ++number;
    if (!heredoc.empty()) {
      std::string_view line = raw;
      if (heredoc_tabs)
        while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
      if (line == heredoc) heredoc.clear();
      continue;
    }
    if (number == 1 && raw.rfind("#!", 0) == 0) continue;
    // The words of the line, up to a comment.
    std::vector<std::string> words;
    for (const std::string& w : text::split_ws(raw)) {
      if (w[0] == '#' && quote == 0) break;
      words.push_back(w);
    }
    // Commands start the line and follow ; & && || | and the keywords that
    // open a body.
    bool command_position = true;
    for (std::size_t i = 0; i < words.size(); ++i) {
      std::string w = words[i];
      // Words inside a quoted string (which may span lines) are text.
      const bool was_quoted = quote != 0;
      for (std::size_t k = 0; k < w.size(); ++k) {
        if (quote == 0 && w[k] == '\\') {
          ++k;
        } else if (quote == 0 && (w[k] == '"' || w[k] == '\'')) {
          quote = w[k];
        } else if (quote != 0 && w[k] == quote) {
          quote = 0;
        }
      }
      if (was_quoted) {
        if (quote == 0 && (w.back() == ';' || w.back() == '&' || w.back() == '|')) command_position = true;
        continue;
      }
      if (auto at = w.find("<<"); at != std::string::npos && w.find("<<<") == std::string::npos) {
        std::string word = w.substr(at + 2);
        if (word.empty() && i + 1 < words.size()) word = words[i + 1];
        heredoc_tabs = !word.empty() && word[0] == '-';
        if (heredoc_tabs) word.erase(0, 1);
        std::string cleaned;
        for (char c : word)
          if (c != '\'' && c != '"' && c != '\\') cleaned += c;
        heredoc = cleaned;
      }
      bool ends_command = false;
      while (!w.empty() && (w.back() == ';' || w.back() == '&' || w.back() == '|')) {
        w.pop_back();
        ends_command = true;
      }
      if (w.empty()) {
        command_position = true;
        continue;
      }
      if (command_position) {
        if (w == "if" || w == "case" || w == "while" || w == "until" || w == "for" || w == "{" || w == "(") {
          ++depth;
        } else if (w == "fi" || w == "esac" || w == "done" || w == "}" || w == ")") {
          depth = std::max(0, depth - 1);
        } else if (w == "then" || w == "do" || w == "else" || w == "elif" || w == "!") {
          continue;  // a command follows
        } else if (depth == 0 && (w == "exit" || w == "return")) {
          // exit with a literal status other than 0 only ever refuses.
          const std::string status = i + 1 < words.size() && !ends_command ? words[i + 1] : "";
          const bool refuses = !status.empty() && status.find_first_not_of("0123456789;") == std::string::npos &&
                               status.find_first_not_of("0;") != std::string::npos;
          if (!refuses) return "line " + std::to_string(number) + " (`" + text::strip(raw) + "`)";
        } else if (depth == 0 && w == "exec") {
          // exec with nothing but redirections keeps the shell running.
          for (std::size_t j = i + 1; j < words.size(); ++j) {
            const std::string& arg = words[j];
            if (arg.find_first_of("<>") == std::string::npos)
              return "line " + std::to_string(number) + " (`" + text::strip(raw) + "`)";
            if (arg.back() == '<' || arg.back() == '>') ++j;  // the redirection's target
          }
        } else if (w.size() > 2 && w.compare(w.size() - 2, 2, "()") == 0) {
          continue;  // a function's name: its body follows
        }
        command_position = false;
      } else if (w == "{" && i > 0 && words[i - 1].size() > 2 &&
                 words[i - 1].compare(words[i - 1].size() - 2, 2, "()") == 0) {
        ++depth;
      }
      if (w == "&&" || w == "||" || ends_command) command_position = true;
    }
  }
  return std::nullopt;
}

std::optional<std::string> folder_change_before_block(std::string_view hook_text) {
  const std::string content(hook_text);
  if (find_root_line(content)) return std::nullopt;
  std::size_t number = 0;
  for (const std::string& raw : text::splitlines(content)) {
    ++number;
    if (number == 1 && raw.rfind("#!", 0) == 0) continue;
    for (std::string w : text::split_ws(raw)) {
      if (w[0] == '#') break;
      while (!w.empty() && (w.front() == '(' || w.front() == '{' || w.front() == '!')) w.erase(0, 1);
      while (!w.empty() && (w.back() == ';' || w.back() == '&' || w.back() == '|' || w.back() == ')')) w.pop_back();
      if (w == "cd" || w == "pushd") return "line " + std::to_string(number) + " (`" + text::strip(raw) + "`)";
    }
  }
  return std::nullopt;
}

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

namespace {

// core.hooksPath as git uses it, or none when it is not set.
std::optional<std::string> configured_hooks_path(const stdfs::path& repo_root) {
  std::string raw;
  try {
    raw = repository::read_git_settings(repo_root, std::chrono::milliseconds(10000)).hooks_path;
  } catch (const std::exception&) {
    return std::nullopt;  // git missing, the directory gone, or the time limit
  }
  if (raw.empty()) return std::nullopt;
  // Only git knows its "~" and "%(prefix)" expansions.
  if (raw[0] == '~' || text::starts_with(raw, "%("))
    return git_text(repo_root, {"config", "--type=path", "core.hooksPath"});
  return raw;
}

}  // namespace

std::optional<std::string> husky_wrapper_problem(const stdfs::path& git_dir, std::string_view hook) {
  const stdfs::path wrapper = git_dir / std::string(hook);
  const stdfs::path runner = git_dir / "h";
  std::error_code ec;
  if (!stdfs::is_regular_file(wrapper, ec)) return "husky's " + wrapper.string() + " is missing";
  if (::access(wrapper.c_str(), X_OK) != 0) return "husky's " + wrapper.string() + " is not executable";
  if (!stdfs::is_regular_file(runner, ec)) return "husky's runner " + runner.string() + " is missing";
  return std::nullopt;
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

bool is_husky_wrapper_dir(const stdfs::path& dir) {
  stdfs::path d = dir.lexically_normal();
  if (d.filename().empty()) d = d.parent_path();
  return d.filename() == "_" && d.parent_path().filename() == ".husky";
}

namespace {

// The folder whose hooks hold murvel's blocks, for git's hooks folder `git_dir`.
stdfs::path blocks_dir_of(const stdfs::path& git_dir) {
  if (is_husky_wrapper_dir(git_dir)) {
    stdfs::path d = git_dir.lexically_normal();
    if (d.filename().empty()) d = d.parent_path();
    return d.parent_path();
  }
  return git_dir;
}

}  // namespace

stdfs::path resolve_hooks_dir(const stdfs::path& repo_root) { return blocks_dir_of(git_hooks_dir(repo_root)); }

std::optional<std::string> hooks_path_scope(const stdfs::path& repo_root) {
  auto shown = git_text(repo_root, {"config", "--show-scope", "--get", "core.hooksPath"});
  if (!shown) return std::nullopt;
  std::vector<std::string> words = text::split_ws(*shown);
  if (words.empty()) return std::nullopt;
  return words[0];
}

bool hooks_dir_is_shared(const stdfs::path& repo_root) {
  auto scope = hooks_path_scope(repo_root);
  return scope && (*scope == "global" || *scope == "system");
}

namespace {

stdfs::path resolved(const stdfs::path& path) {
  std::error_code ec;
  stdfs::path out = stdfs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

bool lies_within(const stdfs::path& dir, const stdfs::path& place) {
  auto d = dir.begin();
  for (auto p = place.begin(); p != place.end(); ++p, ++d) {
    if (p->empty()) continue;  // a trailing separator
    if (d == dir.end() || *d != *p) return false;
  }
  return true;
}

}  // namespace

bool hooks_dir_inside_repository(const stdfs::path& repo_root, const stdfs::path& dir) {
  const stdfs::path target = resolved(dir);
  if (lies_within(target, resolved(repo_root))) return true;
  // A .git folder lies in the top level; a .git file (a linked worktree, a
  // git folder kept elsewhere) names git folders of the repository that lie
  // outside it, and a linked worktree's main checkout is the repository's too.
  if (!fs::is_regular_file_nofollow(repo_root / ".git")) return false;
  if (auto main = repository::main_checkout_of(repo_root); main && lies_within(target, resolved(*main))) return true;
  std::optional<std::string> dirs =
      git_text(repo_root, {"rev-parse", "--path-format=absolute", "--git-dir", "--git-common-dir"});
  if (!dirs) return false;
  for (const std::string& line : text::splitlines(*dirs))
    if (!line.empty() && lies_within(target, resolved(line))) return true;
  return false;
}

stdfs::path git_hooks_dir(const stdfs::path& repo_root) {
  if (auto configured = configured_hooks_path(repo_root)) {
    stdfs::path p(*configured);
    return (p.is_absolute() ? p : repo_root / p).lexically_normal();
  }
  // The usual layout needs no second git run; a linked worktree's .git file
  // names a git directory whose hooks are the main repository's.
  std::error_code ec;
  if (stdfs::is_directory(stdfs::symlink_status(repo_root / ".git", ec))) return repo_root / ".git" / "hooks";
  if (auto common = git_text(repo_root, {"rev-parse", "--git-common-dir"})) {
    stdfs::path p(*common);
    return ((p.is_absolute() ? p : repo_root / p) / "hooks").lexically_normal();
  }
  return repo_root / ".git" / "hooks";
}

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
// the file holds the block's first line (or, for the pre-commit hook, an
// older murvel's call), and git runs it.
bool block_runs(const stdfs::path& repo_root, const stdfs::path& hooks_dir, const stdfs::path& git_dir,
                const HookKind& kind) {
  const stdfs::path path = hooks_dir / std::string(kind.name);
  std::optional<std::string> content;
  try {
    content = fs::read_regular(path, fs::CONFIG_MAX);
  } catch (const std::exception&) {
    content.reset();
  }
  const bool marked = content && (content->find(kind.begin) != std::string::npos ||
                                  (kind.propagate_failure && content->find("murvel-precommit") != std::string::npos));
  // lefthook's own hooks, written again without the block, run murvel's
  // command from lefthook's configuration.
  if (!marked) {
    if (hooks_dir != git_dir) return false;
    std::optional<LefthookStep> step = lefthook_step(repo_root, kind.name);
    return step && !step->problem;
  }
  if (hooks_dir != git_dir) return !husky_wrapper_problem(git_dir, kind.name);
  return ::access(path.c_str(), X_OK) == 0;
}

// `path` as the user knows it: from the repository's root when it lies
// there, else whole.
std::string shown_path(const stdfs::path& repo_root, const stdfs::path& path) {
  const stdfs::path rel = path.lexically_relative(repo_root);
  if (rel.empty() || *rel.begin() == "..") return path.string();
  return rel.string();
}

}  // namespace

std::optional<LefthookStep> lefthook_step(const stdfs::path& repo_root, std::string_view hook) {
  const HookKind* kind = hook == kPreCommit.name ? &kPreCommit : hook == kPostCommit.name ? &kPostCommit : nullptr;
  if (!kind) return std::nullopt;
  try {
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    if (blocks_dir_of(git_dir) != git_dir) return std::nullopt;
    const std::string_view at = lefthook_hook_of(*kind);
    const stdfs::path path = git_dir / std::string(at);
    std::optional<std::string> text = fs::read_regular(path, fs::CONFIG_MAX);
    if (!text || !lefthook_config::is_lefthook_hook(*text, at)) return std::nullopt;
    std::optional<stdfs::path> config = lefthook_config::find(repo_root);
    if (!config || !lefthook_config::is_yaml(*config)) return std::nullopt;
    std::optional<std::string> content = fs::read_regular(*config, fs::CONFIG_MAX);
    if (!content || !lefthook_config::runs_command(yaml::load(*content), at, lefthook_needle(*kind)))
      return std::nullopt;
    LefthookStep step{path, std::nullopt, false};
    if (::access(path.c_str(), X_OK) != 0) {
      step.problem = "lefthook's " + std::string(at) + " hook is not executable — git skips it";
    } else if (!lefthook_config::finds_lefthook(*text, repo_root)) {
      step.problem = "lefthook's " + std::string(at) +
                     " hook cannot find lefthook, so it lets commits through running nothing (\"Can't find "
                     "lefthook in PATH\")";
      step.no_lefthook = true;
    }
    return step;
  } catch (const std::exception& e) {
    logger().debug(std::string("lefthook's hooks not read: ") + e.what());
    return std::nullopt;
  }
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
    }
  }
  return gone;
}

namespace {

// What commits miss without `pre` (murvel's gate) and `post` (its
// post-commit step).
std::string missed(bool pre, bool post) { return pre && post ? "gated or recorded" : pre ? "gated" : "recorded"; }

}  // namespace

std::optional<std::string> gone_blocks_line(const stdfs::path& repo_root) {
  try {
    const GoneBlocks gone = gone_blocks(repo_root);
    if (!gone.any()) return std::nullopt;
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
    const bool pre = gone.pre_commit && !pre_lefthook, post = gone.post_commit && !post_lefthook;
    if (pre && post)
      lines.push_back("[murvel] Commits not gated or recorded: the hooks git runs (" +
                      shown_path(repo_root, *gone.pre_commit) + ", " + shown_path(repo_root, *gone.post_commit) +
                      ") no longer hold murvel's blocks — run murvel setup hooks");
    else if (pre)
      lines.push_back("[murvel] Commits not gated: the pre-commit hook git runs (" +
                      shown_path(repo_root, *gone.pre_commit) +
                      ") no longer holds murvel's block — run murvel setup hooks");
    else if (post)
      lines.push_back("[murvel] Commits not recorded: the post-commit hook git runs (" +
                      shown_path(repo_root, *gone.post_commit) +
                      ") no longer holds murvel's block — run murvel setup hooks");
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
    if (std::optional<LefthookStep> step = lefthook_step(repo_root, kPreCommit.name); step && step->no_lefthook)
      return "[murvel] Commit not gated: lefthook's hook (" + shown_path(repo_root, step->hook) +
             ") cannot find lefthook, so murvel's gate did not run — install lefthook where it looks for it (npm "
             "ci, for an npm project)";
    return "[murvel] Commit not gated: the pre-commit hook git runs (" +
           shown_path(repo_root, hooks_dir / std::string(kPreCommit.name)) +
           ") no longer holds murvel's block — run murvel setup hooks";
  } catch (const std::exception& e) {
    logger().debug(std::string("Pre-commit hook not looked at: ") + e.what());
    return std::nullopt;
  }
}

namespace {

// The configuration's path as the user knows it.
std::string shown_config(const stdfs::path& repo_root, const stdfs::path& config) {
  return config.lexically_relative(repo_root).string();
}

// Puts murvel's two commands into lefthook's configuration in `repo_root`;
// nothing when the checkout has none.
std::optional<HookOutcome> install_lefthook_commands(const stdfs::path& repo_root, std::string_view pre_commit_command,
                                                     std::string_view post_commit_command) {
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
    if (fs::is_symlink(*config))
      return HookOutcome{HookStatus::Skipped, "murvel's commands not added to " + shown + ": it is a link" + kept};
    fs::add_root(repo_root);
    const std::string text = fs::read(*config, fs::CONFIG_MAX);
    // The gate goes to commit-msg (see lefthook_config::GATE_HOOK); an older
    // murvel's pre-commit command moves there.
    std::string updated = lefthook_config::without_command(text, kPreCommit.name);
    const bool moved = updated != text;
    updated = lefthook_config::with_command(updated, lefthook_config::GATE_HOOK,
                                            lefthook_run_text(kPreCommit, pre_commit_command));
    updated =
        lefthook_config::with_command(updated, kPostCommit.name, lefthook_run_text(kPostCommit, post_commit_command));
    if (updated == text) return HookOutcome{HookStatus::Updated, "up to date in " + shown};
    fs::WriteOptions options;
    options.make_parents = false;
    fs::write_atomic(*config, updated, options);
    const std::string commit_it =
        " — commit it: every clone and worktree then runs them, also after lefthook writes its hooks again";
    if (moved)
      return HookOutcome{HookStatus::Updated, "murvel's gate moved from pre-commit to commit-msg in " + shown +
                                                  ", where it sees what lefthook's commands staged" + commit_it};
    return HookOutcome{HookStatus::AddedToExisting,
                       "murvel's commit-msg and post-commit commands added to " + shown + commit_it};
  } catch (const lefthook_config::EditError& e) {
    return HookOutcome{HookStatus::Skipped, "murvel's commands not added to " + shown + ": " + e.what() + kept};
  } catch (const fs::RefusedError& e) {
    // The door's own words name the file ("Refusing to read <file>: why").
    std::string why = e.what();
    if (const std::size_t colon = why.find(": "); text::starts_with(why, "Refusing to") && colon != std::string::npos)
      why.erase(0, colon + 2);
    return HookOutcome{HookStatus::Skipped, "murvel's commands not added to " + shown + ": " + why + kept};
  } catch (const std::exception& e) {
    return HookOutcome{HookStatus::Failed, "could not write " + shown + ": " + e.what() + kept};
  }
}

}  // namespace

InstallResult install_hooks(const stdfs::path& repo_root, std::string_view pre_commit_command,
                            std::string_view post_commit_command, const std::vector<std::string>& agents) {
  InstallResult result;
  if (!fs::present(repo_root / ".git")) {
    result.pre_commit = {HookStatus::Skipped, "not a git repository: " + repo_root.string()};
    result.post_commit = result.pre_commit;
  } else {
    const stdfs::path git_dir = git_hooks_dir(repo_root);
    const stdfs::path hooks_dir = resolve_hooks_dir(repo_root);
    const bool wrapped = hooks_dir != git_dir;
    if (wrapped) {
      // husky regenerates its wrappers: a block an older murvel put there
      // moves to the hook they run.
      for (const HookKind* kind : {&kPreCommit, &kPostCommit}) {
        try {
          remove_one(git_dir, *kind);
        } catch (const std::exception&) {
        }
      }
    }
    result.pre_commit = install_one(hooks_dir, kPreCommit, pre_commit_command, !wrapped);
    result.post_commit = install_one(hooks_dir, kPostCommit, post_commit_command, !wrapped);
    result.lefthook = install_lefthook_commands(repo_root, pre_commit_command, post_commit_command);
    if (wrapped) {
      // The block only counts once husky's wrapper runs the file it is in.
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
  try {
    install_agent_hooks(repo_root, agents);
  } catch (const std::exception& e) {
    result.agent_problems.push_back(e.what());
  }
  return result;
}

std::optional<stdfs::path> remove_lefthook_commands(const stdfs::path& repo_root) {
  const std::optional<stdfs::path> config = lefthook_config::find(repo_root);
  if (!config || !lefthook_config::is_yaml(*config) || fs::is_symlink(*config)) return std::nullopt;
  fs::add_root(repo_root);
  // A file murvel never wrote its command into (one it refused to edit,
  // something other than a file) is none of its business.
  const std::optional<std::string> read = fs::read_regular(*config, fs::CONFIG_MAX);
  if (!read || read->find(lefthook_config::COMMAND_NAME) == std::string::npos) return std::nullopt;
  const std::string& text = *read;
  std::string updated;
  try {
    updated = lefthook_config::without_commands(text);
  } catch (const lefthook_config::EditError& e) {
    throw lefthook_config::EditError(shown_config(repo_root, *config) + ": " + e.what() + "; take murvel's commands (" +
                                     std::string(lefthook_config::COMMAND_NAME) + ") out by hand");
  }
  if (updated == text) return std::nullopt;
  fs::WriteOptions options;
  options.make_parents = false;
  fs::write_atomic(*config, updated, options);
  return config;
}

std::vector<stdfs::path> remove_hooks(const stdfs::path& repo_root) {
  std::vector<stdfs::path> changed;
  if (!fs::present(repo_root / ".git")) return changed;
  // Other repositories' gates live in a shared folder too.
  if (hooks_dir_is_shared(repo_root)) return changed;
  std::vector<stdfs::path> dirs{resolve_hooks_dir(repo_root)};
  if (git_hooks_dir(repo_root) != dirs.front()) dirs.push_back(git_hooks_dir(repo_root));
  for (const stdfs::path& hooks_dir : dirs)
    for (const HookKind* kind : {&kPreCommit, &kPostCommit})
      if (remove_one(hooks_dir, *kind)) changed.push_back(hooks_dir / std::string(kind->name));
  // lefthook moves a hook that is not its own aside as "<hook>.old" when it
  // writes its hooks, and `lefthook uninstall` puts it back: murvel's block
  // goes from there too (a file left with nothing else goes).
  for (const HookKind* kind : {&kPreCommit, &kPostCommit})
    if (remove_block_from(git_hooks_dir(repo_root) / (std::string(kind->name) + ".old"), *kind))
      changed.push_back(git_hooks_dir(repo_root) / (std::string(kind->name) + ".old"));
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

// --- agent hook rows -----------------------------------------------------------

namespace {

using hook_stages::MURVEL_PHASE_KEY;

// An installed handler is murvel's row of `stage` by its tag (the handler's,
// else its group's) or, untagged, by its exact legacy command.
bool entry_is_stage(const Value* group, const Dict& entry, std::string_view stage) {
  const Value* tag = entry.get(MURVEL_PHASE_KEY);
  if (!tag && group && group->is_dict()) tag = group->as_dict().get(MURVEL_PHASE_KEY);
  return hook_stages::row_matches(tag, entry.get("command"), stage);
}

std::string str_of(const Dict& row, std::string_view key, std::string_view fallback = {}) {
  const Value* v = row.get(key);
  return v && v->is_str() ? v->as_str() : std::string(fallback);
}

bool is_flat(std::string_view hook_type) { return hook_stages::shape_for(hook_type) == hook_stages::FileShape::Flat; }

// The rows of one agent, session-start row first; none for an agent without
// an adapter.
std::vector<Dict> rows_of(std::string_view agent) {
  std::vector<Dict> rows;
  auto adapter = agents::registry::get_adapter_by_name(agent);
  if (!adapter) return rows;
  Value start = adapter->get_session_start_config();
  if (start.is_dict() && !start.as_dict().empty()) rows.push_back(start.as_dict());
  Value configs = adapter->get_hook_configs();
  if (configs.is_list())
    for (const Value& row : configs.as_list())
      if (row.is_dict()) rows.push_back(row.as_dict());
  return rows;
}

struct FilePlan {
  std::string hook_type;
  std::vector<Dict> rows;              // rows to put in place
  std::set<std::string> purge_stages;  // murvel's stages to take out
};

bool is_session_start_event(std::string_view event) { return event == "SessionStart" || event == "sessionStart"; }

// Walks every entry of the file's "hooks" object: `visit` answers whether to
// drop the entry. Groups and event lists that murvel emptied are dropped;
// non-list members (Gemini's enabled/disabled/notifications) are skipped.
void for_each_entry(Dict& hooks, bool flat,
                    const std::function<bool(const std::string& event, Value* group, Dict& entry)>& visit) {
  std::vector<std::string> emptied_events;
  for (auto& [key, list] : hooks) {
    if (!key.is_str() || !list.is_list() || hook_stages::is_non_event_key(key.as_str())) continue;
    List& groups = list.as_list();
    bool dropped_any = false;
    for (std::size_t gi = 0; gi < groups.size();) {
      Value& group = groups[gi];
      if (!group.is_dict()) {
        ++gi;
        continue;
      }
      if (flat) {
        if (visit(key.as_str(), nullptr, group.as_dict())) {
          groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(gi));
          dropped_any = true;
        } else {
          ++gi;
        }
        continue;
      }
      Value* handlers = group.as_dict().get("hooks");
      if (!handlers || !handlers->is_list()) {
        ++gi;
        continue;
      }
      List& hs = handlers->as_list();
      bool dropped_here = false;
      for (std::size_t hi = 0; hi < hs.size();) {
        if (hs[hi].is_dict() && visit(key.as_str(), &group, hs[hi].as_dict())) {
          hs.erase(hs.begin() + static_cast<std::ptrdiff_t>(hi));
          dropped_here = true;
        } else {
          ++hi;
        }
      }
      if (dropped_here && hs.empty()) {
        groups.erase(groups.begin() + static_cast<std::ptrdiff_t>(gi));
        dropped_any = true;
      } else {
        ++gi;
      }
    }
    if (dropped_any && groups.empty()) emptied_events.push_back(key.as_str());
  }
  for (const auto& event : emptied_events) hooks.erase(event);
}

bool same_matcher(const Value* group, const Dict& row) {
  const Value* wanted = row.get("matcher");
  const Value* have = group && group->is_dict() ? group->as_dict().get("matcher") : nullptr;
  if (!wanted) return !have;
  return have && *have == *wanted && have->is_str();
}

// Sets the keys murvel owns on an installed entry, in place, keeping the others.
void apply_entry(Dict& entry, const Dict& wanted) {
  for (std::string_view key : std::array<std::string_view, 4>{"type", "command", "if", MURVEL_PHASE_KEY}) {
    if (const Value* v = wanted.get(key)) {
      entry.set(key, *v);
    } else {
      entry.erase(key);
    }
  }
}

// True when the file should exist afterwards.
bool merge_rows(Dict& document, const FilePlan& plan) {
  const bool flat = is_flat(plan.hook_type);
  if (flat && !document.contains("version") && !plan.rows.empty()) {
    Dict reordered;
    reordered.set("version", Value(1));
    for (auto& [k, v] : document) reordered.set(k, v);
    document = std::move(reordered);
  }
  Value* hooks_value = document.get("hooks");
  if (!hooks_value) {
    if (plan.rows.empty()) return true;
    document.set("hooks", Value(Dict{}));
    hooks_value = document.get("hooks");
  }
  if (!hooks_value->is_dict()) throw SettingsFileError("\"hooks\" is not an object");
  Dict& hooks = hooks_value->as_dict();

  for (const Dict& row : plan.rows) {
    const std::string stage = str_of(row, "phase");
    const std::string event = str_of(row, "event", "SessionStart");
    Dict wanted = hook_stages::installed_handler(row);
    bool placed = false;
    for_each_entry(hooks, flat, [&](const std::string& ev, Value* group, Dict& entry) {
      if (!entry_is_stage(group, entry, stage)) return false;
      if (!placed && ev == event && (flat || same_matcher(group, row))) {
        apply_entry(entry, wanted);
        placed = true;
        return false;
      }
      return true;  // a second copy, or one at another event or matcher
    });
    if (placed) continue;
    Value* list = hooks.get(event);
    if (!list || !list->is_list()) {
      hooks.set(event, Value(List{}));
      list = hooks.get(event);
    }
    list->as_list().push_back(Value(hook_stages::installed_entry(row)));
  }

  if (!plan.purge_stages.empty()) {
    for_each_entry(hooks, flat, [&](const std::string&, Value* group, Dict& entry) {
      for (const auto& stage : plan.purge_stages)
        if (entry_is_stage(group, entry, stage)) return true;
      return false;
    });
  }
  // A file murvel emptied completely goes away.
  if (hooks.empty()) {
    bool only_ours = true;
    for (const auto& [k, v] : document)
      if (!(k.is_str() && (k.as_str() == "hooks" || (flat && k.as_str() == "version")))) only_ours = false;
    if (only_ours) return false;
  }
  return true;
}

std::vector<std::string> agents_or_configured(const stdfs::path& repo_root,
                                              const std::optional<std::vector<std::string>>& agents) {
  if (agents) return *agents;
  std::vector<std::string> out;
  Dict config = repository::load_local_config(repo_root);
  if (const Value* configured = config.get("agents"); configured && configured->is_list())
    for (const Value& a : configured->as_list())
      if (a.is_str() && !a.as_str().empty()) out.push_back(a.as_str());
  return out;
}

enum class Mode { All, SessionStart, Remove };

void apply_plans(const stdfs::path& repo_root, const std::vector<std::string>& agents, Mode mode) {
  fs::add_root(repo_root);                // an agent folder linked outside is refused, never written through
  std::map<std::string, FilePlan> plans;  // by hook type
  std::set<std::string> seen;
  for (const auto& agent : agents) {
    std::string name = agents::registry::normalize_agent_name(agent);
    if (!seen.insert(name).second) continue;
    for (Dict& row : rows_of(name)) {
      const std::string type = str_of(row, "type", "claude-code-hook");
      if (!hook_stages::hook_file_for(repo_root, type)) continue;
      FilePlan& plan = plans[type];
      plan.hook_type = type;
      const std::string stage = str_of(row, "phase");
      if (mode == Mode::Remove) {
        plan.purge_stages.insert(stage);
        continue;
      }
      if (mode == Mode::SessionStart && !is_session_start_event(str_of(row, "event", "SessionStart"))) continue;
      plan.rows.push_back(std::move(row));
    }
  }
  if (mode == Mode::All || mode == Mode::Remove) {
    // Stages murvel no longer installs for the agent go.
    for (auto& [type, plan] : plans) {
      std::set<std::string> wanted;
      for (const auto& row : plan.rows) wanted.insert(str_of(row, "phase"));
      for (const auto& stage : hook_stages::HOOK_STAGES)
        if (!wanted.count(std::string(stage.name))) plan.purge_stages.insert(std::string(stage.name));
      for (const auto& stage : hook_stages::RETIRED_HOOK_STAGES) plan.purge_stages.insert(std::string(stage.name));
    }
  }

  // MURVEL_AGENT goes in with the agent's rows and out before them, so a
  // settings file murvel empties still goes away.
  auto set_agent_env = [&](bool present) {
    for (const auto& name : seen) {
      try {
        present ? agent_env::install(repo_root, name) : agent_env::remove(repo_root, name);
      } catch (const fs::RefusedError&) {
        // Told once already, naming the link.
      } catch (const std::exception& e) {
        logger().warning(std::string("could not update MURVEL_AGENT for ") + name + ": " + e.what());
      }
    }
  };
  if (mode == Mode::Remove) set_agent_env(false);

  std::vector<std::string> problems;
  for (const auto& [type, plan] : plans) {
    const stdfs::path path = *hook_stages::hook_file_for(repo_root, type);
    if (mode == Mode::Remove && !fs::present(path)) continue;
    settings_file::EditResult result;
    try {
      result = settings_file::edit_json_object(
          path, [&, &rows = plan](Dict& document) { return merge_rows(document, rows); });
    } catch (const SettingsFileError& e) {
      result = {settings_file::Outcome::Invalid, path.string() + ": " + e.what()};
    } catch (const fs::RefusedError& e) {
      problems.push_back(std::string(e.what()) + "; left untouched");  // told once already
      continue;
    }
    if (result.outcome == settings_file::Outcome::Invalid) {
      problems.push_back(result.problem + "; left untouched");
      logger().warning(result.problem + "; murvel left it untouched. Fix it, then run murvel setup hooks.");
    }
  }
  if (mode != Mode::Remove) set_agent_env(true);
  if (!problems.empty()) throw SettingsFileError(text::join(problems, "; "));
}

}  // namespace

void install_agent_hooks(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  apply_plans(repo_root, agents_or_configured(repo_root, agents), Mode::All);
}

void install_session_start_hooks(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  apply_plans(repo_root, agents_or_configured(repo_root, agents), Mode::SessionStart);
}

void install_session_start_hook(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  install_session_start_hooks(repo_root, agents);
}

void remove_session_start_hooks(const stdfs::path& repo_root, const std::optional<std::vector<std::string>>& agents) {
  std::vector<std::string> names;
  if (agents) {
    names = *agents;
  } else {
    for (const auto& adapter : agents::registry::all_adapters()) names.push_back(adapter->name());
  }
  apply_plans(repo_root, names, Mode::Remove);
}

}  // namespace murvel::installer
