"""`zelk report DESIGN.toml -o DIR` and `zelk compare A.toml B.toml -o DIR`.

report writes report.pdf: what an engineer hands on after a design, in one file: the design (its
arrays, the rigging table of every box, the model), the map of every band and the broadband
A-weighted map, the levels along the audience lines and surfaces, the coverage table, the EQ
curve of every array at the listening position, the tool's version and the design's SHA-256.

compare writes, per band, the map of the difference B - A on a diverging scale centred on 0
(both designs computed on A's grid), the map of the difference of the A-weighted sums, the levels
of both along each audience line that both have, and compare.csv: the coverage figures of both
and their differences. Both commands write complete results or none (output.RunOutput).
"""

from __future__ import annotations

import argparse
import dataclasses
import math
import pathlib
import sys
from typing import Sequence

import numpy as np

from . import __version__, coverage, output, progress
from . import design as design_mod
from .reference import OUTPUTS, LevelReference
from .rules import DesignError, Shown

#: A4 portrait, inches, for the report's pages.
PAGE = (8.27, 11.69)
#: Rows of a table on one page of the report.
ROWS_PER_PAGE = 52


def add_parsers(sub, common, picture_options) -> None:
    """The report and compare commands of the tool's parser."""
    r = sub.add_parser("report", help="a PDF report of a design",
                       description="Writes DIR/report.pdf: the design (arrays, rigging table, model), every "
                                   "band's map and the broadband A-weighted map, the levels along the audience "
                                   "lines and surfaces, the coverage table, the EQ curves, the tool's version "
                                   "and the design's SHA-256.")
    r.add_argument("design", metavar="FILE.toml", help="the design file (docs/file-format.md)")
    r.add_argument("-o", "--output", metavar="DIR", required=True, help="folder for the results (made if missing)")
    picture_options(r)
    common(r)
    c = sub.add_parser("compare", help="the difference of two designs, band by band",
                       description="Writes into DIR the map of B - A per band (diff_NN_BAND.png) and of the "
                                   "A-weighted sums (diff_LA_sum.png), on A's grid; the levels of both along "
                                   "each audience line both have (audience_NAME.png); compare.csv, the coverage "
                                   "figures of both and their differences.")
    c.add_argument("design", metavar="A.toml", help="the design compared with (docs/file-format.md)")
    c.add_argument("other", metavar="B.toml", help="the design compared")
    c.add_argument("-o", "--output", metavar="DIR", required=True, help="folder for the results (made if missing)")
    common(c)


@dataclasses.dataclass
class Levels:
    """A design's levels: the grid (ny, nx, B) or None, per audience line and surface (M, B)."""

    grid: np.ndarray | None
    lines: list[np.ndarray]
    surfaces: list[np.ndarray]
    coverage: coverage.Coverage | None


def compute(design, engine, grid, enabled=None) -> Levels:
    """Every level of a design that its report or a comparison shows (grid: the grid to map on)."""
    grid_levels = None
    if grid is not None:
        with progress.bar(int(np.prod(grid.shape)), "grid", "receivers", enabled) as bar:
            grid_levels = engine.spl_map(grid, design.bands, progress=bar)
    lines = [engine.spl_map(line, design.bands) for line in design.audience]
    surfaces = [engine.spl_map(s, design.bands) for s in design.surfaces]
    figures = coverage.design_coverage(design, lines, surfaces) if lines or surfaces else None
    return Levels(grid_levels, lines, surfaces, figures)


def _checked_grid(design, args, cli):
    """The design's grid, its size checked as zelk map checks it; a report keeps its levels in
    memory (a map past the memory limit is zelk map's, which keeps them on disk)."""
    args.step = None
    grid = cli.map_grid(design, args)
    if args.levels_on_disk:
        raise DesignError("venue.grid", f"a grid whose levels fit in --max-memory ({args.max_memory} MiB) for a report "
                                        "(zelk map keeps larger maps on disk)", Shown("a larger grid"))
    return grid


# --- the report -----------------------------------------------------------------------------

