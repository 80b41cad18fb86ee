/*
 * Checks the commit gate, partly through the built binary and partly by calling its helpers
 * directly. A run first compares the staged hash with the attestation, then validates the fields
 * and, in an agent environment, looks in the change's ledger for the required milestones. The
 * early tests cover the hash reader, the field switches and the notice about old project context;
 * the fixtures after them cover the milestone gate and the process section derived from the
 * ledger. Most tests stage a file before they write the attestation, because the hash depends on
 * what is staged.
 */
#include "murvel/commands/check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/ledger_chain.hpp"

namespace stdfs = std::filesystem;
using murvel::Dict;
using murvel::Value;
using murvel::testing::GateRepo;
using murvel::testing::iso_hours_ago;
using murvel::testing::ScopedEnv;
using murvel::testing::TempDir;
using murvel::testing::write_file;

namespace {

bool check_contains(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

// Makes the command treat the run as an agent's. Runs without it stand for a human at the
// terminal.
const std::map<std::string, std::string> kAgent = {{"CLAUDECODE", "1"}};

// The leading spaces place the line inside the attestation's provenance section, so it belongs in
// the second argument of write_attestation.
std::string change_specs(const std::string& slug) { return "  murvel_change_specs: [" + slug + "]\n"; }

// Marks the default required milestones of a reviewed change as credited.
void credit_all(const stdfs::path& root, const std::string& slug) {
  // The exit value of 0 is what earns the credit: a tests-run record with exit 1 is kept in the
  // ledger but not credited.
  murvel::ledger::mark_milestone(root, slug, "tests-run", {.evidence = Dict{{"cmd", "make test"}, {"exit", 0}}});
  murvel::ledger::mark_milestone(root, slug, "dod-checked");
  murvel::ledger::mark_milestone(root, slug, "review-clean");
}

// Tells a replaced file from one rewritten in place. A rename over the old path brings a new
// inode, while writing into the file keeps the old one.
ino_t inode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  // The struct starts zeroed, so a path that cannot be examined gives 0.
  return st.st_ino;
}

}  // namespace

// --- the hash reader -------------------------------------------------------------

TEST(ParseAttestation, KeepsLiteralTextOfEveryScalar) {
  TempDir dir;
  struct Case {
    std::string file;
    std::string staged, diff;  // "-" when absent
  };
  // Hashes are kept as written: 00123 does not turn into a number, nor null into nothing. An empty
  // value counts as absent, a key spelled with spaces matches the one with underscores, and the
  // later of two equal keys wins. A list, broken YAML and an empty file yield no fields instead of
  // an error.
  for (const Case& c : {
           Case{"---\nstaged_diff_hash: abc\n---\n", "abc", "-"},
           Case{"staged_diff_hash: 00123\n", "00123", "-"},
           Case{"staged_diff_hash: null\n", "null", "-"},
           Case{"staged_diff_hash: ''\ndiff_hash: xyz\n", "-", "xyz"},
           Case{"staged diff hash: spaced\n", "spaced", "-"},
           Case{"staged_diff_hash: a\nstaged_diff_hash: b\n", "b", "-"},
           Case{"- a\n- b\n", "-", "-"},
           Case{"staged_diff_hash: [unclosed\n", "-", "-"},
           Case{"", "-", "-"},
       }) {
    write_file(dir / "a.yaml", c.file);
    Dict fields = murvel::commands::check::detail::parse_attestation(dir / "a.yaml");
    const Value* staged = fields.get("staged_diff_hash");
    const Value* diff = fields.get("diff_hash");
    EXPECT_EQ(staged ? staged->as_str() : "-", c.staged) << c.file;
    EXPECT_EQ(diff ? diff->as_str() : "-", c.diff) << c.file;
  }
  // The byte 0xff cannot occur in UTF-8. Unlike broken YAML, which gives an empty result,
  // undecodable text throws, so the command can report it as unreadable.
  write_file(dir / "bad.yaml", "staged_diff_hash: \xff\n");
  EXPECT_ANY_THROW(murvel::commands::check::detail::parse_attestation(dir / "bad.yaml"));
}

