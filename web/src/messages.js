// The library's messages in an engineer's words: what happened to the design, not the routine
// that noticed it.
import { speedOfSound } from './design.js';

const BOX_LIMIT = 4000;  // points one register holds

function fmt(value, unit) {
  return `${+value.toFixed(unit === 'ft' ? 1 : 2)} ${unit}`;
}

// Where the walk of a cut array stopped, from its register: the steps between its stored points,
// plus the last step once more for the face of the last point. Box numbers say which boxes were
// left out.
export function cutOfRegister(reg) {
  let length = 0;
  let last = 0;
  for (let i = 1; i < BOX_LIMIT; ++i) {
    last = Math.hypot(reg.x[i] - reg.x[i - 1], reg.y[i] - reg.y[i - 1]);
    length += last;
  }
  return { length: length + last, lastBox: reg.boxNumber[BOX_LIMIT - 1] };
}

// text, caption: the library's message. ctx, for one raised while an array is stored:
// { arrayIndex, design, engine } (engine.register and engine.pointSpacing read the result).
export function libraryMessage(text, caption, ctx = null) {
  const t = text.trim();
  const c = caption.trim();
  const array = ctx ? ctx.design.array[ctx.arrayIndex] : null;
  const name = array ? `array ${ctx.arrayIndex + 1}${array.name ? ` (${array.name})` : ''}` : 'an array';
  if (t.startsWith('nPoints > 4000') && array) {
    const unit = ctx.design.unit;
    const { length, lastBox } = cutOfRegister(ctx.engine.register(ctx.arrayIndex + 1));
    const total = array.box.length;
    const spacing = ctx.engine.pointSpacing(speedOfSound(ctx.design));
    const dropped = lastBox < total ? `; box${lastBox + 1 < total ? `es ${lastBox + 1}–${total}` : ` ${total}`} left out` : '';
    return {
      caption: 'array too long',
      text: `${name} cut to ${fmt(length, unit)}: at most ${BOX_LIMIT} points, about ${fmt(BOX_LIMIT * spacing, unit)} `
        + `of faces at this speed of sound${dropped}. `
        + 'The map and the EQ use the cut array.',
    };
  }
  if (t.startsWith('nBoxes <= 0')) {
    return { caption: 'array without boxes', text: `${name} has no box: it is left out of the map.` };
  }
  if (t.startsWith('EQ: Delay spec exceeds sample length')) {
    return {
      caption: 'EQ',
      text: 'Some points arrive later than the EQ\'s window at the listening position (a long delay or a far box): '
        + 'the EQ curve leaves them out.',
    };
  }
  if (t.startsWith('Bad register index')) {
    return { caption: 'engine', text: `More arrays than the engine's four registers (${c}): the extra ones are left out.` };
  }
  if (t.startsWith('Not enough memory for this call')) {
    return { caption: 'engine', text: 'The engine ran out of memory for this map: try a coarser grid step.' };
  }
  return { caption: c, text: t };
}
