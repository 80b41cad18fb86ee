/*
 * Turns command-line flags into a written commit attestation and tells the user what to do next.
 * Parsed options become a Flags, which attest checks for the required values and copies into
 * attestation::Fields for the service that writes the file. An attestation still waiting from an
 * earlier commit is filed first, because writing the new one takes its place. Refusals leave by
 * throwing cli::Exit{1}, so reaching the end means success. The closing advice depends on whether
 * a hook will verify the hash in this checkout.
 */
#include "murvel/commands/attest.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/commit_facts.hpp"
#include "murvel/foundations/file_lock.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/installer.hpp"
#include "murvel/hooks/scripts.hpp"
#include "murvel/services/attestation.hpp"
#include "murvel/services/attestation_filing.hpp"
#include "murvel/services/sync_run.hpp"
#include "murvel/services/ungated_commit.hpp"

namespace murvel::commands::attest {

namespace {

namespace stdfs = std::filesystem;

std::string esc(std::string_view text) { return output::escape(text); }

// Escapes the message itself, so callers pass plain text. It leaves by exception, so the code
// after a call can rely on the refused condition not holding.
[[noreturn]] void refuse(const std::string& message) {
  output::error(esc(message));
  throw cli::Exit{1};
}

// Tests presence and not content: an option passed with an empty string counts as given here.
bool given(const std::optional<std::string>& v) { return v.has_value(); }

// The primitives that --arch-changes must name, as the help lists them.
std::string required_primitives() {
  std::vector<std::string> names(repository::V2_PRIMITIVES.begin(), repository::V2_PRIMITIVES.end());
  return text::join(names, ", ");
}

// The waiting attestation filed before it is replaced (see
// attestation_filing::file_waiting_before_replace), its wait for another
// sync's lock told as it begins and bounded for a person at the terminal.
attestation_filing::WaitingFiled file_waiting_first(const stdfs::path& root) {
  // Nothing uses this object by name; it has to stay alive until the return so that its time
  // budget and its message cover the filing call below.
  file_lock::Waits waits(
      sync_run::hook_budget(attestation_filing::REPLACE_WAIT_BUDGET),
      [&root](const stdfs::path& lock_file, double seconds) {
        // Rounded up and at least 1, so that the message never promises less than the wait: 2.4 s
        // is told as 3 s and 0.2 s as 1 s.
        const long long at_most = std::max(1LL, static_cast<long long>(std::ceil(seconds)));
        output::info("Waiting for " +
                     esc(sync_run::awaited_lock(root, lock_file, "at most " + std::to_string(at_most) + " s")) +
                     " to file the waiting attestation first...");
      });
  return attestation_filing::file_waiting_before_replace(root);
}

// The hooks git runs that no longer run murvel's steps.
installer::GoneBlocks gone_blocks(const stdfs::path& root) {
  // Asked after the attestation has been written, and only to choose the closing advice. A failure
  // therefore gives the empty answer instead of making a successful command look failed.
  try {
    return installer::gone_blocks(root);
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

void attest(const Flags& flags) {
  // Answered before the required flags are checked and before the repository root is demanded, so
  // the template can be printed with no other option.
  if (flags.show_example) {
    // Printed as it is: agents copy this text.
    output::PrintOptions plain;
    plain.markup = false;
    // No line end is added, so the output is exactly the template's own text.
    plain.end = "";
    output::console().print(scripts::example_attestation_for(repository::find_repo_root()), plain);
    return;
  }

  // The missing names are gathered before refusing, so one run tells them together: with only
  // --model given, the message lists --staged-diff-hash and --summary.
  std::vector<std::string> missing;
  if (!given(flags.staged_diff_hash)) missing.push_back("--staged-diff-hash");
  if (!given(flags.model)) missing.push_back("--model");
  if (!given(flags.summary)) missing.push_back("--summary");
  if (!missing.empty()) refuse("Missing required flags: " + text::join(missing, ", "));

  stdfs::path root = repository::get_repo_root();
  const std::optional<std::string> gone = installer::gone_blocks_line(root);
  if (gone) scripts::echo(*gone, true);
  for (const std::string& line : ungated_commit::made_past_steps_lines(commit_facts::CommitFacts::of(root)))
    scripts::echo(line, true);

  attestation::Fields fields;
  // These three dereferences rely on the refusal above having ruled out absent values.
  fields.staged_diff_hash = *flags.staged_diff_hash;
  fields.model = *flags.model;
  fields.summary = *flags.summary;
  fields.agent = flags.agent;
  fields.provider = flags.provider;
  fields.agent_id = flags.agent_id;
  fields.task_type = flags.task_type;
  fields.timestamp = flags.timestamp;
  fields.no_verify = flags.no_verify;
  // Copied only when given, so that an omitted option leaves the field at its default. The JSON is
  // passed on as text; it is not parsed here.
  if (flags.rules) fields.rules = *flags.rules;
  if (flags.arch_changes) fields.arch_changes = *flags.arch_changes;
  if (flags.provenance) fields.provenance = *flags.provenance;

  // Has to come before write_attestation, which puts the new attestation where the waiting one
  // stands.
  const attestation_filing::WaitingFiled waiting = file_waiting_first(root);
  if (waiting.filed)
    output::success("Filed the waiting attestation under commit " + waiting.filed->substr(0, 12) +
                    " first: it attests that commit's changes");
  attestation::Outcome outcome = attestation::write_attestation(root, fields);
  // Warnings are shown whether or not the attestation was written.
  for (const auto& w : outcome.warnings) output::warning(esc(w));
  if (!outcome.written()) {
    for (const auto& e : outcome.errors) output::error(esc(e));
    output::PrintOptions plain;
    plain.markup = false;
    // Printed without markup, so brackets in a detail line appear as they are.
    for (const auto& line : outcome.details) output::console().print(line, plain);
    throw cli::Exit{1};
  }
  output::success("Created " + esc(stdfs::relative(outcome.path, root).string()));
  // Told only after the success message, because a refused write has replaced nothing.
  if (waiting.replaced_unfiled()) output::warning(esc(attestation_filing::replaced_unfiled_line(waiting)));
  // In a shell whose git runs no hooks, the steps the hooks would take are
  // the agent's own; without murvel's block in the pre-commit hook, no hook
  // verifies anything.
  const installer::GoneBlocks blocks = gone ? gone_blocks(root) : installer::GoneBlocks{};
  // The first case that fits is the one told, so the order matters: a shell without hooks comes
  // before any trouble with the hook's block, and a block that lefthook skips before one that is
  // gone. When gone_blocks_line had nothing to say, the block cases cannot apply and the plain
  // 'git commit' advice is reached.
  if (std::optional<std::string> steps = attestation::hookless_commit_steps()) output::info("  " + esc(*steps));
  else if (blocks.pre_commit_skipped)
    output::info("  No hook verifies the hash until lefthook runs murvel's gate again (see above).");
  else if (blocks.pre_commit)
    output::info("  Run 'murvel setup hooks' first, then 'git commit': until then no hook verifies the hash.");
  else output::info("  Run 'git commit' — " + esc(installer::gate_hook_words(root)) + " will verify the hash.");
}

namespace {

// The command's help: two ways to pass the hash, and which options are required.
std::string attest_help() {
  // The diff command comes from the repository constant, so the help follows any change to it. The
  // sed step drops a carriage return at each line's end before hashing, and cut keeps the hex
  // digits while dropping the "-" that shasum prints for standard input. Leaving out either step
  // gives a value other than the bare hash.
  return "Create .murvel/.commit-attestation.yaml from structured flags.\n"
         "\n"
         "\b\n"
         "Example:\n"
         "  murvel attest --example\n"
         "  murvel attest \\\n"
         "    --staged-diff-hash $(" +
         std::string(repository::STAGED_DIFF_COMMAND) +
         " | sed 's/\\r$//' | shasum -a 256 | cut -d' ' -f1) \\\n"
         "    --model claude-opus-4-6 \\\n"
         "    --summary \"Added rate limiting to auth endpoints\" \\\n"
         "    --rules '{\"checked\": true, \"applicable\": [...]}' \\\n"
         "    --arch-changes '{\"architecture\": {\"elements\": [{\"name\": \"web-api\", "
         "\"change\": \"modified\", ...}], ...}}'\n"
         "\n"
         "\b\n"
         "The same in two steps, without command substitution: print the hash,\n"
         "then pass the 64 hex digits it prints (the \"-\" after them is not part of it):\n"
         "  " +
         std::string(repository::STAGED_DIFF_COMMAND) +
         " | sed 's/\\r$//' | shasum -a 256\n"
         "  murvel attest --staged-diff-hash <the 64 hex digits> \\\n"
         "    --model claude-opus-4-6 --summary \"Added rate limiting to auth endpoints\" ...\n"
         "\n"
         "\b\n"
         "Required: --staged-diff-hash, --model and --summary; unless --no-verify\n"
         "skips field validation, also --provenance (its \"type\"), --rules (its\n"
         "\"checked\") and --arch-changes naming all 8 primitives:\n"
         "  " +
         required_primitives() +
         "\n"
         "  ({\"changed\": false} for each one the change leaves as it was).\n"
         "\n"
         "Inside an agent's session, the agent, its provider and its session id are\n"
         "taken from that session unless --agent names another agent; developer\n"
         "identity and telemetry are added after the commit. Don't pass them here.";
}

// The flags as the command line gave them.
Flags flags_from(const cli::Args& a) {
  // The keys are the option names with dashes turned into underscores, except show_example, which
  // --example is given explicitly by param. A renamed option has to be renamed here too.
  Flags flags;
  flags.show_example = a.flag("show_example");
  flags.staged_diff_hash = a.value("staged_diff_hash");
  flags.agent = a.value("agent");
  flags.provider = a.value("provider");
  flags.model = a.value("model");
  flags.summary = a.value("summary");
  flags.agent_id = a.value("agent_id");
  flags.rules = a.value("rules");
  flags.arch_changes = a.value("arch_changes");
  flags.provenance = a.value("provenance");
  flags.task_type = a.value("task_type");
  flags.timestamp = a.value("timestamp");
  flags.no_verify = a.flag("no_verify");
  return flags;
}

}  // namespace

cli::Command build_attest_command() {
  // The choices offered by --task-type are taken from the repository's list, so a new task type
  // needs no change here.
  std::vector<std::string> task_types(repository::VALID_TASK_TYPES.begin(), repository::VALID_TASK_TYPES.end());
  return cli::command("attest", attest_help())
      .option(cli::flag("--example", "Print the example attestation template and exit.").param("show_example"))
      .option(cli::Option({"--staged-diff-hash"}).help("SHA-256 of staged diff."))
      .option(cli::Option({"--agent"})
                  .help("Agent name (e.g. claude-code, cursor, aider). Optional — taken from the agent session "
                        "this runs in if omitted."))
      .option(cli::Option({"--provider"})
                  .help("Model provider (e.g. anthropic, openai). Optional — taken from the agent session this "
                        "runs in when --agent is omitted too."))
      .option(cli::Option({"--model"}).help("Model ID (e.g. claude-opus-4-6)."))
      .option(cli::Option({"--summary"}).help("One-line impact summary."))
      .option(cli::Option({"--agent-id"}).help("Optional agent identifier."))
      .option(cli::Option({"--rules"}).help("JSON string: {\"checked\": true, \"applicable\": [...]}."))
      .option(cli::Option({"--arch-changes"})
                  .help("JSON string with architecture change primitives. Elements use structured format: "
                        "{\"architecture\": {\"elements\": [{\"name\": \"...\", \"change\": "
                        "\"added|modified|removed\", \"description\": \"...\", \"fact_changes\": {\"add\": [], "
                        "\"update\": [], \"remove\": []}}], ...}}"))
      .option(cli::Option({"--provenance"})
                  .help("JSON string: {\"type\": \"spec|ticket|bug-fix|ad-hoc\", \"ref\": \"...\"}. Where the "
                        "request came from."))
      .option(cli::Option({"--task-type"})
                  .choices(task_types)
                  .help("What kind of change this is, as opposed to where the request came from."))
      .option(cli::Option({"--timestamp"}).help("ISO 8601 timestamp. Auto-generated if omitted."))
      .option(cli::flag("--no-verify", "Skip field validation (hash check still runs)."))
      .run([](cli::Context& ctx) {
        attest(flags_from(ctx.args));
        // Reached only when attest returns normally; a refusal passes through as an exception and
        // carries its own status.
        return 0;
      });
}

}  // namespace murvel::commands::attest
