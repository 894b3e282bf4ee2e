import sys

from .startup import run

sys.exit(run())
