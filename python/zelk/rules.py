"""The design format's rules: schema/design.schema.json, read once, applied to files, flags and the API.

The schema (JSON Schema, draft 2020-12) holds every limit; each constrained subschema carries an
`x-expected` annotation with the words of its message. A failing value becomes one line,

    array[1].box[3].face: expected a face length above 0, got -0.35

from the failing path (1-based indices), the subschema's `x-expected` and the value. The browser
page reads the same file with its own validator and forms the same line.

Rules across values (a span's order, unique names, bands of one length, names that the file
has, an array's point count) are custom keywords of the schema: x-ordered, x-unique,
x-same-length, x-distinct-labels, x-names-of, x-point-count, x-per-band and x-grid, each in an `allOf` entry
with its own `x-expected`
(docs/file-format.md). They are checked here by one pass over the schema, once every other rule
holds, so that a new rule of these kinds is one edit of the schema.
"""

from __future__ import annotations

import functools
import json
import math
import numbers
import pathlib
import re
from typing import Any, Iterable, Mapping

import jsonschema
import numpy as np
from jsonschema import validators

from . import binding
# The ground floor's errors and the showing of values, named here too: rules.DesignError.
from .errors import MISSING, SHOWN_LENGTH, DesignError, Shown, show, show_number  # noqa: F401

#: The schema file: at the top of the source tree (the page bundles the same file), copied into
#: the package when the package is built (python/setup.py).
_PACKAGED_SCHEMA = pathlib.Path(__file__).resolve().parent / "design.schema.json"
SCHEMA_PATH = (_PACKAGED_SCHEMA if _PACKAGED_SCHEMA.is_file()
               else pathlib.Path(__file__).resolve().parents[2] / "schema" / "design.schema.json")


def read_regular_file(path: str | pathlib.Path, limit: int) -> bytes:
    """At most limit + 1 bytes of a regular file. Anything else (a FIFO, a socket, a device, a
    directory) raises NotARegularFile before a byte is read: a FIFO would wait for a writer, a
    device may never end. The path is opened without waiting (O_NONBLOCK, so that a FIFO's open
    does not wait either) and what was opened is checked, not the path again."""
    import os
    import stat

    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | getattr(os, "O_CLOEXEC", 0))
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            kind = ("a directory" if stat.S_ISDIR(mode) else "a FIFO" if stat.S_ISFIFO(mode) else
                    "a socket" if stat.S_ISSOCK(mode) else "a device" if stat.S_ISCHR(mode) or stat.S_ISBLK(mode)
                    else "not a regular file")
            raise NotARegularFile(kind)
        os.set_blocking(fd, True)
        with os.fdopen(fd, "rb") as f:
            fd = -1
            return f.read(limit + 1)
    finally:
        if fd >= 0:
            os.close(fd)


class NotARegularFile(OSError):
    """A path that names a FIFO, a socket, a device or a directory: `kind` says which."""

    def __init__(self, kind: str):
        super().__init__(kind)
        self.kind = kind
        self.strerror = kind


# --- showing a value ------------------------------------------------------------------------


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
            key = part.replace("~1", "/").replace("~0", "~")
            node = node[int(key)] if isinstance(node, list) else node[key]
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


def default_name(pointer: str, i: int) -> str:
    """The name of table i (1-based) of the list at `pointer` when it gives none ("Line 3"): the
    default of the list's x-unique rule."""
    rule = next(entry["x-unique"] for entry in subschema(pointer).get("allOf", []) if "x-unique" in entry)
    return rule["default"].replace("{i}", str(i))


def limit(pointer: str, keyword: str) -> float:
    """A limit of a subschema ("minimum", "maximum", ...), for checks on NumPy arrays."""
    node = subschema(pointer)
    while keyword not in node and "$ref" in node:
        node = subschema(node["$ref"])
    return node[keyword]


