// The impact operations that read the cache and ask git, on real repositories.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/impact_index.hpp"
#include "support/testing.hpp"

namespace stdfs = std::filesystem;
using murvel::testing::GitRepo;
using murvel::testing::ScopedEnv;
using murvel::testing::TempDir;
using murvel::testing::write_file;

namespace {

using Strings = std::vector<std::string>;
using Affected = std::vector<std::pair<std::string, Strings>>;

// The entries mix the accepted spellings: a plain path, a mapping with a file key, a directory
// ending in a slash, and names with a non-ASCII letter or a backslash. The literal is raw, so YAML
// sees two backslashes inside double quotes and reads one: the mapped name is dir\back.py.
const char* const MAP = R"(metadata: {version: 1}
architecture.auth: [lib/src/auth.py, {file: lib/src/token.py}]
architecture.api: [src/api/]
architecture.intl: [src/café.py, "dir\\back.py"]
)";

// The two rules are reached by different routes: the check through the element in its scope, the
// guardrail through a path pattern. A test can therefore tell from the slugs which route matched.
const char* const RULES = R"(checks:
  auth-check: {description: Auth is checked, scope: [architecture.auth]}
guardrails:
  api-guard: {title: API guard, applicable_files: ["src/api/*"]}
)";

// The location comes from the same path resolver the product offers, so the tests do not hard-code
// where a cache file lives.
void write_cache(const stdfs::path& root, const std::string& name, const std::string& content) {
  write_file(murvel::paths::resolve(root, name), content);
}

// Keeps the order of applicable_rules, so comparing the result checks the order of the rules as
// well as their presence.
Strings slugs(const murvel::impact_index::Impact& impact) {
  Strings out;
  for (const auto& r : impact.applicable_rules) out.push_back(r.slug.to_text());
  return out;
}

TEST(ImpactForFiles, AgainstTheCachedMapAndRules) {
  TempDir dir;
  const stdfs::path& root = dir.path();
  // The input is deliberately unsorted, while the expected lists below are sorted. src/token.py is
  // only the tail of the mapped lib/src/token.py, and src/api/new.py is named nowhere: it matches
  // through the directory src/api/.
  Strings files{"src/token.py", "c.py", "lib/src/auth.py", "b.py", "src/api/new.py"};

  // no map: nothing known, not even the unmapped files
  murvel::impact_index::Impact none = murvel::impact_index::impact_for_files(root, files);
  EXPECT_FALSE(none.has_map);
  EXPECT_TRUE(none.unmapped_files.empty());

  write_cache(root, "murvelmap.yaml", MAP);
  murvel::impact_index::Impact no_rules = murvel::impact_index::impact_for_files(root, files);
  EXPECT_TRUE(no_rules.has_map);
  // A missing rules cache is not an error: the map part of the answer is complete and only the
  // rule list is empty.
  EXPECT_TRUE(no_rules.applicable_rules.empty());
  EXPECT_EQ(no_rules.affected_elements, (Affected{{"architecture.auth", {"lib/src/auth.py", "src/token.py"}},
                                                  {"architecture.api", {"src/api/new.py"}}}));
  EXPECT_EQ(no_rules.unmapped_files, (Strings{"b.py", "c.py"}));

  write_cache(root, "murvelrules.yaml", RULES);
  murvel::impact_index::Impact full = murvel::impact_index::impact_for_files(root, files);
  EXPECT_TRUE(full.has_map);
  // the directory entry itself is the only api path the pattern can reach
  EXPECT_EQ(slugs(full), (Strings{"auth-check"}));
  // No check is scoped to architecture.api, so the single rule counted here can only be api-guard.
  EXPECT_EQ(murvel::impact_index::impact_for_files(root, {"src/api/"}).applicable_rules.size(), 1u);

  // An empty file list returns the empty result even though a good map is cached, so a false
  // has_map does not prove that the map is missing.
  EXPECT_FALSE(murvel::impact_index::impact_for_files(root, {}).has_map);
}

