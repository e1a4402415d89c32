// Takes and files: the take list walked by its access words, a file's
// details and tracks, a copy of a file, and the stored lists the host keeps
// (read, written in chunks by the unit, confirmed by reading back, copied
// under another name).

import { Priority, request } from './api.js';
import { itemProblem, listNameProblem, storePath, storeVerdict } from './lists.js';
import {
  failureText, fileDetailsOf, fileTracksOf, isPlain, parseJson, storedListOf, takeListOf, unreadText,
} from './pages.js';
import { $, answerNotice, clear, clock, el, now, storageGet, storageSet } from './util.js';

const WALK_MAX = 500;
const LISTS_STORE = 'panel.lists';
const LIST_DEFAULTS = ['Recent', 'Favourites', 'Markers'];

let walking = false;
let playFile = () => {};

export function initFiles({ play }) {
  playFile = play;
  for (const [id, word] of [['tl-first', 'first'], ['tl-next', 'next'], ['tl-sibling', 'nextsibling'],
    ['tl-child', 'child'], ['tl-current', 'current']]) {
    $(id).addEventListener('click', () => step(word, Priority.ACTION));
  }
  $('tl-walk').addEventListener('click', walk);
  $('tl-stop').addEventListener('click', () => { walking = false; });
  $('tl-clear').addEventListener('click', () => clear($('tl-rows')));
  $('details-form').addEventListener('submit', (e) => {
    e.preventDefault();
    const name = $('details-name').value.trim();
    if (name) openFile(name);
  });
  initLists();
}

function takeText() {
  const t = $('tl-text').value.trim();
  return t ? `=${t}` : '';
}

// One take-list entry; null when the list has no entry there.
async function step(word, priority) {
  if (!isPlain(takeText())) {
    $('tl-note').textContent = 'The unit takes this text as it is: spaces, quotes, "#", "<" and ">" cannot be sent.';
    return null;
  }
  const r = await request(`gettakelist?${word}${takeText()}`, { priority, key: `tl:${word}:${takeText()}` });
  const say = $('tl-note');
  say.textContent = failureText(r);
  if (r.kind !== 'ok' || r.text === '') return null;
  const strings = takeListOf(parseJson(r.text));
  if (!strings) {
    say.textContent = unreadText(r);
    return null;
  }
  addEntry(word, strings);
  return strings.length ? strings : null;
}

function addEntry(word, strings) {
  const rows = $('tl-rows');
  const [name, ...rest] = strings;
  rows.append(el('tr', {},
    el('td', {}, String(rows.children.length + 1)),
    el('td', {}, word),
    el('td', {}, name
      ? el('button', { type: 'button', class: 'link-button', onclick: () => openFile(name) }, name)
      : el('em', {}, 'no entry (end of the list)')),
    el('td', {}, rest.join(' · '))));
  rows.lastElementChild.scrollIntoView({ block: 'nearest' });
}

async function walk() {
  if (walking) return;
  walking = true;
  $('tl-walk').disabled = true;
  let n = 0;
  let entry = await step('first', Priority.BULK);
  while (entry && walking && n < WALK_MAX) {
    n += 1;
    entry = await step('next', Priority.BULK);
  }
  walking = false;
  $('tl-walk').disabled = false;
}

export async function openFile(name) {
  $('details-name').value = name;
  const box = $('details');
  clear(box, el('p', {}, `Reading ${name}…`));
  const r = await request(`filedetails?${encodeURIComponent(name)}`, { priority: Priority.ACTION });
  const page = r.kind === 'ok' ? parseJson(r.text) : null;
  const details = fileDetailsOf(page);
  if (!details) {
    clear(box, el('p', { class: 'bad' }, unreadText(r)),
      r.kind === 'ok' ? answerNotice(r, null) : null);
    return;
  }
  const number = /^\d+$/.test(details.Take || '') ? details.Take : '1';
  clear(box,
    el('h3', {}, name, ' ', el('small', {}, `read at ${clock(now())}`)),
    answerNotice(r, page),
    el('dl', { class: 'pairs' }, Object.entries(details).map(([k, v]) => [el('dt', {}, k), el('dd', {}, v)])),
    el('div', { class: 'row' },
      el('button', { type: 'button', onclick: () => playFile(name) }, `▶ Play ${name}`)),
    el('form', { class: 'row', id: 'tracks-form' },
      el('label', {}, 'Track list number ',
        el('input', { type: 'number', id: 'tracks-number', min: '0', value: number, inputmode: 'numeric' })),
      el('button', { type: 'submit' }, 'Read tracks')),
    el('div', { id: 'tracks' }),
    el('form', { class: 'row', id: 'copy-form' },
      el('label', {}, 'Copy to destination ',
        el('input', { type: 'number', id: 'copy-to', min: '0', value: '1', inputmode: 'numeric' })),
      el('button', { type: 'submit' }, 'Copy file'),
      el('span', { id: 'copy-note', 'aria-live': 'polite' })));
  $('tracks-form').addEventListener('submit', (e) => { e.preventDefault(); readTracks($('tracks-number').value); });
  $('copy-form').addEventListener('submit', (e) => { e.preventDefault(); copyFile(name, $('copy-to').value); });
  readTracks(number);
}

