"""The receivers per engine call: chosen from the work of a call, never changing the map."""

import warnings

import numpy as np
import pytest

import zelk
from zelk.engine import CHUNK_MIN_PER_THREAD, CHUNK_TERMS_PER_THREAD, default_chunk


@pytest.mark.parametrize("points, freqs, receivers, threads", [
    (7112, 40, 80000, 15),     # a large hang over a large map: calls of the chosen work each
    (381, 5, 80000, 15),       # a small array and one band: the whole grid in one call
    (12000, 155, 80000, 1),    # heavy receivers on one thread: still 256 receivers a call
    (100, 1, 10, 4),           # fewer receivers than any chunk
    (0, 0, 500, 2),            # nothing to compute
])
def test_a_call_gets_the_chosen_work_or_all_receivers(points, freqs, receivers, threads):
    chunk = default_chunk(points, freqs, receivers, threads)
    assert 1 <= chunk <= receivers
    if chunk < receivers:
        assert chunk >= CHUNK_MIN_PER_THREAD * threads
        terms = chunk * points * freqs
        assert terms <= CHUNK_TERMS_PER_THREAD * threads or chunk == CHUNK_MIN_PER_THREAD * threads
        assert (chunk + 1) * points * freqs > CHUNK_TERMS_PER_THREAD * threads or chunk == receivers


def test_the_map_does_not_depend_on_the_chunk():
    engine = zelk.Engine("m", speed_of_sound=343.0, threads=3)
    engine.add(zelk.LineArray([zelk.Box(0.35, splay=2.0 * b) for b in range(6)], x=0.0, y=8.0, tilt=3.0))
    xy = np.stack(np.meshgrid(np.linspace(1, 30, 61), np.linspace(0, 10, 23)), axis=-1).reshape(-1, 2)
    xy[::7, 0] = zelk.binding.BLANK_X
    bands = zelk.octave_bands([500, 4000], per_band=3)
    whole = engine.spl_map(xy, bands, chunk_size=xy.shape[0])
    for chunk in (None, 1, 100, 1000):
        np.testing.assert_array_equal(engine.spl_map(xy, bands, chunk_size=chunk), whole)
    assert np.isnan(whole[::7]).all() and np.isfinite(np.delete(whole, np.s_[::7], axis=0)).all()


#: More than a register's 4000 points: Engine.add refuses it, so it goes in behind its back.
LONG = zelk.LineArray([zelk.Box(30.0)] * 3, x=0.0, y=10.0)
SHORT = zelk.LineArray([zelk.Box(1.0)], x=0.0, y=5.0)


@pytest.mark.parametrize("arrays, messages", [
    ([LONG], 1),
    ([SHORT], 0),
    ([LONG, SHORT, LONG], 2),  # each cut array's store raises it: both are real
])
@pytest.mark.parametrize("chunk", [None, 7, 40])
def test_each_library_message_arrives_once_per_map(arrays, messages, chunk):
    engine = zelk.Engine("ft", speed_of_sound=zelk.binding.FEET_SPEED)
    engine.arrays.extend(arrays)
    positions = np.array([[5.0, float(y)] for y in range(40)])
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        engine.spl_map(positions, [[1000.0]], chunk_size=chunk)
    texts = [str(w.message) for w in caught if issubclass(w.category, zelk.ZelkWarning)]
    assert texts == ["LineShap: nPoints > 4000"] * messages


def test_the_chosen_chunk_counts_the_points_that_are_on():
    # The default chunk comes from the stored registers: boxes that are off add no work.
    on = zelk.LineArray([zelk.Box(1.0), zelk.Box(1.0)], x=0.0, y=5.0)
    half = zelk.LineArray([zelk.Box(1.0), zelk.Box(1.0, on=False)], x=0.0, y=5.0)
    counts = []
    for array in (on, half):
        engine = zelk.Engine("ft", speed_of_sound=zelk.binding.FEET_SPEED)
        engine.add(array)
        with zelk.binding.lock:
            engine._store()
            counts.append(engine._stored_active_points())
    assert counts[0] == int(on.point_counts(zelk.binding.FEET_SPEED).sum())
    assert counts[1] == int(half.point_counts(zelk.binding.FEET_SPEED)[0])
