"""Scaling of a large SPL map and of the optimiser over local Dask clusters, and the cost of one task.

    ZELK_LIBRARY=build/libzelk.so /usr/bin/python3 bench/bench_distributed.py [--scale S] [--workers 1,2,4,8]
        [--evaluations N]

The scene: two hangs of 24 curved boxes and a centre fill of 8 (feet), a grid of 400 x 150 receivers
times --scale, ten bands of three frequencies. The reference is the in-process map on one library
thread; each cluster has N worker processes of one thread each, started and warmed up (library
loaded, a first small map) before its map is timed. Efficiency = speed-up / workers. The cost per
task is the time per task of many tasks of eight receivers of a one-point scene, sent through the
same path (probe, scatter, tasks, gathering) on one worker, minus nothing: it is what a task adds.
Every cluster map is checked bit for bit against the in-process map.

The optimiser: examples/optimise_16_boxes.toml as it is (16 boxes, 187 audience samples, 4 bands x
3 frequencies) and a finer study of the same hang (samples every 0.1 m, octaves 125 Hz ... 8 kHz x
5 frequencies), each searched for --evaluations designs in-process on one library thread and on
every hardware thread, then with its batches of designs evaluated by each cluster (the search on
this machine, zelk.distributed.optimise), and on 2 workers of 4 threads. Evaluations/s, speed-up
against one thread, the split (tasks per batch, designs per task), and the chosen design checked
against the in-process one; and the sizes of the batches of the example's whole search (what
bounds the cluster's gain).

The whole search as `zelk optimise --workers N` runs it: the venues of tests/venues and the example,
each searched with its whole budget (--search-evaluations, default 20000) in-process on every
hardware thread, then on local clusters of N workers sharing the cores (the tool's default: cores
// N threads each), whose workers run the search's independent descents side by side; the time,
the speed-up against in-process, and the result checked against the in-process one.
`--search-only` runs this part alone.
"""

from __future__ import annotations

import argparse
import collections
import logging
import os
import pathlib
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

import numpy as np  # noqa: E402

import zelk  # noqa: E402
from zelk import binding, distributed, optimise  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]


def scene(scale: float):
    engine = zelk.Engine("ft", speed_of_sound=binding.FEET_SPEED, threads=1)
    for x, boxes, splay, delay_ms in ((-30.0, 24, 1.2, 0.0), (30.0, 24, 1.2, 0.0), (0.0, 8, 4.0, 0.2)):
        y = 45.0 if boxes == 24 else 20.0
        engine.add(zelk.LineArray([zelk.Box(1.6, splay=splay if b else 0.0, arc=1.0 + 0.25 * b,
                                            delay_ms=delay_ms * b) for b in range(boxes)], x=x, y=y, tilt=0.0))
    nx, ny = int(round(400 * scale)), int(round(150 * scale))
    grid = zelk.Grid(x=(-60.0, -60.0 + 0.5 * (nx - 1)), y=(0.0, 0.5 * (ny - 1)), step=0.5)
    bands = zelk.octave_bands([63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000, 31.5], per_band=3)
    return engine, grid, bands


def active_points(engine) -> int:
    return int(sum(a.active_mask(engine.speed).sum() for a in engine.arrays))


def timed(fn):
    start = time.perf_counter()
    value = fn()
    return time.perf_counter() - start, value


def cost_per_task(tasks: int) -> float:
    """Seconds a task of eight receivers of a one-point scene takes through one worker, per task."""
    engine = zelk.Engine("ft", speed_of_sound=binding.FEET_SPEED)
    engine.add(zelk.LineArray([zelk.Box(0.0125)], x=0.0, y=10.0))
    xy = np.column_stack([np.linspace(1, 50, 8 * tasks), np.zeros(8 * tasks)])
    client = distributed.local_cluster(1, 1)
    try:
        distributed.spl_map(engine, xy[:8], [[1000.0]], client)
        seconds, _ = timed(lambda: distributed.spl_map(engine, xy, [[1000.0]], client,
                                                       task_bounds_override=list(range(0, 8 * tasks + 1, 8))))
    finally:
        distributed.close_cluster(client)
    return seconds / tasks


