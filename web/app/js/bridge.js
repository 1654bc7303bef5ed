// The page's side of the native bridge: messages to the host through
// window.webkit.messageHandlers.<name> (absent in a plain browser), and the
// pushes the host delivers by calling window.queloPush(json).

import { BRIDGE, DEFAULT_BRIDGE_NAME } from './constants.js';

let handlerName = DEFAULT_BRIDGE_NAME;
const listeners = new Map();
const latest = new Map();

export function setBridgeName(name) {
  if (typeof name === 'string' && name.trim()) handlerName = name.trim();
}

function handler() {
  const candidate = window.webkit?.messageHandlers?.[handlerName];
  return candidate && typeof candidate.postMessage === 'function' ? candidate : null;
}

// True inside the app, where native-only actions are offered.
export function hasBridge() {
  return handler() !== null;
}

// Posts one message ({type, ...members} as a JSON text). False when there
// is no bridge or posting failed.
export function postToHost(type, members = {}) {
  const target = handler();
  if (!target) return false;
  try {
    const { type: _ignored, ...rest } = members;
    target.postMessage(JSON.stringify({ type, ...rest }));
    return true;
  } catch {
    return false;
  }
}

// Subscribes to pushes of one type; the latest message of that type, if
// one came before, is delivered at once. Gives the unsubscribe function.
export function onPush(type, listener) {
  if (!listeners.has(type)) listeners.set(type, new Set());
  listeners.get(type).add(listener);
  if (latest.has(type)) listener(latest.get(type));
  return () => listeners.get(type)?.delete(listener);
}

// Entry point of the host's pushes: a message object, or its JSON text.
export function receivePush(message) {
  let value = message;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return;
    }
  }
  if (!value || typeof value !== 'object' || typeof value.type !== 'string') return;
  latest.set(value.type, value);
  for (const listener of [...(listeners.get(value.type) ?? [])]) {
    try {
      listener(value);
    } catch (error) {
      reportError(error);
    }
  }
}

// Replaces the queueing window.queloPush of js/boot.js and delivers what
// arrived before.
export function installPushReceiver() {
  const pending = window.__queloPending ?? [];
  window.__queloPending = null;
  window.queloPush = receivePush;
  for (const message of pending) receivePush(message);
}

function reportError(error) {
  const text = error instanceof Error ? `${error.name}: ${error.message}\n${error.stack ?? ''}` : String(error);
  postToHost(BRIDGE.error, { text: text.slice(0, 4000) });
}

// Copies the page's uncaught errors into the app log (inside the app only).
export function relayPageErrors() {
  window.addEventListener('error', (event) => {
    reportError(event.error ?? `${event.message} (${event.filename}:${event.lineno})`);
  });
  window.addEventListener('unhandledrejection', (event) => reportError(event.reason));
}

export function logToHost(text) {
  postToHost(BRIDGE.log, { text: String(text).slice(0, 4000) });
}
