"""The C interface of libzelk.so, bound with ctypes.

A thin layer: one function per operation, NumPy arrays in and out, nothing computed here. The
library keeps its state (four array registers, the speed of sound and the unit) library-wide and
its operations are not re-entrant, so every call goes through one process-wide lock. Messages the
library raises during a call are collected by a C callback and issued as `ZelkWarning`s once the
call has returned (a warning raised inside a ctypes callback could not propagate as an exception).

Signals during a call: Python runs a signal's handler at the next Python code, and while the
library runs, that is inside one of its callbacks (a message, the optimiser's progress), where an
exception raised before the callback's own `try` is printed and dropped by ctypes. So while a call
is in progress on the main thread, SIGINT and SIGTERM only record themselves (`interrupted()` says
so, and the optimiser's progress callback then stops the search); when the call has returned the
first of them acts as it would have (its own handler runs: KeyboardInterrupt for Ctrl-C). Code of
a callback that may be interrupted inside its `try` says so with `signals_may_raise()`.
"""

from __future__ import annotations

import collections
import contextlib
import ctypes
import os
import pathlib
import shutil
import signal
import subprocess
import threading
import warnings
from typing import NamedTuple

import numpy as np

from .errors import DesignError, ZelkError, ZelkWarning

#: Bytes between consecutive box records in the host's array.
BOX_RECORD_SIZE = 356
#: Point slots of one register.
POINT_SLOTS = 4000
#: Number of array registers, numbered 1 to 4.
REGISTERS = 4
#: A receiver whose x is below this (float32) is blank: its output cells are left untouched.
BLANK_LIMIT = -1.0e6
#: The x to give a blank receiver: far below the limit and exactly representable in float32.
BLANK_X = np.float32(-1e30)
#: The speed of sound in feet per second as the library divides by it: 1116.4 rounded to float32.
FEET_SPEED = 1116.4000244140625


#: Serialises every call into the library (its state is library-wide). Re-entrant, so that a
#: caller can hold it across a sequence of calls that must not be interleaved with others.
lock = threading.RLock()

_MESSAGE_HANDLER = ctypes.CFUNCTYPE(None, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_void_p)
_pending: list[tuple[str, str]] = []
_lib = None
_lib_path: pathlib.Path | None = None
_lib_how: str | None = None


def _on_message(text: bytes, caption: bytes, _user) -> None:
    # Runs inside the library call: only record, warn after the call returns. The library's
    # texts are ASCII; a host's own text may hold any byte, which latin-1 maps one to one.
    _pending.append((text.decode("latin-1"), caption.decode("latin-1")))


_handler_ref = _MESSAGE_HANDLER(_on_message)  # kept alive as long as the module


#: The library's soname: its major version. A library of another major version is not this interface.
SONAME = "libzelk.so.0"


PKG_CONFIG = "pkg-config's zelk.pc"


class Found(NamedTuple):
    """One place the library may be: the file, or the soname for the dynamic loader, and how it was named."""
    path: pathlib.Path | str
    how: str


def _source_tree() -> pathlib.Path | None:
    """The source tree the package runs from (python/zelk/ of a checkout), or None once installed."""
    root = pathlib.Path(__file__).resolve().parents[2]
    return root if (root / "include" / "zelk" / "exports.h").is_file() else None


def _pkg_config_libdir() -> pathlib.Path | None:
    """The folder zelk.pc names (pkg-config's search path, PKG_CONFIG_PATH included), or None."""
    pkg_config = shutil.which("pkg-config")
    if pkg_config is None:
        return None
    try:
        done = subprocess.run([pkg_config, "--variable=libdir", "zelk"], capture_output=True, text=True, timeout=30,
                              check=False)
    except (OSError, subprocess.SubprocessError):
        return None
    libdir = done.stdout.strip()
    return pathlib.Path(libdir) if done.returncode == 0 and libdir else None


def candidate_paths() -> list[Found]:
    """Where the library is looked for, in order: $ZELK_LIBRARY alone when it is set; else next to the
    package, the build folders of the source tree the package runs from, the folder of pkg-config's
    zelk.pc, and the soname for the dynamic loader (its cache, LD_LIBRARY_PATH)."""
    explicit = os.environ.get("ZELK_LIBRARY")
    if explicit:
        return [Found(pathlib.Path(explicit), "ZELK_LIBRARY")]
    package = pathlib.Path(__file__).resolve().parent
    found = [Found(package / "libzelk.so", "next to the package")]
    root = _source_tree()
    if root is not None:
        found += [Found(root / name / "libzelk.so", "the source tree's build") for name in ("build", "build-python")]
    libdir = _pkg_config_libdir()
    if libdir is not None:
        found.append(Found(libdir / SONAME, PKG_CONFIG))
    found.append(Found(SONAME, "its soname"))
    return found


def library() -> ctypes.CDLL:
    """The loaded library (loaded on first use), with the message handler installed."""
    global _lib, _lib_path, _lib_how
    with lock:
        if _lib is not None:
            return _lib
        tried = []
        explicit = os.environ.get("ZELK_LIBRARY")
        if explicit and not pathlib.Path(explicit).is_file():
            raise ZelkError(f"ZELK_LIBRARY={explicit} is not a file")
        places = candidate_paths()
        for place in places:
            if place.how == "its soname" and not any(p.how == PKG_CONFIG for p in places):
                tried.append("pkg-config (no zelk.pc)")
            if isinstance(place.path, str):  # a soname: the dynamic loader searches
                try:
                    lib = ctypes.CDLL(place.path)
                except OSError:
                    tried.append(f"{place.path} through the dynamic loader")
                    continue
                path = _loaded_file(lib)
                break
            if place.path.is_file():
                lib = ctypes.CDLL(str(place.path))
                path = place.path
                break
            tried.append(str(place.path))
        else:
            raise ZelkError("libzelk.so not found; looked at " + ", ".join(tried) +
                            " (install the zelk package, set ZELK_LIBRARY, or build it with: "
                            "cmake -S . -B build -G Ninja && cmake --build build)")
        try:
            install = lib.ZELK_SET_MESSAGE_HANDLER
        except AttributeError:  # not ctypes' "undefined symbol" line: which file, and what it lacks
            raise ZelkError(f"{path} is not the ZELK engine's library: it has no ZELK_SET_MESSAGE_HANDLER") from None
        _declare(lib)
        install(_handler_ref, None)
        _lib, _lib_path, _lib_how = lib, path, place.how
        return lib


class _DlInfo(ctypes.Structure):
    _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]


def _loaded_file(lib: ctypes.CDLL) -> pathlib.Path:
    """The file the dynamic loader chose for lib: the object that holds one of its functions."""
    dladdr = ctypes.CDLL(None).dladdr
    dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(_DlInfo)]
    dladdr.restype = ctypes.c_int
    info = _DlInfo()
    if not dladdr(ctypes.cast(lib.X_SPARRAYINIT, ctypes.c_void_p), ctypes.byref(info)) or not info.dli_fname:
        return pathlib.Path(lib._name)
    return pathlib.Path(os.fsdecode(info.dli_fname)).resolve()


