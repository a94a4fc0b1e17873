"""A result's parts as NumPy arrays, for bookkeeping that counts rather than walks.

Every function here takes the result of `analyze` (the core's dict, or a result object that carries the
arrays itself) and returns arrays; the summary, the table row and the frame record read results only
through them, so that a result which already holds arrays is used as it is, in this one place.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from ._cages import water_oxygens as listed_oxygens


def _carried(result: Any, name: str) -> Any:
    """An array the result object carries itself (None for the plain dict)."""
    return None if isinstance(result, dict) else getattr(result, name, None)


def edges_array(result: Any) -> np.ndarray:
    """The bonds as an (E, 2) array of oxygen atom indices."""
    carried = _carried(result, "edges_array")
    if carried is not None:
        return np.asarray(carried, dtype=np.int64).reshape(-1, 2)
    return np.asarray(result["edges"], dtype=np.int64).reshape(-1, 2)


def ring_sizes(result: Any) -> np.ndarray:
    """The size of every ring, in the core's order."""
    carried = _carried(result, "ring_sizes")
    if carried is not None:
        return np.asarray(carried, dtype=np.int64)
    rings = result["rings"]
    return np.fromiter((ring["size"] for ring in rings), dtype=np.int64, count=len(rings))


def cage_types(result: Any) -> list[str]:
    """The type name of every cage, in the core's order."""
    return [cage["cage_type"] for cage in result["cages"]]


def cage_guest_counts(result: Any) -> np.ndarray:
    """How many guests each cage holds."""
    cages = result["cages"]
    return np.fromiter((len(cage["guest_indices"]) for cage in cages), dtype=np.int64, count=len(cages))


def cage_guests(result: Any) -> np.ndarray:
    """The guest indices of every cage, one after the other."""
    cages = result["cages"]
    if not cages:
        return np.empty(0, dtype=np.int64)
    return np.fromiter((g for cage in cages for g in cage["guest_indices"]), dtype=np.int64)


def cage_isomers(result: Any) -> list[str | None]:
    return [cage["isomer"] for cage in result["cages"]]


def water_oxygens(result: Any) -> np.ndarray:
    """The oxygen atom index of every water of the F3/F4 table."""
    carried = _carried(result, "water_oxygens")
    if carried is not None:
        return np.asarray(carried, dtype=np.int64)
    return listed_oxygens(result)


def water_count(result: Any) -> int:
    return len(result["f3f4"]["per_water"])


def hydrogen_counts(waters: Sequence[Mapping[str, Any]]) -> np.ndarray:
    """How many hydrogens each water entry of a frame names."""
    return np.fromiter((len(water.get("hydrogens") or ()) for water in waters), dtype=np.int64, count=len(waters))
