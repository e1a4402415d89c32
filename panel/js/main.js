// The control panel: wires the areas to the unit's events and to the tabs.

import { initConsole } from './console.js';
import { closeMessage, initEvents, pollSoon, showMessage, startEvents } from './events.js';
import { initFiles } from './files.js';
import { familyChanged, hideSettings, initSettings, readAll as readSettings, settingChanged, showSettings } from './settings.js';
import { initStatus } from './status.js';
import { hideStudio, initStudio, readStudio, showStudio, studioChanged } from './studio.js';
import { hideUnit, initUnit, showUnit } from './unit.js';
import {
  applyFile, applyState, applyTimecode, initTransport, playNamed, readFrameRate, readState, rereadAll,
  startTransport, timecodeChanged,
} from './transport.js';
import { $ } from './util.js';

const AREAS = {
  events: {},
  settings: { show: showSettings, hide: hideSettings },
  files: {},
  studio: { show: showStudio, hide: hideStudio },
  console: {},
  unit: { show: showUnit, hide: hideUnit },
};

function everything() {
  rereadAll();
  readSettings();
  studioChanged();
  readStudio();
}

function selectTab(name, focus = false) {
  if (!(name in AREAS)) name = 'events';
  for (const tab of document.querySelectorAll('[role="tab"]')) {
    const on = tab.dataset.area === name;
    const was = tab.getAttribute('aria-selected') === 'true';
    tab.setAttribute('aria-selected', String(on));
    tab.tabIndex = on ? 0 : -1;
    $(tab.getAttribute('aria-controls')).hidden = !on;
    if (was && !on && AREAS[tab.dataset.area].hide) AREAS[tab.dataset.area].hide();
    if (on && focus) tab.focus();
  }
  if (AREAS[name].show) AREAS[name].show();
  if (location.hash !== `#${name}`) history.replaceState(null, '', `#${name}`);
}

function initTabs() {
  const tabs = [...document.querySelectorAll('[role="tab"]')];
  for (const tab of tabs) {
    tab.addEventListener('click', () => selectTab(tab.dataset.area));
    tab.addEventListener('keydown', (e) => {
      const i = tabs.indexOf(tab);
      const next = { ArrowRight: i + 1, ArrowLeft: i - 1, Home: 0, End: tabs.length - 1 }[e.key];
      if (next === undefined) return;
      e.preventDefault();
      selectTab(tabs[(next + tabs.length) % tabs.length].dataset.area, true);
    });
  }
  window.addEventListener('hashchange', () => selectTab(location.hash.slice(1)));
}

initStatus();
initTransport({ afterCommand: pollSoon });
initSettings();
initStudio();
initFiles({ play: playNamed });
initConsole();
initUnit();
initEvents({
  all: everything,
  on: {
    Transport: (v) => { applyState(v); readState(); },
    FileName: applyFile,
    Setting: settingChanged,
    AllSetting: () => readSettings(),
    TextMsg: showMessage,
    MessageBoxClosed: closeMessage,
    DevTable: studioChanged,
    TimeCode: timecodeChanged,
    DisplayedTimeCode: applyTimecode,
    DeviceName: (v) => { $('unit-name').textContent = v; },
    InputGainChanged: () => familyChanged('gain'),
    InputDelayChanged: () => familyChanged('delay'),
    VideoTimingChanged: () => { readFrameRate(); timecodeChanged(); },
  },
});
initTabs();

// First the events, so the panel knows where the unit's events stand before
// it reads any state (a change after that read comes as an event); then the
// transport; the rest follows through the same one-at-a-time gate.
startEvents();
startTransport();
selectTab(location.hash.slice(1));
// The header's unit name comes from the studio table's own row.
if ($('panel-studio').hidden) readStudio();
