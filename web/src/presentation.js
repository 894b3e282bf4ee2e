// What the page writes and draws as the command-line tool does, from the one definition both
// read: schema/outputs.json (the references of levels, the columns of the level tables, the
// colour scale of the maps), bundled at build time.
import outputs from '../../schema/outputs.json' with { type: 'json' };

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
  v.sort((a, b) => a - b);
  const h = (v.length - 1) * (SCALE.percentile / 100);
  const below = Math.floor(h);
  const gamma = h - below;
  const a = v[below];
  const b = v[Math.min(below + 1, v.length - 1)];
  // NumPy's two-sided form of the interpolation, so that the figure is the tool's to the last bit.
  const p = gamma >= 0.5 ? b - (b - a) * (1 - gamma) : a + (b - a) * gamma;
  const q = step || SCALE.round_db;
  return q * Math.ceil(p / q);
}

export const DEFAULT_RANGE_DB = SCALE.range_db;
export const BLANK_COLOUR = SCALE.blank;

// The palette as SCALE.levels colours (0-255), quiet to loud: entry i is the stops interpolated
// linearly at i / (levels - 1), each channel taken to 8 bits as matplotlib does (x 255, cut).
export const PALETTE = Array.from({ length: SCALE.levels }, (_, i) => {
  const t = i / (SCALE.levels - 1);
  const stops = SCALE.palette;
  let k = 1;
  while (k < stops.length - 1 && t > stops[k][0]) k++;
  const [t0, c0] = stops[k - 1];
  const [t1, c1] = stops[k];
  const f = (t - t0) / (t1 - t0);
  return c0.map((c, n) => Math.trunc(255 * (c + f * (c1[n] - c))));
});

// The colour of the fraction t of the scale (clipped to 0 ... 1): entry floor(t * levels), the
// last at t = 1, as the tool's colour map.
export function colourAt(t) {
  const u = Math.min(1, Math.max(0, t));
  return PALETTE[Math.min(SCALE.levels - 1, Math.floor(u * SCALE.levels))];
}
