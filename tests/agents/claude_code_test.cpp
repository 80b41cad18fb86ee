// Claude Code adapter: identity, detection, hook rows, attention mapping, npx
// coverage, transcript location and the transcript walk.
#include "murvel/agents/claude_code.hpp"
#include "murvel/hooks/agent_briefing.hpp"

#include <gtest/gtest.h>

#include "agents/claude_fixtures.hpp"

namespace murvel::claude_code {
namespace {

using namespace claude_test;
using agents::safe_int;

// One const adapter serves all tests that go through the public interface, while what varies lives
// outside it: environment variables, a temporary store of transcripts, and files written for each
// test. The location and walk tests often call the detail functions directly, so a failure there
// points at one stage, from finding folders, through choosing a session, to reading its lines.
// Expected values are mostly compact JSON strings, which makes any extra, missing or changed field
// a failure.
const ClaudeCodeAdapter adapter;

// --- identity, hook rows -------------------------------------------------------

TEST(ClaudeIdentity, AttributesAndCapabilities) {
  EXPECT_EQ(adapter.name(), "claude-code");
  EXPECT_EQ(adapter.provider(), "anthropic");
  EXPECT_EQ(adapter.session_id_env_vars(), std::vector<std::string>{"CLAUDE_CODE_SESSION_ID"});
  EXPECT_EQ(json::compact(Value(adapter.session_context_capabilities())),
            R"j({"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":true})j");
}

TEST(ClaudeHookRows, EightRowsExactlyInOrder) {
  // The pre_commit and pre_push rows share event, matcher and "if", and differ in phase and in the
  // command that carries it. The enforcement row has the same Bash matcher but no "if", so it is
  // not limited to git commands.
  const char* expected[] = {
      R"j({"type":"claude-code-hook","event":"SessionStart","matcher":"","command":"murvel rules context --phase session_start --event SessionStart","phase":"session_start"})j",
      R"j({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","if":"Bash(git *)","command":"murvel rules context --phase pre_commit --event PreToolUse","phase":"pre_commit"})j",
      R"j({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","if":"Bash(git *)","command":"murvel rules context --phase pre_push --event PreToolUse","phase":"pre_push"})j",
      R"j({"type":"claude-code-hook","event":"PreToolUse","matcher":"Bash","command":"murvel rules context --event PreToolUse --agent claude-code","phase":"enforcement"})j",
      R"j({"type":"claude-code-hook","event":"SessionStart","matcher":"","command":"murvel loop status --brief --from-hook --agent claude-code","phase":"loop_status"})j",
      R"j({"type":"claude-code-hook","event":"Stop","matcher":"","command":"murvel loop gate --agent claude-code","phase":"stop_gate"})j",
      R"j({"type":"claude-code-hook","event":"PostToolUse","matcher":"ExitPlanMode","command":"murvel ledger mark spec-approved --from-hook --agent claude-code","phase":"auto_mark_spec_approved"})j",
      R"j({"type":"claude-code-hook","event":"Notification","matcher":"","command":"murvel attention record --from-hook --agent claude-code","phase":"attention"})j",
  };
  Value rows = adapter.get_hook_configs();
  ASSERT_TRUE(rows.is_list());
  // This has to be an ASSERT, because the loop below indexes eight rows and would read past the
  // end of a shorter list.
  ASSERT_EQ(rows.as_list().size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(json::compact(rows.as_list()[i]), expected[i]) << "row " << i + 1;
  // Each call builds new rows.
  rows.as_list()[0].as_dict().set("command", Value("changed"));
  const Value again = adapter.get_hook_configs();
  EXPECT_EQ(json::compact(again.as_list()[0]), expected[0]);
}

// The SessionStart rows in the list above carry an empty matcher, while here the key must be
// absent altogether. Comparing the serialized text tells the two apart.
TEST(ClaudeHookRows, SessionStartSyncRowHasNoMatcher) {
  EXPECT_EQ(
      json::compact(adapter.get_session_start_config()),
      R"j({"type":"claude-code-hook","event":"SessionStart","command":"murvel sync --session-start","phase":"session_sync"})j");
}

TEST(ClaudeDetect, ExactValuesOnly) {
  struct Case {
    // An unset variable (nullopt) and one set to the empty string are separate inputs, and neither
    // counts as detection. One match is enough: "1" for CLAUDECODE or CLAUDE_CODE, or "cli" for
    // the entry point, with case significant.
    std::optional<std::string> claudecode, entrypoint, claude_code;
    bool detected;
  } cases[] = {
      {"1", std::nullopt, std::nullopt, true},           {"true", std::nullopt, std::nullopt, false},
      {"0", std::nullopt, std::nullopt, false},          {std::nullopt, "cli", std::nullopt, true},
      {std::nullopt, "CLI", std::nullopt, false},        {std::nullopt, std::nullopt, "1", true},
      {std::nullopt, std::nullopt, std::nullopt, false}, {"", "", "", false},
  };
  for (const auto& c : cases) {
    // All three variables are given in each case, even those meant to be unset, because a test run
    // started from inside Claude Code may already have them in its environment.
    ScopedEnv a("CLAUDECODE", c.claudecode), b("CLAUDE_CODE_ENTRYPOINT", c.entrypoint), d("CLAUDE_CODE", c.claude_code);
    EXPECT_EQ(adapter.detect(), c.detected)
        << c.claudecode.value_or("-") << "/" << c.entrypoint.value_or("-") << "/" << c.claude_code.value_or("-");
  }
}

