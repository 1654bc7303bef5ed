// Search: a recall question with a result limit and optional filters; shows
// the answer and the ranked items (title, date, the passage and why it
// matched; the numbers behind "Details").

import * as api from '../api.js';
import { ITEM_KINDS, LIMITS, MATCH, SOURCE_LABELS } from '../constants.js';
import { checkboxField, definitionList, field, fill, formErrors, h, setBusy } from '../dom.js';
import { excerpt, itemHref, itemSummary, itemTitle } from '../items_view.js';
import { describeError } from '../status.js';
import { checkSearch, isBlank, localDayToUtc } from '../validate.js';

// The longest passage the server sends (a longer text is cut there).
const PASSAGE_MAX = 280;

export default {
  render(ctx) {
    const question = h('input', { type: 'search', required: true, autocomplete: 'off' });
    const limit = h('input', { type: 'number', min: String(LIMITS.searchMin), max: String(LIMITS.searchMax), step: '1', value: String(LIMITS.searchDefault), inputmode: 'numeric' });
    const from = h('input', { type: 'date' });
    const until = h('input', { type: 'date' });
    const kind = h('select', {}, h('option', { value: '', text: 'Any kind' }),
      ITEM_KINDS.map((value) => h('option', { value, text: value })));
    const source = h('select', {}, h('option', { value: '', text: 'Any source' }),
      SOURCE_LABELS.map((value) => h('option', { value, text: value })));
    const contains = h('input', { type: 'text' });
    const labelA = h('input', { type: 'text' });
    const labelB = h('input', { type: 'text' });
    const flagged = h('input', { type: 'checkbox' });
    const submit = h('button', { type: 'submit', class: 'button', text: 'Search' });
    const errors = formErrors();
    const answerBox = h('section', { class: 'panel', 'aria-labelledby': 'answer-heading', hidden: true });
    const resultsBox = h('section', { class: 'panel', 'aria-labelledby': 'results-heading', hidden: true });

    const form = h('form', { class: 'form', role: 'search', novalidate: true },
      field('Question', question, 'For example: what did I note about the garden last week?'),
      field('Results', limit, `${LIMITS.searchMin} to ${LIMITS.searchMax}.`),
      h('details', { class: 'filters' },
        h('summary', { text: 'Filters' }),
        h('div', { class: 'filter-grid' },
          field('From (day)', from),
          field('Until (day)', until),
          field('Kind', kind),
          field('Source', source),
          field('Tag', contains, 'Part of a tag.'),
          field('Link label A', labelA),
          field('Link label B', labelB),
          checkboxField('Only with an open follow-up', flagged))),
      errors.element,
      h('div', { class: 'actions' }, submit));

    let running = null;
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      const problems = checkSearch(question.value, limit.value);
      const start = localDayToUtc(from.value);
      const end = localDayToUtc(until.value, true);
      if (start && end && start >= end) problems.push('“Until” must not be before “From”.');
      if (problems.length > 0) {
        errors.show(problems);
        return;
      }
      errors.clear();
      const filters = {};
      const put = (name, value) => {
        if (!isBlank(value)) filters[name] = typeof value === 'string' ? value.trim() : value;
      };
      put('start', start);
      put('end', end);
      put('textA', kind.value);
      put('textB', source.value);
      put('filterB', contains.value);
      put('labelA', labelA.value);
      put('labelB', labelB.value);
      if (flagged.checked) filters.flag = true;
      const body = { query: question.value, limit: Number(limit.value) };
      if (Object.keys(filters).length > 0) body.filters = filters;

      running?.abort();
      running = new AbortController();
      setBusy(submit, true, 'Searching…');
      try {
        const answer = await api.post(api.paths.search, body, { signal: running.signal });
        if (!ctx.isCurrent()) return;
        showAnswer(answerBox, resultsBox, answer);
      } catch (error) {
        if (error?.name !== 'AbortError') errors.show(describeError(error));
      } finally {
        setBusy(submit, false);
      }
    });

    ctx.view.append(h('section', { class: 'panel' }, form), answerBox, resultsBox);
    question.focus();
    return () => running?.abort();
  },
};

