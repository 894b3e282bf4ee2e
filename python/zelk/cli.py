"""The command-line tool: `zelk map|eq|optimise DESIGN.toml -o DIR`, `zelk help COMMAND`, `zelk --version`.

A design file that cannot be used is reported on standard error with the key at fault and what it
should hold; the tool then exits with status 2 and writes nothing.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import tomllib
import warnings

import numpy as np

from . import __version__, binding, coverage
from . import design as design_mod
from . import distributed as cluster
from . import optimise as optimise_cmd
from . import output, progress, rules
from . import report as report_cmd
from .binding import ZelkError, ZelkWarning
from .design import Design, DesignError
from .rules import Shown
from .output import OutputError
from .receivers import Grid
from .reference import OUTPUTS, RELATIVE, LevelReference, position_columns

EXIT_BAD_INPUT = 2
EXIT_INTERNAL = 1
#: The shell's status of a command stopped by SIGINT (128 + 2).
EXIT_INTERRUPTED = 130


class UsageError(Exception):
    """A command line that argparse cannot read (an unknown flag, a missing -o)."""


class _Parser(argparse.ArgumentParser):
    """argparse with its complaints as the tool's one line ("zelk: ...") and exit status 2."""

    def error(self, message: str):
        raise UsageError(f"{self.prog}: {message}")


class _VersionAction(argparse.Action):
    """--version: the tool's version and the library it uses, in one line (loading the library)."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        try:
            line = version_line()
        except (ZelkError, OSError) as err:
            print(f"zelk {__version__}; library: {err}", file=sys.stderr)
            raise SystemExit(EXIT_INTERNAL) from None
        print(line)
        raise SystemExit(0)


def version_line() -> str:
    """"zelk 1.1; library 0.1.0, /usr/lib/.../libzelk.so.0.1.0 (found by its soname); kernel avx2"."""
    path = binding.library_path()
    version = binding.library_version() or "of unknown version (it does not report one)"
    return (f"zelk {__version__}; library {version}, {path} (found by {binding.library_found_by()}); "
            f"{kernel_text()}")


def kernel_text() -> str:
    """The SPL map's kernel the library chose for this CPU, and whether ZELK_KERNEL chose it."""
    try:
        chosen = binding.kernel_name()
    except ZelkError:  # a library older than the question: say so rather than guess
        return "kernel: not reported by this library"
    asked = os.environ.get("ZELK_KERNEL")
    if not asked:
        return f"kernel {chosen}"
    if asked == chosen:
        return f"kernel {chosen} (asked for by ZELK_KERNEL)"
    return f"kernel {chosen} (ZELK_KERNEL={asked} could not be used)"


def _parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="zelk", description="Sound field of loudspeaker line arrays: SPL maps, audience-line "
                                              "levels and EQ curves of a design file, and the splays that "
                                              "cover its audience evenly.",
                     epilog="zelk help COMMAND explains a command; man zelk has the whole manual.")
    parser.add_argument("--version", action=_VersionAction,
                        help="print the tool's version, the library's version and file, and exit")
    sub = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    m = sub.add_parser("map", help="SPL maps and audience-line levels of a design",
                       description="Writes into DIR a PNG map per band (map_NN_BAND.png), the level along "
                                   "each audience line (audience_NAME.png), the numbers as CSV "
                                   "(grid.csv, audience.csv), the coverage figures of each audience line "
                                   "per band (coverage.csv) and all of them in levels.npz; prints the "
                                   "coverage figures.")
    m.add_argument("design", metavar="FILE.toml", help="the design file (docs/file-format.md)")
    m.add_argument("-o", "--output", metavar="DIR", required=True, help="folder for the results (made if missing)")
    _picture_options(m)
    m.add_argument("--isobars", type=float, choices=(3.0, 6.0), default=None, metavar="DB",
                   help="stepped colours with isobars every 3 or 6 dB (default: continuous colour)")
    m.add_argument("--step", type=_flag_value, default=None, metavar="LENGTH",
                   help="grid spacing in the design's unit, instead of venue.grid.step")
    _size_options(m)
    _common(m)
    cluster.add_arguments(m)

    e = sub.add_parser("eq", help="EQ curve of each array at one listening position",
                       description="Writes into DIR the EQ curve of each array at the position (eq.png, "
                                   "eq.csv): the level at 981 Hz minus the level at each frequency, in dB.")
    e.add_argument("design", metavar="FILE.toml", help="the design file (docs/file-format.md)")
    e.add_argument("-o", "--output", metavar="DIR", required=True, help="folder for the results (made if missing)")
    e.add_argument("--at", metavar="X,Y", type=_flag_value, default=None,
                   help="listening position in the design's unit (default: eq.position of the file)")
    e.add_argument("--smooth", type=_flag_value, default=None, metavar="N",
                   help="width of the moving average in entries (default: eq.smooth of the file)")
    e.add_argument("--points", type=_flag_value, default=None, metavar="N",
                   help="frequencies from 20 Hz to 20 kHz, log-spaced (default: eq.points of the file)")
    _common(e)
    optimise_cmd.add_parser(sub, _common)
    report_cmd.add_parsers(sub, _common, _size_options, _picture_options)
    _size_options(sub.choices["optimise"])
    cluster.add_arguments(sub.choices["optimise"])

    h = sub.add_parser("help", help="explain a command", description="Prints the options of COMMAND, or the "
                                                                     "list of commands.")
    # Every command the parser has: a command added above is explained without a list to keep.
    commands = (*sub.choices, "help")
    h.add_argument("topic", nargs="?", choices=commands, metavar="COMMAND", help="one of: " + ", ".join(commands))
    parser.commands = sub.choices  # each command's own parser, for `zelk help` and the manual
    return parser