TEST(ImpactForFiles, UnusableCacheGivesTheEmptyResult) {
  TempDir dir;
  const stdfs::path& root = dir.path();
  // In turn: an empty file, a list at top level, an unclosed bracket, a key that is a number, and
  // a byte that is not valid UTF-8. All five must look the same as having no map.
  for (const char* map : {"", "- a list\n", "a: [\n", "2024: [a.py]\n", "\xff: x\n"}) {
    write_cache(root, "murvelmap.yaml", map);
    murvel::impact_index::Impact got = murvel::impact_index::impact_for_files(root, {"a.py"});
    EXPECT_FALSE(got.has_map) << map;
    EXPECT_TRUE(got.unmapped_files.empty()) << map;
  }
  // a rules cache the engine cannot use fails the whole analysis
  write_cache(root, "murvelmap.yaml", MAP);
  // This is well-formed YAML whose description is a number instead of text. It parses, so it takes
  // another path than the syntax error further down, and it costs the caller the good map too.
  write_cache(root, "murvelrules.yaml", "checks: {c: {description: 5}}\n");
  EXPECT_FALSE(murvel::impact_index::impact_for_files(root, {"lib/src/auth.py"}).has_map);
  // a malformed rules file reads as absent
  write_cache(root, "murvelrules.yaml", "checks: [\n");
  murvel::impact_index::Impact got = murvel::impact_index::impact_for_files(root, {"lib/src/auth.py"});
  EXPECT_TRUE(got.has_map);
  // The mapped file is still credited to its element, so the syntax error in the rules costs only
  // the rules.
  EXPECT_EQ(got.affected_elements.size(), 1u);
}

TEST(StagedImpact, NothingStaged) {
  GitRepo repo;
  write_cache(repo.root(), "murvelmap.yaml", MAP);
  // The file is written but never added, so it is untracked and must not count as staged.
  repo.write("a.py", "a\n");
  murvel::impact_index::StagedImpact got = murvel::impact_index::derive_staged_impact(repo.root());
  EXPECT_TRUE(got.staged_files.empty());
  // With nothing staged there is no hash at all, rather than the hash of an empty diff. Callers
  // have to handle the missing value.
  EXPECT_EQ(got.staged_diff_hash, std::nullopt);
  EXPECT_FALSE(got.has_map);
  EXPECT_TRUE(got.affected_elements.empty());
}

TEST(StagedImpact, StagedFilesWithUnusualNamesAndTheDiffHash) {
  GitRepo repo;
  write_cache(repo.root(), "murvelmap.yaml", MAP);
  write_cache(repo.root(), "murvelrules.yaml", RULES);
  // The CR LF line ends are here for the hash checks below: they put CR LF into the diff.
  repo.write("lib/src/auth.py", "one\r\ntwo\r\n");
  repo.write("src/café.py", "c\n");
  // On POSIX systems a backslash is an ordinary character in a file name. Git by default prints
  // such names, and non-ASCII ones, quoted and escaped, so the expected lists prove that the real
  // names come back.
  repo.write("dir\\back.py", "b\n");
  repo.write("zz.py", "z\n");
  repo.write("aa.py", "a\n");
  // Naming the paths, instead of adding everything, keeps whatever else lies in the work tree out
  // of the index and so out of staged_files.
  repo.git({"add", "lib", "src", "dir\\back.py", "zz.py", "aa.py"});

  murvel::impact_index::StagedImpact got = murvel::impact_index::derive_staged_impact(repo.root());
  EXPECT_EQ(got.staged_files, (Strings{"aa.py", "dir\\back.py", "lib/src/auth.py", "src/café.py", "zz.py"}));
  EXPECT_TRUE(got.has_map);
  // The order is not that of the map: architecture.intl is last in MAP but comes first here, with
  // two files against one.
  EXPECT_EQ(got.affected_elements, (Affected{{"architecture.intl", {"dir\\back.py", "src/café.py"}},
                                             {"architecture.auth", {"lib/src/auth.py"}}}));
  EXPECT_EQ(slugs(got), (Strings{"auth-check"}));
  EXPECT_EQ(got.unmapped_files, (Strings{"aa.py", "zz.py"}));

  // the hash is that of the diff with CR LF read as LF: the commit gate's hash
  std::string diff = repo.git({"diff", "--staged"});
  // Guards the two checks that follow. Without a CR LF in the diff the replacement would change
  // nothing, and equal hashes would say nothing about line ends.
  ASSERT_NE(diff.find("\r\n"), std::string::npos);
  EXPECT_EQ(got.staged_diff_hash, murvel::sha256::hex(murvel::text::replace_all(diff, "\r\n", "\n")));
  // The digest function is handed the raw diff and still gives the same hash, so it must do the CR
  // LF replacement itself.
  EXPECT_EQ(got.staged_diff_hash, murvel::repository::staged_diff_digest(diff));

  // The keys are compared as a list, so their order is part of the contract: the four general
  // impact keys first, then the two that exist only for staged impact.
  murvel::Dict d = got.to_dict();
  Strings keys;
  for (const auto& [k, v] : d) keys.push_back(k.as_str());
  EXPECT_EQ(keys, (Strings{"affected_elements", "applicable_rules", "unmapped_files", "has_map", "staged_files",
                           "staged_diff_hash"}));
}

