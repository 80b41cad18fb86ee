/*
 * Checks the findings commands at three levels: the table and detail renderers called directly,
 * the `findings` command run against a fake cloud, and the MCP tool compared with that command.
 * Renderer tests compare the complete printed text, so column padding and blank lines are part of
 * what they fix. The fixture links a repository to project 42 and serves two findings. Its tests
 * then compare exit codes, messages and the last request recorded, which is why the request log is
 * cleared before a run whose request is checked.
 */
#include "murvel/commands/findings.hpp"

#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/mcp_server/server.hpp"
#include "support/console_capture.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::FakeCloud;

using testing::printed;

Value findings_json(const std::string& text) { return json::parse(text); }

TEST(FindingsTable, SortTruncationAndDriftNote) {
  // One title sits exactly on the limit and the other is one past it: 90 characters print whole,
  // while 87 + 4 = 91 are cut to the first 87 plus "...", which makes 90 again.
  const std::string t90(90, 'x'), t91 = std::string(87, 'y') + "zzzz";
  struct Case {
    const char* what;
    std::string rows;
    // The count of synthetic findings for the header: 2 adds "(2 synthetic drift)", while both 0
    // and a null value leave that part out.
    Value drift;
    std::string want;
  };
  // Severity pads to 7 columns and category to 13, with two spaces after each; a longer value such
  // as "critical" pushes the row wider and is not cut. The row without a severity prints as info
  // yet follows the explicit info row, although it comes earlier in the input. An empty
  // featureSlug gives way to feature_slug, hence "auth" on the e-arch row.
  const std::vector<Case> cases = {
      {"sort by rank, category, creation text",
       R"([{"severity": "warning", "category": "security", "title": "w"},
           {"severity": "error", "category": "rules", "title": "e-rules", "createdAt": "2"},
           {"category": "quality", "title": "none"},
           {"severity": "info", "category": "quality", "title": "i"},
           {"severity": "error", "category": "rules", "title": "e-rules-early", "createdAt": "", "created_at": "1"},
           {"severity": "error", "category": "architecture", "title": "e-arch", "id": "drift:1:e:x",
            "featureSlug": "", "feature_slug": "auth"}])",
       Value(2),
       "\n  Findings  (6 total)  (2 synthetic drift)\n\n"
       "  error    architecture   e-arch  auth\n            id: drift:1:e:x\n"
       "  error    rules          e-rules-early\n"
       "  error    rules          e-rules\n"
       "  warning  security       w\n"
       "  info     quality        i\n"
       "  info     quality        none\n\n"},
      {"title cut at 90",
       R"([{"severity": "critical", "category": "a-very-long-category", "title": ")" + t90 + R"("},
                              {"severity": "info", "title": ")" +
           t91 + R"("}])",
       Value(),
       "\n  Findings  (2 total)\n\n"
       "  info                    " +
           std::string(87, 'y') +
           "...\n"
           "  critical  a-very-long-category  " +
           t90 + "\n\n"},
      {"markup from the service prints as text", R"([{"severity": "error", "title": "[red]x[/red] [/bold]"}])",
       Value(0), "\n  Findings  (1 total)\n\n  error                   [red]x[/red] [/bold]\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Value rows = findings_json(c.rows);
    EXPECT_EQ(printed([&] { commands::findings::detail::render_table(rows.as_list(), c.drift); }), c.want);
  }
}

TEST(FindingsDetail, Lines) {
  std::string evidence = "[";
  // Builds "[1, 2, ..., 12]", two items more than the detail view prints.
  for (int i = 1; i <= 12; ++i) evidence += (i > 1 ? ", " : "") + std::to_string(i);
  evidence += "]";
  Value f =
      findings_json(R"({"title": ")" + std::string(100, 't') + R"(", "severity": "warning", "category": "architecture",
                  "source": "drift-classifier", "featureSlug": "", "feature_slug": "auth", "primitiveType": "element",
                  "primitiveId": "api", "synthetic": true, "detail": "Drifted [bold]", "suggestion": "Re-sync",
                  "evidence": )" +
                    evidence + "}");
  // The 100-character title is expected whole, since the cut at 90 belongs to the table, and
  // "[bold]" stays plain text here too.
  std::string want =
      "\n  " + std::string(100, 't') +
      "\n  warning  architecture  source=drift-classifier\n  feature_slug: auth\n  primitive: element / api\n"
      "  synthetic drift finding (computed from architecture-state classification)\n\n"
      "Drifted [bold]\n\n  Suggestion: Re-sync\n\n  Evidence:\n";
  // Items 11 and 12 are dropped, with no line telling that there were more.
  for (int i = 1; i <= 10; ++i) want += "    - " + std::to_string(i) + "\n";
  want += "\n";
  EXPECT_EQ(printed([&] { commands::findings::detail::render_detail(f); }), want);
  EXPECT_EQ(printed([&] {
              commands::findings::detail::render_detail(findings_json(R"({"primitiveType": "x", "evidence": "text"})"));
            }),
            "\n  (untitled)\n  info    source=(unknown)\n\n");
}

