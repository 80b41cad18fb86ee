/*
 * Exercises the loop service against throwaway repositories: who the session is, which change it
 * works on, the saved loop state, the summary and the stop gate. The session identity gives a
 * pointer key, the key names a pointer file, and that file names the change whose state and ledger
 * the other calls read. Tests set up these files through the service's own writers or as raw
 * damaged text, then read them back through the calls under test. Pointer age is the clock set
 * against the file's time, so a test that reads a fresh pointer under the fake clock must first
 * set that time.
 */
#include "murvel/services/loop.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/hook_rules.hpp"
#include "services/ledger_fixtures.hpp"

using namespace murvel;
using namespace murvel::testing;
using namespace std::string_view_literals;

namespace {

// Midday keeps the tests' small offsets inside one UTC day, while adding 12 * 3600 seconds lands
// exactly on the start of 2026-03-02, which the minting test needs.
constexpr double kNoon = 1772366400.0;  // 2026-03-01T12:00:00Z

// The order of the two variables matters: when both are set, FAKE_SID_A is the one taken, and the
// identity test relies on that.
std::shared_ptr<const agents::AgentAdapter> claude() {
  return std::make_shared<FakeAdapter>("claude-code", std::vector<std::string>{"FAKE_SID_A", "FAKE_SID_B"});
}

stdfs::path pointer(const LedgerRepo& repo, const std::string& key) { return paths::loop_pointer(repo.root(), key); }

// Pointer lifetimes run on file times: under a fake clock, give the pointers
// written so far the fake time.
void touch_pointers(const LedgerRepo& repo, double t) {
  // The iterator throws when the loop directory does not exist, so something must have been
  // written there before this is called. Names without the prefix keep their own times.
  for (const auto& entry : stdfs::directory_iterator(paths::loop_dir(repo.root())))
    if (text::starts_with(entry.path().filename().string(), ".active-")) set_mtime(entry.path(), t);
}

// Returns the message so that a test can compare the whole text. A call that does not throw gives
// "no error", which then shows up in the failed comparison; an exception of another type is not
// caught here and fails the test by itself.
std::string loop_error(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const murvel::loop::LoopError& e) {
    return e.what();
  }
  return "no error";
}

// The keys come in the Dict's own order, so comparing the result checks the order of the fields as
// well as their names.
std::vector<std::string> keys_of(const Dict& d) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : d) keys.push_back(k.as_str());
  return keys;
}

// The acceptance text is the same for each wave because the summary and gate tests that use this
// helper look at id and status only.
Dict wave(const std::string& id, const std::string& status) {
  return Dict{{"id", Value(id)}, {"status", Value(status)}, {"acceptance", "do it"}};
}

// Builds the state from nothing on each call, with no review or gate entry and with no waves
// unless they are passed. It goes to save directly, not through advance, so a stage that advance
// would refuse, such as "elsewhere", can be put in place.
void set_state(const LedgerRepo& repo, const std::string& slug, const std::string& loop, List waves = {}) {
  Dict state{{"slug", Value(slug)}, {"loop", Value(loop)}, {"waves", Value(std::move(waves))}};
  murvel::loop::save(repo.root(), slug, state);
}

}  // namespace

// ---- session identity and pointer keys -------------------------------------------------

TEST(LoopIdentity, IdentityFromArgumentsAndEnvironment) {
  LedgerRepo repo;
  ScopedAdapters adapters({claude()});
  using Id = std::optional<murvel::loop::SessionIdentity>;
  auto id = [](std::optional<std::string> agent, std::optional<std::string> sid) {
    return murvel::loop::session_identity({agent, sid});
  };
  EXPECT_FALSE(id(std::nullopt, "s1"));  // a session id without an agent gives no identity
  EXPECT_FALSE(id("claude-code", std::nullopt));
  {
    // Each variable stays set while a stronger one is added, so each new expectation shows the
    // newcomer winning over what was there. The order that results, strongest first, is
    // MURVEL_LOOP_SESSION_ID, the argument, MURVEL_SESSION_ID, FAKE_SID_A, FAKE_SID_B.
    ScopedEnv native("FAKE_SID_B", "  native-b  ");
    Id got = id("claude", std::nullopt);  // normalised, then the adapter's variables, stripped
    ASSERT_TRUE(got);
    EXPECT_EQ(got->agent, "claude-code");
    EXPECT_EQ(got->session_id, "native-b");
    ScopedEnv first("FAKE_SID_A", "native-a");
    EXPECT_EQ(id("claude-code", std::nullopt)->session_id, "native-a");
    EXPECT_EQ(id("claude-code", "arg")->session_id, "arg");
    ScopedEnv env_sid("MURVEL_SESSION_ID", "env-sid");
    EXPECT_EQ(id("claude-code", std::nullopt)->session_id, "env-sid");
    EXPECT_EQ(id("claude-code", "arg")->session_id, "arg");
    ScopedEnv loop_sid("MURVEL_LOOP_SESSION_ID", "loop-sid");
    EXPECT_EQ(id("claude-code", "arg")->session_id, "loop-sid");  // the desktop app's id wins
  }
  {
    // The agent from the environment is normalised as an argument is: "codex" becomes "codex-cli",
    // although the test sets up an adapter for claude-code only.
    ScopedEnv agent("MURVEL_AGENT", "codex");
    Id got = id(std::nullopt, "s1");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->agent, "codex-cli");
    EXPECT_EQ(id("", "s1")->agent, "codex-cli");  // an empty argument counts as not given
  }
}

TEST(LoopIdentity, PointerKeys) {
  LedgerRepo repo;
  ScopedAdapters adapters({claude()});
  // Each character that a key may not hold becomes one dash, and runs are not merged: "ab.c/d e"
  // gives "ab-c-d-e". A key of its own needs both agent and session id; with either one missing
  // the answer is the shared "default".
  EXPECT_EQ(murvel::loop::resolve_pointer_key("ab.c/d e", "claude-code"), "claude-code-ab-c-d-e");
  EXPECT_EQ(murvel::loop::resolve_pointer_key("s1"), "default");
  EXPECT_EQ(murvel::loop::resolve_pointer_key(std::nullopt, "claude-code"), "default");
  // Letters and digits outside ASCII are kept, so the accented letter and the Arabic digit stay.
  // The snowman takes three bytes in UTF-8 but gives a single dash, so the replacement works on
  // characters, not bytes.
  EXPECT_EQ(murvel::loop::resolve_pointer_key("caf\u00e9_\u0661\u2603", "claude-code"),
            "claude-code-caf\u00e9_\u0661-");
  // The limit of 128 bytes holds for the whole key, agent prefix included, not for the session id
  // alone.
  std::string key = murvel::loop::resolve_pointer_key(std::string(200, 'x'), "claude-code");
  EXPECT_EQ(key.size(), 128u);
  // The six characters of "../../" become six dashes after the one that joins agent and id, seven
  // in all. With no dot or slash left, the id cannot lead the pointer's path out of the loop
  // directory.
  EXPECT_EQ(murvel::loop::resolve_pointer_key("../../etc", "claude-code"), "claude-code-------etc");
}

