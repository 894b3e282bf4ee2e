// The plan view in headless Chromium: a design with planes shows each plane from above, mapped in
// three dimensions by the worker; editing a plane's corners or an array's azimuth changes its map;
// a design without planes shows none.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startServer } from '../serve.mjs';
import { launchChromium } from './browser.mjs';
import * as D from '../src/design.js';
import { planeColumns } from '../src/presentation.js';
import { engineForDesigns } from './node_engine.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, '..', '..');
const room = fs.readFileSync(path.join(repo, 'examples', 'room_left_right.toml'), 'utf8');
// Planes that run into the venue's solids: below the reflecting floor, inside a deck, behind a wall.
const solids = fs.readFileSync(path.join(repo, 'tests', 'designs', 'valid_planes_solids.toml'), 'utf8');

let server;
let chromium;
let engine;
const pageErrors = [];

before(async () => {
  engine = await engineForDesigns();
  server = await startServer(0);
  chromium = await launchChromium();
});

after(async () => {
  await chromium?.close();
  server?.close();
});

const call = (page, name, ...args) => page.evaluate(([n, a]) => window.zelkPage[n](...a), [name, args]);
const fromBase64 = (text, Type) => {
  const bytes = Buffer.from(text, 'base64');
  return new Type(bytes.buffer, bytes.byteOffset, bytes.byteLength / Type.BYTES_PER_ELEMENT);
};
// What each plan view shows: its canvas's pixels, and its plane's levels as doubles.
const planPixels = (page) => page.$$eval('#plan-views canvas', (all) => all.map((c) => c.toDataURL()));
const planLevels = async (page) => (await call(page, 'shownPlanes')).map((p) => fromBase64(p.levels, Float64Array));

