"""Inputs of the sI CO2 hydrate run in a triclinic cell (see tests/data/md/README.md).

    python -m support.make_md.co2 start DIR   # DIR/start.gro, topol.top, index.ndx

The cell is spanned by a = (2, 0, 0), b = (1, 2, 0) and c = (1, 0, 4) in units
of the cubic sI cell edge: all three are lattice vectors of the crystal, so
the crystal fills the triclinic cell without a seam, and the cell is in the
reduced form GROMACS asks for (|b_x|, |c_x| <= a_x / 2). The hydrogens come
from a 1 x 2 x 4 orthorhombic crystal with the ice rules; every vector of the
triclinic cell is a vector of that crystal, so its hydrogen pattern is
periodic in the triclinic cell as well. Each slab cage, and one in eight of the others,
holds one CO2 (TraPPE:
C-O 0.116 nm, q_C +0.70 e) centred on the cage centre along a random axis.

Waters are TIP4P/Ice (OW, HW1, HW2, MW; residue SOL), CO2 are rigid: two
massive dummies (MC1, MC2, 22.005 u each, 2 d apart with the molecule's
moment of inertia) carry the mass, and C, O1, O2 are virtual sites on their
axis (residue CO2). The group Slab holds the whole cages whose centres lie
in the middle of the cell along z (their waters within 0.55 nm of the centre
and their CO2); the rest is melted while Slab is frozen (run_gmx_co2.sh).
The group Output is the waters' O, H, H and the CO2's C, O1, O2: what the
stored trajectory keeps.
"""

from __future__ import annotations

import argparse
import math
from pathlib import Path

import numpy as np

from .. import hydrate_frames as hf
from .gmx import gro_line, tip4p_geometry

HERE = Path(__file__).resolve().parent
SEED = 2025
# The cubic cell edge of CO2 hydrate (nm), close to the 1.2 nm of the crystal data.
CELL_NM = 1.2
CO_NM = 0.116
CO2_MASS = 44.0095
# The dummies sit +-DUMMY_NM from the centre: 2 (M/2) d^2 = 2 m_O CO^2.
DUMMY_NM = math.sqrt(2 * 15.9994 * CO_NM**2 / CO2_MASS)
CAGE_MEMBER_NM = 0.55
# Cage centres with z (nm, in the cell) inside this window make the slab.
SLAB_WINDOW_NM = (1.15, 3.55)
LIQUID_CO2_EVERY = 8
CELL_VECTORS = np.array([[2.0, 0.0, 0.0], [1.0, 2.0, 0.0], [1.0, 0.0, 4.0]])


def crystal() -> tuple[np.ndarray, np.ndarray, list[str], np.ndarray]:
    """(waters (W, 3, 3) O H H, cage centres (K, 3), cage types, cell (3, 3) rows a b c) in nm."""
    built = hf.build_frame("sI", (1, 2, 4), seed=SEED)
    scale = CELL_NM / float(built.box_lengths[0])
    lengths = built.box_lengths * scale
    count = built.n_waters
    atoms = built.frame["positions"][: 3 * count].reshape(count, 3, 3) * scale
    hydrogens = hf.minimum_image(atoms[:, 1:] - atoms[:, :1], lengths)
    shift = np.array([lengths[0], 0.0, 0.0])
    oxygens = np.concatenate([atoms[:, 0], atoms[:, 0] + shift])
    hydrogens = np.concatenate([hydrogens, hydrogens])
    # OH lengths back to the water model's
    hydrogens *= hf.OH_LENGTH_NM / np.linalg.norm(hydrogens, axis=2, keepdims=True)
    centres = np.concatenate([built.cage_centres * scale, built.cage_centres * scale + shift])
    types = list(built.cage_types) * 2
    cell = CELL_VECTORS * CELL_NM
    oxygens, centres = wrap(oxygens, cell), wrap(centres, cell)
    waters = np.concatenate([oxygens[:, None, :], oxygens[:, None, :] + hydrogens], axis=1)
    return waters, centres, types, cell


def wrap(points: np.ndarray, cell: np.ndarray) -> np.ndarray:
    fractional = points @ np.linalg.inv(cell)
    return (fractional - np.floor(fractional)) @ cell


