// The page: the design's controls, the requests to the engine's worker and the drawings.
//
// Recomputing while a slider moves: every input sends a coarse map at once (its step chosen so
// that the map takes about COARSE_BUDGET_MS at the worker's measured rate); when the inputs have
// been still for REFINE_DELAY_MS, or a control reports its change as done, the full grid follows.
// The worker keeps only the newest map request, so a fast hand never builds up a queue.
import * as D from './design.js';
import { drawMap, drawChart, scaleTop, SERIES_COLOURS, mapLayout } from './render.js';

const COARSE_BUDGET_MS = 40;
const REFINE_DELAY_MS = 250;

const params = new URL(location.href).searchParams;
const worker = new Worker(new URL(`./worker.js?engine=${params.get('engine') ?? 'simd'}`, import.meta.url),
  { type: 'module' });

const state = {
  design: D.exampleDesign(),
  band: 3,               // index into the band table
  range: 30,             // dB shown by the colour scale
  isobars: 3,            // dB between isobars, 0 for none
  listen: null,          // [x, y] of the EQ curve, from a click or the design's eq.position
  termsPerSecond: 2e7,   // the worker's rate, measured at its warm-up
  ready: false,
  nextId: 1,
  shown: null,           // the map on screen: { id, coarse, axes, levels, lines, points, scene, ms }
  refinedId: 0,          // id of the newest full-grid request
  refineTimer: 0,
  pending: new Map(),    // id -> request kind and what is needed to draw its answer
  eq: null,              // { freqs, curves, position }
  lastRefinedMs: null,
  history: [],           // every map shown: { id, coarse, nx, ny, ms }
};

const $ = (id) => document.getElementById(id);

// ---------------------------------------------------------------- notices

const notices = new Map();
function showNotice(text, caption, fatal = false) {
  const key = `${caption}\u0000${text}`;
  const known = notices.get(key);
  if (known) {
    known.count++;
    known.el.querySelector('.count').textContent = `×${known.count}`;
    return;
  }
  const el = document.createElement('div');
  el.className = fatal ? 'notice fatal' : 'notice';
  el.setAttribute('role', 'status');
  const cap = document.createElement('span'); cap.className = 'caption'; cap.textContent = caption;
  const body = document.createElement('span'); body.className = 'text'; body.textContent = text;
  const count = document.createElement('span'); count.className = 'count';
  const close = document.createElement('button'); close.textContent = '×'; close.title = 'Dismiss';
  close.onclick = () => { el.remove(); notices.delete(key); };
  el.append(cap, body, count, close);
  $('notices').append(el);
  notices.set(key, { el, count: 1 });
}

// ---------------------------------------------------------------- requests

function bandTable() { return D.bandTable(state.design.bands); }

// The audience lines' samples, for drawing (the worker makes the receivers itself).
function linesOf(design) {
  return design.venue.audience.map((line) => ({ ...D.audienceSamples(line), name: line.name }));
}

// The grid step of a coarse map: the full step times a whole factor, so that the coarse map
// costs about COARSE_BUDGET_MS; the full grid itself when it is already that cheap.
function coarseStep(grid, nPoints, nFreqs) {
  const full = D.gridAxes(grid);
  const budgetReceivers = (state.termsPerSecond * COARSE_BUDGET_MS / 1000) / Math.max(1, nPoints * nFreqs);
  const factor = Math.max(1, Math.ceil(Math.sqrt((full.nx * full.ny) / Math.max(1, budgetReceivers))));
  return grid.step * factor;
}

function pointCount(design) {
  const speed = D.speedOfSound(design);
  const spacing = (speed / 1116.4000244140625) * 50 / 4000;
  let n = 0;
  for (const a of design.array) for (const b of a.box) n += Math.floor(b.face / spacing + 1);
  return Math.min(n, 4 * 4000);
}

