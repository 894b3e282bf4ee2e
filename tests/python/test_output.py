"""A run's files: complete results or none, the manifest, failed writes and interrupted runs."""

import fcntl
import hashlib
import json
import os
import pathlib
import pty
import re
import resource
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time

import numpy as np
import pytest

from zelk import output
from zelk.commands import cli
from conftest import ROOT

EXAMPLES = ROOT / "examples"
FEET = EXAMPLES / "delay_arc_feet.toml"

#: A small design: one array, a coarse grid over a floor and two bands (fast to run).
SMALL = """
unit = "m"
speed_of_sound = 343.0
[[array]]
name = "Main"
x = 0.0
y = 8.0
tilt = 4.0
  [[array.box]]
  face = 0.35
  [[array.box]]
  face = 0.35
  splay = 3.0
[venue.grid]
x = [0.5, 30.0]
y = [-1.0, 10.0]
step = {step}
blank_below_audience = true
[[venue.audience]]
name = "Floor"
points = [[1.0, 0.0], [28.0, 2.0]]
step = 0.5
height = 1.2
[bands]
kind = "octave"
centres = {centres}
per_band = 3
"""


def small_design(tmp_path, centres=(250, 1000), step=0.5, name="small.toml") -> pathlib.Path:
    path = tmp_path / name
    path.write_text(SMALL.format(centres=list(centres), step=step))
    return path


def snapshot(folder: pathlib.Path) -> dict[str, str]:
    """Every file in the folder by name with the hash of its bytes."""
    return {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(folder.iterdir())}


def temporaries(folder: pathlib.Path) -> list[str]:
    return [p.name for p in folder.parent.iterdir() if p.name.startswith(f".{folder.name}.zelk-")]


def as_from_a_terminal() -> None:
    """A child's SIGINT as a terminal's Ctrl-C finds it: a test run in the background inherits
    SIGINT ignored (the shell's rule for background jobs), which no program can tell from a user's
    choice, so that a SIGINT sent to the child would do nothing."""
    signal.signal(signal.SIGINT, signal.SIG_DFL)


def run_tool(*args, **kwargs) -> subprocess.CompletedProcess:
    return subprocess.run([sys.executable, "-m", "zelk", *map(str, args)], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(ROOT / "python")), **kwargs)


def test_a_second_run_replaces_its_own_files_and_keeps_the_others(tmp_path):
    out = tmp_path / "out"
    seven = small_design(tmp_path, centres=(125, 250, 500, 1000, 2000, 4000, 8000))
    assert cli.main(["map", str(seven), "-o", str(out), "-q"]) == 0
    assert cli.main(["eq", str(seven), "-o", str(out), "-q"]) == 0
    (out / "notes.txt").write_text("the engineer's own file")
    first = snapshot(out)
    assert len([n for n in first if n.startswith("map_")]) == 7 + 1  # and the broadband A-weighted map

    two = small_design(tmp_path, centres=(250, 1000), name="two.toml")
    assert cli.main(["map", str(two), "-o", str(out), "-q"]) == 0
    after = snapshot(out)
    assert sorted(n for n in after if n.startswith("map_")) == ["map_01_250Hz.png", "map_02_1kHz.png", "map_LA_sum.png"]
    assert after["notes.txt"] == first["notes.txt"]                      # never written by the tool
    assert after["eq.png"] == first["eq.png"] and after["eq.csv"] == first["eq.csv"]  # the other command's
    saved = np.load(out / "levels.npz")
    assert list(saved["band_labels"]) == ["250 Hz", "1 kHz"]

    runs = output.read_manifest(out)
    assert set(runs) == {"map", "eq"}
    assert runs["map"]["design"] == str(two) and runs["eq"]["design"] == str(seven)
    assert runs["map"]["design_sha256"] == hashlib.sha256(two.read_bytes()).hexdigest()
    assert runs["map"]["tool"].startswith("zelk ")
    assert sorted(runs["map"]["files"]) == sorted(n for n in after if n not in ("notes.txt", "eq.png", "eq.csv",
                                                                                 output.MANIFEST))
    assert temporaries(out) == []


