// The staged-diff hash does not follow the user's diff settings: whatever
// diff.external, textconv drivers, colours or pager a user configured, the
// hash that `murvel attest --help` tells an agent to compute, the one
// `murvel attest` writes, the one `murvel check` and both hook paths accept,
// the one the MCP writer checks, the impact engine's and the sync's search
// for the commit are all the hash of a default configuration.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/mcp_server/server.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/impact_index.hpp"

namespace murvel::testing {
namespace {

const char* kChanges =
    R"({"architecture": {"changed": false}, "data_model": {"changed": false}, "data_flows": {"changed": false},
        "rules": {"changed": false}, "capabilities": {"changed": false}, "surface_area": {"changed": false},
        "external_services": {"changed": false}, "tech_stack": {"changed": false}})";

using Env = std::map<std::string, std::string>;

// Git configuration given through the environment, as a user's global
// configuration would give it to every git that murvel, its hooks or an
// agent's shell start.
Env git_config(const std::vector<std::pair<std::string, std::string>>& settings, Env extra = {}) {
  extra["GIT_CONFIG_COUNT"] = std::to_string(settings.size());
  for (std::size_t i = 0; i < settings.size(); ++i) {
    extra["GIT_CONFIG_KEY_" + std::to_string(i)] = settings[i].first;
    extra["GIT_CONFIG_VALUE_" + std::to_string(i)] = settings[i].second;
  }
  return extra;
}

// The same variables set in this process, for the operations called here.
struct ScopedVars {
  explicit ScopedVars(const Env& env) {
    for (const auto& [k, v] : env) vars.push_back(std::make_unique<ScopedEnv>(k, v));
  }
  std::vector<std::unique_ptr<ScopedEnv>> vars;
};

// The two hash commands of `murvel attest --help`: the command substituted
// into --staged-diff-hash, and the first of the two steps.
struct HelpCommands {
  std::string substituted, two_step;
};

HelpCommands help_commands() {
  process::Result help = run_murvel({"attest", "--help"});
  EXPECT_EQ(help.exit_code, 0) << help.err;
  HelpCommands c;
  for (const std::string& line : text::splitlines(help.out)) {
    std::string t = text::strip(line);
    if (std::size_t at = t.find("--staged-diff-hash $("); at != std::string::npos) {
      std::size_t begin = at + std::string("--staged-diff-hash $(").size();
      c.substituted = t.substr(begin, t.rfind(')') - begin);
    } else if (text::starts_with(t, "GIT_DIFF_OPTS= git ")) {
      c.two_step = t;
    }
  }
  return c;
}

struct Case {
  std::string name;
  std::vector<std::pair<std::string, std::string>> settings;
  Env extra_env;
  bool textconv_attribute = false;
  // Whether a plain `git diff --staged` shows the setting (the pager never
  // applies: git's output is a pipe here, as in every hook and agent shell).
  bool changes_plain_diff = true;
  // Where the agent's commands and murvel run, when not the root.
  std::string subdir;
};

class DiffSettings : public ::testing::Test {
 protected:
  TempDir tools;
  std::string external;
  void SetUp() override {
    external = (tools.path() / "external-diff").string();
    write_file(external, "#!/bin/sh\necho \"external diff of $1\"\n");
    std::filesystem::permissions(external, std::filesystem::perms::owner_all);
  }
  std::vector<Case> cases() const {
    const std::string pager = "sed s/^/PAGED:/";
    return {
        {"diff.external set to a tool", {{"diff.external", external}}, {}},
        {"diff.external empty", {{"diff.external", ""}}, {}},
        {"GIT_EXTERNAL_DIFF", {}, {{"GIT_EXTERNAL_DIFF", external}}},
        {"a textconv driver", {{"diff.upper.textconv", "tr a-z A-Z"}}, {}, true},
        {"color.diff=always", {{"color.diff", "always"}}, {}},
        {"color.ui=always", {{"color.ui", "always"}}, {}},
        {"core.pager, pager.diff and GIT_PAGER",
         {{"core.pager", pager}, {"pager.diff", pager}},
         {{"GIT_PAGER", pager}, {"PAGER", pager}},
         false,
         false},
        {"diff.relative, run from a subdirectory", {{"diff.relative", "true"}}, {}, false, true, "docs"},
    };
  }
};

