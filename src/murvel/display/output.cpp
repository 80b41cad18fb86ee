/*
 * Turns bracketed style markup, tables and Markdown into terminal text, with ANSI escapes when the
 * console is decorated and plain otherwise. The three inputs meet in one form: spans of text with
 * a resolved style, grouped into lines, which are measured and wrapped in terminal columns before
 * render_spans writes the escape sequences. Control characters are dropped as spans are built, so
 * escapes have to be added after that step and not before. Tag recognition is shared by the markup
 * parser and escape(), which must agree on what counts as a tag. Finished text leaves through
 * Console::write, except for the plain form of fail_line, and the message helpers use two consoles
 * created on first use, one per output stream.
 */
#include "murvel/display/output.hpp"

#include <sys/ioctl.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "murvel/core/text.hpp"

#include <cmark.h>

namespace murvel::output {

namespace {

// ------------------------------------------------------------------ styles ---

enum Attr : unsigned {
  // One bit per attribute, so a Style can hold one set to switch on and another to switch off.
  kBold = 1u << 0,
  kDim = 1u << 1,
  kItalic = 1u << 2,
  kUnderline = 1u << 3,
  kBlink = 1u << 4,
  kReverse = 1u << 5,
  kConceal = 1u << 6,
  kStrike = 1u << 7,
};

// One layer of styling. An empty colour means "not set here", so the colour of the layer below
// shows through combine.
struct Style {
  unsigned on = 0;
  unsigned off = 0;  // "not bold" switches an inherited attribute off
  std::string fg;    // SGR parameters, e.g. "31" or "38;5;129"
  std::string bg;
  // Ignores `off`, which only matters while layers are combined and produces no output by itself.
  bool empty() const { return on == 0 && fg.empty() && bg.empty(); }
};

// Lays `top` over `base`: attributes switched off by `top` go first, then its own are added, and
// its colours win when set. "not bold red" over bold and dim leaves dim with colour 31. The result
// is fully resolved, so `off` is cleared.
Style combine(Style base, const Style& top) {
  base.on = (base.on & ~top.off) | top.on;
  if (!top.fg.empty()) base.fg = top.fg;
  if (!top.bg.empty()) base.bg = top.bg;
  base.off = 0;
  return base;
}

// Compares what would be printed and leaves `off` out. Span merging and the glyph style table rely
// on this.
bool operator==(const Style& a, const Style& b) { return a.on == b.on && a.fg == b.fg && a.bg == b.bg; }

// Joins attributes and colours into one sequence: bold with colour 31 gives ESC[1;31m. An empty
// style gives no sequence at all, because ESC[m would act as a reset.
std::string sgr(const Style& s) {
  static constexpr std::pair<unsigned, const char*> codes[] = {{kBold, "1"},      {kDim, "2"},   {kItalic, "3"},
                                                               {kUnderline, "4"}, {kBlink, "5"}, {kReverse, "7"},
                                                               {kConceal, "8"},   {kStrike, "9"}};
  std::string params;
  auto add = [&](const std::string& p) {
    if (!params.empty()) params += ';';
    params += p;
  };
  for (auto& [bit, code] : codes)
    if (s.on & bit) add(code);
  if (!s.fg.empty()) add(s.fg);
  if (!s.bg.empty()) add(s.bg);
  return params.empty() ? std::string() : "\033[" + params + "m";
}

// Words are compared exactly, in lower case. The bit comes back as an int, and callers cast it to
// unsigned before using it as a mask.
std::optional<int> attr_bit(std::string_view w) {
  static constexpr std::pair<std::string_view, unsigned> names[] = {{"bold", kBold},
                                                                    {"b", kBold},
                                                                    {"dim", kDim},
                                                                    {"d", kDim},
                                                                    {"italic", kItalic},
                                                                    {"i", kItalic},
                                                                    {"underline", kUnderline},
                                                                    {"u", kUnderline},
                                                                    {"blink", kBlink},
                                                                    {"reverse", kReverse},
                                                                    {"r", kReverse},
                                                                    {"conceal", kConceal},
                                                                    {"strike", kStrike},
                                                                    {"s", kStrike}};
  for (auto& [n, bit] : names)
    if (n == w) return static_cast<int>(bit);
  return std::nullopt;
}

// Colour name -> foreground SGR parameters; the background adds 10 to the
// basic codes.
std::optional<std::string> color_code(std::string_view w, bool background) {
  // Red is 31 as foreground and 41 as background; bright_red goes from 91 to 101 by the same step.
  static constexpr std::pair<std::string_view, int> basic[] = {
      {"black", 30},          {"red", 31},          {"green", 32},         {"yellow", 33},
      {"blue", 34},           {"magenta", 35},      {"cyan", 36},          {"white", 37},
      {"default", 39},        {"bright_black", 90}, {"grey", 90},          {"gray", 90},
      {"bright_red", 91},     {"bright_green", 92}, {"bright_yellow", 93}, {"bright_blue", 94},
      {"bright_magenta", 95}, {"bright_cyan", 96},  {"bright_white", 97}};
  for (auto& [n, code] : basic)
    if (n == w) return std::to_string(code + (background ? 10 : 0));
  // These are indexes into the 256-colour palette, where the background differs by its prefix and
  // not by an added 10.
  static constexpr std::pair<std::string_view, int> extended[] = {
      {"purple", 129}, {"orange", 214}, {"orange1", 214}, {"pink", 218}, {"dark_orange", 208}};
  for (auto& [n, code] : extended)
    if (n == w) return std::string(background ? "48;5;" : "38;5;") + std::to_string(code);
  if (w.size() == 7 && w[0] == '#') {
    // Exactly six hex digits: strtol alone would also take a sign.
    for (char ch : w.substr(1))
      if (!std::isxdigit(static_cast<unsigned char>(ch))) return std::nullopt;
    // Two digits per channel, at offsets 1, 3 and 5: "#ff8000" gives 255, 128 and 0, so the
    // foreground code is "38;2;255;128;0".
    int rgb[3];
    for (int k = 0; k < 3; ++k)
      rgb[k] = static_cast<int>(std::strtol(std::string(w.substr(1 + 2 * k, 2)).c_str(), nullptr, 16));
    return std::string(background ? "48;2;" : "38;2;") + std::to_string(rgb[0]) + ";" + std::to_string(rgb[1]) + ";" +
           std::to_string(rgb[2]);
  }
  return std::nullopt;
}

// Parses a style definition such as "bold green" or "dim on red"; nothing when
// any word is unknown.
std::optional<Style> parse_style(std::string_view def) {
  std::vector<std::string> words = text::split_ws(def);
  if (words.empty()) return std::nullopt;
  Style s;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // The word after "on" must be a colour; an attribute there, or nothing, rejects the whole
    // definition.
    if (w == "on") {
      if (i + 1 >= words.size()) return std::nullopt;
      auto c = color_code(words[++i], true);
      if (!c) return std::nullopt;
      s.bg = *c;
    } else if (w == "not") {
      if (i + 1 >= words.size()) return std::nullopt;
      auto bit = attr_bit(words[++i]);
      if (!bit) return std::nullopt;
      // Recorded in `off` for the layers below and removed from `on` for this definition, so the
      // later word wins: "bold not bold" ends without bold. In "not bold bold" the bit is in both
      // sets, and combine adds `on` last, so bold stays.
      s.off |= static_cast<unsigned>(*bit);
      s.on &= ~static_cast<unsigned>(*bit);
    } else if (auto bit = attr_bit(w)) {
      s.on |= static_cast<unsigned>(*bit);
    } else if (auto c = color_code(w, false)) {
      s.fg = *c;
    } else {
      return std::nullopt;
    }
  }
  return s;
}

// ----------------------------------------------------------------- markup ---

struct Span {
  // Text of one uniform style. The style is complete, not relative to the neighbouring spans, so
  // spans can be cut, moved or printed independently.
  std::string text;
  Style style;
};
using Line = std::vector<Span>;

// Drops C0 controls except tab and newline, DEL and C1 controls.
std::string sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; without the cast, bytes of 0x80 and above would compare as
    // negative and be dropped as controls.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 && c != '\n' && c != '\t') continue;
    if (c == 0x7F) continue;
    // In UTF-8 the C1 controls are the pairs C2 80 to C2 9F. Only the pair is tested, because a
    // byte in that range is also an ordinary continuation byte: the em dash is E2 80 94.
    if (c == 0xC2 && i + 1 < s.size()) {
      unsigned char d = static_cast<unsigned char>(s[i + 1]);
      if (d >= 0x80 && d <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

// Gateway for text into spans: it sanitizes, drops what is then empty, and extends the last span
// when the style is equal. Merging keeps the output from repeating escape sequences between
// neighbours that look the same.
void add_span(std::vector<Span>& spans, std::string_view text, const Style& style) {
  if (text.empty()) return;
  std::string clean = sanitize(text);
  if (clean.empty()) return;
  if (!spans.empty() && spans.back().style == style) spans.back().text += clean;
  else spans.push_back({std::move(clean), style});
}

// Only lower-case letters and three signs can open a tag, so "[1]", "[Note]" and "[ ]" stay text
// without escaping.
bool tag_start_char(char c) { return (c >= 'a' && c <= 'z') || c == '#' || c == '/' || c == '@'; }

// Finds the next tag candidate "[x...]" (x in a-z # / @, no "[" inside) at
// or after `from`; returns its start and end (one past "]").
bool find_tag(std::string_view s, std::size_t from, std::size_t& start, std::size_t& end) {
  // A candidate interrupted by another "[" is given up and the search moves on: in "a [x [red]"
  // the bracket at 2 is skipped and the result is start 5, end 10.
  for (std::size_t i = s.find('[', from); i != std::string_view::npos; i = s.find('[', i + 1)) {
    if (i + 1 >= s.size() || !tag_start_char(s[i + 1])) continue;
    std::size_t j = s.find_first_of("[]", i + 1);
    // No bracket of either kind remains, so no later candidate could be closed either.
    if (j == std::string_view::npos) return false;
    if (s[j] == '[') continue;
    start = i;
    end = j + 1;
    return true;
  }
  return false;
}

// Lets a closing tag match its opening tag despite differences in case or spacing, since both
// names are stored and compared in this form.
std::string normalize_tag(std::string_view t) { return text::join(text::split_ws(text::lower(t)), " "); }

// Walks the text from tag to tag, keeping a stack of open styles and emitting the text between
// tags in their combination. Tags that mean nothing here are kept as text. A short word such as
// "[i]" or "[d]" is a valid style, however, so foreign values must go through escape() first.
std::vector<Span> parse_markup(std::string_view s, const Style& base = {}) {
  std::vector<Span> spans;
  std::vector<std::pair<std::string, Style>> stack;
  // Combined afresh from `base` each time, because a closing tag may remove a layer from the
  // middle of the stack and a running style could not be undone.
  auto current = [&] {
    Style st = base;
    for (auto& [name, style] : stack) st = combine(st, style);
    return st;
  };
  std::size_t pos = 0, start = 0, end = 0;
  while (find_tag(s, pos, start, end)) {
    // Counts the backslashes directly before the bracket, but not past `pos`, so characters of the
    // previous tag are never counted.
    std::size_t bs = start;
    while (bs > pos && s[bs - 1] == '\\') --bs;
    std::size_t backslashes = start - bs;
    add_span(spans, s.substr(pos, bs - pos), current());
    // Each pair stands for one backslash and an odd one left over makes the tag literal: three
    // backslashes before "[red]" print one backslash and then "[red]" as text.
    add_span(spans, std::string(backslashes / 2, '\\'), current());
    std::string_view tag = s.substr(start + 1, end - start - 2);
    pos = end;
    if (backslashes % 2 == 1) {
      add_span(spans, s.substr(start, end - start), current());
      continue;
    }
    // The tag has at least one character, as find_tag insists on a valid start character after the
    // bracket.
    if (tag[0] == '/') {
      std::string name = normalize_tag(tag.substr(1));
      bool closed = false;
      if (name.empty()) {
        if (!stack.empty()) {
          stack.pop_back();
          closed = true;
        }
      } else {
        // Closes the innermost tag of that name even if others were opened later: after
        // "[bold][red]x[/bold]y" the y is still red. The countdown form of the loop is needed
        // because k is unsigned.
        for (std::size_t k = stack.size(); k-- > 0;) {
          if (stack[k].first == name) {
            stack.erase(stack.begin() + static_cast<std::ptrdiff_t>(k));
            closed = true;
            break;
          }
        }
      }
      // A closing tag with nothing to close is shown as written.
      if (!closed) add_span(spans, s.substr(start, end - start), current());
      continue;
    }
    if (auto style = parse_style(tag)) {
      stack.emplace_back(normalize_tag(tag), *style);
    } else {
      add_span(spans, s.substr(start, end - start), current());
    }
  }
  add_span(spans, s.substr(pos), current());
  return spans;
}

// Makes spans without reading tags, so brackets in the text stay visible.
std::vector<Span> plain_spans(std::string_view s, const Style& style = {}) {
  std::vector<Span> spans;
  add_span(spans, s, style);
  return spans;
}

// Closes each styled span with a full reset, so no style carries over into the text that follows.
// Without ansi only the text remains.
std::string render_spans(const std::vector<Span>& spans, bool ansi) {
  std::string out;
  for (const auto& sp : spans) {
    if (ansi && !sp.style.empty()) {
      out += sgr(sp.style);
      out += sp.text;
      out += "\033[0m";
    } else {
      out += sp.text;
    }
  }
  return out;
}

// ------------------------------------------------------------------ width ---

struct Glyph {
  // The bytes of one code point, or one invalid byte, with its width in terminal columns. Wrapping
  // works on these so that it can't split a UTF-8 sequence.
  std::string bytes;
  int width;
  std::size_t style;  // index into the style table
};

// Tabs count as 4 columns wherever they stand, matching the four spaces to_glyphs puts in their
// place. Zero-width characters give 0, and so would a negative result.
int char_width(char32_t cp) {
  if (cp == '\t') return 4;
  int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  return w < 0 ? 0 : w;
}

// Equal styles share one entry of `styles`, so a glyph carries just an index. The caller must keep
// the table as long as the glyphs.
std::vector<Glyph> to_glyphs(const Line& line, std::vector<Style>& styles) {
  std::vector<Glyph> out;
  for (const auto& sp : line) {
    std::size_t idx = styles.size();
    for (std::size_t k = 0; k < styles.size(); ++k)
      if (styles[k] == sp.style) {
        idx = k;
        break;
      }
    if (idx == styles.size()) styles.push_back(sp.style);
    const std::string& t = sp.text;
    for (std::size_t i = 0; i < t.size();) {
      utf8proc_int32_t cp = 0;
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(t.data() + i),
                                static_cast<utf8proc_ssize_t>(t.size() - i), &cp);
      // An invalid byte is kept as a glyph of width 1, and stepping by one byte keeps the loop
      // moving.
      if (n <= 0) {
        out.push_back({std::string(1, t[i]), 1, idx});
        ++i;
        continue;
      }
      // The four spaces form a single glyph, which wrap_line does not regard as a space, so a line
      // is not broken at a tab.
      if (cp == '\t') out.push_back({"    ", 4, idx});
      else out.push_back({t.substr(i, static_cast<std::size_t>(n)), char_width(static_cast<char32_t>(cp)), idx});
      i += static_cast<std::size_t>(n);
    }
  }
  return out;
}

// Must count as to_glyphs does, 1 for an invalid byte and 4 for a tab; otherwise padding and
// wrapping would disagree and borders would shift.
int line_width(const Line& line) {
  int w = 0;
  for (const auto& sp : line) {
    for (std::size_t i = 0; i < sp.text.size();) {
      utf8proc_int32_t cp = 0;
      auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(sp.text.data() + i),
                                static_cast<utf8proc_ssize_t>(sp.text.size() - i), &cp);
      if (n <= 0) {
        ++w;
        ++i;
        continue;
      }
      w += char_width(static_cast<char32_t>(cp));
      i += static_cast<std::size_t>(n);
    }
  }
  return w;
}

int text_width(std::string_view s) { return line_width(plain_spans(s)); }

std::vector<Line> split_lines(const std::vector<Span>& spans) {
  // Starts with one line, so the result is never empty. Newlines separate lines rather than end
  // them: "a\n" gives "a" and an empty line.
  std::vector<Line> lines(1);
  for (const auto& sp : spans) {
    std::size_t start = 0;
    for (;;) {
      std::size_t nl = sp.text.find('\n', start);
      std::string piece = sp.text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!piece.empty()) lines.back().push_back({piece, sp.style});
      if (nl == std::string::npos) break;
      lines.emplace_back();
      start = nl + 1;
    }
  }
  return lines;
}

