"""SPL maps on a Dask cluster: the receivers split into tasks computed by worker processes.

    from dask.distributed import Client
    client = Client("tcp://10.0.0.5:8786")                  # or zelk.distributed.local_cluster(4)
    levels = engine.spl_map(grid, bands, client=client)     # the same levels as engine.spl_map(grid, bands)

Every worker process loads the engine once (a worker plugin loads the library when the worker
starts; the binding keeps it for the life of the process) and computes its tasks with the threads
it was started with. A task is a slice of the receivers: the worker stores the engine's arrays into
its library's registers and calls X_CONTOUR_SPL on the slice. Each receiver's levels depend only on
the arrays, the frequencies and that receiver (the library adds every cell's terms in the same order
whatever the receivers beside it or the threads), so the gathered map is bit for bit the in-process
map, whatever the number of workers, threads or tasks. The library build must be the same on every
machine (docs/distributed.md); a worker whose library differs from the client's is reported.

How the map is split (`task_bounds`): one probe task times a few receivers on a worker with one
library thread, which gives the cost of a receiver. Tasks are then sized to take `TARGET_TASK_S` on
one worker (long enough that the scheduler's cost per task, measured at about 5 ms, is near 2 %),
but no larger than the map divided into `TASKS_PER_WORKER` tasks per worker (so that the last wave
of tasks leaves no worker idle for long), and never below `MIN_TASK_S` of work. Blank receivers cost
nothing, so the bounds follow the count of computed receivers, not of all receivers.
bench/bench_distributed.py measures the cost per task and the scaling.

A map too large for the client's memory goes task by task into an on-disk array (`OnDiskLevels`, a
NumPy .npy file in band-major order, so that one band is one contiguous block and a plot of one band
reads only that block).

The optimiser (`optimise`, `ClusterEvaluation`): the search runs on the client, in the library,
and each batch of designs it tries is cut into tasks for the workers (`batch_bounds`), which
evaluate them with the library; the problem goes to every worker once (`ProblemPlugin`), so a
task carries only its designs. The same search, so the same design, as in-process.
"""

from __future__ import annotations

import contextlib
import copy
import dataclasses
import hashlib
import logging
import math
import os
import pathlib
import re
import shutil
import socket
import sys
import tempfile
import time
import uuid
import warnings

import numpy as np

from . import binding
from .bands import Bands
from .binding import ZelkError, ZelkWarning

#: Wall time of one task on one worker, s. The scheduler adds about 5 ms per task (measured with
#: bench/bench_distributed.py), so 0.25 s keeps the scheduling cost near 2 % of the work.
TARGET_TASK_S = 0.25
#: The shortest task worth sending, s of work: below it the scheduling cost exceeds some 10 %.
MIN_TASK_S = 0.04
#: A map is cut into at least this many tasks per worker when its size allows, so that a worker
#: finishing early finds work and the last tasks end close together.
TASKS_PER_WORKER = 4
#: Receivers timed by the probe task (one batch of the library's eight-receiver kernel, twice).
PROBE_RECEIVERS = 16
#: Seconds to wait for the scheduler to answer.
CONNECT_TIMEOUT_S = 10.0
#: Seconds a run waits for a worker: for a first one before it starts, and for a new one when every
#: worker is gone during it (then the run ends, naming what was not done).
WORKER_WAIT_S = 30.0
#: How often, s, a run whose tasks are not coming back asks the scheduler whether it has a worker
#: (one round trip; at most a quarter of the wait, so that the wait is kept within a quarter).
WORKER_CHECK_S = 0.5

_PLUGIN_NAME = "zelk-engine"
_ADDRESS = re.compile(r"^tcp://[^\s/:]+:[0-9]{1,5}$")


class ClusterError(ZelkError):
    """The cluster cannot do the work: no scheduler at the address, no worker, a worker without
    the engine, a task lost with every worker that ran it."""


class SchedulerUnreachable(ClusterError):
    """No scheduler answered at the address given."""


class ClusterWarning(UserWarning):
    """Something about the cluster the user should know, that does not stop the work."""


# --- on the workers -------------------------------------------------------------------------

def _load_engine() -> dict:
    """Loads the library in this process (once: the binding keeps it) and describes it."""
    try:
        path = binding.library_path()
    except (ZelkError, OSError) as err:
        raise ZelkError(str(err)) from None
    return {"path": str(path), "sha256": _file_digest(path), "pid": os.getpid()}


def _file_digest(path: os.PathLike) -> str:
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


class EnginePlugin:
    """Worker plugin: loads the engine when a worker starts (also a worker that joins later).

    A failure is not raised here: `check_workers` and every task try again and say which worker
    failed and why (the scheduler would report only the first failure, without the worker).
    """

    name = _PLUGIN_NAME

    def setup(self, worker):
        try:
            _load_engine()
        except ZelkError:
            pass

    def teardown(self, worker):
        pass


def _worker_status(dask_worker=None) -> dict:
    """Run on each worker by `check_workers`: the engine's file and digest, or why it is missing."""
    name = getattr(dask_worker, "name", None)
    try:
        info = _load_engine()
    except ZelkError as err:
        return {"error": str(err), "name": name}
    info.update(name=name, threads=dask_worker.state.nthreads if dask_worker is not None else 1)
    return info


def _worker_label() -> str:
    from distributed import get_worker

    worker = get_worker()
    return f"{worker.address} ({worker.name})" if worker.name not in (None, "") else worker.address


def _engine_here() -> None:
    """Raises, naming this worker, when its process cannot load the engine."""
    try:
        binding.library()
    except (ZelkError, OSError) as err:
        raise ZelkError(f"worker {_worker_label()} cannot load the engine: {err}") from None


def _worker_threads(threads: int | None) -> int:
    if threads is not None:
        return threads
    from distributed import get_worker
    return get_worker().state.nthreads


