// The engine's operations on JavaScript arrays: copies the host's arrays into the module's memory,
// calls the exported operation with every argument by reference, as the library expects, and
// copies the results out. Used by the worker and by the Node tests. One call at a time.
import { BOX_RECORD_SIZE, MAP3D_VERSION, MODEL_VERSION, OPTIMISE_RECORD_VERSION, RECORDS, recordWriter } from './records.js';

// The extended model's ZelkModel record in the module's memory (blocks of arg, released after
// the call): { air (0 off, 2 from the conditions), temperatureC, humidityPct, pressureKpa,
// metresPerUnit, floor: null or { y, reflection (nBands) }, registers: [{ directivity (0 omni,
// 1 cardioid), axisDeg (per box), sensitivityDb: null or (nBoxes, nBands) box fastest }],
// solid: the solid lines (occlusion), each a list of [x, y] points }, laid out as the module has
// it (records.js).
function modelRecord(m, arg, model) {
  const { size } = RECORDS.ZelkModel;
  const rec = arg.out64(Math.ceil(size / 8));
  m.HEAPU8.fill(0, rec, rec + size);
  const w = recordWriter(m, 'ZelkModel', rec);
  w.i32('version', MODEL_VERSION);
  w.i32('air', model.air);
  w.f64('temperatureC', model.temperatureC); w.f64('humidityPct', model.humidityPct); w.f64('pressureKpa', model.pressureKpa);
  w.f64('metresPerUnit', model.metresPerUnit);
  if (model.floor) {
    w.i32('floor', 1); w.f64('floorY', model.floor.y); w.i32('floorReflection', arg.f64s(model.floor.reflection));
  }
  model.registers.forEach((r, i) => {
    const reg = recordWriter(m, 'ZelkRegisterModel', rec + RECORDS.ZelkModel.fields.registers + RECORDS.ZelkRegisterModel.size * i);
    reg.i32('directivity', r.directivity);
    reg.i32('nBoxes', r.axisDeg.length);
    reg.i32('axisDeg', arg.f64s(r.axisDeg));
    if (r.sensitivityDb) reg.i32('sensitivityDb', arg.f64s(r.sensitivityDb));
  });
  const solid = model.solid ?? [];
  if (solid.length) {
    w.i32('nSolidLines', solid.length);
    w.i32('solidPoints', arg.i32s(solid.map((line) => line.length)));
    w.i32('solidXY', arg.f64s(solid.flatMap((line) => line.flat())));
  }
  return rec;
}

// Whether this WebAssembly has relaxed SIMD's f64x2.relaxed_madd: a function of three
// v128.const zeros and the multiply-add (the opcode the relaxed builds hold), validated only.
const RELAXED_MADD_PROBE = Uint8Array.of(
  0x00, 0x61, 0x73, 0x6d, 0x01, 0x00, 0x00, 0x00,  // magic, version
  0x01, 0x05, 0x01, 0x60, 0x00, 0x01, 0x7b,        // type: () -> v128
  0x03, 0x02, 0x01, 0x00,                          // one function of that type
  0x0a, 0x3d, 0x01, 0x3b, 0x00,                    // code: one body of 59 bytes, no locals
  ...[0, 1, 2].flatMap(() => [0xfd, 0x0c, ...new Array(16).fill(0)]),
  0xfd, 0x87, 0x02, 0x0b);                         // f64x2.relaxed_madd, end
export function hasRelaxedSimd() {
  return WebAssembly.validate(RELAXED_MADD_PROBE);
}

