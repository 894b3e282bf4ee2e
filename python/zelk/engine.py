"""The engine: up to four arrays in the library's registers, SPL maps and EQ curves from them."""

from __future__ import annotations

import contextlib
import math
from typing import Sequence

import numpy as np

from . import binding
from .bands import Bands, eq_frequencies
from .model import LineArray
from . import progress as progress_bars
from .receivers import AudienceLine, Grid

#: Metres in one foot.
FOOT = 0.3048
UNITS = ("m", "ft")


def speed_of_sound(unit: str = "m", *, speed: float | None = None, temperature_c: float | None = None) -> float:
    """The speed of sound in `unit` per second.

    Given directly (`speed`, already in the unit), or from the air temperature in degrees Celsius,
    c = 331.3 * sqrt(1 + T / 273.15) m/s; with neither, 343 m/s.
    """
    if unit not in UNITS:
        raise ValueError(f'unit must be "m" or "ft", got {unit!r}')
    if speed is not None and temperature_c is not None:
        raise ValueError("give the speed of sound or the temperature, not both")
    if speed is not None:
        if not speed > 0:
            raise ValueError("the speed of sound must be positive")
        return float(speed)
    metres = 343.0 if temperature_c is None else 331.3 * math.sqrt(1.0 + temperature_c / 273.15)
    return metres if unit == "m" else metres / FOOT


_speed_of_sound = speed_of_sound  # Engine's keyword argument of the same name hides it


class Engine:
    """Up to four line arrays and the sound field they make together.

    unit            "m" or "ft": the length unit of every position, face and step
    speed_of_sound  unit per second (keyword-only); or temperature_c, degrees Celsius
    threads         threads the SPL map may use (None: the library's default, all of them)

    The library keeps its registers library-wide; the engine stores its arrays into them before
    every computation, under the library's lock, so that several engines can coexist.
    """

    def __init__(self, unit: str = "m", *, speed_of_sound: float | None = None,
                 temperature_c: float | None = None, threads: int | None = None):
        self.unit = unit
        self.speed = _speed_of_sound(unit, speed=speed_of_sound, temperature_c=temperature_c)
        self.threads = threads
        self.arrays: list[LineArray] = []

    @property
    def unit_scale(self) -> float:
        """Length units in one foot as the library derives it: speed / 1116.4000244140625."""
        return self.speed / binding.FEET_SPEED

    def add(self, array: LineArray) -> int:
        """Adds an array; returns its register number (1 ... 4)."""
        if len(self.arrays) >= binding.REGISTERS:
            raise ValueError(f"the engine holds at most {binding.REGISTERS} arrays")
        self.arrays.append(array)
        return len(self.arrays)

    def _store(self) -> None:
        # Caller holds binding.lock. Registers 1 ... n get the arrays; the others are emptied.
        binding.sparray_init()
        for register, array in enumerate(self.arrays, start=1):
            binding.sparray(self.speed, register, array.record_bytes(), array.x, array.y,
                        n_boxes=len(array.boxes))
        # The thread count is library-wide too: every engine applies its own on every call, so
        # that one engine's setting never carries over into another's (None: all hardware threads).
        binding.set_threads(0 if self.threads is None else self.threads)

    def spl_map(self, receivers, bands: Bands | np.ndarray, *, chunk_size: int = 4096,
                progress: bool | None = None) -> np.ndarray:
        """The level in dB of all arrays together at each receiver in each band.

        receivers  a `Grid` (result (ny, nx, B)), an `AudienceLine` (result (M, B)) or an (N, 2)
                   array of positions in the length unit (result (N, B)); x below -1e6 is blank
        bands      `Bands`, or a (B, F) array of frequencies in Hz
        chunk_size receivers per library call; the progress bar advances per chunk
        progress   draw a progress bar on standard error (None: only when it is a terminal), or
                   a bar of the caller's (anything with update(receivers)) to advance
        Blank receivers hold NaN. Levels are 20 log10 of the mean pressure magnitude of the band,
        relative to an amplitude of 1 at one foot from a point of weight 1.
        """
        freqs = bands.freqs if isinstance(bands, Bands) else np.asarray(bands, dtype=np.float64)
        if isinstance(receivers, (Grid, AudienceLine)):
            xy, shape = receivers.positions(), receivers.shape
        else:
            xy = np.asarray(receivers, dtype=np.float32).reshape(-1, 2)
            shape = (xy.shape[0],)
        out = np.full((xy.shape[0], freqs.shape[0]), np.nan)
        chunk_size = max(int(chunk_size), 1)
        own = progress is None or isinstance(progress, bool)
        bar = progress_bars.bar(xy.shape[0], "SPL map", "receivers", enabled=progress) if own else progress
        with binding.lock, (bar if own else contextlib.nullcontext()):
            self._store()
            for start in range(0, xy.shape[0], chunk_size):
                stop = min(start + chunk_size, xy.shape[0])
                out[start:stop] = binding.contour_spl(xy[start:stop], freqs, out[start:stop].copy())
                bar.update(stop - start)
        return out.reshape(*shape, freqs.shape[0])

    def stack_eq(self, register: int | LineArray, position: Sequence[float], freqs=None,
                 smooth: int = 3) -> np.ndarray:
        """The EQ curve of one array at a listening position, in dB.

        register  register number 1 ... 4 (the engine's arrays in order), or one of its arrays
        position  (x, y) of the listening position, length unit
        freqs     (F,) frequencies in Hz, from 14.65 Hz to 30 kHz (default 200 from 20 Hz to 20 kHz)
        smooth    width of the centred moving average, in entries of the list
        Returns (F,): the array's level at 981.4 Hz minus its level at each frequency, so the curve
        is the correction that flattens the response at the position. An arrival more than 68 ms
        after the first is left out of the curve, with the library's warning
        " EQ: Delay spec exceeds sample length".
        """
        if isinstance(register, LineArray):
            matches = [i for i, a in enumerate(self.arrays, start=1) if a is register]
            if not matches:
                raise ValueError("the array is not one of this engine's")
            register = matches[0]
        f = eq_frequencies() if freqs is None else np.asarray(freqs, dtype=np.float64)
        with binding.lock:
            self._store()
            return binding.stack_eq(register, f, smooth, self.speed, position)