def _in_library(fn, *args):
    """fn(*args) holding the library for this task alone (its state is process-wide, and the tasks
    of one worker take turns), with the library's messages kept as (text, caption) for the client."""
    with binding.lock, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ZelkWarning)
        value = fn(*args)
    return value, [(w.message.text, w.message.caption) for w in caught if isinstance(w.message, ZelkWarning)]


def _compute(engine, freqs: np.ndarray, xy: np.ndarray, threads: int | None):
    """One task: the (n, B) levels of receivers `xy` and the library's messages as (text, caption)."""
    _engine_here()
    local = copy.copy(engine)  # everything of the engine (unit, speed, arrays, model), this thread count
    local.threads = _worker_threads(threads)
    return _in_library(local.compute, xy, freqs)


def _probe(engine, freqs: np.ndarray, xy: np.ndarray) -> float:
    """Seconds one library thread takes per receiver of `xy` (the faster of two timed calls)."""
    _compute(engine, freqs, xy[:8], 1)  # first call: pages the library's code and tables in
    best = math.inf
    for _ in range(2):
        start = time.perf_counter()
        _compute(engine, freqs, xy, 1)
        best = min(best, time.perf_counter() - start)
    return best / max(xy.shape[0], 1)


# --- on the client --------------------------------------------------------------------------

@dataclasses.dataclass
class WorkerReport:
    """What `check_workers` found: per worker address, its thread count; notes worth showing."""
    threads: dict[str, int]
    notes: list[str]


def _worker_wait(wait_s: float | None) -> float:
    # Read when called, not when defined: the module's constant is the default of every run.
    wait_s = WORKER_WAIT_S if wait_s is None else float(wait_s)
    if not wait_s >= 0:  # NaN too; math.inf waits for ever
        raise ValueError(f"a wait for a worker is 0 s or more, got {wait_s!r}")
    return wait_s


def check_workers(client, wait_s: float | None = None) -> WorkerReport:
    """Makes sure every worker has the engine loaded; registers the plugin for later workers.

    Raises ClusterError when no worker joins within `wait_s` (default `WORKER_WAIT_S`) or when a
    worker cannot load the engine (naming each such worker and the reason). A worker whose library
    file differs from the client's (by its SHA-256) is named in the notes: its levels may differ in
    the last bits.
    """
    wait_s = _worker_wait(wait_s)
    try:
        client.wait_for_workers(1, timeout=wait_s)
    except (TimeoutError, OSError):
        raise ClusterError(f"the scheduler at {client.scheduler.address} has no worker "
                           f"(waited {wait_s:g} s)") from None
    client.register_worker_plugin(EnginePlugin(), name=_PLUGIN_NAME)
    status = client.run(_worker_status, on_error="return")
    failed = []
    for address, info in sorted(status.items()):
        if isinstance(info, BaseException):
            failed.append(f"worker {address}: {info}")
        elif "error" in info:
            label = f"{address} ({info['name']})" if info.get("name") not in (None, "") else address
            failed.append(f"worker {label} cannot load the engine: {info['error']}")
    if failed:
        raise ClusterError("; ".join(failed))
    notes = []
    try:
        mine = _file_digest(binding.library_path())
    except (ZelkError, OSError):
        mine = None
    if mine is not None:
        for address, info in sorted(status.items()):
            if info["sha256"] != mine:
                notes.append(f"worker {address} runs another build of the library ({info['path']}, sha256 "
                             f"{info['sha256'][:12]} against the client's {mine[:12]}): its levels may "
                             "differ in the last bits")
    return WorkerReport({a: int(i["threads"]) for a, i in status.items()}, notes)


#: The statuses of a future whose result or error is known on the client.
_OVER = ("finished", "error", "cancelled")


def _cancel(client, futures: list) -> None:
    """Cancels the futures not yet over, in one request: the scheduler waits up to 1 s on each key
    it no longer holds (a result taken and released), all of one request side by side."""
    left = [f for f in futures if f.status not in _OVER]
    if left:
        client.cancel(left)


def _finishing(client, futures: list, undone, wait_s: float, *, all_at_once: bool = False,
               poll_s: float | None = None):
    """Yields the results of a run's futures as they come in: lists of (future, ok, value), value
    the future's result when ok, else the future has erred or was cancelled (its `result()`
    raises at once). The finished futures of one list are fetched together (one round trip to
    each worker); with `all_at_once` the list holds every future, once all have finished. An empty
    list every `poll_s` s while nothing comes in.

    The scheduler gives the tasks of a worker that dies to the others, and waits for a new worker
    when none is left, without a limit; so does a result still to be fetched from a worker that
    died. So while nothing comes in, the scheduler is asked for its workers every `WORKER_CHECK_S`
    s: when it has had none for `wait_s` s in a row, the futures are cancelled and ClusterError
    names the scheduler and `undone(left, total)`, what was not done. A worker that joins within
    the wait lets the run go on.
    """
    from concurrent.futures import CancelledError

    from distributed import wait

    check_s = max(min(WORKER_CHECK_S, wait_s / 4), 0.01)  # s; not a busy loop for a wait of 0
    poll_s = check_s if poll_s is None else min(poll_s, check_s)
    fetch_s = check_s  # s; doubled after each fetch that did not end in time while workers are there
    pending = list(futures)
    checked = time.monotonic()
    alone_since = None  # when the scheduler was first seen without a worker
    while pending:
        try:
            with client.as_current():  # the client of the futures (the tool's is not the default)
                wait(pending, timeout=poll_s, return_when="ALL_COMPLETED" if all_at_once else "FIRST_COMPLETED")
        except (TimeoutError, CancelledError):  # the time is up, or a future was cancelled: the statuses tell
            pass
        # ("lost": a result gone with its worker, to be computed again, is not done.)
        done = [f for f in pending if f.status in _OVER]
        if all_at_once and len(done) < len(pending):
            done = []
        came = []
        if done:
            finished = [f for f in done if f.status == "finished"]
            try:
                # Client.gather with a time limit (which it lacks): a result whose worker died is
                # computed again, and waited for here with the tasks still to do.
                values = client.sync(client._gather, finished, callback_timeout=fetch_s) if finished else []
                came = [(f, True, v) for f, v in zip(finished, values)]
                came += [(f, False, None) for f in done if f.status != "finished"]
                fetch_s = check_s
            except TimeoutError:
                came = []
            except Exception:  # noqa: BLE001 - one erred meanwhile: it comes with the next round
                came = []
        if came:
            taken = {id(f) for f, _, _ in came}
            pending = [f for f in pending if id(f) not in taken]
            alone_since = None
            checked = time.monotonic()
        elif time.monotonic() - checked >= check_s:
            now = checked = time.monotonic()
            if client.nthreads():
                alone_since = None
                if done:
                    fetch_s *= 2  # a slow fetch, not a lost one
            elif alone_since is None:
                alone_since = now
            elif now - alone_since >= wait_s:
                left = len(pending)
                _cancel(client, futures)
                raise ClusterError(f"the scheduler at {client.scheduler.address} has had no worker for "
                                   f"{wait_s:g} s: {undone(left, len(futures))}")
        yield came


