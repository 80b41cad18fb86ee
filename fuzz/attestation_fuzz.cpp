// What `murvel check` does with an attestation: the text load for the hash,
// the typed load, the change slug, and the field validation.
#include <exception>

#include "fuzz_support.hpp"
#include "murvel/commands/check.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/loop.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  murvel::fuzz::MemFile file(data, size);
  murvel::commands::check::Attestation attestation(file.path());
  try {
    (void)murvel::commands::check::detail::parse_attestation(attestation);
  } catch (const std::runtime_error&) {
    return 0;  // not UTF-8: the gate refuses it as unreadable
  }
  const murvel::Value* typed = nullptr;
  try {
    typed = &attestation.typed();
  } catch (const murvel::yaml::Error&) {
    return 0;
  }
  (void)murvel::loop::attestation_slug_and_provenance(*typed);
  if (typed->is_dict()) (void)murvel::repository::validate_attestation_fields(*typed);
  return 0;
}
