"""Local structure of the waters: CHILL+ classes, Steinhardt order parameters,
clusters of hydrate-like and ice-like waters, and the mutually coordinated
guests (MCG) of a frame.

Every function takes a `zelcore.Frame` or the frame dictionary that `analyze`
takes (orthorhombic or triclinic cell, or none) and returns NumPy arrays;
per-water arrays follow the order of the frame's waters, per-guest arrays the
order of its guests.
The work is done by the native module `zelcore._structure`, outside the
interpreter lock; `threads` splits one call over worker threads and never
changes a result.

CHILL+ class codes (the index into `CHILLPLUS_CLASSES`, the same numbers as
OVITO's structure types):

    0 liquid, 1 hexagonal ice, 2 cubic ice, 3 interfacial ice,
    4 clathrate, 5 interfacial clathrate

Two rule sets: "published" (Nguyen and Molinero 2015: exactly four neighbours
within the cutoff, q3 correlations over the four nearest, the paper's
neighbour condition for interfacial ice) and "ovito" (OVITO's ChillPlus
modifier: every neighbour within the cutoff is a bond).
"""

from __future__ import annotations

import importlib
import math
import numbers
from collections.abc import Iterable, Mapping, Sequence
from functools import cache
from typing import Any

import numpy as np

from ..frame import Frame, as_frame_input

CHILLPLUS_CLASSES = ("liquid", "hexagonal ice", "cubic ice", "interfacial ice", "clathrate",
                     "interfacial clathrate")
HYDRATE_LIKE = frozenset({4, 5})
ICE_LIKE = frozenset({1, 2, 3})
CHILLPLUS_RULES = ("published", "ovito")
DEFAULT_LS = (3, 4, 6, 12)


@cache
def _native() -> Any:
    # imported on first use: zelcore itself works without the structure module
    try:
        return importlib.import_module("zelcore._structure")
    except ImportError as error:
        raise ImportError(f"the structure analyses need the native module zelcore._structure ({error})") from None


def chillplus(frame: Frame | Mapping[str, Any], *, rules: str = "published", cutoff: float = 0.35,
              threads: int = 1) -> np.ndarray:
    """The CHILL+ class code of every water: int8 array (waters,), codes as in `CHILLPLUS_CLASSES`.

    `rules` is "published" or "ovito"; `cutoff` (nm) is the oxygen-oxygen
    distance within which waters are neighbours.
    """
    return chillplus_details(frame, rules=rules, cutoff=cutoff, threads=threads)["labels"]


def chillplus_details(frame: Frame | Mapping[str, Any], *, rules: str = "published", cutoff: float = 0.35,
                      threads: int = 1) -> dict[str, np.ndarray]:
    """CHILL+ with the bond counts behind each class: "labels" (int8), "neighbours" (int32: waters within
    `cutoff`), "staggered" and "eclipsed" (int8: bonds of each kind), all per water."""
    if rules not in CHILLPLUS_RULES:
        raise ValueError(f"rules must be one of {', '.join(map(repr, CHILLPLUS_RULES))}, got {rules!r}")
    cutoff = _positive_length("cutoff", cutoff)
    found = _native().chillplus(_frame(frame), rules=rules, cutoff=cutoff, threads=_threads(threads))
    return {key: np.asarray(value) for key, value in found.items()}


def chillplus_counts(labels: Iterable[int] | np.ndarray) -> dict[str, int]:
    """Waters of each CHILL+ class, every class named (0 for those absent), in code order."""
    codes = _labels(labels)
    counts = np.bincount(codes.astype(np.int64), minlength=len(CHILLPLUS_CLASSES))
    return {name: int(count) for name, count in zip(CHILLPLUS_CLASSES, counts)}


def steinhardt(frame: Frame | Mapping[str, Any], *, ls: Iterable[int] = DEFAULT_LS, neighbours: int = 4,
               cutoff: float | None = None, average: bool = True, threads: int = 1) -> np.ndarray:
    """Steinhardt order parameters of every water: float64 array (waters, len(ls)), column k for ls[k].

    With `average` the Lechner-Dellago q̄_l (each water's q_lm averaged with
    those of its neighbours), else q_l. Neighbours are the `neighbours` nearest
    waters, or every water within `cutoff` nm when a cutoff is given. A water
    without neighbours gets NaN (for q̄_l also a water next to one).
    """
    values = steinhardt_details(frame, ls=ls, neighbours=neighbours, cutoff=cutoff, threads=threads)
    return values["qbar" if average else "q"]


def steinhardt_details(frame: Frame | Mapping[str, Any], *, ls: Iterable[int] = DEFAULT_LS, neighbours: int = 4,
                       cutoff: float | None = None, threads: int = 1) -> dict[str, np.ndarray]:
    """The native dictionary: "l", "q" and "qbar" (waters, L), "neighbour_counts", and the neighbour list
    used, "pairs" (i, j) with their "distances"."""
    degrees = _degrees(ls)
    if isinstance(neighbours, bool) or not isinstance(neighbours, numbers.Integral) or neighbours < 1:
        raise ValueError(f"neighbours must be a whole number of at least 1, got {neighbours!r}")
    if cutoff is not None:
        cutoff = _positive_length("cutoff", cutoff)
    found = _native().steinhardt(_frame(frame), ls=degrees, neighbours=int(neighbours), cutoff=cutoff,
                                 threads=_threads(threads))
    return {key: np.asarray(value) for key, value in found.items()}


