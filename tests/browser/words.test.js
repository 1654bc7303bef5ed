// The page's words without a browser: cut texts, plurals, the AI service's
// state and an item's analysis, review states and search passages.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { aiStatusText, analysisState } from '../../web/app/js/ai_status.js';
import { INDEX_RETRY_FAILED_TEXT } from '../../web/app/js/constants.js';
import { cutAtWord, itemSummary, itemTitle, plural } from '../../web/app/js/items_view.js';
import { levelWords, statusWords } from '../../web/app/js/screens/reviews.js';
import { matchFacts, matchWords } from '../../web/app/js/screens/search.js';

const NOTE = 'Book the meeting room for the Friday review with Anna and Tom';

describe('cut texts', () => {
  const titles = [
    // A title the analysis cut from the text's start: "…" at the word.
    [{ title: NOTE.slice(0, 42), content: NOTE }, 'Book the meeting room for the Friday…'],
    // Cut right before a space: the whole words stay.
    [{ title: NOTE.slice(0, 36), content: NOTE }, 'Book the meeting room for the Friday…'],
    // The first sentence, ended by the text's own full stop: no cut.
    [{ title: 'Buy milk', content: 'Buy milk. Then eggs.' }, 'Buy milk'],
    [{ title: 'Buy milk', content: 'Buy milk' }, 'Buy milk'],
    // A title of the user's own, or one that is not the text's start.
    [{ title: 'Shopping', content: 'Buy milk and eggs' }, 'Shopping'],
    // One long word: cut inside it.
    [{ title: 'x'.repeat(42), content: 'x'.repeat(60) }, `${'x'.repeat(42)}…`],
    [{ title: '  ', content: 'text' }, 'Untitled memory'],
  ];
  for (const [item, shown] of titles) {
    test(`title ${JSON.stringify(item.title)}`, () => assert.equal(itemTitle(item), shown));
  }
  test('summary that is the text cut short', () => {
    assert.equal(itemSummary({ summary: NOTE.slice(0, 30), content: NOTE }), 'Book the meeting room for the…');
    assert.equal(itemSummary({ summary: 'A plan.', content: NOTE }), 'A plan.');
  });
  const cuts = [
    [NOTE, 24, 'Book the meeting room…'],
    ['short', 24, 'short'],
    ['a'.repeat(30), 24, `${'a'.repeat(23)}…`],
    ['Wir  treffen\nuns am Bahnhofsvorplatz', 24, 'Wir treffen uns am…'],
    ['\u{1F600}'.repeat(30), 5, `${'\u{1F600}'.repeat(4)}…`],
  ];
  for (const [text, max, shown] of cuts) {
    test(`cut of ${JSON.stringify(text)} at ${max}`, () => assert.equal(cutAtWord(text, max), shown));
  }
});

test('plurals', () => {
  assert.deepEqual([0, 1, 2].map((n) => plural(n, 'memory', 'memories')), ['0 memories', '1 memory', '2 memories']);
});

describe('the AI service', () => {
  const states = [
    [null, 'No AI service is set up.'],
    [{ configured: false, hosted: false, lastCall: null }, 'No AI service is set up.'],
    [{ configured: true, hosted: true, lastCall: null }, 'Set up through your account server; not used since Quelo started.'],
    [{ configured: true, hosted: false, lastCall: { answered: true, message: '' } },
      'Set up with your own address and key; it answered its last call.'],
    [{ configured: true, hosted: true, lastCall: { answered: false, message: 'The AI service answered with status 500.' } },
      'Set up through your account server, but its last call failed: The AI service answered with status 500.'],
    [{ configured: true, hosted: true,
      lastCall: { answered: false, message: 'The AI service answered with status 404.', serviceMissing: true } },
    'Set up through your account server, but your account server offers no AI service.'],
  ];
  for (const [ai, text] of states) test(text, () => assert.equal(aiStatusText(ai), text));

  const working = { configured: true, hosted: false, lastCall: { answered: true, message: '' } };
  const failing = { configured: true, hosted: true, lastCall: { answered: false, message: 'The AI service could not be reached.' } };
  // The item's own recorded reason wins over the service's state of the
  // page visit, which may be older.
  const items = [
    [{ status: 'indexed' }, failing, true, ''],
    [{ status: 'local', statusDetail: 'The AI service answered with status 503.' },
      working, false, 'The AI service answered with status 503.'],
    // Recorded by earlier versions with a lead that said the same twice.
    [{ status: 'local', statusDetail: 'The AI service did not answer: The AI service answered with status 500.' },
      working, false, 'The AI service answered with status 500.'],
    [{ status: 'failed', statusDetail: INDEX_RETRY_FAILED_TEXT }, null, false, 'No AI service is set up.'],
    [{ status: 'failed', statusDetail: 'The AI service did not answer: The AI service could not be reached.' }, working,
      false, 'The AI service could not be reached.'],
    [{ status: 'failed', statusDetail: 'The AI service did not answer in time.' }, failing, false,
      'The AI service did not answer in time.'],
    [{ status: 'failed', statusDetail: INDEX_RETRY_FAILED_TEXT }, working, false, 'The AI service did not answer in time.'],
    [{ status: 'failed', statusDetail: 'The AI service returned no embeddings.' }, working, false,
      'The AI service returned no embeddings.'],
    [{ status: 'pending', statusDetail: null }, working, false, 'Waiting for the AI service.'],
  ];
  for (const [item, ai, done, reason] of items) {
    test(`${item.status} ${item.statusDetail ?? ''} with ${ai ? 'a service' : 'none'}`, () => {
      const state = analysisState(item, ai);
      assert.equal(state.done, done);
      assert.equal(state.reason, reason);
      assert.equal(state.text, done ? 'Analysed' : 'Not analysed yet');
    });
  }
});

test('review states in words', () => {
  assert.deepEqual(
    ['review:hard', 'planned: default plan', 'snoozed: 30 minutes', 'expired', 'completed', '', null, 'other'].map(statusWords),
    ['Last review: hard', 'Planned: default plan', 'Snoozed: 30 minutes', 'Expired', 'Completed', '', '', 'other']);
  assert.deepEqual(['important', 'normal', null].map(levelWords), ['Important', '', '']);
});

test('why a search result matched, and its details', () => {
  const byDate = {
    createdAt: '2026-12-14 09:30',
    reasons: [{ reason: 'Written 2026-12-14, within the time searched.', detail: 'Plant the tomatoes', value: 0 }],
    score: -0.212,
    match: { by: ['date'], words: [], similarity: null },
  };
  assert.equal(matchWords(byDate), 'Written 2026-12-14, within the time searched.');
  // No similarity beside a result that its date selected; no ids, no
  // internal words.
  assert.deepEqual(matchFacts(byDate, 'timerange'),
    [['Found by', 'its date'], ['Written', '2026-12-14 09:30'], ['Question read as', 'About a time span']]);
  const byMeaning = { reasons: [{ reason: 'r', detail: '', value: 1 }], match: { by: ['words', 'meaning'], words: ['garden', 'bench'], similarity: 0.4213 } };
  assert.deepEqual(matchFacts(byMeaning, 'simple'), [['Found by', 'its words, its meaning'], ['Words found', 'garden, bench'],
    ['Similarity in meaning', '42 %'], ['Question read as', 'A word to look up']]);
  // An entry of the item list (no hit): a sentence still, no facts invented.
  assert.equal(matchWords({ reasons: [] }), 'Found by your search.');
  assert.deepEqual(matchFacts({ reasons: [] }, 'chat'), []);
});
