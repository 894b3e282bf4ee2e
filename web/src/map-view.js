// The page's map and charts: the map of the band shown (or B - A against the snapshot), its
// text alternative, the coverage table, the level along the audience lines and the EQ curves;
// the readout under the cursor and the listening position, moved by a click on the map or by
// the arrow keys. The page (main.js) installs its state and the hooks the view calls once, with
// useMapView, before anything is drawn.
import * as D from './design.js';
import * as F from './fields.js';
import * as H from './history.js';
import { A_SUM, fieldInput } from './controls.js';
import { defaultName, designDefault } from './rules.js';
import { drawMap, drawChart, drawEmpty, drawPlan, scaleTop, SERIES_COLOURS, mapLayout } from './render.js';
import { BLANK_COLOUR, NOT_COMPUTED, differenceColourAt, differenceHalfRange } from './presentation.js';

const $ = (id) => document.getElementById(id);
const mapCanvas = $('map');

// The page's state and what the view calls on it: changeDesign(next, label, group) records a
// step of the history, designChanged({ eqOnly }) asks for the EQ (and the map), markStale() says
// what no longer shows the design, waitingFor() names the field whose text is not used yet.
let state = null;
let changeDesign = null;
let designChanged = null;
let markStale = null;
let waitingFor = null;
export function useMapView(page) {
  ({ state, changeDesign, designChanged, markStale, waitingFor } = page);
  mapCanvas.addEventListener('click', (event) => {
    const at = worldAt(event);
    if (at) moveListener(at[0], at[1], 'click');
  });
  // The readout under the cursor: the position and the level of the nearest receiver.
  mapCanvas.addEventListener('mousemove', (event) => {
    const at = worldAt(event);
    $('readout').textContent = at && state.shown?.axes ? levelText(state.shown, at, state.difference) : '';
  });
  mapCanvas.addEventListener('mouseleave', () => { $('readout').textContent = ''; });
  // The keyboard moves the listening position: arrows by one grid step, with Shift by ten.
  mapCanvas.addEventListener('keydown', (event) => {
    const moves = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, 1], ArrowDown: [0, -1] };
    const m = moves[event.key];
    if (!m) return;
    event.preventDefault();
    const step = (state.design.venue.grid?.step ?? designDefault('sample_step')) * (event.shiftKey ? 10 : 1);
    const [x, y] = state.design.eq.position;
    moveListener(x + m[0] * step, y + m[1] * step, 'key');
  });
  mapCanvas.addEventListener('blur', () => { state.edits = H.seal(state.edits); });
  new ResizeObserver(() => { draw(); drawEq(); }).observe($('map-wrap'));
}

function scaleOf(levels) {
  // The tool's rule, on the band shown; with isobars the top is a multiple of their step.
  if (!state.scale.locked) state.scale.top = scaleTop(levels, state.isobars);
  return { top: state.scale.top, range: state.scale.range };
}

export function draw() {
  const s = state.shown;
  if (!s) return;
  const canvas = $('map');
  const table = D.bandTable(s.design.bands);
  const title = (s.aSum ? 'all bands, A-weighted' : `${table.labels[s.band] ?? ''} ${s.design.bands.kind === 'list' ? 'band' : s.design.bands.kind}`)
    + (s.coarse ? ' (coarse)' : '');
  const common = { unit: s.design.unit, points: s.points, lines: s.lineSamples, listen: state.design.eq.position, title,
    surfaces: (state.design.venue.surface ?? []).map((surface) => surface.points),
    frame: s.design.venue.grid, spl: D.calibrated(s.design) };
  const planes = s.planes ?? [];
  if (!s.axes) {
    drawEmpty(canvas, { ...common, note: 'No grid in this design: the audience lines only. Add a grid under Venue.' });
    if (planes.length) {
      const scale = scaleOf(joined(new Float64Array(0), planes));
      if (!state.scale.locked) $('scale-top').value = String(scale.top);
      drawPlans(s, table, scale);
    } else {
      drawPlans(s, table, null);
    }
    state.summaryText = summaryText(s, table);
    drawLines(s);
    drawSurfaces(s);
    drawCoverage(s);
    markStale();
    return;
  }
  const nRecv = s.axes.nx * s.axes.ny;
  const levels = s.levels.subarray(0, nRecv);
  // The section and the plan views share one scale, over the levels of both (the tool's one
  // scale of a run); a design without planes: the section's own.
  const scale = scaleOf(planes.length ? joined(levels, planes) : levels);
  drawPlans(s, table, scale);
  const difference = state.showDifference ? differenceOf(s, table) : null;
  $('difference-note').textContent = difference?.note ?? '';
  state.difference = difference?.diff ?? null;
  if (state.difference) {
    // B - A on its own scale, centred on 0 (the tool's zelk compare).
    const half = differenceHalfRange(state.difference);
    drawMap(canvas, { ...common, levels: state.difference, axes: s.axes, top: half, range: 2 * half, isobarStep: 0,
      colourAt: differenceColourAt, barLabel: 'B − A / dB', title: `B − A: ${bandName(s, table)}` });
  } else {
    const { top, range } = scale;
    if (!state.scale.locked) $('scale-top').value = String(top);
    drawMap(canvas, { ...common, levels, axes: s.axes, top, range, isobarStep: state.isobars });
  }
  state.summaryText = summaryText(s, table) + (state.difference ? ` ${differenceSummary(state.difference)}` : '');
  drawLines(s);
  drawSurfaces(s);
  drawCoverage(s);
  markStale();
}

