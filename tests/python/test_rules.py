"""The design format's one set of rules: the schema's own shape, and how a value is shown."""

import json
import math

import numpy as np
import pytest

from zelk import rules

#: Keywords that can fail on their own: a subschema holding one must say what it expects.
CONSTRAINTS = {"type", "enum", "const", "minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum",
               "minItems", "maxItems", "minLength", "maxLength", "pattern", "not", "multipleOf"}


def subschemas(node, pointer="#"):
    """Every subschema of the schema with its JSON pointer (annotation values left out)."""
    if isinstance(node, dict):
        yield pointer, node
        for key, value in node.items():
            # An "if" only selects its "then" or "else": its own faults are never reported.
            if key in ("if", "default", "enum", "const", "required", "x-expected", "description", "title"):
                continue
            yield from subschemas(value, f"{pointer}/{key}")
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from subschemas(value, f"{pointer}/{i}")


def test_every_constraint_says_what_it_expects():
    for pointer, node in subschemas(rules.schema()):
        if CONSTRAINTS & node.keys():
            assert isinstance(node.get("x-expected"), str) and node["x-expected"], pointer


def test_every_required_key_has_words_where_it_is_required():
    # A missing key is reported with the words of its own subschema beside the "required".
    for pointer, node in subschemas(rules.schema()):
        for name in node.get("required", []):
            assert name in node.get("properties", {}), f"{pointer} requires {name} but does not describe it"
            assert rules._expected(node["properties"][name]), f"{pointer}/properties/{name}"


def test_no_alternatives_whose_errors_would_need_merging():
    # anyOf / oneOf report one error per branch: a page and this package could not agree on one line.
    for pointer, node in subschemas(rules.schema()):
        assert not {"anyOf", "oneOf"} & node.keys(), pointer


def test_the_words_name_the_limits():
    # The message must tell the same limit the rule applies.
    for pointer, node in subschemas(rules.schema()):
        for keyword in ("minimum", "maximum", "exclusiveMinimum", "exclusiveMaximum"):
            if keyword in node and "x-expected" in node:
                words = node["x-expected"]
                assert rules.show_number(node[keyword]) in words or f"{node[keyword]:g}" in words, \
                    f"{pointer}: {keyword}"


@pytest.mark.parametrize("value, text", [
    # As ECMAScript's Number toString writes them (the page shows the same text).
    (-0.35, "-0.35"), (0.0005, "0.0005"), (1e-7, "1e-7"), (1.5e-7, "1.5e-7"), (0.000001, "0.000001"),
    (2.0, "2"), (100.0, "100"), (1e16, "10000000000000000"), (1e21, "1e+21"), (1.25e21, "1.25e+21"),
    (1e308, "1e+308"), (5e-324, "5e-324"), (123.456, "123.456"), (-0.0, "0"), (0.1 + 0.2, "0.30000000000000004"),
    (100000000000, "100000000000"), (4294967299, "4294967299"), (10 ** 30, "1" + "0" * 30),
    (math.nan, "nan"), (math.inf, "inf"), (-math.inf, "-inf"),
    (np.float32(0.5), "0.5"), (np.int64(7), "7"),
])
def test_numbers_are_shown_as_the_page_shows_them(value, text):
    assert rules.show(value) == text


@pytest.mark.parametrize("value, text", [
    (True, "true"), ("yd", '"yd"'), ('say "hi"\n', '"say \\"hi\\"\\n"'), ("é$x$", '"é$x$"'),
    ("x" * 50, '"' + "x" * 40 + '..."'), ({"a": 1}, "a table"), ([6.0, 1.0, 2.0], "[6, 1, 2]"),
    ([[1.0, 0.0]], "[[1, 0]]"), ([], "[]"), (list(range(30)), "a list of 30 items"),
    ([{"face": 1}], "a list of 1 item"), (rules.Shown("5300 points"), "5300 points"), (None, "None"),
])
def test_values_are_shown_on_one_line(value, text):
    assert rules.show(value) == text


@pytest.mark.parametrize("pointer, value, ok", [
    ("#/$defs/eq/properties/smooth", 2.0, True),        # a whole number written as a float
    ("#/$defs/eq/properties/smooth", 2.5, False),
    ("#/$defs/eq/properties/smooth", True, False),      # a boolean is not a number
    ("#/$defs/eq/properties/smooth", 10 ** 400, False),  # beyond float64, still a number: too large
    ("#/$defs/position", math.nan, False),              # NaN fails although no comparison fails
    ("#/$defs/position", -math.inf, False),
    ("#/$defs/position", np.float32(3.5), True),
    ("#/$defs/position", 1000, True),
    ("#/$defs/position", 1000.0000000001, False),
])
def test_numbers_are_finite_and_whole_numbers_are_whole(pointer, value, ok):
    assert (rules.first_error(value, pointer) is None) == ok


