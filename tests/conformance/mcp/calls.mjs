// Calls tools of `murvel mcp serve` through the official SDK client, for the
// C++ tests that set up the repository, the home and the fake cloud. The
// server runs in the working directory with this process's environment.
//
// Usage: node calls.mjs /path/to/murvel '[{"name": ..., "arguments": {...}}, ...]'
// Prints the JSON array of the call results ({"protocolError": text} for a
// call the server refused at the protocol level).
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const [murvel, calls] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: murvel, args: ['mcp', 'serve'], cwd: process.cwd(), env: process.env, stderr: 'inherit',
});
const client = new Client({ name: 'murvel-tool-calls', version: '1.0.0' });
await client.connect(transport);
const results = [];
for (const call of JSON.parse(calls)) {
  try {
    results.push(await client.callTool(call));
  } catch (e) {
    results.push({ protocolError: String(e && e.message || e) });
  }
}
await client.close();
process.stdout.write(JSON.stringify(results));