def _size_options(p: argparse.ArgumentParser) -> None:
    """The limits on a map's size, checked before anything is allocated."""
    p.add_argument("--max-evaluations", type=_flag_value, default=design_mod.DEFAULT_MAX_EVALUATIONS, metavar="N",
                   help="refuse a map of more receivers x bands x frequencies than this "
                        f"(default {design_mod.DEFAULT_MAX_EVALUATIONS})")
    p.add_argument("--max-memory", type=_flag_value, default=design_mod.DEFAULT_MAX_MEMORY_MIB, metavar="MIB",
                   help=f"refuse a map that needs more memory than this, MiB (default {design_mod.DEFAULT_MAX_MEMORY_MIB})")


def _common(p: argparse.ArgumentParser) -> None:
    p.add_argument("--threads", type=_flag_value, default=None, metavar="N",
                   help="threads for the SPL map (default: all hardware threads)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no table")


# --- the flags: read as TOML values and checked by the rule of the key each one overrides ----------

#: Each checked flag: its attribute, the rule it obeys (a JSON pointer into the schema) and its name.
FLAG_RULES = (
    ("dynamic_range", "#/$defs/dynamic_range", "--range"),
    ("top", "#/$defs/colour_top", "--top"),
    ("step", "#/$defs/step", "--step"),
    ("max_evaluations", "#/$defs/max_evaluations", "--max-evaluations"),
    ("max_memory", "#/$defs/max_memory_mib", "--max-memory"),
    ("at", "#/$defs/pair", "--at"),
    ("smooth", "#/$defs/eq/properties/smooth", "--smooth"),
    ("points", "#/$defs/eq/properties/points", "--points"),
    ("threads", "#/$defs/threads", "--threads"),
    ("workers", "#/$defs/workers", "--workers"),
    ("evaluations", "#/$defs/evaluation_budget", "--evaluations"),
)


class BadNumber(str):
    """A flag's number that the rule of number texts refuses (hex, 1e-400): `expected` says why."""

    expected: str


def _flag_value(text: str):
    """A flag's text as the value a design file would hold: 0.25, 3, nan; "20,1.2" is [20, 1.2].

    Text that is not a TOML value stays text (and fails its rule, which names it); a number that
    the rule of number texts refuses (0x10, 1e-400) becomes a BadNumber, refused by check_flags.
    """
    for part in text.strip().strip("[]").split(","):
        word = part.strip()
        if word[:1].isdigit() or word[:1] in "+-.":
            fault = rules.number_text_fault(word)
            if fault is not None:
                bad = BadNumber(word)
                bad.expected = fault
                return bad
    literal = f"[{text}]" if "," in text and not text.lstrip().startswith("[") else text
    if "\n" in literal or "\r" in literal:
        return text
    try:
        return tomllib.loads(f"v = {literal}")["v"]
    except tomllib.TOMLDecodeError:
        return text


