"""Frames from ASE `Atoms` (imported by the caller: zelcore does not need ASE).

ASE works in Angstrom; frames are in nm. Atoms that ase.io read from a .gro
or .pdb file carry residue names and numbers and atom names: waters and
guests are then found by residue, as in a .gro file. Otherwise the chemical
symbols decide: every O atom is a water oxygen, every H atom belongs to the
nearest of them within MAX_OH_NM (minimum image), and the guest atoms are
named by symbol or index.
"""

from __future__ import annotations

from collections.abc import Iterable
from typing import Any

import numpy as np

from .._cages import _cell_of, wrap_points
from ..frame import ANGSTROM_PER_NM, Frame, padded_rows
from ._topology import MAX_OH_NM, Selection, TopologyError, build_molecules

# The per-atom arrays ase.io's .gro and .pdb readers set.
RESIDUE_ARRAYS = ("residuenames", "residuenumbers", "atomtypes")
SOURCE = "the ASE atoms"


def frame_arrays(cls: type[Frame], atoms: Any, *, guests: str | Iterable[str] | Iterable[int] | None = None,
                 periodic: bool = True, water_resnames: Iterable[str] | None = None,
                 guest_resnames: Iterable[str] | None = None, water_oxygen: Iterable[str] | str | None = None,
                 index: int = 0, time: float | None = None, source: str | None = None) -> Frame:
    """The `Frame` of ASE `atoms`; see `Frame.from_ase`."""
    positions = np.ascontiguousarray(atoms.get_positions(), dtype=np.float64) / ANGSTROM_PER_NM
    box = _cell(atoms, periodic)
    symbols = np.array(atoms.get_chemical_symbols(), dtype=object)
    chosen = _guest_atoms(guests, symbols)
    if all(name in atoms.arrays for name in RESIDUE_ARRAYS):
        resnames = np.asarray(atoms.arrays["residuenames"])
        numbers = np.asarray(atoms.arrays["residuenumbers"])
        # A residue is a run of atoms with one number and one name, as the lines of a .gro file.
        change = np.concatenate(([True], (numbers[1:] != numbers[:-1]) | (resnames[1:] != resnames[:-1])))
        selection = Selection.make(water_resnames, guest_resnames, water_oxygen, None, chosen)
        molecules = build_molecules(np.cumsum(change), resnames, numbers, np.asarray(atoms.arrays["atomtypes"]),
                                    selection, where=lambda atom: f"{SOURCE}, atom {atom}", source=SOURCE)
        return cls(positions, molecules.oxygens, molecules.hydrogens, box, molecules.guests, index=index,
                   time=time, source=source)
    if water_resnames is not None or guest_resnames is not None or water_oxygen is not None:
        raise ValueError(f"{SOURCE} carry no residue or atom names (the arrays {', '.join(RESIDUE_ARRAYS)} that "
                         "ase.io sets for .gro and .pdb files): waters are found by their symbols, guests are "
                         "named with guests= (symbols or indices)")
    is_guest = np.zeros(len(symbols), dtype=bool)
    if chosen is not None:
        is_guest[chosen] = True
    oxygens = np.flatnonzero((symbols == "O") & ~is_guest)
    if not len(oxygens):
        present = ", ".join(f"{symbol} x{count}" for symbol, count in zip(*np.unique(symbols, return_counts=True)))
        raise TopologyError(f"{SOURCE}: no water found: no O atom outside the guests; symbols present: "
                            f"{present or 'none'}")
    candidates = np.flatnonzero((symbols == "H") & ~is_guest)
    owner, near = _nearest(positions[candidates], positions[oxygens], box)
    hydrogens = candidates[near]
    order = np.argsort(owner[near], kind="stable")  # by water, each water's hydrogens in atom order
    rows = padded_rows(owner[near][order], hydrogens[order], len(oxygens))
    entries = [{"resid": k + 1, "resname": str(symbols[atom]), "atoms": [int(atom)], "names": [str(symbols[atom])],
                "center_atom": int(atom)} for k, atom in enumerate(np.sort(chosen) if chosen is not None else ())]
    return cls(positions, oxygens, rows, box, entries, index=index, time=time, source=source)


