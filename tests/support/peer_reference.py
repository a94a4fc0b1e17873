"""Reference results of the peers on the structure frames, computed once and stored.

Run by hand from tests/ with the peers installed (never needed by the tests):

    cd tests && ../.venv/bin/python -m support.peer_reference [--only liquid slab ...]

Writes tests/data/reference/structure_<frame>.npz for every frame of
``structure_frames.FRAMES``:

- "fingerprint": ``structure_frames.fingerprint`` of the frame the data were made from;
- "ovito_labels": OVITO 3.17 ChillPlusModifier (cutoff 0.35 nm) Structure Type per water;
- "dseams_labels", "dseams_neighbours", "dseams_staggered", "dseams_eclipsed": pydseamslib 2.11
  ``Frame.chill_plus()`` per water (labels in the same codes: water 0, hexagonal 1, cubic 2,
  interfacial 3, clathrate 4, interClathrate 5), its cutoff neighbour count and the staggered and
  eclipsed bonds of its ``c_ij`` list;
- for the neighbour lists "k4" (the 4 nearest waters) and "r035" (every water within 0.35 nm), on
  a sample of the waters ("<mode>_sample"): freud 3.6 neighbour pairs ("<mode>_pairs": (query,
  neighbour) rows of the sampled waters, nearest first), Steinhardt q_l and averaged q_l for
  l = 3, 4, 6, 12 as freud returns them ("<mode>_freud_q", "<mode>_freud_qbar", float32: freud
  computes in single precision), and the same quantities recomputed in double precision on freud's
  full neighbour list ("<mode>_q", "<mode>_qbar"). The recomputation is checked against freud here
  (within freud's single-precision error), and freud's pairs against an exact double-precision
  neighbour search (no near-tie decides a neighbour).
"""

from __future__ import annotations

import argparse
import json
from pathlib import Path

import numpy as np
from scipy.special import sph_harm_y

from . import cell_arithmetic as ca
from . import structure_frames as sf

REFERENCE_DIR = Path(__file__).resolve().parents[1] / "data" / "reference"
LS = (3, 4, 6, 12)
CUTOFF_NM = 0.35
SAMPLE = 128
MODES = {"k4": {"num_neighbors": 4}, "r035": {"r_max": CUTOFF_NM}}
# freud works in single precision: its q_l differ from the double-precision values by up to ~3e-5 (l = 12)
FREUD_TOLERANCE = 2e-4
DSEAMS_CODES = {"water": 0, "hexagonal": 1, "cubic": 2, "interfacial": 3, "clathrate": 4, "interClathrate": 5}


def reference_path(name: str) -> Path:
    return REFERENCE_DIR / f"structure_{name}.npz"


def sample_of(count: int) -> np.ndarray:
    """Evenly spread water positions, the same for every mode."""
    return np.unique(np.linspace(0, count - 1, min(SAMPLE, count)).round().astype(np.int64))


def _minimum_image(delta: np.ndarray, cell: np.ndarray) -> np.ndarray:
    # written out (no BLAS) like the frames themselves, so that the stored values do not depend on the CPU
    fractional = ca.times(delta, ca.inverse(cell))
    return ca.times(fractional - np.round(fractional), cell)  # the frames are much wider than any bond


# --------------------------------------------------------------------------
# peers


def ovito_labels(oxygens: np.ndarray, cell: np.ndarray) -> np.ndarray:
    from ovito.data import DataCollection
    from ovito.modifiers import ChillPlusModifier
    from ovito.pipeline import Pipeline, StaticSource

    data = DataCollection()
    matrix = np.zeros((3, 4))
    matrix[:, :3] = cell.T  # columns are the cell vectors, origin at 0
    data.create_cell(matrix, pbc=(True, True, True))
    particles = data.create_particles(count=len(oxygens))
    particles.create_property("Position", data=oxygens)
    pipeline = Pipeline(source=StaticSource(data=data))
    pipeline.modifiers.append(ChillPlusModifier(cutoff=CUTOFF_NM))
    return np.asarray(pipeline.compute().particles["Structure Type"], dtype=np.int8)


