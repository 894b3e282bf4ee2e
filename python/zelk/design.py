"""Design files: the TOML description of a unit, the air, up to four arrays, a venue and bands.

The format is documented in docs/file-format.md and shared with the browser page. Reading checks
every key; a wrong file raises `DesignError` naming the key (array[2].box[5].face) and what was
expected, before anything is computed or written.
"""

from __future__ import annotations

import dataclasses
import functools
import math
import pathlib
import re
import tomllib
from typing import Any, Sequence

import numpy as np

from . import acoustics, rules
from .acoustics import Floor, Model
from .bands import Bands, band_list, octave_bands, third_octave_bands
from .engine import Engine, speed_of_sound
from .model import Box, LineArray
from .reference import OUTPUTS
from .receivers import (SURFACE_OFFSET_M, AudienceLine, Grid, Plane, Surface, inside_venue, line_sample_count,
                        span_count)
from .rules import DesignError, Shown

#: A design file is read up to this many bytes: a design of four full arrays and 64 long
#: audience lines is a few MiB; anything longer is not a design (or is /dev/zero).
MAX_FILE_BYTES = 16 * 1024 * 1024
#: Tables and lists nest at most this deep: a design needs 6 levels (venue.audience[i].points[k][j]).
MAX_DEPTH = 32
#: The EQ curve's frequencies are meaningful up to 2049 of them (the library's bins).
MAX_EQ_POINTS = rules.limit("#/$defs/eq/properties/points", "maximum")
#: The step of audience lines when neither the line nor a grid gives one, the file's unit.
DEFAULT_LINE_STEP = float(rules.default("#/$defs/sample_step"))
#: The EQ position when neither [eq] nor a grid gives one, the file's unit.
DEFAULT_EQ_POSITION = tuple(float(v) for v in rules.default("#/$defs/eq_position"))


@dataclasses.dataclass
class EqSettings:
    position: tuple[float, float]
    smooth: int
    points: int


@dataclasses.dataclass
class Design:
    """A checked design, ready to compute. `bands` is made on first use (after the size check)."""

    unit: str
    speed: float
    arrays: list[LineArray]
    grid: Grid | None
    audience: list[AudienceLine]
    band_table: dict
    eq: EqSettings
    source: str = ""
    model: Model | None = None
    # The length of the design file's text (0: a design not read from a file); not a value of the design.
    text_bytes: int = dataclasses.field(default=0, compare=False)
    optimise: Any = None  # the checked [optimise] table: zelk.optimise.Settings, or None
    surfaces: list[Surface] = dataclasses.field(default_factory=list)
    planes: list[Plane] = dataclasses.field(default_factory=list)

    @functools.cached_property
    def bands(self) -> Bands:
        """The bands of the design (their frequency table is allocated here)."""
        table = self.band_table
        if table["kind"] == "list":
            return band_list(table["frequencies"])
        make = octave_bands if table["kind"] == "octave" else third_octave_bands
        return make(table["centres"], int(table.get("per_band", rules.default("#/$defs/bands/properties/per_band"))))

    def band_shape(self) -> tuple[int, int]:
        """(bands, frequencies per band) without making the frequency table."""
        table = self.band_table
        if table["kind"] == "list":
            return len(table["frequencies"]), len(table["frequencies"][0])
        return len(table["centres"]), int(table.get("per_band", rules.default("#/$defs/bands/properties/per_band")))

    def engine(self, threads: int | None = None) -> Engine:
        """An engine with the design's unit, speed of sound and arrays."""
        engine = Engine(self.unit, speed_of_sound=self.speed, threads=threads, model=self.model)
        for array in self.arrays:
            engine.add(array)
        return engine


def blank_grid_note(source, grid) -> str | None:
    """The warning line of a grid whose every receiver lies below the audience lines (its maps
    would be blank); None for a grid with a computed receiver, or no grid."""
    if grid is None or grid.mask().any():
        return None
    return (f"zelk: warning: {source}: venue.grid: every receiver lies below the audience lines "
            f"(blank_below_audience = true), so its maps are blank")


# --- reading --------------------------------------------------------------------------------