def task_bounds(computed: np.ndarray, seconds_per_receiver: float, worker_threads: list[int]) -> list[int]:
    """Where the tasks begin and end: [0, b1, ..., N] over the receivers.

    computed              (N,) True where a receiver is computed (blank receivers cost nothing)
    seconds_per_receiver  one library thread's time for one computed receiver
    worker_threads        the library threads of each worker
    A worker with T threads computes a receiver in seconds_per_receiver / T. A task holds the
    computed receivers of `TARGET_TASK_S` on the slowest worker, no more than the map's share of
    `TASKS_PER_WORKER` tasks per worker, no fewer than `MIN_TASK_S` of work, rounded up to whole
    batches of eight receivers (the library's kernel computes eight at a time).
    """
    n = int(computed.size)
    count = np.cumsum(computed, dtype=np.int64)
    total = int(count[-1]) if n else 0
    if total == 0:
        return [0, n] if n else [0]
    per_recv = max(seconds_per_receiver, 1e-12) / max(min(worker_threads), 1)
    size = min(TARGET_TASK_S / per_recv, total / (TASKS_PER_WORKER * len(worker_threads)))
    size = max(size, MIN_TASK_S / per_recv, 8.0)
    size = int(math.ceil(size / 8.0)) * 8
    # Cut after every `size` computed receivers; trailing blank receivers join the last task.
    targets = np.arange(size, total, size)
    cuts = np.searchsorted(count, targets, side="left") + 1
    return [0, *(int(c) for c in cuts), n]


def task_count(bounds: list[int]) -> int:
    return max(len(bounds) - 1, 0)


class OnDiskLevels:
    """Levels of a map kept in a .npy file, band-major: the file holds (B, *shape) float64.

    `levels` is a view in the in-memory result's order (*shape, B) without reading the file;
    `levels[..., j]` reads band j only. `path` is the file; `finish()` moves it from its temporary
    name into place once every task is in, `discard()` removes it.
    """

    def __init__(self, path: os.PathLike, shape: tuple[int, ...], n_bands: int):
        self.path = pathlib.Path(path)
        self.partial = self.path.with_name(f".{self.path.name}.partial")
        self.file = np.lib.format.open_memmap(self.partial, mode="w+", dtype=np.float64,
                                              shape=(n_bands, *shape))
        self.file[...] = np.nan
        self.flat = self.file.reshape(n_bands, -1)       # (B, N) view of the same file
        self.levels = np.moveaxis(self.file, 0, -1)      # (*shape, B) view

    def write(self, start: int, stop: int, levels: np.ndarray) -> None:
        self.flat[:, start:stop] = levels.T

    def finish(self) -> np.ndarray:
        self.file.flush()
        os.replace(self.partial, self.path)
        return self.levels

    def discard(self) -> None:
        del self.file, self.flat, self.levels
        self.partial.unlink(missing_ok=True)


def _on_disk(levels: np.ndarray) -> bool:
    base = levels
    while base is not None:
        if isinstance(base, np.memmap):
            return True
        base = base.base
    return False


#: Bins of one pass of `_order_statistic`, and the most values it gathers in memory at once.
_SELECT_BINS = 4096
_SELECT_GATHER = 1 << 22


def _order_statistic(bands, k: int, lo: float, hi: float) -> float:
    """The k-th smallest (0-based) of the values that `bands()` yields block by block, all within
    [lo, hi]: histogram passes narrow the range to one bin until it holds few enough values to
    sort, so that memory stays bounded by one block and `_SELECT_GATHER` values."""
    below = 0  # values before the range
    while True:
        if lo == hi:
            return lo
        width = hi - lo

        def bins(v):
            return np.minimum(((v - lo) / width * _SELECT_BINS).astype(np.int64), _SELECT_BINS - 1)

        counts = np.zeros(_SELECT_BINS, np.int64)
        for v in bands():
            v = v[(v >= lo) & (v <= hi)]
            counts += np.bincount(bins(v), minlength=_SELECT_BINS)
        cum = np.cumsum(counts)
        b = int(np.searchsorted(cum, k - below, side="right"))
        start = below + (int(cum[b - 1]) if b else 0)
        if counts[b] <= _SELECT_GATHER:
            chosen = [v[bins(v) == b] for v in (w[(w >= lo) & (w <= hi)] for w in bands())]
            return float(np.sort(np.concatenate(chosen))[k - start])
        # The bin's values are the ones between its smallest and its largest (bins grow with v).
        new_lo, new_hi = math.inf, -math.inf
        for v in bands():
            v = v[(v >= lo) & (v <= hi)]
            v = v[bins(v) == b]
            if v.size:
                new_lo, new_hi = min(new_lo, float(v.min())), max(new_hi, float(v.max()))
        lo, hi, below = new_lo, new_hi, start


