// Answers that commands promise, through the built binary, when stored data or
// the surroundings are odd: a non-finite number in a cache, one malformed
// cached rule, an unreachable cloud, blanks in a releaser's name, a deleted
// working directory, leading zeros in a menu reply.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/value.hpp"
#include "support/testing.hpp"

namespace {

namespace stdfs = std::filesystem;
using murvel::Value;
using murvel::testing::GitRepo;
using murvel::testing::run_murvel;
using murvel::testing::RunOptions;

bool promised_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Filled by the loop from what the run returned, so the checks depend on these three values alone.
struct Outcome {
  int exit_code = -1;
  std::string out, err;
};

// One row of the table below: `fixture` prepares a fresh repository before the binary runs, and
// `check` sees that same repository afterwards, so it can look at files the command wrote or left
// unwritten.
struct Case {
  std::string name;
  std::function<void(const GitRepo&)> fixture;
  std::vector<std::string> args;
  int exit_code;
  std::function<void(const GitRepo&, const Outcome&)> check;
};

// Each row runs the built binary once in its own repository. To add a case, add a row; the loop at
// the end supplies the environment and compares the exit code, so `check` need only look at output
// and files.
TEST(PromisedAnswers, OddDataAndSurroundings) {
  const std::vector<Case> cases = {
      {"NaN and infinity in the state cache are null",
       [](const GitRepo& repo) {
         // YAML can spell non-finite numbers but JSON has no form for them. The plain 1.5 beside
         // them shows that finite values still come through as numbers.
         repo.write(".murvel/.platform/murvelstate.yaml",
                    "architecture:\n  api: {weight: .nan, load: -.inf, n: 1.5}\n");
       },
       {"state", "show", "--json", "-c", "architecture"},
       0,
       [](const GitRepo&, const Outcome& r) {
         // Compares the whole output, so key order, spacing and the single closing newline count
         // too.
         EXPECT_EQ(r.out,
                   "{\"v\":1,\"data\":{\"available\":true,\"category\":\"architecture\",\"data\":{\"api\":{\"weight\":"
                   "null,\"load\":null,\"n\":1.5}},\"reason\":null}}\n");
       }},
      {"NaN in a cached skill's front matter is null",
       [](const GitRepo& repo) {
         repo.write(".murvel/.platform/config.yaml", "project_id: 42\n");
         repo.write(".murvel/.platform/skills/spec.md", "---\nname: Spec\nweight: .nan\n---\nS");
       },
       {"skills", "show", "--json"},
       0,
       [](const GitRepo&, const Outcome& r) {
         Value line = murvel::json::parse(r.out);  // one valid line
         // Guards the `[0]` below. A failure here leaves only this lambda, and the loop goes on to
         // the next case.
         ASSERT_EQ(line.get("data")->get("skills")->as_list().size(), 1u);
         EXPECT_EQ(murvel::json::compact(*line.get("data")->get("skills")->as_list()[0].get("metadata")),
                   "{\"name\":\"Spec\",\"weight\":null}");
       }},
      {"one malformed cached rule leaves the others listed",
       [](const GitRepo& repo) {
         repo.write(".murvel/.platform/config.yaml", "project_id: 42\n");
         // `bad` sits in the middle on purpose: its rationale is a number, while `also` has no
         // fields at all and must still be listed.
         repo.write(".murvel/.platform/murvelrules.yaml",
                    "checks:\n  good: {description: fine}\n  bad: {description: odd, rationale: 5}\n  also: {}\n");
       },
       {"rules", "show", "--json"},
       0,
       [](const GitRepo&, const Outcome& r) {
         std::vector<std::string> slugs;
         const Value line = murvel::json::parse(r.out);
         for (const Value& rule : line.get("data")->get("rules")->as_list())
           slugs.push_back(rule.get("metadata")->get("slug")->as_str());
         // Finding `also` after `good` shows that reading went on past the bad entry and kept the
         // file's order.
         EXPECT_EQ(slugs, (std::vector<std::string>{"good", "also"}));
         // The warning is expected on stderr, which leaves stdout parseable as JSON.
         EXPECT_TRUE(promised_has(r.err, "Skipping rule 'bad': rationale")) << r.err;
       }},
      {"an unreachable cloud is said to be unreachable",
       [](const GitRepo& repo) { repo.write(".murvel/.platform/config.yaml", "project_id: 42\n"); },
       {"rules", "show", "--scope", "team", "--team-id", "5"},
       1,
       [](const GitRepo&, const Outcome& r) {
         // The host comes from MURVEL_API_URL, set in the loop below; the port is not part of the
         // text matched.
         EXPECT_TRUE(
             promised_has(r.err, "Error: Fetching the rules failed: could not reach the cloud service at 127.0.0.1"))
             << r.err;
         EXPECT_FALSE(promised_has(r.err, "unexpected failure")) << r.err;
       }},
      {"a releaser's name may hold blanks",
       [](const GitRepo&) {},
       {"loop", "release", "--slug", "fix", "--by", "qa team"},
       0,
       [](const GitRepo& repo, const Outcome& r) {
         EXPECT_TRUE(promised_has(r.out, "(by: qa team)")) << r.out;
         // The slug comes first and the name fills the rest of the line, so the blank inside "qa
         // team" is stored as given.
         EXPECT_EQ(repo.read(".murvel/.loop-override"), "fix qa team\n");
       }},
      {"but no line break",
       [](const GitRepo&) {},
       {"loop", "release", "--slug", "fix", "--by", "qa\u2028fix other"},
       2,
       [](const GitRepo& repo, const Outcome& r) {
         // U+2028 is the Unicode line separator, not an ASCII control character, so a test for
         // "\n" alone would let it through.
         EXPECT_TRUE(promised_has(r.err, "it may not contain control characters or line breaks")) << r.err;
         EXPECT_FALSE(repo.exists(".murvel/.loop-override"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for every row, so no file from one case can reach the next.
    GitRepo repo;
    c.fixture(repo);
    RunOptions o;
    o.cwd = repo.root();
    o.env["MURVEL_API_URL"] = "https://127.0.0.1:9";
    o.env["MURVEL_API_KEY"] = "sk-test";
    auto r = run_murvel(c.args, o);
    // Fails the whole test, not just this row: later cases do not run and `check` is not called.
    ASSERT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    c.check(repo, Outcome{r.exit_code, r.out, r.err});
  }
}

TEST(PromisedAnswers, DoctorInADeletedWorkingDirectory) {
  GitRepo repo;
  const stdfs::path gone = repo.root() / "gone";
  stdfs::create_directories(gone);
  murvel::process::Options options;
  options.timeout = murvel::testing::PROGRAM_BOUND;
  // The word after the script becomes $0, so $1 is the directory and $2 the binary. The shell
  // enters the directory, removes it and then becomes the binary through `exec`, which therefore
  // starts without a working directory and whose exit code is the one returned.
  auto r = murvel::process::run(
      {"sh", "-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" setup doctor", "sh", gone.string(), MURVEL_BINARY},
      options);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(promised_has(r.out, "passed")) << r.out;
}

TEST(PromisedAnswers, WizardTakesLeadingZerosInTheAgentReply) {
  GitRepo repo;
  murvel::testing::TempDir bin;
  murvel::testing::write_file(bin / "npx", "#!/bin/sh\nexit 1\n");  // never downloads the skills package
  // Without the execute bit the PATH search would pass over this stub and could run a real npx.
  stdfs::permissions(bin / "npx", stdfs::perms::owner_all);
  RunOptions o;
  o.cwd = repo.root();
  o.env["NO_COLOR"] = "1";
  o.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
  // Pairs a prompt with the reply typed to it. The agent reply is ten digits long but its value is
  // 1, so it must select the same agent as a plain "1".
  auto r = murvel::testing::run_murvel_in_terminal({"setup"},
                                                   {{"Connect this repo", "n"},
                                                    {"Path to your architecture docs", ""},
                                                    {"Path to your rules/constraints docs", ""},
                                                    {"Enable murvel commit hooks?", "y"},
                                                    {"Which agents?", "0000000001"},
                                                    {"Enable murvel MCP server?", "n"}},
                                                   o);
  ASSERT_TRUE(r.completed) << r.output;
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_TRUE(promised_has(r.output, "Agent registered: Claude Code")) << r.output;
  EXPECT_FALSE(promised_has(r.output, "No valid agents selected")) << r.output;
}

}  // namespace
