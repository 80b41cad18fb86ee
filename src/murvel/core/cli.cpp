// The command-line framework. CLI11 does the token matching (long and short
// names, attached values, "--", subcommands); everything users see — help
// layout, messages, value checks, defaults, prompts — is ours, modelled on
// click so that help and errors read the same as the rest of the tool's
// documentation. This is the only file that includes CLI11.
#include "murvel/core/cli.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "murvel/core/text.hpp"

namespace murvel::cli {

namespace {

// ------------------------------------------------------------- small utils ---

std::u32string decode(std::string_view s) {
  std::vector<char32_t> cps = text::code_points(s);
  return std::u32string(cps.begin(), cps.end());
}

// Inverse of decode. The reserve is a lower bound, since a code point takes up to four bytes in
// UTF-8.
std::string encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t cp : s) text::append_utf8(out, cp);
  return out;
}

// Layout arithmetic adds these lengths to the sizes of decoded chunks, so both have to count code
// points. Byte lengths would push columns out of line as soon as a text holds non-ASCII
// characters.
int cp_len(std::string_view s) { return static_cast<int>(text::length(s)); }

// A negative count gives an empty string, so callers may pass a plain difference. Without the
// test, a negative int would turn into a huge std::size_t length.
std::string spaces(int n) { return std::string(n > 0 ? n : 0, ' '); }

// Narrower than text::is_space: a non-ASCII space such as U+00A0 is not matched here, so
// split_chunks keeps it inside a word and no line is broken at it.
bool is_ascii_ws(char32_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Replaces each tab by the spaces up to the next tab stop. With "ab\tc" the column is 2 at the
// tab, so 8 - 2 = 6 spaces follow and "c" lands in column 8.
std::string expandtabs(std::string_view s, int tabsize = 8) {
  std::string out;
  int col = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\t') {
      // Between 1 and tabsize, so a tab that already sits on a stop still advances a full step.
      int n = tabsize - (col % tabsize);
      out.append(n, ' ');
      col += n;
    } else if (c == '\n' || c == '\r') {
      out.push_back(c);
      col = 0;
    } else {
      out.push_back(c);
      // UTF-8 continuation bytes have the form 10xxxxxx and add no column, so a multi-byte
      // character counts once.
      if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++col;
    }
  }
  return out;
}

std::string lstrip_ws(std::string_view s) { return text::lstrip(s); }

// Formatter sections end in a newline and echo adds one of its own; taking them off here avoids
// blank lines after help and usage text.
std::string rstrip_newlines(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// inspect.cleandoc: drop the common indentation of the lines after the first
// and the blank lines around the text.
std::string cleandoc(std::string_view doc) {
  // Tabs are expanded before the margin is measured, so that lines indented by tabs and by spaces
  // compare in columns.
  std::vector<std::string> lines = text::split(expandtabs(doc), "\n");
  std::size_t margin = std::string::npos;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    // Blank lines do not take part in the margin; an empty line in the middle would otherwise
    // bring it down to 0.
    std::string content = lstrip_ws(lines[i]);
    if (!content.empty()) margin = std::min(margin, lines[i].size() - content.size());
  }
  // The first line usually follows the opening quote directly, so its indentation says nothing
  // about the margin and is stripped separately.
  if (!lines.empty()) lines[0] = lstrip_ws(lines[0]);
  // The margin stays npos when no line after the first has content. Otherwise "Run.\n\n    More.\n
  // Deep." has margin 4 and becomes "Run.\n\nMore.\n  Deep.": relative indentation survives, and
  // lines shorter than the margin become empty.
  if (margin != std::string::npos)
    for (std::size_t i = 1; i < lines.size(); ++i)
      lines[i] = lines[i].size() > margin ? lines[i].substr(margin) : std::string();
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
  return text::join(lines, "\n");
}

// A form feed ends the part of a help text meant for users; whatever follows it is cut off. The
// cut comes after cleandoc, so the hidden part still counts towards the margin.
std::string help_body(const std::string& help) {
  std::string text = cleandoc(help);
  auto ff = text.find('\f');
  if (ff != std::string::npos) text.resize(ff);
  return text;
}

bool stream_is_tty(bool err) { return isatty(err ? STDERR_FILENO : STDOUT_FILENO) == 1; }

// A variable that is set but empty does not switch colour off.
bool no_color_env() {
  const char* v = std::getenv("NO_COLOR");
  return v && *v;
}

