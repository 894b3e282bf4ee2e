"""`zelk report DESIGN.toml -o DIR` and `zelk compare A.toml B.toml -o DIR`: what an engineer hands
on after a design session.

The report is one PDF (report.pdf):
- the design (its file, SHA-256, the tool's and the library's versions, the arrays, the model),
- the rigging table of every array (with its z, azimuth and horizontal pattern when the design
  has planes or an array placed off the section),
- every band's map, then the broadband A-weighted map,
- each plane seen from above, per band on the maps' one scale, then broadband A-weighted,
- the level along every audience line and surface,
- the coverage table,
- the EQ curve of every array.

A comparison maps the difference B - A of two designs over the same venue, per band and
broadband A-weighted, on a diverging scale centred on 0 dB, and so over each plane the two designs
share (by name, with the same corners and step; any other plane is named in one line). It draws
each audience line with the levels of both designs, and writes compare.csv: the coverage figures
of both (the planes' too) and their differences. Both commands compute with the same engine as
`zelk map` and write their files all or none.
"""

from __future__ import annotations

import pathlib
import sys

import numpy as np

from .. import binding, coverage, output, progress
from .. import design as design_mod
from ..bands import eq_frequencies
from ..design import Design, DesignError
from ..errors import Shown
from ..version import __version__
from . import options
from .map import audience_levels, empty_notes, map_grid, plane_names, plane_views, run_scale

#: Pages of the report are A4, portrait (inches).
PAGE = (8.27, 11.69)
#: Rows of a rigging table per page.
RIGGING_ROWS = 45
#: The columns of compare.csv: the line and band, then for each figure A, B and B - A.
FIGURES = ("mean_db", "std_db", "spread_db", "min_db", "max_db", "slope_db_per_doubling")


def add_parsers(sub) -> None:
    """The `report` and `compare` subcommands of the command-line tool."""
    r = sub.add_parser("report", help="a PDF report of a design: arrays, rigging, maps, coverage, EQ",
                       description="Writes into DIR report.pdf: the design (file, SHA-256, the tool's and the "
                                   "library's versions, arrays and model), the rigging table of every array, "
                                   "every band's map and the broadband A-weighted map, each plane's plan view per "
                                   "band and broadband A-weighted, the level along every "
                                   "audience line and surface, the coverage table and the EQ curve of every "
                                   "array at eq.position.")
    options.design_and_output(r)
    options.picture_options(r)
    r.set_defaults(step=None, isobars=None)
    options.size_options(r)
    options.common_options(r)

    c = sub.add_parser("compare", help="the difference of two designs over the same venue",
                       description="Writes into DIR per band the difference map B - A (diff_NN_BAND.png) and "
                                   "the broadband A-weighted one (diff_LA_sum.png), on a diverging scale "
                                   "centred on 0 dB; the same over each plane of both designs "
                                   "(diff_plane_NAME_NN_BAND.png, diff_plane_NAME_LA_sum.png); the level "
                                   "along each audience line in both designs "
                                   "(audience_NAME.png); and compare.csv, the coverage figures of both and "
                                   "their differences. Both designs need the same unit, bands and grid.")
    c.add_argument("design", metavar="A.toml", help="the first design, the reference (docs/file-format.md)")
    c.add_argument("design_b", metavar="B.toml", help="the second design, compared with the first")
    options.output_folder(c)
    c.add_argument("--range", dest="dynamic_range", type=float, default=None, metavar="DB",
                   help="dB from 0 to either end of the difference scale (default: the 99.5th percentile "
                        "of |B - A| over the computed cells, rounded up to a whole dB, at least 1)")
    c.set_defaults(step=None, top=None, per_band_scale=False, isobars=None)
    options.size_options(c)
    options.common_options(c)


def run(args) -> int:
    """Runs `zelk report` or `zelk compare`."""
    if args.command == "report":
        return _report(design_mod.load(args.design), args)
    return _compare(args)


# --- what both compute ---------------------------------------------------------------------

class Levels:
    """A design's levels as `zelk map` computes them: grid (ny, nx, B) or None, each audience
    line's, surface's and plane's (M, B), their coverage figures, and the broadband A-weighted
    sums."""

    def __init__(self, design: Design, args, quiet: bool):
        self.design = design
        self.grid = map_grid(design, args)
        self.engine = design.engine(threads=args.threads)
        enabled = False if quiet else None
        self.grid_levels = None
        if self.grid is not None:
            with progress.bar(int(np.prod(self.grid.shape)), "grid", "receivers", enabled) as bar:
                self.grid_levels = self.engine.spl_map(self.grid, design.bands, progress=bar)
        self.line_levels, self.surface_levels, self.plane_levels = audience_levels(design, self.engine, enabled)
        for note in empty_notes(design, self.line_levels, self.surface_levels, self.plane_levels):
            print(note, file=sys.stderr)
        self.figures = coverage.design_coverage(design, self.line_levels, self.surface_levels, self.plane_levels) \
            if design.audience or design.surfaces or design.planes else None

    def broadband_a(self, levels: np.ndarray) -> np.ndarray:
        return self.engine.broadband(levels, self.design.bands, "A")


