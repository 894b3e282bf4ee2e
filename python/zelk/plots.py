"""Figures with matplotlib (no display): SPL maps, levels along audience lines, EQ curves.

Every function returns a `matplotlib.figure.Figure`; save it with fig.savefig(path). Figures are
made without pyplot, so no window and no global state is involved.
"""

from __future__ import annotations

from typing import Mapping, Sequence

import numpy as np

import matplotlib
from matplotlib.colors import BoundaryNorm, Normalize  # noqa: E402
from matplotlib.figure import Figure  # noqa: E402

from .model import LineArray  # noqa: E402
from .receivers import AudienceLine, Grid  # noqa: E402

#: Pixels per inch of every figure.
DPI = 100
#: Size in inches of the audience-line and EQ figures.
CURVE_FIGURE = (10.0, 5.0)

#: Colours of the arrays, in register order: light on the map's colours, drawn over a dark edge.
ARRAY_COLOURS = ("white", "magenta", "lime", "orange")
#: Colours of the arrays' curves on a white background.
CURVE_COLOURS = ("black", "#c51b7d", "#1b7837", "#e08214")


def colour_range(levels: np.ndarray, dynamic_range: float, top: float | None = None,
                 step: float | None = None) -> tuple[float, float]:
    """(bottom, top) of the colour scale in dB: `dynamic_range` dB below the top.

    The top is the 99.5th percentile of the finite levels, rounded up to a whole dB (or to a
    multiple of `step`): the few cells next to a source point, where the level grows without
    bound, would otherwise leave the rest of the map in the bottom colour.
    """
    if top is None:
        finite = levels[np.isfinite(levels) & (levels > -600)]
        top = float(np.percentile(finite, 99.5)) if finite.size else 0.0
        q = step or 1.0
        top = q * np.ceil(top / q)
    return top - dynamic_range, top


def map_figure_size(grid: Grid) -> tuple[float, float]:
    """(width, height) in inches of a map figure: 10 inches wide, as high as the section needs."""
    width = max(grid.xs[-1] - grid.xs[0], grid.step)
    height = max(grid.ys[-1] - grid.ys[0], grid.step)
    # 0.85 of the width is the axes (the rest the colour bar); 1.2 inches for title and labels.
    return 10.0, round(float(np.clip(10.0 * height / width * 0.85 + 1.2, 3.5, 9.0)), 2)


def draw_arrays(ax, arrays: Sequence[LineArray], speed: float) -> None:
    """The arrays' source points as lines, box joints marked, muted boxes dashed."""
    for i, array in enumerate(arrays):
        colour = ARRAY_COLOURS[i % len(ARRAY_COLOURS)]
        pts = array.points(speed)
        on = array.active_mask(speed)
        ax.plot(pts[:, 0], pts[:, 1], "-", color="black", lw=4.0, solid_capstyle="butt")
        ax.plot(np.where(on, pts[:, 0], np.nan), np.where(on, pts[:, 1], np.nan), "-", color=colour, lw=2.0,
                solid_capstyle="butt", label=array.name)
        if not on.all():
            ax.plot(np.where(~on, pts[:, 0], np.nan), np.where(~on, pts[:, 1], np.nan), ":", color=colour, lw=1.5)
        ends = array.box_ends()
        ax.plot(ends[:, 0], ends[:, 1], "o", color=colour, mec="black", ms=3.0, mew=0.8)


