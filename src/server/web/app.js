// The status page: polls the server's JSON and shows it. Every text that
// comes from players (names, chat) reaches the page through textContent or
// the canvas only, never as markup.
'use strict';

const STATUS_EVERY_MS = 1000;
const MAP_EVERY_MS = 1000;
const HISTORY_EVERY_MS = 10000;  // a sample comes every 10 s
const THUMB_SIZE = 96;           // pixels of a thumbnail's longer side
const THUMBS_MAX = 12;           // maps with players that get one
const WATCH_EVERY_MS = 150;  // more than five pictures a second

const COLOURS = {
  player: 'rgb(224, 32, 192)',
  stunned: 'rgb(255, 255, 255)',
  lit: 'rgb(255, 196, 0)',
  burst: 'rgba(255, 90, 20, 0.85)',
  warp: 'rgba(40, 110, 255, 0.8)',
  label: 'rgb(255, 255, 255)',
};

const $ = (id) => document.getElementById(id);

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = String(text);
  return e;
}

async function getJSON(path) {
  const r = await fetch(path, { cache: 'no-store' });
  if (!r.ok) throw new Error(path + ': ' + r.status);
  return r.json();
}

function duration(s) {
  s = Math.floor(s);
  const d = Math.floor(s / 86400), h = Math.floor(s / 3600) % 24, m = Math.floor(s / 60) % 60;
  return (d ? d + 'd ' : '') + (d || h ? h + 'h ' : '') + m + 'm ' + (s % 60) + 's';
}

function flags(p) {
  const out = [];
  if (p.banned) out.push(el('span', 'flag banned', 'banned'));
  if (p.frozen) out.push(el('span', 'flag frozen', 'frozen'));
  if (p.stunned) out.push(el('span', 'flag stunned', 'stunned'));
  return out;
}

function stateCell(p) {
  const td = el('td');
  td.append(String(p.state), ...flags(p));
  return td;
}

// --- the server and its maps -------------------------------------------

let openMap = null;
let lastStatus = null;  // the latest /api/status
let everyMaps = false;  // the operator asked for every map
let mapsWanted = false; // every map is shown, so its pages are fetched
let mapsFrom = 0;       // the first map of the page shown
let mapsPage = null;    // the latest /api/maps page
const MAPS_PAGE = 100;