def placed_arrays(design: Design) -> list[str]:
    """The names of the arrays placed off the section: a z, an azimuth or a horizontal pattern
    other than their defaults."""
    return [a.name for a in design.arrays if a.z != 0 or a.azimuth != 0 or a.horizontal != "omni"]


def section_note(design: Design) -> str | None:
    """The line that says what a section shows of arrays placed in three dimensions, or None: the
    grid, the audience lines and the surfaces are the vertical section, where every array stands
    in that one plane; only the planes use z, azimuth and horizontal."""
    placed = placed_arrays(design)
    if placed and (design.grid is not None or design.audience or design.surfaces):
        return (f"zelk: note: the section (grid, audience lines, surfaces) maps every array in its one plane; "
                f"z, azimuth and horizontal ({', '.join(placed)}) count in the [[venue.plane]] areas only")
    return None


def read_text(path: str | pathlib.Path) -> str:
    """The text of a design file: at most MAX_FILE_BYTES of UTF-8. Raises DesignError, also for a
    file that cannot be read (missing, a directory, no permission)."""
    try:
        raw = rules.read_regular_file(path, MAX_FILE_BYTES)
    except OSError as err:
        raise DesignError("(file)", "a readable design file", Shown(_unreadable(err))) from None
    if len(raw) > MAX_FILE_BYTES:
        raise DesignError("(file)", f"a design file of at most {MAX_FILE_BYTES} bytes",
                          Shown(f"more than {MAX_FILE_BYTES} bytes"))
    try:
        return raw.decode("utf-8-sig")  # a byte-order mark, as editors on some systems write it, is no text
    except UnicodeDecodeError as err:
        raise DesignError("(file)", "UTF-8 text", Shown(f"the byte 0x{raw[err.start]:02X} at offset {err.start}")) \
            from None


def _unreadable(err: OSError) -> str:
    """Why a design file could not be read, in the words of the tool's messages."""
    if isinstance(err, rules.NotARegularFile):
        return err.kind
    if isinstance(err, FileNotFoundError):
        return "no such file"
    if isinstance(err, IsADirectoryError):
        return "a directory"
    if isinstance(err, PermissionError):
        return "a file without permission to read it"
    return f"a file that cannot be read ({err.strerror or type(err).__name__})"


def parse_toml(text: str) -> dict:
    """The TOML text as a dictionary, its nesting depth bounded."""
    try:
        data = tomllib.loads(text)
    except tomllib.TOMLDecodeError as err:
        where, cause = syntax_fault(text, str(err))
        raise DesignError(where, "valid TOML", Shown(cause)) from None
    except RecursionError:
        raise DesignError("(file)", f"tables and lists nested at most {MAX_DEPTH} deep",
                          Shown("deeper nesting")) from None
    check_depth(data)
    return data


def syntax_fault(text: str, message: str) -> tuple[str, str]:
    """(where, cause) of a TOML syntax error in the words the page uses too (schema/outputs.json's
    toml_syntax): "line 2, key a" and "a key or table defined twice". message: tomllib's, which
    names a line and column, or the end of the document (then the last line)."""
    rule = OUTPUTS["toml_syntax"]
    at = re.search(r"\(at line (\d+), column \d+\)$", message)
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    number = int(at[1]) if at else len(lines) - (1 if len(lines) > 1 and lines[-1] == "" else 0)
    key = re.match(rule["key_pattern"], lines[number - 1] if 0 < number <= len(lines) else "")
    where = f"line {number}" + (rule["key"].format(key=key[1]) if key else "")
    cause = next((c["cause"] for c in rule["causes"] if re.search(c["tomllib"], message)), rule["other"])
    return where, cause


def check_depth(data: Any) -> None:
    """Refuses tables and lists nested deeper than MAX_DEPTH (checked without recursion)."""
    stack = [(data, 0, "")]
    while stack:
        node, depth, key = stack.pop()
        if depth > MAX_DEPTH:
            raise DesignError(key or "(file)", f"tables and lists nested at most {MAX_DEPTH} deep",
                              Shown(f"more than {MAX_DEPTH} levels"))
        if isinstance(node, dict):
            stack.extend((v, depth + 1, f"{key}.{k}" if key else str(k)) for k, v in node.items())
        elif isinstance(node, list):
            stack.extend((v, depth + 1, f"{key}[{i}]") for i, v in enumerate(node, start=1))


