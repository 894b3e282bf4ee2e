// The designer as an engineer uses it, in headless Chromium: every field checked by the design
// format's rules, nothing stale or queued, files that reopen, every core, any width, the keyboard
// and the accessibility tree, and servers that are not the project's own.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { startServer } from '../serve.mjs';
import { launchChromium } from './browser.mjs';
import * as D from '../src/design.js';
import { engineForDesigns } from './node_engine.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, '..', '..');
const replay = process.env.ZELK_REPLAY ?? path.join(repo, 'build-wasm-native', 'replay');
const artefacts = process.env.ZELK_WEB_ARTEFACTS ?? path.join(repo, 'build-wasm', 'web-test');

let server;
let chromium;
const pageErrors = [];

async function openPage(query = '', { at = server, context = chromium.context } = {}) {
  const page = await context.newPage();
  page.on('pageerror', (e) => pageErrors.push(e.message));
  await page.goto(`http://127.0.0.1:${at.address().port}/${query}`);
  await page.waitForFunction(() => window.zelkPage !== undefined);
  await page.evaluate(() => window.zelkPage.idle());
  return page;
}

const call = (page, name, ...args) => page.evaluate(([n, a]) => window.zelkPage[n](...a), [name, args]);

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

describe('every field is checked by the design format\'s rules', () => {
  let page;
  before(async () => { page = await openPage(); });
  after(() => page.close());

  // field, text typed, the design's path of the value, the message beside the field
  const cases = [
    ['a0-b2-face', '-0.35', 'array[1].box[3].face: expected a face length above 0, got -0.35'],
    ['a0-b2-face', '0', 'array[1].box[3].face: expected a face length above 0, got 0'],
    ['speed', '0', 'speed_of_sound: expected a speed of sound from 290 to 400 m/s, got 0'],
    ['grid-step', '0', 'venue.grid.step: expected a length above 0 and at most 1000, got 0'],
    ['grid-step', '-1', 'venue.grid.step: expected a length above 0 and at most 1000, got -1'],
    ['per-band', '0', 'bands.per_band: expected a whole number from 1 to 2147483647, got 0'],
    ['a0-b2-splay', '', 'array[1].box[3].splay: expected a number, got nothing'],
    // The one rule of number texts (the tool's flags obey it too): a value the field shows.
    ['a0-b2-splay', '0x10', 'array[1].box[3].splay: expected a decimal number (digits, an optional fraction and '
      + 'exponent; no hex, octal or binary), got 0x10'],
    ['a0-b2-splay', '1e-400', 'array[1].box[3].splay: expected a number that a double holds: 0, or from 4.9e-324 '
      + 'to 1.7976931348623157e308 in size, got 1e-400'],
    ['a0-b0-sensitivity', '120 1e-400', 'array[1].box[1].sensitivity_db: expected a number that a double holds: 0, or from '
      + '4.9e-324 to 1.7976931348623157e308 in size, got 1e-400'],
    ['a0-b2-arc', '200', 'array[1].box[3].arc: expected an arc of 0 or from 0.000001 up to (not including) 180 degrees, got 200'],
    ['grid-x1', '-5', 'venue.grid.x: expected a pair [min, max] with min <= max, got [0.5, -5]'],
    ['eq-points', '100000', 'eq.points: expected a whole number from 2 to 2049, got 100000'],
    ['a0-x', '1e12', 'array[1].x: expected a position from -1000 to 1000, got 1000000000000'],
    ['a0-b0-gain', '1e6', 'array[1].box[1].gain_db: expected a gain from -300 to 300 dB, got 1000000'],
    ['line0-points', '2, 0', 'venue.audience[1].points: expected two to 10000 [x, y] points, got [[2, 0]]'],
    ['a0-b0-sensitivity', '250', 'array[1].box[1].sensitivity_db: expected a sensitivity from 0 to 200 dB SPL, '
      + 'or a list of them, one per band, got 250'],
    ['a0-b0-sensitivity', '120 250', 'array[1].box[1].sensitivity_db[2]: expected a sensitivity from 0 to 200 dB SPL, got 250'],
    // Valid for the file, but more than the page maps (the tool maps it): 3951 x 1501 grid
    // receivers and the 33.7 m line's 135 samples every 0.25 m and its end.
    ['grid-step', '0.01', 'venue.grid.step: the page maps at most 1000000 receivers, this makes 5930587 '
      + '(a coarser step here, or the command-line tool for a larger map)'],
  ];

  for (const [name, text, message] of cases) {
    test(`${name} = "${text}" is refused beside the field and kept out of the design`, async () => {
      const field = page.locator(`input[name="${name}"]`);
      const shownBefore = await field.inputValue();
      const design = await call(page, 'design');
      const mapId = (await call(page, 'shownMap')).id;
      await field.fill(text);
      await field.dispatchEvent('change');
      assert.equal(await field.getAttribute('aria-invalid'), 'true');
      const described = await field.getAttribute('aria-describedby');
      assert.equal(await page.locator(`#${described}`).textContent(), message);
      assert.deepEqual(await call(page, 'design'), design, 'the design keeps its value');
      assert.equal(await page.locator('#save-toml').isDisabled(), true, 'Save waits');
      assert.match(await call(page, 'status'), /^waiting for a valid value: /);
      assert.match(await page.locator('#map-state').textContent(), /^Not updated: waiting for a valid value/);
      await page.waitForTimeout(350);  // past the refinement delay: still no map
      assert.equal((await call(page, 'shownMap')).id, mapId, 'no map of a value the field does not show');
      // Put right, the field is valid again and the page goes on.
      await field.fill(shownBefore);
      await field.dispatchEvent('change');
      assert.equal(await field.getAttribute('aria-invalid'), null);
      assert.equal(await field.getAttribute('aria-describedby'), null);
      assert.equal(await page.locator('#save-toml').isDisabled(), false);
      assert.deepEqual(await call(page, 'design'), design);
      await call(page, 'idle');
    });
  }

  test('switching units shows lengths rounded for the unit and keeps every digit in the design', async () => {
    await page.selectOption('select[name="unit"]', 'ft');
    await call(page, 'idle');
    assert.equal(await page.locator('input[name="speed"]').inputValue(), '1125.33');
    assert.equal(await page.locator('input[name="a0-b0-face"]').inputValue(), '1.148');
    const design = await call(page, 'design');
    assert.equal(design.speed_of_sound, 343 / 0.3048);
    assert.equal(design.array[0].box[0].face, 0.35 / 0.3048);
    await page.selectOption('select[name="unit"]', 'm');
    await call(page, 'idle');
    assert.equal(await page.locator('input[name="speed"]').inputValue(), '343');
  });
});

