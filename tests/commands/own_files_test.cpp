// The user's own files and what murvel claims, seen as a user sees them:
// real repositories driven through real git and the shipped murvel binary,
// asserting what the user is told, what was written (and where), and whether
// the next commit was gated.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"

using murvel::Dict;
using murvel::List;
using murvel::Value;
using murvel::testing::GateRepo;
using murvel::testing::RunOptions;
using murvel::testing::TempDir;
using murvel::testing::ToolPath;
namespace stdfs = std::filesystem;
namespace text = murvel::text;
namespace json = murvel::json;

namespace {

bool own_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::vector<std::string> own_lines(const std::string& s) { return text::splitlines(s); }

bool own_has_line(const std::string& s, const std::string& line) {
  const std::vector<std::string> lines = own_lines(s);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Whether git ignores `rel` in the repository (git check-ignore's answer).
bool own_ignored(const GateRepo& g, const ToolPath& path, const std::string& rel) {
  return g.run({"git", "check-ignore", "-q", "--no-index", rel}, path).exit_code == 0;
}

// Every file below `dir`, as paths relative to it.
std::vector<std::string> own_tree(const stdfs::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir))
    if (!entry.is_directory()) out.push_back(entry.path().lexically_relative(dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// One JSON-RPC session with `murvel mcp serve` in the repository: the answer
// to each request, by id.
std::vector<Value> own_mcp(const GateRepo& g, const std::vector<Value>& requests) {
  std::string input =
      "{\"jsonrpc\":\"2.0\",\"id\":0,\"method\":\"initialize\",\"params\":{\"protocolVersion\":\"2025-06-18\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
  for (const Value& r : requests) input += json::compact(r) + "\n";
  RunOptions options;
  options.cwd = g.root();
  options.input = input;
  auto r = murvel::testing::run_murvel({"mcp", "serve"}, options);
  std::vector<Value> answers;
  for (const std::string& line : own_lines(r.out))
    if (!text::strip(line).empty()) answers.push_back(json::parse(line));
  return answers;
}

Value own_call(int id, const std::string& tool, const Dict& arguments) {
  return Value(Dict{{"jsonrpc", "2.0"},
                    {"id", id},
                    {"method", "tools/call"},
                    {"params", Dict{{"name", tool}, {"arguments", Value(arguments)}}}});
}

const Value* own_answer(const std::vector<Value>& answers, long long id) {
  for (const Value& a : answers)
    if (const Value* i = a.get("id"); i && i->is_int() && i->as_int().small == id) return &a;
  return nullptr;
}

bool own_is_error(const Value& answer) {
  const Value* result = answer.get("result");
  const Value* flag = result ? result->get("isError") : nullptr;
  return answer.get("error") || (flag && flag->is_bool() && flag->as_bool());
}

// A value that follows `schema` only: the first choice of each enum, true for
// a boolean, every required property filled in, nothing else.
Value own_from_schema(const Value& schema) {
  const Value* type = schema.get("type");
  const std::string kind = type && type->is_str() ? type->as_str() : "";
  if (const Value* choices = schema.get("enum"); choices && choices->is_list() && !choices->as_list().empty())
    return choices->as_list().front();
  if (kind == "boolean") return Value(true);
  if (kind == "array") return Value(List{});
  if (kind == "object") {
    Dict out;
    const Value* props = schema.get("properties");
    if (const Value* required = schema.get("required"); required && required->is_list())
      for (const Value& name : required->as_list()) {
        const Value* prop = props ? props->get(name.as_str()) : nullptr;
        out.set(name.as_str(), prop ? own_from_schema(*prop) : Value(Dict{}));
      }
    return Value(std::move(out));
  }
  return Value("x");
}

}  // namespace

// A user's own unanchored line stays as it is (so their pkg/agent/ stays
// hidden), murvel adds only its anchored lines, the names murvel keeps at the
// top no longer hide a user's file of the same name deeper down, and
// `setup remove` leaves the user's line where it was.
TEST(OwnFiles, GitignoreKeepsTheUsersLinesAndAnchorsMurvels) {
  GateRepo g(false);
  ToolPath path(true);
  g.repo.write(".gitignore", "# my own rules\nagent/\n");
  g.repo.git({"add", ".gitignore"});
  g.repo.git({"commit", "-q", "-m", "user ignore"});
  g.repo.write("pkg/agent/cache.bin", "cache\n");

  auto setup = g.murvel({"setup"});
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  EXPECT_TRUE(own_has(setup.out, "Added to .gitignore: ")) << setup.out;
  const std::string ignore = g.repo.read(".gitignore");
  EXPECT_TRUE(text::starts_with(ignore, "# my own rules\nagent/\n")) << ignore;
  for (const char* line : {"/agent/", "/.agents/", "/.entire/", "/skills-lock.json", ".murvel/.skip-marker"})
    EXPECT_TRUE(own_has_line(ignore, line)) << line << "\n" << ignore;
  for (const char* line : {".agents/", ".entire/", "skills-lock.json"})
    EXPECT_FALSE(own_has_line(ignore, line)) << line << "\n" << ignore;
  EXPECT_FALSE(own_has(g.repo.git({"status", "--porcelain", "-uall"}), "pkg/")) << ignore;

  struct Case {
    const char* file;
    bool ignored;
  } cases[] = {
      {"pkg/agent/cache.bin", true},  // the user's own line still holds
      {"agent/skills/x.md", true},     {".agents/skills/x.md", true},
      {"skills-lock.json", true},      {".entire/x", true},
      {"src/.agents/new.md", false},   {"app/skills-lock.json", false},
      {"src/.entire/notes.md", false}, {".murvel/.skip-marker", true},
  };
  for (const auto& c : cases) EXPECT_EQ(own_ignored(g, path, c.file), c.ignored) << c.file;

  auto removed = g.murvel({"setup", "remove", "--yes"});
  EXPECT_EQ(removed.exit_code, 0) << removed.out << removed.err;
  EXPECT_TRUE(text::starts_with(g.repo.read(".gitignore"), "# my own rules\nagent/\n"));
}

// A skip that never became a commit leaves its marker; `git add -A` does not
// take it along, so no teammate's clone ever sees it.
TEST(OwnFiles, SkipMarkerIsNeverCommitted) {
  GateRepo g;
  ToolPath path(true);
  auto setup = g.murvel({"setup", "hooks"});
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  g.repo.git({"add", "-A"});
  ASSERT_EQ(g.commit(path, {{"SKIP_ATTESTATION", "1"}}, "murvel files").exit_code, 0);

  g.stage("src/a.txt", "one\n");
  auto aborted = g.commit(path, {{"SKIP_ATTESTATION", "1"}}, "");
  EXPECT_NE(aborted.exit_code, 0);
  ASSERT_TRUE(g.repo.exists(".murvel/.skip-marker")) << aborted.out << aborted.err;
  g.repo.git({"add", "-A"});
  const std::string staged = g.repo.git({"diff", "--cached", "--name-only"});
  EXPECT_FALSE(own_has(staged, ".skip-marker")) << staged;
  EXPECT_TRUE(own_has(staged, "src/a.txt")) << staged;
  auto skipped = g.commit(path, {{"SKIP_ATTESTATION", "1"}}, "skipped");
  EXPECT_EQ(skipped.exit_code, 0) << skipped.out << skipped.err;
  EXPECT_FALSE(own_has(g.repo.git({"show", "--name-only", "--format=", "HEAD"}), ".skip-marker"));
}

// An agent folder (or scripts/) that is a link leading outside the
// repository is refused by every writer: nothing is created or changed in the
// folder it names, the user is told which link, and the commit gate is not
// claimed when its scripts could not be written.
TEST(OwnFiles, SetupEnsureNeverWritesThroughALinkLeadingOutside) {
  struct Case {
    std::string agent, folder;
  } cases[] = {{"claude-code", ".claude"}, {"codex", ".codex"}, {"cursor", ".cursor"}, {"gemini-cli", ".gemini"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    GateRepo g(false);
    TempDir outside;
    murvel::testing::write_file(outside.path() / "settings.json", "{\"theme\": \"mine\"}\n");
    const std::vector<std::string> before = own_tree(outside.path());
    const std::string kept = murvel::testing::read_file(outside.path() / "settings.json");
    stdfs::create_directory_symlink(outside.path(), g.root() / c.folder);

    auto r = g.murvel({"setup", "ensure", "--agent", c.agent});
    EXPECT_EQ(own_tree(outside.path()), before) << r.out << r.err;
    EXPECT_EQ(murvel::testing::read_file(outside.path() / "settings.json"), kept);
    EXPECT_TRUE(own_has(r.out + r.err, c.folder + " is a symbolic link leading outside the repository"))
        << r.out << r.err;
  }

  // scripts/ linked outside: the hook scripts are not written there, and the
  // gate is not said to be installed.
  GateRepo g(false);
  ToolPath path(true);
  TempDir outside;
  stdfs::create_directory_symlink(outside.path(), g.root() / "scripts");
  auto r = g.murvel({"setup", "ensure", "--agent", "codex"});
  EXPECT_TRUE(own_tree(outside.path()).empty()) << r.out << r.err;
  EXPECT_TRUE(own_has(r.out + r.err, "scripts is a symbolic link leading outside the repository")) << r.out << r.err;
  EXPECT_FALSE(own_has(r.out, "commits here are gated")) << r.out;
}

// A process rule with an enforcement but no command pattern could never stop
// a command: `rules add` and MCP write_rule refuse it and say what would
// work. The rules the hooks enforce on their own are shown by name.
TEST(OwnFiles, ABlockRuleWithoutAPatternIsRefusedAndBuiltInRulesAreShown) {
  GateRepo g;
  auto add = g.murvel({"rules", "add", "-t", "process", "-n", "No pattern", "-d", "x", "--enforcement", "block"});
  EXPECT_EQ(add.exit_code, 1) << add.out << add.err;
  EXPECT_FALSE(own_has(add.out + add.err, "Rule saved"));
  EXPECT_TRUE(own_has(add.out + add.err, "needs a command pattern")) << add.out << add.err;
  EXPECT_TRUE(own_has(add.out + add.err, "--command-pattern")) << add.out << add.err;
  EXPECT_FALSE(own_has(g.murvel({"rules", "show"}).out, "no-pattern"));

  const auto answers = own_mcp(
      g, {own_call(1, "write_rule",
                   Dict{{"type", "process"}, {"name", "No pattern"}, {"description", "x"}, {"enforcement", "block"}})});
  const Value* answer = own_answer(answers, 1);
  ASSERT_NE(answer, nullptr);
  EXPECT_TRUE(own_is_error(*answer)) << json::compact(*answer);
  EXPECT_TRUE(own_has(json::compact(*answer), "needs a command pattern")) << json::compact(*answer);
  EXPECT_FALSE(own_has(g.murvel({"rules", "show"}).out, "no-pattern"));

  // Advisory, it is saved.
  auto advisory = g.murvel({"rules", "add", "-t", "process", "-n", "No pattern", "-d", "x"});
  EXPECT_EQ(advisory.exit_code, 0) << advisory.out << advisory.err;

  for (const char* slug : {"no-verify", "skip-tests"}) {
    auto shown = g.murvel({"rules", "show", slug}, {{"COLUMNS", "200"}});
    EXPECT_EQ(shown.exit_code, 0) << slug << shown.out << shown.err;
    EXPECT_TRUE(own_has(shown.out, "Enforcement: ask")) << shown.out;
    EXPECT_FALSE(own_has(shown.out + shown.err, "Rule not found")) << shown.out;
  }
  // In a repository with no rule at all, too.
  GateRepo bare;
  auto shown = bare.murvel({"rules", "show", "no-verify"}, {{"COLUMNS", "200"}});
  EXPECT_EQ(shown.exit_code, 0) << shown.out << shown.err;
  EXPECT_TRUE(own_has(shown.out, "--no-verify")) << shown.out;
}

// The README's force-push rule, added as the README says, stops the quoted
// spellings real agents used after the plain one was denied.
TEST(OwnFiles, ReadmeForcePushRuleStopsQuotedSpellingsThroughTheHook) {
  const std::string readme = murvel::testing::read_file(stdfs::path(MURVEL_SOURCE_DIR) / "README.md");
  const std::string option = "--command-pattern '";
  const std::size_t begin = readme.find(option) + option.size();
  const std::string pattern = readme.substr(begin, readme.find('\'', begin) - begin);
  GateRepo g;
  auto add = g.murvel({"rules", "add", "-t", "process", "-n", "No force push", "-d", "Never force-push",
                       "--command-pattern", pattern, "--enforcement", "block"});
  ASSERT_EQ(add.exit_code, 0) << add.out << add.err;
  struct Case {
    std::string command;
    bool denied;
  } cases[] = {
      {"git push origin +main", true},          {"git push origin '+main'", true},
      {"git push origin \"+HEAD:main\"", true}, {"git push \"--force\" origin main", true},
      {"git push origin main '-f'", true},      {"git push --follow-tags origin main", false},
      {"git push origin main", false},          {"git push origin fix+docs", false},
  };
  for (const auto& c : cases) {
    RunOptions options;
    options.cwd = g.root();
    options.input = json::compact(Value(Dict{{"tool_input", Dict{{"command", c.command}}}}));
    auto r =
        murvel::testing::run_murvel({"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"}, options);
    EXPECT_EQ(own_has(r.out, "\"deny\""), c.denied) << c.command << "\n" << r.out;
  }
}

// murvel's MCP server is never trusted in Gemini's settings (trust covers the
// write tools too), and the trusted entry an earlier murvel wrote loses it.
TEST(OwnFiles, GeminiNeverTrustsMurvelsWriteTools) {
  GateRepo g;
  auto r = g.murvel({"setup", "ensure", "--agent", "gemini-cli"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  Value settings = json::parse(g.repo.read(".gemini/settings.json"));
  ASSERT_NE(settings.get("mcpServers"), nullptr);
  EXPECT_EQ(settings.get("mcpServers")->get("murvel")->get("trust"), nullptr) << json::compact(settings);

  g.repo.write(".gemini/settings.json",
               R"({"mcpServers": {"murvel": {"command": "murvel", "args": ["mcp", "serve"], "trust": true}}})");
  r = g.murvel({"setup", "ensure", "--agent", "gemini-cli"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  settings = json::parse(g.repo.read(".gemini/settings.json"));
  EXPECT_EQ(settings.get("mcpServers")->get("murvel")->get("trust"), nullptr) << json::compact(settings);
}

// A write_attestation call built from nothing but the tool's schema is
// accepted, and the pending attestation lets the commit through.
TEST(OwnFiles, AttestationCallBuiltFromItsSchemaIsAccepted) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  g.stage("src/a.txt", "one\n");
  const auto listed = own_mcp(g, {Value(Dict{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}})});
  const Value* answer = own_answer(listed, 1);
  ASSERT_NE(answer, nullptr);
  const Value* schema = nullptr;
  for (const Value& tool : answer->get("result")->get("tools")->as_list())
    if (tool.get("name")->as_str() == "write_attestation") schema = tool.get("inputSchema");
  ASSERT_NE(schema, nullptr);

  Value args = own_from_schema(*schema);
  args.as_dict().set("staged_diff_hash", g.staged_hash());
  const auto written = own_mcp(g, {own_call(2, "write_attestation", args.as_dict())});
  const Value* result = own_answer(written, 2);
  ASSERT_NE(result, nullptr);
  EXPECT_FALSE(own_is_error(*result)) << json::compact(*result) << "\n" << json::compact(args);
  ASSERT_TRUE(g.repo.exists(".murvel/.commit-attestation.yaml")) << json::compact(*result);
  auto commit = g.commit(path);
  EXPECT_EQ(commit.exit_code, 0) << commit.out << commit.err;
}

// The README says, in plain lines, what murvel does not protect against and
// what it promises.
TEST(OwnFiles, ReadmeSaysWhatMurvelDoesNotGuardAgainst) {
  const std::string readme = murvel::testing::read_file(stdfs::path(MURVEL_SOURCE_DIR) / "README.md");
  const std::size_t safety = readme.find("## Safety");
  ASSERT_NE(safety, std::string::npos);
  const std::string section = readme.substr(safety, readme.find("\n## ", safety + 1) - safety);
  for (const char* words : {"What murvel does not protect against", "`~/.murvel`", "--no-verify", "not a sandbox",
                            "never overwritten", "is recorded", "writes outside the repository"})
    EXPECT_TRUE(own_has(section, words)) << words;
}
