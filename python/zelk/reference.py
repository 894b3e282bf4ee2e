"""What 0 dB means: the reference of every level the package shows or writes.

The engine's levels are 20 log10 of a pressure magnitude in which a point source of weight 1
gives an amplitude of 1 at a distance of one foot (whatever the design's length unit), so a level
is "dB re one unit-weight point at 1 ft". Pictures, CSV headers and NPZ files take the reference
as a value, so that calibrated levels (another reference) need no change in them.
"""

from __future__ import annotations

import dataclasses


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
        """A CSV column of a band's levels: 'L_1kHz_dB_re_...'."""
        return f"L_{band}_{self.key}"


#: The engine's own levels: amplitude 1 at 1 ft from a point of weight 1.
RELATIVE = LevelReference("dB re one unit-weight point at 1 ft", "dB_re_unit_point_1ft")