// Removes sequences made of ESC, "[", digits, ";" or "?", and one closing letter:
// "\033[1;31mred\033[0m" becomes "red". A sequence that breaks off or has another form is copied
// unchanged.
std::string strip_ansi(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\033' && i + 1 < s.size() && s[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == '?')) ++j;
      if (j < s.size() && std::isalpha(static_cast<unsigned char>(s[j]))) {
        // The loop's own ++i then steps past the closing letter.
        i = j;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void write_all(FILE* f, std::string_view s) {
  if (!s.empty()) std::fwrite(s.data(), 1, s.size(), f);
}

// ------------------------------------------------------------- text wrap ---

// Splits text into chunks the way Python's textwrap does with hyphen breaking:
// runs of ASCII whitespace, and words, where a word may break after a hyphen
// that sits between letters ("re-run" -> "re-", "run") and around an em dash
// written as two or more hyphens.
std::vector<std::u32string> split_chunks(const std::u32string& s) {
  // Digits are not letters here, which keeps "UTF-8" in one piece: the hyphen has two letters
  // before it but a digit after it. Code points from 0x80 up count as letters, so accented words
  // break like ASCII ones.
  auto letter = [](char32_t c) {
    return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0x80 && !is_ascii_ws(c));
  };
  auto wordc = [&](char32_t c) { return letter(c) || (c >= '0' && c <= '9'); };
  auto word_punct = [&](char32_t c) {
    return wordc(c) || c == '!' || c == '"' || c == '\'' || c == '&' || c == '.' || c == ',' || c == '?';
  };
  // The chunks joined in order give back the input exactly; wrap_lines relies on that and is the
  // one to drop whitespace at line ends.
  std::vector<std::u32string> chunks;
  std::size_t i = 0, n = s.size();
  while (i < n) {
    if (is_ascii_ws(s[i])) {
      std::size_t j = i;
      while (j < n && is_ascii_ws(s[j])) ++j;
      chunks.push_back(s.substr(i, j - i));
      i = j;
      continue;
    }
    // An em dash between words is a chunk of its own.
    if (s[i] == '-' && i > 0 && word_punct(s[i - 1])) {
      std::size_t j = i;
      while (j < n && s[j] == '-') ++j;
      // "yes--no" gives "yes", "--", "no". A single hyphen, or a run not followed by a letter or
      // digit, falls through and starts an ordinary word chunk.
      if (j - i >= 2 && j < n && wordc(s[j])) {
        chunks.push_back(s.substr(i, j - i));
        i = j;
        continue;
      }
    }
    // Starting one past i guarantees a chunk of at least one character, so the outer loop advances
    // on whatever it meets.
    std::size_t j = i + 1;
    for (; j < n && !is_ascii_ws(s[j]); ++j) {
      // Break after a hyphen with two letters (or letter-hyphen-letter) before
      // it and a letter, optionally hyphen, letter after it.
      if (s[j - 1] == '-' && j - 1 > i) {
        // For "re-run", j = 3 puts h at 2: "r" and "e" stand before it, "r" and "u" after it, so
        // the chunk ends as "re-". In "--verbose" the hyphens have no letters before them, so
        // option names stay whole.
        std::size_t h = j - 1;
        bool before = (h >= 2 && letter(s[h - 1]) && letter(s[h - 2])) ||
                      (h >= 3 && letter(s[h - 1]) && s[h - 2] == '-' && letter(s[h - 3]));
        bool after = j < n && letter(s[j]) &&
                     ((j + 1 < n && letter(s[j + 1])) || (j + 2 < n && s[j + 1] == '-' && letter(s[j + 2])));
        if (before && after) break;
      }
      // Stop before an em dash that follows a word.
      if (s[j] == '-' && j + 1 < n && s[j + 1] == '-' && word_punct(s[j - 1])) {
        // The run of hyphens is left for the next round, where the test at the top of the outer
        // loop makes it a chunk.
        std::size_t k = j;
        while (k < n && s[k] == '-') ++k;
        if (k < n && wordc(s[k])) break;
      }
    }
    chunks.push_back(s.substr(i, j - i));
    i = j;
  }
  return chunks;
}

bool all_space(const std::u32string& s) {
  for (char32_t c : s)
    if (!text::is_space(c)) return false;
  return true;
}

// textwrap.TextWrapper.wrap with click's long-word handling.
std::vector<std::string> wrap_lines(std::string_view text_in, int width, const std::string& initial_indent,
                                    const std::string& subsequent_indent) {
  // Decoding to code points makes a chunk's size its width and lets a long word be cut without
  // splitting a UTF-8 sequence.
  std::vector<std::u32string> chunks = split_chunks(decode(expandtabs(text_in)));
  // The next chunk is taken from the back, since removing from the front of a vector would shift
  // the rest each time.
  std::reverse(chunks.begin(), chunks.end());
  std::vector<std::string> lines;
  while (!chunks.empty()) {
    std::vector<std::u32string> cur;
    int cur_len = 0;
    const std::string& indent = lines.empty() ? initial_indent : subsequent_indent;
    // The indent counts as part of the width, so the text gets what is left; this may be zero or
    // less with a deep indent.
    int w = width - cp_len(indent);
    // Whitespace at a line break is dropped, but leading whitespace of the very first line is
    // kept.
    if (all_space(chunks.back()) && !lines.empty()) chunks.pop_back();
    while (!chunks.empty()) {
      int l = static_cast<int>(chunks.back().size());
      // With w = 10, "aaa bbb ccc" takes 3 + 1 + 3 + 1 = 8 columns, and "ccc" would make 11. The
      // line closes there, and its trailing space is removed below.
      if (cur_len + l <= w) {
        cur.push_back(std::move(chunks.back()));
        chunks.pop_back();
        cur_len += l;
      } else {
        break;
      }
    }
    // A chunk wider than a whole line can't be helped by moving it down, so its head fills the
    // current line and the remainder stays queued.
    if (!chunks.empty() && static_cast<int>(chunks.back().size()) > w) {
      // At least one character is taken even when no room is left. This is what ends the loop when
      // w is zero or negative.
      int space_left = std::max(w - cur_len, 1);
      std::u32string& last = chunks.back();
      cur.push_back(last.substr(0, space_left));
      last = last.substr(std::min<std::size_t>(space_left, last.size()));
      if (last.empty()) chunks.pop_back();
    }
    // If the line held nothing but whitespace, cur is now empty and no line is written for it.
    if (!cur.empty() && all_space(cur.back())) cur.pop_back();
    if (!cur.empty()) {
      std::u32string joined;
      for (auto& c : cur) joined += c;
      lines.push_back(indent + encode(joined));
    }
  }
  return lines;
}

// ------------------------------------------------------- help formatting ---

struct Formatter {
  int width;
  // Columns put before what is written next. Callers pair indent and dedent around a section, two
  // columns a step.
  int current_indent = 0;
  // Output collects here; write_paragraph also reads it to tell whether a separating blank line is
  // needed.
  std::string buffer;

  explicit Formatter(int w) : width(w) {}

  void write(std::string_view s) { buffer.append(s); }
  void indent() { current_indent += 2; }
  void dedent() { current_indent -= 2; }

  // Puts the arguments beside the program name if at least 20 columns remain for them, with
  // further lines aligned under the first argument. "Usage: murvel run " is 18 columns, so that
  // form needs a text width of 38; below that the arguments start on a line of their own.
  void write_usage(const std::string& prog, const std::string& args, const std::string& prefix = "Usage: ") {
    std::string usage_prefix = prefix + prog + " ";
    int text_width = width - current_indent;
    if (text_width >= cp_len(usage_prefix) + 20) {
      write(wrap_text(args, text_width, usage_prefix, spaces(cp_len(usage_prefix))));
    } else {
      write(usage_prefix);
      write("\n");
      // With the default prefix "Usage: " of 7 columns, the arguments are indented by 11.
      std::string ind = spaces(std::max(current_indent, cp_len(prefix)) + 4);
      write(wrap_text(args, text_width, ind, ind));
    }
    write("\n");
  }

  void write_heading(const std::string& heading) { write(spaces(current_indent) + heading + ":\n"); }

  // Sections end with a newline, so one more makes a blank line. An empty buffer gets none, which
  // keeps output from starting with a blank line.
  void write_paragraph() {
    if (!buffer.empty()) write("\n");
  }

  void write_text(const std::string& text) {
    std::string ind = spaces(current_indent);
    write(wrap_text(text, width, ind, ind, true));
    write("\n");
  }

  // Writes two aligned columns. The second starts after the widest first entry, capped at col_max;
  // an entry beyond the cap keeps its full text and has its description start on the next line.
  void write_dl(const std::vector<std::pair<std::string, std::string>>& rows, int col_max = 30, int col_spacing = 2) {
    int first_width = 0;
    for (auto& r : rows) first_width = std::max(first_width, cp_len(r.first));
    // With a widest entry of 12 the description starts 14 columns after the indent; with one of 35
    // the cap makes it 30 + 2 = 32.
    int first_col = std::min(first_width, col_max) + col_spacing;
    for (auto& [first, second] : rows) {
      write(spaces(current_indent) + first);
      if (second.empty()) {
        write("\n");
        continue;
      }
      if (cp_len(first) <= first_col - col_spacing) {
        write(spaces(first_col - cp_len(first)));
      } else {
        write("\n");
        write(spaces(first_col + current_indent));
      }
      // The 2 matches one level of indent: at width 78 and first_col 32 the text gets 44 columns,
      // and 2 + 32 + 44 = 78. The minimum of 10 keeps narrow layouts from wrapping to almost
      // nothing.
      int text_width = std::max(width - first_col - 2, 10);
      std::string wrapped = wrap_text(second, text_width, "", "", true);
      std::vector<std::string> lines = text::splitlines(wrapped);
      // Descriptions made of whitespace alone can wrap to no lines; the row still has to be
      // closed.
      if (!lines.empty()) {
        write(lines[0] + "\n");
        for (std::size_t i = 1; i < lines.size(); ++i) write(spaces(first_col + current_indent) + lines[i] + "\n");
      } else {
        write("\n");
      }
    }
  }
};

// Shortens help for a command list: the first sentence of the first paragraph if it fits,
// otherwise as many whole words as fit along with "...". A sentence ends at a word whose last
// character is a full stop, so an abbreviation such as "etc." ends it too.
std::string make_default_short_help(const std::string& help, int max_length) {
  std::string first = help;
  auto end = first.find("\n\n");
  if (end != std::string::npos) first.resize(end);
  std::vector<std::string> words = text::split_ws(first);
  if (words.empty()) return "";
  // The "\b" marker that keeps a paragraph unwrapped (see wrap_text) is not part of the text.
  if (words[0] == "\b") words.erase(words.begin());
  if (words.empty()) return "";
  int total = 0;
  int last = static_cast<int>(words.size()) - 1;
  int i = 0;
  bool truncated = false;
  for (; i <= last; ++i) {
    total += cp_len(words[i]) + (i > 0 ? 1 : 0);
    if (total > max_length) {
      truncated = true;
      break;
    }
    if (!words[i].empty() && words[i].back() == '.') {
      return text::join(std::vector<std::string>(words.begin(), words.begin() + i + 1), " ");
    }
    // The limit is reached exactly and words remain, so there is no room for them; a last word
    // that fits exactly is kept.
    if (total == max_length && i != last) {
      truncated = true;
      break;
    }
  }
  if (!truncated) return text::join(words, " ");
  // Makes room for the dots by taking words back. For "alpha beta gamma" with a limit of 12, the
  // sum stops at 16, plus 3 is 19; without "gamma" it is 13, still too long, and without "beta" it
  // is 8, giving "alpha...".
  total += 3;
  while (i > 0) {
    total -= cp_len(words[i]) + (i > 0 ? 1 : 0);
    if (total <= max_length) break;
    --i;
  }
  return text::join(std::vector<std::string>(words.begin(), words.begin() + i), " ") + "...";
}

// An explicit short help is used in full, whatever the limit; the limit applies to text derived
// from the long help. The final strip removes the leading space left when "(DEPRECATED)" is the
// whole text.
std::string short_help_of(const Command& cmd, int limit) {
  std::string text;
  if (!cmd.short_help_text.empty()) text = cleandoc(cmd.short_help_text);
  else if (!cmd.help_text.empty()) text = make_default_short_help(help_body(cmd.help_text), limit);
  if (cmd.is_deprecated) text += " (DEPRECATED)";
  return text::strip(text);
}

// Braces mark a choice that must be given and brackets one that may be left out. Option callers
// pass false, so their choices show in brackets.
std::string type_metavar(Type type, const std::vector<std::string>& choices, bool required_argument) {
  switch (type) {
    case Type::Integer:
      return "INTEGER";
    case Type::Float:
      return "FLOAT";
    case Type::Path:
      return "PATH";
    case Type::Choice: {
      std::string joined = text::join(choices, "|");
      return required_argument ? "{" + joined + "}" : "[" + joined + "]";
    }
    case Type::Text:
      break;
  }
  return "TEXT";
}

// An explicit metavar is used as it is, without brackets or dots. Otherwise an optional variadic
// argument "files" shows as "[FILES]...".
std::string argument_metavar(const Argument& arg) {
  std::string var = arg.metavar_text;
  if (var.empty()) {
    if (arg.type == Type::Choice) var = type_metavar(arg.type, arg.choice_values, arg.is_required);
    else var = text::upper(arg.name);
    if (!arg.is_required) var = "[" + var + "]";
    if (arg.is_variadic) var += "...";
  }
  return var;
}

std::string option_metavar(const Option& opt) {
  if (!opt.metavar_text.empty()) return opt.metavar_text;
  return type_metavar(opt.type, opt.choice_values, false);
}

// Short names come first and the sort is stable, so names of one kind keep their declared order:
// "--name", "-n" gives "-n, --name".
std::string join_option_names(const std::vector<std::string>& names) {
  std::vector<std::string> sorted = names;
  std::stable_sort(sorted.begin(), sorted.end(), [](const std::string& a, const std::string& b) {
    auto prefix = [](const std::string& s) { return s.rfind("--", 0) == 0 ? 2 : 1; };
    return prefix(a) < prefix(b);
  });
  return text::join(sorted, ", ");
}

// Builds one row of the options table, or nothing for a hidden option. The notes go after the help
// in one bracket, as in "Port to use.  [default: 80; required]".
std::optional<std::pair<std::string, std::string>> option_help_record(const Option& opt) {
  if (opt.is_hidden) return std::nullopt;
  std::string first = join_option_names(opt.names);
  if (!opt.is_flag) first += " " + option_metavar(opt);
  if (!opt.off_names.empty()) first += " / " + join_option_names(opt.off_names);
  std::string help = opt.help_text;
  std::vector<std::string> extra;
  if (opt.show_default) {
    std::string def;
    // A flag with an off form shows the name of the side that is the default, without its dashes:
    // "--color/--no-color" with default false shows "no-color".
    if (opt.is_flag && !opt.off_names.empty()) {
      std::string n = opt.flag_default ? opt.names.front() : opt.off_names.front();
      def = n.substr(n.find_first_not_of('-'));
    } else if (opt.is_flag) {
      // A plain flag that is off by default gets no note, as def stays empty.
      def = opt.flag_default ? "True" : "";
    } else if (opt.is_multiple) {
      def = text::join(opt.default_values, ", ");
    } else if (opt.default_value) {
      // An empty default is written as two quotes, because an empty def would drop the note
      // altogether.
      def = opt.default_value->empty() ? "\"\"" : *opt.default_value;
    }
    if (!def.empty()) extra.push_back("default: " + def);
  }
  if (opt.is_required) extra.push_back("required");
  if (!extra.empty()) {
    std::string e = "[" + text::join(extra, "; ") + "]";
    help = help.empty() ? e : help + "  " + e;
  }
  return std::make_pair(first, help);
}

// Exists for display: build_level registers --help with CLI11 itself, and format_help appends this
// row. It is built once, on first use.
const Option& help_option() {
  static const Option opt = [] {
    Option o = flag("--help", "Show this message and exit.");
    return o;
  }();
  return opt;
}

std::string usage_args(const Command& cmd) {
  std::vector<std::string> pieces = {"[OPTIONS]"};
  for (const auto& a : cmd.arguments) pieces.push_back(argument_metavar(a));
  if (cmd.is_group) pieces.push_back("COMMAND [ARGS]...");
  return text::join(pieces, " ");
}

// The usage block as error messages carry it; format_help writes the same text through its own
// Formatter.
std::string usage_line(const Command& cmd, const std::string& path) {
  Formatter f(help_width());
  f.write_usage(path, usage_args(cmd));
  return rstrip_newlines(f.buffer);
}

struct ListedCommand {
  std::string name;
  std::string short_help;
};

// Collects subcommands, their aliases and lazy rows into one table sorted by name. The short help
// is computed last, since its limit depends on the longest name.
std::vector<ListedCommand> listed_commands(const Command& cmd, int width) {
  struct Item {
    std::string name;
    const Command* cmd = nullptr;
    // Owns a command built from a lazy row, so that cmd stays valid until the help text has been
    // taken from it. It is null when cmd points into the subcommands.
    std::shared_ptr<Command> built;
    std::string fixed_help;
    bool has_fixed = false;
  };
  std::vector<Item> items;
  for (const auto& sub : cmd.subcommands) {
    if (sub.is_hidden) continue;
    items.push_back({sub.name, &sub, nullptr, {}, false});
    // An alias is a row of its own with the same help as its command.
    for (const auto& alias : sub.alias_names) items.push_back({alias, &sub, nullptr, {}, false});
  }
  for (const auto& row : cmd.lazy) {
    if (row.hidden) continue;
    // A row that brings its short help is listed without building the command, which keeps help
    // for a large tool cheap. Its text is shown as given, neither shortened nor marked as
    // deprecated.
    if (!row.short_help.empty()) {
      items.push_back({row.name, nullptr, nullptr, row.short_help, true});
    } else if (row.build) {
      // Without a short help the command has to be built, and only then can its own hidden mark be
      // seen.
      auto built = std::make_shared<Command>(row.build());
      if (built->is_hidden) continue;
      items.push_back({row.name, built.get(), built, {}, false});
    }
  }
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
  std::vector<ListedCommand> out;
  if (items.empty()) return out;
  int longest = 0;
  for (auto& it : items) longest = std::max(longest, cp_len(it.name));
  // At width 78 with a longest name of 10 the limit is 62, which stays within the 64 columns
  // write_dl leaves for the second column.
  int limit = width - 6 - longest;
  for (auto& it : items) {
    std::string help = it.has_fixed ? it.fixed_help : short_help_of(*it.cmd, limit);
    out.push_back({it.name, help});
  }
  return out;
}

// ------------------------------------------------------- close matches ---

// difflib.SequenceMatcher(None, a, b).ratio() without junk heuristics (the
// names compared here are far shorter than difflib's autojunk threshold).
double similarity(const std::string& a, const std::string& b) {
  if (a.empty() && b.empty()) return 1.0;
  // Finds the longest common run in the two ranges, then does the same to its left and right, and
  // sums the lengths. Runs to the left in one string and to the right in the other do not count.
  std::function<int(int, int, int, int)> matches = [&](int alo, int ahi, int blo, int bhi) -> int {
    int best_i = alo, best_j = blo, best = 0;
    std::vector<int> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (int i = alo; i < ahi; ++i) {
      std::fill(cur.begin(), cur.end(), 0);
      for (int j = blo; j < bhi; ++j) {
        if (a[i] == b[j]) {
          // prev[j] is the length of the run ending just before a[i] and b[j], because lengths are
          // stored one index up. Two rows are enough for this table.
          int k = (j > blo ? prev[j] : 0) + 1;
          cur[j + 1] = k;
          // The strict comparison keeps the earliest of several equally long runs.
          if (k > best) {
            best = k;
            best_i = i - k + 1;
            best_j = j - k + 1;
          }
        }
      }
      std::swap(prev, cur);
    }
    if (best == 0) return 0;
    int total = best;
    if (alo < best_i && blo < best_j) total += matches(alo, best_i, blo, best_j);
    if (best_i + best < ahi && best_j + best < bhi) total += matches(best_i + best, ahi, best_j + best, bhi);
    return total;
  };
  int m = matches(0, static_cast<int>(a.size()), 0, static_cast<int>(b.size()));
  // For "--name" and "--nmae" the runs are "--n", "a" and "e", 5 characters, so the ratio is 10 /
  // 12, about 0.83.
  return 2.0 * m / static_cast<double>(a.size() + b.size());
}

// Names with a similarity of 0.6 or more are candidates. The best three are chosen by score and
// then put in alphabetical order, so the position in the message says nothing about closeness.
std::vector<std::string> close_matches(const std::string& word, const std::vector<std::string>& options) {
  std::vector<std::pair<double, std::string>> scored;
  for (const auto& o : options) {
    double r = similarity(o, word);
    if (r >= 0.6) scored.emplace_back(r, o);
  }
  std::sort(scored.begin(), scored.end(), [](auto& x, auto& y) { return x > y; });
  if (scored.size() > 3) scored.resize(3);
  std::vector<std::string> out;
  for (auto& s : scored) out.push_back(s.second);
  std::sort(out.begin(), out.end());
  return out;
}

// ------------------------------------------------------------- parsing ---

std::string option_hint(const Option& opt) {
  // The off names of a flag pair are not part of the hint.
  std::vector<std::string> quoted;
  for (const auto& n : opt.names) quoted.push_back("'" + n + "'");
  return text::join(quoted, " / ");
}

std::string argument_hint(const Argument& arg) { return "'" + argument_metavar(arg) + "'"; }

// Returns the error for the caller to throw. For a choice it lists the allowed values, one to a
// line.
UsageError missing_parameter(const std::string& kind, const std::string& hint, Type type,
                             const std::vector<std::string>& choices) {
  std::string msg = "Missing " + kind + " " + hint + ".";
  if (type == Type::Choice) msg += " Choose from:\n\t" + text::join(choices, ",\n\t");
  return UsageError(msg);
}

// Converts one value to its type; returns the normalised text.
std::string convert(const std::string& value, Type type, const std::vector<std::string>& choices, bool case_sensitive,
                    const std::string& hint) {
  switch (type) {
    case Type::Integer: {
      // The number is written out again as plain decimal, and Args::integer parses that text
      // later.
      auto v = text::parse_int(value);
      if (!v) throw BadParameter(text::quoted(value) + " is not a valid integer.", hint);
      return std::to_string(*v);
    }
    case Type::Float: {
      std::string s = text::strip(value);
      std::string cleaned;
      for (std::size_t i = 0; i < s.size(); ++i) {
        // Python accepts single underscores between digits.
        if (s[i] == '_' && i > 0 && i + 1 < s.size() && std::isdigit(static_cast<unsigned char>(s[i - 1])) &&
            std::isdigit(static_cast<unsigned char>(s[i + 1])))
          continue;
        // An underscore that is not between two digits is kept, so strtod stops at it and the
        // value is rejected: "1_000.5" becomes "1000.5", while "1_" and "1__0" fail.
        cleaned.push_back(s[i]);
      }
      char* end = nullptr;
      errno = 0;
      // strtod would read "0x10" as 16, so hexadecimal is turned away before it is called.
      bool hex = cleaned.find_first_of("xX") != std::string::npos;
      double d = cleaned.empty() || hex ? 0 : std::strtod(cleaned.c_str(), &end);
      if (cleaned.empty() || hex || !end || *end != '\0')
        throw BadParameter(text::quoted(value) + " is not a valid float.", hint);
      (void)d;
      return cleaned;
    }
    case Type::Choice: {
      // An exact match wins first, so choices that differ in case alone stay distinguishable. A
      // match without regard to case returns the declared spelling, and callbacks can compare with
      // that.
      for (const auto& c : choices)
        if (c == value) return c;
      if (!case_sensitive) {
        std::string folded = text::lower(value);
        for (const auto& c : choices)
          if (text::lower(c) == folded) return c;
      }
      std::vector<std::string> reprs;
      for (const auto& c : choices) reprs.push_back(text::quoted(c));
      std::string list = text::join(reprs, ", ");
      if (choices.size() == 1) throw BadParameter(text::quoted(value) + " is not " + list + ".", hint);
      throw BadParameter(text::quoted(value) + " is not one of " + list + ".", hint);
    }
    case Type::Path:
    case Type::Text:
      // Paths and text pass unchanged; a path is not checked against the file system here.
      break;
  }
  return value;
}

// The name a callback uses in Args: an explicit name, else the first long option, else the first
// name. "-n", "--dry-run" gives "dry_run".
std::string default_param_name(const Option& opt) {
  if (!opt.param_name.empty()) return opt.param_name;
  const std::string* pick = nullptr;
  for (const auto& n : opt.names)
    if (n.rfind("--", 0) == 0) {
      pick = &n;
      break;
    }
  if (!pick && !opt.names.empty()) pick = &opt.names.front();
  if (!pick) return {};
  std::string name = pick->substr(pick->find_first_not_of('-'));
  std::replace(name.begin(), name.end(), '-', '_');
  return text::lower(name);
}

// Follows the rule for options, so an argument "input-file" is read as "input_file".
std::string arg_param_name(const Argument& arg) {
  std::string name = arg.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return text::lower(name);
}

// Ties one command to its CLI11 app and pairs each declared option and argument with its CLI11
// counterpart, in declared order. The pointers are borrowed: commands belong to the caller or
// run_impl, apps and options to Tree::root.
struct Level {
  const Command* cmd = nullptr;
  CLI::App* app = nullptr;
  std::string name;  // the name it was invoked by (an alias is its own entry)
  std::string path;
  CLI::Option* help = nullptr;
  std::vector<std::pair<const Option*, CLI::Option*>> options;
  std::vector<std::pair<const Argument*, CLI::Option*>> arguments;
  // Filled for bare children too, so a child here need not have a Level in the tree.
  std::vector<std::pair<const Command*, CLI::App*>> children;
};

// One parse attempt: the CLI11 apps, our view of them and the words parsed. Levels are held by
// pointer, so a Level* survives growth of the vector during the recursive build.
struct Tree {
  std::vector<std::string> argv;
  std::unique_ptr<CLI::App> root;
  std::vector<std::unique_ptr<Level>> levels;  // every level, by app
  // The commands the command line names, the root's child first. Unless
  // `full`, only the levels on this route get their options and arguments;
  // the others are bare names (a start builds what it runs, as with the
  // root's lazy rows).
  std::vector<std::string> route;
  bool full = true;
  // Null means that the app was registered as a bare name; route_was_built uses this to ask for
  // the full build.
  Level* find(CLI::App* app) {
    for (auto& l : levels)
      if (l->app == app) return l.get();
    return nullptr;
  }
};

// Joins names in the form CLI11 expects. A "!" in front of a flag name makes that name report
// false.
std::string cli11_names(const std::vector<std::string>& names, bool negated = false) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    if (negated) out += "!";
    out += n;
  }
  return out;
}

