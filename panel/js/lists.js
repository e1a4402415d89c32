// The stored lists the host keeps, without the page: what a name and its
// items may hold, how a list is sent, and what reading it back tells.

import { LIST_ITEM_ROOM } from './limits.js';
import { isPlain } from './pages.js';

const bytes = (text) => new TextEncoder().encode(text).length;

// The longest item (in bytes) a list of this name may hold.
export const itemRoom = (name) => LIST_ITEM_ROOM - bytes(name);

export function listNameProblem(name) {
  if (!name) return 'Give the list a name.';
  if (!isPlain(name) || name.includes('/')) return 'A list name is plain text without spaces, quotes or "/".';
  return '';
}

export function itemProblem(name, items) {
  const room = itemRoom(name);
  for (const item of items) {
    if (item.includes(',')) return `"${item}": an item may not hold a comma.`;
    if (bytes(item) > room) return `"${item.slice(0, 20)}…": an item of this list may hold at most ${room} bytes.`;
  }
  return '';
}

// The request that stores the list.
export const storePath = (name, items) => `setlistsetting?${name}/${items.map(encodeURIComponent).join(',')}`;

// What reading the list back after storing it tells: {stored, text}.
// sent: the items sent; back: the items read back (null when the answer
// could not be read); cut: the answer reached the page's limit.
export function storeVerdict(name, sent, back, cut) {
  const same = back !== null && back.every((v, i) => v === sent[i]);
  if (same && back.length === sent.length) {
    return { stored: true, text: `✓ ${name}: ${sent.length} item(s) stored and read back.` };
  }
  if (cut && same && back.length < sent.length) {
    // The list is longer than one page of the unit can show.
    return {
      stored: false,
      text: `${name}: ${sent.length} item(s) written; the unit's page shows only the first ${back.length}, and they match.`,
    };
  }
  if (cut && back === null) {
    return { stored: false, text: `${name}: ${sent.length} item(s) written; the list is too long for the unit's page to read it back.` };
  }
  return {
    stored: false,
    text: `The unit did not store ${name} as sent${back ? ` (it holds ${back.length} item(s))` : ''}.`,
  };
}
