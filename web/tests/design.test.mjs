// Reading and writing design files and the design's conversion to library calls, without a browser.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { parse as parseToml } from 'smol-toml';
import * as D from '../src/design.js';
import { defaultName, designDefault, schema } from '../src/rules.js';
import { engineForDesigns, loadEngine } from './node_engine.mjs';
import { libraryMessage } from '../src/messages.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, '..', '..');

// The rules take the point spacing from the engine, the powers and distances from its C library.
before(async () => {
  await engineForDesigns();
});

describe('TOML reader', () => {
  // The bundled library, on every construct that design files use.
  test('the constructs of design files', () => {
    const doc = parseToml(`
# comment
unit = "ft"   # trailing comment
'quoted key' = 'lit\\eral'
none = ""
"esc" = "a\\"b\\\\c\\u00e9\\n"
n = -12_000
f = 6.5e-3
plus = +0.25
hex = 0x1F
flags = [true, false]
nested = [[1.0, 2.0],
  [3.0, 4.0],   # inside an array
]
empty = []
inline = { a = 1, b.c = "x" }

[venue.grid]
x = [0.5, 40.0]

[[array]]
name = "A"
  [[array.box]]
  face = 0.35
  [[array.box]]
  face = 0.4

[[array]]
name = "B"
  [[array.box]]
  face = 1
`);
    assert.equal(doc.unit, 'ft');
    assert.equal(doc['quoted key'], 'lit\\eral');
    assert.equal(doc.none, '');
    assert.equal(doc.esc, 'a"b\\cé\n');
    assert.deepEqual([doc.n, doc.f, doc.plus, doc.hex], [-12000, 6.5e-3, 0.25, 31]);
    assert.deepEqual(doc.flags, [true, false]);
    assert.deepEqual(doc.nested, [[1, 2], [3, 4]]);
    assert.deepEqual(doc.empty, []);
    // Inline tables come back as objects without a prototype.
    assert.deepEqual(JSON.parse(JSON.stringify(doc.inline)), { a: 1, b: { c: 'x' } });
    assert.deepEqual(doc.venue.grid.x, [0.5, 40]);
    assert.deepEqual(doc.array.map((a) => [a.name, a.box.map((b) => b.face)]), [['A', [0.35, 0.4]], ['B', [1]]]);
  });

  test('syntax errors name their line and their key, in the words of the shared corpus', () => {
    // tests/faces/syntax_errors.json holds the corpus both faces give the same message for
    // (faces.test.mjs); here the reader's own causes each meet their words.
    const cases = [
      ['a = 1\na = 2', 'line 2, key a: expected valid TOML, got a key or table defined twice'],
      ['a = "open', 'line 1, key a: expected valid TOML, got a string left open, or a control character in it'],
      ['x = [1, 2', 'line 1, key x: expected valid TOML, got a list or inline table left open, or a comma missing'],
      ['unit = "m"\nx = 1 2', 'line 2, key x: expected valid TOML, got more on the line after a value, or an unfinished number'],
      ['[a]\nb = 1\n[a.b]', 'line 3: expected valid TOML, got a key or table defined twice'],
      ['x = """long', 'line 1, key x: expected valid TOML, got a string left open, or a control character in it'],
      ['= 3', 'line 1: expected valid TOML, got a key or table header that is not well formed'],
    ];
    for (const [text, message] of cases) {
      assert.throws(() => D.designFromToml(text), (e) => e instanceof D.DesignError && e.message === message,
        JSON.stringify(text));
    }
  });
});

