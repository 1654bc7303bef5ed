// Calls of the local JSON API. Every request carries the access token in
// the X-Quelo-Token header. The token arrives once, in the fragment of the
// start address (a fragment never reaches any server), and is kept in this
// tab's session storage, which belongs to this page's origin alone: no page
// of another port or host of this machine can read it, and no cookie exists
// that a browser could send anywhere. Refusals come back as ApiError with
// the status and the server's `error` text. See docs/API.md.

const JSON_TYPE = 'application/json';
const TOKEN_HEADER = 'X-Quelo-Token';
const TOKEN_KEY = 'quelo.token';

let memoryToken = null; // when session storage is not available

function readToken() {
  try {
    return sessionStorage.getItem(TOKEN_KEY) ?? memoryToken;
  } catch {
    return memoryToken;
  }
}

// Takes the token from the address's fragment into session storage and
// drops it from the address (history). True when a token is at hand.
export function adoptToken() {
  const fragment = new URLSearchParams(location.hash.slice(1));
  const token = fragment.get('token');
  if (token) {
    memoryToken = token;
    try {
      sessionStorage.setItem(TOKEN_KEY, token);
    } catch {
      // memoryToken holds it for this page's life.
    }
    fragment.delete('token');
    const rest = fragment.toString();
    history.replaceState(null, '', location.pathname + location.search + (rest ? `#${rest}` : ''));
  }
  return Boolean(readToken());
}

function authHeaders(headers = {}) {
  const token = readToken();
  if (token) headers[TOKEN_HEADER] = token;
  return headers;
}

export const NETWORK_ERROR = "The app's local server cannot be reached.";

export class ApiError extends Error {
  constructor(status, message, body = null) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.body = body;
  }
}

let unauthorizedListener = null;

// Called with (error, path) for every 401 answer.
export function onUnauthorized(listener) {
  unauthorizedListener = listener;
}

export function buildUrl(path, params) {
  const search = new URLSearchParams();
  for (const [name, value] of Object.entries(params ?? {})) {
    if (value !== undefined && value !== null && value !== '') search.set(name, String(value));
  }
  const query = search.toString();
  return query ? `${path}?${query}` : path;
}

function parseJson(text) {
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The message of a refused request: the error object's text when there is
// one, else a generic text with the status.
export function errorMessage(status, body, statusText = '') {
  if (body && typeof body === 'object') {
    for (const name of ['error', 'message']) {
      if (typeof body[name] === 'string' && body[name].trim()) return body[name];
    }
  }
  return `The request failed (${status}${statusText ? ` ${statusText}` : ''}).`;
}

function refused(status, body, statusText, path) {
  const error = new ApiError(status, errorMessage(status, body, statusText), body);
  if (status === 401 && unauthorizedListener) unauthorizedListener(error, path);
  return error;
}

// One JSON call. POST and PUT always carry a JSON body ({} when none).
export async function request(method, path, { params, body, signal } = {}) {
  const init = { method, credentials: 'omit', headers: authHeaders({ Accept: JSON_TYPE }), signal };
  if (method === 'POST' || method === 'PUT') {
    init.headers['Content-Type'] = JSON_TYPE;
    init.body = JSON.stringify(body ?? {});
  }
  let response;
  try {
    response = await fetch(buildUrl(path, params), init);
  } catch (error) {
    if (error?.name === 'AbortError') throw error;
    throw new ApiError(0, NETWORK_ERROR);
  }
  const data = parseJson(await response.text());
  if (!response.ok) throw refused(response.status, data, response.statusText, path);
  return data;
}

export const get = (path, params, options) => request('GET', path, { ...options, params });
export const post = (path, body, options) => request('POST', path, { ...options, body });
export const put = (path, body, options) => request('PUT', path, { ...options, body });
export const del = (path, options) => request('DELETE', path, options);

// A multipart upload with progress (fetch cannot report upload progress).
// onProgress(loaded, total) follows the request body; the promise gives the
// parsed answer or fails with ApiError. `signal` aborts it.
export function upload(path, form, { onProgress, signal } = {}) {
  return new Promise((resolve, reject) => {
    const xhr = new XMLHttpRequest();
    xhr.open('POST', path);
    xhr.setRequestHeader('Accept', JSON_TYPE);
    for (const [name, value] of Object.entries(authHeaders())) xhr.setRequestHeader(name, value);
    xhr.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable && onProgress) onProgress(event.loaded, event.total);
    });
    xhr.addEventListener('load', () => {
      const data = parseJson(xhr.responseText);
      if (xhr.status >= 200 && xhr.status < 300) resolve(data);
      else reject(refused(xhr.status, data, xhr.statusText, path));
    });
    xhr.addEventListener('error', () => reject(new ApiError(0, NETWORK_ERROR)));
    xhr.addEventListener('abort', () => reject(new DOMException('Upload cancelled', 'AbortError')));
    if (signal) signal.addEventListener('abort', () => xhr.abort(), { once: true });
    xhr.send(form);
  });
}

// A media file of the API as an object URL (images and downloads cannot
// send the token header themselves). The caller revokes it.
export async function mediaObjectUrl(path, { signal } = {}) {
  let response;
  try {
    response = await fetch(path, { credentials: 'omit', headers: authHeaders(), signal });
  } catch (error) {
    if (error?.name === 'AbortError') throw error;
    throw new ApiError(0, NETWORK_ERROR);
  }
  if (!response.ok) throw refused(response.status, parseJson(await response.text()), response.statusText, path);
  return URL.createObjectURL(await response.blob());
}

// Route paths (docs/API.md section 5).
export const paths = Object.freeze({
  info: '/api/info',
  aiTest: '/api/ai/test',
  account: (sub) => `/api/account/${sub}`,
  items: '/api/items',
  knownValues: '/api/known-values',
  merge: '/api/items/merge',
  finishItems: '/api/items/finish',
  item: (id) => `/api/items/${encodeURIComponent(id)}`,
  itemContext: (id) => `/api/items/${encodeURIComponent(id)}/context`,
  itemLinks: (id) => `/api/items/${encodeURIComponent(id)}/links`,
  link: (id) => `/api/links/${encodeURIComponent(id)}`,
  linkLabels: '/api/links/labels',
  upload: '/api/upload',
  search: '/api/search',
  chat: '/api/chat',
  chatHistory: '/api/chat/history',
  chatHistoryClear: '/api/chat/history/clear',
  weeklyDigest: '/api/digest/weekly',
  digestSummary: '/api/digest/summary',
  resurface: '/api/resurface',
  today: '/api/today',
  suggestion: '/api/suggestion',
  dueReviews: '/api/reviews/due',
  completeReview: '/api/reviews/complete',
  snoozeReviews: '/api/reviews/snooze',
  reviewAction: '/api/review/action',
  settings: '/api/settings',
  syncStatus: '/api/sync/status',
  syncNow: '/api/sync/now',
});
