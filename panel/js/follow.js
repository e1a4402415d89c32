// Following the unit's numbered events and log lines, without the page:
// which number to ask after, what an answer means, when to ask again.

import { parseEventsPage } from './pages.js';

export const EVENTS_POLL_MS = 1000;
export const EVENTS_RETRY_MS = 2000;

// The event that says events were lost (the host's queue overflowed, or the
// panel fell behind what the unit keeps).
export const LOST_EVENT = 'MaxEventsExceeded';

export const EVENT_TITLES = {
  MaxEventsExceeded: 'Events lost',
  Transport: 'Transport',
  Setting: 'Setting changed',
  AllSetting: 'All settings changed',
  FileName: 'Current file',
  TextMsg: 'Message',
  DevTable: 'Studio changed',
  TimeCode: 'Timecode changed',
  DeviceName: 'Unit name',
  DisplayedTimeCode: 'Displayed timecode',
  MessageBoxClosed: 'Message closed',
  InputGainChanged: 'Input gain changed',
  InputDelayChanged: 'Input delay changed',
  VideoTimingChanged: 'Video timing changed',
};

export const eventTitle = (name) => EVENT_TITLES[name] || `Event ${name}`;

// The poll: the events after the last number seen; 0 until the unit has
// said where to begin, which asks only for that number.
export const eventsPath = (cursor) => `update?since=${cursor}`;

// What one answer of the poll means, as {cursor, more, events, confirmed,
// reread, unreadable}:
//   cursor     the number to ask after next time
//   more       the unit has more events waiting: ask again at once
//   events     [[name, value], ...] to note and apply, in order
//   confirmed  the poll went through: what the host did not call into
//              question still stands
//   reread     events were lost, or the page could not be read: read
//              everything again (then go on from cursor; 0 begins again
//              from where the unit stands)
//   unreadable the page could not be read
// A failed request, or an empty answer (the host refused), changes nothing.
export function eventsStep(cursor, result) {
  const step = { cursor, more: false, events: [], confirmed: false, reread: false, unreadable: false };
  if (result.kind !== 'ok' || result.text === '') return step;
  const page = parseEventsPage(result.text);
  if (page === null) return { ...step, cursor: 0, reread: true, unreadable: true };
  return {
    ...step,
    cursor: page.next,
    more: page.more,
    events: page.events,
    confirmed: true,
    reread: page.events.some(([name]) => name === LOST_EVENT),
  };
}

// The wait before the next poll.
export function eventsDelay(result, more) {
  if (result.kind !== 'ok') return EVENTS_RETRY_MS;
  return more ? 0 : EVENTS_POLL_MS;
}

// The log: a first read takes the newest lines; after that, the ones that
// follow the last number shown.
export const logPath = (last) => (last ? `log?after=${last}` : 'log');

// What a log page adds after the line numbered last (0 before the first
// read), as {items, last}: items are {line} to show, each behind a {gap:
// n} when n lines between were let go by the unit before they were read.
export function logStep(last, lines) {
  const items = [];
  for (const line of lines) {
    if (last && line.Line > last + 1) items.push({ gap: line.Line - last - 1 });
    items.push({ line });
    last = Math.max(last, line.Line);
  }
  return { items, last };
}

// A daemon that started again numbers its lines from 1 again: its uptime
// goes back.
export const daemonRestarted = (uptimeBefore, uptime) => uptime < uptimeBefore;
