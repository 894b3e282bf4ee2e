"""Figures with matplotlib (no display): SPL maps, levels along audience lines, EQ curves.

Every function returns a `matplotlib.figure.Figure`; save it with fig.savefig(path). Figures are
made without pyplot, so no window and no global state is involved.
"""

from __future__ import annotations

import math
from typing import Mapping, Sequence

import numpy as np

import matplotlib
from matplotlib import patheffects
from matplotlib.colors import BoundaryNorm, ListedColormap, Normalize
from matplotlib.figure import Figure
from matplotlib.patches import Patch, Polygon
from matplotlib.transforms import ScaledTranslation

from .disk_levels import level_percentile  # reads levels kept on disk band by band
from .model import LineArray
from .receivers import AudienceLine, Grid, Plane, Surface
from .reference import OUTPUTS, RELATIVE, LevelReference

#: Pixels per inch of every figure.
DPI = 100
#: Size in inches of the audience-line and EQ figures.
CURVE_FIGURE = (10.0, 5.0)

#: Colours of the arrays, in register order: light on the map's colours, drawn over a dark edge.
ARRAY_COLOURS = ("white", "magenta", "lime", "orange")
#: Colours of the arrays' curves on a white background.
CURVE_COLOURS = ("black", "#c51b7d", "#1b7837", "#e08214")


#: The colour scale of the maps, as the page draws it too (schema/outputs.json).
SCALE = OUTPUTS["colour_scale"]
#: Colour of the receivers that are not computed (outside the venue); no computed cell has it.
BLANK_COLOUR = SCALE["blank"]
#: The legends' words for those receivers, as the page's readout says them (schema/outputs.json).
NOT_COMPUTED = OUTPUTS["not_computed"]
#: Colours of the audience lines on the map, in order.
LINE_COLOURS = ("#303030", "#7f3b08", "#2d004b", "#00441b", "#67001f", "#053061")
#: Colour of the venue's solid surfaces on the map (walls, ceilings, balcony fronts).
SURFACE_COLOUR = "#262626"


def palette_lut(scale: dict = SCALE) -> list[tuple[float, float, float]]:
    """A scale's palette (the map's by default) as its scale["levels"] colours, low to high: entry
    i is the palette's stops interpolated linearly at i / (levels - 1). A value at the fraction t
    of the scale takes entry floor(t * levels) (the last at t = 1), as matplotlib's colour maps
    and the page do."""
    stops = scale["palette"]
    n = scale["levels"]
    lut = []
    for i in range(n):
        t = i / (n - 1)
        k = next(k for k in range(1, len(stops)) if t <= stops[k][0] or k == len(stops) - 1)
        (t0, c0), (t1, c1) = stops[k - 1], stops[k]
        f = (t - t0) / (t1 - t0)
        lut.append(tuple(a + f * (b - a) for a, b in zip(c0, c1)))
    return lut


def colour_map() -> ListedColormap:
    """The map's colour map: its ends are also the colours of the cells beyond the scale."""
    return ListedColormap(palette_lut(), name="zelk")


#: Characters of a user's name that a picture shows (names may have 100): a longer one is cut
#: with an ellipsis, so that legends and titles stay on the picture. Files and tables keep it whole.
PICTURE_NAME_CHARS = 40


def short(name: str) -> str:
    """A user's name as a picture shows it: cut to PICTURE_NAME_CHARS with an ellipsis."""
    name = str(name)
    return name if len(name) <= PICTURE_NAME_CHARS else name[:PICTURE_NAME_CHARS - 1] + "\u2026"


def text(name: str) -> str:
    """A user's name or title as matplotlib text: a `$` stays a dollar sign (no mathematics)."""
    return str(name).replace("$", r"\$")


