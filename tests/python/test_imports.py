"""The package as floors: its import graph, read from the sources with `ast` (every import at any
depth, relative or absolute), has no cycle; no module imports a private name (`_x`) of another or
reaches one through a module it imported; an import inside a function loads a heavy library
lazily and never stands in for a cycle; and every module imports only from its own floor or the
floors below it (docs/python.md, "The package's floors")."""

import ast
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

#: The package's floors, from the ground up; a module imports from its own floor or below. Within
#: a floor the graph's acyclicity orders the modules (acoustics before model, cluster before
#: cluster_maps).
FLOORS = (
    # The ground: errors and values shown, the version, and helpers that need nothing of the package.
    ("zelk.errors", "zelk.version", "zelk.reference", "zelk.progress", "zelk.output", "zelk.disk_levels"),
    ("zelk.binding",),
    ("zelk.rules",),
    # The model's pieces.
    ("zelk.bands", "zelk.acoustics", "zelk.receivers", "zelk.model"),
    # Work on a Dask cluster that the engine hands its maps to.
    ("zelk.cluster", "zelk.cluster_maps"),
    ("zelk.engine",),
    ("zelk.design",),
    # Analysis of a design: coverage, the optimiser, the optimiser on a cluster.
    ("zelk.coverage", "zelk.optimise", "zelk.cluster_optimise", "zelk.distributed"),
    ("zelk.plots",),
    # The faces: the command-line tool, its start, and the package's public names.
    ("zelk.commands", "zelk.commands.cli", "zelk.commands.options", "zelk.commands.map", "zelk.commands.eq",
     "zelk.commands.optimise", "zelk.commands.report", "zelk.commands.manual", "zelk.startup", "zelk.__main__",
     "zelk"),
)

#: Libraries slow enough to load that a module may import them, or a module of the package that
#: imports them, inside the function that needs them.
HEAVY = ("matplotlib", "dask", "distributed")
#: A module that may defer any import: the tool's start installs its signal handlers before the
#: tool's modules (and NumPy with them) load.
STARTS_FIRST = ("zelk.startup",)


def modules(folder: pathlib.Path, package: str) -> dict[str, pathlib.Path]:
    """Every module of the package under `folder`: dotted name -> file."""
    found = {}
    for path in sorted(folder.rglob("*.py")):
        parts = list(path.relative_to(folder).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join([package, *parts])] = path
    return found


class Import:
    """One import of a module of the package: where it stands and what it takes."""

    def __init__(self, source: str, target: str, name: str | None, line: int, deferred: bool):
        self.source, self.target, self.name, self.line, self.deferred = source, target, name, line, deferred

    def __repr__(self):
        return f"{self.source}:{self.line} -> {self.target}" + (f" ({self.name})" if self.name else "")


def imports(name: str, path: pathlib.Path, known: dict) -> tuple[list[Import], dict[str, str]]:
    """The imports of package modules in one module, and the local names bound to such modules."""
    tree = ast.parse(path.read_text(encoding="utf-8"), filename=str(path))
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found, bound = [], {}

    def visit(node, deferred):
        for child in ast.iter_child_nodes(node):
            inner = deferred or isinstance(child, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda))
            if isinstance(child, ast.Import):
                for alias in child.names:
                    if alias.name in known:
                        found.append(Import(name, alias.name, None, child.lineno, deferred))
                        bound[alias.asname or alias.name] = alias.name
            elif isinstance(child, ast.ImportFrom):
                if child.level:
                    base = package.split(".")
                    base = base[:len(base) - (child.level - 1)]
                    base = ".".join(base + ([child.module] if child.module else []))
                else:
                    base = child.module or ""
                if base not in known:
                    continue
                for alias in child.names:
                    sub = f"{base}.{alias.name}"
                    if sub in known:  # a module of the package: `from . import engine`
                        found.append(Import(name, sub, alias.name, child.lineno, deferred))
                        bound[alias.asname or alias.name] = sub
                    else:  # a name defined in the module `base`
                        found.append(Import(name, base, alias.name, child.lineno, deferred))
            visit(child, inner)

    visit(tree, False)
    reaches = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id in bound:
            target = bound[node.value.id]
            if _private(node.attr) and target != name:
                reaches.append((target, node.attr, node.lineno))
    return found, reaches


def _private(name: str) -> bool:
    return name.startswith("_") and not (name.startswith("__") and name.endswith("__"))


def heavy_modules(known: dict, edges: dict[str, list[Import]], top_level_libraries: dict[str, set]) -> set[str]:
    """The package's modules whose import loads a heavy library (itself or through the modules it
    imports at its top level)."""
    heavy = {m for m, libs in top_level_libraries.items() if libs & set(HEAVY)}
    grew = True
    while grew:
        grew = False
        for m in known:
            if m not in heavy and any(i.target in heavy for i in edges[m] if not i.deferred):
                heavy.add(m)
                grew = True
    return heavy


def top_level_libraries(path: pathlib.Path) -> set[str]:
    tree = ast.parse(path.read_text(encoding="utf-8"))
    libs = set()
    for node in tree.body:
        if isinstance(node, ast.Import):
            libs |= {a.name.split(".")[0] for a in node.names}
        elif isinstance(node, ast.ImportFrom) and not node.level and node.module:
            libs.add(node.module.split(".")[0])
    return libs


