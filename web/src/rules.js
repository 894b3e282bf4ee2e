// The design format's rules in the page: schema/design.schema.json (the one definition the
// command-line tool reads too), bundled at build time and applied with Ajv, with its custom
// keywords of rules across values (docs/file-format.md). A failing value becomes the tool's one
// line, path (1-based) + the subschema's x-expected + the value:
//   array[1].box[3].face: expected a face length above 0, got -0.35
// Of several faults, the first in the order of the document is reported, as the tool does.
import Ajv2020 from 'ajv/dist/2020.js';
import schema from '../../schema/design.schema.json' with { type: 'json' };
import { speedOfSound } from './design.js';

export { schema };

// A default of the design file, as the schema states it (the one place every face reads it
// from): designDefault('humidity') for a key of the file's top level or a definition of the
// schema's own ('bands': the whole table), designDefault('floor', 'y') for a key of one of its
// tables. A name without a default is a fault of the page's own code, said at once rather than
// read as undefined.
export function designDefault(table, key = null) {
  const value = key === null ? schema.properties[table]?.default ?? schema.$defs[table]?.default
    : schema.$defs[table]?.properties?.[key]?.default;
  if (value === undefined) throw new Error(`the design file has no default for ${key === null ? table : `${table}.${key}`}`);
  return value;
}

// The name of the i-th table (1-based) of a list when the file gives it none ("Array 2"), as the
// schema's rule of unique names states it: list 'array', 'audience', 'surface' or 'plane'.
export function defaultName(list, i) {
  const node = list === 'array' ? schema.properties.array : schema.$defs.venue.properties[list];
  const rule = node?.allOf?.find((r) => r['x-unique'])?.['x-unique'];
  if (!rule) throw new Error(`the design file names no ${list} by default`);
  return rule.default.replace('{i}', String(i));
}

// The engine (its pointCount, pointSpacing and bandLabel), for the point count of an array and
// the labels of bands; the page, its worker and the tests install it once their module is loaded.
let rulesEngine = null;
export function useEngine(engine) { rulesEngine = engine; }

// ZELK_PLANE_GRID's statuses.
const PLANE_ON_ONE_LINE = 1;
const PLANE_VERTICAL = 2;
const PLANE_NOT_FLAT = 3;

function engine() {
  if (!rulesEngine) throw new Error('the design\'s rules need the engine: useEngine first');
  return rulesEngine;
}

