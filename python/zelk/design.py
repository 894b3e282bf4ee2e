"""Design files: the TOML description of a unit, the air, up to four arrays, a venue and bands.

The format is documented in docs/file-format.md and shared with the browser page. Reading checks
every key; a wrong file raises `DesignError` naming the key (array[2].box[5].face) and what was
expected, before anything is computed or written.
"""

from __future__ import annotations

import dataclasses
import math
import pathlib
import tomllib
from typing import Any

import numpy as np

from .binding import FEET_SPEED, POINT_SLOTS, REGISTERS
from .bands import Bands, band_list, octave_bands, third_octave_bands
from .engine import Engine, speed_of_sound
from .model import Box, LineArray
from .receivers import AudienceLine, Grid, above_lines

DEFAULT_BANDS = {"kind": "octave", "centres": [125, 250, 500, 1000, 2000, 4000, 8000], "per_band": 5}
#: The EQ curve's frequencies are meaningful up to 2049 of them (the library's bins).
MAX_EQ_POINTS = 2049


class DesignError(ValueError):
    """A design file that cannot be used: `key` is where, `expected` what it should hold."""

    def __init__(self, key: str, expected: str, got: Any = dataclasses.MISSING):
        self.key = key
        self.expected = expected
        self.got = got
        message = f"{key}: expected {expected}"
        if got is not dataclasses.MISSING:
            message += f", got {_show(got)}"
        super().__init__(message)


def _show(value: Any) -> str:
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, str):
        return '"' + value + '"'
    if isinstance(value, dict):
        return "a table"
    if isinstance(value, list):
        return "a list" if len(repr(value)) > 40 else repr(value)
    return repr(value)


@dataclasses.dataclass
class EqSettings:
    position: tuple[float, float]
    smooth: int
    points: int


@dataclasses.dataclass
class Design:
    """A checked design, ready to compute."""

    unit: str
    speed: float
    arrays: list[LineArray]
    grid: Grid | None
    audience: list[AudienceLine]
    bands: Bands
    eq: EqSettings
    source: str = ""

    def engine(self, threads: int | None = None) -> Engine:
        """An engine with the design's unit, speed of sound and arrays."""
        engine = Engine(self.unit, speed_of_sound=self.speed, threads=threads)
        for array in self.arrays:
            engine.add(array)
        return engine


# --- checks ---------------------------------------------------------------------------------

def _table(value: Any, key: str) -> dict:
    if not isinstance(value, dict):
        raise DesignError(key, "a table", value)
    return value


def _known(table: dict, key: str, allowed: tuple[str, ...]) -> None:
    for name in table:
        if name not in allowed:
            where = f"{key}.{name}" if key else name
            raise DesignError(where, "no such key; the keys here are " + ", ".join(allowed))


def _number(value: Any, key: str, *, above: float | None = None, at_least: float | None = None,
            below: float | None = None, what: str = "a number") -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value):
        raise DesignError(key, what, value)
    if above is not None and not value > above:
        raise DesignError(key, f"{what} above {above:g}", value)
    if at_least is not None and not value >= at_least:
        raise DesignError(key, f"{what} of at least {at_least:g}", value)
    if below is not None and not value < below:
        raise DesignError(key, f"{what} below {below:g}", value)
    return float(value)


def _integer(value: Any, key: str, *, at_least: int, at_most: int | None = None) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise DesignError(key, "a whole number", value)
    if value < at_least or (at_most is not None and value > at_most):
        span = f"from {at_least} to {at_most}" if at_most is not None else f"of at least {at_least}"
        raise DesignError(key, f"a whole number {span}", value)
    return value


def _text(value: Any, key: str) -> str:
    if not isinstance(value, str):
        raise DesignError(key, "a string", value)
    return value


def _pair(value: Any, key: str) -> tuple[float, float]:
    if not isinstance(value, list) or len(value) != 2:
        raise DesignError(key, "a pair [a, b] of numbers", value)
    return (_number(value[0], f"{key}[1]"), _number(value[1], f"{key}[2]"))


def _list_of_tables(value: Any, key: str) -> list[dict]:
    if not isinstance(value, list) or not all(isinstance(v, dict) for v in value):
        raise DesignError(key, f"an array of tables ([[{key}]])", value)
    return value


# --- reading --------------------------------------------------------------------------------

def load(path: str | pathlib.Path) -> Design:
    """Reads and checks a design file. Raises DesignError (also for TOML syntax) or OSError."""
    text = pathlib.Path(path).read_bytes()
    try:
        data = tomllib.loads(text.decode("utf-8"))
    except UnicodeDecodeError as err:
        raise DesignError("(file)", "UTF-8 text") from err
    except tomllib.TOMLDecodeError as err:
        raise DesignError("(syntax)", f"valid TOML ({err})") from err
    design = parse(data)
    design.source = str(path)
    return design


