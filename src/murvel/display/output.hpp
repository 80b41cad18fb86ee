// The tool's console and message functions.
//
// Text printed through a Console may hold inline style markup:
//   [bold] [dim] [italic] [underline] [red] [green] [yellow] [blue] [cyan]
//   [magenta] [purple] [white] ... combined as in "[bold green]", a background
//   as "on red"; closed by "[/bold]" (the matching tag) or "[/]" (the last
//   open tag). "\[" is a literal "[".
// Styling becomes ANSI escapes only when the console's stream is a terminal
// and NO_COLOR is unset (and TERM is not "dumb"); otherwise the tags are
// removed. Markup never fails: a tag that names no known style ("[x]",
// "[external symlink]") or a closing tag that closes nothing is printed as
// written. Values that come from files, the network or the user must still
// pass through escape() before they are placed in a marked-up line, so that
// their brackets print as text instead of styling the line.
//
// Control characters other than newline and tab are dropped from printed
// text, so that data cannot move the cursor or restyle the terminal.
//
// Streams: console(), success() and info() write to stdout; warning() and
// error() write to stderr, so that machine output on stdout stays clean.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::output {

// Glyphs.
inline constexpr std::string_view GLINT = "\u00b7";    // "·" separator / list marker
inline constexpr std::string_view SPARK = "\u2726";    // "✦"
inline constexpr std::string_view SPARKLE = "\u2728";  // "✨"

// Escapes text for use inside markup: every "[" that could start a tag gets a
// backslash (and backslashes in front of it are doubled), so the text prints
// exactly as given.
std::string escape(std::string_view text);

// Renders markup: with `ansi` the styles become escape sequences, otherwise
// the tags are removed. Control characters are dropped either way.
std::string render(std::string_view markup, bool ansi);

// A table in the terminal renderer's style: a heavy header rule, light body
// borders, an optional title above. Cells hold markup; an absent cell is
// empty.
struct Column {
  std::string header;
  std::string style;             // applied to every cell, e.g. "bold" or "cyan"
  std::string justify = "left";  // "left", "right" or "center"
  bool no_wrap = false;
  std::optional<int> width;  // fixed width (without padding)
  std::optional<int> max_width;
};

class Table {
 public:
  Table() = default;
  explicit Table(std::string title) : title_(std::move(title)) {}

  Table& title(std::string text) {
    title_ = std::move(text);
    return *this;
  }
  Table& show_header(bool show) {
    show_header_ = show;
    return *this;
  }
  Table& header_style(std::string style) {
    header_style_ = std::move(style);
    return *this;
  }
  Table& show_lines(bool show) {
    show_lines_ = show;
    return *this;
  }
  Table& show_edge(bool show) {
    show_edge_ = show;
    return *this;
  }
  Table& borders(bool show) {
    borders_ = show;
    return *this;
  }
  Table& padding(int vertical, int horizontal) {
    pad_v_ = vertical;
    pad_h_ = horizontal;
    return *this;
  }
  Table& add_column(std::string header, Column settings = {});
  Table& add_row(std::vector<std::optional<std::string>> cells);

  std::size_t row_count() const { return rows_.size(); }
  // The rendered lines (markup already applied) for a console `width` wide.
  std::vector<std::string> render_lines(int width, bool ansi) const;

 private:
  friend struct TableLayout;
  std::string title_;
  bool show_header_ = true;
  std::string header_style_ = "bold";
  bool show_lines_ = false;
  bool show_edge_ = true;
  bool borders_ = true;
  int pad_v_ = 0;
  int pad_h_ = 1;
  std::vector<Column> columns_;
  std::vector<std::vector<std::optional<std::string>>> rows_;
};

// Markdown text to be rendered for the terminal (headings, emphasis, lists,
// code blocks, quotes, rules). Markdown text is never read as style markup.
struct Markdown {
  std::string text;
};

struct PrintOptions {
  bool markup = true;  // false: print the text as it is (still without control characters)
  std::string end = "\n";
};

class Console {
 public:
  enum class Stream { Out, Err };
  // `color` forces styling on or off; by default it follows the stream.
  explicit Console(Stream stream = Stream::Out, std::optional<bool> color = std::nullopt,
                   std::optional<int> width = std::nullopt);

  void print();  // an empty line
  void print(std::string_view text, const PrintOptions& options = {});
  void print(const Table& table);
  void print(const Markdown& markdown);
  // Clears the screen (only on a terminal).
  void clear();

  bool is_decorated() const { return color_; }
  bool is_terminal() const { return terminal_; }
  int width() const { return width_; }

  // Writes text that this module has already rendered (escape codes kept).
  void write(std::string_view data);

  // Tests: capture what would be written.
  void capture_to(std::string* sink) { sink_ = sink; }

 private:
  Stream stream_;
  bool terminal_ = false;
  bool color_ = false;
  int width_ = 80;
  std::string* sink_ = nullptr;
};

// The shared consoles (created on first use).
Console& console();
Console& err_console();
// A new console on stdout with the same behaviour as console().
Console make_console();
bool is_decorated(const Console& c);

// One message line each, with the glyph and colour of its kind.
void success(std::string_view text);
void info(std::string_view text);
void warning(std::string_view text);
void error(std::string_view text);
// A failure of a command that may be printing machine output: with `plain`
// (its --json mode) the text alone on one line of stderr, so that stdout
// carries nothing but the JSON; otherwise error() with the text escaped.
void fail_line(std::string_view text, bool plain);

// The header printed before a command's output ("setup doctor", ...).
void command_header(std::string_view title, Console* target = nullptr);

struct SectionOptions {
  std::string color = "cyan";
  bool is_markdown = false;
  bool markup = false;
};
// The body in a titled, bordered section; rendered as Markdown when
// is_markdown, with markup interpreted when markup.
void section_display(std::string_view title, std::string_view body, const SectionOptions& options = {});

// The text (markup) in a bordered panel, the title in its top border.
void panel(std::string_view text, std::string_view title = {});
void markdown(std::string_view text);
// The banner at the start of the interactive setup wizard.
void bridge_banner();

}  // namespace murvel::output
