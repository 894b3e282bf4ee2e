"""Receiver positions in the vertical section: a grid over a rectangle, or audience lines.

Positions are in the design's length unit. A receiver outside the venue is passed to the library
as a blank receiver (x = -1e30), whose result cells the library leaves untouched (NaN here).
"""

from __future__ import annotations

import dataclasses
from fractions import Fraction
from typing import Callable, Sequence

import numpy as np

from . import binding, rules
from .binding import BLANK_X
from .rules import DesignError, Shown


def span_count(lo: float, hi: float, step: float) -> int:
    """Receivers from lo to hi every step: both ends included when the extent is a whole number
    of steps (1e-9 of a step absorbs the rounding of the division)."""
    steps = (hi - lo) / step
    if not steps < 2.0 ** 53:
        # Past float64's whole numbers (or inf, for a step of 1e-320): a count that only a size
        # check will see, to refuse it; counted exactly, as an int float64 could not hold.
        return int((Fraction(hi) - Fraction(lo)) / Fraction(step)) + 1
    return int(np.floor(steps + 1e-9)) + 1


@dataclasses.dataclass
class Grid:
    """Receivers on a rectangle, every `step` from (x[0], y[0]); x varies fastest.

    Parameters
    ----------
    x, y : (float, float)
        (min, max) of the rectangle, length unit, -1000 ... 1000, min <= max.
    step : float
        Spacing of the receivers, length unit, above 0.
    inside : callable, optional
        inside(x, y) -> bool array on (ny, nx) arrays of the positions; the receivers where it
        is False are blank (NaN in the map).
    """

    x: tuple[float, float]
    y: tuple[float, float]
    step: float
    inside: Callable[[np.ndarray, np.ndarray], np.ndarray] | None = None

    def __post_init__(self):
        # The schema's x-ordered rule refuses a span with min > max.
        rules.check_fields("Grid", {"x": _listed(self.x), "y": _listed(self.y), "step": self.step}, "#/$defs/grid")

    @property
    def xs(self) -> np.ndarray:
        """ndarray: (nx,) x of the grid columns, length unit."""
        return self.x[0] + np.arange(span_count(self.x[0], self.x[1], self.step)) * self.step

    @property
    def ys(self) -> np.ndarray:
        """ndarray: (ny,) y of the grid rows, length unit."""
        return self.y[0] + np.arange(span_count(self.y[0], self.y[1], self.step)) * self.step

    @property
    def shape(self) -> tuple[int, int]:
        """(int, int): (ny, nx)."""
        return (self.ys.size, self.xs.size)

    def mask(self) -> np.ndarray:
        """Where receivers are computed.

        Returns
        -------
        ndarray
            (ny, nx) bool, True where a receiver is computed (`inside`), False where blank.
        """
        gx, gy = np.meshgrid(self.xs, self.ys)
        if self.inside is None:
            return np.ones(gx.shape, dtype=bool)
        return np.broadcast_to(np.asarray(self.inside(gx, gy), dtype=bool), gx.shape)

    def positions(self) -> np.ndarray:
        """The receivers as the library reads them.

        Returns
        -------
        ndarray
            (ny * nx, 2) float32 x, y, row by row; blank receivers at x = -1e30.
        """
        gx, gy = np.meshgrid(self.xs, self.ys)
        xy = np.stack([gx.ravel(), gy.ravel()], axis=1).astype(np.float32)
        xy[~self.mask().ravel(), 0] = BLANK_X
        return xy


