// The page's optimiser panel: Optimise runs the engine's optimiser in a worker of its own, shows
// its progress, and applies the chosen angles, gains and delays as one change that Undo takes
// back; Cancel ends that worker. After a run the panel shows what the tool prints of it.
import * as D from './design.js';
import { defaultName, designDefault } from './rules.js';

const $ = (id) => document.getElementById(id);

// The page's state and what the panel calls on it: changeDesign(next, label) records a step of
// the history, showDesign() puts the design of the history's present on the page, setStatus(text)
// and showNotice(text, caption, fatal) speak, newWorker() starts a worker of the engine.
let state = null;
let changeDesign = null;
let showDesign = null;
let setStatus = null;
let showNotice = null;
let newWorker = null;
export function useOptimiserPanel(page) {
  ({ state, changeDesign, showDesign, setStatus, showNotice, newWorker } = page);
  $('optimise').onclick = startOptimiser;
  $('optimise-cancel').onclick = () => stopOptimiser('optimisation cancelled; the design is as it was');
}

// Whether an optimisation is running.
export const optimising = () => optimiser !== null;

let optimiser = null;  // the optimisation running: { worker, id, design }, or null

function stopOptimiser(text) {
  optimiser?.worker.terminate();
  optimiser = null;
  $('optimise-cancel').classList.remove('shown');
  $('optimise').disabled = false;
  setStatus(text);
}

function startOptimiser() {
  if (optimiser) return;
  const design = state.design;
  if (!design.optimise) {
    showNotice('this design has no [optimise] table (splays = [...] the rigging allows): nothing to optimise', 'optimise');
    return;
  }
  const fault = D.optimiseFault(design);
  if (fault) {
    showNotice(fault, 'optimise');
    return;
  }
  const started = performance.now();
  const id = `optimise-${performance.now()}`;
  const w = newWorker();
  optimiser = { worker: w, id, design };
  $('optimise').disabled = true;
  $('optimise-cancel').classList.add('shown');
  setStatus('optimising…');
  w.onmessage = (event) => {
    const msg = event.data;
    if (!optimiser || optimiser.worker !== w) return;
    if (msg.type === 'notice') showNotice(msg.text, msg.caption, msg.fatal);
    else if (msg.type === 'optimise-progress') setStatus(`optimising: ${msg.evaluations} designs, best ${msg.best.toFixed(3)} dB`);
    else if (msg.type === 'failed' || msg.type === 'load-failed') stopOptimiser('the optimisation failed');
    else if (msg.type === 'optimised') {
      if (msg.status !== 0 && msg.status !== 1) { stopOptimiser('the engine refused the optimisation'); return; }
      const [given, , , , result] = msg.objectives;
      state.lastOptimisation = { ...msg };
      if (state.design !== design) {
        stopOptimiser('the design changed while it was optimised: the result was not applied');
        return;
      }
      const optimised = D.normaliseDesign(D.withOptimised(design, msg.start, msg));
      changeDesign(optimised, 'Optimise');
      showDesign();
      showOptimiseReport(optimised, msg, (performance.now() - started) / 1000);
      const text = `optimised: ${given.toFixed(2)} dB → ${result.toFixed(2)} dB from the target line `
        + `(${msg.evaluations} designs); Undo takes it back`;
      stopOptimiser(text);
      // The figures before and after stay on the page after the status line has moved on.
      showNotice(text, 'optimise');
    }
  };
  w.postMessage({ type: 'optimise', id, design });
}

// What the engineer reads after Optimise, as the tool prints it: the objective's terms before
// (the file as given) and after, the evaluations, the time and why the search ended, and the
// rigging of the optimised arrays (splay, aim below the horizontal, gain, delay per box).
const TERM_LABELS = ['homogeneity J, dB', 'audience mean level, dB', 'level loss vs reference, dB', 'level penalty',
  'tonal spread, dB', 'spill', 'objective'];
function showOptimiseReport(d, msg, seconds) {
  const report = $('optimise-report');
  const p = D.optimiseProblem(d);
  const cell = (v) => (Number.isFinite(v) ? v.toFixed(3) : '-');
  const table = (head, rows) => {
    const t = document.createElement('table');
    const tr = (cells, tag) => { const r = document.createElement('tr'); for (const c of cells) { const e = document.createElement(tag); e.textContent = c; r.append(e); } return r; };
    t.append(tr(head, 'th'), ...rows.map((r) => tr(r, 'td')));
    return t;
  };
  const budget = 20000;
  const reason = msg.evaluations >= budget - 40 ? 'budget used'
    : msg.status === 0 ? 'no better design in 6 rounds of restarts' : 'cancelled';
  const terms = table(['term', 'before', 'after'], TERM_LABELS.map((l, k) => [l, cell(msg.terms.before[k]), cell(msg.terms.after[k])]));
  terms.id = 'optimise-terms';
  const rows = [];
  d.array.forEach((a, i) => {
    let aim = a.tilt;
    a.box.forEach((b, k) => {
      aim += b.splay;
      if (p.optimise[i]) rows.push([a.name ?? defaultName('array', i + 1), String(k + 1), String(b.splay), aim.toFixed(2),
        (b.gain_db ?? designDefault('box', 'gain_db')).toFixed(2), (b.delay_ms ?? designDefault('box', 'delay_ms')).toFixed(3)]);
    });
  });
  const rigging = table(['array', 'box', 'splay', 'aim', 'gain dB', 'delay ms'], rows);
  rigging.id = 'optimise-rigging';
  const planes = (d.venue?.plane ?? []).map((pl, i) => pl.name ?? defaultName('plane', i + 1));
  const line = document.createElement('p');
  line.id = 'optimise-line';
  line.textContent = `reference ${cell(msg.referenceDb)} dB (loss allowed ${p.maxLevelLossDb} dB), tonal weight ${p.tonalWeight}; `
    + `${msg.evaluations} designs evaluated in ${seconds.toFixed(1)} s; stopped: ${reason}`
    + (p.avoidedSurfaces.length ? `; the page does not count the spill on ${p.avoidedSurfaces.join(', ')} (zelk optimise does)` : '')
    // The page's objective is over the audience lines: its record carries no plane samples.
    + (planes.length ? `; the page's objective is over the audience lines only, not the planes ${planes.join(', ')} (zelk optimise counts them)` : '');
  report.replaceChildren(terms, line, rigging);
  report.hidden = false;
}
