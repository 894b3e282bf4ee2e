// The page's controls as data: each field names the place of its value in the design (a path as
// the design file's messages write it, 1-based: "array[1].box[3].face"), its accessible name,
// how its text is read and shown, and optionally a slider. The page builds every control from
// these tables, so that a new setting is one more entry.
import { designDefault, numberFromText } from './rules.js';

// "array[1].box[3].face" -> ['array', 0, 'box', 2, 'face']
export function pathKeys(path) {
  const keys = [];
  for (const part of path.split('.')) {
    const m = part.match(/^([^[\]]+)((?:\[\d+\])*)$/);
    if (!m) throw new Error(`bad field path ${path}`);
    keys.push(m[1]);
    for (const [, i] of m[2].matchAll(/\[(\d+)\]/g)) keys.push(Number(i) - 1);
  }
  return keys;
}

export function getAt(obj, path) {
  return pathKeys(path).reduce((o, k) => (o === undefined || o === null ? undefined : o[k]), obj);
}

export function setAt(obj, path, value) {
  const keys = pathKeys(path);
  let o = obj;
  for (const k of keys.slice(0, -1)) o = o[k];
  o[keys[keys.length - 1]] = value;
}

// How many decimals a kind of value is shown with (the design keeps every digit).
const DECIMALS = { length: { m: 4, ft: 3 }, speed: { m: 2, ft: 2 }, angle: 3, time: 3, gain: 2, number: 6, level: 1 };

export function shown(value, kind, unit) {
  if (typeof value !== 'number') return String(value ?? '');
  const d = DECIMALS[kind];
  const decimals = typeof d === 'object' ? d[unit] : d ?? 6;
  if (!Number.isFinite(value)) return String(value);
  // Very large or very small magnitudes keep their significant digits.
  if (value !== 0 && (Math.abs(value) >= 1e9 || Math.abs(value) < 10 ** -decimals)) return String(+value.toPrecision(6));
  return String(+value.toFixed(decimals));
}

// Reads a field's text; returns { value } or { error } in the words of the design's messages.
// Every number is read by the design format's one rule of number texts (numberFromText).
export function readNumber(text, { integer = false } = {}) {
  const t = text.trim();
  if (t === '') return { error: integer ? 'expected a whole number, got nothing' : 'expected a number, got nothing' };
  const read = numberFromText(t);
  if (read.error) return read;
  if (!Number.isFinite(read.value)) return { error: `expected a number, got ${t}` };
  if (integer && !Number.isInteger(read.value)) return { error: `expected a whole number, got ${t}` };
  return read;
}

// Numbers of a list field, or the first number's fault; null when some text is no number.
function readAll(words) {
  const values = [];
  for (const w of words) {
    const read = numberFromText(w);
    if (read.error) return read.error.includes('a double holds') ? { error: read.error } : null;
    if (!Number.isFinite(read.value)) return null;
    values.push(read.value);
  }
  return { value: values };
}

// "x, y; x, y" -> [[x, y], ...]
export function readPairs(text) {
  const parts = text.split(';').map((p) => p.trim()).filter(Boolean);
  const pairs = [];
  for (const p of parts) {
    const read = readAll(p.split(/[\s,]+/).filter(Boolean));
    if (read?.error) return read;
    if (!read || read.value.length !== 2) pairs.push(null); else pairs.push(read.value);
  }
  if (!pairs.length || pairs.some((p) => p === null)) return { error: `expected points "x, y; x, y", got ${text.trim() || 'nothing'}` };
  return { value: pairs };
}

// "x, y, z; x, y, z" -> [[x, y, z], ...]
export function readTriples(text) {
  const triples = [];
  for (const p of text.split(';').map((t) => t.trim()).filter(Boolean)) {
    const read = readAll(p.split(/[\s,]+/).filter(Boolean));
    if (read?.error) return read;
    triples.push(read && read.value.length === 3 ? read.value : null);
  }
  if (!triples.length || triples.some((t) => t === null)) {
    return { error: `expected corners "x, y, z; x, y, z", got ${text.trim() || 'nothing'}` };
  }
  return { value: triples };
}

