// The first hour of a new user, with the built binary and no cloud: an agent
// wired by `setup`, a rule added with `rules add`, and the agent's own hook
// commands (as written into its settings) answering from that rule at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;

// The commands of the agent's PreToolUse rows for shell commands.
std::vector<std::string> shell_hook_commands(const testing::GitRepo& repo) {
  std::vector<std::string> out;
  Value settings = json::parse(repo.read(".claude/settings.json"));
  // A missing "hooks" or "PreToolUse" key yields an empty list, not a failure, so callers must
  // check that something was found.
  const Value* rows = settings.get("hooks") ? settings.get("hooks")->get("PreToolUse") : nullptr;
  if (!rows || !rows->is_list()) return out;
  for (const Value& row : rows->as_list()) {
    const Value* matcher = row.get("matcher");
    const Value* hooks = row.get("hooks");
    // Rows for other matchers are skipped; the text must equal "Bash" exactly.
    if (!matcher || matcher->str_or("") != "Bash" || !hooks || !hooks->is_list()) continue;
    for (const Value& hook : hooks->as_list()) {
      if (const Value* command = hook.get("command")) out.push_back(command->str_or(""));
    }
  }
  return out;
}

// What the agent receives from all its shell-command hooks for `command`.
std::string hook_answers(const testing::GitRepo& repo, const std::string& command) {
  // One payload, in the form the agent sends before a shell command, goes to the standard input of
  // each hook.
  const std::string payload = json::compact(Value(Dict{{"session_id", Value("s1")},
                                                       {"hook_event_name", Value("PreToolUse")},
                                                       {"tool_name", Value("Bash")},
                                                       {"tool_input", Value(Dict{{"command", Value(command)}})}}));
  std::string answers;
  for (const std::string& hook : shell_hook_commands(repo)) {
    process::Options options;
    options.pass_murvel_env = true;  // the test environment reaches murvel as a user's would
    options.cwd = repo.root().string();
    options.input = payload;
    // The built binary's directory comes first, so a hook that calls murvel by bare name gets this
    // build and not an installed one.
    options.env_set.emplace_back("PATH", stdfs::path(MURVEL_BINARY).parent_path().string() + ":/usr/bin:/bin");
    process::Result r = process::run({"sh", "-c", hook}, options);
    // A denial also exits with 0, because the decision travels in the output. EXPECT is used since
    // ASSERT cannot return from a function with a result.
    EXPECT_EQ(r.exit_code, 0) << hook;
    // Answers are joined, so an exact comparison by the caller also shows that no second hook
    // spoke.
    answers += r.out;
  }
  return answers;
}

TEST(FirstHour, LocalRulesReachTheAgentAndTheDoctorAgrees) {
  testing::GitRepo repo;
  // Made before setup runs, as the trace of an agent in this test's home directory.
  stdfs::create_directories(repo.home() / ".claude" / "projects");
  testing::RunOptions o;
  o.cwd = repo.root();

  auto setup = testing::run_murvel({"setup"}, o);
  ASSERT_EQ(setup.exit_code, 0) << setup.out << setup.err;
  // With no hooks, hook_answers would return "" and the check for an allowed push would pass
  // without testing anything.
  ASSERT_GE(shell_hook_commands(repo).size(), 1u) << setup.out;

  auto added = testing::run_murvel(
      {"rules", "add", "-t", "process", "-n", "No force push", "-d", "Never force-push shared branches",
       "--command-pattern", "git push (-f|--force)", "--enforcement", "block"},
      o);
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  // The pattern needs the flag right after "git push ", as it is here. The rule's name turns into
  // the id no-force-push, and "block" comes out as "deny".
  EXPECT_EQ(hook_answers(repo, "git push --force origin main"),
            "{\"hookSpecificOutput\": {\"hookEventName\": \"PreToolUse\", \"permissionDecision\": \"deny\", "
            "\"permissionDecisionReason\": \"murvel rule [no-force-push]: Never force-push shared branches\"}}\n");
  // A command that matches no rule gets no output at all, rather than an explicit permission.
  EXPECT_EQ(hook_answers(repo, "git push origin main"), "");

  ASSERT_EQ(testing::run_murvel({"rules", "add", "-t", "process", "-n", "Deploy check", "-d", "Confirm the deploy.",
                                 "--command-pattern", "\\bdeploy\\b", "--enforcement", "ask"},
                                o)
                .exit_code,
            0);
  // "make deploy" matches on the whole word, and the "ask" enforcement passes through under the
  // same name. The force-push rule stays silent, so one object is printed.
  EXPECT_EQ(hook_answers(repo, "make deploy"),
            "{\"hookSpecificOutput\": {\"hookEventName\": \"PreToolUse\", \"permissionDecision\": \"ask\", "
            "\"permissionDecisionReason\": \"murvel rule [deploy-check]: Confirm the deploy.\"}}\n");

  auto doctor = testing::run_murvel({"setup", "doctor"}, o);
  EXPECT_EQ(doctor.exit_code, 0) << doctor.out;
  EXPECT_NE(doctor.out.find("5/5 passed"), std::string::npos) << doctor.out;
  EXPECT_EQ(doctor.out.find("FAIL"), std::string::npos) << doctor.out;
  // The two are the rules added above, counted without any sync.
  EXPECT_NE(doctor.out.find("2 personal"), std::string::npos) << doctor.out;
}

}  // namespace
}  // namespace murvel
