// Static checks of the web application's files: nothing the page's content
// security policy would block (inline scripts, styles or handlers, eval),
// no HTML built from strings, no network resources, and every file a page
// or module refers to exists.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const APP = fileURLToPath(new URL('../../web/app/', import.meta.url));

function listFiles(dir) {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const full = path.join(dir, entry.name);
    return entry.isDirectory() ? listFiles(full) : [full];
  });
}

const files = listFiles(APP).map((full) => ({
  full,
  name: path.relative(APP, full),
  ext: path.extname(full),
  text: readFileSync(full, 'utf8'),
}));

function findAll(pattern, exts) {
  return files.filter((file) => exts.includes(file.ext))
    .flatMap((file) => [...file.text.matchAll(pattern)].map((match) => `${file.name}: ${match[0]}`));
}

test('no construct that the content security policy blocks or that injects HTML', () => {
  const html = ['.html'];
  const scripts = ['.js'];
  const problems = [
    ...findAll(/<script(?![^>]*\bsrc=)[^>]*>/giu, html),
    ...findAll(/<style\b/giu, html),
    ...findAll(/\sstyle\s*=/giu, html),
    ...findAll(/\son[a-z]+\s*=/giu, html),
    ...findAll(/javascript:/giu, [...html, ...scripts]),
    ...findAll(/\b(?:innerHTML|outerHTML|insertAdjacentHTML|document\.write)\b/gu, scripts),
    ...findAll(/\beval\s*\(|new\s+Function\s*\(|setTimeout\s*\(\s*['"`]/gu, scripts),
    ...findAll(/\.style\b|setAttribute\(\s*['"](?:style|on[a-z]+)['"]/gu, scripts),
  ];
  assert.deepEqual(problems, []);
});

test('nothing is loaded from the network', () => {
  const problems = findAll(/(?:https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}[^\s'"`)]*/giu, ['.html', '.css', '.js'])
    .filter((hit) => !hit.includes('www.w3.org/2000/svg'));
  assert.deepEqual(problems, []);
});

test('every referenced file exists', () => {
  const missing = [];
  for (const file of files) {
    const refs = [];
    if (file.ext === '.html') {
      for (const match of file.text.matchAll(/\b(?:src|href)="([^"#?]+)"/gu)) {
        if (match[1].startsWith('/') && /\.[a-z0-9]+$/iu.test(match[1])) refs.push(path.join(APP, match[1]));
      }
    }
    if (file.ext === '.js') {
      for (const match of file.text.matchAll(/\bfrom\s+'([^']+)'|import\(\s*'([^']+)'\s*\)/gu)) {
        const target = match[1] ?? match[2];
        refs.push(target.startsWith('/') ? path.join(APP, target) : path.resolve(path.dirname(file.full), target));
      }
    }
    for (const ref of refs) if (!existsSync(ref)) missing.push(`${file.name} -> ${path.relative(APP, ref)}`);
  }
  assert.deepEqual(missing, []);
});

test('the page loads its scripts and styles by absolute paths', () => {
  // Relative paths would break on page routes such as /item/<id>.
  const index = files.find((file) => file.name === 'index.html').text;
  const refs = [...index.matchAll(/\b(?:src|href)="([^"]+)"/gu)].map((match) => match[1]).filter((ref) => !ref.startsWith('#'));
  assert.ok(refs.length >= 3);
  assert.deepEqual(refs.filter((ref) => !ref.startsWith('/')), []);
});

// scripts/setup installs Debian 12's Node.js (18) where npm is missing: the
// pinned playwright-core must declare that it runs there.
test('the pinned playwright-core runs on the Node.js that setup installs', () => {
  const root = fileURLToPath(new URL('../../', import.meta.url));
  const pinned = JSON.parse(readFileSync(path.join(root, 'package.json'), 'utf8')).devDependencies['playwright-core'];
  assert.match(pinned, /^\d+\.\d+\.\d+$/u, 'an exact version');
  const lock = JSON.parse(readFileSync(path.join(root, 'package-lock.json'), 'utf8'));
  const locked = lock.packages['node_modules/playwright-core'];
  assert.equal(locked.version, pinned);
  const [, floor] = (locked.engines?.node ?? '').match(/^>=\s*(\d+)/u) ?? [];
  assert.ok(floor !== undefined && Number(floor) <= 18, `declares node ${locked.engines?.node}`);
});