def run_report(design, args, cli) -> int:
    from matplotlib.backends.backend_pdf import PdfPages
    import matplotlib

    grid = _checked_grid(design, args, cli)
    engine = design.engine(threads=args.threads)
    reference = engine.level_reference
    enabled = False if args.quiet else None
    with output.RunOutput(args.output, "report", args.design, ["report.pdf"]) as out:
        levels = compute(design, engine, grid, enabled)
        pages = report_pages(design, engine, grid, levels, reference, out.design_sha256, args)

        def write(path):
            # TrueType fonts: the PDF's text can be searched and read back (pdftotext).
            with matplotlib.rc_context({"pdf.fonttype": 42}), PdfPages(path, metadata={
                    "Title": f"ZELK design report: {pathlib.Path(design.source).name}",
                    "Creator": f"zelk {__version__}", "Subject": f"design SHA-256 {out.design_sha256}"}) as pdf:
                for page in pages:
                    pdf.savefig(page())
        out.write("report.pdf", write)
        out.commit()
    if not args.quiet:
        print(f"wrote {out.folder}/report.pdf ({len(pages)} pages)")
    return 0


def report_pages(design, engine, grid, levels: Levels, reference: LevelReference, sha256: str, args) -> list:
    """The report's pages, each a function that makes its figure (made one at a time, as saved)."""
    from . import plots
    from .bands import eq_frequencies

    stem = pathlib.Path(design.source).stem
    labels = design.bands.labels
    pages = [lambda: _cover(design, sha256, reference)]
    for chunk in _chunks(_rigging_rows(design), ROWS_PER_PAGE):
        pages.append(lambda chunk=chunk: _table_page("Rigging: every box of every array", _RIGGING_HEAD, chunk))
    if grid is not None:
        bottom, top = plots.colour_range(levels.grid, args.dynamic_range, args.top)
        common = dict(unit=design.unit, arrays=design.arrays, speed=design.speed, audience=design.audience,
                      surfaces=design.surfaces, dynamic_range=args.dynamic_range, reference=reference)
        for j, label in enumerate(labels):
            pages.append(lambda j=j, label=label: plots.plot_spl_map(
                grid, levels.grid[:, :, j], title=f"{stem}: {label}", top=top, **common))
        a_sum = engine.broadband(levels.grid, design.bands, "A")
        pages.append(lambda: plots.plot_spl_map(
            grid, a_sum, title=f"{stem}: all bands, A-weighted", top=None,
            **dict(common, reference=LevelReference(f"{reference.text}, A-weighted", reference.key))))
    for line, lv in zip([*design.audience, *design.surfaces], [*levels.lines, *levels.surfaces]):
        pages.append(lambda line=line, lv=lv: plots.plot_audience_levels(line, lv, labels, unit=design.unit,
                                                                         reference=reference))
    if levels.coverage is not None:
        rows = [[f.line, f.band, f"{f.mean:.1f}", f"{f.std:.2f}", f"{f.spread:.2f}", f"{f.min:.1f}", f"{f.max:.1f}",
                 "-" if math.isnan(f.slope) else f"{f.slope:.2f}"] for f in levels.coverage.rows()]
        for chunk in _chunks(rows, ROWS_PER_PAGE):
            pages.append(lambda chunk=chunk: _table_page(
                f"Coverage ({reference.text}; spread: 90th minus 10th percentile)", _COVERAGE_HEAD, chunk))
    freqs = eq_frequencies(design.eq.points)
    curves = {}
    for register, array in enumerate(design.arrays, start=1):
        name = array.name if array.name not in curves else f"{array.name} ({register})"
        curves[name] = engine.stack_eq(register, design.eq.position, freqs, design.eq.smooth)
    x, y = design.eq.position
    pages.append(lambda: plots.plot_eq(freqs, curves, title=f"{stem}: EQ at x = {x:g} {design.unit}, "
                                                              f"y = {y:g} {design.unit}"))
    return pages


def _chunks(rows: list, n: int) -> list[list]:
    return [rows[k:k + n] for k in range(0, len(rows), n)] or [[]]


