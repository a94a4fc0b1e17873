"""Inputs and outputs of the short mW-M run in LAMMPS `metal` units (see tests/data/md/README.md).

    python -m support.make_md.mw_metal potential OUT.sw       # mW-M.sw with its energies in eV
    python -m support.make_md.mw_metal dcd DUMP [--out DIR]   # DUMP (mw_metal.lammpstrj) -> DIR/mw_metal.dcd

The Debian LAMMPS build has no `dump dcd` style, so the DCD file is written
from the run's text dump the way LAMMPS' own `dump dcd` writes one: positions
as LAMMPS holds them (the box's lower corner is not subtracted), the cell
lengths, and a header whose time step is in the run's time unit (ps in
`metal`), `nsavc` the steps between frames and `istart` the first frame's step.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

from .mw import DATA_DIR, read_dump

# kcal/mol in eV (LAMMPS' own conversion factor between `real` and `metal` energies)
EV_PER_KCAL_MOL = 0.0433641153
TIMESTEP_PS = 0.01
HERE = Path(__file__).resolve().parent


def potential(output: Path) -> None:
    """mW-M.sw with epsilon (the 4th column of every entry) in eV: the other columns have no energy."""
    lines = []
    for line in (HERE / "mW-M.sw").read_text(encoding="ascii").splitlines():
        fields = line.split()
        if fields and not line.startswith("#") and len(fields) >= 14:
            fields[3] = f"{float(fields[3]) * EV_PER_KCAL_MOL:.9f}"
            line = " ".join(fields)
        lines.append(line)
    output.write_text("\n".join(lines) + "\n", encoding="ascii")


def lower_corners(path: Path) -> list[np.ndarray]:
    """The box's lower corner (Angstrom) of every frame of an orthorhombic dump."""
    lines = path.read_text(encoding="ascii").splitlines()
    return [np.array([float(lines[at + k].split()[0]) for k in (1, 2, 3)])
            for at, line in enumerate(lines) if line.startswith("ITEM: BOX BOUNDS")]


def write_dcd(dump: Path, output: Path) -> int:
    """The dump as a LAMMPS-style DCD file (Angstrom, time step in ps)."""
    import MDAnalysis

    frames = read_dump(dump)
    corners = lower_corners(dump)
    steps = [step for step, *_ in frames]
    every = steps[1] - steps[0]
    if any(b - a != every for a, b in zip(steps, steps[1:])):
        raise ValueError(f"{dump}: frames are not evenly spaced in steps")
    universe = MDAnalysis.Universe.empty(len(frames[0][1]), trajectory=True)
    with MDAnalysis.Writer(str(output), universe.atoms.n_atoms, format="LAMMPS", timeunit="ps",
                           lengthunit="Angstrom", dt=every * TIMESTEP_PS, nsavc=every, istart=steps[0]) as dcd:
        for (_, _, positions, lengths), corner in zip(frames, corners):
            universe.atoms.positions = positions + corner
            universe.dimensions = [*lengths, 90.0, 90.0, 90.0]
            dcd.write(universe.atoms)
    return len(frames)


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    commands.add_parser("potential", help="write mW-M.sw in eV").add_argument("output", type=Path)
    command = commands.add_parser("dcd", help="write DIR/mw_metal.dcd from the dump")
    command.add_argument("dump", type=Path)
    command.add_argument("--out", type=Path, default=DATA_DIR, help="folder of the output (default: DATA_DIR)")
    args = parser.parse_args(argv)
    if args.command == "potential":
        potential(args.output)
    else:
        output = args.out / (args.dump.stem + ".dcd")
        print(f"{output}: {write_dcd(args.dump, output)} frames")


if __name__ == "__main__":
    main()
