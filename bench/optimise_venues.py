"""The optimiser on every venue of tests/venues and the example: the objective's terms of the
file as given and of the result, the rigging (monotone splays, boxes whose axis meets no
audience line), the evaluations, the time and why the search ended. With --compare DIR, also the
terms of DIR/NAME/optimised.toml (another run's optimised files, for instance of an older
version) under this version's objective.

    ZELK_LIBRARY=build/libzelk.so /usr/bin/python3 bench/optimise_venues.py [--threads N] [--compare DIR]
        [--ils VENUE.toml]

With --ils, instead: an iterated local search of ten times the search's budget on that venue (a
kick of random splays, tilt and gains of the best design so far, NumPy's generator seeded 1, then
the engine's descent, ZELK_OPTIMISE_DESCEND, kept when better), against the search itself.
"""

from __future__ import annotations

import argparse
import pathlib
import sys
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402

from zelk import optimise  # noqa: E402


def vector(problem: dict, d) -> np.ndarray:
    """The design vector of design d in the problem's layout."""
    boxes = [b for a in d.arrays for b in a.boxes]
    parts = [np.array([a.tilt for a in d.arrays]), np.array([b.splay for b in boxes])]
    if optimise.is_free(problem, "gain_range"):
        parts.append(np.array([optimise.box_gain_db(b) for b in boxes]))
    if optimise.is_free(problem, "delay_range"):
        parts.append(np.array([b.delay_ms / 1000.0 for b in boxes]))
    return np.concatenate(parts)


def describe(problem, config, d) -> str:
    t = optimise.objective_terms(problem, vector(problem, d)[None, :])[0]
    terms = dict(zip(optimise.TERMS, t))
    rows = optimise.rigging(d, config.arrays)
    misses = sum(r["line"] is None for r in rows)
    monotone = all(list(s[1:]) == sorted(s[1:]) for s in ([b.splay for b in d.arrays[i].boxes] for i in config.arrays))
    return (f"J {terms['homogeneity_db']:6.3f}  loss {terms['level_loss_db']:6.2f}  tonal {terms['tonal_db']:5.3f}  "
            f"spill {terms['spill']:6.3f}  total {terms['objective']:7.3f}  monotone {'yes' if monotone else 'no '}  "
            f"axes meeting no line {misses}/{len(rows)}")


def iterated_local_search(path: pathlib.Path, threads, budget: int) -> None:
    d, config = optimise.load(path)
    problem = optimise.problem_arrays(d, config, threads=threads)
    start = time.perf_counter()
    result = optimise.optimise(d, config, threads=threads, problem=problem)
    print(f"{path.name}: the search: objective {result.objectives['optimised']:.4f} "
          f"(J {result.terms['after']['homogeneity_db']:.4f}) in {result.evaluations} designs, "
          f"{time.perf_counter() - start:.1f} s, {result.reason}")
    rng = np.random.default_rng(1)
    n_arrays, n_total = len(problem["n_boxes"]), len(problem["splay"])
    splays = np.unique(problem["splays"])
    gain = problem["gain_range"]
    best = optimise.start_vector(problem)
    best_value = optimise.evaluate_designs(problem, best[None, :])[0]
    used, start = 1, time.perf_counter()
    while used < 10 * budget:
        x = best.copy()
        for _ in range(1 + rng.integers(max(1, n_total // 3))):
            i = n_arrays + rng.integers(n_total)
            place = np.searchsorted(splays, x[i]) + rng.choice([-2, -1, 1, 2])
            x[i] = splays[np.clip(place, 0, len(splays) - 1)]
        lo, hi = problem["tilt_range"][0]
        if hi > lo:
            x[0] = np.clip(round(x[0] + rng.uniform(-1, 1) * (hi - lo) / 40, 2), lo, hi)
        if gain is not None and optimise.is_free(problem, "gain_range"):
            g_lo, g_hi, g_step = gain[0]
            for _ in range(1 + rng.integers(max(1, n_total // 3))):
                i = n_arrays + n_total + rng.integers(n_total)
                k = np.clip(round((x[i] - g_lo) / g_step) + rng.choice([-3, -2, -1, 1, 2, 3]), 0,
                            int(np.floor((g_hi - g_lo) / g_step + 1e-9)))
                x[i] = g_lo + k * g_step
        if problem["monotone"]:  # the kick kept riggable: boxes 2 ... n raised to the box above
            s = x[n_arrays:n_arrays + n_total]
            s[1:] = np.maximum.accumulate(np.concatenate([[s[1]], s[2:]])) if n_total > 1 else s[1:]
        ends, values, count = optimise.descend_designs(problem, x[None, :], np.array([10 * budget - used]))
        used += int(count[0])
        if values[0] < best_value:
            best, best_value = ends[0], values[0]
    terms = dict(zip(optimise.TERMS, optimise.objective_terms(problem, best[None, :])[0]))
    print(f"{path.name}: iterated local search: objective {best_value:.4f} (J {terms['homogeneity_db']:.4f}) "
          f"in {used} designs, {time.perf_counter() - start:.1f} s")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--compare", type=pathlib.Path, default=None)
    parser.add_argument("--ils", type=pathlib.Path, default=None)
    args = parser.parse_args()
    if args.ils is not None:
        iterated_local_search(args.ils, args.threads, optimise.LIBRARY_BUDGET)
        return
    files = sorted((ROOT / "tests" / "venues").glob("*.toml")) + [ROOT / "examples" / "optimise_16_boxes.toml"]
    for f in files:
        d, config = optimise.load(f)
        problem = optimise.problem_arrays(d, config, threads=args.threads)
        start = time.perf_counter()
        result = optimise.optimise(d, config, threads=args.threads, problem=problem)
        seconds = time.perf_counter() - start
        print(f"{f.name}")
        print(f"  file       {describe(problem, config, d)}")
        if args.compare is not None and (args.compare / f.stem / "optimised.toml").exists():
            other = optimise.load(args.compare / f.stem / "optimised.toml")[0]
            print(f"  compared   {describe(problem, config, other)}")
        print(f"  optimised  {describe(problem, config, result.design)}")
        print(f"             {result.evaluations} designs, {seconds:.1f} s, {result.reason}; splays "
              + "; ".join(" ".join(f"{b.splay:g}" for b in result.design.arrays[i].boxes) for i in config.arrays))


if __name__ == "__main__":
    main()
