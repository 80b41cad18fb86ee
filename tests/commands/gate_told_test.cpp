// What the commit road tells the user and records, seen through real
// `git commit`s with the installed hooks and the shipped murvel on the PATH:
// a commit that stages its own files, a hash given in part, a human's first
// commit by the README where setup wired an agent, a gate interrupted while
// its copy of the index exists, and a log line cut short.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <filesystem>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "commands/user_shell.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"

using murvel::Value;
using murvel::testing::GateRepo;
using murvel::testing::GitRepo;
using murvel::testing::TempDir;
using murvel::testing::ToolPath;
using murvel::testing::UserShell;
namespace stdfs = std::filesystem;
namespace text = murvel::text;

namespace {

bool told_has(const std::string& haystack, const std::string& needle) {
  return haystack.find(needle) != std::string::npos;
}

std::string told_head(const stdfs::path& root) {
  murvel::process::Options options;
  options.cwd = root.string();
  return text::strip(murvel::process::run({"git", "rev-parse", "HEAD"}, options).out);
}

// The 64 hex digits after "hash:" in what the gate printed.
std::string told_hash(const std::string& output) {
  const std::size_t at = output.find("hash: ");
  return at == std::string::npos ? std::string() : output.substr(at + 6, 64);
}

// `murvel attest` with every option a human's commit needs (the README's).
std::vector<std::string> human_attest(const std::string& hash) {
  return {"attest",
          "--staged-diff-hash",
          hash,
          "--model",
          "human",
          "--summary",
          "A change made by hand",
          "--provenance",
          R"({"type": "ad-hoc"})",
          "--task-type",
          "chore",
          "--rules",
          R"({"checked": true, "applicable": []})",
          "--arch-changes",
          R"({"architecture": {"changed": false}, "data_model": {"changed": false}, "data_flows": {"changed": false},)"
          R"( "rules": {"changed": false}, "capabilities": {"changed": false}, "surface_area": {"changed": false},)"
          R"( "external_services": {"changed": false}, "tech_stack": {"changed": false}})"};
}

std::vector<std::string> gate_copies(const stdfs::path& root) {
  std::vector<std::string> out;
  for (const auto& entry : stdfs::directory_iterator(root / ".git"))
    if (text::starts_with(entry.path().filename().string(), "murvel-gate-index-"))
      out.push_back(entry.path().filename().string());
  return out;
}

std::vector<Value> told_log(const GitRepo& repo) {
  std::vector<Value> out;
  for (const std::string& line : text::splitlines(repo.read(".murvel/.platform/log.jsonl"))) {
    try {
      out.push_back(murvel::json::parse(line));
    } catch (const std::exception&) {
      // a piece of a line: not an entry
    }
  }
  return out;
}

constexpr const char* OWN_FILES_NOTE =
    "this commit stages its own files (git commit -a, --include, --only or paths), which murvel attest cannot see: "
    "stage them with git add (git add -u for -a), run murvel attest, then a plain git commit";

}  // namespace

// `git commit -a` (and the other forms that stage their own files) is gated
// on git's temporary index, whose hash `murvel attest` cannot accept: the
// gate says how to stage the files so that it can, and doing that works.
TEST(GateTold, ACommitThatStagesItsOwnFilesIsToldHowToAttestIt) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(/*with_murvel=*/true);
  const std::string before = told_head(g.root());
  g.repo.write("README.md", "seed\nmore\n");  // tracked, changed, not staged

  const std::vector<std::vector<std::string>> forms{{"git", "commit", "-q", "-a", "-m", "change"},
                                                    {"git", "commit", "-q", "-m", "change", "--", "README.md"},
                                                    {"git", "commit", "-q", "-i", "-m", "change", "--", "README.md"}};
  for (const std::vector<std::string>& form : forms) {
    SCOPED_TRACE(text::join(form, " "));
    auto refused = g.run(form, path);
    EXPECT_EQ(refused.exit_code, 1) << refused.out << refused.err;
    EXPECT_TRUE(told_has(refused.err, "  Note  ✧ " + std::string(OWN_FILES_NOTE))) << refused.err;
    EXPECT_EQ(told_head(g.root()), before);
  }
  auto refused = g.run({"git", "commit", "-q", "-a", "-m", "change"}, path);
  const std::string hash = told_hash(refused.err);
  ASSERT_EQ(hash.size(), 64u) << refused.err;
  // What was reported: murvel attest refuses that hash while git add has
  // not staged the files.
  EXPECT_EQ(g.murvel(human_attest(hash)).exit_code, 1);

  // As the note says: stage, attest, a plain commit.
  ASSERT_EQ(g.run({"git", "add", "-u"}, path).exit_code, 0);
  auto attested = g.murvel(human_attest(hash));
  ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
  auto committed = g.commit(path);
  ASSERT_EQ(committed.exit_code, 0) << committed.out << committed.err;
  EXPECT_FALSE(told_has(committed.out + committed.err, "Note"));
  const std::string commit = told_head(g.root());
  EXPECT_NE(commit, before);
  EXPECT_EQ(g.repo.git({"show", "HEAD:README.md"}), "seed\nmore\n");
  EXPECT_TRUE(g.repo.exists(".murvel/.platform/attestations/" + commit + ".yaml"));
  EXPECT_FALSE(g.repo.exists(".murvel/.commit-attestation.yaml"));
}

