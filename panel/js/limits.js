// What the panel copies from the daemon, each under the name the daemon's
// code gives it (the comment above each export begins with that name).
// tests/browser/limits.unit.test.mjs asks the daemon's own code for every
// one of them and fails when they differ.

// kPageContentLimit: a page the daemon sends is shorter than this, its
// header block included.
export const PAGE_CONTENT_LIMIT = 1008;

// kWebHeaderBlock: what the daemon writes before every page's body.
export const HEADER_BLOCK = 'Access-Control-Allow-Origin: *\r\n\r\n';

// kWebTimeoutObject: the page's last text when the daemon's host did not
// answer in time.
export const TIMEOUT_OBJECT = '{"Error":"Request timeout"}';

// kWebIdleTickLimit: a request fails on the tick after this many ticks
// without a packet from the host.
export const IDLE_TICK_LIMIT = 9;

// kForwarderTick: the daemon's tick, in milliseconds.
export const TICK_MS = 500;

// kWebMaxSettingNames: the setting names one getsettings request may ask.
export const MAX_SETTING_NAMES = 32;

// endpointSetListSetting: the longest item it stores for a list of an
// empty name. Each chunk of a list carries the list's name, so a name of
// n bytes leaves n bytes less.
export const LIST_ITEM_ROOM = 175;

// fieldTypeName: the typed fields' names, by type code.
export const FIELD_TYPES = ['Invalid', 'Void', 'Char', 'Short', 'Long', 'Int', 'Uchar', 'Ushort', 'Ulong',
  'Uint', 'String', 'Bool', 'Handle', 'Variant', 'ArrayStrings', 'Enum', 'Longlong', 'Ulonglong'];

// updateMemberName: the page member of each known event, for the event
// keys 1, 2, ... in order.
export const EVENT_NAMES = ['MaxEventsExceeded', 'Transport', 'Setting', 'AllSetting', 'FileName', 'TextMsg',
  'DevTable', 'TimeCode', 'DeviceName', 'DisplayedTimeCode', 'MessageBoxClosed', 'InputGainChanged',
  'InputDelayChanged', 'VideoTimingChanged'];
