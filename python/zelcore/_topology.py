"""Turning atoms with residue and atom names into the frame dictionary.

Shared by the .gro reader and the MDAnalysis adapter: both hand over flat
per-atom arrays (residue key, residue name, residue number, atom name) and
get back the "waters" and "guests" entries of a frame.
"""

from __future__ import annotations

from dataclasses import dataclass
from typing import Iterable, Sequence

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
             guest_resnames: Iterable[str] | None = None) -> "Selection":
        waters = WATER_RESNAMES if water_resnames is None else frozenset(n.upper() for n in water_resnames)
        guests = None if guest_resnames is None else frozenset(n.upper() for n in guest_resnames)
        return cls(waters, guests)


def build_molecules(residue_keys: Sequence, resnames: Sequence[str], resids: Sequence[int],
                    atom_names: Sequence[str], selection: Selection, where=None):
    """Return (waters, guests) for atoms listed in file order.

    Consecutive atoms with the same residue key form one residue. `where(i)`
    names atom i in error messages (for example its line in a file).
    """
    where = where or (lambda i: f"atom {i}")
    waters: list[dict] = []
    guests: list[dict] = []
    start = 0
    count = len(atom_names)
    while start < count:
        stop = start + 1
        while stop < count and residue_keys[stop] == residue_keys[start]:
            stop += 1
        resname = str(resnames[start]).strip()
        if resname.upper() in selection.water_resnames:
            waters.append(_water(range(start, stop), resname, resids[start], atom_names, where))
        elif selection.guest_resnames is None or resname.upper() in selection.guest_resnames:
            # Residues left out of an explicit guest list are simply not guests.
            atoms = list(range(start, stop))
            guest = {"resid": int(resids[start]), "resname": resname, "atoms": atoms}
            if len(atoms) == 1:
                guest["center_atom"] = atoms[0]
            guests.append(guest)
        start = stop
    return waters, guests


def _water(atoms: range, resname: str, resid: int, atom_names: Sequence[str], where) -> dict:
    oxygen = None
    hydrogens = []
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
