"""The options the tool's commands share, and the checks of their values: every flag is read as a
TOML value and checked by the rule of the key it overrides (or its own rule), so that `--step 0`
fails as `venue.grid.step = 0` does.
"""

from __future__ import annotations

import argparse
import contextlib
import logging
import sys
import tomllib

from .. import cluster, design, rules
from ..errors import DesignError, Shown
from ..reference import OUTPUTS

def output_folder(p: argparse.ArgumentParser) -> None:
    """-o DIR: where a command writes its results."""
    p.add_argument("-o", "--output", metavar="DIR", required=True, help="folder for the results (made if missing)")


def design_and_output(p: argparse.ArgumentParser) -> None:
    """FILE.toml and -o DIR: the design a command reads and where it writes its results."""
    p.add_argument("design", metavar="FILE.toml", help="the design file (docs/file-format.md)")
    output_folder(p)


def size_options(p: argparse.ArgumentParser) -> None:
    """The limits on a map's size, checked before anything is allocated."""
    p.add_argument("--max-evaluations", type=flag_value, default=design.DEFAULT_MAX_EVALUATIONS, metavar="N",
                   help="refuse a map of more receivers x bands x frequencies than this "
                        f"(default {design.DEFAULT_MAX_EVALUATIONS})")
    p.add_argument("--max-memory", type=flag_value, default=design.DEFAULT_MAX_MEMORY_MIB, metavar="MIB",
                   help=f"refuse a map that needs more memory than this, MiB (default {design.DEFAULT_MAX_MEMORY_MIB})")


def common_options(p: argparse.ArgumentParser) -> None:
    p.add_argument("--threads", type=flag_value, default=None, metavar="N",
                   help="threads for the SPL map (default: all hardware threads)")
    p.add_argument("-q", "--quiet", action="store_true", help="no progress bar and no table")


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


def flag_value(text: str):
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


def picture_options(p: argparse.ArgumentParser) -> None:
    """The map's colour scale: --range, --top and --per-band-scale."""
    p.add_argument("--range", dest="dynamic_range", type=flag_value, default=float(OUTPUTS["colour_scale"]["range_db"]),
                   metavar="DB", help="dB from the top of the colour scale to its bottom (default "
                   f"{OUTPUTS['colour_scale']['range_db']:g}); quieter cells "
                        "take the bottom colour")
    p.add_argument("--top", type=flag_value, default=None, metavar="DB",
                   help="level at the top of the colour scale; louder cells take the top colour (default: "
                        "the 99.5th percentile of the computed cells of all bands, rounded up)")
    p.add_argument("--per-band-scale", action="store_true",
                   help="each band's map gets its own top (default: one scale for all bands, so that "
                        "colours compare across bands)")


# --- a cluster for the map or the optimiser ----------------------------------------------------

def scheduler_address(text: str) -> str:
    fault = cluster.address_fault(text)
    if fault is not None:
        raise argparse.ArgumentTypeError(fault)
    return text


def worker_count(text: str) -> int:
    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"expected 1 or more worker processes, got {text!r}")
    return count


def cluster_options(parser) -> None:
    """The tool's options for a cluster, on one sub-command's parser."""
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--scheduler", metavar="tcp://HOST:PORT", default=None, type=scheduler_address,
                       help="compute on the Dask cluster of this scheduler (docs/distributed.md)")
    group.add_argument("--workers", type=worker_count, default=None, metavar="N",
                       help="compute on a cluster of N worker processes started on this machine "
                            "(each with --threads threads, default the cores shared out)")


@contextlib.contextmanager
def client_from_arguments(args):
    """The Client the tool's options ask for, closed afterwards; None without --scheduler or --workers."""
    if args.scheduler is None and args.workers is None:
        yield None
        return
    # Dask's own log (a lost connection's tracebacks, a worker's restart) is not the user's: the
    # tool says in one line what went wrong with the cluster, and nothing when all went well.
    # (Dask's configuration, applied as it loads, gives some of its loggers levels of their own:
    # each is silenced once it is loaded.)
    import distributed  # noqa: F401 - Dask's loggers, silenced below once it has loaded them

    for name in ["distributed", *[n for n in logging.root.manager.loggerDict if n.startswith("distributed.")]]:
        logging.getLogger(name).setLevel(logging.CRITICAL + 1)
    # Some of its errors are logged under the module that ran the failed coroutine (asyncio's):
    # a handler that drops them keeps Python's last-resort handler from printing them.
    logging.getLogger().addHandler(logging.NullHandler())
    if args.scheduler is not None and getattr(args, "threads", None) is not None:
        print("zelk: --threads does not apply to the workers of a scheduler: each uses the threads it was "
              "started with (dask worker --nthreads)", file=sys.stderr)
    client = cluster.connect(args.scheduler) if args.scheduler is not None else \
        cluster.local_cluster(args.workers, getattr(args, "threads", None))
    try:
        yield client
    finally:
        cluster.close_cluster(client)
