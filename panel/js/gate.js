// The gate every request to the unit goes through, without the page: what
// it calls (fetch, the clock, timers, whether the page is hidden, the lock
// across tabs) is handed in, so its rules run the same in the browser
// (api.js) and under Node's test runner.
//
// The daemon serves one request at a time and each one is a conversation
// with the host over a slow serial line, so the panel keeps at most one
// request in flight, leaves a short gap between requests so other browsers
// get their turn, waits while the page is hidden, and backs off while the
// unit or its host does not answer. A request that is already waiting in
// the queue is not queued twice.

import { HEADER_BLOCK, IDLE_TICK_LIMIT, PAGE_CONTENT_LIMIT, TICK_MS, TIMEOUT_OBJECT } from './limits.js';

// The most a page's body holds: the page less its header block.
export const PAGE_BODY_LIMIT = PAGE_CONTENT_LIMIT - 1 - HEADER_BLOCK.length;
// An answer this close to the end may have lost its tail.
export const NEAR_LIMIT = PAGE_BODY_LIMIT - 48;
// The daemon gives up on its host within this: the ticks it waits, the
// tick that fails the request, and the part of a tick before the first.
export const DAEMON_TIMEOUT_MS = (IDLE_TICK_LIMIT + 2) * TICK_MS;
// Past this the web server or the network is the one not answering.
export const CLIENT_TIMEOUT_MS = 12000;
export const GAP_MS = 50;
export const MAX_BACKOFF_MS = 15000;
// While parked (hidden, or nothing may go out) the pump looks again at
// least this often; a new request or the page being shown wakes it sooner.
const PARK_MS = 60000;

export const Priority = { ACTION: 0, EVENTS: 1, REFRESH: 2, BULK: 3 };

// The waiting job a new request joins instead of queueing again, or null.
// A person's actions keep their order: only a repeat of the last one
// waiting is folded into it. A refresh already waiting serves everyone.
export function waitingJob(queue, key, priority) {
  const last = queue[queue.length - 1];
  if (priority === Priority.ACTION) return last && last.key === key ? last : null;
  return queue.find((q) => q.key === key) || null;
}

// Puts the queue in sending order and picks the job to send next, if any.
// While the unit or its host is not answering, only a person's actions and
// the event poll go out (the poll is the probe); the refreshes wait for an
// answer instead of each holding the daemon until its time-out. What the
// daemon answers alone (local) still goes out.
export function nextJob(queue, failures) {
  queue.sort((a, b) => a.priority - b.priority || a.seq - b.seq);
  return failures ? queue.find((q) => q.priority <= Priority.EVENTS || q.local) : queue[0];
}

// The earliest time the job may go out: a gap after the last answer, and
// past the back-off unless the job is a person's action, or a local one
// while only the host is silent.
export function earliestStart(job, link) {
  const exempt = job.priority === Priority.ACTION || (job.local && link.lastFailure === 'timeout');
  return exempt ? link.lastEnd + GAP_MS : Math.max(link.lastEnd + GAP_MS, link.backoffUntil);
}

// 1, 2, 4, 8, 15 s after the first, second, ... failure in a row.
export function backoffMs(failures) {
  return Math.min(MAX_BACKOFF_MS, 1000 * 2 ** Math.min(failures - 1, 4));
}

// What an answer tells of the link to the unit, written into link.
export function settle(link, result, now) {
  if (result.kind === 'login') link.loginRefused = true;
  if (result.kind === 'unreachable' || result.kind === 'timeout') {
    link.lastFailure = result.kind;
    link.failures += 1;
    link.backoffUntil = now + backoffMs(link.failures);
  } else {
    link.failures = 0;
    link.backoffUntil = 0;
  }
}

// The result of an HTTP answer: its status and its body's bytes.
export function resultOf(path, status, body) {
  const result = { kind: 'ok', path, text: '', bytes: 0, nearLimit: false, detail: '' };
  if (status === 401) {
    result.kind = 'login';
  } else if (status === 502 || status === 503 || status === 504) {
    result.kind = 'unreachable';
    result.detail = `the unit's web server cannot reach its daemon (HTTP ${status})`;
  } else if (status < 200 || status > 299) {
    result.kind = 'http';
    result.detail = `HTTP ${status}`;
  } else {
    result.text = new TextDecoder().decode(body);
    result.bytes = body.length;
    result.nearLimit = body.length >= NEAR_LIMIT;
    if (result.text.endsWith(TIMEOUT_OBJECT)) result.kind = 'timeout';
  }
  return result;
}

// One request through fetch, never rejecting:
//   {kind, path, text, bytes, nearLimit, ms, detail}
// kind: 'ok' (text may be empty: the host refused or had nothing),
//       'timeout' (the daemon's host did not answer), 'login' (refused),
//       'unreachable' (no web server, or no daemon behind it), 'http'.
export async function send(path, { fetch, now, setTimeout, clearTimeout }) {
  const started = now();
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), CLIENT_TIMEOUT_MS);
  let result;
  try {
    const res = await fetch(`/brambleworks/${path}`, { cache: 'no-store', signal: abort.signal });
    result = resultOf(path, res.status, new Uint8Array(await res.arrayBuffer()));
  } catch {
    const detail = abort.signal.aborted
      ? `no answer from the unit within ${CLIENT_TIMEOUT_MS / 1000} s`
      : 'the unit cannot be reached';
    result = { kind: 'unreachable', path, text: '', bytes: 0, nearLimit: false, detail };
  } finally {
    clearTimeout(timer);
  }
  result.ms = now() - started;
  return result;
}

