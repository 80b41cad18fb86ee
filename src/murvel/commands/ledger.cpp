/*
 * Records milestones in a change's ledger and shows what the ledger holds. build_ledger_group
 * wires three subcommands: mark appends a record, process prints a derived summary and show lists
 * the raw records. Marking has two paths with opposite manners: mark_interactive reports problems
 * and may mint a change when none is in flight, while mark_from_hook reads a hook payload, skips
 * repeated plan approvals and returns 0 whatever happens. Both build their options with
 * mark_options and append through mark_milestone. The two views find their change through
 * view_slug, which prints its own error.
 */
#include "murvel/commands/ledger.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <system_error>

#include "murvel/agents/registry.hpp"
#include "murvel/core/cli_errors.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/sha256.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_read.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/loop.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::ledger {

namespace {

// {kind, evidence} to record for a hook payload, or nothing (record nothing).
// For spec-approved: the command-line evidence, then `source`
// ("ExitPlanMode" unless given), then `plan_hash` (SHA-256 of the plan).
std::optional<Dict> enrich_from_hook(std::string_view kind, const Dict& payload, const Dict& evidence);

// Whether a spec-approved milestone with this plan_hash would repeat the
// newest record of the change's ledger.
bool duplicate_at_head(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                       const Dict& evidence);

// Shown as the group's help. mark hands the kind on as typed, so this list does not decide what is
// accepted; a new kind has to be described here by hand.
constexpr const char* kLedgerHelp =
    "Record and inspect the process ledger for in-flight changes.\n"
    "\n"
    "\b\n"
    "Milestone kinds \u2014 how the work went:\n"
    "    spec-approved     a human approved the plan (--ref captures its hash)\n"
    "    wave-verified     a wave of a broken-down spec completed\n"
    "    review-round      one round of review happened (--round, monotonic)\n"
    "    review-clean      a review round found nothing blocking\n"
    "    tests-run         a test command ran (evidence: cmd, exit)\n"
    "    dod-checked       definition of done verified\n"
    "    sealed            the change closed at a commit\n"
    "    released          shipped\n"
    "\n"
    "\b\n"
    "Milestone kinds \u2014 what an auditor asks about the session:\n"
    "    bypassed-control  a gate, test run or attestation was skipped, and why\n"
    "    human-approved    a human approved the CHANGE (not just the plan)\n"
    "    rules-evaluated   rules evaluated, with per-rule outcomes\n"
    "    scope-changed     work moved outside its declared scope\n"
    "    gate-yield        the harness blocked until a gate was satisfied\n"
    "\n"
    "\b\n"
    "Examples:\n"
    "    murvel ledger mark review-clean --round 2\n"
    "    murvel ledger mark spec-approved --ref .murvel/changes/my-change/design.md\n"
    "    murvel ledger mark bypassed-control --evidence control=tests --evidence why=\"flaky suite, tracked in #412\"\n"
    "    murvel ledger mark human-approved --evidence by=kestrel --evidence via=\"PR review\"\n"
    "    murvel ledger show --verify";

// 16 MiB, or 16,777,216 bytes. A plan file of exactly this size is still read; one byte more and
// hook_plan_text passes over it.
constexpr std::size_t kMaxPlanFileBytes = 16u << 20;

std::string esc(std::string_view text) { return output::escape(text); }

// An option value, with an empty text read as not given.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  if (v && !v->empty()) return v;
  return std::nullopt;
}

