// The engine's operations on JavaScript arrays: copies the host's arrays into the module's memory,
// calls the exported operation with every argument by reference, as the library expects, and
// copies the results out. Used by the worker and by the Node tests. One call at a time.

export class Engine {
  // factory: the module's createZelk (web/dist/zelk.js or zelk-scalar.js); options: more module
  // settings (Node passes wasmBinary, as its fetch cannot read files).
  static async load(factory, onMessage, options = {}) {
    const engine = new Engine();
    engine.module = await factory({
      ...options,
      onZelkMessage: (text, caption, fatal) => onMessage?.(text, caption, fatal),
      print: () => {},
      printErr: (line) => onMessage?.(line, 'engine', false),
    });
    // The map runs on the worker's own thread: no thread is started inside the module.
    engine.call((m, arg) => m._ZELK_SET_THREADS(arg.i32(1)));
    return engine;
  }

  // Runs fn(module, arguments) with a scratch allocator whose blocks are released afterwards.
  call(fn) {
    const m = this.module;
    const blocks = [];
    const alloc = (bytes) => {
      const at = m._malloc(Math.max(8, bytes));
      if (at === 0) throw new Error('the engine has no memory left');
      blocks.push(at);
      return at;
    };
    const arg = {
      i32: (v) => { const at = alloc(4); m.HEAP32[at >> 2] = v; return at; },
      f64: (v) => { const at = alloc(8); m.HEAPF64[at >> 3] = v; return at; },
      f64s: (arr) => { const at = alloc(8 * arr.length); m.HEAPF64.set(arr, at >> 3); return at; },
      f32s: (arr) => { const at = alloc(4 * arr.length); m.HEAPF32.set(arr, at >> 2); return at; },
      bytes: (arr) => { const at = alloc(arr.length); m.HEAPU8.set(arr, at); return at; },
      out64: (n) => alloc(8 * n),
      // Views are taken after the call: the memory may have grown during it.
      read64: (at, n) => m.HEAPF64.slice(at >> 3, (at >> 3) + n),
    };
    try {
      return fn(m, arg);
    } finally {
      for (const at of blocks) m._free(at);
    }
  }

  // Empties the registers and stores arrays[i] in register i + 1. Each entry: { speed, x, y,
  // nBoxes, records } with records the host's box records (Uint8Array).
  storeArrays(arrays) {
    this.call((m) => m._X_SPARRAYINIT());
    arrays.forEach((a, i) => this.call((m, arg) => m._X_SPARRAY(arg.f64(a.speed), arg.i32(i + 1),
      arg.i32(a.nBoxes), arg.bytes(a.records), arg.f64(a.x), arg.f64(a.y))));
  }

  // The SPL map: recv (Float32Array of x, y pairs), freqs ((nBands, nFreqs), band fastest).
  // Returns (nRecv, nBands) levels in dB, receiver fastest.
  contour(recv, nBands, nFreqs, freqs) {
    const nRecv = recv.length / 2;
    return this.call((m, arg) => {
      const out = arg.out64(nRecv * nBands);
      // The library leaves the cells of blank receivers as they were: NaN marks them.
      m.HEAPF64.fill(NaN, out >> 3, (out >> 3) + nRecv * nBands);
      m._X_CONTOUR_SPL(arg.i32(nRecv), arg.i32(nBands), arg.i32(nFreqs), arg.f32s(recv), arg.f64s(freqs), out);
      return arg.read64(out, nRecv * nBands);
    });
  }

  // The EQ curve of register reg at (x, y): one value per frequency, dB.
  stackEq(reg, freqs, smooth, speed, x, y) {
    return this.call((m, arg) => {
      const out = arg.out64(freqs.length);
      m._X_STACKEQ(arg.i32(reg), arg.i32(freqs.length), arg.i32(smooth), arg.f64(speed),
        arg.f64s([x, 0, y]), arg.f64s(freqs), out);
      return arg.read64(out, freqs.length);
    });
  }

  // The module's C library functions, for D.useCMath.
  cMath() {
    return { pow: (b, e) => this.module._ZELK_WEB_POW(b, e), hypot: (a, b) => this.module._ZELK_WEB_HYPOT(a, b) };
  }

  // Positions of the active points of register reg, as x, y pairs; none for a register not in use
  // (or a number naming none). Read back from the engine's register as stored.
  points(reg) {
    return this.call((m, arg) => {
      const slots = 4000;
      const inUse = arg.i32(0);
      const x = arg.out64(slots);
      const y = arg.out64(slots);
      const weight = arg.out64(slots);
      const delay = arg.out64(slots);
      const boxNumber = arg.out64(slots / 2);  // 4000 int32
      const active = arg.out64(slots / 2);
      m._ZELK_GET_REGISTER(arg.i32(reg), inUse, x, y, weight, delay, boxNumber, active);
      if (m.HEAP32[inUse >> 2] === 0) return new Float64Array(0);
      const xs = arg.read64(x, slots);
      const ys = arg.read64(y, slots);
      const on = m.HEAP32.slice(active >> 2, (active >> 2) + slots);
      const xy = [];
      for (let p = 0; p < slots; ++p) {
        if (on[p] !== 0) xy.push(xs[p], ys[p]);
      }
      return Float64Array.from(xy);
    });
  }
}
