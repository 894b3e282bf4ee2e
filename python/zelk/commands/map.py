"""`zelk map DESIGN.toml -o DIR`: the SPL maps of a design's section, the levels along its audience
lines and surfaces and over its planes, their coverage figures, as pictures, tables and levels.npz.
"""

from __future__ import annotations

import argparse
import pathlib
import sys

import numpy as np

from .. import coverage, disk_levels, output, progress
from .. import design as design_mod
from ..design import Design
from ..errors import DesignError, Shown
from ..binding import BLANK_X
from ..receivers import Grid, below_floor
from ..reference import position_columns
from . import options


def add_parser(sub) -> argparse.ArgumentParser:
    """The `map` command of the tool."""
    m = sub.add_parser("map", help="SPL maps and audience-line levels of a design",
                       description="Writes into DIR a PNG map per band (map_NN_BAND.png), the level along "
                                   "each audience line (audience_NAME.png), the numbers as CSV "
                                   "(grid.csv, audience.csv), the coverage figures of each audience line "
                                   "per band (coverage.csv) and all of them in levels.npz; prints the "
                                   "coverage figures.")
    options.design_and_output(m)
    options.picture_options(m)
    m.add_argument("--isobars", type=float, choices=(3.0, 6.0), default=None, metavar="DB",
                   help="stepped colours with isobars every 3 or 6 dB (default: continuous colour)")
    m.add_argument("--step", type=options.flag_value, default=None, metavar="LENGTH",
                   help="grid spacing in the design's unit, instead of venue.grid.step")
    options.size_options(m)
    options.common_options(m)
    options.cluster_options(m)
    return m


def run(args) -> int:
    """Runs `zelk map`: everything is computed first, then the files are written all or none."""
    return _map(design_mod.load(args.design), args)


def map_grid(design: Design, args) -> Grid | None:
    """The map's grid with --step applied, its size checked against the limits before anything
    is allocated."""
    if design.grid is None and not design.audience and not design.surfaces and not design.planes:
        raise DesignError("venue", "a [venue.grid], [[venue.audience]] lines or [[venue.plane]] areas to compute a "
                                   "map on")
    grid = design.grid
    if args.step is not None:
        if grid is None:
            raise DesignError("--step", "a design with a [venue.grid] to space", Shown("a design without one"))
        grid = Grid(grid.x, grid.y, args.step, inside=grid.inside)
    size = design_mod.map_size(design, grid)
    args.levels_on_disk = grid is not None and disk_levels.levels_on_disk(size, args.max_memory)
    design_mod.check_map_size(size, args.max_evaluations, args.max_memory, on_disk=args.levels_on_disk)
    return grid


def _map(design: Design, args) -> int:
    grid = map_grid(design, args)
    note = design_mod.blank_grid_note(args.design, grid)
    if note is not None:
        print(note, file=sys.stderr)
    note = design_mod.section_note(design)
    if note is not None and not args.quiet:
        print(note, file=sys.stderr)
    engine = design.engine(threads=args.threads)
    return _write_map(design, engine, grid, args)


#: The broadband A-weighted map of a run, beside the maps of its bands.
BROADBAND_MAP = "map_LA_sum.png"


def _map_names(design: Design, grid) -> tuple[list[str], list[str]]:
    """The file names of a map run: (maps per band, then the broadband A-weighted map; audience
    pictures), then the tables."""
    labels = design.bands.labels
    maps = [f"map_{j + 1:02d}_{design_mod.band_file_label(label)}.png" for j, label in enumerate(labels)] \
        + [BROADBAND_MAP] if grid is not None else []
    lines = output.unique_names([f"audience_{output.file_part(line.name)}.png" for line in design.audience]
                                + [f"surface_{output.file_part(surface.name)}.png" for surface in design.surfaces])
    return maps, lines