TEST_F(DiffSettings, HashAttestWritesIsTheHashCheckAndTheHooksAccept) {
  const HelpCommands help = help_commands();
  ASSERT_NE(help.substituted, "");
  ASSERT_NE(help.two_step, "");
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    if (c.textconv_attribute) g.repo.write(".git/info/attributes", "*.txt diff=upper\n");
    g.stage("notes.txt", "first line\r\nsecond line\n");
    g.repo.write("docs/README", "docs\n");
    const std::filesystem::path where = g.root() / c.subdir;
    const std::string cd = c.subdir.empty() ? "" : "cd " + c.subdir + " && ";
    // The hash of a default configuration, as every side computed it before.
    const std::string expected = g.staged_hash();
    const Env env = git_config(c.settings, c.extra_env);
    ToolPath shell_only(false), with_murvel(true);

    auto shell = [&](const std::string& command) {
      process::Result r = g.run({"bash", "-c", cd + command}, shell_only, env);
      EXPECT_EQ(r.exit_code, 0) << command << "\n" << r.err;
      return text::strip(r.out);
    };
    if (c.changes_plain_diff) {
      EXPECT_NE(shell("git diff --staged | sed 's/\\r$//' | sha256sum | cut -d' ' -f1"), expected)
          << "the setting does not show in a plain git diff";
    }
    EXPECT_EQ(shell("printf '%s\\n' \"$(" + help.substituted + ")\""), expected) << help.substituted;
    const std::string printed = shell(help.two_step);
    EXPECT_EQ(printed.substr(0, printed.find(' ')), expected) << help.two_step;

    auto murvel_here = [&](const std::vector<std::string>& args) {
      RunOptions options;
      options.cwd = where;
      options.env = env;
      return run_murvel(args, options);
    };
    auto attest = [&](const std::string& hash) {
      return murvel_here({"attest", "--staged-diff-hash", hash, "--model", "m", "--summary", "s", "--provenance",
                          R"({"type": "ad-hoc"})", "--rules", R"({"checked": true})", "--arch-changes", kChanges});
    };
    process::Result written = attest(expected);
    ASSERT_EQ(written.exit_code, 0) << written.err << written.out;
    process::Result check = murvel_here({"check"});
    EXPECT_EQ(check.exit_code, 0) << check.err << check.out;

    // The pre-commit hook's own shell steps (murvel not installed) accept it.
    process::Result by_shell = g.commit(shell_only, env);
    EXPECT_EQ(by_shell.exit_code, 0) << by_shell.out << by_shell.err;

    // murvel's hook modes accept the next one, and the post-commit sync
    // files it under its commit.
    g.stage("notes.txt", "third line\n");
    const std::string next = g.staged_hash();
    ASSERT_EQ(attest(next).exit_code, 0);
    process::Result by_murvel = g.commit(with_murvel, env);
    EXPECT_EQ(by_murvel.exit_code, 0) << by_murvel.out << by_murvel.err;
    EXPECT_TRUE(std::filesystem::exists(paths::attestations_dir(g.root()) / (text::strip(g.head()) + ".yaml")));

    // A stale hash is still refused under the setting.
    g.stage("notes.txt", "fourth line\n");
    g.write_attestation(next);
    EXPECT_EQ(murvel_here({"check"}).exit_code, 1);
  }
}

// The operations murvel runs in-process: the MCP writer, the impact engine
// and the sync's search (its root-commit path runs a porcelain git diff).
TEST_F(DiffSettings, McpWriterImpactAndSyncSearchIgnoreTheSettings) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    if (c.textconv_attribute) g.repo.write(".git/info/attributes", "*.txt diff=upper\n");
    g.stage("notes.txt", "first line\nsecond line\n");
    const std::string expected = g.staged_hash();

    GitRepo root_commit;
    if (c.textconv_attribute) root_commit.write(".git/info/attributes", "*.txt diff=upper\n");
    root_commit.write("only.txt", "the root commit\n");
    root_commit.git({"add", "only.txt"});
    const std::string root_hash = repository::staged_diff_digest(root_commit.git({"diff", "--staged"}));
    root_commit.git({"commit", "-q", "-m", "root"});
    const std::string root_sha = text::strip(root_commit.git({"rev-parse", "HEAD"}));

    ScopedVars vars(git_config(c.settings, c.extra_env));
    EXPECT_EQ(repository::get_staged_diff_hash(g.root()), expected);
    EXPECT_EQ(impact_index::derive_staged_impact(g.root()).staged_diff_hash, std::optional<std::string>(expected));
    EXPECT_EQ(attestation_filing::detail::find_commit_by_diff_hash(root_hash, 20, root_commit.root()),
              std::optional<std::string>(root_sha));

    mcp_server::Server server = mcp_server::make_server(g.root());
    Dict args{{"staged_diff_hash", expected},
              {"model", "m"},
              {"summary", "s"},
              {"provenance", json::parse(R"({"type": "ad-hoc"})")},
              {"rules", json::parse(R"({"checked": true})")},
              {"arch_changes", json::parse(kChanges)}};
    Value request = Dict{{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "tools/call"},
                         {"params", Dict{{"name", "write_attestation"}, {"arguments", Value(std::move(args))}}}};
    Value reply = json::parse(*server.handle(json::compact(request)));
    EXPECT_EQ(*reply.get("result")->get("isError"), Value(false)) << json::compact(reply);
  }
}

}  // namespace
}  // namespace murvel::testing
