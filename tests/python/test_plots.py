"""The pictures say what they show: colours, scale, reference, legend, structures, names as text."""

import fcntl
import os
import pty
import struct
import subprocess
import sys
import termios
import warnings

import matplotlib
import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.colors import to_rgb
from matplotlib.patches import Polygon
from matplotlib.text import Text

import zelk
from zelk import design, plots
from zelk.commands import cli
from zelk.commands.map import BROADBAND_MAP
from zelk.reference import RELATIVE, LevelReference
from conftest import ROOT

EXAMPLES = ROOT / "examples"


def render(fig) -> np.ndarray:
    """The figure's pixels, (rows, columns, RGB) as integers 0 ... 255."""
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    return np.asarray(canvas.buffer_rgba())[:, :, :3].astype(int)


def cell_pixels(fig, grid: zelk.Grid, pixels: np.ndarray) -> np.ndarray:
    """(ny, nx, 3): the pixel at the centre of each receiver's cell."""
    ax = fig.axes[0]
    gx, gy = np.meshgrid(grid.xs, grid.ys)
    px, py = ax.transData.transform(np.column_stack([gx.ravel(), gy.ravel()])).T
    rows = pixels.shape[0] - 1 - np.floor(py).astype(int)
    return pixels[rows, np.floor(px).astype(int)].reshape(*gx.shape, 3)


def rgb255(colour) -> np.ndarray:
    return np.round(np.array(to_rgb(colour)) * 255).astype(int)


def example_map(name: str, step: float):
    d = design.load(EXAMPLES / name)
    grid = zelk.Grid(d.grid.x, d.grid.y, step, inside=d.grid.inside)
    return d, grid, d.engine().spl_map(grid, d.bands)


@pytest.mark.parametrize("name, step", [("delay_arc_feet.toml", 1.0), ("main_hang_metres.toml", 0.25)])
@pytest.mark.parametrize("isobars", [None, 3.0, 6.0])
def test_no_computed_cell_takes_the_blank_colour(name, step, isobars):
    d, grid, levels = example_map(name, step)
    band = levels[:, :, 2]
    fig = plots.plot_spl_map(grid, band, unit=d.unit, arrays=d.arrays, speed=d.speed, audience=d.audience,
                             dynamic_range=30, isobars=isobars)
    colours = cell_pixels(fig, grid, render(fig))
    blank = np.all(colours == rgb255(plots.BLANK_COLOUR), axis=-1)
    computed = np.isfinite(band)
    bottom, top = plots.colour_range(band, 30, step=isobars)
    assert (band[computed] > top).sum() > 10, "the fixture has cells above the scale"
    assert not blank[computed].any(), f"{blank[computed].sum()} computed cells painted as outside the venue"
    # and the blank cells do show the blank colour (apart from the few under the drawn floor)
    assert blank[~computed].mean() > 0.9


def test_cells_beyond_the_scale_take_its_end_colours():
    grid = zelk.Grid((0.0, 39.0), (0.0, 9.0), 1.0)
    levels = np.tile(np.linspace(-60.0, 60.0, 40), (10, 1))
    for isobars in (None, 6.0):
        fig = plots.plot_spl_map(grid, levels, unit="m", top=20.0, dynamic_range=30.0, isobars=isobars)
        colours = cell_pixels(fig, grid, render(fig))
        cmap = plots.colour_map()
        assert np.abs(colours[levels > 20.5] - rgb255(cmap(1.0))).max() <= 1
        assert np.abs(colours[levels < -10.5] - rgb255(cmap(0.0))).max() <= 1
        bar = fig.axes[1]
        assert bar.get_ylim() == pytest.approx((-10.0, 20.0), abs=1e-9) or bar.get_xlim() == pytest.approx((-10, 20))
        assert fig.axes[0].images[0].colorbar.extend == "both"