def co2_sites(centres: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    """(K, 5, 3): C, O1, O2, MC1, MC2 of one CO2 per centre along a random axis."""
    axis = rng.normal(size=centres.shape)
    axis /= np.linalg.norm(axis, axis=1, keepdims=True)
    offsets = np.array([0.0, -CO_NM, CO_NM, -DUMMY_NM, DUMMY_NM])
    return centres[:, None, :] + offsets[None, :, None] * axis[:, None, :]


def gro_box(cell: np.ndarray) -> str:
    a, b, c = cell
    values = (a[0], b[1], c[2], a[1], a[2], b[0], b[2], c[0], c[1])
    return " ".join(f"{v:.5f}" for v in values)


def start(directory: Path) -> dict[str, int]:
    waters, centres, types, cell = crystal()
    rng = np.random.default_rng(SEED)
    window = (centres[:, 2] > SLAB_WINDOW_NM[0]) & (centres[:, 2] < SLAB_WINDOW_NM[1])
    # Every slab cage keeps its CO2; of the cages that melt, one in LIQUID_CO2_EVERY does, so that the liquid
    # holds a few mol % of CO2 rather than the crystal's 15 %.
    outside = np.flatnonzero(~window)
    kept = window.copy()
    kept[outside[::LIQUID_CO2_EVERY]] = True
    centres, window, types = centres[kept], window[kept], [types[k] for k in np.flatnonzero(kept)]
    molecules = co2_sites(centres, rng)
    sites = tip4p_geometry(waters)
    slab_waters = np.zeros(len(waters), dtype=bool)
    inverse = np.linalg.inv(cell)
    for centre in centres[window]:
        delta = (waters[:, 0] - centre) @ inverse
        distance = np.linalg.norm((delta - np.round(delta)) @ cell, axis=1)
        slab_waters |= distance < CAGE_MEMBER_NM
    lines = ["sI CO2 hydrate, TIP4P/Ice and TraPPE CO2, triclinic cell", str(4 * len(sites) + 5 * len(molecules))]
    atom = 0
    slab_atoms: list[int] = []
    output_atoms: list[int] = []
    for resnr, water in enumerate(sites, start=1):
        for k, (name, xyz) in enumerate(zip(("OW", "HW1", "HW2", "MW"), water)):
            atom += 1
            lines.append(gro_line(resnr, "SOL", name, atom, xyz))
            if k < 3:
                output_atoms.append(atom)
                if slab_waters[resnr - 1]:
                    slab_atoms.append(atom)
    for k, molecule in enumerate(molecules):
        for j, (name, xyz) in enumerate(zip(("C", "O1", "O2", "MC1", "MC2"), molecule)):
            atom += 1
            lines.append(gro_line(len(sites) + k + 1, "CO2", name, atom, xyz))
            if j < 3:
                output_atoms.append(atom)
            elif window[k]:
                slab_atoms.append(atom)
    lines.append(gro_box(cell))
    (directory / "start.gro").write_text("\n".join(lines) + "\n", encoding="ascii")
    head = (HERE / "tip4pice_co2.top").read_text(encoding="ascii")
    (directory / "topol.top").write_text(
        head + f"\n[ system ]\nsI CO2 hydrate slab, triclinic cell\n\n[ molecules ]\nSOL {len(sites)}\n"
        f"CO2 {len(molecules)}\n", encoding="ascii")
    groups = {"System": list(range(1, atom + 1)), "Slab": slab_atoms, "Output": output_atoms}
    (directory / "index.ndx").write_text("".join(f"[ {name} ]\n" + "".join(
        " ".join(str(a) for a in atoms[k : k + 15]) + "\n" for k in range(0, len(atoms), 15))
        for name, atoms in groups.items()), encoding="ascii")
    slab_cages = [types[k] for k in np.flatnonzero(window)]
    return {"waters": len(sites), "co2": len(molecules), "slab_waters": int(slab_waters.sum()),
            "slab_512": slab_cages.count("512"), "slab_51262": slab_cages.count("51262"), "atoms": atom}


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("start",))
    parser.add_argument("directory", type=Path)
    args = parser.parse_args(argv)
    print(" ".join(f"{key}={value}" for key, value in start(args.directory).items()))


if __name__ == "__main__":
    main()