def library_path() -> pathlib.Path:
    """The file the library was loaded from."""
    library()
    return _lib_path


def library_found_by() -> str:
    """How the library was found: "ZELK_LIBRARY", "its soname", "pkg-config's zelk.pc", ..."""
    library()
    return _lib_how


def library_version() -> str | None:
    """The version the library was built as ("0.1.0"), or None for a library that does not report it."""
    lib = library()
    try:
        fn = lib.ZELK_VERSION
    except AttributeError:
        return None
    parts = [ctypes.c_int32() for _ in range(3)]
    with lock:
        fn(*(ctypes.byref(p) for p in parts))
    return ".".join(str(p.value) for p in parts)


def _declare(lib: ctypes.CDLL) -> None:
    i32p = ctypes.POINTER(ctypes.c_int32)
    f64p = ctypes.POINTER(ctypes.c_double)
    signatures = {
        "X_SPARRAYINIT": [],
        "X_SPARRAY": [f64p, i32p, i32p, ctypes.c_void_p, f64p, f64p],
        "X_CONTOUR_SPL": [i32p, i32p, i32p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p],
        "X_STACKEQ": [i32p, i32p, i32p, f64p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p],
        "VBMSGBOX": [ctypes.POINTER(ctypes.c_char_p), ctypes.POINTER(ctypes.c_char_p)],
        "ZELK_SET_MESSAGE_HANDLER": [_MESSAGE_HANDLER, ctypes.c_void_p],
        "ZELK_SET_THREADS": [i32p],
        "ZELK_VERSION": [i32p, i32p, i32p],
        "ZELK_POINT_SPACING": [f64p, f64p],
        "ZELK_POINT_COUNT": [f64p, i32p, ctypes.c_void_p, i32p],
        "ZELK_BAND_LABEL": [f64p, f64p, ctypes.c_char_p, i32p],
        "ZELK_GET_REGISTER": [i32p, i32p] + [ctypes.c_void_p] * 6,
        "ZELK_CONTOUR_SPL_MODEL": [ctypes.POINTER(ModelRecord), i32p, i32p, i32p, ctypes.c_void_p, ctypes.c_void_p,
                                   ctypes.c_void_p],
        "ZELK_CONTOUR_SPL_3D": [ctypes.POINTER(Map3dRecord), i32p, i32p, i32p, ctypes.c_void_p, ctypes.c_void_p,
                                ctypes.c_void_p],
        "ZELK_AIR_ATTENUATION": [i32p, ctypes.c_void_p, f64p, f64p, f64p, ctypes.c_void_p],
        "ZELK_A_WEIGHTING": [i32p, ctypes.c_void_p, ctypes.c_void_p],
        "ZELK_BROADBAND": [i32p, i32p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p],
        "ZELK_BAND_FREQUENCIES": [i32p, i32p, i32p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p],
        "ZELK_EQ_FREQUENCIES": [i32p, f64p, f64p, ctypes.c_void_p],
        "ZELK_BOX_RECORDS": [i32p, f64p] + [ctypes.c_void_p] * 7,
        "ZELK_BOX_AXES": [i32p, f64p, ctypes.c_void_p, ctypes.c_void_p],
        "ZELK_AMPLITUDE_OF_DB": [i32p, ctypes.c_void_p, ctypes.c_void_p],
        "ZELK_DB_OF_AMPLITUDE": [i32p, ctypes.c_void_p, ctypes.c_void_p],
        "ZELK_SPEED_OF_SOUND": [i32p, f64p, f64p],
        "ZELK_TEMPERATURE_OF_SPEED": [i32p, f64p, f64p],
        "ZELK_CONVERT_LENGTH": [i32p, i32p, i32p, ctypes.c_void_p, ctypes.c_void_p],
        "ZELK_LINE_SAMPLES": [i32p, ctypes.c_void_p, f64p, f64p, i32p, i32p, ctypes.c_void_p, ctypes.c_void_p],
        "ZELK_VENUE_FLOOR": [i32p, ctypes.c_void_p, ctypes.c_void_p, i32p, ctypes.c_void_p, ctypes.c_void_p, i32p],
        "ZELK_VENUE_INSIDE": [i32p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, f64p,
                              ctypes.c_void_p, i32p, i32p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, i32p],
        "ZELK_PLANE_GRID": [i32p, ctypes.c_void_p, f64p, ctypes.c_void_p, ctypes.c_void_p, i32p, i32p],
        "ZELK_PLANE_SAMPLES": [i32p, ctypes.c_void_p, f64p, f64p, i32p, ctypes.c_void_p, i32p, ctypes.c_void_p, i32p],
        "ZELK_KERNEL_NAME": [ctypes.c_char_p, i32p],
    }
    for name, argtypes in signatures.items():
        try:
            fn = getattr(lib, name)
        except AttributeError:
            continue  # reported when called: an older build may lack an operation
        fn.argtypes = argtypes
        fn.restype = None


# --- the extended model's parameter record (include/zelk/exports.h) ---------------------------

#: Version of the parameter record this package fills.
MODEL_VERSION = 2
#: Directivity of an array's boxes, and how the air's absorption enters, as the record codes them.
OMNI, CARDIOID, POLAR = 0, 1, 2
AIR_OFF, AIR_COEFFICIENTS, AIR_CONDITIONS = 0, 1, 2


class RegisterModel(ctypes.Structure):
    """ZelkRegisterModel: what one register's array adds to the plain model."""

    _fields_ = [("directivity", ctypes.c_int32), ("nBoxes", ctypes.c_int32), ("axisDeg", ctypes.c_void_p),
                ("sensitivityDb", ctypes.c_void_p), ("nPolarAngles", ctypes.c_int32),
                ("polarAngleDeg", ctypes.c_void_p), ("polarDb", ctypes.c_void_p)]


class ModelRecord(ctypes.Structure):
    """ZelkModel: the options of one extended map. All zero but the version is the plain model."""

    _fields_ = [("version", ctypes.c_int32), ("air", ctypes.c_int32), ("airDbPerUnit", ctypes.c_void_p),
                ("temperatureC", ctypes.c_double), ("humidityPct", ctypes.c_double),
                ("pressureKpa", ctypes.c_double), ("metresPerUnit", ctypes.c_double), ("floor", ctypes.c_int32),
                ("floorY", ctypes.c_double), ("floorReflection", ctypes.c_void_p),
                ("registers", RegisterModel * REGISTERS), ("nSolidLines", ctypes.c_int32),
                ("solidPoints", ctypes.c_void_p), ("solidXY", ctypes.c_void_p)]


