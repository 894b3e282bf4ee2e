// Drawing: the SPL heat map with its colour bar, isobars, array points, audience lines and the
// listening position, and the line charts (level along the audience lines, EQ curves).

import { BLANK_COLOUR, colourAt, scaleTop } from './presentation.js';

// The colour scale (the palette and the rule of its top) is the tool's: presentation.js.
export { colourAt, scaleTop };
const BLANK_RGB = [1, 3, 5].map((k) => parseInt(BLANK_COLOUR.slice(k, k + 2), 16));

export const SERIES_COLOURS = ['#d62728', '#1f77b4', '#2ca02c', '#9467bd', '#ff7f0e', '#8c564b'];

// A tick label short enough to sit beside its neighbours whatever the magnitude.
export function tickLabel(v) {
  if (v === 0) return '0';
  const a = Math.abs(v);
  if (a >= 1e5 || a < 1e-3) return v.toExponential(2).replace(/\.?0+e/, 'e');
  return String(+v.toPrecision(6));
}

// The canvas drawn at its displayed size and the device pixel ratio: returns the context, with
// CSS pixels as its unit, and the size in CSS pixels. `aspect` (height / width) sets the height.
export function fitCanvas(canvas, aspect) {
  const dpr = globalThis.devicePixelRatio || 1;
  const width = Math.max(160, canvas.clientWidth || canvas.width);
  const height = Math.max(120, Math.round(width * aspect));
  canvas.style.height = `${height}px`;
  if (canvas.width !== Math.round(width * dpr) || canvas.height !== Math.round(height * dpr)) {
    canvas.width = Math.round(width * dpr);
    canvas.height = Math.round(height * dpr);
  }
  const ctx = canvas.getContext('2d');
  ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
  canvas.cssSize = { width, height };
  return { ctx, width, height };
}

function niceTicks(lo, hi, target = 8) {
  const span = hi - lo;
  if (!(span > 0)) return [lo];
  const raw = span / target;
  const mag = 10 ** Math.floor(Math.log10(raw));
  const step = [1, 2, 2.5, 5, 10].map((m) => m * mag).find((s) => s >= raw) ?? 10 * mag;
  const out = [];
  for (let v = Math.ceil(lo / step) * step; v <= hi + 1e-9 * span; v += step) out.push(+v.toPrecision(10));
  return out;
}

// Below this canvas width (CSS pixels) the map's colour bar lies under the map, not beside it.
const NARROW_MAP_PX = 560;
const narrowMap = (width) => width < NARROW_MAP_PX;

// Layout of the map: world extents shown at equal scale in x and y, with room for the axes on
// the left and below and for the colour bar on the right. axes: the grid (null: none); points:
// the arrays' points; lines: the audience lines (their points and samples). Sizes in CSS pixels.
export function mapLayout(canvas, axes, points = [], lines = []) {
  const size = canvas.cssSize ?? { width: canvas.width, height: canvas.height };
  // A narrow canvas (a phone) keeps the width for the map: the colour bar goes below it.
  const margin = narrowMap(size.width) ? { left: 36, right: 8, top: 14, bottom: 84 } : { left: 64, right: 96, top: 14, bottom: 42 };
  const w = size.width - margin.left - margin.right;
  const h = size.height - margin.top - margin.bottom;
  let x0 = Infinity; let x1 = -Infinity; let y0 = Infinity; let y1 = -Infinity;
  const take = (x, y) => {
    if (!Number.isFinite(x) || !Number.isFinite(y)) return;
    x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
  };
  if (axes) {
    // The grid's cells.
    const half = axes.step / 2;
    take(axes.xs[0] - half, axes.ys[0] - half);
    take(axes.xs[axes.nx - 1] + half, axes.ys[axes.ny - 1] + half);
  }
  for (const line of lines) for (const [x, y] of line.points ?? []) take(x, y);
  if (!Number.isFinite(x0)) { x0 = 0; x1 = 1; y0 = 0; y1 = 1; }
  // Widened to show every array point.
  const pad = 0.02 * Math.max(x1 - x0, y1 - y0, 1e-9);
  for (const xy of points) {
    for (let p = 0; p < xy.length; p += 2) take(xy[p] - pad, xy[p + 1] - pad), take(xy[p] + pad, xy[p + 1] + pad);
  }
  if (!(x1 > x0)) { x0 -= 0.5; x1 += 0.5; }
  if (!(y1 > y0)) { y0 -= 0.5; y1 += 0.5; }
  const scale = Math.min(w / (x1 - x0), h / (y1 - y0));
  const left = margin.left;
  const top = margin.top + (h - scale * (y1 - y0)) / 2;
  return {
    margin, x0, x1, y0, y1, scale, left, top, size,
    width: scale * (x1 - x0), height: scale * (y1 - y0),
    px: (x) => left + (x - x0) * scale,
    py: (y) => top + (y1 - y) * scale,
    world: (px, py) => [x0 + (px - left) / scale, y1 - (py - top) / scale],
  };
}