def _guest_atoms(guests: str | Iterable[str] | Iterable[int] | None, symbols: np.ndarray) -> np.ndarray | None:
    """0-based indices of the guest atoms named by symbols or indices; None when none are named."""
    if guests is None:
        return None
    names: list[Any] = [guests] if isinstance(guests, str) else list(guests)
    if all(isinstance(name, str) for name in names):
        missing = sorted({str(name) for name in names} - set(symbols.tolist()))
        if missing:
            raise ValueError(f"{SOURCE}: no atom with the guest symbol {', '.join(missing)}")
        return np.flatnonzero(np.isin(symbols, names))
    chosen = np.asarray(names)
    if chosen.size and chosen.dtype.kind not in "iu":
        raise ValueError(f"guests must be chemical symbols or 0-based atom indices, got {guests!r}")
    chosen = chosen.astype(np.int64).reshape(-1)
    if chosen.size and (chosen.min() < 0 or chosen.max() >= len(symbols)):
        raise ValueError(f"{SOURCE}: the guest atom {int(chosen[(chosen < 0) | (chosen >= len(symbols))][0])} is "
                         f"outside the {len(symbols)} atoms")
    return np.unique(chosen)


def _cell(atoms: Any, periodic: bool) -> list[float] | np.ndarray | None:
    """The periodic box (nm) of ASE atoms, along the axes where atoms.pbc is True."""
    if not periodic:
        return None
    cell = np.asarray(atoms.cell[:], dtype=np.float64) / ANGSTROM_PER_NM
    pbc = np.asarray(atoms.pbc, dtype=bool).reshape(-1)
    if not np.any(cell):
        raise ValueError(f"{SOURCE} have no cell: set atoms.cell (Angstrom) to the periodic box, or pass "
                         "periodic=False to analyse them without a box")
    if not pbc.any():
        raise ValueError(f"{SOURCE} are periodic along no axis (atoms.pbc is False): set atoms.pbc = True for "
                         "their cell to be the periodic box, or pass periodic=False to analyse them without one")
    if np.any(cell[~np.eye(3, dtype=bool)] != 0):
        if not pbc.all():
            raise ValueError(f"{SOURCE} have a triclinic cell periodic along some axes only (pbc "
                             f"{pbc.tolist()}): a triclinic cell is periodic along all three")
        return cell
    lengths = np.diag(cell).copy()
    lengths[~pbc] = 0.0  # not periodic along that axis
    return [float(v) for v in lengths]


def _nearest(points: np.ndarray, oxygens: np.ndarray, box: Any) -> tuple[np.ndarray, np.ndarray]:
    """For every point, its nearest oxygen (minimum image in `box`) and whether it lies within
    MAX_OH_NM of it."""
    from scipy.spatial import cKDTree  # type: ignore[import-untyped]

    if not len(points):
        return np.zeros(0, dtype=np.int64), np.zeros(0, dtype=bool)
    cell, periodic = _cell_of({"box": box}) if box is not None else (None, np.zeros(3, dtype=bool))
    if cell is not None:
        oxygens, points = wrap_points(oxygens, (cell, periodic)), wrap_points(points, (cell, periodic))
    tree = cKDTree(oxygens)
    best = np.full(len(points), np.inf)
    owner = np.zeros(len(points), dtype=np.int64)
    # Both sets wrapped into the cell: the nearest image of an oxygen is in a neighbouring cell at most.
    ranges = [(-1, 0, 1) if cell is not None and periodic[axis] else (0,) for axis in range(3)]
    for shift in np.array(np.meshgrid(*ranges, indexing="ij")).reshape(3, -1).T:
        offset = shift @ cell if cell is not None else np.zeros(3)
        distance, nearest = tree.query(points + offset, distance_upper_bound=MAX_OH_NM)
        closer = distance < best
        best[closer] = distance[closer]
        owner[closer] = nearest[closer]
    return owner, best <= MAX_OH_NM
