/*
 * Pins where murvel keeps its files, and which names it refuses to build a path from. Most checks
 * compare paths under a made-up root as plain text; one writes a real ledger to show that its slug
 * can be read back from a directory listing, and another sets HOME to fix the per-user locations.
 * Slugs follow a strict pattern, while pointer keys, archive keys and similar names need only stay
 * a single path component. Both kinds of refusal raise UnsafeSlugError.
 */
#include "murvel/foundations/paths.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using paths::UnsafeSlugError;

// No test creates this directory: the paths built on it are compared, not opened.
const stdfs::path kRoot = "/repo";

// Works on the text alone, so neither path has to exist. For example, /repo/.murvel/docs becomes
// .murvel/docs.
std::string rel(const stdfs::path& p) { return p.lexically_relative(kRoot).generic_string(); }

TEST(Paths, FixedLocations) {
  struct Case {
    const char* name;
    stdfs::path got;
    const char* want;
  };
  // A changed string here means files already on disk would no longer be found. The two rows that
  // join attestations_dir with a bare archive name must give the same path as the functions that
  // build it whole.
  const Case cases[] = {
      {"repo_dir", paths::repo_dir(kRoot), ".murvel"},
      {"legacy_dir", paths::legacy_dir(kRoot), ".murvel"},
      {"platform_dir", paths::platform_dir(kRoot), ".murvel/.platform"},
      {"config_yaml", paths::config_yaml(kRoot), ".murvel/.platform/config.yaml"},
      {"changes_dir", paths::changes_dir(kRoot), ".murvel/changes"},
      {"change_deltas_dir", paths::change_deltas_dir(kRoot, "add-login"), ".murvel/changes/add-login/deltas"},
      {"loop_dir", paths::loop_dir(kRoot), ".murvel/.platform/loop"},
      {"rules_yaml", paths::rules_yaml(kRoot), ".murvel/.platform/murvelrules.yaml"},
      {"commit_attestation", paths::commit_attestation(kRoot), ".murvel/.commit-attestation.yaml"},
      {"skip_marker", paths::skip_marker(kRoot), ".murvel/.skip-marker"},
      {"loop_override", paths::loop_override(kRoot), ".murvel/.loop-override"},
      {"example_attestation", paths::example_attestation(kRoot), ".murvel/example-attestation.yaml"},
      {"obsolete_example_attestation", paths::obsolete_example_attestation(kRoot), ".murvel/example-attestation.md"},
      {"migration_aside", paths::migration_aside(kRoot, "42"), ".murvel.migrating-42"},
      {"log_jsonl", paths::log_jsonl(kRoot), ".murvel/.platform/log.jsonl"},
      {"attestations_dir", paths::attestations_dir(kRoot), ".murvel/.platform/attestations"},
      {"archived_ledger", paths::archived_ledger(kRoot, "abc123"),
       ".murvel/.platform/attestations/abc123.ledger.jsonl"},
      {"archived_attestation", paths::archived_attestation(kRoot, "abc123"),
       ".murvel/.platform/attestations/abc123.yaml"},
      {"archived_attestation_name", paths::attestations_dir(kRoot) / paths::archived_attestation_name("abc123"),
       ".murvel/.platform/attestations/abc123.yaml"},
      {"archived_ledger_name", paths::attestations_dir(kRoot) / paths::archived_ledger_name("abc123"),
       ".murvel/.platform/attestations/abc123.ledger.jsonl"},
      {"legacy_log", paths::legacy_log(kRoot), ".murvellog"},
      {"canonical_docs_dir", paths::canonical_docs_dir(kRoot), ".murvel/docs"},
      {"canonical_doc", paths::canonical_doc(kRoot, "glossary"), ".murvel/docs/glossary.md"},
      {"guidance_dir", paths::guidance_dir(kRoot), ".murvel/guidance"},
      {"guidance_scope_dir", paths::guidance_scope_dir(kRoot, "system"), ".murvel/guidance/system"},
      {"spec_file", paths::spec_file(kRoot, "auth"), ".murvel/.platform/specs/auth/spec.md"},
      {"attention_jsonl", paths::attention_jsonl(kRoot), ".murvel/state/attention.jsonl"},
      {"resolve", paths::resolve(kRoot, "murvelstate.yaml"), ".murvel/.platform/murvelstate.yaml"},
      {"platform_docs_dir", paths::platform_docs_dir(kRoot), ".murvel/.platform/docs"},
      {"legacy_config_yaml", paths::legacy_config_yaml(kRoot), ".murvel/config.yaml"},
      {"legacy_config_json", paths::legacy_config_json(kRoot), ".murvel/config.json"},
      {"undotted_config_yaml", paths::undotted_config_yaml(kRoot), "murvel/.platform/config.yaml"},
      {"change_proposal", paths::change_proposal(kRoot, "add-login"), ".murvel/changes/add-login/proposal.md"},
      {"change_design", paths::change_design(kRoot, "add-login"), ".murvel/changes/add-login/design.md"},
      {"change_tasks", paths::change_tasks(kRoot, "add-login"), ".murvel/changes/add-login/tasks.md"},
      {"mcp_json", paths::mcp_json(kRoot), ".mcp.json"},
      {"skills_lock", paths::skills_lock(kRoot), "skills-lock.json"},
  };
  for (const auto& c : cases) EXPECT_EQ(rel(c.got), c.want) << c.name;
  // Given no root, the path relative to it: what the messages name and the
  // hook scripts, run from the root, open.
  EXPECT_EQ(paths::commit_attestation(stdfs::path()).generic_string(), ".murvel/.commit-attestation.yaml");
  EXPECT_EQ(paths::config_yaml(stdfs::path()).generic_string(), ".murvel/.platform/config.yaml");
}

