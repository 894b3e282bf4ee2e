// The page's wiring: its state, the notices, the design's history, the requests to the engine's
// worker and their answers, the files; the controls (controls.js), the map and charts
// (map-view.js) and the optimiser panel (optimise-panel.js) are installed on the state here.
//
// Every control is built from a field table (fields.js) and checked with the design's rules
// (rules.js) on every keystroke: a field that fails shows the message beside it and keeps its
// value out of the design, and the map, the EQ and Save wait until it is valid. Recomputing while
// a slider moves: every input sends a coarse map at once (its step chosen by the worker so that
// the map takes about COARSE_BUDGET_MS), and the full grid follows when the inputs have been
// still for REFINE_DELAY_MS or the control reports its change as done. The worker holds one
// request of each kind, so a fast hand never builds up a queue.
import * as D from './design.js';
import * as F from './fields.js';
import { useEngine } from './rules.js';
import { buildControls, followBand, sizeProblem, useControls } from './controls.js';
import { optimising, useOptimiserPanel } from './optimise-panel.js';
import { Engine } from './engine.js';
import * as H from './history.js';
import { fillReport } from './report.js';
import { DEFAULT_RANGE_DB, audienceDrawing, filePart, gridCsv, planeCsv, uniqueNames } from './presentation.js';
import { SURFACES_CHART, draw, drawEq, keepSnapshot, sayListeningLevel, shownLayout, useMapView } from './map-view.js';

const COARSE_BUDGET_MS = 40;
const REFINE_DELAY_MS = 250;

const params = new URL(location.href).searchParams;
const workerQuery = new URLSearchParams();
for (const key of ['engine', 'threads', 'relaxed']) if (params.has(key)) workerQuery.set(key, params.get(key));
// The engine's worker of the maps and the EQ; the optimiser panel starts one more for each run.
const newWorker = () => new Worker(new URL(`./worker.js?${workerQuery}`, import.meta.url), { type: 'module' });
const worker = newWorker();

// The rules take the point spacing of an array from the engine: a small single-thread instance
// of it on the page's own thread answers at once (it computes no map).
try {
  const { default: createZelk } = await import(new URL('./zelk.js', import.meta.url).href);
  const rulesEngine = await Engine.load(createZelk, null);
  useEngine(rulesEngine);
  D.useEngine(rulesEngine);
} catch (e) {
  document.getElementById('status').textContent = `the engine did not load: ${e.message ?? e}`;
  throw e;
}

const state = {
  design: D.exampleDesign(),
  revision: 1,           // counts the changes that alter the map; a map knows the revision it shows
  eqRevision: 1,         // counts every change (the listening position too); so does an EQ curve
  band: 3,               // index into the band table
  scale: { locked: false, top: 0, range: DEFAULT_RANGE_DB },  // the colour scale, the tool's; locked: top stays put
  isobars: 3,            // dB between isobars, 0 for none
  termsPerSecond: 2e7,   // the worker's rate, measured at its warm-up
  ready: false,
  engineText: '',
  nextId: 1,
  shown: null,           // the map on screen
  refinedId: 0,          // id of the newest full-grid request
  refineTimer: 0,
  pending: new Map(),    // id -> request kind and what is needed to draw its answer
  work: null,            // the long request whose progress the status shows: { id, what }
  eq: null,              // { freqs, curves, position, revision }
  lastRefinedMs: null,
  history: [],           // every map shown: { id, coarse, nx, ny, ms }
  invalid: new Map(),    // field path -> { message, label } of the fields whose text is not used
  stats: { maps: 0, dropped: 0 },  // maps the worker answered, and requests it dropped unanswered
  edits: null,           // the undo history (history.js), from the design the page opened with
  saved: null,           // the design as it was last saved or loaded: another one has unsaved changes
};
state.edits = H.newHistory(state.design);
state.saved = state.design;

const $ = (id) => document.getElementById(id);

// The form fields (controls.js) change the design through the page's history and ask for maps.
useControls({ state, changeDesign, designChanged, markStale, showNotice, draw, drawEq });
useOptimiserPanel({ state, changeDesign, showDesign, setStatus, showNotice, newWorker });
useMapView({ state, changeDesign, designChanged, markStale, waitingFor });

