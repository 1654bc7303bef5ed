// Reviews: the due list of the reminder scheduler with its state; each
// review can be completed, snoozed for some minutes or rated, and the
// screen shows what the action answered.

import * as api from '../api.js';
import { RATINGS, REVIEW_ACTIONS, SNOOZE_DEFAULT_MINUTES } from '../constants.js';
import { definitionList, field, h, setBusy, uid } from '../dom.js';
import { itemHref, itemTitle, plural } from '../items_view.js';
import { describeError, showSuccess } from '../status.js';

// A reminder's stored state in words ("review:hard" → "Last review: hard").
const STATUS_WORDS = [
  ['review:', 'Last review: '],
  ['planned: ', 'Planned: '],
  ['snoozed: ', 'Snoozed: '],
  ['done: ', 'Done: '],
];
const STATUS_NAMES = { rescheduled: 'Rescheduled', expired: 'Expired', completed: 'Completed' };

export function statusWords(status) {
  const text = typeof status === 'string' ? status.trim() : '';
  if (!text) return '';
  for (const [prefix, words] of STATUS_WORDS) {
    if (text.startsWith(prefix)) return `${words}${text.slice(prefix.length).trim()}`;
  }
  return STATUS_NAMES[text] ?? text;
}

// "important" is worth saying; the normal level is not.
export function levelWords(level) {
  return level === 'important' ? 'Important' : '';
}

export function ratingWords(rating) {
  return typeof rating === 'string' && rating.trim() ? `rated ${rating.trim()}` : '';
}

const MODE_WORDS = { spaced: 'Spaced repetition' };

export function modeWords(mode) {
  return MODE_WORDS[mode] ?? mode;
}

export default {
  async render(ctx) {
    const state = h('section', { class: 'panel', 'aria-label': 'Review state' });
    const listBox = h('section', { class: 'panel', 'aria-labelledby': 'due-heading' });
    const outcome = h('p', { class: 'review-outcome', role: 'status' });
    ctx.view.append(state, listBox);

    function show(reviews) {
      const items = Array.isArray(reviews?.items) ? reviews.items : [];
      state.replaceChildren(definitionList([
        ['Reminders', reviews?.enabled ? 'On' : 'Off'],
        ['Planning', modeWords(reviews?.mode)],
        ['Last run', reviews?.lastRun ?? 'Not yet'],
        ['Due for review now', String(reviews?.dueCount ?? 0)],
        ['In the review list', String(items.length)],
      ]));
      listBox.replaceChildren(h('h2', { id: 'due-heading', text: `In the review list (${items.length})` }), outcome,
        items.length === 0 ? h('p', { class: 'muted', text: 'Nothing to review.' })
          : h('ul', { class: 'item-list review-list' }, items.map(row)));
    }

    function row(entry) {
      const minutes = h('input', { type: 'number', min: '1', step: '1', value: String(SNOOZE_DEFAULT_MINUTES), inputmode: 'numeric', class: 'minutes' });
      const rating = h('select', {}, RATINGS.map((value) => h('option', { value, text: value, selected: value === 'good' })));
      const done = h('button', { type: 'button', class: 'button', text: 'Done' });
      const snooze = h('button', { type: 'button', class: 'button secondary', text: 'Snooze' });
      const rate = h('button', { type: 'button', class: 'button secondary', text: 'Rate' });
      const dueNow = entry.nextAt !== null && entry.nextAt !== undefined;
      const item = h('li', { class: 'item-row review-row', id: uid('review') },
        h('div', { class: 'item-body' },
          h('a', { class: 'item-title', href: itemHref(entry.id), text: itemTitle(entry) }),
          entry.followUp ? h('p', { class: 'excerpt', text: entry.followUp }) : null,
          h('p', { class: 'meta', text: [
            entry.label, dueNow ? `next review ${entry.nextAt}` : 'not planned yet', levelWords(entry.state),
            entry.count > 0 ? `reminded ${entry.count === 1 ? 'once' : `${entry.count} times`}` : '', statusWords(entry.detail),
          ].filter((part) => part).join(' · ') }),
          h('div', { class: 'actions review-actions' }, done,
            field('Minutes', minutes), snooze, field('Rating', rating), rate)));

      done.addEventListener('click', () => act(done, async () => {
        const answer = await api.post(api.paths.completeReview, { itemId: entry.id });
        outcome.textContent = `Completed “${itemTitle(entry)}”.`;
        return answer?.reviews;
      }));
      snooze.addEventListener('click', () => act(snooze, async () => {
        const answer = await api.post(api.paths.snoozeReviews, { itemId: entry.id, minutes: Number(minutes.value) });
        outcome.textContent = `Snoozed ${plural(answer?.count ?? 0, 'review', 'reviews')} for ${plural(answer?.minutes ?? 0, 'minute', 'minutes')}.`;
        return null;
      }));
      rate.addEventListener('click', () => act(rate, async () => {
        const answer = await api.post(api.paths.reviewAction, { itemId: entry.id, action: REVIEW_ACTIONS.rate, rating: rating.value });
        outcome.textContent = `Rated “${itemTitle(entry)}” ${rating.value}.`;
        return null;
      }));
      return item;
    }

    async function act(button, action) {
      setBusy(button, true);
      try {
        const reviews = await action();
        if (!ctx.isCurrent()) return;
        const text = outcome.textContent;
        show(reviews ?? await api.get(api.paths.dueReviews));
        outcome.textContent = text;
        showSuccess(text);
      } catch (error) {
        outcome.textContent = describeError(error);
      } finally {
        setBusy(button, false);
      }
    }

    const reviews = await api.get(api.paths.dueReviews);
    if (ctx.isCurrent()) show(reviews);
    return undefined;
  },
};
