"""The optimiser and the coverage figures through the package and the command-line tool, on
venues in metres and feet: the quality against the baselines, the objective recomputed from the
map, the edited design file, and bad [optimise] tables."""

import csv
import dataclasses
import math
import pathlib
import re
import tomllib

import numpy as np
import pytest

from zelk import binding, coverage, design, optimise, plots
from zelk.commands import cli
from conftest import ROOT

VENUES = ROOT / "tests" / "venues"
ALL_VENUES = sorted(VENUES.glob("*.toml"))


def objective(d, config, reference=None) -> float:
    """The optimiser's objective computed here from the tool's own maps of the audience lines:
    homogeneity alone, or with the level's `reference` the whole objective (the level kept, the
    bands together, the surfaces avoided)."""
    return terms_here(d, config, reference)["objective" if reference is not None else "homogeneity_db"]


def terms_here(d, config, reference) -> dict:
    """The objective's terms computed here with NumPy from the tool's maps (docs/optimiser.md):
    the audience lines' samples, then the planes' that `zelk map` computes (not blank outside the
    venue), with their distances in three dimensions from the first array's top at its z."""
    engine = d.engine()
    ref = np.array([d.arrays[0].x, d.arrays[0].y, d.arrays[0].z])
    terms = []
    for line, weight in zip(d.audience, coverage.line_weights(d)):
        xy = line.positions().astype(np.float64)
        levels = engine.spl_map(line, d.bands)[:, list(config.bands)]
        x = np.log2(np.hypot(xy[:, 0] - ref[0], xy[:, 1] - ref[1]))
        terms.append((np.full(len(x), weight / len(x)), x, levels))
    for plane in d.planes:
        levels = engine.spl_map(plane, d.bands)[:, list(config.bands)]
        kept = ~np.isnan(levels[:, 0])
        xyz = plane.positions()[kept].astype(np.float64)
        x = np.log2(np.sqrt(((xyz - ref) ** 2).sum(axis=1)))
        terms.append((np.full(len(x), plane.weight / len(x)), x, levels[kept]))
    a = np.concatenate([t[0] for t in terms])
    x = np.concatenate([t[1] for t in terms])
    levels = np.concatenate([t[2] for t in terms])
    r = levels - config.slope * x[:, None]
    offset = (a[:, None] * r).sum(axis=0) / a.sum()
    j = math.sqrt((a[:, None] * (r - offset) ** 2).sum() / (a.sum() * r.shape[1]))
    mean = float(np.mean((a[:, None] * levels).sum(axis=0) / a.sum()))
    loss = math.nan if reference is None else reference - mean
    penalty = 10.0 * max(0.0, loss - config.max_level_loss_db) if reference is not None else 0.0
    e = levels - levels.mean(axis=1, keepdims=True)
    e_centre = (a[:, None] * e).sum(axis=0) / a.sum()
    tonal = math.sqrt((a[:, None] * (e - e_centre) ** 2).sum() / (a.sum() * e.shape[1])) if e.shape[1] > 1 else 0.0
    spill = 0.0
    for surface in d.surfaces:
        if surface.avoid > 0:
            above = engine.spl_map(surface.samples()[1].astype(np.float32), d.bands)[:, list(config.bands)] \
                - (mean - config.avoid_margin_db)
            spill += surface.avoid * float(np.clip(above, 0.0, None).mean())
    return {"homogeneity_db": j, "mean_db": mean, "level_loss_db": loss, "tonal_db": tonal, "spill": spill,
            "objective": j + penalty + config.tonal_weight * tonal + spill}


@pytest.fixture(scope="module")
def optimised():
    """Every venue optimised once: path -> (design, settings, result)."""
    out = {}
    for path in ALL_VENUES:
        d, config = optimise.load(path)
        out[path.name] = (d, config, optimise.optimise(d, config))
    return out


def test_the_venues_cover_floors_tiers_balconies_units_and_sizes():
    designs = [design.load(p) for p in ALL_VENUES]
    assert {d.unit for d in designs} == {"m", "ft"}
    sizes = [len(d.arrays[0].boxes) for d in designs]
    assert min(sizes) <= 8 and max(sizes) >= 24
    assert max(len(d.audience) for d in designs) >= 3


