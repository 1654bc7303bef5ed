// Fixed values the page shares with the host. Each list here must equal the
// server's own constant (see docs/API.md, "Fixed values").

// The store's link types (MemoryLinkTypes), in the store's order.
export const LINK_TYPES = Object.freeze(['related', 'follows', 'references', 'supports', 'contradicts']);

// What put a search result in the list (SearchResultItem.match.by).
export const MATCH = Object.freeze({
  date: 'date', followUp: 'followUp', filters: 'filters', words: 'words', meaning: 'meaning', link: 'link',
});

// Item kinds (ItemView.kind).
export const ITEM_KINDS = Object.freeze(['text', 'image', 'audio', 'file']);

export const DIRECTION_OUTGOING = 'outgoing';
export const DIRECTION_INCOMING = 'incoming';

// Source labels (ItemView.sourceLabel).
export const SOURCE_LABELS = Object.freeze(['manual', 'voice', 'watch', 'import', 'merged', 'weekly summary']);

// The item list's filterB: "no filter", and the one special value that
// lists the items with an open follow-up. Any other value is a tag.
export const FILTER_ALL = 'all';
export const FILTER_FOLLOW_UP = 'followup';

export const UPLOAD_ACCEPTED = 'accepted';

// An item's index state (ItemView.status): "indexed" once its analysis and
// indexing are done; "local" when indexed with the local analysis (the
// reason in statusDetail); the text earlier versions stored when the last
// retry failed (the page words it itself).
export const INDEX_STATUS = Object.freeze({ done: 'indexed', local: 'local', failed: 'failed', pending: 'pending' });
export const INDEX_RETRY_FAILED_TEXT = 'Indexing failed twice; it is retried at the next rebuild.';

// Limits the page checks before sending; the server checks them too.
// Text lengths count UTF-16 code units, as String.length does.
export const LIMITS = Object.freeze({
  title: 120,
  summary: 1000,
  label: 80,
  tags: 8,
  keywords: 20,
  uploadBytes: 12 * 1024 * 1024,
  searchMin: 1,
  searchMax: 10,
  searchDefault: 5,
  mergeMin: 2,
  mergeMax: 5,
  passwordMin: 8,
  passwordMax: 128,
  userNameMin: 2,
  userNameMax: 32,
  syncIntervalMin: 1,
  syncIntervalMax: 1440,
});

// Image types the capture service accepts.
export const IMAGE_TYPES = Object.freeze(['image/png', 'image/jpeg', 'image/gif', 'image/webp', 'image/bmp']);

// Items per page of the memories list.
export const PAGE_SIZE = 30;

// Script bridge: handler name (GET /api/info gives the host's) and the
// message types the page posts.
export const DEFAULT_BRIDGE_NAME = 'quelo';
export const BRIDGE = Object.freeze({
  recordStart: 'recordStart',
  recordStop: 'recordStop',
  dataDirectory: 'open_data_dir',
  externalLink: 'open_external',
  shareFile: 'exportFile',
  log: 'logMsg',
  error: 'jsError',
});

// Conversation roles (the AI service's words).
export const ROLE_USER = 'user';
export const ROLE_ASSISTANT = 'assistant';
// Messages of the thread sent along with a new question.
export const CHAT_CONTEXT = 10;

// Review actions, the scheduler's rating words (any other word plans the
// longest interval) and the snooze the reviews screen offers.
export const REVIEW_ACTIONS = Object.freeze({ complete: 'complete', snooze: 'snooze', rate: 'rate' });
export const RATINGS = Object.freeze(['hard', 'good', 'easy']);
export const SNOOZE_DEFAULT_MINUTES = 30;

// Types of the messages the host pushes into the page.
export const PUSH = Object.freeze({
  recordingState: 'recordingState',
});
