// Every command a message of murvel tells the user to run exists: each
// "murvel <group> <command>" in a text literal of the sources resolves in the
// command table.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "murvel/commands/command_paths.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"
#include "support/testing.hpp"

namespace {

namespace stdfs = std::filesystem;

bool identifier_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The text literals of a C++ source, adjacent ones joined, simple escapes
// resolved.
std::vector<std::string> text_literals(const std::string& src) {
  std::vector<std::string> out;
  bool joinable = false;  // only white space since the last literal
  std::size_t i = 0;
  const std::size_t n = src.size();
  auto add = [&](std::string text) {
    if (joinable && !out.empty()) {
      out.back() += text;
    } else {
      out.push_back(std::move(text));
    }
    joinable = true;
  };
  while (i < n) {
    char c = src[i];
    if (src.compare(i, 2, "//") == 0) {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
    } else if (src.compare(i, 2, "/*") == 0) {
      std::size_t end = src.find("*/", i + 2);
      i = end == std::string::npos ? n : end + 2;
    } else if (c == 'R' && i + 1 < n && src[i + 1] == '"' &&
               (i == 0 || !identifier_char(src[i - 1]) || src[i - 1] == '8' || src[i - 1] == 'u')) {
      std::size_t open = src.find('(', i + 2);
      std::string close = ")" + src.substr(i + 2, open - i - 2) + "\"";
      std::size_t end = src.find(close, open);
      add(src.substr(open + 1, end - open - 1));
      i = end + close.size();
    } else if (c == '"') {
      std::string text;
      for (++i; i < n && src[i] != '"'; ++i) {
        if (src[i] == '\\' && i + 1 < n) {
          char e = src[++i];
          if (e == 'u') i += 4;  // a character by its code: none of a command's
          text += e == 'n' || e == 't' || e == 'u' ? ' ' : e;
        } else {
          text += src[i];
        }
      }
      ++i;
      add(std::move(text));
    } else if (c == '\'') {
      if (i > 0 && std::isxdigit(static_cast<unsigned char>(src[i - 1]))) {
        ++i;  // a digit separator
        joinable = false;
        continue;
      }
      for (++i; i < n && src[i] != '\''; ++i) {
        if (src[i] == '\\') ++i;
      }
      ++i;
      joinable = false;
    } else {
      if (!std::isspace(static_cast<unsigned char>(c))) joinable = false;
      ++i;
    }
  }
  return out;
}

}  // namespace

TEST(CommandHints, EveryNamedCommandExists) {
  std::set<std::string> paths;
  std::set<std::string> groups;
  for (const std::string& path : murvel::commands::command_paths::all()) {
    paths.insert(path);
    if (auto space = path.find(' '); space != std::string::npos) groups.insert(path.substr(0, space));
  }
  // Words after "murvel" that are prose, not a command ("murvel is the ...").
  const std::set<std::string> prose = {"is", "governs", "skill", "rule"};
  // Words after a group name that continue the sentence, not the command.
  const std::set<std::string> sentence = {"to", "in", "and", "or", "first", "then", "with", "again", "on", "for"};

  // A mention where a command is given: a literal that starts with it, code
  // quotes, bold markup, single quotes, after "run" or "try", an example line
  // of a help text (indented) or a shell prompt.
  murvel::regex::Regex mention(
      R"((?:^|`|\[bold\]|'|\b[Rr]un |\b[Tt]ry |  |\$ )murvel ([a-z][a-z-]*)(?: ([a-z][a-z-]*))?)");
  std::vector<std::string> unresolved;
  std::size_t checked = 0;
  const stdfs::path root = stdfs::path(MURVEL_SOURCE_DIR) / "src" / "murvel";
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (ext != ".cpp" && ext != ".hpp") continue;
    const std::string where = entry.path().lexically_relative(root).string();
    for (const std::string& literal : text_literals(murvel::testing::read_file(entry.path()))) {
      for (const auto& m : mention.find_all(literal)) {
        const std::string first = *m.groups[1];
        const std::optional<std::string>& second = m.groups[2];
        if (prose.count(first)) continue;
        ++checked;
        if (!paths.count(first)) {
          unresolved.push_back(where + ": murvel " + first);
        } else if (groups.count(first) && second && !sentence.count(*second) && !paths.count(first + " " + *second)) {
          unresolved.push_back(where + ": murvel " + first + " " + *second);
        }
      }
    }
  }
  EXPECT_GT(checked, 50u);  // the scan found the messages
  EXPECT_TRUE(unresolved.empty()) << [&] {
    std::string all;
    for (const auto& u : unresolved) all += u + "\n";
    return all;
  }();
}

