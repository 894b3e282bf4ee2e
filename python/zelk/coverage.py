"""Coverage figures of audience lines: per line and band the mean, standard deviation, spread
(90th minus 10th percentile), lowest and highest level and the slope against distance, and the
weighted figure over all of them. Computed by the library (ZELK_COVERAGE), which the page runs too.
"""

from __future__ import annotations

import ctypes
import dataclasses
import math
from typing import Sequence

import numpy as np

from . import binding, output

#: The columns of coverage.csv after the optional `stage`, in this order.
COLUMNS = ("line", "band", "mean_db", "std_db", "spread_db", "min_db", "max_db", "slope_db_per_doubling")
#: The line and band names of the weighted figure's row.
OVERALL = "all"

_declared = False


def _declare() -> None:
    global _declared
    if _declared:
        return
    i32p, f64p = ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_double)
    fn = binding.function("ZELK_COVERAGE")
    fn.argtypes = [i32p, i32p, ctypes.c_void_p, ctypes.c_void_p, i32p, ctypes.c_void_p, ctypes.c_void_p,
                   ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
    fn.restype = None
    _declared = True


@dataclasses.dataclass(frozen=True)
class Figures:
    """The figures of one audience line in one band, dB (the slope in dB per doubling of distance).

    mean    arithmetic mean of the samples' levels
    std     population standard deviation (divided by the count)
    spread  90th minus 10th percentile; a percentile p of n sorted levels v is
            v[floor h] + (h - floor h) (v[floor h + 1] - v[floor h]) with h = (n - 1) p
    min, max
    slope   least-squares slope of the level against log2 of the distance from the reference
            point (the top of the design's first array); NaN when the samples span less than one
            doubling of distance (the fit would be the interference pattern's)
    """

    line: str
    band: str
    mean: float
    std: float
    spread: float
    min: float
    max: float
    slope: float

    def row(self) -> list:
        return [self.line, self.band, self.mean, self.std, self.spread, self.min, self.max, self.slope]


@dataclasses.dataclass(frozen=True)
class Coverage:
    """Figures per line and band (`figures[line_index][band_index]`) and the weighted `overall`.

    overall: mean, std, spread and slope averaged over the lines and bands, each line counting with
    its weight and every band equally; min and max of every sample.
    """

    figures: tuple[tuple[Figures, ...], ...]
    overall: Figures

    def rows(self) -> list[Figures]:
        """One row per line and band, line by line, then the overall row."""
        return [f for per_line in self.figures for f in per_line] + [self.overall]


def coverage(lines: Sequence, levels: Sequence[np.ndarray], labels: Sequence[str], reference,
             weights: Sequence[float] | None = None) -> Coverage:
    """The coverage figures of audience lines from their levels.

    lines      `AudienceLine`s (their names and samples are used)
    levels     per line an (M, B) array of levels in dB, as `Engine.spl_map(line, bands)` returns
               (a sample that is NaN, outside the venue, counts nowhere)
    labels     B band captions
    reference  (x, y) the distances are measured from, length unit
    weights    per line, for the overall figure (default 1 each)
    """
    if weights is None:
        weights = [1.0] * len(lines)
    xy = np.concatenate([line.positions() for line in lines]).astype(np.float32).reshape(-1, 2)
    line_no = np.concatenate([np.full(np.asarray(lv).shape[0], i, dtype=np.int32)
                              for i, lv in enumerate(levels, start=1)])
    n_bands = len(labels)
    all_levels = np.asfortranarray(np.concatenate([np.asarray(lv, dtype=np.float64).reshape(-1, n_bands)
                                                   for lv in levels]))
    if xy.shape[0] != all_levels.shape[0]:
        raise ValueError("levels must have one row per sample of each line")
    # A blank sample (NaN: outside the venue, not computed) counts in no line's figures.
    line_no[np.isnan(all_levels).any(axis=1)] = 0
    n_lines = len(lines)
    figures = np.zeros((n_bands, n_lines, 6))
    overall = np.zeros(6)
    weight = np.ascontiguousarray(weights, dtype=np.float64)
    ref = np.array([float(reference[0]), float(reference[1])])
    _declare()
    if n_lines and n_bands:
        binding.call("ZELK_COVERAGE", ctypes.byref(ctypes.c_int32(xy.shape[0])), ctypes.byref(ctypes.c_int32(n_bands)),
                      binding.array_pointer(xy if xy.size else np.zeros(2, np.float32)),
                      binding.array_pointer(line_no if line_no.size else np.zeros(1, np.int32)),
                      ctypes.byref(ctypes.c_int32(n_lines)), binding.array_pointer(weight), binding.array_pointer(ref),
                      binding.array_pointer(all_levels if all_levels.size else np.zeros(1)), binding.array_pointer(figures),
                      binding.array_pointer(overall))
    per_line = tuple(tuple(Figures(line.name, labels[j], *map(float, figures[j, i]))
                           for j in range(n_bands)) for i, line in enumerate(lines))
    return Coverage(per_line, Figures(OVERALL, OVERALL, *map(float, overall)))


def table(cov: Coverage, stage: str | None = None) -> str:
    """The figures as a text table, one row per line and band, the weighted row last."""
    head = f"{'line':<14} {'band':>14} {'mean dB':>8} {'std dB':>7} {'spread dB':>9} {'min dB':>8} " \
           f"{'max dB':>8} {'dB/doubling':>11}"
    if stage is not None:
        head = f"{'stage':<7}" + head
    out = [head]
    def shown(value: float, width: int, digits: int) -> str:
        # An empty figure (a line without a computed sample; a slope of samples at one distance)
        # as "-", as coverage.csv leaves it empty.
        return f"{'-':>{width}}" if math.isnan(value) else f"{value:{width}.{digits}f}"

    for f in cov.rows():
        row = f"{f.line:<14} {f.band:>14} {shown(f.mean, 8, 1)} {shown(f.std, 7, 2)} {shown(f.spread, 9, 2)} " \
              f"{shown(f.min, 8, 1)} {shown(f.max, 8, 1)} {shown(f.slope, 11, 2)}"
        out.append((f"{stage:<7}" if stage is not None else "") + row)
    return "\n".join(out)


def csv_columns(stages: Sequence[tuple[str | None, Coverage]]) -> tuple[list[str], list[list]]:
    """(header, columns) of coverage.csv: the columns COLUMNS, after a `stage` column when the
    stages are named; one row per line and band of each stage, then its weighted row."""
    rows = [([stage] if stage is not None else []) + fig.row() for stage, cov in stages for fig in cov.rows()]
    header = (["stage"] if stages[0][0] is not None else []) + list(COLUMNS)
    return header, [list(c) for c in zip(*rows)] if rows else [[] for _ in header]


def csv_text(stages: Sequence[tuple[str | None, Coverage]]) -> str:
    """The text of coverage.csv (csv_columns): numbers exactly (repr), a NaN (a slope of samples
    at one distance) as an empty cell."""
    return output.csv_text(*csv_columns(stages))


def design_coverage(design, line_levels: Sequence[np.ndarray],
                    surface_levels: Sequence[np.ndarray] = (), plane_levels: Sequence[np.ndarray] = ()) -> Coverage:
    """The figures of a design's audience lines from their levels (`Engine.spl_map` per line),
    then those of its surfaces from theirs (a surface's rows show what reaches it, and its weight
    of 0 keeps it out of the `all` row, which is the audience's), then those of its planes, each
    with its weight in the `all` row. A plane's slope is against the distance in three
    dimensions from the first array's top at its z."""
    planes = design.planes[:len(plane_levels)]
    lines = [*design.audience, *design.surfaces[:len(surface_levels)],
             *(_Unrolled(plane, reference3d(design)) for plane in planes)]
    weights = line_weights(design) + [0.0] * len(surface_levels) + [float(plane.weight) for plane in planes]
    return coverage(lines, [*line_levels, *surface_levels, *plane_levels], design.bands.labels, reference(design),
                    weights)


def reference3d(design) -> tuple[float, float, float]:
    """The reference point in three dimensions: the top of the first array at its z."""
    return (float(design.arrays[0].x), float(design.arrays[0].y), float(design.arrays[0].z))


class _Unrolled:
    """A plane's samples as the coverage figures take them: each turned about the vertical
    through the reference into the section (x = the reference's x plus the horizontal distance
    from it, y kept), so that its distance from the reference is its distance in three
    dimensions. Square roots only (correctly rounded on every CPU)."""

    def __init__(self, plane, ref):
        self.name = plane.name
        self._plane, self._ref = plane, ref

    def positions(self) -> np.ndarray:
        xyz = self._plane.samples()
        rx, _, rz = self._ref
        dx, dz = xyz[:, 0] - rx, xyz[:, 2] - rz
        across = np.sqrt(dx * dx + dz * dz)
        return np.column_stack([rx + across, xyz[:, 1]]).astype(np.float32)


def reference(design) -> tuple[float, float]:
    """The point distances along the audience are measured from: the top of the first array."""
    return (float(design.arrays[0].x), float(design.arrays[0].y))


def line_weights(design) -> list[float]:
    """Each audience line's weight in the overall figure and the optimiser (`weight`, default 1)."""
    return [float(getattr(line, "weight", 1.0)) for line in design.audience]