def number_text_fault(text: str) -> str | None:
    """What is wrong with a number as a flag (or a field of the page) is typed, or None.

    The design format's one rule of number texts (the schema's number_text, which the page's
    fields obey too): TOML's decimal numbers, no hex, octal or binary, and no text whose value a
    double cannot hold (1e-400 would silently be 0, 1e400 infinite).
    """
    rule = subschema("#/$defs/number_text")
    t = text.strip()
    if not re.fullmatch(rule["pattern"].lstrip("^").rstrip("$"), t):
        return rule["x-expected"]
    if t.endswith(("inf", "nan")):
        return None
    value = float(t.replace("_", ""))
    mantissa = re.split("[eE]", t)[0]
    # A mantissa with a digit other than 0 never reads as 0, and a finite text never as infinite.
    if math.isinf(value) or (value == 0.0 and re.search("[1-9]", mantissa)):
        return rule["expected_range"]
    return None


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


# --- rules across values: the schema's custom keywords ------------------------------------------

def _node(node: dict) -> dict:
    # A subschema that refers to another: its own keywords and those of the one it refers to.
    while "$ref" in node:
        target = subschema(node["$ref"])
        node = {**target, **{k: v for k, v in node.items() if k != "$ref"}}
    return node


def _name_of(table: Mapping, i: int, rule: dict) -> Any:
    # The name of table i (1-based): its key, or the default pattern ("Array {i}").
    return table.get(rule["key"], rule["default"].replace("{i}", str(i)))


def _root_value(root: Mapping, pointer: str) -> Any:
    # The value at a JSON pointer into the design; the schema's default when the design leaves it out.
    node, value = schema(), root
    for part in pointer.strip("/").split("/"):
        node = _node(node).get("properties", {}).get(part, {})
        value = value.get(part, MISSING) if isinstance(value, Mapping) else MISSING
    return _node(node).get("default") if value is MISSING else value


def _words(node: dict, **values: Any) -> str:
    text = node["x-expected"]
    for name, value in values.items():
        text = text.replace("{" + name + "}", str(value))
    return text


def _ordered(rule, node, instance, path, root):
    if not instance[1] >= instance[0]:
        yield path, _words(node), list(instance)


def _unique(rule, node, instance, path, root):
    # Names label files, CSV columns and legends: two of one name could not be told apart.
    seen = set()
    for i, table in enumerate(instance, start=1):
        name = _name_of(table, i, rule)
        if name in seen:
            yield path + [i - 1, rule["key"]], _words(node), name
            return
        seen.add(name)


def _same_length(rule, node, instance, path, root):
    n = len(instance[0])
    for j, item in enumerate(instance):
        if len(item) != n:
            yield path + [j], _words(node, n=n), list(item)
            return


def band_labels(bands: Mapping) -> list[str]:
    """The labels of a [bands] table's bands ("1 kHz", "900 Hz–1.1 kHz"), as the maps name them:
    the engine's (ZELK_BAND_LABEL), so that the page names every band alike."""
    if bands["kind"] == "list":
        return [binding.band_label(float(b[0]), None if len(b) == 1 else float(b[-1]))
                for b in bands["frequencies"]]
    return [binding.band_label(float(c)) for c in bands["centres"]]


def _distinct_labels(rule, node, instance, path, root):
    # A band's label names its map file, its CSV columns and its [optimise] entry: 1000 and
    # 1000.4 Hz would both be "1 kHz", and could not be told apart.
    labels = band_labels({"kind": rule, "frequencies" if rule == "list" else "centres": instance})
    for j, label in enumerate(labels):
        if label in labels[:j]:
            yield path + [j], _words(node, label=show(label)), instance[j]
            return


