// The areas' rules without the page, as tables of cases: following the
// events and the log (follow.js), the console's call (invoke.js), the
// settings' batches (batches.js), the stored lists (lists.js).

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { EVENT_NAMES, MAX_SETTING_NAMES } from '../../panel/js/limits.js';
import {
  EVENT_TITLES, EVENTS_POLL_MS, EVENTS_RETRY_MS, daemonRestarted, eventTitle, eventsDelay, eventsPath, eventsStep,
  logPath, logStep,
} from '../../panel/js/follow.js';
import { buildInvoke, parameterTypes, typeHint } from '../../panel/js/invoke.js';
import {
  BATCH_BUDGET, batches, estimate, halves, rowsNamed, rowsOfFamily, settingsAnswer, settingsPath, unreadSetting,
  validName,
} from '../../panel/js/batches.js';
import { itemProblem, itemRoom, listNameProblem, storePath, storeVerdict } from '../../panel/js/lists.js';

const ok = (text, extra = {}) => ({ kind: 'ok', text, bytes: new TextEncoder().encode(text).length, nearLimit: false, ...extra });

describe('following the events', () => {
  test('what each answer of the poll means', () => {
    const none = { more: false, events: [], confirmed: false, reread: false, unreadable: false };
    const cases = [
      ['the first poll learns where to begin', 0, ok('{"Events":[],"Next":500}'),
        { ...none, cursor: 500, confirmed: true }],
      ['events, applied in order', 500, ok('{"Events":[{"Transport":"Play"},{"FileName":"T.wav"}],"Next":502}'),
        { ...none, cursor: 502, events: [['Transport', 'Play'], ['FileName', 'T.wav']], confirmed: true }],
      ['more waiting', 502, ok('{"Events":[{"DevTable":""}],"Next":503,"More":true}'),
        { ...none, cursor: 503, more: true, events: [['DevTable', '']], confirmed: true }],
      ['events lost: everything again, then on from the cursor', 503,
        ok('{"Events":[{"MaxEventsExceeded":""}],"Next":900}'),
        { ...none, cursor: 900, events: [['MaxEventsExceeded', '']], confirmed: true, reread: true }],
      ['events lost among others', 503, ok('{"Events":[{"Transport":"Stop"},{"MaxEventsExceeded":""}],"Next":910}'),
        { ...none, cursor: 910, events: [['Transport', 'Stop'], ['MaxEventsExceeded', '']], confirmed: true, reread: true }],
      ['an unreadable page: everything again, from where the unit stands', 503, ok('{"Events":[{"Tra', { nearLimit: true }),
        { ...none, cursor: 0, reread: true, unreadable: true }],
      ['the plain form is unreadable here', 503, ok('{"Transport":"Play"}'), { ...none, cursor: 0, reread: true, unreadable: true }],
      ['the host refused: nothing changes', 503, ok(''), { ...none, cursor: 503 }],
      ['the host silent: nothing changes', 503, { kind: 'timeout', text: '{"Error":"Request timeout"}' }, { ...none, cursor: 503 }],
      ['unreachable: nothing changes', 503, { kind: 'unreachable', text: '' }, { ...none, cursor: 503 }],
    ];
    for (const [what, cursor, result, expected] of cases) assert.deepEqual(eventsStep(cursor, result), expected, what);
  });

  test('the poll\'s address and pace', () => {
    assert.equal(eventsPath(0), 'update?since=0');
    assert.equal(eventsPath(1722950400002), 'update?since=1722950400002');
    const cases = [[{ kind: 'ok' }, false, EVENTS_POLL_MS], [{ kind: 'ok' }, true, 0],
      [{ kind: 'timeout' }, false, EVENTS_RETRY_MS], [{ kind: 'unreachable' }, true, EVENTS_RETRY_MS]];
    for (const [result, more, expected] of cases) assert.equal(eventsDelay(result, more), expected, `${result.kind} ${more}`);
  });

  test('every event the daemon names has a title, and no title names another', () => {
    assert.deepEqual(Object.keys(EVENT_TITLES).sort(), [...EVENT_NAMES].sort());
    assert.equal(eventTitle('TextMsg'), 'Message');
    assert.equal(eventTitle('99'), 'Event 99', 'an unknown key shows as itself');
  });
});

