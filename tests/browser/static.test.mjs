// The panel as files: small enough for the board, valid HTML and CSS by
// the Nu Html Checker, nothing that points outside the unit.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const PANEL = fileURLToPath(new URL('../../panel/', import.meta.url));
const VNU = fileURLToPath(new URL('./node_modules/vnu-jar/build/dist/vnu.jar', import.meta.url));
const BUDGET = 150 * 1024;

function files(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

test('the panel fits its budget', () => {
  const sizes = files(PANEL).map((f) => [f.slice(PANEL.length), statSync(f).size]);
  const total = sizes.reduce((n, [, s]) => n + s, 0);
  console.log(`panel: ${total} bytes in ${sizes.length} files`);
  assert.ok(total < BUDGET, `${total} bytes: ${JSON.stringify(sizes)}`);
});

test('nothing refers to another host', () => {
  for (const f of files(PANEL)) {
    const text = readFileSync(f, 'utf8');
    assert.doesNotMatch(text, /(https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}/i, `${f} refers to another host`);
  }
});

test('HTML and CSS are valid', () => {
  const pages = files(PANEL).filter((f) => /\.(html|css)$/.test(f));
  try {
    // Warnings count as errors, but for the policy check, which the checker
    // makes against file: addresses where the unit serves the panel itself.
    execFileSync('java', ['-jar', VNU, '--also-check-css', '--Werror', '--format', 'text',
      '--filterpattern', '.*Content Security Policy.*', ...pages], { stdio: 'pipe' });
  } catch (e) {
    assert.fail(`${e.stderr || e.message}`);
  }
});