// Word-wraps one line to `width` columns; words longer than a line are cut.
std::vector<Line> wrap_line(const Line& line, int width) {
  // Greedy: the line is taken as alternating runs of spaces and non-spaces, and a word goes on the
  // current line if it still fits. At width 7, "foo bar baz" gives "foo bar" and "baz". A width
  // below 1 is raised to 1.
  if (width < 1) width = 1;
  std::vector<Style> styles;
  std::vector<Glyph> g = to_glyphs(line, styles);
  std::vector<Line> out;
  std::size_t n = g.size(), i = 0;
  auto is_space = [&](std::size_t k) { return g[k].bytes == " "; };
  std::vector<std::size_t> cur;  // glyph indices of the line being built
  int cur_w = 0;
  // Ends the current line: trims the spaces at its end, then joins neighbouring glyphs of equal
  // style back into spans.
  auto flush = [&] {
    while (!cur.empty() && is_space(cur.back())) {
      cur_w -= g[cur.back()].width;
      cur.pop_back();
    }
    Line l;
    for (std::size_t k : cur) {
      const Style& st = styles[g[k].style];
      if (!l.empty() && l.back().style == st) l.back().text += g[k].bytes;
      else l.push_back({g[k].bytes, st});
    }
    out.push_back(std::move(l));
    cur.clear();
    cur_w = 0;
  };
  bool any = false;
  while (i < n) {
    std::size_t j = i;
    bool space = is_space(i);
    int w = 0;
    while (j < n && is_space(j) == space) w += g[j++].width;
    if (space) {
      if (!cur.empty() || !any) {
        for (std::size_t k = i; k < j; ++k) cur.push_back(k);
        // Spaces may carry the line past the width without a break, because flush trims them if
        // the next word does not fit.
        cur_w += w;
      }
    } else if (cur_w + w <= width) {
      for (std::size_t k = i; k < j; ++k) cur.push_back(k);
      cur_w += w;
    } else if (w <= width) {
      flush();
      for (std::size_t k = i; k < j; ++k) cur.push_back(k);
      cur_w = w;
    } else {
      // A word wider than a whole line starts in the room left on the current one and is cut by
      // glyph: at width 4, "a bcdefg" gives "a bc" and "defg". The test for an empty line stops a
      // glyph wider than the width from producing blank lines.
      for (std::size_t k = i; k < j; ++k) {
        if (cur_w + g[k].width > width && !cur.empty()) flush();
        cur.push_back(k);
        cur_w += g[k].width;
      }
    }
    any = true;
    i = j;
  }
  // Empty input still gives one empty line, which callers that take the first line rely on.
  if (!cur.empty() || out.empty()) flush();
  return out;
}