// ---- pointers ---------------------------------------------------------------------------

TEST(LoopPointers, LifetimeIsMeasuredFromTheFileTime) {
  LedgerRepo repo;
  FakeClock clock(kNoon);
  murvel::loop::detail::write_pointer(repo.root(), "default", "alpha", std::nullopt);
  Value written = yaml::load(read_file(pointer(repo, "default")));
  EXPECT_EQ(typed(written),
            typed(Value(Dict{{"created_at", "2026-03-01T12:00:00Z"}, {"session_id", Value()}, {"slug", "alpha"}})));
  EXPECT_EQ(keys_of(written.as_dict()), (std::vector<std::string>{"created_at", "session_id", "slug"}));

  // The limit is 21600 seconds, six hours, and is inclusive: a pointer exactly that old still
  // counts, one second more and it is stale. The fake clock stands still, so the ages are exact.
  // The created_at inside the file says noon in both cases, which shows that the file time
  // decides.
  set_mtime(pointer(repo, "default"), kNoon - 21600);
  ASSERT_TRUE(murvel::loop::detail::read_pointer(repo.root(), "default"));
  set_mtime(pointer(repo, "default"), kNoon - 21601);
  EXPECT_FALSE(murvel::loop::detail::read_pointer(repo.root(), "default"));
  EXPECT_FALSE(stdfs::exists(pointer(repo, "default")));  // a stale pointer is deleted when read
}

// Unlike a stale pointer, one that cannot be understood is left on disk, so each case checks that
// it reads as absent and that the file is still there. Minting is switched off in the resolve
// calls; otherwise a new slug would be the answer and hide whether the damaged pointer had been
// passed over.
TEST(LoopPointers, InvalidPointersCountAsAbsentAndStay) {
  LedgerRepo repo;
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty slug", "slug: ''\n"}, {"list", "- slug\n"},
      {"broken yaml", "slug: [\n"}, {"path in slug", "slug: ../../outside\n"},
      {"number slug", "slug: 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(pointer(repo, "default"), c.content);
    EXPECT_FALSE(murvel::loop::detail::read_pointer(repo.root(), "default"));
    EXPECT_TRUE(stdfs::exists(pointer(repo, "default")));
    EXPECT_EQ(murvel::loop::resolve_slug(repo.root(), {.allow_mint = false}), std::nullopt);
  }
  // A FIFO in a pointer's place is damage too; reading it must not block.
  stdfs::remove(pointer(repo, "default"));
  // A plain open of a FIFO for reading waits until a writer comes, so a reader that does not guard
  // against it would hang the test rather than fail it. The regular file has to be removed first
  // because mkfifo fails when the name is taken. Clearing pointers below meets the same FIFO and
  // must also leave it in place.
  ASSERT_EQ(::mkfifo(pointer(repo, "default").c_str(), 0644), 0);
  EXPECT_FALSE(murvel::loop::detail::read_pointer(repo.root(), "default"));
  EXPECT_EQ(murvel::loop::resolve_slug(repo.root(), {.allow_mint = false}), std::nullopt);
  murvel::loop::clear_pointers_for_slug(repo.root(), "alpha");
  EXPECT_TRUE(stdfs::is_fifo(pointer(repo, "default")));
}

// Pointers are matched by the slug they hold, not by their file name: default and claude-code-s1
// both hold alpha and go, claude-code-s2 holds beta and stays, and the broken one holds no
// readable slug and stays. The loop state of alpha must outlive its pointers.
TEST(LoopPointers, ClearRemovesOnlyTheChangesPointers) {
  LedgerRepo repo;
  murvel::loop::clear_pointers_for_slug(repo.root(), "alpha");  // no loop directory: nothing to do
  murvel::loop::detail::write_pointer(repo.root(), "default", "alpha", std::nullopt);
  murvel::loop::detail::write_pointer(repo.root(), "claude-code-s1", "alpha", "s1");
  murvel::loop::detail::write_pointer(repo.root(), "claude-code-s2", "beta", "s2");
  write_file(pointer(repo, "broken"), "slug: [\n");
  set_mtime(pointer(repo, "claude-code-s1"), 1000);  // stale pointers go too
  set_state(repo, "alpha", "spec");
  murvel::loop::clear_pointers_for_slug(repo.root(), "alpha");
  EXPECT_FALSE(stdfs::exists(pointer(repo, "default")));
  EXPECT_FALSE(stdfs::exists(pointer(repo, "claude-code-s1")));
  EXPECT_TRUE(stdfs::exists(pointer(repo, "claude-code-s2")));
  EXPECT_TRUE(stdfs::exists(pointer(repo, "broken")));
  EXPECT_TRUE(murvel::loop::load(repo.root(), "alpha"));
}

// ---- change resolution ----------------------------------------------------------------------

