// The AI service in words: whether one is set up and answered its last
// call (GET /api/info's `ai`), whether an item has been analysed and why
// not, and the one place that says how to set a service up.

import { INDEX_RETRY_FAILED_TEXT, INDEX_STATUS } from './constants.js';

export const AI_SETUP_ID = 'ai-setup';
export const AI_SETUP_PATH = '/account';

export const AI_SETUP_TEXTS = Object.freeze([
  'Quelo works with any OpenAI-compatible AI service: OpenAI itself, Ollama, llama.cpp’s server or vLLM.',
  'With “Use the hosted service” on (Settings), every AI request goes to your account server, which must offer one. ' +
    'To use a service of your own, stop Quelo and set "UseHostedService": false, "ApiBaseUrl", "ApiKey" and the models ' +
    '("ChatModel", "VisionModel", "EmbeddingModel") in settings.json in the data folder; the README’s ' +
    '“Using your own AI service” has the details.',
  'Without an AI service, notes get a simple analysis on this device and are not indexed for search by meaning.',
]);

// One line about the service: set up or not, and what its last call did.
export function aiStatusText(ai) {
  if (!ai?.configured) return 'No AI service is set up.';
  const where = ai.hosted ? 'through your account server' : 'with your own address and key';
  const last = ai.lastCall;
  if (!last) return `Set up ${where}; not used since Quelo started.`;
  if (last.answered) return `Set up ${where}; it answered its last call.`;
  return `Set up ${where}, but it did not answer its last call: ${last.message || 'no reason given.'}`;
}

// Whether the AI service looks usable: set up, and its last call (if any)
// answered.
export function aiWorking(ai) {
  return Boolean(ai?.configured) && (!ai.lastCall || ai.lastCall.answered);
}

// An item's analysis: {done, text, reason}. Done once the item is indexed;
// else "Not analysed yet" with the reason in words.
export function analysisState(item, ai) {
  if (item?.status === INDEX_STATUS.done) return { done: true, text: 'Analysed', reason: '' };
  let reason;
  const detail = typeof item?.statusDetail === 'string' ? item.statusDetail.trim() : '';
  if (!ai?.configured) {
    reason = 'No AI service is set up.';
  } else if (ai.lastCall && !ai.lastCall.answered) {
    reason = `The AI service did not answer: ${ai.lastCall.message || 'no reason given.'}`;
  } else if (item?.status === INDEX_STATUS.failed && detail && detail !== INDEX_RETRY_FAILED_TEXT) {
    reason = detail;
  } else if (item?.status === INDEX_STATUS.failed) {
    reason = 'The AI service did not answer in time.';
  } else {
    reason = 'Waiting for the AI service.';
  }
  return { done: false, text: 'Not analysed yet', reason };
}