def parse(data: dict) -> Design:
    """Checks a design given as the dictionary tomllib makes of the file."""
    _known(data, "", ("unit", "speed_of_sound", "temperature_c", "array", "venue", "bands", "eq", "optimise"))
    unit = _text(data.get("unit", "m"), "unit")
    if unit not in ("m", "ft"):
        raise DesignError("unit", '"m" or "ft"', unit)
    if "speed_of_sound" in data and "temperature_c" in data:
        raise DesignError("temperature_c", "either speed_of_sound or temperature_c, not both")
    speed_given = temperature = None
    if "speed_of_sound" in data:
        speed_given = _number(data["speed_of_sound"], "speed_of_sound", above=0,
                              what=f"a speed in {unit} per second")
    if "temperature_c" in data:
        temperature = _number(data["temperature_c"], "temperature_c", above=-273.15,
                              what="a temperature in degrees Celsius")
    speed = speed_of_sound(unit, speed=speed_given, temperature_c=temperature)

    arrays = _arrays(data.get("array", dataclasses.MISSING), speed)
    grid, audience = _venue(data.get("venue", {}))
    bands = _bands(data.get("bands", DEFAULT_BANDS))
    eq = _eq(data.get("eq", {}), grid)
    return Design(unit, speed, arrays, grid, audience, bands, eq)


def _arrays(value: Any, speed: float) -> list[LineArray]:
    if value is dataclasses.MISSING:
        raise DesignError("array", "at least one [[array]] with its [[array.box]] entries")
    tables = _list_of_tables(value, "array")
    if not 1 <= len(tables) <= REGISTERS:
        raise DesignError("array", f"one to {REGISTERS} arrays", f"{len(tables)} arrays")
    # A box yields int(face / spacing + 1) points, 0.0125 ft apart at most; a register holds 4000.
    max_spacing = speed / FEET_SPEED * 50.0 / 4000.0
    arrays = []
    for i, table in enumerate(tables, start=1):
        key = f"array[{i}]"
        _known(table, key, ("name", "x", "y", "tilt", "box"))
        if "box" not in table:
            raise DesignError(f"{key}.box", "at least one [[array.box]]")
        box_tables = _list_of_tables(table["box"], f"{key}.box")
        if not box_tables:
            raise DesignError(f"{key}.box", "at least one [[array.box]]")
        boxes = []
        for k, b in enumerate(box_tables, start=1):
            bkey = f"{key}.box[{k}]"
            _known(b, bkey, ("face", "splay", "arc", "delay_ms", "gain_db", "on"))
            if "face" not in b:
                raise DesignError(f"{bkey}.face", "a face length")
            on = b.get("on", True)
            if not isinstance(on, bool):
                raise DesignError(f"{bkey}.on", "true or false", on)
            boxes.append(Box(
                face=_number(b["face"], f"{bkey}.face", above=0, what="a face length"),
                splay=_number(b.get("splay", 0.0), f"{bkey}.splay", what="an angle in degrees"),
                arc=_number(b.get("arc", 0.0), f"{bkey}.arc", at_least=0, below=180, what="an angle in degrees"),
                delay_ms=_number(b.get("delay_ms", 0.0), f"{bkey}.delay_ms", what="a delay in milliseconds"),
                gain_db=_number(b.get("gain_db", 0.0), f"{bkey}.gain_db", what="a gain in dB"),
                on=on))
        n_points = sum(int(b.face / max_spacing + 1.0) for b in boxes)
        if n_points > POINT_SLOTS:
            total = sum(b.face for b in boxes)
            raise DesignError(f"{key}.box", f"faces of about {POINT_SLOTS * max_spacing:.4g} in total at most "
                              f"({POINT_SLOTS} source points)", f"{total:g} ({n_points} points)")
        arrays.append(LineArray(
            boxes, x=_number(table.get("x", 0.0), f"{key}.x"), y=_number(table.get("y", 0.0), f"{key}.y"),
            tilt=_number(table.get("tilt", 0.0), f"{key}.tilt", what="an angle in degrees"),
            name=_text(table.get("name", f"Array {i}"), f"{key}.name")))
    return arrays