describe('defaults of the design file', () => {
  // The values a file may leave out are the schema's (the tool reads the same file), and a key the
  // schema gives no default is refused at once rather than read as undefined.
  test('a design without the air and floor keys computes with the schema\'s defaults', () => {
    const air = schema.properties;
    const design = D.normaliseDesign({ ...D.exampleDesign(), model: { air_absorption: true, floor: {} } });
    const call = D.modelCall(design, D.bandTable(design.bands), 0);
    assert.deepEqual([call.temperatureC, call.humidityPct, call.pressureKpa, call.floor.y, call.floor.reflection],
      [schema.$defs.absorption_temperature_c.default, air.humidity.default, air.pressure_kpa.default,
        schema.$defs.floor.properties.y.default, [schema.$defs.floor.properties.reflection.default]]);
    // Without a grid: a line's step and the listening position.
    const gridless = D.normaliseDesign({ array: [{ box: [{ face: 0.3 }] }], venue: { audience: [{ points: [[1, 0], [5, 0]] }] } });
    assert.deepEqual([gridless.venue.audience[0].step, gridless.eq.position],
      [schema.$defs.sample_step.default, schema.$defs.eq_position.default]);
    assert.equal(designDefault('eq', 'points'), schema.$defs.eq.properties.points.default);
    for (const [table, key] of [['speed_of_sound', null], ['box', 'face'], ['floor', 'height'], ['nowhere', 'x']]) {
      assert.throws(() => designDefault(table, key), /^Error: the design file has no default for /);
    }
  });

  test('unnamed arrays, lines and surfaces take the names the rules of unique names give them', () => {
    const unnamed = D.normaliseDesign({ array: [{ box: [{ face: 0.3 }] }, { box: [{ face: 0.3 }] }],
      venue: { audience: [{ points: [[1, 0], [5, 0]] }] } });
    assert.deepEqual([...unnamed.array.map((a) => a.name), unnamed.venue.audience[0].name], ['Array 1', 'Array 2', 'Line 1']);
    assert.deepEqual(['array', 'audience', 'surface', 'plane'].map((list) => defaultName(list, 3)),
      ['Array 3', 'Line 3', 'Surface 3', 'Plane 3']);
    assert.throws(() => defaultName('box', 1), { message: 'the design file names no box by default' });
  });
});

