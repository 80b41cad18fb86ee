// A repository whose configuration names another project than the one its
// cache holds (an edited project_id, no sync since): every reader answers as
// it does with no cache, through the built binary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "commands/mcp_input.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/loop.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;

using testing::FakeCloud;
using testing::GitRepo;
using testing::RunOptions;

constexpr const char* kForeignKey = "sk-foreign";

// A process rule for the session start and one the hooks enforce.
constexpr const char* kForeignRules = R"(process:
  boot:
    title: Read the forty-two brief
    description: Start here.
    applies_at: [session_start]
  force-push:
    description: Forty-two never force-pushes.
    enforcement: block
    command_pattern: 'git push\s.*--force'
principles:
  small-modules:
    description: Keep modules small
    scope: [architecture.api]
)";

// What only project 42's cache can make a reader say.
constexpr const char* kOf42[] = {"orty-two",
                                 "Use Postgres.",
                                 "small-modules",
                                 "elements: 2",
                                 "cache: fresh",
                                 "Project State",
                                 "Platform system",
                                 "Auth spec",
                                 "billing",
                                 "# Overview",
                                 "# Style",
                                 "howto",
                                 "architecture.api",
                                 "\"elements\":{",
                                 "has_map\":true",
                                 "\"serial\":5",
                                 "Architectural context",
                                 "Follow the project rules.",
                                 "\"available\":true"};

std::string foreign_joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

class ForeignCacheTest : public ::testing::Test {
 protected:
  ForeignCacheTest() {
    cloud.set_api_key(kForeignKey);
    cloud.load_default_project();
    repo.write("README", "x\n");
    repo.commit_all("initial");
  }

  RunOptions options(bool with_key) const {
    RunOptions o;
    o.cwd = repo.root();
    o.env["SSL_CERT_FILE"] = FakeCloud::ca_file().string();
    o.env["MURVEL_TEST_SYNC_BUDGET_MS"] = "600000";
    o.env["MURVEL_API_URL"] = cloud.url();
    if (with_key) o.env["MURVEL_API_KEY"] = kForeignKey;
    return o;
  }

  // Every reader's output; those that would refresh the cache with a key run
  // without one.
  std::vector<std::string> readers() const {
    struct Reader {
      std::vector<std::string> args;
      std::string input;             // for `mcp serve`: the tool call
      bool with_key = false;         // memory show reads its cache only with one
      const char* writes = nullptr;  // a file the reader writes: shown, then removed
    };
    const std::vector<Reader> all = {
        {{"sync", "--session-start"}, ""},
        {{"rules", "context", "--phase", "session_start", "--event", "SessionStart"}, ""},
        {{"rules", "context", "--event", "PreToolUse", "--agent", "claude-code"},
         R"({"tool_input": {"command": "git push origin --force"}})"},
        {{"rules", "show"}, ""},
        {{"rules", "show", "boot"}, ""},
        {{"memory", "show", "--json"}, "", true},
        {{"show", "state"}, ""},
        {{"show", "rules"}, ""},
        {{"state", "show"}, ""},
        {{"state", "show", "--system"}, ""},
        {{"state", "show", "--json", "-c", "architecture"}, "", true},
        {{"state", "lookup", "-f", "src/api/handler.py"}, ""},
        {{"state", "context", "-f", "src/api/handler.py"}, ""},
        {{"state", "impact", "--json"}, ""},
        {{"loop", "report", "--slug", "cz"}, ""},
        {{"diagram", "show", "architecture", "--json"}, ""},
        {{"diagram", "show", "data-flow", "--json"}, ""},
        {{"context", "show"}, ""},
        {{"skills", "show", "--json"}, ""},
        {{"docs", "show"}, ""},
        {{"docs", "show", "--json"}, ""},
        {{"docs", "show", "--project", "overview", "--json"}, "", true},
        {{"spec", "show", "--json"}, "", true},
        {{"spec", "show", "auth", "--json"}, "", true},
        {{"spec", "new", "probe"}, "", false, ".murvel/changes/probe/design.md"},
        {{"mcp", "serve"}, R"({"name": "get_state_entry", "arguments": {}})", true},
        {{"mcp", "serve"}, R"({"name": "get_state_entry", "arguments": {"path": "architecture"}})", true},
        {{"mcp", "serve"}, R"({"name": "get_specs", "arguments": {}})", true},
        {{"mcp", "serve"}, R"({"name": "get_specs", "arguments": {"domain": "auth"}})", true},
        {{"mcp", "serve"}, R"({"name": "rules_for_files", "arguments": {"files": ["src/api/handler.py"]}})", true},
        {{"mcp", "serve"}, R"({"name": "lookup_file", "arguments": {"file": "src/api/handler.py"}})", true},
        {{"mcp", "serve"}, R"({"name": "impact_of_paths", "arguments": {"paths": ["src/api/handler.py"]}})", true},
    };
    std::vector<std::string> out;
    for (const Reader& r : all) {
      RunOptions o = options(r.with_key);
      const bool mcp = r.args[0] == "mcp";
      o.input = mcp ? testing::mcp_session_with_call(r.input) : r.input;
      auto result = testing::run_murvel(r.args, o);
      out.push_back(foreign_joined(r.args) + (mcp ? " " + r.input : "") + " -> " + std::to_string(result.exit_code) +
                    "\n" + result.out + "\n--- stderr\n" + result.err);
      if (r.writes) {
        out.back() += "\n--- " + std::string(r.writes) + "\n" + repo.read(r.writes);
        stdfs::remove_all(repo.root() / ".murvel/changes");
      }
    }
    return out;
  }

