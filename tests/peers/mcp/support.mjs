// What the SDK client tests share: a client over a fresh `kelvo mcp`, the
// server's own exit status and the one text content of a tool result. The
// C++ driver passes KELVO_BIN, KELVO_API_URL, KELVO_API_KEY and
// KELVO_TEST_HOME.
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, chmodSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

export const home = process.env.KELVO_TEST_HOME;
export const baseEnv = {
  PATH: process.env.PATH,
  HOME: home,
  KELVO_CONFIG: join(home, 'config'),
  KELVO_API_URL: process.env.KELVO_API_URL,
  KELVO_API_KEY: process.env.KELVO_API_KEY,
};

// A client over a fresh `kelvo mcp`, run through a wrapper that records how
// the server ended. Every error the client sees (a stdout line that is not
// JSON among them) is kept.
export async function connect(env = baseEnv) {
  const status = join(home, `status-${process.hrtime.bigint()}`);
  const wrapper = join(home, 'kelvo-wrapper.sh');
  if (!existsSync(wrapper)) {
    writeFileSync(wrapper, '#!/bin/sh\n"$KELVO_BIN" "$@"\necho $? > "$KELVO_STATUS"\n');
    chmodSync(wrapper, 0o755);
  }
  const transport = new StdioClientTransport({
    command: wrapper,
    args: ['mcp'],
    env: { ...env, KELVO_BIN: process.env.KELVO_BIN, KELVO_STATUS: status },
    stderr: 'pipe',
  });
  const client = new Client({ name: 'kelvo-test', version: '1.0.0' });
  const errors = [];
  client.onerror = (e) => errors.push(e);
  await client.connect(transport);
  return { client, transport, errors, status };
}

// The server's own exit status once it has ended (by itself: a server the
// SDK had to kill records none).
export async function exitStatus(status) {
  for (let i = 0; i < 100 && !existsSync(status); i++) await sleep(100);
  return existsSync(status) ? readFileSync(status, 'utf8').trim() : 'none';
}

export function text(result) {
  assert.equal(result.content.length, 1);
  assert.equal(result.content[0].type, 'text');
  return result.content[0].text;
}
