"""The command-line tool on a large map: how much of a run is not the engine's own time.

    ZELK_LIBRARY=build/libzelk.so /usr/bin/python3 bench/bench_tool.py [--repeat N] [--chunks]

The scene: 400 x 200 receivers (every 0.5 ft over 200 x 100 ft), 8 octave bands of 5
frequencies, two hangs of 24 curved boxes and a fill of 8 (7168 points), a floor and a balcony.
The tool runs in this process (`zelk map ... -q`, continuous colours and with isobars, and once
with its files written in this one process instead of worker processes); the time
inside the library's X_CONTOUR_SPL calls is the engine's, the rest (loading and checking the
design, the blanking, plotting, writing the files) is the tool's overhead. The figure to watch is
overhead / engine, which should stay at or below 0.5 with the engine on all cores.

--chunks also times the grid's engine calls at several receivers-per-call sizes (the default
chunk of Engine.spl_map is chosen from this), against one call for the whole grid.
"""

from __future__ import annotations

import argparse
import contextlib
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))

import numpy as np  # noqa: E402

import zelk  # noqa: E402
from zelk import binding, design, output, plots  # noqa: E402
from zelk.commands import cli  # noqa: E402


def hang(name: str, x: float, y: float, boxes: int, tilt: float) -> str:
    rows = [f'[[array]]\nname = "{name}"\nx = {x}\ny = {y}\ntilt = {tilt}']
    for b in range(boxes):
        rows.append(f"  [[array.box]]\n  face = 1.6\n  splay = {0.0 if b == 0 else 0.5 + 0.1 * b:.2f}\n"
                    f"  arc = {1.0 + 0.25 * b}\n  gain_db = {-0.1 * b:.1f}")
    return "\n".join(rows)


DESIGN = "\n".join([
    'unit = "ft"', "temperature_c = 20.0",
    hang("Left", 2.0, 80.0, 24, 2.0), hang("Right", 12.0, 80.0, 24, 4.0), hang("Fill", 1.0, 20.0, 8, 8.0),
    "[venue.grid]\nx = [0.0, 199.5]\ny = [0.0, 99.5]\nstep = 0.5\nblank_below_audience = true",
    '[[venue.audience]]\nname = "Floor"\npoints = [[10.0, 5.0], [90.0, 5.0], [195.0, 30.0]]\nstep = 0.5\nheight = 4.0',
    '[[venue.audience]]\nname = "Balcony"\npoints = [[120.0, 60.0], [195.0, 75.0]]\nstep = 0.5\nheight = 4.0',
    '[bands]\nkind = "octave"\ncentres = [63, 125, 250, 500, 1000, 2000, 4000, 8000]\nper_band = 5',
])


class Timer:
    """Seconds spent in wrapped functions, by category (the outermost wrapper counts)."""

    def __init__(self):
        self.seconds: dict[str, float] = {}
        self._depth = 0

    def wrap(self, owner, name: str, category: str):
        original = getattr(owner, name)

        def timed(*args, **kwargs):
            outer = self._depth == 0
            self._depth += 1
            start = time.perf_counter()
            try:
                return original(*args, **kwargs)
            finally:
                self._depth -= 1
                if outer:
                    self.seconds[category] = self.seconds.get(category, 0.0) + time.perf_counter() - start
        setattr(owner, name, timed)
        return original


@contextlib.contextmanager
def timed_run():
    timer = Timer()
    originals = [
        (binding, "contour_spl", timer.wrap(binding, "contour_spl", "engine")),
        (design, "load", timer.wrap(design, "load", "loading and checking")),
        (output.RunOutput, "write_all", timer.wrap(output.RunOutput, "write_all", "files")),
    ]
    try:
        yield timer
    finally:
        for owner, name, original in originals:
            setattr(owner, name, original)


def run_map(path: pathlib.Path, folder: pathlib.Path, options: list[str]) -> tuple[float, dict[str, float]]:
    with timed_run() as timer:
        start = time.perf_counter()
        status = cli.main(["map", str(path), "-o", str(folder), "-q", *options])
        total = time.perf_counter() - start
    assert status == 0, status
    return total, timer.seconds


