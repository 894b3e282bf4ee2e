"""Design files: defaults, and a wrong file names the key at fault."""

import pytest

import zelk
from zelk import design
from zelk.commands import cli

BASE = """
unit = "m"
speed_of_sound = 343.0

[[array]]
name = "Main"
x = 0.0
y = 8.0
tilt = 2.0

  [[array.box]]
  face = 0.35
  splay = 0.0

  [[array.box]]
  face = 0.35
  splay = 3.0

[venue.grid]
x = [1.0, 6.0]
y = [0.0, 4.0]
step = 1.0

[[venue.audience]]
name = "Floor"
points = [[1.0, 0.0], [6.0, 1.0]]
step = 0.5
height = 1.2

[bands]
kind = "octave"
centres = [500, 1000]
per_band = 2
"""


def edited(old, new):
    assert old in BASE, old
    return BASE.replace(old, new, 1)


BAD_FILES = [  # (what is wrong, file text, key named in the error)
    ("unknown unit", edited('unit = "m"', 'unit = "yd"'), "unit"),
    ("speed and temperature", edited("speed_of_sound = 343.0", "speed_of_sound = 343.0\ntemperature_c = 20"),
     "temperature_c"),
    ("negative speed", edited("speed_of_sound = 343.0", "speed_of_sound = -1.0"), "speed_of_sound"),
    ("speed as text", edited("speed_of_sound = 343.0", 'speed_of_sound = "fast"'), "speed_of_sound"),
    ("misspelt top key", 'units = "m"\n' + BASE, "units"),
    ("no array", BASE[:BASE.index("[[array]]")] + BASE[BASE.index("[venue.grid]"):], "array"),
    ("five arrays", BASE + "".join('\n[[array]]\n[[array.box]]\nface = 0.3\n' for _ in range(4)), "array"),
    ("array without boxes", BASE + "\n[[array]]\nname = 'Empty'\n", "array[2].box"),
    ("face missing", edited("  face = 0.35\n  splay = 3.0", "  splay = 3.0"), "array[1].box[2].face"),
    ("face zero", edited("  face = 0.35\n  splay = 3.0", "  face = 0.0\n  splay = 3.0"), "array[1].box[2].face"),
    ("splay as text", edited("splay = 3.0", 'splay = "3"'), "array[1].box[2].splay"),
    ("misspelt box key", edited("splay = 3.0", "spaly = 3.0"), "array[1].box[2].spaly"),
    ("arc of 180", edited("splay = 3.0", "splay = 3.0\n  arc = 180.0"), "array[1].box[2].arc"),
    ("on as number", edited("splay = 3.0", "splay = 3.0\n  on = 1"), "array[1].box[2].on"),
    ("tilt as boolean", edited("tilt = 2.0", "tilt = true"), "array[1].tilt"),
    ("too many points", edited("face = 0.35\n  splay = 3.0", "face = 20.0\n  splay = 3.0"), "array[1].box"),
    ("grid x reversed", edited("x = [1.0, 6.0]", "x = [6.0, 1.0]"), "venue.grid.x"),
    ("grid y one number", edited("y = [0.0, 4.0]", "y = 4.0"), "venue.grid.y"),
    ("grid without step", edited("step = 1.0\n", ""), "venue.grid.step"),
    ("grid step zero", edited("step = 1.0\n", "step = 0\n"), "venue.grid.step"),
    ("audience one point", edited("points = [[1.0, 0.0], [6.0, 1.0]]", "points = [[1.0, 0.0]]"),
     "venue.audience[1].points"),
    ("audience point of three", edited("[6.0, 1.0]]", "[6.0, 1.0, 2.0]]"), "venue.audience[1].points[2]"),
    ("audience height text", edited("height = 1.2", 'height = "tall"'), "venue.audience[1].height"),
    ("band kind", edited('kind = "octave"', 'kind = "decade"'), "bands.kind"),
    ("band centre zero", edited("centres = [500, 1000]", "centres = [500, 0]"), "bands.centres[2]"),
    ("per band fraction", edited("per_band = 2", "per_band = 2.5"), "bands.per_band"),
    ("list of uneven bands", edited('kind = "octave"\ncentres = [500, 1000]\nper_band = 2',
                                    'kind = "list"\nfrequencies = [[900, 1000], [2000]]'), "bands.frequencies[2]"),
    ("negative listed frequency", edited('kind = "octave"\ncentres = [500, 1000]\nper_band = 2',
                                         'kind = "list"\nfrequencies = [[900, -1000]]'), "bands.frequencies[1][2]"),
    ("eq points too many", BASE + "\n[eq]\npoints = 5000\n", "eq.points"),
    ("eq position of one", BASE + "\n[eq]\nposition = [3.0]\n", "eq.position"),
    ("toml syntax", BASE + "\nthis is not toml\n", f"line {BASE.count(chr(10)) + 2}"),
]


@pytest.mark.parametrize("text, key", [pytest.param(t, k, id=why) for why, t, k in BAD_FILES])
def test_wrong_file_names_the_key(tmp_path, capsys, text, key):
    path = tmp_path / "design.toml"
    path.write_text(text)
    with pytest.raises(design.DesignError) as err:
        design.load(path)
    assert err.value.key == key
    assert str(err.value).startswith(f"{key}: expected ")
    # The tool: exit status 2, the key on standard error, nothing written.
    out = tmp_path / "out"
    assert cli.main(["map", str(path), "-o", str(out), "-q"]) == 2
    assert cli.main(["eq", str(path), "-o", str(out), "-q"]) == 2
    assert f": {key}: expected " in capsys.readouterr().err
    assert not out.exists()


def test_map_without_venue_is_refused(tmp_path, capsys):
    text = BASE[:BASE.index("[venue.grid]")] + BASE[BASE.index("[bands]"):]
    path = tmp_path / "design.toml"
    path.write_text(text)
    assert cli.main(["map", str(path), "-o", str(tmp_path / "out"), "-q"]) == 2
    assert "venue: expected" in capsys.readouterr().err
    assert not (tmp_path / "out").exists()


def test_defaults(tmp_path):
    path = tmp_path / "design.toml"
    path.write_text('unit = "ft"\ntemperature_c = 20.0\n[[array]]\n[[array.box]]\nface = 1.0\n'
                    '[venue.grid]\nx = [0, 10]\ny = [-2, 4]\nstep = 0.5\n'
                    '[[venue.audience]]\npoints = [[0, 0], [10, 0]]\n')
    d = design.load(path)
    assert d.unit == "ft" and d.speed == pytest.approx(zelk.speed_of_sound("ft", temperature_c=20.0))
    array = d.arrays[0]
    assert (array.name, array.x, array.y, array.tilt) == ("Array 1", 0.0, 0.0, 0.0)
    box = array.boxes[0]
    assert (box.splay, box.arc, box.delay_ms, box.amplitude, box.on) == (0.0, 0.0, 0.0, 1.0, True)
    assert d.audience[0].step == 0.5 and d.audience[0].height == 0.0 and d.audience[0].name == "Line 1"
    assert d.bands.labels == ("125 Hz", "250 Hz", "500 Hz", "1 kHz", "2 kHz", "4 kHz", "8 kHz")
    assert d.bands.per_band == 5
    assert (d.eq.position, d.eq.smooth, d.eq.points) == ((5.0, 1.0), 3, 200)
