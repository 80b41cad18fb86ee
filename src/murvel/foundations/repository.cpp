#include "murvel/foundations/repository.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/git_run.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/settings.hpp"

namespace murvel::repository {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("murvel.foundations.repository");
  return instance;
}

std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

bool path_exists(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(path, ec);
}

bool is_regular(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

bool is_dir(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_directory(path, ec);
}

std::string pid_text() { return std::to_string(static_cast<long>(::getpid())); }

// The trash directory of the day: .murvel/.platform/.trash/<YYYYMMDD>, UTC.
stdfs::path trash_of_today(const stdfs::path& repo_root) {
  const auto now = static_cast<std::time_t>(clock::now());
  return paths::trash_dir(repo_root) / clock::utc_format(now, "%Y%m%d");
}

// `name` inside `dir`, or name.<pid> when that is taken.
stdfs::path free_name_in(const stdfs::path& dir, const std::string& name) {
  stdfs::path dest = dir / name;
  if (fs::present(dest)) dest = dir / (name + "." + pid_text());
  return dest;
}

// Moves `source` into today's trash directory under `name`. Throws
// std::filesystem::filesystem_error when that fails.
stdfs::path move_to_trash(const stdfs::path& repo_root, const stdfs::path& source, const std::string& name) {
  const stdfs::path trash = trash_of_today(repo_root);
  fs::create_directories(trash);
  const stdfs::path dest = free_name_in(trash, name);
  fs::rename(source, dest);
  return dest;
}

enum class Parsed { Mapping, Empty, Unusable };

// Reads a YAML (or JSON) configuration file. `Empty` for a document without
// content (empty, or a false value such as null), `Unusable` for anything that
// cannot be read, decoded or parsed, or that is not a mapping; `why` (when
// given) then receives the reason, with the line of a syntax error.
Parsed read_config_file(const stdfs::path& path, bool as_json, Dict& out, std::string* why = nullptr) {
  auto unusable = [&](std::string reason) {
    if (why) *why = std::move(reason);
    return Parsed::Unusable;
  };
  try {
    const std::string data = fs::read(path, fs::CONFIG_MAX);
    if (!text::valid_utf8(data)) return unusable("not valid UTF-8");
    Value value = as_json ? json::parse(data) : yaml::load(data);
    if (value.is_dict()) {
      out = std::move(value.as_dict());
      return Parsed::Mapping;
    }
    return value.truthy() ? unusable("it does not hold a mapping") : Parsed::Empty;
  } catch (const std::exception& e) {
    return unusable(e.what());
  }
}

// The refusal of a writer facing a configuration file it cannot read.
[[noreturn]] void refuse_damaged_config(const stdfs::path& path, const std::string& why) {
  // Repairing is not the only way out: a file moved aside lets the command
  // write a new one, and the old one stays for the user to copy from.
  throw settings::ConfigError("Cannot use " + path.string() + ": " + why + ". Repair it, or move it aside (mv " +
                              path.string() + " " + path.string() +
                              ".damaged) and run the command again to write a new one; it was left unchanged.");
}

bool holds_api_key(const Value& config) { return config.is_dict() && config.as_dict().contains("api_key"); }

void write_config_yaml(const stdfs::path& path, const Value& config) {
  fs::WriteOptions options;
  if (holds_api_key(config)) {
    options.mode = 0600;
    options.force_mode = true;
  }
  fs::write_atomic(path, yaml::dump(config), options);
}

std::string run_git_text(const std::vector<std::string>& args, const process::Options& options) {
  std::vector<std::string> argv{"git"};
  argv.insert(argv.end(), args.begin(), args.end());
  process::Result result = process::run(argv, options);
  return text::strip(text::decode_lossy(result.out));
}

}  // namespace

// ---------------------------------------------------------------------------
// Repository discovery and git identity

std::optional<stdfs::path> find_repo_root() {
  std::error_code ec;
  stdfs::path dir = stdfs::current_path(ec);
  if (ec) return std::nullopt;
  return find_repo_root(dir);
}

