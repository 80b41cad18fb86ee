// The answers of the commands the desktop app polls and of the staged impact
// view, byte for byte against golden output on one small fixture: how they
// are computed may change, what they print may not.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "support/testing.hpp"

namespace stdfs = std::filesystem;
using murvel::Dict;
using murvel::Value;
using murvel::testing::GitRepo;
using murvel::testing::run_murvel;
using murvel::testing::RunOptions;
using murvel::testing::ScopedEnv;
using murvel::testing::write_file;

namespace {

// Builds a temporary repository with a map, staged changes, ledgers and agent session logs, runs
// ten commands on it and compares what each prints with stored text. The ledger, rollout and
// transcript helpers only return file contents; polled_answers writes them to disk, runs the
// commands and returns their outputs by name, and the test looks up each name in polled_goldens.
// The fixture is order-dependent: the staged edits build on the base commit, and the commands run
// last. The goldens hold hashes, sums and ids that come from the fixture's data, so an edit to
// that data usually needs new expected text.
constexpr const char* kPolledCodexId = "1c0ffee0-0000-4000-8000-000000000001";
constexpr const char* kPolledClaudeId = "1c0ffee0-0000-4000-8000-000000000002";

// A hash-chained ledger of `count` records with fixed times; `break_at`
// changes that record's data after it was hashed.
std::string polled_ledger(const std::string& session, int count, int break_at = 0, bool sealed = false) {
  // Each record stores the hash of the one before it, and the first stores "genesis". The golden
  // heads in the session list are hashes made here, so changing a field, even a constant one,
  // changes them.
  std::string out;
  std::string prev = "genesis";
  for (int seq = 1; seq <= count; ++seq) {
    bool last = seq == count;
    // Only the last record of a sealed ledger becomes the sealed milestone. With count 2, record 1
    // is still an ordinary observed tool event and record 2 closes the session.
    Dict data = sealed && last ? Dict{{Value("kind"), Value("sealed")}, {Value("evidence"), Value(Dict{})}}
                               : Dict{{Value("kind"), Value("observed")}, {Value("n"), Value(seq)}};
    // The day is "0" plus seq, so count must stay at 9 or below for a valid date. Three records
    // end on 2026-02-03, which is the updated_at expected for alpha.
    Dict rec{{Value("seq"), Value(seq)},
             {Value("ts"), Value("2026-02-0" + std::to_string(seq) + "T10:00:00Z")},
             {Value("session_id"), Value(session)},
             {Value("agent"), Value("claude-code")},
             {Value("event"), Value(sealed && last ? "milestone" : "tool_event")},
             {Value("data"), Value(std::move(data))},
             {Value("provenance"), Value("self")},
             {Value("prev_hash"), Value(prev)}};
    // The hash is taken before the record has a "hash" field, so it covers the other fields and
    // not itself. Setting the field first would give a different value.
    std::string hash = murvel::ledger::detail::record_hash(rec);
    rec.set("hash", Value(hash));
    // The edit comes after hashing and leaves both the stored hash and the next record's prev_hash
    // alone. The links still match, so the break shows only when this record's content is hashed
    // again.
    if (seq == break_at) rec.set("data", Value(Dict{{Value("kind"), Value("edited")}}));
    prev = hash;
    out += murvel::json::compact(Value(std::move(rec))) + "\n";
  }
  return out;
}

std::string polled_rollout(const std::string& id, const std::string& cwd) {
  // The shared opening of a rollout line, with its brace left open; each append below supplies the
  // rest of the object and the closing braces.
  const std::string ts = R"({"timestamp":"2026-03-01T09:15:42.123Z",)";
  // The cwd ties a rollout to a workspace. It is pasted into the JSON unescaped, so it must not
  // contain quotes or backslashes.
  std::string out = ts + R"("type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" + cwd +
                    R"(","instructions":"Be brief."}})" + "\n";
  out += ts +
         R"("type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"plan"}]}})" +
         "\n";
  // The arguments value is a string that itself holds JSON, hence the escaped quotes. This first
  // npm test exits with 1 and the later call c3 exits with 0; the golden folds both into one test
  // step, "2×", with failed false.
  out +=
      ts +
      R"("type":"response_item","payload":{"type":"function_call","name":"exec_command","call_id":"c1","arguments":"{\"cmd\":\"npm test\"}"}})" +
      "\n";
  out +=
      ts +
      R"("type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"Process exited with code 1\nOutput:\nFAIL"}})" +
      "\n";
  // A second tool name for running a command. The golden counts it with exec_command under "Bash":
  // npm twice and rg once make 3.
  out +=
      ts +
      R"("type":"response_item","payload":{"type":"function_call","name":"shell_command","call_id":"c2","arguments":"{\"command\":\"rg -n TODO src\"}"}})" +
      "\n";
  // One patch touches two files, and its section headers decide the change kind in the golden:
  // "Add File" gives added and "Update File" gives modified. The \n sequences are JSON escapes
  // inside the raw string, so the whole call stays on one line.
  out +=
      ts +
      R"("type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","call_id":"p1","input":"*** Begin Patch\n*** Add File: src/new_test.py\n+x\n*** Update File: src/app.py\n@@\n-a\n+b\n*** End Patch"}})" +
      "\n";
  out +=
      ts +
      R"("type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"p1","output":"Exit code: 0\nWall time: 0.1 seconds\n"}})" +
      "\n";
  out +=
      ts +
      R"("type":"response_item","payload":{"type":"function_call","name":"exec_command","call_id":"c3","arguments":"{\"cmd\":\"npm test\"}"}})" +
      "\n";
  out +=
      ts +
      R"("type":"response_item","payload":{"type":"function_call_output","call_id":"c3","output":"Process exited with code 0\n"}})" +
      "\n";
  // Totals and last turn differ so that the golden can tell them apart. The totals give 5000 input
  // less 4000 cached, so 1000 uncached; the context window uses the last turn, 2100 tokens split
  // into 1900 cached and 200 new.
  out +=
      ts +
      R"("type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":5000,"cached_input_tokens":4000,"output_tokens":300},"last_token_usage":{"input_tokens":2100,"cached_input_tokens":1900,"output_tokens":30},"model_context_window":272000}}})" +
      "\n";
  // A line that is not JSON and an empty one end the log. The golden still expects the facts of
  // the lines above.
  out += "not json\n\n";
  return out;
}

