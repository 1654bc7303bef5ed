// The real page in Debian's chromium, served with the server's content
// security policy: it starts without script errors or policy violations,
// shows the sign-in screen when nobody is signed in, fits a 360 px window,
// is keyboard usable, and explains a missing access token. The fixture
// serves web/app/ and answers only the three calls the start makes.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser } from './lib/browser.js';

const APP = fileURLToPath(new URL('../../web/app/', import.meta.url));
const TOKEN = 'ab'.repeat(32);
const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; " +
  "connect-src 'self'; font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

function json(res, status, body) {
  res.writeHead(status, { 'Content-Type': 'application/json; charset=utf-8' });
  res.end(JSON.stringify(body));
}

async function serve(req, res) {
  const url = new URL(req.url, 'http://127.0.0.1');
  if (url.pathname.startsWith('/api/')) {
    if (req.headers['x-quelo-token'] !== TOKEN)
      return json(res, 401, { error: 'Missing or invalid access token.' });
    if (url.pathname === '/api/info') return json(res, 200, { app: 'Quelo', bridge: 'quelo', aiConfigured: false });
    if (url.pathname === '/api/account/status')
      return json(res, 200, { signedIn: false, userId: null, userName: null, email: null, isDefaultAccount: false, expiresAt: null, canSendCodes: true });
    if (url.pathname === '/api/account/remembered') return json(res, 200, { login: 'ada@example.org', found: true });
    return json(res, 401, { error: 'Sign in first.' });
  }
  if (url.pathname === '/favicon.ico') {
    res.writeHead(204);
    return res.end();
  }
  const relative = url.pathname === '/' ? 'index.html' : decodeURIComponent(url.pathname).slice(1);
  let file = path.join(APP, relative);
  if (!file.startsWith(APP)) return json(res, 404, { error: 'File not found.' });
  if (!relative.includes('.')) file = path.join(APP, 'index.html');
  let body;
  try {
    body = await readFile(file);
  } catch {
    return json(res, 404, { error: 'File not found.' });
  }
  const headers = { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream', 'Content-Security-Policy': CSP };
  res.writeHead(200, headers);
  res.end(body);
}

let server;
let base;
let browser;

before(async () => {
  server = http.createServer((req, res) => {
    serve(req, res).catch(() => json(res, 500, { error: 'Internal server error.' }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await new Promise((resolve) => server?.close(resolve));
});

// Console errors for the fixture's deliberate 401 answers are expected;
// anything else (policy violations, exceptions, failed loads) is not.
function unexpected(errors) {
  return errors.filter((text) => !/status of 401/u.test(text));
}

for (const width of [360, 1280]) {
  test(`signed out at ${width} px: the sign-in screen, without errors`, async () => {
    const { page, errors } = await browser.openPage(`${base}/memories#token=${TOKEN}`, { width, height: 800 });
    await page.waitForSelector('form input[name=login]');
    assert.equal(await page.textContent('h1'), 'Account');
    assert.equal(await page.inputValue('input[name=login]'), 'ada@example.org'); // remembered login
    assert.ok(!page.url().includes(TOKEN), page.url()); // the token left the address
    assert.equal(await page.evaluate(() => document.cookie), ''); // no cookie carries it
    const layout = await page.evaluate(() => ({
      scrollWidth: document.documentElement.scrollWidth,
      unlabelled: [...document.querySelectorAll('input, select, textarea')]
        .filter((control) => control.labels.length === 0 && !control.getAttribute('aria-label'))
        .map((control) => control.outerHTML),
    }));
    assert.ok(layout.scrollWidth <= width, `page is ${layout.scrollWidth} px wide`);
    assert.deepEqual(layout.unlabelled, []);
    assert.deepEqual(unexpected(errors), []);
    await page.close();
  });
}

test('keyboard: the skip link comes first and focus is visible', async () => {
  const { page, errors } = await browser.openPage(`${base}/account#token=${TOKEN}`, { width: 360, height: 800 });
  await page.waitForSelector('form input[name=login]');
  await page.keyboard.press('Tab');
  const first = await page.evaluate(() => ({
    text: document.activeElement.textContent,
    outline: getComputedStyle(document.activeElement).outlineStyle,
  }));
  assert.equal(first.text, 'Skip to content');
  assert.notEqual(first.outline, 'none');
  // Tab reaches the sign-in form's controls and its button in order.
  const order = [];
  for (let i = 0; i < 20 && !order.includes('Sign in'); i += 1) {
    await page.keyboard.press('Tab');
    order.push(await page.evaluate(() => document.activeElement.name || document.activeElement.textContent));
  }
  const login = order.indexOf('login');
  assert.ok(login >= 0 && order.indexOf('password') > login && order.indexOf('Sign in') > order.indexOf('password'), order.join(', '));
  assert.deepEqual(unexpected(errors), []);
  await page.close();
});

test('opened without the token: a clear notice instead of a broken page', async () => {
  const { page, errors } = await browser.openPage(`${base}/`, { width: 360, height: 800 });
  await page.waitForSelector('.notice-error');
  assert.match(await page.textContent('.notice-error'), /access token/u);
  assert.deepEqual(unexpected(errors), []);
  await page.close();
});