TEST(LoopResolve, InteractiveResolutionOrder) {
  LedgerRepo repo;
  ScopedAdapters adapters({claude()});
  murvel::loop::ResolveOptions mine{.session_id = "s1", .agent = "claude-code", .allow_mint = false};

  // Minting is left on here, yet the given text comes back as it is: an explicit slug ends the
  // search before anything else is tried. An empty one, further down, counts as not given and the
  // search goes on.
  EXPECT_EQ(murvel::loop::resolve_slug(repo.root(), {.explicit_slug = "Not A Slug"}), "Not A Slug");  // unchecked
  EXPECT_EQ(murvel::loop::resolve_slug(repo.root(), mine), std::nullopt);

  // From here each step adds a stronger source and leaves the weaker ones in place. The only open
  // ledger answers first, the default pointer then wins over it, and the session's own pointer
  // wins over both.
  repo.write_chain("only", {milestone(kind_data("spec-approved"))});
  EXPECT_EQ(murvel::loop::resolve_slug(repo.root(), mine), "only");
  EXPECT_EQ(murvel::loop::resolve_slug(repo.root(), {.explicit_slug = "", .allow_mint = false}), "only");

  murvel::loop::detail::write_pointer(repo.root(), "default", "from-default", std::nullopt);
  EXPECT_EQ(murvel::loop::resolve_slug(repo.root(), mine), "from-default");
  murvel::loop::detail::write_pointer(repo.root(), "claude-code-s1", "from-session", "s1");
  EXPECT_EQ(murvel::loop::resolve_slug(repo.root(), mine), "from-session");

  // A stale session pointer is deleted and resolution goes on to the default.
  set_mtime(pointer(repo, "claude-code-s1"), clock::now() - 21601);
  EXPECT_EQ(murvel::loop::resolve_slug(repo.root(), mine), "from-default");
  EXPECT_FALSE(stdfs::exists(pointer(repo, "claude-code-s1")));
}

// Two ledgers are written on purpose: a single one would be taken as the answer, as the resolution
// test above shows, but two leave no clear choice, so only minting remains.
TEST(LoopResolve, MintsWhenNothingElseAnswers) {
  LedgerRepo repo;
  ScopedAdapters adapters({claude()});
  const std::string first = "adhoc-" + clock::utc_format(static_cast<std::time_t>(clock::now()), "%Y%m%d") + "-1";
  repo.write_chain("alpha", {milestone(kind_data("a"))});
  repo.write_chain("beta", {milestone(kind_data("a"))});

  EXPECT_EQ(murvel::loop::resolve_slug(repo.root(), {.session_id = "s1", .agent = "claude-code", .allow_mint = false}),
            std::nullopt);
  // With minting off, a search that finds nothing must also write nothing, not even the directory
  // that holds pointers.
  EXPECT_FALSE(stdfs::exists(paths::loop_dir(repo.root())));

  // Minting also binds the new slug to the session's pointer, so the next search by the same
  // session finds it. The pointer is read back under the key made of agent and session id.
  EXPECT_EQ(murvel::loop::resolve_slug(repo.root(), {.session_id = "s1", .agent = "claude-code"}), first);
  auto bound = murvel::loop::detail::read_pointer(repo.root(), "claude-code-s1");
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound->get("slug"sv), Value(first));
  EXPECT_EQ(*bound->get("session_id"sv), Value("s1"));

  // Without an identity the new slug is bound to the default pointer, with
  // the session id as the caller passed it (none).
  {
    ScopedEnv sid("MURVEL_SESSION_ID", "env-only");
    // The same slug is minted a second time because binding a pointer does not take the number: no
    // ledger and no change directory exist for it yet. MURVEL_SESSION_ID gives no identity without
    // an agent, so the default pointer is written, and the id from the environment is not stored
    // in it.
    EXPECT_EQ(murvel::loop::resolve_slug(repo.root(), {.explicit_slug = std::nullopt}), first);
  }
  auto def = murvel::loop::detail::read_pointer(repo.root(), "default");
  ASSERT_TRUE(def);
  EXPECT_TRUE(def->get("session_id"sv)->is_none());
}

TEST(LoopResolve, MintingSkipsSlugsInFlightOrWithALedger) {
  LedgerRepo repo;
  FakeClock clock(kNoon);
  // A number is taken either by a directory among the changes or by a ledger, even one with a
  // sealed milestone. Number 1 falls to the first rule and number 2 to the second, so 3 is the
  // first one free.
  stdfs::create_directories(paths::changes_dir(repo.root()) / "adhoc-20260301-1");
  repo.write_chain("adhoc-20260301-2", {milestone(kind_data("sealed"))});
  EXPECT_EQ(murvel::loop::mint_adhoc_slug(repo.root()), "adhoc-20260301-3");
  clock.set(kNoon + 12 * 3600);  // just after midnight UTC
  EXPECT_EQ(murvel::loop::mint_adhoc_slug(repo.root()), "adhoc-20260302-1");
  // Number 1 is still held by its directory, so the answer is 2: the search takes the lowest free
  // number, not one above the highest used.
  stdfs::remove(repo.ledger("adhoc-20260301-2"));  // archived: free again
  clock.set(kNoon);
  EXPECT_EQ(murvel::loop::mint_adhoc_slug(repo.root()), "adhoc-20260301-2");
}

// A hook must not act on a change that merely looks likely. The single ledger and the default
// pointer, either of which would answer in interactive resolution, are both present here and both
// passed over; what counts is an explicit slug or the pointer of this very session.
TEST(LoopResolve, HookResolutionIsExactOnly) {
  LedgerRepo repo;
  ScopedAdapters adapters({claude()});
  repo.write_chain("only", {milestone(kind_data("a"))});
  murvel::loop::detail::write_pointer(repo.root(), "default", "from-default", std::nullopt);
  EXPECT_EQ(murvel::loop::resolve_session_slug(repo.root(), {.session_id = "s1", .agent = "claude-code"}),
            std::nullopt);
  EXPECT_EQ(murvel::loop::resolve_session_slug(repo.root(), {.session_id = "s1"}), std::nullopt);
  EXPECT_EQ(murvel::loop::resolve_session_slug(repo.root(), {.explicit_slug = "given"}), "given");

  murvel::loop::detail::write_pointer(repo.root(), "claude-code-s1", "bound", "s1");
  EXPECT_EQ(murvel::loop::resolve_session_slug(repo.root(), {.session_id = "s1", .agent = "claude"}), "bound");
  // The variable replaces the id "s1", so the key becomes claude-code-other. No such pointer
  // exists, and the one bound to s1 must not be used in its place.
  ScopedEnv loop_sid("MURVEL_LOOP_SESSION_ID", "other");
  EXPECT_EQ(murvel::loop::resolve_session_slug(repo.root(), {.session_id = "s1", .agent = "claude-code"}),
            std::nullopt);
}

// ---- loop state ----------------------------------------------------------------------------

