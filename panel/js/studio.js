// Studio: the units on the LAN as the host knows them, this unit's own row
// marked. Read every few seconds while the view is open and whenever the
// host reports a change; the header's unit name comes from the own row.

import { Poller, request } from './api.js';
import { Live } from './fresh.js';
import { $, answerNotice, clear, el, failureText, parseJson } from './util.js';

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
  const rows = page && Array.isArray(page.DevTable) ? page.DevTable : null;
  clear($('studio-notice'), r.text !== '' ? answerNotice(r, page) : null);
  if (!rows) {
    note.textContent = failureText(r) || 'The unit\'s answer could not be read.';
    return r;
  }
  note.textContent = `${rows.length} unit(s) on the LAN.`;
  clear($('studio-rows'), rows.map((cells) => {
    const [first = '', address = '', host = ''] = cells;
    const own = first.startsWith('*');
    const name = own ? first.slice(1) : first;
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
