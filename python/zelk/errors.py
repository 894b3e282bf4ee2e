"""The package's ground floor: its errors and how a message shows a value. Standard library and
NumPy only: every other module of the package may use it.

A value that cannot be used raises `DesignError` (its message "KEY: expected X, got VALUE"); the
library that cannot be loaded or lacks an operation, `ZelkError`; a message the library raised
during a call is a `ZelkWarning`.
"""

from __future__ import annotations

import dataclasses
import datetime
import decimal
import json
import math
import numbers
import re
from typing import Any, Mapping

import numpy as np


class ZelkError(RuntimeError):
    """The library cannot be loaded or lacks an operation."""


class ZelkWarning(UserWarning):
    """A message the library raised during a call (a message box on Windows)."""

    def __init__(self, text: str, caption: str):
        super().__init__(f"{caption}: {text}")
        self.text = text
        self.caption = caption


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


_CONTROLS = re.compile("[\u007f-\u009f]")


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
        # JSON escapes the C0 controls; DEL and the C1 controls are escaped too, never printed raw.
        return _CONTROLS.sub(lambda m: f"\\u{ord(m[0]):04x}", json.dumps(cut, ensure_ascii=False))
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
