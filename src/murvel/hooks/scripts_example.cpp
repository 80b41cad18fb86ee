// The example attestation that `murvel attest --example` prints and the
// setup writes: the agent-owned fields with guidance comments. Part of
// hooks/scripts (declared in scripts.hpp).
#include <filesystem>
#include <optional>
#include <string>

#include "murvel/core/fs.hpp"
#include "murvel/core/log.hpp"
#include "murvel/core/text.hpp"
#include "murvel/foundations/git_files.hpp"
#include "murvel/foundations/paths.hpp"
#include "murvel/foundations/repository.hpp"
#include "murvel/hooks/scripts.hpp"

namespace murvel::scripts {

namespace {

constexpr const char* EXAMPLE_ATTESTATION = R"YAML(---
# murvel Commit Attestation — write this as .murvel/.commit-attestation.yaml
#
# The pre-commit hook validates this file before it allows a commit; the
# post-commit hook saves it to .murvel/.platform/attestations/<hash>.yaml.
#
# How to fill it out:
#   1. Stage your changes (git add ...).
#   2. Compute the diff hash of the staged changes, with CR LF line ends
#      turned into LF:
#        GIT_DIFF_OPTS= git --no-replace-objects -c core.quotePath=true -c core.abbrev=auto \
#          -c core.bigFileThreshold=512m -c core.attributesFile=/dev/null \
#          -c diff.algorithm=default -c diff.context=3 -c diff.interHunkContext=0 \
#          -c diff.suppressBlankEmpty=false -c diff.ignoreSubmodules=none \
#          diff --staged --no-ext-diff --no-textconv --no-color --no-relative \
#          --src-prefix=a/ --dst-prefix=b/ -O/dev/null -M -l1000 \
#          --indent-heuristic --submodule=short | sed 's/\r$//' | shasum -a 256
#      (sha256sum works in place of shasum -a 256; every option states git's
#      default, so that no diff setting of yours, an external diff tool,
#      colours or the directory you run it in changes the hash). `murvel
#      check` prints the hash it expects when no attestation exists yet, and
#      `murvel attest` computes and verifies it for you.
#   3. Review the project rules and the current state:
#        murvel rules check              evaluates the constraints against the staged diff
#        murvel state impact --staged    shows the architecture elements this commit touches
#        murvel rules show               lists the rules; murvel rules show <id> reads one
#        murvel state show -c architecture   shows the whole architecture state
#      or use the murvel MCP server, which wraps the command-line tool.
#      Report additions, removals and modifications of state entries below.
#   4. Fill in the fields and save the file as .murvel/.commit-attestation.yaml.
#   5. Run git commit; the pre-commit hook verifies the hash.
#
# ⚠️  IMPORTANT: Do NOT stage or commit this file.
#   Never run `git add` on .murvel/.commit-attestation.yaml: it must remain
#   unstaged. The pre-commit hook reads it from disk and the post-commit hook
#   archives it and cleans it up.
#
# Developer identity, the agent session id and telemetry are filled in
# automatically after the commit; do not write them here.

# REQUIRED — must match the staged diff hash of step 2 at commit time.
# (Keep the value on the same line as its key.)
staged_diff_hash: "abc123..."

# REQUIRED — ISO 8601 timestamp of when this attestation was created.
timestamp: "2026-02-11T12:00:00Z"

# REQUIRED — the specific model used (e.g. "claude-opus-4-6", "gpt-4o").
agent_model: claude-opus-4-6

# REQUIRED — what prompted this change?
#   type is the source of the request, not what was done about it:
#     spec    implementing a spec or design doc
#     ticket  resolving a ticket, issue or task
#     ad-hoc  an ad-hoc instruction or self-directed work
#   "bug-fix" is a legacy type value: still accepted so older tooling keeps
#   working, but it records no source, so a bug reported in a ticket and logged
#   this way loses the ticket. For a bug fix, put bug-fix in task_type and name
#   the real source here.
#   ref is a path, URL or ticket ID of the origin artefact; leave it out when
#   there is none. For a change proposal its slug is enough
#   (e.g. "add-rate-limiting").
#   murvel_change_specs (optional) lists the slugs of the change proposals this
#   commit implements. When present, sync uploads each listed proposal's delta
#   files from .murvel/changes/<slug>/deltas/*.md, and after the pull request
#   has been merged on the server side a later sync moves the local directory
#   to .murvel/changes/.archived/<slug>/.
provenance:
  type: spec
  ref: docs/specs/rate-limiting.md
  murvel_change_specs: [add-rate-limiting]

# RECOMMENDED — what kind of change is this?
#   A separate question from provenance: provenance says where the request
#   came from, task_type says what was done. A bug fix can arrive from a
#   ticket, and a feature can be self-directed.
#     feature   new capability or behaviour
#     bug-fix   fixing incorrect behaviour
#     refactor  restructuring without changing behaviour
#     docs      documentation only
#     test      tests only
#     chore     routine upkeep: dependency bumps, configuration, tidying
#   During the transition "bug-fix" appears in both places: legacy in
#   provenance.type, current here.
#   Replace the whole placeholder below with ONE value. Leaving the
#   placeholder draws a warning; a wrong but valid value draws none, and
#   nothing downstream can tell it from a real one.
task_type: "feature|bug-fix|refactor|docs|test|chore"

# REQUIRED — did you check the project rules before committing?
#   status of each applicable rule:
#     compliant       the code follows the rule
#     not-applicable  the rule does not apply to this change
#     remediated      it was not compliant and you fixed it (a human should spot-check)
#     needs-review    you could not fix it or cannot tell (a human must review)
#   Fix non-compliance you find and report it as remediated where you can;
#   otherwise report needs-review with a note explaining why. Never commit
#   known, unaddressed non-compliance without at least flagging it
#   needs-review. Rule names come from `murvel rules show` or the MCP server.
rules:
  checked: true
  applicable:
    - id: separation-of-concerns
      status: compliant
    - id: no-source-code-in-db
      status: not-applicable
    - id: example-remediated-rule
      status: remediated
      note: "Handler queried the database directly; moved the query into the repository layer."
    - id: example-needs-review-rule
      status: needs-review
      note: "Retry policy may conflict with the rule's timeout budget; could not verify locally."

# REQUIRED — self-report changes to architecture primitives.
#   All 8 primitives go under changes, each with changed: true or false and,
#   when true, a details list. Review existing entries with `murvel state show`
#   or the MCP server.
#
#   About `facts` and `fact_changes` — READ THIS, it's the most-misused field:
#   facts are durable, non-obvious properties of an element AFTER the commit
#   (semantics, invariants, security posture, failure behaviour, the reason
#   behind a decision). They are not a changelog.
#     good: "Validates auth tokens against Redis before any DB read"
#     good: "Fails open if the rate-limit store is unreachable (availability > strictness)"
#     bad:  "Added rate limiting in this commit"   (a changelog entry)
#     bad:  "Bumped the library to v5.0.0"         (version churn)
#   Ask of every fact: will it still be true and useful to a teammate six
#   months from now? A newly added element takes `facts`; a modified one takes
#   `fact_changes` with add, update (each with old and new) and remove.
changes:
  # architecture: elements, connections and decisions
  architecture:
    elements:
      - name: web-api
        change: modified
        description: "Rate-limits authentication endpoints per client."
        fact_changes:
          add:
            - "Rejects more than 10 login attempts per minute per client with HTTP 429"
          update:
            - old: "Authentication endpoints are unthrottled"
              new: "Authentication endpoints are throttled per client IP and API key"
          remove: []
      - name: rate-limit-store
        change: added
        description: "Shared counter store for request rate limits."
        facts:
          - "Counters expire with their window; no history is kept"
          - "Fails open if the rate-limit store is unreachable (availability > strictness)"
    connections:
      - source: web-api
        target: redis
        change: added
        description: "web-api increments rate-limit counters in Redis."
        facts:
          - "One round trip per authenticated request"
    decisions:
      - "Rate limiting lives in the API layer rather than at the load balancer, so limits can use the API key"
  # data_model
  data_model:
    changed: false
  # data_flows
  data_flows:
    changed: false
  # rules
  rules:
    changed: false
  # capabilities
  capabilities:
    changed: false
  # surface_area
  surface_area:
    changed: false
  # external_services
  external_services:
    changed: true
    details:
      - name: rate-limiter-flexible
        change: added
        description: "Rate-limiting library used by web-api."
        facts:
          - "Sliding-window limits backed by Redis"
      - name: Redis (Upstash)
        change: added
        description: "Managed Redis instance holding the rate-limit counters."
        facts:
          - "Holds no user data; losing it only resets the limits"
  # tech_stack
  tech_stack:
    changed: false

# REQUIRED — impact summary with reasoning (not a commit message).
#   Explain why the change was made and its impact on the immediate
#   architecture and on the wider system (sibling projects, interoperation),
#   including reasoning and trade-offs worth knowing. Commit messages describe
#   code changes; attestations describe changes to intent, architecture and
#   system.
summary: >-
  Added per-client rate limiting to the authentication endpoints to stop
  credential-stuffing bursts. Counters live in a managed Redis so that every
  web-api instance shares one view of a client's attempts; when Redis is
  unreachable the limiter fails open, trading strictness for availability.
  Sibling services that call the auth endpoints in bulk need an API key with
  a raised limit.
---
)YAML";

}  // namespace

