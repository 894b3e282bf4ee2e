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

#: The version of the tool (the page names the same one: schema/outputs.json's, which a test keeps
#: equal to it); a literal, so that the package's build reads it without importing the package.
__version__ = "1.1"

from . import binding, rules
from .acoustics import SPL, Floor, Model, Polar, read_polar
from .binding import ZelkError, ZelkWarning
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
