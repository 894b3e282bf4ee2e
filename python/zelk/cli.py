"""The command-line tool: `python3 -m zelk map|eq DESIGN.toml -o DIR`.

A design file that cannot be used is reported on standard error with the key at fault and what it
should hold; the tool then exits with status 2 and writes nothing.
"""

from __future__ import annotations

import argparse
import csv
import pathlib
import sys
import warnings

import numpy as np

from . import coverage
from . import design as design_mod
from . import optimise as optimise_cmd
from .binding import ZelkError, ZelkWarning
from .design import Design, DesignError
from .receivers import Grid

EXIT_BAD_INPUT = 2


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="zelk", description="Sound field of loudspeaker line arrays.")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    m = sub.add_parser("map", help="SPL maps and audience-line levels of a design",
                       description="Writes into DIR a PNG map per band (map_NN_BAND.png), the level along "
                                   "each audience line (audience_NAME.png), the numbers as CSV "
                                   "(grid.csv, audience.csv) and all of them in levels.npz; prints the "
                                   "level range over each audience line per band.")
    m.add_argument("design", metavar="FILE.toml", help="the design file (docs/file-format.md)")
    m.add_argument("-o", "--output", metavar="DIR", required=True, help="folder for the results (made if missing)")
    m.add_argument("--range", dest="dynamic_range", type=float, default=36.0, metavar="DB",
                   help="dynamic range of the map colours, dB below the loudest cell (default 36)")
    m.add_argument("--isobars", type=float, choices=(3.0, 6.0), default=None, metavar="DB",
                   help="stepped colours with isobars every 3 or 6 dB (default: continuous colour)")
    m.add_argument("--step", type=float, default=None, metavar="LENGTH",
                   help="grid spacing in the design's unit, instead of venue.grid.step")
    _common(m)

    e = sub.add_parser("eq", help="EQ curve of each array at one listening position",
                       description="Writes into DIR the EQ curve of each array at the position (eq.png, "
                                   "eq.csv): the level at 981 Hz minus the level at each frequency, in dB.")
    e.add_argument("design", metavar="FILE.toml", help="the design file (docs/file-format.md)")
    e.add_argument("-o", "--output", metavar="DIR", required=True, help="folder for the results (made if missing)")
    e.add_argument("--at", metavar="X,Y", default=None,
                   help="listening position in the design's unit (default: eq.position of the file)")
    e.add_argument("--smooth", type=int, default=None, metavar="N",
                   help="width of the moving average in entries (default: eq.smooth of the file)")
    e.add_argument("--points", type=int, default=None, metavar="N",
                   help="frequencies from 20 Hz to 20 kHz, log-spaced (default: eq.points of the file)")
    _common(e)
    optimise_cmd.add_parser(sub, _common)
    return parser


def _common(p: argparse.ArgumentParser) -> None:
    p.add_argument("--threads", type=int, default=None, metavar="N",
                   help="threads for the SPL map (default: all hardware threads)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no table")


def _position(text: str) -> tuple[float, float]:
    parts = text.split(",")
    try:
        if len(parts) != 2:
            raise ValueError
        return float(parts[0]), float(parts[1])
    except ValueError:
        raise argparse.ArgumentTypeError(f"--at: expected X,Y (two numbers), got {text!r}") from None


