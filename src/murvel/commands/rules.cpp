#include "murvel/commands/rules.hpp"

#include <string.h>

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "murvel/agents/table.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/deadline.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/display/cache_views.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/groundwork.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/hooks/hook_output.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/constraint_judge.hpp"
#include "murvel/services/context_realm.hpp"
#include "murvel/services/context_resolution.hpp"
#include "murvel/services/hook_rules.hpp"
#include "murvel/services/phases.hpp"

namespace murvel::policy_cli {

namespace ws = wire_schema;
namespace stdfs = std::filesystem;

namespace {

const log::Logger& logger() {
  static const log::Logger instance("murvel.rules");
  return instance;
}

// ---------------------------------------------------------------- values ---

// The value of a key when it is set: present and truthy.
const Value* set_value(const Dict& d, std::string_view key) {
  const Value* v = d.get(key);
  return v && v->truthy() ? v : nullptr;
}

const Value* first_set(const Dict& d, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const Value* v = set_value(d, k)) return v;
  }
  return nullptr;
}

std::string text_or(const Value* v, std::string_view fallback) {
  return v ? v->to_text() : std::string(fallback);
}

const Dict& empty_dict() {
  static const Dict kEmpty;
  return kEmpty;
}

const Value& empty_list() {
  static const Value kEmpty{List{}};
  return kEmpty;
}

const Dict& as_mapping_or_empty(const Value* v) { return v && v->is_dict() ? v->as_dict() : empty_dict(); }

// ----------------------------------------------------------- enforcement ---

struct DefaultRule {
  std::string_view slug, description, enforcement, pattern;
  std::string_view literal;  // text every match of the pattern contains
};

constexpr DefaultRule kDefaultEnforcementRules[] = {
    {"no-verify",
     "`--no-verify` skips the attestation/rules gate \u2014 confirm this is intentional before bypassing it.", "ask",
     R"(\bgit\b[^;|&]*\s--no-verify\b)", "--no-verify"},
    {"skip-tests",
     "Skipping tests (SKIP_TESTS/SKIP=) bypasses verification \u2014 confirm this is intentional before committing "
     "without a full test run.",
     "ask", R"((?:^|[;&|]\s*|\s)(?:SKIP_TESTS=\S|SKIP=\S+.*\bgit\s+(?:commit|push)\b))", "SKIP"},
};

constexpr std::string_view kCodexAdvisoryPrefix = "Murvel advisory (Codex PreToolUse cannot request confirmation): ";

// Patterns from the cache come from outside: every search is bounded, so a
// pattern that backtracks without end cannot hang the agent's hook.
regex::Flags outside_pattern_flags() {
  regex::Flags flags;
  flags.match_limit = 1000000;
  flags.depth_limit = 10000;
  flags.time_limit = 0.05;
  flags.jit = false;  // each pattern is searched once, in one command line
  return flags;
}

// ----------------------------------------------------------- rules cache ---

// The rules cache for the commands that show or check rules: nothing when the
// file is missing; an unreadable or invalid file is a user-facing error.
std::optional<Value> read_rules_cache_file(const stdfs::path& path) {
  std::error_code ec;
  if (!stdfs::exists(path, ec)) return std::nullopt;
  auto bytes = fs::try_read(path, fs::CONFIG_MAX);
  if (!bytes) throw cli::UserError("Cannot read the rules cache " + path.string());
  try {
    return yaml::load(text::decode_lossy(*bytes));
  } catch (const std::exception& e) {
    throw cli::UserError("The rules cache " + path.string() + " is not valid YAML (" + e.what() +
                         "). Run murvel sync to refresh it.");
  }
}

}  // namespace

// ================================================================ enforcement

namespace {

// An enforcement rule as evaluated: its slug and the values read from it,
// borrowed from the rules cache or the built-in defaults. No pattern: a
// place that holds no rule.
struct EnforcementRow {
  const Value* slug = nullptr;
  const Value* description = nullptr;
  const Value* enforcement = nullptr;
  const Value* pattern = nullptr;
  std::string_view literal;  // known text every match contains (a built-in pattern's)
};

// The built-in defaults as values, made once.
const std::vector<std::array<Value, 4>>& default_values() {
  static const std::vector<std::array<Value, 4>> kValues = [] {
    std::vector<std::array<Value, 4>> out;
    for (const DefaultRule& d : kDefaultEnforcementRules)
      out.push_back({Value(d.slug), Value(d.description), Value(d.enforcement), Value(d.pattern)});
    return out;
  }();
  return kValues;
}

const Value& empty_text() {
  static const Value kEmpty("");
  return kEmpty;
}

// The surviving built-in defaults, then the cache's enforceable process
// rules, in evaluation order; valid while `cache` lives.
std::vector<EnforcementRow> effective_rows(const Value& cache) {
  std::vector<EnforcementRow> rows;
  const auto& values = default_values();
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto& d = values[i];
    rows.push_back({&d[0], &d[1], &d[2], &d[3], kDefaultEnforcementRules[i].literal});
  }
  const Value* process = cache.is_dict() ? cache.get("process") : nullptr;
  if (!process || !process->is_dict()) return rows;
  const std::size_t defaults = rows.size();
  for (const auto& [slug, entry] : process->as_dict()) {
    if (!entry.is_dict()) continue;
    const Dict& e = entry.as_dict();
    // Only a built-in rule can carry the slug already: a section's slugs are
    // unique.
    auto existing = std::find_if(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(defaults),
                                 [&slug = slug](const EnforcementRow& r) { return r.slug && *r.slug == slug; });
    if (existing == rows.begin() + static_cast<std::ptrdiff_t>(defaults)) existing = rows.end();
    const Value* status = e.get("status");
    if (_display::is_inactive_status(text::lower(status ? status->to_text() : "active"))) {
      if (existing != rows.end()) *existing = EnforcementRow{};
      continue;
    }
    const Value* enforcement = set_value(e, "enforcement");
    const Value* pattern = set_value(e, "command_pattern");
    const Value* description = set_value(e, "description");
    if (existing != rows.end()) {
      if (enforcement) existing->enforcement = enforcement;
      if (pattern) *existing = {existing->slug, existing->description, existing->enforcement, pattern, {}};
      if (description) existing->description = description;
      continue;
    }
    if (!enforcement || !pattern) continue;
    rows.push_back({&slug, description ? description : &empty_text(), enforcement, pattern});
  }
  // Built-in rules switched off leave no place behind.
  rows.erase(std::remove_if(rows.begin(), rows.end(), [](const EnforcementRow& r) { return !r.slug; }), rows.end());
  return rows;
}

bool contains_bytes(std::string_view s, std::string_view needle);

