// The tools on this machine's files, driven by the SDK client against the
// emulator that tests/cmd/kelvo/mcp_test.cpp starts and then inspects.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { connect, home, text } from './support.mjs';

test('the local-file tools: upload_source, download_output and cp both ways', async () => {
  const { client, errors } = await connect();
  const call = async (name, args) => {
    const r = await client.callTool({ name, arguments: args });
    return { error: r.isError === true, text: text(r) };
  };

  const src = join(home, 'project');
  mkdirSync(join(src, 'pkg'), { recursive: true });
  mkdirSync(join(src, '.git'), { recursive: true });
  writeFileSync(join(src, 'train.py'), 'print("hi")\n');
  writeFileSync(join(src, 'pkg', 'model.py'), 'x = 1\n');
  writeFileSync(join(src, 'debug.log'), 'noise\n');
  writeFileSync(join(src, '.gitignore'), '*.log\n');
  writeFileSync(join(src, '.git', 'HEAD'), 'ref\n');
  const up = await call('upload_source', { path: src, project: 'p' });
  assert.equal(up.error, false, up.text);
  const blob = JSON.parse(up.text);
  assert.match(blob.blob, /^sha256:[0-9a-f]{64}$/);
  assert.equal(blob.files, 3);
  // The harness reads the stored archive back with zstd and tar.
  writeFileSync(join(home, 'uploaded-blob'), blob.blob);

  const out = join(home, 'out');
  mkdirSync(out, { recursive: true });
  const model = join(out, 'model.bin');
  const got = await call('download_output', { kind: 'Job', name: 'train', project: 'p', output: 'model.bin', dest: model });
  assert.equal(got.error, false, got.text);
  assert.equal(JSON.parse(got.text).path, model);
  assert.equal(readFileSync(model, 'utf8'), 'weights');
  const bad = await call('download_output', {
    kind: 'Job', name: 'train', project: 'p', output: 'tampered.bin', dest: join(out, 'tampered.bin'),
  });
  assert.equal(bad.error, true);
  assert.match(bad.text, /^sha256 mismatch: got [0-9a-f]{64}, the target says 0{64}; nothing was written$/);
  assert.deepEqual(readdirSync(out).sort(), ['model.bin']);
  const again = await call('download_output', { kind: 'Job', name: 'train', project: 'p', output: 'model.bin', dest: model });
  assert.equal(again.text, `${model} exists: pass overwrite: true to replace it`);

  const local = join(home, 'notes.txt');
  writeFileSync(local, 'first');
  for (const content of ['first', 'second']) {
    writeFileSync(local, content);
    const put = await call('cp', { src: local, dst: 'sandbox/box1:/srv/notes.txt', project: 'p' });
    assert.equal(put.error, false, put.text);
    assert.equal(JSON.parse(put.text).bytes, content.length);
  }
  const back = join(home, 'notes-back.txt');
  const fetched = await call('cp', { src: 'sandbox/box1:/srv/notes.txt', dst: back, project: 'p' });
  assert.equal(fetched.error, false, fetched.text);
  assert.equal(readFileSync(back, 'utf8'), 'second');
  const keys = await call('cp', { src: join(home, '.kelvo', 'credentials'), dst: 'sandbox/box1:/k', project: 'p' });
  assert.equal(keys.error, true);
  assert.match(keys.text, /lies in .*\.kelvo, which holds this machine's credentials and keys/);
  const both = await call('cp', { src: local, dst: back, project: 'p' });
  assert.equal(both.text, 'mcp: invalid arguments: exactly one of src and dst is kind/name:/path');

  await client.close();
  assert.deepEqual(errors, []);
});
