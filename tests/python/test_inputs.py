"""Bad input of every kind ends in one line naming the key, flag or argument, status 2, nothing written.

The shared corpus tests/designs/ (each file with its expected message in expected.json, which the
browser page's tests run too) goes through the reader and through both commands of the tool; the
flags and the API have tables of their own, with the same rules behind them.
"""

import dataclasses
import json
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import zelk
from zelk import design
from zelk.commands import cli
from conftest import FEET, ROOT

DESIGNS = ROOT / "tests" / "designs"
EXPECTED = json.loads((DESIGNS / "expected.json").read_text())
BAD = sorted(name for name, result in EXPECTED.items() if result != "valid")
VALID = sorted(name for name, result in EXPECTED.items() if result == "valid")


def test_the_corpus_lists_every_file():
    assert sorted(p.name for p in DESIGNS.glob("*.toml")) == sorted(EXPECTED)


def run_tool(argv, capsys):
    """(status, standard error) of one run of the tool; a SystemExit counts as its status."""
    try:
        status = cli.main(argv)
    except SystemExit as exit_:
        status = exit_.code
    return status, capsys.readouterr().err


@pytest.mark.parametrize("name", BAD)
def test_bad_design_file(name, tmp_path, capsys):
    path = DESIGNS / name
    with pytest.raises(design.DesignError) as err:
        design.load(path)
    assert str(err.value) == EXPECTED[name]
    for command in ("map", "eq"):
        out = tmp_path / command
        status, err_text = run_tool([command, str(path), "-o", str(out), "-q"], capsys)
        assert (status, err_text) == (2, f"zelk: {path}: {EXPECTED[name]}\n")
        assert not out.exists()


@pytest.mark.parametrize("name", VALID)
def test_valid_design_file(name, tmp_path, capsys):
    d = design.load(DESIGNS / name)
    if d.grid is not None or d.audience:
        assert cli.main(["map", str(DESIGNS / name), "-o", str(tmp_path), "-q"]) == 0
        assert (tmp_path / "levels.npz").is_file()
        assert capsys.readouterr().err == ""


BASE = (DESIGNS / "base.toml").read_bytes()

def unreadable(path):
    path.write_bytes(BASE)
    path.chmod(0)


FILE_CASES = [  # (what, bytes of the file or what makes the path, the message after "zelk: FILE: ")
    ("missing", lambda path: None, "(file): expected a readable design file, got no such file"),
    ("a directory", lambda path: path.mkdir(), "(file): expected a readable design file, got a directory"),
    # Refused before they are read: a FIFO would wait for a writer for ever, a device may never end.
    ("a FIFO", lambda path: os.mkfifo(path), "(file): expected a readable design file, got a FIFO"),
    ("a device", lambda path: path.symlink_to("/dev/null"), "(file): expected a readable design file, got a device"),
    ("unreadable", unreadable, "(file): expected a readable design file, got a file without permission to read it",
     pytest.mark.skipif(os.geteuid() == 0, reason="root reads a file without permission")),
    ("not UTF-8", BASE.replace(b'"Main"', b'"M\xe9in"'),
     f"(file): expected UTF-8 text, got the byte 0xE9 at offset {BASE.index(b'Main') + 1}"),
    ("TOML syntax", BASE + b"\nthis is not toml\n",
     f"line {len(BASE.splitlines()) + 2}: expected valid TOML, got a key or table header that is not well formed"),
    ("too long", None, f"(file): expected a design file of at most {design.MAX_FILE_BYTES} bytes, got more than "
                       f"{design.MAX_FILE_BYTES} bytes"),
    ("nested 100000 deep", b"a = " + b"[" * 100000 + b"]" * 100000 + b"\n",
     f"(file): expected tables and lists nested at most {design.MAX_DEPTH} deep, got deeper nesting"),
    ("nested 40 deep", b"a = " + b"[" * 40 + b"]" * 40 + b"\n",
     f"a" + "[1]" * 32 + f": expected tables and lists nested at most {design.MAX_DEPTH} deep, got more than "
     f"{design.MAX_DEPTH} levels"),
]