def optimiser_scenes() -> list[tuple[str, object, object]]:
    """(name, design, settings) of the optimiser's scenes: the example file, and the same hang
    sampled finer in more bands (written to a file and read back, as the tool reads it)."""
    import tomlkit

    example = ROOT / "examples" / "optimise_16_boxes.toml"
    doc = tomlkit.parse(example.read_text(encoding="utf-8"))
    for line in doc["venue"]["audience"]:
        line["step"] = 0.1
    doc["bands"]["centres"] = [125, 250, 500, 1000, 2000, 4000, 8000]
    doc["bands"]["per_band"] = 5
    doc["optimise"]["bands"] = ["500 Hz", "1 kHz", "2 kHz", "4 kHz", "8 kHz"]
    scenes = []
    with tempfile.TemporaryDirectory(prefix="zelk-bench-") as folder:
        fine = pathlib.Path(folder) / "optimise_16_boxes_fine.toml"
        fine.write_text(tomlkit.dumps(doc), encoding="utf-8")
        loaded = [("example", *optimise.load(example)), ("fine", *optimise.load(fine))]
    for name, d, config in loaded:
        samples = sum(line.shape[0] for line in d.audience)
        freqs = d.bands.freqs[list(config.bands)].size
        scenes.append((f"{name} ({samples} samples, {freqs} frequencies)", d, config))
    return scenes


def same_search(a, b) -> bool:
    return (a.objectives == b.objectives and a.evaluations == b.evaluations
            and [(x.tilt, [box.splay for box in x.boxes]) for x in a.design.arrays]
            == [(x.tilt, [box.splay for box in x.boxes]) for x in b.design.arrays])


def optimiser_in_process(scenes, evaluations: int) -> dict:
    """Per scene: (seconds on one thread, result), printed with the all-thread figure."""
    reference = {}
    print(f"--- the optimiser, {evaluations} designs a search")
    for name, d, config in scenes:
        one_s, result = timed(lambda: optimise.optimise(d, config, threads=1, max_evaluations=evaluations))
        all_s, everywhere = timed(lambda: optimise.optimise(d, config, max_evaluations=evaluations))
        if not same_search(result, everywhere):
            sys.exit(f"{name}: the optimiser's result depends on its threads")
        print(f"{name}: in-process, 1 thread: {result.evaluations / one_s:7.1f} evaluations/s "
              f"({one_s * 1e3 / result.evaluations:.2f} ms per design); {os.cpu_count()} threads: "
              f"{everywhere.evaluations / all_s:7.1f} evaluations/s")
        reference[name] = (one_s, result)
    # What the cluster has to split: the sizes of the batches of the example's whole search.
    name, d, config = scenes[0]
    problem = optimise.problem_arrays(d, config)
    sizes = []

    def counted(designs):
        sizes.append(designs.shape[0])
        return optimise.evaluate_designs(problem, designs)

    whole = optimise.optimise(d, config, evaluate=counted)
    common = ", ".join(f"{size} x {count}" for size, count in collections.Counter(sizes).most_common(6))
    print(f"{name}, the whole search: {whole.evaluations} designs in {len(sizes)} batches; batch size x count: "
          f"{common}, ...")
    return reference


def optimiser_on(client, threads: int, scenes, evaluations: int, reference: dict) -> list[str]:
    """The lines of each scene's search with its batches evaluated by the cluster of `client`
    (`threads` library threads in all: efficiency = speed-up / threads); exits when a search ends
    at another design than in-process."""
    lines = []
    for name, d, config in scenes:
        with distributed.ClusterEvaluation(client, optimise.problem_arrays(d, config)) as evaluation:
            seconds, result = timed(lambda: optimise.optimise(d, config, max_evaluations=evaluations,
                                                              evaluate=evaluation))
        one_s, expected = reference[name]
        speed_up = one_s / seconds
        if not same_search(result, expected):
            sys.exit(f"{name}: the optimisation on {threads} worker threads ends at another design than in-process")
        lines.append(f"  optimiser, {name}: {result.evaluations / seconds:7.1f} evaluations/s  speed-up "
                     f"{speed_up:5.2f}  efficiency {speed_up / threads:4.2f}  {evaluation.batches} batches, "
                     f"{evaluation.tasks / evaluation.batches:.1f} tasks a batch, "
                     f"{evaluation.designs / evaluation.tasks:.1f} designs a task  same design as in-process")
    return lines


