// The MCP client of the product's tour (tests/e2e/tour): the SDK's client
// starts `kelvo mcp` ($KELVO_BIN) with this process's environment, lists the
// tools and calls each one named as NAME or NAME=JSON-ARGUMENTS, printing
// the tool count and then each result's text on a line of its own. A tool
// result that is an error ends the client with 1.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const transport = new StdioClientTransport({
  command: process.env.KELVO_BIN,
  args: ['mcp'],
  env: process.env,
  stderr: 'inherit',
});
const client = new Client({ name: 'kelvo-tour', version: '1.0.0' });
await client.connect(transport);
const { tools } = await client.listTools();
console.log(`tools: ${tools.length}`);
let failed = false;
for (const call of process.argv.slice(2)) {
  const eq = call.indexOf('=');
  const name = eq < 0 ? call : call.slice(0, eq);
  const args = eq < 0 ? {} : JSON.parse(call.slice(eq + 1));
  const result = await client.callTool({ name, arguments: args });
  for (const c of result.content) if (c.type === 'text') console.log(`${name}: ${c.text}`);
  if (result.isError) failed = true;
}
await client.close();
process.exit(failed ? 1 : 0);
