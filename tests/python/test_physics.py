"""The extended model through the package, against physics: a point over a reflecting floor
against the two-source sum, the air's loss against alpha x distance, a calibrated box against its
sensitivity, a cardioid behind against in front, a flat measured polar against omni, feet
against metres; the design keys and the polar file's format."""

import math
import os
import textwrap

import numpy as np
import pytest

import zelk
import zelk.commands.cli
from zelk import binding, design
from zelk.rules import DesignError

TWO_PI_SINGLE = float(np.float32(2 * math.pi))  # the library's factor from frequency to wave number


def one_point(y, unit="m", **array):
    """An array of one source point at (0, y): a face shorter than the point spacing."""
    return zelk.LineArray([zelk.Box(0.001, **array.pop("box", {}))], x=0.0, y=y, unit=unit, **array)


def stored_point(engine):
    """The point's position as the engine computes with it: a box of one point has it where the
    box begins, rounded to float32 like every point."""
    return float(np.float32(engine.arrays[0].x)), float(np.float32(engine.arrays[0].y))


@pytest.mark.parametrize("height, floor_y, reflection, freq, receiver", [
    (6.0, 0.0, 1.0, 500.0, (20.0, 4.0)),
    (6.0, 0.0, 0.9, 2000.0, (20.0, 1.2)),
    (3.0, -1.0, 0.0, 250.0, (12.0, 1.0)),
    (10.0, 1.5, 0.6, 4000.0, (8.0, 1.5)),
])
def test_point_over_a_floor_is_the_two_source_sum(height, floor_y, reflection, freq, receiver):
    engine = zelk.Engine("m", speed_of_sound=343.0, model=zelk.Model(floor=zelk.Floor(floor_y, reflection)))
    engine.add(one_point(height))
    got = engine.spl_map(np.array([receiver, (5.0, floor_y - 0.5)]), np.array([[freq]]))
    px, py = stored_point(engine)
    rx, ry = (float(np.float32(v)) for v in receiver)
    k = freq * TWO_PI_SINGLE / 343.0
    d1, d2 = math.hypot(rx - px, ry - py), math.hypot(rx - px, ry - (2 * floor_y - py))
    p = np.exp(-1j * k * d1) / d1 + reflection * np.exp(-1j * k * d2) / d2
    # Amplitude 1 at 1 ft from a point of weight 1: the unit scale multiplies every term.
    assert got[0, 0] == pytest.approx(20 * math.log10(abs(p) * engine.unit_scale), abs=1e-8)
    assert got[1, 0] == -600.0  # below the floor


@pytest.mark.parametrize("unit, metres, freq, t, rh, kpa", [
    ("m", 1.0, 8000.0, 20.0, 50.0, 101.325),
    ("ft", 0.3048, 8000.0, 20.0, 50.0, 101.325),
    ("m", 1.0, 2000.0, 5.0, 30.0, 95.0),
])
def test_air_loss_between_two_distances_is_alpha_times_distance(unit, metres, freq, t, rh, kpa):
    model = zelk.Model(air_absorption=True, temperature_c=t, humidity=rh, pressure_kpa=kpa)
    near, far = 3.0 / metres, 60.0 / metres
    recv = np.array([[near, 0.0], [far, 0.0]])
    levels = {}
    for name, m in (("air", model), ("free", None)):
        engine = zelk.Engine(unit, speed_of_sound=343.0 / metres, model=m)
        engine.add(one_point(0.0, unit=unit))
        levels[name] = engine.spl_map(recv, np.array([[freq]]))[:, 0]
    alpha = binding.air_attenuation([freq], t, rh, kpa)[0]  # dB per metre
    near, far = (float(np.float32(v)) for v in (near, far))  # as the library reads the receivers
    loss = levels["free"] - levels["air"]
    assert loss[1] - loss[0] == pytest.approx(alpha * (far - near) * metres, abs=1e-8)
    assert loss[1] == pytest.approx(alpha * far * metres, abs=1e-6)


