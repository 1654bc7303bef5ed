// Texts a user reads after an action, end to end: the quelo program and
// quelo-devserver as child processes on 127.0.0.1, the page in Debian's
// chromium. Cut titles end at a word with "…" in the digest, the reviews,
// the written summary and a merged title (which says how many memories it
// was merged from); a search result shows a stretch of the memory's own
// text and says what selected it, its details in words a user reads; a
// reopened conversation still shows the memories an answer used. First
// without an AI service, then with a fake one on 127.0.0.1 that tags the
// notes and gives them follow-ups.

import assert from 'node:assert/strict';
import { after, test } from 'node:test';

import { go, launchBrowser } from './lib/browser.js';
import { fakeAiSettings, listenOnLoopback, startQuelo } from './lib/programs.js';

// A 1×1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

// First sentences longer than a stored title (42 characters).
const MEETING = 'Book the meeting room for the Friday review with Anna and Tom before noon';
const MEETING_TITLE = 'Book the meeting room for the Friday…';
const PHOTO = 'Whiteboard photo from the quarterly planning session';
const PHOTO_TITLE = 'Whiteboard photo from the quarterly…';
// A title cut inside a word: a few letters of a word and no "…" after them.
const CUT_INSIDE = /\b(revie|revi|plann|quarterl)\b(?!…)/u;

const running = [];
after(async () => {
  for (const close of running.reverse()) await close();
});

async function start(settings) {
  const quelo = await startQuelo({ settings });
  running.push(async () => assert.equal(await quelo.stop(), 0, 'quelo stops cleanly on SIGTERM'));
  await quelo.register({ email: 'mira@example.org', userName: 'mira', password: 'garden path 42' });
  const browser = await launchBrowser();
  running.push(() => browser.close());
  return { quelo, browser };
}

async function capture(page, note, file) {
  await go(page, 'Capture', 'Capture');
  await page.getByLabel('Note').fill(note);
  if (file) await page.getByLabel('Image').setInputFiles(file);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('.accepted .result.ok').waitFor();
}

async function search(page, question) {
  await go(page, 'Search', 'Search');
  await page.getByLabel('Question').fill(question);
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.locator('#results-heading').waitFor();
}

// Each result row: title, passage, why, and the details' terms and values.
function resultRows(page) {
  return page.locator('.result-row').evaluateAll((rows) => rows.map((row) => ({
    title: row.querySelector('.item-title')?.textContent ?? '',
    passage: row.querySelector('.passage')?.textContent ?? '',
    why: row.querySelector('.why')?.textContent ?? '',
    details: [...row.querySelectorAll('.result-details dt')].map((dt) => [dt.textContent, dt.nextElementSibling?.textContent ?? '']),
  })));
}

