// Every request to the unit goes through this gate. The daemon serves one
// request at a time and each one is a conversation with the host over a
// slow serial line, so the panel keeps at most one request in flight (across
// the browser's tabs where the browser offers Web Locks), leaves a short gap
// between requests so other browsers get their turn, waits while the page is
// hidden, and backs off while the unit or its host does not answer. A
// request that is already waiting in the queue is not queued twice.

import { now } from './util.js';

// The daemon's page holds at most 1007 bytes, its 34-byte header block
// included; an answer this close to the end may have lost its tail.
export const PAGE_BODY_LIMIT = 1007 - 34;
const NEAR_LIMIT = PAGE_BODY_LIMIT - 48;
const TIMEOUT_PAGE = '{"Error":"Request timeout"}';
// The daemon gives up on its host after about 5.5 s; past this the web
// server or the network is the one not answering.
const CLIENT_TIMEOUT_MS = 12000;
const GAP_MS = 50;
const MAX_BACKOFF_MS = 15000;

export const Priority = { ACTION: 0, EVENTS: 1, REFRESH: 2, BULK: 3 };

const queue = [];
const listeners = new Set();
let seq = 0;
let pumping = false;
let lastEnd = 0;
let failures = 0;
let backoffUntil = 0;
let lastFailure = '';
let loginRefused = false;
let wake = null;

// What this browser has asked of the unit, for the panel's own footer.
export const stats = { requests: 0, busyMs: 0, inFlight: 0, maxInFlight: 0, since: now() };

export function onResult(fn) {
  listeners.add(fn);
}

export const hidden = () => document.visibilityState === 'hidden';

// Resolves with a result, never rejects:
//   {kind, path, text, bytes, nearLimit, ms, detail, local}
// kind: 'ok' (text may be empty: the host refused or had nothing),
//       'timeout' (the daemon's host did not answer), 'login' (refused),
//       'unreachable' (no web server, or no daemon behind it), 'http'.
// local: the daemon answers it alone, without its host (the unit's status
// and log). Such a request still goes out while the host does not answer,
// and its answer says nothing of the host.
export function request(path, { key = path, priority = Priority.REFRESH, local = false } = {}) {
  if (loginRefused) return Promise.resolve({ kind: 'login', path, text: '' });
  // A person's actions keep their order: only a repeat of the last one
  // waiting is folded into it. A refresh already waiting serves everyone.
  const last = queue[queue.length - 1];
  const waiting = priority === Priority.ACTION ? (last && last.key === key ? last : null)
    : queue.find((q) => q.key === key);
  if (waiting) {
    waiting.priority = Math.min(waiting.priority, priority);
    return waiting.promise;
  }
  const job = { path, key, priority, local, seq: seq++ };
  job.promise = new Promise((resolve) => { job.resolve = resolve; });
  queue.push(job);
  if (wake) wake();
  pump();
  return job.promise;
}

const sleep = (ms) => new Promise((resolve) => {
  const t = setTimeout(done, ms);
  function done() { clearTimeout(t); wake = null; resolve(); }
  wake = done;
});

async function pump() {
  if (pumping) return;
  pumping = true;
  try {
    while (queue.length && !loginRefused) {
      if (hidden()) {
        await sleep(60000); // woken by visibilitychange
        continue;
      }
      queue.sort((a, b) => a.priority - b.priority || a.seq - b.seq);
      // While the unit or its host is not answering, only a person's
      // actions and the event poll go out (the poll is the probe); the
      // refreshes wait for an answer instead of each holding the daemon
      // until its time-out. What the daemon answers alone still goes out,
      // and while only the host is silent it waits for no back-off.
      const job = failures ? queue.find((q) => q.priority <= Priority.EVENTS || q.local) : queue[0];
      if (!job) {
        await sleep(60000); // woken by the next request
        continue;
      }
      const exempt = job.priority === Priority.ACTION || (job.local && lastFailure === 'timeout');
      const earliest = exempt ? lastEnd + GAP_MS : Math.max(lastEnd + GAP_MS, backoffUntil);
      if (earliest > now()) {
        await sleep(earliest - now());
        continue;
      }
      queue.splice(queue.indexOf(job), 1);
      const result = await exclusive(() => send(job.path));
      result.local = job.local;
      lastEnd = now();
      // A local answer says nothing of the host: only a failure of the unit
      // itself counts.
      if (!job.local || result.kind !== 'ok') settle(result);
      job.resolve(result);
      for (const fn of listeners) fn(result);
    }
  } finally {
    pumping = false;
  }
  if (loginRefused) {
    for (const job of queue.splice(0)) job.resolve({ kind: 'login', path: job.path, text: '' });
  }
}

