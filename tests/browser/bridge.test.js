// The page's side of the native bridge: pushes from the host (objects or
// JSON texts, queued before the page is ready) and messages to the host.

import assert from 'node:assert/strict';
import { beforeEach, test } from 'node:test';

globalThis.window = {};
const bridge = await import('../../web/app/js/bridge.js');

beforeEach(() => {
  globalThis.window = {};
});

test('pushes that came before the page was ready are delivered in order', () => {
  window.__queloPending = [
    { type: 'recordingState', state: { count: 1 } },
    '{"type":"recordingState","state":{"count":2}}',
  ];
  bridge.installPushReceiver();
  const seen = [];
  const unsubscribe = bridge.onPush('recordingState', (message) => seen.push(message.state.count));
  assert.deepEqual(seen, [2]); // the latest one is replayed to a late subscriber
  window.queloPush({ type: 'recordingState', state: { count: 3 } });
  window.queloPush('{"type":"recordingState","state":{"count":4}}');
  unsubscribe();
  window.queloPush({ type: 'recordingState', state: { count: 5 } });
  assert.deepEqual(seen, [2, 3, 4]);
  assert.equal(window.__queloPending, null);
});

test('malformed pushes are ignored and a failing listener does not stop the others', () => {
  const seen = [];
  bridge.onPush('other', () => {
    throw new Error('listener failed');
  });
  bridge.onPush('other', (message) => seen.push(message.n));
  for (const bad of ['not json', '{"type":1}', 'null', null, 42, { state: {} }]) bridge.receivePush(bad);
  bridge.receivePush({ type: 'other', n: 1 });
  assert.deepEqual(seen, [1]);
});

test('without a bridge nothing is posted; with one, a JSON text with the type first', () => {
  assert.equal(bridge.hasBridge(), false);
  assert.equal(bridge.postToHost('recordStart'), false);
  const posted = [];
  window.webkit = { messageHandlers: { custom: { postMessage: (text) => posted.push(text) } } };
  assert.equal(bridge.hasBridge(), false); // registered under another name
  bridge.setBridgeName('custom');
  assert.equal(bridge.hasBridge(), true);
  assert.equal(bridge.postToHost('exportFile', { fileName: 'a.txt', content: 'x', type: 'ignored' }), true);
  assert.deepEqual(posted, ['{"type":"exportFile","fileName":"a.txt","content":"x"}']);
  window.webkit.messageHandlers.custom.postMessage = () => {
    throw new Error('gone');
  };
  assert.equal(bridge.postToHost('recordStop'), false);
  bridge.setBridgeName('quelo');
});