std::string polled_transcript(const std::string& cwd) {
  // One turn with a single tool call, whose name and input arrive as a ready JSON fragment. Over
  // turns 0 to 4 the usage adds up to 60 input, 24000 + 4 × 350 = 25400 cache creation and 24000 ×
  // 5 + 10 = 120010 cache read tokens, together the 145470 in the golden. The last turn alone
  // gives the window: 12 + 350 + 24004 = 24366.
  auto assistant = [&](int i, const std::string& tool) {
    return R"({"type":"assistant","cwd":")" + cwd + R"(","message":{"model":"claude-opus-4-7","id":"m)" +
           std::to_string(i) + R"(","usage":{"input_tokens":12,"cache_creation_input_tokens":)" +
           std::to_string(i == 0 ? 24000 : 350) + R"(,"cache_read_input_tokens":)" + std::to_string(24000 + i) +
           R"(,"output_tokens":180},"content":[{"type":"text","text":"next"},{"type":"tool_use","id":"t)" +
           std::to_string(i) + R"(",)" + tool + "}]}}\n";
  };
  // Answers the call with the same number, since both build the id as "t" plus i. The results must
  // keep their numbers for a failure to belong to the right command.
  auto result = [&](int i, bool error) {
    return R"({"type":"user","cwd":")" + cwd +
           R"(","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t)" + std::to_string(i) +
           R"(","is_error":)" + (error ? "true" : "false") + R"(,"content":"ok"}]}})" + "\n";
  };
  // The first npm test fails and the last one passes, and the golden reports the test step as not
  // failed. The unfinished last line stands for a log cut off while being written.
  return assistant(0, R"("name":"Read","input":{"file_path":")" + cwd + R"(/src/app.py"})") + result(0, false) +
         assistant(1, R"("name":"Bash","input":{"command":"npm test"})") + result(1, true) +
         assistant(2, R"("name":"Edit","input":{"file_path":")" + cwd +
                          R"(/tests/app_test.py","old_string":"a","new_string":"b"})") +
         result(2, false) + assistant(3, R"("name":"Bash","input":{"command":"git status --short"})") +
         result(3, false) + assistant(4, R"("name":"Bash","input":{"command":"npm test"})") + result(4, false) +
         "{broken\n";
}

