"""The manual page zelk(1), written from the command line's own parser.

    python3 -m zelk.commands.manual > zelk.1

The package's build runs this (python/setup.py), so the page lists exactly the commands, options,
defaults and help texts that `zelk COMMAND --help` prints; what the parser does not hold (the exit
statuses, the environment, the files) is written here once.
"""

from __future__ import annotations

import argparse
import sys

from ..version import __version__
from .cli import parser as tool_parser

#: The exit statuses of the tool (cli.EXIT_*), and what each means.
EXIT_STATUSES = (
    ("0", "the run completed; its files are in DIR"),
    ("1", "the library could not be loaded, or a fault of the tool itself (it says so: please report it)"),
    ("2", "a command line, design file or output folder that cannot be used, or a cluster that cannot do "
          "the work: one line names the key, flag or fault, and nothing was written"),
    ("130", "interrupted (Ctrl-C); 128 + the signal's number for another signal that stopped it. DIR keeps "
            "the previous results"),
)

#: The environment the tool and its package read.
ENVIRONMENT = (
    ("ZELK_LIBRARY", "the file of libzelk.so to use. Unset, the library is looked for next to the package, "
                     "in the build folders of a source tree the package runs from, in the folder that "
                     "pkg-config's zelk.pc names (PKG_CONFIG_PATH counts), and by its soname libzelk.so.0 "
                     "through the dynamic loader. zelk --version says which file it uses and how it was "
                     "found."),
    ("PKG_CONFIG_PATH", "where pkg-config looks for zelk.pc (an installation under another prefix)."),
    ("ZELK_KERNEL", "the SPL map's kernel: plain, portable, avx2 or avx512 instead of the fastest this CPU runs "
                    "(for tests and benchmarks: avx2 and avx512 give the same levels bit for bit, the others agree "
                    "with them to about 1e-14 dB). zelk --version names the kernel in use."),
)


def roff(text: str) -> str:
    """Text as roff reads it: backslashes and hyphens escaped, no line starting a request."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    lines = [("\\&" + line) if line.startswith((".", "'")) else line for line in text.split("\n")]
    return "\n".join(lines)


def _bold(text: str) -> str:
    return f"\\fB{roff(text)}\\fR"


def _italic(text: str) -> str:
    return f"\\fI{roff(text)}\\fR"


def _invocation(action: argparse.Action) -> str:
    """"\\fB\\-o\\fR, \\fB\\-\\-output\\fR \\fIDIR\\fR", or the positional's metavar."""
    metavar = action.metavar if action.metavar is not None else action.dest.upper()
    if not action.option_strings:
        return _italic(metavar)
    names = ", ".join(_bold(name) for name in action.option_strings)
    return names if action.nargs == 0 else f"{names} {_italic(metavar)}"


def _help(action: argparse.Action, prog: str) -> str:
    text = action.help or ""
    if "%(" in text:
        text = text % dict(vars(action), prog=prog)
    return text


def _arguments(parser: argparse.ArgumentParser) -> list[str]:
    lines = []
    for action in parser._actions:  # argparse keeps no public list of a parser's arguments
        if action.help == argparse.SUPPRESS or isinstance(action, argparse._SubParsersAction):
            continue
        lines += [".TP", _invocation(action), roff(_help(action, parser.prog))]
    return lines


def _usage(parser: argparse.ArgumentParser) -> str:
    usage = parser.format_usage().strip()
    return " ".join(usage.removeprefix("usage: ").split())


def manual_page(parser: argparse.ArgumentParser, commands: dict[str, argparse.ArgumentParser]) -> str:
    """The page, in roff (man(7) macros), of the tool whose parser is parser."""
    lines = [
        f'.TH ZELK 1 "" "zelk {__version__}" "User Commands"',
        ".SH NAME",
        "zelk \\- " + roff(parser.description.rstrip(".")),
        ".SH SYNOPSIS",
    ]
    for command in commands.values():
        lines += [roff(_usage(command)), ".br"]
    lines.append(roff("zelk --version"))
    lines += [".SH DESCRIPTION", roff(parser.description),
              ".PP", roff(parser.epilog or ""), ".SH OPTIONS"]
    lines += _arguments(parser)
    lines.append(".SH COMMANDS")
    for name, command in commands.items():
        lines += [".SS " + roff(f"zelk {name}"), roff(_usage(command)), ".PP", roff(command.description or "")]
        lines += _arguments(command)
    lines.append(".SH EXIT STATUS")
    for status, meaning in EXIT_STATUSES:
        lines += [".TP", _bold(status), roff(meaning)]
    lines.append(".SH ENVIRONMENT")
    for name, meaning in ENVIRONMENT:
        lines += [".TP", _bold(name), roff(meaning)]
    lines += [".SH FILES",
              ".TP", _italic("DIR/zelk-manifest.json"),
              roff("what the tool wrote into DIR, so that the next run replaces exactly those files"),
              ".TP", _italic("/usr/share/doc/zelk/examples/"),
              roff("example design files and the smallest C++ host (where the Debian package put them)"),
              ".SH SEE ALSO",
              roff("file-format.md (every key of a design file, its default and its limits), python.md (the "
                   "Python interface), optimiser.md and distributed.md, in /usr/share/doc/zelk/ of the Debian "
                   "package or docs/ of the source tree.")]
    return "\n".join(lines) + "\n"


def page() -> str:
    """The tool's manual page."""
    parser = tool_parser()
    return manual_page(parser, parser.commands)


def main() -> int:
    sys.stdout.write(page())
    return 0


if __name__ == "__main__":
    sys.exit(main())
