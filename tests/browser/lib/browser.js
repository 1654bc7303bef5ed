// Launches Debian's chromium for browser tests through playwright-core.
// No browser is downloaded: the executable is the system's /usr/bin/chromium,
// started headless with a fresh profile directory (--user-data-dir, given to
// playwright as the persistent context's directory) that close() removes.
//
//   import { launchBrowser } from '../lib/browser.js';
//   const browser = await launchBrowser();
//   const { page, errors } = await browser.openPage('http://127.0.0.1:5174/', { width: 360 });
//   ...
//   await browser.close();

import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

export const CHROMIUM_PATH = process.env.QUELO_CHROMIUM || '/usr/bin/chromium';

export const CHROMIUM_FLAGS = Object.freeze([
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
]);

// Starts chromium with its own temporary profile. The result holds the
// playwright context, openPage() and close().
export async function launchBrowser({ timeoutMs = 30000 } = {}) {
  const profile = await mkdtemp(path.join(tmpdir(), 'quelo-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(profile, {
      executablePath: CHROMIUM_PATH,
      headless: true,
      timeout: timeoutMs,
      args: [...CHROMIUM_FLAGS],
      viewport: { width: 1280, height: 800 },
    });
  } catch (error) {
    await rm(profile, { recursive: true, force: true });
    throw error;
  }
  return {
    context,
    profile,
    // Opens a page of the given size and collects what it reports: console
    // errors, uncaught exceptions and failed requests (in `errors`).
    async openPage(url, { width = 1280, height = 800 } = {}) {
      const page = await context.newPage();
      await page.setViewportSize({ width, height });
      const errors = [];
      page.on('console', (message) => {
        if (message.type() === 'error') errors.push(`console: ${message.text()}`);
      });
      page.on('pageerror', (error) => errors.push(`exception: ${error.message}`));
      page.on('requestfailed', (request) =>
        errors.push(`request failed: ${request.url()} ${request.failure()?.errorText ?? ''}`));
      if (url) await page.goto(url, { waitUntil: 'load' });
      return { page, errors };
    },
    async close() {
      try {
        await context.close();
      } finally {
        await rm(profile, { recursive: true, force: true });
      }
    },
  };
}

// Opens a screen through the navigation and waits for its heading.
export async function go(page, navName, heading) {
  await page.getByRole('navigation').getByRole('link', { name: navName, exact: true }).click();
  await page.waitForFunction((text) => document.querySelector('h1')?.textContent === text, heading);
}

// Opens a memory's page again and again (it reads the item as it opens)
// until its analysis line matches `re`; the line's text. Fails after 120
// tries.
export async function analysisLineOnceMatching(page, address, re) {
  let text = '';
  for (let attempt = 0; attempt < 120 && !re.test(text); ++attempt) {
    if (attempt > 0) await page.waitForTimeout(250);
    await page.goto(address, { waitUntil: 'load' });
    await page.locator('.item-main .meta').waitFor();
    text = (await page.locator('.analysis-state').count()) > 0
      ? await page.locator('.analysis-state p').first().innerText() : '';
  }
  if (!re.test(text)) throw new Error(`The analysis line ${JSON.stringify(text)} does not match ${re}`);
  return text;
}
