// Weekly digest: the last seven days (counts, the theme, the week's items,
// due reviews and the reviews done) and the written summaries; "Write
// summary" asks for a new one and stays disabled while it runs.

import * as api from '../api.js';
import { definitionList, fill, h, setBusy } from '../dom.js';
import { itemHref, itemLinkList, itemTitle } from '../items_view.js';
import { ratingWords } from './reviews.js';
import { describeError } from '../status.js';

export default {
  async render(ctx) {
    const overview = h('section', { class: 'panel', 'aria-labelledby': 'week-heading' });
    const itemsBox = h('section', { class: 'panel', 'aria-labelledby': 'week-items-heading' });
    const reviewsBox = h('section', { class: 'panel', 'aria-labelledby': 'week-reviews-heading' });
    const write = h('button', { type: 'button', class: 'button', text: 'Write summary' });
    const written = h('div', { class: 'digest-written', 'aria-live': 'polite' });
    const savedList = h('div', {});
    const summaryBox = h('section', { class: 'panel', 'aria-labelledby': 'summaries-heading' },
      h('h2', { id: 'summaries-heading', text: 'Summaries' }),
      h('div', { class: 'actions' }, write), written, savedList);
    ctx.view.append(overview, itemsBox, reviewsBox, summaryBox);

    // dueNow: the reminders due now, as the Reviews screen counts them
    // (the digest's own list also holds the reviews still to come).
    function show(digest, dueNow) {
      overview.replaceChildren(
        h('h2', { id: 'week-heading', text: 'This week' }),
        h('p', { class: 'digest-theme' }, h('strong', { text: digest?.theme?.name ?? '' }), ' · ', digest?.theme?.sentence ?? ''),
        h('p', { text: digest?.summary ?? '' }),
        definitionList([
          ['Memories', String(digest?.itemCount ?? 0)],
          ['Characters', String(digest?.characterCount ?? 0)],
          ['Due for review now', dueNow === null ? null : String(dueNow)],
          ['In the review list', String(digest?.due?.length ?? 0)],
          ['Reviews done this week', String(digest?.upcoming?.length ?? 0)],
        ]));
      itemsBox.replaceChildren(h('h2', { id: 'week-items-heading', text: 'Memories of the week' }),
        itemLinkList(digest?.items ?? [], 'Nothing was captured this week.'));
      const due = Array.isArray(digest?.due) ? digest.due : [];
      const done = Array.isArray(digest?.upcoming) ? digest.upcoming : [];
      reviewsBox.replaceChildren(h('h2', { id: 'week-reviews-heading', text: 'Reviews' }),
        h('h3', { class: 'small-heading', text: 'In the review list' }),
        due.length === 0 ? h('p', { class: 'muted', text: 'Nothing is in the review list.' })
          : h('ul', { class: 'item-links' }, due.map((entry) => h('li', { class: entry.highlight ? 'highlight' : null },
            h('a', { href: itemHref(entry.id), text: entry.followUp || itemTitle(entry) }),
            h('span', { class: 'meta', text: entry.tag })))),
        h('h3', { class: 'small-heading', text: 'Done this week' }),
        done.length === 0 ? h('p', { class: 'muted', text: 'No reviews done this week.' })
          : h('ul', { class: 'item-links' }, done.map((entry) => h('li', {},
            h('a', { href: itemHref(entry.itemId), text: itemTitle(entry) }),
            h('span', { class: 'meta', text: [entry.at, ratingWords(entry.rating)].filter((part) => part).join(' · ') })))));
      const saved = Array.isArray(digest?.savedSummaries) ? digest.savedSummaries : [];
      savedList.replaceChildren(saved.length === 0 ? h('p', { class: 'muted', text: 'No summaries yet.' })
        : h('ul', { class: 'item-links saved-summaries' }, saved.map((entry) => h('li', {},
          h('a', { href: itemHref(entry.id), text: itemTitle(entry) }),
          h('span', { class: 'meta', text: entry.createdAt ?? '' })))));
    }

    async function load() {
      const [digest, reviews] = await Promise.all([
        api.get(api.paths.weeklyDigest),
        api.get(api.paths.dueReviews).catch(() => null),
      ]);
      if (ctx.isCurrent()) show(digest, typeof reviews?.dueCount === 'number' ? reviews.dueCount : null);
    }

    write.addEventListener('click', async () => {
      setBusy(write, true, 'Writing…');
      try {
        const answer = await api.post(api.paths.digestSummary, {});
        if (!ctx.isCurrent()) return;
        fill(written, h('p', { class: 'prewrap digest-summary', text: answer?.summary ?? '' }),
          answer?.templateNote ? h('p', { class: 'hint template-note', text: answer.templateNote }) : null,
          answer?.savedId ? null : h('p', { class: 'notice-error', text: 'The summary could not be stored.' }));
        await load();
      } catch (error) {
        written.replaceChildren(h('p', { class: 'notice-error', role: 'alert', text: describeError(error) }));
      } finally {
        setBusy(write, false);
      }
    });

    await load();
    return undefined;
  },
};
