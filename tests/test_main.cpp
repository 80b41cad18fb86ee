// main() of the test programs. Each folder under tests/ is one program (the
// whole stack is linked once per folder, not once per file) and each test file
// one CTest entry, which runs the program with --test-file=<that file>: only
// the tests that file defines run, in a process of their own, so files still
// run in parallel and a failure names its file.
//
//   --test-file=<path>      run the tests defined in <path> (any --gtest_filter
//                           still applies among them); none there is an error
//   --test-files=<a>:<b>... run nothing; fail when a test of the program is
//                           defined in none of these files (it would never run)
//
// Without either, the program runs every test it has, as gtest_main would.
#include <fnmatch.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace stdfs = std::filesystem;

// The file that defines a test (its TEST, TEST_F or TEST_P), as the compiler
// saw it, against a path from the command line.
bool same_file(const char* defined_in, const std::string& path) {
  if (path == defined_in) return true;
  std::error_code ec;
  return stdfs::equivalent(defined_in, path, ec);
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = text.find(sep, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// gtest's --gtest_filter: positive patterns, then '-' and negative ones; '*'
// and '?' wildcards.
class Filter {
 public:
  explicit Filter(const std::string& filter) {
    const std::size_t dash = filter.find('-');
    positive_ = split(std::string_view(filter).substr(0, dash), ':');
    if (positive_.size() == 1 && positive_[0].empty()) positive_ = {"*"};
    if (dash != std::string::npos) negative_ = split(std::string_view(filter).substr(dash + 1), ':');
  }
  bool matches(const std::string& name) const { return any(positive_, name) && !any(negative_, name); }

 private:
  static bool any(const std::vector<std::string>& patterns, const std::string& name) {
    for (const std::string& p : patterns)
      if (!p.empty() && fnmatch(p.c_str(), name.c_str(), 0) == 0) return true;
    return false;
  }
  std::vector<std::string> positive_, negative_;
};

template <typename Visit>
void each_test(Visit visit) {
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int i = 0; i < unit.total_test_suite_count(); ++i) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
    for (int j = 0; j < suite.total_test_count(); ++j) visit(*suite.GetTestInfo(j));
  }
}

std::string full_name(const ::testing::TestInfo& test) {
  return std::string(test.test_suite_name()) + "." + test.name();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string test_file, test_files;
  bool listed = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.rfind("--test-file=", 0) == 0) {
      test_file = arg.substr(12);
    } else if (arg.rfind("--test-files=", 0) == 0) {
      test_files = arg.substr(13);
      listed = true;
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }

  if (listed) {
    const std::vector<std::string> files = split(test_files, ':');
    int orphans = 0;
    each_test([&](const ::testing::TestInfo& test) {
      for (const std::string& f : files)
        if (same_file(test.file(), f)) return;
      std::fprintf(stderr, "%s (%s:%d) is defined in no test file of this program's entries\n", full_name(test).c_str(),
                   test.file(), test.line());
      ++orphans;
    });
    return orphans == 0 ? 0 : 1;
  }

  if (!test_file.empty()) {
    const Filter user(GTEST_FLAG_GET(filter));
    std::string filter;
    int defined = 0;
    each_test([&](const ::testing::TestInfo& test) {
      if (!same_file(test.file(), test_file)) return;
      ++defined;
      const std::string name = full_name(test);
      if (!user.matches(name)) return;
      if (!filter.empty()) filter += ':';
      filter += name;
    });
    if (defined == 0) {
      std::fprintf(stderr, "no test is defined in %s\n", test_file.c_str());
      return 1;
    }
    // Nothing left after the user's own filter: an empty run, as gtest has it.
    GTEST_FLAG_SET(filter, filter.empty() ? std::string("-*") : filter);
  }
  return RUN_ALL_TESTS();
}