// The isobars every view.isobarStep dB below view.top, each labelled once: levels on the grid axes
// ({ nx, ny, xs, ys }; a plan's ys are its z), drawn through L's px and py.
function drawIsobars(ctx, L, levels, axes, view) {
  ctx.strokeStyle = 'rgba(255,255,255,0.85)';
  ctx.lineWidth = 1;
  const labels = [];
  for (let v = view.top - view.isobarStep; v > view.top - view.range; v -= view.isobarStep) {
    const segs = isoSegments(levels, axes, v);
    ctx.beginPath();
    for (const [a, b] of segs) {
      ctx.moveTo(L.px(a[0]), L.py(a[1]));
      ctx.lineTo(L.px(b[0]), L.py(b[1]));
    }
    ctx.stroke();
    // Each isobar labelled once, on the segment half way along its list.
    if (segs.length > 4) labels.push([v, segs[Math.floor(segs.length / 2)][0]]);
  }
  ctx.font = '10px sans-serif'; ctx.textAlign = 'center'; ctx.textBaseline = 'middle';
  for (const [v, [x, y]] of labels) {
    const text = tickLabel(v);
    const w = ctx.measureText(text).width + 4;
    ctx.fillStyle = 'rgba(255,255,255,0.85)'; ctx.fillRect(L.px(x) - w / 2, L.py(y) - 6, w, 12);
    ctx.fillStyle = '#111'; ctx.fillText(text, L.px(x), L.py(y));
  }
}

// Marching squares on the receiver grid: segments of the curve level = value, in world units.
function isoSegments(levels, axes, value) {
  const { nx, ny, xs, ys } = axes;
  const segs = [];
  const at = (i, j) => levels[i + j * nx];
  for (let j = 0; j + 1 < ny; ++j) {
    for (let i = 0; i + 1 < nx; ++i) {
      const corners = [[i, j], [i + 1, j], [i + 1, j + 1], [i, j + 1]];
      const v = corners.map(([a, b]) => at(a, b));
      if (v.some((z) => !Number.isFinite(z))) continue;
      const cross = [];
      for (let e = 0; e < 4; ++e) {
        const va = v[e];
        const vb = v[(e + 1) % 4];
        if ((va < value) !== (vb < value)) {
          const t = (value - va) / (vb - va);
          const [ia, ja] = corners[e];
          const [ib, jb] = corners[(e + 1) % 4];
          cross.push([xs[ia] + t * (xs[ib] - xs[ia]), ys[ja] + t * (ys[jb] - ys[ja])]);
        }
      }
      if (cross.length === 2) segs.push(cross);
      else if (cross.length === 4) segs.push([cross[0], cross[1]], [cross[2], cross[3]]);
    }
  }
  return segs;
}

// The map's canvas: as wide as it is shown, as high as the venue needs at equal scale in x and
// y (between 180 px and three quarters of its width), at the device pixel ratio.
// The height depends on the design's grid extents only (frame: { x, y }), not on the step of the
// map at hand: a coarse map and the full one that follows have the same canvas, and nothing on
// the page moves when one replaces the other.
function fitMap(canvas, frame, points, lines) {
  const width = Math.max(160, canvas.clientWidth || canvas.width);
  canvas.cssSize = { width, height: width };
  const axes = frame && { xs: frame.x, ys: frame.y, nx: 2, ny: 2, step: 0 };
  const L = mapLayout(canvas, axes, points, lines);
  const plotWidth = width - L.margin.left - L.margin.right;
  const wanted = plotWidth * ((L.y1 - L.y0) / (L.x1 - L.x0)) + L.margin.top + L.margin.bottom;
  const height = Math.round(Math.min(Math.max(wanted, 180), Math.max(260, 0.75 * width)));
  return fitCanvas(canvas, height / width);
}

