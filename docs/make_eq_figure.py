"""Makes docs/eq-vs-map.png: the EQ curve beside the map's level difference at the same seat.

    ZELK_LIBRARY=build/libzelk.so /usr/bin/python3 docs/make_eq_figure.py

For the main array of examples/delay_arc_feet.toml at its EQ position, the EQ curve (unsmoothed)
and the SPL map's level at 981.4 Hz minus its level at each frequency, both from the engine, and
their difference; prints the largest difference below and above 2 kHz.
"""

from __future__ import annotations

import pathlib
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

import zelk  # noqa: E402
from zelk import design  # noqa: E402

#: The EQ curve's reference frequency: bin 67 of the 4096-sample arrival spectrum at 60 kHz.
REFERENCE_HZ = 67 * 60000.0 / 4096


def main() -> None:
    d = design.load(ROOT / "examples" / "delay_arc_feet.toml")
    array = d.arrays[0]
    engine = zelk.Engine(d.unit, speed_of_sound=d.speed)
    engine.add(array)
    freqs = zelk.eq_frequencies(400, 100.0, 20000.0)
    x, y = d.eq.position
    eq = engine.stack_eq(1, (x, y), freqs, smooth=0)
    # One frequency per band: the map's level at exactly those frequencies, at the same seat.
    bands = np.concatenate([[REFERENCE_HZ], freqs])[:, None]
    levels = engine.spl_map(np.array([[x, y]]), bands, progress=False)[0]
    from_map = levels[0] - levels[1:]
    diff = eq - from_map
    low, high = freqs <= 2000.0, freqs > 2000.0
    print(f"{array.name} at x = {x:g} ft, y = {y:g} ft: EQ curve minus the map's level difference, "
          f"largest |difference| up to 2 kHz {np.abs(diff[low]).max():.2f} dB, above 2 kHz "
          f"{np.abs(diff[high]).max():.2f} dB")

    fig = Figure(figsize=(10.0, 6.5), dpi=100, layout="constrained")
    top, bottom = fig.subplots(2, 1, sharex=True, height_ratios=[2, 1])
    top.semilogx(freqs, from_map, color="#1b7837", lw=1.6, label="map: level at 981.4 Hz minus level at f")
    top.semilogx(freqs, eq, color="black", lw=1.0, label="EQ curve (no smoothing)")
    top.set_ylabel("dB")
    top.legend(loc="lower left")
    top.grid(True, which="both", alpha=0.3)
    top.set_title(f"{array.name} of delay_arc_feet.toml at x = {x:g} ft, y = {y:g} ft")
    bottom.semilogx(freqs, diff, color="#c51b7d", lw=1.2)
    bottom.axvline(2000.0, color="grey", lw=0.8, ls="--")
    bottom.set_ylabel("EQ minus map / dB")
    bottom.set_xlabel("frequency / Hz")
    bottom.grid(True, which="both", alpha=0.3)
    bottom.set_xlim(freqs[0], freqs[-1])
    out = ROOT / "docs" / "eq-vs-map.png"
    fig.savefig(out)
    print(f"wrote {out.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