def level_percentile(levels: np.ndarray, q: float) -> float | None:
    """The q-th percentile (linear, as np.percentile) of the finite levels above the -600 floor;
    None when there is none. Levels kept on disk are read one band at a time (a few passes)."""
    if not _on_disk(levels):
        finite = levels[np.isfinite(levels) & (levels > -600)]
        return float(np.percentile(finite, q)) if finite.size else None

    def bands():
        for j in range(levels.shape[-1]):
            v = np.asarray(levels[..., j]).ravel()
            yield v[np.isfinite(v) & (v > -600)]

    n, lo, hi = 0, math.inf, -math.inf
    for v in bands():
        if v.size:
            n, lo, hi = n + v.size, min(lo, float(v.min())), max(hi, float(v.max()))
    if n == 0:
        return None
    # np.percentile's linear method: index (n - 1) q, and its two-sided interpolation.
    index = (n - 1) * (q / 100.0)
    below = math.floor(index)
    gamma = index - below
    a = _order_statistic(bands, below, lo, hi)
    b = _order_statistic(bands, min(below + 1, n - 1), lo, hi)
    diff = b - a
    return b - diff * (1 - gamma) if gamma >= 0.5 else a + diff * gamma


def levels_on_disk(size, max_memory_mib: int) -> bool:
    """Whether the tool writes a grid's levels to disk: when the run would pass the memory limit
    with them in memory (`size`, the design's MapSize) and stays within it with them on disk."""
    limit = max_memory_mib * 2 ** 20
    return size.bytes > limit and size.bytes_on_disk <= limit


def on_disk_note(size, max_memory_mib: int) -> str:
    """The line that tells which path the run takes when its levels go to disk."""
    return (f"zelk: the map needs about {math.ceil(size.bytes / 2 ** 20)} MiB with its levels in memory, "
            f"more than --max-memory {max_memory_mib} MiB: the levels are written task by task to "
            "grid_levels.npy (bands, rows, columns), the pictures read one band at a time, and grid.csv "
            "is not written")


def spl_map(engine, receivers, bands: Bands | np.ndarray, client, *, store: os.PathLike | None = None,
            progress: bool | None = None, task_bounds_override: list[int] | None = None,
            worker_wait_s: float | None = None):
    """The engine's SPL map computed by the cluster of `client` (a dask.distributed.Client).

    Same arguments and result as `Engine.spl_map`; `store` names a .npy file to write the levels
    into task by task instead of memory (the result is then a read-only view of that file, see
    `OnDiskLevels`). `task_bounds_override` fixes the receiver slices [0, b1, ..., N] (tests).
    The library's messages from the workers are issued once each as `ZelkWarning`s.
    `worker_wait_s` (default `WORKER_WAIT_S`): how long the map waits for a worker, before it
    starts and whenever every worker is gone (then ClusterError says how many tasks were not done).
    """
    from .engine import map_progress

    freqs = _frequencies(bands)
    xy, shape = engine.receiver_positions(receivers)
    n, n_bands = xy.shape[0], freqs.shape[0]
    wait_s = _worker_wait(worker_wait_s)
    report = check_workers(client, wait_s)
    for note in report.notes:
        warnings.warn(ClusterWarning(note), stacklevel=2)
    computed = _computed(xy)

    disk = OnDiskLevels(store, shape, n_bands) if store is not None else None
    out = None if disk is not None else np.full((n, n_bands), np.nan)
    futures = []
    try:
        with map_progress(progress, n) as bar:
            scene = task_scene(engine, freqs)
            if task_bounds_override is not None:
                bounds = list(task_bounds_override)
            else:
                seconds = _receiver_cost(client, scene, xy, computed, wait_s)
                bounds = task_bounds(computed, seconds, list(report.threads.values()))
            tag = uuid.uuid4().hex[:12]
            spans = {}
            for i in range(task_count(bounds)):
                a, b = bounds[i], bounds[i + 1]
                if not computed[a:b].any():
                    continue  # blank receivers only: their cells stay NaN, as in-process
                future = client.submit(_task, scene, xy[a:b], key=f"zelk-spl-{tag}-{i}", pure=False)
                spans[future.key] = (a, b)
                futures.append(future)
            bar.update(n - sum(b - a for a, b in spans.values()))  # the blank slices not sent
            messages = {}
            undone = lambda left, total: f"{left} of {total} tasks of the map were not done"
            for future, ok, value in (c for came in _finishing(client, futures, undone, wait_s) for c in came):
                a, b = spans[future.key]
                try:
                    levels, notes = value if ok else future.result()
                except ZelkError:
                    raise
                except Exception as err:  # a task lost with every worker that ran it, and the like
                    raise ClusterError(f"receivers {a + 1} to {b} could not be computed: "
                                       f"{type(err).__name__}: {err}") from None
                for note in notes:
                    messages.setdefault(note, None)
                if disk is not None:
                    disk.write(a, b, levels)
                else:
                    out[a:b] = levels
                future.release()
                bar.update(b - a)
    except BaseException:
        _cancel(client, futures)
        if disk is not None:
            disk.discard()
        raise
    for text, caption in messages:
        warnings.warn(ZelkWarning(text, caption), stacklevel=2)
    if disk is not None:
        return disk.finish()
    return out.reshape(*shape, n_bands)