std::vector<Line> wrap_lines(const std::vector<Span>& spans, int width) {
  std::vector<Line> out;
  for (auto& l : split_lines(spans)) {
    if (l.empty()) {
      out.emplace_back();
      continue;
    }
    for (auto& w : wrap_line(l, width)) out.push_back(std::move(w));
  }
  return out;
}

// Joins the spans first, since a word may change style halfway through. Only spaces separate
// words, as in wrap_line.
int longest_word(const Line& line) {
  std::string plain;
  for (auto& sp : line) plain += sp.text;
  int best = 0;
  for (auto& w : text::split(plain, " ")) best = std::max(best, text_width(w));
  return best;
}

Line pad(Line line, int width, std::string_view justify, const Style& fill = {}) {
  int w = line_width(line);
  int extra = std::max(width - w, 0);
  // When centring, an odd column goes to the right: 5 extra columns split into 2 and 3. A line
  // already wider than `width` passes unchanged.
  int left = justify == "right" ? extra : justify == "center" ? extra / 2 : 0;
  int right = extra - left;
  Line out;
  if (left > 0) out.push_back({std::string(left, ' '), fill});
  for (auto& sp : line) out.push_back(std::move(sp));
  if (right > 0) out.push_back({std::string(right, ' '), fill});
  return out;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// An unknown definition counts as no style, so a mistyped name costs the styling and not the
// output.
Style style_or_empty(std::string_view def) {
  if (def.empty()) return {};
  auto s = parse_style(def);
  return s ? *s : Style{};
}

}  // namespace

