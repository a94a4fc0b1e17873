"""Inputs and outputs of the mW-M LAMMPS runs (see tests/data/md/README.md).

    python -m support.make_md.mw crystal DIR        # DIR/crystal.data: 3x3x3 sI crystal for mw_lattice.lmp
    python -m support.make_md.mw start DIR          # DIR/start.data: slab + liquid, atom ids as below
    python -m support.make_md.mw convert DUMP       # DUMP (RUN.lammpstrj) -> tests/data/md/RUN.xtc
                                                    # (--frames N: its first N frames only)
    python -m support.make_md.mw head DUMP --frames N   # its first N frames as RUN_head.lammpstrj
    python -m support.make_md.mw topology DUMP      # frame 0 of DUMP -> tests/data/md/mw.data
                                                    # (both: --out DIR writes to DIR instead)

Atom ids: the hydrate's waters 1..HYDRATE_WATERS, then the liquid's waters,
then the hydrate's methane, then the dissolved methane, so waters come first
and the hydrate ("seed", held fixed while the liquid is equilibrated) is two
id ranges. Type 1 is mW water, type 2 methane.
"""

from __future__ import annotations

import argparse
from pathlib import Path

import numpy as np

from .. import hydrate_frames as hf
from . import slab

ANGSTROM_PER_NM = 10.0
MASSES = {1: 18.015, 2: 16.043}
LIQUID_LAYERS = 15
DISSOLVED_METHANE = 48
SEED = 2024
# The sI cell edge of mW-M at 270 K and 100 atm (mw_lattice.lmp: 1.1745 and 1.1770 nm in two runs with
# other velocities), 2 % below the 1.2 nm of real methane hydrate.
LATTICE_NM = 1.175
TIMESTEP_FS = 10.0
DATA_DIR = Path(__file__).resolve().parents[2] / "data" / "md"


def start_data(path: Path) -> dict[str, int]:
    """Write the starting configuration as a LAMMPS data file (atom_style atomic, Angstrom); return
    the atom counts and id ranges the LAMMPS inputs need."""
    built = slab.build(LIQUID_LAYERS, seed=SEED, lattice_nm=LATTICE_NM)
    rng = np.random.default_rng(SEED)
    sites = len(built.liquid)
    dissolved = np.zeros(sites, dtype=bool)
    dissolved[rng.choice(sites, DISSOLVED_METHANE, replace=False)] = True
    hydrate_waters = built.waters[:, 0]
    positions = np.concatenate([hydrate_waters, built.liquid[~dissolved], built.guests, built.liquid[dissolved]])
    waters = len(hydrate_waters) + int((~dissolved).sum())
    types = np.where(np.arange(len(positions)) < waters, 1, 2)
    write_data(path, positions * ANGSTROM_PER_NM, types, built.box * ANGSTROM_PER_NM,
               "mW water and methane: sI slab (whole cages) beside a lattice of liquid sites")
    return {"atoms": len(positions), "waters": waters, "hydrate_waters": len(hydrate_waters),
            "hydrate_methane": len(built.guests), "seed_methane_first": waters + 1,
            "seed_methane_last": waters + len(built.guests)}


def crystal_data(path: Path) -> None:
    """The 3x3x3 sI crystal at 1.2 nm with a methane in every cage, waters first."""
    built = hf.build_frame("sI", (3, 3, 3), guests="all")
    positions = built.frame["positions"]
    oxygens = positions[0 : 3 * built.n_waters : 3]
    guests = positions[3 * built.n_waters :]
    types = np.repeat([1, 2], [len(oxygens), len(guests)])
    write_data(path, np.concatenate([oxygens, guests]) * ANGSTROM_PER_NM, types, built.box_lengths * ANGSTROM_PER_NM,
               "mW-M sI crystal, 3x3x3 cells, every cage filled")


def write_data(path: Path, positions: np.ndarray, types: np.ndarray, box: np.ndarray, title: str) -> None:
    """A data file of an orthorhombic box from 0 (Angstrom), atoms numbered from 1 in the given order."""
    lines = [title, "", f"{len(positions)} atoms", f"{len(MASSES)} atom types", ""]
    lines += [f"0.0 {length:.4f} {axis}lo {axis}hi" for length, axis in zip(box, "xyz")]
    lines += ["", "Masses", ""] + [f"{kind} {mass}" for kind, mass in MASSES.items()]
    lines += ["", "Atoms # atomic", ""]
    lines += [f"{atom} {kind} {x:.4f} {y:.4f} {z:.4f}"
              for atom, (kind, (x, y, z)) in enumerate(zip(types, positions), start=1)]
    path.write_text("\n".join(lines) + "\n", encoding="ascii")


