import signal
import sys


def _status_outside_the_run(signum: int) -> int:
    # While the packages load nothing is written yet: one line and the shell's status for the
    # signal, as during the run. Once the run has moved its results into place its status (0)
    # stands: a signal while it returns or the interpreter shuts down changes nothing.
    output = sys.modules.get("zelk.output")
    if output is not None and output.committed():
        return 0
    print("zelk: interrupted" if signum == signal.SIGINT else "zelk: terminated", file=sys.stderr)
    return 128 + signum


def _stopped_outside_the_run(signum, _frame):
    raise SystemExit(_status_outside_the_run(signum))


_interactive = signal.getsignal(signal.SIGINT) not in (signal.SIG_IGN, None)
if _interactive:
    signal.signal(signal.SIGINT, _stopped_outside_the_run)
signal.signal(signal.SIGTERM, _stopped_outside_the_run)  # the run sets its own while it runs

try:
    from .cli import main  # after the handlers, as it takes a while

    if _interactive:
        signal.signal(signal.SIGINT, signal.default_int_handler)  # the tool's own handling from here
    status = main()
except KeyboardInterrupt:  # between the handlers, or as the run returns
    status = _status_outside_the_run(signal.SIGINT)
# The run's status is decided: the interpreter's shutdown is not interrupted (its handlers would
# print tracebacks of their own).
signal.signal(signal.SIGINT, signal.SIG_IGN)
signal.signal(signal.SIGTERM, signal.SIG_IGN)
sys.exit(status)
