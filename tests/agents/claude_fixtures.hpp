// A temporary home with a Claude Code project store and a repository, plus
// builders for transcript lines.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "murvel/agents/claude_code.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/log.hpp"
#include "support/testing.hpp"

namespace murvel::claude_test {

namespace stdfs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The number is zero-padded to 12 digits, so uuid(7) ends in 000000000007 and each result has the
// 36 characters of a UUID, which fit in buf with the closing null. Pass no negative number: the
// minus sign would take one of the 12 places.
inline std::string uuid(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", n);
  return buf;
}

// Ends the value with a newline, so results can be joined into one transcript with one record per
// line.
inline std::string line(const Value& v) { return json::compact(v) + "\n"; }

// Returns a bare content block, not a line: put it in the content list given to assistant().
inline Value tool_use(const std::string& id, const std::string& name, Dict input) {
  return Value(Dict{{Value("type"), Value("tool_use")},
                    {Value("id"), Value(id)},
                    {Value("name"), Value(name)},
                    {Value("input"), Value(std::move(input))}});
}

// All four counts share one type, so swapped arguments compile silently. The order is input, cache
// creation, cache read, output.
inline Dict usage(long long input, long long cache_creation, long long cache_read, long long output) {
  return Dict{{Value("input_tokens"), Value(input)},
              {Value("cache_creation_input_tokens"), Value(cache_creation)},
              {Value("cache_read_input_tokens"), Value(cache_read)},
              {Value("output_tokens"), Value(output)}};
}

// One assistant line; `usage_value` none leaves the usage out.
inline std::string assistant(const Value& usage_value, List content = {},
                             const std::string& model = "claude-opus-4-7") {
  Dict msg;
  msg.set("model", Value(model));
  if (!usage_value.is_none()) msg.set("usage", usage_value);
  msg.set("content", Value(std::move(content)));
  Dict entry;
  entry.set("type", Value("assistant"));
  entry.set("message", Value(std::move(msg)));
  return line(Value(std::move(entry)));
}

// is_error is a Value, so a test can pass none or a value that is not a boolean. The key is
// written in each case, unlike the usage in assistant().
inline std::string tool_result(const std::string& id, const Value& is_error) {
  Dict block{{Value("type"), Value("tool_result")}, {Value("tool_use_id"), Value(id)}, {Value("is_error"), is_error}};
  Dict msg{{Value("content"), Value(List{Value(std::move(block))})}};
  return line(Value(Dict{{Value("type"), Value("user")}, {Value("message"), Value(std::move(msg))}}));
}

inline std::string cwd_line(const std::string& cwd) {
  return line(Value(Dict{{Value("type"), Value("user")}, {Value("cwd"), Value(cwd)}}));
}

// A larger seconds_ago makes the file older. The time comes from the file clock, the clock
// last_write_time expects.
inline void set_mtime(const stdfs::path& path, int seconds_ago) {
  stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

// HOME, a repository (a folder with .git) and ~/.claude/projects.
class Store {
 public:
  Store() {
    // HOME is set after this loop, so the temporary home holds even if the list names HOME.
    for (const auto& name : testing::scrubbed_env_vars())
      env_.push_back(std::make_unique<ScopedEnv>(name, std::nullopt));
    env_.push_back(std::make_unique<ScopedEnv>("HOME", dir_.path().string()));
    repo_ = dir_.path() / "work" / "app";
    stdfs::create_directories(repo_ / ".git");
    projects_ = dir_.path() / ".claude" / "projects";
    stdfs::create_directories(projects_);
  }
  const stdfs::path& repo() const { return repo_; }
  const stdfs::path& home() const { return dir_.path(); }
  const stdfs::path& projects() const { return projects_; }
  // Uses the adapter's own key function, so the folder written here has the name that function
  // gives for the repository.
  std::string key() const { return claude_code::detail::project_key(repo_.string()); }

  // Writes ~/.claude/projects/<folder>/<id>.jsonl (folder "" = the repository's key).
  stdfs::path transcript(const std::string& id, const std::string& content, std::string folder = "",
                         int seconds_ago = 0) const {
    if (folder.empty()) folder = key();
    stdfs::path path = projects_ / folder / (id + ".jsonl");
    write_file(path, content);
    // Must follow the write, which would set the time to now again.
    set_mtime(path, seconds_ago);
    return path;
  }
  // The file goes below a folder named after the session, within the repository's own key. Its
  // time stays that of the write.
  stdfs::path subagent(const std::string& session, const std::string& name, const std::string& content) const {
    stdfs::path path = projects_ / key() / session / "subagents" / name;
    write_file(path, content);
    return path;
  }

 private:
  // Declared before env_, so the environment entries are destroyed first and the TempDir that HOME
  // points into goes last.
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  stdfs::path repo_, projects_;
};

// The sink holds a pointer to this object, so it must not be copied or moved while it captures.
// The level is read before it is lowered to Debug, and the destructor puts both the sink and the
// level back.
struct LogCapture {
  std::vector<std::string> messages;
  log::Sink previous;
  log::Level old_level;
  LogCapture() : old_level(log::level()) {
    log::set_level(log::Level::Debug);
    previous =
        log::set_sink([this](const std::string&, log::Level, std::string_view msg) { messages.emplace_back(msg); });
  }
  ~LogCapture() {
    log::set_sink(previous);
    log::set_level(old_level);
  }
  bool has_prefix(const std::string& prefix) const {
    // rfind with position 0 matches only at the start of a message, so the prefix is not searched
    // for further in.
    for (const auto& m : messages)
      if (m.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

}  // namespace murvel::claude_test
