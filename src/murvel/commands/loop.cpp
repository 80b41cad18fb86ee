/*
 * Implements the subcommands that start, move, inspect, gate, release, report on and watch the
 * process loop of a change, and wires them to their options at the end. A typical handler finds
 * the repository root, turns --slug or the active binding into one slug, calls the loop and ledger
 * services, and prints the result with its values escaped. Commands share state only through files
 * under the root, so a release has its effect when a later gate run reads the marker. The handlers
 * meant for hooks, the gate and the brief status, return 0 from each of their return statements,
 * while the others return 1 when no slug resolves or a service reports failure.
 */
#include "murvel/commands/loop.hpp"

#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <map>

#include "murvel/core/cli_errors.hpp"
#include "murvel/core/clock.hpp"
#include "murvel/core/fs.hpp"
#include "murvel/core/json.hpp"
#include "murvel/core/process.hpp"
#include "murvel/core/text.hpp"
#include "murvel/display/output.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/foundations/soft_fail.hpp"
#include "murvel/hooks/hook_output.hpp"
#include "murvel/services/impact_index.hpp"
#include "murvel/services/ledger.hpp"
#include "murvel/services/ledger_chain.hpp"
#include "murvel/services/ledger_read.hpp"
#include "murvel/services/ledger_seal.hpp"
#include "murvel/services/loop.hpp"
#include "murvel/services/wire_schema.hpp"

