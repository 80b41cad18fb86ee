/*
 * Checks how cached YAML files are read for one project directory, in bulk through load_cache and
 * one at a time through a Door. Each test builds its own temporary project, and the door tests
 * write config.yaml before they open the door, so the project id and the recorded cache owner are
 * on disk by then. The last test swaps the reading and the fetching for counting callbacks.
 */
#include "murvel/services/cache_view.hpp"

#include <gtest/gtest.h>

#include "murvel/foundations/paths.hpp"
#include "support/testing.hpp"

using murvel::testing::TempDir;
using murvel::testing::write_file;

namespace {

// Loads the same directory before and after its files exist. The second load must still return the
// good file although the two beside it are unusable.
TEST(LoadCache, EachFileAMappingOrNone) {
  TempDir dir;
  murvel::cache_view::CacheData empty = murvel::cache_view::load_cache(dir.path());
  EXPECT_TRUE(empty.state.is_none());
  EXPECT_TRUE(empty.map_data.is_none());
  EXPECT_TRUE(empty.rules_data.is_none());

  write_file(murvel::paths::resolve(dir.path(), "murvelstate.yaml"), "architecture: {a: {}}\n");
  write_file(murvel::paths::resolve(dir.path(), "murvelmap.yaml"), "- not\n- a mapping\n");
  // The unclosed bracket makes this text fail to parse, while the list above parses but is no
  // mapping; both become none, and neither may throw.
  write_file(murvel::paths::resolve(dir.path(), "murvelrules.yaml"), "checks: {a: [\n");
  murvel::cache_view::CacheData got = murvel::cache_view::load_cache(dir.path());
  ASSERT_TRUE(got.state.is_dict());
  EXPECT_TRUE(got.state.as_dict().contains("architecture"));
  EXPECT_TRUE(got.map_data.is_none());
  EXPECT_TRUE(got.rules_data.is_none());
}

}  // namespace

namespace {

namespace cv = murvel::cache_view;

// Every read answers for the configured project: its entry, none (missing, or
// a cache a refresh recorded for another project), or damaged with the file.
TEST(CacheDoor, AnswersEntryNoneOrDamaged) {
  // The rows fix which rule wins. A quoted '7' in the cache record still matches project_id 7, and
  // an empty document counts as an entry whose value is a mapping. Damaged text in a cache
  // recorded for 42 is none for project 43, so ownership outranks damage.
  struct Case {
    const char* name;
    const char* config;
    const char* content;  // nullptr: no file; "/": a directory
    cv::Found found;
    const char* why;  // part of the reason for a damaged file
  } cases[] = {
      {"missing", "project_id: 7\n", nullptr, cv::Found::none, ""},
      {"mapping", "project_id: 7\n", "checks: {a: {}}\n", cv::Found::entry, ""},
      {"empty document", "project_id: 7\n", "", cv::Found::entry, ""},
      {"ours by record", "project_id: 7\ncache: {project_id: '7'}\n", "checks: {}\n", cv::Found::entry, ""},
      {"another project's", "project_id: 43\ncache: {project_id: 42}\n", "checks: {}\n", cv::Found::none, ""},
      {"another project's, damaged", "project_id: 43\ncache: {project_id: 42}\n", "a: [\n", cv::Found::none, ""},
      {"unlinked over a recorded cache", "cache: {project_id: 42}\n", "checks: {}\n", cv::Found::none, ""},
      {"not YAML", "project_id: 7\n", "checks: {a: [\n", cv::Found::damaged, "not valid YAML: "},
      {"not a mapping", "project_id: 7\n", "- a\n- b\n", cv::Found::damaged, "not a mapping"},
      {"not UTF-8", "project_id: 7\n", "a: \xff\xfe\n", cv::Found::damaged, "not UTF-8"},
      {"a directory", "project_id: 7\n", "/", cv::Found::damaged, "Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(murvel::paths::platform_dir(dir.path()) / "config.yaml", c.config);
    const std::filesystem::path file = murvel::paths::platform_dir(dir.path()) / "murvelrules.yaml";
    // The null test must come first, since building a std::string from a null pointer is undefined
    // behaviour.
    if (c.content && std::string(c.content) == "/") std::filesystem::create_directories(file);
    else if (c.content) write_file(file, c.content);
    const cv::Door door = cv::Door::open(dir.path());
    cv::Read read = door.yaml(murvel::paths::RULES_NAME);
    EXPECT_EQ(read.found, c.found);
    EXPECT_EQ(read.file, file);
    if (c.found == cv::Found::entry) {
      EXPECT_TRUE(read.value.is_dict());
    }
    if (c.found == cv::Found::damaged) {
      // The reason is matched right after the opening parenthesis, so a row gives only its fixed
      // start and the parser's own detail may follow.
      EXPECT_NE(read.what_to_do().find("The cached file " + file.string() + " is damaged (" + c.why), std::string::npos)
          << read.what_to_do();
      EXPECT_NE(read.what_to_do().find("run murvel sync"), std::string::npos);
    }
    // The bulk loader agrees, and names what it could not use.
    cv::CacheData data = cv::load_cache(door, false);
    EXPECT_EQ(data.rules_data.is_dict(), c.found == cv::Found::entry);
    EXPECT_EQ(data.damaged.has_value(), c.found == cv::Found::damaged);
  }
}

// The "read, else fetch" choice: another project's cache is never read, the
// fetch runs only when nothing of this project's was found, and the answer
// says where it came from.
TEST(CacheDoor, ReadsElseFetchesOnce) {
  struct Case {
    const char* name;
    const char* config;
    bool cached;          // the read finds something before a fetch
    bool fetch;           // the reader allows a fetch
    bool fetch_succeeds;  // the fetch writes something
    // A successful fetch is followed by a second read (2 reads, 1 fetch), a failed one is not (1
    // and 1). For another project's cache the first read is left out: 1 and 1 with a fetch, 0 and
    // 0 without.
    int reads, fetches;
    bool found, fetched;
  } cases[] = {
      {"cached", "project_id: 7\n", true, true, true, 1, 0, true, false},
      {"nothing cached", "project_id: 7\n", false, true, true, 2, 1, true, true},
      {"nothing cached, no fetch", "project_id: 7\n", false, false, true, 1, 0, false, false},
      {"fetch fails", "project_id: 7\n", false, true, false, 1, 1, false, false},
      {"another project's", "project_id: 43\ncache: {project_id: 42}\n", true, true, true, 1, 1, true, true},
      {"another project's, no fetch", "project_id: 43\ncache: {project_id: 42}\n", true, false, true, 0, 0, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    write_file(murvel::paths::platform_dir(dir.path()) / "config.yaml", c.config);
    const cv::Door door = cv::Door::open(dir.path());
    int reads = 0, fetches = 0;
    // Plays the cache on disk: the read callback looks at it and the fetch callback changes it, so
    // a read after a successful fetch finds something.
    bool written = c.cached;
    // Starts as true so that the rows expecting false prove that read_or_fetch sets the flag
    // itself.
    bool fetched = true;
    std::optional<std::string> got = door.read_or_fetch<std::optional<std::string>>(
        c.fetch,
        [&]() -> std::optional<std::string> {
          ++reads;
          return written ? std::optional<std::string>("spec") : std::nullopt;
        },
        [&] {
          ++fetches;
          written = c.fetch_succeeds;
          return c.fetch_succeeds;
        },
        [](const std::optional<std::string>& v) { return v.has_value(); }, &fetched);
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(fetches, c.fetches);
    EXPECT_EQ(got.has_value(), c.found);
    EXPECT_EQ(fetched, c.fetched);
  }
}

}  // namespace