// ---------------------------------------------------------------- notices

const notices = new Map();
let notComputedNotice = null;  // the notice of what the page does not compute, see sayNotComputed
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
  close.setAttribute('aria-label', `Dismiss the notice: ${caption}`);
  close.onclick = () => { el.remove(); notices.delete(key); };
  el.append(cap, body, count, close);
  $('notices').append(el);
  notices.set(key, { el, count: 1 });
}

function setStatus(text) { $('status').textContent = text; }

// ---------------------------------------------------------------- the history of the design

// Every change of the design passes here: the design becomes `next` (never changed in place
// afterwards) and the history records it as a step named `label`; `group` gathers the events of
// one field into one step (history.js).
const designNames = new WeakMap();  // design -> the name of the file it came from
function changeDesign(next, label, group = null) {
  // A value typed as it was, a field committed twice: no step, the design stays the same object.
  if (next === state.design || JSON.stringify(next) === JSON.stringify(state.design)) return;
  if (!designNames.has(next) && designNames.has(state.design)) designNames.set(next, designNames.get(state.design));
  state.edits = H.record(state.edits, next, label, group);
  state.design = next;
  keepDesign();
  updateHistory();
}

// The design of the history's present on the page: every control rebuilt, the map and the EQ
// asked for.
function showDesign() {
  state.design = state.edits.present;
  buildControls();
  designChanged({ done: true });
}

const hasUnsavedChanges = () => state.design !== state.saved;

// Undo or redo: a step back or forth along the history, its label said in the status line.
function historyStep(can, labelOf, move, done) {
  if (!can(state.edits)) return;
  const label = labelOf(state.edits);
  state.edits = move(state.edits);
  keepDesign();
  showDesign();
  updateHistory();
  setStatus(`${done}: ${label}`);
}
const undoStep = () => historyStep(H.canUndo, H.undoLabel, H.undo, 'undone');
const redoStep = () => historyStep(H.canRedo, H.redoLabel, H.redo, 'redone');

function updateHistory() {
  const undo = $('undo');
  const redo = $('redo');
  undo.disabled = !H.canUndo(state.edits);
  redo.disabled = !H.canRedo(state.edits);
  undo.title = undo.disabled ? 'Nothing to undo' : `Undo ${H.undoLabel(state.edits)} (Ctrl+Z)`;
  redo.title = redo.disabled ? 'Nothing to redo' : `Redo ${H.redoLabel(state.edits)} (Ctrl+Shift+Z)`;
  document.title = `${hasUnsavedChanges() ? '• ' : ''}ZELK line-array designer`;
}

$('undo').onclick = undoStep;
$('redo').onclick = redoStep;
// Ctrl+Z and Ctrl+Shift+Z (or Ctrl+Y) anywhere on the page, also in a field: the design's
// history, not the field's text alone (a field's text is the design's value).
document.addEventListener('keydown', (event) => {
  if (!(event.ctrlKey || event.metaKey) || event.altKey) return;
  const key = event.key.toLowerCase();
  if (key === 'z' && !event.shiftKey) { event.preventDefault(); undoStep(); }
  else if ((key === 'z' && event.shiftKey) || key === 'y') { event.preventDefault(); redoStep(); }
});

// The page asks before it closes on a design with changes that were not saved.
window.addEventListener('beforeunload', (event) => {
  if (!hasUnsavedChanges()) return;
  event.preventDefault();
  event.returnValue = '';
});

// The design is kept in the browser's storage as it changes, and offered back when the page
// opens again (a reload, a closed tab): never put in place without the user's word.
const STORE_KEY = 'zelk.design';
let keepTimer = 0;
function keepDesign() { clearTimeout(keepTimer); keepTimer = setTimeout(storeDesign, 300); }
function storeDesign() {
  try {
    localStorage.setItem(STORE_KEY, JSON.stringify({ toml: D.designToToml(state.design), name: designNames.get(state.design) ?? null,
      saved: !hasUnsavedChanges(), at: new Date().toISOString() }));
  } catch (e) {
    // Storage refused (full, or switched off): said once, the page works on without it.
    if (!state.storageRefused) showNotice(`the design cannot be kept in this browser's storage: ${e.message}`, 'storage');
    state.storageRefused = true;
  }
}

