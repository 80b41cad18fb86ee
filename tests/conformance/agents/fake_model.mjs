// A scripted stand-in for the two model APIs the agents speak, on 127.0.0.1
// only: Anthropic's Messages API (POST /v1/messages, streamed) for Claude
// Code and OpenAI's Responses API (POST /v1/responses, streamed) for Codex.
//
// Each conversation request takes the next step of the current script: run a
// shell command through the agent's own shell tool (given, or built from the
// request), or answer with text. When
// the script is used up the model answers "done". Requests that are not the
// conversation (Claude Code's side queries, which offer no tools) get a short
// text and take no step. Every request body is kept for the checks.
import http from "node:http";

export function startFakeModel() {
  const state = { script: [], requests: [], seq: 0 };

  const server = http.createServer((req, res) => {
    let body = "";
    req.setEncoding("utf8");
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      let parsed = {};
      try {
        parsed = body ? JSON.parse(body) : {};
      } catch {
        parsed = { unparsed: body };
      }
      const path = (req.url || "").split("?")[0];
      state.requests.push({ path, body: parsed, text: body, at: Date.now() });
      if (req.method === "POST" && path.endsWith("/messages/count_tokens")) {
        return json(res, { input_tokens: 100 });
      }
      if (req.method === "POST" && path.endsWith("/messages")) return anthropic(res, parsed);
      if (req.method === "POST" && path.endsWith("/responses")) return responses(res, parsed);
      if (req.method === "GET" && path.endsWith("/models")) return json(res, { data: [], object: "list" });
      res.writeHead(404, { "content-type": "application/json" });
      res.end(JSON.stringify({ error: { type: "not_found", message: "no such route" } }));
    });
  });

  function json(res, value) {
    res.writeHead(200, { "content-type": "application/json" });
    res.end(JSON.stringify(value));
  }

  function sse(res, events) {
    res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache" });
    for (const [name, data] of events) res.write(`event: ${name}\ndata: ${JSON.stringify(data)}\n\n`);
    res.end();
  }

  // A step's command may be a function of the request (the conversation so
  // far, tool output included), for a command built from an earlier answer.
  function nextStep(body) {
    const step = state.script.length ? state.script.shift() : { text: "done" };
    return typeof step.bash === "function" ? { bash: step.bash(JSON.stringify(body)) } : step;
  }

  // --- Anthropic Messages API ------------------------------------------------
  function anthropic(res, body) {
    const tools = Array.isArray(body.tools) ? body.tools : [];
    const conversation = tools.some((t) => t && t.name === "Bash");
    const step = conversation ? nextStep(body) : { text: "ok" };
    const id = `msg_${++state.seq}`;
    const usage = { input_tokens: 10, output_tokens: 5, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
    const start = {
      type: "message_start",
      message: { id, type: "message", role: "assistant", model: body.model || "fake", content: [],
                 stop_reason: null, stop_sequence: null, usage },
    };
    if (body.stream === false || body.stream === undefined) {
      const content = step.bash
        ? [{ type: "tool_use", id: `toolu_${state.seq}`, name: "Bash", input: { command: step.bash } }]
        : [{ type: "text", text: step.text }];
      return json(res, { ...start.message, content, stop_reason: step.bash ? "tool_use" : "end_turn" });
    }
    const events = [["message_start", start]];
    if (step.bash) {
      events.push(["content_block_start", { type: "content_block_start", index: 0,
        content_block: { type: "tool_use", id: `toolu_${state.seq}`, name: "Bash", input: {} } }]);
      events.push(["content_block_delta", { type: "content_block_delta", index: 0,
        delta: { type: "input_json_delta", partial_json: JSON.stringify({ command: step.bash, description: "run" }) } }]);
    } else {
      events.push(["content_block_start", { type: "content_block_start", index: 0,
        content_block: { type: "text", text: "" } }]);
      events.push(["content_block_delta", { type: "content_block_delta", index: 0,
        delta: { type: "text_delta", text: step.text } }]);
    }
    events.push(["content_block_stop", { type: "content_block_stop", index: 0 }]);
    events.push(["message_delta", { type: "message_delta",
      delta: { stop_reason: step.bash ? "tool_use" : "end_turn", stop_sequence: null }, usage: { output_tokens: 5 } }]);
    events.push(["message_stop", { type: "message_stop" }]);
    sse(res, events);
  }

  // --- OpenAI Responses API --------------------------------------------------
  function shellCall(tools, command, callId) {
    const names = tools.map((t) => t && (t.name || (t.function && t.function.name))).filter(Boolean);
    if (names.includes("shell_command"))
      return { type: "function_call", name: "shell_command", call_id: callId,
               arguments: JSON.stringify({ command }) };
    if (names.includes("exec_command"))
      return { type: "function_call", name: "exec_command", call_id: callId,
               arguments: JSON.stringify({ cmd: command }) };
    return { type: "function_call", name: "shell", call_id: callId,
             arguments: JSON.stringify({ command: ["bash", "-lc", command] }) };
  }

  function responses(res, body) {
    const tools = Array.isArray(body.tools) ? body.tools : [];
    const step = nextStep(body);
    const id = `resp_${++state.seq}`;
    const item = step.bash
      ? shellCall(tools, step.bash, `call_${state.seq}`)
      : { type: "message", role: "assistant", id: `msg_${state.seq}`,
          content: [{ type: "output_text", text: step.text, annotations: [] }] };
    sse(res, [
      ["response.created", { type: "response.created", response: { id } }],
      ["response.output_item.done", { type: "response.output_item.done", output_index: 0, item }],
      ["response.completed", { type: "response.completed", response: { id,
        usage: { input_tokens: 10, input_tokens_details: null, output_tokens: 5, output_tokens_details: null,
                 total_tokens: 15 } } }],
    ]);
  }

  return new Promise((resolve) => {
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`,
        state,
        script(steps) {
          state.script = [...steps];
          state.requests = [];
        },
        close: () => new Promise((done) => server.close(() => done())),
      });
    });
  });
}