@pytest.mark.parametrize("content, message", [pytest.param(c, m, id=w, marks=marks) for w, c, m, *marks in FILE_CASES])
def test_bad_file_as_a_whole(content, message, tmp_path, capsys):
    path = tmp_path / "design.toml"
    if content is None:  # a sparse file one byte past the limit
        with open(path, "wb") as f:
            f.truncate(design.MAX_FILE_BYTES + 1)
    elif callable(content):
        content(path)
    else:
        path.write_bytes(content)
    out = tmp_path / "out"
    status, err = run_tool(["map", str(path), "-o", str(out), "-q"], capsys)
    assert status == 2 and not out.exists()
    assert err.count("\n") == 1
    assert err == f"zelk: {path}: {message}\n"


def test_a_byte_order_mark_before_the_design_is_no_text(tmp_path):
    path = tmp_path / "bom.toml"
    path.write_bytes(b"\xef\xbb\xbf" + BASE)
    plain = design.load(DESIGNS / "base.toml")
    marked = design.load(path)
    assert [a.name for a in marked.arrays] == [a.name for a in plain.arrays] and marked.speed == plain.speed


def test_endless_input_is_refused_before_it_is_read():
    # /dev/zero would be read for ever (a regular file is read only one byte past the limit).
    run = subprocess.run([str(ROOT / "zelk"), "map", "/dev/zero", "-o", "/nonexistent/out"],
                         capture_output=True, text=True, timeout=60)
    assert (run.returncode, run.stderr) == (2, "zelk: /dev/zero: (file): expected a readable design file, got a "
                                               "device\n")


EXAMPLE = ROOT / "examples" / "main_hang_metres.toml"

FLAG_CASES = [  # (command line after the design, the one line on standard error after "zelk: ")
    (["eq", "--smooth", "-1"], "--smooth: expected a whole number from 0 to 2147483647, got -1"),
    (["eq", "--smooth", "4294967299"], "--smooth: expected a whole number from 0 to 2147483647, got 4294967299"),
    (["eq", "--smooth", "2.5"], "--smooth: expected a whole number from 0 to 2147483647, got 2.5"),
    (["eq", "--threads", "-3"], "--threads: expected a whole number of threads from 0 to 1024, got -3"),
    (["map", "--threads", "99999999999"], "--threads: expected a whole number of threads from 0 to 1024, "
                                          "got 99999999999"),
    (["map", "--range", "0"], "--range: expected a range in dB above 0 and at most 200, got 0"),
    (["map", "--range", "inf"], "--range: expected a range in dB above 0 and at most 200, got inf"),
    (["map", "--range", "2", "--isobars", "3"], "--range: expected a range of at least the isobar step of 3 dB, got 2"),
    (["map", "--top", "nan"], "--top: expected a level from -600 to 1000 dB, got nan"),
    (["map", "--step", "0"], "--step: expected a length above 0 and at most 1000, got 0"),
    (["map", "--step", "-0.5"], "--step: expected a length above 0 and at most 1000, got -0.5"),
    # A number is read by the one rule of number texts (the page's fields obey it too): no hex,
    # and no value that a double cannot hold, never silently 0 or infinite.
    (["map", "--step", "0x10"], "--step: expected a decimal number (digits, an optional fraction and exponent; "
                                "no hex, octal or binary), got 0x10"),
    (["map", "--top", "1e-400"], "--top: expected a number that a double holds: 0, or from 4.9e-324 to "
                                 "1.7976931348623157e308 in size, got 1e-400"),
    (["eq", "--at", "20,1e400"], "--at: expected a number that a double holds: 0, or from 4.9e-324 to "
                                 "1.7976931348623157e308 in size, got 1e400"),
    (["map", "--max-evaluations", "0"], "--max-evaluations: expected a whole number from 1 to 9007199254740992, got 0"),
    (["map", "--max-memory", "1e9"], "--max-memory: expected a whole number of MiB from 1 to 1048576, got 1000000000"),
    (["eq", "--at", "nan,1"], "--at: expected a position from -1000 to 1000, got nan"),
    (["eq", "--at", "120"], "--at: expected a pair [x, y] of positions, got 120"),
    (["eq", "--at", "1,2,3"], "--at: expected a pair [x, y] of positions, got [1, 2, 3]"),
    (["eq", "--at", "here"], '--at: expected a pair [x, y] of positions, got "here"'),
    (["eq", "--points", "1"], "--points: expected a whole number from 2 to 2049, got 1"),
    (["eq", "--points", "99999"], "--points: expected a whole number from 2 to 2049, got 99999"),
    (["map", "--workers", "99999999999"], "--workers: expected a whole number of worker processes from 1 to 1024, "
                                          "got 99999999999"),
    (["map", "--colour", "red"], "unrecognized arguments: --colour red"),
    (["optimise", "--evaluations", "4294967301"], "--evaluations: expected a whole number of designs from 0 to "
                                                  "2147483647, got 4294967301"),
    (["optimise", "--evaluations", "-1"], "--evaluations: expected a whole number of designs from 0 to 2147483647, "
                                          "got -1"),
]


