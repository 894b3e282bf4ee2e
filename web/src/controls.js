// The page's controls: the design's form fields built from the field tables (fields.js), their
// events, and the structural edits (boxes, arrays, lines, surfaces, grid, bands) and view options
// (band, colour scale, isobars, B - A, the listening position) beside them. Every field's text is
// tried on a copy of the design with the design's rules (rules.js) on every keystroke: a field
// that fails shows the message beside it and keeps its value out of the design (state.invalid,
// which the map, the EQ and Save wait on). The page (main.js) installs its state and the hooks
// the controls call once, with useControls, before the first buildControls.
import * as D from './design.js';
import * as F from './fields.js';
import * as H from './history.js';
import { checkDesign, defaultName, designDefault } from './rules.js';
import { SERIES_COLOURS } from './render.js';
import { DEFAULT_RANGE_DB } from './presentation.js';

// The most receivers the page maps: the worker holds their positions (8 bytes) and levels (8
// bytes per band), the map one image cell each, and a CSV of every band a line of text each; a
// million takes some seconds on every core and about a minute on one. Larger maps are the
// command-line tool's.
export const MAX_RECEIVERS = 1000000;

// The name of the band list's last choice: the A-weighted sum of every band.
export const A_SUM = 'all bands, A-weighted';

const $ = (id) => document.getElementById(id);

// The page's state and what the controls call on it: changeDesign(next, label, group) records a
// change as a step of the history, designChanged({ done, eqOnly }) asks for the map and the EQ,
// markStale() says what no longer shows the design, showNotice(text, caption, fatal), and
// draw() / drawEq() redraw the map and the EQ chart.
let state = null;
let changeDesign = null;
let designChanged = null;
let markStale = null;
let showNotice = null;
let draw = null;
let drawEq = null;
export function useControls(page) {
  ({ state, changeDesign, designChanged, markStale, showNotice, draw, drawEq } = page);
}

// The control of a field on the page, by its path: { input, slider, field, error }, or undefined.
export const fieldInput = (path) => fieldInputs.get(path);

const fieldInputs = new Map();  // path -> { input, field, error }
let messageIds = 0;

function labelled(text, ...children) {
  const l = document.createElement('label');
  if (text) l.append(`${text} `);
  l.append(...children);
  return l;
}

function row(...children) {
  const r = document.createElement('div');
  r.className = 'row';
  r.append(...children.filter((c) => c !== null && c !== ''));
  return r;
}

// A button that edits the design (editDesign) as one step of the history, named by its label.
function editButton(text, fn, label) {
  return button(text, () => editDesign(fn, label ?? text), label);
}

function button(text, onClick, label) {
  const b = document.createElement('button');
  b.textContent = text;
  b.type = 'button';
  if (label) { b.title = label; b.setAttribute('aria-label', label); }
  b.onclick = onClick;
  return b;
}

// Marks a field valid or not: the message beside it, tied to it for assistive technology.
function setFieldError(path, message) {
  const f = fieldInputs.get(path);
  if (!f) return;
  const inputs = [f.input, f.slider].filter(Boolean);
  if (message) {
    f.error.textContent = message;
    f.error.hidden = false;
    for (const el of inputs) { el.setAttribute('aria-invalid', 'true'); el.setAttribute('aria-describedby', f.error.id); }
    state.invalid.set(path, { message, label: f.field.label });
  } else {
    f.error.textContent = '';
    f.error.hidden = true;
    for (const el of inputs) { el.removeAttribute('aria-invalid'); el.removeAttribute('aria-describedby'); }
    state.invalid.delete(path);
  }
}

// Reads a field's text into a value, or the message of what is wrong with it.
function readField(field, input) {
  if (field.optional && input.value.trim() === '') return { value: undefined };
  switch (field.type) {
    case 'text': return { value: input.value };
    case 'check': return { value: input.checked };
    case 'pairs': return F.readPairs(input.value);
    case 'triples': return F.readTriples(input.value);
    case 'numbers': return F.readNumbers(input.value);
    case 'lists': return F.readLists(input.value);
    default: return F.readNumber(input.value, { integer: field.integer });
  }
}