def colour_range(levels: np.ndarray, dynamic_range: float, top: float | None = None,
                 step: float | None = None) -> tuple[float, float]:
    """(bottom, top) of the colour scale in dB: `dynamic_range` dB below the top.

    levels may hold one band's map or all of a run's maps (then they share the scale). The top
    is the SCALE["percentile"] (99.5th) percentile of the computed levels above the floor,
    rounded up to a multiple of SCALE["round_db"] (1 dB) or of `step`: the few cells next to a source point, where the level grows
    without bound, would otherwise leave the rest of the map in the bottom colour. The cells
    above the top are drawn in the top colour and the colour bar shows the scale open-ended.
    """
    if top is None:

        top = level_percentile(levels, SCALE["percentile"])
        top = 0.0 if top is None else top
        q = step or SCALE["round_db"]
        top = q * np.ceil(top / q)
    return top - dynamic_range, top


def map_figure_size(grid: Grid) -> tuple[float, float]:
    """(width, height) in inches of a map figure: 10 inches wide, as high as the section needs."""
    width = max(grid.xs[-1] - grid.xs[0], grid.step)
    height = max(grid.ys[-1] - grid.ys[0], grid.step)
    # 0.85 of the width is the axes (the rest the colour bar); 1.9 inches for title, labels and
    # the legend below the axes.
    return 10.0, round(float(np.clip(10.0 * height / width * 0.85 + 1.9, 4.2, 9.7)), 2)


def draw_arrays(ax, arrays: Sequence[LineArray], speed: float) -> None:
    """The arrays' source points as lines, box joints marked, muted boxes dashed."""
    for i, array in enumerate(arrays):
        colour = ARRAY_COLOURS[i % len(ARRAY_COLOURS)]
        pts = array.points(speed)
        on = array.active_mask(speed)
        # A dark edge around the colour keeps a light array visible on any cell (and in the legend).
        edge = [patheffects.Stroke(linewidth=4.0, foreground="black"), patheffects.Normal()]
        ax.plot(pts[:, 0], pts[:, 1], "-", color="black", lw=4.0, solid_capstyle="butt")
        ax.plot(np.where(on, pts[:, 0], np.nan), np.where(on, pts[:, 1], np.nan), "-", color=colour, lw=2.0,
                solid_capstyle="butt", label=text(short(array.name)), path_effects=edge)
        if not on.all():
            ax.plot(np.where(~on, pts[:, 0], np.nan), np.where(~on, pts[:, 1], np.nan), ":", color=colour, lw=1.5)
        ends = array.box_ends()
        ax.plot(ends[:, 0], ends[:, 1], "o", color=colour, mec="black", ms=3.0, mew=0.8)


def raised(grid: Grid, line: AudienceLine) -> bool:
    """True when the receivers just below the line are computed: a balcony or a tier over the
    room (drawn as a deck), not the floor that the venue's blank cells lie under."""
    if grid.inside is None:
        return True
    s, xy = line.samples()
    x = xy[:, 0]
    y = xy[:, 1] - line.height - grid.step
    return bool(np.mean(np.asarray(grid.inside(x, y), dtype=bool)) > 0.5)


def draw_audience(ax, grid: Grid, lines: Sequence[AudienceLine]) -> None:
    """Each audience line as the structure it is, and its listening height dashed.

    A floor or a rake with the blank cells under it is drawn as a solid edge; a line with
    computed cells under it (a balcony) as a hatched deck one grid step and at least 1.2 % of
    the section deep, hanging below the line.
    """
    rule = OUTPUTS["audience_lines"]  # as the page draws them
    depth = max(rule["deck_steps"] * grid.step, rule["deck_fraction"] * max(grid.ys[-1] - grid.ys[0], grid.step))
    for i, line in enumerate(lines):
        colour = LINE_COLOURS[i % len(LINE_COLOURS)]
        pts = np.asarray(line.points, dtype=np.float64)
        if raised(grid, line):
            outline = np.concatenate([pts, (pts - [0.0, depth])[::-1]])
            ax.add_patch(Polygon(outline, closed=True, facecolor="#8c8c8c", edgecolor=colour, hatch="////",
                                 lw=1.2, label=text(short(line.name))))
        else:
            ax.plot(pts[:, 0], pts[:, 1], "-", color=colour, lw=2.5, solid_capstyle="butt", label=text(short(line.name)))
        ax.plot(pts[:, 0], pts[:, 1] + line.height, "--", color="white", lw=1.0)
        ax.plot(pts[:, 0], pts[:, 1] + line.height, color=colour, lw=1.0, ls=(0, (2, 4)))