@pytest.mark.parametrize("name", [p.name for p in ALL_VENUES])
def test_optimised_design_beats_every_baseline(optimised, name):
    d, config, result = optimised[name]
    baselines = [result.objectives[k] for k in ("file angles on the rigging", "constant splay", "geometric aiming")]
    assert result.objectives["optimised"] <= min(baselines)
    assert result.reason in ("budget used", "no better design in 6 rounds of restarts")
    # The figures are those of the tool's own maps: the file as given and the chosen design.
    reference = result.reference_db
    assert result.objectives["file"] == pytest.approx(objective(d, config, reference), abs=1e-9)
    assert result.objectives["optimised"] == pytest.approx(objective(result.design, config, reference), abs=1e-9)
    after = terms_here(result.design, config, reference)
    assert result.terms["after"]["homogeneity_db"] == pytest.approx(after["homogeneity_db"], abs=1e-9)
    assert result.terms["after"]["tonal_db"] == pytest.approx(after["tonal_db"], abs=1e-9)
    # No design loses more than the level allowed; the splays open downward (the default).
    assert after["level_loss_db"] <= config.max_level_loss_db
    for i in config.arrays:
        splays = [b.splay for b in result.design.arrays[i].boxes]
        assert splays[1:] == sorted(splays[1:])
    # Only allowed splays, the tilt within its range, the arrays not named untouched.
    for i, (before, after) in enumerate(zip(d.arrays, result.design.arrays)):
        if i in config.arrays:
            assert {b.splay for b in after.boxes} <= set(config.splays)
            lo, hi = config.tilt if config.tilt else (before.tilt, before.tilt)
            assert lo <= after.tilt <= hi
        else:
            assert after == before
        # Gains and delays stay unless the table frees them; then they lie on their grid.
        kept = ["face", "arc", "on"] + [key for key, grid in (("gain_db", config.gain), ("delay_ms", config.delay))
                                         if grid is None or i not in config.arrays]
        assert [[getattr(b, k) for k in kept] for b in after.boxes] == [[getattr(b, k) for k in kept] for b in before.boxes]
        for key, grid in (("gain_db", config.gain), ("delay_ms", config.delay)):
            if grid is not None and i in config.arrays:
                lo, hi, step = grid
                assert all(lo <= getattr(b, key) <= hi and abs((getattr(b, key) - lo) / step
                                                              - round((getattr(b, key) - lo) / step)) < 1e-9
                           for b in after.boxes)


def test_result_does_not_depend_on_the_thread_count(optimised):
    d, config, _ = optimised["flat_floor_metres.toml"]
    one = optimise.optimise(d, config, threads=1, max_evaluations=3000)
    many = optimise.optimise(d, config, threads=7, max_evaluations=3000)
    assert one.design == many.design and one.objectives == many.objectives
    assert one.evaluations == many.evaluations


def test_progress_is_reported_and_can_stop_the_search(optimised):
    d, config, _ = optimised["flat_floor_metres.toml"]
    seen = []
    result = optimise.optimise(d, config, progress=lambda n, best: seen.append((n, best)) or len(seen) == 3)
    assert result.stopped and len(seen) == 3 and result.evaluations == seen[-1][0]
    assert [n for n, _ in seen] == sorted(n for n, _ in seen)
    assert result.objectives["optimised"] == pytest.approx(objective(result.design, config, result.reference_db),
                                                           abs=1e-9)


def test_an_avoided_ceiling_gets_less_at_little_cost(optimised):
    d, config, avoided = optimised["ceiling_avoid_metres.toml"]
    free = optimise.optimise(dataclasses.replace(d, surfaces=[dataclasses.replace(s, avoid=0.0) for s in d.surfaces]),
                             config)
    # What each design sends to the ceiling, counted with the file's weight for both.
    sent = terms_here(dataclasses.replace(free.design, surfaces=d.surfaces), config, avoided.reference_db)["spill"]
    kept = terms_here(avoided.design, config, avoided.reference_db)["spill"]
    assert sent > 0.0 and kept < sent
    assert avoided.terms["after"]["homogeneity_db"] < free.terms["after"]["homogeneity_db"] + 0.3


def changed_value(old_line: str, new_line: str) -> tuple[str, str] | None:
    """(key, new value) when new_line is old_line with only the number after `key =` replaced."""
    m = re.match(r"^(\s*)(tilt|splay)(\s*=\s*)(\S+)(.*)$", old_line)
    n = re.match(r"^(\s*)(tilt|splay)(\s*=\s*)(\S+)(.*)$", new_line)
    if not m or not n or m.group(1, 2, 3, 5) != n.group(1, 2, 3, 5):
        return None
    return n.group(2), n.group(4)


def test_optimise_command_writes_the_design_with_only_its_angles_changed(tmp_path, capsys):
    path = VENUES / "raked_tier_feet.toml"
    assert cli.main(["optimise", str(path), "-o", str(tmp_path)]) == 0
    printed = capsys.readouterr().out
    assert "optimised" in printed and "before" in printed and "after" in printed
    before_text = path.read_text().splitlines()
    after_text = (tmp_path / "optimised.toml").read_text().splitlines()
    d, config = optimise.load(path)
    result = optimise.optimise(d, config)
    after = result.design.arrays[0]
    # Box 1 had no splay key: its chosen splay is the one line added, right after its face.
    box_lines = [i for i, line in enumerate(before_text) if line.strip() == "[[array.box]]"]
    added = box_lines[0] + 2
    assert after_text[added] == f"  splay = {after.boxes[0].splay:g}" or after.boxes[0].splay == 0.0
    if after_text[added].strip().startswith("splay"):
        del after_text[added]
    assert len(after_text) == len(before_text)
    splay_values = iter(b.splay for b in after.boxes[1:])
    arrays_end = before_text.index("[venue.grid]")
    for at, (old, new) in enumerate(zip(before_text, after_text)):
        key = re.match(r"^\s*(tilt|splay)\s*=", old)
        if not key or at > arrays_end:
            assert new == old  # byte for byte
            continue
        expected = after.tilt if key.group(1) == "tilt" else next(splay_values)
        if float(old.split("=")[1].split("#")[0]) == expected:
            assert new == old
        else:
            assert changed_value(old, new) is not None, (old, new)
            assert float(changed_value(old, new)[1]) == expected
    assert next(splay_values, None) is None
    # The written file reads back as the chosen design.
    again = design.load(tmp_path / "optimised.toml")
    assert again.arrays == result.design.arrays


