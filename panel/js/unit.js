// Unit: the daemon's own health and its recent log, for the unit's
// engineers. Both pages are answered by the daemon alone, so they show a
// host that has gone silent. Read only while the area is shown, through the
// same one-at-a-time gate as everything else; the log follows new lines
// (oldest first, newest at the bottom) and can be copied as text.

import { Poller, request } from './api.js';
import { daemonRestarted, logPath, logStep } from './follow.js';
import { durationText, logPageOf, parseJson, statusOf, unreadText } from './pages.js';
import { $, clear, el } from './util.js';

const STATUS_EVERY_MS = 3000;
const LOG_EVERY_MS = 2000;
// Lines kept on the page; the daemon itself keeps far fewer (kLogRingLines).
const KEEP = 500;
// Past this the host counts as silent: the panel itself asks it something
// every second while shown.
const SILENT_MS = 6000;

let statusPoller;
let logPoller;
let last = 0; // the number of the newest line shown; 0 before the first read
let more = false;
let uptime = -1;

export function initUnit() {
  statusPoller = new Poller(readStatus, () => STATUS_EVERY_MS);
  logPoller = new Poller(readLog, (r) => (r.kind === 'ok' && more ? 0 : LOG_EVERY_MS));
  $('unit-copy').addEventListener('click', copyLog);
}

export function showUnit() {
  statusPoller.start();
  logPoller.start();
}

export function hideUnit() {
  statusPoller.stop();
  logPoller.stop();
}

function row(name, value, cls = '') {
  return [el('dt', {}, name), el('dd', { class: cls }, value)];
}

function showStatus(s) {
  const host = s.Host;
  const silent = host.SilentMs === null || host.SilentMs > SILENT_MS;
  const heard = host.SilentMs === null ? 'never' : `${(host.SilentMs / 1000).toFixed(1)} s ago`;
  const out = s.Peers.Out;
  const inbound = s.Peers.In;
  document.body.dataset.hostSilent = String(silent);
  clear($('unit-status'),
    el('dl', { class: 'pairs' },
      row('Build', s.Version),
      row('Running for', durationText(s.Uptime)),
      row('Host last heard', silent ? `${heard}: the host is silent` : heard, silent ? 'bad' : 'good'),
      row('Host line', `${host.FramesIn} frames in, ${host.FramesOut} out; ${host.QueuedFrames} waiting `
        + `(${host.QueuedBytes} bytes), ${host.Dropped} dropped`),
      row('Host line faults', `${host.BadCheckBytes} bad check bytes, ${host.BadHeaders} bad headers, `
        + `${host.ReadTimeouts} frames cut short`, host.BadCheckBytes + host.BadHeaders + host.ReadTimeouts ? 'bad' : ''),
      row('Web', `${s.Web.Requests} requests, ${s.Web.TimeOuts} timed out, ${s.Web.PagesCut} pages cut`),
      row('Other units', `${s.Peers.Units} known`),
      row('Requests to them', `${out.Sent} sent: ${out.Answered} answered, ${out.TimedOut} timed out, `
        + `${out.Failed} failed, ${out.Abandoned} abandoned`),
      row('Requests from them', `${inbound.Received} received: ${inbound.Answered} answered, `
        + `${inbound.TimedOut} timed out, ${inbound.Refused} refused`),
      row('Descriptors', `${s.Descriptors.Open} of ${s.Descriptors.Limit}`,
        s.Descriptors.Open > 0.8 * s.Descriptors.Limit ? 'bad' : ''),
      row('Memory', s.ResidentKiB === null ? 'unknown' : `${(s.ResidentKiB / 1024).toFixed(1)} MiB resident`)));
}

async function readStatus() {
  const r = await request('status', { key: 'status', local: true });
  const page = statusOf(r.kind === 'ok' ? parseJson(r.text) : null);
  if (page) {
    if (daemonRestarted(uptime, page.Uptime)) restartLog();
    uptime = page.Uptime;
    showStatus(page);
    $('unit-note').textContent = '';
  } else {
    $('unit-note').textContent = unreadText(r, 'The unit\'s status');
  }
  return r;
}

function restartLog() {
  last = 0;
  $('unit-log').replaceChildren();
}

function timeText(ms) {
  const d = new Date(ms);
  return `${d.toLocaleTimeString([], { hour12: false })}.${String(d.getMilliseconds()).padStart(3, '0')}`;
}

function lineItem(line) {
  const level = line.Level === 'r' ? 'error' : 'info';
  return el('li', { class: `log-${level}`, 'data-line': String(line.Line) },
    el('time', {}, timeText(line.Time)), ' ',
    el('span', { class: 'log-level', title: level }, line.Level), ' ',
    line.Text, line.Cut ? el('span', { class: 'log-cut' }, ' [cut]') : null);
}

async function readLog() {
  more = false;
  // A first read takes the newest lines; after that, the ones that follow.
  const r = await request(logPath(last), { key: 'log', local: true });
  const page = logPageOf(r.kind === 'ok' ? parseJson(r.text) : null);
  if (!page) return r;
  const list = $('unit-log');
  const box = $('unit-log-box');
  const following = box.scrollTop + box.clientHeight >= box.scrollHeight - 8;
  const step = logStep(last, page.lines);
  for (const item of step.items) {
    list.append(item.line ? lineItem(item.line)
      : el('li', { class: 'log-gap' }, `… ${item.gap} line(s) not shown: the unit had already let them go`));
  }
  last = step.last;
  while (list.children.length > KEEP) list.firstElementChild.remove();
  more = page.more;
  // Newest at the bottom, in view unless the reader scrolled up to read.
  if (following) box.scrollTop = box.scrollHeight;
  return r;
}

// The lines as text, one a line: time, level, text.
export function logText() {
  return [...$('unit-log').children].map((li) => li.textContent).join('\n');
}

async function copyLog() {
  const text = logText();
  try {
    await navigator.clipboard.writeText(text);
    $('unit-copied').textContent = `Copied ${$('unit-log').children.length} lines.`;
  } catch {
    // No clipboard here (an insecure origin, say): select the lines for Ctrl+C.
    const range = document.createRange();
    range.selectNodeContents($('unit-log'));
    getSelection().removeAllRanges();
    getSelection().addRange(range);
    $('unit-copied').textContent = 'The lines are selected: copy them with Ctrl+C.';
  }
}
