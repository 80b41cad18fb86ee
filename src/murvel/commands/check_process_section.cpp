// The gate's `process` section: derived from the ledger of the change the
// attestation names (services/attestation) and written into the pending
// attestation before the commit, so that the commit carries it. Part of
// commands/check (declared in check.hpp).
#include <optional>
#include <string>
#include <vector>

#include "murvel/commands/check.hpp"
#include "murvel/commands/check_internal.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_seal.hpp"

namespace murvel::commands::check {

using namespace internal;

namespace {

void print(std::string_view markup) { output::console().print(markup); }
std::string esc(std::string_view text) { return output::escape(text); }

// The section the gate derives for the loaded attestation `data` (a
// mapping); nothing when it names no change with a ledger record, or when the
// section would not fit (said).
std::optional<Value> gate_section(const Value& data, const std::optional<std::vector<std::string>>& overlap,
                                  murvel::ledger::LedgerSnapshot& ledgers, std::string& slug) {
  murvel::attestation::ProcessSection derived;
  try {
    derived = murvel::attestation::gate_process_section(data, ledgers, overlap.value_or(std::vector<std::string>{}));
  } catch (const paths::UnsafeSlugError&) {
    return std::nullopt;  // only a change slug names a ledger
  } catch (const murvel::ledger::SectionTooLarge& error) {
    output::warning(esc(std::string("process section not written: ") + error.what() +
                        "; the attestation keeps the section it had"));
    return std::nullopt;
  }
  if (!derived.slug || !derived.section.is_dict()) return std::nullopt;
  slug = *derived.slug;
  return std::move(derived.section);
}

// Whether the attestation is staged: rewriting its working-tree copy would
// put the index and the working tree out of step in the middle of the
// commit. A listing that fails counts as staged, and is not said.
bool staged_in_the_way(StagedPaths& staged) {
  const std::vector<std::string>* names = nullptr;
  try {
    names = &staged.get();
  } catch (const std::exception&) {
    return true;
  }
  const std::string file_name = paths::commit_attestation(stdfs::path()).filename().string();
  for (const auto& name : *names) {
    if (text::ends_with(name, file_name)) {
      output::warning("attestation file is staged — process section not written (unstage it)");
      return true;
    }
  }
  return false;
}

// Writes `data`, which holds the new `section`, as the attestation, and says
// so; a file that would then be too large for murvel to read is not written.
void write_section(Attestation& attestation, Value data, const Value& section, const std::string& slug) {
  // The values the hook scripts read by line stay on one line.
  std::string text = murvel::attestation::attestation_yaml(data);
  // Never an attestation that murvel itself would then refuse to read.
  if (text.size() > murvel::ledger::ATTESTATION_WRITE_MAX) {
    output::warning(esc("process section not written: with it the attestation would be larger than " +
                        std::to_string(murvel::ledger::ATTESTATION_WRITE_MAX >> 20) +
                        " MB; the attestation keeps the section it had"));
    return;
  }
  // Atomic: a truncated attestation would fail the next commit on its parse.
  fs::write_atomic(attestation.path(), text);
  attestation.rewritten(std::move(data));

  const Value* ledger = section.get("ledger");
  const Value* records = ledger ? ledger->get("records") : nullptr;
  const Value* verified = ledger ? ledger->get("chain_verified") : nullptr;
  std::string suffix = verified && verified->truthy() ? "" : " [red](chain NOT verified)[/red]";
  print("  [dim]" + std::string(output::GLINT) + " process section derived from ledger " + esc("[" + slug + "]") +
        " — " + esc(records ? records->to_text() : "0") + " records" + suffix + "[/dim]");
}

}  // namespace

namespace detail {

void inject_process_section(const stdfs::path& repo_root, const stdfs::path& attestation_path,
                            const std::optional<std::vector<std::string>>& overlap) {
  Attestation attestation(attestation_path);
  murvel::ledger::LedgerSnapshot ledgers(repo_root);
  StagedPaths staged(repo_root);
  inject_process_section(repo_root, attestation, overlap, ledgers, staged);
}

void inject_process_section(const stdfs::path& /*repo_root*/, Attestation& attestation,
                            const std::optional<std::vector<std::string>>& overlap,
                            murvel::ledger::LedgerSnapshot& ledgers, StagedPaths& staged) {
  try {
    Value data = attestation.typed();
    if (!data.is_dict()) return;
    std::string slug;
    std::optional<Value> section = gate_section(data, overlap, ledgers, slug);
    if (!section) return;
    if (const Value* current = data.get(attestation_fields::PROCESS); current && *current == *section) return;
    if (staged_in_the_way(staged)) return;
    data.as_dict().set(attestation_fields::PROCESS, *section);
    write_section(attestation, std::move(data), *section, slug);
  } catch (const std::exception& e) {
    logger().debug(std::string("Process section not written: ") + e.what());
  }
}

}  // namespace detail

}  // namespace murvel::commands::check