@pytest.mark.parametrize("unit, metres", [("m", 1.0), ("ft", 0.3048)])
def test_calibrated_box_reads_its_sensitivity_far_on_axis(unit, metres):
    face = 0.4 / metres
    box = zelk.Box(face, sensitivity_db=[127.0, 121.0], gain_db=-3.0)
    array = zelk.LineArray([box], x=0.0, y=0.0, unit=unit)
    engine = zelk.Engine(unit, temperature_c=20.0)
    engine.add(array)
    assert engine.level_reference is zelk.SPL
    r = 200.0  # metres, on the axis (horizontal) through the middle of the face
    got = engine.spl_map(np.array([[r / metres, -face / 2]]), np.array([[100.0], [125.0]]))[0]
    np.testing.assert_allclose(got, np.array([127.0, 121.0]) - 3.0 - 20 * math.log10(r), atol=2e-3)


def test_partly_calibrated_arrays_stay_relative_and_say_so():
    engine = zelk.Engine("m")
    engine.add(zelk.LineArray([zelk.Box(0.3, sensitivity_db=120.0), zelk.Box(0.3)], y=5.0))
    assert engine.level_reference is zelk.RELATIVE
    with pytest.warns(zelk.ZelkWarning, match="only 1 of 2 boxes carry sensitivity_db: levels stay relative"):
        engine.spl_map(np.array([[10.0, 1.0]]), np.array([[1000.0]]))


def test_cardioid_array_behind_against_in_front():
    boxes = [zelk.Box(0.35) for _ in range(8)]
    recv = np.array([[15.0, 2.0], [-15.0, 2.0]])  # in front of and behind the column
    bands = zelk.octave_bands([250, 1000, 4000])
    out = {}
    for kind in ("omni", "cardioid"):
        engine = zelk.Engine("m")
        engine.add(zelk.LineArray(boxes, x=0.0, y=3.5, directivity=kind))
        out[kind] = engine.spl_map(recv, bands)
    np.testing.assert_allclose(out["omni"][0], out["omni"][1], atol=1e-9)  # omni reads alike
    assert np.all(out["cardioid"][1] < out["cardioid"][0] - 30.0)
    np.testing.assert_allclose(out["cardioid"][0], out["omni"][0], atol=0.1)


def write_polar(path, centres, rows):
    lines = ["# a measured polar", "angle_deg, " + ", ".join(str(c) for c in centres)]
    lines += [", ".join(str(v) for v in row) for row in rows]
    path.write_text("\n".join(lines) + "\n")
    return path


def test_flat_measured_polar_is_omni(tmp_path):
    path = write_polar(tmp_path / "flat.csv", [125, 1000, 8000], [[a, 0, 0, 0] for a in (-180, -45, 0, 90, 180)])
    polar = zelk.read_polar(path)
    recv = np.array([[12.0, 1.0], [-6.0, 3.0], [0.5, -4.0], [30.0, 9.0]])
    bands = zelk.octave_bands([125, 500, 2000, 8000])
    out = []
    for directivity in ("omni", polar):
        engine = zelk.Engine("m")
        engine.add(zelk.LineArray([zelk.Box(0.35, splay=s) for s in (0, 3, 6)], y=6.0, tilt=4.0,
                                  directivity=directivity))
        out.append(engine.spl_map(recv, bands))
    np.testing.assert_allclose(out[1], out[0], atol=1e-9)


def test_shaped_polar_takes_the_nearest_centre(tmp_path):
    # 0 dB on axis, -12 dB at +-90 and beyond at 250 Hz; -6 dB at 4 kHz, linear in angle between.
    path = write_polar(tmp_path / "shaped.csv", [250, 4000],
                       [[-180, -12, -6], [-90, -12, -6], [0, 0, 0], [90, -12, -6], [180, -12, -6]])
    polar = zelk.read_polar(path)
    np.testing.assert_array_equal(zelk.acoustics.nearest_centres(polar.centres, [125, 500, 1000, 1500, 8000]),
                                  [0, 0, 0, 1, 1])
    recv = np.array([[10.0, 10.0]])  # 45 degrees above the axis of a box aimed level
    bands = zelk.band_list([[500.0], [6000.0]])
    got = []
    for directivity in ("omni", polar):
        engine = zelk.Engine("m")
        engine.add(one_point(0.0, directivity=directivity))
        got.append(engine.spl_map(recv, bands)[0])
    np.testing.assert_allclose(got[1] - got[0], [-6.0, -3.0], atol=1e-4)


