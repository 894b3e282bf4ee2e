"""The ctypes binding against the library's own results."""

import math
import threading
import warnings

import numpy as np
import pytest

import zelk
from zelk import binding
from conftest import FEET, needs_stack_eq


#: A face far shorter than the point spacing (0.0125 ft): its box yields one point, at its top.
POINT_FACE = 1e-9


def point_source(x, y, *, weight=1.0, delay_ms=0.0, on=True):
    """An array of one source point at (x, y)."""
    return zelk.LineArray([zelk.Box(POINT_FACE, weight=weight, delay_ms=delay_ms, on=on)], x=x, y=y)


def store(speed, *arrays):
    binding.sparray_init()
    for register, array in enumerate(arrays, start=1):
        binding.sparray(speed, register, array.record_bytes(), array.x, array.y)


@pytest.mark.parametrize("speed, weight, source, receiver", [
    (FEET, 1.0, (0.0, 0.0), (3.0, 4.0)),          # feet: unit scale 1, d = 5
    (FEET, 0.5, (10.0, 2.0), (10.0, -6.0)),        # d = 8, below the source
    (343.0, 2.0, (0.0, 12.0), (24.0, 19.0)),       # metres: unit scale 343 / 1116.4, d = 25
    (343.0, 10 ** (-6 / 20), (1.5, 0.25), (-2.5, 3.25)),  # a weight that float32 cannot hold
])
def test_one_point_gives_inverse_distance_level(speed, weight, source, receiver, no_warnings):
    store(speed, point_source(*source, weight=weight))
    freqs = np.array([[100.0, 125.0, 160.0], [1000.0, 2000.0, 4000.0]])
    levels = binding.contour_spl([receiver], freqs)
    d = math.dist(source, receiver)
    # The library keeps the weight in a float32 table; the distances above are exact in float32.
    expected = 20 * math.log10(float(np.float32(weight)) / d * (speed / FEET))
    assert levels.shape == (1, 2)
    np.testing.assert_allclose(levels, expected, rtol=0, atol=1e-9)


def test_tables_keep_the_receiver_and_band_order():
    # Receivers at different distances and a band whose frequencies are all 0 (-600 dB): a
    # transposed frequency table or output would mix the two bands and the receivers.
    store(FEET, point_source(0.0, 0.0))
    receivers = np.array([[3.0, 4.0], [6.0, 8.0], [0.0, 1.0]])
    freqs = np.array([[0.0, 0.0, 0.0, 0.0], [500.0, 600.0, 700.0, 800.0], [50.0, 0.0, 0.0, 0.0]])
    levels = binding.contour_spl(receivers, freqs)
    d = np.array([5.0, 10.0, 1.0])
    np.testing.assert_array_equal(levels[:, 0], -600.0)
    np.testing.assert_allclose(levels[:, 1], 20 * np.log10(1.0 / d), atol=1e-9)
    # One frequency in four adds: the band's mean magnitude is a quarter, 12 dB lower.
    np.testing.assert_allclose(levels[:, 2], 20 * np.log10(0.25 / d), atol=1e-9)


def test_blank_receivers_keep_their_cells():
    store(FEET, point_source(0.0, 0.0))
    receivers = np.array([[3.0, 4.0], [binding.BLANK_X, 4.0], [np.nan, 0.0], [-1.0e6, 0.0], [-2.0e6, 1.0]])
    out = np.full((5, 2), 123.25)
    levels = binding.contour_spl(receivers, [[1000.0], [2000.0]], out=out)
    assert levels is out
    np.testing.assert_allclose(out[0], 20 * math.log10(1 / 5), atol=1e-9)
    np.testing.assert_array_equal(out[[1, 2, 4]], 123.25)
    # x = -1e6 is the last x that is still computed.
    np.testing.assert_allclose(out[3], -120.0, atol=1e-9)


def test_grid_outside_the_venue_is_nan_and_the_rest_unchanged():
    engine = zelk.Engine("ft", speed_of_sound=FEET)
    engine.add(point_source(0.0, 10.0))
    bands = zelk.octave_bands([250, 1000], per_band=3)
    full = zelk.Grid((1.0, 9.0), (0.0, 4.0), 1.0)
    cut = zelk.Grid((1.0, 9.0), (0.0, 4.0), 1.0, inside=lambda x, y: y >= 0.25 * x)
    a, b = engine.spl_map(full, bands), engine.spl_map(cut, bands)
    assert a.shape == b.shape == (5, 9, 2)
    inside = cut.mask()
    assert 0 < inside.sum() < inside.size
    np.testing.assert_array_equal(b[inside], a[inside])
    assert np.isnan(b[~inside]).all() and np.isfinite(a).all()