TEST(Paths, OpenLocationsKeepTheirRelations) {
  // The file and directory names here are left open; what is held fixed is the parent they share.
  const auto platform = paths::platform_dir(kRoot);
  // Files the sync writes without creating their directory live in the platform directory.
  EXPECT_EQ(paths::guidance_file(kRoot).parent_path(), platform);
  EXPECT_EQ(paths::memories_file(kRoot).parent_path(), platform);
  for (const auto& dir : {paths::specs_dir(kRoot), paths::skills_dir(kRoot), paths::ledger_dir(kRoot)}) {
    EXPECT_EQ(dir.parent_path(), platform) << dir;
  }
  // Every location lies under the repository root.
  EXPECT_EQ(rel(paths::ledger_dir(kRoot)).rfind(".murvel/", 0), 0u);

  const auto loop_state = paths::archived_loop_state(kRoot, "abc123");
  EXPECT_EQ(loop_state.parent_path(), paths::attestations_dir(kRoot));
  const auto name = loop_state.filename().string();
  // The archived loop state sits in the same directory as the archived attestation and is built
  // from the same key. The ".loop." part keeps it from landing on abc123.yaml.
  EXPECT_NE(name.find(".loop."), std::string::npos);
  EXPECT_TRUE(name.ends_with(".yaml"));
  EXPECT_NE(name, "abc123.yaml");
}

TEST(Paths, SlugFilesAndPointers) {
  const auto ledger = paths::ledger_jsonl(kRoot, "add-login_2");
  EXPECT_EQ(ledger.parent_path(), paths::ledger_dir(kRoot));
  EXPECT_EQ(ledger.filename(), "add-login_2.jsonl");
  // The stem gives the slug back unchanged, hyphen, underscore and digit included.
  EXPECT_EQ(ledger.stem(), "add-login_2");

  const auto loop = paths::loop_yaml(kRoot, "add-login");
  EXPECT_EQ(loop.parent_path(), paths::loop_dir(kRoot));
  // Loop files and pointers share loop_dir, so the ".active-" prefix is what tells them apart. A
  // slug cannot start with a dot, so no loop file can take a pointer's name.
  EXPECT_FALSE(loop.filename().string().starts_with(".active-"));
  EXPECT_FALSE(loop.filename().string().ends_with(".jsonl"));

  const auto a = paths::loop_pointer(kRoot, "claude-code-abc");
  const auto b = paths::loop_pointer(kRoot, "default");
  // Different keys must give different pointers, or two sessions would share one.
  EXPECT_NE(a, b);
  for (const auto& p : {a, b}) {
    EXPECT_EQ(p.parent_path(), paths::loop_dir(kRoot));
    EXPECT_TRUE(p.filename().string().starts_with(".active-"));
  }
  // Pointer keys keep Unicode letters.
  EXPECT_EQ(paths::loop_pointer(kRoot, "codex-é1").filename(), ".active-codex-é1");
  // A change's directory is the slug itself under changes_dir, with nothing added.
  EXPECT_EQ(paths::change_dir(kRoot, "x1"), paths::changes_dir(kRoot) / "x1");
}

// Listing the ledger directory is enough to recover the slugs. stem() drops only the last
// extension, which is sufficient because a slug holds no dot: w1-fix becomes w1-fix.jsonl and
// comes back as w1-fix.
TEST(Paths, LedgerStemRoundTripsThroughTheDirectory) {
  testing::TempDir dir;
  const auto ledger = paths::ledger_jsonl(dir.path(), "w1-fix");
  testing::write_file(ledger, "");
  std::vector<std::string> stems;
  for (const auto& entry : stdfs::directory_iterator(paths::ledger_dir(dir.path())))
    stems.push_back(entry.path().stem().string());
  EXPECT_EQ(stems, std::vector<std::string>{"w1-fix"});
}