// "1 2 3" -> [1, 2, 3]
export function readNumbers(text) {
  const words = text.split(/[\s,;]+/).filter(Boolean);
  const read = words.length ? readAll(words) : null;
  if (read?.error) return read;
  if (!read) return { error: `expected numbers, got ${text.trim() || 'nothing'}` };
  return read;
}

// "f f f; f f f" -> [[f, f, f], [f, f, f]]
export function readLists(text) {
  const lists = [];
  for (const s of text.split(';').map((p) => p.trim()).filter(Boolean)) {
    const read = readAll(s.split(/[\s,]+/));
    if (read?.error) return read;
    lists.push(read?.value ?? null);
  }
  if (!lists.length || lists.some((l) => l === null || !l.length)) {
    return { error: `expected frequencies "f f f; f f f", got ${text.trim() || 'nothing'}` };
  }
  return { value: lists };
}

export const showPairs = (pairs) => pairs.map((p) => `${p[0]}, ${p[1]}`).join('; ');
export const showTriples = (triples) => triples.map((p) => p.join(', ')).join('; ');
export const showLists = (lists) => lists.map((l) => l.join(' ')).join('; ');

// The fields of an array (ai: 0-based) and of one of its boxes. unit: the design's.
export function arrayFields(ai, unit) {
  const at = `array[${ai + 1}]`;
  const who = `Array ${ai + 1}`;
  return [
    { path: `${at}.name`, label: `${who}, name`, type: 'text', size: 10, name: `a${ai}-name` },
    { path: `${at}.x`, label: `${who}, x`, text: 'x', kind: 'length', unitText: unit, name: `a${ai}-x` },
    { path: `${at}.y`, label: `${who}, y`, text: 'y', kind: 'length', unitText: unit, name: `a${ai}-y` },
    { path: `${at}.tilt`, label: `${who}, tilt`, text: 'tilt', kind: 'angle', unitText: '°', slider: [-90, 90, 0.1],
      name: `a${ai}-tilt` },
  ];
}

// Where an array stands in three dimensions (the plan view): its lateral position z, its aim
// about the vertical and its horizontal pattern (cardioid or omni; a polar file is kept, not edited).
export function placementFields(ai, unit, polar = false) {
  const at = `array[${ai + 1}]`;
  const who = `Array ${ai + 1}`;
  return [
    { path: `${at}.z`, label: `${who}, z (across the room)`, text: 'z', kind: 'length', unitText: unit, name: `a${ai}-z`,
      get: (o) => o.array[ai].z ?? designDefault('array', 'z') },
    { path: `${at}.azimuth`, label: `${who}, azimuth`, text: 'azimuth', kind: 'angle', unitText: '°', slider: [-180, 180, 0.5],
      name: `a${ai}-azimuth`, get: (o) => o.array[ai].azimuth ?? designDefault('array', 'azimuth') },
    ...(polar ? [] : [{ path: `${at}.horizontal`, label: `${who}, horizontal cardioid`, text: 'horizontal cardioid', type: 'check',
      name: `a${ai}-horizontal`, get: (o) => (o.array[ai].horizontal ?? designDefault('array', 'horizontal')) === 'cardioid',
      set: (o, _path, v) => { if (v) o.array[ai].horizontal = 'cardioid'; else delete o.array[ai].horizontal; } }]),
  ];
}

export const BOX_COLUMNS = [
  { key: 'face', head: (u) => `face / ${u}`, kind: 'length' },
  { key: 'splay', head: () => 'splay / °', kind: 'angle', slider: [-15, 15, 0.1] },
  { key: 'arc', head: () => 'arc / °', kind: 'angle' },
  { key: 'delay_ms', head: () => 'delay / ms', kind: 'time', name: 'delay' },
  { key: 'gain_db', head: () => 'gain / dB', kind: 'gain', name: 'gain' },
  { key: 'on', head: () => 'on', type: 'check' },
  // Optional: empty leaves the box uncalibrated; one value or one per band.
  { key: 'sensitivity_db', head: () => 'sensitivity / dB SPL', type: 'numbers', size: 6, name: 'sensitivity',
    optional: true },
];

