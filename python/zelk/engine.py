"""The engine: up to four arrays in the library's registers, SPL maps and EQ curves from them."""

from __future__ import annotations

import os
import warnings
from typing import Sequence

import numpy as np

from . import acoustics, binding, cluster_maps, rules
from .acoustics import Model
from .bands import Bands, band_table, eq_frequencies, frequency_list
from .progress import map_progress
from .binding import ZelkWarning
from .disk_levels import OnDiskLevels
from .model import LineArray, check_point_count
from .receivers import AudienceLine, Grid, Plane, Surface
from .reference import RELATIVE, LevelReference
from .rules import DesignError, Shown, speed_of_sound

UNITS = tuple(rules.subschema("#/properties/unit")["enum"])
#: The level of a cell that nothing reaches, dB (the library's floor).
FLOOR_DB = -600.0


_speed_of_sound = speed_of_sound  # Engine's keyword argument of the same name hides it


#: Terms (receivers x active points x frequencies) per engine call and thread when the chunk is
#: chosen automatically: some 0.5 s of one core's work (the AVX2 kernel does 4e8 to 5e8 terms a
#: second on one core). Each call starts and joins its threads: a few milliseconds on an idle
#: machine, tens when other work holds the cores (a call waits for its slowest thread). A fixed
#: 4096 receivers paid that 20 times over on a 400 x 200 map; this many terms a call keeps it to
#: a few calls, while a call on all threads of an idle machine still ends within half a second,
#: so that Ctrl-C and the progress bar act between calls. docs/performance.md has the
#: measurement (bench/bench_tool.py --chunks).
CHUNK_TERMS_PER_THREAD = 2.5e8
#: Fewest receivers per call and thread: 32 groups of eight, so that the threads stay balanced.
CHUNK_MIN_PER_THREAD = 256


def default_chunk(points: int, freqs: int, receivers: int, threads: int | None) -> int:
    """Receivers per engine call for `points` active points and `freqs` frequencies (see
    CHUNK_TERMS_PER_THREAD); threads None or 0: every hardware thread."""
    threads = threads or os.cpu_count() or 1
    per_receiver = max(points * freqs, 1)
    chunk = max(int(CHUNK_TERMS_PER_THREAD * threads / per_receiver), CHUNK_MIN_PER_THREAD * threads)
    return max(min(chunk, receivers), 1)


