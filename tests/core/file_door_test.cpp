// Every file murvel opens, writes, appends to, locks, makes, removes or renames
// goes through the file door (murvel/core/fs): a direct open elsewhere would
// follow any link and block on a FIFO. This test fails when one appears in
// any file under src/.
#include <gtest/gtest.h>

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

TEST(FileDoor, NoDirectOpenOutsideTheDoor) {
  // Every file under src/, whatever its ending: a header of any name is code.
  const stdfs::path src = stdfs::path(MURVEL_SOURCE_DIR) / "src";
  std::vector<std::pair<std::string, std::string>> files;  // path below src/, text
  for (const auto& entry : stdfs::recursive_directory_iterator(src))
    if (entry.is_regular_file())
      files.emplace_back(entry.path().lexically_relative(src).generic_string(), read_text(entry.path()));
  std::vector<std::string> texts;
  for (const auto& file : files) texts.push_back(file.second);
  std::string fs_names;
  for (const std::string& name : filesystem_names(texts)) fs_names += (fs_names.empty() ? "" : "|") + name;

  // Opens, stream files, temporary files, the C and POSIX calls that make,
  // remove or rename (they follow links on the way), and the std::filesystem
  // calls that change the file system, by any name of std::filesystem.
  // std::remove with one argument is C's remove; with more it is the algorithm.
  const std::vector<murvel::regex::Regex> direct = [&] {
    std::vector<murvel::regex::Regex> out;
    out.emplace_back(R"((^|[^A-Za-z0-9_:])::\s*(open|openat|openat2|creat|unlink|unlinkat|rmdir|mkdir|mkdirat|)"
                     R"(rename|renameat|renameat2|link|linkat|symlink|symlinkat|mkfifo|mkfifoat|mknod|mknodat|)"
                     R"(remove|truncate)\s*\()");
    out.emplace_back(R"((^|[^A-Za-z0-9_:.>])(unlink|unlinkat|rmdir|mkdir|mkdirat|renameat|renameat2|linkat|)"
                     R"(symlink|symlinkat|mkfifo|mkfifoat|mknod|mknodat|openat|openat2)\s*\()");
    out.emplace_back(R"(\bstd\s*::\s*remove\s*\((?:[^(),]|(\((?:[^()]|(?1))*\)))*\))");
    out.emplace_back(R"(\bstd\s*::\s*(rename|tmpfile|fopen|freopen)\s*\()");
    out.emplace_back(R"(\b(fopen|freopen|tmpfile|creat|mkstemps?|mkostemps?|mkdtemp)\s*\()");
    out.emplace_back(R"(\bstd\s*::\s*(basic_)?((i|o)?fstream|filebuf)\b)");
    out.emplace_back(R"(\b(?:)" + fs_names +
                     R"()\s*::\s*(create_directories|create_directory|create_hard_link|remove|remove_all|rename|)"
                     R"(copy|copy_file|copy_symlink|create_symlink|create_directory_symlink|resize_file|)"
                     R"(permissions)\b)");
    out.emplace_back(R"(\busing\s+namespace\s+(?:::\s*)?(?:std\s*::\s*)?(?:)" + fs_names + R"()\s*;)");
    return out;
  }();
  std::vector<std::string> found;
  for (const auto& [rel, text] : files) {
    if (ALLOWED.count(rel)) continue;
    std::istringstream in(text);
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      const std::string code = line.substr(0, line.find("//"));
      for (const auto& pattern : direct) {
        if (pattern.found(code)) {
          found.push_back(rel + ":" + std::to_string(n) + ": " + line);
          break;
        }
      }
    }
  }
  std::ostringstream shown;
  for (const auto& f : found) shown << f << "\n";
  EXPECT_TRUE(found.empty()) << "Open these files through murvel/core/fs instead:\n" << shown.str();
}

}  // namespace
