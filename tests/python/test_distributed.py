"""Maps on a real Dask cluster: a scheduler and worker processes on 127.0.0.1, each stopped by its pid."""

import contextlib
import dataclasses
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import warnings

import numpy as np
import pytest

import zelk
from zelk import binding, cluster_optimise, design, disk_levels, distributed, optimise
from zelk import cluster as cluster_setup  # the module; `cluster` is a fixture here
from zelk.commands import cli
from conftest import ROOT

import distributed as distributed_pkg

EXAMPLES = ROOT / "examples"
VENUES = ROOT / "tests" / "venues"
LIBRARY = str(binding.library_path())


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def worker_env(library: str = LIBRARY) -> dict:
    env = dict(os.environ, ZELK_LIBRARY=library)
    env["PYTHONPATH"] = str(ROOT / "python") + os.pathsep + env.get("PYTHONPATH", "")
    return env


class Cluster:
    """A `dask scheduler` and `dask worker` processes started here; `stop()` ends each by its pid."""

    def __init__(self, logs: pathlib.Path, allowed_failures: int | None = None):
        self.logs = logs
        self.processes: list[subprocess.Popen] = []
        # Port 0: the scheduler takes a free port itself and writes its address to a file, so that no
        # other process can take a port chosen here between the choice and the scheduler's start.
        scheduler_file = self.logs / "scheduler.json"
        env = worker_env()
        if allowed_failures is not None:  # how many workers a task may take down before it is given up
            env["DASK_DISTRIBUTED__SCHEDULER__ALLOWED_FAILURES"] = str(allowed_failures)
        self._start("scheduler", ["dask", "scheduler", "--host", "127.0.0.1", "--port", "0",
                                  "--scheduler-file", str(scheduler_file), "--no-dashboard", "--no-show"], env)
        deadline = time.monotonic() + 60
        while True:  # until the scheduler has written its address and listens
            try:
                self.address = json.loads(scheduler_file.read_text())["address"]
                self.port = int(self.address.rsplit(":", 1)[1])
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                break
            except (OSError, ValueError, KeyError):
                if self.processes[0].poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError(f"the scheduler did not start: {(self.logs / 'scheduler.log').read_text()}")
                time.sleep(0.05)

    def _start(self, name: str, command: list[str], env: dict) -> subprocess.Popen:
        log = open(self.logs / f"{name}.log", "wb")
        process = subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT, env=env, cwd=self.logs)
        log.close()
        self.processes.append(process)
        return process

    def add_worker(self, name: str, threads: int = 1, library: str = LIBRARY) -> subprocess.Popen:
        # No nanny: the worker is this process itself, so that killing its pid kills the worker.
        return self._start(name, ["dask", "worker", self.address, "--name", name, "--nthreads", str(threads),
                                  "--no-nanny", "--no-dashboard", "--host", "127.0.0.1",
                                  "--local-directory", str(self.logs / f"{name}-space"),
                                  "--death-timeout", "60"], worker_env(library))

    def client(self, workers: int):
        client = distributed.connect(self.address, timeout=30)
        client.wait_for_workers(workers, timeout=60)
        return client

    def stop(self) -> None:
        for process in reversed(self.processes):
            if process.poll() is None:
                os.kill(process.pid, signal.SIGTERM)
        for process in reversed(self.processes):
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.kill(process.pid, signal.SIGKILL)
                process.wait()


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    """A scheduler and two workers of 2 and 1 threads (different thread counts give the same map)."""
    c = Cluster(tmp_path_factory.mktemp("cluster"))
    try:
        c.add_worker("w1", threads=2)
        c.add_worker("w2", threads=1)
        client = c.client(2)
        yield c, client
        client.close()
    finally:
        c.stop()


@pytest.fixture(scope="module")
def hang():
    d = design.load(EXAMPLES / "main_hang_metres.toml")
    grid = zelk.Grid(d.grid.x, d.grid.y, 0.5, inside=d.grid.inside)
    return d, grid


def scene_cases(hang):
    d, grid = hang
    n = int(np.prod(grid.shape))
    feet = design.load(EXAMPLES / "delay_arc_feet.toml")
    modelled = design.load(ROOT / "tests" / "designs" / "valid_model.toml")
    room = design.load(EXAMPLES / "room_left_right.toml")
    stalls = dataclasses.replace(room.planes[0], step=2.0)
    # The same room with a balcony deck over the back of the stalls: the plane in its shadow.
    balcony = dataclasses.replace(room, model=dataclasses.replace(room.model, solid_lines=([[18.0, 3.5], [30.0, 3.5]],)))
    positions = np.array([[3.0, 1.0], [1e-7, 12.0], [-2e6, 0.0], [np.nan, 4.0], [20.0, 0.5], [35.0, 9.0]])
    return [
        # (what, engine, receivers, bands, task bounds: None = chosen from the probe)
        ("grid, tasks from the probe", d.engine(), grid, d.bands, None),
        ("grid, one task", d.engine(), grid, d.bands, [0, n]),
        ("grid, tasks of 1, 7 and 13 receivers", d.engine(), grid, d.bands,
         sorted({0, 1, 8, 21, *range(21, n, 13), n})),
        ("audience line", d.engine(), d.audience[0], d.bands, [0, 5, 6, d.audience[0].shape[0]]),
        ("positions with blanks, NaN and a point on a source", feet.engine(), positions, feet.bands, [0, 2, 3, 6]),
        ("the model's air, floor, directivity and sensitivity", modelled.engine(), modelled.grid, modelled.bands,
         None),
        ("a plane under a left and a right hang, in three dimensions", room.engine(), stalls, room.bands,
         [0, 1, 40, stalls.shape[0]]),
        ("the plane under a balcony deck, shadowed in three dimensions", balcony.engine(), stalls, room.bands,
         [0, 7, 41, stalls.shape[0]]),
    ]


def test_map_through_the_scheduler_is_bit_for_bit_the_in_process_map(cluster, hang):
    _, client = cluster
    for what, engine, receivers, bands, bounds in scene_cases(hang):
        expected = engine.spl_map(receivers, bands)
        got = distributed.spl_map(engine, receivers, bands, client, task_bounds_override=bounds)
        assert got.shape == expected.shape, what
        assert np.array_equal(got, expected, equal_nan=True), what
        assert np.array_equal(np.isnan(got), np.isnan(expected)), what
        assert np.isfinite(got).any(), what


def test_engine_takes_a_client(cluster, hang):
    _, client = cluster
    d, grid = hang
    engine = d.engine(threads=1)
    assert np.array_equal(engine.spl_map(grid, d.bands, client=client), engine.spl_map(grid, d.bands),
                          equal_nan=True)


