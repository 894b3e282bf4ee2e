"""What an installed package relies on: how it finds the library, what it says about it, and the
command's help and manual page. (The install stage, scripts/test-install.sh, installs for real.)"""

import os
import pathlib
import re
import subprocess

import pytest

import zelk
from zelk import binding
from zelk.commands import cli, manual
from conftest import ROOT

LAUNCHER = str(ROOT / "zelk")


def header_version() -> tuple[int, int, int]:
    text = (ROOT / "include" / "zelk" / "version.h").read_text()
    return tuple(int(re.search(rf"#define ZELK_VERSION_{part} (\d+)", text).group(1))
                 for part in ("MAJOR", "MINOR", "PATCH"))


def tool(*args, env=None, cwd="/"):
    return subprocess.run([LAUNCHER, *args], capture_output=True, text=True, cwd=cwd,
                          env=dict(os.environ, **(env or {})))


def test_the_library_reports_the_headers_version_and_the_package_its_soname():
    major, minor, patch = header_version()
    assert binding.library_version() == f"{major}.{minor}.{patch}"
    assert binding.SONAME == f"libzelk.so.{major}"


@pytest.mark.parametrize("explicit, tree, libdir, expected", [
    # ZELK_LIBRARY, when set, is the only place: a wrong one is an error, never a silent fallback.
    ("/opt/x/libzelk.so", True, "/usr/local/lib", [("/opt/x/libzelk.so", "ZELK_LIBRARY")]),
    # From a source tree: its build folders before anything installed.
    ("", True, "/usr/local/lib", [("PACKAGE/libzelk.so", "next to the package"),
                                  ("TREE/build/libzelk.so", "the source tree's build"),
                                  ("TREE/build-python/libzelk.so", "the source tree's build"),
                                  ("/usr/local/lib/libzelk.so.0", binding.PKG_CONFIG),
                                  ("libzelk.so.0", "its soname")]),
    # Installed, with no zelk.pc for pkg-config: the dynamic loader's search by the soname.
    ("", False, None, [("PACKAGE/libzelk.so", "next to the package"), ("libzelk.so.0", "its soname")]),
])
def test_where_the_library_is_looked_for(monkeypatch, explicit, tree, libdir, expected):
    monkeypatch.setenv("ZELK_LIBRARY", explicit)
    monkeypatch.setattr(binding, "_source_tree", lambda: ROOT if tree else None)
    monkeypatch.setattr(binding, "_pkg_config_libdir", lambda: None if libdir is None else pathlib.Path(libdir))
    package = str(pathlib.Path(binding.__file__).resolve().parent)
    got = [(str(found.path).replace(package, "PACKAGE").replace(str(ROOT), "TREE"), found.how)
           for found in binding.candidate_paths()]
    assert got == expected


def test_pkg_config_names_the_folder_of_the_zelk_pc_it_finds(tmp_path, monkeypatch):
    (tmp_path / "zelk.pc").write_text("prefix=/srv/zelk\nlibdir=${prefix}/lib64\n\nName: zelk\nDescription: x\n"
                                      "Version: 0.1.0\nLibs: -L${libdir} -lzelk\n")
    if not binding.shutil.which("pkg-config"):
        pytest.skip("no pkg-config on this machine (bash scripts/deps.sh install)")
    monkeypatch.setenv("PKG_CONFIG_PATH", str(tmp_path))
    assert binding._pkg_config_libdir() == pathlib.Path("/srv/zelk/lib64")
    monkeypatch.setenv("PKG_CONFIG_PATH", str(tmp_path / "none"))
    monkeypatch.setenv("PKG_CONFIG_LIBDIR", str(tmp_path / "none"))  # not the machine's own zelk.pc either
    assert binding._pkg_config_libdir() is None


def test_version_says_in_one_line_which_library_it_uses():
    run = tool("--version")
    assert run.returncode == 0, run.stderr
    path = binding.library_path()
    assert run.stdout == (f"zelk {zelk.__version__}; library {binding.library_version()}, {path} "
                          f"(found by {binding.library_found_by()}); kernel {binding.kernel_name()}\n")
    assert run.stderr == ""


@pytest.mark.parametrize("asked, said", [
    ("plain", "kernel plain (asked for by ZELK_KERNEL)"),      # every CPU runs the plain loop
    ("portable", "kernel portable (asked for by ZELK_KERNEL)"),
    ("no-such-kernel", "kernel {best} (ZELK_KERNEL=no-such-kernel could not be used)"),
])
def test_version_names_the_kernel_zelk_kernel_asked_for(monkeypatch, asked, said):
    monkeypatch.delenv("ZELK_KERNEL", raising=False)
    best = tool("--version").stdout.rsplit("; kernel ", 1)[1].strip()
    run = tool("--version", env={"ZELK_KERNEL": asked})
    assert run.returncode == 0, run.stderr
    assert run.stdout.endswith("; " + said.format(best=best) + "\n")


def test_version_without_a_library_says_so_with_status_1(tmp_path):
    missing = tmp_path / "libzelk.so"
    run = tool("--version", env={"ZELK_LIBRARY": str(missing)})
    assert (run.returncode, run.stdout) == (1, "")
    assert run.stderr == f"zelk {zelk.__version__}; library: ZELK_LIBRARY={missing} is not a file\n"


@pytest.mark.parametrize("command", list(cli.parser().commands))
def test_help_command_is_the_commands_own_help(command):
    helped, own = tool("help", command), tool(command, "--help")
    assert helped.returncode == own.returncode == 0
    assert helped.stdout == own.stdout and helped.stdout.startswith(f"usage: zelk {command} ")


def test_help_alone_lists_the_commands_and_an_unknown_one_is_a_usage_error():
    helped = tool("help")
    assert helped.returncode == 0 and helped.stdout == tool("--help").stdout
    assert all(f"    {command} " in helped.stdout for command in cli.parser().commands)
    wrong = tool("help", "plot")
    assert wrong.returncode == 2 and wrong.stdout == ""
    assert wrong.stderr.startswith("zelk help: argument COMMAND: invalid choice: 'plot'") and wrong.stderr.count("\n") == 1


@pytest.mark.parametrize("text, expected", [
    ("plain text", "plain text"),
    ("--max-memory", "\\-\\-max\\-memory"),        # a hyphen, not a typographic minus
    ("C:\\path", "C:\\epath"),                       # a backslash is roff's escape
    (".TH looks like a request", "\\&.TH looks like a request"),
    ("'quoted first", "\\&'quoted first"),
    ("two\n.lines", "two\n\\&.lines"),
])
def test_roff_escapes(text, expected):
    assert manual.roff(text) == expected


def test_manual_page_holds_every_command_and_option_of_the_parser():
    page = manual.page()
    parser = cli.parser()
    assert page.startswith(f'.TH ZELK 1 "" "zelk {zelk.__version__}"')
    for name, command in parser.commands.items():
        assert f".SS zelk {name}\n" in page
        for action in command._actions:
            for option in action.option_strings:
                assert manual.roff(option) in page, (name, option)
            if action.help:
                assert manual.roff(action.help.split("\n")[0]) in page, (name, action.dest)
    for status, _ in manual.EXIT_STATUSES:
        assert f".TP\n\\fB{status}\\fR\n" in page
    assert {str(s) for s in (cli.EXIT_BAD_INPUT, cli.EXIT_INTERNAL, cli.EXIT_INTERRUPTED)} <= \
        {status for status, _ in manual.EXIT_STATUSES}