// The labels of a [bands] table's bands ("1 kHz", "900 Hz–1.1 kHz"), as the maps, their CSV
// columns and [optimise] name them: the engine's, as the command-line tool's.
export function bandLabels(bands) {
  if (bands.kind === 'list') {
    return bands.frequencies.map((l) => engine().bandLabel(l[0], l.length === 1 ? null : l[l.length - 1]));
  }
  return bands.centres.map((c) => engine().bandLabel(c, null));
}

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
  if (typeof v === 'string') {
    // JSON escapes the C0 controls; DEL and the C1 controls are escaped too, never shown raw.
    return JSON.stringify(v.length <= SHOWN_LENGTH ? v : `${v.slice(0, SHOWN_LENGTH)}...`)
      .replace(/[\u007f-\u009f]/g, (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`);
  }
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

// A number as it is typed in a field: the design format's one rule of number texts (the schema's
// number_text, which the tool's flags obey too): TOML's decimal numbers, no hex, octal or binary,
// and no text whose value a double cannot hold (1e-400 would silently be 0, 1e400 infinite).
// Returns { value } or { error } ("expected ..., got 0x10").
const NUMBER_TEXT = new RegExp(schema.$defs.number_text.pattern);
export function numberFromText(text) {
  const rule = schema.$defs.number_text;
  const t = text.trim();
  if (!NUMBER_TEXT.test(t)) return { error: `expected ${rule['x-expected']}, got ${t || 'nothing'}` };
  if (/inf$/.test(t)) return { value: t.startsWith('-') ? -Infinity : Infinity };
  if (/nan$/.test(t)) return { value: NaN };
  const value = Number(t.replace(/_/g, ''));
  // A mantissa with a digit other than 0 never reads as 0, and a finite text never as infinite.
  const [mantissa] = t.split(/[eE]/);
  if (!Number.isFinite(value) || (value === 0 && /[1-9]/.test(mantissa))) return { error: `expected ${rule['expected_range']}, got ${t}` };
  return { value };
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

// Rules across values: the schema's custom keywords, each in an allOf entry with its own
// x-expected (docs/file-format.md), checked once every other rule holds, by one pass that follows
// the design through properties, prefixItems, items, allOf and $ref. Each keyword yields
// { parts, expected, got } of its faults.
const words = (node, values = {}) => node['x-expected'].replace(/\{(\w+)\}/g, (m, k) => (k in values ? String(values[k]) : m));
const nameOf = (table, i, rule) => table[rule.key] ?? rule.default.replace('{i}', String(i));

function node(n) {
  while (n.$ref) {
    const { $ref, ...rest } = n;
    n = { ...$ref.replace(/^#\//, '').split('/').reduce((o, k) => o[k], schema), ...rest };
  }
  return n;
}

// The value at a JSON pointer into the design; the schema's default when the design leaves it out.
function rootValue(root, pointer) {
  let n = schema;
  let v = root;
  for (const part of pointer.replace(/^\//, '').split('/')) {
    n = node(n).properties?.[part] ?? {};
    v = v && typeof v === 'object' && part in v ? v[part] : undefined;
  }
  return v === undefined ? node(n).default : v;
}

// The number of bands of a [bands] table.
const bandCount = (bands) => (bands.kind === 'list' ? bands.frequencies : bands.centres).length;

const KEYWORDS = {
  'x-ordered': function* (rule, n, v, parts) {
    if (!(v[1] >= v[0])) yield { parts, expected: words(n), got: v };
  },
  // Names label files, CSV columns and legends: two of one name could not be told apart.
  'x-unique': function* (rule, n, v, parts) {
    const seen = new Set();
    for (const [i, table] of v.entries()) {
      const name = nameOf(table, i + 1, rule);
      if (seen.has(name)) { yield { parts: [...parts, i, rule.key], expected: words(n), got: name }; return; }
      seen.add(name);
    }
  },
  'x-same-length': function* (rule, n, v, parts) {
    const len = v[0].length;
    for (const [j, item] of v.entries()) {
      if (item.length !== len) { yield { parts: [...parts, j], expected: words(n, { n: len }), got: item }; return; }
    }
  },
  // A band's label names its map, its CSV columns and its [optimise] entry: 1000 and 1000.4 Hz
  // would both be "1 kHz", and could not be told apart.
  'x-distinct-labels': function* (rule, n, v, parts) {
    const labels = bandLabels({ kind: rule, per_band: 1, [rule === 'list' ? 'frequencies' : 'centres']: v });
    const twice = labels.findIndex((label, j) => labels.indexOf(label) !== j);
    if (twice >= 0) yield { parts: [...parts, twice], expected: words(n, { label: show(labels[twice]) }), got: v[twice] };
  },
  'x-names-of': function* (rule, n, v, parts, root) {
    const names = rule.labels ? bandLabels({ per_band: 1, ...rootValue(root, rule.labels) })
      : (rootValue(root, rule.tables) ?? []).map((t, i) => nameOf(t, i + 1, rule));
    for (const [k, name] of v.entries()) {
      if (!names.includes(name)) {
        yield { parts: [...parts, k], expected: words(n, { names: names.map(show).join(', ') }), got: name };
        return;
      }
    }
  },
  // A free variable's grid lo, lo + step, ... within [lo, hi]: at least two values, at most
  // max + 1, the steps counted as the engine counts them.
  'x-grid': function* (rule, n, v, parts) {
    if (!(rule.range in v) || !(rule.step in v)) return;
    const [lo, hi] = v[rule.range];
    const step = v[rule.step];
    const steps = Math.floor((hi - lo) / step + 1e-9);
    if (!(steps >= 1 && steps <= rule.max)) yield { parts: [...parts, rule.step], expected: words(n), got: step };
  },
  // The engine counts the points (the discretiser's own routine); the length has two decimals,
  // as the tool's "%.2f" writes it.
  'x-point-count': function* (rule, n, v, parts, root) {
    const speed = speedOfSound(root);
    const count = engine().pointCount(speed, v.map((b) => b[rule.field]));
    if (count > rule.max) {
      const length = (rule.max * engine().pointSpacing(speed)).toFixed(2);
      yield { parts, expected: words(n, { max: rule.max, length, unit: root.unit ?? designDefault('unit') }), got: new Shown(`${count} points`) };
    }
  },
  // A value per band belongs to a band: a list of another length would shift or drop bands.
  'x-per-band': function* (rule, n, v, parts, root) {
    if (!Array.isArray(v)) return;
    const count = bandCount(rootValue(root, rule.bands));
    if (v.length !== count) yield { parts, expected: words(n, { n: count }), got: new Shown(`a list of ${v.length}`) };
  },
};

function* keywordFaults(schemaNode, v, parts, root) {
  const n = node(schemaNode);
  for (const [keyword, check] of Object.entries(KEYWORDS)) if (n[keyword] !== undefined) yield* check(n[keyword], n, v, parts, root);
  for (const sub of n.allOf ?? []) yield* keywordFaults(sub, v, parts, root);
  if (Array.isArray(v)) {
    const prefix = n.prefixItems ?? [];
    for (const [i, item] of v.entries()) {
      const sub = i < prefix.length ? prefix[i] : n.items;
      if (sub && typeof sub === 'object') yield* keywordFaults(sub, item, [...parts, i], root);
    }
  } else if (v && typeof v === 'object') {
    for (const [key, sub] of Object.entries(n.properties ?? {})) if (key in v) yield* keywordFaults(sub, v[key], [...parts, key], root);
  }
}

// The first fault of the rules across values, in the order of the document, or null.
function keywordFault(design) {
  const faults = [...keywordFaults(schema, design, [], design)];
  if (!faults.length) return null;
  faults.sort((a, b) => compareOrder(order(design, a.parts), order(design, b.parts)));
  const { parts, expected, got } = faults[0];
  return new RuleError(pathText(parts), expected, got);
}

// The polygon's normal (x, y, z) by Newell's sums, turned so that y is above 0 (the engine's, so
// that every face gives the same bits). Throws RuleError, in the tool's words, for corners on one
// line, a vertical polygon (the plan holds no sample of it) or a corner off the plane of the
// others; key names the plane ("venue.plane[2]").
export function planeNormal(corners, key = 'plane') {
  // The engine's check (ZELK_PLANE_GRID), the tool's too; the step does not change it.
  const g = engine().planeGrid(corners, 1);
  if (g.status === PLANE_NOT_FLAT) {
    const corner = corners[g.faultCorner - 1];
    throw new RuleError(`${key}.corners[${g.faultCorner}]`, 'a corner in the plane of the others (a flat polygon)',
      new Shown(`[${corner.map(show).join(', ')}]`));
  }
  if (g.status === PLANE_VERTICAL || g.status === PLANE_ON_ONE_LINE) {
    throw new RuleError(`${key}.corners`, 'corners of a polygon that is not vertical, with an area',
      new Shown(g.status === PLANE_VERTICAL ? 'a vertical polygon' : 'corners on one line'));
  }
  return g.normal;
}

// The planes' polygons: flat and not vertical (a rule across a plane's corners), or the fault.
function planeFault(design) {
  for (const [i, plane] of (design.venue?.plane ?? []).entries()) {
    try { planeNormal(plane.corners, `venue.plane[${i + 1}]`); } catch (e) { if (e instanceof RuleError) return e; throw e; }
  }
  return null;
}

// The first fault of a design (as its file holds it, or as the page holds it), or null.
export function firstFault(design) {
  return schemaFault(design) ?? keywordFault(design) ?? planeFault(design);
}

// { path, message } of the first fault, or null: what a field shows beside itself.
export function checkDesign(design) {
  const f = firstFault(design);
  return f ? { path: f.path, message: f.message } : null;
}
