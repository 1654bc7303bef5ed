// The item, link, upload and search screens end to end: the local API and
// the page served by quelo-routes-page-host (one account signed in, a
// temporary data directory), the page in Debian's chromium. Capture a note
// and an image, find both in the list, open one, edit it, link the two,
// search by a word and by "today", merge them, delete the result.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { launchBrowser } from './lib/browser.js';

const BUILD = process.env.QUELO_BUILD_DIR || path.resolve('../../build');
// A 1×1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

let work;
let host;
let exited;
let startUrl;
let browser;

before(async () => {
  work = await mkdtemp(path.join(tmpdir(), 'quelo-screens-'));
  host = spawn(path.join(BUILD, 'tests/api_routes/quelo-routes-page-host'), ['--data-dir', path.join(work, 'data')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  exited = new Promise((resolve) => host.on('exit', resolve));
  startUrl = await new Promise((resolve, reject) => {
    let seen = '';
    const timer = setTimeout(() => reject(new Error('the host printed no address')), 20000);
    host.stdout.setEncoding('utf8');
    host.stdout.on('data', (chunk) => {
      seen += chunk;
      const match = seen.match(/^(http:\/\/127\.0\.0\.1:\d+\/index\.html\?token=[0-9a-f]{64})$/mu);
      if (match) {
        clearTimeout(timer);
        resolve(match[1]);
      }
    });
    host.on('exit', () => reject(new Error('the host exited')));
  });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  if (host && host.exitCode === null) host.kill('SIGTERM');
  await exited;
  if (work) await rm(work, { recursive: true, force: true });
});

function unexpected(errors) {
  return errors.filter((text) => !/status of 40[04]/u.test(text));
}

async function go(page, navName, heading) {
  await page.getByRole('navigation').getByRole('link', { name: navName, exact: true }).click();
  await page.waitForFunction((text) => document.querySelector('h1')?.textContent === text, heading);
}

async function capture(page, { note, file }) {
  await page.getByLabel('Note').fill(note);
  if (file) await page.getByLabel('Image').setInputFiles(file);
  await page.getByRole('button', { name: 'Save', exact: true }).click();
  await page.locator('.accepted .result.ok').waitFor();
  assert.match(await page.locator('.accepted').textContent(), /Saved/u);
}

async function search(page, question) {
  await page.getByLabel('Question').fill(question);
  await page.getByRole('button', { name: 'Search', exact: true }).click();
  await page.locator('#results-heading').waitFor();
  return page.locator('.result-list .item-title').allTextContents();
}

for (const width of [360, 1280]) {
  test(`capture, list, edit, link, search, merge and delete at ${width} px`, async () => {
    const { page, errors } = await browser.openPage(startUrl, { width, height: 900 });
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Capture');

    // Capture a note and an image.
    await capture(page, { note: 'Plant the tomatoes by the south fence' });
    await capture(page, {
      note: 'Photo of the garden bed',
      file: { name: 'garden.png', mimeType: 'image/png', buffer: PNG },
    });

    // Both are in the list.
    await go(page, 'Memories', 'Memories');
    await page.waitForFunction(() => document.querySelectorAll('.item-list .item-row').length === 2);
    const excerpts = await page.locator('.item-list .excerpt').allTextContents();
    assert.ok(excerpts.some((text) => text.includes('tomatoes')), excerpts.join(' | '));
    assert.ok(excerpts.some((text) => text.includes('garden bed')), excerpts.join(' | '));

    // Open the note and edit it.
    await page.locator('.item-row', { hasText: 'tomatoes' }).locator('a.item-title').click();
    await page.getByRole('button', { name: 'Edit', exact: true }).click();
    await page.getByLabel('Title').fill('Tomato plan');
    await page.getByLabel('Label', { exact: true }).fill('spring');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Tomato plan');
    assert.match(await page.locator('.item-main').textContent(), /spring/u);

    // Link it to the image.
    await page.getByLabel('Find a memory').fill('garden');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    await page.waitForFunction(() => document.querySelectorAll('select[required] option').length === 2);
    await page.getByLabel('Link to').selectOption({ index: 1 });
    await page.getByLabel('Link type').selectOption('supports');
    await page.getByLabel('Label A').fill('garden');
    await page.getByRole('button', { name: 'Add the link' }).click();
    await page.locator('.link-row').waitFor();
    assert.match(await page.locator('.link-row').textContent(), /Links to · supports · garden/u);

    // The image's page shows the link from the other side, and its image.
    await page.locator('.link-row a').click();
    await page.locator('.link-row').waitFor();
    assert.match(await page.locator('.link-row').textContent(), /Linked from · supports/u);
    await page.locator('img.item-image').waitFor();
    assert.ok(await page.locator('img.item-image').evaluate((img) => img.complete && img.naturalWidth === 1));

    // Search by a word and by "today".
    await go(page, 'Search', 'Search');
    assert.ok((await search(page, 'tomatoes')).includes('Tomato plan'));
    const today = await search(page, 'today');
    assert.equal(today.length, 2, today.join(' | '));

    // Merge the two.
    await go(page, 'Memories', 'Memories');
    await page.waitForFunction(() => document.querySelectorAll('.item-list .item-row').length === 2);
    for (const box of await page.locator('.item-list input[type=checkbox]').all()) await box.check();
    await page.getByRole('button', { name: 'Merge 2 selected' }).click();
    await page.waitForURL(/\/item\//u);
    await page.getByRole('button', { name: 'Delete', exact: true }).waitFor();

    // Delete the merged memory: the list is empty.
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByRole('button', { name: 'Delete for good' }).click();
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Memories');
    await page.getByText('No memories match.').waitFor();

    const layout = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(layout <= width, `page is ${layout} px wide`);
    assert.deepEqual(unexpected(errors), []);
    await page.close();
  });
}
