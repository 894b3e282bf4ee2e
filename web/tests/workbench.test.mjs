// The page as a workbench, in headless Chromium: no edit is ever lost (the undo history, loads
// that can be undone, the warning before the page closes, the examples list, the browser's
// storage), every figure that no longer shows the design says so, the level at the listening
// position is announced however it moved, and the design is kept whole across loads.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { startServer } from '../serve.mjs';
import { launchChromium } from './browser.mjs';
import * as D from '../src/design.js';
import * as H from '../src/history.js';
import { engineForDesigns } from './node_engine.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, '..', '..');
const artefacts = process.env.ZELK_WEB_ARTEFACTS ?? path.join(repo, 'build-wasm', 'web-test');

let server;
let chromium;

async function openPage(query = '', context = chromium.context) {
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${server.address().port}/${query}`);
  await page.waitForFunction(() => window.zelkPage !== undefined);
  await page.evaluate(() => window.zelkPage.idle());
  return page;
}

const call = (page, name, ...args) => page.evaluate(([n, a]) => window.zelkPage[n](...a), [name, args]);

// Types a value into a field and commits it, as a hand does (the field's change event).
async function edit(page, name, text) {
  const field = page.locator(`input[name="${name}"]`);
  await field.fill(text);
  await field.dispatchEvent('change');
}

// A small, quick design: a coarse grid, so that the many edits below each get their map fast.
const quickDesign = () => {
  const d = D.exampleDesign();
  d.venue.grid.step = 1;
  d.venue.audience[0].step = 1;
  return D.designToToml(D.normaliseDesign(d));
};

// A seeded generator, so that a failing run can be repeated (ZELK_SEED).
function generator(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 2 ** 32; };
}

before(async () => {
  await engineForDesigns();
  server = await startServer(0);
  chromium = await launchChromium();
  fs.mkdirSync(artefacts, { recursive: true });
});

after(async () => {
  await chromium?.close();
  server?.close();
});

describe('the history keeps every design (without a browser)', () => {
  test('a field\'s keystrokes are one step until it is done; undo and redo walk the steps in order', () => {
    const designs = ['a', 'b', 'c', 'd', 'e'].map((name) => ({ name }));
    let h = H.newHistory(designs[0]);
    h = H.record(h, designs[1], 'gain', 'gain');
    h = H.record(h, designs[2], 'gain', 'gain');     // the same field, not done: the same step
    h = H.seal(h);
    h = H.record(h, designs[3], 'gain', 'gain');     // done before: a step of its own
    h = H.record(h, designs[4], '+ box');
    assert.deepEqual(h.past.map((s) => s.design.name), ['a', 'c', 'd']);
    assert.equal(H.undoLabel(h), '+ box');
    h = H.undo(H.undo(h));
    assert.equal(h.present.name, 'c');
    assert.equal(H.redoLabel(h), 'gain');
    h = H.redo(h);
    assert.equal(h.present.name, 'd');
    // A change after an undo drops only what was undone.
    h = H.record(h, { name: 'f' }, 'tilt');
    assert.deepEqual([...h.past.map((s) => s.design.name), h.present.name], ['a', 'c', 'd', 'f']);
    assert.equal(H.canRedo(h), false);
    assert.equal(H.undo(H.newHistory(designs[0])).present.name, 'a', 'nothing to undo: nothing moves');
  });

  test('the oldest steps go past the limit, the newest are all kept', () => {
    let h = H.newHistory(0);
    for (let k = 1; k <= H.MAX_STEPS + 20; ++k) h = H.record(h, k, `step ${k}`);
    assert.equal(h.past.length, H.MAX_STEPS);
    assert.equal(h.past[0].design, 20);
    for (let k = 0; k < H.MAX_STEPS; ++k) h = H.undo(h);
    assert.equal(h.present, 20);
  });
});

describe('nothing is lost', () => {
  let page;
  before(async () => { page = await openPage(); });
  after(() => page.close());

  test('200 random edits through the page\'s controls, undone and redone, restore every design exactly', async () => {
    const seed = Number(process.env.ZELK_SEED ?? 26);
    const rnd = generator(seed);
    const pick = (list) => list[Math.floor(rnd() * list.length)];
    assert.equal(await call(page, 'loadDesignText', quickDesign(), 'quick.toml'), true);
    await call(page, 'idle');
    const designs = [await call(page, 'design')];
    for (let k = 0; k < 200; ++k) {
      const d = designs[designs.length - 1];
      const kind = pick(['splay', 'gain', 'tilt', 'delay', 'face', 'on', '+ box', '- box', 'listen']);
      const a = Math.floor(rnd() * d.array.length);
      const b = Math.floor(rnd() * d.array[a].box.length);
      if (kind === '+ box' && d.array[a].box.length < 20) {
        await page.click(`button[aria-label="Add a box to array ${a + 1}"]`);
      } else if (kind === '- box' && d.array[a].box.length > 2) {
        await page.click(`button[aria-label="Remove array ${a + 1}, box ${b + 1}"]`);
      } else if (kind === 'on') {
        await page.locator(`input[name="a${a}-b${b}-on"]`).click();
      } else if (kind === 'listen') {
        await page.focus('#map');
        await page.keyboard.press(pick(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown']));
        await page.focus('input[name="speed"]');  // the keyboard's moves end when the map loses the focus
      } else {
        const name = { splay: `a${a}-b${b}-splay`, gain: `a${a}-b${b}-gain`, tilt: `a${a}-tilt`, delay: `a${a}-b${b}-delay`,
          face: `a${a}-b${b}-face` }[kind] ?? `a${a}-b${b}-gain`;
        const value = { face: (0.1 + rnd() * 0.3).toFixed(3), tilt: (rnd() * 20 - 10).toFixed(2) }[kind]
          ?? (rnd() * 12 - 6).toFixed(2);
        await edit(page, name, value);
      }
      const now = await call(page, 'design');
      // An edit that changes nothing (a value typed as it was) is no step.
      if (JSON.stringify(now) !== JSON.stringify(d)) designs.push(now);
    }
    assert.ok(designs.length > 150, `${designs.length - 1} edits changed the design`);
    // Back through every design, with Ctrl+Z and the button in turn ...
    for (let k = designs.length - 2; k >= 0; --k) {
      if (k % 2) await page.keyboard.press('Control+z'); else await page.click('#undo');
      assert.deepEqual(await call(page, 'design'), designs[k], `undo to design ${k}`);
    }
    // ... and forward again, with Ctrl+Shift+Z and the button.
    for (let k = 1; k < designs.length; ++k) {
      if (k % 2) await page.keyboard.press('Control+Shift+z'); else await page.click('#redo');
      assert.deepEqual(await call(page, 'design'), designs[k], `redo to design ${k}`);
    }
    assert.equal(await page.locator('#redo').isDisabled(), true);
    assert.equal(await call(page, 'idle'), 'current', 'the map of the design after it all');
  });

  test('a slider\'s drag is one step, undone at once', async () => {
    const before = await call(page, 'design');
    await page.evaluate(() => {
      const slider = document.querySelector('input[name="a0-b3-splay-slider"]');
      for (let k = 1; k <= 5; ++k) {
        slider.value = String(Number(slider.value) + 0.5);
        slider.dispatchEvent(new Event('input'));
      }
      slider.dispatchEvent(new Event('change'));
    });
    assert.notDeepEqual(await call(page, 'design'), before);
    await page.click('#undo');
    assert.deepEqual(await call(page, 'design'), before);
    await page.click('#redo');
    await call(page, 'idle');
  });

  test('loading a file over a changed design is one step: the page says so and Undo brings the design back', async () => {
    await edit(page, 'a0-b0-gain', '-3.5');
    const edited = await call(page, 'design');
    const file = path.join(artefacts, 'workbench-hall.toml');
    fs.copyFileSync(path.join(repo, 'examples', fs.readdirSync(path.join(repo, 'examples')).filter((f) => f.endsWith('.toml')).sort()[0]), file);
    await page.setInputFiles('#load-file', file);
    await page.waitForFunction(() => window.zelkPage.notices().some((n) => n.caption === 'undo'));
    const notice = (await call(page, 'notices')).find((n) => n.caption === 'undo');
    assert.equal(notice.text, 'workbench-hall.toml replaced a design with unsaved changes: Undo (Ctrl+Z) brings it back');
    assert.deepEqual(await call(page, 'design'), D.designFromToml(fs.readFileSync(file, 'utf8')));
    await page.click('#undo');
    assert.deepEqual(await call(page, 'design'), edited);
    await page.click('#redo');
    assert.deepEqual(await call(page, 'design'), D.designFromToml(fs.readFileSync(file, 'utf8')));
    // Save offers the file's own name.
    await call(page, 'idle');
    const download = page.waitForEvent('download');
    await page.click('#save-toml');
    assert.equal((await download).suggestedFilename(), 'workbench-hall.toml');
  });

  test('the examples list loads only on an explicit choice, never by stepping through it', async () => {
    const names = await page.locator('#example-files option').evaluateAll((opts) => opts.map((o) => o.value).filter(Boolean));
    assert.ok(names.length >= 2, 'the server lists the examples');
    const before = await call(page, 'design');
    await page.focus('#example-files');
    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    await page.waitForTimeout(300);
    assert.notEqual(await page.locator('#example-files').inputValue(), '', 'the list moved');
    assert.deepEqual(await call(page, 'design'), before, 'the design stays');
    await page.click('#open-example');
    const name = await page.locator('#example-files').inputValue();
    await page.waitForFunction((n) => window.zelkPage.status() !== '' && JSON.stringify(window.zelkPage.design()) !== n,
      JSON.stringify(before));
    assert.deepEqual(await call(page, 'design'), D.designFromToml(fs.readFileSync(path.join(repo, 'examples', name), 'utf8')));
    await call(page, 'idle');
  });

  test('the page asks before it closes with unsaved changes, and not after Save', async () => {
    const other = await openPage();
    await other.click('input[name="a0-tilt"]');  // a page asks only after the user has acted on it
    await edit(other, 'a0-tilt', '3.5');
    const asked = new Promise((resolve) => other.once('dialog', (d) => { resolve(d.type()); d.accept(); }));
    await other.close({ runBeforeUnload: true });
    assert.equal(await asked, 'beforeunload');

    const saved = await openPage();
    await saved.click('input[name="a0-tilt"]');
    await edit(saved, 'a0-tilt', '4.5');
    await call(saved, 'idle');
    const download = saved.waitForEvent('download');
    await saved.click('#save-toml');
    await download;
    let dialogs = 0;
    saved.on('dialog', (d) => { dialogs++; d.dismiss(); });
    await saved.close({ runBeforeUnload: true });
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(dialogs, 0);
  });

  test('a reload offers the design back from the browser\'s storage, and Undo returns to the example', async () => {
    const browser = await launchChromium();
    const { context } = browser;
    try {
      const first = await openPage('', context);
      assert.equal(await first.locator('#kept').isHidden(), true, 'nothing kept yet');
      await edit(first, 'a1-b2-gain', '-4.25');
      await edit(first, 'a0-b5-splay', '2.75');
      const edited = await call(first, 'design');
      await first.waitForFunction(() => localStorage.getItem('zelk.design') !== null);
      await first.waitForTimeout(400);  // the storage is written 300 ms after the last change
      await first.reload();
      await first.waitForFunction(() => window.zelkPage !== undefined);
      await call(first, 'idle');
      assert.deepEqual(await call(first, 'design'), D.exampleDesign(), 'the page opens on its example, untouched');
      assert.equal(await first.locator('#kept').isVisible(), true);
      assert.match(await first.locator('#kept-text').textContent(), /kept the design you were editing .*with unsaved changes/);
      await first.click('#kept-restore');
      assert.deepEqual(await call(first, 'design'), edited);
      await call(first, 'idle');
      await first.click('#undo');
      assert.deepEqual(await call(first, 'design'), D.exampleDesign());
      await first.close();
    } finally {
      await browser.close();
    }
  });
});

describe('Optimise is one step among the others', () => {
  let page;
  before(async () => { page = await openPage(); });
  after(() => page.close());

  test('an edit after Optimise survives its undo order: each step back and forth in turn', async () => {
    const venue = fs.readFileSync(path.join(repo, 'tests', 'venues', 'flat_floor_metres.toml'), 'utf8');
    assert.equal(await call(page, 'loadDesignText', venue, 'flat.toml'), true);
    await call(page, 'idle');
    await edit(page, 'a0-b0-gain', '-1.5');
    const beforeOptimise = await call(page, 'design');
    await page.click('#optimise');
    while (await call(page, 'optimising')) await new Promise((r) => setTimeout(r, 50));
    const optimised = await call(page, 'design');
    assert.notDeepEqual(optimised, beforeOptimise);
    // The figures before and after stay on the page.
    const notice = (await call(page, 'notices')).find((n) => n.caption === 'optimise');
    assert.match(notice?.text ?? '', /^optimised: -?[0-9.]+ dB → -?[0-9.]+ dB from the target line \(\d+ designs\); Undo takes it back$/);
    await call(page, 'idle');
    await edit(page, 'a0-b1-gain', '-2');
    const after = await call(page, 'design');
    assert.equal(after.array[0].box[0].gain_db, -1.5);
    await page.click('#undo');
    assert.deepEqual(await call(page, 'design'), optimised, 'the edit after Optimise is undone first');
    await page.click('#undo');
    assert.deepEqual(await call(page, 'design'), beforeOptimise, 'then Optimise, keeping the edit before it');
    await page.click('#redo');
    await page.click('#redo');
    assert.deepEqual(await call(page, 'design'), after, 'and both come back');
    await call(page, 'idle');
  });
});

describe('everything stale is marked', () => {
  let page;
  before(async () => { page = await openPage(); });
  after(() => page.close());

  test('while a field is invalid the summary, both charts and the EQ say that they are out of date', async () => {
    await page.click('#map', { position: { x: 400, y: 120 } });
    await call(page, 'idle');
    const summaryBefore = await page.locator('#map-summary').textContent();
    assert.doesNotMatch(summaryBefore, /^Out of date/);
    await edit(page, 'a0-b2-face', '-1');
    assert.match(await page.locator('#map-summary').textContent(), /^Out of date \(waiting for a valid value\): Map of the /);
    assert.match(await page.locator('#lines-state').textContent(), /out of date: waiting for a valid value/);
    assert.match(await page.locator('#eq-state').textContent(), /out of date: waiting for a valid value/);
    for (const id of ['lines-chart', 'eq-chart']) {
      assert.match(await page.locator(`#${id}`).getAttribute('aria-label'), /out of date/, id);
      assert.equal(await page.locator(`#${id}`).evaluate((el) => el.classList.contains('stale')), true, id);
    }
    assert.match(await page.locator('#listen-level').textContent(), /level out of date/);
    await edit(page, 'a0-b2-face', '0.35');
    await call(page, 'idle');
    assert.equal(await page.locator('#map-summary').textContent(), summaryBefore);
    assert.equal(await page.locator('#lines-state').textContent(), '');
    assert.equal(await page.locator('#eq-state').textContent(), '');
  });

  test('a change marks the summary until its map arrives', async () => {
    // The mark is set in the same turn as the change, before any map can come back.
    const marked = await page.evaluate(() => {
      const tilt = document.querySelector('input[name="a0-tilt"]');
      tilt.value = '2.5';
      tilt.dispatchEvent(new Event('change'));
      return document.getElementById('map-summary').textContent;
    });
    assert.match(marked, /^Out of date \(the map of the changed design follows\): Map of the /);
    await call(page, 'idle');
    assert.doesNotMatch(await page.locator('#map-summary').textContent(), /^Out of date/);
  });

  test('the level at the listening position is shown and announced after a move by the keyboard', async () => {
    const region = page.locator('#listen-level');
    assert.equal(await region.getAttribute('aria-live'), 'polite');
    await page.focus('#map');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowUp');
    await call(page, 'idle');
    const design = await call(page, 'design');
    const [x, y] = design.eq.position;
    const text = await region.textContent();
    const m = text.match(/^Listening position x = ([-0-9.]+) m, y = ([-0-9.]+) m: (-?[0-9.]+) dB \(1 kHz\)$/);
    assert.ok(m, text);
    assert.ok(Math.abs(Number(m[1]) - x) < 1e-3 && Math.abs(Number(m[2]) - y) < 1e-3, `${text} at ${x}, ${y}`);
    // The level is the map's at the receiver nearest the position.
    const map = await call(page, 'shownMap');
    const spl = new Float64Array(new Uint8Array(Buffer.from(map.spl, 'base64')).buffer);
    const g = design.venue.grid;
    const i = Math.round((x - g.x[0]) / g.step);
    const j = Math.round((y - g.y[0]) / g.step);
    assert.equal(m[3], spl[i + j * map.nx].toFixed(1));
  });
});