@dataclasses.dataclass
class AudienceLine:
    """An audience line: a polyline of (x, y) points sampled every `step` along its length.

    Parameters
    ----------
    points : (K, 2) array_like
        Corners of the polyline, length unit, 2 <= K <= 10000; in either direction, and it may
        fold back (a balcony front, a tier's riser).
    step : float
        Distance between samples along the line, length unit; the last corner is always a sample.
    height : float
        Listening height above the line, length unit.
    name : str
        Label of the line (1 to 100 characters).
    weight : float
        The line's weight in the overall coverage figure and the optimiser's objective (0 ... 1000).
    """

    points: Sequence[Sequence[float]]
    step: float = 0.25
    height: float = 0.0
    name: str = "Audience"
    weight: float = 1.0

    def __post_init__(self):
        rules.check_fields("AudienceLine", {"points": _listed(self.points), "step": self.step,
                                            "height": self.height, "name": self.name, "weight": self.weight},
                           "#/$defs/audience")

    def samples(self) -> tuple[np.ndarray, np.ndarray]:
        """The samples of the line.

        Returns
        -------
        s : ndarray
            (M,) distances along the line from its first point, length unit.
        xy : ndarray
            (M, 2) listening positions (raised by `height`), length unit.
        """
        # The engine samples the line, as for every face (the lengths of its segments and the
        # interpolation between corners written once).
        return binding.line_samples(self.points, self.step, self.height)

    def positions(self) -> np.ndarray:
        """ndarray: (M, 2) float32 listening positions, length unit."""
        return self.samples()[1].astype(np.float32)

    @property
    def shape(self) -> tuple[int]:
        """(int,): (M,), the number of samples."""
        return (line_sample_count(self),)

    def floor_at(self, x: np.ndarray) -> np.ndarray:
        """The height of the line itself (without the listening height) at x: the lowest of its
        segments that span x, NaN where none does.

        Each segment is taken from its left end to its right end whatever the line's direction,
        so that a line and its reverse give the same floor bit for bit; a vertical segment spans
        only its own x, at its lower end.

        Parameters
        ----------
        x : array_like
            Positions, length unit, any shape.

        Returns
        -------
        ndarray
            Heights of the shape of x, length unit; NaN where no segment spans x.
        """
        # The engine's rule, as the page's (ZELK_VENUE_FLOOR).
        return binding.venue_floor([self.points], x)

    def along_x(self) -> bool:
        """True when the line runs toward +x from corner to corner (then x is a natural axis)."""
        return bool(np.all(np.diff(np.asarray(self.points, dtype=np.float64)[:, 0]) > 0))


#: How far a surface's samples lie off the surface on its room side, metres: far enough that a
#: float32 position near 1000 units (6.1e-5 units apart) is off the line, close enough to be its level.
SURFACE_OFFSET_M = 0.001


@dataclasses.dataclass
class Surface:
    """A solid surface of the venue (a wall, a ceiling, a balcony front): a polyline sampled
    every `step` along its length, each sample moved SURFACE_OFFSET_M off the surface to its room
    side: the side of each segment that faces `toward` (the top of the first array), unless that
    side lies under one of the `decks` (audience lines: the top of something solid), as a
    balcony's soffit's upper side does; then the other.

    Parameters
    ----------
    points : (K, 2) array_like
        Corners of the polyline, length unit, 2 <= K <= 10000.
    step : float
        Distance between samples along the surface, length unit; the last corner is a sample.
    name : str
        Label of the surface (1 to 100 characters).
    toward : (float, float)
        A point on the room side, length unit.
    offset : float
        The samples' distance from the surface, length unit (SURFACE_OFFSET_M in the design's unit).
    decks : sequence of AudienceLine
        The venue's audience lines (for the room side).
    avoid : float
        The optimiser's weight per dB of the level the surface gets above the audience's mean
        less the margin (0: none).
    """

    points: Sequence[Sequence[float]]
    step: float = 0.25
    name: str = "Surface"
    toward: tuple[float, float] = (0.0, 0.0)
    offset: float = SURFACE_OFFSET_M
    decks: Sequence["AudienceLine"] = ()
    avoid: float = 0.0

    def __post_init__(self):
        rules.check_fields("Surface", {"points": _listed(self.points), "step": self.step, "name": self.name,
                                       "avoid": self.avoid}, "#/$defs/surface")

    def room_normals(self) -> np.ndarray:
        """(K - 1, 2) unit normals of the segments toward their room side (0 for a segment of no
        length, which has none)."""
        # The engine's rule, as the page's and the venue's outline's (ZELK_VENUE_INSIDE).
        return binding.venue_inside([line.points for line in self.decks], [self.points], self.toward, self.offset)[1][0]

    def samples(self) -> tuple[np.ndarray, np.ndarray]:
        """(s, xy): (M,) distances along the surface from its first point and (M, 2) sample
        positions on its room side, length unit."""
        s, xy, segment = polyline_samples(self.points, self.step)
        return s, xy + self.offset * self.room_normals()[segment]

    def positions(self) -> np.ndarray:
        """ndarray: (M, 2) float32 sample positions, length unit."""
        return self.samples()[1].astype(np.float32)

    @property
    def shape(self) -> tuple[int]:
        """(int,): (M,), the number of samples."""
        return (line_sample_count(self),)

    along_x = AudienceLine.along_x


