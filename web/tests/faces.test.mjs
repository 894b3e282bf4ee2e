// The page's side of the shared corpus of the two faces (tests/faces/): the same inputs, read by
// the Python tests too, give the verdicts and figures recorded there, and where the tool can be
// run here, the page's figures are compared with the tool's own outputs.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as D from '../src/design.js';
import * as F from '../src/fields.js';
import { audienceDrawing, colourAt, differenceColourAt, differenceHalfRange, filePart, levelColumns, planeCsv, scaleTop,
  uniqueNames } from '../src/presentation.js';
import { numberFromText, schema } from '../src/rules.js';
import { engineForDesigns } from './node_engine.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, '..', '..');
const faces = path.join(repo, 'tests', 'faces');

before(async () => {
  await engineForDesigns();
});

describe('the one rule of number texts', () => {
  const { cases } = JSON.parse(fs.readFileSync(path.join(faces, 'number_texts.json'), 'utf8'));
  const rule = schema.$defs.number_text;
  for (const [text, verdict] of cases) {
    test(`"${text}"`, () => {
      const read = numberFromText(text);
      // A field reads it the same way, in the words of the fields' messages.
      const field = F.readNumber(text);
      if (typeof verdict === 'string') {
        assert.equal(read.error, `expected ${rule[verdict]}, got ${text}`);
        assert.equal(field.error, read.error);
        assert.equal(F.readNumbers(`1 ${text}`).value, undefined, 'a list with it');
      } else {
        assert.ok(read.value === verdict, `${read.value} for ${verdict}`);  // -0 is 0 here, as in TOML
        assert.ok(field.value === verdict);
      }
    });
  }
});

describe('syntax errors in the tool\'s words', () => {
  const { cases } = JSON.parse(fs.readFileSync(path.join(faces, 'syntax_errors.json'), 'utf8'));
  for (const [text, message] of cases) {
    test(message, () => {
      assert.throws(() => D.designFromToml(text), (e) => e instanceof D.DesignError && e.message === message,
        JSON.stringify(text));
    });
  }
});

// The command-line tool's outputs of a design file (zelk map), once per file: null without NumPy
// or the native library beside the replay program.
const python = '/usr/bin/python3';
const library = process.env.ZELK_LIBRARY
  ?? path.join(path.dirname(process.env.ZELK_REPLAY ?? path.join(repo, 'build-wasm-native', 'replay')), 'libzelk.so');
const toolEnv = { ...process.env, PYTHONPATH: path.join(repo, 'python'), ZELK_LIBRARY: library };
const haveTool = () => fs.existsSync(library) && spawnSync(python, ['-c', 'import numpy, matplotlib'], { env: toolEnv }).status === 0;
function toolRun(file) {
  const out = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-faces-'));
  const run = spawnSync(python, ['-m', 'zelk', 'map', file, '-o', path.join(out, 'map'), '-q'], { encoding: 'utf8', env: toolEnv });
  assert.equal(run.status, 0, run.stderr);
  return path.join(out, 'map');
}
// A CSV file of the tool as { header, columns }: numbers as they read back, an empty cell NaN.
function readCsv(file) {
  const [head, ...rows] = fs.readFileSync(file, 'utf8').trim().split('\n');
  const header = head.split(',');
  const columns = header.map((_, k) => rows.map((r) => r.split(',')[k]));
  return { header, columns, number: (k) => Float64Array.from(columns[k], (c) => (c === '' ? NaN : Number(c))) };
}
// The largest difference of two level lists, NaN only where both are.
function largestDifference(a, b, what) {
  assert.equal(a.length, b.length, `${what}: lengths`);
  let worst = 0;
  for (let i = 0; i < a.length; ++i) {
    assert.equal(Number.isNaN(a[i]), Number.isNaN(b[i]), `${what}: receiver ${i} blank on one side only`);
    if (!Number.isNaN(a[i])) worst = Math.max(worst, Math.abs(a[i] - b[i]));
  }
  return worst;
}