// The levels of the section and of every plane in one array, for their one scale.
function joined(levels, planes) {
  const all = new Float64Array(levels.length + planes.reduce((n, l) => n + l.length, 0));
  all.set(levels);
  let at = levels.length;
  for (const l of planes) { all.set(l, at); at += l.length; }
  return all;
}

// The plan views: each plane seen from above, mapped in three dimensions, on the section's scale
// ({ top, range }); none for a design without planes.
function drawPlans(s, table, scale) {
  const holder = $('plan-views');
  const planes = s.planes ?? [];
  holder.hidden = planes.length === 0;
  if (!planes.length) { holder.replaceChildren(); return; }
  const scene = s.scene.planes;
  const band = bandName(s, table);
  if (holder.children.length !== planes.length) {
    holder.replaceChildren(...planes.map((_, k) => {
      const figure = document.createElement('figure');
      const caption = document.createElement('figcaption');
      const name = document.createElement('span');
      const stale = document.createElement('span');
      stale.className = 'plan-state';
      // The key of the blank cells, as the tool's legend words it.
      const key = document.createElement('span');
      key.className = 'plan-key';
      const sw = document.createElement('span'); sw.className = 'swatch'; sw.style.background = BLANK_COLOUR;
      key.append(sw, document.createElement('span'));
      caption.append(name, stale, key);
      const canvas = document.createElement('canvas');
      canvas.className = 'plan';
      canvas.setAttribute('role', 'img');
      canvas.dataset.plane = String(k + 1);
      const readout = document.createElement('p');
      readout.className = 'readout';
      canvas.addEventListener('mousemove', (event) => { readout.textContent = planReadout(canvas, event); });
      canvas.addEventListener('mouseleave', () => { readout.textContent = ''; });
      figure.append(caption, canvas, readout);
      return figure;
    }));
  }
  const arrays = s.design.array.map((a, i) => ({ name: a.name ?? defaultName('array', i + 1), x: a.x,
    z: a.z ?? designDefault('array', 'z'), azimuth: a.azimuth ?? designDefault('array', 'azimuth') }));
  const u = s.design.unit;
  planes.forEach((levels, k) => {
    const figure = holder.children[k];
    const plane = scene[k];
    const title = `${plane.name} from above, ${band}${s.coarse ? ' (coarse)' : ''}`;
    figure.querySelector('figcaption span').textContent = title;
    figure.querySelector('.plan-key span:last-child').textContent = ` ${NOT_COMPUTED[plane.outside ? 'plane_or_venue' : 'plane']}`;
    const canvas = figure.querySelector('canvas');
    const figures = planeFigures(levels, plane);
    canvas.setAttribute('aria-label', `Plan view of ${plane.name} (x along the room, z across, ${u}): ${figures}`);
    canvas.view = { plane, levels, unit: u, spl: D.calibrated(s.design) };
    canvas.layout = drawPlan(canvas, { plane, levels, top: scale.top, range: scale.range, isobarStep: state.isobars, unit: u,
      arrays, title, spl: D.calibrated(s.design) });
  });
}