function offerKept() {
  let kept;
  try { kept = JSON.parse(localStorage.getItem(STORE_KEY) ?? 'null'); } catch { kept = null; }
  if (!kept?.toml || kept.toml === D.designToToml(state.design)) return;
  const banner = $('kept');
  const when = kept.at ? new Date(kept.at).toLocaleString() : 'earlier';
  $('kept-text').textContent = `This browser kept the design you were editing (${kept.name ?? 'unnamed'}, ${when}`
    + `${kept.saved ? '' : ', with unsaved changes'}).`;
  banner.hidden = false;
  $('kept-restore').onclick = () => {
    banner.hidden = true;
    if (loadDesignText(kept.toml, kept.name ?? 'the kept design', { saved: false })) {
      if (kept.saved) state.saved = state.design;
      updateHistory();
      setStatus('the kept design is back; Undo returns to the example');
    }
  };
  $('kept-discard').onclick = () => { banner.hidden = true; };
}

// ---------------------------------------------------------------- requests

function bandTable() { return D.bandTable(state.design.bands); }

// The audience lines' samples, for drawing (the worker makes the receivers itself), and how each
// is drawn, as the tool draws it (presentation.js): a line with computed receivers below it (a
// balcony, or any line when the grid blanks nothing) as a deck `depth` deep, the floor as an edge.
function linesOf(design) {
  const drawn = audienceDrawing(design);
  return design.venue.audience.map((line, k) => ({ ...D.audienceSamples(line), name: line.name, points: line.points,
    ...drawn[k] }));
}

// What keeps the map and Save waiting: the first field whose text the design does not hold.
function waitingFor() {
  const first = state.invalid.values().next().value;
  return first ? `${first.label}: ${first.message}` : null;
}

// The worker turns the design into the library's calls and answers with the levels and the
// scene it computed them for. kind: 'coarse', 'full' or 'export'.
function requestMap(kind) {
  if (!state.ready || waitingFor()) return null;
  // A loaded file may ask for more than the page maps: it says so instead of trying.
  const big = sizeProblem(state.design, 'venue');
  if (big) { state.tooBig = big.message; markStale(); setStatus(big.message); return null; }
  state.tooBig = null;
  const design = structuredClone(state.design);
  const table = bandTable();
  if (state.band >= table.nBands) state.band = followBand(table);
  const lines = linesOf(design);
  const surfaces = D.surfaceSamples(design);
  const id = state.nextId++;
  const coarse = kind === 'coarse';
  // The A-weighted sum of all bands (the band list's last choice) is a map of every band, summed.
  const whole = ['export', 'snapshot', 'report'].includes(kind);  // every band, with their sums
  const aSum = state.aSum && !whole;
  state.pending.set(id, { kind: 'map', coarse, lines, surfaces, purpose: kind, band: state.band, aSum, design, revision: state.revision,
    name: designNames.get(state.design) });
  if (kind === 'full') state.refinedId = id;
  worker.postMessage({
    type: 'map', id, design, band: whole || aSum ? -1 : state.band, sum: aSum ? 'A' : null,
    purpose: whole ? kind : 'show',
    coarseBudgetMs: coarse && (design.venue.grid || design.venue.plane?.length) ? COARSE_BUDGET_MS : 0,
    termsPerSecond: state.termsPerSecond,
  });
  if (kind === 'export') startWork(id, 'CSV export');
  else if (kind === 'snapshot') startWork(id, 'snapshot');
  else if (kind === 'report') startWork(id, 'report');
  else if (!coarse) startWork(id, 'full map');
  return id;
}

function requestEq() {
  if (!state.ready || waitingFor()) return;
  const id = state.nextId++;
  const [x, y] = state.design.eq.position;
  state.pending.set(id, { kind: 'eq', position: [x, y], revision: state.eqRevision });
  worker.postMessage({ type: 'eq', id, design: structuredClone(state.design), x, y });
}

function startWork(id, what) {
  if (state.work && state.work.what === 'CSV export' && what !== 'CSV export') return;  // the export's progress stays shown
  state.work = { id, what };
  setStatus(`${what}: computing…`);
  $('cancel-work').classList.add('shown');
  $('cancel-work').textContent = `Cancel the ${what}`;
}