def draw_surfaces(ax, surfaces: Sequence[Surface]) -> None:
    """Each solid surface as a thick solid line over a light edge (visible on any colour)."""
    edge = [patheffects.Stroke(linewidth=5.0, foreground="white"), patheffects.Normal()]
    for surface in surfaces:
        pts = np.asarray(surface.points, dtype=np.float64)
        ax.plot(pts[:, 0], pts[:, 1], "-", color=SURFACE_COLOUR, lw=3.0, solid_capstyle="butt",
                path_effects=edge, label=text(short(surface.name)))


def plot_spl_map(grid: Grid, levels: np.ndarray, *, unit: str, title: str = "",
                 arrays: Sequence[LineArray] = (), speed: float | None = None,
                 audience: Sequence[AudienceLine] = (), dynamic_range: float = 40.0,
                 top: float | None = None, isobars: float | None = None,
                 reference: LevelReference = RELATIVE, surfaces: Sequence[Surface] = ()) -> Figure:
    """The SPL map of one band over the grid.

    levels         (ny, nx) dB; NaN for blank receivers (drawn in BLANK_COLOUR)
    unit           "m" or "ft", for the axis labels
    dynamic_range  dB from the top of the colour scale to its bottom
    top            dB at the top of the scale (None: from these levels, see colour_range; give
                   the same top to every band of a run so that their colours compare)
    isobars        None for continuous colour, or 3 or 6: stepped colours with isobars every
                   that many dB
    arrays, speed  the arrays to draw (speed of sound, unit per second, places their points)
    audience       audience lines to draw
    surfaces       solid surfaces to draw
    reference      what 0 dB is, for the colour bar
    Cells above the top take the top colour and cells below the bottom the bottom colour; the
    colour bar shows both ends open.
    """
    levels = np.asarray(levels, dtype=np.float64)
    xs, ys = grid.xs, grid.ys
    fig = Figure(figsize=map_figure_size(grid), dpi=DPI, layout="constrained")
    ax = fig.add_subplot()
    half = grid.step / 2
    _level_image(fig, ax, grid, levels, dynamic_range, top, isobars, reference)
    draw_audience(ax, grid, audience)
    draw_surfaces(ax, surfaces)
    if arrays and speed:
        draw_arrays(ax, arrays, speed)
    handles, _ = ax.get_legend_handles_labels()
    if np.isnan(levels).any():
        handles.append(Patch(facecolor=BLANK_COLOUR, edgecolor="#808080", label=NOT_COMPUTED["venue"]))
    if handles:
        # Below the axes, under the tick labels and the x label whatever the map's height (inches).
        below = ax.transAxes + ScaledTranslation(0.0, -0.45, fig.dpi_scale_trans)
        ax.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, 0.0), bbox_transform=below,
                  ncol=min(len(handles), 4), fontsize="small", frameon=False)
    ax.set_xlim(xs[0] - half, xs[-1] + half)
    ax.set_ylim(ys[0] - half, ys[-1] + half)
    ax.set_xlabel(f"x / {unit}")
    ax.set_ylabel(f"y / {unit}")
    ax.set_title(text(title))
    return fig


