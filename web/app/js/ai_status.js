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
  if (last.serviceMissing) return `Set up ${where}, but your account server offers no AI service.`;
  return `Set up ${where}, but its last call failed: ${last.message || 'no reason given.'}`;
}

// Whether the AI service looks usable: set up, and its last call (if any)
// answered.
export function aiWorking(ai) {
  return Boolean(ai?.configured) && (!ai.lastCall || ai.lastCall.answered);
}

const EARLIER_REASON_LEAD = 'The AI service did not answer: ';
// The reason an item keeps while the account server offers no AI service.
export const NO_HOSTED_SERVICE_REASON = 'Your account server offers no AI service.';

// Whether "Retry now" can do anything for an item not analysed yet for
// this reason: not while the account server offers no AI service (known
// from the service's last call, or from the item's own last attempt when
// no call has answered since).
export function canRetryAnalysis(ai, reason) {
  if (ai?.lastCall?.serviceMissing) return false;
  return !(reason === NO_HOSTED_SERVICE_REASON && !ai?.lastCall?.answered);
}

// An item's analysis: {done, text, reason}. Done once the item is indexed
// with the AI service's analysis; else "Not analysed yet" with the reason
// recorded for the item's own last attempt (the service's state of this
// page visit may be older than that).
export function analysisState(item, ai) {
  const detail = typeof item?.statusDetail === 'string' ? item.statusDetail.trim() : '';
  if (item?.status === INDEX_STATUS.done && !detail) return { done: true, text: 'Analysed', reason: '' };
  let reason;
  if (detail === INDEX_RETRY_FAILED_TEXT) {
    // Recorded by earlier versions for every failure.
    reason = ai?.configured ? 'The AI service did not answer in time.' : 'No AI service is set up.';
  } else if (detail.startsWith(EARLIER_REASON_LEAD)) {
    // Earlier versions led the service's own sentence with this.
    reason = detail.slice(EARLIER_REASON_LEAD.length);
  } else if (detail) {
    reason = detail;
  } else if (!ai?.configured) {
    reason = 'No AI service is set up.';
  } else {
    reason = 'Waiting for the AI service.';
  }
  return { done: false, text: 'Not analysed yet', reason };
}