def _frequencies(bands: Bands | np.ndarray) -> np.ndarray:
    from .engine import band_table

    return band_table(bands)


def _computed(xy: np.ndarray) -> np.ndarray:
    """(N,) True where the library computes the receiver: x neither below the blank limit nor NaN."""
    return ~(xy[:, 0] < binding.BLANK_LIMIT) & ~np.isnan(xy[:, 0])


def _receiver_cost(client, scene, xy: np.ndarray, computed: np.ndarray, wait_s: float) -> float:
    """One library thread's seconds per computed receiver, timed on a worker by the probe task."""
    probe_xy = xy[computed][:PROBE_RECEIVERS]
    if not probe_xy.size:
        return 0.0
    future = client.submit(_probe_task, scene, probe_xy, pure=False)
    for came in _finishing(client, [future], lambda left, total: "the map's probe task was not done", wait_s):
        for _, ok, value in came:
            return value if ok else future.result()


def plan(engine, receivers, bands: Bands | np.ndarray, client,
         worker_wait_s: float | None = None) -> tuple[list[int], float]:
    """How `spl_map` would split this map on this cluster: the task bounds [0, b1, ..., N] and
    the measured seconds per computed receiver of one library thread."""
    freqs = _frequencies(bands)
    xy, _ = engine.receiver_positions(receivers)
    wait_s = _worker_wait(worker_wait_s)
    report = check_workers(client, wait_s)
    computed = _computed(xy)
    scene = task_scene(engine, freqs)
    seconds = _receiver_cost(client, scene, xy, computed, wait_s)
    return task_bounds(computed, seconds, list(report.threads.values())), seconds


def task_scene(engine, freqs: np.ndarray):
    """What every task needs (the engine and the frequencies), to go with each task.

    Inside each task rather than shared through the cluster: a task then depends on no other
    worker, so a worker that dies never leaves tasks waiting for a copy it held. The scene is a
    few kilobytes (356 bytes per box), against some 0.25 s of work per task.
    """
    return engine_for_workers(engine), freqs


def engine_for_workers(engine):
    """What the workers need of an engine: all of it (unit, speed, arrays, model) but its thread
    count, which is each worker's own."""
    scene = copy.copy(engine)
    scene.arrays = list(engine.arrays)
    scene.threads = None
    return scene


def _task(scene, xy):
    engine, freqs = scene
    return _compute(engine, freqs, xy, None)


def _probe_task(scene, xy):
    engine, freqs = scene
    return _probe(engine, freqs, xy)


# --- one long computation on a worker -------------------------------------------------------

def _remote_call(fn, args: tuple, kwargs: dict, topic: str | None):
    """On a worker: fn(*args, threads=the worker's threads, progress=..., **kwargs), each
    progress(*values) logged as an event of `topic` on the scheduler for the client."""
    from distributed import get_worker

    _engine_here()
    worker = get_worker()
    publish = None
    if topic is not None:
        def publish(*values):
            worker.log_event(topic, list(values))
            return False

    return fn(*args, threads=worker.state.nthreads, progress=publish, **kwargs)


def call_on_worker(client, fn, *args, progress=None, worker_wait_s: float | None = None, **kwargs):
    """fn(*args, threads=T, progress=P, **kwargs) run on one worker of the cluster, with the T
    threads it was started with; its result. A function whose result does not depend on its
    thread count (the optimiser's) gives the in-process result.

    progress(*values) is called on the client with what the worker's calls of P report, looked
    up every 0.1 s (a progress bar, not a log); a worker that dies is replaced and the call runs
    again from the start; when every worker is gone for `worker_wait_s` (default `WORKER_WAIT_S`),
    ClusterError.
    """
    from concurrent.futures import CancelledError

    from distributed.scheduler import KilledWorker

    wait_s = _worker_wait(worker_wait_s)
    check_workers(client, wait_s)
    # The worker's reports go to the scheduler's event log of a topic of this call's own, which the
    # client reads. (Not Dask's publish-subscribe: with Debian's Dask the end of a subscription can
    # drop the client's connection to the scheduler, and with it every task the client waits for.)
    topic = f"zelk-progress-{uuid.uuid4().hex[:12]}" if progress is not None else None
    reported = 0

    def report():
        nonlocal reported
        events = client.get_events(topic)
        for _, values in list(events)[reported:]:
            progress(*values)
        reported = len(events)

    future = client.submit(_remote_call, fn, args, kwargs, topic, pure=False)
    undone = lambda left, total: f"the call of {getattr(fn, '__qualname__', fn)} was not done"
    try:
        outcome = []
        for came in _finishing(client, [future], undone, wait_s, poll_s=0.1):
            outcome += came
            if topic is not None:
                report()
        if topic is not None:
            report()  # what came in since: the worker reports before its task ends
        try:
            (_, ok, value), = outcome
            return value if ok else future.result()
        except (KilledWorker, CancelledError) as err:  # the cluster's fault; fn's own errors pass
            raise ClusterError(f"the call on the cluster was lost: {type(err).__name__}: {err}") from None
    finally:
        future.cancel()


# --- the optimiser's evaluations on the cluster ---------------------------------------------
#
# The search itself runs on the client, in the library (ZELK_OPTIMISE_RUN), and hands each batch
# of candidate designs to `ClusterEvaluation`, which cuts it into tasks of whole designs for the
# workers (ZELK_EVALUATE_DESIGNS) and gives back their objectives in the batch's order. A design's
# objective depends on that design alone (the library sums every design's cells alone, in register
# and point order), so the search takes the same steps and ends at the same design as in-process.

#: The least work of one evaluation task, s on its worker: about what a task costs the cluster
#: (4 to 6 ms, bench/bench_distributed.py), below which a design sent to one more worker costs
#: more than it saves. (A batch's tasks run side by side and come back in one gathering, so a
#: task of a batch costs much less than its own round trip of some 8 ms.)
OPT_MIN_TASK_S = 0.005

