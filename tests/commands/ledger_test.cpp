// The `ledger` commands through the built binary on real repositories.
#include "murvel/commands/ledger.hpp"

#include <gtest/gtest.h>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_read.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/loop.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::run_murvel;
using testing::RunOptions;

// Each value goes through a narrow integer rule: a run of digits becomes a number, so n=007 gives
// 7 and the 30-digit value stays exact, while -1, 1.5 and " 2" with its leading space stay
// strings. Only the first equals sign splits, so url=a=b keeps a=b. A repeated key takes the later
// value in the place of the first, which is why a holds 2 but sits before f.
TEST(ParseEvidence, PairsTable) {
  Dict got =
      commands::ledger::detail::parse_evidence({"cmd=pytest", "exit=0", "neg=-1", "note=", "url=a=b", "n=007", "a=1",
                                                "f=1.5", "sp= 2", "a=2", "big=123456789012345678901234567890"});
  EXPECT_EQ(json::compact(Value(got)),
            R"({"cmd":"pytest","exit":0,"neg":"-1","note":"","url":"a=b","n":7,"a":2,"f":"1.5","sp":" 2",)"
            R"("big":123456789012345678901234567890})");
  // An empty key, a missing equals sign and an empty string are refused alike. The failure call
  // after the parse is reached only when nothing was thrown, so a pair that is wrongly accepted
  // fails the test.
  for (const char* bad : {"=x", "plain", ""}) {
    try {
      commands::ledger::detail::parse_evidence({bad});
      ADD_FAILURE() << bad;
    } catch (const cli::BadParameter& e) {
      // The message quotes the argument as it was given, so the empty string shows as a pair of
      // quotes with nothing between them.
      EXPECT_EQ(e.message, std::string("evidence must be key=value, got '") + bad + "'");
    }
  }
}

// Commands run through the built binary with the repository root as their working directory, while
// records() and start() go straight to the library. Results are thus checked against the stored
// ledger and not only against what the command printed. GoogleTest builds a new fixture for each
// test, so no ledger or binding carries over from one test to the next.
class LedgerTest : public ::testing::Test {
 protected:
  RunOptions options(std::optional<std::string> input = std::nullopt) {
    RunOptions o;
    o.cwd = repo.root();
    // An empty string still counts as input here; only nullopt leaves it unset. The empty payload
    // row of the hook table depends on that difference.
    if (input) o.input = *input;
    return o;
  }
  process::Result murvel(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt) {
    return run_murvel(args, options(std::move(input)));
  }
  List records(const std::string& slug) { return ledger::read(repo.root(), slug); }
  // The record must have a data object, since the lookup is dereferenced without a check.
  const Dict& data_of(const Value& record) { return record.get("data")->as_dict(); }
  // Starting a change with a session binds it to that session. Without one it becomes the default
  // binding, which is what a plain mark without --slug then finds.
  void start(const std::string& slug, std::optional<std::string> session = std::nullopt,
             std::optional<std::string> agent = std::nullopt) {
    loop::start(repo.root(), slug, loop::StartOptions{std::move(session), std::move(agent)});
  }

  GitRepo repo;
};