// Hints whose command depends on the user's state name one that works there:
// each command the example attestation's review step names runs in a
// workspace without a linked project (the state views, which need one, are
// left out there), and a linked workspace is shown them.
TEST(CommandHints, TheExampleAttestationsStepsWorkWhereTheyAreShown) {
  murvel::testing::GitRepo repo;
  repo.write(".murvel/.platform/config.yaml", "project_name: demo\n");
  repo.write("README.md", "seed\n");
  repo.commit_all("seed");
  repo.write("src/a.txt", "one\n");
  repo.git({"add", "src/a.txt"});
  murvel::testing::RunOptions options;
  options.cwd = repo.root();

  // A workspace with one rule of the user's own (with none, `rules check`
  // rightly stops and says to add one).
  ASSERT_EQ(
      murvel::testing::run_murvel({"rules", "add", "-n", "Small commits", "-d", "One change each."}, options).exit_code,
      0);
  auto local = murvel::testing::run_murvel({"attest", "--example"}, options);
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_EQ(local.out.find("murvel state"), std::string::npos) << local.out;
  // "#        murvel rules check      evaluates ..." -> "rules check"
  murvel::regex::Regex step(R"(^#\s+murvel ([a-z-]+(?: [a-z-]+)*)  )", {.multiline = true});
  std::size_t ran = 0;
  for (const auto& m : step.find_all(local.out)) {
    std::vector<std::string> args = murvel::text::split_ws(*m.groups[1]);
    auto result = murvel::testing::run_murvel(args, options);
    EXPECT_EQ(result.exit_code, 0) << "murvel " << *m.groups[1] << ":\n" << result.out << result.err;
    ++ran;
  }
  EXPECT_GE(ran, 2u) << local.out;

  repo.write(".murvel/.platform/config.yaml", "project_name: demo\nproject_id: 42\n");
  auto linked = murvel::testing::run_murvel({"attest", "--example"}, options);
  EXPECT_NE(linked.out.find("murvel state impact --staged"), std::string::npos) << linked.out;
}

// The stop gate's review hint names what clears it: following the command it
// names for a clean round lets the turn end, while a review round's evidence
// alone does not.
TEST(CommandHints, TheReviewHintOfTheStopGateClearsIt) {
  murvel::testing::GitRepo repo;
  repo.write(".murvel/.platform/config.yaml", "project_name: demo\n");
  repo.write("README.md", "seed\n");
  repo.commit_all("seed");
  murvel::testing::RunOptions options;
  options.cwd = repo.root();
  auto run = [&options](const std::vector<std::string>& args) { return murvel::testing::run_murvel(args, options); };
  ASSERT_EQ(run({"loop", "start", "fix"}).exit_code, 0);
  ASSERT_EQ(run({"loop", "advance", "--to", "review", "--slug", "fix"}).exit_code, 0);
  auto gate = [&options]() {
    murvel::testing::RunOptions o = options;
    o.input = "{\"session_id\": \"s1\", \"stop_hook_active\": false}";
    return murvel::testing::run_murvel({"loop", "gate", "--agent", "claude-code", "--slug", "fix"}, o).out;
  };
  const std::string blocked = gate();
  // The commands the hint names, in code quotes.
  std::vector<std::string> named;
  murvel::regex::Regex quoted("`(murvel ledger mark [^`]*)`");
  for (const auto& m : quoted.find_all(blocked)) named.push_back(*m.groups[1]);
  ASSERT_EQ(named.size(), 2u) << blocked;
  auto follow = [&run](std::string command, const std::vector<std::string>& extra) {
    std::vector<std::string> args = murvel::text::split_ws(murvel::text::replace_all(command, "<N>", "1"));
    args.erase(args.begin());  // "murvel"
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {"--slug", "fix"});
    return run(args).exit_code;
  };
  ASSERT_EQ(follow(named[0], {"--evidence", "result=clean"}), 0);
  EXPECT_NE(gate(), "");
  ASSERT_EQ(follow(named[1], {}), 0);
  EXPECT_EQ(gate(), "");
}