@pytest.mark.parametrize("argv, message", FLAG_CASES, ids=[" ".join(a) for a, _ in FLAG_CASES])
def test_bad_flag(argv, message, tmp_path, capsys):
    out = tmp_path / "out"
    status, err = run_tool([argv[0], str(EXAMPLE), "-o", str(out), "-q", *argv[1:]], capsys)
    assert (status, err) == (2, f"zelk: {message}\n")
    assert not out.exists()


def test_a_step_without_a_grid_is_refused(tmp_path, capsys):
    path = DESIGNS / "valid_minimal.toml"
    text = (DESIGNS / "base.toml").read_text()
    lines_only = tmp_path / "lines.toml"
    lines_only.write_text(text[:text.index("[venue.grid]")] + text[text.index("[[venue.audience]]"):])
    out = tmp_path / "out"
    status, err = run_tool(["map", str(lines_only), "-o", str(out), "--step", "0.5"], capsys)
    assert (status, err) == (2, f"zelk: {lines_only}: --step: expected a design with a [venue.grid] to space, "
                                "got a design without one\n")
    assert not out.exists()
    status, err = run_tool(["map", str(path), "-o", str(out)], capsys)
    assert (status, err) == (2, f"zelk: {path}: venue: expected a [venue.grid], [[venue.audience]] lines or "
                                "[[venue.plane]] areas to compute a map on\n")


def test_flags_take_whole_numbers_written_as_floats(tmp_path):
    assert cli.main(["eq", str(EXAMPLE), "-o", str(tmp_path), "-q", "--smooth", "5.0", "--points", "20",
                     "--threads", "2.0", "--at", "20,1.5"]) == 0
    assert len((tmp_path / "eq.csv").read_text().splitlines()) == 21


def map_size_line(grid, lines, bands, freqs, kind, path):
    # The grid's receivers and the lines' samples count apart: a sample of a line holds more.
    size = design.MapSize(grid, lines, 0, bands, freqs, text_bytes=path.stat().st_size)
    receivers = grid + lines
    counts = f"{receivers} receivers x {bands} bands x {freqs} frequencies"
    if kind == "evaluations":
        return (f"map: expected at most {design.DEFAULT_MAX_EVALUATIONS} evaluations (raise the limit with "
                f"--max-evaluations), got {counts} = {receivers * bands * freqs}")
    return (f"map: expected at most {design.DEFAULT_MAX_MEMORY_MIB} MiB of memory (raise the limit with "
            f"--max-memory), got about {math.ceil(size.bytes / 2 ** 20)} MiB for {counts}")


def test_sizes_are_refused_before_memory(tmp_path, capsys):
    # A step of 0.0005 over the example's 40 x 15 m, and 3000000 frequencies per band: the first
    # would need 21 GiB, the second minutes of work; both are refused with their numbers.
    d = design.load(EXAMPLE)
    line = zelk.receivers.line_sample_count(d.audience[0])
    nx = zelk.receivers.span_count(*d.grid.x, 0.0005)
    ny = zelk.receivers.span_count(*d.grid.y, 0.0005)
    out = tmp_path / "out"
    status, err = run_tool(["map", str(EXAMPLE), "-o", str(out), "--step", "0.0005"], capsys)
    assert (status, err) == (2, f"zelk: {EXAMPLE}: " + map_size_line(nx * ny, line, 7, 5, "memory", EXAMPLE) + "\n")
    text = EXAMPLE.read_text().replace("per_band = 5", "per_band = 3000000")
    assert "per_band = 3000000" in text
    path = tmp_path / "wide.toml"
    path.write_text(text)
    grid = zelk.receivers.span_count(*d.grid.x, d.grid.step) * zelk.receivers.span_count(*d.grid.y, d.grid.step)
    status, err = run_tool(["map", str(path), "-o", str(out)], capsys)
    assert (status, err) == (2, f"zelk: {path}: " + map_size_line(grid, line, 7, 3000000, "evaluations", path) + "\n")
    assert not out.exists()
    # The flags raise the limits (here lowered, to refuse the example itself).
    status, err = run_tool(["map", str(EXAMPLE), "-o", str(out), "--max-evaluations", "1000"], capsys)
    assert status == 2 and "at most 1000 evaluations" in err and not out.exists()