std::optional<stdfs::path> find_repo_root(stdfs::path dir) {
  for (;;) {
    if (path_exists(dir / ".git")) {
      fs::add_root(dir);  // every file of the repository is confined to it from now on
      return dir;
    }
    stdfs::path parent = dir.parent_path();
    if (parent == dir || parent.empty()) return std::nullopt;
    dir = std::move(parent);
  }
}

stdfs::path get_repo_root() {
  if (auto root = find_repo_root()) return *root;
  throw cli::UserError("Not in a git repository");
}

std::string get_git_user_name() {
  process::Options options;
  options.stderr_mode = process::Stderr::Discard;
  options.timeout = git_run::TIME_LIMIT;
  std::string name = run_git_text({"config", "user.name"}, options);
  return name.empty() ? "unknown" : name;
}

namespace {

GitSettingsScope*& current_git_settings_scope() {
  static GitSettingsScope* scope = nullptr;
  return scope;
}

}  // namespace

GitSettingsScope::GitSettingsScope(stdfs::path repo_root)
    : root_(std::move(repo_root)), previous_(current_git_settings_scope()) {
  current_git_settings_scope() = this;
}

GitSettingsScope::~GitSettingsScope() { current_git_settings_scope() = previous_; }

namespace {

// Adds what one configuration file sets to `settings` (the last value of a
// key wins); false when git might read the file otherwise (see
// detail::git_settings_from_files). A missing file sets nothing.
bool read_config_file(const stdfs::path& path, GitSettings& settings, bool& extensions) {
  std::optional<std::string> text;
  try {
    text = fs::read_regular(path);
  } catch (const std::exception&) {
    return false;
  }
  if (!text) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  }
  if (!text::valid_utf8(*text) || text->find('\0') != std::string::npos) return false;
  std::string section;
  for (const std::string& raw : text::split(*text, "\n")) {
    const std::string line = text::strip(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line[0] == '[') {
      if (line.back() != ']') return false;
      section = text::lower(line.substr(1, line.size() - 2));
      if (text::starts_with(section, "include")) return false;
      std::size_t plain = 0;
      while (plain < section.size() && (std::isalnum(static_cast<unsigned char>(section[plain])) ||
                                        section[plain] == '-' || section[plain] == '.'))
        ++plain;
      if (plain == 0) return false;
      if (plain < section.size()) {
        // Only `name "subsection"`, which names none of the keys read here.
        const std::string_view rest = std::string_view(section).substr(plain);
        if (rest.size() < 3 || rest[0] != ' ' || rest[1] != '"' || rest.back() != '"' ||
            rest.substr(2, rest.size() - 3).find_first_of("\"\\") != std::string_view::npos)
          return false;
        section = "-";
      }
      if (section == "extensions") extensions = true;
      continue;
    }
    const std::size_t eq = line.find('=');
    const std::string key = text::lower(text::strip(line.substr(0, eq)));
    const std::string value = eq == std::string::npos ? std::string() : text::strip(line.substr(eq + 1));
    if (section.empty() || key.empty() || !std::isalpha(static_cast<unsigned char>(key[0]))) return false;
    for (char c : key)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
    if (value.find_first_of("\"\\#;\t") != std::string::npos) return false;
    const std::string name = section + "." + key;
    if (name == "user.name") settings.user_name = value;
    else if (name == "user.email") settings.user_email = value;
    else if (name == "core.hookspath") settings.hooks_path = value;
  }
  return true;
}

// A boolean of git's environment: true, false, or none for a value git
// would read otherwise.
std::optional<bool> env_bool(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return false;
  const std::string s = text::lower(v);
  if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
  if (s.empty() || s == "0" || s == "false" || s == "no" || s == "off") return false;
  return std::nullopt;
}

}  // namespace