// A plane's levels in words: the mean, lowest and highest of its samples above the floor, and
// how many of its samples are outside the venue (blank, not computed, as in the tool's legend).
function planeFigures(levels, plane) {
  const n = plane.recv.length / 3;
  const blank = plane.outside ? plane.outside.reduce((k, v) => k + v, 0) : 0;
  const said = blank ? `; ${blank} of its ${n} samples ${NOT_COMPUTED.venue}, in grey` : '';
  const v = Array.from(levels).filter((x) => Number.isFinite(x) && x > -600);
  if (!v.length) return `no level above the engine's floor${said}`;
  const mean = v.reduce((a, b) => a + b, 0) / v.length;
  return `${v.length} samples, mean ${mean.toFixed(1)} dB, ${Math.min(...v).toFixed(1)} to ${Math.max(...v).toFixed(1)} dB${said}`;
}

// "x = 12 m, z = -3 m: 87.3 dB" under the cursor on a plan view: the level of the plan cell there.
function planReadout(canvas, event) {
  const L = canvas.layout;
  const view = canvas.view;
  if (!L || !view) return '';
  const rect = canvas.getBoundingClientRect();
  const [x, z] = L.world(event.clientX - rect.left, event.clientY - rect.top);
  const g = view.plane.grid;
  const q = Math.round((x - g.xs[0]) / g.step);
  const r = Math.round((z - g.zs[0]) / g.step);
  const where = `x = ${F.shown(x, 'length', view.unit)} ${view.unit}, z = ${F.shown(z, 'length', view.unit)} ${view.unit}`;
  if (q < 0 || r < 0 || q >= g.nx || r >= g.nz || !view.plane.inside[q + r * g.nx]) return `${where}: ${NOT_COMPUTED.plane}`;
  let k = 0;
  for (let i = 0; i < q + r * g.nx; ++i) k += view.plane.inside[i];
  if (view.plane.outside?.[k]) return `${where}: ${NOT_COMPUTED.venue}`;
  const v = view.levels[k];
  return `${where}: ${Number.isFinite(v) && v > -600 ? `${v.toFixed(1)} ${view.spl ? 'dB SPL' : 'dB'}` : 'blank'}`;
}

// The chart of the levels along the surfaces: what reaches a wall, the ceiling, a balcony front,
// sampled 1 mm off each on its room side (the tool's surface_NAME.png, one chart for all here).
export const SURFACES_CHART = 'Level along the surfaces, 1 mm off each on its room side';

function drawSurfaces(s) {
  const samples = s.surfaceSamples ?? [];
  $('surfaces-figure').hidden = samples.length === 0;
  if (!samples.length) return;
  drawChart($('surfaces-chart'), samples.map((surface, k) => ({
    label: surface.name, colour: SERIES_COLOURS[k % SERIES_COLOURS.length], xs: surface.s, ys: Array.from(s.surfaces[k]),
  })), { xLabel: `distance along the surface / ${s.design.unit}`,
    yLabel: D.calibrated(s.design) ? 'level / dB SPL' : 'level / dB' });
}

function drawLines(s) {
  drawChart($('lines-chart'), s.lineSamples.map((line, k) => ({
    label: line.name, colour: SERIES_COLOURS[(k + 4) % SERIES_COLOURS.length], xs: line.x, ys: Array.from(s.lines[k]),
  })), { xLabel: `x / ${s.design.unit}`,
    // Short enough for a narrow chart: the reference is stated beside the map and in its summary.
    yLabel: D.calibrated(s.design) ? 'level / dB SPL' : 'level / dB' });
}

// ---------------------------------------------------------------- the snapshot (A) and B - A

// The snapshot: the design as it was when it was kept, with its full map in every band and the
// A-weighted sum, so that the difference of any band shown can be drawn at once.
export function keepSnapshot(map) {
  state.snapshot = { design: map.design, axes: map.axes, levels: map.levels, sums: map.sums,
    labels: D.bandTable(map.design.bands).labels };
  $('show-difference').disabled = false;
  draw();
}

