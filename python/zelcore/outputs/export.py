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
as `Lattice`; several frames are simply written one after another. A
triclinic cell is written whole: `Lattice` holds its three vectors a, b, c
(nine numbers, Angstrom) and pbc is "T T T".

Further integer columns (`AtomColumn`: a value per water and one per guest,
which every atom of the guest carries) follow these, such as the CHILL+
class of each water and the MCG links of each guest that `zel-analyze
--labels chillplus --mcg` writes; a column's code legend goes into the comment
line as `NAME_codes="0:liquid,1:hexagonal_ice,..."`.

PDB has no free per-atom columns: the occupancy and B-factor columns carry
two of them, by default `cages` and `f4` (missing F4 written as 0.00), or
any of the further columns; a REMARK line names them, and REMARK 2 lines
the codes of a further column with a legend, one line per code. Several
frames become MODEL records. Waters keep the residue name the input gives
them (SOL where the frame names none) with atom OW, guests keep their
residue name and number and atom names. CRYST1 gives a triclinic
cell as its lengths and angles; PDB readers rebuild it with a along x and b
in the xy plane, so a cell given in another orientation has its positions
turned with it (same fractional coordinates) before they are written.

Cage centres (`CageCenterWriter`) get one pseudo-atom per cage track of the
whole run, so every frame holds the same atoms (MDAnalysis and VMD need that):
species "X" (ASE's dummy element; OVITO makes it one particle type), the cage
type as the string property `cage_type` and as the number `type_code` (OVITO
colours by numbers only; the comment line's `type_codes` lists them, as in
"1:512,2:51262"), and `present` 1 in the frames where the track's cage
exists (wrapped into the cell, through fractional coordinates for a triclinic
one). A track absent from a frame stays at its last known position with its
last type, `present` 0, cage id and isomer "-", cluster -1 and 0 guests;
before its first frame it waits at its first known position. The tracks are
known only at the end of a run, so `add` appends each frame to a spool beside
the XYZ file (`OUT.xyz.centres.jsonl`, flushed per frame) and `close` writes
the XYZ and PDB files from it: two passes over the spool, memory per track,
not per frame. A spool left by a killed run is converted by
`centers_from_spool` or
`python -m zelcore.outputs.export OUT.xyz.centres.jsonl OUT.xyz [OUT.pdb]`.

The centres PDB (VMD) has one MODEL per frame. Cage types are longer than a
residue name, so residue names are codes, C01, C02, ... (the numbers of
`type_code`), listed in REMARK 2 lines; resid is the track id (modulo 10000),
occupancy is `present` and B-factor the guest count.

Species of guest atoms come from, in this order: the element MDAnalysis read
from the file ("elements" of the guest), the atom name ("names"; see
`atom_element`: O1 is O, CL is Cl, but CA in a molecule is a carbon), the
residue name when that is an element symbol (Ar, Xe) or starts with one (C for
CH4), else X.
"""

from __future__ import annotations

import contextlib
import json
import math
import os
import re
import sys
from collections.abc import Iterator, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import IO, Any

import numpy as np

from .._cages import (
    Record,
    cage_arrays,
    cell_lengths_angles,
    cell_matrix,
    f4_values,
    fractional_points,
    is_triclinic,
    periodic_lengths,
    vectors_from_dimensions,
    water_oxygens,
    water_positions,
    wrap_points,
)
from ..analyses.clusters import CageClusters, find_clusters
from ..analyses.tracking import CageTracker
from .files import replacing, write_error

ANGSTROM_PER_NM = 10.0
PDB_FIELDS = ("cages", "cluster", "f4", "enclathrated")
CENTER_SPOOL_SUFFIX = ".centres.jsonl"
# Residue names give an element only for small guests; heavy elements are left out so that
# no common residue name turns into a metal.
_ELEMENTS = frozenset(
    "H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Br Kr I Xe Rn".split()
)
_ALL_ELEMENTS = frozenset("""
    H He Li Be B C N O F Ne Na Mg Al Si P S Cl Ar K Ca Sc Ti V Cr Mn Fe Co Ni Cu Zn Ga Ge As Se Br Kr
    Rb Sr Y Zr Nb Mo Tc Ru Rh Pd Ag Cd In Sn Sb Te I Xe Cs Ba La Ce Pr Nd Pm Sm Eu Gd Tb Dy Ho Er Tm Yb
    Lu Hf Ta W Re Os Ir Pt Au Hg Tl Pb Bi Po At Rn Fr Ra Ac Th Pa U Np Pu Am Cm Bk Cf Es Fm Md No Lr
    Rf Db Sg Bh Hs Mt Ds Rg Cn Nh Fl Mc Lv Ts Og""".split())
_CENTER_COLUMNS = ("species:S:1:pos:R:3:cage_type:S:1:type_code:I:1:track:I:1:present:I:1:cage_id:S:1:cluster:I:1:"
                   "guests:I:1:isomer:S:1")


@dataclass(frozen=True)
class AtomColumn:
    """A further integer column of the viewer files: `waters` (one value per water, frame order) and
    `guests` (one per guest, written on each of its atoms); `codes` names the values, e.g.
    ("liquid", "hexagonal_ice", ...) for 0, 1, ..., or is empty."""

    name: str
    waters: np.ndarray
    guests: np.ndarray
    codes: tuple[str, ...] = ()

    def legend(self) -> str:
        return ",".join(f"{code}:{name}" for code, name in enumerate(self.codes))


@dataclass(frozen=True)
class AtomLabels:
    """The atoms written and their labels, in writing order."""

    waters: int                # the first `waters` atoms are water oxygens, the rest guest atoms
    atoms: np.ndarray          # atom indices into the frame's positions
    species: list[str]
    names: list[str]           # atom names: OW for waters, the guest's own where the frame has them
    resnames: list[str]
    resids: np.ndarray
    cages: np.ndarray
    cage_types: list[str]
    cluster: np.ndarray
    f4: np.ndarray
    enclathrated: np.ndarray   # bool
    owners: np.ndarray = field(default_factory=lambda: np.zeros(0, dtype=np.int64))  # guest of each guest atom

    def column(self, extra: AtomColumn) -> np.ndarray:
        """The values of a further column in writing order: the waters', then each guest atom its guest's."""
        waters, guests = np.asarray(extra.waters), np.asarray(extra.guests)
        if len(waters) != self.waters or (len(self.owners) and len(guests) <= int(self.owners.max())):
            raise ValueError(f"column {extra.name}: {len(waters)} water and {len(guests)} guest values for "
                             f"{self.waters} waters and the frame's guests")
        return np.concatenate([waters.astype(np.int64), guests.astype(np.int64)[self.owners]])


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

    # the input's residue names of the waters, where the reader kept them (SOL otherwise)
    water_names = frame.get("water_resnames")
    if water_names is None or len(water_names) != n_waters:
        water_names = ["SOL"] * n_waters
    atoms, species, resnames = oxygens.tolist(), ["O"] * n_waters, [str(name) for name in water_names]
    names = ["OW"] * n_waters
    resids, owner = list(range(1, n_waters + 1)), []
    for index, guest in enumerate(guests):
        resname = str(guest.get("resname", "GUEST"))
        members = list(guest.get("atoms") or [])
        member_names = [str(name) for name in guest.get("names") or []]
        member_elements = [str(element) for element in guest.get("elements") or []]
        if len(member_names) != len(members):
            member_names = []
        if len(member_elements) != len(members):
            member_elements = []
        if guest.get("center_atom") is not None and guest["center_atom"] not in members:
            members.insert(0, guest["center_atom"])
            member_names = member_names and ["", *member_names]
            member_elements = member_elements and ["", *member_elements]
        alone = len(members) == 1
        for k in range(len(members)):
            name = member_names[k] if member_names else ""
            element = member_elements[k].capitalize() if member_elements else ""
            if element not in _ALL_ELEMENTS:
                element = atom_element(name, alone=alone) or guest_species(resname)
            species.append(element)
            names.append(name or element)
        atoms.extend(members)
        resnames.extend([resname] * len(members))
        resids.extend([int(guest.get("resid", 0))] * len(members))
        owner.extend([index] * len(members))
    owner_array = np.asarray(owner, dtype=np.int64)
    return AtomLabels(
        waters=n_waters,
        atoms=np.asarray(atoms, dtype=np.int64),
        species=species,
        names=names,
        resnames=resnames,
        resids=np.asarray(resids, dtype=np.int64),
        cages=np.concatenate([water_counts, guest_counts[owner_array]]),
        cage_types=water_types + [guest_types[g] for g in owner],
        cluster=np.concatenate([clusters.water_cluster, guest_cluster[owner_array]]),
        f4=np.concatenate([f4_values(result), np.full(len(owner), np.nan)]),
        enclathrated=np.concatenate([np.zeros(n_waters, dtype=bool), guest_counts[owner_array] > 0]),
        owners=owner_array,
    )


def guest_species(resname: str) -> str:
    """The element a guest's residue name suggests for its atoms: the name itself, its first letter, else X."""
    name = resname.strip()
    if name.capitalize() in _ELEMENTS:
        return name.capitalize()
    if name[:1].upper() in _ELEMENTS:
        return name[:1].upper()
    return "X"


def atom_element(name: str, *, alone: bool = False) -> str | None:
    """The element an atom name stands for (O1 -> O, CL -> Cl, Xe -> Xe); None when it names none.

    The letters before any digit count. Mixed case says which letters form the
    symbol. In capitals, a two-letter symbol is tried first for an atom `alone`
    in its residue (ions, noble gases: NA, AR); in a molecule only Cl and Br
    are, since there CA, CD, HG, NE name carbons, hydrogens and nitrogens.
    """
    found = re.search(r"[A-Za-z]+", name)
    if found is None:
        return None
    letters = found.group()
    if letters[0].isupper() and letters[1:2].islower():
        candidates: tuple[str, ...] = (letters[:2], letters[0])
    else:
        two = letters[:2].capitalize()
        candidates = (two, letters[0].upper()) if alone or two in ("Cl", "Br") else (letters[0].upper(),)
    return next((symbol for symbol in candidates if symbol in _ALL_ELEMENTS), None)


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
    cell, _ = cell_matrix(frame)
    return _lattice_of(periodic_lengths(frame), points_nm, cell if is_triclinic(cell) else None)


def _lattice_of(lengths: np.ndarray, points_nm: np.ndarray, cell: np.ndarray | None = None) -> str:
    if cell is not None:  # triclinic: periodic on every axis
        matrix = " ".join(f"{value:.4f}" for value in (cell * ANGSTROM_PER_NM).reshape(-1))
        return f'Lattice="{matrix}" pbc="T T T"'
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
                 frame_number: int | None = None, time_ps: float | None = None, append: bool = False,
                 columns: Sequence[AtomColumn] = ()) -> None:
    """Labelled water oxygens and guest atoms of one frame as extended XYZ (path or open text file);
    `columns` are written after the standard ones."""
    labels = atom_labels(result, frame, clusters)
    points = _positions(frame)[labels.atoms]
    further = [labels.column(extra) for extra in columns]
    kinds = "".join(f":{extra.name}:I:1" for extra in columns)
    legends = "".join(f' {extra.name}_codes="{extra.legend()}"' for extra in columns if extra.codes)
    header = (f"{_lattice(frame, points)} Properties=species:S:1:pos:R:3:resname:S:1:resid:I:1:cages:I:1:"
              f"cage_types:S:1:cluster:I:1:f4:R:1:enclathrated:L:1{kinds}{legends}{_info(frame_number, time_ps)}")
    xyz = points * ANGSTROM_PER_NM
    lines = [str(len(labels.atoms)), header]
    for k in range(len(labels.atoms)):
        lines.append(
            f"{labels.species[k]} {xyz[k, 0]:.4f} {xyz[k, 1]:.4f} {xyz[k, 2]:.4f} {labels.resnames[k]} "
            f"{labels.resids[k]} {labels.cages[k]} {labels.cage_types[k]} {labels.cluster[k]} "
            f"{_float(labels.f4[k])} {'T' if labels.enclathrated[k] else 'F'}"
            + "".join(f" {values[k]}" for values in further)
        )
    with _output(out, append) as handle:
        handle.write("\n".join(lines) + "\n")