// The audience lines as the structures they are (a deck over computed receivers, else the floor's
// edge), their listening lines dashed above them, the arrays' points and the listening position.
function drawScene(ctx, L, view) {
  for (const line of view.lines) {
    const pts = line.points ?? [];
    if (pts.length >= 2 && line.raised) {
      // A deck over computed receivers (a balcony): only as deep as the structure, so that the
      // seats below it stay in sight.
      ctx.fillStyle = 'rgba(140,140,140,0.9)';
      ctx.beginPath();
      pts.forEach(([x, y], k) => (k ? ctx.lineTo(L.px(x), L.py(y)) : ctx.moveTo(L.px(x), L.py(y))));
      for (const [x, y] of pts.slice().reverse()) ctx.lineTo(L.px(x), L.py(y - line.depth));
      ctx.closePath();
      ctx.fill();
      ctx.strokeStyle = '#333'; ctx.lineWidth = 1.2;
      ctx.stroke();
    } else if (pts.length >= 2) {
      // The floor or a rake with the blank cells under it: its edge.
      ctx.strokeStyle = '#303030'; ctx.lineWidth = 2.5;
      ctx.beginPath();
      pts.forEach(([x, y], k) => (k ? ctx.lineTo(L.px(x), L.py(y)) : ctx.moveTo(L.px(x), L.py(y))));
      ctx.stroke();
    }
    ctx.strokeStyle = 'rgba(0,0,0,0.75)'; ctx.lineWidth = 1.5;
    ctx.setLineDash([6, 4]);
    ctx.beginPath();
    line.x.forEach((x, k) => (k ? ctx.lineTo(L.px(x), L.py(line.y[k])) : ctx.moveTo(L.px(x), L.py(line.y[k]))));
    ctx.stroke();
    ctx.setLineDash([]);
  }
  // The venue's solid surfaces (walls, ceilings, balcony fronts): thick dark lines over a light edge.
  for (const pts of view.surfaces ?? []) {
    for (const [colour, width] of [['#fff', 5], ['#262626', 3]]) {
      ctx.strokeStyle = colour; ctx.lineWidth = width;
      ctx.beginPath();
      pts.forEach(([x, y], k) => (k ? ctx.lineTo(L.px(x), L.py(y)) : ctx.moveTo(L.px(x), L.py(y))));
      ctx.stroke();
    }
  }
  view.points.forEach((xy, a) => {
    ctx.fillStyle = SERIES_COLOURS[a % SERIES_COLOURS.length];
    for (let p = 0; p < xy.length; p += 2) ctx.fillRect(L.px(xy[p]) - 1.5, L.py(xy[p + 1]) - 1.5, 3, 3);
  });
  if (view.listen) {
    const [x, y] = [L.px(view.listen[0]), L.py(view.listen[1])];
    ctx.strokeStyle = '#000'; ctx.fillStyle = '#fff'; ctx.lineWidth = 2;
    ctx.beginPath(); ctx.arc(x, y, 6, 0, 2 * Math.PI); ctx.fill(); ctx.stroke();
    ctx.beginPath(); ctx.moveTo(x - 10, y); ctx.lineTo(x + 10, y); ctx.moveTo(x, y - 10); ctx.lineTo(x, y + 10);
    ctx.stroke();
  }
}

