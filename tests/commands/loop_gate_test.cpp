// The stop gate: the exact answer line (or silence) for each state of a change.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "murvel/agents/hook_stages.hpp"
#include "murvel/commands/loop.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_read.hpp"
#include "murvel/services/ledger_summary.hpp"
#include "murvel/services/loop.hpp"
#include "support/testing.hpp"

namespace stdfs = std::filesystem;
using murvel::Dict;
using murvel::List;
using murvel::Value;
using murvel::testing::GitRepo;
using murvel::testing::ScopedCwd;

namespace {

// The backslash is doubled so that the string holds the six characters of the JSON escape, as the
// gate prints it, and not the dash itself. The same goes for the line breaks in `reason`: these
// helpers build the raw output text, which is compared without being parsed.
const std::string kSpecUnmet =
    "spec not approved \\u2014 present the spec to the human; on approval it is recorded (`murvel ledger mark "
    "spec-approved --ref <spec>` if not auto-marked)";

std::string reason(const std::string& slug, const std::string& loop, const std::string& unmet) {
  return "[murvel loop gate] change '" + slug + "' is in the " + loop + " loop with unmet exit criteria:\\n- " + unmet +
         "\\nAddress these (or, if the human released you, run `murvel loop release --slug " + slug +
         " --by <who>`), then finish your turn.";
}
// The answer for agents that take a block decision, compared byte for byte: the blanks after colon
// and comma and the final line feed are part of it. `followup` carries the same reason under the
// key that cursor gets.
std::string block(const std::string& slug = "fix") {
  return "{\"decision\": \"block\", \"reason\": \"" + reason(slug, "spec", kSpecUnmet) + "\"}\n";
}
std::string followup(const std::string& slug = "fix") {
  return "{\"followup_message\": \"" + reason(slug, "spec", kSpecUnmet) + "\"}\n";
}

// Session s1 is the one the fixture binds, so the gate can find the change from the payload alone.
// `active` tells the gate that the agent is already continuing because of a stop hook.
Dict claude_payload(bool active = false) {
  return Dict{{"session_id", Value("s1")}, {"stop_hook_active", Value(active)}};
}
// Cursor names the session `conversation_id`, and reports how the turn ended and a loop count
// where the others send `stop_hook_active`.
Dict cursor_payload(const std::string& status, int loop_count) {
  return Dict{{"conversation_id", Value("s1")}, {"status", Value(status)}, {"loop_count", Value(loop_count)}};
}

// Runs the gate in-process against a real repository. `cwd` is declared after `repo` because it is
// built from its root; being destroyed first, it also leaves the directory before the repository
// object goes away.
class Gate : public ::testing::Test {
 protected:
  GitRepo repo;
  ScopedCwd cwd{repo.root()};

  // A change "fix" in the spec stage, bound to session s1 of each agent.
  void SetUp() override {
    // A binding belongs to one agent and one session, so the same change is started once for each
    // agent; a payload with s1 then resolves to it whichever of the three asks.
    for (const char* agent : {"claude-code", "codex-cli", "cursor"})
      murvel::loop::start(repo.root(), "fix", {.session_id = "s1", .agent = agent});
  }
  std::string gate(const std::optional<std::string>& agent, const std::optional<Dict>& payload,
                   const std::optional<std::string>& slug = std::nullopt) {
    // The answer is the text the command would print, with an empty string for silence, which lets
    // the turn end. Mind the order: the helper takes the payload before the slug, so that the slug
    // can be left out.
    return murvel::loop::gate_answer(agent, slug, payload);
  }
  Dict counter() { return murvel::loop::gate_counter(repo.root(), "fix"); }
  Value counter_field(std::string_view key) {
    const Dict c = counter();
    return c.get_or_none(key);
  }
  List events(const std::string& kind) {
    List out;
    for (const Value& r : murvel::ledger::read(repo.root(), "fix")) {
      // Records are chosen by the `kind` inside `data`. `get` returns a pointer that is null for a
      // missing field, so records without data or kind are passed over instead of being
      // dereferenced.
      const Value* data = r.get("data");
      if (data && data->get("kind") && *data->get("kind") == Value(kind)) out.push_back(r);
    }
    return out;
  }
};

}  // namespace

