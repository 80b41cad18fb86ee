// The hook stages murvel installs into the agents' hook settings files, where
// each row goes in each agent's file, and how murvel recognises its own rows
// among the user's.
//
// A stage is a row's identity. The installer writes it into the installed
// handler under MURVEL_PHASE_KEY and recognises its rows by reading the tag
// back, so a row whose command changes (say, gains "--agent") is still
// replaced rather than duplicated. Claude Code's settings schema is closed and
// Claude Code drops unknown keys when it rewrites the file, so no tag is
// written there; rows there, and rows whose tag has vanished, are recognised
// by their exact command text through LEGACY_COMMANDS.
//
// LEGACY_COMMANDS is append-only: it holds every command text any version of
// murvel has installed. Removing a text would leave old rows unrecognised and
// duplicated; never remove one, only add.
//
// Hook rows (what adapters return) are mappings with keys in this order:
// "type" (an agent's hook_type in agents/table.hpp), "event", "matcher" (optional), "if"
// (optional, Claude Code only), "command", "phase" (a declared stage).
//
// Nothing here reads files or writes anything; the functions are pure.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/agents/table.hpp"
#include "murvel/core/value.hpp"

namespace murvel::hook_stages {

namespace stdfs = std::filesystem;

struct StageInfo {
  std::string_view name;
  std::string_view description;
};

// Stages murvel installs rows for today, in order.
extern const std::array<StageInfo, 9> HOOK_STAGES;
// Stages whose rows murvel installed once and no longer does; a row tagged
// with one is still murvel's, so it can be updated or removed.
extern const std::array<StageInfo, 1> RETIRED_HOOK_STAGES;

inline constexpr std::string_view MURVEL_PHASE_KEY = "murvelPhase";

struct LegacyCommands {
  std::string_view stage;
  std::span<const std::string_view> commands;
};
// Stage -> every exact command text murvel's rows of that stage have carried.
extern const std::array<LegacyCommands, 10> LEGACY_COMMANDS;

bool is_declared(std::string_view phase);
bool is_declared(const Value* phase);
bool is_retired(std::string_view phase);
bool is_retired(const Value* phase);
// The recognition predicate: a row tagged `phase` is murvel's.
bool is_known(std::string_view phase);
bool is_known(const Value* phase);

// The settings file of a hook type under `repo_root` (the agent table's
// hook_dir/hook_file_name), or none for anything that is not an agent's hook
// type (there is no default file).
std::optional<stdfs::path> hook_file_for(const stdfs::path& repo_root, std::string_view htype);
std::optional<stdfs::path> hook_file_for(const stdfs::path& repo_root, const Value* htype);

// The legacy command texts of a stage; empty for a stage without any.
std::span<const std::string_view> legacy_commands(std::string_view phase);

// Whether an installed entry with tag `row_phase` (nullptr or any value) and
// command `command` (nullptr or any value) is murvel's row of stage `phase`.
// A known tag decides alone; otherwise the command, stripped of surrounding
// white space, must be one of the stage's legacy texts exactly.
bool row_matches(const Value* row_phase, const Value* command, std::string_view phase);

// ---------------------------------------------------------------------------
// The four file shapes.
//
// Claude Code, Codex CLI and Gemini CLI:
//   {"hooks": {event: [{"matcher": m, "hooks": [handler, ...]}, ...]}}
//   handler = {"type": "command", "command": c[, "if": cond][, "murvelPhase": s]}
//   Every handler carries "type": "command" (those agents reject an entry
//   without it). Claude Code's "if" sits on the handler, never on the group;
//   Claude Code's handlers carry no tag.
// Cursor:
//   {"version": 1, "hooks": {event: [{"command": c, "murvelPhase": s}, ...]}}
// Gemini's "hooks" object may also hold settings that are not events
// ("enabled", "disabled", "notifications"); they are never walked or rewritten.

using FileShape = agents::table::HookShape;

// The shape of a hook type's file; none for an unknown type.
std::optional<FileShape> shape_for(std::string_view htype);
// Whether rows of this hook type carry the stage tag in the installed entry.
bool writes_phase_tag(std::string_view htype);
// True for keys of a "hooks" object that are settings, not events.
bool is_non_event_key(std::string_view key);

// A new hook row with keys in the canonical order.
Value make_row(std::string_view htype, std::string_view event, std::optional<std::string_view> matcher,
               std::optional<std::string_view> condition, std::string_view command, std::string_view phase);

// The installed handler of a row: for the grouped shapes the object that goes
// into a group's "hooks" list, for Cursor the entry of the event's list.
// Throws cli::DamagedData for a row without text "type", "command" and
// "phase" or with an unknown type.
Dict installed_handler(const Dict& row);
// What goes into the event's list: for the grouped shapes a group
// {"matcher"?, "hooks": [handler]} ("matcher" only when the row has one), for
// Cursor the handler itself. Throws like installed_handler.
Dict installed_entry(const Dict& row);
// The top-level object of an empty hook file of this type: {"version": 1,
// "hooks": {}} for Cursor, {"hooks": {}} otherwise. Throws for an unknown type.
Dict empty_hook_file(std::string_view htype);

// One installed handler found in a hook file. Positions index the file's
// "hooks"[event] list (`entry`) and, for grouped shapes, the group's "hooks"
// list (`handler`; none for Cursor and for a bare handler placed directly in
// the event's list). `tag` is the handler's MURVEL_PHASE_KEY value, else the
// group's, else nullptr; `command` the handler's "command" value or nullptr.
// Pointers point into the document passed to installed_handlers and live as
// long as it is not modified.
struct InstalledHandler {
  std::string event;
  std::size_t entry = 0;
  std::optional<std::size_t> handler;
  const Value* tag = nullptr;
  const Value* command = nullptr;
};

// Every handler of a parsed hook file of this type, in file order. Elements
// of unexpected kinds, non-event keys and a document of another shape are
// skipped; it never throws.
std::vector<InstalledHandler> installed_handlers(const Value& document, std::string_view htype);
// The handlers that are murvel's row of `phase` (row_matches).
std::vector<InstalledHandler> find_stage_handlers(const Value& document, std::string_view htype,
                                                  std::string_view phase);
// True when the handler is murvel's under any known stage: a known tag, or an
// untagged command that is a legacy text of some stage.
bool is_murvel_handler(const InstalledHandler& handler);

}  // namespace murvel::hook_stages