#: On a worker: digest -> the optimisation problem it was given, and the names of the plugins
#: that gave it (two searches of the same problem may share a cluster; each takes back its own).
_PROBLEMS: dict[str, dict] = {}
_GIVERS: dict[str, set[str]] = {}


def problem_digest(problem: dict) -> str:
    """SHA-256 of an optimisation problem (a dict of NumPy arrays and scalars): its keys, and each
    value's type, dtype, shape and bytes, so that two problems share a digest only when equal."""
    digest = hashlib.sha256()
    for key in sorted(problem):
        value = problem[key]
        digest.update(repr(key).encode())
        if isinstance(value, np.ndarray):
            digest.update(f"{value.dtype.str}{value.shape}".encode())
            digest.update(np.ascontiguousarray(value).tobytes())
        else:
            digest.update(f"{type(value).__name__}:{value!r}".encode())
        digest.update(b"\0")
    return digest.hexdigest()


class ProblemPlugin:
    """Worker plugin: gives the optimisation problem to every worker, also to one that joins
    during the search, kept under its digest until the search ends (the plugin's removal; the
    problem goes when the last search that gave it ends). Each task then carries only its designs."""

    def __init__(self, name: str, digest: str, problem: dict):
        self.name = name
        self.digest = digest
        self.problem = problem

    def setup(self, worker):
        _PROBLEMS[self.digest] = self.problem
        _GIVERS.setdefault(self.digest, set()).add(self.name)

    def teardown(self, worker):
        givers = _GIVERS.get(self.digest, set())
        givers.discard(self.name)
        if not givers:
            _PROBLEMS.pop(self.digest, None)
            _GIVERS.pop(self.digest, None)


def _evaluate(problem: dict, designs: np.ndarray, threads: int) -> tuple[np.ndarray, float]:
    """The objectives of `designs` with the library's `threads`, and the seconds it took. (The
    library's record is rebuilt from the problem for each task: some 0.05 ms, against tasks of
    5 ms or more.)"""
    from . import optimise as optimiser

    start = time.perf_counter()
    objectives = optimiser.evaluate_designs(dict(problem, threads=threads), designs)
    return objectives, time.perf_counter() - start


def _evaluate_task(digest: str, designs: np.ndarray):
    """One task: (objectives, seconds, library threads, messages) of `designs` of the problem
    under `digest`."""
    _engine_here()
    problem = _PROBLEMS.get(digest)
    if problem is None:
        raise ClusterError(f"worker {_worker_label()} was not given the optimisation problem {digest[:12]}")
    threads = _worker_threads(None)
    (objectives, seconds), messages = _in_library(_evaluate, problem, designs, threads)
    return objectives, seconds, threads, messages


