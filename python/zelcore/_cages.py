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

from . import _native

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
    if _has_arrays(result):  # a zelcore.Result: its arrays as they are, no dict made
        held: Any = result
        return CageArrays(
            types=held.cage_type_labels().tolist(),
            rings=Ragged(held.cage_ring_offsets.astype(np.int64), held.cage_rings.astype(np.int64)),
            waters=Ragged(held.cage_water_offsets.astype(np.int64), held.cage_waters.astype(np.int64)),
            guests=Ragged(held.cage_guest_offsets.astype(np.int64), held.cage_guests.astype(np.int64)),
            centers=np.asarray(held.cage_centers, dtype=np.float64).reshape(-1, 3),
        )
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
    if _has_arrays(result):
        return np.asarray(result.oxygens, dtype=np.int64)  # type: ignore[attr-defined]
    per_water = result["f3f4"]["per_water"]
    return np.fromiter((entry["oxygen"] for entry in per_water), dtype=np.int64, count=len(per_water))


def ring_count(result: Record) -> int:
    return len(result.ring_sizes) if _has_arrays(result) else len(result["rings"])  # type: ignore[attr-defined]


def _has_arrays(result: Record) -> bool:
    """A result object that carries its arrays (zelcore.Result), not the core's dict."""
    return not isinstance(result, dict) and hasattr(result, "cage_ring_offsets")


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
    box = native_box(frame)
    for k, guest in enumerate(guests):
        if guest.get("center_atom") is not None:
            points[k] = positions[guest["center_atom"]]
            continue
        atoms = positions[list(guest["atoms"])]
        delta = _native.minimum_image(box, atoms[1:] - atoms[0])
        points[k] = (atoms[0] * len(atoms) + delta.sum(axis=0)) / len(atoms)
    return points


# Smallest volume (nm^3) a triclinic cell may span, and the smallest as a fraction of |a| |b| |c|:
# flatter vectors are coplanar up to rounding. The core's own bounds.
MIN_CELL_VOLUME: float = _native.MIN_CELL_VOLUME
MIN_CELL_VOLUME_FRACTION: float = _native.MIN_CELL_VOLUME_FRACTION


def native_box(frame_or_cell: Any) -> _native.Box | None:
    """The core's cell (None: no cell) of a frame (its "box" or "box_vectors"), of a (cell, periodic)
    pair as `cell_matrix` gives it, of a (3, 3) matrix of rows a, b, c, or of box lengths (the first
    three values). Raises ValueError, with the core's message, for what analyze refuses."""
    if frame_or_cell is None or isinstance(frame_or_cell, _native.Box):
        return frame_or_cell
    if isinstance(frame_or_cell, Mapping):
        return _native.parse_box(frame_or_cell.get("box"), frame_or_cell.get("box_vectors"))
    if isinstance(frame_or_cell, tuple):
        cell, periodic = frame_or_cell
        if cell is None:
            return None
        matrix = np.asarray(cell, dtype=np.float64)
        if is_triclinic(matrix):
            return _native.parse_box(box=matrix)
        return _native.parse_box(box=np.where(np.asarray(periodic, dtype=bool), np.diag(matrix), 0.0))
    values = np.asarray(frame_or_cell, dtype=np.float64)
    return _native.parse_box(box=values if values.shape == (3, 3) else values.reshape(-1)[:3])


def _matrix_of(box: _native.Box | None) -> tuple[np.ndarray | None, np.ndarray]:
    if box is None:
        return None, np.zeros(3, dtype=bool)
    return box.matrix, box.periodic


def vectors_from_dimensions(dimensions: Any) -> np.ndarray:
    """Cell vectors (rows, nm) of [a, b, c, alpha, beta, gamma], as the core builds them (and
    MDAnalysis' `triclinic_vectors`): a along x, b in the xy plane."""
    values = np.asarray(dimensions, dtype=np.float64).reshape(6)
    box = _native.parse_box(box=values)
    if box is None or not box.periodic.all():
        raise ValueError(f"a cell needs three positive finite lengths, got {values[0]}, {values[1]}, {values[2]}")
    return box.matrix


