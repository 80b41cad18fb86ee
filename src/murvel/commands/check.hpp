// `murvel check`: the pre-commit attestation gate, usable as the repository's
// pre-commit command or by hand.
//
// Order of the gate: configuration test, skip switch, the attestation's
// presence, the staged-diff hash, the milestone gate (agent environments
// whose repository uses loops), the process-section injection, field
// validation and the stale-context notice. A refusal prints its own lines
// and ends the command with exit status 1 through cli::Exit; the milestone
// gate, the overlap scan, the injection and the stale notice fail open.
//
// Hidden options serve the pre-commit script (hooks/scripts.hpp):
//   --hook-pre-commit VERSION [--hook-config PATH]
//                            the script's whole gate after its configuration
//                            and skip steps, in one process: the version
//                            warning (VERSION is the script's stamp), the
//                            hash check, field validation (unless
//                            MURVEL_NO_VERIFY=1) and the stale-context warning
//                            for the configuration file PATH, with the
//                            script's messages and streams; exit 0 or 1 as
//                            the script, HOOK_HAND_BACK when the attestation
//                            or the staged changes cannot be read
//   --git-hook SCRIPT        the pre-commit hook's own call (check_script_gate.cpp)
//   --commit-msg-hook SCRIPT the same gate from the commit-msg hook, where
//                            murvel's command in lefthook's configuration
//                            runs it (check_commit_msg.cpp)
// and its shell steps (also scripts written by older versions):
//   --hook-fields            validates the attestation's fields and prints in
//                            the script's format (exit 1 only for invalid
//                            fields; an unreadable file is skipped: exit 0)
//   --hook-context-notice PATH  prints the stale-context notice
//                            (context_notice), nothing for a fresh context
//   --hook-context-age PATH  (scripts of older versions) the stale context's
//                            age in whole days, nothing otherwise
#pragma once

#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "murvel/core/cli.hpp"
#include "murvel/core/value.hpp"

namespace murvel::ledger {
class LedgerSnapshot;
}

namespace murvel::commands::check {

namespace stdfs = std::filesystem;

inline constexpr const char* LOGGER_NAME = "murvel.commands.check";

// The `check` command for the root command table.
cli::Command build_check_command();

// The gate itself; returns normally for exit status 0 and throws cli::Exit{1}
// on a refusal (cli::UserError outside a repository).
void check(bool no_verify);

// The attestation as one run of the gate sees it: the file is read once, and
// its typed load is made on first use and kept (a load that fails keeps its
// error, thrown again on every use).
class Attestation {
 public:
  explicit Attestation(stdfs::path path) : path_(std::move(path)) {}
  const stdfs::path& path() const { return path_; }
  // The text with YAML delimiter lines stripped; throws when the file cannot
  // be read or is not UTF-8.
  const std::string& content();
  // The typed YAML load of content().
  const Value& typed();
  // Records that what the gate checks is now `value` (after the gate rewrote
  // the file, or added fields to the bytes it lets through).
  void rewritten(Value value);

 private:
  stdfs::path path_;
  std::optional<std::string> content_;
  std::optional<Value> typed_;
  std::exception_ptr typed_error_;
};

// The staged paths (`git diff --cached --name-only` in the repository,
// trimmed, empty lines dropped) as one run of the gate sees them: listed on
// first use and kept, so the overlap scan and the staged-attestation test
// share one git run. get() throws when git cannot run or takes longer than
// 10 seconds (and tries again on the next call).
class StagedPaths {
 public:
  explicit StagedPaths(stdfs::path repo_root) : repo_root_(std::move(repo_root)) {}
  const std::vector<std::string>& get();

 private:
  stdfs::path repo_root_;
  std::optional<std::vector<std::string>> paths_;
};

// Reached only by the tests; not part of the module's surface.
namespace detail {

// The attestation read for the hash comparison: every scalar kept as its
// literal text, top-level entries with an empty value left out, spaces in
// keys turned into "_". An invalid or non-mapping document gives an empty
// mapping; a file that cannot be read or decoded throws.
Dict parse_attestation(const stdfs::path& attestation_path);
Dict parse_attestation(Attestation& attestation);

// Writes the ledger-derived `process` section (plus `overlap`) into the
// attestation, atomically, unless nothing changed or the attestation is
// staged. Never throws and never ends the command.
void inject_process_section(const stdfs::path& repo_root, const stdfs::path& attestation_path,
                            const std::optional<std::vector<std::string>>& overlap = std::nullopt);
void inject_process_section(const stdfs::path& repo_root, Attestation& attestation,
                            const std::optional<std::vector<std::string>>& overlap,
                            murvel::ledger::LedgerSnapshot& ledgers, StagedPaths& staged);

// --git-hook SCRIPT: the pre-commit hook's gate, exit status as the script's.
int git_hook_gate(const std::string& script);
// --commit-msg-hook SCRIPT: the gate in the commit-msg hook, on the index
// git commits (git re-reads it after the pre-commit hook, lefthook's staging
// included). A gate of the same `git commit` that already decided on this
// very HEAD and index (murvel's pre-commit block: its note of what it let
// through, or the skip it recorded) leaves nothing to do; otherwise it is
// git_hook_gate.
int commit_msg_gate(const std::string& script);

// The stale-context notice for a configuration file (YAML when its name ends
// in ".yaml", JSON otherwise), by the freshness rule of
// context_cache::context_freshness: "Project context is 3 hour(s) old" or
// "Project context is stale"; nothing when fresh or on any failure.
std::optional<std::string> context_notice(const stdfs::path& config_path);
// For pre-commit scripts of older versions, which print "<N> day(s) old": the
// same rule's age in whole days (at least 1) when stale with a known age.
std::optional<long long> context_age_days(const stdfs::path& config_path);

}  // namespace detail

}  // namespace murvel::commands::check
