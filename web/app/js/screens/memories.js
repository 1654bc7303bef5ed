// Memories: the paged item list with its text filter, the filter chips (all,
// open follow-ups, and the known values, which are tags), the link-label
// chips, "load more", and merging 2 to 5 selected items.

import * as api from '../api.js';
import { FILTER_ALL, FILTER_FOLLOW_UP, PAGE_SIZE } from '../constants.js';
import { chipList, field, formErrors, h, setBusy, toggleChip, uid } from '../dom.js';
import { excerpt, itemHref, itemMeta, itemSummary, itemTitle } from '../items_view.js';
import { analysisState } from '../ai_status.js';
import { replaceQuery } from '../router.js';
import { describeError, showSuccess } from '../status.js';
import { mergeProblem } from '../validate.js';

export default {
  async render(ctx) {
    const { view, query } = ctx;
    // Filters live in the address (?q=&filter=&labelA=&labelB=), so going
    // back to the list restores them.
    const filters = {
      q: query.get('q') ?? '',
      filter: query.get('filter') ?? '',
      labelA: query.get('labelA') ?? '',
      labelB: query.get('labelB') ?? '',
    };
    const selected = new Map();
    let shown = 0;

    const text = h('input', { type: 'search', name: 'q', value: filters.q, autocomplete: 'off' });
    const searchForm = h('form', { class: 'form inline-form', role: 'search' },
      field('Find text', text),
      h('div', { class: 'actions' },
        h('button', { type: 'submit', class: 'button', text: 'Filter' }),
        h('button', { type: 'button', class: 'button secondary', text: 'Clear all', on: { click: clearAll } })));
    searchForm.addEventListener('submit', (event) => {
      event.preventDefault();
      filters.q = text.value.trim();
      reload();
    });

    const valueChips = h('div', { class: 'chip-row', role: 'group', 'aria-label': 'Show' });
    const labelChips = h('div', { class: 'chip-groups' });
    const summaryLine = h('p', { class: 'list-summary', role: 'status' });
    const list = h('ul', { class: 'item-list' });
    const more = h('button', { type: 'button', class: 'button secondary', text: 'Load more', hidden: true });
    const listErrors = formErrors();
    const mergeButton = h('button', { type: 'button', class: 'button', text: 'Merge selected', disabled: true });
    const clearSelection = h('button', { type: 'button', class: 'link', text: 'Clear selection', hidden: true });
    const mergeHint = h('p', { class: 'hint', id: uid('merge'), text: mergeProblem(0) });
    mergeButton.setAttribute('aria-describedby', mergeHint.id);
    const mergeErrors = formErrors();
    const mergeConfirm = h('div', { class: 'confirm', hidden: true, role: 'group', 'aria-label': 'Confirm merging' });
    const mergeBar = h('section', { class: 'panel merge-bar', 'aria-label': 'Merge' },
      h('div', { class: 'actions' }, mergeButton, clearSelection), mergeHint, mergeConfirm, mergeErrors.element);

    view.append(
      h('section', { class: 'panel', 'aria-label': 'Filters' }, searchForm,
        h('h2', { class: 'small-heading', text: 'Show' }), valueChips,
        labelChips),
      h('section', { class: 'panel', 'aria-label': 'Memories list' },
        summaryLine, listErrors.element, list, h('div', { class: 'actions' }, more)),
      mergeBar);

    function updateMerge() {
      const count = selected.size;
      const problem = mergeProblem(count);
      mergeButton.disabled = problem !== null;
      mergeButton.textContent = count > 0 ? `Merge ${count} selected` : 'Merge selected';
      mergeHint.textContent = problem ?? `${count} memories will be merged into one new memory; they are removed.`;
      mergeConfirm.hidden = true;
      clearSelection.hidden = count === 0;
      mergeBar.classList.toggle('has-selection', count > 0);
    }

    function labelActive() {
      return Boolean(filters.labelA || filters.labelB);
    }

    function renderValueChips(values) {
      const current = filters.filter || FILTER_ALL;
      valueChips.replaceChildren(
        toggleChip('All', current === FILTER_ALL && !labelActive(), () => setFilter('')),
        toggleChip('Open follow-ups', current === FILTER_FOLLOW_UP && !labelActive(), () => setFilter(FILTER_FOLLOW_UP)),
        ...values.filter((value) => value !== FILTER_ALL && value !== FILTER_FOLLOW_UP).map((value) => toggleChip(value, current === value && !labelActive(), () => setFilter(value))));
    }

    function renderLabelChips(counts) {
      const groups = [['labelA', 'Link label A', counts?.labelA], ['labelB', 'Link label B', counts?.labelB]]
        .filter(([, , entries]) => Array.isArray(entries) && entries.length > 0);
      labelChips.replaceChildren(...groups.map(([name, title, entries]) => h('div', {},
        h('h2', { class: 'small-heading', text: title }),
        h('div', { class: 'chip-row', role: 'group', 'aria-label': title },
          entries.map((entry) => toggleChip(`${entry.key} (${entry.count})`, filters[name] === entry.key,
            () => setLabel(name, filters[name] === entry.key ? '' : entry.key)))))));
    }

    let knownValues = [];
    let labelCounts = null;
    function setFilter(value) {
      filters.filter = value === FILTER_ALL ? '' : value;
      filters.labelA = '';
      filters.labelB = '';
      reload();
    }
    function setLabel(name, value) {
      filters[name] = value;
      reload();
    }
    function clearAll() {
      filters.q = '';
      filters.filter = '';
      filters.labelA = '';
      filters.labelB = '';
      text.value = '';
      reload();
    }

    function describeFilters(total) {
      const parts = [];
      if (labelActive()) {
        if (filters.labelA) parts.push(`link label A “${filters.labelA}”`);
        if (filters.labelB) parts.push(`link label B “${filters.labelB}”`);
      } else {
        if (filters.q) parts.push(`text “${filters.q}”`);
        if (filters.filter === FILTER_FOLLOW_UP) parts.push('an open follow-up');
        else if (filters.filter) parts.push(`tag “${filters.filter}”`);
      }
      const count = `${total} ${total === 1 ? 'memory' : 'memories'}`;
      return parts.length > 0 ? `${count} with ${parts.join(' and ')}` : count;
    }

    function itemRow(item) {
      const box = h('input', { type: 'checkbox', checked: selected.has(item.id), 'aria-label': `Select “${itemTitle(item)}” for merging` });
      box.addEventListener('change', () => {
        if (box.checked) selected.set(item.id, item);
        else selected.delete(item.id);
        updateMerge();
      });
      return h('li', { class: 'item-row' },
        box,
        h('div', { class: 'item-body' },
          h('a', { class: 'item-title', href: itemHref(item.id), text: itemTitle(item) }),
          h('p', { class: 'meta', text: [itemMeta(item), analysisState(item, ctx.app?.info?.ai).done ? '' : 'not analysed yet']
            .filter((part) => part).join(' · ') }),
          item.summary || item.content ? h('p', { class: 'excerpt', text: excerpt(itemSummary(item) || item.content) }) : null,
          item.tags?.length ? chipList(item.tags) : null));
    }

    async function loadPage(reset) {
      listErrors.clear();
      const offset = reset ? 0 : shown;
      const params = labelActive()
        ? { labelA: filters.labelA, labelB: filters.labelB, limit: PAGE_SIZE, offset }
        : { filterA: filters.q, filterB: filters.filter, limit: PAGE_SIZE, offset };
      setBusy(more, true, 'Loading…');
      try {
        const page = await api.get(api.paths.items, params);
        if (!ctx.isCurrent()) return;
        const items = Array.isArray(page?.items) ? page.items : [];
        if (reset) {
          list.replaceChildren();
          shown = 0;
        }
        list.append(...items.map(itemRow));
        shown += items.length;
        summaryLine.textContent = describeFilters(page?.total ?? shown);
        more.hidden = !page?.hasMore || items.length === 0;
        if (reset && items.length === 0) list.append(h('li', { class: 'muted', text: 'No memories match.' }));
      } catch (error) {
        listErrors.show(describeError(error));
      } finally {
        setBusy(more, false);
      }
    }

    function reload() {
      replaceQuery(filters);
      renderValueChips(knownValues);
      renderLabelChips(labelCounts);
      return loadPage(true);
    }

    more.addEventListener('click', () => loadPage(false));
    clearSelection.addEventListener('click', () => {
      selected.clear();
      for (const box of list.querySelectorAll('input[type=checkbox]')) box.checked = false;
      updateMerge();
    });
    // Merging replaces the originals and nothing undoes it: ask first,
    // naming them.
    mergeButton.addEventListener('click', () => {
      mergeErrors.clear();
      const problem = mergeProblem(selected.size);
      if (problem) {
        mergeErrors.show(problem);
        return;
      }
      const chosen = [...selected.values()];
      const yes = h('button', { type: 'button', class: 'button danger', text: 'Merge and remove these' });
      const no = h('button', { type: 'button', class: 'button secondary', text: 'Keep them' });
      mergeConfirm.replaceChildren(
        h('p', { text: `Merge these ${chosen.length} memories into one new memory? They are removed, and this cannot be undone:` }),
        h('ul', { class: 'merge-names' }, chosen.map((item) => h('li', { text: itemTitle(item) }))),
        h('div', { class: 'actions' }, yes, no));
      mergeConfirm.hidden = false;
      no.addEventListener('click', () => {
        mergeConfirm.hidden = true;
        mergeButton.focus();
      });
      yes.addEventListener('click', () => merge(yes, chosen.map((item) => item.id)));
      no.focus();
    });
    async function merge(button, ids) {
      setBusy(button, true, 'Merging…');
      setBusy(mergeButton, true);
      try {
        const merged = await api.post(api.paths.merge, { ids });
        showSuccess(`Merged ${ids.length} memories.`);
        selected.clear();
        if (merged?.id) ctx.navigate(itemHref(merged.id));
        else reload();
      } catch (error) {
        mergeErrors.show(describeError(error));
        setBusy(button, false);
        setBusy(mergeButton, false);
        updateMerge();
      }
    }

    updateMerge();
    renderValueChips([]);
    const [values, counts] = await Promise.all([
      api.get(api.paths.knownValues).catch(() => null),
      api.get(api.paths.linkLabels).catch(() => null),
      loadPage(true),
    ]);
    if (!ctx.isCurrent()) return;
    knownValues = Array.isArray(values?.values) ? values.values.filter((value) => typeof value === 'string') : [];
    labelCounts = counts;
    renderValueChips(knownValues);
    renderLabelChips(labelCounts);
  },
};
