// The rules an agent hook answers from: the user's personal rules merged with
// the repository's rules cache, as `rules show` merges them (a project rule
// replaces the personal rule with the same slug), in every workspace, linked
// to a project or not.
//
// Each source file (murvelrules.yaml, ~/.murvel/user/rules.yaml) may have a
// prepared form beside it (".prepared" in place of ".yaml"): the parts of the
// document a hook reads, in a compact binary encoding, stamped with the
// source's fs::file_stamp (device, inode, size, change times and the SHA-256
// of its bytes) and sealed by a checksum. A hook uses the prepared form only when its stamp
// is the source's current one (the bytes are hashed on every read: far
// cheaper than parsing them, and no forged stat field can stand in for them)
// and it decodes cleanly; otherwise it parses the YAML, and the answer is the
// same either way. Hooks never write: the commands that write a source
// (`rules add`, `sync`) and the session-start sync refresh the prepared forms.
//
// The answers themselves are made here too: the permission answer for a shell
// command and the rule context of a phase. An answer never fails the agent
// for a damaged rule: patterns from the cache run under match, depth and
// processor-time limits; one that does not compile counts as no match, and
// one whose check could not end counts as found when its rule answers (ask or
// block), the answer saying so.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "murvel/core/fs.hpp"
#include "murvel/core/value.hpp"
#include "murvel/services/cache_view.hpp"