TEST(LoopState, StartCreatesThenKeepsTheState) {
  LedgerRepo repo;
  ScopedAdapters adapters({claude()});
  FakeClock clock(kNoon);
  // The agent is given by its short name, yet the pointer is read back below under claude-code-s1,
  // so start has to normalise the agent before it makes the key.
  Dict state = murvel::loop::start(repo.root(), "fix-login", {.session_id = "s1", .agent = "claude"});
  EXPECT_EQ(keys_of(state), (std::vector<std::string>{"slug", "loop", "waves", "review", "updated_at"}));
  EXPECT_EQ(typed(*state.get("review"sv)), typed(Value(Dict{{"round", 0}, {"clean", false}})));
  EXPECT_EQ(typed(*state.get("updated_at"sv)), typed(Value("2026-03-01T12:00:00Z")));
  std::optional<Dict> loaded = murvel::loop::load(repo.root(), "fix-login");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(typed(Value(*loaded)), typed(Value(state)));
  EXPECT_EQ(keys_of(*loaded), keys_of(state));
  touch_pointers(repo, kNoon);
  auto bound = murvel::loop::detail::read_pointer(repo.root(), "claude-code-s1");
  ASSERT_TRUE(bound);
  EXPECT_EQ(*bound->get("slug"sv), Value("fix-login"));

  // A new state begins at "spec", so moving to "implement" makes a difference visible: the second
  // start must keep the saved stage and only bring updated_at forward to the clock, now 60 seconds
  // later.
  murvel::loop::advance(repo.root(), "fix-login", {.to = "implement"});
  clock.set(kNoon + 60);
  Dict again = murvel::loop::start(repo.root(), "fix-login");  // no identity: the default pointer
  EXPECT_EQ(typed(*again.get("loop"sv)), typed(Value("implement")));
  EXPECT_EQ(typed(*again.get("updated_at"sv)), typed(Value("2026-03-01T12:01:00Z")));
  touch_pointers(repo, kNoon);
  EXPECT_EQ(*murvel::loop::detail::read_pointer(repo.root(), "default")->get("slug"sv), Value("fix-login"));

  for (std::string bad : {"Fix Login", "../x", ""}) {
    EXPECT_EQ(loop_error([&] { murvel::loop::start(repo.root(), bad); }), "invalid slug: " + text::quoted(bad));
  }
  // The loop above builds its expected text with text::quoted and would agree with any style of
  // quoting; this literal message pins the style down.
  EXPECT_EQ(loop_error([&] { murvel::loop::start(repo.root(), "My Change"); }), "invalid slug: 'My Change'");
  EXPECT_FALSE(stdfs::exists(paths::loop_dir(repo.root()) / "My Change.yaml"));
}

// The note looks like a date and the flag like a YAML boolean, so both must be written in a form
// that reads back as text. The acceptance string mixes a colon, a hash sign and both kinds of
// quotes for the same reason.
TEST(LoopState, RoundTripKeepsOrderTypesAndText) {
  LedgerRepo repo;
  Dict state{
      {"slug", "rt"},
      {"loop", "review"},
      {"waves", Value(List{Value(Dict{
                    {"id", "W1-T1"}, {"status", "verified"}, {"acceptance", "caf\u00e9: yes # no, 'quoted' \"x\""}})})},
      {"review", Value(Dict{{"round", 2}, {"clean", false}})},
      {"gate", Value(Dict{{"loop", "review"}, {"fired", 1}, {"yielded", true}})},
      {"note", "2026-03-01"},
      {"flag", "yes"},
      {"empty", Value(List{})},
      {"nothing", Value()}};
  // save puts updated_at into the Dict it is handed, not only into the file: the state above lacks
  // that key, yet the loaded copy has it and must still match the state key for key.
  murvel::loop::save(repo.root(), "rt", state);
  std::string text = read_file(paths::loop_yaml(repo.root(), "rt"));
  EXPECT_TRUE(text::valid_utf8(text));
  EXPECT_EQ(text.find("\u00e9"), std::string::npos) << "non-ASCII is escaped";
  std::optional<Dict> loaded = murvel::loop::load(repo.root(), "rt");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(keys_of(*loaded), keys_of(state));
  EXPECT_EQ(typed(Value(*loaded)), typed(Value(state)));
  EXPECT_TRUE(loaded->get("note"sv)->is_str());
  EXPECT_TRUE(loaded->get("flag"sv)->is_str());
  EXPECT_TRUE(loaded->get("updated_at"sv)->is_str());
}

// The contents are, in turn, a list, a bare scalar, nothing, broken YAML and bytes that are not
// UTF-8. Each must load as no state, make advance refuse, and let start put a new state at "spec"
// in its place. As start leaves a good file behind, the bad one is written anew in each round.
TEST(LoopState, CorruptStatesReadAsMissing) {
  LedgerRepo repo;
  for (std::string content : {"- a\n- b\n", "just text\n", "", "slug: [\n", "\xff\xfe: x\n"}) {
    SCOPED_TRACE(content);
    write_file(paths::loop_yaml(repo.root(), "bad"), content);
    EXPECT_FALSE(murvel::loop::load(repo.root(), "bad"));
    EXPECT_EQ(loop_error([&] { murvel::loop::advance(repo.root(), "bad", {.to = "review"}); }),
              "no loop state for 'bad' \u2014 run `murvel loop start bad` first");
    const Dict started = murvel::loop::start(repo.root(), "bad");
    EXPECT_EQ(*started.get("loop"sv), Value("spec"));
  }
  // A slug that is not valid is an error by the caller, so it throws instead of reading as a
  // missing state.
  EXPECT_THROW(murvel::loop::load(repo.root(), "../escape"), murvel::loop::LoopError);
  ASSERT_EQ(::mkfifo(paths::loop_yaml(repo.root(), "fifo").c_str(), 0644), 0);
  EXPECT_FALSE(murvel::loop::load(repo.root(), "fifo")) << "a FIFO reads as a corrupt state, without blocking";
}

