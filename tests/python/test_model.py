"""Box records, band definitions and receiver positions."""

import math
import struct

import numpy as np
import pytest

import zelk
from zelk import binding


def test_records_are_packed_field_by_field():
    boxes = [zelk.Box(0.35, splay=1.5, arc=4.0, delay_ms=2.5, gain_db=-6.0, on=True),
             zelk.Box(0.5, splay=2.0, arc=0.0, delay_ms=0.0, weight=0.25, on=False),
             zelk.Box(1.25, splay=-0.5)]
    array = zelk.LineArray(boxes, x=1.0, y=9.0, tilt=3.0)
    raw = array.record_bytes()
    assert len(raw) == 3 * 356
    expected = [  # face, arc, angleTerm1, angleTerm2, delay (s), weight, active
        (0.35, 4.0, -3.0, -1.5, 0.0025, 10 ** (-6 / 20), 1),
        (0.5, 0.0, -3.0, -3.5, 0.0, 0.25, 0),
        (1.25, 0.0, -3.0, -3.0, 0.0, 1.0, 1),
    ]
    for i, fields in enumerate(expected):
        at = i * 356
        face, arc = struct.unpack_from("<dd", raw, at)
        term1, term2, delay, weight = struct.unpack_from("<dddd", raw, at + 24)
        active = raw[at + 66]
        assert (face, arc, term1, term2, delay, weight, active) == pytest.approx(fields, rel=1e-15)
        # Every byte the library does not read stays zero.
        for lo, hi in ((16, 24), (56, 66), (67, 356)):
            assert raw[at + lo:at + hi] == bytes(hi - lo)


def test_box_takes_gain_or_weight():
    assert zelk.Box(1.0).amplitude == 1.0
    assert zelk.Box(1.0, gain_db=20.0).amplitude == pytest.approx(10.0)
    assert zelk.Box(1.0, weight=0.3).amplitude == 0.3
    with pytest.raises(ValueError):
        zelk.Box(1.0, gain_db=0.0, weight=1.0)


def test_points_follow_the_library_count():
    # 1 ft at 0.0125 ft spacing: 81 points, the face end not included; metres scale the spacing.
    feet = zelk.LineArray([zelk.Box(1.0)], x=0.0, y=0.0)
    pts = feet.points(zelk.binding.FEET_SPEED)
    assert pts.shape == (81, 2)
    np.testing.assert_allclose(pts[-1], (0.0, -80 / 81))
    metres = zelk.LineArray([zelk.Box(0.35), zelk.Box(0.35, on=False)])
    assert metres.points(343.0).shape[0] == 2 * int(0.35 / (343.0 / 1116.4000244140625 * 50 / 4000) + 1)
    assert metres.active_mask(343.0).sum() == metres.points(343.0).shape[0] // 2


@pytest.mark.parametrize("make, centre, width", [
    (zelk.octave_bands, 1000.0, 1.0),
    (zelk.octave_bands, 31.5, 1.0),
    (zelk.third_octave_bands, 1250.0, 1 / 3),
])
@pytest.mark.parametrize("n", [1, 2, 5])
def test_fractional_bands_spread_evenly_in_log_frequency(make, centre, width, n):
    bands = make([centre], per_band=n)
    f = bands.freqs[0]
    assert bands.freqs.shape == (1, n)
    # Midpoints of n equal log slices: symmetric about the centre, one slice apart.
    assert math.prod(f) == pytest.approx(centre ** n, rel=1e-12)
    assert f[0] == pytest.approx(centre * 2 ** (width * (0.5 / n - 0.5)), rel=1e-12)
    if n > 1:
        np.testing.assert_allclose(np.diff(np.log2(f)), width / n, rtol=1e-12)


def test_band_labels_and_lists():
    bands = zelk.octave_bands([63, 125, 1000, 16000], per_band=3)
    assert bands.labels == ("63 Hz", "125 Hz", "1 kHz", "16 kHz")
    assert zelk.third_octave_bands([31.5, 12500], 1).labels == ("31.5 Hz", "12.5 kHz")
    listed = zelk.band_list([[900, 1000, 1100], [0, 2000, 2200]])
    assert listed.freqs.shape == (2, 3) and listed.labels == ("900 Hz–1.1 kHz", "0 Hz–2.2 kHz")
    for bad in ([], [[]], [[100, 200], [300]], [[-5.0]], [[float("nan")]]):
        with pytest.raises(ValueError):
            zelk.band_list(bad)
    with pytest.raises(ValueError):
        zelk.octave_bands([0.0])
    with pytest.raises(ValueError):
        zelk.octave_bands([1000], per_band=0)