// The first row whose pattern is found in the command line, within
// HOOK_PATTERN_BUDGET.
const EnforcementRow* matched_row(std::string_view command, const std::vector<EnforcementRow>& rows) {
  // One budget for every pattern of the call: a hook must answer well within
  // the agent's hook timeout, however many costly patterns the rules hold.
  deadline::Scope budget(HOOK_PATTERN_BUDGET);
  regex::Flags flags = outside_pattern_flags();
  const auto per_pattern = std::chrono::milliseconds(static_cast<long long>(flags.time_limit * 1000));
  std::size_t position = 0;
  for (const EnforcementRow& row : rows) {
    ++position;
    const Value* pattern = row.pattern;
    // A pattern that is no text, does not compile or is too costly for this
    // command is no match; the next rule is tried.
    if (!pattern || !pattern->is_str()) continue;
    // A command without the text every match contains cannot match: no need
    // to compile the pattern.
    if (const std::string_view literal = row.literal.empty() ? _required_literal(pattern->as_str()) : row.literal;
        !literal.empty() && !contains_bytes(command, literal))
      continue;
    // Never 0 once started: a time limit of 0 would mean none.
    const std::chrono::milliseconds limit = deadline::clamp(per_pattern);
    if (limit.count() <= 0) {
      logger().debug("Hook time budget spent: " + std::to_string(rows.size() - position + 1) +
                     " enforcement rules not checked, from " + row.slug->to_text());
      return nullptr;
    }
    flags.time_limit = static_cast<double>(limit.count()) / 1000.0;
    try {
      regex::Regex re(pattern->as_str(), flags);
      if (re.search(command)) return &row;
    } catch (const regex::Error&) {
    } catch (const regex::LimitError&) {
    }
  }
  return nullptr;
}

}  // namespace

Dict _effective_enforcement_rules(const Value& cache) {
  Dict rules;
  for (const EnforcementRow& row : effective_rows(cache)) {
    rules.set(*row.slug, Value(Dict{{"description", *row.description},
                                    {"enforcement", *row.enforcement},
                                    {"command_pattern", *row.pattern}}));
  }
  return rules;
}

namespace {

bool contains_bytes(std::string_view s, std::string_view needle) {
  return needle.empty() || ::memmem(s.data(), s.size(), needle.data(), needle.size()) != nullptr;
}

}  // namespace

std::string_view _required_literal(std::string_view pattern) {
  // Anything that could change how the leading characters read, or make
  // them optional from afar, gives up: inline options and verbs ("(?i)",
  // "(?x)", "(*UTF)"), quoting ("\Q"), POSIX classes (whose brackets this
  // scan does not pair) and an alternative outside every group and class.
  if (pattern.find("(?") != std::string_view::npos || pattern.find("(*") != std::string_view::npos ||
      pattern.find("\\Q") != std::string_view::npos || pattern.find("[:") != std::string_view::npos)
    return {};
  int depth = 0;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;  // the escaped character is never a metacharacter
    } else if (c == '[') {
      // A class ends at the first "]" that is not escaped and not its first
      // member; "|", "(" and ")" inside it are plain.
      std::size_t j = i + 1;
      if (j < pattern.size() && pattern[j] == '^') ++j;
      if (j < pattern.size() && pattern[j] == ']') ++j;
      while (j < pattern.size() && pattern[j] != ']') j += pattern[j] == '\\' ? 2 : 1;
      if (j >= pattern.size()) return {};
      i = j;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return {};
    } else if (c == '|' && depth == 0) {
      return {};
    }
  }
  if (depth != 0) return {};
  // Assertions that match no character may come first: "^", "\b", "\B",
  // "\A", "\G".
  std::size_t start = 0;
  for (;;) {
    if (start < pattern.size() && pattern[start] == '^') {
      ++start;
    } else if (start + 1 < pattern.size() && pattern[start] == '\\' &&
               std::string_view("bBAG").find(pattern[start + 1]) != std::string_view::npos) {
      start += 2;
    } else {
      break;
    }
  }
  std::size_t end = start;
  constexpr std::string_view kMeta = "\\^$.|?*+()[]{}";
  while (end < pattern.size() && static_cast<unsigned char>(pattern[end]) < 0x80 &&
         kMeta.find(pattern[end]) == std::string_view::npos)
    ++end;
  // A quantifier that allows none makes the character before it optional.
  if (end < pattern.size() && end > start && (pattern[end] == '?' || pattern[end] == '*' || pattern[end] == '{'))
    --end;
  if (end - start < 2) return {};
  return pattern.substr(start, end - start);
}

std::optional<std::pair<Value, Dict>> _matched_enforcement_rule(std::string_view command, const Dict& rules) {
  std::vector<EnforcementRow> rows;
  rows.reserve(rules.size());
  for (const auto& [slug, rule] : rules) {
    rows.push_back({&slug, nullptr, nullptr, rule.is_dict() ? set_value(rule.as_dict(), "command_pattern") : nullptr});
  }
  const EnforcementRow* matched = matched_row(command, rows);
  if (!matched) return std::nullopt;
  return std::make_pair(*matched->slug, rules.get(*matched->slug)->as_dict());
}

Dict _render_enforcement_decision(std::string_view decision, std::string_view reason, std::string_view agent) {
  Dict inner{{"hookEventName", Value("PreToolUse")}};
  const agents::table::Agent* row = agents::table::find(agent);
  if (row && row->ask_as_context && decision == "ask") {
    inner.set("additionalContext", Value(std::string(kCodexAdvisoryPrefix) + std::string(reason)));
  } else {
    inner.set("permissionDecision", Value(decision));
    inner.set("permissionDecisionReason", Value(reason));
  }
  return Dict{{"hookSpecificOutput", Value(std::move(inner))}};
}

std::optional<Dict> _enforcement_payload(std::string_view command, const Value& cache, const Dict& local_config,
                                         std::string_view agent) {
  // Only an explicit boolean false switches enforcement off; a `harness`
  // that is no mapping leaves it on.
  const Dict& harness = as_mapping_or_empty(local_config.get("harness"));
  const Value* kill = harness.get("enforcement");
  if (kill && kill->is_bool() && !kill->as_bool()) return std::nullopt;

  const std::vector<EnforcementRow> rows = effective_rows(cache);
  const EnforcementRow* matched = matched_row(command, rows);
  if (!matched) return std::nullopt;
  // The row's values are those of the rule's mapping (the enforcement and
  // description being set ones).
  const Value* kind_value = matched->enforcement;
  std::string kind = text::lower(kind_value ? kind_value->to_text() : "ask");
  if (kind != "ask" && kind != "block") return std::nullopt;
  std::string decision = kind == "block" ? "deny" : "ask";
  const Value* description = matched->description;
  std::string reason = "murvel rule [" + matched->slug->to_text() + "]: " + (description ? description->to_text() : "");
  return _render_enforcement_decision(decision, reason, agent);
}

// An entry without both keys neither adds an enforcement rule nor changes
// one, unless it names a built-in rule; nor does one whose pattern needs
// text the command lacks.
bool _may_enforce(const hook_rules::Entry& entry, std::string_view command) {
  for (const DefaultRule& d : kDefaultEnforcementRules) {
    if (entry.slug_is(d.slug)) return true;
  }
  if (!entry.holds("command_pattern") || !entry.holds("enforcement")) return false;
  const std::optional<std::string_view> pattern = entry.text("command_pattern");
  if (!pattern) return true;
  const std::string_view literal = _required_literal(*pattern);
  return literal.empty() || contains_bytes(command, literal);
}