def plane_names(design: Design) -> tuple[list[str], list[list[str]]]:
    """Each plane's table plane_NAME.csv and its plan views: per band, plane_NAME_01_BAND.png ...,
    then the broadband A-weighted one, plane_NAME_LA_sum.png (as the section's map_LA_sum.png)."""
    stems = output.unique_names([f"plane_{output.file_part(plane.name)}" for plane in design.planes])
    labels = [design_mod.band_file_label(label) for label in design.bands.labels]
    return [f"{stem}.csv" for stem in stems], \
        [[f"{stem}_{j + 1:02d}_{label}.png" for j, label in enumerate(labels)] + [f"{stem}_LA_sum.png"]
         for stem in stems]


def _write_map(design: Design, engine, grid, args) -> int:
    """Computes the map and the audience lines and writes the run's files (complete or none)."""
    from .. import plots  # matplotlib, loaded when pictures are drawn

    reference = engine.level_reference
    # A grid whose levels pass the memory limit goes into grid_levels.npy as it is computed.
    on_disk = args.levels_on_disk
    maps, pictures = _map_names(design, grid)
    plane_tables, plane_views = plane_names(design)
    if on_disk and not args.quiet:
        print(disk_levels.on_disk_note(design_mod.map_size(design, grid), args.max_memory), file=sys.stderr)
    grid_table = [] if grid is None else ["grid_levels.npy"] if on_disk else ["grid.csv"]
    tables = grid_table + (["audience.csv"] if design.audience else []) + \
        (["surfaces.csv"] if design.surfaces else []) + \
        plane_tables + \
        (["coverage.csv"] if design.audience or design.surfaces or design.planes else [])
    names = maps + pictures + [name for views in plane_views for name in views] + tables + ["levels.npz"]
    enabled = False if args.quiet else None
    with output.RunOutput(args.output, "map", args.design, names) as out, \
            options.client_from_arguments(args) as client:
        grid_levels = None
        if grid is not None:
            with progress.bar(int(np.prod(grid.shape)), "grid", "receivers", enabled) as bar:
                if on_disk:
                    kept = []
                    out.write("grid_levels.npy", lambda path: kept.append(
                        engine.spl_map(grid, design.bands, progress=bar, client=client, store=path)))
                    grid_levels = kept[0]
                else:
                    grid_levels = engine.spl_map(grid, design.bands, progress=bar, client=client)
        line_levels, surface_levels, plane_levels = audience_levels(design, engine, enabled, client)
        for note in empty_notes(design, line_levels, surface_levels, plane_levels):
            print(note, file=sys.stderr)
        figures = coverage.design_coverage(design, line_levels, surface_levels, plane_levels) \
            if design.audience or design.surfaces or design.planes else None
        files = _map_files(design, grid, grid_levels, line_levels, args, maps, pictures, reference, on_disk,
                           engine, surface_levels, plane_levels, (plane_tables, plane_views))
        if figures is not None:  # after the lines' tables, before levels.npz, as named above
            files.insert(len(files) - 1, ("coverage.csv", output.csv_writer(*coverage.csv_columns([(None, figures)]))))
        # As many writers at once as the memory limit leaves room for (the tool's process alone
        # when it leaves none).
        writers = design_mod.writer_processes(design_mod.map_size(design, grid), args.max_memory, on_disk)
        with progress.bar(len(files), "files", "files", enabled) as bar:
            out.write_all(files, bar, processes=writers)
        out.commit()

    if not args.quiet:
        print(f"wrote {len(out.written)} files to {out.folder}/: " + " ".join(out.written))
        if design.audience or design.surfaces or design.planes:
            print(f"levels in {reference.text}")
            print(coverage.table(figures))
    return 0