// Every answer of the fixture, each under its name; paths of the fixture's
// temporary folder read "<root>".
std::vector<std::pair<std::string, std::string>> polled_answers() {
  GitRepo repo;
  const stdfs::path& root = repo.root();
  // Both dates are pinned so that the base commit does not take its times from the clock.
  ScopedEnv author_date("GIT_AUTHOR_DATE", "2026-01-01T00:00:00Z");
  ScopedEnv committer_date("GIT_COMMITTER_DATE", "2026-01-01T00:00:00Z");

  // The map, rules and state of the impact view.
  repo.write(".murvel/.platform/murvelmap.yaml", R"(metadata: {version: 1}
architecture.auth: [src/auth/]
architecture.api: [{file: src/api/routes.py, role: entry}, {file: src/api/paths.py, role: entry}]
data_model.entities.user: [src/models/user.py]
)");
  // The guardrail matches by file pattern and is the one rule the goldens list. The check is
  // scoped to architecture.auth and does not appear there, although that element is touched.
  repo.write(".murvel/.platform/murvelrules.yaml", R"(checks:
  auth-check: {description: Auth is checked, scope: [architecture.auth]}
guardrails:
  api-guard: {title: API guard, applicable_files: ["src/api/*"]}
)");
  // The first fact shares the words tokens, signed, session and key with the staged login.py, and
  // the full view prints it. The second shares none and is absent from the goldens, and the brief
  // view prints no facts at all.
  repo.write(".murvel/.platform/murvelstate.yaml", R"(architecture:
  auth:
    description: Login and tokens
    facts: [Tokens are signed with the session key, Passwords are never logged]
)");
  // Keeps the map, rules and state files out of the staging below; otherwise they would turn up
  // among the changed files.
  repo.write(".gitignore", ".murvel/\n");
  repo.write("src/auth/login.py", "def login():\n    return sign(session_key)\n");
  repo.write("src/api/routes.py", "ROUTES = []\n");
  repo.write("src/models/user.py", "class User: pass\n");
  repo.write("old.txt", "old\n");
  repo.commit_all("base");
  repo.write("src/auth/login.py", "def login():\n    tokens = signed(session_key)\n    return tokens\n");
  // The content is unchanged, so git sees a rename. The goldens show it as one modified file under
  // the new path, with no deletion of routes.py, and the map names both paths.
  repo.git({"mv", "src/api/routes.py", "src/api/paths.py"});
  repo.git({"rm", "-q", "old.txt"});
  // The space in the name checks that paths are not split at blanks.
  repo.write("src/auth/new file.py", "x = 1\n");
  repo.write("docs/notes.md", "notes\n");
  // The map names only user.py in this folder. The text views still list extra.py under User,
  // while the JSON answers put it in unmapped_files, so the two forms are expected to differ.
  repo.write("src/models/extra.py", "y = 2\n");
  // Everything written so far is staged here. The file written next stays untracked, so it appears
  // only in the uncommitted view, whose unmapped count is 3 instead of 2.
  repo.git({"add", "-A"});
  repo.write("unstaged.txt", "not staged\n");

  // Ledgers: intact, broken with a torn last line, sealed (not listed),
  // empty.
  const stdfs::path ledgers = murvel::paths::ledger_jsonl(root, "alpha").parent_path();
  write_file(ledgers / "alpha.jsonl", polled_ledger("s-alpha", 3));
  // Record 2 is the edited one, and a blank line and half a record follow the four whole ones. The
  // golden reports the chain as unverified but still takes updated_at from record 4.
  write_file(ledgers / "beta.jsonl", polled_ledger("s-beta", 4, 2) + "\n{\"seq\": 5, \"ts\n");
  write_file(ledgers / "gamma.jsonl", polled_ledger("s-gamma", 2, 0, true));
  // With no records there is nothing to disprove: the golden lists delta as verified, with agent,
  // session id, head and time all null.
  write_file(ledgers / "delta.jsonl", "");

  // Codex rollouts: the newest is another workspace's, then a link to a
  // rollout outside the store (never counted), then this repository's.
  const stdfs::path home = repo.home();
  write_file(home / ".codex" / "config.toml", "");
  const stdfs::path day = home / ".codex" / "sessions" / "2026" / "03" / "01";
  const auto now = stdfs::file_time_type::clock::now();
  // The file names all carry the same time, so only the modification time set here orders the
  // rollouts.
  auto rollout = [&](const std::string& id, const std::string& cwd, int age_seconds) {
    stdfs::path p = day / ("rollout-2026-03-01T09-15-42-" + id + ".jsonl");
    write_file(p, polled_rollout(id, cwd));
    stdfs::last_write_time(p, now - std::chrono::seconds(age_seconds));
  };
  rollout(kPolledCodexId, root.string(), 300);
  rollout("1c0ffee0-0000-4000-8000-000000000003", (home / "elsewhere").string(), 10);
  // This rollout has the same workspace as the first but is 900 seconds old instead of 300, and
  // the ids answer lists only the first.
  rollout("1c0ffee0-0000-4000-8000-000000000004", root.string(), 900);
  // Not backdated, so its modification time is later than those of the rollouts above. A search
  // that followed the link and went by time alone would pick this one.
  write_file(home / "outside.jsonl", polled_rollout("1c0ffee0-0000-4000-8000-000000000005", root.string()));
  stdfs::create_symlink(home / "outside.jsonl",
                        day / "rollout-2026-03-01T09-15-42-1c0ffee0-0000-4000-8000-000000000005.jsonl");

  // A Claude Code transcript of this repository.
  std::string key = root.string();
  // The transcript folder is named after the repository path with each character outside ASCII
  // letters and digits turned into a dash: /tmp/a_b becomes -tmp-a-b.
  for (char& c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '-';
  write_file(home / ".claude" / "projects" / key / (std::string(kPolledClaudeId) + ".jsonl"),
             polled_transcript(root.string()));

  const std::vector<std::pair<std::string, std::vector<std::string>>> commands = {
      {"impact staged", {"state", "impact", "--staged"}},
      {"impact staged brief", {"state", "impact", "--staged", "--brief"}},
      {"impact staged json", {"state", "impact", "--staged", "--json"}},
      {"impact uncommitted", {"state", "impact"}},
      {"session list json", {"session", "list", "--json"}},
      {"session list", {"session", "list"}},
      {"context codex",
       {"session", "context", "--agent", "codex-cli", "--session", kPolledCodexId, "--cwd", root.string()}},
      {"context claude",
       {"session", "context", "--agent", "claude-code", "--session", kPolledClaudeId, "--cwd", root.string()}},
      {"ids codex", {"session", "ids", "--agent", "codex-cli", "--cwd", root.string()}},
      {"show codex", {"session", "show", "--json"}},
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, args] : commands) {
    // The variable makes Codex the current agent, which is how "show codex" finds its session
    // without options. The "context claude" command names its own agent and still gets Claude's
    // facts.
    RunOptions options{.cwd = root, .env = {{"MURVEL_AGENT", "codex-cli"}}};
    auto r = run_murvel(args, options);
    // Standard error is appended, so an unexpected warning fails the comparison as well.
    std::string text = "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
    out.emplace_back(name, murvel::text::replace_all(text, root.string(), "<root>"));
  }
  return out;
}

