"""Per-molecule structure analyses: CHILL+, Steinhardt q_l and qbar_l, clusters, MCG."""

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

def core_version() -> str: ...
def chillplus(
    frame: Mapping[str, Any], *, rules: str = "published", cutoff: float = 0.35, threads: int = 1
) -> dict[str, np.ndarray]: ...
def steinhardt(
    frame: Mapping[str, Any],
    *,
    ls: Sequence[int] = (3, 4, 6, 12),
    neighbours: int = 4,
    cutoff: float | None = None,
    average: bool = True,
    threads: int = 1,
) -> dict[str, Any]: ...
def structure_clusters(
    frame: Mapping[str, Any], labels: npt.ArrayLike, *, edges: npt.ArrayLike | None = None, threads: int = 1
) -> dict[str, Any]: ...
def mcg(
    frame: Mapping[str, Any],
    *,
    guest_distance: float = 0.90,
    water_distance: float = 0.60,
    cone_degrees: float = 45.0,
    min_waters: int = 5,
    threads: int = 1,
) -> dict[str, Any]: ...
