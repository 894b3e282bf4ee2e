"""SIGINT and SIGTERM while the tool starts and after its run: the tool's own handling covers its
run (`zelk.commands.cli.main`), but the packages it loads first take a while (NumPy, matplotlib), and a signal
then would end it with Python's traceback. The package installs these handlers first thing when
it is imported to start the tool (`python3 -m zelk`, the `zelk` command); standard library only.
"""

import os
import signal
import sys

_interactive = False  # SIGINT was not ignored when the tool started (a background job ignores it)


def _status(signum: int) -> int:
    # Before the run nothing is written yet: one line and the shell's status for the signal, as
    # during the run. Once the run has moved its results into place its status (0) stands.
    output = sys.modules.get("zelk.output")
    committed = getattr(output, "committed", None)  # a module still loading has committed nothing
    if committed is not None and committed():
        return 0
    print("zelk: interrupted" if signum == signal.SIGINT else "zelk: terminated", file=sys.stderr)
    return 128 + signum


def _stopped(signum, _frame):
    # Ended here and now, not by an exception: raised inside the import of a C extension
    # (NumPy's), it would come out as that module's ImportError with its traceback.
    status = _status(signum)
    for stream in (sys.stdout, sys.stderr):
        try:
            stream.flush()
        except (OSError, ValueError):
            pass
    os._exit(status)


def hold() -> None:
    """Installs the handlers for the time the tool's packages load."""
    global _interactive
    _interactive = signal.getsignal(signal.SIGINT) not in (signal.SIG_IGN, None)
    if _interactive:
        signal.signal(signal.SIGINT, _stopped)
    signal.signal(signal.SIGTERM, _stopped)  # the run sets its own while it runs


def run() -> int:
    """The tool: `zelk.commands.cli.main` between the handlers of its start and of its end."""
    try:
        # The tool's commands load NumPy and the rest: after the handlers above, by design.
        from . import output
        from .commands.cli import main

        if _interactive:
            signal.signal(signal.SIGINT, output.interrupt)  # the tool's own handling from here
        status = main()
    except KeyboardInterrupt as err:  # between the handlers, or as the run returns
        status = _status(getattr(err, "signum", signal.SIGINT))
    # The run's status is decided: the interpreter's shutdown is not interrupted (its handlers
    # would print tracebacks of their own). A signal that came as the run returned acts as its
    # handler is replaced: too late to change the status.
    for signum in (signal.SIGINT, signal.SIGTERM):
        while True:
            try:
                signal.signal(signum, signal.SIG_IGN)
                break
            except KeyboardInterrupt:
                pass
    # A KeyboardInterrupt that came out of code made from a string (exec, eval: the methods of a
    # dataclass or a named tuple as a module defines one) leaves the interpreter a mark that it
    # went unhandled, even when the tool caught it further up: at exit the interpreter would then
    # kill itself with SIGINT (status -2, after the tool's own line). A string run without one
    # clears the mark.
    exec("")
    return status
