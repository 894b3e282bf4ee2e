// A design (unit, air, arrays, venue, bands, EQ settings) and how it becomes library calls.
// The object mirrors the design file (docs/file-format.md) key for key, so that reading and
// writing a file is a matter of defaults and checks. Shared by the page, its worker and the tests.
import { parse as parseToml, stringify as writeToml, TomlError } from 'smol-toml';
import { bandLabels, defaultName, designDefault, firstFault } from './rules.js';
import outputs from '../../schema/outputs.json' with { type: 'json' };

export const MAX_ARRAYS = 4;            // the library keeps four registers
// x of a blank receiver: the library leaves its cells as they were (NaN here).
export const BLANK_X = -1e30;

// A design the rules refuse: message is the one line (path: expected ..., got ...), path the key.
export class DesignError extends Error {
  constructor(message, path = null) {
    super(message);
    this.path = path;
  }
}

// Every number derived from the design before the library is called (band and EQ frequencies,
// box records with their weights and delays, the speed of sound, lengths in another unit, the
// samples of audience lines) comes from the engine's own exports, as the command-line tool takes
// them: JavaScript's Math.pow and Math.hypot, like NumPy's loops, round their last bits their own
// way. So a design becomes the same library calls in every browser and in the tool, bit for bit.
// The page and its worker install their engine with useEngine first.
let numbersEngine = null;
export function useEngine(engine) { numbersEngine = engine; }
function engine() {
  if (!numbersEngine) throw new Error('the design\'s numbers need the engine: useEngine first');
  return numbersEngine;
}
const UNIT_CODE = { m: 0, ft: 1 };

// One length unit of the design in metres (1 or 0.3048), and one metre in the unit: the engine's
// conversion, as every other length of the design.
export const metresPerUnit = (unit) => engine().convertLength([1], UNIT_CODE[unit], UNIT_CODE.m)[0];
export const unitsPerMetre = (unit) => engine().convertLength([1], UNIT_CODE.m, UNIT_CODE[unit])[0];

export function defaultBox() {
  return { face: 0.35, splay: 2.0, arc: 0.0, delay_ms: 0.0, gain_db: 0.0, on: true };
}

// The example the page opens with: a twelve-box main array and a four-box front fill, metres.
export function exampleDesign() {
  const splays = [0, 1, 1, 1.5, 2, 2.5, 3, 4, 5, 6, 7, 8];
  return normaliseDesign({
    unit: 'm',
    // No speed and no temperature: normaliseDesign writes the engine's speed of sound of a file
    // without either.
    array: [
      { name: 'Main', x: 0.0, y: 12.0, tilt: 2.0,
        box: splays.map((splay) => ({ ...defaultBox(), splay })) },
      { name: 'Fill', x: 1.0, y: 1.6, tilt: 60.0,
        box: [0, 5, 5, 5].map((splay) => ({ ...defaultBox(), face: 0.2, splay, gain_db: -6.0 })) },
    ],
    venue: {
      grid: { x: [0.5, 40.0], y: [-1.0, 14.0], step: 0.25 },
      audience: [
        { name: 'Floor', points: [[2.0, 0.0], [20.0, 1.5], [35.0, 6.0]], step: 0.25, height: 1.2 },
      ],
    },
    bands: { kind: 'octave', centres: [125, 250, 500, 1000, 2000, 4000, 8000], per_band: 5 },
    eq: { position: [20.0, 2.7], smooth: 3, points: 200 },
  });
}

const dflt = designDefault;

// Checks a design by the format's rules (rules.js) and fills in the defaults; returns a fresh
// design. Throws DesignError with the rules' one-line message.
// The keys the page edits; others that the rules accept (the optimiser's [optimise] table, an
// audience line's weight, ...) are kept as the file gives them and written back.
const EDITED = {
  design: ['unit', 'speed_of_sound', 'temperature_c', 'array', 'venue', 'bands', 'eq'],
  array: ['name', 'x', 'y', 'tilt', 'box'],
  box: ['face', 'splay', 'arc', 'delay_ms', 'gain_db', 'on'],
  venue: ['grid', 'audience'],
  grid: ['x', 'y', 'step', 'blank_below_audience'],
  audience: ['name', 'points', 'step', 'height'],
};

function withKept(out, source, kind) {
  for (const [key, value] of Object.entries(source)) {
    if (!EDITED[kind].includes(key)) out[key] = structuredClone(value);
  }
  return out;
}

