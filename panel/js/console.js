// Engineer's console: any method of the host's objects, spelled with
// helpers (object, signature, typed arguments from the type menu) into the
// unit's invoke form object/signature/count/type,value/..., and the first
// value of the answer shown as JSON.

import { Priority, request } from './api.js';
import { $, answerNotice, clear, clock, el, failureText, isPlain, now, parseJson } from './util.js';

export const TYPES = ['Invalid', 'Void', 'Char', 'Short', 'Long', 'Int', 'Uchar', 'Ushort', 'Ulong', 'Uint',
  'String', 'Bool', 'Handle', 'Variant', 'ArrayStrings', 'Enum', 'Longlong', 'Ulonglong'];
const STRING = 10;

// The type the unit sends for each parameter type of a signature.
const PARAMETER_TYPES = {
  QString: 10, int: 5, PlaybackSpeed: 5, TakeAccess: 5, bool: 11, ulong: 8, quint64: 17, QStringList: 14,
};

const SIGNATURES = {
  RemoteApi: ['displayedTimecode()', 'displayedFrameRate()', 'transportStateString()', 'currentFileName()',
    'getEvents()', 'takeListHandle(QString)', 'takeListEntry(int,TakeAccess)', 'play(QString)', 'stop()'],
  NetworkManager: ['totalDevices()', 'deviceInfo(int)'],
  Dezuro: [],
};

const HINTS = {
  0: 'no value', 1: 'no value', 10: 'text (sent percent-encoded)', 11: '0 or 1', 13: 'type,value',
  14: 'item,item,…', 15: 'number,name',
};

const NUMERIC = new Set([2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 16, 17]);
const NUMBER = /^\s*[+-]?(0[xX][0-9a-fA-F]+|\d+)\s*$/;

function typeMenu(selected) {
  return el('select', { 'aria-label': 'Type' },
    TYPES.map((name, code) => el('option', { value: String(code), selected: code === selected }, `${code} ${name}`)));
}

function addArgument(type = STRING, value = '') {
  const select = typeMenu(type);
  const input = el('input', { type: 'text', 'aria-label': 'Value', value, spellcheck: 'false' });
  const hint = () => { input.placeholder = HINTS[select.value] || 'number (0x for hexadecimal)'; };
  select.addEventListener('change', () => { hint(); preview(); });
  input.addEventListener('input', preview);
  hint();
  const row = el('li', { class: 'argument' }, select, input,
    el('button', { type: 'button', class: 'small', onclick: () => { row.remove(); preview(); } }, 'Remove'));
  $('console-args').append(row);
  preview();
}

function argumentsFromSignature() {
  const m = /\(([^)]*)\)/.exec($('console-signature').value);
  clear($('console-args'));
  if (m && m[1].trim()) {
    for (const p of m[1].split(',')) addArgument(PARAMETER_TYPES[p.trim()] ?? STRING);
  }
  preview();
}

// The parameter text, or an error that says why it cannot be sent as typed.
function build() {
  const object = $('console-object').value.trim();
  const signature = $('console-signature').value.trim();
  if (!object || !signature) return { error: 'Give an object and a signature.' };
  if (!isPlain(object) || !isPlain(signature) || object.includes('/') || signature.includes('/')) {
    return { error: 'Object and signature go to the unit as typed: no spaces, quotes, "/", "#", "<" or ">".' };
  }
  const items = [];
  for (const row of $('console-args').children) {
    const type = Number(row.querySelector('select').value);
    const value = row.querySelector('input').value;
    if (type === STRING) {
      items.push(`${type},${encodeURIComponent(value)}`);
      continue;
    }
    if (value.includes('/') || !isPlain(value)) {
      return { error: `A ${TYPES[type]} value goes to the unit as typed: no spaces, quotes, "/", "#", "<" or ">".` };
    }
    if (NUMERIC.has(type) && value !== '' && !NUMBER.test(value)) {
      return { error: `"${value}" is not a number for ${TYPES[type]}.` };
    }
    items.push(`${type},${value}`);
  }
  return { text: [object, signature, String(items.length), ...items].join('/') };
}

function preview() {
  const b = build();
  $('console-preview').textContent = b.error ? b.error : `/brambleworks/invoke?${b.text}`;
  $('console-preview').classList.toggle('bad', !!b.error);
  $('console-send').disabled = !!b.error;
}

async function invoke() {
  const b = build();
  if (b.error) return;
  const out = $('console-answer');
  clear(out, el('p', {}, 'Asking the host…'));
  const r = await request(`invoke?${b.text}`, { priority: Priority.ACTION, key: `invoke:${b.text}:${now()}` });
  if (r.kind !== 'ok' || r.text === '') {
    clear(out, el('p', { class: 'bad' },
      r.kind === 'ok' ? 'Empty answer: the host refused the call, or an argument could not be converted.' : failureText(r)));
    return;
  }
  const value = parseJson(r.text);
  clear(out,
    el('p', {}, `Answer at ${clock(now())}, ${r.bytes} bytes, ${Math.round(r.ms)} ms:`),
    answerNotice(r, value),
    el('pre', { class: 'json' }, value !== null ? JSON.stringify(value, null, 2) : r.text));
}

export function initConsole() {
  const objects = $('console-objects');
  const signatures = $('console-signatures');
  clear(objects, Object.keys(SIGNATURES).map((o) => el('option', { value: o })));
  const fillSignatures = () => clear(signatures,
    (SIGNATURES[$('console-object').value.trim()] || []).map((s) => el('option', { value: s })));
  $('console-object').addEventListener('input', () => { fillSignatures(); preview(); });
  $('console-signature').addEventListener('input', preview);
  $('console-signature').addEventListener('change', argumentsFromSignature);
  $('console-add').addEventListener('click', () => addArgument());
  $('console-from-signature').addEventListener('click', argumentsFromSignature);
  $('console-form').addEventListener('submit', (e) => { e.preventDefault(); invoke(); });
  fillSignatures();
  preview();
}