def test_optimise_command_writes_coverage_rigging_and_pictures(tmp_path):
    path = VENUES / "floor_balcony_metres.toml"
    assert cli.main(["optimise", str(path), "-o", str(tmp_path), "-q"]) == 0
    d, config = optimise.load(path)
    with open(tmp_path / "coverage.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["stage", "line", "band", "mean_db", "std_db", "spread_db", "min_db", "max_db",
                       "slope_db_per_doubling", "homogeneity_db", "level_loss_db", "tonal_db", "spill", "objective"]
    per_stage = len(d.audience) * len(d.bands) + 1
    objective_rows = 2 * (len(d.audience) + 1)
    assert [r[0] for r in rows[1:]] == ["before"] * per_stage + ["after"] * per_stage + \
        ["before", "after"] * (len(d.audience) + 1)
    assert [r[1:3] for r in rows[1:per_stage + 1]] == \
           [[line.name, b] for line in d.audience for b in d.bands.labels] + [["all", "all"]]
    # The figures behind each term, per line and for all of them: the rows "all" are the objective
    # of optimise.json before and after.
    import json

    summary = json.loads((tmp_path / "optimise.json").read_text())
    terms = rows[-objective_rows:]
    assert [r[1:3] for r in terms] == [[n, "objective"] for n in [line.name for line in d.audience] + ["all"]
                                        for _ in range(2)]
    for row in terms[-2:]:
        assert float(row[-1]) == summary["terms"][row[0]]["objective"]
        assert float(row[-5]) == summary["terms"][row[0]]["homogeneity_db"]
    assert summary["evaluations"] > 0 and summary["stop_reason"] in ("budget used",
                                                                       "no better design in 6 rounds of restarts")
    assert summary["terms"]["after"]["level_loss_db"] <= config.max_level_loss_db
    with open(tmp_path / "rigging.csv", newline="") as f:
        rigging = list(csv.reader(f))
    assert rigging[0] == ["array", "box", "splay_deg", "aim_deg", "gain_db", "delay_ms", "meets_line", "meets_x_m",
                          "meets_y_m", "distance_m"]
    chosen = design.load(tmp_path / "optimised.toml").arrays[0]
    assert [float(r[2]) for r in rigging[1:]] == [b.splay for b in chosen.boxes]
    np.testing.assert_allclose([float(r[3]) for r in rigging[1:]], chosen.aim_angles())
    for r in rigging[1:]:
        if r[6]:  # the axis meets a line at listening height, on the line's span
            line = next(line for line in d.audience if line.name == r[6])
            x, y = float(r[7]), float(r[8])
            assert line.floor_at(np.array([x]))[0] + line.height == pytest.approx(y, abs=1e-9)
    for stage in ("before", "after"):
        for line in d.audience:
            assert (tmp_path / f"audience_{stage}_{line.name}.png").is_file()
        for j in config.bands:
            assert (tmp_path / f"map_{stage}_{j + 1:02d}_{design.band_file_label(d.bands.labels[j])}.png").is_file()
    for j in config.bands:
        assert (tmp_path / f"map_difference_{j + 1:02d}_{design.band_file_label(d.bands.labels[j])}.png").is_file()


