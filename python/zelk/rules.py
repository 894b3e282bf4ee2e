"""The design format's rules: schema/design.schema.json, read once, applied to files, flags and the API.

The schema (JSON Schema, draft 2020-12) holds every limit; each constrained subschema carries an
`x-expected` annotation with the words of its message. A failing value becomes one line,

    array[1].box[3].face: expected a face length above 0, got -0.35

from the failing path (1-based indices), the subschema's `x-expected` and the value. The browser
page reads the same file with its own validator and forms the same line; the few rules a schema
cannot say are in `design.py`, listed in docs/file-format.md.
"""

from __future__ import annotations

import dataclasses
import datetime
import decimal
import functools
import json
import math
import numbers
import pathlib
from typing import Any, Iterable, Mapping

import jsonschema
import numpy as np
from jsonschema import validators

#: The schema file, at the top of the repository (the page bundles the same file).
SCHEMA_PATH = pathlib.Path(__file__).resolve().parents[2] / "schema" / "design.schema.json"

#: A value shown in a message is cut after this many characters (strings) or when a list's
#: text grows longer than this (then "a list of N items").
SHOWN_LENGTH = 40

MISSING = dataclasses.MISSING


class Shown(str):
    """A description that a message shows as it is ("5238 points"), not as a quoted string."""


class DesignError(ValueError):
    """A value that cannot be used: `key` is where, `expected` what it should hold, `got` what it held.

    Raised for a design file (key "array[2].box[5].face"), a flag of the tool ("--smooth") and a
    value given to the Python API ("Box.face"). str() is the one-line message.
    """

    def __init__(self, key: str, expected: str, got: Any = MISSING):
        self.key = key
        self.expected = expected
        self.got = got
        message = f"{key}: expected {expected}"
        if got is not MISSING:
            message += f", got {show(got)}"
        super().__init__(message)


# --- showing a value ------------------------------------------------------------------------

def show_number(value: float | int) -> str:
    """A number as a message shows it: the shortest digits that read back as the same float64,
    written as ECMAScript's Number toString writes them (so that the page shows the same text):
    0.0005, -0.35, 100000000000, 1e+21, 1e-7; integers exactly; nan, inf, -inf as TOML writes them.
    """
    if isinstance(value, int):
        return str(value)
    if math.isnan(value):
        return "nan"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    if value == 0:
        return "0"
    sign, digits, exponent = decimal.Decimal(repr(abs(value))).as_tuple()
    text = "".join(map(str, digits)).rstrip("0")
    exponent += len(digits) - len(text)
    k = len(text)
    n = exponent + k  # the decimal point sits after n digits
    prefix = "-" if value < 0 else ""
    if k <= n <= 21:
        return prefix + text + "0" * (n - k)
    if 0 < n <= 21:
        return prefix + text[:n] + "." + text[n:]
    if -6 < n <= 0:
        return prefix + "0." + "0" * -n + text
    e = n - 1
    mantissa = text if k == 1 else text[0] + "." + text[1:]
    return f"{prefix}{mantissa}e{'+' if e >= 0 else '-'}{abs(e)}"


def show(value: Any) -> str:
    """A value of a design as a message shows it (docs/file-format.md, "Messages")."""
    if isinstance(value, Shown):
        return str(value)
    if isinstance(value, (bool, np.bool_)):
        return "true" if value else "false"
    if isinstance(value, numbers.Integral):
        return str(int(value))
    if isinstance(value, numbers.Real):
        return show_number(float(value))
    if isinstance(value, str):
        cut = value if len(value) <= SHOWN_LENGTH else value[:SHOWN_LENGTH] + "..."
        return json.dumps(cut, ensure_ascii=False)
    if isinstance(value, Mapping):
        return "a table"
    if isinstance(value, np.ndarray):
        value = value.tolist()
    if isinstance(value, (list, tuple)):
        if _plain_list(value):
            text = "[" + ", ".join(show(v) for v in value) + "]"
            if len(text) <= SHOWN_LENGTH:
                return text
        return f"a list of {len(value)} item{'' if len(value) == 1 else 's'}"
    if isinstance(value, (datetime.date, datetime.time)):
        return "a date or time"
    if value is None:
        return "None"
    return f"a {type(value).__name__}"


def _plain_list(value) -> bool:
    # Lists of numbers, strings and such lists are written out; a list holding a table is not.
    return all(isinstance(v, (numbers.Real, str)) or (isinstance(v, (list, tuple)) and _plain_list(v))
               for v in value)


# --- the schema and its validator --------------------------------------------------------------

def _is_number(_checker, value) -> bool:
    # As the page's validator counts numbers: finite only, so that nan and inf fail every rule
    # that asks for a number (a NaN would pass every minimum and maximum otherwise). An integer
    # too large for a float64 is still a (finite) number; NumPy scalars count as numbers.
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        return False
    return isinstance(value, numbers.Integral) or math.isfinite(float(value))


def _is_integer(checker, value) -> bool:
    # A whole number written 2.0 is the number 2: a page cannot tell the two apart either.
    return _is_number(checker, value) and (isinstance(value, numbers.Integral) or float(value).is_integer())


