// The request gate (panel/js/gate.js) under Node: its rules as tables, and
// the gate itself against a fake unit on a fake clock, so its timing is
// exact and the suite takes milliseconds.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import {
  CLIENT_TIMEOUT_MS, DAEMON_TIMEOUT_MS, GAP_MS, NEAR_LIMIT, PAGE_BODY_LIMIT, Poller, Priority, backoffMs,
  createGate, earliestStart, nextJob, resultOf, send, settle, waitingJob,
} from '../../panel/js/gate.js';

const { ACTION, EVENTS, REFRESH, BULK } = Priority;
const bytes = (text) => new TextEncoder().encode(text);

// Timers on a clock that moves only when told.
class Clock {
  constructor() {
    this.t = 1000;
    this.timers = new Map();
    this.ids = 0;
    this.now = () => this.t;
    this.setTimeout = (fn, ms) => {
      this.ids += 1;
      this.timers.set(this.ids, { at: this.t + Math.max(0, ms), fn });
      return this.ids;
    };
    this.clearTimeout = (id) => { this.timers.delete(id); };
  }

  // Lets every promise that can settle settle.
  static async settle() {
    for (let i = 0; i < 20; i += 1) await new Promise((resolve) => setImmediate(resolve));
  }

  // Runs the timers due up to `ms` from now, in order, settling between.
  async advance(ms) {
    const end = this.t + ms;
    await Clock.settle();
    for (;;) {
      const due = [...this.timers].filter(([, v]) => v.at <= end).sort((a, b) => a[1].at - b[1].at || a[0] - b[0])[0];
      if (!due) break;
      this.timers.delete(due[0]);
      this.t = Math.max(this.t, due[1].at);
      due[1].fn();
      await Clock.settle();
    }
    this.t = end;
  }
}

// A unit that answers each request after `ms` of the clock, with what
// answer(path) gives: {status, text} or 'refuse' (no connection) or
// 'silent' (no answer at all). It records what was asked and when.
function fakeUnit(clock, answer = () => ({ status: 200, text: '{}' }), ms = 10) {
  const unit = { asked: [], open: 0, maxOpen: 0 };
  unit.fetch = (url, { signal }) => new Promise((resolve, reject) => {
    const path = url.replace('/brambleworks/', '');
    unit.asked.push({ path, at: clock.t });
    unit.open += 1;
    unit.maxOpen = Math.max(unit.maxOpen, unit.open);
    const a = answer(path);
    const done = (fn) => { unit.open -= 1; fn(); };
    signal.addEventListener('abort', () => done(() => reject(new Error('aborted'))));
    if (a === 'silent') return;
    clock.setTimeout(() => {
      if (a === 'refuse') done(() => reject(new TypeError('refused')));
      else done(() => resolve({ status: a.status, arrayBuffer: async () => bytes(a.text ?? '').buffer }));
    }, ms);
  });
  return unit;
}

function gateOn(clock, unit, { hidden = () => false } = {}) {
  return createGate({
    fetch: unit.fetch, now: clock.now, setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, hidden,
  });
}