def _level_image(fig, ax, grid: Grid, levels: np.ndarray, dynamic_range: float, top: float | None,
                 isobars: float | None, reference: LevelReference) -> None:
    """The levels of the grid's cells as an image on the run's colour scale, with its colour bar."""
    bottom, top = colour_range(levels, dynamic_range, top, isobars)
    xs, ys = grid.xs, grid.ys
    ax.set_facecolor(BLANK_COLOUR)
    cmap = colour_map().with_extremes(bad=(0, 0, 0, 0))
    cmap.set_over(cmap(1.0))
    cmap.set_under(cmap(0.0))
    shown = np.ma.masked_invalid(levels)
    if isobars:
        steps = np.arange(bottom, top + 0.5 * isobars, isobars)
        norm = BoundaryNorm(steps, cmap.N, extend="both")
    else:
        norm = Normalize(bottom, top)
    # One image pixel per receiver cell, edges half a step beyond the outer receivers: every
    # computed cell is painted, the blank ones (transparent) show the background.
    half = grid.step / 2
    image = ax.imshow(shown, origin="lower", extent=(xs[0] - half, xs[-1] + half, ys[0] - half, ys[-1] + half),
                      cmap=cmap, norm=norm, interpolation="nearest", aspect="equal")
    if isobars and xs.size > 1 and ys.size > 1 and shown.count():
        # Only the isobars inside the map's range: matplotlib warns of a level it cannot draw.
        inner = steps[(steps > shown.min()) & (steps < shown.max())]
        if inner.size:
            ax.contour(xs, ys, shown, levels=inner, colors="k", linewidths=0.3, alpha=0.6)
    bar = fig.colorbar(image, ax=ax, shrink=0.9, pad=0.01, extend="both")
    bar.set_label(reference.label())


def draw_plan_arrays(ax, arrays: Sequence[LineArray], reach: float) -> None:
    """Each array seen from above: its hang at (x, z) and an arrow `reach` long along its aim."""
    edge = [patheffects.Stroke(linewidth=4.0, foreground="black"), patheffects.Normal()]
    for i, array in enumerate(arrays):
        colour = ARRAY_COLOURS[i % len(ARRAY_COLOURS)]
        # A picture's geometry only (no number of it reaches the engine), but its pixels are in a
        # file: the C library's sine and cosine, not NumPy's, whose loops differ in their last
        # bits with the CPU's features (and move an arrow's edge by a pixel's shade).
        a = math.radians(float(array.azimuth))
        dx, dz = reach * math.cos(a), reach * math.sin(a)
        ax.annotate("", xy=(array.x + dx, array.z + dz), xytext=(array.x, array.z),
                    arrowprops=dict(arrowstyle="-|>", color=colour, lw=2.0, path_effects=edge))
        ax.plot([array.x], [array.z], "o", color=colour, mec="black", ms=7.0, mew=1.2, label=text(array.name))


def _plan_view(plane: Plane, arrays: Sequence[LineArray]):
    """(figure, axes, plan grid, view) of a plane seen from above, the view (its limits and the
    arrows' length) holding the plane and the arrays; _plan_finish draws the outline, the arrays
    and the legend over the levels."""
    grid = plane.plan_grid()
    corners = np.asarray(plane.corners, dtype=np.float64)
    xs = np.concatenate([corners[:, 0], [a.x for a in arrays]])
    zs = np.concatenate([corners[:, 2], [a.z for a in arrays]])
    pad = 0.04 * max(np.ptp(xs), np.ptp(zs), grid.step) + grid.step
    width, height = np.ptp(xs) + 2 * pad, np.ptp(zs) + 2 * pad
    fig = Figure(figsize=(10.0, round(float(np.clip(10.0 * height / width * 0.85 + 1.9, 4.2, 9.7)), 2)), dpi=DPI,
                 layout="constrained")
    ax = fig.add_subplot()
    # z grows down the page: the plan seen from above.
    view = dict(reach=0.08 * max(width, height), x=(xs.min() - pad, xs.max() + pad),
                z=(zs.max() + pad, zs.min() - pad))
    return fig, ax, grid, view


