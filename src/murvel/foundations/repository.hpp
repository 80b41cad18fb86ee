// Shared ground of the commands: repository discovery and git identity, the
// staged diff that is hashed (its pins, its run and hash, its failure:
// repository_staged_diff.cpp), the attestation field rules
// (repository_attestation_fields.cpp), hook payloads, the
// managed .gitignore lines, the repository's local configuration and
// credential / context-mode resolution.
//
// Nothing here prints. Functions return values or throw; the command layer
// renders them.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/value.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/section_names.hpp"

namespace murvel::repository {

namespace stdfs = std::filesystem;

// ---------------------------------------------------------------------------
// Repository discovery and git identity

// The working directory or its nearest ancestor holding an entry ".git" (a
// directory or a file; links followed, dangling ones ignored). Git is not
// asked. Nothing outside a repository.
std::optional<stdfs::path> find_repo_root();
// The same search from `dir` (an absolute path) upwards.
std::optional<stdfs::path> find_repo_root(stdfs::path dir);

// find_repo_root(), or cli::UserError "Not in a git repository".
stdfs::path get_repo_root();

// ---------------------------------------------------------------------------
// The staged diff (repository_staged_diff.cpp)

// `git diff --staged` failed: the staged changes could not be read, so no hash
// can be given for them (it must never pass for the hash of an empty diff).
class StagedDiffError : public cli::UserError {
 public:
  using cli::UserError::UserError;
};

// The options every `git diff` that murvel reads or hashes is given, so that
// no diff setting of the user's reaches the bytes: the hash of the staged diff
// is the same in the user's terminal and in an agent's shell that hides the
// user's configuration (GIT_CONFIG_GLOBAL=/dev/null), and a diff is never
// handed to another program or dressed. With a default configuration none of
// them changes a byte: each states git's default.
//
// First git's own options (before the command): replace refs are not
// followed (`git replace` would put another commit or tree in the place of
// the one named), then, for the settings that have no diff option: how paths are quoted (core.quotePath), how long
// object ids are (core.abbrev), from what size a file counts as binary (core.bigFileThreshold), the user's own
// attributes file (core.attributesFile; the repository's .gitattributes still applies), the diff algorithm
// (diff.algorithm, "minimal" included), the context (diff.context, diff.interHunkContext: their options -U and
// --inter-hunk-context would turn a --stat into a patch), blank context lines
// (diff.suppressBlankEmpty) and which submodules are ignored by default
// (diff.ignoreSubmodules; a submodule's `ignore` in .gitmodules still
// applies).
inline constexpr std::array<std::string_view, 19> DIFF_CONFIG_PINS = {"--no-replace-objects",
                                                                      "-c",
                                                                      "core.quotePath=true",
                                                                      "-c",
                                                                      "core.abbrev=auto",
                                                                      "-c",
                                                                      "core.bigFileThreshold=512m",
                                                                      "-c",
                                                                      "core.attributesFile=/dev/null",
                                                                      "-c",
                                                                      "diff.algorithm=default",
                                                                      "-c",
                                                                      "diff.context=3",
                                                                      "-c",
                                                                      "diff.interHunkContext=0",
                                                                      "-c",
                                                                      "diff.suppressBlankEmpty=false",
                                                                      "-c",
                                                                      "diff.ignoreSubmodules=none"};

// Then the diff options: diff.external and GIT_EXTERNAL_DIFF (also set empty,
// as some agents do for their shell commands), textconv drivers, color.diff /
// color.ui "always", diff.relative (which would make the diff depend on the
// directory git runs in), the path prefixes (diff.noprefix,
// diff.mnemonicPrefix, diff.srcPrefix / dstPrefix), the file order
// (diff.orderFile; an empty order keeps git's own), rename detection and its
// limit (diff.renames, diff.renameLimit), the indent heuristic
// (diff.indentHeuristic) and how
// a submodule's change is shown (diff.submodule). The pager never applies:
// git's output is never a terminal here.
inline constexpr std::array<std::string_view, 11> PLAIN_DIFF_OPTIONS = {
    "--no-ext-diff",   "--no-textconv",      "--no-color",       "--no-relative",
    "--src-prefix=a/", "--dst-prefix=b/",    "-O/dev/null",      "-M",
    "-l1000",          "--indent-heuristic", "--submodule=short"};

// The one setting outside git's configuration that changes the diff's bytes:
// GIT_DIFF_OPTS (e.g. "-u5") overrides the context git would use.
inline constexpr std::string_view DIFF_ENVIRONMENT_PIN = "GIT_DIFF_OPTS";

// DIFF_CONFIG_PINS..., "diff", PLAIN_DIFF_OPTIONS..., then `args`: a git
// argument list without the leading "git".
std::vector<std::string> plain_diff_args(std::initializer_list<std::string_view> args);
// The same with "git" in front: an argument list for process::run.
std::vector<std::string> plain_git_diff(std::initializer_list<std::string_view> args);
// The same for another diff command of git's ("diff-tree"): its diff of a
// commit is byte for byte the staged diff that made it.
std::vector<std::string> plain_git_diff_command(std::string_view command, std::initializer_list<std::string_view> args);
// Leaves DIFF_ENVIRONMENT_PIN out of the environment of a diff run with
// `options`; every diff that is hashed runs so.
void pin_diff_environment(process::Options& options);

// The staged diff that is hashed, as a shell command line; the agents'
// instructions, the README, the hook scripts and get_staged_diff_hash all
// use it. Its output's SHA-256, with every CR LF turned into LF, is the hash.
inline constexpr std::string_view STAGED_DIFF_COMMAND =
    "GIT_DIFF_OPTS= git --no-replace-objects -c core.quotePath=true -c core.abbrev=auto -c core.bigFileThreshold=512m "
    "-c core.attributesFile=/dev/null -c diff.algorithm=default -c diff.context=3 -c diff.interHunkContext=0 "
    "-c diff.suppressBlankEmpty=false -c diff.ignoreSubmodules=none diff --staged --no-ext-diff --no-textconv "
    "--no-color --no-relative --src-prefix=a/ --dst-prefix=b/ -O/dev/null -M -l1000 --indent-heuristic "
    "--submodule=short";

// The SHA-256 of a diff's bytes after the CR LF normalisation above.
std::string staged_diff_digest(std::string_view diff);

// When `given` is only the start of the hash `current` (as messages show a
// hash: its first characters, perhaps with the "..." or "…" after them
// copied too): how many characters of it were given. Nothing for the whole
// hash, an empty text or any other hash.
std::optional<std::size_t> hash_prefix_length(std::string_view given, std::string_view current);

// The same digest over a diff fed in chunks of any size: every CR LF becomes
// LF and a lone CR is kept, also when a CR ends one chunk.
class StagedDiffHasher {
 public:
  void feed(std::string_view chunk);
  std::string finish();

