"""SPL maps on a Dask cluster: the receivers split into tasks computed by worker processes.

    from dask.distributed import Client
    client = Client("tcp://10.0.0.5:8786")                  # or zelk.distributed.local_cluster(4)
    levels = engine.spl_map(grid, bands, client=client)     # the same levels as engine.spl_map(grid, bands)

A task is a slice of the receivers: the worker stores the engine's arrays into its library's
registers and calls X_CONTOUR_SPL on the slice. Each receiver's levels depend only on the arrays,
the frequencies and that receiver (the library adds every cell's terms in the same order whatever
the receivers beside it or the threads), so the gathered map is bit for bit the in-process map,
whatever the number of workers, threads or tasks.

How the map is split (`task_bounds`): one probe task times a few receivers on a worker with one
library thread, which gives the cost of a receiver. Tasks are then sized to take `TARGET_TASK_S` on
one worker (long enough that the scheduler's cost per task, measured at about 5 ms, is near 2 %),
but no larger than the map divided into `TASKS_PER_WORKER` tasks per worker (so that the last wave
of tasks leaves no worker idle for long), and never below `MIN_TASK_S` of work. Blank receivers cost
nothing, so the bounds follow the count of computed receivers, not of all receivers.
bench/bench_distributed.py measures the cost per task and the scaling.

A map too large for the client's memory goes task by task into an on-disk array
(`zelk.disk_levels.OnDiskLevels`).

The engine is any object with the Engine's `receiver_positions` and `compute` (the engine module
calls this one for a map with a client).
"""

from __future__ import annotations

import copy
import math
import os
import time
import uuid
import warnings

import numpy as np

from . import binding
from .bands import Bands, band_table
from .cluster import (TARGET_TASK_S, ClusterError, ClusterWarning, cancel, check_workers, engine_here, finishing,
                      in_library, worker_threads, worker_wait)
from .disk_levels import OnDiskLevels
from .errors import ZelkError, ZelkWarning
from .progress import map_progress

#: The shortest task worth sending, s of work: below it the scheduling cost exceeds some 10 %.
MIN_TASK_S = 0.04


#: A map is cut into at least this many tasks per worker when its size allows, so that a worker
#: finishing early finds work and the last tasks end close together.
TASKS_PER_WORKER = 4


#: Receivers timed by the probe task (one batch of the library's eight-receiver kernel, twice).
PROBE_RECEIVERS = 16


def _compute(engine, freqs: np.ndarray, xy: np.ndarray, threads: int | None):
    """One task: the (n, B) levels of receivers `xy` and the library's messages as (text, caption)."""
    engine_here()
    local = copy.copy(engine)  # everything of the engine (unit, speed, arrays, model), this thread count
    local.threads = worker_threads(threads)
    return in_library(local.compute, xy, freqs)


def _probe(engine, freqs: np.ndarray, xy: np.ndarray) -> float:
    """Seconds one library thread takes per receiver of `xy` (the faster of two timed calls)."""
    _compute(engine, freqs, xy[:8], 1)  # first call: pages the library's code and tables in
    best = math.inf
    for _ in range(2):
        start = time.perf_counter()
        _compute(engine, freqs, xy, 1)
        best = min(best, time.perf_counter() - start)
    return best / max(xy.shape[0], 1)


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
    freqs = _frequencies(bands)
    xy, shape = engine.receiver_positions(receivers)
    n, n_bands = xy.shape[0], freqs.shape[0]
    wait_s = worker_wait(worker_wait_s)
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
            for future, ok, value in (c for came in finishing(client, futures, undone, wait_s) for c in came):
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
        cancel(client, futures)
        if disk is not None:
            disk.discard()
        raise
    for text, caption in messages:
        warnings.warn(ZelkWarning(text, caption), stacklevel=2)
    if disk is not None:
        return disk.finish()
    return out.reshape(*shape, n_bands)


def _frequencies(bands: Bands | np.ndarray) -> np.ndarray:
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
    for came in finishing(client, [future], lambda left, total: "the map's probe task was not done", wait_s):
        for _, ok, value in came:
            return value if ok else future.result()


def plan(engine, receivers, bands: Bands | np.ndarray, client,
         worker_wait_s: float | None = None) -> tuple[list[int], float]:
    """How `spl_map` would split this map on this cluster: the task bounds [0, b1, ..., N] and
    the measured seconds per computed receiver of one library thread."""
    freqs = _frequencies(bands)
    xy, _ = engine.receiver_positions(receivers)
    wait_s = worker_wait(worker_wait_s)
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
