"""The physical model beyond free-field omnidirectional points: the air's absorption, a
reflecting floor, the directivity of each array's boxes and calibrated box levels.

Everything is computed by the engine's extended map (ZELK_CONTOUR_SPL_MODEL); this module only
describes the options, reads measured polar files and fills the engine's parameter record.

A measured polar file (CSV, UTF-8) gives the level of a box against the angle from its axis:

    # comment lines start with '#'; blank lines are passed over
    angle_deg, 125, 250, 500, 1000      <- header: angle_deg, then band centres in Hz (rising)
    -180, -18, -20, -24, -30            <- one row per angle: the angle, then a level per centre, dB
    ...
    180, -18, -20, -24, -30

Angles rise from -180 to 180 degrees, each a whole number of hundredths of a degree; positive
angles lie above the axis of a box aimed horizontally (toward +y when the axis is +x). The
engine interpolates linearly in angle; a band takes the column of the centre nearest to its own
(by frequency ratio; halfway, the lower), a band's centre being the geometric mean of its
frequencies.
"""

from __future__ import annotations

import csv
import dataclasses
import math
import pathlib
from typing import Sequence

import numpy as np

from . import binding, rules
from .reference import SPL
from .rules import DesignError, Shown

#: Directivities by name (a polar file is given by its path or as a `Polar`).
DIRECTIVITIES = ("omni", "cardioid")
#: The metre in each length unit.
METRES_PER_UNIT = {"m": 1.0, "ft": 0.3048}
#: A polar file is read up to this many bytes.
MAX_POLAR_BYTES = 4 * 1024 * 1024


@dataclasses.dataclass
class Floor:
    """A flat floor at height y (length unit) with a pressure reflection factor from 0 to 1, one
    for every band or one per band. Every source point gets a coherent image in it; tiers and
    balconies do not reflect. A receiver below the floor reads -600 dB."""

    y: float = 0.0
    reflection: float | Sequence[float] = 1.0

    def check(self, key: str = "Floor") -> None:
        rules.check_fields(key, {"y": self.y, "reflection": _plain(self.reflection)}, "#/$defs/floor")


@dataclasses.dataclass
class Model:
    """Options of the model.

    air_absorption  the air's absorption on every path (ISO 9613-1), from temperature_c,
                    humidity (percent) and pressure_kpa
    floor           a reflecting `Floor`, or None
    solid_lines     polylines that sound does not pass (occlusion): each a sequence of at least
                    two (x, y) points, length unit; a path that crosses one is shadowed, and
                    diffracted over the line's ends (the barrier term of ISO 9613-2)
    """

    # The design file's defaults, from the schema (a file without temperature_c: the absorption's own).
    air_absorption: bool = rules.default("#/$defs/model/properties/air_absorption")
    temperature_c: float = float(rules.default("#/$defs/absorption_temperature_c"))
    humidity: float = float(rules.default("#/properties/humidity"))
    pressure_kpa: float = float(rules.default("#/properties/pressure_kpa"))
    floor: Floor | None = None
    solid_lines: Sequence = ()

    def check(self, key: str = "Model") -> None:
        rules.check_value(self.air_absorption, "#/$defs/model/properties/air_absorption", f"{key}.air_absorption")
        rules.check_value(self.temperature_c, "#/properties/temperature_c", f"{key}.temperature_c")
        rules.check_value(self.humidity, "#/properties/humidity", f"{key}.humidity")
        rules.check_value(self.pressure_kpa, "#/properties/pressure_kpa", f"{key}.pressure_kpa")
        for k, line in enumerate(self.solid_lines, start=1):
            # A solid line obeys the rule of a surface's points (two or more finite positions).
            rules.check_value(_listed(line), "#/$defs/surface/properties/points", f"{key}.solid_lines[{k}]")
        if self.floor is not None:
            if not isinstance(self.floor, Floor):
                raise DesignError(f"{key}.floor", "a zelk.Floor or None", Shown(f"a {type(self.floor).__name__}"))
            self.floor.check(f"{key}.floor")


@dataclasses.dataclass(frozen=True)
class Polar:
    """A measured vertical polar: levels (A, C) in dB at angles (A,) degrees, for band centres (C,) Hz."""

    angles: np.ndarray
    centres: np.ndarray
    levels: np.ndarray
    source: str = ""

    def for_bands(self, centres: Sequence[float]) -> np.ndarray:
        """(A, B) levels for bands of the given centres: each takes the column of its nearest centre."""
        return self.levels[:, nearest_centres(self.centres, centres)]


