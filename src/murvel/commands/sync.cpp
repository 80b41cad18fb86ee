#include "murvel/commands/sync.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#include "murvel/agents/registry.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/gate_run_note.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/handled_record.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_upload.hpp"
#include "murvel/services/change_folders.hpp"
#include "murvel/services/context_refresh.hpp"
#include "murvel/services/session_summary.hpp"
#include "murvel/services/skip_records.hpp"
#include "murvel/services/sync_run.hpp"
#include "murvel/services/ungated_commit.hpp"

namespace murvel::commands::sync {

namespace stdfs = std::filesystem;

namespace {

const murvel::log::Logger& logger() {
  static const murvel::log::Logger instance(LOGGER_NAME);
  return instance;
}

std::string esc(std::string_view text) { return output::escape(text); }

Value project_id_of(const Dict& config) {
  const Value* pid = config.get("project_id");
  return pid ? *pid : Value();
}

struct Credentials {
  std::string api_key;
  std::string api_url;
  std::optional<std::string> problem;  // why the cloud cannot be reached
};

Credentials credentials(const stdfs::path& repo_root) {
  Credentials c;
  try {
    repository::ApiContext api = repository::resolve_api_context(repo_root);
    c.api_key = api.api_key.value_or("");
    c.api_url = api.api_url;
  } catch (const cli::UserError& e) {
    // A refused URL costs the network half only: the attestation is still
    // archived and the wiring repaired.
    c.problem = e.what();
  }
  return c;
}

// What became of a session start's refresh: one whose time went to waiting
// for another run's lock (the sync lock, the configuration's), or was spent
// before it could make a request, changed nothing, and did not fail.
session_summary::Refresh refresh_outcome(const std::optional<context_refresh::RefreshResult>& refresh) {
  if (!refresh) return session_summary::Refresh::failed;
  if (refresh->ok) return session_summary::Refresh::done;
  const bool time_spent = refresh->stage == "time_spent";
  if (time_spent && !refresh->spent_waiting_for) return session_summary::Refresh::time_spent;
  const bool spent_waiting = time_spent && refresh->spent_waiting_for;
  const bool held = refresh->busy && refresh->error == "ConfigBusyError" &&
                    refresh->busy->find("another murvel run holds") != std::string::npos;
  return spent_waiting || held ? session_summary::Refresh::waited : session_summary::Refresh::failed;
}

int session_start() {
  // Runs inside the agents' session-start hooks: whatever happens, print
  // nothing but the summary and exit 0.
  try {
    std::optional<stdfs::path> root = repository::find_repo_root();
    if (!root) return 0;
    Dict config = repository::load_local_config(*root);
    Value project_id = project_id_of(config);
    Credentials c = credentials(*root);
    sync_run::RunSyncOptions options;
    options.session_start = true;
    options.budget = sync_run::hook_budget(sync_run::SESSION_START_SYNC_BUDGET);
    // An agent's start never waits for another refresh: the cache line then
    // says what the last refresh that ended made of the cache.
    options.wait_for_refresh = false;
    std::optional<context_refresh::RefreshResult> refresh;
    options.refresh_result = &refresh;
    try {
      sync_run::run_sync(*root, c.api_key, c.api_url, project_id, options);
    } catch (const std::exception& e) {
      logger().debug(std::string("Session-start sync failed: ") + e.what());
    }
    std::optional<std::string> agent;
    try {
      if (auto adapter = agents::registry::detect_active_agent()) agent = adapter->name();
    } catch (const std::exception&) {
    }
    // A linked project with a key is refreshed on every session start: the
    // summary says when that did not happen.
    session_summary::Refresh refreshed = session_summary::Refresh::not_tried;
    if (project_id.truthy() && !c.api_key.empty() && !(refresh && refresh->left_to_running))
      refreshed = refresh_outcome(refresh);
    std::string summary =
        session_summary::generate_session_summary(paths::platform_dir(*root), project_id, agent, refreshed);
    std::fwrite(summary.data(), 1, summary.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  } catch (const std::exception& e) {
    logger().debug(std::string("Session-start sync skipped: ") + e.what());
  }
  return 0;
}

// What a sync did not get done, and whether a project is linked.
struct SyncOutcome {
  int status = 0;  // the exit status of `murvel sync` (see sync.hpp)
  bool project_linked = false;
  bool nothing_archived = false;  // a pending attestation was left as it was
  // Why, for the post-commit step to say in its one line of its commit.
  std::optional<std::string> kept_pending;
  bool archived = false;           // this run archived an attestation
  std::vector<std::string> filed;  // the commits it archived one under
  bool upload_unanswered = false;  // the upload's answer did not come in time
  // Of a failed upload: the entries the cloud refused (a later sync sends
  // them again only to be refused again), and whether anything else failed
  // that a later sync can cure.
  std::size_t upload_refused = 0;
  bool upload_retry = false;
  std::size_t upload_sent = 0;      // what the cloud took before the upload stopped
  bool upload_not_started = false;  // no request went out (UploadResult::not_started)
};

using commit_facts::CommitFacts;

// The run's facts are made once, by its caller: the post-commit step has
// made them already for its own look at what waits. `hook_step`: the run is
// the post-commit step's, which says why nothing was filed in its own line.
SyncOutcome run(bool post_commit, const CommitFacts& facts, bool hook_step = false);

int sync(bool post_commit) { return run(post_commit, CommitFacts::of(repository::get_repo_root())).status; }

using scripts::echo;

// The commit HEAD names, from git's files or, failing that, from git.
std::optional<std::string> commit_at_head(const stdfs::path& root) {
  std::optional<std::string> head = git_files::head_commit(root);
  if (!head) {
    std::optional<git_files::HeadShape> shape = git_files::head_shape(root);
    if (shape) head = shape->commit;
  }
  return head;
}

// A commit made with SKIP_ATTESTATION=1 is logged under its own commit;
// skips of other commits whose steps have not run yet stay for them. True
// when this step's commit is the skipped one: nothing more to do for it,
// nor to say of another commit that landed on it (that one's own step
// speaks of it).
bool skipped_commit(const CommitFacts& facts) {
  skip_records::SkipSettled settled = skip_records::settle_skip_marker(facts, /*post_commit=*/true);
  if (settled.unrecorded)
    echo("[murvel] Skip not recorded yet: " + *settled.unrecorded +
             " — the next commit's hook records it once that is fixed.",
         true);
  if (!settled.skipped) return false;
  handled_record::take_commit(facts, *settled.skipped);
  return true;
}

// The line of an upload that failed, `saved` naming what was saved.
std::string upload_failed_line(const SyncOutcome& outcome, const std::string& saved) {
  // Without an answer the upload may have arrived: the next sync sends it
  // again, which the warning above says too.
  if (outcome.upload_unanswered)
    return "[murvel] " + saved +
           " saved locally. No answer to the upload in time — the next 'murvel sync' sends it again.";
  // After the cloud took a part, what is left is told as left.
  // One that never sent a request was not done: it did not fail.
  const std::string stopped =
      outcome.upload_not_started ? "Upload not done"
      : outcome.upload_sent > 0
          ? "Upload not finished (" + std::to_string(outcome.upload_sent) + " attestation(s) uploaded)"
          : "Upload failed";
  if (outcome.upload_refused > 0) {
    // A refused entry is not cured by syncing again: the warnings above name
    // each and the reason.
    const std::string refused = "the cloud service refused " + std::to_string(outcome.upload_refused) +
                                " attestation(s) (see above); they stay unsent until that is fixed.";
    return outcome.upload_retry
               ? "[murvel] " + saved + " saved locally. " + stopped + " — run 'murvel sync' later, and " + refused
               : "[murvel] " + saved + " saved locally, but " + refused;
  }
  return "[murvel] " + saved + " saved locally. " + stopped + " — run 'murvel sync' later.";
}

// Says the lines of the commits whose post-commit step ended before it said
// them (ungated_commit::left_untold).
void tell_left_untold(const CommitFacts& facts) {
  const std::vector<ungated_commit::NotGated> left = ungated_commit::left_untold(facts);
  if (left.empty()) return;
  const std::string gate_hook = installer::gate_hook_words(facts.root);
  for (const ungated_commit::NotGated& commit : left)
    if (std::optional<std::string> line = ungated_commit::unrecorded_line(facts, commit, gate_hook)) echo(*line, true);
}

// What a post-commit step says of its own commit when it ends without a
// record, one line at the end of the step however it ends: that no gate of
// murvel's ran for it (ungated_commit; found before the step files anything,
// and left to the filing when a gate's copy was made for its parent and
// tree), that it holds another tree than its gate let through, that its
// gate ran but its commit cannot be told (no reflog that shows it, and no
// commit of the tree the gate let through), or else the line the step asked
// for (no_attestation). The step's gate run note goes with it. The step
// takes the telling of each commit it took owing its line before it says
// that line (or finds none to say), and then says the lines that steps which
// ended before they could left untold (tell_left_untold).
class OwnCommitTold {
 public:
  // `made`: the commit ungated_commit::not_gated found for a step no gate
  // let anything through for.
  OwnCommitTold(const CommitFacts& facts, const std::optional<gate_run_note::GatedCommit>& gate, bool block_gone,
                const std::optional<ungated_commit::NotGated>& made)
      : facts_(facts), gate_(gate), made_(made) {
    if (gate_ || block_gone) return;  // the gone block's line said it
    // A gate ran for this git's commit: never said to be ungated.
    lost_run_ = gate_run_note::own_gate_run(facts);
    if (lost_run_) return;
    // Another step took the commit this one may be for: that step speaks of it.
    speaks_of_none_ = made && made->commit.empty();
    if (speaks_of_none_) return;
    not_gated_ = made;
    if (!not_gated_) return;
    for (const std::string& other : not_gated_->others)
      if (!ungated_commit::gate_copy_waits(facts, other)) others_.push_back({other, made->git_made, {}});
    if (ungated_commit::gate_copy_waits(facts, not_gated_->commit)) not_gated_.reset();
  }
  OwnCommitTold(const OwnCommitTold&) = delete;
  OwnCommitTold& operator=(const OwnCommitTold&) = delete;
  ~OwnCommitTold() {
    try {
      if (gate_ || lost_run_) gate_run_note::forget_own_gate_run(facts_);
      const std::set<std::string> told_elsewhere = take_tellings();
      if (std::optional<std::string> line = own_line()) {
        if (!not_gated_ || !told_elsewhere.count(not_gated_->commit)) echo(*line, true);
      } else if (no_attestation_) {
        echo(*no_attestation_);
      }
      // The commits it took beside its own, as it cannot tell them apart.
      for (const ungated_commit::NotGated& other : others_)
        if (std::optional<std::string> line =
                ungated_commit::unrecorded_line(facts_, other, installer::gate_hook_words(facts_.root));
            line && !told_elsewhere.count(other.commit))
          echo(*line, true);
      tell_left_untold(facts_);
    } catch (const std::exception&) {
    }
  }
  // The line the step would say of its commit having no attestation; said
  // at the end unless own_line says more. The first one asked for is said.
  void no_attestation(std::string line) {
    if (!no_attestation_ && !speaks_of_none_) no_attestation_ = std::move(line);
  }

 private:
  std::optional<std::string> own_line() const {
    if (not_gated_)
      return ungated_commit::unrecorded_line(facts_, *not_gated_, installer::gate_hook_words(facts_.root));
    if (lost_run_) return untold_line();
    if (!gate_ || gate_->gated_tree() || fs::present(paths::archived_attestation(facts_.records(), gate_->commit)))
      return std::nullopt;
    std::string line = "[murvel] No attestation saved for this commit (" + gate_->commit.substr(0, 12) +
                       "): it holds tree " + gate_->tree.substr(0, 12) + ", not the tree " +
                       gate_->run.tree.substr(0, 12) +
                       " its gate let through (the index changed during the commit's hooks)";
    if (std::optional<std::string> where = gate_attestation_kept(gate_->run)) line += "; " + *where;
    return line;
  }

  // Of a gate run whose commit cannot be told: nothing when HEAD has its
  // record (the filing found it).
  std::optional<std::string> untold_line() const {
    std::optional<std::string> head = commit_at_head(facts_.root);
    if (head && fs::present(paths::archived_attestation(facts_.records(), *head))) return std::nullopt;
    std::string line =
        "[murvel] No attestation saved: murvel cannot tell which commit this step is for (HEAD's reflog does not "
        "tell, and no recent commit made on the HEAD its gate ran on, or amending it, holds the tree the gate let "
        "through)";
    if (std::optional<std::string> where = gate_attestation_kept(*lost_run_)) line += "; " + *where;
    return line;
  }

  // Where the attestation this commit's gate let through is kept: the gate's
  // copy, and the pending file while it still holds that attestation
  // (another session's `murvel attest` may have replaced it).
  std::optional<std::string> gate_attestation_kept(const gate_run_note::GateRun& run) const {
    if (!run.copy || !fs::is_regular_file_nofollow(*run.copy)) return std::nullopt;
    std::error_code ec;
    stdfs::path shown = stdfs::proximate(*run.copy, facts_.root, ec);
    std::string where = "the attestation its gate let through stays in " + (ec ? *run.copy : shown).string();
    const stdfs::path pending = paths::commit_attestation(facts_.root);
    std::optional<std::string> copy = fs::try_read(*run.copy, fs::CONFIG_MAX);
    std::optional<std::string> held =
        fs::is_regular_file_nofollow(pending) ? fs::try_read(pending, fs::CONFIG_MAX) : std::nullopt;
    if (copy && held && (*copy == *held || attestation::adds_only_maker_fields(*copy, *held)))
      where += " and in " + stdfs::proximate(pending, facts_.root, ec).string();
    return where;
  }

  // Takes the telling of every commit the step took, whatever it says of
  // them: the commits whose telling another run took first (it judged this
  // step ended), which this step then does not tell.
  std::set<std::string> take_tellings() const {
    std::set<std::string> elsewhere;
    if (!made_ || made_->commit.empty()) return elsewhere;
    std::vector<std::string> took = made_->others;
    took.push_back(made_->commit);
    for (const std::string& commit : took)
      if (handled_record::take_telling(facts_, commit) == handled_record::Taken::Anothers) elsewhere.insert(commit);
    return elsewhere;
  }

  const CommitFacts& facts_;
  std::optional<gate_run_note::GatedCommit> gate_;
  std::optional<ungated_commit::NotGated> made_;    // what not_gated found, and took
  std::optional<gate_run_note::GateRun> lost_run_;  // a gate run whose commit cannot be told
  std::optional<ungated_commit::NotGated> not_gated_;
  std::vector<ungated_commit::NotGated> others_;  // other commits of the step's window it took
  std::optional<std::string> no_attestation_;
  bool speaks_of_none_ = false;
};

// Tells what the commit's sync saved and sent; `head` is the commit the step
// runs for, `recorded` whether it has its archive (another step or sync may
// have filed it).
void tell_outcome(const SyncOutcome& outcome, const std::optional<std::string>& head, bool recorded,
                  OwnCommitTold& told) {
  // What was saved may be only another commit's (one whose copy waited, or
  // one that landed on this commit before its step ran): then the line names
  // that commit, and the next says this one has none.
  std::string saved = "Attestation";
  std::optional<std::string> none_here;
  if (head && !outcome.filed.empty() &&
      std::find(outcome.filed.begin(), outcome.filed.end(), *head) == outcome.filed.end()) {
    std::string named;
    for (const std::string& commit : outcome.filed) named += (named.empty() ? "" : ", ") + commit.substr(0, 12);
    saved = "Attestation of commit " + named;
    if (!recorded) none_here = "[murvel] No attestation saved for this commit (" + head->substr(0, 12) + ").";
  }
  switch (outcome.status) {
    case 0:
      echo(outcome.project_linked ? "[murvel] " + saved + " saved and uploaded."
                                  : "[murvel] " + saved + " saved locally (local mode).");
      break;
    case EXIT_ATTESTATION_NOT_SAVED:
      echo("[murvel] Attestation not saved yet (see above) — run 'murvel sync' later.");
      none_here.reset();  // said already
      break;
    case EXIT_UPLOAD_FAILED:
      echo(upload_failed_line(outcome, saved));
      break;
    case EXIT_REFRESH_FAILED:
      echo("[murvel] " + saved + " saved and uploaded. Context refresh failed — run 'murvel sync' later.");
      break;
    default:
      echo("[murvel] Sync did not complete — run 'murvel sync' later.");
      none_here.reset();
  }
  if (none_here) told.no_attestation(*none_here);
}

// The post-commit step's sync for its commit, `head` (the commit it runs for,
// when known), with what it says of it through `told`; `gated`: a gate let
// the commit's attestation through.
void sync_own_commit(const CommitFacts& facts, std::optional<std::string> head, bool gated, OwnCommitTold& told) {
  if (!attestation_filing::attestation_waiting(facts)) {
    // An attestation written from now on is never this commit's.
    attestation_filing::note_head_handled(facts);
    // Another step or sync filed what its gate let through, or nothing
    // of it is left.
    if (gated && !fs::present(paths::archived_attestation(facts.records(), *head)))
      told.no_attestation("[murvel] No attestation saved for this commit (" + head->substr(0, 12) + ").");
    return;
  }
  if (!head) head = commit_at_head(facts.root);
  SyncOutcome outcome = run(/*post_commit=*/true, facts, /*hook_step=*/true);
  // Why nothing was filed, said once, of this commit, unless it has its
  // record (another step or sync filed it): the pending file is then
  // another commit's.
  if (outcome.kept_pending && !(head && fs::present(paths::archived_attestation(facts.records(), *head))))
    told.no_attestation("[murvel] No attestation saved for this commit" +
                        (head ? " (" + head->substr(0, 12) + ")" : std::string()) + ": " + *outcome.kept_pending);
  if (outcome.nothing_archived && outcome.status == 0) return;
  // "Saved" only for what this run saved: a copy left by a commit that
  // never came, or anything else not filed now, is no saved attestation.
  const bool recorded = head && fs::present(paths::archived_attestation(facts.records(), *head));
  if (!outcome.archived && outcome.status != EXIT_ATTESTATION_NOT_SAVED) {
    if (outcome.status != 0) echo("[murvel] Sync did not complete — run 'murvel sync' later.");
    // A commit its gate let through, whose attestation no step filed.
    else if (gated && !recorded)
      told.no_attestation("[murvel] No attestation saved for this commit (" + head->substr(0, 12) + ").");
    return;
  }
  tell_outcome(outcome, head, recorded, told);
}

// --hook-post-commit: all the post-commit script does when murvel is on the
// PATH, with its messages; always exit 0 (a commit has been made: nothing
// here may look like a failure).
int hook_post_commit() {
  scripts::adopt_hook_stderr();
  try {
    CommitFacts facts = CommitFacts::of(repository::get_repo_root());
    const stdfs::path& root = facts.root;
    const std::optional<std::string> ungated = installer::ungated_commit_line(root);
    if (ungated) echo(*ungated, true);
    if (std::optional<std::string> silenced = installer::silenced_hooks_line(root)) echo(*silenced, true);
    // The commit this step runs for: the one its own git made on the HEAD
    // its gate saw, wherever it now sits (another session's commit may have
    // landed on it, or amended it), else HEAD, read before anything more
    // lands on it.
    const std::optional<gate_run_note::GatedCommit> gate = gate_run_note::gated_commit(facts);
    std::optional<std::string> head;
    if (gate) head = gate->commit;
    const bool gated = head.has_value();
    // The commit the filing knows as this step's own: no copy another git's
    // gate kept is ever filed under it. It is this step's to speak of: no
    // other step's (ungated_commit::not_gated) takes it.
    std::optional<ungated_commit::NotGated> made;
    if (gate) {
      facts.step_commit = gate->commit;
      handled_record::take_commit(facts, gate->commit);
    }
    if (skipped_commit(facts)) return 0;
    if (!gate && (made = ungated_commit::not_gated(facts)) && !made->commit.empty()) {
      facts.step_commit = made->commit;
      head = made->commit;
    }
    OwnCommitTold told(facts, gate, ungated.has_value(), made);
    sync_own_commit(facts, head, gated, told);
  } catch (const std::exception& e) {
    output::err_console().print("Error: " + esc(e.what()));
    echo("[murvel] Sync did not complete — run 'murvel sync' later.");
  }
  return 0;
}

// --git-hook: the git hook's own call, with no bash in between; the script
// runs instead when it is not this build's own text (exit HOOK_HAND_BACK).
int git_hook_post_commit(const std::string& script) {
  scripts::adopt_hook_stderr();
  if (!scripts::is_own_script(script, scripts::post_commit_upload_script())) return scripts::HOOK_HAND_BACK;
  return hook_post_commit();
}

// What went wrong in a sync, and the exit status that makes of it.
struct Failures {
  bool not_saved = false, upload_failed = false, refresh_failed = false;
  // Plain `murvel sync` fails with 1; the post-commit sync says what failed
  // first (see sync.hpp).
  int status(bool post_commit) const {
    if (!not_saved && !upload_failed && !refresh_failed) return 0;
    if (!post_commit) return 1;
    if (not_saved) return EXIT_ATTESTATION_NOT_SAVED;
    return upload_failed ? EXIT_UPLOAD_FAILED : EXIT_REFRESH_FAILED;
  }
};

// The detailed results of the run's steps.
struct StepResults {
  std::optional<attestation_filing::AttestationResult> attestation;
  std::optional<attestation_upload::UploadResult> upload;
  std::optional<context_refresh::RefreshResult> refresh;
};

StepResults run_steps(const CommitFacts& facts, const Credentials& c, const Value& project_id, bool post_commit) {
  const stdfs::path& root = facts.root;
  StepResults results;
  sync_run::RunSyncOptions options;
  if (post_commit) options.budget = sync_run::hook_budget(sync_run::POST_COMMIT_SYNC_BUDGET);
  // The commit's own step files and uploads, and leaves the refresh to one
  // under way; a plain sync waits for it and for the other runs' locks,
  // says what it waits for, and all its waits share one budget.
  options.wait_for_refresh = !post_commit;
  if (!post_commit) {
    options.wait_budget = sync_run::PLAIN_SYNC_WAIT_BUDGET;
    options.on_wait = [&facts](const stdfs::path& lock_file, double seconds) {
      const long long at_most = std::max(1LL, static_cast<long long>(std::ceil(seconds)));
      output::info("Waiting for " +
                   esc(sync_run::awaited_lock(facts, lock_file, "at most " + std::to_string(at_most) + " s")) + "...");
    };
  }
  options.attestation_result = &results.attestation;
  options.upload_result = &results.upload;
  options.refresh_result = &results.refresh;
  sync_run::run_sync(facts, c.api_key, c.api_url, project_id, options);
  try {
    // Change proposals of the older layout move to deltas/ (notices printed there).
    change_folders::auto_migrate_specs_to_deltas(root);
  } catch (const std::exception& e) {
    output::warning("Change proposals not migrated: " + esc(e.what()));
  }
  return results;
}

// Tells what became of an attestation that was found.
void report_attestation(const attestation_filing::AttestationResult& attestation, bool post_commit, bool hook_step,
                        SyncOutcome& outcome, Failures& failures) {
  if (attestation.set_aside) {
    output::warning("Attestation set aside: " + esc(attestation.error.value_or("")));
    failures.not_saved = true;
    return;
  }
  if (attestation.error) {
    output::warning("Attestation kept pending: " + esc(*attestation.error));
    failures.not_saved = true;
    return;
  }
  // Each commit filed, an amend with the commit it replaced (its record
  // attests the change staged against that one), then what was set aside on
  // the way.
  for (const attestation_filing::AttestationResult::Filed& filed : attestation.filed) {
    std::string line = "Attestation archived for commit " + esc(filed.commit.substr(0, 12));
    // A no-op amend made in the commit's own second makes that very commit
    // again: it amends nothing else.
    if (filed.replaced && *filed.replaced == filed.commit)
      line += " (made again by git commit --amend: it attests the change staged on " +
              esc(filed.replaced->substr(0, 12)) + ")";
    else if (filed.replaced)
      line += " (amending " + esc(filed.replaced->substr(0, 12)) + ": it attests the change staged on " +
              esc(filed.replaced->substr(0, 12)) + ")";
    output::success(line);
    outcome.filed.push_back(filed.commit);
  }
  for (const std::string& notice : attestation.notices) output::info(esc(notice));
  outcome.archived = !attestation.filed.empty();
  if (attestation.kept_pending) {
    // Nothing was filed: a sync between `attest` and `git commit` is no
    // failure, a commit left without its attestation is.
    if (post_commit) {
      if (hook_step) outcome.kept_pending = attestation.kept_pending;
      else output::warning("Nothing archived for this commit: " + esc(*attestation.kept_pending));
      outcome.nothing_archived = true;
    } else {
      output::info("Nothing archived: " + esc(*attestation.kept_pending));
    }
  } else if (attestation.filed.empty()) {
    output::success("Attestation archived");
    outcome.archived = true;
  }
}

// Tells why the cloud is out of reach: no project linked (or a configuration
// that cannot be read), no key, or a refused URL. False when it is in reach.
bool report_out_of_reach(const stdfs::path& root, const Value& project_id, const Credentials& c, Failures& failures) {
  if (!project_id.truthy() && repository::local_config_damage(root)) {
    // Told once already, naming the file: not "no project".
    output::info("Configuration unusable: attestations stay local until it is repaired.");
    return true;
  }
  if (!project_id.truthy()) {
    output::info(
        "No project linked: attestations stay local. Run [bold]murvel setup project <pid>[/bold] to link "
        "a project, then [bold]murvel sync[/bold].");
    return true;
  }
  if (c.api_key.empty() || c.problem) {
    // A linked project that cannot be reached is a failed sync: the
    // post-commit hook tells the user to sync again later.
    if (!c.problem)
      output::warning("No API key configured: attestations stay local. Run [bold]murvel auth login[/bold].");
    failures.upload_failed = true;
    return true;
  }
  return false;
}

// What the cloud took, then what it refused (each left unsent), then what
// failed or was not done. `sync_lock_told`: the filing said already that the
// sync lock could not be had.
void report_upload(const attestation_upload::UploadResult& upload, bool sync_lock_told, SyncOutcome& outcome,
                   Failures& failures) {
  if (upload.uploaded > 0) output::success("Uploaded " + std::to_string(upload.uploaded) + " attestation(s)");
  if (upload.marks_deferred)
    output::info(
        "The attestation log was too large to rewrite in the time allowed: the uploaded attestation(s) stay "
        "marked unsent and go again with the next sync.");
  constexpr std::size_t kShown = 10;
  for (std::size_t i = 0; i < upload.rejected.size() && i < kShown; ++i)
    output::warning("Attestation " + esc(upload.rejected[i].commit.substr(0, 12)) +
                    " rejected by the cloud service (left unsent): " + esc(upload.rejected[i].reason));
  if (upload.rejected.size() > kShown)
    output::warning("... and " + std::to_string(upload.rejected.size() - kShown) +
                    " more attestation(s) rejected by the cloud service (left unsent)");
  if (!upload.ok) {
    // After the cloud took a part, what is left is told as left, not as a
    // failed upload; one that sent no request was not done, for a cause told
    // once.
    const bool cause_told = sync_lock_told && upload.not_started && upload.error &&
                            text::starts_with(*upload.error, attestation_filing::SYNC_LOCK_BUSY);
    if (cause_told) output::warning("Attestation upload not done, for the same reason: it is left for the next sync");
    else if (upload.not_started)
      output::warning("Attestation upload not done: " + esc(upload.error.value_or("unknown error")));
    else if (upload.error || upload.rejected.empty())
      output::warning((upload.uploaded > 0 ? "Attestation upload not finished: " : "Attestation upload failed: ") +
                      esc(upload.error.value_or("unknown error")));
    failures.upload_failed = true;
    outcome.upload_not_started = upload.not_started;
    outcome.upload_unanswered = upload.unanswered;
    outcome.upload_refused = upload.rejected.size();
    outcome.upload_retry = upload.error || upload.rejected.empty();
    outcome.upload_sent = upload.uploaded;
  }
  if (upload.skipped_invalid > 0)
    output::warning(std::to_string(upload.skipped_invalid) + " attestation(s) skipped as invalid");
  if (upload.skipped_long > 0)
    output::warning(std::to_string(upload.skipped_long) +
                    " line(s) of the attestation log are 16 MiB or longer (damaged) and are never uploaded");
}

void report_refresh(const CommitFacts& facts, const context_refresh::RefreshResult& refresh, Failures& failures) {
  if (refresh.ok && refresh.not_refreshed.empty()) {
    output::success("Context cache refreshed");
  } else if (refresh.ok) {
    // The resources named kept their older copies: no ✓ for them.
    output::warning("Context cache refreshed except: " + esc(text::join(refresh.not_refreshed, ", ")) +
                    " (kept as they were)");
  } else if (refresh.left_to_running) {
    // All that is known: this sync changed nothing, and another refresh
    // holds the turn; whether that one completes is its own to tell.
    output::info("Context cache not refreshed by this sync: another refresh of this repository is under way");
  } else if (refresh.stage && *refresh.stage == "time_spent") {
    // No request was made: no failure of the cloud's to name.
    std::string line = "Context cache not refreshed: the time allowed for this sync was spent before it could ask";
    if (refresh.spent_waiting_for)
      line = "Context cache not refreshed: the time allowed for this sync went to waiting for " +
             esc(sync_run::awaited_lock(facts, *refresh.spent_waiting_for,
                                        std::to_string(std::lround(refresh.spent_waiting_seconds)) + " s"));
    output::warning(line + " — run 'murvel sync' later");
    failures.refresh_failed = true;
  } else if (refresh.busy) {
    // In the lock's own words: the run that holds it, or what stands at its
    // place.
    const bool waited = refresh.stage && text::starts_with(*refresh.stage, "wait_for_");
    output::warning("Context cache " +
                    (waited ? std::string("not refreshed") : "refresh failed at " + esc(refresh.stage.value_or(""))) +
                    ": " + esc(*refresh.busy));
    failures.refresh_failed = true;
  } else if (refresh.stage && *refresh.stage == "project_changed") {
    output::warning(
        "Context cache not refreshed: this repository is now linked to another project — run 'murvel sync' to "
        "refresh that project's context");
    failures.refresh_failed = true;
  } else if (refresh.stage && *refresh.stage == "wait_for_turn" && !refresh.error) {
    output::warning(
        "Context cache not refreshed: another refresh of this repository is still running — run 'murvel sync' "
        "later");
    failures.refresh_failed = true;
  } else {
    std::string what = "Context cache refresh failed at " + esc(refresh.stage.value_or("unknown"));
    if (refresh.error) what += " (" + esc(*refresh.error) + ")";
    output::warning(what);
    if (refresh.log_path) output::info("Details: " + esc(refresh.log_path->string()));
    failures.refresh_failed = true;
  }
}

SyncOutcome run(bool post_commit, const CommitFacts& facts, bool hook_step) {
  const stdfs::path& root = facts.root;
  Dict config = repository::load_local_config(root);
  Value project_id = project_id_of(config);
  SyncOutcome outcome;
  outcome.project_linked = project_id.truthy();
  Credentials c = credentials(root);
  if (c.problem) output::warning(esc(*c.problem) + " (cloud sync skipped)");
  // The post-commit step says it for its own commit (hook_post_commit).
  if (!post_commit) {
    if (std::optional<std::string> gone = installer::gone_blocks_line(root)) echo(*gone, true);
    for (const std::string& line : ungated_commit::made_past_steps_lines(facts)) echo(line, true);
  }

  const StepResults results = run_steps(facts, c, project_id, post_commit);
  Failures failures;
  if (results.attestation && results.attestation->found)
    report_attestation(*results.attestation, post_commit, hook_step, outcome, failures);
  // A step's own run says them at its end.
  if (!post_commit) tell_left_untold(facts);
  if (report_out_of_reach(root, project_id, c, failures)) {
    outcome.status = failures.status(post_commit);
    return outcome;
  }
  const bool sync_lock_told = results.attestation && results.attestation->found && results.attestation->error &&
                              text::starts_with(*results.attestation->error, attestation_filing::SYNC_LOCK_BUSY);
  if (results.upload) report_upload(*results.upload, sync_lock_told, outcome, failures);
  // An attestation archived by this run while the upload sent nothing and
  // set entries aside as invalid was not uploaded: say so, and let the hook
  // say so too, never "uploaded". (Nothing sent and nothing set aside means
  // another sync sent it.)
  const std::optional<attestation_upload::UploadResult>& upload = results.upload;
  const bool archived_now = results.attestation && results.attestation->found && !failures.not_saved;
  if (archived_now && !failures.upload_failed && upload && upload->uploaded == 0 && upload->skipped_invalid > 0) {
    output::warning("The attestation was not uploaded — run 'murvel sync' later.");
    failures.upload_failed = true;
  }
  if (results.refresh) report_refresh(facts, *results.refresh, failures);
  outcome.status = failures.status(post_commit);
  return outcome;
}

}  // namespace

cli::Command build_sync_command() {
  return cli::command("sync",
                      "Sync attestations and the project context.\n"
                      "\n"
                      "Archives the pending commit attestation, repairs the tool's wiring and, when a project is "
                      "linked and an API key is known, uploads the attestations not yet sent and refreshes the "
                      "local context cache. Run by the post-commit hook after every commit.")
      .option(cli::flag("--session-start",
                        "Sync for an agent session start: keep an attestation that still matches the staged "
                        "changes and print the session summary."))
      .option(cli::flag("--post-commit",
                        "Sync for the post-commit hook: stop waiting on the cloud after 10 seconds (the rest is "
                        "left for the next sync) and exit with 10 when the attestation was not saved, 11 when it "
                        "was not uploaded, 12 when the context was not refreshed."))
      .option(cli::flag("--hook-post-commit",
                        "Everything the post-commit script does: log a skipped commit, or sync the attestation "
                        "like --post-commit and print the outcome.")
                  .hidden())
      .option(cli::Option({"--git-hook"})
                  .metavar("SCRIPT")
                  .help("Do what the post-commit script SCRIPT does when it is this build's own.")
                  .hidden())
      .run([](cli::Context& ctx) {
        if (const auto& script = ctx.args.value("git_hook")) return git_hook_post_commit(*script);
        if (ctx.args.flag("hook_post_commit")) return hook_post_commit();
        return ctx.args.flag("session_start") ? session_start() : sync(ctx.args.flag("post_commit"));
      });
}

}  // namespace murvel::commands::sync
