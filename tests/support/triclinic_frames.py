"""Crystal frames in triclinic cells, and the same crystal written in other cells.

``crystal_frame`` builds a hydrate or ice from the crystal facts of
``tests/data/crystal`` in any cell of the crystal's lattice (rows: integer
combinations of the conventional cell vectors), proton-ordered by the ice
rules as in ``hydrate_frames``, with the cell in ``"box_vectors"``.
``tiled`` writes a frame in a larger cell whose lattice lies inside the
frame's own (copies of every atom, so the same crystal with the same
protons), ``reexpressed`` gives the same atoms another basis of the same
lattice, ``lower_triangular`` rotates a frame so that its cell is in the
MDAnalysis/GROMACS form, and ``sheared`` deforms an orthorhombic frame.

The cell arithmetic is written out elementwise (``cell_arithmetic``) instead
of NumPy's ``@``/``np.linalg``: BLAS kernels, picked per CPU, differ in the
last bits, and these frames must give one fingerprint on every machine.
"""

from __future__ import annotations

import numpy as np

from support import cell_arithmetic as ca
from support import hydrate_frames as hf


def conventional_vectors(structure: str) -> np.ndarray:
    """Rows a, b, c of the crystal's cell (nm): the cube, or a1, a2 at 120 degrees and c."""
    data = hf.load_structure(structure)
    a = float(data["cell_nm"]["a"])
    if data["crystal_system"] == "cubic":
        return np.eye(3) * a
    c = float(data["cell_nm"]["c"])
    return np.array([[a, 0.0, 0.0], [-a / 2.0, a * np.sqrt(3.0) / 2.0, 0.0], [0.0, 0.0, c]])


def cell_of(frame: dict) -> np.ndarray:
    """The frame's cell vectors as rows (an orthorhombic box as its diagonal)."""
    if frame.get("box_vectors") is not None:
        return np.asarray(frame["box_vectors"], dtype=float)
    return np.diag(np.asarray(frame["box"], dtype=float)[:3])


def wrap_into(points: np.ndarray, vectors: np.ndarray) -> np.ndarray:
    """Points brought into the cell [0, 1)^3 of its fractional coordinates."""
    fractional = ca.times(points, ca.inverse(vectors))
    return ca.times(fractional - np.floor(fractional), vectors)


def _translations(supercell: np.ndarray) -> np.ndarray:
    """Integer vectors n, one per coset: the small cells n inside the big cell rows `supercell` (in small cells)."""
    corners = ca.times(np.array([[i, j, k] for i in (0, 1) for j in (0, 1) for k in (0, 1)]), supercell)
    low, high = np.floor(corners.min(axis=0)).astype(int), np.ceil(corners.max(axis=0)).astype(int)
    grid = np.stack(np.meshgrid(*[np.arange(lo, hi + 1) for lo, hi in zip(low, high)], indexing="ij"), -1)
    grid = grid.reshape(-1, 3)
    s = ca.times(grid, ca.inverse(supercell))
    inside = np.all((s > -1e-9) & (s < 1.0 - 1e-9), axis=1)
    found = grid[inside]
    if len(found) != round(abs(ca.determinant(supercell))):
        raise ValueError("the big cell is not a sublattice of the small one")
    return found


def _minimum_image(delta: np.ndarray, vectors: np.ndarray) -> np.ndarray:
    """Shortest of the 27 images around the wrapped fractional difference (cells far wider than a bond)."""
    fractional = ca.times(delta, ca.inverse(vectors))
    base = ca.times(fractional - np.round(fractional), vectors)
    offsets = ca.times(np.array([[i, j, k] for i in (-1, 0, 1) for j in (-1, 0, 1) for k in (-1, 0, 1)]), vectors)
    images = base[..., None, :] + offsets
    lengths = ca.dot(images, images)
    return np.take_along_axis(images, lengths.argmin(axis=-1)[..., None, None], axis=-2)[..., 0, :]


