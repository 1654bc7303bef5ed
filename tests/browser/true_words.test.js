// Words that are true, read off the screens after their actions, with the
// quelo program and quelo-devserver as child processes on 127.0.0.1 and the
// page in Debian's chromium:
// - without an AI service: "remember this" says that nothing was saved and
//   why; the digest says "mostly" only when the theme runs through most of
//   the week and counts the same before and after "Write summary"; a
//   weekly summary and a merge are labelled as such; the Account screen
//   shows the data folder and no internal id;
// - with a fake AI service of the test that answers 500, then not at all,
//   then well: each item shows the reason of its own last attempt, and
//   says "Analysed" only once the service has analysed it;
// - without an account server: the first screen says that none is set and
//   points to the box that sets one, with no button that cannot work.

import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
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

// What the user reads: no stand-ins for missing values.
async function assertReadable(page, where) {
  const text = await page.locator('body').innerText();
  assert.doesNotMatch(text, /\bnull\b|\bundefined\b|\bNaN\b|\[object /u, `${where}: ${text}`);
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

async function ask(page, question) {
  const before = await page.locator('.chat-assistant').count();
  await page.getByLabel('Your question').fill(question);
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  await page.waitForFunction((count) => document.querySelectorAll('.chat-assistant').length > count, before);
  return page.locator('.chat-assistant').last().innerText();
}

// The address of a memory's page, found by a word of its text in the list.
async function itemAddress(page, word) {
  await go(page, 'Memories', 'Memories');
  const link = page.locator('.item-row', { hasText: word }).locator('a.item-title');
  await link.waitFor();
  return new URL(await link.getAttribute('href'), page.url()).href;
}


test('without an AI service: what "remember this", the digest, the labels and the account screen say', async () => {
  const quelo = await startQuelo({ settings: { UseHostedService: false } });
  try {
    await quelo.register({ email: 'ada@example.org', userName: 'ada', password: 'garden path 42' });
    const { page, errors } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');
    // One memory full of work words among four.
    await capture(page, 'Project meeting with the client about the report deadline');
    await capture(page, 'Water the roses on Sunday');
    await capture(page, 'Call Anna about the garden bench');
    await capture(page, 'Buy flour and eggs for the cake');

    // "remember this" stores nothing without a service, and says so (the
    // answer's first sentence has said that no service is set up).
    await go(page, 'Chat', 'Conversation');
    await ask(page, 'When is the meeting?');
    const answer = await ask(page, 'remember this');
    assert.match(answer, /^No AI service is set up, .*\n\nNothing was saved\.$/mu);
    assert.equal(answer.match(/No AI service is set up/gu)?.length, 1, answer);
    assert.equal(await page.locator('.chat-memory').count(), 0);
    await assertReadable(page, 'chat');

    // The digest: not "mostly about work" for one work memory of four (the
    // theme is the tag most of them hold); the
    // written summary and the counts beside it agree, also afterwards.
    await go(page, 'Digest', 'Weekly digest');
    await page.locator('.digest-theme').waitFor();
    assert.equal(await page.locator('.digest-theme').innerText(), 'life · Most memories this week are tagged “life”.');
    await page.getByRole('button', { name: 'Write summary' }).click();
    await page.locator('.digest-summary').waitFor();
    await page.waitForFunction(() => document.querySelectorAll('.saved-summaries li').length === 1);
    const written = await page.locator('.digest-summary').innerText();
    const [, characters] = written.match(/This week you kept 4 memories \((\d+) characters\)/u) ?? [];
    assert.ok(characters, written);
    assert.match(await page.locator('.digest-theme + p').innerText(),
      new RegExp(`^This week: 4 memories with ${characters} characters,`, 'u'));
    assert.equal(await fact(page, 'Memories'), '4');
    assert.equal(await fact(page, 'Characters'), characters);
    await assertReadable(page, 'digest');

    // The stored summary says what it is.
    await page.locator('.saved-summaries a').first().click();
    await page.locator('.item-main .meta').waitFor();
    assert.equal(await fact(page, 'Source'), 'weekly summary');

    // So does a merge.
    await go(page, 'Memories', 'Memories');
    for (const word of ['roses', 'bench']) {
      await page.locator('.item-row', { hasText: word }).getByRole('checkbox').check();
    }
    await page.getByRole('button', { name: 'Merge 2 selected' }).click();
    await page.getByRole('button', { name: 'Merge and remove these' }).click();
    await page.locator('.item-main .meta').waitFor();
    assert.equal(await fact(page, 'Source'), 'merged');
    await assertReadable(page, 'merged memory');

    // The Account screen: the data folder (where settings.json is), no
    // internal id.
    await go(page, 'Account', 'Account');
    await page.locator('.data-folder').waitFor();
    assert.match(await page.locator('.data-folder').innerText(), new RegExp(`^${quelo.data.replace(/[.*+?^${}()|[\]\\]/gu, '\\$&')} `, 'u'));
    assert.equal(await fact(page, 'User id'), null);
    assert.equal(await fact(page, 'E-mail'), 'ada@example.org');
    await assertReadable(page, 'account');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    assert.equal(await quelo.stop(), 0, 'quelo stops cleanly on SIGTERM');
  }
});

// A fake OpenAI-compatible service whose behaviour the test switches:
// 'refusing' answers 500, 'gone' drops every connection, 'working' answers.
function startFakeAi(state) {
  return listenOnLoopback((request, response) => {
    let body = '';
    request.on('data', (chunk) => { body += chunk; });
    request.on('end', () => {
      if (state.mode === 'gone') {
        request.socket.destroy();
        return;
      }
      if (state.mode === 'refusing') {
        response.writeHead(500, { 'Content-Type': 'application/json' });
        response.end('{}');
        return;
      }
      const parsed = JSON.parse(body || '{}');
      const answer = request.url.endsWith('/embeddings')
        ? { data: (Array.isArray(parsed.input) ? parsed.input : [parsed.input])
          .map((text, index) => ({ index, embedding: [1, String(text).length % 7, 0.5] })) }
        : { choices: [{ index: 0, message: { role: 'assistant',
          content: JSON.stringify({ title: 'Roses on Sunday', summary: 'Water them in the morning.', tags: ['life'] }) } }] };
      response.writeHead(200, { 'Content-Type': 'application/json' });
      response.end(JSON.stringify(answer));
    });
  });
}

test('each memory says why its own analysis failed, and "Analysed" only once the service analysed it', async () => {
  const state = { mode: 'refusing' };
  const ai = await startFakeAi(state);
  const quelo = await startQuelo({ settings: fakeAiSettings(ai) });
  try {
    await quelo.register({ email: 'bo@example.org', userName: 'bo', password: 'garden path 42' });
    const { page } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');

    await capture(page, 'Water the roses on Sunday');
    const roses = await itemAddress(page, 'roses');
    const refused = /^Not analysed yet · The AI service answered with status 500\.$/u;
    await analysisLineOnceMatching(page, roses, refused);
    // The local analysis is not called "Analysed" below either.
    assert.equal(await fact(page, 'Analysis'), 'Not analysed yet');

    // The service goes away: a new memory says so, within the same visit,
    // and the first keeps the reason of its own attempt.
    state.mode = 'gone';
    await capture(page, 'Call the plumber about the leak');
    const plumber = await itemAddress(page, 'plumber');
    await analysisLineOnceMatching(page, plumber, /^Not analysed yet · The AI service could not be reached/u);
    await analysisLineOnceMatching(page, roses, refused);

    // The service answers again: "Retry now" has it analyse the memory (not
    // only index it), and only then does the memory say "Analysed".
    state.mode = 'working';
    await page.getByRole('button', { name: 'Retry now' }).click();
    await page.locator('.analysis-state .result.ok').waitFor();
    // Until its indexing is done it says that it waits for the service.
    let analysis = '';
    for (let attempt = 0; attempt < 120 && !/^Analysed/u.test(analysis); ++attempt) {
      if (attempt > 0) await page.waitForTimeout(250);
      await page.goto(roses, { waitUntil: 'load' });
      await page.locator('.item-main .meta').waitFor();
      analysis = await fact(page, 'Analysis');
      if (!/^Analysed/u.test(analysis)) {
        assert.match(await page.locator('.analysis-state p').first().innerText(),
          /^Not analysed yet · (The AI service .+|Waiting for the AI service\.)$/u);
      }
    }
    assert.match(analysis, /^Analysed/u);
    assert.equal(await page.locator('h1').innerText(), 'Roses on Sunday');
    assert.equal(await page.locator('.analysis-state').count(), 0);
    await assertReadable(page, 'analysed memory');
    await page.close();
  } catch (error) {
    // What the program did, for the report.
    const log = await readFile(path.join(quelo.data, 'quelo.log'), 'utf8').catch(() => '');
    console.log(log.split('\n').slice(-80).join('\n'));
    throw error;
  } finally {
    state.mode = 'working';
    assert.equal(await quelo.stop(), 0, 'quelo stops cleanly on SIGTERM');
    ai.close();
  }
});

test('without an account server, the first screen tells one story: none is set, the box below sets one', async () => {
  const quelo = await startQuelo({ settings: { ServerUrl: '', UseHostedService: false } });
  try {
    const { page, errors } = await browser.openPage(quelo.startUrl, { width: 1280, height: 900 });
    await page.locator('.no-codes').waitFor();
    const welcome = await page.locator('main .notice').first().innerText();
    assert.equal(welcome, 'Welcome to Quelo. No account server is set yet: enter its address under “Account server” ' +
      'below; then create an account (new here) or sign in, and capture your first memory.');
    const notice = await page.locator('.no-codes').innerText();
    assert.equal(notice,
      'No account server is set, so no account can be created yet. Enter its address under “Account server” below.');
    // No button that cannot work, and no restart asked for: the box below
    // takes an address at once.
    assert.equal(await page.getByRole('button', { name: 'Send a code' }).count(), 0);
    const main = await page.locator('main').innerText();
    assert.doesNotMatch(main, /cannot send verification codes|start Quelo again|create an account below/u);
    await page.getByRole('heading', { name: 'Account server' }).waitFor();
    assert.equal(await page.getByRole('button', { name: 'Use this server' }).count(), 1);
    await assertReadable(page, 'account without a server');
    assert.deepEqual(errors, []);
    await page.close();
  } finally {
    assert.equal(await quelo.stop(), 0, 'quelo stops cleanly on SIGTERM');
  }
});