def test_a_file_the_tool_did_not_write_is_never_replaced(tmp_path, capsys):
    out = tmp_path / "out"
    out.mkdir()
    (out / "grid.csv").write_text("mine\n")
    design = small_design(tmp_path)
    assert cli.main(["map", str(design), "-o", str(out), "-q"]) == 2
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith(f"zelk: {out / 'grid.csv'}: expected no file of this name")
    assert snapshot(out) == {"grid.csv": hashlib.sha256(b"mine\n").hexdigest()}
    assert temporaries(out) == []


@pytest.mark.parametrize("listed", ["../victim.txt", "/tmp/victim.txt", "", ".", output.MANIFEST])
def test_a_manifest_never_reaches_outside_the_folder(tmp_path, listed):
    out = tmp_path / "out"
    out.mkdir()
    victim = tmp_path / "victim.txt"
    victim.write_text("keep")
    (out / output.MANIFEST).write_text(json.dumps({"format": 1, "runs": {"map": {"files": [listed]}}}))
    assert cli.main(["map", str(small_design(tmp_path)), "-o", str(out), "-q"]) == 0
    assert victim.read_text() == "keep"
    assert (out / "levels.npz").is_file()


def test_the_folder_is_made_whole_or_not_at_all(tmp_path, capsys):
    """A missing DIR (and its missing parents) appears only with all files in it."""
    out = tmp_path / "a" / "b" / "out"
    bad = tmp_path / "bad.toml"
    bad.write_text(small_design(tmp_path).read_text().replace("face = 0.35", 'face = "long"', 1))
    assert cli.main(["map", str(bad), "-o", str(out), "-q"]) == 2
    assert not (tmp_path / "a").exists()
    assert cli.main(["map", str(small_design(tmp_path)), "-o", str(out), "-q"]) == 0
    assert {"levels.npz", "grid.csv", output.MANIFEST} <= set(snapshot(out))
    umask = os.umask(0o022)
    os.umask(umask)
    assert out.stat().st_mode & 0o777 == 0o777 & ~umask  # an ordinary folder, not a private temporary one


@pytest.mark.parametrize("where, message", [
    ("afile", "{out}: expected a folder for the results, got a file"),
    ("afile/out", "{out}: expected a folder for the results, but {base}/afile is a file"),
    ("afile/a/out", "{out}: expected a folder for the results, but {base}/afile is a file"),
])
def test_a_file_where_the_folder_should_be(tmp_path, capsys, where, message):
    (tmp_path / "afile").write_text("x")
    out = tmp_path / where
    assert cli.main(["map", str(small_design(tmp_path)), "-o", str(out), "-q"]) == 2
    assert capsys.readouterr().err.splitlines() == ["zelk: " + message.format(out=out, base=tmp_path)]
    assert (tmp_path / "afile").read_text() == "x" and temporaries(tmp_path / "afile") == []


def test_audience_names_that_make_the_same_file_name_get_their_own_files(tmp_path):
    text = small_design(tmp_path).read_text() + """
[[venue.audience]]
name = "Floor/2"
points = [[2.0, 0.0], [20.0, 1.0]]
[[venue.audience]]
name = "Floor_2"
points = [[3.0, 0.0], [25.0, 1.0]]
"""
    design = tmp_path / "names.toml"
    design.write_text(text)
    out = tmp_path / "out"
    assert cli.main(["map", str(design), "-o", str(out), "-q"]) == 0
    pictures = sorted(p.name for p in out.glob("audience_*.png"))
    assert pictures == ["audience_Floor.png", "audience_Floor_2.png", "audience_Floor_2_2.png"]
    assert len(output.read_manifest(out)["map"]["files"]) == len(snapshot(out)) - 1


def _limit_file_size(limit):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
    return apply


