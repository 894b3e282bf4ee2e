// The rewrite of the toolchain's draft relaxed multiply-add into the standard opcode: only
// opcodes change, never immediates holding the same bytes, and anything unknown stops it.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { rewriteRelaxedMadd } from '../engine/relaxed_madd.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const DRAFT = [0xfd, 0xcf, 0x01];
const STANDARD = [0xfd, 0x87, 0x02];
const zeros = (n) => new Array(n).fill(0);
const v128 = (bytes) => [0xfd, 0x0c, ...bytes, ...zeros(16 - bytes.length)];

// A module of one function () -> v128 with the given body (no locals, `end` added).
function moduleOf(code) {
  const body = [0x00, ...code, 0x0b];
  const section = [0x01, body.length, ...body];
  return Uint8Array.of(0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00, 0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b,
    0x03, 0x02, 0x01, 0x00, 0x0a, section.length, ...section);
}

describe('rewriting the relaxed multiply-add', () => {
  const cases = [
    { what: 'one draft multiply-add', code: [...v128([]), ...v128([]), ...v128([]), ...DRAFT],
      want: [...v128([]), ...v128([]), ...v128([]), ...STANDARD], count: 1 },
    { what: 'the draft bytes inside constants are left alone',
      code: [...v128(DRAFT), ...v128([0x11, ...DRAFT]), 0x41, 0xfd, 0x00, 0x1a, ...v128(DRAFT), ...DRAFT],
      want: [...v128(DRAFT), ...v128([0x11, ...DRAFT]), 0x41, 0xfd, 0x00, 0x1a, ...v128(DRAFT), ...STANDARD], count: 1 },
    { what: 'a lane index and a branch over the multiply-add',
      code: [0x02, 0x7b, ...v128([]), 0xfd, 0x15, 0xcf, 0x1a, ...v128([]), ...v128([]), ...v128([]), ...DRAFT, 0x0b],
      want: [0x02, 0x7b, ...v128([]), 0xfd, 0x15, 0xcf, 0x1a, ...v128([]), ...v128([]), ...v128([]), ...STANDARD, 0x0b],
      count: 1 },
    { what: 'no multiply-add', code: [...v128([1, 2, 3])], want: [...v128([1, 2, 3])], count: 0 },
  ];
  for (const c of cases) {
    test(c.what, () => {
      const bytes = moduleOf(c.code);
      assert.equal(rewriteRelaxedMadd(bytes), c.count);
      assert.deepEqual([...bytes], [...moduleOf(c.want)]);
    });
  }

  const refused = [
    { what: 'another draft relaxed instruction (f64x2.relaxed_fms)', bytes: moduleOf([...v128([]), ...v128([]), ...v128([]), 0xfd, 0xd0, 0x01]),
      message: /SIMD opcode 208 that has no place here/ },
    { what: 'an instruction the decoder does not know', bytes: moduleOf([0x06, 0x40]), message: /instruction 0x6 unknown/ },
    { what: 'a body cut short', bytes: moduleOf([0x44, 0, 0]).slice(0, -1), message: /overran|truncated/ },
    { what: 'something else than a module', bytes: Uint8Array.of(1, 2, 3, 4, 5, 6, 7, 8), message: /not a WebAssembly module/ },
  ];
  for (const c of refused) {
    test(`refuses ${c.what}`, () => assert.throws(() => rewriteRelaxedMadd(c.bytes), c.message));
  }

  test('the built relaxed modules hold only standard opcodes: a second pass finds nothing to do', (t) => {
    for (const name of ['zelk-relaxed', 'zelk-threads-relaxed']) {
      const file = path.join(here, '..', 'dist', `${name}.wasm`);
      if (!fs.existsSync(file)) { t.skip('web/build.sh has not run'); return; }
      const bytes = fs.readFileSync(file);
      const before = Buffer.from(bytes);
      assert.equal(rewriteRelaxedMadd(bytes), 0, name);
      assert.ok(before.equals(bytes), name);
    }
  });
});
