// The Codex rollout store walk: which files count, in which order, and the
// paths it hands back, across nested folders and links.
#include <gtest/gtest.h>

#include "agents/agent_home.hpp"
#include "murvel/agents/codex.hpp"

using namespace murvel;
using namespace murvel::agent_test;
using codex::CodexAdapter;

namespace {

std::string walk_meta(const std::string& id, const std::string& cwd) {
  return R"({"timestamp":"2026-01-02T10:00:00.000Z","type":"session_meta","payload":{"id":")" + id + R"(","cwd":")" +
         cwd + R"("}})" + "\n";
}

stdfs::path walk_rollout(const stdfs::path& folder, const std::string& id, const std::string& cwd, int age_seconds) {
  stdfs::path path = folder / ("rollout-2026-01-02T10-00-00-" + id + ".jsonl");
  write_file(path, walk_meta(id, cwd));
  stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
  return path;
}

}  // namespace

TEST(CodexStoreWalk, NestedFoldersLinksAndPaths) {
  AgentHome h;
  const stdfs::path codex_home = h.home() / "codex";
  ScopedEnv env("CODEX_HOME", codex_home.string());
  const stdfs::path sessions = codex_home / "sessions";
  const std::string repo = h.repo().string();
  CodexAdapter adapter;

  const char* old_id = "019a0000-0000-7000-8000-00000000a001";
  const char* deep_id = "019a0000-0000-7000-8000-00000000a002";
  const char* linked_id = "019a0000-0000-7000-8000-00000000a003";
  const char* via_folder_link_id = "019a0000-0000-7000-8000-00000000a004";
  const char* other_id = "019a0000-0000-7000-8000-00000000a005";

  // This repository's rollouts in two months, the newer one deep down; one of
  // another workspace, newer still.
  walk_rollout(sessions / "2025" / "12" / "31", old_id, repo, 900);
  const stdfs::path deep = walk_rollout(sessions / "2026" / "01" / "02", deep_id, repo, 300);
  walk_rollout(sessions / "2026" / "01" / "03", other_id, "/elsewhere", 10);
  EXPECT_EQ(adapter.get_session_id(h.repo()), deep_id);
  EXPECT_EQ(adapter.resolve_session_file(h.repo(), std::nullopt), deep);
  EXPECT_EQ(
      adapter.resolve_session_file(h.repo(), std::string(old_id))->string(),
      (sessions / "2025" / "12" / "31" / ("rollout-2026-01-02T10-00-00-" + std::string(old_id) + ".jsonl")).string());

  // A folder named like a rollout is no rollout, and what it holds still counts.
  const stdfs::path odd = sessions / "2026" / ("rollout-2026-01-02T10-00-00-" + std::string(other_id) + ".jsonl");
  stdfs::create_directories(odd);
  EXPECT_EQ(adapter.resolve_session_file(h.repo(), std::string(other_id))->parent_path(),
            sessions / "2026" / "01" / "03");

  // A link to a rollout inside the store counts, with its target's time (here
  // the newest of this repository's).
  const stdfs::path target = walk_rollout(sessions / "kept", linked_id, repo, 60);
  const stdfs::path link = sessions / "2026" / "01" / "02" / ("rollout-x-" + std::string(linked_id) + ".jsonl");
  stdfs::create_symlink(target, link);
  EXPECT_EQ(adapter.get_session_id(h.repo()), linked_id);

  // A rollout reached only through a link to a folder is not walked into.
  const stdfs::path outside = h.outside() / "store-elsewhere";
  walk_rollout(outside, via_folder_link_id, repo, 0);
  stdfs::create_symlink(outside, sessions / "2026" / "linked-folder");
  EXPECT_EQ(adapter.resolve_session_file(h.repo(), std::string(via_folder_link_id)), std::nullopt);
  EXPECT_EQ(adapter.get_session_id(h.repo()), linked_id);

  // A dangling link and a missing store.
  stdfs::create_symlink(h.outside() / "gone.jsonl", sessions / "rollout-gone.jsonl");
  EXPECT_EQ(adapter.get_session_id(h.repo()), linked_id);
  stdfs::remove_all(sessions);
  EXPECT_EQ(adapter.get_session_id(h.repo()), std::nullopt);
  EXPECT_EQ(adapter.resolve_session_file(h.repo(), std::string(deep_id)), std::nullopt);
}