 private:
  sha256::Hasher hasher_;
  bool pending_cr_ = false;
};

// One run of the pinned diff plain_git_diff(args), its standard output hashed
// as git writes it (StagedDiffHasher), so that a large diff is never held
// whole. `options` says where it runs, its time limit, what becomes of
// standard error and any variable of its own (GIT_INDEX_FILE); the
// DIFF_ENVIRONMENT_PIN is added here, and `also`, when given, sees every
// chunk of the output as well. Throws what process::run throws
// (process::StartError, process::TimeoutError). Whether git failed is the
// caller's to judge from `result` (see staged_diff_failure): `hash` is of
// what git printed either way.
struct HashedDiff {
  process::Result result;  // exit status and standard error; `out` stays empty
  std::string hash;
};
HashedDiff run_hashed_diff(std::initializer_list<std::string_view> args, process::Options options,
                           const std::function<void(std::string_view)>& also = {});

// The error for a hashed diff that git failed (`failed`, the run's result):
// "Could not read the staged changes: <shown> failed", then the first line of
// git's complaint in parentheses when it gave one.
StagedDiffError staged_diff_failure(std::string_view shown, const process::Result& failed);

// Lower-case hex SHA-256 of STAGED_DIFF_COMMAND's output (run in `cwd`, by
// default the working directory) with every CR LF turned into LF; a lone CR
// stays. Throws
// process::StartError when git cannot be started and StagedDiffError when git
// exits non-zero.
std::string get_staged_diff_hash(const std::optional<stdfs::path>& cwd = std::nullopt);

// ---------------------------------------------------------------------------
// Git identity

// `git config user.name` in the working directory, trimmed, or "unknown".
// Throws process::StartError when git cannot be started, process::TimeoutError
// when it has not answered within git_run::TIME_LIMIT.
std::string get_git_user_name();

// {"git_author_name", "git_author_email"} from git config in `repo_root`
// (5-second limit), falling back to GIT_AUTHOR_NAME / GIT_AUTHOR_EMAIL
// (untrimmed) for an empty value. Only non-empty entries are present; nothing
// when both are empty, git cannot be started or the call times out.
std::optional<Dict> detect_git_author(const stdfs::path& repo_root);

// The git settings murvel reads, each the last value of its key as
// `git config <key>` gives it, trimmed (empty when unset). core.hooksPath is
// the raw value: git would still expand a leading "~" or "%(prefix)".
struct GitSettings {
  std::string user_name;
  std::string user_email;
  std::string hooks_path;
};

// Reads them in `repo_root` from git's configuration files when they are
// plain enough for detail::git_settings_from_files, else with one `git config` run
// (within `timeout`); throws process::StartError, process::TimeoutError or
// std::system_error when git cannot run. Inside a GitSettingsScope for the same root the first
// successful read is reused, so a sync that needs several settings starts
// git once for all of them.
GitSettings read_git_settings(const stdfs::path& repo_root, std::chrono::milliseconds timeout);

// Keeps the settings of `repo_root` once read, for the lifetime of the
// object (nested scopes: the innermost applies). Open only where nothing
// changes the settings meanwhile.

class GitSettingsScope {
 public:
  explicit GitSettingsScope(stdfs::path repo_root);
  ~GitSettingsScope();
  GitSettingsScope(const GitSettingsScope&) = delete;
  GitSettingsScope& operator=(const GitSettingsScope&) = delete;

