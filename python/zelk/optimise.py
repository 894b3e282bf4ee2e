"""The splay optimiser: chooses the tilt and the splay of every box of the arrays named in a
design's `[optimise]` table so that the levels along the audience lines follow a target line.

The search runs in the library (ZELK_OPTIMISE_RUN, its record carrying the physical model's
options when the design uses them, so that L_ib are the levels its maps show), the same core the
page runs. Its objective, in dB,
over the chosen bands b and the samples i of every audience line, with a_i = the weight of i's
line / the number of samples of that line and x_i = log2 of i's distance from the top of the
design's first array:

    c_b = sum_i a_i (L_ib - slope x_i) / sum_i a_i            (the best offset in band b)
    J   = sqrt( sum_b sum_i a_i (L_ib - slope x_i - c_b)^2 / (B sum_i a_i) )

the weighted root mean square deviation of the levels from the line of `slope` dB per doubling
of distance, placed at its best height in each band.
"""

from __future__ import annotations

import ctypes
import dataclasses
import math
import pathlib
from typing import Any, Callable, Sequence

import numpy as np

from . import acoustics, binding
from .coverage import line_weights, reference, reference3d
from . import rules
from . import design as design_mod
from .design import Design, Settings, optimise_settings as settings  # noqa: F401 - optimise.settings, as before
from .rules import DesignError

#: The library's status codes.
DONE, STOPPED, BAD_INPUT, NO_MEMORY, EVALUATION_FAILED = 0, 1, 2, 3, 4
#: Designs the library evaluates when the budget is 0 (the length of the progress bar).
LIBRARY_BUDGET = 20000
#: The least evaluations of one descent (the engine's kMinDescentEvaluations): a search whose budget
#: has less than this left ends on it.
MIN_DESCENT_EVALUATIONS = 40
#: The names of the objectives the library reports, in its order.
OBJECTIVES = ("file", "file angles on the rigging", "constant splay", "geometric aiming", "optimised")
#: The version of the library's optimisation record this module fills.
RECORD_VERSION = 3
#: The objective's terms the library reports per design (ZELK_OPTIMISE_TERMS), in its order.
TERMS = ("homogeneity_db", "mean_db", "level_loss_db", "level_penalty", "tonal_db", "spill", "objective")

_PROGRESS = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_int32, ctypes.c_double, ctypes.c_void_p)
_EVALUATE = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p,
                             ctypes.c_void_p)
_DESCEND = ctypes.CFUNCTYPE(ctypes.c_int32, ctypes.c_int32, ctypes.c_int32, ctypes.c_void_p, ctypes.c_void_p,
                            ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)


class OptimiseRecord(ctypes.Structure):
    """ZelkOptimiseRecord: one optimisation problem (include/zelk/exports.h), field for field."""

    _fields_ = [("version", ctypes.c_int32), ("speed", ctypes.c_double), ("nArrays", ctypes.c_int32),
                ("nBoxes", ctypes.c_void_p), ("boxes", ctypes.c_void_p), ("hangXY", ctypes.c_void_p),
                ("optimise", ctypes.c_void_p), ("tiltRange", ctypes.c_void_p), ("nSamples", ctypes.c_int32),
                ("sampleXY", ctypes.c_void_p), ("sampleLine", ctypes.c_void_p), ("nLines", ctypes.c_int32),
                ("lineWeight", ctypes.c_void_p), ("refXY", ctypes.c_void_p), ("nBands", ctypes.c_int32),
                ("nFreqs", ctypes.c_int32), ("bandFreqs", ctypes.c_void_p), ("slope", ctypes.c_double),
                ("nSplays", ctypes.c_int32), ("splays", ctypes.c_void_p), ("threads", ctypes.c_int32),
                ("maxEvaluations", ctypes.c_int32), ("gainRange", ctypes.c_void_p), ("delayRange", ctypes.c_void_p),
                ("model", ctypes.POINTER(binding.ModelRecord)), ("progress", _PROGRESS),
                ("progressUser", ctypes.c_void_p), ("evaluate", _EVALUATE), ("evaluateUser", ctypes.c_void_p),
                ("levelReferenceDb", ctypes.c_double), ("maxLevelLossDb", ctypes.c_double),
                ("tonalWeight", ctypes.c_double), ("avoidMarginDb", ctypes.c_double), ("nSpill", ctypes.c_int32),
                ("spillXY", ctypes.c_void_p), ("spillSurface", ctypes.c_void_p), ("nSurfaces", ctypes.c_int32),
                ("surfaceAvoid", ctypes.c_void_p), ("monotone", ctypes.c_int32), ("channel", ctypes.c_void_p),
                ("descend", _DESCEND), ("descendUser", ctypes.c_void_p),
                ("map3d", ctypes.POINTER(binding.Map3dRecord)), ("nPlaneSamples", ctypes.c_int32),
                ("planeSampleXYZ", ctypes.c_void_p), ("planeSampleLine", ctypes.c_void_p), ("refZ", ctypes.c_double)]


_declared = False


