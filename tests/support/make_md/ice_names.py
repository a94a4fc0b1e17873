"""The small GROMACS run whose waters are residue ICE, as GenIce names them (see tests/data/md/README.md).

    python -m support.make_md.ice_names DIR     # DIR/start.gro: sI 2x2x2, TIP4P/Ice sites, CH4 in every cage

The crystal is `hydrate_frames.build_frame("sI", (2, 2, 2), seed=2024, guests="all")` (cell 1.2 nm,
ice-rule hydrogens), each water given the TIP4P/Ice geometry of `gmx.tip4p_geometry`; waters are
residue ICE with atoms OW, HW1, HW2, MW, the methane residue CH4 with atom C.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

from .. import hydrate_frames as hf
from .gmx import WATER_NAMES, gro_line, tip4p_geometry

SEED = 2024
RESNAME = "ICE"


def write_start(path: Path) -> None:
    built = hf.build_frame("sI", (2, 2, 2), seed=SEED, guests="all")
    frame = built.frame
    positions = np.asarray(frame["positions"], dtype=np.float64)
    box = np.asarray(built.box_lengths, dtype=np.float64)
    sites = []
    for water in frame["waters"]:
        oxygen = positions[water["oxygen"]]
        # hydrogens beside their oxygen, across the box edge too
        bonds = [positions[h] - oxygen for h in water["hydrogens"]]
        hydrogens = [oxygen + (d - box * np.round(d / box)) for d in bonds]
        sites.append([oxygen, *hydrogens])
    waters = tip4p_geometry(np.array(sites))
    methane = np.array([positions[guest["center_atom"]] for guest in frame["guests"]])
    lines = ["sI methane hydrate 2x2x2, TIP4P/Ice sites, waters named ICE", str(4 * len(waters) + len(methane))]
    atom = 0
    for resnr, water in enumerate(waters, start=1):
        for name, xyz in zip(WATER_NAMES, water):
            atom += 1
            lines.append(gro_line(resnr, RESNAME, name, atom, xyz))
    for resnr, xyz in enumerate(methane, start=len(waters) + 1):
        atom += 1
        lines.append(gro_line(resnr, "CH4", "C", atom, xyz))
    lines.append("%10.5f%10.5f%10.5f" % tuple(box))
    path.write_text("\n".join(lines) + "\n", encoding="ascii")
    print(f"waters={len(waters)} methane={len(methane)}")


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("directory", type=Path)
    write_start(parser.parse_args(argv).directory / "start.gro")


if __name__ == "__main__":
    main()
