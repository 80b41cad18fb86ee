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

}  // namespace murvel::installer