describe('design files', () => {
  const files = [
    ...fs.readdirSync(path.join(here, 'fixtures')).map((f) => path.join(here, 'fixtures', f)),
    ...(fs.existsSync(path.join(repo, 'examples'))
      ? fs.readdirSync(path.join(repo, 'examples')).map((f) => path.join(repo, 'examples', f)) : []),
  ].filter((f) => f.endsWith('.toml'));

  test('writing and reading again gives the same design', () => {
    assert.ok(files.length >= 2);
    for (const file of [...files, null]) {
      const design = file ? D.designFromToml(fs.readFileSync(file, 'utf8')) : D.exampleDesign();
      const again = D.designFromToml(D.designToToml(design));
      assert.deepEqual(again, design, file ?? 'the built-in example');
    }
  });

  test('the [optimise] table and audience line weights are kept when the page writes the file', () => {
    const text = fs.readFileSync(path.join(repo, 'tests', 'designs', 'valid_optimise.toml'), 'utf8');
    const written = parseToml(D.designToToml(D.designFromToml(text)));
    assert.deepEqual(written.optimise, parseToml(text).optimise);
    assert.equal(written.venue.audience[0].weight, 2);
  });

  test('the physical model\'s keys are kept, converted with the unit, and the page\'s record of them', () => {
    const text = fs.readFileSync(path.join(repo, 'tests', 'designs', 'valid_model.toml'), 'utf8');
    const design = D.designFromToml(text);
    const file = parseToml(text);
    const written = parseToml(D.designToToml(design));
    for (const key of ['humidity', 'pressure_kpa', 'model']) assert.deepEqual(written[key], file[key], key);
    assert.equal(written.array[0].directivity, 'cardioid');
    assert.deepEqual(written.array[0].box.map((b) => b.sensitivity_db), [128, [127.5, 128]]);
    const feet = D.convertUnit({ ...design, model: { floor: { y: 0.3048, reflection: 0.5 } } }, 'ft');
    assert.ok(Math.abs(feet.model.floor.y - 1) < 1e-12);
    // The record: every box calibrated (levels in dB SPL), per band values of the second band alone.
    assert.ok(D.calibrated(design));
    const table = D.bandTable(design.bands);
    const one = D.modelCall(design, table, 1);
    assert.deepEqual({ air: one.air, t: one.temperatureC, rh: one.humidityPct, p: one.pressureKpa, floor: one.floor },
      { air: 2, t: 15, rh: 70, p: 98.5, floor: { y: 0, reflection: [0.7] } });
    assert.deepEqual(one.registers[0], { directivity: 1, axisDeg: [-2, -5], sensitivityDb: [128, 128] });
    assert.deepEqual(D.modelCall(design, table, -1).registers[0].sensitivityDb, [128, 127.5, 128, 128]);
    assert.deepEqual(D.notComputed(design), []);
    const base = D.designFromToml(fs.readFileSync(path.join(repo, 'tests', 'designs', 'base.toml'), 'utf8'));
    // A venue's model is its occlusion alone: its audience lines are solid, unless occlusion = false.
    assert.deepEqual(D.modelCall(base, D.bandTable(base.bands), -1).solid, base.venue.audience.map((l) => l.points));
    assert.equal(D.modelCall({ ...base, model: { occlusion: false } }, D.bandTable(base.bands), -1), null);
    assert.equal(D.eqModel(base), null);
    assert.equal(D.eqModel(design), 'model: air absorption, cardioid, calibration, floor, occlusion');
    base.array[0].box[0].sensitivity_db = 120;
    base.array[0].directivity = 'horn.csv';
    assert.deepEqual(D.notComputed(base), ['a polar file (taken as omni)',
      'sensitivity_db on only 1 of 2 boxes (levels stay relative)']);
    // Planes and the arrays' places across the room are mapped by the plan view; a horizontal
    // polar file the page cannot read is said.
    const room = D.designFromToml(fs.readFileSync(path.join(repo, 'examples', 'room_left_right.toml'), 'utf8'));
    assert.deepEqual(D.notComputed(room), []);
    room.array[1].horizontal = 'wide.csv';
    assert.deepEqual(D.notComputed(room), ['the horizontal polar file of Right (taken as omni in the plan view)']);
  });

  test('planes: kept through a file, converted with the unit, sampled, and refused in the tool\'s words', () => {
    const text = fs.readFileSync(path.join(repo, 'examples', 'room_left_right.toml'), 'utf8');
    const design = D.designFromToml(text);
    const file = parseToml(text);
    const written = parseToml(D.designToToml(design));
    assert.deepEqual(written.venue.plane, file.venue.plane);
    for (const key of ['z', 'azimuth', 'horizontal']) assert.deepEqual(written.array.map((a) => a[key]), file.array.map((a) => a[key]), key);
    // Feet: every length of the planes and arrays, angles kept; back to metres within rounding.
    const feet = D.convertUnit(design, 'ft');
    assert.ok(Math.abs(feet.array[0].z - -6 / 0.3048) < 1e-9);
    assert.equal(feet.array[0].azimuth, 8);
    assert.ok(Math.abs(feet.venue.plane[1].corners[1][1] - 8.5 / 0.3048) < 1e-9);
    assert.ok(Math.abs(feet.venue.plane[0].height - 1.2 / 0.3048) < 1e-9);
    assert.ok(Math.abs(feet.venue.plane[0].step - 0.25 / 0.3048) < 1e-9);
    // A unit square at y = 2 sampled every 0.25: 16 cell centres at 0.125 + k 0.25, raised by the height.
    const square = D.planeSamples({ corners: [[0, 2, 0], [1, 2, 0], [1, 2, 1], [0, 2, 1]], step: 0.25, height: 1.5 });
    assert.equal(square.xyz.length, 3 * 16);
    assert.deepEqual(Array.from(square.xyz.subarray(0, 6)), [0.125, 3.5, 0.125, 0.375, 3.5, 0.125]);
    // A triangle keeps the cells whose centres are inside it (even-odd), on its slope.
    const wedge = D.planeSamples({ corners: [[0, 0, 0], [2, 1, 0], [0, 0, 2]], step: 0.5, height: 0 });
    const xyz = Array.from(wedge.xyz);
    for (let k = 0; k < xyz.length; k += 3) {
      assert.ok(xyz[k] + xyz[k + 2] < 2, `(${xyz[k]}, ${xyz[k + 2]}) inside`);
      assert.ok(Math.abs(xyz[k + 1] - xyz[k] / 2) < 1e-12, `y = x / 2 at (${xyz[k]}, ${xyz[k + 2]})`);
    }
    assert.equal(xyz.length / 3, 6);
    // The scene: the planes in three dimensions with each array's place; a coarse map's planes coarser.
    const scene = D.mapScene(design, 0, 0);
    assert.deepEqual(scene.map3d.placements.map((p) => [p.z, p.azimuthDeg, p.pivotX, p.horizontal]),
      [[-6, 8, 0, 1], [6, -8, 0, 1], [0, 0, 0.5, 1]]);
    assert.deepEqual(scene.planes.map((p) => p.name), ['Stalls', 'Balcony']);
    // A coarse map's planes: every second cell each way, the same outline.
    const coarse = D.mapScene(design, 0, 0, 2);
    scene.planes.forEach((p, k) => {
      const n = p.recv.length / 3;
      const m = coarse.planes[k].recv.length / 3;
      assert.ok(m > n / 5 && m < n / 3, `${p.name}: ${m} coarse samples of ${n}`);
      assert.equal(coarse.planes[k].grid.step, 2 * p.grid.step);
    });
    assert.equal(D.mapScene(D.designFromToml(D.designToToml(D.exampleDesign())), 0.25, 0).map3d, null);
    const bad = (corners) => text.replace(/corners = \[\[24\.0.*\n/, `corners = ${corners}\n`);
    for (const [corners, message] of [
      ['[[24.0, 6.0, -13.0], [34.0, 6.0, -13.0], [34.0, 8.5, -13.0]]',
        'venue.plane[2].corners: expected corners of a polygon that is not vertical, with an area, got a vertical polygon'],
      ['[[24.0, 6.0, -13.0], [30.0, 6.0, -13.0], [34.0, 6.0, -13.0]]',
        'venue.plane[2].corners: expected corners of a polygon that is not vertical, with an area, got corners on one line'],
      ['[[24.0, 6.0, -13.0], [34.0, 6.0, -13.0], [34.0, 6.0, 13.0], [24.0, 7.0, 13.0]]',
        'venue.plane[2].corners[2]: expected a corner in the plane of the others (a flat polygon), got [34, 6, -13]'],
    ]) {
      assert.throws(() => D.designFromToml(bad(corners)), (e) => e instanceof D.DesignError && e.message === message, corners);
    }
  });

  test('mistakes are refused with the key that holds them', () => {
    const base = 'unit = "m"\n[[array]]\n[[array.box]]\nface = 0.3\n';
    const cases = [
      ['unit = "yd"\n', 'unit: expected "m" or "ft", got "yd"'],
      [`${base}colour = "red"\n`, 'array[1].box[1].colour: expected one of the keys face, splay, arc, delay_ms, gain_db, on, sensitivity_db'],
      [`${base}on = 1\n`, 'array[1].box[1].on: expected true or false, got 1'],
      [`${base}arc = 180.0\n`, 'array[1].box[1].arc: expected an arc of 0 or from 0.000001 up to (not including) 180 degrees, got 180'],
      [`${base}[venue.grid]\nx = [0.0, 1.0]\ny = [0.0, 1.0]\nstep = 0.1\nblank_below_audience = true\n`,
        'venue.audience: expected [[venue.audience]] lines to blank below'],
      [`speed_of_sound = 343.0\ntemperature_c = 20.0\n${base}`,
        'temperature_c: expected either speed_of_sound or temperature_c, not both, got 20'],
      [`${base}[bands]\nkind = "list"\nfrequencies = [[100.0, 200.0], [300.0]]\n`,
        'bands.frequencies[2]: expected 2 frequencies, as in the first band, got [300]'],
      ['unit = "m"\n', 'array: expected one to 4 [[array]] tables'],
      [`${base}face = nan\n`.replace('face = 0.3\n', ''), 'array[1].box[1].face: expected a face length above 0, got nan'],
    ];
    for (const [text, message] of cases) {
      assert.throws(() => D.designFromToml(text), (e) => e instanceof D.DesignError && e.message === message, text);
    }
  });

  // The corpus that the command-line tool's tests run too: each file valid, or its one message.
  test('the shared corpus of design files', () => {
    const dir = path.join(repo, 'tests', 'designs');
    const expected = JSON.parse(fs.readFileSync(path.join(dir, 'expected.json'), 'utf8'));
    const names = fs.readdirSync(dir).filter((f) => f.endsWith('.toml')).sort();
    assert.deepEqual(names, Object.keys(expected).sort(), 'every file of the corpus has its expected result');
    const verdict = (text) => { try { D.designFromToml(text); return 'valid'; } catch (e) { return e.message; } };
    const wrong = names.map((f) => [f, verdict(fs.readFileSync(path.join(dir, f), 'utf8')), expected[f]])
      .filter(([, got, want]) => got !== want);
    assert.deepEqual(wrong, []);
  });
});

describe('library calls of a design', () => {
  test('box records: aiming angles negated and summed, delay in seconds, gain as weight', () => {
    const records = D.boxRecords({ tilt: 2, box: [
      { face: 0.35, splay: 0, arc: 5, delay_ms: 0, gain_db: 0, on: true },
      { face: 0.4, splay: 1.5, arc: 0, delay_ms: 2.5, gain_db: -6, on: false },
      { face: 0.5, splay: 3, arc: 0, delay_ms: 0, gain_db: 20, on: true },
    ] });
    assert.equal(records.length, 3 * 356);
    const v = new DataView(records.buffer);
    const field = (r, off) => v.getFloat64(r * 356 + off, true);
    assert.deepEqual([0, 1, 2].map((r) => field(r, 0)), [0.35, 0.4, 0.5]);
    assert.deepEqual([0, 1, 2].map((r) => field(r, 8)), [5, 0, 0]);
    assert.deepEqual([0, 1, 2].map((r) => field(r, 24)), [-2, -2, -2]);
    assert.deepEqual([0, 1, 2].map((r) => field(r, 32)), [-0, -1.5, -4.5]);
    assert.deepEqual([0, 1, 2].map((r) => field(r, 40)), [0, 0.0025, 0]);
    assert.equal(field(0, 48), 1);
    assert.ok(Math.abs(field(1, 48) - 0.5011872336272722) < 1e-15);
    assert.ok(Math.abs(field(2, 48) - 10) < 1e-14);
    assert.deepEqual([0, 1, 2].map((r) => records[r * 356 + 66]), [1, 0, 1]);
    // Every byte the library does not read stays zero.
    const read = new Set();
    for (let r = 0; r < 3; ++r) {
      for (const off of [0, 8, 24, 32, 40, 48]) for (let k = 0; k < 8; ++k) read.add(r * 356 + off + k);
      read.add(r * 356 + 66);
    }
    assert.ok(records.every((b, i) => read.has(i) || b === 0));
  });

  test('grid: both ends included, x fastest, blank below the audience lines', () => {
    const axes = D.gridAxes({ x: [0, 1], y: [0, 0.3], step: 0.1 });
    assert.deepEqual([axes.nx, axes.ny], [11, 4]);
    const design = D.normaliseDesign({
      array: [{ box: [{ face: 0.3 }] }],
      venue: {
        grid: { x: [0, 4], y: [0, 2], step: 1, blank_below_audience: true },
        audience: [{ points: [[1, 0], [3, 2]], step: 1 }],
      },
    });
    const { recv } = D.designGrid(design);
    const blank = [];
    for (let i = 0; i < recv.length / 2; ++i) if (recv[2 * i] === Math.fround(D.BLANK_X)) blank.push(i);
    // The floor rises from (1, 0) to (3, 2): below it lie (2, 0) and (3, 0), (3, 1); x = 0 and 4
    // are beyond the line, where nothing is blank.
    assert.deepEqual(blank, [2, 3, 8]);
    assert.deepEqual(Array.from(recv.subarray(0, 4)), [0, 0, 1, 0]);
  });

  test('audience lines: every step along the polyline, the last corner included, raised by the height', () => {
    const s = D.audienceSamples({ points: [[0, 0], [3, 4], [3, 5.5]], step: 2, height: 1.2 });
    assert.deepEqual(s.s, [0, 2, 4, 6, 6.5]);
    const expect = [[0, 1.2], [1.2, 2.8], [2.4, 4.4], [3, 6.2], [3, 6.7]];
    s.x.forEach((x, k) => {
      assert.ok(Math.abs(x - expect[k][0]) < 1e-12 && Math.abs(s.y[k] - expect[k][1]) < 1e-12, `${k}: ${x}, ${s.y[k]}`);
    });
  });

  test('bands: spread over the band in log frequency, band index fastest', () => {
    const octave = D.bandTable({ kind: 'octave', centres: [500, 1000], per_band: 2 });
    assert.deepEqual([octave.nBands, octave.nFreqs], [2, 2]);
    const near = (a, b) => Math.abs(a - b) < 1e-9;
    const f = octave.freqs;  // (500 Hz, k = 0), (1 kHz, k = 0), (500 Hz, k = 1), (1 kHz, k = 1)
    assert.ok(near(f[0], 500 * 2 ** -0.25) && near(f[1], 1000 * 2 ** -0.25) && near(f[2], 500 * 2 ** 0.25)
      && near(f[3], 1000 * 2 ** 0.25), String(f));
    const third = D.bandTable({ kind: 'third-octave', centres: [1000], per_band: 3 });
    assert.ok([-1 / 9, 0, 1 / 9].every((e, k) => near(third.freqs[k], 1000 * 2 ** e)), String(third.freqs));
    assert.deepEqual(Array.from(D.bandTable({ kind: 'octave', centres: [125], per_band: 1 }).freqs), [125]);
    const list = D.bandTable({ kind: 'list', frequencies: [[900, 1000, 1100], [1800, 2000, 2200]] });
    assert.deepEqual(Array.from(list.freqs), [900, 1800, 1000, 2000, 1100, 2200]);
    assert.deepEqual(list.labels, ['900 Hz–1.1 kHz', '1.8 kHz–2.2 kHz']);
  });

  test('speed of sound from the temperature, and a change of unit', () => {
    const feet = D.normaliseDesign({ unit: 'ft', temperature_c: 0, array: [{ box: [{ face: 1 }] }] });
    assert.equal(D.speedOfSound(feet), 331.3 / 0.3048);
    const metres = D.convertUnit(D.exampleDesign(), 'ft');
    assert.ok(Math.abs(metres.array[0].y - 12 / 0.3048) < 1e-9);
    assert.ok(Math.abs(metres.speed_of_sound - 343 / 0.3048) < 1e-9);
    assert.equal(metres.array[0].tilt, 2);
    const back = D.convertUnit(metres, 'm');
    assert.ok(Math.abs(back.venue.grid.step - 0.25) < 1e-12);
    assert.ok(Math.abs(back.venue.audience[0].height - 1.2) < 1e-12);
  });
});

describe('the physical model through the module', () => {
  // A box of one point (a face shorter than the spacing) at (0, 0) facing +x, metres.
  const onePoint = (extra = {}) => D.normaliseDesign({ array: [{ name: 'P', box: [{ face: 0.001, ...extra }] }] });
  const levels = (engine, design, model, recv, freqs) => {
    engine.storeArrays(D.arrayCalls(design));
    const rx = Float32Array.from(recv.flat());
    return model ? engine.contourModel(model, rx, freqs.length, 1, freqs) : engine.contour(rx, freqs.length, 1, freqs);
  };

  test('cardioid, floor and calibration as the physics has them', async () => {
    const raised = [];
    const engine = await loadEngine('zelk', (text, caption) => raised.push([text, caption]));
    const design = onePoint();
    const table = { nBands: 1 };
    const recv = [[10, 0], [0, 10], [-10, 0]];  // ahead, to the side, behind
    const cardioid = { ...D.modelCall({ ...design, array: [{ ...design.array[0], directivity: 'cardioid' }] },
      table, -1) };
    const plain = levels(engine, design, null, recv, [1000]);
    const card = levels(engine, design, cardioid, recv, [1000]);
    assert.equal(card[0], plain[0]);                                  // factor 1 on the axis
    assert.ok(Math.abs(card[1] - plain[1] - 20 * Math.log10(0.5)) < 1e-9);  // (1 + cos 90) / 2
    assert.equal(card[2], -600);                                       // nothing straight back
    // A floor 1 m below that reflects nothing is the free field; below it, no sound.
    const floor = { ...cardioid, registers: [{ directivity: 0, axisDeg: [0], sensitivityDb: null }],
      floor: { y: -1, reflection: [0] } };
    const withFloor = levels(engine, design, floor, [[10, 0], [5, -2]], [1000]);
    assert.ok(Math.abs(withFloor[0] - plain[0]) < 1e-9);
    assert.equal(withFloor[1], -600);
    // A calibrated box far out on its axis: sensitivity - 20 log10(r / 1 m).
    const box = D.normaliseDesign({ array: [{ name: 'B', box: [{ face: 0.4, sensitivity_db: 124 }] }] });
    const spl = levels(engine, box, D.modelCall(box, table, -1), [[200, -0.2]], [125]);
    assert.ok(Math.abs(spl[0] - (124 - 20 * Math.log10(200))) < 2e-3, String(spl[0]));
    assert.deepEqual(raised, []);
  });

  test('solid lines shadow through the page\'s record, and the EQ curve follows the model', async () => {
    const raised = [];
    const engine = await loadEngine('zelk', (text, caption) => raised.push([text, caption]));
    const design = { ...onePoint(), venue: { audience: [{ name: 'Deck', points: [[5, 1], [20, 1]], step: 0.5, height: 0 }] } };
    design.array[0].y = 3;
    const table = { nBands: 1 };
    // Under the deck (the path crosses it) and above it (in view).
    const recv = [[15, -1], [15, 4]];
    const solid = D.modelCall(design, table, -1);
    assert.deepEqual(solid.solid, [[[5, 1], [20, 1]]]);
    const free = levels(engine, design, null, recv, [4000]);
    const shadowed = levels(engine, design, solid, recv, [4000]);
    assert.ok(free[0] - shadowed[0] > 10, `${free[0]} ${shadowed[0]}`);
    assert.equal(shadowed[1], free[1]);
    // The EQ on the model: the map's own levels at the seat, reference (981.4453125 Hz) minus each.
    const air = { ...design, model: { air_absorption: true } };
    const freqs = [125, 1000, 8000];
    assert.equal(D.eqModel(air), 'model: air absorption, occlusion');
    const call = D.eqModelCall(air, freqs);
    engine.storeArrays(D.arrayCalls(air));
    const curve = engine.stackEqModel(call, 1, freqs, 0, D.speedOfSound(air), 15, 4);
    const at = levels(engine, air, call, [[15, 4]], [...freqs, D.EQ_REFERENCE_HZ]);
    freqs.forEach((f, i) => assert.equal(curve[i], Math.fround(at[3] - at[i]), `${f} Hz`));
    assert.ok(curve[2] > 0.5, 'the air takes more at 8 kHz: the curve adds it back');
    assert.equal(D.eqModelCall(design, freqs), null);  // occlusion alone: X_STACKEQ's curve
    assert.deepEqual(raised, []);
  });
});

describe('library messages', () => {
  test('an array cut at 4000 points is told where it was cut and which boxes are left out', async () => {
    const raised = [];
    const engine = await loadEngine('zelk', (text, caption) => raised.push([text, caption]));
    // 53 boxes of 0.3 m at 343 m/s: 79 points each, 4187 in all. 50 boxes fit whole (3950
    // points) and 50 points of box 51, 50 x 0.3 m + 50 x 0.3 / 79 m = 15.19 m; boxes 52 and 53
    // are left out.
    const design = D.normaliseDesign({ array: [{ name: 'Main', box: [{ face: 0.3 }] }] });
    design.array[0].box = Array.from({ length: 53 }, () => ({ ...D.defaultBox(), face: 0.3 }));
    engine.storeArrays(D.arrayCalls(design));
    assert.deepEqual(raised, [['nPoints > 4000', 'LineShap']]);
    const plain = libraryMessage(...raised[0], { arrayIndex: 0, design, engine });
    assert.deepEqual(plain, { caption: 'array too long', text: 'array 1 (Main) cut to 15.19 m: at most 4000 points, '
      + 'about 15.36 m of faces at this speed of sound; boxes 52–53 left out. The map and the EQ use the cut array.' });
  });

  test('the others in the words of what happened', () => {
    const cases = [
      [' EQ: Delay spec exceeds sample length', 'Z E L K', 'EQ', /later than the EQ's window/],
      ['nBoxes <= 0', 'LineShap', 'array without boxes', /has no box: it is left out of the map/],
      ['Not enough memory for this call', 'Z E L K', 'engine', /ran out of memory/],
      ['something new', 'spArray', 'spArray', /^something new$/],
    ];
    for (const [text, caption, plainCaption, plainText] of cases) {
      const plain = libraryMessage(text, caption);
      assert.equal(plain.caption, plainCaption, text);
      assert.match(plain.text, plainText, text);
    }
  });
});
