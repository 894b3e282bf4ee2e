// The engine's records as the WebAssembly module lays them out: 32-bit pointers and int32s on 4
// bytes, doubles on 8 bytes aligned to 8. Byte offsets of each field (the C member names of
// include/zelk/exports.h) and each record's size. The one copy the page, its worker and the tests
// write records by; web/tests/records.test.mjs compares every number with the module's own
// ZELK_RECORD_LAYOUT, so a record changed in the engine fails there, not in a wrong map.
export const RECORDS = {
  // The host's box record (ZELK_BOX_*): what ZELK_BOX_RECORDS writes and X_SPARRAY reads.
  ZelkBoxRecord: {
    size: 356,
    fields: { faceLength: 0, arcAngle: 8, angleTerm1: 24, angleTerm2: 32, delay: 40, weight: 48, active: 66 },
  },
  ZelkRegisterModel: {
    size: 28,
    fields: { directivity: 0, nBoxes: 4, axisDeg: 8, sensitivityDb: 12, nPolarAngles: 16, polarAngleDeg: 20, polarDb: 24 },
  },
  ZelkModel: {
    size: 192,
    fields: {
      version: 0, air: 4, airDbPerUnit: 8, temperatureC: 16, humidityPct: 24, pressureKpa: 32, metresPerUnit: 40,
      floor: 48, floorY: 56, floorReflection: 64, registers: 68, nSolidLines: 180, solidPoints: 184, solidXY: 188,
    },
  },
  ZelkOptimiseRecord: {
    size: 232,
    fields: {
      version: 0, speed: 8, nArrays: 16, nBoxes: 20, boxes: 24, hangXY: 28, optimise: 32, tiltRange: 36,
      nSamples: 40, sampleXY: 44, sampleLine: 48, nLines: 52, lineWeight: 56, refXY: 60, nBands: 64, nFreqs: 68,
      bandFreqs: 72, slope: 80, nSplays: 88, splays: 92, threads: 96, maxEvaluations: 100, gainRange: 104,
      delayRange: 108, model: 112, progress: 116, progressUser: 120, evaluate: 124, evaluateUser: 128,
      levelReferenceDb: 136, maxLevelLossDb: 144, tonalWeight: 152, avoidMarginDb: 160, nSpill: 168, spillXY: 172,
      spillSurface: 176, nSurfaces: 180, surfaceAvoid: 184, monotone: 188, channel: 192, descend: 196,
      descendUser: 200, map3d: 204, nPlaneSamples: 208, planeSampleXYZ: 212, planeSampleLine: 216, refZ: 224,
    },
  },
  // The three-dimensional map's records (the plan view's ZELK_CONTOUR_SPL_3D).
  ZelkPlacement: {
    size: 40,
    fields: { z: 0, azimuthDeg: 8, pivotX: 16, horizontal: 24, nPolarAngles: 28, polarAngleDeg: 32, polarDb: 36 },
  },
  ZelkMap3d: {
    size: 168,
    fields: { version: 0, model: 4, arrays: 8 },
  },
};

export const BOX_RECORD_SIZE = RECORDS.ZelkBoxRecord.size;
export const BOX = RECORDS.ZelkBoxRecord.fields;

// The records' versions the page writes (ZELK_MODEL_VERSION, ZELK_OPTIMISE_RECORD_VERSION,
// ZELK_MAP3D_VERSION). The optimisation record is version 2's, without plane samples: the page's
// objective is over the audience lines (its summary says so for a design with planes).
export const MODEL_VERSION = 2;
export const OPTIMISE_RECORD_VERSION = 2;
export const MAP3D_VERSION = 1;

// The record named `name` at byte address `at` of module m, written by field name: i32(field, v)
// and f64(field, v) (`at` a multiple of 8, as the module's allocator gives). An unknown field is
// a fault of the page's own code, said at once rather than written somewhere.
export function recordWriter(m, name, at) {
  const { fields } = RECORDS[name];
  const offset = (field) => {
    if (!(field in fields)) throw new Error(`${name} has no field ${field}`);
    return at + fields[field];
  };
  return {
    i32: (field, v) => { m.HEAP32[offset(field) >> 2] = v; },
    f64: (field, v) => { m.HEAPF64[offset(field) >> 3] = v; },
  };
}

// Every disagreement of a layout table with an engine's answer: ask(record, field) is the
// engine's ZELK_RECORD_LAYOUT (field '' for the record's size, -1 for an unknown name). Returns
// lines "ZelkModel.floorY: 56 here, 60 in the engine"; none when they agree.
export function layoutFaults(table, ask) {
  const faults = [];
  const say = (what, mine, theirs) => {
    faults.push(`${what}: ${mine} here, ${theirs < 0 ? 'unknown' : theirs} in the engine`);
  };
  for (const [record, { size, fields }] of Object.entries(table)) {
    const engineSize = ask(record, '');
    if (engineSize !== size) say(`${record} size`, size, engineSize);
    for (const [field, offset] of Object.entries(fields)) {
      const engineOffset = ask(record, field);
      if (engineOffset !== offset) say(`${record}.${field}`, offset, engineOffset);
    }
  }
  return faults;
}
