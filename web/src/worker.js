// The engine's worker: the only place where the WebAssembly module runs, so the page's main
// thread never waits for a map.
//
// Nothing queues up. The worker holds at most one map request and one EQ request besides an
// export: a newer request of a kind replaces the one waiting, and a map being computed is
// abandoned at its next slice of receivers when a newer map arrives (the page is told, so that
// it forgets the abandoned one). An export (the full grid in every band, for CSV) runs in the
// gaps between the live requests, reports its progress and can be cancelled. A slice stores the
// arrays of its own job again when another job used the registers meanwhile.
import * as D from './design.js';
import { Engine, hasRelaxedSimd } from './engine.js';
import { libraryMessage } from './messages.js';
import { BOX, BOX_RECORD_SIZE } from './records.js';
import { designDefault, useEngine } from './rules.js';

const params = new URL(self.location.href).searchParams;

// Which build of the module runs: the threaded one where the page is cross-origin isolated
// (shared memory is allowed there only), the single-thread SIMD one otherwise; ?engine= chooses.
// Both SIMD builds come in a relaxed-SIMD form, taken where the browser has relaxed SIMD (a
// browser without it could not instantiate it) unless ?relaxed=0 declines it.
function chooseVariant() {
  const asked = params.get('engine');
  const isolated = Boolean(self.crossOriginIsolated) && typeof SharedArrayBuffer === 'function';
  if (asked === 'scalar') return { file: 'zelk-scalar', threads: 1 };
  const relaxed = params.get('relaxed') !== '0' && hasRelaxedSimd() ? '-relaxed' : '';
  if (asked === 'simd' || !isolated) return { file: `zelk${relaxed}`, threads: 1 };
  const asking = Number(params.get('threads'));
  const cores = Math.max(1, Math.min(16, navigator.hardwareConcurrency || 1));
  return { file: `zelk-threads${relaxed}`, threads: Number.isInteger(asking) && asking > 0 ? Math.min(asking, 16) : cores };
}
const variant = chooseVariant();

let engine = null;
let current = null;    // the job whose arrays are in the registers: { arrays } or null
let storing = null;    // while storeArrays runs: { messages } raised meanwhile
const slots = { map: null, eq: null, export: null };
let running = false;
let pendingOptimise = null;  // an optimisation asked for before the engine loaded

function post(text, caption, fatal) {
  self.postMessage({ type: 'notice', text, caption, fatal: Boolean(fatal) });
}

// The library's messages. One raised while an array is stored waits until that array is in its
// register, and is then put in the words of the design it concerns (the register's points say
// what happened); the others go to the page as they come.
function notice(text, caption, fatal) {
  if (storing && !fatal) { storing.messages.push({ text, caption }); return; }
  const plain = libraryMessage(text, caption);
  post(plain.text, plain.caption, fatal);
}

function flushStored(index, job) {
  const messages = storing.messages;
  storing.messages = [];
  for (const m of messages) {
    const plain = libraryMessage(m.text, m.caption, { arrayIndex: index, design: job.design, engine });
    post(plain.text, plain.caption, false);
  }
}

async function start() {
  // A computed URL: the bundler leaves the module's own files where the build put them.
  const url = new URL(`./${variant.file}.js`, import.meta.url).href;
  const { default: createZelk } = await import(url);
  engine = await Engine.load(createZelk, notice, { threads: variant.threads });
  // Powers and distances of the design in the C library's arithmetic, as the native tool has them.
  D.useEngine(engine);
  useEngine(engine);
  // Warm-up: one small map and one EQ curve, so that the first real request does not pay for
  // compiling the hot paths. Its rate (terms per second) sizes the coarse maps of the page.
  const speed = engine.speedOfSound(0, null);  // m/s of a file without speed or temperature
  const records = new Uint8Array(BOX_RECORD_SIZE);
  const view = new DataView(records.buffer);
  view.setFloat64(BOX.faceLength, 1.0, true);  // m
  view.setFloat64(BOX.weight, 1.0, true);
  records[BOX.active] = 1;
  engine.storeArrays([{ speed, x: 0, y: 0, nBoxes: 1, records }]);
  const recv = new Float32Array(2 * 256);
  for (let i = 0; i < 256; ++i) { recv[2 * i] = 1 + (i % 16); recv[2 * i + 1] = -(i >> 4); }
  const freqs = Float64Array.from([500, 1000, 2000, 4000]);
  // The browser first runs the module's code as compiled quickly and replaces it with optimised
  // code once it has run for a while; a single long call keeps the quick code to its end. So the
  // warm-up repeats short maps until their time settles (at most half a second).
  let ms = Infinity;
  const warmUpEnd = performance.now() + 500;
  for (let round = 0; round < 40 && performance.now() < warmUpEnd; ++round) {
    const t0 = performance.now();
    engine.contour(recv, 1, 4, freqs);
    ms = Math.min(ms, performance.now() - t0);
  }
  const points = engine.points(1).length / 2;
  engine.stackEq(1, freqs, 1, speed, 10, 0);
  const termsPerSecond = (256 * points * 4) / Math.max(ms, 0.01) * 1000;
  self.postMessage({ type: 'ready', variant: variant.file, threads: variant.threads, termsPerSecond });
}