// ================================================================ phase context

namespace {

// Whether `text` may hold a phase name that is `key`: as written, or when
// `folded`, in any spelling that folds to it. Folding keeps every run of
// characters between the key's "_" together, only changing the case of its
// letters, so the longest such run is looked for regardless of case.
bool mentions_phase(std::string_view text, std::string_view key, bool folded) {
  if (!folded) return contains_bytes(text, key);
  std::string_view longest;
  for (std::size_t start = 0; start <= key.size();) {
    std::size_t end = std::min(key.find('_', start), key.size());
    if (end - start > longest.size()) longest = key.substr(start, end - start);
    start = end + 1;
  }
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto found = std::search(text.begin(), text.end(), longest.begin(), longest.end(),
                           [&](char a, char b) { return lower(a) == lower(b); });
  return found != text.end() || longest.empty();
}

}  // namespace

const std::string_view SESSION_START_CONTEXT_INTRO =
    "murvel is the shared context layer for your engineering agents. It carries\n"
    "architecture, institutional memory, rules, skills, and change history across\n"
    "tools and sessions\u2014so every agent starts informed, stays aligned, and leaves\n"
    "useful knowledge behind.\n"
    "\n"
    "Use `murvel state show`, `murvel rules show`, `murvel memory show`,\n"
    "`murvel skills show`, and `murvel log` for the broader picture.";

List _flatten_cached_rules(const Dict& data, const RuleFilter& keep) {
  List out;
  // A slug is taken once per rule type: the sections read before this one
  // with the same type (a section's own keys are unique).
  std::vector<std::pair<std::string_view, const Dict*>> earlier;
  for (const auto& [key, rule_type] : _display::RULE_SECTION_ORDER) {
    const Value* section = data.get(key);
    if (!section || !section->is_dict()) continue;
    for (const auto& [slug, entry] : section->as_dict()) {
      bool already = false;
      for (const auto& [t, other] : earlier) already = already || (t == rule_type && other->get(slug));
      if (already) continue;
      const Dict& e = as_mapping_or_empty(&entry);
      const Value* status = e.get("status");
      if (_display::is_inactive_status(text::lower(status ? status->to_text() : "active"))) continue;
      const Value* title = set_value(e, "title");
      const Value* description = set_value(e, "description");
      const Value* applies = set_value(e, "applies_at");
      // Left out before its record is built: a hook keeps a few of hundreds.
      if (keep && !keep(rule_type, applies ? *applies : empty_list())) continue;
      // Built key by key: a list of pairs would copy every value twice.
      Dict record;
      record.reserve(4);
      record.emplace_new(Value("name"), title ? *title : slug);
      record.emplace_new(Value("rule_type"), Value(rule_type));
      record.emplace_new(Value("description"), description ? *description : Value(""));
      record.emplace_new(Value("applies_at"), applies ? *applies : Value(List{}));
      out.push_back(Value(std::move(record)));
    }
    earlier.emplace_back(rule_type, &section->as_dict());
  }
  return out;
}

std::string _render_phase_context(const List& rules_for_phase, bool session_start) {
  std::string block;
  if (session_start) {
    block = std::string(SESSION_START_CONTEXT_INTRO);
    if (!rules_for_phase.empty()) block += "\n\nRules that apply now:";
  } else {
    block = "murvel \u2014 rules that apply at this point:";
  }
  std::size_t used = text::length(block);
  for (const Value& record : rules_for_phase) {
    if (!record.is_dict()) throw cli::DamagedData("a phase rule record is not a mapping");
    const Dict& r = record.as_dict();
    const Value* type = set_value(r, "rule_type");
    std::string entry = "\n\n[" + text::upper(type ? type->to_text() : "rule") + "] " +
                        text_or(set_value(r, "name"), "") + "\n" + text_or(set_value(r, "description"), "");
    std::size_t length = text::length(entry);
    if (used + length > PHASE_CONTEXT_MAX_CHARS) {
      block += "\n\n\u2026 more rules omitted \u2014 run `murvel rules show`.";
      break;
    }
    block += entry;
    used += length;
  }
  return block;
}

std::string _rules_context_answer(const std::optional<std::string>& phase, const std::string& event,
                                  const std::string& agent, const std::optional<Dict>& payload_override) {
  stdfs::path root = groundwork::get_repo_root();

  std::optional<std::string> command;
  if (event == "PreToolUse") {
    std::optional<Dict> payload = payload_override ? payload_override : groundwork::read_hook_payload();
    const Dict& p = payload ? *payload : empty_dict();
    const Value* tool_input = set_value(p, "tool_input");
    if (tool_input && !tool_input->is_dict()) throw cli::InvalidInput("tool_input is not a mapping");
    const Value* cmd = tool_input ? tool_input->get("command") : nullptr;
    if (cmd && cmd->is_str()) command = cmd->as_str();
  }

  if (!phase || phase->empty()) {
    if (!command) return {};
    Dict config = groundwork::load_local_config(root);
    // All enforcement reads, and only the rules that may match this command.
    std::optional<Dict> cache = hook_rules::load(
        root, "process", [&](const hook_rules::Entry& entry) { return _may_enforce(entry, *command); });
    std::string normalised = text::lower(text::strip(agent));
    auto answer = _enforcement_payload(*command, cache ? Value(std::move(*cache)) : Value(), config, normalised);
    return answer ? hook_output::answer_line(Value(std::move(*answer))) : std::string();
  }

  bool gate = phases::is_gate_phase(*phase);
  // Checked before the cache is parsed: most shell commands pass a gate row.
  if (gate && (!command || !phases::command_matches_gate(*command, *phase))) return {};
  std::string key = phases::fold_phase(*phase);
  const bool session_start = key == "session_start";
  // The session start and the gates answer with process rules alone, all read
  // from the "process" sections; the session start still answers when only
  // some other section holds a rule.
  const bool process_only = session_start || gate;
  // The phase is looked for where it must be found: as written anywhere in
  // the entry (a quick search), folded in its applies_at.
  hook_rules::EntryFilter may_apply = [&](const hook_rules::Entry& entry) {
    if (!entry.holds("applies_at")) return false;
    return session_start ? mentions_phase(entry.encoded, key, /*folded=*/false)
                         : mentions_phase(entry.encoded_value("applies_at"), key, /*folded=*/true);
  };
  std::optional<Dict> cache =
      process_only ? hook_rules::load(root, "process", may_apply) : hook_rules::load(root);
  if (!cache && session_start) cache = hook_rules::load(root);
  if (!cache) return {};
  auto applies_here = [&](std::string_view rule_type, const Value& applies) {
    if (process_only && rule_type != "process") return false;
    if (!applies.is_list()) return false;
    for (const Value& a : applies.as_list()) {
      if (!a.is_str()) continue;
      // The session start's key is matched as written, the others folded.
      if (session_start ? a.as_str() == key : phases::fold_phase(a.as_str()) == key) return true;
    }
    return false;
  };
  List selected = _flatten_cached_rules(*cache, applies_here);
  if (selected.empty() && !session_start) return {};
  std::string block = _render_phase_context(selected, session_start);
  auto answer = hook_output::render_hook_context(agent, event, block, gate);
  return answer ? hook_output::answer_line(Value(std::move(*answer))) : std::string();
}

