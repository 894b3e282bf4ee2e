"""Loudspeaker boxes and line arrays, and their packing into the host's box records.

Geometry: a vertical section, x the horizontal distance toward the audience, y the height, both
in the design's length unit. An array hangs from (x, y), the top of its first box; its boxes
follow from the top down, each beginning where the face of the one above ends.

Angles, in degrees, are aiming angles: `tilt` turns the whole array's axis downward, `splay` turns
a box further down than the box above it. In the library's walk an angle of 0 runs straight
down and a positive angle turns the walk toward +x; a face turned toward +x at its bottom aims
upward. So a box aimed `tilt + splays` degrees down is walked at minus that angle.
"""

from __future__ import annotations

import dataclasses
import math
from typing import Sequence, Union

import numpy as np

from . import binding, rules
from .acoustics import Polar
from .binding import BOX_RECORD_SIZE, POINT_SLOTS
from .rules import DesignError, Shown

#: Metres in one foot.
FOOT = 0.3048

#: The host's box record: the seven fields the library reads, at their byte offsets, little endian.
#: The other bytes belong to the host and stay zero. NumPy reads and writes the unaligned fields.
BOX_RECORD = np.dtype({
    "names": ["faceLength", "arcAngle", "angleTerm1", "angleTerm2", "boxDelay", "boxWeight", "boxActive"],
    "formats": ["<f8", "<f8", "<f8", "<f8", "<f8", "<f8", "u1"],
    "offsets": [0, 8, 24, 32, 40, 48, 66],
    "itemsize": BOX_RECORD_SIZE,
})


@dataclasses.dataclass
class Box:
    """One loudspeaker box: a straight radiating face.

    Parameters
    ----------
    face : float
        Face length, length unit (above 0).
    splay : float
        Degrees this box aims further down than the box above (the first box: than the array's
        tilt), -180 ... 180.
    arc : float
        Degrees of arc the face imitates through its point delays, 0 up to 180; 0 is a flat face.
    delay_ms : float
        Delay of the box, milliseconds, -1000 ... 1000.
    gain_db : float, optional
        Level of the box, dB, -300 ... 300; the amplitude weight is 10^(gain_db / 20).
    weight : float, optional
        Linear amplitude weight instead of gain_db (give one of the two), -1e15 ... 1e15.
    on : bool
        False mutes the box; its face still takes its place in the array.
    sensitivity_db : float or sequence of float, optional
        dB SPL at 1 m on the box's axis, extrapolated from its far field (0 ... 200), for every
        band or one per band. With every box of an engine calibrated, its levels are dB SPL.

    Raises
    ------
    DesignError
        A value outside the design file's rule for the same key ("Box.face: expected a face
        length above 0, got -0.35").
    """

    face: float
    splay: float = 0.0
    arc: float = 0.0
    delay_ms: float = 0.0
    gain_db: float | None = None
    weight: float | None = None
    on: bool = True
    sensitivity_db: float | Sequence[float] | None = None

    def __post_init__(self):
        self.check()

    def check(self) -> None:
        """Checks every field by the rule of the design file's key of the same name."""
        if self.gain_db is not None and self.weight is not None:
            raise DesignError("Box.weight", "either gain_db or weight, not both", self.weight)
        rules.check_fields("Box", self.fields(), "#/$defs/box")
        if self.weight is not None:
            rules.check_value(self.weight, "#/$defs/weight", "Box.weight")

    def fields(self) -> dict:
        """The box as the keys of an [[array.box]] table (weight, which has no key, left out)."""
        table = {"face": self.face, "splay": self.splay, "arc": self.arc, "delay_ms": self.delay_ms, "on": self.on}
        if self.gain_db is not None:
            table["gain_db"] = self.gain_db
        if self.sensitivity_db is not None:
            s = self.sensitivity_db
            table["sensitivity_db"] = np.asarray(s).tolist() if isinstance(s, np.ndarray) else \
                list(s) if isinstance(s, tuple) else s
        return table

    @property
    def amplitude(self) -> float:
        """The linear amplitude weight the library gives every point of the box."""
        if self.weight is not None:
            return float(self.weight)
        return float(binding.amplitude_of_db([self.gain_db or 0.0])[0])


