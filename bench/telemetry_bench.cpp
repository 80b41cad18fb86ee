// Per-tool-call cost of a transcript walk: every call goes through the tool
// tally, the trace classifier and, for shell calls, the milestone classifier.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "murvel/agents/session_digest.hpp"
#include "murvel/agents/tool_tally.hpp"

using namespace murvel;

using murvel::bench::seconds;

// Times one pass over 100,000 synthetic tool calls that are all built beforehand, so making their
// strings stays off the clock. The pass feeds two accumulators, the tally and the trace aggregate,
// and counts the commands that the milestone classifier accepts. The final rows and histogram are
// drawn from the accumulators after the timer stops, so that work is not part of the cost per
// call.
struct Call {
  std::string name;
  Dict input;
};

int main() {
  const int kCalls = 100000;
  std::vector<Call> calls;
  calls.reserve(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    Dict input;
    std::string name;
    // Eight kinds in equal shares, 12,500 calls each; three of the eight are shell calls.
    switch (i % 8) {
      case 0:
        name = "Read";
        // i is a multiple of 8 here, so i % 40 takes only the values 0, 8, 16, 24 and 32: five
        // distinct paths.
        input.set(std::string_view("file_path"), Value("/repo/src/module" + std::to_string(i % 40) + "/file.ts"));
        break;
      case 1:
        name = "Edit";
        input.set(std::string_view("file_path"), Value("/repo/src/app" + std::to_string(i % 30) + ".test.ts"));
        break;
      case 2:
        name = "Bash";
        input.set(std::string_view("command"), Value("npm run test -- --filter case" + std::to_string(i)));
        break;
      case 3:
        name = "Bash";
        input.set(std::string_view("command"), Value("murvel rules context --event PreToolUse --agent claude-code"));
        break;
      case 4:
        name = "Bash";
        input.set(std::string_view("command"), Value("git commit -m 'change " + std::to_string(i) + "' && git push"));
        break;
      case 5:
        name = "mcp__murvel__get_context";
        break;
      case 6:
        name = "Grep";
        input.set(std::string_view("pattern"), Value("TODO" + std::to_string(i % 20)));
        break;
      default:
        // i is 7 more than a multiple of 8 here, hence odd, so i % 70 gives the 35 odd numbers
        // below 70 and as many tool names.
        name = "mcp__github__tool" + std::to_string(i % 70);
        break;
    }
    calls.push_back({std::move(name), std::move(input)});
  }

  tool_tally::ToolTally tally;
  session_digest::TraceAgg agg;
  int milestones = 0;
  double t = seconds([&] {
    for (const Call& call : calls) {
      // Null for calls without a command, such as Read or Grep; those give the tally an empty
      // Value and skip the milestone classifier.
      const Value* cmd = call.input.get(std::string_view("command"));
      tally.observe(call.name, cmd ? *cmd : Value());
      session_digest::classify_tool(call.name, call.input, agg);
      if (cmd && session_digest::classify_milestone_command(cmd->as_str())) ++milestones;
    }
  });
  List rows = agg.finalize();
  auto [breakdown, usage] = tally.result();
  std::printf("%d tool calls: %.1f ms (%.2f us/call), %zu trace rows, %zu histogram keys, %d milestone commands\n",
              kCalls, t * 1e3, t * 1e6 / kCalls, rows.size(), breakdown.as_dict().size(), milestones);
  return 0;
}
