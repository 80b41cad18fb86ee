#include "murvel/bootstrap/tool_runner.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "murvel/core/json.hpp"
#include "murvel/core/text.hpp"
#include "support/testing.hpp"

namespace murvel {
namespace {

namespace stdfs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// A scratch area holding the repository "shop" and, beside it, files and
// directories outside the repository.
struct Tree {
  TempDir tmp;
  stdfs::path root = tmp.path() / "shop";
  Tree() { stdfs::create_directories(root); }
  void put(const std::string& rel, const std::string& content) const { write_file(root / rel, content); }
  void link(const std::string& rel, const std::string& target) const {
    stdfs::create_directories((root / rel).parent_path());
    stdfs::create_symlink(target, root / rel);
  }
  // Replaces {root} and {tmp} in a text.
  std::string fill(std::string s) const {
    s = text::replace_all(s, "{root}", root.string());
    return text::replace_all(s, "{tmp}", tmp.path().string());
  }
};

std::string numbered_lines(int from, int to) {
  std::vector<std::string> lines;
  for (int i = from; i <= to; ++i) lines.push_back("line " + std::to_string(i));
  return text::join(lines, "\n");
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  s.reserve(unit.size() * n);
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

const std::string RULE(50, '=');

// Long answers are shown cut short when they differ.
std::string shown(const std::string& s) {
  return s.size() > 400 ? s.substr(0, 400) + "...<" + std::to_string(s.size()) + " bytes>" : s;
}

struct Case {
  const char* what;
  std::function<void(const Tree&)> setup;
  const char* tool;
  std::string args;  // JSON, with {root}/{tmp} placeholders
  std::string want;  // with the same placeholders
};

void standard_tree(const Tree& t) {
  t.put("README.md", "# shop\n");
  t.put("src/app.c", "int main() {}\n");
  t.put(".git/config", "[remote]\nurl = https://user:secret@example.org/x\n");
  t.put("node_modules/x/index.js", "x\n");
  write_file(t.tmp.path() / "outside.txt", "secret\n");
  write_file(t.tmp.path() / "shop2/x", "sibling\n");
  stdfs::create_directories(t.tmp.path() / "outdir");
}

TEST(ToolRunner, AnswerTable) {
  const std::string big_a = repeat("a", 5'000'000);
  const std::string five_hundred_23 = numbered_lines(1, 523);
  const std::vector<Case> cases = {
      // --- frame
      {"unknown tool, args unexamined", standard_tree, "Read_File", "[1]", "Unknown tool: Read_File"},
      {"missing required key", standard_tree, "read_file", "{}",
       "Missing required argument 'file_path' for tool 'read_file'"},
      {"args not a mapping", standard_tree, "list_directory", "[]",
       "Tool 'list_directory' failed: arguments must be an object, not list"},
      {"null content", standard_tree, "write_map", R"({"content": null})",
       "Tool 'write_map' failed: content must be text, not NoneType"},
      {"unknown keys ignored", standard_tree, "read_file", R"({"file_path": "README.md", "x": 1})", "# shop\n"},
      // --- confinement
      {"parent", standard_tree, "read_file", R"({"file_path": "../x"})", "Error: Path traversal rejected: ../x"},
      {"parent after a dir", standard_tree, "read_file", R"({"file_path": "src/../../x"})",
       "Error: Path traversal rejected: src/../../x"},
      {"absolute outside", standard_tree, "read_file", R"({"file_path": "/etc/hosts"})",
       "Error: Path traversal rejected: /etc/hosts"},
      {"sibling sharing the root's name", standard_tree, "read_file", R"({"file_path": "{tmp}/shop2/x"})",
       "Error: Path traversal rejected: {tmp}/shop2/x"},
      {"dot-dot back inside", standard_tree, "read_file", R"({"file_path": "src/../README.md"})", "# shop\n"},
      {"absolute inside", standard_tree, "read_file", R"({"file_path": "{root}/src/app.c"})", "int main() {}\n"},
      {"link out",
       [](const Tree& t) {
         standard_tree(t);
         t.link("out", "../outside.txt");
       },
       "read_file", R"({"file_path": "out"})", "Error: Path traversal rejected: out"},
      {"link inside",
       [](const Tree& t) {
         standard_tree(t);
         t.link("alias", "src/app.c");
       },
       "read_file", R"({"file_path": "alias"})", "int main() {}\n"},
      {".git refused as missing", standard_tree, "read_file", R"({"file_path": ".git/config"})",
       "Error: File '.git/config' does not exist"},
      {"link into .git refused",
       [](const Tree& t) {
         standard_tree(t);
         t.link("cfg", ".git/config");
       },
       "read_file_chunked", R"({"file_path": "cfg"})", "Error: File 'cfg' does not exist"},
      {"pruned dir refused", standard_tree, "read_file", R"({"file_path": "node_modules/x/index.js"})",
       "Error: File 'node_modules/x/index.js' does not exist"},
      {"list .git refused", standard_tree, "list_directory", R"({"directory_path": ".git"})",
       "Error: Directory '.git' does not exist"},
      {"list outside", standard_tree, "list_directory", R"({"directory_path": "../outdir"})",
       "Error: Path traversal rejected: ../outdir"},
      {"root name in front", standard_tree, "read_file", R"({"file_path": "shop/src/app.c"})", "int main() {}\n"},
      {"real dir of the root's name wins",
       [](const Tree& t) {
         standard_tree(t);
         t.put("shop/src/app.c", "inner\n");
       },
       "read_file", R"({"file_path": "shop/src/app.c"})", "inner\n"},
      {"missing keeps the path as sent", standard_tree, "read_file", R"({"file_path": "shop/nope.c"})",
       "Error: File 'shop/nope.c' does not exist"},
      {"root name alone lists the root", [](const Tree& t) { t.put("a", "x"); }, "list_directory",
       R"({"directory_path": "shop"})", "Contents of 'shop':\n  .murvel/\n  a (1 bytes)"},
      // --- reading checks
      {"directory is not a file", standard_tree, "read_file", R"({"file_path": "src"})", "Error: 'src' is not a file"},
      {"ignored",
       [](const Tree& t) {
         t.put(".gitignore", "*.log\n");
         t.put("a.log", "x");
       },
       "read_file", R"({"file_path": "a.log"})",
       "Error: File 'a.log' is excluded by .gitignore/.murvelignore or exclude patterns"},
      {"link to an ignored target",
       [](const Tree& t) {
         t.put(".gitignore", "*.log\n");
         t.put("a.log", "x");
         t.link("a.txt", "a.log");
       },
       "read_file", R"({"file_path": "a.txt"})",
       "Error: File 'a.txt' is excluded by .gitignore/.murvelignore or exclude patterns"},
      {"ignored link, target not",
       [](const Tree& t) {
         t.put(".gitignore", "*.log\n");
         t.put("a.txt", "x");
         t.link("a.log", "a.txt");
       },
       "read_file", R"({"file_path": "a.log"})", "x"},
      {"murvelignore re-includes",
       [](const Tree& t) {
         t.put(".gitignore", "*.log\n");
         t.put(".murvelignore", "!keep.log\n*.tmp\n");
         t.put("keep.log", "k");
       },
       "read_file", R"({"file_path": "keep.log"})", "k"},
      {"murvelignore hides more",
       [](const Tree& t) {
         t.put(".murvelignore", "*.tmp\n");
         t.put("a.tmp", "k");
       },
       "read_file", R"({"file_path": "a.tmp"})",
       "Error: File 'a.tmp' is excluded by .gitignore/.murvelignore or exclude patterns"},
      {"undecodable gitignore adds nothing",
       [](const Tree& t) {
         t.put(".gitignore", "*.log\n\xff\n");
         t.put(".murvelignore", "*.tmp\n");
         t.put("a.log", "kept");
       },
       "read_file", R"({"file_path": "a.log"})", "kept"},
      {"NUL at 8191 is binary", [](const Tree& t) { t.put("b", repeat("a", 8191) + std::string(1, '\0')); },
       "read_file", R"({"file_path": "b"})", "Error: File 'b' is a binary file and cannot be read as text"},
      {"NUL at 8192 is text", [](const Tree& t) { t.put("b", repeat("a", 8192) + std::string(1, '\0')); },
       "read_file_chunked", R"({"file_path": "b", "max_lines": 1})",
       "File: b\nLines: 1-1 of 1\nToken estimate: ~2048\n" + RULE + "\n" + repeat("a", 8192) + std::string(1, '\0') +
           "\n" + RULE + "\n"},
      {"5000000 bytes read", [&](const Tree& t) { t.put("big", big_a); }, "read_file", R"({"file_path": "big"})",
       "Warning: File 'big' is large (~1250000 tokens). Consider using read_file_chunked.\n\n" + big_a},
      {"5000001 bytes refused", [&](const Tree& t) { t.put("big", big_a + "a"); }, "read_file",
       R"({"file_path": "big"})",
       "Error: File 'big' is too large (5000001 bytes, max: 5000000). Use read_file_chunked instead."},
      {"40003 characters, no warning", [](const Tree& t) { t.put("t", repeat("é", 40003)); }, "read_file",
       R"({"file_path": "t"})", repeat("é", 40003)},
      {"40004 characters, warning", [](const Tree& t) { t.put("t", repeat("é", 40004)); }, "read_file",
       R"({"file_path": "t"})",
       "Warning: File 't' is large (~10001 tokens). Consider using read_file_chunked.\n\n" + repeat("é", 40004)},
      {"bad UTF-8 and CR LF",
       [](const Tree& t) {
         t.put("t",
               "a\xff"
               "b\r\nc\rd");
       },
       "read_file", R"({"file_path": "t"})",
       "a\xef\xbf\xbd"
       "b\nc\nd"},
      // --- chunks
      {"last chunk", [&](const Tree& t) { t.put("f.c", five_hundred_23); }, "read_file_chunked",
       R"({"file_path": "f.c", "start_line": 500})",
       "File: f.c\nLines: 500-523 of 523\nToken estimate: ~" + std::to_string(numbered_lines(500, 523).size() / 4) +
           "\n" + RULE + "\n" + numbered_lines(500, 523) + "\n" + RULE +
           "\nPrevious chunk: read_file_chunked('f.c', 400, 100)\n"},
      {"middle chunk", [&](const Tree& t) { t.put("f.c", five_hundred_23); }, "read_file_chunked",
       R"({"file_path": "f.c", "start_line": 2, "max_lines": 3})",
       "File: f.c\nLines: 2-4 of 523\nToken estimate: ~5\n" + RULE + "\nline 2\nline 3\nline 4\n" + RULE +
           "\nPrevious chunk: read_file_chunked('f.c', 1, 3)\nNext chunk: read_file_chunked('f.c', 5, 3)\n"},
      {"start below 1", [](const Tree& t) { t.put("f", "a\nb\n"); }, "read_file_chunked",
       R"({"file_path": "f", "start_line": -5})",
       "File: f\nLines: 1-3 of 3\nToken estimate: ~1\n" + RULE + "\na\nb\n\n" + RULE + "\n"},
      {"start past the end", [&](const Tree& t) { t.put("f.c", five_hundred_23); }, "read_file_chunked",
       R"({"file_path": "f.c", "start_line": 524})", "Error: start_line 524 is beyond file length (523 lines)"},
      {"max_lines capped", [&](const Tree& t) { t.put("f.c", numbered_lines(1, 1500)); }, "read_file_chunked",
       R"({"file_path": "f.c", "start_line": 1001, "max_lines": 5000})",
       "File: f.c\nLines: 1001-1500 of 1500\nToken estimate: ~" +
           std::to_string(numbered_lines(1001, 1500).size() / 4) + "\n" + RULE + "\n" + numbered_lines(1001, 1500) +
           "\n" + RULE + "\nPrevious chunk: read_file_chunked('f.c', 1, 1000)\n"},
      {"empty file", [](const Tree& t) { t.put("e", ""); }, "read_file_chunked", R"({"file_path": "e"})",
       "File: e\nLines: 1-1 of 1\nToken estimate: ~0\n" + RULE + "\n\n" + RULE + "\n"},
      {"max_lines 0", [](const Tree& t) { t.put("f", "a\nb\nc"); }, "read_file_chunked",
       R"({"file_path": "f", "start_line": 2, "max_lines": 0})",
       "File: f\nLines: 2-1 of 3\nToken estimate: ~0\n" + RULE + "\n\n" + RULE +
           "\nPrevious chunk: read_file_chunked('f', 2, 0)\nNext chunk: read_file_chunked('f', 2, 0)\n"},
      {"max_lines far below zero reads as 0", [](const Tree& t) { t.put("f", "a\nb\nc"); }, "read_file_chunked",
       R"({"file_path": "f", "start_line": 2, "max_lines": -9223372036854775808})",
       "File: f\nLines: 2-1 of 3\nToken estimate: ~0\n" + RULE + "\n\n" + RULE +
           "\nPrevious chunk: read_file_chunked('f', 2, 0)\nNext chunk: read_file_chunked('f', 2, 0)\n"},
      {"start_line not a number", [](const Tree& t) { t.put("f", "a"); }, "read_file_chunked",
       R"({"file_path": "f", "start_line": "2"})",
       "Error reading file chunk 'f': start_line must be an integer, not str"},
      // --- writes
      {"write 10000000 bytes", [](const Tree&) {}, "write_state", "",
       "Wrote 10000000 chars to .murvel/.platform/murvelstate.yaml"},
      {"write 10000001 bytes", [](const Tree&) {}, "write_state", "+",
       "Error: Content too large (10000001 bytes, max 10000000). Reduce output size."},
      {"write counts characters", [](const Tree&) {}, "write_map", R"({"content": "äöü"})",
       "Wrote 3 chars to .murvel/.platform/murvelmap.yaml"},
      {"write lone surrogate", [](const Tree&) {}, "write_rules", R"({"content": "\ud800"})",
       "Tool 'write_rules' failed: content cannot be encoded as UTF-8"},
      // --- listing
      {"listing order and rows",
       [](const Tree& t) {
         t.put("Zeta", "");
         t.put("alpha/x", "");
         t.put("beta.txt", "b");
         t.put(".github/w", "");
         t.put("build/o", "");
         t.put(".git/HEAD", "");
         t.link("node_modules", "alpha");
         t.link("shared", "../outdir");
         stdfs::create_directories(t.tmp.path() / "outdir");
         t.link("self", ".");
         t.link("inner", "alpha");
         t.link("broken", "nowhere");
       },
       "list_directory", "{}",
       "Contents of '.':\n  .github/\n  .murvel/\n  Zeta (0 bytes)\n  alpha/\n  beta.txt (1 bytes)\n  broken (0 "
       "bytes)\n  inner/\n  self/ -> [external symlink]\n  shared/ -> [external symlink]"},
      {"listing all excluded",
       [](const Tree& t) {
         t.put(".gitignore", "gen/x\n");
         t.put("gen/x", "");
         t.put("gen/node_modules/y", "");
       },
       "list_directory", R"({"directory_path": "gen"})", "Directory 'gen' is empty or all contents excluded"},
      {"gen/ keeps the directory entry",
       [](const Tree& t) {
         t.put(".gitignore", "gen/\n");
         t.put("gen/a.txt", "");
         t.put("x", "");
       },
       "list_directory", "{}", "Contents of '.':\n  .gitignore (5 bytes)\n  .murvel/\n  gen/\n  x (0 bytes)"},
      {"gen hides the entry",
       [](const Tree& t) {
         t.put(".gitignore", "gen\n");
         t.put("gen/a.txt", "");
       },
       "list_directory", "{}", "Contents of '.':\n  .gitignore (4 bytes)\n  .murvel/"},
      {"list a file", standard_tree, "list_directory", R"({"directory_path": "README.md"})",
       "Error: 'README.md' is not a directory"},
      {"list missing", standard_tree, "list_directory", R"({"directory_path": "nope"})",
       "Error: Directory 'nope' does not exist"},
      // --- search
      {"pattern of 1000 characters", [](const Tree& t) { t.put("a", "x"); }, "grep_search",
       R"({"pattern": ")" + repeat("a", 1000) + R"("})", "No matches for '" + repeat("a", 1000) + "'"},
      {"pattern of 1001 characters", [](const Tree& t) { t.put("a", "x"); }, "grep_search",
       R"({"pattern": ")" + repeat("a", 1001) + R"("})", "Error: Pattern too long (1001 chars, max 1000)"},
      {"case-insensitive, trailing blanks cut", [](const Tree& t) { t.put("src/a.c", "x\n  // FIXME later \t\n"); },
       "grep_search", R"({"pattern": "fixme"})", "Found 1 matches for 'fixme':\nsrc/a.c:2:   // FIXME later"},
      {"CR LF lines and an anchored pattern", [](const Tree& t) { t.put("a.txt", "one\r\ntwo\r\n"); }, "grep_search",
       R"({"pattern": "o$"})", "Found 1 matches for 'o$':\na.txt:2: two"},
      {"empty pattern matches the last empty line", [](const Tree& t) { t.put("a", "x\n"); }, "grep_search",
       R"({"pattern": ""})", "Found 2 matches for '':\na:1: x\na:2: "},
      {"exactly max_results gets the note", [](const Tree& t) { t.put("a", "hit\nhit"); }, "grep_search",
       R"({"pattern": "hit", "max_results": 2})", "Found 2 matches for 'hit':\na:1: hit\na:2: hit\n(limited to 2)"},
      {"max_results 0 reports the first", [](const Tree& t) { t.put("a", "hit\nhit"); }, "grep_search",
       R"({"pattern": "hit", "max_results": 0})", "Found 1 matches for 'hit':\na:1: hit\n(limited to 0)"},
      {"file pattern crosses slashes",
       [](const Tree& t) {
         t.put("docs/sub/b.md", "hit");
         t.put("docs/sub/b.txt", "hit");
       },
       "grep_search", R"({"pattern": "hit", "file_pattern": "docs/*.md"})",
       "Found 1 matches for 'hit':\ndocs/sub/b.md:1: hit"},
      {"**/*.md misses the root", [](const Tree& t) { t.put("a.md", "hit"); }, "grep_search",
       R"({"pattern": "hit", "file_pattern": "**/*.md"})", "No matches for 'hit'"},
      {"5000000-byte file searched", [&](const Tree& t) { t.put("big", big_a.substr(0, 4'999'996) + "\nhit"); },
       "grep_search", R"({"pattern": "hit"})", "Found 1 matches for 'hit':\nbig:2: hit"},
      {"5000001-byte file skipped", [&](const Tree& t) { t.put("big", big_a.substr(0, 4'999'997) + "\nhit"); },
       "grep_search", R"({"pattern": "hit"})", "No matches for 'hit'"},
      {"binary skipped by grep", [](const Tree& t) { t.put("b", std::string("hit\0", 4)); }, "grep_search",
       R"({"pattern": "hit"})", "No matches for 'hit'"},
      {"binary found by name", [](const Tree& t) { t.put("b", std::string("hit\0", 4)); }, "search_files",
       R"({"pattern": "b"})", "Found 1 files matching 'b':\nb"},
      {"pruned and ignored never reported",
       [](const Tree& t) {
         t.put(".gitignore", "*.log\n");
         t.put(".git/hit", "hit");
         t.put("node_modules/hit", "hit");
         t.put("x.log", "hit");
         t.put("Build/hit", "hit");
       },
       "grep_search", R"({"pattern": "hit"})", "Found 1 matches for 'hit':\nBuild/hit:1: hit"},
      {"links out and into .git skipped",
       [](const Tree& t) {
         standard_tree(t);
         t.link("o.txt", "../outside.txt");
         t.link("c.txt", ".git/config");
         t.link("d", "../outdir");
         write_file(t.tmp.path() / "outdir/secret.txt", "secret");
       },
       "grep_search", R"({"pattern": "secret", "file_pattern": "*.txt"})", "No matches for 'secret'"},
      {"link inside searched",
       [](const Tree& t) {
         t.put("src/a.c", "hit");
         t.link("l.c", "src/a.c");
       },
       "grep_search", R"({"pattern": "hit", "file_pattern": "l.c"})", "Found 1 matches for 'hit':\nl.c:1: hit"},
      {"broken link found by name", [](const Tree& t) { t.link("gone.md", "nowhere.md"); }, "search_files",
       R"({"pattern": "*.md"})", "Found 1 files matching '*.md':\ngone.md"},
      {"broken link skipped by grep", [](const Tree& t) { t.link("gone.md", "nowhere.md"); }, "grep_search",
       R"({"pattern": ""})", "No matches for ''"},
      {"empty search pattern finds nothing", [](const Tree& t) { t.put("a", ""); }, "search_files",
       R"({"pattern": ""})", "No files matching ''"},
      {"invalid max_results", [](const Tree& t) { t.put("a", ""); }, "search_files",
       R"({"pattern": "a", "max_results": "x"})", "Tool 'search_files' failed: max_results must be a number, not str"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    c.setup(t);
    tool_runner::ToolRunner runner(t.root);
    Value args;
    if (std::string(c.tool) == "write_state") {
      args = Dict{{"content", Value(repeat("a", 10'000'000) + c.args)}};
    } else {
      args = json::parse(t.fill(c.args));
    }
    std::string got = runner.execute_tool(c.tool, args);
    std::string want = t.fill(c.want);
    EXPECT_TRUE(got == want) << "got:  " << shown(got) << "\nwant: " << shown(want);
  }
}

TEST(ToolRunner, RegexErrorsAndFrameHelpers) {
  Tree t;
  tool_runner::ToolRunner runner(t.root);
  EXPECT_TRUE(text::starts_with(runner.execute_tool("grep_search", Dict{{"pattern", "(a"}}), "Invalid regex: "));
  EXPECT_TRUE(tool_runner::ToolRunner::should_prune_dir("build"));
  EXPECT_FALSE(tool_runner::ToolRunner::should_prune_dir("Build"));
  EXPECT_TRUE(tool_runner::detail::is_binary(t.root / "missing"));
  EXPECT_EQ(tool_runner::detail::count_tokens_estimate("ééééééé"), 1u);
  EXPECT_TRUE(stdfs::is_directory(t.root / ".murvel/.platform"));
}

TEST(ToolRunner, CacheWritesReplaceWholeAndRefusalsKeepTheOldFile) {
  Tree t;
  tool_runner::ToolRunner runner(t.root);
  const stdfs::path dir = t.root / ".murvel/.platform";
  write_file(dir / "murvelstate.yaml", "old state\n");
  write_file(dir / "murvelrules.yaml", "a much longer old rules file\n");
  EXPECT_EQ(runner.write_rules(Value("rules: [")), "Wrote 8 chars to .murvel/.platform/murvelrules.yaml");
  EXPECT_EQ(testing::read_file(dir / "murvelrules.yaml"), "rules: [");
  EXPECT_EQ(testing::read_file(dir / "murvelstate.yaml"), "old state\n");
  EXPECT_EQ(runner.write_state(Value(repeat("é", 5'000'001))),
            "Error: Content too large (10000002 bytes, max 10000000). Reduce output size.");
  EXPECT_EQ(testing::read_file(dir / "murvelstate.yaml"), "old state\n");
  EXPECT_EQ(runner.write_map(Value("")), "Wrote 0 chars to .murvel/.platform/murvelmap.yaml");
  EXPECT_EQ(testing::read_file(dir / "murvelmap.yaml"), "");
  // A directory in the file's place: the writer reports, nothing is replaced.
  stdfs::create_directories(dir / "murvelstate.yaml.d");
  stdfs::remove(dir / "murvelstate.yaml");
  stdfs::create_directories(dir / "murvelstate.yaml");
  EXPECT_TRUE(text::starts_with(runner.write_state(Value("x")), "Error writing murvelstate.yaml: "));
}

TEST(ToolRunner, SearchCapStopsTheWalkWithoutANote) {
  Tree t;
  for (int i = 0; i < 120; ++i) t.put("d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".py", "");
  tool_runner::ToolRunner runner(t.root);
  std::string got = runner.execute_tool("search_files", Dict{{"pattern", "*.py"}});
  std::vector<std::string> lines = text::split(got, "\n");
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_EQ(lines[0], "Found 50 files matching '*.py':");
}

TEST(ToolRunner, UnreadableDirectoryIsReported) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  Tree t;
  t.put("locked/a", "");
  ::chmod((t.root / "locked").c_str(), 0);
  tool_runner::ToolRunner runner(t.root);
  std::string got = runner.list_directory(Value("locked"));
  ::chmod((t.root / "locked").c_str(), 0755);
  EXPECT_TRUE(text::starts_with(got, "Error listing 'locked': [Errno 13] Permission denied")) << got;
}

}  // namespace
}  // namespace murvel
