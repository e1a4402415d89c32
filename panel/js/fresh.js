// How old each value on the page is. A value is confirmed when it is read,
// and again by every successful event poll that does not call it into
// question (the host reports changes, so silence means "unchanged"). A value
// the host changes all the time (the running timecode) is confirmed only by
// reading it. Past its allowance a value shows its age and is dimmed, so a
// page that has stopped updating never passes for a live one.

import { ageText } from './pages.js';
import { clock, el, now } from './util.js';

const values = new Set();
let eventsConfirmedAt = 0;

export function eventsConfirmed() {
  eventsConfirmedAt = now();
}

export class Live {
  // node: the element showing the value (dimmed when stale);
  // badge: where the age goes (made next to node when not given).
  constructor(node, { badge, allowance = 4000, rolling = () => false } = {}) {
    this.node = node;
    this.badge = badge || el('span', { class: 'age' });
    if (!badge) node.after(this.badge);
    this.allowance = allowance;
    this.rolling = rolling;
    this.readAt = 0;
    this.dirty = true;
    values.add(this);
  }

  set(text) {
    this.node.textContent = text;
    this.stamp();
  }

  stamp() {
    this.readAt = now();
    this.dirty = false;
    this.paint();
  }

  // An event said the value changed: only a new read confirms it now.
  invalidate() {
    this.dirty = true;
  }

  drop() {
    values.delete(this);
  }

  confirmedAt() {
    if (this.dirty || this.rolling()) return this.readAt;
    return Math.max(this.readAt, eventsConfirmedAt);
  }

  paint() {
    if (!this.readAt) {
      this.badge.textContent = 'not read yet';
      this.node.classList.add('stale');
      return;
    }
    const age = now() - this.confirmedAt();
    const stale = age > this.allowance;
    this.node.classList.toggle('stale', stale);
    this.badge.textContent = stale ? ageText(age) : '';
    this.badge.title = `read at ${clock(this.readAt)}`;
  }
}

setInterval(() => {
  for (const v of values) {
    if (v.node.isConnected) v.paint();
    else values.delete(v);
  }
}, 1000);