SIZE_OF_NOTHING = "map: expected at most 2048 MiB of memory (raise the limit with --max-memory), got about "

SIZE_CASES = [  # (what, command, the step's key and value, or a flag; the size part of the message)
    ("grid step of 1e-300", "map", None, ["--step", "1e-300"], "4.27e+597 MiB for 1.99e+601 receivers"),
    ("grid step of the least float64", "map", None, ["--step", "5e-324"], "1.75e+644 MiB for 8.19e+647 receivers"),
    ("audience step of 1e-300", "map", ("step = 0.5", "step = 1e-300"), [], "1.43e+297 MiB for 5.09e+300 receivers"),
    ("optimised line of 1e-300", "optimise", ("step = 0.5", "step = 1e-300"), [],
     "1.43e+297 MiB for 5.09e+300 receivers"),
]


@pytest.mark.parametrize("command, change, flags, size", [pytest.param(*c[1:], id=c[0]) for c in SIZE_CASES])
def test_counts_past_float64_are_refused_with_their_size(tmp_path, capsys, command, change, flags, size):
    # Counts whose bytes no float64 holds (they ended in an internal OverflowError or ValueError):
    # the same one line as any map too large, its numbers cut to 3 digits.
    text = (DESIGNS / ("valid_optimise.toml" if command == "optimise" else "base.toml")).read_text()
    if change is not None:
        assert change[0] in text
        text = text.replace(*change)
    path = tmp_path / "fine.toml"
    path.write_text(text)
    out = tmp_path / "out"
    status, err = run_tool([command, str(path), "-o", str(out), "-q", *flags], capsys)
    assert (status, err) == (2, f"zelk: {path}: {SIZE_OF_NOTHING}{size} x 2 bands x 2 frequencies\n")
    assert not out.exists()


def test_optimise_takes_the_size_limits_of_map(tmp_path, capsys):
    out = tmp_path / "out"
    path = DESIGNS / "valid_optimise.toml"
    status, err = run_tool(["optimise", str(path), "-o", str(out), "-q", "--max-evaluations", "100"], capsys)
    assert (status, err) == (2, f"zelk: {path}: map: expected at most 100 evaluations (raise the limit with "
                                "--max-evaluations), got 42 receivers x 2 bands x 2 frequencies = 168\n")
    status, err = run_tool(["optimise", str(path), "-o", str(out), "-q", "--max-memory", "0"], capsys)
    assert (status, err) == (2, "zelk: --max-memory: expected a whole number of MiB from 1 to 1048576, got 0\n")
    assert not out.exists()


def test_an_error_of_the_tool_itself_says_so(tmp_path, capsys, monkeypatch):
    def broken(*_args, **_kwargs):
        raise KeyError("no such band")
    monkeypatch.setattr(design.Design, "engine", broken)
    status, err = run_tool(["eq", str(EXAMPLE), "-o", str(tmp_path / "out")], capsys)
    assert status == 1
    assert err == ("zelk: internal error (KeyError: 'no such band'); please report it with the design file\n")


def metres_engine():
    engine = zelk.Engine("m", speed_of_sound=343.0)
    engine.add(zelk.LineArray([zelk.Box(0.35)], x=0.0, y=5.0))
    return engine