def _names_of(rule, node, instance, path, root):
    if root is None:
        return  # a part of a design, checked alone: the names it refers to are elsewhere
    if "labels" in rule:
        names = band_labels(_root_value(root, rule["labels"]))
    else:
        names = [_name_of(t, i, rule) for i, t in enumerate(_root_value(root, rule["tables"]) or [], start=1)]
    for k, name in enumerate(instance):
        if name not in names:
            yield path + [k], _words(node, names=", ".join(show(n) for n in names)), name
            return


def point_count_fault(faces: list[float], speed: float, unit: str) -> tuple[str, Any] | None:
    """(expected, got) when faces (`unit`) at `speed` call for more source points than a register
    holds, by the engine's own count; None when they fit. The library would keep the first 4000
    points of the walk and leave the rest of the hang out. The length has two decimals (as "%.2f"
    and JavaScript's toFixed(2) write it)."""
    node = subschema("#/$defs/array/properties/box/allOf/0")
    most = node["x-point-count"]["max"]
    n = binding.point_count(speed, faces)
    if n <= most:
        return None
    length = most * binding.point_spacing(speed)
    return _words(node, max=most, length=f"{length:.2f}", unit=unit), Shown(f"{n} points")


def _point_count(rule, node, instance, path, root):
    if root is None:
        return  # a part of a design, checked alone: the speed of sound is the design's
    unit = root.get("unit", default("#/properties/unit"))
    speed = speed_of_sound(unit, speed=root.get("speed_of_sound"), temperature_c=root.get("temperature_c"))
    fault = point_count_fault([float(b[rule["field"]]) for b in instance], speed, unit)
    if fault is not None:
        yield (path, *fault)


def band_count(bands: Mapping) -> int:
    """The number of bands of a [bands] table."""
    return len(bands["frequencies"] if bands["kind"] == "list" else bands["centres"])


def per_band_fault(values: Any, n_bands: int) -> tuple[str, Any] | None:
    """(expected, got) when `values` is a list whose length is not `n_bands`; None for a single
    value or a list of one value per band. The words are the schema's (x-per-band)."""
    if not isinstance(values, (list, tuple, np.ndarray)):
        return None
    n = np.size(values) if isinstance(values, np.ndarray) else len(values)
    if n == n_bands:
        return None
    return _words(subschema("#/$defs/per_band"), n=n_bands), Shown(f"a list of {n}")


def _per_band(rule, node, instance, path, root):
    # A value per band belongs to a band: a list of another length would shift or drop bands.
    if root is None:
        return  # a part of a design, checked alone: the bands are the design's
    fault = per_band_fault(instance, band_count(_root_value(root, rule["bands"])))
    if fault is not None:
        yield (path, *fault)


def _grid(rule, node, instance, path, root):
    # A free variable's grid lo, lo + step, ... within [lo, hi]: at least two values (one would
    # be the variable held), at most max + 1, the steps counted as the engine counts them (the
    # small allowance keeps a range of a whole number of steps whole).
    if rule["range"] not in instance or rule["step"] not in instance:
        return
    lo, hi = instance[rule["range"]]
    step = instance[rule["step"]]
    steps = math.floor((hi - lo) / step + 1e-9)
    if not 1 <= steps <= rule["max"]:
        yield path + [rule["step"]], _words(node), step


#: The custom keywords: each yields (path, expected, got) of its faults on a value that every
#: other rule of the schema accepts.
KEYWORDS = {"x-ordered": _ordered, "x-unique": _unique, "x-same-length": _same_length,
            "x-distinct-labels": _distinct_labels, "x-names-of": _names_of, "x-point-count": _point_count,
            "x-per-band": _per_band, "x-grid": _grid}