function endWork(id, text) {
  if (state.work?.id !== id) return;
  state.work = null;
  $('cancel-work').classList.remove('shown');
  if (text) setStatus(text);
}

$('cancel-work').onclick = () => {
  const work = state.work;
  if (!work) return;
  state.cancelled = work.id;
  worker.postMessage({ type: 'cancel', id: work.id });
};

// A change of the design: a coarse map now and the full one when the hand stops.
function designChanged({ done = false, eqOnly = false } = {}) {
  // Moving the listening position changes the EQ curve only: the map stays current.
  if (!eqOnly) state.revision++;
  state.eqRevision++;
  sayNotComputed();
  markStale();
  if (!eqOnly) {
    clearTimeout(state.refineTimer);
    if (done) {
      requestMap('full');
    } else {
      requestMap('coarse');
      state.refineTimer = setTimeout(() => requestMap('full'), REFINE_DELAY_MS);
    }
  }
  requestEq();
}

// Where the map stands against the design: 'current' (the full map of the design is shown),
// 'computing', or settled without one: 'waiting' (a field's text is not used yet), 'too big',
// 'failed' (the worker's notice says why), 'cancelled' by the user; 'loading' before the engine.
function mapState() {
  if (!state.ready) return 'loading';
  if (waitingFor()) return 'waiting';
  if (state.tooBig) return 'too big';
  const s = state.shown;
  const mapPending = [...state.pending.values()].some((r) => r.kind === 'map' && r.purpose === 'show');
  if (s && s.revision === state.revision && !s.coarse && !mapPending) return 'current';
  if (mapPending) return 'computing';
  if (state.failed?.revision === state.revision) return 'failed';
  if (state.cancelled && state.cancelled === state.refinedId) return 'cancelled';
  return 'computing';
}

// The map and the EQ on screen say when they no longer show the design.
function markStale() {
  const waiting = waitingFor();
  const mapOld = state.shown && state.shown.revision !== state.revision;
  const eqOld = state.eq && state.eq.revision !== state.eqRevision;
  const badge = $('map-state');
  if (waiting) badge.textContent = `Not updated: waiting for a valid value (${waiting})`;
  else if (state.tooBig) badge.textContent = `Not computed: ${state.tooBig}`;
  else if (mapOld && state.failed?.revision === state.revision) badge.textContent = 'Not computed: the map of this design failed (see the notice)';
  else if (mapOld && state.cancelled === state.refinedId) badge.textContent = 'Full map cancelled: this is not the full map of the design';
  else if (mapOld) badge.textContent = 'Out of date: the map of the changed design is being computed…';
  else if (state.shown?.coarse) badge.textContent = 'Coarse preview: the full map follows';
  else badge.textContent = '';
  badge.hidden = badge.textContent === '';
  $('map-wrap').classList.toggle('stale', Boolean(mapOld || waiting));
  $('plan-views').classList.toggle('stale', Boolean(mapOld || waiting));
  for (const caption of document.querySelectorAll('#plan-views .plan-state')) {
    caption.textContent = mapOld || waiting ? ` (${waiting ? 'out of date: waiting for a valid value' : 'out of date'})` : '';
  }
  // Every figure derived from the design says so while it no longer shows it: in the picture
  // (greyed, its caption) and in the words that screen readers read (the summary, the charts'
  // names).
  const why = waiting ? 'out of date: waiting for a valid value' : 'out of date';
  const mapStale = Boolean(mapOld || waiting);
  const eqStale = Boolean(eqOld || (waiting && state.eq));
  $('eq-state').textContent = eqStale ? ` (${why})` : '';
  $('eq-chart').classList.toggle('stale', eqStale);
  $('eq-chart').setAttribute('aria-label', `EQ curve of every array at the listening position${eqStale ? ` (${why})` : ''}`);
  $('lines-state').textContent = mapStale && state.shown ? ` (${why})` : '';
  $('lines-chart').classList.toggle('stale', mapStale);
  $('lines-chart').setAttribute('aria-label', `Level along the audience lines (the map's summary gives the figures)${mapStale ? ` (${why})` : ''}`);
  $('surfaces-state').textContent = mapStale && state.shown ? ` (${why})` : '';
  $('surfaces-chart').classList.toggle('stale', mapStale);
  $('surfaces-chart').setAttribute('aria-label', `${SURFACES_CHART}${mapStale ? ` (${why})` : ''}`);
  const summary = $('map-summary');
  const mark = waiting ? 'Out of date (waiting for a valid value): ' : 'Out of date (the map of the changed design follows): ';
  summary.textContent = state.summaryText ? `${mapStale ? mark : ''}${state.summaryText}` : '';
  summary.classList.toggle('stale', mapStale);
  $('coverage').classList.toggle('stale', mapStale);
  $('coverage-state').textContent = mapStale && state.shown ? ` (${why})` : '';
  sayListeningLevel();
  const save = $('save-toml');
  save.disabled = Boolean(waiting);
  save.title = waiting ? `Save waits for a valid value: ${waiting}` : 'Save the design as a TOML file';
  if (waiting) setStatus(`waiting for a valid value: ${waiting}`);
}

