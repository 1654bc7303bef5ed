// The settings and sync screens end to end: quelo and quelo-devserver (the
// development account and sync server) as child processes on 127.0.0.1,
// the page in Debian's chromium. Change settings, reload, they stay; a bad
// interval is refused before sending; "Sync now" runs a pass against the
// dev server and shows the status.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { launchBrowser } from './lib/browser.js';
import { startQuelo } from './lib/programs.js';

let quelo;
let browser;

before(async () => {
  quelo = await startQuelo();
  await quelo.register({ email: 'lin@example.org', userName: 'lin', password: 'quiet river 7' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  const appExit = await quelo?.stop();
  assert.equal(appExit, 0, 'quelo stops cleanly on SIGTERM');
});

async function go(page, navName) {
  await page.getByRole('navigation').getByRole('link', { name: navName, exact: true }).click();
  await page.waitForFunction((text) => document.querySelector('h1')?.textContent === text, navName);
}

test('settings survive a reload; sync now shows the status', async () => {
  const { page, errors } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');

  await go(page, 'Settings');
  // The screen's heading comes before its counts have loaded.
  await page.waitForFunction(() => /Memories stored0/u.test(document.querySelector('main')?.textContent ?? ''));
  const reminders = page.getByLabel('Review reminders');
  assert.equal(await reminders.isChecked(), true);
  await reminders.uncheck();
  const interval = page.getByLabel('Sync interval (minutes)');

  // Out of range: refused on the page, nothing is saved.
  await interval.fill('0');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.locator('.form-errors p').waitFor();
  assert.match(await page.locator('.form-errors').textContent(), /from 1 to 1440/u);

  await interval.fill('15');
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.locator('form .result.ok').waitFor();
  assert.equal(await page.locator('form .result.ok').textContent(), 'Settings saved.');

  await page.reload();
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Settings');
  assert.equal(await page.getByLabel('Sync interval (minutes)').inputValue(), '15');
  assert.equal(await page.getByLabel('Review reminders').isChecked(), false);
  const saved = await quelo.api('GET', '/api/settings');
  assert.equal(saved.body.syncIntervalMinutes, 15);
  assert.equal(saved.body.remindersEnabled, false);

  // Sync: set up with the dev server; one pass now.
  await go(page, 'Sync');
  assert.match(await page.locator('#sync-facts').textContent(), /Set upYes/u);
  await page.getByRole('button', { name: 'Sync now' }).click();
  await page.locator('main .result.ok').waitFor();
  const facts = await page.locator('#sync-facts').textContent();
  assert.doesNotMatch(facts, /Last syncNever/u);
  assert.match(facts, /Last sync\d{4}-\d{2}-\d{2} \d{2}:\d{2}/u);
  assert.doesNotMatch(await page.locator('main').textContent(), /null|undefined/u);
  assert.deepEqual(errors, []);
});
