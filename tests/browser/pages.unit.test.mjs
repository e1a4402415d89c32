// The readers of the unit's pages and what the panel says of an answer
// (panel/js/pages.js), as tables of cases.

import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  ageText, durationText, failureText, fileDetailsOf, fileTracksOf, isPlain, logPageOf, noticeText, parseEventsPage,
  parseJson, statusOf, storedListOf, studioRowsOf, takeListOf, unreadText,
} from '../../panel/js/pages.js';

test('the event page: events of one member each, a cursor, and whether more wait', () => {
  const cases = [
    ['events in order', '{"Events":[{"Transport":"Play"},{"FileName":"Take004.wav"}],"Next":1722950400002}',
      { events: [['Transport', 'Play'], ['FileName', 'Take004.wav']], next: 1722950400002, more: false }],
    ['none yet: where to begin', '{"Events":[],"Next":1722950400000}', { events: [], next: 1722950400000, more: false }],
    ['more waiting', '{"Events":[{"DevTable":""}],"Next":7,"More":true}', { events: [['DevTable', '']], next: 7, more: true }],
    ['More other than true is no more', '{"Events":[],"Next":7,"More":1}', { events: [], next: 7, more: false }],
    ['a number past the largest exact one', '{"Events":[],"Next":18446744073709551615}', null],
    ['a negative cursor', '{"Events":[],"Next":-1}', null],
    ['a cursor that is text', '{"Events":[],"Next":"7"}', null],
    ['no cursor', '{"Events":[]}', null],
    ['the plain form', '{"Transport":"Play","FileName":"Take004.wav"}', null],
    ['an event of two members', '{"Events":[{"A":"1","B":"2"}],"Next":3}', null],
    ['an event of no member', '{"Events":[{}],"Next":3}', null],
    ['an event value that is no text', '{"Events":[{"A":1}],"Next":3}', null],
    ['an event that is no object', '{"Events":["A"],"Next":3}', null],
    ['cut short', '{"Events":[{"Transport":"Pl', null],
    ['the time-out page', '{"Error":"Request timeout"}', null],
    ['empty', '', null],
  ];
  for (const [what, text, expected] of cases) assert.deepEqual(parseEventsPage(text), expected, what);
});

test('each page read for what the panel shows, null when it is not that page', () => {
  const cases = [
    [takeListOf, '{"TakeList":"Take001.wav,Take,00:01:23:10,2024-03-02 10:01"}', ['Take001.wav', 'Take', '00:01:23:10', '2024-03-02 10:01']],
    [takeListOf, '{"TakeList":""}', []],
    [takeListOf, '{"TakeList":["a"]}', null],
    [takeListOf, '"TakeList"', null],
    [fileDetailsOf, '{"FileDetails":{"Name":"Take002.wav","Duration":"00:02:00:00"}}', { Name: 'Take002.wav', Duration: '00:02:00:00' }],
    [fileDetailsOf, '{"FileDetails":{}}', {}],
    [fileDetailsOf, '{"FileTracks":{"1":"Boom"}}', null],
    [fileDetailsOf, '{"FileDetails":"x"}', null],
    [fileTracksOf, '{"FileTracks":{"1":"Boom","2":"Lav 1"}}', { 1: 'Boom', 2: 'Lav 1' }],
    [fileTracksOf, '{"FileTracks":["Boom"]}', null],
    [storedListOf, '{"Markers":["01:00:10:00","01:00:20:12"]}', ['01:00:10:00', '01:00:20:12']],
    [storedListOf, '{"Empty":[]}', []],
    [storedListOf, '{"Markers":"01:00:10:00"}', null],
    [storedListOf, '["01:00:10:00"]', null],
    [storedListOf, '{}', null],
    [studioRowsOf, '{"DevTable":[["*Stage-A","10.78.0.11","stage-a"],["Stage-B","10.78.0.12","stage-b"]]}', [
      { name: 'Stage-A', address: '10.78.0.11', host: 'stage-a', own: true },
      { name: 'Stage-B', address: '10.78.0.12', host: 'stage-b', own: false }]],
    [studioRowsOf, '{"DevTable":[["Stage-C"],[]]}', [
      { name: 'Stage-C', address: '', host: '', own: false }, { name: '', address: '', host: '', own: false }]],
    [studioRowsOf, '{"DevTable":[]}', []],
    [studioRowsOf, '{"DevTable":{}}', null],
    [statusOf, '{"Uptime":5,"Host":{},"Peers":{}}', { Uptime: 5, Host: {}, Peers: {} }],
    [statusOf, '{"Uptime":5,"Host":{}}', null],
    [logPageOf, '{"Lines":[{"Line":3,"Text":"a"}],"More":true}', { lines: [{ Line: 3, Text: 'a' }], more: true }],
    [logPageOf, '{"Lines":[]}', { lines: [], more: false }],
    [logPageOf, '{"Line":3}', null],
  ];
  for (const [reader, text, expected] of cases) assert.deepEqual(reader(parseJson(text)), expected, `${reader.name} ${text}`);
  for (const reader of [takeListOf, fileDetailsOf, fileTracksOf, storedListOf, studioRowsOf, statusOf, logPageOf]) {
    for (const text of ['', 'null', '5', '"x"', '{"Error":"Request timeout"}', '{"A":']) {
      assert.equal(reader(parseJson(text)), null, `${reader.name} of ${JSON.stringify(text)}`);
    }
  }
});