def plot_spl_map(grid: Grid, levels: np.ndarray, *, unit: str, title: str = "",
                 arrays: Sequence[LineArray] = (), speed: float | None = None,
                 audience: Sequence[AudienceLine] = (), dynamic_range: float = 40.0,
                 top: float | None = None, isobars: float | None = None) -> Figure:
    """The SPL map of one band over the grid.

    levels         (ny, nx) dB; NaN for blank receivers (drawn as background)
    unit           "m" or "ft", for the axis labels
    dynamic_range  dB from the top of the colour scale to its bottom; lower levels get the
                   bottom colour
    isobars        None for continuous colour, or 3 or 6: stepped colours with isobars every
                   that many dB
    arrays, speed  the arrays to draw (speed of sound, unit per second, places their points)
    audience       audience lines to draw
    """
    levels = np.asarray(levels, dtype=np.float64)
    bottom, top = colour_range(levels, dynamic_range, top, isobars)
    xs, ys = grid.xs, grid.ys
    fig = Figure(figsize=map_figure_size(grid), dpi=DPI, layout="constrained")
    ax = fig.add_subplot()
    ax.set_facecolor("#d9d9d9")  # blank receivers (outside the venue)
    cmap = matplotlib.colormaps["jet"].copy()
    shown = np.ma.masked_invalid(np.clip(levels, bottom, None))
    if isobars:
        steps = np.arange(bottom, top + 0.5 * isobars, isobars)
        norm = BoundaryNorm(steps, cmap.N)
        image = ax.contourf(xs, ys, shown, levels=steps, cmap=cmap, norm=norm)
        ax.contour(xs, ys, shown, levels=steps, colors="k", linewidths=0.3, alpha=0.6)
    else:
        image = ax.pcolormesh(xs, ys, shown, cmap=cmap, norm=Normalize(bottom, top), shading="nearest")
    bar = fig.colorbar(image, ax=ax, shrink=0.9, pad=0.01)
    bar.set_label("level / dB")
    for line in audience:
        pts = np.asarray(line.points, dtype=np.float64)
        ax.plot(pts[:, 0], pts[:, 1] + line.height, "--", color="white", lw=1.2)
        ax.plot(pts[:, 0], pts[:, 1], "-", color="#404040", lw=1.5)
    if arrays and speed:
        draw_arrays(ax, arrays, speed)
    ax.set_xlim(xs[0] - grid.step / 2, xs[-1] + grid.step / 2)
    ax.set_ylim(ys[0] - grid.step / 2, ys[-1] + grid.step / 2)
    ax.set_aspect("equal")
    ax.set_xlabel(f"x / {unit}")
    ax.set_ylabel(f"y / {unit}")
    ax.set_title(title)
    return fig


def plot_audience_levels(line: AudienceLine, levels: np.ndarray, labels: Sequence[str], *, unit: str,
                         title: str = "") -> Figure:
    """The level along one audience line, one curve per band.

    levels  (M, B) dB at the line's samples; labels: B band captions. The horizontal axis is x
            when the line runs toward +x, else the distance along the line.
    """
    s, xy = line.samples()
    along = xy[:, 0] if line.along_x() else s
    fig = Figure(figsize=CURVE_FIGURE, dpi=DPI, layout="constrained")
    ax = fig.add_subplot()
    colours = matplotlib.colormaps["viridis"](np.linspace(0, 0.9, max(len(labels), 1)))
    for j, label in enumerate(labels):
        ax.plot(along, levels[:, j], color=colours[j], lw=1.4, label=label)
    ax.set_xlabel(f"x / {unit}" if line.along_x() else f"distance along {line.name} / {unit}")
    ax.set_ylabel("level / dB")
    ax.grid(True, alpha=0.4)
    ax.legend(loc="best", fontsize="small", ncol=2)
    ax.set_title(title or f"{line.name}: level at {line.height:g} {unit} above the line")
    return fig


def plot_eq(freqs: np.ndarray, curves: Mapping[str, np.ndarray], *, title: str = "") -> Figure:
    """EQ curves over a log frequency axis: dB to add at each frequency (Hz), one curve per array."""
    fig = Figure(figsize=CURVE_FIGURE, dpi=DPI, layout="constrained")
    ax = fig.add_subplot()
    for i, (name, curve) in enumerate(curves.items()):
        ax.semilogx(freqs, curve, color=CURVE_COLOURS[i % len(CURVE_COLOURS)], lw=1.5, label=name)
    ax.axhline(0.0, color="grey", lw=0.8)
    ax.set_xlim(freqs.min(), freqs.max())
    ax.set_xlabel("frequency / Hz")
    ax.set_ylabel("EQ / dB")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="best")
    ax.set_title(title)
    return fig
