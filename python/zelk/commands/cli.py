"""The command-line tool: `zelk map|eq|optimise DESIGN.toml -o DIR`, `zelk help COMMAND`, `zelk --version`.

A design file that cannot be used is reported on standard error with the key at fault and what it
should hold; the tool then exits with status 2 and writes nothing.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import warnings

from .. import binding, output
from ..cluster import ClusterError, ClusterWarning
from ..errors import DesignError, ZelkError, ZelkWarning
from ..output import OutputError
from ..version import __version__
from . import eq as eq_command
from . import map as map_command
from . import optimise as optimise_command
from . import options
from . import report as report_command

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


def parser() -> argparse.ArgumentParser:
    """The tool's command line: each command's own parser in `.commands`, for `zelk help` and the
    manual page."""
    tool = _Parser(prog="zelk", description="Sound field of loudspeaker line arrays: SPL maps, audience-line "
                                            "levels and EQ curves of a design file, and the splays that "
                                            "cover its audience evenly.",
                   epilog="zelk help COMMAND explains a command; man zelk has the whole manual.")
    tool.add_argument("--version", action=_VersionAction,
                      help="print the tool's version, the library's version and file, and exit")
    sub = tool.add_subparsers(dest="command", required=True, metavar="COMMAND")
    map_command.add_parser(sub)
    eq_command.add_parser(sub)
    optimise_command.add_parser(sub)
    report_command.add_parsers(sub)

    h = sub.add_parser("help", help="explain a command", description="Prints the options of COMMAND, or the "
                                                                     "list of commands.")
    # Every command the parser has: a command added above is explained without a list to keep.
    commands = (*sub.choices, "help")
    h.add_argument("topic", nargs="?", choices=commands, metavar="COMMAND", help="one of: " + ", ".join(commands))
    tool.commands = sub.choices  # each command's own parser, for `zelk help` and the manual
    return tool



def main(argv: list[str] | None = None) -> int:
    output.forget_commits()
    try:
        return _main(argv)
    finally:
        output.forget_signals()


def _main(argv: list[str] | None) -> int:
    with output.stopped_by_sigterm():
        try:
            # The tool only writes files: a backend without a display, chosen here and not by the package.
            import matplotlib
            matplotlib.use("Agg")
            tool = parser()
            if "_ARGCOMPLETE" in os.environ:
                # The shell's completion (bash-completion's file for zelk) asks: argcomplete answers, exits.
                import argcomplete
                argcomplete.autocomplete(tool)
            try:
                args = tool.parse_args(argv)
                if args.command == "help":
                    (tool if args.topic is None else tool.commands[args.topic]).print_help()
                    return 0
                options.check_flags(args)
            except (UsageError, DesignError) as err:
                # As argparse itself ends on a command line it cannot use: status 2 through SystemExit.
                print(f"zelk: {err}" if isinstance(err, DesignError) else str(err), file=sys.stderr)
                raise SystemExit(EXIT_BAD_INPUT) from None
            warnings.simplefilter("always", ZelkWarning)
            warnings.showwarning = show_warning
        except KeyboardInterrupt as err:  # before the run: nothing to clean up
            return _interrupted(err)
        except Exception:
            lost = output.signal_received()
            if lost is None:
                raise
            return _interrupted(lost)  # a signal's exception changed into another on its way out
        return _run(args)


def _interrupted(err: KeyboardInterrupt) -> int:
    # Ctrl-C (SIGINT) or SIGTERM: one line, and the shell's status 128 + the signal's number; the
    # previous results stay. Once the new ones are in place (the signal came during their commit,
    # which is never cut short, or after it), the run has done its work: status 0, and it says so.
    what = "interrupted" if not isinstance(err, output.Stopped) else "terminated"
    done = output.committed()
    if done:
        print(f"zelk: {what} after the results were complete in {', '.join(map(str, done))}/", file=sys.stderr)
        return 0
    print(f"zelk: {what}", file=sys.stderr)
    return EXIT_INTERRUPTED if not isinstance(err, output.Stopped) else 128 + err.signum


#: Each command's module, with its `run(args)`.
COMMANDS = {"map": map_command, "eq": eq_command, "optimise": optimise_command, "report": report_command,
            "compare": report_command}


def _run(args) -> int:
    # The run's interruption is said once: by its exception, or else (the exception swallowed, or
    # changed into another on its way out) by the signal its handler remembered. The commit moves
    # nothing after such a signal.
    try:
        status = _command(args)
    except KeyboardInterrupt as err:
        return _interrupted(err)
    lost = output.signal_received()
    return status if lost is None else _interrupted(lost)


def _command(args) -> int:
    try:
        return COMMANDS[args.command].run(args)
    except Exception as err:  # noqa: BLE001 - each kind has its line below
        lost = output.signal_received()
        if lost is not None:
            # An error after a signal is the signal's exception changed into another on its way
            # out (matplotlib's class creation makes a RuntimeError of it), or comes of it: the
            # run was interrupted, and says only that.
            raise lost from None
        return _failed(args, err)


def _failed(args, err: Exception) -> int:
    """The one line of a run that failed, and its status."""
    if isinstance(err, DesignError):
        print(f"zelk: {args.design}: {err}", file=sys.stderr)
        return EXIT_BAD_INPUT
    if isinstance(err, (OutputError, OSError)):
        print(f"zelk: {err}", file=sys.stderr)
        return EXIT_BAD_INPUT
    if isinstance(err, ClusterError):  # the cluster cannot do the work: not a fault of the tool
        print(f"zelk: {err}", file=sys.stderr)
        return EXIT_BAD_INPUT
    if isinstance(err, ZelkError):
        print(f"zelk: {err}", file=sys.stderr)
        return EXIT_INTERNAL
    # A fault of the tool itself, never of the input.
    print(f"zelk: internal error ({type(err).__name__}: {err}); please report it with the design file",
          file=sys.stderr)
    return EXIT_INTERNAL


def show_warning(message, category, filename, lineno, file=None, line=None):
    # Only the engine's own messages are the library's; a warning of NumPy, matplotlib or the
    # tool is a fault of the tool and says where it comes from.
    if issubclass(category, ZelkWarning):
        print(f"zelk: library message: {message}", file=sys.stderr)
    elif issubclass(category, (ClusterWarning, output.OutputWarning)):
        print(f"zelk: {message}", file=sys.stderr)
    else:
        print(f"zelk: warning ({category.__name__} in {pathlib.Path(filename).name}:{lineno}, please report "
              f"it): {message}", file=sys.stderr)


