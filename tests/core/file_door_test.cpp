// Every file murvel opens, writes, appends to, locks, makes, removes or renames
// goes through the file door (murvel/core/fs): a direct open elsewhere would
// follow any link and block on a FIFO. This test fails when one appears in
// any file under src/.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "murvel/core/regex.hpp"

namespace {

namespace stdfs = std::filesystem;

// The places allowed to open files directly, and why.
const std::map<std::string, std::string> ALLOWED = {
    {"murvel/core/fs.cpp", "the door itself"},
    {"murvel/core/process.cpp", "/dev/null for a child's standard streams"},
    {"murvel/services/device_signin.cpp", "/dev/null for the browser it starts"},
    {"murvel/bootstrap/tool_runner.cpp",
     "reads the project's files beneath a folder descriptor, non-blocking, regular files only"},
    {"murvel/agents/codex.cpp",
     "lists the agent's session store beneath folder descriptors: folders only, links not followed, nothing written"},
};

std::string read_text(const stdfs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every name that stands for std::filesystem in the tree: the namespace
// itself and each alias of it (`namespace stdfs = std::filesystem;`, an alias
// of an alias), wherever it is declared.
std::set<std::string> filesystem_names(const std::vector<std::string>& texts) {
  const murvel::regex::Regex alias(R"(\bnamespace\s+(\w+)\s*=\s*((?:::\s*)?\w+(?:\s*::\s*\w+)*)\s*;)");
  std::map<std::string, std::set<std::string>> targets;  // alias -> what it names, spaces and leading :: dropped
  for (const std::string& text : texts) {
    for (const auto& m : alias.find_all(text)) {
      std::string target;
      for (char c : *m.groups[2])
        if (!std::isspace(static_cast<unsigned char>(c))) target += c;
      if (target.rfind("::", 0) == 0) target.erase(0, 2);
      targets[*m.groups[1]].insert(target);
    }
  }
  std::set<std::string> names = {"filesystem"};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [name, named] : targets) {
      if (names.count(name)) continue;
      for (const std::string& target : named) {
        const std::size_t cut = target.rfind("::");
        const std::string last = cut == std::string::npos ? target : target.substr(cut + 2);
        if (target == "std::filesystem" || (names.count(last) && last != "filesystem")) {
          names.insert(name);
          grew = true;
          break;
        }
      }
    }
  }
  return names;
}

// The lines of a file that open, make, remove or rename directly: opens,
// stream files, temporary files, the C and POSIX calls that make, remove or
// rename (they follow links on the way), and the std::filesystem calls that
// change the file system, by any name of std::filesystem. std::remove with
// one argument is C's remove; with more it is the algorithm.
class DirectUse {
 public:
  // `texts`: every file of the tree, for the aliases of std::filesystem.
  explicit DirectUse(const std::vector<std::string>& texts) {
    std::string fs_names;
    for (const std::string& name : filesystem_names(texts)) fs_names += (fs_names.empty() ? "" : "|") + name;
    patterns_.emplace_back(R"((^|[^A-Za-z0-9_:])::\s*(open|openat|openat2|creat|unlink|unlinkat|rmdir|mkdir|)"
                           R"(mkdirat|rename|renameat|renameat2|link|linkat|symlink|symlinkat|mkfifo|mkfifoat|)"
                           R"(mknod|mknodat|remove|truncate)\s*\()");
    patterns_.emplace_back(R"((^|[^A-Za-z0-9_:.>])(unlink|unlinkat|rmdir|mkdir|mkdirat|renameat|renameat2|linkat|)"
                           R"(symlink|symlinkat|mkfifo|mkfifoat|mknod|mknodat|openat|openat2)\s*\()");
    patterns_.emplace_back(R"(\bstd\s*::\s*remove\s*\((?:[^(),]|(\((?:[^()]|(?1))*\)))*\))");
    patterns_.emplace_back(R"(\bstd\s*::\s*(rename|tmpfile|fopen|freopen)\s*\()");
    patterns_.emplace_back(R"(\b(fopen|freopen|tmpfile|creat|mkstemps?|mkostemps?|mkdtemp)\s*\()");
    patterns_.emplace_back(R"(\bstd\s*::\s*(basic_)?((i|o)?fstream|filebuf)\b)");
    patterns_.emplace_back(
        R"(\b(?:)" + fs_names +
        R"()\s*::\s*(create_directories|create_directory|create_hard_link|remove|remove_all|rename|copy|copy_file|)"
        R"(copy_symlink|create_symlink|create_directory_symlink|resize_file|permissions)\b)");
    patterns_.emplace_back(R"(\busing\s+namespace\s+(?:::\s*)?(?:std\s*::\s*)?(?:)" + fs_names + R"()\s*;)");
  }