def whole_searches(workers: list[int], evaluations: int) -> None:
    """The whole search in-process and on each local cluster, per venue (see the docstring)."""
    root = pathlib.Path(__file__).resolve().parents[1]
    files = sorted((root / "tests" / "venues").glob("*.toml")) + [root / "examples" / "optimise_16_boxes.toml"]
    loaded = [(f.name, *optimise.load(f)) for f in files]
    print(f"--- the whole search, {evaluations} designs, in-process on {os.cpu_count()} threads against "
          f"--workers N (cores shared out)")
    here = {}
    for name, d, config in loaded:
        seconds, result = timed(lambda: optimise.optimise(d, config, max_evaluations=evaluations))
        here[name] = (seconds, result)
        print(f"{name:<28} in-process: {seconds:6.2f} s  {result.evaluations} designs  objective "
              f"{result.objectives['optimised']:.4f}  ({result.reason})")
    for n in workers:
        client = distributed.local_cluster(n)
        try:
            client.wait_for_workers(n)
            for name, d, config in loaded:
                seconds, result = timed(lambda: distributed.optimise(client, d, config, max_evaluations=evaluations))
                own_s, own = here[name]
                if not same_search(result, own):
                    sys.exit(f"{name}: the search on {n} workers ends at another design than in-process")
                print(f"{name:<28} {n} worker{'s' if n > 1 else ' '}: {seconds:6.2f} s  speed-up "
                      f"{own_s / seconds:5.2f}  same design as in-process")
        finally:
            distributed.close_cluster(client)


def main() -> None:
    logging.getLogger("distributed").setLevel(logging.ERROR)  # as the tool: no worker start-up chatter
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="grid side scale (default 1: 400 x 150)")
    parser.add_argument("--workers", default="1,2,4,8", help="cluster sizes (default 1,2,4,8)")
    parser.add_argument("--tasks", type=int, default=500, help="tasks of the cost-per-task run")
    parser.add_argument("--evaluations", type=int, default=600, help="designs of each optimisation (default 600)")
    parser.add_argument("--search-evaluations", type=int, default=20000,
                        help="designs of each whole search (default 20000; 0: none)")
    parser.add_argument("--search-only", action="store_true", help="only the whole searches")
    args = parser.parse_args()
    if args.search_only:
        whole_searches([int(w) for w in args.workers.split(",")], args.search_evaluations)
        return
    scenes = optimiser_scenes()

    engine, grid, bands = scene(args.scale)
    n = int(np.prod(grid.shape))
    terms = n * active_points(engine) * bands.freqs.size
    print(f"scene: {n} receivers x {active_points(engine)} active points x {bands.freqs.size} frequencies "
          f"= {terms:.3g} terms; {os.cpu_count()} cores")
    reference_s, reference = timed(lambda: engine.spl_map(grid, bands))
    print(f"in-process, 1 thread: {reference_s:8.2f} s  {terms / reference_s / 1e6:7.1f} Mterms/s")
    searches = optimiser_in_process(scenes, args.evaluations) if args.evaluations > 0 else None
    for workers in (int(w) for w in args.workers.split(",")):
        client = distributed.local_cluster(workers, 1)
        try:
            client.wait_for_workers(workers)
            distributed.spl_map(engine, grid.positions()[:64], bands, client)  # warm up
            seconds, levels = timed(lambda: distributed.spl_map(engine, grid, bands, client))
            bounds, probe = distributed.plan(engine, grid, bands, client)
            searched = optimiser_on(client, workers, scenes, args.evaluations, searches) if searches else []
        finally:
            distributed.close_cluster(client)
        same = np.array_equal(levels, reference, equal_nan=True)
        speed_up = reference_s / seconds
        print(f"{workers} worker{'s' if workers > 1 else ' '} x 1 thread: {seconds:8.2f} s  speed-up {speed_up:5.2f}  "
              f"efficiency {speed_up / workers:4.2f}  tasks {distributed.task_count(bounds):4d} of "
              f"{bounds[1] - bounds[0]} receivers  ({probe * 1e3:.2f} ms per receiver)  "
              f"{'identical' if same else 'DIFFERENT'} to in-process")
        if not same:
            sys.exit("the cluster's map differs from the in-process map")
        for line in searched:
            print(line)
    if searches:
        # The same 8 threads as fewer processes: each task's designs then share a worker's threads.
        workers, threads = 2, 4
        client = distributed.local_cluster(workers, threads)
        try:
            client.wait_for_workers(workers)
            print(f"{workers} workers x {threads} threads:")
            for line in optimiser_on(client, workers * threads, scenes, args.evaluations, searches):
                print(line.replace("efficiency", "efficiency per thread"))
        finally:
            distributed.close_cluster(client)
    if args.search_evaluations > 0:
        whole_searches([int(w) for w in args.workers.split(",")], args.search_evaluations)
    per_task = cost_per_task(args.tasks)
    print(f"cost per task (tasks of 8 receivers of one point, 1 worker): {per_task * 1e3:.2f} ms")
    print(f"result: one_thread_s={reference_s:.3f} cost_per_task_ms={per_task * 1e3:.3f}")


if __name__ == "__main__":
    main()
