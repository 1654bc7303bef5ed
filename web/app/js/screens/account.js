// Account: sign in (with the remembered login), register with an e-mail
// verification code, the signed-in account's state, sign-out, and the app's
// AI connection test.

import * as api from '../api.js';
import { AI_SETUP_ID, AI_SETUP_TEXTS, aiStatusText } from '../ai_status.js';
import { BRIDGE, LIMITS } from '../constants.js';
import { hasBridge, postToHost } from '../bridge.js';
import { checkboxField, definitionList, field, formErrors, h, setBusy } from '../dom.js';
import { currentPath } from '../router.js';
import { describeError, showSuccess } from '../status.js';
import { checkRegistration, isBlank } from '../validate.js';
import { checkSettings } from './settings.js';

const account = (sub) => api.paths.account(sub);

// The start address asks for no screen: the first screen says what to do
// first instead of naming one.
const START_PATHS = ['/', '/index.html'];
export const FIRST_STEP_TEXT =
  'Welcome to Quelo. To start, create an account below (new here) or sign in; then you can capture your first memory.';
// The same without an account server, which the "Account server" box below
// sets at once.
export const FIRST_STEP_NO_SERVER_TEXT =
  'Welcome to Quelo. No account server is set yet: enter its address under “Account server” below; ' +
  'then create an account (new here) or sign in, and capture your first memory.';
export const NO_SERVER_REGISTER_TEXT =
  'No account server is set, so no account can be created yet. Enter its address under “Account server” below.';

// Whether no account server is set (nobody can register, and the box below
// the forms is where to set one).
function noAccountServer(app) {
  return app.info?.accountServer === false;
}

export default {
  async render(ctx) {
    const { app, view } = ctx;
    // A screen that needed sign-in shows this one; after signing in the
    // user goes on to the screen that was asked for.
    const wantedPath = ctx.wanted !== undefined && ctx.wanted.screen !== this ? currentPath() : '/capture';
    if (!app.signedIn()) {
      const reason = signedOutReasonToShow(app.account);
      if (reason) view.append(h('p', { class: 'notice signed-out-reason', role: 'status', text: reason }));
      if (ctx.wanted && ctx.wanted.screen !== this)
        view.append(h('p', { class: 'notice', text: START_PATHS.includes(ctx.wanted.path)
          ? (noAccountServer(app) ? FIRST_STEP_NO_SERVER_TEXT : FIRST_STEP_TEXT)
          : `Sign in to open ${ctx.wanted.title}.` }));
      const done = async () => {
        await app.refreshAccount();
        if (app.signedIn()) ctx.navigate(wantedPath === '/account' ? '/capture' : wantedPath, { replace: true });
        else ctx.navigate('/account', { replace: true });
      };
      view.append(await signInSection(done), registerSection(app, done), await serverSection(ctx));
      return;
    }
    view.append(stateSection(app, ctx), appSection(app));
  },
};

// Why the start found no session to restore (an earlier version's
// session, a moved or copied folder), shown once in this tab.
const SIGNED_OUT_REASON_KEY = 'quelo.signedOutReasonShown';
let shownReason = null;

function signedOutReasonToShow(state) {
  const reason = state?.signedOutReason;
  if (!reason || reason === shownReason) return null;
  shownReason = reason;
  try {
    if (sessionStorage.getItem(SIGNED_OUT_REASON_KEY) === reason) return null;
    sessionStorage.setItem(SIGNED_OUT_REASON_KEY, reason);
  } catch {
    // Without the tab's storage a reload shows it again.
  }
  return reason;
}

function stateSection(app, ctx) {
  const state = app.account;
  const signOut = h('button', { type: 'button', class: 'button', text: 'Sign out' });
  const errors = formErrors();
  signOut.addEventListener('click', async () => {
    setBusy(signOut, true, 'Signing out…');
    try {
      await api.post(account('sign-out'));
      await app.refreshAccount();
      showSuccess('Signed out.');
      ctx.navigate('/account', { replace: true });
    } catch (error) {
      errors.show(describeError(error));
      setBusy(signOut, false);
    }
  });
  return h('section', { class: 'panel', 'aria-labelledby': 'account-state' },
    h('h2', { id: 'account-state', text: 'Signed in' }),
    definitionList([
      ['User name', state.userName],
      ['E-mail', state.email],
      ['Session expires', state.expiresAt],
      ['Account', state.isDefaultAccount ? 'Default local account' : null],
    ]),
    errors.element,
    h('div', { class: 'actions' }, signOut));
}