def audience_levels(design: Design, engine, enabled: bool | None, client=None) -> tuple[list, list, list]:
    """The (M, B) levels of each audience line, surface and plane of the design, with a progress
    bar for each kind (enabled: None on a terminal, False never). The samples outside the venue
    are not computed and read NaN: the lines' and surfaces' below the reflecting floor (inside the
    ground, where the engine would read -600 dB), the planes' outside the venue at their x and y
    (`Plane.inside`, the design's venue)."""
    line_levels = []
    with progress.bar(sum(line.shape[0] for line in design.audience), "audience lines", "receivers",
                      enabled and bool(design.audience)) as bar:
        for line in design.audience:
            line_levels.append(engine.spl_map(above_floor(design, line), design.bands, progress=bar, client=client))
    surface_levels = []
    with progress.bar(sum(surface.shape[0] for surface in design.surfaces), "surfaces", "receivers",
                      enabled and bool(design.surfaces)) as bar:
        for surface in design.surfaces:
            surface_levels.append(engine.spl_map(above_floor(design, surface), design.bands, progress=bar,
                                                 client=client))
    plane_levels = []
    with progress.bar(sum(plane.shape[0] for plane in design.planes), "planes", "receivers",
                      enabled and bool(design.planes)) as bar:
        for plane in design.planes:
            plane_levels.append(engine.spl_map(plane, design.bands, progress=bar, client=client))
    return line_levels, surface_levels, plane_levels


def empty_notes(design: Design, line_levels, surface_levels, plane_levels) -> list[str]:
    """One line for each audience line, surface and plane without a computed sample (none inside
    the venue, or a plane too small for one of its cells): its coverage rows are empty and it
    counts nowhere in the `all` row, which holds the figures of the samples there are."""
    notes = []
    floor = design.model is not None and design.model.floor is not None
    # Where the samples of each kind can lie outside the venue (see audience_levels).
    plane_outside = " or ".join(["below the floor"] * floor + ["behind a surface"] * bool(design.surfaces))
    for kind, items, levels, outside in (("audience line", design.audience, line_levels, "below the floor"),
                                         ("surface", design.surfaces, surface_levels, "below the floor"),
                                         ("plane", design.planes, plane_levels, plane_outside)):
        for item, lv in zip(items, levels):
            lv = np.asarray(lv)
            if not np.isnan(lv).all():
                continue
            why = f"no sample (no centre of its {item.step:g} {design.unit} cells lies inside its corners)" \
                if lv.shape[0] == 0 else f"no sample inside the venue (all {lv.shape[0]} lie {outside})"
            notes.append(f"zelk: note: {design.source}: {kind} \"{item.name}\" has {why}: its coverage figures "
                         f"are empty and it counts nowhere in the \"all\" row")
    return notes


def above_floor(design: Design, line) -> np.ndarray:
    """A line's or surface's (M, 2) float32 positions as the engine reads them, those below the
    reflecting floor (outside the venue, as the grid's cells there) blank: not computed, NaN."""
    xy = line.positions()
    model = design.model
    if model is not None and model.floor is not None:
        xy[below_floor(xy, float(model.floor.y)), 0] = BLANK_X
    return xy