// Axes with labels that never overlap: as many ticks as their widest label leaves room for.
function drawAxes(ctx, L, view) {
  ctx.strokeStyle = '#333'; ctx.fillStyle = '#222'; ctx.lineWidth = 1;
  ctx.strokeRect(L.left, L.top, L.width, L.height);
  ctx.font = '12px sans-serif';
  const widest = (lo, hi) => Math.max(ctx.measureText(tickLabel(lo)).width, ctx.measureText(tickLabel(hi)).width);
  let xt = niceTicks(L.x0, L.x1, Math.max(2, Math.floor(L.width / (widest(L.x0, L.x1) + 24))));
  if (xt.length > 1 && L.scale * (xt[1] - xt[0]) < widest(L.x0, L.x1) + 8) xt = [xt[0], xt[xt.length - 1]];
  ctx.textAlign = 'center'; ctx.textBaseline = 'top';
  for (const t of xt) {
    ctx.beginPath(); ctx.moveTo(L.px(t), L.top + L.height); ctx.lineTo(L.px(t), L.top + L.height + 4); ctx.stroke();
    ctx.fillText(tickLabel(t), L.px(t), L.top + L.height + 6);
  }
  ctx.fillText(`x / ${view.unit}`, L.left + L.width / 2, L.top + L.height + 22);
  ctx.textAlign = 'right'; ctx.textBaseline = 'middle';
  for (const t of niceTicks(L.y0, L.y1, Math.max(2, Math.round(L.height / 36)))) {
    ctx.beginPath(); ctx.moveTo(L.left - 4, L.py(t)); ctx.lineTo(L.left, L.py(t)); ctx.stroke();
    ctx.fillText(tickLabel(t), L.left - 6, L.py(t));
  }
  ctx.save();
  ctx.translate(12, L.top + L.height / 2); ctx.rotate(-Math.PI / 2);
  ctx.textAlign = 'center'; ctx.fillText(`${view.yName ?? 'y'} / ${view.unit}`, 0, 0);
  ctx.restore();
  if (view.title) {
    ctx.textAlign = 'left'; ctx.textBaseline = 'top'; ctx.font = 'bold 12px sans-serif';
    ctx.fillStyle = 'rgba(255,255,255,0.9)';
    ctx.fillRect(L.left + 4, L.top + 4, ctx.measureText(view.title).width + 8, 18);
    ctx.fillStyle = '#111';
    ctx.fillText(view.title, L.left + 8, L.top + 7);
  }
}

// A line of text across the middle of the map: why nothing, or not everything, is shown.
function drawNote(ctx, L, text) {
  ctx.font = '13px sans-serif'; ctx.textAlign = 'center'; ctx.textBaseline = 'middle';
  const w = Math.min(L.width - 8, ctx.measureText(text).width + 16);
  ctx.fillStyle = 'rgba(255,255,255,0.92)';
  ctx.fillRect(L.left + L.width / 2 - w / 2, L.top + L.height / 2 - 14, w, 28);
  ctx.fillStyle = '#7a1010';
  ctx.fillText(text, L.left + L.width / 2, L.top + L.height / 2, L.width - 16);
}

// A map without levels (a design without a grid): the venue, the arrays and a note.
export function drawEmpty(canvas, view) {
  const { ctx, width, height } = fitMap(canvas, null, view.points, view.lines);
  const L = mapLayout(canvas, null, view.points, view.lines);
  ctx.fillStyle = '#fff'; ctx.fillRect(0, 0, width, height);
  ctx.fillStyle = '#f1f3f5'; ctx.fillRect(L.left, L.top, L.width, L.height);
  ctx.save(); ctx.beginPath(); ctx.rect(L.left, L.top, L.width, L.height); ctx.clip();
  drawScene(ctx, L, view);
  ctx.restore();
  drawAxes(ctx, L, view);
  drawNote(ctx, L, view.note);
  return L;
}