def check_flags(args: argparse.Namespace) -> None:
    """Checks every flag given by the rule of the key it overrides (or its own rule)."""
    for attribute, pointer, flag in FLAG_RULES:
        value = getattr(args, attribute, None)
        if isinstance(value, BadNumber):
            raise DesignError(flag, value.expected, Shown(value))
        if value is not None:
            rules.check_value(value, pointer, flag)
    isobars = getattr(args, "isobars", None)
    if isobars is not None and args.dynamic_range < isobars:
        # The colour scale needs one isobar step at least (a rule of two flags together).
        raise DesignError("--range", f"a range of at least the isobar step of {isobars:g} dB", args.dynamic_range)


def main(argv: list[str] | None = None) -> int:
    # The tool only writes files: a backend without a display, chosen here and not by the package.
    import matplotlib
    matplotlib.use("Agg")
    parser = _parser()
    if "_ARGCOMPLETE" in os.environ:
        # The shell's completion (bash-completion's file for zelk) asks: argcomplete answers, exits.
        import argcomplete
        argcomplete.autocomplete(parser)
    try:
        args = parser.parse_args(argv)
        if args.command == "help":
            (parser if args.topic is None else parser.commands[args.topic]).print_help()
            return 0
        check_flags(args)
    except (UsageError, DesignError) as err:
        # As argparse itself ends on a command line it cannot use: status 2 through SystemExit.
        print(f"zelk: {err}" if isinstance(err, DesignError) else str(err), file=sys.stderr)
        raise SystemExit(EXIT_BAD_INPUT) from None
    warnings.simplefilter("always", ZelkWarning)
    warnings.showwarning = _show_warning
    with output.stopped_by_sigterm():
        return _run(args)