_RIGGING_HEAD = ["array", "box", "face", "splay °", "aim °", "arc °", "delay ms", "gain dB", "on", "axis meets"]
_COVERAGE_HEAD = ["line", "band", "mean dB", "std dB", "spread dB", "min dB", "max dB", "dB/doubling"]


def _rigging_rows(design) -> list[list[str]]:
    """A row per box: its face, splay, aim (degrees below the horizontal), arc, delay, gain, on,
    and where its axis meets an audience line (the rigging of zelk optimise's rigging.csv)."""
    from .optimise import rigging

    boxes = [box for array in design.arrays for box in array.boxes]
    rows = []
    for r, box in zip(rigging(design, range(len(design.arrays))), boxes):
        meets = f"{r['line']} at x = {r['x']:.2f}" if r["line"] is not None else "-"
        rows.append([r["array"], str(r["box"]), f"{box.face:.4g}", f"{r['splay']:g}", f"{r['aim']:.3f}", f"{box.arc:g}",
                     f"{r['delay']:g}", f"{r['gain']:.2f}", "on" if box.on else "off", meets])
    return rows


def _design_lines(design, sha256: str, reference: LevelReference) -> list[str]:
    """The cover's text: the file, the tool, the air and the model, the arrays, venue and bands."""
    from .acoustics import calibration

    src = pathlib.Path(design.source)
    model = design.model
    lines = [f"File: {src.name}", f"SHA-256: {sha256}", f"Tool: zelk {__version__}", "",
             f"Unit: {design.unit}; speed of sound {design.speed:.2f} {design.unit}/s"]
    if model is not None:
        lines.append(f"Air: {model.temperature_c:g} °C, {model.humidity:g} % humidity, {model.pressure_kpa:g} kPa; "
                     f"absorption {'on' if model.air_absorption else 'off'}")
        if model.floor is not None:
            lines.append(f"Reflecting floor at y = {model.floor.y:g} {design.unit}, reflection "
                         f"{np.asarray(model.floor.reflection).tolist()}")
    calibrated = calibration(design.arrays)[0]
    lines.append(f"Levels: {reference.text}" + ("" if calibrated else " (uncalibrated)"))
    lines.append("")
    lines.append(f"Arrays ({len(design.arrays)}):")
    for a in design.arrays:
        directivity = a.directivity if isinstance(a.directivity, str) else "polar file"
        length = sum(float(b.face) for b in a.boxes)
        lines.append(f"  {a.name}: top at x = {a.x:g}, y = {a.y:g} {design.unit}, tilt {a.tilt:g}°, "
                     f"{len(a.boxes)} boxes, {length:.3f} {design.unit} of faces, {directivity}")
    if design.grid is not None:
        g = design.grid
        lines.append(f"Grid: x {g.x[0]:g} to {g.x[1]:g}, y {g.y[0]:g} to {g.y[1]:g} {design.unit}, "
                     f"step {g.step:g} {design.unit}")
    for line in design.audience:
        lines.append(f"Audience line {line.name}: {len(line.points)} points, listening height {line.height:g} "
                     f"{design.unit}")
    for s in design.surfaces:
        lines.append(f"Surface {s.name}: {len(s.points)} points")
    lines.append(f"Bands: {', '.join(design.bands.labels)}")
    x, y = design.eq.position
    lines.append(f"EQ: at x = {x:g}, y = {y:g} {design.unit}, {design.eq.points} points, smoothing {design.eq.smooth}")
    return lines


def _cover(design, sha256: str, reference: LevelReference):
    from matplotlib.figure import Figure
    from .plots import text

    fig = Figure(figsize=PAGE)
    fig.text(0.08, 0.95, text(f"ZELK design report: {pathlib.Path(design.source).stem}"), fontsize=16,
             fontweight="bold", va="top")
    fig.text(0.08, 0.91, "\n".join(text(line) for line in _design_lines(design, sha256, reference)), fontsize=8.5,
             va="top", family="monospace", linespacing=1.5)
    return fig


