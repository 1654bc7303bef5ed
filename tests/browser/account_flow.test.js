// The account flow end to end: the quelo program and quelo-devserver (the
// development account server) as child processes on 127.0.0.1, the page in
// Debian's chromium. Open the printed address (the token in its fragment), register
// with the code the dev server prints, see the account state, sign out,
// sign in again, sign out; a folder of an earlier version says why it is
// signed out.

import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './lib/browser.js';
import { BUILD_DIR, startProgram, startQuelo } from './lib/programs.js';

let quelo;
let devserver;
let browser;
let startUrl;

before(async () => {
  quelo = await startQuelo();
  ({ devserver, startUrl } = quelo);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  const appExit = await quelo?.stop();
  assert.equal(appExit, 0, 'quelo stops cleanly on SIGTERM');
});

test('register with a code, see the account, sign out, sign in, sign out', async () => {
  const { page, errors } = await browser.openPage(startUrl, { width: 1280, height: 900 });
  await page.waitForSelector('form input[name=login]');
  // The token went from the address into the tab's session storage; no
  // cookie exists.
  assert.deepEqual(await browser.context.cookies(), []);
  assert.equal(new URL(page.url()).hash, '');

  // Register: a code for the address, then the code with name and password.
  await page.fill('input[name=email]', 'ada@example.org');
  await page.click('button:has-text("Send a code")');
  const [, code] = await devserver.waitFor(/Verification code for ada@example\.org: (\d{6})/u);
  await page.waitForSelector('input[name=code]', { state: 'visible' });
  await page.fill('input[name=code]', code);
  await page.click('button:has-text("Check the code")');
  await page.waitForSelector('.result.ok');
  await page.fill('input[name=userName]', 'ada');
  await page.fill('input[autocomplete=new-password]', 'correct horse battery');
  await page.click('button:has-text("Create the account")');

  // Signed in, the page goes on to the capture screen; the account screen
  // shows the new user.
  await page.waitForSelector('input[name=login]', { state: 'detached' });
  await page.goto(new URL('/account', startUrl).href);
  await page.waitForSelector('#account-state');
  const state = await page.textContent('main');
  assert.match(state, /ada@example\.org/u);
  assert.match(state, /User nameada/u);

  await page.click('button:has-text("Sign out")');
  await page.waitForSelector('form input[name=login]');

  // Sign in again with the new account.
  await page.fill('input[name=login]', 'ada');
  await page.fill('input[autocomplete=current-password]', 'correct horse battery');
  await page.click('button:has-text("Sign in")');
  await page.waitForSelector('input[name=login]', { state: 'detached' });
  await page.goto(new URL('/account', startUrl).href);
  await page.waitForSelector('#account-state');
  assert.match(await page.textContent('main'), /ada@example\.org/u);

  await page.click('button:has-text("Sign out")');
  await page.waitForSelector('form input[name=login]');
  // Signed-out 401 answers of the page's own probes are expected.
  assert.deepEqual(errors.filter((text) => !/status of 401/u.test(text)), []);
  await page.close();
});

test('a folder whose session an earlier version kept says once why it is signed out', async () => {
  // The earlier layout: a remembered session in session.json, its token in
  // the one keychain entry all folders shared, no keychain id of the folder.
  const session = { UserId: 'u-earlier', Token: null, UserName: 'ada', Email: null, ExpiresAt: null };
  const earlier = await startQuelo({ files: { 'session.json': JSON.stringify(session) } });
  try {
    const { page, errors } = await browser.openPage(earlier.startUrl, { width: 1280, height: 900 });
    await page.waitForSelector('form input[name=login]');
    assert.match(await page.textContent('.signed-out-reason'),
      /^You were signed out: this data folder's session was kept by an earlier version of Quelo/u);
    // Once: the next sign-in screen, after a reload too, goes without it.
    await page.goto(new URL('/memories', earlier.startUrl).href);
    await page.waitForSelector('form input[name=login]');
    assert.equal(await page.locator('.signed-out-reason').count(), 0);
    assert.deepEqual(errors.filter((text) => !/status of 401/u.test(text)), []);
    await page.close();
  } finally {
    assert.equal(await earlier.stop(), 0);
  }
});

test('another local server on 127.0.0.1 gets no token from the browser', async () => {
  // A program of another user serving pages on another loopback port: the
  // user's browser visits it after using Quelo in the same profile.
  const token = new URLSearchParams(new URL(startUrl).hash.slice(1)).get('token');
  const seen = [];
  const other = http.createServer((req, res) => {
    seen.push(JSON.stringify(req.headers));
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end('<!DOCTYPE html><title>other</title><p>other</p>');
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  try {
    const { page } = await browser.openPage(startUrl, { width: 800, height: 600 });
    await page.waitForSelector('form input[name=login]');
    // The page keeps working after a reload: the token is in session storage.
    await page.reload();
    await page.waitForSelector('form input[name=login]');
    const otherUrl = `http://127.0.0.1:${other.address().port}/`;
    await page.goto(otherUrl);
    const found = await page.evaluate(async () => {
      const storage = JSON.stringify({ ...sessionStorage }) + JSON.stringify({ ...localStorage });
      await fetch('/probe', { credentials: 'include' });
      return { storage, cookie: document.cookie };
    });
    assert.ok(!found.storage.includes(token) && !found.cookie.includes(token), JSON.stringify(found));
    assert.ok(seen.length >= 2);
    for (const headers of seen) assert.ok(!headers.includes(token), headers);
    await page.close();
  } finally {
    // The browser keeps its connection to the other server open (about
    // two minutes): close() alone would wait for it.
    const closed = new Promise((resolve) => other.close(resolve));
    other.closeAllConnections();
    await closed;
  }
});

test('a second dev server cannot take the port of the first', async () => {
  const { port } = new URL(quelo.serverUrl);
  const second = startProgram(path.join(BUILD_DIR, 'devserver/quelo-devserver'),
    ['--dir', path.join(quelo.work, 'second'), '--port', port]);
  const exit = await Promise.race([
    second.exited,
    second.waitFor(/listening on/u).then(() => 'listening', () => 'exited'),
  ]);
  await second.stop();
  assert.equal(exit, 1);
});
