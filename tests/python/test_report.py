"""zelk report and zelk compare on the examples: the PDF's text read back (pdftotext) and its pages
counted (pdfinfo), the comparison's maps and compare.csv against the tool's own coverage figures."""

from __future__ import annotations

import csv
import hashlib
import math
import shutil
import subprocess

import numpy as np
import pytest

import zelk
from zelk import cli, design, output
from conftest import ROOT

EXAMPLES = ROOT / "examples"
pytestmark = pytest.mark.skipif(shutil.which("pdftotext") is None, reason="pdftotext (poppler-utils) is not installed")


def pdf_text(path) -> str:
    return subprocess.run(["pdftotext", "-layout", str(path), "-"], capture_output=True, text=True, check=True).stdout


def pdf_pages(path) -> int:
    info = subprocess.run(["pdfinfo", str(path)], capture_output=True, text=True, check=True).stdout
    return int(next(line.split()[-1] for line in info.splitlines() if line.startswith("Pages:")))


def read_csv(path) -> list[dict]:
    with open(path, newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


@pytest.mark.parametrize("name", sorted(p.name for p in EXAMPLES.glob("*.toml")))
def test_report_of_each_example(name, tmp_path):
    path = EXAMPLES / name
    out = tmp_path / "report"
    assert cli.main(["report", str(path), "-o", str(out), "-q"]) == 0
    d = design.load(path)
    text = pdf_text(out / "report.pdf")
    # The cover: the file, its hash, the tool's version, every array.
    assert hashlib.sha256(path.read_bytes()).hexdigest() in text
    assert f"zelk {zelk.__version__}" in text
    for array in d.arrays:
        assert f"{array.name}: top at x = {array.x:g}" in text
    # The rigging table: a row per box with its aim (tilt plus the splays down to it).
    for array in d.arrays:
        aim = array.tilt + np.cumsum([b.splay for b in array.boxes])
        for k, a in enumerate(aim, start=1):
            assert any(line.split()[:2] == [array.name, str(k)] and f"{a:.3f}" in line.split()
                       for line in text.splitlines() if len(array.name.split()) == 1), (array.name, k)
    # A map per band and the A-weighted map, a page per audience line, the coverage table, the EQ.
    labels = d.bands.labels
    stem = path.stem
    for label in labels:
        assert f"{stem}: {label}" in text
    assert f"{stem}: all bands, A-weighted" in text
    assert "Coverage (" in text and "spread: 90th minus 10th percentile" in text
    assert f"{stem}: EQ at x = " in text
    rigging_pages = math.ceil(sum(len(a.boxes) for a in d.arrays) / 52)
    coverage_pages = math.ceil((len(d.audience) + len(d.surfaces)) * len(labels) / 52 + 1 / 52) \
        if d.audience or d.surfaces else 0
    expected = 1 + rigging_pages + (len(labels) + 1 if d.grid is not None else 0) \
        + len(d.audience) + len(d.surfaces) + coverage_pages + 1
    assert pdf_pages(out / "report.pdf") == expected
    assert output.read_manifest(out)["report"]["files"] == ["report.pdf"]


def test_report_coverage_rows_are_the_tools(tmp_path):
    path = EXAMPLES / "delay_arc_feet.toml"
    assert cli.main(["report", str(path), "-o", str(tmp_path / "r"), "-q"]) == 0
    assert cli.main(["map", str(path), "-o", str(tmp_path / "m"), "-q"]) == 0
    text = pdf_text(tmp_path / "r" / "report.pdf")
    for row in read_csv(tmp_path / "m" / "coverage.csv"):
        # The row as the report's table prints it: line, band ("2 kHz" is two words), the figures.
        figures = [f"{float(row['mean_db']):.1f}", f"{float(row['std_db']):.2f}", f"{float(row['spread_db']):.2f}"]
        assert any(line.split()[0] == row["line"] and " ".join(figures) in " ".join(line.split())
                   for line in text.splitlines() if line.strip()), row


def _compare(tmp_path, a, b, *flags):
    out = tmp_path / "cmp"
    status = cli.main(["compare", str(a), str(b), "-o", str(out), "-q", *flags])
    return status, out


def test_compare_a_design_with_another_and_with_itself(tmp_path):
    a = EXAMPLES / "main_hang_metres.toml"
    b = tmp_path / "steeper.toml"
    b.write_text(a.read_text().replace("tilt = 3.0", "tilt = 5.0", 1))
    status, out = _compare(tmp_path, a, b)
    assert status == 0
    labels = design.load(a).bands.labels
    names = [f"diff_{j + 1:02d}_{design.band_file_label(label)}.png" for j, label in enumerate(labels)]
    assert sorted(output.read_manifest(out)["compare"]["files"]) == sorted(
        names + ["diff_LA_sum.png", "audience_Floor.png", "compare.csv"])
    # compare.csv: the figures of each design as zelk map gives them, and B - A.
    assert cli.main(["map", str(a), "-o", str(tmp_path / "ma"), "-q"]) == 0
    assert cli.main(["map", str(b), "-o", str(tmp_path / "mb"), "-q"]) == 0
    rows = read_csv(out / "compare.csv")
    cov_a, cov_b = (read_csv(tmp_path / m / "coverage.csv") for m in ("ma", "mb"))
    assert [(r["line"], r["band"]) for r in rows] == [(r["line"], r["band"]) for r in cov_a]
    for row, ra, rb in zip(rows, cov_a, cov_b):
        for figure in zelk.coverage.COLUMNS[2:]:
            va, vb = float(ra[figure]), float(rb[figure])
            assert (float(row[f"{figure}_a"]), float(row[f"{figure}_b"])) == (va, vb)
            assert float(row[f"{figure}_diff"]) == vb - va
    assert any(float(r["mean_db_diff"]) != 0 for r in rows), "a steeper tilt moves the levels"

    # A design against itself: every difference is 0.
    status, same = _compare(tmp_path / "self", a, a)
    assert status == 0
    for row in read_csv(same / "compare.csv"):
        for figure in zelk.coverage.COLUMNS[2:]:
            assert float(row[f"{figure}_diff"]) == 0.0 or math.isnan(float(row[f"{figure}_diff"]))


@pytest.mark.parametrize("change, message", [
    (lambda t: t.replace('unit = "m"', 'unit = "ft"').replace("speed_of_sound = 343.0", "speed_of_sound = 1125.3"),
     "unit: expected the unit of {a} (m) in both designs, got \"ft\""),
    (lambda t: t.replace("[bands]", "[bands]\nper_band = 3", 1) if "per_band" not in t
     else t.replace("per_band = 5", "per_band = 3"),
     "bands: expected the same [bands] in both designs to compare them band by band, got other bands in {b}"),
])
def test_compare_refuses_designs_that_do_not_compare(change, message, tmp_path, capsys):
    a = EXAMPLES / "main_hang_metres.toml"
    b = tmp_path / "other.toml"
    b.write_text(change(a.read_text()))
    status, out = _compare(tmp_path, a, b)
    assert status == 2
    assert capsys.readouterr().err == f"zelk: {a}: {message.format(a=a, b=b)}\n"
    assert not out.exists()