def load(path: str | pathlib.Path) -> Design:
    """Reads and checks a design file.

    Parameters
    ----------
    path : str or Path
        The TOML file (docs/file-format.md), read up to MAX_FILE_BYTES.

    Returns
    -------
    Design
        The checked design.

    Raises
    ------
    DesignError
        A file that breaks a rule (also its size, encoding, nesting and TOML syntax), or one that
        cannot be read (missing, a directory, no permission).
    """
    text = read_text(path)
    design = parse(parse_toml(text), pathlib.Path(path).parent)
    design.source = str(path)
    design.text_bytes = len(text.encode("utf-8"))
    return design


def parse(data: dict, folder: str | pathlib.Path = ".") -> Design:
    """Checks a design given as the dictionary tomllib makes of the file, and builds it.

    Parameters
    ----------
    data : dict
        The design as tomllib reads it.

    Returns
    -------
    Design
        The checked design; raises DesignError for the first fault in the document's order.

    Notes
    -----

    The schema's rules (schema/design.schema.json) with its rules across values (spans with
    min <= max, bands of equal length, names unique and known, the point count of each array
    at the file's speed of sound), then lists per band as long as the bands and a polar file's
    own format (docs/file-format.md). Polar files are found relative to `folder` (the design
    file's).
    """
    check_depth(data)
    rules.check(data)
    unit = data.get("unit", rules.default("#/properties/unit"))
    speed = speed_of_sound(unit, speed=data.get("speed_of_sound"), temperature_c=data.get("temperature_c"))
    venue = data.get("venue", {})
    grid_table = venue.get("grid")
    line_step = grid_table["step"] if grid_table else DEFAULT_LINE_STEP

    arrays = [_array(table, i, unit, speed, pathlib.Path(folder)) for i, table in enumerate(data["array"], start=1)]
    lines = [AudienceLine(table["points"], step=table.get("step", line_step),
                          height=table.get("height", rules.default("#/$defs/audience/properties/height")),
                          name=table.get("name", rules.default_name("#/$defs/venue/properties/audience", i)),
                          weight=table.get("weight", rules.default("#/$defs/audience/properties/weight")))
             for i, table in enumerate(venue.get("audience", []), start=1)]
    # A surface's samples face the first array (the sound's side); 1 mm off it in the file's unit.
    toward = (float(arrays[0].x), float(arrays[0].y))
    offset = SURFACE_OFFSET_M / acoustics.METRES_PER_UNIT[unit]
    surfaces = [Surface(table["points"], step=table.get("step", line_step), name=table.get("name", rules.default_name("#/$defs/venue/properties/surface", i)),
                        toward=toward, offset=offset, decks=lines,
                        avoid=table.get("avoid", rules.default("#/$defs/surface/properties/avoid")))
                for i, table in enumerate(venue.get("surface", []), start=1)]
    plane_default = lambda name: rules.default(f"#/$defs/plane/properties/{name}")  # noqa: E731
    model = _model(data, lines, surfaces)
    # Outside the venue is not computed: below the floor, behind a surface's solid side (and in
    # the grid, below the lines when asked); a plane's samples by their x and y, the solids
    # running across the room.
    floor_y = None if model is None or model.floor is None else float(model.floor.y)
    in_venue = inside_venue(lines, surfaces, floor_y)
    planes = [Plane(table["corners"], step=table.get("step", line_step), name=table.get("name", rules.default_name("#/$defs/venue/properties/plane", i)),
                    height=table.get("height", plane_default("height")),
                    weight=table.get("weight", plane_default("weight")), key=f"venue.plane[{i}]", inside=in_venue)
              for i, table in enumerate(venue.get("plane", []), start=1)]
    grid = None
    if grid_table:
        blank = grid_table.get("blank_below_audience", rules.default("#/$defs/grid/properties/blank_below_audience"))
        grid = Grid(tuple(grid_table["x"]), tuple(grid_table["y"]), grid_table["step"],
                    inside=inside_venue(lines, surfaces, floor_y, blank))

    band_table = data.get("bands", rules.default("#/$defs/bands"))

    eq = data.get("eq", {})
    if "position" in eq:
        position = tuple(float(v) for v in eq["position"])
    elif grid is not None:
        position = ((grid.x[0] + grid.x[1]) / 2, (grid.y[0] + grid.y[1]) / 2)
    else:
        position = DEFAULT_EQ_POSITION
    settings = EqSettings(position, int(eq.get("smooth", rules.default("#/$defs/eq/properties/smooth"))),
                          int(eq.get("points", rules.default("#/$defs/eq/properties/points"))))
    design = Design(unit, speed, arrays, grid, lines, band_table, settings, model=model, surfaces=surfaces,
                    planes=planes)
    if "optimise" in data:  # its rules need the design's arrays and bands
        design.optimise = optimise_settings(design, data["optimise"], [t.get("channels") for t in data["array"]])
    return design