def _grid_words(design: Design) -> str:
    g = design.grid
    return "no grid" if g is None else f"x {g.x[0]:g} ... {g.x[1]:g}, y {g.y[0]:g} ... {g.y[1]:g}, " \
                                       f"step {g.step:g} {design.unit}"


# --- the report --------------------------------------------------------------------------------

def _text_page(title: str, lines: list[str], *, mono: bool = False):
    from matplotlib.figure import Figure

    from .. import plots  # matplotlib, loaded when pictures are drawn

    fig = Figure(figsize=PAGE, dpi=plots.DPI)
    fig.text(0.07, 0.95, plots.text(title), fontsize=15, weight="bold", va="top")
    y = 0.91
    for line in lines:
        fig.text(0.07, y, plots.text(line), fontsize=7.5 if mono else 9.5, va="top",
                 family="monospace" if mono else None)
        y -= 0.0165 if mono else 0.021
    return fig


def _design_lines(design: Design, digest: str) -> list[str]:
    lib = binding.library_version() or "of unknown version"
    lines = [f"design file: {pathlib.Path(design.source).name}",
             f"SHA-256: {digest}",
             f"zelk {__version__}; library {lib}; kernel {binding.kernel_name()}",
             "",
             f"unit: {design.unit}; speed of sound: {design.speed:.6g} {design.unit}/s",
             f"bands: {', '.join(design.bands.labels)} ({design.bands.per_band} frequencies a band)",
             f"grid: {_grid_words(design)}",
             f"audience lines: {', '.join(line.name for line in design.audience) or 'none'}",
             f"surfaces: {', '.join(s.name for s in design.surfaces) or 'none'}"] + \
        (["planes (seen from above):"] + [f"  {p.name}: {p.shape[0]} samples every {p.step:g} {design.unit}, ears "
                                          f"{p.height:g} {design.unit} above it, weight {p.weight:g}"
                                          for p in design.planes] if design.planes else []) + [
             f"EQ position: x = {design.eq.position[0]:g}, y = {design.eq.position[1]:g} {design.unit}", ""]
    model = design.model
    if model is None:
        lines.append("model: free field, omni boxes (the five operations' model)")
    else:
        parts = []
        if model.air_absorption:
            parts.append(f"air absorption at {model.temperature_c:g} degC, {model.humidity:g} % RH, "
                         f"{model.pressure_kpa:g} kPa")
        if model.floor is not None:
            parts.append(f"a reflecting floor at y = {model.floor.y:g} {design.unit}")
        lines.append("model: " + ("; ".join(parts) if parts else "directivity and calibration only"))
    lines += ["", "arrays:"]
    placed = _placed(design)
    for a in design.arrays:
        lines.append(f"  {a.name}: {len(a.boxes)} boxes from x = {a.x:g}, y = {a.y:g} {design.unit}, "
                     f"tilt {a.tilt:g} deg, {_pattern(a.directivity)}")
        if placed:
            lines.append(f"    {_placement(a, design.unit)}")
    return lines


def _placed(design: Design) -> bool:
    """Whether the report shows the arrays' places across the room: a design with planes, or with
    an array off the section. (Otherwise its text is the section's alone.)"""
    return bool(design.planes or design_mod.placed_arrays(design))


def _pattern(pattern) -> str:
    return pattern if isinstance(pattern, str) else f"polar ({pattern.source})"


def _placement(array, unit: str) -> str:
    return f"z = {array.z:g} {unit}, azimuth {array.azimuth:g} deg, horizontal {_pattern(array.horizontal)}"