// CLI11's own help flags are removed because help is formatted here. Extras are allowed so that
// unknown words are collected for check_extras to report instead of raising a CLI11 error.
void configure_app(CLI::App* app) {
  app->set_help_flag();
  app->set_help_all_flag();
  app->allow_extras();
  app->positionals_at_end(false);
}

// Registers one command with CLI11 and then its children. With tree.full unset, it descends only
// into the child that the route names at this depth.
void build_level(Tree& tree, const Command& cmd, CLI::App* app, const std::string& path, std::size_t depth = 0) {
  auto level = std::make_unique<Level>();
  level->cmd = &cmd;
  level->app = app;
  level->name = app->get_name();
  level->path = path;
  configure_app(app);
  // A plain flag that is counted; dispatch decides when help is shown. TakeAll lets it be
  // repeated.
  level->help = app->add_flag("--help")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  for (const auto& opt : cmd.options) {
    CLI::Option* o = nullptr;
    if (opt.is_flag) {
      std::string names = cli11_names(opt.names);
      if (!opt.off_names.empty()) names += "," + cli11_names(opt.off_names, true);
      // A flag given a value, as in "--quiet=yes", becomes a parse error, which
      // translate_parse_error rewords.
      o = app->add_flag(names)->disable_flag_override();
    } else if (opt.bare_value) {
      // The value may be left out; collect_args then puts in bare_value.
      o = app->add_option(cli11_names(opt.names))->expected(0, 1)->allow_extra_args(false);
    } else {
      o = app->add_option(cli11_names(opt.names))->expected(1)->allow_extra_args(false);
    }
    // Repeats are accepted and kept in order; collect_args uses them all for a multiple option and
    // the last one otherwise.
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    level->options.emplace_back(&opt, o);
  }
  int index = 0;
  for (const auto& arg : cmd.arguments) {
    // A CLI11 name without leading dashes declares a positional. The running index keeps these
    // names distinct within the level, whatever the arguments are called.
    CLI::Option* o = app->add_option("murvel-arg-" + std::to_string(index++));
    if (arg.is_variadic) o->expected(-1);
    else o->expected(1);
    o->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    level->arguments.emplace_back(&arg, o);
  }
  if (cmd.is_group) {
    // Having no subcommand is allowed at this point, because dispatch chooses between help, a
    // callback and "Missing command.".
    app->require_subcommand(0, 1);
    // An alias is registered as a command of its own, so that the name
    // typed shows in the command path.
    for (const auto& sub : cmd.subcommands) {
      level->children.emplace_back(&sub, app->add_subcommand(sub.name, ""));
      for (const auto& alias : sub.alias_names) level->children.emplace_back(&sub, app->add_subcommand(alias, ""));
    }
  }
  // The level moves into the tree before its children are built, so parents precede children in
  // tree.levels.
  Level* raw = level.get();
  tree.levels.push_back(std::move(level));
  for (auto& [sub, child] : raw->children) {
    if (tree.full || (depth < tree.route.size() && child->get_name() == tree.route[depth])) {
      build_level(tree, *sub, child, path + " " + child->get_name(), depth + 1);
    } else {
      // Set up to accept extras, so words meant for the unbuilt command do not fail here; if the
      // parse picks it, the full build follows.
      configure_app(child);
    }
  }
}

