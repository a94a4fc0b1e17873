"""Turning atoms with residue and atom names into the frame dictionary.

Shared by the .gro reader and the MDAnalysis adapter: both hand over flat
per-atom arrays (residue key, residue name, residue number, atom name) and
get back the "waters" and "guests" entries of a frame.
"""

from __future__ import annotations

import warnings
from collections import Counter
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._cages import minimum_image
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
    """Which residues or atoms are waters and which are guests."""

    water_resnames: frozenset[str] = WATER_RESNAMES
    # None: every residue that is not a water is a guest.
    guest_resnames: frozenset[str] | None = None
    # Atom names of the water oxygen; None: OXYGEN_NAMES.
    water_oxygen: frozenset[str] | None = None
    # Atoms chosen by number (0-based; an index group, a resolved MDAnalysis selection) replace the
    # residue names for their role; the labels name the choice in messages.
    water_atoms: np.ndarray | None = None
    guest_atoms: np.ndarray | None = None
    water_label: str = "the water atoms"
    guest_label: str = "the guest atoms"

    @classmethod
    def make(cls, water_resnames: Iterable[str] | None = None, guest_resnames: Iterable[str] | None = None,
             water_oxygen: Iterable[str] | str | None = None, water_atoms: Any = None,
             guest_atoms: Any = None) -> Selection:
        waters = WATER_RESNAMES if water_resnames is None else frozenset(n.upper() for n in water_resnames)
        guests = None if guest_resnames is None else frozenset(n.upper() for n in guest_resnames)
        if isinstance(water_oxygen, str):
            water_oxygen = [water_oxygen]
        oxygens = None if water_oxygen is None else frozenset(n.strip().upper() for n in water_oxygen)
        water, water_label = atom_choice(water_atoms, "water")
        guest, guest_label = atom_choice(guest_atoms, "guest")
        return cls(waters, guests, oxygens, water, guest, water_label, guest_label)

    @property
    def oxygen_names(self) -> frozenset[str]:
        return OXYGEN_NAMES if self.water_oxygen is None else self.water_oxygen


def atom_choice(value: Any, role: str) -> tuple[np.ndarray | None, str]:
    """Atom indices (0-based) and their label from an index group or a sequence of indices."""
    if value is None:
        return None, f"the {role} atoms"
    if isinstance(value, str):
        raise TypeError(f"the {role} selection {value!r} is an MDAnalysis selection: read the file with "
                        "MDAnalysis (open_frames does), or give 0-based atom indices")
    label = str(getattr(value, "label", f"the {role} atoms"))
    atoms = np.asarray(getattr(value, "atoms", value))
    if atoms.size and not np.issubdtype(atoms.dtype, np.integer):
        raise TypeError(f"{label}: atom indices must be integers, got {atoms.dtype}")
    return atoms.astype(np.int64).reshape(-1), label


# Masses (u) that tell the atoms of a water chosen by selection apart: its heaviest atom is the
# oxygen, atoms lighter than HYDROGEN_MASS (1H 1.008 u, 2H 2.014 u) its hydrogens, and atoms
# lighter than MASSLESS the virtual sites of 4- and 5-site models (mass 0).
HYDROGEN_MASS = 2.5
MASSLESS = 0.5


def _masks(selection: Selection, count: int, source: str) -> tuple[np.ndarray | None, np.ndarray | None]:
    masks: list[np.ndarray | None] = []
    for atoms, label in ((selection.water_atoms, selection.water_label),
                         (selection.guest_atoms, selection.guest_label)):
        if atoms is None:
            masks.append(None)
            continue
        outside = atoms[(atoms < 0) | (atoms >= count)]
        if outside.size:
            raise TopologyError(f"{source}: {label} names atom {int(outside[0]) + 1} (numbered from 1), but the "
                                f"file has {count} atoms: the index file or selection belongs to another system")
        mask = np.zeros(count, dtype=bool)
        mask[atoms] = True
        masks.append(mask)
    water, guest = masks
    if water is not None and not water.any():
        raise TopologyError(f"{source}: {selection.water_label} holds no atom: no water to analyse")
    if water is not None and guest is not None and (water & guest).any():
        atom = int(np.flatnonzero(water & guest)[0])
        raise TopologyError(f"{source}: atom {atom + 1} (numbered from 1) is in both {selection.water_label} and "
                            f"{selection.guest_label}: an atom is a water's or a guest's, not both")
    return water, guest