function fieldText(field, value, unit) {
  switch (field.type) {
    case 'text': return String(value ?? '');
    case 'pairs': return F.showPairs(value);
    case 'triples': return F.showTriples(value);
    case 'numbers': return value.join(' ');
    case 'lists': return F.showLists(value);
    default: return F.shown(value, field.kind, unit);
  }
}

// A design whose map is larger than the page computes, in the words of the field (path) that
// made it so; null when it fits.
export function sizeProblem(design, path) {
  const n = D.receiverCount(design);
  if (n <= MAX_RECEIVERS) return null;
  return { path, message: `${path}: the page maps at most ${MAX_RECEIVERS} receivers, this makes ${n} `
    + '(a coarser step here, or the command-line tool for a larger map)' };
}

// Tries a field's text on a copy of the design: commits it when the design's rules accept it,
// else shows the rules' message beside the field and keeps the design as it was.
function tryField(field, input, done) {
  // A control that a rebuild took off the page (its box removed, the floor switched off) may
  // still send its change as it loses the focus: its path may no longer exist in the design,
  // and the design is never touched through it.
  if (fieldInputs.get(field.path)?.input !== input) return;
  const read = readField(field, input);
  if (read.error) { setFieldError(field.path, `${field.path}: ${read.error}`); markStale(); return; }
  const candidate = structuredClone(state.design);
  (field.set ?? F.setAt)(candidate, field.path, read.value);
  const problem = checkDesign(candidate) ?? sizeProblem(candidate, field.path);
  // A problem elsewhere (another field still invalid is kept out of the design) is not this
  // field's: only one that the change itself brings is shown here.
  if (problem) { setFieldError(field.path, problem.message); markStale(); return; }
  setFieldError(field.path, null);
  changeDesign(D.normaliseDesign(candidate), field.label, field.path);
  if (done) state.edits = H.seal(state.edits);
  if (field.structural) { if (done) structureChanged(); else markStale(); return; }
  if (field.doneOnly && !done) { markStale(); return; }
  if (field.onCommit) field.onCommit();
  designChanged({ done, eqOnly: field.eqOnly });
}

// One control of the field table: a number, text, check box or list field, with an optional
// slider beside it; both carry the field's accessible name.
function buildField(field) {
  const d = state.design;
  const value = (field.get ?? F.getAt)(d, field.path);
  const input = document.createElement('input');
  if (field.type === 'check') {
    input.type = 'checkbox';
    input.checked = Boolean(value);
  } else {
    input.type = 'text';
    if (!field.type) { input.inputMode = 'decimal'; input.className = 'num'; }
    if (field.size) input.size = field.size;
    input.value = fieldText(field, value, d.unit);
  }
  input.setAttribute('aria-label', field.label);
  if (field.name) input.name = field.name;
  input.dataset.path = field.path;
  const error = document.createElement('span');
  error.className = 'field-error';
  error.id = `field-error-${++messageIds}`;
  error.hidden = true;
  let slider = null;
  if (field.slider) {
    slider = document.createElement('input');
    slider.type = 'range';
    [slider.min, slider.max, slider.step] = field.slider.map(String);
    slider.value = String(value);
    slider.setAttribute('aria-label', `${field.label} (slider)`);
    if (field.name) slider.name = `${field.name}-slider`;
    slider.addEventListener('input', () => { input.value = slider.value; tryField(field, input, false); });
    slider.addEventListener('change', () => tryField(field, input, true));
  }
  if (field.type === 'check') {
    input.addEventListener('change', () => tryField(field, input, true));
  } else {
    input.addEventListener('input', () => {
      tryField(field, input, false);
      if (slider && !state.invalid.has(field.path)) slider.value = input.value;
    });
    input.addEventListener('change', () => tryField(field, input, true));
  }
  fieldInputs.set(field.path, { input, slider, field, error });
  const parts = [input, slider, field.unitText ? ` ${field.unitText}` : null].filter(Boolean);
  const wrap = field.bare ? document.createElement('span') : labelled(field.text ?? '', ...parts);
  if (field.bare) wrap.append(...parts);
  wrap.classList.add('field');
  if (field.slider) wrap.classList.add('with-slider');
  const holder = document.createElement('span');
  holder.className = 'field-holder';
  holder.append(wrap, error);
  return holder;
}