// The first word of argv from `i` on that is neither one of `cmd`'s options
// nor such an option's value (after "--", the word that follows it); `i` is
// left on it.
std::optional<std::string> next_command_word(const Command& cmd, const std::vector<std::string>& argv, std::size_t& i) {
  // Given "--config x run", where --config takes a value, both of its words are skipped and "run"
  // is returned with i on it.
  for (; i < argv.size(); ++i) {
    const std::string& t = argv[i];
    if (t == "--") {
      if (++i < argv.size()) return argv[i];
      return std::nullopt;
    }
    // A lone "-" is an ordinary word.
    if (t.size() > 1 && t[0] == '-') {
      // The value is attached, so the next word is not part of this option.
      if (t.find('=') != std::string::npos) continue;
      for (const auto& opt : cmd.options) {
        if (opt.is_flag) continue;
        if (std::find(opt.names.begin(), opt.names.end(), t) != opt.names.end()) ++i;
      }
      // Flags, unknown options and short options with an attached value such as "-nfoo" take up
      // one word.
      continue;
    }
    return t;
  }
  return std::nullopt;
}

// The route of `Tree`: the command named at each level, while the words name
// subcommands. A word it misreads only costs a second, full build (see
// run_impl).
std::vector<std::string> command_route(const Command& root, const std::vector<std::string>& argv) {
  std::vector<std::string> route;
  const Command* cmd = &root;
  // The loop's ++i moves past the word just used, so the next level is searched from there. The
  // walk ends at a command that isn't a group.
  for (std::size_t i = 0; cmd->is_group; ++i) {
    std::optional<std::string> word = next_command_word(*cmd, argv, i);
    if (!word) break;
    const Command* next = nullptr;
    for (const auto& sub : cmd->subcommands) {
      if (sub.name == *word ||
          std::find(sub.alias_names.begin(), sub.alias_names.end(), *word) != sub.alias_names.end()) {
        next = &sub;
        break;
      }
    }
    if (!next) break;
    route.push_back(*word);
    cmd = next;
  }
  return route;
}

