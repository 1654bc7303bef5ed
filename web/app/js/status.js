// The status area under the header: short notices and errors that are not
// tied to one form. Errors are announced (role=alert) and stay until the
// next notice or a click on "Dismiss".

import { h } from './dom.js';

let area = null;
let timer = 0;

export function initStatus(element) {
  area = element;
}

function show(text, kind, { sticky = kind === 'error' } = {}) {
  if (!area) return;
  clearTimeout(timer);
  const message = h('p', { class: `status-text status-${kind}`, role: kind === 'error' ? 'alert' : null, text });
  const dismiss = h('button', { type: 'button', class: 'link', text: 'Dismiss', on: { click: clearStatus } });
  area.replaceChildren(h('div', { class: `status-box status-box-${kind}` }, message, dismiss));
  if (!sticky) timer = setTimeout(clearStatus, 6000);
}

export const showInfo = (text) => show(text, 'info');
export const showSuccess = (text) => show(text, 'ok');
export const showError = (text) => show(text, 'error');

export function clearStatus() {
  clearTimeout(timer);
  area?.replaceChildren();
}

// The user-facing text of a failure of any kind.
export function describeError(error) {
  if (error && typeof error.message === 'string' && error.message) return error.message;
  return 'Something went wrong.';
}