_Validator = validators.extend(
    jsonschema.Draft202012Validator,
    type_checker=jsonschema.Draft202012Validator.TYPE_CHECKER.redefine_many(
        {"number": _is_number, "integer": _is_integer}))


@functools.lru_cache(maxsize=None)
def schema() -> dict:
    """The design schema as a dictionary (read once)."""
    with open(SCHEMA_PATH, encoding="utf-8") as f:
        return json.load(f)


def subschema(pointer: str) -> dict:
    """The subschema at a JSON pointer into the schema ("#/$defs/box/properties/face")."""
    node = schema()
    for part in pointer.lstrip("#").strip("/").split("/"):
        if part:
            node = node[part.replace("~1", "/").replace("~0", "~")]
    return node


@functools.lru_cache(maxsize=None)
def _validator(pointer: str, partial: bool) -> jsonschema.protocols.Validator:
    node = subschema(pointer)
    if partial:
        node = {k: v for k, v in node.items() if k != "required"}
    resolver = jsonschema.RefResolver.from_schema(schema())
    return _Validator(node, resolver=resolver)


def default(pointer: str) -> Any:
    """The `default` of a subschema (a key's value when the file leaves it out)."""
    node = subschema(pointer)
    while "default" not in node and "$ref" in node:
        node = subschema(node["$ref"])
    return node["default"]


def limit(pointer: str, keyword: str) -> float:
    """A limit of a subschema ("minimum", "maximum", ...), for checks on NumPy arrays."""
    node = subschema(pointer)
    while keyword not in node and "$ref" in node:
        node = subschema(node["$ref"])
    return node[keyword]


# --- errors as messages ------------------------------------------------------------------------

def _expected(node: dict) -> str:
    # A subschema that only refers to another ({"$ref": "#/$defs/step"}) speaks with its words.
    while "x-expected" not in node and "$ref" in node:
        node = subschema(node["$ref"])
    return node["x-expected"]


def _path_text(prefix: str, path: Iterable[Any]) -> str:
    text = prefix
    for part in path:
        if isinstance(part, int):
            text += f"[{part + 1}]"
        else:
            text += f".{part}" if text else str(part)
    return text


def _message_parts(error: jsonschema.ValidationError) -> tuple[list[Any], str, Any]:
    """(path, expected, got) of one validation error."""
    path = list(error.absolute_path)
    node = error.schema
    if error.validator == "required":
        name = next(n for n in error.validator_value if n not in error.instance)
        return path + [name], _expected(node["properties"][name]), MISSING
    if error.validator == "additionalProperties":
        known = list(node.get("properties", {}))
        name = next(n for n in error.instance if n not in known)
        return path + [name], "one of the keys " + ", ".join(known), MISSING
    return path, node["x-expected"], error.instance


def _order(instance: Any, path: list[Any]) -> list[int]:
    # Document order: a key by its place in its table (a missing key after the present ones),
    # an index by itself; a shorter path (the table) before the keys inside it.
    order = []
    node = instance
    for part in path:
        if isinstance(node, Mapping):
            keys = list(node)
            order.append(keys.index(part) if part in node else len(keys))
            node = node.get(part)
        elif isinstance(node, list) and isinstance(part, int):
            order.append(part)
            node = node[part] if part < len(node) else None
        else:
            order.append(0)
            node = None
    return order


def first_error(instance: Any, pointer: str = "#", *, partial: bool = False,
                prefix: str = "") -> DesignError | None:
    """The first fault of `instance` against the subschema at `pointer`, as a `DesignError`.

    partial  leave out the subschema's own `required` (the API checks the keys it was given)
    prefix   the key of `instance` itself ("--smooth", "Box"); paths inside it follow
    Of several faults, the first in the order of the document is reported.
    """
    errors = []
    for error in _validator(pointer, partial).iter_errors(instance):
        path, expected, got = _message_parts(error)
        errors.append((_order(instance, path), len(error.relative_schema_path), path, expected, got))
    if not errors:
        return None
    _, _, path, expected, got = min(errors, key=lambda e: (e[0], e[1]))
    return DesignError(_path_text(prefix, path), expected, got)


def check(instance: Any, pointer: str = "#", *, partial: bool = False, prefix: str = "") -> None:
    """Raises the first fault of `instance` against the subschema at `pointer` (see `first_error`)."""
    error = first_error(instance, pointer, partial=partial, prefix=prefix)
    if error is not None:
        raise error


def check_value(value: Any, pointer: str, key: str) -> None:
    """Checks one value (a flag's, an API argument's) by the rule of a key; `key` names it.

    The message names `key` alone, whatever element inside the value is at fault:
    "--at: expected a position from -1000 to 1000, got nan".
    """
    error = first_error(value, pointer)
    if error is not None:
        raise DesignError(key, error.expected, error.got)


def check_fields(owner: str, fields: Mapping[str, Any], pointer: str) -> None:
    """Checks an API object's fields by the rules of the table at `pointer`: "Box.face: ..."."""
    check(dict(fields), pointer, partial=True, prefix=owner)
