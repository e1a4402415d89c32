// Small helpers shared by the panel's areas: building DOM, reading the
// unit's pages, telling ages.

export const $ = (id) => document.getElementById(id);

// el('td', {class: 'x', onclick: fn}, 'text', child) -> element
export function el(tag, attrs, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === false || v === null || v === undefined) continue;
    if (k.startsWith('on')) node.addEventListener(k.slice(2), v);
    else if (k === 'class') node.className = v;
    else if (k in node && typeof v !== 'string') node[k] = v;
    else node.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    node.append(c instanceof Node ? c : String(c));
  }
  return node;
}

export function clear(node, ...children) {
  node.replaceChildren(...children.flat(Infinity).filter((c) => c !== null && c !== undefined));
}

export const now = () => Date.now();

export function ageText(ms) {
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s old`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s old`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min old`;
}

export function clock(t) {
  return new Date(t).toLocaleTimeString([], { hour12: false });
}

// JSON.parse that answers null instead of throwing.
export function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The cursor form of the event page, {"Events":[{name:value},...],
// "Next":n[,"More":true]}, as {events: [[name, value], ...], next, more};
// null when the text is not such a page.
export function parseEventsPage(text) {
  const page = parseJson(text);
  if (!page || !Array.isArray(page.Events) || !Number.isSafeInteger(page.Next) || page.Next < 0) return null;
  const events = [];
  for (const item of page.Events) {
    const members = item && typeof item === 'object' ? Object.entries(item) : [];
    if (members.length !== 1 || typeof members[0][1] !== 'string') return null;
    events.push(members[0]);
  }
  return { events, next: page.Next, more: page.More === true };
}

// Characters that pass through a URL's query unchanged, so that text the
// daemon takes as it is (names, signatures, numbers) arrives as typed.
// (The browser encodes space, the quotes, '#', '<' and '>' in a query.)
export const isPlain = (text) => /^[\x21-\x7e]*$/.test(text) && !/["#'<>]/.test(text);

export function storageGet(key, fallback) {
  try {
    const v = localStorage.getItem(key);
    return v === null ? fallback : JSON.parse(v);
  } catch {
    return fallback;
  }
}

export function storageSet(key, value) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // A browser without storage keeps the list for this visit only.
  }
}

// What to tell about an answer that is not whole: cut at the unit's page
// limit, or unreadable. null when there is nothing to tell.
export function answerNotice(result, parsed) {
  if (parsed !== null && !result.nearLimit) return null;
  const text = parsed !== null
    ? 'This answer fills the unit\'s 1008-byte page: items past the limit may be missing.'
    : result.nearLimit
      ? `This answer was cut short at the unit's 1008-byte page limit (${result.bytes} bytes) and cannot be read whole.`
      : 'The unit\'s answer could not be read.';
  return el('div', { class: 'notice cut-notice', role: 'note' }, text,
    parsed === null ? el('details', {}, el('summary', {}, 'What arrived'), el('pre', {}, result.text)) : null);
}

// Why a request got no usable answer, for a line beside the area.
export function failureText(result) {
  if (result.kind === 'timeout') return 'The host did not answer in time.';
  if (result.kind === 'login') return 'Login refused.';
  if (result.kind === 'unreachable') return `Unit unreachable: ${result.detail}.`;
  if (result.kind === 'http') return `Unexpected answer: ${result.detail}.`;
  if (result.text === '') return 'The host refused or had nothing to tell.';
  return '';
}