describe('nothing stale, nothing queued', () => {
  let page;
  before(async () => { page = await openPage(); });
  after(() => page.close());

  test('a fast drag (120 events 15 ms apart) gets its full map soon after the hand stops', async (t) => {
    const statsBefore = await call(page, 'stats');
    const historyBefore = (await call(page, 'history')).length;
    const lastEvent = await page.evaluate(() => new Promise((resolve) => {
      const slider = document.querySelector('input[name="a0-b8-splay-slider"]');
      let k = 0;
      const step = () => {
        slider.value = String(5 - (k % 40) * 0.25);
        slider.dispatchEvent(new Event('input', { bubbles: true }));
        if (++k < 120) setTimeout(step, 15);
        else { const t = window.zelkPage.now(); slider.dispatchEvent(new Event('change', { bubbles: true })); resolve(t); }
      };
      step();
    }));
    await call(page, 'idle');
    const history = (await call(page, 'history')).slice(historyBefore);
    const full = history[history.length - 1];
    assert.equal(full.coarse, false);
    const delay = full.at - lastEvent;
    const stats = await call(page, 'stats');
    const late = history.filter((h) => h.at > lastEvent);
    // The figure, in the runner's report (docs/web.md says how to collect it).
    t.diagnostic(`drag: full map ${delay.toFixed(0)} ms after the last of 120 events; ${stats.maps - statsBefore.maps} maps `
      + `answered, ${stats.dropped - statsBefore.dropped} requests dropped, ${late.length} maps shown after the last event`);
    // The idle machine's figure is well under 1 s; a loaded one (the suite's other stages) gets room.
    assert.ok(delay < 3000, `the full map came ${delay.toFixed(0)} ms after the last event`);
    // No backlog: after the hand stops, only the maps in hand (a coarse one being computed, one
    // already posted but not yet received) and the full one, whatever the number of events.
    assert.ok(late.length <= 4, `${late.length} maps came after the last event: ${JSON.stringify(late)}`);
    assert.ok(stats.dropped - statsBefore.dropped > 0, 'newer requests replaced waiting ones');
    assert.equal((await call(page, 'shownMap')).current, true);
  });

  test('a changed or loaded design marks the map out of date until its own map arrives', async () => {
    // Read in the same turn of the page's event loop as the change: before any answer can come.
    const marked = await page.evaluate(() => {
      const face = document.querySelector('input[name="a0-b3-face"]');
      face.value = '0.3';
      face.dispatchEvent(new Event('change', { bubbles: true }));
      return { badge: document.getElementById('map-state').textContent, stale: document.getElementById('map-wrap').className,
        current: window.zelkPage.shownMap().current, eq: document.getElementById('eq-state').textContent };
    });
    assert.match(marked.badge, /^Out of date/);
    assert.match(marked.stale, /\bstale\b/);
    assert.equal(marked.current, false);
    assert.match(marked.eq, /out of date/);
    await call(page, 'idle');
    await page.waitForFunction(() => window.zelkPage.shownEq()?.current);
    assert.equal(await page.locator('#map-state').isHidden(), true);
    assert.equal((await call(page, 'shownMap')).current, true);

    const text = fs.readFileSync(path.join(repo, 'examples', 'main_hang_metres.toml'), 'utf8');
    const loaded = await page.evaluate((t) => {
      window.zelkPage.loadDesignText(t, 'main_hang_metres.toml');
      return { badge: document.getElementById('map-state').textContent, current: window.zelkPage.shownMap().current };
    }, text);
    assert.match(loaded.badge, /^Out of date/);
    assert.equal(loaded.current, false);
    await call(page, 'idle');
    assert.equal((await call(page, 'shownMap')).current, true);
  });

  test('a design without a grid shows its audience lines and offers a grid', async () => {
    const noGrid = D.exampleDesign();
    delete noGrid.venue.grid;
    const text = D.designToToml(noGrid);
    await call(page, 'loadDesignText', text, 'no-grid.toml');
    await page.waitForFunction(() => window.zelkPage.shownMap().current && window.zelkPage.shownMap().nx === 0);
    assert.equal((await call(page, 'shownMap')).lines.length, 1, 'the audience line is computed');
    assert.equal(await page.locator('#map-wrap').getAttribute('class'), 'map-wrap');
    assert.match(await page.locator('#map-summary').textContent(), /no grid\)\. Floor: /);
    await page.getByRole('button', { name: 'Add a grid' }).click();
    await call(page, 'idle');
    const map = await call(page, 'shownMap');
    assert.ok(map.nx * map.ny > 100, `a grid of ${map.nx}×${map.ny}`);
    assert.ok((await call(page, 'design')).venue.grid.step > 0);
  });

  test('CSV export shows progress, can be cancelled, and survives an edit meanwhile', async () => {
    await page.click('#load-example');
    await call(page, 'idle');
    let downloads = 0;
    page.on('download', () => { downloads++; });
    const cancelled = await page.evaluate(() => new Promise((resolve) => {
      document.getElementById('export-csv').click();
      const shown = document.getElementById('status').textContent;
      const cancel = document.getElementById('cancel-work');
      const visible = getComputedStyle(cancel).visibility === 'visible';
      cancel.click();
      const check = () => (/cancelled/.test(document.getElementById('status').textContent)
        ? resolve({ shown, visible, end: document.getElementById('status').textContent }) : setTimeout(check, 10));
      check();
    }));
    assert.match(cancelled.shown, /^CSV export: /);
    assert.equal(cancelled.visible, true, 'a Cancel button while it runs');
    assert.equal(cancelled.end, 'CSV export cancelled: nothing saved');
    assert.equal(await page.locator('#cancel-work').isHidden(), true);

    const download = page.waitForEvent('download');
    await page.click('#export-csv');
    // An edit while the export runs: the live map is served in between, the export goes on.
    const delay = page.locator('input[name="a0-b1-delay"]');
    await delay.fill('1');
    await delay.dispatchEvent('change');
    const file = await (await download).path();
    await page.waitForFunction(() => /^CSV saved: 9699 receivers in 7 bands$/.test(window.zelkPage.status())
      || window.zelkPage.status().startsWith('full map'));
    const rows = fs.readFileSync(file, 'utf8').trim().split('\n');
    assert.equal(rows.length, 1 + 9699);
    assert.equal(downloads, 1, 'the cancelled export saved nothing');
    await call(page, 'idle');
  });
});

