// Voice recording control, shown only inside the app (the bridge carries
// the start and stop commands). It is driven entirely by the host's
// recording-state pushes: each push replaces the whole view.

import { BRIDGE, PUSH } from './constants.js';
import { hasBridge, onPush, postToHost } from './bridge.js';
import { h } from './dom.js';

export const IDLE_STATE = Object.freeze({
  active: false, busy: false, status: '', elapsed: '', count: 0, text: '', summary: '',
  savedTitle: '', error: '', started: null,
});

// Gives {element, dispose} or null when there is no bridge.
export function recordingPanel() {
  if (!hasBridge()) return null;
  const button = h('button', { type: 'button', class: 'button record', 'aria-pressed': 'false' });
  const status = h('p', { class: 'record-status', role: 'status' });
  const elapsed = h('span', { class: 'record-elapsed' });
  const count = h('span', { class: 'muted' });
  const transcript = h('p', { class: 'record-text prewrap' });
  const summary = h('p', { class: 'prewrap' });
  const summaryBlock = h('div', { hidden: true }, h('h3', { text: 'Summary' }), summary);
  const saved = h('p', { class: 'result ok', hidden: true });
  const error = h('p', { class: 'result error', role: 'alert', hidden: true });
  let state = IDLE_STATE;

  button.addEventListener('click', () => {
    postToHost(state.active ? BRIDGE.recordStop : BRIDGE.recordStart);
  });

  const show = (next) => {
    state = { ...IDLE_STATE, ...next };
    button.textContent = state.active ? 'Stop recording' : 'Start recording';
    button.setAttribute('aria-pressed', state.active ? 'true' : 'false');
    button.disabled = Boolean(state.busy);
    button.classList.toggle('recording', Boolean(state.active));
    status.textContent = state.status || (state.active ? 'Recording' : 'Ready to record');
    elapsed.textContent = state.active || state.elapsed ? state.elapsed : '';
    count.textContent = state.count > 0 ? `${state.count} ${state.count === 1 ? 'piece' : 'pieces'} recognised` : '';
    transcript.textContent = state.text;
    transcript.hidden = !state.text;
    summary.textContent = state.summary;
    summaryBlock.hidden = !state.summary;
    saved.textContent = state.savedTitle ? `Saved as “${state.savedTitle}”.` : '';
    saved.hidden = !state.savedTitle || state.active;
    error.textContent = state.error;
    error.hidden = !state.error;
  };
  show(IDLE_STATE);
  const unsubscribe = onPush(PUSH.recordingState, (message) => show(message.state ?? {}));

  const element = h('section', { class: 'panel', 'aria-labelledby': 'record-heading' },
    h('h2', { id: 'record-heading', text: 'Voice note' }),
    h('div', { class: 'record-bar' }, button, elapsed, count),
    status, transcript, summaryBlock, saved, error);
  return { element, dispose: unsubscribe };
}