def _plan_finish(fig, ax, plane: Plane, arrays: Sequence[LineArray], view: dict, unit: str, title: str,
                 values: np.ndarray | None = None) -> None:
    corners = np.asarray(plane.corners, dtype=np.float64)
    outline = Polygon(corners[:, [0, 2]], closed=True, fill=False, edgecolor="black", lw=1.5, label=text(plane.name))
    ax.add_patch(outline)
    draw_plan_arrays(ax, arrays, view["reach"])
    handles, _ = ax.get_legend_handles_labels()
    # A sample of the plane outside the venue (below the reflecting floor, behind a surface's solid
    # side) is not computed either: blank as the cells outside the polygon, and said so.
    blank = NOT_COMPUTED["plane_or_venue" if values is not None and np.isnan(values).any() else "plane"]
    handles.append(Patch(facecolor=BLANK_COLOUR, edgecolor="#808080", label=blank))
    below = ax.transAxes + ScaledTranslation(0.0, -0.45, fig.dpi_scale_trans)
    ax.legend(handles=handles, loc="upper center", bbox_to_anchor=(0.5, 0.0), bbox_transform=below,
              ncol=min(len(handles), 4), fontsize="small", frameon=False)
    ax.set_xlim(*view["x"])
    ax.set_ylim(*view["z"])
    ax.set_xlabel(f"x / {unit}")
    ax.set_ylabel(f"z / {unit}")
    ax.set_title(text(title))


def plot_plane_map(plane: Plane, levels: np.ndarray, *, unit: str, title: str = "",
                   arrays: Sequence[LineArray] = (), dynamic_range: float = 40.0, top: float | None = None,
                   isobars: float | None = None, reference: LevelReference = RELATIVE) -> Figure:
    """One band's levels over an audience plane seen from above (x across the page, z down it, as
    a plan drawn looking down with y up toward the viewer), its outline and the arrays with their
    aim. levels: (M,) dB of the plane's samples (Plane.samples' order); the other arguments as
    plot_spl_map's."""
    fig, ax, grid, view = _plan_view(plane, arrays)
    cells = plane.plan(np.asarray(levels, dtype=np.float64)[:, None])[:, :, 0]
    _level_image(fig, ax, grid, cells, dynamic_range, top, isobars, reference)
    _plan_finish(fig, ax, plane, arrays, view, unit, title, np.asarray(levels, dtype=np.float64))
    return fig


def plot_plane_difference(plane: Plane, diff: np.ndarray, *, unit: str, half_range: float, title: str = "",
                          arrays: Sequence[LineArray] = (), label: str = "B - A / dB") -> Figure:
    """The difference B - A of two designs' levels over one plane seen from above (diff: (M,) dB
    of the plane's samples), on plot_difference_map's diverging scale; the arrays drawn are B's."""
    fig, ax, grid, view = _plan_view(plane, arrays)
    cells = plane.plan(np.asarray(diff, dtype=np.float64)[:, None])[:, :, 0]
    _difference_image(fig, ax, grid, cells, half_range, label)
    _plan_finish(fig, ax, plane, arrays, view, unit, title)
    return fig


def plot_audience_levels(line: AudienceLine, levels: np.ndarray, labels: Sequence[str], *, unit: str,
                         title: str = "", reference: LevelReference = RELATIVE) -> Figure:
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
    ax.set_xlabel(f"x / {unit}" if line.along_x() else text(f"distance along {short(line.name)} / {unit}"))
    ax.set_ylabel(reference.label())
    ax.grid(True, alpha=0.4)
    ax.legend(loc="best", fontsize="small", ncol=2)
    ax.set_title(text(title or f"{short(line.name)}: level at {line.height:g} {unit} above the line"))
    return fig


def plot_eq(freqs: np.ndarray, curves: Mapping[str, np.ndarray], *, title: str = "") -> Figure:
    """EQ curves over a log frequency axis: dB to add at each frequency (Hz), one curve per array."""
    fig = Figure(figsize=CURVE_FIGURE, dpi=DPI, layout="constrained")
    ax = fig.add_subplot()
    for i, (name, curve) in enumerate(curves.items()):
        ax.semilogx(freqs, curve, color=CURVE_COLOURS[i % len(CURVE_COLOURS)], lw=1.5, label=text(short(name)))
    ax.axhline(0.0, color="grey", lw=0.8)
    ax.set_xlim(freqs.min(), freqs.max())
    ax.set_xlabel("frequency / Hz")
    ax.set_ylabel("EQ / dB")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="best")
    ax.set_title(text(title))
    return fig