def _declare() -> None:
    global _declared
    if _declared:
        return
    i32p, vp = ctypes.POINTER(ctypes.c_int32), ctypes.c_void_p
    record = ctypes.POINTER(OptimiseRecord)
    fn = binding.function("ZELK_OPTIMISE_RUN")
    fn.argtypes = [record, vp, vp, vp, vp, vp, i32p, i32p]
    fn.restype = None
    fn = binding.function("ZELK_EVALUATE_DESIGNS")
    fn.argtypes = [record, i32p, vp, vp, i32p]
    fn.restype = None
    fn = binding.function("ZELK_OPTIMISE_TERMS")
    fn.argtypes = [record, i32p, vp, vp, i32p]
    fn.restype = None
    fn = binding.function("ZELK_OPTIMISE_REFERENCE")
    fn.argtypes = [record, vp, vp, vp, vp, vp, i32p]
    fn.restype = None
    fn = binding.function("ZELK_OPTIMISE_DESCEND")
    fn.argtypes = [record, i32p, vp, vp, vp, vp, vp, i32p]
    fn.restype = None
    _declared = True


def load(path: str | pathlib.Path) -> tuple[Design, Settings]:
    """Reads a design file and its [optimise] table; raises DesignError."""
    design = design_mod.load(path)
    if design.optimise is None:
        raise DesignError("optimise", "an [optimise] table with the allowed splays (splays = [...])")
    return design, design.optimise


@dataclasses.dataclass
class Result:
    """What the optimiser chose.

    design       the design with the chosen angles (every other value as it was)
    objectives   the objective in dB by name (OBJECTIVES): the file as given, the three baselines
                 the search starts from (the file's angles, a constant splay of the same total,
                 geometric aiming, each on the allowed splays and in the rigging's order), and the
                 optimised design
    evaluations  designs evaluated
    stopped      the progress callback or the budget ended the search (the best so far is kept)
    terms        {"before": ..., "after": ...}: the objective's terms (TERMS) of the file as given
                 and of the result
    reference_db the level term's reference (dB): the loudest baseline with free gains at the top
    reason       why the search ended: "budget used", "no better design in 6 rounds of restarts",
                 "cancelled"
    seconds      the search's time
    """

    design: Design
    objectives: dict[str, float]
    evaluations: int
    stopped: bool
    terms: dict[str, dict[str, float]] = dataclasses.field(default_factory=dict)
    reference_db: float = math.nan
    reason: str = ""
    seconds: float = 0.0
    problem: dict | None = dataclasses.field(default=None, repr=False)  # with "start" and "chosen" vectors


def box_gain_db(box) -> float:
    """The gain a box starts from when its gain is free: its gain_db, or 20 log10 of its weight's
    magnitude (the library keeps the weight's sign: a reversed box stays reversed, and a silent one,
    weight 0, stays silent whatever its gain, which then starts at 0 dB)."""
    if box.weight is None:
        return float(box.gain_db or 0.0)
    return float(binding.db_of_amplitude([box.weight])[0]) if box.weight != 0 else 0.0


