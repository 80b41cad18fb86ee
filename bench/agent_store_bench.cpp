// The Cursor session-store walk at its 20,000-row limit and the Gemini CLI
// telemetry-outfile scan at its 50 MiB ceiling (well-formed, and with garbage
// between the records). Files go to a temporary home that is removed
// afterwards.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench_util.hpp"
#include "murvel/agents/cursor.hpp"
#include "murvel/agents/gemini.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/sqlite.hpp"

using namespace murvel;
namespace stdfs = std::filesystem;

static std::string cursor_message(int i) {
  // A realistic message: ~10 KB of text the walk must not look at, and two
  // tool calls.
  std::string text(10000, 'x');
  return R"({"role":"assistant","content":[{"type":"text","text":")" + text +
         R"("},{"type":"tool-call","toolCallId":"c)" + std::to_string(i) + R"(","toolName":")" +
         (i % 3 ? "Read" : "Shell") + R"(","args":{"path":"/src/a.ts"}},{"type":"tool-result","toolName":"Read"}]})";
}

static std::string otel_record(int i) {
  Dict attrs{{Value("session.id"), Value("0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a")},
             {Value("event.name"), Value("gemini_cli.api_response")},
             {Value("duration_ms"), Value(1200 + i % 500)},
             {Value("input_token_count"), Value(18000 + i)}};
  Dict record{{Value("hrTime"), Value(List{Value(1767225600), Value(i)})},
              {Value("attributes"), Value(std::move(attrs))},
              {Value("body"), Value("API response from gemini-2.5-pro. Status: 200. Duration: 1200ms.")}};
  return json::indented(Value(std::move(record)), 2) + "\n";
}

int main() {
  char tmpl[] = "/tmp/murvel-agent-store-bench-XXXXXX";
  if (!mkdtemp(tmpl)) return 1;
  const stdfs::path home = tmpl;
  setenv("HOME", tmpl, 1);
  const std::string id = "0badc0de-0000-4000-8000-00000000000a";

  // Cursor: exactly the row limit, every row a JSON message of ~10 KB.
  const stdfs::path dir = home / ".cursor" / "chats" / "h" / id;
  stdfs::create_directories(dir);
  {
    auto db = sqlite::Database::open_read_write(dir / "store.db");
    db.exec("CREATE TABLE blobs (id TEXT PRIMARY KEY, data BLOB); BEGIN");
    auto insert = db.prepare("INSERT INTO blobs (id, data) VALUES (?, ?)");
    for (std::size_t i = 0; i < cursor::MAX_BLOB_ROWS; ++i) {
      insert.bind_text(1, "b" + std::to_string(i));
      insert.bind_blob(2, cursor_message(static_cast<int>(i)));
      insert.run();
    }
    db.exec("COMMIT");
  }
  std::printf("cursor store: %zu rows, %.1f MB\n", cursor::MAX_BLOB_ROWS, stdfs::file_size(dir / "store.db") / 1e6);
  cursor::CursorAdapter cursor_adapter;
  std::optional<agents::AgentTelemetry> telemetry;
  double best = 1e300;
  for (int run = 0; run < 3; ++run)
    best = std::min(best, bench::seconds([&] { telemetry = cursor_adapter.get_telemetry_for_session(home, id); }));
  std::printf("cursor store walk     : %7.3f s\n", best);

  // Gemini: a 50 MiB outfile of pretty-printed records, then the same size
  // with garbage between the records.
  const stdfs::path outfile = home / "otel.json";
  auto write_outfile = [&](bool garbage) {
    std::ofstream out(outfile, std::ios::binary);
    std::uintmax_t bytes = 0;
    for (int i = 0;; ++i) {
      std::string chunk = otel_record(i);
      if (garbage) chunk += "!! torn write ]]} {{ \"unterminated\n";
      if (bytes + chunk.size() > gemini::MAX_FILE_BYTES) break;
      out << chunk;
      bytes += chunk.size();
    }
    return bytes;
  };
  setenv("GEMINI_TELEMETRY_OUTFILE", outfile.c_str(), 1);
  gemini::GeminiAdapter gemini;
  for (bool garbage : {false, true}) {
    std::uintmax_t bytes = write_outfile(garbage);
    std::size_t records = 0;
    double scan = 1e300;
    for (int run = 0; run < 3; ++run)
      scan =
          std::min(scan, bench::seconds([&] { records = gemini::GeminiAdapter::parse_otel_outfile(outfile).size(); }));
    std::printf("gemini outfile scan   : %7.3f s  (%.1f MiB, %zu records%s)\n", scan, bytes / 1048576.0, records,
                garbage ? ", garbage between records" : "");
  }
  double lookup = bench::seconds([&] { (void)gemini.get_session_id(home); });
  std::printf("gemini session id     : %7.3f s  (read whole, the scan stops at the first id)\n", lookup);

  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %.1f MB\n", ru.ru_maxrss / 1024.0);
  stdfs::remove_all(home);
  return telemetry ? 0 : 1;
}