def _table_page(title: str, head: Sequence[str], rows: list[list[str]]):
    from matplotlib.figure import Figure
    from .plots import text

    fig = Figure(figsize=PAGE)
    fig.text(0.06, 0.96, text(title), fontsize=12, fontweight="bold", va="top")
    widths = [max(len(str(c)) for c in col) for col in zip(head, *rows)]
    lines = ["  ".join(str(c).rjust(w) if i else str(c).ljust(w) for i, (c, w) in enumerate(zip(row, widths)))
             for row in [head, *rows]]
    fig.text(0.06, 0.92, "\n".join(text(line) for line in lines), fontsize=7.5, va="top", family="monospace",
             linespacing=1.45)
    return fig


# --- the comparison -------------------------------------------------------------------------

def difference_range(diff: np.ndarray) -> float:
    """Half the span of the difference scale, dB: the difference scale's percentile of |B - A|
    over the cells computed in both, rounded up to its round_db, at least min_half_range_db."""
    rule = OUTPUTS["difference_scale"]
    v = np.abs(diff[np.isfinite(diff)])
    half = float(np.percentile(v, rule["percentile"])) if v.size else 0.0
    q = rule["round_db"]
    return max(rule["min_half_range_db"], q * math.ceil(half / q))


def difference_map():
    """The diverging colour map of the differences: blue below 0, white at 0, red above."""
    from matplotlib.colors import ListedColormap
    from .plots import palette_lut

    return ListedColormap(palette_lut(OUTPUTS["difference_scale"]), name="zelk-difference")


def plot_difference(grid, diff: np.ndarray, *, unit: str, title: str, design):
    """The map of B - A over A's grid, centred on 0 (NaN: blank in either design)."""
    from matplotlib.colors import Normalize
    from matplotlib.figure import Figure
    from . import plots

    half = difference_range(diff)
    xs, ys = grid.xs, grid.ys
    fig = Figure(figsize=plots.map_figure_size(grid), dpi=plots.DPI, layout="constrained")
    ax = fig.add_subplot()
    ax.set_facecolor(plots.BLANK_COLOUR)
    cmap = difference_map().with_extremes(bad=(0, 0, 0, 0))
    h = grid.step / 2
    image = ax.imshow(np.ma.masked_invalid(diff), origin="lower", extent=(xs[0] - h, xs[-1] + h, ys[0] - h, ys[-1] + h),
                      cmap=cmap, norm=Normalize(-half, half), interpolation="nearest", aspect="equal")
    bar = fig.colorbar(image, ax=ax, shrink=0.9, pad=0.01, extend="both")
    bar.set_label("level of B - level of A / dB")
    plots.draw_audience(ax, grid, design.audience)
    ax.set_xlabel(f"x / {unit}")
    ax.set_ylabel(f"y / {unit}")
    ax.set_title(plots.text(title))
    return fig


def plot_both(line, a_levels, b_levels, labels, *, unit: str, names: tuple[str, str], reference: LevelReference):
    """The levels of A (solid) and B (dashed) along one audience line, a colour per band."""
    import matplotlib
    from matplotlib.figure import Figure
    from . import plots

    s, xy = line.samples()
    along = xy[:, 0] if line.along_x() else s
    fig = Figure(figsize=plots.CURVE_FIGURE, dpi=plots.DPI, layout="constrained")
    ax = fig.add_subplot()
    colours = matplotlib.colormaps["viridis"](np.linspace(0, 0.9, max(len(labels), 1)))
    for j, label in enumerate(labels):
        ax.plot(along, a_levels[:, j], color=colours[j], lw=1.4, label=f"{label} A")
        ax.plot(along, b_levels[:, j], color=colours[j], lw=1.4, ls="--", label=f"{label} B")
    ax.set_xlabel(f"x / {unit}" if line.along_x() else plots.text(f"distance along {line.name} / {unit}"))
    ax.set_ylabel(reference.label())
    ax.grid(True, alpha=0.4)
    ax.legend(loc="best", fontsize="x-small", ncol=2)
    ax.set_title(plots.text(f"{line.name}: A = {names[0]} (solid), B = {names[1]} (dashed)"))
    return fig