def _model(data: dict, lines=(), surfaces=()) -> Model | None:
    """The [model] table with the air's conditions and the venue's solid lines (every audience
    line, the top of a floor, a tier or a deck, and every surface) unless occlusion = false; None
    when it asks for nothing."""
    table = data.get("model", {})
    floor = table.get("floor")
    occlusion = table.get("occlusion", rules.default("#/$defs/model/properties/occlusion"))
    # Tuples of (x, y) tuples: a design compares and hashes as the values it holds.
    solid = tuple(tuple((float(x), float(y)) for x, y in item.points) for item in [*lines, *surfaces]) \
        if occlusion else ()
    model = Model(air_absorption=table.get("air_absorption", rules.default("#/$defs/model/properties/air_absorption")),
                  temperature_c=data.get("temperature_c", rules.default("#/$defs/absorption_temperature_c")),
                  humidity=data.get("humidity", rules.default("#/properties/humidity")),
                  pressure_kpa=data.get("pressure_kpa", rules.default("#/properties/pressure_kpa")),
                  floor=None if floor is None else Floor(
                      floor.get("y", rules.default("#/$defs/floor/properties/y")),
                      floor.get("reflection", rules.default("#/$defs/floor/properties/reflection"))),
                  solid_lines=solid)
    return model if model.air_absorption or model.floor is not None or solid else None


def _array(table: dict, i: int, unit: str, speed: float, folder: pathlib.Path) -> LineArray:
    key = f"array[{i}]"
    box_defaults = {name: rules.default(f"#/$defs/box/properties/{name}")
                    for name in ("splay", "arc", "delay_ms", "gain_db", "on")}
    boxes = [Box(**{**box_defaults, **b}) for b in table["box"]]
    array = LineArray(boxes, x=table.get("x", rules.default("#/$defs/array/properties/x")),
                      y=table.get("y", rules.default("#/$defs/array/properties/y")),
                      tilt=table.get("tilt", rules.default("#/$defs/array/properties/tilt")),
                      name=table.get("name", rules.default_name("#/properties/array", i)), unit=unit,
                      directivity=_directivity(table.get("directivity", rules.default("#/$defs/array/properties/directivity")), folder, f"{key}.directivity"),
                      z=table.get("z", rules.default("#/$defs/array/properties/z")),
                      azimuth=table.get("azimuth", rules.default("#/$defs/array/properties/azimuth")),
                      horizontal=_directivity(table.get("horizontal", rules.default("#/$defs/array/properties/horizontal")), folder, f"{key}.horizontal"))
    return array


def _directivity(value: str, folder: pathlib.Path, key: str):
    """omni, cardioid, or the polar file at a path relative to the design file's folder."""
    if value in acoustics.DIRECTIVITIES:
        return value
    return acoustics.read_polar(folder / value, key)