export function normaliseDesign(d) {
  const fault = firstFault(d);
  if (fault) throw new DesignError(fault.message, fault.path);
  const unit = d.unit ?? dflt('unit');
  const out = { unit };
  if (d.temperature_c !== undefined) out.temperature_c = d.temperature_c;
  else out.speed_of_sound = speedOfSound(d);
  out.array = d.array.map((a, i) => withKept({
    name: a.name ?? defaultName('array', i + 1),
    x: a.x ?? dflt('array', 'x'),
    y: a.y ?? dflt('array', 'y'),
    tilt: a.tilt ?? dflt('array', 'tilt'),
    box: a.box.map((b) => withKept({
      face: b.face,
      splay: b.splay ?? dflt('box', 'splay'),
      arc: b.arc ?? dflt('box', 'arc'),
      delay_ms: b.delay_ms ?? dflt('box', 'delay_ms'),
      gain_db: b.gain_db ?? dflt('box', 'gain_db'),
      on: b.on ?? dflt('box', 'on'),
    }, b, 'box')),
  }, a, 'array'));
  const venue = d.venue ?? {};
  out.venue = withKept({ audience: [] }, venue, 'venue');
  if (venue.grid) {
    const g = venue.grid;
    out.venue.grid = withKept({ x: [...g.x], y: [...g.y], step: g.step }, g, 'grid');
    if (g.blank_below_audience !== undefined) out.venue.grid.blank_below_audience = g.blank_below_audience;
  }
  for (const [i, line] of (venue.audience ?? []).entries()) {
    out.venue.audience.push(withKept({
      name: line.name ?? defaultName('audience', i + 1),
      points: line.points.map((p) => [...p]),
      step: line.step ?? out.venue.grid?.step ?? dflt('sample_step'),
      height: line.height ?? dflt('audience', 'height'),
    }, line, 'audience'));
  }
  const bands = d.bands ?? dflt('bands');
  out.bands = bands.kind === 'list'
    ? { kind: 'list', frequencies: bands.frequencies.map((l) => [...l]) }
    : { kind: bands.kind, centres: [...bands.centres], per_band: bands.per_band ?? dflt('bands', 'per_band') };
  const eq = d.eq ?? {};
  const grid = out.venue.grid;
  out.eq = {
    position: eq.position ? [...eq.position]
      : grid ? [(grid.x[0] + grid.x[1]) / 2, (grid.y[0] + grid.y[1]) / 2] : [...dflt('eq_position')],
    smooth: eq.smooth ?? dflt('eq', 'smooth'),
    points: eq.points ?? dflt('eq', 'points'),
  };
  return withKept(out, d, 'design');
}

// A TOML syntax error in the words the tool uses too (schema/outputs.json's toml_syntax): the
// line the reader names, the key at its start, and the cause of the reader's message.
function syntaxMessage(text, line, message) {
  const rule = outputs.toml_syntax;
  const key = (text.replace(/\r\n?/g, '\n').split('\n')[line - 1] ?? '').match(new RegExp(rule.key_pattern))?.[1];
  const cause = rule.causes.find((c) => new RegExp(c['smol-toml']).test(message))?.cause ?? rule.other;
  return rule.message.replace('{line}', String(line)).replace('{key}', key ? rule.key.replace('{key}', key) : '')
    .replace('{cause}', cause);
}

// Reads a design file. A TOML syntax error names its line and, where the line has one, its key.
// One byte-order mark before the text (as some editors write it) is no part of the text, as in
// the tool's reader; Blob.text() drops it already, but a text from elsewhere may still hold it.
export function designFromToml(text) {
  let table;
  if (text.startsWith('\uFEFF')) text = text.slice(1);
  try {
    table = parseToml(text);
  } catch (e) {
    if (!(e instanceof TomlError)) throw e;
    throw new DesignError(syntaxMessage(text, e.line, e.message.replace(/^Invalid TOML document:\s*/, '').split('\n')[0]));
  }
  return normaliseDesign(table);
}

// Writes a design file: the keys in the order of docs/file-format.md, every value as the design
// holds it (whole numbers are written as TOML integers, which the readers take as numbers too).
export function designToToml(d) {
  const file = { unit: d.unit };
  if (d.temperature_c !== undefined) file.temperature_c = d.temperature_c;
  else file.speed_of_sound = d.speed_of_sound;
  file.array = d.array.map((a) => withKept({
    name: a.name, x: a.x, y: a.y, tilt: a.tilt,
    box: a.box.map((b) => withKept({ face: b.face, splay: b.splay, arc: b.arc, delay_ms: b.delay_ms, gain_db: b.gain_db,
      on: b.on }, b, 'box')),
  }, a, 'array'));
  const venue = withKept({}, d.venue, 'venue');
  const g = d.venue.grid;
  if (g) {
    venue.grid = withKept({ x: g.x, y: g.y, step: g.step }, g, 'grid');
    if (g.blank_below_audience !== undefined) venue.grid.blank_below_audience = g.blank_below_audience;
  }
  if (d.venue.audience.length) {
    venue.audience = d.venue.audience.map((l) => withKept({ name: l.name, points: l.points, step: l.step, height: l.height },
      l, 'audience'));
  }
  if (Object.keys(venue).length) file.venue = venue;
  const b = d.bands;
  file.bands = b.kind === 'list' ? { kind: 'list', frequencies: b.frequencies }
    : { kind: b.kind, centres: b.centres, per_band: b.per_band };
  file.eq = { position: d.eq.position, smooth: d.eq.smooth, points: d.eq.points };
  return writeToml(withKept(file, d, 'design')) + '\n';
}

// Speed of sound in the design's unit per second: from the temperature, the speed given, or
// 343 m/s (for a design as its file holds it too).
export function speedOfSound(d) {
  const unit = d.unit ?? dflt('unit');
  if (d.temperature_c !== undefined) return engine().speedOfSound(UNIT_CODE[unit], d.temperature_c);
  return d.speed_of_sound ?? engine().speedOfSound(UNIT_CODE[unit], null);
}

