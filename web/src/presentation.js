// What the page writes and draws as the command-line tool does, from the one definition both
// read: schema/outputs.json (the references of levels, the columns of the level tables, the
// colour scale of the maps), bundled at build time.
import outputs from '../../schema/outputs.json' with { type: 'json' };
import { audienceSamples, gridAxes, venueOutline } from './design.js';

export { outputs };
const SCALE = outputs.colour_scale;

// What 0 dB is: the engine's own levels, or dB SPL when every box is calibrated.
export const levelReference = (calibrated) => outputs.level_references[calibrated ? 'spl' : 'relative'];

// A band's label as a column or file name part, as the tool's: '1 kHz' -> '1kHz',
// '900 Hz–1.1 kHz' -> '900Hz-1.1kHz'.
export const bandPart = (label) => label.replace(/ /g, '').replace(/\u2013/g, '-');

const fill = (template, values) => template.replace(/\{(\w+)\}/g, (_, k) => values[k]);

// The columns of a level table (the tool's grid.csv): x, y, a level per band, the sum of all
// bands and the A-weighted sum.
export function levelColumns(unit, labels, calibrated) {
  const c = outputs.columns;
  const reference = levelReference(calibrated).key;
  return [fill(c.x, { unit }), fill(c.y, { unit }), ...labels.map((l) => fill(c.band, { band: bandPart(l), reference })),
    fill(c.sum, { reference }), fill(c.a_sum, { reference })];
}

// The columns of a plane's table (the tool's plane_NAME.csv): x, y, z (the tool names z as it
// names x and y), then the level columns of levelColumns.
export function planeColumns(unit, labels, calibrated) {
  const [x, y, ...levels] = levelColumns(unit, labels, calibrated);
  return [x, y, `z_${unit}`, ...levels];
}

// A number as the tool's tables write it (Python's repr of a float): the shortest digits that
// read back as the same double, in fixed notation with at least one decimal ("12.0", "0.0001")
// for a decimal exponent from -4 to 15, else in scientific notation with a signed exponent of at
// least two digits ("1e-05", "1.5e+16"); a blank (NaN) as an empty cell.
export function numberText(v) {
  if (Number.isNaN(v)) return '';
  if (!Number.isFinite(v)) return v > 0 ? 'inf' : '-inf';
  const sign = v < 0 || Object.is(v, -0) ? '-' : '';
  if (v === 0) return `${sign}0.0`;
  // toExponential() without a count gives the shortest digits that read back as v.
  const [mantissa, exponent] = Math.abs(v).toExponential().split('e');
  const e = Number(exponent);
  const digits = mantissa.replace('.', '');
  if (e < -4 || e >= 16) {
    const tail = digits.length > 1 ? `.${digits.slice(1)}` : '';
    return `${sign}${digits[0]}${tail}e${e < 0 ? '-' : '+'}${String(Math.abs(e)).padStart(2, '0')}`;
  }
  if (e < 0) return `${sign}0.${'0'.repeat(-e - 1)}${digits}`;
  return `${sign}${digits.slice(0, e + 1).padEnd(e + 1, '0')}.${digits.slice(e + 1) || '0'}`;
}

// The text of a table as the tool writes its CSV files: the header line, then one line per row
// of the equally long columns (numbers by numberText), each line ended by a newline.
export function csvText(header, columns) {
  const n = columns.length ? columns[0].length : 0;
  const rows = [header.join(',')];
  for (let i = 0; i < n; ++i) rows.push(columns.map((c) => numberText(c[i])).join(','));
  return `${rows.join('\n')}\n`;
}

// The text of a grid's table as the tool's grid.csv: the receivers' x and y (x fastest), their
// levels per band ((nx * ny, bands), receiver fastest), the sum of the bands and the A-weighted
// sum ([sum, aSum]); a blank receiver's levels as empty cells.
export function gridCsv(axes, levels, sums, unit, labels, calibrated) {
  const { nx, ny } = axes;
  const n = nx * ny;
  const x = Float64Array.from({ length: n }, (_, i) => axes.xs[i % nx]);
  const y = Float64Array.from({ length: n }, (_, i) => axes.ys[Math.floor(i / nx)]);
  return csvText(levelColumns(unit, labels, calibrated),
    [x, y, ...labels.map((_, j) => levels.subarray(j * n, (j + 1) * n)), ...sums]);
}

// The text of a plane's table as the tool's plane_NAME.csv: its samples' x, y and z (plane.xyz,
// the doubles the tool writes), their levels per band ((samples, bands), sample fastest), the sum
// of the bands and the A-weighted sum ([sum, aSum]); a sample outside the venue as empty cells.
export function planeCsv(plane, levels, sums, unit, labels, calibrated) {
  const n = plane.xyz.length / 3;
  const coordinate = (k) => Float64Array.from({ length: n }, (_, i) => plane.xyz[3 * i + k]);
  return csvText(planeColumns(unit, labels, calibrated), [coordinate(0), coordinate(1), coordinate(2),
    ...labels.map((_, j) => levels.subarray(j * n, (j + 1) * n)), ...sums]);
}

// A name as part of a file name, as the tool makes it: letters and digits (of any script), '-'
// and '_' kept, every other character '_', cut to 80 characters ('_' for an empty name).
export function filePart(name) {
  return Array.from(name, (c) => (/^[\p{L}\p{N}_-]$/u.test(c) ? c : '_')).slice(0, 80).join('') || '_';
}