// Accepts unsigned ASCII digits and nothing else: "12" passes, while "", "-1" and "1.5" do not.
// parse_evidence relies on this before it converts a value to an integer.
bool is_decimal_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The record's session id from the agent registry: the adapter named by
// --agent, else the detected one. Any failure leaves it unknown.
std::optional<std::string> adapter_session_id(const stdfs::path& root, const std::optional<std::string>& agent) {
  // The session id is extra information, so a failed lookup must not stop the milestone from being
  // recorded.
  try {
    auto adapter = agent && !agent->empty() ? agents::registry::get_adapter_by_name(*agent)
                                            : agents::registry::detect_active_agent();
    if (adapter) return adapter->get_session_id(root);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The parsed command line of `mark`, shared by both paths. Evidence is kept as raw key=value texts
// because each path parses it at its own point, which decides how a malformed pair is reported.
struct MarkArgs {
  std::string kind;
  std::optional<std::string> slug, ref, agent;
  std::optional<std::int64_t> round;
  std::vector<std::string> evidence;
  bool as_json = false;
};

// Joins the arguments with what the caller worked out. Provenance tells the two paths apart in the
// record: "self" for a mark typed by hand, "harness" for one from a hook.
murvel::ledger::MarkOptions mark_options(const MarkArgs& a, const Dict& evidence, std::optional<std::string> session_id,
                                         std::string provenance) {
  murvel::ledger::MarkOptions o;
  o.ref = a.ref;
  o.round = a.round;
  // With no pairs the option stays unset instead of holding an empty dict.
  if (!evidence.empty()) o.evidence = Value(evidence);
  o.agent = a.agent;
  o.session_id = std::move(session_id);
  o.provenance = std::move(provenance);
  return o;
}

void print_record(const Dict& record) { cli::echo(wire_schema::json_answer(Value(record), json::Style::Spaced)); }

// Resolves the change, checks the milestone, then appends it. Failures are reported with exit
// status 1 or passed on as command-line errors.
int mark_interactive(const MarkArgs& a) {
  const stdfs::path root = repository::get_repo_root();
  // Stands outside the try, so a malformed pair reaches the command-line layer as a bad parameter
  // instead of being reported as a failed mark.
  Dict evidence = detail::parse_evidence(a.evidence);
  try {
    // The final false asks for an existing change without minting one. An empty --slug counts as
    // not given.
    std::optional<std::string> slug = murvel::loop::resolve_slug(
        root, murvel::loop::ResolveOptions{non_empty(a.slug), std::nullopt, std::nullopt, false});
    bool mint = false;
    if (!slug) {
      std::vector<std::string> in_flight = murvel::ledger::in_flight_slugs(root);
      // A single change in flight that did not resolve is not picked silently, because the mark
      // could then land in the ledger of another session's work. The user has to name it.
      if (in_flight.size() == 1) {
        throw cli::UserError("the only change in flight (" + in_flight.front() +
                             ") is bound to another live session \u2014 pass --slug or bind one with `murvel loop "
                             "start <slug>`; nothing was recorded");
      }
      if (!in_flight.empty()) {
        throw cli::UserError("multiple changes in flight (" + text::join(in_flight, ", ") +
                             ") \u2014 pass --slug or bind one with `murvel loop start <slug>`");
      }
      // Reached with nothing in flight at all, the one case in which this command may create a
      // change.
      mint = true;
    }
    std::optional<std::string> session_id = adapter_session_id(root, a.agent);
    murvel::ledger::MarkOptions options = mark_options(a, evidence, session_id, "self");
    // The order matters: check the milestone, mint and bind the change, then append. The result of
    // milestone_data is dropped because the call is made for the exception it throws on a bad
    // milestone.
    if (mint) {
      // The milestone is checked against the change about to be minted
      // before anything is written, so a refused mark leaves no binding.
      murvel::ledger::milestone_data(root, murvel::loop::mint_adhoc_slug(root), a.kind, options);
      // The same call as before, but with the last option true, which allows a new change to be
      // minted.
      slug = murvel::loop::resolve_slug(root,
                                        murvel::loop::ResolveOptions{std::nullopt, std::nullopt, std::nullopt, true});
      if (!slug) throw std::runtime_error("no change could be minted");
      if (auto warning = murvel::loop::unbound_session_warning()) output::warning(esc(*warning));
    }
    Dict record = murvel::ledger::mark_milestone(root, *slug, a.kind, options);
    if (a.as_json) {
      print_record(record);
    } else {
      output::success(esc("[" + *slug + "] " + a.kind + " recorded (seq " + record.get_or_none("seq").to_text() + ")"));
    }
    // Success is returned after the append and its report; in JSON mode the record itself is the
    // whole report.
    return 0;
  } catch (const cli::UserError&) {
    // Passed on unchanged, so the choices explained in these messages reach the user without the
    // "ledger mark failed" prefix.
    throw;
  } catch (const std::exception& e) {
    output::error("ledger mark failed: " + esc(e.what()));
    return 1;
  }
}

// Each early return means there is nothing to record, and it looks the same from outside as
// success. The cheap checks come first: repository, switch, payload, then the change.
int mark_from_hook(const MarkArgs& a) {
  try {
    std::optional<stdfs::path> root = repository::find_repo_root();
    if (!root) return 0;
    // Switched off, or a harness entry that cannot be read (loops_disabled
    // throws; caught below): hook mode stands down.
    if (murvel::loop::loops_disabled(repository::load_local_config(*root))) return 0;
    // Read after the switch is checked, so a disabled hook leaves standard input alone.
    std::optional<Dict> payload = repository::read_hook_payload();
    // The id from the payload is preferred because it names the session that fired the hook.
    // Anything but a string is ignored.
    std::optional<std::string> session_id;
    if (payload) {
      const Value* sid = payload->get("session_id");
      if (sid && sid->is_str()) session_id = sid->as_str();
    }
    Dict evidence = detail::parse_evidence(a.evidence);
    if (!payload) return 0;
    std::optional<Dict> enriched = enrich_from_hook(a.kind, *payload, evidence);
    if (!enriched) return 0;
    // From here on `kind` and `evidence` are the enriched ones. The duplicate check needs them,
    // since the plan hash does not come from the command line in normal use.
    std::string kind = enriched->get_or_none("kind").str_or(a.kind);
    if (const Value* ev = enriched->get("evidence"); ev && ev->is_dict()) evidence = ev->as_dict();
    // A copy, because the reference may be replaced while the caller's arguments are const.
    MarkArgs args = a;
    if (const Value* ref = enriched->get("ref"); ref && ref->is_str()) args.ref = ref->as_str();

    std::optional<std::string> slug = murvel::loop::resolve_session_slug(
        *root, murvel::loop::SessionResolveOptions{non_empty(a.slug), session_id, a.agent});
    if (!slug) return 0;
    // Must come before the append: once the new record is written it would itself be the newest
    // one.
    if (duplicate_at_head(*root, *slug, kind, evidence)) return 0;
    // The registry is asked late, when a record is certain to be attempted. The change was
    // therefore resolved with the payload's id alone, not with a detected one.
    if (!session_id) session_id = adapter_session_id(*root, a.agent);
    Dict record =
        murvel::ledger::mark_milestone(*root, *slug, kind, mark_options(args, evidence, session_id, "harness"));
    if (a.as_json) print_record(record);
  } catch (...) {
    // A hook never disturbs the agent: whatever failed, nothing is said.
  }
  return 0;
}

// --- process and show ---------------------------------------------------------

// The change the views show, or the "no active change" report (exit 1).
std::optional<std::string> view_slug(const stdfs::path& root, const std::optional<std::string>& slug) {
  // The final false keeps a view from minting a change just because someone looked.
  std::optional<std::string> resolved = murvel::loop::resolve_slug(
      root, murvel::loop::ResolveOptions{non_empty(slug), std::nullopt, std::nullopt, false});
  if (resolved) return resolved;
  // The changes in flight are listed as a hint for --slug; the function does not choose among
  // them.
  std::vector<std::string> in_flight = murvel::ledger::in_flight_slugs(root);
  std::string message = "no active change";
  if (!in_flight.empty()) message += " \u2014 in flight: " + text::join(in_flight, ", ");
  output::error(esc(message));
  return std::nullopt;
}

std::string glint_prefix() { return "  [dim]" + std::string(output::GLINT) + "[/dim] "; }

// A change without a ledger is a normal answer with exit status 0, in both output forms. Status 1
// is for an unresolved change or a ledger that fails validation.
int process_command(const std::optional<std::string>& slug_opt, bool as_json) {
  const stdfs::path root = repository::get_repo_root();
  std::optional<std::string> slug = view_slug(root, slug_opt);
  if (!slug) return 1;
  Value section;
  try {
    section = murvel::ledger::derive_process_section(root, *slug);
  } catch (const murvel::ledger::LedgerValidationError& e) {
    output::error(esc(e.what()));
    return 1;
  }
  Dict values;
  // Set even when there is no section, so a JSON reader can tell a missing ledger from one without
  // records.
  values.set("has_ledger", section.is_dict());
  if (section.is_dict()) {
    for (const auto& [k, v] : section.as_dict()) values.set(k, v);
  }
  if (as_json) {
    wire_schema::emit(wire_schema::ProcessData(std::move(values)));
    return 0;
  }
  if (!section.is_dict()) {
    output::console().print("  [dim]no ledger for " + esc(*slug) + "[/dim]");
    return 0;
  }
  const Dict& s = section.as_dict();
  const Value& ledger = s.get_or_none("ledger");
  const Value* records = ledger.get("records");
  const Value* verified = ledger.get("chain_verified");
  // A missing verdict counts as not verified, so the cross is shown unless the section says the
  // chain holds.
  bool ok = verified && verified->truthy();
  output::console().print(glint_prefix() + esc(*slug) + "  records=" + esc(records ? records->to_text() : "None") +
                          "  chain=" + (ok ? "\u2713" : "\u2717") +
                          "  review_rounds=" + esc(s.get_or_none("review_rounds").to_text()));
  return 0;
}

// Lets callers chain lookups through nested fields that may be absent or of another type. The
// result refers either to the shared empty dict or into v's owner, which must stay alive.
const Dict& mapping_or_empty(const Value* v) {
  static const Dict empty;
  return v && v->is_dict() ? v->as_dict() : empty;
}

// One listing line of a record.
std::string record_line(const Dict& record) {
  const Dict& data = mapping_or_empty(record.get("data"));
  const Dict& evidence = mapping_or_empty(data.get("evidence"));
  std::vector<std::string> parts;
  parts.push_back("#" + record.get_or_none("seq").to_text());
  const Value* ts = record.get("ts");
  parts.push_back(ts ? ts->to_text() : "?");
  const Value* kind = data.get("kind");
  // A record without a milestone kind is labelled with its event instead.
  parts.push_back(kind && kind->truthy() ? kind->to_text() : record.get_or_none("event").to_text());
  if (const Value* round = data.get("round"); round && !round->is_none()) parts.push_back("round=" + round->to_text());
  if (const Value* ref = data.get("ref"); ref && ref->truthy()) parts.push_back(ref->to_text());
  if (const Value* cmd = evidence.get("cmd"); cmd && cmd->truthy()) parts.push_back("`" + cmd->to_text() + "`");
  // Tested for null and not for truthiness, because exit status 0 is the result most worth
  // showing. The round above is tested in the same way, while an empty ref or cmd is left out.
  if (const Value* exit = evidence.get("exit"); exit && !exit->is_none()) parts.push_back("exit=" + exit->to_text());
  std::string line = glint_prefix();
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i ? "  " : "") + esc(parts[i]);
  return line;
}

// Optionally verifies the chain, works out the first record to show, then streams from there. The
// limit has three meanings: above zero it keeps the last N, below zero it skips the first N, and
// zero or none shows the whole ledger.
int show_command(const std::optional<std::string>& slug_opt, std::optional<std::int64_t> limit, bool verify,
                 bool as_json) {
  const stdfs::path root = repository::get_repo_root();
  std::optional<std::string> slug = view_slug(root, slug_opt);
  if (!slug) return 1;
  // Read a record at a time, in passes over the bytes the ledger held when
  // opened: the count and the chain first, then the records shown, so that
  // memory does not grow with the ledger.
  std::optional<murvel::ledger::LedgerPasses> ledger;
  // Filled by verification when that runs, so the limit below does not need another counting pass.
  std::optional<std::int64_t> count;
  try {
    // Built inside the try, so a ledger that cannot be opened is reported like any other read
    // failure. That is why the variable is an optional.
    ledger.emplace(root, *slug);
    if (verify) {
      murvel::ledger::ChainReport report = ledger->verify();
      count = report.records;
      const murvel::ledger::ChainCheck& check = report.check;
      std::string text = check.ok ? "[" + *slug + "] chain verified (" + std::to_string(report.records) + " records)"
                                  : "[" + *slug + "] chain BROKEN at seq " + check.first_bad_seq.to_text();
      // A broken chain is reported first and the records are still listed afterwards, so the
      // damaged place can be inspected.
      if (!check.ok) {
        output::error(esc(text));
      } else if (as_json) {
        // The JSON lines own standard output; the report goes beside them.
        output::err_console().print("[green]\u2713[/green] " + esc(text));
      } else {
        output::success(esc(text));
      }
    }
    std::int64_t start = 0;
    if (limit && *limit > 0) {
      if (!count) count = ledger->count();
      // With 10 records, a limit of 3 starts at 7 and shows records 7, 8 and 9 counted from zero.
      // A limit of 20 starts at 0, which keeps the start from going negative.
      start = *limit >= *count ? 0 : *count - *limit;
    } else if (limit && *limit < 0) {
      // A limit of -3 gives start 3. The smallest 64-bit value has no positive counterpart, so
      // negating it would overflow; the largest value stands in for it.
      start = *limit == std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::max() : -*limit;
    }
    std::int64_t shown = 0;
    // Each record is printed as it is read and then released, in keeping with the constant memory
    // use described above.
    ledger->each_from(start, [&](Value record) {
      ++shown;
      if (as_json) cli::echo(wire_schema::json_answer(record, json::Style::Spaced));
      else output::console().print(record_line(record.as_dict()));
    });
    if (!as_json && verify && shown == 0) output::console().print("  [dim](empty ledger)[/dim]");
  } catch (const std::exception& e) {
    output::error(esc(e.what()));
    return 1;
  }
  return 0;
}

}  // namespace