def test_the_first_fault_in_the_document_is_reported():
    # Two faults: the earlier key of the file wins, whatever the schema's order.
    data = {"array": [{"box": [{"face": -1.0}]}], "unit": "yd"}
    assert str(rules.first_error(data)) == "array[1].box[1].face: expected a face length above 0, got -1"
    data = {"unit": "yd", "array": [{"box": [{"face": -1.0}]}]}
    assert str(rules.first_error(data)) == 'unit: expected "m" or "ft", got "yd"'


def test_every_custom_keyword_is_one_the_rules_know():
    # A misspelt keyword ("x-unqiue") would be an annotation that checks nothing.
    for pointer, node in subschemas(rules.schema()):
        for key in node:
            if key.startswith("x-") and key != "x-expected":
                assert key in rules.KEYWORDS, f"{pointer}: {key}"
                assert "x-expected" in node, f"{pointer}: {key} without x-expected"


#: A small schema of another format with the custom keywords on keys of its own: the rules come
#: from the keywords wherever they stand, not from the design's keys.
SEATING = {
    "properties": {
        "rows": {"allOf": [{"x-ordered": True, "x-expected": "rows from front to back"}]},
        "zones": {"allOf": [{"x-unique": {"key": "label", "default": "Zone {i}"},
                             "x-expected": "a label that no other zone has"}],
                  "items": {"properties": {"seats": {"allOf": [
                      {"x-same-length": True, "x-expected": "{n} seats in every block"}]}}}},
        "focus": {"allOf": [{"x-names-of": {"tables": "/zones", "key": "label", "default": "Zone {i}"},
                             "x-expected": "one of the zones ({names})"}]},
    },
}


@pytest.mark.parametrize("instance, faults", [
    ({"rows": [1, 5], "zones": [{"label": "Stalls"}, {}], "focus": ["Zone 2", "Stalls"]}, []),
    ({"rows": [3, 3]}, []),
    ({"rows": [5, 1]}, [(["rows"], "rows from front to back", [5, 1])]),
    ({"zones": [{"label": "Zone 2"}, {}]}, [(["zones", 1, "label"], "a label that no other zone has", "Zone 2")]),
    ({"zones": [{"seats": [[1, 2], [3, 4]]}, {"seats": [[1], [2, 3]]}]},
     [(["zones", 1, "seats", 1], "1 seats in every block", [2, 3])]),
    ({"zones": [{"label": "Stalls"}], "focus": ["Circle"]},
     [(["focus", 0], "one of the zones (\"Stalls\")", "Circle")]),
    # Only the first fault of a keyword, the faults of every keyword.
    ({"rows": [2, 1], "zones": [{}, {}, {"label": "Zone 1"}], "focus": ["A", "B"]},
     [(["rows"], "rows from front to back", [2, 1]),
      (["zones", 2, "label"], "a label that no other zone has", "Zone 1"),
      (["focus", 0], "one of the zones (\"Zone 1\", \"Zone 2\", \"Zone 1\")", "A")]),
])
def test_custom_keywords_drive_the_checks_wherever_they_stand(instance, faults):
    assert list(rules.keyword_faults(SEATING, instance, [], instance)) == faults


def test_names_of_needs_the_whole_design():
    # A part checked alone (the API's objects) has no design to find the names in.
    assert list(rules.keyword_faults(SEATING, {"focus": ["Circle"]}, [], None)) == []


def test_a_keyword_added_to_the_schema_is_checked_in_design_files(monkeypatch):
    # The schema is the one place of the rules: an x-ordered on the EQ position (not a span)
    # makes a position with x > y a fault of every design, with its words.
    edited = json.loads(json.dumps(rules.schema()))
    edited["$defs"]["eq"]["properties"]["position"] = {
        "$ref": "#/$defs/pair", "allOf": [{"x-ordered": True, "x-expected": "x no greater than y"}]}
    monkeypatch.setattr(rules, "schema", lambda: edited)
    rules._validator.cache_clear()
    try:
        design = {"array": [{"box": [{"face": 0.35}]}], "eq": {"position": [4.0, 1.2]}}
        assert str(rules.first_error(design)) == "eq.position: expected x no greater than y, got [4, 1.2]"
        design["eq"]["position"] = [1.2, 4.0]
        assert rules.first_error(design) is None
    finally:
        rules._validator.cache_clear()
