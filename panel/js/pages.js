// What goes to the unit and what comes back, without the page: the text a
// query carries unchanged, the readers of the unit's pages, and what to
// tell when an answer gives nothing to show.

import { PAGE_CONTENT_LIMIT } from './limits.js';

// JSON.parse that answers null instead of throwing.
export function parseJson(text) {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The member of a parsed page, or undefined when the page is no object.
const member = (page, name) => (page !== null && typeof page === 'object' ? page[name] : undefined);
const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The cursor form of the event page, {"Events":[{name:value},...],
// "Next":n[,"More":true]}, each event a flat object of one member, as
// {events: [[name, value], ...], next, more}; null when the text is not
// such a page.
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

// A take-list entry's strings ([] at the end of the list); null when the
// page is not a take-list page.
export function takeListOf(page) {
  const entry = member(page, 'TakeList');
  if (typeof entry !== 'string') return null;
  return entry === '' ? [] : entry.split(',');
}

// A file's details or its tracks, as {key: value}; null when missing.
export function fileDetailsOf(page) {
  const details = member(page, 'FileDetails');
  return isObject(details) ? details : null;
}

export function fileTracksOf(page) {
  const tracks = member(page, 'FileTracks');
  return isObject(tracks) ? tracks : null;
}

// A stored list's items: the one member of the page, an array; null when
// the page is not such a list.
export function storedListOf(page) {
  const items = isObject(page) ? Object.values(page)[0] : undefined;
  return Array.isArray(items) ? items : null;
}

// The studio's units as {name, address, host, own}: this unit's own row
// has its name marked with a leading '*'. null when the page has no table.
export function studioRowsOf(page) {
  const rows = member(page, 'DevTable');
  if (!Array.isArray(rows)) return null;
  return rows.map((cells) => {
    const [first = '', address = '', host = ''] = Array.isArray(cells) ? cells : [];
    const text = String(first);
    const own = text.startsWith('*');
    return { name: own ? text.slice(1) : text, address, host, own };
  });
}

// The daemon's health page; null when it lacks what the panel shows.
export function statusOf(page) {
  return isObject(page) && isObject(page.Host) && isObject(page.Peers) ? page : null;
}

// A log page as {lines, more}; null when it has no lines.
export function logPageOf(page) {
  const lines = member(page, 'Lines');
  return Array.isArray(lines) ? { lines, more: page.More === true } : null;
}

// Characters that pass through a URL's query unchanged, so that text the
// daemon takes as it is (names, signatures, numbers) arrives as typed.
// (The browser encodes space, the quotes, '#', '<' and '>' in a query.)
export const isPlain = (text) => /^[\x21-\x7e]*$/.test(text) && !/["#'<>]/.test(text);

// Why a request got no usable answer, for a line beside the area; '' when
// the answer has text (which may still not read as the page asked for).
export function failureText(result) {
  if (result.kind === 'timeout') return 'The host did not answer in time.';
  if (result.kind === 'login') return 'Login refused.';
  if (result.kind === 'unreachable') return `Unit unreachable: ${result.detail}.`;
  if (result.kind === 'http') return `Unexpected answer: ${result.detail}.`;
  if (result.text === '') return 'The host refused or had nothing to tell.';
  return '';
}

// The one way the panel says that what came could not be read as the page
// it asked for.
export const unreadSentence = (what = 'The unit\'s answer') => `${what} could not be read.`;

// Why an answer gave nothing to show: how the request failed, or else that
// the text that came could not be read.
export function unreadText(result, what) {
  return failureText(result) || unreadSentence(what);
}

// What to tell about an answer that is not whole: cut at the unit's page
// limit, or unreadable (parsed is null). null when there is nothing to tell.
export function noticeText(result, parsed) {
  if (parsed !== null && !result.nearLimit) return null;
  if (parsed !== null) {
    return `This answer fills the unit's ${PAGE_CONTENT_LIMIT}-byte page: items past the limit may be missing.`;
  }
  if (result.nearLimit) {
    return `This answer was cut short at the unit's ${PAGE_CONTENT_LIMIT}-byte page limit (${result.bytes} bytes) `
      + 'and cannot be read whole.';
  }
  return unreadSentence();
}

export function ageText(ms) {
  const s = Math.round(ms / 1000);
  if (s < 60) return `${s} s old`;
  if (s < 3600) return `${Math.floor(s / 60)} min ${s % 60} s old`;
  return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min old`;
}

// A span of seconds as the unit's health shows it.
export const durationText = (s) => (s < 120 ? `${s} s` : s < 7200 ? `${Math.floor(s / 60)} min` : `${(s / 3600).toFixed(1)} h`);