describe('long work', () => {
  test('a large full map shows its progress and can be cancelled, and says so', async () => {
    const page = await openPage('?engine=simd');
    // A step of 0.05 m: 791 x 301 receivers, some seconds on one thread.
    const step = page.locator('input[name="grid-step"]');
    await step.fill('0.05');
    await step.dispatchEvent('change');
    await page.waitForFunction(() => /^full map: \d+ % of 238091 receivers$/.test(window.zelkPage.status()));
    assert.equal(await page.locator('#cancel-work').isVisible(), true);
    await page.click('#cancel-work');
    await page.waitForFunction(() => /cancelled/.test(window.zelkPage.status()));
    assert.equal(await call(page, 'status'), 'full map cancelled: the map shown is not the full map of the design');
    assert.equal(await page.locator('#map-state').textContent(), 'Full map cancelled: this is not the full map of the design');
    assert.equal(await page.locator('#cancel-work').isHidden(), true);
    assert.equal((await call(page, 'shownMap')).current, false, 'the map on screen is not of this design');
    // The next change computes as usual.
    await step.fill('0.25');
    await step.dispatchEvent('change');
    await call(page, 'idle');
    assert.equal((await call(page, 'shownMap')).current, true);
    await page.close();
  });
});

describe('every file the page saves reopens, in the page and in the command-line tool', () => {
  let page;
  before(async () => { page = await openPage(); });
  after(() => page.close());

  // A small reproducible generator: the seed is printed, so that a failing run can be repeated.
  function random(seed) {
    let s = seed >>> 0;
    return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 2 ** 32; };
  }

  const seed = Number(process.env.ZELK_SEED ?? Date.now() % 100000);

  test(`random edits through the page's controls, saved and reloaded (seed ${seed})`, async () => {
    const rnd = random(seed);
    const pick = (list) => list[Math.floor(rnd() * list.length)];
    const tool = spawnSync('/usr/bin/python3', ['-c', 'import numpy'], { encoding: 'utf8' }).status === 0;
    for (let round = 0; round < 4; ++round) {
      for (let k = 0; k < 10; ++k) {
        const names = await page.locator('input[name]:not([type=range]):not([type=file])').evaluateAll(
          (els) => els.filter((e) => !e.disabled).map((e) => [e.name, e.type]));
        const [name, type] = pick(names);
        const field = page.locator(`input[name="${name}"]`);
        if (type === 'checkbox') {
          await field.click();
        } else {
          // Numbers of every size and sign, whole and fractional, now and then out of range.
          const value = pick([() => (rnd() * 20 - 5).toFixed(3), () => String(Math.round(rnd() * 40)),
            () => (rnd() * 2).toPrecision(4), () => String(-rnd() * 3), () => (rnd() * 3000).toFixed(1)])();
          // A list per band of one to three values: the bands may be two or seven.
          const perBand = () => Array.from({ length: 1 + Math.floor(rnd() * 3) }, () => (rnd() * 1.2).toFixed(2)).join(' ');
          const text = name.endsWith('points') ? `${value}, 0; ${Number(value) + 5}, 1`
            : name === 'band-centres' ? `${Math.round(rnd() * 900 + 100)} 2000`
              : name === 'floor-reflection' || name.endsWith('-sensitivity') ? perBand() : value;
          await field.fill(text);
          await field.dispatchEvent('change');
          // A refused value is put back as the design holds it: the design never takes it.
          if (await field.getAttribute('aria-invalid')) {
            const design = await call(page, 'design');
            await page.evaluate((n) => { const el = document.querySelector(`input[name="${n}"]`); el.dataset.refused = '1'; }, name);
            assert.ok(design, 'the design is still there');
            await page.click('#load-example').catch(() => {});
            await call(page, 'loadDesignText', D.designToToml(D.normaliseDesign(design)), 'kept.toml');
          }
        }
      }
      // Every edit's map arrives: none is lost or left behind by a refused or late change.
      assert.equal(await call(page, 'idle'), 'current', `round ${round}: the map of the design`);
      const design = await call(page, 'design');
      const save = page.waitForEvent('download');
      await page.click('#save-toml');
      const file = path.join(artefacts, `saved-${seed}-${round}.toml`);
      fs.copyFileSync(await (await save).path(), file);
      await page.setInputFiles('#load-file', file);
      await call(page, 'idle');
      assert.deepEqual(await call(page, 'design'), design, `round ${round}: the page reopens its file`);
      if (tool) {
        const run = spawnSync('/usr/bin/python3', ['-c', 'import sys; from zelk import design; design.load(sys.argv[1])', file],
          { encoding: 'utf8', env: { ...process.env, PYTHONPATH: path.join(repo, 'python'),
            ZELK_LIBRARY: path.join(path.dirname(replay), 'libzelk.so') } });
        assert.equal(run.status, 0, `round ${round}: the tool refuses the page's file: ${run.stderr}`);
      }
    }
  });

  // The example design: the random edits before may have left any option on.
  const loadExample = async () => {
    await call(page, 'loadDesignText', D.designToToml(D.exampleDesign()), 'example.toml');
    assert.equal(await call(page, 'idle'), 'current');
  };

  test('the physical model\'s controls: air, floor and cardioid, each checked and mapped', async () => {
    await loadExample();
    const before = await call(page, 'design');
    const mapped = async (what) => {
      const id = (await call(page, 'shownMap')).id;
      await what();
      assert.equal(await call(page, 'idle'), 'current');
      const map = await call(page, 'shownMap');
      assert.ok(map.id > id, 'a new map');
      return call(page, 'design');
    };
    let design = await mapped(() => page.locator('input[name="air-absorption"]').check());
    assert.equal(design.model.air_absorption, true);
    design = await mapped(() => page.locator('input[name="floor"]').check());
    assert.deepEqual(design.model.floor, { y: 0, reflection: 1 });
    const reflection = page.locator('input[name="floor-reflection"]');
    await reflection.fill('1.5');
    await reflection.dispatchEvent('change');
    const described = await reflection.getAttribute('aria-describedby');
    assert.equal(await page.locator(`#${described}`).textContent(),
      'model.floor.reflection: expected a reflection factor from 0 to 1, or a list of them, one per band, got 1.5');
    design = await mapped(async () => { await reflection.fill('0.8'); await reflection.dispatchEvent('change'); });
    assert.equal(design.model.floor.reflection, 0.8);
    design = await mapped(() => page.locator('input[name="a0-cardioid"]').check());
    assert.equal(design.array[0].directivity, 'cardioid');
    // Every option off again: the plain model's design.
    for (const name of ['a0-cardioid', 'floor', 'air-absorption']) {
      await page.locator(`input[name="${name}"]`).uncheck();
      assert.equal(await call(page, 'idle'), 'current');
    }
    assert.deepEqual(await call(page, 'design'), before);
  });

  test('a list per band has one value per band: refused beside the field that breaks it', async () => {
    await loadExample();
    const before = await call(page, 'design');
    await page.locator('input[name="floor"]').check();
    assert.equal(await call(page, 'idle'), 'current');
    const withFloor = await call(page, 'design');
    const refused = async (name, text, message) => {
      const field = page.locator(`input[name="${name}"]`);
      await field.fill(text);
      await field.dispatchEvent('change');
      assert.equal(await field.getAttribute('aria-invalid'), 'true', `${name} = "${text}"`);
      assert.equal(await page.locator(`#${await field.getAttribute('aria-describedby')}`).textContent(), message);
      assert.equal(await page.locator('#save-toml').isDisabled(), true, 'Save waits');
    };
    const accepted = async (name, text) => {
      const field = page.locator(`input[name="${name}"]`);
      await field.fill(text);
      await field.dispatchEvent('change');
      assert.equal(await field.getAttribute('aria-invalid'), null, `${name} = "${text}"`);
      assert.equal(await call(page, 'idle'), 'current');
      return call(page, 'design');
    };
    // The example's seven octave bands.
    await refused('floor-reflection', '0.5 0.6',
      'model.floor.reflection: expected one value, or one per band (7), got a list of 2');
    assert.deepEqual(await call(page, 'design'), withFloor, 'the design keeps its value');
    let design = await accepted('floor-reflection', '0.9 0.9 0.8 0.8 0.7 0.7 0.6');
    assert.deepEqual(design.model.floor.reflection, [0.9, 0.9, 0.8, 0.8, 0.7, 0.7, 0.6]);
    await refused('a0-b0-sensitivity', '120 121 122',
      'array[1].box[1].sensitivity_db: expected one value, or one per band (7), got a list of 3');
    assert.deepEqual(await call(page, 'design'), design, 'the design keeps its value');
    await accepted('a0-b0-sensitivity', '');
    // Fewer bands would leave the floor's list one per band no more: the band field says so.
    await refused('band-centres', '500 1000',
      'model.floor.reflection: expected one value, or one per band (2), got a list of 7');
    assert.deepEqual((await call(page, 'design')).bands, before.bands);
    await accepted('band-centres', before.bands.centres.join(' '));
    design = await accepted('floor-reflection', '0.8');
    assert.equal(design.model.floor.reflection, 0.8, 'a single value stands for every band');
    await page.locator('input[name="floor"]').uncheck();
    assert.equal(await call(page, 'idle'), 'current');
    assert.deepEqual(await call(page, 'design'), before);
  });

  test('a sensitivity on only some boxes says so while it lasts, and one notice follows the edits', async () => {
    await loadExample();
    const before = await call(page, 'design');
    const boxes = before.array.flatMap((a) => a.box).length;
    const said = async () => (await call(page, 'notices')).filter((n) => n.text.includes('sensitivity_db on only'))
      .map((n) => n.text.replace(/^.*?: /, ''));
    const edit = async (name, text) => {
      const field = page.locator(`input[name="${name}"]`);
      await field.fill(text);
      await field.dispatchEvent('change');
      assert.equal(await call(page, 'idle'), 'current');
    };
    for (const [name, text, expected] of [
      ['a0-b0-sensitivity', '120', [`sensitivity_db on only 1 of ${boxes} boxes (levels stay relative): kept in the design `
        + 'but not computed by the page (zelk map computes it)']],
      // One value per band of the example's seven.
      ['a0-b1-sensitivity', '121 122 123 124 125 126 127', [`sensitivity_db on only 2 of ${boxes} boxes (levels stay `
        + 'relative): kept in the design but not computed by the page (zelk map computes it)']],
      ['a0-b1-sensitivity', '', [`sensitivity_db on only 1 of ${boxes} boxes (levels stay relative): kept in the design `
        + 'but not computed by the page (zelk map computes it)']],
      ['a0-b0-sensitivity', ' ', []],
    ]) {
      await edit(name, text);
      assert.deepEqual(await said(), expected, `${name} = "${text}"`);
    }
    assert.deepEqual(await call(page, 'design'), before, 'every sensitivity removed again');
  });

  // A floor field edited just before the floor is switched off sends its change after its table
  // is gone: the change is dropped, not applied to a floor that no longer exists.
  for (const [name, text] of [['floor-y', '2'], ['floor-reflection', '0.5'], ['floor-reflection', '7']]) {
    test(`${name} = "${text}" arriving after the floor is switched off leaves the design without a floor`, async () => {
      await loadExample();
      const errors = pageErrors.length;
      const before = await call(page, 'design');
      await page.locator('input[name="floor"]').check();
      assert.equal(await call(page, 'idle'), 'current');
      const old = await page.locator(`input[name="${name}"]`).elementHandle();
      await page.locator('input[name="floor"]').uncheck();
      assert.equal(await page.locator(`input[name="${name}"]`).count(), 0, 'the floor\'s fields are gone');
      await old.evaluate((el, t) => { el.value = t; el.dispatchEvent(new Event('change')); }, text);
      assert.equal(await call(page, 'idle'), 'current');
      assert.deepEqual(pageErrors.slice(errors), []);
      assert.deepEqual(await call(page, 'design'), before);
      assert.deepEqual(await call(page, 'invalid'), []);
    });
  }

  test('structural edits keep the edits before them, and the keys the page does not edit survive a save', async () => {
    const text = fs.readFileSync(path.join(repo, 'tests', 'designs', 'valid_optimise.toml'), 'utf8');
    const file = D.designFromToml(text);
    assert.ok(file.optimise, 'the file has an [optimise] table');
    await call(page, 'loadDesignText', text, 'valid_optimise.toml');
    await call(page, 'idle');
    const face = page.locator('input[name="a0-b1-face"]');
    await face.fill('0.3');
    await face.dispatchEvent('change');
    await page.getByRole('button', { name: 'Add a box to array 1' }).click();
    await call(page, 'idle');
    const design = await call(page, 'design');
    assert.equal(design.array[0].box[1].face, 0.3, 'the face edited before the new box');
    assert.equal(design.array[0].box.length, file.array[0].box.length + 1);
    assert.deepEqual(design.optimise, file.optimise);
    const save = page.waitForEvent('download');
    await page.click('#save-toml');
    assert.deepEqual(D.designFromToml(fs.readFileSync(await (await save).path(), 'utf8')).optimise, file.optimise);
  });

  test('surfaces are edited, added and removed through the venue fields, and shadow the map', async () => {
    const text = fs.readFileSync(path.join(repo, 'tests', 'designs', 'valid_surfaces.toml'), 'utf8');
    await call(page, 'loadDesignText', text, 'valid_surfaces.toml');
    assert.equal(await call(page, 'idle'), 'current');
    const points = page.locator('input[name="surface0-points"]');
    assert.equal(await page.locator('input[name="surface0-name"]').inputValue(), 'Ceiling');
    await points.fill('0, 9; 8, 8.5');
    await points.dispatchEvent('change');
    assert.equal(await call(page, 'idle'), 'current');
    let design = await call(page, 'design');
    assert.deepEqual(design.venue.surface[0].points, [[0, 9], [8, 8.5]]);
    // The map's scene carries every audience line and surface as a solid line.
    assert.deepEqual((await call(page, 'shownMap')).solid,
      [...design.venue.audience.map((l) => l.points), ...design.venue.surface.map((v) => v.points)]);
    await page.getByRole('button', { name: /^Add a surface/ }).click();
    assert.equal(await call(page, 'idle'), 'current');
    design = await call(page, 'design');
    assert.equal(design.venue.surface.length, 3);
    assert.equal(design.venue.surface[2].name, 'Surface 3');
    await page.getByRole('button', { name: 'Remove surface 1' }).click();
    await call(page, 'idle');
    design = await call(page, 'design');
    assert.deepEqual(design.venue.surface.map((v) => v.name), [undefined, 'Surface 3']);
    const save = page.waitForEvent('download');
    await page.click('#save-toml');
    assert.deepEqual(D.designFromToml(fs.readFileSync(await (await save).path(), 'utf8')).venue.surface,
      design.venue.surface);
  });

  test('the shared corpus of design files gives the tool\'s verdict in the page', async () => {
    const dir = path.join(repo, 'tests', 'designs');
    const expected = JSON.parse(fs.readFileSync(path.join(dir, 'expected.json'), 'utf8'));
    const files = Object.keys(expected).map((f) => [f, fs.readFileSync(path.join(dir, f), 'utf8')]);
    const verdicts = await page.evaluate((list) => list.map(([f, t]) => [f, window.zelkPage.check(t)]), files);
    assert.deepEqual(verdicts.filter(([f, v]) => v !== expected[f]).map(([f, v]) => [f, v, expected[f]]), []);
  });
});