// GoogleTest builds a new fixture for each test, so a changed project id or a failing resource in
// one test does not reach the next.
class FindingsCommand : public ::testing::Test {
 protected:
  FindingsCommand() {
    // The id is stored as text here and as a number in a later test; both forms count as a linked
    // project.
    repository::save_local_config(repo.root(), Value(Dict{{"project_id", "42"}}));
    cloud.set_api_key("k1");
    // The two ids differ only in JSON type, number 7 and string "7", so a lookup of 7 has to
    // settle for one of them. The note holds a non-ASCII character to show how --json escapes it.
    cloud.set_resource("findings", findings_json(R"({"findings": [{"id": 7, "title": "seven", "severity": "error"},
                                                      {"id": "7", "title": "second"}],
                                         "syntheticDriftCount": 0, "note": "\u00fc"})"));
  }
  testing::RunOptions options(bool key = true) {
    testing::RunOptions o;
    o.cwd = repo.root();
    o.env["SSL_CERT_FILE"] = FakeCloud::ca_file().string();
    // The extra slashes must not reach the request: the expected paths begin with a single "/api".
    o.env["MURVEL_API_URL"] = cloud.url() + "//";
    if (key) o.env["MURVEL_API_KEY"] = "k1";
    return o;
  }
  std::string last_query() const {
    auto seen = cloud.requests();
    return seen.empty() ? "<none>" : seen.back().path + "?" + seen.back().query;
  }
  testing::GitRepo repo;
  FakeCloud cloud;
};

