// Studio: the units on the LAN as the host knows them, this unit's own row
// marked. Read every few seconds while the view is open and whenever the
// host reports a change; the header's unit name comes from the own row.

import { Poller, request } from './api.js';
import { Live } from './fresh.js';
import { failureText, parseJson, studioRowsOf, unreadText } from './pages.js';
import { $, answerNotice, clear, el } from './util.js';

const EVERY_MS = 5000;

let table;
let poller;
let open = false;

export function initStudio() {
  table = new Live($('studio-rows'), { badge: $('studio-age'), allowance: EVERY_MS * 2 + 2000 });
  poller = new Poller(read, () => EVERY_MS);
  $('studio-refresh').addEventListener('click', () => poller.kick());
}

export function showStudio() {
  open = true;
  poller.start();
}

export function hideStudio() {
  open = false;
  poller.stop();
}

// The host's table changed: read it now if shown, else when next shown.
export function studioChanged() {
  table.invalidate();
  if (open) poller.kick();
}

export async function readStudio() {
  return read();
}

async function read() {
  const r = await request('devtbl', { key: 'devtbl' });
  const note = $('studio-note');
  if (r.kind !== 'ok') {
    note.textContent = failureText(r);
    return r;
  }
  const page = parseJson(r.text);
  const rows = studioRowsOf(page);
  clear($('studio-notice'), r.text !== '' ? answerNotice(r, page) : null);
  if (!rows) {
    note.textContent = unreadText(r);
    return r;
  }
  note.textContent = `${rows.length} unit(s) on the LAN.`;
  clear($('studio-rows'), rows.map(({ name, address, host, own }) => {
    if (own && name) $('unit-name').textContent = name;
    return el('tr', { class: own ? 'own' : '', 'data-unit': name },
      el('td', {}, own ? el('span', { class: 'badge' }, 'this unit') : ''),
      el('th', { scope: 'row' }, name || '—'),
      el('td', {}, address),
      el('td', {}, host));
  }));
  table.stamp();
  return r;
}
