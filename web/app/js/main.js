// Start of the web application: reads the app information and the account
// state, installs the push receiver and the bridge, and starts the router.

import * as api from './api.js';
import { hasBridge, installPushReceiver, logToHost, relayPageErrors, setBridgeName } from './bridge.js';
import { h } from './dom.js';
import { defineRoutes, navigate, render, startRouter } from './router.js';
import { describeError, initStatus, showError } from './status.js';
import account from './screens/account.js';
import capture from './screens/capture.js';
import conversation from './screens/conversation.js';
import digest from './screens/digest.js';
import home from './screens/home.js';
import item from './screens/item.js';
import memories from './screens/memories.js';
import reviews from './screens/reviews.js';
import search from './screens/search.js';
import settings from './screens/settings.js';
import sync from './screens/sync.js';

const TOKEN_MISSING_TEXT =
  "This page was opened without the app's access token. Open Quelo from the app to use it.";

// Application state shared by the screens.
const app = {
  info: null,
  account: null,
  signedIn() {
    return Boolean(this.account?.signedIn);
  },
  async refreshAccount() {
    this.account = await api.get(api.paths.account('status'));
    return this.account;
  },
};

// The navigation lists every route with a `nav` label, in this order.
// Screens of later milestones (settings, sync) add their entries here.
const routes = [
  { path: '/home', title: 'Home', nav: 'Home', screen: home, signIn: true },
  { path: '/capture', title: 'Capture', nav: 'Capture', screen: capture, signIn: true },
  { path: '/memories', title: 'Memories', nav: 'Memories', screen: memories, signIn: true },
  { path: '/item/:id', title: 'Memory', navGroup: 'Memories', screen: item, signIn: true },
  { path: '/search', title: 'Search', nav: 'Search', screen: search, signIn: true },
  { path: '/chat', title: 'Conversation', nav: 'Chat', screen: conversation, signIn: true },
  { path: '/digest', title: 'Weekly digest', nav: 'Digest', screen: digest, signIn: true },
  { path: '/reviews', title: 'Reviews', nav: 'Reviews', screen: reviews, signIn: true },
  { path: '/sync', title: 'Sync', nav: 'Sync', screen: sync, signIn: true },
  { path: '/settings', title: 'Settings', nav: 'Settings', screen: settings, signIn: true },
  { path: '/account', title: 'Account', nav: 'Account', screen: account },
  { path: '/', title: 'Capture', navGroup: 'Capture', screen: capture, signIn: true },
  { path: '/index.html', title: 'Capture', navGroup: 'Capture', screen: capture, signIn: true },
];
const accountRoute = routes.find((route) => route.screen === account);

function routeGuard(route) {
  return route.signIn && !app.signedIn() ? accountRoute : route;
}

let checkingSession = false;

// A 401 outside the account routes: the session ended (sign-out elsewhere,
// expiry) or the token is missing. Re-read the account state and show the
// sign-in screen when nobody is signed in any more.
async function onUnauthorized(error, path) {
  if (path.startsWith('/api/account/') || path === api.paths.info || checkingSession) return;
  checkingSession = true;
  try {
    const wasSignedIn = app.signedIn();
    await app.refreshAccount();
    if (wasSignedIn && !app.signedIn()) {
      showError('You have been signed out. Sign in again to go on.');
      await render({ focus: true });
    }
  } catch (failure) {
    if (failure?.status === 401) showFatal(TOKEN_MISSING_TEXT);
  } finally {
    checkingSession = false;
  }
}

function showFatal(text) {
  document.getElementById('nav').replaceChildren();
  document.getElementById('main').replaceChildren(
    h('section', { class: 'screen' }, h('h1', { text: 'Quelo cannot start' }), h('p', { class: 'notice-error', text })));
}

function onScreenError(error, view) {
  const text = describeError(error);
  view.append(h('p', { class: 'notice-error', role: 'alert', text }));
}

async function boot() {
  api.adoptToken();
  installPushReceiver();
  relayPageErrors();
  initStatus(document.getElementById('status'));
  api.onUnauthorized(onUnauthorized);
  try {
    app.info = await api.get(api.paths.info);
  } catch (error) {
    showFatal(error?.status === 401 ? TOKEN_MISSING_TEXT : describeError(error));
    return;
  }
  setBridgeName(app.info?.bridge);
  document.documentElement.classList.toggle('has-bridge', hasBridge());
  if (hasBridge()) logToHost(`started at ${location.pathname}`);
  try {
    await app.refreshAccount();
  } catch (error) {
    app.account = { signedIn: false };
    showError(describeError(error));
  }
  defineRoutes(routes, { fallback: '/capture' });
  await startRouter({
    main: document.getElementById('main'),
    nav: document.getElementById('nav'),
    contextFactory: () => ({ app, navigate }),
    routeGuard,
    onError: onScreenError,
  });
}

boot();