function exclusive(fn) {
  return navigator.locks ? navigator.locks.request('unit-requests', fn) : fn();
}

function settle(result) {
  if (result.kind === 'login') loginRefused = true;
  if (result.kind === 'unreachable' || result.kind === 'timeout') {
    lastFailure = result.kind;
    failures += 1;
    backoffUntil = now() + Math.min(MAX_BACKOFF_MS, 1000 * 2 ** Math.min(failures - 1, 4));
  } else {
    failures = 0;
    backoffUntil = 0;
  }
}

async function send(path) {
  const started = now();
  stats.inFlight += 1;
  stats.maxInFlight = Math.max(stats.maxInFlight, stats.inFlight);
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), CLIENT_TIMEOUT_MS);
  const result = { kind: 'ok', path, text: '', bytes: 0, nearLimit: false, detail: '' };
  try {
    const res = await fetch(`/brambleworks/${path}`, { cache: 'no-store', signal: abort.signal });
    const body = new Uint8Array(await res.arrayBuffer());
    if (res.status === 401) {
      result.kind = 'login';
    } else if (res.status === 502 || res.status === 503 || res.status === 504) {
      result.kind = 'unreachable';
      result.detail = `the unit's web server cannot reach its daemon (HTTP ${res.status})`;
    } else if (!res.ok) {
      result.kind = 'http';
      result.detail = `HTTP ${res.status}`;
    } else {
      result.text = new TextDecoder().decode(body);
      result.bytes = body.length;
      result.nearLimit = body.length >= NEAR_LIMIT;
      if (result.text.endsWith(TIMEOUT_PAGE)) result.kind = 'timeout';
    }
  } catch {
    result.kind = 'unreachable';
    result.detail = abort.signal.aborted
      ? `no answer from the unit within ${CLIENT_TIMEOUT_MS / 1000} s`
      : 'the unit cannot be reached';
  } finally {
    clearTimeout(timer);
    result.ms = now() - started;
    stats.inFlight -= 1;
    stats.requests += 1;
    stats.busyMs += result.ms;
  }
  return result;
}

document.addEventListener('visibilitychange', () => {
  if (!hidden() && wake) wake();
});

// A refresh that runs, waits, and runs again: the wait starts when the
// request has finished, so a slow host stretches the cycle instead of
// piling requests up. kick() runs it as soon as the gate allows.
export class Poller {
  constructor(run, delayAfter) {
    this.run = run;
    this.delayAfter = delayAfter;
    this.timer = null;
    this.busy = false;
    this.again = false;
    this.stopped = true;
    this.parked = false;
  }

  // Runs now, or after `delay` ms.
  start(delay = 0) {
    this.stopped = false;
    clearTimeout(this.timer);
    if (delay > 0) this.timer = setTimeout(() => this.kick(), delay);
    else this.kick();
  }

  stop() {
    this.stopped = true;
    clearTimeout(this.timer);
  }

  kick() {
    if (this.stopped) return;
    if (this.busy) {
      this.again = true;
      return;
    }
    clearTimeout(this.timer);
    this.cycle();
  }

  async cycle() {
    if (hidden()) {
      if (!this.parked) {
        this.parked = true;
        document.addEventListener('visibilitychange', () => { this.parked = false; this.kick(); }, { once: true });
      }
      return;
    }
    this.busy = true;
    let result;
    try {
      result = await this.run();
    } finally {
      this.busy = false;
    }
    if (this.stopped || (result && result.kind === 'login')) return;
    const delay = this.again ? 0 : this.delayAfter(result);
    this.again = false;
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.kick(), delay);
  }
}
