// The control panel in headless Chromium against simulated units: the real
// daemon behind lighttpd with the digest login, its host simulator playing
// the recorder. Each area must load with the host's data, commands and
// edits must reach the host and come back, and the panel must say clearly
// when the host, the login or the unit fails; all along, the browser keeps
// at most one request open at the unit's door.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { Units, VIEWPORTS, launch, openPanel, shot, text, until } from './lib.mjs';

let units;
let browser;
let unit;

before(async () => {
  units = await Units.start();
  unit = await units.call('add_unit', { name: 'Stage-A' });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await units?.close();
});

const recorder = () => units.call('recorder', { unit: 0 });
const hostTime = () => units.call('host_time', { unit: 0 });
const webCalls = (after) => units.call('web_calls', { unit: 0, after });

async function showArea(page, area) {
  await page.click(`#tab-${area}`);
  await until(() => page.isVisible(`#panel-${area}`), `${area} shown`);
}

describe('each area loads with the host\'s data', () => {
  for (const [width, viewport] of Object.entries(VIEWPORTS)) {
    test(`at ${width} width`, async () => {
      const { context, page, errors, requests } = await openPanel(browser, unit, { viewport });
      try {
        const rec = await recorder();
        // Transport: state, file, frame rate and timecode as the host has them.
        await until(async () => (await text(page, '#transport-state')) === rec.transport, 'transport state');
        await until(async () => (await text(page, '#current-file')) === rec.file, 'current file');
        await until(async () => (await text(page, '#frame-rate')) === '25', 'frame rate');
        await until(async () => /^\d\d:\d\d:\d\d:\d\d$/.test(await text(page, '#timecode')), 'timecode');
        assert.equal(await page.getAttribute('body', 'data-link'), 'ok');
        await until(async () => (await text(page, '#unit-name')) === 'Stage-A', 'unit name from the studio table');
        await shot(page, `transport-${width}`);

        // Events: a message from the host opens the box, its close closes it.
        await units.call('event', { unit: 0, code: 6, value: 'Tape change in five minutes' });
        await until(() => page.isVisible('#message-box'), 'message box');
        assert.equal(await text(page, '#message-text'), 'Tape change in five minutes');
        assert.match(await text(page, '#event-list li:first-child'), /Message Tape change in five minutes/);
        await shot(page, `events-${width}`);
        await units.call('event', { unit: 0, code: 11 });
        await until(async () => !(await page.isVisible('#message-box')), 'message box closed by the host');

        // Settings: every row shows the host's value and link flag.
        await showArea(page, 'settings');
        for (const [name, value] of [['SampleRate', '48000'], ['TimecodeMode', 'Free Run'], ['InputGain/3', '0']]) {
          const base = name.split('/')[0];
          const index = Number(name.split('/')[1] || 0);
          assert.equal(rec.settings[base].values[index], value);
          await until(async () => (await page.inputValue(`tr[data-setting="${name}"] input[type=text]`)) === value, `${name} value`);
          assert.equal(await page.isChecked(`tr[data-setting="${name}"] input[type=checkbox]`), rec.settings[base].linked === 1);
        }
        await shot(page, `settings-${width}`);

        // Takes and files: the whole take list, a file's details and tracks,
        // a stored list.
        await showArea(page, 'files');
        await page.click('#tl-walk');
        await until(async () => (await page.textContent('#tl-rows')).includes('end of the list'), 'walk ends');
        const walked = await page.$$eval('#tl-rows tr td:nth-child(3)', (tds) => tds.map((t) => t.textContent));
        for (const name of ['Day 1', 'Take001.wav', 'Take002.wav', 'Day 2', 'Take003.wav', 'Take004.wav']) {
          assert.ok(walked.includes(name), `${name} missing from the walk: ${walked}`);
        }
        await page.click('#tl-rows button:text-is("Take002.wav")');
        await until(async () => (await page.textContent('#details')).includes('Duration'), 'file details');
        assert.match(await page.textContent('#details dl'), /Take002\.wav/);
        await until(async () => (await page.$$('#tracks tbody tr')).length === 4, 'four tracks of Take002');
        assert.match(await page.textContent('#tracks'), /Boom.*Lav 1/s);
        await page.click('#list-read');
        await until(async () => (await page.inputValue('#list-items')) === rec.lists.Recent.join('\n'), 'stored list');
        await shot(page, `files-${width}`);

        // Studio: this unit's own row, marked.
        await showArea(page, 'studio');
        await until(() => page.isVisible('tr.own[data-unit="Stage-A"]'), 'own row');
        assert.match(await text(page, 'tr.own'), /this unit\s*Stage-A\s*10\.78\.0\.11/);
        await shot(page, `studio-${width}`);

        // Console: a typed call and its answer as JSON.
        await showArea(page, 'console');
        await page.fill('#console-signature', 'displayedFrameRate()');
        await page.click('#console-send');
        await until(async () => (await page.textContent('#console-answer')).includes('"String": "25"'), 'invoke answer');
        await page.fill('#console-signature', 'takeListHandle(QString)');
        await page.click('#console-from-signature');
        await page.fill('#console-args input', '/HDD');
        assert.equal(await text(page, '#console-preview'),
          '/brambleworks/invoke?RemoteApi/takeListHandle(QString)/1/10,%2FHDD');
        await page.click('#console-send');
        await until(async () => (await page.textContent('#console-answer')).includes('"Int"'), 'handle answer');
        await shot(page, `console-${width}`);

        assert.deepEqual(errors, [], 'console errors');
        const origin = new URL(unit.url).origin;
        assert.deepEqual(requests.filter((u) => !u.startsWith(origin) && !u.startsWith('data:')), [],
          'the panel fetched something from elsewhere');
      } finally {
        await context.close();
      }
    });
  }
});