def cycle(edges: dict[str, list[Import]]) -> list[Import] | None:
    """One cycle of the graph as its imports (a -> b -> ... -> a), or None."""
    state: dict[str, int] = {}  # 1 on the path, 2 done
    path: list[Import] = []

    def walk(m):
        state[m] = 1
        for imp in edges[m]:
            if imp.target == m:
                continue
            if state.get(imp.target) == 1:
                start = next((k for k, p in enumerate(path) if p.source == imp.target), len(path))
                return path[start:] + [imp]
            if imp.target not in state:
                path.append(imp)
                found = walk(imp.target)
                if found:
                    return found
                path.pop()
        state[m] = 2
        return None

    for m in sorted(edges):
        if m not in state:
            found = walk(m)
            if found:
                return found
    return None


def faults(folder: pathlib.Path, package: str, floors=None) -> list[str]:
    """What is wrong with the package's imports, one line each (empty: nothing)."""
    known = modules(folder, package)
    edges, out = {}, []
    for name, path in known.items():
        found, reaches = imports(name, path, known)
        edges[name] = found
        for target, attr, line in reaches:
            out.append(f"{name}:{line} reaches the private {target}.{attr}")
        for imp in found:
            if imp.name is not None and _private(imp.name) and imp.target != name:
                where = imp.target.rpartition(".")[0] if imp.target.endswith(f".{imp.name}") else imp.target
                out.append(f"{name}:{imp.line} imports the private name {imp.name} of {where}")
    heavy = heavy_modules(known, edges, {m: top_level_libraries(p) for m, p in known.items()})
    for name in known:
        for imp in edges[name]:
            if imp.deferred and imp.target not in heavy and name not in STARTS_FIRST:
                out.append(f"{name}:{imp.line} imports {imp.target} inside a function, and it loads no heavy "
                           f"library ({', '.join(HEAVY)}): import it at the top")
    found = cycle(edges)
    if found:
        out.append("import cycle: " + " -> ".join([found[0].source] + [f"{i.target} (line {i.line})" for i in found]))
    if floors is not None:
        floor_of = {m: k for k, floor in enumerate(floors) for m in floor}
        for name in sorted(set(known) - set(floor_of)):
            out.append(f"{name} stands on no floor: place it in FLOORS")
        for name in known:
            for imp in edges[name]:
                if name in floor_of and imp.target in floor_of and floor_of[imp.target] > floor_of[name]:
                    out.append(f"{name}:{imp.line} imports {imp.target} from a floor above its own")
    return out


def test_the_package_has_floors_and_no_cycle():
    assert faults(ROOT / "python" / "zelk", "zelk", FLOORS) == []


def test_every_floor_names_a_module_of_the_package():
    known = modules(ROOT / "python" / "zelk", "zelk")
    assert [m for floor in FLOORS for m in floor if m not in known] == []


def write(folder: pathlib.Path, files: dict[str, str]) -> pathlib.Path:
    for name, text in files.items():
        path = folder / "pkg" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return folder / "pkg"


@pytest.mark.parametrize("files, fault", [
    # Two modules that need each other, held apart by an import inside a function.
    ({"__init__.py": "", "a.py": "from . import b\n",
      "b.py": "def f():\n    from .a import g\n    return g\n"},
     "import cycle: pkg.a -> pkg.b (line 1) -> pkg.a (line 2)"),
    # The same through a subpackage and an absolute import.
    ({"__init__.py": "", "a.py": "import pkg.sub.c\n", "sub/__init__.py": "", "sub/c.py": "from .. import a\n"},
     "import cycle: pkg.a -> pkg.sub.c (line 1) -> pkg.a (line 1)"),
    # A private name of another module, imported ...
    ({"__init__.py": "", "a.py": "def _flag(t):\n    return t\n", "b.py": "from .a import _flag\n"},
     "pkg.b:1 imports the private name _flag of pkg.a"),
    # ... or reached through the module.
    ({"__init__.py": "", "a.py": "def _call():\n    pass\n", "b.py": "from . import a\n\na._call()\n"},
     "pkg.b:3 reaches the private pkg.a._call"),
    # A private module of the package.
    ({"__init__.py": "", "_start.py": "", "b.py": "from . import _start\n"},
     "pkg.b:1 imports the private name _start of pkg"),
    # An import inside a function of a module that loads nothing heavy.
    ({"__init__.py": "", "a.py": "", "b.py": "def f():\n    from . import a\n"},
     "pkg.b:2 imports pkg.a inside a function, and it loads no heavy library (matplotlib, dask, distributed): "
     "import it at the top"),
])
def test_the_graph_finds_each_kind_of_fault(tmp_path, files, fault):
    assert fault in faults(write(tmp_path, files), "pkg")


def test_heavy_libraries_may_load_lazily_and_floors_are_kept(tmp_path):
    package = write(tmp_path, {"__init__.py": "", "pictures.py": "import matplotlib\n",
                               "ground.py": "from . import top\n", "top.py": "def draw():\n    from . import pictures\n"})
    # The deferred import of the module that loads matplotlib is allowed; the ground importing the top is not.
    assert faults(package, "pkg", (("pkg.ground",), ("pkg.pictures", "pkg.top", "pkg"))) == \
        ["pkg.ground:1 imports pkg.top from a floor above its own"]
    assert faults(package, "pkg", (("pkg.ground",), ("pkg.top",))) == \
        ["pkg stands on no floor: place it in FLOORS", "pkg.pictures stands on no floor: place it in FLOORS",
         "pkg.ground:1 imports pkg.top from a floor above its own"]
