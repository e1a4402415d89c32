// Every request to the unit goes through this one gate (gate.js holds its
// rules): the browser's fetch, clock and timers, the page's visibility, and
// the Web Locks shared by this browser's tabs where the browser offers them,
// so at most one request is in flight across the tabs.

import { Poller as GatePoller, Priority, createGate } from './gate.js';
import { now } from './util.js';

export { Priority };

export const hidden = () => document.visibilityState === 'hidden';

const timers = {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (t) => clearTimeout(t),
};

const gate = createGate({
  ...timers,
  fetch: (url, init) => fetch(url, init),
  now,
  hidden,
  exclusive: (fn) => (navigator.locks ? navigator.locks.request('unit-requests', fn) : fn()),
});

// request(path, {key, priority, local}) resolves with a result, never
// rejects (gate.js tells its fields).
export const { request, onResult, stats } = gate;

document.addEventListener('visibilitychange', () => {
  if (!hidden()) gate.wake();
});

const pollerEnv = {
  ...timers,
  hidden,
  whenShown: (fn) => document.addEventListener('visibilitychange', fn, { once: true }),
};

// A refresh that runs, waits after each run as delayAfter(result) says,
// and runs again (gate.js).
export class Poller extends GatePoller {
  constructor(run, delayAfter) {
    super(run, delayAfter, pollerEnv);
  }
}