@pytest.mark.parametrize("case, levels", [
    ("every cell at the floor", np.full((6, 9), -600.0)),
    ("one level everywhere", np.full((6, 9), 12.0)),
    ("every cell blank", np.full((6, 9), np.nan)),
    ("one row", np.linspace(0.0, 30.0, 9)[None, :]),
    ("one cell", np.array([[3.0]])),
])
@pytest.mark.parametrize("isobars", [None, 3.0])
def test_degenerate_maps_draw_without_a_warning(case, levels, isobars):
    ny, nx = levels.shape
    grid = zelk.Grid((0.0, nx - 1.0), (0.0, ny - 1.0), 1.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        fig = plots.plot_spl_map(grid, levels, unit="m", isobars=isobars)
        colours = cell_pixels(fig, grid, render(fig))
    blank = np.all(colours == rgb255(plots.BLANK_COLOUR), axis=-1)
    np.testing.assert_array_equal(blank, np.isnan(levels))


def scale_of(fig) -> tuple[float, float]:
    norm = fig.axes[0].images[0].norm
    return float(norm.vmin), float(norm.vmax)


@pytest.mark.parametrize("options, expect", [
    ([], "shared"),
    (["--isobars", "3"], "shared"),
    (["--per-band-scale"], "per band"),
    (["--top", "50", "--range", "20"], (30.0, 50.0)),
    (["--top", "50", "--range", "24", "--isobars", "6"], (26.0, 50.0)),
])
def test_a_runs_maps_share_one_colour_scale(tmp_path, figures, options, expect):
    path = EXAMPLES / "delay_arc_feet.toml"
    assert cli.main(["map", str(path), "-o", str(tmp_path), "--step", "2", "-q", *options]) == 0
    d = design.load(path)
    grid = zelk.Grid(d.grid.x, d.grid.y, 2.0, inside=d.grid.inside)
    saved = np.load(tmp_path / "levels.npz")
    levels = saved["grid_levels"]
    isobars = 3.0 if "3" in options else None
    scales = [scale_of(figures[name]) for name in sorted(figures) if name.startswith("map_") and
              name != BROADBAND_MAP]
    # The broadband A-weighted map has a scale of its own: its own cells' top, or --top.
    top = 50.0 if "--top" in options else None
    dynamic_range = float(options[options.index("--range") + 1]) if "--range" in options else 36.0
    step = float(options[options.index("--isobars") + 1]) if "--isobars" in options else None
    assert scale_of(figures[BROADBAND_MAP]) == plots.colour_range(saved["grid_sum_a"], dynamic_range, top, step)
    assert len(scales) == len(d.bands) and grid.shape == levels.shape[:2]
    if expect == "shared":
        assert set(scales) == {plots.colour_range(levels, 36.0, step=isobars)}
    elif expect == "per band":
        assert scales == [plots.colour_range(levels[:, :, j], 36.0) for j in range(len(d.bands))]
        assert len(set(scales)) > 1
    else:
        assert set(scales) == {expect}


@pytest.mark.parametrize("reference", [RELATIVE, LevelReference("dB SPL re 20 µPa", "dB_SPL")])
def test_every_level_names_its_reference(reference):
    d, grid, levels = example_map("main_hang_metres.toml", 1.0)
    fig = plots.plot_spl_map(grid, levels[:, :, 0], unit="m", reference=reference)
    assert fig.axes[1].get_ylabel() == f"level / {reference.text}"
    line = d.audience[0]
    fig = plots.plot_audience_levels(line, d.engine().spl_map(line, d.bands), d.bands.labels, unit="m",
                                     reference=reference)
    assert fig.axes[0].get_ylabel() == f"level / {reference.text}"


def test_the_tables_and_arrays_name_the_reference(tmp_path, capsys):
    assert cli.main(["map", str(EXAMPLES / "main_hang_metres.toml"), "-o", str(tmp_path), "--step", "1"]) == 0
    assert f"levels in {RELATIVE.text}" in capsys.readouterr().out
    d = design.load(EXAMPLES / "main_hang_metres.toml")
    columns = [f"L_{design.band_file_label(b)}_dB_re_unit_point_1ft" for b in d.bands.labels] + \
        ["L_sum_dB_re_unit_point_1ft", "LA_sum_dB_re_unit_point_1ft"]
    for name, first in (("grid.csv", ["x_m", "y_m"]), ("audience.csv", ["line", "s_m", "x_m", "y_m"])):
        assert (tmp_path / name).read_text().splitlines()[0].split(",") == first + columns
    assert str(np.load(tmp_path / "levels.npz")["level_reference"]) == "dB re one unit-weight point at 1 ft"


BALCONY = """
[[venue.audience]]
name = "Balcony"
points = [[100.0, 24.0], [150.0, 30.0]]
step = 1.0
height = 4.0
"""


def test_the_legend_names_arrays_and_lines_and_a_balcony_is_a_deck(tmp_path, figures):
    path = tmp_path / "balcony.toml"
    path.write_text((EXAMPLES / "delay_arc_feet.toml").read_text() + BALCONY)
    assert cli.main(["map", str(path), "-o", str(tmp_path / "out"), "--step", "2", "-q"]) == 0
    d = design.load(path)
    fig = figures["map_01_250Hz.png"]
    ax = fig.axes[0]
    legend = [t.get_text() for t in ax.get_legend().get_texts()]
    assert legend == [line.name for line in d.audience] + [a.name for a in d.arrays] + \
        ["outside the venue (not computed)"]
    decks = [p for p in ax.patches if isinstance(p, Polygon)]
    assert [p.get_label() for p in decks] == ["Balcony"]  # the floor is the edge of the blank ground
    top = decks[0].get_xy()[:2]
    np.testing.assert_array_equal(top, [[100.0, 24.0], [150.0, 30.0]])
    assert np.all(decks[0].get_xy()[2:4, 1] < [30.0, 24.0])  # the deck hangs below the line


NAMES = {"array": "Main $L$ & $\\frac{", "line": "Floor $5 to $10"}


def test_a_dollar_in_a_name_is_a_dollar_sign(tmp_path, figures):
    text = (EXAMPLES / "delay_arc_feet.toml").read_text()
    d = design.load(EXAMPLES / "delay_arc_feet.toml")
    text = text.replace(f'name = "{d.arrays[0].name}"', f'name = "{NAMES["array"]}"'.replace("\\", "\\\\"), 1)
    text = text.replace(f'name = "{d.audience[0].name}"', f'name = "{NAMES["line"]}"', 1)
    path = tmp_path / "cost $x$.toml"
    path.write_text(text)
    assert cli.main(["map", str(path), "-o", str(tmp_path / "out"), "--step", "4", "-q"]) == 0
    assert cli.main(["eq", str(path), "-o", str(tmp_path / "out"), "-q"]) == 0
    shown = set()
    for fig in figures.values():
        for t in fig.findobj(Text):
            if t.get_text().startswith("$\\mathdefault"):
                continue  # matplotlib's own tick labels of the logarithmic frequency axis
            s, math = t._preprocess_math(t.get_text())
            assert not math, f"{t.get_text()!r} drawn as mathematics"
            shown.add(s)
    assert {NAMES["array"], NAMES["line"], "cost $x$: 250 Hz"} <= shown


@pytest.mark.parametrize("warning, expected", [
    (zelk.ZelkWarning("nBoxes <= 0", "LineShap"), "zelk: library message: LineShap: nBoxes <= 0"),
    (RuntimeWarning("All-NaN slice encountered"), "zelk: warning (RuntimeWarning in "),
    (UserWarning("nBoxes <= 0"), "zelk: warning (UserWarning in "),
])
def test_only_the_engines_messages_are_shown_as_the_librarys(capsys, warning, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("always")
        warnings.showwarning = cli.show_warning
        warnings.warn(warning)
    err = capsys.readouterr().err
    assert err.startswith(expected) and err.count("\n") == 1


def run_on_a_terminal(*args) -> str:
    """Runs the tool with standard error on a pseudo-terminal; returns what it drew there."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 40, 120, 0, 0))  # rows, columns
    proc = subprocess.Popen([sys.executable, "-m", "zelk", *map(str, args)], stdout=subprocess.DEVNULL,
                            stderr=slave, env=dict(os.environ, PYTHONPATH=str(ROOT / "python")))
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 65536)
        except OSError:  # the terminal closes with the process
            break
        if not data:
            break
        chunks.append(data)
    os.close(master)
    assert proc.wait(timeout=120) == 0
    return b"".join(chunks).decode("utf-8", "replace")


@pytest.mark.parametrize("command, stages, extra", [
    ("map", ["grid", "audience lines", "files"], ["--step", "2"]),
    ("eq", ["EQ curves", "files"], []),
    ("optimise", ["optimising", "files"], ["--evaluations", "300"]),
])
def test_progress_covers_the_whole_run_on_a_terminal(tmp_path, command, stages, extra):
    source = ROOT / "tests" / "venues" / "flat_floor_metres.toml" if command == "optimise" \
        else EXAMPLES / "delay_arc_feet.toml"
    args = [command, source, "-o", tmp_path / "out", *extra]
    drawn = run_on_a_terminal(*args)
    for stage in stages:
        assert f"{stage}: 100%" in drawn, drawn
    assert "left]" in drawn
    assert run_on_a_terminal(*args, "-q") == ""


def test_the_longest_names_stay_on_the_picture(tmp_path, capsys):
    """Names of 100 characters (the most a file allows) are cut with an ellipsis in legends and
    titles: the legend stays on the picture, and matplotlib has nothing to warn of."""
    text = (ROOT / "tests" / "designs" / "base.toml").read_text()
    long_array, long_line = "A" * 100, "L" * 100
    assert 'name = "Main"' in text and 'name = "Floor"' in text
    (tmp_path / "d.toml").write_text(text.replace('name = "Main"', f'name = "{long_array}"')
                                     .replace('name = "Floor"', f'name = "{long_line}"'))
    capsys.readouterr()
    assert cli.main(["map", str(tmp_path / "d.toml"), "-o", str(tmp_path / "out"), "-q"]) == 0
    assert capsys.readouterr().err == ""
    d = design.load(tmp_path / "d.toml")
    fig = plots.plot_spl_map(d.grid, np.zeros(d.grid.shape), unit=d.unit, title="t", arrays=d.arrays,
                             speed=d.speed, audience=d.audience)
    render(fig)
    labels = [t.get_text() for t in fig.axes[0].get_legend().get_texts()]
    assert "A" * 39 + "\u2026" in labels and "L" * 39 + "\u2026" in labels
    legend = fig.axes[0].get_legend().get_window_extent()
    assert legend.x0 >= 0 and legend.x1 <= fig.bbox.width