// Keeps the layout in terms of Line, a type local to this source, while Table::render_lines hands
// out strings.
struct TableLayout {
  static std::vector<Line> lines(const Table& t, int width);
};

namespace {

// ---------------------------------------------------------------- markdown ---

// Markdown is parsed by cmark (CommonMark) and its tree is drawn as styled
// spans. Text nodes become spans as they stand, so nothing in a document is
// ever read as console markup.

struct MdRenderer {
  // The full width available, with indents included; each block subtracts its own indent.
  int width;
  std::vector<Line> out;

  void blank() {
    // Adds a separator only after a line with content. Blocks leave an empty line behind them, so
    // one that asks for a gap before itself does not double it.
    if (!out.empty() && !out.back().empty()) out.emplace_back();
  }

  // The inline content of a block as spans.
  void inlines(cmark_node* node, const Style& style, std::vector<Span>& spans) {
    // Recurses through nested inline nodes, combining styles on the way down, so emphasis within
    // strong text becomes bold and italic.
    for (cmark_node* child = cmark_node_first_child(node); child; child = cmark_node_next(child)) {
      switch (cmark_node_get_type(child)) {
        case CMARK_NODE_TEXT:
        case CMARK_NODE_HTML_INLINE:
          add_span(spans, sanitize(cmark_node_get_literal(child)), style);
          break;
        case CMARK_NODE_CODE:
          add_span(spans, sanitize(cmark_node_get_literal(child)), combine(style, style_or_empty("bold cyan")));
          break;
        case CMARK_NODE_SOFTBREAK:
          // A line break in the source is only a space here, as the paragraph is wrapped again to
          // the console's width; a hard break becomes a newline, which wrap_lines honours.
          add_span(spans, " ", style);
          break;
        case CMARK_NODE_LINEBREAK:
          add_span(spans, "\n", style);
          break;
        case CMARK_NODE_EMPH:
          inlines(child, combine(style, style_or_empty("italic")), spans);
          break;
        case CMARK_NODE_STRONG:
          inlines(child, combine(style, style_or_empty("bold")), spans);
          break;
        case CMARK_NODE_LINK:
          // Prints the link's text but not its target.
          inlines(child, combine(style, style_or_empty("underline")), spans);
          break;
        case CMARK_NODE_IMAGE:
          inlines(child, style, spans);
          break;
        default:
          inlines(child, style, spans);
          break;
      }
    }
  }

