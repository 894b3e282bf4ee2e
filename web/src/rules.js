// The design format's rules in the page: schema/design.schema.json (the one definition the
// command-line tool reads too), bundled at build time and applied with Ajv, and the few rules a
// schema cannot say (docs/file-format.md lists them). A failing value becomes the tool's one
// line, path (1-based) + the subschema's x-expected + the value:
//   array[1].box[3].face: expected a face length above 0, got -0.35
// Of several faults, the first in the order of the document is reported, as the tool does.
import Ajv2020 from 'ajv/dist/2020.js';
import schema from '../../schema/design.schema.json' with { type: 'json' };
import { bandLabels, speedOfSound } from './design.js';

export { schema };

// The engine's own point spacing (Engine.pointSpacing), for the point count of an array; the
// page, its worker and the tests install it once their module is loaded.
let spacingOf = null;
export function usePointSpacing(fn) { spacingOf = fn; }

const POINT_SLOTS = 4000;     // points one register holds
const SHOWN_LENGTH = 40;      // a value shown in a message is cut past this many characters

// A number that is not finite is no number for the rules (NaN would pass every minimum and
// maximum otherwise): it is wrapped so that every rule asking for a number fails, and the
// message shows it as TOML writes it.
class NonFinite {
  constructor(value) { this.value = value; }
}

function wrapNonFinite(v) {
  if (typeof v === 'number') return Number.isFinite(v) ? v : new NonFinite(v);
  if (Array.isArray(v)) return v.map(wrapNonFinite);
  if (v && typeof v === 'object' && !(v instanceof Date)) {
    const out = {};
    for (const [k, x] of Object.entries(v)) out[k] = wrapNonFinite(x);
    return out;
  }
  return v;
}

// A description that a message shows as it is ("5300 points"), not as a quoted string.
class Shown {
  constructor(text) { this.text = text; }
}

const plainList = (list) => list.every((v) => typeof v === 'number' || typeof v === 'string'
  || v instanceof NonFinite || (Array.isArray(v) && plainList(v)));

// A value as a message shows it (docs/file-format.md, "Messages"): numbers as ECMAScript writes
// them, nan and inf as TOML does, strings quoted and cut, tables and long lists described.
export function show(v) {
  if (v instanceof Shown) return v.text;
  if (v instanceof NonFinite || typeof v === 'number') {
    const x = v instanceof NonFinite ? v.value : v;
    if (Number.isNaN(x)) return 'nan';
    if (x === Infinity) return 'inf';
    if (x === -Infinity) return '-inf';
    return Object.is(x, -0) ? '0' : String(x);
  }
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'string') return JSON.stringify(v.length <= SHOWN_LENGTH ? v : `${v.slice(0, SHOWN_LENGTH)}...`);
  if (v instanceof Date) return 'a date or time';
  if (Array.isArray(v)) {
    if (plainList(v)) {
      const text = `[${v.map(show).join(', ')}]`;
      if (text.length <= SHOWN_LENGTH) return text;
    }
    return `a list of ${v.length} item${v.length === 1 ? '' : 's'}`;
  }
  if (v && typeof v === 'object') return 'a table';
  return `a ${typeof v}`;
}

export class RuleError extends Error {
  constructor(path, expected, got, hasGot = true) {
    super(`${path}: expected ${expected}${hasGot ? `, got ${show(got)}` : ''}`);
    this.path = path;
    this.expected = expected;
  }
}

const ajv = new Ajv2020({ allErrors: true, verbose: true, strict: false });
const validate = ajv.compile(schema);