def _rigging_lines(design: Design) -> list[list[str]]:
    """The rigging table of every array, a page's worth of rows at a time."""
    rows = []
    placed = _placed(design)
    for a in design.arrays:
        rows.append(f"{a.name} (tilt {a.tilt:g} deg" + (f"; {_placement(a, design.unit)})" if placed else ")"))
        rows.append(f"{'box':>4} {'face ' + design.unit:>9} {'splay deg':>10} {'aim deg':>9} {'gain dB':>8} "
                    f"{'delay ms':>9} {'on':>4}")
        for i, (box, aim) in enumerate(zip(a.boxes, a.aim_angles()), start=1):
            gain = box.gain_db if box.gain_db is not None else float(binding.db_of_amplitude([box.weight])[0]) \
                if box.weight else 0.0
            rows.append(f"{i:>4} {box.face:>9.4g} {box.splay:>10.4g} {aim:>9.3f} {gain:>8.2f} "
                        f"{box.delay_ms:>9.3f} {'yes' if box.on else 'off':>4}")
        rows.append("")
    return [rows[k:k + RIGGING_ROWS] for k in range(0, len(rows), RIGGING_ROWS)]


def report_pages(design: Design, levels: Levels, args) -> list:
    """The report's figures, page by page."""
    from .. import plots  # matplotlib, loaded when pictures are drawn

    digest = output.design_hash(design.source)
    pages = [_text_page(f"ZELK report: {pathlib.Path(design.source).stem}", _design_lines(design, digest))]
    for k, chunk in enumerate(_rigging_lines(design)):
        pages.append(_text_page("Rigging" + (f" (continued)" if k else ""), chunk, mono=True))
    stem = pathlib.Path(design.source).stem
    reference = levels.engine.level_reference
    common = dict(unit=design.unit, arrays=design.arrays, speed=design.speed, audience=design.audience,
                  dynamic_range=args.dynamic_range, reference=reference, surfaces=design.surfaces)
    # The one scale of the section's maps and the planes' plan views, as `zelk map`'s.
    scale = run_scale(levels.grid_levels, levels.plane_levels, len(design.bands.labels), args)
    if levels.grid is not None:
        for j, label in enumerate(design.bands.labels):
            pages.append(plots.plot_spl_map(levels.grid, levels.grid_levels[:, :, j], title=f"{stem}: {label}",
                                            top=args.top if scale is None else scale[1], **common))
        total = levels.broadband_a(levels.grid_levels)
        pages.append(plots.plot_spl_map(levels.grid, total, title=f"{stem}: broadband, A-weighted",
                                        top=args.top, **common))
    labels = design.bands.labels
    for plane, lv in zip(design.planes, levels.plane_levels):
        # Per band on the maps' one scale, then broadband A-weighted on its own, as `zelk map` draws them.
        for make, a, k in plane_views(design, plane, lv, levels.broadband_a(lv), args, scale,
                                      reference):
            pages.append(make(*a, **k))
    for line, lv in zip(design.audience, levels.line_levels):
        pages.append(plots.plot_audience_levels(line, lv, labels, unit=design.unit, reference=reference))
    for surface, lv in zip(design.surfaces, levels.surface_levels):
        pages.append(plots.plot_audience_levels(surface, lv, labels, unit=design.unit, reference=reference,
                                                title=f"{surface.name}: level at the surface, on its room side"))
    if levels.figures is not None:
        pages.append(_text_page("Coverage", [f"levels in {reference.text}", ""] +
                                coverage.table(levels.figures).split("\n"), mono=True))
    freqs = eq_frequencies(design.eq.points)
    curves = {}
    for register, array in enumerate(design.arrays, start=1):
        name = array.name if array.name not in curves else f"{array.name} ({register})"
        curves[name] = levels.engine.stack_eq(register, design.eq.position, freqs, design.eq.smooth)
    p = design.eq.position
    pages.append(plots.plot_eq(freqs, curves, title=f"{stem}: EQ at x = {p[0]:g} {design.unit}, "
                                                    f"y = {p[1]:g} {design.unit}"))
    return pages


def pdf_writer(pages: list):
    """A writer of the pages as one PDF, without a creation date (the same file for the same run)."""
    def write(path: pathlib.Path) -> None:
        from matplotlib.backends.backend_pdf import PdfPages

        with PdfPages(path, metadata={"CreationDate": None, "Creator": f"zelk {__version__}"}) as pdf:
            for fig in pages:
                pdf.savefig(fig)
    return write


def _report(design: Design, args) -> int:
    with output.RunOutput(args.output, "report", args.design, ["report.pdf"]) as out:
        levels = Levels(design, args, args.quiet)
        pages = report_pages(design, levels, args)
        out.write_all([("report.pdf", pdf_writer(pages))], None)
        out.commit()
    if not args.quiet:
        print(f"wrote report.pdf ({len(pages)} pages) to {out.folder}/")
    return 0


# --- the comparison ----------------------------------------------------------------------------