std::string example_attestation() { return EXAMPLE_ATTESTATION; }

std::string example_attestation(bool project_linked) {
  std::string text = EXAMPLE_ATTESTATION;
  if (project_linked) return text;
  // Without a linked project the state commands have no state to show: the
  // steps name only what works in a local workspace.
  text =
      text::replace_all(text,
                        "#   3. Review the project rules and the current state:\n"
                        "#        murvel rules check              evaluates the constraints against the staged diff\n"
                        "#        murvel state impact --staged    shows the architecture elements this commit touches\n"
                        "#        murvel rules show               lists the rules; murvel rules show <id> reads one\n"
                        "#        murvel state show -c architecture   shows the whole architecture state\n"
                        "#      or use the murvel MCP server, which wraps the command-line tool.\n"
                        "#      Report additions, removals and modifications of state entries below.\n",
                        "#   3. Review the project rules:\n"
                        "#        murvel rules check              evaluates the constraints against the staged diff\n"
                        "#        murvel rules show               lists the rules; murvel rules show <id> reads one\n"
                        "#      or use the murvel MCP server, which wraps the command-line tool.\n"
                        "#      Report additions, removals and modifications of architecture below\n"
                        "#      (the state views need a linked project: murvel setup project <pid>).\n");
  text = text::replace_all(text,
                           "#   when true, a details list. Review existing entries with `murvel state show`\n"
                           "#   or the MCP server.\n",
                           "#   when true, a details list.\n");
  return text;
}