TEST(ClaudeAttention, MapsNotificationPayloads) {
  // An empty hook_event_name falls back to "event", but a non-empty one wins, so "Stop" beside a
  // Notification event gives null. Permission words match in any case, and other text becomes a
  // question. The text is returned with its leading spaces, yet a message of nothing but spaces
  // gives null.
  struct Case {
    const char* payload;
    const char* expected;  // compact JSON of the result
  } cases[] = {
      {R"j({"hook_event_name":"Notification","message":"Claude needs your PERMISSION to use Bash"})j",
       R"j({"kind":"permission","text":"Claude needs your PERMISSION to use Bash"})j"},
      {R"j({"hook_event_name":"Notification","message":"Please approve the plan"})j",
       R"j({"kind":"permission","text":"Please approve the plan"})j"},
      {R"j({"hook_event_name":"Notification","message":"Allow edits?"})j",
       R"j({"kind":"permission","text":"Allow edits?"})j"},
      {R"j({"hook_event_name":"Notification","message":"  Claude is waiting for your input"})j",
       R"j({"kind":"question","text":"  Claude is waiting for your input"})j"},
      {R"j({"hook_event_name":"","event":"Notification","message":"waiting"})j",
       R"j({"kind":"question","text":"waiting"})j"},
      {R"j({"hook_event_name":"Stop","event":"Notification","message":"waiting"})j", "null"},
      {R"j({"hook_event_name":"Notification","message":"   "})j", "null"},
      {R"j({"hook_event_name":"Notification","message":""})j", "null"},
      {R"j({"hook_event_name":"Notification","message":5})j", "null"},
      {R"j({"hook_event_name":"Notification"})j", "null"},
      {R"j({"hook_event_name":7,"message":"x"})j", "null"},
      {R"j(["Notification"])j", "null"},
      {R"j("Notification")j", "null"},
      {"null", "null"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json::compact(adapter.map_attention_event(json::parse(c.payload))), c.expected) << c.payload;
}

TEST(ClaudeNpxCoverage, OnlyLiveLinksIntoAgentSkills) {
  TempDir dir;
  const stdfs::path repo = dir.path();
  const stdfs::path agents = repo / ".agents" / "skills";
  const stdfs::path claude = repo / ".claude" / "skills";
  // Neither skill folder exists at this point, so the answer has to come from a missing path
  // without an exception.
  EXPECT_FALSE(adapter.npx_covers_skills(repo, murvel::agent_briefing::skill_writer()));  // no skill folder
  stdfs::create_directories(agents / "murvel-a");
  stdfs::create_directories(claude);
  // A skill present under .agents/skills is not enough, since nothing in .claude/skills links to
  // it yet.
  EXPECT_FALSE(adapter.npx_covers_skills(repo, murvel::agent_briefing::skill_writer()));

  // Each of the four entries fails for its own reason. other-a does reach a live skill but has the
  // wrong name, murvel-gone has no target, and murvel-loop is a relative link that resolves to
  // itself. A single accepted entry would turn the result true, so one check covers them all.
  stdfs::create_directories(claude / "murvel-real");
  stdfs::create_directory_symlink(agents / "murvel-a", claude / "other-a");
  stdfs::create_directory_symlink(agents / "murvel-gone", claude / "murvel-gone");
  stdfs::create_symlink("murvel-loop", claude / "murvel-loop");
  EXPECT_FALSE(adapter.npx_covers_skills(repo, murvel::agent_briefing::skill_writer()))
      << "real folder, unmatched name, dangling and looping link";

  // The four rejected entries are still in place, which shows that one good link suffices and that
  // bad neighbours do not veto it.
  stdfs::create_directory_symlink(agents / "murvel-a", claude / "murvel-a");
  EXPECT_TRUE(adapter.npx_covers_skills(repo, murvel::agent_briefing::skill_writer()));
  // The good link has to go first, or it would keep the result true and hide how the link to the
  // root is judged. That link resolves to .agents/skills itself, so the containment check must
  // accept the root as well as what lies below it.
  stdfs::remove(claude / "murvel-a");
  stdfs::create_directory_symlink(agents, claude / "murvel-root");
  EXPECT_TRUE(adapter.npx_covers_skills(repo, murvel::agent_briefing::skill_writer()))
      << "a link to .agents/skills itself";

  // .agents/skills itself broken or looping: nothing is covered, nothing throws.
  for (const char* target : {"missing", "skills"}) {
    SCOPED_TRACE(target);
    TempDir other;
    stdfs::create_directories(other / ".agents");
    stdfs::create_directories(other / ".claude/skills");
    // The target is relative to .agents, so "missing" dangles and "skills" points back at itself.
    // Resolving the second fails with an error instead of a plain not-found, and both must end in
    // false.
    stdfs::create_symlink(target, other / ".agents/skills");
    stdfs::create_directory_symlink(other / ".agents/skills/murvel-a", other / ".claude/skills/murvel-a");
    EXPECT_FALSE(adapter.npx_covers_skills(other.path(), murvel::agent_briefing::skill_writer()));
  }

  // .claude/skills itself a link into .agents/skills: its entries are real folders.
  stdfs::remove_all(repo / ".claude");
  // Removing the old .claude tree deletes the links in it but not their targets, so
  // .agents/skills/murvel-a still exists and is what the new link exposes.
  stdfs::create_directories(repo / ".claude");
  stdfs::create_directory_symlink(agents, repo / ".claude" / "skills");
  EXPECT_FALSE(adapter.npx_covers_skills(repo, murvel::agent_briefing::skill_writer()));
}

// --- transcript location --------------------------------------------------------

TEST(ClaudeLocation, ProjectKeyReplacesEveryNonAlnumCodePoint) {
  // The mapping loses information: /home/u/my_app and /home/u/my-app both give -home-u-my-app. A
  // folder name therefore cannot prove which repository a session belongs to, which is why the
  // recorded cwd is checked later.
  EXPECT_EQ(detail::project_key("/home/u/app"), "-home-u-app");
  EXPECT_EQ(detail::project_key("/home/u/my_app.v2"), "-home-u-my-app-v2");
  EXPECT_EQ(detail::project_key("/home/u/caf\xC3\xA9"), "-home-u-caf-");  // one "-" per character, not per byte
  // Dashes already in the path are kept and runs are not collapsed, so the key has one character
  // for each code point of the path.
  EXPECT_EQ(detail::project_key("--a"), "--a");
}

TEST(ClaudeLocation, CandidateFoldersByKey) {
  Store store;
  const std::string key = store.key();
  // A folder qualifies if its name is the key itself or the key followed by a dash. key + "le" has
  // no dash and is out. key + "-next" is in, although it may belong to a sibling repository, and
  // only the cwd check can settle that.
  for (const std::string& name : {key, key + "-packages-web", key + "-next", key + "le", std::string("-other")})
    stdfs::create_directories(store.projects() / name);
  write_file(store.projects() / (key + "-file"), "not a folder");
  // Dangling links (say, a project folder removed by hand) and looping ones
  // are no folders and spoil nothing.
  stdfs::create_directory_symlink(store.home() / "gone", store.projects() / (key + "-gone"));
  stdfs::create_directory_symlink(store.home() / "gone", store.projects() / "-elsewhere");
  stdfs::create_symlink(key + "-loop", store.projects() / (key + "-loop"));
  std::vector<std::string> names;
  for (const auto& p : detail::candidate_project_dirs(store.repo())) names.push_back(p.filename().string());
  // Directory iteration has no specified order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{key, key + "-next", key + "-packages-web"}));
}

TEST(ClaudeLocation, FolderLinkLeavingTheStoreIsDropped) {
  Store store;
  TempDir outside;
  // The link has exactly the right name, so only its resolved target, which lies outside the
  // store, can rule it out.
  stdfs::create_directory_symlink(outside.path(), store.projects() / store.key());
  EXPECT_TRUE(detail::candidate_project_dirs(store.repo()).empty());
}

TEST(ClaudeLocation, RepositoryThroughALinkUsesTheResolvedKey) {
  Store store;
  stdfs::path link = store.home() / "link-app";
  stdfs::create_directory_symlink(store.repo(), link);
  // This folder is named after the link's own spelling and must be ignored. Only when the folder
  // for the resolved repository path appears below does the same call find one.
  stdfs::create_directories(store.projects() / detail::project_key(link.string()));
  EXPECT_TRUE(detail::candidate_project_dirs(link).empty());
  stdfs::create_directories(store.projects() / store.key());
  EXPECT_EQ(detail::candidate_project_dirs(link).size(), 1u);
}

TEST(ClaudeLocation, MissingStoreGivesNothing) {
  Store store;
  stdfs::remove_all(store.home() / ".claude");
  EXPECT_TRUE(detail::candidate_project_dirs(store.repo()).empty());
  // A well-formed id and a search for the latest session take different routes, and both must
  // report a missing store as no result.
  EXPECT_EQ(adapter.resolve_session_file(store.repo(), uuid(1)), std::nullopt);
  EXPECT_EQ(adapter.get_session_id(store.repo()), std::nullopt);
}

TEST(ClaudeLocation, SessionCwdScansFiftyLines) {
  TempDir dir;
  std::string content = "\n[1]\nnot json\n" + line(Value(Dict{{Value("cwd"), Value("")}}));
  while (std::count(content.begin(), content.end(), '\n') < 50) content += "{}\n";
  write_file(dir / "late.jsonl", content + cwd_line("/late"));
  EXPECT_EQ(detail::session_cwd(dir / "late.jsonl"), std::nullopt) << "the 51st line is not read";
  // A line without a cwd is passed over and the first one recorded wins, so /other is not
  // returned.
  write_file(dir / "early.jsonl", "{\"type\":\"summary\"}\n" + cwd_line("/x/y") + cwd_line("/other"));
  EXPECT_EQ(detail::session_cwd(dir / "early.jsonl"), "/x/y");
  EXPECT_EQ(detail::session_cwd(dir / "missing.jsonl"), std::nullopt);
}

TEST(ClaudeLocation, NewestVerifiedSession) {
  Store store;
  const std::string repo = store.repo().string();
  // The src folder must exist, because a recorded cwd that is no longer on disk is rejected, as
  // the /deleted-since case in RecordedCwdDecides shows.
  stdfs::create_directories(store.repo() / "src");
  stdfs::create_directories(store.home() / "work" / "app-next");
  // Newest first: a sibling repository's session, a prefixed folder without a
  // recorded cwd, then the repository's own session launched in src/.
  store.transcript(uuid(1), cwd_line(repo + "-next"), store.key() + "-next", 10);
  // This transcript has no cwd and its folder only starts with the key, so nothing ties it to the
  // repository and the search moves on to the next older one.
  store.transcript(uuid(2), assistant(Value(usage(1, 0, 0, 1))), store.key() + "-src", 20);
  store.transcript(uuid(3), cwd_line(repo + "/src"), store.key() + "-src", 30);
  store.transcript(uuid(4), cwd_line(repo), "", 40);
  // Sessions 1 and 2 are newer but fail verification, and session 4 is valid but older than 3. The
  // result is the newest one that passes, not the one in the best matching folder.
  EXPECT_EQ(adapter.get_session_id(store.repo()), uuid(3));

  // Without a recorded cwd the exactly matching folder suffices.
  store.transcript(uuid(5), assistant(Value(usage(1, 0, 0, 1))), "", 5);
  EXPECT_EQ(adapter.get_session_id(store.repo()), uuid(5));
}

TEST(ClaudeLocation, RecordedCwdDecides) {
  Store store;
  const std::string repo = store.repo().string();
  stdfs::create_directories(store.repo() / ".murvel" / "worktrees" / "wt");
  // The .git file marks wt as a checkout of its own, so sessions there do not count for the outer
  // repository. The plain .murvel folder above it has no such file and still belongs.
  write_file(store.repo() / ".murvel" / "worktrees" / "wt" / ".git", "gitdir: elsewhere\n");
  struct Case {
    std::string cwd;
    bool belongs;
  } cases[] = {
      {repo, true},
      {repo + "/deleted-since", false},
      {repo + "/.murvel/worktrees/wt", false},
      {repo + "/.murvel", true},
      {store.home().string(), false},
  };
  stdfs::create_directories(store.repo() / ".murvel");
  // The repository path is resolved before it is passed in, since the temporary folder may itself
  // be reached through a link and the comparison would then fail on spelling alone.
  std::string real_repo = stdfs::weakly_canonical(store.repo()).string();
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / "t.jsonl", cwd_line(c.cwd));
    // The last argument says whether the folder matches the key exactly. It is true for each case
    // here, so the false results show that a recorded cwd overrides a matching folder.
    EXPECT_EQ(adapter.session_belongs(dir / "t.jsonl", real_repo, true), c.belongs) << c.cwd;
  }
  write_file(dir / "t.jsonl", "{}\n");
  // With no cwd in the file the folder match alone decides, so the same transcript gives true and
  // then false.
  EXPECT_TRUE(adapter.session_belongs(dir / "t.jsonl", real_repo, true));
  EXPECT_FALSE(adapter.session_belongs(dir / "t.jsonl", real_repo, false));
}