describe('all cores, bit for bit', () => {
  // With relaxed SIMD (where the browser has it: it validates the relaxed build) and declining it
  // (?relaxed=0, the modules a browser without it gets).
  for (const [relaxedQuery, what] of [['', 'relaxed SIMD where the browser has it'], ['relaxed=0', 'relaxed SIMD declined']]) {
    test(`the threaded engine runs where the page is isolated and gives the single-thread map (${what})`, async () => {
      const maps = [];
      let suffix = '';
      for (const base of ['?engine=simd', '?threads=1', '?threads=3', '']) {
        const query = relaxedQuery ? `${base || '?'}${base ? '&' : ''}${relaxedQuery}` : base;
        const page = await openPage(query);
        if (!relaxedQuery) {
          suffix = await page.evaluate(async () =>
            WebAssembly.validate(await (await fetch('dist/zelk-relaxed.wasm')).arrayBuffer())) ? '-relaxed' : '';
        }
        const engine = await call(page, 'engine');
        const map = await call(page, 'shownMap');
        maps.push({ query, engine, spl: map.spl, lines: map.lines });
        assert.match(await page.locator('#engine').textContent(), /^Engine: WebAssembly/);
        await page.close();
      }
      assert.equal(maps[0].engine.variant, `zelk${suffix}`);
      assert.equal(maps[0].engine.threads, 1);
      for (const m of maps.slice(1)) assert.equal(m.engine.variant, `zelk-threads${suffix}`, m.query);
      assert.deepEqual(maps.map((m) => m.engine.threads).slice(1, 3), [1, 3]);
      assert.deepEqual(maps.map((m) => m.engine.text).slice(0, 3),
        ['WebAssembly SIMD, one thread', 'WebAssembly SIMD, 1 thread', 'WebAssembly SIMD, 3 threads']);
      for (const m of maps.slice(1)) {
        assert.equal(m.spl, maps[0].spl, `${m.query || 'every core'}: the same map, bit for bit`);
        assert.deepEqual(m.lines, maps[0].lines);
      }
    });
  }
});

