// What a new user meets, end to end: the quelo program and quelo-devserver
// (which offers no AI service) as child processes on 127.0.0.1, the page in
// Debian's chromium. First no AI service at all, then the account server's
// (which answers 404, offering none): the Account screen says which, an item says it is
// not analysed yet and why, with a retry; cut texts end in "…"; counts
// agree and read well; and no screen shows "null" or "undefined" after its
// actions.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { go, launchBrowser } from './lib/browser.js';
import { startQuelo } from './lib/programs.js';

let quelo;
let browser;

// A first sentence longer than the stored title (42 characters).
const LONG_NOTE = 'Book the meeting room for the Friday review with Anna and Tom before noon';

before(async () => {
  // No key and not the hosted service: no AI service is set up.
  quelo = await startQuelo({ settings: { UseHostedService: false } });
  await quelo.register({ email: 'lin@example.org', userName: 'lin', password: 'garden path 42' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  const appExit = await quelo?.stop();
  assert.equal(appExit, 0, 'quelo stops cleanly on SIGTERM');
});

// What the user reads (the screen and the status area): no stand-ins for
// missing values, no wrong plurals.
async function assertReadable(page, where) {
  const text = await page.locator('body').innerText();
  assert.doesNotMatch(text, /\bnull\b|\bundefined\b|\bNaN\b|\[object /u, `${where}: ${text}`);
  assert.doesNotMatch(text, /(^|[^\d.])1 (memories|reviews|messages|minutes|characters)\b/u, `${where}: ${text}`);
}

// The value beside a term of a definition list.
function fact(page, term) {
  return page.evaluate((wanted) => {
    const dt = [...document.querySelectorAll('dt')].find((element) => element.textContent === wanted);
    return dt?.nextElementSibling?.textContent ?? null;
  }, term);
}

async function capture(page, note) {
  await go(page, 'Capture', 'Capture');
  await page.getByLabel('Note').fill(note);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('.accepted .result.ok').waitFor();
}

test('a new user without an AI service, then with one that does not answer', async () => {
  const { page, errors } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');
  await capture(page, LONG_NOTE);
  await assertReadable(page, 'capture');

  // The Account screen says that no service is set up, and how to set one up.
  await go(page, 'Account', 'Account');
  await page.waitForFunction(() => document.querySelector('.ai-status')?.textContent === 'No AI service is set up.');
  assert.match(await page.locator('main').textContent(), /Setting up an AI service.*settings\.json/su);
  await assertReadable(page, 'account');

  // The note's title was cut by the analysis: it is shown with "…" at a word.
  await go(page, 'Memories', 'Memories');
  await page.waitForFunction(() => document.querySelectorAll('.item-list .item-row').length === 1);
  const listed = await page.locator('.item-list a.item-title').textContent();
  assert.equal(listed, 'Book the meeting room for the Friday…');
  await assertReadable(page, 'memories');

  // The item is not analysed yet, says why, and offers a retry that starts
  // the finishing step at once.
  await page.locator('.item-list a.item-title').click();
  await page.locator('.analysis-state').waitFor();
  assert.equal(await page.locator('h1').textContent(), 'Book the meeting room for the Friday…');
  assert.match(await page.locator('.analysis-state').textContent(), /^Not analysed yet · No AI service is set up\./u);
  assert.equal(await page.getByRole('link', { name: 'How to set up an AI service' }).getAttribute('href'), '/account');
  assert.doesNotMatch(await page.locator('main').textContent(), /Indexing failed|rebuild|failed ·/u);
  await page.getByRole('button', { name: 'Retry now' }).click();
  await page.locator('.analysis-state .result.ok').waitFor();
  assert.match(await page.locator('.analysis-state .result.ok').textContent(), /^Started\./u);

  // An edit of the text keeps the old summary: the page says so.
  await page.getByRole('button', { name: 'Edit', exact: true }).click();
  await page.getByLabel('Content').fill(`${LONG_NOTE}. Room 4 is free.`);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.getByText('The summary and follow-up are from before this edit', { exact: false }).waitFor();
  await assertReadable(page, 'item');

  // Home: the resurfaced title is cut with "…", not mid-word.
  await go(page, 'Home', 'Home');
  await page.locator('.resurface-message').waitFor();
  assert.match(await page.locator('.resurface-message').textContent(), /“Book the meeting room…”/u);
  await assertReadable(page, 'home');

  // Search: title, date, passage and why; numbers only under "Details".
  await go(page, 'Search', 'Search');
  await page.getByLabel('Question').fill('meeting room');
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.locator('.result-row').first().waitFor();
  const row = await page.locator('.result-row').first().innerText();
  assert.doesNotMatch(row, /Score|\b[0-9a-f]{32}\b|passage \d|mode/iu, row);
  assert.match(row, /Contains the words “meeting” and “room”\./u);
  // The passage is the note, not a repeat of its title nor cut at it.
  assert.match(row, /\nBook the meeting room for the Friday review with Anna/u);
  await assertReadable(page, 'search');

  // Chat: a question, then "remember this" (no service: nothing stored).
  await go(page, 'Chat', 'Conversation');
  await page.getByLabel('Your question').fill('When is the meeting?');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('.chat-assistant').length === 1);
  await assertReadable(page, 'chat');

  // Digest: the written summary, the counts in words that agree with the
  // Reviews screen.
  await go(page, 'Digest', 'Weekly digest');
  await page.locator('#week-heading').waitFor();
  await page.getByRole('button', { name: 'Write summary' }).click();
  await page.locator('.digest-summary').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.saved-summaries li').length === 1);
  await assertReadable(page, 'digest');
  const digestDue = await fact(page, 'Due for review now');
  const digestList = await fact(page, 'In the review list');
  await go(page, 'Reviews', 'Reviews');
  await page.locator('#due-heading').waitFor();
  assert.equal(await fact(page, 'Due for review now'), digestDue);
  assert.equal(await fact(page, 'In the review list'), digestList);
  assert.doesNotMatch(await page.locator('main').textContent(), /review:|snoozed:|planned:/u);
  await page.locator('.review-row').first().getByRole('button', { name: 'Snooze' }).click();
  await page.waitForFunction(() => /^Snoozed 1 review for 30 minutes\.$/u.test(document.querySelector('.review-outcome')?.textContent ?? ''));
  await page.locator('.review-row').first().getByRole('button', { name: 'Rate' }).click();
  await page.waitForFunction(() => /^Rated /u.test(document.querySelector('.review-outcome')?.textContent ?? ''));
  await assertReadable(page, 'reviews');

  await go(page, 'Sync', 'Sync');
  await page.locator('#sync-facts dl').waitFor();
  await assertReadable(page, 'sync');

  // Settings: the server field is styled like the others and holds what
  // the user set (nothing), not the derived address; the address in use is
  // said below it. Switching to the hosted service (the account server,
  // which offers no AI) then shows a service that did not answer.
  await go(page, 'Settings', 'Settings');
  const server = page.getByLabel('Server address');
  assert.equal(await server.inputValue(), '');
  assert.match(await page.locator('.server-in-use').textContent(), /^In use: http:\/\/127\.0\.0\.1:\d+$/u);
  const [urlBorder, numberBorder] = await page.evaluate(() => [
    getComputedStyle(document.querySelector('input[type=url]')).borderTopStyle,
    getComputedStyle(document.querySelector('input[type=number]')).borderTopStyle]);
  assert.equal(urlBorder, numberBorder);
  await page.getByLabel('Use the hosted service').check();
  await page.getByRole('button', { name: 'Save settings' }).click();
  await page.locator('.result.ok').waitFor();
  assert.equal(await server.inputValue(), '');
  await assertReadable(page, 'settings');

  await capture(page, 'Water the roses on Sunday');
  let status = '';
  for (let attempt = 0; attempt < 60 && !/offers no AI service|did not answer/u.test(status); ++attempt) {
    if (attempt > 0) await page.waitForTimeout(250);
    await go(page, attempt % 2 === 0 ? 'Account' : 'Home', attempt % 2 === 0 ? 'Account' : 'Home');
    if (attempt % 2 === 0) {
      // The screen reads the state again as it opens.
      status = await page.locator('.ai-status[data-read]').textContent();
    }
  }
  assert.equal(status, 'Set up through your account server, but your account server offers no AI service.');
  await assertReadable(page, 'account (hosted)');

  await go(page, 'Memories', 'Memories');
  // The item shows the reason of its own attempt once that is recorded.
  let analysis = '';
  for (let attempt = 0; attempt < 60 && !/offers no AI service/u.test(analysis); ++attempt) {
    if (attempt > 0) await page.waitForTimeout(250);
    await go(page, 'Memories', 'Memories');
    await page.locator('.item-row', { hasText: 'roses' }).locator('a.item-title').click();
    await page.locator('.analysis-state').waitFor();
    analysis = await page.locator('.analysis-state').textContent();
  }
  assert.match(analysis, /^Not analysed yet · Your account server offers no AI service\./u);
  await assertReadable(page, 'item (hosted)');

  // The retry's 404 (its route is not part of this build) is the only
  // failed request.
  assert.deepEqual(errors.filter((error) => !/status of 404 \(Not Found\)/u.test(error)), []);
  assert.ok(errors.length <= 1, errors.join(' | '));
  await page.close();
});
