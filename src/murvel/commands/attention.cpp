/*
 * Appends attention records and prints them back. Hook and direct calls share record_steps: a
 * hook's session comes from its stdin payload and its text from the agent adapter's mapping of
 * that payload, while a direct call's text comes from its option, and either way the result goes
 * to attention_service::append. What a failure means is decided one level up, in record: status 0
 * for a hook, a message and status 1 for a direct call. The show command reads the records back
 * through the same service.
 */
#include "murvel/commands/attention.hpp"

#include <memory>
#include <optional>

#include "murvel/agents/registry.hpp"
#include "murvel/core/json.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/attention_service.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::attention {

namespace {

// A hook payload larger than this, or not written within the deadline, counts
// as no payload.
const repository::PayloadLimits HOOK_LIMITS{1u << 20, 5.0};

// A missing key and a value that is no string give the same answer, none, so a numeric session_id
// in a payload is treated as absent.
std::optional<std::string> text_of(const Value* v) {
  if (v && v->is_str()) return v->as_str();
  return std::nullopt;
}

// An empty agent name counts as no name and falls back to detection. The result may be null, which
// the callers test before use.
std::shared_ptr<const agents::AgentAdapter> adapter_for(const std::optional<std::string>& agent) {
  if (agent && !agent->empty()) return agents::registry::get_adapter_by_name(*agent);
  return agents::registry::detect_active_agent();
}

// The steps of `record`; returns the exit status. `quiet_end` is what a hook
// invocation answers when there is nothing to record.
int record_steps(const cli::Args& a, bool from_hook) {
  const std::filesystem::path repo_root = repository::get_repo_root();
  const std::optional<std::string>& agent = a.value("agent_");
  std::optional<std::string> session_id;
  std::optional<std::string> kind = a.value("kind");
  std::optional<std::string> text;
  if (from_hook) {
    std::optional<Dict> payload = repository::read_hook_payload(HOOK_LIMITS);
    if (!payload) return 0;
    session_id = text_of(payload->get("session_id"));
    auto adapter = adapter_for(agent);
    if (!adapter) return 0;
    Value mapped = adapter->map_attention_event(Value(*payload));
    if (!mapped.is_dict()) return 0;
    // A kind given on the command line wins over the adapter's mapping; an empty one does not
    // count as given.
    if (!kind || kind->empty()) kind = text_of(mapped.get("kind"));
    text = text_of(mapped.get("text"));
  } else {
    text = a.value("text");
  }
  // Text has no fallback: without it a hook ends quietly, while a direct call gets a usage error.
  if (!text || text->empty()) {
    if (from_hook) return 0;
    throw cli::UserError("--text is required (non-hook use)");
  }
  // Reached without an id by direct calls and by hooks whose payload has none. The id is optional,
  // so an adapter that throws costs the record its session and not the record itself.
  if (!session_id) {
    try {
      if (auto adapter = adapter_for(agent)) session_id = adapter->get_session_id(repo_root);
    } catch (const std::exception&) {
      session_id.reset();
    }
  }
  // With neither an option nor a mapped kind, the record is filed as a "question".
  Dict record =
      attention_service::append(repo_root, kind && !kind->empty() ? *kind : "question", *text, agent, session_id);
  if (a.flag("as_json")) cli::echo(wire_schema::json_answer(Value(std::move(record)), json::Style::Spaced));
  return 0;
}

int record(cli::Context& ctx) {
  const bool from_hook = ctx.args.flag("from_hook");
  if (from_hook) {
    try {
      return record_steps(ctx.args, true);
    } catch (...) {
      return 0;  // a hook never blocks the agent
    }
  }
  try {
    return record_steps(ctx.args, false);
  } catch (const cli::UserError&) {
    // A usage error goes on to the caller unchanged instead of being told as a failed record.
    throw;
  } catch (const std::exception& e) {
    output::error("attention record failed: " + output::escape(e.what()));
    return 1;
  }
}

int show(cli::Context& ctx) {
  const std::filesystem::path repo_root = repository::get_repo_root();
  List records = attention_service::read(repo_root);
  if (ctx.args.flag("as_json")) {
    for (const Value& r : records) cli::echo(wire_schema::json_answer(r, json::Style::Spaced));
    return 0;
  }
  if (records.empty()) {
    output::console().print("  [dim](no attention records)[/dim]");
    return 0;
  }
  for (const Value& r : records) {
    auto field = [&](const char* key, const char* fallback) {
      const Value* v = r.get(key);
      // An absent key shows the fallback; escaping keeps brackets in recorded text from being read
      // as console markup.
      return output::escape(v ? v->to_text() : fallback);
    };
    output::console().print("  [dim]" + std::string(output::GLINT) + "[/dim] " + field("created_at", "?") + "  " +
                            field("kind", "?") + "  " + field("text", ""));
  }
  return 0;
}

}  // namespace

cli::Command build_attention_group() {
  cli::Command g = cli::group("attention",
                              "Record human-needed attention signals\n\n"
                              "\b\nExamples:\n"
                              "  murvel attention record --from-hook --agent claude-code\n"
                              "  murvel attention show");
  g.add(cli::command("record", "Append an attention record for a human-needed event.")
            .option(cli::Option({"--from-hook", "from_hook"})
                        .flag()
                        .help("Hook invocation: read stdin payload, always exit 0."))
            .option(cli::Option({"--agent", "agent_"}).help("Agent identity (hook rows pass this explicitly)."))
            .option(cli::Option({"--kind"})
                        .help("Attention kind (question|permission|review|task); overrides adapter mapping."))
            .option(cli::Option({"--text"}).help("Attention text (required for non-hook use)."))
            .option(cli::Option({"--json", "as_json"}).flag().help("Print the appended record as JSON."))
            .run(record));
  g.add(cli::command("show", "Show attention records (forensic view).")
            .option(cli::Option({"--json", "as_json"}).flag().help("Raw JSONL records."))
            .run(show));
  return g;
}

}  // namespace murvel::commands::attention