namespace detail {

// Splits at the first '=', so why=a=b gives the key "why" and the value "a=b". A pair without '='
// or with an empty key is refused, while an empty value as in "cmd=" is kept as text.
Dict parse_evidence(const std::vector<std::string>& pairs) {
  Dict out;
  for (const std::string& pair : pairs) {
    auto eq = pair.find('=');
    if (eq == std::string::npos || eq == 0) {
      throw cli::BadParameter("evidence must be key=value, got " + text::quoted(pair));
    }
    std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
    // Plain digits are stored as an integer, so exit=0 becomes the number 0. A signed value such
    // as exit=-1 stays text.
    if (is_decimal_digits(value)) out.set(key, Value::integer_from_decimal(value));
    else out.set(key, value);
  }
  return out;
}

}  // namespace detail

namespace {

// The approved plan of an ExitPlanMode hook payload: `tool_input.plan`, else
// the tool response's plan text, else the text of the plan file the response
// names. Nothing when none of them holds more than whitespace.
std::optional<std::string> hook_plan_text(const Dict& payload) {
  // Whitespace is stripped for the test alone. The text is returned as it came, so the hash taken
  // from it covers the exact plan, outer spaces and line ends included.
  auto usable = [](const Value* v) -> std::optional<std::string> {
    if (v && v->is_str() && !text::strip(v->as_str()).empty()) return v->as_str();
    return std::nullopt;
  };
  const Value* input = payload.get("tool_input");
  if (input && input->truthy()) {
    // An object is required once the field holds something; the exception ends in mark_from_hook,
    // which then records nothing. A missing or empty tool_input just moves on to the response.
    if (!input->is_dict()) throw cli::InvalidInput("tool_input is not an object");
    if (auto plan = usable(input->get("plan"))) return plan;
  }
  const Value* response = payload.get("tool_response");
  if (!response || !response->is_dict()) return std::nullopt;
  if (auto plan = usable(response->get("plan"))) return plan;
  // Newer agents keep the approved plan in a file and name it instead.
  for (const char* key : {"filePath", "file_path", "planFilePath", "plan_file_path"}) {
    const Value* path = response->get(key);
    if (!path || !path->is_str() || path->as_str().empty()) continue;
    const stdfs::path file(path->as_str());
    std::error_code ec;
    // Type and size are checked before reading, so a directory or a huge file is never loaded.
    // file_size yields the largest possible value on failure, and `ec` covers the error
    // explicitly.
    if (!fs::is_regular_file_nofollow(file) || stdfs::file_size(file, ec) > kMaxPlanFileBytes || ec) continue;
    std::optional<std::string> content = fs::try_read(file);
    if (!content) continue;
    Value text_value(std::move(*content));
    if (auto plan = usable(&text_value)) return plan;
  }
  return std::nullopt;
}

// Two conditions must hold beyond the allowed kinds: the milestone is spec-approved and the
// payload comes from the ExitPlanMode tool. Without a usable plan there is nothing to hash, so
// nothing is recorded.
std::optional<Dict> enrich_from_hook(std::string_view kind, const Dict& payload, const Dict& evidence) {
  if (std::find(std::begin(HOOK_MARKABLE_KINDS), std::end(HOOK_MARKABLE_KINDS), kind) == std::end(HOOK_MARKABLE_KINDS))
    return std::nullopt;
  if (kind != "spec-approved") return std::nullopt;
  const Value* tool = payload.get("tool_name");
  if (!tool || !tool->is_str() || tool->as_str() != "ExitPlanMode") return std::nullopt;
  std::optional<std::string> plan = hook_plan_text(payload);
  if (!plan) return std::nullopt;
  Dict enriched_evidence = evidence;
  // A source given on the command line is kept. The hash on the next line is set without such a
  // check, because it must describe the plan found in this payload.
  if (!enriched_evidence.contains("source")) enriched_evidence.set("source", tool->as_str());
  enriched_evidence.set("plan_hash", sha256::hex(*plan));
  Dict out;
  out.set("kind", std::string(kind));
  out.set("evidence", std::move(enriched_evidence));
  return out;
}

// Looks at one record only. Approving plan A, then B, then A again gives three records, while
// approving A twice in a row gives one.
bool duplicate_at_head(const stdfs::path& repo_root, std::string_view slug, std::string_view kind,
                       const Dict& evidence) {
  std::optional<Value> last = murvel::ledger::last_record(repo_root, slug);  // a hook: the tail only
  if (!last) return false;
  // `head` refers into `last`, so that variable has to live as long as the comparison. A record
  // without a data object reads as empty and does not count as a duplicate.
  const Dict& head = mapping_or_empty(last->get("data"));
  const Value* head_kind = head.get("kind");
  if (!head_kind || !head_kind->is_str() || head_kind->as_str() != kind) return false;
  // Other kinds may repeat, since two test runs in a row are two events.
  if (kind != "spec-approved") return false;
  const Value* head_hash = mapping_or_empty(head.get("evidence")).get("plan_hash");
  const Value* new_hash = evidence.get("plan_hash");
  // Both hashes must be present. Two records without one are not treated as equal, so a missing
  // hash leads to a new record and not to a lost one.
  return head_hash && head_hash->truthy() && new_hash && *head_hash == *new_hash;
}

}  // namespace

