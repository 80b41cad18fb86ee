/*
 * Pins down what the log command prints and what it asks the service for. The first tests call the
 * detail functions in-process on parsed JSON and compare captured console text or return values
 * exactly, so a changed space or glyph fails them. The LogCommand tests run the real binary inside
 * a linked git repository against a fake service, and judge it by exit code, output and the last
 * request received. kInterleaved joins the two halves: the golden tests render it and the fixture
 * serves it, so an edit there can change both expected text and the exit codes of --fail-on.
 */
#include "murvel/commands/log.hpp"

#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/console_capture.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::FakeCloud;

using testing::printed;

Value log_json(const char* text) { return json::parse(text); }

// Commit aaaaaaa111 comes back after bbbbbbb222 with another source and a later day, and the
// golden texts expect a second heading for it instead of a merge into the first. The one run
// carries the same commit, so both headings draw on it. The rows also mix label forms: a plain id,
// a JSON string in primitive_name, a JSON string cut off halfway, and the placeholder name
// "unknown", which must not be shown.
const char* kInterleaved = R"({
  "changes": [
    {"commit_sha": "aaaaaaa111", "created_at": "2025-03-04T10:00:00Z", "source": "attestation",
     "attestation": {"agent": "claude-code", "git_author_email": "dev@x.io"},
     "primitive_type": "element", "change_type": "added", "primitive_id": "web-api"},
    {"commit_sha": "aaaaaaa111", "created_at": "2025-03-04T11:00:00Z", "source": "attestation",
     "primitive_type": "connection", "change_type": "MODIFIED",
     "primitive_name": "{\"name\": \"api->db\", \"description\": \"reads [orders]\"}"},
    {"commit_sha": "aaaaaaa111", "created_at": "2025-03-04T12:00:00Z", "source": "attestation",
     "primitive_type": "element", "change_type": "removed", "primitive_id": "{\"name\": \"cut\", \"description\": \"half", "primitive_name": "unknown"},
    {"commit_sha": "bbbbbbb222", "created_at": "2025-03-04T13:00:00Z", "source": "pr",
     "primitive_type": "rule", "change_type": "attested", "primitive_id": "rule.no-secrets"},
    {"commit_sha": "aaaaaaa111", "created_at": "2025-03-05T09:00:00Z", "source": "live",
     "primitive_type": "capability", "change_type": "", "primitive_id": "cap-7", "primitive_name": "unknown"}
  ],
  "runs": [
    {"commit_sha": "aaaaaaa111", "created_at": "2025-03-04T10:00:00Z",
     "attestation": {"agent": "codex", "agent_provider": "openai", "git_author_email": "run@x.io"},
     "findings_summary": {"security": {"error": 2, "warning": 1}, "rules": {"warning": 3, "info": 5}, "x": 4},
     "findings": [
       {"category": "quality", "severity": "info", "title": "Long function"},
       {"category": "security", "severity": "warning", "rule_name": "no-eval",
        "evidence": {"path": "src/a.ts", "line": 0}},
       {"category": "security", "severity": "error", "title": "Missing input validation",
        "evidence": {"file": "src/orders.ts", "line": 42}, "suggestion": "Validate [body]"},
       {"category": "custom", "severity": "ERROR"},
       {"severity": "critical", "title": "Odd"}
     ],
     "findings_truncated": true}
  ],
  "filters": {"severity": "error", "primitive_types": []},
  "truncated": false
})";