  GitRepo repo;
  FakeCloud cloud;
};

TEST_F(ForeignCacheTest, AnEditedProjectIdReadsAsNoCacheEverywhere) {
  ASSERT_EQ(testing::run_murvel({"setup", "project", "42"}, options(true)).exit_code, 0);
  auto sync = testing::run_murvel({"sync"}, options(true));
  ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  repo.write(".murvel/.platform/murvelrules.yaml", kForeignRules);
  repo.write(".murvel/.platform/murvelmap.yaml", "architecture.api: [src/api/, src/api/handler.py]\n");
  repo.write(".murvel/.platform/murveldiagram.yaml", "elements:\n  api: {name: API, type: service}\n");
  repo.write(".murvel/.platform/skills/forty-two.md", "---\ncategory: context\n---\nThe forty-two way.\n");
  // A change in flight and something staged, for the report of its staged
  // impact.
  ASSERT_EQ(testing::run_murvel({"loop", "start", "cz"}, options(false)).exit_code, 0);
  repo.write("src/api/handler.py", "pass\n");
  repo.git({"add", "src/api/handler.py"});

  // Project 42's own cache: every reader shows some of it.
  const std::vector<std::string> own = readers();
  for (const std::string& said : own)
    EXPECT_TRUE(std::any_of(std::begin(kOf42), std::end(kOf42), [&](const char* of_42) {
      return said.find(of_42) != std::string::npos;
    })) << said;

  // The configuration now names project 99, which the key cannot see; no
  // sync has run.
  cloud.fail("projects/99", 403);
  Dict config = repository::load_local_config(repo.root());
  config.set("project_id", 99);
  repository::save_local_config(repo.root(), Value(config));
  const std::vector<std::string> edited = readers();
  for (const std::string& said : edited) {
    for (const char* of_42 : kOf42) EXPECT_EQ(said.find(of_42), std::string::npos) << of_42 << " in\n" << said;
  }

  // Exactly what the readers say with the cache files gone.
  for (const char* f :
       {"murvelrules.yaml", "murvelrules.prepared", "murvelstate.yaml", "murvelmap.yaml", "murveldiagram.yaml",
        "guidance.md", "memories.json", "specs", "system-context.md", "system-mappings.yaml", "skills"})
    stdfs::remove_all(repo.root() / ".murvel/.platform" / f);
  for (const char* f : {".murvel/docs", ".murvel/guidance/system", ".murvel/guidance/project"})
    stdfs::remove_all(repo.root() / f);
  const std::vector<std::string> none = readers();
  ASSERT_EQ(edited.size(), none.size());
  for (std::size_t i = 0; i < none.size(); ++i) EXPECT_EQ(edited[i], none[i]);
}

// The commit loop's gates demand the milestones this project's cached
// process rules name; another project's rules leave the defaults, as no rules
// cache does.
TEST_F(ForeignCacheTest, TheGatesDemandNoMilestonesOfAnotherProjectsRules) {
  repo.write(".murvel/.platform/config.yaml", "project_id: 42\ncache:\n  project_id: 42\n");
  repo.write(".murvel/.platform/murvelrules.yaml",
             "process:\n  ship:\n    description: Forty-two ships approved specs.\n"
             "    required_milestones: [spec-approved]\n");
  ASSERT_EQ(testing::run_murvel({"loop", "start", "cz"}, options(false)).exit_code, 0);
  ASSERT_EQ(testing::run_murvel({"loop", "advance", "--slug", "cz", "--to", "commit"}, options(false)).exit_code, 0);
  ASSERT_EQ(testing::run_murvel({"ledger", "mark", "dod-checked", "--slug", "cz"}, options(false)).exit_code, 0);
  // The Stop gate's answer, each time from a cleared block counter.
  auto stop_gate = [&] {
    loop::clear_gate_counter(repo.root(), "cz");
    RunOptions o = options(false);
    o.input = R"({"session_id": "s1"})";
    auto r = testing::run_murvel({"loop", "gate", "--agent", "claude-code", "--slug", "cz"}, o);
    return std::to_string(r.exit_code) + "\n" + r.out + "\n--- stderr\n" + r.err;
  };
  // The commit gate's missing milestones for an attestation of the change.
  auto commit_gate = [&] {
    const Value attestation = yaml::load("provenance:\n  murvel_change_specs: [cz]\n");
    ledger::LedgerSnapshot ledgers(repo.root());
    loop::CommitGateDecision d = loop::commit_gate_decision(
        repo.root(), [&]() -> const Value& { return attestation; }, ledgers);
    EXPECT_TRUE(d.applies);
    std::vector<std::string> kinds;
    for (const loop::MissingMilestone& m : d.missing) kinds.push_back(m.kind);
    return kinds;
  };
  const std::string own = stop_gate();
  EXPECT_NE(own.find("missing milestones: spec-approved ("), std::string::npos) << own;
  EXPECT_EQ(commit_gate(), std::vector<std::string>{"spec-approved"});

  Dict config = repository::load_local_config(repo.root());
  config.set("project_id", 99);
  repository::save_local_config(repo.root(), Value(config));
  const std::string edited = stop_gate();
  const std::vector<std::string> edited_commit = commit_gate();
  EXPECT_EQ(edited.find("spec-approved"), std::string::npos) << edited;

  for (const char* f : {"murvelrules.yaml", "murvelrules.prepared"})
    stdfs::remove_all(repo.root() / ".murvel/.platform" / f);
  EXPECT_EQ(edited, stop_gate());
  EXPECT_EQ(edited_commit, commit_gate());
  EXPECT_NE(edited.find("tests-run"), std::string::npos) << edited;
}