def _printf_label(hz: float) -> str:
    # The label as its definition states it: three significant digits by "%.3g", then the value
    # read back and written by "%g" (Python's formatting rounds correctly, ties to even).
    value = hz / 1000 if hz >= 1000 else hz
    return f"{float(f'{value + 0.0:.3g}'):g} {'kHz' if hz >= 1000 else 'Hz'}"


def test_band_labels_are_the_engines_and_follow_their_definition():
    # Every frequency the corpus and the examples name, ties on exact binary values, the round
    # up to 1000 Hz, tiny listed frequencies, and a seeded spread over the whole allowed range.
    table = [0.0, -0.0, 1e-7, 1.23e-5, 0.0001, 0.5, 25, 31.25, 31.5, 63, 125, 999.4, 999.5, 999.6,
             1000, 1000.4, 1125, 1135, 1375, 3150, 12500, 50000]
    rng = np.random.default_rng(17)
    spread = (10.0 ** rng.uniform(-8, np.log10(50000), 2000)).tolist()
    wrong = [(hz, binding.band_label(hz), _printf_label(hz)) for hz in table + spread
             if binding.band_label(hz) != _printf_label(hz)]
    assert wrong == []
    assert binding.band_label(1125) == "1.12 kHz" and binding.band_label(-0.0) == "0 Hz"
    assert binding.band_label(900, 1100) == "900 Hz–1.1 kHz"
    assert zelk.band_list([[1125, 1125], [1000, 1000]]).labels == ("1.12 kHz–1.12 kHz", "1 kHz–1 kHz")
    assert zelk.octave_bands([1125], 1).labels == ("1.12 kHz",)


def test_eq_frequencies_span_20_hz_to_20_khz():
    f = zelk.eq_frequencies(4)
    np.testing.assert_allclose(f, [20, 200, 2000, 20000], rtol=1e-12)


@pytest.mark.parametrize("lo, hi, step, count", [(0.0, 10.0, 0.5, 21), (0.0, 10.2, 0.5, 21), (1.0, 1.0, 0.3, 1),
                                                 (0.1, 0.7, 0.1, 7)])
def test_grid_includes_both_ends_when_whole(lo, hi, step, count):
    grid = zelk.Grid((lo, hi), (0.0, 0.0), step)
    assert grid.xs.size == count and grid.shape == (1, count)
    assert grid.xs[0] == lo and grid.xs[-1] <= hi + 1e-9


def test_grid_positions_run_x_fastest_with_blanks():
    grid = zelk.Grid((0.0, 2.0), (5.0, 6.0), 1.0, inside=lambda x, y: x != 1.0)
    xy = grid.positions()
    assert xy.dtype == np.float32 and xy.shape == (6, 2)
    np.testing.assert_array_equal(xy[:, 1], [5, 5, 5, 6, 6, 6])
    np.testing.assert_array_equal(xy[:, 0], np.float32([0, -1e30, 2, 0, -1e30, 2]))


def test_audience_line_samples_every_step_and_ends_on_the_last_point():
    line = zelk.AudienceLine([[0.0, 0.0], [3.0, 4.0], [3.0, 5.2]], step=1.0, height=1.5)
    s, xy = line.samples()
    np.testing.assert_allclose(s, [0, 1, 2, 3, 4, 5, 6, 6.2])
    np.testing.assert_allclose(xy[1], (0.6, 0.8 + 1.5))
    np.testing.assert_allclose(xy[-1], (3.0, 5.2 + 1.5))
    assert not line.along_x()
    assert zelk.AudienceLine([[0, 0], [4, 0]], step=1.0).shape == (5,)


def test_above_lines_blanks_below_the_lowest_line():
    floor = zelk.AudienceLine([[0.0, 0.0], [10.0, 0.0]])
    tier = zelk.AudienceLine([[5.0, 2.0], [15.0, 7.0]])
    inside = zelk.above_lines([floor, tier])
    x = np.array([-1.0, 2.0, 2.0, 8.0, 12.0, 12.0, 20.0])
    y = np.array([-5.0, -0.1, 0.0, 0.5, 5.4, 5.6, -9.0])  # the tier is at 5.5 at x = 12
    np.testing.assert_array_equal(inside(x, y), [True, False, True, True, False, True, True])


