"""Levels of a map kept on disk, for maps larger than memory, and the percentile of levels read
band by band (the colour scale's top of such a map).

`OnDiskLevels` is a NumPy .npy file in band-major order, so that one band is one contiguous block
and a plot of one band reads only that block.
"""

from __future__ import annotations

import math
import os
import pathlib

import numpy as np

class OnDiskLevels:
    """Levels of a map kept in a .npy file, band-major: the file holds (B, *shape) float64.

    `levels` is a view in the in-memory result's order (*shape, B) without reading the file;
    `levels[..., j]` reads band j only. `path` is the file; `finish()` moves it from its temporary
    name into place once every task is in, `discard()` removes it.
    """

    def __init__(self, path: os.PathLike, shape: tuple[int, ...], n_bands: int):
        self.path = pathlib.Path(path)
        self.partial = self.path.with_name(f".{self.path.name}.partial")
        self.file = np.lib.format.open_memmap(self.partial, mode="w+", dtype=np.float64,
                                              shape=(n_bands, *shape))
        self.file[...] = np.nan
        self.flat = self.file.reshape(n_bands, -1)       # (B, N) view of the same file
        self.levels = np.moveaxis(self.file, 0, -1)      # (*shape, B) view

    def write(self, start: int, stop: int, levels: np.ndarray) -> None:
        self.flat[:, start:stop] = levels.T

    def finish(self) -> np.ndarray:
        self.file.flush()
        os.replace(self.partial, self.path)
        return self.levels

    def discard(self) -> None:
        del self.file, self.flat, self.levels
        self.partial.unlink(missing_ok=True)


def _on_disk(levels: np.ndarray) -> bool:
    base = levels
    while base is not None:
        if isinstance(base, np.memmap):
            return True
        base = base.base
    return False


#: Bins of one pass of `_order_statistic`, and the most values it gathers in memory at once.
_SELECT_BINS = 4096


_SELECT_GATHER = 1 << 22


def _order_statistic(bands, k: int, lo: float, hi: float) -> float:
    """The k-th smallest (0-based) of the values that `bands()` yields block by block, all within
    [lo, hi]: histogram passes narrow the range to one bin until it holds few enough values to
    sort, so that memory stays bounded by one block and `_SELECT_GATHER` values."""
    below = 0  # values before the range
    while True:
        if lo == hi:
            return lo
        width = hi - lo

        def bins(v):
            return np.minimum(((v - lo) / width * _SELECT_BINS).astype(np.int64), _SELECT_BINS - 1)

        counts = np.zeros(_SELECT_BINS, np.int64)
        for v in bands():
            v = v[(v >= lo) & (v <= hi)]
            counts += np.bincount(bins(v), minlength=_SELECT_BINS)
        cum = np.cumsum(counts)
        b = int(np.searchsorted(cum, k - below, side="right"))
        start = below + (int(cum[b - 1]) if b else 0)
        if counts[b] <= _SELECT_GATHER:
            chosen = [v[bins(v) == b] for v in (w[(w >= lo) & (w <= hi)] for w in bands())]
            return float(np.sort(np.concatenate(chosen))[k - start])
        # The bin's values are the ones between its smallest and its largest (bins grow with v).
        new_lo, new_hi = math.inf, -math.inf
        for v in bands():
            v = v[(v >= lo) & (v <= hi)]
            v = v[bins(v) == b]
            if v.size:
                new_lo, new_hi = min(new_lo, float(v.min())), max(new_hi, float(v.max()))
        lo, hi, below = new_lo, new_hi, start


def level_percentile(levels: np.ndarray, q: float) -> float | None:
    """The q-th percentile (linear, as np.percentile) of the finite levels above the -600 floor;
    None when there is none. Levels kept on disk are read one band at a time (a few passes)."""
    if not _on_disk(levels):
        finite = levels[np.isfinite(levels) & (levels > -600)]
        return float(np.percentile(finite, q)) if finite.size else None

    def bands():
        for j in range(levels.shape[-1]):
            v = np.asarray(levels[..., j]).ravel()
            yield v[np.isfinite(v) & (v > -600)]

    n, lo, hi = 0, math.inf, -math.inf
    for v in bands():
        if v.size:
            n, lo, hi = n + v.size, min(lo, float(v.min())), max(hi, float(v.max()))
    if n == 0:
        return None
    # np.percentile's linear method: index (n - 1) q, and its two-sided interpolation.
    index = (n - 1) * (q / 100.0)
    below = math.floor(index)
    gamma = index - below
    a = _order_statistic(bands, below, lo, hi)
    b = _order_statistic(bands, min(below + 1, n - 1), lo, hi)
    diff = b - a
    return b - diff * (1 - gamma) if gamma >= 0.5 else a + diff * gamma


def levels_on_disk(size, max_memory_mib: int) -> bool:
    """Whether the tool writes a grid's levels to disk: when the run would pass the memory limit
    with them in memory (`size`, the design's MapSize) and stays within it with them on disk."""
    limit = max_memory_mib * 2 ** 20
    return size.bytes > limit and size.bytes_on_disk <= limit


def on_disk_note(size, max_memory_mib: int) -> str:
    """The line that tells which path the run takes when its levels go to disk."""
    return (f"zelk: the map needs about {math.ceil(size.bytes / 2 ** 20)} MiB with its levels in memory, "
            f"more than --max-memory {max_memory_mib} MiB: the levels are written task by task to "
            "grid_levels.npy (bands, rows, columns), the pictures read one band at a time, and grid.csv "
            "is not written")
