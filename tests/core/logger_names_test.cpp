// A logger is named `murvel.<folder>.<module>` after the file that declares
// it: its own stem, or the stem of the module a header-less file belongs to
// (services/cloud_sync_run.cpp logs as murvel.services.cloud_sync). A name
// borrowed from another module files its records under the wrong one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// Whether `name` may be the logger of the file `rel` (below src/murvel).
bool fits(const std::string& rel, const std::string& name) {
  const stdfs::path path(rel);
  const std::string folder = path.parent_path().generic_string();
  const std::string stem = path.stem().string();
  const std::string prefix = "murvel." + folder + ".";
  if (name.rfind(prefix, 0) != 0) return false;
  const std::string module = name.substr(prefix.size());
  return !module.empty() && (stem == module || stem.rfind(module + "_", 0) == 0);
}

// The logger names a line of code spells: the literals "murvel.<a>.<b>" on a
// line that names a logger.
std::vector<std::string> logger_names(const std::string& line) {
  std::vector<std::string> out;
  const std::string code = line.substr(0, line.find("//"));
  if (code.find("Logger") == std::string::npos && code.find("LOGGER_NAME") == std::string::npos) return out;
  for (std::size_t at = code.find("\"murvel."); at != std::string::npos; at = code.find("\"murvel.", at + 1)) {
    const std::size_t end = code.find('"', at + 1);
    if (end != std::string::npos) out.push_back(code.substr(at + 1, end - at - 1));
  }
  return out;
}

TEST(LoggerNames, WhichNameFitsWhichFile) {
  const struct {
    const char* file;
    const char* name;
    bool fits;
  } cases[] = {
      {"services/ledger.cpp", "murvel.services.ledger", true},
      {"services/cloud_sync_run.cpp", "murvel.services.cloud_sync", true},
      {"commands/sync.hpp", "murvel.commands.sync", true},
      {"services/upload_tally.cpp", "murvel.services.cloud_sync", false},
      {"services/cloud_sync.cpp", "murvel.services.cloud_sync_run", false},
      {"hooks/installer.cpp", "murvel.services.installer", false},
      {"services/ledger.cpp", "murvel.services.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(fits(c.file, c.name), c.fits) << c.file << " " << c.name;
}

TEST(LoggerNames, EachLoggerIsNamedAfterItsModule) {
  const stdfs::path root = stdfs::path(MURVEL_SOURCE_DIR) / "src" / "murvel";
  std::vector<std::string> wrong;
  int seen = 0;
  for (const auto& entry : stdfs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const std::string rel = entry.path().lexically_relative(root).generic_string();
    std::ifstream in(entry.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      for (const std::string& name : logger_names(line)) {
        ++seen;
        if (!fits(rel, name)) wrong.push_back(rel + ":" + std::to_string(n) + ": " + name);
      }
    }
  }
  EXPECT_GT(seen, 0) << "no logger found under " << root;
  std::ostringstream shown;
  for (const std::string& w : wrong) shown << w << "\n";
  EXPECT_TRUE(wrong.empty()) << "Name these loggers murvel.<folder>.<module>:\n" << shown.str();
}

}  // namespace