def cell_matrix(frame: Record) -> tuple[np.ndarray | None, np.ndarray]:
    """The frame's periodic cell, as analyze reads it: (3x3 rows a, b, c in nm, or None without a box;
    periodic flag per axis).

    An orthorhombic box gives the diagonal matrix of its periodic lengths (0 on an axis that is
    not periodic); a triclinic cell is always periodic on all three axes. A cell analyze refuses
    raises its ValueError."""
    return _matrix_of(native_box(frame))


def is_triclinic(cell: np.ndarray | None) -> bool:
    """True for a cell with a tilt (an off-diagonal entry)."""
    return cell is not None and bool(np.any(cell[~np.eye(3, dtype=bool)] != 0))


def cell_lengths_angles(cell: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Vector lengths |a|, |b|, |c| (nm) and the angles alpha (b, c), beta (a, c), gamma (a, b) in degrees."""
    lengths = np.linalg.norm(cell, axis=1)
    angles = np.full(3, 90.0)
    for k, (i, j) in enumerate(((1, 2), (0, 2), (0, 1))):
        if lengths[i] > 0 and lengths[j] > 0 and np.dot(cell[i], cell[j]) != 0:
            cosine = np.dot(cell[i], cell[j]) / (lengths[i] * lengths[j])
            angles[k] = float(np.degrees(np.arccos(np.clip(cosine, -1.0, 1.0))))
    return lengths, angles


def cell_widths(cell: np.ndarray) -> np.ndarray:
    """Perpendicular width of the cell along each vector: volume / |a_j x a_k| (the length for a box)."""
    if not is_triclinic(cell):
        return np.diag(cell).copy()
    volume = abs(float(np.linalg.det(cell)))
    return np.array([volume / np.linalg.norm(np.cross(cell[(i + 1) % 3], cell[(i + 2) % 3])) for i in range(3)])


def periodic_lengths(frame: Record) -> np.ndarray:
    """Box length per axis; 0 where the axis is not periodic (no box, or a length that is not a
    positive finite number). A triclinic cell gives its vector lengths."""
    cell, periodic = cell_matrix(frame)
    if cell is None:
        return np.zeros(3)
    if is_triclinic(cell):
        return np.linalg.norm(cell, axis=1)
    return np.where(periodic, np.diag(cell), 0.0)


def _cell_of(frame_or_cell: Any) -> tuple[np.ndarray | None, np.ndarray]:
    return _matrix_of(native_box(frame_or_cell))


def fractional_points(points: np.ndarray, cell: np.ndarray) -> np.ndarray:
    """Coordinates of Cartesian points (nm) in units of the cell vectors (rows of `cell`)."""
    return np.linalg.solve(cell.T, np.asarray(points, dtype=np.float64).reshape(-1, 3).T).T


def wrap_points(points: np.ndarray, frame_or_cell: Any) -> np.ndarray:
    """Points wrapped into the cell: [0, L) on every periodic axis of a box, fractional
    coordinates in [0, 1) for a triclinic cell. Takes a frame, a cell matrix or the box lengths."""
    cell, periodic = _cell_of(frame_or_cell)
    out = np.array(points, dtype=np.float64, copy=True).reshape(-1, 3)
    if cell is None:
        return out
    if is_triclinic(cell):
        fractions = _wrap_unit(fractional_points(out, cell))
        return fractions @ cell
    for axis in np.flatnonzero(periodic):
        length = cell[axis, axis]
        column = np.mod(out[:, axis], length)
        out[:, axis] = np.where(column >= length, column - length, column)
    return out


def _wrap_unit(fractions: np.ndarray) -> np.ndarray:
    wrapped = np.mod(fractions, 1.0)
    return np.where(wrapped >= 1.0, wrapped - 1.0, wrapped)


def minimum_image(delta: np.ndarray, frame_or_cell: Any) -> np.ndarray:
    """Difference vectors (nm) replaced by their shortest periodic copies, as the core measures them
    (in a triclinic cell the shortest of all lattice images). Takes what `native_box` takes."""
    return _native.minimum_image(native_box(frame_or_cell), np.asarray(delta, dtype=np.float64).reshape(-1, 3))
