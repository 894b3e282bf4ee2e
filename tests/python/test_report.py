"""`zelk report` and `zelk compare` on the examples: the PDF read back as text, its pages counted;
the comparison's numbers against two `zelk map` runs."""

import csv
import pathlib
import shutil
import subprocess

import numpy as np
import pytest

import zelk
from zelk import design, output
from zelk.commands import cli
from conftest import ROOT

EXAMPLES = ROOT / "examples"

pytestmark = pytest.mark.skipif(shutil.which("pdftotext") is None or shutil.which("pdfinfo") is None,
                                reason="no pdftotext and pdfinfo (Debian's poppler-utils): bash scripts/deps.sh python")


def pdf_pages(path: pathlib.Path) -> int:
    info = subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, check=True).stdout
    return int(next(line.split()[-1] for line in info.splitlines() if line.startswith("Pages:")))


def pdf_text(path: pathlib.Path) -> str:
    return subprocess.run(["pdftotext", "-layout", str(path), "-"], capture_output=True, text=True, check=True).stdout


def read_rows(path: pathlib.Path) -> list[dict]:
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def expected_pages(d) -> int:
    """Title, rigging (45 rows a page: per array a name, a header, its boxes and a blank line), a map
    per band and the broadband A-weighted one, a page per audience line and surface, the coverage
    table, the EQ curve (the planes' plan views come on top)."""
    rows = sum(len(a.boxes) + 3 for a in d.arrays)
    maps = len(d.bands) + 1 if d.grid is not None else 0
    coverage_page = 1 if d.audience or d.surfaces or d.planes else 0
    return 1 + -(-rows // 45) + maps + len(d.audience) + len(d.surfaces) + coverage_page + 1


@pytest.mark.parametrize("name", ["main_hang_metres", "delay_arc_feet", "optimise_16_boxes"])
def test_the_report_holds_the_design_its_maps_coverage_and_eq(name, tmp_path):
    path = EXAMPLES / f"{name}.toml"
    d = design.load(path)
    assert cli.main(["report", str(path), "-o", str(tmp_path), "-q"]) == 0
    pdf = tmp_path / "report.pdf"
    assert pdf_pages(pdf) == expected_pages(d)
    text = pdf_text(pdf)
    assert output.design_hash(path) in text
    assert f"zelk {zelk.__version__}" in text
    for array in d.arrays:
        assert array.name in text
    for label in d.bands.labels:
        assert f"{name}: {label}" in text  # each band's map, by its title
    assert f"{name}: broadband, A-weighted" in text
    assert "Rigging" in text and "Coverage" in text and "EQ at x =" in text
    # The rigging table gives every box's aim: the tilt plus the splays down to it.
    aims = d.arrays[0].aim_angles()
    assert f"{aims[-1]:.3f}" in text
    # The coverage table's weighted row, as `zelk map` prints it.
    assert "all" in text
    # A section's design: nothing of planes or of places across the room.
    assert "planes" not in text and "azimuth" not in text and "from above" not in text


def test_the_report_is_the_same_file_for_the_same_design(tmp_path):
    path = EXAMPLES / "delay_arc_feet.toml"
    assert cli.main(["report", str(path), "-o", str(tmp_path / "a"), "-q"]) == 0
    assert cli.main(["report", str(path), "-o", str(tmp_path / "b"), "-q"]) == 0
    assert (tmp_path / "a" / "report.pdf").read_bytes() == (tmp_path / "b" / "report.pdf").read_bytes()


def tilted(tmp_path: pathlib.Path, degrees: str) -> pathlib.Path:
    text = (EXAMPLES / "main_hang_metres.toml").read_text()
    assert "\ntilt = 3.0 " in text
    path = tmp_path / f"tilt_{degrees}.toml"
    path.write_text(text.replace("\ntilt = 3.0 ", f"\ntilt = {degrees} ", 1))
    return path


def test_compare_gives_both_designs_coverage_and_their_differences(tmp_path):
    a = EXAMPLES / "main_hang_metres.toml"
    b = tilted(tmp_path, "6.0")
    assert cli.main(["compare", str(a), str(b), "-o", str(tmp_path / "cmp"), "-q"]) == 0
    d = design.load(a)
    names = sorted(p.name for p in (tmp_path / "cmp").iterdir())
    assert names == sorted([f"diff_{j + 1:02d}_{design.band_file_label(label)}.png"
                            for j, label in enumerate(d.bands.labels)]
                           + ["diff_LA_sum.png", "audience_Floor.png", "compare.csv", "zelk-manifest.json"])
    # The same figures as `zelk map` gives each design on its own.
    for source, out in ((a, "map_a"), (b, "map_b")):
        assert cli.main(["map", str(source), "-o", str(tmp_path / out), "-q"]) == 0
    alone = {side: {(r["line"], r["band"]): r for r in read_rows(tmp_path / out / "coverage.csv")}
             for side, out in (("a", "map_a"), ("b", "map_b"))}
    rows = read_rows(tmp_path / "cmp" / "compare.csv")
    assert len(rows) == len(alone["a"])
    moved = 0.0
    for row in rows:
        key = (row["line"], row["band"])
        for figure in ("mean_db", "spread_db", "min_db", "max_db"):
            va, vb = float(alone["a"][key][figure]), float(alone["b"][key][figure])
            assert float(row[f"{figure}_a"]) == va and float(row[f"{figure}_b"]) == vb
            assert float(row[f"{figure}_b_minus_a"]) == pytest.approx(vb - va, abs=1e-12)
        moved = max(moved, abs(float(row["mean_db_b_minus_a"])))
    assert moved > 0.1  # three more degrees of tilt move the audience's levels


def test_a_design_compared_with_itself_differs_by_nothing(tmp_path):
    a = EXAMPLES / "delay_arc_feet.toml"
    assert cli.main(["compare", str(a), str(a), "-o", str(tmp_path), "-q"]) == 0
    for row in read_rows(tmp_path / "compare.csv"):
        for key, value in row.items():
            if key.endswith("_b_minus_a") and value != "":
                assert float(value) == 0.0, (row["line"], row["band"], key)


@pytest.mark.parametrize("change, says", [
    (lambda t: t.replace("step = 0.2", "step = 0.25", 1), "venue.grid: expected the grid of main_hang_metres.toml"),
    (lambda t: (EXAMPLES / "delay_arc_feet.toml").read_text(), 'unit: expected the unit of main_hang_metres.toml ("m"), got "ft"'),
    (lambda t: t.replace("per_band = 5", "per_band = 3", 1), "bands: expected the bands of main_hang_metres.toml"),
])
def test_designs_that_cannot_be_subtracted_are_refused_naming_the_key(change, says, tmp_path, capsys):
    text = (EXAMPLES / "main_hang_metres.toml").read_text()
    b = tmp_path / "b.toml"
    changed = change(text)
    assert changed != text
    b.write_text(changed)
    out = tmp_path / "out"
    assert cli.main(["compare", str(EXAMPLES / "main_hang_metres.toml"), str(b), "-o", str(out), "-q"]) == 2
    err = capsys.readouterr().err
    assert err.startswith(f"zelk: {b}: ") and says in err and err.count("\n") == 1
    assert not out.exists()  # nothing written


def test_the_difference_scale_is_symmetric_and_rounded_up():
    from zelk.commands import report

    diffs = [np.array([[0.2, -3.2], [np.nan, 1.0]])]
    assert report.difference_scale(diffs, None) == 4.0
    assert report.difference_scale([np.zeros((2, 2))], None) == 1.0
    assert report.difference_scale(diffs, 2.5) == 2.5


# --- the planes of a room in three dimensions ----------------------------------------------------

ROOM = EXAMPLES / "room_left_right.toml"
#: The room's rows of coverage.csv: its balcony's deck (a line of the section), the balcony's
#: soffit and the back wall (surfaces), its two planes, and the weighted row.
ROOM_ROWS = {"Balcony deck", "Balcony soffit", "Back wall", "Stalls", "Balcony", "all"}
#: What `zelk compare` draws of the room besides its planes: the level along its one line in both.
ROOM_PAIRS = ["audience_Balcony_deck.png"]


def coverage_words(row: dict) -> list[str]:
    """A row of coverage.csv as the report's coverage table prints it, word by word."""
    slope = "-" if row["slope_db_per_doubling"] == "" else f"{float(row['slope_db_per_doubling']):.2f}"
    return [*row["line"].split(), *row["band"].split(), f"{float(row['mean_db']):.1f}", f"{float(row['std_db']):.2f}",
            f"{float(row['spread_db']):.2f}", f"{float(row['min_db']):.1f}", f"{float(row['max_db']):.1f}", slope]


def room_levels(path: pathlib.Path):
    from zelk.commands import report

    args = cli.parser().parse_args(["report", str(path), "-o", "unused", "-q"])
    return report.Levels(design.load(path), args, quiet=True)


def test_the_report_of_a_room_holds_its_plan_views_placements_and_the_planes_coverage(tmp_path):
    d = design.load(ROOM)
    assert cli.main(["report", str(ROOM), "-o", str(tmp_path / "report"), "-q"]) == 0
    assert cli.main(["map", str(ROOM), "-o", str(tmp_path / "map"), "-q"]) == 0
    pdf = tmp_path / "report" / "report.pdf"
    # Each plane: a plan view per band and a broadband one; one coverage page for the planes.
    assert pdf_pages(pdf) == expected_pages(d) + len(d.planes) * (len(d.bands) + 1)
    text = pdf_text(pdf)
    for plane in d.planes:
        for label in d.bands.labels:
            assert f"room_left_right: {plane.name} from above, {label}" in text
        assert f"room_left_right: {plane.name} from above, broadband, A-weighted" in text
        assert f"{plane.name}: {plane.shape[0]} samples every 0.25 m" in text
    # Where each array stands across the room and how it spreads, in the design and the rigging.
    assert text.count("z = -6 m, azimuth 8 deg, horizontal cardioid") == 2
    assert text.count("z = 6 m, azimuth -8 deg, horizontal cardioid") == 2
    assert "Right (tilt 4 deg; z = 6 m, azimuth -8 deg, horizontal cardioid)" in text
    # The coverage table prints `zelk map`'s coverage.csv, plane by plane and the weighted row.
    printed = [line.split() for line in text.splitlines()]
    rows = read_rows(tmp_path / "map" / "coverage.csv")
    assert {r["line"] for r in rows} == ROOM_ROWS
    for row in rows:
        assert coverage_words(row) in printed, row


def test_the_reports_plane_levels_are_those_of_map(tmp_path):
    d = design.load(ROOM)
    assert cli.main(["map", str(ROOM), "-o", str(tmp_path), "-q"]) == 0
    levels = room_levels(ROOM)
    for plane, lv in zip(d.planes, levels.plane_levels):
        table = read_rows(tmp_path / f"plane_{plane.name}.csv")
        columns = [name for name in table[0] if not name.startswith(("x_", "y_", "z_"))][:len(d.bands)]
        # Blank (empty) where the plane's samples lie outside the room, as NaN in the report's.
        assert np.array_equal(np.array([[float(r[c]) if r[c] else np.nan for c in columns] for r in table]), lv,
                              equal_nan=True)
        assert np.isnan(lv).any() or plane.name != "Balcony"


def mirrored_in_z(plane) -> np.ndarray:
    """For each sample of a plane symmetric about z = 0, the index of its mirror image."""
    xyz = plane.samples().astype(np.float64)
    where = {(x, z): k for k, (x, _, z) in enumerate(xyz)}
    return np.array([where[(x, -z)] for x, _, z in xyz])


def test_compare_of_a_room_with_its_hangs_turned_wider_maps_a_difference_symmetric_in_z(tmp_path):
    from zelk.commands import report

    text = ROOM.read_text()
    wide = tmp_path / "wide.toml"
    wide.write_text(text.replace("\nazimuth = 8.0\n", "\nazimuth = 14.0\n")
                    .replace("\nazimuth = -8.0\n", "\nazimuth = -14.0\n"))
    assert wide.read_text().count("azimuth = 14.0") == 1 and wide.read_text().count("azimuth = -14.0") == 1
    assert cli.main(["compare", str(ROOM), str(wide), "-o", str(tmp_path / "cmp"), "-q"]) == 0
    d = design.load(ROOM)
    bands = [design.band_file_label(label) for label in d.bands.labels]
    assert sorted(p.name for p in (tmp_path / "cmp").iterdir()) == sorted(
        [f"diff_plane_{p.name}_{j + 1:02d}_{b}.png" for p in d.planes for j, b in enumerate(bands)]
        + [f"diff_plane_{p.name}_LA_sum.png" for p in d.planes] + ROOM_PAIRS + ["compare.csv", "zelk-manifest.json"])
    # The two hangs turned alike about the centre line: the change is the same either side of it.
    la, lb = room_levels(ROOM), room_levels(wide)
    matched, notes = report.matched_planes(la.design, lb.design)
    assert matched == {0: 0, 1: 1} and notes == []
    for k, (diffs, broadband) in report.plane_differences(la, lb, matched).items():
        mirror = mirrored_in_z(d.planes[k])
        # Blank in both where the samples lie behind the back wall.
        np.testing.assert_array_equal(np.isnan(diffs).any(axis=1), ~d.planes[k].computed())
        assert np.nanmax(np.abs(diffs)) > 1.0
        assert np.allclose(diffs[mirror], diffs, rtol=0, atol=1e-6, equal_nan=True)
        assert np.allclose(broadband[mirror], broadband, rtol=0, atol=1e-6, equal_nan=True)
    # compare.csv's rows are the coverage figures `zelk map` gives each design.
    for source, out in ((ROOM, "map_a"), (wide, "map_b")):
        assert cli.main(["map", str(source), "-o", str(tmp_path / out), "-q"]) == 0
    alone = {side: {(r["line"], r["band"]): r for r in read_rows(tmp_path / out / "coverage.csv")}
             for side, out in (("a", "map_a"), ("b", "map_b"))}
    rows = read_rows(tmp_path / "cmp" / "compare.csv")
    assert [(r["line"], r["band"]) for r in rows] == list(alone["a"])
    for row in rows:
        key = (row["line"], row["band"])
        for figure in ("mean_db", "std_db", "min_db", "max_db"):
            va, vb = float(alone["a"][key][figure]), float(alone["b"][key][figure])
            assert float(row[f"{figure}_a"]) == va and float(row[f"{figure}_b"]) == vb
    assert max(abs(float(r["max_db_b_minus_a"])) for r in rows) > 0.1


def test_a_room_compared_with_itself_differs_by_nothing_on_its_planes(tmp_path):
    from zelk.commands import report

    assert cli.main(["compare", str(ROOM), str(ROOM), "-o", str(tmp_path), "-q"]) == 0
    rows = read_rows(tmp_path / "compare.csv")
    assert {r["line"] for r in rows} == ROOM_ROWS
    for row in rows:
        for key, value in row.items():
            if key.endswith("_b_minus_a") and value != "":
                assert float(value) == 0.0, (row["line"], row["band"], key)
    la = room_levels(ROOM)
    for k, (diffs, broadband) in report.plane_differences(la, la, {0: 0, 1: 1}).items():
        blank = ~la.design.planes[k].computed()
        assert np.isnan(diffs[blank]).all() and np.isnan(broadband[blank]).all()
        assert not diffs[~blank].any() and not broadband[~blank].any()


def test_planes_that_cannot_be_subtracted_are_named_and_skipped(tmp_path, capsys):
    text = ROOM.read_text()
    b = tmp_path / "b.toml"
    b.write_text(text.replace("step = 0.25", "step = 0.5", 1).replace('name = "Balcony"', 'name = "Circle"'))
    assert cli.main(["compare", str(ROOM), str(b), "-o", str(tmp_path / "cmp"), "-q"]) == 0
    assert capsys.readouterr().err.splitlines() == [
        'zelk: note: plane "Stalls" has other corners or another step in b.toml than in room_left_right.toml: '
        'their samples differ, so its difference is not mapped',
        'zelk: note: plane "Balcony" is in room_left_right.toml only: its difference is not mapped',
        'zelk: note: plane "Circle" is in b.toml only: its difference is not mapped']
    assert sorted(p.name for p in (tmp_path / "cmp").iterdir()) == ROOM_PAIRS + ["compare.csv", "zelk-manifest.json"]
    rows = {(r["line"], r["band"]): r for r in read_rows(tmp_path / "cmp" / "compare.csv")}
    # Each design's own figures stay in compare.csv; a plane in one design only has the other side empty.
    assert rows[("Balcony", "250 Hz")]["mean_db_b"] == "" and rows[("Circle", "250 Hz")]["mean_db_a"] == ""
    assert rows[("Stalls", "250 Hz")]["mean_db_a"] != rows[("Stalls", "250 Hz")]["mean_db_b"]


def test_report_and_compare_blank_line_samples_below_the_floor_as_map_does(tmp_path):
    from test_venue import BALCONY

    # A floor at 0.5 m: the floor line's samples at 0 m listening height lie in the ground (-600 dB
    # from the engine); the figures leave them out in every command.
    path = tmp_path / "balcony.toml"
    path.write_text(BALCONY.format(model="[model]\nfloor = { y = 0.5 }").replace("height = 1.2\n", "height = 0.0\n", 1))
    assert cli.main(["map", str(path), "-o", str(tmp_path / "map"), "-q"]) == 0
    assert cli.main(["compare", str(path), str(path), "-o", str(tmp_path / "cmp"), "-q"]) == 0
    alone = {(r["line"], r["band"]): r for r in read_rows(tmp_path / "map" / "coverage.csv")}
    rows = read_rows(tmp_path / "cmp" / "compare.csv")
    assert [(r["line"], r["band"]) for r in rows] == list(alone)
    for row in rows:
        for figure in ("mean_db", "min_db", "max_db"):
            assert row[f"{figure}_a"] == alone[(row["line"], row["band"])][figure], (row["line"], figure)
    assert all(float(r["min_db_a"]) > -600 for r in rows if r["min_db_a"] != "")