def model_record(*, air: int = AIR_OFF, temperature_c: float | None = None, humidity: float | None = None,
                 pressure_kpa: float | None = None, metres_per_unit: float = 0.0, floor_y: float | None = None,
                 floor_reflection=None, registers=(), solid_lines=()) -> tuple[ModelRecord, list]:
    """A parameter record and the arrays it points into (keep them alive as long as the record).

    temperature_c, humidity (percent) and pressure_kpa are the air's conditions, given with
    air=AIR_CONDITIONS (the design's, whose defaults are the schema's: none is assumed here);
    the record holds 0 for each otherwise, where the library does not read them.
    floor_reflection  (B,) pressure reflection factors, one per band, when floor_y is given
    registers         up to four dicts: directivity (OMNI, CARDIOID, POLAR), axis_deg (n,) per box,
                      sensitivity_db (n, B) or None, polar_angles (A,) and polar_db (A, B)
    solid_lines       polylines that sound does not pass: each a (K, 2) array of x, y, K >= 2
    """
    keep: list = []

    def address(values, order: str = "C"):
        if values is None:
            return None
        array = np.require(np.asarray(values, dtype=np.float64), requirements=[order, "A", "O"])
        keep.append(array)
        return array.ctypes.data

    record = ModelRecord()
    record.version = MODEL_VERSION
    record.air = air
    conditions = {"temperature_c": temperature_c, "humidity": humidity, "pressure_kpa": pressure_kpa}
    if air == AIR_CONDITIONS:
        missing = [name for name, value in conditions.items() if value is None]
        if missing:
            raise ValueError(f"model_record: air=AIR_CONDITIONS needs {', '.join(missing)}")
    record.temperatureC, record.humidityPct, record.pressureKpa = (
        0.0 if value is None else value for value in conditions.values())
    record.metresPerUnit = metres_per_unit
    if floor_y is not None:
        record.floor = 1
        record.floorY = floor_y
        record.floorReflection = address(floor_reflection)
    if len(solid_lines):
        counts = np.array([len(line) for line in solid_lines], dtype=np.int32)
        keep.append(counts)
        record.nSolidLines = len(solid_lines)
        record.solidPoints = counts.ctypes.data
        record.solidXY = address(np.concatenate([np.asarray(line, dtype=np.float64).reshape(-1, 2)
                                                 for line in solid_lines]))
    for r, reg in enumerate(registers):
        target = record.registers[r]
        target.directivity = reg.get("directivity", OMNI)
        axis = reg.get("axis_deg")
        target.nBoxes = 0 if axis is None else len(axis)
        target.axisDeg = address(axis)
        # (boxes, bands) and (angles, bands) with the first index fastest: column-major.
        target.sensitivityDb = address(reg.get("sensitivity_db"), "F")
        angles = reg.get("polar_angles")
        target.nPolarAngles = 0 if angles is None else len(angles)
        target.polarAngleDeg = address(angles)
        target.polarDb = address(reg.get("polar_db"), "F")
    return record, keep


#: Version of the three-dimensional map's record this package fills.
MAP3D_VERSION = 1


class Placement(ctypes.Structure):
    """ZelkPlacement: where one register's array stands in three dimensions, its horizontal pattern."""

    _fields_ = [("z", ctypes.c_double), ("azimuthDeg", ctypes.c_double), ("pivotX", ctypes.c_double),
                ("horizontal", ctypes.c_int32), ("nPolarAngles", ctypes.c_int32),
                ("polarAngleDeg", ctypes.c_void_p), ("polarDb", ctypes.c_void_p)]


class Map3dRecord(ctypes.Structure):
    """ZelkMap3d: the section's model (or none) and the placements of the four registers."""

    _fields_ = [("version", ctypes.c_int32), ("model", ctypes.POINTER(ModelRecord)),
                ("arrays", Placement * REGISTERS)]


def map3d_record(*, model: dict | None, placements=()) -> tuple[Map3dRecord, list]:
    """A three-dimensional map's record and what it points into (keep them alive with it).

    model       `model_record`'s keyword arguments, or None for the plain model
    placements  up to four dicts: z, azimuth_deg, pivot_x, horizontal (OMNI, CARDIOID, POLAR),
                polar_angles (A,) and polar_db (A, B)
    """
    record = Map3dRecord()
    record.version = MAP3D_VERSION
    keep: list = []
    if model is not None:
        inner, inner_keep = model_record(**model)
        keep += [inner, inner_keep]
        record.model = ctypes.pointer(inner)
    for r, place in enumerate(placements):
        target = record.arrays[r]
        target.z, target.azimuthDeg, target.pivotX = place["z"], place["azimuth_deg"], place["pivot_x"]
        target.horizontal = place.get("horizontal", OMNI)
        angles = place.get("polar_angles")
        if angles is not None:
            angles = np.ascontiguousarray(angles, dtype=np.float64)
            levels = np.asfortranarray(place["polar_db"], dtype=np.float64)  # angle fastest
            keep += [angles, levels]
            target.nPolarAngles = angles.size
            target.polarAngleDeg, target.polarDb = angles.ctypes.data, levels.ctypes.data
    return record, keep


def function(name: str):
    """The library's operation `name` (its ctypes function); ZelkError when the library lacks it."""
    lib = library()
    try:
        return getattr(lib, name)
    except AttributeError:
        raise ZelkError(f"{_lib_path} has no {name}: an older build of the engine, or another library; "
                        f"rebuild it") from None


#: The signals a library call holds back, and while one is in progress (on the main thread): the
#: handlers they had, the signals received meanwhile, and the depth of callback code that may raise.
_HELD_SIGNALS = (signal.SIGINT, signal.SIGTERM)
_held_handlers: dict[int, object] = {}
_received: list[int] = []
_may_raise = 0


def _deliver(signum: int) -> None:
    # The handler the signal had before the call: Python's (KeyboardInterrupt), the tool's, or the
    # default action.
    handler = _held_handlers.get(signum, signal.SIG_DFL)
    if callable(handler):
        handler(signum, None)
    elif handler == signal.SIG_DFL:
        signal.signal(signum, signal.SIG_DFL)
        signal.raise_signal(signum)


def _on_held_signal(signum, _frame) -> None:
    if _may_raise:
        _deliver(signum)  # inside a callback's try: raised there, and handled by it
    _received.append(signum)


def interrupted() -> bool:
    """Whether SIGINT or SIGTERM came during the library call in progress (it acts once the call
    has returned): a callback that can end the call early should."""
    return bool(_received)


@contextlib.contextmanager
def signals_may_raise():
    """Within the block (inside a callback's `try`), a signal acts at once, as outside a call: a
    signal received before the block acts on entering it."""
    global _may_raise
    if _received and _held_handlers:
        _deliver(_received.pop(0))
    _may_raise += 1
    try:
        yield
    finally:
        _may_raise -= 1


