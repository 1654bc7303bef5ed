// One memory: its fields and image, edit, delete, share (inside the app),
// its context (neighbours in time and links) and adding or removing links.

import * as api from '../api.js';
import { AI_SETUP_PATH, aiWorking, analysisState, canRetryAnalysis } from '../ai_status.js';
import { BRIDGE, DIRECTION_OUTGOING, LIMITS, LINK_TYPES } from '../constants.js';
import { hasBridge, postToHost } from '../bridge.js';
import { append, chipList, definitionList, field, fill, formErrors, h, lengthCounter, setBusy, uid } from '../dom.js';
import { cutAtWord, itemHref, itemLinkList, itemMeta, itemSummary, itemTitle, plural } from '../items_view.js';
import { describeError, showError, showSuccess } from '../status.js';
import { checkItemEdit, checkLink, itemEditBody } from '../validate.js';

export const STALE_ANALYSIS_TEXT =
  'The summary and follow-up are from before this edit; an edit is not analysed again. Change them here if they no longer fit.';

export default {
  async render(ctx) {
    const id = ctx.params.id;
    const body = h('div', { class: 'item-layout' });
    ctx.view.append(body);
    body.append(h('p', { class: 'muted', text: 'Loading…' }));
    let context;
    try {
      context = await api.get(api.paths.itemContext(id));
    } catch (error) {
      if (!ctx.isCurrent()) return;
      body.replaceChildren(h('p', { class: 'notice-error', role: 'alert', text: describeError(error) }),
        h('p', {}, h('a', { href: '/memories', text: 'Back to the memories' })));
      return;
    }
    if (!ctx.isCurrent()) return;
    const labelCounts = await api.get(api.paths.linkLabels).catch(() => null);
    if (!ctx.isCurrent()) return;
    renderItem(ctx, body, context, labelCounts);
  },
};

function renderItem(ctx, body, context, labelCounts) {
  const item = context.item;
  ctx.setTitle(itemTitle(item));
  const details = h('section', { class: 'panel item-main', 'aria-label': 'Memory' });
  const side = h('div', { class: 'item-side' });
  body.replaceChildren(details, side);

  // After an edit is saved or cancelled the focus goes back to the heading,
  // since the form it was in is gone.
  const showDetails = (current, { focus = false, note = null } = {}) => {
    ctx.setTitle(itemTitle(current));
    fill(details, note ? h('p', { class: 'notice', role: 'status', text: note }) : null,
      ...detailsView(current, ctx.app?.info?.ai), actionsView(ctx, current, details, showDetails));
    if (focus) ctx.heading.focus();
  };
  showDetails(item);
  side.append(contextView(context), linksView(ctx, context, labelCounts));
}

// "Not analysed yet" with its reason, and a way to finish the unanalysed
// items now instead of at the next start.
function analysisView(item, ai) {
  const state = analysisState(item, ai);
  if (state.done) return null;
  const retry = h('button', { type: 'button', class: 'button secondary', text: 'Retry now' });
  const outcome = h('p', { class: 'result', role: 'status' });
  retry.addEventListener('click', async () => {
    setBusy(retry, true, 'Starting…');
    outcome.className = 'result';
    outcome.textContent = '';
    try {
      await api.post(api.paths.finishItems, {});
      outcome.className = 'result ok';
      outcome.textContent = 'Started. Open the memory again in a moment to see the analysis.';
    } catch (error) {
      outcome.className = 'result error';
      outcome.textContent = describeError(error);
    } finally {
      setBusy(retry, false);
    }
  });
  return h('div', { class: 'notice analysis-state', role: 'group', 'aria-label': 'Analysis' },
    h('p', {}, h('strong', { text: state.text }), ` · ${state.reason}`),
    aiWorking(ai) ? null : h('p', { class: 'hint' }, h('a', { href: AI_SETUP_PATH, text: 'How to set up an AI service' })),
    canRetryAnalysis(ai, state.reason) ? [h('div', { class: 'actions' }, retry), outcome] : null);
}