// A change of the design's structure (boxes, arrays, lines, grid, bands): fn edits a copy of the
// design as it is now; the copy replaces it only when the rules accept it.
function editDesign(fn, label = 'a change of the design') {
  const copy = structuredClone(state.design);
  fn(copy);
  let next;
  try {
    next = D.normaliseDesign(copy);
  } catch (e) {
    showNotice(`${e.message} (the change was not made)`, 'design', false);
    buildControls();  // the controls show the design as it stayed
    return;
  }
  changeDesign(next, label);
  structureChanged();
}

function structureChanged() {
  buildControls();
  designChanged({ done: true });
}

// A grid over the audience lines and the arrays, at the audience lines' step.
function gridFor(d) {
  const xs = [];
  const ys = [];
  for (const line of d.venue.audience) for (const [x, y] of line.points) { xs.push(x); ys.push(y); }
  for (const a of d.array) { xs.push(a.x); ys.push(a.y); }
  const unitLen = D.unitsPerMetre(d.unit);
  const lo = (v) => Math.floor(Math.min(...v));
  const hi = (v) => Math.ceil(Math.max(...v));
  const x0 = Math.max(lo(xs), 0.5 * unitLen);
  return { x: [x0, Math.max(hi(xs), x0 + 10 * unitLen)], y: [lo(ys) - unitLen, hi(ys) + 2 * unitLen],
    step: d.venue.audience[0]?.step ?? 0.25 * unitLen };
}