def main(argv: list[str] | None = None) -> int:
    # The tool only writes files: a backend without a display, chosen here and not by the package.
    import matplotlib
    matplotlib.use("Agg")
    parser = _parser()
    args = parser.parse_args(argv)
    warnings.simplefilter("always", ZelkWarning)
    warnings.showwarning = _show_warning
    try:
        if args.command == "optimise":
            return optimise_cmd.run(args, parser)
        design = design_mod.load(args.design)
        if args.command == "map":
            return _map(design, args, parser)
        return _eq(design, args, parser)
    except DesignError as err:
        print(f"zelk: {args.design}: {err}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except OSError as err:
        print(f"zelk: {err}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except ZelkError as err:
        print(f"zelk: {err}", file=sys.stderr)
        return 1


def _show_warning(message, category, filename, lineno, file=None, line=None):
    print(f"zelk: library message: {message}", file=sys.stderr)


def _map(design: Design, args, parser) -> int:
    # Everything is computed before the folder is touched: a failure leaves nothing behind.
    from . import plots

    if design.grid is None and not design.audience:
        raise DesignError("venue", "a [venue.grid] or [[venue.audience]] lines to compute a map on")
    grid = design.grid
    if grid is not None and args.step is not None:
        if not args.step > 0:
            parser.error(f"--step: expected a positive length, got {args.step:g}")
        grid = Grid(grid.x, grid.y, args.step, inside=grid.inside)
    engine = design.engine(threads=args.threads)
    progress = False if args.quiet else None
    grid_levels = engine.spl_map(grid, design.bands, progress=progress) if grid is not None else None
    line_levels = [engine.spl_map(line, design.bands, progress=False) for line in design.audience]
    figures = coverage.design_coverage(design, line_levels) if design.audience else None

    out = pathlib.Path(args.output)
    out.mkdir(parents=True, exist_ok=True)
    labels = design.bands.labels
    written = []
    if grid is not None:
        for j, label in enumerate(labels):
            fig = plots.plot_spl_map(grid, grid_levels[:, :, j], unit=design.unit,
                                     title=f"{pathlib.Path(design.source).stem}: {label}",
                                     arrays=design.arrays, speed=design.speed, audience=design.audience,
                                     dynamic_range=args.dynamic_range, isobars=args.isobars)
            written.append(out / f"map_{j + 1:02d}_{design_mod.band_file_label(label)}.png")
            fig.savefig(written[-1])
        columns = design_mod.grid_columns(grid, grid_levels)
        written.append(out / "grid.csv")
        _write_csv(written[-1], [f"x_{design.unit}", f"y_{design.unit}"] + [f"L_{design_mod.band_file_label(b)}_dB"
                                                                            for b in labels], columns)
    rows = []
    for line, levels in zip(design.audience, line_levels):
        fig = plots.plot_audience_levels(line, levels, labels, unit=design.unit)
        written.append(out / f"audience_{_file_name(line.name)}.png")
        fig.savefig(written[-1])
        s, xy = line.samples()
        for i in range(s.size):
            rows.append([line.name, s[i], xy[i, 0], xy[i, 1], *levels[i]])
    if design.audience:
        written.append(out / "audience.csv")
        _write_csv(written[-1], ["line", f"s_{design.unit}", f"x_{design.unit}", f"y_{design.unit}"] +
                   [f"L_{design_mod.band_file_label(b)}_dB" for b in labels], rows)
        written.append(out / "coverage.csv")
        coverage.write_csv(written[-1], [(None, figures)])
    npz = {"unit": np.array(design.unit), "speed_of_sound": np.array(design.speed),
           "band_labels": np.array(labels), "band_centres": design.bands.centres, "band_freqs": design.bands.freqs}
    if grid is not None:
        npz.update(grid_x=grid.xs, grid_y=grid.ys, grid_levels=grid_levels)
    for i, (line, levels) in enumerate(zip(design.audience, line_levels), start=1):
        s, xy = line.samples()
        npz.update({f"audience{i}_name": np.array(line.name), f"audience{i}_s": s, f"audience{i}_xy": xy,
                    f"audience{i}_levels": levels})
    written.append(out / "levels.npz")
    np.savez(written[-1], **npz)

    if not args.quiet:
        print(f"wrote {len(written)} files to {out}/: " + " ".join(p.name for p in written))
        if design.audience:
            print(coverage.table(figures))
    return 0


def _eq(design: Design, args, parser) -> int:
    from . import plots
    from .bands import eq_frequencies

    position = design.eq.position
    if args.at is not None:
        try:
            position = _position(args.at)
        except argparse.ArgumentTypeError as err:
            parser.error(str(err))
    smooth = design.eq.smooth if args.smooth is None else args.smooth
    points = design.eq.points if args.points is None else args.points
    if not 2 <= points <= design_mod.MAX_EQ_POINTS:
        parser.error(f"--points: expected 2 to {design_mod.MAX_EQ_POINTS}, got {points}")
    engine = design.engine(threads=args.threads)
    freqs = eq_frequencies(points)
    curves = {}
    for register, array in enumerate(design.arrays, start=1):
        name = array.name if array.name not in curves else f"{array.name} ({register})"
        curves[name] = engine.stack_eq(register, position, freqs, smooth)

    out = pathlib.Path(args.output)
    out.mkdir(parents=True, exist_ok=True)
    unit = design.unit
    fig = plots.plot_eq(freqs, curves, title=f"{pathlib.Path(design.source).stem}: EQ at x = {position[0]:g} {unit}, "
                                              f"y = {position[1]:g} {unit}")
    fig.savefig(out / "eq.png")
    _write_csv(out / "eq.csv", ["frequency_Hz"] + [f"{name}_dB" for name in curves],
               np.column_stack([freqs, *curves.values()]))
    if not args.quiet:
        print(f"wrote 2 files to {out}/: eq.png eq.csv")
    return 0


def _file_name(name: str) -> str:
    return "".join(c if c.isalnum() or c in "-_" else "_" for c in name) or "line"


def _write_csv(path: pathlib.Path, header: list[str], rows) -> None:
    with open(path, "w", newline="") as f:
        writer = csv.writer(f)
        writer.writerow(header)
        for row in rows:
            # repr-exact floats, so that the numbers read back equal the engine's; blank cells empty
            writer.writerow(["" if isinstance(v, float) and np.isnan(v) else
                             (repr(float(v)) if isinstance(v, (float, np.floating)) else v) for v in row])
