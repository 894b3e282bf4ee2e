"""Prints, as JSON, what the command-line tool passes to the library for a design file: the box
records of each array, the grid's receivers, the band table and the EQ frequencies, the binary
arrays as base64. The browser tests compare the page's own calls with these.

Usage: /usr/bin/python3 web/tests/python_scene.py DESIGN.toml
"""

import base64
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

import numpy as np  # noqa: E402

from zelk import bands as bands_mod  # noqa: E402
from zelk import design as design_mod  # noqa: E402


def b64(array: np.ndarray) -> str:
    return base64.b64encode(np.ascontiguousarray(array).tobytes()).decode("ascii")


def main() -> None:
    design = design_mod.load(sys.argv[1])
    out = {
        "unit": design.unit,
        "speed": design.speed,
        "arrays": [{"x": a.x, "y": a.y, "records": b64(a.records())} for a in design.arrays],
        # (B, F) with the frequency index fastest in memory: the transpose is the library's layout.
        "freqs": b64(design.bands.freqs.T.astype(np.float64)),
        "nBands": len(design.bands),
        "nFreqs": design.bands.per_band,
        "labels": list(design.bands.labels),
        "eqFreqs": b64(bands_mod.eq_frequencies(design.eq.points)),
        "eqPosition": list(design.eq.position),
        "lines": [b64(line.positions()) for line in design.audience],
        "surfaces": [b64(surface.positions()) for surface in design.surfaces],
    }
    if design.grid is not None:
        out["recv"] = b64(design.grid.positions().astype(np.float32))
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
