// Fixtures shared by the ledger and loop service tests.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "murvel/agents/registry.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/value.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_read.hpp"
#include "support/scoped_adapters.hpp"
#include "support/testing.hpp"

namespace murvel::testing {

using namespace std::string_view_literals;

// An adapter whose name, session variables and detection a test chooses.
class FakeAdapter : public agents::AgentAdapter {
 public:
  FakeAdapter(std::string name, std::vector<std::string> vars, bool active = false, bool throws = false)
      : name_(std::move(name)), vars_(std::move(vars)), active_(active), throws_(throws) {}
  std::string name() const override { return name_; }
  std::string provider() const override { return "test"; }
  std::vector<std::string> session_id_env_vars() const override { return vars_; }
  bool detect() const override {
    if (throws_) throw std::runtime_error("detection failed");
    return active_;
  }

 private:
  std::string name_;
  std::vector<std::string> vars_;
  bool active_, throws_;
};

// Fixes the wall clock for the lifetime of the object.
class FakeClock {
 public:
  explicit FakeClock(double t) : t_(std::make_shared<double>(t)) {
    auto shared = t_;
    clock::set_fake_now([shared] { return *shared; });
  }
  ~FakeClock() { clock::set_fake_now({}); }
  void set(double t) { *t_ = t; }
  double now() const { return *t_; }

 private:
  std::shared_ptr<double> t_;
};

inline void set_mtime(const stdfs::path& path, double t) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(t);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
}

// A repository root (a plain temporary directory: the services need no git)
// with an empty registry and a scrubbed environment.
class LedgerRepo {
 public:
  LedgerRepo() : adapters_({}) {
    for (const auto& var : scrubbed_env_vars()) env_.push_back(std::make_unique<ScopedEnv>(var, std::nullopt));
  }
  const stdfs::path& root() const { return dir_.path(); }
  stdfs::path ledger(const std::string& slug) const { return paths::ledger_jsonl(root(), slug); }

  // Writes records as ledger lines, chaining and hashing them like append
  // does unless a record already carries the key in question.
  void write_chain(const std::string& slug, std::vector<Dict> records) const {
    std::string text;
    Value prev("genesis");
    std::int64_t seq = 1;
    for (Dict& r : records) {
      Dict full;
      full.set("seq"sv, r.contains("seq"sv) ? *r.get("seq"sv) : Value(seq));
      full.set("ts"sv, Value("2026-03-01T09:00:00Z"));
      full.set("session_id"sv, Value());
      full.set("agent"sv, Value("tester"));
      full.set("event"sv, Value("milestone"));
      for (const auto& [k, v] : r) full.set(k, v);
      full.set("prev_hash"sv, r.contains("prev_hash"sv) ? *r.get("prev_hash"sv) : prev);
      if (!r.contains("hash"sv)) full.set("hash"sv, Value(ledger::detail::record_hash(full)));
      prev = *full.get("hash"sv);
      ++seq;
      text += json::compact(Value(full)) + "\n";
    }
    write_file(ledger(slug), text);
  }

 private:
  TempDir dir_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  ScopedAdapters adapters_;
};

// The append's under-lock step set for the lifetime of the object, as the
// program sets it at start; none again afterwards.
class ScopedUnderLockStep {
 public:
  explicit ScopedUnderLockStep(ledger::UnderLockStep step) { ledger::set_under_lock_step(step); }
  ~ScopedUnderLockStep() { ledger::set_under_lock_step(nullptr); }
  ScopedUnderLockStep(const ScopedUnderLockStep&) = delete;
  ScopedUnderLockStep& operator=(const ScopedUnderLockStep&) = delete;
};

// A milestone record body for write_chain.
inline Dict milestone(Dict data, std::optional<std::string> provenance = "self") {
  Dict r;
  r.set("event"sv, Value("milestone"));
  r.set("data"sv, Value(std::move(data)));
  if (provenance) r.set("provenance"sv, Value(*provenance));
  return r;
}

inline Dict kind_data(const std::string& kind) {
  Dict d;
  d.set("kind"sv, Value(kind));
  return d;
}

// Writes `content` as the ledger of "change-a" in a fresh folder and expects
// the streamed chain check to answer as checking the whole read does; `name`
// says which content failed.
inline void expect_streamed_chain_as_whole_read(const std::string& content, const std::string& name) {
  TempDir dir;
  write_file(paths::ledger_jsonl(dir.path(), "change-a"), content);
  List records = ledger::read(dir.path(), "change-a");
  ledger::ChainCheck whole = ledger::verify_chain(records);
  ledger::ChainReport streamed = ledger::verify_ledger_chain(dir.path(), "change-a");
  EXPECT_EQ(streamed.check.ok, whole.ok) << name;
  EXPECT_EQ(json::compact(streamed.check.first_bad_seq), json::compact(whole.first_bad_seq)) << name;
  EXPECT_EQ(streamed.records, static_cast<std::int64_t>(records.size())) << name;
  EXPECT_EQ(json::compact(streamed.last), records.empty() ? "null" : json::compact(records.back())) << name;
}

}  // namespace murvel::testing
