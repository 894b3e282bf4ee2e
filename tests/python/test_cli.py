"""The command-line tool end to end on the examples."""

import csv
import pathlib
import struct
import subprocess
import sys

import numpy as np
import pytest

import zelk
from zelk import design, plots
from zelk.commands import cli
from zelk.commands.map import BROADBAND_MAP
from conftest import ROOT, needs_stack_eq

EXAMPLES = ROOT / "examples"


def png_size(path: pathlib.Path) -> tuple[int, int]:
    data = path.read_bytes()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path} is not a PNG file"
    assert data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])


def assert_real_picture(path: pathlib.Path, size_inches, coloured: float) -> None:
    """A PNG of the figure's size in pixels, with at least a `coloured` share of coloured pixels.

    Axes, ticks and labels alone are black, grey and white: coloured pixels are the data (map
    cells, curves of the bands, the second array's EQ curve).
    """
    import matplotlib.image

    width, height = png_size(path)
    assert (height, width) == tuple(round(v * plots.DPI) for v in reversed(size_inches))
    pixels = matplotlib.image.imread(path)[:, :, :3]
    colours = np.unique((pixels * 255).astype(np.uint8).reshape(-1, 3), axis=0)
    assert len(colours) > 50, f"{path} has {len(colours)} colours"
    chroma = pixels.max(axis=2) - pixels.min(axis=2)
    assert (chroma > 0.25).mean() > coloured, f"{path}: {(chroma > 0.25).mean():.4f} of the pixels coloured"


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def as_float(cell: str) -> float:
    return float(cell) if cell != "" else np.nan


@pytest.fixture(scope="module")
def main_hang(tmp_path_factory):
    """The metre example at a coarser grid, rendered once for the tests below."""
    out = tmp_path_factory.mktemp("main_hang")
    status = cli.main(["map", str(EXAMPLES / "main_hang_metres.toml"), "-o", str(out), "--step", "0.5",
                       "--isobars", "6", "-q"])
    return status, out, design.load(EXAMPLES / "main_hang_metres.toml")


def test_map_writes_pictures_of_every_band(main_hang):
    status, out, d = main_hang
    assert status == 0
    grid = zelk.Grid(d.grid.x, d.grid.y, 0.5, inside=d.grid.inside)
    maps = sorted(out.glob("map_*.png"))
    # A map per band, then the broadband A-weighted map beside them.
    assert [p.name for p in maps] == [f"map_{j + 1:02d}_{design.band_file_label(label)}.png"
                                      for j, label in enumerate(d.bands.labels)] + [BROADBAND_MAP]
    for path in maps:
        assert_real_picture(path, plots.map_figure_size(grid), coloured=0.4)
    assert_real_picture(out / "audience_Floor.png", plots.CURVE_FIGURE, coloured=0.005)


def test_map_numbers_are_the_engines(main_hang):
    _, out, d = main_hang
    engine = d.engine()
    grid = zelk.Grid(d.grid.x, d.grid.y, 0.5, inside=d.grid.inside)
    expected_grid = engine.spl_map(grid, d.bands)
    expected_line = engine.spl_map(d.audience[0], d.bands)
    saved = np.load(out / "levels.npz")
    np.testing.assert_array_equal(saved["grid_levels"], expected_grid)
    np.testing.assert_array_equal(saved["audience1_levels"], expected_line)
    np.testing.assert_array_equal(saved["grid_x"], grid.xs)
    np.testing.assert_array_equal(saved["band_freqs"], d.bands.freqs)
    assert np.isnan(expected_grid).any() and np.isfinite(expected_grid).any()  # blanks under the floor

    # Each band's levels, then all bands together and A-weighted.
    n = len(d.bands)
    header, rows = read_csv(out / "grid.csv")
    assert header[:2] == ["x_m", "y_m"] and len(header) == 2 + n + 2
    assert header[-2:] == ["L_sum_dB_re_unit_point_1ft", "LA_sum_dB_re_unit_point_1ft"]
    table = np.array([[as_float(c) for c in row] for row in rows])
    flat = expected_grid.reshape(-1, n)
    np.testing.assert_array_equal(table[:, 2:2 + n], flat)
    np.testing.assert_array_equal(table[:, -2], engine.broadband(flat, d.bands))
    np.testing.assert_array_equal(table[:, -1], engine.broadband(flat, d.bands, "A"))
    np.testing.assert_array_equal(saved["grid_sum_a"], engine.broadband(expected_grid, d.bands, "A"))
    header, rows = read_csv(out / "audience.csv")
    assert header[:4] == ["line", "s_m", "x_m", "y_m"] and {r[0] for r in rows} == {"Floor"}
    line_table = np.array([[float(c) for c in r[4:]] for r in rows])
    np.testing.assert_array_equal(line_table[:, :n], expected_line)
    np.testing.assert_array_equal(line_table[:, n], engine.broadband(expected_line, d.bands))


