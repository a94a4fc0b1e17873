"""Turning atoms with residue and atom names into the waters and guests of a frame.

Shared by the .gro reader, the MDAnalysis adapter and the ASE constructor:
each hands over flat per-atom arrays (residue key, residue name, residue
number, atom name) and gets back the waters as index arrays (each one's
oxygen, its hydrogens padded with -1) and the guest entries.
"""

from __future__ import annotations

import warnings
from collections import Counter
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np

from .._cages import minimum_image
from ..frame import bulk_objects, padded_rows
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
    # With the default names, residues of other names whose atoms are those of a water (see
    # `_water_shaped`) are waters too: GenIce writes ICE, other builders their own names.
    waters_by_atoms: bool = True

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
        return cls(waters, guests, oxygens, water, guest, water_label, guest_label,
                   waters_by_atoms=water_resnames is None)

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


@dataclass(frozen=True)
class Molecules:
    """The waters and guests of a frame: each water's oxygen (W,), its hydrogens (W, K) padded with
    -1, both int32 atom indices, and the guest entries ({"resid", "resname", "atoms", "names"} and
    "center_atom" for a guest of one atom)."""

    oxygens: np.ndarray
    hydrogens: np.ndarray
    guests: list[dict[str, Any]]
    # the residue name of every water, where the waters are not all SOL (for the exports)
    water_resnames: list[str] | None = None


# What an atom of a water is, from its name or its mass.
_OXYGEN, _HYDROGEN, _VIRTUAL, _OTHER = 0, 1, 2, 3


def _text(value: Any) -> str:
    return value.decode("latin-1") if isinstance(value, bytes) else str(value)


def _distinct(values: np.ndarray) -> tuple[list[str], np.ndarray]:
    """The distinct values of a name array as stripped text, and the code of every value into them:
    the few names of a frame are looked at once each, not once per atom. Byte strings of up to 8
    bytes (a .gro file's names) are told apart as 64-bit integers, which sort fast."""
    if not len(values):
        return [], np.zeros(0, dtype=np.int64)
    if values.dtype.kind == "S" and values.dtype.itemsize <= 8:
        padded = np.zeros(len(values), dtype="S8")
        padded[:] = values
        numbers, codes = np.unique(padded.view(np.uint64), return_inverse=True)
        distinct = numbers.view("S8")
    else:
        distinct, codes = np.unique(values, return_inverse=True)
    return [_text(value).strip() for value in distinct], codes.reshape(-1)