API_CASES = [  # (what, call, message)
    ("negative face", lambda: zelk.Box(-0.35), "Box.face: expected a face length above 0, got -0.35"),
    ("gain overflow", lambda: zelk.Box(0.35, gain_db=1e5), "Box.gain_db: expected a gain from -300 to 300 dB, got 100000"),
    ("delay beyond timing", lambda: zelk.Box(0.35, delay_ms=1e308),
     "Box.delay_ms: expected a delay from -1000 to 1000 ms, got 1e+308"),
    ("weight beyond float32", lambda: zelk.Box(0.35, weight=1e40), "Box.weight: expected a weight from -1e+15 to 1e+15, got 1e+40"),
    ("gain and weight", lambda: zelk.Box(0.35, gain_db=0.0, weight=1.0), "Box.weight: expected either gain_db or weight, not both, got 1"),
    ("on as number", lambda: zelk.Box(0.35, on=1), "Box.on: expected true or false, got 1"),
    ("arc the engine cannot bend", lambda: zelk.Box(0.35, arc=1e-45),
     "Box.arc: expected an arc of 0 or from 0.000001 up to (not including) 180 degrees, got 1e-45"),
    ("no boxes", lambda: zelk.LineArray([]), "LineArray.box: expected one to 4000 [[array.box]] tables, got []"),
    ("not a box", lambda: zelk.LineArray([0.35]), "LineArray.boxes[1]: expected a zelk.Box, got a float"),
    ("position NaN", lambda: zelk.LineArray([zelk.Box(0.35)], x=math.nan), "LineArray.x: expected a position from -1000 to 1000, got nan"),
    ("unit", lambda: zelk.LineArray([zelk.Box(0.35)], unit="yd"), 'LineArray.unit: expected "m" or "ft", got "yd"'),
    ("grid reversed", lambda: zelk.Grid((6.0, 1.0), (0.0, 4.0), 1.0), "Grid.x: expected a pair [min, max] with min <= max, got [6, 1]"),
    ("grid step", lambda: zelk.Grid((0.0, 1.0), (0.0, 1.0), 0.0), "Grid.step: expected a length above 0 and at most 1000, got 0"),
    ("line of one point", lambda: zelk.AudienceLine([[0.0, 0.0]]),
     "AudienceLine.points: expected two to 10000 [x, y] points, got [[0, 0]]"),
    ("line of triples", lambda: zelk.AudienceLine(np.zeros((3, 3))),
     "AudienceLine.points[1]: expected a pair [x, y] of positions, got [0, 0, 0]"),
    ("centre 0", lambda: zelk.octave_bands([0.0]), "octave_bands.centres[1]: expected a band centre above 0 and at most 50000 Hz, got 0"),
    ("per band wraps", lambda: zelk.octave_bands([1000], per_band=4294967299),
     "octave_bands.per_band: expected a whole number from 1 to 2147483647, got 4294967299"),
    ("uneven list", lambda: zelk.band_list([[100, 200], [300]]), "band_list.frequencies[2]: expected 2 frequencies, as in the first band, got [300]"),
    ("NaN frequency", lambda: zelk.band_list([[math.nan]]),
     "band_list.frequencies[1][1]: expected a frequency from 0 to 50000 Hz, got nan"),
    ("one EQ point", lambda: zelk.eq_frequencies(1), "eq_frequencies.points: expected a whole number from 2 to 2049, got 1"),
    ("unit of an engine", lambda: zelk.Engine("yd"), 'unit: expected "m" or "ft", got "yd"'),
    ("speed in feet for metres", lambda: zelk.Engine("m", speed_of_sound=1125.0),
     "speed_of_sound: expected a speed of sound from 290 to 400 m/s, got 1125"),
    ("threads", lambda: zelk.Engine(threads=-3), "Engine.threads: expected a whole number of threads from 0 to 1024, got -3"),
    ("threads fraction", lambda: zelk.Engine(threads=2.5), "Engine.threads: expected a whole number of threads from 0 to 1024, got 2.5"),
    ("too many points", lambda: zelk.Engine("m").add(zelk.LineArray([zelk.Box(20.0)])),
     "Engine.add: expected at most 4000 source points (about 15.36 m of faces), got 5208 points"),
    ("receivers of three", lambda: metres_engine().spl_map(np.zeros((4, 3)), [[1000.0]]),
     "receivers: expected an (N, 2) array of x, y positions, got shape (4, 3)"),
    ("receivers as text", lambda: metres_engine().spl_map([["a", "b"]], [[1000.0]]),
     "receivers: expected an (N, 2) array of x, y positions, got rows of unequal length or values that are not numbers"),
    ("ragged bands", lambda: metres_engine().spl_map([[1.0, 2.0]], [[1000.0], [500.0, 2000.0]]),
     "bands: expected a Bands or a (B, F) array of frequencies, got rows of unequal length or values that are not "
     "numbers"),
    ("receiver y NaN", lambda: metres_engine().spl_map([[1.0, 2.0], [1.0, math.nan]], [[1000.0]]),
     "receivers[2][2]: expected a position from -1000 to 1000 (or an x below -1e6 for a blank receiver), got nan"),
    ("band NaN", lambda: metres_engine().spl_map([[1.0, 2.0]], [[1000.0, math.nan]]),
     "bands[1][2]: expected a frequency from 0 to 50000 Hz, got nan"),
    ("chunk of 0", lambda: metres_engine().spl_map([[1.0, 2.0]], [[1000.0]], chunk_size=0),
     "Engine.spl_map.chunk_size: expected a whole number of receivers from 1 to 2147483647, got 0"),
    ("register 5", lambda: metres_engine().stack_eq(5, (3.0, 1.0)), "Engine.stack_eq.register: expected a register from 1 to 4, got 5"),
    ("EQ position", lambda: metres_engine().stack_eq(1, (math.inf, 1.0)),
     "Engine.stack_eq.position: expected a position from -1000 to 1000, got inf"),
    ("search budget wraps", lambda: zelk.optimise.optimise(*zelk.optimise.load(DESIGNS / "valid_optimise.toml"),
                                                           max_evaluations=4294967301),
     "optimise.max_evaluations: expected a whole number of designs from 0 to 2147483647, got 4294967301"),
    ("search threads", lambda: zelk.optimise.optimise(*zelk.optimise.load(DESIGNS / "valid_optimise.toml"), threads=-3),
     "optimise.threads: expected a whole number of threads from 0 to 1024, got -3"),
    ("EQ smoothing wraps", lambda: metres_engine().stack_eq(1, (3.0, 1.0), smooth=4294967299),
     "Engine.stack_eq.smooth: expected a whole number from 0 to 2147483647, got 4294967299"),
]