// ================================================================ rule records

namespace {

std::string_view section_for_type(std::string_view rule_type) {
  if (rule_type == "principle") return "principles";
  if (rule_type == "process") return "process";
  if (rule_type == "adr") return "adrs";
  if (rule_type == "constraint") return "constraints";
  return "checks";
}

constexpr std::string_view kNotExtras[] = {
    "id",          "owningScope",           "scopeId",          "status",    "metadata",   "ruleType",  "type",
    "name",        "description",           "rationale",        "commandPattern",          "command_pattern",
    "enforcement", "appliesAt",             "applies_at",       "applicableFilePatterns", "applicable_files",
    "checkType",   "check_type"};

bool is_declared_key(const Value& key) {
  if (!key.is_str()) return false;
  for (std::string_view k : kNotExtras) {
    if (k == key.as_str()) return true;
  }
  return false;
}

// "A new list of the value's items": a list is copied, a text gives its
// characters, a mapping its keys; anything else is left for the record's
// validation to refuse.
Value items_of(const Value* v) {
  if (!v) return Value(List{});
  if (v->is_list()) return *v;
  if (v->is_str()) {
    List chars;
    for (char32_t cp : text::code_points(v->as_str())) chars.push_back(Value(text::encode(cp)));
    return Value(std::move(chars));
  }
  if (v->is_dict()) {
    List keys;
    for (const auto& [k, _] : v->as_dict()) keys.push_back(k);
    return Value(std::move(keys));
  }
  return *v;
}

}  // namespace

ws::Record _public_rule(const Dict& raw, std::string_view default_scope, const Value& default_scope_id) {
  std::string rule_type = text_or(first_set(raw, {"ruleType", "type"}), "check");
  std::string name = text_or(first_set(raw, {"name", "slug"}), "");
  std::string slug = text_or(set_value(raw, "slug"), "");
  std::string owning = text_or(first_set(raw, {"owningScope", "source"}), default_scope);
  Value fallback_id = owning == default_scope ? default_scope_id : Value();
  const Value* scope_id = raw.get("scopeId");
  const Value* command_pattern = set_value(raw, "commandPattern");
  const Value* check_type = set_value(raw, "checkType");
  const Value* id = set_value(raw, "id");

  Dict values;
  values.set("id", Value(id ? id->to_text() : owning + ":" + rule_type + ":" + slug));
  values.set("owningScope", Value(owning));
  values.set("scopeId", scope_id ? *scope_id : fallback_id);
  values.set("status", Value(text_or(set_value(raw, "status"), "active")));
  values.set("metadata", Value(Dict{{"slug", Value(slug)}}));
  values.set("ruleType", Value(rule_type));
  values.set("name", Value(name));
  values.set("description", Value(text_or(set_value(raw, "description"), "")));
  values.set("rationale", raw.get_or_none("rationale"));
  values.set("commandPattern", command_pattern ? *command_pattern : raw.get_or_none("command_pattern"));
  values.set("enforcement", raw.get_or_none("enforcement"));
  values.set("appliesAt", items_of(first_set(raw, {"appliesAt", "applies_at"})));
  values.set("applicableFilePatterns", items_of(first_set(raw, {"applicableFilePatterns", "applicable_files"})));
  values.set("checkType", check_type ? *check_type : raw.get_or_none("check_type"));
  for (const auto& [key, value] : raw) {
    if (!is_declared_key(key)) values.set(key, value);
  }
  return ws::RuleItem(std::move(values));
}

std::optional<ws::Record> _public_rule_or_skip(const Dict& raw, std::string_view default_scope,
                                              const Value& default_scope_id, bool warn) {
  try {
    return _public_rule(raw, default_scope, default_scope_id);
  } catch (const ws::ValidationError& e) {
    if (!warn) return std::nullopt;
    const Value* name = first_set(raw, {"slug", "name", "id"});
    output::warning("Skipping rule " + output::escape(name ? text::quoted(name->to_text()) : std::string("without a name")) +
                    ": " + output::escape(text::join(e.problems, "; ")));
    return std::nullopt;
  }
}

std::vector<ws::Record> _flatten_rule_sections(const Dict& data, std::string_view default_scope,
                                               const Value& default_scope_id, bool warn_skipped) {
  std::vector<ws::Record> out;
  for (const auto& [key, rule_type] : _display::RULE_SECTION_ORDER) {
    const Value* section = set_value(data, key);
    if (!section || !section->is_dict()) continue;
    for (const auto& [slug, value] : section->as_dict()) {
      Dict body = value.is_dict() ? value.as_dict() : Dict{{"description", Value(value.to_text())}};
      Dict raw{{"slug", slug}, {"ruleType", Value(rule_type)}};
      for (const auto& [k, v] : body) raw.set(k, v);
      const Value* source = set_value(body, "source");
      std::string scope = source ? source->to_text() : std::string(default_scope);
      const Value* scope_id = body.get("scopeId");
      if (auto rule = _public_rule_or_skip(raw, scope, scope_id ? *scope_id : default_scope_id, warn_skipped))
        out.push_back(std::move(*rule));
    }
  }
  return out;
}

Dict _rules_sections(const std::vector<ws::Record>& items) {
  static constexpr std::string_view kMoved[] = {"id",       "owningScope", "scopeId",     "metadata", "ruleType",
                                                "name",     "description", "status",      "rationale"};
  Dict sections;
  for (const ws::Record& item : items) {
    const Dict& dump = item.dump();
    std::string_view key = section_for_type(dump.get_or_none("ruleType").str_or(""));
    Value* section = sections.get(key);
    if (!section) {
      sections.set(key, Value(Dict{}));
      section = sections.get(key);
    }
    Dict entry{{"title", dump.get_or_none("name")},
               {"description", dump.get_or_none("description")},
               {"status", dump.get_or_none("status")},
               {"rationale", dump.get_or_none("rationale")}};
    for (const auto& [k, v] : dump) {
      bool moved = false;
      for (std::string_view m : kMoved) moved = moved || (k.is_str() && k.as_str() == m);
      if (!moved) entry.set(k, v);
    }
    const Value* metadata = dump.get("metadata");
    const Value* slug = metadata ? metadata->get("slug") : nullptr;
    Value entry_key = slug && slug->truthy() ? *slug : dump.get_or_none("id");
    section->as_dict().set(entry_key, Value(std::move(entry)));
  }
  return sections;
}

// ================================================================ rules check

