"""Files for molecular viewers: labelled atoms for OVITO (extended XYZ) and VMD (PDB), cage centres.

Atoms written: the oxygen of every water (frame order), then every atom of
every guest (frame order). Per atom:

| column | waters | guests |
|---|---|---|
| `cages` | cages the water belongs to | cages holding the guest |
| `cage_types` | their types, distinct, sorted, joined by "," ("-" for none) | the same |
| `cluster` | id of the largest cluster it belongs to (0 = largest), -1 for none | that of its cage(s) |
| `f4` | F4 (nan where unavailable) | nan |
| `enclathrated` | F | T when a cage holds the guest |

Extended XYZ (OVITO, ASE) carries all of them, positions in Angstrom, the box
as `Lattice`; several frames are simply written one after another.

PDB has no free per-atom columns: the occupancy and B-factor columns carry
two of them, by default `cages` and `f4` (missing F4 written as 0.00); a
REMARK line names them. Several frames become MODEL records. Waters are
residue SOL with atom OW, guests keep their residue name and number.

Cage centres go to their own extended XYZ file as pseudo-atoms whose name is
the cage type ("512", "51262", ...), wrapped into the box, with the cage's
id, cluster, guest count, isomer label and, when given, track id. (PDB atom
names hold 4 characters, too few for "51262", so centres are XYZ only; VMD
and OVITO both read it.)

Species of guest atoms: the frame names residues, not atoms, so a guest's
atoms are named by its residue name when that is an element symbol (Ar, Xe),
else by its first letter when that is one (C for CH4 or CO2, N for N2), else X.
"""

from __future__ import annotations

import contextlib
import math
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import IO

import numpy as np

from .._cages import Record, cage_arrays, f4_values, periodic_lengths, water_oxygens, water_positions, wrap_points
from ..analyses.clusters import CageClusters, find_clusters

ANGSTROM_PER_NM = 10.0
PDB_FIELDS = ("cages", "cluster", "f4", "enclathrated")
_ELEMENTS = frozenset(
    "H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Br Kr I Xe Rn".split()
)


@dataclass(frozen=True)
class AtomLabels:
    """The atoms written and their labels, in writing order."""

    waters: int                # the first `waters` atoms are water oxygens, the rest guest atoms
    atoms: np.ndarray          # atom indices into the frame's positions
    species: list[str]
    resnames: list[str]
    resids: np.ndarray
    cages: np.ndarray
    cage_types: list[str]
    cluster: np.ndarray
    f4: np.ndarray
    enclathrated: np.ndarray   # bool


def atom_labels(result: Record, frame: Record, clusters: CageClusters | None = None) -> AtomLabels:
    """Labels of the water oxygens and guest atoms of one analysed frame."""
    clusters = find_clusters(result) if clusters is None else clusters
    cages = cage_arrays(result)
    oxygens = water_oxygens(result)
    n_waters = len(oxygens)
    type_names = sorted(set(cages.types))
    type_code = np.array([type_names.index(name) for name in cages.types], dtype=np.int64)

    water_of_entry = water_positions(cages.waters.values, oxygens)
    water_cage = cages.waters.row_of_value()
    water_counts = np.bincount(water_of_entry, minlength=n_waters)
    water_types = _joined_types(water_of_entry, type_code[water_cage], n_waters, type_names)

    guests = frame.get("guests") or []
    guest_of_entry = cages.guests.values
    guest_cage = cages.guests.row_of_value()
    guest_counts = np.bincount(guest_of_entry, minlength=len(guests))
    guest_types = _joined_types(guest_of_entry, type_code[guest_cage], len(guests), type_names)
    guest_cluster = np.full(len(guests), np.iinfo(np.int64).max, dtype=np.int64)
    np.minimum.at(guest_cluster, guest_of_entry, clusters.cage_cluster[guest_cage])
    guest_cluster[guest_cluster == np.iinfo(np.int64).max] = -1

    atoms, species, resnames = oxygens.tolist(), ["O"] * n_waters, ["SOL"] * n_waters
    resids, owner = list(range(1, n_waters + 1)), []
    for index, guest in enumerate(guests):
        resname = str(guest.get("resname", "GUEST"))
        members = list(guest.get("atoms") or [])
        if guest.get("center_atom") is not None and guest["center_atom"] not in members:
            members.insert(0, guest["center_atom"])
        atoms.extend(members)
        species.extend([guest_species(resname)] * len(members))
        resnames.extend([resname] * len(members))
        resids.extend([int(guest.get("resid", 0))] * len(members))
        owner.extend([index] * len(members))
    owner_array = np.asarray(owner, dtype=np.int64)
    return AtomLabels(
        waters=n_waters,
        atoms=np.asarray(atoms, dtype=np.int64),
        species=species,
        resnames=resnames,
        resids=np.asarray(resids, dtype=np.int64),
        cages=np.concatenate([water_counts, guest_counts[owner_array]]),
        cage_types=water_types + [guest_types[g] for g in owner],
        cluster=np.concatenate([clusters.water_cluster, guest_cluster[owner_array]]),
        f4=np.concatenate([f4_values(result), np.full(len(owner), np.nan)]),
        enclathrated=np.concatenate([np.zeros(n_waters, dtype=bool), guest_counts[owner_array] > 0]),
    )