TEST(ClaudeLocation, OnlyTheNewest25AreVerified) {
  Store store;
  LogCapture log;
  // 30 transcripts; only the oldest five belong.
  for (int i = 0; i < 30; ++i)
    store.transcript(uuid(i), cwd_line(i < 25 ? "/elsewhere" : store.repo().string()), "", i < 25 ? i : 1000 + i);
  // Transcripts 0 to 24 have ages 0 to 24 and name another folder, while 25 to 29 have ages 1025
  // to 1029 and would pass. The search stops after 25 checks, so it finds nothing although five
  // valid sessions exist.
  EXPECT_EQ(adapter.resolve_session_file(store.repo(), std::nullopt), std::nullopt);
  EXPECT_TRUE(log.has_prefix("No session verified in the 25 newest of 30 candidates for " + store.repo().string()));
}

TEST(ClaudeLocation, EqualTimesKeepDiscoveryOrder) {
  Store store;
  stdfs::path a = store.transcript(uuid(1), cwd_line(store.repo().string()));
  stdfs::path b = store.transcript(uuid(2), cwd_line(store.repo().string()));
  auto when = stdfs::last_write_time(a);
  // Copying the exact timestamp makes the tie certain, as two files written in a row may differ by
  // a fraction of a second.
  stdfs::last_write_time(b, when);
  // The sort is stable: the transcript the folder listing yields first wins.
  stdfs::path listed_first;
  // The listing order is up to the file system, so the expected winner is read from the same kind
  // of listing instead of being assumed to be the first file written.
  for (const auto& entry : stdfs::directory_iterator(a.parent_path()))
    if (entry.path() == a || entry.path() == b) {
      listed_first = entry.path();
      break;
    }
  EXPECT_EQ(adapter.resolve_session_file(store.repo(), std::nullopt), listed_first);
}

