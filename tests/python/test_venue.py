"""The venue's solid surfaces: read from the design, sampled on their room side, drawn in the map,
written like audience lines and counted in coverage.csv apart from the audience's `all` row."""

import csv

import numpy as np
import pytest

import zelk
from zelk import coverage, design, plots
from zelk.commands import cli
from zelk.receivers import SURFACE_OFFSET_M, Surface

HALL = """
unit = "{unit}"
speed_of_sound = {speed}

[[array]]
name = "Main"
x = 0.0
y = {array_y}
tilt = 4.0
  [[array.box]]
  face = {face}
  [[array.box]]
  face = {face}
  splay = 4.0

[venue.grid]
x = [{x0}, {x1}]
y = [{y0}, {y1}]
step = {step}

[[venue.audience]]
name = "Floor"
points = [[{x0}, {y0}], [{x1}, {y0}]]
height = {height}

[[venue.surface]]
name = "Ceiling"
points = [[{x0}, {y1}], [{x1}, {y1}]]

[[venue.surface]]
name = "Back wall"
points = [[{x1}, {y1}], [{x1}, {y0}]]

[bands]
kind = "octave"
centres = [250, 2000]
per_band = 2
"""

FOOT = 0.3048


def hall(unit="m"):
    """The small hall of HALL in metres or the same hall in feet."""
    k = 1.0 if unit == "m" else 1.0 / FOOT
    values = dict(unit=unit, speed=343.0 * k, array_y=6.0 * k, face=0.35 * k, x0=1.0 * k, x1=12.0 * k,
                  y0=0.0, y1=8.0 * k, step=1.0 * k, height=1.2 * k)
    return HALL.format(**{name: repr(v) if isinstance(v, float) else v for name, v in values.items()})


