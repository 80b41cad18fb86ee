// Reading a user's shell hook: where its text ends before a block at its
// end would run, and where its lines may leave the folder git started the
// hook in. Part of hooks/installer (declared in installer.hpp).
#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "murvel/core/text.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/installer_internal.hpp"

namespace murvel::installer {

using detail::find_root_line;

namespace {

// Where the reading of a hook stands between one line and the next.
struct ShellScan {
  int depth = 0;
  std::string heredoc;  // the word that ends the here-document being skipped
  bool heredoc_tabs = false;
  char quote = 0;  // the quote a string spanning lines is open with
};

// Whether `raw` is a line of the here-document being skipped (its last one
// ends it).
bool in_heredoc(ShellScan& scan, const std::string& raw) {
  if (scan.heredoc.empty()) return false;
  std::string_view line = raw;
  if (scan.heredoc_tabs)
    while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
  if (line == scan.heredoc) scan.heredoc.clear();
  return true;
}

// The words of the line, up to a comment (`quote`: the string open as it starts).
std::vector<std::string> words_of(const std::string& raw, char quote) {
  std::vector<std::string> words;
  for (const std::string& w : text::split_ws(raw)) {
    if (w[0] == '#' && quote == 0) break;
    words.push_back(w);
  }
  return words;
}

// Follows the quotes that `w` opens and closes.
void follow_quotes(ShellScan& scan, const std::string& w) {
  for (std::size_t k = 0; k < w.size(); ++k) {
    if (scan.quote == 0 && w[k] == '\\') {
      ++k;
    } else if (scan.quote == 0 && (w[k] == '"' || w[k] == '\'')) {
      scan.quote = w[k];
    } else if (scan.quote != 0 && w[k] == scan.quote) {
      scan.quote = 0;
    }
  }
}

// Notes the here-document that the word at `i` opens, if any: its end word
// follows "<<" in the word or is the next one.
void note_heredoc(ShellScan& scan, const std::vector<std::string>& words, std::size_t i) {
  const std::string& w = words[i];
  auto at = w.find("<<");
  if (at == std::string::npos || w.find("<<<") != std::string::npos) return;
  std::string word = w.substr(at + 2);
  if (word.empty() && i + 1 < words.size()) word = words[i + 1];
  scan.heredoc_tabs = !word.empty() && word[0] == '-';
  if (scan.heredoc_tabs) word.erase(0, 1);
  std::string cleaned;
  for (char c : word)
    if (c != '\'' && c != '"' && c != '\\') cleaned += c;
  scan.heredoc = cleaned;
}

// Takes the ; & | that end a command off `w`; whether there were any.
bool strip_command_end(std::string& w) {
  bool ends_command = false;
  while (!w.empty() && (w.back() == ';' || w.back() == '&' || w.back() == '|')) {
    w.pop_back();
    ends_command = true;
  }
  return ends_command;
}

// Whether `w` names a function whose body follows ("name()").
bool names_function(const std::string& w) { return w.size() > 2 && w.compare(w.size() - 2, 2, "()") == 0; }

// Whether the exit (or return) at `i` ends the hook: exit with a literal
// status other than 0 only ever refuses.
bool exit_ends_hook(const std::vector<std::string>& words, std::size_t i, bool ends_command) {
  const std::string status = i + 1 < words.size() && !ends_command ? words[i + 1] : "";
  const bool refuses = !status.empty() && status.find_first_not_of("0123456789;") == std::string::npos &&
                       status.find_first_not_of("0;") != std::string::npos;
  return !refuses;
}

// Whether the exec at `i` ends the hook: exec with nothing but redirections
// keeps the shell running.
bool exec_ends_hook(const std::vector<std::string>& words, std::size_t i) {
  for (std::size_t j = i + 1; j < words.size(); ++j) {
    const std::string& arg = words[j];
    if (arg.find_first_of("<>") == std::string::npos) return true;
    if (arg.back() == '<' || arg.back() == '>') ++j;  // the redirection's target
  }
  return false;
}

// What a word where a command starts does.
enum class CommandWord { EndsHook, CommandFollows, Command };

// Reads `w`, the word at `i` where a command starts: the blocks it opens and
// closes, and whether it ends the hook or a command follows it.
CommandWord command_word(ShellScan& scan, const std::vector<std::string>& words, std::size_t i, const std::string& w,
                         bool ends_command) {
  if (w == "if" || w == "case" || w == "while" || w == "until" || w == "for" || w == "{" || w == "(") {
    ++scan.depth;
  } else if (w == "fi" || w == "esac" || w == "done" || w == "}" || w == ")") {
    scan.depth = std::max(0, scan.depth - 1);
  } else if (w == "then" || w == "do" || w == "else" || w == "elif" || w == "!") {
    return CommandWord::CommandFollows;
  } else if (scan.depth == 0 && (w == "exit" || w == "return")) {
    if (exit_ends_hook(words, i, ends_command)) return CommandWord::EndsHook;
  } else if (scan.depth == 0 && w == "exec") {
    if (exec_ends_hook(words, i)) return CommandWord::EndsHook;
  } else if (names_function(w)) {
    return CommandWord::CommandFollows;  // its body follows
  }
  return CommandWord::Command;
}

// Reads the word at `i` of a line; whether it ends the hook.
// `command_position`: a command starts at the word (and then after it).
bool word_ends_hook(ShellScan& scan, const std::vector<std::string>& words, std::size_t i, bool& command_position) {
  std::string w = words[i];
  // Words inside a quoted string (which may span lines) are text.
  const bool was_quoted = scan.quote != 0;
  follow_quotes(scan, w);
  if (was_quoted) {
    if (scan.quote == 0 && (w.back() == ';' || w.back() == '&' || w.back() == '|')) command_position = true;
    return false;
  }
  note_heredoc(scan, words, i);
  const bool ends_command = strip_command_end(w);
  if (w.empty()) {
    command_position = true;
    return false;
  }
  if (command_position) {
    const CommandWord read = command_word(scan, words, i, w, ends_command);
    if (read == CommandWord::EndsHook) return true;
    if (read == CommandWord::CommandFollows) return false;
    command_position = false;
  } else if (w == "{" && i > 0 && names_function(words[i - 1])) {
    ++scan.depth;
  }
  if (w == "&&" || w == "||" || ends_command) command_position = true;
  return false;
}

// Whether the line `raw` ends the hook. Commands start the line and follow
// ; & && || | and the keywords that open a body.
bool line_ends_hook(ShellScan& scan, const std::string& raw) {
  const std::vector<std::string> words = words_of(raw, scan.quote);
  bool command_position = true;
  for (std::size_t i = 0; i < words.size(); ++i)
    if (word_ends_hook(scan, words, i, command_position)) return true;
  return false;
}

}  // namespace

std::optional<std::string> early_end(std::string_view hook_text) {
  ShellScan scan;
  std::size_t number = 0;
  for (const std::string& raw : text::splitlines(hook_text)) {
    ++number;
    if (in_heredoc(scan, raw)) continue;
    if (number == 1 && raw.rfind("#!", 0) == 0) continue;
    if (line_ends_hook(scan, raw)) return "line " + std::to_string(number) + " (`" + text::strip(raw) + "`)";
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

}  // namespace murvel::installer