@pytest.mark.parametrize("call, message", [pytest.param(c, m, id=w) for w, c, m in API_CASES])
def test_bad_api_value(call, message):
    with pytest.raises(design.DesignError) as err:
        call()
    assert str(err.value) == message
    assert isinstance(err.value, ValueError)


def test_blank_receivers_may_hold_anything():
    levels = metres_engine().spl_map([[1.0, 2.0], [np.nan, np.nan], [-1e30, np.inf]], [[1000.0]])
    assert np.isfinite(levels[0]).all() and np.isnan(levels[1:]).all()


@pytest.mark.parametrize("what, engine, call, reason", [
    ("no array", zelk.Engine("m"), lambda e: e.spl_map([[1.0, 2.0]], [[1000.0]]),
     "Engine.spl_map: the engine holds no array: every level is at the floor of -600 dB"),
    ("every box off", None, lambda e: e.spl_map([[1.0, 2.0]], [[1000.0]]),
     "Engine.spl_map: every computed cell is at the floor of -600 dB: nothing arrives (every box off, or weights of 0)"),
    ("empty register", None, lambda e: e.stack_eq(2, (3.0, 1.0)),
     "Engine.stack_eq: register 2 holds no array: the EQ curve is all 0"),
])
def test_odd_requests_warn_with_the_reason(what, engine, call, reason):
    if engine is None:
        engine = zelk.Engine("m")
        engine.add(zelk.LineArray([zelk.Box(0.35, on=False)], y=5.0))
    with pytest.warns(zelk.ZelkWarning) as caught:
        call(engine)
    assert [str(w.message) for w in caught] == [reason]


def test_an_array_in_the_other_unit_is_converted():
    feet = zelk.Engine("ft", speed_of_sound=FEET)
    feet.add(zelk.LineArray([zelk.Box(1.0, splay=2.0), zelk.Box(1.5, splay=4.0)], x=2.0, y=20.0, tilt=3.0, unit="ft"))
    mixed = zelk.Engine("ft", speed_of_sound=FEET)
    mixed.add(zelk.LineArray([zelk.Box(0.3048, splay=2.0), zelk.Box(1.5 * 0.3048, splay=4.0)],
                             x=2.0 * 0.3048, y=20.0 * 0.3048, tilt=3.0, unit="m"))
    receivers = [[30.0, 5.0], [60.0, 0.0], [10.0, 12.0]]
    bands = zelk.octave_bands([250, 2000], per_band=3)
    # 0.3048 m is 1 ft exactly after conversion; the other lengths within a rounding.
    np.testing.assert_allclose(mixed.spl_map(receivers, bands), feet.spl_map(receivers, bands), atol=1e-9)
    # Without the conversion the hang would be 3.28 times smaller: several dB apart.
    as_feet = zelk.Engine("ft", speed_of_sound=FEET)
    as_feet.add(zelk.LineArray([zelk.Box(0.3048, splay=2.0), zelk.Box(1.5 * 0.3048, splay=4.0)],
                               x=2.0 * 0.3048, y=20.0 * 0.3048, tilt=3.0))
    assert np.abs(as_feet.spl_map(receivers, bands) - feet.spl_map(receivers, bands)).max() > 3.0