// Whether every subcommand the parse chose was built with its options.
bool route_was_built(Tree& tree) {
  CLI::App* app = tree.root.get();
  for (;;) {
    // Called without arguments this gives the subcommands that the parse selected, of which
    // require_subcommand allows one at most.
    auto subs = app->get_subcommands();
    if (subs.empty()) return true;
    if (!tree.find(subs.front())) return false;
    app = subs.front();
  }
}

// Candidates for spelling suggestions; --help is added by hand because it is not among a command's
// declared options.
std::vector<std::string> long_option_names(const Command& cmd) {
  std::vector<std::string> out;
  for (const auto& opt : cmd.options) {
    for (const auto& n : opt.names)
      if (n.rfind("--", 0) == 0) out.push_back(n);
    for (const auto& n : opt.off_names)
      if (n.rfind("--", 0) == 0) out.push_back(n);
  }
  out.push_back("--help");
  return out;
}

std::string format_possibilities(const std::vector<std::string>& possibilities) {
  std::vector<std::string> reprs;
  for (const auto& p : possibilities) reprs.push_back(text::quoted(p));
  std::string joined = text::join(reprs, ", ");
  return possibilities.size() == 1 ? "Did you mean " + joined + "?" : "(Did you mean one of: " + joined + "?)";
}

// An attached value is left out of the message, so "--colr=red" is reported as "--colr".
// Suggestions are made for long names alone.
UsageError no_such_option(const std::string& token, const Command& cmd) {
  std::string name = token.substr(0, token.find('='));
  std::string msg = "No such option " + text::quoted(name) + ".";
  if (name.rfind("--", 0) == 0) {
    auto poss = close_matches(name, long_option_names(cmd));
    if (!poss.empty()) msg += " " + format_possibilities(poss);
  }
  return UsageError(msg);
}

// Aliases and lazy rows are candidates as well; the names of lazy rows are known without building
// them.
UsageError no_such_command(const std::string& name, const Command& cmd) {
  std::vector<std::string> names;
  for (const auto& sub : cmd.subcommands) {
    names.push_back(sub.name);
    for (const auto& a : sub.alias_names) names.push_back(a);
  }
  for (const auto& row : cmd.lazy) names.push_back(row.name);
  std::string msg = "No such command " + text::quoted(name) + ".";
  auto poss = close_matches(name, names);
  if (!poss.empty()) msg += " " + format_possibilities(poss);
  return UsageError(msg);
}

// Maps a CLI11 parse error to the message click would give.
UsageError translate_parse_error(const CLI::ParseError& e, Tree& tree) {
  std::string what = e.what();
  for (auto& level : tree.levels) {
    for (auto& [opt, cli_opt] : level->options) {
      std::string name = cli_opt->get_name();
      // find_first_not_of gives npos for a name of dashes only, and the min turns that into an
      // empty string, which starts() refuses.
      std::string bare = name.substr(std::min(name.find_first_not_of('-'), name.size()));
      auto starts = [&](const std::string& n) {
        // The colon or space after the name keeps "--out" from matching a message about
        // "--output".
        return !n.empty() && (what.rfind(n + ":", 0) == 0 || what.rfind(n + " ", 0) == 0);
      };
      if (starts(name) || starts(bare)) {
        std::string shown = opt->names.empty() ? name : opt->names.front();
        for (const auto& n : opt->names)
          if (n.rfind("--", 0) == 0) {
            shown = n;
            break;
          }
        // Like click's parser errors, these carry no usage line.
        return UsageError(what.find("flag override") != std::string::npos
                              ? "Option " + text::quoted(shown) + " does not take a value."
                              : "Option " + text::quoted(shown) + " requires an argument.");
      }
    }
  }
  // The message concerns none of our options, so CLI11's own text is passed on.
  return UsageError(what);
}

// The innermost level that catches the error fills in the usage; the outer ones find it set and
// leave it. NoArgsIsHelp is left out because its message is already a whole help page.
void attach_context(UsageError& e, const Command& cmd, const std::string& path) {
  if (e.usage.empty() && !dynamic_cast<NoArgsIsHelp*>(&e)) {
    e.usage = usage_line(cmd, path);
    e.hint = "Try '" + path + " --help' for help.";
  }
}

// Checks the tokens this level did not recognise. `own` are this level's
// extras; `inherited` are words after "--" that CLI11 handed up from a
// subcommand with no room for them.
void check_extras(const Level& level, const std::vector<std::string>& own, const std::vector<std::string>& inherited) {
  if (own.empty() && inherited.empty()) return;
  std::vector<std::string> options, positional;
  bool after = false;
  // The first "--" is a separator and is dropped; after it a word counts as positional even with a
  // leading dash.
  for (const auto& t : own) {
    if (!after && t == "--") {
      after = true;
      continue;
    }
    if (!after && t.size() > 1 && t[0] == '-') options.push_back(t);
    else positional.push_back(t);
  }
  if (level.cmd->is_group) {
    // Groups stop at the first word: an unknown option before it, or the word
    // itself when it names no subcommand.
    for (const auto& t : own) {
      if (t == "--") continue;
      if (t.size() > 1 && t[0] == '-') throw no_such_option(t, *level.cmd);
      throw no_such_command(t, *level.cmd);
    }
    return;
  }
  // An unknown option is reported before surplus words, because those may just be the values meant
  // for it.
  if (!options.empty()) throw no_such_option(options.front(), *level.cmd);
  positional.insert(positional.end(), inherited.begin(), inherited.end());
  if (!positional.empty()) {
    std::string list = text::join(positional, " ");
    throw UsageError(positional.size() == 1 ? "Got unexpected extra argument (" + list + ")"
                                            : "Got unexpected extra arguments (" + list + ")");
  }
}

