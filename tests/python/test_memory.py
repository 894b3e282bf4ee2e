"""--max-memory is honest: a map accepted under the limit peaks below it in resident memory, and
one that would not fit is refused before anything is written, with its numbers.

Each run is a real `zelk map` in a child process: its peak RSS is the kernel's own (ru_maxrss of
os.wait4, which covers the processes it started too), and the tree's proportional set size (each
shared page split between the processes that share it) is sampled as it runs, so that writers
running side by side count together.
"""

import math
import os
import re
import subprocess
import sys
import threading
import time

import pytest

from zelk import design
from conftest import ROOT

HEAD = """unit = "m"
speed_of_sound = 343.0
[[array]]
name = "Main"
x = 0.0
y = 8.0
tilt = 2.0
  [[array.box]]
  face = 0.35
  [[array.box]]
  face = 0.35
  splay = 3.0
[model]
occlusion = false
[bands]
kind = "octave"
centres = [500, 1000, 2000]
per_band = 1
"""


def many_lines(count: int, points: int, step: float) -> str:
    """count audience lines of `points` points each over 10 m, sampled every `step`."""
    text = ""
    for i in range(count):
        ps = ", ".join(f"[{1.0 + 10.0 * k / (points - 1):.5f}, {0.01 * i + 0.0001 * k:.5f}]" for k in range(points))
        text += f'[[venue.audience]]\nname = "Row {i + 1}"\npoints = [{ps}]\nstep = {step}\nheight = 1.2\n'
    return text


DESIGNS = {  # each dominated by one part of a map run
    # A grid of 801 x 401 receivers.
    "grid": '[venue.grid]\nx = [1.0, 41.0]\ny = [0.0, 20.0]\nstep = 0.05\n',
    # 64 lines of 500 points each, every 2 mm: 320,064 samples (the tables' name column, the
    # pictures' curves) and a design file of 700 kB.
    "lines": many_lines(64, 500, 0.002),
    # A plane of 800 x 400 samples.
    "plane": '[[venue.plane]]\nname = "Floor"\ncorners = [[1.0, 0.0, -10.0], [41.0, 0.0, -10.0], '
             '[41.0, 0.0, 10.0], [1.0, 0.0, 10.0]]\nstep = 0.05\nheight = 1.2\n',
}


def tree_pss_kib(pid: int) -> int:
    """The proportional set size of a process and all its descendants, KiB (0 once it is gone)."""
    total = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            total += next((int(line.split()[1]) for line in f if line.startswith("Pss:")), 0)
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/children") as f:
                total += sum(tree_pss_kib(int(child)) for child in f.read().split())
    except (OSError, ValueError):
        pass
    return total


#: Starts argv[1:] from a small process and prints its ru_maxrss: a child forked from the test's
#: own (large) process would count the test's pages as its peak, as the kernel keeps the peak of
#: the process image it replaced; this one's are a few MiB, which the run's peak may so include.
MEASURE = """
import os, sys
pid = os.fork()
if pid == 0:
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(usage.ru_maxrss)  # KiB on Linux
sys.exit(os.waitstatus_to_exitcode(status) % 256)
"""


def run_measured(argv) -> tuple[int, str, int, int]:
    """(status, standard error, peak RSS in bytes, sampled peak PSS of the tree in bytes) of one
    run of the tool."""
    env = {**os.environ, "PYTHONPATH": str(ROOT / "python")}
    child = subprocess.Popen(["/usr/bin/python3", "-S", "-c", MEASURE, *argv], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, env=env)
    peak = [0]
    done = threading.Event()

    def sample():
        while not done.is_set():
            peak[0] = max(peak[0], tree_pss_kib(child.pid))
            time.sleep(0.005)

    sampler = threading.Thread(target=sample, daemon=True)
    sampler.start()
    try:
        out, err = child.communicate(timeout=600)
    finally:
        done.set()
        sampler.join()
        if child.poll() is None:  # only on a failure of the test itself
            child.kill()
            child.wait()
    return child.returncode, err.decode(), int(out) * 1024, peak[0] * 1024


def test_the_baseline_is_within_the_estimates_own_share():
    # The interpreter with NumPy, matplotlib, the package and the engine's library: what every
    # run holds before its first receiver. The estimate counts it as BASELINE_BYTES, which also
    # holds a picture's buffers at the largest pixel size, so the bare baseline is well below.
    code = "import numpy, matplotlib, zelk, zelk.plots, zelk.binding; zelk.binding.library()"
    status, err, rss, _ = run_measured([sys.executable, "-c", code])
    assert status == 0, err
    assert 32 * 2 ** 20 < rss < design.BASELINE_BYTES * 0.8


def refused(path, limit: int, estimate: int, size: design.MapSize) -> str:
    """The tool's line for a run past --max-memory."""
    return (f"zelk: {path}: map: expected at most {limit} MiB of memory (raise the limit with --max-memory), got "
            f"about {estimate} MiB for {size.receivers} receivers x {size.bands} bands x {size.freqs} frequencies\n")