def test_both_workers_compute_and_the_engine_is_loaded_once_per_process(cluster, hang):
    _, client = cluster
    d, grid = hang
    loaded = lambda: (os.getpid(), id(binding._lib))
    before = client.run(loaded)
    n = int(np.prod(grid.shape))
    with distributed_pkg.get_task_stream(client) as stream:
        distributed.spl_map(d.engine(), grid, d.bands, client, task_bounds_override=list(range(0, n, 40)) + [n])
    assert client.run(loaded) == before  # the same process and the same loaded library
    workers = {task["worker"] for task in stream.data if str(task["key"]).startswith("zelk-spl-")}
    assert workers == set(before)


def test_library_messages_of_the_workers_arrive_once(cluster):
    _, client = cluster
    engine = zelk.Engine("ft", speed_of_sound=binding.FEET_SPEED)
    # More than 4000 points: Engine.add refuses them, so the array goes in behind its back, to get
    # a message out of the library itself.
    engine.arrays.append(zelk.LineArray([zelk.Box(30.0)] * 3, x=0.0, y=10.0))
    positions = np.array([[5.0, float(y)] for y in range(40)])
    with warnings.catch_warnings(record=True) as local:
        warnings.simplefilter("always")
        expected = engine.spl_map(positions, [[1000.0]])
    with warnings.catch_warnings(record=True) as remote:
        warnings.simplefilter("always")
        got = distributed.spl_map(engine, positions, [[1000.0]], client, task_bounds_override=[0, 10, 20, 40])
    assert np.array_equal(got, expected)
    texts = lambda caught: [str(w.message) for w in caught if issubclass(w.category, zelk.ZelkWarning)]
    assert texts(local) == ["LineShap: nPoints > 4000"]
    assert texts(remote) == ["LineShap: nPoints > 4000"]  # once, not once per task


def test_the_progress_bar_follows_the_tasks(cluster, hang):
    _, client = cluster
    d, grid = hang

    class Recorder:
        def __init__(self):
            self.steps = []

        def update(self, receivers):
            self.steps.append(receivers)

    n = int(np.prod(grid.shape))
    bounds = [0, 10, 25, 60, 700, n]
    bar = Recorder()
    distributed.spl_map(d.engine(), grid, d.bands, client, task_bounds_override=bounds, progress=bar)
    # The slices of blank receivers only are not sent: they count at once; then one step per task.
    computed = ~(grid.positions()[:, 0] < binding.BLANK_LIMIT)
    sent = [b - a for a, b in zip(bounds[:-1], bounds[1:]) if computed[a:b].any()]
    assert bar.steps[0] == n - sum(sent)
    assert sorted(bar.steps[1:]) == sorted(sent) and sum(bar.steps) == n


def test_a_call_on_a_worker_gets_its_threads_and_reports_progress(cluster):
    _, client = cluster

    # Local functions: the workers cannot import the tests, so these travel by value.
    def counting(n, *, threads, progress):
        import time
        for i in range(n):
            progress(i, threads)
            time.sleep(0.02)
        return "counted", threads

    def refusing(*, threads, progress):
        raise ValueError("refused")

    seen = []
    result = distributed.call_on_worker(client, counting, 40, progress=lambda *v: seen.append(v))
    assert result[0] == "counted" and result[1] in (1, 2)  # the threads of w1 or of w2
    assert seen and all(threads == result[1] for _, threads in seen)
    assert [i for i, _ in seen] == sorted(i for i, _ in seen)
    with pytest.raises(ValueError, match="^refused$"):  # the function's own error, as it is
        distributed.call_on_worker(client, refusing)


def angles(design) -> list:
    return [(a.tilt, [b.splay for b in a.boxes]) for a in design.arrays]


#: The ways to optimise on a cluster: the whole search as one task on one worker, the search here
#: with its descents spread over the workers (the tool's), and with its batches of designs spread.
OPTIMISE_WAYS = {
    "the search on one worker": lambda client, *args, **kwargs: distributed.call_on_worker(
        client, optimise.optimise, *args, **kwargs),
    "its descents over the workers": distributed.optimise,
    "its evaluations over the workers": lambda client, d, config, **kwargs: evaluations_on(client, d, config, **kwargs),
}


def evaluations_on(client, d, config, **kwargs):
    with distributed.ClusterEvaluation(client, optimise.problem_arrays(d, config)) as evaluation:
        return optimise.optimise(d, config, evaluate=evaluation, **kwargs)


def cardioids_with_free_gains_and_delays():
    # The extended model's record (directivity) and the longest design vector: tilt, splays,
    # gains and delays.
    d, config = optimise.load(VENUES / "flat_floor_metres.toml")
    d = dataclasses.replace(d, arrays=[dataclasses.replace(a, directivity="cardioid") for a in d.arrays])
    return d, dataclasses.replace(config, gain=(-3.0, 0.0, 1.0), delay=(0.0, 1.0, 0.25))


#: Optimisation problems: (design, settings).
PROBLEMS = {
    "flat floor, metres": lambda: optimise.load(VENUES / "flat_floor_metres.toml"),
    "hall and balcony, feet": lambda: optimise.load(VENUES / "hall_balcony_feet.toml"),
    "shaded floor: free gains": lambda: optimise.load(VENUES / "shaded_floor_metres.toml"),
    "cardioids, free gains and delays": cardioids_with_free_gains_and_delays,
    # The planes' samples, mapped in three dimensions on the workers too.
    "left and right hangs over a plane": lambda: without_grid(*optimise.load(VENUES / "left_right_plane_metres.toml")),
}


def without_grid(d, config):
    # The search maps no grid; this one's test of the venue's inside is a closure, which a worker's
    # copy of the design does not compare equal to.
    return dataclasses.replace(d, grid=None), config


@pytest.mark.parametrize("way", OPTIMISE_WAYS)
@pytest.mark.parametrize("problem", PROBLEMS)
def test_an_optimisation_through_the_scheduler_is_the_in_process_one(cluster, problem, way):
    _, client = cluster
    d, config = PROBLEMS[problem]()
    here = []
    expected = optimise.optimise(d, config, max_evaluations=300, progress=lambda count, best: here.append((count, best)))
    seen = []
    got = OPTIMISE_WAYS[way](client, d, config, max_evaluations=300,
                             progress=lambda count, best: seen.append((count, best)))
    assert got.design == expected.design  # angles, and the gains and delays where free
    assert got.objectives == expected.objectives and got.evaluations == expected.evaluations
    assert got.stopped == expected.stopped
    assert got.design.arrays != d.arrays  # the search moved something
    assert seen and all(b1 >= b2 for (_, b1), (_, b2) in zip(seen, seen[1:]))  # the best only improves
    assert all(count <= got.evaluations for count, _ in seen)
    if way == "its evaluations over the workers":
        # The search runs here: every batch is reported, after the same steps as in-process.
        assert seen == here
    if way == "its descents over the workers":
        # After the baselines and after each round of descents: where the in-process search was then.
        assert set(seen) <= set(here) and seen[-1] == here[-1]