def test_delay_and_weight_reach_the_library():
    # Two points at one place: in phase they add 6 dB; half a period apart they cancel.
    f = 1000.0
    same = [point_source(2.0, 0.0), point_source(2.0, 0.0)]
    store(FEET, *same)
    in_phase = binding.contour_spl([[2.0, 7.0]], [[f]])[0, 0]
    assert in_phase == pytest.approx(20 * math.log10(2 / 7), abs=1e-9)
    store(FEET, point_source(2.0, 0.0), point_source(2.0, 0.0, delay_ms=1000.0 / (2 * f)))
    assert binding.contour_spl([[2.0, 7.0]], [[f]])[0, 0] < -100.0
    # An inactive box adds nothing; a weight of 0.5 is 6 dB down.
    store(FEET, point_source(2.0, 0.0, on=False), point_source(2.0, 0.0, weight=0.5))
    assert binding.contour_spl([[2.0, 7.0]], [[f]])[0, 0] == pytest.approx(20 * math.log10(0.5 / 7), abs=1e-9)


@pytest.mark.parametrize("tilt, splays", [(0.0, [0.0]), (10.0, [0.0]), (3.0, [4.0]), (-20.0, [5.0, 5.0])])
def test_walk_direction_matches_box_ends(tilt, splays):
    # Every face but the last is off, and the last is a single point: it sits where the
    # walk ended, which box_ends() predicts from the aiming angles. A 2 ft face per box.
    boxes = [zelk.Box(2.0, splay=s, on=False) for s in splays] + [zelk.Box(POINT_FACE)]
    array = zelk.LineArray(boxes, x=1.0, y=20.0, tilt=tilt)
    end = array.box_ends()[-1]
    receiver = (30.0, 2.0)
    store(FEET, array)
    level = binding.contour_spl([receiver], [[1000.0]])[0, 0]
    # Positions go through float32 sines and tables: agree to about 1e-6 ft.
    assert 10 ** (level / 20) == pytest.approx(1 / math.dist(end, receiver), rel=1e-6)
    # Aiming down moves the bottom of the hang back, away from the audience at +x.
    aim = tilt + sum(splays)
    assert (end[0] < 1.0) == (aim > 0)


def test_messages_become_warnings_and_not_stderr(capfd):
    array = point_source(0.0, 0.0)
    with pytest.warns(zelk.ZelkWarning) as caught:
        binding.sparray(FEET, 5, array.record_bytes(), 0.0, 0.0)
        binding.sparray(FEET, 1, b"", 0.0, 0.0, n_boxes=0)
        binding.msgbox("first part;second part", "Host caption")
    assert [(w.message.caption, w.message.text) for w in caught] == [
        ("spArray", "Bad register index"), ("LineShap", "nBoxes <= 0"), ("Host caption", "first part")]
    assert str(caught[0].message) == "spArray: Bad register index"
    assert capfd.readouterr().err == ""


def test_a_message_as_error_stops_the_caller_after_the_call():
    with warnings.catch_warnings():
        warnings.simplefilter("error", zelk.ZelkWarning)
        with pytest.raises(zelk.ZelkWarning, match="Bad register index"):
            binding.sparray(FEET, 0, point_source(0, 0).record_bytes(), 0.0, 0.0)
    # The library finished its call: a later call works and raises nothing stale.
    with warnings.catch_warnings():
        warnings.simplefilter("error", zelk.ZelkWarning)
        binding.sparray_init()


def test_message_handler_choices(capfd):
    seen = []
    binding.set_message_handler(lambda text, caption: seen.append((caption, text)))
    binding.msgbox("to the callable", "One")
    binding.set_message_handler(None)
    binding.msgbox("to standard error", "Two")
    binding.set_message_handler(binding.ZELK_WARNINGS)
    with pytest.warns(zelk.ZelkWarning, match="Three: back to warnings"):
        binding.msgbox("back to warnings", "Three")
    assert seen == [("One", "to the callable")]
    assert capfd.readouterr().err == "Two: to standard error\n"


def test_chunks_and_threads_do_not_change_the_map():
    engine = zelk.Engine("m", speed_of_sound=343.0)
    engine.add(zelk.LineArray([zelk.Box(0.35, splay=s) for s in (0, 2, 4, 6)], x=0.0, y=8.0, tilt=3.0))
    grid = zelk.Grid((1.0, 20.0), (0.0, 8.0), 0.5)
    bands = zelk.octave_bands([500, 2000], per_band=3)
    reference = engine.spl_map(grid, bands, chunk_size=100000)
    np.testing.assert_array_equal(engine.spl_map(grid, bands, chunk_size=7), reference)
    engine.threads = 1
    np.testing.assert_array_equal(engine.spl_map(grid, bands), reference)