@pytest.mark.parametrize("kind", sorted(DESIGNS))
def test_a_run_under_the_limit_peaks_below_it_and_one_past_it_is_refused(tmp_path, kind):
    path = tmp_path / f"{kind}.toml"
    path.write_text(HEAD + DESIGNS[kind])
    d = design.load(path)
    size = design.map_size(d, d.grid)
    part = {"grid": size.grid, "lines": size.lines, "plane": size.planes}[kind]
    assert part > 0.95 * size.receivers > 300_000
    estimate = math.ceil(size.bytes / 2 ** 20)  # MiB, as the check rounds it
    # A grid's levels go to a file as they come when only that fits: the least a grid needs.
    least = math.ceil(size.bytes_on_disk / 2 ** 20) if kind == "grid" else estimate
    assert least < estimate if kind == "grid" else least == estimate

    # Just below the least: refused in one line with the numbers, nothing written.
    out = tmp_path / "refused"
    status, err, _, _ = run_measured([str(ROOT / "zelk"), "map", str(path), "-o", str(out), "-q",
                                      "--max-memory", str(least - 1)])
    assert (status, err) == (2, refused(path, least - 1, estimate, size))
    assert not out.exists()

    # At the estimate (and a grid at the least, its levels on disk): the run is accepted,
    # completes, and its memory stays below the limit; with room for three writers beside it,
    # the three writers' memory counts together.
    roomy = estimate + math.ceil(3 * size.writer_bytes / 2 ** 20)
    assert design.writer_processes(size, roomy) == min(3, os.cpu_count())
    for limit in sorted({least, estimate, roomy}):
        out = tmp_path / f"run{limit}"
        status, err, rss, pss = run_measured([str(ROOT / "zelk"), "map", str(path), "-o", str(out), "-q",
                                              "--threads", "2", "--max-memory", str(limit)])
        assert (status, err) == (0, ""), limit
        assert (out / "levels.npz").is_file()
        assert (out / "grid_levels.npy").is_file() == (limit < estimate)
        assert rss <= limit * 2 ** 20, f"peak RSS {rss / 2 ** 20:.0f} MiB past --max-memory {limit}"
        assert pss <= limit * 2 ** 20, f"peak PSS {pss / 2 ** 20:.0f} MiB past --max-memory {limit}"


def test_writers_run_side_by_side_only_where_the_limit_leaves_room():
    size = design.MapSize(500_000, 0, 0, 3, 1)
    mib = math.ceil(size.bytes / 2 ** 20)
    per_writer = size.writer_bytes / 2 ** 20
    assert design.writer_processes(size, mib) == 1
    assert design.writer_processes(size, mib + math.ceil(per_writer)) == 1  # one more: the tool's own
    room = design.writer_processes(size, mib + math.ceil(3 * per_writer))
    assert room == min(3, os.cpu_count())
    assert design.writer_processes(size, 1 << 20) == os.cpu_count()
    # A grid's pictures grow with its cells, and so does what a writer holds.
    assert design.MapSize(5_000_000, 0, 0, 3, 1).writer_bytes > size.writer_bytes


OPTIMISE_EXAMPLE = ROOT / "examples" / "optimise_16_boxes.toml"


def optimise_design(kind: str) -> str:
    """The optimiser's example (16 boxes, three audience lines, 4 bands of 3 frequencies): as it
    is ("example": 9,096 receivers, the interpreter and the search itself dominate), with its
    grid grown ("grid": 751 x 291 receivers, every 5 cm) or its lines ("lines": 91,438 samples,
    every 0.5 mm, and no grid)."""
    text = OPTIMISE_EXAMPLE.read_text()
    grid = re.compile(r"\[venue\.grid\]\n(?:[a-z].*\n)+")
    assert len(grid.findall(text)) == 1 and text.count("step = 0.25\nheight") == 3
    if kind == "example":
        return text
    if kind == "grid":
        return grid.sub(lambda m: m[0].replace("step = 0.25", "step = 0.05"), text)
    return grid.sub("", text).replace("step = 0.25\nheight", "step = 0.0005\nheight")


@pytest.mark.parametrize("kind", ["example", "grid", "lines"])
def test_an_optimisation_under_the_limit_peaks_below_it_and_one_past_it_is_refused(tmp_path, kind):
    # The search, its maps before and after, their difference and the pictures of each: at the
    # estimate the run completes within it, one MiB below it is refused with its numbers.
    path = tmp_path / f"{kind}.toml"
    path.write_text(optimise_design(kind))
    d = design.load(path)
    size = design.optimise_size(d)
    if kind != "example":
        assert (size.grid if kind == "grid" else size.lines) > 0.95 * size.receivers > 85_000
    estimate = math.ceil(size.bytes / 2 ** 20)
    run = [str(ROOT / "zelk"), "optimise", str(path), "-q", "--threads", "2", "--evaluations", "20"]
    out = tmp_path / "refused"
    status, err, _, _ = run_measured([*run, "-o", str(out), "--max-memory", str(estimate - 1)])
    assert (status, err) == (2, refused(path, estimate - 1, estimate, size))
    assert not out.exists()
    out = tmp_path / "run"
    status, err, rss, pss = run_measured([*run, "-o", str(out), "--max-memory", str(estimate)])
    assert (status, err) == (0, "")
    assert (out / "optimised.toml").is_file()
    assert rss <= estimate * 2 ** 20, f"peak RSS {rss / 2 ** 20:.0f} MiB past --max-memory {estimate}"
    assert pss <= estimate * 2 ** 20, f"peak PSS {pss / 2 ** 20:.0f} MiB past --max-memory {estimate}"