def write_cage_centers(out, result: Record, frame: Record, clusters: CageClusters | None = None, *,
                       track_ids: Sequence[int] | None = None, frame_number: int | None = None,
                       time_ps: float | None = None, append: bool = False) -> None:
    """The cage centres of one frame as extended XYZ pseudo-atoms (for a trajectory use `CageCenterWriter`)."""
    record = _center_record(result, frame, clusters, track_ids, frame_number, time_ps)
    cages = record["cages"]
    xyz = np.array([cage[2:5] for cage in cages], dtype=np.float64).reshape(-1, 3)
    type_names = list(dict.fromkeys(cage[1] for cage in cages))
    lines = [str(len(cages)), _center_header(record, xyz, type_names)]
    lines += [_center_line(cage[1], type_names.index(cage[1]) + 1, cage[2:5], cage[0], 1, *cage[5:])
              for cage in cages]
    with _output(out, append) as handle:
        handle.write("\n".join(lines) + "\n")


def center_spool_path(xyz_path) -> Path:
    """Where `CageCenterWriter` spools the frames of `xyz_path` until it is closed."""
    return Path(str(xyz_path) + CENTER_SPOOL_SUFFIX)


class CageCenterWriter:
    """Cage centres of a run as one pseudo-atom per cage track: `add` every frame in order, then `close`.

    Without track ids, `add` tracks the cages itself (`CageTracker`, no
    tolerance). Use it as a context manager, or call `close` also after a
    failed run: the frames added so far are written.
    """

    def __init__(self, xyz_path, pdb_path=None):
        self.xyz_path = Path(xyz_path)
        self.pdb_path = None if pdb_path is None else Path(pdb_path)
        self.spool_path = center_spool_path(xyz_path)
        self.frames = 0
        self._spool: IO[str] | None = None
        self._tracker: CageTracker | None = None
        self._own_tracks: bool | None = None
        self.spool_length = 0  # bytes of whole frames in the spool

    def state(self) -> dict[str, Any]:
        """What a resumed run needs to write on: frames, own tracks, the spool's length."""
        return {"frames": self.frames, "own_tracks": self._own_tracks, "tracker": self._tracker,
                "spool_length": self.spool_length}

    def restore(self, state: dict[str, Any]) -> None:
        """Write on after the frames of `state`: the spool is cut back to them."""
        self.frames, self._own_tracks, self._tracker = state["frames"], state["own_tracks"], state["tracker"]
        self.spool_length = state["spool_length"]
        if self.frames:
            os.truncate(self.spool_path, self.spool_length)
            self._spool = open(self.spool_path, "a", encoding="utf-8", newline="\n")

    def add(self, result: Record, frame: Record, clusters: CageClusters | None = None,
            track_ids: Sequence[int] | None = None, *, frame_number: int | None = None,
            time_ps: float | None = None) -> np.ndarray:
        """Spool the centres of the next frame; returns the track id of each cage, in result order."""
        if self._own_tracks is None:
            self._own_tracks = track_ids is None
        elif self._own_tracks != (track_ids is None):
            raise ValueError("give track ids for every frame or for none")
        if self._own_tracks:
            self._tracker = self._tracker or CageTracker()
            ids: Sequence[int] | np.ndarray = self._tracker.add(result, frame=frame_number, time_ps=time_ps)
        else:
            ids = track_ids if track_ids is not None else ()
        record = _center_record(result, frame, clusters, ids, frame_number, time_ps)
        if self._spool is None:
            self._spool = open(self.spool_path, "w", encoding="utf-8", newline="\n")
        line = json.dumps(record, separators=(",", ":")) + "\n"
        try:
            self._spool.write(line)
            self._spool.flush()  # a killed run leaves every frame added so far
        except OSError as error:  # a full disk: the spool keeps its whole lines
            self._spool = _cut_back(self._spool, self.spool_path, self.spool_length)
            raise write_error(self.spool_path, error) from None
        self.spool_length = self._spool.tell()
        self.frames += 1
        return np.array([cage[0] for cage in record["cages"]], dtype=np.int64)

    def close(self, *, keep_spool: bool = False) -> None:
        """Write the XYZ (and PDB) file from the spool and remove it (`keep_spool`: keep it for a run
        that may be resumed); nothing is written without frames."""
        if self._spool is None:
            return
        self._spool.close()
        self._spool = None
        centers_from_spool(self.spool_path, self.xyz_path, self.pdb_path, remove=not keep_spool)

    def __enter__(self) -> CageCenterWriter:
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


