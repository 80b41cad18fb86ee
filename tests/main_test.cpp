#include <gtest/gtest.h>

#include "murvel/commands/command_table.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

using testing::run_murvel;

TEST(Main, VersionAndHelp) {
  auto version = run_murvel({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, std::string("murvel, version ") + MURVEL_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  auto help = run_murvel({"--help"}, {.env = {{"COLUMNS", "80"}}});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: murvel [OPTIONS] COMMAND [ARGS]...\n\n", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("  --version  Show the version and exit.\n"), std::string::npos) << help.out;
  // Every listed row of the command table appears, hidden ones do not.
  for (const auto& row : commands::command_table()) {
    bool listed = help.out.find("\n  " + std::string(row.name) + " ") != std::string::npos;
    EXPECT_EQ(listed, !row.hidden) << row.name;
  }
}

TEST(Main, UsageErrorsExitTwo) {
  struct Case {
    std::vector<std::string> argv;
    std::string err;
  };
  const Case cases[] = {
      {{"no-such-command"},
       "Usage: murvel [OPTIONS] COMMAND [ARGS]...\nTry 'murvel --help' for help.\n\n"
       "Error: No such command 'no-such-command'.\n"},
      {{"--verison"},
       "Usage: murvel [OPTIONS] COMMAND [ARGS]...\nTry 'murvel --help' for help.\n\n"
       "Error: No such option '--verison'. Did you mean '--version'?\n"},
      {{"--version=2"}, "Error: Option '--version' does not take a value.\n"},
  };
  for (const auto& c : cases) {
    auto r = run_murvel(c.argv);
    EXPECT_EQ(r.exit_code, 2) << c.argv[0];
    EXPECT_EQ(r.out, "") << c.argv[0];
    EXPECT_EQ(r.err, c.err) << c.argv[0];
  }
  // Without any argument the help goes to stderr.
  auto bare = run_murvel({});
  EXPECT_EQ(bare.exit_code, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err.rfind("Usage: murvel [OPTIONS] COMMAND [ARGS]...\n", 0), 0u) << bare.err;
}

}  // namespace
}  // namespace murvel
