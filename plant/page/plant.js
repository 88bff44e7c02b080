'use strict';
// One tile per station, from the collector's board: every change arrives on the event stream.
(() => {
  const byId = (id) => document.getElementById(id);
  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  };
  // A station names its console; only a web address may become a link.
  const safeUrl = (url) => /^https?:\/\/[^\s"'<>]+$/.test(url || '') ? url : '';

  function tile(s) {
    const t = el('section', 'station ' + (s.online ? 'online' : 'offline'));
    t.dataset.topic = s.topic;
    t.appendChild(el('h2', '', s.station || s.topic));
    t.appendChild(el('p', 'topic', s.topic));
    // The link shows where it leads: a station's own word is no reason to follow it.
    const console = safeUrl(s.console);
    if (console && s.online) {
      const p = el('p', 'console', 'console ');
      const a = el('a', '', console);
      a.href = console;
      a.rel = 'noopener noreferrer';
      p.appendChild(a);
      t.appendChild(p);
    }
    t.appendChild(el('p', 'presence', (s.online ? 'online' : 'offline') + (s.since ? ' since ' + s.since.replace('T', ' ').replace('Z', ' UTC') : '')));
    t.appendChild(el('p', 'release', s.release ? 'release ' + s.release : 'no release'));
    const yieldText = s.first_pass_yield == null ? '–' : Math.round(s.first_pass_yield * 100) + ' %';
    t.appendChild(el('p', 'counts', s.passed + ' passed · ' + s.failed + ' failed · ' + s.running + ' running · first-pass yield ' + yieldText));
    if (s.feed && (!s.feed.startsWith('plant feed: connected') || s.feed.includes('; '))) t.appendChild(el('p', 'feed', s.feed));
    if (s.failed_sockets.length) {
      const list = el('ul', 'failed');
      for (const f of s.failed_sockets) {
        const item = el('li');
        item.appendChild(el('strong', '', f.label));
        item.appendChild(document.createTextNode(' ' + (f.reason || f.outcome)));
        list.appendChild(item);
      }
      t.appendChild(list);
    }
    return t;
  }

  function render(board) {
    const c = board.collector || {};
    byId('totals').textContent = (board.stations || []).length + ' stations · ' + c.stored + ' records stored · ' + c.skipped + ' skipped';
    byId('engines').textContent = 'broker: ' + c.broker + ' · database: ' + c.database;
    byId('stations').replaceChildren(...(board.stations || []).map(tile));
  }

  function connect() {
    const events = new EventSource('/api/events');
    events.onmessage = (e) => {
      byId('link').hidden = true;
      render(JSON.parse(e.data));
    };
    events.onerror = () => {
      byId('link').hidden = false;
      byId('link').textContent = 'No link to the collector: trying again…';
    };
  }
  fetch('/api/stations').then((r) => r.json()).then(render).catch(() => {});
  connect();
})();
