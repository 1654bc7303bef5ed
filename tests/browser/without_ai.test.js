// What a user without a working AI service meets, with the quelo program
// and quelo-devserver as child processes on 127.0.0.1 and the page in
// Debian's chromium: with the default settings (the account server's
// hosted service, which the dev server does not offer), with a fake AI
// service of the test that answers 503, and with one that never answers:
// - chat lists the notes that share words with the question (not the
//   newest ones) and says which notes it lists;
// - one fact in one wording, once per answer: the search answer and
//   "remember this" name an account server without an AI service as such;
// - a result holding every word of the question is a close match;
// - an edited memory keeps the reason a capture states, and offers no
//   retry that cannot work;
// - a weekly summary written from the template says so, and writing it
//   again replaces that week's summary.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { analysisLineOnceMatching, go, launchBrowser } from './lib/browser.js';
import { fakeAiSettings, listenOnLoopback, startQuelo } from './lib/programs.js';

let browser;

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
});

// Twelve notes, oldest first: the bike note is not among the eight newest,
// and the hut note holds "ridge", "trail" and "hut" apart.
const BIKE_NOTE = 'The bike lock code is 7391 and the bike is the green one by the gate.';
const HUT_NOTE = 'Hut on the ridge: the trail up starts behind the old bakery.';
const NOTES = [
  BIKE_NOTE,
  HUT_NOTE,
  'Water the roses on Sunday morning.',
  'Call the plumber about the kitchen tap.',
  'Dentist appointment on Tuesday at nine.',
  'Buy flour, eggs and butter for the cake.',
  'The printer needs a new blue cartridge.',
  'Anna recommended a novel over lunch.',
  'Pay the electricity bill before Friday.',
  'The train to Lyon leaves at half past seven.',
  'Pick up the dry cleaning on Thursday.',
  'Renew the library card at the front desk.',
];

// Stores the notes through the upload route, one after the other.
async function captureAll(quelo, notes) {
  const url = new URL(quelo.startUrl);
  const token = new URLSearchParams(url.hash.slice(1)).get('token');
  for (const note of notes) {
    const form = new FormData();
    form.append('content', note);
    const response = await fetch(new URL('/api/upload', url.origin), {
      method: 'POST', headers: { 'X-Quelo-Token': token }, body: form, signal: AbortSignal.timeout(30000),
    });
    assert.equal(response.status, 202, await response.text());
  }
}

async function openSignedIn(quelo, email) {
  await quelo.register({ email, userName: email.split('@')[0], password: 'garden path 42' });
  const { page, errors } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');
  return { page, errors };
}

// Sends a chat question; the answer's text and the texts of the memories
// it lists.
async function ask(page, question) {
  const count = await page.locator('.chat-assistant').count();
  await page.getByLabel('Your question').fill(question);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.waitForFunction((n) => document.querySelectorAll('.chat-assistant').length > n, count);
  const last = page.locator('.chat-assistant').last();
  return { text: await last.innerText(), listed: await last.locator('.chat-cited a').allTextContents() };
}

// Searches from the Search screen; the answer, the close-match line and
// the results' text.
async function search(page, question) {
  await go(page, 'Search', 'Search');
  await page.getByLabel('Question').fill(question);
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.locator('.answer').waitFor();
  const panel = page.locator('section[aria-labelledby=answer-heading]');
  return {
    answer: await page.locator('.answer').innerText(),
    closeLine: await panel.locator('p.meta').first().innerText(),
    results: await page.locator('section[aria-labelledby=results-heading]').innerText(),
  };
}

// The chat answers about the bike, and about words no note holds.
async function assertChatFindsByWords(page, lead) {
  await go(page, 'Chat', 'Conversation');
  const bike = await ask(page, 'Where is my bike?');
  assert.ok(bike.text.includes(`${lead}, so here are the notes that share words with your question.`), bike.text);
  assert.ok(bike.listed.some((title) => /bike/iu.test(title)), `the bike note is listed: ${bike.listed.join(' | ')}`);
  const none = await ask(page, 'zebra xylophone quantum');
  assert.ok(none.text.includes(
    `${lead}, and no note shares words with this question, so here are your newest notes.`), none.text);
  assert.ok(none.listed.length > 0);
}

// Writes the weekly summary `times` times; the note shown with the last one.
async function writeSummary(page, times) {
  await go(page, 'Digest', 'Weekly digest');
  let note = '';
  for (let i = 0; i < times; ++i) {
    const write = page.getByRole('button', { name: 'Write summary' });
    await write.click();
    await page.waitForFunction(() => {
      const button = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Write summary');
      return button && !button.disabled && document.querySelector('.digest-summary');
    }, undefined, { timeout: 60000 });
    note = (await page.locator('.template-note').count()) > 0 ? await page.locator('.template-note').innerText() : '';
  }
  return note;
}


