/*
 * Fetches check findings through findings_service and prints them as a sorted table, as one
 * detailed entry or as JSON. build_findings_group defines the command line and gives each
 * subcommand its handler: list_findings turns the options into a query, while show_finding asks
 * for a fixed window and picks one row by id. Apart from the JSON form of list, requests go
 * through fetch, which prints a refusal itself, so the handlers just return 1 on an empty result.
 * Rows are loosely typed and may lack fields or use camelCase or snake_case keys, so the renderers
 * read them through small tolerant helpers and escape their texts before adding them to console
 * markup.
 */
#include "murvel/commands/findings.hpp"

#include <algorithm>
#include <optional>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/findings_service.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::findings {

namespace {

// Built on first use: no work at start-up.
const std::vector<std::string>& valid_categories() {
  static const std::vector<std::string> categories = {"rules",  "security", "architecture", "capabilities",
                                                      "impact", "quality",  "operations"};
  // Callers share this one list by reference. build_findings_group adds "drift" to its own copy,
  // so that extra filter word never appears here.
  return categories;
}
// The order carries meaning: severity_rank returns an entry's index, so moving an entry changes
// how the table is sorted. The --severity option takes its choices from the same list.
const std::vector<std::string>& valid_severities() {
  static const std::vector<std::string> severities = {"error", "warning", "info"};
  return severities;
}
// Row limit of the single request behind `show`. The id is compared on this side, so this is also
// the number of rows the lookup can search.
constexpr long long SHOW_BATCH = 100;
// Evidence items render_detail prints before it stops; later ones are dropped without a note.
constexpr std::size_t EVIDENCE_SHOWN = 10;
// The lookback the detail command asks for, and names when nothing matches.
constexpr const char* SHOW_WINDOW = "30d";
const findings_service::Refusals SHOW_REFUSALS = {"No project linked. Run 'murvel setup project <pid>'.",
                                                  "No API key configured. Run 'murvel auth login'."};

// The text is read as markup, so data from a response must pass through esc first. Otherwise
// square brackets in a title could be taken for style tags.
void print(std::string_view markup) { output::console().print(markup); }
std::string esc(const std::string& s) { return output::escape(s); }

// A missing key and a value that is not a dict both give the shared null, so callers can test the
// result without checking the shape first. The returned reference may point into v, so v must
// outlive it.
const Value& member(const Value& v, std::string_view key) {
  static const Value none;
  const Value* m = v.is_dict() ? v.get(key) : nullptr;
  return m ? *m : none;
}

// The first key's value, or the second's when the first is missing, null or empty.
const Value& either(const Value& v, std::string_view first, std::string_view second) {
  // Example: with featureSlug "" and feature_slug "auth" the result is "auth". The second value is
  // returned unchecked, so it may itself be null or empty.
  const Value& a = member(v, first);
  if (!a.is_none() && !(a.is_str() && a.as_str().empty())) return a;
  return member(v, second);
}

// Goes by truthiness, where text_or rejects just null and the empty string. A flag such as
// `synthetic` therefore has to be true, not merely present, to count as set.
bool is_set(const Value& v) { return v.truthy(); }

// Sort position of a severity: error 0, warning 1, info 2. A missing or unknown one gets 99 and so
// lands after the known ones. The match is exact, including case.
int severity_rank(const Value& v) {
  if (!v.is_none()) {
    const std::string s = v.to_text();
    const std::vector<std::string>& severities = valid_severities();
    for (std::size_t i = 0; i < severities.size(); ++i)
      if (severities[i] == s) return static_cast<int>(i);
  }
  return 99;
}

// Returns a markup style name that callers put into both the opening and the closing tag. An
// unknown severity still gets a valid style, so the tags stay balanced.
std::string colour_of(const std::string& severity) {
  if (severity == "error") return "red";
  if (severity == "warning") return "yellow";
  if (severity == "info") return "cyan";
  return "dim";
}

// Values that are not strings are converted rather than replaced, so a numeric id still prints as
// its digits.
std::string text_or(const Value& v, std::string fallback) {
  if (v.is_none() || (v.is_str() && v.as_str().empty())) return fallback;
  return v.to_text();
}

// Pads by text::length and never cuts: "error" at width 7 gains two spaces, while a longer word
// stays whole and pushes the rest of its line right. Pad before escaping, or the added escape
// characters would be counted as visible width.
std::string pad_right(const std::string& s, std::size_t width) {
  std::size_t n = text::length(s);
  return n >= width ? s : s + std::string(width - n, ' ');
}

// The findings response for `q` in the repository of the working directory,
// or nothing after the refusal is printed.
std::optional<Value> fetch(const http_client::FindingsQuery& q, const findings_service::Refusals& refusals) {
  findings_service::FindingsAnswer answer = findings_service::fetch_findings(repository::get_repo_root(), q, refusals);
  // The refusal is printed here once, so callers must not report it again; they just return 1.
  if (!answer.response) output::error(esc(answer.refusal));
  return std::move(answer.response);
}

int list_findings(cli::Context& ctx) {
  const cli::Args& a = ctx.args;
  http_client::FindingsQuery q;
  q.severity = a.value("severity");
  q.category = a.value("category");
  q.feature_slug = a.value("feature_slug");
  q.source = a.value("source");
  q.since = a.value("since");
  q.limit = a.integer("limit");
  // JSON output leaves before fetch and the renderer: the service supplies finished text, which is
  // echoed as it stands, without the table's sorting or title shortening.
  if (a.flag("as_json")) {
    // The same answer the MCP server's findings tool gives.
    findings_service::FindingsJson answer = findings_service::findings_list_json(repository::get_repo_root(), q);
    if (!answer.json) {
      output::error(esc(answer.refusal));
      return 1;
    }
    cli::echo(*answer.json, false, false);
    return 0;
  }
  std::optional<Value> fetched = fetch(q, findings_service::LIST_REFUSALS);
  if (!fetched) return 1;
  const Value& response = *fetched;
  const Value& rows = member(response, "findings");
  // Presence decides, not content: if the camelCase key exists its value is used even when null,
  // and the snake_case key is not consulted. With neither key the count is 0, which render_table
  // leaves out of the header.
  Value drift = response.is_dict() && response.get("syntheticDriftCount") ? member(response, "syntheticDriftCount")
                : response.is_dict() && response.get("synthetic_drift_count")
                    ? member(response, "synthetic_drift_count")
                    : Value(0);
  // A response whose findings are missing or not a list is shown as an empty result.
  detail::render_table(rows.is_list() ? rows.as_list() : List{}, drift);
  return 0;
}

int show_finding(cli::Context& ctx) {
  const std::string finding_id = ctx.args.str("finding_id");
  http_client::FindingsQuery q;
  q.limit = SHOW_BATCH;
  q.since = SHOW_WINDOW;
  // Narrows the request so that the limited batch is spent on drift findings when the id itself
  // says it is one.
  if (text::starts_with(finding_id, "drift:")) q.category = "drift";
  std::optional<Value> fetched = fetch(q, SHOW_REFUSALS);
  if (!fetched) return 1;
  const Value& response = *fetched;
  const Value& rows = member(response, "findings");
  // Points into `fetched`, which stays alive until the function returns, so the match is rendered
  // without a copy.
  const Value* found = nullptr;
  if (rows.is_list()) {
    for (const Value& f : rows.as_list()) {
      const Value& id = member(f, "id");
      // Ids are compared as text, so a numeric id in the response still matches what was typed.
      // The first match wins.
      if (!id.is_none() && id.to_text() == finding_id) {
        found = &f;
        break;
      }
    }
  }
  if (!found) {
    // The 30 days named here must agree with SHOW_WINDOW, which is not used to build the message.
    output::warning("No finding with id '" + esc(finding_id) + "' in the last 30 days.");
    return 1;
  }
  if (ctx.args.flag("as_json")) cli::echo(wire_schema::json_answer(*found, json::Style::Indented));
  else detail::render_detail(*found);
  return 0;
}

}  // namespace