TEST(LoopState, AdvanceChecksEverythingBeforeWriting) {
  LedgerRepo repo;
  TempDir dir;
  write_file(dir / "tasks.md", "- [ ] **W1-T1** first\n- [x] **W1-T2** second\n");
  write_file(dir / "empty.md", "# nothing here\n* **W1-T1** star bullet\n");
  murvel::loop::start(repo.root(), "adv");
  Dict st = *murvel::loop::load(repo.root(), "adv");
  // The gate entry is there to be dropped: a refused advance must leave it alone, while one that
  // succeeds removes it, even when it changes just the waves and not the stage.
  st.set("gate"sv, Value(Dict{{"loop", "spec"}, {"fired", 2}, {"yielded", true}}));
  murvel::loop::save(repo.root(), "adv", st);
  // The refused calls below pair a bad stage with good waves, then a good stage with a file that
  // has no waves. Saving either half before checking the other would change these bytes.
  std::string before = read_file(paths::loop_yaml(repo.root(), "adv"));

  EXPECT_EQ(
      loop_error([&] { murvel::loop::advance(repo.root(), "adv", {.to = "done", .waves_from = dir / "tasks.md"}); }),
      "unknown loop 'done' (valid: spec, implement, review, commit)");
  EXPECT_EQ(
      loop_error([&] { murvel::loop::advance(repo.root(), "adv", {.to = "review", .waves_from = dir / "empty.md"}); }),
      "no wave tasks found in " + (dir / "empty.md").string());
  EXPECT_EQ(loop_error([&] { murvel::loop::advance(repo.root(), "adv", {.waves_from = dir / "missing.md"}); }),
            "no wave tasks found in " + (dir / "missing.md").string());
  EXPECT_EQ(read_file(paths::loop_yaml(repo.root(), "adv")), before);

  Dict s = murvel::loop::advance(repo.root(), "adv", {.waves_from = dir / "tasks.md"});
  EXPECT_EQ(typed(*s.get("loop"sv)), typed(Value("spec")));
  EXPECT_FALSE(s.contains("gate"sv));
  EXPECT_EQ(s.get("waves"sv)->as_list().size(), 2u);
  // Only the stage is given, so the two waves taken from the file by the call before must still be
  // there.
  s = murvel::loop::advance(repo.root(), "adv", {.to = "commit"});
  EXPECT_EQ(typed(*s.get("loop"sv)), typed(Value("commit")));
  EXPECT_EQ(s.get("waves"sv)->as_list().size(), 2u);
  EXPECT_EQ(typed(Value(*murvel::loop::load(repo.root(), "adv"))), typed(Value(s)));
}

TEST(LoopState, WaveLines) {
  TempDir dir;
  // A cut after 118, 119 or 120 characters leaves the letters and at most two spaces. The expected
  // text is exactly the 118 letters, so what remains after the cut must be trimmed too.
  std::string long_desc = std::string(118, 'a') + "  tail that is cut";
  write_file(dir / "tasks.md",
             "# Tasks\n"
             "- [X] **W1-T1** capital box\n"
             "- [ ] **W1-T2** done \u2705 by mark\n"
             "- \u274C **W1-T3** cross mark only\n"
             "  - \u2B1C **W2-T3 (note)** indented with a note\n"
             "- [x] **W2-T1**   " +
                 long_desc +
                 "\n"
                 "-**W3-T1**tight\r\n"
                 "- **W3-T1** same id again\n"
                 "* [x] **W9-T9** star bullet\n"
                 "- [x] **w1-t1** lower case\n"
                 "- [x] W1-T1 no stars\n");
  // A ticked box, in either case, or a check mark in the text makes a wave verified; a cross or an
  // empty square leaves it pending. A note inside the bold part is dropped from the id, spaces
  // around the bold part are optional, and the carriage return does not reach the text. A repeated
  // id gives a second entry. Star bullets, lower-case ids and ids without bold are passed over.
  List waves = murvel::loop::parse_waves_from_tasks(dir / "tasks.md");
  std::vector<std::tuple<std::string, std::string, std::string>> got;
  for (const Value& w : waves) {
    EXPECT_EQ(keys_of(w.as_dict()), (std::vector<std::string>{"id", "status", "acceptance"}));
    got.emplace_back(w.get("id")->as_str(), w.get("status")->as_str(), w.get("acceptance")->as_str());
  }
  std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {"W1-T1", "verified", "capital box"},         {"W1-T2", "verified", "done \u2705 by mark"},
      {"W1-T3", "pending", "cross mark only"},      {"W2-T3", "pending", "indented with a note"},
      {"W2-T1", "verified", std::string(118, 'a')}, {"W3-T1", "pending", "tight"},
      {"W3-T1", "pending", "same id again"},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(murvel::loop::parse_waves_from_tasks(dir / "absent.md").empty());
}

// ---- status summary ------------------------------------------------------------------------

TEST(LoopSummary, EmptyAndLedgerOnly) {
  LedgerRepo repo;
  murvel::loop::StatusSummary empty = murvel::loop::status_summary(repo.root(), "nothing");
  // The order of the keys is checked apart from the values. With neither state nor ledger the
  // review entry is still a full mapping, round 0 and not clean, so a reader need not handle its
  // absence.
  Dict d = empty.to_dict();
  EXPECT_EQ(keys_of(d), (std::vector<std::string>{"slug", "loop", "milestone_kinds", "milestones", "records", "head",
                                                  "last_record_ts", "last_session_id", "waves_total", "waves_verified",
                                                  "next_wave", "review", "last_test", "test_runs"}));
  EXPECT_EQ(typed(Value(d)), typed(Value(Dict{{"slug", "nothing"},
                                              {"loop", Value()},
                                              {"milestone_kinds", Value(List{})},
                                              {"milestones", Value(List{})},
                                              {"records", 0},
                                              {"head", Value()},
                                              {"last_record_ts", Value()},
                                              {"last_session_id", Value()},
                                              {"waves_total", 0},
                                              {"waves_verified", 0},
                                              {"next_wave", Value()},
                                              {"review", Value(Dict{{"round", 0}, {"clean", false}})},
                                              {"last_test", Value()},
                                              {"test_runs", 0}})));

  Dict event{{"event", "tool_event"},
             {"session_id", "sess-9"},
             {"ts", "2026-03-02T00:00:00Z"},
             {"data", Value(Dict{{"kind", "gate-yield"}})}};
  // Two records but one milestone: the tool event has a kind in its data, yet it is not counted as
  // a milestone. Being last, it still supplies the head, the time and the session id.
  repo.write_chain("led", {milestone(kind_data("spec-approved")), event});
  murvel::loop::StatusSummary s = murvel::loop::status_summary(repo.root(), "led");
  List records = murvel::ledger::read(repo.root(), "led");
  EXPECT_TRUE(s.loop.is_none());
  EXPECT_EQ(s.records, 2);
  EXPECT_EQ(s.milestones.size(), 1u);
  EXPECT_EQ(s.head, *records[1].get("hash"));
  EXPECT_EQ(typed(s.last_record_ts), typed(Value("2026-03-02T00:00:00Z")));
  EXPECT_EQ(typed(s.last_session_id), typed(Value("sess-9")));
  EXPECT_EQ(s.waves_total, 0);
}