  // Wrapped lines of `spans`, the first prefixed by `first_prefix` and the
  // others indented to the same width.
  void emit(const std::vector<Span>& spans, int indent, const std::string& first_prefix,
            const Style& prefix_style = {}) {
    // At least 10 columns are kept for text, so deep nesting may run past the width instead of
    // shrinking to single letters.
    auto wrapped = wrap_lines(spans, std::max(width - indent, 10));
    if (wrapped.empty()) wrapped.emplace_back();
    for (std::size_t k = 0; k < wrapped.size(); ++k) {
      Line l;
      std::string prefix = k == 0 ? first_prefix : std::string(static_cast<std::size_t>(indent), ' ');
      if (!prefix.empty()) l.push_back({prefix, k == 0 ? prefix_style : Style{}});
      for (auto& sp : wrapped[k]) l.push_back(sp);
      out.push_back(std::move(l));
    }
  }

  void block(cmark_node* node, int indent) {
    const std::string pad(static_cast<std::size_t>(indent), ' ');
    switch (cmark_node_get_type(node)) {
      case CMARK_NODE_DOCUMENT:
        for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) block(c, indent);
        break;
      case CMARK_NODE_HEADING: {
        blank();
        int level = cmark_node_get_heading_level(node);
        std::vector<Span> spans;
        inlines(node, style_or_empty(level <= 2 ? "bold underline" : level == 3 ? "bold" : "italic"), spans);
        emit(spans, indent, pad);
        out.emplace_back();
        break;
      }
      case CMARK_NODE_PARAGRAPH: {
        std::vector<Span> spans;
        inlines(node, {}, spans);
        emit(spans, indent, pad);
        // Paragraphs of a tight list stay together.
        cmark_node* parent = cmark_node_parent(node);
        // The list that knows about tightness is the grandparent: paragraph, item, list.
        bool tight_item = parent && cmark_node_get_type(parent) == CMARK_NODE_ITEM &&
                          cmark_node_get_list_tight(cmark_node_parent(parent));
        if (!tight_item) out.emplace_back();
        break;
      }
      case CMARK_NODE_LIST: {
        blank();
        bool ordered = cmark_node_get_list_type(node) == CMARK_ORDERED_LIST;
        int number = cmark_node_get_list_start(node);
        for (cmark_node* item = cmark_node_first_child(node); item; item = cmark_node_next(item), ++number) {
          std::string marker = ordered ? std::to_string(number) + "." : "\u2022";
          std::string prefix = pad + " " + marker + " ";
          // The item's content is indented by the width of its own marker: " 1. " takes 4 columns
          // at the top level and " 10. " takes 5.
          int inner = text_width(prefix);
          // Remembers where this item's output begins, since the marker is put in only after its
          // blocks have been drawn.
          std::size_t first = out.size();
          for (cmark_node* c = cmark_node_first_child(item); c; c = cmark_node_next(c)) block(c, inner);
          if (first == out.size()) out.emplace_back();
          // The item's first line carries the marker in place of its indent.
          Line& head = out[first];
          // emit keeps the indent in a span of its own, which lets it be removed whole and
          // replaced by a marker of the same width.
          if (!head.empty() && head.front().text == std::string(static_cast<std::size_t>(inner), ' ')) {
            head.erase(head.begin());
          }
          head.insert(head.begin(), Span{prefix, style_or_empty("bold")});
        }
        out.emplace_back();
        break;
      }
      case CMARK_NODE_CODE_BLOCK: {
        blank();
        std::string code = cmark_node_get_literal(node);
        // cmark ends the code with a newline, which the split below would turn into an extra empty
        // line.
        if (!code.empty() && code.back() == '\n') code.pop_back();
        for (const auto& line : text::split(code, "\n")) out.push_back({{pad + "    " + sanitize(line), Style{}}});
        out.emplace_back();
        break;
      }
      case CMARK_NODE_BLOCK_QUOTE: {
        blank();
        std::vector<Span> spans;
        for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) {
          if (!spans.empty()) add_span(spans, "\n", {});
          inlines(c, style_or_empty("italic"), spans);
        }
        // The 2 columns subtracted are those of the bar and the space after it, which is repeated
        // on each wrapped line.
        for (auto& w : wrap_lines(spans, std::max(width - indent - 2, 10))) {
          Line l;
          l.push_back({pad + "\u258c ", style_or_empty("dim")});
          for (auto& sp : w) l.push_back(sp);
          out.push_back(std::move(l));
        }
        out.emplace_back();
        break;
      }
      case CMARK_NODE_THEMATIC_BREAK:
        blank();
        out.push_back({{pad + repeat("\u2500", std::max(width - indent, 1)), style_or_empty("dim")}});
        out.emplace_back();
        break;
      case CMARK_NODE_HTML_BLOCK: {
        std::string html = cmark_node_get_literal(node);
        // HTML is not interpreted; its source lines are shown as text.
        for (const auto& line : text::splitlines(html)) out.push_back({{pad + sanitize(line), Style{}}});
        out.emplace_back();
        break;
      }
      default:
        for (cmark_node* c = cmark_node_first_child(node); c; c = cmark_node_next(c)) block(c, indent);
        break;
    }
  }
};

std::vector<Line> render_markdown(std::string_view md, int width) {
  MdRenderer renderer{width, {}};
  cmark_node* doc = cmark_parse_document(md.data(), md.size(), CMARK_OPT_DEFAULT);
  if (doc) {
    renderer.block(doc, 0);
    // The tree belongs to this function. It can be freed here because the spans hold copies of the
    // node texts.
    cmark_node_free(doc);
  }
  while (!renderer.out.empty() && renderer.out.back().empty()) renderer.out.pop_back();
  // The move is needed: returning a member of a local object would copy it.
  return std::move(renderer.out);
}

