// The AI connection test of the account screen against a fake
// OpenAI-compatible service on 127.0.0.1 that misbehaves: a 200 answer
// without `choices`, then a refusal with the server's own error message.
// The page shows sentences a user can read, never a library's text.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser } from './lib/browser.js';
import { fakeAiSettings, listenOnLoopback, startQuelo } from './lib/programs.js';

let quelo;
let browser;
let ai;
// What the fake service answers to chat requests next.
let chatAnswer = { status: 200, body: { object: 'chat.completion', model: 'local' } };

function startFakeAi() {
  return listenOnLoopback((request, response) => {
    request.resume();
    request.on('end', () => {
      response.writeHead(chatAnswer.status, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify(chatAnswer.body));
    });
  });
}

before(async () => {
  ai = await startFakeAi();
  quelo = await startQuelo({ settings: fakeAiSettings(ai) });
  await quelo.register({ email: 'kai@example.org', userName: 'kai', password: 'long enough 9' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  const appExit = await quelo?.stop();
  ai?.close();
  assert.equal(appExit, 0, 'quelo stops cleanly on SIGTERM');
});

test('the connection test shows a readable message for a reply without choices and for a refusal', async () => {
  const { page, errors } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');
  await page.getByRole('navigation').getByRole('link', { name: 'Account', exact: true }).click();
  const button = page.getByRole('button', { name: 'Test the AI connection' });
  const result = page.locator('.result.error');

  await button.click();
  await result.waitFor();
  assert.equal(await result.textContent(), "Not connected: The AI service's answer holds no reply.");

  chatAnswer = { status: 401, body: { error: { message: 'Invalid API key.', type: 'invalid_request_error' } } };
  await button.click();
  await page.waitForFunction(() => document.querySelector('.result.error')?.textContent.includes('401'));
  assert.equal(await result.textContent(), 'Not connected: The AI service answered with status 401: Invalid API key.');
  assert.doesNotMatch(await page.locator('main').textContent(), /json\.exception|out_of_range|key 'choices'/u);
  assert.deepEqual(errors, []);
});
