// The page's report of a design, as `zelk report` makes it: the design (its arrays, the rigging
// table of every box, the model), the map of every band and the A-weighted map of all bands,
// the levels along the audience lines, the coverage table of every band, the EQ curves, the
// version and the SHA-256 of the design file the page saves. Built as a section of the page
// that the browser prints (or saves as PDF) alone.
import * as D from './design.js';
import * as F from './fields.js';
import { drawChart, drawMap, drawPlan, SERIES_COLOURS } from './render.js';
import { defaultName, designDefault } from './rules.js';
import { audienceDrawing, outputs, scaleTop, DEFAULT_RANGE_DB, NOT_COMPUTED } from './presentation.js';

// SHA-256 of a text's UTF-8 bytes, hexadecimal.
export async function sha256(text) {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(text));
  return Array.from(new Uint8Array(digest), (b) => b.toString(16).padStart(2, '0')).join('');
}

// A row per box: array, box, face, splay, aim (the array's tilt plus the splays down to it,
// degrees below the horizontal), arc, delay, gain, on, as the tool's report.
export function riggingRows(design) {
  const rows = [];
  for (const a of design.array) {
    let aim = a.tilt;
    a.box.forEach((b, k) => {
      aim += b.splay;
      rows.push([a.name, String(k + 1), String(+b.face.toPrecision(4)), String(b.splay), aim.toFixed(3), String(b.arc),
        String(b.delay_ms), b.gain_db.toFixed(2), b.on ? 'on' : 'off']);
    });
  }
  return rows;
}

const el = (tag, text, attrs = {}) => {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = text;
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  return e;
};

function table(head, rows, caption) {
  const t = el('table', null, { class: 'report-table' });
  if (caption) t.append(el('caption', caption));
  const tr = el('tr');
  for (const h of head) tr.append(el('th', h, { scope: 'col' }));
  t.append(tr);
  for (const r of rows) {
    const row = el('tr');
    for (const c of r) row.append(el('td', c));
    t.append(row);
  }
  return t;
}

// A canvas drawn by `paint`, as an image of `width` CSS pixels at twice the resolution.
function image(width, paint, alt) {
  const canvas = document.createElement('canvas');
  canvas.width = width;
  const holder = el('div', null, { class: 'report-figure' });
  holder.style.width = `${width}px`;
  holder.append(canvas);
  document.body.append(holder);  // laid out, so that the drawing knows its size
  paint(canvas);
  const img = el('img', null, { alt, src: canvas.toDataURL('image/png'), width: String(width) });
  holder.remove();
  return img;
}