// ------------------------------------------------------------------- panel ---

std::vector<std::string> render_panel(const std::vector<Line>& body, const std::vector<Span>& title, int width,
                                      const Style& border, bool ansi) {
  // The sides take 4 columns, a border and a space each, so the smallest panel leaves 4 for
  // content.
  width = std::max(width, 8);
  int inner = width - 4;
  std::vector<std::string> out;
  auto b = [&](const std::string& s) { return render_spans({{s, border}}, ansi); };
  int title_w = line_width(title);
  // The title needs a space and at least one dash on each side; if it does not fit, the top border
  // is drawn without it. At width 20, a title of 5 leaves 11 dashes, 5 to its left and 6 to its
  // right.
  if (title_w > 0 && title_w + 4 <= width - 2) {
    int fill = width - 2 - title_w - 2;
    int left = fill / 2, right = fill - left;
    out.push_back(b("\u256d" + repeat("\u2500", left) + " ") + render_spans(title, ansi) +
                  b(" " + repeat("\u2500", right) + "\u256e"));
  } else {
    out.push_back(b("\u256d" + repeat("\u2500", width - 2) + "\u256e"));
  }
  for (const auto& line : body) {
    // Lines that already fit pass through unchanged, and an empty one still yields a row, so blank
    // lines keep their side borders.
    for (auto& w : wrap_line(line, inner)) {
      Line padded = pad(w, inner, "left");
      out.push_back(b("\u2502") + " " + render_spans(padded, ansi) + " " + b("\u2502"));
    }
  }
  out.push_back(b("\u2570" + repeat("\u2500", width - 2) + "\u256f"));
  return out;
}