 private:
  friend GitSettings read_git_settings(const stdfs::path&, std::chrono::milliseconds);
  stdfs::path root_;
  std::optional<GitSettings> settings_;
  GitSettingsScope* previous_;
};

// ---------------------------------------------------------------------------
// Attestation field rules (repository_attestation_fields.cpp)

// The state sections and the rules, in the order the attestation lists them.
inline constexpr std::array<std::string_view, 8> V2_PRIMITIVES = {
    section_names::ARCHITECTURE,      section_names::DATA_MODEL,
    section_names::DATA_FLOWS,        "rules",
    section_names::CAPABILITIES,      section_names::SURFACE_AREA,
    section_names::EXTERNAL_SERVICES, section_names::TECH_STACK};
inline constexpr std::array<std::string_view, 4> VALID_PROVENANCE_TYPES = {"spec", "ticket", "bug-fix", "ad-hoc"};
inline constexpr std::array<std::string_view, 6> VALID_TASK_TYPES = {"feature", "bug-fix", "refactor",
                                                                     "docs",    "test",    "chore"};
// The change-slug pattern. Always matched against the whole text (a trailing
// newline does not match); use is_change_spec_slug().
inline constexpr std::string_view CHANGE_SPEC_SLUG_RE = "^[a-z0-9][a-z0-9_-]*$";
bool is_change_spec_slug(std::string_view text);

struct FieldReport {
  std::vector<std::string> errors;    // block the commit
  std::vector<std::string> warnings;  // only shown
};

// Checks an attestation's fields beyond the diff hash. Never throws for any
// parsed value; every problem becomes a message, in the order found.
FieldReport validate_attestation_fields(const Value& data);

// The texts of provenance.murvel_change_specs that are change slugs, in order,
// duplicates kept; empty for every malformed shape.
std::vector<std::string> extract_change_spec_slugs(const Value& parsed);

// The text trimmed, without one "---" line at its start and one at its end,
// its lines joined with LF (no final LF).
std::string strip_yaml_delimiters(std::string_view content);

// ---------------------------------------------------------------------------
// Hook payload and .gitignore upkeep

struct PayloadLimits {
  std::size_t max_bytes = 16u << 20;  // a larger payload is refused
  double timeout_seconds = 10.0;      // a writer that never closes stdin is given up
};

// The JSON object an agent hook wrote to standard input, or nothing: when
// stdin is a terminal or missing (nothing is read), empty or blank, not valid
// UTF-8 or JSON, not an object, larger than the limit or not closed in time.
// Never throws for the payload.
std::optional<Dict> read_hook_payload(const PayloadLimits& limits = {});
// The same, reading from `fd` (tests).
std::optional<Dict> read_hook_payload_from(int fd, const PayloadLimits& limits = {});

// Every line meant for the repository's top is anchored with a leading
// slash: an unanchored "agent/" or "skills-lock.json" would hide a user's
// src/agent/ or app/skills-lock.json as well. The pending attestation and the
// skip marker are working files that must never be committed (`git add -A`
// would otherwise take them along).
// The platform directory's entry: its relative name and a slash.
inline constexpr std::array<char, paths::PLATFORM_DIR_REL.size() + 1> PLATFORM_DIR_GITIGNORE_ENTRY = [] {
  std::array<char, paths::PLATFORM_DIR_REL.size() + 1> entry{};
  for (std::size_t i = 0; i < paths::PLATFORM_DIR_REL.size(); ++i) entry[i] = paths::PLATFORM_DIR_REL[i];
  entry.back() = '/';
  return entry;
}();
inline constexpr std::array<std::string_view, 10> MURVEL_GITIGNORE_ENTRIES = {
    std::string_view(PLATFORM_DIR_GITIGNORE_ENTRY.data(), PLATFORM_DIR_GITIGNORE_ENTRY.size()),
    ".murvel/changes/",
    ".murvel/.loop-override",
    "/murvel/",
    "/.entire/",
    "/.agents/",
    "/agent/",
    "/skills-lock.json",
    ".murvel/.commit-attestation.yaml",
    ".murvel/.skip-marker"};

// Appends to <repo_root>/.gitignore every entry that is not exactly one of its
// lines, in order (an entry given twice is added once), and returns the added
// ones. No existing line is ever changed or removed: murvel cannot know it
// wrote a line (an unanchored "agent/" may be the user's own), so it only
// adds. When something is added the file is replaced atomically with all
// lines joined by LF plus a final LF (its mode kept); otherwise it is left
// untouched. A .gitignore that is a symbolic link is never written. A
// .gitignore that is not UTF-8 throws cli::DamagedData; file-system errors
// propagate.
std::vector<std::string> ensure_gitignore(const stdfs::path& repo_root, const std::vector<std::string>& entries);
std::vector<std::string> ensure_gitignore(const stdfs::path& repo_root);  // MURVEL_GITIGNORE_ENTRIES

// ---------------------------------------------------------------------------
// Local configuration store (.murvel/.platform/config.yaml and legacy places)

// The main checkout of a linked worktree (`git worktree add`), found from the
// worktree's .git file; nothing for a main checkout, a worktree of a bare
// repository, or anything that cannot be read.
std::optional<stdfs::path> main_checkout_of(const stdfs::path& repo_root);

// The checkout whose platform folder keeps the commit records of the
// checkout at `repo_root`: the attestation archive (with the archived ledger
// segments and loop states), log.jsonl with its side files and lock, the
// attestation journal and the sync lock. That is the checkout itself, except
// a linked worktree whose main checkout has a configuration, when the
// worktree has none of its own (it reads the main checkout's) or one that
// links the same project (or none, as the main checkout's does): its records
// are filed beside the main checkout's configuration, under the main
// checkout's locks, so that removing the worktree loses none of them.
// What stays in the worktree: its pending attestation and skip marker, the
// gate's note (in its own git folder), the ledgers and loop state of changes
// still in flight, the context cache and the debug log; the gate's copies go
// to the main checkout's git folder (gate_copies::keep_attested_copy).
stdfs::path records_root(const stdfs::path& repo_root);

// Why the file at `path` can never be a configuration (a FIFO, socket,
// folder or device stands there); nothing for a file, a link or no entry.
std::optional<std::string> unusable_config_reason(const stdfs::path& path);

// The repository configuration: the canonical file, else (after converting a
// legacy config.json) the legacy .murvel/config.yaml, else a plain .murvel
// JSON file; a linked worktree without any of them reads its main checkout's
// canonical file. An empty mapping when none is usable; never throws. A file
// that is there but cannot be used is told once per run as a warning naming
// it (it then reads as no configuration).
Dict load_local_config(const stdfs::path& repo_root);

// The file and reason when the configuration load_local_config would read is
// there but cannot be used; nothing when it is usable or absent.
std::optional<std::string> local_config_damage(const stdfs::path& repo_root);

// For a command about to write the configuration, or files that follow from
// it: the same mapping, but a configuration file that exists and cannot be
// read, parsed (YAML or JSON) or is not a mapping throws settings::ConfigError
// naming the file and the reason (a syntax error gives its line), so that the
// command stops before it writes anything.
Dict load_local_config_for_write(const stdfs::path& repo_root);

// Writes `config` (block YAML, sorted keys) to the canonical place, atomically,
// creating its directories, within the configuration's turn (ConfigTurn). A
// mapping that holds `api_key` is written 0600. An existing canonical file that
// cannot be read or parsed is never replaced: settings::ConfigError as above.
// File-system errors propagate.
void save_local_config(const stdfs::path& repo_root, const Value& config);

// How long a writer of the configuration waits for its turn.
inline constexpr double CONFIG_TURN_TIMEOUT = 30.0;

// The configuration could not be had for writing within the wait (another
// run holds it), or its lock file cannot be used; nothing was written.
class ConfigBusyError : public cli::UserError {
 public:
  using cli::UserError::UserError;
};

// The writers of a repository's configuration take turns: each reads,
// changes and writes it while it holds the turn (the lock config.yaml.lock
// beside the canonical file), so that no writer's change is lost under
// another's. A turn taken again by the same thread while it holds one for
// the same repository is that turn (no second wait). The wait is bounded by
// `timeout` seconds, shortened to the time budget and the command's shared
// wait (file_lock::wait_limit); a turn that cannot be had throws
// ConfigBusyError, which says whether another run holds the lock or what
// stands at its place. Readers
// (load_local_config) take no turn: every write replaces the file whole.
class ConfigTurn {
 public:
  explicit ConfigTurn(const stdfs::path& repo_root, double timeout = CONFIG_TURN_TIMEOUT);
  ~ConfigTurn();
  ConfigTurn(const ConfigTurn&) = delete;
  ConfigTurn& operator=(const ConfigTurn&) = delete;