// File names made unique in order, as the tool's: a name met before gets _2, _3, ... before its
// suffix.
export function uniqueNames(names) {
  const seen = new Set();
  return names.map((name) => {
    const dot = name.lastIndexOf('.');
    const [stem, suffix] = dot < 0 ? ['', name] : [name.slice(0, dot), name.slice(dot)];
    let candidate = name;
    for (let n = 2; seen.has(candidate); ++n) candidate = dot < 0 ? `_${n}${name}` : `${stem}_${n}${suffix}`;
    seen.add(candidate);
    return candidate;
  });
}

// The top of the colour scale of levels: their SCALE.percentile-th percentile (linear between
// order statistics, as NumPy's default) over the computed levels above the engine's floor,
// rounded up to a multiple of SCALE.round_db (or of `step`, the isobars'); 0 when none is.
export function scaleTop(levels, step = 0) {
  const v = [];
  for (const x of levels) if (Number.isFinite(x) && x > SCALE.floor_db) v.push(x);
  if (!v.length) return 0;
  const q = step || SCALE.round_db;
  return q * Math.ceil(percentile(v, SCALE.percentile) / q);
}

// The p-th percentile of the values v (sorted here), linear between order statistics in NumPy's
// two-sided form of the interpolation, so that the figure is the tool's to the last bit.
function percentile(v, p) {
  v.sort((a, b) => a - b);
  const h = (v.length - 1) * (p / 100);
  const below = Math.floor(h);
  const gamma = h - below;
  const a = v[below];
  const b = v[Math.min(below + 1, v.length - 1)];
  return gamma >= 0.5 ? b - (b - a) * (1 - gamma) : a + (b - a) * gamma;
}

export const DEFAULT_RANGE_DB = SCALE.range_db;
export const BLANK_COLOUR = SCALE.blank;
// The words for the receivers that are not computed (drawn in BLANK_COLOUR), the tool's legends'.
export const NOT_COMPUTED = outputs.not_computed;

// A palette as `levels` colours (0-255), from its stops [position, [r, g, b] 0..1]: entry i is
// the stops interpolated linearly at i / (levels - 1), each channel taken to 8 bits as
// matplotlib does (x 255, cut).
function paletteOf(stops, levels) {
  return Array.from({ length: levels }, (_, i) => {
    const t = i / (levels - 1);
    let k = 1;
    while (k < stops.length - 1 && t > stops[k][0]) k++;
    const [t0, c0] = stops[k - 1];
    const [t1, c1] = stops[k];
    const f = (t - t0) / (t1 - t0);
    return c0.map((c, n) => Math.trunc(255 * (c + f * (c1[n] - c))));
  });
}

// The maps' palette, quiet to loud.
export const PALETTE = paletteOf(SCALE.palette, SCALE.levels);

// The colour of the fraction t of the scale (clipped to 0 ... 1): entry floor(t * levels), the
// last at t = 1, as the tool's colour map.
export function colourAt(t) {
  const u = Math.min(1, Math.max(0, t));
  return PALETTE[Math.min(SCALE.levels - 1, Math.floor(u * SCALE.levels))];
}

// The scale of a difference of levels (B - A), centred on 0: half its span is the
// difference scale's percentile of |B - A| over the cells computed in both, rounded up to its
// round_db, at least min_half_range_db (the tool's zelk compare).
const DIFF = outputs.difference_scale;
export function differenceHalfRange(diff) {
  const v = [];
  for (const x of diff) if (Number.isFinite(x)) v.push(Math.abs(x));
  const half = v.length ? percentile(v, DIFF.percentile) : 0;
  return Math.max(DIFF.min_half_range_db, DIFF.round_db * Math.ceil(half / DIFF.round_db));
}

const DIFF_PALETTE = paletteOf(DIFF.palette, DIFF.levels);

// The colour of the fraction t of the difference scale (0: -half, 0.5: no difference, 1: +half).
export function differenceColourAt(t) {
  const u = Math.min(1, Math.max(0, t));
  return DIFF_PALETTE[Math.min(DIFF.levels - 1, Math.floor(u * DIFF.levels))];
}

// How each audience line is drawn, as the tool draws it: { raised, depth } per line. A line is
// raised (a deck `depth` deep in the design's unit: deck_steps grid steps, at least deck_fraction
// of the height the grid's receivers span) when more than half of its samples have a computed
// receiver one listening height and one grid step below them (a balcony, or any line of a grid
// that blanks nothing); else it is the floor, drawn as its edge.
export function audienceDrawing(design) {
  const grid = design.venue.grid;
  if (!grid) return design.venue.audience.map(() => ({ raised: false, depth: 0 }));
  const rule = outputs.audience_lines;
  const { ys, ny } = gridAxes(grid);
  const depth = Math.max(rule.deck_steps * grid.step, rule.deck_fraction * Math.max(ys[ny - 1] - ys[0], grid.step));
  const outline = venueOutline(design);
  return design.venue.audience.map((line) => {
    const s = audienceSamples(line);
    const probes = Float64Array.from(s.x.flatMap((x, k) => [x, s.y[k] - line.height - grid.step]));
    const inside = outline ? outline.inside(probes) : null;
    const below = s.x.filter((_, k) => !inside || inside[k]).length;
    return { raised: below / s.x.length > 0.5, depth };
  });
}