describe('readable everywhere', () => {
  test('below 900 px the controls stack under a map as wide as the page', async () => {
    const page = await openPage();
    await page.setViewportSize({ width: 390, height: 900 });
    await page.waitForTimeout(200);
    const box = await page.locator('#map').boundingBox();
    const controls = await page.locator('.controls').boundingBox();
    assert.ok(box.width > 330, `the map is ${box.width} px wide`);
    assert.ok(box.height > 150, `the map is ${box.height} px high`);
    assert.ok(controls.y > box.y + box.height, 'the controls are under the map');
    await page.screenshot({ path: path.join(artefacts, 'page-390.png'), fullPage: true });
    await page.close();
  });

  test('the canvas is drawn at its displayed size and the device pixel ratio', async () => {
    const hi = await launchChromium({ deviceScaleFactor: 2, viewport: { width: 1024, height: 800 } });
    try {
      const page = await openPage('', { context: hi.context });
      const size = await page.evaluate(() => {
        const c = document.getElementById('map');
        return { width: c.width, height: c.height, cssWidth: c.clientWidth, cssHeight: c.clientHeight, dpr: devicePixelRatio };
      });
      assert.equal(size.dpr, 2);
      assert.equal(size.width, Math.round(size.cssWidth * 2));
      assert.ok(Math.abs(size.height - size.cssHeight * 2) <= 2, JSON.stringify(size));
      await page.screenshot({ path: path.join(artefacts, 'page-1024-dpr2.png') });
    } finally {
      await hi.close();
    }
  });

  test('a locked colour scale stays across bands and designs; the reference is stated; a readout follows the cursor', async () => {
    const page = await openPage();
    await page.check('#scale-lock');
    await page.fill('#scale-top', '40');
    await page.dispatchEvent('#scale-top', 'change');
    await page.selectOption('#band-select', '1');
    await call(page, 'idle');
    assert.equal((await call(page, 'scale')).top, 40);
    assert.equal(await page.locator('#scale-top').inputValue(), '40');
    await page.click('#load-example');
    await call(page, 'idle');
    assert.deepEqual(await call(page, 'scale'), { locked: true, top: 40, range: 36 });
    await page.uncheck('#scale-lock');
    await page.selectOption('#band-select', '3');
    await call(page, 'idle');
    assert.notEqual((await call(page, 'scale')).top, 40, 'unlocked, the scale follows the map');
    assert.match(await page.locator('#map-summary').textContent(), /Levels in dB relative to an amplitude of 1\.$/);
    const [px, py] = await call(page, 'pixelOf', 20, 5);
    await page.locator('#map').hover({ position: { x: px, y: py } });
    const readout = (await page.locator('#readout').textContent()).match(/^x = (-?[\d.]+) m, y = (-?[\d.]+) m: -?\d+\.\d dB$/);
    assert.ok(readout, 'x, y and the level under the cursor');
    assert.ok(Math.abs(readout[1] - 20) < 0.1 && Math.abs(readout[2] - 5) < 0.1, readout[0]);
    await page.close();
  });
});

