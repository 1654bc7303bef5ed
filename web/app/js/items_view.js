// Shared rendering of memory items in lists (memories, context, search).

import { h } from './dom.js';

export function itemHref(id) {
  return `/item/${encodeURIComponent(id)}`;
}

export function itemTitle(item) {
  const title = (item?.title ?? '').trim();
  return title || 'Untitled memory';
}

// "image · Upload · 2024-05-01 10:30", leaving out empty parts.
export function itemMeta(item) {
  return [item?.kind, item?.sourceLabel, item?.createdAt].filter((part) => part).join(' · ');
}

export function excerpt(text, max = 160) {
  const flat = String(text ?? '').replace(/\s+/gu, ' ').trim();
  if (flat.length <= max) return flat;
  const cut = Array.from(flat).slice(0, max - 1).join('');
  return `${cut}…`;
}

// A compact list of items as links (context lists, link targets).
export function itemLinkList(items, emptyText) {
  if (!items || items.length === 0) return h('p', { class: 'muted', text: emptyText });
  return h('ul', { class: 'item-links' }, items.map((item) => h('li', {},
    h('a', { href: itemHref(item.id), text: itemTitle(item) }),
    h('span', { class: 'meta', text: itemMeta(item) }))));
}