def chunk_sweep(d: design.Design, repeat: int) -> None:
    """Engine time of the grid at several receivers per call, the sizes taken in turn round after
    round (best of `repeat` each), for the large scene and for one small array with one band."""
    small = zelk.Engine(d.unit, speed_of_sound=d.speed)
    small.add(zelk.LineArray([zelk.Box(1.6, splay=2.0 * b) for b in range(3)], x=2.0, y=60.0, tilt=10.0))
    xy = d.grid.positions()
    scenes = [("large scene", d.engine(), d.bands.freqs), ("small scene", small, d.bands.freqs[3:4])]
    print(f"\nreceivers per engine call, grid of {xy.shape[0]} receivers, {os.cpu_count()} hardware threads "
          f"(best of {repeat}; 'auto' is Engine.spl_map's default)")
    for label, engine, freqs in scenes:
        sizes = [1024, 4096, 16384, None, xy.shape[0]]
        best = {size: np.inf for size in sizes}
        for _ in range(repeat):
            for size in sizes:
                start = time.perf_counter()
                engine.spl_map(xy, freqs, chunk_size=size, progress=False)
                best[size] = min(best[size], time.perf_counter() - start)
        points = sum(int(a.active_mask(engine.speed).sum()) for a in engine.arrays)
        terms = xy.shape[0] * points * freqs.size
        auto = zelk.engine.default_chunk(points, freqs.size, xy.shape[0], None)
        print(f"  {label}: {points} points, {freqs.size} frequencies, {terms:.3g} terms")
        for size in sizes:
            name = f"auto ({auto})" if size is None else str(size)
            calls = -(-xy.shape[0] // (auto if size is None else size))
            print(f"    chunk {name:>13s} ({calls:3d} calls): {best[size]:7.3f} s = "
                  f"{best[size] / best[xy.shape[0]]:5.2f} x one call for the whole grid")
        print(f"result: case=chunks scene={label.split()[0]} auto_s={best[None]:.4f} chunk4096_s={best[4096]:.4f} "
              f"one_call_s={best[xy.shape[0]]:.4f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=3, help="runs of each case; the best counts (default 3)")
    parser.add_argument("--chunks", action="store_true", help="also time the engine at several chunk sizes")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="zelk-bench-") as tmp:
        path = pathlib.Path(tmp) / "large.toml"
        path.write_text(DESIGN)
        d = design.load(path)
        points = sum(a.points(d.speed).shape[0] for a in d.arrays)
        ny, nx = d.grid.shape
        print(f"scene: {nx} x {ny} receivers, {len(d.bands)} bands x {d.bands.freqs.shape[1]} frequencies, "
              f"{points} points in {len(d.arrays)} arrays, {len(d.audience)} audience lines, "
              f"{os.cpu_count()} hardware threads")
        cases = (("continuous colour", [], None), ("isobars every 3 dB", ["--isobars", "3"], None),
                 ("isobars, files written in one process", ["--isobars", "3"], 1))
        for label, options, processes in cases:
            runs = []
            output.PROCESSES = processes
            for i in range(args.repeat):
                runs.append(run_map(path, pathlib.Path(tmp) / "out", options))
            output.PROCESSES = None
            total, parts = min(runs, key=lambda r: r[0] - r[1]["engine"])
            engine = parts["engine"]
            overhead = total - engine
            print(f"\n{label}: whole run {total:.3f} s, engine {engine:.3f} s, the rest {overhead:.3f} s "
                  f"= {overhead / engine:.2f} x the engine (best of {args.repeat})")
            for key, seconds in sorted(parts.items(), key=lambda kv: -kv[1]):
                if key != "engine":
                    print(f"  {key:22s} {seconds:6.3f} s")
            other = overhead - sum(v for k, v in parts.items() if k != "engine")
            print(f"  {'everything else':22s} {other:6.3f} s")
            tag = ("isobars" if options else "continuous") + ("_one_process" if processes == 1 else "")
            print(f"result: case={tag} total_s={total:.3f} engine_s={engine:.3f} overhead_s={overhead:.3f} "
                  f"ratio={overhead / engine:.3f}")
        if args.chunks:
            chunk_sweep(d, args.repeat)


if __name__ == "__main__":
    main()