def _lammps_box(cell: np.ndarray) -> list[float]:
    """Orthorhombic lengths, or LAMMPS restricted-triclinic bound spans and tilts (Angstrom)."""
    cell = cell * 10.0
    if np.count_nonzero(cell - np.diag(np.diag(cell))) == 0:
        return np.diag(cell).tolist()
    if abs(cell[0, 1]) + abs(cell[0, 2]) + abs(cell[1, 2]) > 1e-9:
        raise ValueError("pydseamslib needs a lower-triangular cell (a along x, b in the xy plane)")
    xy, xz, yz = cell[1, 0], cell[2, 0], cell[2, 1]
    xspan = cell[0, 0] + max(0.0, xy, xz, xy + xz) - min(0.0, xy, xz, xy + xz)
    yspan = cell[1, 1] + max(0.0, yz) - min(0.0, yz)
    return [xspan, yspan, cell[2, 2], xy, xz, yz]


def dseams_results(oxygens: np.ndarray, cell: np.ndarray) -> dict[str, np.ndarray]:
    import pydseamslib

    frame = pydseamslib.from_arrays((oxygens * 10.0).tolist(), _lammps_box(cell), cutoff=CUTOFF_NM * 10.0)
    frame.chill_plus()
    points = frame.cloud.pts
    if [p.atomID for p in points] != list(range(1, len(oxygens) + 1)):
        raise RuntimeError("pydseamslib reordered the waters")
    staggered = pydseamslib.yoda.BondType.staggered
    eclipsed = pydseamslib.yoda.BondType.eclipsed
    return {
        "dseams_labels": np.array([DSEAMS_CODES[p.iceType.name] for p in points], dtype=np.int8),
        "dseams_neighbours": np.array([len(row) - 1 for row in frame.neighbor_list], dtype=np.int8),
        "dseams_staggered": np.array([sum(b.classifier == staggered for b in p.c_ij) for p in points], dtype=np.int8),
        "dseams_eclipsed": np.array([sum(b.classifier == eclipsed for b in p.c_ij) for p in points], dtype=np.int8),
    }


def freud_steinhardt(oxygens: np.ndarray, cell: np.ndarray, query: dict):
    """(pairs (P, 2) sorted by query point then distance, q (W, L), qbar (W, L)) from freud."""
    import freud

    box = freud.box.Box.from_matrix(cell.T)
    points = box.wrap(oxygens)
    found = freud.locality.AABBQuery(box, points).query(points, dict(query, exclude_ii=True))
    neighbours = found.toNeighborList(sort_by_distance=True)
    pairs = np.c_[neighbours.query_point_indices, neighbours.point_indices].astype(np.int32)
    order = np.lexsort((neighbours.distances, pairs[:, 0]))
    values = []
    for average in (False, True):
        # with average=True freud's .ql holds the averaged values too: one object per variant
        steinhardt = freud.order.Steinhardt(list(LS), average=average)
        steinhardt.compute((box, points), neighbors=neighbours)
        values.append(np.asarray(steinhardt.particle_order, dtype=np.float32).reshape(len(oxygens), len(LS)))
    return pairs[order], values[0], values[1]


# --------------------------------------------------------------------------
# double-precision checks


def exact_pairs(oxygens: np.ndarray, cell: np.ndarray, query: dict) -> set[tuple[int, int]]:
    found = set()
    for i in range(len(oxygens)):
        distance = np.linalg.norm(_minimum_image(oxygens - oxygens[i], cell), axis=1)
        distance[i] = np.inf
        if "num_neighbors" in query:
            chosen = np.lexsort((np.arange(len(oxygens)), distance))[: query["num_neighbors"]]
        else:
            chosen = np.flatnonzero(distance < query["r_max"])
        found.update((i, int(j)) for j in chosen)
    return found