export class Engine {
  // factory: the module's createZelk (web/dist/zelk.js or zelk-scalar.js); options: more module
  // settings (Node passes wasmBinary, as its fetch cannot read files).
  // threads: how many threads the SPL map may use (1 unless the module is the threaded build).
  static async load(factory, onMessage, { threads = 1, ...options } = {}) {
    const engine = new Engine();
    engine.threads = threads;
    engine.module = await factory({
      ...options,
      onZelkMessage: (text, caption, fatal) => onMessage?.(text, caption, fatal),
      print: () => {},
      printErr: (line) => onMessage?.(line, 'engine', false),
    });
    // The single-thread builds run the map on the worker's own thread: no thread is started
    // inside them. The threaded build spreads it over its pool; the result is the same.
    engine.call((m, arg) => m._ZELK_SET_THREADS(arg.i32(threads)));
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
      i32s: (arr) => { const at = alloc(4 * arr.length); m.HEAP32.set(arr, at >> 2); return at; },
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
  // afterEach(i), when given, runs once array i is stored (the library's messages about it have
  // arrived by then).
  storeArrays(arrays, afterEach = null) {
    this.call((m) => m._X_SPARRAYINIT());
    arrays.forEach((a, i) => {
      this.call((m, arg) => m._X_SPARRAY(arg.f64(a.speed), arg.i32(i + 1),
        arg.i32(a.nBoxes), arg.bytes(a.records), arg.f64(a.x), arg.f64(a.y)));
      afterEach?.(i);
    });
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

  // contour with the options of the extended model (ZELK_CONTOUR_SPL_MODEL); model as modelRecord
  // takes it.
  contourModel(model, recv, nBands, nFreqs, freqs) {
    const nRecv = recv.length / 2;
    return this.call((m, arg) => {
      const rec = modelRecord(m, arg, model);
      const out = arg.out64(nRecv * nBands);
      m.HEAPF64.fill(NaN, out >> 3, (out >> 3) + nRecv * nBands);
      m._ZELK_CONTOUR_SPL_MODEL(rec, arg.i32(nRecv), arg.i32(nBands), arg.i32(nFreqs), arg.f32s(recv), arg.f64s(freqs),
        out);
      return arg.read64(out, nRecv * nBands);
    });
  }

  // The map in three dimensions (ZELK_CONTOUR_SPL_3D): map { model (as contourModel takes it,
  // its solid lines the section's, standing for solids across the room, as the tool passes them) or null, placements: one per stored
  // array { z, azimuthDeg, pivotX, horizontal (0 omni, 1 cardioid) } }, recv a Float32Array of
  // (x, y, z) triples, freqs as contour's. Returns (nRecv, nBands) dB, receiver fastest.
  contour3d(map, recv, nBands, nFreqs, freqs) {
    const nRecv = recv.length / 3;
    return this.call((m, arg) => {
      const { size, fields } = RECORDS.ZelkMap3d;
      const rec = arg.out64(Math.ceil(size / 8));
      m.HEAPU8.fill(0, rec, rec + size);
      const w = recordWriter(m, 'ZelkMap3d', rec);
      w.i32('version', MAP3D_VERSION);
      if (map.model) w.i32('model', modelRecord(m, arg, map.model));
      map.placements.forEach((p, i) => {
        const place = recordWriter(m, 'ZelkPlacement', rec + fields.arrays + RECORDS.ZelkPlacement.size * i);
        place.f64('z', p.z); place.f64('azimuthDeg', p.azimuthDeg); place.f64('pivotX', p.pivotX);
        place.i32('horizontal', p.horizontal);
      });
      const out = arg.out64(nRecv * nBands);
      m.HEAPF64.fill(NaN, out >> 3, (out >> 3) + nRecv * nBands);
      m._ZELK_CONTOUR_SPL_3D(rec, arg.i32(nRecv), arg.i32(nBands), arg.i32(nFreqs), arg.f32s(recv), arg.f64s(freqs), out);
      return arg.read64(out, nRecv * nBands);
    });
  }

  // The level of all bands together at each of n receivers (ZELK_BROADBAND): levels (n, nBands)
  // receiver fastest as contour gives them, weightsDb null or one per band (aWeighting at the
  // band centres: the A-weighted level). A blank receiver (NaN in any band) stays NaN, as the
  // tool's broadband levels.
  broadband(levels, n, nBands, weightsDb = null) {
    const floor = levels.map((v) => (Number.isNaN(v) ? -600 : v));  // the engine's floor adds nothing
    const out = this.call((m, arg) => {
      const at = arg.out64(n);
      m._ZELK_BROADBAND(arg.i32(n), arg.i32(nBands), arg.f64s(floor), weightsDb ? arg.f64s(weightsDb) : 0, at);
      return arg.read64(at, n);
    });
    for (let i = 0; i < n; ++i) for (let j = 0; j < nBands; ++j) if (Number.isNaN(levels[i + j * n])) out[i] = NaN;
    return out;
  }

  // The A-weighting (IEC 61672-1) at each frequency (Hz), dB (ZELK_A_WEIGHTING).
  aWeighting(freqs) {
    return this.call((m, arg) => {
      const at = arg.out64(freqs.length);
      m._ZELK_A_WEIGHTING(arg.i32(freqs.length), arg.f64s(freqs), at);
      return arg.read64(at, freqs.length);
    });
  }

  // The coverage figures of audience lines (ZELK_COVERAGE, as the tool's coverage.csv): lines
  // [{ recv: Float32Array x, y pairs, levels: (n, nBands) receiver fastest, weight }], ref the
  // point distances are measured from. Returns per band per line { mean, std, spread, min, max,
  // slope } (spread: 90th minus 10th percentile) and the weighted overall figure. A blank sample
  // (NaN in a band: outside the venue, not computed) counts in no figure, as in the tool's.
  coverage(lines, nBands, ref) {
    const nSamples = lines.reduce((n, l) => n + l.recv.length / 2, 0);
    const xy = new Float32Array(2 * nSamples);
    const lineNo = new Int32Array(nSamples);
    const levels = new Float64Array(nSamples * nBands);
    let at = 0;
    lines.forEach((l, k) => {
      const n = l.recv.length / 2;
      xy.set(l.recv, 2 * at);
      lineNo.fill(k + 1, at, at + n);
      for (let j = 0; j < nBands; ++j) levels.set(l.levels.subarray(j * n, (j + 1) * n), at + j * nSamples);
      at += n;
    });
    for (let i = 0; i < nSamples; ++i) {
      for (let j = 0; j < nBands; ++j) if (Number.isNaN(levels[i + j * nSamples])) { lineNo[i] = 0; break; }
    }
    const nLines = lines.length;
    const names = ['mean', 'std', 'spread', 'min', 'max', 'slope'];
    const record = (v, o) => Object.fromEntries(names.map((name, k) => [name, v[o + k]]));
    return this.call((m, arg) => {
      const figures = arg.out64(6 * nLines * nBands);
      const overall = arg.out64(6);
      m.HEAPF64.fill(NaN, figures >> 3, (figures >> 3) + 6 * nLines * nBands);
      m.HEAPF64.fill(NaN, overall >> 3, (overall >> 3) + 6);
      if (nLines && nBands && nSamples) {
        m._ZELK_COVERAGE(arg.i32(nSamples), arg.i32(nBands), arg.f32s(xy), arg.i32s(lineNo), arg.i32(nLines),
          arg.f64s(lines.map((l) => l.weight ?? 1)), arg.f64s(ref), arg.f64s(levels), figures, overall);
      }
      const f = arg.read64(figures, 6 * nLines * nBands);
      return { bands: Array.from({ length: nBands }, (_, j) => lines.map((_, i) => record(f, 6 * i + 6 * nLines * j))),
        overall: record(arg.read64(overall, 6), 0) };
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

  // The EQ curve on the extended model (model as contourModel takes it, one band per frequency
  // and the reference last): one value per frequency, dB.
  stackEqModel(model, reg, freqs, smooth, speed, x, y) {
    return this.call((m, arg) => {
      const out = arg.out64(freqs.length);
      m._ZELK_STACKEQ_MODEL(modelRecord(m, arg, model), arg.i32(reg), arg.i32(freqs.length), arg.i32(smooth),
        arg.f64(speed), arg.f64s([x, 0, y]), arg.f64s(freqs), out);
      return arg.read64(out, freqs.length);
    });
  }

  // The longest distance between neighbouring points of one box for a speed of sound, in the
  // design's length unit: the engine's own figure, so that the page never recomputes it.
  pointSpacing(speed) {
    return this.call((m, arg) => {
      const out = arg.out64(1);
      m._ZELK_POINT_SPACING(arg.f64(speed), out);
      return arg.read64(out, 1)[0];
    });
  }

  // The source points the discretiser gives a list of face lengths (the design's unit) at a speed
  // of sound: the engine's own count, before a register's 4000 slots cut the list.
  pointCount(speed, faces) {
    return this.call((m, arg) => {
      const count = arg.i32(0);
      m._ZELK_POINT_COUNT(arg.f64(speed), arg.i32(faces.length), arg.f64s(faces), count);
      return m.HEAP32[count >> 2];
    });
  }

  // The label of a band ("1 kHz", "900 Hz–1.1 kHz") from its one frequency, or from the first
  // and last of its listed frequencies (Hz): the engine's, as the command-line tool's.
  bandLabel(first, last = null) {
    return this.call((m, arg) => {
      const size = 64;  // ZELK_BAND_LABEL_SIZE
      const text = arg.out64(size / 8);
      m._ZELK_BAND_LABEL(arg.f64(first), last === null ? 0 : arg.f64(last), text, arg.i32(size));
      // A copy: a decoder takes no view of the threaded module's shared memory.
      return new TextDecoder().decode(m.HEAPU8.slice(text, m.HEAPU8.indexOf(0, text)));
    });
  }

  // The engine's optimiser (ZELK_OPTIMISE_RUN) on a problem of D.optimiseProblem: the chosen
  // tilts and splays, each box's gain (dB) and delay (s), the objective of the design as given, of
  // the three baselines and of the result (dB), the evaluations and the status (0 done, 1
  // stopped, 2 refused, 3 no memory), the level term's reference (dB, ZELK_OPTIMISE_REFERENCE,
  // given to the search as the tool gives it) and the objective's terms of the design as given
  // and of the result (ZELK_OPTIMISE_TERMS: homogeneity, mean level, level loss, level penalty,
  // tonal spread, spill, total). onProgress(evaluations, best) is called after every batch,
  // inside the call.
  optimise(p, onProgress = null, maxEvaluations = 0) {
    const m = this.module;
    const nArrays = p.arrays.length;
    const nBoxes = p.arrays.map((a) => a.nBoxes);
    const records = new Uint8Array(p.arrays.reduce((n, a) => n + a.records.length, 0));
    let at = 0;
    for (const a of p.arrays) { records.set(a.records, at); at += a.records.length; }
    // int32 (int32, double, void*): the C signature of the progress callback.
    const callback = onProgress ? m.addFunction((n, best) => (onProgress(n, best) ? 1 : 0), 'iidi') : 0;
    try {
      return this.call((mod, arg) => {
        // ZelkOptimiseRecord as the module lays it out (records.js).
        const { size } = RECORDS.ZelkOptimiseRecord;
        const rec = arg.out64(Math.ceil(size / 8));
        mod.HEAPU8.fill(0, rec, rec + size);
        const w = recordWriter(mod, 'ZelkOptimiseRecord', rec);
        w.i32('version', OPTIMISE_RECORD_VERSION);
        w.f64('speed', p.arrays[0].speed);
        w.i32('nArrays', nArrays); w.i32('nBoxes', arg.i32s(nBoxes)); w.i32('boxes', arg.bytes(records));
        w.i32('hangXY', arg.f64s(p.arrays.flatMap((a) => [a.x, a.y]))); w.i32('optimise', arg.i32s(p.optimise));
        w.i32('tiltRange', arg.f64s(p.tiltRange));
        w.i32('nSamples', p.sampleLine.length); w.i32('sampleXY', arg.f32s(p.sampleXY)); w.i32('sampleLine', arg.i32s(p.sampleLine));
        w.i32('nLines', p.lineWeight.length); w.i32('lineWeight', arg.f64s(p.lineWeight)); w.i32('refXY', arg.f64s(p.ref));
        w.i32('nBands', p.nBands); w.i32('nFreqs', p.nFreqs); w.i32('bandFreqs', arg.f64s(p.freqs));
        w.f64('slope', p.slope);
        w.i32('nSplays', p.splays.length); w.i32('splays', arg.f64s(p.splays));
        w.i32('threads', this.threads); w.i32('maxEvaluations', maxEvaluations);
        if (p.gainRange) w.i32('gainRange', arg.f64s(p.gainRange));
        if (p.delayRange) w.i32('delayRange', arg.f64s(p.delayRange));
        if (p.model) w.i32('model', modelRecord(mod, arg, p.model));
        w.i32('progress', callback);
        // The whole objective and the rigging's order (the surfaces' spill is not counted here).
        w.f64('maxLevelLossDb', p.maxLevelLossDb); w.f64('tonalWeight', p.tonalWeight); w.f64('avoidMarginDb', p.avoidMarginDb);
        w.i32('monotone', p.monotone ? 1 : 0);
        if (p.channel) w.i32('channel', arg.i32s(p.channel));
        const tilt = arg.f64s(p.tilt);
        const splay = arg.f64s(p.splay);
        const gainDb = arg.f64s(p.gainDb);
        const delay = arg.f64s(p.delay);
        const objectives = arg.out64(5);
        const evaluations = arg.i32(0);
        const status = arg.i32(-1);
        const reference = arg.out64(1);
        mod._ZELK_OPTIMISE_REFERENCE(rec, tilt, splay, gainDb, delay, reference, status);
        if (mod.HEAP32[status >> 2] !== 0) return { status: mod.HEAP32[status >> 2] };
        w.f64('levelReferenceDb', mod.HEAPF64[reference >> 3]);
        mod._ZELK_OPTIMISE_RUN(rec, tilt, splay, gainDb, delay, objectives, evaluations, status);
        const nTotal = p.splay.length;
        const out = {
          tilt: Array.from(arg.read64(tilt, nArrays)), splay: Array.from(arg.read64(splay, nTotal)),
          gainDb: Array.from(arg.read64(gainDb, nTotal)), delay: Array.from(arg.read64(delay, nTotal)),
          objectives: Array.from(arg.read64(objectives, 5)), evaluations: mod.HEAP32[evaluations >> 2],
          status: mod.HEAP32[status >> 2], referenceDb: mod.HEAPF64[reference >> 3],
        };
        if (out.status !== 0 && out.status !== 1) return out;
        // The design vectors of the file as given and of the result: tilts, splays, then the gains
        // and the delays where free.
        const vector = (t, s, g, dl) => [...t, ...s, ...(p.gainRange ? g : []), ...(p.delayRange ? dl : [])];
        const designs = arg.f64s([...vector(p.tilt, p.splay, p.gainDb, p.delay),
          ...vector(out.tilt, out.splay, out.gainDb, out.delay)]);
        const terms = arg.out64(2 * 7);
        mod._ZELK_OPTIMISE_TERMS(rec, arg.i32(2), designs, terms, status);
        const t = Array.from(arg.read64(terms, 14));
        out.terms = { before: t.slice(0, 7), after: t.slice(7) };
        return out;
      });
    } finally {
      if (callback) m.removeFunction(callback);
    }
  }

  // --- the numbers derived from a design, as the engine computes them for every face ---------
  // (design.js takes them through D.useEngine; the command-line tool calls the same exports.)

  // The band table ((nBands, perBand), band fastest) and the bands' centres: kind 1 octave, 3
  // third-octave (given: the centres), 0 a list (given: the table, band fastest).
  bandFrequencies(kind, given, nBands, perBand) {
    return this.call((m, arg) => {
      const freqs = arg.out64(nBands * perBand);
      const centres = arg.out64(nBands);
      m._ZELK_BAND_FREQUENCIES(arg.i32(kind), arg.i32(nBands), arg.i32(perBand), arg.f64s(given), freqs, centres);
      return { freqs: arg.read64(freqs, nBands * perBand), centres: arg.read64(centres, nBands) };
    });
  }

  eqFrequencies(points, low, high) {
    return this.call((m, arg) => {
      const out = arg.out64(points);
      m._ZELK_EQ_FREQUENCIES(arg.i32(points), arg.f64(low), arg.f64(high), out);
      return arg.read64(out, points);
    });
  }

  // The host's box records (Uint8Array, BOX_RECORD_SIZE bytes a box) of an array aimed down by
  // tilt degrees.
  boxRecords(tilt, face, splay, arc, delayMs, gainDb, on) {
    const n = face.length;
    return this.call((m, arg) => {
      const records = arg.bytes(new Uint8Array(BOX_RECORD_SIZE * n));
      m._ZELK_BOX_RECORDS(arg.i32(n), arg.f64(tilt), arg.f64s(face), arg.f64s(splay), arg.f64s(arc),
        arg.f64s(delayMs), arg.f64s(gainDb), arg.i32s(on), records);
      return m.HEAPU8.slice(records, records + BOX_RECORD_SIZE * n);
    });
  }

  // Each box's axis, degrees from +x: -(tilt + the splays down to it), as the records hold it.
  boxAxes(tilt, splay) {
    return this.call((m, arg) => {
      const out = arg.out64(splay.length);
      m._ZELK_BOX_AXES(arg.i32(splay.length), arg.f64(tilt), arg.f64s(splay), out);
      return Array.from(arg.read64(out, splay.length));
    });
  }

  // unit: 0 metres, 1 feet; temperatureC null for 343 m/s.
  speedOfSound(unit, temperatureC) {
    return this.call((m, arg) => {
      const out = arg.out64(1);
      m._ZELK_SPEED_OF_SOUND(arg.i32(unit), temperatureC === null ? 0 : arg.f64(temperatureC), out);
      return arg.read64(out, 1)[0];
    });
  }

  // The temperature at which the speed of sound is `speed` (unit: 0 metres, 1 feet, per second).
  temperatureOfSpeed(unit, speed) {
    return this.call((m, arg) => {
      const out = arg.out64(1);
      m._ZELK_TEMPERATURE_OF_SPEED(arg.i32(unit), arg.f64(speed), out);
      return arg.read64(out, 1)[0];
    });
  }

  convertLength(values, from, to) {
    return this.call((m, arg) => {
      const out = arg.out64(values.length);
      m._ZELK_CONVERT_LENGTH(arg.i32(values.length), arg.i32(from), arg.i32(to), arg.f64s(values), out);
      return arg.read64(out, values.length);
    });
  }

  // An audience line's samples: { s, x, y } (every step, the last corner too, raised by height);
  // countOnly: their number (-1: a line the engine cannot sample).
  lineSamples(points, step, height, countOnly = false) {
    return this.call((m, arg) => {
      const pts = arg.f64s(points.flat());
      const count = arg.i32(0);
      m._ZELK_LINE_SAMPLES(arg.i32(points.length), pts, arg.f64(step), arg.f64(height), arg.i32(0), count, 0, 0);
      const n = m.HEAP32[count >> 2];
      if (countOnly) return n;
      if (n < 0) return { s: [], x: [], y: [] };
      const s = arg.out64(n);
      const xy = arg.out64(2 * n);
      m._ZELK_LINE_SAMPLES(arg.i32(points.length), pts, arg.f64(step), arg.f64(height), arg.i32(n), count, s, xy);
      const both = arg.read64(xy, 2 * n);
      return { s: Array.from(arg.read64(s, n)), x: Array.from({ length: n }, (_, k) => both[2 * k]),
        y: Array.from({ length: n }, (_, k) => both[2 * k + 1]) };
    });
  }

  // An audience area's check and plan grid (ZELK_PLANE_GRID, the tool's rule): { status,
  // faultCorner, normal: [x, y, z], x0, z0, nx, nz } for the corners ([x, y, z] each) and a
  // step; status 0, or ZELK_PLANE_* (-1 bad input, 1 on one line, 2 vertical, 3 a corner off the
  // plane, named 1-based in faultCorner, 4 a grid of 2^31 cells or more: nx or nz -1).
  planeGrid(corners, step) {
    return this.call((m, arg) => {
      const grid = arg.out64(5);
      const counts = arg.out64(1);
      m.HEAP32[counts >> 2] = -1;
      m.HEAP32[(counts >> 2) + 1] = -1;
      const fault = arg.i32(0);
      const status = arg.i32(-1);
      m._ZELK_PLANE_GRID(arg.i32(corners.length), arg.f64s(corners.flat()), arg.f64(step), grid, counts, fault, status);
      const g = arg.read64(grid, 5);
      return { status: m.HEAP32[status >> 2], faultCorner: m.HEAP32[fault >> 2], normal: [g[0], g[1], g[2]],
        x0: g[3], z0: g[4], nx: m.HEAP32[counts >> 2], nz: m.HEAP32[(counts >> 2) + 1] };
    });
  }

  // An audience area's samples (ZELK_PLANE_SAMPLES, the tool's): { inside: Uint8Array (nz, nx)
  // of 0 and 1, x fastest, xyz: Float64Array of (x, y, z), z rows then x fastest }; countOnly:
  // their number. null for corners that planeGrid does not give status 0, or a height not finite.
  planeSamples(corners, step, height, countOnly = false) {
    const grid = this.planeGrid(corners, step);
    if (grid.status !== 0) return null;
    return this.call((m, arg) => {
      const cells = grid.nx * grid.nz;
      const pts = arg.f64s(corners.flat());
      const inside = arg.out64(Math.ceil(cells / 8));
      const count = arg.i32(0);
      const status = arg.i32(-1);
      m._ZELK_PLANE_SAMPLES(arg.i32(corners.length), pts, arg.f64(step), arg.f64(height), arg.i32(0), inside, count, 0,
        status);
      if (m.HEAP32[status >> 2] !== 0) return null;
      const n = m.HEAP32[count >> 2];
      if (countOnly) return n;
      const xyz = arg.out64(3 * n);
      m._ZELK_PLANE_SAMPLES(arg.i32(corners.length), pts, arg.f64(step), arg.f64(height), arg.i32(n), inside, count, xyz,
        status);
      return { inside: m.HEAPU8.slice(inside, inside + cells), xyz: arg.read64(xyz, 3 * n) };
    });
  }

  // The venue's outline (ZELK_VENUE_INSIDE, the tool's rule): for the receivers xy (x, y pairs,
  // float64), inside[i] 1 inside the venue and 0 outside (below floorY, the reflecting floor, when
  // it is not null; below the lowest audience line when belowLines; behind a surface's solid
  // side), and each surface's room normals (x, y pairs per segment), facing toward (the first
  // array's top) unless that side lies inside a deck, probed offset off the surface. null for a
  // venue the engine cannot use.
  venueInside({ lines, surfaces, toward, offset, floorY = null, belowLines = false }, xy) {
    return this.call((m, arg) => {
      const all = [...lines, ...surfaces];
      const n = xy.length / 2;
      const segments = surfaces.reduce((k, p) => k + p.length - 1, 0);
      const inside = arg.out64(Math.ceil(n / 2));
      const normals = arg.out64(2 * segments);
      const status = arg.i32(-1);
      m._ZELK_VENUE_INSIDE(arg.i32(all.length), arg.i32s(all.map((p) => p.length)),
        arg.i32s(all.map((_, k) => (k < lines.length ? 0 : 1))), arg.f64s(all.flatMap((p) => p.flat())),
        arg.f64s(toward), arg.f64(offset), floorY === null ? 0 : arg.f64(floorY), arg.i32(belowLines ? 1 : 0),
        arg.i32(n), arg.f64s(xy), inside, normals, status);
      if (m.HEAP32[status >> 2] !== 0) return null;
      return { inside: m.HEAP32.slice(inside >> 2, (inside >> 2) + n), normals: arg.read64(normals, 2 * segments) };
    });
  }

  // The byte offset of field in the record named record as this module lays it out, or the
  // record's size for field ''; -1 for a name it does not know (ZELK_RECORD_LAYOUT).
  recordLayout(record, field = '') {
    return this.call((m, arg) => {
      const text = (t) => arg.bytes(new TextEncoder().encode(`${t}\0`));
      return m._ZELK_RECORD_LAYOUT(text(record), text(field));
    });
  }

  kernelName() {
    return this.call((m, arg) => {
      const at = arg.out64(2);
      m._ZELK_KERNEL_NAME(at, arg.i32(16));
      let name = '';
      for (let i = at; m.HEAPU8[i] !== 0; ++i) name += String.fromCharCode(m.HEAPU8[i]);
      return name;
    });
  }

  // Register reg (1 ... 4) as the library holds it: inUse and its 4000 slots (stale slots after
  // the last point included). Read-only.
  register(reg) {
    const n = 4000;
    return this.call((m, arg) => {
      const inUse = arg.i32(0);
      const [x, y, weight, delay] = [0, 1, 2, 3].map(() => arg.out64(n));
      const box = arg.out64(n / 2);
      const active = arg.out64(n / 2);
      m._ZELK_GET_REGISTER(arg.i32(reg), inUse, x, y, weight, delay, box, active);
      return {
        inUse: m.HEAP32[inUse >> 2], x: arg.read64(x, n), y: arg.read64(y, n), weight: arg.read64(weight, n),
        delay: arg.read64(delay, n), boxNumber: m.HEAP32.slice(box >> 2, (box >> 2) + n),
        active: m.HEAP32.slice(active >> 2, (active >> 2) + n),
      };
    });
  }

  // Positions of the active points of register reg, as x, y pairs; none for a register not in use
  // (or a number naming none). Read back from the engine's register as stored.
  points(reg) {
    const r = this.register(reg);
    if (r.inUse === 0) return new Float64Array(0);
    const xy = [];
    for (let p = 0; p < r.x.length; ++p) if (r.active[p] !== 0) xy.push(r.x[p], r.y[p]);
    return Float64Array.from(xy);
  }
}