TEST_F(LedgerTest, MarkTable) {
  start("fix-login");
  repo.write("design.md", "the design\n");
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message;  // in stdout on success, stderr on failure
  };
  // The rows share one ledger and must keep their order: the sequence numbers count only the marks
  // that succeeded, so the rows that fail between seq 4 and seq 5 leave no gap. Round 1 is refused
  // the second time because round 1 was the last, yet review-clean may name round 1 after
  // review-round 2. Exit 2 marks an argument that cannot be parsed, exit 1 a mark that was
  // refused. An empty --slug acts as if none was given.
  for (const Case& c : std::vector<Case>{
           {{"review-round", "--round", "1", "--evidence", "result=clean"},
            0,
            "[fix-login] review-round recorded (seq 1)"},
           {{"review-round", "--round", "1"},
            1,
            "ledger mark failed: review round must be monotonic: got 1, last was 1"},
           {{"review-round", "--round", "2"}, 0, "recorded (seq 2)"},
           {{"review-clean", "--round", "1"}, 0, "recorded (seq 3)"},
           {{"spec-approved", "--ref", "design.md"}, 0, "recorded (seq 4)"},
           {{"spec-approved", "--ref", "missing.md"}, 1, "ledger mark failed: ref does not exist: missing.md"},
           {{"spec-approved", "--ref", "../outside.md"}, 1, "ledger mark failed: invalid ref: "},
           {{"shipped"},
            1,
            "ledger mark failed: unknown milestone kind 'shipped' (valid: bypassed-control, dod-checked, gate-yield, "
            "human-approved, released, review-clean, review-round, rules-evaluated, scope-changed, sealed, "
            "spec-approved, tests-run, wave-verified)"},
           {{"tests-run", "--evidence", "plain"}, 2, "evidence must be key=value, got 'plain'"},
           {{"tests-run", "--round", "x"}, 2, ""},
           {{"tests-run", "--slug", "Bad Slug"}, 1, "ledger mark failed: invalid slug: 'Bad Slug'"},
           {{"dod-checked", "--slug", ""}, 0, "[fix-login] dod-checked recorded (seq 5)"},
       }) {
    std::vector<std::string> argv{"ledger", "mark"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = murvel(argv);
    EXPECT_EQ(r.exit_code, c.exit) << ::testing::PrintToString(c.args) << r.out << r.err;
    // The message is matched as a substring, so the row with an empty message, for the round that
    // is not a number, checks the exit code alone.
    EXPECT_NE((c.exit == 0 ? r.out : r.err).find(c.message), std::string::npos)
        << ::testing::PrintToString(c.args) << r.out << r.err;
  }
  List recs = records("fix-login");
  // Five rows expect exit 0, so five records must exist; a refused mark that still wrote something
  // would show here. The check is fatal because the lines below index up to recs[4], where the
  // index is the sequence number less one.
  ASSERT_EQ(recs.size(), 5u);
  EXPECT_EQ(json::compact(recs[0].get("data")->as_dict()),
            R"({"kind":"review-round","round":1,"evidence":{"result":"clean"}})");
  Dict approved = data_of(recs[3]);
  EXPECT_EQ(approved.get("ref")->as_str(), "design.md");
  // The hash is taken over the content of the referenced file, so the expected value must use the
  // same bytes that were written to design.md above, final line break included.
  EXPECT_EQ(approved.get("ref_hash")->as_str(), sha256::hex("the design\n"));
  // without options the data holds the kind alone
  EXPECT_EQ(json::compact(recs[4].get("data")->as_dict()), R"({"kind":"dod-checked"})");
  EXPECT_EQ(recs[4].get("provenance")->as_str(), "self");
}

TEST_F(LedgerTest, JsonPrintsTheRecordOnly) {
  start("fix-login");
  auto r = murvel({"ledger", "mark", "tests-run", "--json", "--agent", "codex-cli", "--evidence", "note=caf\u00e9"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The first line break must also be the last character, which makes the output exactly one line.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);
  EXPECT_NE(r.out.find(R"("event": "milestone", "data": {"kind": "tests-run", "evidence": {"note": "caf\u00e9"}})"),
            std::string::npos)
      << r.out;
  Value rec = json::parse(r.out);
  std::vector<std::string> keys;
  for (const auto& [k, v] : rec.as_dict()) keys.push_back(k.as_str());
  // Comparing the keys as a vector fixes their order as well as their names, so a reordered or
  // added field fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"seq", "ts", "session_id", "agent", "event", "data", "provenance",
                                            "prev_hash", "hash"}));
  EXPECT_EQ(rec.get("agent")->as_str(), "codex-cli");
}