async function readTracks(number) {
  const box = $('tracks');
  clear(box, el('p', {}, 'Reading tracks…'));
  const r = await request(`filetracks?${Number.parseInt(number, 10) || 0}`, { priority: Priority.ACTION });
  const page = r.kind === 'ok' ? parseJson(r.text) : null;
  const tracks = fileTracksOf(page);
  if (!tracks) {
    clear(box, el('p', { class: 'bad' }, unreadText(r, 'The file\'s tracks')), r.kind === 'ok' ? answerNotice(r, null) : null);
    return;
  }
  clear(box, answerNotice(r, page), el('table', { class: 'grid' },
    el('thead', {}, el('tr', {}, el('th', { scope: 'col' }, 'Track'), el('th', { scope: 'col' }, 'Name'))),
    el('tbody', {}, Object.entries(tracks).map(([k, v]) => el('tr', {}, el('td', {}, k), el('td', {}, v))))));
}

async function copyFile(name, to) {
  const note = $('copy-note');
  note.textContent = ' Asking the host…';
  const r = await request(`filecopy?${encodeURIComponent(name)},${Number.parseInt(to, 10) || 0}`, { priority: Priority.ACTION });
  note.textContent = r.kind === 'ok' ? ` Copy of ${name} to ${to} requested; the host reports progress as events.` : ` ${failureText(r)}`;
}

// ---------------------------------------------------------------- stored lists

function knownLists() {
  return [...new Set([...LIST_DEFAULTS, ...storageGet(LISTS_STORE, [])])];
}

function remember(name) {
  if (!LIST_DEFAULTS.includes(name)) storageSet(LISTS_STORE, [...new Set([...storageGet(LISTS_STORE, []), name])]);
  clear($('list-names'), knownLists().map((n) => el('option', { value: n })));
}

let lastRead = null; // {name, items} as the unit last gave them

async function readList(name) {
  const r = await request(`getlistsetting?${name}`, { priority: Priority.ACTION, key: `list:${name}` });
  const page = r.kind === 'ok' ? parseJson(r.text) : null;
  return { r, page, items: storedListOf(page) };
}

function initLists() {
  remember('Recent');
  const note = $('list-note');
  $('list-read').addEventListener('click', async () => {
    const name = $('list-name').value.trim();
    const problem = listNameProblem(name);
    if (problem) { note.textContent = problem; return; }
    note.textContent = `Reading ${name}…`;
    const { r, page, items } = await readList(name);
    clear($('list-notice'), r.kind === 'ok' && r.text !== '' ? answerNotice(r, page) : null);
    if (!items) {
      note.textContent = unreadText(r);
      return;
    }
    lastRead = { name, items };
    remember(name);
    $('list-items').value = items.join('\n');
    note.textContent = `${name}: ${items.length} item(s), read at ${clock(now())}.`;
  });
  $('list-write').addEventListener('click', () => {
    const name = $('list-name').value.trim();
    const items = $('list-items').value.split('\n').map((s) => s.trim()).filter(Boolean);
    write(name, items);
  });
  $('list-copy').addEventListener('click', () => {
    const to = $('list-copy-to').value.trim();
    if (!lastRead) { note.textContent = 'Read a list first; its items as the unit gave them are copied.'; return; }
    write(to, lastRead.items);
  });
}

async function write(name, items) {
  const note = $('list-note');
  const problem = listNameProblem(name) || itemProblem(name, items);
  if (problem) { note.textContent = problem; return; }
  note.textContent = `Writing ${name} (${items.length} item(s))…`;
  const path = storePath(name, items);
  const r = await request(path, { priority: Priority.ACTION, key: path });
  if (r.kind !== 'ok') { note.textContent = failureText(r); return; }
  note.textContent = 'Reading back…';
  const back = await readList(name);
  remember(name);
  clear($('list-notice'), back.r.kind === 'ok' && back.r.text !== '' ? answerNotice(back.r, back.page) : null);
  const verdict = storeVerdict(name, items, back.items, back.r.nearLimit);
  note.textContent = verdict.text;
  if (verdict.stored) lastRead = { name, items: back.items };
}
