"""The package's build steps beyond setuptools' own (pyproject.toml holds the rest).

Building the package (pip install, or scripts/package.sh for the Debian package) also
 - copies the design file's rules, ../schema/design.schema.json, and what the tool and the page
   write and draw alike, ../schema/outputs.json, into the package: the files the tool, the
   package and the page all read;
 - writes the manual page zelk(1) from the command line's parser (zelk/commands/manual.py), and bash's
   completion for zelk (Debian's python3-argcomplete), installed under share/ of the prefix.
"""

import pathlib
import shutil
import sys

from setuptools import setup
from setuptools.command.build_py import build_py

HERE = pathlib.Path(__file__).resolve().parent
SCHEMAS = [HERE.parent / "schema" / name for name in ("design.schema.json", "outputs.json")]
#: Generated files, below this folder (relative paths: setuptools wants data files so).
GENERATED = pathlib.Path("build") / "generated"
MANUAL = GENERATED / "zelk.1"
COMPLETION = GENERATED / "zelk"


class BuildWithGenerated(build_py):
    """build_py, then the schema into the package and the manual page and completion beside it."""

    def run(self):
        super().run()
        for schema in SCHEMAS:
            if not schema.is_file():
                raise SystemExit(f"setup.py: {schema} is missing: build the package from the whole source tree")
            shutil.copyfile(schema, pathlib.Path(self.build_lib) / "zelk" / schema.name)
        sys.path.insert(0, str(HERE))  # this tree's package, not one installed elsewhere
        import argcomplete
        from zelk.commands import manual

        (HERE / GENERATED).mkdir(parents=True, exist_ok=True)
        (HERE / MANUAL).write_text(manual.page(), encoding="utf-8")
        (HERE / COMPLETION).write_text(argcomplete.shellcode(["zelk"], shell="bash"), encoding="utf-8")


setup(cmdclass={"build_py": BuildWithGenerated},
      data_files=[("share/man/man1", [str(MANUAL)]), ("share/bash-completion/completions", [str(COMPLETION)])])
