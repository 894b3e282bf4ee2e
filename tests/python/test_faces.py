"""The tool's side of the shared corpus of the two faces (tests/faces/): the same inputs, read by the
page's tests too, give the verdicts and figures recorded there."""

from __future__ import annotations

import json

import pytest

import zelk
from zelk import design, rules
from zelk.reference import OUTPUTS
from conftest import ROOT

FACES = ROOT / "tests" / "faces"
NUMBER_TEXTS = json.loads((FACES / "number_texts.json").read_text())["cases"]
SYNTAX_ERRORS = json.loads((FACES / "syntax_errors.json").read_text())["cases"]


@pytest.mark.parametrize("text, verdict", NUMBER_TEXTS, ids=[t for t, _ in NUMBER_TEXTS])
def test_number_texts(text, verdict):
    fault = rules.number_text_fault(text)
    if isinstance(verdict, str):
        assert fault == rules.subschema("#/$defs/number_text")[verdict]
    else:
        assert fault is None
        assert float(text.replace("_", "")) == verdict


@pytest.mark.parametrize("text, message", SYNTAX_ERRORS, ids=[m for _, m in SYNTAX_ERRORS])
def test_syntax_errors(text, message):
    with pytest.raises(design.DesignError) as err:
        design.parse_toml(text)
    assert str(err.value) == message


def test_the_page_names_the_tools_version():
    assert OUTPUTS["version"] == zelk.__version__
