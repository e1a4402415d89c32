// Settings: named values, some indexed (Name/2), each with a link flag,
// edited in place. Every change is read back from the unit before the
// panel calls it done. Settings are read in batches small enough for the
// unit's page; a batch whose answer comes back short is read again in
// halves.

import { Poller, Priority, request } from './api.js';
import {
  batches, halves, rowsNamed, rowsOfFamily, settingsAnswer, settingsPath, unreadSetting, validName,
} from './batches.js';
import { Live } from './fresh.js';
import { parseJson } from './pages.js';
import { $, clear, el, now, storageGet, storageSet } from './util.js';

const DEFAULTS = [
  'SampleRate', 'BitDepth', 'FrameRate', 'TimecodeMode', 'TakeName', 'PreRoll',
  ...[0, 1, 2, 3, 4, 5, 6, 7].map((i) => `InputGain/${i}`),
  ...[0, 1, 2, 3, 4, 5, 6, 7].map((i) => `InputDelay/${i}`),
];
const STORE = 'panel.settings.added';

// Read again now and then while shown, only against a change the host did
// not report (every reported one reaches every panel as an event).
const EVERY_MS = 300000;

const rows = new Map(); // name -> Row
let poller;
let readAt = -Infinity;

class Row {
  constructor(name, added) {
    this.name = name;
    this.added = added;
    this.value = null; // as the host last told it
    this.linked = null;
    this.input = el('input', {
      type: 'text', 'aria-label': `${name} value`, autocomplete: 'off', spellcheck: 'false',
      onkeydown: (e) => {
        if (e.key === 'Enter') { e.preventDefault(); this.commit(); }
        if (e.key === 'Escape') { this.input.value = this.value ?? ''; this.say(''); }
      },
      onchange: () => this.commit(),
    });
    this.link = el('input', {
      type: 'checkbox', 'aria-label': `${name} linked`, onchange: () => this.commitLink(),
    });
    this.noteCell = el('td', { class: 'note', 'aria-live': 'polite' });
    const age = el('span', { class: 'age' });
    this.tr = el('tr', { 'data-setting': name },
      el('th', { scope: 'row' }, name),
      el('td', {}, this.input, age),
      el('td', {}, el('label', {}, this.link, ' linked')),
      this.noteCell,
      el('td', {}, added ? el('button', { type: 'button', class: 'small', onclick: () => remove(this) }, 'Remove') : ''));
    this.live = new Live(this.input, { badge: age });
  }

  show(value, linked) {
    this.value = value;
    this.linked = linked;
    const editing = document.activeElement === this.input && this.input.value !== value;
    if (!editing) this.input.value = value;
    this.link.checked = linked === 1;
    this.link.indeterminate = false;
    this.live.stamp();
  }

  say(text, kind = '') {
    this.noteCell.textContent = text;
    this.noteCell.className = `note ${kind}`;
  }

  async commit() {
    const value = this.input.value;
    if (value === this.value || this.sending) return;
    this.sending = true;
    this.say('Sending…');
    const r = await request(`setsetting?${this.name}=${encodeURIComponent(value)}`,
      { priority: Priority.ACTION, key: `set:${this.name}:${value}` });
    if (r.kind !== 'ok') {
      this.sending = false;
      this.say(`Not changed: ${r.detail || r.kind}`, 'bad');
      return;
    }
    this.say('Reading back…');
    await read([this], Priority.ACTION);
    this.sending = false;
    if (this.value === value) this.say('✓ Confirmed by the unit', 'good');
    else {
      this.input.value = this.value ?? '';
      this.say(`The unit kept "${this.value ?? '?'}"`, 'bad');
    }
  }

  async commitLink() {
    const want = this.link.checked ? 1 : 0;
    this.say('Sending…');
    const r = await request(`linksetting?${this.name}=${want}`, { priority: Priority.ACTION, key: `link:${this.name}:${want}` });
    if (r.kind !== 'ok') {
      this.say(`Not changed: ${r.detail || r.kind}`, 'bad');
      return;
    }
    this.say('Reading back…');
    await read([this], Priority.ACTION);
    if (this.linked === want) this.say(`✓ ${want ? 'Linked' : 'Unlinked'}, confirmed by the unit`, 'good');
    else this.say(`The unit kept it ${this.linked ? 'linked' : 'unlinked'}`, 'bad');
  }
}

// Reads the rows' values and link flags; a short or unreadable answer is
// asked again in halves, down to one setting per request.
async function read(list, priority = Priority.REFRESH) {
  for (const batch of batches(list)) await readBatch(batch, priority);
}

async function readBatch(batch, priority) {
  for (const row of batch) row.live.invalidate();
  const path = settingsPath(batch);
  const r = await request(path, { priority, key: path });
  if (r.kind !== 'ok') return;
  const { found, missing } = settingsAnswer(batch, parseJson(r.text));
  for (const [row, value, linked] of found) row.show(value, linked);
  if (!missing.length) return;
  if (batch.length > 1) {
    for (const half of halves(missing)) await readBatch(half, priority);
    return;
  }
  batch[0].say(unreadSetting(r), 'bad');
}

function addRow(name, added) {
  if (rows.has(name)) return rows.get(name);
  const row = new Row(name, added);
  rows.set(name, row);
  $('settings-rows').append(row.tr);
  return row;
}

function remove(row) {
  rows.delete(row.name);
  row.live.drop();
  row.tr.remove();
  storageSet(STORE, storageGet(STORE, []).filter((n) => n !== row.name));
}

export function initSettings() {
  clear($('settings-rows'));
  for (const name of DEFAULTS) addRow(name, false);
  for (const name of storageGet(STORE, [])) if (validName(name)) addRow(name, true);
  $('settings-add').addEventListener('submit', (e) => {
    e.preventDefault();
    const input = $('settings-add-name');
    const name = input.value.trim();
    const why = $('settings-add-why');
    if (!validName(name)) {
      why.textContent = 'A name is plain text without spaces, quotes, commas or "=", with at most one "/index".';
      return;
    }
    why.textContent = '';
    input.value = '';
    if (!rows.has(name)) storageSet(STORE, [...storageGet(STORE, []), name]);
    read([addRow(name, true)], Priority.ACTION);
  });
  $('settings-reload').addEventListener('click', () => readAll(Priority.ACTION));
  poller = new Poller(() => readAll(), () => EVERY_MS);
}

export function readAll(priority = Priority.REFRESH) {
  readAt = now();
  return read([...rows.values()], priority);
}

// Shown again soon after a read: the next read comes when it is due.
export function showSettings() {
  poller.start(Math.max(0, readAt + EVERY_MS / 6 - now()));
}

export function hideSettings() {
  poller.stop();
}

// The host says a setting changed: re-read the rows of that name (all its
// elements). A name the panel did not list yet gets a row.
export function settingChanged(name) {
  let hit = rowsNamed([...rows.values()], name);
  if (!hit.length && validName(name)) hit = [addRow(name, false)];
  for (const r of hit) r.live.invalidate();
  return read(hit);
}

// Input gain and delay events: the rows whose name says gain or delay.
export function familyChanged(word) {
  const hit = rowsOfFamily([...rows.values()], word);
  for (const r of hit) r.live.invalidate();
  return read(hit);
}