// The handlers read options by key, so the names here and in the lambdas must agree. --round and
// --agent name their keys "round_" and "agent_", and --from-hook is read as "from_hook".
cli::Command build_ledger_group() {
  cli::Command group = cli::group("ledger", kLedgerHelp);

  group.add(cli::command("mark", "Append a validated milestone to the active change's ledger.")
                .argument(cli::Argument("kind"))
                .option(cli::Option({"--slug"}).help("Change slug (default: active loop binding)."))
                .option(cli::Option({"--ref"}).help("File this milestone attests to (hash captured)."))
                .option(cli::Option({"--round", "round_"}).integer().help("Review round number (monotonic)."))
                .option(cli::Option({"--evidence"}).multiple().help("Evidence key=value (repeatable)."))
                .option(cli::flag("--from-hook", "Hook invocation: read stdin payload, always exit 0."))
                .option(cli::Option({"--agent", "agent_"})
                            .help("Agent identity (hook rows pass this explicitly; env detection can misattribute when "
                                  "several agents share a machine)."))
                .option(cli::Option({"--json", "as_json"}).flag().help("Print the appended record as JSON."))
                .run([](cli::Context& ctx) {
                  MarkArgs a;
                  a.kind = ctx.args.str("kind");
                  a.slug = ctx.args.value("slug");
                  a.ref = ctx.args.value("ref");
                  a.round = ctx.args.integer("round_");
                  a.evidence = ctx.args.list("evidence");
                  a.agent = ctx.args.value("agent_");
                  a.as_json = ctx.args.flag("as_json");
                  // The flag alone selects the path; the arguments are gathered in the same way
                  // for both.
                  return ctx.args.flag("from_hook") ? mark_from_hook(a) : mark_interactive(a);
                }));

  // Returns the derived summary, whose JSON form is read by another program, so its fields are a
  // contract and not just display.
  group.add(
      cli::command("process",
                   "Derived process section for a change (the section the desktop app reads from this "
                   "command).")
          .option(cli::Option({"--slug"}).help("Change slug (default: active loop binding)."))
          .option(cli::Option({"--json", "as_json"}).flag().help("Emit the versioned process-section contract."))
          .run([](cli::Context& ctx) { return process_command(ctx.args.value("slug"), ctx.args.flag("as_json")); }));

  // --limit has no default, so the whole ledger is listed unless a number is given. --verify adds
  // a report and does not filter the records.
  group.add(cli::command("show", "Raw ledger records for a change (forensic view).")
                .option(cli::Option({"--slug"}).help("Change slug (default: active loop binding)."))
                .option(cli::Option({"--limit"}).integer().help("Show only the last N records."))
                .option(cli::flag("--verify", "Verify the hash chain and report the result."))
                .option(cli::Option({"--json", "as_json"}).flag().help("Raw JSONL records."))
                .run([](cli::Context& ctx) {
                  return show_command(ctx.args.value("slug"), ctx.args.integer("limit"), ctx.args.flag("verify"),
                                      ctx.args.flag("as_json"));
                }));
  return group;
}

}  // namespace murvel::commands::ledger
