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
from typing import Sequence

import numpy as np

from .binding import BOX_RECORD_SIZE, FEET_SPEED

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

    face      face length, length unit (> 0)
    splay     degrees this box aims further down than the box above (the first box: than the
              array's tilt)
    arc       degrees of arc the face imitates through its point delays; 0 is a flat face
    delay_ms  delay of the box, milliseconds
    gain_db   level of the box, dB; the amplitude weight is 10^(gain_db / 20)
    weight    linear amplitude weight instead of gain_db (give one of the two)
    on        False mutes the box; its face still takes its place in the array
    """

    face: float
    splay: float = 0.0
    arc: float = 0.0
    delay_ms: float = 0.0
    gain_db: float | None = None
    weight: float | None = None
    on: bool = True

    def __post_init__(self):
        if self.gain_db is not None and self.weight is not None:
            raise ValueError("give gain_db or weight, not both")

    @property
    def amplitude(self) -> float:
        """The linear amplitude weight the library gives every point of the box."""
        if self.weight is not None:
            return float(self.weight)
        return 10.0 ** ((self.gain_db or 0.0) / 20.0)


@dataclasses.dataclass
class LineArray:
    """A line array: boxes hung from (x, y) in the length unit, the whole turned down by `tilt` degrees."""

    boxes: Sequence[Box]
    x: float = 0.0
    y: float = 0.0
    tilt: float = 0.0
    name: str = "Array"

    def aim_angles(self) -> np.ndarray:
        """(n,) degrees below horizontal at which each box aims: tilt plus the splays down to it."""
        return self.tilt + np.cumsum([b.splay for b in self.boxes], dtype=np.float64)

    def records(self) -> np.ndarray:
        """The host's box records, a (n,) array of `BOX_RECORD` (356 bytes each)."""
        rec = np.zeros(len(self.boxes), dtype=BOX_RECORD)
        splay_sum = 0.0
        for i, box in enumerate(self.boxes):
            splay_sum += box.splay
            rec[i]["faceLength"] = box.face
            rec[i]["arcAngle"] = box.arc
            # The library adds the two terms; aiming down is a walk turned toward -x.
            rec[i]["angleTerm1"] = -self.tilt
            rec[i]["angleTerm2"] = -splay_sum
            rec[i]["boxDelay"] = box.delay_ms / 1000.0  # seconds
            rec[i]["boxWeight"] = box.amplitude
            rec[i]["boxActive"] = 1 if box.on else 0
        return rec

    def record_bytes(self) -> bytes:
        """The records as the library reads them: n * 356 bytes."""
        return self.records().tobytes()

    def box_ends(self) -> np.ndarray:
        """(n + 1, 2) positions of the box joints, from the top of box 1 to the bottom of the last."""
        ends = [(float(self.x), float(self.y))]
        x, y = ends[0]
        for box, rec in zip(self.boxes, self.records()):
            walk = math.radians(rec["angleTerm1"] + rec["angleTerm2"])
            x += box.face * math.sin(walk)
            y -= box.face * math.cos(walk)
            ends.append((x, y))
        return np.array(ends)

    def points(self, speed: float) -> np.ndarray:
        """(P, 2) source point positions as the library lays them out (for drawing), length unit.

        Each face gets int(face / spacing + 1) points, spacing 0.0125 ft in the length unit.
        """
        max_spacing = speed / FEET_SPEED * 50.0 / 4000.0
        ends = self.box_ends()
        out = []
        for b, box in enumerate(self.boxes):
            n = int(box.face / max_spacing + 1.0)
            t = np.arange(n) / n
            out.append(ends[b] + t[:, None] * (ends[b + 1] - ends[b]))
        return np.concatenate(out) if out else np.zeros((0, 2))

    def active_mask(self, speed: float) -> np.ndarray:
        """(P,) True for the points of boxes that are on, matching `points`."""
        max_spacing = speed / FEET_SPEED * 50.0 / 4000.0
        return np.concatenate([np.full(int(b.face / max_spacing + 1.0), bool(b.on)) for b in self.boxes]) \
            if self.boxes else np.zeros(0, bool)