TEST(LogRender, GoldenOutputs) {
  struct Case {
    const char* what;
    std::string response;
    // The table fills these three by position, in the order render takes them; a swap would
    // compile without complaint and test another view.
    bool findings, changes, attestations;
    std::string want;
  };
  // Builds one change line with the label padded to 45 columns and a space after it: "web-api" has
  // 7 characters, so 38 spaces of padding and one more follow. A label must not exceed 45
  // characters, because the unsigned subtraction would wrap to a huge count. An empty rest still
  // leaves the trailing space, as the cap-7 line expects.
  auto line = [](std::string glyph, std::string type, std::string label, std::string rest) {
    return "  " + glyph + " [" + type + "] " + label + std::string(45 - label.size(), ' ') + " " + rest + "\n";
  };
  const std::string run_blocks =
      "    security\n"
      "      \u2717 Missing input validation  src/orders.ts:42\n"
      "        \u2192 Validate [body]\n"
      "      ! no-eval  src/a.ts\n"
      "    quality\n"
      "      \u00b7 Long function\n"
      "    custom\n"
      "      \u2717 (untitled finding)\n"
      "    unknown\n"
      "      \u00b7 Odd\n"
      "    (finding list truncated by server \u2014 re-query with tighter filters to see more)\n"
      "    attestation: run@x.io \u00b7 codex (openai/\u2014)\n";
  // Expected after the default views that list commits. The empty window, the rules-only message
  // and the view with all three flags on end without it.
  const std::string hint = "  Use --findings, --changes, --attestations, or --verbose for richer output.\n";
  const std::vector<Case> cases = {
      {"empty", "{}", false, false, false, "No semantic changes in window. Try `--since 30d`.\n"},
      {"rules only, no runs",
       R"({"changes": [{"commit_sha": "c1", "primitive_type": "rule"}],
           "window": {"since": "2025-03-01T00:00:00Z", "until": "2025-03-08"}})",
       false, false, false,
       "\nPROJECT  payments-api  #42\nWINDOW   2025-03-01 \u2192 2025-03-08\n\n"
       "No system state changes in window (only rule checks). Try --findings or --changes to see all.\n"},
      {"rules only, with runs",
       R"({"changes": [{"commit_sha": "c1", "primitive_type": "rule"}, {"commit_sha": "c1", "primitive_type": "rule"}],
           "runs": [{"commit_sha": "c1234567890", "created_at": "2025-03-02", "source": "pr",
                     "attestation": {"agent": "gemini"}}],
           "truncated": true})",
       false, false, false,
       "\nPROJECT  payments-api  #42\n\n2025-03-02  c123456  pr review  (gemini)\n"
       "\n(showing first 2 \u2014 more results exist; use --limit to see more)\n" +
           hint},
      {"interleaved commits, default view", kInterleaved, false, false, false,
       "\nPROJECT  payments-api  #42\nFILTERS  severity=error\n\n"
       "2025-03-04  aaaaaaa  agent commit attestation  dev@x.io  (claude-code)\n"
       "    2 elements  1 connection    findings: \u2014\n"
       "2025-03-05  aaaaaaa  live  run@x.io  (codex)\n"
       "    1 capability    findings: \u2014\n"
       "\n(showing 5 of 5 changes)\n" +
           hint},
      {"everything", kInterleaved, true, true, true,
       "\nPROJECT  payments-api  #42\nFILTERS  severity=error\n\n"
       "2025-03-04  aaaaaaa  agent commit attestation\n"
       "    2 elements  1 connection    findings: 2E 4W\n" +
           line("+", "element", "web-api", "added") + line("~", "connection", "api->db", "MODIFIED  reads [orders]") +
           line("-", "element", "cut", "removed") + run_blocks +
           "2025-03-04  bbbbbbb  pr review\n"
           "    1 rule    findings: \u2014\n" +
           line("\u00b7", "rule", "rule.no-secrets", "attested") +
           "2025-03-05  aaaaaaa  live\n"
           "    1 capability    findings: 2E 4W\n" +
           line("*", "capability", "cap-7", "") + run_blocks + "\n(showing 5 of 5 changes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = printed([&] {
      commands::log::detail::render(json::parse(c.response), 42, std::string("payments-api"), c.findings, c.changes,
                                    c.attestations);
    });
    EXPECT_EQ(got, c.want);
  }
}

