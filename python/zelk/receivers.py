"""Receiver positions in the vertical section: a grid over a rectangle, or audience lines.

Positions are in the design's length unit. A receiver outside the venue is passed to the library
as a blank receiver (x = -1e30), whose result cells the library leaves untouched (NaN here).
"""

from __future__ import annotations

import dataclasses
from typing import Callable, Sequence

import numpy as np

from .binding import BLANK_X


def _count(lo: float, hi: float, step: float) -> int:
    # Both ends are included when the extent is a whole number of steps; 1e-9 of a step absorbs
    # the rounding of the division.
    return int(np.floor((hi - lo) / step + 1e-9)) + 1


@dataclasses.dataclass
class Grid:
    """Receivers on a rectangle, every `step` from (x[0], y[0]); x varies fastest.

    x, y   (min, max) of the rectangle, length unit
    step   spacing of the receivers, length unit
    inside optional test inside(x, y) -> bool array on (ny, nx) arrays of the positions; the
           receivers where it is False are blank (NaN in the map)
    """

    x: tuple[float, float]
    y: tuple[float, float]
    step: float
    inside: Callable[[np.ndarray, np.ndarray], np.ndarray] | None = None

    def __post_init__(self):
        if not self.step > 0:
            raise ValueError("grid step must be positive")
        if not (self.x[1] >= self.x[0] and self.y[1] >= self.y[0]):
            raise ValueError("grid x and y are [min, max] with min <= max")

    @property
    def xs(self) -> np.ndarray:
        """(nx,) x of the grid columns."""
        return self.x[0] + np.arange(_count(self.x[0], self.x[1], self.step)) * self.step

    @property
    def ys(self) -> np.ndarray:
        """(ny,) y of the grid rows."""
        return self.y[0] + np.arange(_count(self.y[0], self.y[1], self.step)) * self.step

    @property
    def shape(self) -> tuple[int, int]:
        """(ny, nx)."""
        return (self.ys.size, self.xs.size)

    def mask(self) -> np.ndarray:
        """(ny, nx) True where a receiver is computed."""
        gx, gy = np.meshgrid(self.xs, self.ys)
        if self.inside is None:
            return np.ones(gx.shape, dtype=bool)
        return np.broadcast_to(np.asarray(self.inside(gx, gy), dtype=bool), gx.shape)

    def positions(self) -> np.ndarray:
        """(ny * nx, 2) float32 receiver positions, row by row; blank receivers at x = -1e30."""
        gx, gy = np.meshgrid(self.xs, self.ys)
        xy = np.stack([gx.ravel(), gy.ravel()], axis=1).astype(np.float32)
        xy[~self.mask().ravel(), 0] = BLANK_X
        return xy


@dataclasses.dataclass
class AudienceLine:
    """An audience line: a polyline of (x, y) points sampled every `step` along its length.

    points  (K, 2) corners of the polyline, length unit (K >= 2)
    step    distance between samples along the line, length unit; the last corner is always a sample
    height  listening height above the line, length unit
    """

    points: Sequence[Sequence[float]]
    step: float = 0.25
    height: float = 0.0
    name: str = "Audience"

    def __post_init__(self):
        pts = np.asarray(self.points, dtype=np.float64)
        if pts.ndim != 2 or pts.shape[1] != 2 or pts.shape[0] < 2:
            raise ValueError("an audience line needs two [x, y] points or more")
        if not self.step > 0:
            raise ValueError("audience line step must be positive")

    def samples(self) -> tuple[np.ndarray, np.ndarray]:
        """(s, xy): distances along the line (M,) and listening positions (M, 2), length unit."""
        pts = np.asarray(self.points, dtype=np.float64)
        seg = np.hypot(*np.diff(pts, axis=0).T)
        cum = np.concatenate([[0.0], np.cumsum(seg)])
        total = cum[-1]
        n = int(np.floor(total / self.step + 1e-9)) + 1
        s = np.arange(n) * self.step
        if total - s[-1] > 1e-9 * self.step:
            s = np.append(s, total)
        xy = np.stack([np.interp(s, cum, pts[:, 0]), np.interp(s, cum, pts[:, 1]) + self.height], axis=1)
        return s, xy

    def positions(self) -> np.ndarray:
        """(M, 2) float32 listening positions."""
        return self.samples()[1].astype(np.float32)

    @property
    def shape(self) -> tuple[int]:
        return (self.samples()[0].size,)

    def floor_at(self, x: np.ndarray) -> np.ndarray:
        """The height of the line itself (without the listening height) at x; NaN beyond its ends.

        Meaningful for a line whose x increases from point to point.
        """
        pts = np.asarray(self.points, dtype=np.float64)
        y = np.interp(x, pts[:, 0], pts[:, 1])
        return np.where((x >= pts[:, 0].min()) & (x <= pts[:, 0].max()), y, np.nan)

    def along_x(self) -> bool:
        """True when the line runs toward +x from corner to corner (then x is a natural axis)."""
        return bool(np.all(np.diff(np.asarray(self.points, dtype=np.float64)[:, 0]) > 0))


def above_lines(lines: Sequence[AudienceLine]) -> Callable[[np.ndarray, np.ndarray], np.ndarray]:
    """A grid's `inside` test: a position is outside when it lies below the floor of the lines.

    The floor at x is the lowest of the lines that span x; where no line spans x, every height
    is inside.
    """
    def inside(x: np.ndarray, y: np.ndarray) -> np.ndarray:
        floors = np.stack([line.floor_at(x) for line in lines])
        floor = np.where(np.all(np.isnan(floors), axis=0), -np.inf, np.nanmin(np.where(np.isnan(floors), np.inf, floors), axis=0))
        return y >= floor
    return inside
