"""Real clathrate hydrate and ice Ih frames built from the crystal facts.

The crystal data (one JSON file per structure: cell, fractional oxygen
coordinates of one cell, cage centres, cages per cell, with their published
sources) lives in ``tests/data/crystal`` of this repository.

Pipeline: unit cell (hexagonal cells turned into orthorhombic ones holding
twice the waters) -> supercell -> 0.35 nm oxygen graph under the minimum
image -> every bond oriented so that each water donates two and accepts two
(ice rules) -> hydrogens on the donated bonds -> optional jitter, shuffling,
shift, guests at cage centres -> frame dictionary for ``_zel_cpp.analyze``.

Only numpy is needed; the graph search is a vectorised cell list, so frames of
several hundred thousand waters are built in seconds.
"""

from __future__ import annotations

import json
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

STRUCTURES = ("sI", "sII", "sH", "Ih")
OO_CUTOFF_NM = 0.35
OH_LENGTH_NM = 0.09572
GUEST_RESNAME = "CH4"


# --------------------------------------------------------------------------
# crystal data


CRYSTAL_DIR = Path(__file__).resolve().parents[1] / "data" / "crystal"


def crystal_dir() -> Path:
    return CRYSTAL_DIR


def load_structure(name: str) -> dict:
    if name not in STRUCTURES:
        raise ValueError(f"unknown structure {name!r}; known: {', '.join(STRUCTURES)}")
    with open(crystal_dir() / f"{name}.json", encoding="utf-8") as handle:
        return json.load(handle)


def wrap(points: np.ndarray, lengths: np.ndarray) -> np.ndarray:
    """Wrap into [0, L) per axis (np.mod may return exactly L for tiny negatives)."""
    wrapped = np.mod(points, lengths)
    return np.where(wrapped >= lengths, wrapped - lengths, wrapped)


def minimum_image(delta: np.ndarray, lengths: np.ndarray) -> np.ndarray:
    return delta - lengths * np.round(delta / lengths)


@dataclass(frozen=True)
class UnitCell:
    """One orthorhombic repeat: cubic cells as given, hexagonal cells doubled."""

    name: str
    lengths: np.ndarray          # (3,) nm
    oxygens: np.ndarray          # (M, 3) nm, wrapped into the cell
    cage_types: tuple[str, ...]  # one per cage centre
    cage_centres: np.ndarray     # (K, 3) nm, wrapped into the cell
    hexagonal: bool              # True when built from a hexagonal cell

    @property
    def crystal_cells(self) -> int:
        """Crystallographic cells held by this repeat (2 for a doubled hexagonal cell)."""
        return 2 if self.hexagonal else 1


def unit_cell(name: str) -> UnitCell:
    data = load_structure(name)
    frac = np.asarray(data["oxygen_fractional"], dtype=float)
    cage_frac = np.asarray([c["frac"] for c in data["cage_centres"]], dtype=float).reshape(-1, 3)
    cage_types = [str(c["type"]) for c in data["cage_centres"]]
    a = float(data["cell_nm"]["a"])
    if data["crystal_system"] == "cubic":
        lengths = np.array([a, a, a])
        oxygens = wrap(frac * a, lengths)
        centres = wrap(cage_frac * a, lengths)
        return UnitCell(name, lengths, oxygens, tuple(cage_types), centres, False)
    if data["crystal_system"] != "hexagonal":
        raise ValueError(f"unsupported crystal system {data['crystal_system']!r}")
    c = float(data["cell_nm"]["c"])
    # a1 = (a, 0, 0), a2 = (-a/2, a*sqrt(3)/2, 0). The rectangular lattice
    # (a, 0, 0), (0, a*sqrt(3), 0) has index 2 in the hexagonal one; its cell
    # holds the hexagonal cell's content and the copy shifted by a1 + a2.
    s3 = np.sqrt(3.0)
    basis = np.array([[a, 0.0, 0.0], [-a / 2.0, a * s3 / 2.0, 0.0], [0.0, 0.0, c]])
    lengths = np.array([a, a * s3, c])
    shift = np.array([a / 2.0, a * s3 / 2.0, 0.0])

    def doubled(points_frac: np.ndarray) -> np.ndarray:
        # written out rather than `points_frac @ basis`: BLAS kernels differ in the last bits from CPU to
        # CPU, and the frames built from these cells are fingerprinted
        cart = points_frac[:, 0:1] * basis[0] + points_frac[:, 1:2] * basis[1] + points_frac[:, 2:3] * basis[2]
        return wrap(np.concatenate([cart, cart + shift]), lengths)

    return UnitCell(name, lengths, doubled(frac), tuple(cage_types * 2), doubled(cage_frac), True)