COMPARE_FIGURES = coverage.COLUMNS[2:]


def compare_columns(a: coverage.Coverage | None, b: coverage.Coverage | None) -> tuple[list[str], list[list]]:
    """(header, columns) of compare.csv: per line and band that both designs have (and the
    overall row), each coverage figure of A, of B and B - A; no row without audience lines."""
    rows_b = {(f.line, f.band): f for f in (b.rows() if b is not None else [])}
    header = ["line", "band"] + [f"{name}_{side}" for name in COMPARE_FIGURES for side in ("a", "b", "diff")]
    rows = []
    for fa in (a.rows() if a is not None else []):
        fb = rows_b.get((fa.line, fa.band))
        if fb is None:
            continue
        row = [fa.line, fa.band]
        for va, vb in zip(fa.row()[2:], fb.row()[2:]):
            row += [va, vb, vb - va]
        rows.append(row)
    return header, [list(c) for c in zip(*rows)] if rows else [[] for _ in header]


def run_compare(a, args, cli) -> int:
    b = design_mod.load(args.other)
    if b.band_table != a.band_table:
        raise DesignError("bands", "the same [bands] in both designs to compare them band by band",
                          Shown(f"other bands in {args.other}"))
    if b.unit != a.unit:
        raise DesignError("unit", f"the unit of {args.design} ({a.unit}) in both designs", b.unit)
    grid = _checked_grid(a, args, cli)
    if grid is None:
        raise DesignError("venue.grid", "a [venue.grid] in A to map the difference on")
    labels = a.bands.labels
    names = [f"diff_{j + 1:02d}_{design_mod.band_file_label(label)}.png" for j, label in enumerate(labels)]
    both = [line for line in a.audience if any(o.name == line.name for o in b.audience)]
    pictures = output.unique_names([f"audience_{output.file_part(line.name)}.png" for line in both])
    planned = names + ["diff_LA_sum.png"] + pictures + ["compare.csv"]
    enabled = False if args.quiet else None
    engine_a, engine_b = a.engine(threads=args.threads), b.engine(threads=args.threads)
    reference = engine_a.level_reference
    with output.RunOutput(args.output, "compare", args.design, planned) as out:
        la = compute(a, engine_a, grid, enabled)
        # B on A's grid, with B's own audience lines: its lines are compared by name.
        lb = compute(b, engine_b, grid, enabled)
        diff = lb.grid - la.grid
        stem_a, stem_b = pathlib.Path(a.source).stem, pathlib.Path(b.source).stem
        files = [(name, output.figure_writer(plot_difference, grid, diff[:, :, j], unit=a.unit, design=a,
                                             title=f"{stem_b} - {stem_a}: {label}"))
                 for j, (label, name) in enumerate(zip(labels, names))]
        a_sum = engine_b.broadband(lb.grid, b.bands, "A") - engine_a.broadband(la.grid, a.bands, "A")
        files.append(("diff_LA_sum.png", output.figure_writer(plot_difference, grid, a_sum, unit=a.unit, design=a,
                                                             title=f"{stem_b} - {stem_a}: all bands, A-weighted")))
        for line, name in zip(both, pictures):
            k_a = a.audience.index(line)
            k_b = next(k for k, o in enumerate(b.audience) if o.name == line.name)
            files.append((name, output.figure_writer(plot_both, line, la.lines[k_a], lb.lines[k_b], labels,
                                                     unit=a.unit, names=(stem_a, stem_b), reference=reference)))
        files.append(("compare.csv", output.csv_writer(*compare_columns(la.coverage, lb.coverage))))
        with progress.bar(len(files), "files", "files", enabled) as bar:
            out.write_all(files, bar)
        out.commit()
    if not args.quiet:
        print(f"wrote {len(out.written)} files to {out.folder}/: " + " ".join(out.written))
        finite = diff[np.isfinite(diff)]
        if finite.size:
            print(f"B - A over the grid: {finite.min():+.1f} to {finite.max():+.1f} dB")
    return 0