namespace detail {

void render_table(const List& rows, const Value& synthetic_drift_count) {
  if (rows.empty()) {
    output::success("No findings.");
    return;
  }
  // Sorts pointers so that the caller's list stays untouched and no row is copied.
  std::vector<const Value*> sorted;
  for (const Value& r : rows) sorted.push_back(&r);
  // Orders by severity, then category, then creation time compared as text, oldest first when the
  // timestamps share a sortable format. Missing category or time counts as "" and sorts first
  // within its group.
  auto key = [](const Value* r) {
    return std::make_tuple(severity_rank(member(*r, "severity")), text_or(member(*r, "category"), ""),
                           text_or(either(*r, "createdAt", "created_at"), ""));
  };
  // Rows with equal keys keep the order in which the response gave them.
  std::stable_sort(sorted.begin(), sorted.end(), [&](const Value* a, const Value* b) { return key(a) < key(b); });
  print("");
  std::string header = "  [bold]Findings[/bold]  [dim](" + std::to_string(rows.size()) + " total)[/dim]";
  if (synthetic_drift_count.truthy())
    header += "  [dim](" + esc(synthetic_drift_count.to_text()) + " synthetic drift)[/dim]";
  print(header);
  print("");
  for (const Value* r : sorted) {
    // Just the label falls back to "info"; the sort key ranked a missing severity 99, so such a
    // row stands below the real info rows.
    const std::string severity = text_or(member(*r, "severity"), "info");
    const std::string colour = colour_of(severity);
    const std::string category = text_or(member(*r, "category"), "");
    const Value& slug = either(*r, "featureSlug", "feature_slug");
    std::string title = text_or(member(*r, "title"), "(untitled)");
    // 87 characters plus three dots make 90, so a shortened title is no longer than the longest
    // one shown whole.
    if (text::length(title) > 90) title = text::slice(title, 0, 87) + "...";
    // Width 7 fits "warning", and 13 leaves a space after "architecture" and "capabilities", which
    // have 12 letters, so the columns line up.
    std::string line = "  [" + colour + "]" + esc(pad_right(severity, 7)) + "[/" + colour + "]  [bold]" +
                       esc(pad_right(category, 13)) + "[/bold]  " + esc(title);
    if (is_set(slug)) line += "  [dim]" + esc(slug.to_text()) + "[/dim]";
    print(line);
    const std::string id = text_or(member(*r, "id"), "");
    if (!id.empty()) print("            [dim]id: " + esc(id) + "[/dim]");
  }
  print("");
}

void render_detail(const Value& f) {
  const std::string severity = is_set(member(f, "severity")) ? member(f, "severity").to_text() : "info";
  const std::string colour = colour_of(severity);
  print("");
  print("  [bold]" + esc(is_set(member(f, "title")) ? member(f, "title").to_text() : "(untitled)") + "[/bold]");
  print("  [" + colour + "]" + esc(severity) + "[/" + colour + "]  [bold]" +
        esc(is_set(member(f, "category")) ? member(f, "category").to_text() : "") + "[/bold]  [dim]source=" +
        esc(is_set(member(f, "source")) ? member(f, "source").to_text() : "(unknown)") + "[/dim]");
  // A copy, because the fallback on the next line has to replace it and a reference cannot be
  // bound again.
  Value slug = member(f, "featureSlug");
  if (!is_set(slug)) slug = member(f, "feature_slug");
  if (is_set(slug)) print("  [dim]feature_slug: " + esc(slug.to_text()) + "[/dim]");
  // The two parts are printed as a pair, so one without the other is left out.
  if (is_set(member(f, "primitiveType")) && is_set(member(f, "primitiveId")))
    print("  [dim]primitive: " + esc(member(f, "primitiveType").to_text()) + " / " +
          esc(member(f, "primitiveId").to_text()) + "[/dim]");
  if (is_set(member(f, "synthetic")))
    print("  [dim]synthetic drift finding (computed from architecture-state classification)[/dim]");
  print("");
  if (is_set(member(f, "detail"))) {
    print(esc(member(f, "detail").to_text()));
    print("");
  }
  if (is_set(member(f, "suggestion"))) {
    print("  [bold]Suggestion:[/bold] " + esc(member(f, "suggestion").to_text()));
    print("");
  }
  const Value& evidence = member(f, "evidence");
  if (evidence.is_list() && !evidence.as_list().empty()) {
    print("  [bold]Evidence:[/bold]");
    std::size_t n = 0;
    for (const Value& item : evidence.as_list()) {
      // The counter is compared before it grows, so items 0 to 9 are printed and the eleventh ends
      // the loop.
      if (n++ == EVIDENCE_SHOWN) break;
      print("    - " + esc(item.to_text()));
    }
    print("");
  }
}

}  // namespace detail