describe('the page and the tool on the examples: the same columns, sums, spread and colour scale', () => {
  const files = fs.readdirSync(path.join(repo, 'examples')).filter((f) => f.endsWith('.toml')).sort();
  let engine;
  before(async () => { engine = await engineForDesigns(); });

  test('the palette is the tool\'s, colour for colour', (t) => {
    if (!haveTool()) { t.diagnostic('no NumPy or matplotlib for /usr/bin/python3: not compared'); return; }
    const run = spawnSync(python, ['-c', `import json, numpy as np
from zelk import plots
cmap = plots.colour_map()
print(json.dumps([[int(v) for v in cmap(t, bytes=True)[:3]] for t in np.linspace(0, 1, 1001)]))`], { encoding: 'utf8', env: toolEnv });
    assert.equal(run.status, 0, run.stderr);
    const tool = JSON.parse(run.stdout);
    tool.forEach((rgb, k) => assert.deepEqual(colourAt(k / 1000), rgb, `at ${k / 1000} of the scale`));
  });

  for (const name of files) {
    test(name, (t) => {
      if (!haveTool()) { t.diagnostic('no NumPy or matplotlib for /usr/bin/python3: not compared'); return; }
      const file = path.join(repo, 'examples', name);
      const design = D.designFromToml(fs.readFileSync(file, 'utf8'));
      if (!design.venue?.grid) {
        // Planes only (a room in three dimensions): no section for the page to map.
        t.skip('no [venue.grid]: nothing for the page to map');
        return;
      }
      const table = D.bandTable(design.bands);
      const out = toolRun(file);

      // grid.csv's columns are the page's CSV columns; its sums are the page's sums of its levels.
      const grid = readCsv(path.join(out, 'grid.csv'));
      assert.deepEqual(grid.header, levelColumns(design.unit, table.labels, D.calibrated(design)));
      const n = grid.columns[0].length;
      const levels = new Float64Array(n * table.nBands);
      for (let j = 0; j < table.nBands; ++j) levels.set(grid.number(2 + j), j * n);
      const sum = engine.broadband(levels, n, table.nBands);
      const aSum = engine.broadband(levels, n, table.nBands, engine.aWeighting(D.bandCentres(design.bands)));
      assert.ok(largestDifference(sum, grid.number(2 + table.nBands), 'L_sum') <= 1e-12);
      assert.ok(largestDifference(aSum, grid.number(3 + table.nBands), 'LA_sum') <= 1e-12);

      // The colour scale's top: the tool's rule on the same levels, for all bands together (the
      // tool's maps) and for each band alone (the page's map of one band, the tool's --per-band-scale).
      const tops = spawnSync(python, ['-c', `import json, sys, numpy as np
from zelk import plots
levels = np.load(sys.argv[1])["grid_levels"]
print(json.dumps([plots.colour_range(levels, 36)[1]] + [plots.colour_range(levels[:, :, j], 36)[1]
                  for j in range(levels.shape[2])]))`, path.join(out, 'levels.npz')], { encoding: 'utf8', env: toolEnv });
      assert.equal(tops.status, 0, tops.stderr);
      const [all, ...perBand] = JSON.parse(tops.stdout);
      assert.equal(scaleTop(levels), all, 'all bands');
      perBand.forEach((top, j) => assert.equal(scaleTop(levels.subarray(j * n, (j + 1) * n)), top, table.labels[j]));

      // The spread and every coverage figure: the page's own receivers and levels of the audience
      // lines, through the engine's coverage figures as the page's worker computes them.
      const scene = D.mapScene(design, design.venue.grid.step, -1);
      engine.storeArrays(scene.arrays);
      const lines = scene.lines.map((recv, k) => ({ recv, weight: design.venue.audience[k].weight ?? 1,
        levels: scene.model ? engine.contourModel(scene.model, recv, scene.nBands, scene.nFreqs, scene.freqs)
          : engine.contour(recv, scene.nBands, scene.nFreqs, scene.freqs) }));
      const page = engine.coverage(lines, scene.nBands, [design.array[0].x, design.array[0].y]);
      const cov = readCsv(path.join(out, 'coverage.csv'));
      const figures = ['mean', 'std', 'spread', 'min', 'max', 'slope'];
      cov.columns[0].forEach((line, r) => {
        const f = line === 'all' ? page.overall
          : page.bands[table.labels.indexOf(cov.columns[1][r])][design.venue.audience.findIndex((l) => l.name === line)];
        figures.forEach((key, k) => {
          const tool = cov.number(2 + k)[r];
          assert.ok(Number.isNaN(tool) ? Number.isNaN(f[key]) : Math.abs(f[key] - tool) <= 1e-9,
            `${line}, ${cov.columns[1][r]}: ${key} ${f[key]} against the tool's ${tool}`);
        });
      });
      fs.rmSync(path.dirname(out), { recursive: true, force: true });
    });
  }
});

