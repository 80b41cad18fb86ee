// Fixtures shared by the tests of the sync engine's modules: a fake agent
// adapter, the registry serving it, a capture of the modules' log records,
// and the attestation and log of a test repository.
#pragma once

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
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/attestation_journal.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/attestation_upload.hpp"
#include "murvel/services/context_refresh.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_archive.hpp"
#include "murvel/services/loop.hpp"
#include "murvel/services/platform_skills.hpp"
#include "murvel/services/skip_records.hpp"
#include "murvel/services/sync_run.hpp"
#include "services/ledger_fixtures.hpp"
#include "support/fake_cloud.hpp"
#include "support/scoped_adapters.hpp"
#include "support/testing.hpp"

namespace murvel::attestation_fixtures {

namespace stdfs = std::filesystem;
using testing::GitRepo;

// ---------------------------------------------------------------------------
// Fixtures

struct FakeAdapter : agents::AgentAdapter {
  std::string agent_name = "claude-code";
  std::string agent_provider = "anthropic";
  bool active = true;
  std::optional<std::string> session;
  std::optional<agents::AgentTelemetry> telemetry;
  bool covers = false;
  bool throw_on_write = false;
  // The adapter's methods are const, so the counters and recorded arguments must be mutable for a
  // call to leave a trace.
  mutable int session_calls = 0;
  mutable int telemetry_calls = 0;
  // Empty both before the first call and after a call that passed no session; `telemetry_calls`
  // tells the two apart.
  mutable std::optional<std::string> telemetry_session_arg;
  mutable std::vector<std::vector<std::string>> writes;  // slugs written per call

  std::string name() const override { return agent_name; }
  std::string provider() const override { return agent_provider; }
  bool detect() const override { return active; }
  // The session its shells name, as Claude Code's do; `session` is what
  // its store would guess.
  std::vector<std::string> session_id_env_vars() const override { return {"CLAUDE_CODE_SESSION_ID"}; }
  std::optional<std::string> get_session_id(const stdfs::path&) const override {
    ++session_calls;
    return session;
  }
  std::optional<agents::AgentTelemetry> get_telemetry_for_session(
      const stdfs::path&, const std::optional<std::string>& session_id) const override {
    ++telemetry_calls;
    telemetry_session_arg = session_id;
    return telemetry;
  }
  bool npx_covers_skills(const stdfs::path&, const agents::SkillWriter&) const override { return covers; }
  std::vector<stdfs::path> write_skills(const stdfs::path&, const List& skills,
                                        const agents::SkillWriter&) const override {
    // Thrown before any slug is gathered, so a failed call adds no entry to `writes`.
    if (throw_on_write) throw std::runtime_error("disk full");
    std::vector<std::string> slugs;
    // Each skill needs a text `contextType` of at least six characters: the first six are cut off
    // and the rest is the slug, so `123456abc` gives `abc`. A shorter text makes substr throw
    // std::out_of_range.
    for (const Value& s : skills) slugs.push_back(s.get("contextType")->as_str().substr(6));
    writes.push_back(slugs);
    // No file is written, so no path is returned; tests look at `writes` instead.
    return {};
  }
};

inline agents::AgentTelemetry sample_telemetry() {
  agents::AgentTelemetry t;
  t.tokens = Value(Dict{{Value("input"), Value(10)}, {Value("output"), Value(5)}});
  t.api_call_count = 2;
  t.completeness = "complete";
  return t;
}

using testing::ScopedAdapters;

// Whether `name` is one of the sync engine's loggers.
inline bool sync_logger(const std::string& name) {
  // Names are compared whole, not by prefix. A logger left out of this list is dropped by a
  // LogCapture made without `only`.
  for (const char* own :
       {context_refresh::LOGGER_NAME, sync_run::LOGGER_NAME, platform_skills::LOGGER_NAME,
        attestation_filing::LOGGER_NAME, attestation_journal::LOGGER_NAME, attestation_log::LOGGER_NAME,
        attestation_upload::LOGGER_NAME, ledger_archive::LOGGER_NAME, skip_records::LOGGER_NAME})
    if (name == own) return true;
  return false;
}

// Collects log records of the sync engine, or of the one logger `only`
// names.
class LogCapture {
 public:
  // The sink keeps `this` and the bare pointer `only`, so the capture must stay where it was made
  // and the name must outlive it. Each capture puts back the level and sink it found, so nested
  // ones must end in reverse order.
  explicit LogCapture(const char* only = nullptr) {
    old_level_ = log::level();
    log::set_level(log::Level::Debug);
    old_ = log::set_sink([this, only](const std::string& name, log::Level level, std::string_view msg) {
      if (only ? name == only : sync_logger(name)) records.emplace_back(level, std::string(msg));
    });
  }
  ~LogCapture() {
    // The old sink returns before `records` is destroyed, since the lambda writes into it.
    log::set_sink(old_);
    log::set_level(old_level_);
  }
  bool has(log::Level level, std::string_view prefix) const {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // an empty prefix matches any record of that level.
    for (const auto& [l, m] : records)
      if (l == level && m.rfind(prefix, 0) == 0) return true;
    return false;
  }
  std::vector<std::pair<log::Level, std::string>> records;

 private:
  log::Sink old_;
  log::Level old_level_;
};

// Call it after `git add` and before the commit: once committed, the change is no longer in the
// staged diff and the digest is of something else.
inline std::string staged_hash(const GitRepo& repo) {
  return repository::staged_diff_digest(repo.git({"diff", "--staged"}));
}
// Git ends its output with a line break, which would spoil comparisons and the file name
// `archived` builds.
inline std::string head(const GitRepo& repo) { return text::strip(repo.git({"rev-parse", "HEAD"})); }

inline std::vector<Value> log_lines(const GitRepo& repo) {
  std::vector<Value> out;
  for (const std::string& line : text::splitlines(repo.read(".murvel/.platform/log.jsonl")))
    if (!line.empty()) out.push_back(json::parse(line));
  return out;
}

inline Value archived(const GitRepo& repo, const std::string& commit) {
  return yaml::load(repo.read(".murvel/.platform/attestations/" + commit + ".yaml"));
}

// `extra` lands before the closing `---`, so it must be whole lines ending in a line break: `slug:
// x` without one would run into `slug: x---`. The quotes keep a hash of digits alone from being
// read as a number.
inline std::string attestation_yaml(const std::string& hash, const std::string& extra = "") {
  return "---\nstaged_diff_hash: \"" + hash +
         "\"\ntimestamp: \"2026-02-11T12:00:00Z\"\nagent_model: model-x\nsummary: Add a feature\n" + extra + "---\n";
}

}  // namespace murvel::attestation_fixtures
