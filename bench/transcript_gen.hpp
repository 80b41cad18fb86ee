// A realistic Claude Code transcript for benchmarks and tests: user prompts,
// assistant turns with text, thinking and tool calls, tool results (text and
// block lists), summaries and snapshots, with 0.3% malformed lines, some
// invalid UTF-8, a few odd numbers and escapes, and optionally one 5 MB line.
// Deterministic for a given seed.
#pragma once

#include <cstdint>
#include <string>

namespace murvel::bench {

// Assembles JSON Lines from string pieces, which lets it emit broken records as easily as good
// ones. fill() calls record() until the text is long enough; record() draws a number, picks a kind
// of line by it, and the line builders draw further for their details. All draws share one state,
// so adding, removing or moving a single next() call changes everything generated after it. The
// record counter supplies the ids that link a tool result to the call before it.
class TranscriptGen {
 public:
  explicit TranscriptGen(std::uint64_t seed = 42) : state_(seed) {}

  // Appends records to `out` until it holds at least `bytes`; with
  // `huge_line` one tool result of 5 MB sits in the first third.
  void fill(std::string& out, std::size_t bytes, bool huge_line) {
    // Starting as true when no huge line is wanted keeps the branch below from ever running.
    bool huge_done = !huge_line;
    while (out.size() < bytes) {
      // For 100 MB the huge line goes in at the first line boundary past 33.3 MB. It bypasses
      // record(), so the record counter does not move.
      if (!huge_done && out.size() > bytes / 3) {
        out += result_line(std::string(5u << 20, 'x'), false);
        huge_done = true;
        continue;
      }
      out += record();
    }
  }