def build_molecules(residue_keys: Sequence[Any] | np.ndarray, resnames: Sequence[str] | np.ndarray | None,
                    resids: Sequence[int] | np.ndarray,
                    atom_names: Sequence[str] | np.ndarray, selection: Selection,
                    where: Callable[[int], str] | None = None,
                    source: str = "the frame", masses: np.ndarray | None = None,
                    grouping_hint: str = "") -> Molecules:
    """The waters and guests of atoms listed in file order.

    Consecutive atoms with the same residue key form one residue. Names may
    be str or bytes (a .gro file's columns), one per atom. `where(i)` names
    atom i in error messages (for example its line in a file), `source`
    names the whole input. Waters are chosen by residue name, or by atoms
    (`selection.water_atoms`); a water of one atom is a single-site water
    (mW, coarse-grained models) without hydrogens. With `masses`, waters
    chosen by atoms are told apart by mass (see HYDROGEN_MASS) rather than by
    atom name. `resnames` None: the file names no residues (guests then carry
    no "resname"). `grouping_hint` is added to messages about waters that are
    not one molecule. A selection that finds no water is refused; guest
    names that match nothing and waters with fewer hydrogens than the others
    give an `InputWarning`.

    The work is done on whole arrays; a residue that is not a water is found
    so, and then read atom by atom to name its fault, as the first of its
    kind in file order.
    """
    name_of = where or (lambda i: f"atom {i}")
    names = np.asarray(atom_names)
    count = len(names)
    water_mask, guest_mask = _masks(selection, count, source)
    by_mass = masses is not None and water_mask is not None and selection.water_oxygen is None
    keys = np.asarray(residue_keys)
    starts = np.flatnonzero(np.concatenate(([True], keys[1:] != keys[:-1]))) if count else np.zeros(0, np.int64)
    residues = len(starts)
    residue = np.repeat(np.arange(residues), np.diff(np.append(starts, count)))  # of every atom
    first_resids = np.asarray(resids, dtype=np.int64)[starts]
    if resnames is None:
        resname_texts, resname_codes = [""], np.zeros(residues, dtype=np.int64)
    else:
        resname_texts, resname_codes = _distinct(np.asarray(resnames)[starts])
    present = _present(resname_texts, resname_codes)
    upper = [text.upper() for text in resname_texts]

    if water_mask is None:
        named_water = np.array([name in selection.water_resnames for name in upper], dtype=bool)
        water_residue = named_water[resname_codes] if residues else np.zeros(0, dtype=bool)
        if selection.waters_by_atoms and residues and not water_residue.all():
            # only the residues no name made waters (nor guests) are looked at, atom by atom
            listed_guest = np.array([selection.guest_resnames is not None and name in selection.guest_resnames
                                     for name in upper], dtype=bool)
            candidates = ~water_residue & ~listed_guest[resname_codes]
            looked = np.flatnonzero(candidates[residue])
            water_residue = water_residue | (_water_shaped(names[looked], residue[looked], residues, selection)
                                             & candidates)
        atom_water = water_residue[residue]
    else:
        atom_water = water_mask
        water_residue = np.bincount(residue[water_mask], minlength=residues) > 0
    water_atoms = np.flatnonzero(atom_water)
    water_of = residue[water_atoms]  # residue of every water atom, ascending
    kinds, decided_by_mass = _water_atom_kinds(water_atoms, water_of, residues, names, selection,
                                               masses if by_mass else None)
    oxygen_count = np.bincount(water_of[kinds == _OXYGEN], minlength=residues)
    others = np.bincount(water_of[kinds == _OTHER], minlength=residues)
    bad = water_residue & ((oxygen_count != 1) | (others > 0))
    if bad.any():
        first = int(np.flatnonzero(bad)[0])
        atoms = [int(a) for a in water_atoms[water_of == first]]
        label = _label(resnames, resname_texts[resname_codes[first]], int(first_resids[first]))
        texts = {atom: _text(names[atom]) for atom in atoms}
        if decided_by_mass is not None and decided_by_mass[first]:
            assert masses is not None
            _water_by_mass(atoms, label, masses, texts, name_of, grouping_hint)
        else:
            _water(atoms, label, texts, name_of, selection.oxygen_names, grouping_hint)
        raise AssertionError(f"{source}: residue {label} was found faulty but reads as a water")  # unreachable

    oxygens = water_atoms[kinds == _OXYGEN].astype(np.int32)
    if not len(oxygens):
        by_atoms = (" (and residues of one oxygen, two hydrogens and at most one virtual site, by atom name)"
                    if selection.waters_by_atoms else "")
        raise TopologyError(f"{source}: no water found; {_present_text(present)}; water residue names "
                            f"looked for: {', '.join(sorted(selection.water_resnames))}{by_atoms}; name the water "
                            "residues with --water-resnames NAME (API: water_resnames=[...]), or choose the water "
                            "atoms with --water SELECTION or an index group")
    water_number = np.cumsum(water_residue) - 1  # the water of each water residue, in file order
    hydrogen_atoms = water_atoms[kinds == _HYDROGEN]
    hydrogens = padded_rows(water_number[water_of[kinds == _HYDROGEN]], hydrogen_atoms, len(oxygens))

    guests = _guests(residue, water_residue, guest_mask, selection, upper, resname_codes, resnames is not None,
                     resname_texts, first_resids, names)
    messages = _hydrogen_messages(_short_waters(hydrogens, np.flatnonzero(water_residue), resnames, resname_texts,
                                                resname_codes, first_resids, names))
    if guest_mask is None:
        messages = _selection_messages(selection, present) + messages
    for message in messages:
        warnings.warn(f"{source}: {message}", InputWarning, stacklevel=2)
    water_names = [resname_texts[code] for code in resname_codes[water_residue].tolist()] if resnames is not None \
        else None
    if water_names is not None and all(name == "SOL" for name in water_names):
        water_names = None
    return Molecules(oxygens, hydrogens, guests, water_names)


def _name_kinds(upper: list[str], oxygens: frozenset[str]) -> np.ndarray:
    """What each (upper-case) atom name of a water is: an oxygen, H..., a virtual site or other."""
    return np.array([_OXYGEN if name in oxygens else _HYDROGEN if name.startswith("H")
                     else _VIRTUAL if name in VIRTUAL_SITE_NAMES else _OTHER for name in upper], dtype=np.int8)


