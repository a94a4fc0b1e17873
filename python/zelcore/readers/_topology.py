"""Turning atoms with residue and atom names into the frame dictionary.

Shared by the .gro reader and the MDAnalysis adapter: both hand over flat
per-atom arrays (residue key, residue name, residue number, atom name) and
get back the "waters" and "guests" entries of a frame.
"""

from __future__ import annotations

import warnings
from collections import Counter
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..options import InputWarning

WATER_RESNAMES = frozenset(
    {"SOL", "HOH", "WAT", "H2O", "TIP3", "TIP3P", "TIP4", "TIP4P", "TIP5", "TIP5P",
     "T3P", "T4P", "T5P", "SPC", "SPCE", "SWM4", "OPC", "OPC3"}
)
OXYGEN_NAMES = frozenset({"OW", "O", "OH2", "OW1", "OX"})
# Massless interaction sites of 4- and 5-site water models.
VIRTUAL_SITE_NAMES = frozenset({"MW", "MW1", "EPW", "EP", "EP1", "EP2", "LP", "LP1", "LP2", "M", "DUM", "MWS"})


class TopologyError(ValueError):
    """A residue that cannot be read as a water or a guest."""


@dataclass
class Selection:
    """Which residues are waters and which are guests."""

    water_resnames: frozenset[str] = WATER_RESNAMES
    # None: every residue that is not a water is a guest.
    guest_resnames: frozenset[str] | None = None

    @classmethod
    def make(cls, water_resnames: Iterable[str] | None = None,
             guest_resnames: Iterable[str] | None = None) -> Selection:
        waters = WATER_RESNAMES if water_resnames is None else frozenset(n.upper() for n in water_resnames)
        guests = None if guest_resnames is None else frozenset(n.upper() for n in guest_resnames)
        return cls(waters, guests)


def build_molecules(residue_keys: Sequence[Any], resnames: Sequence[str], resids: Sequence[int],
                    atom_names: Sequence[str], selection: Selection,
                    where: Callable[[int], str] | None = None,
                    source: str = "the frame") -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
    """Return (waters, guests) for atoms listed in file order.

    Consecutive atoms with the same residue key form one residue. `where(i)`
    names atom i in error messages (for example its line in a file), `source`
    names the whole input. A selection that finds no water is refused; guest
    names that match nothing and waters with fewer hydrogens than the others
    give an `InputWarning`.
    """
    name_of = where or (lambda i: f"atom {i}")
    waters: list[dict[str, Any]] = []
    water_names: list[tuple[str, list[str]]] = []  # residue label, hydrogen names
    guests: list[dict[str, Any]] = []
    present: Counter[str] = Counter()
    start = 0
    count = len(atom_names)
    while start < count:
        stop = start + 1
        while stop < count and residue_keys[stop] == residue_keys[start]:
            stop += 1
        resname = str(resnames[start]).strip()
        present[resname] += 1
        if resname.upper() in selection.water_resnames:
            water = _water(range(start, stop), resname, resids[start], atom_names, name_of)
            waters.append(water)
            water_names.append((f"{resname}{resids[start]}",
                                [str(atom_names[h]).strip() for h in water["hydrogens"]]))
        elif selection.guest_resnames is None or resname.upper() in selection.guest_resnames:
            # Residues left out of an explicit guest list are simply not guests.
            atoms = list(range(start, stop))
            guest: dict[str, Any] = {"resid": int(resids[start]), "resname": resname, "atoms": atoms,
                                     "names": [str(atom_names[atom]).strip() for atom in atoms]}
            if len(atoms) == 1:
                guest["center_atom"] = atoms[0]
            guests.append(guest)
        start = stop
    if not waters:
        raise TopologyError(f"{source}: no water found; {_present_text(present)}; water residue names "
                            f"looked for: {', '.join(sorted(selection.water_resnames))}")
    for message in _selection_messages(selection, present) + _hydrogen_messages(water_names):
        warnings.warn(f"{source}: {message}", InputWarning, stacklevel=2)
    return waters, guests


def _present_text(present: Counter[str]) -> str:
    names = ", ".join(f"{name or '(blank)'} x{n}" for name, n in present.most_common())
    return f"residue names present: {names or 'none'}"


