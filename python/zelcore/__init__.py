"""Python companion of the ZEL analysis core `_zel_cpp`.

Builds frame dictionaries from what simulation scientists hold (.gro files,
MDAnalysis universes), runs `analyze` over trajectories in parallel threads,
and summarises and plots results.
"""

from _zel_cpp import core_version

from .analysis import analyze
from .gro import GroFormatError, iter_gro, read_gro
from .options import InputWarning
from .parallel import analyze_frames
from .summary import format_summary, summarize

__version__ = core_version()

__all__ = [
    "GroFormatError",
    "InputWarning",
    "analyze",
    "analyze_frames",
    "core_version",
    "format_summary",
    "iter_gro",
    "read_gro",
    "summarize",
]
