// Reviews: the due list of the reminder scheduler with its state; each
// review can be completed, snoozed for some minutes or rated, and the
// screen shows what the action answered.

import * as api from '../api.js';
import { RATINGS, REVIEW_ACTIONS, SNOOZE_DEFAULT_MINUTES } from '../constants.js';
import { definitionList, field, h, setBusy, uid } from '../dom.js';
import { itemHref, itemTitle } from '../items_view.js';
import { describeError, showSuccess } from '../status.js';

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
        ['Mode', reviews?.mode ?? ''],
        ['Last run', reviews?.lastRun ?? 'Not yet'],
        ['Due now', String(reviews?.dueCount ?? 0)],
      ]));
      listBox.replaceChildren(h('h2', { id: 'due-heading', text: `Reviews (${items.length})` }), outcome,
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
            entry.label, dueNow ? `next ${entry.nextAt}` : 'not planned yet', entry.state,
            entry.count > 0 ? `reminded ${entry.count}×` : '', entry.detail,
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
        outcome.textContent = `Snoozed ${answer?.count ?? 0} for ${answer?.minutes ?? 0} minutes.`;
        return null;
      }));
      rate.addEventListener('click', () => act(rate, async () => {
        const answer = await api.post(api.paths.reviewAction, { itemId: entry.id, action: REVIEW_ACTIONS.rate, rating: rating.value });
        outcome.textContent = `Rated “${itemTitle(entry)}” ${rating.value}. ${answer?.digest?.summary ?? ''}`.trim();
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
