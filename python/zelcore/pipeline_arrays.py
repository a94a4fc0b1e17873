"""A result's parts as NumPy arrays, for bookkeeping that counts rather than walks.

Every function here takes the result of an analysis: the core's dict, or a result object that carries
the arrays itself (`edges`, `ring_sizes`, `cage_types` with `cage_type_names`, `cage_guest_offsets`,
`cage_guests`, `cage_isomers` with `isomer_names`, `oxygens`, `f3_mean` ..., `warnings` as records with
a `text`). The summary, the table row and the frame record read results only through them, so that a
result object is used through its arrays, never made into the dict, and the dict is read in this one
place.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from ._cages import _has_arrays
from ._cages import water_oxygens as water_oxygens  # the oxygen of every water of the F3/F4 table

# The graph names of a result object against the "effective_bond_mode" of the dict.
_BOND_MODES = {"hbond": "hbond", "oo_distance": "oo", "oo": "oo", "pairs": "pairs"}


def _arrays(result: Any) -> Any:
    """The result object when it carries arrays, None for the dict."""
    return result if _has_arrays(result) else None


def edges_array(result: Any) -> np.ndarray:
    """The bonds as an (E, 2) array of oxygen atom indices."""
    held = _arrays(result)
    edges = held.edges if held is not None else result["edges"]
    return np.asarray(edges, dtype=np.int64).reshape(-1, 2)


def edge_count(result: Any) -> int:
    held = _arrays(result)
    return len(held.edges if held is not None else result["edges"])


def ring_sizes(result: Any) -> np.ndarray:
    """The size of every ring, in the core's order."""
    held = _arrays(result)
    if held is not None:
        return np.asarray(held.ring_sizes, dtype=np.int64)
    rings = result["rings"]
    return np.fromiter((ring["size"] for ring in rings), dtype=np.int64, count=len(rings))


def cage_types(result: Any) -> list[str]:
    """The type name of every cage, in the core's order."""
    held = _arrays(result)
    if held is not None:
        return held.cage_type_labels().tolist()
    return [cage["cage_type"] for cage in result["cages"]]


def cage_guest_counts(result: Any) -> np.ndarray:
    """How many guests each cage holds."""
    held = _arrays(result)
    if held is not None:
        return np.diff(np.asarray(held.cage_guest_offsets, dtype=np.int64))
    cages = result["cages"]
    return np.fromiter((len(cage["guest_indices"]) for cage in cages), dtype=np.int64, count=len(cages))


def cage_guests(result: Any) -> np.ndarray:
    """The guest indices of every cage, one after the other."""
    held = _arrays(result)
    if held is not None:
        return np.asarray(held.cage_guests, dtype=np.int64)
    cages = result["cages"]
    if not cages:
        return np.empty(0, dtype=np.int64)
    return np.fromiter((g for cage in cages for g in cage["guest_indices"]), dtype=np.int64)


def cage_isomers(result: Any) -> list[str | None]:
    """Each cage's isomer label, None where it has none."""
    held = _arrays(result)
    if held is not None:
        names = held.isomer_names
        return [None if code < 0 else names[code] for code in np.asarray(held.cage_isomers).tolist()]
    return [cage["isomer"] for cage in result["cages"]]


def water_count(result: Any) -> int:
    held = _arrays(result)
    return len(held.oxygens) if held is not None else len(result["f3f4"]["per_water"])


def order_means(result: Any) -> dict[str, Any]:
    """f3_mean, f4_mean, f3_valid and f4_valid of the result."""
    held = _arrays(result)
    keys = ("f3_mean", "f4_mean", "f3_valid", "f4_valid")
    if held is not None:
        return {key: getattr(held, key) for key in keys}
    f3f4 = result["f3f4"]
    return {key: f3f4[key] for key in keys}


def warning_texts(result: Any) -> list[str]:
    """The result's warnings as the sentences of the dict."""
    held = _arrays(result)
    if held is not None:
        return [warning.text for warning in held.warnings]
    return list(result["warnings"])


def bond_mode(result: Any) -> str:
    """The bond mode the graph was built with, as the dict's "effective_bond_mode" names it."""
    held = _arrays(result)
    if held is not None and held.graph_mode in _BOND_MODES:
        return _BOND_MODES[held.graph_mode]
    return result["effective_bond_mode"]


def hydrogen_counts(waters: Sequence[Mapping[str, Any]]) -> np.ndarray:
    """How many hydrogens each water entry of a frame names."""
    return np.fromiter((len(water.get("hydrogens") or ()) for water in waters), dtype=np.int64, count=len(waters))
