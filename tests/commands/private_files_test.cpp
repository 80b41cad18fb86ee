// What stays private, through the built binary: files the repository ignores
// are never read for the cloud's bootstrap agent, whatever odd line the
// ignore file holds, and `murvel setup` leaves the home directory's agent
// settings (read in every session on the machine) alone unless told.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "murvel/core/value.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace {

namespace stdfs = std::filesystem;
using murvel::Dict;
using murvel::Value;
using murvel::testing::FakeCloud;
using murvel::testing::GitRepo;
using murvel::testing::run_murvel;
using murvel::testing::RunOptions;
using Step = FakeCloud::BootstrapStep;

// Runs the built program in temporary repositories and home directories and checks what it refuses
// to read or write. The first test has a fake cloud play the bootstrap agent: it sends scripted
// tool calls, and the test inspects the outputs the program sent back. The second runs setup
// inside the sandbox home and looks at the messages and at which files appeared. Each case builds
// its own fixture, so nothing carries over between cases.
bool private_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

Step read_call(const std::string& id, const std::string& path) {
  return Step{
      Step::Send,
      Value(Dict{{"type", "tool_call"}, {"id", id}, {"name", "read_file"}, {"args", Dict{{"file_path", path}}}}),
      {}};
}

TEST(PrivateFiles, IgnoredFilesStayUnreadWhateverTheIgnoreFileHolds) {
  struct Case {
    std::string name;
    std::string gitignore;
  };
  const std::vector<Case> cases = {
      {"plain rules", ".env\nsecret/\n"},
      {"a lone '!' line", ".env\n!\nsecret/\n"},
      {"a trailing lone backslash", "x\\\n.env\nsecret/\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    FakeCloud cloud;
    cloud.set_api_key("key-1");
    repo.write(".murvel/.platform/config.yaml", "project_id: 42\n");
    repo.write(".gitignore", c.gitignore);
    repo.write(".env", "SECRET=1\n");
    repo.write("secret/out.txt", "hidden\n");
    repo.write("src/app.txt", "app\n");
    // Two ignored files, one ordinary file, then a state write and the completion message that
    // ends the run.
    cloud.set_bootstrap_script(
        {read_call("1", ".env"), read_call("2", "secret/out.txt"), read_call("3", "src/app.txt"),
         Step{Step::Send,
              Value(Dict{
                  {"type", "tool_call"}, {"id", "4"}, {"name", "write_state"}, {"args", Dict{{"content", "a: {}\n"}}}}),
              {}},
         Step{Step::Send, Value(Dict{{"type", "complete"}, {"success", true}}), {}}});
    RunOptions o;
    o.cwd = repo.root();
    o.env = {{"MURVEL_API_KEY", "key-1"},
             {"MURVEL_API_URL", cloud.bootstrap_url()},
             {"SSL_CERT_FILE", FakeCloud::ca_file().string()}};
    auto r = run_murvel({"state", "bootstrap"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    std::vector<std::string> outputs;
    // Only answers to tool calls carry an output: three reads and one write make four. The count
    // is asserted first because the checks below index into the list.
    for (const Value& message : cloud.bootstrap_received())
      if (const Value* output = message.get("output")) outputs.push_back(output->as_str());
    ASSERT_EQ(outputs.size(), 4u);
    EXPECT_EQ(outputs[0], "Error: File '.env' is excluded by .gitignore/.murvelignore or exclude patterns");
    EXPECT_EQ(outputs[1], "Error: File 'secret/out.txt' is excluded by .gitignore/.murvelignore or exclude patterns");
    // The ordinary file must come back with its content; without this, a program that refused
    // every read would pass.
    EXPECT_EQ(outputs[2], "app\n");
  }
}

TEST(PrivateFiles, SetupInTheHomeDirectoryNeedsItsName) {
  struct Case {
    std::string name;
    bool home_is_a_repository;
    bool named;
  };
  const std::vector<Case> cases = {
      {"home directory", false, false},
      {"home directory that is a repository", true, false},
      {"named with --repo-path", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;  // its sandbox HOME is the home directory here
    const stdfs::path home = repo.home();
    // An empty .git folder is enough here; the refusal must hold even when home looks like a
    // repository.
    if (c.home_is_a_repository) stdfs::create_directories(home / ".git");
    murvel::testing::write_file(home / ".claude.json", "{}");  // Claude Code is on this machine
    RunOptions o;
    o.cwd = home;
    std::vector<std::string> args{"setup"};
    // Without the option, the target is the current directory, which is home.
    if (c.named) args.insert(args.end(), {"--repo-path", home.string()});
    auto r = run_murvel(args, o);
    if (c.named) {
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
      EXPECT_TRUE(stdfs::exists(home / ".claude/settings.json"));
      continue;
    }
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(private_has(r.err, "Not setting up murvel in your home directory (" + home.string() + ")")) << r.err;
    EXPECT_TRUE(private_has(r.err, "--repo-path " + home.string())) << r.err;
    // The refusal must come before anything is written, so neither folder may exist.
    EXPECT_FALSE(stdfs::exists(home / ".claude"));
    EXPECT_FALSE(stdfs::exists(home / ".murvel"));
  }
}

}  // namespace
