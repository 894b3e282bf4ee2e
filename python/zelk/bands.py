"""Frequency bands for the SPL map: each band is sampled by the same number of frequencies.

A band's level is the mean pressure magnitude over its frequencies, so a band sampled by several
frequencies smooths the interference pattern of a single tone.
"""

from __future__ import annotations

import dataclasses
from typing import Sequence

import numpy as np

from . import binding, rules
from .rules import DesignError, Shown

#: Nominal centres of the octave bands, Hz.
OCTAVE_CENTRES = (31.5, 63, 125, 250, 500, 1000, 2000, 4000, 8000, 16000)
#: Nominal centres of the third-octave bands, Hz.
THIRD_OCTAVE_CENTRES = (25, 31.5, 40, 50, 63, 80, 100, 125, 160, 200, 250, 315, 400, 500, 630, 800,
                        1000, 1250, 1600, 2000, 2500, 3150, 4000, 5000, 6300, 8000, 10000, 12500,
                        16000, 20000)


@dataclasses.dataclass(frozen=True)
class Bands:
    """Bands with their frequencies.

    Attributes
    ----------
    freqs : ndarray
        (B, F) frequencies in Hz, frequency k of band j at [j, k].
    labels : tuple of str
        B captions ("1 kHz").
    centres : ndarray
        (B,) a representative frequency of each band, Hz (the nominal centre, or the geometric
        mean of a listed band's positive frequencies).
    """

    freqs: np.ndarray
    labels: tuple[str, ...]
    centres: np.ndarray

    def __len__(self) -> int:
        return self.freqs.shape[0]

    @property
    def per_band(self) -> int:
        return self.freqs.shape[1]


def _fractional(centres: Sequence[float], per_band: int, kind: int, owner: str) -> Bands:
    listed = np.asarray(centres).reshape(-1).tolist() if isinstance(centres, np.ndarray) else list(centres)
    rules.check_fields(owner, {"kind": "octave", "centres": listed, "per_band": per_band}, "#/$defs/bands")
    c = np.asarray(listed, dtype=np.float64)
    # The midpoints of per_band equal slices of the band in log frequency, symmetric about the
    # centre (one frequency per band is the centre itself): the engine's, for every face.
    freqs, _ = binding.band_frequencies(kind, c, int(per_band))
    return Bands(freqs, tuple(rules.band_labels({"kind": "octave", "centres": c.tolist()})), c)


def octave_bands(centres: Sequence[float] = OCTAVE_CENTRES[2:9], per_band: int = 5) -> Bands:
    """Octave bands at their nominal centres, each sampled by `per_band` frequencies.

    Parameters
    ----------
    centres : sequence of float
        (B,) nominal centres, Hz (above 0, at most 50 kHz).
    per_band : int
        Frequencies in each band (a whole number of at least 1).

    Returns
    -------
    Bands
        `freqs` (B, per_band) Hz, `labels` and `centres` (B,).
    """
    return _fractional(centres, per_band, binding.BANDS_OCTAVE, "octave_bands")


def third_octave_bands(centres: Sequence[float] = THIRD_OCTAVE_CENTRES, per_band: int = 3) -> Bands:
    """Third-octave bands at their nominal centres, each sampled by `per_band` frequencies.

    Parameters and result as for `octave_bands`.
    """
    return _fractional(centres, per_band, binding.BANDS_THIRD_OCTAVE, "third_octave_bands")


def band_list(frequencies: Sequence[Sequence[float]]) -> Bands:
    """Bands given by their frequencies.

    Parameters
    ----------
    frequencies : sequence of sequences of float
        One list per band, all of the same length F, Hz (0 ... 50 kHz; 0 adds nothing but
        counts in the band's mean).

    Returns
    -------
    Bands
        `freqs` (B, F) Hz, `labels` and `centres` (B,), the geometric mean of each band's
        positive frequencies.
    """
    lists = [np.asarray(b).tolist() if isinstance(b, np.ndarray) else list(b) for b in frequencies]
    # The schema's x-same-length rule: the library's table is B x F.
    rules.check_fields("band_list", {"kind": "list", "frequencies": lists}, "#/$defs/bands")
    freqs, centres = binding.band_frequencies(binding.BANDS_LIST, np.array(lists, dtype=np.float64), len(lists[0]))
    labels = tuple(rules.band_labels({"kind": "list", "frequencies": lists}))
    return Bands(freqs, labels, centres)


def eq_frequencies(points: int = 200, low: float = 20.0, high: float = 20000.0) -> np.ndarray:
    """Frequencies log-spaced from `low` to `high`, both included: for EQ curves.

    Parameters
    ----------
    points : int
        Number of frequencies, 2 ... 2049 (the rule of the design file's eq.points).
    low, high : float
        Ends, Hz.

    Returns
    -------
    ndarray
        (points,) float64, Hz.
    """
    rules.check_value(points, "#/$defs/eq/properties/points", "eq_frequencies.points")
    return binding.eq_frequencies(points, low, high)


def band_table(bands) -> np.ndarray:
    """A (B, F) frequency table, each frequency checked."""
    if isinstance(bands, Bands):
        return bands.freqs
    table = rules.float_table(bands, "bands", "a Bands or a (B, F) array of frequencies")
    if table.ndim != 2 or 0 in table.shape:
        raise DesignError("bands", "a Bands or a (B, F) array of frequencies", Shown(f"shape {table.shape}"))
    rules.check_table(table, "bands", "#/$defs/frequency", rules.subschema("#/$defs/frequency")["x-expected"])
    return table


def frequency_list(freqs) -> np.ndarray:
    table = np.asarray(freqs, dtype=np.float64).reshape(-1)
    rules.check_table(table, "freqs", "#/$defs/frequency", rules.subschema("#/$defs/frequency")["x-expected"])
    return table