describe('the page and the tool leave the same cells outside the venue', () => {
  before(async () => { await engineForDesigns(); });
  // Every design file of the corpus, the examples and the test venues with a section grid: below
  // the reflecting floor, below the lines, inside a deck, behind a surface's solid side.
  const folders = [path.join(repo, 'examples'), faces, path.join(repo, 'tests', 'venues')];
  // And the room whose planes run into its solids (a deck, a back wall, the floor).
  const files = [...folders.flatMap((folder) => fs.readdirSync(folder).filter((f) => f.endsWith('.toml'))
    .map((f) => path.join(folder, f))), path.join(repo, 'tests', 'designs', 'valid_planes_solids.toml')]
    .filter((f) => /^\[venue\.grid\]/m.test(fs.readFileSync(f, 'utf8')));

  test('the engine\'s rule in both faces: the same blank receivers, cell for cell', (t) => {
    if (!haveTool()) { t.diagnostic('no NumPy or matplotlib for /usr/bin/python3: not compared'); return; }
    const run = spawnSync(python, ['-c', `import json, sys
from zelk import design
print(json.dumps([[int(v) for v in design.load(f).grid.mask().ravel()] for f in sys.argv[1:]]))`, ...files],
    { encoding: 'utf8', env: toolEnv });
    assert.equal(run.status, 0, run.stderr);
    const tool = JSON.parse(run.stdout);
    let outside = 0;
    files.forEach((file, k) => {
      const design = D.designFromToml(fs.readFileSync(file, 'utf8'));
      const { recv } = D.designGrid(design);
      const inside = Array.from({ length: recv.length / 2 }, (_, i) => (recv[2 * i] === Math.fround(D.BLANK_X) ? 0 : 1));
      assert.deepEqual(inside, tool[k], path.basename(file));
      outside += inside.filter((v) => !v).length;
    });
    // The hall with a deck, a ceiling and a floor above the grid's bottom blanks all three.
    const hall = files.findIndex((f) => path.basename(f) === 'balcony_deck_floor.toml');
    const { axes, recv } = D.designGrid(D.designFromToml(fs.readFileSync(files[hall], 'utf8')));
    const blankAt = (x, y) => recv[2 * (Math.round((x - axes.xs[0]) / axes.step) + Math.round((y - axes.ys[0]) / axes.step) * axes.nx)]
      === Math.fround(D.BLANK_X);
    assert.deepEqual([[10, -0.5], [30, 5.5], [20, 14], [30, 8], [30, 4.5], [10, 0]].map(([x, y]) => blankAt(x, y)),
      [true, true, true, false, false, false], 'ground, deck, above the ceiling; a balcony seat, under it, the floor');
    assert.ok(outside > 0);
  });

  test('a surface\'s samples on its room side: the tool\'s positions, bit for bit', (t) => {
    if (!haveTool()) { t.diagnostic('no NumPy or matplotlib for /usr/bin/python3: not compared'); return; }
    const withSurfaces = files.filter((f) => /^\[\[venue\.surface\]\]/m.test(fs.readFileSync(f, 'utf8')));
    const run = spawnSync(python, ['-c', `import json, sys
from zelk import design
print(json.dumps([[s.positions().astype(float).ravel().tolist() for s in design.load(f).surfaces] for f in sys.argv[1:]]))`,
    ...withSurfaces], { encoding: 'utf8', env: toolEnv });
    assert.equal(run.status, 0, run.stderr);
    const tool = JSON.parse(run.stdout);
    assert.ok(withSurfaces.length >= 2, withSurfaces.join(', '));
    withSurfaces.forEach((file, k) => {
      const scene = D.mapScene(D.designFromToml(fs.readFileSync(file, 'utf8')), 1, 0);
      assert.deepEqual(scene.surfaces.map((recv) => Array.from(recv)), tool[k], path.basename(file));
    });
  });
});