function resolve(node) {
  while (node && node['x-expected'] === undefined && node.$ref) {
    node = node.$ref.replace(/^#\//, '').split('/').reduce((o, k) => o[k], schema);
  }
  return node;
}

const pathText = (parts) => parts.reduce((text, p) => (typeof p === 'number' ? `${text}[${p + 1}]`
  : text ? `${text}.${p}` : p), '');

// "/array/0/box/1" -> ['array', 0, 'box', 1]
function instanceParts(pointer, instance) {
  const parts = [];
  let node = instance;
  for (const raw of pointer.split('/').slice(1)) {
    const key = raw.replace(/~1/g, '/').replace(/~0/g, '~');
    const part = Array.isArray(node) ? Number(key) : key;
    parts.push(part);
    node = node?.[part];
  }
  return parts;
}

// Document order: a key by its place in its table (a missing key after the present ones), an
// index by itself; a table before the keys inside it.
function order(instance, parts) {
  const out = [];
  let node = instance;
  for (const part of parts) {
    if (Array.isArray(node) && typeof part === 'number') { out.push(part); node = node[part]; }
    else if (node && typeof node === 'object') {
      const keys = Object.keys(node);
      out.push(keys.includes(part) ? keys.indexOf(part) : keys.length);
      node = node[part];
    } else { out.push(0); node = undefined; }
  }
  return out;
}

function compareOrder(a, b) {
  for (let i = 0; i < Math.min(a.length, b.length); ++i) if (a[i] !== b[i]) return a[i] - b[i];
  return a.length - b.length;
}

// Ajv's report of one fault -> { parts, expected, got, hasGot }, or null for a report that only
// says a branch failed (its own faults are reported beside it).
function fault(error, instance) {
  const parts = instanceParts(error.instancePath, instance);
  const node = error.parentSchema;
  if (error.keyword === 'if' || error.keyword === 'anyOf' || error.keyword === 'oneOf') return null;
  if (error.keyword === 'required') {
    const name = error.params.missingProperty;
    return { parts: [...parts, name], expected: resolve(node.properties[name])['x-expected'], hasGot: false };
  }
  if (error.keyword === 'additionalProperties') {
    const known = Object.keys(node.properties ?? {});
    return { parts: [...parts, error.params.additionalProperty], expected: `one of the keys ${known.join(', ')}`, hasGot: false };
  }
  return { parts, expected: resolve(node)['x-expected'], got: error.data, hasGot: true };
}

// The schema's first fault of a design as read from its file, or null.
function schemaFault(design) {
  const instance = wrapNonFinite(design);
  if (validate(instance)) return null;
  const faults = validate.errors.map((e) => ({ f: fault(e, instance), depth: e.schemaPath.split('/').length }))
    .filter((x) => x.f);
  faults.sort((a, b) => compareOrder(order(instance, a.f.parts), order(instance, b.f.parts)) || a.depth - b.depth);
  const { parts, expected, got, hasGot } = faults[0].f;
  return new RuleError(pathText(parts), expected, got, hasGot);
}

// The rules a schema cannot say, on a design that the schema accepts.
function otherFault(design) {
  const grid = design.venue?.grid;
  if (grid) for (const name of ['x', 'y']) if (!(grid[name][1] >= grid[name][0])) {
    return new RuleError(`venue.grid.${name}`, 'a pair [min, max] with min <= max', grid[name]);
  }
  const unit = design.unit ?? 'm';
  const speed = speedOfSound(design);
  for (const [i, a] of design.array.entries()) {
    // The engine's discretiser: each box int(face / spacing + 1) points.
    if (!spacingOf) throw new Error('the point count needs the engine: usePointSpacing first');
    const spacing = spacingOf(speed);
    const n = a.box.reduce((sum, b) => sum + Math.trunc(b.face / spacing + 1), 0);
    if (n > POINT_SLOTS) {
      return new RuleError(`array[${i + 1}].box`,
        `at most ${POINT_SLOTS} source points (about ${(POINT_SLOTS * spacing).toFixed(2)} ${unit} of faces)`,
        new Shown(`${n} points`));
    }
  }
  const unique = (names, key, what) => {
    const seen = new Set();
    for (const [i, name] of names.entries()) {
      if (seen.has(name)) return new RuleError(`${key}[${i + 1}].name`, `a name that no other ${what} has`, name);
      seen.add(name);
    }
    return null;
  };
  const arrays = unique(design.array.map((a, i) => a.name ?? `Array ${i + 1}`), 'array', 'array');
  if (arrays) return arrays;
  const lines = unique((design.venue?.audience ?? []).map((l, i) => l.name ?? `Line ${i + 1}`), 'venue.audience', 'audience line');
  if (lines) return lines;
  const bands = design.bands ?? schema.$defs.bands.default;
  if (bands.kind === 'list') {
    const n = bands.frequencies[0].length;
    for (const [j, band] of bands.frequencies.entries()) {
      if (band.length !== n) return new RuleError(`bands.frequencies[${j + 1}]`, `${n} frequencies, as in the first band`, band);
    }
  }
  // A band's label names its map, its CSV columns and its [optimise] entry: 1000 and 1000.4 Hz
  // would both be "1 kHz", and could not be told apart.
  const labels = bandLabels({ per_band: 1, ...bands });
  const twice = labels.findIndex((label, j) => labels.indexOf(label) !== j);
  if (twice >= 0) {
    const [key, values] = bands.kind === 'list' ? ['frequencies', bands.frequencies] : ['centres', bands.centres];
    return new RuleError(`bands.${key}[${twice + 1}]`, `a band whose label (${show(labels[twice])}) no other band has`, values[twice]);
  }
  return design.optimise ? optimiseFault(design, bands) : null;
}

// The [optimise] table's rules that need the rest of the design: the arrays and bands it names
// exist, and its tilt range runs from lowest to highest.
function optimiseFault(design, bands) {
  const table = design.optimise;
  const names = design.array.map((a, i) => a.name ?? `Array ${i + 1}`);
  for (const [k, name] of (table.arrays ?? []).entries()) {
    if (!names.includes(name)) {
      return new RuleError(`optimise.arrays[${k + 1}]`, `the name of one of the file's arrays (${names.map(show).join(', ')})`, name);
    }
  }
  if (table.tilt && !(table.tilt[0] <= table.tilt[1])) {
    return new RuleError('optimise.tilt', '[lowest, highest] with lowest <= highest', table.tilt);
  }
  const labels = bandLabels({ per_band: 1, ...bands });
  for (const [k, label] of (table.bands ?? []).entries()) {
    if (!labels.includes(label)) {
      return new RuleError(`optimise.bands[${k + 1}]`, `one of the file's bands (${labels.map(show).join(', ')})`, label);
    }
  }
  return null;
}

// The first fault of a design (as its file holds it, or as the page holds it), or null.
export function firstFault(design) {
  return schemaFault(design) ?? otherFault(design);
}

// { path, message } of the first fault, or null: what a field shows beside itself.
export function checkDesign(design) {
  const f = firstFault(design);
  return f ? { path: f.path, message: f.message } : null;
}
