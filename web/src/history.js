// The page's undo history: the designs the page held, in order, as plain records.
//
// A history is { past: [step...], present: design, future: [step...], open: group | null }, a
// step { design, label }. Every change of the design (a field's edit, a structural button, a
// load, Optimise, a move of the listening position) is one step; the keystrokes and slider
// events of one field, until the field reports its change as done, are one step too (`group`
// names the field, and the step stays open until `seal`). Undo and redo move along the list in
// order and never drop a design: a new change after an undo drops only the designs that were
// undone (as every editor does), and they are named in the label the page shows.
// Designs are never mutated in place by the page, so that a step can hold the object itself.

// The most steps kept: a design of four arrays of 30 boxes is some 20 kB, so 500 steps stay
// well under the page's memory (the oldest steps go first).
export const MAX_STEPS = 500;

export function newHistory(design) {
  return { past: [], present: design, future: [], open: null };
}

// The history after the design became `design` by the change `label`. group: the field whose
// keystrokes are gathered into one step (null: a step of its own).
export function record(h, design, label, group = null) {
  if (design === h.present) return h;
  if (group !== null && h.open === group && h.past.length) {
    // Another keystroke of the same field: the open step already holds the design before it.
    return { ...h, present: design, future: [] };
  }
  const past = [...h.past, { design: h.present, label }];
  return { past: past.slice(Math.max(0, past.length - MAX_STEPS)), present: design, future: [], open: group };
}

// Ends the open step: the next change, of any field, is a step of its own.
export function seal(h) {
  return h.open === null ? h : { ...h, open: null };
}

export const canUndo = (h) => h.past.length > 0;
export const canRedo = (h) => h.future.length > 0;

// The label of the change that undo would take back, or redo bring back (null: none).
export const undoLabel = (h) => (h.past.length ? h.past[h.past.length - 1].label : null);
export const redoLabel = (h) => (h.future.length ? h.future[h.future.length - 1].label : null);

export function undo(h) {
  if (!h.past.length) return h;
  const step = h.past[h.past.length - 1];
  return { past: h.past.slice(0, -1), present: step.design, future: [...h.future, { design: h.present, label: step.label }],
    open: null };
}

export function redo(h) {
  if (!h.future.length) return h;
  const step = h.future[h.future.length - 1];
  return { past: [...h.past, { design: h.present, label: step.label }], present: step.design, future: h.future.slice(0, -1),
    open: null };
}