// The worker turns the design into the library's calls (see mapScene in worker.js) and answers
// with the levels and the scene it computed them for.
function requestMap(coarse, { allBands = false, purpose = 'show' } = {}) {
  if (!state.ready || !state.design.venue.grid) return null;
  const design = structuredClone(state.design);
  const table = bandTable();
  if (state.band >= table.nBands) state.band = 0;
  const grid = design.venue.grid;
  const step = coarse ? coarseStep(grid, pointCount(design), table.nFreqs) : grid.step;
  const axes = D.gridAxes(grid, step);
  const lines = linesOf(design);
  const id = state.nextId++;
  state.pending.set(id, { kind: 'map', coarse, axes, lines, purpose, band: state.band, design });
  if (!coarse && purpose === 'show') state.refinedId = id;
  worker.postMessage({ type: 'map', id, design, step, band: allBands ? -1 : state.band });
  setStatus(coarse ? 'computing (coarse)…' : 'computing…');
  return id;
}

function requestEq() {
  if (!state.ready || !state.listen) return;
  const id = state.nextId++;
  const [x, y] = state.listen;
  state.pending.set(id, { kind: 'eq', position: [x, y] });
  worker.postMessage({ type: 'eq', id, design: structuredClone(state.design), x, y });
}

// A change of the design: a coarse map now and the full one when the hand stops.
function designChanged({ done = false } = {}) {
  clearTimeout(state.refineTimer);
  if (done) {
    requestMap(false);
  } else {
    requestMap(true);
    state.refineTimer = setTimeout(() => requestMap(false), REFINE_DELAY_MS);
  }
  requestEq();
}

worker.onmessage = (event) => {
  const msg = event.data;
  if (msg.type === 'notice') { showNotice(msg.text, msg.caption, msg.fatal); return; }
  if (msg.type === 'ready') {
    state.ready = true;
    state.termsPerSecond = msg.termsPerSecond;
    state.engineVariant = msg.variant;
    setStatus('ready');
    if (!state.listen) state.listen = state.design.eq.position.slice();
    designChanged({ done: true });
    return;
  }
  const req = state.pending.get(msg.id);
  if (!req) return;
  state.pending.delete(msg.id);
  // A map request that the worker abandoned for a newer one never answers: forget older ones.
  if (msg.type === 'map') for (const id of state.pending.keys()) if (id < msg.id && state.pending.get(id).kind === 'map') state.pending.delete(id);
  if (msg.type === 'failed') { setStatus(`the ${msg.what} failed`); return; }
  if (msg.type === 'map') {
    const shown = { id: msg.id, coarse: req.coarse, axes: req.axes, levels: msg.spl, lines: msg.lines,
      lineSamples: req.lines, points: msg.points, scene: msg.scene, ms: msg.ms, engineMs: msg.engineMs, band: req.band, design: req.design };
    if (req.purpose === 'csv') { saveCsv(shown); return; }
    // A late coarse map never replaces a newer full one.
    if (state.shown && !state.shown.coarse && req.coarse && state.shown.id > msg.id) return;
    state.shown = shown;
    state.history.push({ id: msg.id, coarse: req.coarse, nx: req.axes.nx, ny: req.axes.ny, ms: msg.ms });
    if (!req.coarse) state.lastRefinedMs = msg.ms;
    draw();
    setStatus(`${req.coarse ? 'coarse' : 'full'} map: ${req.axes.nx}×${req.axes.ny} receivers in ${msg.ms.toFixed(0)} ms`
      + (state.lastRefinedMs !== null && req.coarse ? `; last full map ${state.lastRefinedMs.toFixed(0)} ms` : '')
      + ` (${state.engineVariant})`);
  } else if (msg.type === 'eq') {
    state.eq = { freqs: msg.scene.freqs, curves: msg.curves, position: req.position, scene: msg.scene, id: msg.id };
    drawEq();
  }
};

worker.onerror = (e) => showNotice(`the engine's worker failed: ${e.message}`, 'worker', true);

function setStatus(text) { $('status').textContent = text; }

// ---------------------------------------------------------------- drawing

