"""LAMMPS data files and dumps of frame dictionaries, in real units (Angstrom).

Atom types: 1 water oxygen, 2 water hydrogen, 3 guest atom (a one-site
methane); molecule ids number waters and guests in the order of the frame's
lists. Atom ids follow the order of the positions, so the atoms MDAnalysis
reads are the frame's atoms in the frame's order.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np

ANGSTROM_PER_NM = 10.0
MASSES = {1: 15.9994, 2: 1.008, 3: 16.043}
# The Atoms columns of each style this module writes.
STYLES = ("full", "molecular", "atomic")


def atom_table(frame: dict) -> tuple[np.ndarray, np.ndarray]:
    """(type, molecule id) of every atom of `frame`."""
    count = len(frame["positions"])
    types = np.zeros(count, dtype=np.int64)
    molecules = np.zeros(count, dtype=np.int64)
    for number, water in enumerate(frame["waters"], start=1):
        types[water["oxygen"]] = 1
        molecules[water["oxygen"]] = number
        for hydrogen in water.get("hydrogens") or []:
            types[hydrogen] = 2
            molecules[hydrogen] = number
    for number, guest in enumerate(frame.get("guests") or [], start=len(frame["waters"]) + 1):
        atoms = list(guest.get("atoms") or [guest["center_atom"]])
        types[atoms] = 3
        molecules[atoms] = number
    if np.any(types == 0):
        raise ValueError("every atom must belong to a water or a guest")
    return types, molecules


def write_data(path: Path, frame: dict, style: str = "full", *, comment: bool = True) -> Path:
    """The frame as a LAMMPS data file of an orthorhombic box from 0 (the frame's "box", nm)."""
    if style not in STYLES:
        raise ValueError(f"style must be one of {STYLES}")
    positions = np.asarray(frame["positions"], dtype=float) * ANGSTROM_PER_NM
    lengths = np.asarray(frame["box"], dtype=float)[:3] * ANGSTROM_PER_NM
    types, molecules = atom_table(frame)
    lines = ["LAMMPS data file written by the tests", "", f"{len(positions)} atoms", "3 atom types", ""]
    lines += [f"0.0 {length:.6f} {low}lo {low}hi" for length, low in zip(lengths, "xyz")]
    lines += ["", "Masses", ""] + [f"{kind} {mass}" for kind, mass in MASSES.items()]
    lines += ["", "Atoms" + (f" # {style}" if comment else ""), ""]
    charges = {1: -0.8476, 2: 0.4238, 3: 0.0}
    for atom, ((x, y, z), kind, molecule) in enumerate(zip(positions, types, molecules), start=1):
        columns = {"full": f"{atom} {molecule} {kind} {charges[int(kind)]}",
                   "molecular": f"{atom} {molecule} {kind}", "atomic": f"{atom} {kind}"}[style]
        lines.append(f"{columns} {x:.6f} {y:.6f} {z:.6f}")
    path.write_text("\n".join(lines) + "\n", encoding="ascii")
    return path


def dump_frame(frame: dict, step: int, *, tilt: tuple[float, float, float] | None = None) -> str:
    """One dump frame (ITEM: TIMESTEP ... ITEM: ATOMS id type x y z) in Angstrom.

    `tilt` (xy, xz, yz in nm) makes the box triclinic: LAMMPS then writes the
    bounds of the tilted box and the three tilt factors.
    """
    positions = np.asarray(frame["positions"], dtype=float) * ANGSTROM_PER_NM
    lengths = np.asarray(frame["box"], dtype=float)[:3] * ANGSTROM_PER_NM
    types, _ = atom_table(frame)
    lines = ["ITEM: TIMESTEP", str(step), "ITEM: NUMBER OF ATOMS", str(len(positions))]
    if tilt is None:
        lines.append("ITEM: BOX BOUNDS pp pp pp")
        lines += [f"0.0 {length:.6f}" for length in lengths]
    else:
        xy, xz, yz = (ANGSTROM_PER_NM * value for value in tilt)
        x_low, x_high = min(0.0, xy, xz, xy + xz), lengths[0] + max(0.0, xy, xz, xy + xz)
        y_low, y_high = min(0.0, yz), lengths[1] + max(0.0, yz)
        lines.append("ITEM: BOX BOUNDS xy xz yz pp pp pp")
        lines += [f"{x_low:.6f} {x_high:.6f} {xy:.6f}", f"{y_low:.6f} {y_high:.6f} {xz:.6f}",
                  f"0.0 {lengths[2]:.6f} {yz:.6f}"]
    lines.append("ITEM: ATOMS id type x y z")
    lines += [f"{atom} {kind} {x:.6f} {y:.6f} {z:.6f}"
              for atom, ((x, y, z), kind) in enumerate(zip(positions, types), start=1)]
    return "\n".join(lines) + "\n"


def write_dump(path: Path, frames: list[dict], steps: list[int]) -> Path:
    """Frames as a LAMMPS text dump, frame k at step `steps[k]`."""
    path.write_text("".join(dump_frame(frame, step) for frame, step in zip(frames, steps)), encoding="ascii")
    return path