@contextlib.contextmanager
def _signals_held():
    # Only the main thread runs signal handlers, and only the outermost call (a callback may call
    # the library again) holds them.
    if _held_handlers or threading.current_thread() is not threading.main_thread():
        yield
        return
    for signum in _HELD_SIGNALS:
        handler = signal.getsignal(signum)
        if handler is not None and handler != signal.SIG_IGN:
            _held_handlers[signum] = handler
            signal.signal(signum, _on_held_signal)
    try:
        yield
    finally:
        for signum, handler in _held_handlers.items():
            signal.signal(signum, handler)
        received = list(_received)
        _received.clear()
        try:
            if received:
                _deliver(received[0])
        finally:
            _held_handlers.clear()


def record_layout(record: str, field: str | None = None) -> int:
    """ZELK_RECORD_LAYOUT: the byte offset of `field` in the engine's C record `record` ("ZelkModel",
    "ZelkBoxRecord", ...), or the record's size in bytes without a field; -1 for a record or a
    field the engine does not know. This library's own layout (the 64-bit one of libzelk.so)."""
    fn = function("ZELK_RECORD_LAYOUT")
    fn.argtypes = [ctypes.c_char_p, ctypes.c_char_p]
    fn.restype = ctypes.c_int32
    with lock:
        return int(fn(record.encode("ascii"), None if field is None else field.encode("ascii")))


def call(name: str, *args) -> None:
    """Calls one operation under the lock and turns its messages into warnings afterwards."""
    fn = function(name)
    with lock, _signals_held():
        _pending.clear()
        try:
            fn(*args)
        finally:
            messages = list(_pending)
            _pending.clear()
    for text, caption in messages:
        warnings.warn(ZelkWarning(text, caption), stacklevel=3)


#: The range of the library's integers (int32_t).
INT32_RANGE = (-2 ** 31, 2 ** 31 - 1)


def int32(value: int, name: str) -> ctypes.c_int32:
    # ctypes would wrap 4294967299 to 3 without a word: a count or index outside int32, or one
    # that is not whole, is refused instead.
    lo, hi = INT32_RANGE
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, np.integer)) or not lo <= value <= hi:
        raise DesignError(name, f"a whole number from {lo} to {hi}", value)
    return ctypes.c_int32(int(value))


def array_pointer(array: np.ndarray) -> ctypes.c_void_p:
    """The address of a NumPy array's data, as the library's pointer arguments take it."""
    return ctypes.c_void_p(array.ctypes.data)


# --- the operations -------------------------------------------------------------------------

def sparray_init() -> None:
    """X_SPARRAYINIT: empties the four registers (their points and the speed and unit stay)."""
    call("X_SPARRAYINIT")


def sparray(speed: float, reg_index: int, records, x_start: float, y_start: float,
            n_boxes: int | None = None) -> None:
    """X_SPARRAY: discretises box records into point sources and stores them in a register.

    Parameters
    ----------
    speed : float
        Speed of sound, length unit per second; sets the library's speed and unit.
    reg_index : int
        Register 1 ... 4 (any other number: the warning "spArray: Bad register index").
    records : bytes or ndarray
        The box records, n_boxes * 356 bytes (see `zelk.model`).
    x_start, y_start : float
        Where the face of the first box begins, length unit.
    n_boxes : int, optional
        Number of records (default len(records) // 356); the library reads this many.
    """
    buffer = np.frombuffer(bytes(records), dtype=np.uint8) if not isinstance(records, np.ndarray) \
        else np.ascontiguousarray(records).view(np.uint8).reshape(-1)
    if n_boxes is None:
        n_boxes = buffer.size // BOX_RECORD_SIZE
    if n_boxes > 0 and buffer.size < n_boxes * BOX_RECORD_SIZE:
        raise ValueError(f"{n_boxes} box records need {n_boxes * BOX_RECORD_SIZE} bytes, got {buffer.size}")
    if buffer.size == 0:
        buffer = np.zeros(1, dtype=np.uint8)  # a valid address; the library reads no record
    call("X_SPARRAY", ctypes.byref(ctypes.c_double(speed)), ctypes.byref(int32(reg_index, "reg_index")),
          ctypes.byref(int32(n_boxes, "n_boxes")), array_pointer(buffer), ctypes.byref(ctypes.c_double(x_start)),
          ctypes.byref(ctypes.c_double(y_start)))


def _map_call(name: str, leading: tuple, recv_xy, band_freqs, out: np.ndarray | None, dims: int = 2) -> np.ndarray:
    """Calls a map operation (leading arguments, then the three counts, receivers, frequencies and
    output), with the receiver and band arrays laid out as the library reads and writes them
    (receivers of `dims` coordinates each)."""
    recv = np.ascontiguousarray(recv_xy, dtype=np.float32).reshape(-1, dims)
    freqs = np.asarray(band_freqs, dtype=np.float64)
    if freqs.ndim != 2:
        raise ValueError(f"band_freqs must be (bands, frequencies), got shape {freqs.shape}")
    n_recv, (n_bands, n_freqs) = recv.shape[0], freqs.shape
    # The library's (band, frequency) table has the band index fastest: column-major.
    freqs_f = np.asfortranarray(freqs)
    if out is None:
        out = np.full((n_recv, n_bands), np.nan)
    if out.shape != (n_recv, n_bands):
        raise ValueError(f"out must have shape {(n_recv, n_bands)}, got {out.shape}")
    # The library's (receiver, band) output has the receiver index fastest: column-major.
    out_f = np.asfortranarray(out, dtype=np.float64)
    if n_recv == 0 or n_bands == 0:
        return out_f
    call(name, *leading, ctypes.byref(int32(n_recv, "n_recv")), ctypes.byref(int32(n_bands, "n_bands")),
          ctypes.byref(int32(n_freqs, "n_freqs")), array_pointer(recv), array_pointer(freqs_f), array_pointer(out_f))
    if out_f is not out:
        out[...] = out_f
        return out
    return out_f


def contour_spl(recv_xy, band_freqs, out: np.ndarray | None = None) -> np.ndarray:
    """X_CONTOUR_SPL: the level of every register in use at each receiver in each band.

    Parameters
    ----------
    recv_xy : (N, 2) array_like
        Receiver positions x, y in the length unit, rounded to float32 as the library reads
        them; an x below -1e6 marks a blank receiver.
    band_freqs : (B, F) array_like
        Frequencies in Hz, frequency k of band j at [j, k].
    out : (N, B) ndarray, optional
        float64 array whose rows of blank receivers are kept; default filled with NaN.

    Returns
    -------
    ndarray
        (N, B) levels in dB: 20 log10 of the mean pressure magnitude of each band, amplitude 1
        at one foot from a point of weight 1; -600 where nothing arrives.
    """
    return _map_call("X_CONTOUR_SPL", (), recv_xy, band_freqs, out)


def contour_spl_model(record: ModelRecord, recv_xy, band_freqs, out: np.ndarray | None = None) -> np.ndarray:
    """ZELK_CONTOUR_SPL_MODEL: `contour_spl` with the options of a parameter record (`model_record`).

    A record the library cannot use raises the warning "spModel: ..." and leaves `out` as it was.
    """
    return _map_call("ZELK_CONTOUR_SPL_MODEL", (ctypes.byref(record),), recv_xy, band_freqs, out)


