// The run and write tools of `kelvo mcp` driven by the MCP TypeScript SDK's
// client, against the emulator that tests/cmd/kelvo/mcp_test.cpp seeds: the
// Jobs p/run1 (Running), p/polled and p/stale, the AgentRuns p/chat, p/r1 and p/r2
// (whose messages answer 503 three times and once), the output
// model/weights.bin of p/run1, and the Processes of trusted keys.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { setTimeout as sleep } from 'node:timers/promises';

import { connect, exitStatus, text } from './support.mjs';

// A test body with a client of its own, closed however the body ends; the
// client saw no error.
function withClient(body) {
  return async () => {
    const { client, errors } = await connect();
    try {
      await body(client);
    } finally {
      await client.close();
    }
    assert.deepEqual(errors, []);
  };
}

const job = (name, spec) => ({
  apiVersion: 'kelvo.dev/v1',
  kind: 'Job',
  metadata: { name, namespace: 'p' },
  spec,
});

// A call whose JSON result is returned; a failed one fails the test.
async function ok(client, name, args) {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  assert.equal(r.isError, undefined, `${name}: ${text(r)}`);
  return JSON.parse(text(r));
}

// The message of a call that must fail.
async function failed(client, name, args) {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 120000 });
  assert.equal(r.isError, true, `${name} succeeded: ${text(r)}`);
  return text(r);
}

test('confirmation: a dry run with its etag, then the confirmed create', withClient(async (client) => {
  const manifest = job('train2', { command: ['python', 'train.py'] });

  const estimate = await ok(client, 'estimate', { manifest });
  assert.deepEqual(Object.keys(estimate), ['dryRun', 'object', 'etag']);
  assert.equal(estimate.dryRun, true);
  assert.equal(estimate.object.metadata.labels['kelvo.dev/launched-by'], 'mcp');
  assert.notEqual(estimate.etag, '');

  const proposal = await ok(client, 'apply', { manifest });
  assert.deepEqual(Object.keys(proposal), ['dryRun', 'object', 'etag', 'next']);
  assert.equal(proposal.etag, estimate.etag);
  assert.equal(proposal.next, 'show the estimate; to create, call apply again with confirmed: true and this etag');
  // Nothing was created by either.
  assert.match(await failed(client, 'get', { kind: 'Job', name: 'train2', project: 'p' }), /^404 NotFound: /);

  // Confirmed without the etag: a dry run again.
  assert.equal((await ok(client, 'apply', { manifest, confirmed: true })).dryRun, true);

  const created = await ok(client, 'apply', {
    manifest,
    confirmed: true,
    etag: proposal.etag,
    idempotencyKey: 'create-train2',
  });
  assert.equal(created.metadata.name, 'train2');
  assert.equal(created.dryRun, undefined);
  const got = await ok(client, 'get', { kind: 'Job', name: 'train2', project: 'p' });
  assert.equal(got.metadata.labels['kelvo.dev/launched-by'], 'mcp');

  // The user accepted another evaluation: the server refuses the create.
  const accepted = (await ok(client, 'apply', { manifest: job('fresh', { command: ['a'] }) })).etag;
  const refused = await failed(client, 'apply', {
    manifest: job('fresh', { command: ['b'] }),
    confirmed: true,
    etag: accepted,
  });
  assert.match(refused, /^412 PreconditionFailed: the object no longer matches the accepted dry run/);
}));

test('retries: a keyed record is sent again on 503, an unkeyed one once', withClient(async (client) => {
  const keyed = await failed(client, 'record', {
    kind: 'AgentRun',
    name: 'r1',
    project: 'p',
    subresource: 'messages',
    body: { payload: 'hello' },
    idempotencyKey: 'msg-1',
  });
  assert.match(keyed, /: retries exceeded: 3 attempts, the last answered 503 Service Unavailable$/);
  const once = await failed(client, 'record', {
    kind: 'AgentRun',
    name: 'r2',
    project: 'p',
    subresource: 'messages',
    body: { payload: 'hello' },
  });
  assert.match(once, /^503 ServiceUnavailable: /);
}));