describe('following the log', () => {
  test('lines after the last shown, with the gaps the unit let go', () => {
    const line = (n) => ({ Line: n, Text: `line ${n}` });
    const cases = [
      ['the first read takes the newest, no gap before them', 0, [line(40), line(41)], [{ line: line(40) }, { line: line(41) }], 41],
      ['the lines that follow', 41, [line(42)], [{ line: line(42) }], 42],
      ['lines let go before they were read', 42, [line(50), line(51)],
        [{ gap: 7 }, { line: line(50) }, { line: line(51) }], 51],
      ['nothing new', 51, [], [], 51],
    ];
    for (const [what, last, lines, items, newLast] of cases) {
      assert.deepEqual(logStep(last, lines), { items, last: newLast }, what);
    }
    assert.equal(logPath(0), 'log');
    assert.equal(logPath(51), 'log?after=51');
    assert.equal(daemonRestarted(3600, 12), true);
    assert.equal(daemonRestarted(3600, 3603), false);
    assert.equal(daemonRestarted(-1, 0), false, 'the first read');
  });
});

describe('the console\'s call', () => {
  const cases = [
    ['no arguments', ['RemoteApi', 'displayedFrameRate()', []], { text: 'RemoteApi/displayedFrameRate()/0' }],
    ['object and signature trimmed', [' RemoteApi ', ' stop() ', []], { text: 'RemoteApi/stop()/0' }],
    ['a string, percent-encoded', ['RemoteApi', 'takeListHandle(QString)', [{ type: 10, value: '/HDD' }]],
      { text: 'RemoteApi/takeListHandle(QString)/1/10,%2FHDD' }],
    ['a string with spaces, commas and quotes', ['RemoteApi', 'play(QString)', [{ type: 10, value: 'Take 1, "a"' }]],
      { text: 'RemoteApi/play(QString)/1/10,Take%201%2C%20%22a%22' }],
    ['numbers in both bases', ['RemoteApi', 'takeListEntry(int,TakeAccess)', [{ type: 5, value: '256' }, { type: 5, value: '0x1' }]],
      { text: 'RemoteApi/takeListEntry(int,TakeAccess)/2/5,256/5,0x1' }],
    ['an empty number goes as typed', ['NetworkManager', 'deviceInfo(int)', [{ type: 5, value: '' }]],
      { text: 'NetworkManager/deviceInfo(int)/1/5,' }],
    ['a variant as type,value', ['Dezuro', 'set(QVariant)', [{ type: 13, value: '11,1' }]], { text: 'Dezuro/set(QVariant)/1/13,11,1' }],
    ['no object', ['', 'stop()', []], { error: 'Give an object and a signature.' }],
    ['no signature', ['RemoteApi', '  ', []], { error: 'Give an object and a signature.' }],
    ['a slash in the signature', ['RemoteApi', 'a/b()', []],
      { error: 'Object and signature go to the unit as typed: no spaces, quotes, "/", "#", "<" or ">".' }],
    ['a space in the object', ['Remote Api', 'stop()', []],
      { error: 'Object and signature go to the unit as typed: no spaces, quotes, "/", "#", "<" or ">".' }],
    ['not a number', ['RemoteApi', 'deviceInfo(int)', [{ type: 5, value: '12a' }]], { error: '"12a" is not a number for Int.' }],
    ['a slash in an enum', ['RemoteApi', 'f(x)', [{ type: 15, value: '1/2' }]],
      { error: 'A Enum value goes to the unit as typed: no spaces, quotes, "/", "#", "<" or ">".' }],
    ['a space in a list', ['RemoteApi', 'f(QStringList)', [{ type: 14, value: 'a b' }]],
      { error: 'A ArrayStrings value goes to the unit as typed: no spaces, quotes, "/", "#", "<" or ">".' }],
  ];
  for (const [what, [object, signature, args], expected] of cases) {
    test(what, () => assert.deepEqual(buildInvoke(object, signature, args), expected));
  }

  test('arguments from a signature, and what to type for each type', () => {
    const signatures = [['stop()', []], ['play(QString)', [10]], ['takeListEntry(int, TakeAccess)', [5, 5]],
      ['f(bool,ulong,quint64,QStringList,PlaybackSpeed)', [11, 8, 17, 14, 5]], ['f(Unknown)', [10]], ['no parentheses', []]];
    for (const [signature, expected] of signatures) assert.deepEqual(parameterTypes(signature), expected, signature);
    const hints = [[0, 'no value'], [10, 'text (sent percent-encoded)'], [11, '0 or 1'], [5, 'number (0x for hexadecimal)']];
    for (const [type, expected] of hints) assert.equal(typeHint(type), expected, `type ${type}`);
  });
});