def build_molecules(residue_keys: Sequence[Any] | np.ndarray, resnames: Sequence[str] | None,
                    resids: Sequence[int] | np.ndarray,
                    atom_names: Sequence[str], selection: Selection,
                    where: Callable[[int], str] | None = None,
                    source: str = "the frame", masses: np.ndarray | None = None,
                    grouping_hint: str = "") -> tuple[list[dict[str, Any]], list[dict[str, Any]]]:
    """Return (waters, guests) for atoms listed in file order.

    Consecutive atoms with the same residue key form one residue. `where(i)`
    names atom i in error messages (for example its line in a file), `source`
    names the whole input. Waters are chosen by residue name, or by atoms
    (`selection.water_atoms`); a water of one atom is a single-site water
    (mW, coarse-grained models) without hydrogens. With `masses`, waters
    chosen by atoms are told apart by mass (see HYDROGEN_MASS) rather than by
    atom name. `resnames` None: the file names no residues (guests then carry
    no "resname"). `grouping_hint` is added to messages about waters that are
    not one molecule. A selection that finds no water is refused; guest
    names that match nothing and waters with fewer hydrogens than the others
    give an `InputWarning`.
    """
    name_of = where or (lambda i: f"atom {i}")
    count = len(atom_names)
    water_mask, guest_mask = _masks(selection, count, source)
    by_mass = masses is not None and water_mask is not None and selection.water_oxygen is None
    waters: list[dict[str, Any]] = []
    water_names: list[tuple[str, list[str]]] = []  # residue label, hydrogen names
    guests: list[dict[str, Any]] = []
    present: Counter[str] = Counter()
    start = 0
    while start < count:
        stop = start + 1
        while stop < count and residue_keys[stop] == residue_keys[start]:
            stop += 1
        resname = "" if resnames is None else str(resnames[start]).strip()
        label = f"{resname}{resids[start]}" if resnames is not None else f"molecule {resids[start]}"
        present[resname] += 1
        water_atoms: Sequence[int]
        if water_mask is None:
            water_atoms = range(start, stop) if resname.upper() in selection.water_resnames else range(0)
        else:
            water_atoms = [start + int(k) for k in np.flatnonzero(water_mask[start:stop])]
        if len(water_atoms):
            water = None
            if masses is not None and by_mass:
                water = _water_by_mass(water_atoms, label, masses, atom_names, name_of, grouping_hint)
            if water is None:
                water = _water(water_atoms, label, atom_names, name_of, selection.oxygen_names, grouping_hint)
            waters.append(water)
            water_names.append((label, [str(atom_names[h]).strip() for h in water["hydrogens"]]))
        if guest_mask is not None:
            atoms = [start + int(k) for k in np.flatnonzero(guest_mask[start:stop])]
        elif len(water_atoms) or (selection.guest_resnames is not None
                                  and resname.upper() not in selection.guest_resnames):
            atoms = []  # residues left out of an explicit guest list are simply not guests
        else:
            atoms = list(range(start, stop))
        if atoms:
            guest: dict[str, Any] = {"resid": int(resids[start]), "resname": resname, "atoms": atoms,
                                     "names": [str(atom_names[atom]).strip() for atom in atoms]}
            if resnames is None:
                del guest["resname"]
            if len(atoms) == 1:
                guest["center_atom"] = atoms[0]
            guests.append(guest)
        start = stop
    if not waters:
        raise TopologyError(f"{source}: no water found; {_present_text(present)}; water residue names "
                            f"looked for: {', '.join(sorted(selection.water_resnames))}")
    messages = _hydrogen_messages(water_names)
    if guest_mask is None:
        messages = _selection_messages(selection, present) + messages
    for message in messages:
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


