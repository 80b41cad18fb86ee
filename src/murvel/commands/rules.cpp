/*
 * Shows, adds and checks project rules, and answers agent hooks at their lifecycle moments.
 * Showing and checking merge the user's personal rules with the repository's cached ones, which
 * are opened through a cache door so that another project's cache counts as none; an explicit
 * scope bypasses that merge and reads the personal store or the hosted service. Checking turns the
 * merged constraints into judge input for the staged diff and lets only failures of error severity
 * fail the command. User-facing failures leave through a return status or cli::Exit, whereas the
 * hook command swallows every exception and returns 0.
 */
#include "murvel/commands/rules.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/display/cache_views.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/personal_context.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/protocol/http_client.hpp"
#include "murvel/services/cache_view.hpp"
#include "murvel/services/constraint_judge.hpp"
#include "murvel/services/context_realm.hpp"
#include "murvel/services/context_resolution.hpp"
#include "murvel/services/hook_rules.hpp"
#include "murvel/services/rule_service.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::rules {

namespace stdfs = std::filesystem;

namespace {

// The static object lets as_mapping_or_empty return a reference even when there is no mapping,
// without pointing at a dead temporary.
const Dict& empty_dict() {
  static const Dict kEmpty;
  return kEmpty;
}

// The result refers into the value behind the pointer, so that value has to outlive it. The loops
// in this code keep the owning Dict in a local variable for that reason.
const Dict& as_mapping_or_empty(const Value* v) { return v && v->is_dict() ? v->as_dict() : empty_dict(); }

// The rules cache for the commands that show or check rules: nothing when the
// file is missing; an unreadable or invalid file is a user-facing error.
// The configured project's rules cache through the cache door: none for a
// missing file or another project's cache; a damaged file ends the command
// naming it.
std::optional<Value> read_rules_cache(const cache_view::Door& door) {
  cache_view::Read read = door.yaml(paths::RULES_NAME);
  // Damage is tested before absence, so a broken cache ends the command and is not mistaken for
  // one that was never synced.
  if (read.damaged()) read.raise();
  if (read.none()) return std::nullopt;
  return std::move(read.value);
}

}  // namespace

// ================================================================ rules check

