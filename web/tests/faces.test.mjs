// The page's side of the shared corpus of the two faces (tests/faces/): the same inputs, read by
// the Python tests too, give the verdicts and figures recorded there, and where the tool can be
// run here, the page's figures are compared with the tool's own outputs.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import * as F from '../src/fields.js';
import { numberFromText, schema } from '../src/rules.js';
import { engineForDesigns } from './node_engine.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.join(here, '..', '..');
const faces = path.join(repo, 'tests', 'faces');

before(async () => {
  await engineForDesigns();
});

describe('the one rule of number texts', () => {
  const { cases } = JSON.parse(fs.readFileSync(path.join(faces, 'number_texts.json'), 'utf8'));
  const rule = schema.$defs.number_text;
  for (const [text, verdict] of cases) {
    test(`"${text}"`, () => {
      const read = numberFromText(text);
      // A field reads it the same way, in the words of the fields' messages.
      const field = F.readNumber(text);
      if (typeof verdict === 'string') {
        assert.equal(read.error, `expected ${rule[verdict]}, got ${text}`);
        assert.equal(field.error, read.error);
        assert.equal(F.readNumbers(`1 ${text}`).value, undefined, 'a list with it');
      } else {
        assert.ok(read.value === verdict, `${read.value} for ${verdict}`);  // -0 is 0 here, as in TOML
        assert.ok(field.value === verdict);
      }
    });
  }
});
