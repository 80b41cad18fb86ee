// The per-change process loop: which change an invocation acts on (session
// identity, pointer files, change resolution), the loop state of each change
// (spec -> implement -> review -> commit, waves, the stop gate's counter), the
// status summary that every view renders, and the stop-gate criteria.
//
// Nothing here prints or prompts. Results are new values owned by the caller;
// a state that `load` returns is the caller's to change and hand to `save`.
// Every operation that turns a slug into a file path checks it first and
// raises LoopError ("invalid slug: ...") for one that is not a change slug.
// Slugs named by pointer files are checked too: a pointer holding anything but
// a change slug counts as absent.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/value.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/ledger_summary.hpp"

// Design name: cycle_engine (this is murvel::loop).
namespace murvel::loop {

namespace stdfs = std::filesystem;

// Invalid loop operation (unknown phase, unresolvable slug, ...).
class LoopError : public cli::InvalidInput {
 public:
  using cli::InvalidInput::InvalidInput;
};

// Greatest age of a valid session pointer, from its file's modification time.
inline constexpr std::int64_t POINTER_TTL_SECONDS = 21600;
inline constexpr std::array<std::string_view, 4> LOOPS = {"spec", "implement", "review", "commit"};
// Review rounds after which the gate stops asking for another and yields.
inline constexpr std::int64_t REVIEW_ROUND_CAP = 5;
// Blocks per stage after which the loop command's stop gate lets the turn end.
inline constexpr std::int64_t GATE_BLOCK_CAP = 3;
inline constexpr std::array<std::string_view, 2> DEFAULT_REQUIRED_MILESTONES = {"tests-run", "dod-checked"};
inline constexpr std::array<std::string_view, 3> DEFAULT_REQUIRED_MILESTONES_REVIEWED = {"tests-run", "dod-checked",
                                                                                         "review-clean"};

// ---- session identity, pointers and change resolution ----------------------------

struct SessionIdentity {
  std::string agent;       // canonical agent name
  std::string session_id;  // as received
};

struct IdentityArgs {
  std::optional<std::string> agent = std::nullopt;
  std::optional<std::string> session_id = std::nullopt;
};

// (canonical agent, session id) from the arguments and the environment:
// agent = `agent`, else MURVEL_AGENT; session id = MURVEL_LOOP_SESSION_ID,
// else `session_id`, else MURVEL_SESSION_ID, else the agent's own session id.
// None without an agent or without a session id.
std::optional<SessionIdentity> session_identity(const IdentityArgs& args = {});

// What to tell the user when a change is about to be bound with no session
// identity from a shell inside a coding agent (named by MURVEL_AGENT, else by
// the agent's own variables): the binding lands on the "default" key, which
// that agent's hooks never read, so the stop gate, the session brief and the
// plan mark would silently do nothing. Names the variables to set. Nothing
// with an identity, or outside an agent (a human's own shell).
std::optional<std::string> unbound_session_warning();

// "default" without an identity; otherwise "<agent>-<session id>" with every
// character that is neither alphanumeric nor "-" nor "_" replaced by "-", cut
// to 128 characters. The key can therefore never hold a path separator.
std::string resolve_pointer_key(const std::optional<std::string>& session_id = std::nullopt,
                                const std::optional<std::string>& agent = std::nullopt);

// Deletes every pointer bound to `slug`, stale or not.
void clear_pointers_for_slug(const stdfs::path& repo_root, std::string_view slug);
// The first free "adhoc-<YYYYMMDD>-<n>" (UTC date); writes nothing.
std::string mint_adhoc_slug(const stdfs::path& repo_root);

struct ResolveOptions {
  std::optional<std::string> explicit_slug = std::nullopt;
  std::optional<std::string> session_id = std::nullopt;
  std::optional<std::string> agent = std::nullopt;
  bool allow_mint = true;
};

// Interactive resolution: the explicit slug (unchecked), else this session's
// pointer, else the default pointer, else the only change in flight (for a
// caller with a session identity, only when no other live session is bound
// to it), else (with allow_mint) a new ad-hoc
// slug bound to this session's pointer.
std::optional<std::string> resolve_slug(const stdfs::path& repo_root, const ResolveOptions& options = {});

// The pointer keys of the live sessions bound to `slug` (valid pointers not
// older than POINTER_TTL_SECONDS), sorted; the default key, which names no
// session, is left out.
std::vector<std::string> sessions_bound_to(const stdfs::path& repo_root, std::string_view slug);

struct SessionResolveOptions {
  std::optional<std::string> explicit_slug = std::nullopt;
  std::optional<std::string> session_id = std::nullopt;
  std::optional<std::string> agent = std::nullopt;
};

// Resolution for agent hooks: the explicit slug, else the pointer of the
// exact session identity, else none. Never reads the default pointer, never
// guesses, never mints, never writes.
std::optional<std::string> resolve_session_slug(const stdfs::path& repo_root,
                                                const SessionResolveOptions& options = {});

// ---- loop state -------------------------------------------------------------------

// The slug's loop state, or none when the file is missing, unreadable, not
// YAML or not a mapping.
std::optional<Dict> load(const stdfs::path& repo_root, std::string_view slug);
// Stamps state["updated_at"] and replaces the file atomically (key order kept).
void save(const stdfs::path& repo_root, std::string_view slug, Dict& state);

// The loop state as `load` gives it, with the identity of the file it came
// from (device, inode, size, modification and change times, taken before the
// read; empty when there was no file), for a run that may write the state
// back later: the identity tells whether the file was replaced meanwhile.
struct LoadedState {
  std::optional<Dict> state;
  std::string identity;
};
LoadedState load_with_identity(const stdfs::path& repo_root, std::string_view slug);

struct StartOptions {
  std::optional<std::string> session_id = std::nullopt;
  std::optional<std::string> agent = std::nullopt;
};

// Creates the state unless it exists (stage "spec"), saves it and binds the
// calling session (or the default pointer) to the slug.
Dict start(const stdfs::path& repo_root, std::string_view slug, const StartOptions& options = {});

// The wave tasks ("- [x] **W1-T2** description") of a tasks file, in file
// order; empty when the file does not exist.
List parse_waves_from_tasks(const stdfs::path& tasks_md);

struct AdvanceOptions {
  std::optional<std::string> to = std::nullopt;
  std::optional<stdfs::path> waves_from = std::nullopt;
};

// Moves the stage and/or reloads the waves, drops the gate counter and saves.
// Every check comes before the write: a failed advance changes nothing.
Dict advance(const stdfs::path& repo_root, std::string_view slug, const AdvanceOptions& options = {});

// ---- status summary -----------------------------------------------------------------

struct StatusSummary {
  std::string slug;
  Value loop;                             // the stage, or none
  std::set<std::string> milestone_kinds;  // credited kinds
  List milestones;                        // every milestone row, ledger order
  std::int64_t records = 0;
  Value head, last_record_ts, last_session_id;
  std::int64_t waves_total = 0, waves_verified = 0;
  Value next_wave;
  Value review_round = Value(0);  // highest recorded review round
  bool review_clean = false;
  Value last_test;  // last credited tests-run row, or none
  std::int64_t test_runs = 0;

