// Home: a memory brought back (the resurface card), the items captured
// today, and a suggestion when the app has one.

import * as api from '../api.js';
import { append, h } from '../dom.js';
import { itemHref, itemLinkList } from '../items_view.js';
import { describeError } from '../status.js';

export default {
  async render(ctx) {
    const card = h('section', { class: 'panel resurface-card', 'aria-labelledby': 'resurface-heading' },
      h('h2', { id: 'resurface-heading', text: 'From your memories' }));
    const suggestionBox = h('section', { class: 'panel suggestion', 'aria-label': 'Suggestion', hidden: true });
    const todayBox = h('section', { class: 'panel', 'aria-labelledby': 'today-heading' },
      h('h2', { id: 'today-heading', text: 'Today' }));
    ctx.view.append(card, suggestionBox, todayBox);

    const [resurface, today] = await Promise.all([api.get(api.paths.resurface), api.get(api.paths.today)]);
    if (!ctx.isCurrent()) return undefined;
    append(card, [h('p', { class: 'resurface-message', text: resurface?.message ?? '' }),
      resurface?.id ? h('a', { href: itemHref(resurface.id), text: 'Open the memory' }) : null]);
    const items = Array.isArray(today?.items) ? today.items : [];
    todayBox.append(h('p', { class: 'meta', text: `${items.length} captured today` }),
      itemLinkList(items, 'Nothing captured today yet.'));

    // The suggestion may take a while (it asks the AI service); the rest
    // of the screen does not wait for it.
    api.get(api.paths.suggestion).then((answer) => {
      const messages = Array.isArray(answer?.messages) ? answer.messages.filter((text) => typeof text === 'string') : [];
      if (!ctx.isCurrent() || messages.length === 0) return;
      suggestionBox.replaceChildren(h('h2', { class: 'small-heading', text: 'A thought' }),
        ...messages.map((text) => h('p', { text })));
      suggestionBox.hidden = false;
    }).catch((error) => {
      if (!ctx.isCurrent()) return;
      suggestionBox.replaceChildren(h('p', { class: 'muted', text: describeError(error) }));
      suggestionBox.hidden = false;
    });
    return undefined;
  },
};