TEST(ClaudeLocation, IgnoresNonSessionFilesAndSubfolders) {
  Store store;
  store.transcript("notes", cwd_line(store.repo().string()));
  // The contents would pass the cwd check, so only the place or kind of entry can exclude them.
  // This file has a valid session name but sits two levels down, and the entry made after it has a
  // valid name but is a folder.
  write_file(store.projects() / store.key() / uuid(1) / "subagents" / (uuid(2) + ".jsonl"),
             cwd_line(store.repo().string()));
  stdfs::create_directories(store.projects() / store.key() / (uuid(3) + ".jsonl"));
  EXPECT_EQ(adapter.resolve_session_file(store.repo(), std::nullopt), std::nullopt);
}

TEST(ClaudeLocation, ExplicitIdMustBeAPlainUuid) {
  Store store;
  LogCapture log;
  const std::string upper = "ABCDEF00-0000-4000-8000-000000000001";
  stdfs::path file = store.transcript(upper, cwd_line("/not/checked/for/explicit/ids"));
  // An explicit id skips the cwd check, so a transcript recorded elsewhere is still returned.
  // Upper-case hex digits are accepted.
  EXPECT_EQ(adapter.resolve_session_file(store.repo(), upper), file);
  // A well-formed id without a transcript gives nothing, and does not fall back to the newest
  // session.
  EXPECT_EQ(adapter.resolve_session_file(store.repo(), uuid(9)), std::nullopt);

  store.transcript("escape", "{}\n", "..");
  // The id with a trailing newline shows that the check must cover the whole string, and the last
  // entry shows that a valid UUID at the end of a path is not enough.
  for (const std::string& bad : {std::string("word"), std::string(""), std::string("../escape"), upper + "\n",
                                 std::string("../../.claude/projects/") + store.key() + "/" + upper}) {
    // Without clearing, the message logged for an earlier id would satisfy the prefix check for
    // this one.
    log.messages.clear();
    EXPECT_EQ(adapter.resolve_session_file(store.repo(), bad), std::nullopt) << bad;
    EXPECT_TRUE(log.has_prefix("Rejecting non-UUID session_id: '")) << bad;
  }
  log.messages.clear();
  adapter.resolve_session_file(store.repo(), std::string(80, 'x'));
  // Only the first 50 of the 80 characters are logged, which keeps a long bad id from flooding the
  // log.
  EXPECT_EQ(log.messages.at(0), "Rejecting non-UUID session_id: '" + std::string(50, 'x') + "'");
}

