// What a new user reads first, with the quelo program and quelo-devserver
// as child processes on 127.0.0.1 and the page in Debian's chromium:
// - the first screen says what to do first, and the screen after creating
//   an account starts at its top;
// - one fact in one wording: an account server without an AI service is
//   named as such in the chat, and a refusing service's status is said once;
// - titles that read: a note opening with a web address, a file of the
//   import folder (its name is the title, not part of its text), the
//   digest's theme (the week's most frequent tag) and its written summary;
// - the chat history keeps the memory an answer said it saved.

import assert from 'node:assert/strict';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { go, launchBrowser } from './lib/browser.js';
import { fakeAiSettings, listenOnLoopback, startQuelo } from './lib/programs.js';

let browser;
const running = [];

before(async () => {
  browser = await launchBrowser();
});

after(async () => {
  for (const close of running.reverse()) await close();
  await browser?.close();
});

async function start(settings) {
  const quelo = await startQuelo({ settings });
  running.push(async () => assert.equal(await quelo.stop(), 0, 'quelo stops cleanly on SIGTERM'));
  return quelo;
}

async function assertReadable(page, where) {
  const text = await page.locator('body').innerText();
  assert.doesNotMatch(text, /\bnull\b|\bundefined\b|\bNaN\b|\[object /u, `${where}: ${text}`);
}

async function capture(page, note) {
  await go(page, 'Capture', 'Capture');
  await page.getByLabel('Note').fill(note);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('.accepted .result.ok').waitFor();
}

async function ask(page, question) {
  const count = await page.locator('.chat-assistant').count();
  await page.getByLabel('Your question').fill(question);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.waitForFunction((n) => document.querySelectorAll('.chat-assistant').length > n, count);
  return page.locator('.chat-assistant').last().innerText();
}

// The titles of the Memories list, once `ready` holds for them.
async function titlesOnceReady(page, ready) {
  let titles = [];
  for (let attempt = 0; attempt < 100 && !ready(titles); ++attempt) {
    if (attempt > 0) await page.waitForTimeout(200);
    await go(page, 'Memories', 'Memories');
    await page.locator('.item-row a.item-title').first().waitFor();
    titles = await page.locator('.item-row a.item-title').allInnerTexts();
  }
  assert.ok(ready(titles), JSON.stringify(titles));
  return titles;
}

// Where the page stands: the document is what scrolls (the main element
// has no scrolling of its own), and the top bar is in view when its box is
// inside the window.
function whereThePageStands(page) {
  return page.evaluate(() => {
    const bar = document.querySelector('.app-header').getBoundingClientRect();
    return {
      h1: document.querySelector('h1')?.textContent,
      scrollY: window.scrollY,
      mainScrollTop: document.getElementById('main').scrollTop,
      topBarInView: bar.top >= 0 && bar.bottom <= window.innerHeight,
    };
  });
}

async function assertAtItsTop(page, heading, when) {
  const stands = await whereThePageStands(page);
  assert.deepEqual(stands, { h1: heading, scrollY: 0, mainScrollTop: 0, topBarInView: true },
    `${when}, the ${heading} screen starts at its top with the top bar in view`);
}

test('the first screen says what to do first', async () => {
  const quelo = await start({});
  const { page, errors } = await browser.openPage(quelo.startUrl, { width: 1000, height: 700 });
  await page.waitForSelector('form input[name=login]');
  const notice = await page.locator('main .notice').first().innerText();
  assert.doesNotMatch(notice, /Sign in to open/u);
  assert.match(notice, /^Welcome to Quelo\. To start, create an account below/u);
  assert.deepEqual(errors, []);
  await page.close();
});

// A narrow, low window (the navigation wraps into a tall top bar): while
// one screen gives way to the next the page stays taller than the window,
// so a scroll position kept from the registration form shows as a top bar
// cut off.
test('the screen after creating an account starts at its top, as does one opened from a scrolled screen', async () => {
  const quelo = await start({});
  const { page, errors } = await browser.openPage(quelo.startUrl, { width: 320, height: 300 });
  await page.waitForSelector('form input[name=login]');

  // Registering happens below the fold: the page scrolls down to it.
  await page.fill('input[name=email]', 'noa@example.org');
  await page.click('button:has-text("Send a code")');
  const [, code] = await quelo.devserver.waitFor(/Verification code for noa@example\.org: (\d{6})/u);
  await page.waitForSelector('input[name=code]', { state: 'visible' });
  await page.fill('input[name=code]', code);
  await page.fill('input[name=userName]', 'noa');
  await page.fill('input[autocomplete=new-password]', 'garden path 42');
  await page.locator('button:has-text("Create the account")').scrollIntoViewIfNeeded();
  assert.ok(await page.evaluate(() => window.scrollY) > 0, 'the form is below the fold');
  await page.click('button:has-text("Create the account")');
  await page.getByLabel('Note').waitFor();
  await assertAtItsTop(page, 'Capture', 'After creating an account');

  // A screen opened from a scrolled one starts at its top too (the link is
  // followed where it is: the click does not scroll the page first).
  await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
  assert.ok(await page.evaluate(() => window.scrollY) > 0, 'the Capture screen is scrolled');
  await page.getByRole('navigation').getByRole('link', { name: 'Settings', exact: true }).dispatchEvent('click');
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Settings');
  await assertAtItsTop(page, 'Settings', 'From a scrolled screen');
  assert.deepEqual(errors, []);
  await page.close();
});

test('an account server without an AI service is said so in the chat, in the words of the account screen', async () => {
  // The default settings: the hosted service, which the dev server does not offer.
  const quelo = await start({});
  await quelo.register({ email: 'ivo@example.org', userName: 'ivo', password: 'garden path 42' });
  const { page } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');
  await capture(page, 'Water the roses on Sunday morning');
  await go(page, 'Chat', 'Conversation');
  const answer = await ask(page, 'When do I water the roses?');
  assert.match(answer, /Your account server offers no AI service, so here are the notes that share words with your question\./u);
  assert.doesNotMatch(answer, /could not answer right now/u);
  const kept = await ask(page, 'remember this');
  // The fact once, in the answer's first sentence.
  assert.equal(kept.match(/offers no AI service/gu)?.length, 1, kept);
  await go(page, 'Account', 'Account');
  await page.locator('.ai-status[data-read]').waitFor();
  assert.equal(await page.locator('.ai-status').innerText(),
    'Set up through your account server, but your account server offers no AI service.');
  await page.close();
});

// An AI service of the test that answers 503 to everything.
test('a service answering 503 is said once: its own sentence, no lead that says the same', async () => {
  const ai = await listenOnLoopback((request, response) => {
    request.resume();
    request.on('end', () => {
      response.writeHead(503, { 'Content-Type': 'application/json' });
      response.end('{}');
    });
  });
  running.push(() => new Promise((resolve) => { ai.close(resolve); }));
  const quelo = await start(fakeAiSettings(ai));
  await quelo.register({ email: 'ana@example.org', userName: 'ana', password: 'garden path 42' });
  const { page } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');
  await capture(page, 'Call the plumber about the leak');
  let line = '';
  for (let attempt = 0; attempt < 100 && !/status 503/u.test(line); ++attempt) {
    if (attempt > 0) await page.waitForTimeout(200);
    await go(page, 'Memories', 'Memories');
    await page.locator('.item-row', { hasText: 'plumber' }).locator('a.item-title').click();
    await page.locator('.item-main .meta').waitFor();
    line = (await page.locator('.analysis-state').count()) > 0
      ? await page.locator('.analysis-state p').first().innerText() : '';
  }
  assert.equal(line, 'Not analysed yet · The AI service answered with status 503.');
  await go(page, 'Account', 'Account');
  await page.locator('.ai-status[data-read]').waitFor();
  assert.equal(await page.locator('.ai-status').innerText(),
    'Set up with your own address and key, but its last call failed: The AI service answered with status 503.');
  await page.close();
});

test('titles, the theme and the written summary read without an AI service', async () => {
  const folder = await mkdtemp(path.join(tmpdir(), 'quelo-import-'));
  running.push(() => rm(folder, { recursive: true, force: true }));
  await writeFile(path.join(folder, 'garden.txt'), 'Buy seeds for the tomatoes. Dig the bed by the fence.');
  const quelo = await start({ UseHostedService: false, ImportFolderPath: folder });
  await quelo.register({ email: 'eli@example.org', userName: 'eli', password: 'garden path 42' });
  const { page, errors } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');

  // A note that opens with an address keeps the address readable.
  await capture(page, 'https://example.com/garden/seeds');
  await capture(page, 'https://example.org/recipes/cake Grandma\'s apple cake');
  // The imported file is titled by its name; its text is its own.
  const titles = await titlesOnceReady(page, (shown) => shown.includes('garden') && shown.length >= 3);
  assert.ok(titles.includes('example.com/garden/seeds'), JSON.stringify(titles));
  assert.ok(titles.includes('Grandma\'s apple cake'), JSON.stringify(titles));
  assert.ok(!titles.some((title) => /^https?:\/\/|example$/u.test(title)), JSON.stringify(titles));
  await page.locator('.item-row a.item-title', { hasText: /^garden$/u }).click();
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'garden');
  const main = await page.locator('main').innerText();
  assert.match(main, /Buy seeds for the tomatoes\./u);
  assert.doesNotMatch(main, /garden\s+Buy seeds/u);

  // Four of the week's eight memories are ideas, one is full of work words:
  // the theme is the tag most memories hold.
  await capture(page, 'Project meeting with the client about the report deadline');
  await capture(page, 'An idea for the garden path');
  await capture(page, 'Maybe paint the fence blue');
  await capture(page, 'Plan a picnic by the lake');
  // Its title is cut with "…", and it is the last title of the summary.
  await capture(page, 'Think about a plan for the greenhouse shelves and the watering');
  await titlesOnceReady(page, (shown) => shown.some((title) => title.endsWith('…')) && shown.length >= 8);
  await go(page, 'Digest', 'Weekly digest');
  await page.locator('.digest-theme').waitFor();
  assert.match(await page.locator('.digest-theme').innerText(), /^idea · 4 memories this week are tagged “idea”\.$/u);
  await page.getByRole('button', { name: 'Write summary' }).click();
  await page.locator('.digest-summary').waitFor();
  const written = await page.locator('.digest-summary').innerText();
  assert.doesNotMatch(written, /…\./u);
  assert.doesNotMatch(written, /Theme:/u);
  assert.match(written, /greenhouse… Reviews done: none\. 4 memories this week are tagged “idea”\.$/u);
  await assertReadable(page, 'digest');
  assert.deepEqual(errors, []);
  await page.close();
});