def test_engines_in_threads_do_not_mix_their_arrays():
    # The registers are library-wide: each engine must store its own arrays under the lock.
    engines = []
    for y in (2.0, 9.0, 15.0):
        e = zelk.Engine("ft", speed_of_sound=FEET)
        e.add(point_source(0.0, y))
        engines.append(e)
    receivers = np.column_stack([np.linspace(1, 30, 400), np.zeros(400)])
    bands = [[1000.0]]
    serial = [e.spl_map(receivers, bands, chunk_size=20) for e in engines]
    results = [[] for _ in engines]

    def work(i):
        for _ in range(5):
            results[i].append(engines[i].spl_map(receivers, bands, chunk_size=20))

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(engines))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for i, runs in enumerate(results):
        for run in runs:
            np.testing.assert_array_equal(run, serial[i])


@needs_stack_eq
def test_stack_eq_empty_register_and_single_point(no_warnings):
    freqs = zelk.eq_frequencies(50)
    binding.sparray_init()
    np.testing.assert_array_equal(binding.stack_eq(2, freqs, 3, FEET, (10.0, 0.0)), 0.0)
    # One point: every bin has the same magnitude, so the curve is flat at 0 dB.
    engine = zelk.Engine("ft", speed_of_sound=FEET)
    engine.add(point_source(0.0, 10.0))
    curve = engine.stack_eq(1, (20.0, 3.0), freqs, smooth=0)
    assert curve.shape == (50,)
    np.testing.assert_allclose(curve, 0.0, atol=1e-4)


@needs_stack_eq
def test_stack_eq_of_engine_is_the_binding_call():
    array = zelk.LineArray([zelk.Box(1.0, splay=s) for s in (0, 3, 6)], x=0.0, y=20.0, tilt=5.0)
    other = point_source(5.0, 5.0)
    engine = zelk.Engine("ft", temperature_c=15.0)
    engine.add(other)
    engine.add(array)
    freqs = zelk.eq_frequencies(120)
    curve = engine.stack_eq(array, (40.0, 4.0), freqs, smooth=5)
    store(engine.speed, other, array)
    direct = binding.stack_eq(2, freqs, 5, engine.speed, (40.0, 4.0))
    np.testing.assert_array_equal(curve, direct)
    assert np.ptp(curve) > 1.0  # three boxes at different distances do not give a flat curve


@needs_stack_eq
def test_eq_of_an_array_beyond_the_histogram_warns_and_leaves_the_late_arrival_out():
    engine = zelk.Engine("ft", speed_of_sound=FEET)
    engine.add(point_source(0.0, 10.0))
    # A second point 100 ms late arrives after the 68 ms of the arrival histogram.
    late = zelk.LineArray([zelk.Box(POINT_FACE), zelk.Box(POINT_FACE, delay_ms=100.0)], x=0.0, y=10.0)
    engine.add(late)
    freqs = zelk.eq_frequencies(20)
    alone = engine.stack_eq(1, (20.0, 3.0), freqs)
    assert np.isfinite(alone).all()
    with pytest.warns(zelk.ZelkWarning) as caught:
        curve = engine.stack_eq(late, (20.0, 3.0), freqs)
    assert [(w.message.caption, w.message.text) for w in caught] == [
        ("Z E L K", " EQ: Delay spec exceeds sample length")]
    # The late point is left out: what remains is the first point alone, at the same place.
    np.testing.assert_array_equal(curve, alone)


def test_each_engine_applies_its_own_thread_count(monkeypatch):
    # The library keeps one thread count for all callers: record what reaches ZELK_SET_THREADS.
    reached = []
    call = binding.call

    def observed(name, *args):
        if name == "ZELK_SET_THREADS":
            reached.append(args[0]._obj.value)
        call(name, *args)

    monkeypatch.setattr(binding, "call", observed)
    one, default, four = (zelk.Engine("ft", speed_of_sound=FEET, threads=t) for t in (1, None, 4))
    for engine in (one, default, four):
        engine.add(point_source(0.0, 0.0))
    receivers = [[3.0, 4.0]]
    for engine, expected in ((one, 1), (default, 0), (four, 4), (default, 0), (one, 1)):
        reached.clear()
        engine.spl_map(receivers, [[1000.0]])
        assert reached == [expected]
        reached.clear()
        engine.stack_eq(1, (3.0, 4.0), zelk.eq_frequencies(8))
        assert reached == [expected]