// --- line reader and walk -------------------------------------------------------

TEST(ClaudeWalk, LinesEndAtLfCrOrCrLf) {
  TempDir dir;
  // The CR LF after "a" is one break, the two LFs after "c" give an empty line, and "d" is
  // delivered although no line end follows it.
  write_file(dir / "f", "a\r\nb\rc\n\nd");
  std::vector<std::string> lines;
  for_each_line(dir / "f", [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "c", "", "d"}));

  // A CR LF across the 256 KiB read boundary is one break; a line longer
  // than the buffer comes whole; two MiB of bare CRs are two Mi lines.
  std::string big((256u << 10) - 1, 'a');
  // The text so far is one byte short of 256 KiB, so the CR is the last byte of the first read and
  // the LF the first byte of the next. A reader that forgot the CR between reads would report an
  // extra empty line.
  big += "\r\nb\rc\n";
  big += std::string(1u << 20, 'x');
  big += std::string(2u << 20, '\r');
  write_file(dir / "g", big);
  std::size_t count = 0, empty = 0;
  lines.clear();
  for_each_line(dir / "g", [&](std::string_view l) {
    ++count;
    // Long lines are recorded by their length, so a failed comparison prints a number and not a
    // megabyte of text.
    if (l.empty()) ++empty;
    else lines.emplace_back(l.size() > 8 ? std::to_string(l.size()) : std::string(l));
    return true;
  });
  EXPECT_EQ(lines, (std::vector<std::string>{std::to_string((256u << 10) - 1), "b", "c", std::to_string(1u << 20)}));
  // The first of the 2 Mi CRs ends the line of x's, which leaves 2 Mi - 1 empty lines. Nothing
  // follows the last CR, so no further line is reported.
  EXPECT_EQ(empty, (2u << 20) - 1);
  EXPECT_EQ(count, 4 + (2u << 20) - 1);

  // Lines of megabytes grow the buffer past the point where it gets a
  // mapping of its own, more than once: every byte arrives in place.
  std::string huge;
  // The letters step by 7 and shift by one more every 4093 bytes, so a block copied to the wrong
  // offset would show up, which a constant fill would hide.
  for (std::size_t i = 0; i < (5u << 20) + 7; ++i) huge += static_cast<char>('a' + (i * 7 + i / 4093) % 26);
  write_file(dir / "h", "x\n" + huge + "\r\n" + huge.substr(0, 3u << 20) + "\ny");
  std::vector<std::string> got;
  for_each_line(dir / "h", [&](std::string_view l) {
    got.emplace_back(l);
    return true;
  });
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], "x");
  // The comparison sits inside EXPECT_TRUE so that a failure does not print both strings of
  // several megabytes.
  EXPECT_TRUE(got[1] == huge);
  EXPECT_TRUE(got[2] == huge.substr(0, 3u << 20));
  EXPECT_EQ(got[3], "y");
}