def contour_spl_3d(record: "Map3dRecord", recv_xyz, band_freqs, out: np.ndarray | None = None) -> np.ndarray:
    """ZELK_CONTOUR_SPL_3D: `contour_spl` over (N, 3) receivers x, y, z with the arrays placed
    by a record (`map3d_record`). A record the library cannot use raises the warning
    "spModel: ..." and leaves `out` as it was."""
    return _map_call("ZELK_CONTOUR_SPL_3D", (ctypes.byref(record),), recv_xyz, band_freqs, out, dims=3)


def air_attenuation(freqs, temperature_c: float, humidity: float, pressure_kpa: float) -> np.ndarray:
    """ZELK_AIR_ATTENUATION: the air's attenuation coefficient (ISO 9613-1), dB per metre, at each
    frequency (Hz); NaN for conditions the formulas cannot take."""
    f = np.ascontiguousarray(freqs, dtype=np.float64)
    out = np.zeros_like(f)
    flat_f, flat_out = f.reshape(-1), out.reshape(-1)
    if flat_f.size:
        call("ZELK_AIR_ATTENUATION", ctypes.byref(int32(flat_f.size, "n")), array_pointer(flat_f),
              ctypes.byref(ctypes.c_double(temperature_c)), ctypes.byref(ctypes.c_double(humidity)),
              ctypes.byref(ctypes.c_double(pressure_kpa)), array_pointer(flat_out))
    return out


def a_weighting(freqs) -> np.ndarray:
    """ZELK_A_WEIGHTING: the A-weighting (IEC 61672-1) at each frequency, dB (0 at 1 kHz)."""
    f = np.ascontiguousarray(freqs, dtype=np.float64)
    out = np.zeros_like(f)
    if f.size:
        call("ZELK_A_WEIGHTING", ctypes.byref(int32(f.size, "n")), array_pointer(f.reshape(-1)), array_pointer(out.reshape(-1)))
    return out


def broadband(levels, weights_db=None) -> np.ndarray:
    """ZELK_BROADBAND: the power sum over the bands of (N, B) levels (dB), each band's weight (dB)
    added first; (N,) dB. Bands at -600 add nothing; no band with sound gives -600."""
    table = np.asfortranarray(np.asarray(levels, dtype=np.float64))
    if table.ndim != 2:
        raise ValueError(f"levels must be (receivers, bands), got shape {table.shape}")
    n_recv, n_bands = table.shape
    out = np.zeros(n_recv)
    weights = None if weights_db is None else np.ascontiguousarray(weights_db, dtype=np.float64).reshape(-1)
    if weights is not None and weights.size != n_bands:
        raise ValueError(f"weights_db must have {n_bands} values, got {weights.size}")
    if n_recv:
        call("ZELK_BROADBAND", ctypes.byref(int32(n_recv, "n_recv")), ctypes.byref(int32(n_bands, "n_bands")), array_pointer(table),
              None if weights is None else array_pointer(weights), array_pointer(out))
    return out


def stack_eq(reg_index: int, eq_freqs, smooth_width: int, speed: float, listen_xy) -> np.ndarray:
    """X_STACKEQ: the equalisation curve of one register at a listening position.

    Parameters
    ----------
    reg_index : int
        Register 1 ... 4; an empty register gives zeros.
    eq_freqs : (F,) array_like
        Frequencies in Hz, meaningful from 14.6484375 to 30014.6484375.
    smooth_width : int
        Width of the centred moving average, in entries of the list (below 2: none).
    speed : float
        Speed of sound, length unit per second (replaces the library's speed).
    listen_xy : (float, float)
        (x, y) of the listening position, length unit.

    Returns
    -------
    ndarray
        (F,) dB: the level at 981.4 Hz minus the level at each frequency.
    """
    freqs = np.ascontiguousarray(eq_freqs, dtype=np.float64).reshape(-1)
    x, y = (float(v) for v in listen_xy)
    # The library takes x from element 1 and y from element 3; element 2 is not read.
    position = np.array([x, 0.0, y], dtype=np.float64)
    out = np.zeros(freqs.size, dtype=np.float64)
    call("X_STACKEQ", ctypes.byref(int32(reg_index, "reg_index")), ctypes.byref(int32(freqs.size, "n_eq_freqs")),
          ctypes.byref(int32(smooth_width, "smooth_width")), ctypes.byref(ctypes.c_double(speed)), array_pointer(position),
          array_pointer(freqs if freqs.size else np.zeros(1)), array_pointer(out if out.size else np.zeros(1)))
    return out


def stack_eq_model(record: ModelRecord, reg_index: int, eq_freqs, smooth_width: int, speed: float,
                   listen_xy) -> np.ndarray:
    """ZELK_STACKEQ_MODEL: the EQ curve of one register on the extended model (as `stack_eq`;
    the record's per-band arrays have one entry per frequency and a last one for 981.4453125 Hz,
    the reference)."""
    freqs = np.ascontiguousarray(eq_freqs, dtype=np.float64).reshape(-1)
    x, y = (float(v) for v in listen_xy)
    position = np.array([x, 0.0, y], dtype=np.float64)
    out = np.zeros(freqs.size, dtype=np.float64)
    call("ZELK_STACKEQ_MODEL", ctypes.byref(record), ctypes.byref(int32(reg_index, "reg_index")),
          ctypes.byref(int32(freqs.size, "n_eq_freqs")), ctypes.byref(int32(smooth_width, "smooth_width")),
          ctypes.byref(ctypes.c_double(speed)), array_pointer(position), array_pointer(freqs if freqs.size else np.zeros(1)),
          array_pointer(out if out.size else np.zeros(1)))
    return out


#: The EQ curve's reference frequency: bin 67 of the library's spectrum, 67 x 14.6484375 Hz.
EQ_REFERENCE_HZ = 981.4453125


def msgbox(text: str, caption: str) -> None:
    """VBMSGBOX: shows the host's text under its caption (here: a `ZelkWarning`).

    Parameters
    ----------
    text, caption : str
        Latin-1 text; the library cuts both at their first ';' or NUL and at 255 characters.
    """
    text_p = ctypes.c_char_p(text.encode("latin-1"))
    caption_p = ctypes.c_char_p(caption.encode("latin-1"))
    call("VBMSGBOX", ctypes.byref(text_p), ctypes.byref(caption_p))


def set_threads(count: int) -> None:
    """ZELK_SET_THREADS: threads the SPL map may use.

    Parameters
    ----------
    count : int
        0: all hardware threads; 1: the caller's only.
    """
    call("ZELK_SET_THREADS", ctypes.byref(int32(count, "count")))