TEST(StagedImpact, WithoutGitOrRepositoryEmpty) {
  TempDir plain;
  murvel::impact_index::StagedImpact outside = murvel::impact_index::derive_staged_impact(plain.path());
  EXPECT_TRUE(outside.staged_files.empty());
  EXPECT_EQ(outside.staged_diff_hash, std::nullopt);

  GitRepo repo;
  repo.write("a.py", "a\n");
  repo.git({"add", "a.py"});
  // Emptying PATH leaves no place to find git. It has to come after the setup, because creating
  // the repository and adding the file run git themselves.
  ScopedEnv no_path("PATH", "");
  murvel::impact_index::StagedImpact no_git = murvel::impact_index::derive_staged_impact(repo.root());
  EXPECT_TRUE(no_git.staged_files.empty());
  EXPECT_EQ(no_git.staged_diff_hash, std::nullopt);
}

// An external diff helper is never run, so one that never ends cannot hold
// the staged impact; a git that never ends (here it waits to read a
// configuration include, a FIFO nobody writes) is killed with its whole
// process group after the time limit: no file list, no hash.
TEST(StagedImpact, HangingDiffHelperIsCutOff) {
  GitRepo repo;
  // The script puts its sleep in the background and waits for it, so running it would leave two
  // processes, the shell and its child.
  repo.write("hang.sh", "#!/bin/sh\nsleep 600 &\nwait\n");
  stdfs::permissions(repo.root() / "hang.sh", stdfs::perms::owner_all);
  repo.write("a.py", "a\n");
  repo.git({"add", "a.py"});
  // The reference hash must be taken before GIT_EXTERNAL_DIFF is set, since a plain git diff would
  // run the helper and hang.
  const std::string plain = murvel::repository::staged_diff_digest(repo.git({"diff", "--staged"}));
  {
    ScopedEnv external("GIT_EXTERNAL_DIFF", (repo.root() / "hang.sh").string());
    auto started = std::chrono::steady_clock::now();
    murvel::impact_index::StagedImpact got = murvel::impact_index::derive_staged_impact(repo.root());
    // Finishing below the limit shows that the helper was not started and then killed, but never
    // waited for. The full file list and the unchanged hash confirm it.
    EXPECT_LT(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(murvel::impact_index::STAGED_GIT_TIME_LIMIT_SECONDS));
    EXPECT_EQ(got.staged_files, Strings{"a.py"});
    EXPECT_EQ(got.staged_diff_hash, std::optional<std::string>(plain));
  }
  const stdfs::path fifo = repo.root() / ".git" / "order-fifo";
  // Opening a FIFO for reading blocks until some process opens it for writing, and none does here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // These three variables together pass git one configuration entry from the environment: a count
  // of 1 makes it read key 0 and value 0.
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key("GIT_CONFIG_KEY_0", "include.path");
  ScopedEnv value("GIT_CONFIG_VALUE_0", fifo.string());
  auto started = std::chrono::steady_clock::now();
  murvel::impact_index::StagedImpact got = murvel::impact_index::derive_staged_impact(repo.root());
  auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(got.staged_files, Strings{});
  EXPECT_EQ(got.staged_diff_hash, std::nullopt);
  // The bound is five limits, not one. It leaves room for the killing and for a slow machine, and
  // still fails if the call waits without end.
  EXPECT_LT(took, std::chrono::seconds(murvel::impact_index::STAGED_GIT_TIME_LIMIT_SECONDS * 5));
}

}  // namespace