TEST(ClaudeWalk, SizeCapIsStrict) {
  TempDir dir;
  std::string content = assistant(Value(usage(1, 0, 0, 1)));
  write_file(dir / "t.jsonl", content);
  // A file exactly as large as the cap is walked, and a cap one byte smaller refuses it.
  EXPECT_TRUE(detail::walk_session(dir / "t.jsonl", std::nullopt, content.size()));
  LogCapture log;
  EXPECT_FALSE(detail::walk_session(dir / "t.jsonl", std::nullopt, content.size() - 1));
  // The wording names 50 MB even though this call passes a tiny cap. The default is 50 * 1024 *
  // 1024 = 52428800 bytes.
  EXPECT_TRUE(log.has_prefix("Session JSONL exceeds 50 MB cap: t.jsonl"));
  EXPECT_EQ(MAX_SESSION_BYTES, 52428800u);
  EXPECT_FALSE(detail::walk_session(dir / "missing.jsonl"));
  EXPECT_FALSE(detail::walk_session(dir.path())) << "a folder is no transcript";
}

TEST(ClaudeWalk, BlankMalformedAndForeignLines) {
  TempDir dir;
  write_file(dir / "blank.jsonl", "\n  \n\t\r\n");
  auto blank = detail::walk_session(dir / "blank.jsonl");
  // A transcript of blank lines is still a successful walk with zero counts, unlike a missing or
  // oversized file, which gives no result.
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->valid_entries, 0);
  EXPECT_EQ(blank->invalid_entries, 0);
  EXPECT_EQ(json::compact(Value(blank->totals.to_dict())),
            R"j({"input_uncached":0,"cache_creation":0,"cache_read":0,"output":0,"api_calls":0})j");

  // An array, a non-JSON line, a truncated last line, a stray byte that is not
  // UTF-8 outside any string: each is one invalid entry and the walk goes on.
  // A byte that is not UTF-8 inside a string is replaced, and the line counts.
  std::string bad_utf8_in_string = "{\"type\":\"summary\",\"summary\":\"caf\xE9\"}\n";
  std::string bad_utf8_outside = "\xFF{\"type\":\"summary\"}\n";
  write_file(dir / "mixed.jsonl", "[1,2]\nnot json\n" + bad_utf8_in_string + bad_utf8_outside +
                                      "{\"type\":\"progress\"}\n" + assistant(Value(usage(5, 0, 0, 1))) +
                                      "{\"type\":\"assistant\",\"message\":{\"usage\":");
  auto mixed = detail::walk_session(dir / "mixed.jsonl");
  ASSERT_TRUE(mixed);
  // The three valid entries are the summary with the replaced byte, the progress line and the
  // assistant line. The four cases listed above make up the invalid ones.
  EXPECT_EQ(mixed->valid_entries, 3);
  EXPECT_EQ(mixed->invalid_entries, 4);
  EXPECT_EQ(mixed->totals.input_uncached, 5);
}