describe('the gate\'s rules', () => {
  test('a request folds into a waiting one of its key; a person\'s action only into the last', () => {
    const job = (key, priority) => ({ key, priority });
    const a = job('a', REFRESH);
    const b = job('b', REFRESH);
    const x = job('x', ACTION);
    const y = job('y', ACTION);
    const cases = [
      ['a refresh joins its key anywhere', [a, b], 'a', REFRESH, a],
      ['the event poll joins its key', [a, job('update', EVENTS)], 'update', EVENTS, 'update'],
      ['a new key queues', [a, b], 'c', REFRESH, null],
      ['an action repeating the last one joins it', [x, y], 'y', ACTION, y],
      ['an action repeating an earlier one queues again, keeping the order', [x, y], 'x', ACTION, null],
      ['an action joins a refresh of its key waiting last', [b, a], 'a', ACTION, a],
      ['an empty queue', [], 'a', REFRESH, null],
    ];
    for (const [what, queue, key, priority, expected] of cases) {
      const got = waitingJob(queue, key, priority);
      if (typeof expected === 'string') assert.equal(got && got.key, expected, what);
      else assert.equal(got, expected, what);
    }
  });

  test('the next job: by priority, then by arrival; while failing only actions, the poll and local ones', () => {
    const job = (key, priority, seq, local = false) => ({ key, priority, seq, local });
    const cases = [
      ['priority first', [job('bulk', BULK, 0), job('refresh', REFRESH, 1), job('act', ACTION, 2)], 0, 'act'],
      ['arrival within a priority', [job('r2', REFRESH, 5), job('r1', REFRESH, 3)], 0, 'r1'],
      ['failing: a refresh waits behind the poll', [job('r', REFRESH, 0), job('update', EVENTS, 1)], 1, 'update'],
      ['failing: a local refresh still goes', [job('r', REFRESH, 0), job('status', REFRESH, 1, true)], 2, 'status'],
      ['failing: only refreshes, none goes', [job('r', REFRESH, 0), job('b', BULK, 1)], 3, undefined],
      ['failing: an action first', [job('update', EVENTS, 0), job('act', ACTION, 1)], 1, 'act'],
    ];
    for (const [what, queue, failures, expected] of cases) {
      assert.equal(nextJob(queue, failures)?.key, expected, what);
    }
  });

  test('the earliest start: a gap after the last answer, and the back-off unless exempt', () => {
    const link = (lastFailure, backoffUntil) => ({ lastEnd: 1000, backoffUntil, lastFailure });
    const cases = [
      ['no back-off: the gap', { priority: REFRESH }, link('', 0), 1000 + GAP_MS],
      ['a refresh waits out the back-off', { priority: REFRESH }, link('timeout', 5000), 5000],
      ['the poll waits out the back-off', { priority: EVENTS }, link('unreachable', 5000), 5000],
      ['an action only the gap', { priority: ACTION }, link('unreachable', 5000), 1000 + GAP_MS],
      ['local, only the host silent: the gap', { priority: REFRESH, local: true }, link('timeout', 5000), 1000 + GAP_MS],
      ['local, the unit unreachable: the back-off', { priority: REFRESH, local: true }, link('unreachable', 5000), 5000],
      ['a back-off already over: the gap', { priority: REFRESH }, link('timeout', 900), 1000 + GAP_MS],
    ];
    for (const [what, job, l, expected] of cases) assert.equal(earliestStart(job, l), expected, what);
  });

  test('the back-off doubles from 1 s to at most 15 s', () => {
    assert.deepEqual([1, 2, 3, 4, 5, 6, 20].map(backoffMs), [1000, 2000, 4000, 8000, 15000, 15000, 15000]);
  });

  test('what an answer tells of the link', () => {
    const cases = [
      ['a time-out counts a failure', { failures: 0 }, 'timeout', { failures: 1, backoffUntil: 11000, lastFailure: 'timeout' }],
      ['a third failure in a row', { failures: 2 }, 'unreachable', { failures: 3, backoffUntil: 14000, lastFailure: 'unreachable' }],
      ['an answer ends the back-off', { failures: 4, backoffUntil: 9999 }, 'ok', { failures: 0, backoffUntil: 0 }],
      ['an HTTP error ends it too', { failures: 1, backoffUntil: 9999 }, 'http', { failures: 0, backoffUntil: 0 }],
      ['a refused login stops everything', { failures: 0 }, 'login', { loginRefused: true, failures: 0 }],
    ];
    for (const [what, before, kind, expected] of cases) {
      const link = { failures: 0, backoffUntil: 0, lastFailure: '', loginRefused: false, ...before };
      settle(link, { kind }, 10000);
      for (const [k, v] of Object.entries(expected)) assert.equal(link[k], v, `${what}: ${k}`);
    }
  });

  test('an HTTP answer as a result', () => {
    const full = 'x'.repeat(PAGE_BODY_LIMIT);
    const cases = [
      ['a page', 200, '{"A":1}', { kind: 'ok', text: '{"A":1}', bytes: 7, nearLimit: false }],
      ['an empty page: the host refused', 200, '', { kind: 'ok', text: '', bytes: 0 }],
      ['the daemon\'s time-out', 200, '{"Error":"Request timeout"}', { kind: 'timeout' }],
      ['a time-out behind what was written', 200, '{"A":[1,2]}{"Error":"Request timeout"}', { kind: 'timeout' }],
      ['a page near the limit', 200, 'x'.repeat(NEAR_LIMIT), { kind: 'ok', nearLimit: true }],
      ['a page just short of near', 200, 'x'.repeat(NEAR_LIMIT - 1), { kind: 'ok', nearLimit: false }],
      ['a full page', 200, full, { kind: 'ok', bytes: 973, nearLimit: true }],
      ['bytes, not characters', 200, 'é'.repeat(Math.ceil(NEAR_LIMIT / 2)), { bytes: NEAR_LIMIT + 1, nearLimit: true }],
      ['login refused', 401, 'denied', { kind: 'login', text: '' }],
      ['no daemon behind the web server', 503, '', { kind: 'unreachable', detail: 'the unit\'s web server cannot reach its daemon (HTTP 503)' }],
      ['a gateway time-out', 504, '', { kind: 'unreachable' }],
      ['another status', 404, 'not found', { kind: 'http', detail: 'HTTP 404', text: '' }],
    ];
    for (const [what, status, text, expected] of cases) {
      const r = resultOf('p', status, bytes(text));
      for (const [k, v] of Object.entries(expected)) assert.equal(r[k], v, `${what}: ${k}`);
    }
  });

  test('the panel waits for the unit longer than the daemon waits for its host', () => {
    assert.equal(PAGE_BODY_LIMIT, 1007 - 34);
    assert.equal(DAEMON_TIMEOUT_MS, 5500);
    assert.ok(CLIENT_TIMEOUT_MS >= 2 * DAEMON_TIMEOUT_MS, 'a slow daemon is told from a dead one');
  });
});

