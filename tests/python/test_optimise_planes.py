"""`zelk optimise` over planes: the problem takes the samples `zelk map` computes for each plane,
the library's objective over them is the one recomputed from the tool's own maps, and the tool
writes the planes' rows as `zelk map` writes them. (The cluster's search over the same venue is
compared with the in-process one in test_distributed.py.)"""

import csv
import dataclasses
import math

import numpy as np
import pytest

from zelk import optimise
from zelk.commands import cli
from zelk.commands.map import outside_venue_blank

from conftest import ROOT

#: Two hangs turned in toward the centre line over a line and a plane of weight 2, whose back rows
#: run into a solid block (outside the venue there).
VENUE = ROOT / "tests" / "venues" / "left_right_plane_metres.toml"


def kept_samples(d, plane):
    """The samples of the plane that `zelk map` computes (not blank in plane_NAME.csv)."""
    levels = outside_venue_blank(d, plane, d.engine().spl_map(plane, d.bands))
    return ~np.isnan(levels[:, 0])


def test_the_problem_takes_the_samples_zelk_map_computes():
    d, config = optimise.load(VENUE)
    problem = optimise.problem_arrays(d, config)
    plane = d.planes[0]
    kept = kept_samples(d, plane)
    assert 0 < np.count_nonzero(kept) < kept.size  # the block leaves some out
    assert problem["plane_xyz"].dtype == np.float32
    assert np.array_equal(problem["plane_xyz"], plane.positions()[kept])
    # The plane is the problem's second "line", with its weight.
    assert problem["plane_line"].tolist() == [2] * np.count_nonzero(kept)
    assert problem["line_weight"].tolist() == [1.0, 2.0]
    assert problem["ref_z"] == -5.0
    assert [p["z"] for p in problem["map3d"]] == [-5.0, 5.0]


def test_the_objective_over_the_plane_is_the_one_of_the_tools_maps():
    d, config = optimise.load(VENUE)
    problem = optimise.problem_arrays(d, config)
    # A design of the search (the file's own, and one with other splays and tilts).
    start = optimise.start_vector(problem)
    other = start.copy()
    other[:2] = [3.5, -1.0]
    other[2:] = [1, 2, 2, 3, 4, 6, 0, 1, 1, 2, 3, 3]
    terms = optimise.objective_terms(problem, np.stack([start, other]))
    freqs = d.bands.freqs[list(config.bands)]
    for vector, got in zip((start, other), terms):
        tilt, splay = vector[:2], vector[2:]
        arrays, at = [], 0
        for i, a in enumerate(d.arrays):
            boxes = [dataclasses.replace(b, splay=float(s)) for b, s in zip(a.boxes, splay[at:])]
            at += len(a.boxes)
            arrays.append(dataclasses.replace(a, boxes=boxes, tilt=float(tilt[i])))
        moved = dataclasses.replace(d, arrays=arrays)
        engine = moved.engine()
        line = engine.spl_map(d.audience[0], freqs)
        plane = engine.spl_map(d.planes[0], freqs)[kept_samples(d, d.planes[0])]
        levels = np.concatenate([line, plane])
        rx, ry, rz = 0.0, 8.0, -5.0
        xy = d.audience[0].positions().astype(np.float64)
        xyz = problem["plane_xyz"].astype(np.float64)
        distance = np.concatenate([np.hypot(xy[:, 0] - rx, xy[:, 1] - ry),
                                   np.sqrt((xyz[:, 0] - rx) ** 2 + (xyz[:, 1] - ry) ** 2 + (xyz[:, 2] - rz) ** 2)])
        x = np.log2(np.maximum(distance, 1e-6))
        a = np.concatenate([np.full(len(line), 1.0 / len(line)), np.full(len(plane), 2.0 / len(plane))])
        target = levels - config.slope * x[:, None]
        offset = (a[:, None] * target).sum(axis=0) / a.sum()
        j = math.sqrt((a[:, None] * (target - offset) ** 2).sum() / (levels.shape[1] * a.sum()))
        mean = float(np.mean((a[:, None] * levels).sum(axis=0) / a.sum()))
        e = levels - levels.mean(axis=1, keepdims=True)
        spread = e - (a[:, None] * e).sum(axis=0) / a.sum()
        tonal = math.sqrt((a[:, None] * spread ** 2).sum() / (levels.shape[1] * a.sum()))
        named = dict(zip(optimise.TERMS, got))
        assert named["homogeneity_db"] == pytest_approx(j)
        assert named["mean_db"] == pytest_approx(mean)
        assert named["tonal_db"] == pytest_approx(tonal)
    # The plane counts: without its samples (a weight of 0) the objective is another.
    alone = optimise.objective_terms(dict(problem, line_weight=np.array([1.0, 0.0])), start[None])[0]
    assert alone[0] != terms[0][0]


def pytest_approx(value):
    return pytest.approx(value, rel=0, abs=1e-9)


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