def _venue(value: Any) -> tuple[Grid | None, list[AudienceLine]]:
    venue = _table(value, "venue")
    _known(venue, "venue", ("grid", "audience"))
    grid_table = None
    step = 0.25
    if "grid" in venue:
        grid_table = _table(venue["grid"], "venue.grid")
        _known(grid_table, "venue.grid", ("x", "y", "step", "blank_below_audience"))
        for name in ("x", "y", "step"):
            if name not in grid_table:
                raise DesignError(f"venue.grid.{name}", "a value ([min, max] for x and y, a length for step)")
        step = _number(grid_table["step"], "venue.grid.step", above=0, what="a length")
    lines = []
    for i, table in enumerate(_list_of_tables(venue.get("audience", []), "venue.audience"), start=1):
        key = f"venue.audience[{i}]"
        _known(table, key, ("name", "points", "step", "height"))
        points = table.get("points")
        if not isinstance(points, list) or len(points) < 2:
            raise DesignError(f"{key}.points", "two [x, y] points or more",
                              points if "points" in table else dataclasses.MISSING)
        lines.append(AudienceLine(
            [_pair(p, f"{key}.points[{k}]") for k, p in enumerate(points, start=1)],
            step=_number(table.get("step", step), f"{key}.step", above=0, what="a length"),
            height=_number(table.get("height", 0.0), f"{key}.height", what="a length"),
            name=_text(table.get("name", f"Line {i}"), f"{key}.name")))
    grid = None
    if grid_table is not None:
        x = _pair(grid_table["x"], "venue.grid.x")
        y = _pair(grid_table["y"], "venue.grid.y")
        for name, (lo, hi) in (("x", x), ("y", y)):
            if not hi >= lo:
                raise DesignError(f"venue.grid.{name}", "[min, max] with min <= max", [lo, hi])
        blank = grid_table.get("blank_below_audience", False)
        if not isinstance(blank, bool):
            raise DesignError("venue.grid.blank_below_audience", "true or false", blank)
        if blank and not lines:
            raise DesignError("venue.grid.blank_below_audience", "[[venue.audience]] lines to blank below")
        grid = Grid(x, y, step, inside=above_lines(lines) if blank else None)
    return grid, lines


def _bands(value: Any) -> Bands:
    bands = _table(value, "bands")
    kind = bands.get("kind", dataclasses.MISSING)
    if kind not in ("octave", "third-octave", "list"):
        raise DesignError("bands.kind", '"octave", "third-octave" or "list"', kind)
    if kind == "list":
        _known(bands, "bands", ("kind", "frequencies"))
        lists = bands.get("frequencies")
        if not isinstance(lists, list) or not lists or not all(isinstance(b, list) and b for b in lists):
            raise DesignError("bands.frequencies", "one non-empty list of frequencies per band",
                              lists if "frequencies" in bands else dataclasses.MISSING)
        n = len(lists[0])
        for j, band in enumerate(lists, start=1):
            if len(band) != n:
                raise DesignError(f"bands.frequencies[{j}]", f"{n} frequencies, as in the first band", band)
            for k, f in enumerate(band, start=1):
                _number(f, f"bands.frequencies[{j}][{k}]", at_least=0, what="a frequency in Hz")
        return band_list(lists)
    _known(bands, "bands", ("kind", "centres", "per_band"))
    centres = bands.get("centres")
    if not isinstance(centres, list) or not centres:
        raise DesignError("bands.centres", "a list of band centres in Hz",
                          centres if "centres" in bands else dataclasses.MISSING)
    values = [_number(c, f"bands.centres[{j}]", above=0, what="a frequency in Hz")
              for j, c in enumerate(centres, start=1)]
    per_band = _integer(bands.get("per_band", 1), "bands.per_band", at_least=1)
    return (octave_bands if kind == "octave" else third_octave_bands)(values, per_band)


def _eq(value: Any, grid: Grid | None) -> EqSettings:
    eq = _table(value, "eq")
    _known(eq, "eq", ("position", "smooth", "points"))
    if "position" in eq:
        position = _pair(eq["position"], "eq.position")
    elif grid is not None:
        position = ((grid.x[0] + grid.x[1]) / 2, (grid.y[0] + grid.y[1]) / 2)
    else:
        position = (10.0, 1.2)
    return EqSettings(position,
                      _integer(eq.get("smooth", 3), "eq.smooth", at_least=0),
                      _integer(eq.get("points", 200), "eq.points", at_least=2, at_most=MAX_EQ_POINTS))


def band_file_label(label: str) -> str:
    """A band caption as a file name part: '1 kHz' -> '1kHz', '900 Hz–1.1 kHz' -> '900Hz-1.1kHz'."""
    return label.replace(" ", "").replace("–", "-")


def grid_columns(grid: Grid, levels: np.ndarray) -> np.ndarray:
    """Rows x, y, level per band of the grid, x fastest (blank receivers: NaN)."""
    gx, gy = np.meshgrid(grid.xs, grid.ys)
    return np.column_stack([gx.ravel(), gy.ravel(), levels.reshape(-1, levels.shape[-1])])
