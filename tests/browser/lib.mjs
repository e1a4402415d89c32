// What the browser tests share: the simulated units (units.py, driven over
// a pipe), Debian's Chromium started through Playwright, and a panel page
// opened with the unit's login, its console errors collected.

import { spawn } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const HERE = fileURLToPath(new URL('.', import.meta.url));
export const CHROMIUM = process.env.PANEL_CHROMIUM || '/usr/bin/chromium';
export const SHOTS = process.env.PANEL_SHOTS || `${HERE}out/screenshots`;
export const VIEWPORTS = { desktop: { width: 1280, height: 800 }, tablet: { width: 768, height: 1024 } };

// Chromium as these machines run it: no sandbox (root), and nothing that
// reaches for the network on its own.
const FLAGS = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

export class Units {
  static async start() {
    const u = new Units();
    u.proc = spawn('/usr/bin/python3', [`${HERE}units.py`], { stdio: ['pipe', 'pipe', 'inherit'] });
    u.waiting = new Map();
    u.seq = 0;
    u.exited = new Promise((resolve) => u.proc.on('exit', resolve));
    createInterface({ input: u.proc.stdout }).on('line', (line) => {
      const msg = JSON.parse(line);
      const w = u.waiting.get(msg.id);
      if (w) {
        u.waiting.delete(msg.id);
        if (msg.ok) w.resolve(msg.result);
        else w.reject(new Error(`units.py: ${msg.error}`));
      }
    });
    await new Promise((resolve, reject) => {
      u.waiting.set(0, { resolve, reject });
      u.exited.then((code) => reject(new Error(`units.py ended with status ${code}`)));
    });
    return u;
  }

  call(op, args = {}) {
    const id = ++this.seq;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.proc.stdin.write(`${JSON.stringify({ id, op, ...args })}\n`);
    });
  }

  // Tears the units down; fails when a daemon sent the host bad frames or
  // did not stop as it should (units.py names them on standard error).
  async close() {
    this.proc.stdin.end();
    const t = setTimeout(() => this.proc.kill('SIGTERM'), 30000);
    const code = await this.exited;
    clearTimeout(t);
    if (code !== 0) throw new Error(`the simulated units reported problems (status ${code})`);
  }
}

export function launch() {
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
}

// The panel of `unit` in a fresh browser context (its own cookies, cache
// and credentials), at the given viewport; errors collects console errors
// and uncaught exceptions, requests every URL the page asked for.
export async function openPanel(browser, unit, { password = unit.password, viewport = VIEWPORTS.desktop, hash = '' } = {}) {
  const context = await browser.newContext({ httpCredentials: { username: unit.user, password }, viewport });
  const page = await context.newPage();
  const errors = [];
  const requests = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(`uncaught: ${e.message}`));
  page.on('request', (r) => requests.push(r.url()));
  const response = await page.goto(unit.url + hash);
  return { context, page, errors, requests, response };
}

// fn()'s first truthy value within `ms`, else an error naming `what`
// with fn's last value.
export async function until(fn, what, ms = 10000, every = 100) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) throw new Error(`${what}: not within ${ms} ms (last: ${JSON.stringify(last)})`);
    await new Promise((r) => setTimeout(r, every));
  }
}

export async function shot(page, name) {
  mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: `${SHOTS}/${name}.png`, fullPage: true });
}

export const text = async (page, selector) => (await page.textContent(selector)).trim();