worker.onmessage = (event) => {
  const msg = event.data;
  if (msg.type === 'notice') { showNotice(msg.text, msg.caption, msg.fatal); return; }
  if (msg.type === 'ready') {
    state.ready = true;
    state.termsPerSecond = msg.termsPerSecond;
    // The relaxed-SIMD builds compute the same map within rounding: the same words.
    state.engineText = { 'zelk-threads': `WebAssembly SIMD, ${msg.threads} thread${msg.threads > 1 ? 's' : ''}`,
      'zelk-scalar': 'WebAssembly, one thread, no SIMD' }[msg.variant.replace(/-relaxed$/, '')] ?? 'WebAssembly SIMD, one thread';
    state.engineVariant = msg.variant;
    state.threads = msg.threads;
    $('engine').textContent = `Engine: ${state.engineText}${crossOriginIsolated ? ''
      : ' (all cores need a cross-origin isolated page: serve it with ./run web)'}`;
    setStatus('ready');
    designChanged({ done: true });
    return;
  }
  if (msg.type === 'load-failed') {
    setStatus(`the engine did not load: ${msg.text}`);
    return;
  }
  if (msg.type === 'progress') {
    if (state.work?.id === msg.id) setStatus(`${state.work.what}: ${Math.floor((100 * msg.done) / msg.total)} % of ${msg.total} receivers`);
    return;
  }
  const req = state.pending.get(msg.id);
  if (!req) return;
  state.pending.delete(msg.id);
  if (msg.type === 'dropped') {
    state.stats.dropped++;
    if (req.purpose === 'export') {
      endWork(msg.id, 'CSV export cancelled: nothing saved');
    } else if (state.cancelled === msg.id) {
      // Cancelled by the user: the map on screen stays, and says that it is not the full one.
      endWork(msg.id, 'full map cancelled: the map shown is not the full map of the design');
      markStale();
    } else {
      endWork(msg.id, null);  // superseded: the newer request's own status follows
    }
    return;
  }
  if (msg.type === 'failed') {
    // The worker's notice says why; the map on screen says that it is not the design's.
    if (req.kind === 'map' && req.purpose !== 'export') state.failed = { id: msg.id, revision: req.revision };
    endWork(msg.id);
    markStale();
    setStatus(`the ${msg.what} failed`);
    return;
  }
  if (msg.type === 'map') {
    state.stats.maps++;
    const axes = req.design.venue.grid ? D.gridAxes(req.design.venue.grid, msg.step) : null;
    const shown = { id: msg.id, coarse: req.coarse, axes, levels: msg.spl, lines: msg.lines, planes: msg.planes,
      lineSamples: req.lines, surfaces: msg.surfaces, surfaceSamples: req.surfaces, points: msg.points, scene: msg.scene, ms: msg.ms, engineMs: msg.engineMs, band: req.band,
      coverage: msg.coverage, sums: msg.sums, aSum: req.aSum,
      design: req.design, revision: req.revision };
    if (req.purpose === 'report') {
      const name = req.name ?? 'design.toml';
      const eq = state.eq && state.eq.revision === state.eqRevision ? state.eq : null;
      fillReport($('report-view'), { design: req.design, name, map: shown, eq, engine: state.engineText }).then((hash) => {
        state.reportHash = hash;
        endWork(msg.id, `report of ${name} ready: print it, or save it as PDF, from the report's button`);
        $('report-view').scrollIntoView();
      });
      return;
    }
    if (req.purpose === 'snapshot') {
      keepSnapshot(shown);
      endWork(msg.id, `A kept: ${req.name ?? 'the design'} as it was; tick "B − A" to map the difference`);
      return;
    }
    if (req.purpose === 'export') {
      endWork(msg.id, `CSV saved: ${saveCsv({ ...shown, planeSums: msg.planeSums })}`);
      return;
    }
    // A late coarse map never replaces a newer full one.
    if (state.shown && !state.shown.coarse && req.coarse && state.shown.id > msg.id) return;
    state.shown = shown;
    state.history.push({ id: msg.id, coarse: req.coarse, nx: axes?.nx ?? 0, ny: axes?.ny ?? 0, ms: msg.ms, at: performance.now() });
    if (!req.coarse) state.lastRefinedMs = msg.ms;
    draw();
    markStale();
    const size = axes ? `${axes.nx}×${axes.ny} receivers` : 'no grid';
    const text = `${req.coarse ? 'coarse' : 'full'} map: ${size} in ${msg.ms.toFixed(0)} ms`
      + (state.lastRefinedMs !== null && req.coarse ? `; last full map ${state.lastRefinedMs.toFixed(0)} ms` : '');
    if (state.work?.id === msg.id) endWork(msg.id, text);
    else if (!state.work && !waitingFor()) setStatus(text);
  } else if (msg.type === 'eq') {
    state.eq = { freqs: msg.scene.freqs, curves: msg.curves, position: req.position, scene: msg.scene, id: msg.id,
      revision: req.revision };
    drawEq();
    markStale();
  }
};