// The gate itself. env: {fetch, now, setTimeout, clearTimeout, hidden()
// (the page is hidden: nothing goes out), exclusive(fn) (runs fn holding
// the lock shared with the other tabs)}. Call wake() when the page is
// shown again.
export function createGate(env) {
  const { now, hidden, setTimeout, clearTimeout } = env;
  const exclusive = env.exclusive || ((fn) => fn());
  const queue = [];
  const listeners = new Set();
  const link = { failures: 0, backoffUntil: 0, lastFailure: '', lastEnd: 0, loginRefused: false };
  // What this browser has asked of the unit, for the panel's own footer.
  const stats = { requests: 0, busyMs: 0, inFlight: 0, maxInFlight: 0, since: now() };
  let seq = 0;
  let pumping = false;
  let wakeUp = null;

  const sleep = (ms) => new Promise((resolve) => {
    const t = setTimeout(done, ms);
    function done() { clearTimeout(t); wakeUp = null; resolve(); }
    wakeUp = done;
  });

  const wake = () => { if (wakeUp) wakeUp(); };

  // Resolves with a result (see send), never rejects; result.local tells
  // a request the daemon answers alone, without its host (the unit's
  // status and log). Such a request still goes out while the host does not
  // answer, and its answer says nothing of the host.
  function request(path, { key = path, priority = Priority.REFRESH, local = false } = {}) {
    if (link.loginRefused) return Promise.resolve({ kind: 'login', path, text: '' });
    const waiting = waitingJob(queue, key, priority);
    if (waiting) {
      waiting.priority = Math.min(waiting.priority, priority);
      return waiting.promise;
    }
    const job = { path, key, priority, local, seq: seq++ };
    job.promise = new Promise((resolve) => { job.resolve = resolve; });
    queue.push(job);
    wake();
    pump();
    return job.promise;
  }

  async function pump() {
    if (pumping) return;
    pumping = true;
    try {
      while (queue.length && !link.loginRefused) {
        if (hidden()) {
          await sleep(PARK_MS);
          continue;
        }
        const job = nextJob(queue, link.failures);
        if (!job) {
          await sleep(PARK_MS);
          continue;
        }
        const earliest = earliestStart(job, link);
        if (earliest > now()) {
          await sleep(earliest - now());
          continue;
        }
        queue.splice(queue.indexOf(job), 1);
        const result = await exclusive(() => counted(job.path));
        result.local = job.local;
        link.lastEnd = now();
        // A local answer says nothing of the host: only a failure of the
        // unit itself counts.
        if (!job.local || result.kind !== 'ok') settle(link, result, now());
        job.resolve(result);
        for (const fn of listeners) fn(result);
      }
    } finally {
      pumping = false;
    }
    if (link.loginRefused) {
      for (const job of queue.splice(0)) job.resolve({ kind: 'login', path: job.path, text: '' });
    }
  }

  async function counted(path) {
    stats.inFlight += 1;
    stats.maxInFlight = Math.max(stats.maxInFlight, stats.inFlight);
    const result = await send(path, env);
    stats.inFlight -= 1;
    stats.requests += 1;
    stats.busyMs += result.ms;
    return result;
  }

  function onResult(fn) {
    listeners.add(fn);
  }

  return { request, onResult, wake, stats, link };
}

// A refresh that runs, waits, and runs again: the wait starts when the
// request has finished, so a slow host stretches the cycle instead of
// piling requests up. kick() runs it as soon as the gate allows.
// env: {setTimeout, clearTimeout, hidden(), whenShown(fn) (calls fn once
// when the page's visibility next changes)}.
export class Poller {
  constructor(run, delayAfter, env) {
    this.run = run;
    this.delayAfter = delayAfter;
    this.env = env;
    this.timer = null;
    this.busy = false;
    this.again = false;
    this.stopped = true;
    this.parked = false;
  }

  // Runs now, or after `delay` ms.
  start(delay = 0) {
    this.stopped = false;
    this.env.clearTimeout(this.timer);
    if (delay > 0) this.timer = this.env.setTimeout(() => this.kick(), delay);
    else this.kick();
  }

  stop() {
    this.stopped = true;
    this.env.clearTimeout(this.timer);
  }

  kick() {
    if (this.stopped) return;
    if (this.busy) {
      this.again = true;
      return;
    }
    this.env.clearTimeout(this.timer);
    this.cycle();
  }

  async cycle() {
    if (this.env.hidden()) {
      if (!this.parked) {
        this.parked = true;
        this.env.whenShown(() => { this.parked = false; this.kick(); });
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
    this.env.clearTimeout(this.timer);
    this.timer = this.env.setTimeout(() => this.kick(), delay);
  }
}