def _run(args) -> int:
    try:
        if args.command == "optimise":
            return optimise_cmd.run(args)
        if args.command in ("report", "compare"):
            return report_cmd.run(args, map_grid)
        design = design_mod.load(args.design)
        if args.command == "map":
            return _map(design, args)
        return _eq(design, args)
    except DesignError as err:
        print(f"zelk: {args.design}: {err}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except OutputError as err:
        print(f"zelk: {err}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except OSError as err:
        print(f"zelk: {err}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except KeyboardInterrupt as err:
        # Ctrl-C (SIGINT) or SIGTERM: the shell's status 128 + the signal's number.
        print("zelk: interrupted" if not isinstance(err, output.Stopped) else "zelk: terminated", file=sys.stderr)
        return EXIT_INTERRUPTED if not isinstance(err, output.Stopped) else 128 + err.signum
    except cluster.ClusterError as err:  # the cluster cannot do the work: not a fault of the tool
        print(f"zelk: {err}", file=sys.stderr)
        return EXIT_BAD_INPUT
    except ZelkError as err:
        print(f"zelk: {err}", file=sys.stderr)
        return EXIT_INTERNAL
    except Exception as err:  # noqa: BLE001 - a fault of the tool itself, never of the input
        print(f"zelk: internal error ({type(err).__name__}: {err}); please report it with the design file",
              file=sys.stderr)
        return EXIT_INTERNAL


def _show_warning(message, category, filename, lineno, file=None, line=None):
    # Only the engine's own messages are the library's; a warning of NumPy, matplotlib or the
    # tool is a fault of the tool and says where it comes from.
    if issubclass(category, ZelkWarning):
        print(f"zelk: library message: {message}", file=sys.stderr)
    elif issubclass(category, cluster.ClusterWarning):
        print(f"zelk: {message}", file=sys.stderr)
    else:
        print(f"zelk: warning ({category.__name__} in {pathlib.Path(filename).name}:{lineno}, please report "
              f"it): {message}", file=sys.stderr)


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
    args.levels_on_disk = grid is not None and cluster.levels_on_disk(size, args.max_memory)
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


def _picture_options(p: argparse.ArgumentParser) -> None:
    """The map's colour scale: --range, --top and --per-band-scale."""
    p.add_argument("--range", dest="dynamic_range", type=_flag_value, default=float(OUTPUTS["colour_scale"]["range_db"]),
                   metavar="DB", help="dB from the top of the colour scale to its bottom (default "
                   f"{OUTPUTS['colour_scale']['range_db']:g}); quieter cells "
                        "take the bottom colour")
    p.add_argument("--top", type=_flag_value, default=None, metavar="DB",
                   help="level at the top of the colour scale; louder cells take the top colour (default: "
                        "the 99.5th percentile of the computed cells of all bands, rounded up)")
    p.add_argument("--per-band-scale", action="store_true",
                   help="each band's map gets its own top (default: one scale for all bands, so that "
                        "colours compare across bands)")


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


def _plane_names(design: Design) -> tuple[list[str], list[list[str]]]:
    """Each plane's table plane_NAME.csv and its plan views per band, plane_NAME_01_BAND.png ..."""
    stems = output.unique_names([f"plane_{output.file_part(plane.name)}" for plane in design.planes])
    labels = [design_mod.band_file_label(label) for label in design.bands.labels]
    return [f"{stem}.csv" for stem in stems], \
        [[f"{stem}_{j + 1:02d}_{label}.png" for j, label in enumerate(labels)] for stem in stems]


def _write_map(design: Design, engine, grid, args) -> int:
    """Computes the map and the audience lines and writes the run's files (complete or none)."""
    from . import plots

    reference = engine.level_reference
    # A grid whose levels pass the memory limit goes into grid_levels.npy as it is computed.
    on_disk = args.levels_on_disk
    maps, pictures = _map_names(design, grid)
    plane_tables, plane_views = _plane_names(design)
    if on_disk and not args.quiet:
        print(cluster.on_disk_note(design_mod.map_size(design, grid), args.max_memory), file=sys.stderr)
    grid_table = [] if grid is None else ["grid_levels.npy"] if on_disk else ["grid.csv"]
    tables = grid_table + (["audience.csv"] if design.audience else []) + \
        (["surfaces.csv"] if design.surfaces else []) + \
        plane_tables + \
        (["coverage.csv"] if design.audience or design.surfaces or design.planes else [])
    names = maps + pictures + [name for views in plane_views for name in views] + tables + ["levels.npz"]
    enabled = False if args.quiet else None
    with output.RunOutput(args.output, "map", args.design, names) as out, \
            cluster.client_from_arguments(args) as client:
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
        line_levels = []
        with progress.bar(sum(line.shape[0] for line in design.audience), "audience lines", "receivers",
                          enabled and bool(design.audience)) as bar:
            for line in design.audience:
                line_levels.append(below_floor_blank(design, line, engine.spl_map(line, design.bands, progress=bar,
                                                                                  client=client)))
        surface_levels = []
        with progress.bar(sum(surface.shape[0] for surface in design.surfaces), "surfaces", "receivers",
                          enabled and bool(design.surfaces)) as bar:
            for surface in design.surfaces:
                surface_levels.append(below_floor_blank(design, surface, engine.spl_map(surface, design.bands,
                                                                                        progress=bar, client=client)))
        plane_levels = []
        with progress.bar(sum(plane.shape[0] for plane in design.planes), "planes", "receivers",
                          enabled and bool(design.planes)) as bar:
            for plane in design.planes:
                plane_levels.append(engine.spl_map(plane, design.bands, progress=bar, client=client))

        figures = coverage.design_coverage(design, line_levels, surface_levels, plane_levels) \
            if design.audience or design.surfaces or design.planes else None
        files = _map_files(design, grid, grid_levels, line_levels, args, maps, pictures, reference, on_disk,
                           engine, surface_levels, plane_levels, (plane_tables, plane_views))
        if figures is not None:  # after the lines' tables, before levels.npz, as named above
            files.insert(len(files) - 1, ("coverage.csv", output.csv_writer(*coverage.csv_columns([(None, figures)]))))
        with progress.bar(len(files), "files", "files", enabled) as bar:
            out.write_all(files, bar)
        out.commit()

    if not args.quiet:
        print(f"wrote {len(out.written)} files to {out.folder}/: " + " ".join(out.written))
        if design.audience or design.surfaces or design.planes:
            print(f"levels in {reference.text}")
            print(coverage.table(figures))
    return 0


def _broadband_by_rows(engine, levels, bands) -> np.ndarray:
    """The (ny, nx) broadband A-weighted levels of (ny, nx, B) levels, a block of rows at a time:
    levels kept on disk are never read whole."""
    ny, nx = levels.shape[:2]
    out = np.empty((ny, nx))
    rows = max(1, (1 << 22) // max(1, nx * levels.shape[2]))  # some 32 MiB of levels a block
    for r in range(0, ny, rows):
        out[r:r + rows] = engine.broadband(np.asarray(levels[r:r + rows]), bands, "A")
    return out


def below_floor_blank(design: Design, line, levels: np.ndarray) -> np.ndarray:
    """A line's levels with its samples below the reflecting floor (inside the ground, where the
    engine reads -600 dB) blank, NaN: outside the venue, as the grid's cells there."""
    model = design.model
    if model is None or model.floor is None:
        return levels
    below = line.positions()[:, 1].astype(np.float64) < float(model.floor.y)
    if not below.any():
        return levels
    levels = np.array(levels, dtype=np.float64)
    levels[below] = np.nan
    return levels


def _map_files(design: Design, grid, grid_levels, line_levels, args, maps, pictures, reference, on_disk=False,
               engine=None, surface_levels=(), plane_levels=(), plane_names=((), ())):
    """[(file name, writer(path)), ...] of a map run, in the order of the manifest (on_disk: the
    grid's levels are in grid_levels.npy already, and neither grid.csv nor levels.npz holds them).
    With the engine, the tables and levels.npz add all bands together and A-weighted. The
    section maps and the planes' plan views share one colour scale (unless --per-band-scale)."""
    from . import plots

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
    # The run's one scale over the section and the planes (a design without planes: the grid's own).
    scale = None
    if not args.per_band_scale and (grid is not None or plane_levels):
        scale = plots.colour_range(grid_levels if not plane_levels else np.concatenate(
            [np.asarray(lv).reshape(-1, len(labels)) for lv in plane_levels] +
            ([] if grid is None else [np.asarray(grid_levels).reshape(-1, len(labels))])),
            args.dynamic_range, args.top, args.isobars)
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
                plots.plot_spl_map, grid, _broadband_by_rows(engine, grid_levels, design.bands), unit=design.unit,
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
    for plane, levels, views in zip(design.planes, plane_levels, plane_names[1]):
        for j, (label, name) in enumerate(zip(labels, views)):
            files.append((name, output.figure_writer(
                plots.plot_plane_map, plane, levels[:, j], unit=design.unit,
                title=f"{stem}: {plane.name} from above, {label}", arrays=design.arrays,
                dynamic_range=args.dynamic_range, top=args.top if scale is None else scale[1], isobars=args.isobars,
                reference=reference)))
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
    if grid is not None:
        npz.update(grid_x=grid.xs, grid_y=grid.ys, **({} if on_disk else {"grid_levels": grid_levels}))
        if engine is not None and not on_disk:
            npz.update(grid_sum=engine.broadband(grid_levels, design.bands),
                       grid_sum_a=engine.broadband(grid_levels, design.bands, "A"))
    for i, (line, levels) in enumerate(zip(design.audience, line_levels), start=1):
        s, xy = line.samples()
        npz.update({f"audience{i}_name": np.array(line.name), f"audience{i}_s": s, f"audience{i}_xy": xy,
                    f"audience{i}_levels": levels})
        if engine is not None:
            npz.update({f"audience{i}_sum": engine.broadband(levels, design.bands),
                        f"audience{i}_sum_a": engine.broadband(levels, design.bands, "A")})
    for i, (surface, levels) in enumerate(zip(design.surfaces, surface_levels), start=1):
        s, xy = surface.samples()
        npz.update({f"surface{i}_name": np.array(surface.name), f"surface{i}_s": s, f"surface{i}_xy": xy,
                    f"surface{i}_levels": levels})
    for i, (plane, levels) in enumerate(zip(design.planes, plane_levels), start=1):
        npz.update({f"plane{i}_name": np.array(plane.name), f"plane{i}_xyz": plane.samples(),
                    f"plane{i}_levels": levels})
    files.append(("levels.npz", output.npz_writer(npz)))
    return files


def _eq(design: Design, args) -> int:
    position = design.eq.position if args.at is None else tuple(float(v) for v in args.at)
    smooth = design.eq.smooth if args.smooth is None else int(args.smooth)
    points = design.eq.points if args.points is None else int(args.points)
    engine = design.engine(threads=args.threads)
    return _write_eq(design, engine, position, smooth, points, args)


def _write_eq(design: Design, engine, position, smooth: int, points: int, args) -> int:
    """Computes the EQ curve of every array and writes eq.png and eq.csv (complete or none)."""
    from . import plots
    from .bands import eq_frequencies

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
        from . import acoustics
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