class Engine:
    """Up to four line arrays and the sound field they make together.

    Parameters
    ----------
    unit : {"m", "ft"}
        The length unit of every position, face and step.
    speed_of_sound : float, optional
        Unit per second (keyword-only); or `temperature_c`, degrees Celsius (see `speed_of_sound`).
    threads : int, optional
        Threads the SPL map may use, 0 ... 1024; None or 0: every hardware thread. Each engine
        applies its own setting on every call.
    model : Model, optional
        The air's absorption and a reflecting floor (`zelk.Model`); with the arrays' directivity
        and the boxes' sensitivity_db they go through the library's extended map. The air's
        absorption takes the model's own temperature_c, humidity and pressure_kpa.

    Notes
    -----
    The library keeps its registers library-wide; the engine stores its arrays into them before
    every computation, under the library's lock, so that several engines can coexist.
    """

    def __init__(self, unit: str = "m", *, speed_of_sound: float | None = None,
                 temperature_c: float | None = None, threads: int | None = None, model: Model | None = None):
        self.speed = _speed_of_sound(unit, speed=speed_of_sound, temperature_c=temperature_c)
        self.unit = unit
        self.threads = threads
        if model is not None:
            if not isinstance(model, Model):
                raise DesignError("Engine.model", "a zelk.Model or None", Shown(f"a {type(model).__name__}"))
            model.check("Engine.model")
        self.model = model
        self.arrays: list[LineArray] = []

    @property
    def level_reference(self) -> LevelReference:
        """What 0 dB of this engine's levels is: dB SPL re 20 uPa when every box carries its
        sensitivity, otherwise the relative reference of one unit-weight point at 1 ft."""
        return acoustics.SPL if acoustics.calibration(self.arrays)[0] else RELATIVE

    @property
    def threads(self) -> int | None:
        """Threads of the SPL map (None: every hardware thread)."""
        return self._threads

    @threads.setter
    def threads(self, value: int | None) -> None:
        if value is not None:
            rules.check_value(value, "#/$defs/threads", "Engine.threads")
            value = int(value)
        self._threads = value

    @property
    def unit_scale(self) -> float:
        """Length units in one foot as the library derives it: speed / 1116.4000244140625."""
        return self.speed / binding.FEET_SPEED

    def add(self, array: LineArray) -> int:
        """Adds an array.

        Parameters
        ----------
        array : LineArray
            An array in the engine's unit, or in the other unit (converted). An array with no
            unit is taken in the engine's unit, and keeps it (its `unit` is set).

        Returns
        -------
        int
            Its register number, 1 ... 4.

        Raises
        ------
        DesignError
            A fifth array, a value outside its rule, or more than 4000 source points.
        """
        if not isinstance(array, LineArray):
            raise DesignError("Engine.add", "a zelk.LineArray", Shown(f"a {type(array).__name__}"))
        if len(self.arrays) >= binding.REGISTERS:
            raise DesignError("Engine.add", f"at most {binding.REGISTERS} arrays in one engine",
                              Shown(f"a {len(self.arrays) + 1}th array"))
        array.check()
        check_point_count(array.in_unit(self.unit), self.speed, self.unit, "Engine.add")
        if array.unit is None:
            # An array without a unit takes the unit of the first engine it joins, so that an
            # engine of the other unit converts it later instead of reading metres as feet.
            array.unit = self.unit
        self.arrays.append(array)
        return len(self.arrays)

    def _store(self) -> None:
        # Caller holds binding.lock. Registers 1 ... n get the arrays; the others are emptied.
        binding.sparray_init()
        for register, array in enumerate(self.arrays, start=1):
            stored = array.in_unit(self.unit)
            binding.sparray(self.speed, register, stored.record_bytes(), stored.x, stored.y,
                            n_boxes=len(stored.boxes))
        # The thread count is library-wide too: every engine applies its own on every call, so
        # that one engine's setting never carries over into another's (None: all hardware threads).
        binding.set_threads(0 if self.threads is None else self.threads)

    def _stored_active_points(self) -> int:
        # Caller holds binding.lock and has stored the arrays. The points of boxes that are on,
        # over the slots each array fills (at most 4000; later slots hold stale values).
        total = 0
        for register, array in enumerate(self.arrays, start=1):
            n = min(int(array.in_unit(self.unit).point_counts(self.speed).sum()), binding.POINT_SLOTS)
            total += int(np.count_nonzero(binding.get_register(register).active[:n]))
        return total

    def receiver_positions(self, receivers) -> tuple[np.ndarray, tuple[int, ...]]:
        """The (N, 2) float32 positions the library reads for `receivers` (checked), and the
        result's shape without the bands."""
        if isinstance(receivers, Plane):
            return receivers.receivers(), receivers.shape  # blank outside its `inside`
        if isinstance(receivers, (Grid, AudienceLine, Surface)):
            return receivers.positions(), receivers.shape
        xy = _receiver_table(receivers)
        return xy, (xy.shape[0],)

    def model_record(self, freqs: np.ndarray):
        """The library's parameter record of the model, the arrays' directivity and calibration
        for bands of the (B, F) table freqs, with the arrays it points into; None for the plain
        model. A band's centre (for a polar file's columns) is the geometric mean of its
        frequencies above 0."""
        arguments = self.model_arguments(freqs)
        return None if arguments is None else binding.model_record(**arguments)

    def model_arguments(self, freqs: np.ndarray) -> dict | None:
        """What `model_record` builds its record from (`binding.model_record`'s keyword
        arguments, which pickle), or None for the plain model."""
        if not acoustics.uses_extended(self.model, self.arrays):
            return None
        bands = Bands(freqs, tuple("" for _ in freqs), _band_centres(freqs))
        return acoustics.record_arguments(self.model, [a.in_unit(self.unit) for a in self.arrays], self.unit, bands)

    def map3d_arguments(self, freqs: np.ndarray) -> dict:
        """`binding.map3d_record`'s keyword arguments for bands of the (B, F) table freqs: the
        section's model (`model_arguments`) and each array's place and horizontal pattern."""
        bands = Bands(freqs, tuple("" for _ in freqs), _band_centres(freqs))
        placements = []
        for array in self.arrays:
            stored = array.in_unit(self.unit)
            # The array turns about the vertical through its hang (x, z).
            place = {"z": float(stored.z), "azimuth_deg": float(stored.azimuth), "pivot_x": float(stored.x),
                     "horizontal": binding.OMNI}
            if stored.horizontal == "cardioid":
                place["horizontal"] = binding.CARDIOID
            elif isinstance(stored.horizontal, acoustics.Polar):
                place.update(horizontal=binding.POLAR, polar_angles=stored.horizontal.angles,
                             polar_db=stored.horizontal.for_bands(bands.centres))
            placements.append(place)
        # The venue's solid lines (audience lines and surfaces) stand for solids across the whole
        # room: the engine shadows the paths in three dimensions with them as in the section.
        return {"model": self.model_arguments(freqs), "placements": placements}

    def _record_for(self, xy: np.ndarray, freqs: np.ndarray):
        # (N, 3) receivers take the three-dimensional map's record, (N, 2) the section's.
        if xy.shape[1] == 3:
            return binding.map3d_record(**self.map3d_arguments(freqs))
        return self.model_record(freqs)

    def _contour(self, xy: np.ndarray, freqs: np.ndarray, record) -> np.ndarray:
        # Caller holds binding.lock and has stored the arrays.
        if xy.shape[1] == 3:
            return binding.contour_spl_3d(record[0], xy, freqs)
        if record is None:
            return binding.contour_spl(xy, freqs)
        return binding.contour_spl_model(record[0], xy, freqs)

    def compute(self, xy: np.ndarray, freqs: np.ndarray) -> np.ndarray:
        """The (N, B) levels of the (N, 2) float32 positions `xy` (or (N, 3): x, y, z, a map in
        three dimensions) in one library call (NaN where blank)."""
        record = self._record_for(xy, freqs)
        with binding.lock:
            self._store()
            return self._contour(xy, freqs, record)

    def spl_map(self, receivers, bands: Bands | np.ndarray, *, chunk_size: int | None = None,
                progress=None, client=None, store=None) -> np.ndarray:
        """The level of all arrays together at each receiver in each band.

        Parameters
        ----------
        receivers : Grid, AudienceLine, Surface, Plane or (N, 2) array_like
            Positions in the length unit (-1000 ... 1000); in an array, an x below -1e6 or NaN
            marks a blank receiver. A Plane's samples are mapped in three dimensions: each
            array in its vertical plane at its z, turned by its azimuth, with its horizontal
            pattern (ZELK_CONTOUR_SPL_3D).
        bands : Bands or (B, F) array_like
            Frequencies in Hz (0 ... 50000), frequency k of band j at [j, k].
        chunk_size : int, optional
            Receivers per library call, 1 ... 2147483647 (None: `default_chunk` of the call's
            work); the progress bar advances per chunk.
        progress : bool or progress bar, optional
            Draw a progress bar on standard error (None: only when it is a terminal), or a bar of
            the caller's (anything with update(receivers)) to advance.
        client : dask.distributed.Client, optional
            Compute the map on the client's cluster, with the same result (`zelk.distributed`;
            the receivers are split into tasks sized from the measured cost, not `chunk_size`).
        store : path, optional
            A .npy file to write the levels into as they are computed instead of memory, for maps
            larger than memory; the result is then a view of the file (`zelk.distributed.OnDiskLevels`).

        Returns
        -------
        ndarray
            (ny, nx, B) for a Grid, (M, B) for an AudienceLine, (N, B) for an array: dB re an
            amplitude of 1 at 1 ft from a point of weight 1, 20 log10 of the band's mean
            pressure magnitude; NaN at blank receivers, -600 where nothing arrives.

        Warns
        -----
        ZelkWarning
            When the engine holds no array, or when every computed cell is at the -600 dB floor.
        """
        if not self.arrays:
            warnings.warn(ZelkWarning("the engine holds no array: every level is at the floor of -600 dB",
                                      "Engine.spl_map"), stacklevel=2)
        every, calibrated, boxes = acoustics.calibration(self.arrays)
        if calibrated and not every:
            warnings.warn(ZelkWarning(f"only {calibrated} of {boxes} boxes carry sensitivity_db: levels stay "
                                      f"relative ({RELATIVE.text})", "Engine.spl_map"), stacklevel=2)
        if client is not None:
            levels = cluster_maps.spl_map(self, receivers, bands, client, store=store, progress=progress)
        else:
            xy, shape = self.receiver_positions(receivers)
            levels = self._spl_map_here(xy, shape, band_table(bands), chunk_size, progress, store)
        if self.arrays and _all_at_floor(levels):
            warnings.warn(ZelkWarning("every computed cell is at the floor of -600 dB: nothing arrives "
                                      "(every box off, or weights of 0)", "Engine.spl_map"), stacklevel=2)
        return levels

    def _spl_map_here(self, xy, shape, freqs, chunk_size, progress, store) -> np.ndarray:
        disk = OnDiskLevels(store, shape, freqs.shape[0]) if store is not None else None
        out = np.full((xy.shape[0], freqs.shape[0]), np.nan) if disk is None else None
        if chunk_size is not None:
            rules.check_value(chunk_size, "#/$defs/chunk_size", "Engine.spl_map.chunk_size")
            chunk_size = int(chunk_size)
        record = self._record_for(xy, freqs)
        try:
            with binding.lock, map_progress(progress, xy.shape[0]) as bar:
                self._store()
                if chunk_size is None:
                    # Counted from the registers just stored: laying the arrays out once more to
                    # count them would raise the store's messages ("nPoints > 4000") a second time.
                    chunk_size = default_chunk(self._stored_active_points(), freqs.shape[0] * freqs.shape[1],
                                               xy.shape[0], self.threads)
                for start in range(0, xy.shape[0], chunk_size):
                    stop = min(start + chunk_size, xy.shape[0])
                    levels = self._contour(xy[start:stop], freqs, record)
                    if disk is None:
                        out[start:stop] = levels
                    else:
                        disk.write(start, stop, levels)
                    bar.update(stop - start)
        except BaseException:
            if disk is not None:
                disk.discard()
            raise
        if disk is not None:
            return disk.finish()
        return out.reshape(*shape, freqs.shape[0])

    def broadband(self, levels: np.ndarray, bands: Bands | np.ndarray, weighting: str | None = None) -> np.ndarray:
        """The level of all bands together at each receiver: the power sum over the last axis.

        Parameters
        ----------
        levels : (..., B) array_like
            Levels in dB as `spl_map` returns them (NaN: a blank receiver, kept NaN).
        bands : Bands or (B, F) array_like
            The bands of the levels; their centres give the weighting.
        weighting : None or "A"
            "A": each band weighted by the A-weighting at its centre (IEC 61672-1) first.

        Returns
        -------
        ndarray
            (...) dB in the engine's `level_reference` (dB(A) with the A-weighting); -600 where
            no band has sound.
        """
        if weighting not in (None, "A"):
            raise DesignError("Engine.broadband.weighting", "None or \"A\"", weighting)
        freqs = band_table(bands)
        centres = bands.centres if isinstance(bands, Bands) else _band_centres(freqs)
        table = np.asarray(levels, dtype=np.float64)
        if table.shape[-1:] != (freqs.shape[0],):
            raise DesignError("Engine.broadband.levels", f"levels of {freqs.shape[0]} bands on the last axis",
                              Shown(f"shape {table.shape}"))
        weights = binding.a_weighting(centres) if weighting == "A" else None
        flat = table.reshape(-1, freqs.shape[0])
        out = binding.broadband(np.nan_to_num(flat, nan=FLOOR_DB), weights)
        out[np.isnan(flat).any(axis=1)] = np.nan
        return out.reshape(table.shape[:-1])

    def stack_eq(self, register: int | LineArray, position: Sequence[float], freqs=None,
                 smooth: int = 3, bands: Bands | None = None) -> np.ndarray:
        """The EQ curve of one array at a listening position.

        Parameters
        ----------
        register : int or LineArray
            Register number 1 ... 4 (the engine's arrays in order), or one of its arrays.
        position : (float, float)
            (x, y) of the listening position, length unit (-1000 ... 1000).
        freqs : (F,) array_like, optional
            Frequencies in Hz, meaningful from 14.65 Hz to 30 kHz (default 200 from 20 Hz to
            20 kHz).
        smooth : int
            Width of the centred moving average, in entries of the list (0 ... 2147483647).
        bands : Bands, optional
            The bands of the design's per-band values (a box's sensitivity, the floor's
            reflection): each frequency takes the value of the band whose centre is nearest.

        Returns
        -------
        ndarray
            (F,) dB: the array's level at 981.4 Hz minus its level at each frequency, the
            correction that flattens the response at the position. Free-field omni points: the
            library's X_STACKEQ, from the spectrum of the arrivals (an arrival more than 68 ms
            after the first is left out, with the library's warning " EQ: Delay spec exceeds
            sample length"). With the engine's model (`acoustics.eq_uses_model`: air absorption,
            a floor, a directivity, calibrated boxes; then the venue's occlusion too) the levels
            of the extended map at each frequency and at 981.4453125 Hz (ZELK_STACKEQ_MODEL).

        Warns
        -----
        ZelkWarning
            When the register holds no array (the curve is all 0).
        """
        if isinstance(register, LineArray):
            matches = [i for i, a in enumerate(self.arrays, start=1) if a is register]
            if not matches:
                raise DesignError("Engine.stack_eq.register", "one of the engine's arrays",
                                  Shown(f"an array named {rules.show(register.name)} that is not"))
            register = matches[0]
        if isinstance(register, (bool, np.bool_)) or not isinstance(register, (int, np.integer)) \
                or not 1 <= register <= binding.REGISTERS:
            raise DesignError("Engine.stack_eq.register", f"a register from 1 to {binding.REGISTERS}", register)
        rules.check_value(_plain(position), "#/$defs/pair", "Engine.stack_eq.position")
        rules.check_value(smooth, "#/$defs/eq/properties/smooth", "Engine.stack_eq.smooth")
        f = eq_frequencies() if freqs is None else frequency_list(freqs)
        if register > len(self.arrays):
            warnings.warn(ZelkWarning(f"register {register} holds no array: the EQ curve is all 0",
                                      "Engine.stack_eq"), stacklevel=2)
        if acoustics.eq_uses_model(self.model, self.arrays):
            record = self._eq_record(f, bands)
            with binding.lock:
                self._store()
                return binding.stack_eq_model(record[0], int(register), f, int(smooth), self.speed, position)
        with binding.lock:
            self._store()
            return binding.stack_eq(int(register), f, int(smooth), self.speed, position)

    def _eq_record(self, freqs: np.ndarray, bands: Bands | None):
        """The model's record for the EQ curve: one band per frequency and the reference last."""
        centres = np.append(freqs, binding.EQ_REFERENCE_HZ)
        if bands is not None:
            picks = acoustics.nearest_centres(bands.centres, centres).tolist()
            model, arrays = acoustics.for_bands(self.model, self.arrays, picks)
        else:
            model, arrays = self.model, self.arrays
        table = Bands(centres[:, None], tuple("" for _ in centres), centres)
        return binding.model_record(**acoustics.record_arguments(model, [a.in_unit(self.unit) for a in arrays],
                                                                 self.unit, table))


