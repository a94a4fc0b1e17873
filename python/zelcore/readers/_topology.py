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
            f"{shown}{more}; they donate fewer hydrogen bonds, so cages through them are lost; to bond waters by "
            'their oxygens alone, pass the option bond_mode "oo" (--options \'{"bond_mode": "oo"}\')']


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


# Waters the unit check looks at, spread over the whole list: cheap next to
# the analysis of a frame of 10^5 waters.
SAMPLE_WATERS = 2000


def unit_messages(frame: dict[str, Any], source: str = "the frame") -> list[str]:
    """A frame whose coordinates look like Angstrom rather than nm.

    In Angstrom every O-O distance is ten times too long: the graph gets no
    bond and the F4 warning then blames the hydrogens. The median O-H length
    (0.096 nm) tells the unit; oxygen-only frames fall back on the number of
    waters per nm^3 of the space they occupy (about 30 in nm, 0.03 in A).
    Both look at a sample of waters; positions may be an array or a list.
    """
    positions = frame["positions"] if "positions" in frame else frame["coordinates"]
    waters = frame["waters"]
    sample = sample_waters(waters)
    pairs = hydrogen_pairs(sample)
    if len(pairs):
        delta = position_rows(positions, pairs[:, 1]) - position_rows(positions, pairs[:, 0])
        length = float(np.median(np.linalg.norm(delta, axis=1)))
        if 0.5 <= length <= 2.0:
            return [f"{source}: coordinates look like Angstrom, not nm: the median O-H length is {length:.3f} "
                    "where about 0.096 nm is expected; divide positions and box by 10"]
        return []
    if len(waters) < 8:
        return []
    # The sampled oxygens span at most the space of all: the density is never underestimated.
    oxygens = position_rows(positions, np.array([w["oxygen"] for w in sample], dtype=np.int64))
    volume = float(np.prod(np.ptp(oxygens, axis=0)))
    density = len(waters) / volume if volume > 0 else float("inf")
    if density < 0.5:
        return [f"{source}: coordinates look like Angstrom, not nm: {density:.3g} waters per nm^3 where "
                "about 30 are expected; divide positions and box by 10"]
    return []


def sample_waters(waters: Sequence[dict[str, Any]]) -> Sequence[dict[str, Any]]:
    """At most SAMPLE_WATERS waters, every k-th of the list."""
    return waters[::-(-len(waters) // SAMPLE_WATERS) or 1]


def position_rows(positions: Any, atoms: np.ndarray) -> np.ndarray:
    """Positions of `atoms` as (k, 3) floats, without converting a long list whole."""
    if isinstance(positions, np.ndarray):
        return np.asarray(positions[atoms], dtype=np.float64).reshape(len(atoms), 3)
    return np.array([[float(v) for v in positions[int(a)]] for a in atoms], dtype=np.float64).reshape(-1, 3)


def whole_water_hint(box: Sequence[float] | None) -> str:
    """Why a file that names its own atoms has a hydrogen far from its oxygen."""
    split = "" if box is not None else (", or the water is split across the edge of a box the file does not give "
                                        "(gmx trjconv -pbc mol makes molecules whole)")
    return f"the water's atoms are misnamed or out of order{split}"


# A water's O-H bond is about 0.1 nm and the H-H distance inside it 0.15 nm:
# a hydrogen farther than this is not bonded to its oxygen, which is what
# atoms named in one order but stored in another (even within one water) give.
MAX_OH_NM = 0.13


def hydrogen_pairs(waters: Sequence[dict[str, Any]]) -> np.ndarray:
    """(oxygen, hydrogen) atom indices of every water hydrogen, shape (k, 2)."""
    pairs = [(w["oxygen"], h) for w in waters for h in w.get("hydrogens") or ()]
    return np.array(pairs, dtype=np.int64).reshape(-1, 2)


def stretched_hydrogen(positions: np.ndarray, box: Sequence[float] | None, pairs: np.ndarray,
                       label: Callable[[int], str]) -> str | None:
    """The first hydrogen farther than MAX_OH_NM from its oxygen (minimum
    image in the box), named by `label(atom)`, or None.

    Coordinates in Angstrom put every hydrogen about 0.96 away; that is left
    to `unit_messages`, which says so.
    """
    if not len(pairs):
        return None
    delta = positions[pairs[:, 1]] - positions[pairs[:, 0]]
    if box is not None:
        lengths = np.asarray(box, dtype=np.float64).reshape(-1)[:3]
        periodic = np.isfinite(lengths) & (lengths > 0)
        if periodic.any():
            delta[:, periodic] -= lengths[periodic] * np.round(delta[:, periodic] / lengths[periodic])
    distance = np.sqrt(np.einsum("ij,ij->i", delta, delta))
    bad = np.flatnonzero(distance > MAX_OH_NM)  # NaN compares false: the core reports non-finite input
    if not bad.size or np.mean((distance > 0.5) & (distance < 2.0)) > 0.9:
        return None
    first = int(bad[0])
    oxygen, hydrogen = (int(v) for v in pairs[first])
    return (f"the hydrogen {label(hydrogen)} is {distance[first]:.3f} nm from the oxygen {label(oxygen)} "
            f"(a bond is about 0.1 nm; {bad.size} of {len(pairs)} hydrogens are farther than {MAX_OH_NM} nm)")