def broadband_a(engine, levels, bands) -> np.ndarray:
    """The broadband A-weighted levels (the shape of levels without its last axis) of a grid's
    (ny, nx, B) or a plane's (M, B) levels, a block of rows at a time: levels kept on disk are
    never read whole. NaN where a sample is blank."""
    out = np.empty(levels.shape[:-1])
    per_row = int(np.prod(levels.shape[1:]))
    rows = max(1, (1 << 22) // max(1, per_row))  # some 32 MiB of levels a block
    for r in range(0, levels.shape[0], rows):
        out[r:r + rows] = engine.broadband(np.asarray(levels[r:r + rows]), bands, "A")
    return out


def plane_views(design: Design, plane, levels: np.ndarray, broadband: np.ndarray, args, scale, reference) -> list:
    """A plane's plan views as (plot function, positional arguments, keyword arguments): one per
    band on the run's one scale (`run_scale`), then the broadband A-weighted one (`broadband_a`)
    on a scale of its own, as the section's broadband map (`zelk map` and `zelk report` draw these)."""
    from .. import plots  # matplotlib, loaded when pictures are drawn

    stem = pathlib.Path(design.source).stem
    common = dict(unit=design.unit, arrays=design.arrays, dynamic_range=args.dynamic_range, isobars=args.isobars,
                  reference=reference)
    views = [(plots.plot_plane_map, (plane, levels[:, j]),
              dict(common, title=f"{stem}: {plane.name} from above, {label}",
                   top=args.top if scale is None else scale[1]))
             for j, label in enumerate(design.bands.labels)]
    # All bands' power summed, each A-weighted at its centre: its top the 99.5th percentile of
    # its own samples, or --top.
    views.append((plots.plot_plane_map, (plane, broadband),
                  dict(common, title=f"{stem}: {plane.name} from above, broadband, A-weighted", top=args.top)))
    return views


def run_scale(grid_levels, plane_levels, bands: int, args) -> tuple[float, float] | None:
    """(bottom, top) dB of the run's one colour scale over the section's grid (ny, nx, B) or None
    and the planes' levels (M, B) each, or None with --per-band-scale or nothing to draw (a design
    without planes: the grid's own scale)."""
    from .. import plots  # matplotlib, loaded when pictures are drawn

    if args.per_band_scale or (grid_levels is None and not plane_levels):
        return None
    levels = grid_levels if not plane_levels else np.concatenate(
        [np.asarray(lv).reshape(-1, bands) for lv in plane_levels] +
        ([] if grid_levels is None else [np.asarray(grid_levels).reshape(-1, bands)]))
    return plots.colour_range(levels, args.dynamic_range, args.top, args.isobars)


def _map_files(design: Design, grid, grid_levels, line_levels, args, maps, pictures, reference, on_disk=False,
               engine=None, surface_levels=(), plane_levels=(), plane_names=((), ())):
    """[(file name, writer(path)), ...] of a map run, in the order of the manifest (on_disk: the
    grid's levels are in grid_levels.npy already, and neither grid.csv nor levels.npz holds them).
    With the engine, the tables and levels.npz add all bands together and A-weighted. The
    section maps and the planes' plan views share one colour scale (unless --per-band-scale)."""
    from .. import plots  # matplotlib, loaded when pictures are drawn

    labels = design.bands.labels
    columns = [reference.column(design_mod.band_file_label(b)) for b in labels]
    if engine is not None:
        columns += reference.sum_columns()

    def with_sums(levels):
        if engine is None:
            return levels
        return np.concatenate([levels, engine.broadband(levels, design.bands)[..., None],
                               engine.broadband(levels, design.bands, "A")[..., None]], axis=-1)

    files = []
    stem = pathlib.Path(design.source).stem
    scale = run_scale(grid_levels, plane_levels, len(labels), args)
    if grid is not None:
        for j, (label, name) in enumerate(zip(labels, maps)):
            files.append((name, output.figure_writer(
                plots.plot_spl_map, grid, grid_levels[:, :, j], unit=design.unit, title=f"{stem}: {label}",
                arrays=design.arrays, speed=design.speed, audience=design.audience,
                dynamic_range=args.dynamic_range, top=args.top if scale is None else scale[1],
                isobars=args.isobars, reference=reference, surfaces=design.surfaces)))
        if BROADBAND_MAP in maps and engine is not None:
            # All bands' power summed, each A-weighted at its centre: a scale of its own (its top
            # the 99.5th percentile of its own cells, or --top).
            files.append((BROADBAND_MAP, output.figure_writer(
                plots.plot_spl_map, grid, broadband_a(engine, grid_levels, design.bands), unit=design.unit,
                title=f"{stem}: broadband, A-weighted", arrays=design.arrays, speed=design.speed,
                audience=design.audience, dynamic_range=args.dynamic_range, top=args.top, isobars=args.isobars,
                reference=reference, surfaces=design.surfaces)))
    for line, levels, name in zip(design.audience, line_levels, pictures):
        files.append((name, output.figure_writer(plots.plot_audience_levels, line, levels, labels,
                                                 unit=design.unit, reference=reference)))
    for surface, levels, name in zip(design.surfaces, surface_levels, pictures[len(design.audience):]):
        files.append((name, output.figure_writer(plots.plot_audience_levels, surface, levels, labels,
                                                 unit=design.unit, reference=reference,
                                                 title=f"{surface.name}: level at the surface, on its room side")))
    plane_sums = [None if engine is None else broadband_a(engine, levels, design.bands) for levels in plane_levels]
    for plane, levels, total, views in zip(design.planes, plane_levels, plane_sums, plane_names[1]):
        made = plane_views(design, plane, levels, total, args, scale, reference)
        # Without the engine (no sums), the views of the bands only.
        for name, (make, a, k) in zip(views, made if engine is not None else made[:-1]):
            files.append((name, output.figure_writer(make, *a, **k)))
    u = design.unit
    if grid is not None and not on_disk:
        table = design_mod.grid_columns(grid, with_sums(grid_levels))
        files.append(("grid.csv", output.csv_writer(position_columns(u) + columns, list(table.T))))
    for name, key, lines, levels in (("audience.csv", "line", design.audience, line_levels),
                                     ("surfaces.csv", "surface", design.surfaces, surface_levels)):
        if not lines:
            continue
        samples = [line.samples() for line in lines]
        files.append((name, output.csv_writer([key, f"s_{u}", *position_columns(u)] + columns, [
            [line.name for line, (s, _) in zip(lines, samples) for _ in range(s.size)],
            np.concatenate([s for s, _ in samples]),
            np.concatenate([xy[:, 0] for _, xy in samples]),
            np.concatenate([xy[:, 1] for _, xy in samples]),
            *with_sums(np.concatenate(levels)).T])))
    for plane, levels, name in zip(design.planes, plane_levels, plane_names[0]):
        xyz = plane.samples()
        files.append((name, output.csv_writer([f"x_{u}", f"y_{u}", f"z_{u}"] + columns,
                                              [xyz[:, 0], xyz[:, 1], xyz[:, 2], *with_sums(levels).T])))
    npz = {"unit": np.array(design.unit), "speed_of_sound": np.array(design.speed),
           "level_reference": np.array(reference.text), "band_labels": np.array(labels),
           "band_centres": design.bands.centres, "band_freqs": design.bands.freqs}

    def sums(key, levels, weighted=None):
        # KEY_sum and KEY_sum_a: all bands' power, then A-weighted (weighted: those already summed).
        if engine is None:
            return {}
        return {f"{key}_sum": engine.broadband(levels, design.bands),
                f"{key}_sum_a": engine.broadband(levels, design.bands, "A") if weighted is None else weighted}

    if grid is not None:
        npz.update(grid_x=grid.xs, grid_y=grid.ys, **({} if on_disk else {"grid_levels": grid_levels}))
        if not on_disk:
            npz.update(sums("grid", grid_levels))
    for i, (line, levels) in enumerate(zip(design.audience, line_levels), start=1):
        s, xy = line.samples()
        npz.update({f"audience{i}_name": np.array(line.name), f"audience{i}_s": s, f"audience{i}_xy": xy,
                    f"audience{i}_levels": levels}, **sums(f"audience{i}", levels))
    for i, (surface, levels) in enumerate(zip(design.surfaces, surface_levels), start=1):
        s, xy = surface.samples()
        npz.update({f"surface{i}_name": np.array(surface.name), f"surface{i}_s": s, f"surface{i}_xy": xy,
                    f"surface{i}_levels": levels}, **sums(f"surface{i}", levels))
    for i, (plane, levels, total) in enumerate(zip(design.planes, plane_levels, plane_sums), start=1):
        npz.update({f"plane{i}_name": np.array(plane.name), f"plane{i}_xyz": plane.samples(),
                    f"plane{i}_levels": levels}, **sums(f"plane{i}", levels, total))
    files.append(("levels.npz", output.npz_writer(npz)))
    return files