def problem_arrays(design: Design, config: Settings, *, threads: int | None = None,
                   max_evaluations: int = 0) -> dict:
    """The optimisation problem of a design and its settings as plain values and NumPy arrays
    (picklable: a worker rebuilds the library's record from it with `record_from`).

    Keys: speed, n_boxes (A,), boxes (the records' bytes), hang (A, 2), optimise (A,) flags,
    tilt_range (A, 2), sample_xy (N, 2) float32, sample_line (N,), line_weight (lines,), ref (2,),
    band_freqs (B, F), slope, splays, threads, max_evaluations, gain_range and delay_range ((A, 3):
    lowest, highest, step in dB and seconds, step 0 where not free; None when free nowhere), model
    (`binding.model_record`'s keyword arguments, or None for the plain model), the planes
    (plane_xyz, plane_line, map3d, ref_z: `_planes`; line_weight then holds the planes' weights
    after the lines'), and the design's start: tilt (A,), splay, gain_db and delay (seconds), one
    value per box of every array.
    """
    # Passed on as int32: checked first, so that 4294967301 is refused rather than wrapped to 5.
    rules.check_value(max_evaluations, "#/$defs/evaluation_budget", "optimise.max_evaluations")
    if threads is not None:
        rules.check_value(threads, "#/$defs/threads", "optimise.threads")
    # Settings made in code get the file's rules (a file's are checked already): the allowed splays,
    # the tilt range, the slope and the free variables, so that NaN or 1e300 is named, not searched.
    table = {"splays": list(config.splays), "slope": config.slope}
    if config.tilt is not None:
        table["tilt"] = list(config.tilt)
    for (range_key, step_key), values in ((("gain_db", "gain_step_db"), config.gain),
                                          (("delay_ms", "delay_step_ms"), config.delay)):
        if values is not None:
            table[range_key], table[step_key] = list(values[:2]), values[2]
    rules.check(table, "#/$defs/optimise", partial=True, prefix="Settings")
    arrays = design.arrays
    chosen = [i in config.arrays for i in range(len(arrays))]

    def grid(values, per_unit):
        # Divided, as the records' delays are formed (ms / 1000) and as the page does it, so that
        # every face puts the same grid in seconds.
        if values is None:
            return None
        lo, hi, step = (float(v) / per_unit for v in values)
        return np.array([[lo, hi, step] if c else [0.0, 0.0, 0.0] for c in chosen], dtype=np.float64)

    freqs = np.asfortranarray(design.bands.freqs[list(config.bands)])
    channel = None
    if config.channels is not None:
        channel = np.concatenate([np.repeat(np.arange(1, len(c) + 1), c) if c is not None
                                  else np.arange(1, len(a.boxes) + 1)
                                  for a, c in zip(arrays, config.channels)]).astype(np.int32)
    problem = {
        "speed": float(design.speed),
        "n_boxes": np.array([len(a.boxes) for a in arrays], dtype=np.int32),
        "boxes": np.frombuffer(b"".join(a.record_bytes() for a in arrays), dtype=np.uint8).copy(),
        "hang": np.array([[a.x, a.y] for a in arrays], dtype=np.float64),
        "optimise": np.array(chosen, dtype=np.int32),
        "tilt_range": np.array([config.tilt if (c and config.tilt is not None) else (a.tilt, a.tilt)
                                for c, a in zip(chosen, arrays)], dtype=np.float64),
        "sample_xy": np.concatenate([line.positions() for line in design.audience]).astype(np.float32),
        "sample_line": np.concatenate([np.full(line.shape[0], i, dtype=np.int32)
                                       for i, line in enumerate(design.audience, start=1)]),
        # The audience lines' weights, then the planes' (a plane is one more line of the objective).
        "line_weight": np.array(line_weights(design) + [float(p.weight) for p in design.planes], dtype=np.float64),
        "ref": np.array(reference(design), dtype=np.float64),
        "band_freqs": freqs,
        "slope": float(config.slope),
        "splays": np.array(config.splays, dtype=np.float64),
        "threads": int(threads or 0),
        "max_evaluations": int(max_evaluations),
        "gain_range": grid(config.gain, 1.0),
        "delay_range": grid(config.delay, 1000.0),  # milliseconds in the file, seconds in the records
        # The objective uses the model the map uses: air, floor, directivity and calibration.
        "model": _model_arguments(design, config.bands, freqs),
        "tilt": np.array([a.tilt for a in arrays], dtype=np.float64),
        "splay": np.array([b.splay for a in arrays for b in a.boxes], dtype=np.float64),
        "gain_db": np.array([box_gain_db(b) for a in arrays for b in a.boxes], dtype=np.float64),
        "delay": np.array([b.delay_ms / 1000.0 for a in arrays for b in a.boxes], dtype=np.float64),
        # The whole objective and the rigging (the reference below, from the library).
        "level_reference": math.nan,
        "max_level_loss_db": float(config.max_level_loss_db),
        "tonal_weight": float(config.tonal_weight),
        "avoid_margin_db": float(config.avoid_margin_db),
        "monotone": bool(config.monotone),
        "channel": channel,
        "spill": _spill(design),
    }
    problem.update(_planes(design, config.bands, freqs))
    # The level term's reference, given to every face that evaluates (here, the workers).
    problem["level_reference"] = level_reference(problem)
    return problem


def _planes(design: Design, bands: Sequence[int], freqs: np.ndarray) -> dict:
    """The planes' part of the problem: plane_xyz (K, 3) float32, the samples of every plane
    that `zelk map` computes (`Plane.computed`: those outside the venue left out, as its
    plane_NAME.csv leaves them blank), plane_line (K,) each sample's entry of line_weight (the
    audience lines' count + 1 ...),
    map3d (`binding.map3d_record`'s placements for the chosen bands; its model is the record's)
    and ref_z (the first array's z, the reference of the distances in three dimensions, as the
    coverage figures take it). No planes: plane_xyz empty and map3d None."""
    xyz, line = [np.zeros((0, 3), dtype=np.float32)], [np.zeros(0, dtype=np.int32)]
    for k, plane in enumerate(design.planes, start=len(design.audience) + 1):
        positions = plane.positions()[plane.computed()]
        xyz.append(np.ascontiguousarray(positions, dtype=np.float32))
        line.append(np.full(len(positions), k, dtype=np.int32))
    placements = None
    if design.planes:
        model, arrays = acoustics.for_bands(design.model, design.arrays, bands)
        placements = dataclasses.replace(design, model=model, arrays=arrays).engine().map3d_arguments(freqs)["placements"]
    return {"plane_xyz": np.concatenate(xyz), "plane_line": np.concatenate(line), "map3d": placements,
            "ref_z": float(reference3d(design)[2])}


def _spill(design: Design):
    """The sampled points of the design's surfaces to avoid (x, y float32), each point's surface
    (1 ...) and each surface's weight, or None while no surface is avoided."""
    surfaces = [s for s in getattr(design, "surfaces", None) or [] if getattr(s, "avoid", 0.0) > 0.0]
    if not surfaces:
        return None
    points = [np.asarray(s.samples()[1], dtype=np.float32).reshape(-1, 2) for s in surfaces]
    return {"xy": np.concatenate(points), "surface": np.concatenate(
        [np.full(len(p), k, dtype=np.int32) for k, p in enumerate(points, start=1)]),
        "avoid": np.array([float(s.avoid) for s in surfaces], dtype=np.float64)}


def level_reference(problem: dict) -> float:
    """The level term's reference of the problem (ZELK_OPTIMISE_REFERENCE), dB."""
    record, keep = record_from(problem)
    value, status = ctypes.c_double(math.nan), ctypes.c_int32(-1)
    tilt, splay = problem["tilt"].copy(), problem["splay"].copy()
    gain, delay = problem["gain_db"].copy(), problem["delay"].copy()
    _declare()
    binding.call("ZELK_OPTIMISE_REFERENCE", ctypes.byref(record), binding.array_pointer(tilt), binding.array_pointer(splay),
                  binding.array_pointer(gain), binding.array_pointer(delay), ctypes.byref(value), ctypes.byref(status))
    del keep
    _raise_for(status.value, "reference")
    return float(value.value)


