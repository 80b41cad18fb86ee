// The MCP server's context tools driven through the official SDK client
// (tests/conformance/mcp/calls.mjs): the write tools against the commands
// they stand for, the scope refusals, memory by key and reads that fall back
// to the cloud. Skipped when Node.js or the pinned SDK is not available.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel::mcp_server {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeCloud;
using testing::GitRepo;
using testing::run_murvel;
using testing::RunOptions;

// npm keeps its cache under the real home, not the sandboxes the tests make.
const std::string kRealHome = std::getenv("HOME") ? std::getenv("HOME") : "/tmp";

// A distinctive string, so that finding it anywhere in the client's output means the credential
// leaked into a result.
constexpr const char* kKey = "sk-mcp-secret-key";

// Each test collects its tool calls and sends them through one client run, then compares the
// results, the files under HOME or the requests the fake cloud saw with those of the command. The
// skip has to be issued by the test body, because GTEST_SKIP only returns from the function it
// stands in.
class SdkToolsTest : public ::testing::Test {
 protected:
  GitRepo repo;
  FakeCloud cloud;

  // Shared by the commands and the SDK client, so both see the same environment. Passing false
  // leaves out the credential, as for a signed-out user.
  RunOptions options(bool with_key = true) const {
    return cloud.run_options(repo.root(), with_key ? std::optional<std::string>(kKey) : std::nullopt);
  }
  // The id 5 reappears in the expected request paths, such as /api/agent/projects/5/rules.
  void link() const { repository::save_local_config(repo.root(), Value(Dict{{"project_id", 5}})); }

  // The results of the calls, in order; skips the test without the SDK.
  List calls(const List& calls, bool with_key = true) {
    process::Options o;
    o.cwd = repo.root().string();
    // Four minutes, since the first run may have to install the pinned packages before the client
    // starts.
    o.timeout = std::chrono::milliseconds(240000);
    // The client takes only the environment from the run options; its working directory and
    // timeout are set here.
    for (const auto& [k, v] : options(with_key).env) o.env_set.emplace_back(k, v);
    // Set by name because the sandboxed HOME would otherwise give npm an empty cache.
    o.env_set.emplace_back("npm_config_cache", kRealHome + "/.npm");
    // The whole batch travels as one JSON argument, and the results are expected back as one JSON
    // list in the same order.
    process::Result r = process::run({"bash", std::string(MURVEL_SOURCE_DIR) + "/tests/conformance/mcp/run.sh",
                                      MURVEL_BINARY, "calls.mjs", json::compact(Value(calls))},
                                     o);
    // 77 is the exit status test harnesses such as Automake's read as "skipped". It has to be told
    // apart before the check below, which takes a nonzero status for a failure.
    if (r.exit_code == 77) {
      skipped = true;
      return {};
    }
    // Not an ASSERT, because those can only be used in functions that return void.
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    // No result ever carries the credential.
    EXPECT_EQ(r.out.find(kKey), std::string::npos) << r.out;
    // A failed run yields an empty list instead of parsing whatever was printed; the size check in
    // each test then stops it before it indexes the results.
    Value parsed = r.exit_code == 0 ? json::parse(r.out) : Value(List{});
    return parsed.as_list();
  }
  // Look at this right after calls() and before the size check, because a skipped run also returns
  // an empty list.
  bool skipped = false;

  static Value call(const std::string& name, Dict arguments) {
    return Dict{{"name", name}, {"arguments", Value(std::move(arguments))}};
  }
  static std::string text(const Value& result) { return result.get("content")->as_list()[0].get("text")->as_str(); }
  // A result without isError counts as a success, as the protocol leaves the field optional.
  static bool is_error(const Value& result) { return result.get("isError") && result.get("isError")->as_bool(); }
};

// One write: the command's arguments, the tool's call, and the personal file
// (under HOME) both write.
struct Write {
  // Has to end with "--scope", "personal": the connected test cuts off the last two arguments to
  // get the command without a scope.
  std::vector<std::string> command;
  // The same write as a tools/call entry. Its scope sits under its own key, so the connected test
  // can erase it from a copy.
  Value tool_call;
  std::string personal_file;
};