describe('the settings\' batches', () => {
  const row = (name, value = null) => ({ name, value });

  test('the estimate is the answer\'s length for the values read, never short', () => {
    const cases = [[], [row('SampleRate', '48000')], [row('InputGain/3', '0'), row('TakeName', 'Scene 12')]];
    for (const batch of cases) {
      const answer = JSON.stringify({
        Settings: Object.fromEntries(batch.map((r) => [r.name, r.value])),
        Linked: Object.fromEntries(batch.map((r) => [r.name, 0])),
      });
      // It counts a comma behind every member, the last two as well.
      assert.equal(estimate(batch), answer.length + (batch.length ? 2 : 0), JSON.stringify(batch));
    }
    assert.equal(estimate([row('A')]), estimate([row('A', 'x'.repeat(32))]), 'an unread value guessed at 32');
  });

  test('batches keep to the page and to the names one request may ask, in order', () => {
    const names = (n, value = '0') => Array.from({ length: n }, (_, i) => row(`N${i}`, value));
    const long = row('L', 'v'.repeat(BATCH_BUDGET));
    const cases = [
      ['none', [], []],
      ['a few together', names(3), [3]],
      ['the names one request may ask', names(MAX_SETTING_NAMES), [MAX_SETTING_NAMES]],
      ['one name more', names(MAX_SETTING_NAMES + 1), [MAX_SETTING_NAMES, 1]],
      ['long values split by the page', names(40, 'x'.repeat(60)), [10, 10, 10, 10]],
      ['a value bigger than any batch goes alone', [row('A', '1'), long, row('B', '2')], [1, 1, 1]],
    ];
    for (const [what, list, sizes] of cases) {
      const got = batches(list);
      assert.deepEqual(got.map((b) => b.length), sizes, what);
      assert.deepEqual(got.flat(), list, `${what}: every row once, in order`);
      for (const b of got) if (b.length > 1) assert.ok(estimate(b) <= BATCH_BUDGET, what);
    }
    assert.equal(settingsPath([row('SampleRate'), row('InputGain/3')]), 'getsettings?SampleRate,InputGain/3');
  });

  test('what an answer gives each row; the rows left out are asked again in halves', () => {
    const [a, b, c] = [row('A'), row('B/1'), row('C')];
    const cases = [
      ['all there', '{"Settings":{"A":"1","B/1":"2","C":"3"},"Linked":{"A":1,"B/1":0,"C":0}}',
        [[a, '1', 1], [b, '2', 0], [c, '3', 0]], []],
      ['cut short: the rest missing', '{"Settings":{"A":"1"},"Linked":{}}', [[a, '1', undefined]], [b, c]],
      ['no link flags', '{"Settings":{"A":"1","B/1":"2","C":"3"}}', [[a, '1', null], [b, '2', null], [c, '3', null]], []],
      ['a value that is no text', '{"Settings":{"A":1,"B/1":"2","C":"3"}}', [[b, '2', null], [c, '3', null]], [a]],
      ['unreadable', null, [], [a, b, c]],
    ];
    for (const [what, text, found, missing] of cases) {
      assert.deepEqual(settingsAnswer([a, b, c], text && JSON.parse(text)), { found, missing }, what);
    }
    assert.deepEqual(halves([1, 2, 3, 4, 5]), [[1, 2, 3], [4, 5]]);
    assert.deepEqual(halves([1, 2]), [[1], [2]]);
    assert.deepEqual(halves([1]), [[1]]);
  });

  test('why one setting alone could not be read', () => {
    assert.equal(unreadSetting(ok('')), 'Could not read: the unit sent nothing');
    assert.equal(unreadSetting(ok('{"Settings":{', { nearLimit: true })),
      'Could not read: the value does not fit the unit\'s 1008-byte page');
    assert.equal(unreadSetting(ok('{"Sett')), 'The unit\'s answer could not be read.');
  });

  test('names the unit takes, and the rows an event names', () => {
    const names = [['SampleRate', true], ['InputGain/3', true], ['A/1/2', false], ['A,B', false], ['A=1', false],
      ['A?', false], ['', false], ['Two words', false], ['"Q"', false]];
    for (const [name, expected] of names) assert.equal(validName(name), expected, name);
    const rows = ['SampleRate', 'InputGain/0', 'InputGain/1', 'InputDelay/0', 'MicGainTrim'].map((n) => row(n));
    const named = (list) => list.map((r) => r.name);
    assert.deepEqual(named(rowsNamed(rows, 'InputGain')), ['InputGain/0', 'InputGain/1']);
    assert.deepEqual(named(rowsNamed(rows, 'InputGain/1')), ['InputGain/1']);
    assert.deepEqual(named(rowsNamed(rows, 'Input')), []);
    assert.deepEqual(named(rowsOfFamily(rows, 'gain')), ['InputGain/0', 'InputGain/1', 'MicGainTrim']);
    assert.deepEqual(named(rowsOfFamily(rows, 'delay')), ['InputDelay/0']);
  });
});