TEST(CheckCommand, HashCornerCases) {
  GateRepo g;
  g.stage("a.txt", "x\n");
  // Taken once and reused, since nothing more is staged in this test.
  std::string h = g.staged_hash();
  struct Case {
    std::string attestation;
    int exit_code;
  };
  // An empty staged hash falls back to diff_hash and passes. The tilde is read as text, not as
  // null, so it blocks that fallback and fails the comparison. Upper case fails because the hashes
  // are compared exactly, and the unclosed bracket leaves no hash to compare.
  for (const Case& c : {
           Case{"staged_diff_hash: ''\ndiff_hash: " + h + "\n", 0},
           Case{"staged_diff_hash: " + murvel::text::upper(h) + "\n", 1},
           Case{"staged_diff_hash: ~\ndiff_hash: " + h + "\n", 1},
           Case{"staged_diff_hash: [" + h + "\n", 1},
       }) {
    g.repo.write(".murvel/.commit-attestation.yaml", c.attestation);
    // The failing cases also show that --no-verify turns off the field validation but not the
    // comparison of hashes.
    EXPECT_EQ(g.murvel({"check", "--no-verify"}).exit_code, c.exit_code) << c.attestation;
  }
  // A file that cannot be decoded refuses the commit with an error.
  g.repo.write(".murvel/.commit-attestation.yaml", "staged_diff_hash: \xff\n");
  auto r = g.murvel({"check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(check_contains(r.err, "Error: Could not read .murvel/.commit-attestation.yaml")) << r.err;
}

TEST(CheckCommand, FieldValidationAndItsSwitches) {
  GateRepo g;
  g.stage("a.txt", "x\n");
  // The hash is right and only the summary is missing, so the refusal can come from nothing but
  // the field validation.
  g.repo.write(".murvel/.commit-attestation.yaml", "staged_diff_hash: " + g.staged_hash() + "\nagent_model: m\n");
  auto r = g.murvel({"check"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(check_contains(r.err, "Missing required field: summary"));
  EXPECT_TRUE(check_contains(r.out, "Skip validation: MURVEL_NO_VERIFY=1 git commit ..."));
  EXPECT_EQ(g.murvel({"check", "--no-verify"}).exit_code, 0);
  EXPECT_EQ(g.murvel({"check"}, {{"MURVEL_NO_VERIFY", "1"}}).exit_code, 0);
  // Only the value 1 works as the switch; "true" leaves the validation on.
  EXPECT_EQ(g.murvel({"check"}, {{"MURVEL_NO_VERIFY", "true"}}).exit_code, 1);
}

TEST(CheckCommand, StaleContextNotice) {
  GateRepo g;
  g.stage("a.txt", "x\n");
  g.write_attestation(g.staged_hash());
  struct Case {
    std::string config;
    std::string notice;  // empty: none
  };
  // 49 hours make two full days. A linked project with no sync time is called stale without an
  // age. The 2020 time has no offset, so its age cannot be told and nothing is said, and without a
  // project id even 100 hours go unmentioned.
  for (const Case& c : {
           Case{"project_id: p1\ncache:\n  last_synced: '" + iso_hours_ago(49) + "'\n",
                "Project context is 2 day(s) old"},
           Case{"project_id: p1\n", "Project context is stale"},
           Case{"project_id: p1\ncache:\n  last_synced: '" + iso_hours_ago(2) + "'\n", ""},
           Case{"project_id: p1\ncache:\n  last_synced: '2020-01-01T00:00:00'\n", ""},
           Case{"cache:\n  last_synced: '" + iso_hours_ago(100) + "'\n", ""},
       }) {
    g.repo.write(".murvel/.platform/config.yaml", c.config);
    auto r = g.murvel({"check"});
    // The notice is advice only and must not stop the commit.
    EXPECT_EQ(r.exit_code, 0) << c.config;
    // Every wording of the notice begins with "Project context", so its absence rules out all of
    // them.
    if (c.notice.empty()) EXPECT_FALSE(check_contains(r.err, "Project context")) << c.config << r.err;
    else EXPECT_TRUE(check_contains(r.err, c.notice + " · murvel sync")) << c.config << r.err;
  }
}

TEST(ContextAge, DaysOfTheScriptRule) {
  TempDir dir;
  struct Case {
    std::string name, content;
    std::optional<long long> days;  // what scripts of older versions print
    std::string notice;             // empty: none
  };
  // Days are whole ones: 30 hours give 1, 49 give 2 and 73 give 3. With stale_after_hours at 10,
  // an age of 20 hours is stale but short of a day, so the day count is raised to 1 while the
  // notice speaks of hours. Without that setting, 20 hours are still fresh.
  for (const Case& c : {
           Case{"c.yaml", "project_id: 1\ncache:\n  last_synced: '" + iso_hours_ago(30) + "'\n", 1,
                "Project context is 1 day(s) old"},
           Case{"c.yaml", "project_id: 1\ncache:\n  last_synced: '" + iso_hours_ago(49) + "'\n", 2,
                "Project context is 2 day(s) old"},
           Case{"c.yaml", "project_id: 1\ncache:\n  last_synced: '" + iso_hours_ago(20) + "'\n", std::nullopt, ""},
           Case{"c.yaml",
                "project_id: 1\ncache:\n  last_synced: '" + iso_hours_ago(20) + "'\n  stale_after_hours: 10\n", 1,
                "Project context is 20 hour(s) old"},
           Case{"c.json", "{\"project_id\": 1, \"cache\": {\"last_synced\": \"" + iso_hours_ago(73) + "\"}}", 3,
                "Project context is 3 day(s) old"},
           // Only a linked project has a context to sync.
           Case{"c.yaml", "cache:\n  last_synced: '" + iso_hours_ago(73) + "'\n", std::nullopt, ""},
           // A sync time recorded for another project says nothing of this one's.
           Case{"c.yaml", "project_id: 2\ncache:\n  project_id: 1\n  last_synced: '" + iso_hours_ago(1) + "'\n",
                std::nullopt, "Project context is stale"},
           Case{"c.yaml", "- not a mapping\n", std::nullopt, ""},
       }) {
    write_file(dir / c.name, c.content);
    // The day count and the notice are checked apart because they can differ: a sync time from
    // another project gives no number of days but still a notice.
    EXPECT_EQ(murvel::commands::check::detail::context_age_days(dir / c.name), c.days) << c.content;
    EXPECT_EQ(murvel::commands::check::detail::context_notice(dir / c.name).value_or(""), c.notice) << c.content;
  }
}

TEST(CacheStaleness, AwareTimesOnly) {
  using murvel::context_cache::aware_epoch_seconds;
  // One day after the epoch, 24 times 3600 seconds.
  EXPECT_EQ(aware_epoch_seconds(std::string_view("1970-01-02T00:00:00Z")), 86400.0);
  // One o'clock at an offset of +01:00 is midnight UTC, hence 0. A space may stand in place of the
  // T.
  EXPECT_EQ(aware_epoch_seconds(std::string_view("1970-01-01 01:00:00+01:00")), 0.0);
  // An offset of -00:30 puts UTC half an hour later: 1800 seconds plus the half second from the
  // fraction.
  EXPECT_EQ(aware_epoch_seconds(std::string_view("1970-01-01T00:00:00.5-00:30")), 1800.5);
  // Without an offset the moment is unknown, so no value is returned rather than one that assumes
  // a time zone.
  EXPECT_FALSE(aware_epoch_seconds(std::string_view("1970-01-01T00:00:00")));
  EXPECT_FALSE(aware_epoch_seconds(std::string_view("1970-01-01")));
  // The form is right but February has no 30th, so the date is refused and not carried over into
  // March.
  EXPECT_FALSE(aware_epoch_seconds(std::string_view("1970-02-30T00:00:00Z")));
}

// --- the milestone gate ---------------------------------------------------------------

class MilestoneGate : public ::testing::Test {
 protected:
  // Leaves the change half done: one of the three required milestones is credited, so tests-run
  // and review-clean are the ones the tests find missing.
  void SetUp() override {
    g.stage("src/feature.ts", "export const x = 1;\n");
    murvel::ledger::mark_milestone(g.root(), "feat", "dod-checked");  // arms the gate: an unsealed ledger
  }
  GateRepo g;
};

TEST_F(MilestoneGate, RefusesMissingMilestonesInAnAgentEnvironmentOnly) {
  // Three records with a failing exit value: they produce the "3x" in the message below and still
  // earn no credit.
  for (int i = 0; i < 3; ++i) {
    murvel::ledger::mark_milestone(g.root(), "feat", "tests-run",
                                   {.evidence = Dict{{"cmd", "make test"}, {"exit", 1}}});
  }
  g.write_attestation(g.staged_hash(), change_specs("feat"), "", "spec");

  auto r = g.murvel({"check"}, kAgent);
  EXPECT_EQ(r.exit_code, 1);
  // The hash is accepted before the gate refuses, so both messages appear in the same run.
  EXPECT_TRUE(check_contains(r.out, "Attestation verified"));
  EXPECT_TRUE(check_contains(r.err, "process milestones missing for [feat]: tests-run, review-clean")) << r.err;
  EXPECT_TRUE(check_contains(r.out, "tests-run was recorded 3x but is not credited: ")) << r.out;
  // review-clean was never marked, so it is listed as missing without the extra line about
  // uncredited records.
  EXPECT_FALSE(check_contains(r.out, "review-clean was recorded"));
  EXPECT_TRUE(check_contains(r.out,
                             "record each once genuinely done: `murvel ledger mark tests-run` · "
                             "`murvel ledger mark review-clean`"));
  EXPECT_TRUE(check_contains(r.out, "Human release: murvel loop release --by <who> · Skip: SKIP_ATTESTATION=1"));

  // A human committing directly is not held by the gate.
  EXPECT_EQ(g.murvel({"check"}).exit_code, 0);
  // Nor is an agent whose repository switched the loops off (only boolean false).
  g.repo.write(".murvel/.platform/config.yaml", "harness:\n  loops: 'false'\n");
  // The quoted 'false' is a string, so the gate stays on.
  EXPECT_EQ(g.murvel({"check"}, kAgent).exit_code, 1);
  g.repo.write(".murvel/.platform/config.yaml", "harness:\n  loops: false\n");
  EXPECT_EQ(g.murvel({"check"}, kAgent).exit_code, 0);
  // An empty harness section switches nothing off, as in the Stop gate.
  g.repo.write(".murvel/.platform/config.yaml", "harness:\n");
  EXPECT_EQ(g.murvel({"check"}, kAgent).exit_code, 1);
}

TEST_F(MilestoneGate, AttestationWithoutSlugIsRefusedAndListsChangesInFlight) {
  // The attestation names no change, so the gate cannot pick a ledger, even though only one is
  // open.
  g.write_attestation(g.staged_hash());
  auto r = g.murvel({"check"}, kAgent);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(check_contains(r.err, "attestation names no change slug — the process gate can't resolve a ledger"));
  EXPECT_TRUE(
      check_contains(r.out, "add `provenance.murvel_change_specs: [<slug>]` (or `slug: <slug>`) — in flight: feat"))
      << r.out;

  // An invalid entry is skipped for the next valid one; an unsafe top-level
  // slug names no ledger, so everything is missing.
  g.write_attestation(g.staged_hash(), "  murvel_change_specs: [Bad, feat]\n", "", "spec");
  EXPECT_TRUE(check_contains(g.murvel({"check"}, kAgent).err, "process milestones missing for [feat]"));
  g.write_attestation(g.staged_hash(), "", "slug: ../../feat\n", "spec");
  // dod-checked is listed as missing although feat has it, which shows that the path in the slug
  // was not followed to that ledger.
  auto unsafe = g.murvel({"check"}, kAgent);
  EXPECT_EQ(unsafe.exit_code, 1);
  EXPECT_TRUE(
      check_contains(unsafe.err, "process milestones missing for [../../feat]: tests-run, dod-checked, review-clean"))
      << unsafe.err;
}

TEST_F(MilestoneGate, ReleasedChangePassesWithAWarning) {
  // The release stands in for the milestones still missing: tests-run and review-clean were never
  // recorded, yet the commit passes.
  murvel::ledger::mark_milestone(g.root(), "feat", "released");
  g.write_attestation(g.staged_hash(), change_specs("feat"), "", "spec");
  auto r = g.murvel({"check"}, kAgent);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(check_contains(r.err, "process gate released for [feat] — recorded in the ledger"));
}

TEST_F(MilestoneGate, WrongShapesFailOpenAndUnloadableAttestationsAreRefused) {
  // With everything credited, the milestones cannot be the cause of what follows; only the shape
  // of the configuration and the timestamp can.
  credit_all(g.root(), "feat");
  g.write_attestation(g.staged_hash(), change_specs("feat"), "", "spec");
  // A list where a mapping is expected makes the gate itself fail. It then lets the commit through
  // and says so, rather than blocking work over a configuration mistake.
  g.repo.write(".murvel/.platform/config.yaml", "harness: [loops]\n");
  auto wrong_shape = g.murvel({"check"}, kAgent);
  EXPECT_EQ(wrong_shape.exit_code, 0) << wrong_shape.err;
  EXPECT_TRUE(check_contains(wrong_shape.err, "process gate could not run — commit allowed, evidence unchecked"));

  // The right hash, but a timestamp that does not exist: the typed load fails.
  g.repo.write(".murvel/.platform/config.yaml", "project_name: demo\n");
  // Month 13 and day 45 break only the typed load. The hash reader takes values as text, so the
  // hash still matches and the run gets as far as the gate.
  g.write_attestation(g.staged_hash(), change_specs("feat"), "reviewed_at: 2026-13-45T00:00:00Z\n", "spec");
  auto agent = g.murvel({"check"}, kAgent);
  EXPECT_EQ(agent.exit_code, 1);
  EXPECT_TRUE(check_contains(agent.err, "attestation is not valid YAML: ")) << agent.err;
  EXPECT_TRUE(check_contains(agent.out, "or write it with `murvel attest`")) << agent.out;
  // Outside an agent environment the field validation is skipped, as before.
  auto human = g.murvel({"check"});
  EXPECT_EQ(human.exit_code, 0) << human.err;
  EXPECT_TRUE(check_contains(human.err, "attestation could not be parsed — field validation skipped")) << human.err;
}

// The same attestation without a slug is refused while the ledger is open. Sealing the only ledger
// leaves the gate nothing to ask about.
TEST_F(MilestoneGate, SealedLedgersDoNotArmIt) {
  murvel::ledger::mark_milestone(g.root(), "feat", "sealed");
  g.write_attestation(g.staged_hash());
  EXPECT_EQ(g.murvel({"check"}, kAgent).exit_code, 0);
}

TEST_F(MilestoneGate, CreditedChangeDisclosesOverlapInTheProcessSection) {
  credit_all(g.root(), "feat");
  g.repo.write("src/shared.ts", "shared\n");
  // Ties the shared file to a second open change, which is what makes staging it under feat an
  // overlap.
  murvel::ledger::mark_milestone(g.root(), "other", "spec-approved", {.ref = "src/shared.ts"});
  g.repo.git({"add", "src/shared.ts"});
  // Must come after the git add above, because staging another file changes the hash.
  g.write_attestation(g.staged_hash(), change_specs("feat"), "", "spec");

  auto r = g.murvel({"check"}, kAgent);
  // An overlap is disclosed but does not block the commit.
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(check_contains(r.err, "staged files overlap other in-flight changes: src/shared.ts (also in other)"))
      << r.err;
  // The command rewrites the attestation during the check, so the file is read again to see the
  // section it added.
  Value doc = murvel::yaml::load(g.repo.read(".murvel/.commit-attestation.yaml"));
  const Value* overlap = doc.get("process")->get("overlap");
  ASSERT_NE(overlap, nullptr);
  EXPECT_EQ(overlap->as_list().size(), 1u);
  EXPECT_EQ(overlap->as_list()[0].as_str(), "src/shared.ts (also in other)");
}

// --- the process section ------------------------------------------------------------------

class ProcessSection : public ::testing::Test {
 protected:
  // The helper is called in this process, so its report is caught by redirecting the shared
  // console into a string. The ledger starts with three records, one for each credited milestone.
  void SetUp() override {
    g.stage("a.txt", "x\n");
    credit_all(g.root(), "feat");
    console_sink.clear();
    murvel::output::console().capture_to(&console_sink);
  }
  // The console outlives the fixture, so it must let go of console_sink before that string is
  // destroyed.
  void TearDown() override { murvel::output::console().capture_to(nullptr); }
  stdfs::path attestation() const { return g.root() / ".murvel/.commit-attestation.yaml"; }
  GateRepo g;
  std::string console_sink;
};

TEST_F(ProcessSection, WrittenLastAtomicallyAndOnlyWhenItChanged) {
  // The hash is a mere placeholder, since injecting the section does not compare it. The comment
  // and the custom key show what a rewrite loses and what it keeps.
  g.write_attestation("h", "  # the change this commit implements\n" + change_specs("feat"), "custom_key: kept\n");
  ino_t before = inode_of(attestation());

  murvel::commands::check::detail::inject_process_section(g.root(), attestation());
  std::string text = g.repo.read(".murvel/.commit-attestation.yaml");
  EXPECT_FALSE(murvel::text::starts_with(text, "---"));
  EXPECT_FALSE(check_contains(text, "# the change"));
  EXPECT_NE(inode_of(attestation()), before);  // replaced by a rename, not rewritten in place
  Value doc = murvel::yaml::load(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.as_dict()) keys.push_back(k.as_str());
  // Guards the index keys.size() - 2 below, which would wrap around on a shorter list.
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys.front(), "staged_diff_hash");
  EXPECT_EQ(keys[keys.size() - 2], "summary");
  // The process section goes last, after the summary, while the other keys stay ahead of it.
  EXPECT_EQ(keys.back(), "process");
  EXPECT_EQ(doc.get("custom_key")->as_str(), "kept");
  EXPECT_EQ(doc.get("process")->get("slug")->as_str(), "feat");
  EXPECT_EQ(doc.get("process")->get("overlap"), nullptr);
  EXPECT_TRUE(check_contains(console_sink, "process section derived from ledger [feat] — 3 records")) << console_sink;
  EXPECT_FALSE(check_contains(console_sink, "chain NOT verified"));
  // The new text is written to another file first and then renamed, so no temporary file may
  // remain once that is done.
  for (const auto& entry : stdfs::directory_iterator(attestation().parent_path())) {
    EXPECT_FALSE(check_contains(entry.path().filename().string(), ".tmp")) << entry.path();
  }

  // Unchanged ledger: no write, no report.
  console_sink.clear();
  ino_t written = inode_of(attestation());
  // The explicit empty list must give the same section as leaving the argument out; otherwise the
  // file would be written again and get a new inode.
  murvel::commands::check::detail::inject_process_section(g.root(), attestation(), std::vector<std::string>{});
  EXPECT_EQ(inode_of(attestation()), written);
  EXPECT_EQ(console_sink, "");

  // A new record changes the section.
  murvel::ledger::mark_milestone(g.root(), "feat", "review-round", {.round = 1});
  murvel::commands::check::detail::inject_process_section(g.root(), attestation());
  const Value injected = murvel::yaml::load(g.repo.read(".murvel/.commit-attestation.yaml"));
  // The three records from the setup plus the review round just marked.
  EXPECT_EQ(injected.get("process")->get("ledger")->get("records")->as_i64(), 4);
}

TEST_F(ProcessSection, LeftAloneWhenStagedOrWithoutChange) {
  // Without a change slug a hand-written section stays.
  g.write_attestation("h", "", "process: {hand: written}\n");
  // The whole text is compared before and after, so even a change of layout would count as a
  // rewrite.
  std::string before = g.repo.read(".murvel/.commit-attestation.yaml");
  murvel::commands::check::detail::inject_process_section(g.root(), attestation());
  EXPECT_EQ(g.repo.read(".murvel/.commit-attestation.yaml"), before);

  // An unsafe slug names no ledger.
  g.write_attestation("h", "", "slug: ../ledgers/feat\n");
  // The feat ledger exists, but a slug with path parts in it is not used to look for it.
  before = g.repo.read(".murvel/.commit-attestation.yaml");
  murvel::commands::check::detail::inject_process_section(g.root(), attestation());
  EXPECT_EQ(g.repo.read(".murvel/.commit-attestation.yaml"), before);

  // A staged attestation is never rewritten.
  g.write_attestation("h", change_specs("feat"));
  // The -f lets git add the file even if the repository ignores it.
  g.repo.git({"add", "-f", ".murvel/.commit-attestation.yaml"});
  before = g.repo.read(".murvel/.commit-attestation.yaml");
  // This warning goes to the error console, which the fixture does not capture, so it is
  // redirected for this one call and released again by hand.
  murvel::output::err_console().capture_to(&console_sink);
  murvel::commands::check::detail::inject_process_section(g.root(), attestation());
  murvel::output::err_console().capture_to(nullptr);
  EXPECT_EQ(g.repo.read(".murvel/.commit-attestation.yaml"), before);
  EXPECT_TRUE(check_contains(console_sink, "attestation file is staged — process section not written (unstage it)"));
}

TEST_F(ProcessSection, BrokenChainIsStillWrittenAndFlagged) {
  stdfs::path ledger = murvel::paths::ledger_jsonl(g.root(), "feat");
  std::string content = murvel::testing::read_file(ledger);
  // Changing the case of one letter leaves every line readable but no longer matching the recorded
  // chain, as an edit by hand would.
  write_file(ledger, murvel::text::replace_all(content, "dod-checked", "dod-checkeD"));
  g.write_attestation("h", change_specs("feat"));
  murvel::commands::check::detail::inject_process_section(g.root(), attestation());
  // A broken chain does not hold the section back. It is reported on the console and recorded in
  // the file, so a reader of the commit can see that the evidence was not verified.
  EXPECT_TRUE(check_contains(console_sink, "(chain NOT verified)")) << console_sink;
  EXPECT_TRUE(check_contains(g.repo.read(".murvel/.commit-attestation.yaml"), "chain_verified: false"));
}