test('run tools: wait, exec, files and outputs', withClient(async (client) => {
  const run1 = { kind: 'Job', name: 'run1', project: 'p' };

  assert.equal((await ok(client, 'wait', { ...run1, for: 'phase=running' })).metadata.name, 'run1');
  assert.deepEqual(await ok(client, 'wait', { kind: 'Job', name: 'never', project: 'p', for: 'delete' }), {
    deleted: true,
  });
  const timedOut = await ok(client, 'wait', { ...run1, for: 'condition=Ready', timeoutSeconds: 1 });
  assert.equal(timedOut.timedOut, true);
  assert.equal(timedOut.object.metadata.name, 'run1');

  const ran = await ok(client, 'exec', {
    ...run1,
    command: ['sh', '-c', 'cat; echo "<err>" >&2; exit 3'],
    stdin: 'hello',
  });
  assert.match(ran.process, /^kj-run1-\d+$/);
  assert.equal(ran.exitCode, 3);
  assert.equal(ran.stdout.untrusted, true);
  assert.equal(ran.stdout.text, 'hello');
  assert.equal(ran.stderr.text, '<err>\n');
  // 70,000 bytes of output: the last 64 KiB, marked as cut.
  const long = await ok(client, 'exec', {
    ...run1,
    command: ['sh', '-c', 'head -c 69999 /dev/zero | tr "\\0" x; printf "!"'],
  });
  assert.equal(long.exitCode, 0);
  assert.equal(long.stdout.truncated, true);
  assert.equal(Buffer.byteLength(long.stdout.text), 65536);
  assert.ok(long.stdout.text.endsWith('x!'));
  assert.match(await failed(client, 'exec', { ...run1, command: [] }), /^mcp: invalid arguments: command is empty$/);

  const content = Buffer.from('weights <v1>\n');
  assert.deepEqual(
    await ok(client, 'files', { ...run1, op: 'write', path: '/srv/notes.txt', content: content.toString('base64') }),
    { result: {} },
  );
  const read = await ok(client, 'files', { ...run1, op: 'read', path: '/srv/notes.txt' });
  assert.equal(read.text, content.toString());
  assert.equal(read.untrusted, true);
  const listed = await ok(client, 'files', { ...run1, op: 'list', path: '/srv' });
  assert.equal(listed.result.name, 'notes.txt');
  assert.deepEqual(await ok(client, 'files', { ...run1, op: 'delete', path: '/srv/notes.txt' }), { ok: true });
  assert.match(await failed(client, 'files', { ...run1, op: 'read', path: '/srv/notes.txt' }), /^404 NotFound: /);
  assert.match(
    await failed(client, 'files', { ...run1, op: 'write', path: '/w', content: Buffer.alloc((1 << 20) + 1).toString('base64') }),
    /^mcp: invalid arguments: content must be base64 of at most 1 MiB$/,
  );

  const outputs = await ok(client, 'outputs', run1);
  assert.deepEqual(outputs.items, [{ name: 'model/weights.bin' }]);
  const link = await ok(client, 'outputs', { ...run1, output: 'model/weights.bin' });
  assert.deepEqual(Object.keys(link), ['url', 'sha256', 'expiresInSeconds']);
  assert.match(link.url, /^http:\/\/127\.0\.0\.1:\d+\/o\//);
  assert.equal(link.sha256, createHash('sha256').update('the weights').digest('hex'));
  assert.equal(link.expiresInSeconds, 600);
}));

test('state, request, delete and record', withClient(async (client) => {
  const run1 = { kind: 'kj', name: 'run1', project: 'p' };
  const suspended = await ok(client, 'set_state', { ...run1, state: 'Suspended' });
  assert.equal(suspended.spec.state, 'Suspended');
  assert.equal(
    await failed(client, 'set_state', { ...run1, state: 'Paused' }),
    'Job takes spec.state Running, Suspended, Cancelled, Stopped',
  );
  const restarted = await ok(client, 'request', { ...run1, action: 'restart' });
  assert.match(restarted.metadata.annotations['kelvo.dev/restart-requested-at'], /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  assert.equal(await failed(client, 'request', { ...run1, action: 'verify' }), 'Job takes requests restart');

  const receipt = await ok(client, 'record', {
    kind: 'AgentRun',
    name: 'chat',
    project: 'p',
    subresource: '/messages/',
    body: { payload: 'also run the tests', messageKey: 'm-1' },
  });
  assert.equal(receipt.messageKey, 'm-1');
  assert.match(
    await failed(client, 'record', {
      kind: 'AgentRun',
      name: 'chat',
      project: 'p',
      subresource: 'messages/../../../jobs/run1',
      body: {},
    }),
    /^mcp: invalid arguments: subresource "messages\/..\/..\/..\/jobs\/run1" must be plain path segments$/,
  );

  await ok(client, 'delete', { kind: 'Job', name: 'stale', project: 'p' });
  assert.match(await failed(client, 'get', { kind: 'Job', name: 'stale', project: 'p' }), /^404 NotFound: /);
}));

test('waits run beside other calls, and an aborted wait stops polling', withClient(async (client) => {
  const wait = (name, signal) =>
    client.callTool(
      { name: 'wait', arguments: { kind: 'Job', name, project: 'p', for: 'phase=Never', timeoutSeconds: 60 } },
      undefined,
      { timeout: 120000, signal },
    );
  const abort = new AbortController();
  const order = [];
  // Ended by the close at the end of the test.
  void wait('run1', undefined).then(
    () => order.push('wait'),
    () => {},
  );
  const aborted = wait('polled', abort.signal).catch((e) => e);
  const got = await ok(client, 'get', { kind: 'Job', name: 'run1', project: 'p' });
  order.push('get');
  assert.equal(got.metadata.name, 'run1');
  await sleep(1000);
  abort.abort();
  assert.ok((await aborted) instanceof Error);
  // The driver counts the polls of p/polled: none after the abort.
  await sleep(5000);
  assert.deepEqual(order, ['get']);
}));

test('close() during a wait: the server ends by itself with success', async () => {
  const { client, errors, status } = await connect();
  const pending = client
    .callTool(
      { name: 'wait', arguments: { kind: 'Job', name: 'run1', project: 'p', for: 'delete' } },
      undefined,
      { timeout: 120000 },
    )
    .catch((e) => e);
  await sleep(1000);
  await client.close();
  assert.equal(await exitStatus(status), '0');
  assert.ok((await pending) instanceof Error);
  assert.deepEqual(errors, []);
});
