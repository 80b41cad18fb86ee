// The platform skills install: npx runs the pinned installer in a private
// scratch folder of the user's cache folder, outside the repository, and what
// it installed is brought into the repository through the file door. Nothing the repository holds
// (its node_modules/.bin, its .npmrc, its git configuration) chooses the
// program run or where npx fetches from, nor can any other user (no folder
// above the scratch folder is theirs to write), and npx writes nothing outside
// its scratch folder, which is removed afterwards. Then the distribution of a
// project's skills to the agents.
#include "murvel/services/platform_skills.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include "murvel/core/clock.hpp"
#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/services/sync_diagnostics.hpp"

namespace murvel::platform_skills {

namespace {

const log::Logger& logger() {
  static const log::Logger instance(LOGGER_NAME);
  return instance;
}

// How an install attempt ended: a failure is remembered, an attempt that was
// never made is not.
enum class Install { Done, Failed, NotTried };

// An attempt's outcome, and why it brought nothing in (for the user).
struct Attempt {
  Install outcome = Install::Failed;
  bool no_npx = false;
  std::string why;
};

// What git reads from the environment to find a repository: a hook's
// environment names the user's, and the installer's own git must not.
constexpr std::string_view kGitLocalVariables[] = {"GIT_DIR",
                                                   "GIT_WORK_TREE",
                                                   "GIT_INDEX_FILE",
                                                   "GIT_OBJECT_DIRECTORY",
                                                   "GIT_COMMON_DIR",
                                                   "GIT_NAMESPACE",
                                                   "GIT_CONFIG",
                                                   "GIT_CONFIG_PARAMETERS",
                                                   "GIT_CONFIG_COUNT",
                                                   "GIT_PREFIX",
                                                   "GIT_SHALLOW_FILE",
                                                   "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                   "GIT_GRAFT_FILE",
                                                   "GIT_REPLACE_REF_BASE",
                                                   "GIT_INTERNAL_SUPER_PREFIX"};

bool is_below(const stdfs::path& path, const stdfs::path& root) {
  std::error_code ec;
  const stdfs::path p = stdfs::weakly_canonical(path, ec);
  if (ec) return false;
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *q != *r) return false;
  return true;
}

// The search path without relative entries (they would name folders of
// whatever the working folder is) and without folders inside the repository.
std::string search_path_outside(const stdfs::path& repo) {
  const char* raw = std::getenv("PATH");
  std::vector<std::string> kept;
  for (const std::string& dir : text::split(raw ? raw : "/usr/local/bin:/usr/bin:/bin", ":")) {
    if (dir.empty() || dir.front() != '/' || is_below(dir, repo)) continue;
    kept.push_back(dir);
  }
  return text::join(kept, ":");
}

// Whether `name` is an executable file in a folder of `search_path`.
bool find_program(const std::string& name, const std::string& search_path) {
  for (const std::string& dir : text::split(search_path, ":")) {
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    if (!dir.empty() && ::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return true;
  }
  return false;
}

// The first folder from / down to `real` (a path without links) that is no
// folder, or that someone other than root and this user owns or may write;
// none when there is no such folder. npm puts the node_modules/.bin of every
// folder above its working folder on the search path of what it runs, so any
// of them that another user can write (/tmp, say) could plant the programs
// the install runs.
std::optional<stdfs::path> open_to_others(const stdfs::path& real) {
  stdfs::path at = "/";
  auto check = [&](const stdfs::path& dir) {
    struct stat st {};
    return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_uid == 0 || st.st_uid == ::geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
  };
  if (!check(at)) return at;
  for (const stdfs::path& part : real.relative_path()) {
    at /= part;
    if (!check(at)) return at;
  }
  return std::nullopt;
}

// The user's cache folder (XDG_CACHE_HOME, else ~/.cache; made 0700 where
// missing), as a path without links, when it lies outside the repository and
// no other user can write any folder on its way from /. None otherwise, with
// the reason in `why`.
std::optional<stdfs::path> private_cache_folder(const stdfs::path& repo, std::string& why) {
  stdfs::path cache;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  if (xdg && *xdg == '/') cache = xdg;
  else if (home && *home == '/') cache = stdfs::path(home) / ".cache";
  else {
    why = "no cache folder (neither XDG_CACHE_HOME nor HOME names one)";
    return std::nullopt;
  }
  cache = cache.lexically_normal();
  // The part that exists, as a real path, then each missing folder made in
  // turn: nothing is made below a folder that was not checked first.
  stdfs::path existing = cache;
  std::vector<stdfs::path> missing;
  std::error_code ec;
  while (!stdfs::exists(existing, ec) && existing.has_relative_path()) {
    missing.push_back(existing.filename());
    existing = existing.parent_path();
  }
  stdfs::path real = stdfs::canonical(existing, ec);
  if (ec) {
    why = "its cache folder " + cache.string() + " cannot be resolved";
    return std::nullopt;
  }
  stdfs::path target = real;
  for (auto part = missing.rbegin(); part != missing.rend(); ++part) target /= *part;
  if (is_below(target, repo)) {
    why = "its cache folder " + target.string() + " lies inside the repository";
    return std::nullopt;
  }
  for (auto part = missing.rbegin();; ++part) {
    if (std::optional<stdfs::path> open = open_to_others(real)) {
      why = open->string() + " (on the way to its scratch folder) can be written by other users";
      return std::nullopt;
    }
    if (part == missing.rend()) break;
    real /= *part;
    fs::create_directory(real, 0700);
  }
  return real;
}

// A private folder (0700) for one install in `base`, removed with
// everything in it when the object goes away.
class ScratchFolder {
 public:
  explicit ScratchFolder(const stdfs::path& base) : path_(fs::make_private_dir(base, "murvel-skills-")) {}
  ~ScratchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
    if (!ec) return;
    // Folders left read-only by the installer are opened up, then removed.
    ec.clear();
    for (stdfs::recursive_directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        std::error_code ignored;
        fs::set_mode(it->path(), 0700, ignored);
      }
    fs::remove_all(path_, ec);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  const stdfs::path& path() const { return path_; }

 private:
  stdfs::path path_;
};

// A lock key that names one folder directly in the skills folder.
bool is_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Copies the real folder `from` (regular files and folders only; links and
// special files are left behind) to `to` in the repository, replacing what
// was there.
void copy_skill_folder(const stdfs::path& repo, const stdfs::path& from, const stdfs::path& to) {
  fs::require_inside(repo, to, /*refuse_final_link=*/false);
  fs::remove_all(to);
  fs::create_directories(to);
  for (stdfs::recursive_directory_iterator it(from), end; it != end; ++it) {
    const stdfs::path target = to / stdfs::relative(it->path(), from);
    const stdfs::file_status status = it->symlink_status();
    if (stdfs::is_directory(status)) {
      fs::create_directories(target);
    } else if (stdfs::is_regular_file(status)) {
      fs::require_inside(repo, target, /*refuse_final_link=*/false);
      fs::WriteOptions options;
      options.mode = (status.permissions() & stdfs::perms::owner_exec) != stdfs::perms::none ? 0755 : 0644;
      fs::write_atomic(target, fs::read(it->path()), options);
    } else {
      logger().debug("Platform-skill install: " + it->path().filename().string() + " is no file; not copied");
    }
  }
}

// The lock's "skills" object, or none when the lock does not have one.
const Dict* lock_skills(const Value& lock) {
  const Value* skills = lock.is_dict() ? lock.get("skills") : nullptr;
  return skills && skills->is_dict() ? &skills->as_dict() : nullptr;
}

// Brings the skill folders that the scratch install's lock vouches for into
// the repository, then their lock entries into the repository's lock (other
// entries stay). A repository lock that cannot be read as one is left as it
// is, and the install counts as failed.
Install bring_in(const stdfs::path& repo, const stdfs::path& work, std::string& why) {
  const std::optional<std::string> fresh_text = fs::read_regular(paths::skills_lock(work));
  if (!fresh_text) {
    why = "the install wrote no " + std::string(agent_briefing::NPX_LOCK_FILE);
    logger().debug("Platform-skill install wrote no " + std::string(agent_briefing::NPX_LOCK_FILE));
    return Install::Failed;
  }
  const Value fresh = json::parse(*fresh_text);
  const Dict* installed = lock_skills(fresh);
  if (!installed) throw std::runtime_error(std::string(agent_briefing::NPX_LOCK_FILE) + " has no skills object");

  Value lock = Value(Dict{});
  const stdfs::path lock_path = paths::skills_lock(repo);
  if (fs::present(lock_path)) {
    std::optional<std::string> text = fs::read_regular(lock_path);
    Value existing;
    try {
      if (text) existing = json::parse(*text);
    } catch (const std::exception&) {
    }
    if (!existing.is_dict() || (existing.get("skills") && !lock_skills(existing))) {
      why = lock_path.filename().string() + " in the repository is not a lock murvel can add to";
      logger().debug("Platform-skill install not brought in: " + lock_path.string() +
                     " is not a lock murvel can add to; left as it is");
      return Install::Failed;
    }
    lock = std::move(existing);
  }

  const stdfs::path from = work / agent_briefing::NPX_SKILLS_DIR;
  const stdfs::path to = repo / agent_briefing::NPX_SKILLS_DIR;
  // Only real folders of the scratch install are read: through a link the
  // skills would come from wherever it leads.
  stdfs::path step = work;
  for (const stdfs::path& part : stdfs::path(agent_briefing::NPX_SKILLS_DIR)) {
    step /= part;
    std::error_code ec;
    const stdfs::file_status status = stdfs::symlink_status(step, ec);
    if (stdfs::is_symlink(status) || (stdfs::exists(status) && !stdfs::is_directory(status))) {
      why = step.lexically_relative(work).string() + " in its scratch folder is no folder";
      logger().debug("Platform-skill install not brought in: " + step.lexically_relative(work).string() +
                     " in its scratch folder is no folder");
      return Install::Failed;
    }
  }
  Dict entries = lock_skills(lock) ? *lock_skills(lock) : Dict{};
  for (const auto& [key, value] : *installed) {
    if (!key.is_str() || !is_folder_name(key.as_str())) continue;
    std::error_code ec;
    const stdfs::file_status status = stdfs::symlink_status(from / key.as_str(), ec);
    if (!stdfs::is_directory(status)) continue;
    copy_skill_folder(repo, from / key.as_str(), to / key.as_str());
    entries.set(key, value);
  }
  lock.as_dict().set("skills", Value(std::move(entries)));
  for (const auto& [key, value] : fresh.as_dict())
    if (!lock.as_dict().contains(key)) lock.as_dict().set(key, value);
  fs::write_atomic(lock_path, json::indented(lock, 2) + "\n");
  return Install::Done;
}

// Where and how an install runs.
struct InstallPlan {
  stdfs::path repo;  // the repository root without links
  std::string search_path;
  std::chrono::milliseconds limit{0};
  stdfs::path base;  // the private folder its scratch folder goes in
};

// The checks before an install: npx on a search path outside the repository,
// a skills folder that stays inside it, time left, and a private place for
// the scratch folder. None, with the outcome and its reason in `attempt`,
// when no install runs.
std::optional<InstallPlan> plan_install(const stdfs::path& repo_root, std::chrono::milliseconds timeout,
                                        Attempt& attempt) {
  InstallPlan plan;
  std::error_code ec;
  plan.repo = stdfs::weakly_canonical(repo_root, ec);
  attempt.outcome = Install::Failed;
  if (ec) {
    attempt.why = "the repository's path cannot be resolved";
    return std::nullopt;
  }
  plan.search_path = search_path_outside(plan.repo);
  if (!find_program("npx", plan.search_path)) {
    attempt.no_npx = true;
    attempt.why = "npx is not on the search path";
    logger().debug("npx not found — skipping platform-skill install");
    return std::nullopt;
  }
  attempt.outcome = Install::NotTried;
  // The skills land in .agents/skills: not when that leads out of the repository.
  try {
    agent_briefing::require_skill_folder_inside(repo_root, repo_root / agent_briefing::NPX_SKILLS_DIR);
  } catch (const fs::LinkRefusedError&) {
    attempt.why = std::string(agent_briefing::NPX_SKILLS_DIR) + " leads outside the repository";
    logger().debug("Platform-skill install skipped: its folder leads outside the repository");
    return std::nullopt;
  }
  // Inside a sync's time budget the install gets what is left of it.
  plan.limit = deadline::clamp(timeout);
  if (plan.limit.count() <= 0) {
    attempt.why = "no time was left for it";
    logger().debug("Platform-skill install skipped: the time allowed for this sync is spent");
    return std::nullopt;
  }
  // npx runs in a scratch folder of the user's cache folder: every folder
  // above it is one that only the user (or root) can write.
  std::string why;
  std::optional<stdfs::path> base;
  try {
    base = private_cache_folder(plan.repo, why);
  } catch (const std::exception& error) {
    why = error.what();
  }
  if (!base) {
    attempt.why = "npx was not run: " + why;
    logger().debug("Platform-skill install skipped: " + why);
    return std::nullopt;
  }
  plan.base = *base;
  return plan;
}

// How npx runs in the scratch folder (`work` its working folder, `home` its
// home). npx runs code fetched from a registry: it gets none of murvel's
// variables, the API key among them (process::run passes none by default), a
// search path without the repository's folders, and a home, cache and
// configuration folders of its own. The user's own npm configuration
// (~/.npmrc: a registry, a proxy) still applies.
process::Options npx_options(const InstallPlan& plan, const stdfs::path& scratch, const stdfs::path& work,
                             const stdfs::path& home) {
  process::Options options;
  options.cwd = work.string();
  options.timeout = plan.limit;
  options.stderr_mode = process::Stderr::Capture;
  const char* env_home = std::getenv("HOME");
  const bool own_npmrc = env_home && *env_home == '/' && !is_below(env_home, plan.repo);
  const stdfs::path npmrc = (own_npmrc ? stdfs::path(env_home) : home) / ".npmrc";
  options.env_set = {{"PATH", plan.search_path},
                     {"HOME", home.string()},
                     {"XDG_CONFIG_HOME", (home / ".config").string()},
                     {"XDG_CACHE_HOME", (home / ".cache").string()},
                     {"XDG_DATA_HOME", (home / ".local/share").string()},
                     {"XDG_STATE_HOME", (home / ".local/state").string()},
                     {"npm_config_cache", (scratch / "npm-cache").string()},
                     {"npm_config_userconfig", npmrc.string()}};
  for (std::string_view name : kGitLocalVariables) options.env_unset.emplace_back(name);
  return options;
}

Attempt run_install(const stdfs::path& repo_root, std::chrono::milliseconds timeout) {
  Attempt attempt;
  std::optional<InstallPlan> plan = plan_install(repo_root, timeout, attempt);
  if (!plan) return attempt;
  attempt.outcome = Install::Failed;
  try {
    ScratchFolder scratch(plan->base);
    const stdfs::path work = scratch.path() / "work";
    const stdfs::path home = scratch.path() / "home";
    for (const stdfs::path& dir : {work, home}) fs::create_directories(dir);
    // npm looks for its project folder upwards from the working folder: a
    // package file here ends the search in the scratch folder.
    fs::write_atomic(work / "package.json", "{\"name\": \"murvel-skills-install\", \"private\": true}\n");
    process::Result result =
        process::run(std::vector<std::string>(SKILLS_INSTALL_CMD.begin(), SKILLS_INSTALL_CMD.end()),
                     npx_options(*plan, scratch.path(), work, home));
    if (!result.ok()) {
      int status = result.exit_code >= 0 ? result.exit_code : -result.signal;
      attempt.why = result.exit_code >= 0 ? "npx exited with status " + std::to_string(result.exit_code)
                                          : "npx was ended by signal " + std::to_string(result.signal);
      logger().debug("Platform-skill install exited " + std::to_string(status));
      return attempt;
    }
    std::error_code ec;
    if (stdfs::is_directory(work / "agent" / "skills", ec))
      logger().debug("npx skills wrote a stray `agent/` dir (upstream issue); not brought into the repository");
    attempt.outcome = bring_in(repo_root, work, attempt.why);
    return attempt;
  } catch (const process::TimeoutError& error) {
    attempt.why = "npx did not finish within " + std::to_string(plan->limit.count() / 1000) + " s";
    sync_diagnostics::debug_with_error(logger(), "Platform-skill install failed", error);
    return attempt;
  } catch (const std::exception& error) {
    attempt.why = error.what();
    sync_diagnostics::debug_with_error(logger(), "Platform-skill install failed", error);
    return attempt;
  }
}

// Whether an install with this installer and package failed less than
// SKILLS_RETRY_AFTER ago; a missing or damaged record says no.
bool failed_recently(const stdfs::path& repo_root) {
  try {
    std::optional<std::string> text = fs::read_regular(paths::skills_install_state(repo_root));
    if (!text) return false;
    Value v = json::parse(*text);
    const Value* at = v.get("failed_at");
    const Value* installer = v.get("installer");
    const Value* package = v.get("package");
    if (!at || !at->is_number() || !installer || *installer != Value(std::string(SKILLS_INSTALLER)) || !package ||
        *package != Value(std::string(SKILLS_PACKAGE)))
      return false;
    const double age = clock::now() - at->to_double();
    return age >= 0 && age < std::chrono::duration<double>(SKILLS_RETRY_AFTER).count();
  } catch (const std::exception&) {
    return false;
  }
}

void remember_install(const stdfs::path& repo_root, Install outcome) {
  try {
    const stdfs::path state = paths::skills_install_state(repo_root);
    if (outcome == Install::Done) {
      std::error_code ec;
      fs::remove(state, ec);
    } else if (outcome == Install::Failed) {
      Dict d;
      d.set("failed_at", Value(static_cast<std::int64_t>(clock::now())));
      d.set("installer", Value(std::string(SKILLS_INSTALLER)));
      d.set("package", Value(std::string(SKILLS_PACKAGE)));
      fs::write_atomic(state, json::compact(Value(std::move(d))) + "\n");
    }
  } catch (const std::exception& error) {
    sync_diagnostics::debug_with_error(logger(), "Platform-skill install outcome not remembered", error);
  }
}

int& deferrals() {
  static int count = 0;
  return count;
}

}  // namespace

bool install_platform_skills(const stdfs::path& repo_root, std::chrono::milliseconds timeout) {
  return run_install(repo_root, timeout).outcome == Install::Done;
}

EnsureReport ensure_platform_skills(const stdfs::path& repo_root, std::chrono::milliseconds timeout, bool retry_now) {
  EnsureReport report;
  if (!agent_briefing::installed_platform_slugs(repo_root).empty()) return report;
  if (!retry_now && failed_recently(repo_root)) {
    logger().debug("Platform-skill install failed less than a day ago; not tried again yet");
    report.why_not = "an install failed less than a day ago and is not tried again yet";
    return report;
  }
  Attempt attempt = run_install(repo_root, timeout);
  remember_install(repo_root, attempt.outcome);
  report.no_npx = attempt.no_npx;
  if (attempt.outcome != Install::Done) report.why_not = std::move(attempt.why);
  return report;
}

SkillsInstallDeferred::SkillsInstallDeferred() { ++deferrals(); }
SkillsInstallDeferred::~SkillsInstallDeferred() { --deferrals(); }
bool skills_install_deferred() { return deferrals() > 0; }

// ---------------------------------------------------------------------------
// Distribution

namespace {

// The record's slug, or none when it is unsafe.
std::optional<std::string> safe_slug(const Value& record) {
  try {
    return agent_briefing::extract_slug(record);
  } catch (const agent_briefing::UnsafeSlugError&) {
    return std::nullopt;
  }
}

}  // namespace

void distribute_skills(const stdfs::path& repo_root, const List& skills_list,
                       const std::vector<std::shared_ptr<const agents::AgentAdapter>>& adapters) {
  const List npx_platform_skills = agent_briefing::read_platform_skills_from_npx(repo_root);
  const bool npx_present = !npx_platform_skills.empty();

  List platform_skills, custom_skills;
  for (const Value& record : skills_list) {
    const Value* source = record.get("source");
    if (source && source->is_str() && source->as_str() == "platform") {
      platform_skills.push_back(record);
    } else {
      custom_skills.push_back(record);
    }
  }

  std::set<std::string> custom_slugs;
  for (const Value& record : custom_skills)
    if (std::optional<std::string> slug = safe_slug(record)) custom_slugs.insert(*slug);

  List bridged_platform;
  for (const Value& record : npx_present ? npx_platform_skills : platform_skills) {
    std::optional<std::string> slug = safe_slug(record);
    if (!slug || !custom_slugs.count(*slug)) bridged_platform.push_back(record);
  }

  List custom_and_bridged = custom_skills;
  custom_and_bridged.insert(custom_and_bridged.end(), bridged_platform.begin(), bridged_platform.end());

  for (const auto& adapter : adapters) {
    const bool covered = adapter->npx_covers_skills(repo_root, agent_briefing::skill_writer());
    try {
      adapter->write_skills(repo_root, covered ? custom_skills : custom_and_bridged, agent_briefing::skill_writer());
    } catch (const std::exception& error) {
      sync_diagnostics::debug_with_error(logger(), "Skill distribution skipped for " + adapter->name(), error);
    }
  }

  try {
    agent_briefing::write_cursor_skills(repo_root, custom_and_bridged);
    agent_briefing::write_windsurf_skills(repo_root, custom_and_bridged);
  } catch (const std::exception& error) {
    sync_diagnostics::debug_with_error(logger(), "Cursor/Windsurf skill distribution skipped (best-effort)", error);
  }
}

}  // namespace murvel::platform_skills