TEST(LoopSummary, CountsFromLedgerAndWaves) {
  LedgerRepo repo;
  Dict failing{{"kind", "tests-run"}, {"evidence", Value(Dict{{"exit", 1}})}};
  Dict passing{{"kind", "tests-run"}, {"evidence", Value(Dict{{"exit", 0}})}};
  // The failing run comes after the passing one, and the rounds are recorded as 1, 3, 2. A summary
  // that simply took the latest record would report the failed run and round 2; the right answers
  // are the run at seq 1 and round 3.
  repo.write_chain("c",
                   {milestone(passing), milestone(failing), milestone(Dict{{"kind", "review-round"}, {"round", 1}}),
                    milestone(Dict{{"kind", "review-round"}, {"round", 3}}),
                    milestone(Dict{{"kind", "review-round"}, {"round", 2}}), milestone(kind_data("review-clean"))});
  set_state(repo, "c", "review",
            List{Value(wave("W1-T1", "pending")), Value(wave("W1-T2", "verified")), Value(wave("W2-T1", "pending"))});
  murvel::loop::StatusSummary s = murvel::loop::status_summary(repo.root(), "c");
  EXPECT_EQ(typed(s.loop), typed(Value("review")));
  EXPECT_EQ(s.test_runs, 1);
  EXPECT_EQ(typed(*s.last_test.get("seq")), typed(Value(1)));  // the earlier, credited run
  EXPECT_EQ(typed(s.review_round), typed(Value(3)));
  EXPECT_TRUE(s.review_clean);
  EXPECT_EQ(s.milestone_kinds, (std::set<std::string>{"review-clean", "review-round", "tests-run"}));
  EXPECT_EQ(s.waves_total, 3);
  EXPECT_EQ(s.waves_verified, 1);
  EXPECT_EQ(typed(s.next_wave), typed(Value("W1-T1")));
  const Dict record = s.to_dict();
  EXPECT_EQ(typed(*record.get("milestone_kinds"sv)),
            typed(Value(List{Value("review-clean"), Value("review-round"), Value("tests-run")})));

  set_state(repo, "c", "review", List{Value(wave("W1-T1", "verified"))});
  s = murvel::loop::status_summary(repo.root(), "c");
  EXPECT_TRUE(s.next_wave.is_none());
  EXPECT_EQ(s.waves_verified, s.waves_total);

  repo.write_chain("r0", {milestone(kind_data("review-round"))});
  EXPECT_EQ(typed(murvel::loop::status_summary(repo.root(), "r0").review_round), typed(Value(0)));

  // Hand-edited shapes that the summary cannot read fail loudly.
  set_state(repo, "c", "review", List{Value("W1-T1")});
  EXPECT_ANY_THROW(murvel::loop::status_summary(repo.root(), "c"));
  // This wave is a mapping but has no id, which must fail just as the bare string before it does.
  set_state(repo, "c", "review", List{Value(Dict{{"status", "pending"}})});
  EXPECT_ANY_THROW(murvel::loop::status_summary(repo.root(), "c"));
}

// ---- stop-gate criteria ------------------------------------------------------------------------

TEST(LoopGate, CriteriaPerStage) {
  LedgerRepo repo;
  const std::string spec_text =
      "spec not approved \u2014 present the spec to the human; on approval it is recorded (`murvel ledger mark "
      "spec-approved --ref <spec>` if not auto-marked)";
  auto unmet = [&](const std::string& slug) { return murvel::loop::evaluate_gate(repo.root(), slug).unmet; };
  using Texts = std::vector<std::string>;

  set_state(repo, "g", "spec");
  EXPECT_EQ(unmet("g"), Texts{spec_text});
  // Approval is read from the ledger, so the stage is satisfied without any change to the saved
  // state.
  murvel::ledger::mark_milestone(repo.root(), "g", "spec-approved", {.agent = "me"});
  EXPECT_EQ(unmet("g"), Texts{});

  set_state(repo, "g", "implement");
  EXPECT_EQ(unmet("g"), Texts{});  // no waves at all
  // Any status other than "verified" holds the gate, an unfamiliar one such as "unknown" included,
  // and the ids are listed in the order of the waves.
  set_state(repo, "g", "implement",
            List{Value(wave("W1-T1", "verified")), Value(wave("W1-T2", "pending")), Value(wave("W2-T1", "unknown"))});
  EXPECT_EQ(unmet("g"), Texts{"waves not verified: W1-T2, W2-T1 \u2014 finish each and record `murvel ledger mark "
                              "wave-verified --evidence wave=<id>`"});

  set_state(repo, "g", "review");
  auto review_text = [](int round) {
    return "review not clean (round " + std::to_string(round) +
           ") \u2014 run another fresh-eyes round, then `murvel ledger mark review-round --round <N> --evidence "
           "result=<clean|not-clean>` and `murvel ledger mark review-clean` when clean";
  };
  EXPECT_EQ(unmet("g"), Texts{review_text(0)});
  // Rounds 1 to 4 leave the criterion unmet, with the text naming the latest round. From round 5
  // on the cap applies: nothing is listed as unmet although no review came out clean, and capped
  // tells the caller why.
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE(round);
    murvel::ledger::mark_milestone(repo.root(), "g", "review-round", {.round = round, .agent = "me"});
    murvel::loop::GateResult r = murvel::loop::evaluate_gate(repo.root(), "g");
    EXPECT_EQ(r.loop, Value("review"));
    EXPECT_EQ(r.capped, round >= 5);
    EXPECT_EQ(r.unmet, round >= 5 ? Texts{} : Texts{review_text(round)});
  }
  EXPECT_EQ(typed(Value(murvel::loop::evaluate_gate(repo.root(), "g").to_dict())),
            typed(Value(Dict{{"loop", "review"}, {"unmet", Value(List{})}, {"capped", true}})));
  // Once the review is clean the criterion is truly met, so the result is no longer reported as
  // capped even with six rounds on record.
  murvel::ledger::mark_milestone(repo.root(), "g", "review-clean", {.agent = "me"});
  EXPECT_FALSE(murvel::loop::evaluate_gate(repo.root(), "g").capped);

  // A stage that the gate does not know has no criteria and so holds nothing back.
  set_state(repo, "g", "elsewhere");
  EXPECT_EQ(unmet("g"), Texts{});
  murvel::loop::GateResult none = murvel::loop::evaluate_gate(repo.root(), "no-state");
  EXPECT_TRUE(none.loop.is_none());
  EXPECT_TRUE(none.unmet.empty());
}

