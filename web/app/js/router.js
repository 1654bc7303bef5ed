// Client-side routes on real paths (/memories, /item/<id>, …): the server
// answers every path without a dot with the start page, so a reload lands
// here again. Links inside the page are intercepted; each screen renders
// into a fresh <section>, so late answers of a screen that was left land in
// a detached element and change nothing.

import { h } from './dom.js';

let table = [];
let fallbackPath = '/';
let mainElement = null;
let navElement = null;
let makeContext = null;
let guard = null;
let errorHandler = null;
let current = null;
let renderCount = 0;

// Route: {path: '/item/:id', title, nav (label in the main navigation, or
// absent), screen: {render(ctx)}, signIn (needs a signed-in account)}.
export function defineRoutes(routes, { fallback }) {
  table = routes.map((route) => ({ ...route, parts: route.path.split('/').filter(Boolean) }));
  fallbackPath = fallback;
}

export function matchRoute(pathname) {
  const parts = pathname.split('/').filter(Boolean).map((part) => {
    try {
      return decodeURIComponent(part);
    } catch {
      return part;
    }
  });
  for (const route of table) {
    if (route.parts.length !== parts.length) continue;
    const params = {};
    const matches = route.parts.every((part, index) => {
      if (part.startsWith(':')) {
        params[part.slice(1)] = parts[index];
        return parts[index].length > 0;
      }
      return part === parts[index];
    });
    if (matches) return { route, params };
  }
  return null;
}

export function currentPath() {
  return location.pathname + location.search;
}

export function navigate(path, { replace = false } = {}) {
  if (replace) history.replaceState(null, '', path);
  else if (path !== currentPath()) history.pushState(null, '', path);
  return render({ focus: true });
}

// Replaces the query of the current address without rendering again (a
// screen keeps its filters there, so "back" restores them).
export function replaceQuery(params) {
  const search = new URLSearchParams();
  for (const [name, value] of Object.entries(params)) if (value) search.set(name, value);
  const query = search.toString();
  history.replaceState(null, '', query ? `${location.pathname}?${query}` : location.pathname);
}

function onClick(event) {
  if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.ctrlKey ||
      event.shiftKey || event.altKey) return;
  const link = event.target.closest?.('a[href]');
  if (!link || link.target || link.hasAttribute('download')) return;
  const url = new URL(link.href, location.href);
  if (url.origin !== location.origin || url.pathname.startsWith('/api/')) return;
  if (url.pathname === location.pathname && url.hash) return;
  event.preventDefault();
  navigate(url.pathname + url.search);
}

// contextFactory(route) gives the app part of a screen's context;
// routeGuard(route) may give another route to show instead (sign-in);
// onError(error, view) reports a screen that failed to render.
export function startRouter({ main, nav, contextFactory, routeGuard, onError }) {
  mainElement = main;
  errorHandler = onError;
  navElement = nav;
  makeContext = contextFactory;
  guard = routeGuard;
  document.addEventListener('click', onClick);
  window.addEventListener('popstate', () => render({ focus: true }));
  return render({ focus: false });
}

function renderNav(activeRoute) {
  if (!navElement) return;
  navElement.replaceChildren(...table.filter((route) => route.nav).map((route) =>
    h('li', {}, h('a', {
      href: route.path,
      'aria-current': route.path === activeRoute?.path || route.nav === activeRoute?.navGroup ? 'page' : null,
      text: route.nav,
    }))));
}

// Renders the screen of the current address.
export async function render({ focus }) {
  renderCount += 1;
  const token = renderCount;
  if (current?.cleanup) {
    try {
      current.cleanup();
    } catch {
      // A failing cleanup must not keep the next screen from showing.
    }
  }
  current = null;
  let found = matchRoute(location.pathname);
  if (!found) {
    history.replaceState(null, '', fallbackPath);
    found = matchRoute(fallbackPath);
  }
  const shown = guard?.(found.route) ?? found.route;
  const heading = h('h1', { tabindex: '-1', text: shown.title });
  const view = h('section', { class: 'screen' }, heading);
  mainElement.replaceChildren(view);
  document.title = `${shown.title} · Quelo`;
  renderNav(shown);
  const entry = { cleanup: null };
  current = entry;
  const context = {
    view,
    heading,
    params: found.params,
    query: new URLSearchParams(location.search),
    wanted: found.route,
    setTitle(text) {
      heading.textContent = text;
      document.title = `${text} · Quelo`;
    },
    isCurrent: () => token === renderCount,
    ...makeContext?.(shown),
  };
  // A new screen starts at its top (the focus must not scroll it anywhere).
  if (focus) heading.focus({ preventScroll: true });
  window.scrollTo(0, 0);
  let cleanup = null;
  try {
    cleanup = await shown.screen.render(context);
  } catch (error) {
    if (token === renderCount) errorHandler?.(error, view);
    return;
  }
  if (typeof cleanup === 'function') {
    if (token === renderCount) entry.cleanup = cleanup;
    else cleanup();
  }
}