def start_vector(problem: dict) -> np.ndarray:
    """The design vector of the problem's own values (the file as given)."""
    parts = [problem["tilt"], problem["splay"]]
    if is_free(problem, "gain_range"):
        parts.append(problem["gain_db"])
    if is_free(problem, "delay_range"):
        parts.append(problem["delay"])
    return np.concatenate(parts).astype(np.float64)


def is_free(problem: dict, key: str) -> bool:
    """Whether the problem's "gain_range" or "delay_range" frees its variable on some array: an
    optimised array with a step above 0 (as the library's rule)."""
    r = problem[key]
    return r is not None and bool(np.any((np.asarray(r)[:, 2] > 0) & (np.asarray(problem["optimise"]) != 0)))


def objective_terms(problem: dict, designs: np.ndarray) -> np.ndarray:
    """The objective's terms (TERMS) of each design vector, (n, 7) (ZELK_OPTIMISE_TERMS)."""
    designs = np.require(np.atleast_2d(np.asarray(designs, dtype=np.float64)), requirements=["C", "A"])
    record, keep = record_from(problem)
    terms = np.zeros((designs.shape[0], len(TERMS)))
    status = ctypes.c_int32(-1)
    _declare()
    binding.call("ZELK_OPTIMISE_TERMS", ctypes.byref(record), binding.int32(designs.shape[0], "designs"),
                  binding.array_pointer(designs), binding.array_pointer(terms), ctypes.byref(status))
    del keep
    _raise_for(status.value, "evaluation")
    return terms