// One commit touching three projects gets three headings, one for each project. The surface line
// names three keys and counts the others, so five keys give "(+2 more)", and an empty object reads
// "no surface recorded". The project whose surface_area is null appears neither in the list nor in
// the count of 2. A change without a source has a dash in its place, and the brackets in "billing
// [core]" must come out as typed.
TEST(LogRender, SystemViewWithSurfaces) {
  Value response = log_json(R"({
    "changes": [
      {"commit_sha": "abcdef123", "project_id": 1, "created_at": "2025-01-02T23:30:00-05:00", "primitive_type": "surface_entry"},
      {"commit_sha": "abcdef123", "project_id": 2, "created_at": "2025-01-02", "primitive_type": "surface_entry"},
      {"commit_sha": "abcdef123", "project_id": 9, "created_at": "2025-01-02", "primitive_type": "external_service"}
    ],
    "projects": [
      {"project_id": 1, "title": "billing [core]", "surface_area": {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5}},
      {"project_id": 2, "surface_area": {}},
      {"project_id": 3, "title": "idle", "surface_area": null}
    ]})");
  // Titles are looked up by numeric project id. Project 9 is left out on purpose of the lookup:
  // its heading then goes straight from the commit to the source, with no title.
  Dict map;
  map.set(Value(1), "billing [core]");
  map.set(Value(2), "#2");
  // Unlike the calls in GoldenOutputs, this one passes a project map and no project name, and the
  // heading expected is SYSTEM instead of PROJECT.
  std::string got =
      printed([&] { commands::log::detail::render(response, 7, std::nullopt, false, false, false, map); });
  EXPECT_EQ(got,
            "\nSYSTEM   #7  (2 projects)\n"
            "  billing [core]  a  b  c  (+2 more)\n"
            "  #2  no surface recorded\n\n\n"
            "2025-01-02  abcdef1  billing [core]  \u2014\n"
            "    1 surface entry    findings: \u2014\n"
            "2025-01-02  abcdef1  #2  \u2014\n"
            "    1 surface entry    findings: \u2014\n"
            "2025-01-02  abcdef1  \u2014\n"
            "    1 external service    findings: \u2014\n"
            "\n(showing 3 of 3 changes)\n"
            "  Use --findings, --changes, --attestations, or --verbose for richer output.\n");
}

TEST(LogHelpers, Tables) {
  struct DateCase {
    Value in;
    const char* want;
  };
  // The day is the one written in the text, with no conversion to UTC: 23:30 at -05:00 stays on
  // 2025-01-02. Text that is no valid date is not rejected; it shows its first ten characters, so
  // "not a timestamp" becomes "not a time". Empty text and a missing value both give the dash.
  for (const DateCase& c : std::vector<DateCase>{{Value("2025-01-02Z"), "2025-01-02"},
                                                 {Value("2025-01-02T23:30:00-05:00"), "2025-01-02"},
                                                 {Value("2025-01-02 10:00"), "2025-01-02"},
                                                 {Value("2025-01-02T10:00:00.123456ZZ"), "2025-01-02"},
                                                 {Value("2025-02-30"), "2025-02-30"},
                                                 {Value("not a timestamp"), "not a time"},
                                                 {Value("short"), "short"},
                                                 {Value(""), "\u2014"},
                                                 {Value(), "\u2014"}}) {
    EXPECT_EQ(commands::log::detail::fmt_date(c.in), c.want) << c.in.repr();
  }
  struct PluralCase {
    const char* type;
    long long n;
    const char* want;
  };
  // Only a count of 1 takes the singular, so 0 gives "capabilities". Types outside the known set
  // still work: underscores turn into spaces and an "s" is added.
  for (const PluralCase& c : std::vector<PluralCase>{{"data_flow", 1, "data flow"},
                                                     {"data_flow", 2, "data flows"},
                                                     {"rule", 3, "rules"},
                                                     {"rule", 1, "rule"},
                                                     {"unknown", 2, "unknowns"},
                                                     {"foo_bar", 2, "foo bars"},
                                                     {"capability", 0, "capabilities"}}) {
    EXPECT_EQ(commands::log::detail::plural(c.type, c.n), c.want) << c.type << " " << c.n;
  }
  // The parts come out in a fixed order, whatever the order of the keys: severity stands first in
  // this input and last in the result. Lists are joined with commas, and a key the formatter does
  // not know ("other") is dropped.
  EXPECT_EQ(commands::log::detail::format_filters(
                log_json(R"({"severity": "error", "categories": ["rules", "security"], "primitive_id": "x",
                                      "primitive_types": ["element", "rule"], "sources": ["live"], "commit_sha": "abc",
                                      "other": 1})")),
            "type=element,rule \u00b7 element=x \u00b7 source=live \u00b7 commit=abc \u00b7 category=rules,security "
            "\u00b7 severity=error");
  // An empty list counts as no filter at all, so no bare "type=" may appear.
  EXPECT_EQ(commands::log::detail::format_filters(log_json(R"({"primitive_types": []})")), "");

  struct GateCase {
    const char* response;
    const char* threshold;
    bool blocks;
  };
  // Either source can block: a positive count in findings_summary or an entry in the findings
  // list. Summary keys must be lower case to count ("ERROR": 3 does not block), whereas a listed
  // finding's severity matches in any case. A summary holding only info must not end the check
  // early, since the list may still hold a warning. A summary that is not an object and a finding
  // without a severity are passed over.
  for (const GateCase& c : std::vector<GateCase>{
           {R"({"runs": [{"findings_summary": {"rules": {"warning": 2}}}]})", "warning", true},
           {R"({"runs": [{"findings_summary": {"rules": {"warning": 2}}}]})", "error", false},
           {R"({"runs": [{"findings_summary": {"rules": {"error": 0}}}]})", "error", false},
           {R"({"runs": [{"findings_summary": {"rules": {"ERROR": 3}}}]})", "error", false},
           {R"({"runs": [{"findings": [{"severity": "ERROR"}]}]})", "error", true},
           {R"({"runs": [{"findings": [{"severity": "info"}]}]})", "warning", false},
           {R"({"runs": [{"findings_summary": {"x": {"info": 1}}, "findings": [{"severity": "warning"}]}]})", "warning",
            true},
           {R"({"runs": [{"findings_summary": "odd", "findings": [{}]}]})", "warning", false},
           {R"({})", "warning", false},
       }) {
    EXPECT_EQ(commands::log::detail::has_blocking_finding(log_json(c.response), c.threshold), c.blocks)
        << c.response << " " << c.threshold;
  }

  EXPECT_EQ(commands::log::detail::format_findings_counter(Value()), "\u2014");
  // The counter reads the summary alone: a run that lists an error but has no summary still shows
  // the dash.
  EXPECT_EQ(commands::log::detail::format_findings_counter(log_json(R"({"findings": [{"severity": "error"}]})")),
            "\u2014");
}

