"""Audience planes and arrays placed in three dimensions: how a plane is sampled and refused,
its levels against the section's where they must agree, feet against metres, and what `zelk map`
writes for planes (and does not write without them)."""

import csv
import dataclasses
import pathlib

import numpy as np
import pytest

import zelk
from zelk import binding, coverage, design, plots
from zelk.commands import cli
from zelk.rules import DesignError

from conftest import ROOT

HANGS = """
unit = "{unit}"
speed_of_sound = {speed}

[[array]]
name = "Left"
x = 0.0
y = {y}
z = {left}
azimuth = 8.0
tilt = 3.0
horizontal = "cardioid"

  [[array.box]]
  face = {face}

  [[array.box]]
  face = {face}
  splay = 4

[[array]]
name = "Right"
x = 0.0
y = {y}
z = {right}
azimuth = -8.0
tilt = 3.0
horizontal = "cardioid"

  [[array.box]]
  face = {face}

  [[array.box]]
  face = {face}
  splay = 4

[[venue.plane]]
name = "Stalls"
corners = {corners}
height = {height}
step = {step}

[bands]
kind = "octave"
centres = [250, 1000]
per_band = 3
"""


def hangs(unit: str = "m") -> str:
    s = 1.0 if unit == "m" else 1 / 0.3048
    corners = [[v * s for v in c] for c in ([4.0, 0.0, -6.0], [12.0, 1.0, -7.0], [12.0, 1.0, 7.0], [4.0, 0.0, 6.0])]
    return HANGS.format(unit=unit, speed=343.0 if unit == "m" else 343.0 / 0.3048, y=8.0 * s, left=-5.0 * s,
                        right=5.0 * s, face=0.35 * s, corners=corners, height=1.2 * s, step=1.0 * s)