TEST_F(Gate, AnswerPerAgentAndState) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> setup;
    std::optional<std::string> agent;
    std::optional<Dict> payload;
    std::string expected;
  };
  const auto none = [](const stdfs::path&) {};
  // Many rows differ in one detail from a row that blocks, so that detail is what silences the
  // gate. With the hook active, a block already counted for spec gives silence, while one counted
  // for implement still blocks, because the change is in spec. The boolean `false` disarms the
  // gate and the string 'false' doesn't.
  const std::vector<Case> cases = {
      {"claude-code, criteria unmet", none, "claude-code", claude_payload(), block()},
      {"agent name trimmed and lower-cased", none, " Claude-Code ", claude_payload(), block()},
      {"codex-cli", none, "codex-cli", claude_payload(), block()},
      {"cursor, completed turn", none, "cursor", cursor_payload("completed", 0), followup()},
      {"cursor, aborted turn", none, "cursor", cursor_payload("aborted", 0), ""},
      {"cursor, failed turn", none, "cursor", cursor_payload("error", 0), ""},
      {"cursor, already continued once",
       [](const stdfs::path& r) { murvel::loop::record_gate_block(r, "fix", "spec"); }, "cursor",
       cursor_payload("completed", 1), ""},
      {"cursor payload without session", none, "cursor", Dict{{"status", Value("completed")}}, ""},
      {"unknown agent never blocks", none, "gemini-cli", claude_payload(), ""},
      {"no agent never blocks", none, std::nullopt, claude_payload(), ""},
      {"criteria met", [](const stdfs::path& r) { murvel::ledger::mark_milestone(r, "fix", "spec-approved"); },
       "claude-code", claude_payload(), ""},
      {"block cap reached",
       [](const stdfs::path& r) {
         // Three recorded blocks reach the cap, so the next stop is let through even though the
         // spec is still not approved.
         for (int i = 0; i < 3; ++i) murvel::loop::record_gate_block(r, "fix", "spec");
       },
       "claude-code", claude_payload(), ""},
      {"already blocked and the hook is active",
       [](const stdfs::path& r) { murvel::loop::record_gate_block(r, "fix", "spec"); }, "claude-code",
       claude_payload(true), ""},
      {"hook active but not blocked in this stage",
       [](const stdfs::path& r) { murvel::loop::record_gate_block(r, "fix", "implement"); }, "claude-code",
       claude_payload(true), block()},
      {"released by a human",
       [](const stdfs::path& r) { murvel::testing::write_file(murvel::paths::loop_override(r), "fix qa\n"); },
       "claude-code", claude_payload(), ""},
      {"kill switch",
       [](const stdfs::path& r) {
         murvel::testing::write_file(r / ".murvel/.platform/config.yaml", "harness:\n  loops: false\n");
       },
       "claude-code", claude_payload(), ""},
      {"kill switch as text stays armed",
       [](const stdfs::path& r) {
         murvel::testing::write_file(r / ".murvel/.platform/config.yaml", "harness:\n  loops: 'false'\n");
       },
       "claude-code", claude_payload(), block()},
      {"session bound to no change", none, "claude-code", Dict{{"session_id", Value("other")}}, ""},
      {"no payload", none, "claude-code", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    // Every row gets a repository of its own, with the fixture's three bindings repeated, because
    // the gate counts its blocks in the loop state: in a shared one, the rows that block would
    // soon use up the cap. `in` overrides the fixture's working directory for the row.
    GitRepo fresh;
    ScopedCwd in(fresh.root());
    for (const char* agent : {"claude-code", "codex-cli", "cursor"})
      murvel::loop::start(fresh.root(), "fix", {.session_id = "s1", .agent = agent});
    c.setup(fresh.root());
    // An exception would end the test at this row. Caught here, it is reported with the row's name
    // and the rows after it still run.
    try {
      EXPECT_EQ(murvel::loop::gate_answer(c.agent, std::nullopt, c.payload), c.expected) << c.name;
    } catch (const std::exception& e) {
      ADD_FAILURE() << c.name << ": " << e.what();
    }
  }
}

TEST_F(Gate, BlocksThreeTimesThenYieldsOnce) {
  // `fired` goes 1, 2, 3 with the blocks. The fourth call finds the cap reached and yields; the
  // fifth is silent too but adds no second record, since the yield was already noted in `yielded`.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(gate("claude-code", claude_payload()), block()) << i;
    EXPECT_EQ(counter_field("fired"), Value(i));
  }
  EXPECT_EQ(gate("claude-code", claude_payload()), "");
  EXPECT_EQ(gate("claude-code", claude_payload()), "");
  List yields = events("gate-yield");
  ASSERT_EQ(yields.size(), 1u);
  EXPECT_EQ(murvel::json::compact(*yields[0].get("data")),
            "{\"kind\":\"gate-yield\",\"loop\":\"spec\",\"unmet\":[\"spec not approved \\u2014 present the spec to "
            "the human; on approval it is recorded (`murvel ledger mark spec-approved --ref <spec>` if not "
            "auto-marked)\"]}");
  EXPECT_EQ(yields[0].get("session_id")->as_str(), "s1");
  EXPECT_EQ(counter_field("yielded"), Value(true));
}

TEST_F(Gate, CapOfAnotherStageYieldsAndRestartsTheCount) {
  for (int i = 0; i < 3; ++i) murvel::loop::record_gate_block(repo.root(), "fix", "implement");
  EXPECT_EQ(gate("claude-code", claude_payload()), "");
  // The first call yields on the old count of three, though it was reached in implement, and
  // rewrites the counter for the present stage: `fired` drops to 0 with `yielded` set. The next
  // call therefore has its blocks back and answers with one.
  EXPECT_EQ(murvel::json::compact(Value(counter())), "{\"loop\":\"spec\",\"fired\":0,\"yielded\":true}");
  EXPECT_EQ(gate("claude-code", claude_payload()), block());
}

TEST_F(Gate, ReleaseMarkerIsRecordedAndConsumed) {
  // Extra blanks test how the line is split: the first word is the slug, and the rest, trimmed at
  // both ends, is the name, here "qa team" with its inner blank.
  murvel::testing::write_file(murvel::paths::loop_override(repo.root()), "  fix   qa team \n");
  // Gives the counter something to lose; the check on its `loop` field below shows that the
  // release clears it.
  murvel::loop::record_gate_block(repo.root(), "fix", "spec");
  // Recorded whatever the agent: the release needs no known stop protocol.
  EXPECT_EQ(gate("gemini-cli", claude_payload(), "fix"), "");
  List released = events("released");
  ASSERT_EQ(released.size(), 1u);
  EXPECT_EQ(murvel::json::compact(*released[0].get("data")),
            "{\"kind\":\"released\",\"evidence\":{\"released_by\":\"qa team\"}}");
  // The marker works once: recording the release removes it, and from then on the `released`
  // record in the ledger is what keeps the gate quiet.
  EXPECT_FALSE(stdfs::exists(murvel::paths::loop_override(repo.root())));
  EXPECT_FALSE(counter_field("loop").truthy());
  EXPECT_EQ(gate("claude-code", claude_payload()), "");  // released: nothing unmet any more

  // A marker holding only the slug is released by "unknown".
  murvel::loop::start(repo.root(), "other", {.session_id = "s2", .agent = "claude-code"});
  murvel::testing::write_file(murvel::paths::loop_override(repo.root()), "other\n");
  EXPECT_EQ(gate("claude-code", Dict{{"session_id", Value("s2")}}), "");
  EXPECT_EQ(murvel::json::compact(*murvel::ledger::read(repo.root(), "other").back().get("data")),
            "{\"kind\":\"released\",\"evidence\":{\"released_by\":\"unknown\"}}");
}