// Fills `section` with the report. map: the full map of every band as the worker answers a
// report request (axes, levels, lines, lineSamples, points, coverage of every band, sums), eq:
// the EQ curves on the page, engine: the engine's words.
export async function fillReport(section, { design, name, map, eq, engine }) {
  const toml = D.designToToml(design);
  const hash = await sha256(toml);
  const table_ = D.bandTable(design.bands);
  const u = design.unit;
  const calibrated = D.calibrated(design);
  const reference = outputs.level_references[calibrated ? 'spl' : 'relative'].text;
  section.replaceChildren();
  const bar = el('div', null, { class: 'report-actions' });
  const print = el('button', 'Print or save as PDF', { type: 'button', id: 'report-print' });
  print.onclick = () => window.print();
  const close = el('button', 'Close the report', { type: 'button', id: 'report-close' });
  close.onclick = () => { section.hidden = true; };
  bar.append(print, close);
  section.append(bar, el('h2', `ZELK design report: ${name}`));
  const speed = design.temperature_c !== undefined
    ? `speed of sound ${F.shown(D.speedOfSound(design), 'speed', u)} ${u}/s from ${design.temperature_c} °C`
    : `speed of sound ${F.shown(D.speedOfSound(design), 'speed', u)} ${u}/s`;
  const lines = [
    `File: ${name} (as the page saves it)`, `SHA-256: ${hash}`, `ZELK ${outputs.version} (the page; ${engine})`,
    `Unit: ${u}; ${speed}`,
    `Air: ${design.humidity ?? designDefault('humidity')} % humidity, ${design.pressure_kpa ?? designDefault('pressure_kpa')} kPa; absorption ${design.model?.air_absorption ? 'on' : 'off'}`
      + (design.model?.floor ? `; reflecting floor at y = ${design.model.floor.y} ${u}` : ''),
    `Levels: ${reference}${calibrated ? '' : ' (uncalibrated)'}`,
    ...design.array.map((a) => `${a.name}: top at x = ${a.x}, y = ${a.y} ${u}, tilt ${a.tilt}°, ${a.box.length} boxes, `
      + `${a.directivity ?? designDefault('array', 'directivity')}`),
    ...(design.venue.grid ? [`Grid: x ${design.venue.grid.x[0]} to ${design.venue.grid.x[1]}, y ${design.venue.grid.y[0]} to `
      + `${design.venue.grid.y[1]} ${u}, step ${design.venue.grid.step} ${u}`] : []),
    ...design.venue.audience.map((l) => `Audience line ${l.name}: ${l.points.length} points, listening height ${l.height} ${u}`),
    `Bands: ${table_.labels.join(', ')}`,
    `EQ: at x = ${design.eq.position[0]}, y = ${design.eq.position[1]} ${u}, ${design.eq.points} points, smoothing ${design.eq.smooth}`,
  ];
  const cover = el('pre', lines.join('\n'), { class: 'report-cover' });
  section.append(cover);
  section.append(table(['array', 'box', 'face', 'splay °', 'aim °', 'arc °', 'delay ms', 'gain dB', 'on'], riggingRows(design),
    'Rigging: every box of every array'));

  // Every band's map on one scale (the tool's rule over all bands, and over the planes' levels
  // too where there are planes, as zelk map's one scale of a run), then the A-weighted sum.
  const planes = map.planes ?? [];
  const sectionLevels = map.axes ? map.levels.subarray(0, map.axes.nx * map.axes.ny * table_.nBands) : new Float64Array(0);
  const runTop = scaleTop(planes.length ? Float64Array.from([sectionLevels, ...planes].flatMap((l) => Array.from(l)))
    : sectionLevels);
  if (map.axes) {
    const n = map.axes.nx * map.axes.ny;
    const top = runTop;
    const drawn = audienceDrawing(design);
    const view = { unit: u, points: map.points, frame: design.venue.grid, spl: calibrated, listen: design.eq.position,
      lines: map.lineSamples.map((l, k) => ({ ...l, ...drawn[k] })), axes: map.axes, range: DEFAULT_RANGE_DB, isobarStep: 0 };
    table_.labels.forEach((label, j) => {
      section.append(el('h3', `Map: ${label}`), image(900, (c) => drawMap(c, { ...view, title: label, top,
        levels: map.levels.subarray(j * n, (j + 1) * n) }), `SPL map of the ${label} band`));
    });
    section.append(el('h3', 'Map: all bands, A-weighted'), image(900, (c) => drawMap(c, { ...view, title: 'all bands, A-weighted',
      top: scaleTop(map.sums[1]), levels: map.sums[1] }), 'A-weighted map of all bands'));
  }
  // Each plane seen from above in every band, on the one scale of all bands of the section and the planes.
  if (planes.length) {
    const top = runTop;
    const arrays = design.array.map((a, i) => ({ name: a.name ?? defaultName('array', i + 1), x: a.x,
      z: a.z ?? designDefault('array', 'z'), azimuth: a.azimuth ?? designDefault('array', 'azimuth') }));
    planes.forEach((levels, k) => {
      const plane = map.scene.planes[k];
      const m = plane.recv.length / 3;
      // The key of its blank cells, as the tool's legend words it.
      section.append(el('p', `${plane.name}, grey: ${NOT_COMPUTED[plane.outside ? 'plane_or_venue' : 'plane']}`));
      table_.labels.forEach((label, j) => {
        const title = `${plane.name} from above, ${label}`;
        section.append(el('h3', `Plan: ${title}`), image(900, (c) => drawPlan(c, { plane, levels: levels.subarray(j * m, (j + 1) * m),
          top, range: DEFAULT_RANGE_DB, isobarStep: 0, unit: u, arrays, title, spl: calibrated }), `Plan view of ${title}`));
      });
    });
  }
  map.lineSamples.forEach((line, k) => {
    const levels = map.lines[k];
    const m = line.x.length;
    section.append(el('h3', `Levels along ${line.name}`), image(900, (c) => drawChart(c, table_.labels.map((label, j) => ({
      label, colour: SERIES_COLOURS[j % SERIES_COLOURS.length], xs: line.x, ys: Array.from(levels.subarray(j * m, (j + 1) * m)),
    })), { xLabel: `x / ${u}`, yLabel: calibrated ? 'level / dB SPL' : 'level / dB' }), `Levels along ${line.name}`));
  });
  if (map.coverage) {
    const f2 = (v, d) => (Number.isFinite(v) ? v.toFixed(d) : '-');
    const rows = [];
    // The audience lines' rows, then the planes' (as coverage.csv has them).
    const names = [...map.lineSamples.map((l) => l.name), ...(map.scene?.planes ?? []).map((p) => p.name)];
    map.coverage.bands.forEach((perLine, j) => perLine.forEach((f, k) => rows.push([names[k], table_.labels[j],
      f2(f.mean, 1), f2(f.std, 2), f2(f.spread, 2), f2(f.min, 1), f2(f.max, 1), f2(f.slope, 2)])));
    // The tool's order: line by line, each line's bands, then the weighted row.
    rows.sort((a, b) => names.indexOf(a[0]) - names.indexOf(b[0]));
    const o = map.coverage.overall;
    rows.push(['all', 'all', f2(o.mean, 1), f2(o.std, 2), f2(o.spread, 2), f2(o.min, 1), f2(o.max, 1), f2(o.slope, 2)]);
    section.append(table(['line', 'band', 'mean dB', 'std dB', 'spread dB', 'min dB', 'max dB', 'dB/doubling'], rows,
      `Coverage (${reference}; spread: 90th minus 10th percentile)`));
  }
  if (eq) {
    section.append(el('h3', `EQ at x = ${eq.position[0]}, y = ${eq.position[1]} ${u}`), image(900, (c) => drawChart(c,
      eq.curves.map((curve, a) => ({ label: design.array[a]?.name ?? defaultName('array', a + 1), colour: SERIES_COLOURS[a % SERIES_COLOURS.length],
        xs: Array.from(eq.freqs), ys: Array.from(curve) })), { xLabel: 'frequency / Hz', yLabel: 'EQ / dB', logX: true }),
    'EQ curves'));
  }
  section.hidden = false;
  return hash;
}