FULL = """
unit = "{unit}"
temperature_c = 18.0
humidity = 40.0
pressure_kpa = 100.0
[model]
air_absorption = true
floor = {{ y = {floor}, reflection = [0.9, 0.8, 0.6] }}
[[array]]
name = "Main"
x = 0.0
y = {top}
tilt = 3.0
directivity = "cardioid"
{boxes}
[venue.grid]
x = [{x0}, {x1}]
y = [{y0}, {y1}]
step = {step}
[bands]
kind = "octave"
centres = [250, 1000, 4000]
per_band = 3
"""


def full_design(unit, s):
    boxes = "\n".join(f"  [[array.box]]\n  face = {0.35 * s!r}\n  splay = {2.0 * k}\n  sensitivity_db = {126 - k}"
                      for k in range(4))
    return design.parse(zelk.design.parse_toml(FULL.format(unit=unit, floor=0.5 * s, top=9.0 * s, boxes=boxes,
                                                           x0=3.0 * s, x1=39.0 * s, y0=1.0 * s, y1=7.0 * s,
                                                           step=4.0 * s)))


def test_feet_and_metres_designs_agree():
    metres = full_design("m", 1.0)
    feet = full_design("ft", 1 / 0.3048)
    assert metres.model.floor.reflection == [0.9, 0.8, 0.6] and metres.model.humidity == 40.0
    levels = []
    for d in (metres, feet):
        engine = d.engine()
        assert engine.level_reference is zelk.SPL
        levels.append(engine.spl_map(d.grid, d.bands))
    assert levels[0].shape == levels[1].shape
    # The speeds of sound in the two units round differently; the levels agree to some 1e-3 dB.
    np.testing.assert_allclose(levels[0], levels[1], atol=5e-3)


POLAR_FAULTS = [
    ("angle, 125\n-180, 0\n180, 0\n", "line 1: expected the header angle_deg, then band centres in Hz, got another "
                                      "first line"),
    ("angle_deg\n-180\n180\n", "line 1: expected at least one band centre after angle_deg, got none"),
    ("angle_deg, 500, 250\n", "line 1: expected band centres above 0 and at most 50000 Hz, rising, got 250"),
    ("angle_deg, 125, 250\n-180, 0, 0\n0, 1\n180, 0, 0\n",
     "line 3: expected 3 numbers (an angle and 2 levels), got 2 cells"),
    ("# made up\nangle_deg, 125\n\n-180, 0\n0, loud\n180, 0\n", "line 5: expected a level in dB, got \"loud\""),
    ("angle_deg, 125\n-170, 0\n180, 0\n", "line 2: expected the first angle -180, got -170"),
    ("angle_deg, 125\n-180, 0\n10, 0\n10, 0\n180, 0\n", "line 4: expected an angle above the line before's 10, got 10"),
    ("angle_deg, 125\n-180, 0\n0.001, 0\n180, 0\n",
     "line 3: expected an angle from -180 to 180 degrees in hundredths of a degree, got 0.001"),
    ("angle_deg, 125\n-180, 0\n90, 0\n", "line 3: expected rows of angles up to 180 degrees, got the last angle 90"),
    ("angle_deg, 125\n-180, nan\n180, 0\n", "line 2: expected a level in dB, got nan"),
    ("angle_deg, 125\n-180, 400\n180, 0\n", "line 2: expected a level from -300 to 300 dB, got 400"),
]


@pytest.mark.parametrize("text, message", POLAR_FAULTS)
def test_malformed_polar_file_is_refused_with_the_line_at_fault(tmp_path, text, message):
    (tmp_path / "horn.csv").write_text(text)
    with pytest.raises(DesignError) as err:
        zelk.read_polar(tmp_path / "horn.csv", "array[1].directivity")
    assert str(err.value) == f"array[1].directivity: horn.csv {message}"