// A hash given in part (16 characters, as the refusal shows it) is told as
// a part by the gate and by murvel attest, with the whole hash; given whole,
// the commit goes through.
TEST(GateTold, AHashGivenInPartIsToldAsAPart) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(/*with_murvel=*/true);
  g.stage("src/a.txt", "one\n");
  const std::string whole = g.staged_hash();
  const std::string part = whole.substr(0, 16);

  g.write_attestation(part);
  auto refused = g.commit(path);
  EXPECT_EQ(refused.exit_code, 1);
  for (const std::string& line : std::vector<std::string>{
           "[murvel] Attestation stale — staged changes differ from attested hash", "  Expected: " + part + "...",
           "  Current:  " + part + "...", "  Hash:     " + whole,
           std::string("  The attested hash is only the first 16 of the current hash's 64 characters: attest the "
                       "whole hash.")})
    EXPECT_TRUE(told_has(refused.err, line + "\n")) << line << "\n" << refused.err;
  // The command-line gate says the same.
  auto check = g.murvel({"check"});
  EXPECT_EQ(check.exit_code, 1);
  EXPECT_TRUE(told_has(check.out, whole)) << check.out;
  EXPECT_TRUE(told_has(check.out, "the attested hash is only the first 16 of the current hash's 64 characters"))
      << check.out;

  // Given back to murvel attest, with the dots copied too.
  auto partial = g.murvel(human_attest(part + "..."));
  EXPECT_EQ(partial.exit_code, 1);
  EXPECT_TRUE(told_has(
      partial.out + partial.err,
      "  The hash provided is only the first 16 of the current hash's 64 characters; pass it whole: " + whole + "\n"))
      << partial.out << partial.err;
  // A hash of other changes is no part of this one.
  auto other = g.murvel(human_attest(std::string(16, 'f')));
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_FALSE(told_has(other.out + other.err, "only the first")) << other.out << other.err;

  ASSERT_EQ(g.murvel(human_attest(whole)).exit_code, 0);
  auto committed = g.commit(path);
  ASSERT_EQ(committed.exit_code, 0) << committed.out << committed.err;
  EXPECT_TRUE(g.repo.exists(".murvel/.platform/attestations/" + told_head(g.root()) + ".yaml"));
}

