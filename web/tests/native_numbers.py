"""Reads JSON cases on standard input and prints, as JSON, what the native library's exports
give for them (the derived numbers: band and EQ frequencies, box records, speeds, lengths, line
samples), the binary results as base64. The page's tests compare the WebAssembly module's own.

Usage: /usr/bin/python3 web/tests/native_numbers.py < cases.json   (ZELK_LIBRARY names the library)
"""

import base64
import json
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "python"))

import numpy as np  # noqa: E402

from zelk import binding  # noqa: E402


def b64(array) -> str:
    return base64.b64encode(np.ascontiguousarray(array).tobytes()).decode("ascii")


def main() -> None:
    cases = json.load(sys.stdin)
    out = []
    for c in cases:
        kind = c["kind"]
        if kind == "bands":
            given = np.array(c["given"], dtype=np.float64)
            if c["bandKind"] == binding.BANDS_LIST:  # given band fastest, as the engine reads it
                given = given.reshape(c["perBand"], c["nBands"]).T
            freqs, centres = binding.band_frequencies(c["bandKind"], given, c["perBand"])
            out.append([b64(freqs.T), b64(centres)])  # band fastest
        elif kind == "eq":
            out.append(b64(binding.eq_frequencies(c["points"], c["low"], c["high"])))
        elif kind == "records":
            n = len(c["face"])
            records = np.zeros(n * binding.BOX_RECORD_SIZE, dtype=np.uint8)
            binding.box_records(c["tilt"], c["face"], c["splay"], c["arc"], c["delayMs"], c["gainDb"], c["on"],
                                records)
            out.append([b64(records), b64(binding.box_axes(c["tilt"], c["splay"]))])
        elif kind == "speed":
            speed = binding.speed_of_sound(c["unit"], c["temperatureC"])
            out.append([b64(np.array([speed])), b64(np.array([binding.temperature_of_speed(c["unit"], speed)]))])
        elif kind == "lengths":
            out.append(b64(binding.convert_length(c["values"], c["from"], c["to"])))
        elif kind == "line":
            s, xy = binding.line_samples(c["points"], c["step"], c["height"])
            out.append([b64(s), b64(xy)])
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()