test('what the panel says of an answer that gave nothing to show', () => {
  const ok = (text, extra = {}) => ({ kind: 'ok', text, bytes: text.length, nearLimit: false, ...extra });
  const cases = [
    ['the host silent', { kind: 'timeout', text: '' }, undefined, 'The host did not answer in time.'],
    ['login', { kind: 'login', text: '' }, undefined, 'Login refused.'],
    ['unreachable', { kind: 'unreachable', detail: 'the unit cannot be reached', text: '' }, undefined,
      'Unit unreachable: the unit cannot be reached.'],
    ['HTTP', { kind: 'http', detail: 'HTTP 404', text: '' }, undefined, 'Unexpected answer: HTTP 404.'],
    ['the host refused', ok(''), undefined, 'The host refused or had nothing to tell.'],
    ['unreadable', ok('{"A'), undefined, 'The unit\'s answer could not be read.'],
    ['unreadable, of a kind named', ok('{"A'), 'The unit\'s status', 'The unit\'s status could not be read.'],
  ];
  for (const [what, result, kind, expected] of cases) assert.equal(unreadText(result, kind), expected, what);
  assert.equal(failureText(ok('{"A"')), '', 'an answer with text is no failure of the request');
});

test('the note on an answer that is not whole', () => {
  const cases = [
    ['whole', { nearLimit: false }, {}, null],
    ['read, near the limit', { nearLimit: true }, {},
      'This answer fills the unit\'s 1008-byte page: items past the limit may be missing.'],
    ['unreadable, near the limit', { nearLimit: true, bytes: 972 }, null,
      'This answer was cut short at the unit\'s 1008-byte page limit (972 bytes) and cannot be read whole.'],
    ['unreadable', { nearLimit: false }, null, 'The unit\'s answer could not be read.'],
    ['empty and unreadable: still unreadable', { nearLimit: false, text: '' }, null, 'The unit\'s answer could not be read.'],
  ];
  for (const [what, result, parsed, expected] of cases) {
    assert.equal(noticeText({ kind: 'ok', text: 'x', bytes: 1, ...result }, parsed), expected, what);
  }
});

test('text that a query carries as it is', () => {
  const cases = [
    ['Recent', true], ['InputGain/3', true], ['takeListEntry(int,TakeAccess)', true], ['', true], ['%2F', true],
    ['two words', false], ['"quoted"', false], ["it's", false], ['#1', false], ['<b>', false], ['tab\t', false],
    ['Märker', false], ['line\n', false],
  ];
  for (const [text, expected] of cases) assert.equal(isPlain(text), expected, JSON.stringify(text));
});

test('ages and spans of time', () => {
  const ages = [[0, '0 s old'], [59499, '59 s old'], [59500, '1 min 0 s old'], [3599000, '59 min 59 s old'],
    [3600000, '1 h 0 min old'], [7322000, '2 h 2 min old']];
  for (const [ms, expected] of ages) assert.equal(ageText(ms), expected, `${ms} ms`);
  const spans = [[0, '0 s'], [119, '119 s'], [120, '2 min'], [7199, '119 min'], [7200, '2.0 h'], [90000, '25.0 h']];
  for (const [s, expected] of spans) assert.equal(durationText(s), expected, `${s} s`);
});