// The physical model's keys that the page keeps in the design but does not compute with: a
// measured polar file (the page cannot read the files beside a design) and box sensitivities
// on only some of the boxes (then no box is calibrated). Their names, for the page's notice.
export function notComputed(d) {
  const left = [];
  if (d.array.some((a) => !['omni', 'cardioid'].includes(a.directivity ?? dflt('array', 'directivity')))) left.push('a polar file (taken as omni)');
  const boxes = d.array.flatMap((a) => a.box);
  const calibrated = boxes.filter((b) => b.sensitivity_db !== undefined).length;
  if (calibrated && calibrated < boxes.length) {
    left.push(`sensitivity_db on only ${calibrated} of ${boxes.length} boxes (levels stay relative)`);
  }
  // The plan view places the arrays (z, azimuth, horizontal); a horizontal polar file it cannot read.
  const polar = d.array.filter((a) => !['omni', 'cardioid'].includes(a.horizontal ?? dflt('array', 'horizontal')));
  if (polar.length) {
    left.push(`the horizontal polar file of ${polar.map((a) => a.name ?? defaultName('array', d.array.indexOf(a) + 1)).join(', ')} (taken as omni in the plan view)`);
  }
  return left;
}

// Whether every box carries its sensitivity: the levels are then dB SPL re 20 uPa.
export function calibrated(d) {
  return d.array.every((a) => a.box.every((b) => b.sensitivity_db !== undefined));
}

// Whether the audience lines and surfaces stop sound ([model] occlusion).
const occludes = (d) => d.model?.occlusion ?? dflt('model', 'occlusion');

// The extended map's options for the design and the bands of the table (band >= 0: that band
// alone), as Engine.contourModel takes them; null when the design asks for the plain model.
export function modelCall(d, table, band) {
  // band: one band's index, a list of them (the optimiser's bands), or below 0 for every band.
  const bands = Array.isArray(band) ? band : band >= 0 ? [band] : Array.from({ length: table.nBands }, (_, j) => j);
  const perBand = (v) => bands.map((j) => (Array.isArray(v) ? v[j] : v));
  const cal = calibrated(d);
  const air = d.model?.air_absorption === true;
  const floor = d.model?.floor;
  const cardioid = d.array.some((a) => a.directivity === 'cardioid');
  // Every audience line and surface is solid unless model.occlusion = false.
  const solid = !occludes(d) ? []
    : [...d.venue.audience, ...(d.venue.surface ?? [])].map((line) => line.points.map((p) => [...p]));
  if (!air && !floor && !cal && !cardioid && !solid.length) return null;
  return {
    air: air ? 2 : 0,
    temperatureC: d.temperature_c ?? dflt('absorption_temperature_c'), humidityPct: d.humidity ?? dflt('humidity'),
    pressureKpa: d.pressure_kpa ?? dflt('pressure_kpa'),
    metresPerUnit: metresPerUnit(d.unit),
    floor: floor ? { y: floor.y ?? dflt('floor', 'y'), reflection: perBand(floor.reflection ?? dflt('floor', 'reflection')) } : null,
    registers: d.array.map((a) => {
      // The axis of a box aimed s degrees down lies -s degrees from +x: the engine's sum.
      const axisDeg = engine().boxAxes(a.tilt, a.box.map((b) => b.splay));
      // (boxes, bands), box fastest.
      const sensitivityDb = cal ? bands.flatMap((_, k) => a.box.map((b) => perBand(b.sensitivity_db)[k])) : null;
      return { directivity: a.directivity === 'cardioid' ? 1 : 0, axisDeg, sensitivityDb };
    }),
    solid,
  };
}

// The EQ curve's reference frequency: bin 67 of the engine's spectrum, 67 x 14.6484375 Hz.
export const EQ_REFERENCE_HZ = 981.4453125;

// What the EQ curve is computed on, in words ("model: air absorption, cardioid, floor,
// occlusion"); null for X_STACKEQ's curve: the model counts with air absorption, a floor, a
// directivity or calibrated boxes (the venue's occlusion alone leaves the curve X_STACKEQ's).
export function eqModel(d) {
  const parts = [];
  if (d.model?.air_absorption === true) parts.push('air absorption');
  if (d.array.some((a) => a.directivity === 'cardioid')) parts.push('cardioid');
  const cal = calibrated(d);
  if (cal) parts.push('calibration');
  if (d.model?.floor) parts.push('floor');
  if (!parts.length) return null;
  if (occludes(d) && d.venue.audience.length + (d.venue.surface ?? []).length) parts.push('occlusion');
  return `model: ${parts.join(', ')}`;
}

// The extended model's options for the EQ curve at freqs (ZELK_STACKEQ_MODEL): one band per
// frequency and the reference last, each with the per-band values of the design's band whose
// centre is nearest (by frequency ratio; halfway, the lower); null for X_STACKEQ's curve.
export function eqModelCall(d, freqs) {
  if (!eqModel(d)) return null;
  const b = d.bands;
  const centres = b.kind === 'list'
    ? b.frequencies.map((l) => { const p = l.filter((f) => f > 0); return p.length ? Math.exp(p.reduce((s, f) => s + Math.log(f), 0) / p.length) : 1; })
    : b.centres;
  const picks = [...freqs, EQ_REFERENCE_HZ].map((f) => {
    const distance = centres.map((c) => Math.abs(Math.log(c) - Math.log(f)));
    const least = Math.min(...distance);
    return distance.findIndex((v) => v <= least * (1 + 1e-12));
  });
  return modelCall(d, null, picks);
}

