// The attestation tool: the agent-owned fields of the pending commit
// attestation as structured arguments, written by the writer `murvel attest`
// calls (services/attestation), so the file, its checks and its messages are
// the command's.
#include <cmath>
#include <string>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/mcp_server/tools.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/sync_run.hpp"

namespace murvel::mcp_server {

namespace {

namespace stdfs = std::filesystem;

// Offers the pending attestation as a tool call: a JSON schema describes the arguments, and a
// handler turns them into attestation::Fields and passes them to the shared writer. Before the
// write, the handler files an attestation that is still waiting, because the write would replace
// it. The answer is then put together from both results: the path, the warnings and what to do
// next, or the errors when nothing was written. The lists of allowed values come mostly from
// repository, so the schema follows them when they change.
Value strings(const auto& items) {
  List list;
  for (auto item : items) list.emplace_back(std::string(item));
  return Value(std::move(list));
}

// What each object field must hold, as the checks of `murvel attest` want it:
// an agent that follows the schema writes an attestation that is accepted.
Value provenance_schema() {
  // The enum follows repository::VALID_PROVENANCE_TYPES, but the description spells out the values
  // by hand, so a new type needs its words added there.
  return Dict{
      {"type", "object"},
      {"description",
       "Where the request came from. type is the source, not what was done: spec (a spec or design doc), ticket "
       "(a ticket, issue or task), ad-hoc (an ad-hoc instruction or self-directed work); bug-fix is a legacy "
       "value that records no source (put bug-fix in task_type instead)."},
      {"properties",
       Dict{{"type", Dict{{"type", "string"}, {"enum", strings(repository::VALID_PROVENANCE_TYPES)}}},
            {"ref", Dict{{"type", "string"},
                         {"description", "Path, URL or ticket ID of the origin; leave it out when there is none."}}},
            {"murvel_change_specs",
             Dict{{"type", "array"},
                  {"items", Dict{{"type", "string"}}},
                  {"description", "Slugs of the change proposals (.murvel/changes/<slug>) this commit implements."}}}}},
      {"required", List{"type"}}};
}

// Only checked is required, so applicable may be left out; an entry that is given needs both id
// and status. The status values are written out here, not taken from a shared list.
Value rules_schema() {
  return Dict{{"type", "object"},
              {"description",
               "The project rules check. checked is required (true once you checked the rules from `murvel rules show` "
               "or the MCP server)."},
              {"properties",
               Dict{{"checked", Dict{{"type", "boolean"}}},
                    {"applicable",
                     Dict{{"type", "array"},
                          {"items", Dict{{"type", "object"},
                                         {"properties",
                                          Dict{{"id", Dict{{"type", "string"}, {"description", "The rule's slug."}}},
                                               {"status", Dict{{"type", "string"},
                                                               {"enum", List{"compliant", "not-applicable",
                                                                             "remediated", "needs-review"}}}},
                                               {"note", Dict{{"type", "string"}}}}},
                                         {"required", List{"id", "status"}}}}}}}},
              {"required", List{"checked"}}};
}

// The same list gives both the properties and the required names, so the two cannot drift apart.
// The count in the description is plain text and has to be changed by hand with the list.
Value arch_changes_schema() {
  Dict primitives;
  // Only changed is described. JSON Schema lets further properties through unless told otherwise,
  // so the details of a changed primitive, such as elements, still fit.
  for (auto primitive : repository::V2_PRIMITIVES)
    primitives.set(std::string(primitive), Dict{{"type", "object"},
                                                {"properties", Dict{{"changed", Dict{{"type", "boolean"}}}}},
                                                {"required", List{"changed"}}});
  return Dict{{"type", "object"},
              {"description",
               "Architecture change primitives, written under `changes`. All 8 are required, each with "
               "{\"changed\": true|false}; use {\"changed\": false} for an unchanged one. A changed one adds its "
               "details, e.g. architecture {\"elements\": [{\"name\": \"...\", \"change\": "
               "\"added|modified|removed\", \"description\": \"...\", \"facts\": [] or \"fact_changes\": "
               "{\"add\": [], \"update\": [{\"old\": \"...\", \"new\": \"...\"}], \"remove\": []}}]}."},
              {"properties", Value(std::move(primitives))},
              {"required", strings(repository::V2_PRIMITIVES)}};
}

// The required names include the three that write reads without testing for their presence; taking
// one of those off the list means changing write too.
Value attestation_schema() {
  return object_schema(
      Dict{
          {"staged_diff_hash",
           text_prop("SHA-256 of the staged diff: `" + std::string(repository::STAGED_DIFF_COMMAND) +
                     " | sed 's/\\r$//' | shasum -a 256`. Must match what is staged now.")},
          {"model", text_prop("Model ID (e.g. claude-opus-4-6).")},
          {"summary", text_prop("One-line impact summary.")},
          {"agent", text_prop("Agent name (e.g. claude-code, cursor). Optional: taken from the agent session the "
                              "server runs in if omitted.")},
          {"provider", text_prop("Model provider (e.g. anthropic, openai). Optional: taken from the agent session "
                                 "the server runs in when agent is omitted too.")},
          {"agent_id", text_prop("Optional agent identifier.")},
          {"rules", rules_schema()},
          {"arch_changes", arch_changes_schema()},
          {"provenance", provenance_schema()},
          {"task_type", Dict{{"type", "string"},
                             {"enum", strings(repository::VALID_TASK_TYPES)},
                             {"description",
                              "What kind of change this is, as opposed to where the request came "
                              "from."}}},
          {"timestamp", text_prop("ISO 8601 timestamp. The current time if omitted.")},
      },
      List{"staged_diff_hash", "model", "summary", "provenance", "rules", "arch_changes"});
}

// Keeps a missing argument apart from an empty one: no key gives nullopt, while an empty string
// stays a value.
std::optional<std::string> text_arg(const Dict& args, const char* name) {
  const Value* v = args.get(name);
  return v ? std::optional<std::string>(v->as_str()) : std::nullopt;
}

// A missing argument gives a default JsonField, so the writer, not this tool, deals with its
// absence.
attestation::JsonField json_arg(const Dict& args, const char* name) {
  const Value* v = args.get(name);
  return v ? attestation::JsonField(*v) : attestation::JsonField();
}

// What the agent does next to have its commit checked: `git commit`, naming
// the hook that checks it, unless no hook of murvel's runs.
std::string next_step(const stdfs::path& root) {
  // By the time this runs the attestation is already written, so a failing lookup must not turn
  // the answer into an error: gone then keeps its default state and only the advice depends on it.
  installer::GoneBlocks gone;
  try {
    gone = installer::gone_blocks(root);
  } catch (const std::exception&) {
  }
  // Tested before pre_commit, so when both are set the answer gives the reason the hook is
  // skipped.
  if (gone.pre_commit_skipped)
    return "No hook verifies the hash: " + gone.pre_commit_skipped->first + " — " + gone.pre_commit_skipped->second +
           ".";
  if (gone.pre_commit)
    return "murvel's block is gone from the pre-commit hook, so no hook verifies the hash: run 'murvel setup hooks' "
           "first, then 'git commit'.";
  return "Run 'git commit' — " + installer::gate_hook_words(root) + " will verify the hash.";
}

ToolResult write(const std::optional<stdfs::path>& root, const Dict& args) {
  if (!root) return ToolResult::error("Not in a git repository: start the server from inside the repository.");
  attestation::Fields fields;
  // These three are dereferenced without a null test. That relies on the arguments having been
  // checked against the schema, which requires them.
  fields.staged_diff_hash = args.get("staged_diff_hash")->as_str();
  fields.model = args.get("model")->as_str();
  fields.summary = args.get("summary")->as_str();
  fields.agent = text_arg(args, "agent");
  fields.provider = text_arg(args, "provider");
  fields.agent_id = text_arg(args, "agent_id");
  fields.task_type = text_arg(args, "task_type");
  fields.timestamp = text_arg(args, "timestamp");
  fields.rules = json_arg(args, "rules");
  fields.arch_changes = json_arg(args, "arch_changes");
  fields.provenance = json_arg(args, "provenance");

  // A waiting attestation of a commit with no record yet is filed before it
  // is replaced, as `murvel attest` does, within the same bounded wait for
  // another sync's lock; the answer says what it waited for.
  attestation_filing::WaitingFiled waiting;
  // Declared outside the block because the warning about the wait is put together after the lock
  // budget has ended.
  std::optional<std::pair<stdfs::path, double>> waited;
  {
    // The inner block ends the budget before write_attestation runs, so the limit covers the
    // filing alone. longest() has to be read while waits still exists.
    file_lock::Waits waits(sync_run::hook_budget(attestation_filing::REPLACE_WAIT_BUDGET));
    // Has to come before write_attestation, which puts the new file in the place of the waiting
    // one.
    waiting = attestation_filing::file_waiting_before_replace(*root);
    waited = waits.longest();
  }
  attestation::Outcome outcome;
  try {
    outcome = attestation::write_attestation(*root, fields);
  } catch (const cli::UserError& e) {
    // Only a UserError becomes an answer the agent can read here; other exceptions pass on to the
    // caller.
    return ToolResult::error(e.what());
  }
  List warnings;
  // The wait is rounded to whole seconds, so 2.6 is told as "3 s".
  if (waited)
    warnings.emplace_back("Waited " + std::to_string(std::lround(waited->second)) + " s for " +
                          sync_run::awaited_lock(*root, waited->first) + " to file the waiting attestation first");
  for (const auto& w : outcome.warnings) warnings.emplace_back(w);
  // Both conditions are needed: if the write was refused, the waiting attestation was not replaced
  // and there is no loss to tell.
  if (waiting.replaced_unfiled() && outcome.written())
    warnings.emplace_back(attestation_filing::replaced_unfiled_line(waiting));
  if (!outcome.written()) {
    // The order is errors, details, then warnings under their own heading, all joined into one
    // text because an error answer carries only a message.
    std::vector<std::string> lines = outcome.errors;
    lines.insert(lines.end(), outcome.details.begin(), outcome.details.end());
    if (!outcome.warnings.empty()) {
      lines.push_back("Warnings:");
      for (const auto& w : outcome.warnings) lines.push_back("- " + w);
    }
    lines.push_back("Nothing was written.");
    return ToolResult::error(text::join(lines, "\n"));
  }
  // The path is worked out from the text of both paths, without touching the disk, and uses
  // forward slashes on every platform.
  std::string relative = outcome.path.lexically_relative(*root).generic_string();
  // When there are steps for a commit without hooks, they take the place of next_step, which is
  // then not called at all.
  const std::optional<std::string> steps = attestation::hookless_commit_steps();
  std::string message = "Created " + relative + ". " + (steps ? *steps : next_step(*root));
  // The filing happened first, so its sentence goes in front of the message already built. The
  // commit is cut to its first 12 characters.
  if (waiting.filed)
    message = "Filed the waiting attestation under commit " + waiting.filed->substr(0, 12) +
              " first: it attests that commit's changes. " + message;
  return ToolResult::ok(Dict{{"path", relative}, {"warnings", Value(std::move(warnings))}, {"message", message}});
}

}  // namespace

Tool attestation_tool(const std::optional<stdfs::path>& repo_root) {
  // The handler keeps its own copy of repo_root, because the reference parameter may be gone when
  // the tool is called. A missing root does not stop the tool from being made; write refuses it on
  // each call.
  Tool tool{"write_attestation", "Write the commit attestation",
            "Write the pending commit attestation (.murvel/.commit-attestation.yaml) for the staged changes from "
            "its agent-owned fields, exactly as `murvel attest` does: the hash must match what is staged, and the "
            "fields are validated the same way (errors write nothing; warnings are returned). The agent session id "
            "is taken from the session the server runs in; developer identity and telemetry are added after the "
            "commit: do not pass them. Then run `git commit`.",
            attestation_schema(), [repo_root](const Dict& a) { return write(repo_root, a); }};
  tool.hints.read_only = false;
  tool.hints.destructive = true;  // replaces a pending attestation
  return tool;
}

}  // namespace murvel::mcp_server