def _water(atoms: Sequence[int], label: str, atom_names: Sequence[str], where: Callable[[int], str],
           oxygen_names: frozenset[str], hint: str = "") -> dict[str, Any]:
    """A water told apart by atom names: the oxygen by name, hydrogens H..., virtual sites skipped."""
    if len(atoms) == 1:
        # One atom is a single-site water (mW, coarse-grained), unless it is named as a hydrogen.
        name = str(atom_names[atoms[0]]).strip().upper()
        if not name.startswith("H") or name in oxygen_names:
            return {"oxygen": atoms[0], "hydrogens": []}
    oxygen = None
    hydrogens: list[int] = []
    for atom in atoms:
        name = str(atom_names[atom]).strip().upper()
        if name in oxygen_names:
            if oxygen is not None:
                raise TopologyError(f"{where(atom)}: water {_residue(label)} has a second oxygen ({name}){hint}")
            oxygen = atom
        elif name.startswith("H"):
            hydrogens.append(atom)
        elif name in VIRTUAL_SITE_NAMES:
            continue
        else:
            raise TopologyError(
                f"{where(atom)}: atom {name!r} of water {_residue(label)} is neither an oxygen "
                f"({', '.join(sorted(oxygen_names))}), a hydrogen (H...) nor a virtual site "
                f"({', '.join(sorted(VIRTUAL_SITE_NAMES))}); another oxygen name is given with "
                "water_oxygen (--water-oxygen NAME)"
            )
    if oxygen is None:
        raise TopologyError(f"{where(atoms[0])}: water {_residue(label)} has no oxygen atom "
                            f"({', '.join(sorted(oxygen_names))}){hint}")
    return {"oxygen": oxygen, "hydrogens": hydrogens}


def _residue(label: str) -> str:
    return label if label.startswith("molecule ") else f"residue {label}"


def _water_by_mass(atoms: Sequence[int], label: str, masses: np.ndarray, atom_names: Sequence[str],
                   where: Callable[[int], str], hint: str = "") -> dict[str, Any] | None:
    """A water told apart by mass: the heaviest atom is the oxygen, atoms lighter than HYDROGEN_MASS
    are hydrogens, massless ones virtual sites. None when no atom has a known mass (names decide)."""
    indices = np.asarray(atoms, dtype=np.int64)
    weights = np.asarray(masses, dtype=np.float64)[indices]
    if not np.any(weights >= MASSLESS):
        return None
    heavy = indices[weights >= HYDROGEN_MASS]
    if len(heavy) == 0:
        raise TopologyError(f"{where(int(indices[0]))}: water {_residue(label)} has no oxygen: its atoms weigh "
                            f"{', '.join(f'{w:g}' for w in weights)} u, none more than a hydrogen{hint}")
    if len(heavy) > 1:
        names = ", ".join(str(atom_names[int(a)]).strip() for a in heavy[:5])
        raise TopologyError(f"{where(int(heavy[1]))}: water {_residue(label)} holds {len(heavy)} atoms heavier "
                            f"than a hydrogen ({names}): a water has one oxygen; select water atoms only{hint}")
    hydrogens = indices[(weights >= MASSLESS) & (weights < HYDROGEN_MASS)]
    return {"oxygen": int(heavy[0]), "hydrogens": [int(h) for h in hydrogens]}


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


def whole_water_hint(cell: Any) -> str:
    """Why a file that names its own atoms has a hydrogen far from its oxygen; `cell` is the frame
    (its "box" or "box_vectors") or its box, None without one."""
    if isinstance(cell, Mapping):
        cell = cell.get("box") if cell.get("box") is not None else cell.get("box_vectors")
    split = "" if cell is not None else (", or the water is split across the edge of a box the file does not give "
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


def stretched_hydrogen(positions: np.ndarray, cell: Any, pairs: np.ndarray,
                       label: Callable[[int], str]) -> str | None:
    """The first hydrogen farther than MAX_OH_NM from its oxygen (minimum
    image in the cell), named by `label(atom)`, or None.

    `cell` is the frame (its "box" or "box_vectors"), a box as a frame's
    "box" holds it, or None. Coordinates in Angstrom put every hydrogen about
    0.96 away; that is left to `unit_messages`, which says so.
    """
    if not len(pairs):
        return None
    delta = positions[pairs[:, 1]] - positions[pairs[:, 0]]
    if cell is not None:
        try:
            delta = minimum_image(delta, cell if isinstance(cell, Mapping) else {"box": cell})
        except ValueError:
            pass  # a cell analyze refuses, with its own message
    distance = np.sqrt(np.einsum("ij,ij->i", delta, delta))
    bad = np.flatnonzero(distance > MAX_OH_NM)  # NaN compares false: the core reports non-finite input
    if not bad.size or np.mean((distance > 0.5) & (distance < 2.0)) > 0.9:
        return None
    first = int(bad[0])
    oxygen, hydrogen = (int(v) for v in pairs[first])
    return (f"the hydrogen {label(hydrogen)} is {distance[first]:.3f} nm from the oxygen {label(oxygen)} "
            f"(a bond is about 0.1 nm; {bad.size} of {len(pairs)} hydrogens are farther than {MAX_OH_NM} nm)")
