"""ZELK from Python: the sound field of loudspeaker line arrays through libzelk.so.

    import zelk
    main = zelk.LineArray([zelk.Box(0.35, splay=s) for s in (0, 1, 2, 3)], x=0.0, y=10.0, tilt=2.0)
    engine = zelk.Engine("m", temperature_c=20.0)
    engine.add(main)
    grid = zelk.Grid(x=(1.0, 30.0), y=(0.0, 12.0), step=0.25)
    levels = engine.spl_map(grid, zelk.octave_bands([250, 1000, 4000]))   # (ny, nx, 3) dB

The C operations themselves are in `zelk.binding` (X_SPARRAY as zelk.binding.sparray and so on);
the rules every value is checked by, in `zelk.rules` (a value outside them raises `DesignError`).
"""

import sys as _sys

if _sys.argv[:1] == ["-m"] or _sys.argv[0].rsplit("/", 1)[-1] == "zelk":
    # The tool starts (python3 -m zelk, or the zelk command): its signal handling before the rest
    # of the package loads.
    from . import startup

    startup.hold()

from .version import __version__

from . import binding, rules
from .acoustics import SPL, Floor, Model, Polar, read_polar
from .errors import ZelkError, ZelkWarning
from .bands import Bands, band_list, eq_frequencies, octave_bands, third_octave_bands
from .engine import Engine, speed_of_sound
from .model import BOX_RECORD, Box, LineArray
from .receivers import AudienceLine, Grid, Plane, above_lines
from .reference import RELATIVE, LevelReference
from .rules import DesignError

__all__ = [
    "AudienceLine", "BOX_RECORD", "Bands", "Box", "DesignError", "Engine", "Floor", "Grid", "LevelReference",
    "LineArray", "Model", "Plane", "Polar", "RELATIVE", "SPL", "read_polar",
    "ZelkError", "ZelkWarning",
    "above_lines", "band_list", "binding", "eq_frequencies", "octave_bands", "rules", "speed_of_sound",
    "third_octave_bands",
]