def test_an_array_keeps_the_unit_of_its_first_engine():
    array = zelk.LineArray([zelk.Box(0.35, splay=s) for s in (0, 3, 6)], x=0.0, y=8.0, tilt=2.0)
    metres = zelk.Engine("m", speed_of_sound=343.0)
    metres.add(array)
    assert array.unit == "m"
    feet = zelk.Engine("ft", speed_of_sound=343.0 / 0.3048)
    feet.add(array)  # converted: the same hang, in feet
    receivers_m = np.array([[10.0, 1.2], [25.0, 3.0]])
    bands = zelk.octave_bands([500, 4000], per_band=3)
    # The same field in either unit, up to the float32 rounding of positions in each unit.
    in_feet = feet.spl_map(receivers_m / 0.3048, bands)
    np.testing.assert_allclose(in_feet, metres.spl_map(receivers_m, bands), atol=1e-3)
    taken_as_feet = zelk.Engine("ft", speed_of_sound=343.0 / 0.3048)
    taken_as_feet.add(dataclasses.replace(array, unit=None))
    assert np.abs(taken_as_feet.spl_map(receivers_m / 0.3048, bands) - in_feet).max() > 3.0


def test_no_traceback_in_a_real_process(tmp_path):
    # The launcher with a broken file: one line, status 2 (no Python traceback on the way).
    path = tmp_path / "bad.toml"
    path.write_bytes(b"\xff\xfe unit = 'm'")
    run = subprocess.run([sys.executable, "-m", "zelk", "map", str(path), "-o", str(tmp_path / "out")],
                         capture_output=True, text=True, env={"PYTHONPATH": str(ROOT / "python"), "PATH": "/usr/bin:/bin",
                                                                "ZELK_LIBRARY": str(zelk.binding.library_path())})
    assert (run.returncode, run.stderr) == (2, f"zelk: {path}: (file): expected UTF-8 text, got the byte 0xFF at offset 0\n")
    assert not (tmp_path / "out").exists()


BLANK_NOTE = ("zelk: warning: {path}: venue.grid: every receiver lies below the audience lines "
              "(blank_below_audience = true), so its maps are blank\n")


@pytest.mark.parametrize("floor, step, blank, noted", [
    ("[[0.0, 5.0], [8.0, 6.0]]", None, True, True),    # the whole grid (y 0 ... 4) under the floor
    ("[[0.0, 5.0], [8.0, 6.0]]", 0.5, True, True),     # also at the step of --step
    ("[[0.0, 5.0], [8.0, 6.0]]", None, False, False),  # nothing blanked: a full map
    ("[[0.0, 3.5], [8.0, 4.5]]", None, True, False),   # the top row stays above the floor
    ("[[3.0, 5.0], [8.0, 6.0]]", None, True, False),   # columns at x < 3 are spanned by no line
])
def test_a_grid_blank_everywhere_is_drawn_with_a_warning(floor, step, blank, noted, tmp_path, capsys):
    # The page draws such a map too: a valid design, so the tool draws it and says why it is blank.
    text = BASE.decode().replace("points = [[1.0, 0.0], [6.0, 1.0]]", f"points = {floor}")
    text = text.replace("step = 1.0\n", f"step = 1.0\nblank_below_audience = {str(blank).lower()}\n", 1)
    path = tmp_path / "hall.toml"
    path.write_text(text)
    out = tmp_path / "out"
    status, err = run_tool(["map", str(path), "-o", str(out), "-q"] + ([] if step is None else ["--step", str(step)]),
                           capsys)
    assert (status, err) == (0, BLANK_NOTE.format(path=path) if noted else "")
    levels = np.load(out / "levels.npz")["grid_levels"]
    assert np.isnan(levels).all() == noted
    assert (out / "map_01_500Hz.png").is_file()