TEST_F(LedgerTest, ChoosingTheChange) {
  // nothing in flight: a failed mark mints nothing and binds nothing
  auto refused = murvel({"ledger", "mark", "shipped"});
  EXPECT_EQ(refused.exit_code, 1);
  auto refused_ref = murvel({"ledger", "mark", "spec-approved", "--ref", "nope.md"});
  EXPECT_EQ(refused_ref.exit_code, 1);
  // Both refused marks ran with no change in flight, one for its kind and one for its ref. The
  // absence of the loop directory shows that these checks come before a slug is minted or bound.
  EXPECT_FALSE(stdfs::exists(paths::loop_dir(repo.root())));
  EXPECT_TRUE(ledger::in_flight_slugs(repo.root()).empty());

  // nothing in flight: an ad-hoc change is minted and bound
  auto first = murvel({"ledger", "mark", "tests-run"});
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::vector<std::string> in_flight = ledger::in_flight_slugs(repo.root());
  ASSERT_EQ(in_flight.size(), 1u);
  EXPECT_EQ(in_flight[0].rfind("adhoc-", 0), 0u);
  EXPECT_NE(first.out.find("[" + in_flight[0] + "] tests-run recorded (seq 1)"), std::string::npos) << first.out;
  auto second = murvel({"ledger", "mark", "dod-checked"});
  // Sequence 2 shows that the second mark found the binding made by the first; a newly minted
  // change would have started again at 1.
  EXPECT_NE(second.out.find("recorded (seq 2)"), std::string::npos) << second.out;

  // two changes in flight and no binding
  GitRepo other;
  RunOptions o;
  o.cwd = other.root();
  // Appending through the library creates the ledgers without loop::start, so both changes are in
  // flight and neither is bound. The error names alpha first although beta was written first.
  ledger::append(other.root(), "beta", "milestone", Value(Dict{{"kind", "tests-run"}}));
  ledger::append(other.root(), "alpha", "milestone", Value(Dict{{"kind", "tests-run"}}));
  auto multi = run_murvel({"ledger", "mark", "dod-checked"}, o);
  EXPECT_EQ(multi.exit_code, 1);
  EXPECT_NE(multi.err.find("multiple changes in flight (alpha, beta) \u2014 pass --slug or bind one with "
                           "`murvel loop start <slug>`"),
            std::string::npos)
      << multi.err;
  // The one record is the one appended above, so the refused mark did not fall back to the first
  // change in the list.
  EXPECT_EQ(ledger::read(other.root(), "alpha").size(), 1u);
}

// Claude Code's PostToolUse payload after plan mode, bound session s1.
std::string plan_payload(const Value& tool_input, const Value& tool_response = Value(),
                         const std::string& tool = "ExitPlanMode", const std::string& session = "s1") {
  Dict p{{"session_id", session}, {"hook_event_name", "PostToolUse"}, {"tool_name", tool}, {"tool_input", tool_input}};
  // With no response given the key is left out of the payload altogether, rather than sent as
  // null.
  if (!tool_response.is_none()) p.set("tool_response", tool_response);
  return json::compact(Value(std::move(p)));
}