# --------------------------------------------------------------------------
# oxygen graph


def _brute_pairs(points, lengths, cutoff):
    n = len(points)
    out_i, out_j, out_d = [], [], []
    chunk = max(1, 2_000_000 // max(n, 1))
    for start in range(0, n, chunk):
        rows = np.arange(start, min(n, start + chunk))
        delta = minimum_image(points[None, :, :] - points[rows, None, :], lengths)
        dist = np.sqrt((delta**2).sum(axis=2))
        ii, jj = np.nonzero((dist <= cutoff) & (np.arange(n)[None, :] > rows[:, None]))
        out_i.append(rows[ii])
        out_j.append(jj)
        out_d.append(dist[ii, jj])
    return np.concatenate(out_i), np.concatenate(out_j), np.concatenate(out_d)


def close_pairs(points: np.ndarray, lengths: np.ndarray, cutoff: float):
    """Pairs (i < j) within `cutoff` under the minimum image of a periodic box.

    Returns (i, j, distance) arrays. A cell list with cells of at least the
    cutoff; each pair is met once because every axis has three or more cells
    (smaller boxes fall back to a chunked all-pairs scan).
    """
    points = wrap(np.asarray(points, dtype=float), lengths)
    n = len(points)
    ncell = np.floor(lengths / cutoff).astype(np.int64)
    if n == 0:
        empty = np.zeros(0, dtype=np.int64)
        return empty, empty, np.zeros(0)
    if np.any(ncell < 3):
        return _brute_pairs(points, lengths, cutoff)
    size = lengths / ncell
    cell3 = np.minimum(np.floor(points / size).astype(np.int64), ncell - 1)
    flat = (cell3[:, 0] * ncell[1] + cell3[:, 1]) * ncell[2] + cell3[:, 2]
    total = int(np.prod(ncell))
    order = np.argsort(flat, kind="stable")
    counts = np.bincount(flat, minlength=total)
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    slot = np.arange(n) - starts[flat[order]]
    table = np.full((total, int(counts.max())), -1, dtype=np.int64)
    table[flat[order], slot] = order
    own = np.arange(n)
    out_i, out_j, out_d = [], [], []
    for dx in (-1, 0, 1):
        for dy in (-1, 0, 1):
            for dz in (-1, 0, 1):
                other = np.mod(cell3 + np.array([dx, dy, dz]), ncell)
                cand = table[(other[:, 0] * ncell[1] + other[:, 1]) * ncell[2] + other[:, 2]]
                ii, kk = np.nonzero(cand > own[:, None])
                jj = cand[ii, kk]
                delta = minimum_image(points[jj] - points[ii], lengths)
                dist = np.sqrt((delta**2).sum(axis=1))
                keep = dist <= cutoff
                out_i.append(ii[keep])
                out_j.append(jj[keep])
                out_d.append(dist[keep])
    return np.concatenate(out_i), np.concatenate(out_j), np.concatenate(out_d)


def oxygen_neighbours(oxygens: np.ndarray, lengths: np.ndarray, cutoff: float = OO_CUTOFF_NM) -> np.ndarray:
    """(N, 4) neighbour indices, ascending per row; raises unless every water has exactly 4."""
    ii, jj, _ = close_pairs(oxygens, lengths, cutoff)
    n = len(oxygens)
    degree = np.bincount(np.concatenate([ii, jj]), minlength=n)
    if n and (degree.min() != 4 or degree.max() != 4):
        raise ValueError(
            f"oxygen graph is not 4-regular within {cutoff} nm (degrees {degree.min()}..{degree.max()})"
        )
    ends = np.concatenate([ii, jj])
    others = np.concatenate([jj, ii])
    order = np.lexsort((others, ends))
    return others[order].reshape(n, 4)


def orient_bonds(neighbours: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """Orient every bond of a 4-regular graph so each water donates 2 and accepts 2.

    Closed trails (Hierholzer's walking step): in a graph of even degrees a
    walk along unused edges can only get stuck where it started, so every trail
    is closed and enters each vertex as often as it leaves it. Orienting the
    edges along the trails gives in-degree = out-degree = 2. The splicing of the
    trails into one circuit is not needed for that. Iterative, seeded.

    Returns (N, 2) indices of the two acceptor waters of each water.
    """
    n = len(neighbours)
    # each undirected edge once, with its id reachable from both ends
    rows = np.repeat(np.arange(n), 4)
    cols = neighbours.reshape(-1)
    lower = rows < cols
    edge_a, edge_b = rows[lower], cols[lower]
    edge_count = len(edge_a)
    incident = np.concatenate([edge_a, edge_b])
    edge_ids = np.concatenate([np.arange(edge_count), np.arange(edge_count)])
    by_vertex = np.lexsort((rng.random(len(incident)), incident))  # random order per vertex
    incident_edges = edge_ids[by_vertex].reshape(n, 4).tolist()
    a_list, b_list = edge_a.tolist(), edge_b.tolist()
    used = [False] * edge_count
    cursor = [0] * n
    donors = [[] for _ in range(n)]

    def next_edge(vertex: int) -> int:
        position = cursor[vertex]
        edges = incident_edges[vertex]
        while position < 4 and used[edges[position]]:
            position += 1
        cursor[vertex] = position
        return edges[position] if position < 4 else -1

    for start in rng.permutation(n).tolist():
        while True:
            edge = next_edge(start)
            if edge < 0:
                break
            current = start
            while edge >= 0:
                used[edge] = True
                other = b_list[edge] if a_list[edge] == current else a_list[edge]
                donors[current].append(other)
                current = other
                edge = next_edge(current)
            if current != start:
                raise RuntimeError("open trail: the graph has a vertex of odd degree")
    acceptors = np.asarray(donors, dtype=np.int64)
    if acceptors.shape != (n, 2):
        raise RuntimeError("bond orientation did not give two donated bonds per water")
    return acceptors


# --------------------------------------------------------------------------
# frames


@dataclass
class HydrateFrame:
    """A frame for `analyze` plus the crystal facts needed to check its results."""

    frame: dict
    structure: str
    reps: tuple[int, int, int]
    cells: int                        # orthorhombic (or cubic) cells in the supercell
    crystal_cells: int                # crystallographic cells (hexagonal cells count twice)
    box_lengths: np.ndarray           # (3,) nm, also when the frame has no box
    expected_cages: dict[str, int]    # cage type -> count in the supercell
    cage_types: list[str]             # one per cage site of the supercell
    cage_centres: np.ndarray          # (K, 3) nm, after shift and wrap
    guest_cage_sites: list[int] = field(default_factory=list)  # cage site of each guest

    @property
    def n_waters(self) -> int:
        return len(self.frame["waters"])

    @property
    def guest_cage_types(self) -> list[str]:
        return [self.cage_types[site] for site in self.guest_cage_sites]


def expected_cages_per_cell(name: str) -> dict[str, int]:
    """Cages per orthorhombic (cubic) cell: the crystal's cages per cell, doubled for hexagonal cells."""
    data = load_structure(name)
    factor = 2 if data["crystal_system"] == "hexagonal" else 1
    return {str(k): int(v) * factor for k, v in data["cages_per_cell"].items()}


def build_frame(
    structure: str,
    reps: tuple[int, int, int] = (1, 1, 1),
    *,
    seed: int = 0,
    jitter: float = 0.0,
    jitter_kind: str = "gauss",
    shuffle: bool = False,
    shuffle_entries: bool = False,
    periodic: bool = True,
    shift: tuple[float, float, float] | None = None,
    guests: str | list[int] | None = None,
) -> HydrateFrame:
    """Build a frame of `structure` tiled `reps` times.

    jitter: Gaussian standard deviation (jitter_kind "gauss") or half-width
        (jitter_kind "uniform") of the per-axis oxygen displacement in nm;
        hydrogens move with their oxygen.
    shuffle: random order of the water sites among the atoms (atoms stay
        O, H, H per water). shuffle_entries: random order of the "waters" list.
    periodic: False drops the box (a slab with open surfaces); the atoms keep
        their wrapped positions and hydrogens stay beside their oxygen.
    shift: added to every atom, then wrapped into the box (cages straddle the edge).
    guests: None, "all", or cage site indices of the supercell; one CH4 atom
        at each chosen cage centre, resid 1, 2, ... in the given order.
    """
    cell = unit_cell(structure)
    reps = tuple(int(r) for r in reps)
    if len(reps) != 3 or min(reps) < 1:
        raise ValueError("reps must be three positive integers")
    rng = np.random.default_rng(seed)
    lengths = cell.lengths * np.array(reps)
    offsets = np.array(
        [[i, j, k] for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])], dtype=float
    ) * cell.lengths
    oxygens = wrap((offsets[:, None, :] + cell.oxygens[None, :, :]).reshape(-1, 3), lengths)
    centres = wrap((offsets[:, None, :] + cell.cage_centres[None, :, :]).reshape(-1, 3), lengths)
    cage_types = list(cell.cage_types) * len(offsets)
    n = len(oxygens)

    neighbours = oxygen_neighbours(oxygens, lengths)
    acceptors = orient_bonds(neighbours, rng)
    bond = minimum_image(oxygens[acceptors] - oxygens[:, None, :], lengths)  # (N, 2, 3)
    bond /= np.sqrt(bond[..., 0:1] ** 2 + bond[..., 1:2] ** 2 + bond[..., 2:3] ** 2)
    hydrogens = oxygens[:, None, :] + OH_LENGTH_NM * bond

    if jitter:
        if jitter_kind == "gauss":
            step = rng.normal(0.0, jitter, size=(n, 3))
        elif jitter_kind == "uniform":
            step = rng.uniform(-jitter, jitter, size=(n, 3))
        else:
            raise ValueError("jitter_kind must be 'gauss' or 'uniform'")
        oxygens = oxygens + step
        hydrogens = hydrogens + step[:, None, :]

    site_of_slot = rng.permutation(n) if shuffle else np.arange(n)
    water_atoms = np.concatenate([oxygens[site_of_slot, None, :], hydrogens[site_of_slot]], axis=1)

    if guests is None:
        guest_sites: list[int] = []
    elif isinstance(guests, str):
        if guests != "all":
            raise ValueError("guests must be None, 'all' or a list of cage sites")
        guest_sites = list(range(len(centres)))
    else:
        guest_sites = [int(g) for g in guests]
    positions = np.concatenate([water_atoms.reshape(-1, 3), centres[guest_sites].reshape(-1, 3)])

    if shift is not None:
        positions = positions + np.asarray(shift, dtype=float)
        centres = centres + np.asarray(shift, dtype=float)
    if periodic:
        positions = wrap(positions, lengths)
        centres = wrap(centres, lengths)
    else:
        # keep each hydrogen beside its oxygen: wrap the oxygens and move their hydrogens along
        oxy = positions[0 : 3 * n : 3]
        moved = wrap(oxy, lengths) - oxy
        positions[: 3 * n] += np.repeat(moved, 3, axis=0)
        positions[3 * n :] = wrap(positions[3 * n :], lengths)
        centres = wrap(centres, lengths)

    entry_order = rng.permutation(n) if shuffle_entries else np.arange(n)
    waters = [
        {"oxygen": int(3 * s), "hydrogens": [int(3 * s + 1), int(3 * s + 2)]} for s in entry_order.tolist()
    ]
    guest_entries = [
        {"resid": k + 1, "resname": GUEST_RESNAME, "atoms": [3 * n + k], "center_atom": 3 * n + k}
        for k in range(len(guest_sites))
    ]
    frame: dict = {"positions": np.ascontiguousarray(positions, dtype=np.float64), "waters": waters}
    frame["guests"] = guest_entries
    if periodic:
        frame["box"] = lengths.copy()

    cells = int(np.prod(reps))
    per_cell = expected_cages_per_cell(structure)
    return HydrateFrame(
        frame=frame,
        structure=structure,
        reps=reps,
        cells=cells,
        crystal_cells=cells * cell.crystal_cells,
        box_lengths=lengths,
        expected_cages={k: v * cells for k, v in per_cell.items()},
        cage_types=cage_types,
        cage_centres=centres,
        guest_cage_sites=guest_sites,
    )