function detailsView(item, ai) {
  const parts = [];
  const meta = h('p', { class: 'meta', text: itemMeta(item) });
  parts.push(meta);
  const analysis = analysisView(item, ai);
  if (analysis) parts.push(analysis);
  if (item.mediaUrl) {
    const isImage = item.kind === 'image' || (item.contentType ?? '').toLowerCase().startsWith('image/');
    if (isImage) {
      const image = h('img', { class: 'item-image', alt: `Image of “${itemTitle(item)}”` });
      const missing = h('p', { class: 'muted', text: 'The image could not be loaded.', hidden: true });
      const fail = () => {
        image.hidden = true;
        missing.hidden = false;
      };
      image.addEventListener('error', fail);
      // The file comes through fetch, which sends the token header.
      api.mediaObjectUrl(item.mediaUrl).then((url) => {
        image.addEventListener('load', () => URL.revokeObjectURL(url), { once: true });
        image.src = url;
      }, fail);
      parts.push(h('figure', { class: 'item-figure' }, image, missing));
    } else {
      const link = h('a', { href: '#', text: 'Download the attached file' });
      link.addEventListener('click', async (event) => {
        event.preventDefault();
        try {
          const url = await api.mediaObjectUrl(item.mediaUrl);
          const save = h('a', { href: url, download: item.mediaUrl.split('/').pop() || '' });
          document.body.append(save);
          save.click();
          save.remove();
          setTimeout(() => URL.revokeObjectURL(url), 60000);
        } catch (error) {
          showError(describeError(error));
        }
      });
      parts.push(h('p', {}, link));
    }
  }
  const summary = itemSummary(item);
  if (summary) parts.push(h('h2', { text: 'Summary' }), h('p', { class: 'prewrap', text: summary }));
  if (item.content) parts.push(h('h2', { text: 'Content' }), h('p', { class: 'prewrap content', text: item.content }));
  if (item.tags?.length) parts.push(h('h2', { text: 'Tags' }), chipList(item.tags));
  if (item.keywords?.length) parts.push(h('h2', { text: 'Keywords' }), chipList(item.keywords, 'chips chips-quiet'));
  parts.push(h('h2', { text: 'Details' }), definitionList([
    ['Label', item.label],
    ['Follow-up', item.followUp],
    ['Kind', item.kind],
    ['Source', item.sourceLabel],
    ['Created', item.createdAt],
    ['Updated', item.updatedAt],
    ['Analysis', analysisState(item, ai).done ? ['Analysed', item.statusTime].filter((part) => part).join(' · ') : 'Not analysed yet'],
    ['More', item.extraText],
  ]));
  return parts;
}

function actionsView(ctx, item, details, showDetails) {
  const edit = h('button', { type: 'button', class: 'button', text: 'Edit' });
  const remove = h('button', { type: 'button', class: 'button danger', text: 'Delete' });
  const actions = h('div', { class: 'actions' }, edit, remove);
  if (hasBridge()) {
    actions.append(h('button', {
      type: 'button',
      class: 'button secondary',
      text: 'Share as file',
      on: { click: () => shareItem(item) },
    }));
  }
  const confirmBox = h('div', { class: 'confirm', hidden: true, role: 'group', 'aria-label': 'Confirm deletion' });
  const wrap = h('div', {}, actions, confirmBox);

  edit.addEventListener('click', () => {
    details.replaceChildren(editForm(item, showDetails));
    details.querySelector('input')?.focus();
  });
  remove.addEventListener('click', () => {
    const yes = h('button', { type: 'button', class: 'button danger', text: 'Delete for good' });
    const no = h('button', { type: 'button', class: 'button secondary', text: 'Keep it' });
    const errors = formErrors();
    confirmBox.replaceChildren(h('p', { text: 'Delete this memory? This cannot be undone.' }),
      h('div', { class: 'actions' }, yes, no), errors.element);
    confirmBox.hidden = false;
    no.addEventListener('click', () => {
      confirmBox.hidden = true;
      remove.focus();
    });
    yes.addEventListener('click', async () => {
      setBusy(yes, true, 'Deleting…');
      try {
        await api.del(api.paths.item(item.id));
        showSuccess(`Deleted “${itemTitle(item)}”.`);
        ctx.navigate('/memories', { replace: true });
      } catch (error) {
        errors.show(describeError(error));
        setBusy(yes, false);
      }
    });
    no.focus();
  });
  return wrap;
}

function shareItem(item) {
  const title = itemTitle(item);
  const content = [title, item.summary, item.content].filter((part) => part).join('\n\n');
  const fileName = `${cutAtWord(title.replace(/[\\/:*?"<>|\u0000-\u001f]+/gu, ' '), 60) || 'memory'}.txt`;
  if (!postToHost(BRIDGE.shareFile, { fileName, content })) showError('Sharing is not available.');
}

