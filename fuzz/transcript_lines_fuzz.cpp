// The transcript line reader and the walk that classifies each line.
#include <string_view>

#include "fuzz_support.hpp"
#include "murvel/agents/claude_code.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  murvel::fuzz::MemFile file(data, size);
  std::size_t bytes = 0;
  murvel::claude_code::for_each_line(file.path(), [&](std::string_view line) {
    bytes += line.size();
    return true;
  });
  if (bytes > size) std::abort();  // lines are pieces of the input
  try {
    (void)murvel::claude_code::detail::walk_session(file.path());
  } catch (const std::exception&) {
    // Errors from the classifiers reach the caller by contract.
  }
  return 0;
}