def steinhardt_double(oxygens: np.ndarray, cell: np.ndarray, pairs: np.ndarray):
    """q_l and Lechner-Dellago averaged q_l in double precision on the given neighbour pairs."""
    count = len(oxygens)
    delta = _minimum_image(oxygens[pairs[:, 1]] - oxygens[pairs[:, 0]], cell)
    theta = np.arccos(np.clip(delta[:, 2] / np.linalg.norm(delta, axis=1), -1.0, 1.0))
    phi = np.arctan2(delta[:, 1], delta[:, 0])
    bonds = np.bincount(pairs[:, 0], minlength=count)
    q = np.full((count, len(LS)), np.nan)
    qbar = np.full((count, len(LS)), np.nan)
    for k, degree in enumerate(LS):
        harmonics = np.stack([sph_harm_y(degree, m, theta, phi) for m in range(-degree, degree + 1)], axis=1)
        qlm = np.zeros((count, 2 * degree + 1), dtype=complex)
        np.add.at(qlm, pairs[:, 0], harmonics)
        qlm /= np.maximum(bonds, 1)[:, None]
        total = qlm.copy()
        np.add.at(total, pairs[:, 0], qlm[pairs[:, 1]])
        total /= (bonds + 1)[:, None]
        scale = 4.0 * np.pi / (2 * degree + 1)
        q[:, k] = np.sqrt(scale * (np.abs(qlm) ** 2).sum(axis=1))
        qbar[:, k] = np.sqrt(scale * (np.abs(total) ** 2).sum(axis=1))
    q[bonds == 0] = np.nan
    qbar[bonds == 0] = np.nan
    return q, qbar


# --------------------------------------------------------------------------


def build(name: str) -> dict[str, np.ndarray]:
    frame = sf.structure_frame(name)
    oxygens = sf.oxygen_positions(frame)
    cell = sf.cell_matrix(frame)
    out: dict[str, np.ndarray] = {
        "fingerprint": np.array(sf.fingerprint(frame)),
        "meta": np.array(json.dumps({"cutoff_nm": CUTOFF_NM, "ls": LS, "waters": len(oxygens),
                                     "ovito": "3.17.2", "pydseamslib": "2.11.1", "freud": "3.6.1"})),
        "ovito_labels": ovito_labels(oxygens, cell),
        **dseams_results(oxygens, cell),
    }
    sample = sample_of(len(oxygens))
    for mode, query in MODES.items():
        pairs, freud_q, freud_qbar = freud_steinhardt(oxygens, cell, query)
        exact = exact_pairs(oxygens, cell, query)
        if {tuple(map(int, p)) for p in pairs} != exact:
            raise RuntimeError(f"{name} {mode}: freud's neighbours differ from the exact search")
        q, qbar = steinhardt_double(oxygens, cell, pairs)
        for ours, theirs in ((q, freud_q), (qbar, freud_qbar)):
            worst = float(np.nanmax(np.abs(ours - theirs)))
            if worst > FREUD_TOLERANCE:
                raise RuntimeError(f"{name} {mode}: double recomputation differs from freud by {worst:.2e}")
        kept = np.isin(pairs[:, 0], sample)
        out[f"{mode}_sample"] = sample.astype(np.int32)
        out[f"{mode}_pairs"] = pairs[kept]
        out[f"{mode}_freud_q"] = freud_q[sample]
        out[f"{mode}_freud_qbar"] = freud_qbar[sample]
        out[f"{mode}_q"] = q[sample]
        out[f"{mode}_qbar"] = qbar[sample]
    return out


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description="Store the peers' CHILL+ and Steinhardt results on the frames.")
    parser.add_argument("--only", nargs="+", choices=sf.FRAMES, default=list(sf.FRAMES))
    args = parser.parse_args(argv)
    REFERENCE_DIR.mkdir(parents=True, exist_ok=True)
    for name in args.only:
        data = build(name)
        np.savez_compressed(reference_path(name), **data)
        labels = np.bincount(data["ovito_labels"], minlength=6).tolist()
        print(f"{name}: {len(data['ovito_labels'])} waters, OVITO classes {labels}, "
              f"{reference_path(name).stat().st_size / 1024:.1f} KiB")


if __name__ == "__main__":
    main()