// Reads one line without its ending, for LF and CRLF alike. End of input is reported only when
// nothing was read, so a last line without a newline still counts as an answer.
std::string read_line_from_stdin(bool& eof) {
  std::string line;
  eof = false;
  for (;;) {
    int c = std::fgetc(stdin);
    if (c == EOF) {
      if (line.empty()) eof = true;
      break;
    }
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks until the answer converts. The way out without a valid answer is an exception from prompt,
// such as Abort at end of input.
std::optional<std::string> prompt_for_option(const Option& opt, const std::string& hint) {
  PromptOptions po;
  po.hide_input = opt.hide_input;
  if (opt.default_value) po.default_value = opt.default_value;
  for (;;) {
    std::string answer = prompt(*opt.prompt_text, po);
    try {
      return convert(answer, opt.type, opt.choice_values, opt.case_sensitive, hint);
    } catch (const BadParameter& e) {
      // The normal message quotes the value, which would show a hidden input on the screen.
      echo("Error: " + (opt.hide_input ? std::string("The value you entered was invalid.") : e.message));
    }
  }
}

// Turns the CLI11 results of one level into named, converted entries, with defaults filled in.
// Options are settled before arguments, so a bad or missing option is reported first.
Args collect_args(const Level& level) {
  Args args;
  const Command& cmd = *level.cmd;
  // Values given on the command line are checked before missing ones, as
  // click does.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < level.options.size(); ++i)
    if (level.options[i].second->count() > 0) order.push_back(i);
  // Options that were not given come second, so a bad value on the command line is reported before
  // the user is prompted for another one.
  for (std::size_t i = 0; i < level.options.size(); ++i)
    if (level.options[i].second->count() == 0) order.push_back(i);

  // Indexed by declaration, so the order of checking does not show in the order of entries.
  std::vector<Args::Entry> option_entries(level.options.size());
  for (std::size_t i : order) {
    const Option& opt = *level.options[i].first;
    CLI::Option* c = level.options[i].second;
    Args::Entry e;
    e.name = default_param_name(opt);
    std::string hint = option_hint(opt);
    const auto& results = c->results();
    if (opt.is_flag) {
      e.is_flag = true;
      e.given = !results.empty();
      // The last occurrence wins: "--color --no-color" gives false.
      e.flag = results.empty() ? opt.flag_default : results.back() == "true";
    } else if (opt.is_multiple) {
      e.is_list = true;
      e.given = !results.empty();
      if (results.empty()) {
        if (opt.is_required) throw missing_parameter("option", hint, opt.type, opt.choice_values);
        // Defaults pass through the same conversion as typed values, so callbacks see one
        // normalised form and a default outside its type raises an error.
        for (const auto& d : opt.default_values)
          e.values.push_back(convert(d, opt.type, opt.choice_values, opt.case_sensitive, hint));
      } else {
        for (const auto& r : results)
          e.values.push_back(convert(r, opt.type, opt.choice_values, opt.case_sensitive, hint));
      }
    } else {
      e.given = !results.empty() || c->count() > 0;
      // An empty value counts as a left-out one, so "--name=" gives bare_value as well.
      if (opt.bare_value && e.given && (results.empty() || results.back().empty())) {
        e.value = *opt.bare_value;
      } else if (!results.empty()) {
        e.value = convert(results.back(), opt.type, opt.choice_values, opt.case_sensitive, hint);
      } else if (opt.prompt_text) {
        // The prompt comes before the required check and the default, so an option with a prompt
        // is asked for in either case. The answer counts as given.
        e.value = prompt_for_option(opt, hint);
        e.given = true;
      } else if (opt.is_required) {
        throw missing_parameter("option", hint, opt.type, opt.choice_values);
      } else if (opt.default_value) {
        e.value = convert(*opt.default_value, opt.type, opt.choice_values, opt.case_sensitive, hint);
      }
    }
    option_entries[i] = std::move(e);
  }
  for (std::size_t i = 0; i < level.arguments.size(); ++i) {
    const Argument& arg = *level.arguments[i].first;
    const auto& results = level.arguments[i].second->results();
    Args::Entry e;
    e.name = arg_param_name(arg);
    e.given = !results.empty();
    std::string hint = argument_hint(arg);
    if (arg.is_variadic) {
      e.is_list = true;
      if (results.empty() && arg.is_required) throw missing_parameter("argument", hint, arg.type, arg.choice_values);
      for (const auto& r : results)
        e.values.push_back(convert(r, arg.type, arg.choice_values, arg.case_sensitive, hint));
    } else if (!results.empty()) {
      e.value = convert(results.back(), arg.type, arg.choice_values, arg.case_sensitive, hint);
    } else if (arg.is_required) {
      throw missing_parameter("argument", hint, arg.type, arg.choice_values);
    } else if (arg.default_value) {
      e.value = convert(*arg.default_value, arg.type, arg.choice_values, arg.case_sensitive, hint);
    }
    args.entries.push_back(std::move(e));
  }
  (void)cmd;
  // Arguments come before options in the entries, and Args::entry returns the first match, so an
  // argument would win over an option of the same name.
  for (auto& e : option_entries) args.entries.push_back(std::move(e));
  return args;
}

// Goes to stderr, so output that is piped to another program stays usable.
void warn_deprecated(const Command& cmd) {
  if (!cmd.is_deprecated) return;
  echo(style("DeprecationWarning: The command " + text::quoted(cmd.name) + " is deprecated.", "red"), true);
}

int run_impl(const Command& root, const std::vector<std::string>& argv_in, const std::string& path, Context* parent);

// Walks the parsed levels from the outermost inwards, the way click handles
// one context after another. `pos` is where this level's words start in
// argv; `inherited` are extras handed up from below (see check_extras).
int dispatch(Tree& tree, Level& level, Context* parent, std::size_t pos, std::vector<std::string> inherited) {
  const Command& cmd = *level.cmd;
  try {
    // The extras of this level alone, without those of its subcommands.
    std::vector<std::string> own = level.app->remaining(false);
    Level* next = nullptr;
    std::size_t next_pos = tree.argv.size();
    if (cmd.is_group) {
      auto subs = level.app->get_subcommands();
      if (!subs.empty()) {
        next = tree.find(subs.front());
        // Finds where the subcommand's name stands in argv. For "-v repo add x" the root finds
        // "repo" at 1 and passes on 2; that level finds "add" at 2 and passes on 3.
        std::size_t at = pos;
        while (at < tree.argv.size() && tree.argv[at] != next->name) ++at;
        next_pos = std::min(at + 1, tree.argv.size());
        // Extras that do not occur before the subcommand's name came from
        // behind it.
        std::vector<std::string> mine, theirs;
        for (const auto& t : own) {
          bool before = std::find(tree.argv.begin() + static_cast<std::ptrdiff_t>(pos),
                                  tree.argv.begin() + static_cast<std::ptrdiff_t>(std::min(at, tree.argv.size())),
                                  t) != tree.argv.begin() + static_cast<std::ptrdiff_t>(std::min(at, tree.argv.size()));
          (before || t == "--" ? mine : theirs).push_back(t);
        }
        own = std::move(mine);
        // These travel down to the command they were typed for, so the error shows that command's
        // usage and not the one of a group above it.
        inherited.insert(inherited.end(), theirs.begin(), theirs.end());
      }
    }
    // A group that goes on to a subcommand does not judge the inherited words; they are passed
    // down until a level without a next one checks them.
    check_extras(level, own, cmd.is_group && next ? std::vector<std::string>{} : inherited);
    // Comes after the check for unknown options, which are reported even beside --help, but before
    // collect_args, so help works while required values are missing.
    if (level.help->count() > 0) {
      echo(format_help(cmd, level.path));
      return 0;
    }
    // An option with an action ends the run in place of the command, in declared order and before
    // required values are checked.
    for (auto& [opt, c] : level.options) {
      if (opt->action && c->count() > 0) return opt->action();
    }
    // Lives in this call, and nested levels point to it as their parent, so it is valid while the
    // subcommand runs and must not be kept beyond that.
    Context ctx;
    ctx.command = &cmd;
    ctx.parent = parent;
    ctx.command_path = level.path;
    ctx.args = collect_args(level);
    if (cmd.is_group) {
      if (!next) {
        if (!cmd.invoke_without_command) {
          // No words followed this command's name, so the user gets the help page. With options
          // but no subcommand it is an error.
          if (pos >= tree.argv.size()) throw NoArgsIsHelp(format_help(cmd, level.path));
          throw UsageError("Missing command.");
        }
        warn_deprecated(cmd);
        return cmd.callback ? cmd.callback(ctx) : 0;
      }
      ctx.invoked_subcommand = next->name;
      warn_deprecated(cmd);
      // A group's callback runs before its subcommand's words are checked, so it may have acted
      // already when the subcommand reports a usage error. A result other than 0 stops the
      // descent.
      if (cmd.callback) {
        int rc = cmd.callback(ctx);
        if (rc != 0) return rc;
      }
      return dispatch(tree, *next, &ctx, next_pos, std::move(inherited));
    }
    warn_deprecated(cmd);
    return cmd.callback ? cmd.callback(ctx) : 0;
  } catch (UsageError& e) {
    // The error is caught by reference and rethrown as it is, so the added usage travels with it
    // and its exact type is kept.
    attach_context(e, cmd, level.path);
    throw;
  }
}

int run_impl(const Command& root_in, const std::vector<std::string>& argv_in, const std::string& path,
             Context* parent) {
  // Split "--name=" into "--name" and an empty value: CLI11 would otherwise
  // take the next word as the value.
  std::vector<std::string> argv;
  argv.reserve(argv_in.size() + 1);
  bool dashes = false;
  for (const auto& a : argv_in) {
    if (!dashes && a == "--") dashes = true;
    // Matches long names whose single "=" is the last character; "--a=" is the shortest at 4
    // characters. Words after "--" are left alone.
    if (!dashes && a.size() > 3 && a.rfind("--", 0) == 0 && a.back() == '=' && a.find('=') == a.size() - 1) {
      argv.push_back(a.substr(0, a.size() - 1));
      argv.emplace_back();
      continue;
    }
    argv.push_back(a);
  }

  // The root's lazy rows: build only the entry the command line names.
  const Command* root = &root_in;
  // Declared at function level because the levels in the tree point into it until dispatch
  // returns.
  Command expanded;
  if (!root_in.lazy.empty()) {
    std::size_t i = 0;
    // Finds the word that names the command without a CLI11 parse, which could not be set up
    // before the command is built.
    std::optional<std::string> name = next_command_word(root_in, argv, i);
    if (name) {
      for (const auto& row : root_in.lazy) {
        if (row.name == *name && row.build) {
          expanded = root_in;
          expanded.lazy.clear();
          Command built = row.build();
          // The row's name is the one typed, so the command must be registered under it whatever
          // name the builder chose.
          built.name = row.name;
          expanded.subcommands.push_back(std::move(built));
          root = &expanded;
          break;
        }
      }
    }
  }

  // The levels on the command line's route first; should the parse pick or
  // stumble on a level built bare, the whole tree is built and parsed again,
  // so the outcome and every message are those of the full tree.
  Tree tree;
  for (bool full : {false, true}) {
    // Drops the CLI11 apps and levels of the first attempt before the second is built.
    tree = Tree();
    tree.argv = argv;
    tree.full = full;
    if (!full) tree.route = command_route(*root, argv);
    tree.root = std::make_unique<CLI::App>("", "murvel");
    build_level(tree, *root, tree.root.get(), path);
    // CLI11's parse on a vector takes the words in reverse order, last word first.
    std::vector<std::string> reversed(argv.rbegin(), argv.rend());
    try {
      tree.root->parse(reversed);
    } catch (const CLI::ParseError& e) {
      // The error may stem from a level built without its options, so it counts only once the full
      // tree gives it too.
      if (!full) continue;
      throw translate_parse_error(e, tree);
    }
    if (full || route_was_built(tree)) break;
  }
  Level* top = tree.find(tree.root.get());
  return dispatch(tree, *top, parent, 0, {});
}

// ------------------------------------------------------------ interrupts ---

volatile sig_atomic_t g_interrupted = 0;
// Counts nested InterruptScope objects, so that the outermost alone installs and removes the
// handler.
int g_scope_depth = 0;
struct sigaction g_previous_action;

// Does nothing but set the flag, since few library calls are allowed in a handler; the exception
// is thrown later by check_interrupt.
extern "C" void on_sigint(int) { g_interrupted = 1; }

}  // namespace

// ====================================================================== API ===

std::string format_usage_error(const UsageError& error) {
  std::string out;
  // Its message is the help page, so it is printed without usage lines or an "Error:" prefix.
  if (dynamic_cast<const NoArgsIsHelp*>(&error)) return std::string(error.what()) + "\n";
  if (!error.usage.empty()) {
    out += error.usage + "\n";
    if (!error.hint.empty()) out += error.hint + "\n";
    out += "\n";
  }
  out += "Error: " + std::string(error.what()) + "\n";
  return out;
}

// Sorts declarations by form: "--color/--no-color" gives an on and an off name and makes the
// option a flag, a word with a leading dash is a name, and a word without one is the parameter
// name for Args.
Option::Option(std::initializer_list<std::string> decls) {
  for (const auto& d : decls) {
    auto slash = d.find('/');
    if (slash != std::string::npos && d.size() > 1 && d[0] == '-') {
      names.push_back(text::strip(d.substr(0, slash)));
      off_names.push_back(text::strip(d.substr(slash + 1)));
      is_flag = true;
    } else if (!d.empty() && d[0] == '-') {
      names.push_back(d);
    } else {
      param_name = d;
    }
  }
}

Option& Option::choices(std::vector<std::string> values, bool case_sensitive_match) & {
  type = Type::Choice;
  choice_values = std::move(values);
  case_sensitive = case_sensitive_match;
  return *this;
}

Option& Option::prompt(std::string text, bool hidden_input) & {
  prompt_text = std::move(text);
  hide_input = hidden_input;
  return *this;
}

Argument& Argument::choices(std::vector<std::string> values, bool case_sensitive_match) & {
  type = Type::Choice;
  choice_values = std::move(values);
  case_sensitive = case_sensitive_match;
  return *this;
}

Option flag(std::string name, std::string help) {
  Option o({std::move(name)});
  o.is_flag = true;
  o.help_text = std::move(help);
  return o;
}

// Expects a declaration such as "--color/--no-color"; the constructor splits it, and default_value
// true selects the first side.
Option flag_pair(std::string decl, bool default_value, std::string help) {
  Option o({std::move(decl)});
  o.is_flag = true;
  o.flag_default = default_value;
  o.help_text = std::move(help);
  return o;
}

Command command(std::string name, std::string help) {
  Command c;
  c.name = std::move(name);
  c.help_text = std::move(help);
  return c;
}

Command group(std::string name, std::string help) {
  Command c = command(std::move(name), std::move(help));
  c.is_group = true;
  return c;
}

// ----------------------------------------------------------------- Args ---

const Args::Entry& Args::entry(std::string_view name) const {
  // Asking for an undeclared name is a mistake in the program, not in the user's input, hence a
  // logic_error rather than a UsageError.
  for (const auto& e : entries)
    if (e.name == name) return e;
  throw std::logic_error("no parameter named '" + std::string(name) + "'");
}

bool Args::has(std::string_view name) const {
  for (const auto& e : entries)
    if (e.name == name) return true;
  return false;
}

bool Args::flag(std::string_view name) const { return entry(name).flag; }
const std::optional<std::string>& Args::value(std::string_view name) const { return entry(name).value; }
// The fallback stands in for a missing value only; a value given as an empty string is returned
// empty. Use nonempty to treat both alike.
std::string Args::str(std::string_view name, std::string_view fallback) const {
  const auto& v = entry(name).value;
  return v ? *v : std::string(fallback);
}
std::optional<std::string> Args::nonempty(std::string_view name) const {
  const auto& v = entry(name).value;
  if (v && !v->empty()) return v;
  return std::nullopt;
}
// Empty when there is no value and also when the text does not parse, which can happen for an
// option not declared as an integer.
std::optional<std::int64_t> Args::integer(std::string_view name) const {
  const auto& v = entry(name).value;
  if (!v) return std::nullopt;
  return text::parse_int(*v);
}
// Relies on convert having checked the text; on an option of another type, strtod gives 0 for
// words that are not numbers.
std::optional<double> Args::number(std::string_view name) const {
  const auto& v = entry(name).value;
  if (!v) return std::nullopt;
  return std::strtod(v->c_str(), nullptr);
}
const std::vector<std::string>& Args::list(std::string_view name) const { return entry(name).values; }
bool Args::given(std::string_view name) const { return entry(name).given; }

// -------------------------------------------------------------- Context ---

int Context::invoke(std::string_view subcommand, const std::vector<std::string>& argv) {
  // Runs a subcommand from inside a callback. argv holds the words after its name; they are parsed
  // from scratch with the subcommand as root, this context as parent and the called name in the
  // path. Lazy rows are not searched.
  if (!command) throw std::logic_error("invoke without a command");
  for (const auto& sub : command->subcommands) {
    bool match = sub.name == subcommand;
    for (const auto& a : sub.alias_names) match = match || a == subcommand;
    if (match) return run_impl(sub, argv, command_path + " " + std::string(subcommand), this);
  }
  throw std::logic_error("no subcommand named '" + std::string(subcommand) + "'");
}

std::string Context::help() const { return command ? format_help(*command, command_path) : std::string(); }
std::string Context::usage() const { return command ? usage_line(*command, command_path) : std::string(); }

// ------------------------------------------------------------------ run ---

int run(const Command& root, const std::vector<std::string>& argv, std::string prog_name) {
  return run_impl(root, argv, prog_name, nullptr);
}

// Writes usage, description, options, commands and epilog in that order, with a blank line between
// sections. Empty sections are left out, but Options always appears because --help is added to it.
std::string format_help(const Command& cmd, const std::string& path) {
  Formatter f(help_width());
  f.write_usage(path, usage_args(cmd));
  std::string text = cmd.help_text.empty() ? std::string() : help_body(cmd.help_text);
  if (cmd.is_deprecated) text += " (DEPRECATED)";
  if (!text.empty()) {
    f.write_paragraph();
    f.indent();
    f.write_text(text);
    f.dedent();
  }
  std::vector<std::pair<std::string, std::string>> rows;
  for (const auto& opt : cmd.options)
    if (auto rec = option_help_record(opt)) rows.push_back(*rec);
  rows.push_back(*option_help_record(help_option()));
  f.write_paragraph();
  f.write_heading("Options");
  f.indent();
  f.write_dl(rows);
  f.dedent();
  if (cmd.is_group) {
    auto listed = listed_commands(cmd, f.width);
    if (!listed.empty()) {
      std::vector<std::pair<std::string, std::string>> crow;
      for (auto& l : listed) crow.emplace_back(l.name, l.short_help);
      f.write_paragraph();
      f.write_heading("Commands");
      f.indent();
      f.write_dl(crow);
      f.dedent();
    }
  }
  if (!cmd.epilog_text.empty()) {
    f.write_paragraph();
    f.indent();
    f.write_text(cleandoc(cmd.epilog_text));
    f.dedent();
  }
  return rstrip_newlines(f.buffer);
}

std::string wrap_text(std::string_view text_in, int width, std::string_view initial_indent,
                      std::string_view subsequent_indent, bool preserve_paragraphs) {
  std::string text = expandtabs(text_in);
  std::string ii(initial_indent), si(subsequent_indent);
  // Without paragraphs, line breaks in the input are plain whitespace to split_chunks, and the
  // text is wrapped as one block.
  if (!preserve_paragraphs) return text::join(wrap_lines(text, width, ii, si), "\n");

  struct Paragraph {
    int indent;
    bool raw;
    std::string text;
  };
  std::vector<Paragraph> paragraphs;
  std::vector<std::string> buf;
  std::optional<int> indent;
  // Closes the paragraph collected so far. Several blank lines in a row find buf empty and add
  // nothing.
  auto flush = [&] {
    if (buf.empty()) return;
    // A first line holding just "\b" marks a paragraph whose line breaks are kept, for examples
    // and tables; the marker line itself is dropped.
    if (text::strip(buf[0]) == "\b") {
      paragraphs.push_back(
          {indent.value_or(0), true, text::join(std::vector<std::string>(buf.begin() + 1, buf.end()), "\n")});
    } else {
      paragraphs.push_back({indent.value_or(0), false, text::join(buf, " ")});
    }
    buf.clear();
  };
  for (auto& line : text::splitlines(text)) {
    if (line.empty()) {
      flush();
      indent.reset();
    } else {
      // The first line sets the indent of the whole paragraph, which is put back on each output
      // line below.
      if (!indent) {
        std::string stripped = lstrip_ws(line);
        indent = cp_len(line) - cp_len(stripped);
        line = stripped;
      }
      buf.push_back(line);
    }
  }
  flush();

  std::vector<std::string> out;
  for (auto& p : paragraphs) {
    std::string extra = spaces(p.indent);
    std::string pi = ii + extra, ps = si + extra;
    if (p.raw) {
      std::vector<std::string> lines;
      auto raw_lines = text::splitlines(p.text);
      for (std::size_t i = 0; i < raw_lines.size(); ++i) lines.push_back((i == 0 ? pi : ps) + raw_lines[i]);
      out.push_back(text::join(lines, "\n"));
    } else {
      out.push_back(text::join(wrap_lines(p.text, width, pi, ps), "\n"));
    }
  }
  return text::join(out, "\n\n");
}

// Takes COLUMNS, then the size of the terminal on stdout, then 80. The result lies between 50 and
// 78: 200 columns give 78, 60 give 58, and 40 give 50.
int help_width() {
  int columns = 0;
  if (const char* c = std::getenv("COLUMNS")) {
    auto v = text::parse_int(c);
    if (v && *v > 0 && *v < 100000) columns = static_cast<int>(*v);
  }
  if (columns == 0) {
    struct winsize ws {};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
  }
  if (columns == 0) columns = 80;
  return std::max(std::min(columns, 80) - 2, 50);
}

// --------------------------------------------------------------- output ---

void echo(std::string_view text, bool err, bool newline) {
  FILE* f = err ? stderr : stdout;
  // Callers may style text freely; colour is taken out here when the target is not a terminal or
  // NO_COLOR is set. Stdout and stderr are judged separately, so one can be coloured while the
  // other goes to a file.
  std::string out = (!stream_is_tty(err) || no_color_env()) ? strip_ansi(text) : std::string(text);
  if (newline) out.push_back('\n');
  write_all(f, out);
  // Flushing each time keeps stdout and stderr in the order of the calls when both go to one
  // place.
  std::fflush(f);
}

// An unknown colour name adds no code, and the closing reset is written in every case.
std::string style(std::string_view text, std::string_view fg, bool bold) {
  static constexpr std::pair<std::string_view, int> colors[] = {
      {"black", 30},       {"red", 31},          {"green", 32},         {"yellow", 33},      {"blue", 34},
      {"magenta", 35},     {"cyan", 36},         {"white", 37},         {"reset", 39},       {"bright_black", 90},
      {"bright_red", 91},  {"bright_green", 92}, {"bright_yellow", 93}, {"bright_blue", 94}, {"bright_magenta", 95},
      {"bright_cyan", 96}, {"bright_white", 97}};
  std::string out;
  if (!fg.empty()) {
    for (auto& [name, code] : colors)
      if (name == fg) out += "\033[" + std::to_string(code) + "m";
  }
  if (bold) out += "\033[1m";
  out += text;
  out += "\033[0m";
  return out;
}

void secho(std::string_view text, std::string_view fg, bool bold, bool err) { echo(style(text, fg, bold), err); }

// -------------------------------------------------------------- prompts ---

std::string prompt(std::string_view text, const PromptOptions& options) {
  std::string p(text);
  if (options.default_value && options.show_default) p += " [" + *options.default_value + "]";
  p += ": ";
  FILE* out = options.err ? stderr : stdout;
  for (;;) {
    bool eof = false;
    std::string value;
    // Input from a pipe has no terminal echo to turn off, so it takes the plain branch.
    bool hidden = options.hide_input && isatty(STDIN_FILENO);
    struct termios saved {};
    if (hidden && tcgetattr(STDIN_FILENO, &saved) == 0) {
      // Echo goes off before the prompt shows, so nothing typed in answer is
      // ever echoed; and neither change flushes, so a line typed or pasted
      // ahead (this answer or the next) is read, not thrown away.
      struct termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
      write_all(out, p);
      std::fflush(out);
      value = read_line_from_stdin(eof);
      // Restored before check_interrupt or Abort can throw; otherwise the terminal would be left
      // without echo.
      tcsetattr(STDIN_FILENO, TCSANOW, &saved);
      // With echo off, the Enter that ended the answer did not move the cursor to a new line.
      write_all(out, "\n");
    } else {
      write_all(out, p);
      std::fflush(out);
      value = read_line_from_stdin(eof);
    }
    check_interrupt();  // Ctrl+C inside an InterruptScope ends the read early
    // Tested after the interrupt, because a read broken off by a signal also looks like the end of
    // input and would be reported as Abort.
    if (eof) {
      write_all(out, "\n");
      std::fflush(out);
      throw Abort();
    }
    // An empty answer takes the default, or asks again if there is none.
    if (!value.empty()) return value;
    if (options.default_value) return *options.default_value;
  }
}

// Accepts y, yes, n and no in any case and surrounded by spaces; an empty answer takes the default
// and anything else asks again. With abort set, "no" throws Abort, so a return means yes.
bool confirm(std::string_view text, bool default_value, bool abort, bool err) {
  std::string p = std::string(text) + (default_value ? " [Y/n]: " : " [y/N]: ");
  FILE* out = err ? stderr : stdout;
  for (;;) {
    write_all(out, p);
    std::fflush(out);
    bool eof = false;
    std::string value = text::lower(text::strip(read_line_from_stdin(eof)));
    // Has to precede the eof test, for the same reason as in prompt.
    check_interrupt();
    if (eof) {
      write_all(out, "\n");
      std::fflush(out);
      throw Abort();
    }
    bool result;
    if (value == "y" || value == "yes") result = true;
    else if (value == "n" || value == "no") result = false;
    else if (value.empty()) result = default_value;
    else {
      echo("Error: invalid input", err);
      continue;
    }
    if (abort && !result) throw Abort();
    return result;
  }
}

// ----------------------------------------------------------- interrupts ---

InterruptScope::InterruptScope() {
  if (g_scope_depth++ == 0) {
    struct sigaction sa {};
    sa.sa_handler = on_sigint;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocking reads return EINTR
    // Cleared before the handler goes in, so a Ctrl+C left over from an earlier scope does not end
    // this one.
    g_interrupted = 0;
    sigaction(SIGINT, &sa, &g_previous_action);
  }
  installed_ = true;
}

InterruptScope::~InterruptScope() {
  // The outermost scope puts back the handler that was there before and drops an interrupt that
  // nobody has picked up.
  if (installed_ && --g_scope_depth == 0) {
    sigaction(SIGINT, &g_previous_action, nullptr);
    g_interrupted = 0;
  }
}

bool interrupt_pending() { return g_interrupted != 0; }

void check_interrupt() {
  if (g_interrupted) {
    // Cleared before the throw, so one Ctrl+C gives one exception and cleanup code can call this
    // again.
    g_interrupted = 0;
    throw Interrupted();
  }
}

void sleep_for(double seconds) {
  check_interrupt();
  // Written this way round so that NaN returns too, as it fails every comparison.
  if (!(seconds > 0)) return;
  struct timespec req;
  req.tv_sec = static_cast<time_t>(seconds);
  // For 1.25 seconds this is 0.25 * 1e9 = 250000000 nanoseconds, beside 1 in tv_sec.
  req.tv_nsec = static_cast<long>((seconds - std::floor(seconds)) * 1e9);
  struct timespec rem {};
  // A signal ends nanosleep early and leaves the unslept time in rem. If it was not our interrupt,
  // the sleep goes on with that remainder, so the total stays the same.
  while (nanosleep(&req, &rem) != 0 && errno == EINTR) {
    check_interrupt();
    req = rem;
  }
  check_interrupt();
}

}  // namespace murvel::cli