function appSection(app) {
  const result = h('p', { class: 'result', role: 'status' });
  const aiLine = h('dd', { class: 'ai-status', text: aiStatusText(app.info?.ai) });
  // The state of the service changes with every call: read it again.
  const refreshAi = async () => {
    try {
      app.info = await api.get(api.paths.info);
      aiLine.textContent = aiStatusText(app.info?.ai);
    } catch {
      // The line keeps what it said.
    }
    aiLine.dataset.read = 'true';
  };
  refreshAi();
  const test = h('button', { type: 'button', class: 'button secondary', text: 'Test the AI connection' });
  test.addEventListener('click', async () => {
    setBusy(test, true, 'Testing…');
    result.textContent = '';
    try {
      const answer = await api.get(api.paths.aiTest);
      result.className = answer.ok ? 'result ok' : 'result error';
      result.textContent = answer.ok
        ? `Connected (${answer.elapsedMs} ms).`
        : `Not connected: ${answer.message || 'no answer'}`;
    } catch (error) {
      result.className = 'result error';
      result.textContent = describeError(error);
    } finally {
      setBusy(test, false);
    }
    await refreshAi();
  });
  const actions = h('div', { class: 'actions' }, test);
  if (hasBridge()) {
    actions.append(h('button', {
      type: 'button',
      class: 'button secondary',
      text: 'Show the data folder',
      on: { click: () => postToHost(BRIDGE.dataDirectory) },
    }));
  }
  return h('section', { class: 'panel', 'aria-labelledby': 'account-app' },
    h('h2', { id: 'account-app', text: 'App' }),
    h('dl', { class: 'facts' },
      h('dt', { text: 'Application' }), h('dd', { text: app.info?.app ?? 'Quelo' }),
      h('dt', { text: 'AI service' }), aiLine,
      app.info?.dataFolder ? [h('dt', { text: 'Data folder' }), h('dd', { class: 'data-folder' },
        h('code', { text: app.info.dataFolder }), ' (your memories, the log and settings.json)')] : null),
    actions,
    result,
    h('h3', { id: AI_SETUP_ID, class: 'small-heading', text: 'Setting up an AI service' }),
    AI_SETUP_TEXTS.map((text) => h('p', { class: 'hint', text })));
}

async function signInSection(done) {
  const login = h('input', { type: 'text', name: 'login', autocomplete: 'username', required: true, autocapitalize: 'none', spellcheck: 'false' });
  const password = h('input', { type: 'password', name: 'password', autocomplete: 'current-password', required: true });
  const remember = h('input', { type: 'checkbox', name: 'remember', checked: true });
  const savePassword = h('input', { type: 'checkbox', name: 'savePassword' });
  const submit = h('button', { type: 'submit', class: 'button', text: 'Sign in' });
  const errors = formErrors();
  const rememberedNote = h('p', { class: 'hint', hidden: true });
  try {
    const remembered = await api.get(account('remembered'));
    if (remembered?.found && remembered.login) {
      login.value = remembered.login;
      savePassword.checked = true;
      rememberedNote.textContent = 'Your login and password are saved on this device.';
      rememberedNote.hidden = false;
    }
  } catch {
    // Without the remembered login the form simply starts empty.
  }
  const form = h('form', { class: 'form', novalidate: true },
    field('E-mail or user name', login),
    field('Password', password),
    rememberedNote,
    checkboxField('Keep me signed in', remember),
    checkboxField('Save my password on this device', savePassword),
    errors.element,
    h('div', { class: 'actions' }, submit));
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    errors.clear();
    if (isBlank(login.value) || password.value.length === 0) {
      errors.show('Enter your login and password.');
      (isBlank(login.value) ? login : password).focus();
      return;
    }
    setBusy(submit, true, 'Signing in…');
    try {
      await api.post(account('sign-in'), {
        login: login.value.trim(),
        password: password.value,
        remember: remember.checked,
        savePassword: savePassword.checked,
      });
      password.value = '';
      showSuccess('Signed in.');
      await done();
    } catch (error) {
      errors.show(describeError(error));
      setBusy(submit, false);
    }
  });
  return h('section', { class: 'panel', 'aria-labelledby': 'sign-in' }, h('h2', { id: 'sign-in', text: 'Sign in' }), form);
}

