'use strict';
// One tile per station, from the collector's board (every change arrives on the event stream),
// and the records the plant's database holds: searched, filtered, exported, plotted.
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
  const when = (utc) => (utc ? utc.replace('T', ' ').replace('Z', ' UTC') : '');
  const percent = (x) => (x == null ? '–' : Math.round(x * 100) + '\u00a0%');
  const OUTCOMES = ['success', 'verify_failed', 'aborted', 'no_device', 'mismatch', 'too_large', 'link_lost', 'block_refused',
                    'stopped', 'port_error', 'file_error', 'file_changed', 'hung', 'killed', 'crashed', 'failed'];

  function tile(s) {
    const t = el('section', 'station ' + (s.online ? 'online' : 'offline'));
    t.dataset.topic = s.topic;
    const head = el('div', 'head');
    head.appendChild(el('h2', '', s.station || s.topic));
    head.appendChild(el('span', 'badge', s.online ? 'online' : 'OFFLINE'));
    t.appendChild(head);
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
    t.appendChild(el('p', 'presence', (s.online ? 'online since ' : 'offline since ') + when(s.since)));
    t.appendChild(el('p', 'release', (s.release ? 'release ' + s.release : 'no release') + (s.operator ? ' · operator ' + s.operator : '')));
    t.appendChild(el('p', 'counts', s.passed + ' passed · ' + s.failed + ' failed · first-pass ' + percent(s.first_pass_yield) +
      (s.shift ? ' · shift since ' + when(s.shift).slice(11, 16) : '')));
    const waits = s.waiting == null ? '' : s.waiting === 0 ? 'every record stored' : s.waiting + (s.waiting === 1 ? ' record waits' : ' records wait');
    if (waits) t.appendChild(el('p', 'waiting' + (s.waiting ? ' behind' : ''), waits + (s.stored != null ? ' · ' + s.stored + ' stored' : '')));
    if (s.feed && (!s.feed.startsWith('plant feed: connected') || s.feed.includes('; '))) t.appendChild(el('p', 'feed', s.feed));
    if (s.failed_sockets.length) {
      // A station that is gone shows what failed when it went, not what fails now.
      const list = el('ul', 'failed' + (s.online ? '' : ' stale'));
      if (!s.online) list.appendChild(el('li', 'stale-note', 'as it was when the station went offline'));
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

  let known = '';
  function render(board) {
    const c = board.collector || {};
    const stations = board.stations || [];
    byId('totals').textContent = stations.length + ' stations · ' + c.stored + ' records stored · ' + c.skipped + ' skipped';
    byId('engines').textContent = 'broker: ' + c.broker + ' · database: ' + c.database;
    // Offline first: a station that is gone is what a supervisor must see.
    const sorted = stations.slice().sort((a, b) => (a.online === b.online ? 0 : a.online ? 1 : -1));
    byId('stations').replaceChildren(...sorted.map(tile));
    const names = stations.map((s) => s.station).filter(Boolean).sort().join('\n');
    if (names !== known) {
      known = names;
      const select = byId('f-station'), was = select.value;
      select.replaceChildren(el('option', '', 'all'), ...names.split('\n').filter(Boolean).map((n) => {
        const o = el('option', '', n);
        o.value = n;
        return o;
      }));
      select.firstChild.value = '';
      select.value = was;
    }
  }

  function query() {
    const q = new URLSearchParams();
    for (const name of ['serial', 'station', 'release', 'outcome', 'since']) {
      const v = byId('f-' + name).value.trim();
      if (v) q.set(name, v);
    }
    return q.toString();
  }

  const ask = (path) => fetch(path, { credentials: 'same-origin' }).then((r) => r.json().then((body) => {
    if (!r.ok) throw new Error(body.error || String(r.status));
    return body;
  }));

  function table(rows) {
    const body = byId('record-table').tBodies[0];
    body.replaceChildren(...rows.map((r) => {
      const tr = el('tr', r.outcome === 'success' ? '' : 'bad');
      for (const v of [when(r.ended), r.station, r.label, r.serial, r.release, r.operator, r.outcome, r.attempt, r.reason]) {
        const td = el('td', '', v == null ? '' : String(v));
        td.title = td.textContent;
        tr.appendChild(td);
      }
      return tr;
    }));
  }

  // First-pass yield per hour, a line per station: the hours on x, 0..100 % on y.
  const COLOURS = ['#1f5fa8', '#b5491b', '#2e7d32', '#7b3fa0', '#8a6d00', '#0f7c7c', '#a01f5b', '#444'];
  function plot(points) {
    const svg = byId('yield-plot'), ns = 'http://www.w3.org/2000/svg';
    const W = 600, H = 200, L = 36, B = 22;
    svg.setAttribute('viewBox', '0 0 ' + W + ' ' + H);
    svg.replaceChildren();
    const add = (name, attrs, text) => {
      const e = document.createElementNS(ns, name);
      for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
      if (text !== undefined) e.textContent = text;
      svg.appendChild(e);
      return e;
    };
    const hours = [...new Set(points.map((p) => p.hour))].sort();
    for (const y of [0, 50, 100]) {
      const py = H - B - (y / 100) * (H - B - 8);
      add('line', { x1: L, x2: W - 4, y1: py, y2: py, class: 'grid' });
      add('text', { x: 2, y: py + 4, class: 'axis' }, y + ' %');
    }
    if (!hours.length) {
      add('text', { x: L + 10, y: H / 2, class: 'axis' }, 'no first attempts in this time');
      byId('yield-legend').textContent = '';
      return;
    }
    const x = (h) => L + (hours.length === 1 ? (W - L) / 2 : (hours.indexOf(h) / (hours.length - 1)) * (W - L - 10));
    add('text', { x: L, y: H - 4, class: 'axis' }, hours[0].slice(5, 13).replace('T', ' ') + 'h');
    if (hours.length > 1) add('text', { x: W - 80, y: H - 4, class: 'axis' }, hours[hours.length - 1].slice(5, 13).replace('T', ' ') + 'h');
    const stations = [...new Set(points.map((p) => p.station))].sort();
    const legend = byId('yield-legend');
    legend.replaceChildren();
    stations.forEach((s, i) => {
      const colour = COLOURS[i % COLOURS.length];
      const mine = points.filter((p) => p.station === s);
      const xy = mine.map((p) => [x(p.hour), H - B - (p.scanners ? p.passed / p.scanners : 0) * (H - B - 8)]);
      add('polyline', { points: xy.map((v) => v.join(',')).join(' '), stroke: colour, class: 'series' });
      for (const [px, py] of xy) add('circle', { cx: px, cy: py, r: 3, fill: colour });
      const key = el('span', 'key', s);
      key.style.borderColor = colour;
      legend.appendChild(key);
    });
  }

  function pareto(rows) {
    const list = byId('pareto');
    const most = rows.reduce((m, r) => Math.max(m, r.count), 0);
    list.replaceChildren(...(rows.length ? rows.map((r) => {
      const item = el('li');
      item.title = r.example || '';
      item.appendChild(el('span', 'what', r.outcome));
      const bar = el('span', 'bar');
      bar.style.width = Math.max(2, Math.round((r.count / most) * 100)) + '%';
      item.appendChild(bar);
      item.appendChild(el('span', 'n', String(r.count)));
      return item;
    }) : [el('li', 'none', 'no failures in this time')]));
  }

  function search() {
    const q = query();
    byId('export').href = '/api/attempts.csv' + (q ? '?' + q : '');
    const said = byId('found');
    said.textContent = 'asking…';
    const station = byId('f-station').value, since = byId('f-since').value;
    const figures = new URLSearchParams({ since });
    if (station) figures.set('station', station);
    Promise.all([ask('/api/attempts?' + q), ask('/api/first-pass?' + figures), ask('/api/pareto?' + figures)])
      .then(([rows, points, failures]) => {
        table(rows);
        plot(points);
        pareto(failures);
        said.textContent = rows.length + (rows.length === 1000 ? '+ records (the newest 1000; export for all)' : rows.length === 1 ? ' record' : ' records');
      })
      .catch((e) => { said.textContent = 'cannot ask the database: ' + e.message; });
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
  const outcome = byId('f-outcome');
  for (const o of OUTCOMES) {
    const option = el('option', '', o);
    option.value = o;
    outcome.appendChild(option);
  }
  byId('filters').addEventListener('submit', (e) => {
    e.preventDefault();
    search();
  });
  fetch('/api/stations').then((r) => r.json()).then(render).catch(() => {});
  connect();
  search();
})();