def test_the_search_spreads_its_batches_over_the_workers_and_takes_its_problem_back(cluster):
    _, client = cluster
    d, config = optimise.load(VENUES / "hall_balcony_feet.toml")
    expected = optimise.optimise(d, config, max_evaluations=400)
    problem = optimise.problem_arrays(d, config)
    with distributed_pkg.get_task_stream(client) as stream:
        with distributed.ClusterEvaluation(client, problem) as evaluation:
            given = client.run(lambda: sorted(cluster_optimise._PROBLEMS))
            got = optimise.optimise(d, config, max_evaluations=400, evaluate=evaluation)
    assert angles(got.design) == angles(expected.design) and got.objectives == expected.objectives
    workers = {task["worker"] for task in stream.data if str(task["key"]).startswith("zelk-opt-")}
    assert workers == set(client.scheduler_info()["workers"])
    # Every design the search counted went to the cluster, in many batches of one or more tasks.
    assert evaluation.designs == got.evaluations and evaluation.batches > 20
    assert evaluation.tasks > evaluation.batches
    assert evaluation.seconds_per_design() > 0
    assert all(held == [evaluation.digest] for held in given.values())
    assert all(held == [] for held in client.run(lambda: sorted(cluster_optimise._PROBLEMS)).values())


def test_a_worker_killed_mid_map_has_its_tasks_run_again(cluster, hang):
    c, client = cluster
    d, _ = hang
    grid = zelk.Grid(d.grid.x, d.grid.y, 0.125, inside=d.grid.inside)
    engine = d.engine()
    expected = engine.spl_map(grid, d.bands)
    victim = c.add_worker("victim", threads=1)
    client.wait_for_workers(3, timeout=60)
    address = next(a for a, w in client.scheduler_info()["workers"].items() if w["name"] == "victim")
    killed = threading.Event()
    n = int(np.prod(grid.shape))
    killer = threading.Thread(target=kill_when_busy, args=(client, victim, address, "zelk-spl-", killed),
                              daemon=True)
    killer.start()
    try:
        got = distributed.spl_map(engine, grid, d.bands, client, task_bounds_override=list(range(0, n, 400)) + [n])
    finally:
        killed.set()
        killer.join()
    assert victim.wait(timeout=10) == -signal.SIGKILL
    assert np.array_equal(got, expected, equal_nan=True)
    assert address not in client.scheduler_info()["workers"]


def test_two_searches_of_one_problem_share_the_cluster(cluster):
    _, client = cluster
    d, config = optimise.load(VENUES / "flat_floor_metres.toml")
    problem = optimise.problem_arrays(d, config)
    designs = np.array([np.concatenate([problem["tilt"] + shift, problem["splay"]]) for shift in (0.0, 1.0, 2.0)])
    expected = optimise.evaluate_designs(problem, designs)
    first = distributed.ClusterEvaluation(client, problem)
    with distributed.ClusterEvaluation(client, problem) as second:
        assert second.digest == first.digest
        assert np.array_equal(first(designs), expected)
        first.close()  # the first search ends: the second keeps the problem on the workers
        assert np.array_equal(second(designs), expected)
    assert all(held == [] for held in client.run(lambda: sorted(cluster_optimise._PROBLEMS)).values())


def kill_when_busy(client, process, address: str, prefix: str, killed: threading.Event,
                   stamps: list | None = None) -> None:
    """SIGKILLs `process` (the worker at `address`) while it runs a task whose key starts with
    `prefix`; sets `killed` then (the caller sets it to stop the watch), and appends the time of
    the kill (time.monotonic()) to `stamps`."""
    def running(dask_worker):
        return [str(ts.key) for ts in dask_worker.state.executing]

    deadline = time.monotonic() + 120
    while time.monotonic() < deadline and not killed.is_set():
        # The scheduler's view first (cheap), then the worker's own: a task the scheduler still
        # lists may have just ended, and killing its worker then loses no running task.
        if any(str(key).startswith(prefix) for key in client.processing(workers=[address]).get(address, ())):
            try:
                now = client.run(running, workers=[address]).get(address, [])
            except Exception:  # noqa: BLE001 - the worker is going or gone
                now = []
            if any(key.startswith(prefix) for key in now):
                os.kill(process.pid, signal.SIGKILL)
                if stamps is not None:
                    stamps.append(time.monotonic())
                killed.set()
        time.sleep(0.005)


def costly_problem():
    """The 16-box example with its audience sampled every 0.05 m (some 900 samples): tens of ms a
    design, so that a task runs long enough to be caught running."""
    d, config = optimise.load(EXAMPLES / "optimise_16_boxes.toml")
    return dataclasses.replace(d, audience=[dataclasses.replace(line, step=0.05) for line in d.audience]), config


def test_a_worker_killed_mid_optimisation_has_its_designs_evaluated_again(cluster):
    c, client = cluster
    d, config = optimise.load(VENUES / "hall_balcony_feet.toml")
    expected = optimise.optimise(d, config, max_evaluations=1500)
    victim = c.add_worker("victim-of-the-search", threads=1)
    client.wait_for_workers(3, timeout=60)
    address = next(a for a, w in client.scheduler_info()["workers"].items() if w["name"] == "victim-of-the-search")
    killed, watching = threading.Event(), threading.Event()

    def progress(count, best):
        watching.set()  # the problem is on the workers and the search under way

    def watch():
        watching.wait(120)
        kill_when_busy(client, victim, address, "zelk-opt-", killed)

    killer = threading.Thread(target=watch, daemon=True)
    killer.start()
    try:
        got = distributed.optimise(client, d, config, max_evaluations=1500, progress=progress)
    finally:
        watching.set()
        killed.set()
        killer.join()
    assert victim.wait(timeout=10) == -signal.SIGKILL
    assert angles(got.design) == angles(expected.design)
    assert got.objectives == expected.objectives and got.evaluations == expected.evaluations
    assert address not in client.scheduler_info()["workers"]


