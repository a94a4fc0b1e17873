"""Frames from MDAnalysis (optional dependency, imported only when used).

MDAnalysis reads XTC, TRR, DCD, PDB, GRO and many more formats; these
helpers turn its current frame into a frame dictionary for `analyze`.
"""

from __future__ import annotations

from typing import Iterable, Iterator

import numpy as np

from ._topology import Selection, build_molecules

ANGSTROM_PER_NM = 10.0


def frame_from_atoms(atoms, *, water_resnames: Iterable[str] | None = None,
                     guest_resnames: Iterable[str] | None = None) -> dict:
    """The current frame of an MDAnalysis `Universe` or `AtomGroup`.

    Atom indices in the frame are positions within the group. MDAnalysis
    works in Angstrom; the frame is in nm. Triclinic boxes are refused.
    """
    group = atoms.atoms  # a Universe and an AtomGroup both have .atoms
    selection = Selection.make(water_resnames, guest_resnames)
    waters, guests = build_molecules(
        group.resindices, group.resnames, group.resids, group.names, selection,
        where=lambda atom: f"atom {atom} (index {group[atom].index})",
    )
    frame = {"positions": np.asarray(group.positions, dtype=np.float64) / ANGSTROM_PER_NM,
             "waters": waters, "guests": guests}
    box = _box(group.dimensions)
    if box is not None:
        frame["box"] = box
    return frame


def iter_frames(universe, start=None, stop=None, step=None, **selection) -> Iterator[tuple[int, dict]]:
    """(frame number, frame dictionary) for trajectory[start:stop:step].

    The residue classification is done once; only positions and box change.
    """
    template = None
    for timestep in universe.trajectory[start:stop:step]:
        if template is None:
            template = frame_from_atoms(universe, **selection)
            frame = template
        else:
            frame = {"positions": np.asarray(universe.atoms.positions, dtype=np.float64) / ANGSTROM_PER_NM,
                     "waters": template["waters"], "guests": template["guests"]}
            box = _box(universe.dimensions)
            if box is not None:
                frame["box"] = box
        yield timestep.frame, frame


def _box(dimensions):
    if dimensions is None:
        return None
    dimensions = np.asarray(dimensions, dtype=np.float64)
    lengths, angles = dimensions[:3], dimensions[3:6]
    if not np.all(lengths > 0):
        return None
    if angles.size == 3 and not np.allclose(angles, 90.0, atol=1e-3):
        raise ValueError(f"triclinic boxes are not supported (angles {angles.tolist()})")
    return (lengths / ANGSTROM_PER_NM).tolist()
