"""A design gives the same files on every CPU of the project's machines.

NumPy picks its loops by the CPU at run time (AVX-512 ones where it can), and their last bits
differ from the other loops'. The tool must not let that reach its files: every number it derives
from a design comes from the engine's own routines. Each command runs twice on the same design,
once as usual and once with NumPy's AVX-512 loops switched off, and every file both runs write is
compared byte for byte. On a CPU without AVX-512 the two runs take the same loops and agree
trivially; the test still runs and says so.
"""

import os
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

from conftest import ROOT

NO_AVX512 = "AVX512F AVX512CD AVX512_SKX AVX512_CLX AVX512_CNL AVX512_ICL"

RUNS = [
    ("map", "examples/delay_arc_feet.toml"),
    ("map", "examples/main_hang_metres.toml"),
    ("eq", "examples/delay_arc_feet.toml"),
    ("eq", "examples/main_hang_metres.toml"),
    ("eq", "examples/optimise_16_boxes.toml"),
    ("map", "tests/venues/hall_balcony_feet.toml"),
    ("optimise", "tests/venues/shaded_floor_metres.toml"),
    ("map", "tests/designs/valid_surfaces.toml"),
    ("report", "examples/main_hang_metres.toml"),
    ("map", "examples/room_left_right.toml"),  # planes: the map in three dimensions
    ("map", "tests/designs/valid_planes_solids.toml"),  # planes running into the venue's solids: blank samples
    ("optimise", "tests/venues/left_right_plane_metres.toml"),  # the objective over a plane
]


def numpy_has_avx512() -> bool:
    try:
        from numpy.core._multiarray_umath import __cpu_features__
    except ImportError:
        return False
    return bool(__cpu_features__.get("AVX512F")) and bool(__cpu_features__.get("AVX512_SKX"))


def run_tool(command: str, design: str, out: pathlib.Path, extra_env: dict) -> None:
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), **extra_env)
    done = subprocess.run([sys.executable, "-m", "zelk", command, str(ROOT / design), "-o", str(out), "-q"],
                          env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, f"zelk {command} {design}: {done.stderr}"


def files_of(folder: pathlib.Path) -> dict[str, bytes]:
    """Every file's bytes; optimise.json's less the search's own time (its "seconds" line)."""
    def content(p: pathlib.Path) -> bytes:
        data = p.read_bytes()
        return re.sub(rb'(?m)^  "seconds": .*\n', b"", data) if p.name == "optimise.json" else data

    return {str(p.relative_to(folder)): content(p) for p in sorted(folder.rglob("*")) if p.is_file()}


@pytest.mark.parametrize("command, design", RUNS, ids=[f"{c}-{pathlib.Path(d).stem}" for c, d in RUNS])
def test_every_file_is_the_same_with_numpys_avx512_loops_on_and_off(command, design, tmp_path, capsys):
    if not numpy_has_avx512():
        with capsys.disabled():
            print(f"\n  zelk {command} {design}: this CPU has no AVX-512 for NumPy; both runs take the same loops")
    run_tool(command, design, tmp_path / "usual", {})
    run_tool(command, design, tmp_path / "no_avx512", {"NPY_DISABLE_CPU_FEATURES": NO_AVX512})
    usual = files_of(tmp_path / "usual")
    other = files_of(tmp_path / "no_avx512")
    assert sorted(usual) == sorted(other)
    assert usual, "the tool wrote nothing"
    differing = [name for name in usual if usual[name] != other[name]]
    assert differing == [], f"zelk {command} {design}: files that depend on the CPU: {differing}"


def test_the_switch_reaches_numpy():
    """The environment variable does switch NumPy's AVX-512 loops off where the CPU has them, so
    that the comparison above compares two different sets of loops on such a CPU."""
    if not numpy_has_avx512():
        pytest.skip("this CPU has no AVX-512 for NumPy: nothing to switch off")
    probe = ("from numpy.core._multiarray_umath import __cpu_features__ as f; "
             "print(int(f['AVX512F']), int(f['AVX512_SKX']))")
    env = dict(os.environ, NPY_DISABLE_CPU_FEATURES=NO_AVX512)
    done = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["0", "0"]
    # And the loops do differ on this CPU: NumPy's power over 200 log-spaced exponents.
    script = "import numpy as np; print(repr((1000.0 ** (np.arange(200) / 199)).tobytes()))"
    on = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60).stdout
    off = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60).stdout
    assert on and off
    if on == off:
        pytest.skip("NumPy's AVX-512 power gives the other loop's bits on this CPU")


def kernel_supported(name: str) -> bool:
    probe = "from zelk import binding; print(binding.kernel_name())"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), ZELK_KERNEL=name)
    done = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, timeout=60)
    return done.returncode == 0 and done.stdout.strip() == name


@pytest.mark.parametrize("command, design", [RUNS[0], RUNS[5], RUNS[6], RUNS[-2], RUNS[-1]],
                         ids=lambda v: pathlib.Path(v).stem if "/" in v else v)
def test_every_file_is_the_same_with_the_avx2_and_the_avx512_kernel(command, design, tmp_path):
    """The other half of what a CPU decides: the map's kernel. A machine with AVX-512 runs the
    AVX-512 kernel, one with AVX2 and FMA the AVX2 kernel; ZELK_KERNEL makes one machine run both."""
    if not kernel_supported("avx512"):
        pytest.skip("this CPU (or its operating system) has no AVX-512 kernel: only the AVX2 kernel runs here")
    run_tool(command, design, tmp_path / "avx512", {"ZELK_KERNEL": "avx512"})
    run_tool(command, design, tmp_path / "avx2", {"ZELK_KERNEL": "avx2"})
    a, b = files_of(tmp_path / "avx512"), files_of(tmp_path / "avx2")
    assert sorted(a) == sorted(b) and a
    assert [name for name in a if a[name] != b[name]] == []


@pytest.mark.parametrize("setting, says", [
    ("avx9", "ZELK_KERNEL=avx9: expected plain, portable, avx2 or avx512; using "),
    ("", None),
])
def test_a_kernel_setting_that_cannot_be_used_is_named_in_one_line(setting, says):
    probe = "from zelk import binding; print(binding.kernel_name())"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), ZELK_KERNEL=setting)
    done = subprocess.run([sys.executable, "-c", probe], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    chosen = done.stdout.strip()
    assert chosen in ("avx512", "avx2", "portable")
    if says is None:
        assert done.stderr == ""
    else:
        assert done.stderr == f"zelk: {says}{chosen}\n"