def test_a_worker_that_joins_during_the_search_is_given_the_problem(tmp_path):
    d, config = optimise.load(VENUES / "raked_tier_feet.toml")
    # A budget that leaves rounds of restarts after the first descents.
    expected = optimise.optimise(d, config, max_evaluations=8000)
    c = Cluster(tmp_path)
    try:
        first = c.add_worker("first")
        client = c.client(1)
        try:
            late = {}

            def progress(count, best):
                # After a few batches: a new worker joins and the first one dies, so that every later
                # design is evaluated by a worker that was not there when the search began.
                if not late and count > 40:
                    late["address"] = None
                    c.add_worker("late")
                    client.wait_for_workers(2, timeout=60)
                    os.kill(first.pid, signal.SIGKILL)
                    first.wait(timeout=10)
                    deadline = time.monotonic() + 30
                    while len(client.scheduler_info()["workers"]) > 1 and time.monotonic() < deadline:
                        time.sleep(0.05)
                    late["address"], = client.scheduler_info()["workers"]
                    late["at"] = count

            with distributed_pkg.get_task_stream(client) as stream:
                got = distributed.optimise(client, d, config, max_evaluations=8000, progress=progress)
        finally:
            client.close()
    finally:
        c.stop()
    assert angles(got.design) == angles(expected.design) and got.objectives == expected.objectives
    assert late["at"] < got.evaluations
    assert any(task["worker"] == late["address"] for task in stream.data if str(task["key"]).startswith("zelk-opt-"))


def test_a_task_lost_with_its_workers_stops_the_run_naming_what_it_held(tmp_path, hang):
    d, _ = hang
    grid = zelk.Grid(d.grid.x, d.grid.y, 0.125, inside=d.grid.inside)
    n = int(np.prod(grid.shape))
    venue, config = costly_problem()
    cases = [
        ("map", "zelk-spl-",
         lambda client: distributed.spl_map(d.engine(), grid, d.bands, client,
                                            task_bounds_override=list(range(0, n, 400)) + [n]),
         r"receivers \d+ to \d+ could not be computed: KilledWorker: .+"),
        ("optimisation", "zelk-opt-",
         lambda client: distributed.optimise(client, venue, config, max_evaluations=300),
         r"descent \d+ of the search's round \d+ could not be run: KilledWorker: .+"),
    ]
    for what, prefix, run, message in cases:
        # A scheduler that gives a task up with the first worker lost while running it (Dask's
        # default is three), so that one SIGKILL is enough.
        logs = tmp_path / what
        logs.mkdir()
        c = Cluster(logs, allowed_failures=0)
        try:
            c.add_worker("steady")
            victim = c.add_worker("victim")
            client = c.client(2)
            try:
                address = next(a for a, w in client.scheduler_info()["workers"].items() if w["name"] == "victim")
                killed = threading.Event()
                killer = threading.Thread(target=kill_when_busy, args=(client, victim, address, prefix, killed),
                                          daemon=True)
                killer.start()
                try:
                    with pytest.raises(distributed.ClusterError) as err:
                        run(client)
                finally:
                    killed.set()
                    killer.join()
                assert victim.wait(timeout=10) == -signal.SIGKILL, what
                assert re.fullmatch(message, str(err.value)), (what, str(err.value))
            finally:
                client.close()
        finally:
            c.stop()


class Hung(BaseException):
    """A run that did not end by the time it should have (past every except Exception)."""


@contextlib.contextmanager
def ends_within(seconds: float):
    """Raises Hung in the code under the `with` (the main thread) once `seconds` have passed: a
    run that would wait for ever fails the test instead of stopping the whole stage."""
    def expired(signum, frame):
        raise Hung(f"still running after {seconds:g} s")

    previous = signal.signal(signal.SIGALRM, expired)
    signal.setitimer(signal.ITIMER_REAL, seconds)
    try:
        yield
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


#: The wait for a worker in the runs below, s: long enough for no false alarm, short for the tests.
LONE_WAIT_S = 3.0


def fine_map(hang):
    """The main hang on a grid of 0.125 m in tasks of 400 receivers, and how many are sent."""
    d, _ = hang
    grid = zelk.Grid(d.grid.x, d.grid.y, 0.125, inside=d.grid.inside)
    n = int(np.prod(grid.shape))
    bounds = list(range(0, n, 400)) + [n]
    computed = ~(grid.positions()[:, 0] < binding.BLANK_LIMIT)
    return grid, bounds, sum(bool(computed[a:b].any()) for a, b in zip(bounds[:-1], bounds[1:]))


def test_a_cluster_that_loses_its_only_worker_ends_the_run_after_the_wait(tmp_path, hang, monkeypatch, capsys):
    d, _ = hang
    grid, bounds, sent = fine_map(hang)
    venue, config = costly_problem()
    # The tool's runs wait as long as the module says.
    monkeypatch.setattr(cluster_setup, "WORKER_WAIT_S", LONE_WAIT_S)
    # (what, key prefix of the run's tasks, the run given the scheduler's address: its ClusterError
    #  or the tool's status, the message's end after "has had no worker for 3 s: ", its counts' check)
    batch = r"(\d+) of (\d+) descents of the search's round \d+ were not done \((\d+) designs evaluated before it\)"
    cases = [
        ("map", "zelk-spl-",
         lambda client, address: distributed.spl_map(d.engine(), grid, d.bands, client, task_bounds_override=bounds,
                                                     worker_wait_s=LONE_WAIT_S),
         rf"(\d+) of ({sent}) tasks of the map were not done", lambda left, total: 1 <= left <= total),
        ("optimisation", "zelk-opt-",
         lambda client, address: distributed.optimise(client, venue, config, max_evaluations=300,
                                                      worker_wait_s=LONE_WAIT_S),
         batch, lambda left, total, before: 1 <= left <= total and before < 300),
        ("the tool's map", "zelk-spl-",
         lambda client, address: cli.main(["map", str(EXAMPLES / "main_hang_metres.toml"), "-o",
                                           str(tmp_path / "map-out"), "--step", "0.125", "-q",
                                           "--scheduler", address]),
         r"(\d+) of (\d+) tasks of the map were not done", lambda left, total: 1 <= left <= total),
        ("the tool's search", "zelk-opt-",
         lambda client, address: cli.main(["optimise", str(VENUES / "hall_balcony_feet.toml"), "-o",
                                           str(tmp_path / "optimise-out"), "--evaluations", "1500", "-q",
                                           "--scheduler", address]),
         batch, lambda left, total, before: 1 <= left <= total and before < 1500),
    ]
    c = Cluster(tmp_path)
    try:
        client = distributed.connect(c.address, timeout=30)
        try:
            for i, (what, prefix, run, undone, counts) in enumerate(cases):
                # A new worker for each run, the only one of the scheduler while it lives.
                worker = c.add_worker(f"lone-{i}")
                client.wait_for_workers(1, timeout=60)
                address, = client.scheduler_info()["workers"]
                killed, stamps = threading.Event(), []
                killer = threading.Thread(target=kill_when_busy, args=(client, worker, address, prefix, killed, stamps),
                                          daemon=True)
                killer.start()
                capsys.readouterr()
                try:
                    with ends_within(LONE_WAIT_S + 90):
                        try:
                            status, message = run(client, c.address), None
                        except distributed.ClusterError as err:
                            status, message = None, str(err)
                        ended = time.monotonic()
                finally:
                    killed.set()
                    killer.join()
                assert worker.wait(timeout=10) == -signal.SIGKILL, what
                if what.startswith("the tool"):
                    # One line on stderr, status 2 and nothing written.
                    assert status == 2, what
                    message, = capsys.readouterr().err.splitlines()
                    assert message.startswith("zelk: "), (what, message)
                    message = message[len("zelk: "):]
                    assert not (tmp_path / "map-out").exists() and not (tmp_path / "optimise-out").exists(), what
                else:
                    assert status is None, what
                found = re.fullmatch(rf"the scheduler at {re.escape(c.address)} has had no worker for 3 s: {undone}",
                                     message)
                assert found, (what, message)
                assert counts(*(int(g) for g in found.groups())), (what, message)
                # The whole wait, and not much more: the scheduler sees a killed worker go at once.
                assert LONE_WAIT_S <= ended - stamps[0] < LONE_WAIT_S + 30, (what, ended - stamps[0])
        finally:
            client.close()
    finally:
        c.stop()


