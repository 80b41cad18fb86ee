// The write tools for the context primitives: a rule, a memory, a skill. The
// target comes from the same decision the `rules add`, `memory add` and
// `skills add` commands make, and the write is theirs: the personal store or
// the hosted scope.
#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "murvel/core/cli_errors.hpp"
#include "murvel/mcp_server/tools.hpp"
#include "murvel/services/context_realm.hpp"
#include "murvel/services/memory_service.hpp"
#include "murvel/services/rule_service.hpp"
#include "murvel/services/skill_service.hpp"

namespace murvel::mcp_server {

namespace {

// Sent as the "notice" of a successful answer, not as an error: saved() adds it when the target
// reports that it fell back to the local store, so the caller learns that the record did not reach
// the project.
constexpr const char* kFellBack =
    "No API key found \u2014 saved to your personal (local) context only. Sign in to save it to the project.";

// Each choice is copied into a std::string, so the function takes an array of string_view as well
// as the lists the services define. validate_arguments() compares a call's value with this list,
// so a value left out here is refused before the tool runs.
Value enum_prop(const auto& choices, const std::string& description) {
  List values;
  for (auto c : choices) values.emplace_back(std::string(c));
  return Dict{{"type", "string"}, {"enum", Value(std::move(values))}, {"description", description}};
}

// The properties every write tool shares: where the record goes.
void add_scope_props(Dict& props, const std::string& what) {
  // The choices come from the header that also declares the target decision, so no second list of
  // scopes has to be kept in step here. The default "auto" is only named in the text; decide()
  // applies it.
  props.set("scope", enum_prop(context_realm::CONTEXT_REALMS,
                               "Who owns the " + what +
                                   ": auto (default) = the connected project when signed in, else personal; "
                                   "personal = the user's own store on this machine; project, team or system = "
                                   "that hosted scope."));
  // The schema requires neither id, even for its own scope: decide() passes on whatever was given,
  // and a refusal from there comes back as the tool's error.
  props.set("team_id", Dict{{"type", "integer"}, {"description", "Team id, for scope team."}});
  props.set("system_id", Dict{{"type", "integer"}, {"description", "System id, for scope system."}});
  props.set("force",
            Dict{{"type", "boolean"}, {"description", "Overwrite an existing " + what + " with the same key."}});
}

// An empty string counts as absent, so {"rationale": ""} gives no rationale and {"status": ""}
// falls back to "active" through value_or. There is no type check before as_str() because the
// server has already matched the argument against the schema.
std::optional<std::string> text_arg(const Dict& args, const char* name) {
  const Value* v = args.get(name);
  return v && !v->as_str().empty() ? std::optional<std::string>(v->as_str()) : std::nullopt;
}

// Unlike text_arg(), this keeps a zero: 0 comes back as a set value, and only a missing argument
// gives nullopt.
std::optional<long long> int_arg(const Dict& args, const char* name) {
  const Value* v = args.get(name);
  return v ? std::optional<long long>(v->as_int().small) : std::nullopt;
}

// A missing argument and an empty array give the same empty vector, so the services cannot tell
// them apart.
std::vector<std::string> list_arg(const Dict& args, const char* name) {
  std::vector<std::string> out;
  if (const Value* v = args.get(name))
    for (const Value& item : v->as_list()) out.push_back(item.as_str());
  return out;
}

bool flag_arg(const Dict& args, const char* name) {
  const Value* v = args.get(name);
  return v && v->as_bool();
}

// The decided target, or the decision's refusal as the tool's error.
std::variant<context_realm::ContextTarget, ToolResult> decide(const Dict& args) {
  // The scope is used twice, to discover the context and then to decide on it, so the default is
  // settled once here and both steps see the same value.
  const std::string scope = text_arg(args, "scope").value_or("auto");
  try {
    // Both calls share one try block, since a refusal from either ends the same way: its message
    // becomes the answer and nothing is written.
    context_realm::DecideArgs found =
        context_realm::discover_context(scope, int_arg(args, "team_id"), int_arg(args, "system_id"));
    return context_realm::decide_context_target(scope, found);
  } catch (const std::invalid_argument& refusal) {
    return ToolResult::error(refusal.what());
  } catch (const cli::UserError& e) {
    return ToolResult::error(e.what());
  }
}

// What a write tool answers: the record as saved, where it went, and the
// notice a command would print. Never the credential.
ToolResult saved(const char* primitive, const context_realm::ContextTarget& target, const std::string& operation,
                 const Value& item, const std::optional<std::string>& path = std::nullopt) {
  // The scope is read from the decided target and not from the arguments, where it may be missing
  // or "auto".
  Dict out{{"primitive", primitive}, {"operation", operation}, {"scope", target.scope}, {"item", item}};
  // The key is left out, not set to null, when there is no path. write_rule() passes none, so a
  // rule's answer has no "path".
  if (path) out.set("path", *path);
  if (target.fell_back_to_local()) out.set("notice", kFellBack);
  return ToolResult::ok(std::move(out));
}

// Runs the steps the three writes share: decide the target, stop on a refusal before write is
// called, then hand the target over. The callback finishes before this function returns, which is
// why the callers may capture their locals by reference.
template <typename Write>
ToolResult write_to_target(const Dict& args, Write write) {
  auto decided = decide(args);
  if (auto* refusal = std::get_if<ToolResult>(&decided)) return *refusal;
  // This reference points into decided, so decided has to stay alive and unchanged until write has
  // returned.
  const context_realm::ContextTarget& target = std::get<context_realm::ContextTarget>(decided);
  try {
    // A WriteRefused keeps its own message as the tool's error. Other exceptions travel on to
    // Server::call_tool(), which puts "The tool failed: " in front of theirs.
    return write(target);
  } catch (const context_realm::WriteRefused& e) {
    return ToolResult::error(e.what());
  }
}

ToolResult write_rule(const Dict& args) {
  // The fields are filled by position, so their order must match NewRule; name and description
  // share a type, and swapping them would still compile. Both are dereferenced without a null
  // check, which holds because the schema requires them and the server checks that before the
  // call.
  personal_context::NewRule rule{text_arg(args, "type").value_or("check"),
                                 args.get("name")->as_str(),
                                 args.get("description")->as_str(),
                                 text_arg(args, "rationale"),
                                 text_arg(args, "status").value_or("active"),
                                 flag_arg(args, "force"),
                                 text_arg(args, "command_pattern"),
                                 text_arg(args, "enforcement"),
                                 list_arg(args, "applies_at")};
  return write_to_target(args, [&](const context_realm::ContextTarget& target) {
    rule_service::SavedRule r = rule_service::save_rule(target, rule);
    ToolResult result = saved("rule", target, r.operation, r.item);
    // The rule is already saved at this point, so the constraint case adds a warning to a
    // successful answer. as_dict() fits because saved() built the data as a Dict.
    if (rule.rule_type == "constraint")
      result.data.as_dict().set(
          "warning",
          "constraint rules need an evaluable config (check_type + params) to be checked by murvel rules "
          "check \u2014 this one will show as unevaluated until configured (e.g. edit it in "
          "murvelrules.yaml).");
    return result;
  });
}

ToolResult write_memory(const Dict& args) {
  // Designated initializers must keep the order in which the struct declares its members.
  // source_tool is a constant and not an argument, so a caller cannot choose it.
  memory_service::NewMemory memory{.name = args.get("name")->as_str(),
                                   .content = args.get("content")->as_str(),
                                   .category = text_arg(args, "category").value_or("project"),
                                   .description = text_arg(args, "description"),
                                   .tags = list_arg(args, "tags"),
                                   .key = text_arg(args, "key"),
                                   .force = flag_arg(args, "force"),
                                   .source_tool = "mcp"};
  return write_to_target(args, [&](const context_realm::ContextTarget& target) {
    memory_service::SavedMemory m = memory_service::save_memory(target, memory);
    return saved("memory", target, m.operation, m.item, m.saved_path);
  });
}

ToolResult write_skill(const Dict& args) {
  // A missing or empty slug or description is passed on as nullopt; neither gets a default here.
  skill_service::NewSkill skill{args.get("name")->as_str(), args.get("content")->as_str(), text_arg(args, "slug"),
                                text_arg(args, "description"), flag_arg(args, "force")};
  return write_to_target(args, [&](const context_realm::ContextTarget& target) {
    skill_service::SavedSkill s = skill_service::save_skill(target, skill);
    return saved("skill", target, s.operation, s.item, s.saved_path);
  });
}

Tool writer(std::string name, std::string title, std::string description, Value schema,
            ToolResult (*call)(const Dict&)) {
  // The lambda holds its own copy of the function pointer, so the tool depends on nothing local
  // once it is returned.
  Tool tool{std::move(name), std::move(title), std::move(description), std::move(schema),
            [call](const Dict& a) { return call(a); }};
  tool.hints.read_only = false;
  tool.hints.idempotent = false;  // a second call without force is refused
  tool.hints.open_world = true;   // hosted scopes are written in the cloud
  return tool;
}

}  // namespace

std::vector<Tool> context_write_tools() {
  std::vector<Tool> tools;

  // Defaults stand only in the description texts and are applied by write_rule(). Changing "check"
  // or "active" means changing both places.
  Dict rule{{"name", text_prop("Rule name.", true)},
            {"description", text_prop("What the rule requires.", true)},
            {"type", enum_prop(std::array<std::string_view, 5>{"principle", "adr", "check", "constraint", "process"},
                               "Rule type (default check).")},
            {"rationale", text_prop("Why the rule exists.")},
            {"status", text_prop("Rule status (default active).")},
            {"command_pattern", text_prop("For a process rule: the regex of the shell commands it applies to.")},
            {"enforcement", enum_prop(std::array<std::string_view, 3>{"inject", "ask", "block"},
                                      "For a process rule: what happens when a command matches.")},
            {"applies_at", Dict{{"type", "array"},
                                {"items", Dict{{"type", "string"}}},
                                {"description", "Lifecycle phases where the rule applies."}}}};
  add_scope_props(rule, "rule");
  // The scope properties must be in the Dict before it is moved into the schema. The required list
  // has to name each argument that write_rule() dereferences unchecked; dropping one here would
  // let a null pointer through.
  tools.push_back(writer("write_rule", "Add a rule",
                         "Add a project rule (principle, ADR, check, constraint or process rule), as `murvel rules "
                         "add` does: to the connected project when signed in, else to the user's personal rules; "
                         "`scope` chooses another owner.",
                         object_schema(std::move(rule), List{"name", "description"}), write_rule));

  // The categories come from the memory service's own list, while the default "project" is set in
  // write_memory() and has to remain one of them.
  Dict memory{{"content", text_prop("The fact itself: one durable, non-obvious fact (no secrets).", true)},
              {"name", text_prop("Short name for the memory.", true)},
              {"category", enum_prop(memory_service::VALID_MEMORY_CATEGORIES, "Memory category (default project).")},
              {"description", text_prop("One-line summary shown in the memory index.")},
              {"tags", Dict{{"type", "array"}, {"items", Dict{{"type", "string"}}}, {"description", "Freeform tags."}}},
              {"key", text_prop("Stable key (derived from the name if omitted).")}};
  add_scope_props(memory, "memory");
  tools.push_back(writer("write_memory", "Save a memory",
                         "Save a durable memory (a convention, gotcha or decision and why), as `murvel memory add` "
                         "does: to the connected project when signed in, else to the user's personal memories; "
                         "`scope` chooses another owner.",
                         object_schema(std::move(memory), List{"content", "name"}), write_memory));

  Dict skill{{"name", text_prop("Short name for the skill.", true)},
             {"content", text_prop("The skill document (SKILL.md text, front matter allowed).", true)},
             {"slug", text_prop("Stable slug (derived from the name if omitted).")},
             {"description", text_prop("One-line summary.")}};
  add_scope_props(skill, "skill");
  // Only name and content are required, matching the two arguments write_skill() reads without a
  // check.
  tools.push_back(writer("write_skill", "Add a skill",
                         "Add a skill, as `murvel skills add` does: to the connected project when signed in, else to "
                         "the user's personal skills; `scope` chooses another owner.",
                         object_schema(std::move(skill), List{"name", "content"}), write_skill));
  return tools;
}

}  // namespace murvel::mcp_server
