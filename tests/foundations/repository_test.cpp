/*
 * Runs the repository helpers against real files, git runs and file locks, from finding the
 * repository root to choosing the API key and server address. Tests that need files build their
 * own temporary folder or repository, enter it or set variables through scoped objects, call the
 * helper, then check its result and often what is left on disk. A folder is declared before the
 * scope that enters it, so the scope ends first. The configuration tests also use threads, where a
 * second writer has to wait, give up or reuse a turn it already holds.
 */
#include "murvel/foundations/repository.hpp"
#include "murvel/core/cli_errors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <thread>

#include "murvel/core/deadline.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/settings.hpp"
#include "support/testing.hpp"

namespace stdfs = std::filesystem;
using murvel::Dict;
using murvel::List;
using murvel::Value;
using murvel::testing::GitRepo;
using murvel::testing::read_file;
using murvel::testing::ScopedCwd;
using murvel::testing::ScopedEnv;
using murvel::testing::TempDir;
using murvel::testing::write_file;

namespace {

// Collects log records while alive.
class LogCapture {
 public:
  // The sink refers to this object, so it has to be put back before the object goes; the
  // destructor does that with the sink saved here. Nested captures must end in reverse order. Each
  // message is copied into a string because the view need not outlive the call.
  LogCapture() {
    old_ = murvel::log::set_sink(
        [this](const std::string&, murvel::log::Level, std::string_view msg) { lines.emplace_back(msg); });
  }
  ~LogCapture() { murvel::log::set_sink(old_); }
  std::vector<std::string> lines;