// The same design in another unit: every length scaled, angles, times and gains kept.
export function convertUnit(d, unit) {
  if (unit === d.unit) return normaliseDesign(d);
  const L = (v) => engine().convertLength([v], UNIT_CODE[d.unit], UNIT_CODE[unit])[0];
  const P = (p) => [L(p[0]), L(p[1])];
  const out = structuredClone(d);
  out.unit = unit;
  if (out.speed_of_sound !== undefined) out.speed_of_sound = L(out.speed_of_sound);
  for (const a of out.array) {
    a.x = L(a.x); a.y = L(a.y);
    if (a.z !== undefined) a.z = L(a.z);
    for (const b of a.box) b.face = L(b.face);
  }
  const g = out.venue.grid;
  if (g) { g.x = P(g.x); g.y = P(g.y); g.step = L(g.step); }
  for (const line of out.venue.audience) {
    line.points = line.points.map(P); line.step = L(line.step); line.height = L(line.height);
  }
  for (const surface of out.venue.surface ?? []) {
    surface.points = surface.points.map(P);
    if (surface.step !== undefined) surface.step = L(surface.step);
  }
  for (const plane of out.venue.plane ?? []) {
    plane.corners = plane.corners.map((c) => c.map(L));
    if (plane.step !== undefined) plane.step = L(plane.step);
    if (plane.height !== undefined) plane.height = L(plane.height);
  }
  out.eq.position = P(out.eq.position);
  // A kept length: the reflecting floor's height.
  if (out.model?.floor?.y !== undefined) out.model.floor.y = L(out.model.floor.y);
  return normaliseDesign(out);
}

// The host's box records of one array. Tilt and splays are aiming angles (positive aims down); the
// library's walk runs straight down at 0 and turns toward +x for positive angles, and a face
// turned toward +x at its bottom aims up. So angleTerm1 is minus the tilt and angleTerm2 minus the
// running sum of the splays (the library adds the two), as the command-line tool writes them.
// The delay is in seconds and the gain a linear weight.
export function boxRecords(array) {
  const boxes = array.box;
  return engine().boxRecords(array.tilt, boxes.map((b) => b.face), boxes.map((b) => b.splay), boxes.map((b) => b.arc),
    boxes.map((b) => b.delay_ms), boxes.map((b) => b.gain_db), boxes.map((b) => (b.on ? 1 : 0)));
}

// Receiver positions of the grid at a given step: x varies fastest. Counts include both ends
// when the extent is a whole number of steps (a tolerance of 1e-9 steps absorbs the rounding).
const axisCount = (lo, hi, step) => Math.floor((hi - lo) / step + 1e-9) + 1;

export function gridAxes(grid, step = grid.step) {
  const nx = axisCount(grid.x[0], grid.x[1], step);
  const ny = axisCount(grid.y[0], grid.y[1], step);
  const xs = Array.from({ length: nx }, (_, i) => grid.x[0] + i * step);
  const ys = Array.from({ length: ny }, (_, j) => grid.y[0] + j * step);
  return { nx, ny, xs, ys, step };
}

// The receivers of the grid as float32 (x, y) pairs, x fastest. With `outline` (venueOutline),
// the receivers outside the venue are blank.
export function gridReceivers(axes, outline = null) {
  const n = axes.nx * axes.ny;
  const xy = new Float64Array(2 * n);
  for (let j = 0; j < axes.ny; ++j) {
    for (let i = 0; i < axes.nx; ++i) {
      xy[2 * (i + j * axes.nx)] = axes.xs[i];
      xy[2 * (i + j * axes.nx) + 1] = axes.ys[j];
    }
  }
  const inside = outline ? outline.inside(xy) : null;
  const recv = Float32Array.from(xy);
  if (inside) for (let k = 0; k < n; ++k) if (!inside[k]) recv[2 * k] = BLANK_X;
  return recv;
}

// How far a surface's samples lie off it on its room side, metres (as the tool's
// SURFACE_OFFSET_M): off the line for a float32 position near 1000 units, close enough to be its level.
export const SURFACE_OFFSET_M = 0.001;

