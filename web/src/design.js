// A design (unit, air, arrays, venue, bands, EQ settings) and how it becomes library calls.
// The object mirrors the design file (docs/file-format.md) key for key, so that reading and
// writing a file is a matter of defaults and checks. Shared by the page, its worker and the tests.
import { parseToml, writeToml, IntValue } from './toml.js';

export const MAX_ARRAYS = 4;            // the library keeps four registers
export const BOX_RECORD_SIZE = 356;     // bytes between the host's box records
export const FEET_PER_METRE = 1 / 0.3048;
const BOX = { face: 0, arc: 8, angleTerm1: 24, angleTerm2: 32, delay: 40, weight: 48, active: 66 };

export class DesignError extends Error {}

export function defaultBox() {
  return { face: 0.35, splay: 2.0, arc: 0.0, delay_ms: 0.0, gain_db: 0.0, on: true };
}

// The example the page opens with: a twelve-box main array and a four-box front fill, metres.
// In the library's frame a positive angle turns the walk down the faces toward +x, which turns
// the faces' coverage toward +y; the arrays here aim down at the audience, so their tilts and
// splays are negative.
export function exampleDesign() {
  const splays = [0, -1, -1, -1.5, -2, -2.5, -3, -4, -5, -6, -7, -8];
  return normaliseDesign({
    unit: 'm',
    speed_of_sound: 343.0,
    array: [
      { name: 'Main', x: 0.0, y: 12.0, tilt: -2.0,
        box: splays.map((splay) => ({ ...defaultBox(), splay })) },
      { name: 'Fill', x: 1.0, y: 1.6, tilt: -60.0,
        box: [0, -5, -5, -5].map((splay) => ({ ...defaultBox(), face: 0.2, splay, gain_db: -6.0 })) },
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

function num(v, what, { min = -Infinity, above = null, integer = false } = {}) {
  if (typeof v !== 'number' || !Number.isFinite(v)) throw new DesignError(`${what} must be a number`);
  if (integer && !Number.isInteger(v)) throw new DesignError(`${what} must be a whole number`);
  if (above !== null && !(v > above)) throw new DesignError(`${what} must be above ${above}`);
  if (v < min) throw new DesignError(`${what} must be at least ${min}`);
  return v;
}

function pair(v, what) {
  if (!Array.isArray(v) || v.length !== 2) throw new DesignError(`${what} must be a pair [a, b]`);
  return [num(v[0], `${what}[1]`), num(v[1], `${what}[2]`)];
}

// Fills in defaults and checks every value; returns a fresh design. Throws DesignError.
export function normaliseDesign(d) {
  const unit = d.unit ?? 'm';
  if (unit !== 'm' && unit !== 'ft') throw new DesignError('unit must be "m" or "ft"');
  if (d.speed_of_sound !== undefined && d.temperature_c !== undefined) {
    throw new DesignError('give speed_of_sound or temperature_c, not both');
  }
  const out = { unit };
  if (d.temperature_c !== undefined) out.temperature_c = num(d.temperature_c, 'temperature_c', { above: -273.15 });
  else out.speed_of_sound = num(d.speed_of_sound ?? (unit === 'm' ? 343.0 : 343.0 * FEET_PER_METRE),
    'speed_of_sound', { above: 0 });

  const arrays = d.array ?? [];
  if (!Array.isArray(arrays) || arrays.length < 1) throw new DesignError('a design needs at least one [[array]]');
  if (arrays.length > MAX_ARRAYS) throw new DesignError(`at most ${MAX_ARRAYS} arrays`);
  out.array = arrays.map((a, i) => {
    const what = `array ${i + 1}`;
    const boxes = a.box ?? [];
    if (!Array.isArray(boxes) || boxes.length < 1) throw new DesignError(`${what} needs at least one box`);
    return {
      name: String(a.name ?? `Array ${i + 1}`),
      x: num(a.x ?? 0, `${what} x`),
      y: num(a.y ?? 0, `${what} y`),
      tilt: num(a.tilt ?? 0, `${what} tilt`),
      box: boxes.map((b, k) => {
        const bw = `${what} box ${k + 1}`;
        return {
          face: num(b.face, `${bw} face`, { above: 0 }),
          splay: num(b.splay ?? 0, `${bw} splay`),
          arc: num(b.arc ?? 0, `${bw} arc`, { min: 0 }),
          delay_ms: num(b.delay_ms ?? 0, `${bw} delay_ms`),
          gain_db: num(b.gain_db ?? 0, `${bw} gain_db`),
          on: b.on === undefined ? true : Boolean(b.on),
        };
      }),
    };
  });

  const venue = d.venue ?? {};
  out.venue = { audience: [] };
  if (venue.grid) {
    const g = venue.grid;
    const x = pair(g.x, 'venue.grid.x');
    const y = pair(g.y, 'venue.grid.y');
    if (!(x[1] >= x[0]) || !(y[1] >= y[0])) throw new DesignError('venue.grid: [min, max] with min <= max');
    out.venue.grid = { x, y, step: num(g.step, 'venue.grid.step', { above: 0 }) };
  }
  for (const [i, line] of (venue.audience ?? []).entries()) {
    const what = `audience line ${i + 1}`;
    if (!Array.isArray(line.points) || line.points.length < 2) throw new DesignError(`${what} needs two points or more`);
    out.venue.audience.push({
      name: String(line.name ?? `Line ${i + 1}`),
      points: line.points.map((p, k) => pair(p, `${what} point ${k + 1}`)),
      step: num(line.step ?? out.venue.grid?.step ?? 0.25, `${what} step`, { above: 0 }),
      height: num(line.height ?? 0, `${what} height`),
    });
  }

  const bands = d.bands ?? { kind: 'octave', centres: [125, 250, 500, 1000, 2000, 4000, 8000], per_band: 5 };
  if (bands.kind === 'list') {
    const lists = bands.frequencies;
    if (!Array.isArray(lists) || lists.length < 1) throw new DesignError('bands.frequencies needs one list per band');
    const n = Array.isArray(lists[0]) ? lists[0].length : 0;
    if (n < 1) throw new DesignError('bands.frequencies: every band needs a frequency');
    out.bands = {
      kind: 'list',
      frequencies: lists.map((l, j) => {
        if (!Array.isArray(l) || l.length !== n) throw new DesignError('bands.frequencies: all bands the same length');
        return l.map((f, k) => num(f, `band ${j + 1} frequency ${k + 1}`, { min: 0 }));
      }),
    };
  } else if (bands.kind === 'octave' || bands.kind === 'third-octave') {
    const centres = bands.centres;
    if (!Array.isArray(centres) || centres.length < 1) throw new DesignError('bands.centres needs a centre');
    out.bands = {
      kind: bands.kind,
      centres: centres.map((c, j) => num(c, `band centre ${j + 1}`, { above: 0 })),
      per_band: num(bands.per_band ?? 1, 'bands.per_band', { min: 1, integer: true }),
    };
  } else {
    throw new DesignError('bands.kind must be "octave", "third-octave" or "list"');
  }

  const eq = d.eq ?? {};
  const grid = out.venue.grid;
  out.eq = {
    position: eq.position ? pair(eq.position, 'eq.position')
      : grid ? [(grid.x[0] + grid.x[1]) / 2, (grid.y[0] + grid.y[1]) / 2] : [10, 1.2],
    smooth: num(eq.smooth ?? 3, 'eq.smooth', { min: 0, integer: true }),
    points: num(eq.points ?? 200, 'eq.points', { min: 2, integer: true }),
  };
  if (out.eq.points > 2049) throw new DesignError('eq.points: at most 2049');
  return out;
}

export function designFromToml(text) {
  return normaliseDesign(parseToml(text));
}

export function designToToml(d) {
  const sections = [{ entries: [
    ['unit', d.unit, '"m" or "ft": every length in the file'],
    d.temperature_c !== undefined ? ['temperature_c', d.temperature_c, 'degrees Celsius']
      : ['speed_of_sound', d.speed_of_sound, 'unit per second'],
  ] }];
  for (const a of d.array) {
    sections.push({ header: 'array', arrayOfTables: true, entries: [
      ['name', a.name], ['x', a.x], ['y', a.y], ['tilt', a.tilt, 'degrees'],
    ] });
    for (const b of a.box) {
      sections.push({ header: 'array.box', arrayOfTables: true, entries: [
        ['face', b.face], ['splay', b.splay], ['arc', b.arc], ['delay_ms', b.delay_ms], ['gain_db', b.gain_db],
        ['on', b.on],
      ] });
    }
  }
  const g = d.venue.grid;
  if (g) sections.push({ header: 'venue.grid', entries: [['x', g.x], ['y', g.y], ['step', g.step]] });
  for (const line of d.venue.audience) {
    sections.push({ header: 'venue.audience', arrayOfTables: true, entries: [
      ['name', line.name], ['points', line.points], ['step', line.step], ['height', line.height],
    ] });
  }
  const b = d.bands;
  sections.push({ header: 'bands', entries: b.kind === 'list'
    ? [['kind', 'list'], ['frequencies', b.frequencies]]
    : [['kind', b.kind], ['centres', b.centres], ['per_band', new IntValue(b.per_band)]] });
  sections.push({ header: 'eq', entries: [
    ['position', d.eq.position], ['smooth', new IntValue(d.eq.smooth)], ['points', new IntValue(d.eq.points)],
  ] });
  return writeToml(sections);
}

// Speed of sound in the design's unit per second.
export function speedOfSound(d) {
  if (d.temperature_c !== undefined) {
    const metres = 331.3 * Math.sqrt(1 + d.temperature_c / 273.15);
    return d.unit === 'm' ? metres : metres * FEET_PER_METRE;
  }
  return d.speed_of_sound;
}

// The same design in another unit: every length scaled, angles, times and gains kept.
export function convertUnit(d, unit) {
  if (unit === d.unit) return normaliseDesign(d);
  const f = unit === 'ft' ? FEET_PER_METRE : 1 / FEET_PER_METRE;
  const L = (v) => v * f;
  const P = (p) => [L(p[0]), L(p[1])];
  const out = structuredClone(d);
  out.unit = unit;
  if (out.speed_of_sound !== undefined) out.speed_of_sound = L(out.speed_of_sound);
  for (const a of out.array) {
    a.x = L(a.x); a.y = L(a.y);
    for (const b of a.box) b.face = L(b.face);
  }
  const g = out.venue.grid;
  if (g) { g.x = P(g.x); g.y = P(g.y); g.step = L(g.step); }
  for (const line of out.venue.audience) {
    line.points = line.points.map(P); line.step = L(line.step); line.height = L(line.height);
  }
  out.eq.position = P(out.eq.position);
  return normaliseDesign(out);
}

// The host's box records of one array: angleTerm1 is the tilt, angleTerm2 the running sum of the
// splays (the library adds the two), the delay in seconds and the gain as a linear weight.
export function boxRecords(array) {
  const bytes = new Uint8Array(BOX_RECORD_SIZE * array.box.length);
  const view = new DataView(bytes.buffer);
  let splaySum = 0;
  array.box.forEach((b, i) => {
    const at = i * BOX_RECORD_SIZE;
    splaySum += b.splay;
    view.setFloat64(at + BOX.face, b.face, true);
    view.setFloat64(at + BOX.arc, b.arc, true);
    view.setFloat64(at + BOX.angleTerm1, array.tilt, true);
    view.setFloat64(at + BOX.angleTerm2, splaySum, true);
    view.setFloat64(at + BOX.delay, b.delay_ms / 1000, true);
    view.setFloat64(at + BOX.weight, 10 ** (b.gain_db / 20), true);
    view.setUint8(at + BOX.active, b.on ? 1 : 0);
  });
  return bytes;
}

// Receiver positions of the grid at a given step: x varies fastest. Counts include both ends
// when the extent is a whole number of steps (a tolerance of 1e-9 steps absorbs the rounding).
export function gridAxes(grid, step = grid.step) {
  const count = (lo, hi) => Math.floor((hi - lo) / step + 1e-9) + 1;
  const nx = count(grid.x[0], grid.x[1]);
  const ny = count(grid.y[0], grid.y[1]);
  const xs = Array.from({ length: nx }, (_, i) => grid.x[0] + i * step);
  const ys = Array.from({ length: ny }, (_, j) => grid.y[0] + j * step);
  return { nx, ny, xs, ys, step };
}

export function gridReceivers(axes) {
  const recv = new Float32Array(2 * axes.nx * axes.ny);
  for (let j = 0; j < axes.ny; ++j) {
    for (let i = 0; i < axes.nx; ++i) {
      const at = 2 * (i + j * axes.nx);
      recv[at] = axes.xs[i];
      recv[at + 1] = axes.ys[j];
    }
  }
  return recv;
}

// Samples an audience line every `step` along its length from its first point, the last point
// included, each raised by the listening height. s is the distance along the line.
export function audienceSamples(line) {
  const pts = line.points;
  const out = { s: [], x: [], y: [] };
  let start = 0;
  let total = 0;
  const segs = [];
  for (let i = 1; i < pts.length; ++i) {
    const len = Math.hypot(pts[i][0] - pts[i - 1][0], pts[i][1] - pts[i - 1][1]);
    segs.push({ a: pts[i - 1], b: pts[i], from: total, len });
    total += len;
  }
  const n = Math.floor(total / line.step + 1e-9) + 1;
  let seg = 0;
  for (let k = 0; k < n; ++k) {
    const s = k * line.step;
    while (seg < segs.length - 1 && s > segs[seg].from + segs[seg].len) seg++;
    const { a, b, from, len } = segs[seg];
    const t = len > 0 ? Math.min(1, (s - from) / len) : 0;
    out.s.push(s);
    out.x.push(a[0] + t * (b[0] - a[0]));
    out.y.push(a[1] + t * (b[1] - a[1]) + line.height);
  }
  if (total - (n - 1) * line.step > 1e-9 * line.step) {
    const last = pts[pts.length - 1];
    out.s.push(total); out.x.push(last[0]); out.y.push(last[1] + line.height);
  }
  return out;
}

// Frequencies of every band, spread evenly in log frequency over the band: frequency k of N
// lies at centre * 2^(width * ((k + 0.5) / N - 0.5)), width 1 for an octave and 1/3 for a
// third. One frequency per band is the centre itself.
export function bandTable(bands) {
  let lists;
  if (bands.kind === 'list') {
    lists = bands.frequencies;
  } else {
    const width = bands.kind === 'octave' ? 1 : 1 / 3;
    const n = bands.per_band;
    lists = bands.centres.map((c) => Array.from({ length: n },
      (_, k) => (n === 1 ? c : c * 2 ** (width * ((k + 0.5) / n - 0.5)))));
  }
  const nBands = lists.length;
  const nFreqs = lists[0].length;
  // (band, frequency) with the band index fastest, as the library reads it.
  const freqs = new Float64Array(nBands * nFreqs);
  lists.forEach((l, j) => l.forEach((f, k) => { freqs[j + k * nBands] = f; }));
  return { nBands, nFreqs, freqs, labels: bandLabels(bands) };
}

export function bandLabels(bands) {
  if (bands.kind === 'list') {
    return bands.frequencies.map((l) => `${formatHz(l[0])}–${formatHz(l[l.length - 1])}`);
  }
  return bands.centres.map(formatHz);
}

export function formatHz(f) {
  return f >= 1000 ? `${+(f / 1000).toPrecision(3)} kHz` : `${+f.toPrecision(3)} Hz`;
}

// The frequencies of the EQ curve: `points` values log-spaced from 20 Hz to 20 kHz.
export function eqFrequencies(points) {
  return Float64Array.from({ length: points }, (_, i) => 20 * 1000 ** (i / (points - 1)));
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