def test_map_prints_the_level_range_per_band(tmp_path, capsys):
    path = EXAMPLES / "main_hang_metres.toml"
    assert cli.main(["map", str(path), "-o", str(tmp_path), "--step", "2.0", "--threads", "2"]) == 0
    printed = capsys.readouterr().out.splitlines()
    table = [line.split() for line in printed if line.startswith("Floor")]
    d = design.load(path)
    levels = d.engine().spl_map(d.audience[0], d.bands)
    assert len(table) == len(d.bands)
    # ... mean, std, spread, min, max, slope: the lowest and highest level of each band.
    for row, j in zip(table, range(len(d.bands))):
        assert float(row[-3]) == pytest.approx(np.min(levels[:, j]), abs=0.051)
        assert float(row[-2]) == pytest.approx(np.max(levels[:, j]), abs=0.051)


@needs_stack_eq
def test_eq_writes_a_curve_per_array(tmp_path):
    path = EXAMPLES / "delay_arc_feet.toml"
    d = design.load(path)
    assert cli.main(["eq", str(path), "--at", "120,4", "-o", str(tmp_path), "--smooth", "5", "-q"]) == 0
    assert_real_picture(tmp_path / "eq.png", plots.CURVE_FIGURE, coloured=0.002)
    header, rows = read_csv(tmp_path / "eq.csv")
    assert header == ["frequency_Hz"] + [f"{a.name}_dB" for a in d.arrays]
    table = np.array([[float(c) for c in row] for row in rows])
    freqs = zelk.eq_frequencies(d.eq.points)
    np.testing.assert_array_equal(table[:, 0], freqs)
    engine = d.engine()
    for register in range(1, len(d.arrays) + 1):
        np.testing.assert_array_equal(table[:, register], engine.stack_eq(register, (120.0, 4.0), freqs, 5))


def test_bad_position_and_help():
    with pytest.raises(SystemExit) as exit_:
        cli.main(["eq", str(EXAMPLES / "delay_arc_feet.toml"), "--at", "120", "-o", "/nonexistent/x"])
    assert exit_.value.code == 2
    for command in ("map", "eq"):
        run = subprocess.run([str(ROOT / "zelk"), command, "--help"], capture_output=True, text=True)
        assert run.returncode == 0 and "-o DIR" in run.stdout and "FILE.toml" in run.stdout


def test_launcher_runs_the_package_from_anywhere(tmp_path):
    run = subprocess.run([str(ROOT / "zelk"), "map", str(EXAMPLES / "delay_arc_feet.toml"), "-o", str(tmp_path),
                          "--step", "4"], capture_output=True, text=True, cwd="/")
    assert run.returncode == 0, run.stderr
    assert run.stderr == ""  # no progress bar off a terminal, no library message
    assert (tmp_path / "levels.npz").is_file() and "spread dB" in run.stdout


def test_importing_the_plots_keeps_the_callers_backend():
    code = ("import matplotlib; matplotlib.use('svg'); import zelk.plots; "
            "print(matplotlib.get_backend())")
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         env={"PYTHONPATH": str(ROOT / "python"), "PATH": "/usr/bin:/bin"})
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "svg"