@pytest.mark.parametrize("limit, failing", [
    (20_000, "map_01_250Hz.png"),   # the first picture is larger than the limit
    (400_000, "grid.csv"),          # every picture fits, the grid table does not
])
def test_a_failed_write_names_the_file_and_keeps_the_previous_results(tmp_path, limit, failing):
    out = tmp_path / "out"
    design = small_design(tmp_path, step=0.05)
    assert run_tool("map", design, "-o", out, "-q").returncode == 0
    order = output.read_manifest(out)["map"]["files"]  # the order of writing
    assert next(n for n in order if (out / n).stat().st_size > limit) == failing

    (out / "levels.npz").touch()  # a newer time stamp: nothing may touch the file again
    before = snapshot(out)
    mtime = (out / "levels.npz").stat().st_mtime_ns
    run = run_tool("map", design, "-o", out, "-q", preexec_fn=_limit_file_size(limit))
    assert run.returncode == 2
    assert run.stderr.splitlines() == [f"zelk: {out / failing}: File too large"]
    assert snapshot(out) == before and (out / "levels.npz").stat().st_mtime_ns == mtime
    assert temporaries(out) == []


#: Run in a mount namespace of its own (the small file system goes with the process): a first
#: run that fits, then a finer one that fills the disk. $1 the disk, $2 Python, $3 the design,
#: $4 the folder for the findings.
FULL_DISK = """
mount -t tmpfs -o size=1500k tmpfs "$1" || exit 99
"$2" -m zelk map "$3" -o "$1/out" --step 2 -q || exit 98
sha256sum "$1"/out/* > "$4/before"
"$2" -m zelk map "$3" -o "$1/out" --step 0.2 -q 2> "$4/err"
echo $? > "$4/status"
sha256sum "$1"/out/* > "$4/after"
ls -A "$1" > "$4/listing"
"""


def test_a_full_disk_names_the_file_and_keeps_the_previous_results(tmp_path):
    if shutil.which("unshare") is None or subprocess.run(
            ["unshare", "-m", "true"], capture_output=True).returncode != 0:
        pytest.skip("no mount namespace of its own for a small file system here")
    disk, found = tmp_path / "disk", tmp_path / "found"
    disk.mkdir()
    found.mkdir()
    run = subprocess.run(["unshare", "-m", "sh", "-c", FULL_DISK, "sh", str(disk), sys.executable,
                          str(EXAMPLES / "main_hang_metres.toml"), str(found)], capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=str(ROOT / "python")))
    if run.returncode == 99:
        pytest.skip(f"no tmpfs to mount here: {run.stderr.strip()}")
    assert run.returncode == 0, run.stderr
    assert (found / "status").read_text() == "2\n"
    # The file that found the disk full, by its name in DIR (the pictures are written side by side).
    failed = re.fullmatch(rf"zelk: {re.escape(str(disk / 'out'))}/([^/]+): No space left on device\n",
                          (found / "err").read_text())
    assert failed and f"/out/{failed[1]}\n" in (found / "before").read_text()
    assert (found / "after").read_text() == (found / "before").read_text()
    assert (found / "listing").read_text() == "out\n"  # no temporary folder left on the full disk


def test_without_worker_processes_the_tool_writes_the_files_itself(tmp_path, monkeypatch):
    """No process to be had for the workers (fork fails, as at a process limit): the same files,
    written in turn by the tool itself."""
    import errno
    import multiprocessing.context

    design = small_design(tmp_path)
    assert cli.main(["map", str(design), "-o", str(tmp_path / "workers"), "-q"]) == 0

    def no_fork(*args, **kwargs):
        raise OSError(errno.EAGAIN, "Resource temporarily unavailable")
    monkeypatch.setattr(multiprocessing.context.ForkContext, "Pool", no_fork)
    assert cli.main(["map", str(design), "-o", str(tmp_path / "alone"), "-q"]) == 0
    alone, workers = snapshot(tmp_path / "alone"), snapshot(tmp_path / "workers")
    assert alone.keys() == workers.keys()
    assert alone["grid.csv"] == workers["grid.csv"] and alone["audience.csv"] == workers["audience.csv"]


def _wait_for(predicate, timeout=60.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.01)
    return False


