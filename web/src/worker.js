// The engine's worker: the only place where the WebAssembly module runs, so the page's main
// thread never waits for a map. Requests are answered in order; a map is computed in slices of
// receivers, and a newer map request abandons an older one between slices, so that a slider
// dragged across many positions costs only the positions the worker actually reaches.
import * as D from './design.js';
import { Engine } from './engine.js';

const params = new URL(self.location.href).searchParams;
const variant = params.get('engine') === 'scalar' ? 'zelk-scalar' : 'zelk';

let engine = null;
let latestMap = 0;       // id of the newest map request; older ones stop at their next slice
const queue = [];
let running = false;

function notice(text, caption, fatal) {
  self.postMessage({ type: 'notice', text, caption, fatal: Boolean(fatal) });
}

async function start() {
  const { default: createZelk } = await import(`../dist/${variant}.js`);
  engine = await Engine.load(createZelk, notice);
  // Powers and distances of the design in the C library's arithmetic, as the native tool has them.
  D.useCMath(engine.cMath());
  // Warm-up: one small map and one EQ curve, so that the first real request does not pay for
  // compiling the hot paths. Its rate (terms per second) sizes the coarse maps of the page.
  const speed = 343;
  const records = new Uint8Array(356);
  const view = new DataView(records.buffer);
  view.setFloat64(0, 1.0, true);    // face, m
  view.setFloat64(48, 1.0, true);   // weight
  records[66] = 1;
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
  self.postMessage({ type: 'ready', variant, termsPerSecond });
}

const SLICE_RECEIVERS = 512;

// Yields to the event loop, so that newer requests are seen. A message to itself rather than a
// timer: browsers hold nested zero timers back by 4 ms each.
const channel = new MessageChannel();
const waiting = [];
channel.port1.onmessage = () => waiting.shift()?.();
const yieldNow = () => new Promise((resolve) => { waiting.push(resolve); channel.port2.postMessage(0); });

async function computeMap(req) {
  const t0 = performance.now();
  const scene = D.mapScene(req.design, req.step, req.band);
  engine.storeArrays(scene.arrays);
  const points = scene.arrays.map((_, i) => engine.points(i + 1));
  const nRecv = scene.recv.length / 2;
  const spl = new Float64Array(nRecv * scene.nBands);
  let engineMs = 0;  // inside X_CONTOUR_SPL
  for (let first = 0; first < nRecv; first += SLICE_RECEIVERS) {
    if (req.id !== latestMap) return;  // a newer map is wanted
    const end = Math.min(nRecv, first + SLICE_RECEIVERS);
    const tc = performance.now();
    const part = engine.contour(scene.recv.subarray(2 * first, 2 * end), scene.nBands, scene.nFreqs, scene.freqs);
    engineMs += performance.now() - tc;
    const n = end - first;
    for (let j = 0; j < scene.nBands; ++j) spl.set(part.subarray(j * n, (j + 1) * n), first + j * nRecv);
    if (end < nRecv) await yieldNow();
  }
  // The lines are short: one call each.
  const lines = scene.lines.map((recv) => engine.contour(recv, scene.nBands, scene.nFreqs, scene.freqs));
  const ms = performance.now() - t0;
  self.postMessage({ type: 'map', id: req.id, spl, lines, points, ms, engineMs, scene }, [spl.buffer]);
}

function computeEq(req) {
  const design = req.design;
  const arrays = D.arrayCalls(design);
  const freqs = D.eqFrequencies(design.eq.points);
  const speed = D.speedOfSound(design);
  engine.storeArrays(arrays);
  const curves = arrays.map((_, i) => engine.stackEq(i + 1, freqs, design.eq.smooth, speed, req.x, req.y));
  self.postMessage({ type: 'eq', id: req.id, curves, scene: { arrays, freqs, smooth: design.eq.smooth, speed,
    x: req.x, y: req.y } });
}

async function pump() {
  if (running) return;
  running = true;
  try {
    while (queue.length) {
      const req = queue.shift();
      try {
        if (req.type === 'map') await computeMap(req);
        else if (req.type === 'eq') computeEq(req);
      } catch (e) {
        notice(String(e.message ?? e), 'worker', true);
        self.postMessage({ type: 'failed', id: req.id, what: req.type });
      }
    }
  } finally {
    running = false;
  }
}

self.onmessage = (event) => {
  const req = event.data;
  if (req.type === 'map') {
    latestMap = req.id;
    // Only the newest map matters: drop queued older ones.
    for (let i = queue.length - 1; i >= 0; --i) if (queue[i].type === 'map') queue.splice(i, 1);
  }
  queue.push(req);
  if (engine) pump();
};

start().then(pump, (e) => notice(`the engine did not load: ${e.message ?? e}`, 'worker', true));