// The levels of receivers recv in a scene of D.mapScene, as the page's worker computes them (with
// the design's model: its air, floor and solid lines, when it has one).
const levelsOf = (engine, scene, recv) => (scene.model
  ? engine.contourModel(scene.model, recv, scene.nBands, scene.nFreqs, scene.freqs)
  : engine.contour(recv, scene.nBands, scene.nFreqs, scene.freqs));

const fromBase64 = (text) => new Float64Array(new Uint8Array(Buffer.from(text, 'base64')).buffer);

describe('the A-weighted map and the snapshot compare', () => {
  let page;
  let engine;
  before(async () => {
    engine = await engineForDesigns();
    page = await openPage();
    assert.equal(await call(page, 'loadDesignText', quickDesign(), 'quick.toml'), true);
    await call(page, 'idle');
  });
  after(() => page.close());

  test('the band list\'s last choice maps all bands together, A-weighted, as the engine sums them', async () => {
    await page.selectOption('#band-select', 'A');
    assert.equal(await call(page, 'idle'), 'current');
    const design = await call(page, 'design');
    const map = await call(page, 'shownMap');
    // The same sum from the scene of every band, computed here.
    const scene = D.mapScene(design, design.venue.grid.step, -1);
    engine.storeArrays(scene.arrays);
    const n = scene.recv.length / 2;
    const all = levelsOf(engine, scene, scene.recv);
    const sum = engine.broadband(all, n, scene.nBands, engine.aWeighting(D.bandCentres(design.bands)));
    const shown = fromBase64(map.spl);
    assert.equal(shown.length, n);
    let worst = 0;
    for (let i = 0; i < n; ++i) {
      assert.equal(Number.isNaN(shown[i]), Number.isNaN(sum[i]), `receiver ${i}`);
      if (!Number.isNaN(sum[i])) worst = Math.max(worst, Math.abs(shown[i] - sum[i]));
    }
    assert.ok(worst <= 1e-9, `${worst} dB`);
    assert.match(await page.locator('#map-summary').textContent(), /^Map of the all bands, A-weighted band/);
    await page.selectOption('#band-select', '3');
    await call(page, 'idle');
  });

  test('Keep as A, change the design, and the map shows B − A band by band', async () => {
    assert.equal(await page.locator('#show-difference').isDisabled(), true, 'no snapshot yet');
    const a = fromBase64((await call(page, 'shownMap')).spl);
    await page.click('#snapshot');
    await page.waitForFunction(() => /^A kept: /.test(window.zelkPage.status()));
    assert.equal(await page.locator('#show-difference').isDisabled(), false);
    await edit(page, 'a0-tilt', '6');
    await call(page, 'idle');
    await page.check('#show-difference');
    const b = fromBase64((await call(page, 'shownMap')).spl);
    const diff = fromBase64(await call(page, 'difference'));
    assert.equal(diff.length, a.length);
    let moved = 0;
    for (let i = 0; i < a.length; ++i) {
      if (Number.isNaN(a[i])) { assert.ok(Number.isNaN(diff[i])); continue; }
      assert.equal(diff[i], b[i] - a[i], `receiver ${i}`);
      if (diff[i] !== 0) moved++;
    }
    assert.ok(moved > a.length / 4, 'the tilt moved the levels');
    assert.match(await page.locator('#map-summary').textContent(), /The map shows B − A \(this design minus the snapshot A\): [−+][0-9.]+ to [−+][0-9.]+ dB\.$/);
    // Another band: the snapshot holds every band.
    await page.selectOption('#band-select', '1');
    await call(page, 'idle');
    const b1 = fromBase64((await call(page, 'shownMap')).spl);
    const d1 = fromBase64(await call(page, 'difference'));
    const design = await call(page, 'snapshotDesign');
    const scene = D.mapScene(design, design.venue.grid.step, 1);
    engine.storeArrays(scene.arrays);
    const a1 = levelsOf(engine, scene, scene.recv);
    for (let i = 0; i < a1.length; i += 97) {
      if (!Number.isNaN(a1[i])) assert.ok(Math.abs(d1[i] - (b1[i] - a1[i])) <= 1e-9, `receiver ${i}`);
    }
    // Unticked, the map is the design's own again.
    await page.uncheck('#show-difference');
    assert.equal(await call(page, 'difference'), null);
    await page.selectOption('#band-select', '3');
    await call(page, 'idle');
  });
});