def keyword_faults(node: dict, instance: Any, path: list[Any], root: Any):
    """Yields (path, expected, got) of every custom keyword's fault on `instance` under the
    subschema `node`, following the value through properties, prefixItems, items, allOf and $ref
    (where the keywords may stand). `root` is the whole design (for x-names-of and x-point-count),
    None for a part checked alone. `instance` must satisfy every other rule of `node`."""
    node = _node(node)
    for keyword, check_rule in KEYWORDS.items():
        if keyword in node:
            yield from check_rule(node[keyword], node, instance, path, root)
    for sub in node.get("allOf", []):
        yield from keyword_faults(sub, instance, path, root)
    if isinstance(instance, Mapping):
        for key, sub in node.get("properties", {}).items():
            if key in instance:
                yield from keyword_faults(sub, instance[key], path + [key], root)
    elif isinstance(instance, list):
        prefix = node.get("prefixItems", [])
        for i, item in enumerate(instance):
            sub = prefix[i] if i < len(prefix) else node.get("items")
            if isinstance(sub, dict):
                yield from keyword_faults(sub, item, path + [i], root)


def first_error(instance: Any, pointer: str = "#", *, partial: bool = False,
                prefix: str = "") -> DesignError | None:
    """The first fault of `instance` against the subschema at `pointer`, as a `DesignError`.

    partial  leave out the subschema's own `required` (the API checks the keys it was given)
    prefix   the key of `instance` itself ("--smooth", "Box"); paths inside it follow
    Of several faults, the first in the order of the document is reported; the custom keywords'
    rules across values (x-ordered, ...) only once every other rule holds. A design's own keys
    (its unit and speed, the arrays and bands its names refer to) are read from `instance`
    checked at "#", with the defaults for keys it leaves out; checked at another pointer (a part
    of a design, as the API checks it), the rules that need those keys (x-names-of,
    x-point-count) are left to the caller.
    """
    errors = []
    for error in _validator(pointer, partial).iter_errors(instance):
        path, expected, got = _message_parts(error)
        errors.append((_order(instance, path), len(error.relative_schema_path), path, expected, got))
    if not errors:
        root = instance if pointer in ("", "#") else None
        errors = [(_order(instance, path), 0, path, expected, got)
                  for path, expected, got in keyword_faults(subschema(pointer), instance, [], root)]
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


# --- the speed of sound, and tables of numbers checked as a whole -----------------------------

def speed_of_sound(unit: str = "m", *, speed: float | None = None, temperature_c: float | None = None) -> float:
    """The speed of sound in `unit` per second.

    Parameters
    ----------
    unit : {"m", "ft"}
        The length unit.
    speed : float, optional
        The speed itself, `unit` per second (290 ... 400 m/s, 951.4 ... 1312.4 ft/s).
    temperature_c : float, optional
        Air temperature, degrees Celsius (-60 ... 120): c = 331.3 * sqrt(1 + T / 273.15) m/s.
        With neither, 343 m/s.

    Returns
    -------
    float
        `unit` per second.
    """
    given = {"unit": unit}
    if speed is not None:
        given["speed_of_sound"] = speed
    if temperature_c is not None:
        given["temperature_c"] = temperature_c
    check(given, partial=True)
    if speed is not None:
        return float(speed)
    return binding.speed_of_sound(unit, temperature_c)


def check_table(table: np.ndarray, key: str, pointer: str, what: str) -> None:
    """Refuses a number outside the rule at `pointer` in a NumPy table, naming the first one."""
    lo, hi = limit(pointer, "minimum"), limit(pointer, "maximum")
    with np.errstate(invalid="ignore"):
        bad = ~np.isfinite(table) | (table < lo) | (table > hi)
    if bad.any():
        index = np.unravel_index(np.argmax(bad), table.shape)
        at = "".join(f"[{i + 1}]" for i in index)
        raise DesignError(f"{key}{at}", what, table[index].item())


def float_table(value, key: str, expected: str) -> np.ndarray:
    """value as a float64 array; rows of unequal length or values that are not numbers are
    refused with the key (NumPy's own message would not name it)."""
    try:
        return np.asarray(value, dtype=np.float64)
    except (TypeError, ValueError):
        raise DesignError(key, expected, Shown("rows of unequal length or values that are not numbers")) from None