# --- sizes ----------------------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class MapSize:
    """What a map asks for, counted before anything is allocated: the grid's receivers, the
    samples of the audience lines and surfaces, the planes' samples, the bands and frequencies,
    and the length of the design file's text (its parsed tables are held through the run)."""

    grid: int
    lines: int
    planes: int
    bands: int
    freqs: int
    text_bytes: int = 0
    #: What the command holds besides one map's, bytes (`zelk optimise`: see optimise_size).
    held_bytes: int = 0

    @property
    def receivers(self) -> int:
        """Every receiver of the map: the grid's, the lines' and surfaces' samples, the planes'."""
        return self.grid + self.lines + self.planes

    @property
    def evaluations(self) -> int:
        """Receivers x bands x frequencies: what the engine evaluates for every source point."""
        return self.receivers * self.bands * self.freqs

    def _run_bytes(self, grid_bytes: int) -> int:
        # Whatever the map: the interpreter with its packages, the parsed design, the frequency
        # table, the lines' and the planes' samples with everything made of them.
        return (BASELINE_BYTES + self.held_bytes + BYTES_PER_TEXT_BYTE * self.text_bytes + 8 * self.bands * self.freqs
                + grid_bytes
                + self.lines * (BYTES_PER_LINE_SAMPLE + BYTES_PER_LINE_LEVEL * self.bands)
                + self.planes * (BYTES_PER_PLANE_SAMPLE + BYTES_PER_PLANE_LEVEL * self.bands))

    @property
    def bytes(self) -> int:
        """The peak memory of the run, bytes, with every file written by the tool's own process
        (the fewest processes; more writers run at once only where the limit leaves room for
        them, see writer_processes)."""
        return self._run_bytes(self.grid * (BYTES_PER_RECEIVER + BYTES_PER_LEVEL * self.bands))

    @property
    def writer_bytes(self) -> int:
        """What one more process writing the run's files holds of its own: the interpreter's
        pages it touches, a picture's buffers and its cells' colours (the grid's, or the planes'
        plan views), a table's block of rows."""
        return BYTES_PER_WRITER + BYTES_PER_PICTURE_CELL * max(self.grid, self.planes)

    @property
    def bytes_on_disk(self) -> int:
        """The same when the grid's levels are written to a file as they come (zelk.distributed):
        the grid's positions, and one band's levels at a time for a picture."""
        return self._run_bytes(self.grid * (BYTES_PER_RECEIVER + BYTES_PER_LEVEL))


# What a map run holds, in bytes, measured as the peak resident memory (RSS) of `zelk map` runs
# dominated by each part (tests/python/test_memory.py measures it against --max-memory; the
# figures are in docs/file-format.md), with some 20 % to spare.
#: The interpreter with NumPy, matplotlib and the engine's library loaded (64 MiB measured), a
#: picture's buffers at the largest pixel size the figures have (1000 x 970 RGBA, the renderer's
#: and the PNG encoder's copies), and the allocator's slack.
BASELINE_BYTES = 104 * 2 ** 20
#: Per byte of the design file: tomllib's tables and the checked design made of them (8.4 measured).
BYTES_PER_TEXT_BYTE = 16
#: Per grid receiver besides its levels: float64 and float32 positions, the meshes they are made
#: from, the mask, the table's x and y columns, the picture's resampled cells (93 measured).
BYTES_PER_RECEIVER = 128
#: Per grid receiver and band: the float64 level, its chunk's copy, the table's column, the
#: broadband sums' share, levels.npz's copy (38 measured).
BYTES_PER_LEVEL = 48
#: Per sample of an audience line or surface: its distance, position and float32 copy, the name
#: column of the table, the curves of its picture (157 measured).
BYTES_PER_LINE_SAMPLE = 200
#: Per sample and band of a line (37 measured).
BYTES_PER_LINE_LEVEL = 48
#: Per plane sample: its x, y, z and float32 copy, the table's columns, the plan view's cells (68
#: measured).
BYTES_PER_PLANE_SAMPLE = 112
#: Per plane sample and band (51 measured).
BYTES_PER_PLANE_LEVEL = 64
#: What one more process writing files at once holds of its own: the pages of the interpreter
#: it touches (reference counts copy them), a picture's buffers and a table's block of rows
#: (some 36 MiB measured a process for the pictures of 64 audience lines).
BYTES_PER_WRITER = 64 * 2 ** 20
#: Per cell of a map picture: the band's levels copied, masked, normalised and coloured.
BYTES_PER_PICTURE_CELL = 32
#: What `zelk optimise` holds besides the map of its design: the optimiser's modules and its
#: search's records, the coverage tables, the second design and its levels, the pictures of two
#: stages and their difference (19 MiB measured above `zelk map`'s peak, for a grid of 8,909 and of
#: 218,541 receivers alike: the levels before, after and their difference take less than the grid
#: table and levels.npz that a map writes).
OPTIMISE_BYTES = 32 * 2 ** 20
#: Default limits of one map (flags --max-evaluations and --max-memory raise them).
DEFAULT_MAX_EVALUATIONS = 1_000_000_000
DEFAULT_MAX_MEMORY_MIB = 2048