def _plain(value):
    return np.asarray(value).tolist() if isinstance(value, np.ndarray) else list(value) \
        if isinstance(value, tuple) else value


def _all_at_floor(levels: np.ndarray) -> bool:
    """Whether some cell is computed and every computed cell is at the floor; band by band, so
    that levels kept on disk are never read whole."""
    seen = False
    for j in range(levels.shape[-1]):
        band = np.asarray(levels[..., j])
        computed = band[~np.isnan(band)]
        if np.any(computed > FLOOR_DB):
            return False
        seen = seen or computed.size > 0
    return seen


def _band_centres(freqs: np.ndarray) -> np.ndarray:
    """A band's representative frequency when only its table is known: the geometric mean of its
    frequencies above 0 (1 kHz for a band of zeros)."""
    table = np.asarray(freqs, dtype=np.float64)
    _, centres = binding.band_frequencies(binding.BANDS_LIST, table, table.shape[1])
    return np.where(centres > 0, centres, 1000.0)


def _receiver_table(receivers) -> np.ndarray:
    """An (N, 2) array of receivers as the library reads them (float32), each checked."""
    table = rules.float_table(receivers, "receivers", "an (N, 2) array of x, y positions")
    if table.ndim != 2 or table.shape[1] != 2:
        raise DesignError("receivers", "an (N, 2) array of x, y positions", Shown(f"shape {table.shape}"))
    blank = np.isnan(table[:, 0]) | (table[:, 0] < binding.BLANK_LIMIT)
    expected = rules.subschema("#/$defs/position")["x-expected"] + " (or an x below -1e6 for a blank receiver)"
    rules.check_table(np.where(blank[:, None], 0.0, table), "receivers", "#/$defs/position", expected)
    return np.ascontiguousarray(table, dtype=np.float32)


