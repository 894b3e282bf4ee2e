"""Dask clusters for the engine: connecting to a scheduler or starting one on this machine, the
worker plugin that loads the engine on every worker, the check of the workers, and the waiting
for a run's tasks (a lost scheduler, every worker gone) that the map's and the optimiser's tasks
share. Dask itself is loaded only when a cluster is used.

Every worker process loads the engine once (`EnginePlugin` loads the library when the worker
starts; the binding keeps it for the life of the process) and computes its tasks with the threads
it was started with. The library build must be the same on every machine (docs/distributed.md); a
worker whose library differs from the client's is reported.
"""

from __future__ import annotations

import dataclasses
import hashlib
import logging
import os
import re
import shutil
import socket
import tempfile
import time
import uuid
import warnings

from . import binding, output
from .errors import ZelkError, ZelkWarning

#: Wall time of one task on one worker, s. The scheduler adds about 5 ms per task (measured with
#: bench/bench_distributed.py), so 0.25 s keeps the scheduling cost near 2 % of the work.
TARGET_TASK_S = 0.25


#: Seconds to wait for the scheduler to answer.
CONNECT_TIMEOUT_S = 10.0


#: Seconds a run waits for a worker: for a first one before it starts, and for a new one when every
#: worker is gone during it (then the run ends, naming what was not done).
WORKER_WAIT_S = 30.0


#: How often, s, a run whose tasks are not coming back asks the scheduler whether it has a worker
#: (one round trip; at most a quarter of the wait, so that the wait is kept within a quarter).
WORKER_CHECK_S = 0.5


#: Seconds a signal during a local cluster's start waits for the start to end (it takes about 1 s,
#: several on a loaded machine; one that takes far longer may never end: its workers died, say).
START_PATIENCE_S = 10.0


_PLUGIN_NAME = "zelk-engine"


#: tcp://HOST:PORT, HOST a name, an IPv4 address or an IPv6 address in brackets ([::1]).
_ADDRESS = re.compile(r"^tcp://(?P<host>\[[0-9A-Fa-f:.]+\]|[^\s/:\[\]]+):(?P<port>[0-9]{1,5})$")


def address_fault(address: str) -> str | None:
    """What is wrong with a scheduler address, as the flag's message says it; None when usable."""
    m = _ADDRESS.match(address)
    if not m:
        return f"expected tcp://HOST:PORT, got {address!r}"
    if not 1 <= int(m["port"]) <= 65535:
        return f"expected tcp://HOST:PORT with a port from 1 to 65535, got {address!r}"
    return None


class ClusterError(ZelkError):
    """The cluster cannot do the work: no scheduler at the address, no worker, a worker without
    the engine, a task lost with every worker that ran it."""


class SchedulerUnreachable(ClusterError):
    """No scheduler answered at the address given."""


class ClusterWarning(UserWarning):
    """Something about the cluster the user should know, that does not stop the work."""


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


def worker_label() -> str:
    from distributed import get_worker

    worker = get_worker()
    return f"{worker.address} ({worker.name})" if worker.name not in (None, "") else worker.address


def engine_here() -> None:
    """Raises, naming this worker, when its process cannot load the engine."""
    try:
        binding.library()
    except (ZelkError, OSError) as err:
        raise ZelkError(f"worker {worker_label()} cannot load the engine: {err}") from None


def worker_threads(threads: int | None) -> int:
    if threads is not None:
        return threads
    from distributed import get_worker
    return get_worker().state.nthreads


def in_library(fn, *args):
    """fn(*args) holding the library for this task alone (its state is process-wide, and the tasks
    of one worker take turns), with the library's messages kept as (text, caption) for the client."""
    with binding.lock, warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ZelkWarning)
        value = fn(*args)
    return value, [(w.message.text, w.message.caption) for w in caught if isinstance(w.message, ZelkWarning)]


@dataclasses.dataclass
class WorkerReport:
    """What `check_workers` found: per worker address, its thread count; notes worth showing."""
    threads: dict[str, int]
    notes: list[str]


def worker_wait(wait_s: float | None) -> float:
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
    wait_s = worker_wait(wait_s)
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


def scheduler_lost(client) -> bool:
    """Whether the client has lost its scheduler: its connection closed (the scheduler died, or
    its machine or the network went away), and the client cancelled every future."""
    return client.status not in ("running", "newly-created")


def cancel(client, futures: list) -> None:
    """Cancels the futures not yet over, in one request: the scheduler waits up to 1 s on each key
    it no longer holds (a result taken and released), all of one request side by side. A lost
    scheduler holds none any more."""
    left = [f for f in futures if f.status not in _OVER]
    if left and not scheduler_lost(client):
        client.cancel(left)