// B - A of the map shown (B: the design on the page), or a note of why there is none.
function differenceOf(s, table) {
  const a = state.snapshot;
  if (!a) return { note: 'No snapshot: Keep as A first.' };
  if (s.coarse) return { note: 'B − A follows with the full map.' };
  const same = a.axes.nx === s.axes.nx && a.axes.ny === s.axes.ny && a.axes.step === s.axes.step
    && a.axes.xs[0] === s.axes.xs[0] && a.axes.ys[0] === s.axes.ys[0];
  if (!same) return { note: 'No B − A: the grid differs from the snapshot\'s (keep this design as A to compare on this grid).' };
  const n = s.axes.nx * s.axes.ny;
  let levels;
  if (s.aSum) levels = a.sums[1];
  else {
    const j = a.labels.indexOf(table.labels[s.band]);
    if (j < 0) return { note: `No B − A: the snapshot has no ${table.labels[s.band]} band.` };
    levels = a.levels.subarray(j * n, (j + 1) * n);
  }
  const diff = new Float64Array(n);
  for (let i = 0; i < n; ++i) diff[i] = s.levels[i] - levels[i];
  return { diff };
}

function differenceSummary(diff) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of diff) if (Number.isFinite(v)) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  const sign = (v) => `${v >= 0 ? '+' : '−'}${Math.abs(v).toFixed(1)}`;
  return Number.isFinite(lo) ? `The map shows B − A (this design minus the snapshot A): ${sign(lo)} to ${sign(hi)} dB.`
    : 'The map shows B − A: no receiver computed in both.';
}

// The name of what a map shows: its band, or all bands A-weighted.
const bandName = (s, table) => (s.aSum ? A_SUM : `${table.labels[s.band] ?? ''}`);

// The text alternative of the map: the levels along each audience line.
function summaryText(s, table) {
  const band = bandName(s, table);
  const figures = s.coverage?.bands[0] ?? [];
  const parts = [...s.lineSamples.map((line, k) => lineSummary(line.name, figures[k])),
    ...(s.scene.planes ?? []).map((p, k) => lineSummary(`${p.name} (plane)`, figures[s.lineSamples.length + k]))];
  // The receivers outside the venue are not computed (NaN): said, as the tool's legend says it.
  const outside = s.axes && s.levels ? s.levels.reduce((k, v) => k + (Number.isNaN(v) ? 1 : 0), 0) : 0;
  const grid = s.axes ? `${s.axes.nx}×${s.axes.ny} receivers every ${F.shown(s.axes.step, 'length', s.design.unit)} ${s.design.unit}`
    + (outside ? `, ${outside} of them ${NOT_COMPUTED.venue}, in grey` : '') : 'no grid';
  // The section has every array in its one plane, as the tool's section maps.
  const placed = s.design.array.some((a) => ['z', 'azimuth', 'horizontal'].some((key) => (a[key] ?? designDefault('array', key))
    !== designDefault('array', key)));
  const where = (s.scene.planes ?? []).length ? 'the plan views' : 'the plan views of [[venue.plane]] areas (none here)';
  return `Map of the ${band} band (${grid}${s.coarse ? ', coarse preview' : ''}). `
    + (parts.length ? parts.join(' ') : 'No audience line.')
    + (placed ? ` The section puts every array in its one plane: z, azimuth and horizontal count in ${where}.` : '')
    + (D.calibrated(s.design) ? ' Levels in dB SPL re 20 µPa.' : ' Levels in dB relative to an amplitude of 1.');
}

// One audience line's figures in words: those of the tool's coverage table (the spread is the
// 90th minus the 10th percentile, as the tool's).
function lineSummary(name, f) {
  if (!f || !Number.isFinite(f.mean)) return `${name}: no level.`;
  return `${name}: mean ${f.mean.toFixed(1)} dB, spread (P90 − P10) ${f.spread.toFixed(2)} dB, `
    + `${f.min.toFixed(1)} to ${f.max.toFixed(1)} dB.`;
}

// The coverage table of the band shown: the columns of the tool's coverage table, a row per
// audience line and the weighted row "all".
function drawCoverage(s) {
  const table = $('coverage');
  const body = table.tBodies[0];
  const figures = s.coverage?.bands[0] ?? [];
  const names = [...s.lineSamples.map((line) => line.name), ...(s.scene.planes ?? []).map((p) => p.name)];
  const rows = figures.map((f, k) => [names[k], f]);
  if (s.coverage && rows.length) rows.push(['all', s.coverage.overall]);
  const n = (v, d) => (Number.isFinite(v) ? v.toFixed(d) : '–');
  body.replaceChildren(...rows.map(([name, f]) => {
    const tr = document.createElement('tr');
    for (const text of [name, n(f.mean, 1), n(f.std, 2), n(f.spread, 2), n(f.min, 1), n(f.max, 1), n(f.slope, 2)]) {
      const td = document.createElement('td'); td.textContent = text; tr.append(td);
    }
    return tr;
  }));
  table.hidden = rows.length === 0;
  const lines = s.lineSamples.length > 0;
  const planes = (s.scene.planes ?? []).length > 0;
  $('coverage-what').textContent = planes ? (lines ? 'audience lines and planes' : 'planes') : 'audience lines';
  $('coverage-band').textContent = bandName(s, D.bandTable(s.design.bands));
}