def base_text():
    import pathlib
    return (pathlib.Path(__file__).resolve().parents[1] / "designs" / "base.toml").read_text()


@pytest.mark.parametrize("old, new, message", [
    ('tilt = 2.0', 'tilt = 2.0\ndirectivity = "missing.csv"',
     "array[1].directivity: expected a readable polar CSV file, got missing.csv (No such file or directory)"),
    ('  gain_db = 0.0', '  gain_db = 0.0\n  sensitivity_db = [120.0, 121.0, 122.0]',
     "array[1].box[1].sensitivity_db: expected one value, or one per band (2), got a list of 3"),
    ('[venue.grid]', '[model]\nfloor = { reflection = [0.5] }\n[venue.grid]',
     "model.floor.reflection: expected one value, or one per band (2), got a list of 1"),
])
def test_design_rules_that_need_more_than_the_value(tmp_path, old, new, message):
    text = base_text()
    assert old in text
    (tmp_path / "d.toml").write_text(text.replace(old, new, 1))
    with pytest.raises(DesignError) as err:
        design.load(tmp_path / "d.toml")
    assert str(err.value) == message


@pytest.mark.parametrize("make, message", [
    # A file of another kind (here an account list) is named with its line, never quoted: a design
    # received from someone else must not make the tool print the user's files.
    (lambda path: path.write_text("root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1::/:/bin/sh\n"),
     "array[1].directivity: passwd line 1: expected the header angle_deg, then band centres in Hz, got another "
     "first line"),
    # Refused before a byte is read: a FIFO would wait for a writer for ever.
    (lambda path: os.mkfifo(path), "array[1].directivity: expected a readable polar CSV file, got passwd (a FIFO)"),
    # A device would never end (/dev/zero) or block (a terminal): refused as the FIFO, by what the
    # opened path is, a link followed.
    (lambda path: path.symlink_to("/dev/zero"),
     "array[1].directivity: expected a readable polar CSV file, got passwd (a device)"),
    # A huge regular file is read one byte past the limit only (a sparse file: no disk used).
    (lambda path: os.truncate(path.open("wb").name, 1 << 40),
     "array[1].directivity: passwd: expected a polar file of at most 4194304 bytes, got more than 4194304 bytes"),
])
def test_a_polar_path_to_another_kind_of_file_is_named_not_quoted(tmp_path, make, message):
    (tmp_path / "etc").mkdir()
    make(tmp_path / "etc" / "passwd")
    (tmp_path / "venue").mkdir()
    (tmp_path / "venue" / "d.toml").write_text(
        base_text().replace('tilt = 2.0', 'tilt = 2.0\ndirectivity = "../etc/passwd"'))
    with pytest.raises(DesignError) as err:
        design.load(tmp_path / "venue" / "d.toml")
    assert str(err.value) == message and "root" not in str(err.value)


def test_a_polar_file_in_a_sibling_folder_is_read(tmp_path):
    # Climbing out of the design's folder is allowed: polar files are often kept beside the
    # venues' folders, and what such a path can reach is bounded as above.
    (tmp_path / "polars").mkdir()
    write_polar(tmp_path / "polars" / "horn.csv", [1000], [[-180, -10], [0, 0], [180, -10]])
    (tmp_path / "venue").mkdir()
    (tmp_path / "venue" / "d.toml").write_text(
        base_text().replace('tilt = 2.0', 'tilt = 2.0\ndirectivity = "../polars/horn.csv"'))
    assert design.load(tmp_path / "venue" / "d.toml").arrays[0].directivity.centres.tolist() == [1000.0]