def point_spacing(speed: float) -> float:
    """ZELK_POINT_SPACING: the longest distance between neighbouring points of one box.

    Parameters
    ----------
    speed : float
        Speed of sound, length unit per second.

    Returns
    -------
    float
        Length unit: 0.0125 ft in the unit the speed implies, exactly as X_SPARRAY computes it.
    """
    spacing = ctypes.c_double(0.0)
    call("ZELK_POINT_SPACING", ctypes.byref(ctypes.c_double(speed)), ctypes.byref(spacing))
    return spacing.value


def point_count(speed: float, faces) -> int:
    """ZELK_POINT_COUNT: the source points the discretiser gives a list of faces.

    Parameters
    ----------
    speed : float
        Speed of sound, length unit per second.
    faces : sequence of float
        Face lengths, length unit (at most 2147483647 of them).

    Returns
    -------
    int
        int(face / spacing + 1) summed over the faces (a face with a count below 1, not finite
        or beyond int32 gives none), saturated at 2147483647; before a register's 4000 slots.
    """
    table = np.ascontiguousarray(faces, dtype=np.float64)
    count = ctypes.c_int32(0)
    call("ZELK_POINT_COUNT", ctypes.byref(ctypes.c_double(speed)), ctypes.byref(int32(len(table), "faces")),
          table.ctypes.data_as(ctypes.c_void_p), ctypes.byref(count))
    return count.value


#: Bytes that always hold a label of ZELK_BAND_LABEL (include/zelk/exports.h).
BAND_LABEL_SIZE = 64


def band_label(first: float, last: float | None = None) -> str:
    """ZELK_BAND_LABEL: the label of a band, as every face names it.

    Parameters
    ----------
    first : float
        Hz: the band's one frequency (a nominal centre, or a listed band of one frequency), or
        the first of its listed frequencies.
    last : float or None
        Hz: the last of a listed band's frequencies; None for a band of one frequency.

    Returns
    -------
    str
        "1 kHz", "31.5 Hz", "900 Hz–1.1 kHz": three significant digits (ties to even), in kHz
        from 1000 Hz.
    """
    text = ctypes.create_string_buffer(BAND_LABEL_SIZE)
    call("ZELK_BAND_LABEL", ctypes.byref(ctypes.c_double(first)),
          None if last is None else ctypes.byref(ctypes.c_double(last)), text,
          ctypes.byref(ctypes.c_int32(BAND_LABEL_SIZE)))
    return text.value.decode("utf-8")


#: A register as the library stores it: `in_use`, then (4000,) arrays of its slots.
Register = collections.namedtuple("Register", "in_use x y weight delay box active")


def get_register(reg_index: int) -> Register:
    """ZELK_GET_REGISTER: a register's 4000 slots as stored.

    Parameters
    ----------
    reg_index : int
        Register 1 ... 4; another number gives in_use False and zeros.

    Returns
    -------
    Register
        `in_use` (bool); `x`, `y` (4000,) float64 length unit; `weight` (4000,) linear;
        `delay` (4000,) seconds; `box` (4000,) int32, 1 for the first box; `active` (4000,)
        int32, 0 off. Slots after the last point of the list hold stale values of an earlier list.
    """
    in_use = ctypes.c_int32(0)
    fields = [np.zeros(POINT_SLOTS) for _ in range(4)] + [np.zeros(POINT_SLOTS, dtype=np.int32) for _ in range(2)]
    call("ZELK_GET_REGISTER", ctypes.byref(int32(reg_index, "reg_index")), ctypes.byref(in_use), *(array_pointer(f) for f in fields))
    return Register(bool(in_use.value), *fields)


def set_message_handler(handler) -> None:
    """ZELK_SET_MESSAGE_HANDLER: where the library's messages go.

    Parameters
    ----------
    handler : ZELK_WARNINGS, None or callable
        ZELK_WARNINGS (the package's default): every message becomes a `ZelkWarning` after the
        call. None: the library's own default, one line "caption: text" on standard error. A
        callable: handler(text, caption) is called during the operation, for each message; an
        exception it raises is printed and dropped, as ctypes cannot pass it through C.
    """
    global _installed
    lib = library()
    with lock:
        if handler is ZELK_WARNINGS:
            _installed = _handler_ref
        elif handler is None:
            _installed = ctypes.cast(None, _MESSAGE_HANDLER)
        elif callable(handler):
            def trampoline(text: bytes, caption: bytes, _user) -> None:
                handler(text.decode("latin-1"), caption.decode("latin-1"))
            _installed = _MESSAGE_HANDLER(trampoline)
        else:
            raise TypeError("handler must be zelk.ZELK_WARNINGS, None or a callable(text, caption)")
        lib.ZELK_SET_MESSAGE_HANDLER(_installed, None)


#: Marker for `set_message_handler`: the package's own handler (messages become warnings).
ZELK_WARNINGS = object()
_installed = _handler_ref  # the C callback in use, kept alive while installed


# --- the numbers derived from a design (the engine computes them for every face) -------------
# NumPy's and the C library's pow, exp and log round their last bit by the CPU (NumPy takes
# AVX-512 loops where it can; glibc takes FMA variants); the engine's own routines do not, so
# that a design becomes the same library calls on every machine and in the page.

#: How ZELK_BAND_FREQUENCIES reads its table, and the units of ZELK_SPEED_OF_SOUND and
#: ZELK_CONVERT_LENGTH (include/zelk/exports.h).
BANDS_LIST, BANDS_OCTAVE, BANDS_THIRD_OCTAVE = 0, 1, 3
UNIT_CODES = {"m": 0, "ft": 1}


def band_frequencies(kind: int, given, per_band: int) -> tuple[np.ndarray, np.ndarray]:
    """ZELK_BAND_FREQUENCIES: the (B, F) band table (Hz) and the (B,) band centres.

    kind BANDS_OCTAVE or BANDS_THIRD_OCTAVE: `given` holds the (B,) nominal centres; BANDS_LIST:
    the (B, F) table itself, and the centres are the geometric means of each band's frequencies
    above 0 (0 for a band without any).
    """
    values = np.asarray(given, dtype=np.float64)
    n_bands = values.shape[0]
    freqs = np.zeros((n_bands, per_band), order="F")
    centres = np.zeros(n_bands)
    table = np.asfortranarray(values) if kind == BANDS_LIST else np.ascontiguousarray(values)
    if n_bands and per_band:
        call("ZELK_BAND_FREQUENCIES", ctypes.byref(int32(kind, "kind")), ctypes.byref(int32(n_bands, "bands")),
              ctypes.byref(int32(per_band, "per_band")), array_pointer(table), array_pointer(freqs), array_pointer(centres))
    return np.ascontiguousarray(freqs), centres


def eq_frequencies(points: int, low: float, high: float) -> np.ndarray:
    """ZELK_EQ_FREQUENCIES: (points,) frequencies low * (high / low)^(i / (points - 1)), Hz."""
    out = np.zeros(points)
    call("ZELK_EQ_FREQUENCIES", ctypes.byref(int32(points, "points")), ctypes.byref(ctypes.c_double(low)),
          ctypes.byref(ctypes.c_double(high)), array_pointer(out))
    return out


