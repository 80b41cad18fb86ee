/*
 * Turns one session's data, held as nested dynamic values, into a sectioned report on the shared
 * stdout console. The single entry point either prints one line saying why no session can be
 * shown, or a header followed by context, tools, files, commits, staged impact and process, in
 * that order. The small readers at the top turn null, absent or wrongly typed values into zeros,
 * fallbacks or empty collections, so the section code needs few checks of its own. Text taken from
 * the data is escaped before it joins a marked-up line. Apart from context, a section with nothing
 * to show prints no heading.
 */
#include "murvel/display/session_panel.hpp"

#include <algorithm>
#include <cfenv>
#include <cmath>

#include "murvel/core/text.hpp"

namespace murvel::session_panel {

namespace {

using output::escape;

// Escapes a value that ends its line or table cell. escape() doubles
// trailing backslashes so that a tag placed right after the value stays a
// tag; with nothing after it the doubling would show, so it is undone.
std::string escape_tail(std::string_view text) {
  std::string escaped = escape(text);
  // Counts backslashes in the original text, not in the escaped one: text ending in two
  // backslashes is escaped to four, and cutting two leaves the pair as given. Nothing may be
  // appended to the result on the same line, or a following tag could be read as literal text.
  std::size_t trailing = 0;
  while (trailing < text.size() && text[text.size() - 1 - trailing] == '\\') ++trailing;
  escaped.resize(escaped.size() - trailing);
  return escaped;
}

output::Console& out() { return output::console(); }
void print(const std::string& line) { out().print(line); }

// Integer count of a value; null, absent and non-numbers count as 0.
long long count_of(const Value* v) {
  if (!v) return 0;
  if (v->is_bool()) return v->as_bool() ? 1 : 0;
  // An integer too big for the small form counts as 0 and is not truncated.
  if (v->is_int()) return v->as_int().is_big() ? 0 : v->as_int().small;
  // The fraction is dropped, so 3.9 counts as 3. NaN and infinity are kept away from the cast
  // because converting them to an integer is undefined.
  if (v->is_float() && std::isfinite(v->as_float())) return static_cast<long long>(v->as_float());
  return 0;
}

// Text of a value as it reads in the panel; `fallback` for null, absent or
// empty text.
std::string text_or(const Value* v, std::string_view fallback) {
  if (!v || v->is_none()) return std::string(fallback);
  // Only an empty string takes the fallback here; a number 0 or a false still reads as its own
  // text.
  if (v->is_str()) return v->as_str().empty() ? std::string(fallback) : v->as_str();
  return v->to_text();
}

const Dict& dict_or_empty(const Value* v) {
  // The static object gives the returned reference something that outlives the call. In the other
  // case the reference points into v, so the caller must keep v alive while using it.
  static const Dict empty;
  return v && v->is_dict() ? v->as_dict() : empty;
}

const List& list_or_empty(const Value* v) {
  static const List empty;
  return v && v->is_list() ? v->as_list() : empty;
}

// Number of members of a collection; 0 for anything else.
std::size_t size_of(const Value* v) {
  if (!v) return 0;
  if (v->is_list()) return v->as_list().size();
  if (v->is_dict()) return v->as_dict().size();
  return 0;
}

std::string plural(std::size_t n, std::string_view word, std::string_view suffix = "s") {
  // The suffix is left off only for exactly one: "1 commit", but "0 commits" and "2 commits".
  return std::to_string(n) + " " + std::string(word) + (n == 1 ? "" : std::string(suffix));
}

}  // namespace

std::optional<std::string_view> unavailable_hint(std::string_view reason) {
  // The hints are string literals, so the returned view stays valid for the whole run.
  static constexpr std::pair<std::string_view, std::string_view> kHints[] = {
      {"no-agent", "No coding agent detected \u2014 run this from inside an agent session."},
      {"unsupported", "session transcripts are not parsed for this agent"},
      {"store-missing", "no session store for this workspace"},
      {"session-missing", "no session found for this workspace"},
      {"parse-error", "the session transcript could not be parsed"},
  };
  for (const auto& [key, hint] : kHints)
    if (key == reason) return hint;
  // No match is not an error: the caller then shows the raw reason instead.
  return std::nullopt;
}

// ---- primitives --------------------------------------------------------------------

std::string detail::share(double value, std::optional<double> total) {
  // A dash stands for a share that cannot be computed; this also keeps a zero total out of the
  // division below.
  if (!total || *total == 0) return "\u2014";
  // nearbyint() follows the current rounding mode, so it is set first. Halves go to the even
  // number: 1 of 8 is 12.5 and prints "12%", 3 of 8 is 37.5 and prints "38%". Rows are rounded one
  // by one, so a column need not add up to 100.
  std::fesetround(FE_TONEAREST);
  double pct = std::nearbyint(100.0 * value / *total);
  if (!std::isfinite(pct)) return "\u2014";
  return std::to_string(static_cast<long long>(pct)) + "%";
}

std::string detail::clip(std::string_view raw, std::size_t limit) {
  // Invalid UTF-8 is decoded first so that the length and slice calls below work on valid text.
  std::string text = text::valid_utf8(raw) ? std::string(raw) : text::decode_lossy(raw);
  // Stripping comes before splitting; otherwise a leading blank line would be taken as the first
  // line and the result would be empty.
  text = text::strip(text);
  if (text.empty()) return "";
  std::vector<std::string> lines = text::splitlines(text);
  std::string line = lines.empty() ? std::string() : lines.front();
  // The ellipsis comes on top of the limit: with limit 3, "abcdef" becomes "abc…", one character
  // longer than the limit.
  if (text::length(line) > limit) return text::slice(line, 0, limit) + "\u2026";
  return line;
}

namespace {

// A table with a "bold cyan" header row and cells padded by one blank.
output::Table new_table(const std::vector<std::pair<std::string, output::Column>>& columns) {
  output::Table table;
  table.show_header(true).header_style("bold cyan").padding(0, 1);
  for (const auto& [header, settings] : columns) table.add_column(header, settings);
  return table;
}

// 12345 -> "12,345".
std::string group(long long n) {
  // The sign is taken off first so that it is not counted as a digit when the groups are placed,
  // and is put back at the end.
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string grouped;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in wherever the digits still to come form whole groups of three: in 12345 that
    // is at i = 2, with three left. The i > 0 test keeps "123" from becoming ",123".
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return n < 0 ? "-" + grouped : grouped;
}

// ---- context, tools, files -----------------------------------------------------------

output::Column bold_column() {
  output::Column c;
  c.style = "bold";
  return c;
}

output::Column right_column() {
  output::Column c;
  c.justify = "right";
  return c;
}

// The static-prefix makeup table, or none when `makeup` holds no rows.
std::optional<output::Table> makeup_table(const Value& makeup) {
  const List& rows = makeup.is_dict() ? list_or_empty(makeup.get("rows")) : list_or_empty(nullptr);
  if (rows.empty()) return std::nullopt;
  long long total = 0;
  // The total needs its own pass, because every row's share is computed against it.
  for (const Value& row : rows) total += count_of(row.get("tokens"));
  const output::Column bold = bold_column(), right = right_column();
  output::Table table = new_table({{"Category", bold}, {"Tokens", right}, {"Share", right}, {"Confidence", {}}});
  for (const Value& row : rows) {
    std::string category = text_or(row.get("label"), "");
    // Only an absent or null count is left out; a count of 0 still shows as "(0)".
    if (const Value* count = row.get("count"); count && !count->is_none()) category += " (" + count->to_text() + ")";
    long long tokens = count_of(row.get("tokens"));
    table.add_row({escape_tail(category), group(tokens),
                   detail::share(static_cast<double>(tokens), static_cast<double>(total)),
                   escape_tail(text_or(row.get("confidence"), ""))});
  }
  // The closing row carries markup of its own, so it is not escaped; group() yields only digits,
  // commas and a minus sign.
  table.add_row(
      {std::string("[dim]static prefix[/dim]"), "[bold]" + group(total) + "[/bold]", std::string(), std::string()});
  return table;
}

// The tool-call table, highest count first, or none for an empty trace.
std::optional<output::Table> tools_table(const Value& trace) {
  const List& entries = list_or_empty(&trace);
  if (entries.empty()) return std::nullopt;
  long long total = 0;
  for (const Value& e : entries) total += count_of(e.get("count"));
  const output::Column bold = bold_column(), right = right_column();
  output::Table table = new_table({{"Tool", bold}, {"Calls", right}, {"Share", right}});
  std::vector<const Value*> ordered;
  // Pointers are sorted instead of the values, which avoids copying entries and leaves the trace
  // untouched. They stay valid because the list is not changed while the table is built.
  for (const Value& e : entries) ordered.push_back(&e);
  // Being stable, the sort keeps tools with equal counts in trace order.
  std::stable_sort(ordered.begin(), ordered.end(), [](const Value* a, const Value* b) {
    return count_of(a->get("count")) > count_of(b->get("count"));
  });
  for (const Value* e : ordered) {
    long long n = count_of(e->get("count"));
    table.add_row({escape_tail(text_or(e->get("tool"), "?")), group(n),
                   detail::share(static_cast<double>(n), static_cast<double>(total))});
  }
  return table;
}

void render_context(const Dict& data, const Dict& facts) {
  const Dict& window = dict_or_empty(facts.get("context_window"));
  long long used = count_of(window.get("used"));
  long long size = count_of(window.get("window"));
  std::string occupancy;
  // A zero means "not known" here. With 50000 used of 200000 the line reads "50,000 / 200,000 used
  // (25%)"; without a window size only the used part is shown, and without a used count the
  // occupancy is unknown.
  if (used && size)
    occupancy = group(used) + " / " + group(size) + " used (" +
                detail::share(static_cast<double>(used), static_cast<double>(size)) + ")";
  else if (used) occupancy = group(used) + " used";
  else occupancy = "occupancy unknown";
  print("\n[bold]Context[/bold]  [dim]" + occupancy + "[/dim]");
  const Value* makeup = facts.get("context_makeup");
  // A missing makeup is passed as a null value, which yields no table and so leads to the
  // "breakdown unavailable" line.
  if (auto table = makeup_table(makeup ? *makeup : Value())) {
    out().print(*table);
  } else {
    print("  [dim]no static-prefix anchor for " + escape(text_or(data.get("agent"), "None")) +
          " \u2014 breakdown unavailable[/dim]");
  }
}

void render_files(const Dict& facts) {
  const List& written = list_or_empty(facts.get("written_files"));
  if (written.empty()) return;
  print("\n[bold]Files written[/bold] [dim](via file tools \u2014 shell edits are not counted)[/dim]");
  for (std::size_t i = 0; i < written.size() && i < MAX_FILES_SHOWN; ++i) {
    const Value& entry = written[i];
    const Value* change = entry.is_dict() ? entry.get("change") : nullptr;
    const Value* path = entry.is_dict() ? entry.get("path") : nullptr;
    // The change is followed by a closing tag and needs the full escape(), while the path ends the
    // line and takes escape_tail(). An entry that is not a mapping prints "?" for both.
    print("  [dim]" + escape(change ? change->to_text() : "?") + "[/dim]  " +
          escape_tail(path ? path->to_text() : "?"));
  }
  if (written.size() > MAX_FILES_SHOWN)
    print("  [dim]\u2026 and " + std::to_string(written.size() - MAX_FILES_SHOWN) + " more[/dim]");
}

// ---- process, shipped, impact -------------------------------------------------------

// "key=value · key=value" (values clipped to MAX_EVIDENCE_VALUE, escaped);
// empty for anything but a non-empty mapping.
std::string format_evidence(const Value& evidence) {
  if (!evidence.is_dict() || evidence.as_dict().empty()) return "";
  std::string joined;
  for (const auto& [key, value] : evidence.as_dict()) {
    if (!joined.empty()) joined += " \u00b7 ";
    std::string value_text = value.is_str() ? value.as_str() : value.to_text();
    // The value is clipped before it is escaped, so the limit counts visible characters and the
    // cut cannot split a backslash from its bracket. Keys are not clipped.
    joined += escape(key.is_str() ? key.as_str() : key.to_text()) + "=" +
              escape(detail::clip(value_text, MAX_EVIDENCE_VALUE));
  }
  return joined;
}

// The timeline lines of the last MAX_MILESTONES_SHOWN milestones.
std::vector<std::string> milestone_lines(const Value& milestones) {
  const List& all = list_or_empty(&milestones);
  // The size is compared before subtracting because the type is unsigned; a short list would
  // otherwise wrap to a huge start index.
  std::size_t first = all.size() > MAX_MILESTONES_SHOWN ? all.size() - MAX_MILESTONES_SHOWN : 0;
  std::vector<std::string> lines;
  for (std::size_t i = first; i < all.size(); ++i) {
    const Value& m = all[i];
    std::string stamp = text_or(m.get("ts"), "");
    std::string when;
    // Takes month-day and hour:minute from an ISO-style stamp: "2024-05-06T07:08:09" becomes
    // "05-06 07:08". Sixteen characters are the least that fill both slices; a shorter stamp is
    // shown whole.
    if (text::length(stamp) >= 16) when = text::slice(stamp, 5, 5) + " " + text::slice(stamp, 11, 5);
    else when = stamp.empty() ? "?" : stamp;
    std::string kind = text_or(m.get("kind"), "?");
    std::size_t kind_len = text::length(kind);
    // Padding is measured on the unescaped kind, so added backslashes do not shift the column. A
    // kind of 14 or more characters is neither padded nor cut.
    if (kind_len < 14) kind += std::string(14 - kind_len, ' ');
    std::string line = "  [dim]" + escape(when) + "[/dim]  " + escape(kind);
    const Value* evidence = m.get("evidence");
    std::string ev = format_evidence(evidence ? *evidence : Value());
    if (!ev.empty()) line += " [dim]" + ev + "[/dim]";
    lines.push_back(std::move(line));
  }
  return lines;
}

void render_process(const Dict& facts, const Dict& process) {
  const List& steps = list_or_empty(facts.get("steps"));
  if (steps.empty() && process.empty()) return;
  print("\n[bold]Process[/bold]");
  for (const Value& step : steps) print("  " + escape_tail(text_or(step.is_dict() ? step.get("text") : nullptr, "")));
  // Steps can exist without a loop; in that case the section ends after them.
  if (process.empty()) return;
  print("  [dim]loop:[/dim] " + escape(text_or(process.get("slug"), "None")) + " [dim](" +
        escape(text_or(process.get("loop"), "?")) + ")[/dim]");
  const Value* milestones = process.get("milestones");
  std::size_t n = size_of(milestones);
  if (n > MAX_MILESTONES_SHOWN)
    print("  [dim]\u2026 " + std::to_string(n - MAX_MILESTONES_SHOWN) +
          " earlier \u2014 see `murvel loop report`[/dim]");
  // These lines arrive styled and with their values escaped, so they are printed as they are;
  // escaping again would show the tags as text.
  for (const std::string& line : milestone_lines(milestones ? *milestones : Value())) print(line);
}

void render_shipped(const Value& shipped) {
  const List& entries = list_or_empty(&shipped);
  if (entries.empty()) return;
  print("\n[bold]Shipped[/bold] [dim]" + plural(entries.size(), "commit") + "[/dim]");
  for (std::size_t i = 0; i < entries.size() && i < MAX_COMMITS_SHOWN; ++i) {
    const Value& e = entries[i];
    std::string sha = text::slice(text_or(e.get("sha"), ""), 0, 7);
    std::string slug = text_or(e.get("slug"), "");
    // The tag brings its own leading blank, so a commit without a slug leaves no extra gap.
    std::string tag = slug.empty() ? "" : " [dim]" + escape(slug) + "[/dim]";
    std::string summary = detail::clip(text_or(e.get("summary"), ""), MAX_SUMMARY);
    print("  [bold]" + escape(sha) + "[/bold]" + tag + "  " + escape_tail(summary));
  }
  if (entries.size() > MAX_COMMITS_SHOWN)
    print("  [dim]\u2026 and " + std::to_string(entries.size() - MAX_COMMITS_SHOWN) + " more[/dim]");
}

void render_impact(const Value& impact) {
  if (!impact.is_dict() || impact.as_dict().empty()) return;
  const Dict& data = impact.as_dict();
  print("\n[bold]Staged impact[/bold] [dim]" + plural(size_of(data.get("staged_files")), "file") + "[/dim]");
  const Dict& elements = dict_or_empty(data.get("affected_elements"));
  std::size_t shown = 0;
  for (const auto& [element, files] : elements) {
    // The comparison uses the value before the increment, so exactly MAX_ELEMENTS_SHOWN elements
    // are printed and the loop stops at the next one.
    if (shown++ == MAX_ELEMENTS_SHOWN) break;
    print("  [dim]element[/dim] " + escape(element.is_str() ? element.as_str() : element.to_text()) + " [dim](" +
          std::to_string(size_of(&files)) + ")[/dim]");
  }
  if (elements.size() > MAX_ELEMENTS_SHOWN)
    print("  [dim]\u2026 and " + std::to_string(elements.size() - MAX_ELEMENTS_SHOWN) + " more elements[/dim]");
  if (std::size_t rules = size_of(data.get("applicable_rules")))
    print("  [dim]rules in play:[/dim] " + std::to_string(rules));
  const Value* has_map = data.get("has_map");
  // The hint needs both at least one unmapped file and a has_map that is absent or falsy.
  if (std::size_t unmapped = size_of(data.get("unmapped_files")); unmapped && !(has_map && has_map->truthy()))
    print("  [dim]" + std::to_string(unmapped) +
          " file(s) not mapped \u2014 run `murvel sync` for a blast radius[/dim]");
}

}  // namespace

// ---- layout ---------------------------------------------------------------------------

void render_session_panel(const Dict& data) {
  const Value* available = data.get("available");
  if (!(available && available->truthy())) {
    std::string reason = text_or(data.get("reason"), "");
    std::string hint;
    // A known reason gets its fixed sentence, an unknown one is shown as it came, and an empty one
    // reads "unknown".
    if (auto known = unavailable_hint(reason)) hint = std::string(*known);
    else hint = reason.empty() ? "unknown" : reason;
    std::string agent = text_or(data.get("agent"), "");
    // The whole sentence is escaped at once, which covers both the agent name and the raw reason.
    print(escape_tail(agent.empty() ? hint : "Session view is not available for " + agent + ": " + hint));
    return;
  }
  output::command_header("session show");
  const Dict& facts = dict_or_empty(data.get("facts"));
  print("[bold]" + escape(text_or(data.get("agent"), "None")) + "[/bold] " + std::string(output::GLINT) + " " +
        escape(text_or(data.get("session_id"), "None")) + " [dim](" +
        escape(text_or(data.get("session_source"), "None")) + ")[/dim]");
  render_context(data, facts);
  const Value* trace = facts.get("trace");
  // The table is built before the heading is printed, so an empty or missing trace leaves no bare
  // "Tools" title.
  if (auto table = tools_table(trace ? *trace : Value(List{}))) {
    print("\n[bold]Tools[/bold]");
    out().print(*table);
  }
  render_files(facts);
  const Value* shipped = data.get("shipped");
  render_shipped(shipped ? *shipped : Value(List{}));
  const Value* impact = data.get("impact");
  render_impact(impact ? *impact : Value());
  render_process(facts, dict_or_empty(data.get("process")));
}

}  // namespace murvel::session_panel
