"""A one-line progress bar on a terminal; silent when the stream is not a terminal."""

from __future__ import annotations

import sys
import time


class Progress:
    """Progress(total, label): call update(done) as work completes, close() at the end."""

    def __init__(self, total: int, label: str = "", stream=None, enabled: bool | None = None, width: int = 30):
        self.total = max(int(total), 1)
        self.label = label
        self.stream = stream if stream is not None else sys.stderr
        if enabled is None:
            enabled = bool(getattr(self.stream, "isatty", lambda: False)())
        self.enabled = enabled
        self.width = width
        self.start = time.monotonic()
        self.done = 0

    def update(self, done: int) -> None:
        self.done = min(int(done), self.total)
        if not self.enabled:
            return
        filled = self.width * self.done // self.total
        elapsed = time.monotonic() - self.start
        bar = "#" * filled + "." * (self.width - filled)
        self.stream.write(f"\r{self.label} [{bar}] {100 * self.done // self.total:3d}%  "
                          f"{self.done}/{self.total}  {elapsed:5.1f} s")
        self.stream.flush()

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\n")
            self.stream.flush()

    def __enter__(self):
        self.update(0)
        return self

    def __exit__(self, *exc):
        self.close()