describe('transport', () => {
  // word on the button, the call the host must get, its arguments, the state after
  const WORDS = [
    ['play', 'play()', [], 'Play'],
    ['rec', 'record()', [], 'Record'],
    ['ff16', 'fastForwardPlay(PlaybackSpeed)', [1], 'FastForward'],
    ['rw', 'fastReversePlay(PlaybackSpeed)', [0], 'FastReverse'],
    ['ff', 'fastForwardPlay(PlaybackSpeed)', [0], 'FastForward'],
    ['rw16', 'fastReversePlay(PlaybackSpeed)', [1], 'FastReverse'],
    ['stop', 'stop()', [], 'Stop'],
  ];

  test('a button sends its word and the state updates', async () => {
    const { context, page, errors } = await openPanel(browser, unit);
    try {
      await until(async () => (await text(page, '#transport-state')) !== '?', 'first state');
      for (const [word, call, args, state] of WORDS) {
        const t0 = await hostTime();
        await page.click(`button[data-word="${word}"]`);
        const seen = await until(async () => (await webCalls(t0)).find((c) => c.call === call), `${word}: ${call} at the host`);
        assert.deepEqual(seen.args, args, `${word}: arguments`);
        await until(async () => (await text(page, '#transport-state')) === state, `${word}: state ${state} shown`, 6000);
        assert.equal((await recorder()).transport, state);
      }
      // The same by keyboard, and play of a named file.
      await page.focus('button[data-word="play"]');
      await page.keyboard.press('Enter');
      await until(async () => (await text(page, '#transport-state')) === 'Play', 'play by keyboard');
      const t1 = await hostTime();
      await page.fill('#play-file-name', 'Take003.wav');
      await page.press('#play-file-name', 'Enter');
      const named = await until(async () => (await webCalls(t1)).find((c) => c.call === 'play(QString)'), 'play(QString)');
      assert.deepEqual(named.args, ['Take003.wav']);
      await until(async () => (await text(page, '#current-file')) === 'Take003.wav', 'file shown');
      // While it plays the timecode moves on the page.
      const tc = await text(page, '#timecode');
      await until(async () => (await text(page, '#timecode')) !== tc, 'timecode runs', 5000);
      await page.click('button[data-word="stop"]');
      await until(async () => (await text(page, '#transport-state')) === 'Stop', 'stopped');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('two panels on one unit', () => {
  // Word pressed in one panel, the state both must show, the event the other must list.
  const WORDS = [['play', 'Play'], ['rec', 'Record'], ['ff', 'FastForward'], ['stop', 'Stop']];

  test('the panel that did not press shows each new state and its event within about a poll', async (t) => {
    const a = await openPanel(browser, unit);
    const b = await openPanel(browser, unit);
    try {
      for (const p of [a, b]) await until(async () => (await p.page.getAttribute('body', 'data-link')) === 'ok', 'connected');
      const seen = [];
      for (const [word, state] of WORDS) {
        const listed = await b.page.$$eval('#event-list li[data-event="Transport"]', (lis) => lis.length);
        const t0 = Date.now();
        await a.page.click(`button[data-word="${word}"]`);
        await until(async () => (await text(b.page, '#transport-state')) === state, `${word}: ${state} in the other panel`, 3000, 20);
        const shown = Date.now() - t0;
        await until(async () => (await b.page.$$eval('#event-list li[data-event="Transport"]', (lis) => lis.length)) > listed,
          `${word}: the event listed in the other panel`, 3000, 20);
        assert.match(await text(b.page, '#event-list li[data-event="Transport"]'), new RegExp(`Transport ${state}`));
        await until(async () => (await text(a.page, '#transport-state')) === state, `${word}: ${state} in the panel that pressed`);
        seen.push(shown);
      }
      // Both lists hold each transport event once, in order: no panel took one from the other.
      for (const p of [a, b]) {
        const listed = await p.page.$$eval('#event-list li[data-event="Transport"]', (lis) => lis.map((li) => li.textContent));
        const states = listed.reverse().map((t) => t.replace(/^.*Transport /, '')).slice(-WORDS.length);
        assert.deepEqual(states, WORDS.map(([, st]) => st));
      }
      t.diagnostic(`the other panel showed each new state after ${seen.join(', ')} ms`);
      assert.deepEqual([...a.errors, ...b.errors], []);
    } finally {
      await a.context.close();
      await b.context.close();
    }
  });
});

describe('settings', () => {
  // row, what is typed, what the host must get
  const EDITS = [
    ['PreRoll', '7', { change: 'PreRoll', value: '7', index: 0 }],
    ['InputGain/3', '-6', { change: 'InputGain', value: '-6', index: 3 }],
    ['TakeName', 'Scene 12, take', { change: 'TakeName', value: 'Scene 12, take', index: 0 }],
  ];

  test('an edit reaches the host and is read back', async () => {
    const { context, page, errors } = await openPanel(browser, unit, { hash: '#settings' });
    try {
      await until(async () => (await page.inputValue('tr[data-setting="PreRoll"] input[type=text]')) !== '', 'settings loaded');
      for (const [row, typed, want] of EDITS) {
        const input = `tr[data-setting="${row}"] input[type=text]`;
        const t0 = await hostTime();
        await page.fill(input, typed);
        await page.press(input, 'Enter');
        await until(async () => (await text(page, `tr[data-setting="${row}"] .note`)).includes('Confirmed'), `${row} confirmed`);
        const asked = await webCalls(t0);
        const change = asked.findIndex((c) => c.change !== undefined);
        assert.deepEqual((({ change: n, value, index }) => ({ change: n, value, index }))(asked[change]), want);
        assert.ok(asked.slice(change + 1).some((c) => c.query === want.change && c.index === want.index),
          `${row}: no read-back after the change: ${JSON.stringify(asked)}`);
        const rec = await recorder();
        assert.equal(rec.settings[want.change].values[want.index], typed);
      }
      // The link flag, in place too.
      const t1 = await hostTime();
      await page.check('tr[data-setting="SampleRate"] input[type=checkbox]');
      await until(async () => (await text(page, 'tr[data-setting="SampleRate"] .note')).includes('Linked, confirmed'), 'link confirmed');
      assert.ok((await webCalls(t1)).some((c) => c.change === 'SampleRate' && c.link && c.flag === 1));
      assert.equal((await recorder()).settings.SampleRate.linked, 1);

      // A change made at the host: only that setting is read again (once
      // the host's reports of the edits above have come and been read).
      await until(async () => (await page.textContent('#event-list')).includes('Setting changed SampleRate'), 'own edits reported');
      await new Promise((r) => setTimeout(r, 500));
      const t2 = await hostTime();
      await units.call('set_setting', { unit: 0, name: 'BitDepth', values: ['32'] });
      await until(async () => (await page.inputValue('tr[data-setting="BitDepth"] input[type=text]')) === '32', 'host change shown');
      const queried = (await webCalls(t2)).filter((c) => c.query !== undefined).map((c) => c.query);
      assert.deepEqual([...new Set(queried)], ['BitDepth']);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('files', () => {
  test('a stored list is written in chunks, read back and copied; a file is copied', async () => {
    const { context, page, errors } = await openPanel(browser, unit, { hash: '#files' });
    try {
      // Forty items are more than one packet to the host holds, and less
      // than one page of the unit shows.
      const items = Array.from({ length: 40 }, (_, i) => `Cue ${i + 1} 01:0${i % 10} ü`);
      const t0 = await hostTime();
      await page.fill('#list-name', 'Cues');
      await page.fill('#list-items', items.join('\n'));
      await page.click('#list-write');
      await until(async () => (await text(page, '#list-note')).includes('stored and read back'), 'list confirmed');
      const chunks = (await webCalls(t0)).filter((c) => c.call === 'setListOfNvList(QString,bool,bool,QStringList)');
      assert.ok(chunks.length > 1, `${chunks.length} chunk(s)`);
      assert.deepEqual(chunks.map((c) => [Number(c.args[1]), Number(c.args[2])]),
        chunks.map((_, i) => [i === 0 ? 1 : 0, i === chunks.length - 1 ? 1 : 0]), 'first and last flags');
      assert.deepEqual((await recorder()).lists.Cues, items);

      await page.fill('#list-copy-to', 'CuesCopy');
      await page.click('#list-copy');
      await until(async () => (await text(page, '#list-note')).includes('✓ CuesCopy'), 'copy confirmed');
      assert.deepEqual((await recorder()).lists.CuesCopy, items);

      // An item with a comma would come back as two: refused before sending.
      await page.fill('#list-items', 'one, two');
      await page.click('#list-write');
      assert.match(await text(page, '#list-note'), /may not hold a comma/);

      await page.fill('#details-name', 'Take001.wav');
      await page.press('#details-name', 'Enter');
      await until(() => page.isVisible('#copy-form'), 'details');
      await page.fill('#copy-to', '3');
      await page.click('#copy-form button');
      await until(async () => (await recorder()).copies.some(([n, d]) => n === 'Take001.wav' && d === 3), 'file copied');
      await until(async () => (await page.textContent('#event-list')).includes('Copying Take001.wav'), 'host reports the copy');
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('keyboard', () => {
  test('areas and commands are reached without a mouse', async () => {
    const { context, page } = await openPanel(browser, unit);
    try {
      await until(async () => (await text(page, '#transport-state')) !== '?', 'first state');
      await page.focus('#tab-events');
      for (const area of ['settings', 'files', 'studio', 'console', 'unit', 'events']) {
        await page.keyboard.press('ArrowRight');
        await until(() => page.isVisible(`#panel-${area}`), `${area} by arrow key`);
        assert.equal(await page.evaluate(() => document.activeElement.id), `tab-${area}`);
      }
      // From the play-file field backwards by Tab to the last command button.
      await page.focus('#play-file-name');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await page.evaluate(() => document.activeElement.dataset.word), 'ff16');
      const t0 = await hostTime();
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Space');
      await until(async () => (await webCalls(t0)).some((c) => c.call === 'fastForwardPlay(PlaybackSpeed)'), 'ff by Space');
      await page.focus('button[data-word="stop"]');
      await page.keyboard.press('Enter');
      await until(async () => (await text(page, '#transport-state')) === 'Stop', 'stop by Enter');
    } finally {
      await context.close();
    }
  });
});

describe('events', () => {
  test('lost events make the panel read everything again', async () => {
    const { context, page } = await openPanel(browser, unit);
    try {
      await until(async () => (await text(page, '#transport-state')) !== '?', 'first state');
      await new Promise((r) => setTimeout(r, 1500));
      const t0 = await hostTime();
      await units.call('overflow_events', { unit: 0 });
      await until(async () => (await page.textContent('#event-list')).includes('Events lost'), 'events lost shown');
      const calls = await until(async () => {
        const c = await webCalls(t0);
        const need = ['transportStateString()', 'displayedFrameRate()', 'displayedTimecode()', 'totalDevices()'];
        return need.every((n) => c.some((x) => x.call === n)) && c.some((x) => x.query === 'InputDelay') ? c : null;
      }, 'everything read again');
      assert.ok(calls.filter((c) => c.query !== undefined).length >= 22, 'every setting read again');
    } finally {
      await context.close();
    }
  });
});

describe('studio', () => {
  test('a second unit joins and leaves', async () => {
    const { context, page, errors } = await openPanel(browser, unit, { hash: '#studio' });
    try {
      await until(() => page.isVisible('tr.own[data-unit="Stage-A"]'), 'own row');
      const second = await units.call('add_unit', { name: 'Stage-B' });
      await until(() => page.isVisible('tr[data-unit="Stage-B"]'), 'second unit joins', 20000);
      assert.equal(await page.isVisible('tr.own[data-unit="Stage-B"]'), false, 'only the own row is marked');
      assert.match(await text(page, 'tr[data-unit="Stage-B"]'), new RegExp(second.address.replaceAll('.', '\\.')));
      await shot(page, 'studio-two-units');
      await units.call('stop_daemon', { unit: second.index });
      await until(async () => !(await page.isVisible('tr[data-unit="Stage-B"]')), 'second unit leaves', 25000);
      assert.deepEqual(errors, []);
    } finally {
      await context.close();
    }
  });
});

describe('unit', () => {
  test('the health and the log follow the unit, also while its host is silent', async () => {
    const { context, page, errors } = await openPanel(browser, unit, { hash: '#unit' });
    try {
      await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(unit.url).origin });
      await until(async () => (await text(page, '#unit-status')).includes('Build'), 'health shown');
      assert.match(await text(page, '#unit-status'), /Host last heard\s*\d+\.\d s ago/);
      await until(async () => (await page.$$('#unit-log li')).length > 0, 'log shown');

      // An error in the daemon's log: it comes at the bottom, told apart.
      await units.call('garbage', { unit: 0 });
      const error = '#unit-log li.log-error:has-text("CLink pkt header error")';
      await until(() => page.isVisible(error), 'the error line', 6000);
      // The log goes on following: the panel's own polls are logged behind it.
      const errorLine = Number(await page.getAttribute(error, 'data-line'));
      await until(async () => (await page.$$eval('#unit-log li[data-line]', (lis) => Number(lis.at(-1).dataset.line)))
        > errorLine + 2, 'newer lines behind the error', 6000);
      assert.match(await page.textContent('#unit-log'), /Param \/brambleworks\/update\?since=/);
      const numbers = await page.$$eval('#unit-log li[data-line]', (lis) => lis.map((li) => Number(li.dataset.line)));
      assert.deepEqual(numbers, [...numbers].sort((a, b) => a - b), 'oldest first, newest at the bottom');
      assert.equal(new Set(numbers).size, numbers.length, 'no line twice');
      await shot(page, 'unit-desktop');

      await page.click('#unit-copy');
      await until(async () => (await text(page, '#unit-copied')).startsWith('Copied'), 'copied');
      const copied = await page.evaluate(() => navigator.clipboard.readText());
      assert.match(copied, /\d\d:\d\d:\d\d\.\d{3} r CLink pkt header error/);

      // The host falls silent: the health still comes, and says so.
      await units.call('host', { unit: 0, silent: true });
      await until(async () => (await text(page, '#unit-status')).includes('the host is silent'), 'silent host shown', 15000);
      assert.equal(await page.getAttribute('body', 'data-host-silent'), 'true');
      await shot(page, 'unit-host-silent');
      await units.call('host', { unit: 0, silent: false });
      await until(async () => (await page.getAttribute('body', 'data-host-silent')) === 'false', 'host heard again', 20000);
      assert.deepEqual(errors, []);
    } finally {
      await units.call('host', { unit: 0, silent: false });
      await context.close();
    }
  });
});

describe('states', () => {
  test('a silent host shows the time-out state, and values their age', async () => {
    const { context, page } = await openPanel(browser, unit);
    try {
      await until(async () => (await page.getAttribute('body', 'data-link')) === 'ok', 'connected');
      await units.call('host', { unit: 0, silent: true });
      await until(async () => (await page.getAttribute('body', 'data-link')) === 'timeout', 'time-out state', 15000);
      assert.match(await text(page, '#link'), /host does not answer/);
      await until(async () => /\d+ s old/.test(await text(page, '#transport-state + .age')), 'age shown', 10000);
      await shot(page, 'host-silent');
      await units.call('host', { unit: 0, silent: false });
      await until(async () => (await page.getAttribute('body', 'data-link')) === 'ok', 'back to connected', 25000);
      await until(async () => (await text(page, '#transport-state + .age')) === '', 'age gone', 5000);
    } finally {
      await units.call('host', { unit: 0, silent: false });
      await context.close();
    }
  });

  test('a wrong password is refused', async () => {
    const { context, page, response } = await openPanel(browser, unit, { password: 'not the password' });
    try {
      assert.equal(response.status(), 401);
      assert.ok(await page.isVisible('#login-refused'), 'the login-refused page');
      await shot(page, 'login-refused');
    } finally {
      await context.close();
    }
  });

  test('a password changed under an open panel is shown as refused', async () => {
    const { context, page } = await openPanel(browser, unit);
    try {
      await until(async () => (await page.getAttribute('body', 'data-link')) === 'ok', 'connected');
      assert.ok(await units.call('account', { unit: 0, password: 'changed' }));
      await until(async () => (await page.getAttribute('body', 'data-link')) === 'login', 'login state', 10000);
      assert.match(await text(page, '#link'), /Login refused/);
      // Nothing more is asked once the login is refused.
      await units.call('relay', { unit: 0, reset: true });
      await new Promise((r) => setTimeout(r, 2500));
      assert.equal((await units.call('relay', { unit: 0 })).requests, 0);
    } finally {
      await units.call('account', { unit: 0, password: unit.password });
      await context.close();
    }
  });

  test('an unreachable unit is shown as such', async () => {
    const { context, page } = await openPanel(browser, unit);
    try {
      await until(async () => (await page.getAttribute('body', 'data-link')) === 'ok', 'connected');
      await units.call('stop_daemon', { unit: 0 });
      await until(async () => (await page.getAttribute('body', 'data-link')) === 'unreachable', 'no daemon', 15000);
      assert.match(await text(page, '#link'), /HTTP 503/);
      await units.call('stop_web', { unit: 0 });
      await until(async () => /cannot be reached/.test(await text(page, '#link')), 'no web server', 20000);
      await shot(page, 'unreachable');
      await units.call('start_web', { unit: 0 });
      await units.call('start_daemon', { unit: 0 });
      await until(async () => (await page.getAttribute('body', 'data-link')) === 'ok', 'back', 30000);
    } finally {
      await context.close();
    }
  });

  test('an answer cut at the page limit says so', async () => {
    const items = Array.from({ length: 60 }, (_, i) => `Marker ${String(i).padStart(3, '0')} at 01:00:${String(i).padStart(2, '0')}:00`);
    await units.call('set_list', { unit: 0, name: 'Long', items });
    const { context, page } = await openPanel(browser, unit, { hash: '#files' });
    try {
      await page.fill('#list-name', 'Long');
      await page.click('#list-read');
      await until(() => page.isVisible('.cut-notice'), 'cut notice');
      assert.match(await text(page, '.cut-notice'), /1008-byte page/);
    } finally {
      await context.close();
    }
  });
});

describe('gentle on the unit', () => {
  test('at most one request in flight, none while hidden', async () => {
    await units.call('relay', { unit: 0, reset: true });
    const { context, page } = await openPanel(browser, unit, { hash: '#studio' });
    try {
      await until(() => page.isVisible('tr.own'), 'studio shown');
      // A slow host, and a person who clicks faster than it answers.
      const t0 = await hostTime();
      await units.call('host', { unit: 0, delay: 0.4 });
      for (const word of ['play', 'stop', 'ff', 'stop']) await page.click(`button[data-word="${word}"]`);
      await page.click('#tab-settings');
      await page.click('#settings-reload');
      await page.click('#tab-studio');
      await page.click('#studio-refresh');
      const words = ['play()', 'stop()', 'fastForwardPlay(PlaybackSpeed)', 'stop()'];
      await until(async () => {
        const c = await webCalls(t0);
        const sent = c.filter((x) => words.includes(x.call)).map((x) => x.call);
        return JSON.stringify(sent) === JSON.stringify(words) && c.filter((x) => x.query !== undefined).length >= 22;
      }, 'the clicks are served, in order', 40000);
      await units.call('host', { unit: 0, delay: 0 });
      const busy = await units.call('relay', { unit: 0 });
      assert.equal(busy.max_in_flight, 1, `requests in flight at once: ${busy.max_in_flight}`);
      assert.ok(busy.requests >= 7, `only ${busy.requests} requests seen`);
      assert.equal(await page.evaluate(() => document.querySelector('#load').textContent !== ''), true);

      // Hidden: no requests at all (one already open may finish).
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'hidden' });
        document.dispatchEvent(new Event('visibilitychange'));
      });
      await new Promise((r) => setTimeout(r, 1000));
      await units.call('relay', { unit: 0, reset: true });
      await new Promise((r) => setTimeout(r, 4000));
      assert.equal((await units.call('relay', { unit: 0 })).requests, 0, 'requests while hidden');
      await page.evaluate(() => {
        Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => 'visible' });
        document.dispatchEvent(new Event('visibilitychange'));
      });
      await until(async () => (await units.call('relay', { unit: 0 })).requests > 0, 'polling resumes', 5000);
      assert.equal((await units.call('relay', { unit: 0 })).max_in_flight, 1);
    } finally {
      await units.call('host', { unit: 0, delay: 0 });
      await context.close();
    }
  });
});
