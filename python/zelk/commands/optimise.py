"""`zelk optimise DESIGN.toml -o DIR`: the tilt and splays (and, where the file frees them, the gains
and delays) of the arrays of the design's [optimise] table, chosen by the library's search, and the
design before and after: optimised.toml, optimise.json, coverage.csv, rigging.csv and their maps.
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys

import numpy as np

from .. import cluster_optimise, output
from .. import coverage as cov_mod
from .. import design as design_mod
from .. import progress as progress_bars
from ..optimise import (LIBRARY_BUDGET, coverage_with_terms, line_terms, load, optimise, optimised_toml, rigging,
                        rigging_columns, rigging_table, summary_record, summary_text)
from . import options
from .report import difference_scale


def add_parser(sub) -> argparse.ArgumentParser:
    """The `optimise` subcommand of the command-line tool."""
    p = sub.add_parser("optimise", help="choose the tilt and splays of the arrays for even coverage",
                       description="Chooses, for the arrays of the design's [optimise] table, the tilt and "
                                   "the splay of every box from the allowed angles, and writes into DIR the "
                                   "design with the chosen angles (optimised.toml), the coverage figures "
                                   "before and after (coverage.csv), the rigging per box (rigging.csv), and "
                                   "the maps and audience-line levels of both (map_before_*, map_after_*, "
                                   "audience_before_*, audience_after_*.png).")
    p.add_argument("design", metavar="FILE.toml", help="the design file with its [optimise] table")
    options.output_folder(p)
    p.add_argument("--evaluations", type=options.flag_value, default=0, metavar="N",
                   help="stop after about N designs (default: 20000)")
    p.add_argument("--range", dest="dynamic_range", type=float, default=36.0, metavar="DB",
                   help="dB from the top of the colour scale to its bottom (default 36); the maps before and "
                        "after share one scale, its top the 99.5th percentile of their computed cells")
    options.common_options(p)
    options.size_options(p)
    options.cluster_options(p)
    return p


def run(args) -> int:
    """Runs `zelk optimise`: everything is computed first, then the files are written all or none."""
    with options.client_from_arguments(args) as client:  # None: in-process
        return _run(args, client)


def _run(args, client) -> int:
    from .. import plots  # matplotlib, loaded when pictures are drawn

    before, config = load(args.design)
    # The maps before and after, and every design of the search, are of this size: refused
    # past the limits (as `zelk map` refuses a map) before anything is allocated.
    size = design_mod.optimise_size(before)
    design_mod.check_map_size(size, args.max_evaluations, args.max_memory)
    text = pathlib.Path(args.design).read_text(encoding="utf-8")
    note = design_mod.blank_grid_note(args.design, before.grid)
    if note is not None:
        print(note, file=sys.stderr)
    enabled = False if args.quiet else None
    budget = args.evaluations or LIBRARY_BUDGET

    with progress_bars.bar(budget, "optimising", "designs", enabled) as bar:
        def progress(count, best):
            # The budget is "about" N designs: a search that passes it stretches the bar.
            bar.total = max(bar.total, count)
            bar.set_postfix_str(f"best {best:.3f} dB", refresh=False)
            bar.update(count - bar.n)

        if client is None:
            result = optimise(before, config, threads=args.threads, max_evaluations=args.evaluations,
                              progress=progress)
        else:
            # The search here, its batches of designs evaluated by the workers: each design's
            # objective is the one the library gives it here, so the search ends where it ends here.
            result = cluster_optimise.optimise(client, before, config, max_evaluations=args.evaluations, progress=progress)
        # The search is over (this callback never stops it), before the budget or just past it:
        # the bar ends full at the designs evaluated.
        bar.update(result.evaluations - bar.n)
        bar.total = bar.n
        bar.refresh()
    after = result.design
    # Written into the output folder: the polar files it names, found from there.
    optimised = optimised_toml(text, before, after, moved=(pathlib.Path(args.design).parent, pathlib.Path(args.output)))
    labels = before.bands.labels
    lines = [output.file_part(line.name) for line in before.audience]
    rows = rigging(after, config.arrays)
    summary = summary_record(result, config, rows, after)
    term_rows = line_terms(result.problem, [*before.audience, *before.planes])
    names = ["optimised.toml", "optimise.json", "coverage.csv", "rigging.csv"]
    for stage in ("before", "after", "difference"):
        if stage != "difference":
            names += output.unique_names([f"audience_{stage}_{n}.png" for n in lines])
        if before.grid is not None:
            names += [f"map_{stage}_{j + 1:02d}_{design_mod.band_file_label(labels[j])}.png" for j in config.bands]
    with output.RunOutput(args.output, "optimise", args.design, names) as out:
        stages, computed = [], []
        for stage, d in (("before", before), ("after", after)):
            engine = d.engine(threads=args.threads)
            line_levels = [engine.spl_map(line, d.bands, client=client, progress=enabled) for line in d.audience]
            # The planes as `zelk map` maps them (blank outside the venue), their rows after the lines'.
            plane_levels = [engine.spl_map(plane, d.bands, client=client, progress=enabled) for plane in d.planes]
            stages.append((stage, cov_mod.design_coverage(d, line_levels, (), plane_levels)))
            grid_levels = None if d.grid is None else \
                engine.spl_map(d.grid, d.bands.freqs[list(config.bands)], client=client, progress=enabled)
            computed.append((stage, d, engine.level_reference, line_levels, grid_levels))
        # One colour scale for the maps before and after, and all their bands, so that their
        # colours compare (as the maps of `zelk map` share one).
        scale = None if before.grid is None else \
            plots.colour_range(np.stack([c[4] for c in computed]), args.dynamic_range)
        pictures = []
        for stage, d, reference, line_levels, grid_levels in computed:
            pictures += [output.figure_writer(plots.plot_audience_levels, line, levels, labels, unit=d.unit,
                                              title=f"{plots.short(line.name)} {stage}", reference=reference)
                         for line, levels in zip(d.audience, line_levels)]
            if grid_levels is not None:
                pictures += [output.figure_writer(plots.plot_spl_map, d.grid, grid_levels[:, :, n], unit=d.unit,
                                                  title=f"{pathlib.Path(args.design).stem} {stage}: {labels[j]}",
                                                  arrays=d.arrays, speed=d.speed, audience=d.audience,
                                                  dynamic_range=args.dynamic_range, top=scale[1],
                                                  reference=reference)
                             for n, j in enumerate(config.bands)]
        if before.grid is not None:
            # After minus before per band, on one scale for every band.
            difference = computed[1][4] - computed[0][4]
            half = difference_scale([difference[:, :, n] for n in range(difference.shape[2])], None)
            pictures += [output.figure_writer(plots.plot_difference_map, after.grid, difference[:, :, n],
                                              unit=after.unit, half_range=half, arrays=after.arrays,
                                              speed=after.speed, audience=after.audience,
                                              label="after - before / dB",
                                              title=f"{pathlib.Path(args.design).stem}: after - before, "
                                                    f"{labels[j]}")
                         for n, j in enumerate(config.bands)]
        files = [("optimised.toml", lambda path: path.write_text(optimised, encoding="utf-8")),
                 ("optimise.json", lambda path: path.write_text(json.dumps(summary, indent=2) + "\n", encoding="utf-8")),
                 ("coverage.csv", output.csv_writer(*coverage_with_terms(cov_mod.csv_columns(stages), term_rows))),
                 ("rigging.csv", output.csv_writer(*rigging_columns(rows, after.unit)))]
        files += list(zip(names[4:], pictures))
        writers = design_mod.writer_processes(size, args.max_memory)
        with progress_bars.bar(len(files), "files", "files", enabled) as bar:
            out.write_all(files, bar, processes=writers)
        out.commit()
    print(summary_text(summary))
    if not args.quiet:
        print(rigging_table(rows, after))
        print(f"wrote {len(out.written)} files to {out.folder}/: " + " ".join(out.written))
        chosen = ", ".join(labels[j] for j in config.bands)
        free = [f"{what} from {v[0]:g} to {v[1]:g} {unit} in steps of {v[2]:g} {unit}"
                for what, v, unit in (("gains", config.gain, "dB"), ("delays", config.delay, "ms")) if v is not None]
        if free:
            print("chosen besides the angles: every box's " + " and ".join(free))
        print(f"objective over {chosen} (dB; J from a line of {config.slope:g} dB per doubling):")
        for name, value in result.objectives.items():
            print(f"  {name:<28} {value:8.3f}")
        for stage, figures in stages:
            print(cov_mod.table(figures, stage))
    return 0