// The README's first commit by hand, in a repository where setup wired
// Gemini CLI: its list of files is what setup wrote, its murvel attest line
// works as it stands, and the commit, made at a plain terminal, is recorded
// as the human's, not Gemini's. The same commit made inside Gemini's
// session names Gemini.
TEST(GateTold, AHumansFirstCommitByTheReadmeWhereSetupWiredGemini) {
  const std::string readme = murvel::testing::read_file(stdfs::path(MURVEL_SOURCE_DIR) / "README.md");
  // The files of the table's rows for every repository and for Gemini CLI.
  std::vector<std::string> files;
  const std::size_t section = readme.find("**Your first attested commit, by hand.**");
  ASSERT_NE(section, std::string::npos);
  for (const std::string& line : text::splitlines(readme.substr(section, readme.find("```", section) - section))) {
    if (!text::starts_with(line, "| Every repository |") && !text::starts_with(line, "| Gemini CLI |")) continue;
    for (std::size_t at = line.find('`'); at != std::string::npos; at = line.find('`', at)) {
      const std::size_t end = line.find('`', at + 1);
      files.push_back(line.substr(at + 1, end - at - 1));
      at = end + 1;
    }
  }
  ASSERT_EQ(files.size(), 5u) << "the README's table of files";
  // Its attest command: the shell block holding it, without the commit.
  std::string attest_block;
  const std::size_t attest_at = readme.find("murvel attest --staged-diff-hash \"$hash\"");
  ASSERT_NE(attest_at, std::string::npos);
  const std::size_t block = readme.rfind("```sh\n", attest_at) + 6;
  for (const std::string& line : text::splitlines(readme.substr(block, readme.find("```", block) - block)))
    if (!text::starts_with(line, "git commit")) attest_block += line + "\n";

  GitRepo repo;
  UserShell shell;
  murvel::testing::seed_commit(repo);
  auto ensured = shell.murvel({"setup", "ensure", "--agent", "gemini-cli"}, repo.root());
  ASSERT_EQ(ensured.exit_code, 0) << ensured.out << ensured.err;
  ASSERT_TRUE(repo.exists(".gemini/settings.json"));

  std::vector<std::string> add{"add"};
  add.insert(add.end(), files.begin(), files.end());
  ASSERT_EQ(shell.git(add, repo.root()).exit_code, 0);
  EXPECT_EQ(shell.git({"status", "--porcelain", "--untracked-files=all"}, repo.root()).out.find("??"),
            std::string::npos)
      << "setup wrote a file the README does not list";

  const std::string before = told_head(repo.root());
  auto refused = shell.git({"commit", "-q", "-m", "Set up murvel"}, repo.root());
  ASSERT_EQ(refused.exit_code, 1);
  const std::string hash = told_hash(refused.err);
  ASSERT_EQ(hash.size(), 64u) << refused.err;
  auto attested =
      shell.run({"sh", "-c", text::replace_all(attest_block, "PASTE_THE_64_HEX_DIGITS_HERE", hash)}, repo.root());
  ASSERT_EQ(attested.exit_code, 0) << attested.out << attested.err;
  auto committed = shell.git({"commit", "-q", "-m", "Set up murvel"}, repo.root());
  ASSERT_EQ(committed.exit_code, 0) << committed.out << committed.err;
  const std::string commit = told_head(repo.root());
  ASSERT_NE(commit, before);

  Value archive = murvel::yaml::load(repo.read(".murvel/.platform/attestations/" + commit + ".yaml"));
  ASSERT_TRUE(archive.is_dict());
  EXPECT_EQ(archive.get("developer")->get("git_author_name")->as_str(), text::strip(repo.git({"config", "user.name"})));
  EXPECT_EQ(archive.get("agent"), nullptr);
  EXPECT_EQ(archive.get("agent_provider"), nullptr);
  EXPECT_EQ(archive.get("agent_model")->as_str(), "human");
  std::vector<Value> log = told_log(repo);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].get("commit")->as_str(), commit);
  EXPECT_EQ(log[0].get("agent")->as_str(), "");

  // Inside Gemini CLI's session (its shells carry GEMINI_CLI=1).
  murvel::testing::write_file(repo.root() / "notes.txt", "by the agent\n");
  ASSERT_EQ(shell.git({"add", "notes.txt"}, repo.root()).exit_code, 0);
  auto agent_refused = shell.git({"commit", "-q", "-m", "Notes"}, repo.root(), {{"GEMINI_CLI", "1"}});
  ASSERT_EQ(agent_refused.exit_code, 1);
  std::vector<std::string> agent_attest{"murvel"};
  for (const std::string& arg : human_attest(told_hash(agent_refused.err))) agent_attest.push_back(arg);
  agent_attest[5] = "gemini-2.5-pro";  // --model
  ASSERT_EQ(shell.run(agent_attest, repo.root(), {{"GEMINI_CLI", "1"}}).exit_code, 0);
  ASSERT_EQ(shell.git({"commit", "-q", "-m", "Notes"}, repo.root(), {{"GEMINI_CLI", "1"}}).exit_code, 0);
  Value agents = murvel::yaml::load(repo.read(".murvel/.platform/attestations/" + told_head(repo.root()) + ".yaml"));
  EXPECT_EQ(agents.get("agent")->as_str(), "gemini-cli");
  EXPECT_EQ(agents.get("agent_provider")->as_str(), "google");
}