function draw() {
  const s = state.shown;
  if (!s) return;
  const table = D.bandTable(s.design.bands);
  const nRecv = s.axes.nx * s.axes.ny;
  const levels = s.levels.subarray(0, nRecv);
  const top = scaleTop(levels);
  drawMap($('map'), {
    levels, axes: s.axes, top, range: state.range, isobarStep: state.isobars, unit: s.design.unit,
    points: s.points, lines: s.lineSamples, listen: state.listen,
    title: `${table.labels[s.band] ?? ''} ${s.design.bands.kind === 'list' ? 'band' : s.design.bands.kind}`
      + (s.coarse ? ' (coarse)' : ''),
  });
  drawChart($('lines-chart'), s.lineSamples.map((line, k) => ({
    label: line.name, colour: SERIES_COLOURS[(k + 4) % SERIES_COLOURS.length], xs: line.x, ys: Array.from(s.lines[k]),
  })), { xLabel: `x / ${s.design.unit}`, yLabel: 'level / dB' });
}

function drawEq() {
  const e = state.eq;
  if (!e) return;
  drawChart($('eq-chart'), e.curves.map((c, a) => ({
    label: state.design.array[a]?.name ?? `Array ${a + 1}`, colour: SERIES_COLOURS[a % SERIES_COLOURS.length],
    xs: Array.from(e.freqs), ys: Array.from(c),
  })), { xLabel: 'frequency / Hz', yLabel: 'EQ / dB', logX: true });
  const u = state.design.unit;
  $('eq-caption').textContent = `EQ curve at x = ${e.position[0].toFixed(2)} ${u}, y = ${e.position[1].toFixed(2)} ${u}`;
  draw();
}

$('map').addEventListener('click', (event) => {
  const s = state.shown;
  if (!s) return;
  const canvas = $('map');
  const rect = canvas.getBoundingClientRect();
  const px = (event.clientX - rect.left) * (canvas.width / rect.width);
  const py = (event.clientY - rect.top) * (canvas.height / rect.height);
  const L = mapLayout(canvas, s.axes, s.points);
  if (px < L.left || px > L.left + L.width || py < L.top || py > L.top + L.height) return;
  state.listen = L.world(px, py);
  requestEq();
  draw();
});

// ---------------------------------------------------------------- controls

// A labelled number input bound to obj[key]; with `slider`, a range input beside it.
function numberField(label, obj, key, opts = {}) {
  const wrap = document.createElement('label');
  if (label) wrap.append(label);
  const input = document.createElement('input');
  input.type = 'number';
  input.step = opts.step ?? 'any';
  if (opts.min !== undefined) input.min = opts.min;
  input.value = obj[key];
  if (opts.name) input.name = opts.name;
  let slider = null;
  const commit = (value, done) => {
    if (!Number.isFinite(value)) return;
    if (opts.integer) value = Math.round(value);
    if (opts.min !== undefined && value < opts.min) return;
    obj[key] = value;
    (opts.onChange ?? designChanged)({ done });
  };
  input.addEventListener('input', () => { commit(input.valueAsNumber, false); if (slider) slider.value = input.value; });
  input.addEventListener('change', () => commit(input.valueAsNumber, true));
  wrap.append(input);
  if (opts.slider) {
    slider = document.createElement('input');
    slider.type = 'range';
    [slider.min, slider.max] = opts.slider;
    slider.step = opts.sliderStep ?? 0.1;
    slider.value = obj[key];
    if (opts.name) slider.name = `${opts.name}-slider`;
    slider.addEventListener('input', () => { input.value = slider.value; commit(slider.valueAsNumber, false); });
    slider.addEventListener('change', () => commit(slider.valueAsNumber, true));
    wrap.append(slider);
  }
  if (opts.unit) wrap.append(opts.unit);
  return wrap;
}

function row(...children) {
  const r = document.createElement('div');
  r.className = 'row';
  r.append(...children);
  return r;
}

function button(text, onClick, title) {
  const b = document.createElement('button');
  b.textContent = text;
  b.type = 'button';
  if (title) b.title = title;
  b.onclick = onClick;
  return b;
}

function parsePairs(text) {
  const pairs = text.split(';').map((p) => p.trim()).filter(Boolean).map((p) => p.split(/[ ,]+/).map(Number));
  if (pairs.some((p) => p.length !== 2 || !p.every(Number.isFinite))) return null;
  return pairs;
}

function structureChanged() {
  try {
    state.design = D.normaliseDesign(state.design);
  } catch (e) {
    showNotice(e.message, 'design', false);
    return;
  }
  buildControls();
  designChanged({ done: true });
}

