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
