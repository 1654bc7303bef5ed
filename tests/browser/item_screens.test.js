// The item, link, upload and search screens end to end: the quelo program
// and quelo-devserver (the development account server) as child processes
// on 127.0.0.1, the page in Debian's chromium. Register an account, then
// capture a note and an image, find both in the list, open one, edit it,
// link the two, search by a word and by "today", merge them, delete the
// result — at a narrow and a wide window.

import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { go, launchBrowser } from './lib/browser.js';
import { startQuelo } from './lib/programs.js';

// A 1×1 PNG.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

let quelo;
let browser;

before(async () => {
  quelo = await startQuelo();
  await quelo.register({ email: 'grace@example.org', userName: 'grace', password: 'garden path 42' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  const appExit = await quelo?.stop();
  assert.equal(appExit, 0, 'quelo stops cleanly on SIGTERM');
});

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
    const { page, errors } = await browser.openPage(quelo.startUrl, { width, height: 900 });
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
    // No labels are in use yet: nothing stands in for the missing list.
    await page.locator('#links-heading').waitFor();
    assert.doesNotMatch(await page.locator('main').textContent(), /null|undefined/u);
    await page.getByRole('button', { name: 'Edit', exact: true }).click();
    await page.getByLabel('Title').fill('Tomato plan');
    await page.getByLabel('Label', { exact: true }).fill('spring');
    await page.getByRole('button', { name: 'Save', exact: true }).click();
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Tomato plan');
    assert.match(await page.locator('.item-main').textContent(), /spring/u);

    // Link it to the image.
    await page.getByLabel('Find a memory').fill('garden');
    await page.getByRole('button', { name: 'Find', exact: true }).click();
    // The list holds the neighbours in time until the search answers, and
    // the answer replaces it (and the choice): choose once it is there.
    await page.getByText('1 memory to choose from.', { exact: true }).waitFor();
    assert.equal(await page.locator('select[required] option').count(), 2);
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
    // The image is fetched after the page shows it (an image without its
    // address yet counts as complete): wait until it has loaded.
    await page.waitForFunction(() => {
      const image = document.querySelector('img.item-image');
      return Boolean(image?.getAttribute('src')) && image.complete;
    });
    assert.equal(await page.locator('img.item-image').evaluate((img) => img.naturalWidth), 1);

    // Search by a word and by "today". A result shows its title, date,
    // passage and why it matched; its numbers and ids only under "Details".
    await go(page, 'Search', 'Search');
    assert.ok((await search(page, 'tomatoes')).includes('Tomato plan'));
    const row = page.locator('.result-row').first();
    const shown = await row.innerText();
    assert.doesNotMatch(shown, /Score|score|\b[0-9a-f]{32}\b|Matched passage|mode:/u, shown);
    assert.match(shown, /Contains the word “tomatoes”|in meaning to your question/u);
    await row.locator('summary', { hasText: 'Details' }).click();
    assert.match(await row.locator('.result-details').innerText(), /Found by\s+its words/u);
    // Analysis runs in the background after the upload's answer: the
    // image may still be in it (slow under the sanitizers), so ask again
    // until it has settled.
    let today = [];
    for (let attempt = 0; attempt < 40 && today.length !== 2; ++attempt) {
      if (attempt > 0) await page.waitForTimeout(250);
      today = await search(page, 'today');
    }
    assert.equal(today.length, 2, today.join(' | '));

    // Merge the two.
    await go(page, 'Memories', 'Memories');
    await page.waitForFunction(() => document.querySelectorAll('.item-list .item-row').length === 2);
    for (const box of await page.locator('.item-list input[type=checkbox]').all()) await box.check();
    // Merging asks first, naming the memories it replaces.
    await page.getByRole('button', { name: 'Merge 2 selected' }).click();
    await page.locator('.merge-names li').first().waitFor();
    const names = await page.locator('.merge-names li').allTextContents();
    assert.deepEqual([...names].sort(), ['Photo of the garden bed', 'Tomato plan']);
    await page.getByRole('button', { name: 'Keep them' }).click();
    assert.equal(await page.locator('.merge-names').isVisible(), false);
    await page.getByRole('button', { name: 'Merge 2 selected' }).click();
    await page.getByRole('button', { name: 'Merge and remove these' }).click();
    await page.waitForURL(/\/item\//u);
    await page.getByRole('button', { name: 'Delete', exact: true }).waitFor();

    // Delete the merged memory: the list is empty.
    await page.getByRole('button', { name: 'Delete', exact: true }).click();
    await page.getByRole('button', { name: 'Delete for good' }).click();
    await page.waitForFunction(() => document.querySelector('h1')?.textContent === 'Memories');
    await page.getByText('No memories match.').waitFor();

    const layout = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(layout <= width, `page is ${layout} px wide`);
    assert.deepEqual(errors, []);
    await page.close();
  });
}
