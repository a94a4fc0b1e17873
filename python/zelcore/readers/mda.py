"""Frames from MDAnalysis (optional dependency, imported only when used).

MDAnalysis reads XTC, TRR, DCD, PDB, GRO and many more formats; these
helpers turn its current frame into a `Frame` (or a frame dictionary) for
`analyze`.
"""

from __future__ import annotations

import warnings
from collections.abc import Callable, Iterable, Iterator
from typing import Any

import numpy as np

from ..frame import Frame
from ._topology import (
    Selection,
    TopologyError,
    build_molecules,
    reader_labels,
    stretched_hydrogen,
    water_pairs,
    whole_water_hint,
)
from .gro import KEEP, SKIP, STOP
from .index import IndexGroup

ANGSTROM_PER_NM = 10.0
# Why a hydrogen far from its oxygen is refused: names and order come from the topology, coordinates from the file.
ORDER_HINT = ("the topology's atom order must match the trajectory (atom i of the topology names atom i "
              "of every frame)")
# A later frame failing where the first frame read passed: the order is the same, the coordinates are not.
DAMAGE_HINT = "the first frame read has whole waters with the same topology: this frame's coordinates look damaged"


def frame_from_atoms(atoms: Any, *, water_resnames: Iterable[str] | None = None,
                     guest_resnames: Iterable[str] | None = None, water_oxygen: Iterable[str] | str | None = None,
                     water_atoms: Any = None, guest_atoms: Any = None) -> dict[str, Any]:
    """The current frame of an MDAnalysis `Universe` or `AtomGroup`.

    Waters and guests are chosen by residue name (as in `read_gro`), or by
    atoms: `water_atoms` / `guest_atoms` take an MDAnalysis selection string
    ("type 1 2", "resname SOL"), 0-based indices within the group or an
    `IndexGroup`. Atoms chosen so are grouped into molecules by residue (by
    bonded fragment, or one molecule per atom, where the file has no
    residues: a LAMMPS data file without molecule ids, atoms of molecule 0);
    in each water the heaviest atom is the oxygen, atoms lighter than 2.5 u
    are hydrogens and massless ones virtual sites (names decide where masses
    are unknown, or with `water_oxygen`). A water of one atom is a
    single-site water. Atom indices in the frame are positions within the
    group. MDAnalysis works in Angstrom; the frame is in nm, a triclinic cell
    as "box_vectors" (rows a, b, c). `Frame.from_mda` gives it as arrays.
    """
    return frame_arrays(atoms, water_resnames=water_resnames, guest_resnames=guest_resnames,
                        water_oxygen=water_oxygen, water_atoms=water_atoms, guest_atoms=guest_atoms).to_dict()


def frame_arrays(atoms: Any, *, water_resnames: Iterable[str] | None = None,
                 guest_resnames: Iterable[str] | None = None, water_oxygen: Iterable[str] | str | None = None,
                 water_atoms: Any = None, guest_atoms: Any = None, cls: type[Frame] = Frame) -> Frame:
    """`frame_from_atoms` as a `cls` (a `Frame`), with the trajectory's current frame number as its
    index, its time (None where the file stores none) and the file as its source."""
    group = atoms.atoms  # a Universe and an AtomGroup both have .atoms
    source = _source(group)
    try:
        selection = Selection.make(water_resnames, guest_resnames, water_oxygen,
                                   _selected(group, water_atoms, "water", source),
                                   _selected(group, guest_atoms, "guest", source))
    except TypeError as error:
        raise TopologyError(f"{source}: {error}") from None
    resnames = _attribute(group, "resnames")
    names = _attribute(group, "names")
    if names is None:
        names = _attribute(group, "types")  # LAMMPS data files number their atom types, naming nothing
    by_resname = selection.water_atoms is None or (selection.guest_atoms is None
                                                   and selection.guest_resnames is not None)
    if names is None:
        raise TopologyError(
            f"{source} holds no residue or atom names: a trajectory file alone (.xtc, .trr, .dcd, ...) has none; "
            "load it together with a topology of the same system (on the command line: pass --topology conf.gro)"
        )
    if resnames is None and by_resname:
        raise TopologyError(
            f"{source} holds no residue names (a LAMMPS data file numbers atom types instead): choose the waters "
            "and guests by atoms, with an MDAnalysis selection (on the command line: --water 'type 1 2' "
            "--guests 'type 3') or an index group (--index FILE.ndx --water-group NAME --guest-group NAME)"
        )
    keys, resids, loose = _molecules(group, resnames is not None)
    masses = _attribute(group, "masses") if selection.water_atoms is not None else None
    hint = ("; the file gives no molecules for these atoms (no residue or molecule ids, no bonds), so each atom "
            "is a molecule: give molecule ids (LAMMPS atom_style full or molecular) or select the oxygens only "
            "(bonds then by O-O distance)") if loose else ""
    molecules = build_molecules(
        keys, resnames, resids, names, selection,
        where=lambda atom: f"{source}, atom {atom} (index {group[atom].index})", source=source,
        masses=None if masses is None else np.asarray(masses, dtype=np.float64), grouping_hint=hint,
    )
    elements = _attribute(group, "elements")
    if elements is not None:  # read from the file (PDB element column, TPR), better than a name's guess
        for guest in molecules.guests:
            guest["elements"] = [str(elements[atom]).strip() for atom in guest["atoms"]]
    positions = np.asarray(group.positions, dtype=np.float64) / ANGSTROM_PER_NM
    where = _where(group)
    box = _cell(group.dimensions, where)
    timestep = getattr(group.universe.trajectory, "ts", None)
    number = getattr(timestep, "frame", 0)
    frame = cls._trusted(positions, molecules.oxygens, molecules.hydrogens, box, molecules.guests,
                         index=max(int(number), 0), time=None if timestep is None else _time(timestep),
                         source=None if source == "the universe" else source,
                         labels=reader_labels(molecules.water_resnames, _origin(timestep)))
    # One file naming its own atoms (.tpr, .pdb, .gro) cannot be in another order than itself.
    alone = str(getattr(group.universe, "filename", "")) == _source(group)
    _check_hydrogens(frame, water_pairs(molecules.oxygens, molecules.hydrogens), _atom_namer(group, names, resnames),
                     where, whole_water_hint(box) if alone else ORDER_HINT)
    return frame