cli::Command build_findings_group() {
  // Copies the shared category list before adding to it, so valid_categories keeps its seven
  // entries.
  std::vector<std::string> accepted = valid_categories();
  accepted.push_back("drift");
  cli::Command g = cli::group("findings",
                              "List and inspect check findings (incl. synthetic drift).\n\n"
                              "Drift findings come back automatically when no category filter is\n"
                              "applied (or when filtering by `architecture`). They carry\n"
                              "`synthetic: true` and `source='drift-classifier'`.\n\n"
                              "\b\nExamples:\n"
                              "  murvel findings list                        # last 30d, all categories\n"
                              "  murvel findings list --severity error       # blockers only\n"
                              "  murvel findings list --source drift-classifier   # drift findings only\n"
                              "  murvel findings list --feature-slug auth    # findings for one feature\n"
                              "  murvel findings show drift:42:element:auth-service");
  // The handler reads these options by name, with dashes turned into underscores: --feature-slug
  // is read as "feature_slug". --json names its key itself as "as_json". A renamed option needs
  // the same change in list_findings.
  g.add(cli::command("list", "List check findings filtered by category/severity/feature/source.")
            .option(cli::Option({"--category"})
                        .choices(accepted, false)
                        .help("Filter by category. Drift findings bucket under 'architecture'; use --source "
                              "drift-classifier to "
                              "filter to drift only. 'drift' is accepted transitionally \u2014 server normalizes to "
                              "architecture+drift-classifier."))
            .option(cli::Option({"--severity"}).choices(valid_severities(), false).help("error / warning / info."))
            .option(cli::Option({"--feature-slug"}).help("Scope to a specific change spec."))
            .option(cli::Option({"--source"})
                        .help("Producer: arch-review, cap-review, drift-classifier, rule-evaluator, etc."))
            .option(cli::Option({"--since"})
                        .default_("30d")
                        .show_default_value()
                        .help("Lookback window (e.g. 7d, 24h, 30d). Server caps at 365d."))
            .option(cli::Option({"--limit"})
                        .integer()
                        .default_("50")
                        .show_default_value()
                        .help("Max rows (server caps at 100)."))
            .option(cli::Option({"--json", "as_json"}).flag().help("Raw JSON for piping."))
            .run(list_findings));
  // Takes no window or limit option, since show_finding sets both itself.
  g.add(cli::command("show",
                     "Show full detail for a single finding (by id).\n\n"
                     "Synthetic drift findings have id `drift:<project>:<type>:<primitive_id>` and\n"
                     "come back under `category='architecture'` with `source='drift-classifier'`;\n"
                     "such ids are looked up among the drift findings.")
            .argument(cli::Argument("finding_id"))
            .option(cli::Option({"--json", "as_json"}).flag().help("Raw JSON."))
            .run(show_finding));
  return g;
}

}  // namespace murvel::commands::findings