describe('the report, in the page as in the tool', () => {
  test('Report shows the design, every map, the levels, the coverage and the EQ, and prints alone as a PDF', async () => {
    const page = await openPage();
    try {
      assert.equal(await call(page, 'loadDesignText', quickDesign(), 'quick.toml'), true);
      await call(page, 'idle');
      await page.click('#map', { position: { x: 300, y: 100 } });
      await call(page, 'idle');
      await page.click('#report');
      await page.waitForFunction(() => /^report of quick\.toml ready/.test(window.zelkPage.status()));
      const design = await call(page, 'design');
      const hash = crypto.createHash('sha256').update(D.designToToml(design)).digest('hex');
      assert.equal(await call(page, 'reportHash'), hash);
      const text = await page.locator('#report-view').innerText();
      assert.match(text, new RegExp(`SHA-256: ${hash}`));
      assert.match(text, /ZELK 1\.1 \(the page; /);
      const labels = D.bandTable(design.bands).labels;
      for (const label of labels) assert.match(text, new RegExp(`Map: ${label}`));
      assert.match(text, /Map: all bands, A-weighted/);
      assert.match(text, /Levels along Floor/);
      assert.match(text, /EQ at x = /);
      // The rigging table: a row per box, and the coverage table a row per line and band and "all".
      const rows = await page.locator('#report-view table.report-table').evaluateAll((ts) => ts.map((t) => t.rows.length - 1));
      assert.deepEqual(rows, [design.array.reduce((n, a) => n + a.box.length, 0), labels.length + 1]);
      assert.equal(await page.locator('#report-view img').count(), labels.length + 1 + 1 + 1);
      // Printed, the report is alone on its pages: the page's controls are not in it.
      const pdf = path.join(artefacts, 'page-report.pdf');
      await page.pdf({ path: pdf, format: 'A4' });
      const printed = spawnSync('pdftotext', [pdf, '-'], { encoding: 'utf8' });
      if (printed.status === null) return;  // no pdftotext here: the view was checked above
      assert.match(printed.stdout, new RegExp(hash));
      assert.doesNotMatch(printed.stdout, /Load TOML|Units and air/);
      const info = spawnSync('pdfinfo', [pdf], { encoding: 'utf8' }).stdout;
      assert.ok(Number(info.match(/Pages:\s+(\d+)/)[1]) >= 3, info);
    } finally {
      await page.close();
    }
  });
});

describe('the whole design on the page', () => {
  let page;
  before(async () => { page = await openPage(); });
  after(() => page.close());

  test('the band shown is kept by its frequency when another design is loaded', async () => {
    assert.equal(await page.locator('#band-select option:checked').textContent(), '1 kHz');
    const third = D.exampleDesign();
    third.bands = { kind: 'third-octave', centres: [500, 630, 800, 1000, 1250], per_band: 3 };
    await call(page, 'loadDesignText', D.designToToml(D.normaliseDesign(third)), 'third.toml');
    await call(page, 'idle');
    assert.equal(await page.locator('#band-select option:checked').textContent(), '1 kHz');
    assert.equal((await call(page, 'shownMap')).band, 3);
    // A table without 1 kHz: the band nearest in frequency.
    const list = D.exampleDesign();
    list.bands = { kind: 'list', frequencies: [[400, 450], [900, 1100], [3000, 3500]] };
    await call(page, 'loadDesignText', D.designToToml(D.normaliseDesign(list)), 'list.toml');
    await call(page, 'idle');
    assert.equal((await call(page, 'shownMap')).band, 1);
  });

  test('a design given by its temperature keeps it: edited, saved and mapped with it, or turned into a speed', async () => {
    const hot = D.exampleDesign();
    delete hot.speed_of_sound;
    hot.temperature_c = 35;
    hot.model = { air_absorption: true };
    await call(page, 'loadDesignText', D.designToToml(D.normaliseDesign(hot)), 'hot.toml');
    await call(page, 'idle');
    assert.equal(await page.locator('input[name="speed"]').count(), 0, 'no speed field beside the temperature');
    assert.equal(await page.locator('input[name="temperature"]').inputValue(), '35');
    assert.equal(await page.locator('#speed-derived').textContent(), `speed of sound ${+D.speedOfSound(hot).toFixed(2)} m/s`);
    await edit(page, 'temperature', '30');
    await call(page, 'idle');
    const design = await call(page, 'design');
    assert.equal(design.temperature_c, 30);
    assert.equal(design.speed_of_sound, undefined);
    assert.equal(await page.locator('#speed-derived').textContent(), `speed of sound ${+D.speedOfSound(design).toFixed(2)} m/s`);
    const download = page.waitForEvent('download');
    await page.click('#save-toml');
    const saved = fs.readFileSync(await (await download).path(), 'utf8');
    assert.match(saved, /^temperature_c = 30$/m);
    assert.doesNotMatch(saved, /speed_of_sound/);
    // The map's air is at that temperature, and the speed with it.
    const map = await call(page, 'shownMap');
    assert.equal(map.arrays[0].speed, D.speedOfSound(design));
    // Turned into a speed given, the speed stays and the temperature goes (the file allows one).
    await page.selectOption('select[name="speed-source"]', 'speed');
    const given = await call(page, 'design');
    assert.equal(given.temperature_c, undefined);
    assert.equal(given.speed_of_sound, D.speedOfSound(design));
    await page.selectOption('select[name="speed-source"]', 'temperature');
    assert.equal((await call(page, 'design')).temperature_c, 30);
    await call(page, 'idle');
  });

  // A laptop and a phone: nothing scrolls sideways, the map's plot stays readable, a field's
  // message reads as a line, and the notices gather above the map without covering a control.
  for (const [width, height, ratio] of [[1280, 800, 1], [390, 844, 3]]) {
    test(`at ${width} x ${height} (pixel ratio ${ratio}) nothing needs a sideways scroll`, async () => {
      const browser = await launchChromium({ viewport: { width, height }, deviceScaleFactor: ratio });
      try {
        const p = await openPage('', browser.context);
        const wide = await p.evaluate(() => ({ page: [document.documentElement.scrollWidth, document.documentElement.clientWidth],
          cards: [...document.querySelectorAll('.array-card')].map((c) => [c.scrollWidth, c.clientWidth]) }));
        assert.ok(wide.page[0] <= wide.page[1], `the page: ${wide.page}`);
        for (const [scroll, client] of wide.cards) assert.ok(scroll <= client, `a box table: ${scroll} > ${client}`);
        const plot = await call(p, 'mapPlot');
        assert.ok(plot.width >= 330 && plot.height >= 120, `the map's plot is ${plot.width} x ${plot.height} px`);
        await edit(p, 'a0-b11-face', '-1');
        const error = await p.locator('table.boxes .field-error:not([hidden])').first().boundingBox();
        assert.ok(error.width > 200 && error.height < 40, `the message is ${error.width} x ${error.height} px`);
        await edit(p, 'a0-b11-face', '0.35');
        await p.click('#optimise');  // the example has no [optimise] table: a notice says so
        const notice = await p.locator('.notice').first().boundingBox();
        const table = await p.locator('table.boxes').first().boundingBox();
        const overlaps = notice.x < table.x + table.width && table.x < notice.x + notice.width
          && notice.y < table.y + table.height && table.y < notice.y + notice.height;
        assert.equal(overlaps, false, 'the notice covers the box table');
        assert.equal(await p.locator('#notices').evaluate((el) => getComputedStyle(el).position), 'static');
      } finally {
        await browser.close();
      }
    });
  }

  test('at four arrays the page says why there is no "+ array"', async () => {
    await call(page, 'loadDesignText', D.designToToml(D.exampleDesign()), 'example.toml');
    await call(page, 'idle');
    assert.equal(await page.locator('#arrays-full').count(), 0);
    await page.click('button[aria-label="Add an array"]');
    await page.click('button[aria-label="Add an array"]');
    assert.equal(await page.locator('button[aria-label="Add an array"]').count(), 0);
    assert.equal(await page.locator('#arrays-full').textContent(),
      'No more arrays: the engine keeps at most 4 arrays (one register each).');
    await call(page, 'idle');
  });
});