// view: { levels (nx * ny, x fastest), axes, top, range, isobarStep (0: none), unit,
//         points: [Float64Array x,y pairs per array], lines: [{x, y, points}], listen: [x, y] | null,
//         title }
export function drawMap(canvas, view) {
  const { ctx, width, height } = fitMap(canvas, view.frame, view.points, view.lines);
  const L = mapLayout(canvas, view.axes, view.points, view.lines);
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, width, height);

  const { nx, ny } = view.axes;
  // A map of levels, or of a difference of levels on its own diverging scale (view.colourAt).
  const colour = view.colourAt ?? colourAt;
  const image = new ImageData(nx, ny);
  let shownCells = 0;
  for (let j = 0; j < ny; ++j) {
    for (let i = 0; i < nx; ++i) {
      const v = view.levels[i + j * nx];
      // A blank receiver (not computed) has no level; one at the engine's floor is below the scale.
      if (Number.isFinite(v) && v > -600) shownCells++;
      const c = Number.isFinite(v) ? colour((v - (view.top - view.range)) / view.range) : BLANK_RGB;
      const at = 4 * (i + (ny - 1 - j) * nx);  // image rows run top down, y up
      image.data[at] = c[0]; image.data[at + 1] = c[1]; image.data[at + 2] = c[2]; image.data[at + 3] = 255;
    }
  }
  const cells = document.createElement('canvas');
  cells.width = nx; cells.height = ny;
  cells.getContext('2d').putImageData(image, 0, 0);
  ctx.imageSmoothingEnabled = false;
  const half = view.axes.step / 2;
  const gx0 = L.px(view.axes.xs[0] - half);
  const gy0 = L.py(view.axes.ys[ny - 1] + half);
  ctx.fillStyle = '#e9ecef';
  ctx.fillRect(L.left, L.top, L.width, L.height);
  ctx.drawImage(cells, gx0, gy0, L.px(view.axes.xs[nx - 1] + half) - gx0, L.py(view.axes.ys[0] - half) - gy0);

  ctx.save();
  ctx.beginPath();
  ctx.rect(L.left, L.top, L.width, L.height);
  ctx.clip();
  if (view.isobarStep > 0 && nx > 1 && ny > 1) drawIsobars(ctx, L, view.levels, view.axes, view);
  drawScene(ctx, L, view);
  ctx.restore();
  drawAxes(ctx, L, view);
  if (shownCells === 0) drawNote(ctx, L, 'No level above the engine\'s floor (-600 dB) on this grid: check the positions and gains.');

  drawColourBar(ctx, L, view, colour, width);
  return L;
}

// The colour bar beside the map (under it on a narrow canvas), dB relative to an amplitude of 1
// or dB SPL.
function drawColourBar(ctx, L, view, colour, width) {
  if (narrowMap(width)) {
    drawBarBelow(ctx, L, view, colour);
    return;
  }
  // Colour bar, dB relative to an amplitude of 1.
  const barX = width - L.margin.right + 14;
  const barW = 16;
  const barTop = L.top + 22;
  const barH = Math.max(20, L.height - 28);
  for (let k = 0; k < barH; ++k) {
    const c = colour(1 - k / barH);
    ctx.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
    ctx.fillRect(barX, barTop + k, barW, 1.5);
  }
  ctx.strokeStyle = '#333'; ctx.strokeRect(barX, barTop, barW, barH);
  ctx.fillStyle = '#222'; ctx.textAlign = 'left'; ctx.textBaseline = 'middle'; ctx.font = '11px sans-serif';
  const tickStep = barTickStep(view.range);
  const every = Math.max(1, Math.ceil(14 / ((tickStep / view.range) * barH)));
  let n = 0;
  for (let v = view.top; v >= view.top - view.range - 1e-9; v -= tickStep, ++n) {
    const y = barTop + ((view.top - v) / view.range) * barH;
    ctx.beginPath(); ctx.moveTo(barX + barW, y); ctx.lineTo(barX + barW + 4, y); ctx.stroke();
    if (n % every === 0) ctx.fillText(tickLabel(v), barX + barW + 6, y);
  }
  ctx.textAlign = 'left'; ctx.textBaseline = 'bottom';
  ctx.fillText(view.barLabel ?? (view.spl ? 'dB SPL' : 'dB re 1'), barX - 6, barTop - 8);
}