TEST_F(Gate, MarkerOfAnotherChangeExpires) {
  stdfs::path marker = murvel::paths::loop_override(repo.root());
  // Six hours is 6 * 3600 = 21600 seconds. A marker of exactly that age is kept and one second
  // more removes it. At both ages the gate blocks, since a marker naming another change releases
  // nothing here.
  for (double age : {21600.0, 21601.0}) {
    murvel::testing::write_file(marker, "elsewhere human\n");
    struct stat st {};
    ::stat(marker.c_str(), &st);
    double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    // The clock is set relative to the file's own modification time, so the marker's age doesn't
    // depend on when the test runs.
    murvel::clock::set_fake_now([=] { return mtime + age; });
    try {
      // The slug is given: at that clock the session's own binding has expired.
      EXPECT_EQ(gate("claude-code", claude_payload(), "fix"), block());
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    // The fake clock stays in force until it is cleared, so it has to be put back before the next
    // round writes its marker; the catch above makes sure this line is reached after an exception.
    murvel::clock::set_fake_now({});
    EXPECT_EQ(stdfs::exists(marker), age <= 21600.0) << age;
  }
}

TEST_F(Gate, ReviewCapYieldsWithTheCapText) {
  murvel::loop::advance(repo.root(), "fix", {.to = "review"});
  // Five rounds without a clean one reach the review cap, which is separate from the block cap:
  // the first stop already yields, with nothing blocked before. The record carries a `reason` in
  // place of the `unmet` list.
  for (int round = 1; round <= 5; ++round)
    murvel::ledger::mark_milestone(repo.root(), "fix", "review-round", {.round = round});
  EXPECT_EQ(gate("claude-code", claude_payload()), "");
  List yields = events("gate-yield");
  ASSERT_EQ(yields.size(), 1u);
  EXPECT_EQ(murvel::json::compact(*yields[0].get("data")),
            "{\"kind\":\"gate-yield\",\"loop\":\"review\",\"reason\":\"review-round cap (5) reached without clean\"}");
}

TEST_F(Gate, ProvenanceOfThePendingAttestation) {
  // An `adhoc-` slug has its type from the name alone, as no attestation file has been written
  // yet; the plain slug `fix` gets none at that point.
  EXPECT_EQ(murvel::loop::pending_provenance_type(repo.root(), "adhoc-20250101-1"),
            std::optional<std::string>("ad-hoc"));
  EXPECT_EQ(murvel::loop::pending_provenance_type(repo.root(), "fix"), std::nullopt);
  // An attestation applies only to the changes it names, through the `murvel_change_specs` list
  // or, in the next file, the `slug` field. A file that isn't valid YAML counts as having no type
  // rather than as an error.
  repo.write(".murvel/.commit-attestation.yaml",
             "---\nprovenance:\n  type: ticket\n  murvel_change_specs: [fix]\n---\n");
  EXPECT_EQ(murvel::loop::pending_provenance_type(repo.root(), "fix"), std::optional<std::string>("ticket"));
  EXPECT_EQ(murvel::loop::pending_provenance_type(repo.root(), "other"), std::nullopt);
  repo.write(".murvel/.commit-attestation.yaml", "slug: other\nprovenance: {type: ad-hoc}\n");
  EXPECT_EQ(murvel::loop::pending_provenance_type(repo.root(), "other"), std::optional<std::string>("ad-hoc"));
  repo.write(".murvel/.commit-attestation.yaml", "provenance: [unclosed\n");
  EXPECT_EQ(murvel::loop::pending_provenance_type(repo.root(), "fix"), std::nullopt);
}

TEST(GateCommand, FailsOpenOnEveryBadInput) {
  GitRepo repo;
  murvel::testing::TempDir outside;
  murvel::testing::RunOptions in_repo;
  in_repo.cwd = repo.root();
  {
    ScopedCwd cwd(repo.root());
    // The binding matters: s1 has a change with unmet criteria, so a silent answer below comes
    // from the input or the place and not from a lack of anything to block.
    murvel::loop::start(repo.root(), "fix", {.session_id = "s1", .agent = "claude-code"});
  }
  struct Case {
    std::string name;
    std::string input;
    bool outside_repo = false;
  };
  const std::vector<Case> cases = {
      {"not JSON", "{not json"},
      {"a JSON array", "[1, 2]"},
      {"empty", ""},
      {"huge", std::string(20u << 20, ' ') + "{\"session_id\": \"s1\"}"},
      {"outside a repository", "{\"session_id\": \"s1\"}", true},
  };
  for (const Case& c : cases) {
    murvel::testing::RunOptions options;
    options.cwd = c.outside_repo ? outside.path() : repo.root();
    options.input = c.input;
    auto r = murvel::testing::run_murvel({"loop", "gate", "--agent", "claude-code"}, options);
    EXPECT_EQ(r.exit_code, 0) << c.name;
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
  // Here `harness` is a list where a mapping is needed. The stop is still allowed, but unlike the
  // cases above this leaves a line on stderr that says why the gate was skipped.
  repo.write(".murvel/.platform/config.yaml", "harness: [loops]\n");
  in_repo.input = "{\"session_id\": \"s1\"}";
  auto wrong_shape = murvel::testing::run_murvel({"loop", "gate", "--agent", "claude-code"}, in_repo);
  EXPECT_EQ(wrong_shape.out, "");
  EXPECT_EQ(wrong_shape.err, "[murvel] Stop gate skipped, the stop is allowed: harness is not a mapping\n");
  // An empty harness section switches nothing off, as in the commit gate.
  for (const char* config : {"harness:\n", "harness: {loops: true}\n"}) {
    // The same payload now blocks, with an empty section as well as with `loops: true`, which
    // shows that the silence before came from the shape of the config.
    repo.write(".murvel/.platform/config.yaml", config);
    auto blocked = murvel::testing::run_murvel({"loop", "gate", "--agent", "claude-code"}, in_repo);
    EXPECT_EQ(blocked.out, block()) << config;
  }
}

// The README's recipe for agents started from a terminal ("Agents started from
// a terminal"), followed as a user would: `murvel setup ensure` for the agent,
// the variables the README says to set (none for Claude Code and Codex,
// whose project settings setup fills), `loop start` in a shell inside the
// agent, then the agent's hooks as installed, fed that agent's own payloads:
// the session brief names the change, the Stop hook blocks and, for Claude
// Code, the plan approval is recorded. Without the recipe the binding warns
// and the Stop hook stays silent.
namespace {

// One agent's setting, with the variables of its shell commands kept apart from those of its
// hooks. Claude Code's hooks, for instance, get no CLAUDE_CODE_SESSION_ID here and must take the
// session from the payload.
struct Recipe {
  std::string agent;                               // `setup ensure --agent`
  std::string hook_type;                           // the agent's hook file
  std::map<std::string, std::string> agent_shell;  // what the agent puts into its shell commands
  std::map<std::string, std::string> agent_hooks;  // ... and into its hooks
  std::map<std::string, std::string> exported;     // the README's variables for the agent's command
  std::string start_payload;
  std::optional<std::string> stop_payload;  // none: no Stop hook for this agent
  std::string blocked;                      // the Stop answer's key
  bool plan_mark = false;
};

// The value setup put where the agent sets its commands' environment.
std::map<std::string, std::string> settings_env(const GitRepo& repo, const std::string& agent) {
  // Reads back what `setup ensure` wrote, so the test uses the installed values and not a copy of
  // them. For codex one line is recognised, and only directly below the section header; other
  // agents get an empty map, as their variables come from `exported`.
  std::map<std::string, std::string> env;
  if (agent == "claude-code") {
    const Value settings = murvel::json::parse(repo.read(".claude/settings.json"));
    for (const auto& [k, v] : settings.get("env")->as_dict()) env[k.as_str()] = v.as_str();
  } else if (agent == "codex" && repo.exists(".codex/config.toml")) {
    const std::string toml = repo.read(".codex/config.toml");
    const std::string line = "MURVEL_AGENT = \"codex-cli\"";
    if (toml.find("[shell_environment_policy.set]\n" + line) != std::string::npos) env["MURVEL_AGENT"] = "codex-cli";
  }
  return env;
}

murvel::process::Result run_hook(const GitRepo& repo, const std::string& hook_type, const std::string& stage,
                                 const std::string& payload, const std::map<std::string, std::string>& env) {
  // The command is looked up in the installed hook file rather than spelled out here, so a wrong
  // or missing row fails the test. Setup must have run for the agent first.
  const stdfs::path file = *murvel::hook_stages::hook_file_for(repo.root(), hook_type);
  const Value document = murvel::json::parse(murvel::testing::read_file(file));
  auto handlers = murvel::hook_stages::find_stage_handlers(document, hook_type, stage);
  if (handlers.size() != 1) throw std::runtime_error("no single " + stage + " row in " + file.string());
  // Splitting on blanks is enough as long as the row has no quoted arguments. The leading `murvel`
  // is checked and dropped because run_murvel takes the arguments only.
  std::vector<std::string> args = murvel::text::split_ws(handlers[0].command->as_str());
  if (args.empty() || args[0] != "murvel")
    throw std::runtime_error("not a murvel row: " + handlers[0].command->as_str());
  args.erase(args.begin());
  murvel::testing::RunOptions options;
  options.cwd = repo.root();
  options.input = payload;
  options.env = env;
  return murvel::testing::run_murvel(args, options);
}

template <typename... Maps>
std::map<std::string, std::string> merged(const Maps&... maps) {
  // `insert` leaves a key that is already there, so the first map holding a key wins: the user's
  // exported variables come before the settings, and those before what the agent sets.
  std::map<std::string, std::string> out;
  (out.insert(maps.begin(), maps.end()), ...);
  return out;
}

}  // namespace

TEST(TerminalRecipe, EachAgentsStopGateBriefAndPlanMarkWork) {
  // For Gemini and Cursor the exported session term-1 differs from the id in their payloads, so
  // their hooks find the change only because the variable goes before the payload's id. For Claude
  // Code and Codex the shell's id equals the payload's.
  const std::vector<Recipe> recipes = {
      {"claude-code",
       "claude-code-hook",
       {{"CLAUDECODE", "1"}, {"CLAUDE_CODE_SESSION_ID", "c0ffee-1"}},
       {{"CLAUDECODE", "1"}},
       {},
       R"({"session_id": "c0ffee-1", "hook_event_name": "SessionStart", "source": "startup"})",
       R"({"session_id": "c0ffee-1", "hook_event_name": "Stop", "stop_hook_active": false})",
       "\"decision\": \"block\"",
       true},
      {"codex",
       "codex-hook",
       {{"CODEX_THREAD_ID", "019b-th-1"}},
       {},
       {},
       R"({"session_id": "019b-th-1", "hook_event_name": "SessionStart", "source": "startup"})",
       R"({"session_id": "019b-th-1", "turn_id": "t1", "hook_event_name": "Stop", "stop_hook_active": false})",
       "\"decision\": \"block\""},
      {"gemini-cli",
       "gemini-hook",
       {{"GEMINI_CLI", "1"}},
       {{"GEMINI_CLI", "1"}},
       {{"MURVEL_AGENT", "gemini-cli"}, {"MURVEL_LOOP_SESSION_ID", "term-1"}},
       R"({"session_id": "6a1b-gem", "hook_event_name": "SessionStart", "source": "startup"})",
       std::nullopt,
       ""},
      {"cursor",
       "cursor-hook",
       {{"CURSOR_AGENT", "1"}},
       {{"CURSOR_AGENT", "1"}},
       {{"MURVEL_AGENT", "cursor"}, {"MURVEL_LOOP_SESSION_ID", "term-1"}},
       "{}",
       R"({"conversation_id": "9f2e-conv", "hook_event_name": "stop", "status": "completed", "loop_count": 0})",
       "\"followup_message\""},
  };
  for (const auto& r : recipes) {
    SCOPED_TRACE(r.agent);
    GitRepo repo;
    murvel::testing::RunOptions options;
    options.cwd = repo.root();

    // Without the recipe: warned, and the Stop hook never sees the change.
    options.env = r.agent_shell;
    // This binds `early` under the default key. It is left in place, so the stop hook run after
    // setup shows that an existing change under that key still isn't seen.
    auto unprepared = murvel::testing::run_murvel({"loop", "start", "early"}, options);
    EXPECT_NE(unprepared.err.find("names no session"), std::string::npos) << unprepared.err;

    options.env = {};
    auto ensured = murvel::testing::run_murvel({"setup", "ensure", "--agent", r.agent}, options);
    ASSERT_EQ(ensured.exit_code, 0) << ensured.err;
    // The two environments are built apart. Codex's settings are for the shell commands it starts,
    // so they are left out of its hooks; Claude Code's `env` is given to both.
    const auto shell = merged(r.exported, settings_env(repo, r.agent), r.agent_shell);
    const auto hooks = merged(
        r.exported, r.agent == "claude-code" ? settings_env(repo, r.agent) : std::map<std::string, std::string>{},
        r.agent_hooks);
    if (r.stop_payload) {
      EXPECT_EQ(run_hook(repo, r.hook_type, "stop_gate", *r.stop_payload, hooks).out, "");
    }

    options.env = shell;
    auto started = murvel::testing::run_murvel({"loop", "start", "fix"}, options);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    // With the recipe followed, the start has to be silent: a warning here would mean that the
    // binding again went to a key the hooks don't read.
    EXPECT_EQ(started.err, "");

    if (r.agent != "cursor") {  // Cursor's session-start row gives the rules, not the brief
      auto brief = run_hook(repo, r.hook_type, "loop_status", r.start_payload, hooks);
      EXPECT_NE(brief.out.find("fix"), std::string::npos) << brief.out;
    }
    // Gemini has no stop payload, so its check ends with the brief.
    if (!r.stop_payload) continue;
    auto stop = run_hook(repo, r.hook_type, "stop_gate", *r.stop_payload, hooks);
    EXPECT_NE(stop.out.find(r.blocked), std::string::npos) << stop.out;
    EXPECT_NE(stop.out.find("change 'fix' is in the spec loop"), std::string::npos) << stop.out;
    if (!r.plan_mark) continue;
    // The approval comes in as the agent's own tool event; the two raw strings join into one JSON
    // object. Approval is the one unmet criterion the gate names for the spec stage, so the stop
    // after it is silent.
    auto approved =
        run_hook(repo, r.hook_type, "auto_mark_spec_approved",
                 R"({"session_id": "c0ffee-1", "hook_event_name": "PostToolUse", "tool_name": "ExitPlanMode",)"
                 R"( "tool_input": {"plan": "the plan"}, "tool_response": {"plan": "the plan"}})",
                 hooks);
    EXPECT_EQ(approved.exit_code, 0) << approved.err;
    EXPECT_EQ(run_hook(repo, r.hook_type, "stop_gate", *r.stop_payload, hooks).out, "");
  }
}

namespace json = murvel::json;
namespace paths = murvel::paths;
namespace text = murvel::text;

// The evidence the gate accepts is the evidence `ledger show --verify` lists:
// whatever the summary beside the ledger says, and whatever was edited in
// the ledger, the gate, the session brief, `loop status --json` and
// `loop report` give the answers of the records the plain reading lists.
namespace {

std::set<std::string> credited_in(const List& records) {
  std::set<std::string> kinds = murvel::ledger::credited_kinds(murvel::ledger::milestones(records));
  return kinds;
}

// The summary file as a mapping, to be forged.
Dict summary_of(const GitRepo& repo, const std::string& slug) {
  Value parsed = json::parse(murvel::testing::read_file(paths::ledger_summary(repo.root(), slug)));
  return parsed.as_dict();
}

void write_summary(const GitRepo& repo, const std::string& slug, const Dict& d) {
  murvel::testing::write_file(paths::ledger_summary(repo.root(), slug), json::compact(Value(d)));
}

// A pointer (offset, length and digest of the line) at the record of `slug`'s
// ledger whose kind is `kind`.
Value pointer_to(const GitRepo& repo, const std::string& slug, const std::string& kind) {
  // Walks the ledger by byte offset: with a first line of 40 bytes, the second starts at 41, past
  // the line feed. Length and digest cover the line without its line feed. The first match is
  // taken; without one the result is an empty Value.
  const std::string text = murvel::testing::read_file(paths::ledger_jsonl(repo.root(), slug));
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    Value rec = json::parse(line);
    if (rec.get("data") && rec.get("data")->get("kind") && *rec.get("data")->get("kind") == Value(kind))
      return Value(List{Value(static_cast<std::int64_t>(at)), Value(static_cast<std::int64_t>(line.size())),
                        Value(murvel::sha256::hex(line))});
    at = end + 1;
  }
  return Value();
}

}  // namespace

TEST(GateEvidence, AnswersAgreeWithTheVerifiedRecordsWhateverTheSummarySays) {
  const std::vector<std::string> kinds = {"spec-approved", "wave-verified", "review-round", "review-clean",
                                          "tests-run",     "dod-checked",   "released"};
  struct Case {
    std::string name;
    std::function<void(const GitRepo&)> spoil;
  };
  std::vector<Case> cases = {{"untouched", [](const GitRepo&) {}}};
  for (const std::string& kind : kinds) {
    // The pointer is real: offset, length and digest all match a line of this ledger. What differs
    // is the kind, so a reader that checked the digest but not the record's own kind would credit
    // milestones that were not recorded. For `tests-run` itself the pointer is right and `top` is
    // made up.
    cases.push_back({"forged " + kind + " pointing at the tests-run record", [kind](const GitRepo& r) {
                       Dict d = summary_of(r, "cz");
                       Dict kinds_map = d.get("kinds")->as_dict();
                       kinds_map.set(kind, Value(Dict{{"credited", Value(1)},
                                                      {"uncredited", Value(0)},
                                                      {"credit", pointer_to(r, "cz", "tests-run")},
                                                      {"top", Value(99)}}));
                       d.set("kinds", Value(std::move(kinds_map)));
                       write_summary(r, "cz", d);
                     }});
    // Offset 5 falls inside the first line and the digest is a row of 64 `a`s, so neither the
    // place nor the digest fits a record.
    cases.push_back({"forged " + kind + " pointing past the records", [kind](const GitRepo& r) {
                       Dict d = summary_of(r, "cz");
                       Dict kinds_map = d.get("kinds")->as_dict();
                       kinds_map.set(
                           kind, Value(Dict{{"credited", Value(1)},
                                            {"uncredited", Value(0)},
                                            {"credit", Value(List{Value(5), Value(40), Value(std::string(64, 'a'))})},
                                            {"top", Value(99)}}));
                       d.set("kinds", Value(std::move(kinds_map)));
                       write_summary(r, "cz", d);
                     }});
  }
  cases.push_back({"pointers at another slug's records", [](const GitRepo& r) {
                     Dict d = summary_of(r, "cz");
                     Dict kinds_map = d.get("kinds")->as_dict();
                     // These two kinds were marked only for the change `other`, so the offsets and
                     // digests are true of that ledger and must not count in this one.
                     for (const char* kind : {"review-clean", "dod-checked"})
                       kinds_map.set(kind, Value(Dict{{"credited", Value(1)},
                                                      {"uncredited", Value(0)},
                                                      {"credit", pointer_to(r, "other", kind)}}));
                     d.set("kinds", Value(std::move(kinds_map)));
                     write_summary(r, "cz", d);
                   }});
  cases.push_back({"another ledger's summary copied in", [](const GitRepo& r) {
                     stdfs::copy_file(paths::ledger_summary(r.root(), "other"), paths::ledger_summary(r.root(), "cz"),
                                      stdfs::copy_options::overwrite_existing);
                   }});
  cases.push_back({"another ledger's summary renamed to this slug", [](const GitRepo& r) {
                     Dict d = summary_of(r, "other");
                     d.set("slug", Value("cz"));
                     const Dict own = summary_of(r, "cz");
                     // With the slug and the `ledger` field both set to those of cz, these two
                     // fit; the kinds and pointers still describe the other ledger.
                     d.set("ledger", own.get_or_none("ledger"));
                     write_summary(r, "cz", d);
                   }});
  cases.push_back({"a record edited in the middle", [](const GitRepo& r) {
                     const stdfs::path ledger = paths::ledger_jsonl(r.root(), "cz");
                     std::string text = murvel::testing::read_file(ledger);
                     // Both quoted names are 14 bytes long, so the file size and the offsets of
                     // later lines don't change. The line still parses, now with a kind that no
                     // mark wrote for this change.
                     const std::size_t at = text.find("\"review-round\"");  // same size, another kind
                     text.replace(at, 14, "\"review-clean\"");
                     murvel::testing::write_file(ledger, text);
                   }});
  cases.push_back({"the first record damaged in place", [](const GitRepo& r) {
                     const stdfs::path ledger = paths::ledger_jsonl(r.root(), "cz");
                     std::string text = murvel::testing::read_file(ledger);
                     text[0] = 'X';  // size and closing bytes kept
                     murvel::testing::write_file(ledger, text);
                   }});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    murvel::testing::RunOptions options;
    options.cwd = repo.root();
    auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
      murvel::testing::RunOptions o = options;
      if (!input.empty()) o.input = input;
      return murvel::testing::run_murvel(args, o);
    };
    ASSERT_EQ(run({"loop", "start", "cz"}).exit_code, 0);
    // The commit stage is used because the gate then asks for milestones: dod-checked,
    // review-clean and tests-run. Of these, only tests-run is marked for cz here.
    ASSERT_EQ(run({"loop", "advance", "--slug", "cz", "--to", "commit"}).exit_code, 0);
    ASSERT_EQ(run({"ledger", "mark", "tests-run", "--slug", "cz", "--evidence", "exit=0"}).exit_code, 0);
    ASSERT_EQ(
        run({"ledger", "mark", "review-round", "--slug", "cz", "--round", "1", "--evidence", "result=clean"}).exit_code,
        0);
    for (const char* kind : {"review-clean", "dod-checked"})
      ASSERT_EQ(run({"ledger", "mark", kind, "--slug", "other"}).exit_code, 0);
    // Most of the cases edit this file, so it must exist before `spoil` runs.
    ASSERT_TRUE(stdfs::exists(paths::ledger_summary(repo.root(), "cz")));
    c.spoil(repo);

    // The expected answers are worked out from the records as they stand after the edit and not
    // written per case. An edit may change what is credited or break the chain; what is required
    // is that the views agree with this reading.
    const List records = murvel::ledger::read(repo.root(), "cz");
    const std::set<std::string> credited = credited_in(records);
    const murvel::ledger::ChainCheck chain = murvel::ledger::verify_chain(records);
    const auto show = run({"ledger", "show", "--slug", "cz", "--verify"});
    EXPECT_NE((show.out + show.err)
                  .find(chain.ok ? "chain verified (" + std::to_string(records.size()) + " records)"
                                 : "chain BROKEN at seq " + chain.first_bad_seq.to_text()),
              std::string::npos)
        << show.out << show.err;

    const auto gate = run({"loop", "gate", "--agent", "claude-code", "--slug", "cz"}, "{\"session_id\": \"s1\"}");
    std::vector<std::string> missing;
    for (const char* kind : {"dod-checked", "review-clean", "tests-run"})
      if (!credited.count(kind)) missing.push_back(kind);
    // A `released` record satisfies the stage whatever else is missing.
    if (missing.empty() || credited.count("released")) {
      EXPECT_EQ(gate.out, "");
    } else {
      const std::size_t from = gate.out.find("missing milestones: ");
      ASSERT_NE(from, std::string::npos) << gate.out;
      // Cuts out the list between its two fixed phrases, so a kind mentioned elsewhere in the
      // reason can't count. The loop checks both ways: each uncredited kind is listed and each
      // credited one isn't.
      const std::string listed = gate.out.substr(from, gate.out.find(" (record each", from) - from);
      for (const char* kind : {"dod-checked", "review-clean", "tests-run"})
        EXPECT_EQ(listed.find(kind) != std::string::npos, !credited.count(kind)) << kind << ": " << listed;
    }

    const Value status = json::parse(run({"loop", "status", "--json", "--slug", "cz"}).out);
    // The set iterates in name order, which is the order the command gives.
    List want_kinds;
    for (const std::string& k : credited) want_kinds.push_back(Value(k));
    EXPECT_EQ(*status.get("milestone_kinds"), Value(want_kinds));
    EXPECT_EQ(*status.get("records"), Value(static_cast<std::int64_t>(records.size())));

    const std::string brief = run({"loop", "status", "--slug", "cz"}).out;
    for (const char* kind : {"spec-approved", "review-clean", "tests-run", "dod-checked"}) {
      const bool ticked = brief.find(std::string(kind) + " \u2713") != std::string::npos;
      EXPECT_EQ(ticked, credited.count(kind) > 0) << kind << "\n" << brief;
    }

    const std::string report = run({"loop", "report", "--slug", "cz"}).out;
    // The search is case-sensitive, so "CLEAN" isn't found in "not yet clean".
    EXPECT_NE(report.find(credited.count("review-clean") ? "CLEAN" : "not yet clean"), std::string::npos) << report;
  }
}

