// Engineer's console: any method of the host's objects, spelled with
// helpers (object, signature, typed arguments from the type menu) into the
// unit's invoke form object/signature/count/type,value/..., and the first
// value of the answer shown as JSON.

import { Priority, request } from './api.js';
import { FIELD_TYPES } from './limits.js';
import { SIGNATURES, STRING, buildInvoke, parameterTypes, typeHint } from './invoke.js';
import { failureText, parseJson } from './pages.js';
import { $, answerNotice, clear, clock, el, now } from './util.js';

function typeMenu(selected) {
  return el('select', { 'aria-label': 'Type' },
    FIELD_TYPES.map((name, code) => el('option', { value: String(code), selected: code === selected }, `${code} ${name}`)));
}

function addArgument(type = STRING, value = '') {
  const select = typeMenu(type);
  const input = el('input', { type: 'text', 'aria-label': 'Value', value, spellcheck: 'false' });
  const hint = () => { input.placeholder = typeHint(Number(select.value)); };
  select.addEventListener('change', () => { hint(); preview(); });
  input.addEventListener('input', preview);
  hint();
  const row = el('li', { class: 'argument' }, select, input,
    el('button', { type: 'button', class: 'small', onclick: () => { row.remove(); preview(); } }, 'Remove'));
  $('console-args').append(row);
  preview();
}

function argumentsFromSignature() {
  clear($('console-args'));
  for (const type of parameterTypes($('console-signature').value)) addArgument(type);
  preview();
}

// The parameter text of the call as the form spells it, or why it cannot be sent.
function build() {
  const args = [...$('console-args').children].map((row) => ({
    type: Number(row.querySelector('select').value),
    value: row.querySelector('input').value,
  }));
  return buildInvoke($('console-object').value, $('console-signature').value, args);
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