// The venue's outline as the tool takes it (the engine's ZELK_VENUE_INSIDE): outside are the
// positions below the reflecting floor ([model] floor), below the audience lines when the grid
// blanks them (belowLines overrides the grid's choice), inside a deck and behind a surface's solid
// side. { inside(xy) -> Int32Array of 1 inside / 0 outside for float64 (x, y) pairs, normals: per
// surface its room normals }, or null when nothing is outside or the engine cannot use the venue.
export function venueOutline(d, belowLines = d.venue.grid?.blank_below_audience ?? dflt('grid', 'blank_below_audience')) {
  const floor = d.model?.floor;
  const surfaces = (d.venue.surface ?? []).map((s) => s.points);
  if (!floor && !belowLines && !surfaces.length) return null;
  const venue = {
    lines: d.venue.audience.map((l) => l.points), surfaces,
    // The surfaces' room side faces the first array's top; their samples lie 1 mm off them.
    toward: [d.array[0]?.x ?? 0, d.array[0]?.y ?? 0], offset: SURFACE_OFFSET_M / metresPerUnit(d.unit),
    floorY: floor ? floor.y ?? dflt('floor', 'y') : null, belowLines,
  };
  const sides = engine().venueInside(venue, []);
  if (!sides) return null;
  let at = 0;
  const normals = surfaces.map((p) => { const k = at; at += 2 * (p.length - 1); return sides.normals.slice(k, at); });
  return { inside: (xy) => engine().venueInside(venue, xy)?.inside ?? null, normals, offset: venue.offset };
}

// Piecewise-linear interpolation through (xp, fp), xp increasing, clamped at the ends.
export function interp(x, xp, fp) {
  if (x <= xp[0]) return fp[0];
  const last = xp.length - 1;
  if (x >= xp[last]) return fp[last];
  let lo = 0;
  let hi = last;
  while (hi - lo > 1) {
    const mid = (lo + hi) >> 1;
    if (xp[mid] <= x) lo = mid; else hi = mid;
  }
  // The slope first, then slope * (x - xp) + fp, in the order NumPy's interp evaluates it.
  const slope = (fp[hi] - fp[lo]) / (xp[hi] - xp[lo]);
  return slope * (x - xp[lo]) + fp[lo];
}

// Which of the receivers (float32 x, y pairs) lie below the design's reflecting floor, in the
// ground, where the engine reads -600 dB: the tool blanks an audience line's and a surface's
// samples there (the engine's rule, ZELK_VENUE_INSIDE with the floor alone). An Int32Array of 1
// below, 0 above; null without a floor.
export function belowFloor(d, recv) {
  const floor = d.model?.floor;
  if (!floor) return null;
  const venue = { lines: [], surfaces: [], toward: [0, 0], offset: 0, floorY: floor.y ?? dflt('floor', 'y') };
  const sides = engine().venueInside(venue, Float64Array.from(recv));
  return sides ? sides.inside.map((v) => 1 - v) : null;
}

// The samples of each surface as the tool takes them (its Surface.samples): every step along it
// from its first corner, the last corner too (the engine's ZELK_LINE_SAMPLES), each moved the
// outline's offset (1 mm) off the surface along its segment's room normal (ZELK_VENUE_INSIDE), a
// corner's sample along the segment that starts there. [{ name, s, x, y }], one per surface.
export function surfaceSamples(d) {
  const surfaces = d.venue.surface ?? [];
  const outline = surfaces.length ? venueOutline(d) : null;
  if (!outline) return [];
  return surfaces.map((surface, k) => {
    const step = surface.step ?? d.venue.grid?.step ?? dflt('sample_step');
    const along = engine().lineSamples(surface.points, step, 0);
    // Where each segment starts along the surface, as the tool sums them.
    const starts = [0];
    for (let i = 1; i < surface.points.length; ++i) {
      const [a, b] = [surface.points[i - 1], surface.points[i]];
      starts.push(starts[i - 1] + Math.hypot(b[0] - a[0], b[1] - a[1]));
    }
    const last = surface.points.length - 2;
    const normals = outline.normals[k];
    const x = [];
    const y = [];
    along.s.forEach((at, i) => {
      let seg = 0;
      while (seg < last && starts[seg + 1] <= at) seg++;
      x.push(along.x[i] + outline.offset * normals[2 * seg]);
      y.push(along.y[i] + outline.offset * normals[2 * seg + 1]);
    });
    return { name: surface.name ?? defaultName('surface', k + 1), s: along.s, x, y };
  });
}

// The receivers of the design's grid at a given step (blank outside the venue).
export function designGrid(d, step = d.venue.grid.step) {
  const axes = gridAxes(d.venue.grid, step);
  return { axes, recv: gridReceivers(axes, venueOutline(d)) };
}

// How many receivers the design's full map has, the grid's and the audience lines' samples
// (one more for a line's last corner), counted without making them.
export function receiverCount(d) {
  const g = d.venue.grid;
  let n = g ? axisCount(g.x[0], g.x[1], g.step) * axisCount(g.y[0], g.y[1], g.step) : 0;
  for (const line of d.venue.audience) {
    n += engine().lineSamples(line.points, line.step, line.height, true);
  }
  for (const plane of d.venue.plane ?? []) n += planeSampleCount(planeOf(d, plane));
  return n;
}

// ---------------------------------------------------------------- the planes (the plan view)

// A [[venue.plane]] table with its defaults: the step of a plane that gives none is the grid's,
// else the venue's sample step, as an audience line's.
export function planeOf(d, plane, i = d.venue.plane.indexOf(plane)) {
  return { name: plane.name ?? defaultName('plane', i + 1), corners: plane.corners,
    step: plane.step ?? d.venue.grid?.step ?? dflt('sample_step'), height: plane.height ?? dflt('plane', 'height'),
    weight: plane.weight ?? dflt('plane', 'weight') };
}

