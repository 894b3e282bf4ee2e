// The design's rules as the page applies them to a whole design: the one check that the loader,
// every field and Save go through. Returns null for a valid design, else { path, message } with
// the message as the command-line tool words it.
import { DesignError, normaliseDesign } from './design.js';

export function checkDesign(design) {
  try {
    normaliseDesign(design);
    return null;
  } catch (e) {
    if (e instanceof DesignError) return { path: e.path ?? null, message: e.message };
    throw e;
  }
}
