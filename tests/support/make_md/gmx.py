"""Inputs of the TIP4P/Ice + methane GROMACS run (see tests/data/md/README.md).

    python -m support.make_md.gmx slab DIR    # DIR/slab.gro and the liquid box size for gmx solvate
    python -m support.make_md.gmx merge DIR   # DIR/liquid.gro + slab -> DIR/start.gro, equilibration.top,
                                              # topol.top (production), index.ndx

The hydrate's waters get the TIP4P/Ice geometry (O-H 0.09572 nm, H-O-H
104.52 degrees, M 0.01577 nm from O on the bisector) with their hydrogens in
the plane of, and symmetric about, the two O-O bonds the ice rules gave them
to donate (`hydrate_frames`), so every hydrogen points to an acceptor.
Molecules: hydrate waters (moleculetype HYD, residue SOL), liquid waters
(SOL), then the hydrate's methane (CH4); atoms OW, HW1, HW2, MW per water and
C per methane.
"""

from __future__ import annotations

import argparse
import math
from pathlib import Path

import numpy as np

from . import slab

HERE = Path(__file__).resolve().parent
OH_NM = 0.09572
HOH_DEG = 104.52
OM_NM = 0.01577
SEED = 2024
# Liquid thickness (nm) asked of gmx solvate, and the gap between the slab's outermost oxygens and the
# liquid box on either side: gmx solvate already leaves a thin empty layer at the faces of its box.
LIQUID_NM = 4.0
GAP_NM = 0.1
WATER_NAMES = ("OW", "HW1", "HW2", "MW")


def vsite_coefficient() -> float:
    """a in M = O + a (H1 - O) + a (H2 - O) for the TIP4P/Ice M site."""
    return OM_NM / (2.0 * OH_NM * math.cos(math.radians(HOH_DEG / 2.0)))


def tip4p_geometry(waters: np.ndarray) -> np.ndarray:
    """(W, 4, 3) O, H1, H2, M from (W, 3, 3) O and two hydrogens along the donated O-O bonds."""
    oxygen = waters[:, 0]
    first = waters[:, 1] - oxygen
    second = waters[:, 2] - oxygen
    first /= np.linalg.norm(first, axis=1, keepdims=True)
    second /= np.linalg.norm(second, axis=1, keepdims=True)
    bisector = first + second
    bisector /= np.linalg.norm(bisector, axis=1, keepdims=True)
    across = first - second
    across /= np.linalg.norm(across, axis=1, keepdims=True)
    half = math.radians(HOH_DEG / 2.0)
    along, side = OH_NM * math.cos(half) * bisector, OH_NM * math.sin(half) * across
    return np.stack([oxygen, oxygen + along + side, oxygen + along - side, oxygen + OM_NM * bisector], axis=1)


def gro_line(resnr: int, resname: str, name: str, atom: int, xyz: np.ndarray) -> str:
    x, y, z = (float(v) for v in xyz)
    return "%5d%-5s%5s%5d%8.3f%8.3f%8.3f" % (resnr % 100000, resname, name, atom % 100000, x, y, z)


def write_gro(path: Path, waters: np.ndarray, methane: np.ndarray, box: np.ndarray, title: str) -> None:
    """Waters (W, 4, 3) as SOL and methane (G, 3) as CH4, numbered in this order."""
    lines = [title, str(4 * len(waters) + len(methane))]
    atom = 0
    for resnr, water in enumerate(waters, start=1):
        for name, xyz in zip(WATER_NAMES, water):
            atom += 1
            lines.append(gro_line(resnr, "SOL", name, atom, xyz))
    for resnr, xyz in enumerate(methane, start=len(waters) + 1):
        atom += 1
        lines.append(gro_line(resnr, "CH4", "C", atom, xyz))
    lines.append("%10.5f%10.5f%10.5f" % tuple(box))
    path.write_text("\n".join(lines) + "\n", encoding="ascii")


