"""The cages and waters of one result as flat NumPy arrays.

The companion features (clusters, tracking, profiles, exporters) all work on
the same few per-cage lists of a result. They are read once into ragged
arrays (offsets + concatenated values, as in a CSR matrix), so that every
later step is vectorised.
"""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from itertools import chain
from typing import Any

import numpy as np
from scipy.sparse import csr_matrix  # type: ignore[import-untyped]

# A result of `analyze` or a frame given to it: read, never changed.
Record = Mapping[str, Any]


@dataclass(frozen=True)
class Ragged:
    """Row i is values[offsets[i]:offsets[i + 1]]."""

    offsets: np.ndarray  # (rows + 1,) int64
    values: np.ndarray   # (offsets[-1],) int64

    @property
    def rows(self) -> int:
        return len(self.offsets) - 1

    @property
    def lengths(self) -> np.ndarray:
        return np.diff(self.offsets)

    def row_of_value(self) -> np.ndarray:
        """The row of every entry of `values`."""
        return np.repeat(np.arange(self.rows, dtype=np.int64), self.lengths)

    def incidence(self, columns: int, values: np.ndarray | None = None) -> csr_matrix:
        """rows x columns 0/1 matrix; `values` replaces the column of each entry."""
        indices = self.values if values is None else values
        data = np.ones(len(indices), dtype=np.int32)
        return csr_matrix((data, indices, self.offsets), shape=(self.rows, columns))


def ragged(lists: list[list[int]]) -> Ragged:
    lengths = np.fromiter((len(item) for item in lists), dtype=np.int64, count=len(lists))
    offsets = np.zeros(len(lists) + 1, dtype=np.int64)
    np.cumsum(lengths, out=offsets[1:])
    values = np.fromiter(chain.from_iterable(lists), dtype=np.int64, count=int(offsets[-1]))
    return Ragged(offsets, values)


@dataclass(frozen=True)
class CageArrays:
    """Per-cage data of one result, in the result's cage order."""

    types: list[str]
    rings: Ragged        # ring indices of each cage
    waters: Ragged       # water ids (oxygen atom indices) of each cage
    guests: Ragged       # guest indices (positions in the frame's guests) of each cage
    centers: np.ndarray  # (cages, 3) nm, as reported (not wrapped)

    @property
    def count(self) -> int:
        return len(self.types)


def cage_arrays(result: Record) -> CageArrays:
    cages = result["cages"]
    centers = np.array([cage["center"] for cage in cages], dtype=np.float64).reshape(-1, 3)
    return CageArrays(
        types=[cage["cage_type"] for cage in cages],
        rings=ragged([cage["ring_indices"] for cage in cages]),
        waters=ragged([cage["waters"] for cage in cages]),
        guests=ragged([cage["guest_indices"] for cage in cages]),
        centers=centers,
    )


def water_oxygens(result: Record) -> np.ndarray:
    """The oxygen atom (water id) of every water of the frame, in frame order."""
    per_water = result["f3f4"]["per_water"]
    return np.fromiter((entry["oxygen"] for entry in per_water), dtype=np.int64, count=len(per_water))


def water_positions(ids: np.ndarray, oxygens: np.ndarray) -> np.ndarray:
    """Position in the frame's waters of each water id in `ids` (every id must be a water's oxygen)."""
    lookup = np.full(int(max(oxygens.max(initial=-1), ids.max(initial=-1))) + 1, -1, dtype=np.int64)
    lookup[oxygens] = np.arange(len(oxygens), dtype=np.int64)
    found = lookup[ids]
    if np.any(found < 0):
        raise ValueError("a cage names a water that is not in the result's per-water list")
    return found


def f4_values(result: Record) -> np.ndarray:
    """Per-water F4 in frame order, NaN where it is unavailable."""
    per_water = result["f3f4"]["per_water"]
    return np.fromiter((np.nan if entry["f4"] is None else entry["f4"] for entry in per_water),
                       dtype=np.float64, count=len(per_water))


def guest_points(frame: Record) -> np.ndarray:
    """One point per guest, as the core places them: its centre atom, else the mean of its atoms
    gathered around the first one under the minimum image."""
    positions = np.asarray(frame.get("positions", frame.get("coordinates")), dtype=np.float64).reshape(-1, 3)
    guests = frame.get("guests") or []
    points = np.empty((len(guests), 3), dtype=np.float64)
    lengths = periodic_lengths(frame)
    for k, guest in enumerate(guests):
        if guest.get("center_atom") is not None:
            points[k] = positions[guest["center_atom"]]
            continue
        atoms = positions[list(guest["atoms"])]
        delta = atoms[1:] - atoms[0]
        periodic = lengths > 0
        delta[:, periodic] -= lengths[periodic] * np.round(delta[:, periodic] / lengths[periodic])
        points[k] = (atoms[0] * len(atoms) + delta.sum(axis=0)) / len(atoms)
    return points


def periodic_lengths(frame: Record) -> np.ndarray:
    """Box length per axis; 0 where the axis is not periodic (no box, or a length that is not a
    positive finite number)."""
    box = frame.get("box")
    if box is None:
        return np.zeros(3)
    lengths = np.asarray(box, dtype=np.float64).reshape(-1)[:3]
    return np.where(np.isfinite(lengths) & (lengths > 0), lengths, 0.0)


def wrap_points(points: np.ndarray, lengths: np.ndarray) -> np.ndarray:
    """Points wrapped into [0, L) on every periodic axis."""
    out = np.array(points, dtype=np.float64, copy=True)
    for axis in np.flatnonzero(lengths > 0):
        length = lengths[axis]
        column = np.mod(out[:, axis], length)
        out[:, axis] = np.where(column >= length, column - length, column)
    return out
