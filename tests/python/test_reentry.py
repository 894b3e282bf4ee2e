"""A message handler that computes: calls into the library made from inside a message are refused,
and the outer call's result is bit for bit that of the same call without them."""
import threading

import numpy as np
import pytest

import zelk
from zelk import binding

from conftest import FEET

REFUSED = ("Call refused: another call is in progress on this thread", "Z E L K")

#: A hang of two boxes in register 1, and in register 3 one whose second box is 0.1 s late: its
#: curve raises " EQ: Delay spec exceeds sample length".
HANG = zelk.LineArray([zelk.Box(1.0, arc=10.0), zelk.Box(1.0, splay=8.0)], x=0.0, y=20.0)
LATE = zelk.LineArray([zelk.Box(0.5), zelk.Box(0.5, delay_ms=100.0)], x=5.0, y=10.0)
#: 2 x 2401 points: more than a register holds, so the store raises "nPoints > 4000".
LONG = zelk.LineArray([zelk.Box(30.0), zelk.Box(30.0)], x=1.0, y=2.0)

FREQS = np.arange(1, 101) * 45.0
RECEIVERS = np.array([[x, y] for x in (10.0, 25.0, 40.0) for y in (-3.0, 0.0, 4.0)])
BANDS = np.array([[250.0, 500.0], [1000.0, 2000.0]])


def scene():
    binding.sparray_init()
    binding.sparray(FEET, 1, HANG.record_bytes(), HANG.x, HANG.y)
    binding.sparray(FEET, 3, LATE.record_bytes(), LATE.x, LATE.y)
    binding.set_threads(1)


def late_curve():
    """The outer call raising the delay message: its curve."""
    return binding.stack_eq(3, FREQS, 3, FEET, (30.0, 2.0))


def long_store():
    """The outer call raising "nPoints > 4000": the map of what it stored."""
    binding.sparray(FEET, 1, LONG.record_bytes(), LONG.x, LONG.y)
    return binding.contour_spl(RECEIVERS, BANDS)


#: What the handler computes during the outer call's first message.
INNER = {
    "curve": lambda: binding.stack_eq(1, FREQS[::-1], 5, FEET, (12.0, -1.0)),
    "map": lambda: binding.contour_spl(RECEIVERS[:3], BANDS),
    "store": lambda: binding.sparray(FEET, 1, HANG.record_bytes()[:356], 0.0, 0.0),
    "init": binding.sparray_init,
    "message_box": lambda: binding.msgbox("inner text", "inner caption"),
    "threads": lambda: binding.set_threads(7),
}


def run(outer, inner=None):
    scene()
    seen, inner_results = [], []

    def handler(text, caption):
        seen.append((text, caption))
        if inner is not None and len(seen) == 1:
            # A handler that computes: NumPy, then a call into the library.
            inner_results.append((np.hypot(3.0, 4.0), inner()))

    binding.set_message_handler(handler)
    try:
        result = outer()
    finally:
        binding.set_message_handler(binding.ZELK_WARNINGS)
    return result, seen, inner_results


@pytest.mark.parametrize("outer", [late_curve, long_store], ids=["delay_message", "too_many_points"])
@pytest.mark.parametrize("inner", sorted(INNER))
def test_a_call_from_the_handler_is_refused_and_the_outer_result_stays(outer, inner):
    alone, alone_seen, _ = run(outer)
    nested, nested_seen, inner_results = run(outer, INNER[inner])
    assert nested.tobytes() == alone.tobytes()
    assert nested_seen == [alone_seen[0], REFUSED] + alone_seen[1:]
    assert len(inner_results) == 1
    if inner in ("curve", "map"):
        # Refused before anything is written: the package's own initial values.
        written = inner_results[0][1]
        assert np.all(written == 0.0) if inner == "curve" else np.all(np.isnan(written))


def test_threads_calling_at_once_get_the_serial_results():
    scene()
    serial_curve = binding.stack_eq(1, FREQS, 3, FEET, (30.0, 2.0))
    serial_map = binding.contour_spl(RECEIVERS, BANDS)
    results = []

    def work():
        for _ in range(5):
            results.append((binding.stack_eq(1, FREQS, 3, FEET, (30.0, 2.0)).tobytes(),
                            binding.contour_spl(RECEIVERS, BANDS).tobytes()))

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(results) == 40
    assert all(r == (serial_curve.tobytes(), serial_map.tobytes()) for r in results)