// The plan grid of a plane: the centres of the step x step cells of its bounding box in x and z
// from its lowest x and z, as the tool lays them out ({ nx, nz, xs, zs }; the engine's,
// ZELK_PLANE_GRID).
export function planeGrid(plane) {
  const { corners, step } = plane;
  const g = engine().planeGrid(corners, step);
  const xs = Array.from({ length: g.nx }, (_, i) => g.x0 + i * step);
  const zs = Array.from({ length: g.nz }, (_, i) => g.z0 + i * step);
  return { nx: g.nx, nz: g.nz, xs, zs, step };
}

// A plane's samples for the size check: a plan grid of 2^31 cells or more counts as endless.
function planeSampleCount(plane) {
  const g = engine().planeGrid(plane.corners, plane.step);
  if (g.nx < 0 || g.nz < 0) return Infinity;
  return engine().planeSamples(plane.corners, plane.step, plane.height, true) ?? 0;
}

// A plane's samples: the plan cells inside it, z rows then x fastest, each at the polygon's
// height there plus the ear height ({ grid, inside, xyz: Float64Array of (x, y, z) }), the
// engine's (ZELK_PLANE_SAMPLES), so the tool's to the bit.
export function planeSamples(plane) {
  const grid = planeGrid(plane);
  const { inside, xyz } = engine().planeSamples(plane.corners, plane.step, plane.height);
  return { grid, inside, xyz };
}

// Which of a plane's samples (float32 x, y, z triples, as the engine reads them) lie outside the
// venue at their (x, y), the section's outline taken across the room (outline: venueOutline of
// the design without the audience lines' blanking, as the tool blanks planes): below the
// reflecting floor, inside a deck, behind a surface's solid side. A Uint8Array of 1 outside, 0
// inside; null when none is.
export function planeOutside(outline, recv) {
  if (!outline) return null;
  const n = recv.length / 3;
  const xy = new Float64Array(2 * n);
  for (let i = 0; i < n; ++i) {
    xy[2 * i] = recv[3 * i];
    xy[2 * i + 1] = recv[3 * i + 1];
  }
  const inside = outline.inside(xy);
  if (!inside || inside.every((v) => v)) return null;
  return Uint8Array.from(inside, (v) => 1 - v);
}

// The levels ((n, nBands), sample fastest) with the samples flagged in `outside` (1: not
// computed, outside the venue; null: none) blank, NaN, in every band: the tool's tables leave
// them empty and its coverage figures leave them out.
export function blankSamples(levels, outside, nBands) {
  if (!outside) return levels;
  const n = outside.length;
  for (let j = 0; j < nBands; ++j) for (let i = 0; i < n; ++i) if (outside[i]) levels[i + j * n] = NaN;
  return levels;
}

// A plane's samples as the coverage figures take them (the tool's): each turned about the vertical
// through the first array's hang into the section, x = the hang's x plus the horizontal distance
// from it, y kept, so that its distance from the array's top is the distance in three dimensions.
// Float32 (x, y) pairs; square roots only, correctly rounded everywhere.
function unrolled(xyz, first) {
  const rx = first.x;
  const rz = first.z ?? dflt('array', 'z');
  const out = new Float32Array(2 * (xyz.length / 3));
  for (let i = 0; i < out.length / 2; ++i) {
    const dx = xyz[3 * i] - rx;
    const dz = xyz[3 * i + 2] - rz;
    out[2 * i] = rx + Math.sqrt(dx * dx + dz * dz);
    out[2 * i + 1] = xyz[3 * i + 1];
  }
  return out;
}

// Each array's place for the map in three dimensions: its vertical plane at z, turned by its
// azimuth about the vertical through its hang (x, z), with its horizontal pattern (a polar file,
// which the page cannot read, as omni: the notice says so).
export function placements(d) {
  return d.array.map((a) => ({ z: a.z ?? dflt('array', 'z'), azimuthDeg: a.azimuth ?? dflt('array', 'azimuth'),
    pivotX: a.x, horizontal: (a.horizontal ?? dflt('array', 'horizontal')) === 'cardioid' ? 1 : 0 }));
}

// Samples an audience line every `step` along its length from its first point, the last point
// included, each raised by the listening height. s is the distance along the line. The positions
// are interpolated as the command-line tool does, so that both give the same receivers.
export function audienceSamples(line) {
  return engine().lineSamples(line.points, line.step, line.height);
}

// Frequencies of every band, spread evenly in log frequency over the band: frequency k of N
// lies at centre * 2^(width * ((k + 0.5) / N - 0.5)), width 1 for an octave and 1/3 for a
// third. One frequency per band is the centre itself.
export function bandTable(bands) {
  // (band, frequency) with the band index fastest, as the library reads it.
  let table;
  if (bands.kind === 'list') {
    const lists = bands.frequencies;
    const nBands = lists.length;
    const nFreqs = lists[0].length;
    const given = new Float64Array(nBands * nFreqs);
    lists.forEach((l, j) => l.forEach((f, k) => { given[j + k * nBands] = f; }));
    table = { nBands, nFreqs, ...engine().bandFrequencies(0, given, nBands, nFreqs) };
  } else {
    const nBands = bands.centres.length;
    const kind = bands.kind === 'octave' ? 1 : 3;
    table = { nBands, nFreqs: bands.per_band, ...engine().bandFrequencies(kind, bands.centres, nBands, bands.per_band) };
  }
  return { nBands: table.nBands, nFreqs: table.nFreqs, freqs: table.freqs, centres: table.centres,
    labels: bandLabels(bands) };
}

