"""Frames for the structure analyses (CHILL+, Steinhardt, clusters, MCG) and their peer references.

Every frame is a dictionary for `_zel_cpp.analyze`, built deterministically:

- "ice_ih", "si", "sii", "sh": crystals from ``hydrate_frames.build_frame``
  (guests in every cage of the hydrates), a few thousand waters at most, with
  a Gaussian jitter of 0.015 nm per axis so that no bond correlation sits on
  a threshold and no two neighbour distances of a water tie;
- "liquid": the real SPC/E liquid (1500 waters, frame 0 of the box shipped
  with MDAnalysisTests);
- "slab": two sI layers and two layers of that liquid along z, the hydrate
  waters displaced with an rms of 0.015 nm per axis;
- "triclinic": sI in the rhombic dodecahedron cell, rotated into the
  lower-triangular (GROMACS/LAMMPS) form, jittered as the crystals.

"liquid" and "slab" need MDAnalysis and MDAnalysisTests (``needs_liquid``).
The stored peer results are tied to a frame by its fingerprint, so the frames
must come out bit for bit the same on every machine: the generators do their
cell arithmetic elementwise (``cell_arithmetic``), never through BLAS/LAPACK,
whose kernels differ in the last bits from CPU to CPU.
"""

from __future__ import annotations

import hashlib
from functools import cache

import numpy as np

from . import hydrate_frames as hf
from . import interface_frames as itf
from . import triclinic_frames as tf

JITTER_NM = 0.015
RHOMBIC_DODECAHEDRON = [[2, 2, 0], [2, 0, 2], [0, 2, 2]]  # in sI cubic cells

CRYSTALS = {
    # name: (structure, orthorhombic repeats, seed)
    "ice_ih": ("Ih", (8, 5, 5), 31),
    "si": ("sI", (3, 3, 3), 32),
    "sii": ("sII", (2, 2, 2), 33),
    "sh": ("sH", (3, 2, 3), 34),
}
FRAMES = (*CRYSTALS, "liquid", "slab", "triclinic")
LIQUID_FRAMES = ("liquid", "slab")


def needs_liquid(name: str) -> bool:
    return name in LIQUID_FRAMES


def available(name: str) -> bool:
    return not needs_liquid(name) or itf.liquid_available()


@cache
def _built(name: str) -> dict:
    if name in CRYSTALS:
        structure, reps, seed = CRYSTALS[name]
        return hf.build_frame(structure, reps, seed=seed, jitter=JITTER_NM, guests="all").frame
    if name == "liquid":
        return itf.liquid_frame(0)
    if name == "slab":
        return itf.slab_trajectory(frames=1, amplitude=JITTER_NM, seed=35).frames[0]
    if name == "triclinic":
        frame = tf.crystal_frame("sI", RHOMBIC_DODECAHEDRON, seed=36, jitter=JITTER_NM)
        return tf.lower_triangular(frame)
    raise ValueError(f"unknown structure frame {name!r}; known: {', '.join(FRAMES)}")


def structure_frame(name: str) -> dict:
    """A fresh copy of the named frame (the positions array is copied, the lists are new)."""
    frame = _built(name)
    out = {key: value for key, value in frame.items()}
    out["positions"] = np.array(frame["positions"], dtype=np.float64)
    out["waters"] = [dict(w) for w in frame["waters"]]
    out["guests"] = [dict(g) for g in frame.get("guests") or []]
    return out


def cell_matrix(frame: dict) -> np.ndarray:
    """The cell vectors as rows (an orthorhombic box as its diagonal)."""
    return tf.cell_of(frame)


def oxygen_positions(frame: dict) -> np.ndarray:
    """(W, 3) water oxygen positions in the order of frame["waters"], wrapped into the cell."""
    positions = np.asarray(frame["positions"], dtype=np.float64)
    oxygens = positions[[w["oxygen"] for w in frame["waters"]]]
    return tf.wrap_into(oxygens, cell_matrix(frame))


def guest_positions(frame: dict) -> np.ndarray:
    """(G, 3) guest centre atoms, wrapped into the cell (the frames here give every guest a centre atom)."""
    positions = np.asarray(frame["positions"], dtype=np.float64)
    centres = positions[[g["center_atom"] for g in frame.get("guests") or []]].reshape(-1, 3)
    return tf.wrap_into(centres, cell_matrix(frame))


def fingerprint(frame: dict) -> str:
    """sha256 of what the structure analyses read: the positions, the water oxygens and the cell."""
    digest = hashlib.sha256()
    digest.update(np.ascontiguousarray(frame["positions"], dtype=np.float64).tobytes())
    digest.update(np.asarray([w["oxygen"] for w in frame["waters"]], dtype=np.int64).tobytes())
    digest.update(np.ascontiguousarray(cell_matrix(frame), dtype=np.float64).tobytes())
    return digest.hexdigest()


def tiled_liquid(copies: tuple[int, int, int]) -> dict:
    """The real liquid repeated `copies` times along x, y, z: a larger periodic liquid of real local structure."""
    molecules, lengths = itf.liquid_molecules(0)
    shifts = np.array([[i, j, k] for i in range(copies[0]) for j in range(copies[1]) for k in range(copies[2])],
                      dtype=float) * lengths
    tiled = (molecules[None] + shifts[:, None, None, :]).reshape(-1, 3, 3)
    return itf.molecules_frame(tiled, lengths * np.asarray(copies, dtype=float))