export function boxFields(ai, bi) {
  return BOX_COLUMNS.map((c) => ({
    ...c, path: `array[${ai + 1}].box[${bi + 1}].${c.key}`,
    ...(c.key === 'sensitivity_db' ? {
      get: (o) => [o.array[ai].box[bi].sensitivity_db ?? []].flat(),
      set: (o, _path, v) => {
        const box = o.array[ai].box[bi];
        if (v === undefined) delete box.sensitivity_db; else box.sensitivity_db = v.length === 1 ? v[0] : v;
      },
    } : {}),
    label: `Array ${ai + 1}, box ${bi + 1}, ${c.key === 'on' ? 'on' : c.head('').split(' /')[0]}`,
    name: `a${ai}-b${bi}-${c.name ?? c.key}`,
  }));
}

export function gridFields(unit) {
  return [
    { path: 'venue.grid.x[1]', label: 'Grid, x from', text: 'x from', kind: 'length', name: 'grid-x0' },
    { path: 'venue.grid.x[2]', label: 'Grid, x to', text: 'to', kind: 'length', name: 'grid-x1' },
    { path: 'venue.grid.y[1]', label: 'Grid, y from', text: 'y from', kind: 'length', name: 'grid-y0' },
    { path: 'venue.grid.y[2]', label: 'Grid, y to', text: 'to', kind: 'length', name: 'grid-y1' },
    { path: 'venue.grid.step', label: 'Grid, step', text: `grid step (${unit})`, kind: 'length', name: 'grid-step', doneOnly: true },
    { path: 'venue.grid.blank_below_audience', label: 'Grid, blank below the audience lines', type: 'check',
      text: 'blank below the audience lines', name: 'grid-blank' },
  ];
}

export function lineFields(li, unit) {
  const at = `venue.audience[${li + 1}]`;
  const who = `Audience line ${li + 1}`;
  return [
    { path: `${at}.name`, label: `${who}, name`, type: 'text', size: 8, name: `line${li}-name` },
    { path: `${at}.points`, label: `${who}, points (x, y; x, y)`, type: 'pairs', size: 34, name: `line${li}-points` },
    { path: `${at}.step`, label: `${who}, sampling step`, text: 'step', kind: 'length', unitText: unit, name: `line${li}-step` },
    { path: `${at}.height`, label: `${who}, listening height`, text: 'height', kind: 'length', unitText: unit,
      name: `line${li}-height` },
    // Its weight in the overall coverage figure and the optimiser's objective (absent: 1).
    { path: `${at}.weight`, label: `${who}, weight in the coverage figures`, text: 'weight', kind: 'number',
      name: `line${li}-weight`, get: (o) => o.venue.audience[li].weight ?? designDefault('audience', 'weight') },
  ];
}

// A solid surface of the venue (a wall, a ceiling, a balcony front): its name and points.
export function surfaceFields(si) {
  const at = `venue.surface[${si + 1}]`;
  const who = `Surface ${si + 1}`;
  return [
    { path: `${at}.name`, label: `${who}, name`, type: 'text', size: 8, name: `surface${si}-name` },
    { path: `${at}.points`, label: `${who}, points (x, y; x, y)`, type: 'pairs', size: 34, name: `surface${si}-points` },
  ];
}

// An audience plane: its name, corners (x, y, z), ear height, sampling step and weight.
export function planeFields(pi, unit, step) {
  const at = `venue.plane[${pi + 1}]`;
  const who = `Plane ${pi + 1}`;
  return [
    { path: `${at}.name`, label: `${who}, name`, type: 'text', size: 8, name: `plane${pi}-name` },
    { path: `${at}.corners`, label: `${who}, corners (x, y, z; x, y, z)`, type: 'triples', size: 40, name: `plane${pi}-corners` },
    { path: `${at}.height`, label: `${who}, ear height`, text: 'height', kind: 'length', unitText: unit, name: `plane${pi}-height`,
      get: (o) => o.venue.plane[pi].height ?? designDefault('plane', 'height') },
    { path: `${at}.step`, label: `${who}, sampling step`, text: 'step', kind: 'length', unitText: unit, name: `plane${pi}-step`,
      doneOnly: true, get: (o) => o.venue.plane[pi].step ?? step },
    { path: `${at}.weight`, label: `${who}, weight in the coverage figures`, text: 'weight', kind: 'number',
      name: `plane${pi}-weight`, get: (o) => o.venue.plane[pi].weight ?? designDefault('plane', 'weight') },
  ];
}

