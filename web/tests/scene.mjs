// Scenes: what the page sent to its engine, written in the replay program's binary format
// (web/tests/native/replay.cpp), and the replay's answers read back.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const fromBase64 = (s, Type) => {
  const bytes = Buffer.from(s, 'base64');
  const copy = new Uint8Array(bytes.length);
  copy.set(bytes);
  return new Type(copy.buffer);
};

// map: zelkPage.shownMap(); eq: zelkPage.shownEq() or null.
export function encodeScene(map, eq = null) {
  const parts = [Buffer.from('ZSC1')];
  const i32 = (v) => { const b = Buffer.alloc(4); b.writeInt32LE(v); parts.push(b); };
  const f64 = (v) => { const b = Buffer.alloc(8); b.writeDoubleLE(v); parts.push(b); };
  i32(map.arrays.length);
  for (const a of map.arrays) {
    f64(a.speed); f64(a.x); f64(a.y); i32(a.nBoxes);
    parts.push(Buffer.from(a.records, 'base64'));
  }
  const recv = Buffer.from(map.recv, 'base64');
  i32(recv.length / 8); parts.push(recv);
  i32(map.nBands); i32(map.nFreqs); parts.push(Buffer.from(map.freqs, 'base64'));
  const solid = map.solid ?? [];
  i32(solid.length);
  for (const line of solid) { i32(line.length); for (const [x, y] of line) { f64(x); f64(y); } }
  const floor = map.floor ?? null;
  i32(floor ? 1 : 0);
  if (floor) { f64(floor.y); for (const r of floor.reflection) f64(r); }
  if (eq) {
    i32(1); i32(eq.smooth); f64(eq.speed); f64(eq.position[0]); f64(eq.position[1]);
    const freqs = Buffer.from(eq.freqs, 'base64');
    i32(freqs.length / 8); parts.push(freqs);
  } else {
    i32(0);
  }
  return Buffer.concat(parts);
}

// Runs the native replay; returns { spl: Float64Array, curves: [Float64Array], ms }.
export function replayNative(replayBinary, map, eq = null, repeat = 0) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'zelk-scene-'));
  try {
    const scene = path.join(dir, 'scene.bin');
    const out = path.join(dir, 'out.bin');
    fs.writeFileSync(scene, encodeScene(map, eq));
    // The library's messages (on standard error) are the test's to look at, not the terminal's:
    // a failing run throws with them.
    const stdout = execFileSync(replayBinary, [scene, out, String(repeat)], { encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'pipe'] });
    const bytes = fs.readFileSync(out);
    const all = new Float64Array(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.length));
    const nRecv = Buffer.from(map.recv, 'base64').length / 8;
    const spl = all.subarray(0, nRecv * map.nBands);
    const curves = [];
    if (eq) {
      const n = Buffer.from(eq.freqs, 'base64').length / 8;
      for (let a = 0; a < map.arrays.length; ++a) curves.push(all.subarray(nRecv * map.nBands + a * n, nRecv * map.nBands + (a + 1) * n));
    }
    return { spl, curves, ms: repeat > 0 ? Number(stdout.trim()) : null };
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Largest |a - b| over finite pairs, and the count of pairs where exactly one side is finite
// or the two differ in sign of infinity.
export function compareLevels(a, b) {
  if (a.length !== b.length) throw new Error(`lengths differ: ${a.length} and ${b.length}`);
  let maxDiff = 0;
  let mismatched = 0;
  for (let i = 0; i < a.length; ++i) {
    if (Number.isFinite(a[i]) && Number.isFinite(b[i])) maxDiff = Math.max(maxDiff, Math.abs(a[i] - b[i]));
    else if (!Object.is(a[i], b[i])) mismatched++;
  }
  return { maxDiff, mismatched };
}