def read_dump(path: Path) -> list[tuple[int, np.ndarray, np.ndarray, np.ndarray]]:
    """(step, types, positions in Angstrom from the box's lower corner, box lengths) of every frame
    of a text dump written with `dump custom ... id type x y z` and `dump_modify sort id`."""
    lines = path.read_text(encoding="ascii").splitlines()
    frames = []
    start = 0
    while start < len(lines):
        if lines[start] != "ITEM: TIMESTEP" or not lines[start + 8].startswith("ITEM: ATOMS id type x y z"):
            raise ValueError(f"{path}, line {start + 1}: not a dump of id type x y z")
        step = int(lines[start + 1])
        count = int(lines[start + 3])
        bounds = np.array([[float(v) for v in lines[start + 5 + k].split()[:2]] for k in range(3)])
        table = np.array([line.split() for line in lines[start + 9 : start + 9 + count]], dtype=float)
        if not np.array_equal(table[:, 0], np.arange(1, count + 1)):
            raise ValueError(f"{path}, step {step}: atoms are not sorted by id")
        frames.append((step, table[:, 1].astype(np.int64), table[:, 2:5] - bounds[:, 0],
                       bounds[:, 1] - bounds[:, 0]))
        start += 9 + count
    return frames


def convert(dump: Path, output: Path, count: int | None = None) -> int:
    """The dump (its first `count` frames) as an .xtc (nm, precision 0.001 nm) with the LAMMPS step and its
    time in ps."""
    from MDAnalysis.lib.formats.libmdaxdr import XTCFile

    frames = read_dump(dump)[:count]
    with XTCFile(str(output), "w") as xtc:
        for step, _, positions, lengths in frames:
            xtc.write(np.asarray(positions / ANGSTROM_PER_NM, dtype=np.float32),
                      np.diag(lengths / ANGSTROM_PER_NM).astype(np.float32), step, step * TIMESTEP_FS / 1000.0, 1000.0)
    return len(frames)


def dump_head(dump: Path, output: Path, count: int) -> int:
    """The first `count` frames of the dump as a dump again (id type x y z, box bounds as read), positions
    rounded to 0.01 Angstrom (the .xtc files' 0.001 nm): a small file that keeps LAMMPS' steps and no times."""
    lines = dump.read_text(encoding="ascii").splitlines()
    out: list[str] = []
    start = 0
    for _ in range(count):
        atoms = int(lines[start + 3])
        out += lines[start : start + 9]
        for line in lines[start + 9 : start + 9 + atoms]:
            atom, kind, *xyz = line.split()
            out.append(f"{atom} {kind} " + " ".join(f"{float(v):.2f}" for v in xyz))
        start += 9 + atoms
    output.write_text("\n".join(out) + "\n", encoding="ascii")
    return count


def main(argv: list[str] | None = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    commands = parser.add_subparsers(dest="command", required=True)
    start = commands.add_parser("start", help="write the starting data file and print the id ranges")
    start.add_argument("directory", type=Path)
    commands.add_parser("crystal", help="write the crystal of mw_lattice.lmp").add_argument("directory", type=Path)
    for name, text in (("convert", "write DATA_DIR/RUN.xtc from RUN.lammpstrj"),
                       ("topology", "write DATA_DIR/mw.data from frame 0 of the dump")):
        command = commands.add_parser(name, help=text)
        command.add_argument("dump", type=Path)
        command.add_argument("--out", type=Path, default=DATA_DIR, help="folder of the output (default: DATA_DIR)")
    commands.choices["convert"].add_argument("--frames", type=int, help="convert only the first FRAMES frames")
    head = commands.add_parser("head", help="write DIR/RUN_head.lammpstrj: the first FRAMES frames of the dump")
    head.add_argument("dump", type=Path)
    head.add_argument("--frames", type=int, required=True)
    head.add_argument("--out", type=Path, default=DATA_DIR, help="folder of the output (default: DATA_DIR)")
    args = parser.parse_args(argv)
    if args.command == "crystal":
        crystal_data(args.directory / "crystal.data")
    elif args.command == "start":
        counts = start_data(args.directory / "start.data")
        print(" ".join(f"{key}={value}" for key, value in counts.items()))
    elif args.command == "convert":
        output = args.out / (args.dump.stem + ".xtc")
        print(f"{output}: {convert(args.dump, output, args.frames)} frames")
    elif args.command == "head":
        output = args.out / (args.dump.stem + "_head.lammpstrj")
        print(f"{output}: {dump_head(args.dump, output, args.frames)} frames")
    else:
        step, types, positions, lengths = read_dump(args.dump)[0]
        write_data(args.out / "mw.data", positions, types, lengths,
                   f"mW water (type 1) and methane (type 2); positions: {args.dump.name}, step {step}")


if __name__ == "__main__":
    main()