  // The fourteen keys in order, `review` as {round, clean} and
  // `milestone_kinds` as a sorted list, ready for JSON.
  Dict to_dict() const;
};

// Joins the loop state and the ledger of a change, every milestone row
// listed. Reads only.
StatusSummary status_summary(const stdfs::path& repo_root, std::string_view slug);

// What the stop gate and the session brief need, at a cost that does not grow
// with the ledger (ledger::credit_view): `milestone_kinds`, `loop`,
// the waves, `review_round`, `review_clean`, `last_test`, `test_runs` and
// `records` as status_summary gives them, and per kind the number of
// uncredited rows. `milestones` holds only the rows these rest on (for each
// kind with uncredited rows, the last of them); `head` and the newest
// record's fields are left empty. Reads only.
struct GateSummary : StatusSummary {
  std::map<std::string, std::int64_t, std::less<>> uncredited;
};
GateSummary gate_summary(const stdfs::path& repo_root, std::string_view slug, const Dict& state);

// ---- stop-gate criteria -----------------------------------------------------------------

// The commit stage's required milestones: the sorted union of the active
// process rules' `required_milestones` in the rules cache, else the defaults
// (without review-clean for provenance type "ad-hoc"). A rules cache that
// holds another project's context (cache_view::Door::ours) is
// read as none. Never throws for the rules file.
std::vector<std::string> required_milestones(const stdfs::path& repo_root,
                                             const std::optional<std::string>& provenance_type = std::nullopt);
// The same with the repository's configuration as already loaded.
std::vector<std::string> required_milestones(const stdfs::path& repo_root, const Dict& config,
                                             const std::optional<std::string>& provenance_type);

// A required milestone the change's ledger does not credit.
struct MissingMilestone {
  std::string kind;
  std::int64_t recorded = 0;  // rows of the kind recorded but not counting
  std::string why;            // why the last of them does not count; empty when none was recorded
};
// The commit stage's milestone rule, for the Stop gate and the commit gate
// alike: the required milestones (see required_milestones) missing from
// `credited`, in their order. `rows` holds the change's milestone rows (at
// least the last uncredited row of each kind); `uncredited_counts`, when
// given, counts the uncredited rows of each kind, else they are counted in
// `rows`. `config` is the repository's configuration as loaded.
std::vector<MissingMilestone> missing_milestones(
    const stdfs::path& repo_root, const Dict& config, const std::optional<std::string>& provenance_type,
    const std::set<std::string>& credited, const List& rows,
    const std::map<std::string, std::int64_t, std::less<>>* uncredited_counts = nullptr);

// (change slug, provenance type) of a loaded attestation: the change it
// names (attestation::change_slug) and a text provenance.type.
std::pair<std::optional<std::string>, std::optional<std::string>> attestation_slug_and_provenance(const Value& data);

// The commit gate's milestone decision for a staged attestation, read from
// `ledgers`; `data` gives the attestation's typed content, asked for only
// once the gate applies otherwise.
struct CommitGateDecision {
  // False: the gate does not apply (loops switched off, no change's ledger
  // open, an attestation that is no mapping); nothing below is set.
  bool applies = false;
  std::optional<std::string> slug;     // none: the attestation names no change
  std::vector<std::string> in_flight;  // the changes in flight
  bool released = false;               // a human released the change
  std::vector<MissingMilestone> missing;
};
// Throws on any failure while deciding (a `harness` that is no mapping among
// them); the commit gate then lets the commit through with a warning.
CommitGateDecision commit_gate_decision(const stdfs::path& repo_root, const std::function<const Value&()>& data,
                                        ledger::LedgerSnapshot& ledgers);

// What the commit gate does about an agent's commit, once the attested hash
// has matched; the command prints it.
enum class CommitGateOutcome {
  not_applied,  // a human's commit, or commit_gate_decision does not apply: nothing to say
  unloadable,   // refused: an agent's attestation that does not load as YAML (`error` says why)
  failed_open,  // deciding failed: the commit goes on with a warning (`error` says why)
  no_slug,      // refused: the attestation names no change (`decision.in_flight` for the hint)
  missing,      // refused: required milestones missing (`decision.missing`)
  released,     // passes with a warning: a human released the change
  passed,       // passes: every required milestone is credited
};
struct CommitGateVerdict {
  CommitGateOutcome outcome = CommitGateOutcome::not_applied;
  CommitGateDecision decision;  // set from no_slug on
  std::string error;
};
// The commit gate for an attestation whose hash matched: only inside an
// agent's environment (hooks/agent_detection) does it look further; there the
// attestation must load (`data` throws when it does not), and then
// commit_gate_decision decides. Never throws for a standard exception.
CommitGateVerdict commit_gate(const stdfs::path& repo_root, const std::function<const Value&()>& data,
                              ledger::LedgerSnapshot& ledgers);

struct GateResult {
  Value loop;                      // the current stage, or none
  std::vector<std::string> unmet;  // empty: the stop is allowed
  bool capped = false;             // the review-round cap was reached
  Dict to_dict() const;            // {loop, unmet, capped}
};

// The exit criterion of the change's current stage. Reads only.
GateResult evaluate_gate(const stdfs::path& repo_root, std::string_view slug,
                         const std::optional<std::string>& provenance_type = std::nullopt);
// The same for the change's loop state and the repository's configuration as
// already loaded (the state empty when it has none): the stop hook reads each
// once.
GateResult evaluate_gate(const stdfs::path& repo_root, std::string_view slug,
                         const std::optional<std::string>& provenance_type, const Dict& state, const Dict& config);

// The stored block counter, or {loop: none, fired: 0}. Reads only.
Dict gate_counter(const stdfs::path& repo_root, std::string_view slug);
Dict gate_counter(const Dict& state);
// Counts one block for `loop_name` (a new stage restarts at 1) and returns the
// count; 0 without writing when the change has no loop state.
std::int64_t record_gate_block(const stdfs::path& repo_root, std::string_view slug,
                               const std::optional<std::string>& loop_name);
// The same starting from the state the caller loaded: it is not read again
// when its file still has the identity it had then (otherwise it is, as
// above). The file written is the same.
std::int64_t record_gate_block(const stdfs::path& repo_root, std::string_view slug,
                               const std::optional<std::string>& loop_name, LoadedState loaded);
// Records the stage's gate-yield once: under the loop state's lock, the
// ledger event, then the counter's `yielded` flag. A busy ledger or state
// records nothing (a later turn end will).
void record_gate_yield(const stdfs::path& repo_root, const std::string& slug, const Value& loop_name,
                       const std::optional<std::string>& session_id, const std::optional<std::string>& agent = {},
                       const std::vector<std::string>& unmet = {}, const std::string& reason = {});
// Removes the counter; writes nothing when there is none.
void clear_gate_counter(const stdfs::path& repo_root, std::string_view slug);

// ---- the stop gate's answer ---------------------------------------------------------------
//
// Stop payloads are read in each agent's shape: Claude Code and Codex CLI send
// `session_id` and `stop_hook_active`; Cursor sends `conversation_id` (its
// session), `status` ("completed", "aborted", "error") and `loop_count`. A
// Cursor turn that did not complete is never held open, and `loop_count`
// above 0 counts as a turn already continued once.

// Whether the loop hooks and the commit gate are switched off: only an
// explicit boolean false in harness.loops. An empty `harness` (null) is as
// none. Throws cli::DamagedData when `harness` is anything else but a mapping:
// every caller then fails open with a warning.
bool loops_disabled(const Dict& config);

// A payload value as the session id text: text as given, numbers in their
// text form, nothing for null or an absent key.
std::optional<std::string> session_text(const Value* v);

// The stop block in the agent's protocol, or nothing for an agent whose
// protocol is not known (the stop is then allowed).
std::optional<Dict> render_stop_block(const std::optional<std::string>& agent, const std::string& reason);

// The provenance type of the pending attestation when it names this change.
std::optional<std::string> pending_provenance_type(const stdfs::path& repo_root, const std::string& slug);

// The gate's decision: the line to print (empty: allow the stop). Throws on
// internal errors; the `loop gate` command turns every error into "allow".
std::string gate_answer(const std::optional<std::string>& agent, const std::optional<std::string>& slug,
                        const std::optional<Dict>& payload);
// The same in the repository at `root`, already found.
std::string gate_answer(const stdfs::path& root, const std::optional<std::string>& agent,
                        const std::optional<std::string>& slug, const std::optional<Dict>& payload);

namespace detail {
// Reached only by the tests; not part of the module's surface.

// The pointer mapping of a key when it is valid (exists, not older than the
// TTL, a mapping whose "slug" is a change slug); a stale pointer is deleted.
std::optional<Dict> read_pointer(const stdfs::path& repo_root, std::string_view key);
// Binds a key to a slug (YAML, sorted keys); restarts the pointer's lifetime.
void write_pointer(const stdfs::path& repo_root, std::string_view key, std::string_view slug,
                   const std::optional<std::string>& session_id);
}  // namespace detail

}  // namespace murvel::loop
