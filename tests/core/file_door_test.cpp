// Every file murvel opens, writes, appends to, locks, makes, removes or renames
// goes through the file door (murvel/core/fs): a direct open elsewhere would
// follow any link and block on a FIFO. This test fails when one appears.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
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

TEST(FileDoor, NoDirectOpenOutsideTheDoor) {
  // Opens, stream files, temporary files, and the std::filesystem calls that
  // change the file system (they follow links on the way).
  const murvel::regex::Regex direct(
      R"((^|[^A-Za-z_:])::open(at)?\(|\bfopen\(|std::(i|o)?fstream|\bmks(o)?temp\(|\bcreat\(|)"
      R"((stdfs|std::filesystem)::(create_directories|create_directory|remove|remove_all|rename|copy|copy_file|)"
      R"(create_symlink|create_directory_symlink|resize_file|permissions)\()");
  std::vector<std::string> found;
  const stdfs::path src = stdfs::path(MURVEL_SOURCE_DIR) / "src";
  for (const auto& entry : stdfs::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    const std::string rel = entry.path().lexically_relative(src).generic_string();
    if (ALLOWED.count(rel)) continue;
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      const std::string code = line.substr(0, line.find("//"));
      if (direct.search(code)) found.push_back(rel + ":" + std::to_string(n) + ": " + line);
    }
  }
  std::ostringstream shown;
  for (const auto& f : found) shown << f << "\n";
  EXPECT_TRUE(found.empty()) << "Open these files through murvel/core/fs instead:\n" << shown.str();
}

}  // namespace