export function bandFields(kind) {
  if (kind === 'list') {
    return [{ path: 'bands.frequencies', label: 'Band frequencies (Hz; bands separated by ";")', type: 'lists',
      text: 'frequencies (Hz; bands separated by ";")', size: 40, name: 'band-list', structural: true }];
  }
  return [
    { path: 'bands.per_band', label: 'Frequencies per band', text: 'frequencies per band', kind: 'number',
      integer: true, name: 'per-band', structural: true, doneOnly: true },
    { path: 'bands.centres', label: 'Band centres in Hz', text: 'centres / Hz', type: 'numbers', size: 40,
      name: 'band-centres', structural: true },
  ];
}

// The physical model's settings: the air's state, its absorption and a reflecting floor. Absent
// keys read as their defaults; turning an option off removes its key (a design without them is
// the plain model). optional: an empty text removes the key.
const dropEmptyModel = (o) => { if (o.model && !Object.keys(o.model).length) delete o.model; };
export function modelFields(unit) {
  return [
    { path: 'humidity', label: 'Relative humidity', text: 'humidity', kind: 'number', unitText: '%', name: 'humidity',
      get: (o) => o.humidity ?? designDefault('humidity') },
    { path: 'pressure_kpa', label: 'Atmospheric pressure', text: 'pressure', kind: 'number', unitText: 'kPa',
      name: 'pressure', get: (o) => o.pressure_kpa ?? designDefault('pressure_kpa') },
    { path: 'model.air_absorption', label: 'Air absorption', text: 'air absorption', type: 'check', name: 'air-absorption',
      get: (o) => o.model?.air_absorption ?? designDefault('model', 'air_absorption'),
      set: (o, _path, v) => { o.model ??= {}; if (v) o.model.air_absorption = true; else delete o.model.air_absorption; dropEmptyModel(o); } },
    { path: 'model.floor', label: 'Reflecting floor', text: 'reflecting floor', type: 'check', name: 'floor',
      get: (o) => Boolean(o.model?.floor), structural: true,
      set: (o, _path, v) => { o.model ??= {}; if (v) o.model.floor ??= { y: designDefault('floor', 'y'), reflection: designDefault('floor', 'reflection') }; else delete o.model.floor; dropEmptyModel(o); } },
  ].concat([
    { path: 'model.floor.y', label: 'Floor height', text: 'floor y', kind: 'length', unitText: unit, name: 'floor-y',
      get: (o) => o.model?.floor?.y ?? designDefault('floor', 'y') },
    { path: 'model.floor.reflection', label: 'Floor reflection factor (one, or one per band)', text: 'reflection',
      type: 'numbers', size: 12, name: 'floor-reflection',
      get: (o) => [o.model?.floor?.reflection ?? designDefault('floor', 'reflection')].flat(),
      set: (o, _path, v) => { o.model.floor.reflection = v.length === 1 ? v[0] : v; } },
  ].map((f) => ({ ...f, floorOnly: true })));
}

// An array's directivity as a check box: cardioid or omni (a polar file is kept, not edited).
export function directivityField(ai) {
  return { path: `array[${ai + 1}].directivity`, label: `Array ${ai + 1}, cardioid boxes`, text: 'cardioid',
    type: 'check', name: `a${ai}-cardioid`, get: (o) => (o.array[ai].directivity ?? designDefault('array', 'directivity')) === 'cardioid',
    set: (o, _path, v) => { if (v) o.array[ai].directivity = 'cardioid'; else delete o.array[ai].directivity; } };
}

export const EQ_FIELDS = [
  { path: 'eq.smooth', label: 'EQ smoothing', text: 'EQ smoothing', kind: 'number', integer: true, name: 'eq-smooth', eqOnly: true },
  { path: 'eq.points', label: 'EQ points', text: 'EQ points', kind: 'number', integer: true, name: 'eq-points', eqOnly: true, doneOnly: true },
];