def check_comparable(a: Design, b: Design) -> None:
    """Refuses a second design whose map cannot be subtracted from the first's, naming its key."""
    if a.unit != b.unit:
        raise DesignError("unit", f"the unit of {pathlib.Path(a.source).name} (\"{a.unit}\")", b.unit)
    if tuple(a.bands.labels) != tuple(b.bands.labels) or a.bands.per_band != b.bands.per_band or \
            not np.array_equal(a.bands.freqs, b.bands.freqs):
        raise DesignError("bands", f"the bands of {pathlib.Path(a.source).name} "
                          f"({', '.join(a.bands.labels)})", Shown(", ".join(b.bands.labels)))
    same_grid = (a.grid is None) == (b.grid is None) and (a.grid is None or (
        tuple(a.grid.x) == tuple(b.grid.x) and tuple(a.grid.y) == tuple(b.grid.y) and a.grid.step == b.grid.step))
    if not same_grid:
        raise DesignError("venue.grid", f"the grid of {pathlib.Path(a.source).name} ({_grid_words(a)})",
                          Shown(_grid_words(b)))


def difference_scale(diffs: list[np.ndarray], given: float | None) -> float:
    """dB from 0 to either end of the difference scale: given, or the 99.5th percentile of |B - A|
    over the computed cells, rounded up to a whole dB, at least 1."""
    if given is not None:
        return float(given)
    values = np.concatenate([np.abs(d[np.isfinite(d)]).ravel() for d in diffs]) if diffs else np.zeros(0)
    if values.size == 0:
        return 1.0
    return max(1.0, float(np.ceil(np.percentile(values, 99.5))))


def compare_rows(fa, fb) -> tuple[list[str], list[list]]:
    """(header, columns) of compare.csv: per line and band present in either design, its figures
    in A and B and B - A (empty where a design lacks the line); the weighted rows last."""
    def by_key(cov):
        return {(f.line, f.band): f for f in cov.rows()} if cov is not None else {}

    a, b = by_key(fa), by_key(fb)
    keys = list(a) + [k for k in b if k not in a]
    keys = [k for k in keys if k[0] != coverage.OVERALL] + [k for k in keys if k[0] == coverage.OVERALL]
    header = ["line", "band"] + [f"{name}_{side}" for name in FIGURES for side in ("a", "b", "b_minus_a")]
    rows = []
    for key in keys:
        row = list(key)
        for name in FIGURES:
            attr = {"mean_db": "mean", "std_db": "std", "spread_db": "spread", "min_db": "min", "max_db": "max",
                    "slope_db_per_doubling": "slope"}[name]
            va = getattr(a[key], attr) if key in a else float("nan")
            vb = getattr(b[key], attr) if key in b else float("nan")
            row += [va, vb, vb - va]
        rows.append(row)
    return header, [list(c) for c in zip(*rows)] if rows else [[] for _ in header]


def _compare(args) -> int:
    a = design_mod.load(args.design)
    try:  # a fault of B names B's file
        b = design_mod.load(args.design_b)
        check_comparable(a, b)
    except DesignError as err:
        print(f"zelk: {args.design_b}: {err}", file=sys.stderr)
        return 2
    grid_names = [f"diff_{j + 1:02d}_{design_mod.band_file_label(label)}.png" for j, label in
                  enumerate(a.bands.labels)] + ["diff_LA_sum.png"] if a.grid is not None else []
    pictures = output.unique_names([f"audience_{output.file_part(line.name)}.png" for line in a.audience])
    planes, notes = matched_planes(a, b)
    for note in notes:
        print(note, file=sys.stderr)
    plane_files = [names for k, names in enumerate(_plane_difference_names(a)) if k in planes]
    with output.RunOutput(args.output, "compare", args.design,
                          grid_names + [n for names in plane_files for n in names] + pictures + ["compare.csv"]) as out:
        files = _comparison_files(a, b, args, pictures, planes, plane_files)
        out.write_all(files, None)
        out.commit()
    if not args.quiet:
        print(f"wrote {len(out.written)} files to {out.folder}/: " + " ".join(out.written))
    return 0


