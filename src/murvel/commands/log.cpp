/*
 * Prints the semantic change history of one project or of a whole system, and can turn findings
 * into a failing exit code. run_log checks the option combinations, resolves the repository, the
 * API key and the project or system, then gathers the filters in one ChangesQuery for the HTTP
 * client. The answer stays a loosely typed Value, read through member, or_else and list_of, which
 * absorb missing or wrongly typed fields. render groups the change rows by commit, finds the
 * matching run by SHA and prints header, groups and footer. has_blocking_finding reads the same
 * answer once the output is done. Text from the service has to go through esc before it is joined
 * with markup.
 */
#include "murvel/commands/log.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "murvel/commands/duration.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::log {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view DASH = "\u2014";

void print(std::string_view markup) { output::console().print(markup); }
void print_empty() { output::console().print(""); }

// Text of a value from the service, safe inside markup.
std::string esc(const Value& v) { return output::escape(v.to_text()); }
std::string esc(const std::string& s) { return output::escape(s); }

// A missing key and a value that is not a mapping both give a shared empty Value, so lookups can
// be chained without checks. Otherwise the reference points into v, so v must outlive it; do not
// call this on a temporary and keep the result.
const Value& member(const Value& v, std::string_view key) {
  static const Value none;
  const Value* m = v.is_dict() ? v.get(key) : nullptr;
  return m ? *m : none;
}

// The member, or `fallback` when it is blank.
Value or_else(const Value& v, std::string_view key, Value fallback) {
  const Value& m = member(v, key);
  // Blank means not truthy, so an empty text or an empty mapping is replaced just like a missing
  // key. The result is returned by value, which lets callers pass a temporary as the fallback.
  return m.truthy() ? m : fallback;
}

// Gives a shared empty list when the member is missing or has another type, so callers can loop
// over it directly. The reference has the same lifetime rule as the one from member.
const List& list_of(const Value& v, std::string_view key) {
  static const List empty;
  const Value& m = member(v, key);
  return m.is_list() ? m.as_list() : empty;
}