TEST(ClaudeWalk, UsageTotalsModelAndFirstStableTokens) {
  TempDir dir;
  Value u(usage(10, 200, 3000, 40));
  std::string repeated = assistant(u);
  std::string content = assistant(Value(usage(0, 0, 0, 0)), {}, "claude-haiku-4-5") +  // counts, decides nothing
                        repeated + repeated + repeated +                               // same message thrice
                        assistant(Value(), {}, "claude-sonnet-4-6");                   // model only
  write_file(dir / "t.jsonl", content);
  auto walk = detail::walk_session(dir / "t.jsonl");
  ASSERT_TRUE(walk);
  // Repeated messages are added each time: 3 * 10 = 30 uncached, 3 * 200 = 600 created and 3 *
  // 3000 = 9000 read. The all-zero usage is the fourth call, and the last message has no usage and
  // is not counted.
  EXPECT_EQ(json::compact(Value(walk->totals.to_dict())),
            R"j({"input_uncached":30,"cache_creation":600,"cache_read":9000,"output":120,"api_calls":4})j");
  // The all-zero usage comes first but is passed over, so the value is the 200 of the next
  // message.
  EXPECT_EQ(walk->first_stable_tokens, 200);
  EXPECT_EQ(walk->latest_model, "claude-sonnet-4-6");
  ASSERT_TRUE(walk->latest_usage);
  // The last message updates the model but has no usage, so the usage before it stays the latest.
  EXPECT_EQ(*walk->latest_usage, u);
  // The reported input is the sum of all input kinds, 30 + 600 + 9000 = 9630, with the parts
  // listed beside it.
  EXPECT_EQ(json::compact(Value(token_mapping(walk->totals))),
            R"j({"input":9630,"output":120,"cache_read":9000,"cache_creation":600,"input_uncached":30})j");
}

TEST(ClaudeWalk, FirstStableTokensDecidedOnce) {
  // The first usage that is not all zero settles the value, even when it settles on none. The
  // second message carries 99, which must not show up in any case. A string or a boolean is no
  // count, 1234.9 is cut to 1234, and in the last row the 3 output tokens make the usage count, so
  // its 0 is a real result.
  struct Case {
    const char* first_usage;
    std::optional<std::int64_t> expected;
  } cases[] = {
      {R"j({"input_tokens":5})j", std::nullopt},  // no cache-creation count: none for good
      {R"j({"input_tokens":5,"cache_creation_input_tokens":"700"})j", std::nullopt},
      {R"j({"input_tokens":5,"cache_creation_input_tokens":true})j", std::nullopt},
      {R"j({"cache_creation_input_tokens":1234.9})j", 1234},
      {R"j({"input_tokens":0,"output_tokens":3,"cache_creation_input_tokens":0})j", 0},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string first = "{\"type\":\"assistant\",\"message\":{\"usage\":" + std::string(c.first_usage) + "}}\n";
    write_file(dir / "t.jsonl", first + assistant(Value(usage(1, 99, 0, 1))));
    auto walk = detail::walk_session(dir / "t.jsonl");
    ASSERT_TRUE(walk);
    EXPECT_EQ(walk->first_stable_tokens, c.expected) << c.first_usage;
  }
}

TEST(ClaudeWalk, CommandsAndTheirOutcome) {
  TempDir dir;
  auto bash = [](const std::string& id, const Value& command) {
    return tool_use(id, "Bash", Dict{{Value("command"), command}});
  };
  // Only t1 yields an entry, with its spaces trimmed. Its later true result overrides the earlier
  // false one. Murvel's own calls, the blank command and the number are left out, t6 receives only
  // flags that are not booleans and is not listed, and the result for "nope" matches no call.
  std::string content =
      assistant(Value(), {bash("t1", Value("  npm test  ")), bash("t2", Value("murvel rules context")),
                          bash("t3", Value("murvel")), bash("t4", Value("   ")), bash("t5", Value(7)),
                          bash("t6", Value("git status"))}) +
      tool_result("t1", Value(false)) + tool_result("t1", Value(true)) + tool_result("t6", Value(1)) +
      tool_result("t6", Value("yes")) + tool_result("nope", Value(true));
  write_file(dir / "t.jsonl", content);
  auto walk = detail::walk_session(dir / "t.jsonl");
  ASSERT_TRUE(walk);
  EXPECT_EQ(json::compact(Value(walk->command_entries())), R"j([{"command":"npm test","failed":true}])j");
  // Every call still reaches the tally; murvel's own subcommand under its key.
  Value breakdown = walk->histogram.result().first;
  // The sum shows that each of the six calls is tallied once, including those with a blank or
  // numeric command, without fixing how they split between the keys.
  EXPECT_EQ(safe_int(breakdown.get("Bash")) + safe_int(breakdown.get("murvel:cli:rules context")) +
                safe_int(breakdown.get("murvel:cli:rules")),
            6);
}