test('without an AI service: chat finds by words, one wording once, close matches, reasons and one summary a week', async () => {
  // The default settings: the hosted service, which the dev server does not offer.
  const quelo = await startQuelo({});
  try {
    const { page, errors } = await openSignedIn(quelo, 'ada@example.org');
    await captureAll(quelo, NOTES);

    const lead = 'Your account server offers no AI service';
    await assertChatFindsByWords(page, lead);

    // "remember this" says the fact once, and that nothing was saved.
    const kept = await ask(page, 'remember this');
    assert.equal(kept.text.match(/offers no AI service/gu)?.length, 1, kept.text);
    assert.match(kept.text, /Nothing was saved\./u);

    // Search: the same fact, and the note holding every word is a close match.
    const found = await search(page, 'ridge trail hut');
    assert.equal(found.answer,
      'These memories match your question; your account server offers no AI service to write an answer.');
    assert.match(found.results, /ridge/iu);
    assert.equal(found.closeLine, 'A close match was found.');
    const loose = await search(page, 'ridge bakery zeppelin');
    assert.equal(loose.closeLine, 'No close match was found.');

    // A fresh capture and an edit saved from the page state the same
    // reason, and neither offers a retry.
    await go(page, 'Memories', 'Memories');
    const link = page.locator('.item-row', { hasText: 'plumber' }).locator('a.item-title');
    await link.waitFor();
    const address = new URL(await link.getAttribute('href'), page.url()).href;
    const reason = /^Not analysed yet · Your account server offers no AI service\.$/u;
    await analysisLineOnceMatching(page, address, reason);
    assert.equal(await page.getByRole('button', { name: 'Retry now' }).count(), 0);
    await page.getByRole('button', { name: 'Edit', exact: true }).click();
    await page.getByLabel('Content').fill('Call the plumber about the kitchen tap and the shower.');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.locator('.item-main .meta').waitFor();
    // The edit is indexed after the page has its answer; the program says
    // so once the outcome is stored.
    await quelo.app.waitFor(/^Capture re-indexing of \S+ failed/u, 30000);
    assert.match(await analysisLineOnceMatching(page, address, reason), reason);
    assert.doesNotMatch(await page.locator('main').innerText(), /returned no embeddings/u);
    assert.equal(await page.getByRole('button', { name: 'Retry now' }).count(), 0);

    // The weekly summary: the template says why, and writing it again
    // keeps one summary for the week.
    const note = await writeSummary(page, 2);
    assert.equal(note, 'Your account server offers no AI service, so this summary was written from a template.');
    await page.waitForFunction(() => document.querySelectorAll('.saved-summaries li').length >= 1);
    assert.equal(await page.locator('.saved-summaries li').count(), 1);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    assert.equal(await quelo.stop(), 0, 'quelo stops cleanly on SIGTERM');
  }
});

// A fake OpenAI-compatible service that answers every request with 503,
// or ('hanging') holds every request until it closes.
async function startFakeAi(mode) {
  const held = new Set();
  const server = await listenOnLoopback((request, response) => {
    request.resume();
    if (mode === 'hanging') {
      held.add(request.socket);
      return;
    }
    response.writeHead(503, { 'Content-Type': 'application/json' });
    response.end('{"error":{"message":"busy"}}');
  });
  return {
    settings: fakeAiSettings(server),
    close() {
      for (const socket of held) socket.destroy();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

test('with an AI service that answers 503: chat finds by words and a result holding every word is a close match', async () => {
  const ai = await startFakeAi('refusing');
  const quelo = await startQuelo({ settings: ai.settings });
  try {
    const { page, errors } = await openSignedIn(quelo, 'bea@example.org');
    await captureAll(quelo, NOTES);
    await assertChatFindsByWords(page, 'The AI service could not answer right now');
    const found = await search(page, 'ridge trail hut');
    assert.match(found.results, /ridge/iu);
    assert.equal(found.closeLine, 'A close match was found.');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    assert.equal(await quelo.stop(), 0, 'quelo stops cleanly on SIGTERM');
    await ai.close();
  }
});

test('with an AI service that never answers: the summary says it is the template, and one stays for the week', async () => {
  const ai = await startFakeAi('hanging');
  const quelo = await startQuelo({ settings: ai.settings });
  try {
    const { page, errors } = await openSignedIn(quelo, 'cai@example.org');
    await captureAll(quelo, NOTES.slice(0, 3));
    const note = await writeSummary(page, 3);
    assert.equal(note, 'The AI service did not answer, so this summary was written from a template.');
    await page.waitForFunction(() => document.querySelectorAll('.saved-summaries li').length >= 1);
    assert.equal(await page.locator('.saved-summaries li').count(), 1);
    // The chat, while the service is known not to answer, still finds by words.
    await go(page, 'Chat', 'Conversation');
    const bike = await ask(page, 'Where is my bike?');
    assert.ok(bike.text.includes(
      'The AI service could not answer right now, so here are the notes that share words with your question.'),
    bike.text);
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    assert.equal(await quelo.stop(), 0, 'quelo stops cleanly on SIGTERM');
    await ai.close();
  }
});