def supercell_for(structure: str, target_waters: int) -> tuple[int, int, int]:
    """Roughly cubic repeats whose water count is close to `target_waters`."""
    cell = unit_cell(structure)
    per_cell = len(cell.oxygens)
    cells = max(1, round(target_waters / per_cell))
    # the same edge length in nm on every axis as far as whole cells allow
    edge = (cells * float(np.prod(cell.lengths))) ** (1.0 / 3.0)
    reps = [max(1, round(edge / length)) for length in cell.lengths]
    # adjust the last axis to approach the target
    reps[2] = max(1, round(cells / (reps[0] * reps[1])))
    return tuple(reps)  # type: ignore[return-value]


# --------------------------------------------------------------------------
# GROMACS .gro


def write_gro(path, frame: dict, title: str = "crystal frame") -> None:
    """Write `frame` as a .gro file: waters as SOL (OW, HW1, HW2), guests as CH4 (C).

    Atoms are written in the order of the positions; residue numbers follow
    the order in which residues first appear there (numbers wrap at 100000,
    as the fixed columns require).
    """
    positions = np.asarray(frame["positions"], dtype=float)
    n_atoms = len(positions)
    owner = np.full(n_atoms, -1, dtype=np.int64)
    resname: list[str] = []
    atomname = [""] * n_atoms
    for water in frame["waters"]:
        res = len(resname)
        resname.append("SOL")
        atoms = [water["oxygen"], *water.get("hydrogens", [])]
        for k, atom in enumerate(atoms):
            owner[atom] = res
            atomname[atom] = "OW" if k == 0 else f"HW{k}"
    for guest in frame.get("guests") or []:
        res = len(resname)
        resname.append(str(guest.get("resname", GUEST_RESNAME))[:5])
        atoms = list(guest.get("atoms") or [])
        if guest.get("center_atom") is not None and guest["center_atom"] not in atoms:
            atoms.insert(0, guest["center_atom"])
        for k, atom in enumerate(atoms):
            owner[atom] = res
            atomname[atom] = "C" if k == 0 else f"C{k}"
    if np.any(owner < 0):
        raise ValueError("every atom must belong to a water or a guest")
    number: dict[int, int] = {}
    lines = [title, f"{n_atoms:5d}"]
    for atom in range(n_atoms):
        res = int(owner[atom])
        resnr = number.setdefault(res, len(number) + 1)
        x, y, z = positions[atom]
        lines.append(
            "%5d%-5s%5s%5d%8.3f%8.3f%8.3f"
            % (resnr % 100000, resname[res], atomname[atom], (atom + 1) % 100000, x, y, z)
        )
    box = frame.get("box")
    lengths = np.zeros(3) if box is None else np.asarray(box, dtype=float).reshape(-1)[:3]
    lines.append("%10.5f%10.5f%10.5f" % tuple(lengths))
    Path(path).write_text("\n".join(lines) + "\n", encoding="ascii")


def main(argv: list[str] | None = None) -> None:
    """Command line: write a crystal frame as a .gro file."""
    import argparse

    parser = argparse.ArgumentParser(description="Write a hydrate or ice Ih crystal frame as a .gro file.")
    parser.add_argument("structure", choices=STRUCTURES)
    parser.add_argument("reps", type=int, nargs=3, help="cells along x, y, z (orthorhombic cells for sH and Ih)")
    parser.add_argument("output")
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--jitter", type=float, default=0.0)
    parser.add_argument("--guests", action="store_true", help="one CH4 atom in every cage")
    args = parser.parse_args(argv)
    built = build_frame(args.structure, tuple(args.reps), seed=args.seed, jitter=args.jitter,
                        guests="all" if args.guests else None)
    write_gro(args.output, built.frame, title=f"{args.structure} {'x'.join(map(str, args.reps))} crystal frame")


if __name__ == "__main__":
    main()