def test_a_worker_that_joins_within_the_wait_lets_the_run_go_on(tmp_path, hang):
    d, _ = hang
    grid, bounds, _ = fine_map(hang)
    engine = d.engine()
    venue, config = optimise.load(VENUES / "hall_balcony_feet.toml")
    found = optimise.optimise(venue, config, max_evaluations=1500)
    cases = [
        # (what, key prefix of the run's tasks, the run, its in-process result, the two compared)
        ("map", "zelk-spl-",
         lambda client: distributed.spl_map(engine, grid, d.bands, client, task_bounds_override=bounds,
                                            worker_wait_s=30),
         engine.spl_map(grid, d.bands), lambda got, expected: np.array_equal(got, expected, equal_nan=True)),
        ("optimisation", "zelk-opt-",
         lambda client: distributed.optimise(client, venue, config, max_evaluations=1500, worker_wait_s=30),
         found, lambda got, expected: angles(got.design) == angles(expected.design)
         and got.objectives == expected.objectives and got.evaluations == expected.evaluations),
    ]
    c = Cluster(tmp_path)
    try:
        client = distributed.connect(c.address, timeout=30)
        try:
            for i, (what, prefix, run, expected, same) in enumerate(cases):
                first = c.add_worker(f"first-{i}")
                client.wait_for_workers(1, timeout=60)
                address, = client.scheduler_info()["workers"]
                killed, stamps, alone = threading.Event(), [], []

                def replace():
                    # The only worker killed mid-run; once the scheduler has none, a new one.
                    kill_when_busy(client, first, address, prefix, killed, stamps)
                    if stamps:
                        deadline = time.monotonic() + 20
                        while client.nthreads() and time.monotonic() < deadline:
                            time.sleep(0.01)
                        alone.append(not client.nthreads())
                        c.add_worker(f"second-{i}")

                replacer = threading.Thread(target=replace, daemon=True)
                replacer.start()
                try:
                    with ends_within(120):
                        got = run(client)
                finally:
                    killed.set()
                    replacer.join()
                assert first.wait(timeout=10) == -signal.SIGKILL, what
                assert alone == [True], what  # the run went through a time without any worker
                assert same(got, expected), what
                assert [w["name"] for w in client.scheduler_info()["workers"].values()] == [f"second-{i}"], what
                os.kill(c.processes[-1].pid, signal.SIGTERM)  # the next run's worker is its own
                c.processes[-1].wait(timeout=120)  # a worker under a heavily loaded machine takes its time
                deadline = time.monotonic() + 20
                while client.nthreads() and time.monotonic() < deadline:
                    time.sleep(0.05)
        finally:
            client.close()
    finally:
        c.stop()


def test_the_tool_through_a_scheduler_says_that_threads_are_the_workers(cluster, tmp_path, capsys):
    c, _ = cluster
    path = EXAMPLES / "delay_arc_feet.toml"
    here, there = tmp_path / "here", tmp_path / "there"
    assert cli.main(["map", str(path), "-o", str(here), "--step", "4", "-q"]) == 0
    assert cli.main(["map", str(path), "-o", str(there), "--step", "4", "-q", "--scheduler", c.address,
                     "--threads", "3"]) == 0
    assert capsys.readouterr().err.splitlines() == [
        "zelk: --threads does not apply to the workers of a scheduler: each uses the threads it was started "
        "with (dask worker --nthreads)"]
    a, b = np.load(here / "levels.npz"), np.load(there / "levels.npz")
    assert np.array_equal(a["grid_levels"], b["grid_levels"], equal_nan=True)


def test_a_closed_port_ends_in_one_line_naming_the_address(tmp_path):
    address = f"tcp://127.0.0.1:{free_port()}"
    out = tmp_path / "out"
    run = subprocess.run([str(ROOT / "zelk"), "map", str(EXAMPLES / "delay_arc_feet.toml"), "-o", str(out),
                          "--scheduler", address], capture_output=True, text=True, timeout=90,
                         env=worker_env())
    assert run.returncode == 2
    assert run.stderr.splitlines() == [f"zelk: cannot reach the scheduler at {address}: connection refused"]
    assert not out.exists()


def test_an_ipv6_address_is_taken():
    with socket.socket(socket.AF_INET6) as probe:
        try:
            probe.bind(("::1", 0))
        except OSError:
            pytest.skip("no IPv6 loopback here")
        address = f"tcp://[::1]:{probe.getsockname()[1]}"  # bound, not listening: refused
    with pytest.raises(distributed.SchedulerUnreachable) as err:
        distributed.connect(address, timeout=5)
    assert str(err.value) == f"cannot reach the scheduler at {address}: connection refused"


@pytest.mark.parametrize("reply", [b"", b"HTTP/1.0 400 Bad Request\r\n\r\n"], ids=["closes at once", "answers junk"])
def test_a_listener_that_is_no_scheduler_is_named_as_such_at_once(reply):
    with socket.socket() as listener:
        listener.bind(("127.0.0.1", 0))
        listener.listen(4)
        address = f"tcp://127.0.0.1:{listener.getsockname()[1]}"

        def serve():
            # The probe's connection, then the client's (and its retries): each answered and closed.
            listener.settimeout(20)
            try:
                while True:
                    conn, _ = listener.accept()
                    with conn:
                        if reply:
                            conn.sendall(reply)
            except OSError:
                pass
        threading.Thread(target=serve, daemon=True).start()
        started = time.monotonic()
        with pytest.raises(distributed.SchedulerUnreachable) as err:
            distributed.connect(address, timeout=10)
        assert time.monotonic() - started < 9
    assert str(err.value) == (f"cannot reach the scheduler at {address}: what listens there is not a Dask scheduler "
                              "(it closed the connection, or answered what a scheduler does not)")