def centers_from_spool(spool, xyz_path, pdb_path=None, *, remove: bool = True) -> int:
    """Write the centres XYZ (and PDB) from a spool of `CageCenterWriter`; returns the frames written.

    Each file is written to a temporary file beside it and then renamed, so it
    is either whole or absent. A last line cut short by a kill is skipped.
    """
    tracks: dict[int, tuple[str, list[float]]] = {}  # first type and position of each track
    types: dict[str, None] = {}
    frames = 0
    for record in _spool_records(spool):
        frames += 1
        for cage in record["cages"]:
            tracks.setdefault(int(cage[0]), (str(cage[1]), cage[2:5]))
            types.setdefault(str(cage[1]))
    ids = sorted(tracks)
    row = {track: k for k, track in enumerate(ids)}
    type_names = list(types)
    type_code = {name: k for k, name in enumerate(type_names)}
    # plain lists: formatting Python numbers is several times faster than NumPy scalars
    position = [list(tracks[track][1]) for track in ids]
    kind = [type_code[tracks[track][0]] for track in ids]
    del tracks

    with contextlib.ExitStack() as stack:
        xyz_out = stack.enter_context(_replacing(xyz_path))
        pdb_out = stack.enter_context(_replacing(pdb_path)) if pdb_path is not None else None
        if pdb_out is not None:
            pdb_out.write(_pdb_center_remarks(type_names))
        for number, record in enumerate(_spool_records(spool), start=1):
            present, cluster, guests = [0] * len(ids), [-1] * len(ids), [0] * len(ids)
            cage_id, isomer = ["-"] * len(ids), ["-"] * len(ids)
            for track, name, x, y, z, object_id, in_cluster, held, label in record["cages"]:
                k = row[int(track)]
                position[k] = [x, y, z]
                kind[k] = type_code[name]
                present[k], cage_id[k], cluster[k], guests[k], isomer[k] = 1, object_id, in_cluster, held, label
            lines = [str(len(ids)), _center_header(record, np.array(position).reshape(-1, 3), type_names)]
            lines += [_center_line(type_names[kind[k]], kind[k] + 1, position[k], ids[k], present[k], cage_id[k],
                                   cluster[k], guests[k], isomer[k]) for k in range(len(ids))]
            xyz_out.write("\n".join(lines) + "\n")
            if pdb_out is not None:
                pdb_out.write(_pdb_center_model(record, number, ids, kind, position, present, guests))
        if pdb_out is not None:
            pdb_out.write("END\n")
    if remove:
        os.remove(spool)
    return frames