@pytest.mark.parametrize("venue, calibrated", [("floor_balcony_metres.toml", False), ("raked_tier_feet.toml", True)])
def test_the_maps_before_and_after_share_one_scale_and_name_their_reference(tmp_path, figures, venue, calibrated):
    # Each map took the top of its own levels (a better design could look worse beside the
    # first), and a calibrated design's levels were labelled relative.
    path = VENUES / venue
    if calibrated:
        text = path.read_text()
        assert "  face = " in text
        path = tmp_path / venue
        path.write_text(text.replace("  face = ", "  sensitivity_db = 100.0\n  face = "))
    assert cli.main(["optimise", str(path), "-o", str(tmp_path / "out"), "-q", "--range", "30"]) == 0
    d, config = optimise.load(path)
    maps = {name: fig for name, fig in figures.items() if name.startswith("map_") and "difference" not in name}
    assert len(maps) == 2 * len(config.bands)
    scales = {(fig.axes[0].images[0].norm.vmin, fig.axes[0].images[0].norm.vmax) for fig in maps.values()}
    levels = [fig.axes[0].images[0].get_array() for fig in maps.values()]
    expected = plots.colour_range(np.stack([np.ma.filled(a.astype(float), np.nan) for a in levels]), 30.0)
    assert scales == {expected}
    reference = d.engine().level_reference.text
    assert ("SPL" in reference) == calibrated
    for name, fig in figures.items():
        axis = fig.axes[1].get_ylabel() if name.startswith("map_") else fig.axes[0].get_ylabel()
        if "difference" in name:
            assert axis == "after - before / dB"
            continue
        assert reference in axis, (name, axis)
    # The difference maps: one symmetric scale for every band, their cells after minus before.
    differences = {name: fig for name, fig in figures.items() if name.startswith("map_difference_")}
    assert len(differences) == len(config.bands)
    spans = {(fig.axes[0].images[0].norm.vmin, fig.axes[0].images[0].norm.vmax) for fig in differences.values()}
    assert len(spans) == 1 and (lambda lo_hi: lo_hi[0] == -lo_hi[1] and lo_hi[1] == round(lo_hi[1]))(spans.pop())
    for name, fig in differences.items():
        band = name[len("map_difference_"):]
        after = np.ma.filled(maps["map_after_" + band].axes[0].images[0].get_array().astype(float), np.nan)
        before = np.ma.filled(maps["map_before_" + band].axes[0].images[0].get_array().astype(float), np.nan)
        shown = np.ma.filled(fig.axes[0].images[0].get_array().astype(float), np.nan)
        np.testing.assert_array_equal(shown, after - before)


BASE = (VENUES / "flat_floor_metres.toml").read_text()


def with_optimise(table: str, base: str = BASE) -> str:
    return base[:base.index("[optimise]")] + table


BAD = [
    ("no audience line", re.sub(r"\[\[venue\.audience\]\].*?height = 1\.2\n", "", BASE, flags=re.S),
     "venue.audience: expected at least one [[venue.audience]] line to optimise the coverage of"),
    ("no splays", with_optimise("[optimise]\ntilt = [0.0, 1.0]\n"),
     "optimise.splays: expected a list of one to 100 allowed splay angles in degrees"),
    ("empty splays", with_optimise("[optimise]\nsplays = []\n"),
     "optimise.splays: expected a list of one to 100 allowed splay angles in degrees, got []"),
    ("negative splay", with_optimise("[optimise]\nsplays = [0, 1, -2]\n"),
     "optimise.splays[3]: expected a splay angle from 0 to 90 degrees, got -2"),
    ("empty tilt range", with_optimise("[optimise]\nsplays = [0, 1]\ntilt = [5.0, -5.0]\n"),
     "optimise.tilt: expected [lowest, highest] with lowest <= highest, got [5, -5]"),
    ("unknown band", with_optimise('[optimise]\nsplays = [0, 1]\nbands = ["1 kHz", "3 kHz"]\n'),
     'optimise.bands[2]: expected one of the file\'s bands ("1 kHz", "2 kHz", "4 kHz"), got "3 kHz"'),
    ("unknown array", with_optimise('[optimise]\nsplays = [0, 1]\narrays = ["Mian"]\n'),
     'optimise.arrays[1]: expected the name of one of the file\'s arrays ("Main"), got "Mian"'),
    ("no [optimise] table", BASE[:BASE.index("[optimise]")],
     "optimise: expected an [optimise] table with the allowed splays (splays = [...])"),
    ("misspelt key", with_optimise("[optimise]\nsplay = [0, 1]\n"),
     "optimise.splay: expected one of the keys arrays, splays, tilt, slope, bands, gain_db, gain_step_db, delay_ms, "
     "delay_step_ms, monotone, max_level_loss_db, tonal_weight, avoid_margin_db"),
    ("channels that do not sum to the boxes",
     with_optimise("[optimise]\nsplays = [0, 1]\n").replace('name = "Main"\n', 'name = "Main"\nchannels = [2, 2]\n', 1),
     "array[0].channels: expected box counts that sum to the array's 8 boxes (these sum to 4)"),
]


@pytest.mark.parametrize("what,text,message", BAD, ids=[b[0] for b in BAD])
def test_bad_optimise_input_names_the_key_and_writes_nothing(tmp_path, capsys, what, text, message):
    path = tmp_path / "hall.toml"
    path.write_text(text)
    out = tmp_path / "out"
    assert cli.main(["optimise", str(path), "-o", str(out)]) == 2
    err = capsys.readouterr().err
    assert err == f"zelk: {path}: {message}\n"
    assert not out.exists()


