// The home, conversation, weekly digest and reviews screens end to end: the
// quelo program and quelo-devserver as child processes on 127.0.0.1, a fake
// AI service (chat completions and embeddings) on 127.0.0.1 that the
// program is pointed at, the page in Debian's chromium.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { go, launchBrowser } from './lib/browser.js';
import { fakeAiSettings, listenOnLoopback, startQuelo } from './lib/programs.js';

let quelo;
let browser;
let ai;

// The fake AI service: chat replies chosen by the last user message;
// summary replies come after a short delay, so the page's busy state shows.
// The last extraction request ("remember this").
let extractionPrompt = '';

function chatReply(prompt) {
  if (prompt.startsWith('The user asked to keep')) {
    extractionPrompt = prompt;
    return JSON.stringify({ save: true, content: 'The spare key is under the blue pot.' });
  }
  if (prompt.includes('Where is the spare key?')) return 'Under the blue pot by the door.';
  if (prompt.includes('Do we need milk?')) return 'Yes, you are out. [[remember: Buy oat milk on Friday.]]';
  if (prompt.startsWith('Give the user')) return 'How are the tomatoes doing?';
  if (prompt.startsWith('Write a warm')) return 'A calm week in the garden, with tomatoes planted by the fence.';
  return 'I do not know.';
}

function startFakeAi() {
  return listenOnLoopback((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      const parsed = JSON.parse(body || '{}');
      let answer;
      let delay = 0;
      if (request.url.endsWith('/embeddings')) {
        const input = Array.isArray(parsed.input) ? parsed.input : [parsed.input];
        answer = { data: input.map((text, index) => ({ index, embedding: [1, String(text).length % 7, 0.5] })) };
      } else {
        const users = (parsed.messages ?? []).filter((message) => message.role === 'user');
        const last = users.length > 0 ? users[users.length - 1].content : '';
        const prompt = String(last);
        if (prompt.startsWith('Write a warm')) delay = 600;
        // The analysis of a capture (its content comes in parts): a summary,
        // the title left to the note's own words.
        const reply = Array.isArray(last) ? JSON.stringify({ summary: 'A note from the garden.' }) : chatReply(prompt);
        answer = { choices: [{ index: 0, message: { role: 'assistant', content: reply } }] };
      }
      setTimeout(() => {
        response.writeHead(200, { 'Content-Type': 'application/json' });
        response.end(JSON.stringify(answer));
      }, delay);
    });
  });
}