namespace murvel::hook_rules {

namespace stdfs = std::filesystem;

// The merged rule sections, or none when no rules are usable: the cache is
// missing, unreadable, no YAML or no mapping, and the personal rules hold no
// rule. A damaged personal rules file counts as empty. Never throws for a
// damaged file. With `only`, of each source only that section (the
// enforcement rules read "process" alone).
//
// With `wanted` too, an entry of that section for which it is false may be
// read as none or left out: from a prepared form, where it is given the
// entry's encoded slug and bytes (every text of the entry is found in them
// as written) and which of the keys a hook reads the entry holds, such
// entries are never built. The filter must hold for every entry the caller
// reads.
struct Entry {
  std::string_view encoded_slug;
  std::string_view encoded;
  unsigned keys = 0;
  // Whether the entry is a mapping holding `key` (one of the keys a hook
  // reads: status, title, description, applies_at, enforcement,
  // command_pattern, required_milestones).
  bool holds(std::string_view key) const;
  // Whether the slug is the text `text`.
  bool slug_is(std::string_view text) const;
  // The encoded bytes of the entry's value under `key` (every text of it is
  // found in them as written); empty when it holds none.
  std::string_view encoded_value(std::string_view key) const;
  // The entry's value under `key` when it is text.
  std::optional<std::string_view> text(std::string_view key) const;
};
using EntryFilter = std::function<bool(const Entry&)>;
// The repository's rules cache is read through the cache door: one that holds
// another project's context is no cache.
std::optional<Dict> load(const cache_view::Door& door, std::string_view only = {}, const EntryFilter& wanted = {});

// The two sources, each through its prepared form when that is current.
// The cache: none when unusable; the entries `wanted` refuses are left out
// (nothing is merged into it). The personal rules: empty when unusable.
std::optional<Dict> load_cache(const cache_view::Door& door, std::string_view only = {},
                               const EntryFilter& wanted = {});
Dict load_personal(std::string_view only = {}, const EntryFilter& wanted = {});

// Rebuilds the prepared forms of the repository's rules cache (when a root is
// given) and of the personal rules, each only when it is missing or stale; a
// prepared form whose source is gone is removed. Throws on a write error.
void refresh(const std::optional<stdfs::path>& repo_root);

// The same, never throwing: failures are logged at debug level.
void refresh_quietly(const std::optional<stdfs::path>& repo_root) noexcept;

// --- rules that can never be enforced -------------------------------------

// Why a rule with this type and command pattern could never act as written,
// in words that say what would work; nothing when it can. The
// hooks match a command pattern only for a process rule, and only a pattern
// that compiles; another type's enforcement is its check's, not the hooks'.
std::optional<std::string> enforcement_problem(std::string_view rule_type,
                                               const std::optional<std::string>& command_pattern);
// Whether `slug` names one of the rules the hooks enforce on their own
// (`no-verify`, `skip-tests`), with or without a rules cache.
bool is_builtin_enforcement_rule(std::string_view slug);
// The compiler's complaint when `pattern` is not a regular expression the
// hooks can use; nothing when it compiles.
std::optional<std::string> pattern_error(std::string_view pattern);

// --- the encoding (exposed for tests) --------------------------------------

// The bytes of a prepared form: `document` is none for an unusable source.
std::string encode(const fs::FileStamp& stamp, const std::optional<Dict>& document);

// The document of a prepared form made for `stamp` (with `only`, only that
// section of it); throws std::runtime_error when the bytes read are damaged
// or made for another stamp (with `only`, the other sections are not read).
// With `drop_unwanted`, the entries `wanted` refuses are left out instead of
// read as none.
std::optional<Dict> decode(std::string_view bytes, const fs::FileStamp& stamp, std::string_view only = {},
                           const EntryFilter& wanted = {}, bool drop_unwanted = false);

// The parts of rule sections a hook reads: the rule sections only, of each
// entry that is a mapping only the keys a hook reads, every other entry as
// none.
Dict prune(const Dict& sections);

// --- the answers --------------------------------------------------------------

// The hook command's work (`rules context`): the line to print (empty: print
// nothing). Throws on internal errors; the command swallows them. Without a
// payload the hook payload is read from stdin.
std::string context_answer(const std::optional<std::string>& phase, const std::string& event, const std::string& agent,
                           const std::optional<Dict>& payload_override = {});

// Command enforcement.

// slug -> {description, enforcement, command_pattern}, in evaluation order:
// the surviving built-in defaults, then the cache's enforceable process rules.
Dict effective_enforcement_rules(const Value& cache);
// False only for a process entry of a prepared rules form that cannot take
// part in the enforcement rules for `command`.
bool may_enforce(const Entry& entry, std::string_view command);

// The processor time all patterns of one hook call may use together: the
// work they do, not the time a busy machine keeps the hook waiting, so the
// answer for one command and one rule set does not depend on the machine's
// load. Past it the rules left are not searched: the first of them that could
// match the command and that answers (ask or block) counts as found, its
// reason saying that its check did not end (logged as a warning); a rule
// that would answer nothing is passed over.
inline constexpr std::chrono::milliseconds HOOK_PATTERN_BUDGET{100};

// The first rule whose pattern is found in the command line: a pattern too
// costly to search in it (it hits its match, depth or time limit), or left
// unsearched once HOOK_PATTERN_BUDGET is spent, counts as found when its rule
// answers (ask or block), and is passed over when it does not.
std::optional<std::pair<Value, Dict>> matched_enforcement_rule(std::string_view command, const Dict& rules);
// Tests only: replaces the processor-time clock (seconds) HOOK_PATTERN_BUDGET
// is counted on, until called again with an empty function.
void set_pattern_clock_for_testing(std::function<double()> clock);
// Text every match of `pattern` must contain: the plain characters the
// pattern starts with (after "^", "\b" and the like), when nothing outside
// groups and classes offers an alternative and no inline option could change
// how they read; empty when there is no such text of two bytes or more. A
// command without it cannot match, so its pattern need not be compiled.
std::string_view required_literal(std::string_view pattern);

// {"hookSpecificOutput": ...} with the decision ("ask"/"deny") and the
// reason, or Codex CLI's advisory context for an "ask".
Dict render_enforcement_decision(std::string_view decision, std::string_view reason, std::string_view agent);

// The permission answer for a shell command, or nothing. A rule whose check
// did not end answers as if it matched, and its reason says why.
std::optional<Dict> enforcement_payload(std::string_view command, const Value& cache, const Dict& local_config,
                                        std::string_view agent);

// Phase rule context.

inline constexpr std::size_t PHASE_CONTEXT_MAX_CHARS = 9000;
extern const std::string_view SESSION_START_CONTEXT_INTRO;

// Flat records {name, rule_type, description, applies_at} of the active rules
// of the cache, section by section; with `keep`, only the records for which
// it holds, given the rule type and the record's `applies_at`.
using RuleFilter = std::function<bool(std::string_view rule_type, const Value& applies_at)>;
List flatten_cached_rules(const Dict& data, const RuleFilter& keep = {});

// The bounded text block of the rules of a phase. Throws cli::DamagedData
// for an element that is not a mapping.
std::string render_phase_context(const List& rules_for_phase, bool session_start = false);

}  // namespace murvel::hook_rules