TEST(LogHelpers, LabelShapes) {
  struct Case {
    const char* change;
    const char* label;
    const char* description;
  };
  // A plain name beats the id unless it is "unknown". JSON text yields its name and description;
  // when it is cut off, the name is still recovered and the description dropped. With JSON names
  // in both fields, these rows expect the one from primitive_id. Text that starts like JSON but
  // yields no name falls back to the raw id, here "{broken", and a change with neither field gives
  // "<unknown>".
  for (const Case& c : std::vector<Case>{
           {R"({"primitive_id": "cap-project-002"})", "cap-project-002", ""},
           {R"({"primitive_id": "el-7", "primitive_name": "unknown"})", "el-7", ""},
           {R"({"primitive_id": "el-7", "primitive_name": "Web API"})", "Web API", ""},
           {R"({"primitive_name": "{\"name\": \"web-api\", \"description\": \"Edge\"}"})", "web-api", "Edge"},
           {R"({"primitive_name": "{\"name\": \"web-api\", \"description\": \"Ed"})", "web-api", ""},
           {R"({"primitive_id": {"primitive_id": "obj-1", "description": "d"}})", "obj-1", "d"},
           {R"({"primitive_id": "{\"name\": \"longer-one\"}", "primitive_name": "{\"name\": \"s\"}"})", "longer-one",
            ""},
           {R"({"primitive_id": "{\"name\": \"aa\"}", "primitive_name": "{\"name\": \"bb\"}"})", "aa", ""},
           {R"({"primitive_id": "{broken", "primitive_name": "{\"x\": 1"})", "{broken", ""},
           {R"({})", "<unknown>", ""},
       }) {
    auto [label, description] = commands::log::detail::extract_label(log_json(c.change));
    EXPECT_EQ(label, c.label) << c.change;
    EXPECT_EQ(description, c.description) << c.change;
  }
}

// `murvel log` through the binary against the fake cloud.
class LogCommand : public ::testing::Test {
 protected:
  // The link written here is what makes a plain `log` ask for project 42. The key must equal the
  // one options() puts in the environment. Both system paths, by number and "auto", get the same
  // reply, so a test can tell them apart only by the request.
  LogCommand() {
    repository::save_local_config(repo.root(), Value(Dict{{"project_id", "42"}, {"project_name", "shop"}}));
    cloud.set_api_key("k1");
    cloud.set_resource("changes", log_json(kInterleaved));
    for (const char* system : {"/api/agent/systems/12/changes", "/api/agent/systems/auto/changes"})
      cloud.set_resource(system, log_json(R"({"resolved_system": {"id": 12, "name": "core"}, "projects": []})"));
  }
  // Pass false to run without credentials. The CA file lets the binary accept the fake's TLS
  // certificate, and the doubled slash after the URL checks that trailing slashes do no harm: the
  // expected paths still start with a single "/api".
  testing::RunOptions options(bool key = true) {
    testing::RunOptions o;
    o.cwd = repo.root();
    o.env["SSL_CERT_FILE"] = FakeCloud::ca_file().string();
    o.env["MURVEL_API_URL"] = cloud.url() + "//";
    if (key) o.env["MURVEL_API_KEY"] = "k1";
    return o;
  }
  testing::GitRepo repo;
  FakeCloud cloud;
};

// The query of the last request, without its time-dependent "since".
std::string query_of(const FakeCloud& cloud) {
  auto seen = cloud.requests();
  // A marker instead of an empty string, so that the table can state outright that nothing was
  // sent.
  if (seen.empty()) return "<none>";
  // The parts keep the order and encoding in which they were recorded, so the expected strings in
  // the table fix the parameter order too.
  std::string q;
  for (const auto& part : text::split(seen.back().query, "&"))
    if (!text::starts_with(part, "since=")) q += (q.empty() ? "" : "&") + part;
  return seen.back().path + "?" + q;
}

TEST_F(LogCommand, ArgvTable) {
  struct Case {
    std::vector<std::string> argv;
    int exit;
    const char* message;  // in stderr
    const char* request;  // path and query seen, "<none>" for no request
  };
  const std::string base = "/api/agent/projects/42/changes?";
  // Usage errors exit with 2 before anything is sent. Zero is a real value for --pr and
  // --project-id, not a missing one: "--pr 0" sends pr=0, and "--project-id 0" overrides the
  // linked 42. The rows with --fail-on exit with 1 because the served run holds 2 errors. --system
  // takes an optional value: "0012" becomes 12, and with none the path says "auto" and the linked
  // project goes along as project_id. --interop fixes the two types and asks for the surface.
  const std::vector<Case> cases = {
      {{"log", "--system", "--project-id", "5", "--fail-on", "error"},
       2,
       "--system and --project-id are mutually exclusive.",
       "<none>"},
      {{"log", "--system", "12", "--fail-on", "error"}, 2, "--fail-on is not supported with --system", "<none>"},
      {{"log", "--system", "x1"}, 2, "--system expects an integer id or no value (auto-resolve); got 'x1'.", "<none>"},
      {{"log", "--source", "nope"}, 2, "'nope' is not one of", "<none>"},
      {{"log"}, 0, "", "/api/agent/projects/42/changes?include_attestations=false&include_findings=true&limit=50"},
      {{"log", "-v"}, 0, "", "/api/agent/projects/42/changes?include_attestations=true&include_findings=true&limit=50"},
      {{"log", "--pr", "0"},
       0,
       "",
       "/api/agent/projects/42/changes?include_attestations=true&include_findings=true&limit=50&pr=0"},
      {{"log", "--commit", "abc", "--type", "element", "--type", "rule", "--source", "live", "--category", "rules",
        "--severity", "info", "--element", "e1", "--limit", "5"},
       0,
       "",
       "/api/agent/projects/42/changes?category=rules&commit=abc&element=e1&include_attestations=true&"
       "include_findings=true&limit=5&primitive_type=element&primitive_type=rule&severity=info&source=live"},
      {{"log", "--fail-on", "error"},
       1,
       "",
       "/api/agent/projects/42/changes?include_attestations=false&include_findings=true&limit=50"},
      {{"log", "--fail-on", "warning", "--json", "--project-id", "0"},
       1,
       "",
       "/api/agent/projects/0/changes?include_attestations=false&include_findings=true&limit=50"},
      {{"log", "--system", "0012", "--interop"},
       0,
       "",
       "/api/agent/systems/12/"
       "changes?include_surface=true&limit=50&primitive_type=surface_entry&primitive_type=external_service"},
      {{"log", "--system", "--type", "element"},
       0,
       "",
       "/api/agent/systems/auto/changes?include_surface=false&limit=50&primitive_type=element&project_id=42"},
  };
  for (const Case& c : cases) {
    std::string shown = text::join(c.argv, " ");
    SCOPED_TRACE(shown);
    // query_of looks at the last request seen, so without this a run that sent nothing would be
    // judged by the request of the row before.
    cloud.clear_requests();
    auto r = testing::run_murvel(c.argv, options());
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    // An empty message is found in any text, so the rows that leave it empty do not check stderr.
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(query_of(cloud), c.request);
    // A usage error must leave stdout empty, so that a caller piping the output never reads an
    // error as data.
    if (c.exit == 2) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// The steps share one repository and one fake service, and each builds on the configuration and
// replies left by those before it, so their order matters.
TEST_F(LogCommand, CredentialsProjectsJsonAndAmbiguity) {
  auto r = testing::run_murvel({"log"}, options(false));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("This command requires authentication. Run `murvel auth login`."), std::string::npos);
  // The missing key is noticed locally, before any request goes out.
  EXPECT_TRUE(cloud.requests().empty());

  // A linked id that is not a number is treated as no link at all.
  repository::save_local_config(repo.root(), Value(Dict{{"project_id", "abc"}}));
  r = testing::run_murvel({"log"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("No project linked. Pass --project-id or run `murvel setup` in the repo."), std::string::npos);

  cloud.set_resource("changes", log_json(R"({"changes": [], "note": "caf\u00e9", "n": 1.0})"));
  // The explicit id is needed because the stored link is unusable at this point. The output keeps
  // the key order of the reply, escapes non-ASCII characters and prints 1.0 with its fraction, not
  // as 1.
  r = testing::run_murvel({"log", "--json", "--project-id", "9"}, options());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "{\n  \"changes\": [],\n  \"note\": \"caf\\u00e9\",\n  \"n\": 1.0\n}\n");

  // The second candidate has only an id, which covers the "?" shown for a missing name and the
  // omitted description.
  cloud.set_error_body("/api/agent/systems/auto/changes", 409,
                       log_json(R"({"error": "Project belongs to 2 systems.", "candidate_systems": [
                              {"id": 3, "name": "payments", "description": "EU"}, {"id": 4}]})"));
  // Puts a usable link back, this time as a number where the fixture stores a string. The last
  // step needs it too: with "abc" still in place, a plain `log` would stop at the "No project
  // linked" message and never reach the HTTP 500.
  repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
  r = testing::run_murvel({"log", "--system"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Project belongs to 2 systems.\nCandidates:\n  3: payments \u2014 EU\n  4: ?\nPass --system <id> to "
            "disambiguate.\n");

  cloud.fail("changes", 500);
  r = testing::run_murvel({"log"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("HTTP 500"), std::string::npos) << r.err;
}

TEST_F(LogCommand, PrFilterIsAppliedByTheService) {
  cloud.set_resource("changes", log_json(R"({"changes": [
      {"commit_sha": "p1", "pr_number": 7, "primitive_type": "element", "primitive_id": "kept"},
      {"commit_sha": "p2", "pr_number": 8, "primitive_type": "element", "primitive_id": "dropped"}]})"));
  // No --changes is given, yet the test looks for a change's label, which the default view does
  // not print: --pr alone has to bring out the change lines.
  auto r = testing::run_murvel({"log", "--pr", "7"}, options());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // This check gives the next one its meaning, since "dropped" would also be absent from empty
  // output.
  EXPECT_NE(r.out.find("kept"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("dropped"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace murvel