// The bands' centres in Hz, at which the A-weighting of the broadband level is taken, as the
// tool's: the nominal centres, or for a list band the geometric mean of its frequencies above 0
// (0 for a band without one, which the A-weighting takes as silent).
export function bandCentres(bands) {
  return Float64Array.from(bandTable(bands).centres);  // the engine's, as for every face
}

// The temperature (degrees Celsius) at which the speed of sound is the given one, in the design's
// unit per second: the engine's inverse of speedOfSound.
export function temperatureOfSpeed(unit, speed) {
  return engine().temperatureOfSpeed(UNIT_CODE[unit], speed);
}

// The frequencies of the EQ curve: `points` values log-spaced from 20 Hz to 20 kHz.
export function eqFrequencies(points) {
  return engine().eqFrequencies(points, 20, 20000);
}

// One band's frequencies alone, for a map of that band only.
export function singleBand(table, band) {
  const freqs = new Float64Array(table.nFreqs);
  for (let k = 0; k < table.nFreqs; ++k) freqs[k] = table.freqs[band + k * table.nBands];
  return { nBands: 1, nFreqs: table.nFreqs, freqs };
}

// Everything the library needs to store the design's arrays.
export function arrayCalls(d) {
  const speed = speedOfSound(d);
  return d.array.map((a) => ({ speed, x: a.x, y: a.y, nBoxes: a.box.length, records: boxRecords(a) }));
}

// The library calls of a map: the design's arrays, the receivers of its grid at `step` (none
// without a grid), its audience lines, and the frequencies of one band (band >= 0) or of all.
export function mapScene(design, step, band, planeFactor = null) {
  const table = bandTable(design.bands);
  const bands = band >= 0 ? singleBand(table, band) : table;
  const lines = design.venue.audience.map((line) => {
    const s = audienceSamples(line);
    return Float32Array.from(s.x.flatMap((x, k) => [x, s.y[k]]));
  });
  const surfaces = surfaceSamples(design).map((s) => Float32Array.from(s.x.flatMap((x, k) => [x, s.y[k]])));
  const recv = design.venue.grid ? designGrid(design, step).recv : new Float32Array(0);
  const model = modelCall(design, table, band);
  // The planes, at their own steps (a coarse map: times planeFactor, or the grid's coarse factor),
  // as float32 (x, y, z) triples; they are mapped with the venue's solid lines as solids across the room, as the tool maps them.
  const factor = planeFactor ?? (design.venue.grid && step > 0 ? Math.round(step / design.venue.grid.step) : 1);
  const outline = design.venue.plane?.length ? venueOutline(design, false) : null;
  const planes = (design.venue.plane ?? []).map((p, i) => {
    const plane = planeOf(design, p, i);
    const samples = planeSamples(factor > 1 ? { ...plane, step: plane.step * factor } : plane);
    // The receivers as the engine reads them: those outside the venue blank (x = BLANK_X), so
    // never computed and NaN in the map, as the tool passes them.
    const recv = Float32Array.from(samples.xyz);
    const outside = planeOutside(outline, recv);
    if (outside) for (let k = 0; k < outside.length; ++k) if (outside[k]) recv[3 * k] = BLANK_X;
    return { name: plane.name, corners: plane.corners, grid: samples.grid, inside: samples.inside, xyz: samples.xyz,
      recv, outside, unrolled: unrolled(samples.xyz, design.array[0]), weight: plane.weight };
  });
  return { arrays: arrayCalls(design), recv, nBands: bands.nBands,
    nFreqs: bands.nFreqs, freqs: bands.freqs, lines, surfaces, step, model, planes,
    map3d: planes.length ? { model, placements: placements(design) } : null };
}

// The grid step of a coarse map: the full step times a whole factor, so that the map of nPoints
// source points and nFreqs frequencies needs about `terms` terms; the full step when the full
// grid is already that cheap.
export function coarseStep(grid, nPoints, nFreqs, terms) {
  const full = gridAxes(grid);
  const budgetReceivers = terms / Math.max(1, nPoints * nFreqs);
  const factor = Math.max(1, Math.ceil(Math.sqrt((full.nx * full.ny) / Math.max(1, budgetReceivers))));
  return grid.step * factor;
}

// What the engine's optimiser (ZELK_OPTIMISE_RUN) takes for a design with an [optimise] table, as
// the command-line tool gives it (python/zelk/optimise.py): the arrays' records (their angle terms
// replaced by the engine), their tilts and splays, the named arrays and the tilt range, every
// audience sample with its line and the line's weight, the distances from the first array's top,
// the frequencies of the bands that count, the model of the map for those bands, and the free
// gains and delays: (3, nArrays) grids (lowest, highest, step; 0 0 0 on arrays not optimised;
// seconds as the records hold them, ms / 1000) and each box's own gain (dB) and delay (s).
// A value of the [optimise] table's defaults, from the rules the tool reads.
function optimiseDefault(key) {
  return dflt('optimise', key);
}

