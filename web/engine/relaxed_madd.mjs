// Gives a linked module WebAssembly's standard opcode for the relaxed multiply-add.
// Debian's Emscripten (clang 14, binaryen 108) knows relaxed SIMD only by its draft opcodes, which
// no browser runs now; f64x2.relaxed_fma of the draft (0xfd 207) is f64x2.relaxed_madd of the
// standard (0xfd 263), the same operands in the same order (a * b + c), and both opcodes take two
// bytes, so nothing in the module moves. Every instruction of every function is decoded, so that
// only opcodes are rewritten, never an immediate that happens to hold the same bytes; any other
// draft opcode of relaxed SIMD, or an instruction this decoder does not know, stops the build.
// A second run over a rewritten module changes nothing.
// Usage: node relaxed_madd.mjs MODULE.wasm   (rewrites the file; prints how many it rewrote)
import { readFileSync, writeFileSync, renameSync } from 'node:fs';

const DRAFT_F64X2_FMA = 207;
const STANDARD_F64X2_MADD = 263;
// Draft relaxed SIMD opcodes (0xfd prefix) that have no standard twin at the same length here.
const DRAFT_RELAXED = new Set([0xa2, 0xa5, 0xa6, 0xaf, 0xb0, 0xb2, 0xb3, 0xb4, 0xc5, 0xc6, 0xd0, 0xd2, 0xd3, 0xd4]);

export function rewriteRelaxedMadd(bytes) {
  let at = 0;
  const fail = (what) => {
    throw new Error(`relaxed_madd: ${what} at byte ${at}`);
  };
  const u32 = () => {
    let result = 0, shift = 0, b;
    do {
      if (at >= bytes.length) fail('truncated integer');
      b = bytes[at++];
      result += (b & 0x7f) * 2 ** shift;
      shift += 7;
    } while (b & 0x80);
    return result;
  };
  const skipLeb = () => { while (bytes[at++] & 0x80) if (at >= bytes.length) fail('truncated integer'); };
  const memarg = () => { skipLeb(); skipLeb(); };

  function simd() {
    const opAt = at;
    const op = u32();
    if (op === DRAFT_F64X2_FMA) {
      if (at - opAt !== 2) fail('unexpected encoding of f64x2.relaxed_fma');
      bytes[opAt] = 0x80 | (STANDARD_F64X2_MADD & 0x7f);
      bytes[opAt + 1] = STANDARD_F64X2_MADD >> 7;
      return 1;
    }
    if (op === STANDARD_F64X2_MADD) return 0;                  // rewritten already
    if (DRAFT_RELAXED.has(op) || op > 255) fail(`SIMD opcode ${op} that has no place here`);
    if (op <= 11 || op === 92 || op === 93) memarg();          // loads, stores, load_zero
    else if (op === 12 || op === 13) at += 16;                 // v128.const, i8x16.shuffle
    else if (op >= 21 && op <= 34) at += 1;                    // extract_lane, replace_lane
    else if (op >= 84 && op <= 91) { memarg(); at += 1; }      // load_lane, store_lane
    return 0;
  }

  // One function body's instructions; returns the number rewritten.
  function body(end) {
    let rewritten = 0;
    for (let groups = u32(); groups > 0; --groups) { skipLeb(); at += 1; }  // locals: count, type
    while (at < end) {
      const op = bytes[at++];
      if (op === 0xfd) rewritten += simd();
      else if (op >= 0x02 && op <= 0x04) skipLeb();            // block type
      else if (op === 0x0c || op === 0x0d || op === 0x10) skipLeb();
      else if (op === 0x0e) { for (let n = u32(); n >= 0; --n) skipLeb(); }  // targets + default
      else if (op === 0x11) { skipLeb(); skipLeb(); }
      else if (op === 0x1c) { at += u32(); }                    // select with types
      else if (op >= 0x20 && op <= 0x26) skipLeb();
      else if (op >= 0x28 && op <= 0x3e) memarg();
      else if (op === 0x3f || op === 0x40) at += 1;
      else if (op === 0x41 || op === 0x42) skipLeb();
      else if (op === 0x43) at += 4;
      else if (op === 0x44) at += 8;
      else if (op === 0xd0) at += 1;
      else if (op === 0xd2) skipLeb();
      else if (op === 0xfc) {
        const sub = u32();
        if (sub <= 7) continue;                                 // saturating truncations
        if (sub === 8) { skipLeb(); at += 1; }
        else if (sub === 9 || sub === 13 || (sub >= 15 && sub <= 17)) skipLeb();
        else if (sub === 10) at += 2;
        else if (sub === 11) at += 1;
        else if (sub === 12 || sub === 14) { skipLeb(); skipLeb(); }
        else fail(`0xfc instruction ${sub} unknown`);
      } else if (op === 0xfe) {
        const sub = u32();
        if (sub === 3) at += 1;                                 // atomic.fence
        else if (sub <= 0x4e) memarg();
        else fail(`atomic instruction ${sub} unknown`);
      } else if ((op >= 0x06 && op <= 0x0a) || (op >= 0x12 && op <= 0x19) || (op >= 0x1d && op <= 0x1f)
                 || op === 0x27 || (op >= 0xc5 && op <= 0xcf) || op >= 0xd3) {
        fail(`instruction 0x${op.toString(16)} unknown`);
      }
      // Everything else takes no immediate.
    }
    if (at !== end) fail('function body overran its size');
    return rewritten;
  }

  if (bytes[0] !== 0 || bytes[1] !== 0x61 || bytes[2] !== 0x73 || bytes[3] !== 0x6d) fail('not a WebAssembly module');
  at = 8;
  let rewritten = 0;
  while (at < bytes.length) {
    const id = bytes[at++];
    const size = u32();
    const end = at + size;
    if (id === 10) {
      for (let n = u32(); n > 0; --n) {
        const bodySize = u32();
        rewritten += body(at + bodySize);
      }
      if (at !== end) fail('code section overran its size');
    }
    at = end;
  }
  return rewritten;
}

if (process.argv[1] && import.meta.url === new URL(`file://${process.argv[1]}`).href) {
  const file = process.argv[2];
  const bytes = readFileSync(file);
  const count = rewriteRelaxedMadd(bytes);
  writeFileSync(`${file}.tmp`, bytes);
  renameSync(`${file}.tmp`, file);
  console.log(`${file}: ${count} relaxed multiply-adds`);
}