// The order is relied on: the memory is at index 1, which both tests treat specially, and the
// connected test pairs the entries with rules, memories and skills. The file names are slugs of
// the given names, so "DB choice" becomes db-choice.md. The file at skill_file has to hold the
// same text as the content argument of write_skill, or the two writes differ.
std::vector<Write> writes(const std::string& skill_file) {
  return {
      {{"rules", "add", "-t", "principle", "-n", "Thin handlers", "-d", "Handlers only route", "--rationale", "Tests",
        "--scope", "personal"},
       Dict{{"name", "write_rule"},
            {"arguments", Dict{{"type", "principle"},
                               {"name", "Thin handlers"},
                               {"description", "Handlers only route"},
                               {"rationale", "Tests"},
                               {"scope", "personal"}}}},
       ".murvel/user/rules.yaml"},
      {{"memory", "add", "Use Postgres for everything", "-n", "DB choice", "-c", "decision", "-t", "db", "-t", "infra",
        "--scope", "personal"},
       Dict{{"name", "write_memory"},
            {"arguments", Dict{{"content", "Use Postgres for everything"},
                               {"name", "DB choice"},
                               {"category", "decision"},
                               {"tags", List{"db", "infra"}},
                               {"scope", "personal"}}}},
       ".murvel/user/memory/db-choice.md"},
      {{"skills", "add", skill_file, "-n", "Debug flow", "-d", "How to debug", "--scope", "personal"},
       Dict{{"name", "write_skill"},
            {"arguments", Dict{{"name", "Debug flow"},
                               {"content", "# Debug\n\nBisect first.\n"},
                               {"description", "How to debug"},
                               {"scope", "personal"}}}},
       ".murvel/user/skills/debug-flow/SKILL.md"},
  };
}

TEST_F(SdkToolsTest, PersonalWritesAreTheCommandsFiles) {
  const stdfs::path skill_file = repo.root() / "skill.md";
  testing::write_file(skill_file, "# Debug\n\nBisect first.\n");
  std::vector<Write> all = writes(skill_file.string());
  std::vector<std::string> by_command;
  for (const Write& w : all) {
    auto r = run_murvel(w.command, options(false));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    by_command.push_back(testing::read_file(repo.home() / w.personal_file));
    // The tool refuses to write over an existing entry without force, so the command's file has to
    // go before the tool's first call.
    stdfs::remove(repo.home() / w.personal_file);
  }
  // Entries 0 to 2 are the first calls and 3 to 5 the repeats, which is why the repeat of call i
  // is read at i + 3.
  List batch;
  for (const Write& w : all) batch.push_back(w.tool_call);
  // The same calls again: refused without force, as the commands refuse.
  for (const Write& w : all) batch.push_back(w.tool_call);
  // Signed out, as the commands above were, so neither side has a credential to work with.
  List results = calls(batch, false);
  if (skipped) GTEST_SKIP() << "Node.js or the MCP SDK is not available";
  ASSERT_EQ(results.size(), 6u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].personal_file);
    ASSERT_FALSE(is_error(results[i])) << text(results[i]);
    EXPECT_EQ(results[i].get("structuredContent")->get("scope")->as_str(), "personal");
    std::string written = testing::read_file(repo.home() / all[i].personal_file);
    // A memory records the tool that saved it.
    if (i == 1) {
      // Fatal, because replace throws when it is given npos as its position.
      ASSERT_NE(written.find("source_tool: mcp"), std::string::npos) << written;
      // "source_tool: mcp" is 16 characters long. With the one expected difference levelled out,
      // the rest of the file must match byte for byte.
      written.replace(written.find("source_tool: mcp"), 16, "source_tool: cli");
    }
    EXPECT_EQ(written, by_command[i]);
    EXPECT_TRUE(is_error(results[i + 3])) << text(results[i + 3]);
  }
  // Index 4 is the memory's repeat, 1 + 3. The message uses the slug, not the name that was given.
  EXPECT_NE(text(results[4]).find("a memory 'db-choice' already exists"), std::string::npos) << text(results[4]);
}

