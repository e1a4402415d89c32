// The settings without the page: which names the unit takes, how they are
// read in batches small enough for the unit's page, what an answer gives
// each row, and which rows an event calls into question. A row is anything
// with a name and the value last read (null before the first read).

import { MAX_SETTING_NAMES, PAGE_CONTENT_LIMIT } from './limits.js';
import { PAGE_BODY_LIMIT } from './gate.js';
import { isPlain, unreadSentence } from './pages.js';

// Room for a value not read yet, when sizing a batch.
const VALUE_GUESS = 32;
// What the page's body may take, less a margin for values grown since read.
export const BATCH_BUDGET = PAGE_BODY_LIMIT - 150;

export const settingBase = (name) => name.split('/')[0];

export function validName(name) {
  return name !== '' && isPlain(name) && !/[,=?]/.test(name) && name.split('/').length <= 2;
}

// The length of the answer to a batch, {"Settings":{"n":"v",...},
// "Linked":{"n":0,...}}, with a guess for the values not read yet.
export function estimate(batch) {
  return 27 + batch.reduce((n, r) => n + 2 * r.name.length + 11 + (r.value === null ? VALUE_GUESS : r.value.length), 0);
}

// The rows in batches, in order, each within the budget and the names one
// request may ask; a row too big for any batch goes alone.
export function batches(list) {
  const out = [];
  let cur = [];
  for (const row of list) {
    const next = [...cur, row];
    if (cur.length && (estimate(next) > BATCH_BUDGET || next.length > MAX_SETTING_NAMES)) {
      out.push(cur);
      cur = [row];
    } else cur = next;
  }
  if (cur.length) out.push(cur);
  return out;
}

export const settingsPath = (batch) => `getsettings?${batch.map((r) => r.name).join(',')}`;

// What an answer gives the batch's rows: found, [[row, value, linked]]
// (linked null when the page has no flags), and missing, the rows the
// answer does not hold (it was cut short, or could not be read).
export function settingsAnswer(batch, page) {
  const values = page && page.Settings;
  const links = page && page.Linked;
  const found = [];
  const missing = [];
  for (const row of batch) {
    if (values && typeof values[row.name] === 'string') found.push([row, values[row.name], links ? links[row.name] : null]);
    else missing.push(row);
  }
  return { found, missing };
}

// The rows an answer left out are asked again in halves, down to one
// setting per request.
export function halves(missing) {
  const half = Math.ceil(missing.length / 2);
  return [missing.slice(0, half), missing.slice(half)].filter((h) => h.length);
}

// Why one setting alone could not be read from this answer.
export function unreadSetting(result) {
  if (result.text === '') return 'Could not read: the unit sent nothing';
  if (result.nearLimit) return `Could not read: the value does not fit the unit's ${PAGE_CONTENT_LIMIT}-byte page`;
  return unreadSentence();
}

// The rows a Setting event names: the name and all its elements.
export const rowsNamed = (rows, name) => rows.filter((r) => r.name === name || settingBase(r.name) === name);

// The rows an input gain or delay event calls into question: those whose
// name says the word.
export const rowsOfFamily = (rows, word) => rows.filter((r) => settingBase(r.name).toLowerCase().includes(word));
