#include "murvel/services/attestation.hpp"

#include <cstdlib>

#include "murvel/agents/registry.hpp"
#include "murvel/agents/session_finder.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_seal.hpp"

namespace murvel::attestation {

namespace {

bool set_text(const std::optional<std::string>& v) { return v && !v->empty(); }

// A JSON field as a value: nothing when not given or empty text; a parse
// error is the refusal in `problem`.
std::optional<Value> json_field(const JsonField& field, const char* flag, std::string& problem) {
  if (const Value* value = std::get_if<Value>(&field)) return *value;
  const std::string* text = std::get_if<std::string>(&field);
  if (!text || text->empty() || !problem.empty()) return std::nullopt;
  try {
    return json::parse(*text);
  } catch (const json::ParseError& e) {
    problem = std::string("Invalid ") + flag + " JSON: " + e.what();
    return std::nullopt;
  }
}

std::string list_repr(const auto& items) {
  List list;
  for (auto item : items) list.emplace_back(std::string(item));
  return Value(std::move(list)).repr();
}

// The refusal of a provenance or arch-changes value; empty when it is fine.
std::string value_problem(const std::optional<Value>& provenance, const std::optional<Value>& arch_changes) {
  if (provenance) {
    if (!provenance->is_dict())
      return std::string("--provenance must be a JSON object, got: ") + provenance->type_name();
    const Value* type = provenance->get(attestation_fields::PROVENANCE_TYPE);
    bool known = false;
    for (auto t : repository::VALID_PROVENANCE_TYPES) known |= type && type->is_str() && type->as_str() == t;
    if (!known) {
      return "provenance.type must be one of " + list_repr(repository::VALID_PROVENANCE_TYPES) +
             ", got: " + (type ? type->repr() : std::string("None"));
    }
  }
  if (arch_changes && arch_changes->truthy() && !arch_changes->is_dict())
    return std::string("--arch-changes must be a JSON object, got: ") + arch_changes->type_name();
  return {};
}

}  // namespace

std::string attestation_yaml(const Value& data) {
  yaml::DumpOptions folded;
  folded.sort_keys = false;
  if (!data.is_dict()) return yaml::dump(data, folded);
  yaml::DumpOptions unfolded = folded;
  unfolded.width = 1 << 30;
  // Key by key, the same layout as the whole mapping's.
  std::string body;
  for (const auto& [key, value] : data.as_dict()) {
    const std::string name = key.to_text();
    const bool line_read = name == attestation_fields::STAGED_DIFF_HASH || name == attestation_fields::DIFF_HASH ||
                           name == attestation_fields::TIMESTAMP || name == attestation_fields::AGENT_MODEL ||
                           name == attestation_fields::AGENT;
    body += yaml::dump(Value(Dict{{key, value}}), line_read ? unfolded : folded);
  }
  return body;
}

std::optional<std::string> change_slug(const Value& data, SlugFallback fallback) {
  std::vector<std::string> slugs = repository::extract_change_spec_slugs(data);
  if (!slugs.empty()) return slugs.front();
  if (fallback == SlugFallback::top_level_slug) {
    if (const Value* top = data.get(attestation_fields::SLUG); top && top->is_str()) return top->as_str();
    return std::nullopt;
  }
  const Value* process = data.get(attestation_fields::PROCESS);
  if (!process || !process->is_dict()) return std::nullopt;
  const Value* named = process->get(attestation_fields::PROCESS_SLUG);
  if (!named || !named->truthy()) return std::nullopt;
  if (!named->is_str()) throw cli::DamagedData("process slug is not text");
  return named->as_str();
}

namespace {

// The one body of both: the change named, checked before it becomes a
// ledger's path, and its section as `derive` reads it.
template <typename Derive>
ProcessSection derived_section(const Value& data, SlugFallback fallback, Derive&& derive) {
  ProcessSection derived;
  derived.slug = change_slug(data, fallback);
  if (!derived.slug) return derived;
  // A slug written into the attestation by hand never becomes a path unless
  // it is a change slug.
  paths::require_valid_slug(*derived.slug);
  derived.section = derive(*derived.slug);
  return derived;
}

}  // namespace

ProcessSection gate_process_section(const Value& data, ledger::LedgerSnapshot& ledgers,
                                    const std::vector<std::string>& overlap) {
  ProcessSection derived = derived_section(data, SlugFallback::top_level_slug, [&](const std::string& slug) {
    return ledgers.process_section(slug, ledger::SECTION_ROWS_MAX);
  });
  if (derived.section.is_dict() && !overlap.empty()) {
    List entries;
    for (const std::string& entry : overlap) entries.emplace_back(entry);
    derived.section.as_dict().set(attestation_fields::PROCESS_OVERLAP, Value(std::move(entries)));
  }
  return derived;
}

ProcessSection filing_process_section(const Value& data, const std::filesystem::path& repo_root) {
  return derived_section(data, SlugFallback::process_slug, [&](const std::string& slug) {
    return ledger::derive_process_section(repo_root, slug, ledger::SECTION_ROWS_MAX);
  });
}

namespace {

// The attestation's mapping: the agent-owned fields in their fixed order,
// the timestamp now unless one is given, the maker's fields of the session
// writing it where the flags give none, and of the JSON fields those that
// are set (the architecture changes cut to the known primitives).
Dict attested_fields(const std::filesystem::path& root, const Fields& fields, const std::optional<Value>& provenance,
                     const std::optional<Value>& rules, const std::optional<Value>& arch_changes) {
  std::string timestamp = set_text(fields.timestamp) ? *fields.timestamp : clock::utc_iso_now();
  Dict given;
  if (set_text(fields.agent)) given.set(attestation_fields::AGENT, *fields.agent);
  if (set_text(fields.provider)) given.set(attestation_fields::AGENT_PROVIDER, *fields.provider);
  const Dict maker = maker_fields(given, root);
  auto named = [&](std::string_view key) -> const Value* {
    if (const Value* v = given.get(key)) return v;
    return maker.get(key);
  };
  Dict data;
  data.set(attestation_fields::STAGED_DIFF_HASH, fields.staged_diff_hash);
  data.set(attestation_fields::TIMESTAMP, timestamp);
  data.set(attestation_fields::AGENT_MODEL, fields.model);
  if (const Value* agent = named(attestation_fields::AGENT)) data.set(attestation_fields::AGENT, *agent);
  if (const Value* provider = named(attestation_fields::AGENT_PROVIDER))
    data.set(attestation_fields::AGENT_PROVIDER, *provider);
  if (set_text(fields.agent_id)) data.set(attestation_fields::AGENT_ID, *fields.agent_id);
  if (const Value* session = maker.get(attestation_fields::AGENT_SESSION_ID))
    data.set(attestation_fields::AGENT_SESSION_ID, *session);
  if (provenance && provenance->truthy()) data.set(attestation_fields::PROVENANCE, *provenance);
  if (set_text(fields.task_type)) data.set(attestation_fields::TASK_TYPE, *fields.task_type);
  if (rules && rules->truthy()) data.set(attestation_fields::RULES, *rules);
  if (arch_changes && arch_changes->truthy()) {
    Dict changes;
    for (auto primitive : repository::V2_PRIMITIVES) {
      if (const Value* v = arch_changes->get(primitive)) changes.set(primitive, *v);
    }
    data.set(attestation_fields::CHANGES, Value(std::move(changes)));
  }
  data.set(attestation_fields::SUMMARY, fields.summary);
  return data;
}

}  // namespace

Outcome write_attestation(const std::filesystem::path& root, const Fields& fields) {
  Outcome outcome;
  std::string current;
  try {
    current = repository::get_staged_diff_hash(root);
  } catch (const process::StartError& e) {
    throw cli::UserError(std::string("Could not read the staged changes: ") + e.what());
  }
  if (fields.staged_diff_hash != current) {
    outcome.errors.push_back("Diff hash mismatch — staged changes have changed since hash was computed");
    outcome.details.push_back("  Provided: " + text::slice(fields.staged_diff_hash, 0, 16) + "...");
    outcome.details.push_back("  Current:  " + text::slice(current, 0, 16) + "...");
    // The lines above show 16 characters of each: a hash copied from such a
    // line is the start of the right one, not a hash of other changes.
    if (std::optional<std::size_t> given = repository::hash_prefix_length(fields.staged_diff_hash, current))
      outcome.details.push_back("  The hash provided is only the first " + std::to_string(*given) +
                                " of the current hash's " + std::to_string(current.size()) +
                                " characters; pass it whole: " + current);
    return outcome;
  }
  std::string problem;
  std::optional<Value> rules = json_field(fields.rules, "--rules", problem);
  std::optional<Value> arch_changes = json_field(fields.arch_changes, "--arch-changes", problem);
  std::optional<Value> provenance = json_field(fields.provenance, "--provenance", problem);
  if (problem.empty()) problem = value_problem(provenance, arch_changes);
  if (!problem.empty()) {
    outcome.errors.push_back(problem);
    return outcome;
  }

  Dict data = attested_fields(root, fields, provenance, rules, arch_changes);

  const char* no_verify_env = std::getenv("MURVEL_NO_VERIFY");
  if (!fields.no_verify && !(no_verify_env && std::string_view(no_verify_env) == "1")) {
    repository::FieldReport report = repository::validate_attestation_fields(Value(data));
    outcome.warnings = std::move(report.warnings);
    outcome.errors = std::move(report.errors);
    if (!outcome.errors.empty()) return outcome;
  }

  outcome.path = paths::commit_attestation(root);
  std::string body = "---\n" + attestation_yaml(Value(std::move(data))) + "---\n";
  // Replaced whole, so the pre-commit gate never reads half a file.
  fs::write_atomic(outcome.path, body);
  return outcome;
}

std::optional<std::string> hookless_commit_steps() {
  std::shared_ptr<const agents::AgentAdapter> adapter;
  try {
    adapter = agents::registry::detect_active_agent();
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!adapter || adapter->name() != "gemini-cli") return std::nullopt;
  return "Run 'murvel check' before 'git commit' and 'murvel sync' after it: git runs no hooks in Gemini CLI's "
         "shell, so 'murvel check' verifies the hash and 'murvel sync' files the attestation under the commit.";
}

Dict maker_fields(const Dict& data, const std::filesystem::path& /*root*/) {
  Dict out;
  std::shared_ptr<const agents::AgentAdapter> adapter;
  try {
    adapter = agents::registry::detect_active_agent();
  } catch (const std::exception&) {
    return out;
  }
  if (!adapter || adapter->name().empty()) return out;
  if (const Value* agent = data.get(attestation_fields::AGENT)) {
    // Another agent's attestation (or one naming none on purpose): this
    // session's id is not its.
    if (!agent->is_str() || agents::registry::normalize_agent_name(agent->as_str()) != adapter->name()) return out;
  } else {
    out.set(attestation_fields::AGENT, adapter->name());
    if (!data.get(attestation_fields::AGENT_PROVIDER) && !adapter->provider().empty())
      out.set(attestation_fields::AGENT_PROVIDER, adapter->provider());
  }
  // The session this process's own environment names: the agent's store
  // would name its busiest session in the repository, which need not be
  // this one. None named, none written.
  if (!data.get(attestation_fields::AGENT_SESSION_ID)) {
    if (std::optional<std::string> session = session_finder::told_session_id(adapter.get()))
      out.set(attestation_fields::AGENT_SESSION_ID, *session);
  }
  return out;
}

std::optional<std::string> with_maker_fields(std::string_view content, const std::filesystem::path& root) try {
  const Dict data = parse_attestation_yaml(content);
  if (data.empty()) return std::nullopt;
  const Dict added = maker_fields(data, root);
  if (added.empty()) return std::nullopt;
  // Where the new lines go: before the closing delimiter line (at the end
  // when there is none), else, where that would change a value (a block
  // scalar running to the end takes its last line break), after the opening
  // one (at the start when there is none).
  std::size_t closing = content.size();
  std::size_t last = content.find_last_not_of(" \t\r\n");
  if (last != std::string_view::npos) {
    std::size_t line = content.rfind('\n', last);
    line = line == std::string_view::npos ? 0 : line + 1;
    if (line > 0 && text::strip(content.substr(line, last + 1 - line)) == "---") closing = line;
  }
  std::size_t opening = 0;
  if (std::size_t nl = content.find('\n'); nl != std::string_view::npos && text::strip(content.substr(0, nl)) == "---")
    opening = nl + 1;
  const std::string lines = attestation_yaml(Value(added));
  Dict expected = data;
  for (const auto& [key, value] : added) expected.set(key, value);
  for (std::size_t at : {closing, opening}) {
    std::string out(content.substr(0, at));
    if (!out.empty() && out.back() != '\n') out += '\n';
    out += lines;
    out += content.substr(at);
    // Never a text that reads back as anything but the mapping with the
    // fields added, nor one murvel would refuse to read.
    if (out.size() <= ledger::ATTESTATION_WRITE_MAX && Value(parse_attestation_yaml(out)) == Value(expected))
      return out;
  }
  return std::nullopt;
} catch (const std::exception&) {
  return std::nullopt;  // best-effort: the gate lets the bytes through as they are
}

bool adds_only_maker_fields(std::string_view copy, std::string_view pending) {
  if (copy == pending) return true;
  Dict kept = parse_attestation_yaml(copy);
  const Dict original = parse_attestation_yaml(pending);
  if (kept.empty() || original.empty()) return false;
  for (std::string_view key :
       {attestation_fields::AGENT, attestation_fields::AGENT_PROVIDER, attestation_fields::AGENT_SESSION_ID})
    if (!original.get(key)) kept.erase(key);
  return Value(kept) == Value(original);
}

Dict parse_attestation_yaml(std::string_view content) {
  std::string body = repository::strip_yaml_delimiters(content);
  Value doc;
  try {
    doc = yaml::load(body);
  } catch (const yaml::Error&) {
    return Dict{};
  }
  if (!doc.is_dict()) return Dict{};
  return std::move(doc.as_dict());
}

}  // namespace murvel::attestation