def read_gro_waters(path: Path) -> tuple[np.ndarray, np.ndarray]:
    """(W, 4, 3) water sites and the box of a .gro file holding 4-site waters only (gmx solvate's output)."""
    lines = path.read_text(encoding="ascii").splitlines()
    count = int(lines[1])
    xyz = np.array([[float(line[20:28]), float(line[28:36]), float(line[36:44])] for line in lines[2 : 2 + count]])
    names = [line[10:15].strip() for line in lines[2 : 2 + count]]
    if names != list(WATER_NAMES) * (count // 4):
        raise ValueError(f"{path}: expected OW, HW1, HW2, MW per water")
    return xyz.reshape(-1, 4, 3), np.array([float(v) for v in lines[2 + count].split()[:3]])


def slab_geometry() -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """(hydrate waters (W, 4, 3), methane (G, 3), xy lengths) at the crystal's 1.2 nm cell edge."""
    waters, guests, _, xy = slab.hydrate_slab(SEED)
    return tip4p_geometry(waters), guests, xy


def write_slab(directory: Path) -> str:
    waters, guests, xy = slab_geometry()
    box = np.array([xy[0], xy[1], waters[:, 0, 2].max() + 0.1])
    write_gro(directory / "slab.gro", waters, guests, box, "sI methane hydrate slab, TIP4P/Ice geometry")
    return f"{xy[0]:.5f} {xy[1]:.5f} {LIQUID_NM:.5f}"


def merge(directory: Path) -> dict[str, int]:
    """Slab, then the liquid above it, in one box; the topology and the index group of the hydrate."""
    waters, guests, xy = slab_geometry()
    liquid, liquid_box = read_gro_waters(directory / "liquid.gro")
    # Liquid molecules made whole around their oxygen and wrapped into the liquid box, then lifted above the slab.
    liquid = liquid - liquid_box * np.floor(liquid[:, :1] / liquid_box)
    top = waters[:, 0, 2].max()
    liquid[..., 2] += top + GAP_NM
    box = np.array([xy[0], xy[1], top + 2 * GAP_NM + liquid_box[2]])
    everything = np.concatenate([waters, liquid])
    write_gro(directory / "start.gro", everything, guests, box, "sI methane hydrate slab beside TIP4P/Ice liquid")
    head = (HERE / "tip4pice_methane.top").read_text(encoding="ascii")
    system = "\n[ system ]\nsI methane hydrate slab beside liquid water\n\n[ molecules ]\n"
    (directory / "equilibration.top").write_text(
        head + system + f"HYD {len(waters)}\nSOL {len(liquid)}\nCH4 {len(guests)}\n", encoding="ascii")
    (directory / "topol.top").write_text(head + system + f"SOL {len(everything)}\nCH4 {len(guests)}\n",
                                         encoding="ascii")
    hydrate_atoms = list(range(1, 4 * len(waters) + 1))
    methane_first = 4 * len(everything) + 1
    hydrate_atoms += list(range(methane_first, methane_first + len(guests)))
    total = 4 * len(everything) + len(guests)
    groups = {"System": list(range(1, total + 1)), "Hydrate": hydrate_atoms}
    (directory / "index.ndx").write_text("".join(f"[ {name} ]\n" + "".join(
        " ".join(str(a) for a in atoms[k : k + 15]) + "\n" for k in range(0, len(atoms), 15))
        for name, atoms in groups.items()), encoding="ascii")
    return {"hydrate_waters": len(waters), "liquid_waters": len(liquid), "methane": len(guests),
            "atoms": total}


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("command", choices=("slab", "merge"))
    parser.add_argument("directory", type=Path)
    args = parser.parse_args(argv)
    if args.command == "slab":
        print(write_slab(args.directory))
    else:
        print(" ".join(f"{key}={value}" for key, value in merge(args.directory).items()))


if __name__ == "__main__":
    main()
