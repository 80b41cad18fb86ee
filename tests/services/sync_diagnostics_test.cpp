/*
 * Checks how sync failures are recorded: the debug switch read from the environment, the short
 * class name given to an exception, the debug messages for a failure that was passed over, and the
 * debug log kept on disk. The tests observe return values, messages caught by a swapped-in log
 * sink, and the bytes and mode of the log file. The sink and the log level are process-wide, so
 * the test that changes them puts both back before it ends.
 */
#include "murvel/services/sync_diagnostics.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <functional>
#include <map>
#include <set>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <random>
#include <thread>

#include "murvel/agents/registry.hpp"
#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/agent_briefing.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/loop.hpp"
#include "services/attestation_fixtures.hpp"
#include "services/ledger_fixtures.hpp"
#include "support/fake_cloud.hpp"
#include "support/testing.hpp"

namespace murvel::sync_diagnostics {
namespace {

namespace stdfs = std::filesystem;
using testing::GitRepo;
using testing::read_file;
using testing::ScopedCwd;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;
using namespace attestation_fixtures;

// ---------------------------------------------------------------------------
// Diagnostics

struct FetchError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The value is trimmed and compared without regard to case, so " TRUE " is on. An unknown number
// such as "2" is off, and so is an unset variable.
TEST(Diagnostics, DebugSwitchAndShortErrorNames) {
  struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{" TRUE ", true}, {"Yes", true},  {"on", true}, {"1", true}, {"0", false},         {"false", false},
               {"no", false},    {"off", false}, {"2", false}, {"", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    ScopedEnv env("MURVEL_DEBUG", c.value);
    EXPECT_EQ(murvel_debug_enabled(), c.on) << c.value.value_or("<unset>");
  }
  // The entry point's reading and this one agree on every value.
  for (const char* value : {"\xc2\xa0on", "on\xe2\x80\x83", "\x1con", "\ton\n"}) {
    ScopedEnv env("MURVEL_DEBUG", value);
    // The values wrap "on" in a no-break space, an em space, a control character and plain
    // whitespace. Only agreement between the two readers is checked, not which answer they give.
    EXPECT_EQ(murvel_debug_enabled(), log::debug_enabled_from_env()) << value;
  }
  // The name comes without its namespaces and without the message, so a key in the failed URL does
  // not travel with it.
  EXPECT_EQ(short_exc(FetchError("GET https://api.example/x?key=1 failed")), "FetchError");
}

TEST(Diagnostics, APassedOverFailureIsLoggedWithItsClassOnItsOwnLineOrInline) {
  std::vector<std::pair<std::string, std::string>> records;  // logger name, message
  // The sink holds a reference to the local `records`, so it must be taken out again before this
  // function returns.
  log::Sink old = log::set_sink([&](const std::string& name, log::Level level, std::string_view msg) {
    if (level == log::Level::Debug) records.emplace_back(name, std::string(msg));
  });
  const log::Level was = log::level();
  log::set_level(log::Level::Debug);
  const log::Logger logger("murvel.services.example");
  debug_with_error(logger, "Step skipped", FetchError("boom"));
  debug_with_error_inline(logger, "Step skipped", FetchError("boom"));
  log::set_level(was);
  log::set_sink(old);
  using Record = std::pair<std::string, std::string>;
  // The plain form puts the error on a second line, the inline form in parentheses on the same
  // line. Both name the class without its namespace.
  EXPECT_EQ(records, (std::vector<Record>{{"murvel.services.example", "Step skipped\nFetchError: boom"},
                                          {"murvel.services.example", "Step skipped (FetchError: boom)"}}));
}

TEST(Diagnostics, DebugLogIsPrivateCappedAndRedacted) {
  TempDir dir;
  const stdfs::path log = paths::sync_debug_log(dir.path());
  ScopedEnv env_key("MURVEL_API_KEY", "env-key-9");
  // Two secrets are in the message: key-123 is passed in as a secret, while env-key-9 is known
  // only through MURVEL_API_KEY. Both must come out redacted.
  auto path =
      write_sync_debug_log(dir.path(), "fetch_context", FetchError("bad reply for key-123 env-key-9"), {"key-123"});
  ASSERT_EQ(path, log);
  std::string text = read_file(log);
  // Searching backwards from position 0 can only match at the start, so this is a prefix test: an
  // entry opens with a newline and then its header.
  EXPECT_EQ(text.rfind("\n--- ", 0), 0u);
  EXPECT_NE(text.find(" stage=fetch_context ---\n"), std::string::npos);
  EXPECT_NE(text.find("FetchError: bad reply for [redacted] [redacted]\n"), std::string::npos);
  EXPECT_EQ(text.find("key-"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Exactly at the cap: appended to unchanged. One byte more: cut first.
  write_file(log, std::string(256000, 'x'));
  ::chmod(log.c_str(), 0644);
  // The mode was loosened to 0644 above, so this call must also tighten an existing file, not just
  // create new ones privately.
  write_sync_debug_log(dir.path(), "init", FetchError("e"));
  // The cap is tested before the append, so a file of exactly 256000 bytes grows past it.
  EXPECT_GT(stdfs::file_size(log), 256000u);
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  write_file(log, "y" + std::string(256000, 'x'));
  write_sync_debug_log(dir.path(), "init", FetchError("e"));
  std::string cut = read_file(log);
  // From 256001 bytes the newest 128000 are kept ahead of the new entry. The leading "y" is the
  // oldest byte, so its absence shows that the cut drops the front.
  EXPECT_EQ(cut.substr(0, 128000), std::string(128000, 'x'));
  EXPECT_EQ(cut.find('y'), std::string::npos);

  // Nested causes come first.
  try {
    try {
      throw std::runtime_error("inner cause");
    } catch (...) {
      // This must run inside the catch block, because it stores the exception being handled as the
      // cause of the outer one.
      std::throw_with_nested(FetchError("outer"));
    }
  } catch (const std::exception& e) {
    write_sync_debug_log(dir.path(), "write_local_caches", e);
  }
  std::string chained = read_file(log);
  // Searching from the end compares positions in the entry written last, whatever earlier entries
  // hold.
  EXPECT_LT(chained.rfind("runtime_error: inner cause"), chained.rfind("FetchError: outer"));

  // A platform directory that cannot be made: none, nothing thrown.
  TempDir blocked;
  write_file(blocked / ".murvel", "a file");
  EXPECT_FALSE(write_sync_debug_log(blocked.path(), "init", FetchError("e")));
}

}  // namespace
}  // namespace murvel::sync_diagnostics