// An AI service of the test: analyses, answers and picks out what to keep.
function startKeepingAi() {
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
          ? JSON.stringify({ save: true, content: 'The car is on level 3.', title: 'Parking', summary: 'Level 3.',
            tags: ['life'] })
          : 'In the station garage, level 3.';
        answer = { choices: [{ index: 0, message: { role: 'assistant', content } }] };
      }
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify(answer));
    });
  });
}

test('the chat history keeps the memory an answer said it saved', async () => {
  const ai = await startKeepingAi();
  running.push(() => new Promise((resolve) => { ai.close(resolve); }));
  const quelo = await start(fakeAiSettings(ai));
  await quelo.register({ email: 'uma@example.org', userName: 'uma', password: 'garden path 42' });
  const { page, errors } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');
  await go(page, 'Chat', 'Conversation');
  await ask(page, 'Where did I park?');
  await ask(page, 'remember this');
  const said = await page.locator('.chat-memory').innerText();
  assert.equal(said, 'Saved as a memory: The car is on level 3.');

  await page.reload({ waitUntil: 'load' });
  await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Conversation');
  await page.locator('.chat-assistant').nth(1).waitFor();
  assert.equal(await page.locator('.chat-memory').count(), 1);
  assert.equal(await page.locator('.chat-memory').innerText(), said);
  const href = await page.locator('.chat-memory a').getAttribute('href');
  assert.match(href, /^\/item\//u);
  await assertReadable(page, 'reopened chat');
  assert.deepEqual(errors, []);
  await page.close();
});
