"""Python companion of the ZEL analysis core `_zel_cpp`.

Builds frames (`Frame`: arrays) from what simulation scientists hold (.gro
files, MDAnalysis universes, ASE atoms, freud-like points, index arrays),
runs `analyze` over trajectories in parallel threads, and summarises,
tracks and plots results. Its rooms: `readers`, `analyses`
(over results and series, and the waters' local structure: CHILL+,
Steinhardt, MCG), `outputs` (tables, viewer files, figures) and `cli` (the
zel-analyze command).
"""

import pkgutil

from _zel_cpp import core_version

# A source checkout put ahead of the installed package (PYTHONPATH=python) takes its native modules
# (zelcore._native, zelcore._structure) from the installed one.
__path__ = pkgutil.extend_path(__path__, __name__)


from .analyses import (
    CHILLPLUS_CLASSES,
    HYDRATE_LIKE,
    ICE_LIKE,
    CageTracker,
    cage_search_complete,
    chillplus,
    chillplus_counts,
    find_clusters,
    mcg,
    search_limits,
    steinhardt,
    structure_clusters,
    track_cages,
)
from .analyses.summary import format_summary, summarize
from .analysis import analyze
from .frame import Frame
from .options import InputWarning
from .parallel import analyze_frames
from .readers import GroFormatError, iter_gro, open_frames, read_gro
from .result import Result, WarningRecord

__version__ = core_version()

__all__ = [
    "CHILLPLUS_CLASSES",
    "HYDRATE_LIKE",
    "ICE_LIKE",
    "CageTracker",
    "Frame",
    "GroFormatError",
    "InputWarning",
    "Result",
    "analyze",
    "analyze_frames",
    "cage_search_complete",
    "chillplus",
    "chillplus_counts",
    "core_version",
    "find_clusters",
    "format_summary",
    "iter_gro",
    "mcg",
    "open_frames",
    "read_gro",
    "search_limits",
    "steinhardt",
    "structure_clusters",
    "summarize",
    "track_cages",
    "WarningRecord",
]