def _attribute(group: Any, name: str) -> Any:
    """A per-atom topology attribute, None where the file gives none (MDAnalysis' NoDataError)."""
    try:
        return getattr(group, name)
    except AttributeError:  # NoDataError is an AttributeError
        return None


def _selected(group: Any, choice: Any, role: str, source: str) -> Any:
    """An MDAnalysis selection string as the 0-based indices (within `group`) of the atoms it selects."""
    if not isinstance(choice, str):
        return choice
    try:
        chosen = group.select_atoms(choice)
    except Exception as error:  # MDAnalysis' SelectionError and the parser's own errors
        raise TopologyError(f"{source}: the {role} selection {choice!r} is not understood: {error}") from None
    if not len(chosen):
        types = _attribute(group, "types")
        present = "" if types is None else f"; atom types present: {', '.join(sorted(set(map(str, types)))[:20])}"
        raise TopologyError(f"{source}: the {role} selection {choice!r} selects no atom{present}")
    return IndexGroup(f"the {role} selection {choice!r}", np.flatnonzero(np.isin(group.indices, chosen.indices)))


def _molecules(group: Any, named: bool) -> tuple[np.ndarray, np.ndarray, bool]:
    """(molecule key per atom, molecule number per atom, whether some atoms have no molecule).

    Residues are molecules. In a file without residue names (a LAMMPS data
    file) one residue for every atom means no residues (atom_style atomic),
    and atoms of molecule 0 belong to none: those are grouped by bonded
    fragment, or are one molecule each without bonds.
    """
    keys = np.asarray(group.resindices, dtype=np.int64).copy()
    resids = np.asarray(group.resids, dtype=np.int64).copy()
    universe = group.universe
    if named:
        return keys, resids, False
    if len(universe.residues) == 1 and len(universe.atoms) > 1:
        loose = np.ones(len(keys), dtype=bool)
    else:
        loose = resids == 0
    if not loose.any():
        return keys, resids, False
    fragments = _attribute(group, "fragindices")  # needs bonds
    bonded = fragments is not None and len(_attribute(universe.atoms, "bonds") or ()) > 0
    numbers = np.asarray(fragments, dtype=np.int64) if bonded else np.asarray(group.indices, dtype=np.int64)
    keys[loose] = -1 - numbers[loose]
    resids[loose] = 1 + numbers[loose]
    return keys, resids, not bonded


def iter_frames(universe: Any, start: int | None = None, stop: int | None = None, step: int | None = None,
                **selection: Any) -> Iterator[tuple[int, dict[str, Any]]]:
    """(frame number, frame dictionary) for trajectory[start:stop:step].

    The residue classification is done once; only positions and box change.
    """
    for number, _, frame in iter_timed_frames(universe, start, stop, step, **selection):
        yield number, frame.to_dict()


