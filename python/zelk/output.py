"""The files of one run of the tool: complete results or none.

A run writes every file into a temporary folder beside the output folder DIR and moves the files
into place only when all of them are complete, so that a failed, interrupted or killed run leaves
the previous results as they were. DIR holds a small manifest (`zelk-manifest.json`) that lists, per
command, the files the tool wrote there, the hash of the design they came from and the tool's
version: a run replaces the files of the previous run of the same command and never removes or
overwrites a file that no manifest lists.

Moving into place: when DIR does not exist, the temporary folder itself is renamed to DIR (one
atomic step). When it exists (it may hold the other command's results and the user's own files),
the files are renamed into it one by one (each rename is atomic, the temporary folder being on the
same file system) with SIGINT and SIGTERM held back, after the manifest has been rewritten to list
both the old and the new files: a run killed even then leaves only files that the next run knows
as its own.
"""

from __future__ import annotations

import contextlib
import csv
import dataclasses
import hashlib
import io
import json
import os
import pathlib
import re
import shutil
import signal
import tempfile
from typing import Callable, Iterable, Sequence

import numpy as np

from .version import __version__

MANIFEST = "zelk-manifest.json"
#: The manifest's own layout; a manifest of another format is read as listing nothing.
MANIFEST_FORMAT = 1
#: Longest part of a file name taken from a user's name, in characters (file systems allow 255 bytes).
NAME_CHARS = 80


class OutputError(Exception):
    """A result that cannot be written: the message starts with the file (as in DIR) at fault."""


def file_part(name: str) -> str:
    """A user's name as part of a file name: letters, digits, '-' and '_' kept, the rest '_'."""
    return "".join(c if c.isalnum() or c in "-_" else "_" for c in name)[:NAME_CHARS] or "_"


def unique_names(names: Iterable[str]) -> list[str]:
    """File names made unique in order: a name met before gets _2, _3, ... before its suffix."""
    seen: set[str] = set()
    result = []
    for name in names:
        stem, dot, suffix = name.rpartition(".")
        candidate, n = name, 1
        while candidate in seen:
            n += 1
            candidate = f"{stem}_{n}{dot}{suffix}"
        seen.add(candidate)
        result.append(candidate)
    return result


def design_hash(path: str | os.PathLike) -> str:
    """SHA-256 of the design file's bytes, hexadecimal."""
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def _plain(name: object) -> bool:
    # A manifest is a file anyone can edit: only plain names inside DIR are ever acted on.
    return isinstance(name, str) and name not in ("", ".", "..", MANIFEST) and "/" not in name and "\0" not in name


def read_manifest(folder: pathlib.Path) -> dict[str, dict]:
    """The runs recorded in DIR's manifest, by command; {} when there is none or it cannot be read."""
    try:
        data = json.loads((folder / MANIFEST).read_text(encoding="utf-8"))
    except (OSError, ValueError):
        return {}
    if not isinstance(data, dict) or data.get("format") != MANIFEST_FORMAT or not isinstance(data.get("runs"), dict):
        return {}
    runs = {}
    for command, run in data["runs"].items():
        if isinstance(run, dict) and isinstance(run.get("files"), list):
            runs[command] = dict(run, files=[f for f in run["files"] if _plain(f)])
    return runs


class OutputWarning(UserWarning):
    """Something about the results folder the user should know, that does not stop the run."""


def incomplete_note(folder: pathlib.Path, runs: dict[str, dict]) -> str | None:
    """What a commit cut short (a run killed while it moved its files into DIR) left, or None."""
    cut = [command for command, run in runs.items() if run.get("complete") is False]
    if not cut:
        return None
    return (f"{folder}: the last {' and '.join(cut)} run was stopped while it moved its files in: the files "
            f"{MANIFEST} lists for it are a mix of that run and the one before")


def _write_manifest(folder: pathlib.Path, runs: dict[str, dict]) -> None:
    # An incomplete commit is said first, before anything else a reader of the file meets.
    note = incomplete_note(folder, runs)
    head = {"incomplete": note} if note is not None else {}
    text = json.dumps({**head, "format": MANIFEST_FORMAT, "runs": runs}, indent=2, ensure_ascii=False) + "\n"
    fd, tmp = tempfile.mkstemp(dir=folder, prefix=f".{MANIFEST}.")
    try:
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(text)
        os.chmod(tmp, 0o666 & ~_umask())  # as an ordinary file, not mkstemp's 0600
        os.replace(tmp, folder / MANIFEST)
    except BaseException:
        with contextlib.suppress(OSError):
            os.unlink(tmp)
        raise