// Receivers per call of X_CONTOUR_SPL: small enough that a superseded map stops soon, large
// enough that every thread of the threaded module gets a share worth starting it for.
const SLICE_RECEIVERS = 512 * variant.threads;
const PROGRESS_EVERY_MS = 150;

// Yields to the event loop, so that newer requests are seen. A message to itself rather than a
// timer: browsers hold nested zero timers back by 4 ms each.
const channel = new MessageChannel();
const waiting = [];
channel.port1.onmessage = () => waiting.shift()?.();
const yieldNow = () => new Promise((resolve) => { waiting.push(resolve); channel.port2.postMessage(0); });

function storeFor(job) {
  if (current === job) return;
  current = null;
  storing = { messages: [] };
  try {
    engine.storeArrays(job.arrays, (index) => flushStored(index, job));
  } finally {
    storing = null;
  }
  current = job;
}

// Turns a map request into a job: its scene, its output and a cursor over the receivers.
function mapJob(req) {
  const arrays = D.arrayCalls(req.design);
  const job = { req, design: req.design, arrays, t0: performance.now(), engineMs: 0, lastProgress: 0 };
  storeFor(job);
  job.points = arrays.map((_, i) => engine.points(i + 1));
  // A coarse map: the full step times a whole factor chosen so that the map costs about the
  // page's budget at the rate the worker measured, from the points the engine really stored.
  // A design without a grid: the audience lines only.
  let step = req.design.venue.grid?.step ?? 0;
  if (req.coarseBudgetMs && req.design.venue.grid) {
    const nPoints = job.points.reduce((n, xy) => n + xy.length / 2, 0);
    const table = D.bandTable(req.design.bands);
    // A map of every band (the A-weighted sum) costs every band's frequencies.
    step = D.coarseStep(req.design.venue.grid, nPoints, req.band < 0 ? table.nFreqs * table.nBands : table.nFreqs,
      req.termsPerSecond * req.coarseBudgetMs / 1000);
  }
  // A coarse map of planes without a grid: their step times a whole factor, so that their samples
  // cost about the budget too.
  let planeFactor = null;
  if (req.coarseBudgetMs && !req.design.venue.grid && req.design.venue.plane?.length) {
    const nPoints = job.points.reduce((n, xy) => n + xy.length / 2, 0);
    const table = D.bandTable(req.design.bands);
    const terms = D.receiverCount(req.design) * nPoints * (req.band < 0 ? table.nFreqs * table.nBands : table.nFreqs);
    planeFactor = Math.max(1, Math.ceil(Math.sqrt(terms / (req.termsPerSecond * req.coarseBudgetMs / 1000))));
  }
  job.scene = D.mapScene(req.design, step, req.band, planeFactor);
  job.nRecv = job.scene.recv.length / 2;
  job.spl = new Float64Array(job.nRecv * job.scene.nBands);
  job.next = 0;
  // The planes' samples after the grid's, in three dimensions (the plan view), sliced as the grid.
  const planes = job.scene.planes;
  job.planeCounts = planes.map((p) => p.recv.length / 3);
  job.nPlane = job.planeCounts.reduce((n, k) => n + k, 0);
  job.planeRecv = new Float32Array(3 * job.nPlane);
  let at = 0;
  for (const p of planes) { job.planeRecv.set(p.recv, at); at += p.recv.length; }
  job.planeSpl = new Float64Array(job.nPlane * job.scene.nBands);
  job.planeNext = 0;
  return job;
}

