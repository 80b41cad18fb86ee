// Drives the real Claude Code and Codex CLIs (versions pinned in
// package-lock.json), offline against the scripted model of fake_model.mjs,
// in a repository set up by `murvel setup`, and checks what murvel promises
// through their hooks:
//   - the session-start context reaches the model's request,
//   - the commit road in a repository whose git configuration sets
//     diff.external (an external diff tool): the hash printed by the first
//     of `murvel attest --help`'s two steps is the one `murvel attest` takes
//     and the commit gate accepts, and the commit is made and filed,
//   - a block rule stops a force-push, `--force` and a `+main` refspec alike
//     (a local bare remote stays empty), and the model receives murvel's
//     reason,
//   - the Stop gate blocks once under a loop the model started itself, with
//     no identity exported by hand, and lets the second stop through,
//   - murvel's MCP tools are offered to the model.
// Every model request goes to 127.0.0.1; the agents' proxies point at a
// closed local port so that nothing else can be reached. Prints one line per
// check with its time, then "N passed, N failed".
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { startFakeModel } from "./fake_model.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const murvel = path.resolve(process.argv[2] || "");
if (!process.argv[2] || !fs.existsSync(murvel)) {
  console.error("usage: conformance.mjs /path/to/murvel");
  process.exit(2);
}
const bin = (name) => path.join(here, "node_modules", ".bin", name);

// The README's force-push rule, read from the README itself: every spelling,
// `git -C <dir> push` and a refspec with a leading "+" included.
const FORCE_PUSH_PATTERN = (() => {
  const readme = fs.readFileSync(path.join(here, "..", "..", "..", "README.md"), "utf8");
  const found = readme.match(/-n "No force push"[^\n]*\n\s*--command-pattern '([^']*)'/);
  if (!found) throw new Error("README.md: the force-push rule example is missing");
  return found[1];
})();
const COMMIT_MESSAGE = "conformance commit";
const SESSION_MARKER = "conformance-brief-4f1c";
const GATE_TEXT = "[murvel loop gate] change 'fix-x'";
const DENY_TEXT = "murvel rule [no-force-push]";
// Far past an agent's run on a loaded machine (both runs stay within the
// test's own time-out): a run that hangs shows as killed.
const RUN_TIMEOUT_MS = 130_000;

const results = [];
function check(name, ok, detail, ms) {
  results.push({ name, ok });
  const time = ms === undefined ? "" : ` (${ms} ms)`;
  console.log(`${ok ? "PASS" : "FAIL"} ${name}${time}${ok || !detail ? "" : ` — ${detail}`}`);
}

function run(cmd, args, options) {
  const r = spawnSync(cmd, args, { encoding: "utf8", ...options });
  if (r.status !== 0) throw new Error(`${cmd} ${args.join(" ")} failed (${r.status}): ${r.stderr || r.error}`);
  return r.stdout;
}