def structure_clusters(frame: Frame | Mapping[str, Any], labels: Iterable[int] | np.ndarray,
                       result: Mapping[str, Any] | None = None, *, threads: int = 1) -> dict[str, Any]:
    """Clusters of hydrate-like (codes 4, 5) and of ice-like (codes 1, 2, 3) waters bonded in the water graph.

    The graph is that of `result` (an `analyze` result: its "edges") when
    given, else the one `analyze` builds with default options. Returns
    "hydrate_cluster" and "ice_cluster" (int32 per water: rank of its cluster,
    0 = largest, -1 = none), "largest_hydrate" and "largest_ice" (waters in the
    largest, 0 when none), "hydrate_sizes" and "ice_sizes" (sizes by rank).
    """
    frame = _frame(frame)
    codes = _labels(labels)
    waters = len(frame["oxygens"] if "oxygens" in frame else frame["waters"])
    if len(codes) != waters:
        raise ValueError(f"labels has {len(codes)} entries for {waters} waters")
    edges = None
    if result is not None and not isinstance(result, dict) and hasattr(result, "edges"):
        edges = np.asarray(result.edges, dtype=np.int64).reshape(-1, 2)  # a zelcore.Result: its array, no dict
    elif result is not None:
        if "edges" not in result:
            raise ValueError("result has no 'edges': pass the dictionary `analyze` returns")
        edges = np.asarray(result["edges"], dtype=np.int64).reshape(-1, 2)
    clusters = _native().structure_clusters(frame, codes, edges=edges, threads=_threads(threads))
    return {key: _plain(value) for key, value in clusters.items()}


def mcg(frame: Frame | Mapping[str, Any], *, guest_distance: float = 0.90, water_distance: float = 0.60,
        cone_degrees: float = 45.0, min_waters: int = 5, threads: int = 1) -> dict[str, Any]:
    """Mutually coordinated guests: guests i, j within `guest_distance` nm are linked when at least
    `min_waters` water oxygens lie within `water_distance` nm of both and inside both cones of half-angle
    `cone_degrees` around the line between them.

    Returns "links" (int32 per guest: its linked guests), "pairs" (P, 2) and
    "shared_waters" (P,) of the linked pairs, "mcg1_cluster" and "mcg3_cluster"
    (int32 per guest: cluster rank among the guests with at least 1 or 3
    links, 0 = largest, -1 = not kept) and "largest_mcg1", "largest_mcg3"
    (guests in the largest cluster: the MCG-1 and MCG-3 order parameters).
    """
    guest_distance = _positive_length("guest_distance", guest_distance)
    water_distance = _positive_length("water_distance", water_distance)
    if not _real(cone_degrees) or not 0.0 < float(cone_degrees) <= 180.0:
        raise ValueError(f"cone_degrees must lie in (0, 180], got {cone_degrees!r}")
    if isinstance(min_waters, bool) or not isinstance(min_waters, numbers.Integral) or min_waters < 0:
        raise ValueError(f"min_waters must be a whole number of at least 0, got {min_waters!r}")
    found = _native().mcg(_frame(frame), guest_distance=guest_distance, water_distance=water_distance,
                          cone_degrees=float(cone_degrees), min_waters=int(min_waters), threads=_threads(threads))
    return {key: _plain(value) for key, value in found.items()}


def _frame(frame: Frame | Mapping[str, Any]) -> Mapping[str, Any]:
    """What the native call takes for a Frame or a frame dictionary, with the waters and guests of a
    dictionary as lists: they are counted here and read again by the native call."""
    frame = as_frame_input(frame)
    if not isinstance(frame, Mapping):
        raise ValueError(f"frame must be a zelcore.Frame or a dictionary, got {type(frame).__name__}")
    if "oxygens" in frame:
        return frame
    if "waters" not in frame:
        raise ValueError("frame has no 'waters'")
    lists = {key: list(frame[key]) for key in ("waters", "guests")
             if frame.get(key) is not None and not isinstance(frame[key], Sequence)}
    return {**frame, **lists} if lists else frame


def _labels(labels: Iterable[int] | np.ndarray) -> np.ndarray:
    codes = np.asarray(labels if isinstance(labels, np.ndarray) else list(labels))
    if codes.ndim != 1:
        raise ValueError(f"labels must be one class code per water, got an array of shape {codes.shape}")
    if codes.size and (codes.dtype.kind not in "iu" or codes.min() < 0 or codes.max() >= len(CHILLPLUS_CLASSES)):
        raise ValueError(f"labels must be CHILL+ class codes 0 to {len(CHILLPLUS_CLASSES) - 1}")
    return codes.astype(np.int8)


def _degrees(ls: Iterable[int]) -> list[int]:
    if isinstance(ls, (str, bytes)) or not isinstance(ls, Iterable):
        raise ValueError(f"ls must be a sequence of whole numbers, got {ls!r}")
    degrees = list(ls)
    if not degrees:
        raise ValueError("ls must name at least one l")
    for value in degrees:
        if isinstance(value, bool) or not isinstance(value, numbers.Integral) or value < 0:
            raise ValueError(f"ls must hold whole numbers of at least 0, got {value!r}")
    return [int(value) for value in degrees]


def _positive_length(name: str, value: Any) -> float:
    if not _real(value) or not math.isfinite(float(value)) or float(value) <= 0.0:
        raise ValueError(f"{name} must be a positive distance in nm, got {value!r}")
    return float(value)


def _real(value: Any) -> bool:
    return isinstance(value, numbers.Real) and not isinstance(value, bool)


def _threads(threads: Any) -> int:
    if isinstance(threads, bool) or not isinstance(threads, numbers.Integral) or threads < 1:
        raise ValueError(f"threads must be a positive integer, got {threads!r}")
    return int(threads)


def _plain(value: Any) -> Any:
    # the sizes and the largest clusters as Python ints, arrays as they are
    return int(value) if isinstance(value, np.integer) else value
