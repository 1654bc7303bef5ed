// Search: a recall question with a result limit and optional filters; shows
// the answer and the ranked items with their reasons and scores.

import * as api from '../api.js';
import { ITEM_KINDS, LIMITS, SOURCE_LABELS } from '../constants.js';
import { checkboxField, field, formErrors, h, setBusy } from '../dom.js';
import { excerpt, itemHref, itemTitle } from '../items_view.js';
import { describeError } from '../status.js';
import { checkSearch, isBlank, localDayToUtc } from '../validate.js';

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
  answerBox.replaceChildren(
    h('h2', { id: 'answer-heading', text: 'Answer' }),
    answer?.answer ? h('p', { class: 'prewrap answer', text: answer.answer }) : h('p', { class: 'muted', text: 'No answer.' }),
    h('p', { class: 'meta', text: [answer?.flag ? 'Strong match' : 'No strong match', answer?.note ? `mode: ${answer.note}` : '']
      .filter((part) => part).join(' · ') }));
  answerBox.hidden = false;

  resultsBox.replaceChildren(h('h2', { id: 'results-heading', text: `Results (${results.length})` }));
  if (results.length === 0) {
    resultsBox.append(h('p', { class: 'muted', text: 'Nothing matched.' }));
  } else {
    resultsBox.append(h('ol', { class: 'result-list' }, results.map(resultRow)));
  }
  resultsBox.hidden = false;
}

function resultRow(result) {
  const reasons = Array.isArray(result.reasons) ? result.reasons : [];
  const score = typeof result.score === 'number' ? result.score.toFixed(4) : '—';
  return h('li', { class: 'result-row' },
    h('div', { class: 'result-head' },
      h('a', { class: 'item-title', href: itemHref(result.id), text: itemTitle(result) }),
      h('span', { class: 'score', text: `Score ${score}` })),
    h('p', { class: 'meta', text: [result.kind, result.sourceLabel, result.createdAt].filter((part) => part).join(' · ') }),
    reasons.length > 0
      ? h('ul', { class: 'reasons' }, reasons.map((reason) => h('li', {},
        h('span', { class: 'reason-name', text: `Matched passage ${reason.value ?? ''}`.trim() }),
        reason.detail ? h('q', { text: excerpt(reason.detail, 280) }) : null,
        reason.reason ? h('span', { class: 'reason-id', text: reason.reason }) : null)))
      : null);
}