def finishing(client, futures: list, undone, wait_s: float, *, all_at_once: bool = False,
               poll_s: float | None = None):
    """Yields the results of a run's futures as they come in: lists of (future, ok, value), value
    the future's result when ok, else the future has erred or was cancelled (its `result()`
    raises at once). The finished futures of one list are fetched together (one round trip to
    each worker); with `all_at_once` the list holds every future, once all have finished. An empty
    list every `poll_s` s while nothing comes in.

    A scheduler that is lost (the client's connection to it closed) ends the run at once with
    ClusterError naming it and `undone(left, total)`. The scheduler gives the tasks of a worker
    that dies to the others, and waits for a new worker when none is left, without a limit; so
    does a result still to be fetched from a worker that died. So while nothing comes in, the scheduler is asked for its workers every `WORKER_CHECK_S`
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
    address = client.scheduler.address
    while pending:
        try:
            with client.as_current():  # the client of the futures (the tool's is not the default)
                wait(pending, timeout=poll_s, return_when="ALL_COMPLETED" if all_at_once else "FIRST_COMPLETED")
        except (TimeoutError, CancelledError):  # the time is up, or a future was cancelled: the statuses tell
            pass
        if scheduler_lost(client):
            raise ClusterError(f"lost the scheduler at {address} (it stopped, or the connection to it "
                               f"broke): {undone(len(pending), len(futures))}")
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
            try:
                threads = client.nthreads()
            except (OSError, TimeoutError):  # the scheduler went away meanwhile: said above next time
                continue
            if threads:
                alone_since = None
                if done:
                    fetch_s *= 2  # a slow fetch, not a lost one
            elif alone_since is None:
                alone_since = now
            elif now - alone_since >= wait_s:
                left = len(pending)
                cancel(client, futures)
                raise ClusterError(f"the scheduler at {client.scheduler.address} has had no worker for "
                                   f"{wait_s:g} s: {undone(left, len(futures))}")
        yield came


def _remote_call(fn, args: tuple, kwargs: dict, topic: str | None):
    """On a worker: fn(*args, threads=the worker's threads, progress=..., **kwargs), each
    progress(*values) logged as an event of `topic` on the scheduler for the client."""
    from distributed import get_worker

    engine_here()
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

    wait_s = worker_wait(worker_wait_s)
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
        for came in finishing(client, [future], undone, wait_s, poll_s=0.1):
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


def connect(address: str, timeout: float = CONNECT_TIMEOUT_S):
    """A Client of the scheduler at `address` (tcp://HOST:PORT).

    SchedulerUnreachable, naming the address, when nothing listens there (at once) or nothing
    answers within `timeout` seconds; ValueError for an address of another form.
    """
    from distributed import Client

    fault = address_fault(address)
    if fault is not None:
        raise ValueError(f"a scheduler address: {fault}")
    m = _ADDRESS.match(address)
    host, port = m["host"].strip("[]"), int(m["port"])
    # A plain connection first: the Client would retry a refused connection until its timeout.
    try:
        socket.create_connection((host, port), timeout=timeout).close()
    except ConnectionRefusedError:
        raise SchedulerUnreachable(f"cannot reach the scheduler at {address}: connection refused") from None
    except socket.gaierror:
        raise SchedulerUnreachable(f"cannot reach the scheduler at {address}: unknown host {host}") from None
    except OSError as err:
        reason = f"no answer within {timeout:g} s" if isinstance(err, TimeoutError) else str(err)
        raise SchedulerUnreachable(f"cannot reach the scheduler at {address}: {reason}") from None
    started = time.monotonic()
    try:
        return Client(address, timeout=timeout, set_as_default=False)
    except (OSError, TimeoutError) as err:
        # Dask says "Timed out" also of a listener that closed the connection or answered what it
        # cannot read: only the time tells the two apart.
        if time.monotonic() - started < 0.9 * timeout:
            reason = ("what listens there is not a Dask scheduler (it closed the connection, or answered "
                      "what a scheduler does not)")
        else:
            reason = f"no answer within {timeout:g} s" if "Timed out" in str(err) else str(err)
        raise SchedulerUnreachable(f"cannot reach the scheduler at {address}: {reason}") from None


def local_cluster(workers: int, threads: int | None = None):
    """A Client of a new cluster of `workers` processes on this machine, each with `threads`
    library threads (default: this machine's cores shared out, at least one). Close the client and
    its cluster with `close_cluster`.

    A signal (SIGINT, SIGTERM) while the cluster starts acts once it has started, and the cluster
    is closed first: cut short, Dask's start leaves a half-made cluster that its exit handler
    cannot close (it prints tracebacks instead). A start that does not end within
    `START_PATIENCE_S` of the signal, or a second signal, is cut short all the same."""
    from distributed import Client

    if workers < 1:
        raise ValueError(f"a local cluster needs 1 or more worker processes, got {workers}")
    if threads is None:
        threads = max(1, (os.cpu_count() or 1) // workers)
    client = None
    try:
        with output.signals_deferred(START_PATIENCE_S):
            cluster = _start_local_cluster(workers, threads)
            try:
                client = Client(cluster, set_as_default=False)
            except BaseException:
                _close_local_cluster(cluster)
                raise
    except BaseException:  # a signal during the start, raised once it was over
        if client is not None:
            close_cluster(client)
        raise
    return client


def _start_local_cluster(workers: int, threads: int):
    from distributed import LocalCluster

    # The workers' scratch space is the run's own, removed with the cluster: never one that a
    # killed worker of another run left behind (Dask would purge it, and say so).
    space = tempfile.mkdtemp(prefix="zelk-workers-")
    try:
        with warnings.catch_warnings():
            # Without a dashboard the scheduler still serves its HTTP routes, on another port when
            # 8787 is taken (another cluster), and warns about it: nothing the user needs to know.
            warnings.filterwarnings("ignore", message="Port .* is already in use", category=UserWarning)
            cluster = LocalCluster(n_workers=workers, threads_per_worker=threads, processes=True,
                                   dashboard_address=None, silence_logs=logging.ERROR, local_directory=space)
    except BaseException:
        shutil.rmtree(space, ignore_errors=True)
        raise
    cluster.zelk_space = space
    return cluster


def _close_local_cluster(cluster) -> None:
    cluster.close()
    if getattr(cluster, "zelk_space", None):
        shutil.rmtree(cluster.zelk_space, ignore_errors=True)


def close_cluster(client) -> None:
    """Closes a client, and the local cluster it started if it did. A signal meanwhile acts once
    both are closed (cut short, Dask's exit handler would try again, and print tracebacks), or
    after `START_PATIENCE_S`."""
    with output.signals_deferred(START_PATIENCE_S):
        cluster = client.cluster
        client.close()
        if cluster is not None:
            _close_local_cluster(cluster)