// Details in words a user reads: no ids, no internal names, no scores.
function assertReadableDetails(row) {
  const text = JSON.stringify(row.details);
  assert.doesNotMatch(text, /[0-9a-f]{8}-[0-9a-f]{4}|[0-9a-f]{32}|:\d"|Passage|Score|"(simple|general|timerange|flagged|related)"/u, text);
}

// The memories used by the answers of the thread, as shown after opening
// their lists.
async function citedNotes(page) {
  for (const summary of await page.locator('.chat-assistant .chat-cited summary').all()) await summary.click();
  return page.locator('.chat-assistant .chat-cited li').allTextContents();
}

test('cut texts, passages, reasons and the kept notes without an AI service', async () => {
  const { quelo, browser } = await start({ UseHostedService: false });
  const { page, errors } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');
  await capture(page, MEETING);
  await capture(page, PHOTO, { name: 'board.png', mimeType: 'image/png', buffer: PNG });
  await capture(page, 'Water the roses on Sunday');

  // Digest: the review list and the written summary end their cuts at a word.
  await go(page, 'Digest', 'Weekly digest');
  await page.locator('#week-reviews-heading').waitFor();
  const listed = await page.locator('#week-reviews-heading ~ ul').first().locator('a').allTextContents();
  assert.ok(listed.includes(MEETING_TITLE) && listed.includes(PHOTO_TITLE), listed.join(' | '));
  await page.getByRole('button', { name: 'Write summary' }).click();
  await page.locator('.digest-summary').waitFor();
  const summary = await page.locator('.digest-summary').textContent();
  assert.ok(summary.includes(MEETING_TITLE) && summary.includes(PHOTO_TITLE), summary);
  assert.doesNotMatch(summary, CUT_INSIDE, summary);

  // Reviews: the same titles.
  await go(page, 'Reviews', 'Reviews');
  await page.locator('.review-row').first().waitFor();
  const reviews = await page.locator('.review-row .item-title').allTextContents();
  assert.ok(reviews.includes(MEETING_TITLE) && reviews.includes(PHOTO_TITLE), reviews.join(' | '));

  // Search by words: the image's passage is its whole text, not what is
  // left after its title; the reason names the words.
  await search(page, 'planning session');
  const [photo] = await resultRows(page);
  assert.equal(photo.title, PHOTO_TITLE);
  assert.equal(photo.passage, PHOTO);
  assert.equal(photo.why, 'Contains the words “planning” and “session”.');
  assertReadableDetails(photo);
  assert.deepEqual(photo.details.find(([term]) => term === 'Words found'), ['Words found', 'planning, session']);

  // A time question: its date selected every result, nothing else is claimed.
  await search(page, 'what did I note today');
  const today = await resultRows(page);
  // The three notes and the weekly summary written above.
  assert.equal(today.length, 4, JSON.stringify(today));
  for (const row of today) {
    assert.match(row.why, /^Written \d{4}-\d{2}-\d{2}, within the time searched\./u, row.why);
    assert.doesNotMatch(row.why, /meaning/u, row.why);
    assert.deepEqual(row.details.find(([term]) => term === 'Question read as'), ['Question read as', 'About a time span']);
    assert.equal(row.details.find(([term]) => term === 'Similarity in meaning'), undefined);
    assertReadableDetails(row);
  }

  // Chat: the answer points at notes and shows them, also when reopened.
  await go(page, 'Chat', 'Conversation');
  await page.getByLabel('Your question').fill('When is the meeting room booked?');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('.chat-assistant').length === 1);
  const fresh = await citedNotes(page);
  assert.ok(fresh.length > 0);
  await go(page, 'Home', 'Home');
  await go(page, 'Chat', 'Conversation');
  await page.waitForFunction(() => document.querySelectorAll('.chat-assistant').length === 1);
  assert.match(await page.locator('.chat-assistant').textContent(), /here are the notes that share words with your question/u);
  const reopened = await citedNotes(page);
  assert.ok(reopened.includes(MEETING_TITLE), reopened.join(' | '));
  assert.equal(reopened.length, fresh.length);

  // Merge the note of the meeting and the roses: the title says what it
  // counts and keeps its cut at a word.
  await go(page, 'Memories', 'Memories');
  // The three notes and the weekly summary.
  await page.waitForFunction(() => document.querySelectorAll('.item-list .item-row').length === 4);
  for (const name of [MEETING_TITLE, 'Water the roses on Sunday']) {
    await page.locator('.item-row', { hasText: name }).locator('input[type=checkbox]').check();
  }
  await page.getByRole('button', { name: 'Merge 2 selected' }).click();
  await page.getByRole('button', { name: 'Merge and remove these' }).click();
  await page.waitForURL(/\/item\//u);
  await page.getByRole('button', { name: 'Delete', exact: true }).waitFor();
  assert.match(await page.locator('h1').textContent(),
    /^(Book the meeting room for the Friday…|Water the roses on Sunday) \(merged from 2\)$/u);

  // The reopened answer still lists the merged-away notes, as deleted.
  await go(page, 'Chat', 'Conversation');
  await page.waitForFunction(() => document.querySelectorAll('.chat-assistant').length === 1);
  const afterMerge = await citedNotes(page);
  assert.ok(afterMerge.includes(`${MEETING_TITLE} (deleted since)`), afterMerge.join(' | '));
  assert.equal(await page.locator('.chat-assistant .deleted-note').count() >= 2, true);

  assert.deepEqual(errors, []);
  await page.close();
});

// The fake AI service: analyses every note as the garden bench (tags and a
// follow-up of its own), answers chat with a citation, embeds any text.
function startFakeAi() {
  return listenOnLoopback((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      const parsed = JSON.parse(body || '{}');
      let answer;
      if (request.url.endsWith('/embeddings')) {
        const input = Array.isArray(parsed.input) ? parsed.input : [parsed.input];
        answer = { data: input.map((text, index) => ({ index, embedding: [1, String(text).length % 5, 0.5] })) };
      } else {
        const content = parsed.response_format
          ? JSON.stringify({
            title: 'Garden bench', summary: 'A bench for the garden.', tags: ['life'], keywords: ['bench', 'garden'],
            follow_up: 'Call Anna about the garden',
          })
          : 'You plan a bench for the garden [1].';
        answer = { choices: [{ index: 0, message: { role: 'assistant', content } }] };
      }
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify(answer));
    });
  });
}

test('passages and kept notes with an AI service that tags and adds follow-ups', async () => {
  const ai = await startFakeAi();
  running.push(() => new Promise((resolve) => { ai.close(resolve); }));
  const { quelo, browser } = await start(fakeAiSettings(ai));
  const { page, errors } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');
  const note = 'We want to build a bench for the garden next spring. Oak would last longest.';
  await capture(page, note);

  // Once analysed (its title is the service's), the passage is the note's
  // own sentence: no tag, no follow-up, no title run into it, no repeat.
  let rows = [];
  for (let attempt = 0; attempt < 60 && rows[0]?.title !== 'Garden bench'; ++attempt) {
    if (attempt > 0) await page.waitForTimeout(250);
    await search(page, 'bench');
    rows = await resultRows(page);
  }
  assert.equal(rows[0]?.title, 'Garden bench', JSON.stringify(rows));
  assert.equal(rows[0].passage, note);
  assert.match(rows[0].why, /^Contains the word “bench”\./u);
  assertReadableDetails(rows[0]);

  // The answer's citation points at a note that the reopened thread shows.
  await go(page, 'Chat', 'Conversation');
  await page.getByLabel('Your question').fill('What do I plan for the garden?');
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.waitForFunction(() => document.querySelectorAll('.chat-assistant').length === 1);
  await go(page, 'Home', 'Home');
  await go(page, 'Chat', 'Conversation');
  await page.waitForFunction(() => document.querySelectorAll('.chat-assistant').length === 1);
  assert.deepEqual(await citedNotes(page), ['Garden bench']);

  assert.deepEqual(errors, []);
  await page.close();
});

