// Settings: the switches and values the app lets the page change (reminders,
// suggestions, automatic review, hosted service, sync interval, server
// address), the read-only facts beside them, and the saved state.

import * as api from '../api.js';
import { LIMITS } from '../constants.js';
import { checkboxField, definitionList, field, formErrors, h, setBusy } from '../dom.js';
import { describeError, showError, showSuccess } from '../status.js';
import { modeWords } from './reviews.js';

export const SETTINGS_SAVED_TEXT = 'Settings saved.';
// Shown when the answer to an address change carried no message of its own.
const SIGNED_OUT_FOR_SERVER_TEXT = 'The server address changed, so you were signed out. Sign in at the new server.';

// The problems of the form's values; empty when they can be sent.
export function checkSettings({ syncIntervalMinutes, serverUrl }) {
  const problems = [];
  const minutes = Number(syncIntervalMinutes);
  if (!Number.isInteger(minutes) || minutes < LIMITS.syncIntervalMin || minutes > LIMITS.syncIntervalMax) {
    problems.push(`The sync interval must be a whole number of minutes from ${LIMITS.syncIntervalMin} to ${LIMITS.syncIntervalMax}.`);
  }
  const address = serverUrl.trim();
  if (address) {
    let url = null;
    try {
      url = new URL(address);
    } catch {
      url = null;
    }
    if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:')) {
      problems.push('The server address must be an absolute http or https address.');
    }
  }
  return problems;
}

export default {
  async render(ctx) {
    const { app, view } = ctx;
    const settings = await api.get(api.paths.settings);
    const facts = h('div', {});
    const serverInUse = h('p', { class: 'hint server-in-use' });
    const controls = {
      remindersEnabled: h('input', { type: 'checkbox', name: 'remindersEnabled' }),
      suggestionsEnabled: h('input', { type: 'checkbox', name: 'suggestionsEnabled' }),
      autoReviewEnabled: h('input', { type: 'checkbox', name: 'autoReviewEnabled' }),
      useHostedService: h('input', { type: 'checkbox', name: 'useHostedService' }),
      syncIntervalMinutes: h('input', {
        type: 'number', name: 'syncIntervalMinutes', min: LIMITS.syncIntervalMin, max: LIMITS.syncIntervalMax,
        step: 1, required: true, inputmode: 'numeric',
      }),
      serverUrl: h('input', { type: 'url', name: 'serverUrl', autocomplete: 'url', spellcheck: 'false' }),
    };
    const show = (values) => {
      for (const name of ['remindersEnabled', 'suggestionsEnabled', 'autoReviewEnabled', 'useHostedService']) {
        controls[name].checked = Boolean(values[name]);
      }
      controls.syncIntervalMinutes.value = String(values.syncIntervalMinutes ?? '');
      // The field holds the address the user set; the one in use is said
      // below it, as the Sync and sign-in screens say it.
      controls.serverUrl.value = values.customServerUrl ?? '';
      serverInUse.textContent = values.serverAddress ? `In use: ${values.serverAddress}` : '';
      facts.replaceChildren(definitionList([
        ['Memories stored', String(values.itemCount ?? 0)],
        ['Review planning', modeWords(values.mode)],
        ['Last review run', values.lastReviewRun ?? 'Not yet'],
        ['Automatic sync', values.autoSync ? 'On' : 'Off'],
      ]));
    };
    show(settings);

    const errors = formErrors();
    const result = h('p', { class: 'result', role: 'status' });
    const save = h('button', { type: 'submit', class: 'button', text: 'Save settings' });
    const form = h('form', { class: 'form', novalidate: true },
      checkboxField('Review reminders', controls.remindersEnabled),
      checkboxField('Suggestions in answers', controls.suggestionsEnabled),
      checkboxField('Automatic review of old notes', controls.autoReviewEnabled),
      checkboxField('Use the hosted service', controls.useHostedService),
      field('Sync interval (minutes)', controls.syncIntervalMinutes,
        `From ${LIMITS.syncIntervalMin} to ${LIMITS.syncIntervalMax}; a running sync keeps its interval until it restarts.`),
      field('Server address', controls.serverUrl,
        'The account server for sign-in, sync and the hosted service. A new address is checked before it is used, and changing it signs you out. Leave empty for the default.'),
      serverInUse,
      errors.element,
      h('div', { class: 'actions' }, save),
      result);
    // Any change makes the saved state stale.
    form.addEventListener('input', () => {
      result.className = 'result';
      result.textContent = '';
    });
    form.addEventListener('submit', async (event) => {
      event.preventDefault();
      errors.clear();
      const values = {
        remindersEnabled: controls.remindersEnabled.checked,
        suggestionsEnabled: controls.suggestionsEnabled.checked,
        autoReviewEnabled: controls.autoReviewEnabled.checked,
        useHostedService: controls.useHostedService.checked,
        syncIntervalMinutes: controls.syncIntervalMinutes.value.trim(),
        serverUrl: controls.serverUrl.value,
      };
      const problems = checkSettings(values);
      if (problems.length) {
        errors.show(problems);
        return;
      }
      setBusy(save, true, 'Saving…');
      try {
        const answer = await api.post(api.paths.settings, {
          ...values,
          syncIntervalMinutes: Number(values.syncIntervalMinutes),
          serverUrl: values.serverUrl.trim(),
        });
        if (answer.signedOut) {
          // The new server ended the session: the sign-in screen at once,
          // with the reason.
          await app.refreshAccount();
          showError(answer.message || SIGNED_OUT_FOR_SERVER_TEXT);
          ctx.navigate('/account', { replace: true });
          return;
        }
        show(answer.settings);
        result.className = 'result ok';
        result.textContent = SETTINGS_SAVED_TEXT;
        showSuccess(SETTINGS_SAVED_TEXT);
      } catch (error) {
        errors.show(describeError(error));
      } finally {
        setBusy(save, false);
      }
    });

    view.append(
      h('section', { class: 'panel', 'aria-labelledby': 'settings-form' },
        h('h2', { id: 'settings-form', text: 'Preferences' }), form),
      h('section', { class: 'panel', 'aria-labelledby': 'settings-facts' },
        h('h2', { id: 'settings-facts', text: 'This device' }), facts));
  },
};