TEST(Paths, RefusesUnsafeSlugs) {
  // Besides traversal and separators, this covers upper case, a leading hyphen or underscore,
  // spaces, dots and non-ASCII letters. "a\n" is there because a pattern's end anchor can match
  // before a final newline and let it through.
  const char* bad[] = {"",    "..",   "../x", "a/b", "A",   "-a", "_a",   "a b",
                       "a\n", "a\nb", "a..b", "a.b", "ab/", "é",  "a\\b", ".hidden"};
  using Fn = std::function<stdfs::path(std::string_view)>;
  // Each lambda fixes the root, so functions that differ only in the path they build can run
  // through the same list of slugs.
  const std::pair<const char*, Fn> fns[] = {
      {"ledger_jsonl", [](std::string_view s) { return paths::ledger_jsonl(kRoot, s); }},
      {"loop_yaml", [](std::string_view s) { return paths::loop_yaml(kRoot, s); }},
      {"change_dir", [](std::string_view s) { return paths::change_dir(kRoot, s); }},
      {"spec_file", [](std::string_view s) { return paths::spec_file(kRoot, s); }},
      {"change_deltas_dir", [](std::string_view s) { return paths::change_deltas_dir(kRoot, s); }},
      {"change_proposal", [](std::string_view s) { return paths::change_proposal(kRoot, s); }},
      {"canonical_doc", [](std::string_view s) { return paths::canonical_doc(kRoot, s); }},
  };
  for (const auto& [name, fn] : fns) {
    for (const char* slug : bad) {
      EXPECT_THROW(fn(slug), UnsafeSlugError) << name << " " << slug;
    }
    // The length is given explicitly because a plain C string would end at the NUL and arrive as
    // "a", a valid slug.
    EXPECT_THROW(fn(std::string_view("a\0b", 3)), UnsafeSlugError) << name;
    // The accepted counterpart: a leading digit, with a hyphen and an underscore further in.
    // Without it, a function that refused everything would pass.
    EXPECT_NO_THROW(fn("0-a_b")) << name;
  }
  // Caught as std::invalid_argument, so callers that know only the standard type can handle the
  // refusal too. The message must quote the refused value, so that a user can see which name was
  // wrong.
  try {
    paths::ledger_jsonl(kRoot, "../etc");
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_NE(std::string(e.what()).find("'../etc'"), std::string::npos) << e.what();
  }
}

// These names follow a looser rule than slugs: a pointer key may hold "é" and resolve takes
// murvelstate.yaml with its dot. What stays refused is an empty name, "." and "..", a separator
// and a newline.
TEST(Paths, RefusesNamesThatLeaveTheirDirectory) {
  for (const char* bad : {"", ".", "..", "../x", "a/b", "a\nb"}) {
    EXPECT_THROW(paths::loop_pointer(kRoot, bad), UnsafeSlugError) << bad;
    EXPECT_THROW(paths::archived_ledger(kRoot, bad), UnsafeSlugError) << bad;
    EXPECT_THROW(paths::archived_attestation(kRoot, bad), UnsafeSlugError) << bad;
    EXPECT_THROW(paths::archived_loop_state(kRoot, bad), UnsafeSlugError) << bad;
    EXPECT_THROW(paths::resolve(kRoot, bad), UnsafeSlugError) << bad;
    EXPECT_THROW(paths::guidance_scope_dir(kRoot, bad), UnsafeSlugError) << bad;
  }
}

TEST(Paths, HomeLocations) {
  // With HOME replaced, the expected paths can be written out in full and do not depend on the
  // account running the test.
  testing::ScopedEnv home("HOME", "/home/someone");
  EXPECT_EQ(paths::global_dir(), stdfs::path("/home/someone/.murvel"));
  EXPECT_EQ(paths::global_config_yaml(), stdfs::path("/home/someone/.murvel/config.yaml"));
  EXPECT_EQ(paths::user_dir(), stdfs::path("/home/someone/.murvel/user"));
  EXPECT_EQ(paths::session_status_dir(), stdfs::path("/home/someone/.murvel/user/session-status"));
  EXPECT_EQ(paths::user_skill_file("a-1"), stdfs::path("/home/someone/.murvel/user/skills/a-1/SKILL.md"));
  // Stricter than the slugs above: "a_b" is refused here, although ledger_jsonl and its neighbours
  // accept an underscore after the first character.
  for (const char* bad : {"", "..", "a/b", "A", "-a", "a_b"})
    EXPECT_THROW(paths::user_skill_file(bad), UnsafeSlugError) << bad;
}

}  // namespace
}  // namespace murvel
