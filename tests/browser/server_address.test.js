// The account server address in the page, against the real program and two
// development account servers: a wrong address is refused on the Settings
// screen and nothing changes; a new server signs the user out, and the page
// shows the sign-in screen at once with the reason; the sign-in screen
// shows the server in use and puts the default back without a session.

import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './lib/browser.js';
import { BUILD_DIR, startProgram, startQuelo } from './lib/programs.js';

let quelo;
let second;
let secondUrl;
let browser;

// A loopback port where nothing listens, and nothing will while the test
// runs: a privileged port that refuses a connection now. A port the system
// handed out and took back could be handed to another program of a test
// running beside this one (a dev server, another quelo) before the check.
const REFUSING_PORT_CANDIDATES = [9, 7, 13, 19, 37, 79, 113, 119];

function refuses(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(false);
    });
    socket.once('error', (error) => resolve(error.code === 'ECONNREFUSED'));
  });
}

async function closedPort() {
  for (const port of REFUSING_PORT_CANDIDATES) {
    if (await refuses(port)) return port;
  }
  throw new Error(`every port of ${REFUSING_PORT_CANDIDATES.join(', ')} answers on 127.0.0.1`);
}

before(async () => {
  quelo = await startQuelo();
  second = startProgram(path.join(BUILD_DIR, 'devserver/quelo-devserver'),
    ['--dir', path.join(quelo.work, 'second'), '--port', '0']);
  [, secondUrl] = await second.waitFor(/listening on (http:\/\/127\.0\.0\.1:\d+)/u);
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await second?.stop();
  const appExit = await quelo?.stop();
  assert.equal(appExit, 0, 'quelo stops cleanly on SIGTERM');
});

test('a wrong address is refused, a new server signs out at once, the default comes back without a session', async () => {
  await quelo.register({ email: 'ada@example.org', userName: 'ada', password: 'correct horse battery' });
  const { page } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
  await page.waitForSelector('input[name=login]', { state: 'detached' });
  await page.goto(new URL('/settings', quelo.startUrl).href);
  await page.waitForSelector('input[name=serverUrl]');

  // A mistyped port: refused with the reason, still signed in.
  await page.fill('input[name=serverUrl]', `http://127.0.0.1:${await closedPort()}`);
  await page.click('button:has-text("Save settings")');
  await page.waitForSelector('text=No server could be reached at this address.');
  assert.equal((await quelo.api('GET', '/api/account/status')).body.signedIn, true);

  // Another account server: the sign-in screen at once, saying why.
  await page.fill('input[name=serverUrl]', secondUrl);
  await page.click('button:has-text("Save settings")');
  await page.waitForSelector('form input[name=login]');
  assert.match(await page.textContent('#status'), /The server address changed, so you were signed out\./u);
  assert.doesNotMatch(await page.textContent('main'), /Sign out/u);
  assert.match(await page.textContent('.server-in-use'), new RegExp(`in use: ${secondUrl}`, 'u'));

  // Back to the default server from the sign-in screen, then sign in there.
  // The screen is drawn again for that server: the sign-in form is filled
  // only once the one shown for the second server has gone (a form filled
  // before would be replaced with its fields empty).
  const formBefore = await page.$('form:has(input[name=login])');
  await page.click('button:has-text("Use the default server")');
  await page.waitForFunction((form) => !form.isConnected, formBefore);
  await page.waitForFunction(
    (url) => document.querySelector('.server-in-use')?.textContent.includes(`in use: ${url}`), quelo.serverUrl);
  await page.fill('input[name=login]', 'ada');
  await page.fill('input[autocomplete=current-password]', 'correct horse battery');
  await page.click('button:has-text("Sign in")');
  // Signed in, the page goes on to the capture screen.
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');
  assert.equal((await quelo.api('GET', '/api/account/status')).body.signedIn, true);
  await page.close();
});
