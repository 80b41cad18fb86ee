// A user's pre-commit step that rewrites and re-stages files (a formatter run
// by lint-staged, lefthook's stage_fixed, a hand hook running `git add`)
// runs before murvel's check in every layout murvel writes into: the commit
// is refused with the hash of what is staged now, and once that is attested
// it goes in with one archive and one log line of its own diff.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "commands/gate_fixtures.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "murvel/hooks/installer.hpp"

using murvel::testing::GateRepo;
using murvel::testing::ToolPath;
namespace installer = murvel::installer;
namespace text = murvel::text;
namespace stdfs = std::filesystem;

namespace {

// Upper-cases every staged .txt file and stages the result again, as a
// formatter behind lint-staged does.
constexpr const char* kFormatter =
    "for f in $(git diff --cached --name-only --diff-filter=ACM -- '*.txt'); do\n"
    "  sed -i 's/[a-z]/\\U&/g' \"$f\" && git add \"$f\"\n"
    "done\n";

void order_write_exec(const stdfs::path& p, const std::string& body) {
  murvel::testing::write_file(p, body);
  ::chmod(p.c_str(), 0755);
}

// What husky v9 generates in .husky/_: a wrapper per hook that runs
// .husky/<hook> through its runner with `sh -e`.
void husky_layout(const GateRepo& g) {
  const std::string wrapper = "#!/usr/bin/env sh\n. \"$(dirname \"$0\")/h\"\n";
  for (const char* hook : {"pre-commit", "post-commit"}) order_write_exec(g.root() / ".husky/_" / hook, wrapper);
  order_write_exec(g.root() / ".husky/_/h",
                   "#!/usr/bin/env sh\nn=$(basename \"$0\")\ns=$(dirname \"$(dirname \"$0\")\")/$n\n"
                   "[ ! -f \"$s\" ] && exit 0\nsh -e \"$s\" \"$@\"\nc=$?\n"
                   "[ $c != 0 ] && echo \"husky - $n script failed (code $c)\"\nexit $c\n");
  g.repo.write(".husky/_/.gitignore", "*\n");
  g.repo.write(".husky/pre-commit", "sh format.sh\n");
  g.repo.git({"config", "core.hooksPath", ".husky/_"});
}

// A hooks folder kept in the repository.
void tracked_folder_layout(const GateRepo& g) {
  order_write_exec(g.root() / "githooks/pre-commit", "#!/bin/sh\nsh format.sh\n");
  g.repo.git({"config", "core.hooksPath", "githooks"});
  g.repo.commit_all("hooks folder");
}

// A hand-written hook in .git/hooks.
void hand_hook_layout(const GateRepo& g) {
  order_write_exec(g.root() / ".git/hooks/pre-commit", "#!/bin/sh\nsh format.sh\ngit add -u -- '*.txt'\n");
}

// The hook lefthook generates, calling a `lefthook` that runs the formatter
// and stages what it fixed (stage_fixed).
void lefthook_layout(const GateRepo& g) {
  order_write_exec(g.root() / ".git/hooks/pre-commit",
                   "#!/bin/sh\n\nif [ \"$LEFTHOOK_VERBOSE\" = \"1\" ]; then\n  set -x\nfi\n\n"
                   "if [ \"$LEFTHOOK\" = \"0\" ]; then\n  exit 0\nfi\n\n"
                   "call_lefthook()\n{\n  if test -n \"$LEFTHOOK_BIN\"\n  then\n    \"$LEFTHOOK_BIN\" \"$@\"\n"
                   "  elif lefthook -h >/dev/null 2>&1\n  then\n    lefthook \"$@\"\n  else\n"
                   "    echo \"Can't find lefthook in PATH\"\n  fi\n}\n\ncall_lefthook run \"pre-commit\" \"$@\"\n");
  order_write_exec(g.root() / "bin/lefthook",
                   "#!/bin/sh\n[ \"$1\" = -h ] && exit 0\n[ \"$1\" = run ] || exit 1\nsh format.sh\n");
}

std::vector<murvel::Value> order_log_lines(const GateRepo& g) {
  std::vector<murvel::Value> out;
  if (!g.repo.exists(".murvel/.platform/log.jsonl")) return out;
  for (const std::string& line : text::splitlines(g.repo.read(".murvel/.platform/log.jsonl")))
    if (!text::strip(line).empty()) out.push_back(murvel::json::parse(line));
  return out;
}

}  // namespace

