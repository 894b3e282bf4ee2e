import pathlib
import signal
import sys
import warnings

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]

# A test run started in the background by a non-interactive shell inherits SIGINT ignored, and so
# would every tool process it starts (an ignored signal stays ignored across exec): the tests that
# interrupt the tool need Ctrl-C delivered to it as a terminal delivers it.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
sys.path.insert(0, str(ROOT / "python"))

import zelk  # noqa: E402
from zelk import binding, output  # noqa: E402

#: The speed of sound at which the library's unit is exactly one foot.
FEET = binding.FEET_SPEED


@pytest.fixture(autouse=True)
def library_state():
    """Every test starts with empty registers, the package's message handler and all threads."""
    binding.set_message_handler(binding.ZELK_WARNINGS)
    binding.sparray_init()
    binding.set_threads(0)
    yield
    binding.set_message_handler(binding.ZELK_WARNINGS)


@pytest.fixture
def no_warnings():
    with warnings.catch_warnings():
        warnings.simplefilter("error", zelk.ZelkWarning)
        yield


@pytest.fixture
def figures(monkeypatch):
    """The figures the tool saves, by file name (written in the test's process to keep them)."""
    saved = {}

    def writer(make, *args, **kwargs):
        def write(path):
            saved[path.name] = make(*args, **kwargs)
            saved[path.name].savefig(path, format="png")
        return write
    monkeypatch.setattr(output, "figure_writer", writer)
    monkeypatch.setattr(output, "PROCESSES", 1)
    return saved


def has_stack_eq() -> bool:
    try:
        binding.function("X_STACKEQ")
        return True
    except zelk.ZelkError:
        return False


needs_stack_eq = pytest.mark.skipif(not has_stack_eq(), reason="this libzelk.so has no X_STACKEQ yet")
