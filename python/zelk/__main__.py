import sys

from ._startup import run

sys.exit(run())
