#include "murvel/services/health_probe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <stdexcept>
#include <system_error>

#include "murvel/agents/hook_stages.hpp"
#include "murvel/agents/registry.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/value.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/soft_fail.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/services/hook_rules.hpp"

namespace murvel::health_probe {

// Text that is not UTF-8 where the doctor needs to read it.
class UnicodeDecodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace {

constexpr std::string_view kNoAgents = "no agents configured — phase injection hooks not verified";
constexpr std::string_view kNoAgentsFix = "murvel setup hooks (wires the agents it detects, or all of them)";
// murvel refuses to write over a configuration it cannot read, setup
// included: the fix repairs the file or moves it aside first.
std::string config_fix(const stdfs::path& path) {
  return "repair it, or move it aside (mv " + path.string() + " " + path.string() +
         ".damaged) and run murvel setup to write a new one";
}

bool is_regular(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

// The file as UTF-8 text. Throws std::system_error when it cannot be read and
// UnicodeDecodeError when it is not UTF-8.
std::string read_utf8(const stdfs::path& path) {
  std::string content = fs::read(path);
  if (!text::valid_utf8(content))
    throw UnicodeDecodeError("'utf-8' codec can't decode " + path.string() + ": invalid UTF-8");
  return content;
}

std::string relative_text(const stdfs::path& path, const stdfs::path& root) {
  return path.lexically_relative(root).string();
}

// The event's list of a hook settings file, or nothing.
// A hook settings file's JSON object, or nothing (missing, unreadable, not
// JSON, not an object).
std::optional<Dict> hook_file_object(const stdfs::path& path) {
  if (!is_regular(path)) return std::nullopt;
  Value document;
  try {
    document = json::parse(read_utf8(path));
  } catch (const std::system_error&) {
    return std::nullopt;
  } catch (const json::ParseError&) {
    return std::nullopt;
  }
  if (!document.is_dict()) return std::nullopt;
  return std::move(document.as_dict());
}

std::optional<List> event_list(const stdfs::path& path, std::string_view event) {
  std::optional<Dict> document = hook_file_object(path);
  if (!document) return std::nullopt;
  const Value* hooks = document->get("hooks");
  if (!hooks) return List{};
  if (!hooks->is_dict()) return std::nullopt;
  const Value* list = hooks->as_dict().get(event);
  if (!list) return List{};
  if (!list->is_list()) return std::nullopt;
  return list->as_list();
}

void add_command(std::set<std::string>& out, const Value& entry) {
  if (!entry.is_dict()) return;
  const Value* command = entry.as_dict().get("command");
  if (command && command->is_str() && !command->as_str().empty()) out.insert(command->as_str());
}

DoctorCheck record(std::string_view id, std::string_view label, CheckStatus status, std::string detail = {},
                   std::string fix = {}) {
  return DoctorCheck{std::string(id), std::string(label), status, std::move(detail), std::move(fix)};
}

// The configuration file the checkout reads: its own, else (a linked
// worktree without one) its main checkout's.
stdfs::path config_path_for(const stdfs::path& repo_root) {
  const stdfs::path own = paths::config_yaml(repo_root);
  if (fs::present(own)) return own;
  if (auto main = repository::main_checkout_of(repo_root); main && is_regular(paths::config_yaml(*main)))
    return paths::config_yaml(*main);
  return own;
}

// The configured agents: truthy elements of the "agents" list, as text.
std::vector<std::string> configured_agents(const stdfs::path& repo_root) {
  std::vector<std::string> agents;
  const stdfs::path path = config_path_for(repo_root);
  if (!is_regular(path)) return agents;
  Value document;
  try {
    document = yaml::load(read_utf8(path));
  } catch (const std::system_error&) {
    return agents;
  } catch (const UnicodeDecodeError&) {
    return agents;
  } catch (const yaml::Error&) {
    return agents;
  }
  const Value* list = document.get("agents");
  if (!list || !list->is_list()) return agents;
  for (const Value& a : list->as_list())
    if (a.truthy()) agents.push_back(a.to_text());
  return agents;
}

// Whether the repository's configuration names a project. A configuration
// that cannot be read names none (the project config row reports it).
bool linked_project(const stdfs::path& repo_root) {
  const stdfs::path path = config_path_for(repo_root);
  if (!is_regular(path)) return false;
  try {
    const Value config = yaml::load(read_utf8(path));
    const Value* project_id = config.get("project_id");
    return project_id && project_id->truthy();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

std::string_view status_value(CheckStatus status) {
  switch (status) {
    case CheckStatus::PASS:
      return "pass";
    case CheckStatus::FAIL:
      return "fail";
    case CheckStatus::WARN:
      return "warn";
  }
  return "fail";
}

namespace {

// One git configuration value, trimmed, or nothing (unset, git failing or
// missing). `as_path` reads it the way git resolves a path ("~/" expanded).
std::optional<std::string> git_config(const stdfs::path& repo_root, std::string_view key, bool as_path = false) {
  std::vector<std::string> args{"config"};
  if (as_path) args.emplace_back("--type=path");
  args.emplace_back(key);
  return installer::git_text(repo_root, args);
}

bool is_git_repo(const stdfs::path& repo_root) {
  if (fs::present(repo_root / ".git")) return true;
  return git_config(repo_root, "core.bare").has_value();
}

}  // namespace

DoctorCheck check_git_config(const stdfs::path& repo_root) {
  constexpr std::string_view id = "git_config", label = "git config";
  if (!is_git_repo(repo_root))
    return record(id, label, CheckStatus::WARN, "not a git repository — hook checks may not apply");
  // A worktree of a bare repository reads core.bare true from the shared
  // configuration, yet has a work tree, and the hooks run there.
  if (auto bare = git_config(repo_root, "core.bare");
      bare && text::lower(*bare) == "true" &&
      installer::git_text(repo_root, {"rev-parse", "--is-inside-work-tree"}).value_or("") != "true")
    return record(id, label, CheckStatus::FAIL, "core.bare is true — murvel hooks require a normal working tree",
                  "use a non-bare clone for development");
  if (auto raw = git_config(repo_root, "core.hooksPath")) {
    // Resolved as git resolves it, so "~/.githooks" is the home directory's.
    std::string value = git_config(repo_root, "core.hooksPath", /*as_path=*/true).value_or(*raw);
    stdfs::path p(value);
    stdfs::path resolved = p.is_absolute() ? p : repo_root / p;
    std::error_code ec;
    if (!stdfs::is_directory(resolved, ec))
      return record(id, label, CheckStatus::FAIL,
                    "core.hooksPath=" + text::quoted(*raw) + " but directory missing (" + resolved.string() +
                        ") — git runs no hooks at all",
                    // husky's folder of wrappers is generated (and git-ignored):
                    // an empty one runs nothing either.
                    installer::is_husky_wrapper_dir(resolved)
                        ? "npx husky (regenerates husky's wrappers in " + resolved.string() + ")"
                        : "git config --unset core.hooksPath  or  mkdir the directory and run murvel setup hooks");
    return record(id, label, CheckStatus::PASS, "core.hooksPath → " + resolved.string());
  }
  return record(id, label, CheckStatus::PASS, "default .git/hooks");
}

namespace {

// What makes a file unusable where a regular file belongs, or nothing.
std::optional<std::string> not_a_file(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISREG(st.st_mode)) return std::nullopt;
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  return "a device";
}

bool is_executable(const stdfs::path& path) { return ::access(path.c_str(), X_OK) == 0; }

struct HookProblems {
  std::vector<std::string> problems;
  std::vector<std::string> fixes;
  // What lets some commits through only (the record warns).
  std::vector<std::string> warnings;
  std::vector<std::string> warning_fixes;
  void add(std::string problem, std::string fix) {
    problems.push_back(std::move(problem));
    if (std::find(fixes.begin(), fixes.end(), fix) == fixes.end()) fixes.push_back(std::move(fix));
  }
  void warn(std::string warning, std::string fix) {
    warnings.push_back(std::move(warning));
    if (std::find(warning_fixes.begin(), warning_fixes.end(), fix) == warning_fixes.end())
      warning_fixes.push_back(std::move(fix));
  }
};

// The fix for most of a hook's problems: setup writes the block again.
constexpr const char* kSetupHooks = "murvel setup hooks";

// lefthook's hook in the block's stead: its warning is kept, its problem
// added with the fix for it, each under the name of the hook that runs
// murvel's step there (the gate: commit-msg); true when nothing stops it.
bool lefthook_verdict(HookProblems& out, const installer::LefthookStep& lefthook) {
  const std::string name = lefthook.hook.filename().string();
  if (lefthook.warning) out.warn(name + ": " + *lefthook.warning, lefthook.fix);
  if (!lefthook.problem) return true;
  out.add(name + ": " + *lefthook.problem,
          lefthook.no_lefthook ? "install lefthook where its hooks look for it (npm ci, for an npm project)"
          : lefthook.skipped || lefthook.replaced ? lefthook.fix
                                                  : kSetupHooks);
  return false;
}

// A hook that is no regular file: missing, or something else in its place.
void add_missing_hook(HookProblems& out, const std::string& name, const stdfs::path& path) {
  if (auto kind = not_a_file(path)) {
    out.add(name + " hook is " + *kind + ", not a file", "remove " + path.string() + ", then run " + kSetupHooks);
  } else {
    out.add(name + " hook missing", kSetupHooks);
  }
}

// A hook without murvel's block.
void add_unmarked_hook(HookProblems& out, const std::string& name, const stdfs::path& hooks_dir) {
  // Another tool's hook over a hook murvel set aside earlier: setup hooks
  // cannot chain both, the user picks.
  if (auto conflict = installer::chain_conflict(hooks_dir, name)) {
    out.add(name + ": murvel's block is missing", *conflict);
  } else {
    out.add(name + ": murvel's block is missing", kSetupHooks);
  }
}

// The text where the command counts: murvel's block, from its begin marker
// at `at` to its end marker (a legacy hook, without a begin marker: all of it).
std::string inside_block(const std::string& content, std::size_t at, std::string_view end) {
  if (at == std::string::npos) return content;
  const std::size_t stop = content.find(end, at);
  return content.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
}

// Whether the block holds one of `command_parts`; added as a problem when not.
bool holds_command(HookProblems& out, const std::string& name, const std::string& block,
                   std::initializer_list<std::string_view> command_parts) {
  bool has_command = false;
  for (std::string_view part : command_parts) has_command = has_command || block.find(part) != std::string::npos;
  if (has_command) return true;
  out.add(name == "pre-commit" ? "pre-commit missing attestation check command" : "post-commit missing upload command",
          kSetupHooks);
  return false;
}

// The first of the hook's own lines after the block ending at `stop` that is
// neither blank nor a comment, stripped, or nothing.
std::optional<std::string> line_after_block(const std::string& content, std::size_t stop) {
  if (stop == std::string::npos) return std::nullopt;
  std::size_t after = content.find('\n', stop);
  for (const std::string& line :
       text::splitlines(after == std::string::npos ? std::string() : content.substr(after + 1))) {
    const std::string stripped = text::strip(line);
    if (stripped.empty() || stripped[0] == '#') continue;
    return stripped;
  }
  return std::nullopt;
}

// Whether murvel's block at `at` is reached, and (pre-commit) decides last;
// added as a problem when not.
bool block_reached(HookProblems& out, const std::string& name, const std::string& content, std::size_t at,
                   std::string_view end) {
  // A line before the block that ends the hook (an exit, an exec) lets every
  // commit through unchecked; for the pre-commit hook, a line after it runs
  // once murvel has decided, and can still change what is staged.
  if (auto early = installer::early_end(content.substr(0, at))) {
    out.add(name + ": murvel's block is never reached — " + *early + " ends the hook before it", kSetupHooks);
    return false;
  }
  if (name != "pre-commit") return true;
  if (auto moved = installer::folder_change_before_block(content.substr(0, at))) {
    out.add(name + ": murvel's check may run in another folder than the repository's root — " + *moved +
                " changes folder before its block",
            kSetupHooks);
    return false;
  }
  if (auto line = line_after_block(content, content.find(end, at))) {
    out.add(name + ": murvel's check runs before the hook's own lines after it (`" + *line +
                "`), which can change what is staged",
            kSetupHooks);
    return false;
  }
  return true;
}

// Whether git runs the hook at `path`: husky's wrapper of its name in
// `git_dir`, or the file itself; added as a problem when not.
void check_hook_runs(HookProblems& out, const std::string& name, const stdfs::path& path, const stdfs::path& hooks_dir,
                     const stdfs::path& git_dir) {
  if (hooks_dir != git_dir) {
    if (auto problem = installer::husky_wrapper_problem(git_dir, name))
      out.add(name + ": nothing runs it — " + *problem, "npx husky (regenerates husky's wrappers)");
  } else if (!is_executable(path)) {
    out.add(name + " hook is not executable — git skips it", kSetupHooks);
  }
}

// One of murvel's hooks: its file in `hooks_dir` must hold murvel's block
// with `command_part` inside it, and git must run it: the file itself, or
// husky's wrapper of the same name in `git_dir`.
bool check_hook(HookProblems& out, const stdfs::path& repo_root, const std::string& name, const stdfs::path& hooks_dir,
                const stdfs::path& git_dir, std::string_view begin, std::string_view end,
                std::initializer_list<std::string_view> command_parts,
                std::initializer_list<std::string_view> legacy_markers) {
  const stdfs::path path = hooks_dir / name;
  // lefthook wrote its hooks again: murvel's command in its configuration
  // runs in the block's stead (the gate from lefthook's commit-msg hook),
  // while lefthook's hook finds lefthook.
  std::optional<installer::LefthookStep> lefthook;
  if (hooks_dir == git_dir) lefthook = installer::lefthook_step(repo_root, name);
  if (!is_regular(path)) {
    if (lefthook) return lefthook_verdict(out, *lefthook);
    add_missing_hook(out, name, path);
    return false;
  }
  std::string content;
  try {
    content = read_utf8(path);
  } catch (const std::system_error&) {
    out.add(name + " hook unreadable", kSetupHooks);
    return false;
  }
  const std::size_t at = content.find(begin);
  bool marked = at != std::string::npos;
  for (std::string_view legacy : legacy_markers) marked = marked || content.find(legacy) != std::string::npos;
  if (!marked && lefthook) return lefthook_verdict(out, *lefthook);
  if (!marked) {
    add_unmarked_hook(out, name, hooks_dir);
    return false;
  }
  if (!holds_command(out, name, inside_block(content, at, end), command_parts)) return false;
  if (at != std::string::npos && !block_reached(out, name, content, at, end)) return false;
  check_hook_runs(out, name, path, hooks_dir, git_dir);
  return true;
}

// Whether the script `rel`, or its folder, is a link.
bool linked_script(const stdfs::path& repo_root, std::string_view rel) {
  std::error_code ec;
  const stdfs::path path = repo_root / std::string(rel);
  return stdfs::is_symlink(stdfs::symlink_status(path, ec)) ||
         stdfs::is_symlink(stdfs::symlink_status(path.parent_path(), ec));
}

// A script murvel's block runs: a governed checkout needs it as a file. The
// gate script (`gate`) must also be murvel's: any other script in its place
// decides the commits by its own checks.
void check_script(HookProblems& out, const stdfs::path& repo_root, std::string_view rel, std::string_view effect,
                  bool gate = false) {
  stdfs::path path = repo_root / std::string(rel);
  if (auto kind = not_a_file(path)) {
    out.add(std::string(rel) + " is " + *kind + ", not a file — " + std::string(effect),
            "remove " + std::string(rel) + ", then run murvel setup hooks");
    return;
  }
  if (!is_regular(path)) {
    // A linked worktree's hook runs its main checkout's script.
    auto main = repository::main_checkout_of(repo_root);
    if (!(main && is_regular(*main / std::string(rel)))) {
      out.add(std::string(rel) + " missing — " + std::string(effect), "murvel setup hooks");
      return;
    }
    path = *main / std::string(rel);
  }
  if (!gate) return;
  std::optional<std::string> content;
  try {
    content = fs::read_regular(path, fs::CONFIG_MAX);
  } catch (const std::exception&) {
  }
  // Another version's script says so on each commit itself.
  if (content && (scripts::is_murvel_gate_script(*content) || scripts::is_other_versions_gate_script(*content))) return;
  if (content && scripts::is_generated_gate_script(*content) && !linked_script(repo_root, rel)) {
    out.add(std::string(rel) +
                " is not this murvel's gate script (an earlier build's, or edited by hand) — its own lines decide "
                "each commit",
            "murvel setup hooks writes this build's (keep a copy first if you edited it)");
    return;
  }
  const stdfs::path folder = repo_root / stdfs::path(std::string(rel)).parent_path();
  std::error_code ec;
  const bool linked_folder = stdfs::is_symlink(stdfs::symlink_status(folder, ec));
  const bool linked_file = stdfs::is_symlink(stdfs::symlink_status(repo_root / std::string(rel), ec));
  std::string detail = std::string(rel) + " is not murvel's gate script";
  if (linked_folder) {
    detail += " (" + folder.filename().string() + " is a link to " + stdfs::read_symlink(folder, ec).string() + ")";
  } else if (linked_file) {
    detail += " (a link to " + stdfs::read_symlink(repo_root / std::string(rel), ec).string() + ")";
  } else if (content) {
    detail += " (edited or replaced)";
  } else {
    detail += " (unreadable)";
  }
  detail += " — its own checks decide each commit, not murvel's";
  std::string fix = linked_folder ? "replace the link " + folder.filename().string() +
                                        " with a folder of your own, then run murvel setup hooks"
                                  : "murvel setup hooks writes murvel's back (keep a copy first if you want yours)";
  out.add(std::move(detail), std::move(fix));
}

}  // namespace

DoctorCheck check_git_hooks(const stdfs::path& repo_root) {
  constexpr std::string_view id = "git_hooks", label = "git hooks";
  if (!is_git_repo(repo_root)) return record(id, label, CheckStatus::WARN, "not a git repository — skipped");
  const stdfs::path hooks_dir = installer::resolve_hooks_dir(repo_root);
  const stdfs::path git_dir = installer::git_hooks_dir(repo_root);
  HookProblems found;
  // A block in place runs its script: the script must be there.
  if (check_hook(found, repo_root, "pre-commit", hooks_dir, git_dir, installer::MURVEL_MARKER,
                 installer::MURVEL_END_MARKER, {"murvel-attestation-check", "murvel check"}, {"murvel-precommit"}))
    check_script(found, repo_root, "scripts/murvel-attestation-check.sh", "the hook lets every commit through",
                 /*gate=*/true);
  if (check_hook(found, repo_root, "post-commit", hooks_dir, git_dir, installer::MURVEL_POST_COMMIT_MARKER,
                 installer::MURVEL_POST_COMMIT_END_MARKER, {"murvel-post-commit-upload"}, {}))
    check_script(found, repo_root, "scripts/murvel-post-commit-upload.sh", "attestations are not archived");
  // A hook of the user's that lefthook set aside for murvel's command, which
  // does not run it or which lefthook skips, or for murvel's key, since taken
  // out.
  for (const installer::SilencedHook& old : installer::silenced_hooks(repo_root)) {
    const std::string what = old.path.filename().string() + ": your own hook, set aside by lefthook, no longer runs (";
    if (old.skipped) found.add(what + *old.skipped + ", which runs it)", old.fix);
    else
      found.add(what +
                    (old.key_gone ? "lefthook's configuration no longer lists " + old.hook
                                  : std::string("murvel's command in lefthook's configuration does not run it")) +
                    ")",
                "murvel setup hooks, then commit lefthook's configuration");
  }
  // A hook of the user's that murvel set aside while git did not run it,
  // which the user made executable since.
  for (const stdfs::path& off : installer::switched_on_hooks(repo_root))
    found.add(off.filename().string() +
                  ": your own hook, set aside while git did not run it, is executable now, yet nothing runs it",
              "murvel setup hooks runs it");
  // A link of the user's whose target is gone, which husky's runner skips
  // and an older murvel's block runs through sh.
  const std::vector<installer::GoneLinkHook> gone_links = installer::gone_link_chained_hooks(repo_root);
  for (const installer::GoneLinkHook& link : gone_links)
    if (!link.skipped)
      found.add(link.path.filename().string() +
                    ": your own hook, a link whose target is gone, which husky would skip — murvel's block runs it "
                    "through sh, which fails" +
                    (link.path.filename().string().rfind("pre-commit", 0) == 0 ? ": every commit is refused"
                                                                               : " after every commit"),
                kSetupHooks);

  if (!found.problems.empty())
    return record(id, label, CheckStatus::FAIL, hooks_dir.string() + ": " + text::join(found.problems, "; "),
                  text::join(found.fixes, "; "));
  if (!found.warnings.empty())
    return record(id, label, CheckStatus::WARN, hooks_dir.string() + ": " + text::join(found.warnings, "; "),
                  text::join(found.warning_fixes, "; "));
  std::string detail = hooks_dir.string();
  if (installer::hooks_dir_is_shared(repo_root)) detail += " (shared by your repositories: global core.hooksPath)";
  // Switched off by the user, as git reads a hook that is not executable.
  for (const stdfs::path& chained : installer::switched_off_chained_hooks(repo_root))
    detail +=
        " (your hook " + chained.filename().string() + " is not executable: switched off, murvel's block skips it)";
  for (const installer::GoneLinkHook& link : gone_links)
    detail += " (your hook " + link.path.filename().string() +
              " is a link whose target is gone: murvel's block skips it, as husky would)";
  return record(id, label, CheckStatus::PASS, detail);
}

DoctorCheck check_project_config(const stdfs::path& repo_root) {
  constexpr std::string_view id = "project_config", label = "project config";
  const stdfs::path path = paths::config_yaml(repo_root);
  if (auto kind = not_a_file(path))
    return record(id, label, CheckStatus::FAIL,
                  paths::config_yaml({}).string() + " is " + *kind +
                      ", not a file — murvel reads it as no configuration and commits are not gated",
                  "remove " + paths::config_yaml({}).string() + ", then run murvel setup hooks");
  if (!is_regular(path)) {
    if (is_regular(paths::legacy_config_yaml(repo_root)))
      return record(id, label, CheckStatus::PASS, "legacy .murvel/config.yaml");
    if (auto main = repository::main_checkout_of(repo_root); main && is_regular(paths::config_yaml(*main)))
      return record(id, label, CheckStatus::PASS,
                    "linked worktree: uses its main checkout's " + paths::config_yaml(*main).string());
    return record(id, label, CheckStatus::FAIL,
                  "no " + paths::config_yaml({}).string() + " — murvel's hooks let every commit through ungated",
                  "murvel setup");
  }
  Value document;
  try {
    document = yaml::load(read_utf8(path));
  } catch (const std::system_error& e) {
    return record(id, label, CheckStatus::FAIL, std::string("config.yaml unreadable or invalid YAML: ") + e.what(),
                  config_fix(path));
  } catch (const UnicodeDecodeError& e) {
    return record(id, label, CheckStatus::FAIL, std::string("config.yaml unreadable or invalid YAML: ") + e.what(),
                  config_fix(path));
  } catch (const yaml::Error& e) {
    return record(id, label, CheckStatus::FAIL, std::string("config.yaml unreadable or invalid YAML: ") + e.what(),
                  config_fix(path));
  }
  if (!document.is_dict())
    return record(id, label, CheckStatus::FAIL, "config.yaml must be a YAML mapping", config_fix(path));
  const Value* project_id = document.as_dict().get("project_id");
  if (project_id && project_id->truthy())
    return record(id, label, CheckStatus::PASS, "project_id=" + project_id->to_text());
  return record(id, label, CheckStatus::PASS, "readable config, no project_id (harness-only / team-scoped rules)");
}

namespace {

// The personal rules the hooks can apply: how many, and each active one that
// never can, with its slug and why.
struct PersonalRuleCount {
  long long applying = 0;
  std::vector<std::string> broken;
};

// A rule's text under `key` (else under its stored name `stored`), or nothing.
std::optional<std::string> rule_text(const Value& rule, std::string_view key, std::string_view stored = {}) {
  const Value* v = rule.get(key);
  if ((!v || v->is_none()) && !stored.empty()) v = rule.get(stored);
  if (!v || v->is_none()) return std::nullopt;
  return v->to_text();
}

// Only a rule the hooks can apply counts: an active one whose command
// pattern compiles and whose enforcement can take effect. Throws
// PersonalContextError when the personal rules cannot be read.
PersonalRuleCount count_personal_rules() {
  PersonalRuleCount count;
  for (const Value& r : personal_context::personal_rules_as_list()) {
    const Value* status = r.get("status");
    if (status && !status->is_none() && status->to_text() != "active") continue;
    const Value* slug = r.get("slug");
    if (auto problem = hook_rules::enforcement_problem(rule_text(r, "ruleType").value_or("check"),
                                                       rule_text(r, "commandPattern", "command_pattern"))) {
      count.broken.push_back((slug ? slug->to_text() : std::string("?")) + ": " + *problem);
      continue;
    }
    ++count.applying;
  }
  return count;
}

// The rules cache's record for a workspace linked to no project: the
// personal rules that apply, and the cache file at `path` when it holds one.
DoctorCheck local_rules_record(std::string_view id, std::string_view label, const stdfs::path& repo_root,
                               const stdfs::path& path, const Value& document) {
  PersonalRuleCount rules;
  try {
    rules = count_personal_rules();
  } catch (const personal_context::PersonalContextError& e) {
    return record(id, label, CheckStatus::FAIL, e.what(), "fix or remove " + personal_context::rules_file().string());
  }
  std::string detail = "local workspace (no linked project): " + std::to_string(rules.applying) +
                       (rules.applying == 1 ? " personal rule applies" : " personal rules apply");
  if (!document.is_none()) detail += ", with " + relative_text(path, repo_root);
  if (!rules.broken.empty())
    return record(id, label, CheckStatus::FAIL,
                  detail + "; " + std::to_string(rules.broken.size()) +
                      (rules.broken.size() == 1 ? " rule can never apply — " : " rules can never apply — ") +
                      text::join(rules.broken, "; "),
                  "fix or remove them in " + personal_context::rules_file().string() +
                      " (or add them again with murvel rules add ... --force)");
  return record(id, label, CheckStatus::PASS, detail);
}

}  // namespace

DoctorCheck check_rules_cache(const stdfs::path& repo_root) {
  constexpr std::string_view id = "rules_cache", label = "rules cache";
  const stdfs::path path = paths::rules_yaml(repo_root);
  const bool linked = linked_project(repo_root);
  // A workspace linked to no project has no cache to sync: the hooks answer
  // from the personal rules, and from a cache file only when one was put
  // there by hand. A fix is offered only where it fixes something.
  const std::string local_fix = "fix or remove " + relative_text(path, repo_root);
  auto invalid = [&](const std::string& what) {
    return record(id, label, CheckStatus::FAIL, "murvelrules.yaml invalid: " + what,
                  linked ? std::string("murvel sync") : local_fix);
  };
  Value document;
  if (is_regular(path)) {
    try {
      document = yaml::load(read_utf8(path));
    } catch (const std::system_error& e) {
      return invalid(e.what());
    } catch (const UnicodeDecodeError& e) {
      return invalid(e.what());
    } catch (const yaml::Error& e) {
      return invalid(e.what());
    }
    if (document.is_none() && linked)
      return record(id, label, CheckStatus::FAIL, "murvelrules.yaml is empty", "murvel sync");
  } else if (linked) {
    return record(id, label, CheckStatus::FAIL, "murvelrules.yaml not found", "murvel sync");
  }
  if (linked) return record(id, label, CheckStatus::PASS, relative_text(path, repo_root));
  return local_rules_record(id, label, repo_root, path, document);
}

namespace {

// (hook type, event, command)
using ExpectedRow = std::tuple<std::string, std::string, std::string>;

// The rows an agent's adapter would install, session-start row first; nothing
// when the name resolves to no adapter.
std::optional<std::vector<ExpectedRow>> expected_agent_hook_rows(std::string_view agent_name) {
  auto adapter = agents::registry::get_adapter_by_name(agent_name);
  if (!adapter) return std::nullopt;
  std::vector<ExpectedRow> rows;
  auto add = [&](const Value& row) {
    if (!row.is_dict()) return;
    const Value* command = row.get("command");
    if (!command || !command->truthy()) return;
    const Value* type = row.get("type");
    const Value* event = row.get("event");
    rows.emplace_back(type ? type->to_text() : "claude-code-hook", event ? event->to_text() : "SessionStart",
                      command->to_text());
  };
  add(adapter->get_session_start_config());
  Value configs = adapter->get_hook_configs();
  if (configs.is_list())
    for (const Value& row : configs.as_list()) add(row);
  return rows;
}

std::set<std::string> commands_in_claude_style_hook_file(const stdfs::path& settings_path, std::string_view event) {
  std::set<std::string> out;
  auto list = event_list(settings_path, event);
  if (!list) return out;
  for (const Value& entry : *list) {
    if (!entry.is_dict()) continue;
    const Value* handlers = entry.as_dict().get("hooks");
    if (!handlers) continue;
    if (!handlers->is_list()) continue;
    for (const Value& handler : handlers->as_list()) add_command(out, handler);
  }
  return out;
}

std::set<std::string> commands_in_cursor_hook_file(const stdfs::path& hooks_path, std::string_view event) {
  std::set<std::string> out;
  auto list = event_list(hooks_path, event);
  if (!list) return out;
  for (const Value& entry : *list) add_command(out, entry);
  return out;
}

// What keeps an agent from running the murvel rows its hook files hold: a
// handler of a grouped file without "type": "command", a Cursor file without
// "version": 1. Files that are missing or unreadable give nothing here (the
// missing rows report them).
std::vector<std::string> hook_file_problems(const stdfs::path& repo_root, const std::vector<ExpectedRow>& rows) {
  std::vector<std::string> problems;
  std::set<std::string> versions_checked;
  for (const auto& [type, event, command] : rows) {
    auto path = hook_stages::hook_file_for(repo_root, type);
    if (!path) continue;
    const std::string where = relative_text(*path, repo_root);
    if (hook_stages::shape_for(type) == hook_stages::FileShape::Flat) {
      if (!versions_checked.insert(where).second) continue;
      std::optional<Dict> document = hook_file_object(*path);
      if (!document || commands_in_cursor_hook_file(*path, event).empty()) continue;
      const Value* version = document->get("version");
      if (!version || !version->is_int() || version->as_int().is_big() || version->as_i64() != 1)
        problems.push_back(where + " lacks \"version\": 1");
      continue;
    }
    auto list = event_list(*path, event);
    if (!list) continue;
    bool untyped = false;
    for (const Value& entry : *list) {
      const Value* handlers = entry.is_dict() ? entry.as_dict().get("hooks") : nullptr;
      if (!handlers || !handlers->is_list()) continue;
      for (const Value& handler : handlers->as_list()) {
        if (!handler.is_dict()) continue;
        const Value* cmd = handler.as_dict().get("command");
        const Value* handler_type = handler.as_dict().get("type");
        if (cmd && cmd->is_str() && cmd->as_str() == command &&
            !(handler_type && handler_type->is_str() && handler_type->as_str() == "command"))
          untyped = true;
      }
    }
    std::string problem = where + ": " + event + " handler lacks \"type\": \"command\"";
    if (untyped && std::find(problems.begin(), problems.end(), problem) == problems.end())
      problems.push_back(std::move(problem));
  }
  return problems;
}

}  // namespace

namespace detail {

std::set<std::string> commands_at_event(const stdfs::path& repo_root, std::string_view hook_type,
                                        std::string_view event) {
  auto path = hook_stages::hook_file_for(repo_root, hook_type);
  if (!path) return {};
  if (hook_stages::shape_for(hook_type) == hook_stages::FileShape::Flat)
    return commands_in_cursor_hook_file(*path, event);
  return commands_in_claude_style_hook_file(*path, event);
}

}  // namespace detail

DoctorCheck check_agent_hooks(const stdfs::path& repo_root) {
  constexpr std::string_view id = "agent_hooks", label = "agent hooks";
  std::vector<std::string> agents = configured_agents(repo_root);
  if (agents.empty()) return record(id, label, CheckStatus::WARN, std::string(kNoAgents), std::string(kNoAgentsFix));
  std::vector<std::string> problems;
  for (const auto& agent : agents) {
    auto rows = expected_agent_hook_rows(agent);
    if (!rows) {
      // An agent that only gets an instruction file has no adapter and no
      // hook rows: nothing to verify. Any other name is a misconfiguration.
      if (!agent_briefing::resolve_file_map_agent(agent))
        problems.push_back(agent + ": unknown agent name (no adapter)");
      continue;
    }
    std::vector<std::string> missing;
    for (const auto& [type, event, command] : *rows)
      if (!detail::commands_at_event(repo_root, type, event).count(command)) missing.push_back(event);
    if (!missing.empty()) problems.push_back(agent + ": missing " + text::join(missing, ", "));
    for (const auto& problem : hook_file_problems(repo_root, *rows)) problems.push_back(agent + ": " + problem);
  }
  if (!problems.empty()) return record(id, label, CheckStatus::FAIL, text::join(problems, "; "), "murvel setup hooks");
  return record(id, label, CheckStatus::PASS, "verified for " + text::join(agents, ", "));
}

std::vector<DoctorCheck> run_doctor_checks(const stdfs::path& repo_root) {
  struct Entry {
    std::string_view id, label;
    DoctorCheck (*check)(const stdfs::path&);
  };
  static constexpr Entry checks[] = {
      {"git_config", "git config", &check_git_config},
      {"git_hooks", "git hooks", &check_git_hooks},
      {"project_config", "project config", &check_project_config},
      {"rules_cache", "rules cache", &check_rules_cache},
      {"agent_hooks", "agent hooks", &check_agent_hooks},
  };
  std::vector<DoctorCheck> out;
  for (const Entry& entry : checks) {
    try {
      out.push_back(entry.check(repo_root));
    } catch (const std::exception& e) {
      out.push_back(record(entry.id, entry.label, CheckStatus::FAIL,
                           "check crashed: " + soft_fail::error_type_name(e) + ": " + e.what()));
    }
  }
  return out;
}

}  // namespace murvel::health_probe
