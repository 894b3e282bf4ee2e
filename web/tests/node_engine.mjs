// The WebAssembly engine in Node, for tests and the benchmark. The module is built for workers
// and Node; its Node start-up code looks for CommonJS's require and __dirname, which ES modules
// lack, so they are provided here before it runs, and its binary is passed in directly.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

import { Engine } from '../src/engine.js';

const dist = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'dist');

export async function loadEngine(variant = 'zelk', onMessage = () => {}) {
  globalThis.require ??= createRequire(import.meta.url);
  globalThis.__dirname ??= dist;
  const { default: factory } = await import(pathToFileURL(path.join(dist, `${variant}.js`)).href);
  return Engine.load(factory, onMessage, { wasmBinary: fs.readFileSync(path.join(dist, `${variant}.wasm`)) });
}

// The engine's C library and point count for designs read and turned into calls in Node, as the
// page's worker has them; returns the engine.
export async function engineForDesigns() {
  const [engine, D, rules] = await Promise.all([loadEngine(), import('../src/design.js'), import('../src/rules.js')]);
  D.useEngine(engine);
  rules.useEngine(engine);
  return engine;
}
