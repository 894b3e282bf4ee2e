"""`zelk optimise` over planes: the problem takes the samples `zelk map` computes for each plane,
they count in the objective, and the tool writes the planes' rows as `zelk map` writes them.
(test_optimise.py recomputes the objective over the same venue from the tool's maps, with NumPy;
test_distributed.py compares the cluster's search with the in-process one.)"""

import csv

import numpy as np

from zelk import optimise
from zelk.commands import cli

from conftest import ROOT

#: Two hangs turned in toward the centre line over a line and a plane of weight 2, whose back rows
#: run into a solid block (outside the venue there).
VENUE = ROOT / "tests" / "venues" / "left_right_plane_metres.toml"


def kept_samples(d, plane):
    """The samples of the plane that `zelk map` computes (not blank in plane_NAME.csv)."""
    return ~np.isnan(d.engine().spl_map(plane, d.bands)[:, 0])


def test_the_problem_takes_the_samples_zelk_map_computes():
    d, config = optimise.load(VENUE)
    problem = optimise.problem_arrays(d, config)
    plane = d.planes[0]
    kept = kept_samples(d, plane)
    assert 0 < np.count_nonzero(kept) < kept.size  # the block leaves some out
    assert problem["plane_xyz"].dtype == np.float32
    assert np.array_equal(kept, plane.computed())
    assert np.array_equal(problem["plane_xyz"], plane.samples().astype(np.float32)[kept])
    # The plane is the problem's second "line", with its weight.
    assert problem["plane_line"].tolist() == [2] * np.count_nonzero(kept)
    assert problem["line_weight"].tolist() == [1.0, 2.0]
    assert problem["ref_z"] == -5.0
    assert [p["z"] for p in problem["map3d"]] == [-5.0, 5.0]
    # The plane counts: without its weight the file's objective is another.
    start = optimise.start_vector(problem)[None]
    alone = optimise.objective_terms(dict(problem, line_weight=np.array([1.0, 0.0])), start)[0]
    assert alone[0] != optimise.objective_terms(problem, start)[0][0]


def rows(path):
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def test_the_tool_writes_the_planes_rows_as_zelk_map_writes_them(tmp_path):
    out = tmp_path / "optimised"
    assert cli.main(["optimise", str(VENUE), "-o", str(out), "--evaluations", "300", "-q"]) == 0
    written = rows(out / "coverage.csv")
    assert cli.main(["map", str(out / "optimised.toml"), "-o", str(tmp_path / "mapped"), "-q"]) == 0
    mapped = rows(tmp_path / "mapped" / "coverage.csv")
    # After the search, the lines', the plane's and the overall rows are those of `zelk map` of the
    # optimised file (its surfaces' rows aside: the optimiser's coverage has none).
    after = [{k: v for k, v in r.items() if k in mapped[0]} for r in written
             if r["stage"] == "after" and r["band"] != "objective"]
    assert after == [r for r in mapped if r["line"] != "Block"]
    assert {r["line"] for r in after} == {"Centre", "Stalls", "all"}
    # The objective's terms per line, the plane's too, and all of them.
    terms = {(r["stage"], r["line"]) for r in written if r["band"] == "objective"}
    assert terms == {(s, n) for s in ("before", "after") for n in ("Centre", "Stalls", "all")}