def crystal_frame(structure: str, supercell, *, seed: int = 0, jitter: float = 0.0, guests: bool = True) -> dict:
    """The crystal in the cell whose rows are `supercell` (integers) times the conventional vectors."""
    data = hf.load_structure(structure)
    supercell = np.asarray(supercell, dtype=float)
    unit = conventional_vectors(structure)
    vectors = ca.times(supercell, unit)
    cells = _translations(supercell)
    inverse = ca.inverse(supercell)

    def place(fractional_sites: np.ndarray) -> np.ndarray:
        s = ca.times((cells[:, None, :] + fractional_sites[None, :, :]).reshape(-1, 3), inverse)
        return ca.times(s - np.floor(s), vectors)

    oxygens = place(np.asarray(data["oxygen_fractional"], dtype=float))
    centres = place(np.asarray([c["frac"] for c in data["cage_centres"]], dtype=float).reshape(-1, 3))
    n = len(oxygens)

    delta = _minimum_image(oxygens[None, :, :] - oxygens[:, None, :], vectors)
    distance = np.sqrt(ca.dot(delta, delta))
    np.fill_diagonal(distance, np.inf)
    bonded = distance <= hf.OO_CUTOFF_NM
    if not np.all(bonded.sum(axis=1) == 4):
        raise ValueError("oxygen graph is not 4-regular: the cell is too small for this crystal")
    neighbours = np.nonzero(bonded)[1].reshape(n, 4)
    rng = np.random.default_rng(seed)
    acceptors = hf.orient_bonds(neighbours, rng)
    bond = delta[np.arange(n)[:, None], acceptors]
    bond /= np.sqrt(ca.dot(bond, bond))[..., None]
    hydrogens = oxygens[:, None, :] + hf.OH_LENGTH_NM * bond
    if jitter:
        step = rng.normal(0.0, jitter, size=(n, 3))
        oxygens = oxygens + step
        hydrogens = hydrogens + step[:, None, :]
    atoms = np.concatenate([oxygens[:, None, :], hydrogens], axis=1).reshape(-1, 3)
    positions = np.concatenate([atoms, centres if guests else np.zeros((0, 3))])
    frame = {
        "positions": np.ascontiguousarray(positions),
        "waters": [{"oxygen": 3 * w, "hydrogens": [3 * w + 1, 3 * w + 2]} for w in range(n)],
        "guests": [{"resid": k + 1, "resname": hf.GUEST_RESNAME, "atoms": [3 * n + k], "center_atom": 3 * n + k}
                   for k in range(len(centres) if guests else 0)],
        "box_vectors": vectors,
    }
    return frame


def tiled(frame: dict, big) -> dict:
    """The frame's crystal in the larger cell `big` (rows; a sublattice of the frame's cell).

    Copy k of every atom is atom i + k * atoms, copy k of guest g is guest
    g + k * guests; atoms are wrapped into the big cell one by one. A
    diagonal cell is written as "box" lengths.
    """
    small = cell_of(frame)
    big = np.asarray(big, dtype=float)
    ratio = ca.times(big, ca.inverse(small))
    if not np.allclose(ratio, np.round(ratio), atol=1e-9):
        raise ValueError("the big cell is not made of the small cell's vectors")
    shifts = ca.times(_translations(np.round(ratio)), small)
    positions = np.asarray(frame["positions"], dtype=float)
    count = len(positions)
    copies = np.concatenate([positions + shift for shift in shifts])
    out = {
        "positions": np.ascontiguousarray(wrap_into(copies, big)),
        "waters": [{"oxygen": w["oxygen"] + k * count, "hydrogens": [h + k * count for h in w["hydrogens"]]}
                   for k in range(len(shifts)) for w in frame["waters"]],
        "guests": [{**g, "resid": g["resid"] + k * len(frame["guests"]), "atoms": [a + k * count for a in g["atoms"]],
                    "center_atom": g["center_atom"] + k * count}
                   for k in range(len(shifts)) for g in frame["guests"]],
    }
    if np.count_nonzero(big - np.diag(np.diag(big))) == 0:
        out["box"] = np.diag(big).tolist()
    else:
        out["box_vectors"] = big
    return out


def reexpressed(frame: dict, combination, *, wrap: bool = True) -> dict:
    """The same atoms in the cell whose rows are `combination` (unimodular integers) times the frame's cell."""
    vectors = ca.times(np.asarray(combination, dtype=float), cell_of(frame))
    out = {key: value for key, value in frame.items() if key not in ("box", "box_vectors")}
    if wrap:
        out["positions"] = np.ascontiguousarray(wrap_into(np.asarray(frame["positions"], dtype=float), vectors))
    out["box_vectors"] = vectors
    return out


def lower_triangular(frame: dict) -> dict:
    """The frame rotated so that a lies along x and b in the xy plane (rows lower-triangular).

    The rotation is the Q of vectors.T = QR with R's diagonal positive, from Gram-Schmidt.
    """
    vectors = cell_of(frame)
    rotation = ca.rotation_to_lower_triangular(vectors)
    out = dict(frame)
    out.pop("box", None)
    out["positions"] = np.ascontiguousarray(ca.times(np.asarray(frame["positions"], dtype=float), rotation))
    out["box_vectors"] = np.tril(ca.times(vectors, rotation))
    return out


def sheared(frame: dict, degrees: float) -> dict:
    """An orthorhombic frame deformed by a simple shear of b towards a (positions and cell alike)."""
    shear = np.eye(3)
    shear[1, 0] = np.tan(np.radians(degrees))
    out = dict(frame)
    out.pop("box", None)
    out["positions"] = np.ascontiguousarray(ca.times(np.asarray(frame["positions"], dtype=float), shear))
    out["box_vectors"] = ca.times(cell_of(frame), shear)
    return out