function buildControls() {
  const d = state.design;
  const u = d.unit;

  const air = $('air');
  air.replaceChildren(air.querySelector('legend'));
  const unitSel = document.createElement('select');
  unitSel.name = 'unit';
  for (const v of ['m', 'ft']) unitSel.append(new Option(v === 'm' ? 'metres' : 'feet', v, false, v === u));
  unitSel.onchange = () => {
    const factor = unitSel.value === 'ft' ? D.FEET_PER_METRE : 1 / D.FEET_PER_METRE;
    state.design = D.convertUnit(d, unitSel.value);
    if (state.listen) state.listen = state.listen.map((v) => v * factor);
    structureChanged();
  };
  const speedObj = { c: D.speedOfSound(d) };
  air.append(row(
    (() => { const l = document.createElement('label'); l.append('unit ', unitSel); return l; })(),
    numberField('speed of sound ', speedObj, 'c', { min: 1, name: 'speed', unit: ` ${u}/s`,
      onChange: (o) => { delete d.temperature_c; d.speed_of_sound = speedObj.c; designChanged(o); } }),
  ));

  const arrays = $('arrays');
  arrays.replaceChildren();
  d.array.forEach((a, ai) => {
    const card = document.createElement('fieldset');
    card.className = 'array-card';
    const legend = document.createElement('legend');
    const sw = document.createElement('span'); sw.className = 'swatch'; sw.style.background = SERIES_COLOURS[ai];
    const name = document.createElement('input'); name.type = 'text'; name.value = a.name; name.size = 10;
    name.onchange = () => { a.name = name.value; drawEq(); };
    legend.append(sw, ` Array ${ai + 1} `, name);
    card.append(legend);
    card.append(row(
      numberField('x ', a, 'x', { name: `a${ai}-x` }),
      numberField('y ', a, 'y', { name: `a${ai}-y` }),
      numberField('tilt ', a, 'tilt', { slider: [-90, 90], name: `a${ai}-tilt`, unit: '°' }),
    ));
    const table = document.createElement('table');
    table.className = 'boxes';
    table.innerHTML = `<tr><th>#</th><th>face / ${u}</th><th>splay / °</th><th>arc / °</th><th>delay / ms</th>`
      + '<th>gain / dB</th><th>on</th><th></th></tr>';
    a.box.forEach((b, bi) => {
      const tr = document.createElement('tr');
      const td = (...c) => { const cell = document.createElement('td'); cell.append(...c); tr.append(cell); return cell; };
      td(String(bi + 1));
      td(numberField('', b, 'face', { min: 0.001, name: `a${ai}-b${bi}-face` }));
      td(numberField('', b, 'splay', { slider: [-15, 15], name: `a${ai}-b${bi}-splay` })).querySelector('label').className = 'splay-cell';
      td(numberField('', b, 'arc', { min: 0, name: `a${ai}-b${bi}-arc` }));
      td(numberField('', b, 'delay_ms', { name: `a${ai}-b${bi}-delay` }));
      td(numberField('', b, 'gain_db', { name: `a${ai}-b${bi}-gain` }));
      const on = document.createElement('input'); on.type = 'checkbox'; on.checked = b.on; on.name = `a${ai}-b${bi}-on`;
      on.onchange = () => { b.on = on.checked; designChanged({ done: true }); };
      td(on);
      td(button('−', () => { if (a.box.length > 1) { a.box.splice(bi, 1); structureChanged(); } }, 'Remove this box'));
      table.append(tr);
    });
    card.append(table);
    card.append(row(
      button('+ box', () => { a.box.push({ ...(a.box[a.box.length - 1] ?? D.defaultBox()) }); structureChanged(); }),
      d.array.length > 1 ? button('remove array', () => { d.array.splice(ai, 1); structureChanged(); }) : '',
    ));
    arrays.append(card);
  });
  if (d.array.length < D.MAX_ARRAYS) {
    arrays.append(row(button('+ array', () => {
      const last = d.array[d.array.length - 1];
      d.array.push({ name: `Array ${d.array.length + 1}`, x: last.x, y: last.y - 3, tilt: last.tilt,
        box: last.box.map((b) => ({ ...b })) });
      structureChanged();
    })));
  }

  const venue = $('venue');
  venue.replaceChildren(venue.querySelector('legend'));
  const g = d.venue.grid;
  if (g) {
    const ext = { x0: g.x[0], x1: g.x[1], y0: g.y[0], y1: g.y[1] };
    const setGrid = (o) => { g.x = [ext.x0, ext.x1]; g.y = [ext.y0, ext.y1]; if (g.x[1] >= g.x[0] && g.y[1] >= g.y[0]) designChanged(o); };
    venue.append(row(
      numberField('x from ', ext, 'x0', { onChange: setGrid, name: 'grid-x0' }),
      numberField('to ', ext, 'x1', { onChange: setGrid, name: 'grid-x1' }),
      numberField('y from ', ext, 'y0', { onChange: setGrid, name: 'grid-y0' }),
      numberField('to ', ext, 'y1', { onChange: setGrid, name: 'grid-y1' }),
    ));
    const blank = document.createElement('input');
    blank.type = 'checkbox'; blank.name = 'grid-blank'; blank.checked = Boolean(g.blank_below_audience);
    blank.disabled = d.venue.audience.length === 0;
    blank.onchange = () => { g.blank_below_audience = blank.checked; designChanged({ done: true }); };
    const blankLabel = document.createElement('label');
    blankLabel.append(blank, ' blank below the audience lines');
    venue.append(row(numberField(`grid step (${u}) `, g, 'step', { min: 0.001, name: 'grid-step',
      onChange: (o) => o.done && designChanged(o) }), blankLabel));
  }
  d.venue.audience.forEach((line, li) => {
    const pts = document.createElement('input');
    pts.type = 'text'; pts.size = 34; pts.name = `line${li}-points`;
    pts.value = line.points.map((p) => `${p[0]}, ${p[1]}`).join('; ');
    pts.onchange = () => {
      const parsed = parsePairs(pts.value);
      if (!parsed || parsed.length < 2) { showNotice('an audience line needs two points or more: "x, y; x, y"', 'design'); return; }
      line.points = parsed; designChanged({ done: true });
    };
    const nm = document.createElement('input'); nm.type = 'text'; nm.size = 8; nm.value = line.name;
    nm.onchange = () => { line.name = nm.value; draw(); };
    venue.append(row(nm, pts, button('−', () => {
      d.venue.audience.splice(li, 1);
      if (!d.venue.audience.length && g) delete g.blank_below_audience;
      structureChanged();
    })));
    venue.append(row(numberField('step ', line, 'step', { min: 0.001 }), numberField('height ', line, 'height')));
  });
  venue.append(row(button('+ audience line', () => {
    const gx = g ? g.x : [1, 20];
    d.venue.audience.push({ name: `Line ${d.venue.audience.length + 1}`, points: [[gx[0], 0], [gx[1], 0]],
      step: g ? g.step : 0.25, height: 1.2 });
    structureChanged();
  })));

  const bands = $('bands');
  bands.replaceChildren(bands.querySelector('legend'));
  const kind = document.createElement('select');
  kind.name = 'band-kind';
  for (const k of ['octave', 'third-octave', 'list']) kind.append(new Option(k, k, false, k === d.bands.kind));
  kind.onchange = () => {
    if (kind.value === 'list') {
      d.bands = { kind: 'list', frequencies: Array.from(D.bandTable(d.bands).labels, (_, j) => {
        const t = D.singleBand(D.bandTable(d.bands), j); return Array.from(t.freqs); }) };
    } else if (d.bands.kind === 'list') {
      d.bands = { kind: kind.value, centres: [125, 250, 500, 1000, 2000, 4000, 8000], per_band: 5 };
    } else {
      d.bands.kind = kind.value;
      if (kind.value === 'third-octave') d.bands.centres = [100, 125, 160, 200, 250, 315, 400, 500, 630, 800, 1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000];
      else d.bands.centres = [63, 125, 250, 500, 1000, 2000, 4000, 8000];
    }
    structureChanged();
  };
  const kl = document.createElement('label'); kl.append('kind ', kind);
  if (d.bands.kind === 'list') {
    const list = document.createElement('input'); list.type = 'text'; list.size = 40; list.name = 'band-list';
    list.value = d.bands.frequencies.map((l) => l.join(' ')).join('; ');
    list.onchange = () => {
      const lists = list.value.split(';').map((s) => s.trim().split(/[ ,]+/).map(Number));
      try { D.normaliseDesign({ ...d, bands: { kind: 'list', frequencies: lists } }); } catch (e) { showNotice(e.message, 'design'); return; }
      d.bands.frequencies = lists; structureChanged();
    };
    bands.append(row(kl), row('frequencies (Hz; bands separated by ";") ', list));
  } else {
    const centres = document.createElement('input'); centres.type = 'text'; centres.size = 40; centres.name = 'band-centres';
    centres.value = d.bands.centres.join(' ');
    centres.onchange = () => {
      const c = centres.value.split(/[ ,;]+/).filter(Boolean).map(Number);
      if (!c.length || !c.every((v) => v > 0)) { showNotice('band centres: positive numbers in Hz', 'design'); return; }
      d.bands.centres = c; structureChanged();
    };
    bands.append(row(kl, numberField('frequencies per band ', d.bands, 'per_band', { min: 1, integer: true, step: 1,
      name: 'per-band', onChange: (o) => o.done && structureChanged() })), row('centres / Hz ', centres));
  }

  const view = $('view-options');
  view.replaceChildren();
  const table = D.bandTable(d.bands);
  if (state.band >= table.nBands) state.band = Math.min(3, table.nBands - 1);
  const bandSel = document.createElement('select'); bandSel.id = 'band-select';
  table.labels.forEach((label, j) => bandSel.append(new Option(label, String(j), false, j === state.band)));
  bandSel.onchange = () => { state.band = Number(bandSel.value); designChanged({ done: true }); };
  const rangeSel = document.createElement('select'); rangeSel.id = 'range-select';
  for (const r of [18, 24, 30, 40, 60]) rangeSel.append(new Option(`${r} dB`, String(r), false, r === state.range));
  rangeSel.onchange = () => { state.range = Number(rangeSel.value); draw(); };
  const isoSel = document.createElement('select'); isoSel.id = 'isobar-select';
  for (const [v, t] of [[0, 'none'], [3, '3 dB'], [6, '6 dB']]) isoSel.append(new Option(t, String(v), false, v === state.isobars));
  isoSel.onchange = () => { state.isobars = Number(isoSel.value); draw(); };
  const lab = (t, el) => { const l = document.createElement('label'); l.append(t, el); return l; };
  view.append(lab('band ', bandSel), lab('scale ', rangeSel), lab('isobars ', isoSel),
    numberField('EQ smoothing ', d.eq, 'smooth', { min: 0, integer: true, step: 1, name: 'eq-smooth', onChange: () => requestEq() }),
    numberField('EQ points ', d.eq, 'points', { min: 2, integer: true, step: 1, name: 'eq-points', onChange: (o) => o.done && requestEq() }));
}

