"""Frames from MDAnalysis (optional dependency, imported only when used).

MDAnalysis reads XTC, TRR, DCD, PDB, GRO and many more formats; these
helpers turn its current frame into a frame dictionary for `analyze`.
"""

from __future__ import annotations

from collections.abc import Iterable, Iterator
from typing import Any

import numpy as np

from ._topology import Selection, TopologyError, build_molecules

ANGSTROM_PER_NM = 10.0


def frame_from_atoms(atoms: Any, *, water_resnames: Iterable[str] | None = None,
                     guest_resnames: Iterable[str] | None = None) -> dict[str, Any]:
    """The current frame of an MDAnalysis `Universe` or `AtomGroup`.

    Atom indices in the frame are positions within the group. MDAnalysis
    works in Angstrom; the frame is in nm. Triclinic boxes are refused.
    """
    group = atoms.atoms  # a Universe and an AtomGroup both have .atoms
    selection = Selection.make(water_resnames, guest_resnames)
    source = _source(group)
    try:
        resnames, resids, names = group.resnames, group.resids, group.names
    except AttributeError:  # MDAnalysis' NoDataError is an AttributeError
        raise TopologyError(
            f"{source} holds no residue or atom names: a trajectory file alone (.xtc, .trr, .dcd, ...) has none; "
            "load it together with a topology of the same system (on the command line: pass --topology conf.gro)"
        ) from None
    waters, guests = build_molecules(
        group.resindices, resnames, resids, names, selection,
        where=lambda atom: f"atom {atom} (index {group[atom].index})", source=source,
    )
    elements = getattr(group, "elements", None)  # NoDataError is an AttributeError
    if elements is not None:  # read from the file (PDB element column, TPR), better than a name's guess
        for guest in guests:
            guest["elements"] = [str(elements[atom]).strip() for atom in guest["atoms"]]
    frame: dict[str, Any] = {"positions": np.asarray(group.positions, dtype=np.float64) / ANGSTROM_PER_NM,
                             "waters": waters, "guests": guests}
    box = _box(group.dimensions)
    if box is not None:
        frame["box"] = box
    return frame


def iter_frames(universe: Any, start: int | None = None, stop: int | None = None, step: int | None = None,
                **selection: Any) -> Iterator[tuple[int, dict[str, Any]]]:
    """(frame number, frame dictionary) for trajectory[start:stop:step].

    The residue classification is done once; only positions and box change.
    """
    for number, _, frame in iter_timed_frames(universe, start, stop, step, **selection):
        yield number, frame


def iter_timed_frames(universe: Any, start: int | None = None, stop: int | None = None, step: int | None = None,
                      **selection: Any) -> Iterator[tuple[int, float, dict[str, Any]]]:
    """(frame number, time in ps, frame dictionary) for trajectory[start:stop:step]."""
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
        yield timestep.frame, float(timestep.time), frame


def _source(group: Any) -> str:
    filename = getattr(getattr(group.universe, "trajectory", None), "filename", None)
    return str(filename) if filename else "the universe"


def _box(dimensions: Any) -> list[float] | None:
    if dimensions is None:
        return None
    dimensions = np.asarray(dimensions, dtype=np.float64)
    lengths, angles = dimensions[:3], dimensions[3:6]
    if not np.all(lengths > 0):
        return None
    if angles.size == 3 and not np.allclose(angles, 90.0, atol=1e-3):
        raise ValueError(f"triclinic boxes are not supported (angles {angles.tolist()})")
    return [float(v) for v in lengths / ANGSTROM_PER_NM]
