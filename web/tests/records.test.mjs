// The page writes the engine's records (the model, the optimiser's record, the box records) by
// the one table of web/src/records.js: every offset and size in it must be the module's own, as
// the module's ZELK_RECORD_LAYOUT reports them, or the engine would read a field where the page
// wrote another.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

import { RECORDS, layoutFaults, recordWriter } from '../src/records.js';
import { loadEngine } from './node_engine.mjs';

// The single-thread builds the page and the tests load (the threaded one has the same sources).
const VARIANTS = ['zelk', 'zelk-scalar'];
const engines = {};
before(async () => {
  for (const v of VARIANTS) engines[v] = await loadEngine(v);
});

describe('the page\'s record layouts', () => {
  for (const variant of VARIANTS) {
    test(`every offset and size is the ${variant} module's`, () => {
      const e = engines[variant];
      assert.deepEqual(layoutFaults(RECORDS, (r, f) => e.recordLayout(r, f)), []);
    });
  }

  test('a table that differs from the engine is caught, field by field', () => {
    const e = engines.zelk;
    const ask = (r, f) => e.recordLayout(r, f);
    // Each case: a deliberately wrong table and the fault lines it must give.
    const cases = [
      { what: 'an offset moved', table: { ZelkModel: { ...RECORDS.ZelkModel,
        fields: { ...RECORDS.ZelkModel.fields, floorY: 60 } } },
      faults: ['ZelkModel.floorY: 60 here, 56 in the engine'] },
      { what: 'a record grown', table: { ZelkOptimiseRecord: { ...RECORDS.ZelkOptimiseRecord, size: 240 } },
        faults: ['ZelkOptimiseRecord size: 240 here, 232 in the engine'] },
      { what: 'a field of the planes moved', table: { ZelkOptimiseRecord: { ...RECORDS.ZelkOptimiseRecord,
        fields: { ...RECORDS.ZelkOptimiseRecord.fields, refZ: 220 } } },
      faults: ['ZelkOptimiseRecord.refZ: 220 here, 224 in the engine'] },
      { what: 'a field the engine does not have', table: { ZelkBoxRecord: { size: 356,
        fields: { faceLength: 0, gainDb: 56 } } },
      faults: ['ZelkBoxRecord.gainDb: 56 here, unknown in the engine'] },
      { what: 'a record the engine does not have', table: { ZelkRoom: { size: 8, fields: { width: 0 } } },
        faults: ['ZelkRoom size: 8 here, unknown in the engine', 'ZelkRoom.width: 0 here, unknown in the engine'] },
      { what: 'the 64-bit layout of the native library', table: { ZelkRegisterModel: { size: 48,
        fields: { directivity: 0, nBoxes: 4, axisDeg: 8, sensitivityDb: 16 } } },
      faults: ['ZelkRegisterModel size: 48 here, 28 in the engine',
        'ZelkRegisterModel.sensitivityDb: 16 here, 12 in the engine'] },
    ];
    for (const c of cases) assert.deepEqual(layoutFaults(c.table, ask), c.faults, c.what);
  });

  test('the engine answers for the names as the table spells them, and -1 otherwise', () => {
    const e = engines.zelk;
    assert.equal(e.recordLayout('ZelkModel', 'registers'), RECORDS.ZelkModel.fields.registers);
    assert.equal(e.recordLayout('ZelkModel'), RECORDS.ZelkModel.size);
    for (const [record, field] of [['zelkmodel', ''], ['ZelkModel', 'Registers'], ['ZelkModel', 'registers '],
      ['', ''], ['ZelkBoxRecord', 'face']]) {
      assert.equal(e.recordLayout(record, field), -1, `${record}.${field}`);
    }
  });

  test('a writer refuses a field the record does not have', () => {
    const fake = { HEAP32: new Int32Array(64), HEAPF64: new Float64Array(32) };
    const w = recordWriter(fake, 'ZelkModel', 0);
    w.f64('floorY', 1.5);
    assert.equal(fake.HEAPF64[RECORDS.ZelkModel.fields.floorY / 8], 1.5);
    assert.throws(() => w.i32('nSolidLine', 1), { message: 'ZelkModel has no field nSolidLine' });
  });
});