  // One line, "\n" included.
  std::string record() {
    ++n_;
    // r is 0 to 999 and the limits below are cumulative: r < 400 after r < 10 means 390 in 1000
    // are ordinary assistant lines, and r < 750 gives 350 tool results.
    std::uint64_t r = next() % 1000;
    if (r < 3) {  // malformed: a record cut short
      std::string line = assistant_line();
      // Half a line has lost its closing braces and its newline. The newline is put back so that
      // the damage stays within this one line.
      return line.substr(0, line.size() / 2) + "\n";
    }
    if (r < 8) return assistant_line("caf\xC3\xA9 \xFF\xFE broken bytes");  // invalid UTF-8 inside text
    if (r < 10) return odd_line();
    if (r < 400) return assistant_line();
    // Results hold 0 to 79 lines of text, and about one in 16 is marked as an error.
    if (r < 750) return result_line(body(next() % 80), next() % 16 == 0);
    if (r < 850) return prompt_line();
    if (r < 900) return R"({"type":"summary","summary":"Refactor the parser module","leafUuid":")" + uuid() + "\"}\n";
    if (r < 950)
      return R"({"type":"file-history-snapshot","messageId":")" + uuid() +
             R"(","snapshot":{"trackedFileBackups":{},"timestamp":"2026-03-01T09:15:42.123Z"},"isSnapshotUpdate":false})"
             "\n";
    return R"({"type":"system","subtype":"compact_boundary","content":"Conversation compacted","level":"info","cwd":"/home/dev/app","uuid":")" +
           uuid() + "\"}\n";
  }

 private:
  std::uint64_t state_;
  // Raised before a record is built, so the first record sees 1.
  std::uint64_t n_ = 0;

  // A linear congruential generator whose arithmetic wraps modulo 2^64. The low bits of such a
  // state repeat after short periods, so the shift drops 33 of them and returns the upper 31;
  // without it next() % 8 would cycle every 8 draws.
  std::uint64_t next() {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return state_ >> 33;
  }

  // Hex digits in the 8-4-4-4-12 layout, at a cost of 32 draws; the hyphens take none.
  std::string uuid() {
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 36; ++i) s += (i == 8 || i == 13 || i == 18 || i == 23) ? '-' : hex[next() % 16];
    return s;
  }

  // Returns an object left open after a comma: the caller must add at least one field, the closing
  // brace and the newline.
  std::string head(const char* type) {
    return std::string(R"({"parentUuid":")") + uuid() +
           R"(","isSidechain":false,"userType":"external","cwd":"/home/dev/app","sessionId":"4f6c1a2b-9e0d-4c3b-8a7f-112233445566","version":"2.0.14","gitBranch":"main","type":")" +
           type + R"(","uuid":")" + uuid() + R"(","timestamp":"2026-03-01T09:15:42.123Z",)";
  }

  std::string body(std::uint64_t lines) {
    std::string b;
    for (std::uint64_t i = 0; i < lines; ++i)
      b += "  " + std::to_string(i) + R"(\tconst value = compute(\"line\", )" + std::to_string(i) +
           R"(); // \u2014 note\n)";
    return b;
  }

  std::string tool_use() {
    // Taken from the record counter, so a result in the next record can name it.
    std::string id = "toolu_" + std::to_string(n_);
    switch (next() % 6) {
      case 0:
        return R"({"type":"tool_use","id":")" + id + R"(","name":"Read","input":{"file_path":"/home/dev/app/src/m)" +
               std::to_string(next() % 97) + R"(.ts"}})";
      case 1:
        return R"({"type":"tool_use","id":")" + id + R"(","name":"Bash","input":{"command":")" +
               (next() % 2 ? "npm test -- --runInBand" : "  git status --short  ") + R"(","description":"Run"}})";
      case 2:
        return R"({"type":"tool_use","id":")" + id + R"(","name":"Edit","input":{"file_path":"/home/dev/app/src/e)" +
               std::to_string(next() % 300) + R"(.ts","old_string":")" + std::string(200, 'o') + R"(","new_string":")" +
               std::string(220, 'n') + R"("}})";
      case 3:
        return R"({"type":"tool_use","id":")" + id + R"(","name":"Write","input":{"file_path":"/home/dev/app/docs/w)" +
               std::to_string(next() % 50) + R"(.md","content":"# Title\n\nText."}})";
      case 4:
        return R"({"type":"tool_use","id":")" + id + R"(","name":"Skill","input":{"skill":"review"}})";
      default:
        return R"({"type":"tool_use","id":")" + id +
               R"(","name":"Grep","input":{"pattern":"TODO|FIXME","path":"src"}})";
    }
  }

  // `text` is pasted in without escaping and must already be valid inside a JSON string; that is
  // also how record() gets raw invalid bytes into a line.
  std::string assistant_line(const std::string& text = "Looking at the module \\u2014 next step.") {
    std::string content = R"([{"type":"text","text":")" + text + "\"}";
    // One line in three gets a thinking block, and three in four get a tool call.
    if (next() % 3 == 0)
      content += R"(,{"type":"thinking","thinking":")" + std::string(400, 't') + R"(","signature":"sig"})";
    if (next() % 4 != 0) content += "," + tool_use();
    content += "]";
    // Record 1 reports 24000 cache creation tokens, later ones 350; cache reads grow with the
    // counter, so record 7 reports 24007.
    return head("assistant") + R"("requestId":"req_)" + std::to_string(n_) +
           R"(","message":{"model":"claude-opus-4-7","id":"msg_)" + std::to_string(n_) +
           R"(","type":"message","role":"assistant","content":)" + content +
           R"(,"stop_reason":null,"usage":{"input_tokens":12,"cache_creation_input_tokens":)" +
           std::to_string(n_ == 1 ? 24000 : 350) + R"(,"cache_read_input_tokens":)" + std::to_string(24000 + n_) +
           R"(,"output_tokens":180,"service_tier":"standard"}}})"
           "\n";
  }

  // Names the call of the record before: record 8 refers to toolu_7. If record 7 made no tool
  // call, the id matches nothing. `text` must already be escaped for JSON.
  std::string result_line(const std::string& text, bool error) {
    std::string block = R"({"type":"tool_result","tool_use_id":"toolu_)" + std::to_string(n_ - 1) + R"(","content":)";
    if (next() % 2) block += "\"" + text + "\"";
    else block += R"([{"type":"text","text":")" + text + "\"}]";
    block += std::string(R"(,"is_error":)") + (error ? "true" : "false") + "}";
    return head("user") + R"("message":{"role":"user","content":[)" + block +
           R"(]},"toolUseResult":{"stdout":"ok","stderr":"","interrupted":false}})"
           "\n";
  }

  std::string prompt_line() {
    return head("user") +
           R"("message":{"role":"user","content":"Please fix the failing test in src/parser.ts \u00e9\ud83d\ude00"}})"
           "\n";
  }

  // Records the two readers could tell apart if they were careless.
  std::string odd_line() {
    switch (next() % 8) {
      case 0:
        // An integer far beyond 64 bits, and a negative zero.
        return head("assistant") +
               R"("message":{"usage":{"input_tokens":123456789012345678901234567890,"output_tokens":-0}}})"
               "\n";
      case 1:
        // 1e400 is valid JSON but overflows a double; NaN is not JSON at all.
        return head("assistant") + R"("message":{"usage":{"input_tokens":-0.0,"output_tokens":1e400,"x":NaN}}})"
                                   "\n";
      case 2:
        // The escape is a high surrogate without its low half, so it stands for no character.
        return head("user") +
               R"("message":{"content":[{"type":"tool_result","tool_use_id":"\ud800","is_error":true}]}})"
               "\n";
      case 3:
        // Valid JSON, but an array where the other records are objects.
        return "[1,2,3]\n";
      case 4:
        // Duplicate keys: head() has already written a "type", and "model" comes twice.
        return head("assistant") + R"("type":"user","message":{"model":"a","model":"b"}})"
                                   "\n";
      case 5:
        // A UTF-8 byte order mark in front of the object.
        return "\xEF\xBB\xBF" + head("summary") + "\"x\":1}\n";
      case 6:
        // C++ turns \t into a real tab here, a control character that JSON does not allow
        // unescaped in a string.
        return head("assistant") + "\"message\":{\"model\":\"tab\there\"}}\n";
      default:
        return "   \n";
    }
  }
};

}  // namespace murvel::bench