std::string example_attestation_for(const std::optional<std::filesystem::path>& repo_root) {
  if (!repo_root) return example_attestation();
  try {
    Dict config = repository::load_local_config(*repo_root);
    const Value* project_id = config.get("project_id");
    return example_attestation(project_id && project_id->truthy());
  } catch (const std::exception&) {
    return example_attestation();
  }
}

namespace {

const log::Logger& logger() {
  static const log::Logger instance("murvel.hooks.scripts");
  return instance;
}

// Adds the example's line to the shared info/exclude unless one of its lines
// already is that line.
void exclude_example(const std::filesystem::path& root) {
  const std::optional<std::filesystem::path> file = git_files::shared_exclude_file(root);
  if (!file) {
    logger().debug("No git folder found for " + root.string() + ": the example attestation is not excluded");
    return;
  }
  // From a linked worktree the common git folder lies outside the checkout:
  // it is confined as it is from the main checkout (beneath the main
  // checkout when the folder is its .git), so a link on the way that leads
  // outside is refused from every checkout alike.
  if (!fs::root_of(*file)) {
    const std::filesystem::path common = file->parent_path().parent_path();
    fs::add_root(common.filename() == ".git" ? common.parent_path() : common);
  }
  const std::string line = example_exclude_line();
  const std::optional<std::string> existing = fs::read_regular(*file);
  // Something there that cannot be read whole (a link leading out, a file
  // past the size bound) is left as it is.
  if (!existing && fs::present(*file)) return;
  if (existing)
    for (const std::string& l : text::splitlines(*existing))
      if (text::rstrip(l) == line) return;
  std::string add = existing && !existing->empty() && existing->back() != '\n' ? "\n" : "";
  add += "# murvel writes its example attestation again in every checkout\n" + line + "\n";
  fs::create_directories(file->parent_path());
  // The file is git's and the user's: one with several hard links keeps them
  // (and murvel's line stays out of it).
  fs::append(*file, add, 0644, false, fs::HardLinks::refuse);
}

}  // namespace

std::string example_exclude_line() { return "/" + paths::example_attestation({}).generic_string(); }

void write_example_attestation(const std::filesystem::path& repo_root) {
  const std::filesystem::path target = paths::example_attestation(repo_root);
  fs::create_directories(target.parent_path());
  fs::WriteOptions o;
  o.make_parents = false;
  fs::write_atomic(target, example_attestation_for(repo_root), o);
  // An untracked file that every sync writes again would show in `git
  // status` for good and keep `git worktree remove` from removing a
  // worktree; a local exclude line, shared by every worktree, keeps it out
  // without changing a file the user commits.
  try {
    exclude_example(repo_root);
  } catch (const std::exception& e) {
    logger().debug(std::string("The example attestation is not excluded: ") + e.what());
  }
}

}  // namespace murvel::scripts
