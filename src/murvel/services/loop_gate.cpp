// The stop gate's answer: whether an agent may end its turn while the
// change's current stage has unmet exit criteria, in the agent's protocol.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "murvel/agents/table.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/text.hpp"
#include "murvel/core/yaml.hpp"
#include "murvel/foundations/attestation_fields.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/hook_output.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/loop.hpp"

namespace murvel::loop {

// Only an explicit boolean false in harness.loops switches the loops off. A
// `harness` that is present, not null and no mapping is an error: every
// caller fails open with a warning.
bool loops_disabled(const Dict& config) {
  const Value* harness = config.get("harness");
  if (!harness || harness->is_none()) return false;
  if (!harness->is_dict()) throw cli::DamagedData("harness is not a mapping");
  const Value* loops = harness->get("loops");
  return loops && loops->is_bool() && !loops->as_bool();
}

// A payload value as the session id text: text as given, numbers in their
// text form, nothing for null or an absent key.
std::optional<std::string> session_text(const Value* v) {
  if (!v || v->is_none()) return std::nullopt;
  return v->is_str() ? v->as_str() : v->to_text();
}

namespace {

// The gate's agent by registry name or configuration key, in any letter case.
const agents::table::Agent* gate_agent(const std::optional<std::string>& agent) {
  const std::string name = text::lower(text::strip(agent.value_or("")));
  const agents::table::Agent* row = agents::table::find(name);
  return row ? row : agents::table::find_key(name);
}

}  // namespace

std::optional<Dict> render_stop_block(const std::optional<std::string>& agent, const std::string& reason) {
  const agents::table::Agent* row = gate_agent(agent);
  if (!row) return std::nullopt;
  switch (row->stop_answer) {
    case agents::table::StopAnswer::Decision:
      return Dict{{"decision", Value("block")}, {"reason", Value(reason)}};
    case agents::table::StopAnswer::FollowupMessage:
      return Dict{{"followup_message", Value(reason)}};
    case agents::table::StopAnswer::None:
      break;
  }
  return std::nullopt;
}

std::optional<std::string> pending_provenance_type(const stdfs::path& repo_root, const std::string& slug) {
  if (text::starts_with(slug, "adhoc-")) return "ad-hoc";
  try {
    stdfs::path path = paths::commit_attestation(repo_root);
    std::error_code ec;
    if (!stdfs::exists(path, ec)) return std::nullopt;
    std::string content = fs::read(path, fs::CONFIG_MAX);
    if (!text::valid_utf8(content)) return std::nullopt;
    Value data = yaml::load(repository::strip_yaml_delimiters(content));
    if (!data.is_dict()) data = Value(Dict{});
    std::vector<std::string> named = repository::extract_change_spec_slugs(data);
    const Value* top = data.get(attestation_fields::SLUG);
    if (top && top->is_str()) named.push_back(top->as_str());
    if (std::find(named.begin(), named.end(), slug) == named.end()) return std::nullopt;
    const Value* provenance = data.get(attestation_fields::PROVENANCE);
    const Value* type =
        provenance && provenance->is_dict() ? provenance->get(attestation_fields::PROVENANCE_TYPE) : nullptr;
    if (type && type->is_str()) return type->as_str();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

namespace {

struct Marker {
  std::string slug;
  std::string releaser;
};

Marker parse_marker(const std::string& bytes) {
  if (!text::valid_utf8(bytes)) throw cli::DamagedData("the override marker is not UTF-8");
  std::string content = text::strip(bytes);
  std::size_t cut = 0;
  while (cut < content.size() && !std::isspace(static_cast<unsigned char>(content[cut]))) ++cut;
  Marker m{content.substr(0, cut), "unknown"};
  std::string rest = text::lstrip(content.substr(cut));
  if (!rest.empty()) m.releaser = rest;
  return m;
}

double mtime_seconds(const stdfs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat the override marker");
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::int64_t int_of(const Value& v) {
  if (v.is_none()) return 0;
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (v.is_int()) return v.as_i64();
  if (v.is_float()) return static_cast<std::int64_t>(v.as_float());
  if (v.is_str()) {
    if (auto n = text::parse_int(v.as_str())) return *n;
  }
  throw cli::DamagedData("the gate counter is not a number");
}

}  // namespace

std::string gate_answer(const std::optional<std::string>& agent, const std::optional<std::string>& slug_opt,
                        const std::optional<Dict>& payload_in) {
  return gate_answer(repository::get_repo_root(), agent, slug_opt, payload_in);
}

namespace {

// What the stop payload tells of the turn ending: its session, and whether
// the agent was already continued once by a gate.
struct TurnEnd {
  std::optional<std::string> session_id;
  bool already_continued = false;
};

// The turn end `payload` tells for the agent `row`; nothing for a turn that
// is never continued.
std::optional<TurnEnd> turn_end(const agents::table::Agent* row, const Dict& payload) {
  TurnEnd turn;
  if (row && row->stop_payload == agents::table::StopPayload::Conversation) {
    // Cursor's stop payload: its session is the conversation; a turn that the
    // user aborted or that failed is never continued; loop_count counts the
    // follow-ups already sent.
    const Value* conversation = payload.get("conversation_id");
    turn.session_id = session_text(conversation ? conversation : payload.get("session_id"));
    const Value* status = payload.get("status");
    if (status && !status->is_none() && !(status->is_str() && status->as_str() == "completed")) return std::nullopt;
    const Value* loops = payload.get("loop_count");
    turn.already_continued = loops && loops->is_number() && loops->to_double() > 0;
  } else {
    turn.session_id = session_text(payload.get("session_id"));
    turn.already_continued = payload.get_or_none("stop_hook_active").truthy();
  }
  return turn;
}

// A human's release of `slug` (the override marker): recorded in the ledger,
// the marker removed and the counter cleared; true when the turn may end on
// it. A marker for another change is removed once it has outlived its time.
bool released_by_human(const stdfs::path& root, const std::string& slug, const std::optional<std::string>& agent,
                       const std::optional<std::string>& session_id) {
  stdfs::path marker_path = paths::loop_override(root);
  std::error_code ec;
  if (!stdfs::exists(marker_path, ec)) return false;
  Marker marker = parse_marker(fs::read(marker_path, fs::CONFIG_MAX));
  if (marker.slug == slug) {
    try {
      ledger::mark_milestone(
          root, slug, "released",
          {.evidence = Value(Dict{{"released_by", Value(marker.releaser)}}), .agent = agent, .session_id = session_id});
    } catch (const ledger::LedgerBusy&) {
      // The human's release stands; the marker stays so that a later turn
      // end records it.
      return true;
    }
    fs::remove(marker_path, ec);
    clear_gate_counter(root, slug);
    return true;
  }
  if (clock::now() - mtime_seconds(marker_path) > static_cast<double>(POINTER_TTL_SECONDS)) {
    fs::remove(marker_path, ec);
  }
  return false;
}

// The answer that holds the turn open on the unmet criteria of `verdict`,
// with the block counted in the loop state; nothing for an agent that takes
// no such answer.
std::string block_answer(const stdfs::path& root, const std::string& slug, const std::optional<std::string>& agent,
                         const GateResult& verdict, LoadedState loaded) {
  std::vector<std::string> lines = {"[murvel loop gate] change '" + slug + "' is in the " + verdict.loop.to_text() +
                                    " loop with unmet exit criteria:"};
  for (const auto& u : verdict.unmet) lines.push_back("- " + u);
  lines.push_back("Address these (or, if the human released you, run `murvel loop release --slug " + slug +
                  " --by <who>`), then finish your turn.");
  auto block = render_stop_block(agent, text::join(lines, "\n"));
  if (!block) return {};
  record_gate_block(root, slug,
                    verdict.loop.is_str() ? std::optional<std::string>(verdict.loop.as_str()) : std::nullopt,
                    std::move(loaded));
  return hook_output::answer_line(Value(std::move(*block)));
}

}  // namespace

std::string gate_answer(const stdfs::path& root, const std::optional<std::string>& agent,
                        const std::optional<std::string>& slug_opt, const std::optional<Dict>& payload_in) {
  const Dict config = repository::load_local_config(root);
  if (loops_disabled(config)) return {};

  const std::optional<TurnEnd> turn = turn_end(gate_agent(agent), payload_in.value_or(Dict{}));
  if (!turn) return {};
  const std::optional<std::string>& session_id = turn->session_id;
  auto slug_found =
      resolve_session_slug(root, {.explicit_slug = slug_opt && !slug_opt->empty() ? slug_opt : std::nullopt,
                                  .session_id = session_id,
                                  .agent = agent});
  if (!slug_found) return {};
  const std::string slug = *slug_found;
  if (released_by_human(root, slug, agent, session_id)) return {};

  // The loop state, read once: most turn ends pass and write nothing, and a
  // block writes its counter into this copy unless the file changed since.
  LoadedState loaded = load_with_identity(root, slug);
  static const Dict no_state;
  const Dict& state = loaded.state ? *loaded.state : no_state;
  GateResult verdict = evaluate_gate(root, slug, pending_provenance_type(root, slug), state, config);
  if (verdict.unmet.empty()) {
    if (verdict.capped) {
      record_gate_yield(root, slug, verdict.loop, session_id, agent, {},
                        "review-round cap (" + std::to_string(REVIEW_ROUND_CAP) + ") reached without clean");
      return {};
    }
    // Only a counter there is cleared (reading the state afresh).
    if (const Value* gate = state.get("gate"); gate && gate->truthy()) clear_gate_counter(root, slug);
    return {};
  }

  Dict counter = gate_counter(state);
  std::int64_t fired = int_of(counter.get_or_none("fired"));
  bool blocked_this_stage = counter.get_or_none("loop") == verdict.loop && fired > 0;
  if ((turn->already_continued && blocked_this_stage) || fired >= GATE_BLOCK_CAP) {
    record_gate_yield(root, slug, verdict.loop, session_id, agent, verdict.unmet);
    return {};
  }
  return block_answer(root, slug, agent, verdict, std::move(loaded));
}

}  // namespace murvel::loop