function showAnswer(answerBox, resultsBox, answer) {
  const results = Array.isArray(answer?.results) ? answer.results : [];
  const items = new Map((Array.isArray(answer?.items) ? answer.items : []).map((item) => [item?.id, item]));
  fill(answerBox,
    h('h2', { id: 'answer-heading', text: 'Answer' }),
    answer?.answer ? h('p', { class: 'prewrap answer', text: answer.answer }) : h('p', { class: 'muted', text: 'No answer.' }),
    h('p', { class: 'meta', text: (answer?.closeMatch ?? answer?.flag) ? 'A close match was found.' : 'No close match was found.' }),
    // The server's words when the AI service was not answering.
    answer?.aiNotAnswering ? h('p', { class: 'meta ai-not-answering', role: 'status', text: answer.aiNotAnswering }) : null);
  answerBox.hidden = false;

  resultsBox.replaceChildren(h('h2', { id: 'results-heading', text: `Results (${results.length})` }));
  if (results.length === 0) {
    resultsBox.append(h('p', { class: 'muted', text: 'Nothing matched.' }));
  } else {
    resultsBox.append(h('ol', { class: 'result-list' },
      results.map((result) => resultRow(result, items.get(result.id), answer?.note))));
  }
  resultsBox.hidden = false;
}

// What matched, in the page's words (the server's SearchMatch.by names).
const FOUND_BY = Object.freeze({
  [MATCH.date]: 'its date',
  [MATCH.followUp]: 'an open follow-up',
  [MATCH.filters]: 'your filters',
  [MATCH.words]: 'its words',
  [MATCH.meaning]: 'its meaning',
  [MATCH.link]: 'a link to a match',
});

// The kind of question the search took it for (the answer's note).
const QUESTION_KINDS = Object.freeze({
  general: 'A question',
  simple: 'A word to look up',
  timerange: 'About a time span',
  related: 'Related memories',
  flagged: 'Open follow-ups',
  special: 'How many memories',
});

// Why a result is in the list, in words: the server's sentence, which
// names what selected it (its date, its words, its meaning).
export function matchWords(result) {
  const reasons = Array.isArray(result?.reasons) ? result.reasons : [];
  return reasons[0]?.reason || 'Found by your search.';
}

// The facts under "Details", each readable: what matched, the words found,
// the similarity when it counted, the date and the kind of question.
export function matchFacts(result, note) {
  const match = result?.match ?? {};
  const by = Array.isArray(match.by) ? match.by.map((name) => FOUND_BY[name]).filter((words) => words) : [];
  const words = Array.isArray(match.words) ? match.words : [];
  return [
    ['Found by', by.length > 0 ? by.join(', ') : null],
    ['Words found', words.length > 0 ? words.join(', ') : null],
    ['Similarity in meaning', typeof match.similarity === 'number' ? `${Math.round(match.similarity * 100)} %` : null],
    ['Written', result?.createdAt || null],
    ['Question read as', QUESTION_KINDS[note] ?? null],
  ].filter(([, value]) => value);
}

function resultRow(result, item, note) {
  const reasons = Array.isArray(result.reasons) ? result.reasons : [];
  const shown = item ?? result;
  const title = itemTitle(shown);
  // The stretch of the memory's own text around what matched (the server
  // picks it); without one, its summary.
  const passage = reasons[0]?.detail || itemSummary(shown);
  return h('li', { class: 'result-row' },
    h('div', { class: 'result-head' },
      h('a', { class: 'item-title', href: itemHref(result.id), text: title }),
      h('span', { class: 'meta', text: result.createdAt ?? '' })),
    passage ? h('p', { class: 'passage', text: excerpt(passage, PASSAGE_MAX) }) : null,
    h('p', { class: 'meta why', text: matchWords(result) }),
    h('details', { class: 'result-details' },
      h('summary', { text: 'Details' }),
      definitionList(matchFacts(result, note))));
}