def _center_record(result: Record, frame: Record, clusters: CageClusters | None, track_ids: Any,
                   frame_number: int | None, time_ps: float | None) -> dict[str, Any]:
    """One frame's centres as spooled: per cage [track, type, x, y, z (A, wrapped), id, cluster, guests, isomer]."""
    clusters = find_clusters(result) if clusters is None else clusters
    cages = result["cages"]
    cell = cell_matrix(frame)
    lengths = periodic_lengths(frame)
    # wrapped into the input's own box: from its lower corner where the input's box does not start at 0
    origin = np.asarray(frame.get("origin") or (0.0, 0.0, 0.0), dtype=np.float64)
    xyz = (wrap_points(cage_arrays(result).centers - origin, cell) + origin) * ANGSTROM_PER_NM
    tracks = np.full(len(cages), -1, dtype=np.int64) if track_ids is None else np.asarray(track_ids, dtype=np.int64)
    if len(tracks) != len(cages):
        raise ValueError(f"{len(tracks)} track ids for {len(cages)} cages")
    if track_ids is not None and len(np.unique(tracks)) != len(tracks):
        raise ValueError("two cages of one frame have the same track id")
    rows = [[int(tracks[k]), str(cage["cage_type"]), *(round(float(v), 4) for v in xyz[k]),
             str(cage["object_id"] or "-"), int(clusters.cage_cluster[k]), len(cage["guest_indices"]),
             str(cage["isomer"] or "-")] for k, cage in enumerate(cages)]
    record = {"frame": None if frame_number is None else int(frame_number),
              "time_ps": None if time_ps is None else float(time_ps),
              "box_nm": [float(v) for v in lengths], "cages": rows}
    if is_triclinic(cell[0]):
        # a box keeps its old spool lines; a triclinic cell adds its vectors (rows, nm)
        record["cell_nm"] = [float(v) for v in np.asarray(cell[0]).reshape(-1)]
    return record