def batch_bounds(n: int, seconds_per_design: float | None, worker_threads: list[int]) -> list[int]:
    """Where the tasks of a batch of n designs begin and end: [0, b1, ..., n].

    seconds_per_design  one library thread's time for one design, or None before any is measured
    worker_threads      the library threads of each worker
    The batch is one step of the search, which waits for all of it: every worker busy, and all
    done together. So a task holds the batch's share of the slowest worker (a worker of more
    threads takes as many more tasks), but no more than `TARGET_TASK_S` of work on the slowest
    worker (a larger batch is cut finer, so that a lost worker costs little and the workers share
    it evenly), no less than `OPT_MIN_TASK_S`, and whole designs (rounded up), at least one.
    Before the cost is known, the share alone. The tasks differ in size by one design at most.
    """
    if n <= 0:
        return [0]
    slowest = max(min(worker_threads, default=1), 1)
    # Dask gives a worker of T threads up to T tasks at once, which take turns in the library with
    # all T threads: in tasks sized for the slowest worker, each worker's share follows its threads.
    size = n / max(sum(worker_threads) / slowest, 1.0)
    if seconds_per_design is not None:
        per_design = max(seconds_per_design, 1e-12) / slowest
        size = max(min(size, TARGET_TASK_S / per_design), OPT_MIN_TASK_S / per_design)
    tasks = math.ceil(n / math.ceil(max(size, 1.0)))
    return [n * i // tasks for i in range(tasks + 1)]


class ClusterEvaluation:
    """The `evaluate` of `zelk.optimise.optimise` on the cluster of `client`: each batch of designs
    (an (n, L) array, laid out as for ZELK_EVALUATE_DESIGNS) cut into tasks by `batch_bounds`,
    its objectives gathered in the batch's order.

    problem   the problem as `zelk.optimise.problem_arrays` gives it, the same as the search's
    Given to the workers once (`ProblemPlugin`); `close()` (or the end of a `with`) takes it back.
    The cost of a design is measured by the tasks themselves (each times its own designs), so the
    tasks follow it as the search goes. `designs`, `tasks` and `batches` count what was sent.
    Raises ClusterError when a task is lost with every worker that ran it, and when every worker
    is gone for `worker_wait_s` (default `WORKER_WAIT_S`) during a batch.
    """

    def __init__(self, client, problem: dict, worker_wait_s: float | None = None):
        self.client = client
        self.worker_wait_s = _worker_wait(worker_wait_s)
        report = check_workers(client, self.worker_wait_s)
        for note in report.notes:
            warnings.warn(ClusterWarning(note), stacklevel=2)
        self._threads = list(report.threads.values())
        self._threads_at = time.monotonic()
        self.digest = problem_digest(problem)
        self._tag = uuid.uuid4().hex[:12]
        self._plugin = f"zelk-problem-{self.digest[:16]}-{self._tag}"  # this search's own
        client.register_worker_plugin(ProblemPlugin(self._plugin, self.digest, problem), name=self._plugin)
        self._thread_seconds = 0.0
        self._held: list = []  # the last batch's futures
        self.designs = self.tasks = self.batches = 0
        self._messages: dict[tuple[str, str], None] = {}

    def seconds_per_design(self) -> float | None:
        """One library thread's seconds per design, measured so far; None before any."""
        return self._thread_seconds / self.designs if self.designs else None

    def _worker_threads(self) -> list[int]:
        # Workers come and go; the count only shapes the split, so once a second is enough.
        if time.monotonic() - self._threads_at > 1.0:
            threads = list(self.client.nthreads().values())
            self._threads = threads or self._threads
            self._threads_at = time.monotonic()
        return self._threads

    def __call__(self, designs: np.ndarray) -> np.ndarray:
        # A copy: the batch may be the library's memory, valid only during the call.
        designs = np.array(designs, dtype=np.float64, order="C", copy=True)
        n = designs.shape[0]
        bounds = batch_bounds(n, self.seconds_per_design(), self._worker_threads())
        out = np.full(n, np.nan)
        self.batches += 1
        spans = {f"zelk-opt-{self._tag}-{self.batches}-{i}": (a, b)
                 for i, (a, b) in enumerate(zip(bounds[:-1], bounds[1:]))}
        futures = []
        try:
            # One message for the whole batch: the client sends to the scheduler at most once per
            # 10 ms, so tasks submitted one by one would go out in two rounds. For the same reason
            # the last batch's futures are released only now, after this batch has gone out.
            futures = self.client.map(_evaluate_task, [self.digest] * len(spans),
                                      [designs[a:b] for a, b in spans.values()], key=list(spans), pure=False)
            self._held = futures
            def undone(left, total):
                return (f"{left} of {total} tasks of the search's batch {self.batches} were not done "
                        f"({self.designs} designs evaluated before it)")

            # All results at once, when all are in: fetched one after the other, each would add a
            # round trip to its worker.
            came = [c for done in _finishing(self.client, futures, undone, self.worker_wait_s, all_at_once=True)
                    for c in done]
            for future, ok, _ in came:  # the first that failed, named
                if not ok:
                    a, b = spans[future.key]
                    try:
                        future.result()
                    except ZelkError:
                        raise
                    except Exception as err:  # a task lost with every worker that ran it, and the like
                        raise ClusterError(f"designs {a + 1} to {b} of the search's batch {self.batches} could "
                                           f"not be evaluated: {type(err).__name__}: {err}") from None
            for future, _, (objectives, seconds, threads, messages) in came:
                a, b = spans[future.key]
                out[a:b] = objectives
                self._thread_seconds += seconds * threads
                for message in messages:
                    self._messages.setdefault(message, None)
        except BaseException:
            _cancel(self.client, futures)
            raise
        self.designs += n
        self.tasks += len(futures)
        return out

    def close(self) -> None:
        """Takes the problem back from the workers; issues the library's messages, once each."""
        self._held = []
        try:
            self.client.unregister_worker_plugin(self._plugin)
        except Exception:  # noqa: BLE001 - a cluster gone already holds nothing more
            pass
        for text, caption in self._messages:
            warnings.warn(ZelkWarning(text, caption), stacklevel=2)
        self._messages = {}

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _descend(problem: dict, start: np.ndarray, cap: int, threads: int):
    from . import optimise as optimiser

    return optimiser.descend_designs(dict(problem, threads=threads), start[None, :], np.array([cap]))


def _descend_task(digest: str, start: np.ndarray, cap: int):
    """One descent of the problem under `digest` from `start`: (end, objective, evaluations,
    messages)."""
    _engine_here()
    problem = _PROBLEMS.get(digest)
    if problem is None:
        raise ClusterError(f"worker {_worker_label()} was not given the optimisation problem {digest[:12]}")
    (ends, objectives, used), messages = _in_library(_descend, problem, start, cap, _worker_threads(None))
    return ends[0], float(objectives[0]), int(used[0]), messages


class ClusterDescents(ClusterEvaluation):
    """The `descend` of `zelk.optimise.optimise` on the cluster of `client`: each round of the
    search's descents (independent restarts) as one task per start, run side by side on the
    workers, gathered in the round's order. A descent depends on its start and cap alone, so the
    search ends where it ends in-process. `descents` and `rounds` count what was sent."""

    def __init__(self, client, problem: dict, worker_wait_s: float | None = None):
        super().__init__(client, problem, worker_wait_s)
        self.descents = self.rounds = 0

    def __call__(self, starts: np.ndarray, caps: np.ndarray):
        starts = np.array(starts, dtype=np.float64, order="C", copy=True)
        n = starts.shape[0]
        self.rounds += 1
        keys = [f"zelk-opt-descend-{self._tag}-{self.rounds}-{k}" for k in range(n)]
        futures = []
        try:
            futures = self.client.map(_descend_task, [self.digest] * n, list(starts), [int(c) for c in caps],
                                      key=keys, pure=False)
            self._held = futures

            def undone(left, total):
                return (f"{left} of {total} descents of the search's round {self.rounds} were not done "
                        f"({self.designs} designs evaluated before it)")

            came = {c[0].key: c for done in _finishing(self.client, futures, undone, self.worker_wait_s,
                                                       all_at_once=True) for c in done}
            ends, objectives, used = np.zeros_like(starts), np.zeros(n), np.zeros(n, dtype=np.int32)
            for k, key in enumerate(keys):
                future, ok, value = came[key]
                if not ok:
                    try:
                        future.result()
                    except ZelkError:
                        raise
                    except Exception as err:  # noqa: BLE001 - a task lost with every worker that ran it
                        raise ClusterError(f"descent {k + 1} of the search's round {self.rounds} could not be "
                                           f"run: {type(err).__name__}: {err}") from None
                ends[k], objectives[k], used[k], messages = value
                for message in messages:
                    self._messages.setdefault(message, None)
        except BaseException:
            _cancel(self.client, futures)
            raise
        self.descents += n
        self.designs += int(used.sum())
        self.tasks += n
        return ends, objectives, used


def optimise(client, design, config, *, max_evaluations: int = 0, progress=None,
             worker_wait_s: float | None = None):
    """`zelk.optimise.optimise(design, config, ...)` with its descents on the cluster of `client`:
    the search on this machine, in the library, each round of its independent descents spread
    over the workers (one task per descent). The same result as in-process (the same design,
    objectives and count of evaluations). `worker_wait_s` as for `ClusterEvaluation`."""
    from . import optimise as optimiser

    # The problem first: a budget the rules refuse is refused before anything goes to the cluster.
    problem = optimiser.problem_arrays(design, config, max_evaluations=max_evaluations)
    with ClusterDescents(client, problem, worker_wait_s) as descents:
        return optimiser.optimise(design, config, max_evaluations=max_evaluations, progress=progress,
                                  descend=descents, problem=problem)


# --- clusters for the tool ------------------------------------------------------------------

def connect(address: str, timeout: float = CONNECT_TIMEOUT_S):
    """A Client of the scheduler at `address` (tcp://HOST:PORT).

    SchedulerUnreachable, naming the address, when nothing listens there (at once) or nothing
    answers within `timeout` seconds; ValueError for an address of another form.
    """
    from distributed import Client

    if not _ADDRESS.match(address):
        raise ValueError(f"a scheduler address is tcp://HOST:PORT, got {address!r}")
    host, port = address[len("tcp://"):].rsplit(":", 1)
    # A plain connection first: the Client would retry a refused connection until its timeout.
    try:
        socket.create_connection((host, int(port)), timeout=timeout).close()
    except ConnectionRefusedError:
        raise SchedulerUnreachable(f"cannot reach the scheduler at {address}: connection refused") from None
    except socket.gaierror:
        raise SchedulerUnreachable(f"cannot reach the scheduler at {address}: unknown host {host}") from None
    except OSError as err:
        reason = f"no answer within {timeout:g} s" if isinstance(err, TimeoutError) else str(err)
        raise SchedulerUnreachable(f"cannot reach the scheduler at {address}: {reason}") from None
    try:
        return Client(address, timeout=timeout, set_as_default=False)
    except (OSError, TimeoutError) as err:
        reason = f"no answer within {timeout:g} s" if "Timed out" in str(err) else str(err)
        raise SchedulerUnreachable(f"cannot reach the scheduler at {address}: {reason}") from None


def local_cluster(workers: int, threads: int | None = None):
    """A Client of a new cluster of `workers` processes on this machine, each with `threads`
    library threads (default: this machine's cores shared out, at least one). Close the client and
    its cluster with `close_cluster`."""
    from distributed import Client, LocalCluster

    if workers < 1:
        raise ValueError(f"a local cluster needs 1 or more worker processes, got {workers}")
    if threads is None:
        threads = max(1, (os.cpu_count() or 1) // workers)
    with warnings.catch_warnings():
        # Without a dashboard the scheduler still serves its HTTP routes, on another port when
        # 8787 is taken (another cluster), and warns about it: nothing the user needs to know.
        warnings.filterwarnings("ignore", message="Port .* is already in use", category=UserWarning)
        # The workers' scratch space is the run's own, removed with the cluster: never one that a
        # killed worker of another run left behind (Dask would purge it, and say so).
        space = tempfile.mkdtemp(prefix="zelk-workers-")
        cluster = LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                               dashboard_address=None, silence_logs=logging.ERROR, local_directory=space)
    cluster.zelk_space = space
    return Client(cluster, set_as_default=False)


def close_cluster(client) -> None:
    """Closes a client, and the local cluster it started if it did."""
    cluster = client.cluster
    client.close()
    if cluster is not None:
        cluster.close()
        if getattr(cluster, "zelk_space", None):
            shutil.rmtree(cluster.zelk_space, ignore_errors=True)


def _scheduler_address(text: str) -> str:
    import argparse

    if not _ADDRESS.match(text):
        raise argparse.ArgumentTypeError(f"expected tcp://HOST:PORT, got {text!r}")
    return text


def _worker_count(text: str) -> int:
    import argparse

    try:
        count = int(text)
    except ValueError:
        count = 0
    if count < 1:
        raise argparse.ArgumentTypeError(f"expected 1 or more worker processes, got {text!r}")
    return count


def add_arguments(parser) -> None:
    """The tool's options for a cluster, on one sub-command's parser."""
    group = parser.add_mutually_exclusive_group()
    group.add_argument("--scheduler", metavar="tcp://HOST:PORT", default=None, type=_scheduler_address,
                       help="compute on the Dask cluster of this scheduler (docs/distributed.md)")
    group.add_argument("--workers", type=_worker_count, default=None, metavar="N",
                       help="compute on a cluster of N worker processes started on this machine "
                            "(each with --threads threads, default the cores shared out)")


@contextlib.contextmanager
def client_from_arguments(args):
    """The Client the tool's options ask for, closed afterwards; None without --scheduler or --workers."""
    if args.scheduler is None and args.workers is None:
        yield None
        return
    logging.getLogger("distributed").setLevel(logging.ERROR)
    if args.scheduler is not None and getattr(args, "threads", None) is not None:
        print("zelk: --threads does not apply to the workers of a scheduler: each uses the threads it was "
              "started with (dask worker --nthreads)", file=sys.stderr)
    client = connect(args.scheduler) if args.scheduler is not None else \
        local_cluster(args.workers, getattr(args, "threads", None))
    try:
        yield client
    finally:
        close_cluster(client)
