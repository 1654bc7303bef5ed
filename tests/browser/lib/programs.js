// Starts the real programs for browser tests: quelo-devserver (the
// development account server) and quelo configured to use it, both as child
// processes on 127.0.0.1 over a temporary directory.
//
//   import { startQuelo } from '../lib/programs.js';
//   const quelo = await startQuelo();        // quelo.startUrl, quelo.devserver, quelo.app
//   await quelo.register({ email, userName, password });   // through the API
//   ...
//   assert.equal(await quelo.stop(), 0);     // quelo's exit status on SIGTERM
//
// QUELO_BUILD_DIR names the build directory (default: ../../build).

import { spawn } from 'node:child_process';
import { mkdir, mkdtemp, rm, writeFile } from 'node:fs/promises';
import http from 'node:http';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const BUILD_DIR = process.env.QUELO_BUILD_DIR || path.resolve('../../build');

// The address quelo prints: the page with its access token in the fragment.
export const START_URL_LINE = /^http:\/\/127\.0\.0\.1:\d+\/index\.html#token=[0-9a-f]{64}$/u;

// How long a program may take to end after SIGTERM (quelo ends in a few
// seconds, under load too).
const STOP_GRACE_MS = 20000;

// How long an API request of the test waits for quelo's answer.
const API_TIMEOUT_MS = 30000;

// A child process whose stdout lines are kept; waitFor(re) resolves with
// the match of the first line (seen or coming) that matches, and rejects
// when the program exits first or the time runs out.
export function startProgram(program, args) {
  const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  const name = path.basename(program);
  const lines = [];
  const waiters = [];
  let rest = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    rest += chunk;
    const parts = rest.split('\n');
    rest = parts.pop();
    for (const line of parts) {
      lines.push(line);
      for (const waiter of [...waiters]) {
        const match = line.match(waiter.re);
        if (match) waiter.settle(() => waiter.resolve(match));
      }
    }
  });
  // A test run that ends without stopping it (a crash, an uncaught error)
  // does not leave it running.
  const onExit = () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
  };
  process.on('exit', onExit);
  const exited = new Promise((resolve) => {
    child.on('error', (error) => {
      for (const waiter of [...waiters]) waiter.settle(() => waiter.reject(error));
      resolve(null);
    });
    child.on('exit', (code, signal) => {
      process.off('exit', onExit);
      for (const waiter of [...waiters]) {
        waiter.settle(() => waiter.reject(new Error(`${name} exited (${signal ?? code}) before a line like ${waiter.re}`)));
      }
      resolve(signal ? signal : code);
    });
  });
  return {
    child,
    exited,
    lines,
    waitFor(re, timeoutMs = 20000) {
      for (const line of lines) {
        const match = line.match(re);
        if (match) return Promise.resolve(match);
      }
      if (child.exitCode !== null || child.signalCode !== null) {
        return Promise.reject(new Error(`${name} has exited`));
      }
      return new Promise((resolve, reject) => {
        const waiter = { re, resolve, reject };
        const timer = setTimeout(
          () => waiter.settle(() => reject(new Error(`${name}: no line like ${re} in ${timeoutMs} ms`))), timeoutMs);
        waiter.settle = (finish) => {
          clearTimeout(timer);
          const at = waiters.indexOf(waiter);
          if (at >= 0) waiters.splice(at, 1);
          finish();
        };
        waiters.push(waiter);
      });
    },
    // SIGTERM unless it has exited; resolves with the exit code (or the
    // signal's name). A program still running after `graceMs` is killed
    // (SIGKILL is what the result then says), so a program that ignores
    // the request fails the test that checks the exit instead of holding
    // the test run.
    async stop(graceMs = STOP_GRACE_MS) {
      if (child.exitCode !== null || child.signalCode !== null) return exited;
      child.kill('SIGTERM');
      let timer;
      const late = new Promise((resolve) => {
        timer = setTimeout(() => resolve(true), graceMs);
      });
      if (await Promise.race([exited.then(() => false), late])) {
        process.stderr.write(`${name} still ran ${graceMs} ms after SIGTERM; killed\n`);
        child.kill('SIGKILL');
      }
      clearTimeout(timer);
      return exited;
    },
  };
}