  // The numbers (from 1) of the lines of `text` that use a file directly.
  std::vector<int> lines(const std::string& text) const {
    std::vector<int> out;
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      const std::string code = line.substr(0, line.find("//"));
      for (const auto& pattern : patterns_) {
        if (pattern.found(code)) {
          out.push_back(n);
          break;
        }
      }
    }
    return out;
  }

 private:
  std::vector<murvel::regex::Regex> patterns_;
};

TEST(FileDoor, EachSpellingOfADirectUse) {
  const struct {
    const char* code;
    bool direct;
  } cases[] = {
      {"int fd = ::open(p, O_RDONLY);", true},
      {"std::ofstream out(p);", true},
      {"std::basic_ifstream<char> in(p);", true},
      {"::unlink(p.c_str());", true},
      {"unlink(p.c_str());", true},
      {"if (::mkdir(d.c_str(), 0700) != 0) {}", true},
      {"std::remove(p.c_str());", true},
      {"std::remove(name_of(a, b).c_str());", true},
      {"::remove(p.c_str());", true},
      {"std::filesystem::remove_all(p);", true},
      {"using std::filesystem::rename;", true},
      {"namespace sfs = std::filesystem;\nsfs::create_directories(p);", true},
      {"namespace sfs = std::filesystem;\nnamespace deep = sfs;\ndeep::copy_file(a, b);", true},
      {"using namespace std::filesystem;", true},
      // Not direct: the door, the erase-remove algorithm, a path operation,
      // a member named like a call, a comment.
      {"fs::remove(p);", false},
      {"v.erase(std::remove(v.begin(), v.end(), x), v.end());", false},
      {"stdfs::path q = p.parent_path(); stdfs::copy_options o{};", false},
      {"lock.unlink(); store->mkdir(name);", false},
      {"// ::unlink(p) would follow a link", false},
  };
  for (const auto& c : cases) {
    const std::string code = c.code;
    const DirectUse direct({code});
    const std::vector<int> lines = direct.lines(code);
    const int last = 1 + static_cast<int>(std::count(code.begin(), code.end(), '\n'));
    EXPECT_EQ(lines, c.direct ? std::vector<int>{last} : std::vector<int>{}) << code;
  }
}

TEST(FileDoor, NoDirectOpenOutsideTheDoor) {
  // Every file under src/, whatever its ending: a header of any name is code.
  const stdfs::path src = stdfs::path(MURVEL_SOURCE_DIR) / "src";
  std::vector<std::pair<std::string, std::string>> files;  // path below src/, text
  for (const auto& entry : stdfs::recursive_directory_iterator(src))
    if (entry.is_regular_file())
      files.emplace_back(entry.path().lexically_relative(src).generic_string(), read_text(entry.path()));
  std::vector<std::string> texts;
  for (const auto& file : files) texts.push_back(file.second);
  const DirectUse direct(texts);
  std::vector<std::string> found;
  for (const auto& [rel, text] : files) {
    if (ALLOWED.count(rel)) continue;
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (int n : direct.lines(text))
      found.push_back(rel + ":" + std::to_string(n) + ": " + lines[static_cast<std::size_t>(n - 1)]);
  }
  std::ostringstream shown;
  for (const auto& f : found) shown << f << "\n";
  EXPECT_TRUE(found.empty()) << "Open these files through murvel/core/fs instead:\n" << shown.str();
}

}  // namespace