def test_map_writes_the_coverage_figures_of_the_api(tmp_path, capsys):
    path = VENUES / "floor_balcony_metres.toml"
    assert cli.main(["map", str(path), "-o", str(tmp_path), "--step", "2.0"]) == 0
    printed = capsys.readouterr().out
    d = design.load(path)
    engine = d.engine()
    levels = [engine.spl_map(line, d.bands) for line in d.audience]
    cov = coverage.design_coverage(d, levels)
    with open(tmp_path / "coverage.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == list(coverage.COLUMNS)
    assert len(rows) == 1 + len(cov.rows())
    for row, fig in zip(rows[1:], cov.rows()):
        assert row[:2] == [fig.line, fig.band]
        got = [float(c) if c else math.nan for c in row[2:]]
        np.testing.assert_array_equal(got, [fig.mean, fig.std, fig.spread, fig.min, fig.max, fig.slope])
    assert f"{cov.overall.spread:9.2f}" in printed.splitlines()[-1]

    # The figures against NumPy's own: population std, linear-interpolation percentiles, a fit.
    ref = np.array([d.arrays[0].x, d.arrays[0].y])
    for line, lv, per_line in zip(d.audience, levels, cov.figures):
        xy = line.positions().astype(np.float64)
        x = np.log2(np.hypot(*(xy - ref).T))
        for j, fig in enumerate(per_line):
            v = lv[:, j]
            assert fig.mean == pytest.approx(v.mean(), abs=1e-9)
            assert fig.std == pytest.approx(v.std(), abs=1e-9)
            assert fig.spread == pytest.approx(np.percentile(v, 90) - np.percentile(v, 10), abs=1e-9)
            assert (fig.min, fig.max) == (v.min(), v.max())
            if np.ptp(x) >= 1.0:  # a slope only over a doubling of distance or more
                assert fig.slope == pytest.approx(np.polyfit(x, v, 1)[0], abs=1e-9)
            else:
                assert math.isnan(fig.slope)
    means = [f.mean for per_line in cov.figures for f in per_line]
    assert cov.overall.mean == pytest.approx(np.mean(means), abs=1e-9)


def test_the_objective_uses_the_designs_extended_model(tmp_path):
    # Cardioid boxes, the air's absorption and a reflecting floor: the optimiser's objective is
    # that of the tool's own maps with the model (each design's box axes its own aims).
    text = BASE.replace('name = "Main"\n', 'name = "Main"\ndirectivity = "cardioid"\n', 1)
    text = text.replace("[optimise]", "[model]\nair_absorption = true\n[model.floor]\ny = 0.0\nreflection = [0.7, 0.6, 0.5]\n\n"
                                      "[optimise]", 1)
    path = tmp_path / "modelled.toml"
    path.write_text(text)
    d, config = optimise.load(path)
    assert d.model is not None and d.arrays[0].directivity == "cardioid"
    config = dataclasses.replace(config, bands=(0, 2))  # a subset: the per-band reflections follow it
    result = optimise.optimise(d, config, max_evaluations=300)
    reference = result.reference_db
    assert result.objectives["file"] == pytest.approx(objective(d, config, reference), abs=1e-9)
    assert result.objectives["optimised"] == pytest.approx(objective(result.design, config, reference), abs=1e-9)
    plain = optimise.optimise(dataclasses.replace(d, model=None,
                                                  arrays=[dataclasses.replace(a, directivity="omni") for a in d.arrays]),
                              config, max_evaluations=300)
    assert plain.objectives["file"] != result.objectives["file"]


# --- the library's optimisation record: free gains and delays, and evaluation elsewhere -----------

def small_problem(directivity="omni", gain=(-6.0, 0.0, 1.5), delay=None):
    """The flat floor's 8-box hang with a small budget, free gains (and delays) and a directivity."""
    d, config = optimise.load(VENUES / "flat_floor_metres.toml")
    d = dataclasses.replace(d, arrays=[dataclasses.replace(a, directivity=directivity) for a in d.arrays])
    return d, dataclasses.replace(config, gain=gain, delay=delay)


@pytest.mark.parametrize("directivity,gain,delay", [
    ("omni", (-6.0, 0.0, 1.5), None),
    ("cardioid", None, (0.0, 1.0, 0.25)),
    ("cardioid", (-3.0, 0.0, 1.0), (0.0, 1.0, 0.25)),
], ids=["shading", "steering on cardioids", "both on cardioids"])
def test_evaluating_elsewhere_gives_the_in_process_result(directivity, gain, delay):
    import pickle

    d, config = small_problem(directivity, gain, delay)
    # Homogeneity alone, where shading and steering both pay (the free variables must move).
    config = dataclasses.replace(config, tonal_weight=0.0, max_level_loss_db=1e9)
    here = optimise.optimise(d, config, max_evaluations=1500)
    # As a worker would: the problem pickled, its record built again there, batch by batch.
    problem = pickle.loads(pickle.dumps(optimise.problem_arrays(d, config)))
    # The audience line is solid: every problem has a record; only the cardioid's has axes.
    assert (problem["model"]["registers"][0]["directivity"] == binding.OMNI) == (directivity == "omni")
    batches = []

    def elsewhere(designs):
        batches.append(designs.shape)
        return optimise.evaluate_designs(problem, designs)

    there = optimise.optimise(d, config, max_evaluations=1500, evaluate=elsewhere)
    assert there.design == here.design and there.objectives == here.objectives
    assert there.evaluations == here.evaluations == sum(n for n, _ in batches)
    assert {length for _, length in batches} == {optimise.design_length(problem)}
    n_boxes = len(d.arrays[0].boxes)
    assert optimise.design_length(problem) == 1 + n_boxes * (1 + (gain is not None) + (delay is not None))
    # The free variables lie on their grids, and the search moved some of them; the others kept
    # the file's values.
    boxes, file_boxes = here.design.arrays[0].boxes, d.arrays[0].boxes
    moved = False
    for key, grid in (("gain_db", gain), ("delay_ms", delay)):
        values, old = [getattr(b, key) for b in boxes], [getattr(b, key) for b in file_boxes]
        if grid is None:
            assert values == old
        else:
            lo, hi, step = grid
            moved = moved or values != old
            assert all(lo <= v <= hi and abs((v - lo) / step - round((v - lo) / step)) < 1e-9 for v in values)
    assert moved


def test_evaluate_designs_gives_the_searchs_objectives_however_grouped():
    d, config = small_problem()
    result = optimise.optimise(d, config, max_evaluations=300)
    problem = optimise.problem_arrays(d, config)
    seen = []
    optimise.optimise(d, config, max_evaluations=300,
                      evaluate=lambda designs: seen.append(designs) or optimise.evaluate_designs(problem, designs))
    designs = np.concatenate(seen)
    together = optimise.evaluate_designs(problem, designs)
    one_by_one = np.concatenate([optimise.evaluate_designs(dict(problem, threads=1), designs[i:i + 1])
                                 for i in range(len(designs))])
    assert together.tobytes() == one_by_one.tobytes()
    # The first batch holds the file as given; the best of all is the result's objective.
    assert together[0] == result.objectives["file"]
    assert together.min() == result.objectives["optimised"]
    with pytest.raises(ValueError, match=r"designs must be \(n, 17\)"):
        optimise.evaluate_designs(problem, designs[:, :-1])


@pytest.mark.parametrize("returns,error", [
    (lambda designs: 1 / 0, ZeroDivisionError),
    (lambda designs: np.zeros(len(designs) + 1), ValueError),
], ids=["raises", "wrong count"])
def test_a_failing_evaluate_ends_the_search_and_is_raised(returns, error):
    d, config = small_problem()
    calls = []

    def evaluate(designs):
        calls.append(len(designs))
        return returns(designs)

    with pytest.raises(error):
        optimise.optimise(d, config, evaluate=evaluate)
    assert len(calls) == 1, "no batch after the one that failed"


def test_a_box_of_reversed_polarity_keeps_its_sign_when_shaded():
    d, config = small_problem()
    arrays = [dataclasses.replace(d.arrays[0], boxes=[dataclasses.replace(b, gain_db=None, weight=-0.5) if k == 2 else b
                                                      for k, b in enumerate(d.arrays[0].boxes)])]
    d = dataclasses.replace(d, arrays=arrays)
    result = optimise.optimise(d, config, max_evaluations=2000)
    box = result.design.arrays[0].boxes[2]
    assert box.weight < 0 and box.gain_db is None
    gain = 20 * math.log10(-box.weight)
    assert -6.0 - 1e-12 <= gain <= 1e-12 and abs(gain / 1.5 - round(gain / 1.5)) < 1e-9
    assert result.objectives["optimised"] == pytest.approx(objective(result.design, config, result.reference_db),
                                                           abs=1e-9)


# --- free gains and delays in the file and the tool -----------------------------------------------

SMALL_HANG = """# Three boxes over a flat floor: only the free variable is searched.
unit = "m"
temperature_c = 20.0

[[array]]
name = "Main"
x = 0.0
y = 5.0
tilt = 0.0
  [[array.box]]
  face = 0.35
  splay = 2
  [[array.box]]
  face = 0.35
  splay = 2
  gain_db = -1.0    # the rigger's own shading
  [[array.box]]
  face = 0.35
  splay = 2
  delay_ms = 0.1

[[venue.audience]]
name = "Floor"
points = [[4.0, 0.0], [16.0, 0.0]]
step = 0.25
height = 1.2

[bands]
kind = "octave"
centres = [1000, 2000]
per_band = 3

[optimise]
splays = [2]
slope = -1.5
"""


# Three boxes hung flat, aimed straight out over a floor below: shading evens the floor out, and
# delays bend the beam down (steering).
FLAT_HANG = (SMALL_HANG.replace("  gain_db = -1.0    # the rigger's own shading\n", "").replace("  delay_ms = 0.1\n", "")
             .replace("y = 5.0", "y = 8.0").replace("splay = 2", "splay = 0").replace("splays = [2]", "splays = [0]")
             .replace("[[4.0, 0.0], [16.0, 0.0]]", "[[4.0, 0.0], [12.0, 0.0]]").replace("slope = -1.5", "slope = 0.0"))


@pytest.mark.parametrize("key,table,values", [
    ("gain_db", "gain_db = [-4, 0]\ngain_step_db = 1\n", [-4.0, -3.0, -2.0, -1.0, 0.0]),
    ("delay_ms", "delay_ms = [0, 0.4]\ndelay_step_ms = 0.1\n", [0.0, 0.1, 0.2, 0.3, 0.4]),
], ids=["shading", "steering"])
def test_the_free_variable_finds_the_exhaustive_optimum_of_three_boxes(tmp_path, key, table, values):
    path = tmp_path / "flat.toml"
    path.write_text(FLAT_HANG + table)
    d, config = optimise.load(path)
    assert FLAT_HANG.count("splay = 0") == 3 and "delay_ms" not in FLAT_HANG and "gain_db" not in FLAT_HANG
    # Homogeneity alone (the level and the bands' term out), within fewer evaluations than designs.
    config = dataclasses.replace(config, tonal_weight=0.0, max_level_loss_db=1e9)
    result = optimise.optimise(d, config, max_evaluations=110)
    # Every one of the 125 designs, its J from the tool's own maps.
    best = None
    for combination in np.array(np.meshgrid(values, values, values, indexing="ij")).reshape(3, -1).T:
        boxes = [dataclasses.replace(b, **{key: float(v)}) for b, v in zip(d.arrays[0].boxes, combination)]
        candidate = dataclasses.replace(d, arrays=[dataclasses.replace(d.arrays[0], boxes=boxes)])
        j = objective(candidate, config)
        if best is None or j < best[0]:
            best = (j, list(combination))
    assert result.objectives["optimised"] == pytest.approx(best[0], abs=1e-9)
    assert [getattr(b, key) for b in result.design.arrays[0].boxes] == best[1]
    assert best[1] != [getattr(b, key) or 0.0 for b in d.arrays[0].boxes], "the file's values are not the optimum"
    assert result.evaluations <= 125


def test_optimise_command_writes_gains_and_delays_in_place(tmp_path, capsys):
    path = tmp_path / "small.toml"
    path.write_text(SMALL_HANG.replace("splays = [2]", "splays = [0, 2, 4]\ntilt = [-2.0, 2.0]")
                    + "gain_db = [-6, 0]\ngain_step_db = 1.5\ndelay_ms = [0, 0.3]\ndelay_step_ms = 0.05\n")
    assert cli.main(["optimise", str(path), "-o", str(tmp_path / "out"), "--evaluations", "3000"]) == 0
    assert "chosen besides the angles: every box's gains from -6 to 0 dB in steps of 1.5 dB and delays from 0 to " \
           "0.3 ms in steps of 0.05 ms\n" in capsys.readouterr().out
    d, config = optimise.load(path)
    result = optimise.optimise(d, config, max_evaluations=3000)
    chosen = result.design.arrays[0]
    written = (tmp_path / "out" / "optimised.toml").read_text()
    # Reads back as the chosen design, and the search moved the free variables.
    assert design.load(tmp_path / "out" / "optimised.toml").arrays == result.design.arrays
    assert [b.gain_db for b in chosen.boxes] != [b.gain_db for b in d.arrays[0].boxes]
    assert [b.delay_ms for b in chosen.boxes] != [b.delay_ms for b in d.arrays[0].boxes]
    # Every line of the file stays byte for byte but the values of the chosen keys; a key the
    # file did not have is a line added to its box's table.
    key_line = re.compile(r"^(\s*)(tilt|splay|gain_db|delay_ms)(\s*=\s*)(\S+)(.*)$")
    old_lines, new_lines = path.read_text().splitlines(), written.splitlines()
    at = 0
    for new in new_lines:
        old = old_lines[at] if at < len(old_lines) else None
        if old is not None and new == old:
            at += 1
            continue
        m, n = key_line.match(old or ""), key_line.match(new)
        if m and n and m.group(1, 2, 3, 5) == n.group(1, 2, 3, 5):
            at += 1  # the same key, a new value
            continue
        assert n and n.group(2) in ("splay", "gain_db", "delay_ms"), f"line {new!r} in place of {old!r}"
    assert at == len(old_lines)
    # rigging.csv: each box's chosen gain and delay.
    with open(tmp_path / "out" / "rigging.csv", newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0][:6] == ["array", "box", "splay_deg", "aim_deg", "gain_db", "delay_ms"]
    assert [float(r[4]) for r in rows[1:]] == [b.gain_db or 0.0 for b in chosen.boxes]
    assert [float(r[5]) for r in rows[1:]] == [b.delay_ms for b in chosen.boxes]


@pytest.mark.parametrize("gain,delay,message", [
    ((-6.0, 0.0, 0.0), None, "Settings.gain_step_db: expected a gain step above 0 and at most 600 dB, got 0"),
    ((0.0, -6.0, 1.0), None, "Settings.gain_db: expected [lowest, highest] with lowest <= highest, got [0, -6]"),
    (None, (0.0, 0.2, 0.5), "Settings.delay_step_ms: expected a step that fits into the delay_ms range at least once "
                            "and at most 999 times, got 0.5"),
    (None, (0.0, float("nan"), 0.1), "Settings.delay_ms[2]: expected a delay from -1000 to 1000 ms, got nan"),
], ids=["gain step 0", "gain range upside down", "delay step wider than its range", "delay range not a number"])
def test_settings_made_in_code_get_the_files_rules(gain, delay, message):
    d, config = small_problem(gain=gain, delay=delay)
    with pytest.raises(optimise.DesignError) as caught:
        optimise.optimise(d, config)
    assert str(caught.value) == message


@pytest.mark.parametrize("change, message", [
    ({"splays": (0.0, float("nan"), 2.0)}, "Settings.splays[2]: expected a splay angle from 0 to 90 degrees, got nan"),
    ({"slope": float("nan")}, "Settings.slope: expected a slope from -20 to 20 dB per doubling of distance, got nan"),
    ({"slope": 1e300}, "Settings.slope: expected a slope from -20 to 20 dB per doubling of distance, got 1e+300"),
    ({"tilt": (float("-inf"), 4.0)}, "Settings.tilt[1]: expected a tilt from -90 to 90 degrees, got -inf"),
], ids=["a splay not a number", "a slope not a number", "an absurd slope", "an endless tilt"])
def test_non_finite_settings_made_in_code_are_named_not_searched(change, message):
    d, config = small_problem()
    with pytest.raises(optimise.DesignError) as caught:
        optimise.optimise(d, dataclasses.replace(config, **change))
    assert str(caught.value) == message


def test_an_evaluate_that_writes_nan_ends_the_search():
    d, config = small_problem()
    with pytest.raises(ValueError, match=r"^evaluate returned \d+ objectives that are not finite for \d+ designs$"):
        optimise.optimise(d, config, evaluate=lambda designs: np.full(len(designs), np.nan))


def test_optimise_prints_its_summary_and_the_rigging(tmp_path, capsys):
    path = VENUES / "shaded_floor_metres.toml"
    assert cli.main(["optimise", str(path), "-o", str(tmp_path / "q"), "-q", "--evaluations", "1500"]) == 0
    quiet = capsys.readouterr().out
    import json

    summary = json.loads((tmp_path / "q" / "optimise.json").read_text())
    # With -q the summary alone, exactly as optimise.json states it.
    assert quiet == optimise.summary_text(summary) + "\n"
    lines = quiet.splitlines()
    assert lines[0].split() == ["term", "before", "after"]
    assert f"{summary['evaluations']} designs evaluated in" in quiet and "stopped: budget used" in quiet
    assert summary["evaluations"] >= 1500 - optimise.MIN_DESCENT_EVALUATIONS
    assert set(summary["terms"]["before"]) == set(optimise.TERMS)
    # Without it, the rigging table too: a row per box, where its axis meets the floor, the bottom.
    assert cli.main(["optimise", str(path), "-o", str(tmp_path / "v"), "--evaluations", "1500"]) == 0
    loud = capsys.readouterr().out
    # The same summary (but for its time) first.
    assert [line for line in loud.splitlines()[:len(lines)] if " designs evaluated in " not in line] == \
        [line for line in lines if " designs evaluated in " not in line]
    rows = [line for line in loud.splitlines() if line.startswith("Main ")]
    assert len(rows) == 6 and all(("Floor at (" in r) or r.endswith("nothing") for r in rows)
    bottom = summary["bottom_box_height"]["Main"]
    assert f"Main: bottom of the last box at height {bottom:.2f} m" in loud


def test_optimised_file_names_its_polar_files_from_where_it_is_written(tmp_path):
    # A design beside its polar file in polars/, optimised into a folder elsewhere: it reopens.
    folder = tmp_path / "venue"
    (folder / "polars").mkdir(parents=True)
    (folder / "polars" / "box.csv").write_text("angle_deg, 1000\n-180, -12\n0, 0\n180, -12\n")
    text = (VENUES / "flat_floor_metres.toml").read_text()
    assert "\n[[array]]\n" in text and "directivity" not in text
    text = text.replace("\n[[array]]\n", '\n[[array]]\ndirectivity = "polars/box.csv"\n', 1)
    (folder / "hall.toml").write_text(text)
    out = tmp_path / "results" / "run 1"
    assert cli.main(["optimise", str(folder / "hall.toml"), "-o", str(out), "-q", "--evaluations", "50"]) == 0
    written = (out / "optimised.toml").read_text()
    assert 'directivity = "../../venue/polars/box.csv"' in written
    polar = design.load(out / "optimised.toml").arrays[0].directivity
    assert pathlib.Path(polar.source).resolve() == (folder / "polars" / "box.csv").resolve()
    np.testing.assert_array_equal(polar.levels, [[-12.0], [0.0], [-12.0]])