TEST(ClaudeWalk, WrittenFiles) {
  TempDir dir;
  // An empty file_path is still a string, so w1 does not fall back to its notebook path and adds
  // nothing, while the number in w4 does fall back. MultiEdit adds no entry. The later Write to
  // /src/a.py leaves the earlier "modified" entry as it was.
  List calls = {
      tool_use("w1", "Write", Dict{{Value("file_path"), Value("")}, {Value("notebook_path"), Value("/n.ipynb")}}),
      tool_use("w2", "NotebookEdit", Dict{{Value("notebook_path"), Value("/nb.ipynb")}}),
      tool_use("w3", "Edit", Dict{{Value("file_path"), Value("/src/a.py")}}),
      tool_use("w4", "Edit", Dict{{Value("file_path"), Value(5)}, {Value("notebook_path"), Value("/b.ipynb")}}),
      tool_use("w5", "Write", Dict{{Value("file_path"), Value("/src/a.py")}}),  // first entry stays
      tool_use("w6", "MultiEdit", Dict{{Value("file_path"), Value("/src/m.py")}}),
  };
  Value block = tool_use("w7", "Edit", Dict{});
  Dict list_input_block = std::move(block.as_dict());
  // The input is swapped for a list to check that a block whose input is not an object is passed
  // over without ending the walk.
  list_input_block.set("input", Value(List{Value("x")}));
  calls.push_back(Value(list_input_block));
  write_file(dir / "t.jsonl", assistant(Value(), calls));
  auto walk = detail::walk_session(dir / "t.jsonl");
  ASSERT_TRUE(walk);
  EXPECT_EQ(
      json::compact(Value(walk->written_files())),
      R"j([{"path":"/nb.ipynb","change":"modified"},{"path":"/src/a.py","change":"modified"},{"path":"/b.ipynb","change":"modified"}])j");

  List many;
  for (int i = 0; i < 210; ++i)
    many.push_back(tool_use("e", "Edit", Dict{{Value("file_path"), Value("/f" + std::to_string(i))}}));
  write_file(dir / "many.jsonl", assistant(Value(), many));
  // All 210 calls share the id "e" but name different paths, so entries are kept by path, and the
  // count stops at 200.
  EXPECT_EQ(detail::walk_session(dir / "many.jsonl")->written_count(), 200u);
}

TEST(ClaudeWalk, TraceAndTallyFedFromToolUses) {
  TempDir dir;
  write_file(dir / "t.jsonl", assistant(Value(usage(1, 0, 0, 1)),
                                        {tool_use("r", "Read", Dict{{Value("file_path"), Value("/repo/src/main.cpp")}}),
                                         tool_use("s", "Skill", Dict{{Value("skill"), Value("murvel-review")}}),
                                         Value(Dict{{Value("type"), Value("text")}, {Value("text"), Value("hello")}}),
                                         Value(Dict{{Value("type"), Value("tool_use")}, {Value("name"), Value(3)}})}));
  auto walk = detail::walk_session(dir / "t.jsonl");
  ASSERT_TRUE(walk);
  List trace = walk->trace_agg.finalize();
  // The text block and the tool use with a number for a name leave no trace, so only Read and
  // Skill remain.
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(
      json::compact(trace[0]),
      R"j({"tool":"Read","count":1,"children":[{"label":"main.cpp","count":1,"fullPath":"/repo/src/main.cpp"}]})j");
  EXPECT_EQ(json::compact(walk->histogram.skill_calls()), R"j({"murvel-review":1})j");
  EXPECT_EQ(json::compact(walk->histogram.result().second), R"j({"skills":["murvel-review"]})j");
}

TEST(ClaudeWalk, MemoryReadsOnlyForGovernedKeys) {
  TempDir dir;
  auto read = [](const char* key) {
    return tool_use("m", "mcp__murvel__get_memories", Dict{{Value("key"), Value(key)}});
  };
  write_file(dir / "t.jsonl",
             assistant(Value(), {read("team-style"), read("someones-private-note"), read("team-style")}));
  // Without a set of governed keys the result is none, not an empty dictionary.
  EXPECT_TRUE(detail::walk_session(dir / "t.jsonl")->histogram.memory_reads().is_none());
  // Only keys in the set are counted, so team-style gets 2 and the private key's name does not
  // reach the output.
  auto walk = detail::walk_session(dir / "t.jsonl", tool_tally::NameSet{"team-style"});
  EXPECT_EQ(json::compact(walk->histogram.memory_reads()), R"j({"team-style":2})j");
}

}  // namespace
}  // namespace murvel::claude_code