TEST_F(SdkToolsTest, ConnectedWritesSendTheCommandsRequests) {
  link();
  // These keys carry the method, so they answer the writes to a resource.
  cloud.set_resource(
      "POST rules",
      Dict{{"slug", "thin-handlers"}, {"ruleType", "principle"}, {"name", "Thin handlers"}, {"operation", "created"}});
  cloud.set_resource("POST memories", Dict{{"memory", Dict{{"key", "db-choice"}}}, {"operation", "created"}});
  cloud.set_resource("POST skills", Dict{{"contextType", "skill:debug-flow"}, {"operation", "created"}});
  const stdfs::path skill_file = repo.root() / "skill.md";
  testing::write_file(skill_file, "# Debug\n\nBisect first.\n");
  std::vector<Write> all = writes(skill_file.string());
  const std::vector<std::string> resources = {"rules", "memories", "skills"};
  List batch;
  std::vector<testing::FakeCloud::Seen> by_command;
  for (std::size_t i = 0; i < all.size(); ++i) {
    std::vector<std::string> command(all[i].command.begin(), all[i].command.end() - 2);  // scope auto
    auto r = run_murvel(command, options());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Exactly one, so the request kept below is the one this command sent and no retry or second
    // write hides behind it.
    ASSERT_EQ(cloud.requests_for(resources[i]).size(), 1u);
    by_command.push_back(cloud.requests_for(resources[i]).back());
    // A copy, so erasing the scope leaves the entry in all as it was.
    Dict arguments = all[i].tool_call.get("arguments")->as_dict();
    arguments.erase("scope");
    batch.push_back(call(all[i].tool_call.get("name")->as_str(), std::move(arguments)));
  }
  // Forgets the commands' requests; the counts of one below are then the tool's alone.
  cloud.clear_requests();
  List results = calls(batch);
  if (skipped) GTEST_SKIP() << "Node.js or the MCP SDK is not available";
  ASSERT_EQ(results.size(), 3u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(resources[i]);
    ASSERT_FALSE(is_error(results[i])) << text(results[i]);
    // With no scope given, a linked project and a credential lead to the project scope, where the
    // personal test had to ask for its own.
    EXPECT_EQ(results[i].get("structuredContent")->get("scope")->as_str(), "project");
    ASSERT_EQ(cloud.requests_for(resources[i]).size(), 1u);
    const testing::FakeCloud::Seen seen = cloud.requests_for(resources[i]).back();
    EXPECT_EQ(seen.method + " " + seen.path, by_command[i].method + " " + by_command[i].path);
    EXPECT_EQ(seen.path, "/api/agent/projects/5/" + resources[i]);
    std::string body = seen.body;
    // A memory's body names the tool that sent it. That field is checked, set to the command's
    // value, and the bodies are compared as parsed JSON.
    if (i == 1) {
      Value b = json::parse(body);
      EXPECT_EQ(b.get("sourceTool")->as_str(), "mcp");
      b.as_dict().set("sourceTool", "cli");
      EXPECT_EQ(b, json::parse(by_command[i].body));
    } else {
      // Compared as raw text, so even key order and spacing must be the same as the command's.
      EXPECT_EQ(body, by_command[i].body);
    }
  }
}

// No project is linked and no credential is passed, and each call asks for a scope that needs
// something this session lacks.
TEST_F(SdkToolsTest, RefusedScopesAreTheDecisionsMessages) {
  List results = calls(
      List{
          call("write_memory", Dict{{"content", "c"}, {"name", "n"}, {"scope", "system"}}),
          call("write_rule", Dict{{"name", "n"}, {"description", "d"}, {"scope", "project"}}),
          call("write_skill", Dict{{"name", "n"}, {"content", "c"}, {"scope", "team"}}),
      },
      false);
  if (skipped) GTEST_SKIP() << "Node.js or the MCP SDK is not available";
  ASSERT_EQ(results.size(), 3u);
  const std::vector<std::string> messages = {"scope 'system' requires a system id",
                                             "scope 'project' requires a connected project",
                                             "scope 'team' requires a signed-in, user-scoped credential"};
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_TRUE(is_error(results[i]));
    // Equality, not a search: the tool may not add a prefix or a hint to the message.
    EXPECT_EQ(text(results[i]), messages[i]);
  }
  EXPECT_FALSE(stdfs::exists(repo.home() / ".murvel/user/memory"));
}

TEST_F(SdkToolsTest, ReadsFallBackToTheCloudAndMemoriesByKey) {
  link();
  cloud.set_resource(
      "state", Dict{{"metadata", Dict{{"serial", 9}}}, {"architecture", Dict{{"api", Dict{{"type", "service"}}}}}});
  // One key is a prefix of the other, so a lookup by prefix would return two entries for "db"
  // instead of one.
  cloud.set_resource("memories", Dict{{"memories", List{Dict{{"key", "db"}, {"content", "Use Postgres."}},
                                                        Dict{{"key", "dbx"}, {"content", "Other."}}}}});
  // The order matters: the first state call fills the cache that the second one is expected to
  // read, and both run in the same client session.
  List results = calls(List{
      call("get_state_entry", Dict{{"path", "architecture.api"}}),
      call("get_state_entry", Dict{}),
      call("get_memories", Dict{{"key", "db"}}),
      call("get_memories", Dict{{"key", "nope"}}),
  });
  if (skipped) GTEST_SKIP() << "Node.js or the MCP SDK is not available";
  ASSERT_EQ(results.size(), 4u);
  ASSERT_FALSE(is_error(results[0])) << text(results[0]);
  EXPECT_EQ(results[0].get("structuredContent")->get("source")->as_str(), "cloud");
  EXPECT_EQ(results[0].get("structuredContent")->get("entry")->get("type")->as_str(), "service");
  // Two state calls but one request, so the second did not go back to the cloud.
  ASSERT_EQ(cloud.requests_for("state").size(), 1u);
  EXPECT_EQ(cloud.requests_for("state")[0].path, "/api/agent/projects/5/state");
  // Fetched once: the answer is now in the cache.
  EXPECT_EQ(results[1].get("structuredContent")->get("source")->as_str(), "cache");

  ASSERT_FALSE(is_error(results[2])) << text(results[2]);
  // Refers into results, which stays alive to the end of the test.
  const List& found = results[2].get("structuredContent")->get("memories")->as_list();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].get("content")->as_str(), "Use Postgres.");
  EXPECT_EQ(results[2].get("structuredContent")->get("source")->as_str(), "cloud");
  EXPECT_TRUE(is_error(results[3]));
  EXPECT_EQ(text(results[3]), "No memory with key 'nope'.");
}