def test_a_scheduler_that_never_answers_is_given_up_after_the_timeout():
    # A listening socket that never accepts: the connection is made but the scheduler's greeting
    # never comes, as with a host that swallows the packets.
    with socket.socket() as silent:
        silent.bind(("127.0.0.1", 0))
        silent.listen(0)
        address = f"tcp://127.0.0.1:{silent.getsockname()[1]}"
        with pytest.raises(distributed.SchedulerUnreachable) as err:
            distributed.connect(address, timeout=2)
    assert str(err.value) == f"cannot reach the scheduler at {address}: no answer within 2 s"


@pytest.mark.parametrize("argv, message", [
    (["--scheduler", "127.0.0.1:8786"], "argument --scheduler: expected tcp://HOST:PORT, got '127.0.0.1:8786'"),
    (["--scheduler", "tcp://host"], "argument --scheduler: expected tcp://HOST:PORT, got 'tcp://host'"),
    (["--scheduler", "tcp://127.0.0.1:99999"],
     "argument --scheduler: expected tcp://HOST:PORT with a port from 1 to 65535, got 'tcp://127.0.0.1:99999'"),
    (["--scheduler", "tcp://[::1:8786"], "argument --scheduler: expected tcp://HOST:PORT, got 'tcp://[::1:8786'"),
    (["--workers", "0"], "argument --workers: expected 1 or more worker processes, got '0'"),
    (["--workers", "two"], "argument --workers: expected 1 or more worker processes, got 'two'"),
    (["--workers", "2", "--scheduler", "tcp://127.0.0.1:1"], "not allowed with argument"),
])
def test_bad_cluster_options(tmp_path, capsys, argv, message):
    with pytest.raises(SystemExit) as exit_:
        cli.main(["map", str(EXAMPLES / "delay_arc_feet.toml"), "-o", str(tmp_path / "out"), *argv])
    assert exit_.value.code == 2
    assert message in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_a_worker_without_the_engine_is_named(tmp_path):
    c = Cluster(tmp_path)
    try:
        c.add_worker("good")
        c.add_worker("broken", library=str(tmp_path / "missing" / "libzelk.so"))
        client = c.client(2)
        d, config = optimise.load(VENUES / "flat_floor_metres.toml")
        try:
            broken = next(a for a, w in client.scheduler_info()["workers"].items() if w["name"] == "broken")
            for what, run in [("map", lambda: distributed.spl_map(zelk.Engine("m"), np.zeros((4, 2)), [[1000.0]],
                                                                  client)),
                              ("optimisation", lambda: distributed.optimise(client, d, config, max_evaluations=50))]:
                with pytest.raises(distributed.ClusterError) as err:
                    run()
                assert str(err.value) == (f"worker {broken} (broken) cannot load the engine: ZELK_LIBRARY="
                                          f"{tmp_path / 'missing' / 'libzelk.so'} is not a file"), what
        finally:
            client.close()
    finally:
        c.stop()


def test_a_worker_with_another_build_of_the_library_is_named(tmp_path, hang):
    # The same code with one byte more at the end: another file to the digest, the same levels.
    other = tmp_path / "other" / "libzelk.so"
    other.parent.mkdir()
    other.write_bytes(pathlib.Path(LIBRARY).read_bytes() + b"\0")
    d, _ = hang
    c = Cluster(tmp_path)
    try:
        c.add_worker("other", library=str(other))
        client = c.client(1)
        try:
            with warnings.catch_warnings(record=True) as caught:
                warnings.simplefilter("always")
                got = distributed.spl_map(d.engine(), d.audience[0], d.bands, client)
            address = next(iter(client.scheduler_info()["workers"]))
        finally:
            client.close()
    finally:
        c.stop()
    notes = [str(w.message) for w in caught if issubclass(w.category, distributed.ClusterWarning)]
    assert len(notes) == 1 and notes[0].startswith(f"worker {address} runs another build of the library ({other}")
    assert np.array_equal(got, d.engine().spl_map(d.audience[0], d.bands))


def test_local_cluster_of_the_tool_writes_the_in_process_results(tmp_path):
    path = EXAMPLES / "main_hang_metres.toml"
    here, there = tmp_path / "here", tmp_path / "there"
    assert cli.main(["map", str(path), "-o", str(here), "--step", "1.0", "-q"]) == 0
    assert cli.main(["map", str(path), "-o", str(there), "--step", "1.0", "-q", "--workers", "2",
                     "--threads", "1"]) == 0
    a, b = np.load(here / "levels.npz"), np.load(there / "levels.npz")
    assert sorted(a.files) == sorted(b.files)
    for key in a.files:
        assert np.array_equal(a[key], b[key], equal_nan=a[key].dtype.kind == "f"), key
    for name in ("grid.csv", "audience.csv"):
        assert (here / name).read_bytes() == (there / name).read_bytes(), name


def assert_same_files(here: pathlib.Path, there: pathlib.Path) -> None:
    files = sorted(p.name for p in here.iterdir())
    assert files == sorted(p.name for p in there.iterdir()) and "optimised.toml" in files
    assert any(name.startswith("map_after_") for name in files)
    for name in files:
        if name == "optimise.json":  # the same but for the search's time
            import json

            a, b = (json.loads((folder / name).read_text()) for folder in (here, there))
            assert a.pop("seconds") >= 0 and b.pop("seconds") >= 0 and a == b
            continue
        assert (here / name).read_bytes() == (there / name).read_bytes(), name


def test_local_cluster_of_the_tool_optimises_as_in_process(tmp_path):
    path = VENUES / "raked_tier_feet.toml"
    here, there = tmp_path / "here", tmp_path / "there"
    common = ["--evaluations", "300", "-q"]
    assert cli.main(["optimise", str(path), "-o", str(here), *common]) == 0
    assert cli.main(["optimise", str(path), "-o", str(there), *common, "--workers", "2", "--threads", "1"]) == 0
    assert_same_files(here, there)