before(async () => {
  ai = await startFakeAi();
  quelo = await startQuelo({ settings: { ...fakeAiSettings(ai), PromptExtraEnabled: true } });
  await quelo.register({ email: 'ada@example.org', userName: 'ada', password: 'garden path 42' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  const appExit = await quelo?.stop();
  ai?.close();
  assert.equal(appExit, 0, 'quelo stops cleanly on SIGTERM');
});

async function assertCleanText(page) {
  const text = await page.locator('main').textContent();
  assert.doesNotMatch(text, /\bnull\b|\bundefined\b/u, text);
}

test('home, conversation, digest and reviews at 360 px', async () => {
  const { page, errors } = await browser.openPage(quelo.startUrl, { width: 360, height: 900 });
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');
  await page.getByLabel('Note').fill('Plant the tomatoes by the south fence');
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('.accepted .result.ok').waitFor();

  // Home: the resurface card, today's items and the suggestion.
  await go(page, 'Home', 'Home');
  await page.locator('.resurface-message').waitFor();
  assert.doesNotMatch(await page.locator('.resurface-message').textContent(), /Nothing to look back on/u);
  await page.locator('#today-heading').waitFor();
  await page.waitForFunction(() => document.querySelectorAll('.item-links li').length >= 1);
  await page.locator('.suggestion:not([hidden])').waitFor();
  assert.match(await page.locator('.suggestion').textContent(), /How are the tomatoes doing\?/u);
  await assertCleanText(page);

  // Conversation: an answer that proposes a memory; the history on open;
  // clearing with a confirmation.
  await go(page, 'Chat', 'Conversation');
  await page.getByLabel('Your question').fill('Do we need milk?');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.locator('.chat-assistant').waitFor();
  assert.equal((await page.locator('.chat-assistant .prewrap').textContent()).trim(), 'Yes, you are out.');
  assert.match(await page.locator('.chat-memory').textContent(), /Saved as a memory: Buy oat milk on Friday/u);
  await assertCleanText(page);
  // "remember this": the extraction sees the exchange before it, and the
  // chat shows the memory it stored.
  await page.getByLabel('Your question').fill('Where is the spare key?');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('.chat-assistant').length === 2);
  await page.getByLabel('Your question').fill('remember this');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('.chat-assistant').length === 3);
  assert.match(extractionPrompt,
    /Question: Where is the spare key\?\nAnswer: Under the blue pot by the door\.\nRequest: remember this$/u);
  assert.match(await page.locator('.chat-assistant').last().locator('.chat-memory').textContent(),
    /Saved as a memory: The spare key is under the blue pot\./u);
  await assertCleanText(page);
  await go(page, 'Home', 'Home');
  await go(page, 'Chat', 'Conversation');
  await page.waitForFunction(() => document.querySelectorAll('.chat-message').length === 6);
  await page.getByRole('button', { name: 'Clear history' }).click();
  await page.getByRole('button', { name: 'Clear for good' }).click();
  await page.waitForFunction(() => document.querySelectorAll('.chat-message').length === 0);
  await assertCleanText(page);

  // Weekly digest: counts and theme; "Write summary" is disabled while it runs.
  await go(page, 'Digest', 'Weekly digest');
  await page.locator('#week-heading').waitFor();
  assert.match(await page.locator('.facts').textContent(), /Memories\s*3/u);
  const write = page.getByRole('button', { name: 'Write summary' });
  await write.click();
  await page.waitForFunction(() => document.querySelector('.digest-written') &&
    [...document.querySelectorAll('button')].some((button) => button.disabled && button.textContent === 'Writing…'));
  await page.locator('.digest-summary').waitFor();
  assert.match(await page.locator('.digest-summary').textContent(), /calm week in the garden/u);
  await page.waitForFunction(() => document.querySelectorAll('.saved-summaries li').length === 1);
  assert.equal(await page.getByRole('button', { name: 'Write summary' }).isDisabled(), false);
  await assertCleanText(page);

  // Reviews: the due list; snooze, rate and complete with their answers.
  await go(page, 'Reviews', 'Reviews');
  await page.locator('#due-heading').waitFor();
  const before = await page.locator('.review-row').count();
  // The two notes, the memory from the chat and the stored summary.
  assert.equal(before, 4);
  await assertCleanText(page);
  const first = page.locator('.review-row').first();
  await first.getByRole('button', { name: 'Snooze' }).click();
  await page.waitForFunction(() => /Snoozed 1 review for 30 minutes/u.test(document.querySelector('.review-outcome')?.textContent ?? ''));
  await page.locator('.review-row').first().getByRole('button', { name: 'Rate' }).click();
  await page.waitForFunction(() => /^Rated /u.test(document.querySelector('.review-outcome')?.textContent ?? ''));
  await page.locator('.review-row').first().getByRole('button', { name: 'Done' }).click();
  await page.waitForFunction(() => /^Completed /u.test(document.querySelector('.review-outcome')?.textContent ?? ''));
  // The snoozed and the completed review have left the list.
  await page.waitForFunction(() => document.querySelectorAll('.review-row').length === 2);
  await assertCleanText(page);

  // A working service: the Account screen says it answered its last call,
  // and a note it analysed says nothing of a missing analysis.
  await go(page, 'Account', 'Account');
  assert.equal(await page.locator('.ai-status[data-read]').textContent(),
    'Set up with your own address and key; it answered its last call.');
  await go(page, 'Memories', 'Memories');
  await page.locator('a.item-title', { hasText: 'Plant the tomatoes' }).click();
  await page.locator('#links-heading').waitFor();
  assert.equal(await page.locator('.analysis-state').count(), 0);
  assert.match(await page.locator('.item-main').textContent(), /Analysis\s*Analysed/u);

  const layout = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(layout <= 360, `page is ${layout} px wide`);
  assert.deepEqual(errors, []);
  await page.close();
});