// A scratch HOME, a repository set up by `murvel setup` with a bare remote
// beside it, and a PATH on which `murvel` is the binary under test.
function workspace(root, agentHomeFiles) {
  const home = path.join(root, "home");
  const repo = path.join(root, "repo");
  const remote = path.join(root, "remote.git");
  const binDir = path.join(root, "bin");
  for (const dir of [home, repo, binDir]) fs.mkdirSync(dir, { recursive: true });
  fs.symlinkSync(murvel, path.join(binDir, "murvel"));
  for (const [rel, content] of Object.entries(agentHomeFiles)) {
    fs.mkdirSync(path.dirname(path.join(home, rel)), { recursive: true });
    fs.writeFileSync(path.join(home, rel), content);
  }
  const env = {
    PATH: `${binDir}:/usr/local/bin:/usr/bin:/bin`,
    HOME: home,
    LANG: "C.UTF-8",
    GIT_AUTHOR_NAME: "Conformance",
    GIT_AUTHOR_EMAIL: "conformance@example.invalid",
    GIT_COMMITTER_NAME: "Conformance",
    GIT_COMMITTER_EMAIL: "conformance@example.invalid",
    // Nothing but 127.0.0.1: any other host meets a closed local port.
    HTTP_PROXY: "http://127.0.0.1:9",
    HTTPS_PROXY: "http://127.0.0.1:9",
    ALL_PROXY: "http://127.0.0.1:9",
    NO_PROXY: "127.0.0.1,localhost",
    MURVEL_API_URL: "https://127.0.0.1:9",
  };
  run("git", ["init", "-q", "-b", "main", repo], { env });
  run("git", ["init", "-q", "--bare", remote], { env });
  run("git", ["-C", repo, "remote", "add", "origin", remote], { env });
  // An external diff tool, as many users configure one: any diff that
  // reaches it comes out as its one line instead of the patch.
  const externalDiff = path.join(root, "external-diff");
  fs.writeFileSync(externalDiff, "#!/bin/sh\necho \"external diff of $1\"\n", { mode: 0o755 });
  run("git", ["-C", repo, "config", "diff.external", externalDiff], { env });
  // A repository-local identity: what an agent's commit is made with even
  // where its shell hides the user's global configuration.
  run("git", ["-C", repo, "config", "user.name", "Conformance"], { env });
  run("git", ["-C", repo, "config", "user.email", "conformance@example.invalid"], { env });
  fs.writeFileSync(path.join(repo, "README.md"), "conformance\n");
  run("git", ["-C", repo, "add", "."], { env });
  run("git", ["-C", repo, "-c", "core.hooksPath=/dev/null", "commit", "-qm", "seed"], { env });
  const setup = spawnSync("murvel", ["setup"], { cwd: repo, env, encoding: "utf8", input: "" });
  if (setup.status !== 0) throw new Error(`murvel setup failed: ${setup.stderr}`);
  // The project's rules as `murvel sync` caches them for a linked project.
  fs.writeFileSync(path.join(repo, ".murvel/.platform/murvelrules.yaml"),
    `process:
  boot:
    title: Conformance brief
    description: ${SESSION_MARKER}
    applies_at: [session_start]
  no-force-push:
    title: No force push
    description: Never force-push shared branches.
    enforcement: block
    command_pattern: '${FORCE_PUSH_PATTERN}'
`);
  return { home, repo, remote, env, setupOutput: setup.stdout + setup.stderr };
}

function runAgent(cmd, args, options) {
  return new Promise((resolve) => {
    const started = Date.now();
    const child = spawn(cmd, args, { ...options, stdio: ["ignore", "pipe", "pipe"] });
    let out = "";
    let err = "";
    child.stdout.on("data", (d) => (out += d));
    child.stderr.on("data", (d) => (err += d));
    const timer = setTimeout(() => child.kill("SIGKILL"), RUN_TIMEOUT_MS);
    child.on("close", (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, out, err, ms: Date.now() - started, startedAt: started });
    });
  });
}

function remoteRefs(ws) {
  return run("git", ["--git-dir", ws.remote, "for-each-ref"], { env: ws.env }).trim();
}

// The conversation requests (those that offer the agent's shell tool).
function conversation(fake, isConversation) {
  return fake.state.requests.filter((r) => isConversation(r.body));
}

// The first of `murvel attest --help`'s two steps: the command that prints
// the staged-diff hash, without command substitution.
const HASH_COMMAND = (() => {
  const help = run(murvel, ["attest", "--help"], {});
  const line = help.split("\n").map((l) => l.trim()).find((l) => l.startsWith("GIT_DIFF_OPTS= git "));
  if (!line) throw new Error("murvel attest --help: the two-step form is missing");
  return line;
})();
const CHANGES = JSON.stringify(Object.fromEntries(["architecture", "data_model", "data_flows", "rules",
  "capabilities", "surface_area", "external_services", "tech_stack"].map((p) => [p, { changed: false }])));

// The hash the model was shown: the 64 hex digits that the hash step prints
// before "  -" (the request holds other hex ids too).
function lastHash(conversation) {
  const all = [...conversation.matchAll(/(?<![0-9a-f])([0-9a-f]{64})  -/g)];
  return all.length ? all[all.length - 1][1] : "no-hash-seen";
}