 private:
  std::string key_;
  std::unique_ptr<file_lock::Locked> lock_;  // the lock this turn took; none when it re-entered one
};

// One read-change-write of the configuration within its turn: reads it as
// load_local_config_for_write does (a damaged file stops here), hands it to
// `change`, and saves it when `change` returns true. Returns the
// configuration as it stands afterwards.
Dict update_local_config(const stdfs::path& repo_root, const std::function<bool(Dict&)>& change);

// Makes .murvel a directory: the oldest layout (a plain file .murvel) is
// converted first (migrate_murvel_file_to_dir), then .murvel is created with
// missing parents.
void ensure_repo_dir(const stdfs::path& repo_root);

// True when the canonical file, .murvel/config.yaml or .murvel/config.json
// exists (a plain .murvel file does not count).
bool local_config_exists(const stdfs::path& repo_root);

// Turns a plain file .murvel (JSON) into the directory layout with a canonical
// configuration. A file that cannot be parsed is not destroyed: it is moved to
// .murvel/.platform/.trash/<UTC date>/murvel-file (returned), and the empty
// directory layout is created.
std::optional<stdfs::path> migrate_murvel_file_to_dir(const stdfs::path& repo_root);

// Moves the pre-platform residue (attestations, cache, log.jsonl under
// .murvel/) into .murvel/.platform/.trash/<UTC date>/ and folds a legacy
// .murvel/config.yaml into the canonical file (the canonical value wins; a
// canonical file that cannot be parsed is first moved into the trash). Returns
// the names handled, a subsequence of attestations, cache, log.jsonl,
// config.yaml.
std::vector<std::string> cleanup_legacy_repo_residue(const stdfs::path& repo_root);

namespace detail {
// The one-time conversion of .murvel/config.json into .murvel/config.yaml.
void migrate_local_config_json_to_yaml(const stdfs::path& repo_root);

// Reached only by the tests; not part of the module's surface.
// The settings as `git config` would give them, read from the system,
// global, repository files that git reads for `repo_root` (whose .git must
// be a folder); none whenever git could read them differently: an include,
// a quoted, escaped or continued value, an inline comment, a header with a
// key on its line, repository extensions, settings given in the environment
// (GIT_CONFIG_PARAMETERS and the like), another git folder named there, a
// repository of another owner, or an unreadable file.
std::optional<GitSettings> git_settings_from_files(const stdfs::path& repo_root);
// The same from one `git config` run (see read_git_settings).
GitSettings git_settings_from_git(const stdfs::path& repo_root, std::chrono::milliseconds timeout);
}  // namespace detail

// ---------------------------------------------------------------------------
// Credentials and context mode

inline constexpr std::string_view DEFAULT_URL = "https://api.murvel.dev";

struct LocalApiKey {
  Value api_key;  // none when the repository supplies no key
  Value api_url;  // none when absent
};

// Key and URL from the repository configuration only: its `api_key`, else the
// variable named by its `api_key_env` (only MURVEL_* names are honoured, see
// the source), and its `api_url`, each as stored.
LocalApiKey resolve_local_api_key(const stdfs::path& repo_root);

struct ApiContext {
  std::optional<std::string> api_key;  // empty text or none: no key known
  std::string api_url;
};

// The key and URL with the priorities environment > repository > global
// configuration > defaults. A key of the user's own (environment or global
// configuration) is never paired with a repository URL on another host than
// the one the user chose. Throws cli::UserError "API URL must use HTTPS: <url>".
ApiContext resolve_api_context(const std::optional<stdfs::path>& repo_root = std::nullopt);

// True when two URLs name the same scheme, host and port.
bool same_origin(std::string_view a, std::string_view b);
// The API URL the user chose: MURVEL_API_URL, else the global configuration's
// api_url, else DEFAULT_URL. Never a repository's.
std::string user_api_url();

struct ContextMode {
  std::string mode;  // "connected" or "local"
  std::optional<stdfs::path> repo_root;
  Value project_id;                    // none in local mode
  std::optional<std::string> api_key;  // none in local mode
  std::string api_url;
};

// Connected when the repository links a project and a key is known; the HTTPS
// refusal of resolve_api_context applies in every mode.
ContextMode resolve_context_mode(bool force_local = false);

}  // namespace murvel::repository