def _record_cell(record: dict[str, Any]) -> np.ndarray | None:
    vectors = record.get("cell_nm")
    return None if vectors is None else np.asarray(vectors, dtype=np.float64).reshape(3, 3)


def _center_header(record: dict[str, Any], xyz: np.ndarray, type_names: list[str]) -> str:
    lattice = _lattice_of(np.asarray(record["box_nm"], dtype=np.float64), xyz / ANGSTROM_PER_NM,
                          _record_cell(record))
    # the key is left out without types: readers take an empty value for a missing one
    codes = ",".join(f"{k + 1}:{name}" for k, name in enumerate(type_names))
    codes = f' type_codes="{codes}"' if codes else ""
    return f"{lattice} Properties={_CENTER_COLUMNS}{codes}{_info(record['frame'], record['time_ps'])}"


def _center_line(cage_type: str, code: int, xyz, track: int, present: int, cage_id: str, cluster: int, guests: int,
                 isomer: str) -> str:
    return (f"X {xyz[0]:.4f} {xyz[1]:.4f} {xyz[2]:.4f} {cage_type} {code} {track} {present} {cage_id} {cluster} "
            f"{guests} {isomer}")


def _spool_records(spool) -> Iterator[dict[str, Any]]:
    with open(spool, encoding="utf-8") as handle:
        for number, line in enumerate(handle, start=1):
            try:
                yield json.loads(line)
            except json.JSONDecodeError:
                if line.endswith("\n"):
                    raise ValueError(f"{spool}: line {number} is not a spooled frame") from None
                return  # the last line, cut short: the frame being written when the run was killed