@dataclasses.dataclass
class LineArray:
    """A line array: boxes hung from (x, y), the whole turned down by `tilt` degrees.

    Parameters
    ----------
    boxes : sequence of Box
        One to 4000 boxes, from the top down.
    x, y : float
        Where the face of the first box begins (its top), length unit, -1000 ... 1000.
    tilt : float
        Degrees the whole array aims down, -180 ... 180.
    name : str
        Label of the array (1 to 100 characters).
    unit : {"m", "ft"} or None
        The length unit of the faces and of x, y. None: the unit of the first engine it is added
        to, which sets it. An engine of the other unit converts the array (1 ft = 0.3048 m).
    directivity : "omni", "cardioid" or zelk.Polar
        How each box radiates around its axis: alike in every direction, as a cardioid
        ((1 + cos phi) / 2 in amplitude, nothing straight back), or as a measured polar
        (`zelk.read_polar`).
    z : float
        Lateral position of the array's vertical plane (across the room), length unit,
        -1000 ... 1000. Used by maps over `Plane`s; a section maps every array in its own plane.
    azimuth : float
        Degrees about the vertical through (x, z), -180 ... 180: 0 aims along +x, positive turns
        the aim toward +z. Used by maps over `Plane`s.
    horizontal : "omni", "cardioid" or zelk.Polar
        Each box's pattern at the bearing seen from above (a polar's angles positive toward +z
        of the aim). Used by maps over `Plane`s.
    """

    boxes: Sequence[Box]
    x: float = 0.0
    y: float = 0.0
    tilt: float = 0.0
    name: str = "Array"
    unit: str | None = None
    directivity: Union[str, Polar] = "omni"
    z: float = 0.0
    azimuth: float = 0.0
    horizontal: Union[str, Polar] = "omni"

    def __post_init__(self):
        self.check()

    def check(self) -> None:
        """Checks every field by the rule of the design file's key of the same name."""
        for i, box in enumerate(self.boxes, start=1):
            if not isinstance(box, Box):
                raise DesignError(f"LineArray.boxes[{i}]", "a zelk.Box", Shown(f"a {type(box).__name__}"))
            box.check()
        rules.check_fields("LineArray", {"x": self.x, "y": self.y, "z": self.z, "azimuth": self.azimuth,
                                         "tilt": self.tilt, "name": self.name,
                                         "box": [b.fields() for b in self.boxes]}, "#/$defs/array")
        if self.unit is not None:
            rules.check_value(self.unit, "#/properties/unit", "LineArray.unit")
        for key, pattern in (("directivity", self.directivity), ("horizontal", self.horizontal)):
            if isinstance(pattern, str) and pattern not in ("omni", "cardioid"):
                raise DesignError(f"LineArray.{key}", "\"omni\", \"cardioid\" or a zelk.Polar", pattern)
            if not isinstance(pattern, (str, Polar)):
                raise DesignError(f"LineArray.{key}", "\"omni\", \"cardioid\" or a zelk.Polar",
                                  Shown(f"a {type(pattern).__name__}"))

    def in_unit(self, unit: str) -> "LineArray":
        """The array with its lengths in `unit` (itself when it is in that unit or has none)."""
        if self.unit is None or self.unit == unit:
            return self
        # Feet to metres multiplies by 0.3048 and metres to feet divides by it, so that a length
        # of 0.3048 m is 1 ft exactly.
        convert = lambda v: float(binding.convert_length([v], self.unit, unit)[0])  # noqa: E731
        boxes = [dataclasses.replace(b, face=convert(b.face)) for b in self.boxes]
        return LineArray(boxes, x=convert(self.x), y=convert(self.y), tilt=self.tilt, name=self.name, unit=unit,
                         directivity=self.directivity, z=convert(self.z), azimuth=self.azimuth,
                         horizontal=self.horizontal)

    def aim_angles(self) -> np.ndarray:
        """Where each box aims.

        Returns
        -------
        ndarray
            (n,) degrees below horizontal: the tilt plus the splays down to the box.
        """
        return self.tilt + np.cumsum([b.splay for b in self.boxes], dtype=np.float64)

    def records(self) -> np.ndarray:
        """The host's box records.

        Returns
        -------
        ndarray
            (n,) of `BOX_RECORD`, 356 bytes each.
        """
        rec = np.zeros(len(self.boxes), dtype=BOX_RECORD)
        # The engine fills them, as for every face: angleTerm1 = -tilt and angleTerm2 = minus the
        # running sum of the splays (the library adds the two; aiming down is a walk turned toward
        # -x), the delay in seconds and the gain as a linear weight.
        boxes = self.boxes
        binding.box_records(self.tilt, [b.face for b in boxes], [b.splay for b in boxes], [b.arc for b in boxes],
                            [b.delay_ms for b in boxes], [b.gain_db or 0.0 for b in boxes], [b.on for b in boxes], rec)
        for i, box in enumerate(boxes):
            if box.weight is not None:
                rec[i]["boxWeight"] = box.weight
        return rec

    def record_bytes(self) -> bytes:
        """The records as the library reads them: n * 356 bytes."""
        return self.records().tobytes()

    def box_ends(self) -> np.ndarray:
        """The joints of the boxes.

        Returns
        -------
        ndarray
            (n + 1, 2) x, y in the length unit, from the top of box 1 to the bottom of the last.
        """
        ends = [(float(self.x), float(self.y))]
        x, y = ends[0]
        for box, rec in zip(self.boxes, self.records()):
            walk = math.radians(rec["angleTerm1"] + rec["angleTerm2"])
            x += box.face * math.sin(walk)
            y -= box.face * math.cos(walk)
            ends.append((x, y))
        return np.array(ends)

    def point_counts(self, speed: float) -> np.ndarray:
        """Source points of each box at a speed of sound.

        Parameters
        ----------
        speed : float
            Speed of sound, length unit per second.

        Returns
        -------
        ndarray
            (n,) int64: int(face / spacing + 1) for each box, with the engine's point spacing.
        """
        # The engine's own count, box by box.
        return np.array([binding.point_count(speed, [b.face]) for b in self.boxes], dtype=np.int64)

    def _stored(self, speed: float) -> "binding.Register":
        # The library lays the points out: store the array and read its register back. Every
        # engine stores its own arrays before each computation, so borrowing register 1 here
        # takes nothing from anyone.
        with binding.lock:
            binding.sparray(speed, 1, self.record_bytes(), self.x, self.y, n_boxes=len(self.boxes))
            return binding.get_register(1)

    def points(self, speed: float) -> np.ndarray:
        """Source point positions as the library lays them out (for drawing).

        Parameters
        ----------
        speed : float
            Speed of sound, length unit per second.

        Returns
        -------
        ndarray
            (P, 2) x, y in the length unit, P = the sum of `point_counts` (at most 4000).
        """
        n = min(int(self.point_counts(speed).sum()), binding.POINT_SLOTS)
        register = self._stored(speed)
        return np.column_stack([register.x[:n], register.y[:n]])

    def active_mask(self, speed: float) -> np.ndarray:
        """(P,) bool: True for the points of boxes that are on, matching `points`."""
        n = min(int(self.point_counts(speed).sum()), binding.POINT_SLOTS)
        return self._stored(speed).active[:n] != 0


def point_spacing(speed: float) -> float:
    """The longest distance between neighbouring points of a box, length unit: 0.0125 ft (the engine's)."""
    return binding.point_spacing(speed)


def check_point_count(array: LineArray, speed: float, unit: str, key: str) -> None:
    """Refuses an array (in `unit`) whose boxes call for more source points than a register holds.

    The rule is the schema's x-point-count (the one a design file's arrays are checked by).
    """
    fault = rules.point_count_fault([b.face for b in array.boxes], speed, unit)
    if fault is not None:
        raise DesignError(key, *fault)