TEST(HookOrder, ARestagingStepIsCheckedAfterItRuns) {
  struct Case {
    std::string name;
    std::function<void(const GateRepo&)> layout;
  };
  const std::vector<Case> cases = {
      {"husky", husky_layout},
      {"tracked hooks folder", tracked_folder_layout},
      {"hand hook running git add", hand_hook_layout},
      {"lefthook with stage_fixed", lefthook_layout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRepo g;
    g.repo.write("format.sh", kFormatter);
    stdfs::create_directories(g.root() / "bin");
    c.layout(g);
    g.repo.write("scripts/murvel-attestation-check.sh", murvel::scripts::attestation_pre_commit_script());
    g.repo.write("scripts/murvel-post-commit-upload.sh", murvel::scripts::post_commit_upload_script());
    installer::InstallResult installed = installer::install_hooks(g.root(), "bash scripts/murvel-attestation-check.sh",
                                                                  "bash scripts/murvel-post-commit-upload.sh", {});
    ASSERT_EQ(installer::status_value(installed.pre_commit.status), "added_to_existing")
        << installed.pre_commit.message;
    ToolPath path(true);
    for (const char* tool : {"dirname", "basename"})  // husky's wrappers use them
      stdfs::create_symlink(*murvel::process::which(tool), g.root() / "bin" / tool);
    const std::string search = (g.root() / "bin").string() + ":" + path.str();

    // Attested as written; the formatter changes what is staged.
    g.stage("notes.txt", "hello world\n");
    const std::string written_hash = g.staged_hash();
    g.write_attestation(written_hash);
    auto run = [&](const std::vector<std::string>& argv) {
      murvel::process::Options options;
      options.pass_murvel_env = true;
      options.cwd = g.root().string();
      options.timeout = murvel::testing::PROGRAM_BOUND;
      options.env_set.emplace_back("PATH", search);
      std::vector<std::string> args = argv;
      args[0] = *murvel::process::which("git");
      return murvel::process::run(args, options);
    };
    const std::string before = g.head();
    auto refused = run({"git", "commit", "-q", "-m", "notes"});
    EXPECT_NE(refused.exit_code, 0) << refused.out << refused.err;
    EXPECT_EQ(g.head(), before);
    const std::string staged_now = g.staged_hash();
    ASSERT_NE(staged_now, written_hash) << refused.out << refused.err;
    EXPECT_NE((refused.out + refused.err).find(staged_now.substr(0, 16)), std::string::npos)
        << refused.out << refused.err;
    EXPECT_TRUE(order_log_lines(g).empty());

    // One attestation of what is staged now lets it through, recorded.
    g.write_attestation(staged_now);
    auto passed = run({"git", "commit", "-q", "-m", "notes"});
    ASSERT_EQ(passed.exit_code, 0) << passed.out << passed.err;
    const std::string head = text::strip(g.head());
    EXPECT_EQ(g.repo.read("notes.txt"), "HELLO WORLD\n");
    const std::string archive = ".murvel/.platform/attestations/" + head + ".yaml";
    ASSERT_TRUE(g.repo.exists(archive)) << passed.out << passed.err;
    EXPECT_NE(g.repo.read(archive).find(staged_now), std::string::npos);
    EXPECT_EQ(murvel::repository::staged_diff_digest(g.repo.git({"diff", "HEAD^", "HEAD"})), staged_now);
    std::vector<murvel::Value> lines = order_log_lines(g);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].get("commit")->as_str(), head);
  }
}
