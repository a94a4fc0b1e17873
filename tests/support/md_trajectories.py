"""Real MD trajectories of sI methane hydrate beside liquid water (tests/data/md).

Three runs, described with the commands that made them in tests/data/md/README.md:

- ``mw_melt_320K``: mW water and one-site methane (LAMMPS), a slab of whole
  sI cages beside liquid at 320 K, where the slab melts;
- ``mw_grow_270K``: the same start at 270 K, where it stays;
- ``tip4pice_300K``: TIP4P/Ice water and united-atom methane (GROMACS), the
  same slab at 300 K, slowly melting.

Frames are read with zelcore's own readers (`open_frames`) and come as
`MDFrame`s whose ``frame`` is a dictionary for ``_zel_cpp.analyze``:
positions in nm (float64, (N, 3)), "waters" ({"oxygen": i, "hydrogens":
[...]}, no hydrogens for mW), "guests" (one per methane: resid, resname
"CH4", atoms, center_atom) and "box" (three lengths, nm). Reading needs
MDAnalysis (`available`).
"""

from __future__ import annotations

import importlib.util
from collections.abc import Iterator
from dataclasses import dataclass, field
from functools import cache
from pathlib import Path
from typing import Any

DATA_DIR = Path(__file__).resolve().parents[1] / "data" / "md"
GUEST_RESNAME = "CH4"


@dataclass(frozen=True)
class Run:
    """What one trajectory holds, as its README section says."""

    name: str
    trajectory: str           # file in DATA_DIR
    topology: str             # file in DATA_DIR
    engine: str               # "LAMMPS" or "GROMACS"
    water_model: str          # "mW" or "TIP4P/Ice"
    temperature_k: float
    pressure: str             # as given to the barostat, with its unit
    timestep_fs: float
    frame_interval_ps: float
    frames: int               # time 0 included
    atoms: int
    waters: int
    hydrate_waters: int       # waters of the starting slab
    methane: int
    hydrate_methane: int      # methane in the starting slab's cages
    hydrogens_per_water: int

    @property
    def times_ps(self) -> list[float]:
        return [k * self.frame_interval_ps for k in range(self.frames)]

    @property
    def paths(self) -> tuple[Path, Path]:
        return DATA_DIR / self.trajectory, DATA_DIR / self.topology


RUNS: dict[str, Run] = {
    "mw_melt_320K": Run("mw_melt_320K", "mw_melt_320K.xtc", "mw.data", "LAMMPS", "mW", 320.0, "100 atm", 10.0,
                        20.0, 61, 3174, 2955, 1188, 219, 171, 0),
    "mw_grow_270K": Run("mw_grow_270K", "mw_grow_270K.xtc", "mw.data", "LAMMPS", "mW", 270.0, "100 atm", 10.0,
                        20.0, 61, 3174, 2955, 1188, 219, 171, 0),
    "tip4pice_300K": Run("tip4pice_300K", "tip4pice_300K.xtc", "tip4pice_300K.tpr", "GROMACS", "TIP4P/Ice", 300.0,
                         "100 bar", 2.0, 10.0, 51, 11799, 2907, 1188, 171, 171, 2),
}
NAMES = tuple(RUNS)


@dataclass(frozen=True)
class MDFrame:
    """One frame of a run: its position in the file, its time and the frame dictionary."""

    index: int
    time_ps: float
    frame: dict[str, Any] = field(repr=False)


def available(name: str | None = None) -> bool:
    """Whether MDAnalysis is installed and the run's files (every run's without a name) are present."""
    runs = RUNS.values() if name is None else [RUNS[name]]
    files = all(path.is_file() for run in runs for path in run.paths)
    return files and importlib.util.find_spec("MDAnalysis") is not None


def _source(run: Run) -> Any:
    from zelcore.readers import open_frames

    trajectory, topology = (str(path) for path in run.paths)
    if run.engine == "LAMMPS":
        # A LAMMPS data file numbers atom types and names no residues: waters and methane are chosen by type.
        return open_frames(trajectory, topology, water_atoms="type 1", guest_atoms="type 2")
    return open_frames(trajectory, topology)


def _named(frame: dict[str, Any]) -> dict[str, Any]:
    # Guests read from a LAMMPS data file have no residue name; the loader gives them the one they are.
    for guest in frame["guests"]:
        guest.setdefault("resname", GUEST_RESNAME)
    return frame


def iter_frames(name: str, selected: slice = slice(None)) -> Iterator[MDFrame]:
    """The frames `selected` (by position in the file) of run `name`, read one at a time."""
    for item in _source(RUNS[name]).frames(selected):
        if item.time is None:
            raise ValueError(f"{name}: frame {item.index} has no time")
        yield MDFrame(item.index, float(item.time), _named(item.frame))


@cache
def _frame(name: str, index: int) -> MDFrame:
    count = RUNS[name].frames
    position = index % count
    return next(iter_frames(name, slice(position, position + 1)))


def frame(name: str, index: int) -> MDFrame:
    """Frame `index` of run `name` (negative counts from the end); read once and kept, so callers must
    not change it."""
    return _frame(name, index)


def frames(name: str) -> list[MDFrame]:
    """Every frame of run `name`."""
    return list(iter_frames(name))


def main() -> None:
    """Print each run's frames, atoms and box at its first and last frame."""
    for name, run in RUNS.items():
        if not available(name):
            print(f"{name}: not available (files or MDAnalysis missing)")
            continue
        first, last = frame(name, 0), frame(name, -1)
        print(f"{name}: {run.frames} frames, {len(first.frame['positions'])} atoms, "
              f"{len(first.frame['waters'])} waters, {len(first.frame['guests'])} guests, "
              f"t = {first.time_ps:g}..{last.time_ps:g} ps, box {first.frame['box']} .. {last.frame['box']} nm")


if __name__ == "__main__":
    main()