describe('one request through fetch', () => {
  test('its result, its time, and what it asked', async () => {
    const clock = new Clock();
    const unit = fakeUnit(clock, () => ({ status: 200, text: '{"Transport":"Play"}' }), 120);
    const pending = send('transport', { ...clock, fetch: unit.fetch });
    await clock.advance(200);
    const r = await pending;
    assert.deepEqual(unit.asked, [{ path: 'transport', at: 1000 }]);
    assert.equal(r.kind, 'ok');
    assert.equal(r.text, '{"Transport":"Play"}');
    assert.equal(r.ms, 120);
    assert.equal(clock.timers.size, 0, 'its time-out cleared');
  });

  test('no connection, and no answer within the panel\'s time-out', async () => {
    const cases = [
      ['refused', 'refuse', 'the unit cannot be reached', 10],
      ['silent', 'silent', `no answer from the unit within ${CLIENT_TIMEOUT_MS / 1000} s`, CLIENT_TIMEOUT_MS],
    ];
    for (const [what, answer, detail, ms] of cases) {
      const clock = new Clock();
      const unit = fakeUnit(clock, () => answer);
      const pending = send('tmcode', { ...clock, fetch: unit.fetch });
      await clock.advance(CLIENT_TIMEOUT_MS + 1000);
      const r = await pending;
      assert.equal(r.kind, 'unreachable', what);
      assert.equal(r.detail, detail, what);
      assert.equal(r.ms, ms, what);
    }
  });
});

describe('the gate', () => {
  test('one request at a time, by priority, a gap after each answer; a repeat is asked once', async () => {
    const clock = new Clock();
    const unit = fakeUnit(clock);
    const gate = gateOn(clock, unit);
    const first = gate.request('tmcode');
    const refresh = gate.request('devtbl', { priority: BULK });
    const again = gate.request('devtbl');
    const action = gate.request('settransport?play', { priority: ACTION });
    const poll = gate.request('update?since=5', { key: 'update', priority: EVENTS });
    await clock.advance(1000);
    assert.deepEqual(unit.asked.map((a) => [a.path, a.at]), [
      ['tmcode', 1000], // the first goes at once
      ['settransport?play', 1060], // 10 ms to answer, then the gap
      ['update?since=5', 1120],
      ['devtbl', 1180], // raised to a refresh by the repeat, asked once
    ]);
    assert.equal(unit.maxOpen, 1);
    assert.equal(await refresh, await again);
    for (const p of [first, action, poll]) assert.equal((await p).kind, 'ok');
    assert.equal(gate.stats.requests, 4);
    assert.equal(gate.stats.busyMs, 40);
    assert.equal(gate.stats.maxInFlight, 1);
  });

  test('while the host is silent: back-off for refreshes, actions and the daemon\'s own pages go', async () => {
    const clock = new Clock();
    let silent = true;
    const unit = fakeUnit(clock, (path) => (silent && !path.startsWith('status')
      ? { status: 200, text: '{"Error":"Request timeout"}' } : { status: 200, text: '{}' }));
    const gate = gateOn(clock, unit);
    assert.equal((await Promise.all([gate.request('tmcode'), clock.advance(20)]))[0].kind, 'timeout');
    gate.request('transport');
    gate.request('status', { local: true });
    gate.request('setsetting?A=1', { priority: ACTION });
    await clock.advance(500);
    assert.deepEqual(unit.asked.map((a) => a.path), ['tmcode', 'setsetting?A=1', 'status'],
      'the refresh waits for an answer from the host');
    assert.equal(gate.link.failures, 2, 'the action timed out too; the local answer counts nothing');
    gate.request('update?since=1', { key: 'update', priority: EVENTS });
    await clock.advance(1000);
    assert.equal(unit.asked.length, 3, 'the poll waits out the back-off (2 s after the second failure)');
    silent = false;
    await clock.advance(1000);
    // The second time-out ended at 1070: 2 s of back-off.
    assert.deepEqual(unit.asked.slice(3).map((a) => [a.path, a.at]), [['update?since=1', 3070], ['transport', 3130]],
      'the poll probes; its answer lets the refresh go');
    assert.equal(gate.link.failures, 0);
  });

  test('an unreachable unit: the daemon\'s own pages wait out the back-off as well', async () => {
    const clock = new Clock();
    const unit = fakeUnit(clock, () => 'refuse');
    const gate = gateOn(clock, unit);
    gate.request('update?since=0', { key: 'update', priority: EVENTS });
    await clock.advance(20);
    gate.request('status', { local: true });
    await clock.advance(900);
    assert.equal(unit.asked.length, 1);
    await clock.advance(200);
    assert.deepEqual(unit.asked.map((a) => [a.path, a.at]), [['update?since=0', 1000], ['status', 2010]]);
  });

  test('a refused login answers every waiting and later request without asking', async () => {
    const clock = new Clock();
    const unit = fakeUnit(clock, (path) => (path === 'tmcode' ? { status: 401 } : { status: 200, text: '{}' }));
    const gate = gateOn(clock, unit);
    const results = [gate.request('tmcode'), gate.request('transport'), gate.request('devtbl')];
    await clock.advance(1000);
    assert.deepEqual((await Promise.all(results)).map((r) => r.kind), ['login', 'login', 'login']);
    assert.equal((await gate.request('framerate')).kind, 'login');
    assert.deepEqual(unit.asked.map((a) => a.path), ['tmcode']);
  });

  test('nothing goes out while the page is hidden; shown again, the queue goes on', async () => {
    const clock = new Clock();
    const unit = fakeUnit(clock);
    let hidden = true;
    const gate = gateOn(clock, unit, { hidden: () => hidden });
    const r = gate.request('tmcode');
    await clock.advance(30000);
    assert.equal(unit.asked.length, 0);
    hidden = false;
    gate.wake();
    await clock.advance(100);
    assert.deepEqual(unit.asked.map((a) => [a.path, a.at]), [['tmcode', 31000]]);
    assert.equal((await r).kind, 'ok');
  });

  test('every answer reaches the listeners, with whether the daemon answered alone', async () => {
    const clock = new Clock();
    const gate = gateOn(clock, fakeUnit(clock));
    const seen = [];
    gate.onResult((r) => seen.push([r.path, r.local]));
    gate.request('status', { local: true });
    gate.request('tmcode');
    await clock.advance(500);
    assert.deepEqual(seen, [['status', true], ['tmcode', false]]);
  });
});

