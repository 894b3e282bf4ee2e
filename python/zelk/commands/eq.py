"""`zelk eq DESIGN.toml -o DIR`: the EQ curve of every array at one listening position."""

from __future__ import annotations

import argparse
import pathlib

from .. import acoustics, output, progress
from .. import design as design_mod
from ..bands import eq_frequencies
from ..design import Design
from . import options


def add_parser(sub) -> argparse.ArgumentParser:
    """The `eq` command of the tool."""
    e = sub.add_parser("eq", help="EQ curve of each array at one listening position",
                       description="Writes into DIR the EQ curve of each array at the position (eq.png, "
                                   "eq.csv): the level at 981 Hz minus the level at each frequency, in dB.")
    options.design_and_output(e)
    e.add_argument("--at", metavar="X,Y", type=options.flag_value, default=None,
                   help="listening position in the design's unit (default: eq.position of the file)")
    e.add_argument("--smooth", type=options.flag_value, default=None, metavar="N",
                   help="width of the moving average in entries (default: eq.smooth of the file)")
    e.add_argument("--points", type=options.flag_value, default=None, metavar="N",
                   help="frequencies from 20 Hz to 20 kHz, log-spaced (default: eq.points of the file)")
    options.common_options(e)
    return e


def run(args) -> int:
    """Runs `zelk eq`: the curves are computed first, then the files are written all or none."""
    return _eq(design_mod.load(args.design), args)


def _eq(design: Design, args) -> int:
    position = design.eq.position if args.at is None else tuple(float(v) for v in args.at)
    smooth = design.eq.smooth if args.smooth is None else int(args.smooth)
    points = design.eq.points if args.points is None else int(args.points)
    engine = design.engine(threads=args.threads)
    return _write_eq(design, engine, position, smooth, points, args)


def _write_eq(design: Design, engine, position, smooth: int, points: int, args) -> int:
    """Computes the EQ curve of every array and writes eq.png and eq.csv (complete or none)."""
    from .. import plots  # matplotlib, loaded when pictures are drawn

    enabled = False if args.quiet else None
    freqs = eq_frequencies(points)
    with output.RunOutput(args.output, "eq", args.design, ["eq.png", "eq.csv"]) as out:
        curves = {}
        with progress.bar(len(design.arrays), "EQ curves", "arrays", enabled) as bar:
            for register, array in enumerate(design.arrays, start=1):
                name = array.name if array.name not in curves else f"{array.name} ({register})"
                curves[name] = engine.stack_eq(register, position, freqs, smooth, bands=design.bands)
                bar.update()
        unit = design.unit
        # Which model the curve is on: in the title and in every column's name.
        on_model = acoustics.eq_uses_model(design.model, design.arrays)
        model = acoustics.model_text(design.model, design.arrays) if on_model else "free-field omni points"
        title = (f"{pathlib.Path(design.source).stem}: EQ at x = {position[0]:g} {unit}, y = {position[1]:g} {unit}"
                 f"\n{model}")
        suffix = f" ({model})" if on_model else ""
        files = [("eq.png", output.figure_writer(plots.plot_eq, freqs, curves, title=title)),
                 ("eq.csv", output.csv_writer(["frequency_Hz"] + [f"{name}_dB{suffix}" for name in curves],
                                              [freqs, *curves.values()]))]
        with progress.bar(len(files), "files", "files", enabled) as bar:
            out.write_all(files, bar)
        out.commit()
    if not args.quiet:
        print(f"wrote {len(out.written)} files to {out.folder}/: " + " ".join(out.written))
    return 0