@pytest.mark.parametrize("unit, kwargs, expected", [
    ("m", {}, 343.0),
    ("ft", {}, 343.0 / 0.3048),
    ("m", {"speed": 340.0}, 340.0),
    ("m", {"temperature_c": 0.0}, 331.3),
    ("ft", {"temperature_c": 20.0}, 331.3 * math.sqrt(1 + 20 / 273.15) / 0.3048),
])
def test_speed_of_sound(unit, kwargs, expected):
    assert zelk.speed_of_sound(unit, **kwargs) == pytest.approx(expected, rel=1e-12)


def test_engine_unit_scale_and_limits():
    engine = zelk.Engine("ft", speed_of_sound=1116.4)
    assert engine.unit_scale == 1116.4 / 1116.4000244140625
    for _ in range(4):
        engine.add(zelk.LineArray([zelk.Box(1.0)]))
    with pytest.raises(ValueError):
        engine.add(zelk.LineArray([zelk.Box(1.0)]))
    with pytest.raises(ValueError):
        zelk.Engine("m", speed_of_sound=340.0, temperature_c=20.0)
    with pytest.raises(ValueError):
        zelk.Engine("yd")


def test_a_line_that_folds_back_blanks_below_its_lowest_segment():
    # From (0, 0) up to (4, 2), then back over itself to (2, 3): at x = 3 the segments are at
    # 1.5 and 2.5, and only what is below 1.5 is outside the venue.
    line = zelk.AudienceLine([[0.0, 0.0], [4.0, 2.0], [2.0, 3.0]])
    grid = zelk.Grid((-1.0, 5.0), (0.0, 3.0), 1.0, inside=zelk.above_lines([line]))
    blank = ~grid.mask()
    expected = np.array([  # rows y = 0 ... 3, columns x = -1 ... 5; a 1 is blank
        [0, 0, 1, 1, 1, 1, 0],
        [0, 0, 0, 0, 1, 1, 0],
        [0, 0, 0, 0, 0, 0, 0],
        [0, 0, 0, 0, 0, 0, 0],
    ], dtype=bool)
    np.testing.assert_array_equal(blank, expected)


@pytest.mark.parametrize("points", [
    [[3, 0], [18, 0], [40, 8.5]],                          # the example's floor
    [[2, 0], [20, 1.5], [20, 3.1], [35, 6.0]],             # a tier behind a vertical riser
    [[10, 5.0], [30, 6.0], [30, 5.4], [12, 4.4]],          # a balcony: its front folds back below itself
    [[0, 0.3], [7.3, 1.1], [3.3, 2.9], [11.7, 0.05]],      # a zigzag at odd slopes
])
def test_a_line_and_its_reverse_give_the_same_blanks_and_map(points):
    forward = zelk.AudienceLine(points, step=0.5)
    backward = zelk.AudienceLine(points[::-1], step=0.5)
    xs, ys = np.meshgrid(np.linspace(-1, 41, 337), np.linspace(-1, 10, 89))
    np.testing.assert_array_equal(forward.floor_at(xs), backward.floor_at(xs))
    grids = [zelk.Grid((-1.0, 41.0), (-1.0, 10.0), 0.25, inside=zelk.above_lines([line])) for line in (forward, backward)]
    assert 0 < (~grids[0].mask()).sum() < grids[0].mask().size
    np.testing.assert_array_equal(grids[0].mask(), grids[1].mask())
    engine = zelk.Engine("m", speed_of_sound=343.0)
    engine.add(zelk.LineArray([zelk.Box(0.35, splay=s) for s in (0, 2, 4)], x=0.0, y=9.0, tilt=4.0))
    coarse = [zelk.Grid((-1.0, 41.0), (-1.0, 10.0), 1.0, inside=zelk.above_lines([line])) for line in (forward, backward)]
    bands = zelk.octave_bands([1000], per_band=2)
    np.testing.assert_array_equal(engine.spl_map(coarse[0], bands), engine.spl_map(coarse[1], bands))