def box_records(tilt: float, face, splay, arc, delay_ms, gain_db, on, out: np.ndarray) -> np.ndarray:
    """ZELK_BOX_RECORDS: fills the library's fields of the (n,) box records `out` (356 bytes each)
    from one array's tilt and its boxes' design values; returns out."""
    columns = [np.ascontiguousarray(v, dtype=np.float64) for v in (face, splay, arc, delay_ms, gain_db)]
    active = np.ascontiguousarray(on, dtype=np.int32)
    n = len(active)
    if n:
        call("ZELK_BOX_RECORDS", ctypes.byref(int32(n, "boxes")), ctypes.byref(ctypes.c_double(tilt)),
              *[array_pointer(c) for c in columns], array_pointer(active), array_pointer(out))
    return out


def box_axes(tilt: float, splay) -> np.ndarray:
    """ZELK_BOX_AXES: (n,) each box's axis, degrees from +x: -(tilt + the splays down to the box),
    exactly the angle terms of its record added."""
    s = np.ascontiguousarray(splay, dtype=np.float64)
    out = np.zeros_like(s)
    if s.size:
        call("ZELK_BOX_AXES", ctypes.byref(int32(s.size, "boxes")), ctypes.byref(ctypes.c_double(tilt)), array_pointer(s),
              array_pointer(out))
    return out


def _elementwise(name: str, values) -> np.ndarray:
    v = np.ascontiguousarray(values, dtype=np.float64)
    out = np.zeros_like(v)
    if v.size:
        call(name, ctypes.byref(int32(v.size, "n")), array_pointer(v.reshape(-1)), array_pointer(out.reshape(-1)))
    return out


def amplitude_of_db(db) -> np.ndarray:
    """ZELK_AMPLITUDE_OF_DB: 10^(dB / 20), elementwise."""
    return _elementwise("ZELK_AMPLITUDE_OF_DB", db)


def db_of_amplitude(amplitude) -> np.ndarray:
    """ZELK_DB_OF_AMPLITUDE: 20 log10 |amplitude|, elementwise."""
    return _elementwise("ZELK_DB_OF_AMPLITUDE", amplitude)


def speed_of_sound(unit: str, temperature_c: float | None) -> float:
    """ZELK_SPEED_OF_SOUND: unit per second at temperature_c degrees Celsius
    (331.3 sqrt(1 + T / 273.15) m/s), or 343 m/s when it is None."""
    speed = ctypes.c_double(0.0)
    call("ZELK_SPEED_OF_SOUND", ctypes.byref(ctypes.c_int32(UNIT_CODES[unit])),
          None if temperature_c is None else ctypes.byref(ctypes.c_double(temperature_c)), ctypes.byref(speed))
    return speed.value


def temperature_of_speed(unit: str, speed: float) -> float:
    """ZELK_TEMPERATURE_OF_SPEED: the temperature (degrees Celsius) at which the speed of sound is
    `speed` (unit per second), the inverse of speed_of_sound."""
    out = ctypes.c_double(0.0)
    call("ZELK_TEMPERATURE_OF_SPEED", ctypes.byref(ctypes.c_int32(UNIT_CODES[unit])),
          ctypes.byref(ctypes.c_double(speed)), ctypes.byref(out))
    return out.value


def convert_length(values, from_unit: str, to_unit: str) -> np.ndarray:
    """ZELK_CONVERT_LENGTH: lengths given in from_unit expressed in to_unit, elementwise (feet to
    metres multiply by 0.3048, metres to feet divide by it)."""
    v = np.ascontiguousarray(values, dtype=np.float64)
    out = np.zeros_like(v)
    if v.size:
        call("ZELK_CONVERT_LENGTH", ctypes.byref(int32(v.size, "n")),
              ctypes.byref(ctypes.c_int32(UNIT_CODES[from_unit])), ctypes.byref(ctypes.c_int32(UNIT_CODES[to_unit])),
              array_pointer(v.reshape(-1)), array_pointer(out.reshape(-1)))
    return out


def line_samples(points, step: float, height: float, count_only: bool = False):
    """ZELK_LINE_SAMPLES: an audience line's samples, every `step` from its first corner (the last
    corner too when the length is not a whole number of steps), raised by `height`.

    Returns the count when count_only (-1: 2^31 or more, or a line the engine cannot sample),
    else (s (M,), xy (M, 2)).
    """
    pts = np.ascontiguousarray(points, dtype=np.float64)
    n_points = ctypes.byref(int32(len(pts), "points"))
    args = (ctypes.byref(ctypes.c_double(step)), ctypes.byref(ctypes.c_double(height)))
    count = ctypes.c_int32(0)
    call("ZELK_LINE_SAMPLES", n_points, array_pointer(pts), *args, ctypes.byref(ctypes.c_int32(0)), ctypes.byref(count),
          None, None)
    if count_only or count.value < 0:
        return count.value if count_only else (np.zeros(0), np.zeros((0, 2)))
    s = np.zeros(count.value)
    xy = np.zeros((count.value, 2))
    call("ZELK_LINE_SAMPLES", n_points, array_pointer(pts), *args, ctypes.byref(ctypes.c_int32(count.value)),
          ctypes.byref(count), array_pointer(s), array_pointer(xy))
    return s, xy


#: Kinds of the venue's polylines (ZELK_VENUE_AUDIENCE, ZELK_VENUE_SURFACE).
VENUE_AUDIENCE, VENUE_SURFACE = 0, 1


def _polylines(polylines, kinds=None):
    """The counts, kinds and corners of polylines as the venue's exports read them."""
    corners = [np.ascontiguousarray(p, dtype=np.float64).reshape(-1, 2) for p in polylines]
    counts = np.array([len(c) for c in corners], dtype=np.int32)
    points = np.ascontiguousarray(np.concatenate(corners) if corners else np.zeros((0, 2)))
    return counts, np.ascontiguousarray(kinds if kinds is not None else np.zeros(len(corners)), dtype=np.int32), points


def venue_floor(lines, x) -> np.ndarray:
    """ZELK_VENUE_FLOOR: the height of the lowest segment of the polylines `lines` ((K, 2) corners
    each) that spans each x, NaN where none does; of the shape of x, length unit."""
    xs = np.ascontiguousarray(x, dtype=np.float64)
    counts, _, points = _polylines(lines)
    out = np.empty(xs.shape)
    status = ctypes.c_int32(0)
    call("ZELK_VENUE_FLOOR", ctypes.byref(int32(len(counts), "lines")), array_pointer(counts), array_pointer(points),
          ctypes.byref(int32(xs.size, "x")), array_pointer(xs.reshape(-1)), array_pointer(out.reshape(-1)), ctypes.byref(status))
    if status.value != 0:
        raise ValueError("venue_floor: expected lines of two or more finite [x, y] corners")
    return out