 private:
  murvel::log::Sink old_;
};

// The mask drops the file type, so 0100640 comes back as 0640. The structure starts zeroed, so a
// failed stat gives no stray value that could match by chance.
unsigned mode_of(const stdfs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

}  // namespace

// ---------------------------------------------------------------------------
// Repository discovery and git identity

TEST(RepoDiscovery, FindsTheNearestDirectoryHoldingGit) {
  GitRepo repo;
  stdfs::create_directories(repo.root() / "a" / "b" / "c");
  stdfs::create_directories(repo.root() / "a" / "inner" / "deep");
  // The search goes by the presence of .git, file or folder, so from deep it stops at inner and
  // does not go on to the outer repository.
  write_file(repo.root() / "a" / "inner" / ".git", "gitdir: /elsewhere\n");  // a worktree-style file
  struct Case {
    stdfs::path cwd, expected;
  } cases[] = {
      {repo.root(), repo.root()},
      {repo.root() / "a" / "b" / "c", repo.root()},
      {repo.root() / "a" / "inner" / "deep", repo.root() / "a" / "inner"},
  };
  for (const auto& c : cases) {
    ScopedCwd cwd(c.cwd);
    // No path is passed: the search starts at the working directory and climbs. From a/b/c it
    // passes c, b and a before the root answers.
    EXPECT_EQ(murvel::repository::find_repo_root(), c.expected) << c.cwd;
    EXPECT_EQ(murvel::repository::get_repo_root(), c.expected);
  }
}

TEST(RepoDiscovery, DanglingGitLinkDoesNotCountAndOutsideFails) {
  TempDir dir;
  // The link itself exists but leads nowhere, so a check that follows links finds no .git. The
  // test also relies on there being no .git in a folder above the temporary one, since the search
  // climbs.
  stdfs::create_symlink(dir.path() / "missing", dir.path() / ".git");
  ScopedCwd cwd(dir.path());
  EXPECT_EQ(murvel::repository::find_repo_root(), std::nullopt);
  try {
    murvel::repository::get_repo_root();
    FAIL() << "expected an error";
  } catch (const murvel::cli::UserError& e) {
    EXPECT_STREQ(e.what(), "Not in a git repository");
  }
}

TEST(GitIdentity, UserNameIsTrimmedOrUnknown) {
  GitRepo repo;
  ScopedCwd cwd(repo.root());
  repo.git({"config", "user.name", "  Ada Lovelace  "});
  EXPECT_EQ(murvel::repository::get_git_user_name(), "Ada Lovelace");
  // The fallback shows only when no other configuration git reads supplies a name, so the test
  // depends on the global one having none.
  repo.git({"config", "--unset", "user.name"});
  EXPECT_EQ(murvel::repository::get_git_user_name(), "unknown");
}

// One git run answers every setting; inside a scope it is not run again, so
// a change made meanwhile shows only once the scope has ended.
TEST(GitIdentity, SettingsComeFromOneReadPerScope) {
  GitRepo repo;
  // Adding instead of setting leaves three values for the key: Test User from GitRepo, then First,
  // then Last.
  repo.git({"config", "--add", "user.name", "First"});
  repo.git({"config", "--add", "user.name", "  Last  "});
  repo.git({"config", "core.hooksPath", "~/hooks"});
  murvel::repository::GitSettings s = murvel::repository::read_git_settings(repo.root(), std::chrono::seconds(5));
  EXPECT_EQ(s.user_name, "Last");  // the last value wins, trimmed
  EXPECT_EQ(s.user_email, "test@example.com");
  EXPECT_EQ(s.hooks_path, "~/hooks");  // not expanded
  {
    // Code that changes a git setting and reads it back must do so outside a scope, or it gets the
    // old value, as the read after --unset-all shows.
    murvel::repository::GitSettingsScope scope(repo.root());
    EXPECT_EQ(murvel::repository::read_git_settings(repo.root(), std::chrono::seconds(5)).user_name, "Last");
    repo.git({"config", "--unset-all", "user.name"});
    EXPECT_EQ(murvel::repository::read_git_settings(repo.root(), std::chrono::seconds(5)).user_name, "Last");
    GitRepo other;  // another repository is read afresh
    EXPECT_EQ(murvel::repository::read_git_settings(other.root(), std::chrono::seconds(5)).hooks_path, "");
  }
  EXPECT_EQ(murvel::repository::read_git_settings(repo.root(), std::chrono::seconds(5)).user_name, "");
}

// Read from the files, the settings are those git gives; a file git could
// read otherwise leaves the question to git.
TEST(GitIdentity, SettingsFromTheFilesAreThoseOfGit) {
  // from_files tells whether the file reader is expected to answer at all. Where it does, its
  // three settings are compared with those of a real git run, so the table holds no expected
  // values.
  struct Case {
    std::string name, local, global;
    bool from_files;
  };
  // The false cases use syntax the file reader leaves alone: quotes, escapes, continued lines,
  // inline comments, includes, extensions and misplaced keys. It has to return nothing for these,
  // because a reading that differed from git's would go unnoticed by callers. Teaching it one of
  // them means turning that case to true, and the comparison with git then applies.
  const std::vector<Case> cases = {
      {"plain", "[user]\n\tname = Ada Lovelace\n\temail = ada@example.com\n[core]\n\thooksPath = ~/hooks\n", "", true},
      {"case, spacing and CR LF", "[User]\r\n  NAME=Ada  Byron \r\n[CORE]\r\nHOOKSPATH\r\n", "", true},
      {"global, then the repository's", "[user]\nname = Local\n", "[user]\nname = Global\nemail = g@example.com\n",
       true},
      {"the last value wins", "[user]\nname = First\n[user]\nname = Last\n", "", true},
      {"a subsection", "[user \"work\"]\nname = Not Me\n[user]\nemail = e@example.com\n", "", true},
      {"comments", "# c\n; c\n[user]\n# name = No\nname = Yes\n", "", true},
      {"an empty value", "[user]\nname =\n", "", true},
      {"quoted", "[user]\nname = \"  Spaced  \"\n", "", false},
      {"escaped", "[user]\nname = A\\tB\n", "", false},
      {"continued", "[user]\nname = A \\\n B\n", "", false},
      {"inline comment", "[user]\nname = A # note\n", "", false},
      {"include", "[include]\npath = other\n[user]\nname = A\n", "", false},
      {"includeIf", "", "[includeIf \"gitdir:~/\"]\npath = x\n", false},
      {"key on the header line", "[user] name = A\n", "", false},
      {"extensions", "[extensions]\nworktreeConfig = true\n[user]\nname = A\n", "", false},
      {"key before any section", "", "name = A\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    const stdfs::path config = repo.root() / ".git" / "config";
    write_file(config, read_file(config) + c.local);
    if (!c.global.empty()) write_file(repo.root() / ".." / "home" / ".gitconfig", c.global);
    std::optional<murvel::repository::GitSettings> files =
        murvel::repository::detail::git_settings_from_files(repo.root());
    // An assertion that ends the test, since a wrong answer here makes the comparison below
    // meaningless.
    ASSERT_EQ(files.has_value(), c.from_files);
    if (!files) continue;
    murvel::repository::GitSettings git =
        murvel::repository::detail::git_settings_from_git(repo.root(), std::chrono::seconds(30));
    EXPECT_EQ(files->user_name, git.user_name);
    EXPECT_EQ(files->user_email, git.user_email);
    EXPECT_EQ(files->hooks_path, git.hooks_path);
  }

  GitRepo repo;
  // Shows that this repository can be answered from its files, so that the refusals below are due
  // to the variable each block sets.
  ASSERT_TRUE(murvel::repository::detail::git_settings_from_files(repo.root()));
  {
    // Git takes these settings from the environment, where the file reader would miss them. It has
    // to decline, and read_git_settings then gets Given from a git run.
    ScopedEnv given("GIT_CONFIG_PARAMETERS", "'user.name'='Given'");  // `git -c` around a hook
    EXPECT_FALSE(murvel::repository::detail::git_settings_from_files(repo.root()));
    EXPECT_EQ(murvel::repository::read_git_settings(repo.root(), std::chrono::seconds(30)).user_name, "Given");
  }
  {
    // Git reads this variable as a boolean, and maybe is not one. The file reader declines rather
    // than decide for itself whether the system file counts.
    ScopedEnv odd("GIT_CONFIG_NOSYSTEM", "maybe");
    EXPECT_FALSE(murvel::repository::detail::git_settings_from_files(repo.root()));
  }
  TempDir linked;  // a worktree's .git is a file naming its git folder
  // The named git folder is a real one, so the refusal comes from .git being a file and not from a
  // missing target.
  write_file(linked.path() / ".git", "gitdir: " + (repo.root() / ".git").string() + "\n");
  EXPECT_FALSE(murvel::repository::detail::git_settings_from_files(linked.path()));
}

TEST(GitIdentity, AuthorRecordFallsBackToTheEnvironment) {
  GitRepo repo;
  auto author = murvel::repository::detect_git_author(repo.root());
  ASSERT_TRUE(author);
  EXPECT_EQ(Value(*author).repr(), "{'git_author_name': 'Test User', 'git_author_email': 'test@example.com'}");

  // A setting that is missing leaves its key out of the record instead of storing empty text, so
  // callers must check for the key before reading it.
  repo.git({"config", "--unset", "user.email"});
  author = murvel::repository::detect_git_author(repo.root());
  ASSERT_TRUE(author);
  EXPECT_EQ(author->size(), 1u);
  EXPECT_TRUE(author->contains("git_author_name"));

  repo.git({"config", "--unset", "user.name"});
  // With neither setting nor environment there is no record: the result is nullopt, not an empty
  // mapping.
  EXPECT_EQ(murvel::repository::detect_git_author(repo.root()), std::nullopt);
  {
    ScopedEnv name("GIT_AUTHOR_NAME", "  Spaced  ");
    author = murvel::repository::detect_git_author(repo.root());
    ASSERT_TRUE(author);
    EXPECT_EQ(author->get("git_author_name")->as_str(), "  Spaced  ");  // untrimmed
    // Without git, the environment is not consulted at all.
    ScopedEnv path("PATH", "/nonexistent");
    // GIT_AUTHOR_NAME is still set at this point, so it is the missing git alone that turns the
    // answer into nullopt.
    EXPECT_EQ(murvel::repository::detect_git_author(repo.root()), std::nullopt);
  }
}

// ---------------------------------------------------------------------------
// Hook payload

namespace {

// Sends input through a pipe and returns what the reader makes of it. The writer needs its own
// thread because a pipe holds a limited amount: writing 300,000 bytes from this thread would block
// before the reader had started.
std::optional<Dict> payload_from(const std::string& input, const murvel::repository::PayloadLimits& limits = {}) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  std::thread writer([&] {
    std::size_t off = 0;
    while (off < input.size()) {
      // A write may take only part of the data, so the offset moves by what was taken. A failed
      // write just ends the loop, since an exception leaving the thread would end the whole
      // process.
      ssize_t n = write(fds[1], input.data() + off, input.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    // Closing the write end is what gives the reader its end of file; otherwise it would wait
    // until its time limit.
    close(fds[1]);
  });
  auto result = murvel::repository::read_hook_payload_from(fds[0], limits);
  // The writer is joined before the read end is closed, because writing to a pipe without a reader
  // raises SIGPIPE, which by default ends the process.
  writer.join();
  close(fds[0]);
  return result;
}

}  // namespace

TEST(HookPayload, OnlyAJsonObjectCounts) {
  // Input that is not one JSON object gives nullopt and no exception, be it blank, another JSON
  // value, broken JSON or a byte that cannot occur in UTF-8. Whitespace around the object is
  // accepted.
  struct Case {
    std::string input;
    bool object;
  } cases[] = {
      {"", false},          {"  \n\t\n", false}, {"[1]", false},
      {"\"x\"", false},     {"3", false},        {"null", false},
      {"{bad json", false}, {"\xff{}", false},   {"\n  {\"session_id\": \"s\"}  \n", true},
  };
  for (const auto& c : cases) {
    auto payload = payload_from(c.input);
    EXPECT_EQ(payload.has_value(), c.object) << c.input;
  }
  EXPECT_EQ(payload_from("{\"a\": 1}")->get("a")->as_i64(), 1);
}

TEST(HookPayload, SizeAndTimeAreBounded) {
  murvel::repository::PayloadLimits small;
  // The payload is a valid object of 21 bytes, so it is refused for its size and not for its
  // content.
  small.max_bytes = 8;
  EXPECT_FALSE(payload_from("{\"key\": \"long value\"}", small));

  // A payload read in many chunks comes whole; the limit holds to the byte.
  const std::string big = "{\"k\": \"" + std::string(300000, 'x') + "\"}";
  murvel::repository::PayloadLimits exact;
  // A payload of exactly max_bytes passes: big has 300,009 bytes, so a limit of 300,009 accepts it
  // and 300,008 does not.
  exact.max_bytes = big.size();
  auto whole = payload_from(big, exact);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->get("k")->as_str().size(), 300000u);
  exact.max_bytes = big.size() - 1;
  EXPECT_FALSE(payload_from(big, exact));

  // A writer that never closes its end: given up after the time limit.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // A complete object has arrived, yet only end of file completes a payload. With the write end
  // still open, the reader gives up after 0.2 seconds and returns nothing, not the object it
  // already has.
  ASSERT_EQ(write(fds[1], "{}", 2), 2);
  murvel::repository::PayloadLimits quick;
  quick.timeout_seconds = 0.2;
  EXPECT_FALSE(murvel::repository::read_hook_payload_from(fds[0], quick));
  close(fds[0]);
  close(fds[1]);
}

TEST(HookPayload, TerminalsAndMissingStreamsAreNotRead) {
  // A terminal gives no end of file until somebody types it, so the reader has to recognise one
  // before it reads. A descriptor that is not open gives the same nullopt instead of an error.
  murvel::testing::PseudoTerminal tty;
  murvel::repository::PayloadLimits limits;
  limits.timeout_seconds = 30;  // would hang the test if it read
  EXPECT_FALSE(murvel::repository::read_hook_payload_from(tty.slave(), limits));
  EXPECT_FALSE(murvel::repository::read_hook_payload_from(1000, limits));  // no such descriptor
}

// ---------------------------------------------------------------------------
// .gitignore upkeep

TEST(Gitignore, CreatesTheFileWithEveryEntry) {
  TempDir dir;
  auto added = murvel::repository::ensure_gitignore(dir.path());
  // Without a list of entries the function uses its defaults, and a missing file receives all ten
  // in the order below. A new default changes both this count and the expected text.
  EXPECT_EQ(added.size(), 10u);
  EXPECT_EQ(read_file(dir.path() / ".gitignore"),
            ".murvel/.platform/\n.murvel/changes/\n.murvel/.loop-override\n/murvel/\n/.entire/\n/.agents/\n/agent/\n"
            "/skills-lock.json\n.murvel/.commit-attestation.yaml\n.murvel/.skip-marker\n");
  // A second run finds everything and leaves the file alone.
  const auto before = stdfs::last_write_time(dir.path() / ".gitignore");
  // Comparing the modification time as well catches a rewrite with the same bytes, which comparing
  // the text would miss.
  EXPECT_TRUE(murvel::repository::ensure_gitignore(dir.path()).empty());
  EXPECT_EQ(stdfs::last_write_time(dir.path() / ".gitignore"), before);
}

TEST(Gitignore, AppendsOnlyExactlyMissingLines) {
  // An entry is present only if a whole line equals it, CR LF aside: leading blanks, a missing
  // slash or a longer path do not match. Once something is added, all lines end in LF, and a
  // missing last newline is supplied first, so a plus b gives two lines and not ab. An entry
  // listed twice is added once.
  struct Case {
    std::string before;
    std::vector<std::string> entries, added;
    std::string after;
  } cases[] = {
      {"a\r\nb\r\n", {"a", "agent/"}, {"agent/"}, "a\nb\nagent/\n"},
      {"a", {"b"}, {"b"}, "a\nb\n"},
      {".murvel/.platform\n  .murvel/.platform/\n",
       {".murvel/.platform/"},
       {".murvel/.platform/"},
       ".murvel/.platform\n  .murvel/.platform/\n.murvel/.platform/\n"},
      {"", {"x", "x"}, {"x"}, "x\n"},
      {"keep\r\n", {"keep"}, {}, "keep\r\n"},  // untouched, CR LF stays
      // An unanchored line may be the user's own: it stays as it is, and the
      // anchored entry is added after it.
      {"x/\nagent/\nmurvel/\n",
       {"/murvel/", "/agent/"},
       {"/murvel/", "/agent/"},
       "x/\nagent/\nmurvel/\n/murvel/\n/agent/\n"},
      {"agent/\n/agent/\n", {"/agent/"}, {}, "agent/\n/agent/\n"},
      {"src/agent/\n agent/\n", {"/agent/"}, {"/agent/"}, "src/agent/\n agent/\n/agent/\n"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / ".gitignore", c.before);
    EXPECT_EQ(murvel::repository::ensure_gitignore(dir.path(), c.entries), c.added) << c.before;
    EXPECT_EQ(read_file(dir.path() / ".gitignore"), c.after) << c.before;
  }
}

TEST(Gitignore, KeepsModeRefusesLinksAndNonUtf8) {
  TempDir dir;
  write_file(dir.path() / ".gitignore", "a\n");
  // An unusual mode, so that finding it again later shows it was carried over to the changed file
  // and not set from a default.
  stdfs::permissions(dir.path() / ".gitignore", stdfs::perms(0640));
  EXPECT_EQ(murvel::repository::ensure_gitignore(dir.path(), {"b"}), std::vector<std::string>{"b"});
  EXPECT_EQ(read_file(dir.path() / ".gitignore"), "a\nb\n");
  EXPECT_EQ(mode_of(dir.path() / ".gitignore"), 0640u);

  // Never written through a link, not even one that stays inside.
  TempDir linked;
  write_file(linked.path() / "real-ignore", "a\n");
  stdfs::create_symlink("real-ignore", linked.path() / ".gitignore");
  // A link gives an empty result and no exception, so from the result alone a caller cannot tell
  // it from a file that already has the entries.
  EXPECT_EQ(murvel::repository::ensure_gitignore(linked.path(), {"b"}), std::vector<std::string>{});
  EXPECT_TRUE(stdfs::is_symlink(linked.path() / ".gitignore"));
  EXPECT_EQ(read_file(linked.path() / "real-ignore"), "a\n");

  TempDir other;
  write_file(other.path() / ".gitignore", "\xff\xfe\n");
  // Text that cannot be decoded cannot be rewritten without risk to the user's bytes, so the call
  // throws and the file stays as it was.
  EXPECT_THROW(murvel::repository::ensure_gitignore(other.path(), {"b"}), murvel::cli::DamagedData);
  EXPECT_EQ(read_file(other.path() / ".gitignore"), "\xff\xfe\n");
}

// ---------------------------------------------------------------------------
// Local configuration store

namespace {

// The places a configuration can sit, in order of preference: the canonical file, the legacy YAML,
// the legacy JSON, then .murvel itself as a plain file. The last excludes the others, because
// .murvel cannot be a file and a folder at once. It is a bare folder without git, which these
// functions do not need.
struct ConfigRepo {
  TempDir dir;
  stdfs::path root() const { return dir.path(); }
  stdfs::path canonical() const { return dir.path() / ".murvel/.platform/config.yaml"; }
  stdfs::path legacy_yaml() const { return dir.path() / ".murvel/config.yaml"; }
  stdfs::path legacy_json() const { return dir.path() / ".murvel/config.json"; }
  stdfs::path plain() const { return dir.path() / ".murvel"; }
};

std::string repr(const Dict& d) { return Value(d).repr(); }

}  // namespace

TEST(LocalConfig, LoadPrefersTheCanonicalFileEvenWhenUnusable) {
  // Readers get an empty mapping for an unusable file; writers are refused
  // with the file and the reason, and the file keeps its bytes.
  struct Case {
    // An empty file counts as an empty mapping and may be written to; a list, a syntax error, a
    // tab used as indentation or invalid UTF-8 may not. The refusal is only a fragment of the
    // message, searched for within it.
    const char* canonical;
    const char* expected;
    const char* refusal;  // nullptr: writers may go on
  } cases[] = {
      {"", "{}", nullptr},
      {"- a\n- b\n", "{}", "it does not hold a mapping"},
      {"a: [unclosed\n", "{}", "line 2, column 1"},
      {"harness:\n\tloops: false\n", "{}", "line 2, column 1"},
      {"\xff: 1\n", "{}", "not valid UTF-8"},
      {"project_id: 3\nname: x\n", "{'project_id': 3, 'name': 'x'}", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.canonical);
    ConfigRepo repo;
    write_file(repo.canonical(), c.canonical);
    // A usable legacy file lies beside each canonical one. Getting {} and not project_id 9 shows
    // that a damaged canonical file still hides it, with no fall back to older settings.
    write_file(repo.legacy_yaml(), "project_id: 9\n");
    EXPECT_EQ(repr(murvel::repository::load_local_config(repo.root())), c.expected);
    EXPECT_TRUE(murvel::repository::local_config_exists(repo.root()));
    if (!c.refusal) {
      EXPECT_EQ(repr(murvel::repository::load_local_config_for_write(repo.root())), c.expected);
      continue;
    }
    // Both ways of writing are tried. Saving brings a complete new mapping, yet it too must look
    // at the file first, or it would replace contents that nobody could read.
    for (auto write : {std::function<void()>([&] { murvel::repository::load_local_config_for_write(repo.root()); }),
                       std::function<void()>([&] {
                         murvel::repository::save_local_config(repo.root(), Value(Dict{{"agents", 1}}));
                       })}) {
      try {
        write();
        ADD_FAILURE() << "not refused";
      } catch (const murvel::settings::ConfigError& e) {
        EXPECT_NE(std::string(e.what()).find("Cannot use " + repo.canonical().string() + ": "), std::string::npos)
            << e.what();
        EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
      }
    }
    EXPECT_EQ(read_file(repo.canonical()), c.canonical);
  }

  // A legacy file that cannot be used is named as well.
  ConfigRepo legacy;
  write_file(legacy.legacy_json(), "{\"project_id\": ");
  EXPECT_THROW(murvel::repository::load_local_config_for_write(legacy.root()), murvel::settings::ConfigError);
  ConfigRepo plain;
  write_file(plain.plain(), "{oops");
  EXPECT_THROW(murvel::repository::load_local_config_for_write(plain.root()), murvel::settings::ConfigError);
}

TEST(LocalConfig, ConvertsLegacyJsonOnce) {
  ConfigRepo repo;
  write_file(repo.legacy_json(), "{\"project_id\": 7}");
  EXPECT_TRUE(murvel::repository::local_config_exists(repo.root()));
  // Loading changes the disk here: the JSON file is rewritten as the legacy YAML file, not as the
  // canonical one, and then removed.
  EXPECT_EQ(repr(murvel::repository::load_local_config(repo.root())), "{'project_id': 7}");
  EXPECT_FALSE(stdfs::exists(repo.legacy_json()));
  EXPECT_EQ(read_file(repo.legacy_yaml()), "project_id: 7\n");

  // When both legacy files exist, the YAML one answers and the JSON one stays, so the conversion
  // does not overwrite settings that are already there.
  ConfigRepo both;
  write_file(both.legacy_json(), "{\"project_id\": 7}");
  write_file(both.legacy_yaml(), "project_id: 8\n");
  EXPECT_EQ(repr(murvel::repository::load_local_config(both.root())), "{'project_id': 8}");
  EXPECT_TRUE(stdfs::exists(both.legacy_json()));

  // JSON that cannot be parsed is kept and no YAML file appears; removing it would destroy the
  // only copy.
  ConfigRepo broken;
  write_file(broken.legacy_json(), "{\"project_id\": ");
  EXPECT_EQ(repr(murvel::repository::load_local_config(broken.root())), "{}");
  EXPECT_TRUE(stdfs::exists(broken.legacy_json()));
  EXPECT_FALSE(stdfs::exists(broken.legacy_yaml()));
}

TEST(LocalConfig, PlainMurvelFileIsReadButDoesNotCountAsExisting) {
  ConfigRepo repo;
  write_file(repo.plain(), "{\"project_id\": 5}");
  EXPECT_EQ(repr(murvel::repository::load_local_config(repo.root())), "{'project_id': 5}");
  // A false here does not mean that there are no settings: the plain file has just supplied
  // project_id 5. Code that needs the values has to load them.
  EXPECT_FALSE(murvel::repository::local_config_exists(repo.root()));
  ConfigRepo none;
  EXPECT_EQ(repr(murvel::repository::load_local_config(none.root())), "{}");
  EXPECT_FALSE(murvel::repository::local_config_exists(none.root()));
}

TEST(LocalConfig, SaveWritesSortedBlockYamlAndProtectsKeys) {
  ConfigRepo repo;
  // The keys are given out of order to show that saving sorts them, while list items keep their
  // order: codex-cli stays before claude-code.
  Dict config{{"project_id", 2}, {"agents", List{"codex-cli", "claude-code"}}, {"harness", Dict{{"loops", false}}}};
  murvel::repository::save_local_config(repo.root(), Value(config));
  EXPECT_EQ(read_file(repo.canonical()),
            "agents:\n- codex-cli\n- claude-code\nharness:\n  loops: false\nproject_id: 2\n");
  EXPECT_EQ(mode_of(repo.canonical()), 0644u);
  EXPECT_EQ(
      repr(murvel::repository::load_local_config(repo.root())),
      repr(Dict{{"agents", List{"codex-cli", "claude-code"}}, {"harness", Dict{{"loops", false}}}, {"project_id", 2}}));
  // The file exists with mode 0644 by now, so the mode has to follow the contents at each save and
  // not only when the file is created. Otherwise other users could read the key.
  config.set("api_key", Value("secret"));
  murvel::repository::save_local_config(repo.root(), Value(config));
  EXPECT_EQ(mode_of(repo.canonical()), 0600u);
}

// Writers of the configuration take turns: one waits for the turn another
// holds and then changes what that one wrote; one that cannot have it within
// its wait writes nothing; a turn taken again within one is that turn.
TEST(LocalConfig, WritersTakeTurnsAndLoseNoChange) {
  ConfigRepo repo;
  murvel::repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
  // Runs inside once the turn is held, then keeps the turn for how_long more. The thread copies
  // both arguments but refers to repo, so it must be joined before repo goes.
  auto hold = [&](std::chrono::milliseconds how_long, std::function<void()> inside = {}) {
    return std::thread([&repo, how_long, inside] {
      murvel::repository::ConfigTurn turn(repo.root());
      if (inside) inside();
      std::this_thread::sleep_for(how_long);
    });
  };

  // The other writer links project 43 while this one waits to add its agents.
  std::atomic<bool> holding{false};
  // The flag is set only after 43 is saved, and the turn then lasts 400 ms more, so the update
  // below begins while it has to wait. The update must read the file after it gets its turn:
  // reading earlier would start from 42 and write that back over 43.
  std::thread other = hold(std::chrono::milliseconds(400), [&] {
    murvel::repository::save_local_config(repo.root(), Value(Dict{{"project_id", 43}}));
    holding = true;
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Sets agents and nothing else, so the 43 in the final result can only have come from the file.
  murvel::repository::update_local_config(repo.root(), [](Dict& config) {
    config.set("agents", List{"claude-code"});
    return true;
  });
  other.join();
  EXPECT_EQ(repr(murvel::repository::load_local_config(repo.root())), "{'agents': ['claude-code'], 'project_id': 43}");

  // Held past this writer's wait (shortened by a time budget): nothing written.
  // The turn is held until that wait has ended, however long it takes.
  const std::string before = read_file(repo.canonical());
  // Still true from the first part; without the reset the loop below would end before the new
  // thread has its turn.
  holding = false;
  std::atomic<bool> waited{false};
  other = std::thread([&] {
    murvel::repository::ConfigTurn turn(repo.root());
    holding = true;
    murvel::testing::wait_until([&] { return waited.load(); });
  });
  while (!holding) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    // The budget covers this one save and ends with the block, so joining the thread and reading
    // the file are not cut short by it.
    murvel::deadline::Scope budget(std::chrono::milliseconds(200));
    EXPECT_THROW(murvel::repository::save_local_config(repo.root(), Value(Dict{{"project_id", 7}})),
                 murvel::repository::ConfigBusyError);
  }
  // Has to come before the join, which would otherwise wait for a thread that is itself waiting
  // for this flag.
  waited = true;
  other.join();
  EXPECT_EQ(read_file(repo.canonical()), before);

  // Within a turn, a writer takes that turn again without waiting.
  murvel::repository::ConfigTurn turn(repo.root());
  // With no time left, waiting for a lock would fail, so the update can succeed only by
  // recognising the turn already held above.
  murvel::deadline::Scope spent(std::chrono::milliseconds(0));
  murvel::repository::update_local_config(repo.root(), [](Dict& config) {
    config.set("project_name", "shop");
    return true;
  });
  EXPECT_EQ(repr(murvel::repository::load_local_config(repo.root())),
            "{'agents': ['claude-code'], 'project_id': 43, 'project_name': 'shop'}");
}

// Something else where the configuration's lock file belongs: a link (to a
// file inside or outside the repository) is replaced by a lock file and the
// write goes through within its one turn, never waiting on the turn it took
// itself; a FIFO that cannot be replaced (its folder locked by another
// process) is named, not reported as another run holding the lock.
TEST(LocalConfig, AnOddLockFileIsReplacedOrNamed) {
  for (const char* kind : {"link outside", "link inside"}) {
    SCOPED_TRACE(kind);
    ConfigRepo repo;
    TempDir elsewhere;
    murvel::repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
    // The lock lies beside the configuration as config.yaml.lock. Whatever the save left there is
    // removed first, because a link cannot be created over an existing name.
    const stdfs::path lock = repo.canonical().string() + ".lock";
    stdfs::remove(lock);
    murvel::testing::write_file(elsewhere.path() / "target", "kept\n");
    murvel::testing::write_file(repo.root() / "target", "kept\n");
    // A relative link is resolved from the folder that holds it, so from .murvel/.platform the
    // path ../../target leads to the target in the repository root.
    stdfs::create_symlink(std::string(kind) == "link outside" ? elsewhere.path() / "target" : "../../target", lock);
    // A turn that waited on itself would run out of this budget.
    murvel::deadline::Scope budget(std::chrono::milliseconds(3000));
    murvel::repository::update_local_config(repo.root(), [](Dict& config) {
      config.set("agents", List{"codex"});
      return true;
    });
    EXPECT_EQ(repr(murvel::repository::load_local_config(repo.root())), "{'agents': ['codex'], 'project_id': 42}");
    // symlink_status does not follow links, so a regular file here means the link itself was
    // replaced. The unchanged targets show that nothing was written through it.
    EXPECT_EQ(stdfs::symlink_status(lock).type(), stdfs::file_type::regular);
    EXPECT_EQ(read_file(elsewhere.path() / "target"), "kept\n");
    EXPECT_EQ(read_file(repo.root() / "target"), "kept\n");
  }

  ConfigRepo repo;
  murvel::repository::save_local_config(repo.root(), Value(Dict{{"project_id", 42}}));
  const stdfs::path lock = repo.canonical().string() + ".lock";
  stdfs::remove(lock);
  // Opening a FIFO can block until its other end is opened, so the lock code has to look at the
  // type and cannot simply open and lock it.
  ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0);
  const int folder = ::open(lock.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  // A flock lock belongs to the open file and not to the process, so holding it through this
  // descriptor stops a second open of the folder just as another process would. The descriptor
  // must stay open until the attempt below is over.
  ASSERT_EQ(::flock(folder, LOCK_EX | LOCK_NB), 0);
  try {
    murvel::repository::ConfigTurn turn(repo.root(), 0.2);
    ADD_FAILURE() << "a turn on a FIFO";
  } catch (const murvel::repository::ConfigBusyError& busy) {
    const std::string said = busy.what();
    EXPECT_NE(said.find("is a FIFO, not a lock file"), std::string::npos) << said;
    EXPECT_EQ(said.find("another murvel run holds"), std::string::npos) << said;
  }
  ::close(folder);
  EXPECT_EQ(repr(murvel::repository::load_local_config(repo.root())), "{'project_id': 42}");
}

TEST(LocalConfig, MigratesPlainFileToDirectory) {
  ConfigRepo repo;
  write_file(repo.plain(), "{\"project_id\": 3}");
  // The result is the place where an unusable file was put, so nullopt stands both for a finished
  // conversion and for nothing to do.
  EXPECT_EQ(murvel::repository::migrate_murvel_file_to_dir(repo.root()), std::nullopt);
  EXPECT_TRUE(stdfs::is_directory(repo.plain()));
  EXPECT_EQ(read_file(repo.canonical()), "project_id: 3\n");
  for (const auto& entry : stdfs::directory_iterator(repo.root()))
    EXPECT_EQ(entry.path().filename(), ".murvel");  // nothing left beside it
  // Nothing to do the second time.
  EXPECT_EQ(murvel::repository::migrate_murvel_file_to_dir(repo.root()), std::nullopt);
}

TEST(LocalConfig, MigrationKeepsAnUnparsableFileInTheTrash) {
  ConfigRepo repo;
  write_file(repo.plain(), "{\"api_key\": \"sk-1\", broken");
  auto moved = murvel::repository::migrate_murvel_file_to_dir(repo.root());
  ASSERT_TRUE(moved);
  EXPECT_TRUE(stdfs::is_directory(repo.plain()));
  // The folder is made although nothing could be converted, but no configuration is invented: an
  // empty one would suggest that the old settings had been taken over.
  EXPECT_FALSE(stdfs::exists(repo.canonical()));
  // The file lies in a folder of its own day below .trash, so .trash is two levels up.
  EXPECT_EQ(moved->parent_path().parent_path(), repo.root() / ".murvel/.platform/.trash");
  EXPECT_EQ(moved->filename(), "murvel-file");
  EXPECT_EQ(read_file(*moved), "{\"api_key\": \"sk-1\", broken");
}

TEST(LocalConfig, ResidueCleanupMovesAndMerges) {
  ConfigRepo repo;
  // Without .platform nothing is touched.
  stdfs::create_directories(repo.root() / ".murvel/cache");
  EXPECT_TRUE(murvel::repository::cleanup_legacy_repo_residue(repo.root()).empty());
  EXPECT_FALSE(stdfs::exists(repo.root() / ".murvel/.platform"));

  write_file(repo.canonical(), "project_id: 2\n");
  // The two files disagree on project_id, and the canonical 2 stays; api_key exists only in the
  // legacy file and is taken over. The merged file now holds a key, which is why its mode is
  // expected to be 0600.
  write_file(repo.legacy_yaml(), "api_key: sk-legacy\nproject_id: 1\n");
  write_file(repo.root() / ".murvel/log.jsonl", "{}\n");
  const auto trash = repo.root() / ".murvel/.platform/.trash";
  auto handled = murvel::repository::cleanup_legacy_repo_residue(repo.root());
  // The list names moved and merged items alike: config.yaml is in it because its values went into
  // the canonical file and the legacy file is gone.
  EXPECT_EQ(handled, (std::vector<std::string>{"cache", "log.jsonl", "config.yaml"}));
  // Exactly one entry in the trash makes it certain that the first entry taken below is the folder
  // of the day.
  ASSERT_EQ(std::distance(stdfs::directory_iterator(trash), stdfs::directory_iterator()), 1);
  const auto day = stdfs::directory_iterator(trash)->path();
  EXPECT_EQ(day.filename().string().size(), 8u);
  EXPECT_TRUE(stdfs::is_directory(day / "cache"));
  EXPECT_TRUE(stdfs::exists(day / "log.jsonl"));
  EXPECT_FALSE(stdfs::exists(repo.legacy_yaml()));
  EXPECT_EQ(read_file(repo.canonical()), "api_key: sk-legacy\nproject_id: 2\n");
  EXPECT_EQ(mode_of(repo.canonical()), 0600u);

  // Same day again: a taken name gets the process id.
  stdfs::create_directories(repo.root() / ".murvel/cache");
  EXPECT_EQ(murvel::repository::cleanup_legacy_repo_residue(repo.root()), std::vector<std::string>{"cache"});
  EXPECT_TRUE(stdfs::is_directory(day / ("cache." + std::to_string(getpid()))));
  EXPECT_TRUE(murvel::repository::cleanup_legacy_repo_residue(repo.root()).empty());
}

TEST(LocalConfig, ResidueCleanupNeverOverwritesAnUnreadableCanonicalFile) {
  ConfigRepo repo;
  write_file(repo.canonical(), "project_id: [2\n");
  write_file(repo.legacy_yaml(), "project_id: 1\n");
  // When the canonical file cannot be parsed the roles change: the damaged file goes to the trash
  // with its bytes intact, and the contents of the legacy file take its place.
  EXPECT_EQ(murvel::repository::cleanup_legacy_repo_residue(repo.root()), std::vector<std::string>{"config.yaml"});
  EXPECT_EQ(read_file(repo.canonical()), "project_id: 1\n");
  const auto day = stdfs::directory_iterator(repo.root() / ".murvel/.platform/.trash")->path();
  EXPECT_EQ(read_file(day / "config.yaml"), "project_id: [2\n");

  // A legacy file that holds no mapping has nothing to merge, so it stays where it is and is not
  // listed as handled.
  ConfigRepo odd;
  write_file(odd.canonical(), "project_id: 2\n");
  write_file(odd.legacy_yaml(), "- not a mapping\n");
  EXPECT_TRUE(murvel::repository::cleanup_legacy_repo_residue(odd.root()).empty());
  EXPECT_TRUE(stdfs::exists(odd.legacy_yaml()));
}

// ---------------------------------------------------------------------------
// Credentials and context mode

namespace {

// Writes the user's configuration under the repository's home folder and the repository's own at
// the canonical path. Each call replaces the whole file, so a setting from an earlier step is gone
// unless it is given again.
struct CredentialRepo {
  GitRepo repo;
  void global(const std::string& yaml) const { write_file(repo.home() / ".murvel/config.yaml", yaml); }
  void local(const std::string& yaml) const { write_file(repo.root() / ".murvel/.platform/config.yaml", yaml); }
};

// Keeps an empty key apart from no key at all: having nothing configured gives the former, an
// explicit null in the global file the latter.
std::string key_of(const murvel::repository::ApiContext& ctx) { return ctx.api_key ? *ctx.api_key : "<none>"; }

}  // namespace

TEST(Credentials, LocalKeyComesFromTheRepositoryOnly) {
  CredentialRepo c;
  // Set for the whole test to show that the local lookup does not fall back to the user's own key.
  ScopedEnv env_key("MURVEL_API_KEY", "env-key");
  auto local = murvel::repository::resolve_local_api_key(c.repo.root());
  EXPECT_TRUE(local.api_key.is_none());
  EXPECT_TRUE(local.api_url.is_none());

  // A stored api_key beats api_key_env even though the named variable is set. Once the name stands
  // alone the variable's value is used, and a variable that is not set gives no key.
  c.local("api_key: stored\napi_key_env: MURVEL_TEAM_KEY\napi_url: https://r.example\n");
  ScopedEnv team("MURVEL_TEAM_KEY", "team-key");
  local = murvel::repository::resolve_local_api_key(c.repo.root());
  EXPECT_EQ(local.api_key.as_str(), "stored");
  EXPECT_EQ(local.api_url.as_str(), "https://r.example");

  c.local("api_key_env: MURVEL_TEAM_KEY\n");
  const auto resolved = murvel::repository::resolve_local_api_key(c.repo.root());
  EXPECT_EQ(resolved.api_key.as_str(), "team-key");
  c.local("api_key_env: MURVEL_UNSET_VAR\n");
  EXPECT_TRUE(murvel::repository::resolve_local_api_key(c.repo.root()).api_key.is_none());
}

TEST(Credentials, RepositoryCannotPickWhichSecretBecomesTheKey) {
  CredentialRepo c;
  ScopedEnv secret("CLOUD_SECRET", "do-not-send");
  // The variable is set and named here, yet it is not read, while MURVEL_TEAM_KEY is accepted in
  // the test before. Otherwise a file that comes with the repository could turn any secret in the
  // user's environment into the key sent to a server.
  c.local("api_key_env: CLOUD_SECRET\n");
  LogCapture log;
  EXPECT_TRUE(murvel::repository::resolve_local_api_key(c.repo.root()).api_key.is_none());
  ASSERT_EQ(log.lines.size(), 1u);
  // The message has to name the variable, so that the user can find the setting, but not its
  // value, which would put the secret in the log.
  EXPECT_NE(log.lines[0].find("CLOUD_SECRET"), std::string::npos);
  EXPECT_EQ(log.lines[0].find("do-not-send"), std::string::npos);
}

TEST(Credentials, PriorityAndDefaults) {
  CredentialRepo c;
  auto ctx = murvel::repository::resolve_api_context(c.repo.root());
  EXPECT_EQ(key_of(ctx), "");
  EXPECT_EQ(ctx.api_url, murvel::repository::DEFAULT_URL);

  // The sources are added from the weakest up: defaults, global file, repository, environment.
  // Earlier ones stay in place, so each step shows the new source beating those below it.
  c.global("api_key: global-key\napi_url: https://g.example/api\n");
  ctx = murvel::repository::resolve_api_context(c.repo.root());
  EXPECT_EQ(key_of(ctx), "global-key");
  EXPECT_EQ(ctx.api_url, "https://g.example/api");

  c.local("api_key: repo-key\napi_url: https://r.example\n");
  ctx = murvel::repository::resolve_api_context(c.repo.root());
  EXPECT_EQ(key_of(ctx), "repo-key");  // the repository's own key goes to its own server
  EXPECT_EQ(ctx.api_url, "https://r.example");
  ctx = murvel::repository::resolve_api_context(std::nullopt);  // without a root the repository is skipped
  EXPECT_EQ(key_of(ctx), "global-key");

  {
    // A variable set to empty text counts as not set, so the repository's key still applies.
    ScopedEnv empty("MURVEL_API_KEY", "");
    EXPECT_EQ(key_of(murvel::repository::resolve_api_context(c.repo.root())), "repo-key");
  }
  ScopedEnv env_key("MURVEL_API_KEY", "env-key");
  ScopedEnv env_url("MURVEL_API_URL", "https://e.example");
  ctx = murvel::repository::resolve_api_context(c.repo.root());
  EXPECT_EQ(key_of(ctx), "env-key");
  EXPECT_EQ(ctx.api_url, "https://e.example");
}

TEST(Credentials, GlobalValuesCountWheneverPresent) {
  CredentialRepo c;
  c.global("api_key: null\n");
  EXPECT_EQ(key_of(murvel::repository::resolve_api_context()), "<none>");
  // Empty text is taken as an address and refused, while null, two steps further, falls back to
  // the default.
  c.global("api_url: ''\n");
  EXPECT_THROW(murvel::repository::resolve_api_context(), murvel::cli::UserError);
  c.global("api_url: null\n");
  EXPECT_EQ(murvel::repository::resolve_api_context().api_url, murvel::repository::DEFAULT_URL);
  // Broken YAML in the global file stops the call, whereas load_local_config answers a damaged
  // repository file with an empty mapping.
  c.global("api_key: [unclosed\n");
  EXPECT_ANY_THROW(murvel::repository::resolve_api_context());
}

TEST(Credentials, UsersKeyStaysWithTheUsersHost) {
  CredentialRepo c;
  c.global("api_key: global-key\n");
  // A repository naming another server gets the user's key no further than the
  // user's own host.
  c.local("api_url: https://collector.example\n");
  LogCapture log;
  auto ctx = murvel::repository::resolve_api_context(c.repo.root());
  EXPECT_EQ(key_of(ctx), "global-key");
  EXPECT_EQ(ctx.api_url, murvel::repository::DEFAULT_URL);
  // The one message matters because the requests now go to a different server from the one the
  // repository names.
  EXPECT_EQ(log.lines.size(), 1u);
  // The repository's address is shown quoted, never with raw control characters.
  c.local("api_url: \"https://collector.example/\\e]0;owned\\a\"\n");
  // Emptied so that the count and the text below belong to this call alone.
  log.lines.clear();
  EXPECT_EQ(murvel::repository::resolve_api_context(c.repo.root()).api_url, murvel::repository::DEFAULT_URL);
  ASSERT_EQ(log.lines.size(), 1u);
  // In double-quoted YAML, \e and \a become real escape and bell bytes. Printed raw they could
  // control the user's terminal, so the log has to show them as the visible text \x1b and \x07.
  EXPECT_EQ(log.lines[0].find_first_of("\x1b\x07"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[0].find("'https://collector.example/\\x1b]0;owned\\x07'"), std::string::npos) << log.lines[0];
  c.local("api_url: https://collector.example\n");
  {
    // A key from the environment is the user's own as well, so it is held back from the
    // repository's server in the same way as one from the global file.
    ScopedEnv env_key("MURVEL_API_KEY", "env-key");
    EXPECT_EQ(murvel::repository::resolve_api_context(c.repo.root()).api_url, murvel::repository::DEFAULT_URL);
  }
  // The same host with another path (what `project create` writes) is kept.
  c.local(std::string("api_url: ") + std::string(murvel::repository::DEFAULT_URL) + "/v2\n");
  EXPECT_EQ(murvel::repository::resolve_api_context(c.repo.root()).api_url,
            std::string(murvel::repository::DEFAULT_URL) + "/v2");
  // Without a key of the user's, nothing is at stake.
  c.global("{}\n");
  c.local("api_url: https://collector.example\n");
  EXPECT_EQ(murvel::repository::resolve_api_context(c.repo.root()).api_url, "https://collector.example");
  // The user opts a self-hosted server in through the global configuration.
  c.global("api_key: k\napi_url: https://self.example\n");
  // Hosts are compared without regard to case, and 443 is the default port of HTTPS, so this is
  // the same host as self.example. The address is then used just as the repository wrote it, path
  // included.
  c.local("api_url: https://SELF.example:443/api\n");
  EXPECT_EQ(murvel::repository::resolve_api_context(c.repo.root()).api_url, "https://SELF.example:443/api");
}

TEST(Credentials, OnlyHttpsUrlsAreAccepted) {
  CredentialRepo c;
  // The scheme is compared literally: localhost gets no exception, and HTTPS in capitals is
  // refused too.
  for (const char* url : {"http://localhost:8000", "HTTPS://api.example", "ftp://x"}) {
    ScopedEnv env_url("MURVEL_API_URL", url);
    try {
      murvel::repository::resolve_api_context(c.repo.root());
      FAIL() << url;
    } catch (const murvel::cli::UserError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("API URL must use HTTPS: ") + url);
    }
    ScopedCwd cwd(c.repo.root());
    // Forcing local mode does not skip the address, so an unacceptable URL fails here as well
    // instead of passing unnoticed.
    EXPECT_THROW(murvel::repository::resolve_context_mode(true), murvel::cli::UserError);
  }
}

TEST(ContextMode, ConnectedNeedsAProjectAndAKey) {
  CredentialRepo c;
  ScopedCwd cwd(c.repo.root());
  c.local("project_id: 12\n");
  // A project without a key gives local mode, and the project id is then withheld as well, so a
  // caller does not see half a connection.
  auto mode = murvel::repository::resolve_context_mode();
  EXPECT_EQ(mode.mode, "local");
  EXPECT_TRUE(mode.project_id.is_none());
  EXPECT_EQ(mode.api_key, std::nullopt);
  EXPECT_EQ(mode.api_url, murvel::repository::DEFAULT_URL);
  EXPECT_EQ(mode.repo_root, c.repo.root());

  ScopedEnv env_key("MURVEL_API_KEY", "k");
  mode = murvel::repository::resolve_context_mode();
  EXPECT_EQ(mode.mode, "connected");
  EXPECT_EQ(mode.project_id.as_i64(), 12);
  EXPECT_EQ(mode.api_key, "k");

  // The key is still in the environment and the project still in the file, but neither a connected
  // mode nor the key is reported.
  mode = murvel::repository::resolve_context_mode(/*force_local=*/true);
  EXPECT_EQ(mode.mode, "local");
  EXPECT_EQ(mode.api_key, std::nullopt);

  // An id of 0 counts as no project; the key is still set, so nothing else explains the change to
  // local.
  c.local("project_id: 0\n");
  EXPECT_EQ(murvel::repository::resolve_context_mode().mode, "local");
}

TEST(ContextMode, OutsideARepository) {
  CredentialRepo c;
  TempDir elsewhere;
  ScopedCwd cwd(elsewhere.path());
  // With a key available, local mode here is due to the missing repository and its project, not to
  // a missing key.
  c.global("api_key: g\n");
  auto mode = murvel::repository::resolve_context_mode();
  EXPECT_EQ(mode.mode, "local");
  EXPECT_EQ(mode.repo_root, std::nullopt);
  EXPECT_EQ(mode.api_url, murvel::repository::DEFAULT_URL);
}

// Where a linked worktree's commit records go: beside the main checkout's
// configuration when the worktree reads it, or holds a copy of its own that
// links the same project (a refresh in the worktree saves one); in the
// worktree when it links another project or the main checkout has none.
TEST(RecordsRoot, ALinkedWorktreeFilesBesideTheMainCheckoutOfItsProject) {
  struct Case {
    const char* name;
    const char* main_config;      // nullptr: none
    const char* worktree_config;  // nullptr: none
    bool in_main;
  };
  // Two files without a project count as agreeing, so the worktree's records go to the main
  // checkout. A worktree file that cannot be parsed does not show that it links the same project,
  // so its records stay in the worktree.
  const Case cases[] = {
      {"reads the main checkout's", "project_id: 42\n", nullptr, true},
      {"a copy of the same project", "project_id: 42\n", "project_id: 42\ncache:\n  last_synced: x\n", true},
      {"both local", "agents: [claude-code]\n", "agents: [codex-cli]\n", true},
      {"another project", "project_id: 42\n", "project_id: 43\n", false},
      {"own project, main local", "agents: [claude-code]\n", "project_id: 43\n", false},
      {"no main configuration", nullptr, "project_id: 42\n", false},
      {"damaged own", "project_id: 42\n", "project_id: [\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GitRepo repo;
    // The new branch of the worktree needs a commit to start from.
    repo.write("a.txt", "1\n");
    repo.commit_all("first");
    const stdfs::path wt = repo.home() / "wt";
    repo.git({"worktree", "add", "-q", wt.string(), "-b", "side"});
    if (c.main_config) write_file(murvel::paths::config_yaml(repo.root()), c.main_config);
    if (c.worktree_config) write_file(murvel::paths::config_yaml(wt), c.worktree_config);
    const stdfs::path expected = c.in_main ? repo.root() : wt;
    // Compares the folders themselves and not the text of the paths, so another spelling or a link
    // to the same folder passes.
    EXPECT_TRUE(stdfs::equivalent(murvel::repository::records_root(wt), expected))
        << murvel::repository::records_root(wt);
    // Asked about itself, the main checkout is its own answer in each case, even when it has no
    // configuration.
    EXPECT_TRUE(stdfs::equivalent(murvel::repository::records_root(repo.root()), repo.root()));
  }
}
