// `murvel attention` through the built binary.
#include <gtest/gtest.h>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/services/attention_service.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::run_murvel;
using testing::RunOptions;

class Attention : public ::testing::Test {
 protected:
  // Leaving the input unset is not the same as passing "", which is how the hook cases hand the
  // command an empty stdin.
  RunOptions in_repo(std::optional<std::string> input = std::nullopt) {
    RunOptions o;
    o.cwd = repo.root();
    o.input = std::move(input);
    return o;
  }
  // Reads through the service in this process rather than through `attention show`, so a fault in
  // the show command cannot hide what was recorded.
  List records() { return attention_service::read(repo.root()); }
  GitRepo repo;
};

// A valid payload with no kind of its own; the cue test expects "permission" to be derived from
// it. In the fail-open cases it makes the agent or the folder the only thing wrong.
const char* kNotification =
    R"({"hook_event_name": "Notification", "message": "Claude needs your permission to use Bash", "session_id": "s-1"})";

// Whatever is wrong with the input, the hook form exits 0, prints nothing on either stream and
// records nothing, so it cannot disturb the agent that called it.
TEST_F(Attention, HookModeFailsOpen) {
  testing::TempDir outside;
  struct Case {
    const char* what;
    std::optional<std::string> input;
    std::vector<std::string> extra;
    bool in_repository;
  };
  const std::vector<Case> cases = {
      {"empty stdin", "", {"--agent", "claude-code"}, true},
      {"blank stdin", "  \n", {"--agent", "claude-code"}, true},
      {"array", "[1, 2]", {"--agent", "claude-code"}, true},
      {"not JSON", "{oops", {"--agent", "claude-code"}, true},
      {"not a notification", R"({"hook_event_name": "Stop", "message": "x"})", {"--agent", "claude-code"}, true},
      {"blank message", R"({"hook_event_name": "Notification", "message": "  "})", {"--agent", "claude-code"}, true},
      {"unknown agent", kNotification, {"--agent", "no-such-agent"}, true},
      {"no agent detected", kNotification, {}, true},
      {"outside a repository", kNotification, {"--agent", "claude-code"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {"attention", "record", "--from-hook"};
    argv.insert(argv.end(), c.extra.begin(), c.extra.end());
    RunOptions o = in_repo(c.input);
    // Only the working directory moves. records() still reads the fixture's repository, which must
    // stay empty in this case as well.
    if (!c.in_repository) o.cwd = outside.path();
    auto r = run_murvel(argv, o);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(records().empty());
  }
}

// A refused state folder: the command ends with the refusal and exit 1, the
// hook form with exit 0 and nothing on standard output. g++ splits the
// record writer into a hot and a cold part, and the refusal unwinds through
// the cold one: this runs the shipped binary, whose unwind tables must
// reach it.
TEST_F(Attention, ARefusedStateFolderIsAnErrorAndTheHookFailsOpen) {
  struct Case {
    const char* what;
    const char* refusal;
  } cases[] = {
      {"outside", "Refusing to write .murvel/state: .murvel/state is a symbolic link leading outside the repository"},
      {"broken", "Refusing to write .murvel/state: .murvel/state is a symbolic link that leads nowhere"},
      {"loop", "Refusing to write .murvel/state: .murvel/state is a symbolic link that leads nowhere"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    GitRepo fresh;
    testing::TempDir outside;
    const stdfs::path state = fresh.root() / ".murvel/state";
    // Only the parent is created, because the symbolic link itself has to take the name
    // .murvel/state.
    stdfs::create_directories(state.parent_path());
    const std::string kind = c.what;
    if (kind == "outside") stdfs::create_directory_symlink(outside.path(), state);
    if (kind == "broken") stdfs::create_symlink(outside / "missing", state);
    // The link's target is its own name, so resolving it never ends. The expected refusal is the
    // same as for a dangling link.
    if (kind == "loop") stdfs::create_symlink("state", state);
    RunOptions o;
    o.cwd = fresh.root();
    auto plain = run_murvel({"attention", "record", "--text", "hi"}, o);
    // A nonzero signal would mean the process was killed, as happens when an exception cannot be
    // unwound and the runtime aborts; the exit code alone would not tell that apart.
    EXPECT_EQ(plain.signal, 0) << plain.err;
    EXPECT_EQ(plain.exit_code, 1) << plain.err;
    EXPECT_NE(plain.err.find(c.refusal), std::string::npos) << plain.err;
    // The refusal has to arrive as its own error, not be caught by the generic handler for
    // unexpected failures.
    EXPECT_EQ(plain.err.find("unexpected failure"), std::string::npos) << plain.err;

    o.input = kNotification;
    auto hook = run_murvel({"attention", "record", "--from-hook", "--agent", "claude-code"}, o);
    EXPECT_EQ(hook.signal, 0) << hook.err;
    EXPECT_EQ(hook.exit_code, 0) << hook.err;
    EXPECT_EQ(hook.out, "");
    // For the outside link this shows that nothing was written through it, and for the broken one
    // that its missing target was not created.
    EXPECT_TRUE(stdfs::is_empty(outside.path()));
  }
}

TEST_F(Attention, HookRecordsTheMappedCue) {
  // --text is passed to show that it loses: the stored text below is the payload's message.
  auto r = run_murvel({"attention", "record", "--from-hook", "--agent", "claude-code", "--text", "ignored"},
                      in_repo(kNotification));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Here --kind is given and does win, giving "review". The numeric session_id checks that a value
  // of the wrong type does not lose the record.
  r = run_murvel({"attention", "record", "--from-hook", "--agent", "claude-code", "--kind", "review", "--json"},
                 in_repo(R"({"hook_event_name": "Notification", "message": "Done?", "session_id": 5})"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  List got = records();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(*got[0].get("kind"), Value("permission"));
  EXPECT_EQ(*got[0].get("text"), Value("Claude needs your permission to use Bash"));
  EXPECT_EQ(*got[0].get("agent"), Value("claude-code"));
  EXPECT_EQ(*got[0].get("session_id"), Value("s-1"));
  EXPECT_EQ(*got[1].get("kind"), Value("review"));
  // The number 5 may be dropped or turned into a string, but it must not be stored as a number.
  EXPECT_TRUE(got[1].get("session_id")->is_none() || got[1].get("session_id")->is_str());
  // With --json the command prints the record it has just stored, the second one, as records come
  // back oldest first. Without the flag the hook form printed nothing.
  EXPECT_EQ(json::parse(r.out), got[1]);
}

TEST_F(Attention, ManualRecordAndShow) {
  auto r = run_murvel({"attention", "show"}, in_repo());
  EXPECT_EQ(r.out, "  (no attention records)\n");
  r = run_murvel({"attention", "show", "--json"}, in_repo());
  // An empty list prints nothing at all in JSON form, while the plain form above prints a
  // placeholder line.
  EXPECT_EQ(r.out, "");

  r = run_murvel({"attention", "record"}, in_repo());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("--text is required (non-hook use)"), std::string::npos) << r.err;

  // Unlike the hook form, manual use accepts an unknown agent name. The text carries console
  // markup and a terminal escape sequence for the show checks below.
  r = run_murvel({"attention", "record", "--text", "Review [bold]PR\x1b[2J", "--agent", "nobody"}, in_repo());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "");
  List got = records();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0].get("kind"), Value("question"));
  EXPECT_EQ(*got[0].get("agent"), Value("nobody"));
  EXPECT_TRUE(got[0].get("session_id")->is_none());

  r = run_murvel({"attention", "show"}, in_repo());
  std::string created = got[0].get("created_at")->as_str();
  // Only the escape character is removed: "[bold]" and the remaining "[2J" print as plain text.
  // The time comes from the stored record because the test cannot know it beforehand.
  EXPECT_EQ(r.out, "  \u00b7 " + created + "  question  Review [bold]PR[2J\n");
  r = run_murvel({"attention", "show", "--json"}, in_repo());
  // Parsing the whole output as one value works because exactly one record exists. The escape
  // character survives here in escaped form, so the parsed record equals the stored one.
  EXPECT_EQ(json::parse(r.out), got[0]);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos);  // written as \u001b

  testing::TempDir outside;
  RunOptions o;
  o.cwd = outside.path();
  r = run_murvel({"attention", "show"}, o);
  // Outside a repository the manual form reports an error, where the hook form stays silent and
  // exits 0.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Not in a git repository"), std::string::npos);
}

}  // namespace
}  // namespace murvel