// A gate interrupted while its private copy of the index exists (Ctrl-C to
// the whole commit, SIGTERM or SIGKILL to murvel) leaves the copy; the next
// gate removes it and says so, and the next commit is recorded.
TEST(GateTold, AGateInterruptedWhileItsIndexCopyExistsLeavesNothingForGood) {
  struct Case {
    std::string name;
    int signal;
  };
  const std::vector<Case> cases{{"Ctrl-C", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.install_hooks();
    ToolPath path(/*with_murvel=*/true);
    // Unattested, and large enough that the gate hashes it for a while.
    std::string big;
    for (int i = 0; i < 200000; ++i) big += "line " + std::to_string(i) + "\n";
    g.stage("src/big.txt", big);
    const std::string before = told_head(g.root());

    // The copy is named after its gate's process: it is stopped while the
    // copy is there (Ctrl-C reaches the commit's whole process group). A
    // run in which the gate was quicker is tried again.
    std::string told;
    bool left = false;
    for (int attempt = 0; attempt < 30 && !left; ++attempt) {
      std::atomic<bool> done{false};
      murvel::process::Result interrupted;
      std::thread commit([&] {
        interrupted = g.commit(path);
        done = true;
      });
      bool stopped = false;
      while (!done && !stopped) {
        for (const std::string& copy : gate_copies(g.root())) {
          const pid_t gate = static_cast<pid_t>(std::stol(copy.substr(std::string("murvel-gate-index-").size())));
          if (c.signal == SIGINT) ::killpg(::getpgid(gate), SIGINT);
          else ::kill(gate, c.signal);
          stopped = true;
          break;
        }
      }
      commit.join();
      EXPECT_NE(interrupted.exit_code, 0);
      told += interrupted.err;
      // With Ctrl-C nothing runs after the gate; after a signal to murvel
      // alone, the hook's script runs the gate again.
      left = c.signal == SIGINT ? !gate_copies(g.root()).empty()
                                : told_has(interrupted.err, "[murvel] Removed .git/murvel-gate-index-");
    }
    ASSERT_TRUE(left) << "the gate was never stopped while its copy existed";
    EXPECT_EQ(told_head(g.root()), before);

    g.write_attestation(g.staged_hash());
    auto committed = g.commit(path);
    ASSERT_EQ(committed.exit_code, 0) << committed.out << committed.err;
    EXPECT_TRUE(gate_copies(g.root()).empty());
    told += committed.err;
    const std::size_t at = told.find("[murvel] Removed .git/murvel-gate-index-");
    ASSERT_NE(at, std::string::npos) << told;
    EXPECT_TRUE(told_has(told.substr(at), ": a copy of the index that an interrupted commit's gate left behind\n"))
        << told;
    EXPECT_EQ(told.find("[murvel] Removed", at + 1), std::string::npos) << "told once";
    EXPECT_TRUE(g.repo.exists(".murvel/.platform/attestations/" + told_head(g.root()) + ".yaml"));
  }
}

// A gate stopped between writing its copy of the index and renaming it
// leaves the whole copy under its write temporary's name: the next gate
// removes it, as it would the copy, and says so.
TEST(GateTold, AnIndexCopyLeftUnderItsTemporaryNameIsRemovedAndTold) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(true);
  const pid_t gone = murvel::testing::fork_alone();
  if (gone == 0) _exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(gone, &status, 0), gone);
  const std::string link = stdfs::read_symlink("/proc/self/ns/pid").string();
  const std::string ns = link.substr(link.find('[') + 1, link.rfind(']') - link.find('[') - 1);
  const std::string dead = std::to_string(gone);
  const std::string name = ".murvel-gate-index-" + dead + "-1-" + ns + ".tmp-" + dead + "-Qw3rTy";
  murvel::testing::write_file(g.root() / ".git" / name, "DIRC" + std::string(4096, 'x'));

  g.stage("a.txt", "one\n");
  g.write_attestation(g.staged_hash());
  auto committed = g.commit(path);
  ASSERT_EQ(committed.exit_code, 0) << committed.out << committed.err;
  EXPECT_FALSE(stdfs::exists(g.root() / ".git" / name));
  EXPECT_TRUE(told_has(committed.err, "[murvel] Removed .git/" + name +
                                          ": a copy of the index that an interrupted commit's gate left behind\n"))
      << committed.err;
}

// A log line cut short (a full disk) is told once, by the next commit's
// post-commit step, which records its own line after it.
TEST(GateTold, ALogLineCutShortIsToldOnceByTheNextCommit) {
  GateRepo g;
  g.install_hooks();
  ToolPath path(/*with_murvel=*/true);
  g.stage("src/a.txt", "one\n");
  g.write_attestation(g.staged_hash());
  ASSERT_EQ(g.commit(path).exit_code, 0);
  const stdfs::path log = g.root() / ".murvel/.platform/log.jsonl";
  murvel::testing::write_file(log, murvel::testing::read_file(log) + "{\"commit\": \"0123456789ab");

  std::string told;
  for (const char* file : {"src/b.txt", "src/c.txt"}) {
    g.stage(file, "two\n");
    g.write_attestation(g.staged_hash());
    auto committed = g.commit(path);
    ASSERT_EQ(committed.exit_code, 0) << committed.out << committed.err;
    told += committed.out + committed.err;
  }
  const std::size_t at = told.find("ended in an unfinished line");
  EXPECT_NE(at, std::string::npos) << told;
  EXPECT_EQ(told.find("ended in an unfinished line", at + 1), std::string::npos) << "told once";
  std::vector<Value> entries = told_log(g.repo);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.back().get("commit")->as_str(), told_head(g.root()));
  EXPECT_TRUE(told_has(g.repo.read(".murvel/.platform/log.jsonl"), "{\"commit\": \"0123456789ab\n"));
}