def matched_planes(a: Design, b: Design) -> tuple[dict[int, int], list[str]]:
    """The planes of A whose difference is mapped, {index in A: index in B} (matched by name, the
    same corners and step), and one line for each plane that is not, saying why."""
    name_a, name_b = pathlib.Path(a.source).name, pathlib.Path(b.source).name
    in_b = {plane.name: k for k, plane in reversed(list(enumerate(b.planes)))}
    in_a = {plane.name for plane in a.planes}
    matched, notes = {}, []
    for k, plane in enumerate(a.planes):
        other = in_b.get(plane.name)
        if other is None:
            notes.append(f"zelk: note: plane \"{plane.name}\" is in {name_a} only: its difference is not mapped")
            continue
        pb = b.planes[other]
        same = plane.step == pb.step and np.array_equal(np.asarray(plane.corners, dtype=np.float64),
                                                        np.asarray(pb.corners, dtype=np.float64))
        if not same:
            notes.append(f"zelk: note: plane \"{plane.name}\" has other corners or another step in {name_b} "
                         f"than in {name_a}: their samples differ, so its difference is not mapped")
            continue
        matched[k] = other
    notes += [f"zelk: note: plane \"{plane.name}\" is in {name_b} only: its difference is not mapped"
              for plane in b.planes if plane.name not in in_a]
    return matched, notes


def _plane_difference_names(design: Design) -> list[list[str]]:
    """Per plane of the design, its difference plan views: diff_plane_NAME_01_BAND.png ... and
    diff_plane_NAME_LA_sum.png (`zelk map`'s plan views' names)."""
    return [[f"diff_{name}" for name in names] for names in plane_names(design)[1]]


def plane_differences(la: Levels, lb: Levels, planes: dict[int, int]) -> dict[int, tuple[np.ndarray, np.ndarray]]:
    """{index in A: ((M, B) B - A per band, (M,) B - A broadband A-weighted)} of the matched planes."""
    return {k: (lb.plane_levels[kb] - la.plane_levels[k],
                lb.broadband_a(lb.plane_levels[kb]) - la.broadband_a(la.plane_levels[k]))
            for k, kb in planes.items()}


def _comparison_files(a: Design, b: Design, args, pictures, planes: dict[int, int],
                      plane_files: list[list[str]]) -> list:
    from .. import plots  # matplotlib, loaded when pictures are drawn

    la = Levels(a, args, args.quiet)
    lb = Levels(b, args, args.quiet)
    labels = a.bands.labels
    names, files = [], []
    stem = f"{pathlib.Path(a.source).stem} to {pathlib.Path(b.source).stem}"
    on_planes = plane_differences(la, lb, planes)
    # One diverging scale over the section's and the planes' differences.
    plane_diffs = [d for diffs, broadband in on_planes.values() for d in (*diffs.T, broadband)]
    half = None
    if la.grid is not None:
        diffs = [lb.grid_levels[:, :, j] - la.grid_levels[:, :, j] for j in range(len(labels))]
        broadband = lb.broadband_a(lb.grid_levels) - la.broadband_a(la.grid_levels)
        half = difference_scale(diffs + [broadband] + plane_diffs, args.dynamic_range)
        for j, (label, d) in enumerate(zip(labels, diffs)):
            name = f"diff_{j + 1:02d}_{design_mod.band_file_label(label)}.png"
            names.append(name)
            files.append((name, output.figure_writer(
                plots.plot_difference_map, la.grid, d, unit=a.unit, half_range=half,
                title=f"{stem}: {label}, B - A", arrays=b.arrays, speed=b.speed, audience=a.audience)))
        names.append("diff_LA_sum.png")
        files.append(("diff_LA_sum.png", output.figure_writer(
            plots.plot_difference_map, la.grid, broadband, unit=a.unit, half_range=half,
            title=f"{stem}: broadband A-weighted, B - A", arrays=b.arrays, speed=b.speed, audience=a.audience)))
    if half is None:
        half = difference_scale(plane_diffs, args.dynamic_range)
    for (k, (diffs, broadband)), views in zip(sorted(on_planes.items()), plane_files):
        plane = a.planes[k]
        for j, (label, name) in enumerate(zip([*labels, "broadband A-weighted"], views)):
            names.append(name)
            files.append((name, output.figure_writer(
                plots.plot_plane_difference, plane, diffs[:, j] if j < len(labels) else broadband, unit=a.unit,
                half_range=half, title=f"{stem}: {plane.name} from above, {label}, B - A", arrays=b.arrays)))
    lines_b = {line.name: (line, lv) for line, lv in zip(b.audience, lb.line_levels)}
    for line, lv, name in zip(a.audience, la.line_levels, pictures):
        other = lines_b.get(line.name)
        names.append(name)
        files.append((name, output.figure_writer(
            plots.plot_audience_pair, line, lv, other[0] if other else None, other[1] if other else None, labels,
            unit=a.unit, names=(pathlib.Path(a.source).stem, pathlib.Path(b.source).stem),
            reference=la.engine.level_reference)))
    names.append("compare.csv")
    files.append(("compare.csv", output.csv_writer(*compare_rows(la.figures, lb.figures))))
    return files
