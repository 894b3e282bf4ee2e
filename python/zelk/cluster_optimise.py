"""The optimiser on a Dask cluster: the search runs on the client, in the library, and its work
goes to the workers.

The search itself runs on the client (ZELK_OPTIMISE_RUN). `ClusterEvaluation` takes each batch of
candidate designs and cuts it into tasks of whole designs for the workers (ZELK_EVALUATE_DESIGNS,
`batch_bounds`), giving back their objectives in the batch's order; `ClusterDescents` runs each
round of the search's independent descents as one task per start. The problem goes to every worker
once (`ProblemPlugin`), so a task carries only its designs. A design's objective depends on that
design alone (the library sums every design's cells alone, in register and point order), so the
search takes the same steps and ends at the same design as in-process.
"""

from __future__ import annotations

import hashlib
import math
import time
import uuid
import warnings

import numpy as np

from . import optimise as optimiser
from .cluster import (TARGET_TASK_S, ClusterError, ClusterWarning, cancel, check_workers, engine_here, finishing,
                      in_library, worker_label, worker_threads, worker_wait)
from .errors import ZelkError, ZelkWarning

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
    """SHA-256 of an optimisation problem (a dict of NumPy arrays, scalars, and dicts and lists of
    them, as the model's and the planes' arguments are): its keys, and each value's type, dtype,
    shape and bytes, so that two problems share a digest only when equal."""
    digest = hashlib.sha256()

    def add(value):
        if isinstance(value, np.ndarray):
            digest.update(f"{value.dtype.str}{value.shape}".encode())
            digest.update(np.ascontiguousarray(value).tobytes())
        elif isinstance(value, dict):
            digest.update(b"{")
            for key in sorted(value):
                digest.update(repr(key).encode())
                add(value[key])
            digest.update(b"}")
        elif isinstance(value, (list, tuple)):
            digest.update(f"{type(value).__name__}[".encode())
            for item in value:
                add(item)
            digest.update(b"]")
        else:
            digest.update(f"{type(value).__name__}:{value!r}".encode())
        digest.update(b"\0")

    for key in sorted(problem):
        digest.update(repr(key).encode())
        add(problem[key])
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


    start = time.perf_counter()
    objectives = optimiser.evaluate_designs(dict(problem, threads=threads), designs)
    return objectives, time.perf_counter() - start


def _evaluate_task(digest: str, designs: np.ndarray):
    """One task: (objectives, seconds, library threads, messages) of `designs` of the problem
    under `digest`."""
    engine_here()
    problem = _PROBLEMS.get(digest)
    if problem is None:
        raise ClusterError(f"worker {worker_label()} was not given the optimisation problem {digest[:12]}")
    threads = worker_threads(None)
    (objectives, seconds), messages = in_library(_evaluate, problem, designs, threads)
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
        self.worker_wait_s = worker_wait(worker_wait_s)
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
            came = [c for done in finishing(self.client, futures, undone, self.worker_wait_s, all_at_once=True)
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
            cancel(self.client, futures)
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


    return optimiser.descend_designs(dict(problem, threads=threads), start[None, :], np.array([cap]))


def _descend_task(digest: str, start: np.ndarray, cap: int):
    """One descent of the problem under `digest` from `start`: (end, objective, evaluations,
    messages)."""
    engine_here()
    problem = _PROBLEMS.get(digest)
    if problem is None:
        raise ClusterError(f"worker {worker_label()} was not given the optimisation problem {digest[:12]}")
    (ends, objectives, used), messages = in_library(_descend, problem, start, cap, worker_threads(None))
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

            came = {c[0].key: c for done in finishing(self.client, futures, undone, self.worker_wait_s,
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
            cancel(self.client, futures)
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


    # The problem first: a budget the rules refuse is refused before anything goes to the cluster.
    problem = optimiser.problem_arrays(design, config, max_evaluations=max_evaluations)
    with ClusterDescents(client, problem, worker_wait_s) as descents:
        return optimiser.optimise(design, config, max_evaluations=max_evaluations, progress=progress,
                                  descend=descents, problem=problem)
