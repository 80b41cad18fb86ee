/*
 * Checks how text with [tag] markup becomes terminal output, from single strings up to tables,
 * Markdown and whole messages. render and escape belong together: render strips or applies tags,
 * and escape makes a value come out of render unchanged. The console tests settle when styling is
 * on: an explicit flag decides, otherwise the stream and the environment do. Most consoles here
 * write into a string through capture_to, so the exact bytes can be compared.
 */
#include "murvel/display/output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "support/testing.hpp"

namespace murvel::output {
namespace {

using testing::ScopedEnv;

TEST(Markup, PlainRenderingRemovesTagsAndKeepsEverythingElse) {
  struct Case {
    std::string markup, plain;
  };
  // A bracket is a tag only if its content reads as a style: a # colour wants six hex digits, and
  // a closing tag needs a matching open one. A backslash counts only before a tag, so C:\dir keeps
  // its own, while \\[bold] gives one backslash and a working tag. The literal after \x07 is split
  // because the c that follows would be read as another hex digit.
  const Case cases[] = {
      {"[bold]x[/bold] y", "x y"},
      {"[bold green]ok[/bold green] done", "ok done"},
      {"[dim]a[/] b", "a b"},
      {"[dim on red]x[/]", "x"},
      // Text that merely looks like a tag prints as written.
      {"- [x] task", "- [x] task"},
      {"  docs/ -> [external symlink]", "  docs/ -> [external symlink]"},
      {" [dim][disabled][/dim]", " [disabled]"},
      {"a [/dim] b", "a [/dim] b"},
      {"[/] nothing open", "[/] nothing open"},
      {"[bold]unclosed", "unclosed"},
      {"[Murvel] [1] [] [ x] [", "[Murvel] [1] [] [ x] ["},
      {"[link=https://x]y[/link]", "[link=https://x]y[/link]"},
      {"[on]x[not]y[bold", "[on]x[not]y[bold"},
      {"[#-1-1-1]a [#+1+1+1]b [#12345g]c", "[#-1-1-1]a [#+1+1+1]b [#12345g]c"},
      // Escapes.
      {"\\[bold]literal", "[bold]literal"},
      {"\\\\[bold]x[/bold]", "\\x"},
      {"C:\\dir", "C:\\dir"},
      // Control characters never reach the terminal.
      {"a\x1b[31mb\x07"
       "c\rd\x7f\xc2\x9b",
       "a[31mbcd"},
      {"tab\tand\nnewline", "tab\tand\nnewline"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.markup, false), c.plain) << c.markup;
}

TEST(Markup, AnsiRenderingStylesSegments) {
  EXPECT_EQ(render("[bold]x[/bold] y", true), "\x1b[1mx\x1b[0m y");
  // Each run of text gets its full set of codes and a reset behind it, so b, inside both tags,
  // starts over with 1;32 instead of adding 32 to the bold already on.
  EXPECT_EQ(render("[bold]a[green]b[/green][/bold]", true), "\x1b[1ma\x1b[0m\x1b[1;32mb\x1b[0m");
  // A closing tag closes its own tag even when another was opened after it.
  EXPECT_EQ(render("[bold][green]x[/bold]y[/green]", true), "\x1b[1;32mx\x1b[0m\x1b[32my\x1b[0m");
  EXPECT_EQ(render("[yellow on red]w[/]", true), "\x1b[33;41mw\x1b[0m");
  EXPECT_EQ(render("[purple]p[/purple]", true), "\x1b[38;5;129mp\x1b[0m");
  EXPECT_EQ(render("[#FF8000]o[/]", true), "\x1b[38;2;255;128;0mo\x1b[0m");
  EXPECT_EQ(render("[x] [/dim]", true), "[x] [/dim]");
}

TEST(Markup, EscapedValuesPrintAsGiven) {
  // The values ending in a backslash are the hard ones: placed right before [/dim], a bare
  // backslash would escape the closing tag.
  const std::string values[] = {"[bold]",   "a[/dim]b", "[x]",    "[/]",
                                "\\[bold]", "x\\\\[b]", "[[b]]",  "50% [done] of [/bold green]",
                                "plain",    "",         "back\\", "C:\\path\\"};
  for (const auto& v : values) {
    EXPECT_EQ(render("[dim]" + escape(v) + "[/dim]", false), v) << v;
    // An empty value has no text to carry the codes expected below. For the others, the unstyled
    // tail proves that the real closing tag still worked.
    if (v.empty()) continue;
    EXPECT_EQ(render("[bold]" + escape(v) + "[/bold] tail", true), "\x1b[1m" + v + "\x1b[0m tail") << v;
  }
  EXPECT_EQ(escape("no tags [A] here"), "no tags [A] here");
}

TEST(ConsoleTest, StylingOnlyWhenAskedOrOnATerminal) {
  std::string out;
  Console plain(Console::Stream::Out, false, 80);
  plain.capture_to(&out);
  plain.print("[green]ok[/green]");
  plain.print();
  plain.print("[red]raw[/red]", {.markup = false, .end = ""});
  EXPECT_EQ(out, "ok\n\n[red]raw[/red]");

  out.clear();
  Console styled(Console::Stream::Out, true, 80);
  styled.capture_to(&out);
  styled.print("[green]ok[/green]");
  EXPECT_EQ(out, "\x1b[32mok\x1b[0m\n");
  EXPECT_TRUE(is_decorated(styled));
}

// The decision made from the stream itself: a pseudo-terminal on stdout.
TEST(ConsoleTest, TerminalAndNoColor) {
  murvel::testing::PseudoTerminal tty;
  // Text still buffered would otherwise be flushed into the pseudo-terminal after the switch.
  std::fflush(stdout);
  int saved = dup(STDOUT_FILENO);
  dup2(tty.slave(), STDOUT_FILENO);
  // The results are kept until stdout is back, since a failing expectation prints to stdout and
  // its report would vanish into the pseudo-terminal.
  bool on_tty, with_no_color, with_dumb, empty_no_color;
  {
    // Both variables are fixed first so that the caller's environment cannot decide the outcome;
    // the inner scopes then change one at a time, and an empty NO_COLOR has to count as unset.
    ScopedEnv nc("NO_COLOR", std::nullopt);
    ScopedEnv term("TERM", "xterm");
    on_tty = Console().is_decorated();
    {
      ScopedEnv set("NO_COLOR", "1");
      with_no_color = Console().is_decorated();
    }
    {
      ScopedEnv set("NO_COLOR", "");
      empty_no_color = Console().is_decorated();
    }
    {
      ScopedEnv dumb("TERM", "dumb");
      with_dumb = Console().is_decorated();
    }
  }
  dup2(saved, STDOUT_FILENO);
  close(saved);
  EXPECT_TRUE(on_tty);
  EXPECT_FALSE(with_no_color);
  EXPECT_TRUE(empty_no_color);
  EXPECT_FALSE(with_dumb);
  EXPECT_FALSE(Console().is_decorated());  // stdout of the test is not a terminal
}

TEST(TableTest, RendersHeaderBordersTitleAndJustification) {
  Table t("Projects");
  t.header_style("bold cyan");
  t.add_column("ID", {.style = "cyan", .justify = "right"});
  t.add_column("Title", {.style = "bold"});
  t.add_column("Description");
  t.add_row({"7", "Core", std::nullopt});
  t.add_row({"12", "[x] tag-like", "A [green]longer[/green] text"});
  auto rule = [](const char* l, const char* f, const char* m, const char* r) {
    // Box characters take three bytes in UTF-8, so they are repeated as strings; the fill
    // constructor of std::string takes a single char.
    auto rep = [](const char* x, int n) {
      std::string o;
      while (n-- > 0) o += x;
      return o;
    };
    // A column is as wide as its longest cell plus a space on both sides: 2+2, 12+2 for "[x]
    // tag-like" and 13+2 for "A longer text", whose green tags do not count. With four borders the
    // table is 37 wide, which leaves the title 14 spaces before it and 15 after.
    return std::string(l) + rep(f, 4) + m + rep(f, 14) + m + rep(f, 15) + r;
  };
  std::vector<std::string> expected = {
      "              Projects               ",
      rule("\u250f", "\u2501", "\u2533", "\u2513"),
      "\u2503 ID \u2503 Title        \u2503 Description   \u2503",
      rule("\u2521", "\u2501", "\u2547", "\u2529"),
      "\u2502  7 \u2502 Core         \u2502               \u2502",
      "\u2502 12 \u2502 [x] tag-like \u2502 A longer text \u2502",
      rule("\u2514", "\u2500", "\u2534", "\u2518"),
  };
  EXPECT_EQ(t.render_lines(80, false), expected);
  // Styled: the header takes the header style over the column style.
  auto styled = t.render_lines(80, true);
  EXPECT_NE(styled[2].find("\x1b[1;36mID\x1b[0m"), std::string::npos) << styled[2];
}

TEST(TableTest, WrapsCellsToFitTheWidth) {
  Table t;
  t.add_column("Check", {.style = "bold"});
  t.add_column("Detail / Fix");
  t.add_row({"hooks", "core.hooksPath points to a missing directory"});
  auto lines = t.render_lines(30, false);
  for (const auto& l : lines) {
    int width = 0;
    // Skips UTF-8 continuation bytes (10xxxxxx) and so counts characters, which equals the width
    // here because each one takes a single column.
    for (std::size_t i = 0; i < l.size(); ++i)
      if ((static_cast<unsigned char>(l[i]) & 0xC0) != 0x80) ++width;
    EXPECT_LE(width, 30) << l;
  }
  std::string all;
  for (const auto& l : lines) all += l + "\n";
  EXPECT_NE(all.find("core.hooksPath"), std::string::npos) << all;
  EXPECT_NE(all.find("directory"), std::string::npos) << all;
  // Unwrapped, the table has five lines: three rules, the header and the row. More than five means
  // that the 44-character cell was broken.
  EXPECT_GT(lines.size(), 5u) << all;
}

TEST(TableTest, BorderlessTableHasNoRules) {
  Table t;
  t.borders(false).show_header(false);
  t.add_column("a");
  t.add_column("b", {.justify = "right"});
  t.add_row({"x", "1"});
  t.add_row({"long", "22"});
  // The first column is padded to the width of "long", and the padding after the last column is
  // dropped.
  EXPECT_EQ(t.render_lines(80, false), (std::vector<std::string>{" x      1", " long  22"}));
}

TEST(MarkdownTest, RendersBlocksAndNeverReadsMarkup) {
  std::string out;
  Console c(Console::Stream::Out, false, 40);
  c.capture_to(&out);
  c.print(
      Markdown{"# Change report\n\nA **bold** claim with `code` and [bold]brackets[/bold] that wraps "
               "around.\n\n- first item\n- second\n\n```\nraw  [x]\n```\n\n> quoted"});
  // At width 40 the bracketed word moves down as a whole, and its line then fills exactly 40
  // columns. The code block keeps its double space.
  EXPECT_EQ(out,
            "Change report\n"
            "\n"
            "A bold claim with code and\n"
            "[bold]brackets[/bold] that wraps around.\n"
            "\n"
            " \u2022 first item\n"
            " \u2022 second\n"
            "\n"
            "    raw  [x]\n"
            "\n"
            "\u258c quoted\n");
}

TEST(Messages, StreamsAndTexts) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  success("Saved [bold]x[/bold]");
  info("Note");
  warning("Careful [y]");
  error("Failed");
  command_header("setup doctor");
  section_display("Rules", "- [x] keep it\n- two");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  // Warnings and errors belong on stderr, the rest on stdout. A captured stream is no terminal, so
  // no escape codes may appear.
  EXPECT_NE(out.find("Saved x\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Note\n"), std::string::npos) << out;
  EXPECT_NE(out.find("setup doctor"), std::string::npos) << out;
  EXPECT_NE(out.find("\u2502 - [x] keep it"), std::string::npos) << out;
  EXPECT_NE(out.find(" Rules "), std::string::npos) << out;
  EXPECT_NE(err.find("Careful [y]\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Failed\n"), std::string::npos) << err;
  EXPECT_EQ(out.find("Failed"), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace murvel::output