def _water_shaped(names: np.ndarray, residue: np.ndarray, residues: int, selection: Selection) -> np.ndarray:
    """Which residues hold the atoms of a water, by atom name: one oxygen (OW, O, ...; or the
    water_oxygen names), two hydrogens (H...) and at most one virtual site (MW, EPW, ...), nothing
    else. A 3- or 4-site water whatever its residue is called; no guest molecule has these atoms."""
    texts, codes = _distinct(names)
    kind = _name_kinds([text.upper() for text in texts], selection.oxygen_names)
    kinds = kind[codes] if len(codes) else np.zeros(0, dtype=np.int8)

    def per_residue(which: int) -> np.ndarray:
        return np.bincount(residue[kinds == which], minlength=residues)

    return ((per_residue(_OXYGEN) == 1) & (per_residue(_HYDROGEN) == 2) & (per_residue(_VIRTUAL) <= 1)
            & (per_residue(_OTHER) == 0))


def reader_labels(water_resnames: list[str] | None, origin: Any = None) -> dict[str, Any] | None:
    """The `Frame.labels` of a frame: its waters' residue names (`Molecules.water_resnames`) and its
    box's lower corner (nm)."""
    labels: dict[str, Any] = {}
    if water_resnames is not None:
        labels["water_resnames"] = water_resnames
    if origin is not None and np.any(origin != 0):
        labels["origin"] = [float(value) for value in origin]
    return labels or None


def _water_atom_kinds(water_atoms: np.ndarray, water_of: np.ndarray, residues: int, names: np.ndarray,
                      selection: Selection, masses: np.ndarray | None) -> tuple[np.ndarray, np.ndarray | None]:
    """The kind of every water atom, and (with masses) which residues their masses decide.

    By name: an oxygen name, H..., a virtual site or something else; the
    one atom of a single-site water is its oxygen unless it is named as a
    hydrogen. By mass, in residues where any atom has a mass: heavier than
    HYDROGEN_MASS the oxygen, lighter a hydrogen, massless a virtual site.
    """
    texts, codes = _distinct(names[water_atoms])
    upper = [text.upper() for text in texts]
    oxygens = selection.oxygen_names
    named = _name_kinds(upper, oxygens)
    alone = np.array([_HYDROGEN if name.startswith("H") and name not in oxygens else _OXYGEN for name in upper],
                     dtype=np.int8)
    single = (np.bincount(water_of, minlength=residues) == 1)[water_of]
    kinds = np.where(single, alone[codes], named[codes]) if len(codes) else np.zeros(0, dtype=np.int8)
    if masses is None:
        return kinds, None
    weights = np.asarray(masses, dtype=np.float64)[water_atoms]
    known = weights >= MASSLESS
    decided = np.bincount(water_of[known], minlength=residues) > 0
    by_weight = np.where(weights >= HYDROGEN_MASS, _OXYGEN, np.where(known, _HYDROGEN, _VIRTUAL))
    return np.where(decided[water_of], by_weight, kinds), decided


def _label(resnames: Any, resname: str, resid: int) -> str:
    return f"{resname}{resid}" if resnames is not None else f"molecule {resid}"


def _present(texts: list[str], codes: np.ndarray) -> Counter[str]:
    """Residues per residue name, in the order the names first appear."""
    present: Counter[str] = Counter()
    if not len(codes):
        return present
    distinct, first, counts = np.unique(codes, return_index=True, return_counts=True)
    for at in np.argsort(first, kind="stable"):
        present[texts[int(distinct[at])]] += int(counts[at])
    return present


def _guests(residue: np.ndarray, water_residue: np.ndarray, guest_mask: np.ndarray | None, selection: Selection,
            upper: list[str], resname_codes: np.ndarray, named: bool, resname_texts: list[str],
            first_resids: np.ndarray, names: np.ndarray) -> list[dict[str, Any]]:
    """Guest entries: the chosen atoms of each residue, or every residue that is not a water (limited
    to `selection.guest_resnames` when given)."""
    if guest_mask is not None:
        atoms = np.flatnonzero(guest_mask)
    else:
        kept = ~water_residue
        if selection.guest_resnames is not None and len(kept):
            listed = np.array([name in selection.guest_resnames for name in upper], dtype=bool)
            kept &= listed[resname_codes]
        atoms = np.flatnonzero(kept[residue]) if len(kept) else np.zeros(0, np.int64)
    if not len(atoms):
        return []
    owners = residue[atoms]
    bounds = np.flatnonzero(np.concatenate(([True], owners[1:] != owners[:-1])))
    ends = np.append(bounds[1:], len(atoms)).tolist()
    texts, codes = _distinct(names[atoms])
    atom_names = [texts[code] for code in codes.tolist()]
    atom_list = atoms.tolist()
    first = owners[bounds]
    resids = first_resids[first].tolist()
    resnames = [resname_texts[code] for code in resname_codes[first].tolist()] if named else None
    with bulk_objects():
        guests: list[dict[str, Any]] = []
        for k, (begin, end) in enumerate(zip(bounds.tolist(), ends)):
            guest: dict[str, Any] = {"resid": resids[k]}
            if resnames is not None:
                guest["resname"] = resnames[k]
            guest["atoms"] = atom_list[begin:end]
            guest["names"] = atom_names[begin:end]
            if end - begin == 1:
                guest["center_atom"] = atom_list[begin]
            guests.append(guest)
    return guests