// The next slice of the planes' samples (ZELK_CONTOUR_SPL_3D).
function planeSlice(job) {
  const { scene } = job;
  const first = job.planeNext;
  const end = Math.min(job.nPlane, first + SLICE_RECEIVERS);
  const part = engine.contour3d(scene.map3d, job.planeRecv.subarray(3 * first, 3 * end), scene.nBands, scene.nFreqs,
    scene.freqs);
  const n = end - first;
  for (let j = 0; j < scene.nBands; ++j) job.planeSpl.set(part.subarray(j * n, (j + 1) * n), first + j * job.nPlane);
  job.planeNext = end;
}

// Each plane's levels ((samples, bands), sample fastest) out of the planes' slices.
function planeLevels(job, nBands) {
  let first = 0;
  return job.planeCounts.map((n) => {
    const levels = new Float64Array(n * nBands);
    for (let j = 0; j < nBands; ++j) levels.set(job.planeSpl.subarray(first + j * job.nPlane, first + n + j * job.nPlane), j * n);
    first += n;
    return levels;
  });
}

// The levels of receivers recv in the scene's bands, with the design's physical model if it has one.
function contour(scene, recv) {
  return scene.model ? engine.contourModel(scene.model, recv, scene.nBands, scene.nFreqs, scene.freqs)
    : engine.contour(recv, scene.nBands, scene.nFreqs, scene.freqs);
}

// Computes the next slice of a job; true when the job is complete.
function mapSlice(job) {
  storeFor(job);
  const { scene } = job;
  const first = job.next;
  const end = Math.min(job.nRecv, first + SLICE_RECEIVERS);
  const tc = performance.now();
  if (end > first) {
    const part = contour(scene, scene.recv.subarray(2 * first, 2 * end));
    const n = end - first;
    for (let j = 0; j < scene.nBands; ++j) job.spl.set(part.subarray(j * n, (j + 1) * n), first + j * job.nRecv);
  } else if (job.planeNext < job.nPlane) {
    planeSlice(job);
  }
  job.engineMs += performance.now() - tc;
  job.next = end;
  if (end < job.nRecv || job.planeNext < job.nPlane) {
    if (performance.now() - job.lastProgress > PROGRESS_EVERY_MS) {
      job.lastProgress = performance.now();
      self.postMessage({ type: 'progress', id: job.req.id, done: end + job.planeNext, total: job.nRecv + job.nPlane });
    }
    return false;
  }
  // The lines are short: one call each.
  const design = job.design;
  // A sample below the reflecting floor is in the ground: blank (NaN), as the tool's tables.
  const blankBelowFloor = (levels, recv) => D.blankSamples(levels, D.belowFloor(design, recv), scene.nBands);
  let lines = scene.lines.map((recv) => blankBelowFloor(contour(scene, recv), recv));
  let surfaces = scene.surfaces.map((recv) => blankBelowFloor(contour(scene, recv), recv));
  const weights = engine.aWeighting(D.bandCentres(design.bands));
  let { spl } = job;
  let nBands = scene.nBands;
  // A plane's samples outside the venue (below the floor, behind a surface's solid side) went to
  // the engine blank: NaN, as the tool's plane_NAME.csv and its coverage figures leave them.
  let planes = planeLevels(job, nBands);
  if (job.req.sum === 'A') {
    // The map of all bands together, A-weighted at their centres (the tool's LA_sum).
    spl = engine.broadband(spl, job.nRecv, nBands, weights);
    lines = lines.map((l, k) => engine.broadband(l, scene.lines[k].length / 2, nBands, weights));
    planes = planes.map((l, k) => engine.broadband(l, job.planeCounts[k], nBands, weights));
    surfaces = surfaces.map((l, k) => engine.broadband(l, scene.surfaces[k].length / 2, nBands, weights));
    nBands = 1;
  }
  // Their coverage figures as the tool's coverage.csv gives them (the spread is P90 - P10).
  // The planes' rows follow the lines', each with its weight in the row "all", as the tool's.
  const covered = [...scene.lines.map((recv, k) => ({ recv, levels: lines[k],
    weight: design.venue.audience[k].weight ?? designDefault('audience', 'weight') })),
  ...scene.planes.map((p, k) => ({ recv: p.unrolled, levels: planes[k], weight: p.weight }))];
  const coverage = covered.length ? engine.coverage(covered, nBands, [design.array[0].x, design.array[0].y]) : null;
  // An export, a snapshot or a report carries every band's sum and A-weighted sum, as the tool's grid.csv.
  // An export carries each plane's too, as the tool's plane_NAME.csv.
  const whole = ['export', 'snapshot', 'report'].includes(job.req.purpose);
  const sums = whole ? [engine.broadband(spl, job.nRecv, nBands), engine.broadband(spl, job.nRecv, nBands, weights)] : null;
  const planeSums = job.req.purpose === 'export' ? planes.map((l, k) => [engine.broadband(l, job.planeCounts[k], nBands),
    engine.broadband(l, job.planeCounts[k], nBands, weights)]) : null;
  const ms = performance.now() - job.t0;
  self.postMessage({ type: 'map', id: job.req.id, spl, lines, surfaces, planes, points: job.points, ms,
    engineMs: job.engineMs, step: scene.step, scene, coverage, sums, planeSums }, [spl.buffer, ...planes.map((l) => l.buffer)]);
  return true;
}