class Stopped(KeyboardInterrupt):
    """A run ended by a signal other than SIGINT (SIGTERM); `signum` is its number."""

    def __init__(self, signum: int):
        super().__init__(signum)
        self.signum = signum


#: The signals whose handler ran during this run. A handler's exception can be lost on its way
#: out (a library that catches every exception in a lock's release or a class's creation, or
#: wraps it in another), so the run also looks here before it commits and as it ends.
_received: list[int] = []
#: The signals a handler sent again because their exception could not come out where they struck.
_resent: set[int] = set()


def _signalled(signum: int, frame, stop: BaseException) -> None:
    """What the run's handlers do: remember the signal and raise `stop`, unless signals are
    deferred (`signals_deferred`), or the code it strikes cannot pass an exception on (a garbage
    collector's callback, a `__del__`: Python prints it as "Exception ignored" and goes on): the
    signal is then sent again once this thread is out of that code."""
    if signum in _resent:
        _resent.discard(signum)
    else:
        _received.append(signum)
    if _waits(signum):
        return
    if _swallowing(frame):
        _send_again_when_out(signum)
        return
    raise stop


def _swallowing(frame) -> bool:
    """Whether `frame` runs inside a garbage collector's callback or a `__del__` method, whose
    exception Python reports and drops."""
    import gc

    callbacks = {getattr(getattr(cb, "__func__", cb), "__code__", None) for cb in gc.callbacks}
    while frame is not None:
        if frame.f_code in callbacks or frame.f_code.co_name == "__del__":
            return True
        frame = frame.f_back
    return False


def _send_again_when_out(signum: int) -> None:
    # From another thread: sent from this one, the signal's handler would run again at once,
    # still inside the code that swallows its exception. That code is short (microseconds).
    import sys
    import threading
    import time

    here = threading.get_ident()

    def watch():
        while True:
            frame = sys._current_frames().get(here)
            if frame is None:
                return  # the thread has ended
            if not _swallowing(frame):
                break
            time.sleep(0.001)  # s
        _resent.add(signum)
        os.kill(os.getpid(), signum)

    threading.Thread(target=watch, name="zelk: a signal sent again", daemon=True).start()


def interrupt(signum, frame):
    """SIGINT's handler during a run: Ctrl-C raises KeyboardInterrupt, and is remembered."""
    _signalled(signum, frame, KeyboardInterrupt())


#: The deferrals in force, outermost first: [patience in s (None: without limit), the number of
#: signals received before it began, its timer or None].
_deferrals: list[list] = []


def _waits(signum: int) -> bool:
    """Whether a signal just received waits for the deferrals in force to end."""
    if not _deferrals:
        return False
    if any(patience is None for patience, _, _ in _deferrals):
        return True
    deferral = _deferrals[0]
    patience, before, timer = deferral
    if len(_received) - before >= 2:
        return False  # a second signal, or the first one's patience is over: it acts now
    if timer is None:
        import threading

        # The signal again when the patience is over (from this thread it would act at once).
        deferral[2] = timer = threading.Timer(patience, os.kill, (os.getpid(), signum))
        timer.daemon = True
        timer.start()
    return True


@contextlib.contextmanager
def signals_deferred(patience_s: float | None = None):
    """Within the block SIGINT and SIGTERM are only remembered; the run's first signal is raised
    as the outermost block ends (not when it ends by an exception, which goes on as it is). For
    steps that a signal's exception would leave half done and that no one could finish: forking
    the file writers (a signal raised in a fork's own handlers is lost and leaves logging's lock
    taken), starting or closing a local cluster (Dask's exit handler cannot close a half-started
    one, and prints its tracebacks).

    patience_s: for a step that might never end (a cluster whose workers do not start), a signal
    waits at most that long, and a second signal not at all: then it acts where it is."""
    _deferrals.append([patience_s, len(_received), None])
    try:
        yield
    finally:
        timer = _deferrals.pop()[2]
        if timer is not None:
            timer.cancel()
    lost = signal_received() if not _deferrals else None
    if lost is not None:
        raise lost


def signal_received() -> BaseException | None:
    """The exception of the first signal that reached this run (KeyboardInterrupt for SIGINT,
    `Stopped` for SIGTERM), or None."""
    if not _received:
        return None
    return KeyboardInterrupt() if _received[0] == signal.SIGINT else Stopped(_received[0])


@contextlib.contextmanager
def stopped_by_sigterm():
    """Within the block SIGTERM raises `Stopped`, so that a terminated run cleans up as Ctrl-C
    does (outside the main thread, where no handler can be set, nothing changes)."""
    def stop(signum, frame):
        _signalled(signum, frame, Stopped(signum))
    try:
        old = signal.signal(signal.SIGTERM, stop)
    except ValueError:  # not the main thread
        yield
        return
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, old)