#: Plan cells of a plane up to which its samples are counted one by one for the size check.
PLANE_CELLS_COUNTED = 50_000_000


@dataclasses.dataclass
class Plane:
    """An audience area in three dimensions: a flat polygon (x along the room, y up, z across)
    that is not vertical, sampled in plan at the centres of the `step` x `step` cells of its
    bounding box (from its lowest x and z) that fall inside it, each sample raised by `height`
    above the polygon.

    Parameters
    ----------
    corners : (K, 3) array_like
        Corners (x, y, z) in order around the polygon, length unit, 3 <= K <= 64, all in one
        plane that is not vertical.
    step : float
        Spacing of the samples in x and z, length unit.
    name : str
        Label of the plane (1 to 100 characters).
    height : float
        Ear height above the polygon, length unit.
    weight : float
        The plane's weight in the overall coverage figure, 0 ... 1000.
    key : str
        What its messages call it ("venue.plane[2]" for a design file's).
    inside : callable, optional
        inside(x, y) -> bool array on arrays of the samples' x and y (a grid's `inside`, such
        as `inside_venue`'s); the samples where it is False are blank (NaN in the map, never
        computed). None: every sample is computed.
    """

    corners: Sequence[Sequence[float]]
    step: float = 0.5
    name: str = "Plane"
    height: float = 0.0
    weight: float = 1.0
    key: str = dataclasses.field(default="Plane", repr=False, compare=False)
    inside: Callable[[np.ndarray, np.ndarray], np.ndarray] | None = dataclasses.field(default=None, repr=False,
                                                                                       compare=False)

    def __post_init__(self):
        rules.check_fields(self.key, {"corners": _listed(self.corners), "step": self.step, "name": self.name,
                                     "height": self.height, "weight": self.weight}, "#/$defs/plane")
        self.normal()  # refuses a polygon that is not flat, or vertical

    def normal(self) -> tuple[float, float, float]:
        """The polygon's normal (x, y, z) by Newell's sums (not of unit length; y above 0): the
        engine's check of the corners (ZELK_PLANE_GRID), the page's too."""
        grid = binding.plane_grid(self.corners, self.step)
        if grid.status == binding.PLANE_NOT_FLAT:
            x, y, z = (float(v) for v in self.corners[grid.fault_corner - 1])
            raise DesignError(f"{self.key}.corners[{grid.fault_corner}]", "a corner in the plane of the others (a flat polygon)",
                              Shown(f"[{', '.join(rules.show_number(v) for v in (x, y, z))}]"))
        if grid.status in (binding.PLANE_VERTICAL, binding.PLANE_ON_ONE_LINE):
            raise DesignError(f"{self.key}.corners", "corners of a polygon that is not vertical, with an area",
                              Shown("a vertical polygon" if grid.status == binding.PLANE_VERTICAL else "corners on one line"))
        if grid.status not in (binding.PLANE_OK, binding.PLANE_TOO_LARGE):
            raise DesignError(f"{self.key}.corners", "finite corners and a step above 0", Shown("values the engine refuses"))
        return grid.normal

    def plan_grid(self) -> Grid:
        """The cells' centres in plan as a Grid over x (its x) and z (its y), every step: the
        engine's grid (ZELK_PLANE_GRID), cells of step from the lowest x and z until one reaches
        the highest."""
        grid = binding.plane_grid(self.corners, self.step)
        if grid.nx < 0 or grid.nz < 0:
            raise DesignError(f"{self.key}.step", "a plan grid of fewer than 2^31 cells", Shown(rules.show_number(self.step)))
        return Grid((grid.x0, grid.x0 + (grid.nx - 1) * self.step), (grid.z0, grid.z0 + (grid.nz - 1) * self.step),
                    self.step)

    def mask(self) -> np.ndarray:
        """(nz, nx) bool: the plan cells whose centre lies inside the polygon (even-odd rule; the
        engine's, ZELK_PLANE_SAMPLES)."""
        return binding.plane_samples(self.corners, self.step, self.height)[0]

    def samples(self) -> np.ndarray:
        """(M, 3) float64 sample positions (x, y, z), length unit, z rows then x fastest (the
        engine's, ZELK_PLANE_SAMPLES)."""
        return binding.plane_samples(self.corners, self.step, self.height)[1]

    def computed(self) -> np.ndarray:
        """(M,) bool: the samples that are computed (`inside` at their x and y, float32 as the
        engine reads them), in `samples`' order."""
        return self._computed(self.samples().astype(np.float32))

    def _computed(self, xyz: np.ndarray) -> np.ndarray:
        if self.inside is None:
            return np.ones(xyz.shape[0], dtype=bool)
        return np.asarray(self.inside(xyz[:, 0].astype(np.float64), xyz[:, 1].astype(np.float64)), dtype=bool)

    def positions(self) -> np.ndarray:
        """ndarray: (M, 3) float32 sample positions, length unit, every sample (computed or not)."""
        return self.samples().astype(np.float32)

    def receivers(self) -> np.ndarray:
        """ndarray: (M, 3) float32 sample positions as the library reads them, length unit: the
        samples that are not computed (see `inside`) blank, at x = -1e30."""
        xyz = self.positions()
        xyz[~self._computed(xyz), 0] = BLANK_X
        return xyz

    @property
    def shape(self) -> tuple[int]:
        """(int,): (M,), the number of samples."""
        return (int(np.count_nonzero(self.mask())),)

    def sample_count(self) -> int:
        """The number of samples for a size check, counted before they are made: exact up to
        PLANE_CELLS_COUNTED cells of the plan grid, beyond that the cells (an upper bound)."""
        grid = binding.plane_grid(self.corners, self.step)
        if grid.nx < 0 or grid.nz < 0:
            return 2 ** 62  # 2^31 cells or more: only the size check sees this count
        cells = grid.nx * grid.nz
        return cells if cells > PLANE_CELLS_COUNTED else binding.plane_samples(self.corners, self.step, self.height, True)

    def plan(self, levels: np.ndarray) -> np.ndarray:
        """(nz, nx, B) levels of the samples laid out on the plan grid, NaN outside the polygon."""
        keep = self.mask()
        out = np.full(keep.shape + np.shape(levels)[1:], np.nan)
        out[keep] = levels
        return out


