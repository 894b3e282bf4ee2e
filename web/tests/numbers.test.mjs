// The numbers derived from a design (band and EQ frequencies, box records, speeds, lengths, line
// samples) are the engine's own computation: the WebAssembly module gives the native library's
// bits for them, on random inputs well beyond the examples, so the page and the tool make the
// same library calls from the same file.
import { before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { hasRelaxedSimd } from '../src/engine.js';
import { loadEngine } from './node_engine.mjs';
import { fromBase64 } from './scene.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, '..', '..');
const replay = process.env.ZELK_REPLAY ?? path.join(repo, 'build-wasm-native', 'replay');

// The single-thread modules the page and its worker load (the relaxed-SIMD one where the browser
// validates it); the threaded ones are the SIMD build's sources with a thread pool.
// (Node without relaxed SIMD cannot compile that one: the browser tests compare it with the tool.)
const VARIANTS = ['zelk', 'zelk-scalar', ...(hasRelaxedSimd() ? ['zelk-relaxed'] : [])];
const engines = {};
before(async () => {
  for (const v of VARIANTS) engines[v] = await loadEngine(v);
});

function random(seed) {
  let s = seed >>> 0;
  return () => { s = (s * 1664525 + 1013904223) >>> 0; return s / 2 ** 32; };
}

function nativeAnswers(cases) {
  const run = spawnSync('/usr/bin/python3', [path.join(here, 'native_numbers.py')], {
    input: JSON.stringify(cases), encoding: 'utf8', maxBuffer: 1 << 28,
    env: { ...process.env, ZELK_LIBRARY: process.env.ZELK_LIBRARY ?? path.join(path.dirname(replay), 'libzelk.so') },
  });
  assert.equal(run.status, 0, run.stderr);
  return JSON.parse(run.stdout);
}

const bytesOf = (typed) => new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);
const sameBytes = (a, b64, Type, what) => assert.deepEqual(bytesOf(Type.from(a)), bytesOf(fromBase64(b64, Type)), what);

// The same random cases for every module; each check compares one module's answer.
function casesFor(engine) {
  const r = random(20270102);
  const cases = [];
  const ours = [];
  for (let i = 0; i < 60; ++i) {
    const nBands = 1 + Math.floor(r() * 8);
    const perBand = 1 + Math.floor(r() * 7);
    const bandKind = [0, 1, 3][i % 3];
    const given = Array.from({ length: bandKind === 0 ? nBands * perBand : nBands },
      () => (r() < 0.1 ? 0 : 20 * 2500 ** r()));
    cases.push({ kind: 'bands', bandKind, nBands, perBand, given });
    const b = engine.bandFrequencies(bandKind, given, nBands, perBand);
    ours.push((answer, what) => {
      sameBytes(b.freqs, answer[0], Float64Array, `${what}: band table`);
      sameBytes(b.centres, answer[1], Float64Array, `${what}: centres`);
    });

    const points = 2 + Math.floor(r() * 2047);
    const low = 1 + r() * 100;
    const high = low * (1 + r() * 2000);
    cases.push({ kind: 'eq', points, low, high });
    const eq = engine.eqFrequencies(points, low, high);
    ours.push((answer, what) => sameBytes(eq, answer, Float64Array, `${what}: EQ frequencies`));

    const n = 1 + Math.floor(r() * 24);
    const box = {
      tilt: (r() - 0.5) * 40, face: Array.from({ length: n }, () => 0.1 + r()),
      splay: Array.from({ length: n }, () => r() * 10), arc: Array.from({ length: n }, () => (r() < 0.5 ? 0 : r() * 5)),
      delayMs: Array.from({ length: n }, () => r() * 30), gainDb: Array.from({ length: n }, () => (r() - 0.8) * 60),
      on: Array.from({ length: n }, () => (r() < 0.9 ? 1 : 0)),
    };
    cases.push({ kind: 'records', ...box });
    const records = engine.boxRecords(box.tilt, box.face, box.splay, box.arc, box.delayMs, box.gainDb, box.on);
    const axes = engine.boxAxes(box.tilt, box.splay);
    ours.push((answer, what) => {
      assert.deepEqual(records, fromBase64(answer[0], Uint8Array), `${what}: box records`);
      sameBytes(axes, answer[1], Float64Array, `${what}: box axes`);
    });

    const unit = i % 2 ? 'ft' : 'm';
    const temperatureC = r() < 0.2 ? null : (r() - 0.3) * 150;
    cases.push({ kind: 'speed', unit, temperatureC });
    const speed = engine.speedOfSound(unit === 'm' ? 0 : 1, temperatureC);
    const back = engine.temperatureOfSpeed(unit === 'm' ? 0 : 1, speed);
    ours.push((answer, what) => {
      sameBytes([speed], answer[0], Float64Array, `${what}: speed`);
      sameBytes([back], answer[1], Float64Array, `${what}: temperature of the speed`);
    });

    const values = Array.from({ length: 5 }, () => (r() - 0.5) * 2000);
    cases.push({ kind: 'lengths', values, from: unit, to: unit === 'm' ? 'ft' : 'm' });
    const lengths = engine.convertLength(values, unit === 'm' ? 0 : 1, unit === 'm' ? 1 : 0);
    ours.push((answer, what) => sameBytes(lengths, answer, Float64Array, `${what}: lengths`));

    const corners = Array.from({ length: 2 + Math.floor(r() * 6) }, () => [(r() - 0.5) * 200, r() * 40]);
    const step = 0.05 + r() * 3;
    const height = r() * 2;
    cases.push({ kind: 'line', points: corners, step, height });
    const line = engine.lineSamples(corners, step, height);
    ours.push((answer, what) => {
      sameBytes(line.s, answer[0], Float64Array, `${what}: distances along the line`);
      sameBytes(line.x.flatMap((x, k) => [x, line.y[k]]), answer[1], Float64Array, `${what}: samples`);
    });
  }
  return { cases, ours };
}

test('every module and the native library derive the same numbers, bit for bit', (t) => {
  const probe = spawnSync('/usr/bin/python3', ['-c', 'import numpy'], { encoding: 'utf8' });
  if (probe.status !== 0) {
    t.skip('no NumPy for /usr/bin/python3: the native side cannot be asked');
    return;
  }
  const answers = nativeAnswers(casesFor(engines[VARIANTS[0]]).cases);
  for (const v of VARIANTS) {
    const { cases, ours } = casesFor(engines[v]);
    assert.equal(answers.length, ours.length);
    ours.forEach((check, k) => check(answers[k], `${v}, case ${k} (${cases[k].kind})`));
  }
});