describe('the page and the tool draw audience lines and differences alike', () => {
  before(async () => { await engineForDesigns(); });
  // The examples with a section (a room of planes only has none to draw).
  const files = [...fs.readdirSync(path.join(repo, 'examples')).filter((f) => f.endsWith('.toml')).map((f) => path.join(repo, 'examples', f))
    .filter((f) => /^\[venue\.grid\]/m.test(fs.readFileSync(f, 'utf8'))),
  path.join(faces, 'balcony_metres.toml')];

  test('a deck where seats are computed below a line, the floor\'s edge where they are blank', (t) => {
    if (!haveTool()) { t.diagnostic('no NumPy or matplotlib for /usr/bin/python3: not compared'); return; }
    const run = spawnSync(python, ['-c', `import json, sys
from zelk import design, plots
from zelk.reference import OUTPUTS
out = []
for f in sys.argv[1:]:
    d = design.load(f)
    rule = OUTPUTS["audience_lines"]
    g = d.grid
    depth = max(rule["deck_steps"] * g.step, rule["deck_fraction"] * max(g.ys[-1] - g.ys[0], g.step))
    out.append([{"raised": plots.raised(g, line), "depth": depth} for line in d.audience])
print(json.dumps(out))`, ...files], { encoding: 'utf8', env: toolEnv });
    assert.equal(run.status, 0, run.stderr);
    const tool = JSON.parse(run.stdout);
    files.forEach((file, k) => {
      const design = D.designFromToml(fs.readFileSync(file, 'utf8'));
      assert.deepEqual(audienceDrawing(design), tool[k], path.basename(file));
    });
    // The fixture has both kinds.
    assert.deepEqual(tool[tool.length - 1].map((l) => l.raised), [false, true]);
  });

  test('the difference scale and its palette are zelk compare\'s', (t) => {
    if (!haveTool()) { t.diagnostic('no NumPy or matplotlib for /usr/bin/python3: not compared'); return; }
    const rnd = (() => { let s = 7; return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 2 ** 32; }; })();
    const sets = [[0, 0, 0], [0.2, -0.3, NaN], Array.from({ length: 999 }, () => (rnd() - 0.5) * 14),
      Array.from({ length: 400 }, () => (rnd() - 0.3) * 3.2)];
    const run = spawnSync(python, ['-c', `import json, sys
import numpy as np
from zelk import plots
from zelk.commands import report
sets = json.loads(sys.argv[1])
cmap = plots.difference_colour_map()
print(json.dumps({"half": [report.difference_scale([np.array(s, dtype=float)], None) for s in sets],
                  "colours": [[int(v) for v in cmap(t, bytes=True)[:3]] for t in np.linspace(0, 1, 501)]}))`,
    JSON.stringify(sets.map((s) => s.map((v) => (Number.isNaN(v) ? null : v))))], { encoding: 'utf8', env: toolEnv });
    assert.equal(run.status, 0, run.stderr);
    const tool = JSON.parse(run.stdout);
    sets.forEach((s, k) => assert.equal(differenceHalfRange(s), tool.half[k], `set ${k}`));
    tool.colours.forEach((rgb, k) => assert.deepEqual(differenceColourAt(k / 500), rgb, `at ${k / 500}`));
  });
});