@contextlib.contextmanager
def _replacing(path) -> Iterator[IO[str]]:
    """A text file that replaces `path` when complete (flushed to the disk) and is removed when writing fails."""
    with replacing(path) as temporary, open(temporary, "w", encoding="utf-8", newline="\n") as handle:
        yield handle


def _cut_back(spool: IO[str], path: Path, length: int) -> IO[str]:
    """The spool reopened after a failed write, cut back to its `length` bytes of whole lines."""
    with contextlib.suppress(OSError):
        spool.close()
    os.truncate(path, length)
    return open(path, "a", encoding="utf-8", newline="\n")


def _type_code(index: int) -> str:
    """Residue name of the index-th cage type: C01 ... C99, then CA0 ... CZZ."""
    if index < 99:
        return f"C{index + 1:02d}"
    digits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"
    rest = index - 99
    if rest >= 26 * 36:
        raise ValueError(f"{index + 1} cage types do not fit 3-character residue names")
    return "C" + digits[10 + rest // 36] + digits[rest % 36]


def _pdb_center_remarks(type_names: list[str]) -> str:
    lines = ["REMARK   1 ZEL CAGE CENTRES: ONE ATOM PER CAGE TRACK, RESID = TRACK ID",
             "REMARK   1 OCCUPANCY = PRESENT (1) OR NOT (0), B-FACTOR = GUESTS"]
    lines += [f"REMARK   2 CAGE TYPE {_type_code(k)} = {name}" for k, name in enumerate(type_names)]
    return "\n".join(lines) + "\n"


def _pdb_center_model(record: dict[str, Any], number: int, ids: list[int], kind: list[int],
                      xyz: list[list[float]], present: list[int], guests: list[int]) -> str:
    lines = []
    lengths = np.asarray(record["box_nm"], dtype=np.float64)
    cell = _record_cell(record)
    if np.any(lengths > 0):
        lines.append(_cryst1(lengths, cell))
    lines.append(f"MODEL     {number % 10000:4d}")
    if cell is not None:
        xyz = (_pdb_orientation(np.asarray(xyz, dtype=np.float64).reshape(-1, 3) / ANGSTROM_PER_NM, cell)
               * ANGSTROM_PER_NM).tolist()
    for k, track in enumerate(ids):
        x, y, z = xyz[k]
        lines.append(f"HETATM{(k + 1) % 100000:5d}  X   {_type_code(kind[k]):<4} {track % 10000:4d}    "
                     f"{x:8.3f}{y:8.3f}{z:8.3f}{_column(present[k])}{_column(guests[k])}           X")
    lines.append("ENDMDL")
    return "\n".join(lines) + "\n"


def _float(value: float) -> str:
    return "nan" if math.isnan(value) else f"{value:.5f}"


def _cryst1(lengths: np.ndarray, cell: np.ndarray | None) -> str:
    """The CRYST1 line of a box (lengths in nm, right angles) or of a triclinic cell."""
    angles = np.full(3, 90.0)
    if cell is not None:
        lengths, angles = cell_lengths_angles(cell)
    a, b, c = lengths * ANGSTROM_PER_NM
    alpha, beta, gamma = angles
    return f"CRYST1{a:9.3f}{b:9.3f}{c:9.3f}{alpha:7.2f}{beta:7.2f}{gamma:7.2f} P 1           1"


def _pdb_orientation(points_nm: np.ndarray, cell: np.ndarray | None) -> np.ndarray:
    """Points in the orientation PDB readers give the cell of CRYST1 (a along x, b in the xy plane).

    A lower-triangular cell with a positive diagonal already has it and its points are kept as
    they are; any other cell is rebuilt from its lengths and angles, keeping fractional coordinates."""
    if cell is None or (np.all(np.triu(cell, 1) == 0) and np.all(np.diag(cell) > 0)):
        return points_nm
    lengths, angles = cell_lengths_angles(cell)
    return fractional_points(points_nm, cell) @ vectors_from_dimensions([*lengths, *angles])


# ------------------------------------------------------------------------ PDB


def write_pdb(out, result: Record, frame: Record, clusters: CageClusters | None = None, *,
              occupancy: str = "cages", beta: str = "f4", model: int | None = None,
              append: bool = False, columns: Sequence[AtomColumn] = ()) -> None:
    """Labelled water oxygens and guest atoms of one frame as PDB (path or open text file).

    `occupancy` and `beta` choose what the two numeric columns hold (one of
    PDB_FIELDS or the name of one of `columns`). With `model`, the frame is a
    MODEL record and no END line is written: call `end_pdb` after the last frame.
    """
    further = {extra.name: extra for extra in columns}
    for name in (occupancy, beta):
        if name not in PDB_FIELDS and name not in further:
            raise ValueError(f"PDB column must be one of {', '.join([*PDB_FIELDS, *further])}, got {name!r}")
    labels = atom_labels(result, frame, clusters)
    values = {
        "cages": labels.cages.astype(np.float64),
        "cluster": labels.cluster.astype(np.float64),
        "f4": np.nan_to_num(labels.f4, nan=0.0),
        "enclathrated": labels.enclathrated.astype(np.float64),
    }
    for name in dict.fromkeys((occupancy, beta)):
        if name in further:
            values[name] = labels.column(further[name]).astype(np.float64)
    lines = [f"REMARK   1 ZEL LABELS: OCCUPANCY = {occupancy.upper()}, B-FACTOR = {beta.upper()}"]
    lines += [f"REMARK   2 {name.upper()} {code} = {label.upper().replace('_', ' ')}"
              for name in dict.fromkeys((occupancy, beta)) if name in further
              for code, label in enumerate(further[name].codes)]
    lengths = periodic_lengths(frame)
    cell, _ = cell_matrix(frame)
    cell = cell if is_triclinic(cell) else None
    if np.any(lengths > 0):
        lines.append(_cryst1(lengths, cell))
    if model is not None:
        lines.append(f"MODEL     {int(model):4d}")
    xyz = _pdb_orientation(_positions(frame)[labels.atoms], cell) * ANGSTROM_PER_NM
    for k in range(len(labels.atoms)):
        water = k < labels.waters
        record = "ATOM  " if water else "HETATM"
        lines.append(
            f"{record}{(k + 1) % 100000:5d} {_atom_name(labels.names[k], labels.species[k])} "
            f"{labels.resnames[k][:4]:<4}"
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


def _atom_name(name: str, element: str) -> str:
    # names of one-letter elements start in the second column of the 4-character field
    return f" {name:<3}" if len(name) < 4 and len(element) == 1 else f"{name[:4]:<4}"


def _column(value: float) -> str:
    """A 6-character occupancy or B-factor field; large values lose their decimals."""
    for digits in (2, 1, 0):
        text = f"{value:6.{digits}f}"
        if len(text) == 6:
            return text
    raise ValueError(f"{value} does not fit a PDB column")


def main(argv: list[str] | None = None) -> int:
    """python -m zelcore.outputs.export SPOOL OUT.xyz [OUT.pdb]: the centres files from a spool left by a killed run."""
    args = sys.argv[1:] if argv is None else argv
    if len(args) not in (2, 3):
        print("usage: python -m zelcore.outputs.export OUT.xyz.centres.jsonl OUT.xyz [OUT.pdb]", file=sys.stderr)
        return 2
    frames = centers_from_spool(args[0], args[1], args[2] if len(args) == 3 else None)
    print(f"{frames} frames written to {', '.join(args[1:])}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