// The answers as the commands gave them before their code paths were made
// linear and streamed.
const std::vector<std::pair<std::string, std::string>>& polled_goldens() {
  static const std::vector<std::pair<std::string, std::string>> goldens = {
      {"impact staged",
       R"g(exit 0

murvel state impact — touchpoints of staged changes

Elements touched (3)
  ✦ Api (architecture.api)
      M src/api/paths.py
  ✦ Auth (architecture.auth)
      M src/auth/login.py
      A src/auth/new file.py
      · Tokens are signed with the session key
  ✦ User (data_model.entities.user)
      A src/models/extra.py

Rules that apply (1)
  GUARDRAIL: API guard (api-guard)

Unmapped files (2)
      A docs/notes.md
      D old.txt

3 elements · 1 rules · 2 unmapped
Name these touchpoints in the attestation of this change.
)g"},
      {"impact staged brief",
       R"g(exit 0

murvel state impact — touchpoints of staged changes

Elements touched (3)
  ✦ Api (architecture.api)
      M src/api/paths.py
  ✦ Auth (architecture.auth)
      M src/auth/login.py
      A src/auth/new file.py
  ✦ User (data_model.entities.user)
      A src/models/extra.py

Rules that apply (1)
  GUARDRAIL: API guard (api-guard)

Unmapped files (2)
      A docs/notes.md
      D old.txt

3 elements · 1 rules · 2 unmapped
Name these touchpoints in the attestation of this change.
)g"},
      {"impact staged json",
       R"g(exit 0
{"v":1,"data":{"affected_elements":{"architecture.api":["src/api/paths.py"],"architecture.auth":["src/auth/login.py","src/auth/new file.py"]},"applicable_rules":{"api-guard":{"slug":"api-guard","type":"guardrail","label":"API guard"}},"unmapped_files":["docs/notes.md","old.txt","src/models/extra.py"],"has_map":true}}
)g"},
      {"impact uncommitted",
       R"g(exit 0

murvel state impact — touchpoints of uncommitted changes

Elements touched (3)
  ✦ Api (architecture.api)
      M src/api/paths.py
  ✦ Auth (architecture.auth)
      M src/auth/login.py
      A src/auth/new file.py
      · Tokens are signed with the session key
  ✦ User (data_model.entities.user)
      A src/models/extra.py

Rules that apply (1)
  GUARDRAIL: API guard (api-guard)

Unmapped files (3)
      A docs/notes.md
      D old.txt
      A unstaged.txt

3 elements · 1 rules · 3 unmapped
Name these touchpoints in the attestation of this change.
)g"},
      {"session list json",
       R"g(exit 0
{"v":1,"data":{"sessions":[{"slug":"alpha","agent":"claude-code","session_id":"s-alpha","head":"d91f0192323bf3e34ae1090b6f7b8793db6c0355d39c1b35e731f457894732eb","chain_verified":true,"updated_at":"2026-02-03T10:00:00Z"},{"slug":"beta","agent":"claude-code","session_id":"s-beta","head":"c1b499be16fcd69f65bd9d5d40402949afad837ecb8ff090025b44aa8f56ba19","chain_verified":false,"updated_at":"2026-02-04T10:00:00Z"},{"slug":"delta","agent":null,"session_id":null,"head":null,"chain_verified":true,"updated_at":null}]}}
)g"},
      {"session list",
       R"g(exit 0
  ✓ alpha  claude-code  2026-02-03T10:00:00Z
  ✗ beta  claude-code  2026-02-04T10:00:00Z
  ✓ delta  ?  
)g"},
      {"context codex",
       R"g(exit 0
{"version":2,"status":"partial","capabilities":{"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":false},"facts":{"version":1,"session_id":"1c0ffee0-0000-4000-8000-000000000001","context_window":{"used":2100,"window":272000,"segments":[{"kind":"cache-read","label":"Cache read","tokens":1900},{"kind":"uncached","label":"New input","tokens":200}]},"trace":[{"tool":"Bash","count":3,"children":[{"label":"npm","count":2},{"label":"rg","count":1}]}],"trace_supported":true,"written_files":[{"path":"src/new_test.py","change":"added"},{"path":"src/app.py","change":"modified"}],"writes_in_trace":false,"first_stable_tokens":null,"steps":[{"kind":"test","text":"Ran tests/checks (2\u00d7)","failed":false},{"kind":"edit","text":"Edited 2 files"}],"tokens":{"input":5000,"output":300,"cache_read":4000,"cache_creation":0,"input_uncached":1000},"murvel_usage":null,"context_makeup":null,"context_sources":null},"reason":null}
)g"},
      {"context claude",
       R"g(exit 0
{"version":2,"status":"ready","capabilities":{"tokens":true,"trace":true,"writes":true,"steps":true,"makeup":true},"facts":{"version":1,"session_id":"1c0ffee0-0000-4000-8000-000000000002","context_window":{"used":24366,"window":1000000,"segments":[{"kind":"stable","label":"Cached context (system, tools, conversation)","tokens":24004},{"kind":"cache-write","label":"Newly cached this turn","tokens":350},{"kind":"conversation","label":"New input this turn","tokens":12}]},"trace":[{"tool":"Read","count":1,"children":[{"label":"app.py","count":1,"fullPath":"<root>/src/app.py"}]},{"tool":"Bash","count":3,"children":[{"label":"npm","count":2},{"label":"git","count":1}]},{"tool":"Edit","count":1,"children":[{"label":"app_test.py","count":1,"fullPath":"<root>/tests/app_test.py"}]}],"trace_supported":true,"written_files":[{"path":"<root>/tests/app_test.py","change":"modified"}],"writes_in_trace":true,"first_stable_tokens":24000,"steps":[{"kind":"explore","text":"Explored the codebase (1 read)"},{"kind":"edit","text":"Edited 1 file"},{"kind":"test","text":"Ran tests/checks (2\u00d7)","failed":false}],"tokens":{"input":145470,"output":900,"cache_read":120010,"cache_creation":25400,"input_uncached":60},"murvel_usage":null,"context_makeup":{"anchor_tokens":24000,"rows":[{"label":"System prompt and tools","tokens":24000,"confidence":"derived"}]},"context_sources":null},"reason":null}
)g"},
      {"ids codex",
       R"g(exit 0
{"version":1,"session_ids":["1c0ffee0-0000-4000-8000-000000000001"],"sessions":[{"id":"1c0ffee0-0000-4000-8000-000000000001"}]}
)g"},
      {"show codex",
       R"g(exit 0
{"v":1,"data":{"available":true,"agent":"codex-cli","session_id":"1c0ffee0-0000-4000-8000-000000000001","session_source":"detected","facts":{"version":1,"session_id":"1c0ffee0-0000-4000-8000-000000000001","context_window":{"used":2100,"window":272000,"segments":[{"kind":"cache-read","label":"Cache read","tokens":1900},{"kind":"uncached","label":"New input","tokens":200}]},"trace":[{"tool":"Bash","count":3,"children":[{"label":"npm","count":2},{"label":"rg","count":1}]}],"trace_supported":true,"written_files":[{"path":"src/new_test.py","change":"added"},{"path":"src/app.py","change":"modified"}],"writes_in_trace":false,"first_stable_tokens":null,"steps":[{"kind":"test","text":"Ran tests/checks (2\u00d7)","failed":false},{"kind":"edit","text":"Edited 2 files"}],"tokens":{"input":5000,"output":300,"cache_read":4000,"cache_creation":0,"input_uncached":1000},"murvel_usage":null,"context_makeup":null,"context_sources":null},"process":null,"shipped":[],"impact":{"affected_elements":{"architecture.api":["src/api/paths.py"],"architecture.auth":["src/auth/login.py","src/auth/new file.py"]},"applicable_rules":{"api-guard":{"slug":"api-guard","type":"guardrail","label":"API guard"}},"unmapped_files":["docs/notes.md","old.txt","src/models/extra.py"],"has_map":true,"staged_files":["docs/notes.md","old.txt","src/api/paths.py","src/auth/login.py","src/auth/new file.py","src/models/extra.py"],"staged_diff_hash":"195b348052c7ac70b3cffa39be8e89740a70603f0f6aa8eb673cd5c778528e3c"},"reason":null}}
)g"},
  };
  return goldens;
}

TEST(PolledAnswers, ByteForByteOnTheFixture) {
  auto answers = polled_answers();
  const auto& goldens = polled_goldens();
  for (const auto& [name, got] : answers) {
    // The init-capture gives the lambda an ordinary reference, as capturing a structured binding
    // directly is not portable.
    auto it = std::find_if(goldens.begin(), goldens.end(), [&n = name](const auto& g) { return g.first == n; });
    // Each command needs a golden of the same name. For a new one the failure prints the whole
    // output, and the assert stops before the end iterator is read.
    ASSERT_NE(it, goldens.end()) << name << ":\n" << got;
    EXPECT_EQ(got, it->second) << name;
  }
}

}  // namespace