describe('the stored lists', () => {
  test('names and items the unit stores', () => {
    const room = itemRoom('Recent');
    const cases = [
      ['Recent', ['a', 'b'], ''],
      ['', ['a'], 'Give the list a name.'],
      ['My list', ['a'], 'A list name is plain text without spaces, quotes or "/".'],
      ['A/B', ['a'], 'A list name is plain text without spaces, quotes or "/".'],
      ['Recent', ['a,b'], '"a,b": an item may not hold a comma.'],
      ['Recent', ['x'.repeat(room)], ''],
      ['Recent', ['x'.repeat(room + 1)], `"${'x'.repeat(20)}…": an item of this list may hold at most ${room} bytes.`],
      ['Recent', ['é'.repeat(room / 2 + 1)], `"${'é'.repeat(20)}…": an item of this list may hold at most ${room} bytes.`],
    ];
    for (const [name, items, expected] of cases) {
      assert.equal(listNameProblem(name) || itemProblem(name, items), expected, `${name}: ${items[0].slice(0, 8)}`);
    }
    assert.equal(storePath('Favourites', ['Take001.wav', 'Take 002.wav', '']), 'setlistsetting?Favourites/Take001.wav,Take%20002.wav,');
  });

  test('what reading a list back tells', () => {
    const sent = ['a', 'b', 'c'];
    const cases = [
      ['stored', sent, false, true, '✓ L: 3 item(s) stored and read back.'],
      ['a page too short for all, the first match', ['a', 'b'], true, false,
        'L: 3 item(s) written; the unit\'s page shows only the first 2, and they match.'],
      ['too long to read back', null, true, false, 'L: 3 item(s) written; the list is too long for the unit\'s page to read it back.'],
      ['short without the page full', ['a', 'b'], false, false, 'The unit did not store L as sent (it holds 2 item(s)).'],
      ['different', ['a', 'x', 'c'], false, false, 'The unit did not store L as sent (it holds 3 item(s)).'],
      ['different and cut', ['x'], true, false, 'The unit did not store L as sent (it holds 1 item(s)).'],
      ['unreadable', null, false, false, 'The unit did not store L as sent.'],
    ];
    for (const [what, back, cut, stored, text] of cases) assert.deepEqual(storeVerdict('L', sent, back, cut), { stored, text }, what);
  });
});