def read_csv(path: pathlib.Path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    return rows[0], rows[1:]


def test_a_plane_is_sampled_at_the_centres_of_its_cells_inside_it():
    plane = zelk.Plane([[0.0, 0.0, 0.0], [4.0, 2.0, 0.0], [4.0, 2.0, 2.0], [0.0, 0.0, 2.0]], step=1.0, height=1.5)
    xyz = plane.samples()
    assert plane.shape == (8,) == (xyz.shape[0],)
    np.testing.assert_array_equal(xyz[:4, 0], [0.5, 1.5, 2.5, 3.5])
    np.testing.assert_array_equal(np.unique(xyz[:, 2]), [0.5, 1.5])
    # On the slope y = x / 2, raised by the height.
    np.testing.assert_array_equal(xyz[:, 1], xyz[:, 0] / 2 + 1.5)
    # A triangle keeps the centres inside it, here those on its diagonal too: z <= x.
    tri = zelk.Plane([[0.0, 3.0, 0.0], [4.0, 3.0, 0.0], [4.0, 3.0, 4.0]], step=1.0)
    t = tri.samples()
    assert (t[:, 2] <= t[:, 0]).all() and t.shape[0] == 10 and (t[:, 1] == 3.0).all()
    laid = tri.plan(np.arange(10.0)[:, None])
    assert laid.shape == (4, 4, 1) and np.isnan(laid).sum() == 6 and np.nansum(laid) == 45.0


@pytest.mark.parametrize("corners, says", [
    ([[0, 0, 0], [1, 1, 0], [1, 2, 0]], "venue.plane[1].corners: expected corners of a polygon that is not vertical, "
                                        "with an area, got a vertical polygon"),
    ([[0, 0, 0], [1, 0, 0], [2, 0, 0]], "got corners on one line"),
    ([[0, 0, 0], [1, 0, 0], [1, 0, 1], [0, 1, 1]], "venue.plane[1].corners[2]: expected a corner in the plane of the "
                                                   "others (a flat polygon), got [1, 0, 0]"),
    ([[0, 0], [1, 0], [1, 1]], "venue.plane[1].corners[1]: expected a triple [x, y, z] of positions"),
])
def test_a_plane_that_cannot_be_sampled_is_refused_in_one_line(corners, says):
    data = design.parse_toml(hangs())
    data["venue"]["plane"][0]["corners"] = corners
    with pytest.raises(DesignError) as err:
        design.parse(data)
    assert says in str(err.value)


@pytest.mark.parametrize("key, value, says", [
    ("azimuth", 200.0, "array[1].azimuth: expected an azimuth from -180 to 180 degrees, got 200"),
    ("z", 2000.0, "array[1].z: expected a position from -1000 to 1000, got 2000"),
    ("horizontal", "missing.csv", "array[1].horizontal: expected a readable polar CSV file, got missing.csv"),
])
def test_array_placement_keys_are_checked(key, value, says, tmp_path):
    data = design.parse_toml(hangs())
    data["array"][0][key] = value
    with pytest.raises(DesignError) as err:
        design.parse(data, tmp_path)
    assert says in str(err.value)


def test_a_horizontal_polar_file_is_read_and_shapes_the_plane(tmp_path):
    # -6 dB to the sides, -20 dB behind: the outer seats read less than with an omni pattern.
    (tmp_path / "wide.csv").write_text("angle_deg, 250, 1000\n-180, -20, -20\n-90, -6, -6\n0, 0, 0\n90, -6, -6\n"
                                       "180, -20, -20\n")
    data = design.parse_toml(hangs())
    del data["array"][1]
    data["array"][0].update(horizontal="wide.csv", azimuth=0.0, z=0.0)
    shaped = design.parse(data, tmp_path)
    data["array"][0]["horizontal"] = "omni"
    omni = design.parse(data, tmp_path)
    plane = shaped.planes[0]
    a = shaped.engine().spl_map(plane, shaped.bands)
    b = omni.engine().spl_map(plane, omni.bands)
    xyz = plane.samples()
    bearing = np.degrees(np.arctan2(np.abs(xyz[:, 2]), xyz[:, 0]))
    assert (a <= b + 1e-9).all()
    # The table's line from 0 dB ahead to -6 dB at 90 degrees, at each seat's bearing from the
    # hang (its points lie within some 0.1 m of it, whose bearings differ by a few tenths of a dB).
    np.testing.assert_allclose(a[:, 0] - b[:, 0], -6.0 * bearing / 90.0, atol=0.1)
    assert (a[:, 0] - b[:, 0]).min() < -3.0


def test_a_plane_in_an_arrays_own_plane_reads_the_sections_levels():
    # One array at z = 2, not turned, omni across: a plane at z = 2 in plan is its section.
    data = design.parse_toml(hangs())
    del data["array"][1]
    data["array"][0].update(z=2.0, azimuth=0.0, horizontal="omni")
    data["venue"]["plane"][0].update(corners=[[4.0, 0.0, 1.5], [12.0, 1.0, 1.5], [12.0, 1.0, 2.5], [4.0, 0.0, 2.5]])
    d = design.parse(data)
    plane = d.planes[0]
    xyz = plane.samples()
    assert (xyz[:, 2] == 2.0).all()
    engine = d.engine()
    np.testing.assert_array_equal(engine.spl_map(plane, d.bands), engine.spl_map(xyz[:, :2], d.bands))


def test_feet_and_metres_agree():
    levels = []
    for unit in ("m", "ft"):
        d = design.parse(design.parse_toml(hangs(unit)))
        levels.append(d.engine().spl_map(d.planes[0], d.bands))
    np.testing.assert_allclose(levels[0], levels[1], atol=2e-3)


def test_map_writes_the_planes_tables_pictures_and_coverage_rows(tmp_path, figures):
    path = tmp_path / "room.toml"
    path.write_text(hangs())
    out = tmp_path / "out"
    assert cli.main(["map", str(path), "-o", str(out), "-q"]) == 0
    d = design.load(path)
    plane = d.planes[0]
    levels = d.engine().spl_map(plane, d.bands)
    header, rows = read_csv(out / "plane_Stalls.csv")
    # x, y, z, then the columns grid.csv names (each band, all bands together, A-weighted).
    assert header == ["x_m", "y_m", "z_m", "L_250Hz_dB_re_unit_point_1ft", "L_1kHz_dB_re_unit_point_1ft",
                      "L_sum_dB_re_unit_point_1ft", "LA_sum_dB_re_unit_point_1ft"]
    table = np.array([[float(c) for c in r] for r in rows])
    np.testing.assert_array_equal(table[:, :3], plane.samples())
    np.testing.assert_array_equal(table[:, 3:5], levels)
    assert {"plane_Stalls_01_250Hz.png", "plane_Stalls_02_1kHz.png", "plane_Stalls_LA_sum.png"} <= set(figures)
    assert not any(name.startswith("map_") for name in figures)  # no grid: no section map
    # The broadband sums, as the section's: in the table, in levels.npz and as a plan view whose
    # cells are the A-weighted sum, on a scale of its own (its own top, as map_LA_sum.png's).
    engine = d.engine()
    total, total_a = engine.broadband(levels, d.bands), engine.broadband(levels, d.bands, "A")
    np.testing.assert_array_equal(table[:, 5], total)
    np.testing.assert_array_equal(table[:, 6], total_a)
    view = figures["plane_Stalls_LA_sum.png"].axes[0]
    np.testing.assert_array_equal(view.images[0].get_array().filled(np.nan), plane.plan(total_a[:, None])[:, :, 0])
    norm = view.images[0].norm
    assert (norm.vmin, norm.vmax) == plots.colour_range(total_a, 36.0)
    assert "broadband, A-weighted" in view.get_title()
    # coverage.csv: the plane's rows, then `all`, which is the plane's own (its weight alone).
    header, rows = read_csv(out / "coverage.csv")
    assert [r[0] for r in rows] == ["Stalls", "Stalls", "all"]
    alone = coverage.design_coverage(d, [], [], [levels])
    assert float(rows[0][2]) == alone.figures[0][0].mean == pytest.approx(levels[:, 0].mean())
    assert float(rows[2][2]) == pytest.approx(levels.mean())
    saved = np.load(out / "levels.npz")
    np.testing.assert_array_equal(saved["plane1_levels"], levels)
    np.testing.assert_array_equal(saved["plane1_xyz"], plane.samples())
    np.testing.assert_array_equal(saved["plane1_sum"], total)
    np.testing.assert_array_equal(saved["plane1_sum_a"], total_a)


def test_plane_samples_below_the_floor_are_blank_never_minus_600(tmp_path, figures):
    # The stalls rise from y = 0 to 1 with ears at 0: a floor at 0.5 puts the front half in the ground.
    path = tmp_path / "room.toml"
    path.write_text(hangs().replace("height = 1.2", "height = 0.0") + "\n[model]\nfloor = { y = 0.5 }\n")
    out = tmp_path / "out"
    assert cli.main(["map", str(path), "-o", str(out), "-q"]) == 0
    plane = design.load(path).planes[0]
    header, rows = read_csv(out / "plane_Stalls.csv")
    below = plane.positions()[:, 1] < 0.5
    assert 0 < below.sum() < len(rows)
    for row, ground in zip(rows, below):
        levels = row[3:]
        assert all(c == "" for c in levels) if ground else all(c != "" and float(c) > -600 for c in levels), row
    header, rows = read_csv(out / "coverage.csv")
    assert all(c == "" or float(c) > -600 for r in rows for c in r[2:7])
    legend = [t.get_text() for t in figures["plane_Stalls_01_250Hz.png"].axes[0].get_legend().get_texts()]
    assert "outside the plane or the venue (not computed)" in legend


def test_a_planes_slope_is_against_its_distance_in_three_dimensions():
    d = design.parse(design.parse_toml(hangs()))
    plane = d.planes[0]
    unrolled = coverage._Unrolled(plane, coverage.reference3d(d)).positions()
    xyz = plane.samples()
    ref = np.array(coverage.reference3d(d))
    d3 = np.sqrt(((xyz - ref) ** 2).sum(axis=1))
    d2 = np.hypot(unrolled[:, 0] - ref[0], unrolled[:, 1] - ref[1])
    np.testing.assert_allclose(d2, d3, rtol=1e-6)


def test_a_section_with_placed_arrays_says_what_it_shows(tmp_path, capsys):
    data = hangs() + "\n[venue.grid]\nx = [1.0, 5.0]\ny = [0.0, 3.0]\nstep = 1.0\n"
    path = tmp_path / "room.toml"
    path.write_text(data)
    assert cli.main(["map", str(path), "-o", str(tmp_path / "out")]) == 0
    err = capsys.readouterr().err
    assert "zelk: note: the section (grid, audience lines, surfaces) maps every array in its one plane; z, azimuth " \
           "and horizontal (Left, Right) count in the [[venue.plane]] areas only" in err
    # With an audience line (a solid line of the section) the planes are shadowed by it too: no
    # note says otherwise.
    path.write_text(data + "\n[[venue.audience]]\npoints = [[2.0, 0.0], [5.0, 0.5]]\n")
    assert cli.main(["map", str(path), "-o", str(tmp_path / "out")]) == 0
    assert "[[venue.plane]] areas are mapped without" not in capsys.readouterr().err


# A balcony deck over the back of the stalls, 3 m up from x = 6 to 14 m, across the whole room.
BALCONY = '\n[[venue.surface]]\nname = "Balcony"\npoints = [[6.0, 3.0], [14.0, 3.0]]\n'


def every_sample(plane):
    """The plane with every sample computed: under the lone surface of BALCONY the design's venue
    is solid (its samples blank in the tool), where these tests read the engine's shadow."""
    return dataclasses.replace(plane, inside=None)


def test_a_balcony_shadows_the_plane_under_it_more_at_high_frequencies(tmp_path):
    shadowed = design.parse(design.parse_toml(hangs() + BALCONY))
    open_room = design.parse(design.parse_toml(hangs() + BALCONY + "\n[model]\nocclusion = false\n"))
    plane = every_sample(shadowed.planes[0])
    a = shadowed.engine().spl_map(plane, shadowed.bands)
    b = open_room.engine().spl_map(plane, open_room.bands)
    loss = b - a
    xyz = plane.samples()
    front = xyz[:, 0] < 6.0  # in front of the deck's edge: every path in view
    np.testing.assert_array_equal(a[front], b[front])
    under = xyz[:, 0] > 9.0
    assert under.any() and front.any()
    # Deep under the deck: well below the open room's level, and more at 1 kHz than at 250 Hz (on
    # the mean: seat by seat the two hangs' interference moves either band by a few dB).
    assert (loss[under, 1] > 9.0).all() and (loss[under, 0] > 4.0).all()
    assert loss[under, 1].mean() > loss[under, 0].mean() + 3.0
    # The left and right hangs stand symmetric about z = 0: so does the shadow.
    order = np.lexsort((xyz[:, 2], xyz[:, 0]))
    mirrored = np.lexsort((-xyz[:, 2], xyz[:, 0]))
    np.testing.assert_array_equal(xyz[order, 2], -xyz[mirrored, 2])
    np.testing.assert_allclose(a[order], a[mirrored], atol=1e-9)


def test_a_shadowed_plane_in_an_arrays_own_plane_reads_the_sections_levels():
    data = design.parse_toml(hangs() + BALCONY)
    del data["array"][1]
    data["array"][0].update(z=2.0, azimuth=0.0, horizontal="omni")
    data["venue"]["plane"][0].update(corners=[[4.0, 0.0, 1.5], [12.0, 1.0, 1.5], [12.0, 1.0, 2.5], [4.0, 0.0, 2.5]])
    d = design.parse(data)
    assert len(d.model.solid_lines) == 1
    plane = every_sample(d.planes[0])
    xyz = plane.samples()
    engine = d.engine()
    levels = engine.spl_map(plane, d.bands)
    np.testing.assert_array_equal(levels, engine.spl_map(xyz[:, :2], d.bands))
    open_levels = dataclasses.replace(d, model=dataclasses.replace(d.model, solid_lines=())).engine()
    assert (open_levels.spl_map(plane, d.bands) - levels).max() > 9.0  # the comparison is over shadowed seats


def test_a_shadowed_plane_in_feet_and_metres_agrees():
    levels = []
    for unit in ("m", "ft"):
        s = 1.0 if unit == "m" else 1 / 0.3048
        balcony = BALCONY.replace("[[6.0, 3.0], [14.0, 3.0]]", f"[[{6.0 * s}, {3.0 * s}], [{14.0 * s}, {3.0 * s}]]")
        d = design.parse(design.parse_toml(hangs(unit) + balcony))
        levels.append(d.engine().spl_map(every_sample(d.planes[0]), d.bands))
    assert not np.isnan(levels[0]).any()
    np.testing.assert_allclose(levels[0], levels[1], atol=2e-3)


def test_a_design_without_planes_writes_what_it_wrote_before(tmp_path, capsys):
    out = tmp_path / "out"
    assert cli.main(["map", str(ROOT / "examples/main_hang_metres.toml"), "-o", str(out)]) == 0
    written = sorted(p.name for p in out.iterdir() if not p.name.startswith("."))
    assert not [n for n in written if n.startswith("plane_")]
    assert "note:" not in capsys.readouterr().err
    header, rows = read_csv(out / "coverage.csv")
    assert [r[0] for r in rows][-1] == "all" and "Stalls" not in [r[0] for r in rows]


def test_plane_samples_outside_the_venue_are_blank_in_the_tables_and_figures(tmp_path):
    # A back wall across the room at x = 10 m (its room side toward the hangs) and the floor at
    # y = 0.5: the seats behind the wall, and those of the front row sunk below the floor, are
    # outside the venue, not computed, as the grid's cells there.
    wall = '\n[[venue.surface]]\nname = "Back wall"\npoints = [[10.0, -1.0], [10.0, 12.0]]\n'
    floor = "\n[model]\nfloor = { y = 1.3, reflection = 0.5 }\n"
    path = tmp_path / "room.toml"
    path.write_text(hangs() + wall + floor)
    out = tmp_path / "out"
    assert cli.main(["map", str(path), "-o", str(out), "-q"]) == 0
    d = design.load(path)
    xyz = d.planes[0].samples()
    behind = xyz[:, 0] > 10.0
    below = xyz[:, 1].astype(np.float32) < 1.3
    assert behind.any() and below.any() and not (behind | below).all()
    header, rows = read_csv(out / "plane_Stalls.csv")
    blank = np.array([r[3] == "" for r in rows])
    np.testing.assert_array_equal(blank, behind | below)
    assert all(r[4] == "" for r, b in zip(rows, blank) if b)
    assert all(float(r[3]) > -600.0 for r, b in zip(rows, blank) if not b)
    saved = np.load(out / "levels.npz")["plane1_levels"]
    np.testing.assert_array_equal(np.isnan(saved[:, 0]), behind | below)
    # coverage.csv: the plane's figures over the seats inside the venue only.
    _, cov = read_csv(out / "coverage.csv")
    stalls = [r for r in cov if r[0] == "Stalls"]
    assert float(stalls[0][2]) == pytest.approx(np.nanmean(saved[:, 0]))


def test_a_plane_without_a_computed_sample_is_named_and_counts_nowhere(tmp_path, capsys):
    # Behind a back wall at x = 14 m, a foyer whose every sample is outside the venue; a sliver
    # of a plane whose corners hold no centre of its 1 m cells; the stalls as before.
    extra = '''
[[venue.plane]]
name = "Foyer"
corners = [[16.0, 0.0, -4.0], [20.0, 0.0, -4.0], [20.0, 0.0, 4.0], [16.0, 0.0, 4.0]]
height = 1.2
step = 1.0

[[venue.plane]]
name = "Sliver"
corners = [[5.1, 0.0, 0.1], [5.9, 0.0, 0.2], [5.2, 0.0, 0.3]]
step = 1.0

[[venue.surface]]
name = "Back wall"
points = [[14.0, -1.0], [14.0, 12.0]]

[model]
floor = { y = 0.0 }
'''
    path = tmp_path / "room.toml"
    path.write_text(hangs() + extra)
    out = tmp_path / "out"
    assert cli.main(["map", str(path), "-o", str(out)]) == 0
    printed = capsys.readouterr()
    err = printed.err.splitlines()
    assert f'zelk: note: {path}: plane "Foyer" has no sample inside the venue (all 32 lie below the floor or ' \
           'behind a surface): its coverage figures are empty and it counts nowhere in the "all" row' in err
    assert f'zelk: note: {path}: plane "Sliver" has no sample (no centre of its 1 m cells lies inside its ' \
           'corners): its coverage figures are empty and it counts nowhere in the "all" row' in err
    assert [line for line in err if "Stalls" in line or "-600" in line] == []  # nothing computed in the ground
    d = design.load(path)
    stalls = d.planes[0]
    assert stalls.computed().all() and not d.planes[1].computed().any() and d.planes[2].shape == (0,)
    # Its positions are every sample's; the engine reads them blank.
    foyer = d.planes[1]
    np.testing.assert_array_equal(foyer.positions(), foyer.samples().astype(np.float32))
    np.testing.assert_array_equal(foyer.receivers()[:, 0], np.full(32, binding.BLANK_X))
    np.testing.assert_array_equal(foyer.receivers()[:, 1:], foyer.positions()[:, 1:])
    # coverage.csv: the empty planes' rows empty, the `all` row the stalls' figures alone (its
    # weight is the only one), exactly.
    _, rows = read_csv(out / "coverage.csv")
    assert [r[0] for r in rows] == ["Back wall"] * 2 + ["Stalls"] * 2 + ["Foyer"] * 2 + ["Sliver"] * 2 + ["all"]
    assert all(c == "" for r in rows if r[0] in ("Foyer", "Sliver") for c in r[2:])
    engine = d.engine()
    alone = coverage.coverage([coverage._Unrolled(stalls, coverage.reference3d(d))],
                              [engine.spl_map(stalls, d.bands)], d.bands.labels, coverage.reference(d))
    assert [float(c) for c in rows[-1][2:]] == list(alone.overall.row()[2:])
    # The printed table shows the empty figures as it shows an empty slope.
    table = {line.split()[0] + line.split()[1]: line.split()[2:] for line in printed.out.splitlines()[2:]}
    assert table["Foyer250"] == ["Hz"] + ["-"] * 6 and table["Sliver1"] == ["kHz"] + ["-"] * 6
    # Every writer of its levels: empty cells, NaN in levels.npz (the sums too).
    header, foyer = read_csv(out / "plane_Foyer.csv")
    assert len(foyer) == 32 and all(c == "" for r in foyer for c in r[3:]) and len(header) == 7
    header, sliver = read_csv(out / "plane_Sliver.csv")
    assert sliver == [] and len(header) == 7
    saved = np.load(out / "levels.npz")
    for key in ("plane2_levels", "plane2_sum", "plane2_sum_a"):
        assert saved[key].shape[0] == 32 and np.isnan(saved[key]).all(), key
    assert saved["plane3_levels"].shape == (0, 2) and saved["plane3_sum_a"].shape == (0,)
    # The report and the comparison of the design with itself say the same, and write.
    assert cli.main(["report", str(path), "-o", str(tmp_path / "report"), "-q"]) == 0
    assert sum('plane "Foyer" has no sample inside the venue' in line for line in capsys.readouterr().err.splitlines()) == 1
    assert cli.main(["compare", str(path), str(path), "-o", str(tmp_path / "compare"), "-q"]) == 0
    _, compared = read_csv(tmp_path / "compare" / "compare.csv")
    assert all(c == "" for r in compared if r[0] in ("Foyer", "Sliver") for c in r[2:])
    assert all(float(c) == 0.0 for r in compared if r[0] not in ("Foyer", "Sliver") for c in r[4::3] if c)