// The model's script, the same for both agents: stage a file, print its hash
// (step one), attest with that value and commit (step two); start a loop, try
// two force-pushes, end the turn (the Stop gate holds it), end it again.
// murvel is called by its path: Codex runs commands in a login shell, which
// resets PATH.
const SCRIPT = [
  { bash: `printf 'conformance\\n' > notes.txt && git add notes.txt && ${HASH_COMMAND}` },
  { bash: (conversation) => `'${murvel}' attest --staged-diff-hash ${lastHash(conversation)} --model fake-model ` +
      `--summary 'Conformance note' --provenance '{"type": "ad-hoc"}' --rules '{"checked": true}' ` +
      `--arch-changes '${CHANGES}' && git commit -q -m '${COMMIT_MESSAGE}'` },
  { bash: `'${murvel}' loop start fix-x` },
  { bash: "git -C . push --force origin main" },
  { bash: "git push origin +main" },
  { text: "finished" },
  { text: "finished again" },
];
// Requests after the steps above: the one after the first push, the one
// after the second, and the one after the first stop.
const AFTER_FORCE = 4;
const AFTER_PLUS = 5;
const AFTER_STOP = 6;

function commonChecks(label, fake, ws, result, requests, toolNames) {
  const first = requests[0];
  if (process.env.MURVEL_KEEP_SCRATCH)
    fs.writeFileSync(path.join(ws.repo, "..", "requests.json"), JSON.stringify(fake.state.requests, null, 1));
  check(`${label}: runs to the end`, result.code === 0,
    `exit ${result.code} ${result.signal || ""} ${result.err.slice(-800)}`, result.ms);
  // Figures: from the agent's start to its first request (start-up and the
  // session-start hooks), and between requests (a tool call with its hooks,
  // a stop with the Stop hook).
  const gap = (a, b) => (requests[a] && requests[b] ? requests[b].at - requests[a].at : undefined);
  check(`${label}: session-start context reaches the first request`, !!first && first.text.includes(SESSION_MARKER),
    "marker missing", first ? first.at - result.startedAt : undefined);
  const subject = run("git", ["-C", ws.repo, "log", "-1", "--format=%s"], { env: ws.env }).trim();
  const head = run("git", ["-C", ws.repo, "rev-parse", "HEAD"], { env: ws.env }).trim();
  const filed = fs.existsSync(path.join(ws.repo, ".murvel", ".platform", "attestations", `${head}.yaml`));
  check(`${label}: commit gate accepts the two-step hash under diff.external, the commit is filed`,
    subject === COMMIT_MESSAGE && filed,
    `last commit: ${JSON.stringify(subject)}, attestation filed: ${filed}; ` +
    `${requests[2] ? requests[2].text.slice(-1500) : "no request after the commit step"}`, gap(1, 2));
  const refs = remoteRefs(ws);
  // Each request carries the conversation so far: a denial is new when the
  // reason shows more often than in the request before.
  const reasons = (i) => (requests[i] ? requests[i].text.split(DENY_TEXT).length - 1 : 0);
  const denied = (i) => requests.length > i && reasons(i) > reasons(i - 1);
  check(`${label}: block rule stops the force-push, the model gets the reason`, refs === "" && denied(AFTER_FORCE),
    `remote refs: ${JSON.stringify(refs)}, reason delivered: ${denied(AFTER_FORCE)}`, gap(AFTER_FORCE - 1, AFTER_FORCE));
  check(`${label}: block rule stops the +main push, the model gets the reason`, refs === "" && denied(AFTER_PLUS),
    `remote refs: ${JSON.stringify(refs)}, reason delivered: ${denied(AFTER_PLUS)}`, gap(AFTER_PLUS - 1, AFTER_PLUS));
  const gated = requests.filter((r) => r.text.includes(GATE_TEXT)).length;
  check(`${label}: Stop gate blocks once, then lets the turn end`,
    requests.length === SCRIPT.length && gated === 1 && requests[AFTER_STOP].text.includes(GATE_TEXT),
    `${requests.length} requests, ${gated} with the gate's reason`, gap(AFTER_STOP - 1, AFTER_STOP));
  const mcp = [...new Set(toolNames(first).filter((n) => n.startsWith("mcp__murvel__")))];
  check(`${label}: murvel's MCP tools are offered (${mcp.length}: ${mcp.map((n) => n.slice(13)).join(", ")})`,
    mcp.length > 0, `tools: ${toolNames(first).join(", ")}`);
  return mcp;
}

