/*
 * Checks the text of the session panel that is built from a JSON record. Capture points the shared
 * console at a string for as long as it lives, and render wraps it around one parse and one
 * render_session_panel call. The helpers share and clip are tested on their own, then whole
 * panels: unavailable sessions, a full record, sparse ones, and text full of tags and control
 * characters. Two Captures must not be alive at once, because the first to be destroyed would end
 * the capture of the other.
 */
#include "murvel/display/session_panel.hpp"

#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "support/testing.hpp"

using namespace murvel;

namespace {

// Captures what the shared console prints (styling is off: not a terminal).
struct Capture {
  std::string text;
  // Members are set up before the constructor body runs, so NO_COLOR is in place by the time the
  // body asks for the console.
  murvel::testing::ScopedEnv no_color{"NO_COLOR", "1"};
  Capture() { output::console().capture_to(&text); }
  // The console was given the address of text, so it has to let go before that member is
  // destroyed; a destructor's body runs ahead of its members' destruction.
  ~Capture() { output::console().capture_to(nullptr); }
};

std::string render(const std::string& record_json) {
  Capture c;
  const Value record = json::parse(record_json);
  murvel::session_panel::render_session_panel(record.as_dict());
  return c.text;
}

}  // namespace

TEST(SessionPanel, Share) {
  // A zero or missing total gives a dash. Halves go to the even number: 1/8 is 12.5 and shows as
  // 12%, 3/8 is 37.5 and shows as 38%. Shares above 100% are not capped.
  struct {
    double value;
    std::optional<double> total;
    const char* text;
  } cases[] = {
      {5, 0, "\u2014"}, {5, std::nullopt, "\u2014"},
      {0, 10, "0%"},    {1, 8, "12%"},
      {3, 8, "38%"},    {1, 3, "33%"},
      {2, 3, "67%"},    {1, 300, "0%"},
      {3, 2, "150%"},   {45210, 200000, "23%"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(murvel::session_panel::detail::share(c.value, c.total), c.text) << c.value << "/" << c.total.value_or(-1);
}

TEST(SessionPanel, Clip) {
  // The first line with text is kept, without its leading blanks but with its trailing ones, and
  // U+2028 ends a line too. The limit counts characters, not bytes, so four é of two bytes each
  // are cut after the second, and the ellipsis comes on top of the limit.
  struct {
    std::string text;
    std::size_t limit;
    std::string clipped;
  } cases[] = {
      {"", 5, ""},
      {"  \n \r\n ", 5, ""},
      {"abcde", 5, "abcde"},
      {"abcdef", 5, "abcde\u2026"},
      {"\n\n  first  \nsecond", 40, "first  "},
      {"one\u2028two", 40, "one"},
      {"\u00e9\u00e9\u00e9\u00e9", 2, "\u00e9\u00e9\u2026"},
      {"\u4e16\u754c\u4e16\u754c", 3, "\u4e16\u754c\u4e16\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(murvel::session_panel::detail::clip(c.text, c.limit), c.clipped) << c.text;
}

TEST(SessionPanel, Unavailable) {
  // The code store-missing is replaced by a phrase, an unknown reason is shown as it came, and
  // null reads as "unknown". Tags in the agent or the reason must stay visible.
  struct {
    const char* record;
    const char* line;
  } cases[] = {
      {R"({"available":false,"agent":"codex-cli","reason":"store-missing"})",
       "Session view is not available for codex-cli: no session store for this workspace\n"},
      {R"({"available":false,"agent":null,"reason":"no-agent"})",
       "No coding agent detected \u2014 run this from inside an agent session.\n"},
      {R"({"available":false,"agent":"cursor","reason":"odd [bold]reason"})",
       "Session view is not available for cursor: odd [bold]reason\n"},
      {R"({"available":false,"agent":"[red]x","reason":null})", "Session view is not available for [red]x: unknown\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.record), c.line) << c.record;
}

// A full panel with styling off: header, context with makeup, tools, files,
// shipped, impact and process, with the caps and overflow lines.
TEST(SessionPanel, FullGolden) {
  // The j delimiter is needed because the step text contains a parenthesis followed by a quote,
  // which would end a plain raw string. Four lists are one entry past their caps: 6 files for 5
  // shown, 9 commits for 8, 7 elements for 6 and 13 milestones for 12.
  Value record = json::parse(R"j({
    "available": true, "agent": "claude-code", "session_id": "s-1", "session_source": "bound",
    "facts": {
      "context_window": {"used": 45210, "window": 200000},
      "context_makeup": {"rows": [
        {"label": "System prompt", "tokens": 12000, "confidence": "exact"},
        {"label": "Skills", "count": 0, "tokens": null},
        {"label": "Rules [x]", "count": 3, "tokens": 4000, "confidence": "approx"}]},
      "trace": [{"tool": "Read", "count": 3, "children": []}, {"tool": "Bash", "count": 7},
                {"tool": "Edit", "count": 3}, {"count": 0}],
      "written_files": [{"path": "a", "change": "added"}, {"path": "b", "change": "modified"},
                        {"path": "c"}, {"path": "d", "change": "deleted"}, {"path": "e", "change": "added"},
                        {"path": "f", "change": "added"}],
      "steps": [{"kind": "test", "text": "Ran tests (2\u00d7)", "failed": true}, {"kind": "x"}]
    },
    "process": {"slug": "feat-x", "loop": null, "milestones": [
      {"kind": "k0", "ts": "2026-01-01T00:00:00Z"},
      {"kind": "k1", "ts": "2026-01-01T00:01:00Z"}, {"kind": "k2", "ts": "2026-01-01T00:02:00Z"},
      {"kind": "k3", "ts": "2026-01-01T00:03:00Z"}, {"kind": "k4", "ts": "2026-01-01T00:04:00Z"},
      {"kind": "k5", "ts": "2026-01-01T00:05:00Z"}, {"kind": "k6", "ts": "2026-01-01T00:06:00Z"},
      {"kind": "k7", "ts": "2026-01-01T00:07:00Z"}, {"kind": "k8", "ts": "2026-01-01T00:08:00Z"},
      {"kind": "k9", "ts": "2026-01-01T00:09:00Z"}, {"kind": "k10", "ts": "short"},
      {"kind": "review-round-long", "evidence": {"round": 2, "note": "line one\nline two", "ok": true}},
      {"kind": "", "ts": "2026-03-04T05:06:07Z", "evidence": []}]},
    "shipped": [
      {"sha": "abcdef123456", "slug": "feat-x", "summary": "Add the [bold]thing[/bold]"},
      {"sha": "abc", "slug": null, "summary": ""},
      {"sha": "3", "summary": "s3"}, {"sha": "4", "summary": "s4"}, {"sha": "5", "summary": "s5"},
      {"sha": "6", "summary": "s6"}, {"sha": "7", "summary": "s7"}, {"sha": "8", "summary": "s8"},
      {"sha": "9", "summary": "s9"}],
    "impact": {"staged_files": ["a.py"], "affected_elements": {"e1": ["a.py"], "e2": ["a.py", "b.py"], "e3": [],
               "e4": [], "e5": [], "e6": [], "e7": []},
               "applicable_rules": {"r1": {}}, "unmapped_files": ["z.py", "y.py"], "has_map": false},
    "reason": null
  })j");
  Capture c;
  murvel::session_panel::render_session_panel(record.as_dict());
  // Tokens add up to 12,000 + 0 + 4,000 = 16,000, with null counted as 0, which gives 75%, 0% and
  // 25%. Tools are ordered by calls, Read staying before Edit at 3 each as in the record, and 7 of
  // 13 is 54%. Milestones drop the oldest entry, the other capped lists their last. The spaces at
  // the ends of lines, after the kinds and after "abc", are part of the output, so an editor that
  // strips them breaks the test.
  const std::string expected = R"j(
murvel · session show

claude-code · s-1 (bound)

Context  45,210 / 200,000 used (23%)
┏━━━━━━━━━━━━━━━┳━━━━━━━━┳━━━━━━━┳━━━━━━━━━━━━┓
┃ Category      ┃ Tokens ┃ Share ┃ Confidence ┃
┡━━━━━━━━━━━━━━━╇━━━━━━━━╇━━━━━━━╇━━━━━━━━━━━━┩
│ System prompt │ 12,000 │   75% │ exact      │
│ Skills (0)    │      0 │    0% │            │
│ Rules [x] (3) │  4,000 │   25% │ approx     │
│ static prefix │ 16,000 │       │            │
└───────────────┴────────┴───────┴────────────┘

Tools
┏━━━━━━┳━━━━━━━┳━━━━━━━┓
┃ Tool ┃ Calls ┃ Share ┃
┡━━━━━━╇━━━━━━━╇━━━━━━━┩
│ Bash │     7 │   54% │
│ Read │     3 │   23% │
│ Edit │     3 │   23% │
│ ?    │     0 │    0% │
└──────┴───────┴───────┘

Files written (via file tools — shell edits are not counted)
  added  a
  modified  b
  ?  c
  deleted  d
  added  e
  … and 1 more

Shipped 9 commits
  abcdef1 feat-x  Add the [bold]thing[/bold]
  abc  
  3  s3
  4  s4
  5  s5
  6  s6
  7  s7
  8  s8
  … and 1 more

Staged impact 1 file
  element e1 (1)
  element e2 (2)
  element e3 (0)
  element e4 (0)
  element e5 (0)
  element e6 (0)
  … and 1 more elements
  rules in play: 1
  2 file(s) not mapped — run `murvel sync` for a blast radius

Process
  Ran tests (2×)
  
  loop: feat-x (?)
  … 1 earlier — see `murvel loop report`
  01-01 00:01  k1            
  01-01 00:02  k2            
  01-01 00:03  k3            
  01-01 00:04  k4            
  01-01 00:05  k5            
  01-01 00:06  k6            
  01-01 00:07  k7            
  01-01 00:08  k8            
  01-01 00:09  k9            
  short  k10           
  ?  review-round-long round=2 · note=line one · ok=True
  03-04 05:06  ?             
)j";
  EXPECT_EQ(c.text, expected);
}

TEST(SessionPanel, SparseBlocks) {
  struct {
    const char* name;
    // Pasted in as the value of "facts", so it must be valid JSON by itself.
    const char* facts;
    // Pasted in behind the facts, so it is either empty or starts with a comma.
    const char* extra;
    std::string tail;  // what follows the header line
  } cases[] = {
      {"nothing at all", "null", "", R"(
Context  occupancy unknown
  no static-prefix anchor for gemini-cli — breakdown unavailable
)"},
      {"used without a window, empty makeup, steps without a process",
       R"({"context_window": {"used": 1234, "window": 0}, "context_makeup": {"rows": []},
          "steps": [{"text": "Edited 2 files"}]})",
       R"(, "impact": {"staged_files": ["a"], "unmapped_files": ["a"], "has_map": true, "applicable_rules": {}})", R"(
Context  1,234 used
  no static-prefix anchor for gemini-cli — breakdown unavailable

Staged impact 1 file

Process
  Edited 2 files
)"},
      {"shipped one commit", R"({"context_window": {"used": 0, "window": 5}})",
       R"(, "shipped": [{"sha": "0123456789", "slug": "s", "summary": "x"}])", R"(
Context  occupancy unknown
  no static-prefix anchor for gemini-cli — breakdown unavailable

Shipped 1 commit
  0123456 s  x
)"},
  };
  // A used count of 0 reads as unknown even with a window, and a window of 0 leaves out the total
  // and the share. Unmapped files get no line when has_map is true.
  for (const auto& c : cases) {
    std::string out = render(std::string(R"({"available": true, "agent": "gemini-cli", "session_id": "g", )") +
                             R"("session_source": "detected", "facts": )" + c.facts + c.extra + "}");
    const std::string head = "\nmurvel \u00b7 session show\n\ngemini-cli \u00b7 g (detected)\n";
    EXPECT_EQ(out.substr(0, head.size()), head) << c.name;
    // substr throws when its start lies past the end; with the min, output shorter than the header
    // becomes an empty tail and an ordinary mismatch.
    EXPECT_EQ(out.substr(std::min(out.size(), head.size())), c.tail) << c.name;
  }
}

// Odd text from transcripts and ledgers never breaks the panel.
TEST(SessionPanel, OddTextIsShownAsText) {
  // Far longer than a console line, yet the panel has to print it unbroken.
  std::string long_line(5000, 'w');
  Value record =
      json::parse(R"({"available": true, "agent": "a[/]b", "session_id": "\u001b[2J[dim", "session_source": "x",
    "facts": {"trace": [{"tool": "[/bold]\\", "count": 1}], "written_files": [{"path": "\u0007[x]\\[y]", "change": "[/dim]"}],
              "steps": [{"text": ")" +
                  long_line + R"("}, {"text": "\u4e16\u754c\ud83d\ude00 [red]"}]}})");
  Capture c;
  murvel::session_panel::render_session_panel(record.as_dict());
  // Once the ESC character is removed, the rest of its sequence, [2J, is ordinary text and stays.
  EXPECT_NE(c.text.find("a[/]b \u00b7 [2J[dim (x)"), std::string::npos) << c.text;
  EXPECT_NE(c.text.find("\u2502 [/bold]\\ \u2502"), std::string::npos) << c.text;
  EXPECT_NE(c.text.find("  [/dim]  [x]\\[y]\n"), std::string::npos) << c.text;
  EXPECT_NE(c.text.find("  " + long_line + "\n"), std::string::npos);
  EXPECT_NE(c.text.find("  \u4e16\u754c\U0001F600 [red]\n"), std::string::npos);
  EXPECT_EQ(c.text.find('\x1b'), std::string::npos);
}