@pytest.mark.parametrize("venue", ["floor_balcony_metres.toml", "left_right_plane_metres.toml"])
def test_the_tool_optimises_through_a_scheduler_as_in_process(cluster, tmp_path, venue):
    c, client = cluster
    path = VENUES / venue
    here, there = tmp_path / "here", tmp_path / "there"
    common = ["--evaluations", "600", "-q"]
    assert cli.main(["optimise", str(path), "-o", str(here), *common]) == 0
    with distributed_pkg.get_task_stream(client) as stream:
        assert cli.main(["optimise", str(path), "-o", str(there), *common, "--scheduler", c.address]) == 0
    assert_same_files(here, there)
    descents = {str(task["key"]) for task in stream.data if str(task["key"]).startswith("zelk-opt-descend-")}
    assert len(descents) >= 2  # the search's descents went to the cluster side by side, not one long task


def test_levels_on_disk_match_the_levels_in_memory(cluster, hang, tmp_path):
    _, client = cluster
    d, grid = hang
    engine = d.engine()
    expected = engine.spl_map(grid, d.bands)
    for what, kwargs in [("in-process", {"chunk_size": 333}), ("cluster", {"client": client})]:
        path = tmp_path / f"{what}.npy"
        got = engine.spl_map(grid, d.bands, store=path, **kwargs)
        assert isinstance(got.base, np.memmap) or isinstance(got, np.memmap), what
        assert np.array_equal(got, expected, equal_nan=True), what
        on_disk = np.load(path, mmap_mode="r")
        assert on_disk.shape == (len(d.bands), *grid.shape), what  # band-major: one band is one block
        assert np.array_equal(on_disk[2], expected[:, :, 2], equal_nan=True), what
        assert sorted(p.name for p in tmp_path.iterdir() if p.name.startswith(".")) == [], what


def test_a_failed_map_leaves_no_file(tmp_path, monkeypatch):
    engine = zelk.Engine("m")
    engine.add(zelk.LineArray([zelk.Box(0.35)], x=0.0, y=5.0))
    calls = []

    def failing(xy, freqs, out=None):
        calls.append(len(xy))
        if len(calls) == 2:
            raise KeyboardInterrupt
        return np.zeros((len(xy), np.shape(freqs)[0]))

    monkeypatch.setattr(binding, "contour_spl", failing)
    with pytest.raises(KeyboardInterrupt):
        engine.spl_map(np.zeros((10, 2)), [[1000.0]], chunk_size=4, store=tmp_path / "levels.npy")
    assert list(tmp_path.iterdir()) == []


def test_the_tool_writes_a_map_larger_than_memory_to_disk(tmp_path, capsys, hang):
    d, _ = hang
    path = EXAMPLES / "main_hang_metres.toml"
    step = "0.125"
    size = design.map_size(d, zelk.Grid(d.grid.x, d.grid.y, float(step), inside=d.grid.inside))
    limit = size.bytes // 2 ** 20  # MiB: the run passes it with the levels in memory, not on disk
    assert size.bytes_on_disk <= limit * 2 ** 20 < size.bytes
    here, disk = tmp_path / "memory", tmp_path / "disk"
    assert cli.main(["map", str(path), "-o", str(here), "--step", step, "-q"]) == 0
    assert cli.main(["map", str(path), "-o", str(disk), "--step", step, "--max-memory", str(limit)]) == 0
    err = capsys.readouterr().err
    assert f"more than --max-memory {limit} MiB: the levels are written task by task to grid_levels.npy" in err
    memory = np.load(here / "levels.npz")
    levels = np.load(disk / "grid_levels.npy", mmap_mode="r")
    assert np.array_equal(np.moveaxis(levels, 0, -1), memory["grid_levels"], equal_nan=True)
    assert "grid_levels" not in np.load(disk / "levels.npz").files
    assert not (disk / "grid.csv").exists() and "grid.csv is not written" in err
    for name in ["audience.csv"] + [p.name for p in here.glob("map_*.png")]:
        assert (disk / name).read_bytes() == (here / name).read_bytes(), name
    # Past the limit even with the levels on disk, the map is refused as before.
    refused = tmp_path / "refused"
    assert cli.main(["map", str(path), "-o", str(refused), "--step", step, "--max-memory", "1"]) == 2
    assert "at most 1 MiB of memory" in capsys.readouterr().err and not refused.exists()


@pytest.mark.parametrize("q", [99.5, 50.0, 0.0, 100.0, 37.3])
def test_percentile_of_levels_on_disk_is_numpys(tmp_path, monkeypatch, q):
    # Few values gathered at once, so that the histogram passes narrow the range several times.
    monkeypatch.setattr(disk_levels, "_SELECT_GATHER", 50)
    rng = np.random.default_rng(int(q * 10))
    for trial in range(40):
        shape = (int(rng.integers(1, 30)), int(rng.integers(1, 30)), int(rng.integers(1, 5)))
        levels = rng.normal(90, 10, shape).round(int(rng.integers(0, 3)))  # rounding makes ties
        levels[rng.random(shape) < 0.2] = np.nan
        levels[rng.random(shape) < 0.1] = -600.0
        path = tmp_path / f"{trial}.npy"
        file = np.lib.format.open_memmap(path, mode="w+", dtype=np.float64, shape=(shape[2], *shape[:2]))
        file[...] = np.moveaxis(levels, -1, 0)
        finite = levels[np.isfinite(levels) & (levels > -600)]
        expected = float(np.percentile(finite, q)) if finite.size else None
        assert distributed.level_percentile(np.moveaxis(file, 0, -1), q) == expected, (trial, shape)
        del file


@pytest.mark.parametrize("what, computed, seconds, threads, check", [
    # A large map: tasks of TARGET_TASK_S each on the slowest worker, whole batches of eight.
    ("large", np.ones(200_000, bool), 1e-3, [1, 1],
     lambda sizes: set(sizes[:-1]) == {256} and sizes[-1] <= 256),
    # A small map: at least TASKS_PER_WORKER tasks per worker, even when they are short.
    ("balance", np.ones(4000, bool), 1e-3, [2, 2, 2],
     lambda sizes: len(sizes) >= distributed.TASKS_PER_WORKER * 3 and set(sizes[:-1]) == {336}),
    # Tiny work per receiver: no task shorter than MIN_TASK_S of work.
    ("cheap receivers", np.ones(100_000, bool), 1e-6, [1] * 8,
     lambda sizes: set(sizes[:-1]) == {40000}),
    ("one receiver", np.ones(1, bool), 1e-3, [1], lambda sizes: sizes == [1]),
])
def test_task_bounds(what, computed, seconds, threads, check):
    bounds = distributed.task_bounds(computed, seconds, threads)
    assert bounds[0] == 0 and bounds[-1] == computed.size and np.all(np.diff(bounds) > 0), what
    sizes = [int(computed[a:b].sum()) for a, b in zip(bounds[:-1], bounds[1:])]
    assert check(sizes), (what, sizes[:5], len(sizes))