int _evaluate_constraints(const stdfs::path& repo_root, const Dict& guardrails) {
  process::Options options;
  options.cwd = repo_root.string();
  options.stderr_mode = process::Stderr::Discard;
  std::string diff;
  try {
    auto result = process::run(groundwork::plain_git_diff({"--staged"}), options);
    if (!result.ok()) throw std::runtime_error("git diff failed");
    diff = text::decode_lossy(result.out);
  } catch (const std::exception&) {
    output::error("Failed to get staged diff.");
    throw cli::Exit{1};
  }
  if (text::strip(diff).empty()) {
    output::info("No staged changes to check.");
    return 0;
  }
  std::vector<std::string> changed;
  try {
    auto result = process::run(groundwork::plain_git_diff({"--staged", "--name-only"}), options);
    if (result.ok()) {
      for (const std::string& line : text::split(text::strip(text::decode_lossy(result.out)), "\n")) {
        std::string name = text::strip(line);
        if (!name.empty()) changed.push_back(name);
      }
    }
  } catch (const std::exception&) {
  }

  List rules;
  for (const auto& [slug, entry] : guardrails) {
    const Dict& e = as_mapping_or_empty(&entry);
    Value condition("{}");
    for (const char* key : {"condition", "config", "check_type"}) {
      if (const Value* v = e.get(key)) {
        condition = *v;
        break;
      }
    }
    const Value* description = e.get("description");
    const Value* status = e.get("status");
    rules.push_back(Value(Dict{{"ruleType", Value("constraint")},
                               {"name", slug},
                               {"description", description ? *description : Value("")},
                               {"status", status ? *status : Value("active")},
                               {"invariantCondition", condition}}));
  }
  List results = constraint_judge::evaluate_guardrails(rules, diff, changed, repo_root.string());

  std::vector<const Dict*> passed, failed, unevaluated;
  for (const Value& r : results) {
    const Dict& d = r.as_dict();
    if (d.get_or_none("unevaluated").truthy()) {
      unevaluated.push_back(&d);
    } else if (d.get_or_none("passed").truthy()) {
      passed.push_back(&d);
    } else {
      failed.push_back(&d);
    }
  }
  auto slug_of = [](const Dict* d) { return output::escape(d->get_or_none("slug").to_text()); };
  auto message_of = [](const Dict* d) { return output::escape(d->get_or_none("message").str_or("")); };
  auto is_error = [](const Dict* d) {
    const Value* severity = d->get("severity");
    return severity && severity->is_str() && severity->as_str() == "error";
  };
  const std::string glint(output::GLINT);
  for (const Dict* d : passed) output::success(slug_of(d));
  for (const Dict* d : failed) {
    std::string line = slug_of(d) + " [dim]" + glint + " " + message_of(d) + "[/dim]";
    if (is_error(d)) {
      output::error(line);
    } else {
      output::warning(line);
    }
  }
  for (const Dict* d : unevaluated) {
    output::warning(slug_of(d) + " [dim]" + glint + " unevaluated " + glint + " " + message_of(d) + "[/dim]");
  }
  if (!unevaluated.empty()) {
    output::console().print("  [dim]" + std::to_string(unevaluated.size()) +
                            " unevaluated \u2014 not counted as passed[/dim]");
  }
  if (!failed.empty()) {
    std::size_t errors = 0;
    for (const Dict* d : failed) errors += is_error(d) ? 1 : 0;
    output::console().print();
    if (errors > 0) {
      output::console().print("  [dim]" + std::to_string(errors) + " error(s) " + glint + " " +
                              std::to_string(failed.size() - errors) + " warning(s) " + glint + " " +
                              std::to_string(passed.size()) + " passed[/dim]");
      return 1;
    }
    output::console().print("  [dim]" + std::to_string(failed.size()) + " warning(s) " + glint + " " +
                            std::to_string(passed.size()) + " passed[/dim]");
    return 0;
  }
  if (unevaluated.empty()) {
    output::success("All " + std::to_string(passed.size()) + " constraints passed");
    return 0;
  }
  output::info(std::to_string(passed.size()) + " constraint(s) passed; " + std::to_string(unevaluated.size()) +
               " unevaluated (see above)");
  return 0;
}

void _print_attestation_reminder(const std::vector<_display::SemanticRule>& semantic_rules) {
  if (semantic_rules.empty()) return;
  output::console().print();
  output::warning("These rules need judgment in your attestation (not covered by constraint checks):");
  const std::string glint(output::GLINT);
  for (std::size_t i = 0; i < semantic_rules.size() && i < REMINDER_LIMIT; ++i) {
    const auto& rule = semantic_rules[i];
    std::string suffix;
    if (!rule.label.empty()) suffix = " [dim]" + glint + " " + output::escape(text::slice(rule.label, 0, 60)) + "[/dim]";
    output::console().print("    [dim]\u00b7[/dim] " + output::escape(rule.slug) + " [dim](" +
                            output::escape(rule.rule_type) + ")[/dim]" + suffix);
  }
  if (semantic_rules.size() > REMINDER_LIMIT) {
    output::console().print("    [dim]\u2026 and " + std::to_string(semantic_rules.size() - REMINDER_LIMIT) +
                            " more (murvel rules show)[/dim]");
  }
}

