// A reader and a writer for the part of TOML that design files use: bare or quoted keys, basic
// and literal strings, integers, floats, booleans, arrays (nested, across lines), inline tables,
// [table] and [[array of tables]] headers with dotted names. Dates and multi-line strings are
// not part of design files and are refused with a message naming the line.

export class TomlError extends Error {
  constructor(message, line) {
    super(line ? `line ${line}: ${message}` : message);
    this.line = line;
  }
}

const BARE_KEY = /^[A-Za-z0-9_-]+/;

class Cursor {
  constructor(text) {
    this.text = text.replace(/\r\n?/g, '\n');
    this.at = 0;
    this.line = 1;
  }
  peek() { return this.text[this.at]; }
  done() { return this.at >= this.text.length; }
  next() {
    const c = this.text[this.at++];
    if (c === '\n') this.line++;
    return c;
  }
  fail(message) { throw new TomlError(message, this.line); }
  // Blanks and tabs only: a newline ends a key/value pair.
  skipBlanks() {
    while (this.peek() === ' ' || this.peek() === '\t') this.at++;
  }
  skipComment() {
    if (this.peek() === '#') while (!this.done() && this.peek() !== '\n') this.at++;
  }
  // Blanks, comments and newlines: between the elements of an array.
  skipSpace() {
    for (;;) {
      this.skipBlanks();
      this.skipComment();
      if (this.peek() === '\n') this.next();
      else return;
    }
  }
  endOfLine() {
    this.skipBlanks();
    this.skipComment();
    if (this.done()) return;
    if (this.peek() !== '\n') this.fail(`unexpected '${this.peek()}' after a value`);
    this.next();
  }
}

function parseKey(cur) {
  const parts = [];
  for (;;) {
    cur.skipBlanks();
    const c = cur.peek();
    if (c === '"' || c === "'") {
      parts.push(parseString(cur));
    } else {
      const m = BARE_KEY.exec(cur.text.slice(cur.at));
      if (!m) cur.fail('a key is expected');
      cur.at += m[0].length;
      parts.push(m[0]);
    }
    cur.skipBlanks();
    if (cur.peek() !== '.') return parts;
    cur.next();
  }
}

function parseString(cur) {
  const quote = cur.next();
  // Three quotes open a multi-line string; two make an empty one.
  if (cur.text.startsWith(quote + quote, cur.at)) cur.fail('multi-line strings are not used in design files');
  let out = '';
  for (;;) {
    if (cur.done() || cur.peek() === '\n') cur.fail('unterminated string');
    const c = cur.next();
    if (c === quote) return out;
    if (c === '\\' && quote === '"') {
      const e = cur.next();
      const simple = { b: '\b', t: '\t', n: '\n', f: '\f', r: '\r', '"': '"', '\\': '\\' };
      if (e in simple) out += simple[e];
      else if (e === 'u' || e === 'U') {
        const width = e === 'u' ? 4 : 8;
        const hex = cur.text.slice(cur.at, cur.at + width);
        if (!/^[0-9A-Fa-f]+$/.test(hex) || hex.length !== width) cur.fail('bad unicode escape');
        out += String.fromCodePoint(parseInt(hex, 16));
        cur.at += width;
      } else cur.fail(`unknown escape \\${e}`);
    } else out += c;
  }
}

const NUMBER = /^[+-]?(?:inf|nan|0x[0-9A-Fa-f_]+|0o[0-7_]+|0b[01_]+|(?:\d[\d_]*)(?:\.\d[\d_]*)?(?:[eE][+-]?\d[\d_]*)?)/;

function parseValue(cur) {
  cur.skipBlanks();
  const c = cur.peek();
  if (c === '"' || c === "'") return parseString(cur);
  if (c === '[') return parseArray(cur);
  if (c === '{') return parseInlineTable(cur);
  const rest = cur.text.slice(cur.at, cur.at + 64);
  if (rest.startsWith('true') && !/^true[A-Za-z0-9_]/.test(rest)) { cur.at += 4; return true; }
  if (rest.startsWith('false') && !/^false[A-Za-z0-9_]/.test(rest)) { cur.at += 5; return false; }
  if (/^\d{4}-\d{2}-\d{2}/.test(rest)) cur.fail('dates are not used in design files');
  const m = NUMBER.exec(rest);
  if (!m || m[0] === '' || m[0] === '+' || m[0] === '-') cur.fail(`a value is expected, found '${rest.split('\n')[0]}'`);
  cur.at += m[0].length;
  const token = m[0].replace(/_/g, '');
  const sign = token.startsWith('-') ? -1 : 1;
  const body = token.replace(/^[+-]/, '');
  if (body === 'inf') return sign * Infinity;
  if (body === 'nan') return NaN;
  if (/^0[xob]/.test(body)) {
    const base = { x: 16, o: 8, b: 2 }[body[1]];
    return sign * parseInt(body.slice(2), base);
  }
  // Number() rounds the decimal text to the nearest double, as Python's float() does.
  return Number(token);
}