def polyline_samples(points, step: float) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """Samples of a polyline every `step` from its first corner, the last corner always one.

    Returns (s, xy, segment): (M,) distances along it, (M, 2) positions on it, and (M,) the index
    of the segment each sample lies on (a corner: the segment that starts there; the last: the
    last segment), all in the length unit."""
    # The samples themselves are the engine's, as an audience line's (the same bits in every face);
    # the segment of each is only looked up here.
    s, xy = binding.line_samples(points, step, 0.0)
    pts = np.asarray(points, dtype=np.float64)
    seg = np.hypot(*np.diff(pts, axis=0).T)
    cum = np.concatenate([[0.0], np.cumsum(seg)])
    segment = np.clip(np.searchsorted(cum, s, side="right") - 1, 0, len(seg) - 1)
    return s, xy, segment


def inside_venue(lines: Sequence[AudienceLine], surfaces: Sequence[Surface], floor_y: float | None = None,
                 below_lines: bool = False) -> Callable[[np.ndarray, np.ndarray], np.ndarray] | None:
    """A grid's `inside` test: the receivers outside the venue are left out. Outside are the
    positions below the reflecting floor (floor_y), below the audience lines (below_lines, see
    `above_lines`), and behind a surface's solid side: on the side of a segment away from its
    room side, square to the segment within its length, with no other line between (so the
    inside of a balcony between its deck and its soffit, the space above a ceiling, behind a back
    wall). The surfaces' room sides face their `toward` point, the lines being the decks. None
    when nothing is outside. The rule is the engine's (ZELK_VENUE_INSIDE), the page's too.
    """
    if floor_y is None and not below_lines and not surfaces:
        return None
    sides = {(tuple(float(v) for v in surface.toward), float(surface.offset)) for surface in surfaces}
    if len(sides) > 1:
        raise ValueError("inside_venue: expected surfaces that all face one point at one offset")
    toward, offset = sides.pop() if sides else ((0.0, 0.0), 0.0)
    line_points = [line.points for line in lines]
    surface_points = [surface.points for surface in surfaces]

    def inside(x: np.ndarray, y: np.ndarray) -> np.ndarray:
        x, y = np.broadcast_arrays(np.asarray(x, dtype=np.float64), np.asarray(y, dtype=np.float64))
        xy = np.stack([x.ravel(), y.ravel()], axis=1)
        keep, _ = binding.venue_inside(line_points, surface_points, toward, offset, floor_y, below_lines, xy)
        return keep.reshape(x.shape)
    return inside


