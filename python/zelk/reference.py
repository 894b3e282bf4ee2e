"""What 0 dB means: the reference of every level the package shows or writes.

The engine's levels are 20 log10 of a pressure magnitude in which a point source of weight 1
gives an amplitude of 1 at a distance of one foot (whatever the design's length unit), so a level
is "dB re one unit-weight point at 1 ft". Pictures, CSV headers and NPZ files take the reference
as a value, so that calibrated levels (another reference) need no change in them.
"""

from __future__ import annotations

import dataclasses
import json
import pathlib

#: What the tool and the page write and draw the same way (references, columns, colour scale):
#: schema/outputs.json, which the page bundles too (an installed package holds its own copy).
_PACKAGED_OUTPUTS = pathlib.Path(__file__).resolve().parent / "outputs.json"
OUTPUTS_PATH = (_PACKAGED_OUTPUTS if _PACKAGED_OUTPUTS.is_file()
                else pathlib.Path(__file__).resolve().parents[2] / "schema" / "outputs.json")
with open(OUTPUTS_PATH, encoding="utf-8") as _f:
    OUTPUTS = json.load(_f)
_COLUMNS = OUTPUTS["columns"]


@dataclasses.dataclass(frozen=True)
class LevelReference:
    """text: the unit with its reference, for labels ("dB re ..."); key: the same as a column or
    field name part (letters, digits and '_')."""

    text: str
    key: str

    def label(self, quantity: str = "level") -> str:
        """An axis or colour-bar label: 'level / dB re ...'."""
        return f"{quantity} / {self.text}"

    def column(self, band: str) -> str:
        """A CSV column of a band's levels: 'L_1kHz_dB_re_...' (band: its label as a file name part)."""
        return _COLUMNS["band"].format(band=band, reference=self.key)

    def sum_columns(self) -> list[str]:
        """The CSV columns of all bands together and A-weighted: 'L_sum_dB_re_...', 'LA_sum_dB_re_...'."""
        return [_COLUMNS["sum"].format(reference=self.key), _COLUMNS["a_sum"].format(reference=self.key)]


def position_columns(unit: str) -> list[str]:
    """The CSV columns of a receiver's position: 'x_m', 'y_m'."""
    return [_COLUMNS["x"].format(unit=unit), _COLUMNS["y"].format(unit=unit)]


def _reference(name: str) -> LevelReference:
    ref = OUTPUTS["level_references"][name]
    return LevelReference(ref["text"], ref["key"])


#: The engine's own levels: amplitude 1 at 1 ft from a point of weight 1.
RELATIVE = _reference("relative")
#: Calibrated levels: every box of every array carries its sensitivity.
SPL = _reference("spl")