// What the optimiser cannot take that the rules of the file do not say: an array whose channels
// do not sum to its boxes (the tool's message, word for word), or null.
export function optimiseFault(d) {
  for (const [i, a] of d.array.entries()) {
    if (!a.channels) continue;
    const sum = a.channels.reduce((x, y) => x + y, 0);
    if (sum !== a.box.length) {
      return `array[${i}].channels: expected box counts that sum to the array's ${a.box.length} boxes (these sum to ${sum})`;
    }
  }
  return null;
}

export function optimiseProblem(d) {
  const opt = d.optimise;
  const names = d.array.map((a) => a.name);
  const chosen = opt.arrays ?? names;
  const samples = d.venue.audience.map(audienceSamples);
  const table = bandTable(d.bands);
  const bandIndex = (opt.bands ?? table.labels).map((label) => table.labels.indexOf(label)).sort((a, b) => a - b);
  const nBands = bandIndex.length;
  const freqs = new Float64Array(nBands * table.nFreqs);
  bandIndex.forEach((j, b) => { for (let k = 0; k < table.nFreqs; ++k) freqs[b + k * nBands] = table.freqs[j + k * table.nBands]; });
  return {
    arrays: arrayCalls(d),
    optimise: d.array.map((a) => (chosen.includes(a.name) ? 1 : 0)),
    tiltRange: d.array.flatMap((a) => (chosen.includes(a.name) && opt.tilt ? opt.tilt : [a.tilt, a.tilt])),
    tilt: d.array.map((a) => a.tilt),
    splay: d.array.flatMap((a) => a.box.map((b) => b.splay)),
    sampleXY: Float32Array.from(samples.flatMap((s) => s.x.flatMap((x, i) => [x, s.y[i]]))),
    sampleLine: Int32Array.from(samples.flatMap((s, l) => s.x.map(() => l + 1))),
    lineWeight: d.venue.audience.map((l) => l.weight ?? dflt('audience', 'weight')),
    ref: [d.array[0].x, d.array[0].y],
    nBands,
    nFreqs: table.nFreqs,
    freqs,
    slope: opt.slope ?? optimiseDefault('slope'),
    splays: opt.splays,
    gainRange: opt.gain_db ? d.array.flatMap((a) => (chosen.includes(a.name) ? [...opt.gain_db, opt.gain_step_db] : [0, 0, 0]))
      : null,
    delayRange: opt.delay_ms ? d.array.flatMap((a) => (chosen.includes(a.name)
      ? [opt.delay_ms[0] / 1000, opt.delay_ms[1] / 1000, opt.delay_step_ms / 1000] : [0, 0, 0])) : null,
    gainDb: d.array.flatMap((a) => a.box.map((b) => b.gain_db ?? dflt('box', 'gain_db'))),
    delay: d.array.flatMap((a) => a.box.map((b) => (b.delay_ms ?? dflt('box', 'delay_ms')) / 1000)),
    model: modelCall(d, table, bandIndex),
    // The objective's settings and the rigging: each box's amplifier channel within its array
    // (the array's channels are box counts, top to bottom), null for a channel per box.
    monotone: opt.monotone ?? optimiseDefault('monotone'),
    maxLevelLossDb: opt.max_level_loss_db ?? optimiseDefault('max_level_loss_db'),
    tonalWeight: opt.tonal_weight ?? optimiseDefault('tonal_weight'),
    avoidMarginDb: opt.avoid_margin_db ?? optimiseDefault('avoid_margin_db'),
    channel: d.array.some((a) => a.channels) && !optimiseFault(d) ? Int32Array.from(d.array.flatMap((a) => (a.channels
      ? a.channels.flatMap((n, c) => Array(n).fill(c + 1)) : a.box.map((_, i) => i + 1)))) : null,
    avoidedSurfaces: (d.venue.surface ?? []).filter((s) => (s.avoid ?? dflt('surface', 'avoid')) > 0).map((s, i) => s.name ?? defaultName('surface', i + 1)),
  };
}

// The design with what the optimiser chose (an engine.optimise result for problem p): its angles,
// and each box's gain and delay where they moved, stated as the tool writes them (to 1e-9 dB or ms,
// without the binary noise of the grid's sums).
export function withOptimised(d, p, r) {
  const out = withAngles(d, r.tilt, r.splay);
  const inFileUnits = (v) => Number(v.toFixed(9));
  let at = 0;
  for (const a of out.array) {
    for (const b of a.box) {
      if (r.gainDb[at] !== p.gainDb[at]) b.gain_db = inFileUnits(r.gainDb[at]);
      if (r.delay[at] !== p.delay[at]) b.delay_ms = inFileUnits(r.delay[at] * 1000);
      at++;
    }
  }
  return out;
}

// The design with the optimiser's angles: tilt per array, the splays of every box in order.
export function withAngles(d, tilt, splay) {
  const out = structuredClone(d);
  let at = 0;
  out.array.forEach((a, i) => {
    a.tilt = tilt[i];
    for (const b of a.box) b.splay = splay[at++];
  });
  return out;
}