// Pads by text::length rather than by bytes, because labels may hold non-ASCII text. A text
// already at or over the width comes back whole; nothing is cut.
std::string pad_right(const std::string& s, std::size_t width) {
  std::size_t n = text::length(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// Holds the plurals that detail::plural looks up first; a type that is not listed just gets an
// "s", as "rule" becomes "rules".
const std::map<std::string, std::string>& plurals() {
  static const std::map<std::string, std::string> m = {{"capability", "capabilities"},
                                                       {"surface_entry", "surface entries"},
                                                       {"tech_stack_entry", "tech stack entries"},
                                                       {"data_entity", "data entities"},
                                                       {"data_flow", "data flows"},
                                                       {"external_service", "external services"},
                                                       {"element", "elements"},
                                                       {"connection", "connections"}};
  return m;
}

// A symbol with the name of its colour. The colour is written as both the opening and the closing
// markup tag, so it must be a name the console markup knows.
struct Glyph {
  std::string glyph, colour;
};

// The keys are lower case, so the caller must lower the change type first. The transparent
// comparator std::less<> lets find take a string_view without building a string. An unknown type
// gets a white "*".
Glyph change_glyph(std::string_view change_type) {
  static const std::map<std::string, Glyph, std::less<>> m = {
      {"created", {"+", "green"}},      {"added", {"+", "green"}},
      {"modified", {"~", "yellow"}},    {"updated", {"~", "yellow"}},
      {"deleted", {"-", "red"}},        {"removed", {"-", "red"}},
      {"attested", {"\u00b7", "blue"}}, {"implemented", {"\u2713", "green"}},
      {"deprecated", {"\u2298", "red"}}};
  auto it = m.find(change_type);
  return it == m.end() ? Glyph{"*", "white"} : it->second;
}

// Expects a severity in lower case; print_finding_line lowers it before the call. Any other word
// gets the neutral white dot instead of an error.
Glyph severity_style(std::string_view severity) {
  if (severity == "error") return {"\u2717", "red"};
  if (severity == "warning") return {"!", "yellow"};
  if (severity == "info") return {"\u00b7", "blue"};
  return {"\u00b7", "white"};
}

// Counts that are whole numbers; anything else counts as 0.
long long count_of(const Value& v) {
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) {
    // An integer that as_i64 refuses with an exception counts as 0, so one odd count cannot stop
    // the report.
    try {
      return v.as_i64();
    } catch (const std::exception&) {
      return 0;
    }
  }
  // Accepts a float only when it equals its own truncation: 3.0 counts as 3, while 2.5 is compared
  // with 2.0, fails and falls through to 0.
  if (v.is_float() && v.as_float() == static_cast<double>(static_cast<long long>(v.as_float())))
    return static_cast<long long>(v.as_float());
  return 0;
}

// Fallback for text that looks like a JSON object but does not parse, for example because its end
// is cut off. It captures up to the next double quote, so from {"name": "Billing", "descr it still
// gets Billing.
const regex::Regex& name_re() {
  static const regex::Regex re("\"name\"\\s*:\\s*\"([^\"]*)\"");
  return re;
}
const regex::Regex& desc_re() {
  static const regex::Regex re("\"description\"\\s*:\\s*\"([^\"]*)\"");
  return re;
}

bool valid_date(int y, int m, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range has to be checked before days[m - 1] is read below, or a month of 0 or 13
  // would index outside the table.
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  // Gregorian leap rule: 2024 and 2000 allow 29 February, 1900 does not.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

}  // namespace

// The rank is the position in severity_order(), and callers treat a lower rank as more severe. The
// match is exact, including case, and an unlisted severity gives no rank, so each caller has to
// choose what that means.
std::optional<int> severity_rank(std::string_view severity) {
  const std::vector<std::string>& order = severity_order();
  for (std::size_t i = 0; i < order.size(); ++i)
    if (order[i] == severity) return static_cast<int>(i);
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Header and footer

namespace detail {

// Reduces a timestamp to its calendar date without converting time zones:
// 2024-05-01T23:30:00+02:00 gives 2024-05-01, the day as written. A blank value gives the dash.
std::string fmt_date(const Value& iso) {
  if (!iso.truthy()) return std::string(DASH);
  std::string t = iso.to_text();
  // Works on a copy without trailing "Z" characters; t keeps the original text for the fallback at
  // the end.
  std::string s = t;
  while (!s.empty() && s.back() == 'Z') s.pop_back();
  static const regex::Regex re(
      "(\\d{4})-(\\d{2})-(\\d{2})(?:[T ]\\d{2}(?::\\d{2}(?::\\d{2}(?:[.,]\\d{1,9})?)?)?"
      "(?:Z|[+-]\\d{2}(?::?\\d{2}(?::?\\d{2})?)?)?)?");
  // The whole text has to match, not just its start, and the date must exist in the calendar.
  // Since the three groups belong to the mandatory part of the pattern, they are set whenever the
  // match succeeds, so dereferencing them is valid.
  if (auto m = re.fullmatch(s)) {
    int y = std::stoi(*m->groups[1]), mo = std::stoi(*m->groups[2]), d = std::stoi(*m->groups[3]);
    if (valid_date(y, mo, d)) return *m->groups[1] + "-" + *m->groups[2] + "-" + *m->groups[3];
  }
  // Text that is no valid date is still shown, cut to its first ten characters: "yesterday
  // afternoon" gives "yesterday ".
  return text::slice(t, 0, 10);
}

// Underscores are replaced last, so the lookup in plurals() sees the raw type name. ("data_flow",
// 1) gives "data flow", ("data_flow", 0) gives "data flows" and ("rule", 3) gives "rules".
std::string plural(std::string_view ptype, long long count) {
  std::string word;
  if (count == 1) {
    word = ptype;
  } else {
    auto it = plurals().find(std::string(ptype));
    word = it != plurals().end() ? it->second : std::string(ptype) + "s";
  }
  return text::replace_all(word, "_", " ");
}

// Builds the text of the FILTERS line and leaves out blank filters. With primitive_types [element,
// rule] and severity error it gives "type=element,rule · severity=error". The result is not
// escaped; print_header does that.
std::string format_filters(const Value& filters) {
  std::vector<std::string> parts;
  auto joined = [](const Value& v) {
    if (!v.is_list()) return v.to_text();
    std::vector<std::string> items;
    for (const Value& i : v.as_list()) items.push_back(i.to_text());
    return text::join(items, ",");
  };
  // The order of this table is the order of the parts in the output, whatever order the service
  // sent them in.
  const std::pair<const char*, const char*> keys[] = {{"primitive_types", "type="}, {"primitive_id", "element="},
                                                      {"sources", "source="},       {"commit_sha", "commit="},
                                                      {"categories", "category="},  {"severity", "severity="}};
  for (const auto& [key, label] : keys) {
    const Value& v = member(filters, key);
    if (v.truthy()) parts.push_back(std::string(label) + joined(v));
  }
  return text::join(parts, " \u00b7 ");
}

}  // namespace detail

namespace {

// The presence of project_map selects the mode: without it one project is announced, with it a
// system and its projects. An empty map still counts as system mode and prints "(0 projects)".
void print_header(const Value& response, long long project_id, const std::optional<std::string>& project_name,
                  const std::optional<Dict>& project_map) {
  // Kept as a named local because since and until refer into it; calling member on the temporary
  // itself would leave them dangling.
  const Value window = or_else(response, "window", Dict{});
  const Value& since = member(window, "since");
  const Value& until = member(window, "until");
  const Value filters = or_else(response, "filters", Dict{});
  print_empty();
  const std::string id = std::to_string(project_id);
  if (!project_map) {
    std::string label = "#" + id;
    if (project_name && !project_name->empty()) label = *project_name + "  #" + id;
    print("[bold]PROJECT[/bold]  " + esc(label));
  } else {
    std::size_t n = project_map->size();
    print("[bold]SYSTEM[/bold]   #" + id + "  [dim](" + std::to_string(n) + " project" + (n == 1 ? "" : "s") +
          ")[/dim]");
    const List& projects = list_of(response, "projects");
    // A first pass looks for at least one surface, so that the blank line closing the section is
    // printed only if the section has content.
    bool has_surface = false;
    for (const Value& p : projects) {
      const Value* s = p.is_dict() ? p.get("surface_area") : nullptr;
      has_surface |= s && !s->is_none();
    }
    if (has_surface) {
      for (const Value& p : projects) {
        const Value* surface = p.is_dict() ? p.get("surface_area") : nullptr;
        if (!surface || surface->is_none()) continue;
        // p is known to be a mapping here: surface is non-null only when p.is_dict() held, so
        // p.get may be called without another check.
        std::string title = p.get("title") ? p.get("title")->to_text() : "#" + member(p, "project_id").to_text();
        std::vector<std::string> names;
        long long total = 0;
        if (surface->is_dict()) {
          total = static_cast<long long>(surface->as_dict().size());
          // Takes at most three names, while total covers all keys. Five keys print three names
          // and "(+2 more)"; an empty mapping leaves summary empty and prints "no surface
          // recorded".
          for (const auto& [k, v] : surface->as_dict()) {
            if (names.size() == 3) break;
            names.push_back(esc(k));
          }
        }
        std::string summary = text::join(names, "  ");
        // total is signed, so with fewer than three keys the difference is negative and the suffix
        // is left out instead of wrapping to a huge number.
        if (total - 3 > 0) summary += "  [dim](+" + std::to_string(total - 3) + " more)[/dim]";
        print("  [bold]" + esc(title) + "[/bold]  " + (summary.empty() ? "[dim]no surface recorded[/dim]" : summary));
      }
      print_empty();
    }
  }
  if (since.truthy() && until.truthy())
    print("[bold]WINDOW[/bold]   " + esc(detail::fmt_date(since)) + " \u2192 " + esc(detail::fmt_date(until)));
  std::string f = detail::format_filters(filters);
  if (!f.empty()) print("[bold]FILTERS[/bold]  " + esc(f));
  print_empty();
}

// The number is the count of rows in the changes value passed in, not of lines printed, so rule
// rows hidden by the default view are included.
void print_footer(const Value& changes, bool truncated) {
  print_empty();
  std::string shown = std::to_string(changes.is_list() ? changes.as_list().size() : 0);
  if (truncated) print("[dim](showing first " + shown + " \u2014 more results exist; use --limit to see more)[/dim]");
  else print("[dim](showing " + shown + " of " + shown + " changes)[/dim]");
}

}  // namespace

// ---------------------------------------------------------------------------
// Findings and attestation blocks

namespace detail {

// Adds up errors and warnings over all categories of the run's findings_summary, which maps a
// category to its counts by severity. {a: {error: 2, warning: 1}, b: {error: 1}} gives "3E 1W".
// Other severities are ignored, a zero total is left out, and if both are zero the dash is
// returned. The result already contains markup, so it must not be escaped again.
std::string format_findings_counter(const Value& run) {
  if (!run.truthy()) return std::string(DASH);
  long long errors = 0, warnings = 0;
  const Value summary = or_else(run, "findings_summary", Dict{});
  if (summary.is_dict()) {
    for (const auto& [cat, counts] : summary.as_dict()) {
      if (!counts.is_dict()) continue;
      errors += count_of(member(counts, "error"));
      warnings += count_of(member(counts, "warning"));
    }
  }
  if (errors == 0 && warnings == 0) return std::string(DASH);
  std::vector<std::string> parts;
  if (errors) parts.push_back("[red]" + std::to_string(errors) + "E[/red]");
  if (warnings) parts.push_back("[yellow]" + std::to_string(warnings) + "W[/yellow]");
  return text::join(parts, " ");
}

}  // namespace detail

namespace {

void print_finding_line(const Value& f) {
  const std::string severity = text::lower(or_else(f, "severity", "info").to_text());
  Glyph style = severity_style(severity);
  Value title = member(f, "title");
  // The title falls back to the rule name and then to a fixed text, so a finding is never printed
  // without a label.
  if (!title.truthy()) title = member(f, "rule_name");
  std::string title_text = title.truthy() ? title.to_text() : "(untitled finding)";
  std::string location;
  const Value evidence = or_else(f, "evidence", Dict{});
  if (evidence.is_dict()) {
    Value file = member(evidence, "file");
    if (!file.truthy()) file = member(evidence, "path");
    const Value& line = member(evidence, "line");
    // The line number is added only behind a file name, as in "a.cpp:12"; a line without a file
    // gives no location at all.
    if (file.truthy()) location = file.to_text() + (line.truthy() ? ":" + line.to_text() : "");
  }
  std::string out = "      [" + style.colour + "]" + style.glyph + "[/" + style.colour + "] " + esc(title_text);
  if (!location.empty()) out += "  [dim]" + esc(location) + "[/dim]";
  print(out);
  const Value& suggestion = member(f, "suggestion");
  if (suggestion.truthy()) print("        [dim]\u2192 " + esc(suggestion) + "[/dim]");
}

// Prints the findings of one run by category: first the categories of finding_categories(), in
// that order, then unknown ones alphabetically. Nothing is printed for a run without findings.
void print_findings_block(const Value& run) {
  const List& findings = list_of(run, "findings");
  if (findings.empty()) return;
  std::vector<std::string> order;
  // Holds pointers into the list inside run rather than copies, so run has to stay alive and
  // unchanged until the last line is printed.
  std::map<std::string, std::vector<const Value*>> by_cat;
  for (const Value& f : findings) {
    std::string cat = or_else(f, "category", "unknown").to_text();
    // A category enters order only at its first finding, so the list of unknown categories built
    // from it has no duplicates.
    if (!by_cat.count(cat)) order.push_back(cat);
    by_cat[cat].push_back(&f);
  }
  const std::vector<std::string>& known = finding_categories();
  std::vector<std::string> cats;
  for (const auto& c : known)
    if (by_cat.count(c)) cats.push_back(c);
  std::vector<std::string> others;
  for (const auto& c : order)
    if (std::find(known.begin(), known.end(), c) == known.end()) others.push_back(c);
  std::sort(others.begin(), others.end());
  cats.insert(cats.end(), others.begin(), others.end());
  for (const auto& cat : cats) {
    std::vector<const Value*> items = by_cat[cat];
    // Lower ranks come first, and a severity without a rank sorts as 99, behind the known ones.
    // The stable sort keeps the service's order among findings of equal rank.
    std::stable_sort(items.begin(), items.end(), [](const Value* a, const Value* b) {
      auto rank = [](const Value* f) { return severity_rank(or_else(*f, "severity", "info").to_text()).value_or(99); };
      return rank(a) < rank(b);
    });
    print("    [bold]" + esc(cat) + "[/bold]");
    for (const Value* f : items) print_finding_line(*f);
  }
  if (member(run, "findings_truncated").truthy())
    print("    [dim](finding list truncated by server \u2014 re-query with tighter filters to see more)[/dim]");
}

// Prints one line with author, agent, provider and model; a blank field shows the dash. If the run
// has no attestation, or an empty one, nothing is printed.
void print_attestation_block(const Value& run) {
  const Value att = or_else(run, "attestation", Dict{});
  if (!att.truthy()) return;
  auto field = [&](std::string_view key) { return esc(or_else(att, key, std::string(DASH))); };
  print("    [dim]attestation:[/dim] [cyan]" + field("git_author_email") + "[/cyan] \u00b7 " +
        field(attestation_fields::AGENT) + " (" + field(attestation_fields::AGENT_PROVIDER) + "/" +
        field(attestation_fields::AGENT_MODEL) + ")");
}

}  // namespace

// ---------------------------------------------------------------------------
// Per-commit rendering

namespace {

// Collects those of the two values that are objects or text starting with "{". The longer text is
// tried first, and at equal length the stable sort leaves the id ahead of the name.
std::vector<Value> json_candidates(const Value& raw_id, const Value& name) {
  std::vector<Value> kept;
  for (const Value* v : {&raw_id, &name}) {
    if (v->is_dict() || (v->is_str() && text::starts_with(v->as_str(), "{"))) kept.push_back(*v);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Value& a, const Value& b) {
    return text::length(a.to_text()) > text::length(b.to_text());
  });
  return kept;
}

}  // namespace

namespace detail {

// Finds a label and a description for a change whose id or name may itself hold a JSON object.
// Each candidate is read as an object, then parsed, then searched by pattern; only if none yields
// a label do the plain name and the plain id follow, and last "<unknown>". A primitive_id of
// {"name": "Billing", "description": "Invoices"} gives ("Billing", "Invoices").
std::pair<std::string, std::string> extract_label(const Value& change) {
  const Value raw_id = or_else(change, "primitive_id", "");
  const Value name = or_else(change, "primitive_name", "");
  // For an object, a blank name falls back to its primitive_id and then to the full text passed as
  // fallback, so the label does not depend on either key being there.
  auto from_object = [](const Value& obj, const std::string& fallback) {
    Value label = member(obj, "name");
    if (!label.truthy()) label = member(obj, "primitive_id");
    std::string l = label.truthy() ? label.to_text() : fallback;
    const Value& d = member(obj, "description");
    return std::make_pair(l, d.truthy() ? d.to_text() : std::string());
  };
  for (const Value& c : json_candidates(raw_id, name)) {
    if (c.is_dict()) return from_object(c, c.to_text());
    const std::string& t = c.as_str();
    Value parsed;
    bool ok = false;
    // A parse error is expected for incomplete text and is swallowed on purpose: ok stays false
    // and the pattern search below gets its turn.
    try {
      parsed = json::parse(t);
      ok = parsed.is_dict();
    } catch (const std::exception&) {
    }
    if (ok) return from_object(parsed, t);
    try {
      // Only the name is required here; a missing description becomes empty text. Without a name
      // the loop goes on to the next candidate.
      if (auto m = name_re().search(t)) {
        auto d = desc_re().search(t);
        return {*m->groups[1], d ? *d->groups[1] : std::string()};
      }
    } catch (const std::exception&) {
    }
  }
  const std::string n = name.to_text();
  // Text starting with "{" has already failed as a candidate, and "unknown" says nothing, so in
  // both cases the id is preferred over the name.
  if (!n.empty() && !text::starts_with(n, "{") && n != "unknown") return {n, ""};
  const std::string r = raw_id.to_text();
  return {r.empty() ? "<unknown>" : r, ""};
}

}  // namespace detail

namespace {

// Prints the line above a group: date, short SHA, project in system mode, source and, if asked,
// author and agent. run may be an empty Value when no run matches the commit.
void print_commit_header(const Value& change, const Value& run, bool include_attestation,
                         const std::optional<Dict>& project_map) {
  std::vector<std::string> parts;
  parts.push_back(esc(detail::fmt_date(member(change, "created_at"))));
  const std::string sha = or_else(change, "commit_sha", std::string(DASH)).to_text();
  // The dash placeholder is passed on unsliced, while a real SHA is cut to seven characters:
  // a1b2c3d4e5 becomes a1b2c3d.
  parts.push_back(esc(sha == DASH ? sha : text::slice(sha, 0, 7)));
  if (project_map) {
    const Value& pid = member(change, "project_id");
    if (!pid.is_none()) {
      const Value* name = project_map->get(pid);
      if (name && name->truthy()) parts.push_back("[bold]" + esc(*name) + "[/bold]");
    }
  }
  const std::string source = or_else(change, "source", std::string(DASH)).to_text();
  parts.push_back(esc(source == "attestation" ? "agent commit attestation" : source == "pr" ? "pr review" : source));
  if (include_attestation) {
    Value att = member(change, "attestation");
    // The attestation on the change wins over the one on the run. If neither exists, an empty
    // mapping takes its place, and both lookups below then come back blank.
    if (!att.truthy()) att = run.truthy() && member(run, "attestation").truthy() ? member(run, "attestation") : Dict{};
    const Value& email = member(att, "git_author_email");
    const Value& agent = member(att, "agent");
    if (email.truthy()) parts.push_back("[cyan]" + esc(email) + "[/cyan]");
    if (agent.truthy()) parts.push_back("[dim](" + esc(agent) + ")[/dim]");
  }
  print(text::join(parts, "  "));
}

void print_change_line(const Value& change) {
  const std::string change_type = or_else(change, "change_type", "").to_text();
  Glyph g = change_glyph(text::lower(change_type));
  auto [label, description] = detail::extract_label(change);
  const std::string type = or_else(change, "primitive_type", "").to_text();
  // The backslash makes the markup treat the bracket as a literal character; otherwise the type
  // name would be read as a tag.
  std::string tag = type.empty() ? "" : "[dim]\\[" + esc(type) + "][/dim] ";
  // The label is padded before it is escaped, so characters added by escaping do not count towards
  // the 45 columns.
  std::string out = "  [" + g.colour + "]" + g.glyph + "[/" + g.colour + "] " + tag + esc(pad_right(label, 45)) +
                    " [dim]" + esc(change_type) + "[/dim]";
  if (!description.empty()) out += "  [dim]" + esc(description) + "[/dim]";
  print(out);
}

// A run of neighbouring change rows that share one commit header. first supplies the header fields
// and rows the counts and change lines; rows is empty for groups made from runs alone.
struct Group {
  Value first;
  std::vector<Value> rows;
};

}  // namespace

namespace detail {

// Prints the whole report for a person. An answer with neither changes nor runs ends in a hint;
// otherwise the header comes first, then rows are grouped, groups are made from runs if no row
// remains, and each group is printed before the footer. Passing project_map switches to system
// mode.
void render(const Value& response, long long project_id, const std::optional<std::string>& project_name,
            bool show_findings, bool show_changes, bool show_attestations, const std::optional<Dict>& project_map) {
  const List& changes = list_of(response, "changes");
  const List& runs = list_of(response, "runs");
  const bool truncated = member(response, "truncated").truthy();
  if (changes.empty() && runs.empty()) {
    print("[dim]No semantic changes in window. Try `--since 30d`.[/dim]");
    return;
  }
  print_header(response, project_id, project_name, project_map);
  // Stores pointers into response, which must outlive the map. If two runs have the same SHA, the
  // later one replaces the earlier; runs without a SHA cannot be found here.
  std::map<std::string, const Value*> runs_by_sha;
  for (const Value& r : runs) {
    const Value& sha = member(r, "commit_sha");
    if (sha.truthy()) runs_by_sha[sha.to_text()] = &r;
  }
  const bool default_view = !show_findings && !show_changes && !show_attestations;
  std::vector<Group> groups;
  std::optional<std::tuple<Value, Value, std::string>> current;
  for (const Value& row : changes) {
    // Rule rows are left out only when none of the three detail flags is set, so any one of them
    // brings the rows back.
    if (default_view && or_else(row, "primitive_type", "").to_text() == "rule") continue;
    // The project is part of the key only in system mode; elsewhere an empty Value stands in and
    // matches itself. The date is reduced to the day, so rows of one commit made on two days form
    // two groups.
    std::tuple<Value, Value, std::string> key{member(row, "commit_sha"),
                                              project_map ? member(row, "project_id") : Value(),
                                              fmt_date(member(row, "created_at"))};
    // Only the previous key is compared, so just neighbouring rows are merged: commits A, A, B, A
    // give three groups. The kinds must match too, so equality of two values of different kinds is
    // not enough.
    bool same = current && std::get<0>(*current) == std::get<0>(key) && std::get<1>(*current) == std::get<1>(key) &&
                std::get<2>(*current) == std::get<2>(key) && std::get<0>(*current).kind() == std::get<0>(key).kind() &&
                std::get<1>(*current).kind() == std::get<1>(key).kind();
    if (!same) {
      groups.push_back({row, {row}});
      current = key;
    } else {
      groups.back().rows.push_back(row);
    }
  }
  // Reached when there were no change rows or when all of them were hidden rules. Runs may still
  // carry findings or attestations worth showing.
  if (groups.empty()) {
    if (runs.empty()) {
      print("[dim]No system state changes in window (only rule checks). Try --findings or --changes to see all.[/dim]");
      return;
    }
    for (const Value& r : runs) {
      Dict synthetic;
      synthetic.set("commit_sha", member(r, "commit_sha"));
      synthetic.set("created_at", member(r, "created_at"));
      synthetic.set("source", member(r, "source"));
      synthetic.set("attestation", show_attestations ? member(r, "attestation") : Value());
      groups.push_back({Value(std::move(synthetic)), {}});
    }
  }
  for (const Group& g : groups) {
    const std::string sha = or_else(g.first, "commit_sha", "").to_text();
    // Stays empty when the commit has no matching run; the header then has no attestation to fall
    // back on, and the findings and attestation blocks are skipped.
    Value run;
    if (!sha.empty()) {
      auto it = runs_by_sha.find(sha);
      if (it != runs_by_sha.end()) run = *it->second;
    }
    // Author and agent go into the header only when the separate attestation block is off, so they
    // are not printed twice.
    print_commit_header(g.first, run, !show_attestations, project_map);
    if (!g.rows.empty()) {
      // A vector instead of a map keeps the types in the order they first appear, which decides
      // ties in the sort below. Rows of data_flow, element, element print as "2 elements  1 data
      // flow".
      std::vector<std::pair<std::string, long long>> counts;
      for (const Value& row : g.rows) {
        std::string t = or_else(row, "primitive_type", "unknown").to_text();
        auto it = std::find_if(counts.begin(), counts.end(), [&](const auto& c) { return c.first == t; });
        if (it == counts.end()) counts.emplace_back(t, 1);
        else ++it->second;
      }
      std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
      std::vector<std::string> cells;
      for (const auto& [t, n] : counts) cells.push_back("[bold]" + std::to_string(n) + "[/bold] " + esc(plural(t, n)));
      // Without show_findings the counter gets an empty Value and prints the dash, whatever the
      // run holds.
      print("    " + text::join(cells, "  ") + "    [dim]findings:[/dim] " +
            format_findings_counter(show_findings ? run : Value()));
    }
    if (show_changes)
      for (const Value& row : g.rows) print_change_line(row);
    if (show_findings && !run.is_none()) print_findings_block(run);
    if (show_attestations && !run.is_none()) print_attestation_block(run);
  }
  print_footer(member(response, "changes").is_list() ? member(response, "changes") : Value(List{}), truncated);
  if (default_view) print("[dim]  Use --findings, --changes, --attestations, or --verbose for richer output.[/dim]");
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The gate

namespace detail {

// Tells whether any run has a finding at the threshold or worse, which means a rank no higher than
// the threshold's. If severity_order() ran error, warning, info, a threshold of warning (1) would
// match error (0) and warning (1) but not info (2). Both the summary counts and the listed
// findings are checked, and either is enough.
bool has_blocking_finding(const Value& response, std::string_view threshold) {
  const int threshold_rank = severity_rank(threshold).value_or(0);
  for (const Value& run : list_of(response, "runs")) {
    const Value summary = or_else(run, "findings_summary", Dict{});
    if (summary.is_dict()) {
      for (const auto& [cat, counts] : summary.as_dict()) {
        if (!counts.is_dict()) continue;
        for (const auto& [sev, count] : counts.as_dict()) {
          // A summary may list a severity with a count of 0; such an entry must not block.
          if (!count.truthy() || !sev.is_str()) continue;
          auto rank = severity_rank(sev.as_str());
          if (rank && *rank <= threshold_rank) return true;
        }
      }
    }
    for (const Value& f : list_of(run, "findings")) {
      // A blank or unlisted severity has no rank, so it does not match any threshold.
      auto rank = severity_rank(text::lower(or_else(f, "severity", "").to_text()));
      if (rank && *rank <= threshold_rank) return true;
    }
  }
  return false;
}

}  // namespace detail

// ---------------------------------------------------------------------------
// The command

namespace {

// Turns a span back from now into a UTC timestamp; seven days subtract 604800 seconds.
std::string since_iso(std::chrono::seconds span) {
  return clock::utc_iso_micros(clock::now() - static_cast<double>(span.count()));
}

// The linked project: the flag, else the repository configuration.
std::pair<long long, std::optional<std::string>> resolve_project_id(std::optional<long long> flag,
                                                                    const std::optional<stdfs::path>& repo_root) {
  // The flag wins without reading any configuration, so no project name is known and the header
  // shows just the number.
  if (flag) return {*flag, std::nullopt};
  if (repo_root) {
    Dict cfg = repository::load_local_config(*repo_root);
    const Value* pid = cfg.get("project_id");
    if (pid && pid->truthy()) {
      std::optional<long long> id;
      if (pid->is_int()) {
        try {
          id = pid->as_i64();
        } catch (const std::exception&) {
        }
      } else if (pid->is_float()) {
        double d = pid->as_float();
        // The bounds lie just inside the range of long long, so the cast is defined; NaN fails
        // both comparisons. A fraction is dropped, so 42.9 becomes 42.
        if (d > -9.2e18 && d < 9.2e18) id = static_cast<long long>(d);
      } else if (pid->is_str()) {
        id = text::parse_int(pid->as_str());
      }
      // Zero counts as not linked. This also catches text such as "0" and a float such as 0.5,
      // which is truthy but truncates to 0.
      if (id && *id != 0) {
        const Value* name = cfg.get("project_name");
        std::optional<std::string> n;
        if (name && !name->is_none()) n = name->to_text();
        return {*id, n};
      }
    }
  }
  throw cli::UserError("No project linked. Pass --project-id or run `murvel setup` in the repo.");
}

void print_json(const Value& response) { cli::echo(wire_schema::json_answer(response, json::Style::Indented)); }

// Turns an option that was not given into "no value", so the query can tell a missing filter from
// an empty list.
std::optional<std::vector<std::string>> list_or_null(const std::vector<std::string>& v) {
  if (v.empty()) return std::nullopt;
  return v;
}

// Runs the command and returns the exit code: 0 normally, 1 for an ambiguous system or a blocking
// finding. Other failures are thrown as usage or user errors. Conflicting options are rejected
// before the repository, the key or the network is touched.
int run_log(cli::Context& ctx) {
  const cli::Args& a = ctx.args;
  std::optional<std::string> system_id = a.value("system_id");
  std::optional<long long> project_id_flag;
  if (auto v = a.integer("project_id_flag")) project_id_flag = *v;
  std::optional<std::string> fail_on = a.value("fail_on");
  if (system_id && project_id_flag) throw cli::UsageError("--system and --project-id are mutually exclusive.");
  // The system branch returns before the gate at the end of this function, so accepting --fail-on
  // here would silently ignore it.
  if (system_id && fail_on && !fail_on->empty())
    throw cli::UsageError("--fail-on is not supported with --system (findings are not fetched in system mode).");
  if (system_id && *system_id != "auto") {
    // Starts as false for empty text, so an empty id is refused along with signs and letters. The
    // conversion further down relies on a non-empty text of digits.
    bool digits = !system_id->empty();
    for (char c : *system_id) digits &= c >= '0' && c <= '9';
    if (!digits)
      throw cli::UsageError("--system expects an integer id or no value (auto-resolve); got " +
                            text::quoted(*system_id) + ".");
  }
  std::optional<stdfs::path> repo_root = repository::find_repo_root();
  repository::ApiContext api = repository::resolve_api_context(repo_root);
  const std::string api_key = api.api_key.value_or("");
  if (api_key.empty()) throw cli::UserError("This command requires authentication. Run `murvel auth login`.");
  bool show_findings = a.flag("show_findings"), show_changes = a.flag("show_changes"),
       show_attestations = a.flag("show_attestations");
  if (a.flag("verbose")) show_findings = show_changes = show_attestations = true;
  http_client::ChangesQuery q;
  q.since = since_iso(duration::parse_duration(a.str("since", "7d")));
  std::string base = api.api_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  q.element = a.value("element");
  q.source = list_or_null(a.list("source"));
  q.commit = a.value("commit");
  q.limit = a.integer("limit").value_or(50);
  const bool json_output = a.flag("json_output");

  if (system_id) {
    std::vector<std::string> types = a.list("primitive_type");
    // An explicit --type wins over the two types implied by --interop, but the surface is still
    // requested below.
    if (types.empty() && a.flag("interop")) types = {"surface_entry", "external_service"};
    q.primitive_type = list_or_null(types);
    q.include_surface = a.flag("interop");
    std::string request_system = "auto";
    std::optional<long long> numeric_system;
    if (*system_id == "auto") {
      // Only automatic resolution needs the linked project, so an explicit system id also works
      // outside a linked repository.
      q.project_id = resolve_project_id(std::nullopt, repo_root).first;
    } else {
      // Strips leading zeros but keeps the last digit: "007" becomes "7", and "000", where no
      // other digit is found, becomes "0". Without this, zeros would count towards the length
      // limit.
      std::string digits = system_id->substr(std::min(system_id->find_first_not_of('0'), system_id->size() - 1));
      // Every number of up to 18 digits fits in a long long, so std::stoll cannot throw for range
      // afterwards.
      if (digits.size() > 18) throw cli::UsageError("--system id is too large.");
      numeric_system = std::stoll(digits);
      request_system = std::to_string(*numeric_system);
    }
    Value response;
    try {
      response = http_client::get_system_changes(request_system, api_key, base, q);
    } catch (const http_client::SystemAmbiguityError& e) {
      cli::echo(e.what(), true);
      cli::echo("Candidates:", true);
      // Several systems match, so the candidates are listed for the user to pick from, and the
      // command ends with 1 without a report.
      for (const Value& c : e.candidate_systems) {
        std::string line = "  " + member(c, "id").to_text() + ": " + or_else(c, "name", "?").to_text();
        const Value& d = member(c, "description");
        if (d.truthy()) line += " \u2014 " + d.to_text();
        cli::echo(output::render(output::escape(line), false), true);
      }
      cli::echo("Pass --system <id> to disambiguate.", true);
      return 1;
    } catch (const http_client::HttpError& e) {
      throw cli::UserError(e.what());
    }
    const Value& resolved = member(response, "resolved_system");
    // The id shown in the header: the one given by the user, else the one the service resolved. It
    // stays 0 if the answer has no readable id.
    long long effective = 0;
    if (numeric_system) {
      effective = *numeric_system;
    } else if (resolved.is_dict() && resolved.get("id")) {
      const Value& id = *resolved.get("id");
      if (id.is_int()) {
        try {
          effective = id.as_i64();
        } catch (const std::exception&) {
        }
      } else if (auto parsed = text::parse_int(id.to_text())) {
        effective = *parsed;
      }
    }
    // JSON output returns before any line for people is printed, so the JSON is not mixed with the
    // report.
    if (json_output) {
      print_json(response);
      return 0;
    }
    if (resolved.is_dict() && resolved.truthy()) {
      std::string name = resolved.get("name") ? resolved.get("name")->to_text() : "?";
      cli::echo(output::render(output::escape("Showing changes for system: " + name +
                                              " (id=" + member(resolved, "id").to_text() + ")"),
                               false),
                true);
    }
    // Maps project ids to titles for the commit headers. It is passed to render even when empty,
    // because its presence is what selects system mode.
    Dict project_map;
    for (const Value& p : list_of(response, "projects"))
      project_map.set(member(p, "project_id"), member(p, "title").to_text());
    detail::render(response, effective, std::nullopt, show_findings, show_changes, show_attestations, project_map);
    return 0;
  }

  auto [project_id, project_name] = resolve_project_id(project_id_flag, repo_root);
  std::optional<long long> pr;
  if (auto v = a.integer("pr")) pr = *v;
  // Looking at one commit or one pull request turns on all three views. This has to come before
  // include_attestations is set below, which copies show_attestations.
  if ((q.commit && !q.commit->empty()) || pr) show_findings = show_changes = show_attestations = true;
  const std::vector<std::string> categories = a.list("category");
  std::optional<std::string> severity = a.value("severity");
  // Options that concern findings would have no visible effect in the report without the findings
  // view, so they turn it on.
  if (!categories.empty() || (severity && !severity->empty()) || (fail_on && !fail_on->empty())) show_findings = true;
  q.primitive_type = list_or_null(a.list("primitive_type"));
  q.pr = pr;
  // Requested whatever is shown, since --fail-on has to see the findings and the JSON output
  // passes the answer on.
  q.include_findings = true;
  q.include_attestations = show_attestations;
  q.category = list_or_null(categories);
  q.severity = severity;
  Value response;
  try {
    response = http_client::get_changes(project_id, api_key, base, q);
  } catch (const http_client::HttpError& e) {
    throw cli::UserError(e.what());
  }
  if (json_output) print_json(response);
  else detail::render(response, project_id, project_name, show_findings, show_changes, show_attestations);
  // The gate runs after the output and also for JSON, so the report is complete even when the
  // command ends with 1.
  if (fail_on && !fail_on->empty() && detail::has_blocking_finding(response, *fail_on)) return 1;
  return 0;
}

}  // namespace

// Declares the options and binds them to run_log, which looks them up by name, so a name changed
// here must change there too. Where an option has a second name, such as primitive_type for
// --type, that is the one run_log uses. A bare --system arrives as "auto", the word run_log tests
// for. The choices for category and severity come from the same lists that order and rank the
// findings.
cli::Command build_log_command() {
  const std::vector<std::string>& categories = finding_categories();
  const std::vector<std::string>& severities = severity_order();
  return cli::command("log",
                      "Show semantic change history for the current project.\n\n"
                      "Reads the primitive change log through the cloud API. Findings are always fetched; "
                      "--findings, --changes and --attestations only choose the detail shown.\n\n"
                      "With --system, shows the changes across all projects of a system.")
      .option(cli::Option({"--since"})
                  .default_("7d")
                  .show_default_value()
                  .help("How far back to look (e.g. 7d, 24h, 2w). Upper bound is always now."))
      .option(cli::Option({"--type", "primitive_type"})
                  .multiple()
                  .help("Filter by primitive type (repeatable). Values: element, connection, capability, data_flow, "
                        "data_entity, "
                        "surface_entry, external_service, tech_stack_entry, rule."))
      .option(cli::Option({"--element"}).help("Filter by primitive id (e.g. 'rule.no-source-code-in-db')."))
      .option(
          cli::Option({"--source"}).choices({"live", "attestation"}).multiple().help("Filter by source (repeatable)."))
      .option(cli::Option({"--commit"}).help("Filter by commit SHA."))
      .option(cli::Option({"--pr"}).integer().help("Filter to a single PR (auto-implies all scopes)."))
      .option(cli::Option({"--limit"}).integer().default_("50").show_default_value())
      .option(cli::Option({"--json", "json_output"}).flag().help("Machine-readable JSON output."))
      .option(cli::Option({"--findings", "show_findings"})
                  .flag()
                  .help("Include per-run finding detail grouped by category."))
      .option(cli::Option({"--changes", "show_changes"})
                  .flag()
                  .help("Include primitive-change detail (legacy -v behavior)."))
      .option(cli::Option({"--attestations", "show_attestations"}).flag().help("Include per-run attestation detail."))
      .option(cli::Option({"-v", "--verbose"})
                  .flag()
                  .help("Shorthand for --findings --changes --attestations (everything)."))
      .option(cli::Option({"--category"})
                  .choices(categories)
                  .multiple()
                  .help("Filter findings by category (repeatable). Implies --findings."))
      .option(cli::Option({"--severity"}).choices(severities).help("Filter findings by severity. Implies --findings."))
      .option(
          cli::Option({"--fail-on"})
              .choices({"error", "warning"})
              .help(
                  "Exit 1 when findings of this severity (or worse) are present. Implies --findings filter semantics."))
      .option(cli::Option({"--project-id", "project_id_flag"}).integer().help("Override repo-detected project id."))
      .option(cli::Option({"--system", "system_id"})
                  .value_optional("auto")
                  .help("System id to filter by, or omit the value to auto-resolve from this project's system "
                        "membership. Bare "
                        "`--system` resolves the system when the project belongs to exactly one; if it belongs to "
                        "several, the CLI "
                        "lists them so you can pass the explicit id."))
      .option(cli::Option({"--interop"})
                  .flag()
                  .help("With --system: filter to surface_entry+external_service and embed each project's current "
                        "surface area. "
                        "Explicit --type overrides the type filter but surface snapshot is still included."))
      .run(run_log);
}

}  // namespace murvel::commands::log