def _started(out: pathlib.Path, files: int):
    """True once the run's temporary folder holds at least `files` files."""
    def check():
        for name in temporaries(out):
            try:
                if len(os.listdir(out.parent / name)) >= files:
                    return True
            except FileNotFoundError:
                pass
        return False
    return check


@pytest.mark.parametrize("sig, files, status", [
    (signal.SIGINT, 0, 130),    # while the engine computes the map
    (signal.SIGINT, 2, 130),    # while the files are written
    (signal.SIGTERM, 2, 143),   # terminated while writing: as Ctrl-C
    (signal.SIGKILL, 2, -9),    # killed while writing: the temporary folder stays, the results too
])
def test_an_interrupted_run_leaves_the_previous_results(tmp_path, sig, files, status):
    out = tmp_path / "out"
    assert cli.main(["map", str(FEET), "-o", str(out), "--step", "4", "-q"]) == 0
    before = snapshot(out)
    # A fine grid on two threads keeps the engine busy for many seconds; a coarser one on all
    # threads reaches the files soon, and their writing takes seconds.
    options = ["--step", "0.1", "--threads", "2"] if files == 0 else ["--step", "0.5"]
    proc = subprocess.Popen([sys.executable, "-m", "zelk", "map", str(FEET), "-o", str(out), *options, "-q"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=as_from_a_terminal,
                            env=dict(os.environ, PYTHONPATH=str(ROOT / "python")))
    try:
        assert _wait_for(_started(out, files)), "the run never started writing"
        if files == 0:
            time.sleep(0.5)
        proc.send_signal(sig)
        # Ctrl-C stops the run between two calls of the engine or two files: well within the
        # seconds that the rest of the run would take.
        _, err = proc.communicate(timeout=20)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == status
    if sig != signal.SIGKILL:
        assert err.splitlines() == ["zelk: interrupted" if sig == signal.SIGINT else "zelk: terminated"]
        assert temporaries(out) == []
    assert snapshot(out) == before
    # The next run clears what a killed run left and writes its results.
    assert cli.main(["map", str(FEET), "-o", str(out), "--step", "8", "-q"]) == 0
    assert temporaries(out) == [] and snapshot(out) != before


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
@pytest.mark.parametrize("changed", [False, True], ids=["swallowed", "changed"])
def test_a_signal_whose_exception_a_library_swallows_still_stops_the_run(tmp_path, monkeypatch, capsys, sig,
                                                                         changed):
    """A signal's exception lost where it struck (a library that catches every exception, as
    logging's lock release does) or changed into another (matplotlib's class creation makes a
    RuntimeError of it): the run still ends as interrupted, with its status and its one line (not
    an internal error's besides), and the old results stay byte for byte."""
    from zelk import plots
    out = tmp_path / "out"
    assert cli.main(["map", str(FEET), "-o", str(out), "--step", "8", "-q"]) == 0
    before = snapshot(out)
    real = plots.colour_range  # called by the run itself (the pictures are drawn by its workers)

    def swallowing(*args, **kwargs):
        try:
            os.kill(os.getpid(), sig)
            time.sleep(1)  # the handler runs here, in this frame
        except BaseException as err:  # noqa: BLE001 - the library's fault this test imitates
            if changed:
                raise RuntimeError("Error calling __set_name__") from err
        return real(*args, **kwargs)

    monkeypatch.setattr(plots, "colour_range", swallowing)
    old = signal.signal(signal.SIGINT, output.interrupt)  # as the tool's start sets it
    try:
        capsys.readouterr()
        status = cli.main(["map", str(FEET), "-o", str(out), "--step", "4", "-q"])
    finally:
        signal.signal(signal.SIGINT, old)
    said = capsys.readouterr().err
    assert (status, said) == ((130, "zelk: interrupted\n") if sig == signal.SIGINT else (143, "zelk: terminated\n"))
    assert temporaries(out) == [] and snapshot(out) == before


OPTIMISE = EXAMPLES / "optimise_16_boxes.toml"

#: Per command, the run that writes the old results and the run that is signalled: from the loading of
#: the packages through the engine's calls (and the optimiser's callbacks) to the commit.
SIGNALLED_RUNS = {
    "map": (["map", FEET, "--step", "4"], ["map", FEET, "--step", "0.4"], 10),
    "eq": (["eq", FEET, "--smooth", "3"], ["eq", FEET, "--smooth", "9"], 8),
    "optimise": (["optimise", OPTIMISE, "--evaluations", "200"], ["optimise", OPTIMISE, "--threads", "2"], 8),
    "optimise on a cluster": (["optimise", OPTIMISE, "--evaluations", "200"],
                              ["optimise", OPTIMISE, "--workers", "2", "--evaluations", "4000"], 3),
}


@pytest.mark.parametrize("command", SIGNALLED_RUNS)
def test_a_signal_at_any_moment_leaves_the_old_results_or_the_new_ones(tmp_path, command):
    """SIGINT and SIGTERM at moments spread over the whole run: either the run ends with its one
    line and status (130, 143), the old results byte for byte as they were, or it had finished
    and the new results are complete."""
    first, second, moments = SIGNALLED_RUNS[command]
    out, fresh = tmp_path / "out", tmp_path / "fresh"
    assert run_tool(*first, "-o", out, "-q").returncode == 0
    before = snapshot(out)
    started = time.monotonic()
    assert run_tool(*second, "-o", fresh, "-q").returncode == 0
    duration = time.monotonic() - started
    after = snapshot(fresh)
    assert after != before
    interrupted = 0
    # While the packages load (the interpreter's own first tens of milliseconds, before any of the
    # tool's code runs, are Python's), then spread over the run (a local cluster's start has a
    # test of its own below).
    early = [0.15, 0.3, 0.45]
    times = [*early, *(duration * k / moments for k in range(moments))]
    for k, at_s in enumerate(times):
        sig = (signal.SIGINT, signal.SIGTERM)[k % 2]
        proc = subprocess.Popen([sys.executable, "-m", "zelk", *map(str, second), "-o", str(out), "-q"],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, preexec_fn=as_from_a_terminal,
                                env=dict(os.environ, PYTHONPATH=str(ROOT / "python")))
        try:
            time.sleep(at_s)
            proc.send_signal(sig)
            _, err = proc.communicate(timeout=60)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        at = f"{sig.name} after {at_s:.2f} s of {duration:.2f}: status {proc.returncode}, {err!r}"
        assert temporaries(out) == [], at
        if proc.returncode == 0:  # finished before the signal (or in its commit): the new results, complete
            # (By name and manifest: the EQ frequencies' last bits may differ from run to run.)
            now = snapshot(out)
            assert now.keys() == after.keys() and now[output.MANIFEST] == after[output.MANIFEST], at
            assert err in ("", f"zelk: {'interrupted' if sig == signal.SIGINT else 'terminated'} after the "
                               f"results were complete in {out}/\n"), at
            # The old results back for the next moment.
            shutil.rmtree(out)
            assert run_tool(*first, "-o", out, "-q").returncode == 0
            continue
        interrupted += 1
        # Before the interpreter runs any of the tool (at once), the signal's own default action:
        # the same status to the shell, and nothing to say yet; in the interpreter's own start,
        # before the package's first lines, Python's KeyboardInterrupt (out of the tool's reach).
        said = (128 + sig, "zelk: interrupted\n" if sig == signal.SIGINT else "zelk: terminated\n")
        pythons_own = sig == signal.SIGINT and proc.returncode in (1, -sig) and \
            err.rstrip().endswith("KeyboardInterrupt") and not re.search(r"zelk/(?!__init__\.py)", err)
        assert (proc.returncode, err) in (said, (-sig, "")) or pythons_own, at
        assert snapshot(out) == before, at
    assert interrupted >= len(times) // 2, f"only {interrupted} of {len(times)} runs were still going at their signal"


#: The tool as `python3 -m zelk` starts it (its start's handlers, then `startup.run`, run as the
#: main module), with one moment of its run hooked to send it a signal there (ZELK_TEST_SIGNAL:
#: SIGINT or SIGTERM): ZELK_TEST_AT names the moment (see HOOKED_SIGNALS). "cluster start" only
#: writes one byte to the file descriptor ZELK_TEST_FD as Dask begins to start the local cluster:
#: the test signals.
SIGNAL_AT = """
import gc, os, signal, sys
if __name__ == "__main__":  # not again in a worker process that Dask spawns (it imports this module)
    sys.argv[0] = "zelk"
    import zelk
    import distributed
    from distributed.utils_perf import GCDiagnosis
    from zelk import cluster_maps, output, startup
    at, sig = os.environ["ZELK_TEST_AT"], getattr(signal, os.environ["ZELK_TEST_SIGNAL"])
    if at == "exec":  # in code made from a string, as a dataclass's methods are made
        write_all = output.RunOutput.write_all
        def hooked(self, *args, **kwargs):
            exec("signal.raise_signal(sig)", {"signal": signal, "sig": sig})
            return write_all(self, *args, **kwargs)
        output.RunOutput.write_all = hooked
    elif at == "after the commit":
        commit = output.RunOutput.commit
        def hooked(self):
            commit(self)
            signal.raise_signal(sig)
        output.RunOutput.commit = hooked
    elif at == "gc callback":  # in Dask's own callback of the garbage collector, on this thread
        callback, armed = GCDiagnosis._gc_callback, []
        def hooked(self, phase, info):
            if armed and info["generation"] == 2:
                armed.clear()
                signal.raise_signal(sig)
            return callback(self, phase, info)
        GCDiagnosis._gc_callback = hooked  # before the scheduler takes it
        check_workers = cluster_maps.check_workers
        def checked(*args, **kwargs):
            report = check_workers(*args, **kwargs)
            armed.append(True)
            gc.collect()
            return report
        cluster_maps.check_workers = checked
    elif at == "cluster start":
        init = distributed.LocalCluster.__init__
        def starting(self, *args, **kwargs):
            os.write(int(os.environ["ZELK_TEST_FD"]), b"s")
            init(self, *args, **kwargs)
        distributed.LocalCluster.__init__ = starting
    sys.exit(startup.run())
"""


def signal_at(tmp_path, at: str, sig: signal.Signals, *args, **kwargs) -> subprocess.Popen:
    """The tool (SIGNAL_AT) with its signal at the moment `at`, running. (As a module run by -m,
    as the tool is: the interpreter ends a main module and a -c command differently.)"""
    (tmp_path / "signalled_zelk.py").write_text(SIGNAL_AT)
    env = dict(os.environ, PYTHONPATH=f"{ROOT / 'python'}:{tmp_path}", ZELK_TEST_AT=at, ZELK_TEST_SIGNAL=sig.name,
               **kwargs.pop("env", {}))
    return subprocess.Popen([sys.executable, "-m", "signalled_zelk", *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, preexec_fn=as_from_a_terminal, env=env, **kwargs)


def ended(proc: subprocess.Popen) -> tuple[int, str]:
    """The status and standard error of a tool process; killed (by its own id) if it hangs."""
    try:
        _, err = proc.communicate(timeout=120)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, err


def interrupted(sig: signal.Signals) -> tuple[int, str]:
    """What an interrupted run ends with: the shell's status for the signal and one line."""
    return 128 + sig, "zelk: interrupted\n" if sig == signal.SIGINT else "zelk: terminated\n"


#: Moments of a run where a signal used to do more than stop it in one line, with what the run
#: ends with (None: interrupted, 128 + the signal, in one line; else the status and the line),
#: and the run: an in-process map, or a map on a local cluster.
HOOKED_SIGNALS = {
    # The interpreter marked the KeyboardInterrupt that left exec as unhandled, and killed itself
    # by SIGINT at exit (status -2) after the tool's own line.
    "exec": (None, ["map", FEET, "--step", "4"]),
    # Said twice: once by the exception, once more for the signal its handler remembered.
    "after the commit": (0, ["map", FEET, "--step", "4"]),
    # Raised inside the callback, the exception was printed as ignored (a traceback) and the run
    # went on.
    "gc callback": (None, ["map", FEET, "--step", "4", "--workers", "2"]),
}


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
@pytest.mark.parametrize("at", HOOKED_SIGNALS)
def test_a_signal_at_a_moment_that_used_to_say_more_ends_the_run_in_one_line(tmp_path, at, sig):
    status, args = HOOKED_SIGNALS[at]
    out = tmp_path / "out"
    assert run_tool("map", FEET, "--step", "8", "-o", out, "-q").returncode == 0
    before = snapshot(out)
    got = ended(signal_at(tmp_path, at, sig, *args, "-o", out, "-q"))
    assert temporaries(out) == []
    if status is None:
        assert got == interrupted(sig)
        assert snapshot(out) == before
    else:
        what = "interrupted" if sig == signal.SIGINT else "terminated"
        assert got == (status, f"zelk: {what} after the results were complete in {out}/\n")
        assert snapshot(out) != before  # the new run's results (at a step of 4, not 8)


#: Seconds after Dask begins to start the local cluster (it takes about 0.5 to 1 s) when the signal
#: is sent: from its first steps to past its end (the map after it, every 0.2 ft, takes seconds
#: more: it is still going at the last).
CLUSTER_START_S = [0.0, 0.02, 0.05, 0.1, 0.15, 0.2, 0.3, 0.4, 0.5, 0.65, 0.8, 1.0]


def test_a_signal_while_a_local_cluster_starts_ends_the_run_in_one_line(tmp_path):
    out, scratch = tmp_path / "out", tmp_path / "tmp"
    scratch.mkdir()
    assert run_tool("map", FEET, "--step", "8", "-o", out, "-q").returncode == 0
    before = snapshot(out)
    for k, after_s in enumerate(CLUSTER_START_S):
        sig = (signal.SIGINT, signal.SIGTERM)[k % 2]
        read, write = os.pipe()
        try:
            proc = signal_at(tmp_path, "cluster start", sig, "map", FEET, "--step", "0.2", "--workers", "2", "-o", out, "-q",
                             env={"ZELK_TEST_FD": str(write), "TMPDIR": str(scratch)}, pass_fds=[write])
            os.close(write)
            try:
                ready, _, _ = select.select([read], [], [], 60)
                assert ready and os.read(read, 1) == b"s", "the cluster's start was not reached"
                time.sleep(after_s)
                proc.send_signal(sig)
            finally:
                got = ended(proc)
        finally:
            os.close(read)
        at = f"{sig.name} {after_s:.2f} s into the cluster's start"
        assert got == interrupted(sig), at
        assert temporaries(out) == [] and snapshot(out) == before, at
        assert list(scratch.iterdir()) == [], at  # the workers' scratch space went with the cluster


#: The tool with each rename into DIR counted: killed (SIGKILL) at the third, as on a slow file
#: system in the middle of the commit. argv: the tool's command line.
KILLED_IN_THE_COMMIT = """
import os, signal, sys
from zelk.commands import cli
renames = [0]
real = os.replace
def replace(src, dst):
    renames[0] += 1
    if renames[0] == 3:
        os.kill(os.getpid(), signal.SIGKILL)
    real(src, dst)
os.replace = replace
sys.exit(cli.main(sys.argv[1:]))
"""


def test_a_commit_killed_halfway_is_named_first_in_the_manifest_and_by_the_next_run(tmp_path, capsys):
    out = tmp_path / "out"
    assert cli.main(["map", str(FEET), "-o", str(out), "--step", "4", "-q"]) == 0
    killed = subprocess.run([sys.executable, "-c", KILLED_IN_THE_COMMIT, "map", str(FEET), "-o", str(out),
                             "--step", "2", "-q"], capture_output=True, text=True,
                            env=dict(os.environ, PYTHONPATH=str(ROOT / "python")))
    assert killed.returncode == -signal.SIGKILL
    text = (out / output.MANIFEST).read_text()
    note = (f"{out}: the last map run was stopped while it moved its files in: the files {output.MANIFEST} lists "
            f"for it are a mix of that run and the one before")
    assert next(iter(json.loads(text))) == "incomplete" and json.loads(text)["incomplete"] == note
    capsys.readouterr()
    assert cli.main(["map", str(FEET), "-o", str(out), "--step", "4", "-q"]) == 0
    assert capsys.readouterr().err == f"zelk: {note}; this run replaces them\n"
    assert "incomplete" not in json.loads((out / output.MANIFEST).read_text())
    assert cli.main(["map", str(FEET), "-o", str(out), "--step", "4", "-q"]) == 0
    assert capsys.readouterr().err == ""


def test_ctrl_c_stops_the_map_between_two_engine_calls(tmp_path):
    """SIGINT in the middle of the grid ends the run there: its progress bar never reaches 100 %."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))
    proc = subprocess.Popen([sys.executable, "-m", "zelk", "map", str(FEET), "-o", str(tmp_path / "out"),
                             "--step", "0.1", "--threads", "2"], stdout=subprocess.DEVNULL, stderr=slave,
                            preexec_fn=as_from_a_terminal,
                            env=dict(os.environ, PYTHONPATH=str(ROOT / "python")))
    os.close(slave)
    drawn, signalled = b"", False
    try:
        while True:
            if not select.select([master], [], [], 60)[0]:
                break
            try:
                data = os.read(master, 65536)
            except OSError:  # the terminal closes with the process
                break
            if not data:
                break
            drawn += data
            if not signalled and re.search(rb"grid:\s+[1-9][0-9]?%", drawn):
                proc.send_signal(signal.SIGINT)  # the map is under way
                signalled = True
    finally:
        os.close(master)
        if proc.poll() is None:
            proc.kill()
        proc.wait()
    text = drawn.decode("utf-8", "replace")
    assert signalled, text
    assert proc.returncode == 130 and "zelk: interrupted" in text
    assert 0 < max(int(p) for p in re.findall(r"grid:\s+(\d+)%", text)) < 100
    assert "files:" not in text and not (tmp_path / "out").exists() and temporaries(tmp_path / "out") == []


def test_the_tables_read_back_as_the_engines_numbers():
    columns = [np.array([0.1, np.nan, 1e-300, -600.0]), ["a", "b,c", 'd"e', "f"]]
    text = output.csv_text(["L", "name"], columns)
    import csv
    import io
    rows = list(csv.reader(io.StringIO(text)))
    assert rows[0] == ["L", "name"]
    values = [float(r[0]) if r[0] else np.nan for r in rows[1:]]
    np.testing.assert_array_equal(values, columns[0])
    assert [r[1] for r in rows[1:]] == columns[1]


def test_a_folder_that_refuses_new_files_is_named_not_the_manifests_temporary_file(tmp_path, capsys, monkeypatch):
    """DIR immutable (chattr +i; root may still not add a file): the message names DIR, which the
    user can act on, not the temporary file of the manifest that the tool tried to make there."""
    import errno

    out = tmp_path / "out"
    assert cli.main(["map", str(FEET), "-o", str(out), "--step", "4", "-q"]) == 0
    before = snapshot(out)
    real = tempfile.mkstemp

    def refused(*args, dir=None, prefix=None, **kwargs):
        if dir is not None and pathlib.Path(dir) == out:
            name = os.path.join(dir, f"{prefix}abc123")
            raise PermissionError(errno.EPERM, "Operation not permitted", name)
        return real(*args, dir=dir, prefix=prefix, **kwargs)
    monkeypatch.setattr(tempfile, "mkstemp", refused)
    capsys.readouterr()
    assert cli.main(["map", str(FEET), "-o", str(out), "--step", "8", "-q"]) == 2
    assert capsys.readouterr().err == f"zelk: {out}: Operation not permitted\n"
    assert snapshot(out) == before and temporaries(out) == []