def test_polar_path_is_relative_to_the_design_file(tmp_path):
    folder = tmp_path / "venue"
    (folder / "polars").mkdir(parents=True)
    write_polar(folder / "polars" / "box.csv", [1000], [[-180, -10], [0, 0], [180, -10]])
    (folder / "d.toml").write_text(base_text().replace('tilt = 2.0', 'tilt = 2.0\ndirectivity = "polars/box.csv"'))
    d = design.load(folder / "d.toml")
    assert isinstance(d.arrays[0].directivity, zelk.Polar)
    assert d.arrays[0].directivity.centres.tolist() == [1000.0]
    # No [model]: only the directivity (and the audience line's occlusion) go through the extended map.
    assert d.model.floor is None and not d.model.air_absorption and len(d.model.solid_lines) == 1


def test_broadband_and_a_weighted_sums():
    engine = zelk.Engine("m")
    bands = zelk.octave_bands([125, 1000])
    levels = np.array([[80.0, 80.0], [90.0, -600.0], [np.nan, np.nan]])
    np.testing.assert_allclose(engine.broadband(levels, bands)[:2], [80 + 10 * math.log10(2), 90.0], atol=1e-12)
    a = binding.a_weighting(bands.centres)
    assert a[1] == pytest.approx(0.0, abs=1e-3) and a[0] == pytest.approx(-16.19, abs=0.01)  # at 125 Hz itself
    expected = 10 * math.log10(10 ** ((80 + a[0]) / 10) + 10 ** ((80 + a[1]) / 10))
    assert engine.broadband(levels, bands, "A")[0] == pytest.approx(expected, abs=1e-12)
    assert np.isnan(engine.broadband(levels, bands)[2])


def test_the_map_labels_calibrated_levels_spl(tmp_path, capsys):
    text = base_text().replace("  gain_db = 0.0", "  gain_db = 0.0\n  sensitivity_db = 130.0") \
        .replace("  delay_ms = 0.0", "  delay_ms = 0.0\n  sensitivity_db = [128.0, 129.0]")
    (tmp_path / "d.toml").write_text(text)
    assert zelk.commands.cli.main(["map", str(tmp_path / "d.toml"), "-o", str(tmp_path / "out")]) == 0
    assert "levels in dB SPL re 20 uPa" in capsys.readouterr().out
    header = (tmp_path / "out" / "grid.csv").read_text().splitlines()[0].split(",")
    assert header[2:] == ["L_500Hz_dB_SPL_re_20uPa", "L_1kHz_dB_SPL_re_20uPa", "L_sum_dB_SPL_re_20uPa",
                          "LA_sum_dB_SPL_re_20uPa"]
    saved = np.load(tmp_path / "out" / "levels.npz")
    assert str(saved["level_reference"]) == "dB SPL re 20 uPa"


def test_the_optimiser_scores_designs_with_the_maps_model(tmp_path):
    # The objective of the file and of the chosen design is that of the tool's own maps with the
    # physical model on, and the model changes it (so the search ran on the model's levels).
    from zelk import optimise
    from test_optimise import VENUES, objective

    text = (VENUES / "flat_floor_metres.toml").read_text()
    text = text.replace('temperature_c = 20.0', 'temperature_c = 20.0\nhumidity = 30.0\n\n[model]\n'
                        'air_absorption = true\nfloor = { y = 0.0, reflection = 0.7 }', 1)
    text = text.replace('tilt = 0.0          # the rigger\'s first guess',
                        'tilt = 0.0\ndirectivity = "cardioid"', 1)
    text = text.replace('  face = 0.35\n', '  face = 0.35\n  sensitivity_db = 125.0\n')
    (tmp_path / "d.toml").write_text(text)
    d, config = optimise.load(tmp_path / "d.toml")
    assert d.model.floor.reflection == 0.7 and d.arrays[0].directivity == "cardioid"
    result = optimise.optimise(d, config, max_evaluations=300)
    reference = result.reference_db
    assert result.objectives["file"] == pytest.approx(objective(d, config, reference), abs=1e-9)
    assert result.objectives["optimised"] == pytest.approx(objective(result.design, config, reference), abs=1e-9)
    plain, plain_config = optimise.load(VENUES / "flat_floor_metres.toml")
    assert abs(objective(plain, plain_config) - result.terms["before"]["homogeneity_db"]) > 0.05
