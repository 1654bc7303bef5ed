// Logic of the web application that runs without a browser: the input
// checks made before sending, error texts of refused calls, pushes from the
// host and route matching.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { buildUrl, errorMessage } from '../../web/app/js/api.js';
import { LIMITS } from '../../web/app/js/constants.js';
import {
  checkCapture, checkItemEdit, checkLink, checkSearch, isSafeLabel, itemEditBody, localDayToUtc,
  mergeProblem, splitList,
} from '../../web/app/js/validate.js';

const MiB = 1024 * 1024;
const emoji = '\u{1F600}'; // two UTF-16 code units

describe('labels', () => {
  const cases = [
    ['', true],
    [' \n ', true], // blank, even with a line break, is safe
    ['a'.repeat(80), true],
    ['a'.repeat(81), false],
    [emoji.repeat(40), true], // 80 units
    [`${emoji.repeat(40)}a`, false], // 81 units
    ['work\nhome', false],
    ['a<b', false],
    ['Tom & Jerry', false],
    ["it's", false],
    ['say "hi"', false],
    ['tab\there', false],
    ['next\u0085line', false],
    ['café ☕ 東京', true],
  ];
  for (const [text, safe] of cases) {
    test(`${JSON.stringify(text)} is ${safe ? 'safe' : 'refused'}`, () => assert.equal(isSafeLabel(text), safe));
  }
});

describe('item edit', () => {
  const valid = { title: 'A title', summary: '', content: '', tags: '', keywords: '', label: '', followUp: '' };
  const problemsOf = (changes) => checkItemEdit({ ...valid, ...changes });

  test('a valid edit has no problems', () => assert.deepEqual(problemsOf({}), []));

  const refused = [
    ['blank title', { title: '   ' }, /title is required/],
    ['title of 121 units', { title: 'x'.repeat(121) }, /at most 120/],
    ['title of 61 emoji (122 units)', { title: emoji.repeat(61) }, /at most 120/],
    ['summary of 1001', { summary: 's'.repeat(1001) }, /at most 1000/],
    ['nine tags', { tags: 'a,b,c,d,e,f,g,h,i' }, /At most 8 tags/],
    ['21 keywords', { keywords: Array.from({ length: 21 }, (_, i) => `k${i}`).join(',') }, /At most 20 keywords/],
    ['label with <', { label: 'a<b' }, /must not contain/],
    ['label of 81', { label: 'l'.repeat(81) }, /at most 80/],
  ];
  for (const [name, changes, pattern] of refused) {
    test(`refuses ${name}`, () => {
      const problems = problemsOf(changes);
      assert.equal(problems.length, 1, problems.join('; '));
      assert.match(problems[0], pattern);
    });
  }

  const accepted = [
    ['title of 120 with spaces around', { title: `  ${'x'.repeat(120)}  ` }],
    ['title of 60 emoji (120 units)', { title: emoji.repeat(60) }],
    ['summary of 1000', { summary: 's'.repeat(1000) }],
    ['eight tags with empty entries', { tags: 'a, b,,c,d,e,f,g,h,' }],
  ];
  for (const [name, changes] of accepted) {
    test(`accepts ${name}`, () => assert.deepEqual(problemsOf(changes), []));
  }

  test('the body carries all seven members, trimmed, with lists split', () => {
    assert.deepEqual(itemEditBody({
      title: ' T ', summary: ' S ', content: ' C\n', tags: 'a, b ,\n c,', keywords: '', label: ' l ', followUp: ' ',
    }), { title: 'T', summary: 'S', content: 'C', tags: ['a', 'b', 'c'], keywords: [], label: 'l', followUp: '' });
    assert.deepEqual(splitList(null), []);
  });
});

describe('links', () => {
  const link = { toId: 'b', linkType: 'related', labelA: '', labelB: '' };
  const cases = [
    ['a valid link', {}, 0],
    ['no target', { toId: ' ' }, 1],
    ['a link to itself', { toId: 'a' }, 1],
    ['a type in other letter case', { linkType: 'Related' }, 1],
    ['an unknown type', { linkType: 'parent' }, 1],
    ['label A of 81', { labelA: 'x'.repeat(81) }, 1],
    ['label B with &', { labelB: 'a&b' }, 1],
  ];
  for (const [name, changes, count] of cases) {
    test(name, () => assert.equal(checkLink({ ...link, ...changes }, 'a').length, count));
  }
});