def descend_designs(problem: dict, starts: np.ndarray, caps: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """The search's descents from each start (ZELK_OPTIMISE_DESCEND), each with at most caps[k]
    evaluations: (ends, objectives, evaluations), the same bits wherever they run."""
    starts = np.require(np.atleast_2d(np.asarray(starts, dtype=np.float64)), requirements=["C", "A"])
    caps = np.require(np.asarray(caps, dtype=np.int32), requirements=["C", "A"])
    record, keep = record_from(problem)
    ends = np.zeros_like(starts)
    objectives = np.zeros(starts.shape[0])
    used = np.zeros(starts.shape[0], dtype=np.int32)
    status = ctypes.c_int32(-1)
    _declare()
    binding.call("ZELK_OPTIMISE_DESCEND", ctypes.byref(record), binding.int32(starts.shape[0], "starts"),
                  binding.array_pointer(starts), binding.array_pointer(caps), binding.array_pointer(ends), binding.array_pointer(objectives),
                  binding.array_pointer(used), ctypes.byref(status))
    del keep
    _raise_for(status.value, "descent")
    return ends, objectives, used


def design_length(problem: dict) -> int:
    """The length of one design vector of the problem: the tilt of every array, the splay of
    every box, then every box's gain (dB) if some array's gain is free, then every box's delay
    (seconds) if some array's delay is free."""
    n_total = int(np.sum(problem["n_boxes"]))
    free = [is_free(problem, key) for key in ("gain_range", "delay_range")]
    return len(problem["n_boxes"]) + n_total * (1 + sum(free))


def record_from(problem: dict) -> tuple[OptimiseRecord, list]:
    """The library's record of a problem (`problem_arrays`) and the arrays it points into: keep
    them alive as long as the record. No callbacks are set."""
    keep: list = []

    def address(values, dtype, order="C"):
        if values is None:
            return None
        array = np.require(np.asarray(values, dtype=dtype), requirements=[order, "A", "O"])
        keep.append(array)
        return array.ctypes.data

    r = OptimiseRecord()
    r.version = RECORD_VERSION
    r.speed = problem["speed"]
    r.nArrays = len(problem["n_boxes"])
    r.nBoxes = address(problem["n_boxes"], np.int32)
    r.boxes = address(problem["boxes"], np.uint8)
    r.hangXY = address(problem["hang"], np.float64)
    r.optimise = address(problem["optimise"], np.int32)
    r.tiltRange = address(problem["tilt_range"], np.float64)
    r.nSamples = len(problem["sample_line"])
    r.sampleXY = address(problem["sample_xy"], np.float32)
    r.sampleLine = address(problem["sample_line"], np.int32)
    r.nLines = len(problem["line_weight"])
    r.lineWeight = address(problem["line_weight"], np.float64)
    r.refXY = address(problem["ref"], np.float64)
    freqs = np.asarray(problem["band_freqs"])
    r.nBands, r.nFreqs = freqs.shape
    r.bandFreqs = address(freqs, np.float64, "F")  # band index fastest, as X_CONTOUR_SPL reads it
    r.slope = problem["slope"]
    r.nSplays = len(problem["splays"])
    r.splays = address(problem["splays"], np.float64)
    r.threads = problem["threads"]
    r.maxEvaluations = problem["max_evaluations"]
    r.gainRange = address(problem["gain_range"], np.float64)
    r.delayRange = address(problem["delay_range"], np.float64)
    r.levelReferenceDb = problem["level_reference"]
    r.maxLevelLossDb = problem["max_level_loss_db"]
    r.tonalWeight = problem["tonal_weight"]
    r.avoidMarginDb = problem["avoid_margin_db"]
    r.monotone = 1 if problem["monotone"] else 0
    r.channel = address(problem["channel"], np.int32)
    spill = problem["spill"]
    if spill is not None:
        r.nSpill = len(spill["surface"])
        r.spillXY = address(spill["xy"], np.float32)
        r.spillSurface = address(spill["surface"], np.int32)
        r.nSurfaces = len(spill["avoid"])
        r.surfaceAvoid = address(spill["avoid"], np.float64)
    if problem["model"] is not None:
        model, model_keep = binding.model_record(**problem["model"])
        keep += [model, model_keep]
        r.model = ctypes.pointer(model)
    if len(problem["plane_line"]) > 0:
        # The placements alone: the record's model maps the planes as it maps the lines.
        map3d, map3d_keep = binding.map3d_record(model=None, placements=problem["map3d"])
        keep += [map3d, map3d_keep]
        r.map3d = ctypes.pointer(map3d)
        r.nPlaneSamples = len(problem["plane_line"])
        r.planeSampleXYZ = address(problem["plane_xyz"], np.float32)
        r.planeSampleLine = address(problem["plane_line"], np.int32)
    r.refZ = problem["ref_z"]
    return r, keep


def evaluate_designs(problem: dict, designs: np.ndarray) -> np.ndarray:
    """The objective (dB) of each design vector (rows of designs, (n, design_length(problem))) for
    the problem, on its threads: the same bits as the search's own evaluation of each design,
    however the designs are grouped into calls."""
    designs = np.require(np.asarray(designs, dtype=np.float64), requirements=["C", "A"])
    length = design_length(problem)
    if designs.ndim != 2 or designs.shape[1] != length:
        raise ValueError(f"designs must be (n, {length}) for this problem, not {designs.shape}")
    record, keep = record_from(problem)
    objectives = np.zeros(designs.shape[0])
    status = ctypes.c_int32(-1)
    _declare()
    binding.call("ZELK_EVALUATE_DESIGNS", ctypes.byref(record), binding.int32(designs.shape[0], "designs"),
                  binding.array_pointer(designs), binding.array_pointer(objectives), ctypes.byref(status))
    _raise_for(status.value, "evaluation")
    return objectives


def _raise_for(status: int, what: str) -> None:
    if status == NO_MEMORY:
        raise MemoryError(f"the library could not get the memory for the {what}")
    if status not in (DONE, STOPPED):
        raise ValueError(f"the library refused the {what} problem")


def optimise(design: Design, config: Settings, *, threads: int | None = None, max_evaluations: int = 0,
             progress: Callable[[int, float], Any] | None = None,
             evaluate: Callable[[np.ndarray], np.ndarray] | None = None,
             descend: Callable[[np.ndarray, np.ndarray], tuple] | None = None,
             problem: dict | None = None) -> Result:
    """Chooses the angles (and, where the settings free them, the gains and delays) of the arrays
    in `config.arrays`.

    threads          threads to use (None or 0: all hardware threads); the result is the same
    max_evaluations  stop after about this many designs (0: the library's default, 20000)
    progress         progress(evaluations, best objective) after each batch; a true return stops
    evaluate         None: the library evaluates the designs; else evaluate(designs) with designs
                     (n, L) design vectors returns their n objectives, as `evaluate_designs` of
                     `problem_arrays(design, config)` gives them (for instance from other
                     machines): the search and its result stay the library's. An exception in it
                     ends the search and is raised after the call.
    descend          None: the search's descents run here; else descend(starts (n, L), caps (n,))
                     returns (ends, objectives, evaluations) as `descend_designs` gives them (for
                     instance from other machines, one round of restarts at a time).
    problem          `problem_arrays(design, config, ...)` when the caller has it already
    """
    import time

    if problem is None:
        problem = problem_arrays(design, config, threads=threads, max_evaluations=max_evaluations)
    record, keep = record_from(problem)
    tilt, splay = problem["tilt"].copy(), problem["splay"].copy()
    gain, delay = problem["gain_db"].copy(), problem["delay"].copy()
    objectives = np.zeros(5)
    evaluations, status = ctypes.c_int32(0), ctypes.c_int32(-1)
    raised: list[BaseException] = []

    def on_progress(count, best, _user):
        # A signal during the search only records itself (binding: it acts after the call, which
        # then raises it): stop the search for it.
        if binding.interrupted():
            return 1
        try:
            stop = progress is not None and progress(int(count), float(best))
        except BaseException as err:  # cannot pass through C: stop, and raise it after the call
            raised.append(err)
            return 1
        return 1 if stop or binding.interrupted() else 0

    def on_evaluate(n, length, designs, out, _user):
        try:
            # Evaluations elsewhere may wait long (a cluster): a signal acts at once in here.
            with binding.signals_may_raise():
                batch = np.ctypeslib.as_array(ctypes.cast(designs, ctypes.POINTER(ctypes.c_double)),
                                              (n, length)).copy()
                values = np.asarray(evaluate(batch), dtype=np.float64)
                if values.shape != (n,):
                    raise ValueError(f"evaluate returned {values.shape} objectives for {n} designs")
                if not np.all(np.isfinite(values)):
                    raise ValueError(f"evaluate returned {np.count_nonzero(~np.isfinite(values))} objectives that "
                                     f"are not finite for {n} designs")
                np.ctypeslib.as_array(ctypes.cast(out, ctypes.POINTER(ctypes.c_double)), (n,))[:] = values
            return 0
        except BaseException as err:  # as above: the library ends the search with nothing written
            raised.append(err)
            return 1

    def on_descend(n, length, starts, caps, ends, values, used, _user):
        try:
            def view(pointer, ctype, shape):
                return np.ctypeslib.as_array(ctypes.cast(pointer, ctypes.POINTER(ctype)), shape)

            got = descend(view(starts, ctypes.c_double, (n, length)).copy(), view(caps, ctypes.c_int32, (n,)).copy())
            out_ends, out_values, out_used = (np.asarray(v) for v in got)
            if out_ends.shape != (n, length) or out_values.shape != (n,) or out_used.shape != (n,):
                raise ValueError(f"descend returned {out_ends.shape}, {out_values.shape}, {out_used.shape} for "
                                 f"{n} starts of {length} values")
            view(ends, ctypes.c_double, (n, length))[:] = out_ends
            view(values, ctypes.c_double, (n,))[:] = out_values
            view(used, ctypes.c_int32, (n,))[:] = out_used
            return 0
        except BaseException as err:  # as above
            raised.append(err)
            return 1

    # The callbacks stay referenced here until the call returns.
    # The progress callback is set without a progress of the caller's too: a signal stops the search.
    callbacks = (_PROGRESS(on_progress),
                 _EVALUATE(on_evaluate) if evaluate is not None else None,
                 _DESCEND(on_descend) if descend is not None else None)
    record.progress = callbacks[0]
    if callbacks[1] is not None:
        record.evaluate = callbacks[1]
    if callbacks[2] is not None:
        record.descend = callbacks[2]
    _declare()
    started = time.perf_counter()
    binding.call("ZELK_OPTIMISE_RUN", ctypes.byref(record), binding.array_pointer(tilt), binding.array_pointer(splay),
                  binding.array_pointer(gain), binding.array_pointer(delay), binding.array_pointer(objectives), ctypes.byref(evaluations),
                  ctypes.byref(status))
    seconds = time.perf_counter() - started
    del keep, callbacks
    if raised:
        raise raised[0]
    _raise_for(status.value, "optimisation")
    budget = max_evaluations or LIBRARY_BUDGET
    reason = ("budget used" if evaluations.value >= budget - MIN_DESCENT_EVALUATIONS
              else "no better design in 6 rounds of restarts" if status.value == DONE else "cancelled")
    chosen = np.concatenate([tilt, splay] + ([gain] if is_free(problem, "gain_range") else [])
                            + ([delay] if is_free(problem, "delay_range") else []))
    before_after = objective_terms(problem, np.stack([start_vector(problem), chosen]))
    terms = {stage: dict(zip(TERMS, map(float, row))) for stage, row in zip(("before", "after"), before_after)}
    new_arrays, at = [], 0
    for i, a in enumerate(design.arrays):
        boxes = []
        for k, b in enumerate(a.boxes):
            j = at + k
            changes = {"splay": float(splay[j])}
            if gain[j] != problem["gain_db"][j]:
                changes.update(_with_gain(b, _in_file_units(float(gain[j]))))
            if delay[j] != problem["delay"][j]:
                changes["delay_ms"] = _in_file_units(float(delay[j]) * 1000.0)
            boxes.append(dataclasses.replace(b, **changes))
        at += len(a.boxes)
        new_arrays.append(dataclasses.replace(a, boxes=boxes, tilt=float(tilt[i])))
    return Result(dataclasses.replace(design, arrays=new_arrays), dict(zip(OBJECTIVES, map(float, objectives))),
                  int(evaluations.value), status.value == STOPPED, terms, float(problem["level_reference"]), reason,
                  seconds, dict(problem, start=start_vector(problem), chosen=chosen))


def _with_gain(box, gain_db: float) -> dict:
    # A box given by its weight keeps the weight's sign (reversed polarity stays reversed).
    if box.weight is not None:
        return {"weight": math.copysign(float(binding.amplitude_of_db([gain_db])[0]), box.weight)
                if box.weight != 0 else 0.0}
    return {"gain_db": gain_db}


def _in_file_units(value: float) -> float:
    # A grid value lo + k step (dB, or ms from the engine's seconds) as the file states it: to
    # 1e-9 of its unit, without the binary noise of the sum or the conversion, so that the file
    # written reads back as the result's design.
    return round(value, 9)


def _model_arguments(design: Design, bands: Sequence[int], freqs: np.ndarray):
    """What the extended map's record for the chosen bands is built from (the engine's own
    `model_arguments`): per-band values (a box's sensitivity, the floor's reflection) taken for
    those bands only; None when the design uses the plain map."""
    model, arrays = acoustics.for_bands(design.model, design.arrays, bands)
    return dataclasses.replace(design, model=model, arrays=arrays).engine().model_arguments(freqs)


def _toml_value(value: float, old: Any):
    # Whole values as integers when the file wrote them so (or had none); a tilt on its 0.01
    # degree grid, a gain or delay on its grid, without the last bits of binary noise.
    if float(value).is_integer() and (isinstance(old, int) or old is None):
        return int(value)
    return round(float(value), 10)


def optimised_toml(text: str, before: Design, after: Design, moved: tuple | None = None) -> str:
    """The design file's text with the chosen values in place: only changed `tilt`, `splay`,
    `gain_db` and `delay_ms` values are written (a missing key is added to its table); every other
    byte stays, but for the files it names: moved = (the design's folder, the folder the text is
    written to) rewrites every relative polar file path so that it names the same file from there."""
    import tomlkit

    doc = tomlkit.parse(text)
    if moved is not None:
        relocate_files(doc, *moved)
    for i, (old, new) in enumerate(zip(before.arrays, after.arrays)):
        table = doc["array"][i]
        if new.tilt != old.tilt:
            table["tilt"] = _toml_value(new.tilt, table.get("tilt"))
        for k, (ob, nb) in enumerate(zip(old.boxes, new.boxes)):
            box = table["box"][k]
            for key in ("splay", "gain_db", "delay_ms"):
                if getattr(nb, key) != getattr(ob, key):
                    box[key] = _toml_value(getattr(nb, key), box.get(key))
    return tomlkit.dumps(doc)


def relocate_files(doc, source: pathlib.Path, target: pathlib.Path) -> None:
    """Rewrites the relative file paths of a parsed design (each array's polar file) from the
    folder `source` to the folder `target`: relative again where it can be, else absolute."""
    import os

    for table in doc.get("array", []):
        value = table.get("directivity")
        if value is None or str(value) in acoustics.DIRECTIVITIES or os.path.isabs(str(value)):
            continue
        where = os.path.abspath(os.path.join(source, str(value)))
        try:
            table["directivity"] = os.path.relpath(where, os.path.abspath(target))
        except ValueError:  # another drive: no relative path leads there
            table["directivity"] = where


def rigging(design: Design, arrays: Sequence[int]) -> list[dict]:
    """Per box of the given arrays: its splay, its aiming angle (degrees below horizontal), its gain
    (dB of its amplitude's magnitude) and delay (ms), and where
    its axis (from the face's centre, square to it) first meets an audience line at listening
    height: the line's name, the point and the distance from the face, or None where it meets none."""
    rows = []
    for i in arrays:
        array = design.arrays[i]
        ends = array.box_ends()
        for k, (box, aim) in enumerate(zip(array.boxes, array.aim_angles())):
            centre = (ends[k] + ends[k + 1]) / 2
            direction = np.array([math.cos(math.radians(aim)), -math.sin(math.radians(aim))])
            hit = _first_hit(centre, direction, design.audience)
            rows.append({"array": array.name, "box": k + 1, "splay": box.splay, "aim": float(aim),
                         "gain": box_gain_db(box), "delay": float(box.delay_ms),
                         "line": hit[0] if hit else None, "x": hit[1][0] if hit else None,
                         "y": hit[1][1] if hit else None, "distance": hit[2] if hit else None})
    return rows


def _first_hit(origin: np.ndarray, direction: np.ndarray, lines) -> tuple[str, np.ndarray, float] | None:
    # origin + t direction = a + u (b - a), t > 0 and 0 <= u <= 1, for every segment; the least t.
    best = None
    for line in lines:
        pts = np.asarray(line.points, dtype=np.float64) + [0.0, line.height]
        for a, b in zip(pts[:-1], pts[1:]):
            m = np.array([[direction[0], a[0] - b[0]], [direction[1], a[1] - b[1]]])
            if abs(np.linalg.det(m)) < 1e-12:
                continue  # the axis runs along the segment
            t, u = np.linalg.solve(m, a - origin)
            if t > 0 and -1e-12 <= u <= 1 + 1e-12 and (best is None or t < best[2]):
                best = (line.name, origin + t * direction, float(t))
    return best


#: The columns coverage.csv gains in `zelk optimise`: the objective's terms per line ("objective"
#: rows; empty on the bands' rows).
TERM_COLUMNS = ("homogeneity_db", "level_loss_db", "tonal_db", "spill", "objective")


def line_terms(problem: dict, lines) -> list[tuple[str, str, np.ndarray]]:
    """(stage, line, terms) of the file as given ("before") and the result ("after") for each
    audience line and then each plane alone (the others' weight 0; the same level reference) and
    for all of them: the figures behind each term of the objective, from the library. lines: the
    design's audience lines, then its planes, in the order of the problem's line_weight; a plane
    with no sample inside the venue has no terms of its own."""
    vectors = np.stack([problem["start"], problem["chosen"]])
    weights = np.asarray(problem["line_weight"])
    sampled = set(np.asarray(problem["sample_line"]).tolist()) | set(np.asarray(problem["plane_line"]).tolist())
    out = []
    for k, line in [(k, line.name) for k, line in enumerate(lines)] + [(None, "all")]:
        if k is not None and (not weights[k] > 0 or k + 1 not in sampled):
            continue
        own = dict(problem, line_weight=weights if k is None else np.where(np.arange(len(weights)) == k, weights, 0.0))
        for stage, row in zip(("before", "after"), objective_terms(own, vectors)):
            out.append((stage, line, row))
    return out


def coverage_with_terms(csv: tuple[list[str], list[list]], term_rows) -> tuple[list[str], list[list]]:
    """coverage.csv's columns with TERM_COLUMNS after them, and a row per stage and line (band
    "objective") with the line's mean level and its terms."""
    header, columns = csv
    n = len(columns[0]) if columns else 0
    index = {name: TERMS.index(name) for name in ("homogeneity_db", "level_loss_db", "tonal_db", "spill", "objective")}
    columns = [list(c) for c in columns] + [[math.nan] * n for _ in TERM_COLUMNS]
    for stage, line, terms in term_rows:
        row = {"stage": stage, "line": line, "band": "objective", "mean_db": float(terms[TERMS.index("mean_db")])}
        row.update({name: float(terms[index[name]]) for name in TERM_COLUMNS})
        for c, name in enumerate(list(header) + list(TERM_COLUMNS)):
            columns[c].append(row.get(name, math.nan))
    return list(header) + list(TERM_COLUMNS), columns


def summary_record(result: Result, config: Settings, rows: list[dict], design: Design) -> dict:
    """What optimise.json holds: the objective's terms before (the file as given) and after, the
    reference of the level term, the settings of the terms, the evaluations, the time and why
    the search ended, the baselines' objectives, and where each optimised array's bottom box is."""
    def finite(v):
        return None if v is None or not math.isfinite(v) else v

    bottoms = {}
    for i in config.arrays:
        array = design.arrays[i]
        ends = array.box_ends()
        bottoms[array.name] = float(ends[-1][1])
    return {
        "terms": {stage: {k: finite(v) for k, v in t.items()} for stage, t in result.terms.items()},
        "level_reference_db": finite(result.reference_db),
        "max_level_loss_db": config.max_level_loss_db,
        "tonal_weight": config.tonal_weight,
        "avoid_margin_db": config.avoid_margin_db,
        "monotone": config.monotone,
        "objectives": {k: finite(v) for k, v in result.objectives.items()},
        "evaluations": result.evaluations,
        "seconds": round(result.seconds, 3),
        "stop_reason": result.reason,
        "bottom_box_height": bottoms,
        "unit": design.unit,
    }


def summary_text(summary: dict) -> str:
    """The printed summary of optimise.json: each term before and after, the evaluations, the
    time and why the search ended."""
    before, after = summary["terms"]["before"], summary["terms"]["after"]
    labels = (("homogeneity_db", "homogeneity J, dB"), ("mean_db", "audience mean level, dB"),
              ("level_loss_db", "level loss vs reference, dB"), ("level_penalty", "level penalty"),
              ("tonal_db", "tonal spread, dB"), ("spill", "spill"), ("objective", "objective"))

    def cell(v):
        return "       -" if v is None else f"{v:8.3f}"

    lines = [f"{'term':<30} {'before':>8} {'after':>8}"]
    lines += [f"{label:<30} {cell(before[k])} {cell(after[k])}" for k, label in labels]
    lines.append(f"reference {cell(summary['level_reference_db']).strip()} dB (loss allowed "
                 f"{summary['max_level_loss_db']:g} dB), tonal weight {summary['tonal_weight']:g}")
    lines.append(f"{summary['evaluations']} designs evaluated in {summary['seconds']:.1f} s; "
                 f"stopped: {summary['stop_reason']}")
    return "\n".join(lines)


def rigging_table(rows: list[dict], design: Design) -> str:
    """The rigging printed: per box its splay, aim, gain, delay and where its axis meets an
    audience line; then each array's bottom box height."""
    unit = design.unit
    lines = [f"{'array':<12} {'box':>3} {'splay':>6} {'aim':>7} {'gain dB':>7} {'delay ms':>8}  axis meets"]
    for r in rows:
        meets = "nothing" if r["line"] is None else \
            f"{r['line']} at ({r['x']:.2f}, {r['y']:.2f}) {unit}, {r['distance']:.2f} {unit} away"
        lines.append(f"{r['array']:<12} {r['box']:>3} {r['splay']:>6g} {r['aim']:>7.2f} {r['gain']:>7.2f} "
                     f"{r['delay']:>8.3f}  {meets}")
    for name in dict.fromkeys(r["array"] for r in rows):
        array = next(a for a in design.arrays if a.name == name)
        lines.append(f"{name}: bottom of the last box at height {float(array.box_ends()[-1][1]):.2f} {unit}")
    return "\n".join(lines)


def rigging_columns(rows: list[dict], unit: str) -> tuple[list[str], list[list]]:
    """(header, columns) of rigging.csv: array, box, splay_deg, aim_deg, gain_db, delay_ms,
    meets_line, meets_x, meets_y, distance (the last four empty where the axis meets no line)."""
    nan = float("nan")
    header = ["array", "box", "splay_deg", "aim_deg", "gain_db", "delay_ms", "meets_line", f"meets_x_{unit}",
              f"meets_y_{unit}", f"distance_{unit}"]
    columns = [[r["array"] for r in rows], [r["box"] for r in rows]]
    columns += [[float(r[k]) for r in rows] for k in ("splay", "aim", "gain", "delay")]
    columns += [[r["line"] or "" for r in rows]]
    columns += [[nan if r[k] is None else float(r[k]) for r in rows] for k in ("x", "y", "distance")]
    return header, columns


# --- the command-line tool's `optimise` ---------------------------------------------------