def test_task_bounds_count_computed_receivers_only():
    computed = np.zeros(1000, bool)
    computed[100:400] = True  # blank rows before and after the venue
    bounds = distributed.task_bounds(computed, 1e-3, [1])  # 4 tasks of 80 computed receivers at most
    sizes = [int(computed[a:b].sum()) for a, b in zip(bounds[:-1], bounds[1:])]
    assert bounds[0] == 0 and bounds[-1] == 1000
    assert sizes == [80, 80, 80, 60]
    assert distributed.task_bounds(np.zeros(50, bool), 1e-3, [1]) == [0, 50]


@pytest.mark.parametrize("what, n, seconds, threads, expected", [
    # Before any cost is measured: one task per worker, sizes within one design of each other.
    ("unmeasured", 4, None, [2, 1], [0, 2, 4]),
    ("unmeasured, more workers than designs", 3, None, [1] * 8, [0, 1, 2, 3]),
    ("unmeasured, uneven", 9, None, [1] * 4, [0, 3, 6, 9]),
    # Costly designs: the batch's share of each worker, at most one design apart.
    ("costly", 9, 0.1, [1] * 8, [0, 1, 3, 5, 7, 9]),
    ("costly, one design", 1, 0.1, [1] * 8, [0, 1]),
    # Workers of 2 and 1 threads: three tasks, two for the worker of two threads.
    ("uneven workers", 9, 0.1, [2, 1], [0, 3, 6, 9]),
    # ... and past TARGET_TASK_S a task (0.25 s: 2.5 designs of 0.1 s on one thread), tasks of 3.
    ("uneven workers, large batch", 90, 0.1, [2, 1], list(range(0, 91, 3))),
    # A large batch: no task above TARGET_TASK_S of work (0.25 s = 5 designs of 0.05 s).
    ("large batch", 40, 0.05, [1, 1], [0, 5, 10, 15, 20, 25, 30, 35, 40]),
    # Threads speed a worker up: 4 threads do 0.25 s of work in 20 designs of 0.05 s.
    ("threaded workers", 40, 0.05, [4, 4], [0, 20, 40]),
    # Cheap designs: no task below OPT_MIN_TASK_S (0.005 s = 5 designs of 1 ms).
    ("cheap", 9, 0.001, [1] * 8, [0, 4, 9]),
    ("cheap, on threaded workers", 30, 0.001, [2] * 8, [0, 10, 20, 30]),
    ("very cheap", 20, 1e-5, [1] * 8, [0, 20]),
    ("empty batch", 0, 0.1, [1, 1], [0]),
])
def test_batch_bounds(what, n, seconds, threads, expected):
    assert distributed.batch_bounds(n, seconds, threads) == expected, what


def test_the_digest_of_a_problem_tells_every_difference():
    base = {"speed": 343.0, "n_arrays": 1, "splays": np.array([0.0, 1.0, 2.0]),
            "sample_xy": np.zeros((3, 2), np.float32), "gain_range": None}
    variants = [
        ("a scalar", dict(base, speed=343.5)),
        ("an int for a float", dict(base, speed=343)),
        ("an array's value", dict(base, splays=np.array([0.0, 1.0, 2.5]))),
        ("an array's dtype", dict(base, sample_xy=np.zeros((3, 2), np.float64))),
        ("an array's shape", dict(base, sample_xy=np.zeros((2, 3), np.float32))),
        ("a key", {("splay" if k == "splays" else k): v for k, v in base.items()}),
        ("a value where None was", dict(base, gain_range=np.zeros((3, 1)))),
    ]
    digest = distributed.problem_digest(base)
    # Arrays inside dicts and lists (the model's and the planes' arguments) count by their bytes,
    # not by their printed form, which elides the middle of a long array.
    deep = dict(base, map3d=[{"polar_db": np.zeros(2000)}])
    assert distributed.problem_digest(dict(deep, map3d=[{"polar_db": np.zeros(2000)}])) == \
        distributed.problem_digest(deep)
    assert distributed.problem_digest(dict(deep, map3d=[{"polar_db": np.where(np.arange(2000) == 1500, 1.0, 0.0)}])) != \
        distributed.problem_digest(deep)
    assert distributed.problem_digest({k: base[k] for k in reversed(list(base))}) == digest  # order of keys
    assert distributed.problem_digest(dict(base, splays=np.array([0.0, 1.0, 2.0]))) == digest  # equal copies
    fortran = dict(base, sample_xy=np.asfortranarray(np.arange(6, dtype=np.float32).reshape(3, 2)))
    assert distributed.problem_digest(fortran) == \
        distributed.problem_digest(dict(base, sample_xy=np.arange(6, dtype=np.float32).reshape(3, 2)))
    for what, variant in variants:
        assert distributed.problem_digest(variant) != digest, what


def test_a_budget_the_rules_refuse_is_refused_before_the_cluster_is_used():
    # No client at all: anything sent to a cluster would fail otherwise than with the rule's line.
    d, config = optimise.load(VENUES / "flat_floor_metres.toml")
    with pytest.raises(design.DesignError) as err:
        distributed.optimise(None, d, config, max_evaluations=-5)
    assert str(err.value) == "optimise.max_evaluations: expected a whole number of designs from 0 to 2147483647, got -5"


def test_a_scheduler_lost_during_a_run_is_named_in_one_line(tmp_path):
    """The scheduler killed while the map runs on it: one line that names it and what was not done,
    none of Dask's tracebacks, status 2, nothing written."""
    logs = tmp_path / "cluster"
    logs.mkdir()
    c = Cluster(logs)
    out = tmp_path / "out"
    try:
        c.add_worker("w", threads=2)
        c.client(1).close()
        proc = subprocess.Popen([sys.executable, "-m", "zelk", "map", str(EXAMPLES / "main_hang_metres.toml"), "-o",
                                 str(out), "--step", "0.05", "--scheduler", c.address, "-q"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=worker_env())
        try:
            # The run's temporary folder comes before its client: then the tasks go out.
            deadline = time.monotonic() + 60
            while not any(p.name.startswith(".out.zelk-") for p in tmp_path.iterdir()):
                assert time.monotonic() < deadline and proc.poll() is None, "the run never started"
                time.sleep(0.05)
            time.sleep(2.0)
            assert proc.poll() is None, "the map ended before its scheduler could be lost"
            os.kill(c.processes[0].pid, signal.SIGKILL)
            _, err = proc.communicate(timeout=120)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    finally:
        c.stop()
    assert proc.returncode == 2, err
    assert re.fullmatch(rf"zelk: lost the scheduler at {re.escape(c.address)} \(it stopped, or the connection to it "
                        rf"broke\): \d+ of \d+ tasks of the map were not done\n", err), err
    assert not out.exists()
