// How much of the daemon's request capacity one open panel takes: the panel
// in Chromium against a simulated unit, left alone for a while in each of
// its usual states, measured at the unit's door and on its serial line.
//
//   node tests/browser/measure.mjs [seconds per state, default 60]   (root)
//
// The daemon serves one request at a time, so its capacity is one request
// open at any moment: the share is the time the panel's requests were open
// over the time measured. The relay in front of the unit's web server
// times every request (the daemon's part, lighttpd's and the login's: an
// upper bound for the daemon). The serial line is a pseudo-terminal here;
// the board's runs at 115200 baud 8N1, 86.8 µs a byte, so the bytes of the
// panel's conversations on the line give the time they would add there.

import { Units, launch, openPanel, until } from './lib.mjs';

const SECONDS = Number(process.argv[2] || 60);
const BYTE_US = 1e6 / 11520;

const units = await Units.start();
const browser = await launch();
const rows = [];
try {
  const unit = await units.call('add_unit', { name: 'Stage-A' });
  await units.call('add_unit', { name: 'Stage-B' });
  const { context, page } = await openPanel(browser, unit);
  await until(async () => (await page.getAttribute('body', 'data-link')) === 'ok', 'connected');
  await new Promise((r) => setTimeout(r, 5000)); // the first reads of every area

  const states = [
    ['Events shown, transport stopped', async () => { await page.click('#tab-events'); await page.click('button[data-word="stop"]'); }],
    ['Events shown, transport playing', async () => { await page.click('button[data-word="play"]'); }],
    ['Studio shown (two units), transport stopped', async () => { await page.click('button[data-word="stop"]'); await page.click('#tab-studio'); }],
  ];
  for (const [name, enter] of states) {
    await enter();
    await new Promise((r) => setTimeout(r, 3000));
    const t0 = await units.call('host_time', { unit: 0 });
    await units.call('relay', { unit: 0, reset: true });
    await new Promise((r) => setTimeout(r, SECONDS * 1000));
    const relay = await units.call('relay', { unit: 0 });
    const line = await units.call('host_traffic', { unit: 0, after: t0 });
    const span = line.now - t0;
    const wire = (line.bytes * BYTE_US) / 1e6;
    rows.push([name, (relay.requests / span).toFixed(2), `${((100 * relay.open_seconds) / span).toFixed(2)} %`,
      `${((1000 * relay.open_seconds) / Math.max(relay.requests, 1)).toFixed(2)} ms`,
      (line.bytes / span).toFixed(0), `${((100 * wire) / span).toFixed(2)} %`,
      `${((100 * (relay.open_seconds + wire)) / span).toFixed(2)} %`, relay.max_in_flight]);
  }
  await context.close();
} finally {
  await browser.close();
  await units.close();
}

console.log(`\nOne open panel, ${SECONDS} s in each state:\n`);
console.log('| State | requests / s | share of the daemon (open at its door) | per request | serial bytes / s | 115200-baud wire time | projected share on the board\'s wire | most in flight |');
console.log('|---|---|---|---|---|---|---|---|');
for (const r of rows) console.log(`| ${r.join(' | ')} |`);
