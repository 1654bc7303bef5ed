// Shared rendering of memory items in lists (memories, context, search).

import { h } from './dom.js';

export function itemHref(id) {
  return `/item/${encodeURIComponent(id)}`;
}

// Characters at which the local analysis ends a title taken from the text.
const TITLE_ENDS = /[\r\n.!?\u3002\uFF01\uFF1F]/u;
const ELLIPSIS = '…';

// A stored text that is the start of `source` cut short (the analysis
// keeps a fixed length) is shown ending in "…", at the word boundary
// before the cut when one is near.
function shownCut(stored, source, ends) {
  const whole = String(source ?? '').trim();
  if (!stored || stored.endsWith(ELLIPSIS) || whole.length <= stored.length || !whole.startsWith(stored)) return stored;
  const next = whole[stored.length];
  if (ends && ends.test(next)) return stored;
  let shown = stored;
  if (/\S/u.test(next)) {
    // Cut inside a word: go back to the word's start when that keeps most of it.
    const space = stored.search(/\s\S*$/u);
    if (space >= stored.length * 0.6) shown = stored.slice(0, space);
  }
  return `${shown.replace(/[\s,;:\-–—]+$/u, '')}${ELLIPSIS}`;
}

export function itemTitle(item) {
  const title = (item?.title ?? '').trim();
  return shownCut(title, item?.content, TITLE_ENDS) || 'Untitled memory';
}

// The summary as shown: a summary that is the text's start cut short ends
// in "…".
export function itemSummary(item) {
  return shownCut((item?.summary ?? '').trim(), item?.content, null);
}

// The page's own cut: at most `max` characters, at a word boundary when
// one is near, ending in "…".
export function cutAtWord(text, max) {
  const flat = String(text ?? '').replace(/\s+/gu, ' ').trim();
  const chars = Array.from(flat);
  if (chars.length <= max) return flat;
  let cut = chars.slice(0, max - 1).join('');
  const space = cut.lastIndexOf(' ');
  if (space >= cut.length * 0.6) cut = cut.slice(0, space);
  return `${cut.replace(/[\s,;:\-–—]+$/u, '')}${ELLIPSIS}`;
}

// "image · Upload · 2024-05-01 10:30", leaving out empty parts.
export function itemMeta(item) {
  return [item?.kind, item?.sourceLabel, item?.createdAt].filter((part) => part).join(' · ');
}

export function excerpt(text, max = 160) {
  return cutAtWord(text, max);
}

// "1 memory", "2 memories".
export function plural(count, one, many) {
  const n = Number(count) || 0;
  return `${n} ${n === 1 ? one : many}`;
}

// A compact list of items as links (context lists, link targets).
export function itemLinkList(items, emptyText) {
  if (!items || items.length === 0) return h('p', { class: 'muted', text: emptyText });
  return h('ul', { class: 'item-links' }, items.map((item) => h('li', {},
    h('a', { href: itemHref(item.id), text: itemTitle(item) }),
    h('span', { class: 'meta', text: itemMeta(item) }))));
}
