// Conversation: the thread with the memory keeper. The history is read on
// open; a question goes out with the last messages of the thread; answers
// show the memories they drew on and a memory the answer stored. Clearing
// the history asks for a confirmation first.

import * as api from '../api.js';
import { CHAT_CONTEXT, ROLE_ASSISTANT, ROLE_USER } from '../constants.js';
import { field, formErrors, h, setBusy } from '../dom.js';
import { itemLinkList, itemHref } from '../items_view.js';
import { describeError, showSuccess } from '../status.js';
import { isBlank } from '../validate.js';

export default {
  async render(ctx) {
    const thread = h('ol', { class: 'chat-thread', 'aria-label': 'Conversation', 'aria-live': 'polite' });
    const empty = h('p', { class: 'muted', text: 'No conversation yet. Ask about your memories.' });
    const question = h('textarea', { rows: '3', required: true });
    const send = h('button', { type: 'submit', class: 'button', text: 'Send' });
    const errors = formErrors();
    const form = h('form', { class: 'form', novalidate: true },
      field('Your question', question, 'For example: when did I last see the dentist?'),
      errors.element, h('div', { class: 'actions' }, send));
    const clear = h('button', { type: 'button', class: 'button secondary', text: 'Clear history' });
    const confirmBox = h('div', { class: 'confirm', hidden: true, role: 'group', 'aria-label': 'Confirm clearing' });

    ctx.view.append(
      h('section', { class: 'panel', 'aria-label': 'Conversation' }, empty, thread),
      h('section', { class: 'panel' }, form),
      h('section', { class: 'panel', 'aria-label': 'History' }, h('div', { class: 'actions' }, clear), confirmBox));

    // The messages of the thread, oldest first: {role, content}.
    const messages = [];
    function addMessage(role, content, extra) {
      messages.push({ role, content });
      empty.hidden = true;
      thread.append(h('li', { class: `chat-message chat-${role === ROLE_USER ? 'user' : 'assistant'}` },
        h('p', { class: 'chat-role', text: role === ROLE_USER ? 'You' : 'Quelo' }),
        h('p', { class: 'prewrap', text: content }),
        extra));
    }

    try {
      const history = await api.get(api.paths.chatHistory);
      if (!ctx.isCurrent()) return undefined;
      for (const entry of Array.isArray(history?.items) ? history.items : []) {
        if (typeof entry?.content === 'string') addMessage(entry.role, entry.content, keptNotes(entry));
      }
    } catch (error) {
      errors.show(describeError(error));
    }

    let running = null;
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      if (isBlank(question.value)) {
        errors.show('Type a question.');
        return;
      }
      errors.clear();
      const text = question.value.trim();
      const recent = messages.slice(-CHAT_CONTEXT).concat([{ role: ROLE_USER, content: text }]);
      running?.abort();
      running = new AbortController();
      setBusy(send, true, 'Thinking…');
      try {
        const answer = await api.post(api.paths.chat, { messages: recent }, { signal: running.signal });
        if (!ctx.isCurrent()) return;
        addMessage(ROLE_USER, text);
        question.value = '';
        const cited = Array.isArray(answer?.items) ? answer.items : [];
        addMessage(ROLE_ASSISTANT, answer?.answer || 'No answer.', [
          savedMemory(answer?.memory),
          cited.length > 0 ? h('details', { class: 'chat-cited' },
            h('summary', { text: `Memories used (${cited.length})` }),
            itemLinkList(cited, '')) : null,
        ]);
      } catch (error) {
        if (error?.name !== 'AbortError') errors.show(describeError(error));
      } finally {
        setBusy(send, false);
      }
    });

    clear.addEventListener('click', () => {
      const yes = h('button', { type: 'button', class: 'button danger', text: 'Clear for good' });
      const no = h('button', { type: 'button', class: 'button secondary', text: 'Keep it' });
      confirmBox.replaceChildren(h('p', { text: 'Clear the whole conversation history?' }), h('div', { class: 'actions' }, yes, no));
      confirmBox.hidden = false;
      no.addEventListener('click', () => { confirmBox.hidden = true; clear.focus(); });
      yes.addEventListener('click', async () => {
        setBusy(yes, true, 'Clearing…');
        try {
          const result = await api.post(api.paths.chatHistoryClear, {});
          if (!ctx.isCurrent()) return;
          messages.length = 0;
          thread.replaceChildren();
          empty.hidden = false;
          confirmBox.hidden = true;
          // The log also holds the notes of the answers: no count of its own.
          if (result?.ok) showSuccess('The conversation history is cleared.');
        } catch (error) {
          confirmBox.append(h('p', { class: 'notice-error', role: 'alert', text: describeError(error) }));
        } finally {
          setBusy(yes, false);
        }
      });
      yes.focus();
    });

    question.focus();
    return () => running?.abort();
  },
};

// The memory an answer saved: {id, content, deleted (since; the history
// says so)}; nothing without one.
export function savedMemory(memory) {
  if (!memory?.id) return null;
  const content = memory.content || 'Untitled memory';
  return h('p', { class: 'chat-memory' }, 'Saved as a memory: ', memory.deleted
    ? h('span', { class: 'deleted-note', text: `${content} (deleted since)` })
    : h('a', { href: itemHref(memory.id), text: content }));
}

// What a reopened answer kept with it: the memory it saved, and the
// memories it drew on (a memory deleted since says so); for an answer of an
// earlier version that pointed at notes, that they were not kept.
export function keptNotes(entry) {
  const saved = savedMemory(entry?.memory);
  const used = usedNotes(entry);
  return saved && used ? [saved, used] : saved ?? used;
}

function usedNotes(entry) {
  if (Array.isArray(entry?.notes) && entry.notes.length > 0) {
    return h('details', { class: 'chat-cited' },
      h('summary', { text: `Memories used (${entry.notes.length})` }),
      h('ul', { class: 'item-links' }, entry.notes.map((note) => h('li', {},
        note.deleted
          ? h('span', { class: 'deleted-note', text: `${note.title || 'Untitled memory'} (deleted since)` })
          : h('a', { href: itemHref(note.id), text: note.title || 'Untitled memory' })))));
  }
  if (entry?.notesLost) {
    return h('p', { class: 'muted chat-notes-lost', text: 'The memories this answer used were not kept with it.' });
  }
  return null;
}
