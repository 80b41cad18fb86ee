// The deprecated `murvel show` views through the built binary.
#include <gtest/gtest.h>

#include "murvel/commands/show.hpp"
#include "murvel/foundations/repository.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

// One repository passes through four states in order, and each config save or file write decides
// what the next run sees: unlinked, given a local documents path, linked with an empty cache, then
// linked with cached files. Before linking, a missing document gives a hint and exit 0; after it,
// an error and exit 1.
TEST(ShowGroup, Views) {
  testing::GitRepo repo;
  testing::RunOptions o;
  o.cwd = repo.root();
  struct Case {
    std::vector<std::string> argv;
    int exit;
    const char* out;
    const char* err;
  };
  // Not linked yet.
  for (const Case& c : std::vector<Case>{
           {{"show", "state"},
            0,
            "No remote project linked. State requires a synced remote project.",
            "Note: 'murvel show state' is deprecated. Use 'murvel state show' instead."},
           {{
                "show",
                "map",
            },
            0,
            "Map requires a synced remote project.",
            ""},
           {{"show", "example"}, 0, "", ""},
           // The hint names the key the view reads.
           {{"show", "arch"}, 0, "set local_arch_path in", ""},
           {{"show", "rules"}, 0, "set local_rules_path in", ""},
       }) {
    auto r = testing::run_murvel(c.argv, o);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    // An empty expected string is found at position 0, so such a row leaves that stream unchecked;
    // for show example only the exit code counts.
    EXPECT_NE(r.out.find(c.out), std::string::npos) << r.out;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Following that hint shows the documents.
  repo.write("docs/arch/overview.md", "# Layers of the app\n");
  repository::save_local_config(repo.root(), Value(Dict{{"local_arch_path", "docs/arch"}}));
  EXPECT_NE(testing::run_murvel({"show", "arch"}, o).out.find("Layers of the app"), std::string::npos);
  // With this config arch no longer shows docs/arch: it wants a cached copy and fails while there
  // is none.
  repository::save_local_config(repo.root(), Value(Dict{{"project_id", 4}}));
  for (const Case& c : std::vector<Case>{
           {{"show", "rules"}, 1, "", "No rules cached. Run murvel sync."},
           {{"show", "arch"}, 1, "", "No architecture cached."},
           {{"show", "state", "-v"}, 1, "", "No project state found."},
           {{"show", "map"}, 1, "", "No map cached."},
       }) {
    auto r = testing::run_murvel(c.argv, o);
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // The key "[x]" has the shape of a markup tag and must still come out as text, while the
  // metadata block stays out of the view.
  repo.write(".murvel/.platform/murvelstate.yaml", "metadata: {v: 1}\narchitecture:\n  api: {}\n  \"[x]\": {}\n");
  repo.write(".murvel/.platform/architecture.txt", "\n  # Overview\nLayers.\n");
  auto r = testing::run_murvel({"show", "state"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[x]"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("metadata"), std::string::npos) << r.out;
  r = testing::run_murvel({"show", "arch"}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Overview"), std::string::npos) << r.out;
}

// The formatters are called directly, so their markup tags are still in the string. The dim number
// counts the entries under the folder: a.c alone gives (1).
TEST(ShowGroup, ConciseFormats) {
  EXPECT_EQ(commands::show::format_state(Value()), "No state defined.");
  EXPECT_EQ(commands::show::format_map(Value(Dict{{"src/", List{Value("a.c")}}})),
            "[bold]src/[/bold] [dim](1)[/dim]\n  \u2022 a.c");
}

}  // namespace
}  // namespace murvel