function editForm(item, showDetails) {
  const title = h('input', { type: 'text', value: item.title ?? '', required: true });
  const summary = h('textarea', { rows: '4', value: item.summary ?? '' });
  const content = h('textarea', { rows: '8', value: item.content ?? '' });
  const tags = h('input', { type: 'text', value: (item.tags ?? []).join(', ') });
  const keywords = h('input', { type: 'text', value: (item.keywords ?? []).join(', ') });
  const label = h('input', { type: 'text', value: item.label ?? '' });
  const followUp = h('input', { type: 'text', value: item.followUp ?? '' });
  const save = h('button', { type: 'submit', class: 'button', text: 'Save' });
  const cancel = h('button', { type: 'button', class: 'button secondary', text: 'Cancel' });
  const errors = formErrors();
  const titleField = field('Title', title);
  titleField.append(lengthCounter(title, LIMITS.title));
  const summaryField = field('Summary', summary);
  summaryField.append(lengthCounter(summary, LIMITS.summary));
  const labelField = field('Label', label, 'Short; no line breaks or " & \' < >.');
  labelField.append(lengthCounter(label, LIMITS.label));
  const form = h('form', { class: 'form', novalidate: true, 'aria-label': 'Edit the memory' },
    h('h2', { text: 'Edit' }),
    titleField, summaryField,
    field('Content', content),
    field('Tags', tags, `Separated by commas; at most ${LIMITS.tags}.`),
    field('Keywords', keywords, `Separated by commas; at most ${LIMITS.keywords}.`),
    labelField,
    field('Follow-up', followUp),
    errors.element,
    h('div', { class: 'actions' }, save, cancel));
  cancel.addEventListener('click', () => showDetails(item, { focus: true }));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const fields = {
      title: title.value, summary: summary.value, content: content.value, tags: tags.value,
      keywords: keywords.value, label: label.value, followUp: followUp.value,
    };
    const problems = checkItemEdit(fields);
    if (problems.length > 0) {
      errors.show(problems);
      return;
    }
    errors.clear();
    setBusy(save, true, 'Saving…');
    try {
      const updated = await api.put(api.paths.item(item.id), itemEditBody(fields));
      showSuccess('Saved.');
      // An edit is not analysed again: say so when the text changed but its
      // summary and follow-up were left as they were.
      const textChanged = fields.content.trim() !== (item.content ?? '').trim();
      const analysisKept = fields.summary.trim() === (item.summary ?? '').trim() &&
        fields.followUp.trim() === (item.followUp ?? '').trim();
      showDetails(updated ?? item, {
        focus: true,
        note: textChanged && analysisKept && (item.summary || item.followUp) ? STALE_ANALYSIS_TEXT : null,
      });
    } catch (error) {
      errors.show(describeError(error));
      setBusy(save, false);
    }
  });
  return form;
}

function contextView(context) {
  return h('section', { class: 'panel', 'aria-labelledby': 'context-heading' },
    h('h2', { id: 'context-heading', text: 'Around this memory' }),
    h('h3', { text: 'Before' }), itemLinkList(context.before, 'Nothing earlier.'),
    h('h3', { text: 'After' }), itemLinkList(context.after, 'Nothing later.'));
}

function linksView(ctx, context, labelCounts) {
  const item = context.item;
  const section = h('section', { class: 'panel', 'aria-labelledby': 'links-heading' });
  const list = h('ul', { class: 'link-list' });
  const listErrors = formErrors();

  const reload = async () => {
    try {
      const fresh = await api.get(api.paths.itemContext(item.id));
      if (!ctx.isCurrent()) return;
      context.links = fresh?.links ?? [];
      renderLinks();
    } catch (error) {
      listErrors.show(describeError(error));
    }
  };

  const renderLinks = () => {
    const links = Array.isArray(context.links) ? context.links : [];
    if (links.length === 0) {
      list.replaceChildren(h('li', { class: 'muted', text: 'No links yet.' }));
      return;
    }
    list.replaceChildren(...links.map((link) => {
      const outgoing = link.direction === DIRECTION_OUTGOING;
      const removeButton = h('button', { type: 'button', class: 'link', text: 'Remove',
        'aria-label': `Remove the ${link.linkType} link with “${itemTitle(link.item)}”` });
      removeButton.addEventListener('click', async () => {
        setBusy(removeButton, true, 'Removing…');
        try {
          await api.del(api.paths.link(link.id));
          showSuccess('Link removed.');
          await reload();
        } catch (error) {
          listErrors.show(describeError(error));
          setBusy(removeButton, false);
        }
      });
      const labels = [link.labelA, link.labelB].filter((label) => label).join(' / ');
      return h('li', { class: 'link-row' },
        h('span', { class: 'link-direction', text: outgoing ? '→' : '←', 'aria-hidden': 'true' }),
        h('div', { class: 'item-body' },
          h('p', { class: 'meta', text: `${outgoing ? 'Links to' : 'Linked from'} · ${link.linkType}${labels ? ` · ${labels}` : ''}` }),
          h('a', { href: itemHref(link.item?.id ?? ''), text: itemTitle(link.item) })),
        removeButton);
    }));
  };
  renderLinks();

  // dom.js's append skips the null of an empty label list (Element.append
  // would show it as the text "null").
  append(section, [h('h2', { id: 'links-heading', text: 'Links' }), list, listErrors.element,
    addLinkForm(context, labelCounts, reload), labelCountsView(labelCounts)]);
  return section;
}