@pytest.mark.parametrize("speed", [FEET, 343.0, 1125.0, 0.0, 1e-300, 331.3 * math.sqrt(1 + 22 / 273.15) / 0.3048])
def test_point_spacing_is_the_discretisers(speed):
    # The unit scale first, then the product, then the division, in float64.
    assert binding.point_spacing(speed) == speed / FEET * 50.0 / 4000.0
    assert binding.point_spacing(FEET) == 0.0125


def test_register_read_back_is_what_was_stored():
    boxes = [zelk.Box(0.05, gain_db=-6.0), zelk.Box(0.03, splay=10.0, delay_ms=2.0, on=False)]
    array = zelk.LineArray(boxes, x=1.0, y=3.0, tilt=0.0)
    store(FEET, array)
    register = binding.get_register(1)
    counts = array.point_counts(FEET)
    assert list(counts) == [5, 3]  # int(0.05 / 0.0125 + 1), int(0.03 / 0.0125 + 1)
    n = counts.sum()
    assert register.in_use
    np.testing.assert_array_equal(register.box[:n], [1, 1, 1, 1, 1, 2, 2, 2])
    np.testing.assert_array_equal(register.active[:n], [1, 1, 1, 1, 1, 0, 0, 0])
    np.testing.assert_allclose(register.weight[:n], [10 ** (-6 / 20)] * 5 + [1.0] * 3, rtol=1e-15)
    # A flat face walked straight down (tilt 0): points 0.01 ft apart from the top.
    np.testing.assert_allclose(register.x[:5], 1.0, atol=1e-12)
    np.testing.assert_allclose(register.y[:5], 3.0 - 0.01 * np.arange(5), atol=1e-12)
    np.testing.assert_allclose(register.delay[5:n], 0.002, atol=1e-12)
    # The drawing takes the same points.
    np.testing.assert_array_equal(array.points(FEET), np.column_stack([register.x[:n], register.y[:n]]))
    np.testing.assert_array_equal(array.active_mask(FEET), register.active[:n] != 0)
    assert not binding.get_register(2).in_use
    outside = binding.get_register(5)
    assert not outside.in_use and not outside.x.any() and not outside.box.any()


_RECORDS: list = []


@pytest.mark.parametrize("call, name, value", [
    (lambda: binding.set_threads(4294967299), "count", "4294967299"),     # ctypes alone wraps this to 3
    (lambda: binding.set_threads(2.5), "count", "2.5"),
    (lambda: binding.stack_eq(1, [1000.0], 2 ** 31, FEET, (1.0, 1.0)), "smooth_width", "2147483648"),
    (lambda: binding.sparray(FEET, 2 ** 32 + 1, _RECORDS[0], 0.0, 0.0), "reg_index", "4294967297"),
    (lambda: binding.get_register(-2 ** 31 - 1), "reg_index", "-2147483649"),
])
def test_integers_outside_int32_are_refused_not_wrapped(call, name, value, monkeypatch):
    # The engine fills box records: made before the library's operations are taken away.
    _RECORDS[:] = [point_source(0, 0).record_bytes()]
    reached = []
    monkeypatch.setattr(binding, "function", lambda n: reached.append(n))
    with pytest.raises(zelk.DesignError) as err:
        call()
    assert str(err.value) == f"{name}: expected a whole number from -2147483648 to 2147483647, got {value}"
    assert reached == []  # refused before any operation of the library was looked up


def test_a_library_that_is_not_the_engine_is_named_with_what_it_lacks(tmp_path):
    """ZELK_LIBRARY naming another library: one line with the file and the operation it lacks."""
    import os
    import subprocess
    import sys
    import sysconfig

    from conftest import ROOT

    arch = sysconfig.get_config_var("MULTIARCH") or ""
    other = next((p for p in (f"/lib/{arch}/libm.so.6", f"/usr/lib/{arch}/libm.so.6") if os.path.isfile(p)), None)
    if other is None:
        pytest.skip("no libm.so.6 to stand for another library")
    run = subprocess.run([sys.executable, "-m", "zelk", "map", str(ROOT / "examples" / "delay_arc_feet.toml"), "-o",
                          str(tmp_path / "out"), "-q"], capture_output=True, text=True,
                         env=dict(os.environ, ZELK_LIBRARY=other, PYTHONPATH=str(ROOT / "python")))
    assert (run.returncode, run.stderr) == (1, f"zelk: {other} is not the ZELK engine's library: it has no "
                                               f"ZELK_SET_MESSAGE_HANDLER\n")
    assert not (tmp_path / "out").exists()
