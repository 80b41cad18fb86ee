// The session summary.
#include "murvel/services/session_summary.hpp"

#include <gtest/gtest.h>

#include "murvel/core/clock.hpp"
#include "services/sync_fixtures.hpp"

namespace murvel::session_summary {
namespace {

using testing::write_file;

class SummaryTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  const stdfs::path& cache() { return dir.path(); }
  std::string summary(const Value& pid = Value(), std::optional<std::string> agent = std::nullopt) {
    return generate_session_summary(cache(), pid, agent);
  }
};

TEST_F(SummaryTest, EmptyCache) {
  EXPECT_EQ(summary(Value(0), std::string()),
            "murvel session context loaded\n  elements: 0\n  rules: 0\n  specs: 0\n"
            "  cache: empty \u2014 run 'murvel sync' to populate");
  EXPECT_EQ(summary(Value("p-1"), std::string("claude-code")).substr(0, 72),
            "murvel session context loaded\n  project: p-1\n  agent: claude-code\n  elem");
}

TEST_F(SummaryTest, ElementCounts) {
  struct Case {
    const char* state;
    int expected;
  };
  const Case cases[] = {
      {"architecture:\n  elements:\n    a: {x: 1}\n    b: {y: 2}\n    c: text\n", 2},
      {"architecture:\n  a: {x: 1}\n  b: plain\n", 1},
      {"- a\n- b\n", 0},
      {"architecture:\n  elements: null\n", 0},
      {"architecture:\n  elements: [a, b]\n", 0},
      {"architecture: [unclosed\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    write_file(cache() / "murvelstate.yaml", c.state);
    EXPECT_NE(summary().find("  elements: " + std::to_string(c.expected) + "\n"), std::string::npos) << summary();
  }
}

TEST_F(SummaryTest, RuleCountsSkipProcessAndListSections) {
  write_file(cache() / "murvelrules.yaml",
             "principles: {a: 1, b: 2}\nprocess: {p: 1}\nchecks: [x, y]\nconstraints: {c: {}}\nguardrails: {g: 1}\n");
  EXPECT_NE(summary().find("  rules: 4\n"), std::string::npos) << summary();
}

TEST_F(SummaryTest, SpecsCountTheCachedDomains) {
  write_file(cache() / "specs/auth/spec.md", "a");
  write_file(cache() / "specs/billing/spec.md", "b");
  write_file(cache() / "specs/empty/notes.txt", "not a spec");
  write_file(cache() / "specs/flat.md", "a flat spec file");
  write_file(cache() / "specs/UPPER.YAML", "suffix in upper case");
  EXPECT_NE(summary().find("  specs: 3\n"), std::string::npos) << summary();
}

// Freshness is the time of the last successful refresh recorded in the
// configuration beside the cache, whatever the files' own times.
TEST_F(SummaryTest, FreshnessBoundary) {
  write_file(cache() / "murvelstate.yaml", "{}");
  testing::stamp_mtime(cache() / "murvelstate.yaml", 1000000000.0);  // long unchanged: no matter
  const double now = 2000000000.0;                                   // 2033-05-18T03:33:20Z
  clock::set_fake_now([&] { return now; });
  auto synced = [&](const std::string& when, const std::string& extra = "") {
    write_file(cache() / "config.yaml", "project_id: 42\ncache:\n  last_synced: '" + when + "'\n" + extra);
    return summary(Value(42));
  };
  EXPECT_NE(synced("2033-05-17T03:33:20Z").find("  cache: fresh"), std::string::npos);
  EXPECT_NE(synced("2033-05-17T03:33:19Z").find("  cache: stale \u2014 run 'murvel sync' to refresh"),
            std::string::npos);
  EXPECT_NE(synced("2033-05-18T00:33:20Z", "  stale_after_hours: 1\n").find("  cache: stale"), std::string::npos);
  // A refresh cut off halfway: however recent the last complete one, the
  // cache is not called fresh. One that kept an optional resource as it was
  // brought the state and the rules: as fresh as its time.
  EXPECT_NE(synced("2033-05-18T03:00:00Z", "  refresh_under_way: '2033-05-18T03:30:00Z'\n").find("  cache: stale"),
            std::string::npos);
  // It names them, each a name the configuration holds as a text.
  EXPECT_NE(synced("2033-05-18T03:00:00Z", "  not_refreshed: [specs, 7, \"agent\\ncontext\"]\n")
                .find("  cache: fresh except specs, agent context (kept as they were)"),
            std::string::npos);
  // A refresh that failed since the last complete one: the cloud may hold
  // more than the cache by then.
  EXPECT_NE(synced("2033-05-18T03:00:00Z", "  refresh_failed: '2033-05-18T03:30:00Z'\n").find("  cache: stale"),
            std::string::npos);
  // Synced for another project: that cache is none of this one's.
  EXPECT_NE(synced("2033-05-18T03:00:00Z", "  project_id: 41\n")
                .find("  elements: 0\n  rules: 0\n  specs: 0\n  cache: empty"),
            std::string::npos);
  clock::set_fake_now(nullptr);
}

// Without a linked project no refresh is recorded: the cache files' age
// tells, the state file's first, then the rules file's.
TEST_F(SummaryTest, LocalModeFollowsTheAgeOfTheCacheFiles) {
  const double now = 2000000000.0;
  clock::set_fake_now([&] { return now; });
  const struct {
    std::optional<double> state_age, rules_age;
    const char* line;
  } cases[] = {
      {86400.0, std::nullopt, "  cache: fresh"},
      {86401.0, std::nullopt, "  cache: stale \u2014 run 'murvel sync' to refresh"},
      {std::nullopt, 60.0, "  cache: fresh"},
      {std::nullopt, 3 * 86400.0, "  cache: stale"},
      {60.0, 3 * 86400.0, "  cache: stale"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.state_age.value_or(-1) << " " << c.rules_age.value_or(-1));
    stdfs::remove(cache() / "murvelstate.yaml");
    stdfs::remove(cache() / "murvelrules.yaml");
    if (c.state_age) {
      write_file(cache() / "murvelstate.yaml", "{}");
      testing::stamp_mtime(cache() / "murvelstate.yaml", now - *c.state_age);
    }
    if (c.rules_age) {
      write_file(cache() / "murvelrules.yaml", "{}");
      testing::stamp_mtime(cache() / "murvelrules.yaml", now - *c.rules_age);
    }
    EXPECT_NE(summary().find(c.line), std::string::npos) << summary();
  }
  clock::set_fake_now(nullptr);
}

// A refresh that failed is said so; one whose time went to waiting for
// another run's lock, or was spent before it could ask, changed nothing and
// is not called failed.
TEST_F(SummaryTest, AFailedRefreshIsSaid) {
  write_file(cache() / "murvelstate.yaml", "{}");
  const std::string failed = "  refresh: failed \u2014 run 'murvel sync' to see why";
  const std::string waited =
      "  refresh: not done \u2014 another murvel run held a lock it needed; run 'murvel sync' later";
  auto with = [&](Refresh refresh) { return generate_session_summary(cache(), Value(42), std::nullopt, refresh); };
  EXPECT_NE(with(Refresh::failed).find(failed), std::string::npos);
  const std::string time_spent =
      "  refresh: not done \u2014 the time allowed for this sync was spent before it could ask; run 'murvel sync' "
      "later";
  EXPECT_NE(with(Refresh::waited).find(waited), std::string::npos);
  EXPECT_NE(with(Refresh::time_spent).find(time_spent), std::string::npos);
  for (Refresh refresh : {Refresh::waited, Refresh::time_spent})
    EXPECT_EQ(with(refresh).find("failed"), std::string::npos);
  EXPECT_EQ(with(Refresh::done).find("refresh:"), std::string::npos);
  EXPECT_EQ(summary(Value(42)).find("refresh:"), std::string::npos);
}

TEST_F(SummaryTest, PendingUploads) {
  write_file(cache() / "log.jsonl",
             "\n{\"commit\": \"a\", \"synced\": true}\n{\"commit\": \"b\", \"uploaded\": true}\n"
             "{\"commit\": \"c\", \"synced\": false}\n   \n{not json\n");
  std::string s = summary();
  EXPECT_EQ(s.substr(s.rfind('\n') + 1), "  1 attestation(s) pending upload \u2014 run 'murvel sync'");
  write_file(cache() / "log.jsonl", "{\"commit\": \"a\", \"synced\": true}\n");
  EXPECT_EQ(summary().find("pending"), std::string::npos);
}

}  // namespace
}  // namespace murvel::session_summary
