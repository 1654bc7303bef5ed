// Input checks the page makes before it sends anything. Pure functions (no
// DOM), so they are tested directly. Each check gives a list of problems,
// empty when the input may be sent; lengths are UTF-16 code units.

import { IMAGE_TYPES, LIMITS, LINK_TYPES } from './constants.js';

const WHITE_SPACE = /^[\s\u0085]*$/u;
const UNSAFE_CHARS = /[\u0000-\u001f\u007f-\u009f"&'<>]/u;

export function isBlank(text) {
  return text === undefined || text === null || WHITE_SPACE.test(String(text));
}

// The server's safe-text test of labels: blank is safe; otherwise at most
// `max` units and no control character or " & ' < >.
export function isSafeLabel(text, max = LIMITS.label) {
  if (isBlank(text)) return true;
  return text.length <= max && !UNSAFE_CHARS.test(text);
}

// Splits a comma- or line-separated list into trimmed, non-empty entries.
export function splitList(text) {
  return String(text ?? '')
    .split(/[,\n]/u)
    .map((part) => part.trim())
    .filter((part) => part.length > 0);
}

function labelProblem(name, text, max) {
  if (isSafeLabel(text, max)) return null;
  if (text.length > max) return `${name} must be at most ${max} characters (now ${text.length}).`;
  return `${name} must not contain line breaks, control characters or " & ' < >.`;
}

// Fields of the item edit form: title, summary, content, tags, keywords
// (texts as typed), label, followUp.
export function checkItemEdit(fields) {
  const problems = [];
  const title = (fields.title ?? '').trim();
  if (title.length === 0) problems.push('A title is required.');
  else if (title.length > LIMITS.title)
    problems.push(`The title must be at most ${LIMITS.title} characters (now ${title.length}).`);
  const summary = (fields.summary ?? '').trim();
  if (summary.length > LIMITS.summary)
    problems.push(`The summary must be at most ${LIMITS.summary} characters (now ${summary.length}).`);
  const tags = splitList(fields.tags);
  if (tags.length > LIMITS.tags) problems.push(`At most ${LIMITS.tags} tags (now ${tags.length}).`);
  const keywords = splitList(fields.keywords);
  if (keywords.length > LIMITS.keywords)
    problems.push(`At most ${LIMITS.keywords} keywords (now ${keywords.length}).`);
  const label = labelProblem('The label', (fields.label ?? '').trim(), LIMITS.label);
  if (label) problems.push(label);
  return problems;
}

// The PUT body of an item edit (all seven members; see docs/API.md 5.6).
export function itemEditBody(fields) {
  return {
    title: (fields.title ?? '').trim(),
    summary: (fields.summary ?? '').trim(),
    content: (fields.content ?? '').trim(),
    tags: splitList(fields.tags),
    keywords: splitList(fields.keywords),
    label: (fields.label ?? '').trim(),
    followUp: (fields.followUp ?? '').trim(),
  };
}

// The add-link form: toId, linkType, labelA, labelB.
export function checkLink({ toId, linkType, labelA, labelB }, fromId) {
  const problems = [];
  if (isBlank(toId)) problems.push('Choose the memory to link to.');
  else if (toId === fromId) problems.push('A memory cannot be linked to itself.');
  if (!LINK_TYPES.includes(linkType)) problems.push('Choose a link type.');
  for (const [name, text] of [['Label A', labelA], ['Label B', labelB]]) {
    const problem = labelProblem(name, (text ?? '').trim(), LIMITS.label);
    if (problem) problems.push(problem);
  }
  return problems;
}

// A capture: the note text and the picked file (a File, or null).
export function checkCapture(text, file) {
  const problems = [];
  if (isBlank(text) && !file) problems.push('Type a note or choose an image.');
  if (file) {
    if (file.size > LIMITS.uploadBytes)
      problems.push(`The image is larger than ${LIMITS.uploadBytes / (1024 * 1024)} MiB (${formatBytes(file.size)}). Choose a smaller one.`);
    if (file.type && !IMAGE_TYPES.includes(file.type.toLowerCase()))
      problems.push('Choose a BMP, GIF, WebP, PNG or JPEG image.');
  }
  return problems;
}

// Search form: query text and the limit as typed.
export function checkSearch(query, limitText) {
  const problems = [];
  if (isBlank(query)) problems.push('Type a question.');
  const limit = Number(limitText);
  if (String(limitText ?? '').trim() === '' || !Number.isInteger(limit) ||
      limit < LIMITS.searchMin || limit > LIMITS.searchMax)
    problems.push(`The number of results must be a whole number from ${LIMITS.searchMin} to ${LIMITS.searchMax}.`);
  return problems;
}

// Local calendar day (yyyy-mm-dd) to the UTC instant of its local midnight;
// with `nextDay`, the midnight that ends that day. Null for an empty or
// malformed date.
export function localDayToUtc(day, nextDay = false) {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/u.exec(day ?? '');
  if (!match) return null;
  const date = new Date(Number(match[1]), Number(match[2]) - 1, Number(match[3]) + (nextDay ? 1 : 0));
  return Number.isNaN(date.getTime()) ? null : date.toISOString();
}

export function mergeProblem(count) {
  if (count < LIMITS.mergeMin) return `Select ${LIMITS.mergeMin} to ${LIMITS.mergeMax} memories to merge.`;
  if (count > LIMITS.mergeMax) return `At most ${LIMITS.mergeMax} memories can be merged at once.`;
  return null;
}

export function checkRegistration({ email, userName, password, code }) {
  const problems = [];
  if (isBlank(email)) problems.push('An e-mail address is required.');
  if (isBlank(code)) problems.push('Enter the code from the e-mail.');
  const name = (userName ?? '').trim();
  if (name.length < LIMITS.userNameMin || name.length > LIMITS.userNameMax)
    problems.push(`The user name must have ${LIMITS.userNameMin} to ${LIMITS.userNameMax} characters.`);
  problems.push(...passwordProblems(password));
  return problems;
}

function passwordProblems(password) {
  if (isBlank(password) || password.length < LIMITS.passwordMin)
    return [`The password must have at least ${LIMITS.passwordMin} characters.`];
  if (password.length > LIMITS.passwordMax)
    return [`The password must have at most ${LIMITS.passwordMax} characters.`];
  return [];
}

export function formatBytes(bytes) {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KiB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MiB`;
}