namespace {

int check_command() {
  stdfs::path root = groundwork::get_repo_root();
  Value project = read_rules_cache_file(paths::rules_yaml(root)).value_or(Value());
  if (!project.is_dict()) project = Value(Dict{});
  Dict merged = context_resolution::merge_rule_sections(Value(personal_context::load_personal_rules()), project);
  if (merged.empty()) {
    output::error(
        "No rules cached. Run [bold]murvel sync[/bold] first, or add one with [bold]murvel rules add[/bold].");
    return 1;
  }
  std::vector<_display::SemanticRule> semantic = _display::collect_semantic_rules(Value(merged));
  Dict constraints;
  for (const char* key : {"guardrails", "constraints"}) {
    for (const auto& [slug, entry] : as_mapping_or_empty(merged.get(key))) constraints.set(slug, entry);
  }
  int code = 0;
  if (!constraints.empty()) {
    code = _evaluate_constraints(root, constraints);
  } else {
    output::info("No constraints configured.");
  }
  _print_attestation_reminder(semantic);
  return code;
}

// ================================================================ rules show

const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& category_aliases() {
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kAliases = {
      {"principle", {"principles"}},   {"principles", {"principles"}},
      {"process", {"process"}},        {"adr", {"adrs"}},
      {"adrs", {"adrs"}},              {"check", {"checks", "invariants"}},
      {"checks", {"checks", "invariants"}},
      {"invariant", {"checks", "invariants"}},
      {"invariants", {"checks", "invariants"}},
      {"constraint", {"constraints", "guardrails"}},
      {"constraints", {"constraints", "guardrails"}},
      {"guardrail", {"constraints", "guardrails"}},
      {"guardrails", {"constraints", "guardrails"}},
  };
  return kAliases;
}

// Sections of a source, with `decorate` applied to every mapping entry;
// sections that are not mappings are dropped.
template <class Decorate>
Dict decorate_sections(const Value& sections, Decorate decorate) {
  Dict out;
  if (!sections.is_dict()) return out;
  for (const auto& [key, section] : sections.as_dict()) {
    if (!section.is_dict()) continue;
    Dict entries;
    for (const auto& [slug, entry] : section.as_dict()) {
      if (entry.is_dict()) {
        Dict copy = entry.as_dict();
        decorate(copy);
        entries.set(slug, Value(std::move(copy)));
      } else {
        entries.set(slug, entry);
      }
    }
    out.set(key, Value(std::move(entries)));
  }
  return out;
}

bool project_linked(const Dict& config) {
  const Value* id = config.get("project_id");
  return id && id->truthy();
}

struct AutoRules {
  Dict sections;
  Dict config;
};

std::optional<AutoRules> _legacy_auto_rules(const std::optional<std::string>& rule_id,
                                            const std::optional<std::string>& category, bool quiet) {
  Dict personal = decorate_sections(Value(personal_context::load_personal_rules()),
                                    [](Dict& e) { e.set("source", Value("personal")); });
  Dict project;
  Dict config;
  if (groundwork::find_repo_root()) {
    _display::ProjectCache cache = _display::_load_project_cache();
    config = cache.config;
    if (project_linked(config)) {
      _display::_check_cache(cache.repo_root, cache.cache_dir);
      auto data = read_rules_cache_file(cache.cache_dir / "murvelrules.yaml");
      if (!data) {
        output::error("No rules cached. Run [bold]murvel sync[/bold].");
        throw cli::Exit{1};
      }
      Value project_id = config.get_or_none("project_id");
      project = decorate_sections(*data, [&](Dict& e) {
        if (!e.contains("source")) e.set("source", Value("project"));
        if (!e.contains("scopeId")) e.set("scopeId", project_id);
      });
    } else if (std::optional<Dict> cached = hook_rules::load_cache(cache.repo_root); cached && !cached->empty()) {
      // No linked project, but a rules cache: the hooks enforce its rules
      // (merged with the personal ones), so they are listed too.
      project = decorate_sections(Value(std::move(*cached)), [](Dict& e) {
        if (!e.contains("source")) e.set("source", Value("project"));
      });
    } else if (auto local = _display::_get_local_path(config, "local_rules_path"); local && personal.empty()) {
      if (quiet) return std::nullopt;
      if (rule_id) {
        output::info("'rules show " + output::escape(*rule_id) + "' requires a synced project with declarative rules.");
        output::info("Showing local rules docs instead.\n");
      } else if (category) {
        output::info("Category filtering (-c " + output::escape(*category) +
                     ") requires a remote project with declarative rules.");
        output::info("Showing local rules docs instead.\n");
      }
      _display::_print_local_docs(*local);
      return std::nullopt;
    }
  }
  Dict merged = context_resolution::merge_rule_sections(Value(personal), Value(project));
  if (merged.empty() && !project_linked(config)) {
    if (quiet) return std::nullopt;
    if (!personal.empty()) {
      output::info("No rules yet. Add one: [bold]murvel rules add -n \"...\" -d \"...\"[/bold]");
    } else {
      _display::_no_docs_configured("rules", "local_rules_path");
    }
    return std::nullopt;
  }
  return AutoRules{std::move(merged), std::move(config)};
}

void _show_single_rule(const Dict& data, const std::string& rule_id) {
  for (const auto& [key, rule_type] : _display::RULE_SECTION_ORDER) {
    const Dict& section = as_mapping_or_empty(data.get(key));
    if (const Value* entry = section.get(rule_id)) {
      output::section_display("Rule: " + rule_id, _display::_render_rule_detail(rule_type, rule_id, *entry),
                              {.markup = true});
      return;
    }
  }
  output::error("Rule not found: " + output::escape(text::quoted(rule_id)));
  output::info("Run [bold]murvel rules show[/bold] to list available rules.");
  throw cli::Exit{1};
}

void _show_category(const Dict& data, const std::string& category) {
  std::string lowered = text::lower(category);
  const std::vector<std::string_view>* sections = nullptr;
  for (const auto& [alias, list] : category_aliases()) {
    if (alias == lowered) sections = &list;
  }
  if (!sections) {
    output::error("Unknown category: " + output::escape(category));
    output::info("Available categories: principle, process, adr, check, constraint");
    throw cli::Exit{1};
  }
  Dict combined;
  for (std::string_view key : *sections) {
    for (const auto& [slug, entry] : as_mapping_or_empty(data.get(key))) combined.set(slug, entry);
  }
  std::string body =
      _display::_format_declarative_rules(Value(Dict{{(*sections)[0], Value(std::move(combined))}}));
  if (text::strip(body) == "No rules defined.") {
    output::info("No " + output::escape(category) + " rules defined.");
    return;
  }
  output::section_display("Rules: " + category, body, {.markup = true});
}

std::optional<std::string> opt_value(const cli::Context& ctx, std::string_view name) { return ctx.args.value(name); }

std::optional<long long> opt_int(const cli::Context& ctx, std::string_view name) {
  auto v = ctx.args.integer(name);
  return v ? std::optional<long long>(*v) : std::nullopt;
}

Value scope_id_value(const context_realm::ContextTarget& t) { return t.scope_id; }

int show_command(const cli::Context& ctx) {
  auto rule_id = opt_value(ctx, "rule_id");
  auto category = opt_value(ctx, "category");
  auto status = opt_value(ctx, "status");
  std::string scope = ctx.args.str("scope", "auto");
  bool local = ctx.args.flag("local");
  bool as_json = ctx.args.flag("as_json");
  if (rule_id && category) throw cli::UsageError("Cannot combine a rule id with --category.");

  bool unqualified = scope == "auto" && !local;
  std::vector<ws::Record> items;
  Dict data;
  bool linked = false;
  if (unqualified) {
    auto resolved = _legacy_auto_rules(rule_id, category, as_json);
    if (!resolved) {
      if (as_json) ws::emit(ws::RulesData(Dict{{"rules", Value(List{})}}));
      return 0;
    }
    data = std::move(resolved->sections);
    linked = project_linked(resolved->config);
    Value project_id = resolved->config.get_or_none("project_id");
    // The human view shows the cached sections as stored; only the JSON list
    // leaves a malformed rule out, and says so.
    items = _flatten_rule_sections(data, linked ? "project" : "personal", project_id, as_json);
    if (as_json && linked) {
      std::erase_if(items, [](const ws::Record& r) { return r.dump().get_or_none("owningScope").str_or("") == "personal"; });
    }
  } else {
    context_realm::ContextTarget target =
        context_realm::resolve_context_target(scope, {.local = local, .team_id = opt_int(ctx, "team_id"),
                                                      .system_id = opt_int(ctx, "system_id")});
    List raw;
    if (target.scope == "personal") {
      raw = personal_context::personal_rules_as_list();
    } else {
      Value answer = http_client::fetch_scoped_rules(target.scope, target.scope_id, target.api_key.value_or(""),
                                                     target.api_url, category, status);
      if (answer.is_dict()) {
        const Value* list = answer.get("rules");
        if (list && list->is_list()) raw = list->as_list();
      }
    }
    for (const Value& r : raw) {
      if (!r.is_dict()) continue;
      if (auto rule = _public_rule_or_skip(r.as_dict(), target.scope, scope_id_value(target)))
        items.push_back(std::move(*rule));
    }
    data = _rules_sections(items);
  }

  auto field = [](const ws::Record& r, std::string_view key) { return r.dump().get_or_none(key); };
  if (status) {
    std::erase_if(items, [&](const ws::Record& r) { return field(r, "status").str_or("\x01") != *status; });
  }
  if (category && !unqualified) {
    std::erase_if(items, [&](const ws::Record& r) { return field(r, "ruleType").str_or("\x01") != *category; });
  }
  if (rule_id) {
    std::erase_if(items, [&](const ws::Record& r) {
      const Value metadata = field(r, "metadata");
      const Value* slug = metadata.get("slug");
      return field(r, "id").str_or("\x01") != *rule_id && !(slug && slug->str_or("\x01") == *rule_id);
    });
  }

  if (as_json) {
    List list;
    for (const ws::Record& r : items) list.push_back(r.to_value());
    ws::emit(ws::RulesData(Dict{{"rules", Value(std::move(list))}}));
    return 0;
  }
  if (rule_id) {
    _show_single_rule(data, *rule_id);
  } else if (!items.empty() && category) {
    _show_category(data, *category);
  } else if (!items.empty() || (unqualified && linked)) {
    output::section_display("Project Rules", _display::_format_declarative_rules(Value(data)), {.markup = true});
  } else {
    output::info("No rules found.");
  }
  return 0;
}

// ================================================================ rules add

void notice(bool as_json, const std::string& text, void (*human)(std::string_view)) {
  if (as_json) {
    cli::echo(text, true);
  } else {
    human(text);
  }
}

int add_command(const cli::Context& ctx) {
  std::string rule_type = ctx.args.str("rule_type", "check");
  std::string name = ctx.args.str("name");
  std::string description = ctx.args.str("description");
  auto rationale = opt_value(ctx, "rationale");
  std::string status = ctx.args.str("status", "active");
  auto command_pattern = opt_value(ctx, "command_pattern");
  auto enforcement = opt_value(ctx, "enforcement");
  const std::vector<std::string>& applies_at = ctx.args.list("applies_at");
  bool force = ctx.args.flag("force");
  bool as_json = ctx.args.flag("as_json");

  context_realm::ContextTarget target = context_realm::resolve_context_target(
      ctx.args.str("scope", "auto"),
      {.local = ctx.args.flag("local"), .team_id = opt_int(ctx, "team_id"), .system_id = opt_int(ctx, "system_id")});

  if (rule_type == "constraint") {
    notice(as_json,
           "constraint rules need an evaluable config (check_type + params) to be checked by murvel rules check "
           "\u2014 this one will show as unevaluated until configured (e.g. edit it in murvelrules.yaml).",
           output::warning);
  }

  personal_context::NewRule rule{rule_type, name,  description,     rationale,  status,
                                 force,     command_pattern, enforcement, applies_at};
  if (target.hosted() && !as_json) output::info("Creating " + output::escape(rule_type) + ": " + output::escape(name));
  SavedRule saved;
  try {
    saved = save_rule(target, rule);
  } catch (const context_realm::WriteRefused& e) {
    notice(as_json, as_json ? e.what() : output::escape(e.what()), output::error);
    return 1;
  }
  if (target.fell_back_to_local()) {
    notice(as_json,
           "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to the project.",
           output::warning);
  }
  if (as_json) {
    ws::emit(ws::ContextMutationData(
        Dict{{"primitive", Value("rule")}, {"operation", Value(saved.operation)}, {"item", saved.item}}));
  } else if (saved.slug) {
    output::success("Rule saved: " + output::escape(name) + " [dim](" + output::escape(*saved.slug) + ")[/dim]");
    output::console().print("  [dim]saved to your personal (local) context \u2014 " +
                            output::escape(personal_context::rules_file().string()) + "[/dim]");
  } else {
    output::success("Rule created: " + output::escape(name));
    output::console().print("  [dim]murvel sync to update your local cache[/dim]");
  }
  return 0;
}

}  // namespace