// ---------------------------------------------------------------- files

function download(name, blob) {
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

function loadDesignText(text, name = 'design') {
  let design;
  try {
    design = D.designFromToml(text);
  } catch (e) {
    showNotice(`${name}: ${e.message}`, 'design file', false);
    return false;
  }
  state.design = design;
  state.listen = design.eq.position.slice();
  state.band = Math.min(state.band, D.bandTable(design.bands).nBands - 1);
  buildControls();
  designChanged({ done: true });
  return true;
}

$('load-file').addEventListener('change', async (event) => {
  const file = event.target.files[0];
  if (file) loadDesignText(await file.text(), file.name);
  event.target.value = '';
});

$('save-toml').onclick = () => {
  const d = structuredClone(state.design);
  if (state.listen) d.eq.position = state.listen.slice();
  download('design.toml', new Blob([D.designToToml(d)], { type: 'application/toml' }));
};

$('export-png').onclick = () => $('map').toBlob((blob) => download('spl-map.png', blob), 'image/png');

// CSV of the full grid in every band: one row per receiver, x and y in the design's unit.
$('export-csv').onclick = () => requestMap(false, { allBands: true, purpose: 'csv' });

function saveCsv(map) {
  const table = D.bandTable(map.design.bands);
  const { nx, ny } = map.axes;
  const n = nx * ny;
  const u = map.design.unit;
  // The columns of the command-line tool's grid.csv: x, y (x fastest) and one level per band,
  // nan for a blank receiver.
  const label = (l) => l.replace(/\s+/g, '').replace(/\u2013/g, '-');
  const rows = [[`x_${u}`, `y_${u}`, ...table.labels.map((l) => `L_${label(l)}_dB`)].join(',')];
  const text = (v) => (Number.isNaN(v) ? 'nan' : String(v));
  for (let i = 0; i < n; ++i) {
    const cells = [map.axes.xs[i % nx], map.axes.ys[Math.floor(i / nx)]].map(text);
    for (let j = 0; j < table.nBands; ++j) cells.push(text(map.levels[i + j * n]));
    rows.push(cells.join(','));
  }
  download('spl-map.csv', new Blob([rows.join('\n') + '\n'], { type: 'text/csv' }));
}

$('load-example').onclick = () => {
  state.design = D.exampleDesign();
  state.listen = state.design.eq.position.slice();
  buildControls();
  designChanged({ done: true });
};

// The design files of the repository's examples/ folder, when the server lists them.
fetch('examples/').then((r) => (r.ok ? r.json() : [])).then((names) => {
  const select = $('example-files');
  for (const name of names) select.append(new Option(name, name));
  select.onchange = async () => {
    if (!select.value) return;
    const response = await fetch(`examples/${encodeURIComponent(select.value)}`);
    if (response.ok) loadDesignText(await response.text(), select.value);
    else showNotice(`${select.value}: ${response.status}`, 'design file');
    select.value = '';
  };
}).catch(() => {});

// ---------------------------------------------------------------- for the end-to-end tests

const toBase64 = (typed) => {
  const bytes = new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
};

window.zelkPage = {
  // Resolves once the newest full map is on screen and no request is pending.
  idle() {
    return new Promise((resolve) => {
      const check = () => {
        const s = state.shown;
        if (state.ready && state.pending.size === 0 && s && !s.coarse && s.id === state.refinedId) resolve(s.id);
        else setTimeout(check, 20);
      };
      check();
    });
  },
  // The inputs and results of the map on screen, the binary arrays as base64.
  shownMap() {
    const s = state.shown;
    return {
      id: s.id, coarse: s.coarse, nx: s.axes.nx, ny: s.axes.ny, ms: s.ms, engineMs: s.engineMs, unit: s.design.unit, band: s.band,
      arrays: s.scene.arrays.map((a) => ({ speed: a.speed, x: a.x, y: a.y, nBoxes: a.nBoxes, records: toBase64(a.records) })),
      recv: toBase64(s.scene.recv), nBands: s.scene.nBands, nFreqs: s.scene.nFreqs, freqs: toBase64(s.scene.freqs),
      spl: toBase64(s.levels), points: s.points.map((p) => p.length / 2), lines: s.scene.lines.map(toBase64),
    };
  },
  shownEq() {
    const e = state.eq;
    if (!e) return null;
    return { id: e.id, position: e.position, smooth: e.scene.smooth, speed: e.scene.speed, freqs: toBase64(e.freqs),
      curves: e.curves.map(toBase64) };
  },
  design: () => structuredClone(state.design),
  history: () => state.history.slice(),
  // Where the world point (x, y) lies on the map, in CSS pixels from the canvas's top left.
  pixelOf(x, y) {
    const canvas = $('map');
    const L = mapLayout(canvas, state.shown.axes, state.shown.points);
    const rect = canvas.getBoundingClientRect();
    return [L.px(x) * rect.width / canvas.width, L.py(y) * rect.height / canvas.height];
  },
  status: () => $('status').textContent,
  notices: () => [...document.querySelectorAll('.notice')].map((n) => ({
    caption: n.querySelector('.caption').textContent, text: n.querySelector('.text').textContent })),
  loadDesignText,
};

buildControls();