function computeEq(req) {
  const design = req.design;
  const arrays = D.arrayCalls(design);
  const freqs = D.eqFrequencies(design.eq.points);
  const speed = D.speedOfSound(design);
  const job = { arrays, design };
  storeFor(job);
  // On the design's model when it has one (air, floor, directivity, calibration), else X_STACKEQ.
  const model = D.eqModelCall(design, freqs);
  const curves = arrays.map((_, i) => (model
    ? engine.stackEqModel(model, i + 1, freqs, design.eq.smooth, speed, req.x, req.y)
    : engine.stackEq(i + 1, freqs, design.eq.smooth, speed, req.x, req.y)));
  self.postMessage({ type: 'eq', id: req.id, curves, scene: { arrays, freqs, smooth: design.eq.smooth, speed,
    x: req.x, y: req.y, model: D.eqModel(design) } });
}

function fail(req, e) {
  notice(String(e.message ?? e), 'worker', true);
  self.postMessage({ type: 'failed', id: req.id, what: req.type });
}

// The one loop: an EQ request first (it is short), then a slice of the live map, then a slice of
// the export; between two slices it yields, so that newer requests replace the waiting ones.
async function pump() {
  if (running || !engine) return;
  running = true;
  try {
    for (;;) {
      if (slots.eq) {
        const req = slots.eq;
        slots.eq = null;
        try { computeEq(req); } catch (e) { fail(req, e); }
      } else if (slots.map || slots.export) {
        const kind = slots.map ? 'map' : 'export';
        const held = slots[kind];
        try {
          if (!held.job) held.job = mapJob(held.req);
          if (mapSlice(held.job) && slots[kind] === held) slots[kind] = null;
        } catch (e) {
          if (slots[kind] === held) slots[kind] = null;
          fail(held.req, e);
        }
      } else {
        break;
      }
      await yieldNow();
    }
  } finally {
    running = false;
  }
}

function replace(kind, req) {
  const old = slots[kind];
  if (old) self.postMessage({ type: 'dropped', id: old.req.id, started: Boolean(old.job) });
  slots[kind] = req && { req, job: null };
}

// The optimiser runs in a worker of its own (role=optimise): one long call, whose progress the
// engine reports from inside it; the page cancels it by ending that worker.
function optimiseDesign(req) {
  let last = 0;
  const problem = D.optimiseProblem(req.design);
  const result = engine.optimise(problem, (evaluations, best) => {
    if (performance.now() - last > PROGRESS_EVERY_MS) {
      last = performance.now();
      self.postMessage({ type: 'optimise-progress', id: req.id, evaluations, best });
    }
    return false;
  });
  // The boxes' own gains and delays too: what the result changed is told from them.
  self.postMessage({ type: 'optimised', id: req.id, ...result, start: { gainDb: problem.gainDb, delay: problem.delay } });
}

self.onmessage = (event) => {
  const req = event.data;
  if (req.type === 'optimise') {
    if (!engine) { pendingOptimise = req; return; }
    try { optimiseDesign(req); } catch (e) { fail(req, e); }
    return;
  }
  if (req.type === 'map') replace(req.purpose === 'show' ? 'map' : 'export', req);
  else if (req.type === 'eq') { if (slots.eq) self.postMessage({ type: 'dropped', id: slots.eq.id }); slots.eq = req; }
  else if (req.type === 'cancel') {
    for (const kind of ['map', 'export']) if (slots[kind]?.req.id === req.id) replace(kind, null);
  }
  pump();
};

start().then(() => {
  if (pendingOptimise) {
    const req = pendingOptimise;
    pendingOptimise = null;
    try { optimiseDesign(req); } catch (e) { fail(req, e); }
  }
  pump();
}, (e) => {
  notice(`the engine did not load: ${e.message ?? e}`, 'worker', true);
  self.postMessage({ type: 'load-failed', variant: variant.file, text: String(e.message ?? e) });
});