describe('capture', () => {
  const file = (size, type = 'image/png') => ({ size, type, name: 'x.png' });
  const cases = [
    ['text only', 'note', null, 0],
    ['white space and no file', ' \n\t', null, 1],
    ['an image of exactly 12 MiB', '', file(12 * MiB), 0],
    ['an image of 12 MiB and one byte', '', file(12 * MiB + 1), 1],
    ['an unsupported type', '', file(10, 'application/pdf'), 1],
    ['a type in capitals', '', file(10, 'IMAGE/JPEG'), 0],
    ['a file without a type (left to the server)', '', file(10, ''), 0],
  ];
  for (const [name, text, picked, count] of cases) {
    test(name, () => assert.equal(checkCapture(text, picked).length, count));
  }
  test('the size limit is 12 MiB', () => assert.equal(LIMITS.uploadBytes, 12 * MiB));
});

describe('search', () => {
  const cases = [
    ['question', '5', 0],
    ['question', '1', 0],
    ['question', '10', 0],
    ['question', '0', 1],
    ['question', '11', 1],
    ['question', '3.5', 1],
    ['question', '', 1],
    ['question', 'five', 1],
    ['  ', '5', 1],
  ];
  for (const [query, limit, count] of cases) {
    test(`query ${JSON.stringify(query)}, limit ${JSON.stringify(limit)}`,
      () => assert.equal(checkSearch(query, limit).length, count));
  }

  test('days become the UTC instants of local midnights', () => {
    // The test runs with TZ=America/New_York; 10 March 2024 is the day
    // daylight-saving time starts there (23 hours long).
    assert.equal(localDayToUtc('2024-03-10'), '2024-03-10T05:00:00.000Z');
    assert.equal(localDayToUtc('2024-03-10', true), '2024-03-11T04:00:00.000Z');
    assert.equal(localDayToUtc('2024-12-31', true), '2025-01-01T05:00:00.000Z');
    assert.equal(localDayToUtc(''), null);
    assert.equal(localDayToUtc('10/03/2024'), null);
  });
});

test('merge accepts 2 to 5 items', () => {
  assert.deepEqual([0, 1, 2, 5, 6].map((count) => mergeProblem(count) === null), [false, false, true, true, false]);
});

describe('refused calls', () => {
  const cases = [
    [{ error: 'Item not found.' }, 'Item not found.'],
    [{ message: 'The code is wrong.', ok: false }, 'The code is wrong.'], // code answers carry message
    [{ error: null, state: null, ok: false, message: 'x' }, 'x'],
    [{ error: '  ' }, 'The request failed (500 Internal Server Error).'],
    [null, 'The request failed (500 Internal Server Error).'],
    [['not', 'an', 'object'], 'The request failed (500 Internal Server Error).'],
  ];
  for (const [body, expected] of cases) {
    test(JSON.stringify(body), () => assert.equal(errorMessage(500, body, 'Internal Server Error'), expected));
  }

  test('query parameters: empty ones are left out, values are encoded', () => {
    assert.equal(buildUrl('/api/items', { filterA: 'a&b c', filterB: '', labelA: null, limit: 30, offset: 0 }),
      '/api/items?filterA=a%26b+c&limit=30&offset=0');
    assert.equal(buildUrl('/api/info'), '/api/info');
  });
});

test('page addresses match their routes', async () => {
  const { defineRoutes, matchRoute } = await import('../../web/app/js/router.js');
  defineRoutes([{ path: '/memories' }, { path: '/item/:id' }, { path: '/' }], { fallback: '/' });
  assert.equal(matchRoute('/item/a%20b%2Fc').params.id, 'a b/c');
  assert.equal(matchRoute('/item/%E0%A4%A').params.id, '%E0%A4%A'); // malformed escape kept as is
  assert.equal(matchRoute('/memories/').route.path, '/memories');
  assert.equal(matchRoute('/').route.path, '/');
  assert.equal(matchRoute('/item'), null);
  assert.equal(matchRoute('/item/a/b'), null);
});
