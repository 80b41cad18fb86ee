// The sync run sequence: what `murvel sync` does, after every commit (the
// post-commit hook) and at every agent session start.
//
// Its local half needs neither network nor credentials and always runs: it
// files the pending attestation (cloud_sync), moves the ledgers an earlier
// filing left live, rewrites the example attestation, and runs four
// best-effort self-heals (leftover Entire hooks, .gitignore, the agents'
// session-start hooks, their MCP entries), each logged at DEBUG and passed
// over when it fails. Its network half runs only with a linked project and an
// API key: it uploads the unsent attestations, then refreshes the context
// cache (context_refresh), whether or not the upload succeeded. Whatever the
// run ends with, the hooks' prepared rules follow the rules files.
//
// Nothing here prints; results come back in a mapping and, when asked for,
// in the detailed records of each step.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "murvel/core/value.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_upload.hpp"
#include "murvel/services/context_refresh.hpp"

namespace murvel::sync_run {

namespace stdfs = std::filesystem;
using commit_facts::CommitFacts;

inline constexpr const char* LOGGER_NAME = "murvel.services.sync_run";

// Time budgets of the syncs that hooks run: the post-commit sync holds
// `git commit`, the session-start sync an agent's start. What does not finish
// within the budget is left for the next sync; nothing is lost.
inline constexpr std::chrono::milliseconds POST_COMMIT_SYNC_BUDGET{10000};
inline constexpr std::chrono::milliseconds SESSION_START_SYNC_BUDGET{5000};
// The time a plain `murvel sync` waits for other runs, all its waits
// together (another sync's turn, another refresh's, the configuration's).
inline constexpr std::chrono::milliseconds PLAIN_SYNC_WAIT_BUDGET = attestation_filing::SYNC_LOCK_TIMEOUT;

// The budget of a hook-run sync, or of a command's lock waits: `budget`, or
// the one the tests set. Test seam: MURVEL_TEST_SYNC_BUDGET_MS, read here
// only, replaces it, so that end-to-end tests on a loaded machine never
// depend on how fast the fake cloud answers.
std::chrono::milliseconds hook_budget(std::chrono::milliseconds budget);

// What a wait for `lock_file` waits for, as the user reads it ("another
// murvel sync of this repository to finish (it holds <lock>; <more>)"), `more`
// added inside the parentheses. The lock is named relative to the checkout
// when it lies inside it.
std::string awaited_lock(const CommitFacts& facts, const stdfs::path& lock_file, const std::string& more = "");
std::string awaited_lock(const stdfs::path& repo_root, const stdfs::path& lock_file, const std::string& more = "");

struct RunSyncOptions {
  // The sync that agents run at session start, resume and compaction: a
  // pending attestation whose staged_diff_hash still equals the hash of the
  // staged changes is left pending for the post-commit sync.
  bool session_start = false;
  // Time budget of the whole run (see POST_COMMIT_SYNC_BUDGET); none: unbounded.
  std::optional<std::chrono::milliseconds> budget;
  // When set, receive the detailed results of the steps (the attestation
  // result stays empty when the attestation was left pending).
  std::optional<attestation_filing::AttestationResult>* attestation_result = nullptr;
  std::optional<attestation_upload::UploadResult>* upload_result = nullptr;
  std::optional<context_refresh::RefreshResult>* refresh_result = nullptr;
  // Whether the refresh waits while another one of the repository is under
  // way (context_refresh::RefreshOptions). The syncs that hooks run do not:
  // they leave the cache to the one running.
  bool wait_for_refresh = true;
  // The time every wait of the run for another run's lock shares (the sync
  // lock of the filing and of the upload, the refresh's turn, the
  // configuration's): none, only the time budget bounds them. Each wait is
  // told to `on_wait` as it begins (file_lock::Waits).
  std::optional<std::chrono::milliseconds> wait_budget;
  file_lock::Waits::OnWait on_wait;
};

// Consumes the pending attestation, rewrites the example attestation, runs
// the four best-effort self-heals and, with a project id and a key, uploads
// the unsent attestations and refreshes the context cache. Returns
// {"attestations_uploaded": bool, "cache_refreshed": bool}.
// `murvel sync` and the post-commit step pass their run's CommitFacts, made
// once and handed down to the filing, the ledgers' archival and the upload;
// the form taking the root makes them at its start.
Dict run_sync(const CommitFacts& facts, std::string_view api_key, std::string_view api_url, const Value& project_id,
              const RunSyncOptions& options = {});
Dict run_sync(const stdfs::path& repo_root, std::string_view api_key, std::string_view api_url, const Value& project_id,
              const RunSyncOptions& options = {});

}  // namespace murvel::sync_run