def read_csv(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


@pytest.mark.parametrize("points, toward, side", [
    # A ceiling over the array: its samples lie just below it (the array's side), whichever way it runs.
    ([[0.0, 8.0], [10.0, 8.0]], (2.0, 5.0), (0.0, -1.0)),
    ([[10.0, 8.0], [0.0, 8.0]], (2.0, 5.0), (0.0, -1.0)),
    # A wall behind the receivers, seen from the array in front of it.
    ([[12.0, 0.0], [12.0, 8.0]], (2.0, 5.0), (-1.0, 0.0)),
    # A wall behind the array: its room side is toward +x.
    ([[-3.0, 8.0], [-3.0, 0.0]], (2.0, 5.0), (1.0, 0.0)),
])
def test_surface_samples_lie_on_the_side_that_faces_the_array(points, toward, side):
    surface = Surface(points, step=0.5, toward=toward, offset=SURFACE_OFFSET_M)
    s, xy = surface.samples()
    pts = np.asarray(points)
    length = np.hypot(*(pts[1] - pts[0]))
    assert s[0] == 0.0 and s[-1] == pytest.approx(length) and s.size == surface.shape[0] == int(length / 0.5) + 1
    along = pts[0] + np.outer(s / length, pts[1] - pts[0])
    np.testing.assert_allclose(xy - along, np.tile(np.multiply(side, SURFACE_OFFSET_M), (s.size, 1)), atol=1e-12)


def test_surface_of_a_folded_line_faces_the_array_on_each_segment():
    # A balcony front: down, then back under the deck. Each sample moves off its own segment.
    surface = Surface([[8.0, 6.0], [8.0, 5.0], [12.0, 5.0]], step=0.5, toward=(0.0, 3.0))
    s, xy = surface.samples()
    front, soffit = s < 1.0, s > 1.0
    np.testing.assert_allclose(xy[front, 0], 8.0 - SURFACE_OFFSET_M)
    np.testing.assert_allclose(xy[soffit, 1], 5.0 - SURFACE_OFFSET_M)


def test_design_reads_surfaces_with_defaults(tmp_path):
    path = tmp_path / "hall.toml"
    path.write_text(hall("ft"))
    d = design.load(path)
    assert [s.name for s in d.surfaces] == ["Ceiling", "Back wall"]
    ceiling = d.surfaces[0]
    # The grid's step, the first array's top, and 1 mm in feet.
    assert ceiling.step == d.grid.step and ceiling.toward == (d.arrays[0].x, d.arrays[0].y) == (0.0, 6.0 * (1 / FOOT))
    assert ceiling.offset == pytest.approx(SURFACE_OFFSET_M / FOOT)
    text = hall().replace('name = "Ceiling"\n', "").replace('name = "Back wall"\n', "step = 0.5\n")
    path.write_text(text)
    d = design.load(path)
    assert [s.name for s in d.surfaces] == ["Surface 1", "Surface 2"] and d.surfaces[1].step == 0.5
    assert design.map_size(d, d.grid).receivers == 12 * 9 + 12 + 12 + 17


def test_map_writes_each_surface_like_an_audience_line(tmp_path, figures):
    path = tmp_path / "hall.toml"
    path.write_text(hall())
    out = tmp_path / "out"
    assert cli.main(["map", str(path), "-o", str(out), "-q"]) == 0
    d = design.load(path)
    engine = d.engine()
    levels = [engine.spl_map(surface, d.bands) for surface in d.surfaces]
    header, rows = read_csv(out / "surfaces.csv")
    assert header[:4] == ["surface", "s_m", "x_m", "y_m"]
    assert [r[0] for r in rows] == ["Ceiling"] * 12 + ["Back wall"] * 9
    table = np.array([[float(c) for c in r[1:]] for r in rows])
    np.testing.assert_array_equal(table[:, 3:3 + len(d.bands)], np.concatenate(levels))
    np.testing.assert_array_equal(table[:, 1:3], np.concatenate([s.samples()[1] for s in d.surfaces]))
    saved = np.load(out / "levels.npz")
    np.testing.assert_array_equal(saved["surface2_levels"], levels[1])
    assert str(saved["surface1_name"]) == "Ceiling"
    assert {"surface_Ceiling.png", "surface_Back_wall.png"} <= set(figures)

    # coverage.csv: the audience line, the surfaces, then the audience's `all` row as without them.
    header, rows = read_csv(out / "coverage.csv")
    assert [r[0] for r in rows] == ["Floor"] * 2 + ["Ceiling"] * 2 + ["Back wall"] * 2 + ["all"]
    ceiling = coverage.coverage([d.surfaces[0]], [levels[0]], d.bands.labels, coverage.reference(d))
    assert [float(c) for c in rows[2][2:7]] == pytest.approx([ceiling.figures[0][0].mean, ceiling.figures[0][0].std,
                                                               ceiling.figures[0][0].spread, ceiling.figures[0][0].min,
                                                               ceiling.figures[0][0].max], rel=0, abs=0)
    floor_only = coverage.coverage(d.audience, [engine.spl_map(d.audience[0], d.bands)], d.bands.labels,
                                   coverage.reference(d))
    assert [float(c) for c in rows[-1][2:7]] == [floor_only.overall.mean, floor_only.overall.std,
                                                  floor_only.overall.spread, floor_only.overall.min,
                                                  floor_only.overall.max]

    # The map draws each surface as a solid line along its points, with its name in the legend.
    ax = figures["map_01_250Hz.png"].axes[0]
    drawn = {line.get_label(): line for line in ax.get_lines()}
    assert drawn["Ceiling"].get_color() == plots.SURFACE_COLOUR and drawn["Ceiling"].get_linestyle() == "-"
    np.testing.assert_array_equal(np.column_stack(drawn["Back wall"].get_data()), d.surfaces[1].points)


def test_surfaces_alone_make_a_map(tmp_path):
    text = hall()
    text = text[:text.index("[venue.grid]")] + text[text.index("[[venue.surface]]"):]
    path = tmp_path / "hall.toml"
    path.write_text(text)
    out = tmp_path / "out"
    assert cli.main(["map", str(path), "-o", str(out), "-q"]) == 0
    assert not (out / "audience.csv").exists() and (out / "surfaces.csv").exists()
    header, rows = read_csv(out / "coverage.csv")
    # No audience: the `all` row has no figures.
    assert rows[-1][:2] == ["all", "all"] and rows[-1][2:] == [""] * 6


def test_surface_levels_agree_in_feet_and_metres(tmp_path):
    levels = {}
    for unit in ("m", "ft"):
        path = tmp_path / f"{unit}.toml"
        path.write_text(hall(unit))
        d = design.load(path)
        engine = d.engine()
        levels[unit] = np.concatenate([engine.spl_map(s, d.bands) for s in d.surfaces])
    # The same hall: the same levels up to the float32 positions' rounding.
    np.testing.assert_allclose(levels["ft"], levels["m"], atol=0.01)


def test_surface_api_checks_its_fields():
    with pytest.raises(zelk.DesignError, match=r"Surface.points: expected two to 10000 \[x, y\] points"):
        Surface([[0.0, 1.0]])
    with pytest.raises(zelk.DesignError, match="Surface.step: expected"):
        Surface([[0.0, 1.0], [1.0, 1.0]], step=0.0)


BALCONY = """
unit = "m"
speed_of_sound = 343.0
{model}

[[array]]
name = "Main"
x = 0.0
y = 9.0
tilt = 6.0
  [[array.box]]
  face = 0.35
  [[array.box]]
  face = 0.35
  splay = 3.0

[[venue.audience]]
name = "Floor"
points = [[2.0, 0.0], [40.0, 0.0]]
height = 1.2

[[venue.audience]]
name = "Balcony"
points = [[26.0, 6.0], [40.0, 9.0]]
height = 1.2

[[venue.surface]]
name = "Balcony front"
points = [[26.0, 6.0], [26.0, 5.0], [40.0, 5.0]]

[bands]
kind = "octave"
centres = [125, 4000]
per_band = 3
"""


def balcony(tmp_path, model=""):
    path = tmp_path / "balcony.toml"
    path.write_text(BALCONY.format(model=model))
    return design.load(path)


def test_audience_lines_and_surfaces_are_solid_unless_occlusion_is_off(tmp_path):
    d = balcony(tmp_path)
    assert d.model is not None and len(d.model.solid_lines) == 3
    assert d.model.solid_lines[2] == ((26.0, 6.0), (26.0, 5.0), (40.0, 5.0))
    assert balcony(tmp_path, "[model]\nocclusion = false").model is None
    floor = balcony(tmp_path, "[model]\nocclusion = false\nfloor = { y = 0.0 }").model
    assert floor.solid_lines == () and floor.floor is not None


def test_seats_under_a_balcony_lose_more_at_4_khz_than_at_125_hz(tmp_path):
    occluded = balcony(tmp_path, "[model]\nfloor = { y = 0.0, reflection = 0.8 }")
    free = balcony(tmp_path, "[model]\nocclusion = false\nfloor = { y = 0.0, reflection = 0.8 }")
    # Deep under the soffit (5 m), out of the array's sight; and in front of the balcony, in view.
    seats = np.array([[38.0, 4.3], [36.0, 4.0], [15.0, 1.2], [22.0, 1.2]])
    shadowed = free.engine().spl_map(seats, free.bands) - occluded.engine().spl_map(seats, occluded.bands)
    assert np.all(shadowed[:2, 1] > shadowed[:2, 0] + 3.0) and np.all(shadowed[:2, 1] > 5.0)
    np.testing.assert_array_equal(shadowed[2:], 0.0)  # in view: the same bits


def test_lines_that_shadow_nothing_leave_the_map_as_without_occlusion(tmp_path):
    # The hall of HALL: the floor's line under the listening height and walls around the grid.
    path = tmp_path / "hall.toml"
    path.write_text(hall())
    with_lines = design.load(path)
    path.write_text(hall() + "\n[model]\nocclusion = false\n")
    without = design.load(path)
    assert without.model is None and len(with_lines.model.solid_lines) == 3
    grid = zelk.Grid((2.0, 11.0), (1.0, 7.0), 0.5)
    np.testing.assert_array_equal(with_lines.engine().spl_map(grid, with_lines.bands),
                                  without.engine().spl_map(grid, without.bands))


def test_outside_the_venue_is_blank_and_never_minus_600(tmp_path):
    text = BALCONY.format(model="[model]\nfloor = { y = 0.0 }").replace(
        "[bands]", '[[venue.surface]]\nname = "Ceiling"\npoints = [[0.5, 14.0], [40.0, 13.0]]\n\n'
                   "[venue.grid]\nx = [0.5, 40.0]\ny = [-1.0, 14.0]\nstep = 0.5\n\n[bands]")
    path = tmp_path / "balcony.toml"
    path.write_text(text)
    d = design.load(path)
    front = d.surfaces[0]
    # The soffit's room side is below it (its upper side is inside the deck); the front's faces the array.
    np.testing.assert_array_equal(front.room_normals(), [[-1.0, 0.0], [0.0, -1.0]])
    cells = np.array([[30.0, 5.5], [39.0, 8.5], [20.0, 13.9], [10.0, -0.5],    # outside: deck, deck, ceiling, ground
                      [30.0, 8.0], [30.0, 4.5], [20.0, 13.0], [10.0, 0.0]])    # inside: seats, under, below, on
    inside = d.grid.inside(cells[:, 0], cells[:, 1])
    np.testing.assert_array_equal(inside, [False] * 4 + [True] * 4)
    out = tmp_path / "out"
    assert cli.main(["map", str(path), "-o", str(out), "-q"]) == 0
    header, rows = read_csv(out / "grid.csv")
    values = [cell for row in rows for cell in row[2:]]
    assert "" in values and not any(float(v) <= -600 for v in values if v)
    xy = np.array([[float(row[0]), float(row[1])] for row in rows])
    blank = np.array([row[2] == "" for row in rows])
    np.testing.assert_array_equal(blank, ~d.grid.inside(xy[:, 0], xy[:, 1]))


def test_eq_follows_the_model_and_says_so(tmp_path):
    # The balcony hall with air absorption and a floor: the EQ at a seat under the balcony.
    d = balcony(tmp_path, "[model]\nair_absorption = true\nfloor = { y = 0.0, reflection = [0.9, 0.6] }\n"
                          "[eq]\nposition = [20.0, 1.2]\nsmooth = 0")
    out = tmp_path / "out"
    assert cli.main(["eq", str(tmp_path / "balcony.toml"), "-o", str(out), "-q"]) == 0
    header, rows = read_csv(out / "eq.csv")
    assert header == ["frequency_Hz", "Main_dB (model: air absorption, floor, occlusion)"]
    table = np.array([[float(c) for c in r] for r in rows])
    engine = d.engine()
    curve = engine.stack_eq(1, d.eq.position, table[:, 0], 0, bands=d.bands)
    np.testing.assert_array_equal(table[:, 1], curve)
    # Not the free-field omni curve: the air alone costs over a dB at the top at 20 m.
    free = zelk.binding
    with free.lock:
        engine._store()
        omni = free.stack_eq(1, table[:, 0], 0, engine.speed, d.eq.position)
    assert np.max(np.abs(curve - omni)) > 1.0
    # Without a model beyond the lines' occlusion: X_STACKEQ's curve itself.
    plain = balcony(tmp_path, "[eq]\nposition = [20.0, 1.2]\nsmooth = 0")
    engine = plain.engine()
    with free.lock:
        engine._store()
        expected = free.stack_eq(1, table[:, 0], 0, engine.speed, plain.eq.position)
    np.testing.assert_array_equal(engine.stack_eq(1, plain.eq.position, table[:, 0], 0, bands=plain.bands), expected)


def test_a_model_refuses_a_solid_line_it_cannot_use():
    for line, message in [([[0.0, 1.0]], r"Engine.model.solid_lines\[1\]: expected two to 10000 \[x, y\] points"),
                          ([[0.0, 1.0], [float("nan"), 2.0]], r"Engine.model.solid_lines\[1\]: expected a position")]:
        with pytest.raises(zelk.DesignError, match=message):
            zelk.Engine("m", model=zelk.Model(solid_lines=[line]))
    zelk.Engine("m", model=zelk.Model(solid_lines=[((0.0, 1.0), (2.0, 1.0))]))  # tuples, as a design holds them


def test_line_samples_below_the_floor_are_blank_in_the_tables(tmp_path):
    # A floor at 0.5 m: the floor line's samples at 0 m listening height lie in the ground.
    text = BALCONY.format(model="[model]\nfloor = { y = 0.5 }").replace("height = 1.2\n", "height = 0.0\n", 1)
    path = tmp_path / "balcony.toml"
    path.write_text(text)
    out = tmp_path / "out"
    assert cli.main(["map", str(path), "-o", str(out), "-q"]) == 0
    header, rows = read_csv(out / "audience.csv")
    floor = [r for r in rows if r[0] == "Floor"]
    assert floor and all(cell == "" for r in floor for cell in r[4:])
    assert all(float(cell) > -600 for r in rows if r[0] == "Balcony" for cell in r[4:])
