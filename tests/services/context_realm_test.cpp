/*
 * Checks how a requested context realm becomes a concrete target, first with inputs passed
 * straight to the decision, then through the resolver that reads the working directory, config
 * files and environment. Two helpers turn a thrown refusal into its message, so accepted and
 * refused requests compare as plain strings. The resolver tests enter a temporary repository
 * first, because the resolver is given no path and takes the repository from the current
 * directory.
 */
#include "murvel/services/context_realm.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/testing.hpp"

namespace stdfs = std::filesystem;
using murvel::Value;
using murvel::testing::GitRepo;
using murvel::testing::ScopedCwd;
using murvel::testing::ScopedEnv;
using murvel::testing::TempDir;
using murvel::testing::write_file;

namespace {

// Catches std::invalid_argument alone, so an exception of another type escapes and fails the test
// instead of passing as a refusal.
std::string refusal(std::string_view scope, const murvel::context_realm::DecideArgs& args) {
  try {
    murvel::context_realm::decide_context_target(scope, args);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<accepted>";
}

// The resolver reports refusals as UsageError, so a bare std::invalid_argument from the decision
// would escape here.
std::string usage_error(std::string_view scope, const murvel::context_realm::ResolveArgs& args = {}) {
  try {
    murvel::context_realm::resolve_context_target(scope, args);
  } catch (const murvel::cli::UsageError& e) {
    return e.what();
  }
  return "<accepted>";
}

}  // namespace

TEST(DecideContextTarget, DecisionTable) {
  const murvel::context_realm::DecideArgs signed_out{std::nullopt, Value(), std::nullopt, "https://a"};
  // Holds both a key and project 5, so "auto" resolves to project 5 below.
  murvel::context_realm::DecideArgs connected{std::nullopt, Value(5), "key", "https://a"};
  struct Case {
    const char* scope;
    murvel::context_realm::DecideArgs args;
    const char* refusal;
  } refusals[] = {
      {"org", signed_out, "unknown context realm: org"},
      {"project",
       [] {
         // A key without a project: the refusal names the missing project, not the credential.
         murvel::context_realm::DecideArgs a{std::nullopt, Value(), "key", "u"};
         return a;
       }(),
       "scope 'project' requires a connected project"},
      {"system", signed_out, "scope 'system' requires a system id"},
      {"team", signed_out, "scope 'team' requires a signed-in, user-scoped credential"},
      {"auto",
       [] {
         // An empty key is not a credential. With project 5 linked, "auto" is treated as "project"
         // and refused under that name, whereas an absent key makes it fall back to personal.
         murvel::context_realm::DecideArgs a{std::nullopt, Value(5), "", "u"};
         return a;
       }(),
       "scope 'project' requires a signed-in, user-scoped credential"},
      {"system",
       [] {
         // With system id 3 given, the missing credential is the next refusal. The signed_out row
         // above lacks both and is told about the id first.
         murvel::context_realm::DecideArgs a{std::nullopt, Value(), std::nullopt, "u"};
         a.system_id = 3;
         return a;
       }(),
       "scope 'system' requires a signed-in, user-scoped credential"},
  };
  for (const auto& c : refusals) EXPECT_EQ(refusal(c.scope, c.args), c.refusal) << c.scope;

  auto t = murvel::context_realm::decide_context_target("auto", signed_out);
  EXPECT_EQ(t.scope, "personal");
  EXPECT_TRUE(t.scope_id.is_none());
  EXPECT_FALSE(t.hosted());

  t = murvel::context_realm::decide_context_target("auto", connected);
  EXPECT_EQ(t.requested_scope, "auto");
  EXPECT_EQ(t.scope, "project");
  EXPECT_EQ(t.scope_id.as_i64(), 5);
  EXPECT_TRUE(t.hosted());

  t = murvel::context_realm::decide_context_target("personal", connected);
  EXPECT_EQ(t.api_key, std::nullopt);  // never a key for the personal tree

  connected.team_id = 9;
  t = murvel::context_realm::decide_context_target("team", connected);
  EXPECT_EQ(t.scope_id.as_i64(), 9);
  // A team target needs no id: without one it is accepted and its scope_id is none.
  connected.team_id.reset();
  EXPECT_TRUE(murvel::context_realm::decide_context_target("team", connected).scope_id.is_none());
}

TEST(DecideContextTarget, FallbackFlagAndEquality) {
  murvel::context_realm::DecideArgs linked{std::nullopt, Value(), std::nullopt, "u"};
  linked.linked_project_id = Value("7");
  // Project "7" is linked but there is no key, so "auto" settles on the local tree, flags the
  // fallback and still carries the project id.
  auto auto_target = murvel::context_realm::decide_context_target("auto", linked);
  EXPECT_TRUE(auto_target.fell_back_to_local());
  EXPECT_EQ(auto_target.project_id.as_str(), "7");
  // Asking for "personal" outright is no fallback, even with the same link.
  EXPECT_FALSE(murvel::context_realm::decide_context_target("personal", linked).fell_back_to_local());
  EXPECT_EQ(auto_target, murvel::context_realm::decide_context_target("auto", linked));
  linked.linked_project_id = Value(7);
  EXPECT_FALSE(auto_target == murvel::context_realm::decide_context_target("auto", linked));  // "7" is not 7
}

TEST(ResolveContextTarget, CommandLineRefusals) {
  GitRepo repo;
  ScopedCwd cwd(repo.root());
  EXPECT_EQ(usage_error("org"), "unknown context realm: org");
  // The flag conflict is reported before the missing credential, which the same scope gets without
  // --local below.
  EXPECT_EQ(usage_error("team", {.local = true}), "--local cannot be combined with a hosted --scope");
  EXPECT_EQ(usage_error("system"), "scope 'system' requires a system id");
  EXPECT_EQ(usage_error("team"), "scope 'team' requires a signed-in, user-scoped credential");
  EXPECT_EQ(usage_error("personal", {.local = true}), "<accepted>");
  // The decision's own error travels along as the cause.
  try {
    murvel::context_realm::resolve_context_target("team");
    FAIL();
  } catch (const murvel::cli::UsageError& e) {
    // rethrow_if_nested does nothing when no cause is attached, so this fails for a missing cause
    // as well as for one of the wrong type.
    EXPECT_THROW(std::rethrow_if_nested(e), std::invalid_argument);
  }
}

TEST(ResolveContextTarget, LinkedRepository) {
  GitRepo repo;
  ScopedCwd cwd(repo.root());
  // This file alone links the repository to project 42.
  write_file(repo.root() / ".murvel/.platform/config.yaml", "project_id: 42\n");

  auto t = murvel::context_realm::resolve_context_target("auto");  // signed out
  EXPECT_EQ(t.scope, "personal");
  EXPECT_EQ(t.api_key, std::nullopt);
  EXPECT_EQ(t.project_id.as_i64(), 42);
  EXPECT_TRUE(t.fell_back_to_local());
  // --local turns the request itself into "personal", so nothing is left to fall back from.
  EXPECT_FALSE(murvel::context_realm::resolve_context_target("auto", {.local = true}).fell_back_to_local());

  // Stays set until the test ends, so both remaining calls run signed in.
  ScopedEnv key("MURVEL_API_KEY", "k");
  t = murvel::context_realm::resolve_context_target("auto");
  EXPECT_EQ(t.scope, "project");
  EXPECT_EQ(t.scope_id.as_i64(), 42);
  EXPECT_EQ(t.api_key, "k");
  EXPECT_TRUE(t.hosted());
  EXPECT_FALSE(t.fell_back_to_local());
  t = murvel::context_realm::resolve_context_target("auto", {.local = true});
  EXPECT_EQ(t.requested_scope, "personal");
  EXPECT_EQ(t.api_key, std::nullopt);
}

TEST(ResolveContextTarget, SignedInWithoutProjectLink) {
  GitRepo repo;
  // Here the key comes from the home directory's config, and the repository has no project link.
  write_file(repo.home() / ".murvel/config.yaml", "api_key: user-key\n");
  ScopedCwd cwd(repo.root());
  auto t = murvel::context_realm::resolve_context_target("team", {.team_id = 3});
  EXPECT_EQ(t.scope, "team");
  EXPECT_EQ(t.scope_id.as_i64(), 3);
  EXPECT_EQ(t.api_key, "user-key");
  EXPECT_EQ(usage_error("project"), "scope 'project' requires a connected project");

  // Outside a repository the same key is still found, but "auto" has no project to use and goes
  // personal without a repo_root.
  TempDir outside;
  ScopedCwd away(outside.path());
  t = murvel::context_realm::resolve_context_target("auto");
  EXPECT_EQ(t.scope, "personal");
  EXPECT_EQ(t.repo_root, std::nullopt);
  EXPECT_TRUE(t.project_id.is_none());
}
