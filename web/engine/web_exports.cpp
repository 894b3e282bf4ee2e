// What the page needs from the module beyond the library's exports: nothing today. The page once
// took the C library's pow and hypot from here for its conversion of a design into library calls;
// the engine's own exports (ZELK_BAND_FREQUENCIES, ZELK_BOX_RECORDS, ZELK_LINE_SAMPLES, ...) now
// give those numbers, the same bits as the command-line tool's. The file stays the link's one
// source of the module's own, beside the engine's archive.