def nearest_centres(table: Sequence[float], centres: Sequence[float]) -> np.ndarray:
    """For each centre, the index of the nearest of `table` by frequency ratio (halfway: the lower)."""
    # By the ratio itself (max(t / c, c / t), the distance in log frequency without a logarithm,
    # whose last bit would depend on the CPU's NumPy loop).
    t = np.asarray(table, dtype=np.float64)
    out = []
    for c in np.asarray(centres, dtype=np.float64).reshape(-1):
        ratio = np.maximum(t / c, c / t)
        out.append(int(np.flatnonzero(ratio - 1.0 <= (ratio.min() - 1.0) * (1 + 1e-12))[0]))
    return np.array(out, dtype=np.int64)


def read_polar(path: str | pathlib.Path, key: str = "directivity") -> Polar:
    """Reads a polar file (format in the module's docstring). A fault raises DesignError naming
    `key`, the file and the line: "array[1].directivity: horn.csv line 7: expected ..."."""
    path = pathlib.Path(path)
    where = path.name
    try:
        raw = rules.read_regular_file(path, MAX_POLAR_BYTES)
    except OSError as err:
        raise DesignError(key, "a readable polar CSV file", Shown(f"{where} ({err.strerror})")) from None
    if len(raw) > MAX_POLAR_BYTES:
        raise DesignError(f"{key}: {where}", f"a polar file of at most {MAX_POLAR_BYTES} bytes",
                          Shown(f"more than {MAX_POLAR_BYTES} bytes"))
    try:
        text = raw.decode("utf-8-sig")
    except UnicodeDecodeError as err:
        raise DesignError(f"{key}: {where}", "UTF-8 text", Shown(f"the byte 0x{raw[err.start]:02X}")) from None

    rows = []
    for number, cells in enumerate(csv.reader(text.splitlines()), start=1):
        if not cells or all(not c.strip() for c in cells) or cells[0].lstrip().startswith("#"):
            continue
        rows.append((number, [c.strip() for c in cells]))
    if not rows:
        raise DesignError(f"{key}: {where}", "a header angle_deg, band centres, then rows of levels",
                          Shown("no line"))

    number, header = rows[0]
    at = f"{key}: {where} line {number}"
    if header[0] != "angle_deg":
        # Not quoted: a path may name any file the user can read, which is then no polar file.
        raise DesignError(at, "the header angle_deg, then band centres in Hz", Shown("another first line"))
    if len(header) < 2:
        raise DesignError(at, "at least one band centre after angle_deg", Shown("none"))
    centres = []
    for cell in header[1:]:
        value = _number(cell, at, "a band centre in Hz")
        if not (0 < value <= 50000) or (centres and value <= centres[-1]):
            raise DesignError(at, "band centres above 0 and at most 50000 Hz, rising", value)
        centres.append(value)

    angles, levels = [], []
    for number, cells in rows[1:]:
        at = f"{key}: {where} line {number}"
        if len(cells) != len(header):
            raise DesignError(at, f"{len(header)} numbers (an angle and {len(centres)} levels)",
                              Shown(f"{len(cells)} cells"))
        angle = _number(cells[0], at, "an angle in degrees")
        hundredths = (angle + 180.0) * 100.0
        if not (-180 <= angle <= 180) or abs(hundredths - round(hundredths)) > 1e-6:
            raise DesignError(at, "an angle from -180 to 180 degrees in hundredths of a degree", angle)
        if angles and angle <= angles[-1]:
            raise DesignError(at, f"an angle above the line before's {rules.show_number(angles[-1])}", angle)
        if not angles and angle != -180:
            raise DesignError(at, "the first angle -180", angle)
        row = []
        for cell in cells[1:]:
            value = _number(cell, at, "a level in dB")
            if not (-300 <= value <= 300):
                raise DesignError(at, "a level from -300 to 300 dB", value)
            row.append(value)
        angles.append(angle)
        levels.append(row)
    if not angles or angles[-1] != 180:
        last = rows[-1][0]
        raise DesignError(f"{key}: {where} line {last}", "rows of angles up to 180 degrees",
                          Shown("no row" if not angles else f"the last angle {rules.show_number(angles[-1])}"))
    return Polar(np.array(angles), np.array(centres), np.array(levels), str(path))


def _number(cell: str, at: str, what: str) -> float:
    try:
        value = float(cell)
    except ValueError:
        raise DesignError(at, what, cell) from None
    if not math.isfinite(value):
        raise DesignError(at, what, value)
    return value


def _plain(value):
    return np.asarray(value).tolist() if isinstance(value, np.ndarray) else list(value) \
        if isinstance(value, tuple) else value


def _listed(value):
    # Nested tuples and arrays as the lists a design file holds, for the rules.
    return np.asarray(value).tolist() if isinstance(value, np.ndarray) else \
        [_listed(v) for v in value] if isinstance(value, (list, tuple)) else value