describe('accessible', () => {
  test('Chromium\'s accessibility tree has no unnamed control', async () => {
    const page = await openPage();
    const cdp = await chromium.context.newCDPSession(page);
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const controls = new Set(['textbox', 'spinbutton', 'slider', 'checkbox', 'button', 'combobox', 'listbox',
      'menulistpopup', 'radio', 'switch', 'searchbox']);
    const shown = nodes.filter((n) => !n.ignored && controls.has(n.role?.value));
    const unnamed = shown.filter((n) => !(n.name?.value ?? '').trim()).map((n) => `${n.role.value} ${n.backendDOMNodeId}`);
    assert.ok(shown.length > 150, `${shown.length} controls in the tree`);
    assert.deepEqual(unnamed, []);
    const names = shown.map((n) => n.name.value);
    assert.ok(names.includes('Array 1, box 3, splay'), 'a box field named by its array, box and key');
    assert.ok(names.includes('Array 1, box 3, splay (slider)'));
    await page.close();
  });

  test('loading a file and moving the listening position work from the keyboard', async () => {
    const page = await openPage();
    await page.bringToFront();
    let focused = '';
    for (let k = 0; k < 5 && focused !== 'load-button'; ++k) {
      await page.keyboard.press('Tab');
      focused = await page.evaluate(() => document.activeElement?.id);
    }
    assert.equal(focused, 'load-button', 'Load TOML is reached by Tab');
    const chooser = page.waitForEvent('filechooser');
    // Space activates the focused button. (Headless Chromium opens no file chooser for an Enter
    // that is the page's first activation; a second key or a click does.)
    await page.keyboard.press('Space');
    await (await chooser).setFiles(path.join(repo, 'examples', 'main_hang_metres.toml'));
    await call(page, 'idle');
    assert.equal((await call(page, 'design')).array[0].box.length,
      D.designFromToml(fs.readFileSync(path.join(repo, 'examples', 'main_hang_metres.toml'), 'utf8')).array[0].box.length);

    const [x0, y0] = (await call(page, 'design')).eq.position;
    const step = (await call(page, 'design')).venue.grid.step;
    await page.focus('#map');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.press('Shift+ArrowUp');
    const [x1, y1] = (await call(page, 'design')).eq.position;
    assert.equal(x1, x0 + step + step);
    assert.equal(y1, y0 + 10 * step);
    await page.waitForFunction(([x, y]) => { const e = window.zelkPage.shownEq(); return e && e.position[0] === x && e.position[1] === y; },
      [x1, y1]);
    assert.equal(await page.locator('input[name="listen-x"]').inputValue(), String(+x1.toFixed(4)));
    // The map does not depend on the listening position: it stays current, unmarked.
    assert.equal((await call(page, 'shownMap')).current, true);
    assert.equal(await page.locator('#map-state').isHidden(), true);
    await page.close();
  });
});

