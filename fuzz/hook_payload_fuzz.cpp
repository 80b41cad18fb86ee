// The hook payload reader on whatever a hook caller writes to standard input.
#include "fuzz_support.hpp"
#include "murvel/foundations/repository.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  murvel::fuzz::MemFile file(data, size);
  (void)murvel::repository::read_hook_payload_from(file.fd());
  return 0;
}