def difference_colour_map() -> ListedColormap:
    """The colours of a difference map: blue where B is quieter than A, red where it is louder, white
    at no change (a diverging map, symmetric about 0 dB), as the page's B - A (schema/outputs.json)."""
    return ListedColormap(palette_lut(OUTPUTS["difference_scale"]), name="zelk-difference")


def _difference_image(fig, ax, grid: Grid, diff: np.ndarray, half_range: float, label: str) -> None:
    """B - A of the grid's cells as an image on the diverging scale, with its colour bar."""
    xs, ys = grid.xs, grid.ys
    ax.set_facecolor(BLANK_COLOUR)
    cmap = difference_colour_map().with_extremes(bad=(0, 0, 0, 0))
    half = grid.step / 2
    image = ax.imshow(np.ma.masked_invalid(diff), origin="lower",
                      extent=(xs[0] - half, xs[-1] + half, ys[0] - half, ys[-1] + half), cmap=cmap,
                      norm=Normalize(-half_range, half_range), interpolation="nearest", aspect="equal")
    bar = fig.colorbar(image, ax=ax, shrink=0.9, pad=0.01, extend="both")
    bar.set_label(label)


def plot_difference_map(grid: Grid, diff: np.ndarray, *, unit: str, half_range: float, title: str = "",
                        arrays: Sequence[LineArray] = (), speed: float | None = None,
                        audience: Sequence[AudienceLine] = (), label: str = "B - A / dB") -> Figure:
    """The difference of two maps over one grid, B - A in dB, on a diverging scale from
    -half_range to +half_range centred on 0 (cells beyond take the end colours). NaN cells (blank in
    either map) are drawn in BLANK_COLOUR; the arrays drawn are B's; label names the colour bar."""
    diff = np.asarray(diff, dtype=np.float64)
    xs, ys = grid.xs, grid.ys
    fig = Figure(figsize=map_figure_size(grid), dpi=DPI, layout="constrained")
    ax = fig.add_subplot()
    half = grid.step / 2
    _difference_image(fig, ax, grid, diff, half_range, label)
    draw_audience(ax, grid, audience)
    if arrays and speed:
        draw_arrays(ax, arrays, speed)
    ax.set_xlim(xs[0] - half, xs[-1] + half)
    ax.set_ylim(ys[0] - half, ys[-1] + half)
    ax.set_xlabel(f"x / {unit}")
    ax.set_ylabel(f"y / {unit}")
    ax.set_title(text(title))
    return fig


def plot_audience_pair(line: AudienceLine, levels: np.ndarray, line_b: AudienceLine | None,
                       levels_b: np.ndarray | None, labels: Sequence[str], *, unit: str,
                       names: tuple[str, str] = ("A", "B"), reference: LevelReference = RELATIVE) -> Figure:
    """The level along an audience line in two designs, one colour per band: A solid, B dashed
    (B's own samples; None when B has no line of that name)."""
    s, xy = line.samples()
    along = xy[:, 0] if line.along_x() else s
    fig = Figure(figsize=CURVE_FIGURE, dpi=DPI, layout="constrained")
    ax = fig.add_subplot()
    colours = matplotlib.colormaps["viridis"](np.linspace(0, 0.9, max(len(labels), 1)))
    if line_b is not None:
        sb, xyb = line_b.samples()
        along_b = xyb[:, 0] if line.along_x() else sb
    for j, label in enumerate(labels):
        ax.plot(along, levels[:, j], color=colours[j], lw=1.4, label=f"{label}, {text(short(names[0]))}")
        if line_b is not None:
            ax.plot(along_b, levels_b[:, j], color=colours[j], lw=1.4, ls="--", label=f"{label}, {text(short(names[1]))}")
    ax.set_xlabel(f"x / {unit}" if line.along_x() else text(f"distance along {short(line.name)} / {unit}"))
    ax.set_ylabel(reference.label())
    ax.grid(True, alpha=0.4)
    ax.legend(loc="best", fontsize="x-small", ncol=2)
    missing = "" if line_b is not None else f" ({text(short(names[1]))} has no such line)"
    ax.set_title(text(f"{short(line.name)}: {short(names[0])} solid, {short(names[1])} dashed{missing}"))
    return fig