worker.onerror = (e) => {
  showNotice(`the engine's worker failed: ${e.message ?? 'it could not start'}`, 'worker', true);
  setStatus('the engine did not load');
};

// ---------------------------------------------------------------- the report and the snapshot

$('report').onclick = () => {
  if (waitingFor()) { setStatus(`the report waits for a valid value: ${waitingFor()}`); return; }
  if (state.work?.what === 'CSV export') { setStatus('the report waits for the CSV export to end'); return; }
  requestMap('report');
};

$('snapshot').onclick = () => {
  if (!state.design.venue.grid) { setStatus('Keep as A needs a grid: add one under Venue'); return; }
  if (waitingFor()) { setStatus(`Keep as A waits for a valid value: ${waitingFor()}`); return; }
  if (state.work?.what === 'CSV export') { setStatus('Keep as A waits for the CSV export to end'); return; }
  requestMap('snapshot');
};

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

// A design read from a file, an example or the browser's storage replaces the one on the page as
// one step of the history: Undo brings back the design it replaced, and the page says so when
// that one had changes not saved.
function loadDesignText(text, name = 'design', { saved = true } = {}) {
  let design;
  try {
    design = D.designFromToml(text);
  } catch (e) {
    showNotice(`${name}: ${e.message}`, 'design file', false);
    return false;
  }
  const unsaved = hasUnsavedChanges();
  designNames.set(design, name);
  changeDesign(design, `opening ${name}`);
  if (saved) state.saved = design;
  showDesign();
  if (unsaved) {
    showNotice(`${name} replaced a design with unsaved changes: Undo (Ctrl+Z) brings it back`, 'undo');
  }
  return true;
}

// What the design holds but the page does not compute (a polar file, sensitivities on only some
// boxes), said in one notice that follows the design as it is edited: replaced when it changes,
// gone when nothing is left out. A notice of a design no longer on the page would be stale.
function sayNotComputed() {
  const left = D.notComputed(state.design);
  const text = left.length ? `${designNames.get(state.design) ?? 'design'}: ${left.join('; ')}: kept in the design but not `
    + 'computed by the page (zelk map computes it)' : null;
  if (notComputedNotice?.text === text) return;
  if (notComputedNotice) {
    notComputedNotice.el.remove();
    notices.delete(notComputedNotice.key);
    notComputedNotice = null;
  }
  if (text) {
    showNotice(text, 'design file', false);
    const key = `design file\u0000${text}`;
    notComputedNotice = { text, key, el: notices.get(key).el };
  }
}

