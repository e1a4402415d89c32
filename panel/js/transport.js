// Transport: the displayed timecode and frame rate, the transport state and
// the current file, and a button for each command word the unit takes.

import { Poller, Priority, request } from './api.js';
import { Live } from './fresh.js';
import { parseJson } from './pages.js';
import { $, el } from './util.js';

const WORDS = [
  ['rw16', '◀◀◀ ×16', 'Rewind, fast'],
  ['rw', '◀◀', 'Rewind'],
  ['stop', '■ Stop', 'Stop'],
  ['play', '▶ Play', 'Play'],
  ['rec', '● Record', 'Record'],
  ['ff', '▶▶', 'Fast forward'],
  ['ff16', '▶▶▶ ×16', 'Fast forward, fast'],
];

// The host reports every change of the transport as an event, and every
// panel sees every event; this slow re-read only guards against a change
// the host did not report.
const STATE_EVERY_MS = 60000;

const rolling = () => !/^stop/i.test(state.node.textContent.trim());

let timecode;
let frameRate;
let state;
let file;
let sent;
let timecodePoller;
let statePoller;
let onCommand = () => {};

export function initTransport({ afterCommand }) {
  onCommand = afterCommand;
  timecode = new Live($('timecode'), { badge: $('timecode-age'), allowance: 3000, rolling: () => rolling() });
  frameRate = new Live($('frame-rate'));
  state = new Live($('transport-state'));
  file = new Live($('current-file'));
  sent = $('transport-sent');
  const buttons = $('transport-buttons');
  for (const [word, label, name] of WORDS) {
    buttons.append(el('button', {
      type: 'button', class: `word word-${word}`, 'data-word': word, 'aria-label': name, title: name,
      onclick: () => command(word, name),
    }, label));
  }
  $('play-file').addEventListener('submit', (e) => {
    e.preventDefault();
    playNamed($('play-file-name').value.trim());
  });
  // While the transport rolls the timecode is read every second; at rest
  // now and then, in case the host moved it without saying so.
  timecodePoller = new Poller(readTimecode, (r) => (r.kind === 'ok' && rolling() ? 1000 : 10000));
  statePoller = new Poller(readState, () => STATE_EVERY_MS);
}

export function startTransport() {
  statePoller.start();
  readFrameRate();
  timecodePoller.start();
}

export function playNamed(name) {
  if (name) command(`play=${encodeURIComponent(name)}`, `Play ${name}`);
}

async function command(word, name) {
  sent.textContent = `Sent: ${name}…`;
  const r = await request(`settransport?${word}`, { priority: Priority.ACTION, key: `settransport?${word}` });
  sent.textContent = r.kind === 'ok' ? `Sent: ${name}. Waiting for the host to report the new state.` : `Not sent: ${name} (${r.detail || r.kind}).`;
  onCommand();
}

export async function readState() {
  state.invalidate();
  file.invalidate();
  const r = await request('transport', { key: 'transport' });
  if (r.kind !== 'ok') return r;
  const page = parseJson(r.text);
  if (page && typeof page.Transport === 'string') {
    applyState(page.Transport);
    applyFile(page.FileName);
  } else if (r.text === '') {
    sent.textContent = 'The host refused to tell the transport state.';
  }
  return r;
}

export function applyState(text) {
  const was = rolling();
  state.set(text);
  document.body.dataset.transport = text;
  if (sent.textContent.startsWith('Sent')) sent.textContent = '';
  if (rolling() && !was) timecodePoller.kick();
}

export function applyFile(name) {
  file.set(name);
  $('play-file-name').placeholder = name;
}

async function readTimecode() {
  timecode.invalidate();
  const r = await request('tmcode', { key: 'tmcode' });
  if (r.kind === 'ok') timecode.set(r.text.trim() || '--:--:--:--');
  return r;
}

export function applyTimecode(text) {
  timecode.set(text);
}

export function timecodeChanged() {
  timecodePoller.kick();
}

export async function readFrameRate() {
  frameRate.invalidate();
  const r = await request('framerate', { key: 'framerate' });
  if (r.kind === 'ok') frameRate.set(r.text.trim() || '?');
  return r;
}

export function rereadAll() {
  readState();
  readFrameRate();
  timecodePoller.kick();
}
