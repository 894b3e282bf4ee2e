// Time per SPL map of the example design (web/src/design.js, exampleDesign): the full grid of one
// band, one thread, for the WebAssembly engine with and without SIMD (in Node's V8, the engine
// of Chromium) and for the native library of the same sources (its best kernel on this CPU).
// Reports the best of several runs, and terms per second (receivers x points x frequencies).
// The native library is timed through the page's replay program (the library's own choice of
// kernel) and, kernel by kernel, by build-wasm-native/kernels.
// With --browser, also the page's own time per full map in headless Chromium, for the threaded
// module (every core, and one thread) and the single-thread modules (the SIMD one with relaxed
// SIMD where the browser has it, and with ?relaxed=0 without).
// Usage: node web/bench.mjs [runs] [--browser]   after web/build.sh, scripts/test-web.sh (replay) and
//   cmake --build build-wasm-native --target zelk_engine && g++ -O2 -std=c++20 -I. -Iinclude \
//     web/tests/native/kernels.cpp build-wasm-native/libzelk_engine.a -lpthread -o build-wasm-native/kernels
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as D from './src/design.js';
import { engineForDesigns, loadEngine } from './tests/node_engine.mjs';
import { encodeScene, replayNative } from './tests/scene.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const runs = Number(process.argv[2] ?? 5);
const b64 = (t) => Buffer.from(t.buffer, t.byteOffset, t.byteLength).toString('base64');

await engineForDesigns();
const design = D.exampleDesign();
let scene = null;
let terms = 0;
const results = [];
for (const variant of ['zelk', 'zelk-scalar']) {
  const engine = await loadEngine(variant);
  D.useEngine(engine);
  scene ??= D.mapScene(design, design.venue.grid.step, 3);  // the 1 kHz octave, 5 frequencies
  engine.storeArrays(scene.arrays);
  const points = scene.arrays.reduce((n, _, i) => n + engine.points(i + 1).length / 2, 0);
  terms = (scene.recv.length / 2) * points * scene.nFreqs;
  engine.contour(scene.recv, scene.nBands, scene.nFreqs, scene.freqs);  // warm-up
  let best = Infinity;
  for (let k = 0; k < runs; ++k) {
    const t0 = performance.now();
    engine.contour(scene.recv, scene.nBands, scene.nFreqs, scene.freqs);
    best = Math.min(best, performance.now() - t0);
  }
  results.push({ name: variant === 'zelk' ? 'WebAssembly, SIMD' : 'WebAssembly, scalar', ms: best });
}

const shown = {
  arrays: scene.arrays.map((a) => ({ ...a, records: b64(a.records) })),
  recv: b64(scene.recv), nBands: scene.nBands, nFreqs: scene.nFreqs, freqs: b64(scene.freqs),
};
const native = replayNative(process.env.ZELK_REPLAY ?? path.join(here, '..', 'build-wasm-native', 'replay'), shown, null, runs);
results.push({ name: 'native library, 1 thread', ms: native.ms });
const kernels = path.join(here, '..', 'build-wasm-native', 'kernels');
if (fs.existsSync(kernels)) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-bench-')), 'scene.bin');
  fs.writeFileSync(file, encodeScene(shown));
  for (const line of execFileSync(kernels, [file, String(runs)], { encoding: 'utf8' }).trim().split('\n')) {
    const [name, ms] = line.split(' ');
    results.push({ name: `native ${name} kernel`, ms: Number(ms) });
  }
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
}

const nRecv = scene.recv.length / 2;
console.log(`example design, 1 kHz octave (${scene.nFreqs} frequencies), ${nRecv} receivers, ${terms / nRecv / scene.nFreqs} points:`
  + ` ${(terms / 1e6).toFixed(1)} M terms per map; best of ${runs}`);
for (const r of results) {
  console.log(`${r.name.padEnd(28)} ${r.ms.toFixed(1).padStart(8)} ms  ${(terms / r.ms / 1e3).toFixed(1).padStart(7)} M terms/s`
    + `  ${(r.ms / native.ms).toFixed(2)} x native`);
}

// The page's own figure: the time its worker reports for the full map of the example (slices,
// storing the arrays and the audience line included), in headless Chromium, best of `runs`.
if (process.argv.includes('--browser')) {
  const { launchChromium } = await import('./tests/browser.mjs');
  const { startServer } = await import('./serve.mjs');
  const server = await startServer(0);
  const chromium = await launchChromium();
  const pageMs = {};
  try {
    // The threaded module where the page is cross-origin isolated (as served here), with every
    // core and with one thread; the single-thread modules with and without SIMD, the SIMD one
    // with relaxed SIMD's multiply-add (where the browser has it) and without.
    for (const [name, query] of [['threads', ''], ['threads=1', '?threads=1'], ['simd', '?engine=simd'],
      ['simd, relaxed=0', '?engine=simd&relaxed=0'], ['scalar', '?engine=scalar']]) {
      const page = await chromium.context.newPage();
      await page.goto(`http://127.0.0.1:${server.address().port}/${query}`);
      await page.waitForFunction(() => window.zelkPage !== undefined);
      await page.evaluate(() => window.zelkPage.idle());
      const engine = await page.evaluate(() => window.zelkPage.engine());
      let best = Infinity;
      let bestEngine = Infinity;
      for (let k = 0; k < runs; ++k) {
        await page.click('#load-example');
        await page.evaluate(() => window.zelkPage.idle());
        const map = await page.evaluate(() => window.zelkPage.shownMap());
        best = Math.min(best, map.ms);
        bestEngine = Math.min(bestEngine, map.engineMs);
      }
      pageMs[name] = best;
      console.log(`page in Chromium, ${name.padEnd(15)} ${best.toFixed(1).padStart(8)} ms per full map`
        + ` (${bestEngine.toFixed(1)} ms of it in X_CONTOUR_SPL; ${engine.text}; ${engine.variant})`);
      await page.close();
    }
    console.log(`threads / single-thread SIMD module: ${(pageMs.threads / pageMs.simd).toFixed(2)};`
      + ` single-thread SIMD module / native one thread: ${(pageMs.simd / native.ms).toFixed(2)};`
      + ` relaxed=0 / native: ${(pageMs['simd, relaxed=0'] / native.ms).toFixed(2)}`);
  } finally {
    await chromium.close();
    server.close();
  }
}