describe('served anywhere', () => {
  test('on a plain static server the page runs single-thread and says where the examples are', async () => {
    const plain = await startServer(0, '127.0.0.1', { plain: true });
    try {
      const page = await openPage('', { at: plain });
      // The single-thread SIMD module, in its relaxed-SIMD build where the browser validates that.
      const relaxed = await page.evaluate(async () =>
        WebAssembly.validate(await (await fetch('dist/zelk-relaxed.wasm')).arrayBuffer()));
      assert.deepEqual(await call(page, 'engine'),
        { variant: relaxed ? 'zelk-relaxed' : 'zelk', threads: 1, text: 'WebAssembly SIMD, one thread' });
      assert.match(await page.locator('#engine').textContent(), /all cores need a cross-origin isolated page: serve it with \.\/run web/);
      await page.waitForFunction(() => !document.getElementById('examples-note').hidden);
      assert.match(await page.locator('#examples-note').textContent(), /in the repository's examples\/ folder/);
      assert.equal(await page.locator('#example-files').isDisabled(), true);
      assert.ok((await call(page, 'shownMap')).nx > 100, 'the map is there');
      await page.close();
    } finally {
      plain.close();
    }
  });

  test('opened from file:// it says that it needs a web server, with the command', async () => {
    const page = await chromium.context.newPage();
    await page.goto(pathToFileURL(path.join(repo, 'web', 'index.html')).href);
    const note = page.locator('#no-server');
    assert.equal(await note.isVisible(), true);
    assert.match(await note.textContent(), /needs a web server.*\.\/run web/);
    assert.match(await page.locator('#status').textContent(), /opened as a file/);
    await page.close();
  });

  test('the pages raised no script error', () => {
    assert.deepEqual(pageErrors, []);
  });
});

describe('the optimiser in the page', () => {
  let page;
  before(async () => { page = await openPage(); });
  after(() => page.close());
  const venue = path.join(repo, 'tests', 'venues', 'flat_floor_metres.toml');

  // The command-line tool's optimisation of the same file: its angles, gains, delays and objectives.
  function toolResult(file = venue) {
    const run = spawnSync('/usr/bin/python3', ['-c', `
import json, sys
sys.path.insert(0, ${JSON.stringify(path.join(repo, 'python'))})
from zelk import optimise
d, c = optimise.load(${JSON.stringify(file)})
r = optimise.optimise(d, c)
boxes = [b for a in r.design.arrays for b in a.boxes]
print(json.dumps({"tilt": [a.tilt for a in r.design.arrays], "splay": [b.splay for b in boxes],
                  "gain_db": [b.gain_db for b in boxes], "delay_ms": [b.delay_ms for b in boxes],
                  "objectives": list(r.objectives.values())}))
`], { encoding: 'utf8', env: { ...process.env, ZELK_LIBRARY: path.join(path.dirname(replay), 'libzelk.so') } });
    assert.equal(run.status, 0, run.stderr);
    return JSON.parse(run.stdout);
  }

  test("Optimise reports progress, applies the tool's angles as one change, and Undo takes it back", async () => {
    assert.equal(await call(page, 'loadDesign', fs.readFileSync(venue, 'utf8')), true);
    await page.evaluate(() => window.zelkPage.idle());
    const before = await call(page, 'design');
    const statuses = new Set();
    await page.click('#optimise');
    while (await call(page, 'optimising')) {
      statuses.add(await page.locator('#status').textContent());
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.ok([...statuses].some((s) => /^optimising: \d+ designs, best [0-9.]+ dB$/.test(s)), [...statuses].join(' | '));
    const after = await call(page, 'design');
    const result = await call(page, 'lastOptimisation');
    const tool = toolResult();
    assert.deepEqual(after.array.map((a) => a.tilt), tool.tilt);
    assert.deepEqual(after.array.flatMap((a) => a.box.map((b) => b.splay)), tool.splay);
    result.objectives.forEach((j, k) => assert.ok(Math.abs(j - tool.objectives[k]) < 1e-9, `objective ${k}: ${j} ${tool.objectives[k]}`));
    // Only the angles changed.
    assert.deepEqual(D.withAngles(before, tool.tilt, tool.splay), after);
    await page.evaluate(() => window.zelkPage.idle());
    await page.click('#undo');
    assert.deepEqual(await call(page, 'design'), before);
    // Optimise was one step: Redo brings its result back.
    assert.equal(await page.locator('#redo').isDisabled(), false);
  });

  test("on a shading case the page applies the tool's gains with its angles, as one change", async () => {
    const shaded = path.join(repo, 'tests', 'venues', 'shaded_floor_metres.toml');
    assert.equal(await call(page, 'loadDesign', fs.readFileSync(shaded, 'utf8')), true);
    await page.evaluate(() => window.zelkPage.idle());
    const before = await call(page, 'design');
    await page.click('#optimise');
    while (await call(page, 'optimising')) await new Promise((r) => setTimeout(r, 50));
    const after = await call(page, 'design');
    const result = await call(page, 'lastOptimisation');
    const tool = toolResult(shaded);
    const boxes = (d) => d.array.flatMap((a) => a.box);
    assert.deepEqual(after.array.map((a) => a.tilt), tool.tilt);
    assert.deepEqual(boxes(after).map((b) => b.splay), tool.splay);
    assert.deepEqual(boxes(after).map((b) => b.gain_db), tool.gain_db);
    assert.notDeepEqual(boxes(after).map((b) => b.gain_db), boxes(before).map((b) => b.gain_db), 'the gains moved');
    assert.deepEqual(boxes(after).map((b) => b.delay_ms), boxes(before).map((b) => b.delay_ms), 'the delays are not free');
    result.objectives.forEach((j, k) => assert.ok(Math.abs(j - tool.objectives[k]) < 1e-9, `objective ${k}: ${j} ${tool.objectives[k]}`));
    // Nothing else changed, and one Undo takes back angles and gains together.
    const expected = structuredClone(before);
    expected.array.forEach((a, i) => { a.tilt = after.array[i].tilt; a.box.forEach((b, k) => { b.splay = after.array[i].box[k].splay; b.gain_db = after.array[i].box[k].gain_db; }); });
    assert.deepEqual(after, expected);
    await page.evaluate(() => window.zelkPage.idle());
    await page.click('#undo');
    assert.deepEqual(await call(page, 'design'), before);
  });

  test("with the physical model and some of the bands, the page's optimisation is the tool's", async () => {
    // Cardioid boxes, the air and a floor reflecting per band; only the 2 kHz band counts, so
    // the model's per-band values are those of that band.
    const text = fs.readFileSync(path.join(repo, 'tests', 'venues', 'shaded_floor_metres.toml'), 'utf8')
      .replace('tilt = 0.0\n', 'tilt = 0.0\ndirectivity = "cardioid"\n')
      .replace('gain_step_db = 1.5\n', 'gain_step_db = 1.5\nbands = ["2 kHz"]\n')
      + '\n[model]\nair_absorption = true\nfloor = { y = 0.0, reflection = [0.9, 0.5] }\n';
    const file = path.join(artefacts, 'modelled_shading.toml');
    fs.mkdirSync(artefacts, { recursive: true });
    fs.writeFileSync(file, text);
    assert.equal(await call(page, 'loadDesign', text), true);
    await page.evaluate(() => window.zelkPage.idle());
    await page.click('#optimise');
    while (await call(page, 'optimising')) await new Promise((r) => setTimeout(r, 50));
    const after = await call(page, 'design');
    const result = await call(page, 'lastOptimisation');
    const tool = toolResult(file);
    const boxes = after.array.flatMap((a) => a.box);
    assert.deepEqual(after.array.map((a) => a.tilt), tool.tilt);
    assert.deepEqual(boxes.map((b) => b.splay), tool.splay);
    assert.deepEqual(boxes.map((b) => b.gain_db), tool.gain_db);
    result.objectives.forEach((j, k) => assert.ok(Math.abs(j - tool.objectives[k]) < 1e-9, `objective ${k}: ${j} ${tool.objectives[k]}`));
  });

  test('over a design with planes the page says that its objective leaves them out', async () => {
    const room = path.join(repo, 'tests', 'venues', 'left_right_plane_metres.toml');
    assert.equal(await call(page, 'loadDesign', fs.readFileSync(room, 'utf8')), true);
    await page.evaluate(() => window.zelkPage.idle());
    await page.click('#optimise');
    while (await call(page, 'optimising')) await new Promise((r) => setTimeout(r, 50));
    assert.match(await page.locator('#optimise-line').textContent(),
      /; the page's objective is over the audience lines only, not the planes Stalls \(zelk optimise counts them\)$/);
    // A design without planes says nothing of them.
    assert.equal(await call(page, 'loadDesign', fs.readFileSync(venue, 'utf8')), true);
    await page.evaluate(() => window.zelkPage.idle());
    await page.click('#optimise');
    while (await call(page, 'optimising')) await new Promise((r) => setTimeout(r, 50));
    assert.doesNotMatch(await page.locator('#optimise-line').textContent(), /planes/);
  });

  test('Cancel ends the optimisation and leaves the design as it was', async () => {
    assert.equal(await call(page, 'loadDesign', fs.readFileSync(venue, 'utf8')), true);
    await page.evaluate(() => window.zelkPage.idle());
    const before = await call(page, 'design');
    await page.click('#optimise');
    assert.equal(await call(page, 'optimising'), true);
    await page.click('#optimise-cancel');
    assert.equal(await call(page, 'optimising'), false);
    assert.match(await page.locator('#status').textContent(), /cancelled/);
    await new Promise((r) => setTimeout(r, 300));
    assert.deepEqual(await call(page, 'design'), before);
  });
});