describe('the plan view', () => {
  let page;
  before(async () => {
    page = await chromium.context.newPage();
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    await page.waitForFunction(() => window.zelkPage !== undefined);
    assert.equal(await call(page, 'idle'), 'current');
  });
  after(() => page.close());

  test('a design without planes shows no plan view and no placement fields', async () => {
    assert.equal(await page.locator('#plan-views').isHidden(), true);
    assert.deepEqual(await call(page, 'shownPlanes'), []);
    // The section keeps the whole width, as without the plan view.
    const [section, maps] = await page.$$eval('#map-wrap, .maps', (all) => all.map((e) => e.getBoundingClientRect().width));
    assert.equal(section, maps);
    assert.equal(await page.locator('input[name="a0-azimuth"]').count(), 0);
    assert.equal(await page.locator('input[name="plane0-corners"]').count(), 0);
  });

  test('a room with two hangs: each plane from above, its levels the engine\'s 3-D map', async () => {
    assert.equal(await call(page, 'loadDesignText', room, 'room_left_right.toml'), true);
    assert.equal(await call(page, 'idle'), 'current');
    assert.equal(await page.locator('#plan-views').isVisible(), true);
    assert.equal(await page.locator('#plan-views canvas').count(), 2);
    const captions = await page.locator('#plan-views figcaption').allTextContents();
    assert.deepEqual(captions.map((c) => c.split(' from above')[0]), ['Stalls', 'Balcony']);
    // The page's levels against the same scene mapped here by the single-thread module: the
    // page's build (threads, perhaps relaxed SIMD) within 1e-9 dB of it where the level is
    // within 100 dB of the plane's loudest.
    const design = D.designFromToml(room);
    const band = (await call(page, 'shownMap')).band;
    const scene = D.mapScene(design, 0, band);
    engine.storeArrays(scene.arrays);
    const shown = await call(page, 'shownPlanes');
    shown.forEach((p, k) => {
      assert.equal(p.name, scene.planes[k].name);
      assert.deepEqual(fromBase64(p.recv, Float32Array), scene.planes[k].recv, `${p.name}: the samples`);
      const page3d = fromBase64(p.levels, Float64Array);
      const here3d = engine.contour3d(scene.map3d, scene.planes[k].recv, 1, scene.nFreqs, scene.freqs);
      const loudest = Math.max(...here3d);
      assert.ok(loudest > -600, `${p.name}: a level`);
      for (let i = 0; i < here3d.length; ++i) {
        if (here3d[i] > loudest - 100) assert.ok(Math.abs(page3d[i] - here3d[i]) <= 1e-9, `${p.name} sample ${i}`);
      }
    });
    // The arrays' places and the planes are editable.
    for (const name of ['a0-z', 'a0-azimuth', 'a0-horizontal', 'plane0-corners', 'plane1-height', 'plane1-step', 'plane1-weight']) {
      assert.equal(await page.locator(`input[name="${name}"]`).count(), 1, name);
    }
  });

  test('the planes\' coverage rows follow the lines\', and the report shows each plane from above', async () => {
    assert.match(await page.locator('#map-summary').textContent(),
      /The section puts every array in its one plane: z, azimuth and horizontal count in the plan views\./);
    const rows = await page.$$eval('#coverage tbody tr', (all) => all.map((tr) => tr.cells[0].textContent));
    assert.deepEqual(rows, ['Stalls', 'Balcony', 'all']);
    assert.match(await page.locator('#coverage caption').textContent(), /^Coverage of the planes, /);
    await page.click('#report');
    await page.waitForFunction(() => /^report of room_left_right\.toml ready/.test(window.zelkPage.status()));
    const headings = await page.locator('#report-view h3').allTextContents();
    for (const plane of ['Stalls', 'Balcony']) {
      for (const band of ['250 Hz', '1 kHz', '4 kHz']) assert.ok(headings.includes(`Plan: ${plane} from above, ${band}`), `${plane}, ${band}`);
    }
    const cells = await page.$$eval('#report-view table tr', (all) => all.map((tr) => tr.cells[0]?.textContent));
    assert.ok(cells.includes('Stalls') && cells.includes('Balcony'));
    await page.click('#report-close');
    assert.deepEqual(pageErrors, []);
  });

  test('a plane\'s corner and an array\'s azimuth edited: the plan view changes', async () => {
    const edit = async (name, text) => {
      const field = page.locator(`input[name="${name}"]`);
      await field.fill(text);
      await field.dispatchEvent('change');
      assert.equal(await call(page, 'idle'), 'current');
    };
    let pixels = await planPixels(page);
    let levels = await planLevels(page);
    await edit('plane0-corners', '3, 0, -10; 30, 1.5, -13; 30, 1.5, 13; 3, 0, 16');
    assert.deepEqual((await call(page, 'design')).venue.plane[0].corners[3], [3, 0, 16]);
    let now = await planLevels(page);
    assert.notEqual(now[0].length, levels[0].length, 'the stalls have more samples');
    assert.deepEqual(now[1], levels[1], 'the balcony as it was');
    let after = await planPixels(page);
    assert.notEqual(after[0], pixels[0]);
    pixels = after;
    levels = now;
    // While the value moves (an input event), the page settles on the full map of it too.
    await page.locator('input[name="a0-azimuth"]').fill('29');
    assert.equal(await call(page, 'idle'), 'current');
    assert.equal((await call(page, 'shownPlanes'))[0].coarse, false);
    await edit('a0-azimuth', '30');
    assert.equal((await call(page, 'design')).array[0].azimuth, 30);
    now = await planLevels(page);
    after = await planPixels(page);
    assert.equal(now[0].length, levels[0].length);
    assert.ok(now[0].some((v, i) => v !== levels[0][i]), 'the stalls\' levels moved');
    assert.notEqual(after[0], pixels[0]);
    assert.notEqual(after[1], pixels[1]);
  });

  test('a vertical plane is refused beside its field, in the tool\'s words', async () => {
    const field = page.locator('input[name="plane1-corners"]');
    const before = await call(page, 'design');
    await field.fill('24, 6, -13; 34, 6, -13; 34, 8.5, -13');
    await field.dispatchEvent('change');
    const described = await field.getAttribute('aria-describedby');
    assert.equal(await page.locator(`#${described}`).textContent(),
      'venue.plane[2].corners: expected corners of a polygon that is not vertical, with an area, got a vertical polygon');
    assert.deepEqual(await call(page, 'design'), before);
    await field.fill('24, 6, -13; 34, 8.5, -14; 34, 8.5, 14; 24, 6, 13');
    await field.dispatchEvent('change');
    assert.equal(await call(page, 'idle'), 'current');
  });

  test('planes added and removed; the last one removed, the plan view goes', async () => {
    await page.getByRole('button', { name: 'Add a plane: an audience area seen from above in the plan view' }).click();
    assert.equal(await call(page, 'idle'), 'current');
    assert.equal(await page.locator('#plan-views canvas').count(), 3);
    for (let k = 3; k >= 1; --k) {
      await page.getByRole('button', { name: `Remove plane ${k}` }).click();
      assert.equal(await call(page, 'idle'), 'current');
    }
    assert.equal(await page.locator('#plan-views').isHidden(), true);
    assert.equal((await call(page, 'design')).venue.plane, undefined);
    const [section, maps] = await page.$$eval('#map-wrap, .maps', (all) => all.map((e) => e.getBoundingClientRect().width));
    assert.equal(section, maps);
    assert.deepEqual(pageErrors, []);
  });

  test('samples outside the venue: blank, said, left out of the coverage and empty in the CSV export', async () => {
    assert.equal(await call(page, 'loadDesignText', solids, 'valid_planes_solids.toml'), true);
    assert.equal(await call(page, 'idle'), 'current');
    const design = D.designFromToml(solids);
    const band = (await call(page, 'shownMap')).band;
    const scene = D.mapScene(design, design.venue.grid.step, band);
    const shown = await call(page, 'shownPlanes');
    assert.deepEqual(shown.map((p) => p.name), ['Stalls', 'Riser']);
    const labels = await page.$$eval('#plan-views canvas', (all) => all.map((c) => c.getAttribute('aria-label')));
    const keys = await page.locator('#plan-views .plan-key').allTextContents();
    shown.forEach((p, k) => {
      // The blank samples are the venue's outline's, and the tool's (faces.test.mjs).
      const levels = fromBase64(p.levels, Float64Array);
      const outside = scene.planes[k].outside;
      const n = outside.length;
      const blank = outside.reduce((m, v) => m + v, 0);
      assert.ok(blank > 0 && blank < n, `${p.name}: ${blank} of ${n} outside`);
      levels.forEach((v, i) => assert.equal(Number.isNaN(v), outside[i] === 1, `${p.name} sample ${i}`));
      assert.match(labels[k], new RegExp(`; ${blank} of its ${n} samples outside the venue \\(not computed\\), in grey$`));
      assert.equal(keys[k].trim(), 'outside the plane or the venue (not computed)');
    });
    // Under the pointer: a sample inside the venue gives its level, one outside says so, a cell
    // outside the polygon says that.
    const stalls = scene.planes[0];
    const at = (x, z) => page.$eval('#plan-views canvas', (c, [x, z]) => {
      const r = c.getBoundingClientRect();
      c.dispatchEvent(new MouseEvent('mousemove', { clientX: r.left + c.layout.px(x), clientY: r.top + c.layout.py(z) }));
      return c.parentElement.querySelector('.readout').textContent;
    }, [x, z]);
    const sample = (i) => [stalls.xyz[3 * i], stalls.xyz[3 * i + 2]];
    const behind = stalls.outside.findIndex((v, i) => v && stalls.xyz[3 * i] > 30);
    const seat = stalls.outside.findIndex((v) => !v);
    assert.match(await at(...sample(behind)), /: outside the venue \(not computed\)$/);
    assert.match(await at(...sample(seat)), /: -?\d+\.\d dB$/);
    assert.match(await at(2.25, -9.75), /: outside the plane \(not computed\)$/);
    // The coverage rows: the figures over the samples inside the venue (finite, not NaN).
    const rows = await page.$$eval('#coverage tbody tr', (all) => all.map((tr) => [...tr.cells].map((c) => c.textContent)));
    assert.deepEqual(rows.map((r) => r[0]), ['Balcony', 'Stalls', 'Riser', 'all']);
    for (const r of rows) assert.ok(Number.isFinite(Number(r[1])), r.join(' '));
    // The CSV export: the grid's table and each plane's, named as the tool's, blank samples empty.
    const saved = [];
    const onDownload = (d) => saved.push(d);
    page.on('download', onDownload);
    await page.click('#export-csv');
    await page.waitForFunction(() => /^CSV saved/.test(window.zelkPage.status()));
    while (saved.length < 3) await new Promise((resolve) => setTimeout(resolve, 20));
    page.off('download', onDownload);
    assert.equal(await call(page, 'status'),
      `CSV saved: ${64 * 23} receivers and 2 planes (plane_Stalls.csv, plane_Riser.csv) in 2 bands`);
    assert.deepEqual(saved.map((d) => d.suggestedFilename()), ['spl-map.csv', 'plane_Stalls.csv', 'plane_Riser.csv']);
    const table = D.bandTable(design.bands);
    const full = D.mapScene(design, design.venue.grid.step, -1);
    for (const [k, d] of saved.slice(1).entries()) {
      const [head, ...lines] = fs.readFileSync(await d.path(), 'utf8').trim().split('\n');
      assert.equal(head, planeColumns('m', table.labels, false).join(','));
      const plane = full.planes[k];
      assert.equal(lines.length, plane.outside.length);
      lines.forEach((line, i) => {
        const cells = line.split(',');
        assert.deepEqual(cells.slice(0, 3).map(Number), Array.from(plane.xyz.subarray(3 * i, 3 * i + 3)), `row ${i + 2}`);
        const levels = cells.slice(3);
        assert.ok(plane.outside[i] ? levels.every((c) => c === '') : levels.every((c) => c !== '' && Number(c) > -600),
          `${plane.name}, row ${i + 2}: ${line}`);
      });
    }
    assert.deepEqual(pageErrors, []);
  });
});