$('load-button').onclick = () => $('load-file').click();
$('load-file').addEventListener('change', async (event) => {
  const file = event.target.files[0];
  if (file) loadDesignText(await file.text(), file.name);
  event.target.value = '';
});

$('save-toml').onclick = () => {
  const waiting = waitingFor();
  if (waiting) { setStatus(`Save waits for a valid value: ${waiting}`); return; }
  download(saveName(), new Blob([D.designToToml(state.design)], { type: 'application/toml' }));
  state.saved = state.design;
  keepDesign();
  updateHistory();
};

// The file name Save offers: the name of the file the design came from, else design.toml.
function saveName() {
  const name = designNames.get(state.design) ?? '';
  return /\.toml$/i.test(name) ? name.split(/[\\/]/).pop() : 'design.toml';
}

$('export-png').onclick = () => $('map').toBlob((blob) => download('spl-map.png', blob), 'image/png');

// CSV of the full grid in every band (one row per receiver, x and y in the design's unit) and of
// each plane (one row per sample), as the tool's grid.csv and plane_NAME.csv.
$('export-csv').onclick = () => {
  if (!state.design.venue.grid && !state.design.venue.plane?.length) {
    setStatus('CSV export needs a grid or a plane: add one under Venue');
    return;
  }
  if (waitingFor()) { setStatus(`CSV export waits for a valid value: ${waitingFor()}`); return; }
  requestMap('export');
};

// Saves the export's tables: spl-map.csv of the grid (the tool's grid.csv), then each plane's
// plane_NAME.csv, named as the tool names it. The files' columns are the tool's (one definition:
// presentation.js), every number as the tool writes it, a blank receiver as empty cells. Returns
// what was saved, in words.
function saveCsv(map) {
  const table = D.bandTable(map.design.bands);
  const u = map.design.unit;
  const calibrated = D.calibrated(map.design);
  const said = [];
  if (map.axes) {
    const text = gridCsv(map.axes, map.levels, map.sums, u, table.labels, calibrated);
    download('spl-map.csv', new Blob([text], { type: 'text/csv' }));
    said.push(`${map.axes.nx * map.axes.ny} receivers`);
  }
  const planes = map.scene.planes ?? [];
  const names = uniqueNames(planes.map((p) => `plane_${filePart(p.name)}.csv`));
  planes.forEach((plane, k) => {
    const text = planeCsv(plane, map.planes[k], map.planeSums[k], u, table.labels, calibrated);
    download(names[k], new Blob([text], { type: 'text/csv' }));
  });
  if (planes.length) said.push(`${planes.length === 1 ? 'the plane' : `${planes.length} planes`} (${names.join(', ')})`);
  return `${said.join(' and ')} in ${table.nBands} bands`;
}

$('load-example').onclick = () => {
  loadDesignText(D.designToToml(D.exampleDesign()), 'the built-in example');
};

// The design files of the repository's examples/ folder, when the server lists them; a plain
// static server does not, and the list says where they are instead.
fetch('examples/').then((r) => (r.ok ? r.json() : Promise.reject(new Error(String(r.status))))).then((names) => {
  const select = $('example-files');
  for (const name of names) select.append(new Option(name, name));
  // Choosing in the list (the arrow keys step through it) loads nothing: the Open button does.
  const open = $('open-example');
  select.onchange = () => { open.disabled = !select.value; };
  open.onclick = async () => {
    const name = select.value;
    if (!name) return;
    const response = await fetch(`examples/${encodeURIComponent(name)}`);
    if (response.ok) loadDesignText(await response.text(), name);
    else showNotice(`${name}: ${response.status}`, 'design file');
  };
}).catch(() => {
  const select = $('example-files');
  select.options[0].textContent = 'examples: not served here';
  select.disabled = true;
  $('open-example').disabled = true;
  $('examples-note').hidden = false;
  $('examples-note').textContent = 'This server lists no examples: they are in the repository\'s examples/ folder. '
    + 'Open one with Load TOML, or serve the page with ./run web to list them here.';
});

// ---------------------------------------------------------------- for the end-to-end tests

const toBase64 = (typed) => {
  const bytes = new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
};