namespace {

// The constraint lines and summary for the staged changes; returns the exit
// code. Prints "Failed to get staged diff." and throws cli::Exit{1} when git
// cannot give the staged diff.
int evaluate_constraints(const stdfs::path& repo_root, const Dict& guardrails) {
  process::Options options;
  options.cwd = repo_root.string();
  // Git's own error text is dropped; the user sees the single message from the catch block
  // instead.
  options.stderr_mode = process::Stderr::Discard;
  std::string diff;
  // Throwing on a failed status sends both cases, git not running and git returning an error,
  // through the same handler. Going on without a diff would look like a clean result.
  try {
    auto result = process::run(repository::plain_git_diff({"--staged"}), options);
    if (!result.ok()) throw std::runtime_error("git diff failed");
    // A diff can hold bytes that are not valid UTF-8, for example from a Latin-1 source file, so
    // decoding must tolerate them.
    diff = text::decode_lossy(result.out);
  } catch (const std::exception&) {
    output::error("Failed to get staged diff.");
    throw cli::Exit{1};
  }
  // An empty index returns 0 before any constraint is judged, so neither passes nor unevaluated
  // entries are reported.
  if (text::strip(diff).empty()) {
    output::info("No staged changes to check.");
    return 0;
  }
  // The list of names is best effort, unlike the diff itself: if this second git call fails, the
  // list stays empty and the constraints are still judged against the diff.
  std::vector<std::string> changed;
  try {
    auto result = process::run(repository::plain_git_diff({"--staged", "--name-only"}), options);
    if (result.ok()) {
      for (const std::string& line : text::split(text::strip(text::decode_lossy(result.out)), "\n")) {
        std::string name = text::strip(line);
        if (!name.empty()) changed.push_back(name);
      }
    }
  } catch (const std::exception&) {
  }

  // Rebuilds each cached entry in the record shape that the judge receives. The slug becomes the
  // name, a missing description becomes the empty string and a missing status becomes "active".
  List rules;
  for (const auto& [slug, entry] : guardrails) {
    const Dict& e = as_mapping_or_empty(&entry);
    // The first key present wins, in the order condition, config, check_type. An entry with both
    // config and check_type is judged by its config; one with none of the three gets the text
    // "{}".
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

  // These lists hold pointers into results, which must stay unchanged until the last message is
  // printed. The unevaluated flag is tested first, so a result that carries it is not counted as
  // passed, whatever its passed field says.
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
  // Only the exact string "error" makes a failure count against the exit status; a missing
  // severity or any other value is reported as a warning.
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
  // Errors are counted out of the failures and the rest are warnings. With 5 failures of which 2
  // are errors, and 7 passes, the line says 2 errors, 3 warnings, 7 passed, and the status is 1.
  // With no errors among them the status is 0.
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
  // From here on nothing has failed. The message that all constraints passed is kept for runs
  // without unevaluated results, since those were not judged.
  if (unevaluated.empty()) {
    output::success("All " + std::to_string(passed.size()) + " constraints passed");
    return 0;
  }
  // Unevaluated constraints are made visible but do not change the status, so a rule that lacks a
  // usable configuration does not fail the check.
  output::info(std::to_string(passed.size()) + " constraint(s) passed; " + std::to_string(unevaluated.size()) +
               " unevaluated (see above)");
  return 0;
}

// Lists the rules no automatic check covers, up to REMINDER_LIMIT of them. It only prints and has
// no part in the exit status.
void print_attestation_reminder(const std::vector<cache_views::SemanticRule>& semantic_rules) {
  if (semantic_rules.empty()) return;
  output::console().print();
  output::warning("These rules need judgment in your attestation (not covered by constraint checks):");
  const std::string glint(output::GLINT);
  for (std::size_t i = 0; i < semantic_rules.size() && i < REMINDER_LIMIT; ++i) {
    const auto& rule = semantic_rules[i];
    // The label is cut to 60 before it is escaped; the other way round, the cut could fall inside
    // an escape and damage the markup.
    std::string suffix;
    if (!rule.label.empty())
      suffix = " [dim]" + glint + " " + output::escape(text::slice(rule.label, 0, 60)) + "[/dim]";
    output::console().print("    [dim]\u00b7[/dim] " + output::escape(rule.slug) + " [dim](" +
                            output::escape(rule.rule_type) + ")[/dim]" + suffix);
  }
  // The remainder is what the loop left out: with three rules more than the limit, the line says
  // "and 3 more". At exactly the limit nothing is added.
  if (semantic_rules.size() > REMINDER_LIMIT) {
    output::console().print("    [dim]\u2026 and " + std::to_string(semantic_rules.size() - REMINDER_LIMIT) +
                            " more (murvel rules show)[/dim]");
  }
}

// Merges first and judges second, so personal constraints are checked even where no project cache
// exists. The error about missing rules appears only when both sources are empty.
int check_command() {
  stdfs::path root = repository::get_repo_root();
  // A cache that holds another project's context counts as no cache.
  Value project = read_rules_cache(cache_view::Door::open(root)).value_or(Value());
  // A missing cache has become null by now, and a cache file may hold something other than a
  // mapping; both are replaced by an empty mapping before the merge.
  if (!project.is_dict()) project = Value(Dict{});
  Dict merged = context_resolution::merge_rule_sections(Value(personal_context::load_personal_rules()), project);
  if (merged.empty()) {
    output::error(
        "No rules cached. Run [bold]murvel sync[/bold] first, or add one with [bold]murvel rules add[/bold].");
    return 1;
  }
  std::vector<cache_views::SemanticRule> semantic = cache_views::collect_semantic_rules(Value(merged));
  // Constraints may be stored under either section name, so both are gathered into one set. The
  // "constraints" section is read second, and its entry replaces a "guardrails" entry with the
  // same slug.
  Dict constraints;
  for (const char* key : {"guardrails", "constraints"}) {
    for (const auto& [slug, entry] : as_mapping_or_empty(merged.get(key))) constraints.set(slug, entry);
  }
  int code = 0;
  if (!constraints.empty()) {
    code = evaluate_constraints(root, constraints);
  } else {
    output::info("No constraints configured.");
  }
  // Runs after the constraint results whatever they were, and also when no constraints are
  // configured. It is skipped only if the evaluation throws, as it does when git gives no diff.
  print_attestation_reminder(semantic);
  return code;
}

// ================================================================ rules show

const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& category_aliases() {
  // Maps each category name a user may type to the sections that can hold its rules. The first
  // section of a list matters: _show_category files the combined rules under it, so "guardrail" is
  // displayed as "constraints".
  static const std::vector<std::pair<std::string_view, std::vector<std::string_view>>> kAliases = {
      {"principle", {"principles"}},
      {"principles", {"principles"}},
      {"process", {"process"}},
      {"adr", {"adrs"}},
      {"adrs", {"adrs"}},
      {"check", {"checks", "invariants"}},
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
      // Mappings are copied before they are decorated, which leaves the caller's value untouched.
      // Entries of any other type have no fields to set and are carried over as they are.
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

// Truthiness is enough here, because the id is only passed along as a value and not converted to a
// number.
bool project_linked(const Dict& config) {
  const Value* id = config.get("project_id");
  return id && id->truthy();
}

// The configuration travels with the merged sections because show_command still needs it to tell
// whether a project is linked and under which id. Outside a repository it stays empty.
struct AutoRules {
  Dict sections;
  Dict config;
};

// Gathers the rules for a plain "rules show". No value means there is nothing left to display:
// either a message or the local docs have already been printed or, with quiet set, the caller must
// produce the output itself.
std::optional<AutoRules> _legacy_auto_rules(const std::optional<std::string>& rule_id,
                                            const std::optional<std::string>& category, bool quiet) {
  // Personal entries are stamped unconditionally, whereas the project entries below keep a source
  // they already carry. The stamp has to be set before the merge, after which the two origins
  // could no longer be told apart.
  Dict personal = decorate_sections(Value(personal_context::load_personal_rules()),
                                    [](Dict& e) { e.set("source", Value("personal")); });
  Dict project;
  Dict config;
  if (repository::find_repo_root()) {
    cache_views::ProjectCache cache = cache_views::load_project_cache();
    config = cache.config;
    // A cache that holds another project's context counts as no cache.
    const cache_view::Door door(cache.repo_root, config);
    // Picks one project source in a fixed order: the cache of the linked project, then any
    // non-empty cache the hooks would use, then local docs. The docs are considered only when
    // there are no personal rules, since they are printed directly and cannot be merged.
    if (project_linked(config)) {
      cache_views::check_cache(cache.cache_dir, door.stale());
      auto data = read_rules_cache(door);
      // For a linked project a missing cache is an error even if personal rules exist or quiet is
      // set; showing the personal rules alone would suggest that the project has none.
      if (!data) {
        output::error("No rules cached. Run [bold]murvel sync[/bold].");
        throw cli::Exit{1};
      }
      // The id is taken once and then filled in only where an entry names no scope of its own, so
      // rules that already state their scope keep it.
      Value project_id = config.get_or_none("project_id");
      project = decorate_sections(*data, [&](Dict& e) {
        if (!e.contains("source")) e.set("source", Value("project"));
        if (!e.contains("scopeId")) e.set("scopeId", project_id);
      });
    } else if (std::optional<Dict> cached = hook_rules::load_cache(door); cached && !cached->empty()) {
      // No linked project, but a rules cache: the hooks enforce its rules
      // (merged with the personal ones), so they are listed too.
      project = decorate_sections(Value(std::move(*cached)), [](Dict& e) {
        if (!e.contains("source")) e.set("source", Value("project"));
      });
    } else if (auto local = cache_views::get_local_path(config, "local_rules_path"); local && personal.empty()) {
      // The quiet return comes before any printing, so JSON output is not mixed with these notices
      // or with the docs.
      if (quiet) return std::nullopt;
      if (rule_id) {
        output::info("'rules show " + output::escape(*rule_id) + "' requires a synced project with declarative rules.");
        output::info("Showing local rules docs instead.\n");
      } else if (category) {
        output::info("Category filtering (-c " + output::escape(*category) +
                     ") requires a remote project with declarative rules.");
        output::info("Showing local rules docs instead.\n");
      }
      cache_views::print_local_docs(*local);
      return std::nullopt;
    }
  }
  Dict merged = context_resolution::merge_rule_sections(Value(personal), Value(project));
  // A linked project with no rules does not stop here: it returns its empty sections so that
  // show_command can still display the project view. Only an unlinked setup gets the hints on how
  // to begin.
  if (merged.empty() && !project_linked(config)) {
    if (quiet) return std::nullopt;
    if (!personal.empty()) {
      output::info("No rules yet. Add one: [bold]murvel rules add -n \"...\" -d \"...\"[/bold]");
    } else {
      cache_views::no_docs_configured("rules", "local_rules_path");
    }
    return std::nullopt;
  }
  return AutoRules{std::move(merged), std::move(config)};
}

// The rule the hooks enforce on their own under `rule_id` (`no-verify`,
// `skip-tests`), as the hooks see it with this repository's rules cache
// (which may reword or switch it off); nothing for any other name.
std::optional<Value> builtin_rule(const std::string& rule_id) {
  // The name test comes first, so ordinary rule ids cost no repository lookup or cache read.
  if (!hook_rules::is_builtin_enforcement_rule(rule_id)) return std::nullopt;
  Value cache;
  // Reading the cache is best effort. Outside a repository, or when loading throws, the cache
  // value stays null and the rule is computed without any repository changes.
  if (auto root = repository::find_repo_root()) {
    try {
      // Another project's rules cache leaves the built-in rules as they are.
      if (std::optional<Dict> cached = hook_rules::load_cache(cache_view::Door::open(*root))) {
        cache = Value(std::move(*cached));
      }
    } catch (const std::exception&) {
    }
  }
  Dict rules = hook_rules::effective_enforcement_rules(cache);
  const Value* entry = rules.get(rule_id);
  // No entry after the cache has been applied means the rule is not in force here, so it is
  // reported as absent and not shown with its default text.
  if (!entry || !entry->is_dict()) return std::nullopt;
  Dict shown = entry->as_dict();
  // The rationale is set on a copy for display only. It replaces one the entry may already have,
  // and explains why a rule that is in no rules file still applies.
  shown.set("rationale", Value("Built into murvel's agent hooks: it applies in every repository unless a process "
                               "rule of the same name in the rules cache changes or switches it off."));
  return Value(std::move(shown));
}

// Reports whether anything was shown instead of raising an error, so each caller can choose its
// own fallback.
bool _show_builtin_rule(const std::string& rule_id) {
  std::optional<Value> entry = builtin_rule(rule_id);
  if (!entry) return false;
  output::section_display("Rule: " + rule_id, cache_views::render_rule_detail("process", rule_id, *entry),
                          {.markup = true});
  return true;
}

// Sections are searched in RULE_SECTION_ORDER and the first match ends the search, so an id
// present in two sections shows only the earlier one. Built-in rules come last, which lets a
// cached rule of the same name take precedence.
void _show_single_rule(const Dict& data, const std::string& rule_id) {
  for (const auto& [key, rule_type] : cache_views::RULE_SECTION_ORDER) {
    const Dict& section = as_mapping_or_empty(data.get(key));
    if (const Value* entry = section.get(rule_id)) {
      output::section_display("Rule: " + rule_id, cache_views::render_rule_detail(rule_type, rule_id, *entry),
                              {.markup = true});
      return;
    }
  }
  if (_show_builtin_rule(rule_id)) return;
  output::error("Rule not found: " + output::escape(text::quoted(rule_id)));
  output::info("Run [bold]murvel rules show[/bold] to list available rules.");
  throw cli::Exit{1};
}

void _show_category(const Dict& data, const std::string& category) {
  // The lookup ignores case, while headings and messages repeat the category as the user typed it.
  std::string lowered = text::lower(category);
  const std::vector<std::string_view>* sections = nullptr;
  // The loop does not need to stop at a match, because each alias occurs once in the table. The
  // pointer stays valid since the table is static.
  for (const auto& [alias, list] : category_aliases()) {
    if (alias == lowered) sections = &list;
  }
  if (!sections) {
    output::error("Unknown category: " + output::escape(category));
    output::info("Available categories: principle, process, adr, check, constraint");
    throw cli::Exit{1};
  }
  // Rules from all sections of the alias are merged by slug, with a later section replacing an
  // earlier one. For "check" an entry in "invariants" therefore wins over one with the same slug
  // in "checks".
  Dict combined;
  for (std::string_view key : *sections) {
    for (const auto& [slug, entry] : as_mapping_or_empty(data.get(key))) combined.set(slug, entry);
  }
  std::string body = cache_views::format_declarative_rules(Value(Dict{{(*sections)[0], Value(std::move(combined))}}));
  // Emptiness is recognized by the formatter's exact wording. If that sentence changes in
  // format_declarative_rules, this test must change with it, or an empty category would be
  // displayed as a normal section.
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

// Fills two variables by one of two routes: items, the flat records that are filtered and sent as
// JSON, and data, the sections behind the human views. The plain call takes both from the merged
// cache; a call with a scope or --local resolves a target and reads its rules directly.
int show_command(const cli::Context& ctx) {
  auto rule_id = opt_value(ctx, "rule_id");
  auto category = opt_value(ctx, "category");
  auto status = opt_value(ctx, "status");
  std::string scope = ctx.args.str("scope", "auto");
  bool local = ctx.args.flag("local");
  bool as_json = ctx.args.flag("as_json");
  if (rule_id && category) throw cli::UsageError("Cannot combine a rule id with --category.");

  // Either --local or an explicit scope turns the cache route off, so "--local" with the default
  // scope still goes through resolve_context_target.
  bool unqualified = scope == "auto" && !local;
  std::vector<wire_schema::Record> items;
  Dict data;
  bool linked = false;
  // The built-in shortcut first makes a quiet call that prints nothing, and is taken only when
  // that call finds no rules at all. Otherwise the id goes through _show_single_rule, where a
  // cached rule of the same name comes first.
  if (unqualified) {
    // A built-in rule is shown even where no other rule exists yet.
    if (rule_id && !as_json && builtin_rule(*rule_id) && !_legacy_auto_rules(rule_id, category, true))
      return _show_builtin_rule(*rule_id) ? 0 : 1;
    // The JSON flag doubles as quiet, so nothing has been printed when no value comes back. The
    // empty list is then emitted here, and the status is 0 in both modes.
    auto resolved = _legacy_auto_rules(rule_id, category, as_json);
    if (!resolved) {
      if (as_json) wire_schema::emit(wire_schema::RulesData(Dict{{"rules", Value(List{})}}));
      return 0;
    }
    data = std::move(resolved->sections);
    linked = project_linked(resolved->config);
    Value project_id = resolved->config.get_or_none("project_id");
    // The human view shows the cached sections as stored; only the JSON list
    // leaves a malformed rule out, and says so.
    items = rule_service::flatten_rule_sections(data, linked ? "project" : "personal", project_id, as_json);
    // For a linked project the JSON list leaves out rules owned by the personal scope. The
    // sections in data are not touched, so the human view still shows personal and project rules
    // together.
    if (as_json && linked) {
      std::erase_if(items, [](const wire_schema::Record& r) {
        return r.dump().get_or_none("owningScope").str_or("") == "personal";
      });
    }
  } else {
    context_realm::ContextTarget target = context_realm::resolve_context_target(
        scope, {.local = local, .team_id = opt_int(ctx, "team_id"), .system_id = opt_int(ctx, "system_id")});
    // Personal rules are read from the local store; every other scope asks the service and passes
    // category and status on to it. An answer that is not a mapping, or has no list under "rules",
    // counts as no rules.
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
    // Records that are not mappings, or that public_rule_or_skip rejects, are dropped. The
    // sections are then rebuilt from the kept items, so both outputs start from the same set.
    for (const Value& r : raw) {
      if (!r.is_dict()) continue;
      if (auto rule = rule_service::public_rule_or_skip(r.as_dict(), target.scope, scope_id_value(target)))
        items.push_back(std::move(*rule));
    }
    data = rule_service::rules_sections(items);
  }

  auto field = [](const wire_schema::Record& r, std::string_view key) { return r.dump().get_or_none(key); };
  // The filters from here on narrow items, while data stays as it was loaded. The fallback "\x01"
  // stands for a field that is missing or not a string; it cannot equal an ordinary argument, not
  // even an empty one.
  if (status) {
    std::erase_if(items, [&](const wire_schema::Record& r) { return field(r, "status").str_or("\x01") != *status; });
  }
  if (category && !unqualified) {
    std::erase_if(items,
                  [&](const wire_schema::Record& r) { return field(r, "ruleType").str_or("\x01") != *category; });
  }
  // A rule can be asked for by its record id or by the slug in its metadata; a record stays if
  // either one matches.
  if (rule_id) {
    std::erase_if(items, [&](const wire_schema::Record& r) {
      const Value metadata = field(r, "metadata");
      const Value* slug = metadata.get("slug");
      return field(r, "id").str_or("\x01") != *rule_id && !(slug && slug->str_or("\x01") == *rule_id);
    });
  }

  // JSON leaves before the human branches, so an id that matches nothing gives an empty list and
  // status 0.
  if (as_json) {
    List list;
    for (const wire_schema::Record& r : items) list.push_back(r.to_value());
    wire_schema::emit(wire_schema::RulesData(Dict{{"rules", Value(std::move(list))}}));
    return 0;
  }
  // A single rule is looked up in data and not in items, which lets _show_single_rule fall back to
  // the built-in rules and end with status 1 when the id is unknown.
  if (rule_id) {
    _show_single_rule(data, *rule_id);
  } else if (!items.empty() && category) {
    _show_category(data, *category);
  } else if (!items.empty() || (unqualified && linked)) {
    // A linked project gets here even without a single item, so the formatter describes the empty
    // state; for other sources the short message below is used.
    output::section_display("Project Rules", cache_views::format_declarative_rules(Value(data)), {.markup = true});
  } else {
    output::info("No rules found.");
  }
  return 0;
}

// ================================================================ rules add

void notice(bool as_json, const std::string& text, void (*human)(std::string_view)) {
  // Keeps messages out of the styled printers when JSON is requested. The text is plain on that
  // path but is read as markup by the human printer, so callers escape foreign text only for the
  // latter.
  if (as_json) {
    cli::echo(text, true);
  } else {
    human(text);
  }
}

// Resolves where the rule belongs, saves it, and only then reports. The target settles the
// destination before anything is printed, so the notices can say whether the rule goes to the
// platform or to the personal store.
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

  // This is a warning only: the rule is still saved, and shows up as unevaluated in a check until
  // it has a configuration.
  if (rule_type == "constraint") {
    notice(as_json,
           "constraint rules need an evaluable config (check_type + params) to be checked by murvel rules check "
           "\u2014 this one will show as unevaluated until configured (e.g. edit it in murvelrules.yaml).",
           output::warning);
  }

  // The values are matched to the members of NewRule by position. Several neighbours are plain
  // strings, so swapping two of them would compile and store the texts in the wrong fields.
  personal_context::NewRule rule{rule_type,       name,        description, rationale, status, force,
                                 command_pattern, enforcement, applies_at};
  if (target.hosted() && !as_json) output::info("Creating " + output::escape(rule_type) + ": " + output::escape(name));
  rule_service::SavedRule saved;
  try {
    // Only a refused write becomes a message with status 1; other exceptions travel on to the
    // caller.
    saved = rule_service::save_rule(target, rule);
  } catch (const context_realm::WriteRefused& e) {
    notice(as_json, as_json ? e.what() : output::escape(e.what()), output::error);
    return 1;
  }
  // Asked after the save, so the notice describes something that has happened and does not appear
  // when the write was refused.
  if (target.fell_back_to_local()) {
    notice(as_json,
           "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to the project.",
           output::warning);
  }
  // JSON reports the operation and the item that was saved. In the human view a slug marks a rule
  // in the personal store, whose file is named, while a rule without one was created on the
  // platform and needs a sync to reach the cache.
  if (as_json) {
    wire_schema::emit(wire_schema::ContextMutationData(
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
  // The longest command sets the column even if it has no comment. Here that is the "rules add"
  // example with 53 characters, so "murvel rules check" with 18 is followed by 53 + 2 - 18 = 37
  // spaces.
  std::size_t width = 0;
  for (const auto& [command, comment] : kExamples) width = std::max(width, command.size());
  std::string help = "View and manage project rules.\n\n\b\nExamples:";
  for (const auto& [command, comment] : kExamples) {
    help += "\n  " + std::string(command);
    // An example without a comment gets no padding either, which avoids trailing spaces in the
    // help.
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

// The handler reads an optional phase, and event and agent names that have defaults, so a hook can
// call it without arguments. Leaving out the phase is meaningful and is passed on as no value, not
// as an empty string.
cli::Command context_command() {
  return cli::command("context", kContextHelp)
      .option(cli::Option({"--phase"})
                  .help("SDLC phase to inject rules for (e.g. session_start, pre_commit). Omit for enforcement-only "
                        "evaluation."))
      .option(cli::Option({"--event"}).default_("SessionStart").help("Agent hook event name for the payload."))
      .option(cli::Option({"--agent"})
                  .default_("claude-code")
                  .help("Agent whose native payload shape to emit (claude-code, codex-cli, gemini-cli, cursor)."))
      .run([](cli::Context& ctx) {
        // The agent may stop reading: a closed pipe must not kill the hook.
        std::signal(SIGPIPE, SIG_IGN);
        // Everything that can throw is inside this block, including the reading of the arguments,
        // because an exception that escaped would reach the agent as a failed hook.
        try {
          std::string line =
              hook_rules::context_answer(ctx.args.value("phase"), ctx.args.str("event"), ctx.args.str("agent"));
          // An empty answer means there is nothing to tell the agent, so not even a newline is
          // written. With SIGPIPE ignored, a closed reader makes the write fail with an error
          // result, which is not examined here.
          if (!line.empty()) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
          }
        } catch (...) {
          // Fail open: nothing printed, nothing logged, exit 0.
        }
        // Reached after success and after an exception alike, so the exit status never carries a
        // verdict; a decision to ask or block travels in the printed payload.
        return 0;
      });
}

// The options marked integer() are the ones show_command reads through opt_int. The rule id is
// optional because its absence selects the listing, and combining it with --category is rejected
// in the handler, not here.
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
      .option(
          cli::Option({"--category", "-c"}).help("Filter to a specific category (principle, adr, check, constraint)"))
      .option(cli::Option({"--scope"}).choices(realm_choices()).default_("auto").show_default_value())
      .option(cli::Option({"--team-id"}).integer())
      .option(cli::Option({"--system-id"}).integer())
      .option(cli::flag("--local", "Alias for --scope personal."))
      .option(cli::Option({"--status"}))
      .option(cli::Option({"--json", "as_json"}).flag())
      .run([](cli::Context& ctx) { return show_command(ctx); });
}

// The choices limit the type and enforcement values before the handler runs. The command pattern
// and phases are accepted as free text, and --applies-at may be repeated, which is why the handler
// reads it as a list.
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

// Takes no options: the subject is what is staged in the current repository, and the value
// returned by check_command becomes the exit status.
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

// The handlers capture nothing and read all their input from the context passed at run time, so
// the returned group can outlive this call.
cli::Command build_rules_group() {
  return cli::group("rules", group_help())
      .add(context_command())
      .add(show_command_spec())
      .add(add_command_spec())
      .add(check_command_spec());
}

}  // namespace murvel::commands::rules