std::optional<GitSettings> detail::git_settings_from_files(const stdfs::path& repo_root) {
  for (const char* name : {"GIT_DIR", "GIT_COMMON_DIR", "GIT_WORK_TREE", "GIT_CONFIG", "GIT_CONFIG_PARAMETERS",
                           "GIT_CONFIG_COUNT", "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM"})
    if (std::getenv(name)) return std::nullopt;
  const stdfs::path git_dir = repo_root / ".git";
  struct stat st {};
  if (::lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;

  std::vector<stdfs::path> files;
  const std::optional<bool> no_system = env_bool("GIT_CONFIG_NOSYSTEM");
  if (!no_system) return std::nullopt;
  if (!*no_system) {
    const char* system = std::getenv("GIT_CONFIG_SYSTEM");
    files.emplace_back(system ? system : "/etc/gitconfig");
  }
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL")) {
    files.emplace_back(global);
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    files.push_back((xdg && *xdg ? stdfs::path(xdg) : stdfs::path(home) / ".config") / "git" / "config");
    files.push_back(stdfs::path(home) / ".gitconfig");
  }
  GitSettings settings;
  bool extensions = false;
  for (const stdfs::path& file : files)
    if (file.empty() || !read_config_file(file, settings, extensions)) return std::nullopt;
  extensions = false;  // only the repository's own extensions change how it is read
  if (!read_config_file(git_dir / "config", settings, extensions) || extensions) return std::nullopt;
  return settings;
}

GitSettings read_git_settings(const stdfs::path& repo_root, std::chrono::milliseconds timeout) {
  GitSettingsScope* scope = current_git_settings_scope();
  if (scope && scope->root_ != repo_root) scope = nullptr;
  if (scope && scope->settings_) return *scope->settings_;
  // The files themselves when git would read them as they stand: no process
  // (but no answer either where git itself could not run).
  std::optional<GitSettings> from_files;
  if (process::which("git")) from_files = detail::git_settings_from_files(repo_root);
  GitSettings settings = from_files ? std::move(*from_files) : detail::git_settings_from_git(repo_root, timeout);
  if (scope) scope->settings_ = settings;
  return settings;
}

GitSettings detail::git_settings_from_git(const stdfs::path& repo_root, std::chrono::milliseconds timeout) {
  // Exit status 1 only says that none of the keys is set.
  process::Result r = git_run::run_or_throw(
      {"config", "-z", "--get-regexp", "^(user\\.(name|email)|core\\.hookspath)$"}, repo_root, timeout);
  GitSettings settings;
  // -z: "key\nvalue\0" per entry, "key\0" for a key without a value.
  for (const std::string& entry : text::split(text::decode_lossy(r.out), std::string(1, '\0'))) {
    std::size_t nl = entry.find('\n');
    std::string key = entry.substr(0, nl);
    std::string value = nl == std::string::npos ? std::string() : text::strip(entry.substr(nl + 1));
    if (key == "user.name") settings.user_name = std::move(value);
    else if (key == "user.email") settings.user_email = std::move(value);
    else if (key == "core.hookspath") settings.hooks_path = std::move(value);
  }
  return settings;
}