window.zelkPage = {
  // Resolves with the map's state once nothing is pending and the map is settled: 'current'
  // (the full map of the design on screen), or why there is none ('waiting', 'too big',
  // 'failed', 'cancelled'). It polls the page's own state, never a time.
  idle() {
    return new Promise((resolve) => {
      const check = () => {
        const now = mapState();
        if (state.pending.size === 0 && !['loading', 'computing'].includes(now)) resolve(now);
        else setTimeout(check, 20);
      };
      check();
    });
  },
  mapState,
  // The inputs and results of the map on screen, the binary arrays as base64.
  shownMap() {
    const s = state.shown;
    return {
      id: s.id, coarse: s.coarse, nx: s.axes?.nx ?? 0, ny: s.axes?.ny ?? 0, ms: s.ms, engineMs: s.engineMs, unit: s.design.unit,
      band: s.band, revision: s.revision, current: s.revision === state.revision,
      arrays: s.scene.arrays.map((a) => ({ speed: a.speed, x: a.x, y: a.y, nBoxes: a.nBoxes, records: toBase64(a.records) })),
      recv: toBase64(s.scene.recv), nBands: s.scene.nBands, nFreqs: s.scene.nFreqs, freqs: toBase64(s.scene.freqs),
      spl: toBase64(s.levels), points: s.points.map((p) => p.length / 2), lines: s.scene.lines.map(toBase64),
      surfaces: s.scene.surfaces.map(toBase64), surfaceLevels: s.surfaces.map(toBase64), lineLevels: s.lines.map(toBase64),
      solid: s.scene.model?.solid ?? [],
      floor: s.scene.model?.floor ? { y: s.scene.model.floor.y, reflection: [...s.scene.model.floor.reflection] } : null,
    };
  },
  shownEq() {
    const e = state.eq;
    if (!e) return null;
    return { id: e.id, position: e.position, smooth: e.scene.smooth, speed: e.scene.speed, freqs: toBase64(e.freqs),
      curves: e.curves.map(toBase64), current: e.revision === state.eqRevision };
  },
  // The plan views on screen: per plane its name, samples (base64 of float32 x, y, z) and levels
  // (base64 of the doubles of the band shown), the scale's top, and whether it is current.
  shownPlanes() {
    const s = state.shown;
    if (!s) return null;
    return (s.planes ?? []).map((levels, k) => ({ name: s.scene.planes[k].name, recv: toBase64(s.scene.planes[k].recv),
      levels: toBase64(levels), nFreqs: s.scene.nFreqs, freqs: toBase64(s.scene.freqs), coarse: s.coarse,
      current: s.revision === state.revision, shown: document.querySelectorAll('#plan-views canvas').length }));
  },
  design: () => structuredClone(state.design),
  // The difference B - A drawn (base64 of its doubles), or null; the snapshot's design.
  difference: () => (state.difference ? toBase64(state.difference) : null),
  snapshotDesign: () => (state.snapshot ? structuredClone(state.snapshot.design) : null),
  reportHash: () => state.reportHash ?? null,
  loadDesign: (text) => loadDesignText(text, 'test'),
  optimising,
  lastOptimisation: () => (state.lastOptimisation ? structuredClone(state.lastOptimisation) : null),
  history: () => state.history.slice(),
  engine: () => ({ variant: state.engineVariant, threads: state.threads, text: state.engineText }),
  invalid: () => [...state.invalid.entries()].map(([path, v]) => ({ path, ...v })),
  stats: () => ({ ...state.stats }),
  scale: () => ({ ...state.scale }),
  // Where the world point (x, y) lies on the map, in CSS pixels from the canvas's top left.
  pixelOf(x, y) {
    const L = shownLayout();
    return [L.px(x), L.py(y)];
  },
  // The map's plot (the world shown, without axes and colour bar), CSS pixels.
  mapPlot() {
    const L = shownLayout();
    return { width: L.width, height: L.height };
  },
  status: () => $('status').textContent,
  notices: () => [...document.querySelectorAll('.notice')].map((n) => ({
    caption: n.querySelector('.caption').textContent, text: n.querySelector('.text').textContent })),
  loadDesignText,
  // The page's verdict on a design file: 'valid' or the one-line message.
  check(text) {
    try { D.designFromToml(text); return 'valid'; } catch (e) { return e.message; }
  },
  now: () => performance.now(),
};

buildControls();
updateHistory();
offerKept();