def _umask() -> int:
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


_HELD = {signal.SIGINT, signal.SIGTERM}


@contextlib.contextmanager
def _signals_held():
    """SIGINT and SIGTERM wait until the block ends (then they act as usual)."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, _HELD)
    try:
        yield
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


#: The folders this process's run has committed its results to: a signal after that point (held
#: during the commit, or while the tool reports) interrupts a run whose results are complete.
_committed: list[pathlib.Path] = []


def committed() -> list[pathlib.Path]:
    """The folders whose new results this run has moved into place (see `forget_commits`)."""
    return list(_committed)


def forget_commits() -> None:
    """A new run begins: nothing committed yet, no signal received."""
    _committed.clear()
    forget_signals()


def forget_signals() -> None:
    """A run is over: the signals it received stop nothing after it (a cluster closed, or files
    written, by the package's own functions in the same process)."""
    _received.clear()
    _resent.clear()


_TEMP = re.compile(r"\.(?P<dir>.+)\.zelk-(?P<pid>\d+)-[^/]+\Z")


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


@dataclasses.dataclass
class RunOutput:
    """The output of one run of `command` into `folder`; use as a context manager.

        with RunOutput("out", "map", "hall.toml", planned) as out:
            out.write_all([("grid.csv", csv_writer(header, columns)), ...])   # writer(path) makes the file
            out.commit()

    `planned` are the names the run will write; a name that exists in DIR and that no manifest
    lists refuses the run before anything is computed. Leaving the block without commit() (an
    error, Ctrl-C) removes the temporary folder and leaves DIR as it was.
    """

    folder: pathlib.Path
    command: str
    design: str
    planned: Sequence[str]
    temp: pathlib.Path | None = None
    written: list[str] = dataclasses.field(default_factory=list)
    _made: list[pathlib.Path] = dataclasses.field(default_factory=list)

    def __post_init__(self):
        self.folder = pathlib.Path(self.folder)
        self.design_sha256 = design_hash(self.design)

    # -- the temporary folder ------------------------------------------------------------------

    def __enter__(self) -> "RunOutput":
        folder = self.folder
        if folder.exists() and not folder.is_dir():
            raise OutputError(f"{folder}: expected a folder for the results, got a file")
        self._check_in_the_way(self.planned)
        self._say_if_incomplete()
        parent = folder.absolute().parent
        missing = []
        for p in (parent, *parent.parents):
            if p.exists():
                if not p.is_dir():
                    raise OutputError(f"{folder}: expected a folder for the results, but {p} is a file")
                break
            missing.append(p)
        try:
            parent.mkdir(parents=True, exist_ok=True)
            self._made = list(missing)
            self._remove_stale_temps(parent)
            self.temp = pathlib.Path(tempfile.mkdtemp(dir=parent, prefix=f".{folder.absolute().name}.zelk-{os.getpid()}-"))
            os.chmod(self.temp, 0o777 & ~_umask())  # mkdtemp's 0700 would become DIR's mode
        except OSError as err:
            raise OutputError(f"{folder}: cannot make the results folder: {err.strerror or err}") from None
        return self

    def __exit__(self, *exc) -> None:
        if self.temp is not None and self.temp.exists():
            shutil.rmtree(self.temp, ignore_errors=True)
        if exc[0] is not None:
            # Parents made for a run that failed are empty: take them back, deepest first.
            for p in self._made:
                with contextlib.suppress(OSError):
                    p.rmdir()

    def _remove_stale_temps(self, parent: pathlib.Path) -> None:
        # A run killed with SIGKILL leaves its temporary folder; its process is gone.
        for entry in parent.iterdir():
            m = _TEMP.match(entry.name)
            if m and m["dir"] == self.folder.absolute().name and entry.is_dir() and not _pid_alive(int(m["pid"])):
                shutil.rmtree(entry, ignore_errors=True)

    def _say_if_incomplete(self) -> None:
        note = incomplete_note(self.folder, read_manifest(self.folder)) if self.folder.is_dir() else None
        if note is not None:
            import warnings
            warnings.warn(OutputWarning(f"{note}; this run replaces them"), stacklevel=3)

    def _ours(self) -> set[str]:
        return {f for run in read_manifest(self.folder).values() for f in run["files"]}

    def _check_in_the_way(self, names: Iterable[str]) -> None:
        if not self.folder.is_dir():
            return
        ours = self._ours()
        for name in names:
            target = self.folder / name
            if (target.exists() or target.is_symlink()) and name not in ours:
                raise OutputError(f"{target}: expected no file of this name that the tool did not write "
                                  f"({MANIFEST} does not list it); move it or choose another folder")

    # -- writing -------------------------------------------------------------------------------

    def write(self, name: str, writer: Callable[[pathlib.Path], object]) -> None:
        """Writes the result `name` with writer(path_in_the_temporary_folder).

        Any failure to write (a full disk, a file-size limit, ...) becomes an `OutputError` that
        names the file as it would be in DIR.
        """
        assert self.temp is not None and _plain(name), name
        try:
            writer(self.temp / name)
        except OSError as err:
            raise OutputError(f"{self.folder / name}: {err.strerror or err}") from None
        self.written.append(name)

    def write_all(self, files: Sequence[tuple[str, Callable[[pathlib.Path], object]]], bar=None,
                  processes: int | None = None) -> None:
        """Writes every (name, writer) of `files`, in worker processes when there are several.

        Each worker is a fork of this process (so the writers and the arrays they use need no
        copying); it ignores SIGINT, which the tool handles here by stopping the workers, and
        dies with this process. When writes fail, the first failing file in the order of
        `files` is reported, as `write` does. processes: at most that many workers (None:
        PROCESSES, else one per hardware thread); 1 writes in this process.
        """
        lost = signal_received()
        if lost is not None:
            raise lost  # no workers forked after a signal whose exception was lost (a lock it left held)
        most = PROCESSES or os.cpu_count() or 1
        processes = min(processes or most, most, len(files))
        global _FILES
        pool = None
        if processes > 1:
            import multiprocessing
            _FILES = (self.temp, list(files))
            try:
                with signals_deferred():
                    pool = multiprocessing.get_context("fork").Pool(processes, initializer=_worker_start)
            except OSError:  # no process to be had (a process limit): this process writes them all
                _FILES = None
            except BaseException:  # a signal while they were forked: raised once they all were
                if pool is not None:
                    pool.terminate()
                    pool.join()
                _FILES = None
                raise
        if pool is None:
            for name, writer in files:
                self.write(name, writer)
                if bar is not None:
                    bar.update()
            return
        failed = {}
        try:
            for index, error in pool.imap_unordered(_write_one, range(len(files))):
                if error is not None:
                    failed[index] = error
                if bar is not None:
                    bar.update()
        finally:
            pool.terminate()
            pool.join()
            _FILES = None
        if failed:
            index = min(failed)
            raise OutputError(f"{self.folder / files[index][0]}: {failed[index]}")
        self.written.extend(name for name, _ in files)


    # -- moving into place ---------------------------------------------------------------------

    def record(self) -> dict:
        """This run's manifest entry."""
        return {"tool": f"zelk {__version__}", "design": str(self.design), "design_sha256": self.design_sha256,
                "files": list(self.written)}

    def commit(self) -> None:
        """Moves every written file into DIR and records them in the manifest."""
        assert self.temp is not None
        folder, temp = self.folder, self.temp
        lost = signal_received()
        if lost is not None:
            raise lost  # a signal whose exception did not come out of where it struck: nothing moves
        try:
            with _signals_held():
                if _HELD & signal.sigpending():
                    return  # a signal came before the commit: it acts once released, nothing moved
                if not folder.exists():
                    _write_manifest(temp, {self.command: self.record()})
                    try:
                        os.rename(temp, folder)
                        self.temp = None
                        self._made = []
                        _committed.append(folder)
                        return
                    except OSError:
                        if not folder.is_dir():
                            raise
                        os.unlink(temp / MANIFEST)  # DIR appeared meanwhile: file by file below
                self._check_in_the_way(self.written)
                runs = read_manifest(folder)
                old = runs.get(self.command, {"files": []})["files"]
                for other in runs.values():  # a name moves to this command's entry
                    other["files"] = [f for f in other["files"] if f not in self.written]
                # First list old and new together, so that a run killed while moving leaves
                # nothing the next run does not know as its own.
                runs[self.command] = dict(self.record(), files=list(dict.fromkeys([*self.written, *old])),
                                          complete=False)
                _write_manifest(folder, runs)
                for name in self.written:
                    os.replace(temp / name, folder / name)
                for name in old:
                    if name not in self.written:
                        target = folder / name
                        if target.is_symlink() or target.is_file():
                            target.unlink()
                runs[self.command] = self.record()
                _write_manifest(folder, runs)
                self._made = []
                _committed.append(folder)
        except OSError as err:
            where = pathlib.Path(err.filename) if err.filename else folder
            if temp in where.parents:
                where = folder / where.name
            if where.parent == folder and where.name.startswith(f".{MANIFEST}."):
                where = folder  # the manifest's temporary file: DIR itself refused it
            raise OutputError(f"{where}: {err.strerror or err}") from None


def figure_writer(make: Callable, *args, **kwargs) -> Callable[[pathlib.Path], None]:
    """A writer that makes the figure make(*args, **kwargs) and saves it as PNG."""
    return lambda path: make(*args, **kwargs).savefig(path, format="png")


def csv_writer(header: Sequence[str], columns: Sequence[np.ndarray | Sequence]) -> Callable[[pathlib.Path], None]:
    """A writer of a CSV file of columns (see csv_text), written as it is made, CSV_ROWS rows at a
    time: the text of a large table (an audience line of a million samples) is never held whole."""
    def write(path: pathlib.Path) -> None:
        with open(path, "w", encoding="utf-8", newline="") as f:
            _write_csv(f, header, columns)
    return write


def npz_writer(arrays: dict[str, np.ndarray]) -> Callable[[pathlib.Path], None]:
    """A writer of an uncompressed NumPy .npz file (as np.savez writes it), each array written
    into the file as it goes: the file is never held whole in memory."""
    def write(path: pathlib.Path) -> None:
        import zipfile

        with open(path, "wb") as f:
            sink = _FirstFault(f)
            # np.savez's own layout: one NAME.npy member per array, stored, zip64 where needed.
            archive = zipfile.ZipFile(sink, "w", zipfile.ZIP_STORED, allowZip64=True)
            try:
                for name, value in arrays.items():
                    with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                        np.lib.format.write_array(member, np.asanyarray(value), allow_pickle=False)
            finally:
                archive.close()  # after a fault: into the sink, which takes it silently
            sink.raise_fault()
    return write


class _FirstFault:
    """A file for a zip writer that keeps the first write fault (a full disk) and, from then on,
    takes every write and seek without a word: the writer's closing (its directory, the member's
    header) then ends quietly, never again on standard error when it is collected, and the
    fault is raised once, by raise_fault."""

    def __init__(self, f):
        self._f, self._fault, self._at = f, None, 0

    def write(self, data) -> int:
        if self._fault is None:
            try:
                self._f.write(data)
            except OSError as err:
                self._fault = err
        self._at += len(data)
        return len(data)

    def tell(self) -> int:
        return self._at

    def seek(self, offset: int, whence: int = 0) -> int:
        if self._fault is None:
            try:
                self._at = self._f.seek(offset, whence)
            except OSError as err:
                self._fault = err
        elif whence == 0:  # the zip writer seeks to offsets it knows: followed in the count only
            self._at = offset
        return self._at

    def flush(self) -> None:
        if self._fault is None:
            try:
                self._f.flush()
            except OSError as err:
                self._fault = err

    def raise_fault(self) -> None:
        if self._fault is not None:
            raise self._fault


#: Worker processes of write_all (None: one per hardware thread).
PROCESSES: int | None = None
#: What the workers of write_all write: (temporary folder, [(name, writer), ...]), set before the fork.
_FILES = None


def _worker_start() -> None:
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_DFL)  # the tool stops its workers with SIGTERM
    with contextlib.suppress(Exception):  # Linux: the worker ends with the tool, even when it is killed
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def _write_one(index: int) -> tuple[int, str | None]:
    temp, files = _FILES
    name, writer = files[index]
    try:
        writer(temp / name)
    except OSError as err:
        return index, str(err.strerror or err)
    return index, None


#: Rows of a CSV table made into text at a time (their cells as Python strings take some 70 bytes each).
CSV_ROWS = 8192


def csv_text(header: Sequence[str], columns: Sequence[np.ndarray | Sequence]) -> str:
    """The CSV text of equally long columns under a header line: floats exactly as repr gives
    them (read back, they equal the engine's numbers), NaN as an empty cell, others as text."""
    buf = io.StringIO()
    _write_csv(buf, header, columns)
    return buf.getvalue()


def _write_csv(f, header: Sequence[str], columns: Sequence[np.ndarray | Sequence]) -> None:
    writer = csv.writer(f, lineterminator="\n")
    writer.writerow(header)
    n = len(columns[0]) if len(columns) else 0
    for start in range(0, n, CSV_ROWS):
        cells = []
        for column in columns:
            part = column[start:start + CSV_ROWS]
            values = part.tolist() if isinstance(part, np.ndarray) else list(part)
            # repr of a Python float is the shortest text that reads back as the same double
            cells.append(["" if isinstance(v, float) and v != v else repr(v) if isinstance(v, float) else str(v)
                          for v in values])
        writer.writerows(zip(*cells))