def iter_timed_frames(universe: Any, start: int | None = None, stop: int | None = None, step: int | None = None,
                      pick: Callable[[int, float | None], str] | None = None, cls: type[Frame] = Frame,
                      **selection: Any) -> Iterator[tuple[int, float | None, Frame]]:
    """(frame number, time in ps or None, frame) for trajectory[start:stop:step]; each frame a `cls`
    with that number as its index, its time and the file as its source.

    Frames are read one at a time: one that cannot be converted raises
    ValueError naming the file and the frame after the frames before it
    have been yielded. The time is None for a file without times (a .tpr,
    a .pdb, a LAMMPS dump, which stores steps) rather than one MDAnalysis
    makes up. `pick(number, time)` returns KEEP, SKIP or STOP for each frame
    before it is converted. The frames share the first one's waters and
    guests.
    """
    trajectory = universe.trajectory
    # Single-frame readers (.tpr) number their frame -1: count from the slice instead.
    numbers = range(*slice(start, stop, step).indices(len(trajectory)))
    source = _source(universe.atoms)
    template: Frame | None = None
    pairs = np.empty((0, 2), dtype=np.int64)
    namer: Any = None
    for number, timestep in zip(numbers, trajectory[start:stop:step]):
        time = _time(timestep)
        choice = KEEP if pick is None else pick(number, time)
        if choice == STOP:
            return
        if choice == SKIP:
            continue
        if template is None:
            template = frame_arrays(universe, cls=cls, **selection)
            pairs = water_pairs(template.oxygens, template.hydrogens)
            names = _attribute(universe.atoms, "names")
            namer = _atom_namer(universe.atoms, _attribute(universe.atoms, "types") if names is None else names,
                                _attribute(universe.atoms, "resnames"))
            frame = template.located(number, time, template.source)
        else:
            where = f"{source}, frame {number}"
            frame = cls._trusted(np.asarray(universe.atoms.positions, dtype=np.float64) / ANGSTROM_PER_NM,
                                 template.oxygens, template.hydrogens, _cell(universe.dimensions, where),
                                 template.guests, index=number, time=time, source=template.source,
                                 waters=template._waters,
                                 labels=reader_labels(template.labels.get("water_resnames"), _origin(timestep)))
            _check_hydrogens(frame, pairs, namer, where, DAMAGE_HINT)
        yield number, time, frame


# Where a reader's transformation keeps the lower corner (Angstrom) of the frame's box, which it
# added back to the positions (`trajectory.DumpOrigin`).
ORIGIN_KEY = "box_origin"


def _origin(timestep: Any) -> np.ndarray | None:
    """The frame's box corner in nm, where the reader put the positions back in the input's frame."""
    corner = None if timestep is None else timestep.data.get(ORIGIN_KEY)
    return None if corner is None else np.asarray(corner, dtype=np.float64) / ANGSTROM_PER_NM


def _time(timestep: Any) -> float | None:
    if "step" in timestep.data and "dt" not in timestep.data:
        return None  # a LAMMPS dump: its "time" is the step times a dt MDAnalysis makes up
    if "time" in timestep.data:
        return float(timestep.time)
    # Without a stored time MDAnalysis counts frames times a dt it may have to invent (with a warning).
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        time = float(timestep.time)
    return None if any("no dt information" in str(w.message) for w in caught) else time


def _check_hydrogens(frame: Frame | dict[str, Any], pairs: np.ndarray, label: Any, where: str,
                     hint: str = ORDER_HINT) -> None:
    """Refuse a frame (a Frame or a frame dictionary) with a hydrogen far from its oxygen."""
    if isinstance(frame, Frame):
        problem = stretched_hydrogen(frame.positions, frame.box, pairs, label)
    else:
        problem = stretched_hydrogen(frame["positions"], frame, pairs, label)
    if problem is not None:
        raise ValueError(f"{where}: {problem}; {hint}")


def _atom_namer(group: Any, names: Any, resnames: Any) -> Any:
    if resnames is None:
        return lambda atom: f"{names[atom]} of molecule {group.resids[atom]} (atom {atom})"
    return lambda atom: f"{names[atom]} of {resnames[atom]}{group.resids[atom]} (atom {atom})"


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


# Angles (degrees) within this of 90 make an orthorhombic box: files store them rounded.
RIGHT_ANGLE_TOLERANCE = 1e-3


def _cell(dimensions: Any, where: str) -> list[float] | np.ndarray | None:
    """The cell of MDAnalysis dimensions [a, b, c, alpha, beta, gamma] (Angstrom, degrees): 3
    lengths (nm) for right angles, a (3, 3) array of rows a, b, c (nm) otherwise, None without a
    box."""
    if dimensions is None:
        return None
    dimensions = np.asarray(dimensions, dtype=np.float64)
    lengths, angles = dimensions[:3], dimensions[3:6]
    if not np.all(lengths > 0):
        return None
    if angles.size < 3 or np.allclose(angles, 90.0, atol=RIGHT_ANGLE_TOLERANCE):
        return [float(v) for v in lengths / ANGSTROM_PER_NM]
    from MDAnalysis.lib.mdamath import triclinic_vectors

    vectors = np.asarray(triclinic_vectors(dimensions), dtype=np.float64) / ANGSTROM_PER_NM
    if not np.all(np.isfinite(vectors)) or not np.linalg.det(vectors) > 1e-12:
        raise ValueError(f"{where}: the box {dimensions.tolist()} (lengths in Angstrom, angles in degrees) "
                         "is not a cell of positive volume")
    return vectors


def _set_box(frame: dict[str, Any], dimensions: Any, where: str) -> None:
    """The cell of MDAnalysis dimensions in a frame dictionary: "box" of 3 lengths (nm) for right
    angles, "box_vectors" (rows a, b, c, nm) otherwise, nothing without a box."""
    cell = _cell(dimensions, where)
    if isinstance(cell, np.ndarray):
        frame["box_vectors"] = cell
    elif cell is not None:
        frame["box"] = cell