// Layout of a plan view: x across the page, z down it (the plan seen from above, y toward the
// viewer), at equal scale, holding the plane's corners and the arrays' hangs with a margin of
// 4 % of the larger extent plus one step, as the tool's plan views. Sizes in CSS pixels.
export function planLayout(canvas, corners, arrays, step) {
  const size = canvas.cssSize ?? { width: canvas.width, height: canvas.height };
  const margin = narrowMap(size.width) ? { left: 36, right: 8, top: 14, bottom: 84 } : { left: 64, right: 96, top: 14, bottom: 42 };
  const xs = [...corners.map((c) => c[0]), ...arrays.map((a) => a.x)];
  const zs = [...corners.map((c) => c[2]), ...arrays.map((a) => a.z)];
  const ptp = (v) => Math.max(...v) - Math.min(...v);
  const pad = 0.04 * Math.max(ptp(xs), ptp(zs), step) + step;
  const x0 = Math.min(...xs) - pad; const x1 = Math.max(...xs) + pad;
  const z0 = Math.min(...zs) - pad; const z1 = Math.max(...zs) + pad;
  const w = size.width - margin.left - margin.right;
  const h = size.height - margin.top - margin.bottom;
  const scale = Math.min(w / (x1 - x0), h / (z1 - z0));
  const left = margin.left;
  const top = margin.top + (h - scale * (z1 - z0)) / 2;
  return {
    margin, x0, x1, y0: z0, y1: z1, scale, left, top, size,
    width: scale * (x1 - x0), height: scale * (z1 - z0),
    px: (x) => left + (x - x0) * scale,
    py: (z) => top + (z - z0) * scale,
    world: (px, py) => [x0 + (px - left) / scale, z0 + (py - top) / scale],
  };
}

// A plane seen from above. view: { plane: { name, corners, grid: { nx, nz, xs, zs, step },
// inside }, levels (the samples' levels in the plane's order: inside cells, z rows then x
// fastest), top, range, isobarStep, unit, arrays: [{ name, x, z, azimuth }], title, spl }.
// The cells outside the polygon, and those of samples outside the venue (NaN levels), are blank
// (not computed), as the tool's plan views.
export function drawPlan(canvas, view) {
  const { plane } = view;
  const g = plane.grid;
  // As high as the plane and the arrays need at equal scale (between 180 px and its width).
  const width = Math.max(160, canvas.clientWidth || canvas.width);
  canvas.cssSize = { width, height: width };
  const probe = planLayout(canvas, plane.corners, view.arrays, g.step);
  const wanted = (width - probe.margin.left - probe.margin.right) * ((probe.y1 - probe.y0) / (probe.x1 - probe.x0))
    + probe.margin.top + probe.margin.bottom;
  const { ctx, height } = fitCanvas(canvas, Math.round(Math.min(Math.max(wanted, 180), width)) / width);
  const L = planLayout(canvas, plane.corners, view.arrays, g.step);
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, width, height);
  ctx.fillStyle = '#e9ecef';
  ctx.fillRect(L.left, L.top, L.width, L.height);
  // The levels on the plan grid, NaN outside the polygon (for the isobars too).
  const cells = new Float64Array(g.nx * g.nz).fill(NaN);
  let k = 0;
  for (let i = 0; i < cells.length; ++i) if (plane.inside[i]) cells[i] = view.levels[k++];
  const image = new ImageData(g.nx, g.nz);
  for (let i = 0; i < cells.length; ++i) {
    const v = cells[i];
    const c = Number.isFinite(v) ? colourAt((v - (view.top - view.range)) / view.range) : BLANK_RGB;
    image.data.set([c[0], c[1], c[2], 255], 4 * i);  // image rows: z rows, down the page as z grows
  }
  const bitmap = document.createElement('canvas');
  bitmap.width = g.nx; bitmap.height = g.nz;
  bitmap.getContext('2d').putImageData(image, 0, 0);
  ctx.imageSmoothingEnabled = false;
  const half = g.step / 2;
  const gx0 = L.px(g.xs[0] - half);
  const gz0 = L.py(g.zs[0] - half);
  ctx.drawImage(bitmap, gx0, gz0, L.px(g.xs[g.nx - 1] + half) - gx0, L.py(g.zs[g.nz - 1] + half) - gz0);
  ctx.save();
  ctx.beginPath(); ctx.rect(L.left, L.top, L.width, L.height); ctx.clip();
  if (view.isobarStep > 0 && g.nx > 1 && g.nz > 1) {
    drawIsobars(ctx, L, cells, { nx: g.nx, ny: g.nz, xs: g.xs, ys: g.zs }, view);
  }
  // The plane's outline.
  ctx.strokeStyle = '#000'; ctx.lineWidth = 1.5;
  ctx.beginPath();
  plane.corners.forEach(([x, , z], i) => (i ? ctx.lineTo(L.px(x), L.py(z)) : ctx.moveTo(L.px(x), L.py(z))));
  ctx.closePath(); ctx.stroke();
  // Each array: its hang and an arrow along its aim (azimuth from +x toward +z), 8 % of the view long.
  const reach = 0.08 * Math.max(L.x1 - L.x0, L.y1 - L.y0);
  view.arrays.forEach((a, i) => {
    const colour = SERIES_COLOURS[i % SERIES_COLOURS.length];
    const turn = (a.azimuth * Math.PI) / 180;  // the picture's geometry only: no number of it reaches the engine
    const [hx, hz] = [L.px(a.x), L.py(a.z)];
    const [tx, tz] = [L.px(a.x + reach * Math.cos(turn)), L.py(a.z + reach * Math.sin(turn))];
    const back = Math.atan2(tz - hz, tx - hx);
    for (const [stroke, lw] of [['#000', 4], [colour, 2]]) {
      ctx.strokeStyle = stroke; ctx.lineWidth = lw;
      ctx.beginPath(); ctx.moveTo(hx, hz); ctx.lineTo(tx, tz);
      ctx.moveTo(tx - 9 * Math.cos(back - 0.4), tz - 9 * Math.sin(back - 0.4)); ctx.lineTo(tx, tz);
      ctx.lineTo(tx - 9 * Math.cos(back + 0.4), tz - 9 * Math.sin(back + 0.4));
      ctx.stroke();
    }
    ctx.fillStyle = colour; ctx.strokeStyle = '#000'; ctx.lineWidth = 1.2;
    ctx.beginPath(); ctx.arc(hx, hz, 4.5, 0, 2 * Math.PI); ctx.fill(); ctx.stroke();
    ctx.font = '11px sans-serif'; ctx.textAlign = 'left'; ctx.textBaseline = 'bottom'; ctx.fillStyle = '#111';
    ctx.fillText(a.name, hx + 6, hz - 4);
  });
  ctx.restore();
  drawAxes(ctx, L, { ...view, yName: 'z' });
  if (view.levels.length && view.levels.every((v) => Number.isNaN(v))) {
    drawNote(ctx, L, 'No sample of this plane lies inside the venue (below the floor or behind a surface): nothing computed.');
  } else if (!view.levels.some((v) => Number.isFinite(v) && v > -600)) {
    drawNote(ctx, L, 'No level above the engine\'s floor (-600 dB) on this plane: check the positions and gains.');
  }
  drawColourBar(ctx, L, view, colourAt, width);
  return L;
}

