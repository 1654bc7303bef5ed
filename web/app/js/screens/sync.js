// Sync: the state of the synchronisation with the account server (whether
// it is set up, running, the last success and error, what moved) and a
// "Sync now" button that runs one pass and shows its outcome.

import * as api from '../api.js';
import { definitionList, h, setBusy } from '../dom.js';
import { describeError, showSuccess } from '../status.js';

export const SYNCED_TEXT = 'Sync finished.';

// [term, value] rows of a status object (rows without a value are left out).
export function statusRows(status) {
  if (!status || typeof status !== 'object') return [];
  return [
    ['Set up', status.configured ? 'Yes' : 'No'],
    ['Running', status.syncing ? 'Yes' : 'No'],
    ['Last sync', status.lastSyncAt ?? 'Never'],
    ['Last error', status.lastError],
    ['Sent in the last sync', status.lastPushed === undefined ? null : String(status.lastPushed)],
    ['Received in the last sync', status.lastPulled === undefined ? null : String(status.lastPulled)],
    ['Server', status.baseUrl],
    ['Deletions waiting', status.pendingDeletions === undefined ? null : String(status.pendingDeletions)],
    ['Interval', status.intervalMinutes === undefined ? null : `${status.intervalMinutes} minutes`],
  ];
}

export default {
  async render(ctx) {
    const { view } = ctx;
    const facts = h('div', { id: 'sync-facts' });
    const notice = h('p', { class: 'notice', hidden: true });
    const result = h('p', { class: 'result', role: 'status' });
    const show = (status) => {
      const unavailable = typeof status?.error === 'string' && status.error;
      notice.hidden = !unavailable;
      notice.textContent = unavailable || '';
      facts.replaceChildren(definitionList(statusRows(status)));
    };
    show(await api.get(api.paths.syncStatus));

    const syncNow = h('button', { type: 'button', class: 'button', text: 'Sync now' });
    const refresh = h('button', { type: 'button', class: 'button secondary', text: 'Refresh' });
    syncNow.addEventListener('click', async () => {
      setBusy(syncNow, true, 'Syncing…');
      result.className = 'result';
      result.setAttribute('role', 'status');
      result.textContent = '';
      try {
        const answer = await api.post(api.paths.syncNow);
        show(answer.status);
        result.className = 'result ok';
        result.textContent = SYNCED_TEXT;
        showSuccess(SYNCED_TEXT);
      } catch (error) {
        result.className = 'result error';
        result.setAttribute('role', 'alert');
        result.textContent = describeError(error);
        try {
          show(await api.get(api.paths.syncStatus));
        } catch {
          // The error above is what matters.
        }
      } finally {
        setBusy(syncNow, false);
      }
    });
    refresh.addEventListener('click', async () => {
      setBusy(refresh, true, 'Refreshing…');
      try {
        show(await api.get(api.paths.syncStatus));
      } catch (error) {
        result.className = 'result error';
        result.textContent = describeError(error);
      } finally {
        setBusy(refresh, false);
      }
    });

    view.append(h('section', { class: 'panel', 'aria-labelledby': 'sync-state' },
      h('h2', { id: 'sync-state', text: 'Synchronisation' }),
      notice,
      facts,
      h('div', { class: 'actions' }, syncNow, refresh),
      result));
  },
};