// The account server in use, which can be changed (or set back to the
// default) without a session: an address that answers nowhere must not lock
// the user out. The app checks a new address before it takes it.
async function serverSection(ctx) {
  let server;
  try {
    server = await api.get(api.paths.settings);
  } catch {
    return null;
  }
  const inUse = h('p', { class: 'server-in-use' });
  const address = h('input', { type: 'url', name: 'serverUrl', autocomplete: 'url', spellcheck: 'false' });
  const save = h('button', { type: 'submit', class: 'button secondary', text: 'Use this server' });
  const useDefault = h('button', { type: 'button', class: 'button secondary', text: 'Use the default server' });
  const errors = formErrors();
  const show = (values) => {
    inUse.textContent = values.serverAddress
      ? `Account server in use: ${values.serverAddress}`
      : 'No account server is in use.';
    address.value = values.customServerUrl ?? '';
    useDefault.hidden = !values.customServerUrl;
    useDefault.textContent = values.defaultServerAddress
      ? `Use the default server (${values.defaultServerAddress})`
      : 'Use the default server';
  };
  show(server);
  const change = async (serverUrl, button) => {
    errors.clear();
    const problems = checkSettings({ syncIntervalMinutes: LIMITS.syncIntervalMin, serverUrl });
    if (problems.length) {
      errors.show(problems);
      return;
    }
    setBusy(button, true, 'Checking…');
    try {
      await api.post(api.paths.settings, { serverUrl: serverUrl.trim() });
    } catch (error) {
      errors.show(describeError(error));
      setBusy(button, false);
      return;
    }
    // The whole screen is drawn again for the new server (its sign-in,
    // registration and address), so this one changes nothing meanwhile:
    // a form that showed the new address here could be typed into and
    // then be replaced, losing what was typed.
    showSuccess('The account server was changed.');
    try {
      await ctx.app.refreshAccount();
    } catch {
      // The screen drawn next reads the state again.
    }
    await ctx.navigate('/account', { replace: true });
  };
  const form = h('form', { class: 'form', novalidate: true },
    inUse,
    field('Server address', address, 'Sign-in, registration and sync use this server. Leave empty for the default.'),
    errors.element,
    h('div', { class: 'actions' }, save, useDefault));
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    change(address.value, save);
  });
  useDefault.addEventListener('click', () => change('', useDefault));
  return h('section', { class: 'panel', 'aria-labelledby': 'account-server' },
    h('h2', { id: 'account-server', text: 'Account server' }), form);
}

