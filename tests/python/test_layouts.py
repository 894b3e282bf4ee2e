"""The package's copies of the engine's C records against the engine itself: every field of each
ctypes class (and of the box record's dtype) at the offset ZELK_RECORD_LAYOUT of the native
library reports, and each record of the size it reports. A copy that drifts from
include/zelk/exports.h would hand the library misplaced values without a word."""

import ctypes

import numpy as np
import pytest

from zelk import binding, optimise
from zelk.model import BOX_RECORD

#: The engine's records and the package's ctypes copies of them.
STRUCTURES = {
    "ZelkModel": binding.ModelRecord,
    "ZelkRegisterModel": binding.RegisterModel,
    "ZelkOptimiseRecord": optimise.OptimiseRecord,
    "ZelkPlacement": binding.Placement,
    "ZelkMap3d": binding.Map3dRecord,
}
#: The box record's dtype names its fields after the host's own names; the engine's names.
BOX_FIELDS = {"faceLength": "faceLength", "arcAngle": "arcAngle", "angleTerm1": "angleTerm1",
              "angleTerm2": "angleTerm2", "boxDelay": "delay", "boxWeight": "weight", "boxActive": "active"}


def mismatches(record: str, fields: list[tuple[str, int]], size: int) -> list[str]:
    """Where a copy (each field's C name and offset, and the size) differs from the engine's layout."""
    out = []
    engine_size = binding.record_layout(record)
    if engine_size < 0:
        return [f"{record}: the engine knows no such record"]
    if size != engine_size:
        out.append(f"{record}: {size} bytes here, {engine_size} in the engine")
    for name, offset in fields:
        at = binding.record_layout(record, name)
        if at < 0:
            out.append(f"{record}.{name}: no such field in the engine")
        elif at != offset:
            out.append(f"{record}.{name}: at byte {offset} here, {at} in the engine")
    return out


def structure_layout(cls) -> list[tuple[str, int]]:
    return [(name, getattr(cls, name).offset) for name, *_ in cls._fields_]


@pytest.mark.parametrize("record", sorted(STRUCTURES))
def test_every_ctypes_record_is_laid_out_as_the_engines(record):
    cls = STRUCTURES[record]
    assert mismatches(record, structure_layout(cls), ctypes.sizeof(cls)) == []


def test_the_box_records_offsets_are_the_engines():
    fields = [(BOX_FIELDS[name], BOX_RECORD.fields[name][1]) for name in BOX_RECORD.names]
    assert mismatches("ZelkBoxRecord", fields, BOX_RECORD.itemsize) == []
    assert BOX_RECORD.itemsize == binding.BOX_RECORD_SIZE


class _ShiftedPlacement(ctypes.Structure):
    # ZelkPlacement with its horizontal pattern and the polar's angle count swapped.
    _fields_ = [("z", ctypes.c_double), ("azimuthDeg", ctypes.c_double), ("pivotX", ctypes.c_double),
                ("nPolarAngles", ctypes.c_int32), ("horizontal", ctypes.c_int32),
                ("polarAngleDeg", ctypes.c_void_p), ("polarDb", ctypes.c_void_p)]


class _ShortModel(ctypes.Structure):
    # ZelkModel without its solid lines, and a field the engine never had.
    _fields_ = [(n, t) for n, t in binding.ModelRecord._fields_ if n not in ("nSolidLines", "solidPoints", "solidXY")]
    _fields_ += [("nSolid", ctypes.c_int32)]


def test_a_wrong_copy_is_named_field_by_field():
    assert mismatches("ZelkPlacement", structure_layout(_ShiftedPlacement), ctypes.sizeof(_ShiftedPlacement)) == [
        f"ZelkPlacement.nPolarAngles: at byte 24 here, {binding.record_layout('ZelkPlacement', 'nPolarAngles')} "
        "in the engine",
        f"ZelkPlacement.horizontal: at byte 28 here, {binding.record_layout('ZelkPlacement', 'horizontal')} "
        "in the engine"]
    short = mismatches("ZelkModel", structure_layout(_ShortModel), ctypes.sizeof(_ShortModel))
    assert short[0].startswith(f"ZelkModel: {ctypes.sizeof(_ShortModel)} bytes here, ")
    assert short[1:] == ["ZelkModel.nSolid: no such field in the engine"]
    wrong_box = np.dtype({"names": ["faceLength", "boxActive"], "formats": ["<f8", "u1"], "offsets": [0, 64],
                          "itemsize": binding.BOX_RECORD_SIZE})
    fields = [(BOX_FIELDS[name], wrong_box.fields[name][1]) for name in wrong_box.names]
    assert mismatches("ZelkBoxRecord", fields, wrong_box.itemsize) == \
        [f"ZelkBoxRecord.active: at byte 64 here, {binding.record_layout('ZelkBoxRecord', 'active')} in the engine"]


def test_the_engine_answers_minus_one_for_what_it_does_not_know():
    assert binding.record_layout("ZelkNoSuchRecord") == -1
    assert binding.record_layout("ZelkModel", "noSuchField") == -1
    assert binding.record_layout("ZelkModel", "") == binding.record_layout("ZelkModel") > 0