// A reader that fills a missing cache from the cloud does so for another
// project's cache too: it answers with the configured project's content, and
// the specs it brings replace the old project's.
TEST_F(ForeignCacheTest, AFillFromTheCloudBringsTheConfiguredProject) {
  ASSERT_EQ(testing::run_murvel({"setup", "project", "42"}, options(true)).exit_code, 0);
  auto sync = testing::run_murvel({"sync"}, options(true));
  ASSERT_EQ(sync.exit_code, 0) << sync.out << sync.err;
  cloud.set_resource("projects/99/state", Dict{{"ledger", Dict{{"book", Dict{{"name", "Ninety-nine book"}}}}}});
  cloud.set_resource("projects/99/specs",
                     Dict{{"specs", List{Dict{{"domain", "ledger"}, {"content", "# Ninety-nine ledger\n"}}}},
                          {"canonical_docs", List{Dict{{"name", "glossary"}, {"content", "# Ninety-nine terms\n"}}}}});
  Dict config = repository::load_local_config(repo.root());
  config.set("project_id", 99);
  repository::save_local_config(repo.root(), Value(config));

  const struct {
    std::vector<std::string> args;
    std::string mcp_call;
    const char* expected;
  } fills[] = {
      {{"mcp", "serve"},
       R"({"name": "get_state_entry", "arguments": {}})",
       R"("categories":{"ledger":1},"source":"cloud")"},
      // Only the configured project's specs: none of the old ones beside them.
      {{"mcp", "serve"},
       R"({"name": "get_specs", "arguments": {}})",
       R"("structuredContent":{"specs":[{"domain":"ledger","title":"Ninety-nine ledger"}],"source":"cloud"})"},
      {{"spec", "show", "ledger", "--json"}, "", "# Ninety-nine ledger"},
      {{"docs", "show", "--project", "glossary", "--json"}, "", "# Ninety-nine terms"},
  };
  for (const auto& fill : fills) {
    RunOptions o = options(true);
    if (!fill.mcp_call.empty()) o.input = testing::mcp_session_with_call(fill.mcp_call);
    auto r = testing::run_murvel(fill.args, o);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find(fill.expected), std::string::npos) << foreign_joined(fill.args) << "\n" << r.out << r.err;
  }
}

// The state another project's bootstrap or sync left is no state of this
// project: bootstrap runs instead of saying the state exists, and a run that
// fails puts the files back as they were.
TEST_F(ForeignCacheTest, BootstrapDoesNotTakeAnotherProjectsStateForThisOnes) {
  const std::string state = "architecture: {forty-two: {}}\n";
  repo.write(".murvel/.platform/config.yaml", "project_id: 99\ncache:\n  project_id: 42\n");
  repo.write(".murvel/.platform/murvelstate.yaml", state);
  cloud.set_bootstrap_script({FakeCloud::BootstrapStep{
      FakeCloud::BootstrapStep::Send, Value(Dict{{"type", "complete"}, {"success", false}, {"summary", "no"}}), {}}});
  RunOptions o = options(true);
  o.env["MURVEL_API_URL"] = cloud.bootstrap_url();
  auto r = testing::run_murvel({"state", "bootstrap"}, o);
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_EQ(cloud.bootstrap_sessions(), 1);
  EXPECT_EQ((r.out + r.err).find("State already exists"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(repo.read(".murvel/.platform/murvelstate.yaml"), state);
}

}  // namespace
}  // namespace murvel