// dB between the colour bar's ticks for a scale `range` dB wide.
const barTickStep = (range) => (range > 30 ? 6 : range >= 12 ? 3 : range >= 4 ? 1 : 0.5);

// The colour bar under a narrow map: left is the bottom of the scale, right its top.
function drawBarBelow(ctx, L, view, colour) {
  const barX = L.left;
  const barW = L.width;
  const barTop = L.top + L.height + 48;
  const barH = 10;
  for (let k = 0; k < barW; ++k) {
    const c = colour(k / barW);
    ctx.fillStyle = `rgb(${c[0]},${c[1]},${c[2]})`;
    ctx.fillRect(barX + k, barTop, 1.5, barH);
  }
  ctx.strokeStyle = '#333'; ctx.strokeRect(barX, barTop, barW, barH);
  ctx.fillStyle = '#222'; ctx.font = '11px sans-serif'; ctx.textBaseline = 'top'; ctx.textAlign = 'center';
  const tickStep = barTickStep(view.range);
  const every = Math.max(1, Math.ceil(26 / ((tickStep / view.range) * barW)));
  let n = 0;
  for (let v = view.top; v >= view.top - view.range - 1e-9; v -= tickStep, ++n) {
    const x = barX + (1 - (view.top - v) / view.range) * barW;
    ctx.beginPath(); ctx.moveTo(x, barTop + barH); ctx.lineTo(x, barTop + barH + 3); ctx.stroke();
    if (n % every === 0) ctx.fillText(tickLabel(v), x, barTop + barH + 4);
  }
  ctx.textAlign = 'left'; ctx.textBaseline = 'bottom';
  ctx.fillText(view.barLabel ?? (view.spl ? 'dB SPL' : 'dB re 1'), barX, barTop - 2);
}