export function buildControls() {
  for (const path of state.invalid.keys()) state.invalid.delete(path);
  fieldInputs.clear();
  const d = state.design;
  const u = d.unit;

  const air = $('air');
  air.replaceChildren(air.querySelector('legend'));
  const unitSel = document.createElement('select');
  unitSel.name = 'unit';
  unitSel.setAttribute('aria-label', 'Unit of every length');
  for (const v of ['m', 'ft']) unitSel.append(new Option(v === 'm' ? 'metres' : 'feet', v, false, v === u));
  unitSel.onchange = () => {
    changeDesign(D.convertUnit(state.design, unitSel.value), 'the unit');
    structureChanged();
  };
  // The speed of sound is given, or derived from the air's temperature (which the air's
  // absorption uses too): one or the other, as the file allows, never both and never dropped.
  const fromTemperature = d.temperature_c !== undefined;
  const source = document.createElement('select');
  source.name = 'speed-source';
  source.setAttribute('aria-label', 'Speed of sound: given, or from the temperature');
  source.append(new Option('speed given', 'speed', false, !fromTemperature),
    new Option('from the temperature', 'temperature', false, fromTemperature));
  source.onchange = () => editDesign((c) => {
    const speed = D.speedOfSound(c);
    if (source.value === 'temperature') {
      // The temperature whose speed is the one given (the engine's, to 0.1 °C), within the file's limits.
      const t = Math.round(10 * D.temperatureOfSpeed(c.unit, speed)) / 10;
      delete c.speed_of_sound;
      c.temperature_c = Math.min(120, Math.max(-60, t));
    } else {
      delete c.temperature_c;
      c.speed_of_sound = speed;
    }
  }, 'the speed of sound\'s source');
  const derived = document.createElement('span');
  derived.className = 'small';
  derived.id = 'speed-derived';
  const sayDerived = () => {
    derived.textContent = `speed of sound ${F.shown(D.speedOfSound(state.design), 'speed', u)} ${u}/s`;
  };
  if (fromTemperature) sayDerived();
  const speedField = fromTemperature
    ? buildField({ path: 'temperature_c', label: 'Air temperature', text: 'temperature', kind: 'number', unitText: '°C',
      name: 'temperature', onCommit: sayDerived })
    : buildField({ path: 'speed_of_sound', label: 'Speed of sound', text: 'speed of sound', kind: 'speed', unitText: `${u}/s`,
      name: 'speed', get: (o) => D.speedOfSound(o) });
  air.append(row(labelled('unit', unitSel), labelled('speed of sound', source), speedField, derived));
  // The physical model: the floor's own fields only while there is a floor.
  air.append(row(...F.modelFields(u).filter((f) => !f.floorOnly || d.model?.floor).map(buildField)));

  const arrays = $('arrays');
  arrays.replaceChildren();
  d.array.forEach((a, ai) => {
    const card = document.createElement('fieldset');
    card.className = 'array-card';
    const legend = document.createElement('legend');
    const sw = document.createElement('span'); sw.className = 'swatch'; sw.style.background = SERIES_COLOURS[ai];
    const [nameField, ...positionFields] = F.arrayFields(ai, u);
    legend.append(sw, ` Array ${ai + 1} `, buildField({ ...nameField, bare: true, onCommit: drawEq }));
    card.append(legend);
    card.append(row(...positionFields.map(buildField),
      ...(['omni', 'cardioid'].includes(a.directivity ?? 'omni') ? [buildField(F.directivityField(ai))] : [])));
    // Its place in three dimensions, while the design has planes to map it over (or keeps one).
    const placed = ['z', 'azimuth', 'horizontal'].some((key) => a[key] !== undefined);
    if (d.venue.plane?.length || placed) {
      const polar = !['omni', 'cardioid'].includes(a.horizontal ?? 'omni');
      card.append(row(...F.placementFields(ai, u, polar).map(buildField)));
    }
    const table = document.createElement('table');
    table.className = 'boxes';
    const head = document.createElement('tr');
    for (const t of ['#', ...F.BOX_COLUMNS.map((c) => c.head(u)), '']) {
      const th = document.createElement('th'); th.textContent = t; th.scope = 'col'; head.append(th);
    }
    table.append(head);
    a.box.forEach((b, bi) => {
      const tr = document.createElement('tr');
      const td = (...c) => { const cell = document.createElement('td'); cell.append(...c); tr.append(cell); return cell; };
      td(String(bi + 1));
      for (const field of F.boxFields(ai, bi)) td(buildField({ ...field, bare: true }));
      td(editButton('−', (c) => { if (c.array[ai].box.length > 1) c.array[ai].box.splice(bi, 1); },
        `Remove array ${ai + 1}, box ${bi + 1}`));
      // The fields' messages on a row of their own across the table, so that a message reads as a
      // line, not a word per line in a narrow cell.
      const errors = document.createElement('tr');
      errors.className = 'box-errors';
      const cell = document.createElement('td');
      cell.colSpan = F.BOX_COLUMNS.length + 2;
      cell.append(...tr.querySelectorAll('.field-error'));
      errors.append(cell);
      table.append(tr, errors);
    });
    card.append(table);
    card.append(row(
      editButton('+ box', (c) => { const boxes = c.array[ai].box; boxes.push({ ...boxes[boxes.length - 1] }); },
        `Add a box to array ${ai + 1}`),
      d.array.length > 1 ? editButton('remove array', (c) => { c.array.splice(ai, 1); },
        `Remove array ${ai + 1}`) : null,
    ));
    arrays.append(card);
  });
  if (d.array.length < D.MAX_ARRAYS) {
    arrays.append(row(editButton('+ array', (c) => {
      const last = c.array[c.array.length - 1];
      c.array.push({ name: defaultName('array', c.array.length + 1), x: last.x, y: last.y - 3, tilt: last.tilt,
        box: last.box.map((b) => ({ ...b })) });
    }, 'Add an array')));
  } else {
    // Said where the button was, so that its absence is never a puzzle.
    const full = document.createElement('p');
    full.className = 'small'; full.id = 'arrays-full';
    full.textContent = `No more arrays: the engine keeps at most ${D.MAX_ARRAYS} arrays (one register each).`;
    arrays.append(full);
  }

  const venue = $('venue');
  venue.replaceChildren(venue.querySelector('legend'));
  const g = d.venue.grid;
  if (g) {
    const gridFields = F.gridFields(u).map((s) => (s.type === 'check' && !d.venue.audience.length ? { ...s, disabled: true } : s));
    venue.append(row(...gridFields.slice(0, 4).map(buildField)));
    venue.append(row(...gridFields.slice(4).map(buildField)));
    if (!d.venue.audience.length) fieldInputs.get('venue.grid.blank_below_audience').input.disabled = true;
    venue.append(row(editButton('remove grid', (c) => { delete c.venue.grid; }, 'Remove the grid')));
  } else {
    const note = document.createElement('p');
    note.className = 'small';
    note.textContent = 'No grid: the map shows the audience lines only.';
    venue.append(note, row(editButton('+ grid', (c) => { c.venue.grid = gridFor(c); }, 'Add a grid')));
  }
  d.venue.audience.forEach((line, li) => {
    const [nameField, pointsField, ...rest] = F.lineFields(li, u);
    venue.append(row(buildField({ ...nameField, bare: true, onCommit: draw }), buildField({ ...pointsField, bare: true }),
      editButton('−', (c) => {
        c.venue.audience.splice(li, 1);
        if (!c.venue.audience.length && c.venue.grid) delete c.venue.grid.blank_below_audience;
      }, `Remove audience line ${li + 1}`)));
    venue.append(row(...rest.map(buildField)));
  });
  venue.append(row(editButton('+ audience line', (c) => {
    const cg = c.venue.grid;
    const gx = cg ? cg.x : [1, 20];
    c.venue.audience.push({ name: defaultName('audience', c.venue.audience.length + 1), points: [[gx[0], 0], [gx[1], 0]],
      step: cg ? cg.step : designDefault('sample_step'), height: 1.2 });
  }, 'Add an audience line')));
  (d.venue.surface ?? []).forEach((surface, si) => {
    const [nameField, pointsField] = F.surfaceFields(si);
    venue.append(row(buildField({ ...nameField, bare: true, onCommit: draw }), buildField({ ...pointsField, bare: true }),
      editButton('−', (c) => {
        c.venue.surface.splice(si, 1);
        if (!c.venue.surface.length) delete c.venue.surface;
      }, `Remove surface ${si + 1}`)));
  });
  venue.append(row(editButton('+ surface', (c) => {
    const cg = c.venue.grid;
    const gx = cg ? cg.x : [1, 20];
    const top = cg ? cg.y[1] : 10;
    c.venue.surface = [...(c.venue.surface ?? []),
      { name: defaultName('surface', (c.venue.surface?.length ?? 0) + 1), points: [[gx[0], top], [gx[1], top]] }];
  }, 'Add a surface: a wall, a ceiling or a balcony front that sound does not pass')));

  // The audience planes (the plan view): corners in three dimensions, seen from above.
  const planeStep = d.venue.grid?.step ?? designDefault('sample_step');
  (d.venue.plane ?? []).forEach((plane, pi) => {
    const [nameField, cornersField, ...rest] = F.planeFields(pi, u, planeStep);
    venue.append(row(buildField({ ...nameField, bare: true }), buildField({ ...cornersField, bare: true }),
      editButton('−', (c) => {
        c.venue.plane.splice(pi, 1);
        if (!c.venue.plane.length) delete c.venue.plane;
      }, `Remove plane ${pi + 1}`)));
    venue.append(row(...rest.map(buildField)));
  });
  venue.append(row(editButton('+ plane', (c) => {
    // A floor under the grid's length, as wide as it is long, centred on z = 0.
    const cg = c.venue.grid;
    const [x0, x1] = cg ? cg.x : [1, 20];
    const half = (x1 - x0) / 2;
    c.venue.plane = [...(c.venue.plane ?? []), { name: defaultName('plane', (c.venue.plane?.length ?? 0) + 1),
      corners: [[x0, 0, -half], [x1, 0, -half], [x1, 0, half], [x0, 0, half]], height: 1.2 }];
  }, 'Add a plane: an audience area seen from above in the plan view')));

  const bands = $('bands');
  bands.replaceChildren(bands.querySelector('legend'));
  const kind = document.createElement('select');
  kind.name = 'band-kind';
  kind.setAttribute('aria-label', 'Kind of bands');
  for (const k of ['octave', 'third-octave', 'list']) kind.append(new Option(k, k, false, k === d.bands.kind));
  kind.onchange = () => editDesign((c) => {
    if (kind.value === 'list') {
      c.bands = { kind: 'list', frequencies: Array.from(D.bandTable(c.bands).labels, (_, j) => {
        const t = D.singleBand(D.bandTable(c.bands), j); return Array.from(t.freqs); }) };
    } else if (c.bands.kind === 'list') {
      c.bands = { kind: kind.value, centres: [125, 250, 500, 1000, 2000, 4000, 8000], per_band: 5 };
    } else {
      c.bands.kind = kind.value;
      if (kind.value === 'third-octave') c.bands.centres = [100, 125, 160, 200, 250, 315, 400, 500, 630, 800, 1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000];
      else c.bands.centres = [63, 125, 250, 500, 1000, 2000, 4000, 8000];
    }
  }, 'the kind of bands');
  bands.append(row(labelled('kind', kind), ...F.bandFields(d.bands.kind).map(buildField)));

  const view = $('view-options');
  view.replaceChildren();
  const table = D.bandTable(d.bands);
  state.band = followBand(table);
  const select = (id, label, options, value, onChange) => {
    const s = document.createElement('select'); s.id = id; s.setAttribute('aria-label', label);
    for (const [v, t] of options) s.append(new Option(t, String(v), false, v === value));
    s.onchange = () => onChange(s.value);
    return s;
  };
  const bandSel = select('band-select', 'Band shown', [...table.labels.map((l, j) => [j, l]), ['A', A_SUM]],
    state.aSum ? 'A' : state.band, (v) => {
      state.aSum = v === 'A';
      if (!state.aSum) { state.band = Number(v); state.bandShown = bandOf(table, state.band); }
      designChanged({ done: true });
    });
  const rangeSel = select('range-select', 'Colour scale range', [...new Set([18, 24, 30, DEFAULT_RANGE_DB, 40, 60])].sort((a, b) => a - b).map((r) => [r, `${r} dB`]),
    state.scale.range, (v) => { state.scale.range = Number(v); draw(); });
  const isoSel = select('isobar-select', 'Isobars', [[0, 'none'], [3, '3 dB'], [6, '6 dB']], state.isobars,
    (v) => { state.isobars = Number(v); draw(); });
  const lock = document.createElement('input');
  lock.type = 'checkbox'; lock.id = 'scale-lock'; lock.checked = state.scale.locked;
  lock.setAttribute('aria-label', 'Lock the colour scale across bands and designs');
  const top = document.createElement('input');
  top.type = 'text'; top.id = 'scale-top'; top.className = 'num'; top.value = String(state.scale.top);
  top.setAttribute('aria-label', 'Top of the colour scale in dB');
  top.disabled = !state.scale.locked;
  lock.onchange = () => { state.scale.locked = lock.checked; top.disabled = !lock.checked; draw(); };
  top.onchange = () => { const r = F.readNumber(top.value); if (r.value !== undefined) { state.scale.top = r.value; draw(); } };
  const diff = document.createElement('input');
  diff.type = 'checkbox'; diff.id = 'show-difference'; diff.checked = Boolean(state.showDifference);
  diff.disabled = !state.snapshot;
  diff.setAttribute('aria-label', 'Show B − A: this design minus the snapshot A');
  diff.onchange = () => { state.showDifference = diff.checked; draw(); };
  view.append(labelled('band', bandSel), labelled('B − A', diff), labelled('scale', rangeSel), labelled('lock', lock), labelled('top', top, ' dB'),
    labelled('isobars', isoSel), ...F.EQ_FIELDS.map(buildField),
    buildField({ path: 'eq.position[1]', label: 'Listening position, x', text: 'listening x', kind: 'length', eqOnly: true,
      unitText: u, name: 'listen-x' }),
    buildField({ path: 'eq.position[2]', label: 'Listening position, y', text: 'y', kind: 'length', eqOnly: true,
      unitText: u, name: 'listen-y' }));
  markStale();
}

// The band shown, by what it is: its name and the geometric mean of its frequencies (Hz).
export function bandOf(table, j) {
  let sum = 0;
  for (let k = 0; k < table.nFreqs; ++k) sum += Math.log(table.freqs[j + k * table.nBands]);
  return { label: table.labels[j], centre: Math.exp(sum / table.nFreqs) };
}

// When the bands change (a load, an undo, an edit of the bands) the page shows the same band:
// the one of the same name, else the one nearest in frequency, so that 1 kHz stays 1 kHz
// whichever place it has in the new table.
export function followBand(table) {
  const was = state.bandShown;
  let band = Math.min(state.band, table.nBands - 1);
  if (was) {
    const same = table.labels.indexOf(was.label);
    if (same >= 0) band = same;
    else {
      let best = Infinity;
      for (let j = 0; j < table.nBands; ++j) {
        const off = Math.abs(Math.log(bandOf(table, j).centre / was.centre));
        if (off < best) { best = off; band = j; }
      }
    }
  }
  state.bandShown = bandOf(table, band);
  return band;
}
