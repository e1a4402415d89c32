// The unit's events: the panel follows the unit's numbered events (each
// poll asks for the events after the last number it saw, so every open
// panel sees every event once, whichever panel's poll took it from the
// host), refreshes only what each event says changed, lists the events
// newest first and shows the host's text messages. When events were lost
// (the host's queue overflowed, the panel fell behind what the unit keeps,
// or the page could not be read) everything is read again.

import { Poller, Priority, request } from './api.js';
import { eventTitle, eventsDelay, eventsPath, eventsStep } from './follow.js';
import { eventsConfirmed } from './fresh.js';
import { $, clock, el, now } from './util.js';

const KEEP = 200;

let handlers = {};
let everything = () => {};
let poller;
let count = 0;
// The number of the last event seen; 0 until the unit has said where to begin.
let cursor = 0;
// The unit has more events for us than its last page held.
let more = false;

// on: event name -> fn(value); all: fn() that re-reads everything, called
// as well when events were lost.
export function initEvents({ on, all }) {
  handlers = on;
  everything = all;
  poller = new Poller(poll, (r) => eventsDelay(r, more));
  $('message-close').addEventListener('click', closeMessage);
  $('events-clear').addEventListener('click', () => {
    $('event-list').replaceChildren();
    count = 0;
    $('event-count').textContent = '0';
  });
}

export function startEvents() {
  poller.start();
}

// Poll again as soon as the gate allows (after a command, say).
export function pollSoon() {
  poller.kick();
}

async function poll() {
  more = false;
  const r = await request(eventsPath(cursor), { key: 'update', priority: Priority.EVENTS });
  const step = eventsStep(cursor, r);
  cursor = step.cursor;
  more = step.more;
  // Begin again from where the unit stands, once everything is read.
  if (step.unreadable) note('Events page unreadable', `${r.bytes} bytes; reading everything again`);
  if (step.reread) everything();
  for (const [name, value] of step.events) {
    note(eventTitle(name), value, name);
    const fn = handlers[name];
    if (fn) fn(value);
  }
  if (step.confirmed) eventsConfirmed();
  return r;
}

function note(title, value, name = '') {
  const list = $('event-list');
  list.prepend(el('li', { 'data-event': name },
    el('time', {}, clock(now())), ' ', el('strong', {}, title), value ? ` ${value}` : ''));
  count += 1;
  while (list.children.length > KEEP) list.lastElementChild.remove();
  $('event-count').textContent = String(count);
}

export function showMessage(text) {
  $('message-text').textContent = text;
  $('message-time').textContent = clock(now());
  $('message-box').hidden = false;
}

export function closeMessage() {
  $('message-box').hidden = true;
}