def _short_waters(hydrogens: np.ndarray, water_residues: np.ndarray, resnames: Any, resname_texts: list[str],
                  resname_codes: np.ndarray, first_resids: np.ndarray,
                  names: np.ndarray) -> list[tuple[str, list[str]]]:
    """(label, hydrogen names) of every water when some have fewer hydrogens than the others, else
    nothing: only then is there something to say."""
    counts = (hydrogens >= 0).sum(axis=1)
    if hydrogens.shape[1] < 2 or bool(np.all(counts == hydrogens.shape[1])):
        return []
    return [(_label(resnames, resname_texts[resname_codes[res]], int(first_resids[res])),
             [_text(names[h]).strip() for h in row[:n]])
            for res, row, n in zip(water_residues.tolist(), hydrogens.tolist(), counts.tolist())]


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
    if not water_names:
        return []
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


def _water(atoms: Sequence[int], label: str, atom_names: Mapping[int, str], where: Callable[[int], str],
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


def _water_by_mass(atoms: Sequence[int], label: str, masses: np.ndarray, atom_names: Mapping[int, str],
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
    return _unit_messages(positions, hydrogen_pairs(sample), lambda: [w["oxygen"] for w in sample], len(waters),
                          source)


def array_unit_messages(positions: np.ndarray, oxygens: np.ndarray, hydrogens: np.ndarray,
                        source: str = "the frame") -> list[str]:
    """`unit_messages` of a frame held as arrays: every water's oxygen (W,) and hydrogens (W, K)."""
    step = -(-len(oxygens) // SAMPLE_WATERS) or 1
    sampled = oxygens[::step]
    return _unit_messages(positions, water_pairs(sampled, hydrogens[::step]), lambda: sampled, len(oxygens),
                          source)


def _unit_messages(positions: Any, pairs: np.ndarray, sampled_oxygens: Callable[[], Any], waters: int,
                   source: str) -> list[str]:
    if len(pairs):
        delta = position_rows(positions, pairs[:, 1]) - position_rows(positions, pairs[:, 0])
        length = float(np.median(np.linalg.norm(delta, axis=1)))
        if 0.5 <= length <= 2.0:
            return [f"{source}: coordinates look like Angstrom, not nm: the median O-H length is {length:.3f} "
                    "where about 0.096 nm is expected; divide positions and box by 10"]
        return []
    if waters < 8:
        return []
    # The sampled oxygens span at most the space of all: the density is never underestimated.
    oxygens = position_rows(positions, np.asarray(sampled_oxygens(), dtype=np.int64))
    volume = float(np.prod(np.ptp(oxygens, axis=0)))
    density = waters / volume if volume > 0 else float("inf")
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


def water_pairs(oxygens: np.ndarray, hydrogens: np.ndarray) -> np.ndarray:
    """`hydrogen_pairs` of index arrays: every water's oxygen (W,) and its hydrogens (W, K) padded
    with -1; pairs in the order of the waters."""
    rows, slots = np.nonzero(hydrogens >= 0)
    return np.column_stack((oxygens[rows], hydrogens[rows, slots])).astype(np.int64).reshape(-1, 2)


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
    distance = np.sqrt(np.einsum("ij,ij->i", delta, delta))
    # An image is never farther than the vector itself: only hydrogens beyond a bond's length may be
    # nearer their oxygen in another image, and only they are looked at again.
    far = np.flatnonzero(distance > MAX_OH_NM)
    if cell is not None and far.size:
        try:
            shifted = minimum_image(delta[far], cell if isinstance(cell, Mapping) else {"box": cell})
            distance[far] = np.sqrt(np.einsum("ij,ij->i", shifted, shifted))
        except ValueError:
            pass  # a cell analyze refuses, with its own message
    bad = np.flatnonzero(distance > MAX_OH_NM)  # NaN compares false: the core reports non-finite input
    if not bad.size or np.mean((distance > 0.5) & (distance < 2.0)) > 0.9:
        return None
    first = int(bad[0])
    oxygen, hydrogen = (int(v) for v in pairs[first])
    return (f"the hydrogen {label(hydrogen)} is {distance[first]:.3f} nm from the oxygen {label(oxygen)} "
            f"(a bond is about 0.1 nm; {bad.size} of {len(pairs)} hydrogens are farther than {MAX_OH_NM} nm)")