// A damaged ledger is summarised as the plain reading reads it: after one
// whole pass the gate, the session brief, `loop status --json` and `loop
// report` answer from the summary, with the whole pass's answers, on every
// later call and after an append; and those are the answers of the records
// `ledger show --verify` lists.
TEST(GateEvidence, DamagedLedgersGetASummaryWithTheWholeReadsAnswers) {
  // Every line of the ledger, without its LF.
  auto lines_of = [](const std::string& text) {
    // A last line without a line feed is kept, and `joined` ends every line with one, so a ledger
    // taken apart and joined again is the same text unless a case changes it.
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return lines;
  };
  auto joined = [](const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  };
  struct Case {
    std::string name;
    std::function<std::string(const std::vector<std::string>&)> damage;  // the ledger's text, from its lines
  };
  // Indexes follow the marks made below: 0 spec-approved, 1 failed tests, 2 review round, 3 passed
  // tests, 4 dod-checked. The marks and these cases have to be changed together.
  const std::vector<Case> cases = {
      {"torn last line", [&](const std::vector<std::string>& l) { return joined(l) + "{\"seq\":9,\"event\":\"mil"; }},
      {"torn middle line",
       [&](std::vector<std::string> l) {
         l[2].resize(l[2].size() / 2);  // the review round, cut short
         return joined(l);
       }},
      {"record edited in the middle",
       [&](std::vector<std::string> l) {
         // Swaps one digit after the `exit` key, so the text keeps its length and the line still
         // parses, with a pass where a failure was recorded.
         const std::size_t at = l[1].find("\"exit\":");  // the failed test run now passed
         if (at != std::string::npos) l[1].replace(l[1].find('1', at), 1, "0");
         return joined(l);
       }},
      {"broken link (a record removed)",
       [&](std::vector<std::string> l) {
         l.erase(l.begin() + 3);  // the passed test run
         return joined(l);
       }},
      {"break other than LF inside a line",
       [&](std::vector<std::string> l) {
         l[4].insert(l[4].size() / 2, "\xe2\x80\xa8");  // U+2028 splits the dod-checked record in two
         return joined(l);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    murvel::testing::RunOptions options;
    options.cwd = repo.root();
    auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
      murvel::testing::RunOptions o = options;
      if (!input.empty()) o.input = input;
      return murvel::testing::run_murvel(args, o);
    };
    ASSERT_EQ(run({"loop", "start", "cz"}).exit_code, 0);
    ASSERT_EQ(run({"loop", "advance", "--slug", "cz", "--to", "commit"}).exit_code, 0);
    ASSERT_EQ(run({"ledger", "mark", "spec-approved", "--slug", "cz"}).exit_code, 0);
    ASSERT_EQ(run({"ledger", "mark", "tests-run", "--slug", "cz", "--evidence", "exit=1"}).exit_code, 0);
    ASSERT_EQ(run({"ledger", "mark", "review-round", "--slug", "cz", "--round", "1"}).exit_code, 0);
    ASSERT_EQ(run({"ledger", "mark", "tests-run", "--slug", "cz", "--evidence", "exit=0"}).exit_code, 0);
    ASSERT_EQ(run({"ledger", "mark", "dod-checked", "--slug", "cz"}).exit_code, 0);
    const stdfs::path ledger = paths::ledger_jsonl(repo.root(), "cz");
    const stdfs::path summary = paths::ledger_summary(repo.root(), "cz");
    const std::string text = c.damage(lines_of(murvel::testing::read_file(ledger)));
    // Guards the cases themselves: if an edit found nothing to change, the rest would pass on an
    // intact ledger and prove nothing.
    ASSERT_NE(text, murvel::testing::read_file(ledger));
    murvel::testing::write_file(ledger, text);
    // Without its summary the ledger has to be read whole on the next call, which is the pass the
    // later answers are compared with.
    stdfs::remove(summary);
    const std::string state = murvel::testing::read_file(paths::loop_yaml(repo.root(), "cz"));

    // What every view says, each gate call from the same loop state (the
    // gate counts its blocks).
    auto answers = [&] {
      // Restoring the state resets the block count. `answers` runs five times in this test, and
      // with a cap of three, blocks left over from earlier calls could make a later one yield,
      // giving another answer and adding a record to the ledger.
      murvel::testing::write_file(paths::loop_yaml(repo.root(), "cz"), state);
      std::vector<std::string> out;
      const auto gate = run({"loop", "gate", "--agent", "claude-code", "--slug", "cz"}, "{\"session_id\": \"s1\"}");
      out.push_back(gate.out + gate.err);
      out.push_back(run({"loop", "status", "--brief", "--slug", "cz"}).out);
      out.push_back(run({"loop", "status", "--json", "--slug", "cz"}).out);
      out.push_back(run({"loop", "status", "--slug", "cz"}).out);
      out.push_back(run({"loop", "report", "--slug", "cz"}).out);
      return out;
    };
    // The answers of the records the plain reading lists.
    auto expect_plain = [&](const std::vector<std::string>& got) {
      const List records = murvel::ledger::read(repo.root(), "cz");
      // Index 2 is the `--json` answer, by the order of the calls in `answers`.
      const Value status = json::parse(got[2]);
      List kinds;
      for (const std::string& k : credited_in(records)) kinds.push_back(Value(k));
      EXPECT_EQ(*status.get("milestone_kinds"), Value(kinds));
      EXPECT_EQ(*status.get("records"), Value(static_cast<std::int64_t>(records.size())));
      const murvel::ledger::ChainCheck chain = murvel::ledger::verify_chain(records);
      const auto show = run({"ledger", "show", "--slug", "cz", "--verify"});
      EXPECT_NE((show.out + show.err)
                    .find(chain.ok ? "chain verified" : "chain BROKEN at seq " + chain.first_bad_seq.to_text()),
                std::string::npos);
    };

    const std::vector<std::string> whole = answers();  // no summary: a whole pass, which writes one
    ASSERT_TRUE(stdfs::exists(summary));
    expect_plain(whole);
    for (int call = 2; call <= 3; ++call) {
      SCOPED_TRACE(call);
      EXPECT_EQ(answers(), whole);
      // Equal answers alone could come from another whole pass; this shows that the summary was
      // used.
      EXPECT_TRUE(murvel::ledger::credit_view(repo.root(), "cz").from_summary);
    }

    // An append to a damaged ledger must carry the summary forward rather than drop it. The new
    // kind also has to make the answers differ, so the comparison after it isn't between two
    // copies of the same output.
    ASSERT_EQ(run({"ledger", "mark", "review-clean", "--slug", "cz"}).exit_code, 0);
    EXPECT_TRUE(murvel::ledger::credit_view(repo.root(), "cz").from_summary);  // the append moved the summary on
    const std::vector<std::string> after = answers();
    EXPECT_NE(after, whole);
    expect_plain(after);
    stdfs::remove(summary);
    EXPECT_EQ(answers(), after);  // a whole pass agrees
  }
}

// A ledger whose lock stays busy past its bound gets no record written
// without it: `ledger mark` says so and exits 1; the Stop hook still answers
// and records its yield at a later turn end.
TEST(GateEvidence, ABusyLedgerLockWritesNothingAndTheHookStillAnswers) {
  GitRepo repo;
  murvel::testing::RunOptions options;
  options.cwd = repo.root();
  auto run = [&](const std::vector<std::string>& args, const std::string& input = "") {
    murvel::testing::RunOptions o = options;
    if (!input.empty()) o.input = input;
    return murvel::testing::run_murvel(args, o);
  };
  ASSERT_EQ(run({"loop", "start", "cz"}).exit_code, 0);
  ASSERT_EQ(run({"loop", "advance", "--slug", "cz", "--to", "commit"}).exit_code, 0);
  ASSERT_EQ(run({"ledger", "mark", "spec-approved", "--slug", "cz"}).exit_code, 0);
  const stdfs::path ledger = paths::ledger_jsonl(repo.root(), "cz");
  const std::string stop = "{\"session_id\": \"s1\"}";
  // Three blocks use up the cap, so the gate call made under the lock is the one that yields and
  // has a record to write.
  for (int i = 0; i < 3; ++i)
    ASSERT_NE(run({"loop", "gate", "--agent", "claude-code", "--slug", "cz"}, stop).out, "");  // blocks
  const std::string before = murvel::testing::read_file(ledger);
  {
    // Holds the ledger's lock until the end of the block. If it weren't acquired, the commands
    // below would meet no contention, hence the ASSERT.
    murvel::file_lock::Locked holder(ledger);
    ASSERT_TRUE(holder.acquired());
    const auto mark = run({"ledger", "mark", "tests-run", "--slug", "cz", "--evidence", "exit=0"});
    EXPECT_EQ(mark.exit_code, 1);
    EXPECT_NE(mark.err.find("nothing was recorded"), std::string::npos) << mark.err;
    // The hook differs from the mark: a record it can't write must not turn into a failed hook, so
    // it exits 0 and gives its silent answer.
    const auto gate = run({"loop", "gate", "--agent", "claude-code", "--slug", "cz"}, stop);
    EXPECT_EQ(gate.exit_code, 0);
    EXPECT_EQ(gate.out, "");  // the capped gate yields
    EXPECT_EQ(murvel::testing::read_file(ledger), before);
  }
  // The yield that couldn't be recorded is still owed. With the lock free, the next turn end
  // writes it, and the chain check shows that the busy spell left no break.
  EXPECT_EQ(run({"loop", "gate", "--agent", "claude-code", "--slug", "cz"}, stop).out, "");
  EXPECT_NE(murvel::testing::read_file(ledger).find("gate-yield"), std::string::npos);
  EXPECT_TRUE(murvel::ledger::verify_chain(murvel::ledger::read(repo.root(), "cz")).ok);
}