std::optional<Dict> detect_git_author(const stdfs::path& repo_root) {
  std::string name, email;
  try {
    GitSettings settings = read_git_settings(repo_root, std::chrono::seconds(5));
    name = std::move(settings.user_name);
    email = std::move(settings.user_email);
  } catch (const process::StartError&) {
    return std::nullopt;
  } catch (const process::TimeoutError&) {
    return std::nullopt;
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  if (name.empty()) name = env_or_empty("GIT_AUTHOR_NAME");
  if (email.empty()) email = env_or_empty("GIT_AUTHOR_EMAIL");
  if (name.empty() && email.empty()) return std::nullopt;
  Dict author;
  if (!name.empty()) author.set("git_author_name", Value(name));
  if (!email.empty()) author.set("git_author_email", Value(email));
  return author;
}

// ---------------------------------------------------------------------------
// Hook payload and .gitignore upkeep

std::optional<Dict> read_hook_payload_from(int fd, const PayloadLimits& limits) {
  if (::fcntl(fd, F_GETFD) < 0) return std::nullopt;  // no such stream
  if (::isatty(fd)) return std::nullopt;              // a human, not a hook: never wait for them

  using steady = std::chrono::steady_clock;
  const auto deadline = steady::now() + std::chrono::duration_cast<steady::duration>(
                                            std::chrono::duration<double>(limits.timeout_seconds));
  // Read straight into the string, in chunks that grow with the payload: a
  // hook's payload is mostly a few hundred bytes, and every fresh page
  // touched costs a fault.
  std::string data;
  std::size_t chunk = 4096;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd pfd{fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (ready == 0) return std::nullopt;  // the writer kept stdin open too long
    const std::size_t held = data.size();
    data.resize(held + chunk);
    ssize_t n = ::read(fd, data.data() + held, chunk);
    const int read_error = errno;
    data.resize(held + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    if (n < 0) {
      if (read_error == EINTR || read_error == EAGAIN) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    if (data.size() > limits.max_bytes) return std::nullopt;
    if (static_cast<std::size_t>(n) == chunk && chunk < 65536) chunk *= 2;
  }
  if (!text::valid_utf8(data) || text::strip(data).empty()) return std::nullopt;
  try {
    Value parsed = json::parse(data);
    if (parsed.is_dict()) return std::move(parsed.as_dict());
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

std::optional<Dict> read_hook_payload(const PayloadLimits& limits) {
  return read_hook_payload_from(STDIN_FILENO, limits);
}

std::vector<std::string> ensure_gitignore(const stdfs::path& repo_root, const std::vector<std::string>& entries) {
  const stdfs::path path = repo_root / ".gitignore";
  // The user's file is never written through a link, wherever it leads.
  if (fs::is_symlink(path)) {
    fs::warn_once("Refusing to write .gitignore: it is a symbolic link, so murvel's entries are not added to it");
    return {};
  }
  fs::add_root(repo_root);
  std::string content;
  if (path_exists(path)) {
    content = fs::read(path, fs::CONFIG_MAX);
    if (!text::valid_utf8(content)) throw cli::DamagedData(path.string() + " is not valid UTF-8");
  }
  std::vector<std::string> lines = text::splitlines(content);
  std::set<std::string> known(lines.begin(), lines.end());
  std::vector<std::string> added;
  for (const auto& entry : entries) {
    if (!known.insert(entry).second) continue;
    lines.push_back(entry);
    added.push_back(entry);
  }
  const bool changed = !added.empty();
  if (!changed) return added;

  // Replace atomically so a crash never leaves a truncated .gitignore.
  fs::WriteOptions options;
  options.make_parents = false;
  fs::write_atomic(path, text::join(lines, "\n") + "\n", options);
  return added;
}

std::vector<std::string> ensure_gitignore(const stdfs::path& repo_root) {
  return ensure_gitignore(repo_root,
                          std::vector<std::string>(MURVEL_GITIGNORE_ENTRIES.begin(), MURVEL_GITIGNORE_ENTRIES.end()));
}

// ---------------------------------------------------------------------------
// Local configuration store

namespace detail {

void migrate_local_config_json_to_yaml(const stdfs::path& repo_root) {
  const stdfs::path json_path = paths::legacy_config_json(repo_root);
  const stdfs::path yaml_path = paths::legacy_config_yaml(repo_root);
  if (!path_exists(json_path) || path_exists(yaml_path)) return;
  try {
    const std::string data = fs::read(json_path, fs::CONFIG_MAX);
    if (!text::valid_utf8(data)) return;  // left as it is, like a syntax error
    const Value parsed = json::parse(data);
    write_config_yaml(yaml_path, parsed);
    fs::remove(json_path);
  } catch (const std::exception&) {
    // Silent: whatever was done stays; a written config.yaml stops retries.
  }
}

}  // namespace detail

namespace {

// The file load_local_config reads (converting a legacy config.json first)
// and whether it is JSON; nothing when no configuration exists.
std::optional<std::pair<stdfs::path, bool>> local_config_source(const stdfs::path& repo_root) {
  const stdfs::path canonical = paths::config_yaml(repo_root);
  if (path_exists(canonical)) return std::pair{canonical, false};
  detail::migrate_local_config_json_to_yaml(repo_root);
  const stdfs::path legacy_yaml = paths::legacy_config_yaml(repo_root);
  if (path_exists(legacy_yaml)) return std::pair{legacy_yaml, false};
  const stdfs::path plain = paths::legacy_dir(repo_root);
  if (is_regular(plain)) return std::pair{plain, true};
  // A config.json that could not be converted: readers see no configuration,
  // writers are stopped by it.
  const stdfs::path legacy_json = paths::legacy_config_json(repo_root);
  if (path_exists(legacy_json)) return std::pair{legacy_json, true};
  return std::nullopt;
}

// The configuration a checkout reads: its own, else (a linked worktree with
// none) its main checkout's.
std::optional<std::pair<stdfs::path, bool>> config_source_for(const stdfs::path& repo_root) {
  if (auto own = local_config_source(repo_root)) return own;
  if (auto main = main_checkout_of(repo_root)) {
    const stdfs::path shared = paths::config_yaml(*main);
    if (path_exists(shared)) return std::pair{shared, false};
  }
  return std::nullopt;
}

}  // namespace

std::optional<stdfs::path> main_checkout_of(const stdfs::path& repo_root) {
  // A linked worktree's .git is a file "gitdir: <main>/.git/worktrees/<name>",
  // and that directory's "commondir" names the main git directory.
  const stdfs::path dot_git = repo_root / ".git";
  if (!fs::is_regular_file_nofollow(dot_git)) return std::nullopt;
  std::optional<std::string> pointer = fs::try_read(dot_git, 4096);
  if (!pointer || !text::starts_with(*pointer, "gitdir:")) return std::nullopt;
  stdfs::path gitdir(text::strip(pointer->substr(7)));
  if (gitdir.is_relative()) gitdir = repo_root / gitdir;
  std::optional<std::string> common_text = fs::try_read(gitdir / "commondir", 4096);
  if (!common_text) return std::nullopt;
  stdfs::path common(text::strip(*common_text));
  if (common.is_relative()) common = gitdir / common;
  common = common.lexically_normal();
  if (common.filename().empty()) common = common.parent_path();
  if (common.filename() != ".git") return std::nullopt;  // a bare repository has no main checkout
  stdfs::path main = common.parent_path();
  std::error_code ec;
  if (stdfs::equivalent(main, repo_root, ec)) return std::nullopt;
  return main;
}

stdfs::path records_root(const stdfs::path& repo_root) {
  std::optional<stdfs::path> main = main_checkout_of(repo_root);
  if (!main || !path_exists(paths::config_yaml(*main))) return repo_root;
  std::optional<std::pair<stdfs::path, bool>> own = local_config_source(repo_root);
  if (!own) return *main;
  // A configuration of the worktree's own that links the main checkout's
  // project (the copy a refresh in the worktree saves, with its cache's
  // bookkeeping) governs the same records: they are filed beside the main
  // checkout's, which outlive the worktree. One that links another project
  // keeps its records itself.
  Dict mine, shared;
  if (read_config_file(own->first, own->second, mine) == Parsed::Unusable ||
      read_config_file(paths::config_yaml(*main), /*as_json=*/false, shared) == Parsed::Unusable)
    return repo_root;
  auto project = [](const Dict& config) {
    const Value* id = config.get("project_id");
    return id && id->truthy() ? std::optional<std::string>(id->to_text()) : std::nullopt;
  };
  return project(mine) == project(shared) ? *main : repo_root;
}

std::optional<std::string> unusable_config_reason(const stdfs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a file";
  if (S_ISSOCK(st.st_mode)) return "it is a socket, not a file";
  if (S_ISDIR(st.st_mode)) return "it is a folder, not a file";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "it is a device, not a file";
  return std::nullopt;
}

Dict load_local_config(const stdfs::path& repo_root) {
  Dict out;
  auto source = config_source_for(repo_root);
  if (source && source->first != paths::legacy_config_json(repo_root)) {
    std::string why;
    if (auto kind = unusable_config_reason(source->first)) {
      why = *kind;
    } else if (read_config_file(source->first, source->second, out, &why) != Parsed::Unusable) {
      return out;
    }
    // Read as no configuration, which turns the gate and the sync off here:
    // said once per run, naming the file.
    out = Dict{};
    fs::warn_once(source->first.string() + " cannot be used (" + why +
                  "); murvel reads this checkout as having no configuration until it is repaired "
                  "(murvel setup doctor shows the problem)");
  }
  return out;
}

std::optional<std::string> local_config_damage(const stdfs::path& repo_root) {
  auto source = config_source_for(repo_root);
  if (!source) return std::nullopt;
  if (auto kind = unusable_config_reason(source->first)) return source->first.string() + ": " + *kind;
  Dict ignored;
  std::string why;
  if (read_config_file(source->first, source->second, ignored, &why) == Parsed::Unusable)
    return source->first.string() + ": " + why;
  return std::nullopt;
}

Dict load_local_config_for_write(const stdfs::path& repo_root) {
  Dict out;
  auto source = config_source_for(repo_root);
  if (!source) return out;
  if (auto kind = unusable_config_reason(source->first)) refuse_damaged_config(source->first, *kind);
  std::string why;
  if (read_config_file(source->first, source->second, out, &why) == Parsed::Unusable)
    refuse_damaged_config(source->first, why);
  return out;
}

namespace {

// The configuration turns this thread holds, by lock file, with how many
// ConfigTurns stand on each: a turn taken again inside one is that turn.
std::map<std::string, int>& held_turns() {
  thread_local std::map<std::string, int> held;
  return held;
}

// The lock file's folder resolved, its own name as it is: whatever stands at
// the lock file's place (a link the first lock replaced by a file) must not
// give one turn two keys, or the thread would wait on its own lock.
std::string turn_key(const stdfs::path& lock_file) {
  std::error_code ec;
  stdfs::path folder = stdfs::weakly_canonical(stdfs::absolute(lock_file.parent_path(), ec), ec);
  return (ec ? lock_file.lexically_normal() : folder / lock_file.filename()).string();
}

}  // namespace

ConfigTurn::ConfigTurn(const stdfs::path& repo_root, double timeout) {
  const stdfs::path config = paths::config_yaml(repo_root);
  key_ = turn_key(file_lock::lock_path(config));
  auto& held = held_turns();
  if (auto it = held.find(key_); it != held.end()) {
    ++it->second;
    return;
  }
  using seconds = std::chrono::duration<double>;
  const auto wait = file_lock::wait_limit(std::chrono::duration_cast<std::chrono::milliseconds>(seconds(timeout)));
  auto lock = std::make_unique<file_lock::Locked>(config, seconds(wait).count());
  if (!lock->acquired()) {
    if (!lock->problem().empty())
      throw ConfigBusyError("Cannot lock the configuration (" + lock->path().string() + ": " + lock->problem() +
                            "); nothing was written");
    throw ConfigBusyError("The configuration is busy: another murvel run holds " + lock->path().string() +
                          "; nothing was written. Run the command again when it has finished.");
  }
  lock_ = std::move(lock);
  held.emplace(key_, 1);
}

ConfigTurn::~ConfigTurn() {
  auto& held = held_turns();
  auto it = held.find(key_);
  if (it != held.end() && --it->second == 0) held.erase(it);
}

Dict update_local_config(const stdfs::path& repo_root, const std::function<bool(Dict&)>& change) {
  load_local_config_for_write(repo_root);  // a damaged file stops the writer before it makes anything, a lock file too
  ConfigTurn turn(repo_root);
  Dict config = load_local_config_for_write(repo_root);
  if (change(config)) save_local_config(repo_root, Value(config));
  return config;
}

void save_local_config(const stdfs::path& repo_root, const Value& config) {
  const stdfs::path path = paths::config_yaml(repo_root);
  // Never replace a configuration that cannot be read: the user repairs it.
  // Checked before the turn too, so that such a file stops the writer before
  // it makes anything (the turn's lock file included).
  auto refuse_if_damaged = [&] {
    if (!path_exists(path)) return;
    Dict current;
    std::string why;
    if (read_config_file(path, /*as_json=*/false, current, &why) == Parsed::Unusable) refuse_damaged_config(path, why);
  };
  refuse_if_damaged();
  ConfigTurn turn(repo_root);
  refuse_if_damaged();
  fs::create_directories(path.parent_path());
  write_config_yaml(path, config);
}

void ensure_repo_dir(const stdfs::path& repo_root) {
  if (fs::is_regular_file_nofollow(paths::legacy_dir(repo_root))) migrate_murvel_file_to_dir(repo_root);
  fs::create_directories(paths::repo_dir(repo_root));
}

bool local_config_exists(const stdfs::path& repo_root) {
  return path_exists(paths::config_yaml(repo_root)) || path_exists(paths::legacy_config_yaml(repo_root)) ||
         path_exists(paths::legacy_config_json(repo_root));
}

std::optional<stdfs::path> migrate_murvel_file_to_dir(const stdfs::path& repo_root) {
  const stdfs::path plain = paths::legacy_dir(repo_root);
  if (!is_regular(plain)) return std::nullopt;

  std::optional<Value> parsed;
  try {
    const std::string data = fs::read(plain, fs::CONFIG_MAX);
    if (text::valid_utf8(data)) parsed = json::parse(data);
  } catch (const std::exception&) {
  }

  // The file leaves its place first (the directory must take it) but is only
  // removed once its content is safely saved; otherwise it goes to the trash.
  const stdfs::path aside = paths::migration_aside(repo_root, pid_text());
  try {
    fs::rename(plain, aside);
  } catch (const std::exception&) {
    return std::nullopt;  // untouched; the next run tries again
  }
  try {
    fs::create_directories(paths::repo_dir(repo_root));
  } catch (const std::exception&) {
    // Put the file back rather than lose the layout altogether.
    std::error_code ec;
    fs::rename(aside, plain, ec);
    return std::nullopt;
  }
  if (parsed) {
    try {
      save_local_config(repo_root, *parsed);
      std::error_code ec;
      fs::remove(aside, ec);
      return std::nullopt;
    } catch (const std::exception&) {
    }
  }
  try {
    return move_to_trash(repo_root, aside, "murvel-file");
  } catch (const std::exception&) {
    return aside;
  }
}

std::vector<std::string> cleanup_legacy_repo_residue(const stdfs::path& repo_root) {
  std::vector<std::string> handled;
  const stdfs::path repo = paths::repo_dir(repo_root);
  if (!is_dir(repo) || !is_dir(paths::platform_dir(repo_root))) return handled;

  for (std::string_view name : paths::LEGACY_RESIDUE_NAMES) {
    const stdfs::path source = repo / name;
    if (!path_exists(source)) continue;
    try {
      move_to_trash(repo_root, source, std::string(name));
      handled.emplace_back(name);
    } catch (const std::exception&) {
      // Left where it is; the next entry is tried.
    }
  }

  const stdfs::path legacy_yaml = paths::legacy_config_yaml(repo_root);
  if (!is_regular(legacy_yaml)) return handled;
  Dict legacy;
  if (read_config_file(legacy_yaml, /*as_json=*/false, legacy) == Parsed::Unusable) return handled;
  try {
    const stdfs::path canonical_path = paths::config_yaml(repo_root);
    Dict canonical;
    if (path_exists(canonical_path) &&
        read_config_file(canonical_path, /*as_json=*/false, canonical) == Parsed::Unusable) {
      // Never write over a configuration that cannot be read: keep it.
      move_to_trash(repo_root, canonical_path, std::string(paths::CONFIG_NAME));
    }
    Dict merged = legacy;
    for (const auto& [key, value] : canonical) merged.set(key, value);
    save_local_config(repo_root, Value(std::move(merged)));
    fs::remove(legacy_yaml);
    handled.emplace_back(paths::CONFIG_NAME);
  } catch (const std::exception&) {
    // Silent; what was done stays done.
  }
  return handled;
}

// ---------------------------------------------------------------------------
// Credentials and context mode

namespace {

struct LocalKeySource {
  LocalApiKey pair;
  bool key_stored = false;  // the key is the configuration's own api_key
};

LocalKeySource local_api_key(const stdfs::path& repo_root) {
  LocalKeySource out;
  const Dict config = load_local_config(repo_root);
  if (config.empty()) return out;
  if (const Value* url = config.get("api_url")) out.pair.api_url = *url;
  if (const Value* key = config.get("api_key"); key && key->truthy()) {
    out.pair.api_key = *key;
    out.key_stored = true;
    return out;
  }
  const Value* env_name = config.get("api_key_env");
  if (env_name && env_name->truthy() && env_name->is_str()) {
    const std::string& name = env_name->as_str();
    // A repository file must not pick which of the user's secrets becomes the
    // API key: only the product's own variables are read.
    if (!text::starts_with(name, "MURVEL_")) {
      logger().warning("Ignoring api_key_env " + text::quoted(name) +
                       " in the repository configuration: only MURVEL_* variables are read for an API key");
      return out;
    }
    if (const char* value = std::getenv(name.c_str()); value && *value) out.pair.api_key = Value(value);
  }
  return out;
}

std::string as_text(const Value& v) { return v.is_str() ? v.as_str() : v.to_text(); }

// scheme://host[:port] in lower case, with the default port made explicit.
std::string origin_of(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return text::lower(url);
  std::string scheme = text::lower(url.substr(0, scheme_end));
  std::string_view rest = url.substr(scheme_end + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string authority = text::lower(rest);
  const bool bracketed = !authority.empty() && authority.front() == '[';
  const auto colon = authority.rfind(':');
  const bool has_port = colon != std::string::npos && (!bracketed || authority[colon - 1] == ']');
  if (!has_port) authority += scheme == "https" ? ":443" : scheme == "http" ? ":80" : "";
  return scheme + "://" + authority;
}

}  // namespace

LocalApiKey resolve_local_api_key(const stdfs::path& repo_root) { return local_api_key(repo_root).pair; }

bool same_origin(std::string_view a, std::string_view b) { return origin_of(a) == origin_of(b); }

std::string user_api_url() {
  if (std::string env_url = env_or_empty("MURVEL_API_URL"); !env_url.empty()) return env_url;
  const Dict global = settings::load_config();
  if (const Value* url = global.get("api_url"); url && !url->is_none() && url->truthy()) return as_text(*url);
  return std::string(DEFAULT_URL);
}

ApiContext resolve_api_context(const std::optional<stdfs::path>& repo_root) {
  const Dict global = settings::load_config();
  ApiContext ctx;
  ctx.api_key = std::string();
  if (const Value* key = global.get("api_key"))
    ctx.api_key = key->is_none() ? std::nullopt : std::optional(as_text(*key));
  ctx.api_url = std::string(DEFAULT_URL);
  if (const Value* url = global.get("api_url"); url && !url->is_none()) ctx.api_url = as_text(*url);
  const std::string user_url = ctx.api_url;

  bool key_from_repository = false;
  std::optional<std::string> repository_url;
  if (repo_root) {
    LocalKeySource local = local_api_key(*repo_root);
    if (local.pair.api_key.truthy()) {
      ctx.api_key = as_text(local.pair.api_key);
      key_from_repository = local.key_stored;
    }
    if (local.pair.api_url.truthy()) repository_url = ctx.api_url = as_text(local.pair.api_url);
  }
  if (std::string env_key = env_or_empty("MURVEL_API_KEY"); !env_key.empty()) {
    ctx.api_key = env_key;
    key_from_repository = false;
  }
  if (std::string env_url = env_or_empty("MURVEL_API_URL"); !env_url.empty()) {
    ctx.api_url = env_url;
    repository_url.reset();
  }

  // A repository may name its own server, but a key of the user's (from the
  // environment or the global configuration) only goes to the host the user
  // chose; MURVEL_API_URL or the global api_url opts another host in.
  const bool users_key = ctx.api_key && !ctx.api_key->empty() && !key_from_repository;
  if (repository_url && users_key && origin_of(*repository_url) != origin_of(user_url)) {
    // The address comes from a repository file: quoted, so that control
    // characters in it cannot reach the terminal as they are.
    logger().warning("Ignoring api_url " + text::quoted(*repository_url) +
                     " from the repository configuration: your API key is only sent to " + user_url +
                     " (set MURVEL_API_URL to use another server)");
    ctx.api_url = user_url;
  }
  if (!text::starts_with(ctx.api_url, "https://")) throw cli::UserError("API URL must use HTTPS: " + ctx.api_url);
  return ctx;
}

ContextMode resolve_context_mode(bool force_local) {
  ContextMode result;
  result.repo_root = find_repo_root();
  ApiContext ctx = resolve_api_context(result.repo_root);
  result.api_url = ctx.api_url;
  result.mode = "local";
  if (force_local) return result;
  Value project;
  if (result.repo_root) {
    const Dict config = load_local_config(*result.repo_root);
    if (const Value* id = config.get("project_id")) project = *id;
  }
  if (project.truthy() && ctx.api_key && !ctx.api_key->empty()) {
    result.mode = "connected";
    result.project_id = std::move(project);
    result.api_key = std::move(ctx.api_key);
  }
  return result;
}

}  // namespace murvel::repository