TEST(LoopGate, CommitStageNamesMissingAndUncreditedMilestones) {
  LedgerRepo repo;
  set_state(repo, "c", "commit");
  EXPECT_EQ(murvel::loop::evaluate_gate(repo.root(), "c", "ad-hoc").unmet,
            std::vector<std::string>{"commit loop incomplete \u2014 missing milestones: tests-run, dod-checked (record "
                                     "each via `murvel ledger mark <kind>` once genuinely done)"});

  murvel::ledger::mark_milestone(repo.root(), "c", "dod-checked", {.agent = "me"});
  // Neither of these two runs earns credit: the first has exit code 2, the second no evidence at
  // all. The message must count both and still list tests-run as missing, while dod-checked,
  // recorded just before, drops out of the list.
  murvel::ledger::mark_milestone(repo.root(), "c", "tests-run", {.evidence = Value(Dict{{"exit", 2}}), .agent = "me"});
  murvel::ledger::mark_milestone(repo.root(), "c", "tests-run", {.agent = "me", .provenance = "harness"});
  EXPECT_EQ(murvel::loop::evaluate_gate(repo.root(), "c").unmet,
            std::vector<std::string>{
                "commit loop incomplete \u2014 missing milestones: tests-run (recorded 2x but not credited: it was "
                "auto-marked by a hook that guessed from the command text, which murvel no longer treats as "
                "evidence), review-clean (record each via `murvel ledger mark <kind>` once genuinely done)"});

  // One credited run is enough; the two uncredited ones stay in the ledger and no longer matter.
  murvel::ledger::mark_milestone(repo.root(), "c", "tests-run", {.evidence = Value(Dict{{"exit", 0}}), .agent = "me"});
  murvel::ledger::mark_milestone(repo.root(), "c", "review-clean", {.agent = "me"});
  EXPECT_TRUE(murvel::loop::evaluate_gate(repo.root(), "c").unmet.empty());
}

// The ledger and the pending wave leave something open at each stage, and six rounds would cap the
// review. The release must clear all four stages, and capped must stay false because it is the
// release, not the cap, that lets the session go.
TEST(LoopGate, ReleaseOverridesEveryStage) {
  LedgerRepo repo;
  for (int round = 1; round <= 6; ++round)
    murvel::ledger::mark_milestone(repo.root(), "r", "review-round", {.round = round});
  murvel::ledger::mark_milestone(repo.root(), "r", "released", {.evidence = Value(Dict{{"released_by", "me"}})});
  for (const char* stage : {"spec", "implement", "review", "commit"}) {
    SCOPED_TRACE(stage);
    set_state(repo, "r", stage, List{Value(wave("W1-T1", "pending"))});
    murvel::loop::GateResult r = murvel::loop::evaluate_gate(repo.root(), "r");
    EXPECT_TRUE(r.unmet.empty());
    EXPECT_FALSE(r.capped);
  }
}

