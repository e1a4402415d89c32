// The line at the top that says whether the unit is heard: every answer
// (or its absence) from the request gate moves it.

import { onResult, stats, hidden } from './api.js';
import { $, clear, el, now } from './util.js';

const TEXT = {
  connecting: ['Connecting to the unit…', ''],
  ok: ['Connected', 'The unit and its host answer.'],
  timeout: ['The host does not answer',
    'The unit is reachable, but its recorder did not answer in time (the unit reported a request time-out). Values below show their age; the panel keeps asking, less often.'],
  unreachable: ['Unit unreachable', ''],
  login: ['Login refused',
    'The unit no longer accepts this name and password (its account may have changed). Reload the page to log in again.'],
  http: ['Unexpected answer from the unit', ''],
  paused: ['Paused while the page is hidden', 'No requests are sent until the page is shown again.'],
};

let state = 'connecting';

function show(next, detail) {
  state = next;
  document.body.dataset.link = next;
  const [title, text] = TEXT[next];
  const box = $('link');
  box.className = `link link-${next}`;
  clear(box,
    el('strong', {}, title),
    (detail || text) ? el('span', {}, ' ', detail || text) : null,
    next === 'login' ? el('button', { type: 'button', onclick: () => location.reload() }, 'Reload') : null);
}

export function initStatus() {
  show('connecting');
  onResult((r) => {
    // The daemon's own pages answer while its host is silent: they do not
    // say the host answers.
    if (state === 'login' || (r.local && r.kind === 'ok')) return;
    if (r.kind === 'ok') show('ok');
    else show(r.kind, r.detail ? `${r.detail}.` : '');
  });
  document.addEventListener('visibilitychange', () => {
    if (state === 'login') return;
    if (hidden()) show('paused');
    else show('connecting');
  });
  // This browser's own share of the unit's web time, measured here: the
  // time its requests were open over the time the page has been up.
  setInterval(() => {
    const up = (now() - stats.since) / 1000;
    const share = (100 * stats.busyMs) / 1000 / Math.max(up, 1);
    $('load').textContent = `This panel: ${stats.requests} requests in ${Math.round(up)} s, `
      + `${(stats.requests / Math.max(up, 1)).toFixed(2)} a second, open ${share.toFixed(2)}% of the time.`;
  }, 2000);
}