def guest_species(resname: str) -> str:
    name = resname.strip()
    if name.capitalize() in _ELEMENTS:
        return name.capitalize()
    if name[:1].upper() in _ELEMENTS:
        return name[:1].upper()
    return "X"


def _joined_types(owners: np.ndarray, codes: np.ndarray, count: int, names: list[str]) -> list[str]:
    """Per owner (water or guest) the distinct type names of its cages, joined by ","; "-" for none."""
    joined = ["-"] * count
    if len(owners) == 0:
        return joined
    pairs = np.unique(owners * len(names) + codes)
    owner_of_pair, code_of_pair = pairs // len(names), pairs % len(names)
    starts = np.flatnonzero(np.r_[True, owner_of_pair[1:] != owner_of_pair[:-1]])
    for start, stop in zip(starts, np.r_[starts[1:], len(pairs)]):
        joined[int(owner_of_pair[start])] = ",".join(names[c] for c in code_of_pair[start:stop])
    return joined


@contextlib.contextmanager
def _output(out, append: bool) -> Iterator[IO[str]]:
    if hasattr(out, "write"):
        yield out
        return
    with open(out, "a" if append else "w", encoding="utf-8", newline="\n") as handle:
        yield handle


def _positions(frame: Record) -> np.ndarray:
    return np.asarray(frame.get("positions", frame.get("coordinates")), dtype=np.float64).reshape(-1, 3)


# ---------------------------------------------------------------- extended XYZ


def _lattice(frame: Record, points_nm: np.ndarray) -> str:
    """Lattice and pbc keys: the box on periodic axes; on open axes the points' extent, marked F."""
    lengths = periodic_lengths(frame)
    if not np.any(lengths > 0):
        return 'pbc="F F F"'
    extent = np.ptp(points_nm, axis=0) if len(points_nm) else np.zeros(3)
    cell = np.where(lengths > 0, lengths, np.maximum(extent, 0.1)) * ANGSTROM_PER_NM
    matrix = " ".join(f"{value:.4f}" for value in np.diag(cell).reshape(-1))
    flags = " ".join("T" if length > 0 else "F" for length in lengths)
    return f'Lattice="{matrix}" pbc="{flags}"'


def _info(frame_number: int | None, time_ps: float | None) -> str:
    parts = []
    if frame_number is not None:
        parts.append(f"frame={int(frame_number)}")
    if time_ps is not None:
        parts.append(f"time_ps={time_ps:.6g}")
    return "".join(" " + part for part in parts)


def write_extxyz(out, result: Record, frame: Record, clusters: CageClusters | None = None, *,
                 frame_number: int | None = None, time_ps: float | None = None, append: bool = False) -> None:
    """Labelled water oxygens and guest atoms of one frame as extended XYZ (path or open text file)."""
    labels = atom_labels(result, frame, clusters)
    points = _positions(frame)[labels.atoms]
    header = (f"{_lattice(frame, points)} Properties=species:S:1:pos:R:3:resname:S:1:resid:I:1:cages:I:1:"
              f"cage_types:S:1:cluster:I:1:f4:R:1:enclathrated:L:1{_info(frame_number, time_ps)}")
    xyz = points * ANGSTROM_PER_NM
    lines = [str(len(labels.atoms)), header]
    for k in range(len(labels.atoms)):
        lines.append(
            f"{labels.species[k]} {xyz[k, 0]:.4f} {xyz[k, 1]:.4f} {xyz[k, 2]:.4f} {labels.resnames[k]} "
            f"{labels.resids[k]} {labels.cages[k]} {labels.cage_types[k]} {labels.cluster[k]} "
            f"{_float(labels.f4[k])} {'T' if labels.enclathrated[k] else 'F'}"
        )
    with _output(out, append) as handle:
        handle.write("\n".join(lines) + "\n")