function parseArray(cur) {
  cur.next();  // [
  const out = [];
  for (;;) {
    cur.skipSpace();
    if (cur.peek() === ']') { cur.next(); return out; }
    out.push(parseValue(cur));
    cur.skipSpace();
    if (cur.peek() === ',') { cur.next(); continue; }
    if (cur.peek() === ']') { cur.next(); return out; }
    cur.fail("',' or ']' expected in an array");
  }
}

function parseInlineTable(cur) {
  cur.next();  // {
  const out = {};
  cur.skipBlanks();
  if (cur.peek() === '}') { cur.next(); return out; }
  for (;;) {
    const key = parseKey(cur);
    if (cur.next() !== '=') cur.fail("'=' expected");
    assign(cur, out, key, parseValue(cur));
    cur.skipBlanks();
    const c = cur.next();
    if (c === '}') return out;
    if (c !== ',') cur.fail("',' or '}' expected in an inline table");
  }
}

function isTable(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }

function assign(cur, table, key, value) {
  let t = table;
  for (const part of key.slice(0, -1)) {
    if (!(part in t)) t[part] = {};
    t = t[part];
    if (!isTable(t)) cur.fail(`'${key.join('.')}' is not a table`);
  }
  const last = key[key.length - 1];
  if (last in t) cur.fail(`'${key.join('.')}' is given twice`);
  t[last] = value;
}

// Walks a header's dotted name, going into the last element of every array of tables.
function descend(cur, root, path) {
  let t = root;
  for (const part of path) {
    if (!(part in t)) t[part] = {};
    let v = t[part];
    if (Array.isArray(v)) v = v[v.length - 1];
    if (!isTable(v)) cur.fail(`'${path.join('.')}' is not a table`);
    t = v;
  }
  return t;
}

export function parseToml(text) {
  const cur = new Cursor(text);
  const root = {};
  let current = root;
  for (;;) {
    cur.skipSpace();
    if (cur.done()) return root;
    if (cur.peek() === '[') {
      cur.next();
      const arrayOfTables = cur.peek() === '[';
      if (arrayOfTables) cur.next();
      const path = parseKey(cur);
      if (cur.next() !== ']' || (arrayOfTables && cur.next() !== ']')) cur.fail('unterminated table header');
      const parent = descend(cur, root, path.slice(0, -1));
      const name = path[path.length - 1];
      if (arrayOfTables) {
        if (!(name in parent)) parent[name] = [];
        if (!Array.isArray(parent[name])) cur.fail(`'${path.join('.')}' is not an array of tables`);
        current = {};
        parent[name].push(current);
      } else {
        if (!(name in parent)) parent[name] = {};
        current = parent[name];
        if (!isTable(current)) cur.fail(`'${path.join('.')}' is not a table`);
      }
      cur.endOfLine();
      continue;
    }
    const key = parseKey(cur);
    if (cur.next() !== '=') cur.fail("'=' expected after a key");
    assign(cur, current, key, parseValue(cur));
    cur.endOfLine();
  }
}

// Shortest text that reads back as the same double; integers keep a ".0" where the key holds a
// length or an angle, so that the file shows it as a real number.
export function formatNumber(x, asFloat = true) {
  if (Number.isNaN(x)) return 'nan';
  if (x === Infinity) return 'inf';
  if (x === -Infinity) return '-inf';
  let s = String(x);
  if (asFloat && Number.isInteger(x) && !/e/.test(s)) s += '.0';
  return s;
}

function formatValue(v) {
  if (typeof v === 'string') return JSON.stringify(v);  // JSON escapes are valid TOML escapes
  if (typeof v === 'boolean') return v ? 'true' : 'false';
  if (typeof v === 'number') return formatNumber(v);
  if (v instanceof IntValue) return formatNumber(v.value, false);
  if (Array.isArray(v)) return `[${v.map(formatValue).join(', ')}]`;
  throw new TomlError(`cannot write ${typeof v}`);
}

// Marks a number to be written without a fraction (counts, per_band).
export class IntValue {
  constructor(value) { this.value = value; }
}

// Writes a document given as a list of sections: { header, arrayOfTables, entries: [[key, value,
// comment]] }; the caller keeps the order, so the file reads like the documented format.
export function writeToml(sections) {
  const lines = [];
  for (const section of sections) {
    if (section.header) {
      if (lines.length) lines.push('');
      lines.push(section.arrayOfTables ? `[[${section.header}]]` : `[${section.header}]`);
    }
    for (const [key, value, comment] of section.entries) {
      if (value === undefined) continue;
      const line = `${key} = ${formatValue(value)}`;
      lines.push(comment ? `${line}  # ${comment}` : line);
    }
  }
  return lines.join('\n') + '\n';
}