def per_band(value, n_bands: int, key: str) -> np.ndarray:
    """A value for every band, or one per band: (n_bands,) float64. A list of another length is refused."""
    if isinstance(value, (list, tuple, np.ndarray)):
        values = np.asarray(value, dtype=np.float64).reshape(-1)
        fault = rules.per_band_fault(values, n_bands)
        if fault is not None:
            raise DesignError(key, *fault)
        return values
    return np.full(n_bands, float(value))


def calibration(arrays) -> tuple[bool, int, int]:
    """(every box calibrated, calibrated boxes, boxes) of the arrays."""
    boxes = [b for a in arrays for b in a.boxes]
    calibrated = sum(1 for b in boxes if b.sensitivity_db is not None)
    return bool(boxes) and calibrated == len(boxes), calibrated, len(boxes)


def uses_extended(model: Model | None, arrays) -> bool:
    """Whether a map needs the extended operation at all."""
    if model is not None and (model.air_absorption or model.floor is not None or len(model.solid_lines)):
        return True
    return calibration(arrays)[0] or any(a.directivity != "omni" for a in arrays)


def for_bands(model: Model | None, arrays, picks):
    """(model, arrays) with every per-band value (a box's sensitivity, the floor's reflection)
    taken at the band indices `picks` (in their order, a band as often as it is picked); single
    values stay."""
    def pick(value):
        return [value[j] for j in picks] if isinstance(value, (list, tuple, np.ndarray)) else value

    if model is not None and model.floor is not None:
        model = dataclasses.replace(model, floor=dataclasses.replace(model.floor, reflection=pick(model.floor.reflection)))
    arrays = [dataclasses.replace(a, boxes=[dataclasses.replace(b, sensitivity_db=pick(b.sensitivity_db))
                                            for b in a.boxes]) for a in arrays]
    return model, arrays


def eq_uses_model(model: Model | None, arrays) -> bool:
    """Whether the EQ curve is computed on the extended model: with air absorption, a floor, a
    directivity or calibrated boxes (the venue's solid lines alone leave it X_STACKEQ's curve)."""
    return uses_extended(None if model is None else dataclasses.replace(model, solid_lines=()), arrays)


def model_text(model: Model | None, arrays) -> str:
    """What a curve's model is, in words: "model: air absorption, cardioid, floor, occlusion"."""
    parts = []
    if model is not None and model.air_absorption:
        parts.append("air absorption")
    kinds = sorted({"polar" if isinstance(a.directivity, Polar) else a.directivity for a in arrays} - {"omni"})
    parts += kinds
    if calibration(arrays)[0]:
        parts.append("calibration")
    if model is not None and model.floor is not None:
        parts.append("floor")
    if model is not None and len(model.solid_lines):
        parts.append("occlusion")
    return "model: " + ", ".join(parts) if parts else "free-field omni points"


def record(model: Model | None, arrays, unit: str, bands) -> tuple[binding.ModelRecord, list]:
    """The engine's parameter record for arrays (in `unit`, registers 1, 2, ... in order) and bands."""
    return binding.model_record(**record_arguments(model, arrays, unit, bands))


def record_arguments(model: Model | None, arrays, unit: str, bands) -> dict:
    """The keyword arguments of `binding.model_record` for arrays and bands: plain values and NumPy
    arrays, so that the record can be built again in another process."""
    n_bands = len(bands)
    calibrated = calibration(arrays)[0]
    registers = []
    for i, array in enumerate(arrays, start=1):
        reg: dict = {"directivity": binding.OMNI}
        if array.directivity != "omni" or calibrated:
            # The axis of a box aimed a degrees down points -a degrees from +x (the engine's sum,
            # as its records hold it and as the page takes it).
            reg["axis_deg"] = binding.box_axes(array.tilt, [b.splay for b in array.boxes])
        if array.directivity == "cardioid":
            reg["directivity"] = binding.CARDIOID
        elif isinstance(array.directivity, Polar):
            reg["directivity"] = binding.POLAR
            reg["polar_angles"] = array.directivity.angles
            reg["polar_db"] = array.directivity.for_bands(bands.centres)
        if calibrated:
            reg["sensitivity_db"] = np.stack([per_band(b.sensitivity_db, n_bands, f"{array.name}.box[{k}].sensitivity_db")
                                              for k, b in enumerate(array.boxes, start=1)])
        registers.append(reg)
    options = {}
    if model is not None and model.air_absorption:
        options.update(air=binding.AIR_CONDITIONS, temperature_c=model.temperature_c, humidity=model.humidity,
                       pressure_kpa=model.pressure_kpa)
    if model is not None and model.floor is not None:
        options.update(floor_y=float(model.floor.y),
                       floor_reflection=per_band(model.floor.reflection, n_bands, "floor.reflection"))
    if model is not None and len(model.solid_lines):
        options.update(solid_lines=[np.asarray(line, dtype=np.float64) for line in model.solid_lines])
    return dict(metres_per_unit=METRES_PER_UNIT[unit], registers=registers, **options)