TEST_F(FindingsCommand, ArgvTable) {
  struct Case {
    std::vector<std::string> argv;
    int exit;
    // An empty string is found in any text, so "" here or in err means that stream is not checked.
    const char* out;  // part of stdout
    const char* err;  // part of stderr
    const char* request;
  };
  // Query keys come in alphabetical order, and category and severity are sent in lower case.
  // `list` defaults to limit=50 and `show` asks for 100, both with since=30d. An id starting with
  // "drift:" narrows the request to category=drift; the match is case-sensitive, so "Drift:1" does
  // not.
  const std::vector<Case> cases = {
      {{"findings", "list"}, 0, "  error    ", "", "/api/agent/projects/42/findings?limit=50&since=30d"},
      {{"findings", "list", "--category", "SECURITY", "--severity", "Error", "--feature-slug", "auth", "--source",
        "arch-review", "--since", "7d", "--limit", "3"},
       0,
       "seven",
       "",
       "/api/agent/projects/42/"
       "findings?category=security&feature_slug=auth&limit=3&severity=error&since=7d&source=arch-review"},
      {{"findings", "list", "--category", "drift", "--json"},
       0,
       "\"note\": \"\\u00fc\"",
       "",
       "/api/agent/projects/42/findings?category=drift&limit=50&since=30d"},
      {{"findings", "list", "--severity", "fatal"}, 2, "", "'fatal' is not one of", "<none>"},
      {{"findings", "show", "7"}, 0, "seven", "", "/api/agent/projects/42/findings?limit=100&since=30d"},
      {{"findings", "show", "drift:42:element:auth"},
       1,
       "",
       "No finding with id 'drift:42:element:auth' in the last 30 days.",
       "/api/agent/projects/42/findings?category=drift&limit=100&since=30d"},
      {{"findings", "show", "Drift:1"},
       1,
       "",
       "in the last 30 days",
       "/api/agent/projects/42/findings?limit=100&since=30d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(text::join(c.argv, " "));
    // Without this, the "fatal" row, which sends nothing, would see the request of the row before
    // it.
    cloud.clear_requests();
    auto r = testing::run_murvel(c.argv, options());
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(last_query(), c.request);
  }
  // The first match wins: the text argument 7 matches the numeric id, and the finding is printed
  // alone with its keys in the order served.
  auto r = testing::run_murvel({"findings", "show", "7", "--json"}, options());
  EXPECT_EQ(r.out, "{\n  \"id\": 7,\n  \"title\": \"seven\",\n  \"severity\": \"error\"\n}\n");
}

// The MCP server's get_findings answers, for the same filters, the very bytes
// `findings list --json` prints, after the same request; its refusals are the
// command's messages.
TEST_F(FindingsCommand, McpToolAnswersTheBytesOfListJson) {
  struct Case {
    std::vector<std::string> flags;
    std::string arguments;  // the tool's, as JSON
  };
  const std::vector<Case> cases = {
      {{}, "{}"},
      {{"--category", "drift", "--severity", "error"}, R"({"category": "drift", "severity": "error"})"},
      {{"--feature-slug", "auth", "--source", "arch-review", "--since", "7d", "--limit", "3"},
       R"({"feature_slug": "auth", "source": "arch-review", "since": "7d", "limit": 3})"},
  };
  testing::RunOptions o = options();
  std::vector<std::unique_ptr<testing::ScopedEnv>> env;
  // The server answers inside this process, not in a child that takes its environment from the
  // options, so the same variables are set here and held until the test ends.
  for (const auto& [k, v] : o.env) env.push_back(std::make_unique<testing::ScopedEnv>(k, v));
  // One server serves every call below. It is made while project 42 is linked, so the last check
  // also shows that the link is read at call time.
  mcp_server::Server server = mcp_server::make_server(repo.root());
  // Pastes the arguments into the request text, so they must be valid JSON. Refusals also arrive
  // as a result, marked by isError, which is why "result" can be read in both cases.
  auto call = [&](const std::string& arguments) {
    Value reply = json::parse(*server.handle(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)"
                                             R"({"name":"get_findings","arguments":)" +
                                             arguments + "}}"));
    return *reply.get("result");
  };
  auto text_of = [](const Value& result) { return result.get("content")->as_list()[0].get("text")->as_str(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments);
    std::vector<std::string> argv = {"findings", "list", "--json"};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    cloud.clear_requests();
    auto r = testing::run_murvel(argv, o);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Saved before the log is cleared again, so the two requests compared come from separate runs.
    const std::string by_command = last_query();
    cloud.clear_requests();
    Value result = call(c.arguments);
    EXPECT_EQ(*result.get("isError"), Value(false)) << text_of(result);
    EXPECT_EQ(text_of(result), r.out);
    EXPECT_EQ(last_query(), by_command);
  }
  // The command's refusals, as tool errors.
  cloud.fail("findings", 503);
  Value failed = call("{}");
  EXPECT_EQ(*failed.get("isError"), Value(true));
  // rfind with position 0 tests for a prefix; what follows the colon is left open.
  EXPECT_EQ(text_of(failed).rfind("Failed to fetch findings: ", 0), 0u) << text_of(failed);
  repository::save_local_config(repo.root(), Value(Dict{{"project_id", 0}}));
  Value unlinked = call("{}");
  EXPECT_EQ(*unlinked.get("isError"), Value(true));
  EXPECT_EQ(text_of(unlinked), "No project linked. Run 'murvel setup project <pid>' or pass MURVEL_PROJECT_ID.");
}

TEST_F(FindingsCommand, ProjectAndCredentialChecks) {
  // Zero, non-numeric text and empty text all count as unlinked. No API key is given either, so
  // the message also shows that the project is checked before the key.
  for (const Value& pid : {Value(0), Value("abc"), Value("")}) {
    repository::save_local_config(repo.root(), Value(Dict{{"project_id", pid}}));
    auto r = testing::run_murvel({"findings", "list"}, options(false));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("No project linked. Run 'murvel setup project <pid>' or pass MURVEL_PROJECT_ID."),
              std::string::npos)
        << r.err;
  }
  repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
  auto r = testing::run_murvel({"findings", "show", "x"}, options(false));
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("No API key configured. Run 'murvel auth login'."), std::string::npos) << r.err;
  cloud.fail("findings", 503);
  r = testing::run_murvel({"findings", "list"}, options());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Failed to fetch findings: "), std::string::npos) << r.err;
  // The log was not cleared in this test, so a count of one shows that the earlier refusals sent
  // nothing and that a 503 is not retried.
  EXPECT_TRUE(cloud.requests().size() == 1u);
}

}  // namespace
}  // namespace murvel