def map_size(design: Design, grid: Grid | None) -> MapSize:
    """The receivers (grid, audience and surface samples, plane samples), bands and frequencies of
    a map, counted."""
    cells = 0 if grid is None else span_count(*grid.x, grid.step) * span_count(*grid.y, grid.step)
    lines = sum(line_sample_count(line) for line in [*design.audience, *design.surfaces])
    planes = sum(plane.sample_count() for plane in design.planes)
    return MapSize(cells, lines, planes, *design.band_shape(), text_bytes=design.text_bytes)


def optimise_size(design: Design) -> MapSize:
    """What `zelk optimise` of a design asks for: its map's receivers (the maps before and after,
    and every design of the search, are of that size), with what the search holds besides."""
    return dataclasses.replace(map_size(design, design.grid), held_bytes=OPTIMISE_BYTES)


def writer_processes(size: MapSize, max_memory_mib: int, on_disk: bool = False) -> int:
    """How many processes may write a run's files at once within --max-memory: 1 (the tool's own
    process, which size.bytes counts) when the limit leaves no room for two writers beside the
    run, else as many as fit, up to one per hardware thread."""
    import os

    spare = max_memory_mib * 2 ** 20 - (size.bytes_on_disk if on_disk else size.bytes)
    fit = spare // size.writer_bytes
    return 1 if fit < 2 else min(os.cpu_count() or 1, fit)