// The plan view's levels: the page's samples of each plane and their levels through the module's
// ZELK_CONTOUR_SPL_3D, as the worker computes them, against the tool's plane_NAME.csv of the same
// design. The samples are the same doubles (the same operations in the same order); the levels
// agree within 1e-9 dB wherever they are within 100 dB of the plane's loudest, the bound the page's
// kernel (sine and cosine by half turns) is held to against the native library's on the section
// (docs/performance.md); deeper in a null the two sums of phasors may part further.
// The second room's planes run into its solids (below the reflecting floor, inside a balcony's
// deck, behind a back wall): the page leaves blank exactly the samples the tool leaves empty.
describe('the plan view and the tool on rooms with two hangs and planes', () => {
  const TOLERANCE_DB = 1e-9;
  before(async () => { await engineForDesigns(); });

  for (const file of [path.join(repo, 'examples', 'room_left_right.toml'),
    path.join(repo, 'tests', 'designs', 'valid_planes_solids.toml')]) {
    const name = path.basename(file);
    test(`${name}: every plane's samples, blank samples and levels are plane_NAME.csv's`, async (t) => {
      if (!haveTool()) { t.diagnostic('no NumPy or matplotlib for /usr/bin/python3: not compared'); return; }
      const engine = await engineForDesigns();
      const design = D.designFromToml(fs.readFileSync(file, 'utf8'));
      const out = toolRun(file);
      const scene = D.mapScene(design, design.venue.grid?.step ?? 0, -1);
      assert.ok(scene.planes.length >= 2 && design.array.length >= 2);
      const table = D.bandTable(design.bands);
      const tables = fs.readdirSync(out).filter((f) => /^plane_.*\.csv$/.test(f)).sort();
      assert.equal(tables.length, scene.planes.length, tables.join(', '));
      engine.storeArrays(scene.arrays);
      const blank = {};
      for (const plane of scene.planes) {
        const csv = readCsv(path.join(out, `plane_${plane.name}.csv`));
        assert.deepEqual(csv.header.slice(0, 3 + table.nBands), [...levelColumns(design.unit, table.labels, D.calibrated(design))
          .slice(0, 2), `z_${design.unit}`, ...levelColumns(design.unit, table.labels, D.calibrated(design)).slice(2, 2 + table.nBands)]);
        const n = plane.recv.length / 3;
        assert.equal(csv.columns[0].length, n, `${plane.name}: samples`);
        // The samples: the tool's doubles, bit for bit (the page hands the engine their float32s).
        const samples = D.planeSamples(D.planeOf(design, design.venue.plane.find((p) => p.name === plane.name)));
        for (let k = 0; k < 3; ++k) {
          const tool = csv.number(k);
          for (let i = 0; i < n; ++i) assert.equal(samples.xyz[3 * i + k], tool[i], `${plane.name}: sample ${i}, coordinate ${k}`);
        }
        // The levels as the worker gives them: the 3-D map of the receivers, those outside the venue blank.
        const levels = engine.contour3d(scene.map3d, plane.recv, scene.nBands, scene.nFreqs, scene.freqs);
        for (let j = 0; j < table.nBands; ++j) {
          const tool = csv.number(3 + j);
          const page = levels.subarray(j * n, (j + 1) * n);
          const loudest = Math.max(...tool.filter((v) => !Number.isNaN(v)));
          let worst = 0;
          for (let i = 0; i < n; ++i) {
            assert.equal(Number.isNaN(page[i]), Number.isNaN(tool[i]),
              `${plane.name}, ${table.labels[j]}: sample ${i} at x = ${plane.xyz[3 * i]}, y = ${plane.xyz[3 * i + 1]} blank on one side only`);
            if (tool[i] > loudest - 100) worst = Math.max(worst, Math.abs(page[i] - tool[i]));
          }
          assert.ok(worst <= TOLERANCE_DB, `${plane.name}, ${table.labels[j]}: ${worst} dB from the tool`);
          t.diagnostic(`${plane.name}, ${table.labels[j]}: largest difference ${worst} dB over ${n} samples`);
        }
        // The page's CSV export of the plane: the tool's file, cell for cell. Its columns, its x,
        // y and z texts, its empty cells; its levels and sums within the bound, and where a number
        // is the tool's, its text is too (the tool's way of writing numbers).
        const weights = engine.aWeighting(D.bandCentres(design.bands));
        const exported = planeCsv(plane, levels, [engine.broadband(levels, n, table.nBands),
          engine.broadband(levels, n, table.nBands, weights)], design.unit, table.labels, D.calibrated(design));
        const toolText = fs.readFileSync(path.join(out, `plane_${plane.name}.csv`), 'utf8');
        const [pageRows, toolRows] = [exported, toolText].map((text) => text.split('\n').map((r) => r.split(',')));
        assert.equal(pageRows.length, toolRows.length, `${plane.name}: rows`);
        assert.deepEqual(pageRows[0], toolRows[0], `${plane.name}: the columns`);
        let equalTexts = 0;
        toolRows.slice(1).forEach((row, r) => row.forEach((cell, c) => {
          const mine = pageRows[r + 1][c];
          const where = `${plane.name}, row ${r + 2}, ${toolRows[0][c]}: "${mine}" against the tool's "${cell}"`;
          if (c < 3 || cell === '' || mine === '' || Number(mine) === Number(cell)) {
            assert.equal(mine, cell, where);
            equalTexts += c >= 3 && cell !== '';
          } else {
            assert.ok(Math.abs(Number(mine) - Number(cell)) <= TOLERANCE_DB || Number(cell) < -500, where);
          }
        }));
        assert.ok(equalTexts > 0, `${plane.name}: no level written alike`);
        blank[plane.name] = plane.outside ? plane.outside.reduce((k, v) => k + v, 0) : 0;
      }
      t.diagnostic(`samples outside the venue: ${JSON.stringify(blank)}`);
      if (name === 'valid_planes_solids.toml') assert.ok(Object.values(blank).every((k) => k > 0), JSON.stringify(blank));
      // The export names the planes' files as the tool does.
      assert.deepEqual(uniqueNames(scene.planes.map((p) => `plane_${filePart(p.name)}.csv`)).sort(), tables);
      // The audience lines' and the planes' rows of coverage.csv (and the row "all", over both by
      // their weights; the surfaces' rows are the tool's alone): the engine's coverage figures of
      // the page's samples and levels (the lines' blank below the floor, the planes' unrolled and
      // blank outside the venue), as its worker computes them.
      const covered = [...scene.lines.map((recv, k) => ({ recv, weight: design.venue.audience[k].weight ?? 1,
        levels: D.blankSamples(scene.model ? engine.contourModel(scene.model, recv, scene.nBands, scene.nFreqs, scene.freqs)
          : engine.contour(recv, scene.nBands, scene.nFreqs, scene.freqs), D.belowFloor(design, recv), scene.nBands) })),
      ...scene.planes.map((p) => ({ recv: p.unrolled, weight: p.weight,
        levels: engine.contour3d(scene.map3d, p.recv, scene.nBands, scene.nFreqs, scene.freqs) }))];
      const page = engine.coverage(covered, scene.nBands, [design.array[0].x, design.array[0].y]);
      const cov = readCsv(path.join(out, 'coverage.csv'));
      const figures = ['mean', 'std', 'spread', 'min', 'max', 'slope'];
      const names = [...design.venue.audience.map((l) => l.name), ...scene.planes.map((p) => p.name)];
      const surfaces = (design.venue.surface ?? []).map((s) => s.name);
      assert.equal(cov.columns[0].length, (names.length + surfaces.length) * table.nBands + 1, cov.columns[0].join(', '));
      cov.columns[0].forEach((row, r) => {
        if (surfaces.includes(row)) return;
        const f = row === 'all' ? page.overall : page.bands[table.labels.indexOf(cov.columns[1][r])][names.indexOf(row)];
        figures.forEach((key, k) => {
          const tool = cov.number(2 + k)[r];
          assert.ok(Number.isNaN(tool) ? Number.isNaN(f[key]) : Math.abs(f[key] - tool) <= TOLERANCE_DB,
            `${row}, ${cov.columns[1][r]}: ${key} ${f[key]} against the tool's ${tool}`);
        });
      });
      fs.rmSync(path.dirname(out), { recursive: true, force: true });
    });
  }

  test('a vertical or crooked plane is refused in the tool\'s words', (t) => {
    if (!haveTool()) { t.diagnostic('no NumPy for /usr/bin/python3: not compared'); return; }
    const base = fs.readFileSync(path.join(repo, 'examples', 'room_left_right.toml'), 'utf8');
    for (const corners of ['[[24.0, 6.0, -13.0], [34.0, 6.0, -13.0], [34.0, 8.5, -13.0]]',
      '[[24.0, 6.0, -13.0], [34.0, 6.0, -13.0], [34.0, 6.0, 13.0], [24.0, 7.0, 13.0]]']) {
      const text = base.replace(/corners = \[\[24\.0.*\n/, `corners = ${corners}\n`);
      const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-faces-'));
      const file = path.join(dir, 'bad.toml');
      fs.writeFileSync(file, text);
      const run = spawnSync(python, ['-m', 'zelk', 'map', file, '-o', path.join(dir, 'out'), '-q'], { encoding: 'utf8', env: toolEnv });
      let page = 'valid';
      try { D.designFromToml(text); } catch (e) { page = e.message; }
      assert.notEqual(page, 'valid');
      assert.ok(run.stderr.includes(page), `the tool said ${run.stderr}, the page ${page}`);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
