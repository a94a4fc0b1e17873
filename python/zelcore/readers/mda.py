"""Frames from MDAnalysis (optional dependency, imported only when used).

MDAnalysis reads XTC, TRR, DCD, PDB, GRO and many more formats; these
helpers turn its current frame into a frame dictionary for `analyze`.
"""

from __future__ import annotations

import warnings
from collections.abc import Iterable, Iterator
from typing import Any

import numpy as np

from ._topology import Selection, TopologyError, build_molecules, hydrogen_pairs, stretched_hydrogen, whole_water_hint

ANGSTROM_PER_NM = 10.0
# Why a hydrogen far from its oxygen is refused: names and order come from the topology, coordinates from the file.
ORDER_HINT = ("the topology's atom order must match the trajectory (atom i of the topology names atom i "
              "of every frame)")
# A later frame failing where the first frame read passed: the order is the same, the coordinates are not.
DAMAGE_HINT = "the first frame read has whole waters with the same topology: this frame's coordinates look damaged"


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
    where = _where(group)
    box = _box(group.dimensions, where)
    if box is not None:
        frame["box"] = box
    # One file naming its own atoms (.tpr, .pdb, .gro) cannot be in another order than itself.
    alone = str(getattr(group.universe, "filename", "")) == _source(group)
    _check_hydrogens(frame, hydrogen_pairs(waters), _atom_namer(group), where,
                     whole_water_hint(box) if alone else ORDER_HINT)
    return frame


def iter_frames(universe: Any, start: int | None = None, stop: int | None = None, step: int | None = None,
                **selection: Any) -> Iterator[tuple[int, dict[str, Any]]]:
    """(frame number, frame dictionary) for trajectory[start:stop:step].

    The residue classification is done once; only positions and box change.
    """
    for number, _, frame in iter_timed_frames(universe, start, stop, step, **selection):
        yield number, frame


def iter_timed_frames(universe: Any, start: int | None = None, stop: int | None = None, step: int | None = None,
                      **selection: Any) -> Iterator[tuple[int, float | None, dict[str, Any]]]:
    """(frame number, time in ps or None, frame dictionary) for trajectory[start:stop:step].

    Frames are read one at a time: one that cannot be converted raises
    ValueError naming the file and the frame after the frames before it
    have been yielded. The time is None for a file without times (a .tpr,
    a .pdb) rather than one MDAnalysis makes up.
    """
    trajectory = universe.trajectory
    # Single-frame readers (.tpr) number their frame -1: count from the slice instead.
    numbers = range(*slice(start, stop, step).indices(len(trajectory)))
    source = _source(universe.atoms)
    template = None
    pairs = np.empty((0, 2), dtype=np.int64)
    for number, timestep in zip(numbers, trajectory[start:stop:step]):
        if template is None:
            template = frame_from_atoms(universe, **selection)
            pairs = hydrogen_pairs(template["waters"])
            frame = template
        else:
            where = f"{source}, frame {number}"
            frame = {"positions": np.asarray(universe.atoms.positions, dtype=np.float64) / ANGSTROM_PER_NM,
                     "waters": template["waters"], "guests": template["guests"]}
            box = _box(universe.dimensions, where)
            if box is not None:
                frame["box"] = box
            _check_hydrogens(frame, pairs, _atom_namer(universe.atoms), where, DAMAGE_HINT)
        yield number, _time(timestep), frame


def _time(timestep: Any) -> float | None:
    if "time" in timestep.data:
        return float(timestep.time)
    # Without a stored time MDAnalysis counts frames times a dt it may have to invent (with a warning).
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        time = float(timestep.time)
    return None if any("no dt information" in str(w.message) for w in caught) else time


def _check_hydrogens(frame: dict[str, Any], pairs: np.ndarray, label: Any, where: str,
                     hint: str = ORDER_HINT) -> None:
    problem = stretched_hydrogen(frame["positions"], frame.get("box"), pairs, label)
    if problem is not None:
        raise ValueError(f"{where}: {problem}; {hint}")


def _atom_namer(group: Any) -> Any:
    return lambda atom: f"{group.names[atom]} of {group.resnames[atom]}{group.resids[atom]} (atom {atom})"


def _where(group: Any) -> str:
    """The file and, in a trajectory of several frames, the current frame."""
    trajectory = getattr(group.universe, "trajectory", None)
    number = getattr(getattr(trajectory, "ts", None), "frame", -1)
    if trajectory is not None and len(trajectory) > 1 and number >= 0:
        return f"{_source(group)}, frame {number}"
    return _source(group)


def _source(group: Any) -> str:
    filename = getattr(getattr(group.universe, "trajectory", None), "filename", None)
    return str(filename) if filename else "the universe"


def _box(dimensions: Any, where: str) -> list[float] | None:
    if dimensions is None:
        return None
    dimensions = np.asarray(dimensions, dtype=np.float64)
    lengths, angles = dimensions[:3], dimensions[3:6]
    if not np.all(lengths > 0):
        return None
    if angles.size == 3 and not np.allclose(angles, 90.0, atol=1e-3):
        raise ValueError(f"{where}: triclinic boxes are not supported (angles {angles.tolist()})")
    return [float(v) for v in lengths / ANGSTROM_PER_NM]