// series: [{ label, colour, xs, ys }]; opts: { xLabel, yLabel, logX, yRange: [lo, hi] | null }
export function drawChart(canvas, series, opts) {
  const { ctx, width, height } = fitCanvas(canvas, 0.54);
  const m = { left: 52, right: 12, top: 12, bottom: 38 };
  const w = width - m.left - m.right;
  const h = height - m.top - m.bottom;
  ctx.fillStyle = '#fff'; ctx.fillRect(0, 0, width, height);
  const tx = opts.logX ? Math.log10 : (v) => v;
  let xlo = Infinity; let xhi = -Infinity; let ylo = Infinity; let yhi = -Infinity;
  for (const s of series) {
    s.xs.forEach((x, k) => {
      const y = s.ys[k];
      if (!Number.isFinite(y) || y <= -600) return;
      xlo = Math.min(xlo, tx(x)); xhi = Math.max(xhi, tx(x));
      ylo = Math.min(ylo, y); yhi = Math.max(yhi, y);
    });
  }
  if (!Number.isFinite(xlo)) { xlo = 0; xhi = 1; ylo = 0; yhi = 1; }
  if (opts.yRange) [ylo, yhi] = opts.yRange;
  if (xhi === xlo) { xhi += 1; xlo -= 1; }
  const pad = Math.max(1, 0.08 * (yhi - ylo));
  ylo = Math.floor((ylo - pad) / 3) * 3; yhi = Math.ceil((yhi + pad) / 3) * 3;
  const px = (x) => m.left + ((tx(x) - xlo) / (xhi - xlo)) * w;
  const py = (y) => m.top + ((yhi - y) / (yhi - ylo)) * h;

  ctx.font = '11px sans-serif'; ctx.fillStyle = '#222'; ctx.strokeStyle = '#ddd'; ctx.lineWidth = 1;
  ctx.textAlign = 'right'; ctx.textBaseline = 'middle';
  for (const t of niceTicks(ylo, yhi, 6)) {
    ctx.beginPath(); ctx.moveTo(m.left, py(t)); ctx.lineTo(m.left + w, py(t)); ctx.stroke();
    ctx.fillText(tickLabel(t), m.left - 4, py(t));
  }
  ctx.textAlign = 'center'; ctx.textBaseline = 'top';
  const xticks = opts.logX
    ? [20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000].filter((f) => tx(f) >= xlo - 1e-9 && tx(f) <= xhi + 1e-9)
    : niceTicks(xlo, xhi, 8);
  for (const t of xticks) {
    ctx.beginPath(); ctx.moveTo(px(t), m.top); ctx.lineTo(px(t), m.top + h); ctx.stroke();
    ctx.fillText(opts.logX && t >= 1000 ? `${t / 1000}k` : tickLabel(t), px(t), m.top + h + 4);
  }
  ctx.fillText(opts.xLabel, m.left + w / 2, m.top + h + 20);
  ctx.save(); ctx.translate(12, m.top + h / 2); ctx.rotate(-Math.PI / 2);
  ctx.textBaseline = 'middle'; ctx.fillText(opts.yLabel, 0, 0); ctx.restore();
  ctx.strokeStyle = '#333'; ctx.strokeRect(m.left, m.top, w, h);

  ctx.save(); ctx.beginPath(); ctx.rect(m.left, m.top, w, h); ctx.clip();
  series.forEach((s) => {
    ctx.strokeStyle = s.colour; ctx.lineWidth = 1.8; ctx.beginPath();
    let pen = false;
    s.xs.forEach((x, k) => {
      const y = s.ys[k];
      if (!Number.isFinite(y) || y <= -600) { pen = false; return; }
      if (pen) ctx.lineTo(px(x), py(y)); else ctx.moveTo(px(x), py(y));
      pen = true;
    });
    ctx.stroke();
  });
  ctx.restore();
  // Legend.
  ctx.textAlign = 'left'; ctx.textBaseline = 'middle'; ctx.font = '11px sans-serif';
  let lx = m.left + 8;
  for (const s of series) {
    ctx.fillStyle = s.colour; ctx.fillRect(lx, m.top + 8, 14, 3);
    ctx.fillStyle = '#222'; ctx.fillText(s.label, lx + 18, m.top + 10);
    lx += 26 + ctx.measureText(s.label).width;
  }
}