// A rule that could never be enforced is refused over MCP as `rules add`
// refuses it, with the same words, and nothing is written.
TEST_F(SdkToolsTest, RulesThatCouldNeverApplyAreRefusedAsTheCommandRefusesThem) {
  // Each case pairs the tool's arguments with the flags that say the same. The first has a
  // well-formed pattern but names no type; the second is of type process, but its pattern "(["
  // leaves a group and a bracket open and is no valid regular expression.
  const std::vector<std::pair<Dict, std::vector<std::string>>> cases = {
      {Dict{{"name", "No rm"},
            {"description", "d"},
            {"command_pattern", "rm\\s+-rf"},
            {"enforcement", "block"},
            {"scope", "personal"}},
       {"--command-pattern", "rm\\s+-rf", "--enforcement", "block"}},
      {Dict{{"name", "No rm"},
            {"description", "d"},
            {"type", "process"},
            {"command_pattern", "(["},
            {"enforcement", "block"},
            {"scope", "personal"}},
       {"-t", "process", "--command-pattern", "([", "--enforcement", "block"}},
  };
  List tool_calls;
  for (const auto& c : cases) tool_calls.push_back(call("write_rule", c.first));
  List results = calls(tool_calls);
  if (skipped) GTEST_SKIP() << "Node.js or the MCP SDK is not available";
  ASSERT_EQ(results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_TRUE(is_error(results[i]));
    EXPECT_EQ(text(results[i]).rfind("Rule not saved: ", 0), 0u) << text(results[i]);
    std::vector<std::string> args = {"rules", "add", "-n", "No rm", "-d", "d", "--scope", "personal"};
    args.insert(args.end(), cases[i].second.begin(), cases[i].second.end());
    auto command = run_murvel(args, options());
    EXPECT_EQ(command.exit_code, 1);
    // "Rule not saved: " is 16 characters, so this takes up to 60 characters of the reason itself
    // and looks for them in either stream of the command.
    EXPECT_NE((command.out + command.err).find(text(results[i]).substr(16, 60)), std::string::npos)
        << command.out << command.err;
  }
  // Checked after both the tool calls and the commands, so it covers the two of them.
  EXPECT_FALSE(stdfs::exists(repo.home() / ".murvel/user/rules.yaml"));
}

// The conformance scripts' standard output is the client's JSON alone: an
// install of the pinned packages (the first test to need them does it)
// writes to standard error. npm and node here are stand-ins on PATH.
TEST(ConformanceInstallTest, InstallerOutputStaysOffStandardOutput) {
  testing::TempDir dir;
  const stdfs::path here = dir / "client", bin = dir / "bin";
  testing::write_file(here / "package-lock.json", "{}\n");
  testing::write_file(here / "calls.mjs", "");
  // Prints to standard output, as the real installer does, and leaves the marker file in
  // node_modules that tells a later run the packages are there.
  testing::write_file(bin / "npm",
                      "#!/bin/sh\nprintf '\\nadded 98 packages in 17s\\n'\n"
                      "mkdir -p node_modules && touch node_modules/.package-lock.json\n");
  // Stands in for the client: "[]" is the only text that may reach standard output.
  testing::write_file(bin / "node", "#!/bin/sh\nprintf '[]'\n");
  // The files are written as plain text, and the shell runs them from PATH only if they are
  // executable.
  for (const char* tool : {"npm", "node"}) stdfs::permissions(bin / tool, stdfs::perms::owner_all);
  process::Options o;
  o.env_set.emplace_back("PATH", bin.string() + ":" + std::getenv("PATH"));
  o.env_set.emplace_back("TMPDIR", dir.path().string());
  o.timeout = testing::PROGRAM_BOUND;
  const std::string script = "source \"$1/tests/conformance/lib.sh\" && run_conformance \"$2\" test murvel calls.mjs";
  // Both passes share one directory and the order matters: the first installs, and the second
  // finds what it left behind.
  for (bool installs : {true, false}) {
    SCOPED_TRACE(installs ? "installing" : "installed");
    process::Result r = process::run({"bash", "-c", script, "bash", MURVEL_SOURCE_DIR, here.string()}, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "[]");
    // The installer's line has to be there in the first pass and absent in the second, which shows
    // that it was redirected, not lost, and that no second install ran.
    EXPECT_EQ(r.err.find("added 98 packages") != std::string::npos, installs) << r.err;
  }
}

}  // namespace
}  // namespace murvel::mcp_server