namespace murvel::commands::loop {

namespace {

// Used by advance, release and report; status builds a more detailed text in no_slug_message
// instead.
constexpr const char* kNoBinding = "no active binding \u2014 pass --slug or run `murvel loop start <slug>`";

// An option given as an empty string counts as not given, so `--slug ""` falls back to the active
// binding instead of looking for a change with no name.
std::optional<std::string> non_empty(const std::optional<std::string>& v) {
  return v && !v->empty() ? v : std::nullopt;
}

// Lines for the terminal: escaped for markup, control characters dropped by
// the console.
void print_plain(const std::string& line) { output::console().print(line, {.markup = false}); }

// For text that is joined into markup. Lines that go through print_plain are printed with markup
// off and must not be escaped as well.
std::string escape(const std::string& s) { return output::escape(s); }

// A member of a mapping value, or none.
Value field(const Value& v, std::string_view key) {
  // The member is returned by value, so the result stays usable after a temporary mapping is gone,
  // and callers can chain to_text() or compare without testing for a missing key.
  const Value* m = v.get(key);
  return m ? *m : Value();
}

}  // namespace

// ============================================================== status / brief

namespace {

// The session brief of a change (plain lines, at most 30; empty when the
// change has neither ledger records nor a loop stage).
std::vector<std::string> brief_lines(const stdfs::path& repo_root, const std::string& slug) {
  // A session-start hook: the answers a long ledger gives without a whole read.
  murvel::loop::GateSummary s =
      murvel::loop::gate_summary(repo_root, slug, murvel::loop::load(repo_root, slug).value_or(Dict{}));
  // An empty result is the signal for "nothing to say": the status command then prints no line and
  // still exits 0.
  std::vector<std::string> lines;
  if (s.records == 0 && s.loop.is_none()) return lines;
  lines.push_back("[murvel loop] slug=" + slug + " loop=" + (s.loop.truthy() ? s.loop.to_text() : "unstarted"));
  std::vector<std::string> marks;
  // The kinds are listed in a fixed order whatever order they were recorded in, so a missing
  // milestone keeps its place and shows a dot instead of a tick.
  for (const char* kind : {"spec-approved", "review-clean", "tests-run", "dod-checked", "sealed"}) {
    if (!s.milestone_kinds.count(kind)) {
      marks.push_back(std::string(kind) + " \u00b7");
      continue;
    }
    std::string note;
    if (std::string_view(kind) == "tests-run" && s.last_test.is_dict()) {
      const Value* evidence = s.last_test.get("evidence");
      const Value* exit = evidence && evidence->is_dict() ? evidence->get("exit") : nullptr;
      if (exit && !exit->is_none()) note = "(exit " + exit->to_text() + ")";
    }
    marks.push_back(std::string(kind) + " \u2713" + note);
  }
  lines.push_back("milestones: " + text::join(marks, "  "));
  // A change without loaded waves gets no wave line, which avoids a meaningless "0/0 verified".
  // With 2 of 5 verified and a next wave of 3 the line reads "waves: 2/5 verified (next: 3)".
  if (s.waves_total > 0) {
    std::string waves =
        "waves: " + std::to_string(s.waves_verified) + "/" + std::to_string(s.waves_total) + " verified";
    if (s.next_wave.truthy()) waves += " (next: " + s.next_wave.to_text() + ")";
    lines.push_back(waves);
  }
  lines.push_back("review: round " + s.review_round.to_text() + ", " + (s.review_clean ? "clean" : "not clean"));
  // The slug is checked before a path is built from it, and the error_code form makes an
  // unreadable or missing directory count as absent instead of throwing, so the brief just leaves
  // out the line.
  std::error_code ec;
  if (murvel::ledger::is_slug(slug) && stdfs::is_directory(paths::change_dir(repo_root, slug), ec)) {
    lines.push_back("spec: .murvel/changes/" + slug + "/");
  }
  lines.push_back(
      "workflow: use `murvel loop` to start, move, or inspect work; use `murvel ledger mark` to record completed "
      "evidence.");
  lines.push_back("resume: continue the current loop. Record each milestone WHEN it happens, not batched at the end:");
  lines.push_back(
      "  `murvel ledger mark <kind> --evidence k=v` \u2014 the timestamps are the process evidence a human "
      "reviews.");
  lines.push_back("Before committing: a clean review round, tests-run, and dod-checked are expected in this ledger.");
  // The code above adds at most nine lines, so this cap acts only once more are added; it keeps
  // the promised limit for text that is put into an agent's session.
  if (lines.size() > 30) lines.resize(30);
  return lines;
}

// Outside a repository this ends silently with 0, because a session hook may run in any directory.
// The work is done inside the soft_fail callback, whose early returns leave only the callback; the
// exit code is 0 either way.
int status_brief(const std::optional<std::string>& slug_opt, bool from_hook, const std::optional<std::string>& agent) {
  std::optional<stdfs::path> root = repository::find_repo_root();
  if (!root) return 0;
  // Without this, a reader that closes the pipe early would kill the process with a signal; now
  // the write merely fails.
  std::signal(SIGPIPE, SIG_IGN);
  soft_fail::soft_fail("loop state for this session", [&] {
    if (murvel::loop::loops_disabled(repository::load_local_config(*root))) return;
    std::optional<std::string> slug;
    // A hook names its session on standard input, so the slug is resolved from that session id and
    // the agent. A payload that is missing or has no session id passes on none. Without
    // --from-hook standard input is not read for a payload, so a call typed by hand does not wait
    // for one.
    if (from_hook) {
      std::optional<Dict> payload = repository::read_hook_payload();
      std::optional<std::string> session_id =
          payload ? murvel::loop::session_text(payload->get("session_id")) : std::nullopt;
      slug = murvel::loop::resolve_session_slug(
          *root, {.explicit_slug = non_empty(slug_opt), .session_id = session_id, .agent = agent});
    } else {
      slug = murvel::loop::resolve_slug(*root, {.explicit_slug = non_empty(slug_opt), .allow_mint = false});
    }
    if (!slug) return;
    std::vector<std::string> lines = brief_lines(*root, *slug);
    if (from_hook) {
      // The lines travel as one text inside the agent's answer format, so they must not also be
      // printed plainly. When no answer is rendered for the agent, nothing is written.
      auto answer = hook_output::render_hook_context(agent.value_or(""), "SessionStart", text::join(lines, "\n"));
      if (answer) hook_output::print_answer(Value(std::move(*answer)));
    } else {
      for (const auto& line : lines) print_plain(line);
    }
  });
  return 0;
}

// Tells two situations apart: changes exist but none is bound here, in which case their slugs are
// listed to choose from, or there is nothing in flight and one has to be started. The result is
// unescaped; the caller escapes it before printing.
std::string no_slug_message(const stdfs::path& root) {
  std::vector<std::string> in_flight = murvel::ledger::in_flight_slugs(root);
  if (!in_flight.empty()) {
    return "no active binding \u2014 in flight: " + text::join(in_flight, ", ") +
           " (use --slug or `murvel loop start`)";
  }
  return "no in-flight changes \u2014 `murvel loop start <slug>` to begin";
}

int status_command(const cli::Context& ctx) {
  auto slug_opt = ctx.args.value("slug");
  // The brief is decided first and so wins over --json when both are given. It also has to come
  // before get_repo_root, since status_brief does its own, silent handling of a missing
  // repository.
  if (ctx.args.flag("brief")) return status_brief(slug_opt, ctx.args.flag("from_hook"), ctx.args.value("agent"));
  stdfs::path root = repository::get_repo_root();
  auto slug = murvel::loop::resolve_slug(root, {.explicit_slug = non_empty(slug_opt), .allow_mint = false});
  if (!slug) {
    output::error(escape(no_slug_message(root)));
    return 1;
  }
  if (ctx.args.flag("as_json")) {
    // Written straight to standard output instead of through the console, so that no markup
    // handling or dropping of characters can alter the JSON. The newline ends the single answer.
    std::string line =
        wire_schema::json_answer(Value(murvel::loop::status_summary(root, *slug).to_dict()), json::Style::Spaced) +
        "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
  }
  for (const auto& line : brief_lines(root, *slug)) print_plain(line);
  return 0;
}

// ============================================================== start / advance

int start_command(const cli::Context& ctx) {
  // Unlike the other commands this one takes the slug as a required argument and does not consult
  // the active binding, since creating that binding is part of its job.
  stdfs::path root = repository::get_repo_root();
  std::string slug = ctx.args.str("slug");
  try {
    Dict state = murvel::loop::start(root, slug);
    output::success("loop started: " + escape(slug) + " (phase: " + escape(state.get_or_none("loop").to_text()) + ")");
    // The warning comes after the success line and leaves the exit code at 0: the loop has been
    // started even if the session could not be tied to it. Only a LoopError is turned into exit
    // code 1 here.
    if (auto warning = murvel::loop::unbound_session_warning()) output::warning(escape(*warning));
  } catch (const murvel::loop::LoopError& e) {
    output::error(escape(e.what()));
    return 1;
  }
  return 0;
}

int advance_command(const cli::Context& ctx) {
  auto waves_from = ctx.args.value("waves_from");
  std::error_code ec;
  // Checked before any state is touched, so a mistyped path is reported as a usage error and
  // cannot leave a half-done advance. A path whose existence can't be determined is treated as
  // missing. Relative paths count from the current directory, not from the repository root.
  if (waves_from && !stdfs::exists(*waves_from, ec)) {
    throw cli::UsageError("Invalid value for '--waves-from': Path '" + *waves_from + "' does not exist.");
  }
  stdfs::path root = repository::get_repo_root();
  auto slug =
      murvel::loop::resolve_slug(root, {.explicit_slug = non_empty(ctx.args.value("slug")), .allow_mint = false});
  if (!slug) {
    output::error(escape(kNoBinding));
    return 1;
  }
  try {
    // The two options are independent: a call may change the phase, load waves, or do both in one
    // advance, and an option not given stays unset.
    murvel::loop::AdvanceOptions options;
    options.to = ctx.args.value("to");
    if (waves_from) options.waves_from = stdfs::path(*waves_from);
    Dict state = murvel::loop::advance(root, *slug, options);
    const Value& waves = state.get_or_none("waves");
    // A state whose waves member is absent or is not a list reports "waves=0" instead of failing
    // after the advance has already succeeded.
    std::size_t count = waves.is_list() ? waves.as_list().size() : 0;
    output::success("[" + escape(*slug) + "] loop=" + escape(state.get_or_none("loop").to_text()) +
                    " waves=" + std::to_string(count));
  } catch (const murvel::loop::LoopError& e) {
    // A LoopError carries a message written for the user and is shown as it is; the general
    // handler below adds a prefix, because other exceptions rarely say which step failed.
    output::error(escape(e.what()));
    return 1;
  } catch (const std::exception& e) {
    output::error("Could not advance the loop: " + escape(e.what()));
    return 1;
  }
  return 0;
}

}  // namespace

namespace {

// Called from the catch handlers of gate_command, where a second exception would escape the
// command. Building the string can itself throw, so everything is swallowed here and at worst the
// warning is lost.
void gate_warning(const std::string& what) noexcept {
  try {
    const std::string line = "[murvel] Stop gate skipped, the stop is allowed: " + what + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

int gate_command(const cli::Context& ctx) {
  std::signal(SIGPIPE, SIG_IGN);
  try {
    std::optional<stdfs::path> root = repository::find_repo_root();
    if (!root) return 0;
    // The agent and slug are handed on as typed, together with the hook payload. The returned line
    // is already in the form the agent expects, so it is written unchanged and flushed at once.
    std::string line = murvel::loop::gate_answer(*root, ctx.args.value("agent"), ctx.args.value("slug"),
                                                 repository::read_hook_payload());
    // Silence is the answer that allows the stop, so an empty line must not lead to any output,
    // not even a newline.
    if (!line.empty()) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    // Fail open: the stop is allowed (nothing on standard output, the answer
    // the agent reads); what went wrong goes to standard error only.
    gate_warning(e.what());
  } catch (...) {
    gate_warning("internal error");
  }
  return 0;
}

// ============================================================== release

bool has_control_or_line_break(const std::string& text_value) {
  // Works on code points, not bytes. In UTF-8 the letter U+00C9 is the bytes C3 89, and a bytewise
  // test would take 89 for a control character, whereas the code point C9 passes. Refused are the
  // two control ranges, DEL, and the Unicode line and paragraph separators; an ordinary blank
  // (0x20) is allowed.
  for (char32_t cp : text::code_points(text_value)) {
    if (cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029) return true;
  }
  return false;
}

// Both values are validated before the repository is looked up or anything is written, so a
// refused call leaves an existing marker as it was.
int release_command(const cli::Context& ctx) {
  auto slug_opt = non_empty(ctx.args.value("slug"));
  std::string by = ctx.args.str("by", "human");
  // The marker is "<slug> <by>\n", read back by splitting at the first white
  // space: a slug that is no change slug or a --by with control characters or
  // line breaks could name another change or add lines to it. Inner blanks of
  // --by are read back as they stand.
  if (slug_opt && !repository::is_change_spec_slug(*slug_opt)) {
    throw cli::UsageError("Invalid value for '--slug': " + text::quoted(*slug_opt) +
                          " is not a change slug (lower-case letters, digits, '-' and '_').");
  }
  if (has_control_or_line_break(by)) {
    throw cli::UsageError("Invalid value for '--by': it may not contain control characters or line breaks.");
  }
  stdfs::path root = repository::get_repo_root();
  auto slug = murvel::loop::resolve_slug(root, {.explicit_slug = slug_opt, .allow_mint = false});
  if (!slug) {
    output::error(escape(kNoBinding));
    return 1;
  }
  try {
    // The marker's path depends on the repository alone, so a later release for another change
    // writes to the same file. For slug my-change and --by "team lead" the content is "my-change
    // team lead": the first blank ends the slug and the rest is the name.
    stdfs::path marker = paths::loop_override(root);
    fs::write_atomic(marker, *slug + " " + by + "\n");
  } catch (const std::exception& e) {
    output::error("Could not write the release marker: " + escape(e.what()));
    return 1;
  }
  // This command adds no ledger record itself, which is why the message speaks of the next gate
  // check.
  output::success("loop gate released for '" + escape(*slug) + "' (by: " + escape(by) +
                  ") \u2014 recorded on next gate check");
  return 0;
}

}  // namespace

// ============================================================== report

namespace detail {

// Builds the whole document as text and prints nothing, so report_command can turn a failure into
// an error without half a report on the screen. The records are read once for the chain check, the
// milestones and the record count; loop, waves and the clean mark come from the status summary.
std::string report_markdown(const stdfs::path& repo_root, const std::string& slug) {
  List records = murvel::ledger::read(repo_root, slug);
  murvel::ledger::ChainCheck chain = murvel::ledger::verify_chain(records);
  List ms = murvel::ledger::milestones(records);
  murvel::loop::StatusSummary s = murvel::loop::status_summary(repo_root, slug);

  std::vector<std::string> lines;
  lines.push_back("# Change report \u2014 " + slug);
  lines.push_back("");
  // A broken chain does not stop the report. It is named in the header with the first bad sequence
  // number, so that the reader sees the warning before the timeline that rests on those records.
  std::string chain_text = chain.ok
                               ? "chain verified"
                               : "**\u26a0 CHAIN NOT VERIFIED (break at seq " + chain.first_bad_seq.to_text() + ")**";
  lines.push_back("loop: **" + (s.loop.truthy() ? s.loop.to_text() : std::string("unstarted")) + "** \u00b7 " +
                  std::to_string(records.size()) + " ledger records \u00b7 " + chain_text +
                  " \u00b7 observation tier: milestone (hook/CLI-validated marks; tamper-evident, not cryptographic "
                  "proof)");
  lines.push_back("");
  lines.push_back("## Process timeline");
  if (ms.empty()) lines.push_back("_no milestones recorded_");
  for (const Value& m : ms) {
    std::vector<std::string> parts = {"- `" + field(m, "ts").to_text() + "` **" + field(m, "kind").to_text() + "**"};
    const Value* round = m.get("round");
    // The round is tested for none, not for truth, so round 0 would still be shown. The ref,
    // source and note need a truthy value, which keeps empty ones from leaving bare labels between
    // the dashes.
    if (round && !round->is_none()) parts.push_back("round " + round->to_text());
    const Value* ref = m.get("ref");
    if (ref && ref->truthy()) parts.push_back("ref `" + ref->to_text() + "`");
    const Value* evidence = m.get("evidence");
    // The conditional yields a temporary, and binding it to a const reference keeps it alive for
    // the rest of the iteration, so the pointers fetched from it below stay valid. Evidence that
    // is no mapping becomes an empty Dict, and both lookups then find nothing.
    const Dict& ev = evidence && evidence->is_dict() ? evidence->as_dict() : Dict{};
    if (const Value* source = ev.get("source"); source && source->truthy())
      parts.push_back("source: " + source->to_text());
    if (const Value* note = ev.get("note"); note && note->truthy()) parts.push_back(note->to_text());
    lines.push_back(text::join(parts, " \u2014 "));
  }
  lines.push_back("");

  List tests;
  for (const Value& m : ms) {
    // Test runs that are not credited still appear in the timeline above but are left out here, so
    // they affect neither the count nor the "last" run. The section disappears when none is left.
    if (field(m, "kind") == Value("tests-run") && murvel::ledger::is_credited(m)) tests.push_back(m);
  }
  if (!tests.empty()) {
    // Takes the final entry as the latest run, which relies on the milestones keeping ledger
    // order; they are not sorted by time here.
    const Value& last = tests.back();
    const Value* evidence = last.get("evidence");
    auto ev_text = [&](const char* key) {
      // A missing command or exit code prints as "?", so the line keeps its shape and the gap is
      // visible.
      const Value* v = evidence && evidence->is_dict() ? evidence->get(key) : nullptr;
      return v ? v->to_text() : std::string("?");
    };
    lines.push_back("## Tests");
    lines.push_back(std::to_string(tests.size()) + " run(s) recorded \u2014 last: `" + ev_text("cmd") +
                    "` exit=" + ev_text("exit") + " at " + field(last, "ts").to_text());
    lines.push_back("");
  }

  std::size_t rounds = 0;
  // Each review-round milestone counts once. The verdict below does not depend on this number: it
  // only asks whether a review-clean milestone is present.
  for (const Value& m : ms) rounds += field(m, "kind") == Value("review-round") ? 1 : 0;
  lines.push_back("## Review");
  lines.push_back(std::to_string(rounds) + " recorded round(s) \u2014 " +
                  (s.milestone_kinds.count("review-clean") ? "CLEAN" : "not yet clean"));
  lines.push_back("");

  if (s.waves_total != 0) {
    lines.push_back("## Waves");
    std::string waves = std::to_string(s.waves_verified) + "/" + std::to_string(s.waves_total) + " verified";
    if (s.next_wave.truthy()) waves += " \u2014 next: " + s.next_wave.to_text();
    lines.push_back(waves);
    lines.push_back("");
  }

  std::optional<impact_index::StagedImpact> staged = impact_index::derive_staged_impact_if_any(repo_root);
  lines.push_back("## Staged impact");
  if (!staged) {
    lines.push_back("_nothing staged_");
    // With nothing staged there is no diff to summarise either, so the document ends here and git
    // is not started.
    return text::join(lines, "\n");
  }
  const impact_index::StagedImpact& impact = *staged;
  if (!impact.affected_elements.empty()) {
    std::vector<std::string> elements;
    for (const auto& [path, files] : impact.affected_elements) elements.push_back(path);
    // Sorted so that the same staged set gives the same text whatever order the index returns.
    std::sort(elements.begin(), elements.end());
    lines.push_back("elements: " + text::join(elements, ", "));
  }
  if (!impact.unmapped_files.empty()) {
    // Shows at most the first ten files: with 14 unmapped files the last four are left out, and
    // the min keeps the end iterator in range when there are fewer than ten.
    std::vector<std::string> files(
        impact.unmapped_files.begin(),
        impact.unmapped_files.begin() + std::min<std::size_t>(10, impact.unmapped_files.size()));
    lines.push_back("unmapped files: " + text::join(files, ", "));
  }
  // The diff summary is an extra. If git cannot be started or the run throws, the block is left
  // out and the rest of the report is still returned.
  try {
    process::Options options;
    options.cwd = repo_root.string();
    // Ten seconds at most, so a git that hangs cannot hold up the report. Its error output is
    // discarded because it would otherwise mix with the rendered document.
    options.timeout = std::chrono::milliseconds(10000);
    options.stderr_mode = process::Stderr::Discard;
    auto result = process::run(repository::plain_git_diff({"--cached", "--stat"}), options);
    std::string out = text::strip(text::decode_lossy(result.out));
    if (!out.empty()) {
      std::vector<std::string> stat = text::splitlines(out);
      lines.push_back("```");
      // Keeps the last six lines, since git puts the totals at the end. With 9 lines the loop
      // starts at index 3 and prints 3 to 8; the test for more than six prevents the unsigned
      // subtraction from wrapping on shorter output.
      for (std::size_t i = stat.size() > 6 ? stat.size() - 6 : 0; i < stat.size(); ++i) lines.push_back(stat[i]);
      lines.push_back("```");
    }
  } catch (const std::exception&) {
  }
  return text::join(lines, "\n");
}

}  // namespace detail

namespace {

int report_command(const cli::Context& ctx) {
  stdfs::path root = repository::get_repo_root();
  auto slug =
      murvel::loop::resolve_slug(root, {.explicit_slug = non_empty(ctx.args.value("slug")), .allow_mint = false});
  if (!slug) {
    output::error(escape(kNoBinding));
    return 1;
  }
  std::string document;
  try {
    document = detail::report_markdown(root, *slug);
  } catch (const std::exception& e) {
    output::error("Could not build the change report: " + escape(e.what()));
    return 1;
  }
  output::console().print(output::Markdown{document});
  return 0;
}

// ============================================================== watch

using Snapshot = std::map<std::string, double>;

// Maps each entry directly inside the two directories to its modification time in seconds.
// Comparing two such maps reveals added, removed and rewritten files alike. A directory that does
// not exist yet adds nothing, so its first file later shows up as a change.
Snapshot take_snapshot(const stdfs::path& root) {
  Snapshot snap;
  for (const stdfs::path& dir : {paths::ledger_dir(root), paths::loop_dir(root)}) {
    std::error_code ec;
    if (!stdfs::is_directory(dir, ec)) continue;
    for (const auto& entry : stdfs::directory_iterator(dir, ec)) {
      struct stat st {};
      // A file can vanish between the listing and this call; it is then simply missing from the
      // snapshot.
      if (::stat(entry.path().c_str(), &st) != 0) continue;
      snap[entry.path().string()] =
          static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
    }
  }
  return snap;
}

// Accepts only the exact UTC form with whole seconds: "1970-01-01T00:01:00Z" gives 60. Fractions,
// offsets or trailing text give nothing, and the age column then shows a dash.
std::optional<double> parse_utc(const Value& ts) {
  if (!ts.is_str() || ts.as_str().empty()) return std::nullopt;
  std::tm tm{};
  const char* end = strptime(ts.as_str().c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC; mktime would apply the local time zone and shift every age by
  // its offset.
  return static_cast<double>(timegm(&tm));
}

// Clears the screen and rebuilds the whole table from the services, keeping nothing from the
// previous drawing. Ages are worked out here, so they stand still until the next redraw.
void draw(const stdfs::path& root) {
  output::Console& console = output::console();
  console.clear();
  output::Table table("murvel \u2014 in-flight changes");
  for (const char* column : {"slug", "loop", "last milestone", "seq", "age", "session"}) table.add_column(column);
  const std::string dash = "\u2014";
  double now = clock::now();
  for (const std::string& slug : murvel::ledger::in_flight_slugs(root)) {
    murvel::loop::StatusSummary s = murvel::loop::status_summary(root, slug);
    std::string last = dash;
    if (!s.milestones.empty()) last = field(s.milestones.back(), "kind").to_text();
    std::string age = dash;
    // The difference is cut to whole seconds: a record at 940 drawn at 1000.9 shows "60s".
    if (auto when = parse_utc(s.last_record_ts)) age = std::to_string(static_cast<std::int64_t>(now - *when)) + "s";
    std::string session = s.last_session_id.truthy() ? s.last_session_id.to_text() : dash;
    // The cells must follow the order of the columns added above. Text from the ledger is escaped;
    // the record count and the age are made of digits here and need none. Session ids are
    // shortened to 12 characters to keep the table narrow.
    table.add_row({escape(slug), escape(s.loop.truthy() ? s.loop.to_text() : dash), escape(last),
                   std::to_string(s.records), age, escape(text::slice(session, 0, 12))});
  }
  console.print(table);
  console.print("[dim]q to quit[/dim]");
  std::fflush(stdout);
}

// Keys are read one at a time without echo while the watch runs; the
// terminal's settings are put back however the watch ends.
class KeyboardMode {
 public:
  KeyboardMode() {
    // If standard input is a pipe or file, or its settings cannot be read, nothing is changed and
    // active_ stays false; the watch then runs all the same.
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    // Clearing ICANON delivers a key without waiting for Enter, and clearing ECHO keeps it off the
    // drawing. Signal keys are not switched off, so Ctrl+C still interrupts the watch.
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    active_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~KeyboardMode() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  // A copy would put the terminal's settings back a second time, at the end of its own life, so
  // there may be only one owner.
  KeyboardMode(const KeyboardMode&) = delete;
  KeyboardMode& operator=(const KeyboardMode&) = delete;

 private:
  termios saved_{};
  // True only after the new settings were accepted, so the destructor never applies a saved_ that
  // was not filled in.
  bool active_ = false;
};

// One character typed, if any is waiting.
std::optional<char> key_waiting() {
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  // A timeout of 0 makes this a check without waiting; otherwise the watch would stall here until
  // a key is pressed and miss changes to the ledgers.
  if (::poll(&pfd, 1, 0) <= 0 || !(pfd.revents & (POLLIN | POLLHUP))) return std::nullopt;
  char c = 0;
  // End of input or a read error comes back as '\0', which is not the quit key, so a closed
  // standard input does not end the watch.
  if (::read(STDIN_FILENO, &c, 1) != 1) return '\0';
  return c;
}

int watch_command(const cli::Context& ctx) {
  stdfs::path root = repository::get_repo_root();
  double interval = ctx.args.number("interval").value_or(0.5);
  // Created outside the try block so that it lives until the function is left, by q, by Ctrl+C or
  // by another exception passing through; its destructor restores the terminal in each case.
  KeyboardMode keyboard;
  std::optional<Snapshot> last;
  try {
    cli::InterruptScope interrupts;
    draw(root);
    while (true) {
      cli::check_interrupt();
      // One key is taken per pass, so a q typed after two other keys is seen on the third pass,
      // and quitting can take up to one interval.
      if (auto key = key_waiting(); key && (*key == 'q' || *key == 'Q')) break;
      Snapshot snap = take_snapshot(root);
      if (!last || snap != *last) {
        // The snapshot was taken before the drawing. A file changed while the table is being built
        // therefore differs from the stored times on the next pass and causes another redraw;
        // taking it afterwards could miss that change.
        last = std::move(snap);
        draw(root);
      }
      // A negative interval is treated as zero. The pause also sets how soon a change in the files
      // can be noticed.
      cli::sleep_for(std::max(interval, 0.0));
    }
  } catch (const cli::Interrupted&) {
    // Ctrl+C ends the watch quietly; the last drawing stays on the screen.
  }
  return 0;
}

// ============================================================== group

std::vector<std::string> loop_choices() { return {murvel::loop::LOOPS.begin(), murvel::loop::LOOPS.end()}; }

// Returns a new option for each of the five commands that take a slug, so that their help text
// stays the same.
cli::Option slug_option() { return cli::Option({"--slug"}).help("Change slug (default: active binding)."); }

}  // namespace

// Builds the command tree. The handlers look options up by name, with dashes turned into
// underscores, as in "from_hook" and "waves_from"; renaming an option here therefore means
// changing its lookup too.
cli::Command build_loop_group() {
  cli::Command group = cli::group("loop",
                                  "Track and drive the process loops for in-flight changes.\n"
                                  "\n"
                                  "\b\n"
                                  "Examples:\n"
                                  "  murvel loop start my-change\n"
                                  "  murvel loop status\n"
                                  "  murvel loop advance --to review\n"
                                  "  murvel loop advance --waves-from .murvel/changes/my-change/tasks.md");
  group.add(cli::command("start", "Bind this session to SLUG and initialize its loop state.")
                .argument(cli::Argument("slug").metavar("SLUG"))
                .run([](cli::Context& ctx) { return start_command(ctx); }));
  // The second name given to --json is the one status_command asks for, "as_json".
  group.add(cli::command("status", "Where the active change is in the process loops.")
                .option(slug_option())
                .option(cli::flag("--brief", "Plain-text session brief (hook injection; silent when nothing active)."))
                .option(cli::flag("--from-hook", "Resolve only the session identity supplied by hook stdin."))
                .option(cli::Option({"--agent"}).help("Agent identity supplied by an installed hook."))
                .option(cli::Option({"--json", "as_json"}).flag().help("Machine-readable summary."))
                .run([](cli::Context& ctx) { return status_command(ctx); }));
  // The allowed phases come from the loop service's own list, so a phase added there is accepted
  // by --to without a change here.
  group.add(cli::command("advance", "Advance the loop phase and/or load waves from a tasks file.")
                .option(slug_option())
                .option(cli::Option({"--to"}).choices(loop_choices()).help("Move to this loop phase."))
                .option(cli::Option({"--waves-from"}).path().help("Load waves from a tasks.md."))
                .run([](cli::Context& ctx) { return advance_command(ctx); }));
  group.add(
      cli::command("gate",
                   "Stop-gate: block an agent's turn end while loop exit criteria are unmet.\n"
                   "\n"
                   "Runs as each agent's Stop hook. Exit 0 with no output allows the stop; a block is "
                   "emitted in the agent's native protocol. The kill switch (harness.loops: false), the "
                   "human override marker, the review-round cap, the per-stage block cap and any internal "
                   "error all resolve to allow.")
          .option(cli::Option({"--agent"}).help("Agent whose stop protocol to emit (claude-code, codex-cli, cursor)."))
          .option(slug_option())
          .run([](cli::Context& ctx) { return gate_command(ctx); }));
  // The default for --by is stated here for the help and parsing, and again as the fallback in
  // release_command; the two should be kept equal.
  group.add(
      cli::command("release",
                   "Release the stop-gate for the active change (recorded, not hidden).\n"
                   "\n"
                   "Writes the override marker; the next gate invocation records a `released` milestone "
                   "with `released_by` and allows the stop. The release is disclosed in the attestation's "
                   "process section.")
          .option(slug_option())
          .option(cli::Option({"--by"}).default_("human").help("Who authorized the release (recorded in the ledger)."))
          .run([](cli::Context& ctx) { return release_command(ctx); }));
  group.add(cli::command("report", "Render the human-gate document: process, evidence, and impact.")
                .option(slug_option())
                .run([](cli::Context& ctx) { return report_command(ctx); }));
  // The default of half a second likewise appears again as the fallback in watch_command.
  group.add(cli::command("watch",
                         "Live view of all in-flight changes' ledgers (q to quit).\n"
                         "\n"
                         "Polls the ledgers' and loop states' modification times and redraws the table when one "
                         "changes; no file-watching or live-display dependency. The terminal forerunner of the "
                         "desktop app's sidebar.")
                .option(cli::Option({"--interval"}).number().default_("0.5").help("Poll interval in seconds."))
                .run([](cli::Context& ctx) { return watch_command(ctx); }));
  return group;
}

}  // namespace murvel::commands::loop