def venue_inside(lines, surfaces, toward, offset: float, floor_y: float | None = None, below_lines: bool = False,
                 xy=None) -> tuple[np.ndarray, list[np.ndarray]]:
    """ZELK_VENUE_INSIDE: which receivers lie inside the venue of audience lines and surfaces
    ((K, 2) corners each, length unit), and each surface's room normals.

    Parameters
    ----------
    toward : (float, float)
        A point on the surfaces' room side (the first array's top), length unit.
    offset : float
        How far off a surface its room side is probed (its samples' distance), length unit.
    floor_y : float, optional
        The reflecting floor: receivers below it are outside.
    below_lines : bool
        Receivers below the lowest audience line spanning their x are outside.
    xy : (M, 2) array_like, optional
        The receivers.

    Returns
    -------
    inside : ndarray
        (M,) bool, True inside the venue.
    normals : list of ndarray
        Per surface, (K - 1, 2) unit normals of its segments toward its room side (0 for a
        segment of no length).
    """
    counts, kinds, points = _polylines([*lines, *surfaces], [VENUE_AUDIENCE] * len(lines) + [VENUE_SURFACE] * len(surfaces))
    receivers = np.ascontiguousarray(np.zeros((0, 2)) if xy is None else xy, dtype=np.float64).reshape(-1, 2)
    inside = np.zeros(len(receivers), dtype=np.int32)
    segments = [int(c) - 1 for c in counts[len(lines):]]
    normals = np.zeros((max(sum(segments), 0), 2))
    towards = np.ascontiguousarray(toward, dtype=np.float64)
    status = ctypes.c_int32(0)
    floor = None if floor_y is None else ctypes.byref(ctypes.c_double(floor_y))
    call("ZELK_VENUE_INSIDE", ctypes.byref(int32(len(counts), "lines")), array_pointer(counts), array_pointer(kinds), array_pointer(points),
          array_pointer(towards), ctypes.byref(ctypes.c_double(offset)), floor, ctypes.byref(ctypes.c_int32(int(below_lines))),
          ctypes.byref(int32(len(receivers), "receivers")), array_pointer(receivers), array_pointer(inside), array_pointer(normals),
          ctypes.byref(status))
    if status.value != 0:
        raise ValueError("venue_inside: expected lines and surfaces of two or more finite [x, y] corners, "
                         "and a finite point toward the room, offset and floor")
    return inside.astype(bool), np.split(normals, np.cumsum(segments)[:-1]) if segments else []


#: ZELK_PLANE_GRID's and ZELK_PLANE_SAMPLES' statuses.
PLANE_OK, PLANE_BAD_INPUT, PLANE_ON_ONE_LINE, PLANE_VERTICAL, PLANE_NOT_FLAT, PLANE_TOO_LARGE = 0, -1, 1, 2, 3, 4


class PlaneGrid(NamedTuple):
    """An audience area's check and plan grid (ZELK_PLANE_GRID)."""
    status: int                         #: PLANE_OK, or what is wrong with the corners
    fault_corner: int                   #: with PLANE_NOT_FLAT the corner off the plane (1-based), else 0
    normal: tuple[float, float, float]  #: Newell's normal, not of unit length, y above 0
    x0: float                           #: the plan grid's first cell centre in x, length unit
    z0: float                           #: ... and in z
    nx: int                             #: the cells in x (-1: 2^31 or more)
    nz: int                             #: the cells in z (-1: 2^31 or more)


def _corners3(corners):
    pts = np.ascontiguousarray(corners, dtype=np.float64).reshape(-1, 3)
    return pts, ctypes.byref(int32(len(pts), "corners"))


def plane_grid(corners, step: float) -> PlaneGrid:
    """ZELK_PLANE_GRID: checks the (K, 3) corners (x, y, z) of an audience area (a flat polygon
    that is not vertical) and lays out its plan grid of cells of `step` (length unit). The normal,
    origin and counts are NaN and -1 unless the status is PLANE_OK or PLANE_TOO_LARGE."""
    pts, n = _corners3(corners)
    grid = np.full(5, np.nan)
    counts = np.full(2, -1, dtype=np.int32)
    fault, status = ctypes.c_int32(0), ctypes.c_int32(0)
    call("ZELK_PLANE_GRID", n, array_pointer(pts), ctypes.byref(ctypes.c_double(step)), array_pointer(grid),
          array_pointer(counts), ctypes.byref(fault), ctypes.byref(status))
    return PlaneGrid(status.value, fault.value, (float(grid[0]), float(grid[1]), float(grid[2])), float(grid[3]),
                     float(grid[4]), int(counts[0]), int(counts[1]))


def plane_samples(corners, step: float, height: float, count_only: bool = False):
    """ZELK_PLANE_SAMPLES: the plan cells of an audience area whose centres lie inside it, and a
    sample at each (z rows, then x fastest) raised by `height` above the polygon.

    Returns the count when count_only, else (inside (nz, nx) bool, xyz (M, 3) float64); raises
    ValueError for corners that ZELK_PLANE_GRID does not give PLANE_OK."""
    grid = plane_grid(corners, step)
    if grid.status != PLANE_OK:
        raise ValueError(f"plane_samples: corners of status {grid.status} (expected a flat polygon that is not vertical, "
                         "finite values, a step above 0 and a plan grid under 2^31 cells)")
    pts, n = _corners3(corners)
    inside = np.zeros((grid.nz, grid.nx), dtype=np.uint8)
    args = (ctypes.byref(ctypes.c_double(step)), ctypes.byref(ctypes.c_double(height)))
    count, status = ctypes.c_int32(0), ctypes.c_int32(0)
    call("ZELK_PLANE_SAMPLES", n, array_pointer(pts), *args, ctypes.byref(ctypes.c_int32(0)), array_pointer(inside),
          ctypes.byref(count), None, ctypes.byref(status))
    if status.value != PLANE_OK:
        raise ValueError("plane_samples: expected a finite height")
    if count_only:
        return count.value
    xyz = np.zeros((count.value, 3))
    call("ZELK_PLANE_SAMPLES", n, array_pointer(pts), *args, ctypes.byref(ctypes.c_int32(count.value)),
          array_pointer(inside), ctypes.byref(count), array_pointer(xyz), ctypes.byref(status))
    return inside.astype(bool), xyz


#: Bytes that always hold the name of ZELK_KERNEL_NAME.
KERNEL_NAME_SIZE = 16


def kernel_name() -> str:
    """ZELK_KERNEL_NAME: the SPL map's kernel this process uses ("avx512", "avx2", "portable",
    "plain"; ZELK_KERNEL in the environment chooses one)."""
    text = ctypes.create_string_buffer(KERNEL_NAME_SIZE)
    call("ZELK_KERNEL_NAME", text, ctypes.byref(ctypes.c_int32(KERNEL_NAME_SIZE)))
    return text.value.decode("ascii")