def below_floor(positions: np.ndarray, floor_y: float) -> np.ndarray:
    """(M,) bool: the positions ((M, 2) x, y or (M, 3) x, y, z; float32 as the engine computed
    them) whose height lies below the reflecting floor floor_y: in the ground, outside the venue,
    by the grid's rule (the engine's ZELK_VENUE_INSIDE)."""
    xy = np.asarray(positions, dtype=np.float64)[:, :2]
    inside, _ = binding.venue_inside([], [], (0.0, 0.0), 0.0, float(floor_y), False, xy)
    return ~inside


def above_lines(lines: Sequence[AudienceLine]) -> Callable[[np.ndarray, np.ndarray], np.ndarray]:
    """A grid's `inside` test: a position is outside when it lies below the floor of the lines.

    The floor at x is the lowest segment of any line that spans x; where none spans x, every
    height is inside. The rule is the engine's (ZELK_VENUE_INSIDE), the page's too.

    Parameters
    ----------
    lines : sequence of AudienceLine
        The lines, in any direction.

    Returns
    -------
    callable
        inside(x, y) -> bool array: True at or above the floor.
    """
    return inside_venue(lines, (), None, below_lines=True)


def line_sample_count(line: AudienceLine) -> int:
    """The number of samples of an audience line, counted without making them."""
    counted = binding.line_samples(line.points, line.step, 0.0, count_only=True)
    if counted >= 0:
        return counted
    # 2^31 samples or more: counted here, for the size check that refuses the line.
    pts = np.asarray(line.points, dtype=np.float64)
    total = float(np.cumsum(np.hypot(*np.diff(pts, axis=0).T))[-1])
    n = span_count(0.0, total, line.step)
    if n > 2 ** 53:  # beyond any size limit; (n - 1) * step would not fit a float64
        return n
    return n + 1 if total - (n - 1) * line.step > 1e-9 * line.step else n


def _listed(value):
    # NumPy arrays and tuples as the lists a design file holds, for the rules.
    return np.asarray(value).tolist() if isinstance(value, np.ndarray) else \
        [_listed(v) for v in value] if isinstance(value, (list, tuple)) else value