TEST(LoopGate, RequiredMilestonesFromProcessRules) {
  LedgerRepo repo;
  using Kinds = std::vector<std::string>;
  EXPECT_EQ(murvel::loop::required_milestones(repo.root(), "ad-hoc"), (Kinds{"tests-run", "dod-checked"}));
  EXPECT_EQ(murvel::loop::required_milestones(repo.root()), (Kinds{"tests-run", "dod-checked", "review-clean"}));
  EXPECT_EQ(murvel::loop::required_milestones(repo.root(), "spec"),
            (Kinds{"tests-run", "dod-checked", "review-clean"}));

  // The order in each expected list counts. Kinds gathered from rules come out sorted, so
  // dod-checked precedes tests-run, while the built-in list begins with tests-run. A kind that is
  // not recognised, such as "shipped", is left out, the status is compared without regard to case,
  // and when no rule yields a usable kind the built-in list applies.
  struct Case {
    const char* what;
    std::string rules;
    Kinds want;  // for provenance type "spec"
  } cases[] = {
      {"union, sorted",
       "process:\n  a: {required_milestones: [tests-run]}\n  b: {status: Active, required_milestones: [dod-checked]}\n",
       {"dod-checked", "tests-run"}},
      {"one kind narrows the set", "process:\n  a: {required_milestones: [tests-run, shipped]}\n", {"tests-run"}},
      {"inactive rules",
       "process:\n  a: {status: Deprecated, required_milestones: [tests-run]}\n"
       "  b: {status: SUPERSEDED, required_milestones: [dod-checked]}\n"
       "  c: {status: rejected, required_milestones: [sealed]}\n",
       {"tests-run", "dod-checked", "review-clean"}},
      {"text instead of list",
       "process:\n  a: {required_milestones: tests-run}\n",
       {"tests-run", "dod-checked", "review-clean"}},
      {"process as list",
       "process:\n  - required_milestones: [tests-run]\n",
       {"tests-run", "dod-checked", "review-clean"}},
      {"broken yaml", "process: [\n", {"tests-run", "dod-checked", "review-clean"}},
      {"empty file", "", {"tests-run", "dod-checked", "review-clean"}},
      {"top-level list", "- a\n", {"tests-run", "dod-checked", "review-clean"}},
      {"non-mapping rule", "process:\n  a: text\n  b: {required_milestones: [sealed]}\n", {"sealed"}},
      {"UTF-16 with a byte order mark",
       [] {
         // The text opens with the little-endian byte order mark, and each ASCII character is
         // followed by a zero byte, so 'p' becomes 70 00 in hex. The built-in list is expected, so
         // the rule inside must not take effect: "sealed" would otherwise be the answer.
         std::string utf16 = "\xff\xfe";
         for (char c : std::string("process:\n  a: {required_milestones: [sealed]}\n")) utf16 += {c, '\0'};
         return utf16;
       }(),
       {"tests-run", "dod-checked", "review-clean"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const stdfs::path rules = paths::rules_yaml(repo.root());
    std::error_code ec;
    // The round before has left its prepared form behind, and without this removal the first check
    // could be answered from the rules of the previous case. The error code keeps a failed removal
    // from throwing.
    stdfs::remove(paths::prepared_rules(rules), ec);
    write_file(rules, c.rules);
    EXPECT_EQ(murvel::loop::required_milestones(repo.root(), "spec"), c.want);
    // The same through the prepared form a sync leaves beside the cache.
    hook_rules::refresh(repo.root());
    // A prepared form is expected even for rules that are broken or empty, and it must lead to the
    // same answer as reading the rules themselves.
    ASSERT_TRUE(stdfs::exists(paths::prepared_rules(rules)));
    EXPECT_EQ(murvel::loop::required_milestones(repo.root(), "spec"), c.want);
  }
}

TEST(LoopGate, BlockCounter) {
  LedgerRepo repo;
  EXPECT_EQ(murvel::loop::record_gate_block(repo.root(), "none", "spec"), 0);
  EXPECT_FALSE(murvel::loop::load(repo.root(), "none"));

  FakeClock clock(kNoon);
  murvel::loop::start(repo.root(), "b");
  EXPECT_EQ(typed(Value(murvel::loop::gate_counter(repo.root(), "b"))),
            typed(Value(Dict{{"loop", Value()}, {"fired", 0}})));
  EXPECT_FALSE(murvel::loop::load(repo.root(), "b")->contains("gate"sv));
  // Moving the clock makes a needless save visible: it would stamp 12:00:05 into updated_at, where
  // 12:00:00 is expected.
  clock.set(kNoon + 5);
  murvel::loop::clear_gate_counter(repo.root(), "b");  // nothing to clear: nothing written
  EXPECT_EQ(*murvel::loop::load(repo.root(), "b")->get("updated_at"sv), Value("2026-03-01T12:00:00Z"));

  // The count belongs to one stage: two blocks at "implement" give 1 and 2, and the first block at
  // "review" starts again at 1.
  EXPECT_EQ(murvel::loop::record_gate_block(repo.root(), "b", "implement"), 1);
  EXPECT_EQ(murvel::loop::record_gate_block(repo.root(), "b", "implement"), 2);
  Dict st = *murvel::loop::load(repo.root(), "b");
  EXPECT_EQ(keys_of(st).back(), "gate");
  // as_dict gives access to the mapping inside st, so the mark lands in the state saved next. The
  // block at another stage must then write a new gate entry without it, not merely reset the
  // number.
  st.get("gate"sv)->as_dict().set("yielded"sv, Value(true));
  murvel::loop::save(repo.root(), "b", st);
  EXPECT_EQ(murvel::loop::record_gate_block(repo.root(), "b", "review"), 1);
  EXPECT_EQ(typed(Value(murvel::loop::gate_counter(repo.root(), "b"))),
            typed(Value(Dict{{"loop", "review"}, {"fired", 1}})));

  murvel::loop::clear_gate_counter(repo.root(), "b");
  EXPECT_FALSE(murvel::loop::load(repo.root(), "b")->contains("gate"sv));

  st = *murvel::loop::load(repo.root(), "b");
  // The stage is the same as the one blocked below, so the old count has to be read, and "many" is
  // no number. The call must throw before it writes, hence the comparison of bytes. The text "2"
  // is accepted as a number and gives 3.
  st.set("gate"sv, Value(Dict{{"loop", "spec"}, {"fired", "many"}}));
  murvel::loop::save(repo.root(), "b", st);
  std::string before = read_file(paths::loop_yaml(repo.root(), "b"));
  EXPECT_ANY_THROW(murvel::loop::record_gate_block(repo.root(), "b", "spec"));
  EXPECT_EQ(read_file(paths::loop_yaml(repo.root(), "b")), before);
  st.set("gate"sv, Value(Dict{{"loop", "spec"}, {"fired", "2"}}));
  murvel::loop::save(repo.root(), "b", st);
  EXPECT_EQ(murvel::loop::record_gate_block(repo.root(), "b", "spec"), 3);
}

// The stop gate hands the state it loaded to the counter: the file written is
// the one a fresh read would give, and a state saved by someone else in
// between is read again rather than undone.
TEST(LoopGate, BlockCounterFromLoadedState) {
  LedgerRepo repo;
  FakeClock clock(kNoon);
  murvel::loop::start(repo.root(), "b");
  const stdfs::path file = paths::loop_yaml(repo.root(), "b");
  const std::string fresh = read_file(file);

  clock.set(kNoon + 7);
  EXPECT_EQ(
      murvel::loop::record_gate_block(repo.root(), "b", "commit", murvel::loop::load_with_identity(repo.root(), "b")),
      1);
  const std::string from_loaded = read_file(file);
  // Putting the first bytes back lets the second call start from the same state at the same fake
  // time. The two results can then be compared byte for byte, updated_at included.
  write_file(file, fresh);
  EXPECT_EQ(murvel::loop::record_gate_block(repo.root(), "b", "commit"), 1);
  EXPECT_EQ(from_loaded, read_file(file));

  murvel::loop::LoadedState loaded = murvel::loop::load_with_identity(repo.root(), "b");
  ASSERT_FALSE(loaded.identity.empty());
  Dict other = *murvel::loop::load(repo.root(), "b");
  other.set("loop"sv, Value("review"));
  murvel::loop::save(repo.root(), "b", other);  // another process moves the stage
  // The file has changed since it was loaded, so the held copy must be dropped. The count alone
  // would not show this, since both copies hold one block at "commit" and give 2; the stage does,
  // because writing the held copy back would undo the move to "review".
  EXPECT_EQ(murvel::loop::record_gate_block(repo.root(), "b", "commit", std::move(loaded)), 2);
  Dict now = *murvel::loop::load(repo.root(), "b");
  EXPECT_EQ(now.get_or_none("loop"sv), Value("review"));
  // The gate entry keeps the stage named by the caller, "commit", apart from the state's own
  // stage, which is now "review".
  EXPECT_EQ(typed(Value(murvel::loop::gate_counter(now))), typed(Value(Dict{{"loop", "commit"}, {"fired", 2}})));

  // No state: nothing is written, whatever the caller holds.
  EXPECT_EQ(murvel::loop::record_gate_block(repo.root(), "none", "commit",
                                            murvel::loop::load_with_identity(repo.root(), "none")),
            0);
  EXPECT_FALSE(stdfs::exists(paths::loop_yaml(repo.root(), "none")));
}