// A hook mark exits 0 and prints nothing whether it records or not, even for malformed evidence,
// which gives exit 2 in a plain mark. The ledger is therefore the only place where the rows can be
// told apart.
TEST_F(LedgerTest, HookMarkTable) {
  start("fix-login", "s1", "claude-code");
  start("other");  // the default binding: never used by hooks
  repo.write("plan.md", "# Plan from a file\n");
  const std::string plan_file = (repo.root() / "plan.md").string();
  const std::vector<std::string> hook{"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code"};
  struct Case {
    std::string what;
    std::string payload;
    // Holds the plan text whose SHA-256 the new record must carry, not the hash itself.
    std::optional<std::string> plan_hashed;  // nothing: no record
    std::vector<std::string> extra = {};
  };
  // Order matters for the first three rows: the second is dropped because its plan is already
  // recorded, and the third is recorded because it lacks the final line break and so hashes
  // differently. In the last row the command line may replace source, but plan_hash=x gives way to
  // the computed hash. Session s9 has no binding and must not fall back to the default one.
  for (const Case& c : std::vector<Case>{
           {"plan inline", plan_payload(Dict{{"plan", "# Plan A\n"}}), "# Plan A\n"},
           {"same plan again", plan_payload(Dict{{"plan", "# Plan A\n"}}), std::nullopt},
           {"trailing break differs", plan_payload(Dict{{"plan", "# Plan A"}}), "# Plan A"},
           {"plan only in the response", plan_payload(Dict{}, Dict{{"plan", "# Plan B\n"}}), "# Plan B\n"},
           {"plan file named by the response", plan_payload(Dict{}, Dict{{"filePath", plan_file}}),
            "# Plan from a file\n"},
           {"no plan", plan_payload(Dict{}, Dict{{"isAgent", false}}), std::nullopt},
           {"whitespace plan", plan_payload(Dict{{"plan", " \n\t"}}), std::nullopt},
           {"plan not text", plan_payload(Dict{{"plan", 5}}), std::nullopt},
           {"other tool", plan_payload(Dict{{"plan", "# Plan C\n"}}, Value(), "Write"), std::nullopt},
           {"tool_input not an object", plan_payload(Value("text")), std::nullopt},
           {"unbound session", plan_payload(Dict{{"plan", "# Plan D\n"}}, Value(), "ExitPlanMode", "s9"), std::nullopt},
           {"empty payload", "", std::nullopt},
           {"not JSON", "{nope", std::nullopt},
           {"array", "[1]", std::nullopt},
           {"malformed evidence", plan_payload(Dict{{"plan", "# Plan E\n"}}), std::nullopt, {"--evidence", "x"}},
           {"source from the command line",
            plan_payload(Dict{{"plan", "# Plan F\n"}}),
            "# Plan F\n",
            {"--evidence", "source=manual", "--evidence", "plan_hash=x"}},
       }) {
    // Records pile up over the rows, so each row is judged by the growth of the ledger and not by
    // its total.
    std::size_t before = records("fix-login").size();
    std::vector<std::string> argv = hook;
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    auto r = murvel(argv, c.payload);
    EXPECT_EQ(r.exit_code, 0) << c.what << r.err;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, "") << c.what;
    List recs = records("fix-login");
    if (!c.plan_hashed) {
      EXPECT_EQ(recs.size(), before) << c.what;
      continue;
    }
    ASSERT_EQ(recs.size(), before + 1) << c.what;
    const Value& rec = recs.back();
    // A mark from a hook is stored as harness, where the plain marks in MarkTable are stored as
    // self.
    EXPECT_EQ(rec.get("provenance")->as_str(), "harness") << c.what;
    EXPECT_EQ(rec.get("session_id")->as_str(), "s1") << c.what;
    EXPECT_EQ(rec.get("agent")->as_str(), "claude-code") << c.what;
    const Dict& evidence = data_of(rec).get("evidence")->as_dict();
    std::string source = c.extra.empty() ? "ExitPlanMode" : "manual";
    EXPECT_EQ(json::compact(Value(evidence)),
              json::compact(Value(Dict{{"source", source}, {"plan_hash", sha256::hex(*c.plan_hashed)}})))
        << c.what;
  }
  // The default binding stayed empty through all the rows, including the one with the unbound
  // session.
  EXPECT_TRUE(records("other").empty());
}

TEST_F(LedgerTest, HookMarkStandsDown) {
  start("fix-login", "s1", "claude-code");
  const std::string payload = plan_payload(Dict{{"plan", "# Plan\n"}});
  // kinds without a hook rule record nothing
  auto tests = murvel({"ledger", "mark", "tests-run", "--from-hook", "--agent", "claude-code"}, payload);
  EXPECT_EQ(tests.exit_code, 0);
  EXPECT_TRUE(records("fix-login").empty());
  // the kill switch: only the boolean false
  for (auto [loops, recorded] : std::vector<std::pair<std::string, bool>>{
           {"harness: {loops: false}\n", false}, {"harness: {loops: 'false'}\n", true}, {"harness: {}\n", true}}) {
    // The setting is rewritten before each mark. The plan text includes it, so every pass has a
    // different hash and a missing record cannot be put down to the rule that drops a repeated
    // plan.
    murvel::fs::write_atomic(paths::config_yaml(repo.root()), loops);
    std::size_t before = records("fix-login").size();
    auto r = murvel({"ledger", "mark", "spec-approved", "--from-hook", "--agent", "claude-code", "--json"},
                    plan_payload(Dict{{"plan", "# Plan " + loops + "\n"}}));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(records("fix-login").size(), before + (recorded ? 1 : 0)) << loops;
    // with --json the appended record is the only output
    EXPECT_EQ(r.out.empty(), !recorded) << loops;
  }
  // with --slug the milestone goes to that change
  start("explicit");
  // The session in this payload is not bound, so the slug alone decides where the record goes. The
  // last pass of the loop left a configuration that does not switch marks off, which this step
  // relies on.
  auto r = murvel({"ledger", "mark", "spec-approved", "--from-hook", "--slug", "explicit"},
                  plan_payload(Dict{{"plan", "# Plan X\n"}}, Value(), "ExitPlanMode", "unbound"));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(records("explicit").size(), 1u);
  // outside a repository: silent
  testing::TempDir plain;
  RunOptions o;
  o.cwd = plain.path();
  o.input = payload;
  auto outside = run_murvel({"ledger", "mark", "spec-approved", "--from-hook"}, o);
  EXPECT_EQ(outside.exit_code, 0);
  // Joining the two streams checks in one step that both are empty.
  EXPECT_EQ(outside.out + outside.err, "");
}

