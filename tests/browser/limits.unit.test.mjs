// What the panel copies from the daemon (panel/js/limits.js) against the
// daemon's own code: panel_daemon_limits prints the daemon's values as it
// compiles them, under their C++ names; each export of limits.js names its
// own in the comment above it.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

import * as limits from '../../panel/js/limits.js';
import { itemRoom } from '../../panel/js/lists.js';

const SOURCE = fileURLToPath(new URL('../../panel/js/limits.js', import.meta.url));
// ctest names the program; by hand, the inner loop's build is looked in.
const PROGRAM = process.env.PANEL_DAEMON_LIMITS
  || fileURLToPath(new URL('../../build/tests/browser/panel_daemon_limits', import.meta.url));

// Under ctest the program must be there; by hand, its absence is told.
const present = process.env.PANEL_DAEMON_LIMITS || existsSync(PROGRAM);
const daemon = present ? JSON.parse(execFileSync(PROGRAM, { encoding: 'utf8' })) : null;
const skip = present ? false : `${PROGRAM} is not built`;

// export name -> the daemon's name, from "// kName: ..." right above it.
function mirrors() {
  const found = new Map();
  const lines = readFileSync(SOURCE, 'utf8').split('\n');
  lines.forEach((line, i) => {
    const m = /^export const (\w+) =/.exec(line);
    if (!m) return;
    let j = i - 1;
    while (j > 0 && lines[j - 1].startsWith('//')) j -= 1;
    const named = /^\/\/ (\w+): /.exec(lines[j] || '');
    found.set(m[1], named ? named[1] : null);
  });
  return found;
}

test('every export of limits.js names the daemon\'s value it copies', () => {
  const found = mirrors();
  assert.deepEqual([...found.keys()].sort(), Object.keys(limits).sort(), 'each export on a line of its own');
  for (const [name, cxx] of found) assert.ok(cxx, `${name}: no "// daemonName: ..." comment above it`);
});

test('each copy holds the daemon\'s value', { skip }, () => {
  for (const [name, cxx] of mirrors()) {
    assert.ok(cxx in daemon, `${name}: the daemon's program prints no ${cxx}`);
    assert.deepEqual(limits[name], daemon[cxx], `${name} copies ${cxx}`);
  }
});

test('a stored list\'s item room shrinks by its name\'s bytes, as the daemon stores it', { skip }, () => {
  const rooms = Object.entries(daemon.listItemRooms);
  assert.ok(rooms.length >= 3);
  for (const [name, room] of rooms) assert.equal(itemRoom(name), room, `list ${name}`);
});
