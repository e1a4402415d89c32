// The engineer's console without the page: a method call spelled as the
// unit's invoke form object/signature/count/type,value/... from an object,
// a signature and typed arguments.

import { FIELD_TYPES } from './limits.js';
import { isPlain } from './pages.js';

const code = (name) => FIELD_TYPES.indexOf(name);

export const STRING = code('String');

// The type the unit sends for each parameter type of a signature.
const PARAMETER_TYPES = {
  QString: code('String'), int: code('Int'), PlaybackSpeed: code('Int'), TakeAccess: code('Int'),
  bool: code('Bool'), ulong: code('Ulong'), quint64: code('Ulonglong'), QStringList: code('ArrayStrings'),
};

// Signatures offered for each object.
export const SIGNATURES = {
  RemoteApi: ['displayedTimecode()', 'displayedFrameRate()', 'transportStateString()', 'currentFileName()',
    'getEvents()', 'takeListHandle(QString)', 'takeListEntry(int,TakeAccess)', 'play(QString)', 'stop()'],
  NetworkManager: ['totalDevices()', 'deviceInfo(int)'],
  Dezuro: [],
};

const HINTS = {
  Invalid: 'no value', Void: 'no value', String: 'text (sent percent-encoded)', Bool: '0 or 1', Variant: 'type,value',
  ArrayStrings: 'item,item,…', Enum: 'number,name',
};

const NUMERIC = new Set(['Char', 'Short', 'Long', 'Int', 'Uchar', 'Ushort', 'Ulong', 'Uint', 'Bool', 'Handle',
  'Longlong', 'Ulonglong'].map(code));
const NUMBER = /^\s*[+-]?(0[xX][0-9a-fA-F]+|\d+)\s*$/;
const PLAIN_RULE = 'no spaces, quotes, "/", "#", "<" or ">"';

// What to type for a value of this type code.
export const typeHint = (type) => HINTS[FIELD_TYPES[type]] || 'number (0x for hexadecimal)';

// The type codes of a signature's parameters, in order.
export function parameterTypes(signature) {
  const m = /\(([^)]*)\)/.exec(signature);
  if (!m || !m[1].trim()) return [];
  return m[1].split(',').map((p) => PARAMETER_TYPES[p.trim()] ?? STRING);
}

// The parameter text of the call ({text}), or why it cannot be sent as
// typed ({error}). args: [{type, value}], type a type code.
export function buildInvoke(object, signature, args) {
  object = object.trim();
  signature = signature.trim();
  if (!object || !signature) return { error: 'Give an object and a signature.' };
  if (!isPlain(object) || !isPlain(signature) || object.includes('/') || signature.includes('/')) {
    return { error: `Object and signature go to the unit as typed: ${PLAIN_RULE}.` };
  }
  const items = [];
  for (const { type, value } of args) {
    if (type === STRING) {
      items.push(`${type},${encodeURIComponent(value)}`);
      continue;
    }
    if (value.includes('/') || !isPlain(value)) {
      return { error: `A ${FIELD_TYPES[type]} value goes to the unit as typed: ${PLAIN_RULE}.` };
    }
    if (NUMERIC.has(type) && value !== '' && !NUMBER.test(value)) {
      return { error: `"${value}" is not a number for ${FIELD_TYPES[type]}.` };
    }
    items.push(`${type},${value}`);
  }
  return { text: [object, signature, String(args.length), ...items].join('/') };
}