// Registration in two steps: ask for a code for the e-mail address, then
// enter the code with a user name and password.
function registerSection(app, done) {
  const email = h('input', { type: 'email', name: 'email', autocomplete: 'email', required: true, autocapitalize: 'none', spellcheck: 'false' });
  const requestButton = h('button', { type: 'submit', class: 'button secondary', text: 'Send a code' });
  const requestErrors = formErrors();
  const requestNote = h('p', { class: 'result', role: 'status' });
  const requestForm = h('form', { class: 'form', novalidate: true },
    field('E-mail address', email, 'We send a verification code to this address.'),
    requestErrors.element,
    h('div', { class: 'actions' }, requestButton),
    requestNote);
  if (app.account && app.account.canSendCodes === false) {
    // Without a server no code can be sent: the box below is the way on,
    // and no button here that cannot work.
    const noServer = noAccountServer(app);
    if (noServer) requestForm.replaceChildren();
    requestForm.prepend(h('p', { class: 'notice no-codes', text: noServer
      ? NO_SERVER_REGISTER_TEXT
      : 'This device cannot send verification codes at the moment.' }));
  }

  const code = h('input', { type: 'text', name: 'code', autocomplete: 'one-time-code', inputmode: 'numeric', required: true });
  const userName = h('input', { type: 'text', name: 'userName', autocomplete: 'username', required: true, minlength: '2', maxlength: '32', autocapitalize: 'none', spellcheck: 'false' });
  const password = h('input', { type: 'password', name: 'password', autocomplete: 'new-password', required: true, minlength: '8', maxlength: '128' });
  const remember = h('input', { type: 'checkbox', checked: true });
  const savePassword = h('input', { type: 'checkbox' });
  const checkButton = h('button', { type: 'button', class: 'button secondary', text: 'Check the code' });
  const registerButton = h('button', { type: 'submit', class: 'button', text: 'Create the account' });
  const otherAddress = h('button', { type: 'button', class: 'link', text: 'Use another e-mail address' });
  const addressNote = h('p', { class: 'hint' });
  const codeNote = h('p', { class: 'result', role: 'status' });
  const registerErrors = formErrors();
  const registerForm = h('form', { class: 'form', novalidate: true, hidden: true },
    addressNote,
    field('Verification code', code),
    h('div', { class: 'actions' }, checkButton),
    codeNote,
    field('User name', userName, '2 to 32 letters, digits, “-”, “.” or “_”.'),
    field('Password', password, 'At least 8 characters.'),
    checkboxField('Keep me signed in', remember),
    checkboxField('Save my password on this device', savePassword),
    registerErrors.element,
    h('div', { class: 'actions' }, registerButton, otherAddress));

  let codeAddress = '';
  const showStep = (second) => {
    requestForm.hidden = second;
    registerForm.hidden = !second;
    (second ? code : email).focus();
  };

  requestForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    requestErrors.clear();
    requestNote.textContent = '';
    if (isBlank(email.value)) {
      requestErrors.show('Enter your e-mail address.');
      email.focus();
      return;
    }
    setBusy(requestButton, true, 'Sending…');
    try {
      const answer = await api.post(account('request-code'), { email: email.value.trim() });
      codeAddress = email.value.trim();
      addressNote.textContent = `${answer?.message || 'A code was sent.'} Address: ${codeAddress}`;
      showStep(true);
    } catch (error) {
      requestErrors.show(describeError(error));
    } finally {
      setBusy(requestButton, false);
    }
  });

  checkButton.addEventListener('click', async () => {
    codeNote.textContent = '';
    if (isBlank(code.value)) {
      registerErrors.show('Enter the code from the e-mail.');
      code.focus();
      return;
    }
    registerErrors.clear();
    setBusy(checkButton, true, 'Checking…');
    try {
      const answer = await api.post(account('check-code'), { email: codeAddress, code: code.value.trim() });
      codeNote.className = 'result ok';
      codeNote.textContent = answer?.message || 'The code is valid.';
    } catch (error) {
      codeNote.className = 'result error';
      codeNote.textContent = describeError(error);
    } finally {
      setBusy(checkButton, false);
    }
  });

  otherAddress.addEventListener('click', () => {
    registerErrors.clear();
    codeNote.textContent = '';
    showStep(false);
  });

  registerForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    const fields = { email: codeAddress, code: code.value, userName: userName.value, password: password.value };
    const problems = checkRegistration(fields);
    if (problems.length > 0) {
      registerErrors.show(problems);
      return;
    }
    registerErrors.clear();
    setBusy(registerButton, true, 'Creating…');
    try {
      await api.post(account('register'), {
        email: codeAddress,
        userName: userName.value.trim(),
        password: password.value,
        code: code.value.trim(),
        remember: remember.checked,
        savePassword: savePassword.checked,
      });
      password.value = '';
      showSuccess('Your account was created.');
      await done();
    } catch (error) {
      registerErrors.show(describeError(error));
      setBusy(registerButton, false);
    }
  });

  return h('section', { class: 'panel', 'aria-labelledby': 'register' },
    h('h2', { id: 'register', text: 'Create an account' }), requestForm, registerForm);
}
