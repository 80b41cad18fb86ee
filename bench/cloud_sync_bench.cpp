// The attestation upload on a long log: collecting the unsent lines (with
// their archive copies and ledger segments) and the locked rewrite that marks
// them synced, once over the whole log and then as after each commit, where
// only what follows the lines already sent is read. The cloud is replaced by
// an in-process transport, so the figure is the engine's own time.
//
// Usage: cloud_sync_bench [log lines] [unsent]   (default 20000 and 50)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/attestation_log.hpp"
#include "murvel/services/attestation_upload.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

static std::string hash_of(int i) {
  char buf[41];
  std::snprintf(buf, sizeof buf, "%040x", i + 1);
  return buf;
}

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int unsent = argc > 2 ? std::atoi(argv[2]) : 50;
  std::string tmpl = (stdfs::temp_directory_path() / "cloud-sync-bench-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) return 1;
  const stdfs::path root = tmpl;
  repository::save_local_config(root, Value(Dict{{Value("project_id"), Value(7)}}));
  const stdfs::path archive = paths::attestations_dir(root);
  stdfs::create_directories(archive);

  std::string log;
  for (int i = 0; i < lines; ++i) {
    Dict line;
    line.set("commit", Value(hash_of(i)));
    line.set("branch", Value("main"));
    line.set("timestamp", Value("2026-02-11T12:00:00Z"));
    line.set("agent", Value("claude-code"));
    line.set("summary", Value("Change number " + std::to_string(i) + " with a caf\xc3\xa9 in it"));
    line.set("synced", Value(i >= lines - unsent ? false : true));
    line.set("developer", Value(Dict{{Value("git_author_name"), Value("Dev")}}));
    log += json::spaced(Value(std::move(line))) + "\n";
    if (i >= lines - unsent) {
      fs::write_atomic(archive / (hash_of(i) + ".yaml"),
                       "staged_diff_hash: " + std::string(64, 'a') + "\nsummary: change\nagent: claude-code\n");
      std::string ledger;
      for (int r = 1; r <= 20; ++r) ledger += "{\"seq\": " + std::to_string(r) + ", \"event\": \"milestone\"}\n";
      fs::write_atomic(archive / (hash_of(i) + ".ledger.jsonl"), ledger);
    }
  }
  const stdfs::path log_path = paths::log_jsonl(root);

  attestation_upload::set_upload_transport_for_testing([](std::string_view, std::string_view, const Value&,
                                                          const List& entries,
                                                          const std::optional<http_client::Headers>&) {
    return Dict{{Value("inserted"), Value(static_cast<long long>(entries.size()))}};
  });

  // A whole pass: the log as a script without murvel would leave it (no side
  // file that matches it).
  std::vector<double> runs;
  for (int k = 0; k < 5; ++k) {
    fs::write_atomic(log_path, log);
    auto t0 = std::chrono::steady_clock::now();
    attestation_upload::UploadResult r =
        attestation_upload::upload_attestations("key", "https://x", root, archive, Value(7));
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (r.uploaded != unsent) return 2;
  }
  std::sort(runs.begin(), runs.end());
  std::printf("upload, whole pass: %d-line log, %d unsent: median %.1f ms\n", lines, unsent,
              runs[runs.size() / 2] * 1000);

  // After each commit: murvel appends the commit's line (under the log's
  // lock) and uploads it; the lines sent before are not read again.
  runs.clear();
  for (int k = 0; k < 7; ++k) {
    std::string fresh;
    for (int i = 0; i < unsent; ++i) {
      Dict line;
      line.set("commit", Value(hash_of(lines - unsent + i)));
      line.set("branch", Value("main"));
      line.set("summary", Value("Again"));
      line.set("synced", Value(false));
      fresh += json::spaced(Value(std::move(line))) + "\n";
    }
    attestation_log::append_to_log(log_path, fresh);
    auto t0 = std::chrono::steady_clock::now();
    attestation_upload::UploadResult r =
        attestation_upload::upload_attestations("key", "https://x", root, archive, Value(7));
    runs.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (r.uploaded != unsent) return 3;
  }
  std::sort(runs.begin(), runs.end());
  std::printf("upload after a commit: %d-line log, %d unsent: median %.1f ms\n", lines, unsent,
              runs[runs.size() / 2] * 1000);

  std::error_code ec;
  stdfs::remove_all(root, ec);
  return 0;
}