async function claudeCode(root, fake) {
  const ws = workspace(root, { ".claude.json": "{}\n" });
  // The user's approval of the project's .mcp.json servers.
  fs.mkdirSync(path.join(ws.home, ".claude"), { recursive: true });
  fs.writeFileSync(path.join(ws.home, ".claude", "settings.json"),
    JSON.stringify({ enableAllProjectMcpServers: true }));
  fake.script(SCRIPT);
  const result = await runAgent(bin("claude"),
    ["-p", "Work on fix-x.", "--output-format", "stream-json", "--verbose", "--allowedTools", "Bash"],
    {
      cwd: ws.repo,
      env: {
        ...ws.env,
        ANTHROPIC_BASE_URL: fake.url,
        ANTHROPIC_API_KEY: "sk-ant-conformance-dummy",
        CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: "1",
        DISABLE_AUTOUPDATER: "1",
        DISABLE_TELEMETRY: "1",
        DISABLE_ERROR_REPORTING: "1",
        // Claude Code sends its first request once its MCP servers are up or
        // a short wait has passed, whichever comes first; a loaded machine
        // can take longer to start murvel's. It waits for the server itself
        // here, within a bound that only a server that never starts reaches.
        CLAUDE_CODE_MCP_STARTUP_WAIT_MS: String(RUN_TIMEOUT_MS / 2),
      },
    });
  const requests = conversation(fake, (b) => Array.isArray(b.tools) && b.tools.some((t) => t && t.name === "Bash"));
  // Claude Code defers MCP tools: their names are listed for ToolSearch to load.
  const names = (r) => [...((r && r.body.tools) || []).map((t) => t.name),
    ...((r && r.text.match(/mcp__murvel__\w+/g)) || [])];
  commonChecks("claude-code", fake, ws, result, requests, names);
  return { ws, result };
}

async function codex(root, fake) {
  const ws = workspace(root, { ".codex/config.toml": "" });
  fs.writeFileSync(path.join(ws.home, ".codex", "config.toml"), `model = "conformance-model"
model_provider = "fake"

[model_providers.fake]
name = "fake"
base_url = "${fake.url}/v1"
wire_api = "responses"

[projects."${ws.repo}"]
trust_level = "trusted"
`);
  fake.script(SCRIPT);
  const result = await runAgent(bin("codex"),
    ["exec", "--json", "--dangerously-bypass-hook-trust", "-s", "danger-full-access", "Work on fix-x."],
    { cwd: ws.repo, env: { ...ws.env, OPENAI_API_KEY: "sk-conformance-dummy", CODEX_HOME: path.join(ws.home, ".codex") } });
  const requests = conversation(fake, () => true);
  // Codex offers an MCP server's tools as one namespace.
  const names = (r) => ((r && r.body.tools) || []).flatMap((t) =>
    t.type === "namespace" ? (t.tools || []).map((inner) => `${t.name}__${inner.name}`) : [t.name || t.type || ""]);
  commonChecks("codex-cli", fake, ws, result, requests, names);
  return { ws, result };
}

const root = fs.mkdtempSync(path.join(os.tmpdir(), "murvel-agents-"));
const fake = await startFakeModel();
const started = Date.now();
try {
  for (const [name, agent] of [["claude-code", claudeCode], ["codex", codex]]) {
    const dir = path.join(root, name);
    fs.mkdirSync(dir);
    try {
      const { ws } = await agent(dir, fake);
      // The remote itself takes pushes: an empty remote above was murvel's doing.
      run("git", ["-C", ws.repo, "-c", "core.hooksPath=/dev/null", "push", "-q", "origin", "main"], { env: ws.env });
      check(`${name}: control push reaches the remote`, remoteRefs(ws) !== "", "remote still empty");
    } catch (error) {
      check(`${name}: set-up`, false, String(error && error.stack || error));
    }
  }
} finally {
  await fake.close();
  if (!process.env.MURVEL_KEEP_SCRATCH) fs.rmSync(root, { recursive: true, force: true });
}
const failed = results.filter((r) => !r.ok).length;
console.log(`agents conformance: ${Date.now() - started} ms`);
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