describe('the poller', () => {
  // run(): resolves each call when the test says; the poller's timers are
  // on the clock.
  function poller(clock, delayAfter, { hidden = () => false } = {}) {
    const calls = [];
    const shown = [];
    const run = () => new Promise((resolve) => calls.push(resolve));
    const p = new Poller(run, delayAfter, {
      setTimeout: clock.setTimeout, clearTimeout: clock.clearTimeout, hidden, whenShown: (fn) => shown.push(fn),
    });
    return { p, calls, shown };
  }

  test('waits after each run as the result says; a kick while running runs again at once', async () => {
    const clock = new Clock();
    const { p, calls } = poller(clock, (r) => (r.kind === 'ok' ? 1000 : 5000));
    p.start();
    assert.equal(calls.length, 1);
    p.kick();
    assert.equal(calls.length, 1, 'not twice at once');
    calls[0]({ kind: 'ok' });
    await clock.advance(0);
    assert.equal(calls.length, 2, 'the kick ran it again at once');
    calls[1]({ kind: 'timeout' });
    await clock.advance(4999);
    assert.equal(calls.length, 2);
    await clock.advance(1);
    assert.equal(calls.length, 3);
    calls[2]({ kind: 'ok' });
    await clock.advance(1000);
    assert.equal(calls.length, 4);
  });

  test('stops for good on a refused login, and when stopped', async () => {
    for (const [what, end] of [['login', (p, done) => done({ kind: 'login' })],
      ['stopped', (p, done) => { p.stop(); done({ kind: 'ok' }); }]]) {
      const clock = new Clock();
      const { p, calls } = poller(clock, () => 10);
      p.start();
      end(p, calls[0]);
      await clock.advance(60000);
      assert.equal(calls.length, 1, what);
    }
  });

  test('a hidden page parks it until shown', async () => {
    const clock = new Clock();
    let hidden = true;
    const { p, calls, shown } = poller(clock, () => 10, { hidden: () => hidden });
    p.start();
    p.kick();
    assert.equal(calls.length, 0);
    assert.equal(shown.length, 1, 'parked once');
    hidden = false;
    shown[0]();
    assert.equal(calls.length, 1);
  });

  test('start after a delay', async () => {
    const clock = new Clock();
    const { p, calls } = poller(clock, () => 10);
    p.start(3000);
    await clock.advance(2999);
    assert.equal(calls.length, 0);
    await clock.advance(1);
    assert.equal(calls.length, 1);
  });
});
