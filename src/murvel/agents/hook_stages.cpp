/*
 * Holds the tables that tell murvel's hook rows from the user's, and converts between rows and the
 * entries of an agent's settings file. When installing, installed_entry wraps what
 * installed_handler builds; when searching, installed_handlers flattens a parsed document and
 * row_matches judges the handlers by tag or by exact command text. The agent table supplies a hook
 * type's shape to both directions, so they agree on the layout. The tables are constant, and the
 * handlers found point into the caller's document rather than copying its values.
 */
#include "murvel/agents/hook_stages.hpp"

#include <algorithm>
#include <stdexcept>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/text.hpp"

namespace murvel::hook_stages {

using namespace std::string_view_literals;

// These names are the stage's identity: they are compared exactly with installed tags and with the
// stage names in LEGACY_COMMANDS. Renaming one would stop rows already tagged with the old name
// from being recognised by tag. A new stage also needs the array size raised in the header and an
// entry in LEGACY_COMMANDS.
const std::array<StageInfo, 9> HOOK_STAGES = {{
    {"session_sync",
     "Refreshes the offline context cache at session start. Destructive: it also scoops any pending "
     ".commit-attestation.yaml, which is why it is kept distinct from the read-only session_start emitter below."},
    {"session_start", "Injects rules and context at session start (read-only emitter)."},
    {"pre_commit", "Injects the pre-commit gate's rules, scoped to git commit/add."},
    {"pre_push", "Injects the pre-push gate's rules, scoped to git push."},
    {"enforcement",
     "Injects enforceable rules on every tool call. Deliberately unscoped, since enforceable rules must also see "
     "non-git commands."},
    {"loop_status",
     "Re-injects the active change's loop and ledger state. Fires on resume and post-compaction, which is what "
     "makes process state survive a context compaction."},
    {"stop_gate", "Blocks turn end while the active change's loop criteria are unmet."},
    {"auto_mark_spec_approved",
     "Records a spec-approved milestone from a plan-mode approval. The harness witnesses the ExitPlanMode tool "
     "event directly, so this is evidence rather than self-report."},
    {"attention", "Records that the human is needed, for the desktop app to surface."},
}};

// A name listed here makes is_known true and is_declared false, so old tagged rows are still found
// although the stage is no longer declared.
const std::array<StageInfo, 1> RETIRED_HOOK_STAGES = {{
    {"auto_mark_tests_run",
     "Recorded a tests-run milestone by pattern-matching the shell command string. Removed because a matcher "
     "cannot tell `npx vitest run` from `rg 'vitest'`: measured across this workspace, half the harness-marked "
     "test runs were fabricated, and both commit gates credited them. Agents self-report test runs instead \u2014 "
     "a weaker claim, honestly labelled, rather than a stronger one that is false. Note what this does and does "
     "not buy: it removes a source of ACCIDENTAL false evidence, which is the failure that was actually observed. "
     "It does not make the ledger unforgeable, and it leaves `tests-run` with no witnessed form at all. Restoring "
     "one means having murvel execute the command and read its real exit code, rather than guessing from its "
     "text."},
}};

namespace {

// Append-only: a text leaves these lists never. The last Cursor session-start
// text is today's row (the context answer first, the sync detached in the
// background); the two before it are the fused lines of earlier versions.
constexpr std::string_view kSessionSync[] = {"murvel sync --session-start"};
// Matching searches the whole list, so the order has no effect on it. The last two literals have
// no comma between them and form one element; a comma would leave two halves, neither equal to the
// installed text.
constexpr std::string_view kSessionStart[] = {
    "murvel rules context --phase session_start --event SessionStart",
    "murvel rules context --phase session_start --event SessionStart --agent codex-cli",
    "murvel rules context --phase session_start --event SessionStart --agent gemini-cli",
    "murvel sync --session-start >/dev/null 2>&1; murvel rules context --phase session_start --agent cursor",
    "murvel sync --session-start >/dev/null 2>&1; murvel rules context --phase session_start",
    // NOLINTNEXTLINE(bugprone-suspicious-missing-comma): one command over two lines
    "murvel rules context --phase session_start --agent cursor; "
    "(murvel sync --session-start </dev/null >/dev/null 2>&1 &)",
};
constexpr std::string_view kPreCommit[] = {
    "murvel rules context --phase pre_commit --event PreToolUse",
    "murvel rules context --phase pre_commit --event PreToolUse --agent codex-cli",
};
constexpr std::string_view kPrePush[] = {
    "murvel rules context --phase pre_push --event PreToolUse",
    "murvel rules context --phase pre_push --event PreToolUse --agent codex-cli",
};
constexpr std::string_view kEnforcement[] = {
    "murvel rules context --event PreToolUse --agent claude-code",
    "murvel rules context --event PreToolUse --agent codex-cli",
};
constexpr std::string_view kLoopStatus[] = {
    "murvel loop status --brief",
    "murvel loop status --brief --from-hook --agent claude-code",
    "murvel loop status --brief --from-hook --agent codex-cli",
    "murvel loop status --brief --from-hook --agent gemini-cli",
};
constexpr std::string_view kStopGate[] = {
    "murvel loop gate --agent claude-code",
    "murvel loop gate --agent codex-cli",
    "murvel loop gate --agent cursor",
};
constexpr std::string_view kSpecApproved[] = {
    "murvel ledger mark spec-approved --from-hook",
    "murvel ledger mark spec-approved --from-hook --agent claude-code",
};
constexpr std::string_view kAttention[] = {"murvel attention record --from-hook --agent claude-code"};

// Adjacent literals are joined at compile time, with the agent option placed between "--from-hook"
// and " || true'". The argument must therefore be a literal with its own leading space, or an
// empty one. Spacing and quoting count, because the finished text is compared exactly.
#define MURVEL_TESTS_RUN_LINE(agent)                                                                           \
  "sh -c 'payload=$(cat); printf %s \"$payload\" | grep -qE \"(pytest|npm (run )?test|yarn test|pnpm test|go " \
  "test|cargo test|make test|vitest|jest)\" && printf %s \"$payload\" | murvel ledger mark tests-run "         \
  "--from-hook" agent " || true'"
constexpr std::string_view kTestsRun[] = {
    MURVEL_TESTS_RUN_LINE(" --agent claude-code"),
    MURVEL_TESTS_RUN_LINE(" --agent codex-cli"),
    MURVEL_TESTS_RUN_LINE(" --agent cursor"),
    MURVEL_TESTS_RUN_LINE(""),
};
#undef MURVEL_TESTS_RUN_LINE

// A template because the two tables have different sizes and so different types. The comparison is
// exact and case-sensitive.
template <std::size_t N>
bool in_table(const std::array<StageInfo, N>& table, std::string_view phase) {
  return std::any_of(table.begin(), table.end(), [&](const StageInfo& s) { return s.name == phase; });
}

const agents::table::Agent* type_file(std::string_view htype) { return agents::table::find_hook_type(htype); }

// Folds a missing value and a value that is not text into one null result, so callers need a
// single test. The pointer refers into the value and lasts no longer than it.
const std::string* text_of(const Value* value) { return value && value->is_str() ? &value->as_str() : nullptr; }

// An empty text passes; a missing key or another kind of value throws. The reference points into
// the row, which must outlive it.
const std::string& required_text(const Dict& row, std::string_view key) {
  const Value* value = row.get(key);
  if (!value || !value->is_str()) throw cli::DamagedData("hook row without a text \"" + std::string(key) + "\"");
  return value->as_str();
}

}  // namespace

// Ten entries: the nine declared stages and the retired one, so old rows without a tag are found
// for that stage too. The spans own nothing and view the lists above.
const std::array<LegacyCommands, 10> LEGACY_COMMANDS = {{
    {"session_sync", kSessionSync},
    {"session_start", kSessionStart},
    {"pre_commit", kPreCommit},
    {"pre_push", kPrePush},
    {"enforcement", kEnforcement},
    {"loop_status", kLoopStatus},
    {"stop_gate", kStopGate},
    {"auto_mark_spec_approved", kSpecApproved},
    {"attention", kAttention},
    {"auto_mark_tests_run", kTestsRun},
}};

bool is_declared(std::string_view phase) { return in_table(HOOK_STAGES, phase); }
bool is_declared(const Value* phase) { return text_of(phase) && is_declared(*text_of(phase)); }
bool is_retired(std::string_view phase) { return in_table(RETIRED_HOOK_STAGES, phase); }
bool is_retired(const Value* phase) { return text_of(phase) && is_retired(*text_of(phase)); }
bool is_known(std::string_view phase) { return is_declared(phase) || is_retired(phase); }
// True implies that the pointer is not null and holds text; row_matches relies on this when it
// reads the tag.
bool is_known(const Value* phase) { return is_declared(phase) || is_retired(phase); }

std::optional<stdfs::path> hook_file_for(const stdfs::path& repo_root, std::string_view htype) {
  const agents::table::Agent* agent = type_file(htype);
  if (!agent) return std::nullopt;
  // The path is put together without checking that the file exists.
  return repo_root / agent->hook_dir / agent->hook_file_name;
}

std::optional<stdfs::path> hook_file_for(const stdfs::path& repo_root, const Value* htype) {
  const std::string* text = text_of(htype);
  if (!text) return std::nullopt;
  return hook_file_for(repo_root, *text);
}

std::span<const std::string_view> legacy_commands(std::string_view phase) {
  for (const auto& entry : LEGACY_COMMANDS)
    if (entry.stage == phase) return entry.commands;
  // An unknown stage also ends here, so no command text can match it.
  return {};
}

bool row_matches(const Value* row_phase, const Value* command, std::string_view phase) {
  // A known tag overrides the command: a handler tagged "pre_push" is never a pre_commit row, even
  // if its command is a pre_commit text. A missing or unknown tag falls through to the command.
  if (is_known(row_phase)) return row_phase->as_str() == phase;
  const std::string* text = text_of(command);
  if (!text) return false;
  // The stripped copy must stay alive while the view of it is compared below. "  murvel loop
  // status --brief " matches loop_status, but the same text with one more option matches just when
  // that longer text is listed too.
  std::string stripped = text::strip(*text);
  auto legacy = legacy_commands(phase);
  return std::find(legacy.begin(), legacy.end(), std::string_view(stripped)) != legacy.end();
}

// ---------------------------------------------------------------------------
// File shapes

std::optional<FileShape> shape_for(std::string_view htype) {
  const agents::table::Agent* agent = type_file(htype);
  if (!agent) return std::nullopt;
  return agent->hook_shape;
}

bool writes_phase_tag(std::string_view htype) {
  const agents::table::Agent* agent = type_file(htype);
  // An unknown type answers true; installed_handler has already rejected such types before it
  // asks.
  return !agent || agent->tags_hook_rows;
}

// The walk in installed_handlers applies this to all hook types, so an event with one of these
// names would be passed over in any agent's file.
bool is_non_event_key(std::string_view key) { return key == "enabled" || key == "disabled" || key == "notifications"; }

// None leaves the key out, while an empty text is stored as such, and installed_entry keeps that
// difference. Neither the type nor the stage is checked here; an unknown type surfaces in
// installed_handler.
Value make_row(std::string_view htype, std::string_view event, std::optional<std::string_view> matcher,
               std::optional<std::string_view> condition, std::string_view command, std::string_view phase) {
  Dict row;
  row.set("type", Value(htype));
  row.set("event", Value(event));
  if (matcher) row.set("matcher", Value(*matcher));
  if (condition) row.set("if", Value(*condition));
  row.set("command", Value(command));
  row.set("phase", Value(phase));
  return Value(std::move(row));
}

Dict installed_handler(const Dict& row) {
  const std::string& htype = required_text(row, "type");
  const std::string& command = required_text(row, "command");
  // The stage is required even for a type whose handlers carry no tag, so a row without it throws
  // whatever the agent.
  const std::string& phase = required_text(row, "phase");
  auto shape = shape_for(htype);
  if (!shape) throw cli::InvalidInput("unknown hook type \"" + htype + "\"");
  Dict handler;
  if (*shape == FileShape::MatcherGroups) handler.set("type", Value("command"));
  handler.set("command", Value(command));
  // A condition that is not text is dropped without an error, unlike the three required fields.
  if (const Value* condition = row.get("if"); condition && condition->is_str()) handler.set("if", *condition);
  if (writes_phase_tag(htype)) handler.set(MURVEL_PHASE_KEY, Value(phase));
  return handler;
}

Dict installed_entry(const Dict& row) {
  // Building the handler first also validates the row. After it the type has a shape; otherwise a
  // missing shape would compare unequal to Flat and be treated as grouped.
  Dict handler = installed_handler(row);
  if (shape_for(required_text(row, "type")) == FileShape::Flat) return handler;
  Dict group;
  // A row with matcher "" gives {"matcher": "", "hooks": [handler]}; a row without one gives
  // {"hooks": [handler]}.
  if (const Value* matcher = row.get("matcher"); matcher && matcher->is_str()) group.set("matcher", *matcher);
  List handlers;
  handlers.push_back(Value(std::move(handler)));
  group.set("hooks", Value(std::move(handlers)));
  return group;
}

Dict empty_hook_file(std::string_view htype) {
  auto shape = shape_for(htype);
  if (!shape) throw cli::InvalidInput("unknown hook type \"" + std::string(htype) + "\"");
  Dict file;
  if (*shape == FileShape::Flat) file.set("version", Value(1));
  // The empty object is what installed_handlers expects to walk; it finds no events there and
  // returns an empty list.
  file.set("hooks", Value(Dict{}));
  return file;
}

std::vector<InstalledHandler> installed_handlers(const Value& document, std::string_view htype) {
  std::vector<InstalledHandler> found;
  auto shape = shape_for(htype);
  if (!shape || !document.is_dict()) return found;
  const Value* hooks = document.as_dict().get("hooks"sv);
  if (!hooks || !hooks->is_dict()) return found;
  for (const auto& [key, entries] : hooks->as_dict()) {
    if (!key.is_str() || is_non_event_key(key.as_str()) || !entries.is_list()) continue;
    const List& list = entries.as_list();
    // The index also counts elements that are skipped, so a reported position stays valid in the
    // document's own list.
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!list[i].is_dict()) continue;
      const Dict& entry = list[i].as_dict();
      // In a flat file a "hooks" key inside an entry is ignored, and the entry itself is taken as
      // the handler.
      const Value* group_hooks = *shape == FileShape::MatcherGroups ? entry.get("hooks"sv) : nullptr;
      if (!group_hooks) {
        // Cursor's entries, and a handler placed bare in a grouped file.
        found.push_back({key.as_str(), i, std::nullopt, entry.get(MURVEL_PHASE_KEY), entry.get("command"sv)});
        continue;
      }
      // A "hooks" value that is not a list drops the whole entry; it is not reported as a bare
      // handler.
      if (!group_hooks->is_list()) continue;
      const Value* group_tag = entry.get(MURVEL_PHASE_KEY);
      const List& handlers = group_hooks->as_list();
      for (std::size_t j = 0; j < handlers.size(); ++j) {
        if (!handlers[j].is_dict()) continue;
        const Dict& handler = handlers[j].as_dict();
        const Value* tag = handler.get(MURVEL_PHASE_KEY);
        // The handler's own tag wins over the group's, even when it is not text. The second
        // handler of an event's first group is reported as entry 0, handler 1. A handler without a
        // command is still reported, with a null command.
        found.push_back({key.as_str(), i, j, tag ? tag : group_tag, handler.get("command"sv)});
      }
    }
  }
  return found;
}

std::vector<InstalledHandler> find_stage_handlers(const Value& document, std::string_view htype,
                                                  std::string_view phase) {
  std::vector<InstalledHandler> matches;
  // Moving a handler keeps its tag and command pointers aimed at the document, so the matches
  // depend on the document staying unmodified.
  for (auto& handler : installed_handlers(document, htype))
    if (row_matches(handler.tag, handler.command, phase)) matches.push_back(std::move(handler));
  return matches;
}

bool is_murvel_handler(const InstalledHandler& handler) {
  if (is_known(handler.tag)) return true;
  // Passing a null tag makes row_matches compare the command text alone. An untagged "murvel loop
  // status --brief" is thus found through loop_status, and the retired stage's texts are tried as
  // well.
  return std::any_of(LEGACY_COMMANDS.begin(), LEGACY_COMMANDS.end(),
                     [&](const LegacyCommands& entry) { return row_matches(nullptr, handler.command, entry.stage); });
}

}  // namespace murvel::hook_stages
