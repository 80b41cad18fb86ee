// What a hook answers from the rules: the permission answer for a shell
// command (the built-in guards and the cache's enforced process rules) and the
// rule context of a phase.
#include <string.h>

#include <algorithm>
#include <array>

#include "murvel/agents/table.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/regex.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/cache_views.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/hook_output.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/context_cache.hpp"
#include "murvel/services/context_resolution.hpp"
#include "murvel/services/hook_rules.hpp"
#include "murvel/services/phases.hpp"
#include "murvel/services/ungated_commit.hpp"

namespace murvel::hook_rules {

namespace {

const log::Logger& logger() {
  static const log::Logger instance("murvel.services.hook_rules_answers");
  return instance;
}

// ---------------------------------------------------------------- values ---

// The value of a key when it is set: present and truthy.
const Value* set_value(const Dict& d, std::string_view key) {
  const Value* v = d.get(key);
  return v && v->truthy() ? v : nullptr;
}

std::string text_or(const Value* v, std::string_view fallback) { return v ? v->to_text() : std::string(fallback); }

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
// pattern that backtracks without end cannot hang the agent's hook. The time
// is processor time: the same command gets the same answer on a busy machine.
constexpr regex::Limits OUTSIDE_PATTERN_LIMITS{
    .match = 1000000, .depth = 10000, .seconds = 0.05, .time = regex::Time::Processor};
// Each pattern is searched once, in one command line: compiling it for the
// JIT would cost more than the search.
constexpr regex::Flags OUTSIDE_PATTERN_FLAGS{.jit = false};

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
    if (cache_views::is_inactive_status(text::lower(status ? status->to_text() : "active"))) {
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

// Whether the row answers when its pattern is found: its kind is "ask" or
// "block" (none is "ask"); any other kind answers nothing.
bool answers(const EnforcementRow& row) {
  const std::string kind = text::lower(row.enforcement ? row.enforcement->to_text() : "ask");
  return kind == "ask" || kind == "block";
}

// The row a command meets, and whether its pattern was found or could not be
// checked to the end.
struct Met {
  const EnforcementRow* row = nullptr;
  std::optional<std::string> unchecked;  // why the check did not end; none when found
};

std::function<double()>& pattern_clock_override() {
  static std::function<double()> clock;
  return clock;
}

// Seconds of processor time, which HOOK_PATTERN_BUDGET counts.
double pattern_clock() {
  const std::function<double()>& fake = pattern_clock_override();
  return fake ? fake() : clock::thread_processor_time();
}

// The first row whose pattern is found in the command line. What a pattern
// may cost is bounded by the work it does: its search by the match and depth
// limits and by processor time, all the patterns of the call together by
// HOOK_PATTERN_BUDGET of processor time, so a busy machine that keeps the
// hook waiting never changes the answer. A row whose pattern could not be
// checked to the end (it hit a limit, or the budget was spent before it)
// counts as found when the row answers, with the reason why: a rule that
// blocks never lets a command through because its check could not end. A
// row that would answer nothing is passed over then, so that it silences no
// later rule.
Met met_row(std::string_view command, const std::vector<EnforcementRow>& rows) {
  const double started = pattern_clock();
  const double budget = std::chrono::duration<double>(HOOK_PATTERN_BUDGET).count();
  auto unchecked = [](const EnforcementRow& row, std::string why) {
    logger().warning("murvel rule [" + row.slug->to_text() + "] applied without its check ending: " + why);
    return Met{&row, std::move(why)};
  };
  for (const EnforcementRow& row : rows) {
    const Value* pattern = row.pattern;
    // A pattern that is no text or does not compile is no match; the next
    // rule is tried.
    if (!pattern || !pattern->is_str()) continue;
    // A command without the text every match contains cannot match: no need
    // to compile the pattern.
    if (const std::string_view literal = row.literal.empty() ? required_literal(pattern->as_str()) : row.literal;
        !literal.empty() && !contains_bytes(command, literal))
      continue;
    const double left = budget - (pattern_clock() - started);
    try {
      regex::Limits limits = OUTSIDE_PATTERN_LIMITS;
      limits.seconds = std::min(limits.seconds, left);
      const regex::Regex re = regex::bounded(pattern->as_str(), limits, OUTSIDE_PATTERN_FLAGS);
      if (left <= 0) {
        if (answers(row))
          return unchecked(row, "the processor time murvel gives the rules of one command was spent before this rule");
        continue;
      }
      if (re.found(command)) return Met{&row, std::nullopt};
    } catch (const regex::Error&) {
    } catch (const regex::LimitError&) {
      if (answers(row)) return unchecked(row, "its pattern is too costly to search in this command");
    }
  }
  return {};
}

}  // namespace

bool is_builtin_enforcement_rule(std::string_view slug) {
  for (const DefaultRule& d : kDefaultEnforcementRules)
    if (d.slug == slug) return true;
  return false;
}

void set_pattern_clock_for_testing(std::function<double()> clock) { pattern_clock_override() = std::move(clock); }

Dict effective_enforcement_rules(const Value& cache) {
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

std::string_view required_literal(std::string_view pattern) {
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
  if (end < pattern.size() && end > start && (pattern[end] == '?' || pattern[end] == '*' || pattern[end] == '{')) --end;
  if (end - start < 2) return {};
  return pattern.substr(start, end - start);
}

std::optional<std::pair<Value, Dict>> matched_enforcement_rule(std::string_view command, const Dict& rules) {
  std::vector<EnforcementRow> rows;
  rows.reserve(rules.size());
  for (const auto& [slug, rule] : rules) {
    const Dict& r = as_mapping_or_empty(&rule);
    rows.push_back({&slug, nullptr, set_value(r, "enforcement"), set_value(r, "command_pattern")});
  }
  const EnforcementRow* matched = met_row(command, rows).row;
  if (!matched) return std::nullopt;
  return std::make_pair(*matched->slug, rules.get(*matched->slug)->as_dict());
}

Dict render_enforcement_decision(std::string_view decision, std::string_view reason, std::string_view agent) {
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

std::optional<Dict> enforcement_payload(std::string_view command, const Value& cache, const Dict& local_config,
                                        std::string_view agent) {
  // Only an explicit boolean false switches enforcement off; a `harness`
  // that is no mapping leaves it on.
  const Dict& harness = as_mapping_or_empty(local_config.get("harness"));
  const Value* kill = harness.get("enforcement");
  if (kill && kill->is_bool() && !kill->as_bool()) return std::nullopt;

  const std::vector<EnforcementRow> rows = effective_rows(cache);
  const Met met = met_row(command, rows);
  const EnforcementRow* matched = met.row;
  if (!matched) return std::nullopt;
  // The row's values are those of the rule's mapping (the enforcement and
  // description being set ones).
  const Value* kind_value = matched->enforcement;
  std::string kind = text::lower(kind_value ? kind_value->to_text() : "ask");
  if (kind != "ask" && kind != "block") return std::nullopt;
  std::string decision = kind == "block" ? "deny" : "ask";
  const Value* description = matched->description;
  std::string reason = "murvel rule [" + matched->slug->to_text() + "]: " + (description ? description->to_text() : "");
  if (met.unchecked) {
    reason += std::string(reason.back() == ' ' ? "" : " ") + "(The command could not be checked against this rule to " +
              "the end: " + *met.unchecked + "; the rule applies as if it matched.)";
  }
  return render_enforcement_decision(decision, reason, agent);
}

// An entry without both keys neither adds an enforcement rule nor changes
// one, unless it names a built-in rule; nor does one whose pattern needs
// text the command lacks.
bool may_enforce(const Entry& entry, std::string_view command) {
  for (const DefaultRule& d : kDefaultEnforcementRules) {
    if (entry.slug_is(d.slug)) return true;
  }
  if (!entry.holds("command_pattern") || !entry.holds("enforcement")) return false;
  const std::optional<std::string_view> pattern = entry.text("command_pattern");
  if (!pattern) return true;
  const std::string_view literal = required_literal(*pattern);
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

List flatten_cached_rules(const Dict& data, const RuleFilter& keep) {
  List out;
  // A slug is taken once per rule type: the sections read before this one
  // with the same type (a section's own keys are unique).
  std::vector<std::pair<std::string_view, const Dict*>> earlier;
  for (const auto& [key, rule_type] : cache_views::RULE_SECTION_ORDER) {
    const Value* section = data.get(key);
    if (!section || !section->is_dict()) continue;
    for (const auto& [slug, entry] : section->as_dict()) {
      bool already = false;
      for (const auto& [t, other] : earlier) already = already || (t == rule_type && other->get(slug));
      if (already) continue;
      const Dict& e = as_mapping_or_empty(&entry);
      const Value* status = e.get("status");
      if (cache_views::is_inactive_status(text::lower(status ? status->to_text() : "active"))) continue;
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

std::string render_phase_context(const List& rules_for_phase, bool session_start) {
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

namespace {

// The shell command the agent is about to run: the text under the payload's
// tool_input, read (from stdin without a payload given) only at PreToolUse.
std::optional<std::string> hook_command(const std::string& event, const std::optional<Dict>& payload_override) {
  if (event != "PreToolUse") return std::nullopt;
  std::optional<Dict> payload = payload_override ? payload_override : repository::read_hook_payload();
  const Dict& p = payload ? *payload : empty_dict();
  const Value* tool_input = set_value(p, "tool_input");
  if (tool_input && !tool_input->is_dict()) throw cli::InvalidInput("tool_input is not a mapping");
  const Value* cmd = tool_input ? tool_input->get("command") : nullptr;
  if (cmd && cmd->is_str()) return cmd->as_str();
  return std::nullopt;
}

// Enforcement mode: the permission answer line for `command`, or nothing.
std::string enforcement_answer(const stdfs::path& root, const std::string& command, const std::string& agent) {
  Dict config = repository::load_local_config(root);
  // All enforcement reads, and only the rules that may match this command;
  // the rules of a cache that holds another project's context are not
  // enforced here (the personal rules and the built-in ones still are).
  std::optional<Dict> cache =
      load(cache_view::Door(root, config), "process", [&](const Entry& entry) { return may_enforce(entry, command); });
  std::string normalised = text::lower(text::strip(agent));
  auto answer = enforcement_payload(command, cache ? Value(std::move(*cache)) : Value(), config, normalised);
  return answer ? hook_output::answer_line(Value(std::move(*answer))) : std::string();
}

}  // namespace

std::string context_answer(const std::optional<std::string>& phase, const std::string& event, const std::string& agent,
                           const std::optional<Dict>& payload_override) {
  stdfs::path root = repository::get_repo_root();
  const std::optional<std::string> command = hook_command(event, payload_override);
  if (!phase || phase->empty()) return command ? enforcement_answer(root, *command, agent) : std::string();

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
  EntryFilter may_apply = [&](const Entry& entry) {
    if (!entry.holds("applies_at")) return false;
    return session_start ? mentions_phase(entry.encoded, key, /*folded=*/false)
                         : mentions_phase(entry.encoded_value("applies_at"), key, /*folded=*/true);
  };
  // Read only past the gate's test above: a cache that holds another
  // project's context injects nothing of it.
  const cache_view::Door door = cache_view::Door::open(root);
  std::optional<Dict> cache = process_only ? load(door, "process", may_apply) : load(door);
  if (!cache && session_start) cache = load(door);
  // An agent's start is told first when murvel's blocks are gone from the
  // git hooks (a hook manager's install rewrote them): its commits would go
  // in ungated.
  std::optional<std::string> gone = session_start ? installer::gone_blocks_line(root) : std::nullopt;
  // So is each commit made in the repository that no step of murvel's took.
  if (session_start)
    for (const std::string& line : ungated_commit::made_past_steps_lines(commit_facts::CommitFacts::of(root)))
      gone = gone ? *gone + "\n" + line : line;
  if (!cache && !gone) return {};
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
  List selected = cache ? flatten_cached_rules(*cache, applies_here) : List();
  if (selected.empty() && !session_start) return {};
  std::string block = render_phase_context(selected, session_start);
  if (gone) block = *gone + "\n\n" + block;
  auto answer = hook_output::render_hook_context(agent, event, block, gate);
  return answer ? hook_output::answer_line(Value(std::move(*answer))) : std::string();
}

}  // namespace murvel::hook_rules