class LedgerViewTest : public LedgerTest {
 protected:
  // The base fixture is built first, so the repository exists by now. The tests below rely on
  // exactly these three records in this order: seq 1 is the review round, seq 2 the tool event and
  // seq 3 the test run.
  LedgerViewTest() {
    start("fix-login");
    ledger::mark_milestone(
        repo.root(), "fix-login", "review-round",
        ledger::MarkOptions{.round = 0 + 1, .evidence = Value(Dict{{"cmd", "pytest -q"}, {"exit", 0}})});
    ledger::append(repo.root(), "fix-login", "tool_event", Value(Dict{{"tool", "Bash"}}));
    ledger::mark_milestone(repo.root(), "fix-login", "tests-run",
                           ledger::MarkOptions{.evidence = Value(Dict{{"cmd", "[red]x[/red]"}, {"exit", 1}})});
  }
};

TEST_F(LedgerViewTest, ShowLinesLimitsAndVerification) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> lines;  // stdout lines
  };
  // A limit of 0, or one above the count, shows everything; a positive limit keeps the last
  // records; a negative one drops that many from the front, so -1 leaves 2 and 3 of the three.
  // Verification still covers the whole ledger, hence three records in the report above a listing
  // of one.
  for (const Case& c : std::vector<Case>{
           {{}, {"#1  ", "#2  ", "#3  "}},
           {{"--limit", "0"}, {"#1  ", "#2  ", "#3  "}},
           {{"--limit", "2"}, {"#2  ", "#3  "}},
           {{"--limit", "9"}, {"#1  ", "#2  ", "#3  "}},
           {{"--limit", "-1"}, {"#2  ", "#3  "}},
           {{"--verify", "--limit", "1"}, {"chain verified (3 records)", "#3  "}},
       }) {
    std::vector<std::string> argv{"ledger", "show"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = murvel(argv);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::vector<std::string> got;
    std::size_t start = 0;
    for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1)
      got.push_back(r.out.substr(start, nl - start));
    ASSERT_EQ(got.size(), c.lines.size()) << r.out;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NE(got[i].find(c.lines[i]), std::string::npos) << got[i];
  }
  auto all = murvel({"ledger", "show"});
  // round, command between backticks, exit; the tool event shows its event
  EXPECT_NE(all.out.find("review-round  round=1  `pytest -q`  exit=0\n"), std::string::npos) << all.out;
  EXPECT_NE(all.out.find("  tool_event\n"), std::string::npos) << all.out;
  // ledger text is shown as text, never as styling
  EXPECT_NE(all.out.find("`[red]x[/red]`  exit=1"), std::string::npos) << all.out;

  // JSON lines, with the verification report beside them
  auto json_lines = murvel({"ledger", "show", "--json", "--verify"});
  ASSERT_EQ(json_lines.exit_code, 0);
  // With --json the report goes to stderr, so stdout holds nothing but records and can be parsed
  // line by line.
  EXPECT_NE(json_lines.err.find("[fix-login] chain verified (3 records)"), std::string::npos) << json_lines.err;
  const Value first = json::parse(json_lines.out.substr(0, json_lines.out.find('\n')));
  EXPECT_EQ(first.get("seq")->as_i64(), 1);
  EXPECT_EQ(json_lines.out.rfind("{\"seq\": 3, ", std::string::npos) != std::string::npos, true);

  // a broken chain is reported, the listing follows, exit 0
  stdfs::path ledger = paths::ledger_jsonl(repo.root(), "fix-login");
  std::string text = murvel::fs::read(ledger);
  // The replacement has the same nine characters in length and leaves valid JSON behind. Only the
  // hash of record 1 stops matching, so the break is reported there and the record is still
  // listed.
  murvel::fs::write_atomic(ledger, text.replace(text.find("pytest -q"), 9, "pytest -x"));
  auto broken = murvel({"ledger", "show", "--verify"});
  EXPECT_EQ(broken.exit_code, 0);
  EXPECT_NE(broken.err.find("[fix-login] chain BROKEN at seq 1"), std::string::npos) << broken.err;
  EXPECT_NE(broken.out.find("#3  "), std::string::npos);
}

