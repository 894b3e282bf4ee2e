"""Progress bars on standard error (Debian's python3-tqdm), shown only on a terminal.

Every stage of a run (the grid, the audience lines, the EQ curves, the files) gets its own bar
with the time it has taken and the time left; `bar(..., enabled=False)` and a standard error that
is not a terminal draw nothing.
"""

from __future__ import annotations

import contextlib
import sys

from tqdm import tqdm


class _Bar(tqdm):
    # A signal that interrupts tqdm's __init__ leaves an object without its attributes, whose
    # __del__ then prints a traceback of its own over the run's one line: such a bar has nothing
    # to close.
    def __del__(self):
        if hasattr(self, "disable"):
            super().__del__()


def bar(total: int, desc: str, unit: str, enabled: bool | None = None) -> tqdm:
    """A progress bar of `total` steps of `unit`; None: shown when standard error is a terminal."""
    if enabled is None:
        enabled = bool(getattr(sys.stderr, "isatty", lambda: False)())
    return _Bar(total=total, desc=desc, unit=unit, file=sys.stderr, disable=not enabled, leave=True,
                dynamic_ncols=True, mininterval=0.2, unit_scale=unit == "receivers",
                bar_format="{desc:>14}: {percentage:3.0f}%|{bar}| {n_fmt}/{total_fmt} {unit}{postfix} "
                           "[{elapsed} so far, {remaining} left]")


def map_progress(progress, receivers: int):
    """The bar a map advances by receivers: its own (progress None or a bool: shown on a terminal,
    or as given) closed at the end, or the caller's bar (anything with update(receivers)) as is."""
    if progress is None or isinstance(progress, bool):
        return bar(receivers, "SPL map", "receivers", enabled=progress)
    return contextlib.nullcontext(progress)