export function drawEq() {
  const e = state.eq;
  if (!e) return;
  drawChart($('eq-chart'), e.curves.map((c, a) => ({
    label: state.design.array[a]?.name ?? defaultName('array', a + 1), colour: SERIES_COLOURS[a % SERIES_COLOURS.length],
    xs: Array.from(e.freqs), ys: Array.from(c),
  })), { xLabel: 'frequency / Hz', yLabel: 'EQ / dB', logX: true });
  const u = state.design.unit;
  $('eq-caption').textContent = `EQ curve at x = ${e.position[0].toFixed(2)} ${u}, y = ${e.position[1].toFixed(2)} ${u}`
    + ` (${e.scene.model ?? 'free-field omni points'})`;
  draw();
}

function moveListener(x, y, how) {
  const next = { ...state.design, eq: { ...state.design.eq, position: [x, y] } };
  // The keyboard's moves gather into one step until the map loses the focus; a click is one.
  changeDesign(next, 'the listening position', how === 'key' ? 'listen-key' : null);
  for (const [k, v] of [[1, x], [2, y]]) {
    const f = fieldInput(`eq.position[${k}]`);
    if (f) f.input.value = F.shown(v, 'length', state.design.unit);
  }
  draw();
  designChanged({ eqOnly: true });
  sayListeningLevel();
}

// The layout of the map on screen (mapLayout): where its world points lie on the canvas.
export function shownLayout() {
  const s = state.shown;
  return mapLayout(mapCanvas, s.axes, s.points, s.lineSamples);
}

function worldAt(event) {
  const s = state.shown;
  if (!s) return null;
  const rect = mapCanvas.getBoundingClientRect();
  const px = event.clientX - rect.left;
  const py = event.clientY - rect.top;
  const L = shownLayout();
  if (px < L.left || px > L.left + L.width || py < L.top || py > L.top + L.height) return null;
  return L.world(px, py);
}

// "x = 20 m, y = 2.7 m: 87.3 dB": a point and the level of the map's nearest receiver there.
function levelText(s, [x, y], difference = null) {
  const u = s.design.unit;
  const where = `x = ${F.shown(x, 'length', u)} ${u}, y = ${F.shown(y, 'length', u)} ${u}`;
  if (!s.axes) return `${where}: no grid, no level`;
  const { nx, ny, xs, ys, step } = s.axes;
  const i = Math.min(nx - 1, Math.max(0, Math.round((x - xs[0]) / step)));
  const j = Math.min(ny - 1, Math.max(0, Math.round((y - ys[0]) / step)));
  if (difference) {
    const d = difference[i + j * nx];
    return `${where}: ${Number.isFinite(d) ? `B − A ${d >= 0 ? '+' : '−'}${Math.abs(d).toFixed(1)} dB` : 'blank'}`;
  }
  const v = s.levels[i + j * nx];
  if (Number.isNaN(v)) return `${where}: ${NOT_COMPUTED.venue}`;
  return `${where}: ${Number.isFinite(v) && v > -600 ? `${v.toFixed(1)} ${D.calibrated(s.design) ? 'dB SPL' : 'dB'}` : 'blank'}`;
}

// The level at the listening position, shown and announced (a polite live region) however the
// position moved (a click, the keyboard, its fields, an undo), and marked while it is out of date.
export function sayListeningLevel() {
  const s = state.shown;
  const el = $('listen-level');
  let text;
  if (!s) text = '';
  else if (s.revision !== state.revision || waitingFor()) text = `Listening position: level out of date (the map is not current)`;
  else if (s.coarse) return;  // the full map follows at once: announced then
  else text = `Listening position ${levelText(s, state.design.eq.position)} (${bandName(s, D.bandTable(s.design.bands))})`;
  if (el.textContent !== text) el.textContent = text;
}