int terminal_width(int fd) {
  // COLUMNS overrides the terminal, but only as a whole number from 1 to 9999; "120x" or an empty
  // value is ignored. The terminal is asked next, and 80 is the fallback for pipes and files.
  if (const char* c = std::getenv("COLUMNS")) {
    char* end = nullptr;
    long v = std::strtol(c, &end, 10);
    if (end && *end == '\0' && v > 0 && v < 10000) return static_cast<int>(v);
  }
  struct winsize ws {};
  if (ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

bool color_allowed() {
  const char* no_color = std::getenv("NO_COLOR");
  // A non-empty NO_COLOR switches colour off whatever it says, "0" included.
  if (no_color && *no_color) return false;
  const char* term = std::getenv("TERM");
  return !(term && std::strcmp(term, "dumb") == 0);
}

}  // namespace

// ===================================================================== API ===

std::string escape(std::string_view s) {
  // The inverse of parse_markup, built on the same find_tag: k backslashes before a tag become 2k
  // + 1, which the parser reads as k backslashes and a literal tag. One backslash before "[red]"
  // thus becomes three. Text that find_tag does not see as a tag is copied unchanged.
  std::string out;
  std::size_t pos = 0, start = 0, end = 0;
  while (find_tag(s, pos, start, end)) {
    std::size_t bs = start;
    while (bs > pos && s[bs - 1] == '\\') --bs;
    out.append(s.substr(pos, bs - pos));
    out.append(2 * (start - bs), '\\');
    out += '\\';
    out.append(s.substr(start, end - start));
    pos = end;
  }
  out.append(s.substr(pos));
  // Backslashes at the end would escape a tag that follows the value.
  std::size_t trailing = 0;
  while (trailing < out.size() && out[out.size() - 1 - trailing] == '\\') ++trailing;
  // Doubling keeps the count even, so the tag after a value such as a path ending in a backslash
  // still works.
  if (trailing > 0) out.append(trailing, '\\');
  return out;
}

std::string render(std::string_view markup, bool ansi) { return render_spans(parse_markup(markup), ansi); }

// ------------------------------------------------------------------- Table ---

Table& Table::add_column(std::string header, Column settings) {
  // The separate argument replaces a header already present in `settings`.
  settings.header = std::move(header);
  columns_.push_back(std::move(settings));
  return *this;
}

Table& Table::add_row(std::vector<std::optional<std::string>> cells) {
  // Rows may differ in length from the column list: the layout fills missing cells with blanks and
  // ignores surplus ones.
  rows_.push_back(std::move(cells));
  return *this;
}

std::vector<std::string> Table::render_lines(int width, bool ansi) const {
  std::vector<std::string> out;
  for (const auto& l : TableLayout::lines(*this, width)) out.push_back(render_spans(l, ansi));
  return out;
}

// Works in stages that depend on each other: parse the cells, measure the columns, shrink them to
// fit, then emit rows and rules. `widths` must be final before the first rule is drawn, as rules,
// padding and title all derive from it.
std::vector<Line> TableLayout::lines(const Table& t, int width) {
  std::vector<Line> out;
  const auto& columns = t.columns_;
  std::size_t n = columns.size();
  if (n == 0) return out;
  Style head_style = style_or_empty(t.header_style_);
  int pad_h = std::max(t.pad_h_, 0), pad_v = std::max(t.pad_v_, 0);

  auto cell_lines = [&](const std::optional<std::string>& cell, const Style& base) {
    // An absent cell counts as one empty line, so that it still takes up its column.
    if (!cell) return std::vector<Line>{Line{}};
    return split_lines(parse_markup(*cell, base));
  };
  std::vector<std::vector<Line>> header(n);
  for (std::size_t c = 0; c < n; ++c)
    header[c] = cell_lines(columns[c].header, combine(style_or_empty(columns[c].style), head_style));
  std::vector<std::vector<std::vector<Line>>> body;
  for (const auto& row : t.rows_) {
    std::vector<std::vector<Line>> cells(n);
    for (std::size_t c = 0; c < n; ++c)
      cells[c] = cell_lines(c < row.size() ? row[c] : std::nullopt, style_or_empty(columns[c].style));
    body.push_back(std::move(cells));
  }

  // Natural and minimum widths.
  std::vector<int> widths(n, 0), minimum(n, 1);
  for (std::size_t c = 0; c < n; ++c) {
    auto measure = [&](const std::vector<Line>& lines) {
      for (const auto& l : lines) {
        widths[c] = std::max(widths[c], line_width(l));
        // `minimum` is the width a column can shrink to without cutting a word; for a no_wrap
        // column that is its longest line.
        minimum[c] = std::max(minimum[c], columns[c].no_wrap ? line_width(l) : longest_word(l));
      }
    };
    if (t.show_header_) measure(header[c]);
    for (const auto& row : body) measure(row[c]);
    // A fixed width overrides what was measured, even when the content is wider.
    if (columns[c].width) widths[c] = minimum[c] = *columns[c].width;
    if (columns[c].max_width) {
      widths[c] = std::min(widths[c], *columns[c].max_width);
      // Keeps the minimum from exceeding the capped width.
      minimum[c] = std::min(minimum[c], widths[c]);
    }
  }
  bool edge = t.borders_ && t.show_edge_;
  // The columns that hold no content: three columns with padding 1, borders and an edge need 6 for
  // padding, 2 for inner bars and 2 for the edge, 10 in all.
  int chrome = static_cast<int>(n) * 2 * pad_h + (t.borders_ ? static_cast<int>(n) - 1 : 0) + (edge ? 2 : 0);
  auto total = [&] {
    int sum = chrome;
    for (int w : widths) sum += w;
    return sum;
  };
  // Shrink the widest wrappable columns until the table fits; below the
  // longest word only when nothing else helps.
  for (int pass = 0; pass < 2 && total() > width; ++pass) {
    // Takes one column of width at a time from the widest candidate, the first on a tie: 10 and 6
    // reduced by 5 end as 5 and 6. The first pass stops at `minimum`, the second at 1.
    while (total() > width) {
      int best = -1;
      for (std::size_t c = 0; c < n; ++c) {
        if (columns[c].no_wrap || columns[c].width) continue;
        int floor = pass == 0 ? minimum[c] : 1;
        if (widths[c] <= floor) continue;
        if (best < 0 || widths[c] > widths[static_cast<std::size_t>(best)]) best = static_cast<int>(c);
      }
      // Only fixed, no_wrap or fully shrunk columns remain, so the table stays wider than asked.
      if (best < 0) break;
      --widths[static_cast<std::size_t>(best)];
    }
  }

  std::string padding(static_cast<std::size_t>(pad_h), ' ');
  auto rule = [&](const char* left, const char* fill, const char* mid, const char* right) {
    std::string s = edge ? left : "";
    for (std::size_t c = 0; c < n; ++c) {
      if (c > 0) s += mid;
      // Covers the cell and its padding on both sides, which keeps the junctions in line with the
      // bars of emit_row.
      s += repeat(fill, widths[c] + 2 * pad_h);
    }
    if (edge) s += right;
    return Line{{s, Style{}}};
  };
  auto emit_row = [&](const std::vector<std::vector<Line>>& cells, const char* vbar) {
    std::vector<std::vector<Line>> wrapped(n);
    std::size_t height = 0;
    for (std::size_t c = 0; c < n; ++c) {
      for (const auto& l : cells[c]) {
        if (line_width(l) <= widths[c]) wrapped[c].push_back(l);
        else if (columns[c].no_wrap) wrapped[c].push_back(wrap_line(l, widths[c]).front());  // cut
        else
          for (auto& w : wrap_line(l, widths[c])) wrapped[c].push_back(std::move(w));
      }
      // The tallest cell sets the height of the row; shorter ones are filled with blank lines
      // below.
      height = std::max(height, wrapped[c].size());
    }
    height += static_cast<std::size_t>(2 * pad_v);
    for (std::size_t r = 0; r < height; ++r) {
      Line line;
      if (edge) line.push_back({vbar, Style{}});
      for (std::size_t c = 0; c < n; ++c) {
        if (c > 0 && t.borders_) line.push_back({vbar, Style{}});
        // In the top padding rows this subtraction wraps around, as both values are unsigned.
        // `inside` therefore tests r first and reads idx only when it is valid.
        std::size_t idx = r - static_cast<std::size_t>(pad_v);
        bool inside = r >= static_cast<std::size_t>(pad_v) && idx < wrapped[c].size();
        Line content = inside ? wrapped[c][idx] : Line{};
        if (!padding.empty()) line.push_back({padding, Style{}});
        for (auto& sp : pad(content, widths[c], columns[c].justify)) line.push_back(std::move(sp));
        if (!padding.empty()) line.push_back({padding, Style{}});
      }
      if (edge) line.push_back({vbar, Style{}});
      if (!t.borders_) {
        // Borderless rows carry no trailing blanks.
        while (!line.empty()) {
          std::string& last = line.back().text;
          std::size_t keep = last.find_last_not_of(' ');
          // A span of blanks only is removed and the search goes on in the one before it, since
          // padding and column fill are often separate spans.
          if (keep == std::string::npos) {
            line.pop_back();
            continue;
          }
          last.resize(keep + 1);
          break;
        }
      }
      out.push_back(std::move(line));
    }
  };

  int table_width = total();
  if (!t.title_.empty()) {
    // The title is wrapped and centred over the table as laid out, not over the console.
    for (auto& l : wrap_lines(parse_markup(t.title_, style_or_empty("italic")), std::max(table_width, 1)))
      out.push_back(pad(l, table_width, "center"));
  }
  if (t.borders_) {
    if (edge)
      out.push_back(t.show_header_ ? rule("\u250f", "\u2501", "\u2533", "\u2513")
                                   : rule("\u250c", "\u2500", "\u252c", "\u2510"));
    if (t.show_header_) {
      emit_row(header, "\u2503");
      // Joins the heavy lines of the header to the light ones of the body; a table without a
      // header starts with a light edge instead.
      out.push_back(rule("\u2521", "\u2501", "\u2547", "\u2529"));
    }
    for (std::size_t r = 0; r < body.size(); ++r) {
      if (r > 0 && t.show_lines_) out.push_back(rule("\u251c", "\u2500", "\u253c", "\u2524"));
      emit_row(body[r], "\u2502");
    }
    if (edge) out.push_back(rule("\u2514", "\u2500", "\u2534", "\u2518"));
  } else {
    if (t.show_header_) emit_row(header, "");
    for (const auto& row : body) emit_row(row, "");
  }
  return out;
}

// ----------------------------------------------------------------- Console ---

Console::Console(Stream stream, std::optional<bool> color, std::optional<int> width) : stream_(stream) {
  int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  terminal_ = isatty(fd) == 1;
  // An explicit choice wins. Otherwise colour needs both a terminal and an environment that does
  // not forbid it, so redirected output stays plain.
  color_ = color.value_or(terminal_ && color_allowed());
  width_ = width.value_or(terminal_width(fd));
  // Applies to an explicit width too, so layouts can count on at least 20 columns.
  if (width_ < 20) width_ = 20;
}

void Console::write(std::string_view data) {
  // With a sink set, output is collected there and neither standard stream is touched.
  if (sink_) {
    sink_->append(data);
    return;
  }
  FILE* f = stream_ == Stream::Out ? stdout : stderr;
  std::fwrite(data.data(), 1, data.size(), f);
  // Flushing after each write keeps standard output and standard error in order when both go to
  // the same terminal.
  std::fflush(f);
}

void Console::print() { write("\n"); }

void Console::print(std::string_view text, const PrintOptions& options) {
  // Both branches drop control characters from the text. `end` is added afterwards, as given.
  std::string out = options.markup ? render(text, color_) : sanitize(text);
  out += options.end;
  write(out);
}

void Console::print(const Table& table) {
  std::string out;
  for (auto& l : table.render_lines(width_, color_)) out += l + "\n";
  write(out);
}

void Console::print(const Markdown& md) {
  std::string out;
  for (auto& l : render_markdown(md.text, width_)) out += render_spans(l, color_) + "\n";
  write(out);
}

void Console::clear() {
  // Erases the screen and moves the cursor home, on a terminal only, so a redirected file receives
  // no such codes.
  if (terminal_) write("\033[2J\033[H");
}

Console& console() {
  // Created on the first call, which is also when the constructor reads the terminal's width and
  // colour support.
  static Console c(Console::Stream::Out);
  return c;
}

Console& err_console() {
  static Console c(Console::Stream::Err);
  return c;
}

Console make_console() { return Console(Console::Stream::Out); }

bool is_decorated(const Console& c) { return c.is_decorated(); }

// ---------------------------------------------------------------- messages ---

void success(std::string_view text) { console().print("[green]\u2713[/green] " + std::string(text)); }
// The text is read as markup, so callers escape the values they put into it.
void info(std::string_view text) { console().print("[cyan]\u203a[/cyan] " + std::string(text)); }
void warning(std::string_view text) { err_console().print("[yellow]![/yellow] " + std::string(text)); }
void error(std::string_view text) { err_console().print("[bold red]\u2717[/bold red] " + std::string(text)); }

void command_header(std::string_view title, Console* target) {
  Console& c = target ? *target : console();
  c.print();
  // The title is escaped here, so callers pass it as it is.
  c.print("[bold cyan]murvel[/bold cyan] [dim]" + std::string(GLINT) + "[/dim] [bold]" + escape(title) + "[/bold]");
  c.print();
}

void fail_line(std::string_view text, bool plain) {
  // The text is escaped here, so callers pass it raw and a bracketed word in an error message is
  // not taken for a style.
  if (!plain) return error(escape(text));
  // This path writes past the consoles, so standard output is flushed first to keep earlier lines
  // ahead of the message.
  std::fflush(stdout);
  std::string line(text);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void section_display(std::string_view title, std::string_view body, const SectionOptions& options) {
  Console& c = console();
  Style border = style_or_empty(options.color);
  std::vector<Line> lines;
  // Laid out at the panel's inner width, 4 columns less than the console, so that render_panel
  // need not wrap paragraphs a second time. Markdown takes precedence over the markup option.
  if (options.is_markdown) lines = render_markdown(body, c.width() - 4);
  else lines = split_lines(options.markup ? parse_markup(body) : plain_spans(body));
  // The title is plain text in the border's style made bold, unlike in panel(), where it is read
  // as markup.
  auto title_spans = plain_spans(title, combine(border, style_or_empty("bold")));
  std::string out;
  for (auto& l : render_panel(lines, title_spans, c.width(), border, c.is_decorated())) out += l + "\n";
  // Goes to write and not print, which would strip the ESC bytes from lines already rendered.
  c.write(out);
}

void panel(std::string_view text, std::string_view title) {
  Console& c = console();
  auto body = split_lines(parse_markup(text));
  auto title_spans = parse_markup(title);
  std::string out;
  // Passes an empty border style, so only the text and the title can carry colour.
  for (auto& l : render_panel(body, title_spans, c.width(), {}, c.is_decorated())) out += l + "\n";
  c.write(out);
}

void markdown(std::string_view text) { console().print(Markdown{std::string(text)}); }

void bridge_banner() {
  Console& c = console();
  c.print();
  c.print("  [bold cyan]" + std::string(SPARK) + " murvel[/bold cyan]");
  c.print("  [dim]Guardrails, attestations and shared context for AI coding agents[/dim]");
  c.print();
}

}  // namespace murvel::output