def check_map_size(size: MapSize, max_evaluations: int, max_memory_mib: int, on_disk: bool = False) -> None:
    """Refuses a map past the limits, with its numbers, before anything is allocated (on_disk:
    the memory of a run that writes the grid's levels to a file)."""
    counts = f"{_count(size.receivers)} receivers x {size.bands} bands x {size.freqs} frequencies"
    # Whole MiB, rounded up, in integers: the counts of a step of 1e-300 pass any float64.
    mib = -(-(size.bytes_on_disk if on_disk else size.bytes) // 2 ** 20)
    if mib > max_memory_mib:
        raise DesignError("map", f"at most {max_memory_mib} MiB of memory (raise the limit with --max-memory)",
                          Shown(f"about {_count(mib)} MiB for {counts}"))
    if size.evaluations > max_evaluations:
        raise DesignError("map", f"at most {max_evaluations} evaluations (raise the limit with --max-evaluations)",
                          Shown(f"{counts} = {_count(size.evaluations)}"))


def _count(n: int) -> str:
    """A count as a message shows it: all its digits up to 16 of them, beyond that 3 significant
    digits and the power of ten (a grid step of 1e-300 makes a count of 600 digits)."""
    digits = str(n)
    return digits if len(digits) <= 16 else f"{digits[0]}.{digits[1:3]}e+{len(digits) - 1}"


def band_file_label(label: str) -> str:
    """A band caption as a file name part: '1 kHz' -> '1kHz', '900 Hz–1.1 kHz' -> '900Hz-1.1kHz'."""
    return label.replace(" ", "").replace("–", "-")


def grid_columns(grid: Grid, levels: np.ndarray) -> np.ndarray:
    """Rows x, y, level per band of the grid, x fastest (blank receivers: NaN)."""
    gx, gy = np.meshgrid(grid.xs, grid.ys)
    return np.column_stack([gx.ravel(), gy.ravel(), levels.reshape(-1, levels.shape[-1])])


# --- the [optimise] table ----------------------------------------------------------------------

@dataclasses.dataclass(frozen=True)
class Settings:
    """The checked [optimise] table.

    arrays  indices (0-based) of the arrays whose angles are chosen
    splays  the rigging's allowed splay angles, degrees
    tilt    (lowest, highest) allowed tilt in degrees, or None to keep each array's tilt
    slope   target dB per doubling of distance
    bands   indices (0-based) of the design's bands that count
    gain    (lowest, highest, step) of every box's gain in dB on the arrays above, or None to keep
            the boxes' gains (shading)
    delay   (lowest, highest, step) of every box's delay in milliseconds, or None to keep the
            boxes' delays (steering)
    monotone            the splays of boxes 2 ... n do not decrease from top to bottom
    max_level_loss_db   the audience's mean level may fall this far below the reference for free
    tonal_weight        the weight of the spread of the bands' differences over the seats
    avoid_margin_db     a surface's level counts from this far below the audience's mean
    channels            per array, the box counts of its amplifier channels (top to bottom), or
                        None for a channel per box
    """

    arrays: tuple[int, ...]
    splays: tuple[float, ...]
    tilt: tuple[float, float] | None
    slope: float
    bands: tuple[int, ...]
    gain: tuple[float, float, float] | None = None
    delay: tuple[float, float, float] | None = None
    monotone: bool = True
    max_level_loss_db: float = 3.0
    tonal_weight: float = 0.5
    avoid_margin_db: float = 6.0
    channels: tuple[tuple[int, ...] | None, ...] | None = None


def _optimise_default(key: str):
    return rules.default(f"#/$defs/optimise/properties/{key}")


def optimise_settings(design: Design, table: Any, channels: Sequence[Any] | None = None) -> Settings:
    """The design's [optimise] table as settings, with each array's `channels` (None where it has
    none). The schema has checked it, its rules across values included (a tilt range with lowest
    <= highest, array and band names that the file has), so every name it holds is found; the
    channels of an array must sum to its box count (checked here: DesignError)."""
    names = [a.name for a in design.arrays]
    arrays = tuple(sorted({names.index(name) for name in table["arrays"]})) if "arrays" in table \
        else tuple(range(len(names)))
    tilt = tuple(float(v) for v in table["tilt"]) if "tilt" in table else None
    labels = list(design.bands.labels)
    bands = tuple(sorted({labels.index(label) for label in table["bands"]})) if "bands" in table \
        else tuple(range(len(labels)))
    slope = float(table.get("slope", rules.default("#/$defs/optimise/properties/slope")))
    # A range needs its step and a step its range (the schema's rule), so either both are here.
    gain = (*map(float, table["gain_db"]), float(table["gain_step_db"])) if "gain_db" in table else None
    delay = (*map(float, table["delay_ms"]), float(table["delay_step_ms"])) if "delay_ms" in table else None
    blocks = None
    if channels is not None and any(c is not None for c in channels):
        for i, (array, counts) in enumerate(zip(design.arrays, channels)):
            if counts is not None and sum(counts) != len(array.boxes):
                raise DesignError(f"array[{i}].channels",
                                  f"box counts that sum to the array's {len(array.boxes)} boxes "
                                  f"(these sum to {sum(counts)})")
        blocks = tuple(None if c is None else tuple(int(n) for n in c) for c in channels)
    return Settings(arrays, tuple(float(s) for s in table["splays"]), tilt, slope, bands, gain, delay,
                    monotone=bool(table.get("monotone", _optimise_default("monotone"))),
                    max_level_loss_db=float(table.get("max_level_loss_db", _optimise_default("max_level_loss_db"))),
                    tonal_weight=float(table.get("tonal_weight", _optimise_default("tonal_weight"))),
                    avoid_margin_db=float(table.get("avoid_margin_db", _optimise_default("avoid_margin_db"))),
                    channels=blocks)
