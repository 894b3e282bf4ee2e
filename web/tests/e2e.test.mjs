// End to end: the page in headless Chromium, its engine compared with the native library.
// Needs web/dist/ (web/build.sh) and the replay program; scripts/test-web.sh provides both and
// passes their places in ZELK_REPLAY and ZELK_CHROMIUM.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startServer } from '../serve.mjs';
import { launchChromium } from './browser.mjs';
import * as D from '../src/design.js';
import { engineForDesigns } from './node_engine.mjs';
import { compareLevels, fromBase64, replayNative } from './scene.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, '..', '..');
const replay = process.env.ZELK_REPLAY ?? path.join(repo, 'build-wasm-native', 'replay');
const artefacts = process.env.ZELK_WEB_ARTEFACTS ?? path.join(repo, 'build-wasm', 'web-test');
const TOLERANCE_DB = 1e-9;

let server;
let context;
let page;
let chromium;
const pageErrors = [];

async function openPage(query = '') {
  page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(`http://127.0.0.1:${server.address().port}/${query}`);
  await page.waitForFunction(() => window.zelkPage !== undefined);
  await page.evaluate(() => window.zelkPage.idle());
}

// What the command-line tool passes to the library for a design file; null without NumPy.
function pythonScene(file) {
  const python = '/usr/bin/python3';
  const probe = spawnSync(python, ['-c', 'import numpy'], { encoding: 'utf8' });
  if (probe.status !== 0) return null;
  // The tool's reader counts the points of an array with the engine's spacing: the native
  // library built beside the replay program serves.
  const run = spawnSync(python, [path.join(here, 'python_scene.py'), file], { encoding: 'utf8',
    env: { ...process.env, ZELK_LIBRARY: process.env.ZELK_LIBRARY ?? path.join(path.dirname(replay), 'libzelk.so') } });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

const shownMap = () => page.evaluate(() => window.zelkPage.shownMap());
const idle = () => page.evaluate(() => window.zelkPage.idle());

// The map on screen and the native library's map of the same scene.
function assertMatchesNative(map, what) {
  const wasm = fromBase64(map.spl, Float64Array);
  const native = replayNative(replay, map).spl;
  const { maxDiff, mismatched } = compareLevels(wasm, native);
  assert.equal(mismatched, 0, `${what}: cells finite on one side only`);
  assert.ok(maxDiff <= TOLERANCE_DB, `${what}: largest difference ${maxDiff} dB`);
  return wasm;
}

function spread(levels) {
  let lo = Infinity;
  let hi = -Infinity;
  for (const v of levels) if (v > -600) { lo = Math.min(lo, v); hi = Math.max(hi, v); }
  return hi - lo;
}

before(async () => {
  await engineForDesigns();
  server = await startServer(0);
  chromium = await launchChromium();
  context = chromium.context;
  fs.mkdirSync(artefacts, { recursive: true });
});

after(async () => {
  await chromium?.close();
  server?.close();
});

describe('the example design', () => {
  before(() => openPage());

  test('its map equals the native library\'s for the same scene', async () => {
    const map = await shownMap();
    assert.equal(map.coarse, false);
    assert.ok(map.nx * map.ny > 1000, 'the full grid is shown');
    assert.deepEqual(map.points, [1104, 212], 'both arrays stored and drawn');
    const levels = assertMatchesNative(map, 'example');
    assert.ok(spread(levels) > 20, 'the map varies over the venue');
  });

  test('moving a splay slider shows coarse maps, then the refined one, and changes the map', async () => {
    const before = await shownMap();
    const historyBefore = (await page.evaluate(() => window.zelkPage.history())).length;
    const slider = page.locator('input[name="a0-b8-splay-slider"]');
    // A drag: several input events while the hand moves, then the change when it lets go.
    for (const value of [-6, -7, -8, -9, -10, -11]) {
      await slider.evaluate((el, v) => { el.value = String(v); el.dispatchEvent(new Event('input', { bubbles: true })); }, value);
      await page.waitForTimeout(60);
    }
    await slider.evaluate((el) => el.dispatchEvent(new Event('change', { bubbles: true })));
    await idle();
    const history = (await page.evaluate(() => window.zelkPage.history())).slice(historyBefore);
    assert.ok(history.some((h) => h.coarse), 'a coarse map appeared while the slider moved');
    const coarse = history.find((h) => h.coarse);
    assert.ok(coarse.nx * coarse.ny < before.nx * before.ny, 'the coarse map has fewer receivers');
    assert.equal(history[history.length - 1].coarse, false, 'the last map is the refined one');
    assert.equal((await page.evaluate(() => window.zelkPage.design())).array[0].box[8].splay, -11);

    const afterMap = await shownMap();
    assert.equal(afterMap.nx * afterMap.ny, before.nx * before.ny);
    const a = fromBase64(before.spl, Float64Array);
    const b = assertMatchesNative(afterMap, 'after the splay change');
    const { maxDiff } = compareLevels(a, b);
    assert.ok(maxDiff > 1, `the map changed (largest change ${maxDiff} dB)`);
  });

  test('clicking the map draws the EQ curve of the native X_STACKEQ at that position', async () => {
    const eqBefore = await page.evaluate(() => window.zelkPage.shownEq());
    const [px, py] = await page.evaluate(() => window.zelkPage.pixelOf(25, 4));
    await page.locator('#map').click({ position: { x: px, y: py } });
    await page.waitForFunction((id) => { const e = window.zelkPage.shownEq(); return e && e.id > id; }, eqBefore?.id ?? 0);
    const eq = await page.evaluate(() => window.zelkPage.shownEq());
    assert.ok(Math.abs(eq.position[0] - 25) < 0.1 && Math.abs(eq.position[1] - 4) < 0.1, `clicked at ${eq.position}`);
    const map = await shownMap();
    const native = replayNative(replay, map, eq).curves;
    assert.equal(eq.curves.length, 2);
    eq.curves.forEach((c, a) => {
      const curve = fromBase64(c, Float64Array);
      const { maxDiff, mismatched } = compareLevels(curve, native[a]);
      assert.equal(mismatched, 0);
      assert.ok(maxDiff <= TOLERANCE_DB, `array ${a + 1}: largest difference ${maxDiff} dB`);
      assert.ok(spread(curve) > 1, `array ${a + 1}: the curve is not flat`);
    });
    const caption = await page.locator('#eq-caption').textContent();
    const [, cx, cy] = caption.match(/x = (-?[\d.]+) m, y = (-?[\d.]+) m/).map(Number);
    assert.ok(Math.abs(cx - eq.position[0]) <= 0.005 && Math.abs(cy - eq.position[1]) <= 0.005, caption);
  });

  test('a screenshot is a real picture', async () => {
    const file = path.join(artefacts, 'page.png');
    await page.screenshot({ path: file });
    // Decoded by the browser itself: how many colours, and how much of the map is not white.
    const stats = await page.evaluate(async (b64) => {
      const img = new Image();
      img.src = `data:image/png;base64,${b64}`;
      await img.decode();
      const c = document.createElement('canvas');
      c.width = img.width; c.height = img.height;
      const ctx = c.getContext('2d');
      ctx.drawImage(img, 0, 0);
      const data = ctx.getImageData(0, 0, c.width, c.height).data;
      const colours = new Set();
      let nonWhite = 0;
      for (let i = 0; i < data.length; i += 4) {
        colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
        if (data[i] < 240 || data[i + 1] < 240 || data[i + 2] < 240) nonWhite++;
      }
      return { width: c.width, height: c.height, colours: colours.size, nonWhite: nonWhite / (data.length / 4) };
    }, fs.readFileSync(file).toString('base64'));
    assert.equal(stats.width, 1500);
    assert.ok(stats.colours > 500, `${stats.colours} colours`);
    assert.ok(stats.nonWhite > 0.2, `${(stats.nonWhite * 100).toFixed(1)} % of the pixels are not white`);
  });

  test('saving gives the design file back, and the exports hold the map', async () => {
    const save = page.waitForEvent('download');
    await page.click('#save-toml');
    const saved = fs.readFileSync(await (await save).path(), 'utf8');
    const design = await page.evaluate(() => window.zelkPage.design());
    const reread = D.designFromToml(saved);
    assert.deepEqual(reread.array, design.array);
    assert.deepEqual(reread.venue, design.venue);
    assert.deepEqual(reread.bands, design.bands);

    const map = await shownMap();
    const csvDownload = page.waitForEvent('download');
    await page.click('#export-csv');
    const csv = fs.readFileSync(await (await csvDownload).path(), 'utf8').trim().split('\n');
    const nBands = D.bandTable(design.bands).nBands;
    assert.equal(csv[0].split(',').length, 4 + nBands, 'x, y, the bands, their sum and A-weighted sum');
    assert.equal(csv.length - 1, map.nx * map.ny);
    // The band on screen (1 kHz, the fourth) is one of the CSV's columns, cell for cell.
    // The columns of the tool's grid.csv.
    const ref = 'dB_re_unit_point_1ft';
    assert.equal(csv[0], ['x_m', 'y_m', ...['125Hz', '250Hz', '500Hz', '1kHz', '2kHz', '4kHz', '8kHz'].map((b) => `L_${b}_${ref}`),
      `L_sum_${ref}`, `LA_sum_${ref}`].join(','));
    const shown = fromBase64(map.spl, Float64Array);
    const recv = fromBase64(map.recv, Float32Array);
    for (const i of [0, 1234, map.nx * map.ny - 1]) {
      const cells = csv[1 + i].split(',').map(Number);
      assert.equal(Math.fround(cells[0]), recv[2 * i]);
      assert.equal(Math.fround(cells[1]), recv[2 * i + 1]);
      assert.equal(cells[2 + 3], shown[i]);
    }

    const pngDownload = page.waitForEvent('download');
    await page.click('#export-png');
    const png = fs.readFileSync(await (await pngDownload).path());
    assert.deepEqual([...png.subarray(0, 8)], [0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    assert.ok(png.length > 20000, `${png.length} bytes`);
  });

  test('a face too long for a register is refused beside its field; the library\'s messages are notices', async () => {
    // 60 m of face is far more than 4000 points of 0.0125 ft: the rules refuse it, as the tool does.
    const before = await shownMap();
    const face = page.locator('input[name="a1-b0-face"]');
    await face.fill('60');
    await face.dispatchEvent('change');
    assert.equal(await face.getAttribute('aria-invalid'), 'true');
    const message = await page.locator(`#${await face.getAttribute('aria-describedby')}`).textContent();
    assert.match(message, /^array\[2\]\.box: expected at most 4000 source points \(about 15\.36 m of faces\), got \d+ points$/);
    assert.equal((await page.evaluate(() => window.zelkPage.design())).array[1].box[0].face, 0.2, 'the design keeps its face');
    assert.equal((await shownMap()).id, before.id, 'no map of a design the field does not show');
    await face.fill('0.2');
    await face.dispatchEvent('change');
    assert.equal(await face.getAttribute('aria-invalid'), null);
    // 80 ms of delay on one box puts its arrivals beyond the 68 ms of the EQ's time axis.
    const delay = page.locator('input[name="a0-b0-delay"]');
    await delay.fill('80');
    await delay.dispatchEvent('change');
    await page.waitForFunction(() => window.zelkPage.notices()
      .some((n) => n.caption === 'EQ' && /later than the EQ's window/.test(n.text)));
    await delay.fill('0');
    await delay.dispatchEvent('change');
    await idle();
  });

  test('switching to feet keeps the map of the same venue', async () => {
    const metres = await shownMap();
    await page.selectOption('select[name="unit"]', 'ft');
    await page.waitForFunction((id) => window.zelkPage.shownMap().id > id, metres.id);
    await idle();
    const feet = await shownMap();
    assert.equal(feet.unit, 'ft');
    assert.deepEqual([feet.nx, feet.ny], [metres.nx, metres.ny]);
    const rm = fromBase64(metres.recv, Float32Array);
    const rf = fromBase64(feet.recv, Float32Array);
    assert.ok(Math.abs(rf[2 * 100] * 0.3048 - rm[2 * 100]) < 1e-5, 'the receivers are the same places');
    // The same physical scene: levels agree but for the float32 rounding of the positions, which
    // matters only in the deepest interference nulls.
    const a = fromBase64(metres.spl, Float64Array);
    const b = fromBase64(feet.spl, Float64Array);
    const diffs = Array.from(a, (v, i) => Math.abs(v - b[i])).sort((x, y) => x - y);
    assert.ok(diffs[Math.floor(0.99 * diffs.length)] < 1e-3, `99th percentile ${diffs[Math.floor(0.99 * diffs.length)]} dB`);
    assertMatchesNative(feet, 'in feet');
    await page.selectOption('select[name="unit"]', 'm');
    await idle();
  });

  test('the page raised no script error', () => {
    assert.deepEqual(pageErrors, []);
  });
});

describe('with and without relaxed SIMD', () => {
  // The default page takes the relaxed-SIMD build where the browser validates it; declining it
  // (?relaxed=0) gives the build a browser without relaxed SIMD runs. Both maps are the native
  // library's within the tolerance, whether this machine fuses the multiply-adds or not.
  for (const [query, plain] of [['', false], ['?relaxed=0', true]]) {
    test(`the map of ${plain ? 'the fallback' : 'the default'} module equals the native library's`, async () => {
      await openPage(query);
      const relaxed = await page.evaluate(async () =>
        WebAssembly.validate(await (await fetch('dist/zelk-threads-relaxed.wasm')).arrayBuffer()));
      const engine = await page.evaluate(() => window.zelkPage.engine());
      assert.equal(engine.variant, relaxed && !plain ? 'zelk-threads-relaxed' : 'zelk-threads');
      const map = await shownMap();
      assert.equal(map.coarse, false);
      assertMatchesNative(map, `${engine.variant}`);
      await page.close();
    });
  }
});

describe('design files', () => {
  const files = fs.existsSync(path.join(repo, 'examples'))
    ? fs.readdirSync(path.join(repo, 'examples')).filter((f) => f.endsWith('.toml')).map((f) => path.join(repo, 'examples', f))
    : [];
  files.push(...fs.readdirSync(path.join(here, 'fixtures')).filter((f) => f.endsWith('.toml'))
    .map((f) => path.join(here, 'fixtures', f)));
  // A hall with cells outside the venue (the ground, a deck, above a ceiling): the page's blanks
  // are the tool's receivers at -1e30 (the receivers compared below).
  const hall = path.join(repo, 'tests', 'faces', 'balcony_deck_floor.toml');
  files.push(hall);

  before(() => openPage());

  for (const file of files) {
    test(`loading ${path.relative(repo, file)} reproduces its map`, async (t) => {
      const text = fs.readFileSync(file, 'utf8');
      const design = D.designFromToml(text);
      if (!design.venue?.grid) {
        // Planes only (a room in three dimensions): the page maps the section, and has none here.
        t.skip('no [venue.grid]: nothing for the page to map');
        return;
      }
      const previous = (await shownMap()).id;
      await page.setInputFiles('#load-file', file);
      await page.waitForFunction((id) => window.zelkPage.history().some((h) => h.id > id), previous);
      await idle();
      const map = await shownMap();
      // The scene the page sent is the file's, read independently here.
      assert.equal(map.unit, design.unit);
      const expected = D.mapScene(design, design.venue.grid.step, map.band);
      assert.deepEqual(fromBase64(map.recv, Float32Array), expected.recv);
      assert.equal(map.arrays.length, expected.arrays.length);
      map.arrays.forEach((a, i) => {
        const calls = expected.arrays[i];
        assert.deepEqual([a.speed, a.x, a.y, a.nBoxes], [calls.speed, calls.x, calls.y, calls.nBoxes]);
        assert.deepEqual(fromBase64(a.records, Uint8Array), calls.records);
      });
      assert.deepEqual(fromBase64(map.freqs, Float64Array), expected.freqs);
      assert.deepEqual(map.lines.map((l) => fromBase64(l, Float32Array)), expected.lines);
      const levels = assertMatchesNative(map, path.basename(file));
      assert.ok(spread(levels) > 6, 'the map varies');

      // The command-line tool makes the same library calls from the same file.
      const tool = pythonScene(file);
      if (!tool) {
        t.diagnostic('no NumPy for /usr/bin/python3: the comparison with the command-line tool was not made');
        return;
      }
      assert.equal(tool.speed, map.arrays[0].speed);
      // Every derived number (weights and delays of the records, band and EQ frequencies, line
      // samples) comes from the engine's own exports in both faces: the same bytes.
      map.arrays.forEach((a, i) => {
        assert.deepEqual(fromBase64(a.records, Uint8Array), fromBase64(tool.arrays[i].records, Uint8Array),
          `array ${i + 1}: the box records`);
      });
      assert.deepEqual(map.arrays.map((a) => [a.x, a.y]), tool.arrays.map((a) => [a.x, a.y]));
      assert.equal(map.recv, tool.recv, 'receivers');
      assert.deepEqual(map.lines, tool.lines, 'audience line receivers');
      assert.deepEqual(map.surfaces, tool.surfaces, 'surface receivers, on their room side');
      const ours = D.bandTable(design.bands);
      assert.deepEqual(ours.labels, tool.labels);
      assert.deepEqual(ours.freqs, fromBase64(tool.freqs, Float64Array), 'the band table');
      const shownBand = Float64Array.from({ length: tool.nFreqs }, (_, k) => ours.freqs[map.band + k * tool.nBands]);
      assert.deepEqual(fromBase64(map.freqs, Float64Array), shownBand, 'frequencies of the band shown');
      assert.deepEqual(D.eqFrequencies(design.eq.points), fromBase64(tool.eqFreqs, Float64Array), 'EQ frequencies');
      assert.deepEqual(design.eq.position, tool.eqPosition);
    });
  }

  test('outside the venue is blank in the picture, said in words and empty in the CSV, never -600', async () => {
    const previous = (await shownMap()).id;
    await page.setInputFiles('#load-file', hall);
    await page.waitForFunction((id) => window.zelkPage.history().some((h) => h.id > id), previous);
    await idle();
    const map = await shownMap();
    const recv = fromBase64(map.recv, Float32Array);
    const blank = Array.from({ length: recv.length / 2 }, (_, i) => recv[2 * i] === Math.fround(D.BLANK_X));
    assert.ok(blank.filter(Boolean).length > 100, 'the ground, the deck and above the ceiling are blank');
    assert.match(await page.locator('#map-summary').textContent(),
      new RegExp(`, ${blank.filter(Boolean).length} of them outside the venue \\(not computed\\), in grey`));
    const csvDownload = page.waitForEvent('download');
    await page.click('#export-csv');
    const rows = fs.readFileSync(await (await csvDownload).path(), 'utf8').trim().split('\n').slice(1).map((r) => r.split(','));
    assert.equal(rows.length, blank.length);
    rows.forEach((cells, i) => {
      const levels = cells.slice(2);
      if (blank[i]) assert.ok(levels.every((c) => c === ''), `row ${i + 1}: ${cells.join(',')}`);
      else assert.ok(levels.every((c) => c !== '' && Number(c) > -600), `row ${i + 1}: ${cells.join(',')}`);
    });
  });

  test('the levels along the surfaces are charted, the engine\'s at the tool\'s samples', async () => {
    // The hall is on the page (the test before loaded it): a balcony front and a ceiling.
    const map = await shownMap();
    assert.equal(map.surfaces.length, 2);
    assert.equal(await page.locator('#surfaces-figure').isVisible(), true);
    assert.match(await page.locator('#surfaces-chart').getAttribute('aria-label'), /^Level along the surfaces/);
    map.surfaces.forEach((recv, k) => {
      const levels = fromBase64(map.surfaceLevels[k], Float64Array);
      assert.ok(levels.length > 10 && levels.every((v) => Number.isFinite(v) && v > -600), `surface ${k + 1}`);
      const native = replayNative(replay, { ...map, recv }).spl;
      const { maxDiff, mismatched } = compareLevels(levels, native);
      assert.equal(mismatched, 0);
      assert.ok(maxDiff <= TOLERANCE_DB, `surface ${k + 1}: largest difference ${maxDiff} dB`);
    });
    // Samples in the ground are blank, as the tool's tables: the floor line's ears at 0 under a
    // floor at 0.5, and its mean in the coverage table without them (none: no level).
    const sunk = path.join(artefacts, 'hall_floor_sunk.toml');
    fs.writeFileSync(sunk, fs.readFileSync(hall, 'utf8').replace('floor = { y = 0.0,', 'floor = { y = 0.5,')
      .replace('height = 1.2\n', 'height = 0.0\n'));
    await page.setInputFiles('#load-file', sunk);
    await page.waitForFunction((id) => window.zelkPage.history().some((h) => h.id > id), map.id);
    await idle();
    const sunkMap = await shownMap();
    const [floorLine, balconyLine] = sunkMap.lineLevels.map((b) => fromBase64(b, Float64Array));
    assert.ok(floorLine.length > 10 && floorLine.every((v) => Number.isNaN(v)), 'the floor line, in the ground');
    assert.ok(balconyLine.every((v) => Number.isFinite(v) && v > -600), 'the balcony line');
    assert.equal(await page.locator('#coverage tbody tr').first().locator('td').nth(1).textContent(), '–');
    // A design without surfaces has no such chart.
    const previous = map.id;
    await page.setInputFiles('#load-file', path.join(repo, 'tests', 'faces', 'balcony_metres.toml'));
    await page.waitForFunction((id) => window.zelkPage.history().some((h) => h.id > id), previous);
    await idle();
    assert.equal(await page.locator('#surfaces-figure').isVisible(), false);
  });

  test('the list of examples loads a file of examples/', async () => {
    const names = await page.locator('#example-files option').evaluateAll((opts) => opts.map((o) => o.value).filter(Boolean));
    const folder = path.join(repo, 'examples');
    const onDisk = fs.existsSync(folder) ? fs.readdirSync(folder).filter((f) => f.endsWith('.toml')).sort() : [];
    assert.deepEqual(names, onDisk);
    if (!names.length) return;
    const previous = (await shownMap()).id;
    await page.selectOption('#example-files', names[0]);
    await page.click('#open-example');
    await page.waitForFunction((id) => window.zelkPage.history().some((h) => h.id > id), previous);
    await idle();
    const design = D.designFromToml(fs.readFileSync(path.join(repo, 'examples', names[0]), 'utf8'));
    assert.deepEqual(await page.evaluate(() => window.zelkPage.design()), design);
  });

  test('a broken file is reported and leaves the design alone', async () => {
    const before = await page.evaluate(() => window.zelkPage.design());
    const broken = path.join(artefacts, 'broken.toml');
    fs.writeFileSync(broken, 'unit = "m"\n[[array]]\nx = 0.0\n[[array.box]]\nface = -1.0\n');
    await page.setInputFiles('#load-file', broken);
    await page.waitForFunction(() => window.zelkPage.notices().some((n) => n.caption === 'design file'));
    const notice = (await page.evaluate(() => window.zelkPage.notices())).find((n) => n.caption === 'design file');
    assert.equal(notice.text, 'broken.toml: array[1].box[1].face: expected a face length above 0, got -1');
    assert.deepEqual(await page.evaluate(() => window.zelkPage.design()), before);
  });
});
