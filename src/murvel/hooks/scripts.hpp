// Fixed texts the tool puts on disk or prints: the git hook scripts and the
// example commit attestation.
//
// The scripts run from the repository root as
//   bash scripts/murvel-attestation-check.sh   (pre-commit)
//   bash scripts/murvel-post-commit-upload.sh  (post-commit)
// and work without the murvel binary: the pre-commit gate needs only bash,
// git, sed, grep, tr and a SHA-256 tool. When `murvel` is on the PATH each
// script hands its whole work to one murvel process, a hidden hook mode:
//   murvel check --hook-pre-commit <script version> --hook-config <config>
//     the pre-commit gate with the script's own messages, streams and exit
//     codes (0 lets the commit through, 1 refuses it; any other status hands
//     the gate back to the script's shell steps);
//   murvel sync --hook-post-commit
//     logs a skipped commit, or syncs the attestation and prints the outcome;
//     exit 0 (2, a usage error, hands the work back to the shell steps).
// The git hooks themselves first try murvel with no bash in between:
//   murvel check --git-hook scripts/murvel-attestation-check.sh
//   murvel sync --git-hook scripts/murvel-post-commit-upload.sh
// When the script there is this build's own text, that one process does all
// the script would do; otherwise (another or an older script, a commit
// skipped with SKIP_ATTESTATION=1) it exits with HOOK_HAND_BACK and the hook
// runs the script, as it does when murvel is not on the PATH at all.
// The scripts start a mode as `murvel ... 3>&2 2>/dev/null`, so that an older
// murvel that does not know the mode fails with a usage error nobody sees
// (and the shell steps run); the mode takes its standard error back from
// fd 3 with adopt_hook_stderr().
//
// Staged-diff hash, on both sides: SHA-256 of repository::STAGED_DIFF_COMMAND's
// output (`git diff --staged` with every diff setting pinned to git's
// default) with every CR LF turned into LF (a lone CR stays), in lower-case
// hex.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murvel::scripts {

// Where the scripts live, relative to the repository root.
inline constexpr std::string_view PRE_COMMIT_SCRIPT_PATH = "scripts/murvel-attestation-check.sh";
inline constexpr std::string_view POST_COMMIT_SCRIPT_PATH = "scripts/murvel-post-commit-upload.sh";

// The placeholder replaced by the version in the pre-commit script.
inline constexpr const char* VERSION_PLACEHOLDER = "__MURVEL_VERSION__";

// What a pre-commit hook mode returns when it cannot decide (the attestation
// or the staged changes could not be read): the script's shell steps then
// run and report the failure in their own words.
inline constexpr int HOOK_HAND_BACK = 3;

// Whether the file at `path` holds exactly `own_text` (one of the scripts
// above); false when it does not, or cannot be read as a regular file.
bool is_own_script(const std::string& path, std::string_view own_text);

// Whether `content` is murvel's pre-commit gate script: this build's text,
// or the same text written by a murvel of another version (only the version
// differs). An edited script, or another one in its place, is not.
bool is_murvel_gate_script(std::string_view content);

// Whether `content` is murvel's pre-commit gate script as a murvel of another
// version wrote it: its header and version line name a version other than
// this build's. Its text cannot be compared; that script names the version
// mismatch on each commit itself.
bool is_other_versions_gate_script(std::string_view content);

// Whether `content` carries the header and version line murvel writes into
// its gate script, whatever follows: a murvel's script (this build's, an
// earlier build's of the same version, another version's) or one edited by
// hand.
bool is_generated_gate_script(std::string_view content);

// Makes fd 3, when open, this process's standard error (see above).
void adopt_hook_stderr();

// One line exactly as the scripts' `echo` writes it (no console styling or
// wrapping), on standard output or standard error.
void echo(std::string_view line, bool err = false);

// ---- the pre-commit gate's refusals ------------------------------------------
// A refusal as the pre-commit gate prints it on standard output, line by line:
// an empty line, "  ✦ murvel · <title>", RULE_LINE, the facts, an empty line,
// the hints, an empty line; each fact and hint indented by two spaces.
// murvel's hook modes print the lines refusal_lines() gives; the script's
// shell steps print the refusals below by hand, and tests/hooks/
// scripts_texts_test ties their lines (and the script's $RULE and
// $_own_files_note) to these.
inline constexpr std::string_view RULE_LINE = "  ┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄┄";

struct Refusal {
  std::string title;
  std::vector<std::string> facts;
  std::vector<std::string> hints;
};

std::vector<std::string> refusal_lines(const Refusal& refusal);

// Why `murvel attest` cannot see the changes of a commit that stages its own
// files (git runs its gate on a temporary index).
inline constexpr std::string_view OWN_FILES_NOTE =
    "this commit stages its own files (git commit -a, --include, --only or paths), which murvel attest cannot see: "
    "stage them with git add (git add -u for -a), run murvel attest, then a plain git commit";

// No attestation: the staged changes' `hash` to attest, and the own-files
// note when `own_files`.
Refusal attestation_required(std::string_view hash, bool own_files);
// An attestation without a hash line.
Refusal attestation_invalid();
// An attestation that is no regular file (a link, FIFO, device or folder):
// `why` says which.
Refusal attestation_not_a_file(std::string_view why);
// An attestation that is no YAML mapping of fields (it would be filed with
// empty fields): `why`, as fit for a terminal, says what its reader found.
Refusal attestation_not_yaml(std::string_view why);
// An attestation whose first hash line (the one the shell steps read) is not
// its YAML hash: the start of each as shown ("<first characters>..."), the
// YAML's "none" when it holds no hash.
Refusal attestation_hash_unclear(std::string_view first_line_start, const std::optional<std::string>& yaml_start);
// Field validation's `errors`, one fact "✘ <error>" each.
Refusal attestation_fields_invalid(const std::vector<std::string>& errors);

// The example attestation (YAML with guidance comments, between "---" lines).
std::string example_attestation();
// The example for a workspace with (`project_linked`) or without a linked
// project: without one, its steps name no command that needs the cloud.
std::string example_attestation(bool project_linked);
// The example for the repository at `repo_root` (the full one outside a
// repository or when its configuration cannot be read).
std::string example_attestation_for(const std::optional<std::filesystem::path>& repo_root);
// Writes example_attestation_for(repo_root) to paths::example_attestation
// (atomically, its folder made when missing; a file-system error throws) and
// keeps that file out of `git status` in every checkout of the repository:
// a line naming it goes into the info/exclude file of the repository's
// common git folder, which git reads for the main checkout and every linked
// worktree alike. That line is added once, best effort: a git folder that
// cannot be found or written leaves the file written and untold.
void write_example_attestation(const std::filesystem::path& repo_root);
// The line that write_example_attestation puts into info/exclude.
std::string example_exclude_line();
// The pre-commit script, stamped with this build's version.
std::string attestation_pre_commit_script();
// The post-commit script.
std::string post_commit_upload_script();

namespace detail {
// Reached by the module's own files (scripts.cpp, scripts_pre_commit.cpp,
// scripts_post_commit.cpp); not part of its surface.
// A script's text with the parts both scripts share put in.
std::string expanded(std::string_view script);
}  // namespace detail

}  // namespace murvel::scripts