// The view reads a ledger a record at a time, in passes; what it prints is
// what it printed when it held every record at once: damaged lines (blank,
// not JSON, not an object, not UTF-8, cut by a raw U+2028) are skipped, a CR
// LF line and a last line without its break are records, and the count, the
// chain's verdict and the selection agree across the passes.
TEST_F(LedgerTest, ShowOfADamagedLedgerPrintsWhatItAlwaysPrinted) {
  // These are the hashes of the three records written out below. Each of the first two is also the
  // prev_hash of the record after it, so editing a record's content means working out its hash and
  // those that follow again.
  const std::string h1 = "88246a5bfddc2314de2801fd6eb1398be102485f7a54f256145d012eec6399d9";
  const std::string h2 = "883fdee9e8ebb4c465513203a011281211019325aa19d3e5d66eb534202a1c0d";
  const std::string h3 = "cf9b9f9163dd9b1561b5a0e8e2d50e56f4cde979abf277badf93281ccbdf5cea";
  // The damaged lines sit between records 1 and 2, whose link must still hold once they are
  // skipped. Record 2 is spaced differently from its neighbours, which does not affect its hash,
  // and ends in CR LF.
  const std::string sound =
      R"({"seq":1,"ts":"2026-03-01T09:00:00Z","event":"milestone","data":{"kind":"review-round","round":1,)"
      R"("evidence":{"cmd":"pytest -q","exit":0}},"prev_hash":"genesis","hash":")" +
      h1 + "\"}\n\nnot json\n[1, 2]\n\xff{\"seq\": 9}\n" +
      R"({"seq": 2, "ts": "2026-03-01T09:01:00Z", "event": "tool_event", "data": {"tool": "Bash", "note": )"
      "\"caf\xc3\xa9 \xe2\x9c\x85\"}, \"prev_hash\": \"" +
      h1 + "\", \"hash\": \"" + h2 + "\"}\r\n" +
      R"({"seq":3,"ts":null,"event":"milestone","data":{"kind":"tests-run","ref":"a.md",)"
      R"("evidence":{"cmd":"[red]x[/red]","exit":1}},"prev_hash":")" +
      h2 + "\",\"hash\":\"" + h3 + "\"}\n";
  // The raw U+2028 cuts the first line with seq 4 into two pieces that are not JSON, so the second
  // one is the record. It links to h3 correctly but carries a false hash, which breaks the chain
  // at 4. The literal is split before the letter b because b is a hex digit and would otherwise
  // join the escape.
  const std::string mixed = sound + "{\"seq\":4,\"event\":\"x\",\"data\":{\"t\":\"a\xe2\x80\xa8" + "b\"}}\n" +
                            R"({"seq": 4, "event": "tool_event", "data": "oops", "prev_hash": ")" + h3 +
                            R"(", "hash": "bad"})" + "\n" + R"({"seq":5,"event":"tool_event"})";
  fs::write_atomic(paths::ledger_jsonl(repo.root(), "sound"), sound);
  fs::write_atomic(paths::ledger_jsonl(repo.root(), "mixed"), mixed);
  // A null time prints as None and a missing one as a question mark. Record 4 has a string for its
  // data and record 5 has none, so both lines fall back to the event name.
  const std::string l1 = "  \xc2\xb7 #1  2026-03-01T09:00:00Z  review-round  round=1  `pytest -q`  exit=0\n";
  const std::string l2 = "  \xc2\xb7 #2  2026-03-01T09:01:00Z  tool_event\n";
  const std::string l3 = "  \xc2\xb7 #3  None  tests-run  a.md  `[red]x[/red]`  exit=1\n";
  const std::string l4 = "  \xc2\xb7 #4  ?  tool_event\n", l5 = "  \xc2\xb7 #5  ?  tool_event\n";
  const std::string verified = "\xe2\x9c\x93 [sound] chain verified (3 records)\n";
  const std::string broken = "\xe2\x9c\x97 [mixed] chain BROKEN at seq 4\n";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
  };
  // The mixed ledger has five records, so a limit of -3 drops three and shows the same two as a
  // limit of 2. When nothing is left, the empty ledger line appears only with --verify. A good
  // verdict goes to stdout and a broken one to stderr. JSON output is written anew, which is why
  // record 5 gains spaces.
  for (const Case& c : std::vector<Case>{
           {{"--slug", "sound", "--verify"}, verified + l1 + l2 + l3, ""},
           {{"--slug", "sound", "--verify", "--limit", "-99"}, verified + "  (empty ledger)\n", ""},
           {{"--slug", "sound", "--limit", "-3"}, "", ""},
           {{"--slug", "mixed"}, l1 + l2 + l3 + l4 + l5, ""},
           {{"--slug", "mixed", "--verify", "--limit", "1"}, l5, broken},
           {{"--slug", "mixed", "--limit", "-3"}, l4 + l5, ""},
           {{"--slug", "mixed", "--limit", "2"}, l4 + l5, ""},
           {{"--slug", "mixed", "--json", "--verify", "--limit", "2"},
            R"({"seq": 4, "event": "tool_event", "data": "oops", "prev_hash": ")" + h3 + R"(", "hash": "bad"})" + "\n" +
                R"({"seq": 5, "event": "tool_event"})" + "\n",
            broken},
       }) {
    std::vector<std::string> argv{"ledger", "show"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(text::join(argv, " "));
    auto r = murvel(argv);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(LedgerViewTest, ProcessSummaryAndContract) {
  auto summary = murvel({"ledger", "process"});
  ASSERT_EQ(summary.exit_code, 0) << summary.err;
  // The record count includes the tool event, while review_rounds reflects the single review-round
  // milestone.
  EXPECT_NE(summary.out.find("fix-login  records=3  chain=\u2713  review_rounds=1"), std::string::npos) << summary.out;
  auto contract = murvel({"ledger", "process", "--json"});
  ASSERT_EQ(contract.exit_code, 0);
  const Value contract_doc = json::parse(contract.out);
  Value data = *contract_doc.get("data");
  EXPECT_EQ(*data.get("has_ledger"), Value(true));
  EXPECT_EQ(data.get("ledger")->get("records")->as_i64(), 3);

  start("empty");
  auto none = murvel({"ledger", "process", "--slug", "empty", "--json"});
  // A change that was started but never marked has no ledger. The contract still prints every key,
  // with null or an empty list, and slug is null even though one was passed. The whole text is
  // compared, so key order counts too.
  EXPECT_EQ(none.out, R"({"v":1,"data":{"has_ledger":false,"tier":null,"slug":null,"ledger":null,)"
                      R"("milestones":[],"review_rounds":null,"tests":null,"spec":null}})"
                      "\n");
  auto none_text = murvel({"ledger", "process", "--slug", "empty"});
  EXPECT_NE(none_text.out.find("no ledger for empty"), std::string::npos);
  auto empty_show = murvel({"ledger", "show", "--slug", "empty", "--verify"});
  EXPECT_NE(empty_show.out.find("chain verified (0 records)"), std::string::npos);
  EXPECT_NE(empty_show.out.find("(empty ledger)"), std::string::npos);
  // An empty chain verifies as sound with 0 records, but without --verify the view prints nothing
  // at all for it.
  EXPECT_EQ(murvel({"ledger", "show", "--slug", "empty"}).out, "");
}

TEST_F(LedgerTest, NoActiveChange) {
  // Both views refuse in the same way: the reason goes to stderr and stdout stays empty even with
  // --json, so a reader must check the exit code before parsing.
  for (const char* view : {"process", "show"}) {
    auto none = murvel({"ledger", view, "--json"});
    EXPECT_EQ(none.exit_code, 1);
    EXPECT_EQ(none.out, "");
    EXPECT_NE(none.err.find("no active change\n"), std::string::npos) << none.err;
  }
  // These two appends put changes in flight without binding either, so the view must list them
  // instead of choosing one.
  ledger::append(repo.root(), "beta", "milestone", Value(Dict{{"kind", "tests-run"}}));
  ledger::append(repo.root(), "alpha", "milestone", Value(Dict{{"kind", "tests-run"}}));
  auto two = murvel({"ledger", "show"});
  EXPECT_EQ(two.exit_code, 1);
  EXPECT_NE(two.err.find("no active change \u2014 in flight: alpha, beta"), std::string::npos) << two.err;
}

}  // namespace
}  // namespace murvel