SavedRule save_rule(const context_realm::ContextTarget& target, const personal_context::NewRule& rule) {
  // A rule that looks enforced but never can be is refused before anything
  // is written: the hooks would let every command through.
  if (auto problem = hook_rules::enforcement_problem(rule.rule_type, rule.command_pattern, rule.enforcement))
    throw context_realm::WriteRefused("Rule not saved: " + *problem);
  SavedRule saved;
  if (target.scope == "personal") {
    std::string candidate = personal_context::slugify_rule_name(rule.name);
    bool existed = false;
    try {
      for (const Value& r : personal_context::personal_rules_as_list()) {
        if (r.get("ruleType") && *r.get("ruleType") == Value(rule.rule_type) && r.get("slug") &&
            *r.get("slug") == Value(candidate)) {
          existed = true;
          break;
        }
      }
      saved.slug = personal_context::add_personal_rule(rule);
      hook_rules::refresh_quietly(std::nullopt);
    } catch (const personal_context::PersonalContextError& e) {
      throw context_realm::WriteRefused(e.what());
    }
    List phases;
    for (const auto& p : rule.applies_at) phases.push_back(Value(p));
    auto opt = [](const std::optional<std::string>& v) { return v ? Value(*v) : Value(); };
    Dict raw{{"slug", Value(*saved.slug)},
             {"ruleType", Value(rule.rule_type)},
             {"name", Value(rule.name)},
             {"description", Value(rule.description)},
             {"rationale", opt(rule.rationale)},
             {"status", Value(rule.status)},
             {"commandPattern", opt(rule.command_pattern)},
             {"enforcement", opt(rule.enforcement)},
             {"appliesAt", Value(std::move(phases))}};
    saved.operation = existed ? "updated" : "created";
    saved.item = _public_rule(raw, "personal", Value()).to_value();
    return saved;
  }

  Dict rule_data{{"ruleType", Value(rule.rule_type)},
                 {"name", Value(rule.name)},
                 {"description", Value(rule.description)},
                 {"status", Value(rule.status)}};
  if (rule.rationale && !rule.rationale->empty()) rule_data.set("rationale", Value(*rule.rationale));
  if (rule.command_pattern && !rule.command_pattern->empty())
    rule_data.set("commandPattern", Value(*rule.command_pattern));
  if (rule.enforcement) rule_data.set("enforcement", Value(*rule.enforcement));
  if (!rule.applies_at.empty()) {
    List phases;
    for (const auto& p : rule.applies_at) phases.push_back(Value(p));
    rule_data.set("appliesAt", Value(std::move(phases)));
  }
  try {
    if (rule.force) rule_data.set("force", Value(true));
    Dict answer = http_client::write_scoped_rule(target.scope, target.scope_id, target.api_key.value_or(""),
                                                 target.api_url, Value(rule_data));
    const Value* operation = answer.get("operation");
    saved.operation = operation && operation->truthy() ? operation->to_text() : "created";
    saved.item = _public_rule(answer, target.scope, target.scope_id).to_value();
  } catch (const std::runtime_error& e) {
    throw context_realm::WriteRefused(std::string("Failed to create rule: ") + e.what());
  } catch (const ws::ValidationError& e) {
    throw context_realm::WriteRefused(std::string("Failed to create rule: ") + e.what());
  }
  return saved;
}

