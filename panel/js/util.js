// Small helpers shared by the panel's areas: building DOM, the browser's
// storage, the time of day. What needs no page is in pages.js.

import { noticeText } from './pages.js';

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

export function clock(t) {
  return new Date(t).toLocaleTimeString([], { hour12: false });
}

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

// A note on an answer that is not whole: cut at the unit's page limit, or
// unreadable (parsed is null). null when there is nothing to tell.
export function answerNotice(result, parsed) {
  const text = noticeText(result, parsed);
  if (text === null) return null;
  return el('div', { class: 'notice cut-notice', role: 'note' }, text,
    parsed === null ? el('details', {}, el('summary', {}, 'What arrived'), el('pre', {}, result.text)) : null);
}
