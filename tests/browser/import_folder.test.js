// The import folder as a new user meets it, with the quelo program and
// quelo-devserver as child processes on 127.0.0.1: a file that is in the
// folder before anybody signs in (no Secret Service restores a session)
// waits for an account, is found by the account that signs in, once, and
// no copy of it belongs to no account.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { promisify } from 'node:util';

import { startQuelo } from './lib/programs.js';

const run = promisify(execFile);
const NOTE = 'Plant the tulip bulbs before the first frost.';

// Resolves once check() gives a true value (which it resolves with), trying
// every 200 ms; rejects with the last value after timeoutMs.
async function eventually(check, timeoutMs, what) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await check();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${timeoutMs} ms (last: ${JSON.stringify(last)})`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// The memories of the signed-in account that hold the note.
async function notes(quelo) {
  const answer = await quelo.api('GET', '/api/items?limit=100');
  assert.equal(answer.status, 200, JSON.stringify(answer));
  return answer.body.items.filter((item) => item.content.includes(NOTE));
}

// Rows of the database that belong to no account (read with the sqlite3
// shell, read-only, beside the running program).
async function ownerlessRows(data) {
  const { stdout } = await run('sqlite3', ['-readonly', path.join(data, 'quelo.db'),
    'SELECT count(*) FROM memory_items WHERE ifnull(owner_id, \'\') = \'\';']);
  return Number(stdout.trim());
}

test('a file in the import folder before sign-in is found, once, by the account that signs in', async () => {
  const folder = await mkdtemp(path.join(tmpdir(), 'quelo-import-'));
  await writeFile(path.join(folder, 'tulips.txt'), NOTE);
  const quelo = await startQuelo({ settings: { UseHostedService: false, ImportFolderPath: folder } });
  try {
    // The first pass (5 s after the start) finds nobody signed in and
    // imports nothing.
    const log = path.join(quelo.data, 'quelo.log');
    await eventually(async () => /Import waits for a signed-in account\./u.test(await readFile(log, 'utf8').catch(() => '')),
      20000, 'the first import pass');
    assert.equal(await ownerlessRows(quelo.data), 0);

    // Signing in runs a pass at once (and its follow-up once the file has
    // settled): the file becomes one memory of this account.
    await quelo.register({ email: 'tulip@example.org', userName: 'tulip', password: 'bulbs in autumn' });
    const found = await eventually(async () => ((await notes(quelo)).length > 0 ? notes(quelo) : null), 20000,
      'the import after sign-in');
    assert.equal(found.length, 1);
    assert.equal(found[0].sourceLabel, 'import');

    // Signing out and in again takes nothing in twice.
    assert.equal((await quelo.api('POST', '/api/account/sign-out', {})).status, 200);
    const signedIn = await quelo.api('POST', '/api/account/sign-in', { login: 'tulip', password: 'bulbs in autumn' });
    assert.equal(signedIn.status, 200, JSON.stringify(signedIn));
    await new Promise((resolve) => setTimeout(resolve, 5000));
    assert.equal((await notes(quelo)).length, 1);
    assert.equal(await ownerlessRows(quelo.data), 0);
    assert.doesNotMatch(await readFile(log, 'utf8'), /Import failed/u);
  } finally {
    assert.equal(await quelo.stop(), 0, 'quelo stops cleanly on SIGTERM');
    await rm(folder, { recursive: true, force: true });
  }
});