namespace {

// ================================================================ commands

// The group's help: the examples block is printed as written, its comments
// aligned two columns after the longest command.
std::string group_help() {
  static constexpr std::pair<std::string_view, std::string_view> kExamples[] = {
      {"murvel rules show", "# List rule categories with counts"},
      {"murvel rules show local-first-architecture", "# Full body of one rule"},
      {"murvel rules show -c adr", "# Show only ADRs"},
      {"murvel rules check", "# Evaluate constraints against staged changes"},
      {"murvel rules add -n \"No ORM\" -d \"Use raw SQL queries\"", ""},
  };
  std::size_t width = 0;
  for (const auto& [command, comment] : kExamples) width = std::max(width, command.size());
  std::string help = "View and manage project rules.\n\n\b\nExamples:";
  for (const auto& [command, comment] : kExamples) {
    help += "\n  " + std::string(command);
    if (!comment.empty()) help += std::string(width + 2 - command.size(), ' ') + std::string(comment);
  }
  return help;
}

constexpr const char* kContextHelp =
    "Evaluate the project's rules at a hook moment (read-only).\n"
    "\n"
    "The single command agent hooks call. Reads the offline murvelrules.yaml\n"
    "cache and responds in the agent's native shape:\n"
    "\n"
    "- Rules with `enforcement: ask|block` + `command_pattern` are evaluated\n"
    "  against the tool command from stdin and rendered in the agent's native\n"
    "  enforcement shape. Codex receives advisory context for unsupported asks.\n"
    "- Otherwise, phase-relevant rules are injected as context (`--phase`).\n"
    "  Derived gates carry process rules only; SessionStart carries only its\n"
    "  explicitly scoped process rules plus the compact Murvel context summary.\n"
    "  Omitting `--phase` makes the invocation enforcement-only.\n"
    "\n"
    "Fail-open: any error prints nothing and exits 0, so it can never block or\n"
    "break the agent. `harness.enforcement: false` disables enforcement (injection\n"
    "continues). NOTE: a rename to `rules process` is planned (better semantics\n"
    "now that this evaluates, not just injects) but deferred to its own release\n"
    "to keep installed-hook migration risk out of this change.";

std::vector<std::string> realm_choices() {
  return {context_realm::CONTEXT_REALMS.begin(), context_realm::CONTEXT_REALMS.end()};
}

cli::Command context_command() {
  return cli::command("context", kContextHelp)
      .option(cli::Option({"--phase"}).help(
          "SDLC phase to inject rules for (e.g. session_start, pre_commit). Omit for enforcement-only evaluation."))
      .option(cli::Option({"--event"}).default_("SessionStart").help("Agent hook event name for the payload."))
      .option(cli::Option({"--agent"})
                  .default_("claude-code")
                  .help("Agent whose native payload shape to emit (claude-code, codex-cli, gemini-cli, cursor)."))
      .run([](cli::Context& ctx) {
        // The agent may stop reading: a closed pipe must not kill the hook.
        std::signal(SIGPIPE, SIG_IGN);
        try {
          std::string line = _rules_context_answer(ctx.args.value("phase"), ctx.args.str("event"),
                                                   ctx.args.str("agent"));
          if (!line.empty()) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
          }
        } catch (...) {
          // Fail open: nothing printed, nothing logged, exit 0.
        }
        return 0;
      });
}

cli::Command show_command_spec() {
  return cli::command("show",
                      "Display project rules from the local cache.\n"
                      "\n"
                      "\b\n"
                      "With no arguments, lists rule categories with counts.\n"
                      "Pass a rule id to show the full body of a single rule.\n"
                      "Use -c to filter to a single category.\n"
                      "\n"
                      "\b\n"
                      "Examples:\n"
                      "  murvel rules show\n"
                      "  murvel rules show local-first-architecture\n"
                      "  murvel rules show -c adr")
      .argument(cli::Argument("rule_id").optional())
      .option(cli::Option({"--category", "-c"}).help("Filter to a specific category (principle, adr, check, constraint)"))
      .option(cli::Option({"--scope"}).choices(realm_choices()).default_("auto").show_default_value())
      .option(cli::Option({"--team-id"}).integer())
      .option(cli::Option({"--system-id"}).integer())
      .option(cli::flag("--local", "Alias for --scope personal."))
      .option(cli::Option({"--status"}))
      .option(cli::Option({"--json", "as_json"}).flag())
      .run([](cli::Context& ctx) { return show_command(ctx); });
}

cli::Command add_command_spec() {
  return cli::command("add",
                      "Add a rule.\n"
                      "\n"
                      "Signed into a project \u2192 the rule is created on the platform. Otherwise (or\n"
                      "with --local) it's written to your personal (local) context and picked up by\n"
                      "every agent in any workspace.")
      .option(cli::Option({"--type", "-t", "rule_type"})
                  .choices({"principle", "adr", "check", "constraint", "process"})
                  .default_("check")
                  .help("Rule type (default: check)"))
      .option(cli::Option({"--name", "-n"}).required().help("Rule name"))
      .option(cli::Option({"--description", "-d"}).required().help("Rule description"))
      .option(cli::Option({"--rationale"}).help("Why this rule exists"))
      .option(cli::Option({"--status"}).default_("active").help("Rule status (default: active)"))
      .option(cli::Option({"--command-pattern"}).help("Process-rule command regex."))
      .option(cli::Option({"--enforcement"}).choices({"inject", "ask", "block"}))
      .option(cli::Option({"--applies-at"}).multiple().help("Lifecycle phase where the rule applies."))
      .option(cli::flag("--force", "Overwrite an existing personal rule with the same slug (local mode)"))
      .option(cli::flag("--local", "Force a write to your personal (local) context, even if signed in."))
      .option(cli::Option({"--scope"}).choices(realm_choices()).default_("auto").show_default_value())
      .option(cli::Option({"--team-id"}).integer())
      .option(cli::Option({"--system-id"}).integer())
      .option(cli::Option({"--json", "as_json"}).flag())
      .run([](cli::Context& ctx) { return add_command(ctx); });
}

cli::Command check_command_spec() {
  return cli::command("check",
                      "Evaluate rules against staged changes (local, no network).\n"
                      "\n"
                      "Constraints are deterministic and verified automatically. Principles, ADRs,\n"
                      "and checks require judgment, so they are surfaced as a reminder to attest \u2014\n"
                      "a clean (or empty) constraint result does not cover them.")
      .run([](cli::Context&) { return check_command(); });
}

}  // namespace

cli::Command build_rules_group() {
  return cli::group("rules", group_help())
      .add(context_command())
      .add(show_command_spec())
      .add(add_command_spec())
      .add(check_command_spec());
}

}  // namespace murvel::policy_cli