function addLinkForm(context, labelCounts, reload) {
  const item = context.item;
  const findText = h('input', { type: 'search', autocomplete: 'off' });
  const findButton = h('button', { type: 'button', class: 'button secondary', text: 'Find' });
  const target = h('select', { required: true });
  const type = h('select', {}, LINK_TYPES.map((value) => h('option', { value, text: value })));
  const labelA = h('input', { type: 'text', list: uid('labels-a') });
  const labelB = h('input', { type: 'text', list: uid('labels-b') });
  const suggestions = (input, entries) => h('datalist', { id: input.getAttribute('list') },
    (entries ?? []).map((entry) => h('option', { value: entry.key })));
  const add = h('button', { type: 'submit', class: 'button', text: 'Add the link' });
  const errors = formErrors();
  const findNote = h('p', { class: 'hint', role: 'status' });

  const fillTargets = (items) => {
    const seen = new Set();
    const options = [h('option', { value: '', text: 'Choose a memory…' })];
    for (const candidate of items) {
      if (!candidate?.id || candidate.id === item.id || seen.has(candidate.id)) continue;
      seen.add(candidate.id);
      options.push(h('option', { value: candidate.id, text: `${itemTitle(candidate)} (${candidate.createdAt ?? ''})` }));
    }
    target.replaceChildren(...options);
  };
  fillTargets([...(context.before ?? []), ...(context.after ?? [])]);

  const find = async () => {
    setBusy(findButton, true, 'Finding…');
    findNote.textContent = '';
    try {
      const page = await api.get(api.paths.items, { filterA: findText.value.trim(), limit: 20, offset: 0 });
      const found = Array.isArray(page?.items) ? page.items : [];
      fillTargets(found);
      findNote.textContent = `${plural(Math.max(target.options.length - 1, 0), 'memory', 'memories')} to choose from.`;
    } catch (error) {
      findNote.textContent = describeError(error);
    } finally {
      setBusy(findButton, false);
    }
  };
  findButton.addEventListener('click', find);
  findText.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      find();
    }
  });

  const labelAField = field('Label A', labelA);
  labelAField.append(lengthCounter(labelA, LIMITS.label), suggestions(labelA, labelCounts?.labelA));
  const labelBField = field('Label B', labelB);
  labelBField.append(lengthCounter(labelB, LIMITS.label), suggestions(labelB, labelCounts?.labelB));
  const form = h('form', { class: 'form', novalidate: true, 'aria-labelledby': 'add-link-heading' },
    h('h3', { id: 'add-link-heading', text: 'Add a link' }),
    h('div', { class: 'inline-form' }, field('Find a memory', findText), h('div', { class: 'actions' }, findButton)),
    findNote,
    field('Link to', target, 'Neighbours in time are listed until you search.'),
    field('Link type', type),
    labelAField, labelBField,
    errors.element,
    h('div', { class: 'actions' }, add));

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const fields = { toId: target.value, linkType: type.value, labelA: labelA.value, labelB: labelB.value };
    const problems = checkLink(fields, item.id);
    if (problems.length > 0) {
      errors.show(problems);
      return;
    }
    errors.clear();
    setBusy(add, true, 'Adding…');
    try {
      await api.post(api.paths.itemLinks(item.id), {
        toId: fields.toId,
        linkType: fields.linkType,
        labelA: fields.labelA.trim() || null,
        labelB: fields.labelB.trim() || null,
      });
      showSuccess('Link added.');
      labelA.value = '';
      labelB.value = '';
      await reload();
    } catch (error) {
      errors.show(describeError(error));
    } finally {
      setBusy(add, false);
    }
  });
  return form;
}

function labelCountsView(counts) {
  const rows = [['Label A', counts?.labelA], ['Label B', counts?.labelB]]
    .filter(([, entries]) => Array.isArray(entries) && entries.length > 0);
  if (rows.length === 0) return null;
  return h('div', { class: 'label-counts' },
    h('h3', { text: 'Labels in use' }),
    rows.map(([title, entries]) => h('div', {},
      h('p', { class: 'meta', text: title }),
      chipList(entries.map((entry) => `${entry.key} (${entry.count})`), 'chips chips-quiet'))));
}