def write_cage_centers(out, result: Record, frame: Record, clusters: CageClusters | None = None, *,
                       track_ids: Sequence[int] | None = None, frame_number: int | None = None,
                       time_ps: float | None = None, append: bool = False) -> None:
    """Cage centres as pseudo-atoms named by cage type, extended XYZ (path or open text file)."""
    clusters = find_clusters(result) if clusters is None else clusters
    cages = result["cages"]
    lengths = periodic_lengths(frame)
    centers = wrap_points(cage_arrays(result).centers, lengths)
    tracks = np.full(len(cages), -1, dtype=np.int64) if track_ids is None else np.asarray(track_ids)
    if len(tracks) != len(cages):
        raise ValueError(f"{len(tracks)} track ids for {len(cages)} cages")
    header = (f"{_lattice(frame, centers)} Properties=species:S:1:pos:R:3:cage_id:S:1:cluster:I:1:"
              f"guests:I:1:isomer:S:1:track:I:1{_info(frame_number, time_ps)}")
    xyz = centers * ANGSTROM_PER_NM
    lines = [str(len(cages)), header]
    for k, cage in enumerate(cages):
        lines.append(
            f"{cage['cage_type']} {xyz[k, 0]:.4f} {xyz[k, 1]:.4f} {xyz[k, 2]:.4f} {cage['object_id']} "
            f"{clusters.cage_cluster[k]} {len(cage['guest_indices'])} {cage['isomer'] or '-'} {tracks[k]}"
        )
    with _output(out, append) as handle:
        handle.write("\n".join(lines) + "\n")


def _float(value: float) -> str:
    return "nan" if math.isnan(value) else f"{value:.5f}"


# ------------------------------------------------------------------------ PDB


def write_pdb(out, result: Record, frame: Record, clusters: CageClusters | None = None, *,
              occupancy: str = "cages", beta: str = "f4", model: int | None = None,
              append: bool = False) -> None:
    """Labelled water oxygens and guest atoms of one frame as PDB (path or open text file).

    `occupancy` and `beta` choose what the two numeric columns hold (one of
    PDB_FIELDS). With `model`, the frame is a MODEL record and no END line is
    written: call `end_pdb` after the last frame.
    """
    for name in (occupancy, beta):
        if name not in PDB_FIELDS:
            raise ValueError(f"PDB column must be one of {', '.join(PDB_FIELDS)}, got {name!r}")
    labels = atom_labels(result, frame, clusters)
    values = {
        "cages": labels.cages.astype(np.float64),
        "cluster": labels.cluster.astype(np.float64),
        "f4": np.nan_to_num(labels.f4, nan=0.0),
        "enclathrated": labels.enclathrated.astype(np.float64),
    }
    lines = [f"REMARK   1 ZEL LABELS: OCCUPANCY = {occupancy.upper()}, B-FACTOR = {beta.upper()}"]
    lengths = periodic_lengths(frame)
    if np.any(lengths > 0):
        a, b, c = lengths * ANGSTROM_PER_NM
        lines.append(f"CRYST1{a:9.3f}{b:9.3f}{c:9.3f}{90.0:7.2f}{90.0:7.2f}{90.0:7.2f} P 1           1")
    if model is not None:
        lines.append(f"MODEL     {int(model):4d}")
    xyz = _positions(frame)[labels.atoms] * ANGSTROM_PER_NM
    for k in range(len(labels.atoms)):
        water = k < labels.waters
        record = "ATOM  " if water else "HETATM"
        name = "OW" if water else labels.species[k]
        lines.append(
            f"{record}{(k + 1) % 100000:5d} {_atom_name(name)} {labels.resnames[k][:4]:<4}"
            f" {labels.resids[k] % 10000:4d}    {xyz[k, 0]:8.3f}{xyz[k, 1]:8.3f}{xyz[k, 2]:8.3f}"
            f"{_column(values[occupancy][k])}{_column(values[beta][k])}"
            f"          {labels.species[k][:2]:>2}"
        )
    lines.append("ENDMDL" if model is not None else "END")
    with _output(out, append) as handle:
        handle.write("\n".join(lines) + "\n")


def end_pdb(out) -> None:
    """The closing END line of a multi-model PDB file (path, appended, or open text file)."""
    with _output(out, append=True) as handle:
        handle.write("END\n")


def _atom_name(name: str) -> str:
    # one-letter elements start in the second column of the 4-character field
    return f" {name:<3}" if len(name) < 4 else name[:4]


def _column(value: float) -> str:
    """A 6-character occupancy or B-factor field; large values lose their decimals."""
    for digits in (2, 1, 0):
        text = f"{value:6.{digits}f}"
        if len(text) == 6:
            return text
    raise ValueError(f"{value} does not fit a PDB column")
