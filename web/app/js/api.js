// Calls of the local JSON API. Requests authenticate with the HttpOnly token
// cookie the server set on the start page (credentials: 'same-origin');
// refusals come back as ApiError with the status and the server's `error`
// text. See docs/API.md.

const JSON_TYPE = 'application/json';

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
  const init = { method, credentials: 'same-origin', headers: { Accept: JSON_TYPE }, signal };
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

// Route paths (docs/API.md section 5).
export const paths = Object.freeze({
  info: '/api/info',
  aiTest: '/api/ai/test',
  account: (sub) => `/api/account/${sub}`,
  items: '/api/items',
  knownValues: '/api/known-values',
  merge: '/api/items/merge',
  item: (id) => `/api/items/${encodeURIComponent(id)}`,
  itemContext: (id) => `/api/items/${encodeURIComponent(id)}/context`,
  itemLinks: (id) => `/api/items/${encodeURIComponent(id)}/links`,
  link: (id) => `/api/links/${encodeURIComponent(id)}`,
  linkLabels: '/api/links/labels',
  upload: '/api/upload',
  search: '/api/search',
  settings: '/api/settings',
  syncStatus: '/api/sync/status',
  syncNow: '/api/sync/now',
});