function linkButton(text, onClick) {
  const b = el('button', 'link', text);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

async function pollMaps() {
  try {
    mapsPage = await getJSON('/api/maps?from=' + mapsFrom + '&count=' + MAPS_PAGE);
    if (lastStatus) showStatus(lastStatus);
  } catch (e) { /* shown by the status poll */ }
}

function showStatus(s) {
  lastStatus = s;
  $('version').textContent = s.version;
  $('uptime').textContent = duration(s.uptimeMs / 1000);
  $('port').textContent = s.port;
  $('accounts').textContent = s.accounts;
  $('online').textContent = s.online;
  $('frequencies').textContent = s.frequencies;
  $('unsaved').textContent = s.unsavedChanges ? 'yes' : 'no';
  const st = s.store || { backend: 'server.db' };
  $('store').textContent = st.backend !== 'postgresql' ? st.backend
    : 'PostgreSQL, ' + (st.reachable ? 'answering' : 'NOT ANSWERING') + ', ' + st.leases + ' leases, oldest change not in it ' +
      (st.oldestUnwrittenMs / 1000).toFixed(1) + ' s' + (st.fenced ? ', ' + st.fenced + ' fenced' : '');
  // Online but on a map beyond the total: in no frequency, so in no row below.
  $('no-frequency-box').hidden = !s.inNoFrequency;
  $('no-frequency').textContent = s.inNoFrequency;
  $('no-frequency-names').textContent = s.noFrequency.map((p) => p.name + ' (map ' + p.map + ')').join(', ') +
    (s.inNoFrequency > s.noFrequency.length ? ', …' : '');

  // The maps with players; every map, a page at a time, when asked for or
  // when nobody plays anywhere.
  const every = everyMaps || s.maps.length === 0;
  const rows = every && mapsPage ? mapsPage.maps : s.maps;
  const others = s.mapTotal - s.maps.length;
  const note = $('maps-note');
  if (every) {
    const last = mapsPage ? mapsPage.from + mapsPage.maps.length - 1 : -1;
    note.replaceChildren((s.maps.length ? '' : 'Nobody plays on any map. ') + 'Every map' +
      (mapsPage && s.mapTotal > mapsPage.maps.length ? ': ' + mapsPage.from + ' to ' + last + ' of ' + s.mapTotal : '') + '. ');
    if (mapsFrom > 0) note.append(linkButton('previous', () => { mapsFrom = Math.max(0, mapsFrom - MAPS_PAGE); pollMaps(); }));
    if (mapsPage && last + 1 < s.mapTotal) note.append(linkButton('next', () => { mapsFrom += MAPS_PAGE; pollMaps(); }));
    if (s.maps.length) note.append(linkButton('only maps with players', () => { everyMaps = false; showStatus(s); }));
  } else {
    note.replaceChildren('Maps with players' + (others > 0 ? '; ' + others + ' more without. ' : '.'));
    if (others > 0) note.append(linkButton('show every map', () => { everyMaps = true; pollMaps(); }));
  }
  if (every !== mapsWanted) {
    mapsWanted = every;
    if (every) pollMaps();
  }
  const body = $('maps').tBodies[0];
  let thumbs = 0;
  const shown = new Set();
  body.replaceChildren(...rows.map((m) => {
    const tr = el('tr');
    const view = el('td', 'thumb');
    if (m.users > 0 && thumbs < THUMBS_MAX) {
      ++thumbs;
      shown.add(m.map);
      view.append(thumbOf(m.map));
    }
    tr.append(el('td', '', m.map), el('td', '', m.width + ' × ' + m.height), el('td', '', m.frequencies),
      el('td', '', m.users), view);
    const b = el('button', '', openMap === m.map ? 'hide' : 'players');
    b.type = 'button';
    b.addEventListener('click', () => {
      openMap = openMap === m.map ? null : m.map;
      pollMap();
      showStatus(s);
    });
    const td = el('td');
    td.append(b);
    tr.append(td);
    return tr;
  }));

  $('lines').replaceChildren(...s.lines.slice().reverse().map((l) => {
    const li = el('li', l.announce ? 'announce' : '');
    li.append(el('span', 'when', new Date(l.timeMs).toLocaleTimeString()));
    li.append(el('span', 'who', l.announce ? 'announcement' : l.name));
    if (!l.announce) li.append(el('span', 'when', 'map ' + l.map + ', frequency ' + l.frequency));
    li.append(el('span', 'text', l.text));
    return li;
  }));
  for (const n of thumbCanvases.keys()) if (!shown.has(n)) thumbCanvases.delete(n);
  for (const n of shown) drawThumb(n);
}

// --- thumbnails: frequency 0 of each map with players, live -------------

const thumbCanvases = new Map();  // map number -> canvas, kept across redraws

function thumbOf(n) {
  if (!thumbCanvases.has(n)) {
    const c = el('canvas', 'thumb');
    c.width = c.height = 1;
    c.title = 'watch map ' + n + ', frequency 0';
    c.addEventListener('click', () => { location.hash = 'watch=' + n + '.0'; });
    thumbCanvases.set(n, c);
  }
  return thumbCanvases.get(n);
}

async function drawThumb(n) {
  try {
    const m = await mapOf(n);
    const f = await getJSON('/api/map/' + n + '/frequency/0');
    const c = thumbCanvases.get(n);
    if (!c) return;
    const s = Math.max(1, Math.floor(THUMB_SIZE / Math.max(m.width, m.height, 1)));
    draw(c, m, f, s, false);
  } catch (e) { /* gone meanwhile: the next status redraws */ }
}

// --- the last hour: small plots from /api/history ----------------------

// A plot of the last hour: each series against its own top, with a time
// axis of the wall clock's times along the bottom.
function plot(canvas, samples, series, unit) {
  const ctx = canvas.getContext('2d');
  const w = canvas.width, h = canvas.height, pad = 14, axis = 16;
  ctx.clearRect(0, 0, w, h);
  const style = getComputedStyle(document.documentElement);
  ctx.strokeStyle = style.getPropertyValue('--line');
  ctx.strokeRect(0.5, 0.5, w - 1, h - axis - 0.5);
  // The last hour; a younger server's samples over at least ten minutes.
  const now = Date.now();
  const span = Math.min(3600 * 1000, Math.max(600 * 1000, samples.length ? now - samples[0].timeMs : 0));
  const xOf = (t) => w - (now - t) / span * w;
  const bottom = h - axis - pad / 2, height = h - axis - pad * 1.5;
  let top = 0;
  for (const sr of series) for (const smp of samples) top = Math.max(top, sr.value(smp) || 0);
  top = top || 1;
  for (const sr of series) {
    ctx.strokeStyle = sr.colour;
    ctx.lineWidth = 1.5;
    ctx.beginPath();
    let started = false;
    for (const smp of samples) {
      const v = sr.value(smp);
      if (v === null) continue;
      const x = xOf(smp.timeMs), y = bottom - v / top * height;
      if (started) ctx.lineTo(x, y); else ctx.moveTo(x, y);
      started = true;
    }
    ctx.stroke();
  }
  ctx.fillStyle = style.getPropertyValue('--quiet');
  ctx.font = '11px system-ui, sans-serif';
  ctx.textAlign = 'left';
  ctx.fillText('max ' + Math.round(top * 100) / 100 + ' ' + unit, 4, 11);
  // Ticks on whole minutes, about six along the span.
  const steps = [1, 2, 5, 10, 15, 30, 60].map((m) => m * 60000);
  const step = steps.find((st) => span / st <= 7) || steps[steps.length - 1];
  const ticks = [];
  let free = 2;  // where the next label may start
  ctx.strokeStyle = style.getPropertyValue('--line');
  ctx.textAlign = 'center';
  for (let t = Math.ceil((now - span) / step) * step; t <= now; t += step) {
    const x = Math.round(xOf(t)) + 0.5;
    ctx.beginPath();
    ctx.moveTo(x, h - axis);
    ctx.lineTo(x, h - axis + 3);
    ctx.stroke();
    const label = new Date(t).toLocaleTimeString([], { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' });
    const half = ctx.measureText(label).width / 2;
    if (x - half >= free && x + half <= w - 2) {
      ctx.fillText(label, x, h - 3);
      free = x + half + 8;
    }
    ticks.push(label);
  }
  canvas.dataset.ticks = ticks.join(' ');
}

async function pollHistory() {
  try {
    const hist = await getJSON('/api/history');
    const ss = hist.samples.filter((x) => x.intervalMs > 0 || hist.samples.length === 1);
    plot($('plot-online'), hist.samples, [{ colour: COLOURS.player, value: (x) => x.online }], 'players');
    // The mean and the slowest each on a scale of its own: the slowest
    // pass's bucket jumps by bucket bounds, the mean moves by fractions.
    plot($('plot-pass'), ss, [{ colour: COLOURS.warp, value: (x) => x.passMeanUs / 1000 }], 'ms');
    plot($('plot-slowest'), ss, [
      { colour: COLOURS.lit, value: (x) => (x.passSlowestUs < 0 ? null : x.passSlowestUs / 1000) },
    ], 'ms');
    plot($('plot-requests'), ss, [{ colour: COLOURS.warp, value: (x) => x.received / (x.intervalMs / 1000) }],
      '/s');
    const last = hist.samples[hist.samples.length - 1];
    $('history-note').textContent = last ? 'a sample every ' + hist.intervalMs / 1000 + ' s; the latest at ' +
      new Date(last.timeMs).toLocaleTimeString() : '';
  } catch (e) { /* shown by the status poll */ }
  setTimeout(pollHistory, HISTORY_EVERY_MS);
}

async function pollStatus() {
  try {
    showStatus(await getJSON('/api/status'));
    if (mapsWanted) await pollMaps();
    $('connection').textContent = '';
  } catch (e) {
    $('connection').textContent = 'No answer from the server (' + e.message + '); trying again.';
  }
  setTimeout(pollStatus, STATUS_EVERY_MS);
}

let mapTimer = null;

function showPlayers(d) {
  $('map-detail-title').textContent = 'Map ' + d.map + ': ' + d.frequencies.length + ' frequencies';
  $('map-frequencies').replaceChildren(...d.frequencies.map((f) => {
    const div = el('div', 'frequency');
    const h = el('h4', '', 'Frequency ' + f.frequency + ' (' + f.players.length + '/8)');
    const b = el('button', '', 'watch');
    b.type = 'button';
    b.addEventListener('click', () => { location.hash = 'watch=' + d.map + '.' + f.frequency; });
    h.append(b);
    div.append(h);
    if (f.players.length) {
      const t = el('table', 'players');
      const head = el('tr');
      for (const c of ['name', 'exp', 'state', 'uid']) head.append(el('th', '', c));
      t.append(head);
      for (const p of f.players) {
        const tr = el('tr');
        tr.append(el('td', 'name', p.name), el('td', '', p.exp), stateCell(p), el('td', '', p.uid));
        t.append(tr);
      }
      div.append(t);
    }
    return div;
  }));
}

async function pollMap() {
  clearTimeout(mapTimer);
  $('map-detail').hidden = openMap === null;
  if (openMap === null) return;
  const asked = openMap;
  try {
    const d = await getJSON('/api/map/' + asked + '/players');
    if (asked === openMap) showPlayers(d);
  } catch (e) {
    if (asked === openMap) {
      $('map-detail-title').textContent = 'Map ' + asked;
      $('map-frequencies').replaceChildren(el('p', 'missing', await missingWhy(asked)));
    }
  }
  if (asked === openMap) mapTimer = setTimeout(pollMap, MAP_EVERY_MS);
}

// --- watching one frequency ----------------------------------------------

const maps = new Map();  // map number -> {width, height, cells, warps}
let watching = null;      // {map, frequency}
let watchTimer = null;

async function mapOf(n) {
  if (!maps.has(n)) {
    const m = await getJSON('/api/map/' + n);
    const raw = m.elevation === null ? '' : atob(m.elevation);
    const cells = new Uint8Array(raw.length);
    for (let i = 0; i < raw.length; ++i) cells[i] = raw.charCodeAt(i);
    maps.set(n, { width: m.width, height: m.height, cells, warps: m.warps, known: m.elevation !== null });
  }
  return maps.get(n);
}

// 255 outside the grid, as the server reads it.
function elevation(m, x, y) {
  if (!(x >= 0 && y >= 0 && x < m.width && y < m.height)) return 255;
  const at = Math.floor(y) * m.width + Math.floor(x);
  return at < m.cells.length ? m.cells[at] : 0;
}

function passable(m, x1, y1, x2, y2) {
  const a = elevation(m, x1, y1), b = elevation(m, x2, y2);
  return a !== 255 && b !== 255 && Math.abs(a - b) <= 2;
}

// Cells drawn per map cell: the map fits the space, 2 to 32 pixels a cell.
function scaleFor(m, solo) {
  const w = Math.max(m.width, 1), h = Math.max(m.height, 1);
  const room = solo ? Math.min(innerWidth / w, innerHeight / h) : 640 / Math.max(w, h);
  return Math.max(2, Math.min(32, Math.floor(room)));
}

function groundOf(m) {
  if (m.ground) return m.ground;
  const w = Math.max(m.width, 1), h = Math.max(m.height, 1);
  const c = document.createElement('canvas');
  c.width = w;
  c.height = h;
  const ctx = c.getContext('2d');
  const img = ctx.createImageData(w, h);
  for (let y = 0; y < h; ++y) {
    for (let x = 0; x < w; ++x) {
      const e = m.known ? elevation(m, x + 0.5, y + 0.5) : 255;
      const i = 4 * (y * w + x);
      // Low ground dark, every step up lighter; steps near the bottom count most.
      const v = e === 255 ? 0 : 60 + Math.round(190 * (1 - 1 / (1 + e / 4)));
      img.data[i] = e === 255 ? 0 : v - 10;
      img.data[i + 1] = v;
      img.data[i + 2] = e === 255 ? 0 : v - 10;
      img.data[i + 3] = 255;
    }
  }
  ctx.putImageData(img, 0, 0);
  m.ground = c;
  return c;
}

// Draws frequency `f` of map `m` into `canvas`, `s` pixels a cell; names
// above the players with `labels`.
function draw(canvas, m, f, s, labels) {
  const w = Math.max(m.width, 1) * s, h = Math.max(m.height, 1) * s;
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  canvas.dataset.scale = s;
  const ctx = canvas.getContext('2d');
  ctx.imageSmoothingEnabled = false;
  ctx.drawImage(groundOf(m), 0, 0, w, h);

  ctx.fillStyle = COLOURS.warp;
  const inset = s >= 4 ? 1 : 0;
  for (const wp of m.warps) ctx.fillRect(wp.x * s + inset, wp.y * s + inset, s - 2 * inset, s - 2 * inset);

  // A blast: unit squares on the item and up to three points along each
  // arm, each arm ending where a step from the item could not go.
  for (const it of f.items) {
    if (it.phase === 'burst') {
      ctx.fillStyle = COLOURS.burst;
      const squares = [[it.x, it.y]];
      for (const [dx, dy] of [[0, 1], [0, -1], [-1, 0], [1, 0]]) {
        for (let k = 1; k <= 3; ++k) {
          const ax = it.x + dx * k, ay = it.y + dy * k;
          if (!passable(m, it.x, it.y, ax, ay)) break;
          squares.push([ax, ay]);
        }
      }
      for (const [x, y] of squares) ctx.fillRect((x - 0.5) * s, (y - 0.5) * s, s, s);
    } else if (it.phase === 'lit') {
      ctx.fillStyle = COLOURS.lit;
      ctx.beginPath();
      ctx.arc(it.x * s, it.y * s, Math.max(2, s * 0.3), 0, 2 * Math.PI);
      ctx.fill();
    }
  }

  const r = labels ? Math.max(3, s * 0.4) : Math.max(1.5, s * 0.6);
  for (const p of f.players) {
    const x = p.x * s, y = p.y * s;
    ctx.fillStyle = COLOURS.player;
    ctx.beginPath();
    ctx.arc(x, y, r, 0, 2 * Math.PI);
    ctx.fill();
    if (p.stunned) {
      ctx.strokeStyle = COLOURS.stunned;
      ctx.lineWidth = 2;
      ctx.stroke();
    }
  }
  if (labels) drawLabels(ctx, f.players, s, r);
  else delete canvas.dataset.labels;
}

// Names above their players; a name that would cover one placed before
// goes below its player, then further up or down, until it is clear.
function drawLabels(ctx, players, s, r) {
  ctx.font = '12px system-ui, sans-serif';
  ctx.textAlign = 'center';
  ctx.textBaseline = 'alphabetic';
  const line = 14, placed = [];
  const clear = (b) => placed.every((o) => b.x2 <= o.x1 || o.x2 <= b.x1 || b.y2 <= o.y1 || o.y2 <= b.y1);
  for (const p of players) {
    const x = p.x * s, y = p.y * s, half = ctx.measureText(p.name).width / 2 + 1;
    let box = null;
    for (let k = 0; k < 2 * players.length + 2 && !box; ++k) {
      const base = k % 2 === 0 ? y - r - 3 - (k / 2) * line : y + r + 12 + ((k - 1) / 2) * line;
      const b = { x1: x - half, x2: x + half, y1: base - 11, y2: base + 2, base };
      if (clear(b)) box = b;
    }
    if (!box) continue;  // no room left: the table beside the view names everyone
    placed.push(box);
    ctx.fillStyle = 'rgba(0, 0, 0, 0.55)';
    ctx.fillRect(box.x1 - 1, box.y1, box.x2 - box.x1 + 2, box.y2 - box.y1);
    ctx.fillStyle = COLOURS.label;
    ctx.fillText(p.name, x, box.base);
  }
  ctx.canvas.dataset.labels = JSON.stringify(placed.map((b) => [b.x1, b.y1, b.x2, b.y2].map(Math.round)));
}

function showWatchPlayers(f) {
  $('watch-players').replaceChildren(...f.players.map((p) => {
    const tr = el('tr');
    tr.append(el('td', 'name', p.name), el('td', '', p.exp), stateCell(p), el('td', '', p.x.toFixed(2)),
      el('td', '', p.y.toFixed(2)));
    return tr;
  }));
}

// Why map `n` (frequency `f`, when given) cannot be shown, in words.
async function missingWhy(n, f) {
  let total = lastStatus ? lastStatus.mapTotal : null;
  if (total === null) {
    try { total = (await getJSON('/api/status')).mapTotal; } catch (e) { return 'No answer from the server.'; }
  }
  if (n >= total) {
    return 'There is no map ' + n + ': this server has ' + total + (total === 1 ? ' map (map 0).' :
      ' maps (0 to ' + (total - 1) + ').');
  }
  if (f === undefined) return 'Map ' + n + ' cannot be read now; trying again.';
  return 'Map ' + n + ' has no frequency ' + f + ' now: a frequency is made when players come and stays ' +
    'until the server stops. It is shown as soon as it exists.';
}

async function pollWatch() {
  clearTimeout(watchTimer);
  if (!watching) return;
  const asked = watching;
  try {
    const m = await mapOf(asked.map);
    const f = await getJSON('/api/map/' + asked.map + '/frequency/' + asked.frequency);
    if (asked !== watching) return;
    draw($('view'), m, f, scaleFor(m, document.body.classList.contains('solo')), true);
    showWatchPlayers(f);
    $('watch-title').textContent = 'Watching map ' + f.map + ', frequency ' + f.frequency;
    $('watch-missing').hidden = true;
    $('view').hidden = false;
  } catch (e) {
    if (asked !== watching) return;
    const why = await missingWhy(asked.map, asked.frequency);
    $('watch-title').textContent = 'Map ' + asked.map + ', frequency ' + asked.frequency;
    $('watch-missing').textContent = why;
    $('watch-missing').hidden = false;
    $('view').hidden = true;
    showWatchPlayers({ players: [] });
  }
  if (asked === watching) watchTimer = setTimeout(pollWatch, WATCH_EVERY_MS);
}

// #watch=M.F watches frequency F of map M; "&solo" shows the canvas alone;
// "map=M" opens the players of map M.
function route() {
  const hash = location.hash.slice(1);
  const params = new URLSearchParams(hash);
  const w = /^(\d+)\.(\d+)$/.exec(params.get('watch') || '');
  if (/^\d+$/.test(params.get('map') || '')) {
    openMap = Number(params.get('map'));
    pollMap();
  }
  document.body.classList.toggle('solo', params.has('solo'));
  watching = w ? { map: Number(w[1]), frequency: Number(w[2]) } : null;
  $('watch').hidden = !watching;
  pollWatch();
}

$('unwatch').addEventListener('click', () => { location.hash = ''; });
addEventListener('hashchange', route);
route();
pollStatus();
pollHistory();