// An HTTP service of the test on a free port of 127.0.0.1 (the fakes the
// program is pointed at); resolves with the server once it listens.
export function listenOnLoopback(handler) {
  const server = http.createServer(handler);
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(server));
  });
}

// The settings.json members that point quelo at a fake AI service.
export function fakeAiSettings(server) {
  return { UseHostedService: false, ApiKey: 'test-key', ApiBaseUrl: `http://127.0.0.1:${server.address().port}/v1` };
}

// Sends one API request the way the page does (token header, JSON body),
// answering { status, body } with the body parsed when it is JSON.
export async function apiRequest(startUrl, method, apiPath, body) {
  const url = new URL(startUrl);
  const token = new URLSearchParams(url.hash.slice(1)).get('token');
  const headers = { 'X-Quelo-Token': token };
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let response;
  let text;
  try {
    response = await fetch(new URL(apiPath, url.origin), {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(API_TIMEOUT_MS),
    });
    text = await response.text();
  } catch (error) {
    if (error?.name !== 'TimeoutError') throw error;
    throw new Error(`quelo did not answer ${method} ${apiPath} in ${API_TIMEOUT_MS} ms`);
  }
  let parsed = text;
  try {
    parsed = JSON.parse(text);
  } catch {
    // not JSON: kept as text
  }
  return { status: response.status, body: parsed };
}

// Starts quelo-devserver and quelo (data directory pointed at the dev
// server, no browser opened) in a fresh temporary directory. `settings`
// adds members to the data directory's settings.json; `files` (name ->
// text) are laid down in the data directory before the start.
export async function startQuelo({ settings = {}, files = {} } = {}) {
  const work = await mkdtemp(path.join(tmpdir(), 'quelo-browser-'));
  let devserver;
  let app;
  try {
    devserver = startProgram(path.join(BUILD_DIR, 'devserver/quelo-devserver'),
      ['--dir', path.join(work, 'devserver'), '--port', '0']);
    const [, serverUrl] = await devserver.waitFor(/listening on (http:\/\/127\.0\.0\.1:\d+)/u);
    const data = path.join(work, 'data');
    await mkdir(data, { recursive: true });
    await writeFile(path.join(data, 'settings.json'), JSON.stringify({ ServerUrl: serverUrl, ...settings }));
    for (const [name, text] of Object.entries(files)) await writeFile(path.join(data, name), text, { mode: 0o600 });
    app = startProgram(path.join(BUILD_DIR, 'host/quelo'), ['--data-dir', data, '--no-browser']);
    const [startUrl] = await app.waitFor(START_URL_LINE);
    return {
      work,
      data,
      serverUrl,
      devserver,
      app,
      startUrl,
      api: (method, apiPath, body) => apiRequest(startUrl, method, apiPath, body),
      // Registers an account through the API with the code the dev server
      // prints; the program is signed in with it afterwards.
      async register({ email, userName, password }) {
        const requested = await apiRequest(startUrl, 'POST', '/api/account/request-code', { email });
        if (requested.status !== 200) throw new Error(`request-code: ${JSON.stringify(requested)}`);
        const escaped = email.replace(/[.*+?^${}()|[\]\\]/gu, '\\$&');
        const [, code] = await devserver.waitFor(new RegExp(`Verification code for ${escaped}: (\\d{6})`, 'u'));
        const registered = await apiRequest(startUrl, 'POST', '/api/account/register',
          { email, userName, password, code });
        if (registered.status !== 200 || !registered.body?.state?.signedIn) {
          throw new Error(`register: ${JSON.stringify(registered)}`);
        }
        return registered.body.state;
      },
      // Stops both programs and removes the directory; resolves with
      // quelo's exit status.
      async stop() {
        const appExit = await app.stop();
        await devserver.stop();
        await rm(work, { recursive: true, force: true });
        return appExit;
      },
    };
  } catch (error) {
    await app?.stop();
    await devserver?.stop();
    await rm(work, { recursive: true, force: true });
    throw error;
  }
}
