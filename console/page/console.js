'use strict';
// The line's console: a tile per socket, kept up to date by the station's event stream.
(() => {
  const tiles = new Map();
  const byId = (id) => document.getElementById(id);
  const running = new Set(['ready', 'identifying', 'writing', 'verifying', 'finishing']);

  function showLink(problem) {
    const note = byId('link');
    note.hidden = !problem;
    note.textContent = problem || '';
  }

  function percent(slot) {
    return slot.total > 0 ? Math.floor((100 * slot.done) / slot.total) : 0;
  }

  function stateWords(slot) {
    switch (slot.state) {
      case 'writing':
      case 'verifying':
        return slot.state + ' ' + percent(slot) + '\u00a0%';
      default:
        return slot.state;
    }
  }

  function detail(slot) {
    if (slot.state === 'passed') {
      const when = slot.finished ? new Date(slot.finished).toLocaleTimeString() : '';
      return (slot.serial ? 'serial ' + slot.serial : slot.port) + (when ? ' · ' + when : '');
    }
    if (slot.state === 'failed' || slot.state === 'stopped' || slot.state === 'held') return slot.reason || slot.outcome;
    if (slot.state === 'empty') return slot.location;
    return slot.serial ? 'serial ' + slot.serial : slot.port;
  }

  // A failure's reason is a diagnosis and then what to do: "..., please choose the correct product
  // file!", "...: upgrade it again". What to do is never cut; the diagnosis may be.
  function advice(slot, release) {
    const text = slot.reason || slot.outcome || '';
    if (slot.outcome === 'mismatch' && slot.product && release.product) {
      return { why: 'the scanner is product ' + slot.product + ', the release is for ' + release.product, todo: text };
    }
    let at = -1, skip = 0;
    for (const mark of [', please ', '; ', ': ']) {
      const i = text.lastIndexOf(mark);
      if (i > at) { at = i; skip = mark === ', please ' ? 2 : mark.length; }
    }
    if (at < 0 || text.length - at > 160) return { why: text, todo: '' };
    return { why: text.slice(0, at), todo: text.slice(at + skip) };
  }

  function press(url, button) {
    button.disabled = true;
    fetch(url, { method: 'POST', credentials: 'same-origin' })
      .then((reply) => {
        if (reply.status === 401) showLink('This console needs its token: open the address the station printed.');
      })
      .catch(() => showLink('The station cannot be reached; reconnecting…'))
      .finally(() => { button.disabled = false; });
  }

  function makeTile(slot) {
    const tile = document.createElement('section');
    tile.className = 'tile';
    tile.id = 'slot-' + slot.id;
    tile.setAttribute('aria-label', 'socket ' + slot.label);
    const part = (tag, name) => {
      const el = document.createElement(tag);
      el.className = name;
      tile.appendChild(el);
      return el;
    };
    const parts = {
      label: part('div', 'label'),
      state: part('div', 'state'),
      bar: part('progress', 'bar'),
      detail: part('div', 'detail'),
      todo: part('div', 'todo'),
      attempt: part('div', 'attempt'),
      buttons: part('div', 'buttons'),
    };
    parts.bar.max = 100;
    const action = (name, text) => {
      const button = document.createElement('button');
      button.type = 'button';
      button.className = name;
      button.textContent = text;
      button.setAttribute('aria-label', text + ' ' + slot.label);
      button.addEventListener('click', () => press('/api/slots/' + encodeURIComponent(slot.id) + '/' + name, button));
      parts.buttons.appendChild(button);
      return button;
    };
    parts.stop = action('stop', 'Stop');
    parts.retry = action('retry', 'Retry');
    tiles.set(slot.id, { tile, parts });
    return tile;
  }

  function render(state) {
    const job = state.job || {};
    byId('release').textContent = job.release ? 'Release ' + job.release : 'Station';
    const hash = job.sha256 ? job.sha256.slice(0, 12) : '';
    byId('jobline').textContent = [job.file, hash && 'sha256 ' + hash, job.station && 'station ' + job.station].filter(Boolean).join(' · ');
    byId('operator').textContent = state.operator ? 'operator ' + state.operator : '';
    const counts = state.counts || {};
    byId('passed').textContent = counts.passed ?? 0;
    byId('failed').textContent = counts.failed ?? 0;
    byId('yield').textContent = counts.first_pass_yield == null ? '–' : Math.round(counts.first_pass_yield * 100) + ' %';
    byId('per-hour').textContent = counts.per_hour ?? 0;
    const clock = (utc) => (utc ? new Date(utc).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit' }) : '');
    byId('since').textContent = counts.since ? 'counted since ' + clock(counts.since) + (counts.shift && counts.shift !== counts.since
      ? ' · shift since ' + clock(counts.shift) : '') : '';
    const feed = byId('feed');
    feed.hidden = !state.feed;
    feed.textContent = state.feed || '';
    feed.className = state.feed && state.feed.startsWith('plant feed: connected') && !state.feed.includes('; ') ? 'ok' : 'away';
    const notices = byId('notices');
    const said = state.notices || [];
    notices.hidden = said.length === 0;
    notices.replaceChildren(...said.map((text) => {
      const item = document.createElement('li');
      item.textContent = text;
      return item;
    }));

    const main = byId('tiles');
    // On a long bench failed sockets come first, so that none hides below the fold; a short one
    // keeps the bench's order, where every tile is in sight.
    const slots = (state.slots || []).slice();
    const first = (slot) => (slot.state === 'failed' || slot.check ? 0 : 1);
    if (slots.length > 8) slots.sort((a, b) => first(a) - first(b));
    slots.forEach((slot, index) => {
      let entry = tiles.get(slot.id);
      if (!entry) {
        main.appendChild(makeTile(slot));
        entry = tiles.get(slot.id);
      }
      if (main.children[index] !== entry.tile) main.insertBefore(entry.tile, main.children[index] || null);
      const { tile, parts } = entry;
      tile.className = 'tile ' + slot.state + (slot.check ? ' check' : '');
      tile.dataset.state = slot.state;
      parts.label.textContent = slot.label;
      parts.state.textContent = stateWords(slot);
      const busy = slot.state === 'writing' || slot.state === 'verifying';
      parts.bar.hidden = !busy;
      parts.bar.value = busy ? percent(slot) : 0;
      // A socket still on the release it began with, after a changeover, says so.
      const own = slot.release && slot.release !== (state.job || {}).release ? ' · release ' + slot.release : '';
      const failed = slot.state === 'failed' || slot.state === 'stopped' || slot.state === 'held';
      const said = failed ? advice(slot, state.job || {}) : { why: detail(slot), todo: '' };
      parts.detail.textContent = said.why + own;
      parts.detail.title = slot.reason || detail(slot);  // the whole reason, where three lines cut it
      parts.todo.textContent = said.todo;
      parts.todo.hidden = !said.todo;
      const tally = slot.passed || slot.failed ? slot.passed + ' passed · ' + slot.failed + ' failed' : '';
      parts.attempt.textContent = [slot.check ? 'check this socket' : '', slot.attempt > 1 ? 'attempt ' + slot.attempt : '', tally]
        .filter(Boolean).join(' · ');
      parts.stop.hidden = !running.has(slot.state);
      parts.retry.hidden = running.has(slot.state) || slot.state === 'empty';
    });
  }

  const lost = 'Connection to the station lost; reconnecting…';

  // The pages of one browser share one event stream (a worker of their own); where a browser
  // has no shared workers, the page asks for the state each second: no connection is held,
  // so a control always finds one free.
  function connect() {
    if (typeof SharedWorker === 'function') {
      try {
        const worker = new SharedWorker('/console-stream.js', { name: 'kelmo-console' });
        worker.port.onmessage = (event) => {
          if ('link' in event.data) showLink(event.data.link ? lost : '');
          if (event.data.state) {
            showLink('');
            render(JSON.parse(event.data.state));
          }
        };
        worker.onerror = () => poll();
        worker.port.start();
        window.addEventListener('pagehide', () => worker.port.postMessage('closing'));
        return;
      } catch (e) {
        // fall through to asking
      }
    }
    poll();
  }

  function poll() {
    fetch('/api/state', { credentials: 'same-origin' })
      .then((reply) => (reply.ok ? reply.json() : Promise.reject(reply.status)))
      .then((state) => {
        showLink('');
        render(state);
      })
      .catch((status) => showLink(status === 401 ? 'This console needs its token: open the address the station printed.' : lost))
      .finally(() => setTimeout(poll, 1000));
  }

  // The operator, typed or from a badge scanner (a keyboard that types the badge and Return).
  byId('badge').addEventListener('submit', (e) => {
    e.preventDefault();
    const field = byId('operator-field');
    const name = field.value.trim();
    if (!name) return;
    fetch('/api/operator', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
                             body: JSON.stringify({ name }) })
      .then((reply) => { if (reply.ok) field.value = ''; })
      .catch(() => showLink('The station cannot be reached; reconnecting…'));
  });
  // Only the engineer's token may change the release: the control is shown to the engineer alone.
  fetch('/api/whoami', { credentials: 'same-origin' })
    .then((reply) => (reply.ok ? reply.json() : {}))
    .then((who) => {
      byId('changeover').hidden = who.role !== 'engineer';
      byId('role').textContent = who.role === 'engineer' ? 'you are the engineer' + (who.name ? ' ' + who.name : '') + ': you may change the release'
        : who.role === 'operator' ? 'you are the operator: stop and retry' : '';
    })
    .catch(() => {});
  byId('changeover').addEventListener('submit', (e) => {
    e.preventDefault();
    const said = byId('changeover-said');
    const job = byId('job-file').files[0], sig = byId('sig-file').files[0];
    if (!job || !sig) { said.textContent = 'choose the job and its .minisig'; return; }
    const post = (body) => fetch('/api/job', { method: 'POST', credentials: 'same-origin', headers: { 'Content-Type': 'application/json' },
                                               body: JSON.stringify(body) })
      .then((reply) => reply.json().then((answer) => ({ ok: reply.ok, status: reply.status, answer })));
    // The station verifies first and names the release and its signer; only a confirmed one is sent.
    Promise.all([job.text(), sig.text()])
      .then(([jobText, sigText]) => post({ job: jobText, signature: sigText, check: true }).then((checked) => {
        if (!checked.ok) { said.textContent = 'refused: ' + (checked.answer.reason || checked.status); return null; }
        if (!window.confirm('Change this station to ' + checked.answer.reason + '?\nThe next scanners get it.')) {
          said.textContent = 'not changed';
          return null;
        }
        return post({ job: jobText, signature: sigText });
      }))
      .then((sent) => {
        if (sent) said.textContent = sent.ok ? 'taken: the next scanners get it' : 'refused: ' + (sent.answer.reason || sent.status);
      })
      .catch(() => { said.textContent = 'the station cannot be reached'; });
  });
  byId('retry-failed').addEventListener('click', (e) => press('/api/retry-failed', e.currentTarget));
  byId('start-all').addEventListener('click', (e) => press('/api/start-all', e.currentTarget));
  byId('new-shift').addEventListener('click', (e) => press('/api/new-shift', e.currentTarget));
  byId('stop-all').addEventListener('click', (e) => press('/api/stop', e.currentTarget));
  fetch('/api/state', { credentials: 'same-origin' })
    .then((reply) => (reply.ok ? reply.json() : Promise.reject(reply.status)))
    .then(render)
    .catch((status) => showLink(status === 401 ? 'This console needs its token: open the address the station printed.' : 'The station cannot be reached; reconnecting…'));
  connect();
})();