def _selection_messages(selection: Selection, present: Counter[str]) -> list[str]:
    if selection.guest_resnames is None:
        return []
    upper = {name.upper() for name in present}
    missing = sorted(name for name in selection.guest_resnames if name not in upper)
    if not missing:
        return []
    return [f"no residue named {', '.join(missing)} for the guests; {_present_text(present)}"]


def _hydrogen_messages(water_names: list[tuple[str, list[str]]]) -> list[str]:
    """Waters listing fewer hydrogens than most waters: a missing atom, not an
    oxygen-only model. They donate fewer hydrogen bonds, so cages through them
    are lost, and they get no F4."""
    full = max(len(names) for _, names in water_names)
    if full < 2:
        return []
    expected = Counter(tuple(names) for _, names in water_names if len(names) == full).most_common(1)[0][0]
    short = [(label, [h for h in expected if h not in names]) for label, names in water_names if len(names) < full]
    if not short:
        return []
    shown = "; ".join(f"{label} lacks {', '.join(missing) or 'a hydrogen'}" for label, missing in short[:5])
    more = f"; and {len(short) - 5} more" if len(short) > 5 else ""
    return [f"{len(short)} of {len(water_names)} waters have fewer hydrogens than the others ({', '.join(expected)}): "
            f"{shown}{more}; they donate fewer hydrogen bonds, so cages through them are lost"]


def _water(atoms: range, resname: str, resid: int, atom_names: Sequence[str],
           where: Callable[[int], str]) -> dict[str, Any]:
    oxygen = None
    hydrogens: list[int] = []
    for atom in atoms:
        name = str(atom_names[atom]).strip().upper()
        if name in OXYGEN_NAMES:
            if oxygen is not None:
                raise TopologyError(f"{where(atom)}: water residue {resname}{resid} has a second oxygen ({name})")
            oxygen = atom
        elif name.startswith("H"):
            hydrogens.append(atom)
        elif name in VIRTUAL_SITE_NAMES:
            continue
        else:
            raise TopologyError(
                f"{where(atom)}: atom {name!r} of water residue {resname}{resid} is neither an oxygen "
                f"({', '.join(sorted(OXYGEN_NAMES))}), a hydrogen (H...) nor a virtual site "
                f"({', '.join(sorted(VIRTUAL_SITE_NAMES))})"
            )
    if oxygen is None:
        raise TopologyError(f"{where(atoms[0])}: water residue {resname}{resid} has no oxygen atom")
    return {"oxygen": oxygen, "hydrogens": hydrogens}


def unit_messages(frame: dict[str, Any], source: str = "the frame") -> list[str]:
    """A frame whose coordinates look like Angstrom rather than nm.

    In Angstrom every O-O distance is ten times too long: the graph gets no
    bond and the F4 warning then blames the hydrogens. The median O-H length
    (0.096 nm) tells the unit; oxygen-only frames fall back on the number of
    waters per nm^3 of the space they occupy (about 30 in nm, 0.03 in A).
    """
    positions = np.asarray(frame["positions"], dtype=np.float64)
    waters = frame["waters"][:2000]
    pairs = [(w["oxygen"], w["hydrogens"][0]) for w in waters if w.get("hydrogens")]
    if pairs:
        oxygens, hydrogens = np.array(pairs).T
        length = float(np.median(np.linalg.norm(positions[hydrogens] - positions[oxygens], axis=1)))
        if 0.5 <= length <= 2.0:
            return [f"{source}: coordinates look like Angstrom, not nm: the median O-H length is {length:.3f} "
                    "where about 0.096 nm is expected; divide positions and box by 10"]
        return []
    if len(frame["waters"]) < 8:
        return []
    oxygens = positions[[w["oxygen"] for w in frame["waters"]]]
    volume = float(np.prod(np.ptp(oxygens, axis=0)))
    density = len(oxygens) / volume if volume > 0 else float("inf")
    if density < 0.5:
        return [f"{source}: coordinates look like Angstrom, not nm: {density:.3g} waters per nm^3 where "
                "about 30 are expected; divide positions and box by 10"]
    return []
