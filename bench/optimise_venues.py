"""The optimiser on every venue of tests/venues and the example: the objective's terms of the
file as given and of the result, the rigging (monotone splays, boxes whose axis meets no
audience line), the evaluations, the time and why the search ended. With --compare DIR, also the
terms of DIR/NAME/optimised.toml (another run's optimised files, for instance of an older
version) under this version's objective.

    ZELK_LIBRARY=build/libzelk.so /usr/bin/python3 bench/optimise_venues.py [--threads N] [--compare DIR]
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
    if optimise._free(problem, "gain_range"):
        parts.append(np.array([optimise.box_gain_db(b) for b in boxes]))
    if optimise._free(problem, "delay_range"):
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


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--threads", type=int, default=None)
    parser.add_argument("--compare", type=pathlib.Path, default=None)
    args = parser.parse_args()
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
